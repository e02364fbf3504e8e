/*
 * Changes VM states under one lock and carries out the slow work those states ask for: IO
 * statistics checks, resets, terminations and reservation requests. The work runs in
 * reference-counted operation objects that stay alive through the callbacks they hand out. When an
 * operation ends, a visitor takes its result to whatever state the VM has by then, and a rescan is
 * scheduled so that the pending-work pass can act on it. Reservations differ: their operations
 * wait in _vmcpReservationRequests until a result message arrives, monitoring stops or the cluster
 * state drops them.
 */
#include "brix/qel/policies/vmOperations/VmOperationsManager.h"

#include <atomic>
#include <memory>

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/inventory/InventoryManager.h"
#include "brix/qel/policies/Policy.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/vmOperations/VmOpEnvironment.h"
#include "brix/qel/policies/vmOperations/VmPendingWorkVisitor.h"
#include "brix/qel/policies/vmOperations/vmOpStates/ComponentStates.h"
#include "brix/qel/policies/vmOperations/vmOpStates/HealthStates.h"
#include "kvx/common/KvxScheduledSingleCallback.h"
#include "kvx/common/KvxScheduler.h"
#include "kvx/common/KvxWorkItem.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies::VmOperations {

using Quillet::Ref;
using Quillet::Service::Level::Error;
using Quillet::Service::Level::Info;
using Quillet::Service::Level::Verbose;
using Quillet::Service::Level::Warning;
namespace PM = Zund::PerformanceManager_;

namespace {

Quillet::Service::Logger* Log() { return GetPolicyLogger(); }

// ---- the running agent's answers ----

class AgentOperations final : public VmOperationsAgent {
  public:
    explicit AgentOperations(Brix::AgentPeers& peers) : VmOperationsAgent(peers) {}

    void CreateScreenshotAsync(const std::string& vmId, const Screenshot& onDone,
                               const Failed& onError) override {
        Operations().CreateScreenshotAsync(vmId, onDone, onError);
    }
    void ResetAsync(const std::string& vmId, const Done& onDone, const Failed& onError) override {
        Operations().ResetAsync(vmId, onDone, onError);
    }
    void TerminateAsync(const std::string& vmId, const Done& onDone,
                        const Failed& onError) override {
        Operations().TerminateAsync(vmId, onDone, onError);
    }
    void QueryStats(const std::string& vmId, const Quillet::System::DateTime& start,
                    const Quillet::System::DateTime& end, int32_t maxSamples,
                    Inventory::StatsProvider::MetricIds* metricIds,
                    const Inventory::StatsProvider::QueryCallback& callback) override {
        Inventory::StatsProvider* stats = Inventory().GetStatsProvider();
        // Without a stats provider this throws and the callback is not called, so a caller has to
        // handle an exception as well as an error passed to the callback.
        if (!stats) throw Inventory::StatsProvider::NotConnectedException();
        stats->QueryStats(vmId, start, end, Quillet::Optional<int32_t>(maxSamples), metricIds,
                          callback);
    }
    void QueueVmReservationRequest(Notifications::VmReservationRequest* request) override {
        Inventory().QueueVmReservationRequest(request);
    }
    void FilterVmsToPlace(const std::map<std::string, int32_t>& in,
                          std::map<std::string, int32_t>& out) override {
        Inventory().FilterProtectedVms(in, out);
    }
    bool LookupVm(const std::string& vmId, Ref<Inventory::Vm>& out) override {
        return InventoryVmLookup(Peers())(vmId, out);
    }
    bool IsIsolated() override {
        auto* cluster = Peers().Cluster();
        // With no cluster manager the host counts as not isolated, so reservation requests are
        // queued instead of being answered locally.
        return cluster && cluster->IsIsolated();
    }
    std::string GetMyHostId() override {
        std::string id;
        // The id stays empty while there is no cluster manager.
        if (auto* cluster = Peers().Cluster()) cluster->GetHostId(id);
        return id;
    }

