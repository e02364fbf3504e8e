#include "kvx/common/KvxTaskInfo.h"

#include "bindings/pravl/pravl.query.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxThread.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/Logger.h"

using Quillet::Ref;
using State = Zund::TaskInfo_::State;
namespace Level = Quillet::Service::Level;

namespace {

Quillet::Service::Logger* Log() {
    return KvxLog::TaskInfo();
}

Ref<Zund::TaskInfo> Copy(const Zund::TaskInfo* info) {
    return info ? Ref<Zund::TaskInfo>(static_cast<Zund::TaskInfo*>(info->Clone()))
                : nullptr;
}

std::string Text(const Ostik::MoRef* task) {
    return task ? task->ToString() : std::string("(null)");
}

bool Ended(const Zund::TaskInfo* info) {
    return info && (info->state == State::success || info->state == State::error);
}

}  // namespace

// ---- publisher ----

TaskInfoPublisher::TaskInfoPublisher(const std::string& name)
    : _lock(new KvxMutex("TaskInfoPublisherLock", 0)), _name(name) {}

TaskInfoPublisher::~TaskInfoPublisher() {
    KvxMutex::Locker lock(*_lock);
    while (!_channels.empty()) RemoveLocked(_channels.begin()->first, nullptr);
    _pinned.clear();
}

int32_t TaskInfoPublisher::GetGeneration() {
    KvxMutex::Locker lock(*_lock);
    return _generation;
}

int32_t TaskInfoPublisher::IncListeners() {
    KvxMutex::Locker lock(*_lock);
    if (_active == 0) {
        if (++_starting == 1) {
            bool ready = false;
            _feedRunning = StartFeed([this, &ready] {
                ready = true;
                _active += _starting;
                _starting = 0;
                _lock->NotifyAll();
            });
            // A feed that failed to start never calls back: release the
            // listeners that wait for it instead of leaving them blocked.
            if (!_feedRunning && !ready && _starting > 0) {
                _starting = 0;
                _lock->NotifyAll();
            }
        } else {
            while (_starting > 0) _lock->Wait(0);
        }
        if (_feedRunning) return _generation;
        if (_active >= 1) --_active;
        return -1;
    }
    if (_feedRunning) {
        ++_active;
        return _generation;
    }
    return -1;
}

void TaskInfoPublisher::DecListeners(int32_t generation) {
    KvxMutex::Locker lock(*_lock);
    if (generation != _generation || _active == 0) return;
    if (--_active == 0) StopFeed();
}

Ref<TaskInfoChannel> TaskInfoPublisher::Lookup(Ostik::MoRef* task, int mode) {
    const std::string& key = task->GetId();
    auto found = _channels.find(key);
    if (found != _channels.end()) {
        if (mode == 0) _pinned.remove(found->second);
        return found->second;
    }
    if (mode == 2) return nullptr;
    if (!_feedRunning) throw Ostik::Fault::HostNotReachable::Exception();
    Ref<TaskInfoChannel> channel(new TaskInfoChannel(task));
    _channels[key] = channel;
    channel->SetConnected();
    if (mode == 1) _pinned.push_back(channel);
    return channel;
}

Ref<TaskInfoChannel> TaskInfoPublisher::GetChannel(Ostik::MoRef* task,
                                                   int32_t generation) {
    KvxMutex::Locker lock(*_lock);
    if (generation != _generation) return nullptr;
    return Lookup(task, 0);
}

Ref<TaskInfoChannel> TaskInfoPublisher::GetChannelForUpdate(Ostik::MoRef* task,
                                                            bool create) {
    KvxMutex::Locker lock(*_lock);
    return Lookup(task, create ? 1 : 2);
}

void TaskInfoPublisher::RemoveLocked(const std::string& key, Ostik::MethodFault* fault) {
    auto found = _channels.find(key);
    if (found == _channels.end()) return;
    Ref<TaskInfoChannel> channel = found->second;
    _channels.erase(found);
    channel->SetDisconnected(fault);
}

void TaskInfoPublisher::RemoveChannel(Ostik::MoRef* task) {
    KvxMutex::Locker lock(*_lock);
    RemoveLocked(task->GetId(), nullptr);
}

void TaskInfoPublisher::ResetChannels(Ostik::MethodFault* fault) {
    while (!_channels.empty()) RemoveLocked(_channels.begin()->first, fault);
    _pinned.clear();
    ++_generation;
    _feedRunning = false;
    _active = 0;
}

Ref<Ostik::Core::PropertyCollector_::FilterSpec> TaskInfoPublisher::MakeRecentTaskFilter(
    Ostik::MoRef* taskManager) {
    namespace Pc = Ostik::Core::PropertyCollector_;
    Ref<Pc::TraversalSpec> traversal(new Pc::TraversalSpec);
    traversal->name = std::string("traverseTasks");
    traversal->type = Ostik::TypeName(taskManager->GetManagedType()->GetName());
    traversal->path = Ostik::PropertyPath("recentTask");
    traversal->skip = 0;
    Ref<Pc::ObjectSpec> object(new Pc::ObjectSpec);
    object->obj = taskManager;
    object->skip = 0;
    object->GetSelectSet()->Append(traversal.GetPtr());
    Ref<Pc::PropertySpec> property(new Pc::PropertySpec);
    property->type = Ostik::TypeName(Zund::Task::_GetStaticType()->GetName());
    property->GetPathSet()->elements.push_back(Ostik::PropertyPath("info"));
    Ref<Pc::FilterSpec> filter(new Pc::FilterSpec);
    filter->GetObjectSet()->Append(object.GetPtr());
    filter->GetPropSet()->Append(property.GetPtr());
    return filter;
}

