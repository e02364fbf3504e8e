// Tracking of remote tasks by a long-running operation: follow a task's
// information through a task-info listener, pass progress and cancellation
// on, fall back to polling when updates stop, and continue the operation
// with the outcome.

#include <optional>

#include "bindings/kvxapi/kvxapi.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxLroSettings.h"
#include "kvx/common/KvxProfiler.h"
#include "kvx/common/KvxTaskInfo.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/Condition.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"

using Quillet::Ref;
using State = Zund::TaskInfo_::State;
namespace Level = Quillet::Service::Level;

namespace {
Quillet::Service::Logger* Log() {
    return KvxLog::Lro();
}
}  // namespace

// The state of one tracked task, kept through every renewed wait until the outcome is known. The
// two callbacks hold a reference to the operation, and the operation holds the record in _tracked,
// so the two keep each other alive until TakeRecord removes the entry.
struct KvxLRO::AsyncArgs {
    std::shared_ptr<TaskInfoListener> listener;
    // The share of the operation's own progress given to this task, in percentage points. base is
    // the progress it had when tracking began, so the task moves it from base to base + span.
    uint32_t span = 0;
    uint32_t base = 0;
    ProgressCallable onProgress;
    // Three times in milliseconds: timeout is the longest silence allowed, wait is the length of a
    // single Listen call, and remaining is what is left of timeout after the silent waits so far.
    int64_t timeout = 0;
    int64_t wait = 0;
    int64_t remaining = 0;
    FallbackPolling polling = FallbackPolling::None;
    // Keeps the cancel request from being sent again with each later update.
    bool cancelRequested = false;
    // Written by the listener through the slot made in TrackTask. A fallback poll compares its own
    // answer with it to detect a missed change.
    Ref<Zund::TaskInfo> info;
    Ref<TaskInfoChannel> channel;
    TaskInfoChannel::Done update;
    TaskInfoChannel::FaultCallback error;
};

// The form for an operation that goes on in its callbacks: it sets _tracking under the lock before
// anything can be reported, and has the callbacks dispatched. TrackInBackgroundEx goes straight to
// RequestTrackingInt and leaves _tracking alone.
void KvxLRO::RequestTracking(const std::shared_ptr<TaskInfoListener>& listener,
                             Ostik::MoRef* task, SuccessCallable onSuccess,
                             ErrorCallable onError, int progressSpan, int timeoutMs,
                             ProgressCallable onProgress, FallbackPolling polling,
                             int pollingIntervalMs) {
    {
        KvxMutex::Locker lock(*_lock);
        _tracking = true;
    }
    RequestTrackingInt(listener, task, false, std::move(onSuccess), std::move(onError),
                       progressSpan, timeoutMs, std::move(onProgress), polling,
                       pollingIntervalMs);
}

// Builds the record and starts the first wait. With direct set, the outcome callback runs inside
// the listener's callback; otherwise it goes through DispatchCallback.
void KvxLRO::RequestTrackingInt(const std::shared_ptr<TaskInfoListener>& listener,
                                Ostik::MoRef* task, bool direct,
                                SuccessCallable onSuccess, ErrorCallable onError,
                                int progressSpan, int timeoutMs,
                                ProgressCallable onProgress, FallbackPolling polling,
                                int pollingIntervalMs) {
    // The host key is part of the key because the task id alone need not be unique across hosts.
    // _tracked holds one record per key.
    std::string key = listener->GetHostKey() + ":" + task->GetId();
    // The callbacks run after this call has returned, so they need counted references to the
    // operation and the task instead of the raw pointers.
    Ref<KvxLRO> self(this);
    Ref<Ostik::MoRef> taskRef(task);
    auto args = std::make_shared<AsyncArgs>();
    args->update = [self, taskRef, key, direct, onSuccess, onError] {
        self->HandleTrackingUpdate(taskRef.GetPtr(), key, direct, onSuccess, onError);
    };
    args->error = [self, taskRef, key, direct, onSuccess,
                   onError](Ostik::MethodFault* fault) {
        self->HandleTrackingError(taskRef.GetPtr(), key, direct, onSuccess, onError,
                                  fault);
    };
    // The value -2 selects the configured setting, here and for the polling interval. Any other
    // value is used as it is.
    args->timeout = timeoutMs == -2 ? KvxLroSettings::g_timeoutMs : timeoutMs;
    // With polling, each wait is one interval long and the timeout is used up step by step. A
    // timeout of 60000 and an interval of 10000 allow six silent waits, the sixth bringing the
    // remainder to 0. Without polling, a single wait covers the whole timeout.
    if (polling != FallbackPolling::None)
        args->wait = pollingIntervalMs == -2 ? KvxLroSettings::g_pollingIntervalMs
                                             : pollingIntervalMs;
    else
        args->wait = args->timeout;
    args->listener = listener;
    args->span = static_cast<uint32_t>(progressSpan);
    args->base = static_cast<uint32_t>(GetProgress());
    args->onProgress = std::move(onProgress);
    args->remaining = args->timeout;
    args->polling = polling;
    // This comes last because the callbacks can fire as soon as listening starts, and they rely on
    // a complete record.
    TrackTask(key, args, task);
}

