#pragma once
// The cluster manager's membership: the bridge to the election (the state
// changes it asks for, the connection to the master), the slave records of a
// master and their liveness, the main loop, isolation, the bad-address list
// and what it listens for; types 0 to 4, 15 and 16. The election, the
// connections and the listening go through the agent's network
// (ClusterNetwork.h). The host list, its stored objects and the datastores
// are the manager's other parts, reached through the owner and the
// datastore coordination.
//
// Locks: the election state acted on, the master record, the new and
// admitted slaves, the pending election changes, the isolation addresses and
// the isolation check are under the manager's "clusterLock" (also the main
// loop's condition), the queued slave state changes under its
// "changeListLock"; both lent at construction, so the lock order is
// unchanged. "badIPLock" (the bad addresses) is its own. Nothing is called
// out under a lock.
//
// Threads: the main loop's work item; the transport's I/O threads (the
// message handlers, the acceptor callback); the election thread
// (ChangeElectionState, ConnectToMaster); the membership queue
// (complete-state publishing). Flags read across threads without a lock are
// atomics.

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brix/qel/cluster/ClusterHostList.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/cluster/CompleteClusterState.h"
#include "brix/qel/cluster/HovaOptions.h"
#include "brix/qel/cluster/election/BadIpList.h"
#include "brix/qel/cluster/election/ClusterElection.h"
#include "brix/qel/cluster/membership/ClusterPingEngine.h"
#include "brix/qel/cluster/membership/IsolationCheck.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Writer.h"

namespace Brix {
class WorkQueue;
}

namespace Brix::Cluster {

class ClusterDispatch;
class ClusterNetwork;
class DatastoreCoordination;
struct ClusterSettings;

// What the membership asks of the rest of the cluster manager: the host
// list and the stored objects' versions.
class MembershipOwner {
  public:
    virtual void GetHostId(std::string& out) = 0;
    virtual HostListRef GetHostList() = 0;
    virtual bool GetHostInfo(const std::string& hostId, ClusterHostEntry& out) = 0;
    virtual void GetLocalZuknics(std::vector<std::string>& out) = 0;
    virtual int64_t GetPersistedVersion(uint32_t type) = 0;
    // The held host list's text as a fetch answers it; empty when none.
    virtual std::string GetHostListText() = 0;
    // Keeps the manager, and with it the membership, alive for work
    // scheduled on another thread.
    virtual Quillet::Ref<Quillet::Object> KeepAlive() = 0;

  protected:
    ~MembershipOwner() = default;
};

class ClusterMembership : public ElectionOwner {
  public:
    ClusterMembership(MembershipOwner& owner, const ClusterSettings& settings,
                      KvxMutex& clusterLock, KvxMutex& changeListLock,
                      DatastoreCoordination& datastores,
                      Quillet::Ref<Brix::WorkQueue> membershipQueue,
                      Brix::AgentContext& context, ClusterNetwork& network,
                      int64_t nowUs);
    // The context's monotonic clock, the one every time of the manager is on.
    int64_t NowUs() { return _context.MonotonicUs(); }
    // The context's bus, which the manager's parts publish on.
    Brix::Notifications::Bus& NotificationBus() { return _context.Notifications(); }

    // Types 0 to 4, 15 and 16.
    void AddHandlers(ClusterDispatch& dispatch);
    // Initialize's step: the election of this host over the list, the bind
    // NICs and the ping engine.
    void InitializeElection(const HostListRef& list);