  private:
    Inventory::InventoryManager& Inventory() {
        auto* inventory = Peers().Inventory();
        // The operation classes issue their calls inside try blocks that catch Quillet::Exception,
        // so an absent inventory shows up there as a failed operation and not as an escaping
        // exception.
        if (!inventory) throw Quillet::Exception("The inventory is not running");
        return *inventory;
    }
    Inventory::InventoryOperationProvider& Operations() {
        return *Inventory().GetOperationProvider();
    }
};

// An agent that takes precedence over the one each manager owns; null means none is installed. The
// pointer is not owned here.
std::atomic<VmOperationsAgent*> g_agent{nullptr};

// Whether the exception carries a management-API fault of the type named
// (or of a type derived from it).
bool HasFault(const Quillet::Exception* error, const char* typeName) {
    auto* fault = dynamic_cast<const Ostik::MethodFault::Exception*>(error);
    // A null error, an exception without a fault and a fault without a type all leave type null,
    // which skips the loop and gives false.
    const Ostik::Type* type = fault && fault->GetFault() ? fault->GetFault()->GetType() : nullptr;
    for (; type; type = type->GetBaseType())
        if (type->GetName() == typeName) return true;
    return false;
}

std::string FaultTypeName(const Quillet::Exception* error) {
    // Unlike HasFault this gives the fault's own type name and does not look at base types. The
    // result is empty for a null error or an exception that carries no fault.
    auto* fault = dynamic_cast<const Ostik::MethodFault::Exception*>(error);
    if (fault && fault->GetFault() && fault->GetFault()->GetType())
        return fault->GetFault()->GetType()->GetName();
    return {};
}

// The text becomes the "reason" argument of the reset events. The final return covers a value
// outside the listed ones.
const char* ResetReasonText(VmHealth::FailureType reason) {
    switch (reason) {
        case VmHealth::AppHeartbeatFailure: return "appHeartbeatFailure";
        case VmHealth::DozavurHeartbeatFailure: return "dozavurHeartbeatFailure";
        case VmHealth::GuestOsCrashFailure: return "guestOsCrashFailure";
        case VmHealth::VmcpResetApdCleared: return "vmcpResetApdCleared";
    }
    return "";
}

// isInt keeps its default of false, which marks textValue as the member that holds the value.
EventArg TextArg(const char* key, const std::string& value) {
    EventArg arg;
    arg.key = key;
    arg.textValue = value;
    return arg;
}

// The three counters of an all-VMs transition, each logged only when set.
void LogCounts(const std::vector<uint32_t>& counts, const char* what, int32_t type,
               int32_t value) {
    // The vector needs a slot for each TransitionOutcome value. Counts of 0, 2, 5, 1 log two
    // transitions and one error; the five unchanged VMs are not mentioned.
    auto count = [&](TransitionOutcome outcome) { return counts[static_cast<size_t>(outcome)]; };
    if (count(TransitionOutcome::Entered))
        QUILLET_LOG(Log(), Verbose, "%1 VMs entered into a %2. type=%3, value=%4",
                    count(TransitionOutcome::Entered), what, type, value);
    if (count(TransitionOutcome::Transitioned))
        QUILLET_LOG(Log(), Verbose, "%1 VMs transitioned to a %2. type=%3, value=%4",
                    count(TransitionOutcome::Transitioned), what, type, value);
    if (count(TransitionOutcome::Failed))
        QUILLET_LOG(Log(), Error,
                    "%1 VMs encountered errors in transitioning to a %2. type=%3, value=%4",
                    count(TransitionOutcome::Failed), what, type, value);
}

// Logs a transition: %2 of text is "Transitioned" (verbose) or "Could not
// transition" (error); Unchanged, and Entered unless logEntered, log
// nothing. False only for a failed transition.
template <class... Args>
bool Report(TransitionOutcome outcome, bool logEntered, const char* text, const std::string& vmId,
            const Args&... args) {
    // The VM id fills %1 and the outcome text %2, so the caller's own arguments start at %3 in the
    // format string.
    switch (outcome) {
        case TransitionOutcome::Entered:
            if (!logEntered) return true;
            [[fallthrough]];
        case TransitionOutcome::Transitioned:
            QUILLET_LOG(Log(), Verbose, text, vmId, "Transitioned", args...);
            return true;
        case TransitionOutcome::Unchanged: return true;
        case TransitionOutcome::Failed:
            QUILLET_LOG(Log(), Error, text, vmId, "Could not transition", args...);
            return false;
    }
    return true;
}

// ---- completion visitors ----

class VmCheckIoStatsCompletionVisitor : public Visitor<ResetState> {
  public:
    VmCheckIoStatsCompletionVisitor(const std::string& vmId, bool resetNeeded)
        : _vmId(vmId), _resetNeeded(resetNeeded) {}
    void Visit(ResetState& state) override {
        // The answer may arrive after the state has moved on or been replaced, so it is applied
        // only while this VM's reset is still waiting for the statistics check.
        if (state.GetVmId() != _vmId ||
            state.GetProgress() != ResetState::ResetProgressType::CheckingIoStats)
            return;
        // Without IO the reset goes ahead. With IO the check ends as a reset that was not carried
        // out, with an empty fault name.
        if (_resetNeeded)
            state.SetResetNeeded();
        else
            state.ResetCompleted(false, {});
    }

  private:
    // A reference, not a copy: the visitor must not outlive the string it was built with. The
    // callers in this file create it on the stack for one Deliver call.
    const std::string& _vmId;
    bool _resetNeeded;
};

// Applies a reset result to the VM's ResetState, provided it is still in the Resetting step; in
// any other step the late result is ignored.
class VmResetCompletionVisitor : public Visitor<ResetState> {
  public:
    VmResetCompletionVisitor(const std::string& vmId, bool success, std::string fault)
        : _vmId(vmId), _success(success), _fault(std::move(fault)) {}
    void Visit(ResetState& state) override {
        if (state.GetVmId() == _vmId &&
            state.GetProgress() == ResetState::ResetProgressType::Resetting)
            state.ResetCompleted(_success, _fault);
    }

  private:
    const std::string& _vmId;
    bool _success;
    std::string _fault;
};

// The immediate-reset counterpart works on ImmediateResetState and passes on success or failure
// alone, without a fault name.
class VmImmediateResetCompletionVisitor : public Visitor<ImmediateResetState> {
  public:
    VmImmediateResetCompletionVisitor(const std::string& vmId, bool success)
        : _vmId(vmId), _success(success) {}
    void Visit(ImmediateResetState& state) override {
        if (state.GetVmId() == _vmId &&
            state.GetProgress() == ImmediateResetState::ImmediateResetProgressType::Resetting)
            state.ResetCompleted(_success);
    }

  private:
    const std::string& _vmId;
    bool _success;
};

// Reports the end of a termination to the VM's TerminateState. The requester is the state for
// which the operation was started; it goes along because the table may hold another object by the
// time the answer comes.
class VmTerminateCompletionVisitor : public Visitor<TerminateState> {
  public:
    VmTerminateCompletionVisitor(const std::string& vmId, State* requester, bool success,
                                 std::string fault)
        : _vmId(vmId), _requester(requester), _success(success), _fault(std::move(fault)) {}
    void Visit(TerminateState& state) override {
        if (state.GetVmId() == _vmId &&
            state.GetProgress() == TerminateState::TerminateProgressType::Terminating)
            state.TerminateCompleted(_success, _requester, _fault);
    }