// Starts a wait for the next update, for the first time or again. The same record is passed each
// time, so its progress base, remaining time and cancel flag carry over.
void KvxLRO::TrackTask(const std::string& key, const std::shared_ptr<AsyncArgs>& args,
                       Ostik::MoRef* task) {
    {
        KvxMutex::Locker lock(*_lock);
        // The record must be in the map before Listen is called, since a handler that finds no
        // record ignores the event. The lock is released before the call.
        _tracked[key] = args;
    }
    // The slot lives as long as the record.
    TaskInfoChannel::InfoSlot slot(args, &args->info);
    args->listener->Listen(task, args->wait, true, &args->channel, slot, args->update,
                           args->error);
}

// Finding and erasing happen under one lock, so when an update and an error arrive together only
// one handler gets the record. The other gets null and returns, which keeps an outcome from being
// delivered twice. Whoever takes the record must put it back to go on tracking.
std::shared_ptr<KvxLRO::AsyncArgs> KvxLRO::TakeRecord(const std::string& key) {
    KvxMutex::Locker lock(*_lock);
    auto found = _tracked.find(key);
    if (found == _tracked.end()) return nullptr;
    std::shared_ptr<AsyncArgs> args = std::move(found->second);
    _tracked.erase(found);
    return args;
}

// Delivers the outcome if the task has ended. Otherwise it passes progress, description and
// cancellation on and waits again. Without any task information it only waits again.
void KvxLRO::HandleTrackingUpdate(Ostik::MoRef* task, const std::string& key, bool direct,
                                  const SuccessCallable& onSuccess,
                                  const ErrorCallable& onError) {
    Quillet::Service::LogContextScope opId("opID", _opId);
    std::shared_ptr<AsyncArgs> args = TakeRecord(key);
    if (!args) return;
    // A reference of its own, so the callbacks below can carry the information with them after the
    // record is gone.
    Ref<Zund::TaskInfo> info = args->info;
    // Progress and description are passed on only while the operation is running; success and
    // error are delivered in any state.
    bool running = GetLroState() == LroRunning;
    if (info && info->state == State::success) {
        // Success fills the task's whole share, whatever the last reported percentage was: with
        // base 20 and span 50 the operation goes to 70.
        if (running) SetPhasePercentDone(static_cast<float>(args->span + args->base));
        args->listener->StopListening();
        QUILLET_LOG(
            Log(), Level::Verbose,
            "[KvxLRO] Dispatching Callback Functor for %1 which completed successfully "
            "from %2",
            task->GetId(), GetTaskId());
        RunOrDispatch(direct, [onSuccess, info] { return onSuccess(info.GetPtr()); });
        return;
    }
    if (info && info->state == State::error) {
        Ref<Ostik::MethodFault> fault = info->error;
        // Puts a fault in place of the missing one, so the error callback does not get null on
        // this path.
        if (!fault)
            fault = new Ostik::Fault::SystemError(
                "TaskInfo indicates error but no exception is specified");
        QUILLET_LOG(
            Log(), Level::Verbose,
            "[KvxLRO] Dispatching Error Handler Functor for %1 which completed with an "
            "error from %2",
            task->GetId(), GetTaskId());
        RunOrDispatch(direct, [onError, fault] { return onError(fault.GetPtr()); });
        return;
    }
    // Every update restores the full allowance, so the timeout limits the silence between updates
    // and not the duration of the task.
    args->remaining = args->timeout;
    if (info && info->progress.IsSet() && running) {
        // Scales the remote percentage into the task's share, multiplying before dividing because
        // this is integer arithmetic. With span 50, base 20 and a reported 33, it is 50 * 33 / 100
        // = 16, plus 20, which gives 36.
        int percent = static_cast<int>(args->span) * info->progress.GetValue() / 100 +
                      static_cast<int>(args->base);
        SetPhasePercentDone(static_cast<float>(percent));
        if (args->onProgress) args->onProgress(percent);
    }
    // A description with neither key nor message text is skipped, so it does not overwrite the one
    // already set.
    if (info && info->description && running &&
        (!info->description->key.empty() ||
         !info->description->message.GetValueOr("").empty()))
        SetDescription(info->description.GetPtr());
    // Cancellation is checked only when an update is processed, so a cancelled operation passes
    // its request on with the next one. Both the remote task and this operation must be
    // cancelable.
    if (info && info->cancelable && IsCancelable() && IsCancelled() &&
        !args->cancelRequested)
        CancelRemoteTask(*args, task);
    TrackTask(key, args, task);
}