    // Where the cluster state goes; the inventory takes it once it exists.
    using ClusterStateSink = std::function<void(ClusterState)>;
    void SetClusterStateSink(ClusterStateSink sink) { _clusterStateSink = std::move(sink); }
    // Where slave state changes go (host id, state, still in the host
    // list); the inventory takes them once it exists.
    using SlaveStateSink = std::function<void(const std::string&, SlaveState, bool)>;
    void SetSlaveStateSink(SlaveStateSink sink) { _slaveStateSink = std::move(sink); }
    const SlaveStateSink& GetSlaveStateSink() const { return _slaveStateSink; }
    // Opens or closes the host firewall for the election's TCP and UDP
    // ports (true on success); the inventory sets it before Start. Until
    // then the election counts the firewall as open.
    using FirewallSink = std::function<bool(bool open, uint32_t tcpPort, uint32_t udpPort)>;
    void SetFirewallSink(FirewallSink sink) { _firewallSink = std::move(sink); }
    // The host's default gateways as the host agent reports them: none
    // when it has no route configuration; throws when it cannot be asked.
    // The inventory sets it before Start.
    struct DefaultGateways {
        std::string ipv4, ipv6;  // empty when unset
    };
    using GatewaySource = std::function<std::optional<DefaultGateways>()>;
    void SetGatewaySource(GatewaySource source) { _gatewaySource = std::move(source); }

    // The ClusterManager queries of the roles.
    void GetMaster(Quillet::Ref<ClusterMaster>& out);
    void GetSlaves(std::map<std::string, Quillet::Ref<ClusterSlave>>& out);
    // Looked up under the lock, not copied: the slaves' records ask it per message.
    std::string GetSlaveHostId(MsgConnection* connection);
    // ClusterManager::PostSlaveRecord: the slave on the connection, admitted
    // or with its hello taken, posts or holds the record.
    bool PostSlaveRecord(MsgConnection* connection, const ClusterSlave::RecordPost& post);
    void GetIsolationAddresses(std::set<std::string>& out);
    bool IsIsolated() { return _isolated; }
    bool AllHostsLive() { return _allHostsLive; }
    bool SlavePartitionedOrIsolated() { return _slavePartitionedOrIsolated; }
    bool HasLiveSlave() { return _hasLiveSlave; }
    void SetCandidacyAllowed(bool allowed);
    void ForceMaster();
    void SetElectionFlag(bool flag);
    std::shared_ptr<Brix::AgentPings> GetPingService() { return _pingEngine; }
    // The agent's connections go out through nics, from an address of its
    // host-list entry.
    void BindNics(const std::vector<std::string>& nics);
    // Whether its connections are TLS ones (the network says).
    bool UsesTls();

    // ElectionOwner
    void ChangeElectionState(uint64_t electionId, ElectionState state,
                             const Quillet::Ref<Quillet::Object>& master) override;
    bool ConnectToMaster(const std::string& address, uint32_t tcpPort,
                         uint64_t electionId, const std::string& masterHostId,
                         Quillet::Ref<Quillet::Object>& master) override;
    bool IsBadIp(const std::string& address, uint32_t tcpPort, uint32_t& reason) override;
    void MarkUnreachable(const std::string& address, uint32_t tcpPort) override;
    void ClearBadIp(const std::string& address, uint32_t reason) override;
    void ClearIsolation() override;
    void HeardUnlistedHost(const std::string& hostId, const std::string& address) override;
    // The options' isolation addresses, joined by the default gateways
    // when there are none or the options ask for them, validated (numeric,
    // at most ten) become the isolation addresses.
    void UpdateIsolationAddresses(const HovaOptions& options);
    // Replaces the isolation pinger by an idle one of the current isolation
    // addresses (none without addresses).
    void CreateIsolationPinger();
    // Re-reads the ping limits and the state-line interval; the slave
    // records and the isolation check take the new values on their next
    // check.
    void RefreshTimings();

    // A null connection: the listening socket died.
    void AcceptComplete(MsgConnection* connection, MsgLib::DeadConnectionCallback& dead);
    // Listens on the network, or refreshes the host list's addresses it
    // keeps room for.
    void ListenForMessages();

