/*
 * Keeps an agent's tables of hosts, VMs and datastores, and changes them through one work queue.
 * What the host monitors, other modules and slaves report is posted as work items; a typical item
 * takes the inventory lock, applies its change records to the tables, sends the accepted ones on
 * if this agent is a slave, and tells the notification listeners after the lock is released. Reads
 * such as GetVmCopy take the same lock and hand out copies, while the lookup and map upkeep
 * helpers expect it to be held already. Init builds the manager and makes it reachable; Start then
 * brings up the queue, the monitors and the connection, in that order. A new connection empties
 * the tables, and a change of cluster state trims them and may report the whole state again.
 */
#include "bindings/zund/zund.fault.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "brix/qel/events/Notifications.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/DsMonitor.h"
#include "brix/qel/inventory/StatsProviderImpl.h"
#include "brix/qel/inventory/HostMonitor.h"
#include "brix/qel/inventory/VmMonitor.h"
#include "brix/qel/inventory/Simulator.h"
#include "brix/qel/inventory/MasterConnection.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxLroSettings.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

using Brix::Notifications::DsStateChange;
using Brix::Notifications::HostStateChange;
using Brix::Notifications::Notification;
using Brix::Notifications::VmStateChange;
using Brix::HalDsMonitor;
using Brix::HalHostMonitor;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

Quillet::Ref<InventoryManagerImpl> g_manager;  // kept until the process ends

// The other agents' inventories, kept until the process ends as the
// process's is: their peers hold them unowned.
void KeepAgentInventory(Ref<InventoryManagerImpl> manager) {
    static std::mutex lock;
    // Allocated once and not deleted, so no static destructor tears the inventories down at exit
    // while something may still point to them.
    static auto* kept = new std::vector<Ref<InventoryManagerImpl>>;
    std::lock_guard<std::mutex> hold(lock);
    kept->push_back(std::move(manager));
}

// The connection to the master of the agent whose peers these are, while
// it is a slave.
Ref<MsgConnection> MasterConnectionOf(const Brix::AgentPeers& peers) {
    // Null comes back both when no cluster manager is installed and when GetMaster supplies no
    // master, so a caller needs a single test before it sends.
    Brix::Cluster::ClusterManager* cluster = peers.Cluster();
    if (!cluster) return nullptr;
    Ref<Brix::Cluster::ClusterMaster> master;
    cluster->GetMaster(master);
    return master ? master->connection : nullptr;
}

// Used for log texts. A VM whose agentVmType is unset counts as an ordinary one.
const char* KindWord(const Vm& vm) {
    return vm.agentVmType.IsSet() && vm.agentVmType.GetValue() == 1 ? "MOSSEL-Vm" : "Vm";
}

const char* StateName(Brix::ClusterInfo::ClusterState state) {
    // Indexed by the numeric value of the state, so the order must follow the enum. The five names
    // cover 0 to 4; a value of 5 or more gives an empty string instead of a read past the array.
    static const char* const names[] = {"Uninitialized", "Startup", "Slave", "Master",
                                        "IsolatedMaster"};
    return state < std::size(names) ? names[state] : "";
}

// A copy of map[key]; false, out untouched, without an entry.
template <class Map, class Record>
bool CopyOf(const Map& map, const std::string& key, Ref<Record>& out) {
    // Like CopyEntry below, this takes no lock: the caller holds the one that guards the map until
    // the copy is made.
    auto found = map.find(key);
    if (found == map.end()) return false;
    out = new Record(*found->second);
    return true;
}

// Copies of the records of map[key], appended; nothing without an entry.
template <class Map, class Record>
void CopyEntry(const Map& map, const std::string& key, std::vector<Ref<Record>>& out) {
    auto found = map.find(key);
    if (found == map.end()) return;
    for (const Ref<Record>& record : found->second) out.emplace_back(new Record(*record));
}

// Decides in AddVmToHost whether a record goes into _ftVms besides _vms; primary and secondary
// both count.
bool IsFt(const Vm& vm) {
    return vm.vmType == ftPrimary || vm.vmType == ftSecondary;
}

// The cluster manager's, of the datastore of the VM's configuration.
InheritedPowerOffs::Files ClusterPowerOffFiles(Ref<Brix::AgentContext> context) {
    // The three callables are matched by position, so their order has to follow that of Files.
    // Each looks the cluster manager up when it is called, because it may be installed in the
    // peers later than these are made, or be gone by then.
    return {
        [context](const std::string& vmId, std::function<void(uint32_t)> answer) {
            Brix::Cluster::ClusterManager* cluster = context->Peers().Cluster();
            // Without a cluster manager the result is false and answer is not called. Otherwise
            // the status is passed on and the id, which the asker knows already, is dropped.
            return cluster && cluster->CheckIfPowerOffFileExists(
                                  vmId, [answer](const std::string&, uint32_t status) {
                                      answer(status);
                                  });
        },
        [context](const std::string& vmId) {
            if (Brix::Cluster::ClusterManager* cluster = context->Peers().Cluster())
                cluster->RemovePowerOffFile(vmId);
        },
        [context](const std::string& vmId) {
            if (Brix::Cluster::ClusterManager* cluster = context->Peers().Cluster())
                cluster->RemoveLeftPowerOffFile(vmId);
        }};
}

Brix::AgentContext& AgentOf(const Ref<Brix::AgentContext>& context) {
    // Turns a null context into an exception during construction, before anything is read through
    // it.
    if (!context) throw std::invalid_argument("InventoryManagerImpl: no agent context");
    return *context;
}

}  // namespace

// Returns true or throws, as it does for a null context. The manager is reachable through its
// peers when this returns, but its queue and monitors stand still until Start.
bool InventoryManager::Init(Ref<Brix::AgentContext> context) {
    Ref<InventoryManagerImpl> manager(new InventoryManagerImpl(std::move(context)));
    // The closures registered further down capture this reference to the peers and not the
    // manager, so they ask for whatever cluster manager the peers have at the time of the call.
    const Ref<Brix::AgentPeers> peers(&manager->Context().Peers());
    // Publishes the inventory, then the host connection. The destructor withdraws the same two
    // pointers.
    peers->Install(manager.GetPtr());
    peers->Install(&manager->HostConnection());
    manager->ListenForDumps();
    manager->_simulator = Simulator::Create(*manager);
    manager->NotificationBus().AddListener<Brix::Notifications::ClusterConfigChange>(
        manager.GetPtr());
    RegisterChangeMessageListeners(
        manager->Context().Listeners(), manager.GetPtr(),
        [peers](MsgConnection* connection, const SlaveRecordPost& post) {
            // Looked up per record, since the cluster manager may be installed after this
            // registration. False tells the caller that the record was not posted.
            Brix::Cluster::ClusterManager* cluster = peers->Cluster();
            return cluster && cluster->PostSlaveRecord(connection, post);
        });
    // Compared by address: only the agent that uses the process's own peers goes on to set the
    // process-wide hooks.
    if (peers.GetPtr() != &Brix::ProcessAgentPeers()) {
        // One agent of several: its modules reach it through its peers
        // alone, and the process-wide hooks stay as they are.
        KeepAgentInventory(manager);
        return true;
    }
    // The process's agent also serves the callers that have none: the
    // change records applied without an inventory, a slave's changes sent
    // without a connection, and the host objects and SOAP layer reached
    // through HalCnx.
    g_manager = manager;
    SetChangeTarget(manager.GetPtr());
    // The master is asked for again on each call, so a change of master needs no new provider.
    SetMasterConnectionProvider([peers] { return MasterConnectionOf(*peers); });
    HalCnx::Install(&manager->HostConnection());
    return true;
}

// Null until Init has run for the agent with the process's own peers. An agent with peers of its
// own is not found here.
InventoryManager* InventoryManager::GetInstance() {
    return g_manager.GetPtr();
}

// A change is dropped without a log line when there is no master connection. It is called with the
// inventory lock held, as in ProcessDsChanges, and without it, as in the work item of
// QueueVmReservationRequest.
void InventoryManagerImpl::SendToMaster(const Brix::Notifications::Change& change) {
    if (Ref<MsgConnection> master = MasterConnectionOf(_context->Peers()))
        change.SendToMaster(master.GetPtr());
}

InventoryManagerImpl::~InventoryManagerImpl() {
    // The peers do not own what Init installed, so both pointers have to be withdrawn before the
    // objects go away.
    _context->Peers().Uninstall(static_cast<InventoryManager*>(this));
    _context->Peers().Uninstall(_hostConnection.GetPtr());
}

// Members are initialised in the order the class declares them, not in the order written here. The
// update queue reads the context parameter before it is moved into _context, the connection needs
// _context, and the monitors need the connection, with the VM monitor also needing the datastore
// monitor. Reordering the declarations would hand one of them an empty reference.
InventoryManagerImpl::InventoryManagerImpl(Ref<Brix::AgentContext> context,
                                           int32_t maxOperations,
                                           int32_t maxWaitingOperations)
    : _updateQueue(new Brix::WorkQueue("InventoryManagerUpdate", 1, &AgentOf(context).Timers())),
      _inventoryLock(new KvxMutex("InventoryLock", kInventoryLockRank)),
      _disabledDsLock(new KvxMutex("DisabledDsLock", kDisabledDsLockRank)),
      _context(std::move(context)),
      _hostConnection(new HalConnection(_context)),
      _dsMonitor(new HalDsMonitor(HalDsMonitor::HostObjectSources(*_hostConnection))),
      _hostMonitor(new HalHostMonitor(HalHostMonitor::ConnectionSources(*_hostConnection))),
      _vmMonitor(new Brix::HalVmMonitor(Brix::HalVmMonitor::HostObjectSources(*_hostConnection),
                                        *_dsMonitor)) {
    // After the connection, which its tasks start and are followed on.
    _operationQueue =
        new Brix::HostOperationQueue(maxOperations, maxWaitingOperations, *_hostConnection);
    _statsProvider = new Brix::StatsProviderImpl(this, this, _context, _hostConnection);
    // The record of the local host exists from the start, unreachable until lumd is connected.
    // ProcessHostAgentCnxChange uses it without a null test, which is why ClearInventory puts it
    // back and the clean-up on leaving the Master state passes it over.
    Ref<Host> local(new Host(kLocalHostKey));
    local->state = SlaveInfo::QELUnreachable;
    _hosts[kLocalHostKey] = local;
    _hostReads = DefaultHostReads();
    // Built from the member, since the parameter was emptied by the move into it.
    SetPowerOffFiles(ClusterPowerOffFiles(_context));
}

