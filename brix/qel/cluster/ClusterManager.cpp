/*
 * Builds an agent's cluster manager from its context and wires its parts together. Init reads the
 * settings, loads the persisted objects and runs Initialize, which registers the message handlers
 * and sets up the election. Start uses that election, so it must come after Init; it brings up
 * listening, the work queues, the notification listeners and the loops. From then on messages
 * enter through ReadComplete, which passes them to the dispatch table, while inventory
 * notifications go to the datastore coordination.
 */
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "brix/public/HostStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/ClusterSend.h"
#include "brix/qel/cluster/datastores/ClusterFileIO.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/common/QelVellumkit.h"
#include "brix/qel/events/EventManager.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/KvxScheduler.h"
#include "kvx/common/KvxWorkItem.h"
#include "lib/misc/featureState.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

constexpr int64_t kUsPerSecond = 1'000'000;

// The Ref itself is on the heap and is not deleted, so static destruction at process exit does not
// release the manager under threads that still run. It is null until Init assigns it.
Ref<ClusterManagerImpl>& Instance() {
    static Ref<ClusterManagerImpl>* instance = new Ref<ClusterManagerImpl>;
    return *instance;
}

// Clamps instead of wrapping: -5 becomes 0, and 5,000,000,000 becomes 4,294,967,295.
uint32_t ToU32(int64_t value) {
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, UINT32_MAX));
}

// The inventory's datastore and VM notifications, handed to the manager's
// queue on the publisher's thread.
template <class T>
class ChangeForwarder : public Notifications::NotificationHandler<T>, public Quillet::ObjectImpl {
  public:
    using Queue =
        void (DatastoreCoordination::*)(const Ref<Notifications::Notification<T>>&);
    ChangeForwarder(DatastoreCoordination* manager, Queue queue)
        : _manager(manager), _queue(queue) {}
    // The bus passes a bare const pointer, so a Ref is made of it here for the receiving member,
    // which may keep the notification after Handle returns. The const is cast away because Ref is
    // declared on the non-const type.
    void Handle(const Notifications::Notification<T>* n) override {
        (_manager->*_queue)(Ref<Notifications::Notification<T>>(
            const_cast<Notifications::Notification<T>*>(n)));
    }

  private:
    DatastoreCoordination* _manager;  // the process-wide manager's, outlives the list
    const Queue _queue;
};

}  // namespace

// States without a case of their own, and numbers outside the enum, fall to Startup.
// IsolatedMaster does not come from here.
ClusterState ToClusterState(uint32_t electionState) {
    switch (static_cast<ElectionState>(electionState)) {
        case ElectionState::Uninitialized:
            return ClusterState::Uninitialized;
        case ElectionState::Slave:
            return ClusterState::Slave;
        case ElectionState::Master:
            return ClusterState::Master;
        default:
            return ClusterState::Startup;
    }
}

// Directory "/vols/a" and host "host-9" give "/vols/a/host-9-poweron". The slash is added whatever
// the directory ends in.
void PowerOnFilePath(const std::string& directory, const std::string& hostId,
                     std::string& out) {
    out = directory + "/" + hostId + "-poweron";
}

// Shares the directory and host prefix with the power-on file; only the suffix keeps the two
// apart.
void HeartbeatFilePath(const std::string& directory, const std::string& hostId,
                       std::string& out) {
    out = directory + "/" + hostId + "-hb";
}

