#include "kvx/common/KvxTask.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "bindings/zund/zund.fault.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxProfiler.h"
#include "kvx/common/KvxScheduler.h"
#include "ostik/propertyCollector/propertyProvider/PropertyPath.h"
#include "ostik/rpc/Activation.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Backtrace.h"
#include "quillet/system/Format.h"
#include "quillet/system/RWLock.h"

using Quillet::Ref;
using State = Zund::TaskInfo_::State;

namespace {

std::atomic<int32_t> g_counter{1};
std::atomic<bool> g_distributedBacktrace{false};
constexpr int64_t kProgressRecordUs = 60'999'999;

bool IsFinal(State state) {
    return state == State::success || state == State::error;
}

Quillet::Session* CallerSession(bool& incoming) {
    Ostik::Activation* current = Ostik::Activation::GetCurrent();
    incoming = current != nullptr;
    return current ? current->GetSession() : nullptr;
}

}  // namespace

void KvxTask::Init() {
    g_counter.store(1);
    g_distributedBacktrace.store(
        KvxConfig::GetBool(false, "distributedBacktrace.enabled"));
}

std::string KvxTask::MakeKey(int32_t kind) {
    if (kind == 1) {
        bool incoming;
        return Ostik::MakeSessionScopedMoId(CallerSession(incoming));
    }
    return "task-" + std::to_string(g_counter.fetch_add(1));
}

KvxLroTaskFactory KvxTask::GetFactory() {
    return [](int32_t kind, const std::string&, const std::string& name, KvxLroTask*) {
        bool incoming;
        Quillet::Session* owner = CallerSession(incoming);
        return Ref<KvxLroTask>(new KvxTask(name, name, "", kind, nullptr, "", owner));
    };
}

KvxTask::KvxTask(const std::string& name, const std::string& descriptionId,
                 const std::string& changeTag, int32_t kind, Ostik::MoRef* entity,
                 const std::string& entityName, Quillet::Session* owner)
    : KvxMoMutexed(MakeKey(kind), KvxMoBase_IsPropCacheEnabled()),
      _waitLock(new KvxMutex("TaskWaitLock", 0)),
      _name(name),
      _descriptionId(descriptionId),
      _ownerSession(owner),
      _queueTime(Quillet::System::GetUtcTimeNow()),
      _startClock(KvxScheduler_Get().NowUs()),
      _changeTag(changeTag),
      _kind(kind) {
    _key = GetMoId();
    if (entity) {
        _entity = entity;
        _entityName = entityName;
        Ref<Ostik::ManagedObject> object;
        if (_entityName.empty() && KvxOstik::FindManagedObject(entity, object)) {
            if (auto* managed = dynamic_cast<Zund::ManagedEntity*>(object.GetPtr())) {
                try {
                    _entityName = managed->GetName();
                } catch (const Ostik::Fault::NotSupported::Exception&) {
                    _entityName.clear();
                }
            }
        }
    }
}

KvxTask::~KvxTask() = default;

void KvxTask::Record(const char* path) {
    Ostik::PropertyProviderMixin::RecordAssign(*this, Ostik::PropertyPathBuilder(path));
}

void KvxTask::RecordStateChange() {
    Record("info.state");
    Record("info.cancelable");
}

void KvxTask::CheckCaller() {
    bool incoming;
    Quillet::Session* caller = CallerSession(incoming);
    if (!incoming) return;
    if (_ownerSession && caller == _ownerSession.GetPtr()) return;
    Ref<Zund::Fault::NoPermission> fault(new Zund::Fault::NoPermission);
    fault->object = GetMoRef();
    throw Zund::Fault::NoPermission::Exception(fault.GetPtr());
}

void KvxTask::GetInfo(Ref<Zund::TaskInfo>& result) {
    Quillet::System::ReadLocker lock(*this);
    Ref<Zund::TaskInfo> info(new Zund::TaskInfo);
    info->key = _key;
    info->task = GetMoRef();
    info->description = _description;
    if (!_name.empty()) info->name = Ostik::MethodName(_name);
    info->descriptionId = _descriptionId;
    info->entity = _entity;
    if (_entity) info->entityName = _entityName;
    info->state = _state;
    info->cancelled = _cancelled;
    info->cancelable = _cancelable;
    if (_state == State::error) {
        info->error = _error;
        info->result = _result;
    } else if (_state == State::success) {
        info->result = _result;
    } else if (_state == State::running) {
        info->progress = static_cast<int32_t>(_progress);
    }
    info->queueTime = _queueTime;
    if (_startTimeSet) info->startTime = _startTime;
    if (_completeTimeSet) info->completeTime = _completeTime;
    info->reason = _reason;
    info->eventChainId = _eventChainId;
    if (!_changeTag.empty()) info->changeTag = _changeTag;
    result = info;
}

