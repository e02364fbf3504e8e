#include <arpa/inet.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

#include "brix/public/HostStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/common/QelPaths.h"
#include "brix/qel/common/QelVellumkit.h"
#include "brix/qel/events/EventManager.h"
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "lib/misc/featureState.h"
#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/cluster/TarvoUtils.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxScheduler.h"
#include "kvx/common/KvxWorkItem.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

constexpr int64_t kUsPerSecond = 1'000'000;
// The hypervisor kernel's process-control request that sets the agent's
// file-system operation time-out; other kernels answer EINVAL.
constexpr int kSetFssTimeout = 0x1001;

Ref<ClusterManagerImpl>& Instance() {
    static Ref<ClusterManagerImpl>* instance = new Ref<ClusterManagerImpl>;
    return *instance;
}

int64_t Seconds(const char* key, int64_t defaultValue) {
    return KvxConfig::GetLong(defaultValue, key) * kUsPerSecond;
}

uint32_t ToU32(int64_t value) {
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, UINT32_MAX));
}

const char* StateName(ElectionState state) {
    return GetStateName(static_cast<uint32_t>(state));
}

// False when the message could not be queued; the callers that care close.
// A reply that cannot be sent is only logged (failed, with the text given).
bool TrySend(MsgConnection* connection, const Ref<MsgLib::Msg>& msg,
             const char* failed = nullptr) {
    try {
        connection->Send(msg.GetPtr());
        return true;
    } catch (const std::exception& e) {
        if (failed) QUILLET_LOG(Log(), Level::Verbose, failed, e.what());
        return false;
    }
}

// Logs a failed check and closes or drops as it says; true when it passed.
bool Passed(const MsgCheck& check, MsgConnection* connection) {
    if (check.ok) return true;
    QUILLET_LOG(Log(), check.level, "%1", check.text);
    if (check.close) connection->Close();
    return false;
}

// The inventory's datastore and VM notifications, handed to the manager's
// queue on the publisher's thread.
template <class T>
class ChangeForwarder : public Notifications::NotificationHandler<T>, public Quillet::ObjectImpl {
  public:
    using Queue = void (ClusterManagerImpl::*)(const Ref<Notifications::Notification<T>>&);
    ChangeForwarder(ClusterManagerImpl* manager, Queue queue) : _manager(manager), _queue(queue) {}
    void Handle(const Notifications::Notification<T>* n) override {
        (_manager->*_queue)(Ref<Notifications::Notification<T>>(
            const_cast<Notifications::Notification<T>*>(n)));
    }

  private:
    ClusterManagerImpl* _manager;  // the process-wide manager outlives the list
    const Queue _queue;
};

bool TrySendEmpty(MsgConnection* connection, uint32_t type) {
    Ref<MsgLib::Msg> msg;
    EncodeEmpty(type, msg);
    return TrySend(connection, msg);
}

}  // namespace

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

void PowerOnFilePath(const std::string& directory, const std::string& hostId,
                     std::string& out) {
    out = directory + "/" + hostId + "-poweron";
}

void HeartbeatFilePath(const std::string& directory, const std::string& hostId,
                       std::string& out) {
    out = directory + "/" + hostId + "-hb";
}

ClusterSettings ClusterSettings::Read() {
    ClusterSettings s;
    s.tcpPort = ToU32(KvxConfig::GetLong(8182, "qel.tcpPort"));
    const int64_t hostTimeout =
        QelVellumkit::GetInstance()->GetLong(10, "qel.hostTimeout");
    s.hostTimeoutUs = hostTimeout * kUsPerSecond;
    Brix::UpdateFromConfig("qel.stateLogInterval", 600, kUsPerSecond,
                           s.stateLogIntervalUs);
    s.masterConnectTimeoutMs =
        ToU32(KvxConfig::GetLong(90, "qel.masterConnectTimeout") * 1000);
    s.clusterPollIntervalMs =
        ToU32(KvxConfig::GetLong(1, "qel.clusterPollInterval") * 1000);
    s.datastoreAcquireThresholdUs =
        std::max<int64_t>(KvxConfig::GetLong(30, "qel.datastoreAcquireThreshold"), 30) *
        kUsPerSecond;
    s.datastoreCheckTimeUs = Seconds("qel.datastoreCheckTime", 5);
    s.hbDatastoreCleanupIntervalUs = Seconds("qel.hbDatastoreCleanupInterval", 86400);
    s.testPingSize = ToU32(KvxConfig::GetLong(0, "qel.testPingSize"));
    s.testPingsToSend = ToU32(KvxConfig::GetLong(0, "qel.testPingsToSend"));
    s.useSSL = KvxConfig::GetBool(true, "qel.useSSL");
    s.maxFileOpWaitTime = KvxConfig::GetLong(0, "qel.maxFileOpWaitTime");
    s.maxNotificationProcessingUs =
        static_cast<int64_t>(KvxConfig::GetLong(250, "qel.maxNotificationProcessingTimeMS")) * 1000;
    s.ioThreads = static_cast<int32_t>(
        std::max<int64_t>(1, KvxConfig::GetLong(20, "qel.ioThreads")));
    s.ioRetryThreads = static_cast<int32_t>(
        std::max<int64_t>(1, KvxConfig::GetLong(5, "qel.ioRetryThreads")));
    s.minPingTimerUs = std::max<int64_t>(1, KvxConfig::GetLong(1000000, "qel.minPingTimerTimeUS"));
    s.fetchPersistentDataTimeoutSecs = ToU32(KvxConfig::GetLong(2, "qel.fetchPersistentDataTimeout"));
    KvxConfig::GetString(s.kvStoreFileName, "kvstore", "qel.kvstorefilename");
    s.quorumTimeoutUs = KvxConfig::GetLong(10, "qel.QuorumTimeout") * 1'000'000;
    s.configDirectory = QelPaths::GetConfigDirectory();
    s.heartbeat = HBDatastore::Settings::Read();
    s.hbCheck = ClusterDatastore::HbCheckSettings::Read();
    s.lock = ClusterDatastore::LockSettings::Read();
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
    l.hbCheckCompletionUs = Seconds("qel.datastoreHeartbeatCheckCompletionTime", 5) +
                            Seconds("qel.datastoreHeartbeatCheckInterval", 10);
    l.afterDeathHeartbeatTimeoutUs = Seconds("qel.afterDeathHeartbeatTimeout", 3600);
    BadIpSettings& b = s.badIp;
    b.hostBlacklistTimeUs = Seconds("qel.hostBlacklistTime", 60);
    b.badHostLogThresholdUs = Seconds("qel.badHostLogThreshold", 300);
    b.maxUnreachableIpTimeUs = Seconds("qel.maxUnreachableIPTime", 60);
    b.unreachableIpCountThreshold =
        ToU32(KvxConfig::GetLong(2, "qel.unreachableIPCountThreshold"));
    ElectionSettings& e = s.election;
    e.startupTimeoutUs = Seconds("qel.startupTimeout", 5);
    e.startupDelayUs = Seconds("qel.startupDelay", 5);
    e.masterTimeoutUs = s.hostTimeoutUs;
    e.electionTimeoutUs = Seconds("qel.electionTimeout", 10);
    e.msgFrequencyUs =
        std::max<int64_t>(1, KvxConfig::GetLong(1000000, "qel.electionMsgFrequency"));
    e.debugLevel = ToU32(KvxConfig::GetLong(0, "qel.electionDebugLevel"));
    e.udpPort = ToU32(KvxConfig::GetLong(8182, "qel.electionPort"));
    e.tcpPort = s.tcpPort;
    e.masterValidTimeoutUs = Seconds("qel.masterValidTimeout", 60);
    e.masterInvalidTimeoutUs = Seconds("qel.masterInvalidTimeout", 60);
    e.masterVerifyTimeoutUs = Seconds("qel.masterVerifyTimeout", 10);
    e.invalidMasterEventThreshold =
        static_cast<int32_t>(KvxConfig::GetLong(2, "qel.invalidMasterEventThreshold"));
    e.ipErrorLogThrottleLevel =
        ToU32(KvxConfig::GetLong(5, "qel.ipErrorLogThrottleLevel"));
    e.ipErrorLogIntervalUs = Seconds("qel.ipErrorLogInterval", 60);
    return s;
}

// ---------------------------------------------------------------- module

bool ClusterManager::Init(Ref<Brix::AgentContext> context) {
    Log();
    if (!context) context = MakeProcessAgentContext();
    const int64_t nowUs = context->MonotonicUs();
    Ref<ClusterManagerImpl> manager(
        new ClusterManagerImpl(ClusterSettings::Read(), nowUs, std::move(context)));
    if (QelVellumkit::GetInstance()->IsEnabled())
        manager->GetPersistence()->SetVellumkit(QelVellumkit::GetInstance());
    manager->LoadPersistedObjects();
    manager->Initialize(manager->GetHostList());
    Instance() = manager;
    return true;
}

ClusterManager* ClusterManager::GetInstance() {
    return Instance().GetPtr();
}

// The constructor and destructor live with the cluster objects, whose
// classes only that file sees.

void ClusterManagerImpl::Initialize(HostListRef hostList) {
    MsgLib::Init(_settings.useSSL);
    if (_settings.maxFileOpWaitTime != 0) {
        if (::prctl(kSetFssTimeout,
                    static_cast<unsigned long>(_settings.maxFileOpWaitTime), 0, 0,
                    0) == 0)
            QUILLET_LOG(Log(), Level::Verbose, "Set file system timeout to %1",
                        _settings.maxFileOpWaitTime);
        else if (errno != EINVAL)
            QUILLET_LOG(Log(), Level::Warning,
                        "UW_PRCTL_SET_FSS_TIMEOUT failed with error %1",
                        std::strerror(errno));
    }
    TarvoUtils::Init();
    ClusterFileIO::Init();
    {
        KvxMutex::Locker hold(_hostlistLock.GetPtr());
        _hostList = hostList ? hostList : std::make_shared<ClusterHostList>();
    }
    Ref<ClusterManagerImpl> self(this);
    for (uint32_t type : _dispatch.Types())
        MsgLib::RegisterMsgTypeListener(
            type, [self](MsgConnection* c, MsgLib::Msg* m) { self->ReadComplete(c, m); });
    std::string hostId;
    GetHostId(hostId);
    ElectionUdp::Hooks hooks;
    hooks.postEvent = [](const std::string& typeId, const std::string& level,
                         const std::string& key, const std::string& value) {
        Brix::EventStringArgs arguments;
        if (!key.empty()) arguments.emplace_back(key, value);
        Brix::PostEventEx("", typeId, level, arguments);
    };
    // The election lives in this manager, which outlives its thread.
    hooks.nowUs = [this] { return NowUs(); };
    hooks.setFirewall = [this](bool open) {
        return !_firewallSink ||
               _firewallSink(open, _settings.election.tcpPort, _settings.election.udpPort);
    };
    if (_electionPlatform) {
        _election = new ClusterElection(*this, *_electionPlatform, _settings.election,
                                        GetHostList(), hostId);
    } else {
        _electionUdp = std::make_unique<ElectionUdp>(_settings.election, std::move(hooks));
        _electionUdp->Init(*this, GetHostList(), hostId);
    }
    std::vector<std::string> nics;
    GetLocalZuknics(nics);
    MsgLib::SetBindNics(nics);
    _pingEngine = PingEngine(_settings.minPingTimerUs, nics);
    ClusterElection* election = GetElection();
    if (_localStoreFailedAtLoad) election->SetUninitializedReason(kReasonLocalStore);
    for (uint32_t type = ClusterPersistence::ClusterConfig; type < ClusterPersistence::kNumTypes;
         ++type)
        if (int64_t version = GetPersistedVersion(type)) election->SetPendingVersion(type, version);
}

// One engine for the process; without the privilege for raw sockets there
// is none, and every pinger fails to start (and says so).
// A later manager of the process (tests) binds the engine to its own NICs.
std::shared_ptr<ClusterPing> ClusterManagerImpl::PingEngine(int64_t minTimerUs,
                                                            const std::vector<std::string>& nics) {
    static std::mutex lock;
    static std::shared_ptr<ClusterPing> engine;
    static bool tried = false;
    std::lock_guard<std::mutex> hold(lock);
    if (!tried) {
        tried = true;
        try {
            engine = ClusterPing::Create(minTimerUs, nics);
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Error, "Failed to create ICMP ping engine: %1",
                        e.what());
        }
    } else if (engine) {
        engine->RefreshDraloZuknics(nics);
    }
    return engine;
}