// Replaces the tracker of inherited power-offs along with the callbacks, so what the former
// tracker had gathered is not carried over. The time-out is turned from milliseconds into
// microseconds: 60000 becomes 60000000. No lock is taken, so call it while no queued work reads
// these two members.
void InventoryManagerImpl::SetPowerOffFiles(InheritedPowerOffs::Files files) {
    _powerOffFiles = std::move(files);
    // A former process's response is one it would have given up after its
    // task time-out.
    _inheritedPowerOffs = std::make_shared<InheritedPowerOffs>(
        _context->Timers(), _powerOffFiles, KvxLroSettings::g_timeoutMs * 1000);
}

// The order matters. The queue runs first, so work posted by the later steps is taken up;
// Hal::Init comes before StartMonitors, which needs the host objects; and the callbacks are in
// place before the connection starts, so its first report finds a receiver.
bool InventoryManagerImpl::Start() {
    StartUpdateQueue();
    Hal::Init(*_hostConnection);
    FollowVmsWithoutLumd();
    {
        int64_t delay = KvxConfig::GetLong(30, "qel.backupStateDelay");
        const bool logChanges = KvxConfig::GetBool(false, "qel.LogVmStateChange");
        const int64_t rpLimit = KvxConfig::GetLong(100, "qel.parentRPMemoryLimit");
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        // A configured delay below 1 falls back to the default: 0 or -5 gives 30, while 45 stays
        // 45.
        _backupStateDelaySecs = delay < 1 ? 30 : delay;
        _logVmStateChange = logChanges;
        _parentRpMemoryLimitMb = rpLimit;
        // The callback holds a counted reference, so the manager cannot go away under a backup
        // that is already scheduled.
        Ref<InventoryManagerImpl> self(this);
        _stateBackupCallback =
            new KvxScheduledSingleCallback([self] { self->RunStateBackup(); }, &_context->Timers());
    }
    Ref<InventoryManagerImpl> self(this);
    {
        // Assigned under _powerOnsOutLock and not the inventory lock, so code that uses the note
        // has to take this one.
        std::lock_guard<std::mutex> hold(_powerOnsOutLock);
        _powerOnsNote = new KvxScheduledSingleCallback([self] { self->NotePowerOnsOut(); },
                                                       &_context->Timers());
    }
    StartMonitors();
    // Published like the host's own records, so the master learns it too.
    _hostConnection->SetAnswerCallback([self](bool answering) {
        // Queued and not applied on the spot, so it keeps its place among the host changes posted
        // before it.
        Ref<HostStateChange> change(new HostStateChange(kLocalHostKey));
        change->lumdAnswering = answering;
        self->QueueHostChange(change.GetPtr());
    });
    // Posted behind the VM records of the first update set, so the master
    // gets them before it hears that they are all.
    _hostConnection->SetLoadedCallback([self] {
        self->PostUpdate([self] {
            Ref<HostStateChange> change(new HostStateChange(kLocalHostKey));
            change->vmsLoaded = true;
            change->endsVmReport = true;
            {
                KvxMutex::Locker hold(self->_inventoryLock.GetPtr());
                // Reported once for a connection: a repeated call, or one whose item runs after
                // lumd was lost, ends here. ProcessHostAgentCnxChange resets _vmsLoaded whenever
                // the connection state changes, so the next connection reports again.
                if (self->_vmsLoaded || self->_hostAgentConnectState != Connected) return;
                self->_vmsLoaded = true;
                // Goes to the master alone, without Apply and without a local notification. Later
                // changes of the local host carry the flag too, because ProcessHostChange fills it
                // in from _vmsLoaded.
                if (self->_clusterState == Brix::ClusterInfo::Slave) self->SendToMaster(*change);
            }
            QUILLET_LOG(InvtLogger(), Level::Verbose, "The VMs of this host are loaded from lumd");
        });
    });
    _hostConnection->Start([self](QelInvtHost::ConnectState state) {
        // Before the update chain starts: the datastores it reports enter
        // empty tables, and their records follow the connection step that
        // clears the inventory.
        if (state == QelInvtHost::ConnectState::Connected) {
            self->_dsMonitor->Reset();
            self->_vmMonitor->Reset();
        }
        // Whatever state is not Connected counts as NotConnected, so several such states in a row
        // make one change; ProcessHostAgentCnxChange drops the repeats.
        self->QueueHostAgentCnxChange(state == QelInvtHost::ConnectState::Connected
                                          ? Connected
                                          : NotConnected);
    });
    return true;
}

void InventoryManagerImpl::StartMonitors() {
    // The handlers keep the inventory, and with it the monitors they feed.
    Ref<InventoryManagerImpl> self(this);
    std::shared_ptr<const HalHostObjects> objects = _hostConnection->HostObjects();
    if (!objects) return;  // Hal::Init on this connection comes first
    // The sources are set before the handler, so the first update to arrive already reaches the
    // inventory through them.
    _dsMonitor->SetSources(DsMonitorSources());
    objects->datastore->SetUpdateHandler(
        [self](HalDsMonitor::ObjectUpdates* updates) { self->_dsMonitor->OnUpdate(updates); });
    objects->datastore->SetFollowInfo([self] { return self->_hostMonitor->IsZezSupported(); });

    // The connection's own sources serve as the base. Only the way out is replaced, so what the
    // monitor finds goes through the update queue like other host changes.
    Brix::HalHostMonitor::Sources hostSources =
        Brix::HalHostMonitor::ConnectionSources(*_hostConnection);
    hostSources.queueHostChange = [self](HostStateChange* change) { self->QueueHostChange(change); };
    _hostMonitor->SetSources(std::move(hostSources));
    // The root pool's reservations are the host's.
    auto toHostMonitor = [self](HalHostMonitor::ObjectUpdates* updates) {
        self->_hostMonitor->OnUpdate(updates);
    };
    objects->host->SetUpdateHandler(toHostMonitor);
    objects->pool->SetUpdateHandler(toHostMonitor);

    // Same order as for the datastores: sources first, then the handler that feeds the monitor.
    _vmMonitor->SetSources(VmMonitorSources());
    objects->vm->SetUpdateHandler(
        [self](HalVmMonitor::ObjectUpdates* updates) { self->_vmMonitor->OnUpdate(updates); });
}

// Starts from the sources that the host objects provide and replaces those that need the inventory
// or the agent's timers. The closures hold a counted self, so they stay usable as long as the
// monitor keeps them.
Brix::HalDsMonitor::Sources InventoryManagerImpl::DsMonitorSources() {
    Ref<InventoryManagerImpl> self(this);
    Brix::HalDsMonitor::Sources sources = Brix::HalDsMonitor::HostObjectSources(*_hostConnection);
    sources.isZezSupported = [self] { return self->IsZezSupported(); };
    sources.determineDraloDsType = [self](Zund::Datastore_::Info* info, int32_t dsType) {
        return static_cast<int32_t>(
            self->DetermineDraloDsType(info, static_cast<uint32_t>(dsType)));
    };
    // Here full tells that the list names every datastore the host has; ProcessDsChanges then
    // notifies even when the list is empty.
    sources.queueDsChanges = [self](const Brix::HalDsMonitor::ChangeList& changes, bool full) {
        self->QueueDsChanges(changes, full);
    };
    sources.scheduleRetry = [self](int64_t delayUs) {
        // The retry runs from the agent's timers, with the delay in microseconds, and not as an
        // item of the update queue.
        self->_context->Timers().ScheduleTimer([self] { self->_dsMonitor->RetryEntries(); },
                                               delayUs);
    };
    return sources;
}

// Built like DsMonitorSources: the host objects' sources, with the inventory's lookup and queue
// methods put in.
Brix::HalVmMonitor::Sources InventoryManagerImpl::VmMonitorSources() {
    Ref<InventoryManagerImpl> self(this);
    HalVmMonitor::Sources sources = HalVmMonitor::HostObjectSources(*_hostConnection);
    sources.findVm = [self](const std::string& id) {
        // Stays null for an unknown id, since GetVmCopy leaves it untouched. The monitor gets a
        // copy and so can read it without the inventory lock.
        Ref<Vm> copy;
        self->GetVmCopy(id, copy);
        return copy;
    };
    // An update set's records are applied together, as one queue item.
    sources.queueVmChanges = [self](const HalVmMonitor::StateList& changes) {
        // An empty list must stop here, because ProcessVmChanges notifies the VM-state listeners
        // even for a batch without changes.
        if (!changes.empty()) self->QueueVmChanges(changes);
    };
    sources.queueHeartbeatChanges = [self](const HalVmMonitor::HeartbeatList& changes) {
        // Unlike the VM records above, heartbeat and application changes become one queue item
        // each.
        for (const auto& change : changes) self->QueueVmHeartbeatChange(change.GetPtr());
    };
    sources.queueAppChanges = [self](const HalVmMonitor::AppList& changes) {
        for (const auto& change : changes) self->QueueVmAppStateChange(change.GetPtr());
    };
    sources.queueExecutionInterrupt = [self](Brix::Notifications::ExecutionInterrupt* interrupt) {
        Ref<Notification<Brix::Notifications::ExecutionInterrupt>> notification(
            new Notification<Brix::Notifications::ExecutionInterrupt>(interrupt));
        self->QueueExecutionInterrupt(notification.GetPtr());
    };
    return sources;
}

