/*
 * Carries an operation from creation to its outcome. Init sets MainStep as the first step, Start
 * queues the operation, and RunStep executes whatever step is current. If the body leaves remote
 * tracking on, the operation stays open, and DispatchCallback later installs a ContinuationStep
 * and reschedules it. SetResult or SetFault records the outcome and wakes WaitForCompletion. State
 * shared between threads is guarded by the operation's _lock, which is released before steps and
 * overridable hooks such as OnCancel are called.
 */
#include "kvx/common/KvxLro.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxLroSettings.h"
#include "kvx/common/KvxScheduler.h"
#include "kvx/common/KvxThread.h"
#include "kvx/common/KvxUtil.h"
#include "ostik/rpc/ScopedRequestContextValue.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Backtrace.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/Trazo.h"

using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace Kvx::Common::Lro {

// Keeps a reference to the element. An existing key is not replaced: Find and Remove work on the
// first match, so a second element under that key stays hidden until the first is removed.
void LroExecutionContext::Add(const std::string& key, LroExecutionElement* element) {
    _elements.emplace_back(key, Ref<LroExecutionElement>(element));
}

LroExecutionElement* LroExecutionContext::Find(const std::string& key) const {
    for (const auto& [name, element] : _elements)
        if (name == key) return element.GetPtr();
    return nullptr;
}

void LroExecutionContext::Remove(const std::string& key) {
    for (auto it = _elements.begin(); it != _elements.end(); ++it) {
        if (it->first == key) {
            // The erase invalidates the iterator, so the loop must end here.
            _elements.erase(it);
            return;
        }
    }
}

void LroExecutionContext::Resume() {
    for (auto& [name, element] : _elements) element->OnResume();
}

// Runs in the reverse order of Resume, so an element added later, which may build on earlier ones,
// is suspended before them.
void LroExecutionContext::Suspend() {
    for (auto it = _elements.rbegin(); it != _elements.rend(); ++it)
        it->second->OnSuspend();
}

}  // namespace Kvx::Common::Lro

namespace {

constexpr const char* kRuvKey = "KvxLRO_Ruv_Handler";
constexpr size_t kMaxOpIdBytes = 256;

std::atomic<uint64_t> g_sequence{1};
thread_local KvxLRO* t_current = nullptr;
// Guards g_taskFactory, which may be replaced while operations are being created.
std::mutex g_factoryLock;
KvxLroTaskFactory g_taskFactory;

Quillet::Service::Logger* Log() {
    return KvxLog::Lro();
}

}  // namespace

namespace KvxLroSettings {
// Both intervals are in milliseconds and equal the defaults that ReadSettings applies: 2400 s and
// 300 s.
int64_t g_timeoutMs = 2'400'000;
int64_t g_pollingIntervalMs = 300'000;
bool g_distributedBacktrace = false;
}  // namespace KvxLroSettings

// For the duration of a step: the thread's current operation, its id in the
// log context and in the request context (stub calls of the step carry it),
// the real user in the request context, and its statistics builder.
class KvxLRO::ContextScope {
  public:
    // The previous operation is saved before t_current changes, so scopes can nest. GetRealUser
    // may take the operation's lock through GetReason, so the scope is built before a step locks
    // anything.
    explicit ContextScope(KvxLRO* lro)
        : _previous(t_current), _operation(&lro->_opId, &lro->_stats) {
        t_current = lro;
        // An empty id adds no entry, which leaves values set by an outer scope visible.
        if (!lro->_opId.empty()) {
            _opId.emplace("opID", lro->_opId);
            _contextOpId.emplace(nullptr, "operationID", lro->_opId);
        }
        const std::string realUser = lro->GetRealUser();
        if (!realUser.empty()) _realUser.emplace(nullptr, "realUser", realUser);
    }
    ~ContextScope() { t_current = _previous; }

