#pragma once
// Failover execution. On the master, a placement's recommendation becomes
// one command per target host: the master's own host runs its command
// locally, every other host gets its command as message type 12 on its
// slave's connection, and a command that cannot be sent fails its VMs back to
// the placement side. On every host, commands become actions in the
// scheduler, finished actions are retried or batched into one update per
// placement type for the master (type 13), the cluster's failover limit
// follows its configuration, and the questions of failing-over VMs are
// answered. The master hands the failures and the failover starts of the
// slaves' updates to the placement side; an update counts only from a
// connection of a slave. A VM a slave still fails over that may now run on
// another host (one taken for dead answers again, or reports it running) is
// withdrawn from that slave (type 14), which then powers it on only if it
// was already doing so. A host that leaves the cluster stops again what its
// failovers start once it has left, and what they started whose success no
// master has heard: the master, which hears it no more, starts those VMs
// elsewhere (once the execution times out, where that host may still have
// started one).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/QelModuleRow.h"
#include "brix/qel/cluster/HovaOptions.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/execution/ExecutionMessages.h"
#include "brix/qel/execution/PlacementForExecution.h"
#include "brix/qel/execution/RemovedHostHolds.h"
#include "brix/qel/execution/SlaveWithdrawals.h"
#include "brix/qel/execution/VmPlacementActionScheduler.h"
#include "brix/qel/execution/VmQuestions.h"
#include "brix/qel/placement/SimplePlacementEngine.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/WeakLink.h"

namespace Brix {
class WorkQueue;
}
namespace Brix::Cluster {
class ClusterManager;
class ClusterMaster;
}

namespace Brix::Execution {

class FailoverAction;

// What the manager reaches outside itself; the module start binds these to
// the cluster manager, the inventory and the thread pool.
struct ExecutionPeers {
    std::function<std::string()> myHostId;
    // Null when this agent has no master.
    std::function<Quillet::Ref<Brix::Cluster::ClusterMaster>()> master;
    // Whether a connection is to the master: the master's, or the one the
    // election has just made to it (ClusterManager::IsFromMaster). Unset:
    // the master's only.
    std::function<bool(MsgConnection*)> fromMaster;
    // The slave's host id for a connection from one; empty otherwise.
    std::function<std::string(MsgConnection*)> slaveHostId;
    // Master: the connection to a slave that answers on it (is live); null
    // when it is no longer a slave or stopped answering, as its connection
    // may then be stale.
    std::function<Quillet::Ref<MsgConnection>(const std::string& hostId)> slaveConnection;
    // Master: the inventory's reads for the commands it builds. The hosts an
    // FT primary is registered on (false: the VM is unknown), and whether a
    // host is known (with its liveness and lumd's HTTP port).
    std::function<bool(const std::string& vmId)> pmemFailoverEnabled;
    std::function<bool(const std::string& vmId, std::vector<std::string>& hosts)> primaryHosts;
    std::function<bool(const std::string& hostId, bool& live, int32_t& httpPort)> hostRecord;
    // Master: whether a host other than hostId may run the VM (it reports
    // it running, or answers again after it was taken for dead and has not
    // reported). Unset: none may.
    std::function<bool(const std::string& vmId, const std::string& hostId)> mayRunElsewhere;
    std::function<void(std::function<void()> work, int64_t delayUs)> schedule;
    // The agent's timers (its context's), which run the master's periodic
    // upkeep of what it sent to slaves; empty: no upkeep runs.
    std::function<void(std::function<void()> work, int64_t delayUs)> timer;
    ActionSource actions;
    QuestionSinks questions;
    // Runs the unregistration after a failed failover; empty: at once.
    std::function<void(std::function<void()>)> queueUnregister;
    // Starts an admitted action; empty: as a long-running operation.
    ActionHandler run;
    // The agent's monotonic microseconds, which age the pending actions;
    // required.
    std::function<int64_t()> nowUs;
    // The agent's random bits (its context's), drawn once as the manager
    // is made; unset: the system's entropy.
    std::function<uint64_t()> random;
    // Whether this host has left its cluster (LeftItsCluster); unset: never.
    std::function<bool()> leftCluster;
    // Master: the connections of the live slaves, by host. Unset: none.
    std::function<std::map<std::string, Quillet::Ref<MsgConnection>>()> liveSlaves;
    // The VMs whose host that left the cluster is not to be waited for
    // (RemovedHostHolds), by VM, to the inventory. Unset: not told.
    std::function<void(const std::map<std::string, std::string>& hostOfVm)> holdsChanged;
    // This agent's file of the holds: its text, empty when there is none;
    // and its writing (false: not written). Unset: no file.
    std::function<std::string()> readHolds;
    std::function<bool(const std::string& text)> writeHolds;
    // qel.executionTimeout; 0: 480 s.
    int64_t executionTimeoutUs = 0;
    // Stops a VM that a failover here powered on, as its process ends.
    std::function<void(const std::string& vmId)> stopStarted;
    bool pmemSwitch = false;
};

// Its own timer holds it weakly: a manager its agent let go is not kept for
// the next upkeep.
class ExecutionManagerImpl : public Quillet::WeakLinkableImpl<Quillet::ObjectImpl> {
public:
    // placement may be null: a host that is never master needs none.
    ExecutionManagerImpl(ExecutionPeers peers, PlacementForExecution* placement);
    // The placement module connects itself once it has started.
    void SetPlacement(PlacementForExecution* placement) { _placement.store(placement); }

