// The placement module's start: the agent's manager, its data source, the
// placement service with both engines, the notification listeners, and the
// placement sides that the policies and the agent service reach. One
// module per agent context, installed into its peers.

#include "brix/qel/placement/PlacementModule.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "brix/public/ClusterConfigChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/InventoryManager.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/placement/PlacementDataSource.h"
#include "brix/qel/placement/PlacementLoggers.h"
#include "brix/qel/placement/PlacementManager.h"
#include "brix/qel/placement/RemotePlacementEngine.h"
#include "brix/qel/placement/ReservationChecks.h"
#include "brix/qel/policies/LocalVmcpPolicy.h"
#include "brix/qel/policies/PolicyManager.h"
#include "brix/qel/service/QelDump.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/KvxConfig.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Brix::Notifications::Notification;
using Quillet::Ref;

namespace Brix::Placement {

namespace {

Quillet::Service::Logger* Log() { return GetPlacementLogger(); }

// Microseconds in a second: settings read in seconds are multiplied by it before they go to parts
// that count in microseconds, so a qel.RpePlacementTimeout of 15 is passed on as 15,000,000.
constexpr int64_t kUs = 1000000;


// Declared ahead of its definition because the pointer below and the listeners' code come before
// the struct itself.
struct Module;
// The last module made, the process singleton's; each agent's is in its peers.
std::atomic<Module*> g_module{nullptr};

// Turns bus notifications into calls on the placement manager and the reservation manager, and
// keeps no state of its own. It holds plain references, so both managers must outlive it; the
// Module that owns all three sees to that. A new kind of notification needs a base class here, a
// Handle override and an AddListener call in Init; without the last, the handler is not called by
// the bus.
class Listeners : public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
                  public Notifications::NotificationHandler<Notifications::VmReservationRequest>,
                  public Notifications::NotificationHandler<Notifications::VmStateChange>,
                  public Notifications::NotificationHandler<Notifications::ClusterConfigChange>,
                  public Notifications::NotificationHandler<Notifications::CompatListChange>,
                  public Notifications::NotificationHandler<Notifications::HostStateChange>,
                  public Notifications::NotificationHandler<Notifications::DumpStateChange>,
                  public Notifications::NotificationHandler<Notifications::DsStateChange>,
                  public Quillet::ObjectImpl {
  public:
    Listeners(PlacementManager& manager, Vmcp::VmcpVmReservationManagerImpl& reservations)
        : _manager(manager), _reservations(reservations) {}
    // Changes are applied in the order they arrived, so the last state of a batch is the one that
    // stands. For each change the reservation manager learns the state before the placement
    // manager does.
    void Handle(const Notification<Notifications::ClusterStateChange>* n) override {
        for (const auto& change : n->changes) {
            _reservations.SetClusterState(change->state);
            _manager.SetClusterState(change->state);
        }
    }
    void Handle(const Notification<Notifications::VmReservationRequest>* n) override {
        for (const auto& change : n->changes)
            _reservations.ProcessVmReservationRequest(change->placementTypes, change->hostId,
                                                      change->issueTime);
    }
    // Only the reservation manager takes VM changes from here; the placement manager gets none
    // through this listener.
    void Handle(const Notification<Notifications::VmStateChange>* n) override {
        _reservations.HandleVmStateChanges(n->changes);
    }
    void Handle(const Notification<Notifications::ClusterConfigChange>* n) override {
        for (const auto& change : n->changes) _manager.ApplyClusterConfig(change->config, change->options);
    }
    void Handle(const Notification<Notifications::CompatListChange>*) override {
        _manager.HandleCompatListChange();
    }
    // The order matters: the reservations take in the host changes first, so the reevaluation that
    // follows runs against reservations that already know of them.
    void Handle(const Notification<Notifications::HostStateChange>* n) override {
        _reservations.HandleHostStateChanges(n->changes);
        _manager.ReevaluateOnHostChanges(n->changes);
    }
    void Handle(const Notification<Notifications::DumpStateChange>* n) override {
        for (const auto& change : n->changes)
            if (change->writer) {
                _manager.Dump(*change->writer);
                _reservations.Dump(*change->writer);
            }
    }
    void Handle(const Notification<Notifications::DsStateChange>* n) override {
        _manager.HandleDsStateChanges(n->changes);
    }

  private:
    PlacementManager& _manager;
    Vmcp::VmcpVmReservationManagerImpl& _reservations;
};

// The agent's timers, in the form the placement's parts take.
std::function<void(int64_t, std::function<void()>)> TimerOf(
    const Ref<Brix::AgentContext>& context) {
    // The closure holds its own reference to the context, so the timers stay reachable as long as
    // any part keeps the function. The arguments swap places here: the delay comes first for the
    // callers, the work first for the timer service.
    return [context](int64_t delayUs, std::function<void()> work) {
        context->Timers().ScheduleGuardedTimer(std::move(work), delayUs);
    };
}

// Fills the manager's hooks from the agent's context. executeRecommendations and postEvent stay
// unset: the first is supplied later through SetExecuteRecommendations, and without the second
// cluster events go through PostClusterEventToManager.
PlacementManager::Deps ProcessDeps(Inventory::InventoryManager& inventory,
                                   const Ref<Brix::AgentContext>& context) {
    PlacementManager::Deps deps;
    deps.scheduleTimer = TimerOf(context);
    deps.monotonicClock = [context] { return context->MonotonicUs(); };
    // Asked afresh on each call, since the cluster manager may not be there yet when the hook is
    // made. Without one the id is empty, and callers must be ready for that.
    deps.myHostId = [context] {
        std::string id;
        if (auto* cluster = context->Peers().Cluster()) cluster->GetHostId(id);
        return id;
    };
    // The peers are read at the time of the event, so an event manager installed after this module
    // is still found.
    deps.events = [context] { return context->Peers().Events(); };
    deps.requestDump = [context](uint32_t reason) {
        Brix::Service::DumpQelState::RequestDump(context->Peers(), reason);
    };
    // Unlike the cluster id above, this name is copied once and does not follow a later change in
    // the inventory.
    deps.localHostName = inventory.GetLocalHostId();
    deps.inventory = &inventory;
    // Only this implementation offers QueueVmChanges. With any other inventory the hook stays
    // empty and no changes are queued. The closure keeps a plain pointer, so the inventory must
    // live as long as the manager.
    if (auto* impl = dynamic_cast<Inventory::InventoryManagerImpl*>(&inventory))
        deps.queueVmChanges = [impl](const std::vector<Ref<Notifications::VmStateChange>>& changes) {
            impl->QueueVmChanges(changes);
        };
    return deps;
}

// Sends a reservation result to a slave as a counted text message. False means that nothing was
// sent: no cluster manager, a host that is not among the slaves, or a slave without a connection.
// True means only that the message was handed to the connection, not that the host received it.
bool SendToSlave(Brix::AgentPeers& peers, const std::string& host, const std::string& text) {
    std::map<std::string, Ref<Cluster::ClusterSlave>> slaves;
    if (auto* cluster = peers.Cluster()) cluster->GetSlaves(slaves);
    auto slave = slaves.find(host);
    if (slave == slaves.end() || !slave->second || !slave->second->connection) return false;
    Ref<MsgLib::Msg> msg;
    Cluster::EncodeCountedText(Cluster::QEL_VM_RESERVATION_RESULT_MSG, text, msg);
    slave->second->connection->Send(msg.GetPtr());
    return true;
}

// Null when there is no policy manager, or when its component protection policy is not the local
// implementation; the caller then has nobody on this host to give a result to.
Policies::LocalVmcpPolicy* AgentVmcpPolicy(Brix::AgentPeers& peers) {
    Policies::PolicyManager* policies = peers.Policies();
    return policies ? dynamic_cast<Policies::LocalVmcpPolicy*>(policies->LocalVmcpPolicy().policy)
                    : nullptr;
}

// The service, both engines and the reservation manager, which live as long
// as the process.
struct Module : Brix::PlacementForService {
    // The parts refer to each other in a circle: the data source and the service need the manager,
    // and the manager needs them. The manager is therefore built first without either, and the
    // body sets both once they exist. The closures that capture this reach the parts only when
    // called, so they must not be called before the members they use are built.
    Module(Inventory::InventoryManager& inventory, const Ref<Brix::AgentContext>& context)
        : manager(ProcessDeps(inventory, context)),
          source(manager, inventory),
          reservationManager({TimerOf(context),
                              [context] { return context->MonotonicUs(); },
                              [this](const std::map<std::string, PlacementType>& vms) {
                                  manager.AddVmsToPlace(vms);
                              },
                              [this] { manager.ReevaluateOnHostChanges(true, false, {}); },
                              [this] { return manager.GetMyHostId(); }, inventory.GetLocalHostId(),
                              [this](const std::string& id) { return source.GetVm(id); },
                              [context](const std::string& host, const std::string& text) {
                                  return SendToSlave(context->Peers(), host, text);
                              },
                              [context](const VmReservationResult& result) {
                                  // The master's own component protection asked.
                                  if (auto* vmcp = AgentVmcpPolicy(context->Peers())) {
                                      // The policy takes over the result here; the log line below
                                      // is for a host without such a policy, where the result goes
                                      // no further.
                                      vmcp->ProcessVmReservationResult(result);
                                      return;
                                  }
                                  QUILLET_LOG(Log(), Level::Info,
                                              "Reservation result of %1 VMs for this host is "
                                              "not delivered: no local taker",
                                              result.entries.size());
                              }}),
          reservations(reservationManager, source),
          service({source, reservations, source, manager,
                   [context](std::function<void()> work) {
                       context->Timers().RunNamedWorkItem("Placement", std::move(work));
                   },
                   [context] { return context->UtcUs(); },
                   [context] { return context->MonotonicUs(); },
                   KvxConfig::GetLong(95, "qel.RpeQvpAvailabilityTimeout") * kUs}),
          simple(source, manager),
          remote({[context](const RemotePlacementRequest& request) {
                      return PublishPlacementRequest(context->Peers(), request);
                  },
                  TimerOf(context),
                  [this](PlacementRequestInfo& request) { service.FailOverToSpe(request); },
                  [this] { return manager.LeaveSimpleEngine(); },
                  [this] { manager.ClearAllExecutionHistories(); }, inventory.GetLocalHostId(),
                  [this] { return manager.GetMyHostId(); },
                  KvxConfig::GetLong(15, "qel.RpePlacementTimeout") * kUs}) {
        // These two calls close the circle between the manager, its service and its data source.
        // They run before Init registers the listeners, so no notification finds the manager
        // without them.
        manager.SetPlacementService(service);
        manager.SetDataSource(source);
        ConnectReservations(manager, reservationManager, [context](std::function<void()> work) {
            context->Timers().RunNamedWorkItem("VmcpSendReservationResults", std::move(work));
        });
        // The returned id is kept because SetPlacementUpdate needs it to name the simple engine
        // when it hands an update straight to the service.
        simpleId = service.RegisterPlacementEngine(simple, true, false);
        remoteId = service.RegisterPlacementEngine(remote, false, true);
    }