  private:
    const std::string& _vmId;
    State* _requester;
    bool _success;
    std::string _fault;
};

class RequestVmReservationCompletionVisitor : public Visitor<TerminateState> {
  public:
    RequestVmReservationCompletionVisitor(const std::string& vmId, State* requester,
                                          VmReservationResult::ResultValue value)
        : _vmId(vmId), _requester(requester), _value(value) {}
    void Visit(TerminateState& state) override {
        // A result is taken only while the state is waiting in the Reserving step, so one that
        // arrives after a grant or a failure has moved the state on has no effect.
        if (state.GetVmId() != _vmId ||
            state.GetProgress() != TerminateState::TerminateProgressType::Reserving)
            return;
        bool granted = _value == VmReservationResult::RESOURCE_RESERVED;
        // An unknown result counts as a grant when the component state reports aggressive APD
        // restart for this VM. For example, on an isolated host UNKNOWN_RESOURCE leads to
        // ReservationGranted with that setting and to ReservationFailed without it.
        if (!granted && _value == VmReservationResult::UNKNOWN_RESOURCE) {
            MonitorComponentState* component = state.GetCompState();
            granted = component && component->IsApdRestartAggressive(_vmId);
        }
        // The second argument of ReservationFailed is true for INVALID_REQUEST alone, which lets
        // the state tell a rejected request from a lack of resources.
        if (granted)
            state.ReservationGranted(_requester);
        else
            state.ReservationFailed(_requester, _value == VmReservationResult::INVALID_REQUEST);
    }

  private:
    const std::string& _vmId;
    State* _requester;
    VmReservationResult::ResultValue _value;
};

}  // namespace

VmOperationsAgent::VmOperationsAgent(Brix::AgentPeers& peers) : _peers(&peers) {}

bool VmOperationsAgent::IsOnDraloDatastore(const std::string& vmPath) {
    auto* inventory = _peers->Inventory();
    // While no inventory is running the answer is false; the two other inventory questions below
    // follow the same rule.
    return inventory && inventory->IsDraloDatastorePath(vmPath);
}

bool VmOperationsAgent::IsFtMarked(const std::string& vmId) {
    auto* inventory = _peers->Inventory();
    return inventory && inventory->IsFtMarked(vmId);
}

bool VmOperationsAgent::IsFromCurrentMaster(MsgConnection* connection) {
    auto* cluster = _peers->Cluster();
    // No cluster manager, no connection or no known master each give false, so a message is
    // accepted only when a master is positively matched.
    if (!cluster || !connection) return false;
    Ref<Cluster::ClusterMaster> master;
    cluster->GetMaster(master);
    // Compares connection objects, not addresses, so another connection from the master's host
    // does not match.
    return master && master->connection.GetPtr() == connection;
}

bool VmOperationsAgent::IsVmHostUnknown(const std::string& vmId) {
    auto* inventory = _peers->Inventory();
    return inventory && inventory->IsVmHostUnknown(vmId);
}

std::unique_ptr<VmOperationsAgent> MakeAgentVmOperations(Brix::AgentContext& context) {
    return std::make_unique<AgentOperations>(context.Peers());
}

VmOperationsAgent& GetVmOperationsAgent(VmOperationsAgent& agent) {
    // The acquire load pairs with the exchange in SetVmOperationsAgent, so a thread that sees the
    // pointer also sees the agent fully built.
    if (VmOperationsAgent* installed = g_agent.load(std::memory_order_acquire)) return *installed;
    return agent;
}

VmOperationsAgent* SetVmOperationsAgent(VmOperationsAgent* agent) {
    // Returns the agent installed before, so a caller can put it back afterwards. The caller keeps
    // ownership and must keep the agent alive for as long as it is installed.
    return g_agent.exchange(agent, std::memory_order_acq_rel);
}

// ---- operation objects ----

class VmOperationsManager::VmResetOperation : public Quillet::ObjectImpl {
  public:
    VmResetOperation(VmOperationsManager* manager, std::string vmId,
                     VmHealth::FailureType reason)
        : _manager(manager), _vmId(std::move(vmId)), _reason(reason) {}

    // The first step is virtual because the immediate variant goes straight to ResetVm. Here the
    // order is screenshot, reset, event and then completion.
    virtual void Start() { CreateScreenshot(); }

  protected:
    void CreateScreenshot() {
        // An empty path later selects the event without a screenshot, so it has to be cleared
        // before each attempt.
        _screenshotPath.clear();
        // The callbacks capture this reference by value. It keeps the operation alive once
        // PerformResets has dropped its own reference at the end of the loop step.
        Ref<VmResetOperation> self(this);
        try {
            _manager->Agent().CreateScreenshotAsync(
                _vmId,
                [self](Ostik::Primitive<std::string>* path) {
                    if (path) {
                        self->_screenshotPath = path->GetValue();
                        QUILLET_LOG(Log(), Verbose, "The screenshot path returned is %1",
                                    self->_screenshotPath);
                    } else {
                        QUILLET_LOG(Log(), Warning, "Got a null screenshot result for %1",
                                    self->_vmId);
                    }
                    // A null path is only logged; the reset goes ahead whether or not there is a
                    // picture.
                    self->ResetVm();
                },
                [self](Quillet::Exception* error) {
                    // An asynchronous screenshot error does not stop the reset either. The error
                    // pointer may be null, hence the empty message.
                    QUILLET_LOG(Log(), Warning, "Error while getting screenshot for VM %1: %2",
                                self->_vmId, error ? error->GetMessage() : std::string());
                    self->ResetVm();
                });
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(Log(), Error,
                        "Failed to issue CreateScreenshotAsync operation for %1: %2, aborting "
                        "reset",
                        _vmId, e.GetMessage());
            // A call that could not even be issued is handled differently from a screenshot that
            // failed later: no reset is attempted, and the exception is processed as the failure
            // of the whole operation.
            OnResetFailed(&e);
        }
    }

    virtual void ResetVm() {
        Ref<VmResetOperation> self(this);
        try {
            // The same self reference serves both callbacks, so the operation lives until the
            // agent has let go of both.
            _manager->Agent().ResetAsync(
                _vmId, [self] { self->OnResetSucceeded(); },
                [self](Quillet::Exception* error) { self->OnResetFailed(error); });
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(Log(), Error, "Failed to issue ResetAsync operation for %1: %2", _vmId,
                        e.GetMessage());
            // A failure to issue the reset and a failure reported later share one handler, so both
            // lead to the same events and the same completion.
            OnResetFailed(&e);
        }
    }

    virtual void OnResetSucceeded() {
        QUILLET_LOG(Log(), Info, "VM %1 has been reset", _vmId);
        // The event goes out before Complete, which hands the result to the state and schedules
        // the next rescan.
        PostBeingReset(ResetReasonText(_reason));
        Complete(true, nullptr);
    }