    // Module start: binds the peers to context's agent (std::invalid_argument
    // without one), installs the manager in that agent's peers and as the
    // singleton, registers on the agent's bus for the cluster state,
    // configuration and execution interrupts and for message types 12 and
    // 13, each reaching the manager through the agent's peers.
    static bool Init(Quillet::Ref<AgentContext> context);
    // The process's manager: the last one started. Code of an agent reaches
    // its own through its context's peers.
    static ExecutionManagerImpl* GetInstance();
    // Leaves its agent's peers and bus.
    ~ExecutionManagerImpl() override;

    void ProcessMsg(MsgConnection* connection, MsgLib::Msg* msg);
    // Master: false when this agent is not the master or the recommendation
    // is empty or inconsistent (then nothing of it is executed).
    bool ExecuteRecommendations(const Brix::Placement::PlacementResult& recommendation);
    // masterSession: the slave's session with the master the command came
    // in; 0 for the master's own.
    void ExecuteCommand(ExecutionCommand& command, uint64_t masterSession = 0);
    void OnActionCompleted(const Quillet::Ref<CommandAction>& action);
    void SetClusterState(uint32_t state);
    // Master: a slave came (back) live, perhaps on a new connection: the
    // commands written to its earlier one and not answered go again.
    void SlaveLive(const std::string& hostId);
    // Master: the host left the cluster; nothing sent to it is awaited. The
    // failover VMs it was sent on a connection still open, the one it is
    // told of its leaving on, it may carry out still: each is held for the
    // execution time-out from its command (RemovedHostHolds.h), and goes
    // to that host again if it comes back live first.
    void HostRemoved(const std::string& hostId);
    // Master: the failover VMs awaited from the host on a connection still
    // open, or held for it as it was removed: a host that left the cluster
    // stands by their commands until it reads that it left, and a power-on
    // it sent may land after.
    std::set<std::string> HeldByRemovedHost(const std::string& hostId);
    // The VMs held for hosts that left the cluster, made here as master or
    // told by the master: each with its host and the time its hold ends.
    RemovedHostHolds::ByVm RemovedHolds();
    // Slave: this host has just taken a host list that leaves it out, on
    // the master's connection, before it leaves the election. Its
    // failovers whose held registration or reconfiguration cannot have
    // powered their VM on are withdrawn, and these and the other failures
    // not yet sent go to the master on that connection now: the master
    // places those VMs anew at once.
    void LeavingCluster(MsgConnection* connection);
    // Master: a host's state changed, so a VM awaited from a slave may now
    // run on it: soon after, WithdrawRunningElsewhere.
    void HostStateChanged();
    // Master: each slave gets the VMs it was sent whose outcome is awaited
    // and that may run on another host (the peers' mayRunElsewhere) as a
    // withdrawal (type 14), once, and again after the command when it is
    // sent again on a new connection.
    void WithdrawRunningElsewhere();
    // Slave: whether the master withdrew the VM of the command of opId.
    bool WithdrawnByMaster(const std::string& vmId, const std::string& opId);
    // Master: whether its placement still awaits the VM's start by this
    // host's own failover; once it placed the VM anew (the host taken for
    // dead answered again, say), that failover starts it no more.
    bool AwaitedHere(const std::string& vmId);
    void ApplyClusterConfig(const HovaOptions& options);
    // A question (vmPath and question) or an unregistration (lumdMoId).
    void HandleExecutionInterrupt(const std::string& vmId, const std::string& lumdVmId,
                                  bool unregistered, Zund::Vm::QuestionInfo* question);
    void MonitorVm(const std::string& lumdVmId, bool monitor);
    bool IsVmMonitored(const std::string& lumdVmId);
    bool HasRunningAction(const std::string& vmId);
    // Whether the master that issued the command of opId is this agent's
    // master now (the agent itself when it is the master). On a slave the
    // command must also have been sent in the session with it that is
    // current: a master that restarted, under the same host id, knows
    // nothing of what its former run sent, and sends again on its new
    // connection only what it still awaits.
    bool IssuedByMaster(const std::string& opId, uint64_t masterSession);
    bool IsMaster() const;
    // This host's lumd stopped answering: the failovers whose held call
    // cannot have started their VM are withdrawn and reported failed.
    void LumdNotAnswering();
    // Runs the failed action's UnregisterAfterFailure where unregistrations
    // run. Until it has run, the VM of an action that registered it counts
    // as being unregistered here.
    void QueueUnregister(const Quillet::Ref<FailoverAction>& action);
    // Whether an unregistration of the VM queued here has not ended yet: a
    // failover of it that took its registration up would lose it under way.
    bool Unregistering(const std::string& vmId);
    // The batch timer's work.
    void SendPendingUpdates();
    void Dump(Quillet::Writer& out);