    // The current engine decides the route. While it is the remote one, the update goes to that
    // engine, which can match it with its own request; otherwise the service processes it under
    // the simple engine's id. The result is true on both routes, so it says nothing about whether
    // the update was applied.
    bool SetPlacementUpdate(const Brix::PlacementUpdate& update) override {
        PlacementResult result = ToResult(update);
        if (service.GetCurrentEngine() == &remote) {
            remote.HandlePlacementUpdate(result);
        } else {
            // The server is judged away: the update is the simple engine's own.
            QUILLET_LOG(Log(), Level::Verbose,
                        "Invoke the placement service to process the placement update from SPE");
            service.ProcessPlacementUpdate(simpleId, result);
        }
        return true;
    }
    void SetHeartBeat() override { service.SetHeartBeat(); }
    void SetFallbackToSpe(const std::string& reason, int32_t publishedRequestId) override {
        QUILLET_LOG(Log(), Level::Verbose, "%1 (request %2)", reason, publishedRequestId);
        // A negative id means that there is no request to fall back from, and the reason is only
        // logged; 0 counts as a real id. Without the test, -1 would become 4294967295 in the cast.
        if (publishedRequestId >= 0) remote.FallBack(static_cast<uint32_t>(publishedRequestId));
    }
    // Read from the manager's options on each call, so a cluster configuration applied later is
    // followed.
    int32_t StmFailoverDelaySecs() override {
        return manager.GetHovaOptions().failoverDelayForSuspendToMemoryVmsSecs;
    }
    // The delay counts from startUs, not from this call. With a delay of 60 seconds and a start 20
    // seconds ago, the VMs are due in 40 seconds. startUs must come from the monotonic clock that
    // the manager uses.
    void AddStmVmRecords(const std::set<std::string>& vms, int32_t delaySecs,
                         int64_t startUs) override {
        std::map<std::string, uint32_t> failovers;
        for (const std::string& vm : vms) failovers.emplace(vm, VmFailover);
        manager.AddVmsWithDelayAt(failovers, delaySecs, startUs);
    }
    void ClearStmDelay(const std::set<std::string>& vms) override {
        manager.ResetNextAttemptTimes(vms);
    }
    // Names the VMs under the failover type, the same one AddStmVmRecords recorded them with. The
    // two must stay in step, or the records made there would not be the ones asked for here.
    void ForgetStmVms(const std::set<std::string>& vms) override {
        std::multimap<std::string, PlacementType> failovers;
        for (const std::string& vm : vms) failovers.emplace(vm, Brix::VmFailover);
        manager.RemoveVms(failovers);
    }

