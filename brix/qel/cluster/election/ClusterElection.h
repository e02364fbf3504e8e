#pragma once
// The master election: every agent of a cluster sends fixed-size datagrams
// (ElectionMsg.h) on the election port and the best host, by IsBetter,
// becomes master; a master gives way to a better one only after that one
// answered a TCP verification (message types 26 and 27) as master of the
// same election.
//
// The state machine is driven from outside, one pass at a time: Poll runs
// the per-pass refresh and the time-based steps and answers when it wants
// the next pass; OnDatagram hands it one received datagram. It never blocks
// and reads no clock: the caller passes monotonic microseconds, so tests
// run several hosts on one thread with a fake clock. Sockets, the cluster
// manager and the settings that are read anew each time come in through
// ElectionPlatform and ElectionOwner; ElectionLoop (ElectionLoop.h) is the
// real UDP driver.
//
// States: Uninitialized until the host list names this host and no
// uninitialized reason is set; then Startup (listen, extend the phase for
// better hosts), Candidate (announce an election), ChoseMaster (follow a
// better candidate), SlaveConnecting, Slave, Master. The table of moves and
// reason texts is in ClusterElection.cpp beside ChangeState's callers.
//
// Threads: Poll and OnDatagram run on the election's one thread, which alone
// changes the state. The owner's setters, the verification callbacks (I/O
// threads) and AnswerVerify take the "ClusterElectionLock" for short
// sections; the machine calls out to the owner and the platform without
// it. Flags that other threads set without the lock are atomics.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "brix/qel/cluster/ClusterHostList.h"
#include "brix/qel/cluster/election/ElectionMsg.h"
#include "brix/qel/common/BrixUtil.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Cluster {

enum class ElectionState : uint32_t {
    Uninitialized = 0,
    Startup = 1,
    ChoseMaster = 2,
    SlaveConnecting = 3,
    Slave = 4,
    Candidate = 5,
    Master = 6,
};
// "Uninitialized" ... "Master"; "Bad state" for another number.
const char* GetStateName(uint32_t state);

// Uninitialized reasons, one bit each.
enum ElectionReason : uint32_t {
    kReasonHostAgent = 1,
    kReasonTcpSockets = 2,
    kReasonLocalStore = 4,
    kReasonGoodness = 8,
    kReasonFirewall = 16,
};
// The reasons' texts in bit order joined by " and ".
std::string GetReasonsText(uint32_t reasons);

struct ElectionSettings {
    int64_t startupTimeoutUs = 5'000'000;
    int64_t startupDelayUs = 5'000'000;
    int64_t masterTimeoutUs = 10'000'000;
    int64_t electionTimeoutUs = 10'000'000;
    int64_t msgFrequencyUs = 1'000'000;
    uint32_t debugLevel = 0;
    uint32_t udpPort = 8182;
    uint32_t tcpPort = 8182;
    int64_t masterValidTimeoutUs = 60'000'000;
    int64_t masterInvalidTimeoutUs = 60'000'000;
    int64_t masterVerifyTimeoutUs = 10'000'000;
    int32_t invalidMasterEventThreshold = 2;
    uint32_t ipErrorLogThrottleLevel = 5;
    int64_t ipErrorLogIntervalUs = 60'000'000;
};

// One datagram source: numeric address text and UDP port.
struct ElectionPeer {
    std::string address;
    uint32_t port = 0;
};

// What the machine asks of the cluster manager.
class ElectionOwner {
  public:
    virtual ~ElectionOwner() = default;
    // Every state entered; master is the slave's master record (Slave only).
    virtual void ChangeElectionState(uint64_t electionId, ElectionState state,
                                     const Quillet::Ref<Quillet::Object>& master) = 0;
    // Blocks until connected or failed; master receives the master record.
    virtual bool ConnectToMaster(const std::string& address, uint32_t tcpPort,
                                 uint64_t electionId, const std::string& masterHostId,
                                 Quillet::Ref<Quillet::Object>& master) = 0;
    // Whether datagrams from address that name tcpPort as the sender's
    // agent port are to be dropped, and why.
    virtual bool IsBadIp(const std::string& address, uint32_t tcpPort,
                         uint32_t& reason) = 0;
    // Connecting to a master at address and tcpPort failed. Only that port
    // is barred: anyone can send a datagram from the master's address that
    // names another.
    virtual void MarkUnreachable(const std::string& address, uint32_t tcpPort) = 0;
    virtual void ClearBadIp(const std::string& address, uint32_t reason) = 0;
    virtual bool IsIsolated() = 0;
    // A datagram arrived in Startup: the network reaches this host.
    virtual void ClearIsolation() = 0;
    // As master: a datagram came from a host outside the host list, from
    // address. A host the list left out while it could not be reached may
    // not know it, and stands for the old list.
    virtual void HeardUnlistedHost(const std::string& /*hostId*/,
                                   const std::string& /*address*/) {}
};