// Fields ending in Us hold microseconds and those ending in Ms milliseconds, while most keys are
// given in seconds, so a new setting needs its conversion here. The liveness and election parts
// copy some values from the main part and must stay below the lines that set them.
ClusterSettings ClusterSettings::Read(Brix::AgentSettings& from) {
    auto Seconds = [&from](const char* key, int64_t defaultValue) {
        return ConfigSecondsUs(from, key, defaultValue);
    };
    ClusterSettings s;
    s.tcpPort = ToU32(from.GetLong(8182, "qel.tcpPort"));
    // This one key sets three limits: this field, the liveness host timeout and the election's
    // master timeout. The default of 10 becomes 10,000,000 microseconds in each.
    const int64_t hostTimeout = from.GetStoreLong(10, "qel.hostTimeout");
    s.hostTimeoutUs = hostTimeout * kUsPerSecond;
    Brix::UpdateFromConfig(from, "qel.stateLogInterval", 600, kUsPerSecond,
                           s.stateLogIntervalUs);
    // Seconds in the configuration, milliseconds in the field: 90 becomes 90,000.
    s.masterConnectTimeoutMs = ToU32(from.GetLong(90, "qel.masterConnectTimeout") * 1000);
    s.clusterPollIntervalMs = ToU32(from.GetLong(1, "qel.clusterPollInterval") * 1000);
    // 30 seconds is a floor as well as the default: a setting of 10 still gives 30,000,000, while
    // 45 gives 45,000,000.
    s.datastoreAcquireThresholdUs =
        std::max<int64_t>(from.GetLong(30, "qel.datastoreAcquireThreshold"), 30) *
        kUsPerSecond;
    s.datastoreCheckTimeUs = Seconds("qel.datastoreCheckTime", 5);
    s.hbDatastoreCleanupIntervalUs = Seconds("qel.hbDatastoreCleanupInterval", 86400);
    s.testPingSize = ToU32(from.GetLong(0, "qel.testPingSize"));
    s.testPingsToSend = ToU32(from.GetLong(0, "qel.testPingsToSend"));
    s.useSSL = from.GetBool(true, "qel.useSSL");
    s.maxFileOpWaitTime = from.GetLong(0, "qel.maxFileOpWaitTime");
    // The key is in milliseconds, so 250 becomes 250,000 microseconds; the cast makes the
    // multiplication 64 bits wide.
    s.maxNotificationProcessingUs =
        static_cast<int64_t>(from.GetLong(250, "qel.maxNotificationProcessingTimeMS")) *
        1000;
    // Zero or a negative setting becomes 1, here and for the retry threads, so neither count can
    // drop to nothing.
    s.ioThreads =
        static_cast<int32_t>(std::max<int64_t>(1, from.GetLong(20, "qel.ioThreads")));
    s.ioRetryThreads =
        static_cast<int32_t>(std::max<int64_t>(1, from.GetLong(5, "qel.ioRetryThreads")));
    // Already in microseconds, so it is not scaled; the floor of 1 keeps the interval positive.
    s.minPingTimerUs =
        std::max<int64_t>(1, from.GetLong(1000000, "qel.minPingTimerTimeUS"));
    s.fetchPersistentDataTimeoutSecs =
        ToU32(from.GetLong(2, "qel.fetchPersistentDataTimeout"));
    s.kvStoreFileName = from.GetString("kvstore", "qel.kvstorefilename");
    s.quorumTimeoutUs = from.GetLong(10, "qel.QuorumTimeout") * 1'000'000;
    s.configDirectory = from.ConfigDirectory();
    s.heartbeat = HBDatastore::Settings::Read(from);
    s.hbCheck = ClusterDatastore::HbCheckSettings::Read(from);
    s.lock = ClusterDatastore::LockSettings::Read(from);
    s.powerOffFileCreateTimeoutUs = Seconds("qel.powerOffFileCreateTimeout", 30);
    LivenessSettings& l = s.liveness;
    l.hostTimeoutUs = s.hostTimeoutUs;
    // The timestamp message has a key of its own, despite its name in
    // seconds like the others.
    l.stateLogIntervalUs = Seconds("qel.stateLogIntervalUS", 600);
    l.icmpPingIntervalUs = Seconds("qel.icmpPingInterval", 1);
    l.reread->icmpPingTimeoutUs = Seconds("qel.icmpPingTimeout", 5);
    l.reread->deadIcmpPingIntervalUs = Seconds("qel.deadIcmpPingInterval", 10);
    l.hbCheckingStartUs = Seconds("qel.datastoreHBCheckingStartTime", 3);
    // Completion time plus one check interval: 5 + 10 gives 15 seconds by default. Raising the
    // interval key therefore lengthens this limit as well as the interval below.
    l.hbCheckCompletionUs = Seconds("qel.datastoreHeartbeatCheckCompletionTime", 5) +
                            Seconds("qel.datastoreHeartbeatCheckInterval", 10);
    l.hbCheckIntervalUs = Seconds("qel.datastoreHeartbeatCheckInterval", 10);
    l.afterDeathHeartbeatTimeoutUs = Seconds("qel.afterDeathHeartbeatTimeout", 3600);
    BadIpSettings& b = s.badIp;
    b.hostBlacklistTimeUs = Seconds("qel.hostBlacklistTime", 60);
    b.badHostLogThresholdUs = Seconds("qel.badHostLogThreshold", 300);
    b.maxUnreachableIpTimeUs = Seconds("qel.maxUnreachableIPTime", 60);
    b.unreachableIpCountThreshold =
        ToU32(from.GetLong(2, "qel.unreachableIPCountThreshold"));
    ElectionSettings& e = s.election;
    e.startupTimeoutUs = Seconds("qel.startupTimeout", 5);
    e.startupDelayUs = Seconds("qel.startupDelay", 5);
    e.masterTimeoutUs = s.hostTimeoutUs;
    e.electionTimeoutUs = Seconds("qel.electionTimeout", 10);
    // Read in microseconds, unlike the timeouts around it: the default is one second, and a
    // setting of 0 becomes 1.
    e.msgFrequencyUs =
        std::max<int64_t>(1, from.GetLong(1000000, "qel.electionMsgFrequency"));
    e.debugLevel = ToU32(from.GetLong(0, "qel.electionDebugLevel"));
    // Has the same default as the TCP port but its own key, so changing qel.tcpPort does not move
    // it.
    e.udpPort = ToU32(from.GetLong(8182, "qel.electionPort"));
    e.tcpPort = s.tcpPort;
    e.masterValidTimeoutUs = Seconds("qel.masterValidTimeout", 60);
    e.masterInvalidTimeoutUs = Seconds("qel.masterInvalidTimeout", 60);
    e.masterVerifyTimeoutUs = Seconds("qel.masterVerifyTimeout", 10);
    e.invalidMasterEventThreshold =
        static_cast<int32_t>(from.GetLong(2, "qel.invalidMasterEventThreshold"));
    e.ipErrorLogThrottleLevel = ToU32(from.GetLong(5, "qel.ipErrorLogThrottleLevel"));
    e.ipErrorLogIntervalUs = Seconds("qel.ipErrorLogInterval", 60);
    return s;
}