    void PostBeingReset(const char* reason) {
        // The two event types differ in their arguments: the path is sent only with the type that
        // carries one.
        if (_screenshotPath.empty()) {
            PostEvent("zund.event.VmHovaBeingResetEvent", "info",
                      {TextArg("reason", reason)});
        } else {
            PostEvent("zund.event.VmHovaBeingResetWithScreenshotEvent", "info",
                      {TextArg("reason", reason),
                       TextArg("screenshotFilePath", _screenshotPath)});
        }
    }

    // Faults after which another reset is pointless count as success.
    void OnResetFailed(const Quillet::Exception* error) {
        const std::string message = error ? error->GetMessage() : std::string();
        // HasFault also accepts derived fault types. These two faults end the operation with
        // success and no fault name, so the state sees a finished reset, and no event is posted.
        if (HasFault(error, "zund.fault.InvalidOperationOnSecondaryVm") ||
            HasFault(error, "pravl.fault.ManagedObjectNotFound")) {
            QUILLET_LOG(Log(), Warning,
                        "Reset operation for VM %1 failed with %2. Stopped retrying!",
                        _vmId, message);
            Complete(true, nullptr);
        } else if (HasFault(error, "zund.fault.CannotAccessVmComponent")) {
            QUILLET_LOG(Log(), Warning,
                        "VM has component failure. Reset operation cannot be performed on VM %1",
                        _vmId);
            // An inaccessible component also completes as a success, but unlike the two faults
            // above it is followed by a warning event that tells why the VM was not reset.
            Complete(true, nullptr);
            PostEvent("com.tolvex.qvp.HA.CannotResetVmWithInaccessibleDatastore",
                      "warning");
        } else {
            QUILLET_LOG(Log(), Warning, "Error while resetting VM %1: %2", _vmId, message);
            // Any other error, including one that carries no fault, posts the failure event and
            // completes as failed. The state then gets the name of the fault type, or an empty
            // string.
            PostEvent("zund.event.VmHovaResetFailedEvent", "warning");
            Complete(false, error);
        }
    }

    virtual void Complete(bool success, const Quillet::Exception* error) {
        // This leads to Deliver, which takes the manager's lock itself. The immediate variant
        // overrides Complete to reach its own kind of state.
        _manager->OnResetDone(_vmId, success, FaultTypeName(error));
    }

    // Until the event manager posts them, events are logged where they are
    // raised (see VmOpEnvironment).
    void PostEvent(const char* typeId, const char* severity, std::vector<EventArg> args = {}) {
        _manager->Environment().PostEvent(_vmId, typeId, severity, std::move(args));
    }

    // A counted reference, so the manager stays alive while the operation is outstanding.
    Ref<VmOperationsManager> _manager;
    std::string _vmId;
    std::string _screenshotPath;
    VmHealth::FailureType _reason;
};

// Resets a VM without taking a screenshot first. It reuses the base class's failure handling,
// including the faults that count as success, but reports to the VM's ImmediateResetState. The
// failure type given to the base is not used for the event, because OnResetSucceeded is overridden
// with a reason of its own.
class VmOperationsManager::VmImmediateResetOperation : public VmResetOperation {
  public:
    VmImmediateResetOperation(VmOperationsManager* manager, std::string vmId)
        : VmResetOperation(manager, std::move(vmId), VmHealth::AppHeartbeatFailure) {}

    void Start() override { ResetVm(); }

  private:
    void OnResetSucceeded() override {
        QUILLET_LOG(Log(), Info, "VM %1 has been reset", _vmId);
        // _screenshotPath is still empty here, as CreateScreenshot did not run, so this posts the
        // event without a screenshot.
        PostBeingReset("appImmediateResetRequest");
        Complete(true, nullptr);
    }
    // Also called from the base class's failure handling. The error is dropped because the
    // immediate-reset visitor takes no fault name.
    void Complete(bool success, const Quillet::Exception*) override {
        _manager->OnImmediateResetDone(_vmId, success);
    }
};

// Terminates one VM and reports the result together with the state that asked for it. The counted
// reference to that state matters: while the operation is pending the object cannot be freed, so
// its address cannot be taken by a newer state and confused with it.
class VmOperationsManager::VmTerminateOperation : public Quillet::ObjectImpl {
  public:
    VmTerminateOperation(VmOperationsManager* manager, std::string vmId, State* state)
        : _manager(manager), _vmId(std::move(vmId)), _state(state) {}

    void Start() {
        Ref<VmTerminateOperation> self(this);
        try {
            _manager->Agent().TerminateAsync(
                _vmId,
                [self] {
                    // Success has no fault, so the name is passed as an empty string.
                    self->_manager->OnTerminateDone(self->_vmId, self->_state.GetPtr(),
                                                    true, {});
                },
                [self](Quillet::Exception* error) { self->Failed(error); });
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(Log(), Error, "Failed to issue TerminateAsync operation for %1: %2", _vmId,
                        e.GetMessage());
            // An exception thrown by the call itself is reported like an asynchronous error, so
            // the state gets an answer in both cases.
            Failed(&e);
        }
    }

  private:
    void Failed(const Quillet::Exception* error) {
        QUILLET_LOG(Log(), Warning, "Error while terminating VM %1: %2", _vmId,
                    error ? error->GetMessage() : std::string());
        // Unlike a reset, no fault is turned into a success here. The type name is passed on and
        // the state decides what to make of it.
        _manager->OnTerminateDone(_vmId, _state.GetPtr(), false, FaultTypeName(error));
    }

    Ref<VmOperationsManager> _manager;
    std::string _vmId;
    Ref<State> _state;
};

// Holds one outstanding reservation request. Unlike a reset or a termination it has no callback:
// it waits in _vmcpReservationRequests, Start may run again for a new master, and Completed is
// called when a result names the VM.
class VmOperationsManager::RequestVmReservationOperation : public Quillet::ObjectImpl {
  public:
    RequestVmReservationOperation(VmOperationsManager* manager, std::string vmId, State* state,
                                  VmcpConfigProvider* provider)
        : _manager(manager), _vmId(std::move(vmId)), _state(state), _provider(provider) {}