// Sockets, firewall, events and the settings read anew each time.
class ElectionPlatform {
  public:
    virtual ~ElectionPlatform() = default;
    // Rebuilds sockets and destinations for every address of every other
    // host; false when no socket could be opened.
    virtual bool SetupSockets(const ClusterHostList& hostList,
                              const std::string& hostId) = 0;
    virtual size_t GetDestinationCount() = 0;
    // The address text of destination index (for logs).
    virtual std::string GetDestination(size_t index) = 0;
    virtual void SendTo(size_t index, const std::string& datagram) = 0;
    // Answers a datagram's source directly.
    virtual void Reply(const ElectionPeer& peer, const std::string& datagram) = 0;
    virtual bool SetFirewall(bool open) = 0;
    // qel.nodeGoodness, read each time the own goodness is taken.
    virtual int64_t GetNodeGoodnessSetting() = 0;
    // The inventory's count of locally accessible datastores.
    virtual uint32_t GetInventoryDatastoreCount() = 0;
    // Posted later from the event queue, never on the caller's thread.
    virtual void PostEvent(const std::string& typeId, const std::string& level,
                           const std::string& key, const std::string& value) = 0;
    // Opens a TLS connection to the master and sends it a verify request;
    // the outcome arrives through OnVerifyReply or OnVerifyFailed. Throws
    // when the connect cannot start.
    virtual void StartVerification(const std::string& hostId,
                                   const std::string& thumbprint,
                                   const std::string& address, uint32_t tcpPort,
                                   uint64_t electionId) = 0;
    // Closes the verification connection to hostId, if any.
    virtual void CloseVerification(const std::string& hostId) = 0;
};

class ClusterElection : public Quillet::ObjectImpl {
  public:
    // A peer advertised a newer version. ownMaster: the peer is the master
    // this host follows or connects to, the only peer a slave takes a
    // version from, and only over its connection to that master.
    using VersionChange =
        std::function<void(uint32_t type, int64_t version, const std::string& hostId,
                           const std::string& address, uint32_t tcpPort, bool ownMaster)>;

    ClusterElection(ElectionOwner& owner, ElectionPlatform& platform,
                    const ElectionSettings& settings, HostListRef hostList,
                    const std::string& hostId);

    // ---- the election thread
    // One pass; answers the monotonic time of the next pass wanted, or
    // kWaitForWake when nothing happens until a setter wakes the machine.
    static constexpr int64_t kWaitForWake = INT64_MAX;
    int64_t Poll(int64_t nowUs);
    void OnDatagram(int64_t nowUs, const char* data, size_t length,
                    const ElectionPeer& peer);

    // ---- the owner's threads
    void SetHostList(HostListRef hostList);
    void SetHostId(const std::string& hostId);
    void SetPendingVersion(uint32_t type, int64_t version);
    void SetVersionChangeCallback(VersionChange callback);
    void SetUninitializedReason(uint32_t bit);
    void ClearUninitializedReason(uint32_t bit);
    // The owner's count of locally accessible datastores.
    void UpdateDatastoreCount(uint32_t count);
    // Host-agent connection: state 2 connected, 0 lost, others ignored.
    void HostAgentConnectionChanged(int32_t state);
    // The VM runtime-state library took over from the host agent.
    void TempenInitialized();
    // The master was heard at heardUs: the slave gives it up a master
    // time-out after, unless heard later.
    void ResetSlaveTimeout(int64_t heardUs);
    int64_t SlaveDeadlineUs() const { return _slaveDeadline.load(); }
    void MasterShutdown();
    void SetCandidacyAllowed(bool allowed) { _candidacyAllowed = allowed; }
    void ForceMaster() { _forceMaster = true; }
    void SetElectionFlag(bool flag) { _electionFlag = flag; }
    // Read and cleared by the key-value store quorum.
    bool TakeBecameMaster() { return _becameMaster.exchange(false); }
    // The owner signals the loop on every setter that may wake it.
    void SetWakeCallback(std::function<void()> wake) { _wake = std::move(wake); }