// ---------------------------------------------------------------- module

bool ClusterManager::Init(Ref<Brix::AgentContext> context,
                          Ref<Brix::PlacementLinks> placement, Ref<Quillet::Object>* keep) {
    // Called for its side effect: the "Cluster" logger is made before anything below can log.
    Log();
    if (!context) throw std::invalid_argument("ClusterManager::Init: no agent context");
    // Compares addresses, not contents: only the context that holds the process's own peers object
    // counts as the process's agent.
    const bool processAgent = &context->Peers() == &Brix::ProcessAgentPeers();
    // Checked before anything is built, so a refused Init leaves no settings read, no manager and
    // no listeners behind.
    if (!processAgent && !keep) {
        QUILLET_LOG(Log(), Level::Error, "No owner for an agent's cluster manager");
        return false;
    }
    const int64_t nowUs = context->MonotonicUs();
    Ref<ClusterManagerImpl> manager(new ClusterManagerImpl(
        ClusterSettings::Read(context->Settings()), nowUs, context));
    manager->Datastores().SetPlacement(std::move(placement));
    // Set before the load below, so that persistence has the store when it reads. A missing or
    // disabled store is simply not passed on.
    if (QelVellumkit* store = context->Settings().Store(); store && store->IsEnabled())
        manager->GetPersistence()->SetVellumkit(store);
    // Must precede Initialize, whose argument is the host list held once the load is done.
    manager->LoadPersistedObjects();
    manager->Initialize(manager->GetHostList());
    // Agents that share the process (tests) reach theirs through their
    // peers; only the process's agent's is the process's instance.
    if (processAgent) Instance() = manager;
    // The local Ref ends with this function, so keep takes its own reference first. The instance,
    // keep and the peers get the manager only after Initialize has returned; if it throws, none of
    // them sees a half-made one.
    if (keep) *keep = manager.GetPtr();
    manager->Context().Peers().Install(manager.GetPtr());
    return true;
}

// The pointer carries no reference of its own.
ClusterManager* ClusterManager::GetInstance() {
    return Instance().GetPtr();
}

// The constructor and destructor live with the cluster objects, whose
// classes only that file sees.

void ClusterManagerImpl::Initialize(HostListRef hostList) {
    _network.Init();
    TarvoUtils::Init(_context);
    _tarvo = _context->Peers().Tarvo();
    _store.SetInitialHostList(hostList);
    // Each handler below captures this Ref by value, so the manager stays alive as long as one of
    // them is registered.
    Ref<ClusterManagerImpl> self(this);
    for (uint32_t type : _dispatch.Types())
        _context->Listeners().Register(
            type, [self](MsgConnection* c, MsgLib::Msg* m) { self->ReadComplete(c, m); });
    // Has to come before GetElection, whose result is used below without a null check.
    _membership.InitializeElection(GetHostList());
    ClusterElection* election = GetElection();
    if (_store.LocalStoreFailedAtLoad()) election->SetUninitializedReason(kReasonLocalStore);
    // Tells the election which version of each object type is already held. A version of 0 means
    // none and is skipped, so after a load that found only version 7 of one type, a single call is
    // made.
    for (uint32_t type = ClusterPersistence::ClusterConfig; type < ClusterPersistence::kNumTypes;
         ++type)
        if (int64_t version = GetPersistedVersion(type)) election->SetPendingVersion(type, version);
}