    // One turn of the main loop: wait on "clusterLock" for at most the poll
    // interval (less when a slave's time-out falls before it) unless work is
    // pending, then a pass at the time after the wait.
    void MainLoopTurn();
    // One pass of the main loop at nowUs, without waiting.
    void MainLoopPass(int64_t nowUs);
    // The loop's own pass after its wait: one that comes more than a poll
    // interval later than the interval after the pass before finds that this
    // host did not run meanwhile (stopped, swapped out, starved): the time
    // past the interval is not observed, so neither the slaves' silences
    // nor the watches of NotRunUsSince count it. Then MainLoopPass; a pass
    // that took longer than the notifications' budget leaves its own time
    // out in the same way.
    void PacedPass(int64_t nowUs);
    // Microseconds between sinceUs and nowUs in which the loop did not run:
    // the gaps its paced passes found and, while it is that late for its
    // next pass, the time it is overdue. Any thread.
    int64_t NotRunUsSince(int64_t sinceUs, int64_t nowUs);
    // When the last paced pass that has ended began (0: none yet). Any thread.
    int64_t LastPassUs() const { return _lastPassEndedUs.load(); }
    // The loop as a work item of the agent's scheduler, for a network that
    // runs it (ClusterNetwork::RunLoops); it counts as running from here.
    void ScheduleMainLoop();
    void Stop();
    Notifications::CompleteClusterState BuildCompleteClusterState();
    void PublishCompleteClusterState();

    ClusterElection* GetElection() { return _election.GetPtr(); }
    ClusterNetwork& Network() { return _network; }
    ElectionState GetCurState();

    // Whether the connection is this slave's master's; the admitted slave
    // whose connection this is, under the host id its hello gave the
    // connection; null for any other connection.
    bool IsMasterConnection(MsgConnection* connection);
    // ClusterManager::IsFromMaster.
    bool IsFromMaster(MsgConnection* connection);
    Quillet::Ref<ClusterSlave> RegisteredSlave(MsgConnection* connection);
    // With "clusterLock" held: the slave record of a host; null for none.
    Quillet::Ref<ClusterSlave> SlaveLocked(const std::string& hostId);
    // What the key-value store asks of the roles (KvStoreOwner).
    const char* KvWriteRefusalLocked();
    bool IsOwnMasterLocked(MsgConnection* connection);
    bool TakeBecameMaster();
    std::vector<Quillet::Ref<ClusterSlave>> ProposalSlaves();
    // A fetch of a stored object goes to the master's connection when the
    // master is that peer ("clusterLock" held); null otherwise.
    Quillet::Ref<ClusterMaster> MasterLocked() { return _master; }

    // "clusterLock" held: the dump's election line, and its bad addresses
    // and role sections.
    void DumpElectionLocked(Quillet::Writer& writer, const std::string& p);
    void DumpRolesLocked(Quillet::Writer& writer, const std::string& p, int64_t nowUs);

  private:
    struct ElectionChange {
        uint64_t electionId;
        ElectionState state;
        Quillet::Ref<ClusterMaster> master;
    };

