/*
 * Keeps the tree of value names and the groups that publish them, and hands out registrations and
 * queries. Registering checks the whole group first, then adds one node per name, all sharing one
 * publisher record; unregistering finds that record by id and removes its nodes. Both run under
 * the exclusive lock and reset every query's cached selection. Objects whose release may need the
 * same lock again are let go after it is freed.
 */
#include <atomic>
#include <set>
#include <unordered_set>

#include "quillet/main/perfCounter/RegistryImpl.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"

namespace Quillet::PerfCounter {

namespace {

// Answers for one value from a source object.
class SingleGroupPublisher final : public GroupPublisher, public ObjectImpl {
public:
    SingleGroupPublisher(Metadata* metadata, ValueSource* source)
        : _metadata(metadata), _source(source) {}

    void GetValues(const MetadataList& metadata, ValuePairList& out) override {
        out.clear();
        for (const Ref<Metadata>& requested : metadata) {
            // Compares the object, not the name: the caller must pass the very Metadata that was
            // registered. Queries do, since they take it from the tree's node.
            if (requested.GetPtr() != _metadata.GetPtr()) {
                throw InvalidArgumentException(_metadata->GetName());
            }
            out.push_back(_source->GetValue(_metadata.GetPtr()));
        }
    }

private:
    Ref<Metadata> _metadata;
    Ref<ValueSource> _source;
};

}  // namespace

class RegistryImpl::RegistryItemImpl final : public RegistryItem, public ObjectImpl {
public:
    RegistryItemImpl(uint32_t id, RegistryImpl* registry) : _id(id), _registry(registry) {}
    ~RegistryItemImpl() override {
        // An exception leaving a destructor would end the process, so a failed removal is only
        // logged.
        try {
            Unregister();
        } catch (const std::exception& e) {
            QUILLET_LOG(_registry->_logger.GetPtr(), Service::Level::Warning,
                        "While releasing registration %1: %2", _id, e);
        }
    }