namespace {

// Adds the host's default gateways; false (logged) when there are none to
// ask or the host agent cannot be asked.
bool AddDefaultGateways(const ClusterManagerImpl::GatewaySource& source,
                        std::set<std::string>& candidates) {
    std::optional<ClusterManagerImpl::DefaultGateways> gateways;
    try {
        if (!source) throw Quillet::NotSupportedException();
        gateways = source();
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Warning, "Exception getting default isolation address: %1",
                    e.what());
        return false;
    }
    if (!gateways) {
        QUILLET_LOG(Log(), Level::Warning,
                    "HAL layer returned null ip route config. Can not update isolation address");
        return false;
    }
    for (const std::string* gateway : {&gateways->ipv4, &gateways->ipv6})
        if (!gateway->empty()) candidates.insert(*gateway);
    return true;
}

}  // namespace

void ClusterManagerImpl::UpdateIsolationAddresses(const HovaOptions& options) {
    std::set<std::string> candidates = options.isolationAddresses;
    if ((candidates.empty() || options.useDefaultIsolationAddress) &&
        !AddDefaultGateways(_gatewaySource, candidates))
        candidates.clear();
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        _isolationAddresses.clear();
        for (const std::string& candidate : candidates) {
            if (_isolationAddresses.size() >= 10) break;
            in6_addr any;
            if (::inet_pton(AF_INET, candidate.c_str(), &any) == 1 ||
                ::inet_pton(AF_INET6, candidate.c_str(), &any) == 1) {
                QUILLET_LOG(Log(), Level::Info, "Adding isolation address %1", candidate);
                _isolationAddresses.insert(candidate);
            } else {
                QUILLET_LOG(Log(), Level::Warning,
                            "Isolation address %1 is not currently valid! Skipped!", candidate);
            }
        }
    }
}

void ClusterManagerImpl::CreateIsolationPinger() {
    std::vector<std::string> addresses;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        addresses.assign(_isolationAddresses.begin(), _isolationAddresses.end());
    }
    std::unique_ptr<IsolationPinger> pinger;
    if (!addresses.empty() && _pingEngine) {
        Ref<ClusterManagerImpl> self(this);
        pinger = _pingEngine->CreatePinger(
            "isolationAddress", addresses,
            [self](const std::string&, const std::string&, uint64_t) {
                std::optional<bool> change;
                {
                    KvxMutex::Locker hold(self->_clusterLock.GetPtr());
                    change = self->_isolation.Replied(self->NowUs());
                }
                self->PublishIsolation(change);
            });
    }
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    if (_isolationPinger) _isolationPinger->Stop();
    _isolationPinger = std::move(pinger);
    _isolation.SetPinger(_isolationPinger.get());
    if (!_isolationPinger)
        QUILLET_LOG(Log(), Level::Warning,
                    "No isolation addresses! Isolation detection disabled");
}

void ClusterManagerImpl::Start() {
    MsgLib::Start();
    // The manager owns the election, so the callback never outlives it.
    GetElection()->SetVersionChangeCallback(
        [this](uint32_t type, int64_t version, const std::string& hostId,
               const std::string& address, uint32_t port) {
            VersionChange(type, version, hostId, address, port, NowUs());
        });
    ListenForMessages();
    _membershipQueue->Start(false);
    ApplyLoadedObjects();
    if (_electionUdp) _electionUdp->Start();
    _ioWorkQueue->Start(false);
    _ioRetryWorkQueue->Start(false);
    _loopRunning = true;
    Notifications::Notification<Notifications::DsStateChange>::AddListener(
        new ChangeForwarder<Notifications::DsStateChange>(this,
                                                          &ClusterManagerImpl::QueueDsNotification));
    Notifications::Notification<Notifications::VmStateChange>::AddListener(
        new ChangeForwarder<Notifications::VmStateChange>(this,
                                                          &ClusterManagerImpl::QueueVmNotification));
    Notifications::Notification<Notifications::DumpStateChange>::AddListener(
        MakeDumpHandler().GetPtr());
    Notifications::Notification<Notifications::HostStateChange>::AddListener(
        new ChangeForwarder<Notifications::HostStateChange>(this,
                                                            &ClusterManagerImpl::HandleHostChanges));
    Ref<ClusterManagerImpl> self(this);
    KvxUtilScheduleWorkItem("ClusterMainLoop", [self] { self->MainLoop(); });
}

void ClusterManagerImpl::Stop() {
    _stop = true;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        _clusterLock->NotifyAll();
    }
    while (_loopRunning) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (_electionUdp) _electionUdp->Stop();
    Ref<MsgLib::Acceptor> acceptor;
    {
        KvxMutex::Locker hold(_listenLock.GetPtr());
        acceptor = _acceptor;
        _acceptor = nullptr;
    }
    if (acceptor) acceptor->Close();
}

void ClusterManagerImpl::ListenForMessages() {
    KvxMutex::Locker hold(_listenLock.GetPtr());
    if (_acceptor) return;
    QUILLET_LOG(Log(), Level::Info, "Listening for connections on port %1",
                _settings.tcpPort);
    try {
        uint32_t port = _settings.tcpPort;
        Ref<ClusterManagerImpl> self(this);
        MsgLib::Bind(
            "", port,
            [self](MsgLib::Acceptor* a, MsgConnection* c,
                   MsgLib::DeadConnectionCallback& d) { self->AcceptComplete(a, c, d); },
            _acceptor);
        _listeningPort = port;
        GetElection()->ClearUninitializedReason(kReasonTcpSockets);
    } catch (const std::exception& e) {
        QUILLET_LOG(
            Log(), Level::Error,
            "Going to Uninitialized state - unable to listen for connections on port %1, "
            "error %2",
            _settings.tcpPort, e.what());
        GetElection()->SetUninitializedReason(kReasonTcpSockets);
    }
}

uint32_t ClusterManagerImpl::GetListeningPort() {
    KvxMutex::Locker hold(_listenLock.GetPtr());
    return _listeningPort;
}

void ClusterManagerImpl::HostAgentConnectionChanged(int32_t state) {
    using Brix::Notifications::HostAgentConnected;
    using Brix::Notifications::HostAgentLost;
    const auto cnx = static_cast<Brix::Notifications::HostAgentCnxState>(state);
    QUILLET_LOG(Log(), Level::Verbose, "Processing host cnx notification");
    if (cnx == HostAgentConnected) TarvoUtils::GetInstance()->LoadLibrary();
    if (GetElection()) GetElection()->HostAgentConnectionChanged(state);
    if (cnx != HostAgentConnected && cnx != HostAgentLost) return;
    HovaOptions options;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        _hostAgentConnected = cnx == HostAgentConnected;
        options = _hovaOptions;
    }
    if (cnx == HostAgentConnected) {
        UpdateIsolationAddresses(options);
        CreateIsolationPinger();
    }
}

// ---------------------------------------------------------------- accessors

void ClusterManagerImpl::SetHostId(const std::string& hostId) {
    {
        KvxMutex::Locker hold(_hostlistLock.GetPtr());
        _hostId = hostId;
    }
    if (EventManager* events = EventManager::GetInstance()) events->SetHostId(hostId);
    if (GetElection()) GetElection()->SetHostId(hostId);
}

void ClusterManagerImpl::GetHostId(std::string& out) {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    out = _hostId;
}

std::string ClusterManagerImpl::GetFaultDomainId() {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    return _hostList->faultDomainId;
}

HostListRef ClusterManagerImpl::GetHostList() {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    return _hostList;
}

int64_t ClusterManagerImpl::GetHostListVersion() {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    return _hostList->version;
}

int64_t ClusterManagerImpl::GetClusterConfigVersion() {
    return GetPersistedVersion(ClusterPersistence::ClusterConfig);
}

int64_t ClusterManagerImpl::GetVmMetadataVersion() {
    return GetPersistedVersion(ClusterPersistence::VmMetadata);
}

void ClusterManagerImpl::GetHostIndex(std::unordered_map<std::string, ClusterHostEntry>& out) {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    out.clear();
    for (const ClusterHostEntry& host : _hostList->hosts) out[host.hostId] = host;
}

void ClusterManagerImpl::GetHbDatastoreCounts(uint32_t& total, uint32_t& active) {
    total = active = 0;
    for (const Ref<HBDatastore>& datastore : GetHbDatastores()) {
        ++total;
        if (datastore->IsHeartbeating()) ++active;
    }
}

bool ClusterManagerImpl::IsInTemporalCache(const std::string& path) {
    return _temporalCache->Contains(path);
}

void ClusterManagerImpl::GetMaster(Ref<ClusterMaster>& out) {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    if (_curState == ElectionState::Slave) out = _master;
}

void ClusterManagerImpl::GetSlaves(std::map<std::string, Ref<ClusterSlave>>& out) {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    if (_curState != ElectionState::Master) {
        QUILLET_LOG(Log(), Level::Verbose, "GetSlaves: I am not master");
        return;
    }
    for (const auto& [id, slave] : _slaves) out[id] = slave;
}

bool ClusterManagerImpl::LookupKvStore(const std::string& key, std::string& value) {
    return _keyValues.Lookup(key, value);
}

bool ClusterManagerImpl::GetHostInfo(const std::string& hostId, ClusterHostEntry& out) {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    const ClusterHostEntry* host = _hostList->Find(hostId);
    if (!host) return false;
    out = *host;
    return true;
}

void ClusterManagerImpl::GetIsolationAddresses(std::set<std::string>& out) {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    out = _isolationAddresses;
}

void ClusterManagerImpl::SetCandidacyAllowed(bool allowed) {
    GetElection()->SetCandidacyAllowed(allowed);
}
void ClusterManagerImpl::ForceMaster() {
    GetElection()->ForceMaster();
}
void ClusterManagerImpl::SetElectionFlag(bool flag) {
    GetElection()->SetElectionFlag(flag);
}

void ClusterManagerImpl::GetLocalZuknics(std::vector<std::string>& out) {
    out.clear();
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    if (!_hostList || _hostList->hosts.empty()) {
        QUILLET_LOG(Log(), Level::Warning, "Host list is empty");
        return;
    }
    const ClusterHostEntry* self = _hostList->Find(_hostId);
    if (!self || self->zukNics.empty()) {
        QUILLET_LOG(Log(), Level::Warning, "No zuknic found for localhost");
        return;
    }
    for (const std::string& nic : self->zukNics) {
        QUILLET_LOG(Log(), Level::Verbose, "Including zuknic %1 for localhost %2", nic, _hostId);
        out.push_back(nic);
    }
}

ElectionState ClusterManagerImpl::GetCurState() {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    return _curState;
}

// ---------------------------------------------------------------- election owner

void ClusterManagerImpl::ChangeElectionState(uint64_t electionId, ElectionState state,
                                             const Ref<Quillet::Object>& master) {
    QUILLET_LOG(Log(), Level::Info, "Change election state to %1:%2", StateName(state),
                electionId);
    Ref<ClusterMaster> record;
    if (state == ElectionState::Slave)
        record = dynamic_cast<ClusterMaster*>(master.GetPtr());
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    _pendingElectionChanges.push_back({electionId, state, record});
    _clusterLock->NotifyAll();
}