// Touches no table. It goes through the queue so that listeners hear of the interrupt after the VM
// changes posted ahead of it. The item holds the notification and the context, not the manager.
void InventoryManagerImpl::QueueExecutionInterrupt(
    Notification<Brix::Notifications::ExecutionInterrupt>* notification) {
    Ref<Notification<Brix::Notifications::ExecutionInterrupt>> held(notification);
    PostUpdate(
        [held, context = _context] { held->NotifyListeners(context->Notifications()); });
}

bool InventoryManagerImpl::IsZezSupported() {
    return _hostMonitor->IsZezSupported();
}

// The first object given stays for good; a later call returns false and leaves it in place. The
// inventory does nothing with it here but hold the reference.
bool InventoryManagerImpl::KeepElectionInputs(Ref<Quillet::Object> inputs) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    if (_electionInputs) return false;
    _electionInputs = std::move(inputs);
    return true;
}

void InventoryManagerImpl::StartUpdateQueue() {
    _updateQueue->Start(true);
}

bool InventoryManagerImpl::WaitForUpdates(int64_t timeoutMs) {
    return _updateQueue->WaitIdle(timeoutMs);
}

// The state that ProcessClusterChange has applied, which is the one the tables match. It is atomic
// and can be read without the inventory lock.
Brix::ClusterInfo::ClusterState InventoryManagerImpl::GetClusterState() {
    return _clusterState.load();
}

// The state last posted, which runs ahead of GetClusterState while the change waits in the queue.
// After QueueClusterChange(Master) on a slave this gives Master at once, and the other gives Slave
// until the item has run.
Brix::ClusterInfo::ClusterState InventoryManagerImpl::GetPostedClusterState() {
    return _postedClusterState.load();
}

// Empty without a cluster manager, so test for that before comparing ids. The update methods fetch
// it before they take the inventory lock, which keeps the call into the cluster manager outside
// it.
std::string InventoryManagerImpl::GetClusterHostId() {
    std::string id;
    if (Brix::Cluster::ClusterManager* cluster = _context->Peers().Cluster())
        cluster->GetHostId(id);
    return id;
}

// ---- reads ----

bool InventoryManagerImpl::GetVmCopy(const std::string& id, Ref<Vm>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    return CopyOf(_vms, id, out);
}

StatsProvider* InventoryManagerImpl::GetStatsProvider() {
    return _statsProvider.GetPtr();
}

size_t InventoryManagerImpl::GetVmCount() {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    return _vms.size();
}

void InventoryManagerImpl::GetHostCopies(std::vector<Ref<Host>>& out) {
    // One hold for the whole walk, so the copies show the hosts as they were at a single moment.
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    out.clear();
    for (const auto& [key, host] : _hosts) out.emplace_back(new Host(*host));
}

// An unknown host leaves out as it was, without any sign to the caller; GetHostRecord throws in
// that case.
void InventoryManagerImpl::GetHostCopy(const std::string& hostId, Ref<Host>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    CopyOf(_hosts, hostId, out);
}

bool InventoryManagerImpl::GetDatastoreCopy(const std::string& path, Ref<Datastore>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    return CopyOf(_datastores, path, out);
}

// GetHostRecord and GetDatastoreRecord call this while they hold the inventory lock; their locker
// gives it back as the exception passes through.
void ThrowInvalidKey(const std::string& key) {
    Ref<Zund::Fault::InvalidKey> fault(new Zund::Fault::InvalidKey());
    fault->key = key;
    fault->Raise();
}

// Copies, not the stored records: the update queue changes those in place
// under the inventory lock, which the caller does not hold.
void InventoryManagerImpl::GetHostRecord(const std::string& hostId, Ref<Host>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    if (!CopyOf(_hosts, hostId, out)) ThrowInvalidKey(hostId);
}

void InventoryManagerImpl::GetDatastoreRecord(const std::string& path, Ref<Datastore>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    if (!CopyOf(_datastores, path, out)) ThrowInvalidKey(path);
}

bool InventoryManagerImpl::GetDatastoreByMoId(const std::string& moId, Ref<Datastore>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    // The key is the moId the datastore was first stored with. One that came as "ds-1" and was
    // later reported as "ds-7" is still found under "ds-1".
    auto found = _datastoresByMoId.find(moId);
    if (found == _datastoresByMoId.end()) return false;
    out = found->second;
    return true;
}

void InventoryManagerImpl::GetHostVms(const std::string& hostId, std::vector<Ref<Vm>>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    GetHostVmsLocked(hostId, out);
}

// The form for callers that already hold the inventory lock, such as RemoveHosts. Copies are
// appended to out, which is not cleared.
void InventoryManagerImpl::GetHostVmsLocked(const std::string& hostId,
                                            std::vector<Ref<Vm>>& out) {
    CopyEntry(_hostToVms, hostId, out);
}

// Takes all three results under one hold of the lock, so they agree with each other. A host
// without an entry in _hostToVms gets no key in vms, whereas one whose VMs are all filtered out
// gets an empty list; callers have to cope with both.
void InventoryManagerImpl::GetHostsAndVms(HostMap& hosts, HostVmMap& vms,
                                          std::map<std::string, std::string>& agentVms) {
    hosts.clear();
    vms.clear();
    agentVms.clear();
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    for (const auto& [id, host] : _hosts) {
        hosts[id] = new Host(*host);
        auto entry = _hostToVms.find(id);
        if (entry == _hostToVms.end()) continue;
        std::vector<Ref<Vm>>& list = vms[id];
        for (const Ref<Vm>& vm : entry->second) {
            // What the local host runs is known from its own power state.
            if (id == kLocalHostKey &&
                (!vm->localPowerState.IsSet() || vm->localPowerState.GetValue() == poweredOff))
                continue;
            // Only worth a warning: the VM passed the power test, so it is listed even when its
            // connection state is not connected.
            if (vm->cnxState.IsSet() &&
                CnxStateOf(vm->cnxState.GetValue()) != VmCnxState::connected)
                QUILLET_LOG(InvtLogger(), Level::Warning, "Including invalid powered on vm: %1",
                            vm->id);
            list.emplace_back(new Vm(*vm));
        }
    }
    agentVms = _agentVms;
}

void InventoryManagerImpl::GetDatastoresOfHost(const std::string& hostId,
                                               std::vector<Ref<Datastore>>& out) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    GetDatastoresOfHostLocked(hostId, out);
}

void InventoryManagerImpl::GetDatastoresOfHostLocked(const std::string& hostId,
                                                     std::vector<Ref<Datastore>>& out) {
    CopyEntry(_hostToDatastores, hostId, out);
}

uint32_t InventoryManagerImpl::GetLocalDatastoreCount() {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    auto found = _hostToDatastores.find(kLocalHostKey);
    return found == _hostToDatastores.end() ? 0 : static_cast<uint32_t>(found->second.size());
}

// Gives the stored record and not a copy, so the caller must hold the inventory lock for as long
// as it uses the result. The same holds for GetDatastore and GetHost. They search with find
// because operator[] would add an empty entry for an unknown key.
Ref<Vm> InventoryManagerImpl::GetVmRef(const std::string& id) {
    auto found = _vms.find(id);
    return found == _vms.end() ? nullptr : found->second;
}

Ref<Datastore> InventoryManagerImpl::GetDatastore(const std::string& path) {
    auto found = _datastores.find(path);
    return found == _datastores.end() ? nullptr : found->second;
}

Ref<Host> InventoryManagerImpl::GetHost(const std::string& key) {
    auto found = _hosts.find(key);
    return found == _hosts.end() ? nullptr : found->second;
}

bool InventoryManagerImpl::IsDatastoreDisabled(const std::string& path) {
    // The set has a lock of its own, so this answer does not wait for a long update under the
    // inventory lock.
    KvxMutex::Locker hold(_disabledDsLock.GetPtr());
    return _disabledDatastores.count(path) != 0;
}

// ---- map upkeep ----

void InventoryManagerImpl::AddHosts(const std::vector<Ref<Host>>& hosts) {
    // The map upkeep methods from here to ClearInventory take no lock; their callers hold the
    // inventory lock. A host already stored under the same id is replaced, not merged, and one
    // without an id is passed over.
    for (const Ref<Host>& host : hosts)
        if (!host->hostId.empty()) _hosts[host->hostId] = host;
}