    void MainLoop();
    // Bars the whole address, whatever port it names (a wrong certificate).
    void MarkBadIp(const std::string& address, uint32_t reason);
    // Ends the main loop's wait, under _clusterLock.
    void WakeLoopLocked();
    // How long the next turn waits at most.
    uint32_t WaitMs() const;
    // How far past the poll interval after the last paced pass nowUs is,
    // when that is more than another interval (the loop did not run); else 0.
    // Under _gapsLock.
    int64_t OverdueUsLocked(int64_t nowUs) const;
    // The loop neither asked nor heard its slaves between the two times.
    void NotObservedBetween(int64_t startUs, int64_t endUs);
    // Steps of one pass.
    void PollClusterState(std::vector<Quillet::Ref<ClusterSlave>>& dropped);
    void ReportClusterState();
    void MasterPass(int64_t nowUs, const HostListRef& list);
    // Steps of the master's pass.
    void RemoveDeletedHosts(int64_t nowUs, const HostListRef& list,
                            const HostListRef& previous);
    // Closes the connections of removed slaves that are past their time,
    // or every one (all).
    void CloseRemovedSlaves(int64_t nowUs, bool all);
    // Tells each host this master took out of its list, and has heard from
    // since, the list without it, at most once a host time-out.
    void TellRemovedHosts(int64_t nowUs, const HostListRef& list);
    // The host list of version list.version, as the answer to a fetch of
    // it; null when there is no list text to send.
    Quillet::Ref<MsgLib::Msg> HostListAnswer(const ClusterHostList& list);
    // A slave's pass: any message read from its master since the last pass
    // puts off the master's time-out as a heartbeat does, from the time of
    // that pass (MsgConnection::MessagesRead); the master's heartbeats may
    // wait behind its other messages.
    void CountMasterReads(int64_t nowUs);
    size_t CheckSlaves(int64_t nowUs, const HostListRef& list);
    void ProcessNewSlaves(int64_t nowUs, const HostListRef& list);
    void AddNotPresentSlaves(int64_t nowUs, const HostListRef& list);
    void UpdateSlaveMacs(const HostListRef& list);
    // The record it replaced, if any.
    Quillet::Ref<ClusterSlave> AddSlaveLocked(const Quillet::Ref<ClusterSlave>& slave,
                                              int64_t nowUs);
    void ReportSlaveStateChanges();
    void CheckIsolation(size_t reachable, int64_t nowUs);
    void PublishIsolation(std::optional<bool> change);
    // The hello's UUID when a MAC can be had of it.
    bool HelloUuid(const SlaveHello& hello, HostUuid& uuid);
    Quillet::Ref<ClusterSlave> MakeSlave(const std::string& hostId,
                                         Quillet::Ref<MsgConnection> connection,
                                         uint64_t electionId, int64_t joinTimeUs);
    void QueueSlaveStateChange(ClusterSlave* slave, SlaveState state, bool present);
    void SlavePingReplied(const std::string& hostId);
    static std::shared_ptr<ClusterPing> PingEngine(int64_t minTimerUs,
                                                   const std::vector<std::string>& nics);
    void LogClusterState(int64_t nowUs, const HostListRef& list);
    void CloseOnWorkItem(Quillet::Ref<MsgConnection> connection);
    bool PeerMatchesHost(MsgConnection* connection, const ClusterHostEntry& host);
    // peer: whom the certificate names, for the log (the host of the list
    // whose certificate it is, else its subject).
    bool VerifyPeer(MsgConnection* connection, std::string& peer);

    // The message handlers.
    void OnHello(MsgConnection* connection, MsgLib::Msg* msg);
    void OnConfirm(MsgConnection* connection);
    void OnMasterHeartbeat(MsgConnection* connection);
    bool FromMasterLocked(MsgConnection* connection);
    // The current master's connection is the one its confirm came on.
    bool ConfirmedByMasterLocked() const;
    void OnHeartbeatReply(MsgConnection* connection);
    void OnPing(MsgConnection* connection, MsgLib::Msg* msg);
    void OnPingReply(MsgConnection* connection, MsgLib::Msg* msg);
    void OnTimestamp(MsgConnection* connection, MsgLib::Msg* msg);

    MembershipOwner& _owner;
    Brix::AgentContext& _context;  // the manager's, which outlives this
    ClusterNetwork& _network;      // the manager's, which outlives this
    const ClusterSettings& _settings;
    KvxMutex& _clusterLock;
    KvxMutex& _changeListLock;
    DatastoreCoordination& _coordination;
    const Quillet::Ref<Brix::WorkQueue> _membershipQueue;
    Quillet::Ref<KvxMutex> _badIpLock;

    ClusterStateSink _clusterStateSink;
    SlaveStateSink _slaveStateSink;
    FirewallSink _firewallSink;
    GatewaySource _gatewaySource;

