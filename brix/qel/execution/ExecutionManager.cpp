#include "brix/qel/events/EventManager.h"
#include "brix/qel/execution/ExecutionManager.h"

#include "brix/qel/execution/FailoverAction.h"
#include "brix/qel/execution/StartSecondaryAction.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/zund/zund.vm.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/cluster/store/ClusterPersistence.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/AgentPeers.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/placement/PlacementManager.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/KvxConfig.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Brix::Execution {

namespace Level = Quillet::Service::Level;
using Brix::Notifications::Notification;
using Quillet::Ref;

namespace {

constexpr uint32_t kSlave = 2;
constexpr uint32_t kMaster = 3;
constexpr uint32_t kExecutionMsg = 12;
constexpr uint32_t kExecutionUpdateMsg = 13;
constexpr uint32_t kExecutionWithdrawMsg = 14;
constexpr uint32_t kExecutionHoldMsg = Brix::Cluster::QEL_EXECUTION_HOLD_MSG;
constexpr const char* kLocalHost = "__localhost__";
// This agent's copy of the holds for hosts that left the cluster, in its
// configuration directory; a few lines per held VM.
constexpr const char* kHoldsFileName = "removed-host-holds";
constexpr size_t kMaxHoldsFileBytes = 4 << 20;
// Failures of one update logged one line each; the rest share one.
constexpr size_t kFailureLines = 10;

Ref<ExecutionManagerImpl>& Singleton() {
    static Ref<ExecutionManagerImpl>* instance = new Ref<ExecutionManagerImpl>;
    return *instance;
}

void WriteText(Quillet::Writer& out, const std::string& text) {
    out.Write(text.data(), static_cast<int32_t>(text.size()));
}

// The placement side's reevaluation period, read as it reads it, and never
// under a second, which would make the upkeep spin.
int64_t PrunePeriodUs() {
    int64_t seconds = KvxConfig::GetLong(60, "qel.placementReevaluationPeriod");
    if (seconds < 0 || seconds > int64_t{UINT32_MAX}) seconds = 60;
    return std::max<int64_t>(seconds, 1) * 1000000;
}

// An agent's listeners: each notification goes to the execution manager of
// the agent whose bus it came on, read at each call.
class Listeners : public Brix::Notifications::NotificationHandler<Brix::Notifications::ClusterStateChange>,
                  public Brix::Notifications::NotificationHandler<Brix::Notifications::ClusterConfigChange>,
                  public Brix::Notifications::NotificationHandler<Brix::Notifications::ExecutionInterrupt>,
                  public Brix::Notifications::NotificationHandler<Brix::Notifications::DumpStateChange>,
                  public Brix::Notifications::NotificationHandler<Brix::Notifications::HostStateChange>,
                  public Brix::Notifications::NotificationHandler<Brix::Notifications::LeftClusterChange>,
                  public Quillet::ObjectImpl {
public:
    Listeners(Ref<Brix::AgentPeers> agent, KvxScheduler& timers)
        : _agent(std::move(agent)),
          _interrupts(new Brix::WorkQueue("ExecutionInterruptHandlerQueue", 1, &timers)) {
        _interrupts->Start(true);
    }
    void Handle(const Notification<Brix::Notifications::ClusterStateChange>* n) override {
        if (ExecutionManagerImpl* manager = _agent->Execution())
            for (const auto& change : n->changes) manager->SetClusterState(change->state);
    }
    void Handle(const Notification<Brix::Notifications::ClusterConfigChange>* n) override {
        if (ExecutionManagerImpl* manager = _agent->Execution())
            for (const auto& change : n->changes) {
                QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Get a new cluster config");
                manager->ApplyClusterConfig(change->options);
                QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Finish processing new config");
            }
    }
    void Handle(const Notification<Brix::Notifications::DumpStateChange>* n) override {
        if (ExecutionManagerImpl* manager = _agent->Execution())
            for (const auto& change : n->changes)
                if (change->writer) manager->Dump(*change->writer);
    }
    void Handle(const Notification<Brix::Notifications::HostStateChange>* n) override {
        ExecutionManagerImpl* manager = _agent->Execution();
        if (!manager) return;
        for (const auto& change : n->changes) {
            if (change->removed) {
                manager->HostRemoved(change->hostId);
            } else if (change->state.IsSet()) {
                if (change->state.GetValue() == Brix::SlaveInfo::Live)
                    manager->SlaveLive(change->hostId);
                manager->HostStateChanged();
            }
            if (change->hostId == kLocalHost && change->lumdAnswering.IsSet() &&
                !change->lumdAnswering.GetValue())
                manager->LumdNotAnswering();
        }
    }
    void Handle(const Notification<Brix::Notifications::LeftClusterChange>*) override {
        Ref<Brix::Cluster::ClusterMaster> master;
        if (auto* cluster = _agent->Cluster()) cluster->GetMaster(master);
        ExecutionManagerImpl* manager = _agent->Execution();
        if (manager && master && master->connection)
            manager->LeavingCluster(master->connection.GetPtr());
    }
    void Handle(const Notification<Brix::Notifications::ExecutionInterrupt>* n) override {
        if (n->changes.empty()) return;
        Ref<Brix::Notifications::ExecutionInterrupt> interrupt = n->changes.front();
        _interrupts->Enqueue([agent = _agent, interrupt] {
            ExecutionManagerImpl* manager = agent->Execution();
            if (!manager) return;
            manager->HandleExecutionInterrupt(
                interrupt->vmPath, interrupt->lumdMoId,
                interrupt->unregistered.GetValueOr(false),
                dynamic_cast<Zund::Vm::QuestionInfo*>(interrupt->question.GetPtr()));
        });
    }

    // Adds them to bus; the answer takes them off again.
    static std::function<void()> Listen(Ref<Brix::AgentPeers> agent,
                                        Brix::Notifications::Bus& bus, KvxScheduler& timers) {
        Ref<Listeners> listeners(new Listeners(std::move(agent), timers));
        const Ref<Brix::Notifications::Bus> held(&bus);
        Each(*held, *listeners, [](auto& on, auto* handler) { on.AddListener(handler); });
        return [held, listeners] {
            Each(*held, *listeners, [](auto& on, auto* handler) { on.RemoveListener(handler); });
        };
    }

private:
    template <class Call>
    static void Each(Brix::Notifications::Bus& bus, Listeners& listeners, Call call) {
        namespace N = Brix::Notifications;
        call(bus, static_cast<N::NotificationHandler<N::ClusterStateChange>*>(&listeners));
        call(bus, static_cast<N::NotificationHandler<N::DumpStateChange>*>(&listeners));
        call(bus, static_cast<N::NotificationHandler<N::ClusterConfigChange>*>(&listeners));
        call(bus, static_cast<N::NotificationHandler<N::ExecutionInterrupt>*>(&listeners));
        call(bus, static_cast<N::NotificationHandler<N::HostStateChange>*>(&listeners));
        call(bus, static_cast<N::NotificationHandler<N::LeftClusterChange>*>(&listeners));
    }

    const Ref<Brix::AgentPeers> _agent;
    Ref<Brix::WorkQueue> _interrupts;
};

}  // namespace

bool LeftItsCluster(Brix::Cluster::ClusterManager* cluster) {
    if (!cluster) return false;
    const Brix::Cluster::HostListRef list = cluster->GetHostList();
    if (!list || list->hosts.empty()) return false;
    std::string ownId;
    cluster->GetHostId(ownId);
    return !ownId.empty() && !list->Find(ownId);
}