// Records that a host has the VM, then drops registrations this makes stale. Suppose a VM is
// registered on host-7, which is Dead, and host-9 now reports it: host-9 is added, the walk at the
// end finds host-7 dead and removes it, and the VM is left on host-9 alone. Without a host id the
// VM is merely stored, if it is not known yet.
void InventoryManagerImpl::AddVmToHost(const Ref<Vm>& vm, const std::string& hostId,
                                       const std::string& moId) {
    Quillet::Service::Logger* log = InvtLogger();
    const std::string& id = vm->id;
    if (id.empty()) return;
    // _vms and _ftVms have to point to the same record, so both are written together.
    auto store = [&] {
        _vms[id] = vm;
        if (IsFt(*vm)) {
            QUILLET_LOG(log, Level::Verbose, "Adding vm %1 to list of FT VMs", id);
            _ftVms[id] = vm;
        }
    };
    if (hostId.empty()) {
        // A report without a host must not replace a known record, which may carry registrations.
        if (_vms.count(id)) return;
        QUILLET_LOG(log, Level::Verbose, "Adding vm %1 (no host association)", id);
        store();
        return;
    }
    // A remote host's registration comes only with its report of the VM
    // running; the local one follows each change of the local power state,
    // and a power-on where it was registered off counts as it showing up.
    const bool local = hostId == kLocalHostKey;
    // For a remote host the report itself proves that the VM runs there. For the local host only a
    // power state of poweredOn does; an unset one counts as not running.
    const bool runsHere = !local || (vm->localPowerState.IsSet() &&
                                     vm->localPowerState.GetValue() == poweredOn);
    auto registered = vm->hostRegistrations.find(hostId);
    if (registered != vm->hostRegistrations.end()) {
        if (registered->second != moId) {
            registered->second = moId;
            QUILLET_LOG(log, Level::Verbose, "MoId of vm %1 on host %2 changed to %3", id,
                        hostId, moId);
        }
        // Nothing is new for a remote host. A VM that is on here still goes through the walk
        // below: if it was first registered here while off, with host-5 QELUnreachable, host-5 was
        // kept then and is dropped now.
        if (!local || !runsHere) return;
    } else {
        QUILLET_LOG(log, Level::Info, "Adding vm %1 to host %2 (moId on host=%3)", id, hostId,
                    moId);
        // Written in both directions, the VM's registrations and the host's set. ReconcileHostVms
        // logs an error when it finds one without the other.
        vm->hostRegistrations[hostId] = moId;
        vm->leftWithHost.clear();  // a host has it again
        _hostToVms[hostId].insert(vm);
        store();
        QUILLET_LOG(log, Level::Trivia, "[mossel-ha] Add VM : MOSSEL VM attrib of VM %1 is %2.",
                    id,
                    vm->agentVmType.IsSet() ? std::to_string(vm->agentVmType.GetValue())
                                            : std::string("<unset>"));
    }
    // A registration on a dead host is stale once the VM shows up elsewhere,
    // one on an unreachable host once it runs elsewhere. A registration where
    // it is off, as a failover's before its power-on, is no sign of that: the
    // host the failover took for dead may have come back, run the VM and
    // lost only its agent since.
    const std::map<std::string, std::string> others = vm->hostRegistrations;
    // Walks a copy, because RemoveVmFromHost erases from the VM's own map.
    for (const auto& [other, otherMoId] : others) {
        if (other == hostId) continue;
        Ref<Host> host = GetHost(other);
        if (!host) {
            QUILLET_LOG(log, Level::Error, "Could not find host %1", other);
            continue;
        }
        // The VM is registered on hostId by now, so this removal cannot leave it without a host,
        // and the last argument has no effect.
        if (host->state == SlaveInfo::Dead ||
            (host->state == SlaveInfo::QELUnreachable && runsHere))
            RemoveVmFromHost(id, other, false);
    }
}

// Takes the VM off one host and settles what remains. True means that no host has it any more or
// that it was not in the inventory; false means that some host still has it, or that it was not on
// hostId to begin with. An empty hostId skips the removal and just judges the registrations left.
bool InventoryManagerImpl::RemoveVmFromHost(const std::string& id, const std::string& hostId,
                                            bool removeIfUnhosted) {
    Quillet::Service::Logger* log = InvtLogger();
    Ref<Vm> vm = GetVmRef(id);
    if (!vm) return true;
    const char* kind = KindWord(*vm);
    if (!hostId.empty()) {
        auto entry = _hostToVms.find(hostId);
        if (entry == _hostToVms.end()) {
            QUILLET_LOG(log, Level::Verbose,
                        "Host %1 not in inventory, so no need to remove %2: %3 from it", hostId,
                        kind, id);
            return false;
        }
        entry->second.erase(vm);
        // Without a registration on that host the VM has lost nothing, so its power state is not
        // touched.
        if (vm->hostRegistrations.erase(hostId) != 1) return false;
        const char* protection = vm->isProtected ? "protected" : "not protected";
        size_t left = vm->hostRegistrations.size();
        if (hostId == kLocalHostKey) {
            QUILLET_LOG(log, Level::Info, "%1: %2 (%3) removed from local host; on %4 hosts",
                        kind, id, protection, left);
            // These fields say what lumd on this host knows of the VM, so they are void once it is
            // no longer here.
            vm->localLumdMoId.clear();
            vm->localPowerState.Unset();
            vm->cnxState.Unset();
            vm->toolsStatus = 0;
            vm->guestHB = 0;
            vm->appHB = 0;
            vm->appState = 0;
            vm->componentHealthy = false;
        } else {
            QUILLET_LOG(log, Level::Info, "%1: %2 (%3) removed from host %4; on %5 hosts", kind,
                        id, protection, hostId, left);
        }
    }
    size_t left = vm->hostRegistrations.size();
    // Three outcomes for a VM on no host. With removeIfUnhosted, as RemoveHosts passes it, the
    // record goes even if protection is wanted. Otherwise an unprotected VM goes, and a protected
    // one stays with an unknown power state.
    if (left == 0) {
        if (removeIfUnhosted) {
            RemoveVmFromInventory(id);
        } else if (!vm->desireProtected) {
            QUILLET_LOG(log, Level::Verbose, "Unprotected %1 %2 gone from the cluster", kind, id);
            RemoveVmFromInventory(id);
        } else {
            // The policies restart a protected VM whose hosts all went away.
            QUILLET_LOG(log, Level::Verbose, "Marking protected %1 %2 as in unknown power state",
                        kind, id);
            vm->globalPowerState = unknown;
        }
        return true;
    }
    // With this host as the only one left, its own view becomes the global one. Take a VM on the
    // local host and host-3 that is off here: removing host-3 sets globalPowerState to poweredOff.
    // Without a local power state it becomes unknown.
    if (left == 1 && vm->hostRegistrations.begin()->first == kLocalHostKey) {
        VmPowerState local = vm->localPowerState.IsSet() ? vm->localPowerState.GetValue()
                                                         : unknown;
        QUILLET_LOG(log, Level::Verbose,
                    "%1 %2 still on local host. Updating power state from %3 to %4", kind, id,
                    Brix::Inventory::ToString(vm->globalPowerState),
                    Brix::Inventory::ToString(local));
        vm->globalPowerState = local;
    }
    return false;
}

// Clears the two maps keyed by VM id and not _hostToVms, so it is meant for a VM that is in no
// host's set any more. The caller's id must not be a reference into the record unless the caller
// also holds the record.
void InventoryManagerImpl::RemoveVmFromInventory(const std::string& id) {
    QUILLET_LOG(InvtLogger(), Level::Verbose, "Removed vm %1 from list of FT VMs", id);
    _ftVms.erase(id);
    _vms.erase(id);
}

// Compares the VMs a host says it runs with those the tables have on it, and lists the differences
// as changes without applying them. With {a, b, c} stored and {a, d} reported, a matches, d yields
// a poweredOn change, and b and c each yield an unknown one if they were thought to be on.
void InventoryManagerImpl::ReconcileHostVms(const std::string& hostId,
                                            const std::set<std::string>& reported,
                                            std::vector<Ref<VmStateChange>>& changes) {
    Quillet::Service::Logger* log = InvtLogger();
    VmSet left;
    // A copy, from which the reported VMs are struck off. What remains at the end was not
    // reported.
    if (auto entry = _hostToVms.find(hostId); entry != _hostToVms.end()) left = entry->second;
    // This counter hides the power state of the same name, which is why the state is written out
    // as Brix::Inventory::poweredOn below.
    size_t poweredOn = 0;
    size_t mayHaveFailed = 0;
    for (const std::string& id : reported) {
        Ref<Vm> vm = GetVmRef(id);
        if (vm && vm->IsRegisteredOn(hostId)) {
            if (left.empty() || left.erase(vm) == 0)
                QUILLET_LOG(log, Level::Error, "VM %1 missing from host %2 set in the inventory",
                            id, hostId);
            else
                ++poweredOn;
            continue;
        }
        QUILLET_LOG(log, Level::Verbose, "Inventory update for VM %1 (registered host = %2)", id,
                    hostId);
        Ref<VmStateChange> change(new VmStateChange(id));
        change->host = hostId;
        change->pwrState = Brix::Inventory::poweredOn;
        changes.push_back(change);
    }
    for (const Ref<Vm>& vm : left) {
        // A VM not known to be on is not missed when the host leaves it out.
        if (vm->globalPowerState != Brix::Inventory::poweredOn) continue;
        QUILLET_LOG(log, Level::Verbose, "VM %1 may have failed", vm->id);
        Ref<VmStateChange> change(new VmStateChange(vm->id));
        change->host = hostId;
        change->pwrState = unknown;
        changes.push_back(change);
        ++mayHaveFailed;
    }
    if (poweredOn >= 1 || mayHaveFailed >= 1)
        QUILLET_LOG(log, Level::Verbose, "Host %1 has %2 powered on VMs and %3 may have failed",
                    hostId, poweredOn, mayHaveFailed);
}

// The list is changed too: an entry whose path is already stored is replaced by the stored record,
// so afterwards the caller's list points to what the inventory holds.
void InventoryManagerImpl::AddDatastoresToHost(std::vector<Ref<Datastore>>& datastores,
                                               const std::string& hostId) {
    Quillet::Service::Logger* log = InvtLogger();
    DatastoreSet& mounted = _hostToDatastores[hostId];
    for (Ref<Datastore>& ds : datastores) {
        // Both values serve as map keys, so a datastore lacking either one cannot be stored.
        if (ds->path.empty() || ds->lumdMoId.empty()) {
            QUILLET_LOG(log, Level::Warning,
                        "Invalid id (%1) or hostMoId (%2) for datastore %3. Skip", ds->path,
                        ds->lumdMoId, ds->path);
            continue;
        }
        QUILLET_LOG(log, Level::Verbose, "Adding %1 (%2) datastore to host %3", ds->path,
                    ds->lumdMoId, hostId);
        // One record per path, however many hosts mount it. The maps and the host sets then all
        // refer to that record, and a removal can find it in each of them.
        if (Ref<Datastore> stored = GetDatastore(ds->path)) {
            stored->hosts.insert(hostId);
            stored->lumdMoId = ds->lumdMoId;  // the by-moId key stays the first one
            ds = stored;
        } else {
            _datastores[ds->path] = ds;
            _datastoresByMoId[ds->lumdMoId] = ds;
        }
        mounted.insert(ds);
    }
}