// Asks the remote host to cancel and does not wait for the effect, which shows up as a later
// update of the task. Quillet exceptions are logged and not passed on, because the caller still
// has to renew the wait.
void KvxLRO::CancelRemoteTask(AsyncArgs& args, Ostik::MoRef* task) {
    QUILLET_LOG(Log(), Level::Verbose, "[KvxLRO] Aborting TrackAndWait by %1:%2",
                GetTaskId(), _operationText);
    Ostik::StubAdapter* adapter = args.listener->GetStubAdapter();
    // Without a connected host the request waits for the next update.
    if (!adapter) return;
    try {
        Ref<Zund::TaskStub> stub(new Zund::TaskStub(task, adapter, nullptr));
        // The first two faults are expected, from a task that can't be cancelled or has already
        // ended, and are logged as Verbose. Other exceptions are logged as errors.
        stub->CancelTask();
    } catch (const Ostik::Fault::NotSupported::Exception& e) {
        QUILLET_LOG(
            Log(), Level::Verbose,
            "[KvxLRO::HandleTrackingUpdate] Could not cancel non-cancelable task. "
            "Exception: %1",
            e);
    } catch (const Ostik::Fault::InvalidRequest::Exception& e) {
        QUILLET_LOG(
            Log(), Level::Verbose,
            "[KvxLRO::HandleTrackingUpdate] Could not cancel task (Already completed?). "
            "Exception: %1",
            e);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Log(), Level::Error,
                    "[%1] Unexpected exception while canceling task %2: %3",
                    "HandleTrackingUpdate", task->GetId(), e);
    }
    // Set even when the request failed, so it is not repeated. Only the early return without an
    // adapter leaves it unset.
    args.cancelRequested = true;
}