bool ClusterManagerImpl::ConnectToMaster(const std::string& address, uint32_t tcpPort,
                                         uint64_t electionId,
                                         const std::string& masterHostId,
                                         Ref<Quillet::Object>& master) {
    QUILLET_LOG(Log(), Level::Info, "Connecting to master %1 @ %2:%3", masterHostId, address,
                tcpPort);
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        _connectingMaster = nullptr;
        _receivedMasterConfirm = false;
    }
    ClusterHostEntry host;
    if (!GetHostInfo(masterHostId, host)) {
        QUILLET_LOG(Log(), Level::Warning,
                    "Master %1 has been removed from the host list - aborting connect",
                    masterHostId);
        return false;
    }
    std::string ownId;
    GetHostId(ownId);
    Ref<ClusterElection> election(GetElection());
    Ref<MsgConnection> connection;
    try {
        const MsgLib::DeadConnectionCallback dead = [election](MsgConnection*) {
            election->MasterShutdown();
        };
        if (_connector)
            _connector(masterHostId, host.sslThumbprint, address, tcpPort,
                       _settings.masterConnectTimeoutMs, dead, connection);
        else
            MsgLib::Connect(masterHostId, host.sslThumbprint, address, tcpPort,
                            MsgLib::GetBindNics(), _settings.masterConnectTimeoutMs, dead,
                            connection);
        ClearBadIp(address, kInvalidCredentials);
        {
            KvxMutex::Locker hold(_clusterLock.GetPtr());
            _connectingMaster = connection;
        }
        SlaveHello helloFields{electionId, false, {}, ownId};
        HostUuid uuid;
        if (TarvoUtils::GetInstance() &&
            TarvoUtils::GetInstance()->GetHostUUID(uuid) == 0) {
            helloFields.hasUuid = true;
            std::memcpy(helloFields.uuid, uuid.bytes, sizeof uuid.bytes);
        }
        Ref<MsgLib::Msg> hello;
        Encode(helloFields, hello);
        try {
            connection->Send(hello.GetPtr());
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Error, "Error %1 sending to master ", e.what());
            connection->CloseAndWait();
            return false;
        }
        try {
            connection->AsyncRead();
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Error, "Error from AsyncRead on master connection: %1",
                        e.what());
            connection->CloseAndWait();
            return false;
        }
        QUILLET_LOG(Log(), Level::Info, "Connected to master @ %1", masterHostId);
        master = new ClusterMaster(masterHostId, connection);
        if (_settings.testPingsToSend != 0) {
            Ref<MsgLib::Msg> ping;
            Encode(Ping{static_cast<uint64_t>(NowUs()),
                        _settings.testPingsToSend, 1},
                   _settings.testPingSize, ping);
            TrySend(connection.GetPtr(), ping);
        }
        return true;
    } catch (const Quillet::Ssl::SSLVerifyException& e) {
        // The master's certificate is not the one its host entry names.
        QUILLET_LOG(Log(), Level::Error, "Couldn't connect to master: %1. Blacklisting IP %2",
                    e.what(), address);
        MarkBadIp(address, kInvalidCredentials);
        return false;
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Error, "Couldn't connect to master %1", e.what());
        return false;
    }
}

bool ClusterManagerImpl::IsBadIp(const std::string& address, uint32_t& reason) {
    KvxMutex::Locker hold(_badIpLock.GetPtr());
    return _badIps.IsBad(address, NowUs(), reason);
}
void ClusterManagerImpl::MarkBadIp(const std::string& address, uint32_t reason) {
    KvxMutex::Locker hold(_badIpLock.GetPtr());
    _badIps.Mark(address, reason, NowUs());
}
void ClusterManagerImpl::ClearBadIp(const std::string& address, uint32_t reason) {
    KvxMutex::Locker hold(_badIpLock.GetPtr());
    _badIps.Clear(address, reason);
}

void ClusterManagerImpl::ClearIsolation() {
    std::optional<bool> change;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        change = _isolation.Clear();
    }
    PublishIsolation(change);
}

void ClusterManagerImpl::PublishIsolation(std::optional<bool> change) {
    if (!change) return;
    _isolated = *change;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        _lastIsolated = *change;
        RaisePoweredOnSetVersionLocked();
    }
    auto notification = Ref<Notifications::Notification<Notifications::IsolationChange>>(
        new Notifications::Notification<Notifications::IsolationChange>(
            new Notifications::IsolationChange(*change ? 1 : 0)));
    notification->NotifyListeners();
}

// ---------------------------------------------------------------- main loop

void ClusterManagerImpl::MainLoop() {
    while (!_stop) {
        try {
            MainLoopTurn();
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Error, "Cluster main loop: %1", e.what());
        }
    }
    _loopRunning = false;
}

void ClusterManagerImpl::MainLoopTurn() {
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        if (_pendingElectionChanges.empty() && _newSlaves.empty() && !_stop)
            _clusterLock->Wait(_settings.clusterPollIntervalMs);
    }
    // The pass's time is read after the wait: taken before it, it would be
    // a poll interval old when the slaves' replies are checked against it,
    // and a silent slave would time out a pass late.
    MainLoopPass(NowUs());
}

void ClusterManagerImpl::CloseOnWorkItem(Ref<MsgConnection> connection) {
    if (!connection) return;
    KvxUtilScheduleWorkItem("CloseMasterConnection",
                            [connection] { connection->CloseAndWait(); });
}

void ClusterManagerImpl::PollClusterState(std::vector<Ref<ClusterSlave>>& dropped) {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    if (!_pendingElectionChanges.empty()) {
        ElectionChange change = _pendingElectionChanges.front();
        _pendingElectionChanges.pop_front();
        if (change.state != _curState) {
            if (_master) {
                // Locks held for that master go with it.
                for (auto& [path, datastore] : _datastores)
                    datastore->MasterGone(_master->connection.GetPtr());
                CloseOnWorkItem(_master->connection);
                _master = nullptr;
            }
            if (change.state == ElectionState::Slave) {
                _master = change.master;
                _connectingMaster = nullptr;
            }
            _electionId = change.electionId;
            _curState = change.state;
        }
    }
    if (_curState != ElectionState::Candidate && _curState != ElectionState::Master) {
        for (auto& [path, datastore] : _remoteDatastores) datastore->ClearHeartbeatSlaves();
        _remoteDatastores.clear();
        for (auto& [id, slave] : _slaves) dropped.push_back(slave);
        for (auto& slave : _newSlaves) dropped.push_back(slave);
        _slaves.clear();
        _newSlaves.clear();
    }
    if (!_lastTransition || *_lastTransition != _curState) {
        QUILLET_LOG(Log(), Level::Verbose, "Transitioned from election state %1 to %2",
                    _lastTransition ? StateName(*_lastTransition) : "<unset>",
                    StateName(_curState));
        // What was held in the old role is let go: a lock kept by an
        // ex-master refuses the new master and hides the datastore's
        // takeover from this host's isolation check.
        ShutdownDatastoresLocked();
        {
            KvxMutex::Locker changes(_changeListLock.GetPtr());
            _pendingDatastoreChanges.clear();
            _pendingPowerOnListChanges.clear();
            _pendingSlaveStateChanges.clear();
        }
        _lastTransition = _curState;
    }
}

void ClusterManagerImpl::ShutdownDatastoresLocked() {
    for (auto it = _datastores.begin(); it != _datastores.end();) {
        const Ref<ClusterDatastore> datastore = it->second;
        datastore->Shutdown();
        if (datastore->MountedLocally()) {
            ++it;
            continue;
        }
        // Its protection waits for the datastore to come back.
        if (ProtectSet kept = datastore->TakeLastQvpProtectList(); kept && !kept->entries.empty())
            _protectedVmMap[it->first] = kept;
        it = _datastores.erase(it);
    }
    _remoteDatastores.clear();
}

void ClusterManagerImpl::ReportClusterState() {
    ElectionState state = GetCurState();
    if (_reportedState && *_reportedState == state) return;
    QUILLET_LOG(Log(), Level::Info, "curState %1 lastState %2", StateName(state),
                _reportedState ? StateName(*_reportedState) : "<unset>");
    // A slave reports Slave only once its master confirmed it.
    if (state == ElectionState::Slave && !_receivedMasterConfirm) return;
    if (_clusterStateSink)
        _clusterStateSink(ToClusterState(static_cast<uint32_t>(state)));
    Ref<ClusterManagerImpl> self(this);
    _membershipQueue->Enqueue([self] { self->PublishCompleteClusterState(); });
    _reportedState = state;
}

void ClusterManagerImpl::MainLoopPass(int64_t nowUs) {
    const HostListRef list = GetHostList();
    std::vector<Ref<ClusterSlave>> dropped;
    PollClusterState(dropped);
    for (const Ref<ClusterSlave>& slave : dropped)
        if (slave->connection) slave->connection->CloseAndWait();
    ReportClusterState();
    const bool isMaster = GetCurState() == ElectionState::Master;
    if (isMaster && !_wasMaster) {
        QUILLET_LOG(Log(), Level::Info, "Am now master");
        _masterSince = _membershipCheckFrom = nowUs;
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        _addedAllHosts = false;
    }
    LogClusterState(nowUs, list);
    // Once begun, this host heartbeats on storage in every state: a slave
    // that lost its master, or one that is electing, must not look dead to
    // the master reading its files.
    const bool isSlave = GetCurState() == ElectionState::Slave;
    if (_hbSet.Started() || isMaster || isSlave || HasLocallyPoweredOnVms())
        HeartbeatDatastores(nowUs, list);
    if (isMaster) {
        CheckDatastores(nowUs, true);
        MasterPass(nowUs, list);
        _previousHostList = list;
        _wasMaster = true;
        _wasSlave = false;
        return;
    }
    _previousHostList = list;
    // Only a master reads its slaves' power-on lists; any still queued
    // were read for a role this host no longer has.
    TakePartitionedPowerOnLists();
    ProcessDsNotifications();
    CheckDatastores(nowUs, false);
    if (GetCurState() == ElectionState::Startup || (isSlave && !_wasSlave))
        CheckIsolation(0, nowUs);
    _wasSlave = isSlave;
    _wasMaster = false;
}

Ref<ClusterSlave> ClusterManagerImpl::MakeSlave(const std::string& hostId,
                                                Ref<MsgConnection> connection,
                                                uint64_t electionId, int64_t joinTimeUs) {
    Ref<ClusterSlave> slave(new ClusterSlave(++_slaveSequence, hostId, std::move(connection),
                                             electionId, joinTimeUs, _settings.liveness));
    Ref<ClusterManagerImpl> self(this);
    slave->SetStateSink([self](ClusterSlave* s, SlaveState state) {
        self->QueueSlaveStateChange(s, state, true);
    });
    slave->SetHbWatchSink(
        [self](ClusterSlave* s, bool start) { return self->QueueHbWatch(s, start); });
    ClusterHostEntry host;
    if (!GetHostInfo(hostId, host)) return slave;
    slave->SetHostMacs(host.macs);
    slave->SetHbDatastores(host.heartbeatDatastores);
    if (_pingEngine && !host.addresses.empty())
        slave->SetPinger(_pingEngine->CreatePinger(
            hostId, host.addresses,
            [self](const std::string& name, const std::string&, uint64_t) {
                self->SlavePingReplied(name);
            }));
    return slave;
}

void ClusterManagerImpl::SlavePingReplied(const std::string& hostId) {
    Ref<ClusterSlave> slave;
    std::string isolationPinger = "NULL";
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        auto found = _slaves.find(hostId);
        if (found != _slaves.end()) slave = found->second;
        if (_isolationPinger) isolationPinger = "isolationAddress";
    }
    if (slave)
        slave->PingReplied(NowUs());
    else
        QUILLET_LOG(Log(), Level::Verbose,
                    "[ClusterPingReplyHandler::PingReply] didn't find host %1 for pinger %2  "
                    "isolation pinger is %3",
                    hostId, hostId, isolationPinger);
}

void ClusterManagerImpl::QueueSlaveStateChange(ClusterSlave* slave, SlaveState state,
                                               bool present) {
    KvxMutex::Locker hold(_changeListLock.GetPtr());
    _pendingSlaveStateChanges.push_back({Ref<ClusterSlave>(slave), state, present});
}

// One pass of the master: drop the hosts that left the host list, check every
// slave, admit the new ones (and, once per list, the hosts that never said
// hello), report what changed, and look for isolation when nobody answers.
void ClusterManagerImpl::MasterPass(int64_t nowUs, const HostListRef& list) {
    if (_previousHostList && _previousHostList != list) {
        _membershipCheckFrom = nowUs;
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        _addedAllHosts = false;
    }
    if (_previousHostList && _previousHostList != list) {
        RemoveDeletedHosts(list, _previousHostList);
        UpdateSlaveMacs(list);
    }
    const size_t reachable = CheckSlaves(nowUs, list);
    ProcessDsNotifications();
    ProcessHbWatchChanges(nowUs);
    CheckSlaveHeartbeats(nowUs);
    ProcessNewSlaves(nowUs, list);
    ReportSlaveStateChanges();
    if (reachable == 0 || _isolated) CheckIsolation(reachable, nowUs);
    ProcessSlavePowerOnListChanges();
}

void ClusterManagerImpl::RemoveDeletedHosts(const HostListRef& list,
                                            const HostListRef& previous) {
    std::vector<Ref<ClusterSlave>> removed;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        for (const ClusterHostEntry& host : previous->hosts) {
            if (list->Find(host.hostId)) continue;
            QUILLET_LOG(Log(), Level::Verbose, "Host %1 deleted", host.hostId);
            auto found = _slaves.find(host.hostId);
            if (found == _slaves.end()) continue;
            QUILLET_LOG(Log(), Level::Verbose, "Removing slave %1 with state %2",
                        host.hostId, static_cast<uint32_t>(found->second->state.load()));
            QueueSlaveStateChange(found->second.GetPtr(), SlaveState::Live, false);
            found->second->Retire();
            removed.push_back(found->second);
            _slaves.erase(found);
        }
    }
    for (const Ref<ClusterSlave>& slave : removed) {
        RemoveSlaveFromDatastores(slave);
        if (slave->connection) slave->connection->CloseAndWait();
    }
}

