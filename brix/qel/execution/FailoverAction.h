#pragma once
// Fails one VM over onto this host: makes sure the host has it registered,
// keeps off a VM that its user powered off cleanly, reconfigures it for this
// host and powers it on. Every host call is asynchronous; the action moves
// on from the call's completion.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/execution/CommandAction.h"
#include "brix/qel/inventory/Vm.h"
#include "quillet/system/Exception.h"

class EventManager;  // events/EventManager.h

namespace Brix::Inventory {
class Host;
class InventoryManagerImpl;
}
namespace Zund::Vm {
class ConfigInfo;
class ConfigSpec;
}

namespace Brix::Execution {

class FailoverAction;

// The fault type names a failover ends with when the host gave no fault.
inline constexpr const char* kFailoverAbortFault = "brix.fault.FailoverAbort";
inline constexpr const char* kTimedOutFault = "zund.fault.Timedout";
inline constexpr const char* kNotFoundFault = "pravl.fault.ManagedObjectNotFound";
inline constexpr const char* kSystemErrorFault = "pravl.fault.SystemError";
inline constexpr const char* kAlreadyExistsFault = "zund.fault.AlreadyExists";
inline constexpr const char* kHostCommunicationFault = "pravl.fault.HostCommunication";
inline constexpr const char* kInsufficientResourcesFault = "zund.fault.InsufficientResourcesFault";
inline constexpr const char* kInvalidDatastoreFault = "zund.fault.InvalidDatastore";
inline constexpr const char* kInvalidPowerStateFault = "zund.fault.InvalidPowerState";
inline constexpr const char* kOnSecondaryVmFault = "zund.fault.InvalidOperationOnSecondaryVm";

// What the action needs of the host and the inventory. A failed call
// reports the registered name of its fault's type.
struct FailoverHost {
    using Failed = std::function<void(const std::string& faultType)>;
    struct VmState {
        bool poweredOn = false;        // as the cluster last saw it
        bool localPoweredOn = false;   // as this host reports it
        bool connected = false;        // lumd reports it connected
    };
    // False while lumd leaves a call unanswered past its bound: a failover
    // then fails before it asks lumd anything. Unset: always answering.
    std::function<bool()> lumdAnswering;
    // Whether the master that issued the command of opId, last sent in the
    // given session, is still this agent's master. Unset: always.
    std::function<bool(const std::string& opId, uint64_t masterSession)> issuedByMaster;
    // On the master: whether a host it no longer takes for dead (one that
    // answers pings again) may run the VM, unreported. On a slave: whether
    // its master said so of the VM of the command of opId. Unset: none may.
    std::function<bool(const std::string& vmId, const std::string& opId)> heldByHostNotDead;
    // On the master: how long this agent did not run since sinceUs (on
    // nowUs's clock), its host time-out, and when the last pass of its
    // cluster's main loop that ended began (PauseHold). Unset, or on a
    // slave (0): no pause.
    std::function<int64_t(int64_t sinceUs)> notRunUsSince;
    std::function<int64_t()> hostTimeoutUs;
    std::function<int64_t()> lastPassUs;
    // False while the inventory does not know the VM on this host.
    std::function<bool(const std::string& vmId, VmState& out)> lookup;
    std::function<void(const std::string& vmId, std::function<void(const std::string& lumdVmId)>,
                       Failed)>
        registerVm;
    // Each returns the fault type, empty on success.
    std::function<std::string(const std::string& vmId)> reload;
    std::function<std::string(const std::string& vmId, bool& clean)> cleanlyPoweredOff;
    // From the VM's configuration: whether it is an FT secondary.
    std::function<std::string(const std::string& vmId, bool& ftSecondary)> ftSecondary;
    std::function<bool(const std::string& vmId)> onDralo;
    // status: 0 this cluster's file is there, 1 none or a stale one, 2 the
    // check failed. False when the check cannot start.
    std::function<bool(const std::string& vmId, std::function<void(int status)>)> powerOffFile;
    std::function<void(const std::string& vmId)> reportQelPowerOff;
    // pmemFailover: the VM's unreachable NVDIMMs are replaced as well.
    std::function<void(const std::string& vmId, double cpuSharePerRsc, double memSharePerRsc,
                       bool pmemFailover, std::function<void()>, Failed)>
        reconfigure;
    // Before the power-on: false when a distributed switch of this host has
    // too few ports for the VM; then the VM's ports are loaded from their
    // files (the fault type, empty on success).
    std::function<bool(const std::string& vmId)> dvsPortsAvailable;
    std::function<std::string(const std::string& vmId)> loadDvPorts;
    // trackUs: how long the power-on task is followed before its tracking
    // gives up (a timed-out fault); 0 for the host's default.
    std::function<void(const std::string& vmId, int64_t trackUs, std::function<void()>, Failed)>
        powerOn;
    // How a VM that does not run stopped, as lumd tells it: Untold while
    // lumd does not have it connected (its datastore out of reach, say).
    enum class Stop { Clean, Unclean, Untold };
    // Whether lumd runs the VM now, as it answers (not the monitor's
    // cache), and, when it does not, how it stopped: the fault type, empty
    // on success. Unset: not asked.
    std::function<std::string(const std::string& vmId, bool& on, Stop& stop)> runsHere;
    // Removes the VM's power-off file, as a user's power-off of a VM that
    // ran here does. Unset: none is removed.
    std::function<void(const std::string& vmId)> removePowerOffFile;
    // Whether this host has left its cluster (its host list leaves it out).
    // Unset: never.
    std::function<bool()> leftCluster;
    // Stops the VM as its process ends (no clean power-off). Unset: not
    // stopped.
    std::function<void(const std::string& vmId, std::function<void()>, Failed)> terminate;
    // The HA events of a failover, and whether a failed one is reported.
    // faultReason: the reason of a system error the action made itself.
    std::function<void(const char* eventTypeId, const char* severity, const std::string& vmId,
                       const std::string& faultType, const std::string& faultReason)>
        postEvent;
    std::function<bool()> reportFailoverFailEvent;
    std::function<void(const std::string& vmId)> unregister;
    // Runs the failed action's UnregisterAfterFailure where unregistrations
    // run; unset: at once.
    std::function<void(const Quillet::Ref<FailoverAction>& action)> queueUnregister;
    // Whether an unregistration of the VM queued here has not ended yet.
    // Unset: none is under way.
    std::function<bool(const std::string& vmId)> unregistering;
    // The execution manager's completion and its view of registrations.
    std::function<void(const Quillet::Ref<CommandAction>&)> completed;
    std::function<void(const std::string& lumdVmId, bool monitor)> monitorVm;
    std::function<bool(const std::string& lumdVmId)> isVmMonitored;
    // The wait for a registered VM to reach the inventory: a count of the
    // inventory's changes to this host's VMs, read before each look, and a
    // wait of at most us that ends early once the count moved past it.
    std::function<int64_t()> nowUs;
    std::function<void(int64_t us)> sleepUs;
    std::function<uint64_t()> inventoryEpoch;
    std::function<void(uint64_t seen, int64_t us)> waitForInventory;
    // Runs as a withdrawal has taken the held call, before it reports the
    // action; unset in the agent. A test widens the race with the answer here.
    std::function<void()> withdrawTaken;
};

// The registered name of a host call's fault type; the system-error fault
// for anything that is not a fault.
std::string FaultTypeOf(const Quillet::Exception* error);

// The agent's postEvent: through events, the agent's own event manager, a
// failed failover as the typed event with the fault as its reason.
void PostFailoverEvent(EventManager* events, const char* eventTypeId, const char* severity,
                       const std::string& vmId, const std::string& faultType,
                       const std::string& faultReason);

// Bound to the inventory of this host and timed on context's clock
// (std::invalid_argument without a context); the completions go to the execution manager of
// that context's agent and the events to PostFailoverEvent through that
// agent's event manager.
FailoverHost InventoryFailoverHost(Brix::Inventory::InventoryManagerImpl& inventory,
                                   Quillet::Ref<Brix::AgentContext> context);

// False, logged, when one of the host's distributed switches has fewer
// ports than the VM has on it; a host without the switch is not asked.
bool DvsPortsAvailable(const Brix::Inventory::Vm& vm, const Brix::Inventory::Host* host);
// Where the VM's port files lie: its own directory on distributed or object
// storage, its datastore's root elsewhere; empty when there is none.
std::string DvPortFilesDirectory(const std::string& vmId, bool onDralo, bool onOmbrel);
// Adds to the spec the replacement of every NVDIMM whose backing file this
// host cannot reach: its removal and a fresh one of its configured capacity
// on the last NVDIMM controller, at its unit, with the node affinity options
// of that unit. Nothing without such an NVDIMM or without a controller.
void ReplaceUnreachableNvdimms(const Zund::Vm::ConfigInfo& config, const std::string& name,
                               Zund::Vm::ConfigSpec& spec);
// Loads each of the VM's ports from "<dir>/.dvsData/<switch>/<port>"; the
// first failure's fault type, empty when all loaded. A port or switch name
// that is not a plain file name fails with the system-error fault.
using DvPortLoader = std::function<void(const std::string& portKey,
                                        const std::string& switchUuid, const std::string& file)>;
std::string LoadDvPortFiles(const std::string& dir, const Brix::Inventory::Vm::DvsSwitchMap& ports,
                            const DvPortLoader& load);

class FailoverAction : public CommandAction {
public:
    enum State : uint32_t {
        kInit = 0,
        kRegistering = 1,
        kCheckingPowerOff = 2,
        kReconfiguring = 3,
        kPoweringOn = 4,
        kDone = 5,
        kUnregistering = 6,
    };