    // Sends the request (anew, with a new issue time) through the inventory,
    // which forwards it to the master.
    void Start(const std::string& hostId) {
        Ref<Notifications::VmReservationRequest> request(new Notifications::VmReservationRequest);
        // One request carries one VM, keyed by its id.
        request->placementTypes[_vmId] = VmReservation;
        request->hostId = hostId;
        // The issue time comes from this host's monotonic clock, not from the UTC clock used for
        // the statistics window.
        request->issueTime = _manager->Environment().NowUs();
        try {
            _manager->Agent().QueueVmReservationRequest(request.GetPtr());
        } catch (const Quillet::Exception& e) {
            // The state asks again after its retry interval.
            QUILLET_LOG(Log(), Error, "Failed to queue the reservation request for VM %1: %2",
                        _vmId, e.GetMessage());
        }
    }

    // The caller holds the manager's lock.
    void Completed(VmReservationResult::ResultValue value) {
        // OnReservationResult removes the map entry that refers to this operation, so the caller
        // needs a reference of its own during the call.
        _manager->OnReservationResult(_vmId, _state.GetPtr(), value);
    }

  private:
    Ref<VmOperationsManager> _manager;
    std::string _vmId;
    Ref<State> _state;
    Ref<VmcpConfigProvider> _provider;
};

// ---- construction ----

VmOperationsManager::VmOperationsManager(Brix::WorkQueue* workQueue,
                                         Ref<Brix::AgentContext> context,
                                         Ref<Brix::PlacementLinks> placement,
                                         VmOpEnvironment* environment)
    : _ownEnvironment(environment ? nullptr : MakeAgentVmOpEnvironment(*context)),
      _environment(environment ? environment : _ownEnvironment.get()),
      _ownAgent(MakeAgentVmOperations(*context)),
      _ownInventory(MakeAgentPolicyInventory(*context)),
      _vmOpTable(new VmOpTable(*_environment)),
      _workQueue(workQueue),
      _context(std::move(context)),
      _placement(std::move(placement)),
      _lock(new KvxMutex("VmOperationsManager", 0)) {
    // A plain pointer: the manager lives as long as the policy manager,
    // which lives until the process ends.
    VmOperationsManager* self = this;
    // The context parameter has been moved from by now, so the timers have to come from the
    // _context member.
    _rescanCallback =
        new KvxScheduledSingleCallback([self] { self->ProcessPendingWork(); }, &_context->Timers());
}

VmOperationsManager::~VmOperationsManager() {
    // The callback holds a plain pointer to this manager, so it is stopped before the members are
    // destroyed.
    if (_rescanCallback) _rescanCallback->Stop();
}

void VmOperationsManager::SetVmMonitoringConfigProvider(VmMonitoringConfigProvider* provider) {
    KvxMutex::Locker hold(_lock.GetPtr());
    // The provider is kept twice: here for the statistics checks, and in the table for the state
    // operations. Both are set under one lock so that they do not disagree.
    _vmMonitoringConfigProvider = provider;
    _vmOpTable->SetVmMonitoringConfigProvider(provider);
}

void VmOperationsManager::SetVmcpConfigProvider(VmcpConfigProvider* provider) {
    KvxMutex::Locker hold(_lock.GetPtr());
    // This copy is handed to the reservation operations, while the table's copy goes to the
    // component monitoring calls.
    _vmcpConfigProvider = provider;
    _vmOpTable->SetVmcpConfigProvider(provider);
}

// ---- transition operations ----

bool VmOperationsManager::Place(const std::string& vmId, PlacementType type) {
    KvxMutex::Locker hold(_lock.GetPtr());
    // The lock stays held until the outcome is logged. Report returns false for a failed
    // transition and true for the others, Unchanged included.
    return Report(_vmOpTable->Place(vmId, type), true,
                  "VM ID %1: %2 to 'Placement' state for '%3'", vmId, PlacementTypeName(type));
}

bool VmOperationsManager::Cancel(const std::string& vmId, PlacementType type) {
    KvxMutex::Locker hold(_lock.GetPtr());
    // Passing false for logEntered keeps a cancel quiet when the VM had no state before, as
    // nothing was really cancelled then.
    return Report(_vmOpTable->Cancel(vmId, type), false, "VM ID %1: %2 to 'Cancel' state for '%3'",
                  vmId, PlacementTypeName(type));
}

bool VmOperationsManager::Monitor(const std::string& vmId, int64_t seconds) {
    KvxMutex::Locker hold(_lock.GetPtr());
    return Report(_vmOpTable->Monitor(vmId, seconds), true, "VM ID %1: %2 to 'MonitorPower' state",
                  vmId);
}

bool VmOperationsManager::MonitorHeartbeat(const std::string& vmId, HeartbeatType type,
                                           HeartbeatValue value, bool guestKernelCrashed) {
    KvxMutex::Locker hold(_lock.GetPtr());
    return Report(_vmOpTable->MonitorHeartbeat(vmId, type, value, guestKernelCrashed), true,
                  "VM ID %1: %2 to a heartbeat monitoring state. type=%3, value=%4 "
                  "guestKernelCrashed=%5",
                  vmId, static_cast<int32_t>(type), static_cast<int32_t>(value),
                  BoolText(guestKernelCrashed));
}

void VmOperationsManager::MonitorHeartbeat(HeartbeatType type, HeartbeatValue value,
                                           bool guestKernelCrashed) {
    std::vector<uint32_t> counts(4, 0);
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        // The lock covers the pass over the table; the totals are logged after it has been
        // released.
        _vmOpTable->MonitorHeartbeat(type, value, guestKernelCrashed, counts);
    }
    LogCounts(counts, "heartbeat monitoring state", type, value);
}