void ClusterManagerImpl::RemoveSlaveFromDatastores(const Ref<ClusterSlave>& slave) {
    std::vector<Ref<ClusterDatastore>> datastores, released;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        for (const auto& entry : _datastores) datastores.push_back(entry.second);
    }
    for (const Ref<ClusterDatastore>& datastore : datastores)
        if (datastore->RemoveMountHost(slave) && !datastore->MountedLocally())
            released.push_back(datastore);
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    for (const Ref<ClusterDatastore>& datastore : released)
        RemoveDatastoreIfUnusedLocked(datastore);
}

// A watched slave whose MAC addresses changed is watched again under the
// new ones.
void ClusterManagerImpl::UpdateSlaveMacs(const HostListRef& list) {
    std::vector<Ref<ClusterSlave>> slaves;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        for (auto& [id, slave] : _slaves) slaves.push_back(slave);
    }
    for (const Ref<ClusterSlave>& slave : slaves) {
        const ClusterHostEntry* host = list->Find(slave->hostId);
        if (!host) continue;
        const std::vector<std::string> old = slave->GetHostMacs();
        bool changed = old.size() != host->macs.size();
        for (const std::string& mac : old) {
            if (std::find(host->macs.begin(), host->macs.end(), mac) != host->macs.end())
                continue;
            QUILLET_LOG(Log(), Level::Verbose, "Mac %1 not present in new mac list", mac);
            changed = true;
        }
        slave->SetHostMacs(host->macs);
        // A watch on the datastores the list no longer names would take
        // their silence for the host's.
        std::vector<std::string> oldPaths = slave->GetHbDatastores();
        std::vector<std::string> newPaths = host->heartbeatDatastores;
        std::sort(oldPaths.begin(), oldPaths.end());
        std::sort(newPaths.begin(), newPaths.end());
        if (oldPaths != newPaths) {
            QUILLET_LOG(Log(), Level::Verbose, "Heartbeat datastores of slave %1 changed",
                        slave->hostId);
            changed = true;
        }
        slave->SetHbDatastores(host->heartbeatDatastores);
        if (changed) slave->RestartHbWatch();
    }
}

size_t ClusterManagerImpl::CheckSlaves(int64_t nowUs, const HostListRef& list) {
    std::vector<Ref<ClusterSlave>> slaves;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        for (auto& [id, slave] : _slaves) slaves.push_back(slave);
    }
    size_t reachable = 0, live = 0;
    bool partitionedOrIsolated = false;
    for (const Ref<ClusterSlave>& slave : slaves) {
        slave->CheckSlave(nowUs);
        const SlaveState state = slave->state;
        if (state == SlaveState::Live || state == SlaveState::QELUnreachable) ++reachable;
        if (state == SlaveState::Live) ++live;
        if (state == SlaveState::Partitioned || state == SlaveState::Isolated)
            partitionedOrIsolated = true;
    }
    _slavePartitionedOrIsolated = partitionedOrIsolated;
    _allHostsLive = !list->hosts.empty() && live == list->hosts.size() - 1;
    return reachable;
}

void ClusterManagerImpl::AddSlaveLocked(const Ref<ClusterSlave>& slave, int64_t nowUs) {
    auto found = _slaves.find(slave->hostId);
    if (found != _slaves.end()) {
        Ref<ClusterSlave> old = found->second;
        QUILLET_LOG(Log(), Level::Error, "Slave %1 is already registered", slave->hostId);
        if (old->state == SlaveState::Live) old->MarkUnreachableOrDead(nowUs);
        old->Retire();
        _slaves.erase(found);
    }
    QUILLET_LOG(Log(), Level::Verbose, "ClusterManagerImpl::AddSlave: Adding slave @ %1",
                slave->hostId);
    _slaves[slave->hostId] = slave;
}

void ClusterManagerImpl::ProcessNewSlaves(int64_t nowUs, const HostListRef& list) {
    std::vector<Ref<ClusterSlave>> refused;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        for (Ref<ClusterSlave>& slave : _newSlaves) {
            if (list->Find(slave->hostId) && slave->electionId == _electionId) {
                AddSlaveLocked(slave, nowUs);
                QueueSlaveStateChange(slave.GetPtr(), SlaveState::Live, true);
            } else {
                refused.push_back(slave);
            }
        }
        _newSlaves.clear();
    }
    for (const Ref<ClusterSlave>& slave : refused)
        if (slave->connection) slave->connection->Close();
    AddNotPresentSlaves(nowUs, list);
}

void ClusterManagerImpl::AddNotPresentSlaves(int64_t nowUs, const HostListRef& list) {
    if (nowUs - _membershipCheckFrom < _settings.hostTimeoutUs) return;
    std::string ownId;
    GetHostId(ownId);
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    if (_addedAllHosts) return;
    QUILLET_LOG(Log(), Level::Verbose, "Checking for not-present slave hosts");
    for (const ClusterHostEntry& host : list->hosts) {
        if (host.hostId == ownId || _slaves.count(host.hostId)) continue;
        QUILLET_LOG(Log(), Level::Verbose, "Adding not-present slave host %1", host.hostId);
        Ref<ClusterSlave> slave = MakeSlave(host.hostId, nullptr, 0, 0);
        slave->MarkUnreachableOrDead(nowUs);
        _slaves[host.hostId] = slave;
    }
    _addedAllHosts = true;
}

void ClusterManagerImpl::ReportSlaveStateChanges() {
    std::vector<SlaveStateChange> changes;
    {
        KvxMutex::Locker hold(_changeListLock.GetPtr());
        changes.swap(_pendingSlaveStateChanges);
    }
    for (const SlaveStateChange& change : changes) {
        MsgConnection* connection = change.slave->connection.GetPtr();
        const bool admitted = change.present && change.state == SlaveState::Live;
        if (!admitted && connection) connection->CloseAndWait();
        if (_slaveStateSink) _slaveStateSink(change.slave->hostId, change.state, change.present);
        if (admitted && connection &&
            !TrySendEmpty(connection, QEL_MS_SLAVE_CONFIRM_MSG))
            QUILLET_LOG(Log(), Level::Verbose,
                        "ReportSlaveStateChanges: Can't send confirm message to new slave: %1",
                        change.slave->hostId);
        Ref<ClusterManagerImpl> self(this);
        _membershipQueue->Enqueue([self] { self->PublishCompleteClusterState(); });
    }
}

void ClusterManagerImpl::CheckIsolation(size_t reachable, int64_t nowUs) {
    const size_t hostCount = GetHostList()->hosts.size();
    std::optional<bool> change;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        change = _isolation.Check(_curState, hostCount, reachable, nowUs);
    }
    PublishIsolation(change);
}

void ClusterManagerImpl::LogClusterState(int64_t nowUs, const HostListRef& list) {
    if (nowUs - _lastStateLogTime <= _stateLogIntervalUs.load()) return;
    _lastStateLogTime = nowUs;
    std::string hostId;
    GetHostId(hostId);
    ElectionState state;
    std::string masterId = "None";
    int64_t timeDiff;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        state = _curState;
        if (_master) masterId = _master->hostId;
        timeDiff = _slaveMasterTimeDiff;
    }
    const int64_t configVersion = GetPersistedVersion(ClusterPersistence::ClusterConfig);
    const int64_t metadataVersion = GetPersistedVersion(ClusterPersistence::VmMetadata);
    QUILLET_LOG(
        Log(), Level::Info,
        "hostId=%1 state=%2 master=%3 isolated=%4 host-list-version=%5 config-version=%6 "
        "vm-metadata-version=%7 slv-mst-tdiff-sec=%8",
        hostId, StateName(state), masterId, _isolated.load(), list->version, configVersion,
        metadataVersion, timeDiff / 1'000'000);
}

// ---------------------------------------------------------------- complete state

Notifications::CompleteClusterState ClusterManagerImpl::BuildCompleteClusterState() {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    Notifications::CompleteClusterState snapshot;
    const HostListRef list = GetHostList();
    size_t live = 0;
    for (const ClusterHostEntry& host : list->hosts) {
        auto found = _slaves.find(host.hostId);
        if (found == _slaves.end()) continue;
        snapshot.slaveStates[host.hostId] = found->second->state;
        if (found->second->state == SlaveState::Live) ++live;
    }
    snapshot.clusterState = ToClusterState(static_cast<uint32_t>(_curState));
    _hasLiveSlave = live > 0;
    if (_curState == ElectionState::Master) {
        GetHostId(snapshot.masterId);
        snapshot.hasLiveSlave = _hasLiveSlave;
    } else {
        if (_curState == ElectionState::Slave && _master)
            snapshot.masterId = _master->hostId;
        snapshot.hasLiveSlave = false;
    }
    return snapshot;
}

void ClusterManagerImpl::PublishCompleteClusterState() {
    Ref<Notifications::Notification<Notifications::CompleteClusterStateChange>>
        notification(
            new Notifications::Notification<Notifications::CompleteClusterStateChange>(
                new Notifications::CompleteClusterStateChange(
                    BuildCompleteClusterState())));
    notification->NotifyListeners();
}

// ---------------------------------------------------------------- powered-on set

void ClusterManagerImpl::RaisePoweredOnSetVersionLocked() {
    if (_poweredOnSetVersion == _writtenPoweredOnSetVersion) ++_poweredOnSetVersion;
}

bool ClusterManagerImpl::HasLocallyPoweredOnVms() {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    return !_locallyPoweredOnVms.empty();
}

void ClusterManagerImpl::UpdateLocallyPoweredOnVms(
    const std::vector<PowerChange>& changes, bool reset) {
    if (changes.empty() && !reset) return;
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    const std::set<std::string> before = _locallyPoweredOnVms;
    if (reset) _locallyPoweredOnVms.clear();
    for (const PowerChange& change : changes) {
        if (change.poweredOn)
            _locallyPoweredOnVms.insert(change.path);
        else if (!reset)
            _locallyPoweredOnVms.erase(change.path);
    }
    if (reset || before != _locallyPoweredOnVms) RaisePoweredOnSetVersionLocked();
}

bool ClusterManagerImpl::GetPoweredOnSetIfChanged(uint64_t lastVersion, bool& isolated,
                                                  std::set<std::string>& vms,
                                                  uint64_t& version) {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    if (_poweredOnSetVersion == lastVersion) return false;
    isolated = _lastIsolated;
    vms = _locallyPoweredOnVms;
    version = _writtenPoweredOnSetVersion = _poweredOnSetVersion;
    return true;
}

// ------------------------------------------------------ heartbeat datastores

int32_t ClusterManagerImpl::GetQelDirectory(const std::string& datastore, std::string& out) {
    return BuildAgentDirectory(datastore, GetFaultDomainId(), out);
}

int32_t ClusterManagerImpl::CheckQelDirectory(const std::string& datastore, bool create,
                                              std::string& out) {
    return CheckAgentDirectory(datastore, create, out, 0);
}

int32_t ClusterManagerImpl::CheckAgentDirectory(const std::string& datastore, bool create,
                                                std::string& out, uint32_t draloDsType) {
    // Always looked at: a directory removed since the last look is made again.
    std::string path;
    const int32_t error =
        EnsureDatastoreDirectory(datastore, GetFaultDomainId(), create, path, draloDsType);
    if (error == 0) out = path;
    return error;
}