ExecutionPeers AgentExecutionPeers(const Ref<Brix::AgentContext>& context) {
    ExecutionPeers peers;
    // The build's PMem failover switch is on, at both ends of every command.
    peers.pmemSwitch = true;
    peers.nowUs = [context] { return context->MonotonicUs(); };
    peers.random = [context] { return context->Random64(); };
    // Read at each call: the agent's cluster manager may install itself
    // after these are made, or be replaced.
    const Ref<Brix::AgentPeers> agent(&context->Peers());
    peers.myHostId = [agent] {
        std::string id;
        if (auto* cluster = agent->Cluster()) cluster->GetHostId(id);
        return id;
    };
    peers.leftCluster = [agent] { return LeftItsCluster(agent->Cluster()); };
    peers.master = [agent] {
        Ref<Brix::Cluster::ClusterMaster> master;
        if (auto* cluster = agent->Cluster()) cluster->GetMaster(master);
        return master;
    };
    peers.fromMaster = [agent](MsgConnection* connection) {
        auto* cluster = agent->Cluster();
        return cluster && cluster->IsFromMaster(connection);
    };
    peers.slaveHostId = [agent](MsgConnection* connection) {
        std::map<std::string, Ref<Brix::Cluster::ClusterSlave>> slaves;
        if (auto* cluster = agent->Cluster()) cluster->GetSlaves(slaves);
        for (const auto& [id, slave] : slaves)
            if (slave && slave->connection.GetPtr() == connection) return id;
        return std::string();
    };
    peers.slaveConnection = [agent](const std::string& hostId) -> Ref<MsgConnection> {
        std::map<std::string, Ref<Brix::Cluster::ClusterSlave>> slaves;
        if (auto* cluster = agent->Cluster()) cluster->GetSlaves(slaves);
        auto slave = slaves.find(hostId);
        if (slave == slaves.end() || !slave->second ||
            slave->second->state.load() != Brix::Cluster::SlaveState::Live)
            return nullptr;
        return slave->second->connection;
    };
    peers.liveSlaves = [agent] {
        std::map<std::string, Ref<Brix::Cluster::ClusterSlave>> slaves;
        if (auto* cluster = agent->Cluster()) cluster->GetSlaves(slaves);
        std::map<std::string, Ref<MsgConnection>> live;
        for (const auto& [id, slave] : slaves)
            if (slave && slave->connection &&
                slave->state.load() == Brix::Cluster::SlaveState::Live)
                live.emplace(id, slave->connection);
        return live;
    };
    peers.readHolds = [context] {
        std::string text;
        const std::string directory = context->Settings().ConfigDirectory();
        if (directory.empty()) return text;  // nothing is stored
        const std::string path = directory + kHoldsFileName;
        const int error =
            Brix::Cluster::ReadAgentFile(context->Files(), path, kMaxHoldsFileBytes, text);
        if (error != 0 && error != ENOENT)
            QUILLET_LOG(ExecutionLogger(), Level::Error, "Read of %1 failed: %2", path,
                        std::strerror(error));
        return text;
    };
    peers.writeHolds = [context](const std::string& text) {
        const int error = Brix::Cluster::WriteAgentFile(
            context->Files(), context->Settings().ConfigDirectory(), kHoldsFileName, text);
        if (error != 0 && error != ENOENT)
            QUILLET_LOG(ExecutionLogger(), Level::Error, "Write of %1 failed: %2", kHoldsFileName,
                        std::strerror(error));
        return error == 0;
    };
    // As the placement side reads it: a value out of range keeps the default.
    const int64_t timeoutSeconds = KvxConfig::GetLong(480, "qel.executionTimeout");
    peers.executionTimeoutUs =
        (timeoutSeconds < 0 || timeoutSeconds > int64_t{UINT32_MAX} ? 480 : timeoutSeconds) *
        1'000'000;
    peers.schedule = [context](std::function<void()> work, int64_t delayUs) {
        context->Timers().ScheduleGuardedTimer(std::move(work), delayUs);
    };
    peers.timer = [context](std::function<void()> work, int64_t delayUs) {
        context->Timers().ScheduleTimer(std::move(work), delayUs);
    };
    auto* inventory = dynamic_cast<Brix::Inventory::InventoryManagerImpl*>(agent->Inventory());
    if (inventory) {
        Ref<Brix::Inventory::InventoryManagerImpl> held(inventory);
        // This agent's: the actions keep them, as their calls may end after
        // the manager went.
        auto failoverHost =
            std::make_shared<const FailoverHost>(InventoryFailoverHost(*inventory, context));
        peers.actions.failover = [failoverHost](const std::string& vmId, const std::string& opId,
                                                bool pmem, double cpu,
                                                double mem) -> Ref<CommandAction> {
            return new FailoverAction(vmId, opId, pmem, cpu, mem, failoverHost);
        };
        auto secondaryHost =
            std::make_shared<const SecondaryHost>(InventorySecondaryHost(*inventory));
        peers.actions.startSecondary = [secondaryHost](const std::string& primaryVmId,
                                                       const std::string& opId,
                                                       const std::string& secondaryHostId,
                                                       int32_t port) -> Ref<CommandAction> {
            return new StartSecondaryAction(primaryVmId, opId, secondaryHostId, port, secondaryHost);
        };
        peers.actions.sharePerRsc = [held](double& cpu, double& mem) {
            held->ComputeShareRates(cpu, mem);
        };
        peers.pmemFailoverEnabled = [held](const std::string& vmId) {
            return held->IsPmemFailoverEnabled(vmId);
        };
        peers.primaryHosts = [held](const std::string& vmId, std::vector<std::string>& hosts) {
            Ref<Brix::Inventory::Vm> vm;
            if (!held->GetVmCopy(vmId, vm) || !vm) return false;
            std::unordered_set<std::string> registered;
            vm->GetRegisteredHosts(registered, held->GetLocalHostId());
            hosts.assign(registered.begin(), registered.end());
            return true;
        };
        peers.stopStarted = [held](const std::string& vmId) {
            held->TerminateAsync(
                vmId, [] {},
                [vmId](Quillet::Exception* error) {
                    QUILLET_LOG(ExecutionLogger(), Level::Error, "Failed to stop vm %1: %2", vmId,
                                FaultTypeOf(error));
                });
        };
        peers.holdsChanged = [held](const std::map<std::string, std::string>& hostOfVm) {
            held->SetLeftHostsOfVms(hostOfVm);
        };
        peers.mayRunElsewhere = [held](const std::string& vmId, const std::string& hostId) {
            return held->MayRunElsewhere(vmId, hostId);
        };
        peers.hostRecord = [held](const std::string& hostId, bool& live, int32_t& httpPort) {
            Ref<Brix::Inventory::Host> host;
            held->GetHostCopy(hostId, host);
            if (!host) return false;
            live = host->state == Brix::SlaveInfo::Live;
            httpPort = host->lumdHttpPort;
            return true;
        };
        peers.questions.answer = [held](const std::string& vmId, const std::string& questionId,
                                        const std::string& choiceKey) {
            return AnswerQuestion(*held, vmId, questionId, choiceKey);
        };
    }
    peers.questions.postEvent = [agent](const std::string& vmId, const char* eventTypeId) {
        Brix::PostEventEx(agent->Events(), vmId, eventTypeId, "info", {});
    };
    Ref<Brix::WorkQueue> unregister(
        new Brix::WorkQueue("QelExecUnregisterVmQ", 2, &context->Timers()));
    unregister->Start(true);
    peers.queueUnregister = [unregister](std::function<void()> work) {
        unregister->Enqueue(std::move(work));
    };
    return peers;
}

ExecutionManagerImpl::ExecutionManagerImpl(ExecutionPeers peers, PlacementForExecution* placement)
    : _peers(std::move(peers)),
      _placement(placement),
      _lock(new KvxMutex("QelExecution", Brix::kQelExecutionLockRank)),
      _interruptLock(new KvxMutex("QelExecutionInterrupt", 0)),
      _commandCounter(
          static_cast<uint32_t>(_peers.random ? _peers.random() : Brix::SystemRandom64())),
      _sessionLock(new KvxMutex("QelExecutionSession", 0)),
      _sentLock(new KvxMutex("QelExecutionSent", 0)),
      _executionTimeoutUs(_peers.executionTimeoutUs > 0 ? _peers.executionTimeoutUs
                                                        : 480'000'000),
      _prunePeriodUs(PrunePeriodUs()) {
    RestartSettings settings = [this](int32_t type, const std::string& vmId, bool& enabled,
                                      int32_t& priority) {
        enabled = true;
        if (PlacementForExecution* placement = _placement.load())
            placement->GetVmRestartSettings(type, vmId, enabled, priority);
    };
    _scheduler = new VmPlacementActionScheduler(
        _lock, std::move(settings),
        [this](const Ref<CommandAction>& action) { OnActionCompleted(action); }, _peers.run,
        _peers.nowUs);
    _scheduler->SetMaxConcurrency(kFtRestartSecondary, 1);
    if (!_peers.questions.hasRunningAction)
        _peers.questions.hasRunningAction = [this](const std::string& vmId) {
            return HasRunningAction(vmId);
        };
    _retryPolicy.updateBatchIntervalSeconds =
        static_cast<uint32_t>(KvxConfig::GetLong(10, "qel.executionUpdateBatchIntervalSeconds"));
    // What the former process of this agent held, or was told to.
    const std::string held = _peers.readHolds ? _peers.readHolds() : std::string();
    RemovedHostHolds::ByVm holds;
    if (!held.empty() && !RemovedHostHolds::ParseFile(held, _peers.nowUs(), holds))
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Ignoring the unreadable %1",
                    kHoldsFileName);
    if (!holds.empty() && _holds.Replace(std::move(holds))) HoldsChanged();
}

bool ExecutionManagerImpl::Init(Ref<Brix::AgentContext> context) {
    if (!context) throw std::invalid_argument("ExecutionManagerImpl::Init: no agent context");
    // The actions act through the inventory, which starts first.
    if (!dynamic_cast<Brix::Inventory::InventoryManagerImpl*>(context->Peers().Inventory()))
        return false;
    // Placement starts first: its recommendations come here, and the
    // outcomes go back to it.
    Brix::Placement::PlacementManager* placement = context->Peers().Placement();
    Ref<ExecutionManagerImpl> made(
        new ExecutionManagerImpl(AgentExecutionPeers(context), placement));
    // Everything registered below reaches the manager through its agent's
    // peers, so that each agent's messages go to its own manager.
    const Ref<Brix::AgentPeers> agent(&context->Peers());
    made->_agent = agent;
    agent->Install(made.GetPtr());
    Singleton() = made;
    if (placement) {
        placement->SetExecuteRecommendations(
            [agent](const Brix::Placement::PlacementResult& result) {
                if (ExecutionManagerImpl* manager = agent->Execution())
                    manager->ExecuteRecommendations(result);
            });
        placement->SetHeldByRemovedHost([agent](const std::string& hostId) {
            ExecutionManagerImpl* manager = agent->Execution();
            return manager ? manager->HeldByRemovedHost(hostId) : std::set<std::string>();
        });
        placement->SetRemovedHolds([agent] {
            std::map<std::string, std::pair<std::string, int64_t>> holds;
            if (ExecutionManagerImpl* manager = agent->Execution())
                for (const auto& [vm, hold] : manager->RemovedHolds())
                    holds.emplace(vm, std::make_pair(hold.hostId, hold.untilUs));
            return holds;
        });
    }
    made->_stopListening = Listeners::Listen(agent, context->Notifications(), context->Timers());
    for (uint32_t type :
         {kExecutionMsg, kExecutionUpdateMsg, kExecutionWithdrawMsg, kExecutionHoldMsg})
        context->Listeners().Register(type, [agent](MsgConnection* connection, MsgLib::Msg* msg) {
            if (ExecutionManagerImpl* manager = agent->Execution())
                manager->ProcessMsg(connection, msg);
        });
    return true;
}