    void Unregister() override {
        if (_unregistered) return;
        // Set before the call, so a removal that throws is not tried again by the destructor.
        _unregistered = true;
        _registry->UnregisterGroup(_id);
    }

private:
    const uint32_t _id;
    bool _unregistered = false;
    Ref<RegistryImpl> _registry;
};

RegistryImpl::RegistryImpl() { Service::CreateLogger(_logger, "PerfCounter::Registry"); }

RegistryImpl::~RegistryImpl() {
    // Queries and registrations hold counted references to the registry, so by now both should
    // have removed themselves.
    if (!_queries.empty()) {
        QUILLET_LOG(_logger.GetPtr(), Service::Level::Warning,
                    "Destruction: Queries are still registered -- %1 queries.",
                    static_cast<uint64_t>(_queries.size()));
    }
    if (_counterCount != 0) {
        QUILLET_LOG(_logger.GetPtr(), Service::Level::Warning,
                    "Destruction: Counters are still registered -- %1 counters.", _counterCount);
    }
}

void RegistryImpl::ValidateNewCounters(const MetadataList& metadata) {
    std::unordered_set<std::string> seen;
    for (const Ref<Metadata>& entry : metadata) {
        const std::string& name = entry->GetName();
        // The empty test comes first because front() and back() need a character. /a/b passes; a,
        // /a/, /a//b and a lone / are refused.
        if (name.empty() || name.front() != '/' || name.back() == '/' ||
            name.find("//") != std::string::npos) {
            throw InvalidArgumentException(name);
        }
        // The tree is not touched until the whole group has passed, so it cannot reveal a name
        // repeated within the group; this set does.
        if (!seen.insert(name).second) {
            QUILLET_LOG(_logger.GetPtr(), Service::Level::Warning,
                        "ValidateNewCounters: Counter %1 added twice.", name);
            throw AlreadyExistsException();
        }
        if (_counterTree.count(name)) {
            QUILLET_LOG(_logger.GetPtr(), Service::Level::Warning,
                        "ValidateNewCounters: Counter %1 exists.", name);
            throw AlreadyExistsException();
        }
    }
}

void RegistryImpl::InvalidateQueries() {
    // Every selection is dropped, even one the change does not affect. The caller holds the
    // exclusive lock, so no Execute is running.
    for (QueryImpl* query : _queries) query->Invalidate();
}

void RegistryImpl::RegisterGroup(const MetadataList& metadata, GroupPublisher* publisher,
                                 Ref<RegistryItem>& out) {
    Ref<RegistryItem> item;
    {
        System::WriteLocker hold(*this);
        ValidateNewCounters(metadata);
        // Taken after validation, so a refused group uses up no id. An empty list passes and still
        // gets an id and a registration.
        uint32_t id = _nextId++;
        Ref<RegistryPublisher> group(new RegistryPublisher(id, metadata, publisher));
        _publishers.emplace(id, group);
        for (const Ref<Metadata>& entry : metadata) {
            _counterTree.emplace(entry->GetName(),
                                 Ref<CounterNode>(new CounterNode(entry.GetPtr(), group.GetPtr())));
            ++_counterCount;
        }
        InvalidateQueries();
        item = new RegistryItemImpl(id, this);
    }
    // Assigned after the lock is released: out may hold the last reference to an earlier
    // registration, whose destructor unregisters and takes the exclusive lock itself.
    out = item;
}

void RegistryImpl::RegisterSingle(Metadata* metadata, ValueSource* source,
                                  Ref<RegistryItem>& out) {
    Ref<GroupPublisher> publisher(new SingleGroupPublisher(metadata, source));
    RegisterGroup(MetadataList{Ref<Metadata>(metadata)}, publisher.GetPtr(), out);
}

void RegistryImpl::UnregisterGroup(uint32_t id) {
    // Released after the lock: the last reference to a publisher may be here.
    Ref<RegistryPublisher> doomed;
    std::vector<Ref<CounterNode>> nodes;
    // Locals are destroyed in reverse order, so the lock, declared last, is released before nodes
    // and doomed let go of their objects.
    System::WriteLocker hold(*this);
    auto it = _publishers.find(id);
    if (it == _publishers.end()) {
        throw NotFoundException(FormatString("%1: id = %2", "UnregisterGroup", id));
    }
    // Queries give up their references while the tree still holds the nodes, so no node or
    // publisher is destroyed at this point.
    InvalidateQueries();
    for (const Ref<Metadata>& entry : it->second->metadata) {
        auto node = _counterTree.find(entry->GetName());
        // A node is removed only if it belongs to this very group; a name held by another group
        // stays.
        if (node == _counterTree.end() || node->second->publisher.GetPtr() != it->second.GetPtr()) {
            continue;
        }
        nodes.push_back(std::move(node->second));
        _counterTree.erase(node);
        --_counterCount;
    }
    doomed = std::move(it->second);
    _publishers.erase(it);
}

uint32_t RegistryImpl::List(const std::string& path, std::vector<std::string>& out) {
    System::ReadLocker hold(*this);
    if (path.empty() || path.back() != '/') {
        if (!_counterTree.count(path)) return 0;
        out.push_back(path);
        return 1;
    }
    std::set<std::string> found;
    // Names sharing a prefix are neighbours in the ordered tree, so the scan stops at the first
    // one without it. With /a/b, /a/b/c and /a/d, the path /a/ gives /a/b, /a/b/ and /a/d, and
    // returns 3. The set merges names that share a next level.
    for (auto it = _counterTree.lower_bound(path);
         it != _counterTree.end() && it->first.compare(0, path.size(), path) == 0; ++it) {
        size_t slash = it->first.find('/', path.size());
        found.insert(slash == std::string::npos ? it->first : it->first.substr(0, slash + 1));
    }
    out.insert(out.end(), found.begin(), found.end());
    return static_cast<uint32_t>(found.size());
}

std::string RegistryImpl::ToString() const {
    // The cast serves the locker, which needs a non-const object; the members are only read.
    auto* self = const_cast<RegistryImpl*>(this);
    System::ReadLocker hold(*self);
    std::string text = ObjectImpl::ToString();
    text += " Publisher = { ";
    bool first = true;
    for (const auto& [id, publisher] : _publishers) {
        if (!first) text += ", ";
        first = false;
        text += publisher->ToString();
    }
    text += "} CounterTree = { ";
    first = true;
    for (const auto& [name, node] : _counterTree) {
        if (!first) text += ", ";
        first = false;
        AppendFormat(text, "{%1 => 0x%2}", name, static_cast<const void*>(node->metadata.GetPtr()));
    }
    text += "} Queries = { ";
    first = true;
    for (const QueryImpl* query : _queries) {
        if (!first) text += ", ";
        first = false;
        text += query->ToString();
    }
    text += "}";
    return text;
}

void RegistryImpl::AddQuery(QueryImpl* query) {
    // Listed before it is attached: if push_back throws, the query is still Detached and its
    // OnLastReference returns without asking for the lock held here.
    _queries.push_back(query);
    query->Attach(&_counterTree);
}

void RegistryImpl::RemoveQuery(QueryImpl* query) { _queries.remove(query); }

void RegistryImpl::CreateNamesQuery(const std::vector<std::string>& names, Ref<Query>& out) {
    Ref<QueryImpl> query;
    {
        System::WriteLocker hold(*this);
        query = new NamesQueryImpl(this, names);
        AddQuery(query.GetPtr());
    }
    // Outside the lock, because replacing the last reference to an earlier query runs its
    // OnLastReference, which takes the exclusive lock.
    out = query;
}

void RegistryImpl::CreateRegexQuery(const std::string& pattern, bool caseSensitive,
                                    Ref<Query>& out) {
    Ref<QueryImpl> query;
    {
        System::WriteLocker hold(*this);
        // The pattern is compiled here, before AddQuery, so a bad one throws with nothing listed.
        query = new RegexQueryImpl(this, pattern, caseSensitive);
        AddQuery(query.GetPtr());
    }
    out = query;
}

namespace {
std::atomic<Registry*> g_registry{nullptr};
}

Registry* GetRegistry() {
    Registry* registry = g_registry.load(std::memory_order_acquire);
    if (registry) return registry;
    Ref<Registry> created(new RegistryImpl());
    Registry* expected = nullptr;
    // Several threads may each build a registry; the first exchange wins. A loser gets the
    // winner's pointer in expected, and its own registry is freed with created.
    if (g_registry.compare_exchange_strong(expected, created.GetPtr(),
                                           std::memory_order_acq_rel)) {
        return created.Release();  // the process keeps this reference
    }
    return expected;
}

void CreateRegistry(Ref<Registry>& out) { out = new RegistryImpl(); }

}  // namespace Quillet::PerfCounter