// True only if the datastore left the inventory altogether. With one mounted on the local host and
// host-2, removing it from host-2 returns false and keeps the record; removing it from the local
// host as well clears both maps and returns true.
bool InventoryManagerImpl::RemoveDatastoreFromHost(const std::string& path,
                                                   const std::string& hostId) {
    Quillet::Service::Logger* log = InvtLogger();
    QUILLET_LOG(log, Level::Verbose, "Removing datastore %1 from host %2", path, hostId);
    auto entry = _hostToDatastores.find(hostId);
    if (entry == _hostToDatastores.end()) {
        QUILLET_LOG(log, Level::Error, "Could not find host %1", hostId);
        return false;
    }
    // This reference keeps the record alive through the erasures below, which use it until the
    // end.
    Ref<Datastore> ds = GetDatastore(path);
    if (!ds) {
        QUILLET_LOG(log, Level::Error, "Could not find datastore %1 for host %2", path, hostId);
        return false;
    }
    if (entry->second.erase(ds) == 0)
        QUILLET_LOG(log, Level::Error, "Unable to find %1 in hostDatastoreSet", path);
    // A host without datastores has no entry. The iterator is invalid after the erase and must not
    // be used further down.
    if (entry->second.empty()) _hostToDatastores.erase(entry);
    ds->hosts.erase(hostId);
    if (!ds->hosts.empty()) {
        ds->accessibleHosts.erase(hostId);
        QUILLET_LOG(log, Level::Verbose, "Datastore %1 still on %2 hosts", path,
                    ds->hosts.size());
        return false;
    }
    // Stored under the moId it first came with, which may differ from its
    // current one.
    for (auto it = _datastoresByMoId.begin(); it != _datastoresByMoId.end(); ++it) {
        // Matched by record, not by key. Erasing invalidates the iterator, so the loop has to end
        // here; a record is entered only once, when it is first stored.
        if (it->second == ds) {
            _datastoresByMoId.erase(it);
            break;
        }
    }
    _datastores.erase(path);
    QUILLET_LOG(log, Level::Verbose, "Removed %1 from inventory", path);
    return true;
}

void InventoryManagerImpl::RemoveDatastoresFromHost(const std::vector<std::string>& paths,
                                                    const std::string& hostId) {
    for (const std::string& path : paths) RemoveDatastoreFromHost(path, hostId);
}

void InventoryManagerImpl::RemoveHosts(const std::set<std::string>& keys) {
    // The VMs and datastores are gathered first, because the removals shrink the very sets they
    // come from. The VMs go before the host's own entries do, so those also registered elsewhere
    // keep their records. The host's entry in _hostToDatastores vanishes with its last datastore.
    for (const std::string& hostId : keys) {
        std::vector<Ref<Vm>> vms;
        GetHostVmsLocked(hostId, vms);
        for (const Ref<Vm>& vm : vms) RemoveVmFromHost(vm->id, hostId, true);
        std::vector<Ref<Datastore>> datastores;
        GetDatastoresOfHostLocked(hostId, datastores);
        std::vector<std::string> paths;
        for (const Ref<Datastore>& ds : datastores) paths.push_back(ds->path);
        if (!paths.empty()) RemoveDatastoresFromHost(paths, hostId);
        _hosts.erase(hostId);
        _hostToVms.erase(hostId);
    }
}

// Empties the host, VM and datastore tables but keeps the local host's record, which
// ProcessHostAgentCnxChange uses straight afterwards. Sets such as _retryCreatePowerOffFile are
// not touched.
void InventoryManagerImpl::ClearInventory() {
    Ref<Host> local = GetHost(kLocalHostKey);
    _hosts.clear();
    if (local) _hosts[kLocalHostKey] = local;
    _vms.clear();
    _ftVms.clear();
    _datastores.clear();
    _datastoresByMoId.clear();
    _hostToVms.clear();
    _hostToDatastores.clear();
}

// ---- the update queue ----

void InventoryManagerImpl::QueueDsChanges(const std::vector<Ref<DsStateChange>>& changes,
                                          bool full) {
    Ref<InventoryManagerImpl> self(this);
    // The list is copied into the item, and its references keep the records alive until the queue
    // gets to them.
    PostUpdate([self, changes, full] { self->ProcessDsChanges(changes, full); });
}

void InventoryManagerImpl::QueueDsChange(DsStateChange* change) {
    QueueDsChanges({Ref<DsStateChange>(change)});
}

// Applies the list under one hold of the lock and keeps the records that Apply accepts. The
// listeners are called after the lock is released, since they may read the inventory through
// methods that take it. The other Process methods follow the same pattern.
void InventoryManagerImpl::ProcessDsChanges(const std::vector<Ref<DsStateChange>>& changes,
                                            bool full) {
    std::vector<Ref<DsStateChange>> kept;
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        for (const Ref<DsStateChange>& change : changes) {
            if (change->Apply(*this)) {
                kept.push_back(change);
                // Sent under the same hold as the Apply, so the cluster state tested here is the
                // one in which the change was made.
                if (_clusterState == Brix::ClusterInfo::Slave) SendToMaster(*change);
            } else {
                QUILLET_LOG(InvtLogger(), Level::Info,
                            "DsStateChange (%1) with type (%2) is suppressed", change->path,
                            change->changeType);
            }
        }
    }
    // A full list says what is left even when it names nothing.
    if (kept.empty() && !full) return;
    Ref<Notification<DsStateChange>> notification(
        new Notification<DsStateChange>(kept.begin(), kept.end()));
    notification->fullList = full;
    notification->NotifyListeners(NotificationBus());
}

void InventoryManagerImpl::QueueHostChange(HostStateChange* change) {
    Ref<InventoryManagerImpl> self(this);
    // Wrapped at once, so a caller may pass a freshly allocated record and leave its release to
    // the queue item.
    Ref<HostStateChange> held(change);
    PostUpdate([self, held] { self->ProcessHostChange(held); });
}

// Works out what a host's change means for its VMs and datastores, and then applies the change
// itself. The VM changes are made first, while the tables still show what the host had. Listeners
// hear of the host before they hear of its VMs.
void InventoryManagerImpl::ProcessHostChange(const Ref<HostStateChange>& change) {
    Quillet::Service::Logger* log = InvtLogger();
    std::string ownId = GetClusterHostId();
    bool kept = false;
    std::vector<Ref<VmStateChange>> vmChanges;
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        // This host may be named by its cluster id, while the tables have it under kLocalHostKey:
        // with an own id of "host-12", a change for "host-12" becomes one for the local key. The
        // test for an empty own id keeps a change without a host id from being taken for this
        // host.
        std::string hostId =
            !ownId.empty() && change->hostId == ownId ? kLocalHostKey : change->hostId;
        // The VMs of the host, as VM state changes that this host reports.
        auto forEachVm = [&](auto&& fill) {
            // Copied before the walk, because applying a change may take the VM out of the host's
            // set.
            std::vector<Ref<Vm>> vms;
            if (auto entry = _hostToVms.find(hostId); entry != _hostToVms.end())
                vms.assign(entry->second.begin(), entry->second.end());
            for (const Ref<Vm>& vm : vms) {
                Ref<VmStateChange> vmChange(new VmStateChange(vm->id));
                vmChange->host = hostId;
                fill(*vmChange);
                ApplyOwnVmChange(vmChange, vmChanges);
            }
            return vms.size();
        };
        if (change->removed) {
            auto entry = _hostToVms.find(hostId);
            QUILLET_LOG(log, Level::Verbose, "Get %1 vms on removed host %2",
                        entry == _hostToVms.end() ? 0 : entry->second.size(), hostId);
            // The set as it was before the removal. Afterwards it shows which VMs lost their last
            // host; one that also left the inventory no longer matches GetVmRef and is skipped.
            const VmSet held = entry == _hostToVms.end() ? VmSet() : entry->second;
            forEachVm([](VmStateChange& vmChange) { vmChange.removed = true; });
            // A protected VM kept on no host is unknown without a word to
            // the policies: the host may run it on outside the cluster. If
            // it comes back and says the VM is off, that is the word.
            for (const Ref<Vm>& vm : held)
                if (vm->hostRegistrations.empty() && GetVmRef(vm->id) == vm)
                    vm->leftWithHost = hostId;
        }
        if (change->state.IsSet()) {
            uint32_t state = change->state.GetValue();
            QUILLET_LOG(log, Level::Trivia, "Slave state of %1 changed to %2", hostId, state);
            // Both Live and Dead make the last known power state of the host's VMs unknown. Other
            // states, such as Isolated, leave it as it was.
            if (state == SlaveInfo::Live || state == SlaveInfo::Dead)
                forEachVm([](VmStateChange& vmChange) { vmChange.pwrState = unknown; });
            if (state == SlaveInfo::QELUnreachable) {
                std::vector<Ref<Datastore>> mounted;
                // Works on copies, since each removal takes a datastore out of the set.
                GetDatastoresOfHostLocked(hostId, mounted);
                for (const Ref<Datastore>& ds : mounted) RemoveDatastoreFromHost(ds->path, hostId);
            }
            // Any state but Live marks the host's VMs unhealthy at once. Live does not set the
            // flag back here: RefreshComponentHealth works it out when ProcessVmChanges next
            // handles a change of the VM.
            if (state != SlaveInfo::Live) {
                auto entry = _hostToVms.find(hostId);
                if (entry != _hostToVms.end()) {
                    QUILLET_LOG(log, Level::Verbose, "Get %1 VMs on host %2 in %3 state",
                                entry->second.size(), hostId, state);
                    for (const Ref<Vm>& vm : entry->second) {
                        vm->componentHealthy = false;
                        QUILLET_LOG(log, Level::Verbose,
                                    "Set %1 VM's Component health status to false", vm->id);
                    }
                }
            }
        }
        kept = change->Apply(*this);
        // For the local host these two fields come from the inventory, whatever the change said.
        // The end of the VM report is announced only by the loaded callback in Start. They have to
        // be set before the change is sent on.
        if (hostId == kLocalHostKey) {
            change->vmsLoaded = _vmsLoaded;
            change->endsVmReport = false;
        }
        if (kept && _clusterState == Brix::ClusterInfo::Slave) SendToMaster(*change);
    }
    if (kept) {
        Ref<Notification<HostStateChange>> notification(
            new Notification<HostStateChange>(change.GetPtr()));
        notification->NotifyListeners(NotificationBus());
    }
    if (!vmChanges.empty()) {
        Ref<Notification<VmStateChange>> vmNote(
            new Notification<VmStateChange>(vmChanges.begin(), vmChanges.end()));
        vmNote->NotifyListeners(NotificationBus());
    }
}