// Reports any fault except a timeout at once. A timeout only means that no update came during one
// wait, so with polling enabled the host is asked directly before the decision to give up, wait on
// or process what was found.
void KvxLRO::HandleTrackingError(Ostik::MoRef* task, const std::string& key, bool direct,
                                 const SuccessCallable& onSuccess,
                                 const ErrorCallable& onError,
                                 Ostik::MethodFault* fault) {
    Quillet::Service::LogContextScope opId("opID", _opId);
    std::shared_ptr<AsyncArgs> args = TakeRecord(key);
    if (!args) return;
    if (!dynamic_cast<Zund::Fault::Timedout*>(fault)) {
        ReportTrackingError(task, direct, onError, fault);
        return;
    }
    // The outcome starts as GiveUp, so any path that does not choose otherwise ends the tracking.
    enum class Outcome {
        GiveUp,
        Keep,
        KeepChanged,
        ProcessNow
    } outcome = Outcome::GiveUp;
    Ref<Zund::TaskInfo> polled;
    // Without polling the wait was as long as the whole timeout, so there is nothing left to try
    // and GiveUp stands.
    if (args->polling != FallbackPolling::None) {
        QUILLET_LOG(Log(), Level::Warning,
                    "[KvxLRO] No taskinfo property updates for %1 in %2 ms",
                    task->GetId(), args->wait);
        // Charges the wait that has just passed. Only the branches below that look at the
        // remainder are limited by it.
        args->remaining -= args->wait;
        auto timedOut = [&] {
            QUILLET_LOG(Log(), Level::Warning, "[KvxLRO] Timeout in taskinfo polling");
            return Outcome::GiveUp;
        };
        if (Ostik::StubAdapter* adapter = args->listener->GetStubAdapter()) {
            try {
                Ref<Zund::TaskStub> stub(new Zund::TaskStub(task, adapter, nullptr));
                stub->GetInfo(polled);
                // The comparison is with the last information from the listener, so a difference
                // means that a change was not delivered.
                if (!Ostik::AreEqualStrict(polled.GetPtr(), args->info.GetPtr())) {
                    QUILLET_LOG(Log(), Level::Warning,
                                "[KvxLRO] Taskinfo polling sees change");
                    // Stored in the record so that HandleTrackingUpdate works on the polled state,
                    // and the next poll compares against it.
                    args->info = polled;
                    // DetectChange takes the change only as a sign of life and goes on waiting for
                    // the listener. The other polling mode handles the polled state as if it were
                    // an update.
                    outcome = args->polling == FallbackPolling::DetectChange
                                  ? Outcome::KeepChanged
                                  : Outcome::ProcessNow;
                } else {
                    QUILLET_LOG(Log(), Level::Warning,
                                "[KvxLRO] Taskinfo polling sees no change");
                    outcome = args->remaining > 0 ? Outcome::Keep : Outcome::GiveUp;
                }
            } catch (const Ostik::Fault::ManagedObjectNotFound::Exception& e) {
                // The host no longer knows the object, so the outcome stays GiveUp and the
                // original timeout is reported. This handler must stand before the more general
                // ones, because they are tried in order.
                Ostik::MoRef* object = e.GetFault()->obj.GetPtr();
                QUILLET_LOG(
                    Log(), Level::Warning,
                    "[KvxLRO] While tracking task (%1), on remote host got "
                    "ManagedObjectNotFound for object %2. Perhaps we have been waiting "
                    "too long?",
                    task->GetId(), object ? object->ToString() : std::string());
            } catch (const Zund::Fault::Timedout::Exception&) {
                // A timeout from the host itself ends the tracking even if some of the allowance
                // is left.
                outcome = timedOut();
            } catch (const Ostik::MethodFault::Exception& e) {
                QUILLET_LOG(Log(), Level::Warning,
                            "[KvxLRO] Error in taskinfo polling: %1", e);
                // Any other fault is tolerated until the allowance is used up.
                outcome = args->remaining <= 0 ? timedOut() : Outcome::Keep;
            } catch (const Quillet::Exception& e) {
                QUILLET_LOG(
                    Log(), Level::Warning,
                    "[KvxLRO::HandleTrackingTimeout] Error in taskinfo polling: %1", e);
                outcome = Outcome::Keep;
            }
        } else {
            QUILLET_LOG(Log(), Level::Warning,
                        "[KvxLRO] Can't query host for taskinfo polling (no adapter)");
            outcome = args->remaining <= 0 ? timedOut() : Outcome::ProcessNow;
        }
    }
    switch (outcome) {
        case Outcome::GiveUp:
            QUILLET_LOG(Log(), Level::Warning,
                        "[KvxLRO] Timeout waiting on updates for %1", task->GetId());
            // The callback gets the timeout fault that came in; faults from polling are only
            // logged.
            ReportTrackingError(task, direct, onError, fault);
            return;
        case Outcome::KeepChanged:
            // Writes the current percentage again, so the value itself does not change. A task
            // that is still queued is left out.
            if (polled && polled->state != State::queued)
                SetPhasePercentDone(GetProgress());
            // A detected change counts like an update and restores the full allowance, and then
            // the wait is renewed as for Keep.
            args->remaining = args->timeout;
            [[fallthrough]];
        case Outcome::Keep:
            TrackTask(key, args, task);
            return;
        case Outcome::ProcessNow: {
            // HandleTrackingUpdate begins by taking the record from the map and returns if it is
            // missing, so the record has to go back first. The lock's scope ends before the call,
            // since the handler locks for itself.
            KvxMutex::Locker lock(*_lock);
            _tracked[key] = args;
        }
            HandleTrackingUpdate(task, key, direct, onSuccess, onError);
            return;
    }
}