void KvxTask::CancelTask() {
    CheckCaller();
    Ref<KvxLRO> operation;
    {
        Quillet::System::WriteLocker lock(*this);
        if (!_cancelable) throw Ostik::Fault::NotSupported::Exception();
        if (IsFinal(_state)) throw Zund::Fault::InvalidState::Exception();
        _cancelled = true;
        Record("info.cancelled");
        operation = _operation;
    }
    if (operation) operation->Cancel();
}

void KvxTask::UpdateProgress(int32_t percentDone) {
    CheckCaller();
    SetProgress(static_cast<float>(percentDone));
}

void KvxTask::SetProgress(float percent) {
    Quillet::System::WriteLocker lock(*this);
    SetProgressLocked(percent);
}

void KvxTask::SetProgressLocked(float percent) {
    if (_state != State::running) throw Zund::Fault::InvalidState::Exception();
    float whole = std::trunc(percent);
    whole = std::min(100.0f, std::max(0.0f, whole));
    Record("info.progress");
    _lastProgressRecordUs = KvxScheduler_Get().NowUs();
    _progress = whole;
}

void KvxTask::RecordProgress() {
    Quillet::System::WriteLocker lock(*this);
    int64_t now = KvxScheduler_Get().NowUs();
    if (now - _lastProgressRecordUs > kProgressRecordUs) {
        Record("info.progress");
        _lastProgressRecordUs = now;
    }
}

void KvxTask::SetTaskState(State state, Ostik::Any* result, Ostik::MethodFault* fault) {
    CheckCaller();
    bool ended = false;
    {
        std::unique_lock listLock(KvxLroList::GetLock());
        Quillet::System::WriteLocker lock(*this);
        if (IsFinal(_state)) throw Zund::Fault::InvalidState::Exception();
        if (state == State::error && !fault) {
            throw Ostik::Fault::InvalidArgument::Exception(
                Quillet::Optional<std::string>(std::string("fault")));
        }
        if ((result && fault) || (result && state != State::success) ||
            (fault && state != State::error))
            throw Zund::Fault::InvalidState::Exception();
        if (result) {
            _result = result;
            Record("info.result");
        } else if (fault) {
            _error = static_cast<Ostik::MethodFault*>(fault->Clone());
            Record("info.error");
        }
        if (state != _state) {
            if (_state == State::running)
                KvxLroList::RemoveRunningTask(this);
            else if (_state == State::queued)
                KvxLroList::RemoveQueuedTask(this);
            _state = state;
            RecordStateChange();
        }
        if (state == State::queued) {
            KvxLroList::AddQueuedTask(this);
        } else if (state == State::running) {
            if (!_startTimeSet) {
                _startTime = Quillet::System::GetUtcTimeNow();
                _startTimeSet = true;
                Record("info.startTime");
            }
            KvxLroList::AddRunningTask(this);
        } else if (!_completeTimeSet) {
            _completeTime = Quillet::System::GetUtcTimeNow();
            _completeTimeSet = true;
            RecordCompletionStats();
            Record("info.completeTime");
            // An operation that still runs lists its task when it finishes.
            if (!_operation) KvxLroList::AddCompletedTask(this);
            ended = true;
        }
    }
    if (ended) Complete();
}

void KvxTask::RecordCompletionStats() {
    if (!_entity || _descriptionId.empty()) return;
    const Ostik::ManagedObjectType* type = _entity->GetManagedType();
    const size_t dot = _descriptionId.rfind('.');
    const std::string member =
        dot == std::string::npos ? _descriptionId : _descriptionId.substr(dot + 1);
    const Ostik::ManagedMethod* method = type ? type->FindMember(member) : nullptr;
    if (!method) return;
    const int64_t elapsedMs = (KvxScheduler_Get().NowUs() - _startClock) / 1000;
    KvxProfiler::GetStats().SetValue(
        Quillet::FormatString("%1/%2Actv='%3.%4'/TotalTime", "ActivationStats",
                              method->IsTask() ? "Task/" : "", type->GetName(), member),
        elapsedMs, Quillet::PerfCounter::MeterFactory());
}