bool VmOperationsManager::ImmediateReset(const std::string& vmId) {
    KvxMutex::Locker hold(_lock.GetPtr());
    return Report(_vmOpTable->ImmediateReset(vmId), true, "VM ID %1: %2 to 'Reset' state", vmId);
}

bool VmOperationsManager::CancelImmediateReset(const std::string& vmId) {
    KvxMutex::Locker hold(_lock.GetPtr());
    return Report(_vmOpTable->CancelImmediateReset(vmId), true,
                  "VM ID %1: %2 to 'Cancel Immediate Reset' state", vmId);
}

bool VmOperationsManager::MonitorComponent(const std::string& vmId, ComponentType type,
                                           ComponentState state) {
    KvxMutex::Locker hold(_lock.GetPtr());
    TransitionOutcome outcome = _vmOpTable->MonitorComponent(vmId, type, state);
    // Once the component is no longer monitored the pending reservation has no use. With its entry
    // gone, a result that still arrives is logged as unknown and ignored, and a new master is not
    // asked again. Each outcome but Unchanged drops the entry, a failed transition included.
    if (outcome != TransitionOutcome::Unchanged && state == NotMonitored)
        _vmcpReservationRequests.erase(vmId);
    return Report(outcome, true,
                  "VM ID %1: %2 to a component monitoring state. type=%3, value=%4", vmId,
                  static_cast<int32_t>(type), static_cast<int32_t>(state));
}

void VmOperationsManager::MonitorComponent(ComponentType type, ComponentState state) {
    std::vector<uint32_t> counts(4, 0);
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        _vmOpTable->MonitorComponent(type, state, counts);
        // The all-VMs form drops every pending reservation without looking at the individual
        // outcomes.
        if (state == NotMonitored) _vmcpReservationRequests.clear();
    }
    LogCounts(counts, "component monitoring state", type, state);
}

// ---- pending work ----

void VmOperationsManager::ProcessPendingWork() { RunPendingWorkPass(*this); }

// Takes whole seconds and converts them, so a delay of 3 becomes 3,000,000 microseconds.
void VmOperationsManager::ScheduleRescan(int64_t delaySec) { ScheduleRescanUs(delaySec * kUsPerSec); }

void VmOperationsManager::ScheduleRescanUs(int64_t delayUs) { _rescanCallback->ScheduleInt(delayUs); }

bool VmOperationsManager::IsRescanPending() { return _rescanCallback->IsScheduled(); }

void VmOperationsManager::Deliver(const std::string& vmId, VisitorBase& visitor) {
    KvxMutex::Locker hold(_lock.GetPtr());
    // Looks the VM up anew instead of using the state that began the work, because the table may
    // have replaced it since. If the VM has no entry any more the result is dropped.
    if (State* state = _vmOpTable->Find(vmId)) state->Accept(visitor);
}

// ---- IO statistics ----

void VmOperationsManager::CheckIoStats(const FailureMap& vms) {
    if (vms.empty()) return;
    QUILLET_LOG(Log(), Info, "Checking io stats on a list of %1 VMs", vms.size());
    Ref<VmMonitoringConfigProvider> provider;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        // The reference is copied under the lock and used after it, so the statistics queries
        // below are not issued while the lock is held.
        provider = _vmMonitoringConfigProvider;
    }
    // Without a provider the interval is 0, which makes StartCheckVmMetrics skip the query and
    // answer that the reset is needed.
    for (const auto& [vmId, reason] : vms)
        StartCheckVmMetrics(vmId, reason, provider ? provider->GetIoStatsInterval() : 0);
}

void VmOperationsManager::StartCheckVmMetrics(const std::string& vmId,
                                              const VmHealth::FailureType&,
                                              uint32_t intervalSec) {
    Ref<VmOperationsManager> self(this);
    if (intervalSec < 1) {
        QUILLET_LOG(Log(), Warning, "Interval <= 0, so won't check for IO stats");
        // With no time window there is nothing to measure, so the answer is "reset needed". It is
        // handed to the timers as a work item that carries its own copy of the VM id, since the
        // caller's string may be gone by then.
        _context->Timers().RunWorkItem(KvxUtil_MakeOpId("", "IoStats"), [self, vmId] {
            self->OnIoStatsChecked(vmId, true);
        });
        return;
    }
    Ref<VmMonitoringConfigProvider> provider;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        provider = _vmMonitoringConfigProvider;
    }
    // The window is given in calendar time, so it uses the UTC clock. An interval of 120 seconds
    // gives a start 120,000,000 microseconds before the end.
    const int64_t nowUs = _context->UtcUs();
    const Quillet::System::DateTime end(nowUs, false);
    const Quillet::System::DateTime start(nowUs - static_cast<int64_t>(intervalSec) * kUsPerSec,
                                          false);
    Ref<Inventory::StatsProvider::MetricIds> ids(
        Inventory::StatsProvider::MetricIds::CreateEmpty());
    // Each counter requested here also has to be in the list that the answer below accepts;
    // otherwise its samples would be skipped with a warning.
    for (auto [counter, instance] : {std::pair<int32_t, const char*>{589826, "*"},
                                     {589827, "*"},
                                     {196608, ""}}) {
        Ref<PM::MetricId> id(new PM::MetricId());
        id->counterId = counter;
        id->instance = instance;
        ids->Append(id.GetPtr());
    }
    auto answered = [self](const std::string& vm, PM::EntityMetricBase* base,
                           Quillet::Exception* error) {
        // Starts as false and is set by a positive sample alone. An error, a missing answer or an
        // answer without series therefore counts as no activity and lets the reset go ahead.
        bool activity = false;
        auto* metric = dynamic_cast<PM::EntityMetric*>(base);
        if (error) {
            QUILLET_LOG(Log(), Error, "Received unexpected exception for %1: %2", vm,
                        error->GetMessage());
        } else if (!base) {
            QUILLET_LOG(Log(), Error, "Could not retrieve VM IO stats for vm %1", vm);
        } else if (!metric || !metric->value) {
            QUILLET_LOG(Log(), Error,
                        "Could not retrieve VM IO stats for vm %1 metric series is null", vm);
        } else {
            for (size_t i = 0; i < metric->value->GetLength(); ++i) {
                PM::MetricSeries* series = metric->value->Get(i);
                // A null series or one without an id gets -1, which is not an accepted counter, so
                // the check below skips it before it is used.
                const int32_t counter = series && series->id ? series->id->counterId : -1;
                if (counter != 131072 && counter != 196608 && counter != 589826 &&
                    counter != 589827) {
                    QUILLET_LOG(Log(), Warning, "Invalid counter id %1", counter);
                    continue;
                }
                // Of the accepted counters only integer series are expected.
                auto* ints = dynamic_cast<PM::IntSeries*>(series);
                if (!ints || !ints->value) continue;
                const auto& values = ints->value->elements;
                for (size_t v = 0; v < values.size(); ++v) {
                    QUILLET_LOG(Log(), Verbose, "IO metrics value is %1 at %2 for metric %3",
                                values[v], v, counter);
                    // One sample of 1 or more in any series is enough: 0, 0, 3 means activity and
                    // no reset, while 0, 0, 0 means the reset is needed. The loop does not stop
                    // early, so the remaining samples are still logged.
                    if (values[v] >= 1) activity = true;
                }
            }
        }
        // The sense is inverted here: activity means that no reset is needed.
        self->OnIoStatsChecked(vm, !activity);
    };
    try {
        // Without a provider the query asks for at most 10 samples.
        Agent().QueryStats(
            vmId, start, end,
            static_cast<int32_t>(provider ? provider->GetMaxIoStatsSamples() : 10),
            ids.GetPtr(), answered);
    } catch (Quillet::Exception& e) {
        // A query that could not be issued goes through the same handler as an error answer, so
        // the state leaves its checking step in this case too.
        answered(vmId, nullptr, &e);
    }
}