  private:
    KvxLRO* _previous;
    KvxScopedOperation _operation;
    std::optional<Quillet::Service::LogContextScope> _opId;
    std::optional<Ostik::ScopedRequestContextValue> _contextOpId;
    std::optional<Ostik::ScopedRequestContextValue> _realUser;
};

void KvxLRO::ReadSettings() {
    // The configuration holds seconds: a task.timeout of 60 becomes 60000 ms.
    KvxLroSettings::g_timeoutMs = KvxConfig::GetLong(2400, "task.timeout") * 1000;
    KvxLroSettings::g_pollingIntervalMs =
        KvxConfig::GetLong(300, "task.fallbackPollingInterval") * 1000;
    KvxLroSettings::g_distributedBacktrace =
        KvxConfig::GetBool(false, "distributedBacktrace.enabled");
}

void KvxLRO::SetTaskFactory(KvxLroTaskFactory factory) {
    std::lock_guard lock(g_factoryLock);
    g_taskFactory = std::move(factory);
}

KvxLRO* KvxLRO::GetCurrent() {
    return t_current;
}

KvxLRO* KvxLRO::ExchangeCurrent(KvxLRO* lro) {
    return std::exchange(t_current, lro);
}

KvxLRO::KvxLRO(uint32_t queueKind, SchedulingKey key, const std::string& operationName,
               const std::string& opId, bool reportsToParent, int32_t taskKind,
               const std::string& taskArguments)
    : _queueKind(queueKind),
      _key(std::move(key)),
      _operationName(operationName),
      _reportsToParent(reportsToParent) {
    Init(opId, taskKind, taskArguments);
}

// Calls from one session share the scheduling key ("session", log name). Calls without an
// activation or a session share the key with an empty name.
KvxLRO::KvxLRO(Ostik::Activation* activation, uint32_t queueKind,
               const std::string& operationName, const std::string& opId,
               int32_t taskKind, const std::string& taskArguments)
    : _queueKind(queueKind),
      _key("session", activation && activation->GetSession()
                          ? activation->GetSession()->GetLogName()
                          : std::string()),
      _operationName(operationName),
      _reportsToParent(false),
      _activation(activation) {
    Init(opId, taskKind, taskArguments);
}

// Shared by both constructors. The order matters: the context must exist before the observation
// handler is added, and _name before an id is derived from it.
void KvxLRO::Init(const std::string& opId, int32_t taskKind,
                  const std::string& taskArguments) {
    _context = new Kvx::Common::Lro::LroExecutionContext;
    _step = [this] { return MainStep(); };
    _context->Add(kRuvKey, new KvxRuvHandler);
    _lock = new KvxMutex("LroLock", 0);
    _name = "lro-" + std::to_string(g_sequence.fetch_add(1));

    // The creator is the operation whose step runs on this thread, so an operation created outside
    // a step has no parent.
    KvxLRO* parent = t_current;
    if (!opId.empty()) {
        _opId = opId;
    } else if (parent) {
        uint32_t child;
        {
            // Several threads could create children of one parent, so the counter is raised under
            // the parent's lock, not this operation's.
            KvxMutex::Locker lock(*parent->_lock);
            child = ++parent->_childCounter;
        }
        char suffix[16];
        // At least two hex digits: under parent "a" the first child is "a-01", the 26th "a-1a" and
        // the 300th "a-12c". Eight digits at most, so the buffer suffices.
        std::snprintf(suffix, sizeof suffix, "%.2x", child);
        _opId = parent->_opId + "-" + suffix;
    } else {
        _opId = _name + "-" + Quillet::GenerateOpId();
    }
    // Each level of nesting lengthens the id by three characters or more, so a deep chain needs a
    // limit.
    if (_opId.size() > kMaxOpIdBytes) _opId.resize(kMaxOpIdBytes);
    // The operation's own span becomes a child of its creator's.
    if (opentracing::Span* creator = Trazo::GetCurrentSpan())
        _span = Trazo::TransparentSpan::Create(creator->context());

    if (taskKind != kNoTask) {
        KvxLroTaskFactory factory;
        {
            std::lock_guard lock(g_factoryLock);
            // Copied so that the factory runs without the lock, and SetTaskFactory need not wait
            // while a task is being created.
            factory = g_taskFactory;
        }
        if (factory)
            _task = factory(taskKind, taskArguments, _operationName,
                            parent ? parent->_task.GetPtr() : nullptr);
    }
}