// ---- channel ----

TaskInfoChannel::TaskInfoChannel(Ostik::MoRef* task)
    : _lock(new KvxMutex("TaskInfoChannelLock", 0)),
      _task(task),
      _created(KvxScheduler_Get().NowUs()) {}

void TaskInfoChannel::SetConnected() {
    KvxMutex::Locker lock(*_lock);
    _connected = true;
}

void TaskInfoChannel::NoteCompletion() {
    if (_completed == 0 && Ended(_info.GetPtr())) _completed = KvxScheduler_Get().NowUs();
}

void TaskInfoChannel::SetTaskInfo(Zund::TaskInfo* info) {
    KvxMutex::Locker lock(*_lock);
    _info = info;
    NoteCompletion();
}

void TaskInfoChannel::ApplyChange(const std::string& path, Ostik::Any* value) {
    KvxMutex::Locker lock(*_lock);
    if (!_info) {
        QUILLET_LOG(Log(), Level::Info, "Ignoring partial update received for %1",
                    Text(_task.GetPtr()));
        return;
    }
    auto* type = static_cast<const Ostik::DataObjectType*>(_info->GetType());
    Ostik::DataProperty* property = type->FindProperty(path);
    if (!property)
        throw Quillet::InvalidArgumentException("Unknown task information property " +
                                                path);
    if (value)
        property->SetValue(_info.GetPtr(), value);
    else
        property->Clear(_info.GetPtr());
    NoteCompletion();
}

std::string TaskInfoChannel::DeliveryOpId() {
    const std::string& current = KvxUtil_GetCurrentOpId();
    std::string id = _opId;
    if (!id.empty() && !current.empty()) id += '-';
    return id + current;
}

void TaskInfoChannel::NotifyWaiters() {
    std::string opId;
    {
        KvxMutex::Locker lock(*_lock);
        ++_version;
        opId = DeliveryOpId();
    }
    Ref<TaskInfoChannel> self(this);
    KvxScheduler_Get().RunWorkItem(opId, [self] { self->DeliverUpdates(); });
}

void TaskInfoChannel::SetDisconnected(Ostik::MethodFault* fault) {
    std::string opId;
    {
        KvxMutex::Locker lock(*_lock);
        _connected = false;
        _fault = fault;
        if (_waiters.empty()) return;
        opId = DeliveryOpId();
    }
    Ref<TaskInfoChannel> self(this);
    KvxScheduler_Get().RunWorkItem(opId, [self] { self->DeliverDisconnect(); });
}

void TaskInfoChannel::GetTaskInfo(std::shared_ptr<int64_t> version, int64_t timeoutMs,
                                  bool inPlace, InfoSlot out, Done done,
                                  FaultCallback fault) {
    auto context = std::make_shared<TaskContext>(
        TaskContext{std::move(done), std::move(fault), std::move(version), std::move(out),
                    nullptr, inPlace});
    Ref<TaskInfoChannel> self(this);
    bool waits, connected;
    {
        KvxMutex::Locker lock(*_lock);
        _opId = KvxUtil_GetCurrentOpId();
        _waiters.push_back(context);
        waits = *context->version >= _version;
        connected = _connected;
        if (timeoutMs >= 1 && connected && waits) {
            std::weak_ptr<TaskContext> weak = context;
            context->timer = KvxScheduler_Get().ScheduleTimer(
                [self, weak] {
                    if (auto c = weak.lock()) self->TimedOut(c);
                },
                timeoutMs * 1000);
        }
    }
    if (waits && connected) return;
    const std::string& opId = KvxUtil_GetCurrentOpId();
    if (waits)
        KvxScheduler_Get().RunWorkItem(opId, [self] { self->DeliverDisconnect(); });
    else
        KvxScheduler_Get().RunWorkItem(opId, [self] { self->DeliverUpdates(); });
}

void TaskInfoChannel::DeliverUpdates() {
    std::vector<std::shared_ptr<TaskContext>> served;
    {
        KvxMutex::Locker lock(*_lock);
        for (auto it = _waiters.begin(); it != _waiters.end();) {
            TaskContext& c = **it;
            if (*c.version >= _version) {
                ++it;
                continue;
            }
            if (c.timer) c.timer->Cancel();
            c.timer.reset();
            QUILLET_LOG(
                Log(), Level::Verbose,
                "Task %1 updated, state: %2, version: %3, last: %4", Text(_task.GetPtr()),
                _info ? static_cast<int32_t>(_info->state) : -1, _version, *c.version);
            *c.version = _version;
            Ref<Zund::TaskInfo>& out = *c.out;
            if (c.inPlace && out && _info && _info->state != State::success) {
                out->state = _info->state;
                out->error = _info->error;
                out->result = _info->result;
                out->progress = _info->progress;
                out->description = _info->description;
                out->cancelable = _info->cancelable;
            } else {
                out = Copy(_info.GetPtr());
            }
            served.push_back(*it);
            it = _waiters.erase(it);
        }
    }
    for (auto& c : served) c->done();
}