void VmOperationsManager::OnIoStatsChecked(const std::string& vmId, bool resetNeeded) {
    QUILLET_LOG(Log(), Verbose, "Reset vm %1: %2", vmId, BoolText(resetNeeded));
    VmCheckIoStatsCompletionVisitor visitor(vmId, resetNeeded);
    // The state has to be updated before the rescan is scheduled, so that the next pass sees the
    // new progress.
    Deliver(vmId, visitor);
    ScheduleRescan(_rescanInterval);
}

// ---- resets ----

void VmOperationsManager::PerformResets(const FailureMap& vms) {
    if (vms.empty()) return;
    QUILLET_LOG(Log(), Info, "Resetting a list of %1 VMs", vms.size());
    for (const auto& [vmId, reason] : vms) {
        // The local reference ends with this loop step; from then on the operation is held by the
        // callbacks it gave to the agent.
        Ref<VmResetOperation> operation(new VmResetOperation(this, vmId, reason));
        operation->Start();
    }
}

void VmOperationsManager::OnResetDone(const std::string& vmId, bool success,
                                      const std::string& faultTypeName) {
    // The visitor keeps a reference to vmId, which the calling operation owns for the length of
    // this call.
    VmResetCompletionVisitor visitor(vmId, success, faultTypeName);
    Deliver(vmId, visitor);
    ScheduleRescan(_rescanInterval);
}

void VmOperationsManager::PerformImmediateResets(const std::vector<std::string>& vms) {
    if (vms.empty()) return;
    QUILLET_LOG(Log(), Info, "Immediately resetting a list of %1 VMs", vms.size());
    for (const std::string& vmId : vms) {
        Ref<VmImmediateResetOperation> operation(new VmImmediateResetOperation(this, vmId));
        operation->Start();
    }
}

void VmOperationsManager::OnImmediateResetDone(const std::string& vmId, bool success) {
    VmImmediateResetCompletionVisitor visitor(vmId, success);
    Deliver(vmId, visitor);
    // Waits twenty times the normal interval before the next pass: with an interval of 1 second
    // that would be 20 seconds.
    ScheduleRescan(_rescanInterval * 20);
}

// ---- terminations ----

void VmOperationsManager::PerformTerminations(const StateMap& vms) {
    if (vms.empty()) return;
    QUILLET_LOG(Log(), Info, "Terminating a list of %1 VMs", vms.size());
    for (const auto& [vmId, state] : vms) {
        // The map's state is passed along as the requester and comes back in OnTerminateDone.
        Ref<VmTerminateOperation> operation(new VmTerminateOperation(this, vmId, state.GetPtr()));
        operation->Start();
    }
}

void VmOperationsManager::OnTerminateDone(const std::string& vmId, State* state, bool success,
                                          const std::string& faultTypeName) {
    // The requester is only passed through to the visitor and is not dereferenced here.
    VmTerminateCompletionVisitor visitor(vmId, state, success, faultTypeName);
    Deliver(vmId, visitor);
    ScheduleRescan(_rescanInterval);
}

// ---- reservations ----

void VmOperationsManager::PerformVmReservationRequest(const StateMap& vms) {
    if (vms.empty()) return;
    QUILLET_LOG(Log(), Info, "Requesting reservation on a list of %1 VMs", vms.size());
    VmOperationsAgent& agent = Agent();
    // Isolation and the host id are read once, before the manager's lock is taken, and then apply
    // to the whole batch.
    const bool isolated = agent.IsIsolated();
    const std::string hostId = agent.GetMyHostId();
    KvxMutex::Locker hold(_lock.GetPtr());
    for (const auto& [vmId, state] : vms) {
        if (isolated) {
            QUILLET_LOG(Log(), Verbose, "Local host is isolated. Return UNKNOWN_RESOURCE for VM %1",
                        vmId);
            // An isolated host answers its own request instead of queueing one. UNKNOWN_RESOURCE
            // lets the visitor decide by the VM's APD restart setting, and no entry is added to
            // the pending map.
            OnReservationResult(vmId, state.GetPtr(), VmReservationResult::UNKNOWN_RESOURCE);
            continue;
        }
        Ref<RequestVmReservationOperation> operation(new RequestVmReservationOperation(
            this, vmId, state.GetPtr(), _vmcpConfigProvider.GetPtr()));
        // A second request for the same VM replaces the first, so a result is matched with the
        // latest requester.
        if (_vmcpReservationRequests.count(vmId))
            QUILLET_LOG(Log(), Error,
                        "VM %1 already in _vmcpReservationRequests. Overwrite with the new request",
                        vmId);
        _vmcpReservationRequests[vmId] = operation;
        // The entry is stored before the request is sent, and the lock is held across both steps.
        // If queueing fails the entry stays, so a later master change sends the request again.
        operation->Start(hostId);
    }
}