KvxLRO::~KvxLRO() = default;

// Failure is reported by the exception alone; the method never returns false.
bool KvxLRO::Start() {
    if (!KvxLroList::Queue(this)) {
        Ostik::Fault::SystemError::Exception e(
            new Ostik::Fault::SystemError("Too many outstanding operations"));
        throw e;
    }
    return true;
}

// ---- steps ----

bool KvxLRO::RunStep() {
    // The step is copied and called without the lock, because steps lock it themselves and
    // DispatchCallback may replace _step while this one runs. The copy keeps the callable alive in
    // that case.
    Step step;
    {
        KvxMutex::Locker lock(*_lock);
        step = _step;
    }
    // Cancel empties the step of a queued operation, which then counts as finished.
    if (!step) return true;
    bool done;
    try {
        done = step();
    } catch (...) {
        // Every exception is the operation's fault by now; this keeps the list
        // consistent whatever a step lets through.
        done = true;
    }
    // Clearing the step releases what it captured. An unfinished step leaves _step alone, since it
    // may already hold the continuation.
    if (done) {
        KvxMutex::Locker lock(*_lock);
        _step = nullptr;
    }
    return done;
}

// Runs part and turns what it throws into the operation's fault. An outcome that is already set
// stands, so an exception thrown after SetResult is only logged. Types outside these three
// handlers pass through to the caller.
void KvxLRO::HandleUnexpectedException(const std::function<void()>& part) {
    try {
        part();
    } catch (const Ostik::MethodFault::Exception& e) {
        QUILLET_LOG(Log(), Level::Error, "[KvxLRO] Unexpected Exception: %1", e);
        if (!IsComplete()) SetFault(e.fault.GetPtr(), e.GetBacktrace());
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Log(), Level::Error, "[KvxLRO] Unhandled exception: %1", e);
        if (!IsComplete()) {
            Ref<Ostik::MethodFault> fault(new Ostik::Fault::SystemError(e.GetMessage()));
            SetFault(fault.GetPtr(), e.GetBacktrace());
        }
    } catch (const std::exception& e) {
        // Left through, the operation would never complete and its caller
        // would never be answered.
        QUILLET_LOG(Log(), Level::Error, "[KvxLRO] Unhandled exception: %1", e.what());
        if (!IsComplete()) {
            Ref<Ostik::MethodFault> fault(new Ostik::Fault::SystemError(e.what()));
            // A standard exception brings no backtrace; SetFaultLocked captures one here if
            // distributed backtraces are enabled.
            SetFault(fault.GetPtr(), nullptr);
        }
    }
}

bool KvxLRO::MainStep() {
    ContextScope scope(this);
    {
        KvxMutex::Locker lock(*_lock);
        _lroState = LroRunning;
    }
    if (_task) _task->SetRunning();
    // Taken before the body runs, so the completion log still has the call if _activation is
    // cleared meanwhile.
    Ref<Ostik::Activation> activation = GetActivation();
    HandleUnexpectedException([this] { LroMain(); });
    bool tracking;
    {
        KvxMutex::Locker lock(*_lock);
        tracking = _tracking;
    }
    // Without tracking, the end of the body is the end of the operation. With it, false keeps the
    // operation open for a continuation, and the context is suspended until then.
    if (!tracking) {
        LogCompletion(activation.GetPtr());
        return true;
    }
    _context->Suspend();
    return false;
}