    // host outlives the action.
    FailoverAction(const std::string& vmId, const std::string& opId, bool pmemFailover,
                   double cpuSharePerRsc, double memSharePerRsc, const FailoverHost* host);
    // The action keeps host: its calls may end after its agent's manager went.
    FailoverAction(const std::string& vmId, const std::string& opId, bool pmemFailover,
                   double cpuSharePerRsc, double memSharePerRsc,
                   std::shared_ptr<const FailoverHost> host);

    void Execute() override;
    bool Succeeded() const override { return _state == kDone; }
    void Describe(std::string& out) const override;
    bool ShouldRetry(const RetryPolicy* policy, uint32_t& delaySeconds) override;
    // The master placed the VM here again, having learnt something of it
    // since (it went off on another host, say): the state this action read
    // at its registration or reload may be older, and is read once more
    // before the power-on.
    void PlacedAgain() override { _placedAgain = true; }
    // Removes a registration that this action made, after it failed.
    void UnregisterAfterFailure();
    // lumd stopped answering: while the call held there is a registration
    // or a reconfiguration, which cannot have started the VM, the action
    // ends now as failed so the master places the VM elsewhere, and what
    // that call did is undone once it answers (a registration made here is
    // removed, never followed by a power-on). False, and nothing done,
    // while no such call is held (a held power-on keeps the action).
    bool Withdraw();
    // The same for another reason (why, logged), reported as fault: the VM
    // may run on another host.
    bool Withdraw(const std::string& fault, const char* why);