void VmOperationsManager::OnReservationResult(const std::string& vmId, State* state,
                                              VmReservationResult::ResultValue value) {
    QUILLET_LOG(Log(), Verbose, "Result of VM reservation for VM %1: %2", vmId,
                static_cast<int32_t>(value));
    RequestVmReservationCompletionVisitor visitor(vmId, state, value);
    // Visits the state directly and not through Deliver, because the callers in this file already
    // hold the lock.
    if (State* current = _vmOpTable->Find(vmId)) current->Accept(visitor);
    // This may release the last reference to the operation, and vmId may be that operation's own
    // member, so the caller has to hold the operation until this method returns.
    _vmcpReservationRequests.erase(vmId);
    ScheduleRescan(_rescanInterval);
}

size_t VmOperationsManager::GetPendingReservationCount() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _vmcpReservationRequests.size();
}

void VmOperationsManager::ProcessVmReservationResultMsg(MsgConnection* connection,
                                                        MsgLib::Msg* msg) {
    // The address serves only the log text below and stays empty without a connection.
    std::string address;
    int port = 0;
    if (connection) connection->GetPeerAddress(address, port);
    if (!msg) return;
    // Only the master answers reservations; a granted result makes the
    // state terminate its VM.
    if (!Agent().IsFromCurrentMaster(connection)) {
        QUILLET_LOG(Log(), Error,
                    "QELVmReservationResultMsg from %1, which is not the master: dropped",
                    address);
        return;
    }
    std::string text;
    uint64_t expected = 0;
    // On success the decoded text is in text; expected receives the announced length, which the
    // mismatch message reports next to the length received.
    switch (Cluster::DecodeCountedText(*msg, text, expected)) {
        case Cluster::CountedTextStatus::Short:
            QUILLET_LOG(Log(), Error, "Short QELVmReservationResultMsg");
            return;
        case Cluster::CountedTextStatus::LengthMismatch:
            QUILLET_LOG(Log(), Error, "Expected QELVmReservationResultMsg length of %1, but got %2",
                        expected, msg->GetPayloadLength());
            return;
        case Cluster::CountedTextStatus::Ok: break;
    }
    VmReservationResult result;
    // No entry is applied unless the whole result can be read, so a malformed message changes no
    // state.
    if (!result.Deserialize(text)) {
        QUILLET_LOG(Log(), Error, "Deserializing QELVmReservationResultMsg failed");
        return;
    }
    ProcessVmReservationResult(result);
}

void VmOperationsManager::ProcessVmReservationResult(const VmReservationResult& result) {
    KvxMutex::Locker hold(_lock.GetPtr());
    for (const VmReservationResult::Entry& entry : result.entries) {
        auto found = _vmcpReservationRequests.find(entry.vmId);
        // A result counts only for a VM with a pending request. If a message names the same VM
        // twice, the first entry completes and erases the request, and the second ends up here.
        if (found == _vmcpReservationRequests.end()) {
            QUILLET_LOG(Log(), Warning, "Can't find cached vmId %1, ignore", entry.vmId);
            continue;
        }
        // The copy keeps the operation alive: Completed passes its _vmId by reference into
        // OnReservationResult, which erases the map's reference before it returns.
        Ref<RequestVmReservationOperation> operation = found->second;
        operation->Completed(entry.value);
    }
}

void VmOperationsManager::HandleClusterStateChange(Brix::ClusterInfo::ClusterState state) {
    // The host id is read before the lock is taken, as in PerformVmReservationRequest.
    const std::string hostId = Agent().GetMyHostId();
    KvxMutex::Locker hold(_lock.GetPtr());
    if (_vmcpReservationRequests.empty()) return;
    switch (state) {
        case Brix::ClusterInfo::Slave:
        case Brix::ClusterInfo::Master:
            QUILLET_LOG(Log(), Info,
                        "There is a new master elected. Resend all the pending %1 reservation "
                        "requests to the new master",
                        _vmcpReservationRequests.size());
            // The same operations are started again, each building a new request with a new issue
            // time. Start does not touch the map itself, and the entries stay until a result
            // arrives.
            for (auto& [vmId, operation] : _vmcpReservationRequests) operation->Start(hostId);
            break;
        case Brix::ClusterInfo::Uninitialized:
            QUILLET_LOG(
                Log(), Info,
                "Host is in Uninitailized state. Remove all the pending %1 requests",
                _vmcpReservationRequests.size());
            // The requests are dropped without telling their states; a result that comes later
            // finds no entry and is ignored.
            _vmcpReservationRequests.clear();
            break;
        // In any other cluster state the requests stay pending, so that the next change to Slave
        // or Master sends them again.
        default: break;
    }
}

// ---- dump ----

void VmOperationsManager::Dump(Quillet::Writer& writer, int indentation) {
    // The table has no lock of its own, so this one has to cover the whole dump, including the
    // visit to each state.
    KvxMutex::Locker hold(_lock.GetPtr());
    WriteDumpLine(writer, indentation, "VmOperationsManager", "(object)");
    WriteDumpLine(writer, indentation + 4, "_vmOpTable", PointerText(_vmOpTable.GetPtr(), true));
    // The table is nested below its pointer line: with an indentation of 0 it starts at 8, and the
    // states it prints are at 16.
    if (_vmOpTable) _vmOpTable->Dump(writer, indentation + 8);
    WriteDumpLine(writer, indentation + 4, "_vmOpTable rescan pending",
                  BoolText(_rescanCallback->IsScheduled()));
}

}  // namespace Brix::Policies::VmOperations