    // Members are built in the order they are declared, whatever the initializer list says. The
    // data source takes the manager, the reservation checks take the reservation manager and the
    // source, and the service takes all of these, so moving a member up would pass on an object
    // that is not yet built.
    PlacementManager manager;
    // Null until Init fills it after construction. This reference keeps the listeners alive, as
    // Init gives the bus a plain pointer.
    Ref<Listeners> listeners;
    PlacementDataSource source;
    Vmcp::VmcpVmReservationManagerImpl reservationManager;
    ReservationChecks reservations;
    PlacementService service;
    SimplePlacementEngine simple;
    RemotePlacementEngine remote;
    uint32_t simpleId = 0;
    uint32_t remoteId = 0;
};

// Guards the contents of the list below; hold it for each search or append.
std::mutex modulesLock;
// The list is made on first use and reached through a pointer, so no destructor takes it away at
// exit while another thread may still search it.
std::vector<Module*>& Modules() {
    static auto* modules = new std::vector<Module*>;  // until the process ends
    return *modules;
}

// The module whose manager is installed in peers; null before its Init.
Module* AgentModule(Brix::AgentPeers& peers) {
    PlacementManager* manager = peers.Placement();
    if (!manager) return nullptr;
    std::lock_guard<std::mutex> hold(modulesLock);
    // Modules are told apart by the address of the manager inside them. A manager in the peers
    // that belongs to no listed module gives null, and Init then builds a new module.
    for (Module* module : Modules())
        if (&module->manager == manager) return module;
    return nullptr;
}

}  // namespace

// Throws without a context and returns false only when the peers have no inventory. A first start
// and a repeated one both return true, so the result does not tell them apart.
bool PlacementManager::Init(Ref<Brix::AgentContext> context,
                            Ref<Brix::PlacementLinks> placement) {
    GetPlacementLogger();
    if (!context) throw std::invalid_argument("PlacementManager::Init: no agent context");
    Inventory::InventoryManager* inventory = context->Peers().Inventory();
    if (!inventory) return false;  // the data source reads the inventory
    // A repeated start must not get as far as the registrations below: a second set of listeners
    // would handle each notification twice. Only the links are installed again, since the caller
    // may bring new ones.
    if (Module* started = AgentModule(context->Peers())) {
        if (placement) placement->Install(started, &started->manager);
        return true;
    }
    auto* module = new Module(*inventory, context);  // lives until the process ends
    PlacementManager& manager = module->manager;
    // Settings are read before the first AddListener, so that the first notification already meets
    // a configured manager.
    manager.ReadSettings();
    module->listeners = new Listeners(manager, module->reservationManager);
    Listeners* listeners = module->listeners.GetPtr();
    Notifications::Bus& bus = context->Notifications();
    bus.AddListener<Notifications::VmStateChange>(listeners);
    bus.AddListener<Notifications::VmReservationRequest>(listeners);
    bus.AddListener<Notifications::ClusterStateChange>(listeners);
    bus.AddListener<Notifications::ClusterConfigChange>(listeners);
    bus.AddListener<Notifications::CompatListChange>(listeners);
    bus.AddListener<Notifications::HostStateChange>(listeners);
    bus.AddListener<Notifications::DumpStateChange>(listeners);
    bus.AddListener<Notifications::DsStateChange>(listeners);
    {
        // The module is listed before its manager is installed in the peers. Whoever finds the
        // manager there can then also find its module through AgentModule.
        std::lock_guard<std::mutex> hold(modulesLock);
        Modules().push_back(module);
    }
    // Set only when a module is made; a repeated Init for another agent's peers leaves it as it
    // is.
    g_module.store(module);
    context->Peers().Install(&manager);
    // The links get two faces of the module: the module itself for the service side, and its
    // manager.
    if (placement) placement->Install(module, &manager);
    return true;
}

// With several agents in one process this is the manager of the module made last, which need not
// be the caller's own.
PlacementManager* PlacementManager::GetInstance() {
    Module* module = g_module.load();
    return module ? &module->manager : nullptr;
}

// Nothing starts here: the row's closure keeps both references and calls Init when the row is run.
// A false from Init, as without an inventory, falls under the Silent failure rule.
std::vector<QelModuleRow> PlacementModuleRows(Ref<Brix::AgentContext> context,
                                              Ref<Brix::PlacementLinks> placement) {
    return {{"placement",
             [context, placement] { return PlacementManager::Init(context, placement); },
             QelModuleRow::OnFailure::Silent, QelModulePosition::Placement}};
}

}  // namespace Brix::Placement