void ClusterManagerImpl::Start() {
    _network.Start();
    // The manager owns the election, so the callback never outlives it.
    GetElection()->SetVersionChangeCallback(
        [this](uint32_t type, int64_t version, const std::string& hostId,
               const std::string& address, uint32_t port, bool ownMaster) {
            _store.VersionChange(type, version, hostId, address, port, NowUs(), ownMaster);
        });
    // Comes after the version callback is set, so a change carried by the first message heard
    // finds a receiver.
    _membership.ListenForMessages();
    _membershipQueue->Start(false);
    // Init only loaded these objects; they take effect here, once the membership queue has been
    // started.
    _store.ApplyLoadedObjects();
    _ioWorkQueue->Start(false);
    _ioRetryWorkQueue->Start(false);
    Notifications::Bus& bus = _context->Notifications();
    bus.AddListener<Notifications::DsStateChange>(
        new ChangeForwarder<Notifications::DsStateChange>(
            &_coordination, &DatastoreCoordination::QueueDsNotification));
    bus.AddListener<Notifications::VmStateChange>(
        new ChangeForwarder<Notifications::VmStateChange>(
            &_coordination, &DatastoreCoordination::QueueVmNotification));
    bus.AddListener<Notifications::DumpStateChange>(MakeDumpHandler().GetPtr());
    // Uses the same forwarder, so HandleHostChanges is entered on the publisher's thread.
    bus.AddListener<Notifications::HostStateChange>(
        new ChangeForwarder<Notifications::HostStateChange>(
            &_coordination, &DatastoreCoordination::HandleHostChanges));
    // Last, so the loops begin with the queues started, the loaded objects applied and the
    // listeners added.
    _network.RunLoops(_membership);
}

// ---------------------------------------------------------------- accessors

bool ClusterManagerImpl::LookupKvStore(const std::string& key, std::string& value) {
    return _keyValues.Lookup(key, value);
}

// ---------------------------------------------------------------- election owner

// ---------------------------------------------------------------- main loop

// ---------------------------------------------------------------- complete state

// ---------------------------------------------------------------- switch

void ClusterManagerImpl::HostAgentConnectionChanged(int32_t state) {
    using Brix::Notifications::HostAgentConnected;
    using Brix::Notifications::HostAgentLost;
    const auto cnx = static_cast<Brix::Notifications::HostAgentCnxState>(state);
    QUILLET_LOG(Log(), Level::Verbose, "Processing host cnx notification");
    if (cnx == HostAgentConnected)
        if (TarvoUtils* tarvo = _context->Peers().Tarvo()) tarvo->LoadLibrary();
    // The election hears of every state, including those the next line drops.
    if (GetElection()) GetElection()->HostAgentConnectionChanged(state);
    // Any state other than connected or lost ends here, leaving the store's connected flag and the
    // isolation addresses as they were.
    if (cnx != HostAgentConnected && cnx != HostAgentLost) return;
    // The store is told of both a connect and a loss, but the options it returns are used only on
    // a connect.
    const HovaOptions options = _store.SetHostAgentConnected(cnx == HostAgentConnected);
    if (cnx == HostAgentConnected) {
        // The addresses are updated before the pinger is created, so that it starts with the
        // current ones.
        _membership.UpdateIsolationAddresses(options);
        _membership.CreateIsolationPinger();
        // A host agent that restarted trusts none of the cluster's hosts.
        _store.QueuePushAllThumbprints();
    }
}

void ClusterManagerImpl::ReadComplete(MsgConnection* connection, MsgLib::Msg* msg) {
    // The type is compared first, so the two fetch messages skip the connection lookup and pass on
    // any connection. Other types are looked up and pass only when the connection was not made for
    // a fetch.
    const uint32_t type = msg->GetType();
    // A connection made for a fetch carries the fetch and its reply only.
    if (type != QEL_FETCH_PERSISTENT_DATA_MSG && type != QEL_FETCH_PERSISTENT_DATA_REPLY &&
        _store.IsFetchConnection(connection)) {
        QUILLET_LOG(Log(), Level::Error,
                    "ClusterPersistence::ReadComplete: Unexpected message of type %1", type);
        // The message is dropped after the log line; no reply is sent and the connection is not
        // closed here.
        return;
    }
    _dispatch.Dispatch(connection, msg);
}

}  // namespace Brix::Cluster