// Runs a continuation between Resume and Suspend of the context. True from the callable ends the
// operation, false parks it again, and an exception handled below becomes the fault and ends it.
bool KvxLRO::ContinuationStep(const Step& callable) {
    ContextScope scope(this);
    _context->Resume();
    QUILLET_LOG(Log(), Level::Verbose, "[KvxLRO] LRO %1 has been resumed", GetTaskId());
    try {
        if (callable()) {
            // The local reference keeps the call alive for the log after the operation has dropped
            // its own.
            Ref<Ostik::Activation> activation = GetActivation();
            ClearActivation();
            LogCompletion(activation.GetPtr());
            return true;
        }
        QUILLET_LOG(Log(), Level::Verbose, "[KvxLRO] LRO %1 has been descheduled",
                    GetTaskId());
        _context->Suspend();
        return false;
    } catch (const Ostik::MethodFault::Exception& e) {
        QUILLET_LOG(Log(), Level::Error, "[LroMainContinuation] Unexpected Exception: %1",
                    e);
        if (!IsComplete()) SetFault(e.fault.GetPtr(), e.GetBacktrace());
    } catch (const Quillet::Throwable& e) {
        QUILLET_LOG(Log(), Level::Error, "[LroMainContinuation] Unhandled exception: %1",
                    e.what());
        if (!IsComplete()) {
            Ref<Ostik::MethodFault> fault(new Ostik::Fault::SystemError(e.GetMessage()));
            SetFault(fault.GetPtr(), e.GetBacktrace());
        }
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Error, "[LroMainContinuation] Unhandled exception: %1",
                    e.what());
        if (!IsComplete()) {
            Ref<Ostik::MethodFault> fault(new Ostik::Fault::SystemError(e.what()));
            SetFault(fault.GetPtr(), nullptr);
        }
        // The fault is set first, so it is recorded before Panic runs. The setting is off by
        // default.
        if (KvxConfig::GetBool(false, "debug.crashOnError"))
            Panic("PANIC %s:%d", "kvx/common/kvxLro", 1054);
    }
    // Reached only after a handled exception: the step reports itself done, so no further
    // continuation is awaited.
    LogCompletion(GetActivation().GetPtr());
    return true;
}

void KvxLRO::DispatchCallback(Step callable) {
    {
        KvxMutex::Locker lock(*_lock);
        // A continuation is refused while a tracked task is still on record, so the record must be
        // removed before this call.
        if (!_tracked.empty()) throw Quillet::InvalidStateException("Invalid state");
        _step = [this, callable = std::move(callable)] {
            return ContinuationStep(callable);
        };
    }
    // The new step must be in place before the operation can be queued, or a thread could pick up
    // the old one. Reschedule takes _lock itself, hence the call outside the block.
    Reschedule();
}

void KvxLRO::Reschedule() {
    bool start = false;
    {
        KvxMutex::Locker lock(*_lock);
        // The step is still on its thread, so the operation is only marked Waiting here and no
        // thread is started.
        if (_queueState == Running) {
            _queueState = Waiting;
            return;
        }
        // A parked operation has no thread to requeue it, so it goes straight to Queued. New,
        // Queued and Done are left unchanged.
        if (_queueState == Waiting) {
            _queueState = Queued;
            start = true;
        } else if (_queueState > Waiting) {
            QUILLET_LOG(Log(), Level::Error, "[KvxLRO] Unknown LRO queue state %1",
                        _queueState);
        }
    }
    // Called with _lock free: where both locks are needed, as in Cancel, the list's comes first.
    if (start) KvxLroList::StartThreadIfNeeded();
    QUILLET_LOG(Log(), Level::Verbose, "[KvxLRO] Task %1 has been rescheduled",
                GetTaskId());
}