ExecutionManagerImpl::~ExecutionManagerImpl() {
    if (_stopListening) _stopListening();
    if (_agent) _agent->Uninstall(this);
}

ExecutionManagerImpl* ExecutionManagerImpl::GetInstance() { return Singleton().GetPtr(); }

void ExecutionManagerImpl::ProcessMsg(MsgConnection* connection, MsgLib::Msg* msg) {
    const uint32_t state = _clusterState.load(std::memory_order_relaxed);
    // The cluster state comes over the bus, after the slave's connection to
    // its new master is up, and the master admits the slave and commands it
    // at once (sending again what it had not answered as it came back),
    // often before the slave's main loop has taken that connection as its
    // master's: such a command must not be dropped in between, unseen by
    // the master, which waits for its answer while the slave is live.
    const bool fromCurrentMaster =
        (msg->GetType() == kExecutionMsg || msg->GetType() == kExecutionWithdrawMsg ||
         msg->GetType() == kExecutionHoldMsg) &&
        FromMaster(connection);
    if (state != kSlave && state != kMaster && !fromCurrentMaster) {
        QUILLET_LOG(ExecutionLogger(), Level::Info, "Message is ignored because cluster is in election");
        return;
    }
    std::string address;
    int port = 0;
    connection->GetPeerAddress(address, port);
    bool ok = true;
    if (msg->GetType() == kExecutionMsg) {
        ok = ProcessExecutionMsg(fromCurrentMaster, *msg, connection);
    } else if (msg->GetType() == kExecutionUpdateMsg) {
        const std::string slave = _peers.slaveHostId ? _peers.slaveHostId(connection) : "";
        const std::string removed =
            slave.empty() && state == kMaster ? RemovedHostOn(connection) : std::string();
        ok = removed.empty() ? ProcessExecutionUpdateMsg(slave, *msg)
                             : ProcessRemovedHostUpdate(removed, connection, *msg);
    } else if (msg->GetType() == kExecutionWithdrawMsg) {
        ok = ProcessExecutionWithdrawMsg(fromCurrentMaster, *msg);
    } else if (msg->GetType() == kExecutionHoldMsg) {
        ok = ProcessHoldMsg(fromCurrentMaster, *msg);
    } else {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Received an unknown message of type %1 from %2",
                    msg->GetType(), address);
        return;
    }
    if (!ok) connection->Close();
}

bool ExecutionManagerImpl::ProcessExecutionMsg(bool fromCurrentMaster, const MsgLib::Msg& msg,
                                               MsgConnection* connection) {
    Ref<ExecutionCommand> command;
    if (!ReceiveExecutionMsg(msg, fromCurrentMaster, _peers.pmemSwitch, command)) return false;
    ExecuteCommand(*command, SessionOf(connection));
    return true;
}

uint64_t ExecutionManagerImpl::SessionOf(MsgConnection* connection) {
    KvxMutex::Locker guard(_sessionLock.GetPtr());
    if (_sessionConnection.GetPtr() != connection) {
        _sessionConnection = connection;
        ++_masterSession;
    }
    return _masterSession;
}

uint64_t ExecutionManagerImpl::CurrentSession() {
    Ref<MsgConnection> connection;
    uint64_t session = 0;
    {
        KvxMutex::Locker guard(_sessionLock.GetPtr());
        connection = _sessionConnection;
        session = _masterSession;
    }
    return connection && FromMaster(connection.GetPtr()) ? session : 0;
}

bool ExecutionManagerImpl::FromMaster(MsgConnection* connection) {
    Ref<Brix::Cluster::ClusterMaster> master = _peers.master ? _peers.master() : nullptr;
    return (master && master->connection.GetPtr() == connection) ||
           (_peers.fromMaster && _peers.fromMaster(connection));
}

bool ExecutionManagerImpl::ProcessExecutionWithdrawMsg(bool fromCurrentMaster,
                                                       const MsgLib::Msg& msg) {
    ExecutionWithdrawal withdrawal;
    if (!ReceiveExecutionWithdrawMsg(msg, fromCurrentMaster, withdrawal)) return false;
    Withdraw(withdrawal);
    return true;
}

void ExecutionManagerImpl::Withdraw(const ExecutionWithdrawal& withdrawal) {
    for (const std::string& vm : withdrawal.vmIds) {
        bool running = false;
        Ref<CommandAction> action =
            _scheduler->FindActionAnswering(vm, withdrawal.commandId, running);
        // None answers the command: its action has ended (its answer is on
        // its way) or never came.
        if (!action) continue;
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "The master withdraws vm %1 of command %2: it may run on another host", vm,
                    withdrawal.commandId);
        ForgetWithdrawnGone();
        _withdrawals.Withdrawn(vm, action->GetOpId());
        // Not yet powering on, it powers nothing on (the action's own
        // check); held in a registration or reconfiguration, it is answered
        // now. Otherwise it ends as it is.
        auto* failover = dynamic_cast<FailoverAction*>(action.GetPtr());
        if (running && failover)
            failover->Withdraw(kHostConnectFault, "its master says it may run on another host");
    }
}

void ExecutionManagerImpl::ForgetWithdrawnGone() {
    _withdrawals.ForgetGone([this](const std::string& vmId, const std::string& opId) {
        bool running = false;
        Ref<CommandAction> action = _scheduler->FindAction(vmId, running);
        return action && action->GetOpId() == opId;
    });
}

bool ExecutionManagerImpl::WithdrawnByMaster(const std::string& vmId, const std::string& opId) {
    return _withdrawals.IsWithdrawn(vmId, opId);
}

bool ExecutionManagerImpl::AwaitedHere(const std::string& vmId) {
    PlacementForExecution* placement = _placement.load();
    return !placement || placement->IsExecutingOn(vmId, kLocalHost);
}

bool ExecutionManagerImpl::ProcessExecutionUpdateMsg(const std::string& hostId,
                                                     const MsgLib::Msg& msg) {
    // The outcome counts for the host of the connection, never for the host
    // the text names, and only when that host is one of our slaves.
    if (hostId.empty()) {
        QUILLET_LOG(ExecutionLogger(), Level::Error,
                    "Dropping QELExecutionUpdateMsg from a host that is not a slave");
        return false;
    }
    Ref<ExecutionCommandUpdate> update;
    if (!ReceiveExecutionUpdateMsg(msg, update)) return false;
    QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Placement completed for %1 vms",
                update->completedVms.size());
    Answered(hostId, *update);
    // A start the slave tells of ends its VM's attempt on the placement
    // side too: the VM may have stopped before this master's inventory saw
    // it run (the slave cut off as it started it).
    if (update->placementType == kVmFailover && !update->completedVms.empty())
        if (PlacementForExecution* placement = _placement.load())
            placement->HandleStartedVms(hostId, update->completedVms, update->opId);
    // A failure counts only for a VM this master is placing on that host;
    // what the slave says of others is dropped with one line, whatever its
    // count, and so are the failures past the first few.
    std::map<std::string, std::string> failed;
    size_t ignored = 0;
    for (const auto& [vm, fault] : update->failedVms) {
        if (Awaited(vm, hostId))
            failed.emplace(vm, fault);
        else
            ++ignored;
    }
    if (ignored > 0)
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Ignoring the failures of %1 VMs in the update from %2: none of them is "
                    "being placed there",
                    ignored, hostId);
    size_t logged = 0;
    for (const auto& [vm, fault] : failed) {
        if (logged++ == kFailureLines) break;
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Vm %1 failed to failover on %2. FaultType: %3", vm, hostId, fault);
    }
    if (failed.size() > kFailureLines)
        QUILLET_LOG(ExecutionLogger(), Level::Warning, "%1 more VMs failed to failover on %2",
                    failed.size() - kFailureLines, hostId);
    if (!failed.empty()) FailPlacement(update->placementType, hostId, failed, update->opId);
    return true;
}

void ExecutionManagerImpl::FailPlacement(int32_t type, const std::string& hostId,
                                         const std::map<std::string, std::string>& failed,
                                         const std::string& opId) {
    if (PlacementForExecution* placement = _placement.load())
        placement->HandleFailedPlacement(type, hostId, failed, opId);
}

void ExecutionManagerImpl::ExecuteCommand(ExecutionCommand& command, uint64_t masterSession) {
    command.SetActionSource(_peers.actions);
    _scheduler->StartCommand(command, masterSession);
}

std::string ExecutionManagerImpl::NextCommandId() {
    return MakeCommandId(_peers.myHostId ? _peers.myHostId() : "", ++_commandCounter);
}

