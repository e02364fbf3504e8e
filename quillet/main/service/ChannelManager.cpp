#include "quillet/main/service/ChannelManager.h"

#include <exception>
#include <utility>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"

namespace Quillet::Service {

class ChannelManager::Queue final : public ObjectImpl {
public:
    Queue(ChannelManager* manager, const std::string& name) : name(name) {
        manager->GetWeakLink(this->manager);
    }

    bool HasReaders() const { return !readers.empty() || !treeReaders.empty(); }
    bool IsIdle() const { return !HasReaders() && numWriters == 0 && !deliveryScheduled; }

    // The manager holds its queues, so a queue must not hold it.
    bool ResolveManager(Ref<ChannelManager>& out) const { return manager->ResolveAs(out); }

    Ref<Queue> parent;      // the nearest existing ancestor
    Ref<WeakLink> manager;  // set once, at construction
    bool removed = false;   // out of the manager's map
    const std::string name;
    std::list<Ref<ReaderImpl>> readers;
    std::list<Ref<ReaderImpl>> treeReaders;
    uint32_t numWriters = 0;
    std::deque<Record> pending;
    bool deliveryScheduled = false;
};

namespace {

// The normalised channel name: a leading "/" required, a trailing one added.
std::string NormalisePath(const std::string& path) {
    if (path.empty() || path.front() != '/') throw InvalidArgumentException();
    return path.back() == '/' ? path : path + "/";
}

bool IsBelow(const std::string& name, const std::string& prefix) {
    return name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

ChannelManager::ChannelManager(Scheduler scheduler) : _scheduler(std::move(scheduler)) {}

// Nothing can reach the manager any more: endpoints still open keep their
// queues, which let go of their readers so that nothing is left in a cycle.
ChannelManager::~ChannelManager() {
    for (auto& [name, queue] : _queues) {
        for (auto* list : {&queue->readers, &queue->treeReaders}) {
            for (const Ref<ReaderImpl>& reader : *list) reader->_callback = nullptr;
            list->clear();
        }
        queue->pending.clear();
        queue->parent = nullptr;
        queue->removed = true;
    }
}

ChannelManager::Queue* ChannelManager::GetOrCreateQueue(const std::string& path) {
    std::string name = NormalisePath(path);
    auto found = _queues.find(name);
    if (found != _queues.end()) return found->second.GetPtr();

    auto [position, inserted] = _queues.emplace(name, Ref<Queue>(new Queue(this, name)));
    Queue* queue = position->second.GetPtr();

    std::string prefix = name;
    while (prefix.size() >= 2) {
        size_t slash = prefix.rfind('/', prefix.size() - 2);
        if (slash == std::string::npos) break;
        prefix.resize(slash + 1);
        auto ancestor = _queues.find(prefix);
        if (ancestor != _queues.end()) {
            queue->parent = ancestor->second;
            break;
        }
    }
    for (auto it = std::next(position); it != _queues.end() && IsBelow(it->first, name); ++it) {
        Queue* below = it->second.GetPtr();
        if (below->parent && below->parent->name.size() > name.size()) continue;
        below->parent = queue;
    }
    return queue;
}

void ChannelManager::RemoveIfIdle(Queue* queue) {
    if (!queue->IsIdle() || queue->removed) return;
    auto position = _queues.find(queue->name);
    if (position == _queues.end() || position->second.GetPtr() != queue) return;
    Ref<Queue> keep = queue;  // the map's reference goes below
    for (auto it = std::next(position); it != _queues.end() && IsBelow(it->first, queue->name);
         ++it) {
        Queue* below = it->second.GetPtr();
        if (below->parent && below->parent->name.size() > queue->name.size()) continue;
        below->parent = queue->parent;
    }
    queue->parent = nullptr;
    queue->removed = true;
    _queues.erase(position);
}

void ChannelManager::CreateReader(const std::string& path, const Callback& callback, bool tree,
                                  Ref<ReaderImpl>& out) {
    Ref<ReaderImpl> reader;
    {
        System::Locker hold(*this);
        Queue* queue = GetOrCreateQueue(path);
        ++_createGeneration;
        std::list<Ref<ReaderImpl>>& list = tree ? queue->treeReaders : queue->readers;
        reader = tree ? new TreeReaderImpl(queue, callback, _createGeneration)
                      : new ReaderImpl(queue, callback, _createGeneration);
        reader->_position = list.insert(list.end(), reader);
    }
    out = reader;
}

void ChannelManager::CreateWriter(const std::string& path, Ref<WriterImpl>& out) {
    Ref<WriterImpl> writer;
    {
        System::Locker hold(*this);
        Queue* queue = GetOrCreateQueue(path);
        writer = new WriterImpl(queue);
        ++queue->numWriters;
    }
    out = writer;
}

void ChannelManager::Post(Queue* queue, Object* message, bool fromBroadcast) {
    if (!queue->HasReaders()) {
        if (fromBroadcast) return;
        bool listened = false;
        for (Queue* up = queue->parent.GetPtr(); up && !listened; up = up->parent.GetPtr()) {
            listened = !up->treeReaders.empty();
        }
        if (!listened) return;
    }
    queue->pending.push_back(Record{Ref<Object>(message), fromBroadcast, _createGeneration});
    if (queue->deliveryScheduled) return;
    Ref<Queue> held = queue;
    Ref<ChannelManager> self(this);
    // A failed hand-over keeps the record pending for the next post.
    _scheduler([self, held] { self->Deliver(held.GetPtr()); });
    queue->deliveryScheduled = true;
    ++_numTriggered;
}

void ChannelManager::Write(Queue* queue, Object* message, bool broadcast) {
    System::Locker hold(*this);
    Post(queue, message, false);
    if (!broadcast) return;
    auto position = _queues.find(queue->name);
    if (position == _queues.end()) return;
    for (auto it = std::next(position); it != _queues.end() && IsBelow(it->first, queue->name);
         ++it) {
        Post(it->second.GetPtr(), message, true);
    }
}

void ChannelManager::DeliverTo(const Record& record, const std::list<Ref<ReaderImpl>>& readers) {
    for (const Ref<ReaderImpl>& reader : readers) {
        Callback callback;
        {
            System::Locker hold(*this);
            int32_t messageAge = static_cast<int32_t>(record.generation - _generation);
            int32_t readerAge = static_cast<int32_t>(reader->_generation - _generation);
            if (messageAge < readerAge || !reader->_callback) continue;
            callback = reader->_callback;
        }
        // A failing reader must not cost the others their message.
        try {
            callback(reader.GetPtr(), record.message.GetPtr());
        } catch (const std::exception& e) {
            QUILLET_LOG(GetDefaultLogger(), Level::Warning,
                        "Channel reader on %1 failed: %2", reader->GetName(), e);
        } catch (...) {
            QUILLET_LOG(GetDefaultLogger(), Level::Warning,
                        "Channel reader on %1 failed with an unknown exception",
                        reader->GetName());
        }
    }
}

void ChannelManager::Deliver(Queue* queue) {
    System::Locker hold(*this);
    while (!queue->pending.empty()) {
        std::deque<Record> taken;
        taken.swap(queue->pending);
        std::list<Ref<ReaderImpl>> own(queue->readers);
        own.insert(own.end(), queue->treeReaders.begin(), queue->treeReaders.end());
        std::list<Ref<ReaderImpl>> above;
        for (Queue* up = queue->parent.GetPtr(); up; up = up->parent.GetPtr()) {
            above.insert(above.end(), up->treeReaders.begin(), up->treeReaders.end());
        }
        if (own.empty() && above.empty()) break;
        {
            System::Unlocker release(*this);
            for (const Record& record : taken) {
                DeliverTo(record, own);
                if (!record.fromBroadcast) DeliverTo(record, above);
            }
            taken.clear();
            own.clear();
            above.clear();
        }
    }
    queue->deliveryScheduled = false;
    if (--_numTriggered == 0) _generation = _createGeneration;
    RemoveIfIdle(queue);
}

void ChannelManager::Close(EndpointBase* endpoint) {
    Ref<Queue> queue;
    Ref<ReaderImpl> unlinked;  // released after the lock
    {
        System::Locker hold(*this);
        queue = std::move(endpoint->_queue);
        if (!queue) return;
        if (auto* reader = dynamic_cast<ReaderImpl*>(endpoint)) {
            reader->_callback = nullptr;
            std::list<Ref<ReaderImpl>>& list =
                dynamic_cast<TreeReaderImpl*>(reader) ? queue->treeReaders : queue->readers;
            unlinked = std::move(*reader->_position);
            list.erase(reader->_position);
        } else if (queue->numWriters > 0) {
            --queue->numWriters;
        }
        RemoveIfIdle(queue.GetPtr());
    }
}

std::string ChannelManager::ToString() const {
    auto* self = const_cast<ChannelManager*>(this);
    System::Locker hold(*self);
    std::string text = FormatString("%1 generation=%2 createGeneration=%3 numTriggered=%4\n",
                                    ObjectImpl::ToString(), _generation, _createGeneration,
                                    _numTriggered);
    for (const auto& [name, queue] : _queues) {
        char parent[32];
        std::snprintf(parent, sizeof parent, "%llx",
                      static_cast<unsigned long long>(
                          reinterpret_cast<uintptr_t>(queue->parent.GetPtr())));
        AppendFormat(text, "%1 name=%2 parent=0x%3 numReaders=%4 numTreeReaders=%5 numWriters=%6",
                     queue->ObjectImpl::ToString(), name, parent,
                     static_cast<uint64_t>(queue->readers.size()),
                     static_cast<uint64_t>(queue->treeReaders.size()), queue->numWriters);
        text += "\n";
    }
    return text;
}

// ---- endpoints ----

ChannelManager::EndpointBase::EndpointBase(Queue* queue) : _queue(queue), _name(queue->name) {}

ChannelManager::EndpointBase::~EndpointBase() = default;

void ChannelManager::EndpointBase::Close() {
    Ref<Queue> queue = _queue;
    Ref<ChannelManager> manager;
    if (!queue || !queue->ResolveManager(manager)) return;
    manager->Close(this);
}

ChannelManager::ReaderImpl::ReaderImpl(Queue* queue, const Callback& callback,
                                       uint32_t generation)
    : EndpointBase(queue), _callback(callback), _generation(generation) {}

void ChannelManager::WriterImpl::Write(Object* message, bool broadcast) {
    Ref<Queue> queue = _queue;
    Ref<ChannelManager> manager;
    if (!queue || !queue->ResolveManager(manager)) throw InvalidStateException();
    manager->Write(queue.GetPtr(), message, broadcast);
}

}  // namespace Quillet::Service