void InventoryManagerImpl::QueuePartitionedHostChange(
    const Brix::Cluster::PartitionedHostStateChange& change) {
    Ref<InventoryManagerImpl> self(this);
    PostUpdate([self, change] { self->ProcessPartitionedHostChange(change); });
}

// Takes the VM list of a host that is isolated or partitioned, updates the host's state, and
// reconciles its VMs with the list. This host's own state does not come this way, so a list naming
// it is refused.
void InventoryManagerImpl::ProcessPartitionedHostChange(
    const Brix::Cluster::PartitionedHostStateChange& change) {
    Quillet::Service::Logger* log = InvtLogger();
    const std::string ownId = GetClusterHostId();
    if (change.hostId == ownId || change.hostId == kLocalHostKey) {
        QUILLET_LOG(log, Level::Error, "Process partition for master's host %1. Skipping update",
                    change.hostId);
        return;
    }
    Ref<HostStateChange> hostChange;
    std::vector<Ref<VmStateChange>> vmChanges;
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        Ref<Host> host = GetHost(change.hostId);
        if (!host) {
            QUILLET_LOG(log, Level::Error, "Host %1 should be in the inventory. Skipping update",
                        change.hostId);
            return;
        }
        // Read again and again while the partition lasts: only a new
        // version of the list changes anything.
        if (change.version <= host->partitionVersion) return;
        QUILLET_LOG(log, Level::Verbose, "Processing version %1 for host %2", change.version,
                    change.hostId);
        // With version 4 stored, another 4 or a late 3 has returned above, and 5 gets here.
        host->partitionVersion = change.version;
        // The state changes only when the two disagree on isolation. An isolated list for a
        // Partitioned host makes it Isolated, and one not isolated for an Isolated host makes it
        // Partitioned. A Live host whose list is not isolated stays Live.
        if (change.isolated != (host->state == SlaveInfo::Isolated)) {
            hostChange = new HostStateChange(change.hostId);
            hostChange->state = change.isolated ? SlaveInfo::Isolated : SlaveInfo::Partitioned;
            // A change that Apply turns down is dropped, so no host notification follows.
            if (!hostChange->Apply(*this)) hostChange = nullptr;
            // Becoming Partitioned forgets the version, which this list is.
            host->partitionVersion = change.version;
        }
        // The differences are first listed and then applied, and only those that Apply accepts
        // reach the listeners.
        std::vector<Ref<VmStateChange>> reconciled;
        ReconcileHostVms(change.hostId, change.vms, reconciled);
        for (const Ref<VmStateChange>& vmChange : reconciled) ApplyOwnVmChange(vmChange, vmChanges);
    }
    if (hostChange) {
        Ref<Notification<HostStateChange>> notification(
            new Notification<HostStateChange>(hostChange.GetPtr()));
        notification->NotifyListeners(NotificationBus());
    }
    if (!vmChanges.empty()) {
        Ref<Notification<VmStateChange>> notification(
            new Notification<VmStateChange>(vmChanges.begin(), vmChanges.end()));
        notification->NotifyListeners(NotificationBus());
    }
}

// Closes the open batch of slave records before it adds the work. Otherwise a record arriving
// after this work could join a batch queued ahead of it and be applied too early. Slave record a,
// work X, slave record b therefore queue as batch {a}, X, batch {b}. Both steps need the same hold
// of _postLock.
void InventoryManagerImpl::PostUpdate(Brix::WorkQueue::WorkFunction work) {
    std::lock_guard<std::mutex> guard(_postLock);
    _openBatch.reset();
    _updateQueue->Enqueue(std::move(work));
}

void InventoryManagerImpl::QueueVmChange(VmStateChange* change) {
    Ref<InventoryManagerImpl> self(this);
    Ref<VmStateChange> held(change);
    PostUpdate([self, held] { self->ProcessVmChanges({held}); });
}

// A burst of slaves' records, one a message, waits here: joined into the
// item at the queue's tail they wait as records alone, and are applied under
// one hold of the lock with one notification, in the order they came.
void InventoryManagerImpl::QueueSlaveVmChange(VmStateChange* change) {
    Ref<VmStateChange> held(change);
    std::lock_guard<std::mutex> guard(_postLock);
    // A full batch is in the queue already; it just stops being the open one, and the next record
    // starts another.
    if (!_openBatch || _openBatch->changes.size() >= kSlaveVmBatch) {
        auto batch = std::make_shared<SlaveVmBatch>();
        batch->changes.reserve(kSlaveVmBatch);
        Ref<InventoryManagerImpl> self(this);
        // Queued while still empty. The item needs _postLock to take the records, and this thread
        // holds it until the first one is in, so the item cannot find the batch empty.
        _updateQueue->Enqueue([self, batch] {
            std::vector<Ref<VmStateChange>> changes;
            {
                std::lock_guard<std::mutex> taking(self->_postLock);
                // By now a newer batch may be the open one, and that must stay open. If it is
                // still this one, it is closed so that no record is added after the swap and lost.
                if (self->_openBatch == batch) self->_openBatch.reset();
                // Only the swap happens under _postLock. The records are processed without it, so
                // posting goes on meanwhile.
                changes.swap(batch->changes);
            }
            self->ProcessVmChanges(std::move(changes));
        });
        _openBatch = std::move(batch);
    }
    _openBatch->changes.push_back(std::move(held));
}

void InventoryManagerImpl::QueueVmChanges(std::vector<Ref<VmStateChange>> changes) {
    Ref<InventoryManagerImpl> self(this);
    PostUpdate([self, changes = std::move(changes)]() mutable {
        self->ProcessVmChanges(std::move(changes));
    });
}

// Applies a batch of VM changes under one hold of the lock. For each record it updates what
// depends on the VM, such as its health and the FT map, and then decides whether the master and
// the listeners hear of it. What the whole batch caused, a new epoch or freed bandwidth, is
// reported once at the end.
void InventoryManagerImpl::ProcessVmChanges(std::vector<Ref<VmStateChange>> changes) {
    Quillet::Service::Logger* log = InvtLogger();
    const bool stmSwitch = Brix::Notifications::VmTextSwitches::FromBuild().fastUpgrade;
    std::vector<Ref<VmStateChange>> kept;
    bool bandwidthReleased = false;
    Brix::ClusterInfo::ClusterState state;
    bool localVmChanged = false;
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        for (Ref<VmStateChange>& entry : changes) {
            // Moved out of the list, so a record that is not kept is released as soon as its turn
            // is over.
            const Ref<VmStateChange> change = std::move(entry);
            Ref<Vm> before = GetVmRef(change->id);
            // Apply edits the record in place.
            const bool wasLocal = before && !before->localLumdMoId.empty();
            const Quillet::Optional<int32_t> cnxBefore =
                before ? before->cnxState : Quillet::Optional<int32_t>();
            const int32_t type = change->type.IsSet() ? change->type.GetValue() : ftUnknown;
            // Done before Apply, so the cleared preference goes with the same record into the
            // table, to the master and to the listeners.
            if (stmSwitch && before && change->pwrState.IsSet() &&
                change->pwrState.GetValue() == poweredOn &&
                before->stmVMFailoverPreferredHostId.IsSet()) {
                // A VM that is running again has no failover preference left.
                change->stmVMFailoverPreferredHostId.SetNull();
                change->stmStartTimeUSecs.SetNull();
            }
            bool decreased = false;
            const bool applied = change->Apply(*this, decreased);
            // While a VM is in this set its changes are applied but held back.
            // RemoveFromRetryCreatePowerOffFile later asks for a snapshot to make up for them.
            const bool retry = _retryCreatePowerOffFile.count(change->id) != 0;
            const bool unprotect = change->unProtectReq.IsSet();
            if (decreased) bandwidthReleased = true;
            // Apply may have created the record, or removed it.
            Ref<Vm> vm = GetVmRef(change->id);
            // Counts when the VM has a local moId that it did not have before, or when the
            // connection state of a local VM is different. The moId is cleared when a VM leaves
            // this host, so leaving does not count.
            if (vm && !vm->localLumdMoId.empty() &&
                (!wasLocal || !(vm->cnxState == cnxBefore)))
                localVmChanged = true;
            if (vm) RefreshComponentHealth(vm);
            // A change to nonFt takes the VM out of the FT map, and one to primary or secondary
            // puts the current record in. Any other type that is set leaves the map alone.
            if (change->type.IsSet()) {
                const bool remove = type == nonFt;
                QUILLET_LOG(log, Level::Verbose, "%1 VM %2 (%3) %4 FT VMs list. changeVmType: %5",
                            remove ? "Remove" : "Add", change->id, vm ? KindWord(*vm) : "",
                            remove ? "from" : "to", type);
                if (remove)
                    _ftVms.erase(change->id);
                else if ((type == ftPrimary || type == ftSecondary) && vm)
                    _ftVms[change->id] = vm;
            }
            const bool stm = stmSwitch && (change->stmStartTimeUSecs.IsSet() ||
                                           change->stmVMFailoverPreferredHostId.IsSet());
            // An applied change is passed on unless the VM is held back. An unprotect request, or
            // a change with stm fields while that switch is on, is passed on in any case: for a
            // held-back VM an applied power change stops here, but one that also asks to unprotect
            // goes through.
            if (!((applied && !retry) || unprotect || stm)) {
                if (_logVmStateChange || retry)
                    QUILLET_LOG(log, Level::Verbose, "Not notifying vm change for %1 %2",
                                change->id,
                                retry ? "since PM needs to retry creating power-off file" : "");
                continue;
            }
            kept.push_back(change);
            if (_clusterState == Brix::ClusterInfo::Slave) SendToMaster(*change);
        }
        // Read under the lock, so the test for Master below is about the state in which this batch
        // was applied.
        state = _clusterState;
    }
    // Counts once per batch, however many VMs changed, and after the inventory lock is released,
    // so a waiter that wakes can read the new records at once.
    if (localVmChanged) {
        {
            std::lock_guard<std::mutex> guard(_localVmLock);
            ++_localVmEpoch;
        }
        _localVmChanged.notify_all();
    }
    // VM-state listeners hear of every batch, even one that changed nothing.
    Ref<Notification<VmStateChange>> notification(
        new Notification<VmStateChange>(kept.begin(), kept.end()));
    notification->NotifyListeners(NotificationBus());
    // The record merely carries the flag to the listeners of this master; it is neither applied to
    // a table nor sent anywhere.
    if (bandwidthReleased && state == Brix::ClusterInfo::Master) {
        Ref<HostStateChange> capacity(new HostStateChange(kLocalHostKey));
        capacity->capacityIncreased = true;
        QUILLET_LOG(log, Level::Verbose,
                    "Notify placement manager that unreserved pnic bandwidth has increased");
        Ref<Notification<HostStateChange>> hostNote(
            new Notification<HostStateChange>(capacity.GetPtr()));
        hostNote->NotifyListeners(NotificationBus());
    }
}