bool ExecutionManagerImpl::ExecuteRecommendations(const Brix::Placement::PlacementResult& rec) {
    if (_clusterState.load(std::memory_order_relaxed) != kMaster) {
        QUILLET_LOG(ExecutionLogger(), Level::Error,
                    "Recommendations can only be exectued on QEL master");
        return false;
    }
    if (!rec.hasRecommendation) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Empty recommendation recieved by QEL master");
        return false;
    }
    // The arrays come from an engine, the remote one included: one that does
    // not line up is refused whole, before any VM is sent anywhere.
    const size_t count = rec.vms.size();
    bool consistent = rec.types.size() >= count && rec.recommendedHosts.size() >= count;
    for (size_t i = 0; consistent && i < count; ++i)
        consistent = rec.recommendedHosts[i] >= 0 &&
                     size_t(rec.recommendedHosts[i]) < rec.hostIndex.size();
    if (!consistent) {
        QUILLET_LOG(ExecutionLogger(), Level::Error,
                    "Refusing recommendation of request %1: its VM, type and host lists do not "
                    "match",
                    rec.requestId);
        return false;
    }
    const std::string myHostId = _peers.myHostId ? _peers.myHostId() : "";
    FailoverCommands commands;
    for (size_t i = 0; i < count; ++i) {
        std::string host = rec.hostIndex[size_t(rec.recommendedHosts[i])];
        if (host == myHostId) host = kLocalHost;
        if (rec.types[i] == PlacementTypeName(kVmFailover))
            AddFailoverVm(commands, host, rec.vms[i]);
        else if (rec.types[i] == PlacementTypeName(kFtRestartSecondary))
            PlaceFtSecondary(host, rec.vms[i]);
    }
    for (const auto& [host, command] : commands) DispatchCommand(host, *command);
    return true;
}

bool ExecutionManagerImpl::PendingExecutionUpdated(const std::string& vmId,
                                                   const std::string& hostId,
                                                   const char* skipped) {
    PlacementForExecution* placement = _placement.load();
    if (!placement || placement->UpdatePendingExecution(vmId, hostId)) return true;
    QUILLET_LOG(ExecutionLogger(), Level::Warning, skipped, vmId);
    return false;
}

void ExecutionManagerImpl::AddFailoverVm(FailoverCommands& commands, const std::string& hostId,
                                         const std::string& vmId) {
    // Made before the placement side is asked, so that a host whose every VM
    // is refused still gets its (empty) command.
    Ref<VmFailoverCommand>& command = commands[hostId];
    if (!command) command = new VmFailoverCommand(NextCommandId(), _peers.pmemSwitch);
    if (!PendingExecutionUpdated(vmId, hostId,
                                 "Skip VM %1 when pending execution cannot be updated. The VM is "
                                 "either removed or a new placement will be generated for it"))
        return;
    const bool pmem =
        _peers.pmemSwitch && _peers.pmemFailoverEnabled && _peers.pmemFailoverEnabled(vmId);
    command->AddVm(vmId, pmem);
    QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Place %1 on %2 (cmd ID %3)", vmId, hostId,
                command->GetCommandId());
}

std::string ExecutionManagerImpl::FindPrimaryHost(const std::vector<std::string>& hosts) {
    if (hosts.empty()) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning, "Primary's host is not known");
        return {};
    }
    for (const std::string& host : hosts) {
        bool live = false;
        int32_t port = 0;
        if (_peers.hostRecord && _peers.hostRecord(host, live, port) && live) {
            QUILLET_LOG(ExecutionLogger(), Level::Info, "Primary running on %1 hosts. Trying host %2",
                        hosts.size(), host);
            return host;
        }
    }
    QUILLET_LOG(ExecutionLogger(), Level::Warning,
                "Primary running on %1 hosts. None of the hosts is live", hosts.size());
    return {};
}

bool ExecutionManagerImpl::PlaceFtSecondary(const std::string& targetHostId,
                                            const std::string& primaryVmId) {
    std::vector<std::string> primaryHosts;
    std::string primaryHost;
    bool live = false;
    int32_t port = 0;
    if (!_peers.primaryHosts || !_peers.primaryHosts(primaryVmId, primaryHosts)) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Can not restart secondary for primary vm %1: vm is not in inventory",
                    primaryVmId);
    } else if ((primaryHost = FindPrimaryHost(primaryHosts)).empty()) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Can not restart secondary for primary vm %1: the primary's host is not known "
                    "or not live. Fail the attempt. PM will decide whether to retry.",
                    primaryVmId);
    } else if (targetHostId == primaryHost) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Can not restart secondary for primary vm %1: the target host is the same as "
                    "primary's host %2",
                    primaryVmId, primaryHost);
    } else if (!_peers.hostRecord || !_peers.hostRecord(targetHostId, live, port)) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Can not restart secondary for primary vm %1: the target host %2 is not in "
                    "the inventory",
                    primaryVmId, targetHostId);
    } else if (port < 1) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Can not restart secondary for primary vm %1: don't know the http port for "
                    "the target host %2",
                    primaryVmId, targetHostId);
    } else {
        const std::string secondaryHost =
            targetHostId == kLocalHost ? (_peers.myHostId ? _peers.myHostId() : "") : targetHostId;
        Ref<VmStartSecondaryCommand> command(
            new VmStartSecondaryCommand(NextCommandId(), primaryVmId, secondaryHost, port));
        if (!PendingExecutionUpdated(primaryVmId, primaryHost,
                                     "Skip VM %1 when pending execution cannot be updated. Either "
                                     "the VM is removed or a new placement will be generated"))
            return true;
        QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Place secondary %1 on %2 (cmd ID %3)",
                    primaryVmId, targetHostId, command->GetCommandId());
        // The primary's host starts the secondary on the target.
        DispatchCommand(primaryHost, *command);
        return true;
    }
    // The attempt ended here, before any host took it: the placement side
    // takes the failure only from the host it knows executes the attempt.
    PendingExecutionUpdated(primaryVmId, kLocalHost,
                            "Skip VM %1 when pending execution cannot be updated. Either the VM "
                            "is removed or a new placement will be generated");
    FailPlacement(kFtRestartSecondary, kLocalHost, {{primaryVmId, kInvalidStateFault}}, "");
    return false;
}

void ExecutionManagerImpl::DispatchCommand(const std::string& hostId, ExecutionCommand& command) {
    if (hostId == kLocalHost)
        ExecuteCommand(command);
    else
        SendCommand(command, hostId);
}

void ExecutionManagerImpl::SendCommand(ExecutionCommand& command, const std::string& hostId) {
    // A command written to a slave that does not answer may be lost with no
    // error to see, its VMs then waiting for the execution time-out; failed
    // unsent, they are retried as after a failed send, and never run twice.
    Ref<MsgConnection> connection = _peers.slaveConnection ? _peers.slaveConnection(hostId) : nullptr;
    if (!connection || connection->IsClosed()) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Slave %1 is no longer present - PM will attempt another placement", hostId);
        FailCommand(command, hostId, kHostConnectFault);
        return;
    }
    WriteCommand(command, hostId, *connection);
}

void ExecutionManagerImpl::WriteCommand(ExecutionCommand& command, const std::string& hostId,
                                        MsgConnection& connection) {
    try {
        Ref<MsgLib::Msg> msg;
        EncodeExecutionMsg(command, msg);
        Ref<ExecutionManagerImpl> self(this);
        Ref<ExecutionCommand> held(&command);
        // Remembered first: the drop may be reported before Send returns.
        const uint64_t serial = RememberSent(command, hostId, connection);
        msg->SetDropHook(
            [self, held, hostId, serial] { self->CommandDropped(*held, hostId, serial); });
        try {
            connection.Send(msg.GetPtr());
        } catch (...) {
            ForgetSent(hostId, serial);
            throw;
        }
    } catch (const std::exception& e) {
        SendFailed(command, hostId, e.what());
    }
}

void ExecutionManagerImpl::CommandDropped(ExecutionCommand& command, const std::string& hostId,
                                          uint64_t serial) {
    // The transport dropped the command before it was written whole and
    // ended that connection, so the slave never had it: sending it again, or
    // placing its VMs anew, cannot run one twice. A slave that is already
    // back on another connection gets it at once, under the same id.
    // Not remembered: already sent again as its slave came back, or this
    // agent is no longer the master.
    SentCommand sent;
    if (!ForgetSent(hostId, serial, &sent)) return;
    Ref<MsgConnection> connection = _peers.slaveConnection ? _peers.slaveConnection(hostId) : nullptr;
    if (connection && connection != sent.on && !connection->IsClosed()) {
        if (Ref<ExecutionCommand> again = StillAwaited(sent, hostId))
            Resend(*again, sent.withdrawn, hostId, *connection);
        return;
    }
    SendFailed(command, hostId, "the connection ended before the command was written");
}

uint64_t ExecutionManagerImpl::RememberSent(ExecutionCommand& command, const std::string& hostId,
                                            MsgConnection& on) {
    const std::vector<std::string> vms = command.GetVmIds();
    if (vms.empty()) return 0;
    std::vector<SentCommand> released;  // after the lock
    uint64_t serial = 0;
    bool arm = false;
    {
        KvxMutex::Locker guard(_sentLock.GetPtr());
        serial = ++_lastSentSerial;
        // The earlier write of a VM placed again on the same host would
        // otherwise go again, under its old id, beside this one.
        for (const std::string& vm : vms) {
            UnawaitLocked(vm, released);
            _sentAt[vm] = {hostId, serial};
        }
        _sent[hostId].emplace(serial, SentCommand{Ref<ExecutionCommand>(&command),
                                                  Ref<MsgConnection>(&on), serial,
                                                  _peers.nowUs(), {vms.begin(), vms.end()}, {}});
        arm = _peers.timer && !_prunePending;
        _prunePending = _prunePending || arm;
    }
    if (arm) SchedulePrune();
    return serial;
}