// Writes fields that other methods read under _lock without taking it, so the caller has to hold
// it. Later steps pass here too; with _startTimeSet true they begin as not cancelable until
// SetCancelable says otherwise.
void KvxLRO::MarkRunning() {
    // A call is cancelable as its method's table says, until it first runs;
    // other operations only once their body says so.
    bool flag = false;
    if (_activation && !_startTimeSet && _activation->GetMethod()) {
        const Ostik::ManagedMethod* method = _activation->GetMethod();
        // A failed lookup means not cancelable, whatever it left in flag.
        if (!KvxMethodInfo_GetFlag(method->GetOwnerType()->GetName(), method->GetName(),
                                   flag))
            flag = false;
    }
    _cancelable = flag;
    _queueState = Running;
    // A continuation of a tracking operation keeps the start time of its first step.
    if (!_tracking) {
        _startTime = Quillet::System::GetUtcTimeNow();
        _startTimeSet = true;
        if (_task) {
            _task->SetCancelable(_cancelable, false);
            _task->SetStartTime(_startTime);
        }
    }
}

void KvxLRO::MarkDone() {
    _queueState = Done;
    _completionTime = Quillet::System::GetUtcTimeNow();
    _completionTimeSet = true;
    if (_task) _task->SetCompleteTime(_completionTime);
}

// ---- cancel, progress, outcome ----

void KvxLRO::Cancel() {
    {
        // Both locks are held, the list's first, so that the queue state cannot change between the
        // test below and Finish.
        std::unique_lock listLock(KvxLroList::GetLock());
        KvxMutex::Locker lock(*_lock);
        // An operation that does not allow cancelling gives NotSupported; one already cancelled or
        // completed gives InvalidState.
        if (!_cancelable) throw Ostik::Fault::NotSupported::Exception();
        if (_cancelled || _lroState == Success || _lroState == Error)
            throw Zund::Fault::InvalidState::Exception();
        // A queued operation has no step running that could notice the flag, so it is ended here
        // with RequestCanceled. Start and completion times are made equal, giving a run time of
        // zero.
        if (_queueState == Queued) {
            KvxLroList::Finish(this);
            _startTime = _completionTime;
            _startTimeSet = true;
            Ref<Ostik::MethodFault> fault(new Ostik::Fault::RequestCanceled);
            SetFaultLocked(fault.GetPtr(), nullptr);
            _step = nullptr;
        }
        QUILLET_LOG(Log(), Level::Verbose, "[KvxLRO] Cancelling %1:%2",
                    _task ? _task->GetKey() : _name, _operationText);
        // A running operation is not interrupted: its body has to check IsCancelled or react in
        // OnCancel.
        _cancelled = true;
    }
    // Called with both locks released, so an override may use methods that lock.
    OnCancel();
}

void KvxLRO::SetPhasePercentDone(float percent) {
    uint32_t state;
    {
        KvxMutex::Locker lock(*_lock);
        state = _lroState;
    }
    // UpdatePhasePercent tests the state again, because the lock is released in between, and
    // throws InvalidState if the operation completed meanwhile.
    if (state == LroRunning)
        UpdatePhasePercent(percent);
    else
        QUILLET_LOG(Log(), Level::Error,
                    "Ignoring SetPhasePercentDone for a completed task");
}

void KvxLRO::UpdatePhasePercent(float percent) {
    bool update = false;
    {
        KvxMutex::Locker lock(*_lock);
        if (_lroState != LroRunning) throw Zund::Fault::InvalidState::Exception();
        // Progress is held within 0 to 100 and only moves forward: after 40, a call with 30
        // changes nothing, and 150 counts as 100.
        percent = std::min(100.0f, std::max(0.0f, percent));
        if (percent - _ownProgress > 0.0001f) {
            _ownProgress = percent;
            update = true;
        }
    }
    if (update)
        UpdateProgress();
    else if (_task)
        _task->RecordProgress();
}

// _percent is the value last passed on and _ownProgress the one last set; comparing them under the
// lock keeps a value from being reported twice.
void KvxLRO::UpdateProgress() {
    float percent;
    {
        KvxMutex::Locker lock(*_lock);
        percent = _ownProgress;
        if (percent - _percent <= 0.0001f) return;
        _percent = percent;
    }
    // An operation that reports to its parent does not set the progress of its own task.
    if (!_reportsToParent && _task) _task->SetProgress(percent);
}