    VmPlacementActionScheduler& GetScheduler() { return *_scheduler; }
    const RetryPolicy& GetRetryPolicy() const { return _retryPolicy; }
    // The buckets of the index of VMs awaited from a write: back to an empty
    // table's once none is awaited.
    size_t GetAwaitedIndexBuckets();

private:
    // The host id of this agent's master: itself in the master state, else
    // the master the cluster names; empty when it names none.
    std::string CurrentMaster(uint32_t state);
    using FailoverCommands = std::unordered_map<std::string, Quillet::Ref<VmFailoverCommand>>;
    std::string NextCommandId();
    // Marks the VM's placement record as executed on the host; false, with
    // the skipped text logged, when the placement side refuses.
    bool PendingExecutionUpdated(const std::string& vmId, const std::string& hostId,
                                 const char* skipped);
    void AddFailoverVm(FailoverCommands& commands, const std::string& hostId,
                       const std::string& vmId);
    bool PlaceFtSecondary(const std::string& targetHostId, const std::string& primaryVmId);
    // The primary's live host, empty when none is known.
    std::string FindPrimaryHost(const std::vector<std::string>& hosts);
    void DispatchCommand(const std::string& hostId, ExecutionCommand& command);
    void SendCommand(ExecutionCommand& command, const std::string& hostId);
    // Sends on the connection; a failure to send, or the transport dropping
    // the message unwritten later, fails the command's VMs.
    void WriteCommand(ExecutionCommand& command, const std::string& hostId,
                      MsgConnection& connection);
    // The transport's word that the write remembered as serial never left.
    void CommandDropped(ExecutionCommand& command, const std::string& hostId, uint64_t serial);
    void SendFailed(ExecutionCommand& command, const std::string& hostId,
                    const std::string& reason);
    // A command written to a slave, with its VMs whose outcome has not come.
    // The connection is held, not just its address: a later connection may
    // be made at a freed one's address, and would then pass for the one
    // the command went on. Released with the record.
    struct SentCommand {
        Quillet::Ref<ExecutionCommand> command;
        Quillet::Ref<MsgConnection> on;
        uint64_t serial = 0;  // this write's own, named by its drop report
        int64_t sentUs = 0;
        std::set<std::string> unanswered;
        std::set<std::string> withdrawn;  // of unanswered, told the slave
    };
    // A host's records by serial, the order they were written in.
    using SentToHost = std::map<uint64_t, SentCommand>;
    // Where a VM's latest write awaits it.
    struct SentAt {
        std::string hostId;
        uint64_t serial = 0;
    };
    using AwaitedIndex = std::unordered_map<std::string, SentAt>;
    // The write's serial; 0 when there is nothing to await (no VMs). A VM
    // written anew is no longer awaited from its earlier write, wherever
    // that went: the placement side gave that attempt up before it placed
    // the VM again.
    uint64_t RememberSent(ExecutionCommand& command, const std::string& hostId,
                          MsgConnection& on);
    // False when it was not remembered (any more); out, when given, takes
    // the record.
    bool ForgetSent(const std::string& hostId, uint64_t serial, SentCommand* out = nullptr);
    // Caller holds the sent lock. The VM is awaited from no write; a record
    // left awaiting nothing moves into released, to go after the lock.
    void UnawaitLocked(const std::string& vmId, std::vector<SentCommand>& released);
    // Caller holds the sent lock: the failover VMs of a host's records
    // written on a connection that is still open.
    static std::set<std::string> HeldOnOpenConnectionsLocked(const SentToHost& sent);
    // Master: the host whose commands went on the connection, which is no
    // slave's: a host that left the cluster, answering on the connection it
    // was told on. Empty when there is none.
    std::string RemovedHostOn(MsgConnection* connection);
    // Master: the failures that host reports as it leaves. Each counts only
    // for a VM awaited from it on that connection, or held for it; a
    // success from it is dropped, as that host stops what it started.
    bool ProcessRemovedHostUpdate(const std::string& hostId, MsgConnection* connection,
                                  const MsgLib::Msg& msg);
    // The holds changed (or this agent became master): the file, the
    // inventory and, on the master, every live slave get them.
    void HoldsChanged();
    void SendHolds(MsgConnection& connection);
    bool ProcessHoldMsg(bool fromCurrentMaster, const MsgLib::Msg& msg);
    // Drops the holds long over; when any went, HoldsChanged soon after.
    void ExpireHolds();
    // Caller holds the sent lock: the record's VMs are awaited from no write.
    void UnindexLocked(const std::string& hostId, const SentCommand& sent);
    // Caller holds the sent lock. A failover's VMs grow the index by the
    // thousand; emptied, it gives its table back rather than keep it.
    void EraseAwaitedLocked(AwaitedIndex::iterator at);
    // Sends the command again; withdrawn (of the earlier write) are sent
    // their withdrawal after it.
    void Resend(ExecutionCommand& command, const std::set<std::string>& withdrawn,
                const std::string& hostId, MsgConnection& connection);
    void SendWithdrawal(const ExecutionWithdrawal& withdrawal, const std::string& hostId,
                        MsgConnection& connection);
    void Answered(const std::string& hostId, const ExecutionCommandUpdate& update);
    // Whether the placement side still awaits the VM's outcome from the host.
    bool Awaited(const std::string& vmId, const std::string& hostId);
    // The part of a command that the placement side still awaits from the
    // host; null when none is.
    Quillet::Ref<ExecutionCommand> StillAwaited(const SentCommand& sent, const std::string& hostId);
    // Where each VM awaited from a slave was written, the withdrawn ones
    // only when asked.
    struct UnansweredVm {
        std::string hostId;
        uint64_t serial = 0;
        std::string vmId;
    };
    std::vector<UnansweredVm> Unanswered(bool withdrawnToo);
    // Forgets the VMs whose attempt the placement side gave up (timed out,
    // failed or placed anew), and the commands left with none.
    void ForgetGivenUp();
    // The upkeep's timer, armed while anything sent is remembered.
    void SchedulePrune();
    void RunPrune();
    void FailCommand(ExecutionCommand& command, const std::string& hostId,
                     const std::string& faultType);
    void FailPlacement(int32_t type, const std::string& hostId,
                       const std::map<std::string, std::string>& failed, const std::string& opId);
    bool ProcessExecutionMsg(bool fromCurrentMaster, const MsgLib::Msg& msg,
                             MsgConnection* connection);
    // The session of the master's connection a command came on: a new one
    // for each connection.
    uint64_t SessionOf(MsgConnection* connection);
    // The session whose connection is the master's now; 0 when none is.
    uint64_t CurrentSession();
    // The master's connection, or the one the election has just made to it.
    bool FromMaster(MsgConnection* connection);
    bool ProcessExecutionUpdateMsg(const std::string& hostId, const MsgLib::Msg& msg);
    bool ProcessExecutionWithdrawMsg(bool fromCurrentMaster, const MsgLib::Msg& msg);
    // Slave: none of the withdrawn VMs is powered on here once not already
    // being powered on; a failover whose registration or reconfiguration is
    // held in lumd is reported failed now.
    void Withdraw(const ExecutionWithdrawal& withdrawal);
    // Forgets the withdrawals of actions no longer scheduled.
    void ForgetWithdrawnGone();
    void ProcessActionCompletion(const Quillet::Ref<CommandAction>& action);
    // To the placement manager as master, else in the next update to the
    // master.
    void ReportOutcome(const Quillet::Ref<CommandAction>& action);
    // Slave: this host left its cluster. The VMs its failovers started
    // whose success no master has heard yet are stopped again and reported
    // failed: the master, which hears this host no more, starts them
    // elsewhere.
    void StopUnreportedStarts();
    // Caller holds the execution lock.
    void ArmUpdateTimerLocked();
    // Caller holds the execution lock. An update that did not reach the
    // master goes back in front of what came since.
    void RequeueUpdateLocked(const Quillet::Ref<ExecutionCommandUpdate>& update);