void ExecutionManagerImpl::UnawaitLocked(const std::string& vmId,
                                         std::vector<SentCommand>& released) {
    auto at = _sentAt.find(vmId);
    if (at == _sentAt.end()) return;
    auto host = _sent.find(at->second.hostId);
    if (host != _sent.end()) {
        auto sent = host->second.find(at->second.serial);
        if (sent != host->second.end()) {
            sent->second.unanswered.erase(vmId);
            if (sent->second.unanswered.empty()) {
                released.push_back(std::move(sent->second));
                host->second.erase(sent);
                if (host->second.empty()) _sent.erase(host);
            }
        }
    }
    EraseAwaitedLocked(at);
}

void ExecutionManagerImpl::EraseAwaitedLocked(AwaitedIndex::iterator at) {
    _sentAt.erase(at);
    if (_sentAt.empty()) AwaitedIndex().swap(_sentAt);
}

size_t ExecutionManagerImpl::GetAwaitedIndexBuckets() {
    KvxMutex::Locker guard(_sentLock.GetPtr());
    return _sentAt.bucket_count();
}

void ExecutionManagerImpl::UnindexLocked(const std::string& hostId, const SentCommand& sent) {
    for (const std::string& vm : sent.unanswered) {
        auto at = _sentAt.find(vm);
        if (at != _sentAt.end() && at->second.serial == sent.serial && at->second.hostId == hostId)
            EraseAwaitedLocked(at);
    }
}

bool ExecutionManagerImpl::ForgetSent(const std::string& hostId, uint64_t serial,
                                      SentCommand* out) {
    // Declared before the lock, so that a connection whose last reference
    // this was goes after it is released.
    SentCommand forgotten;
    KvxMutex::Locker guard(_sentLock.GetPtr());
    auto host = _sent.find(hostId);
    if (host == _sent.end()) return false;
    auto sent = host->second.find(serial);
    if (sent == host->second.end()) return false;
    UnindexLocked(hostId, sent->second);
    forgotten = std::move(sent->second);
    host->second.erase(sent);
    if (host->second.empty()) _sent.erase(host);
    if (out) *out = std::move(forgotten);
    return true;
}

void ExecutionManagerImpl::Answered(const std::string& hostId,
                                    const ExecutionCommandUpdate& update) {
    std::vector<SentCommand> done;  // released after the lock
    KvxMutex::Locker guard(_sentLock.GetPtr());
    // An answer counts only for the host the VM's latest write went to.
    auto answered = [&](const std::string& vm) {
        auto at = _sentAt.find(vm);
        if (at != _sentAt.end() && at->second.hostId == hostId) UnawaitLocked(vm, done);
    };
    for (const std::string& vm : update.completedVms) answered(vm);
    for (const auto& [vm, fault] : update.failedVms) answered(vm);
}

bool ExecutionManagerImpl::Awaited(const std::string& vmId, const std::string& hostId) {
    PlacementForExecution* placement = _placement.load();
    return placement && placement->IsExecutingOn(vmId, hostId);
}

Ref<ExecutionCommand> ExecutionManagerImpl::StillAwaited(const SentCommand& sent,
                                                          const std::string& hostId) {
    // A VM that failed, timed out or went to another host meanwhile must not
    // be started here behind the placement side's back.
    std::set<std::string> awaited;
    for (const std::string& vm : sent.unanswered)
        if (Awaited(vm, hostId)) awaited.insert(vm);
    if (awaited.empty()) return nullptr;
    const std::vector<std::string> vms = sent.command->GetVmIds();
    if (awaited.size() == vms.size()) return sent.command;
    auto* failover = dynamic_cast<VmFailoverCommand*>(sent.command.GetPtr());
    if (!failover) return nullptr;  // a one-VM command is awaited whole or not at all
    Ref<VmFailoverCommand> part(
        new VmFailoverCommand(failover->GetCommandId(), _peers.pmemSwitch));
    for (const VmFailoverCommand::Vm& vm : failover->GetVms())
        if (awaited.count(vm.vmId)) part->AddVm(vm.vmId, vm.pmemFailover);
    return part;
}

std::vector<ExecutionManagerImpl::UnansweredVm> ExecutionManagerImpl::Unanswered(
    bool withdrawnToo) {
    std::vector<UnansweredVm> unanswered;
    KvxMutex::Locker guard(_sentLock.GetPtr());
    for (const auto& [hostId, commands] : _sent)
        for (const auto& [serial, sent] : commands)
            for (const std::string& vm : sent.unanswered)
                if (withdrawnToo || !sent.withdrawn.count(vm))
                    unanswered.push_back({hostId, serial, vm});
    return unanswered;
}

void ExecutionManagerImpl::ForgetGivenUp() {
    // A host that died never answers, and the placement side's time-out
    // tells nobody here: without this its commands would stay for good.
    using Vm = UnansweredVm;
    std::vector<Vm> unanswered = Unanswered(true);
    // Asked without the lock, as the placement side takes its own.
    std::erase_if(unanswered, [this](const Vm& vm) { return Awaited(vm.vmId, vm.hostId); });
    if (unanswered.empty()) return;
    std::vector<SentCommand> done;  // released after the lock
    KvxMutex::Locker guard(_sentLock.GetPtr());
    for (const Vm& vm : unanswered) {
        // Unless written again meanwhile, or answered.
        auto at = _sentAt.find(vm.vmId);
        if (at != _sentAt.end() && at->second.serial == vm.serial && at->second.hostId == vm.hostId)
            UnawaitLocked(vm.vmId, done);
    }
}

void ExecutionManagerImpl::SchedulePrune() {
    Ref<Quillet::WeakLink> link;
    GetWeakLink(link);
    _peers.timer(
        [link] {
            Ref<ExecutionManagerImpl> self;
            if (link->ResolveAs(self)) self->RunPrune();
        },
        _prunePeriodUs);
}

void ExecutionManagerImpl::RunPrune() {
    ForgetGivenUp();
    WithdrawRunningElsewhere();
    bool again = false;
    {
        KvxMutex::Locker guard(_sentLock.GetPtr());
        again = _prunePending = !_sent.empty();
    }
    if (again) SchedulePrune();
}

void ExecutionManagerImpl::HostRemoved(const std::string& hostId) {
    SentToHost dropped;  // released after the lock
    bool held = false;
    {
        KvxMutex::Locker guard(_sentLock.GetPtr());
        auto host = _sent.find(hostId);
        if (host == _sent.end()) return;
        for (auto& [serial, sent] : host->second) {
            UnindexLocked(hostId, sent);
            // Told of its leaving on this connection, the host stands by the
            // command until it reads that; a power-on it sent may land after.
            if (sent.command->GetPlacementType() != kVmFailover || sent.on->IsClosed()) {
                dropped.emplace(serial, std::move(sent));
                continue;
            }
            for (const std::string& vm : sent.unanswered)
                _holds.Add(vm, hostId, sent.sentUs + _executionTimeoutUs);
            held = held || !sent.unanswered.empty();
            _heldCommands[hostId].emplace(serial, std::move(sent));
        }
        _sent.erase(host);
    }
    if (held) HoldsChanged();
}

std::set<std::string> ExecutionManagerImpl::HeldOnOpenConnectionsLocked(const SentToHost& sent) {
    std::set<std::string> held;
    for (const auto& [serial, command] : sent)
        if (command.command->GetPlacementType() == kVmFailover && !command.on->IsClosed())
            held.insert(command.unanswered.begin(), command.unanswered.end());
    return held;
}

std::set<std::string> ExecutionManagerImpl::HeldByRemovedHost(const std::string& hostId) {
    std::set<std::string> held = _holds.HeldBy(hostId, _peers.nowUs());
    KvxMutex::Locker guard(_sentLock.GetPtr());
    if (auto host = _sent.find(hostId); host != _sent.end()) {
        std::set<std::string> open = HeldOnOpenConnectionsLocked(host->second);
        held.insert(open.begin(), open.end());
    }
    return held;
}

RemovedHostHolds::ByVm ExecutionManagerImpl::RemovedHolds() {
    ExpireHolds();
    return _holds.All();
}

void ExecutionManagerImpl::ExpireHolds() {
    // Past its time a hold only keeps its host from being waited for, for
    // the passes that place its VM anew.
    if (!_holds.Expire(_peers.nowUs(), _executionTimeoutUs)) return;
    {
        SentToHost dropped;  // released after the lock
        KvxMutex::Locker guard(_sentLock.GetPtr());
        const RemovedHostHolds::ByVm holds = _holds.All();
        for (auto host = _heldCommands.begin(); host != _heldCommands.end();) {
            for (auto sent = host->second.begin(); sent != host->second.end();) {
                std::erase_if(sent->second.unanswered,
                              [&](const std::string& vm) { return !holds.count(vm); });
                if (!sent->second.unanswered.empty()) {
                    ++sent;
                    continue;
                }
                dropped.emplace(sent->first, std::move(sent->second));
                sent = host->second.erase(sent);
            }
            host = host->second.empty() ? _heldCommands.erase(host) : std::next(host);
        }
    }
    if (_peers.schedule) {
        Ref<ExecutionManagerImpl> self(this);
        _peers.schedule([self] { self->HoldsChanged(); }, 0);
    }
}