void KvxTask::SetTaskDescription(Ostik::LocalizableMessage* description) {
    CheckCaller();
    SetDescription(description);
}

void KvxTask::SetDescription(Ostik::LocalizableMessage* message) {
    Quillet::System::WriteLocker lock(*this);
    _description = message && !message->key.empty() ? message : nullptr;
    Record("info.description");
}

void KvxTask::GetEntity(Ref<Ostik::MoRef>& result) {
    Quillet::System::ReadLocker lock(*this);
    result = _entity;
}

void KvxTask::GetPermissionEntity(Ref<Ostik::MoRef>& result) {
    result = nullptr;
    Ref<Ostik::MoRef> owner, entity;
    {
        Quillet::System::ReadLocker lock(*this);
        owner = _owner;
        entity = _entity;
    }
    Ref<Ostik::ManagedObject> object;
    if (owner && KvxOstik::FindManagedObject(owner.GetPtr(), object)) {
        if (auto* base = dynamic_cast<KvxMoBase*>(object.GetPtr())) {
            base->GetPermissionEntity(result);
            return;
        }
    }
    if (entity && KvxOstik::FindManagedObject(entity.GetPtr(), object)) {
        if (auto* base = dynamic_cast<KvxMoBase*>(object.GetPtr()))
            base->GetPermissionEntity(result);
    }
}

std::string KvxTask::GetChangeTag() const {
    return _changeTag;
}

std::string KvxTask::GetEntityName() const {
    return _entityName;
}

void KvxTask::SetLro(KvxLRO* operation) {
    Quillet::System::WriteLocker lock(*this);
    _operation = operation;
}

void KvxTask::ClearLro() {
    Quillet::System::WriteLocker lock(*this);
    _operation = nullptr;
}

void KvxTask::SetRunning() {
    Quillet::System::WriteLocker lock(*this);
    if (_state == State::running) return;
    _state = State::running;
    RecordStateChange();
}

void KvxTask::SetStartTime(const Quillet::System::DateTime& time) {
    Quillet::System::WriteLocker lock(*this);
    _startTime = time;
    _startTimeSet = true;
    Record("info.startTime");
}

void KvxTask::SetCompleteTime(const Quillet::System::DateTime& time) {
    Quillet::System::WriteLocker lock(*this);
    _completeTime = time;
    _completeTimeSet = true;
    Record("info.completeTime");
}

void KvxTask::SetCancelable(bool flag, bool check) {
    Quillet::System::WriteLocker lock(*this);
    if (check && _cancelled) throw Ostik::Fault::RequestCanceled::Exception();
    if (flag == _cancelable) return;
    _cancelable = flag;
    Record("info.cancelable");
}

void KvxTask::SetResult(Ostik::Any* result) {
    {
        Quillet::System::WriteLocker lock(*this);
        _result = result;
        _state = State::success;
        RecordStateChange();
        Record("info.result");
    }
    Complete();
}

void KvxTask::SetError(Ostik::MethodFault* fault, Quillet::System::Backtrace* backtrace,
                       const std::string& opId) {
    {
        Quillet::System::WriteLocker lock(*this);
        _error = static_cast<Ostik::MethodFault*>(fault->Clone());
        if (g_distributedBacktrace.load())
            KvxLRO::AddBacktraceMessage(_error.GetPtr(), opId, backtrace);
        _state = State::error;
        RecordStateChange();
        Record("info.error");
    }
    Complete();
}

void KvxTask::Complete() {
    KvxMutex::Locker lock(*_waitLock);
    _waitLock->NotifyAll();
}

void KvxTask::SetReason(Zund::TaskReason* reason) {
    Quillet::System::WriteLocker lock(*this);
    _reason = reason;
    Record("info.reason");
}

Ref<Zund::TaskReason> KvxTask::GetReason() {
    Quillet::System::ReadLocker lock(*this);
    return _reason;
}

void KvxTask::RegisterObject() {
    KvxOstik::RegisterManagedObject(this);
}

void KvxTask::UnregisterObject() {
    if (GetRegistrationState() != KvxMoBase::Registered) return;
    KvxOstik::UnregisterManagedObject(this);
}

State KvxTask::GetState() {
    Quillet::System::ReadLocker lock(*this);
    return _state;
}

bool KvxTask::WaitForCompletion(int64_t ms) {
    KvxMutex::Locker lock(*_waitLock);
    while (!IsFinal(GetState()))
        if (!_waitLock->Wait(ms) && ms != 0) return IsFinal(GetState());
    return true;
}