namespace {

// lstat's answer for a directory the agent uses: a symbolic link or another
// kind of file in its place is refused.
int32_t StatDirectory(Brix::AgentFileSystem& files, const std::string& path) {
    struct stat info;
    if (int32_t error = files.Lstat(path, info)) return error;
    if (S_ISLNK(info.st_mode)) return ELOOP;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

int32_t ClusterManagerImpl::EnsureDatastoreDirectory(const std::string& datastore,
                                                     const std::string& name, bool create,
                                                     std::string& path, uint32_t kind) {
    std::string expected;
    if (int32_t error = BuildAgentDirectory(datastore, name, expected)) return error;
    if (path == expected) {
        QUILLET_LOG(Log(), Level::Trivia, "Match for %1", expected);
        return 0;
    }
    path = expected;
    // Another cluster's storage: its HA directory is that cluster's to make.
    const bool remote = kind == ClusterDatastore::DraloRemote && IsZezSupported();
    const std::string parent = expected.substr(0, expected.rfind('/'));
    auto failed = [](const std::string& at, int32_t error) {
        QUILLET_LOG(Log(), Level::Error, "stat(%1) failed with %2", at, std::strerror(error));
        return error;
    };
    Brix::AgentFileSystem& files = Files();
    auto make = [&files](const std::string& at) {
        const int32_t error = files.Mkdir(at, 0700);
        if (error == 0 || error == EEXIST) return StatDirectory(files, at);
        QUILLET_LOG(Log(), Level::Error, "mkdir(%1) failed with %2", at, std::strerror(error));
        return error;
    };
    const int32_t error = StatDirectory(files, expected);
    if (error == 0) return 0;
    if (error != ENOENT) return failed(expected, error);
    if (!create) {
        if (remote) QUILLET_LOG(Log(), Level::Error, "stat(%1) failed with ENOENT", expected);
        return ENOENT;
    }
    const int32_t parentError = StatDirectory(files, parent);
    if (parentError == ENOENT) {
        if (remote) {
            QUILLET_LOG(Log(), Level::Error, "stat(%1) failed: Converting ENOENT to EIO", parent);
            return EIO;
        }
        if (int32_t made = make(parent)) return made;
    } else if (parentError != 0) {
        return failed(parent, parentError);
    }
    return make(expected);
}

bool ClusterManagerImpl::IsRemoteDraloDatastore(const std::string& path) {
    const Ref<ClusterDatastore> datastore = FindDatastore(path);
    return datastore && datastore->IsRemoteDralo();
}

bool ClusterManagerImpl::IsZezSupported() {
    return _protectionSink.isZezSupported && _protectionSink.isZezSupported();
}

uint32_t ClusterManagerImpl::GetDraloDsTypeOfDatastore(const std::string& path, uint32_t dsType) {
    return _protectionSink.draloDsTypeOf ? _protectionSink.draloDsTypeOf(path, dsType) : 0;
}

void ClusterManagerImpl::SetDatastoreDraloType(const std::string& path, uint32_t kind) {
    if (_protectionSink.setDraloDsType) _protectionSink.setDraloDsType(path, kind);
}

std::string ClusterManagerImpl::HostName(const std::string& hostId) {
    ClusterHostEntry host;
    return GetHostInfo(hostId, host) ? host.hostName : std::string();
}

void ClusterManagerImpl::ScheduleDatastoreIO(bool errorQueue, std::function<void()> item) {
    (errorQueue ? _ioRetryWorkQueue : _ioWorkQueue)->Enqueue(std::move(item));
}

bool ClusterManagerImpl::GetPowerOnList(uint64_t lastVersion, bool& isolated,
                                        std::set<std::string>& vms, uint64_t& version) {
    return GetPoweredOnSetIfChanged(lastVersion, isolated, vms, version);
}

void ClusterManagerImpl::SetDatastoreTypeLookup(DatastoreTypeLookup lookup) {
    _datastoreTypeLookup = std::move(lookup);
}


void ClusterManagerImpl::HeartbeatDatastores(int64_t nowUs, const HostListRef& list) {
    std::string hostId;
    GetHostId(hostId);
    // Only on a datastore this host mounts and reaches.
    auto usable = [this](const std::string& path, uint32_t& dsType) {
        Ref<ClusterDatastore> datastore = FindDatastore(path);
        if (!datastore || !datastore->UsableLocally()) return false;
        dsType = datastore->DsType();
        return true;
    };
    if (!_hbSet.Beat(nowUs, list, hostId, usable)) return;
    Ref<ClusterManagerImpl> held(this);
    HostListRef snapshot = list;
    ScheduleDatastoreIO(false, [held, snapshot] { held->CleanupHBDatastores(snapshot); });
}

// Runs on a datastore I/O queue; the clean-up clears the running flag when it ends.
void ClusterManagerImpl::CleanupHBDatastores(const HostListRef& list) {
    HBDatastore::CleanupDir(*this, *list);
}

// ------------------------------------------------------- datastore changes

void ClusterManagerImpl::QueueDsNotification(
    const Ref<Notifications::Notification<Notifications::DsStateChange>>& notification) {
    KvxMutex::Locker hold(_changeListLock.GetPtr());
    _pendingDsNotifications.push_back({notification, nullptr});
}

void ClusterManagerImpl::QueueVmNotification(
    const Ref<Notifications::Notification<Notifications::VmStateChange>>& notification) {
    KvxMutex::Locker hold(_changeListLock.GetPtr());
    _pendingDsNotifications.push_back({nullptr, notification});
}

size_t ClusterManagerImpl::PendingDsNotifications() {
    KvxMutex::Locker hold(_changeListLock.GetPtr());
    return _pendingDsNotifications.size();
}

// At least one notification per pass; the rest wait, in their order, ahead
// of newer ones once the pass has spent its budget.
void ClusterManagerImpl::ProcessDsNotifications() {
    std::deque<DsVmNotification> work;
    {
        KvxMutex::Locker hold(_changeListLock.GetPtr());
        work.swap(_pendingDsNotifications);
    }
    if (work.empty()) return;
    auto now = [this] { return NowUs(); };
    const int64_t start = now();
    while (!work.empty()) {
        const int64_t elapsed = now() - start;
        if (elapsed > _settings.maxNotificationProcessingUs) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Spent %1 microseconds processing DsVm notifications - deferring %2 more",
                        elapsed, work.size());
            KvxMutex::Locker hold(_changeListLock.GetPtr());
            _pendingDsNotifications.insert(_pendingDsNotifications.begin(), work.begin(),
                                           work.end());
            return;
        }
        if (work.front().ds) {
            ProcessDsChanges(*work.front().ds);
        } else if (work.front().vm) {
            ProcessVmChanges(*work.front().vm);
        }
        work.pop_front();
    }
}

// The master passes protection attributes to the datastores; every host
// keeps the set of VMs powered on here, which its power-on list carries.
void ClusterManagerImpl::ProcessVmChanges(
    const Notifications::Notification<Notifications::VmStateChange>& notification) {
    const bool master = GetCurState() == ElectionState::Master;
    std::vector<PowerChange> power;
    for (const auto& change : notification.changes) {
        if (!change) continue;
        if (master) UpdateVmProtection(*change);
        if (change->pwrLocalHost.IsSet())
            power.push_back({change->id, change->pwrLocalHost.GetValue()});
    }
    // A full list names every VM: one it leaves out runs here no more.
    UpdateLocallyPoweredOnVms(power, notification.fullList);
}

// Which hosts mount each datastore and whether they reach it: the master's
// choice of the host through which it reads a datastore. A full list names
// every datastore this host mounts: one it no longer names was lost while
// nobody could report its removal (lumd unreachable).
void ClusterManagerImpl::ProcessDsChanges(
    const Notifications::Notification<Notifications::DsStateChange>& notification) {
    using Change = Notifications::DsStateChange;
    if (notification.fullList) ++_datastoreGeneration;
    const std::string localHostId = LocalHostId();
    for (const Ref<Change>& change : notification.changes) {
        if (!change) continue;
        switch (change->changeType) {
            case Change::RemovedFromCluster:
            case Change::Removed:
            case Change::Disabled:
                ProcessDatastoreRemoval(*change, localHostId);
                break;
            case Change::Added:
                if (AdmitDatastoreAddition(*change)) AddDatastore(*change);
                break;
            case Change::Locked:
            case Change::LockedRemotely:
            case Change::LockError:
            case Change::Updated: {
                Ref<ClusterDatastore> datastore = FindDatastore(change->path);
                const bool remote = !change->hostId.empty();
                // The storage's own membership moved: who reaches a VM's
                // metadata may have changed.
                if (datastore && !remote && datastore->DsType() == 4 &&
                    change->draloVmAccessibility.IsSet())
                    datastore->DraloStateChange();
                if (!change->accessible) break;
                if (!datastore) {
                    QUILLET_LOG(Log(), Level::Verbose,
                                "Couldn't find datastore %1 for property change", change->path);
                    break;
                }
                datastore->AccessibilityChange(change->hostId, *change->accessible);
                if (!remote && !*change->accessible) DisableHBDatastore(*datastore);
                break;
            }
            default:
                break;
        }
    }
    if (!notification.fullList) return;
    std::vector<Ref<ClusterDatastore>> stale;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        for (const auto& [path, datastore] : _datastores)
            if (datastore->Generation() != _datastoreGeneration && datastore->MountedLocally())
                stale.push_back(datastore);
    }
    // The list is this host's alone: a datastore that slaves still mount
    // stays theirs.
    for (const Ref<ClusterDatastore>& datastore : stale) {
        QUILLET_LOG(Log(), Level::Verbose, "Deleting old datastore %1", datastore->Path());
        DisableHBDatastore(*datastore);
        datastore->LocalMountChange(false, false);
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        RemoveDatastoreIfUnusedLocked(datastore);
    }
}

void ClusterManagerImpl::AddDatastore(const Notifications::DsStateChange& change) {
    const bool remote = !change.hostId.empty();
    Ref<ClusterSlave> slave;
    Ref<ClusterDatastore> datastore;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        if (remote) {
            auto found = _slaves.find(change.hostId);
            if (found != _slaves.end()) slave = found->second;
        }
        auto found = _datastores.find(change.path);
        if (found != _datastores.end()) datastore = found->second;
        if (!datastore) {
            bool created = false;
            QUILLET_LOG(Log(), Level::Info, "Adding %1 datastore %2", remote ? "remote" : "local",
                        change.path);
            datastore = DatastoreLocked(
                change.path, static_cast<uint32_t>(change.dsType.GetValueOr(0)), created,
                IsZezSupported() ? static_cast<uint32_t>(change.draloDsType.GetValueOr(0)) : 0u);
            if (change.dsType.GetValueOr(0) == 4 && change.draloDsType.IsSet())
                QUILLET_LOG(Log(), Level::Verbose, "Datastore path %1 draloDsType: %2", change.path,
                            static_cast<uint32_t>(change.draloDsType.GetValue()));
            if (change.headPartitionPath) datastore->SetDevicePath(*change.headPartitionPath);
        }
    }
    datastore->SetGeneration(_datastoreGeneration);
    if (remote && !slave) {
        QUILLET_LOG(Log(), Level::Verbose, "No slave %1 for the change of datastore %2",
                    change.hostId, change.path);
        return;
    }
    if (!change.accessible)
        QUILLET_LOG(Log(), Level::Warning,
                    "Add datastore change for %1 doesn't have accessibility property "
                    "set - defaulting to inaccessible",
                    change.path);
    const bool accessible = change.accessible.GetValueOr(false);
    if (remote)
        datastore->AddMountHost(slave, accessible);
    else
        datastore->LocalMountChange(true, accessible);
    // A datastore reached anew may let hosts run VMs they could not.
    if (accessible) PublishCompatListChange();
}

// A removal names the host that no longer mounts the datastore; one that no
// host mounts any more leaves the table.
void ClusterManagerImpl::ProcessDatastoreRemoval(const Notifications::DsStateChange& change,
                                                 const std::string& localHostId) {
    const std::string mountHost = change.hostId.empty() ? localHostId : change.hostId;
    QUILLET_LOG(Log(), Level::Info, "Received datastore removal notification path=%1",
                change.path);
    Ref<ClusterDatastore> datastore = FindDatastore(change.path);
    if (!datastore) {
        // A disable for maintenance waits for this host to let go of it.
        QUILLET_LOG(Log(), Level::Info,
                    "Invoke DatastoreUnlockedLocally for removal notification path=%1",
                    change.path);
        DatastoreUnlockedLocally(change.path);
        return;
    }
    if (mountHost == localHostId) {
        QUILLET_LOG(Log(), Level::Verbose, "SetMountedLocally to false for path=%1", change.path);
        DisableHBDatastore(*datastore);
        datastore->LocalMountChange(false, false);
    } else {
        Ref<ClusterSlave> slave;
        {
            KvxMutex::Locker hold(_clusterLock.GetPtr());
            auto found = _slaves.find(mountHost);
            if (found != _slaves.end()) slave = found->second;
        }
        if (slave) {
            QUILLET_LOG(Log(), Level::Verbose, "RemoveMountHost for path=%1", change.path);
            datastore->RemoveMountHost(slave);
        }
    }
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    RemoveDatastoreIfUnusedLocked(datastore);
}