std::string ExecutionManagerImpl::RemovedHostOn(MsgConnection* connection) {
    std::string found;
    {
        KvxMutex::Locker guard(_sentLock.GetPtr());
        // The master may take the host's update before its own removal of
        // the host has reached this manager.
        for (const auto* hosts : {&_heldCommands, &_sent})
            for (const auto& [hostId, records] : *hosts)
                for (const auto& [serial, sent] : records)
                    if (found.empty() && sent.on.GetPtr() == connection) found = hostId;
    }
    // A slave's earlier connection is no removed host's.
    if (!found.empty() && _peers.slaveConnection && _peers.slaveConnection(found)) return {};
    return found;
}

bool ExecutionManagerImpl::ProcessRemovedHostUpdate(const std::string& hostId,
                                                    MsgConnection* connection,
                                                    const MsgLib::Msg& msg) {
    Ref<ExecutionCommandUpdate> update;
    if (!ReceiveExecutionUpdateMsg(msg, update)) return false;
    std::map<std::string, std::string> failed;
    bool released = false;
    {
        std::vector<SentCommand> done;  // released after the lock
        KvxMutex::Locker guard(_sentLock.GetPtr());
        // Awaited from that connection still (the removal has not reached
        // this manager yet), or held for the host since.
        auto onConnection = [&](const SentToHost& records, const std::string& vm) {
            return std::any_of(records.begin(), records.end(), [&](const auto& entry) {
                return entry.second.on.GetPtr() == connection &&
                       entry.second.unanswered.count(vm);
            });
        };
        auto sent = _sent.find(hostId);
        auto held = _heldCommands.find(hostId);
        for (const auto& [vm, fault] : update->failedVms) {
            if (sent != _sent.end() && onConnection(sent->second, vm)) {
                UnawaitLocked(vm, done);
                sent = _sent.find(hostId);  // the host's records may have gone with it
            } else if (held != _heldCommands.end() && onConnection(held->second, vm)) {
                for (auto& [serial, record] : held->second) record.unanswered.erase(vm);
                released = _holds.Release(vm) || released;
            } else {
                continue;
            }
            failed.emplace(vm, fault);
        }
        if (held != _heldCommands.end()) {
            std::erase_if(held->second,
                          [](const auto& entry) { return entry.second.unanswered.empty(); });
            if (held->second.empty()) _heldCommands.erase(held);
        }
    }
    for (const auto& [vm, fault] : failed)
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Vm %1 is not started by %2, which left the cluster: it is placed anew. "
                    "FaultType: %3",
                    vm, hostId, fault);
    if (!failed.empty()) FailPlacement(update->placementType, hostId, failed, update->opId);
    if (released) HoldsChanged();
    return true;
}

void ExecutionManagerImpl::HostStateChanged() {
    if (_clusterState.load(std::memory_order_relaxed) != kMaster || !_peers.schedule) return;
    // Off the notification's thread, after the inventory has taken the
    // change; one check for a burst of changes.
    if (_withdrawCheckPending.exchange(true)) return;
    Ref<ExecutionManagerImpl> self(this);
    _peers.schedule(
        [self] {
            self->_withdrawCheckPending = false;
            self->WithdrawRunningElsewhere();
        },
        0);
}

void ExecutionManagerImpl::WithdrawRunningElsewhere() {
    if (_clusterState.load(std::memory_order_relaxed) != kMaster || !_peers.mayRunElsewhere)
        return;
    std::vector<UnansweredVm> candidates = Unanswered(false);
    // Asked without the lock, as the inventory takes its own.
    std::erase_if(candidates, [this](const UnansweredVm& vm) {
        return !_peers.mayRunElsewhere(vm.vmId, vm.hostId);
    });
    if (candidates.empty()) return;
    // By host, the connection and each command's withdrawal.
    std::map<std::string, std::pair<Ref<MsgConnection>, std::map<uint64_t, ExecutionWithdrawal>>>
        sending;
    for (const UnansweredVm& vm : candidates) {
        auto& [connection, withdrawals] = sending[vm.hostId];
        if (!connection && _peers.slaveConnection) connection = _peers.slaveConnection(vm.hostId);
        // Not live now: tried again on the next change.
        if (!connection || connection->IsClosed()) continue;
        withdrawals[vm.serial].vmIds.push_back(vm.vmId);
    }
    {
        KvxMutex::Locker guard(_sentLock.GetPtr());
        for (auto& [hostId, to] : sending) {
            auto host = _sent.find(hostId);
            for (auto& [serial, withdrawal] : to.second) {
                SentCommand* sent = nullptr;
                if (host != _sent.end()) {
                    auto found = host->second.find(serial);
                    if (found != host->second.end()) sent = &found->second;
                }
                // Answered meanwhile, in full or in part; an FT secondary's
                // start powers on no VM of its own.
                if (sent && sent->command->GetPlacementType() != kVmFailover) sent = nullptr;
                std::erase_if(withdrawal.vmIds, [sent](const std::string& vm) {
                    return !sent || !sent->unanswered.count(vm);
                });
                if (!sent) continue;
                withdrawal.commandId = sent->command->GetCommandId();
                sent->withdrawn.insert(withdrawal.vmIds.begin(), withdrawal.vmIds.end());
            }
        }
    }
    for (const auto& [hostId, to] : sending)
        for (const auto& [serial, withdrawal] : to.second)
            if (!withdrawal.vmIds.empty()) SendWithdrawal(withdrawal, hostId, *to.first);
}

void ExecutionManagerImpl::SlaveLive(const std::string& hostId) {
    if (_clusterState.load(std::memory_order_relaxed) != kMaster) return;
    Ref<MsgConnection> connection = _peers.slaveConnection ? _peers.slaveConnection(hostId) : nullptr;
    if (!connection || connection->IsClosed()) return;
    // Back in the cluster, a host that left it answers for itself: what was
    // held for it is awaited from it again, and goes to it below as what an
    // earlier connection of its carried (its agent may have started anew).
    bool released = false;
    {
        KvxMutex::Locker guard(_sentLock.GetPtr());
        released = _holds.ReleaseHost(hostId);
        if (auto held = _heldCommands.find(hostId); held != _heldCommands.end()) {
            for (auto& [serial, sent] : held->second) {
                for (const std::string& vm : sent.unanswered)
                    if (!_sentAt.count(vm)) _sentAt[vm] = {hostId, serial};
                _sent[hostId].emplace(serial, std::move(sent));
            }
            _heldCommands.erase(held);
        }
    }
    if (released)
        HoldsChanged();
    else if (!_holds.Empty())
        SendHolds(*connection);
    // Written whole to a connection the slave has left, a command may never
    // have been read, with no error anywhere. The slave gets it again under
    // the same id: one it still has is refused as a duplicate, one whose VM
    // already runs there finds it powered on; neither runs a VM twice.
    std::vector<SentCommand> earlier;
    {
        KvxMutex::Locker guard(_sentLock.GetPtr());
        auto host = _sent.find(hostId);
        if (host == _sent.end()) return;
        for (auto sent = host->second.begin(); sent != host->second.end();) {
            if (sent->second.on == connection) {
                ++sent;
                continue;
            }
            UnindexLocked(hostId, sent->second);
            earlier.push_back(std::move(sent->second));
            sent = host->second.erase(sent);
        }
        if (host->second.empty()) _sent.erase(host);
    }
    for (const SentCommand& sent : earlier)
        if (Ref<ExecutionCommand> again = StillAwaited(sent, hostId))
            Resend(*again, sent.withdrawn, hostId, *connection);
}

void ExecutionManagerImpl::Resend(ExecutionCommand& command,
                                  const std::set<std::string>& withdrawn,
                                  const std::string& hostId, MsgConnection& connection) {
    QUILLET_LOG(ExecutionLogger(), Level::Info,
                "Resending execution command %1 to slave %2 on its new connection",
                command.GetCommandId(), hostId);
    WriteCommand(command, hostId, connection);
    // The slave may have had neither: left out, such a VM would be awaited
    // from a live slave that never answers for it. Its withdrawal follows
    // the command on the same connection, before any power-on of it.
    ExecutionWithdrawal withdrawal{command.GetCommandId(), {}};
    for (const std::string& vm : command.GetVmIds())
        if (withdrawn.count(vm)) withdrawal.vmIds.push_back(vm);
    if (withdrawal.vmIds.empty()) return;
    {
        KvxMutex::Locker guard(_sentLock.GetPtr());
        for (const std::string& vm : withdrawal.vmIds) {
            auto at = _sentAt.find(vm);
            if (at == _sentAt.end() || at->second.hostId != hostId) continue;
            auto host = _sent.find(hostId);
            if (host == _sent.end()) continue;
            auto sent = host->second.find(at->second.serial);
            if (sent != host->second.end()) sent->second.withdrawn.insert(vm);
        }
    }
    SendWithdrawal(withdrawal, hostId, connection);
}

void ExecutionManagerImpl::SendWithdrawal(const ExecutionWithdrawal& withdrawal,
                                          const std::string& hostId, MsgConnection& connection) {
    for (const std::string& vm : withdrawal.vmIds)
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Withdrawing vm %1 of command %2 from slave %3: it may run on another host",
                    vm, withdrawal.commandId, hostId);
    try {
        Ref<MsgLib::Msg> msg;
        EncodeExecutionMsg(withdrawal, msg);
        connection.Send(msg.GetPtr());
    } catch (const std::exception& e) {
        // The slave's answer still comes; its power-on may then have met
        // the other host's lock.
        QUILLET_LOG(ExecutionLogger(), Level::Error,
                    "Failed to send the withdrawal of command %1 to slave %2, %3",
                    withdrawal.commandId, hostId, e.what());
    }
}