    // ---- verification answers (I/O threads)
    // A verify request for electionId: valid when this host is master of it.
    VerifyMasterReply AnswerVerify(uint64_t electionId);
    void OnVerifyReply(int64_t nowUs, const std::string& hostId,
                       const VerifyMasterReply& reply);
    void OnVerifyFailed(int64_t nowUs, const std::string& hostId, const std::string& why);

    ElectionState GetState();
    uint64_t GetElectionId();
    uint32_t GetUninitializedReasons();
    void Dump(Quillet::Writer& writer, const std::string& prefix);

  private:
    struct Desc {
        ElectionPeer peer;
        ElectionMsg msg;
    };
    struct Verification {
        std::string hostId, hostName;
        uint64_t electionId = 0;
        int64_t startUs = 0;
        bool valid = false;
        // The master answered; else the verification never reached it.
        bool answered = false;
    };

    ~ClusterElection() override = default;

    bool Refresh(int64_t nowUs, bool applyGoodness);
    bool SetupSocketsLocked(const ClusterHostList& list);
    void TopPass(int64_t nowUs);
    int64_t Step(int64_t nowUs);
    int64_t StepStartup(int64_t nowUs);
    int64_t StepCandidate(int64_t nowUs);
    int64_t StepChoseMaster(int64_t nowUs);
    // A chosen candidate's deadline: its remaining time, within the election
    // time-out and the phase's limit.
    int64_t ChoseMasterDeadline(int64_t nowUs, uint64_t remainingUs) const;
    int64_t StepSlaveConnecting(int64_t nowUs);
    int64_t StepSlave(int64_t nowUs);
    int64_t StepMaster(int64_t nowUs);
    void OnStateDatagram(int64_t nowUs, const Desc& desc);
    void ConnectToMaster(int64_t nowUs);
    bool MasterNodeVerified(int64_t nowUs, const Desc& desc);
    void FinishVerificationLocked(Verification& record);
    void CheckVersions(const Desc& desc);

    // Ends the running state function; ok false sends the machine back to
    // Startup ("Election cancelled" or "HA is unconfigured").
    int64_t EndState(int64_t nowUs, bool ok);
    void ChangeState(ElectionState state, const std::string& reason,
                     const Quillet::Ref<Quillet::Object>& master = {});
    void BuildOwn(ElectionMsgType type, uint64_t electionId);
    void SendBurst();
    // A burst when one is due, carrying remaining.
    void SendIfDue(int64_t nowUs, uint64_t remaining);
    uint64_t NodeGoodness() const;
    void RaiseReasonEventLocked(uint32_t bit, bool set);
    bool Throttle(int64_t nowUs, const std::string& address, std::string& prefix);
    void Wake();

    ElectionOwner& _owner;
    ElectionPlatform& _platform;
    const ElectionSettings _settings;
    Quillet::Ref<KvxMutex> _lock;
    std::function<void()> _wake;

    // Election thread only.
    HostListRef _hostList;
    std::string _hostId;
    bool _socketsBuilt = false;
    bool _hostListValid = false;
    Desc _current;
    ElectionMsg _own;
    bool _inStateFunction = false;
    bool _entering = false;
    int64_t _deadline = 0, _limit = 0, _nextSend = 0;
    bool _waitingForMaster = false;
    uint64_t _sequence = 0;
    uint64_t _defaultGoodness = 0;
    bool _firewallOpen = false;
    int64_t _lastBetterMasterLog = INT64_MIN / 2;
    ThrottleMap _throttle;

    // Under the lock.
    ElectionState _state = ElectionState::Uninitialized;
    uint64_t _electionId = 0;
    HostListRef _pendingHostList;
    std::string _pendingHostId;
    int64_t _versions[kVersionCount] = {};
    int64_t _pendingVersions[kVersionCount] = {};
    bool _versionChangePending = false;
    VersionChange _versionChange;
    uint32_t _reasons = kReasonHostAgent | kReasonTcpSockets | kReasonGoodness;
    uint32_t _raisedReasons = 0;
    uint64_t _newGoodness = 0;
    std::map<std::string, Verification> _verified;
    std::unordered_map<std::string, int32_t> _invalidCounts;
    bool _verifying = false;
    Verification _inProgress;

    // Set by other threads without the lock.
    std::atomic<int64_t> _slaveDeadline{0};
    std::atomic<bool> _masterShutdown{false};
    std::atomic<bool> _candidacyAllowed{true};
    std::atomic<bool> _forceMaster{false};
    std::atomic<bool> _electionFlag{false};
    std::atomic<bool> _becameMaster{false};
    std::atomic<bool> _degraded{false};
};

}  // namespace Brix::Cluster