// Ends the tracking with a fault. The caller has already taken the record, so nothing further is
// delivered for this task. A null fault is logged as "(n/a)" and handed on as null.
void KvxLRO::ReportTrackingError(Ostik::MoRef* task, bool direct,
                                 const ErrorCallable& onError,
                                 Ostik::MethodFault* fault) {
    QUILLET_LOG(
        Log(), Level::Verbose,
        "[KvxLRO] Dispatching Error Handler Functor for %1 which aborted due to %2 from "
        "%3",
        task->GetId(), fault ? fault->msg : std::string("(n/a)"), GetTaskId());
    // A dispatched callback may run after the caller's pointer has gone, so it carries its own
    // reference.
    Ref<Ostik::MethodFault> held(fault);
    RunOrDispatch(direct, [onError, held] { return onError(held.GetPtr()); });
}

// The direct form runs the callback on the current thread and ignores its return value.
// TrackInBackgroundEx uses it so that the callback itself can wake a thread blocked in
// TrackAndWait.
void KvxLRO::RunOrDispatch(bool direct, Step callable) {
    if (direct)
        callable();
    else
        DispatchCallback(std::move(callable));
}

// Orders by identifier, then server, then type name, so references with the same id on two servers
// remain separate keys. Null sorts before everything else and equals null, which matters because
// TrackAndWait uses a null host as a key.
bool KvxLRO::MoRefLess::operator()(const Ref<Ostik::MoRef>& a,
                                   const Ref<Ostik::MoRef>& b) const {
    if (!a || !b) return !a && b;
    if (a->GetId() != b->GetId()) return a->GetId() < b->GetId();
    if (a->GetServerGuid() != b->GetServerGuid())
        return a->GetServerGuid() < b->GetServerGuid();
    // A reference without a type is compared as if its type name were empty.
    auto name = [](const Ostik::MoRef& r) {
        return r.GetManagedType() ? r.GetManagedType()->GetName() : std::string();
    };
    return name(*a) < name(*b);
}

// Starts tracking and returns at once. The outcome is stored under host and task in results or
// faults, and pending is counted down. The caller must set pending to the number of tasks before
// starting the first, and may share the counter, the maps and the waitable among several calls.
void KvxLRO::TrackInBackgroundEx(Ostik::MoRef* host,
                                 const std::shared_ptr<TaskInfoListener>& listener,
                                 Ostik::MoRef* task, ErrorCallable onError,
                                 ProgressCallable onProgress, int progressSpan,
                                 const std::shared_ptr<int32_t>& pending,
                                 Quillet::System::WaitableObject* waitable,
                                 const std::shared_ptr<TaskInfoMap>& results,
                                 const std::shared_ptr<TaskFaultMap>& faults,
                                 int timeoutMs, FallbackPolling polling,
                                 int pollingIntervalMs) {
    auto& stats = KvxProfiler::GetStats();
    // Measures only the starting of the tracking, since the call does not wait for the task.
    KvxProfiler::ScopedTimer timer("KvxLRO::TrackInBackground", "TrackInBackgroundTime",
                                   &stats);
    Ref<Ostik::MoRef> hostRef(host), taskRef(task);
    Ref<Quillet::System::WaitableObject> wait(waitable);
    // Called with the waitable's lock held.
    auto countDown = [pending, wait] {
        // Notifies only at zero, so trackings that share the counter wake the waiter once, after
        // the last has ended.
        if (--*pending == 0) wait->NotifyAll();
        return true;
    };
    RequestTrackingInt(
        listener, task, true,
        [=](Zund::TaskInfo* info) {
            // The outcome is stored and counted under one lock, so a waiter that sees zero also
            // finds the entry.
            Quillet::System::Locker lock(*wait);
            (*results)[hostRef][taskRef] = info;
            return countDown();
        },
        [=](Ostik::MethodFault* fault) {
            // The error callback runs with this lock held and before the count goes down. It has
            // therefore finished before the waiter continues, and it must not itself wait for the
            // waitable to be notified.
            Quillet::System::Locker lock(*wait);
            (*faults)[hostRef][taskRef] = fault;
            if (onError) onError(fault);
            return countDown();
        },
        progressSpan, timeoutMs, std::move(onProgress), polling, pollingIntervalMs);
}