// Read this before looking at the VMs, and then pass it to WaitLocalVmEpoch. If the epoch was 7
// and a batch made it 8 in between, waiting with 7 ends at once, so a change between the look and
// the wait is not missed.
uint64_t InventoryManagerImpl::LocalVmEpoch() {
    std::lock_guard<std::mutex> guard(_localVmLock);
    return _localVmEpoch;
}

// Waits until the epoch differs from seen. A negative time-out is treated as 0, which makes the
// call a plain check.
bool InventoryManagerImpl::WaitLocalVmEpoch(uint64_t seen, int64_t timeoutUs) {
    std::unique_lock<std::mutex> guard(_localVmLock);
    // On the agent's clock: what brings the change may run on its scheduler.
    return _context->Timers().WaitFor(guard, _localVmChanged, std::max<int64_t>(timeoutUs, 0),
                                      [&] { return _localVmEpoch != seen; });
}

// The first Live host found decides the flag, by whether it can reach the VM's storage. Hosts in
// other states set it to false and the search goes on: with A Dead and B Live the flag ends up as
// B's answer, whichever comes first. If none of the hosts is in the inventory, the flag keeps its
// value. The hosts come in no fixed order.
void InventoryManagerImpl::RefreshComponentHealth(const Ref<Vm>& vm) {
    Quillet::Service::Logger* log = InvtLogger();
    std::unordered_set<std::string> vmHosts;
    vm->GetRegisteredHosts(vmHosts, kLocalHostKey);
    QUILLET_LOG(log, Level::Trivia, "Got vmHosts of size %1 for VM (%2)", vmHosts.size(), vm->id);
    for (const std::string& hostId : vmHosts) {
        Ref<Host> host = GetHost(hostId);
        if (!host) continue;
        QUILLET_LOG(log, Level::Trivia, "Got VM's (%1) 1st running host as %2 (%3)", vm->id,
                    hostId, host->hostName);
        QUILLET_LOG(log, Level::Trivia, "Picking hostId %1 for VM %2 (dropping rest)", hostId,
                    vm->id);
        if (host->state != SlaveInfo::Live) {
            vm->componentHealthy = false;
            QUILLET_LOG(log, Level::Verbose,
                        "hostId %1 (state : %2); Set component health status of VM %3 to false",
                        hostId, host->state, vm->id);
            continue;
        }
        vm->componentHealthy = CanHostAccessVmStorage(hostId, vm->id, false);
        QUILLET_LOG(log, Level::Verbose, "Healthstatus of VM %1 on live hostId %2 : %3", vm->id,
                    hostId, vm->componentHealthy ? 1 : 0);
        break;
    }
}

// For VM changes that this agent derives from a host's change. It only applies and collects them:
// the caller holds the inventory lock and notifies after releasing it, and nothing is sent to the
// master from here.
void InventoryManagerImpl::ApplyOwnVmChange(const Ref<VmStateChange>& change,
                                            std::vector<Ref<VmStateChange>>& kept) {
    bool decreased = false;
    if (change->Apply(*this, decreased)) kept.push_back(change);
}

template <class Change>
void InventoryManagerImpl::ProcessVmGuestChanges(const std::vector<Ref<Change>>& changes) {
    // Shared by heartbeat and application changes, for which the two queue methods below
    // instantiate it. Unlike ProcessVmChanges, a batch in which nothing was accepted notifies
    // nobody.
    std::vector<Ref<Change>> kept;
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        for (const Ref<Change>& change : changes) {
            if (!change->Apply(*this)) continue;
            kept.push_back(change);
            if (_clusterState == Brix::ClusterInfo::Slave) SendToMaster(*change);
        }
    }
    if (kept.empty()) return;
    Ref<Notification<Change>> notification(new Notification<Change>(kept.begin(), kept.end()));
    notification->NotifyListeners(NotificationBus());
}

void InventoryManagerImpl::QueueVmHeartbeatChange(
    Brix::Notifications::VmHeartbeatStateChange* change) {
    Ref<InventoryManagerImpl> self(this);
    std::vector<Ref<Brix::Notifications::VmHeartbeatStateChange>> held{
        Ref<Brix::Notifications::VmHeartbeatStateChange>(change)};
    PostUpdate([self, held] { self->ProcessVmGuestChanges(held); });
}

void InventoryManagerImpl::QueueVmAppStateChange(Brix::Notifications::VmAppStateChange* change) {
    Ref<InventoryManagerImpl> self(this);
    std::vector<Ref<Brix::Notifications::VmAppStateChange>> held{
        Ref<Brix::Notifications::VmAppStateChange>(change)};
    PostUpdate([self, held] { self->ProcessVmGuestChanges(held); });
}

// ---- what applying a VM change asks of the inventory ----

std::string InventoryManagerImpl::GetFaultDomainOfHost(const std::string& hostId) {
    // Searches the domains in map order, and the first that lists the host wins. An empty string
    // means that the host is in none. The caller holds whatever guards the map, as no lock is
    // taken here.
    for (const auto& [domain, hosts] : _faultDomainHosts) {
        if (hosts.count(hostId) == 0) continue;
        QUILLET_LOG(InvtLogger(), Level::Verbose, "Fd Id is %1 for Host %2", domain, hostId);
        return domain;
    }
    return std::string();
}

// Both sources are asked before the results are joined. Written as one expression with ||, a hit
// in the first would skip the second and leave its entry behind for a later power-off.
bool InventoryManagerImpl::TestAndRemovePoweringOff(const std::string& vmId) {
    const bool stopping = _poweringOffVms.erase(vmId) != 0;
    const bool inherited = _inheritedPowerOffs->TakePowerOff(vmId);
    return stopping || inherited;
}

void InventoryManagerImpl::FirstSeenRunning(const std::string& vmId) {
    // Distributed storage has no power-off files to ask for.
    Ref<Datastore> datastore = GetDatastore(Brix::GetDatastorePath(vmId));
    // A datastore that is not in the inventory is not known to be distributed, so the question is
    // asked for it as well.
    if (datastore && datastore->dsType == static_cast<uint32_t>(DsStateChange::Dralo)) return;
    _inheritedPowerOffs->FirstSeenRunning(vmId);
}

void InventoryManagerImpl::RemovePowerOffFile(const std::string& vmId) {
    if (_powerOffFiles.remove) _powerOffFiles.remove(vmId);
}

void InventoryManagerImpl::SetEventSink(std::function<void(const Event&)> sink) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    _eventSink = std::move(sink);
}

void InventoryManagerImpl::PostEvent(const std::string& object, const std::string& type,
                                     const std::string& severity,
                                     const std::map<std::string, std::string>& args) {
    QUILLET_LOG(InvtLogger(), Level::Info, "Event %1 (%2) for %3", type, severity, object);
    std::function<void(const Event&)> sink;
    // Called from code that holds the inventory lock and from code that does not, so it locks only
    // when this thread has not done so. The sink is copied out and, in the second case, runs
    // without the lock. In the first it runs under the caller's hold, so it must not wait for
    // anything that needs the lock.
    if (_inventoryLock->IsLockedByCurrentThread()) {
        sink = _eventSink;
    } else {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        sink = _eventSink;
    }
    if (sink) sink(Event{object, type, severity, args});
}