void ClusterManagerImpl::RemoveDatastoreIfUnusedLocked(
    const Ref<ClusterDatastore>& datastore) {
    if (datastore->GetMountHostCount() != 0 || datastore->MountedLocally()) return;
    RemoveDatastore(datastore);
}

void ClusterManagerImpl::RemoveDatastore(const Ref<ClusterDatastore>& datastore) {
    const std::string path = datastore->Path();
    auto found = _datastores.find(path);
    if (found == _datastores.end() || found->second.GetPtr() != datastore.GetPtr()) return;
    DisableHBDatastore(*datastore);
    datastore->ClearHeartbeatSlaves();
    // Its protection waits for the datastore to come back.
    if (ProtectSet kept = datastore->TakeLastQvpProtectList(); kept && !kept->entries.empty())
        _protectedVmMap[path] = kept;
    _datastores.erase(found);
    _remoteDatastores.erase(path);
}

// The heartbeat record of a datastore stops its I/O and keeps its files; the
// next pass starts it again once the datastore is mounted and reachable here.
void ClusterManagerImpl::DisableHBDatastore(ClusterDatastore& datastore) {
    _hbSet.Disable(datastore.Path());
}

// A datastore only a slave mounts is the master's business, and only while
// that slave is alive to read it.
bool ClusterManagerImpl::AdmitDatastoreAddition(const Notifications::DsStateChange& change) {
    const std::string ownId = LocalHostId();
    const std::string mountHost = change.hostId.empty() ? ownId : change.hostId;
    const bool local = change.hostId.empty();
    QUILLET_LOG(Log(), Level::Info,
                "Adding Datastore : path=%1 mountHost=%2 type=%3 accessible=%4", change.path,
                mountHost,
                change.dsType.IsSet() ? std::to_string(change.dsType.GetValue())
                                      : std::string("<unset>"),
                change.accessible.GetValueOr(false));
    if (!local && GetCurState() != ElectionState::Master) {
        QUILLET_LOG(Log(), Level::Verbose, "Ignoring remote datastore when !master");
        return false;
    }
    if (local && KvxConfig::GetBool(false, "qel.forceRemoteDatastore")) {
        QUILLET_LOG(Log(), Level::Verbose, "Skipping local datastore %1", change.path);
        return false;
    }
    if (local) return true;
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    auto found = _slaves.find(mountHost);
    if (found == _slaves.end()) {
        QUILLET_LOG(Log(), Level::Verbose, "Can't find host %1 while adding datastore %2",
                    mountHost, change.path);
        return false;
    }
    if (found->second->state.load() != SlaveState::Live) {
        QUILLET_LOG(Log(), Level::Verbose, "Host %1 isn't alive while adding datastore %2",
                    mountHost, change.path);
        return false;
    }
    return true;
}

// ------------------------------------------------ slaves' datastore heartbeats

std::string ClusterManagerImpl::LocalHostId() {
    std::string hostId;
    GetHostId(hostId);
    return hostId;
}

int64_t ClusterManagerImpl::LivenessNowUs() {
    return NowUs();
}

void ClusterManagerImpl::DatastoreUnlockedLocally(const std::string& path) {
    QUILLET_LOG(Log(), Level::Verbose, "Datastore %1 unlocked locally", path);
    if (_datastoreReleasedSink) _datastoreReleasedSink(path);
}


void ClusterManagerImpl::PowerOnListRead(const Ref<ClusterSlave>& slave,
                                         const PowerOnListRecord& record) {
    QUILLET_LOG(Log(), Level::Verbose, "Power-on list of partitioned slave %1: version %2, %3 VMs",
                record.hostId, record.version, record.paths.size());
    SlavePowerOnListChange change;
    static_cast<PowerOnListRecord&>(change) = record;
    change.slave = slave;
    QueueSlavePowerOnListChange(change);
}

void ClusterManagerImpl::QueueSlavePowerOnListChange(const SlavePowerOnListChange& change) {
    KvxMutex::Locker hold(_changeListLock.GetPtr());
    // A later read of the host says all an earlier one did.
    for (SlavePowerOnListChange& queued : _pendingPowerOnListChanges)
        if (queued.hostId == change.hostId) {
            queued = change;
            return;
        }
    _pendingPowerOnListChanges.push_back(change);
}

std::vector<ClusterManagerImpl::SlavePowerOnListChange>
ClusterManagerImpl::TakePartitionedPowerOnLists() {
    KvxMutex::Locker hold(_changeListLock.GetPtr());
    std::vector<SlavePowerOnListChange> out;
    out.swap(_pendingPowerOnListChanges);
    return out;
}

void ClusterManagerImpl::ProcessSlavePowerOnListChanges() {
    for (const SlavePowerOnListChange& record : TakePartitionedPowerOnLists()) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "ProcessSlavePowerOnListChanges host %1 listVersion=%2 isolated=%3 "
                    "poweredOnVms=%4",
                    record.hostId, record.version, record.isolated, record.paths.size());
        bool stored = false, partitioned = false;
        {
            KvxMutex::Locker hold(_clusterLock.GetPtr());
            auto found = _slaves.find(record.hostId);
            // The record read for: a slave that left and came back since
            // has a new one.
            stored = found != _slaves.end() && found->second->sequence == record.instanceId;
            partitioned = stored && found->second->state == SlaveState::Partitioned;
        }
        if (!stored) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "ProcessSlavePowerOnListChanges: Slave %1 not found or doesn't match",
                        record.hostId);
            continue;
        }
        if (!partitioned || !_partitionedHostSink) continue;
        PartitionedHostStateChange change;
        change.hostId = record.hostId;
        change.isolated = record.isolated;
        change.version = record.version;
        change.vms.insert(record.paths.begin(), record.paths.end());
        _partitionedHostSink(change);
    }
}

Ref<ClusterDatastore> ClusterManagerImpl::DatastoreLocked(const std::string& path,
                                                  uint32_t dsType, bool& created,
                                                  uint32_t draloDsType) {
    Ref<ClusterDatastore>& entry = _datastores[path];
    created = !entry;
    if (created) {
        entry = new ClusterDatastore(*this, path, dsType, _settings.heartbeat.lockVerifyUs,
                                     draloDsType);
        entry->SetHbCheck(this, _settings.hbCheck);
        entry->SetLockSettings(_settings.lock);
        entry->SetPowerOffCreateTimeout(_settings.powerOffFileCreateTimeoutUs);
        // What the management server protects on it, kept until now.
        auto kept = _protectedVmMap.find(path);
        if (kept != _protectedVmMap.end()) {
            entry->NewQvpProtectList(kept->second, false);
            _protectedVmMap.erase(kept);
        }
    }
    return entry;
}

Ref<ClusterDatastore> ClusterManagerImpl::DatastoreOfVm(const std::string& vmPath,
                                                  const char* missing) {
    const std::string path = GetDatastorePath(vmPath);
    Ref<ClusterDatastore> datastore = FindDatastore(path);
    if (!datastore) QUILLET_LOG(Log(), Level::Error, missing, path);
    return datastore;
}

bool ClusterManagerImpl::CreatePowerOffFile(const std::string& vmPath,
                                            PowerOffCallback callback) {
    Ref<ClusterDatastore> datastore =
        DatastoreOfVm(vmPath, "CreatePowerOffFile: Couldn't find datastore %1");
    // A duplicate is already on its way: its requester hears of that one.
    if (datastore) datastore->AddPowerOffFile(vmPath, std::move(callback));
    return datastore != nullptr;
}

uint32_t ClusterManagerImpl::CancelPowerOffFile(const std::string& vmPath) {
    Ref<ClusterDatastore> datastore =
        DatastoreOfVm(vmPath, "CancelStatus: Couldn't find datastore %1");
    return datastore ? datastore->CancelPowerOffFileCreation(vmPath) : 1;
}

bool ClusterManagerImpl::CheckPowerOffFile(const std::string& vmPath,
                                           PowerOffCallback callback) {
    Ref<ClusterDatastore> datastore =
        DatastoreOfVm(vmPath, "Couldn't find datastore %1 so check is not done");
    if (datastore) datastore->CheckIfPowerOffFileExists(vmPath, std::move(callback));
    return datastore != nullptr;
}

bool ClusterManagerImpl::CheckIfPowerOffFileExists(const std::string& vmPath,
                                                   PowerOffFileCheck callback) {
    return CheckPowerOffFile(vmPath, [callback](const std::string& path,
                                                ClusterDatastore::PowerOffFileOpStatus status) {
        callback(path, status);
    });
}

bool ClusterManagerImpl::RemovePowerOffFile(const std::string& vmPath) {
    Ref<ClusterDatastore> datastore =
        DatastoreOfVm(vmPath, "Couldn't find datastore %1 so file not removed");
    if (datastore) datastore->RemovePowerOffFile(vmPath);
    return datastore != nullptr;
}

bool ClusterManagerImpl::CheckDatastoreLock(const std::string& path, LockCallback callback) {
    Ref<ClusterDatastore> datastore = FindDatastore(path);
    if (!datastore) {
        QUILLET_LOG(Log(), Level::Verbose, "%1 not found during datastore lock check", path);
        return false;
    }
    datastore->CheckIfLocked(std::move(callback));
    return true;
}

void ClusterManagerImpl::CheckDatastores(int64_t nowUs, bool isMaster) {
    ProcessLockStateChanges();
    if (_lastDatastoreCheck &&
        nowUs - *_lastDatastoreCheck < _settings.datastoreCheckTimeUs)
        return;
    _lastDatastoreCheck = nowUs;
    std::vector<Ref<ClusterDatastore>> datastores;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        for (const auto& entry : _datastores) datastores.push_back(entry.second);
    }
    std::set<std::string> protectedVms, unprotectedVms;
    const ProtectionSink& sink = _protectionSink;
    for (const Ref<ClusterDatastore>& datastore : datastores) {
        if (!isMaster) {
            datastore->CheckNonMasterDatastore();
            continue;
        }
        ClusterDatastore::TrackedChanges tracked;
        datastore->CheckMasterDatastore(tracked);
        if (sink.desireProtected) {
            if (!tracked.pendingProtect.empty()) sink.desireProtected(tracked.pendingProtect, true);
            if (!tracked.pendingUnprotect.empty())
                sink.desireProtected(tracked.pendingUnprotect, false);
        }
        protectedVms.insert(tracked.protectedChanges.begin(), tracked.protectedChanges.end());
        unprotectedVms.insert(tracked.unprotectedChanges.begin(), tracked.unprotectedChanges.end());
    }
    if (!protectedVms.empty() && sink.setProtected) sink.setProtected(protectedVms);
    if (!unprotectedVms.empty() && sink.setUnprotected) sink.setUnprotected(unprotectedVms);
}

Ref<ClusterDatastore> ClusterManagerImpl::FindDatastore(const std::string& path) {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    auto found = _datastores.find(path);
    return found == _datastores.end() ? nullptr : found->second;
}

// Called under the slave record's lock: only the host list is read and the
// request queued for the main loop.
bool ClusterManagerImpl::QueueHbWatch(ClusterSlave* slave, bool start) {
    if (start) {
        ClusterHostEntry host;
        if (!GetHostInfo(slave->hostId, host) || host.heartbeatDatastores.empty()) return false;
    }
    KvxMutex::Locker hold(_changeListLock.GetPtr());
    _pendingHbWatch.emplace_back(Ref<ClusterSlave>(slave), start);
    return true;
}

void ClusterManagerImpl::ProcessHbWatchChanges(int64_t nowUs) {
    std::vector<std::pair<Ref<ClusterSlave>, bool>> changes;
    {
        KvxMutex::Locker hold(_changeListLock.GetPtr());
        changes.swap(_pendingHbWatch);
    }
    for (const auto& [slave, start] : changes) {
        if (!start) {
            // Every datastore: the host may have left the list meanwhile.
            std::vector<std::pair<std::string, Ref<ClusterDatastore>>> watched;
            {
                KvxMutex::Locker hold(_clusterLock.GetPtr());
                watched.assign(_remoteDatastores.begin(), _remoteDatastores.end());
            }
            for (const auto& [path, datastore] : watched) {
                QUILLET_LOG(Log(), Level::Verbose, "StopHBDatastoreChecking datastore %1 slave %2",
                            path, slave->hostId);
                if (datastore->RemoveHeartbeatSlave(slave) != 0) continue;
                KvxMutex::Locker hold(_clusterLock.GetPtr());
                _remoteDatastores.erase(path);
            }
            continue;
        }
        ClusterHostEntry host;
        if (!GetHostInfo(slave->hostId, host)) continue;
        for (const std::string& path : host.heartbeatDatastores) {
            Ref<ClusterDatastore> datastore;
            bool created = false;
            uint32_t dsType = 0;
            const bool mounted = _datastoreTypeLookup && _datastoreTypeLookup(path, dsType);
            {
                KvxMutex::Locker hold(_clusterLock.GetPtr());
                datastore = DatastoreLocked(path, dsType, created);
            }
            if (created) datastore->LocalMountChange(mounted, mounted);
            if (datastore->AddHeartbeatSlave(slave, nowUs) == 0) continue;
            KvxMutex::Locker hold(_clusterLock.GetPtr());
            _remoteDatastores[path] = datastore;
        }
    }
}