void KvxLRO::SetCancelable(bool flag) {
    {
        KvxMutex::Locker lock(*_lock);
        _cancelable = flag;
    }
    if (_task) _task->SetCancelable(flag, true);
}

void KvxLRO::SetDescription(Ostik::LocalizableMessage* message) {
    if (_task) _task->SetDescription(message);
}

// The reason lives in one place: the task if there is one, otherwise _reason. GetReason looks in
// the same order.
void KvxLRO::SetReason(Zund::TaskReason* reason) {
    if (_task) {
        _task->SetReason(reason);
        return;
    }
    KvxMutex::Locker lock(*_lock);
    _reason = reason;
}

Ref<Zund::TaskReason> KvxLRO::GetReason() {
    if (_task) return _task->GetReason();
    Ref<Ostik::Activation> activation;
    {
        KvxMutex::Locker lock(*_lock);
        if (_reason) return _reason;
        // The reference is copied so that the session is queried without holding the lock.
        activation = _activation;
    }
    // With no task, no stored reason and no call, there is nobody to name, and callers must expect
    // null.
    if (!activation) return nullptr;
    Ref<Zund::TaskReasonUser> user(new Zund::TaskReasonUser);
    Ref<Quillet::SessionAuthData> auth;
    if (Quillet::Session* session = activation->GetSession()) session->GetAuthData(auth);
    // A call without authentication data is attributed to this fixed name instead of an empty one.
    user->userName = auth ? auth->GetUserName() : std::string("_auth_anon_");
    return Ref<Zund::TaskReason>(user.GetPtr());
}

Ref<Ostik::Activation> KvxLRO::GetActivation() {
    KvxMutex::Locker lock(*_lock);
    return _activation;
}

void KvxLRO::ClearActivation() {
    KvxMutex::Locker lock(*_lock);
    _activation = nullptr;
}

bool KvxLRO::IsTracking() {
    KvxMutex::Locker lock(*_lock);
    return _tracking;
}

// Only a reason that names a user gives a name. Anything else gives an empty string, and
// ContextScope then sets no "realUser".
std::string KvxLRO::GetRealUser() {
    Ref<Zund::TaskReason> reason = GetReason();
    auto* user = dynamic_cast<Zund::TaskReasonUser*>(reason.GetPtr());
    return user ? user->userName : std::string();
}

void KvxLRO::SetResult(Ostik::Any* value) {
    {
        KvxMutex::Locker lock(*_lock);
        // Value and state change under one hold of the lock, so a woken waiter that sees Success
        // also finds the result. The task is told after the lock is released.
        _result = value;
        _lroState = Success;
        _lock->NotifyAll();
    }
    if (_task) _task->SetResult(value);
}

void KvxLRO::SetFault(Ostik::MethodFault* fault, Quillet::System::Backtrace* backtrace) {
    KvxMutex::Locker lock(*_lock);
    SetFaultLocked(fault, backtrace);
}

// The caller must hold _lock, as Cancel does when it ends a queued operation; fault must not be
// null.
void KvxLRO::SetFaultLocked(Ostik::MethodFault* fault,
                            Quillet::System::Backtrace* backtrace) {
    // The additions below go to a clone, so the caller's fault object stays as it was.
    Ref<Ostik::MethodFault> clone(static_cast<Ostik::MethodFault*>(fault->Clone()));
    Ostik::DataArray<Ostik::LocalizableMessage>* messages = clone->faultMessage.GetPtr();
    auto* ruv = static_cast<KvxRuvHandler*>(_context ? _context->Find(kRuvKey) : nullptr);
    if (ruv && !ruv->messages.empty()) {
        // The message array is created only when there is something to append.
        if (!messages) messages = Ostik::GetOrCreateArray(clone->faultMessage);
        for (auto& m : ruv->messages) messages->Append(m.GetPtr());
    }
    Ref<Quillet::System::Backtrace> trace(backtrace);
    if (KvxLroSettings::g_distributedBacktrace) {
        // A backtrace given by the caller is preferred, since it points to where the exception
        // arose; a captured one shows only this place.
        if (!trace) trace = Quillet::System::CaptureBacktrace();
        AddBacktraceMessage(clone.GetPtr(), _opId, trace.GetPtr());
    }
    _fault = clone;
    _lroState = Error;
    _lock->NotifyAll();
    // The task receives the caller's fault, not the clone, with the backtrace and the id as
    // separate arguments.
    if (_task) _task->SetError(fault, trace.GetPtr(), _opId);
}