    // "clusterLock"
    uint64_t _electionId = 0;
    ElectionState _curState = ElectionState::Uninitialized;
    Quillet::Ref<ClusterMaster> _master;
    // The connection ConnectToMaster made last: the master admits a slave
    // and confirms it at once, often before the main loop has taken the
    // connection as _master's.
    Quillet::Ref<MsgConnection> _connectingMaster;
    // What that connection's dead-connection callback tells: whether the
    // master confirmed it, and why the master refuses it, when this host
    // can tell (it left from an address its host-list entry lacks).
    struct MasterChannel {
        std::atomic<bool> confirmed{false};
        std::mutex lock;
        std::string refusal;
    };
    std::shared_ptr<MasterChannel> _masterChannel;
    std::list<Quillet::Ref<ClusterSlave>> _newSlaves;
    std::map<std::string, Quillet::Ref<ClusterSlave>> _slaves;
    // Main loop only: each removed slave's connection, told the host list
    // without it, and when it is closed unless the host closed it first.
    std::vector<std::pair<Quillet::Ref<MsgConnection>, int64_t>> _removedConnections;
    // Under _clusterLock: hosts outside the list the election heard, by id,
    // with the address heard; a few at most between two passes.
    std::map<std::string, std::string> _unlistedHeard;
    // Main loop only: the entries of the hosts this master took out of its
    // list, and when each was last told.
    std::map<std::string, ClusterHostEntry> _removedHosts;
    std::map<std::string, int64_t> _removedToldUs;
    // Main loop only: the master's connection at the last slave pass, its
    // count of messages read and the pass's time.
    Quillet::Ref<MsgConnection> _countedMaster;
    uint64_t _masterReads = 0;
    int64_t _masterReadsCountedUs = 0;
    std::deque<ElectionChange> _pendingElectionChanges;
    std::set<std::string> _isolationAddresses;
    uint64_t _slaveSequence = 0;
    bool _addedAllHosts = false;
    // slave clock minus master clock, microseconds
    int64_t _slaveMasterTimeDiff = 0;
    IsolationCheck _isolation;
    std::unique_ptr<IsolationPinger> _isolationPinger;

    // "changeListLock"
    struct SlaveStateChange {
        Quillet::Ref<ClusterSlave> slave;
        SlaveState state;
        bool present;
    };
    std::vector<SlaveStateChange> _pendingSlaveStateChanges;

    // "badIPLock"
    BadIpList _badIps;

    // The main loop's own.
    std::optional<ElectionState> _lastTransition;
    std::optional<ElectionState> _reportedState;
    HostListRef _previousHostList;
    bool _wasMaster = false, _wasSlave = false;
    int64_t _masterSince = 0, _membershipCheckFrom = 0;
    // The last pass's time, and the first of its slaves' time-outs after it
    // (SlaveLiveness::kNoDeadline: none).
    int64_t _passUs = 0;
    int64_t _slaveDeadlineUs = SlaveLiveness::kNoDeadline;
    int64_t _lastStateLogTime;
    std::atomic<int64_t> _stateLogIntervalUs;  // re-read by RefreshTimings

    // The last gaps PacedPass found, {start, end}, oldest first, and its
    // last pass (0: none yet); under _gapsLock.
    std::atomic<int64_t> _lastPassEndedUs{0};
    std::mutex _gapsLock;
    std::deque<std::pair<int64_t, int64_t>> _gaps;
    int64_t _lastPacedPassUs = 0;

    // Made by the network, on it.
    Quillet::Ref<ClusterElection> _election;
    std::shared_ptr<Brix::AgentPings> _pingEngine;

    // The connection the last confirm came on ("clusterLock"): a slave is
    // confirmed by its master's connection only, never by one of a master
    // it is leaving whose confirm came late.
    Quillet::Ref<MsgConnection> _confirmedBy;
    std::atomic<bool> _isolated{false};
    std::atomic<bool> _allHostsLive{false};
    std::atomic<bool> _slavePartitionedOrIsolated{false};
    std::atomic<bool> _hasLiveSlave{false};
    std::atomic<bool> _stop{false};
    std::atomic<bool> _loopRunning{false};
    bool _loopWoken = false;  // under _clusterLock
};

}  // namespace Brix::Cluster