void ExecutionManagerImpl::SendFailed(ExecutionCommand& command, const std::string& hostId,
                                      const std::string& reason) {
    QUILLET_LOG(ExecutionLogger(), Level::Error,
                "Failed to send execution command to slave %1, %2 - PM will attempt another "
                "placement",
                hostId, reason);
    FailCommand(command, hostId, kHostConnectFault);
}

void ExecutionManagerImpl::FailCommand(ExecutionCommand& command, const std::string& hostId,
                                       const std::string& faultType) {
    std::map<std::string, std::string> failed;
    for (const std::string& vmId : command.GetVmIds()) failed[vmId] = faultType;
    FailPlacement(command.GetPlacementType(), hostId, failed, command.GetCommandId());
}

void ExecutionManagerImpl::OnActionCompleted(const Ref<CommandAction>& action) {
    if (!action->GetHostServiceVmId().empty()) MonitorVm(action->GetHostServiceVmId(), false);
    _withdrawals.Answered(action->GetVmId(), action->GetOpId());
    ProcessActionCompletion(action);
}

void ExecutionManagerImpl::ProcessActionCompletion(const Ref<CommandAction>& action) {
    if (action->GetAbortReason() == kSameActionScheduled) return;
    if (action->GetAbortReason() == kSameActionEnded) {
        // The master, unsure the slave had the command, sent it again: the
        // outcome of its action answers once more (a master that had it
        // already drops it), and no second run meets a restart it placed.
        if (Ref<CommandAction> ended = _scheduler->EndedAction(action->GetVmId()))
            ReportOutcome(ended);
        return;
    }
    std::vector<std::string> answered = _scheduler->RemoveAction(action);
    auto* failover = dynamic_cast<FailoverAction*>(action.GetPtr());
    if (failover && failover->UnregistersOnCompletion()) {
        QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                    "Unregister VM async task for failure post registration scheduled for %1",
                    action->GetVmId());
        QueueUnregister(Ref<FailoverAction>(failover));
    }
    uint32_t delaySeconds = 0;
    if (action->ShouldRetry(&_retryPolicy, delaySeconds)) {
        Ref<VmPlacementActionScheduler> scheduler = _scheduler;
        Ref<CommandAction> retried = action;
        _peers.schedule([scheduler, retried] { scheduler->ReAddAction(retried); },
                        int64_t(delaySeconds) * 1000000);
        return;
    }
    _scheduler->NoteEnded(action, std::move(answered));
    ReportOutcome(action);
}

void ExecutionManagerImpl::ReportOutcome(const Ref<CommandAction>& action) {
    const uint32_t state = _clusterState.load(std::memory_order_relaxed);
    if (state == kMaster) {
        if (action->Succeeded()) {
            QUILLET_LOG(ExecutionLogger(), Level::Info, "Placement completed for %1",
                        action->GetVmId());
        } else {
            FailPlacement(action->GetPlacementType(), kLocalHost,
                          {{action->GetVmId(), action->GetFaultType()}}, action->GetOpId());
        }
    } else {
        // One that finishes while the agent elects is kept for the master it
        // is a slave of next: its command, if sent again by then, was refused
        // as a duplicate of this action, and nothing else would report it.
        KvxMutex::Locker guard(_lock.GetPtr());
        Ref<ExecutionCommandUpdate>& update = _pendingUpdates[action->GetPlacementType()];
        if (!update) {
            update = new ExecutionCommandUpdate;
            update->placementType = action->GetPlacementType();
            update->hostId = _peers.myHostId ? _peers.myHostId() : "";
            update->opId = action->GetOpId();
        }
        if (action->Succeeded())
            update->completedVms.insert(action->GetVmId());
        else
            update->failedVms[action->GetVmId()] = action->GetFaultType();
        // Read under the lock, which the slave state takes after it is set:
        // either this arms the timer or becoming a slave does.
        if (_clusterState.load(std::memory_order_relaxed) == kSlave) ArmUpdateTimerLocked();
    }
}

void ExecutionManagerImpl::LeavingCluster(MsgConnection* connection) {
    if (!connection || _clusterState.load(std::memory_order_relaxed) != kSlave) return;
    // A failover held in a registration or a reconfiguration powers nothing
    // on once withdrawn; any other may have its power-on out, or send it
    // before it reads that this host left, and the master waits for it.
    for (const Ref<CommandAction>& action : _scheduler->Running())
        if (auto* failover = dynamic_cast<FailoverAction*>(action.GetPtr()))
            failover->Withdraw(kHostConnectFault, "this host left the cluster");
    // The failures waiting for the batch go now, while the master still
    // reads this connection; the starts stay, to be stopped as this host
    // leaves the election (StopUnreportedStarts).
    std::vector<Ref<ExecutionCommandUpdate>> failures;
    {
        KvxMutex::Locker guard(_lock.GetPtr());
        for (auto& [type, pending] : _pendingUpdates) {
            if (pending->failedVms.empty()) continue;
            Ref<ExecutionCommandUpdate> update(new ExecutionCommandUpdate(*pending));
            update->completedVms.clear();
            pending->failedVms.clear();
            failures.push_back(update);
        }
        std::erase_if(_pendingUpdates, [](const auto& entry) {
            return entry.second->completedVms.empty() && entry.second->failedVms.empty();
        });
    }
    for (const Ref<ExecutionCommandUpdate>& update : failures) {
        QUILLET_LOG(ExecutionLogger(), Level::Info,
                    "This host left the cluster: telling the master of %1 failovers that power "
                    "nothing on here",
                    update->failedVms.size());
        try {
            Ref<MsgLib::Msg> msg;
            EncodeExecutionMsg(*update, msg);
            connection->Send(msg.GetPtr());
        } catch (const std::exception& e) {
            // The master then waits for them until the execution times out.
            QUILLET_LOG(ExecutionLogger(), Level::Error,
                        "Failed to send command update to master: %1", e.what());
        }
    }
}

void ExecutionManagerImpl::HoldsChanged() {
    const int64_t now = _peers.nowUs();
    if (_peers.writeHolds) _peers.writeHolds(_holds.FileText(now));
    const RemovedHostHolds::ByVm holds = _holds.All();
    if (_peers.holdsChanged) {
        std::map<std::string, std::string> hostOfVm;
        for (const auto& [vm, hold] : holds) hostOfVm.emplace(vm, hold.hostId);
        _peers.holdsChanged(hostOfVm);
    }
    if (_clusterState.load(std::memory_order_relaxed) != kMaster || !_peers.liveSlaves) return;
    for (const auto& [hostId, connection] : _peers.liveSlaves())
        if (connection && !connection->IsClosed()) SendHolds(*connection);
}

void ExecutionManagerImpl::SendHolds(MsgConnection& connection) {
    try {
        Ref<MsgLib::Msg> msg;
        Brix::Cluster::EncodeCountedText(kExecutionHoldMsg, _holds.MessageText(_peers.nowUs()),
                                         msg);
        connection.Send(msg.GetPtr());
    } catch (const std::exception& e) {
        // The slave has them at its next join, or by the next change.
        QUILLET_LOG(ExecutionLogger(), Level::Error,
                    "Failed to send the holds for hosts that left the cluster: %1", e.what());
    }
}

bool ExecutionManagerImpl::ProcessHoldMsg(bool fromCurrentMaster, const MsgLib::Msg& msg) {
    if (!fromCurrentMaster) {
        QUILLET_LOG(ExecutionLogger(), Level::Error,
                    "Dropping QELExecutionHoldMsg from a host that is not the master");
        return false;
    }
    std::string text;
    uint64_t expected = 0;
    RemovedHostHolds::ByVm holds;
    if (Brix::Cluster::DecodeCountedText(msg, text, expected) !=
            Brix::Cluster::CountedTextStatus::Ok ||
        !RemovedHostHolds::ParseMessage(text, _peers.nowUs(), holds)) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Bad QELExecutionHoldMsg content");
        return false;
    }
    if (_holds.Replace(std::move(holds))) HoldsChanged();
    return true;
}

void ExecutionManagerImpl::StopUnreportedStarts() {
    std::vector<std::string> started;
    {
        KvxMutex::Locker guard(_lock.GetPtr());
        auto pending = _pendingUpdates.find(kVmFailover);
        if (pending == _pendingUpdates.end()) return;
        for (const std::string& vm : pending->second->completedVms) {
            started.push_back(vm);
            pending->second->failedVms[vm] = kHostConnectFault;
        }
        pending->second->completedVms.clear();
    }
    for (const std::string& vm : started) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Vm %1 was started here for a master that has not heard of it, and this "
                    "host left the cluster - stopping it",
                    vm);
        if (_peers.stopStarted) _peers.stopStarted(vm);
    }
}

void ExecutionManagerImpl::ArmUpdateTimerLocked() {
    if (_updateTimerArmed) return;
    _updateTimerArmed = true;
    Ref<ExecutionManagerImpl> self(this);
    _peers.schedule([self] { self->SendPendingUpdates(); },
                    int64_t(_retryPolicy.updateBatchIntervalSeconds) * 1000000);
}