void TaskInfoChannel::DeliverDisconnect() {
    std::list<std::shared_ptr<TaskContext>> waiters;
    Ref<Zund::TaskInfo> latest;
    Ref<Ostik::MethodFault> fault;
    {
        KvxMutex::Locker lock(*_lock);
        waiters.swap(_waiters);
        latest = _info;
        fault = _fault;
    }
    if (!fault) fault = new Ostik::Fault::SystemError("System Error");
    QUILLET_LOG(Log(), Level::Info, "Task %1 disconnect with fault %2",
                Text(_task.GetPtr()), fault->GetType()->GetName());
    for (auto& c : waiters) {
        if (c->timer) c->timer->Cancel();
        *c->out = Copy(latest.GetPtr());
        c->fault(fault.GetPtr());
    }
}

void TaskInfoChannel::TimedOut(const std::shared_ptr<TaskContext>& context) {
    {
        KvxMutex::Locker lock(*_lock);
        auto found = std::find(_waiters.begin(), _waiters.end(), context);
        if (found == _waiters.end()) return;
        _waiters.erase(found);
        *context->out = Copy(_info.GetPtr());
    }
    QUILLET_LOG(Log(), Level::Info, "Timed out waiting for task %1",
                Text(_task.GetPtr()));
    Ref<Ostik::MethodFault> fault(new Zund::Fault::Timedout);
    context->fault(fault.GetPtr());
}

int64_t TaskInfoChannel::GetVersion() {
    KvxMutex::Locker lock(*_lock);
    return _version;
}

bool TaskInfoChannel::IsConnected() {
    KvxMutex::Locker lock(*_lock);
    return _connected;
}

int64_t TaskInfoChannel::GetCompletedUs() {
    KvxMutex::Locker lock(*_lock);
    return _completed;
}

size_t TaskInfoChannel::GetWaiterCount() {
    KvxMutex::Locker lock(*_lock);
    return _waiters.size();
}

// ---- listener ----

TaskInfoListener::TaskInfoListener(TaskInfoPublisher* publisher, std::string hostKey,
                                   Ostik::StubAdapter* adapter)
    : _publisher(publisher),
      _generation(publisher->IncListeners()),
      _hostKey(std::move(hostKey)),
      _adapter(adapter) {}

TaskInfoListener::~TaskInfoListener() {
    if (_task) _publisher->RemoveChannel(_task.GetPtr());
    _publisher->DecListeners(_generation);
}

Ostik::StubAdapter* TaskInfoListener::GetStubAdapter() {
    std::lock_guard lock(_lock);
    return _adapter.GetPtr();
}

void TaskInfoListener::SetStubAdapter(Ostik::StubAdapter* adapter) {
    std::lock_guard lock(_lock);
    _adapter = adapter;
}

void TaskInfoListener::Listen(Ostik::MoRef* task, int64_t timeoutMs, bool inPlace,
                              Ref<TaskInfoChannel>* channel,
                              TaskInfoChannel::InfoSlot out, TaskInfoChannel::Done done,
                              TaskInfoChannel::FaultCallback fault) {
    std::shared_ptr<TaskInfoListener> self = shared_from_this();
    Ref<TaskInfoChannel> target = channel ? *channel : nullptr;
    std::shared_ptr<int64_t> version;
    try {
        if (!target) {
            int32_t generation;
            {
                std::lock_guard lock(_lock);
                generation = _generation;
            }
            target = _publisher->GetChannel(task, generation);
            if (!target) {
                generation = _publisher->IncListeners();
                if (generation != -1) {
                    {
                        std::lock_guard lock(_lock);
                        _generation = generation;
                    }
                    target = _publisher->GetChannel(task, generation);
                }
            }
            if (!target) throw Ostik::Fault::HostCommunication::Exception();
            if (channel) *channel = target;
        }
        std::lock_guard lock(_lock);
        _task = task;
        version = std::make_shared<int64_t>(_versions[task->GetId()]);
    } catch (const Ostik::Fault::HostCommunication::Exception& e) {
        fault(e.fault.GetPtr());
        return;
    }
    std::string id = task->GetId();
    target->GetTaskInfo(
        version, timeoutMs, inPlace, std::move(out),
        [self, version, id, done = std::move(done)] {
            {
                std::lock_guard lock(self->_lock);
                self->_versions[id] = *version;
            }
            done();
        },
        std::move(fault));
}

void TaskInfoListener::StopListening() {
    Ref<Ostik::MoRef> task;
    {
        std::lock_guard lock(_lock);
        task = std::move(_task);
    }
    if (task) _publisher->RemoveChannel(task.GetPtr());
}
