#include "brix/qel/cluster/membership/ClusterMembership.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/ClusterDispatch.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/ClusterNetwork.h"
#include "brix/qel/cluster/ClusterSend.h"
#include "brix/qel/cluster/datastores/DatastoreCoordination.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/events/EventManager.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxScheduler.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

// A host-list entry's addresses for a log line: "a, b".
std::string JoinedAddresses(const std::vector<std::string>& addresses) {
    std::string joined;
    for (const std::string& address : addresses)
        joined += (joined.empty() ? "" : ", ") + address;
    return joined;
}

const char* StateName(ElectionState state) {
    return GetStateName(static_cast<uint32_t>(state));
}

bool TrySendEmpty(MsgConnection* connection, uint32_t type) {
    Ref<MsgLib::Msg> msg;
    EncodeEmpty(type, msg);
    return TrySend(connection, msg);
}

}  // namespace

namespace {

// Adds the host's default gateways; false (logged) when there are none to
// ask or the host agent cannot be asked.
bool AddDefaultGateways(const ClusterMembership::GatewaySource& source,
                        std::set<std::string>& candidates) {
    std::optional<ClusterMembership::DefaultGateways> gateways;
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

ClusterMembership::ClusterMembership(MembershipOwner& owner,
                                     const ClusterSettings& settings,
                                     KvxMutex& clusterLock, KvxMutex& changeListLock,
                                     DatastoreCoordination& datastores,
                                     Ref<Brix::WorkQueue> membershipQueue,
                                     Brix::AgentContext& context, ClusterNetwork& network,
                                     int64_t nowUs)
    : _owner(owner),
      _context(context),
      _network(network),
      _settings(settings),
      _clusterLock(clusterLock),
      _changeListLock(changeListLock),
      _coordination(datastores),
      _membershipQueue(std::move(membershipQueue)),
      _badIpLock(new KvxMutex("badIPLock", Brix::kBadIpLockRank)),
      _isolation(settings.liveness.icmpPingIntervalUs,
                 settings.liveness.reread->icmpPingTimeoutUs),
      _badIps(settings.badIp),
      _lastStateLogTime(nowUs),
      _stateLogIntervalUs(settings.stateLogIntervalUs) {}

// The election of this host over the list, on the agent's network.
void ClusterMembership::InitializeElection(const HostListRef& list) {
    std::string hostId;
    _owner.GetHostId(hostId);
    _election =
        _network.MakeElection(*this, _settings.election, list, hostId, [this](bool open) {
            return !_firewallSink || _firewallSink(open, _settings.election.tcpPort,
                                                   _settings.election.udpPort);
        });
    std::vector<std::string> nics;
    _owner.GetLocalZuknics(nics);
    BindNics(nics);
    if (const std::shared_ptr<Brix::AgentPings>& own = _context.Pings()) {
        own->RefreshDraloZuknics(nics);
        _pingEngine = own;
    } else {
        _pingEngine = PingEngine(_settings.minPingTimerUs, nics);
    }
}

void ClusterMembership::BindNics(const std::vector<std::string>& nics) {
    _network.BindNics(nics);
    std::string ownId;
    _owner.GetHostId(ownId);
    ClusterHostEntry own;
    _network.BindSources(_owner.GetHostInfo(ownId, own) ? own.addresses
                                                         : std::vector<std::string>());
}

bool ClusterMembership::UsesTls() {
    return _network.UsesTls();
}

void ClusterMembership::ScheduleMainLoop() {
    _loopRunning = true;
    Ref<Quillet::Object> held = _owner.KeepAlive();
    _context.Timers().RunNamedWorkItem("ClusterMainLoop", [this, held] { MainLoop(); });
}

// One engine for the agents of the process that ping with none of their own; without the
// privilege for raw sockets there is none, and every pinger fails to start (and says so).
// A later manager of the process (tests) binds the engine to its own NICs.
std::shared_ptr<ClusterPing> ClusterMembership::PingEngine(int64_t minTimerUs,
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

void ClusterMembership::UpdateIsolationAddresses(const HovaOptions& options) {
    std::set<std::string> candidates = options.isolationAddresses;
    if ((candidates.empty() || options.useDefaultIsolationAddress) &&
        !AddDefaultGateways(_gatewaySource, candidates))
        candidates.clear();
    {
        KvxMutex::Locker hold(&_clusterLock);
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

void ClusterMembership::CreateIsolationPinger() {
    std::vector<std::string> addresses;
    {
        KvxMutex::Locker hold(&_clusterLock);
        addresses.assign(_isolationAddresses.begin(), _isolationAddresses.end());
    }
    std::unique_ptr<IsolationPinger> pinger;
    if (!addresses.empty() && _pingEngine) {
        ClusterMembership* self = this;
        Ref<Quillet::Object> held = _owner.KeepAlive();
        pinger = _pingEngine->CreatePinger(
            "isolationAddress", addresses,
            [self, held](const std::string&, const std::string&, uint64_t) {
                std::optional<bool> change;
                {
                    KvxMutex::Locker hold(&self->_clusterLock);
                    change = self->_isolation.Replied(self->NowUs());
                }
                self->PublishIsolation(change);
            });
    }
    KvxMutex::Locker hold(&_clusterLock);
    if (_isolationPinger) _isolationPinger->Stop();
    _isolationPinger = std::move(pinger);
    _isolation.SetPinger(_isolationPinger.get());
    if (!_isolationPinger)
        QUILLET_LOG(Log(), Level::Warning,
                    "No isolation addresses! Isolation detection disabled");
}

void ClusterMembership::Stop() {
    _stop = true;
    {
        KvxMutex::Locker hold(&_clusterLock);
        WakeLoopLocked();
    }
    while (_loopRunning) _context.Timers().Sleep(5'000);
    _network.StopLoops();
    _network.StopListening();
}

void ClusterMembership::ListenForMessages() {
    // Each host-list address keeps room on the port, whatever others send.
    std::vector<std::string> listed;
    if (const HostListRef list = _owner.GetHostList()) listed = list->AllAddresses();
    try {
        ClusterMembership* self = this;
        Ref<Quillet::Object> held = _owner.KeepAlive();
        _network.Listen(
            [self, held](MsgConnection* c, MsgLib::DeadConnectionCallback& d) {
                self->AcceptComplete(c, d);
            },
            listed,
            [self](bool listening) {
                if (listening)
                    self->GetElection()->ClearUninitializedReason(kReasonTcpSockets);
                else
                    self->GetElection()->SetUninitializedReason(kReasonTcpSockets);
            });
    } catch (const std::exception& e) {
        QUILLET_LOG(
            Log(), Level::Error,
            "Going to Uninitialized state - unable to listen for connections on port %1, "
            "error %2",
            _settings.tcpPort, e.what());
    }
}

void ClusterMembership::GetMaster(Ref<ClusterMaster>& out) {
    KvxMutex::Locker hold(&_clusterLock);
    if (_curState == ElectionState::Slave) out = _master;
}

void ClusterMembership::GetSlaves(std::map<std::string, Ref<ClusterSlave>>& out) {
    KvxMutex::Locker hold(&_clusterLock);
    if (_curState != ElectionState::Master) {
        QUILLET_LOG(Log(), Level::Verbose, "GetSlaves: I am not master");
        return;
    }
    for (const auto& [id, slave] : _slaves) out[id] = slave;
}

std::string ClusterMembership::GetSlaveHostId(MsgConnection* connection) {
    KvxMutex::Locker hold(&_clusterLock);
    if (_curState != ElectionState::Master) {
        QUILLET_LOG(Log(), Level::Verbose, "GetSlaves: I am not master");
        return std::string();
    }
    for (const auto& [id, slave] : _slaves)
        if (slave->connection.GetPtr() == connection) return id;
    return std::string();
}

bool ClusterMembership::PostSlaveRecord(MsgConnection* connection,
                                        const ClusterSlave::RecordPost& post) {
    if (!connection) return false;
    Ref<ClusterSlave> slave;
    {
        KvxMutex::Locker hold(&_clusterLock);
        if (_curState != ElectionState::Master) return false;
        for (const auto& [id, admitted] : _slaves)
            if (admitted->connection.GetPtr() == connection) slave = admitted;
        for (const Ref<ClusterSlave>& waiting : _newSlaves)
            if (!slave && waiting->connection.GetPtr() == connection) slave = waiting;
    }
    if (!slave) return false;
    if (slave->PostRecord(post)) return true;
    // Dropped, the report would be incomplete: the slave sends its whole
    // state again on its next connection.
    QUILLET_LOG(Log(), Level::Error,
                "Slave %1 sent more than %2 records before it was admitted - closing its "
                "connection",
                slave->hostId, ClusterSlave::kMaxHeldRecords);
    connection->Close();
    return true;
}

void ClusterMembership::GetIsolationAddresses(std::set<std::string>& out) {
    KvxMutex::Locker hold(&_clusterLock);
    out = _isolationAddresses;
}

void ClusterMembership::SetCandidacyAllowed(bool allowed) {
    GetElection()->SetCandidacyAllowed(allowed);
}

void ClusterMembership::ForceMaster() {
    GetElection()->ForceMaster();
}

void ClusterMembership::SetElectionFlag(bool flag) {
    GetElection()->SetElectionFlag(flag);
}

ElectionState ClusterMembership::GetCurState() {
    KvxMutex::Locker hold(&_clusterLock);
    return _curState;
}

void ClusterMembership::ChangeElectionState(uint64_t electionId, ElectionState state,
                                            const Ref<Quillet::Object>& master) {
    QUILLET_LOG(Log(), Level::Info, "Change election state to %1:%2", StateName(state),
                electionId);
    Ref<ClusterMaster> record;
    if (state == ElectionState::Slave)
        record = dynamic_cast<ClusterMaster*>(master.GetPtr());
    KvxMutex::Locker hold(&_clusterLock);
    _pendingElectionChanges.push_back({electionId, state, record});
    WakeLoopLocked();
}

bool ClusterMembership::ConnectToMaster(const std::string& address, uint32_t tcpPort,
                                        uint64_t electionId,
                                        const std::string& masterHostId,
                                        Ref<Quillet::Object>& master) {
    QUILLET_LOG(Log(), Level::Info, "Connecting to master %1 @ %2:%3", masterHostId, address,
                tcpPort);
    {
        KvxMutex::Locker hold(&_clusterLock);
        _connectingMaster = nullptr;
        _confirmedBy = nullptr;
    }
    ClusterHostEntry host;
    if (!_owner.GetHostInfo(masterHostId, host)) {
        QUILLET_LOG(Log(), Level::Warning,
                    "Master %1 has been removed from the host list - aborting connect",
                    masterHostId);
        return false;
    }
    std::string ownId;
    _owner.GetHostId(ownId);
    Ref<ClusterElection> election(GetElection());
    Ref<MsgConnection> connection;
    auto channel = std::make_shared<MasterChannel>();
    try {
        const MsgLib::DeadConnectionCallback dead = [election, channel](MsgConnection*) {
            // A master closes at once a connection from an address this
            // host's entry lacks, before it confirms anything; the master's
            // own log says so, and this line says it here.
            if (!channel->confirmed) {
                std::lock_guard<std::mutex> hold(channel->lock);
                if (!channel->refusal.empty())
                    QUILLET_LOG(Log(), Level::Warning, "%1", channel->refusal);
            }
            election->MasterShutdown();
        };
        _network.Connect(masterHostId, host.sslThumbprint, address, tcpPort,
                         _settings.masterConnectTimeoutMs, dead, connection);
        ClearBadIp(address, kInvalidCredentials);
        ClusterHostEntry own;
        std::string source;
        int sourcePort = 0;
        connection->GetLocalAddress(source, sourcePort);
        if (_network.UsesTls() && !source.empty() && _owner.GetHostInfo(ownId, own) &&
            !own.HasAddress(source)) {
            std::lock_guard<std::mutex> hold(channel->lock);
            channel->refusal = Quillet::FormatString(
                "The master refused this host's connection from %1: its host-list entry lists "
                "%2",
                source, JoinedAddresses(own.addresses));
        }
        {
            KvxMutex::Locker hold(&_clusterLock);
            _connectingMaster = connection;
            _masterChannel = channel;
        }
        SlaveHello helloFields{electionId, false, {}, ownId};
        HostUuid uuid;
        TarvoUtils* tarvo = _context.Peers().Tarvo();
        if (tarvo && tarvo->GetHostUUID(uuid) == 0) {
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

bool ClusterMembership::IsBadIp(const std::string& address, uint32_t tcpPort,
                                uint32_t& reason) {
    KvxMutex::Locker hold(_badIpLock.GetPtr());
    return _badIps.IsBad(address, NowUs(), reason, tcpPort);
}

void ClusterMembership::MarkUnreachable(const std::string& address, uint32_t tcpPort) {
    KvxMutex::Locker hold(_badIpLock.GetPtr());
    _badIps.Mark(address, kUnreachableIp, NowUs(), tcpPort);
}

void ClusterMembership::MarkBadIp(const std::string& address, uint32_t reason) {
    KvxMutex::Locker hold(_badIpLock.GetPtr());
    _badIps.Mark(address, reason, NowUs());
}

void ClusterMembership::ClearBadIp(const std::string& address, uint32_t reason) {
    KvxMutex::Locker hold(_badIpLock.GetPtr());
    _badIps.Clear(address, reason);
}

void ClusterMembership::ClearIsolation() {
    std::optional<bool> change;
    {
        KvxMutex::Locker hold(&_clusterLock);
        change = _isolation.Clear();
    }
    PublishIsolation(change);
}

void ClusterMembership::PublishIsolation(std::optional<bool> change) {
    if (!change) return;
    _isolated = *change;
    _coordination.SetIsolated(*change);
    auto notification = Ref<Notifications::Notification<Notifications::IsolationChange>>(
        new Notifications::Notification<Notifications::IsolationChange>(
            new Notifications::IsolationChange(*change ? 1 : 0)));
    notification->NotifyListeners(NotificationBus());
}

namespace {
// The gaps NotRunUsSince remembers: more than a watch outlives.
constexpr size_t kGapsKept = 32;
}  // namespace

void ClusterMembership::MainLoop() {
    while (!_stop) {
        try {
            MainLoopTurn();
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Error, "Cluster main loop: %1", e.what());
        }
    }
    _loopRunning = false;
}

void ClusterMembership::MainLoopTurn() {
    {
        KvxMutex::Locker hold(&_clusterLock);
        // A candidate keeps the hellos it took until it is master, and only
        // a master's pass admits them: until then they are no work to do,
        // and not waiting for them would spin the loop.
        const bool admitting = !_newSlaves.empty() && _curState == ElectionState::Master;
        if (_pendingElectionChanges.empty() && !admitting && !_stop) {
            // A poll interval of 0 waits for a wake-up only.
            const uint32_t waitMs = WaitMs();
            _loopWoken = false;
            _context.Timers().WaitFor(
                _clusterLock,
                waitMs ? waitMs * int64_t{1000} : KvxScheduler::kNoTimeoutUs,
                [this] { return _loopWoken; });
        }
    }
    // The pass's time is read after the wait: taken before it, it would be
    // a poll interval old when the slaves' replies are checked against it,
    // and a silent slave would time out a pass late.
    PacedPass(NowUs());
}

int64_t ClusterMembership::OverdueUsLocked(int64_t nowUs) const {
    const int64_t intervalUs = int64_t{_settings.clusterPollIntervalMs} * 1000;
    if (_lastPacedPassUs == 0) return 0;
    const int64_t lateUs = nowUs - _lastPacedPassUs - intervalUs;
    return lateUs > intervalUs ? lateUs : 0;
}

void ClusterMembership::PacedPass(int64_t nowUs) {
    int64_t lateUs = 0;
    {
        std::lock_guard<std::mutex> hold(_gapsLock);
        lateUs = OverdueUsLocked(nowUs);
        _lastPacedPassUs = nowUs;
    }
    if (lateUs > 0) {
        QUILLET_LOG(Log(), Level::Warning,
                    "Main loop ran %1 ms late - not counting that time as the slaves' silence",
                    lateUs / 1000);
        NotObservedBetween(nowUs - lateUs, nowUs);
    }
    MainLoopPass(nowUs);
    _lastPassEndedUs = nowUs;
    // A pass that ran long (one notification naming thousands of VMs) held
    // the loop from what the slaves sent meanwhile: their replies may wait
    // unread behind it, and the next pass may come at once, before they are
    // read. Its time is theirs no more than a stopped agent's is.
    const int64_t endUs = NowUs();
    if (endUs - nowUs <= _settings.maxNotificationProcessingUs) return;
    QUILLET_LOG(
        Log(), Level::Warning,
        "Main loop pass took %1 ms - not counting that time as the slaves' silence",
        (endUs - nowUs) / 1000);
    {
        // The next pass's lateness is counted from here, not a second time.
        std::lock_guard<std::mutex> hold(_gapsLock);
        _lastPacedPassUs = endUs;
    }
    NotObservedBetween(nowUs, endUs);
}

void ClusterMembership::NotObservedBetween(int64_t startUs, int64_t endUs) {
    {
        std::lock_guard<std::mutex> hold(_gapsLock);
        _gaps.emplace_back(startUs, endUs);
        if (_gaps.size() > kGapsKept) _gaps.pop_front();
    }
    std::vector<Ref<ClusterSlave>> slaves;
    {
        KvxMutex::Locker hold(&_clusterLock);
        for (auto& [id, slave] : _slaves) slaves.push_back(slave);
        for (auto& slave : _newSlaves) slaves.push_back(slave);
    }
    for (const Ref<ClusterSlave>& slave : slaves)
        slave->NotObserved(endUs - startUs, endUs);
    _membershipCheckFrom = std::min(_membershipCheckFrom + (endUs - startUs), endUs);
}

int64_t ClusterMembership::NotRunUsSince(int64_t sinceUs, int64_t nowUs) {
    auto overlap = [&](int64_t start, int64_t end) {
        return std::max<int64_t>(0, std::min(end, nowUs) - std::max(start, sinceUs));
    };
    std::lock_guard<std::mutex> hold(_gapsLock);
    int64_t total = 0;
    for (const auto& [start, end] : _gaps) total += overlap(start, end);
    // Woken, a watch may look before the loop has: the loop's lateness so
    // far is not run time either.
    if (const int64_t overdueUs = OverdueUsLocked(nowUs))
        total += overlap(nowUs - overdueUs, nowUs);
    return total;
}

// A silent slave is timed out when its time is up, not at the first poll
// after it: that would add up to a poll interval to every failover.
void ClusterMembership::WakeLoopLocked() {
    _loopWoken = true;
    _clusterLock.NotifyAll();
}

uint32_t ClusterMembership::WaitMs() const {
    uint32_t waitMs = _settings.clusterPollIntervalMs;
    if (_slaveDeadlineUs != SlaveLiveness::kNoDeadline && _slaveDeadlineUs > _passUs) {
        const int64_t untilMs = (_slaveDeadlineUs - _passUs + 999) / 1000;
        if (untilMs < waitMs) waitMs = static_cast<uint32_t>(untilMs);
    }
    return waitMs;
}

void ClusterMembership::CloseOnWorkItem(Ref<MsgConnection> connection) {
    if (!connection) return;
    _context.Timers().RunNamedWorkItem("CloseMasterConnection",
                                       [connection] { connection->CloseAndWait(); });
}

void ClusterMembership::PollClusterState(std::vector<Ref<ClusterSlave>>& dropped) {
    KvxMutex::Locker hold(&_clusterLock);
    if (!_pendingElectionChanges.empty()) {
        ElectionChange change = _pendingElectionChanges.front();
        _pendingElectionChanges.pop_front();
        if (change.state != _curState) {
            if (_master) {
                // Locks held for that master go with it.
                _coordination.MasterGoneLocked(_master->connection.GetPtr());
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
        _coordination.StopWatchingSlavesLocked();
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
        _coordination.ShutdownDatastoresLocked();
        {
            KvxMutex::Locker changes(&_changeListLock);
            _coordination.DropRoleChangesLocked();
            _pendingSlaveStateChanges.clear();
        }
        _lastTransition = _curState;
    }
}

void ClusterMembership::ReportClusterState() {
    ElectionState state = GetCurState();
    if (_reportedState && *_reportedState == state) return;
    QUILLET_LOG(Log(), Level::Info, "curState %1 lastState %2", StateName(state),
                _reportedState ? StateName(*_reportedState) : "<unset>");
    // A slave reports Slave only once its master confirmed it.
    if (state == ElectionState::Slave) {
        KvxMutex::Locker hold(&_clusterLock);
        if (!ConfirmedByMasterLocked()) return;
    }
    if (_clusterStateSink)
        _clusterStateSink(ToClusterState(static_cast<uint32_t>(state)));
    ClusterMembership* self = this;
    Ref<Quillet::Object> held = _owner.KeepAlive();
    _membershipQueue->Enqueue([self, held] { self->PublishCompleteClusterState(); });
    _reportedState = state;
}

void ClusterMembership::MainLoopPass(int64_t nowUs) {
    _passUs = nowUs;
    _slaveDeadlineUs = SlaveLiveness::kNoDeadline;
    const HostListRef list = _owner.GetHostList();
    std::vector<Ref<ClusterSlave>> dropped;
    PollClusterState(dropped);
    for (const Ref<ClusterSlave>& slave : dropped)
        if (slave->connection) slave->connection->CloseAndWait();
    ReportClusterState();
    const bool isMaster = GetCurState() == ElectionState::Master;
    if (isMaster && !_wasMaster) {
        QUILLET_LOG(Log(), Level::Info, "Am now master");
        _masterSince = _membershipCheckFrom = nowUs;
        KvxMutex::Locker hold(&_clusterLock);
        _addedAllHosts = false;
    }
    LogClusterState(nowUs, list);
    // Once begun, this host heartbeats on storage in every state: a slave
    // that lost its master, or one that is electing, must not look dead to
    // the master reading its files.
    const bool isSlave = GetCurState() == ElectionState::Slave;
    if (_coordination.HeartbeatStarted() || isMaster || isSlave ||
        _coordination.HasLocallyPoweredOnVms())
        _coordination.HeartbeatDatastores(nowUs, list);
    CloseRemovedSlaves(nowUs, !isMaster);
    if (isMaster) {
        _coordination.CheckDatastores(nowUs, true);
        MasterPass(nowUs, list);
        TellRemovedHosts(nowUs, list);
        _previousHostList = list;
        _wasMaster = true;
        _wasSlave = false;
        return;
    }
    _previousHostList = list;
    CountMasterReads(nowUs);
    // Only a master reads its slaves' power-on lists; any still queued
    // were read for a role this host no longer has.
    _coordination.TakePartitionedPowerOnLists();
    _coordination.ProcessDsNotifications();
    _coordination.CheckDatastores(nowUs, false);
    if (GetCurState() == ElectionState::Startup || (isSlave && !_wasSlave))
        CheckIsolation(0, nowUs);
    _wasSlave = isSlave;
    _wasMaster = false;
}

void ClusterMembership::CountMasterReads(int64_t nowUs) {
    Ref<MsgConnection> connection;
    {
        KvxMutex::Locker hold(&_clusterLock);
        if (_curState == ElectionState::Slave && _master) connection = _master->connection;
    }
    const uint64_t reads = connection ? connection->MessagesRead() : 0;
    if (connection && connection == _countedMaster && reads != _masterReads)
        GetElection()->ResetSlaveTimeout(_masterReadsCountedUs);
    _countedMaster = connection;
    _masterReads = reads;
    _masterReadsCountedUs = nowUs;
}

Ref<ClusterSlave> ClusterMembership::MakeSlave(const std::string& hostId,
                                               Ref<MsgConnection> connection,
                                               uint64_t electionId, int64_t joinTimeUs) {
    // A record may outlive the manager.
    Ref<Brix::AgentContext> context(&_context);
    Ref<ClusterSlave> slave(new ClusterSlave(++_slaveSequence, hostId, std::move(connection),
                                             electionId, joinTimeUs,
                                             [context] { return context->UtcUs(); },
                                             _settings.liveness));
    ClusterMembership* self = this;
    Ref<Quillet::Object> held = _owner.KeepAlive();
    slave->SetStateSink([self, held](ClusterSlave* s, SlaveState state) {
        self->QueueSlaveStateChange(s, state, true);
    });
    slave->SetHbWatchSink([self, held](ClusterSlave* s, bool start) {
        return self->_coordination.QueueHbWatch(s, start);
    });
    ClusterHostEntry host;
    if (!_owner.GetHostInfo(hostId, host)) return slave;
    slave->SetHostMacs(host.macs);
    slave->SetHbDatastores(host.heartbeatDatastores);
    if (_pingEngine && !host.addresses.empty())
        slave->SetPinger(_pingEngine->CreatePinger(
            hostId, host.addresses,
            [self, held](const std::string& name, const std::string&, uint64_t) {
                self->SlavePingReplied(name);
            }));
    return slave;
}

void ClusterMembership::SlavePingReplied(const std::string& hostId) {
    Ref<ClusterSlave> slave;
    std::string isolationPinger = "NULL";
    {
        KvxMutex::Locker hold(&_clusterLock);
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

void ClusterMembership::QueueSlaveStateChange(ClusterSlave* slave, SlaveState state,
                                              bool present) {
    KvxMutex::Locker hold(&_changeListLock);
    _pendingSlaveStateChanges.push_back({Ref<ClusterSlave>(slave), state, present});
}

// One pass of the master: drop the hosts that left the host list, check every
// slave, admit the new ones (and, once per list, the hosts that never said
// hello), report what changed, and look for isolation when nobody answers.
void ClusterMembership::MasterPass(int64_t nowUs, const HostListRef& list) {
    if (_previousHostList && _previousHostList != list) {
        _membershipCheckFrom = nowUs;
        KvxMutex::Locker hold(&_clusterLock);
        _addedAllHosts = false;
    }
    if (_previousHostList && _previousHostList != list) {
        RemoveDeletedHosts(nowUs, list, _previousHostList);
        UpdateSlaveMacs(list);
    }
    const size_t reachable = CheckSlaves(nowUs, list);
    _coordination.ProcessDsNotifications();
    _coordination.ProcessHbWatchChanges(nowUs);
    _coordination.CheckSlaveHeartbeats(nowUs);
    ProcessNewSlaves(nowUs, list);
    ReportSlaveStateChanges();
    if (reachable == 0 || _isolated) CheckIsolation(reachable, nowUs);
    _coordination.ProcessSlavePowerOnListChanges();
}

void ClusterMembership::RemoveDeletedHosts(int64_t nowUs, const HostListRef& list,
                                           const HostListRef& previous) {
    std::vector<Ref<ClusterSlave>> removed;
    std::erase_if(_removedHosts, [&list](const auto& entry) { return list->Find(entry.first); });
    std::erase_if(_removedToldUs, [&list](const auto& entry) { return list->Find(entry.first); });
    {
        KvxMutex::Locker hold(&_clusterLock);
        for (const ClusterHostEntry& host : previous->hosts) {
            if (list->Find(host.hostId)) continue;
            QUILLET_LOG(Log(), Level::Verbose, "Host %1 deleted", host.hostId);
            _removedHosts[host.hostId] = host;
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
    if (removed.empty()) return;
    // A removed host that never took the new list would lose its master
    // and stand as master of the old one: it gets the list, as a fetch's
    // answer, and leaves the election once it reads itself gone, closing
    // its end. A close at once would let the list be lost with the
    // connection (a reset drops what the host has not read yet).
    const Ref<MsgLib::Msg> msg = HostListAnswer(*list);
    for (const Ref<ClusterSlave>& slave : removed) {
        _coordination.RemoveSlaveFromDatastores(slave);
        if (!slave->connection) continue;
        if (msg && TrySend(slave->connection.GetPtr(), msg,
                           "Sending the host list to a removed slave failed: %1"))
            _removedConnections.emplace_back(slave->connection, nowUs + _settings.hostTimeoutUs);
        else
            slave->connection->CloseAndWait();
    }
}

Ref<MsgLib::Msg> ClusterMembership::HostListAnswer(const ClusterHostList& list) {
    FetchPersistentDataReply reply;
    reply.persistenceType = ClusterPersistence::HostList;
    reply.versionRequested = reply.versionHeld = static_cast<uint64_t>(list.version);
    reply.data = _owner.GetHostListText();
    Ref<MsgLib::Msg> msg;
    if (!reply.data.empty()) Encode(reply, msg);
    return msg;
}

void ClusterMembership::HeardUnlistedHost(const std::string& hostId,
                                          const std::string& address) {
    constexpr size_t kMaxHeard = 64;  // datagrams name any host id they like
    KvxMutex::Locker hold(&_clusterLock);
    if (_unlistedHeard.size() < kMaxHeard || _unlistedHeard.count(hostId))
        _unlistedHeard[hostId] = address;
}

// A host taken out of the list while it could not be reached (partitioned,
// cut off) has no connection to be told on, and stands as master of the old
// list once it can be heard again: this master connects to it, at the
// address heard if its removed entry lists it and with that entry's
// certificate, and sends the list as a fetch's answer. The host takes a
// list that leaves it out from a listed peer and leaves the election.
void ClusterMembership::TellRemovedHosts(int64_t nowUs, const HostListRef& list) {
    std::map<std::string, std::string> heard;
    {
        KvxMutex::Locker hold(&_clusterLock);
        heard.swap(_unlistedHeard);
    }
    Ref<MsgLib::Msg> msg;
    for (const auto& [hostId, address] : heard) {
        auto removed = _removedHosts.find(hostId);
        if (removed == _removedHosts.end() || list->Find(hostId) ||
            !removed->second.HasAddress(address))
            continue;
        auto told = _removedToldUs.find(hostId);
        if (told != _removedToldUs.end() && nowUs - told->second < _settings.hostTimeoutUs)
            continue;
        _removedToldUs[hostId] = nowUs;
        if (!msg && !(msg = HostListAnswer(*list))) return;
        QUILLET_LOG(Log(), Level::Info,
                    "Telling host %1 @ %2, which the host list leaves out, the list of version %3",
                    hostId, address, list->version);
        Ref<MsgConnection> connection;
        try {
            _network.ConnectAsync(
                hostId, removed->second.sslThumbprint, address, _settings.election.tcpPort,
                [msg](MsgConnection* c, bool ok) {
                    if (ok && c)
                        TrySend(c, msg, "Sending the host list to a removed host failed: %1");
                },
                [](MsgConnection*) {}, connection);
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Warning, "Connecting to removed host %1 failed: %2",
                        hostId, e.what());
            continue;
        }
        if (connection)
            _removedConnections.emplace_back(connection, nowUs + _settings.hostTimeoutUs);
    }
}

void ClusterMembership::CloseRemovedSlaves(int64_t nowUs, bool all) {
    for (auto it = _removedConnections.begin(); it != _removedConnections.end();) {
        if (!all && nowUs < it->second && !it->first->IsClosed()) {
            ++it;
            continue;
        }
        it->first->CloseAndWait();
        it = _removedConnections.erase(it);
    }
}

// A watched slave whose MAC addresses changed is watched again under the
// new ones.
void ClusterMembership::UpdateSlaveMacs(const HostListRef& list) {
    std::vector<Ref<ClusterSlave>> slaves;
    {
        KvxMutex::Locker hold(&_clusterLock);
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

size_t ClusterMembership::CheckSlaves(int64_t nowUs, const HostListRef& list) {
    std::vector<Ref<ClusterSlave>> slaves;
    {
        KvxMutex::Locker hold(&_clusterLock);
        for (auto& [id, slave] : _slaves) slaves.push_back(slave);
    }
    size_t reachable = 0, live = 0;
    bool partitionedOrIsolated = false;
    for (const Ref<ClusterSlave>& slave : slaves) {
        slave->CheckSlave(nowUs);
        _slaveDeadlineUs = std::min(_slaveDeadlineUs, slave->NextDeadlineUs());
        const SlaveState state = slave->state;
        // A slave that stopped answering mounts nothing for the master: a
        // lock held through it is let go (the slave drops it when it loses
        // this master) and taken again through a host that answers.
        if (state != SlaveState::Live) _coordination.RemoveSlaveFromDatastores(slave);
        if (state == SlaveState::Live || state == SlaveState::QELUnreachable) ++reachable;
        if (state == SlaveState::Live) ++live;
        if (state == SlaveState::Partitioned || state == SlaveState::Isolated)
            partitionedOrIsolated = true;
    }
    _slavePartitionedOrIsolated = partitionedOrIsolated;
    _allHostsLive = !list->hosts.empty() && live == list->hosts.size() - 1;
    return reachable;
}

Ref<ClusterSlave> ClusterMembership::AddSlaveLocked(const Ref<ClusterSlave>& slave,
                                                    int64_t nowUs) {
    Ref<ClusterSlave> old;
    auto found = _slaves.find(slave->hostId);
    if (found != _slaves.end()) {
        old = found->second;
        QUILLET_LOG(Log(), Level::Error, "Slave %1 is already registered", slave->hostId);
        // The host has just connected again: the record it replaces is
        // reported unreachable, never dead, whatever the record itself
        // comes to, as a dead host's VMs are failed over.
        if (old->state == SlaveState::Live) {
            old->MarkReplaced(nowUs);
            QueueSlaveStateChange(old.GetPtr(), SlaveState::QELUnreachable, true);
        }
        old->Retire();
        _slaves.erase(found);
    }
    QUILLET_LOG(Log(), Level::Verbose, "ClusterManagerImpl::AddSlave: Adding slave @ %1",
                slave->hostId);
    _slaves[slave->hostId] = slave;
    return old;
}

void ClusterMembership::ProcessNewSlaves(int64_t nowUs, const HostListRef& list) {
    std::vector<Ref<ClusterSlave>> refused, replaced;
    {
        KvxMutex::Locker hold(&_clusterLock);
        for (Ref<ClusterSlave>& slave : _newSlaves) {
            if (list->Find(slave->hostId) && slave->electionId == _electionId) {
                if (Ref<ClusterSlave> old = AddSlaveLocked(slave, nowUs)) replaced.push_back(old);
                QueueSlaveStateChange(slave.GetPtr(), SlaveState::Live, true);
            } else {
                refused.push_back(slave);
            }
        }
        _newSlaves.clear();
    }
    for (const Ref<ClusterSlave>& slave : replaced) _coordination.RemoveSlaveFromDatastores(slave);
    for (const Ref<ClusterSlave>& slave : refused)
        if (slave->connection) slave->connection->Close();
    AddNotPresentSlaves(nowUs, list);
}

void ClusterMembership::AddNotPresentSlaves(int64_t nowUs, const HostListRef& list) {
    if (nowUs - _membershipCheckFrom < _settings.hostTimeoutUs) return;
    std::string ownId;
    _owner.GetHostId(ownId);
    KvxMutex::Locker hold(&_clusterLock);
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

void ClusterMembership::ReportSlaveStateChanges() {
    std::vector<SlaveStateChange> changes;
    {
        KvxMutex::Locker hold(&_changeListLock);
        changes.swap(_pendingSlaveStateChanges);
    }
    for (const SlaveStateChange& change : changes) {
        MsgConnection* connection = change.slave->connection.GetPtr();
        const bool admitted = change.present && change.state == SlaveState::Live;
        // A removed slave's connection carries the host list without it
        // until the host closes it (CloseRemovedSlaves).
        const bool told = std::any_of(
            _removedConnections.begin(), _removedConnections.end(),
            [connection](const auto& removed) { return removed.first.GetPtr() == connection; });
        if (!admitted && connection && !told) connection->CloseAndWait();
        if (_slaveStateSink) _slaveStateSink(change.slave->hostId, change.state, change.present);
        if (admitted) change.slave->OpenRecords();
        if (admitted && connection &&
            !TrySendEmpty(connection, QEL_MS_SLAVE_CONFIRM_MSG))
            QUILLET_LOG(Log(), Level::Verbose,
                        "ReportSlaveStateChanges: Can't send confirm message to new slave: %1",
                        change.slave->hostId);
        ClusterMembership* self = this;
        Ref<Quillet::Object> held = _owner.KeepAlive();
        _membershipQueue->Enqueue([self, held] { self->PublishCompleteClusterState(); });
    }
}

void ClusterMembership::CheckIsolation(size_t reachable, int64_t nowUs) {
    const size_t hostCount = _owner.GetHostList()->hosts.size();
    std::optional<bool> change;
    {
        KvxMutex::Locker hold(&_clusterLock);
        change = _isolation.Check(_curState, hostCount, reachable, nowUs);
    }
    PublishIsolation(change);
}

void ClusterMembership::LogClusterState(int64_t nowUs, const HostListRef& list) {
    if (nowUs - _lastStateLogTime <= _stateLogIntervalUs.load()) return;
    _lastStateLogTime = nowUs;
    std::string hostId;
    _owner.GetHostId(hostId);
    ElectionState state;
    std::string masterId = "None";
    int64_t timeDiff;
    {
        KvxMutex::Locker hold(&_clusterLock);
        state = _curState;
        if (_master) masterId = _master->hostId;
        timeDiff = _slaveMasterTimeDiff;
    }
    const int64_t configVersion = _owner.GetPersistedVersion(ClusterPersistence::ClusterConfig);
    const int64_t metadataVersion = _owner.GetPersistedVersion(ClusterPersistence::VmMetadata);
    QUILLET_LOG(
        Log(), Level::Info,
        "hostId=%1 state=%2 master=%3 isolated=%4 host-list-version=%5 config-version=%6 "
        "vm-metadata-version=%7 slv-mst-tdiff-sec=%8",
        hostId, StateName(state), masterId, _isolated.load(), list->version, configVersion,
        metadataVersion, timeDiff / 1'000'000);
}

Notifications::CompleteClusterState ClusterMembership::BuildCompleteClusterState() {
    KvxMutex::Locker hold(&_clusterLock);
    Notifications::CompleteClusterState snapshot;
    const HostListRef list = _owner.GetHostList();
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
        _owner.GetHostId(snapshot.masterId);
        snapshot.hasLiveSlave = _hasLiveSlave;
    } else {
        if (_curState == ElectionState::Slave && _master)
            snapshot.masterId = _master->hostId;
        snapshot.hasLiveSlave = false;
    }
    return snapshot;
}

void ClusterMembership::PublishCompleteClusterState() {
    Ref<Notifications::Notification<Notifications::CompleteClusterStateChange>>
        notification(
            new Notifications::Notification<Notifications::CompleteClusterStateChange>(
                new Notifications::CompleteClusterStateChange(
                    BuildCompleteClusterState())));
    notification->NotifyListeners(NotificationBus());
}

// With TLS, a peer whose certificate belongs to no host of the host list at
// the peer's address is refused and its address barred for a while: a
// host's certificate counts only from that host's addresses.
bool ClusterMembership::VerifyPeer(MsgConnection* connection, std::string& peer) {
    if (!_network.UsesTls()) return true;
    std::string address;
    int port = 0;
    try {
        connection->GetPeerAddress(address, port);
    } catch (const std::exception&) {
    }
    Ref<Quillet::System::SSLBindingInfo> info;
    connection->GetPeerBindingInfo(info);
    const std::string thumbprint = info ? info->GetThumbprint() : std::string();
    const HostListRef list = _owner.GetHostList();
    if (!list->HasThumbprintAt(thumbprint, address)) {
        // The host whose certificate it is, when it is one of the list's: a
        // host whose connection left from an address its entry lacks. No
        // hello has named anyone yet.
        const ClusterHostEntry* owner = list->FindThumbprint(thumbprint);
        peer = owner                ? owner->hostId
               : thumbprint.empty() ? std::string("without a certificate")
                                    : info->GetSubjectName();
        QUILLET_LOG(Log(), Level::Info, "Untrusted thumbprint (%1) for host %2 (%3)- failing verify",
                    thumbprint, peer, address);
        if (owner)
            QUILLET_LOG(Log(), Level::Warning,
                        "Refusing the connection of host %1 from %2: its host-list entry lists %3",
                        owner->hostId, address, JoinedAddresses(owner->addresses));
        MarkBadIp(address, kInvalidCredentials);
        return false;
    }
    ClearBadIp(address, kInvalidCredentials);
    return true;
}

void ClusterMembership::AcceptComplete(MsgConnection* connection,
                                       MsgLib::DeadConnectionCallback& dead) {
    if (!connection) {
        // The next accepted host-list update listens again.
        QUILLET_LOG(Log(), Level::Error, "Listening socket died - going to uninitialized");
        _network.StopListening([this] {
            if (ClusterElection* election = GetElection())
                election->SetUninitializedReason(kReasonTcpSockets);
        });
        return;
    }
    if (std::string peer; !VerifyPeer(connection, peer)) {
        std::string address;
        int port = 0;
        try {
            connection->GetPeerAddress(address, port);
        } catch (const std::exception&) {
        }
        QUILLET_LOG(Log(), Level::Warning, "Failed to verify host %1 (%2) - closing connection",
                    peer, address);
        connection->Close();
        throw std::runtime_error("SecurityError");
    }
    // A slave whose connection dies leaves the slave lists.
    ClusterMembership* self = this;
    Ref<Quillet::Object> held = _owner.KeepAlive();
    // A slave whose connection dies becomes unreachable at its next check; a
    // hello not yet admitted is dropped.
    dead = [self, held](MsgConnection* c) {
        QUILLET_LOG(Log(), Level::Info, "DeadSlaveCnx: Dead connection");
        const int64_t nowUs = self->NowUs();
        KvxMutex::Locker hold(&self->_clusterLock);
        for (auto& [id, slave] : self->_slaves)
            if (slave->connection.GetPtr() == c) slave->MarkConnectionDead(nowUs);
        self->_newSlaves.remove_if([c](const Ref<ClusterSlave>& slave) {
            return slave->connection.GetPtr() == c;
        });
    };
}

void ClusterMembership::AddHandlers(ClusterDispatch& dispatch) {
    constexpr const char* kOwner = "ClusterMembership";
    dispatch.Add(QEL_SM_SLAVE_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnHello(c, m); });
    dispatch.Add(QEL_MS_SLAVE_CONFIRM_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg*) { OnConfirm(c); });
    dispatch.Add(QEL_SM_HEARTBEAT_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg*) { OnHeartbeatReply(c); });
    dispatch.Add(QEL_MS_HEARTBEAT_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg*) { OnMasterHeartbeat(c); });
    dispatch.Add(QEL_TIMESTAMP_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnTimestamp(c, m); });
    dispatch.Add(QEL_PING_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnPing(c, m); });
    dispatch.Add(QEL_PING_REPLY_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnPingReply(c, m); });
}

bool ClusterMembership::PeerMatchesHost(MsgConnection* connection,
                                        const ClusterHostEntry& host) {
    if (!_network.UsesTls()) return true;
    Ref<Quillet::System::SSLBindingInfo> info;
    connection->GetPeerBindingInfo(info);
    return info && !host.sslThumbprint.empty() &&
           info->GetThumbprint() == host.sslThumbprint;
}

void ClusterMembership::OnHello(MsgConnection* connection, MsgLib::Msg* msg) {
    SlaveHello hello;
    if (!Passed(Decode(*msg, hello), connection)) return;
    ClusterHostEntry host;
    if (!_owner.GetHostInfo(hello.hostId, host)) {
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
    // Taken in any state: the election's step to master reaches the main
    // loop only at its next pass, and a slave closed meanwhile takes it for
    // its master's loss. The loop drops what comes while it is no master.
    KvxMutex::Locker hold(&_clusterLock);
    Ref<ClusterSlave> slave = MakeSlave(hello.hostId, connection, _electionId, NowUs());
    if (hasUuid) slave->SetHostUuid(uuid);
    _newSlaves.push_back(slave);
    WakeLoopLocked();
}

// A UUID whose MAC cannot be had (no cluster file system on the sender's
// side of things, or no library here) is dropped: the host's heartbeat
// slots are then looked up under the MACs of its host-list entry.
bool ClusterMembership::HelloUuid(const SlaveHello& hello, HostUuid& uuid) {
    if (!hello.hasUuid) {
        QUILLET_LOG(Log(), Level::Verbose, "No UUID for host %1", hello.hostId);
        return false;
    }
    std::memcpy(uuid.bytes, hello.uuid, sizeof uuid.bytes);
    std::string mac;
    TarvoUtils* tarvo = _context.Peers().Tarvo();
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

bool ClusterMembership::IsMasterConnection(MsgConnection* connection) {
    KvxMutex::Locker hold(&_clusterLock);
    return _master && _master->connection.GetPtr() == connection;
}

bool ClusterMembership::IsFromMaster(MsgConnection* connection) {
    KvxMutex::Locker hold(&_clusterLock);
    return FromMasterLocked(connection);
}

// The current master's connection, or the one just made to a master: its
// confirm, first heartbeat and first timestamp may come before the main
// loop's pass has taken it as the master's, and the master sends none of
// them again soon.
bool ClusterMembership::FromMasterLocked(MsgConnection* connection) {
    if (!connection) return false;
    return (_master && _master->connection.GetPtr() == connection) ||
           _connectingMaster.GetPtr() == connection;
}

void ClusterMembership::OnConfirm(MsgConnection* connection) {
    KvxMutex::Locker hold(&_clusterLock);
    if (!FromMasterLocked(connection)) return;
    _confirmedBy = connection;
    if (_masterChannel) _masterChannel->confirmed = true;
    WakeLoopLocked();
}

bool ClusterMembership::ConfirmedByMasterLocked() const {
    return _master && _confirmedBy && _master->connection.GetPtr() == _confirmedBy.GetPtr();
}

void ClusterMembership::OnMasterHeartbeat(MsgConnection* connection) {
    {
        KvxMutex::Locker hold(&_clusterLock);
        if (!FromMasterLocked(connection)) return;
    }
    GetElection()->ResetSlaveTimeout(NowUs());
    TrySendEmpty(connection, QEL_SM_HEARTBEAT_MSG);
}

// The admitted slave whose connection this is, under the host id its hello
// gave the connection; null for any other connection.
const char* ClusterMembership::KvWriteRefusalLocked() {
    if (_curState != ElectionState::Master) return "Not a master";
    if (!HasLiveSlave()) return "No Quorum";
    return "";
}

bool ClusterMembership::IsOwnMasterLocked(MsgConnection* connection) {
    return _curState == ElectionState::Slave && _master &&
           _master->connection.GetPtr() == connection;
}

bool ClusterMembership::TakeBecameMaster() {
    ClusterElection* election = GetElection();
    return election && election->TakeBecameMaster();
}

std::vector<Ref<ClusterSlave>> ClusterMembership::ProposalSlaves() {
    std::vector<Ref<ClusterSlave>> slaves;
    KvxMutex::Locker hold(&_clusterLock);
    for (const auto& [id, slave] : _slaves) slaves.push_back(slave);
    return slaves;
}

Ref<ClusterSlave> ClusterMembership::SlaveLocked(const std::string& hostId) {
    auto found = _slaves.find(hostId);
    return found == _slaves.end() ? nullptr : found->second;
}

Ref<ClusterSlave> ClusterMembership::RegisteredSlave(MsgConnection* connection) {
    const std::string name = connection->GetName();
    KvxMutex::Locker hold(&_clusterLock);
    auto found = _slaves.find(name);
    if (found == _slaves.end() || found->second->connection.GetPtr() != connection)
        return nullptr;
    return found->second;
}

void ClusterMembership::OnHeartbeatReply(MsgConnection* connection) {
    Ref<ClusterSlave> slave = RegisteredSlave(connection);
    if (!slave) {
        QUILLET_LOG(Log(), Level::Verbose, "Heartbeat message from non-slave");
        return;
    }
    slave->HeartbeatReplied(NowUs());
}

// The master's clock as the slave sees it, kept in 64 bits so that clocks
// more than a half hour apart do not wrap.
void ClusterMembership::OnTimestamp(MsgConnection* connection, MsgLib::Msg* msg) {
    Timestamp timestamp;
    if (!Passed(Decode(*msg, timestamp), connection)) return;
    const int64_t wall = _context.UtcUs();
    KvxMutex::Locker hold(&_clusterLock);
    if (!FromMasterLocked(connection)) return;
    _slaveMasterTimeDiff = wall - static_cast<int64_t>(timestamp.timeUs);
}

void ClusterMembership::OnPing(MsgConnection* connection, MsgLib::Msg* msg) {
    Ping ping;
    if (!Passed(Decode(*msg, ping), connection)) return;
    Ref<MsgLib::Msg> reply;
    EncodeReply(ping, reply);
    if (!TrySend(connection, reply)) connection->Close();
}

void ClusterMembership::OnPingReply(MsgConnection* connection, MsgLib::Msg* msg) {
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

void ClusterMembership::RefreshTimings() {
    constexpr int64_t kUs = 1'000'000;
    RereadTimings& timings = *_settings.liveness.reread;
    int64_t icmpTimeoutUs = timings.icmpPingTimeoutUs;
    int64_t deadIntervalUs = timings.deadIcmpPingIntervalUs;
    int64_t stateLogUs = _stateLogIntervalUs;
    Brix::AgentSettings& from = _context.Settings();
    Brix::UpdateFromConfig(from, "qel.icmpPingTimeout", 5, kUs, icmpTimeoutUs);
    Brix::UpdateFromConfig(from, "qel.deadIcmpPingInterval", 10, kUs, deadIntervalUs);
    Brix::UpdateFromConfig(from, "qel.stateLogInterval", 600, kUs, stateLogUs);
    timings.icmpPingTimeoutUs = icmpTimeoutUs;
    timings.deadIcmpPingIntervalUs = deadIntervalUs;
    _stateLogIntervalUs = stateLogUs;
    KvxMutex::Locker hold(&_clusterLock);
    _isolation.SetTimeout(icmpTimeoutUs);
}

}  // namespace Brix::Cluster