// From here on ProcessVmChanges applies this VM's changes but holds them back, apart from the
// exceptions it makes, until the VM is taken out of the set again.
void InventoryManagerImpl::AddToRetryCreatePowerOffFile(const std::string& vmId) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    if (_retryCreatePowerOffFile.insert(vmId).second)
        QUILLET_LOG(InvtLogger(), Level::Verbose, "Adding vm %1 to retryCreatePowerOff set", vmId);
    else
        QUILLET_LOG(InvtLogger(), Level::Error, "Vm %1 already in retryCreatePowerOff set", vmId);
}

void InventoryManagerImpl::RemoveFromRetryCreatePowerOffFile(const std::string& vmId) {
    bool erased = false;
    // As in PostEvent, the caller may hold the lock already.
    if (_inventoryLock->IsLockedByCurrentThread()) {
        erased = _retryCreatePowerOffFile.erase(vmId) != 0;
    } else {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        erased = _retryCreatePowerOffFile.erase(vmId) != 0;
    }
    // A VM that was not in the set had nothing held back, so no snapshot is needed.
    if (!erased) return;
    QUILLET_LOG(InvtLogger(), Level::Verbose, "Removing vm %1 from retryCreatePowerOff set", vmId);
    // The VM's state was withheld while it sat in the set.
    QueueVmSnapshotRequest(new Brix::Notifications::VmSnapshotRequest(vmId));
}

// Passes the request to the master, if there is one, and to this agent's own listeners. No table
// changes, so the item takes no inventory lock.
void InventoryManagerImpl::QueueVmReservationRequest(
    Brix::Notifications::VmReservationRequest* request) {
    Ref<Brix::Notifications::VmReservationRequest> held(request);
    PostUpdate([self = Ref<InventoryManagerImpl>(this), held, context = _context] {
        self->SendToMaster(*held);  // sends only on a slave
        Ref<Notification<Brix::Notifications::VmReservationRequest>> notification(
            new Notification<Brix::Notifications::VmReservationRequest>(held.GetPtr()));
        notification->NotifyListeners(context->Notifications());
    });
}

void InventoryManagerImpl::QueueHostAgentCnxChange(CnxState state) {
    Ref<InventoryManagerImpl> self(this);
    PostUpdate([self, state] { self->ProcessHostAgentCnxChange(state); });
}

// Switches the inventory between having lumd and being without it. The tables are emptied on
// connecting and not on the loss, so the last known state stays readable while lumd is away. The
// other modules and the listeners are told after the lock is released.
void InventoryManagerImpl::ProcessHostAgentCnxChange(CnxState state) {
    Quillet::Service::Logger* log = InvtLogger();
    Ref<Brix::Notifications::HostAgentCnxChange> cnx;
    Ref<HostStateChange> hostChange;
    bool backupAgain = false;
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        // A repeated report must end here, since a second Connected would clear an inventory that
        // is already being filled.
        if (state == _hostAgentConnectState) return;
        // Whichever way the state changes, the VMs of the next connection have yet to be reported.
        _vmsLoaded = false;
        if (state == Connected) {
            QUILLET_LOG(log, Level::Verbose, "Connected to lumd");
            ClearInventory();
            int32_t port = static_cast<int32_t>(_hostConnection->GetHttpProxyPort());
            Ref<Host> local = GetHost(kLocalHostKey);
            local->state = SlaveInfo::Live;
            local->lumdHttpPort = port;
            cnx = new Brix::Notifications::HostAgentCnxChange(
                Brix::Notifications::HostAgentConnected);
            hostChange = new HostStateChange(kLocalHostKey);
            hostChange->lumdHttpPort = port;
            // Taken under the lock and acted on below, after its release.
            backupAgain = _stateBackupPendingOnReconnect;
        } else {
            QUILLET_LOG(log, Level::Verbose, "Disconnected from lumd");
            cnx = new Brix::Notifications::HostAgentCnxChange(
                Brix::Notifications::HostAgentLost);
        }
        _hostAgentConnectState = state;
    }
    if (state == Connected) {
        // The statistics provider is brought up to date before the listeners hear of the
        // connection, so they can use it from their handlers.
        _statsProvider->OnConnect();
        if (backupAgain) RequestStateBackup();
        ConfigureResources();
        IsZezSupported();  // asked once per connection; the host monitor keeps it
    } else {
        _statsProvider->OnDisconnect();
    }
    Ref<Notification<Brix::Notifications::HostAgentCnxChange>> cnxNote(
        new Notification<Brix::Notifications::HostAgentCnxChange>(cnx.GetPtr()));
    cnxNote->NotifyListeners(NotificationBus());
    if (hostChange) {
        Ref<Notification<HostStateChange>> hostNote(
            new Notification<HostStateChange>(hostChange.GetPtr()));
        hostNote->NotifyListeners(NotificationBus());
    }
}

// Does by hand what PostUpdate does, because the posted state has to be set under the same hold as
// the Enqueue: two changes posted at once then leave the state of the one queued last. Calling
// PostUpdate from here would lock _postLock a second time on this thread.
void InventoryManagerImpl::QueueClusterChange(Brix::ClusterInfo::ClusterState state) {
    Ref<InventoryManagerImpl> self(this);
    std::lock_guard<std::mutex> guard(_postLock);
    _postedClusterState = state;
    _openBatch.reset();
    _updateQueue->Enqueue([self, state] { self->ProcessClusterChange(state); });
}

// Moves the inventory to a new cluster state: trims what only a master keeps, takes a complete
// picture of what is left, sends that to the master if this agent is now a slave, and notifies.
// Listeners get the state change before the complete lists.
void InventoryManagerImpl::ProcessClusterChange(Brix::ClusterInfo::ClusterState state) {
    using Brix::ClusterInfo::Master;
    using Brix::ClusterInfo::Slave;
    Quillet::Service::Logger* log = InvtLogger();
    std::vector<Ref<VmStateChange>> vmChanges;
    std::vector<Ref<DsStateChange>> dsChanges;
    std::vector<Ref<HostStateChange>> hostChanges;
    bool complete = false;
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        if (state == _clusterState) return;
        QUILLET_LOG(log, Level::Info, "Cluster state changed to %1", StateName(state));
        const Brix::ClusterInfo::ClusterState old = _clusterState;
        _clusterState = state;
        if (state != Master) {
            // Only a master keeps the other hosts and its protection view.
            std::set<std::string> others;
            // The keys are gathered first, because RemoveHosts erases from the map being walked.
            for (const auto& [key, host] : _hosts)
                if (key != kLocalHostKey) others.insert(key);
            // Comes before the sweep of the VMs, so those that only the other hosts had are gone
            // by then or no longer registered anywhere.
            RemoveHosts(others);
            for (const auto& [path, ds] : _datastores) {
                ds->locked = false;
                ds->lockedRemotely = false;
            }
            // Collected and removed afterwards, since erasing inside the loop would invalidate its
            // iterator.
            std::vector<std::string> unhosted;
            for (const auto& [id, vm] : _vms) {
                vm->isProtected = false;
                vm->desireProtected = false;
                if (!vm->IsRegisteredOn(kLocalHostKey)) unhosted.push_back(id);
            }
            for (const std::string& id : unhosted) RemoveVmFromInventory(id);
        }
        // Entering Slave or Master needs the complete state, and so does the first change after
        // Uninitialized. Uninitialized to Startup and Startup to Slave are therefore complete,
        // while Master to Startup is not. The picture is taken under the same hold as the
        // trimming, so no other change falls between them.
        complete = state == Slave || state == Master || old == Brix::ClusterInfo::Uninitialized;
        if (complete) GetAllState(vmChanges, dsChanges, hostChanges);
    }
    // A new master starts from this host's complete state.
    Ref<Brix::Cluster::ClusterMaster> master;
    if (state == Slave) {
        if (Brix::Cluster::ClusterManager* cluster = _context->Peers().Cluster())
            cluster->GetMaster(master);
        if (master && master->connection) {
            // Datastores go ahead of the VMs, here and in the notifications below, since handling
            // a VM can look up its datastore, as FirstSeenRunning does.
            for (const Ref<DsStateChange>& change : dsChanges)
                change->SendToMaster(master->connection.GetPtr());
            for (const Ref<VmStateChange>& change : vmChanges)
                change->SendToMaster(master->connection.GetPtr());
            for (const Ref<HostStateChange>& change : hostChanges)
                change->SendToMaster(master->connection.GetPtr());
        } else {
            QUILLET_LOG(log, Level::Error, "There is no master");
            // Without a connection nothing was sent, and clearing this also keeps the event about
            // the connected master from being posted below.
            master = nullptr;
        }
    }
    Ref<Notification<Brix::Notifications::ClusterStateChange>> notification(
        new Notification<Brix::Notifications::ClusterStateChange>(
            new Brix::Notifications::ClusterStateChange(state)));
    notification->NotifyListeners(NotificationBus());
    if (master) {
        Brix::Cluster::ClusterHostEntry entry;
        Brix::Cluster::ClusterManager* cluster = _context->Peers().Cluster();
        // The event needs the master's host name, which comes from the host list; a master that is
        // not in the list is just logged.
        if (cluster && cluster->GetHostInfo(master->hostId, entry))
            PostEvent(entry.hostName, "com.tolvex.qvp.HA.ConnectedToMaster", "info",
                      {{"masterHostName", entry.hostName}});
        else
            QUILLET_LOG(log, Level::Verbose, "Master host %1 not in hostlist", master->hostId);
    }
    if (complete) {
        Ref<Notification<DsStateChange>> dsNote(
            new Notification<DsStateChange>(dsChanges.begin(), dsChanges.end()));
        dsNote->fullList = true;  // every datastore of this host
        dsNote->NotifyListeners(NotificationBus());
        Ref<Notification<VmStateChange>> vmNote(
            new Notification<VmStateChange>(vmChanges.begin(), vmChanges.end()));
        vmNote->NotifyListeners(NotificationBus());
    }
}

}  // namespace Brix::Inventory