void KvxLRO::AddBacktraceMessage(Ostik::MethodFault* fault, const std::string& opId,
                                 Quillet::System::Backtrace* backtrace) {
    Ref<Quillet::System::Backtrace> trace(backtrace);
    if (!trace) trace = Quillet::System::CaptureBacktrace();
    Ref<Ostik::LocalizableMessage> message;
    KvxUtil_MakeLocalizableMessage(
        "backtrace", {{"opId", Ref<Ostik::Any>(Ostik::Primitive<std::string>::Create(opId))}},
        message);
    // The message's text is replaced by the backtrace itself; the id remains an argument.
    message->message = trace->ToString();
    Ostik::GetOrCreateArray(fault->faultMessage)->Append(message.GetPtr());
}

// ---- queries ----

std::string KvxLRO::GetOpId() {
    return _task ? _task->GetChangeTag() : std::string();
}

std::string KvxLRO::GetTaskId() {
    return _task ? _task->GetKey() : _name;
}

Ostik::MoRef* KvxLRO::GetTaskMoRef() {
    return _task ? _task->GetTaskMoRef() : nullptr;
}

// Without a task no start is kept on this clock, so the scheduler's present time is returned and
// differs from call to call.
int64_t KvxLRO::GetStartClock() {
    return _task ? _task->GetStartClock() : KvxScheduler_Get().NowUs();
}

bool KvxLRO::IsCancelable() {
    KvxMutex::Locker lock(*_lock);
    // Before the first step the answer is yes, whatever _cancelable holds; after completion it is
    // no.
    if (_lroState == NotStarted) return true;
    if (_lroState == Success || _lroState == Error) return false;
    return _cancelable;
}

bool KvxLRO::IsComplete() {
    KvxMutex::Locker lock(*_lock);
    return _lroState == Success || _lroState == Error;
}

bool KvxLRO::IsCancelled() {
    KvxMutex::Locker lock(*_lock);
    return _cancelled;
}

KvxRuvHandler* KvxLRO::GetRuvHandler() {
    return static_cast<KvxRuvHandler*>(_context ? _context->Find(kRuvKey) : nullptr);
}

bool KvxLRO::WaitForCompletion(int64_t ms) {
    KvxMutex::Locker lock(*_lock);
    // The loop rechecks the state after each wake-up. When a limited wait runs out, the state is
    // read once more, as the operation may have completed at that moment; with ms 0 the loop
    // simply waits again.
    while (_lroState != Success && _lroState != Error)
        if (!_lock->Wait(ms) && ms != 0)
            return _lroState == Success || _lroState == Error;
    return true;
}

// Null unless the operation has failed. The returned reference keeps the fault alive after the
// lock is released.
Ref<Ostik::MethodFault> KvxLRO::GetFault() {
    KvxMutex::Locker lock(*_lock);
    return _fault;
}

Ref<Ostik::Any> KvxLRO::GetResult() {
    KvxMutex::Locker lock(*_lock);
    return _result;
}

// A snapshot: the state may change as soon as the lock is released, so code that must act on it
// has to hold the lock itself.
uint32_t KvxLRO::GetLroState() {
    KvxMutex::Locker lock(*_lock);
    return _lroState;
}

uint32_t KvxLRO::GetQueueState() {
    KvxMutex::Locker lock(*_lock);
    return _queueState;
}

// Gives the value the body last set, which can be ahead of _percent until UpdateProgress has run.
float KvxLRO::GetProgress() {
    KvxMutex::Locker lock(*_lock);
    return _ownProgress;
}