// Blocks the calling thread until the task ends, then returns its result or raises its fault. The
// result is cleared first, so it is null when a fault is raised. syncGenNo may be null; it is not
// written if a fault is raised.
void KvxLRO::TrackAndWait(const std::shared_ptr<TaskInfoListener>& listener,
                          Ostik::MoRef* task, int timeoutMs, Ref<Ostik::Any>& result,
                          int32_t* syncGenNo, int progressSpan,
                          ProgressCallable onProgress, FallbackPolling polling,
                          int pollingIntervalMs) {
    result = nullptr;
    Ref<Quillet::System::WaitableObjectImpl> waitable(
        new Quillet::System::WaitableObjectImpl);
    auto results = std::make_shared<TaskInfoMap>();
    auto faults = std::make_shared<TaskFaultMap>();
    auto pending = std::make_shared<int32_t>(1);
    Ref<Zund::TaskInfo> info;
    Ref<Ostik::MethodFault> fault;
    {
        auto& stats = KvxProfiler::GetStats();
        KvxProfiler::ScopedTimer timer("KvxLRO::TrackAndWait", "TrackAndWaitTime",
                                       &stats);
        // Only one task is tracked, so a null host will do as the key, and the outcome is the
        // first entry of whichever map is filled.
        TrackInBackgroundEx(nullptr, listener, task, nullptr, std::move(onProgress),
                            progressSpan, pending, waitable.GetPtr(), results, faults,
                            timeoutMs, polling, pollingIntervalMs);
        // The task may end before this lock is taken. pending is then already 0 and the loop is
        // not entered, so the early notification is not missed. The loop also copes with a wakeup
        // that comes without a change.
        Quillet::System::Locker lock(*waitable);
        while (*pending == 1) waitable->Wait();
        if (!faults->empty()) {
            fault = faults->begin()->second.begin()->second;
        } else if (!results->empty()) {
            info = results->begin()->second.begin()->second;
        }
    }
    // Raised outside the block, after the waitable's lock has been released.
    if (fault) fault->Raise();
    // Stays 0 when the information is not of the Kvxapi kind, which has the number.
    int32_t generation = 0;
    if (info) {
        result = info->result;
        if (auto* extended = dynamic_cast<Kvxapi::TaskInfo*>(info.GetPtr())) {
            generation = extended->syncGenNo;
            std::string key = "SyncGenNo-" + listener->GetHostKey();
            KvxMutex::Locker lock(*_lock);
            // The context is null once LogCompletion has cleared it, and the number is then only
            // returned to the caller.
            if (_context) {
                auto* element =
                    dynamic_cast<SyncGenNoExecutionElement*>(_context->Find(key));
                // Keeps the highest number seen per host: a stored 5 is replaced by 7, but not by
                // 4. The old element is removed before the new one is added under the same key.
                if (!element || element->syncGenNo < generation) {
                    _context->Remove(key);
                    _context->Add(key, new SyncGenNoExecutionElement(generation));
                }
            }
        }
    }
    // The caller gets this task's own number, even if the context keeps a higher one.
    if (syncGenNo) *syncGenNo = generation;
}