    ExecutionPeers _peers;
    // Set by the module start: the agent the manager is installed in, and
    // what takes its listeners off the agent's bus.
    Quillet::Ref<AgentPeers> _agent;
    std::function<void()> _stopListening;
    std::atomic<PlacementForExecution*> _placement;
    Quillet::Ref<KvxMutex> _lock;
    RetryPolicy _retryPolicy;
    HovaOptions _hovaOptions;
    Quillet::Ref<KvxMutex> _interruptLock;
    std::unordered_map<std::string, bool> _monitoredVms;
    // By VM: its unregistrations queued and not ended (QueueUnregister),
    // under the interrupt lock too.
    std::unordered_map<std::string, int> _unregistering;
    Quillet::Ref<VmPlacementActionScheduler> _scheduler;
    std::map<int32_t, Quillet::Ref<ExecutionCommandUpdate>> _pendingUpdates;
    bool _updateTimerArmed = false;
    std::atomic<uint32_t> _clusterState{1};
    // Starts where the random bits drawn as the manager was made say: the
    // tokens of the ids repeat from every process start, and a slave
    // answers an id its ended action answered with that old outcome, so a
    // master's restarted process must not number its commands as its
    // former one did.
    std::atomic<uint32_t> _commandCounter;
    // Slave: the connection the last command came on and its session. The
    // connection is held, so that a later one at its freed address is not
    // taken for it.
    Quillet::Ref<KvxMutex> _sessionLock;
    Quillet::Ref<MsgConnection> _sessionConnection;
    uint64_t _masterSession = 0;
    // Master: host id -> the commands written to it and not answered in
    // full, and each unanswered VM's place there (one at most). Nothing is
    // called while it is held.
    Quillet::Ref<KvxMutex> _sentLock;
    std::map<std::string, SentToHost> _sent;
    AwaitedIndex _sentAt;
    // By host removed: its records written on a connection still open as
    // it was removed, whose VMs are held for it, to go to it again should
    // it come back live.
    std::map<std::string, SentToHost> _heldCommands;
    RemovedHostHolds _holds;
    const int64_t _executionTimeoutUs;
    uint64_t _lastSentSerial = 0;
    bool _prunePending = false;
    std::atomic<bool> _withdrawCheckPending{false};
    SlaveWithdrawals _withdrawals;
    // The placement side gives attempts up on its reevaluation period; the
    // upkeep follows it, as it would find nothing new more often.
    const int64_t _prunePeriodUs;
};

// Whether the cluster manager's host list, once it has one, leaves its own
// host out: the server took this host out of the cluster (or unconfigured
// it). False without a cluster manager.
bool LeftItsCluster(Brix::Cluster::ClusterManager* cluster);

// The peers the module start binds: the cluster manager, inventory and
// actions of the agent whose context this is (the cluster manager read at
// each call, the inventory, which starts first, now).
ExecutionPeers AgentExecutionPeers(const Quillet::Ref<AgentContext>& context);

// The agent's module row "execution", started after the cluster manager runs.
std::vector<QelModuleRow> ExecutionModuleRows(Quillet::Ref<AgentContext> context);

}  // namespace Brix::Execution