void ClusterManagerImpl::CheckSlaveHeartbeats(int64_t nowUs) {
    std::vector<Ref<ClusterDatastore>> datastores;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        for (auto& [path, datastore] : _remoteDatastores) datastores.push_back(datastore);
    }
    for (const Ref<ClusterDatastore>& datastore : datastores)
        datastore->CheckSlaveHeartbeats(nowUs);
}

// On a slave: the master asks for the heartbeats on a datastore this host
// mounts; the reading runs on the datastore I/O queue the master's error
// flag names.
// A request that cannot be served is answered as failed, with its path
// alone, so that the master ends its read instead of waiting for it.
void ClusterManagerImpl::OnReadHeartbeat(MsgConnection* connection, MsgLib::Msg* msg) {
    ReadHeartbeatRequest request;
    bool pathRead = false;
    const MsgCheck check = Decode(*msg, request, &pathRead);
    if (!pathRead) {
        Passed(check, connection);
        return;
    }
    auto refuse = [&] {
        Ref<MsgLib::Msg> out;
        ReadHeartbeatResult result;
        result.path = request.path;
        Encode(ReadHeartbeatReply{0, 0, FormatReadHeartbeatText(false, result)}, out);
        TrySend(connection, out, "SendHbMsgReply Couldn't send reply: %1");
    };
    if (!Passed(check, connection)) {
        refuse();
        return;
    }
    if (!IsMasterConnection(connection)) {
        QUILLET_LOG(Log(), Level::Warning, "ProcessReadHBMsg: Master cnx mismatch");
        refuse();
        return;
    }
    Ref<ClusterDatastore> datastore = FindDatastore(request.path);
    if (!datastore) {
        uint32_t dsType = 0;
        if (!_datastoreTypeLookup || !_datastoreTypeLookup(request.path, dsType)) {
            QUILLET_LOG(Log(), Level::Warning, "ProcessReadHBMsg: Couldn't find datastore %1",
                        request.path);
            refuse();
            return;
        }
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        bool created = false;
        datastore = DatastoreLocked(request.path, dsType, created);
    }
    Ref<MsgConnection> master(connection);
    ScheduleDatastoreIO(request.ioError, [datastore, master, request] {
        const ClusterDatastore::HbReadReply reply = datastore->ProcessReadHeartbeatRequest(request);
        Ref<MsgLib::Msg> out;
        Encode(ReadHeartbeatReply{reply.ok ? 1u : 0u, static_cast<uint32_t>(reply.error),
                                  reply.text},
               out);
        TrySend(master.GetPtr(), out, "SendHbMsgReply Couldn't send reply: %1");
    });
}

void ClusterManagerImpl::OnReadHeartbeatReply(MsgConnection* connection, MsgLib::Msg* msg) {
    ReadHeartbeatReply reply;
    if (!Passed(Decode(*msg, reply), connection)) return;
    ReadHeartbeatResult result;
    if (!Passed(ParseReadHeartbeatText(reply.text, reply.status1 == 1, result), connection))
        return;
    Ref<ClusterSlave> slave = RegisteredSlave(connection);
    if (!slave) return;
    Ref<ClusterDatastore> datastore = FindDatastore(result.path);
    if (!datastore) {
        QUILLET_LOG(Log(), Level::Warning, "ProcessReadHBReply: Couldn't find datastore %1",
                    result.path);
        return;
    }
    datastore->ProcessReadHeartbeatReply(slave->hostId, reply.status1 == 1,
                                         static_cast<int32_t>(reply.status2), result);
}

// Types 18 and 23. A release comes from the master or from a registered
// slave; a lost lock only from a registered slave. The datastore itself
// checks that it shares the lock with that connection.
void ClusterManagerImpl::OnDatastoreLockMsg(MsgConnection* connection, MsgLib::Msg* msg) {
    const bool released = msg->GetType() == QEL_DATASTORE_RELEASED_MSG;
    DatastoreLockMsg lock;
    const MsgCheck check = Decode(*msg, lock);
    if (!check.ok) {
        QUILLET_LOG(Log(), Level::Verbose,
                    released ? "ProcessReleasedDatastoreMsg: Bad path" : "ProcessLostLockMsg: Bad path");
        Passed(check, connection);
        return;
    }
    if (!(released && IsMasterConnection(connection)) && !RegisteredSlave(connection)) {
        QUILLET_LOG(Log(), Level::Warning, "Datastore message from unknown connection %1",
                    connection->GetName());
        return;
    }
    if (released) QUILLET_LOG(Log(), Level::Verbose, "Datastore %1 has been released", lock.path);
    Ref<ClusterDatastore> datastore = FindDatastore(lock.path);
    if (!datastore) {
        QUILLET_LOG(Log(), Level::Warning,
                    released ? "Couldn't find datastore %1" : "ProcessLostLockMsg: Couldn't find datastore %1",
                    lock.path);
        return;
    }
    if (released)
        datastore->DatastoreReleased(connection, lock.requestId);
    else
        datastore->ProcessLostLock(connection, static_cast<int32_t>(lock.requestId));
}

// Type 19, on a slave: only its master may ask it to hold a lock.
void ClusterManagerImpl::OnAcquireDatastore(MsgConnection* connection, MsgLib::Msg* msg) {
    AcquireDatastore acquire;
    const MsgCheck check = Decode(*msg, acquire);
    if (!check.ok) {
        QUILLET_LOG(Log(), Level::Verbose, "ProcessAcquireDatastoreMsg: Bad path");
        Passed(check, connection);
        return;
    }
    QUILLET_LOG(Log(), Level::Verbose, "ProcessAcquireDatastoreMsg: Acquiring datastore %1",
                acquire.path);
    uint32_t status = 0;
    Ref<ClusterDatastore> datastore;
    // A peer that is not this slave's master is told so, as a master that
    // this host does not serve is: it must not wait for an acquire.
    if (!IsMasterConnection(connection)) {
        QUILLET_LOG(Log(), Level::Warning, "ProcessAcquireDatastoreMsg: Master cnx mismatch");
        status = ClusterDatastore::AcquireNotSlave;
    } else if (GetCurState() != ElectionState::Slave) {
        QUILLET_LOG(Log(), Level::Error, "ProcessAcquireDatastoreMsg: Non-slave for datastore %1",
                    acquire.path);
        status = ClusterDatastore::AcquireNotSlave;
    } else if (!(datastore = FindDatastore(acquire.path))) {
        QUILLET_LOG(Log(), Level::Warning, "ProcessAcquireDatastoreMsg: Couldn't find datastore %1",
                    acquire.path);
        status = ClusterDatastore::AcquireDirFailed;
    } else {
        status = datastore->BeginRemoteAcquire(acquire.requestId, acquire.option != 0,
                                               acquire.retry, Ref<MsgConnection>(connection));
        if (status == 0) return;
    }
    QUILLET_LOG(Log(), Level::Verbose, "SendFailedAcquire: %1", status);
    AcquireDatastoreReply reply;
    reply.status = status;
    reply.path = acquire.path;
    Ref<MsgLib::Msg> out;
    Encode(reply, false, false, out);
    TrySend(connection, out, "SendFailedAcquire: Exception sending to master: %1");
}

// Type 20, on the master: the list a proxy holds for it, from a registered
// slave only.
void ClusterManagerImpl::OnAcquireDatastoreReply(MsgConnection* connection, MsgLib::Msg* msg) {
    const uint8_t* fast = FeatureState_Lookup("FastUpgrade");
    const uint8_t* pmem = FeatureState_Lookup("PMemHA_V1");
    AcquireDatastoreReply reply;
    if (!Passed(Decode(*msg, fast && *fast, pmem && *pmem, reply), connection)) return;
    QUILLET_LOG(Log(), Level::Verbose, "ProcessAcquireDatastoreReply: path %1", reply.path);
    if (Ref<ClusterDatastore> datastore =
            SlavesDatastore(connection, reply.path, Level::Error, "Non-existent datastore"))
        datastore->SlaveDatastoreAcquireComplete(connection, reply);
}

Ref<ClusterDatastore> ClusterManagerImpl::SlavesDatastore(MsgConnection* connection,
                                                          const std::string& path, int32_t level,
                                                          const char* missing) {
    if (!RegisteredSlave(connection)) {
        QUILLET_LOG(Log(), Level::Warning, "Datastore message from unknown connection %1",
                    connection->GetName());
        return nullptr;
    }
    Ref<ClusterDatastore> datastore = FindDatastore(path);
    if (!datastore) QUILLET_LOG(Log(), level, missing, path);
    return datastore;
}

// Type 21, on a slave: only its master may change a list it holds for it.
// A request that does not read, or that comes from another peer, is
// answered as failed, so the asker ends its round instead of waiting.
void ClusterManagerImpl::OnProtectionChange(MsgConnection* connection, MsgLib::Msg* msg) {
    ProtectionChangeRequest request;
    const MsgCheck check =
        Decode(*msg, ProtectionSwitch("FastUpgrade"), ProtectionSwitch("PMemHA_V1"), request);
    Ref<ClusterDatastore> datastore;
    bool ok = false;
    if (!check.ok) {
        Passed(check, connection);
    } else if (!IsMasterConnection(connection)) {
        // Refused, as for a datastore this host does not hold for it.
        QUILLET_LOG(Log(), Level::Warning, "ProcessChangeProtectMsg: Master cnx mismatch");
    } else {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        auto found = _datastores.find(request.path);
        if (found == _datastores.end())
            QUILLET_LOG(Log(), Level::Warning,
                        "Couldn't find datastore %1 so slave rejects the request", request.path);
        else
            ok = found->second->BeginRemoteProtectionChange(connection, request);
    }
    if (ok) return;
    ProtectionChangeReply reply;
    reply.path = request.path;
    reply.error = check.ok ? 0 : EINVAL;
    Ref<MsgLib::Msg> out;
    Encode(reply, out);
    TrySend(connection, out, "Couldn't send reply: %1");
}

// Type 22, on the master: from a registered slave; the datastore believes
// only its proxy.
void ClusterManagerImpl::OnProtectionChangeReply(MsgConnection* connection, MsgLib::Msg* msg) {
    ProtectionChangeReply reply;
    if (!Passed(Decode(*msg, reply), connection)) return;
    if (Ref<ClusterDatastore> datastore =
            SlavesDatastore(connection, reply.path, Level::Warning,
                            "ProcessChangeProtectReply: Couldn't find datastore %1"))
        datastore->ProcessProtectionChangeReply(connection, reply);
}

// ---------------------------------------------------------------- switch

// With TLS, a peer whose certificate belongs to no host of the host list is
// refused and its address barred for a while.
bool ClusterManagerImpl::VerifyPeer(MsgConnection* connection) {
    if (!MsgLib::IsSslEnabled()) return true;
    std::string address;
    int port = 0;
    try {
        connection->GetPeerAddress(address, port);
    } catch (const std::exception&) {
    }
    Ref<Quillet::System::SSLBindingInfo> info;
    connection->GetPeerBindingInfo(info);
    const std::string thumbprint = info ? info->GetThumbprint() : std::string();
    const bool known = GetHostList()->HasThumbprint(thumbprint);
    if (!known) {
        QUILLET_LOG(Log(), Level::Info, "Untrusted thumbprint (%1) for host %2 (%3)- failing verify",
                    thumbprint, connection->GetName(), address);
        MarkBadIp(address, kInvalidCredentials);
        return false;
    }
    ClearBadIp(address, kInvalidCredentials);
    return true;
}