    uint32_t GetState() const { return _state; }
    bool RegisteredByUs() const { return _registeredByUs; }
    // Whether the failed action's completion is to undo its registration:
    // not a withdrawn one's, whose held call's answer undoes what it did.
    bool UnregistersOnCompletion() const;
    static const char* GetStateName(uint32_t state);

private:
    // False after the fault was handled.
    bool Reload();
    // registeredHere: this action's registration named the VM; a VM found
    // registered must also be connected.
    void Registered(bool registeredHere);
    bool WaitForVmInInventory(bool requireConnected);
    void Reconfigure();
    void PowerOn();
    // After a timed-out power-on: whether the VM comes on here within a
    // minute, and before the master stops waiting for the answer.
    bool PoweredOnLate();
    // After a power-on that ended well: true once the inventory has the VM
    // running here; false, with the fault handled, when lumd has it off
    // again before that (a clean stop as its user's power-off), or off with
    // its stop untold as the wait ends.
    bool SeenRunning();
    // What is left of the time the master waits for this action's answer.
    int64_t AnswerTimeLeftUs() const;
    void Finish();
    // Finish for a VM this action powered on; one that came on once this
    // host had left its cluster is stopped again and the action fails: the
    // master, which no longer hears this host, starts it elsewhere.
    void FinishStarted();
    // reason: the text of a system error the action made itself.
    void HandleFault(const std::string& faultType, const std::string& reason = {});
    // Around a registration or reconfiguration: Hold before it is sent;
    // its answer goes on only when Answered, which is false once the
    // action was withdrawn (and then undoes what the call did: a VM this
    // action registered is unregistered, unless its registration failed).
    void Hold();
    bool Answered(bool registeredHere = true);
    bool HeldByHostNotDead() const;
    // While this host still unregisters the VM after an earlier failover,
    // waits for that to end, as long as lumd answers and at most a minute.
    void WaitOutUnregistration();
    // After a pause of this master's longer than its host time-out since
    // the action began, or within twice the host time-out, waits for a
    // fresh view of its cluster (PauseHold); false, with the fault handled,
    // when none came in time.
    bool WaitOutPause();

    const std::shared_ptr<const FailoverHost> _host;
    // Atomic: a withdrawal on another thread reads it as the answer moves it.
    std::atomic<uint32_t> _state{kInit};
    double _cpuSharePerRsc;
    double _memSharePerRsc;
    bool _registeredByUs = false;
    bool _pmemFailover;
    int64_t _startUs = 0;
    // The held call, taken in one step by whichever comes first: its answer
    // (held -> none) or Withdraw (held -> withdrawn), never both. Withdrawn
    // stays: every later answer only undoes.
    enum class HeldCall : uint8_t { kNone, kHeld, kWithdrawn };
    std::atomic<HeldCall> _held{HeldCall::kNone};
    std::atomic<bool> _placedAgain{false};
};

}  // namespace Brix::Execution