void ExecutionManagerImpl::RequeueUpdateLocked(const Ref<ExecutionCommandUpdate>& update) {
    Ref<ExecutionCommandUpdate>& pending = _pendingUpdates[update->placementType];
    if (pending) {
        update->completedVms.insert(pending->completedVms.begin(), pending->completedVms.end());
        for (const auto& [vmId, fault] : pending->failedVms) update->failedVms[vmId] = fault;
    }
    pending = update;
}

void ExecutionManagerImpl::SendPendingUpdates() {
    if (_clusterState.load(std::memory_order_relaxed) != kSlave) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning, "Not a slave, give up");
        return;
    }
    Ref<Brix::Cluster::ClusterMaster> master = _peers.master ? _peers.master() : nullptr;
    if (!master || !master->connection) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning, "Error retrieving master");
        // Still a slave, but the cluster names no master's connection at the
        // moment: try again at the next interval, as no state change may come
        // to arm the timer.
        KvxMutex::Locker guard(_lock.GetPtr());
        _updateTimerArmed = false;
        if (!_pendingUpdates.empty()) ArmUpdateTimerLocked();
        return;
    }
    std::map<int32_t, Ref<ExecutionCommandUpdate>> sending;
    {
        KvxMutex::Locker guard(_lock.GetPtr());
        _updateTimerArmed = false;
        sending.swap(_pendingUpdates);
    }
    std::vector<Ref<ExecutionCommandUpdate>> unsent;
    for (const auto& [type, update] : sending) {
        try {
            Ref<MsgLib::Msg> msg;
            EncodeExecutionMsg(*update, msg);
            master->connection->Send(msg.GetPtr());
            QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Sent command update to master");
        } catch (const std::exception& e) {
            QUILLET_LOG(ExecutionLogger(), Level::Error, "Failed to send command update to master: %1",
                        e.what());
            unsent.push_back(update);
        }
    }
    // The master would otherwise never learn these VMs' outcome; they go
    // out again with the next batch.
    if (unsent.empty()) return;
    KvxMutex::Locker guard(_lock.GetPtr());
    for (const auto& update : unsent) RequeueUpdateLocked(update);
    ArmUpdateTimerLocked();
}

void ExecutionManagerImpl::QueueUnregister(const Ref<FailoverAction>& action) {
    // An action that registered nothing unregisters nothing: its VM's
    // registration, if any, is not going.
    const std::string vmId = action->RegisteredByUs() ? action->GetVmId() : std::string();
    if (!vmId.empty()) {
        KvxMutex::Locker guard(_interruptLock.GetPtr());
        ++_unregistering[vmId];
    }
    Ref<ExecutionManagerImpl> self(this);
    auto work = [self, action, vmId] {
        struct Ended {
            ExecutionManagerImpl& manager;
            const std::string& vmId;
            ~Ended() {
                if (vmId.empty()) return;
                KvxMutex::Locker guard(manager._interruptLock.GetPtr());
                auto entry = manager._unregistering.find(vmId);
                if (entry != manager._unregistering.end() && --entry->second <= 0)
                    manager._unregistering.erase(entry);
            }
        } ended{*self, vmId};
        action->UnregisterAfterFailure();
    };
    if (_peers.queueUnregister)
        _peers.queueUnregister(std::move(work));
    else
        work();
}

bool ExecutionManagerImpl::Unregistering(const std::string& vmId) {
    KvxMutex::Locker guard(_interruptLock.GetPtr());
    return _unregistering.count(vmId) != 0;
}

void ExecutionManagerImpl::LumdNotAnswering() {
    for (const Ref<CommandAction>& action : _scheduler->Running())
        if (auto* failover = dynamic_cast<FailoverAction*>(action.GetPtr())) failover->Withdraw();
}

std::string ExecutionManagerImpl::CurrentMaster(uint32_t state) {
    if (state == kMaster) return _peers.myHostId ? _peers.myHostId() : "";
    // The cluster may name its master before the state reaches this manager.
    Ref<Brix::Cluster::ClusterMaster> current = _peers.master ? _peers.master() : nullptr;
    return current ? current->hostId : std::string();
}

bool ExecutionManagerImpl::IsMaster() const {
    return _clusterState.load(std::memory_order_relaxed) == kMaster;
}

bool ExecutionManagerImpl::IssuedByMaster(const std::string& opId, uint64_t masterSession) {
    const uint32_t state = _clusterState.load(std::memory_order_relaxed);
    const std::string master = CurrentMaster(state);
    if (master.empty() || opId.rfind(master + ":", 0) != 0) return false;
    return state == kMaster || (masterSession != 0 && masterSession == CurrentSession());
}

void ExecutionManagerImpl::SetClusterState(uint32_t state) {
    _clusterState.store(state, std::memory_order_relaxed);
    if (state != kMaster) {
        // The holds stay: this agent may be the next master, or another one
        // that this agent's master tells them.
        std::map<std::string, SentToHost> dropped, held;  // released after the lock
        KvxMutex::Locker guard(_sentLock.GetPtr());
        dropped.swap(_sent);
        held.swap(_heldCommands);
        AwaitedIndex().swap(_sentAt);
    } else {
        // Those this agent knows of (its former master's, or its own
        // former process's) bind it as master now.
        HoldsChanged();
    }
    if (state == kSlave) {
        // What waited through the election goes to the new master; a timer
        // that fired meanwhile gave up and left nothing armed.
        KvxMutex::Locker guard(_lock.GetPtr());
        _updateTimerArmed = false;
        if (!_pendingUpdates.empty()) ArmUpdateTimerLocked();
    }
    if (state != kSlave && state != kMaster) {
        if (_peers.leftCluster && _peers.leftCluster()) StopUnreportedStarts();
        return;
    }
    // A new master knows nothing of the commands of the one before; an action
    // of those that has not started would run behind its back, while it may
    // place the VM elsewhere. One that runs already is reported as it ends.
    const std::string master = CurrentMaster(state);
    if (master.empty()) return;
    for (const Ref<CommandAction>& action : _scheduler->DropPendingNotIssuedBy(master))
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Dropping pending action %1 of vm %2: its master is no longer the master",
                    action->GetOpId(), action->GetVmId());
}

void ExecutionManagerImpl::ApplyClusterConfig(const HovaOptions& options) {
    {
        KvxMutex::Locker guard(_lock.GetPtr());
        QUILLET_LOG(ExecutionLogger(), Level::Info, "Update _hovaOptions");
        _hovaOptions = options;
    }
    const int32_t limit = options.perHostConcurrentFailoversLimit;
    _scheduler->SetMaxConcurrency(kVmFailover,
                                  limit < 1 ? kDefaultConcurrentFailovers : uint32_t(limit));
}

void ExecutionManagerImpl::HandleExecutionInterrupt(const std::string& vmId,
                                                    const std::string& lumdVmId, bool unregistered,
                                                    Zund::Vm::QuestionInfo* question) {
    if (question) {
        AnswerVmQuestion(vmId, question, _peers.questions);
    } else if (unregistered) {
        QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Vm with lumdId %1 is unregistered", lumdVmId);
        KvxMutex::Locker guard(_interruptLock.GetPtr());
        auto entry = _monitoredVms.find(lumdVmId);
        if (entry != _monitoredVms.end()) entry->second = false;
    }
}

void ExecutionManagerImpl::MonitorVm(const std::string& lumdVmId, bool monitor) {
    KvxMutex::Locker guard(_interruptLock.GetPtr());
    if (!monitor) {
        _monitoredVms.erase(lumdVmId);
    } else if (_monitoredVms.count(lumdVmId)) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning, "Vm is already monitored lumdVmId = %1",
                    lumdVmId);
    } else {
        _monitoredVms[lumdVmId] = true;
    }
}

bool ExecutionManagerImpl::IsVmMonitored(const std::string& lumdVmId) {
    KvxMutex::Locker guard(_interruptLock.GetPtr());
    auto entry = _monitoredVms.find(lumdVmId);
    return entry != _monitoredVms.end() && entry->second;
}

bool ExecutionManagerImpl::HasRunningAction(const std::string& vmId) {
    return _scheduler->HasRunningAction(vmId);
}

void ExecutionManagerImpl::Dump(Quillet::Writer& out) {
    WriteText(out, "\n MODULE = ExecutionManagerImpl\n");
    WriteText(out, Quillet::FormatString("\t _updateBatchIntervalSeconds = %1\n",
                                         _retryPolicy.updateBatchIntervalSeconds));
    WriteText(out, "\n VmPlacement Actions:\n");
    _scheduler->Dump(out);
    const int64_t now = _peers.nowUs();
    WriteText(out, "\t Held for hosts that left the cluster\n");
    for (const auto& [vm, hold] : _holds.All())
        WriteText(out, Quillet::FormatString("\t\t %1 by %2, %3 s left\n", vm, hold.hostId,
                                             std::max<int64_t>(0, hold.untilUs - now) / 1000000));
    KvxMutex::Locker guard(_lock.GetPtr());
    WriteText(out, "\t Pending Updates to Master\n");
    for (const auto& [type, update] : _pendingUpdates) {
        std::string text;
        update->Serialize(text);
        WriteText(out, Quillet::FormatString("\t\t %1\n", text));
    }
}

std::vector<QelModuleRow> ExecutionModuleRows(Ref<Brix::AgentContext> context) {
    return {{"execution", [context] { return ExecutionManagerImpl::Init(context); },
             QelModuleRow::OnFailure::Silent, QelModulePosition::Execution}};
}

}  // namespace Brix::Execution