void ClusterManagerImpl::AcceptComplete(MsgLib::Acceptor*, MsgConnection* connection,
                                        MsgLib::DeadConnectionCallback& dead) {
    if (!connection) {
        // The next accepted host-list update listens again.
        QUILLET_LOG(Log(), Level::Error, "Listening socket died - going to uninitialized");
        KvxMutex::Locker hold(_listenLock.GetPtr());
        if (_acceptor) {
            _acceptor->Close();
            _acceptor = nullptr;
            if (ClusterElection* election = GetElection())
                election->SetUninitializedReason(kReasonTcpSockets);
        }
        return;
    }
    if (!VerifyPeer(connection)) {
        std::string address;
        int port = 0;
        try {
            connection->GetPeerAddress(address, port);
        } catch (const std::exception&) {
        }
        QUILLET_LOG(Log(), Level::Warning, "Failed to verify host %1 (%2) - closing connection",
                    connection->GetName(), address);
        connection->Close();
        throw std::runtime_error("SecurityError");
    }
    // A slave whose connection dies leaves the slave lists.
    Ref<ClusterManagerImpl> self(this);
    // A slave whose connection dies becomes unreachable at its next check; a
    // hello not yet admitted is dropped.
    dead = [self](MsgConnection* c) {
        QUILLET_LOG(Log(), Level::Info, "DeadSlaveCnx: Dead connection");
        KvxMutex::Locker hold(self->_clusterLock.GetPtr());
        for (auto& [id, slave] : self->_slaves)
            if (slave->connection.GetPtr() == c) slave->MarkConnectionDead();
        self->_newSlaves.remove_if([c](const Ref<ClusterSlave>& slave) {
            return slave->connection.GetPtr() == c;
        });
    };
}

void ClusterManagerImpl::ReadComplete(MsgConnection* connection, MsgLib::Msg* msg) {
    const uint32_t type = msg->GetType();
    // A connection made for a fetch carries the fetch and its reply only.
    if (type != QEL_FETCH_PERSISTENT_DATA_MSG && type != QEL_FETCH_PERSISTENT_DATA_REPLY &&
        IsFetchConnection(connection)) {
        QUILLET_LOG(Log(), Level::Error,
                    "ClusterPersistence::ReadComplete: Unexpected message of type %1", type);
        return;
    }
    _dispatch.Dispatch(connection, msg);
}

void ClusterManagerImpl::AddMembershipHandlers() {
    constexpr const char* kOwner = "ClusterMembership";
    _dispatch.Add(QEL_SM_SLAVE_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnHello(c, m); });
    _dispatch.Add(QEL_MS_SLAVE_CONFIRM_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg*) { OnConfirm(c); });
    _dispatch.Add(QEL_SM_HEARTBEAT_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg*) { OnHeartbeatReply(c); });
    _dispatch.Add(QEL_MS_HEARTBEAT_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg*) { OnMasterHeartbeat(c); });
    _dispatch.Add(QEL_TIMESTAMP_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnTimestamp(c, m); });
    _dispatch.Add(QEL_PING_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnPing(c, m); });
    _dispatch.Add(QEL_PING_REPLY_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnPingReply(c, m); });
}

void ClusterManagerImpl::AddDatastoreHandlers() {
    constexpr const char* kOwner = "DatastoreCoordinator";
    auto lockMsg = [this](MsgConnection* c, MsgLib::Msg* m) { OnDatastoreLockMsg(c, m); };
    _dispatch.Add(QEL_DATASTORE_RELEASED_MSG, kOwner, lockMsg);
    _dispatch.Add(QEL_SM_LOST_LOCK_MSG, kOwner, lockMsg);
    _dispatch.Add(QEL_SM_ACQUIRE_DATASTORE_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnAcquireDatastore(c, m); });
    _dispatch.Add(QEL_SM_ACQUIRE_DATASTORE_REPLY, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnAcquireDatastoreReply(c, m); });
    _dispatch.Add(QEL_MS_PROTECTION_CHANGE_MSG, kOwner, [this](MsgConnection* c, MsgLib::Msg* m) {
        QUILLET_LOG(Log(), Level::Verbose, "QEL_MS_PROTECTION_CHANGE_MSG: %1 with length %2",
                    std::string(m->GetPayload(), m->GetPayloadLength()), m->GetPayloadLength());
        OnProtectionChange(c, m);
    });
    _dispatch.Add(QEL_SM_PROTECTION_CHANGE_REPLY, kOwner, [this](MsgConnection* c, MsgLib::Msg* m) {
        QUILLET_LOG(Log(), Level::Verbose, "QEL_SM_PROTECTION_CHANGE_REPLY: %1",
                    std::string(m->GetPayload(), m->GetPayloadLength()));
        OnProtectionChangeReply(c, m);
    });
    _dispatch.Add(QEL_MS_READ_HB_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnReadHeartbeat(c, m); });
    _dispatch.Add(QEL_SM_READ_HB_REPLY, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnReadHeartbeatReply(c, m); });
}

void ClusterManagerImpl::AddStoreHandlers() {
    constexpr const char* kOwner = "ClusterStore";
    _dispatch.Add(QEL_FETCH_PERSISTENT_DATA_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnFetch(c, m); });
    _dispatch.Add(QEL_FETCH_PERSISTENT_DATA_REPLY, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnFetchReply(c, m); });
}

bool ClusterManagerImpl::PeerInHostList(MsgConnection* connection) {
    if (!MsgLib::IsSslEnabled()) return false;
    Ref<Quillet::System::SSLBindingInfo> info;
    connection->GetPeerBindingInfo(info);
    return info && GetHostList()->HasThumbprint(info->GetThumbprint());
}

bool ClusterManagerImpl::PeerMatchesHost(MsgConnection* connection,
                                         const ClusterHostEntry& host) {
    if (!MsgLib::IsSslEnabled()) return true;
    Ref<Quillet::System::SSLBindingInfo> info;
    connection->GetPeerBindingInfo(info);
    return info && !host.sslThumbprint.empty() &&
           info->GetThumbprint() == host.sslThumbprint;
}

void ClusterManagerImpl::OnHello(MsgConnection* connection, MsgLib::Msg* msg) {
    SlaveHello hello;
    if (!Passed(Decode(*msg, hello), connection)) return;
    ClusterHostEntry host;
    if (!GetHostInfo(hello.hostId, host)) {
        QUILLET_LOG(Log(), Level::Verbose, "Unknown host %1 - closing connection",
                    hello.hostId);
        connection->Close();
        return;
    }
    // On TLS the peer's certificate must be the one the host list names
    // for the host the hello claims to be.
    if (!PeerMatchesHost(connection, host)) {
        QUILLET_LOG(Log(), Level::Error,
                    "QEL_SM_SLAVE_MSG from %1 with a certificate of another host",
                    hello.hostId);
        connection->Close();
        return;
    }
    {
        std::string address;
        int port = 0;
        try {
            connection->GetPeerAddress(address, port);
        } catch (const std::exception&) {
        }
        QUILLET_LOG(Log(), Level::Verbose, "QEL_SM_SLAVE_MSG with id %1 (%2)", hello.hostId,
                    address);
    }
    connection->SetName(hello.hostId);
    HostUuid uuid;
    const bool hasUuid = HelloUuid(hello, uuid);
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        if (_curState == ElectionState::Master) {
            Ref<ClusterSlave> slave =
                MakeSlave(hello.hostId, connection, _electionId, NowUs());
            if (hasUuid) slave->SetHostUuid(uuid);
            _newSlaves.push_back(slave);
            _clusterLock->NotifyAll();
            return;
        }
    }
    connection->Close();
}

// A UUID whose MAC cannot be had (no cluster file system on the sender's
// side of things, or no library here) is dropped: the host's heartbeat
// slots are then looked up under the MACs of its host-list entry.
bool ClusterManagerImpl::HelloUuid(const SlaveHello& hello, HostUuid& uuid) {
    if (!hello.hasUuid) {
        QUILLET_LOG(Log(), Level::Verbose, "No UUID for host %1", hello.hostId);
        return false;
    }
    std::memcpy(uuid.bytes, hello.uuid, sizeof uuid.bytes);
    std::string mac;
    TarvoUtils* tarvo = TarvoUtils::GetInstance();
    if (!tarvo || tarvo->GetMacAddr(uuid, mac) != 0) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "Couldn't get mac addr out of UUID for host %1 - ignoring since not on 5.0+ "
                    "host",
                    hello.hostId);
        return false;
    }
    QUILLET_LOG(Log(), Level::Verbose, "mac addr in UUID for host %1 is %2", hello.hostId, mac);
    return true;
}

bool ClusterManagerImpl::IsMasterConnection(MsgConnection* connection) {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    return _master && _master->connection.GetPtr() == connection;
}

void ClusterManagerImpl::OnConfirm(MsgConnection* connection) {
    // Only the master confirms a slave: the current one, or the one just
    // connected to, whose only confirm may come before the main loop's pass.
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    const bool fromMaster = (_master && _master->connection.GetPtr() == connection) ||
                            _connectingMaster.GetPtr() == connection;
    if (!fromMaster || !connection) return;
    _receivedMasterConfirm = true;
    _clusterLock->NotifyAll();
}

void ClusterManagerImpl::OnMasterHeartbeat(MsgConnection* connection) {
    if (!IsMasterConnection(connection)) return;
    GetElection()->ResetSlaveTimeout(NowUs());
    TrySendEmpty(connection, QEL_SM_HEARTBEAT_MSG);
}

// The admitted slave whose connection this is, under the host id its hello
// gave the connection; null for any other connection.
const char* ClusterManagerImpl::KvWriteRefusalLocked() {
    if (_curState != ElectionState::Master) return "Not a master";
    if (!HasLiveSlave()) return "No Quorum";
    return "";
}

bool ClusterManagerImpl::IsOwnMasterLocked(MsgConnection* connection) {
    return _curState == ElectionState::Slave && _master &&
           _master->connection.GetPtr() == connection;
}

bool ClusterManagerImpl::TakeBecameMaster() {
    ClusterElection* election = GetElection();
    return election && election->TakeBecameMaster();
}

std::vector<Ref<ClusterSlave>> ClusterManagerImpl::ProposalSlaves() {
    std::vector<Ref<ClusterSlave>> slaves;
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    for (const auto& [id, slave] : _slaves) slaves.push_back(slave);
    return slaves;
}

Ref<ClusterSlave> ClusterManagerImpl::RegisteredSlave(MsgConnection* connection) {
    const std::string name = connection->GetName();
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    auto found = _slaves.find(name);
    if (found == _slaves.end() || found->second->connection.GetPtr() != connection)
        return nullptr;
    return found->second;
}

void ClusterManagerImpl::OnHeartbeatReply(MsgConnection* connection) {
    Ref<ClusterSlave> slave = RegisteredSlave(connection);
    if (!slave) {
        QUILLET_LOG(Log(), Level::Verbose, "Heartbeat message from non-slave");
        return;
    }
    slave->HeartbeatReplied(NowUs());
}

// The master's clock as the slave sees it, kept in 64 bits so that clocks
// more than a half hour apart do not wrap.
void ClusterManagerImpl::OnTimestamp(MsgConnection* connection, MsgLib::Msg* msg) {
    Timestamp timestamp;
    if (!Passed(Decode(*msg, timestamp), connection)) return;
    if (!IsMasterConnection(connection)) return;
    const int64_t wall = _context->UtcUs();
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    _slaveMasterTimeDiff = wall - static_cast<int64_t>(timestamp.timeUs);
}

void ClusterManagerImpl::OnPing(MsgConnection* connection, MsgLib::Msg* msg) {
    Ping ping;
    if (!Passed(Decode(*msg, ping), connection)) return;
    Ref<MsgLib::Msg> reply;
    EncodeReply(ping, reply);
    if (!TrySend(connection, reply)) connection->Close();
}

void ClusterManagerImpl::OnPingReply(MsgConnection* connection, MsgLib::Msg* msg) {
    Ping reply;
    if (!Passed(DecodeReply(*msg, reply), connection)) return;
    if (reply.index != reply.count) {
        Ref<MsgLib::Msg> next;
        // The run's own count: with the local setting the exchange of a run
        // started elsewhere (or of a crafted reply) would never reach its end.
        Encode(Ping{reply.startUs, reply.count, reply.index + 1}, _settings.testPingSize, next);
        TrySend(connection, next);
        return;
    }
    if (_settings.testPingsToSend == 0) return;
    const int64_t elapsed =
        NowUs() - static_cast<int64_t>(reply.startUs);
    QUILLET_LOG(Log(), Level::Verbose, "%1 %2 byte pings took %3 us avg %4 us",
                _settings.testPingsToSend, _settings.testPingSize, elapsed,
                elapsed / _settings.testPingsToSend);
}

}  // namespace Brix::Cluster
