/*
 * Runs this host's part in electing one master among the hosts of a list, as a state machine
 * driven by Poll and OnDatagram. Poll alternates between TopPass, which takes up new settings and
 * decides whether the host may run at all, and Step, which advances the current state and yields
 * the time of the next call. Datagrams that pass the checks in OnDatagram reach OnStateDatagram,
 * where they can move the state. ChangeState leaves the running state function, so the next Poll
 * goes through TopPass and enters the new state afresh. Calls from other threads leave their
 * values in pending fields, reason bits or atomics, which the loop picks up on a later pass.
 */
#include "brix/qel/cluster/election/ClusterElection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/election/BadIpList.h"
#include "brix/qel/common/LockRanks.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

Quillet::Service::Logger* ElectionLog() {
    return GetElectionLogger();
}

struct ReasonInfo {
    uint32_t bit;
    const char* setName;
    const char* clearedName;
    const char* text;
};

// The row order is the order in which GetReasonsText joins the texts: host agent and firewall
// together give "Not connected to host agent and Firewall closed".
constexpr ReasonInfo kReasons[] = {
    {kReasonHostAgent, "lumdNotConnected", "lumdConnected",
     "Not connected to host agent"},
    {kReasonTcpSockets, "tcpSocketsNotSetup", "tcpSocketsSetup", "Tcp sockets not setup"},
    {kReasonLocalStore, "localStoreInaccessible", "localStoreAccessible",
     "Local datastore inaccessible"},
    {kReasonGoodness, "unknownElectionGoodness", "knownElectionGoodness",
     "The node goodness has not been determined"},
    {kReasonFirewall, "firewallClosed", "firewallOpen", "Firewall closed"},
};
// Reasons that post an event when they are set or cleared.
constexpr uint32_t kEventReasons =
    kReasonTcpSockets | kReasonLocalStore | kReasonGoodness | kReasonFirewall;
constexpr uint64_t kMaxVersionTypes = kVersionCount;
// A better master repeats its message at short intervals, so the lines about it are held to one a
// minute.
constexpr int64_t kBetterMasterLogIntervalUs = 60'000'000;
// The longest a slave sleeps between polls, one second. MasterShutdown sets a flag without waking
// the loop, so this bounds how late the flag is noticed.
constexpr int64_t kSlaveReadSliceUs = 1'000'000;

const ReasonInfo* FindReason(uint32_t bit) {
    for (const ReasonInfo& info : kReasons)
        if (info.bit == bit) return &info;
    return nullptr;
}

// A peer's remaining time as a span that cannot overflow a deadline.
int64_t Span(uint64_t remainingUs) {
    // The minimum is taken while the value is still unsigned: UINT64_MAX becomes INT64_MAX / 4,
    // where a plain cast would give -1. The quarter leaves room to add the current time and a
    // delay.
    return static_cast<int64_t>(
        std::min<uint64_t>(remainingUs, static_cast<uint64_t>(INT64_MAX / 4)));
}

const char* PersistenceTypeName(uint32_t type) {
    static const char* const names[] = {"hostlist", "clusterconfig", "vmmetadata",
                                        "kvstore"};
    // The bound is kVersionCount and not the size of the array, so a further version type needs
    // its name added above. Index 0 is the host list's version.
    return type < kMaxVersionTypes ? names[type] : "unknown";
}

}  // namespace

// The table is indexed by the numeric value of ElectionState, so its order and the 7 have to
// follow the enum.
const char* GetStateName(uint32_t state) {
    static const char* const names[] = {"Uninitialized",   "Startup", "ChoseMaster",
                                        "SlaveConnecting", "Slave",   "Candidate",
                                        "Master"};
    return state < 7 ? names[state] : "Bad state";
}

// Bits without a row in kReasons are skipped, and no reasons give an empty text, which TopPass
// takes to mean that the host list is what keeps the host out.
std::string GetReasonsText(uint32_t reasons) {
    std::string text;
    for (const ReasonInfo& info : kReasons) {
        if (!(reasons & info.bit)) continue;
        if (!text.empty()) text += " and ";
        text += info.text;
    }
    return text;
}

// A null host list is replaced by an empty one, and Refresh swaps in non-null lists only, so
// _hostList can be dereferenced everywhere without a check.
ClusterElection::ClusterElection(ElectionOwner& owner, ElectionPlatform& platform,
                                 const ElectionSettings& settings, HostListRef hostList,
                                 const std::string& hostId)
    : _owner(owner),
      _platform(platform),
      _settings(settings),
      _lock(new KvxMutex("ClusterElectionLock", Brix::kClusterElectionLockRank)),
      _hostList(hostList ? hostList : std::make_shared<ClusterHostList>()),
      _hostId(hostId) {
    ElectionLog();
    // Current and pending start out equal, so the list handed in at construction does not look
    // like a change still to come.
    _versions[0] = _pendingVersions[0] = _hostList->version;
}

// ---------------------------------------------------------------- setters

void ClusterElection::Wake() {
    // The setters call this after releasing _lock, so the hook does not run with the lock held.
    // Without a hook, changes wait for the next Poll.
    if (_wake) _wake();
}

// Just parks the list. Refresh swaps it in on the loop's own pass, so _hostList does not change in
// the middle of a step or a datagram. Of two lists set before that pass, the later one is used.
void ClusterElection::SetHostList(HostListRef hostList) {
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        _pendingHostList = hostList;
        // Advertised once the loop takes the list up; meanwhile a peer's
        // datagram of that version fetches nothing.
        _pendingVersions[0] = hostList ? hostList->version : 0;
        _versionChangePending = true;
    }
    Wake();
}

// Does not wake the loop: the id is taken up at the next Poll, whenever that comes. An empty id
// counts as none pending and changes nothing.
void ClusterElection::SetHostId(const std::string& hostId) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _pendingHostId = hostId;
}

void ClusterElection::SetPendingVersion(uint32_t type, int64_t version) {
    if (type >= kVersionCount) return;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        _pendingVersions[type] = version;
        // One flag stands for the whole array: Refresh copies all versions at once, so several
        // types set before a pass go live together. CheckVersions also reads the flag to avoid
        // fetching what is already on its way.
        _versionChangePending = true;
    }
    Wake();
}

void ClusterElection::SetVersionChangeCallback(VersionChange callback) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _versionChange = std::move(callback);
}

// Needs _lock held. It must run before the caller changes _reasons, and it posts on transitions
// only, since both callers return early when the bit already has the wanted value.
void ClusterElection::RaiseReasonEventLocked(uint32_t bit, bool set) {
    if (!(bit & kEventReasons)) return;
    if (set) {
        // While the host id is unknown or the host agent is away no error event goes out, and the
        // bit is not recorded as raised. A firewall reason set in that time therefore produces no
        // "firewallOpen" event later either.
        if (_hostId.empty() || (_reasons & kReasonHostAgent)) return;
        _raisedReasons |= bit;
    } else {
        // Each set event is matched by one clear.
        if (!(_raisedReasons & bit)) return;
        _raisedReasons &= ~bit;
    }
    const ReasonInfo* info = FindReason(bit);
    _platform.PostEvent(
        "com.tolvex.qvp.HA.HostAgentErrorEvent", set ? "error" : "info", "reason",
        info ? (set ? info->setName : info->clearedName) : "unknownReason");
}

void ClusterElection::SetUninitializedReason(uint32_t bit) {
    KvxMutex::Locker hold(_lock.GetPtr());
    // Setting a reason twice is harmless and posts one event. A running election is not stopped
    // here; the next Refresh sees the bit and ends it.
    if (_reasons & bit) return;
    RaiseReasonEventLocked(bit, true);
    _reasons |= bit;
}

void ClusterElection::ClearUninitializedReason(uint32_t bit) {
    bool wake = false;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        if (!(_reasons & bit)) return;
        RaiseReasonEventLocked(bit, false);
        _reasons &= ~bit;
        // Poll stays parked while any reason is left, so waking pays only when the last one goes:
        // with host agent and firewall both set, clearing the first wakes nobody.
        wake = _reasons == 0;
    }
    if (wake) Wake();
}

void ClusterElection::UpdateDatastoreCount(uint32_t count) {
    if (count == 0) {
        const uint32_t inventory = _platform.GetInventoryDatastoreCount();
        QUILLET_LOG(ElectionLog(), Level::Warning,
                    "CM reports no locally accessible datastores. IM reports %1 locally "
                    "accessible datastores.",
                    inventory);
        // A zero is cross-checked against the inventory. If that sees datastores, the count
        // becomes 1 however many it sees: 0 against an inventory of 5 gives 1, which keeps the
        // host eligible with the lowest non-zero goodness.
        if (inventory != 0) count = 1;
    }
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        // Parked as well: Refresh turns it into _defaultGoodness, and only in the states where the
        // goodness may change.
        _newGoodness = count;
    }
    QUILLET_LOG(ElectionLog(), Level::Trivia, "New datastore count %1", count);
    if (count == 0)
        SetUninitializedReason(kReasonGoodness);
    else
        ClearUninitializedReason(kReasonGoodness);
}

// Both known states end the degraded mode that TempenInitialized starts; any other value changes
// nothing.
void ClusterElection::HostAgentConnectionChanged(int32_t state) {
    const auto cnx = static_cast<Brix::Notifications::HostAgentCnxState>(state);
    if (cnx == Brix::Notifications::HostAgentConnected) {
        QUILLET_LOG(ElectionLog(), Level::Verbose, "Connected to the host agent");
        _degraded = false;
        ClearUninitializedReason(kReasonHostAgent);
    } else if (cnx == Brix::Notifications::HostAgentLost) {
        QUILLET_LOG(ElectionLog(), Level::Error, "Lost connection to the host agent");
        _degraded = false;
        SetUninitializedReason(kReasonHostAgent);
    }
}

// Lifts the same reason as a host agent connection does, so the election can run without one, but
// marks the host degraded. SendBurst passes that mark on to the peers with each burst.
void ClusterElection::TempenInitialized() {
    QUILLET_LOG(ElectionLog(), Level::Verbose, "TempenSupport is initialized");
    _degraded = true;
    ClearUninitializedReason(kReasonHostAgent);
}

void ClusterElection::ResetSlaveTimeout(int64_t heardUs) {
    // Heard at heardUs, which may be older than a heartbeat another thread
    // counted meanwhile: the deadline only moves on.
    const int64_t deadline = heardUs + _settings.masterTimeoutUs;
    int64_t current = _slaveDeadline.load();
    // A failed exchange reloads current, so the loop stops as soon as another thread has stored a
    // later deadline. With 25 s stored, a heartbeat that would give 20 s changes nothing.
    while (current < deadline &&
           !_slaveDeadline.compare_exchange_weak(current, deadline)) {
    }
}

void ClusterElection::MasterShutdown() {
    QUILLET_LOG(ElectionLog(), Level::Info, "MasterShutdown");
    // StepSlave reads the flag at its next poll and goes back to Startup; ConnectToMaster resets
    // it for the next master.
    _masterShutdown = true;
}

ElectionState ClusterElection::GetState() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _state;
}

uint64_t ClusterElection::GetElectionId() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _electionId;
}

uint32_t ClusterElection::GetUninitializedReasons() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _reasons;
}

// ---------------------------------------------------------------- the loop

bool ClusterElection::Refresh(int64_t, bool applyGoodness) {
    // Takes up whatever the setters parked and returns whether the election may go on. It runs at
    // the start of a pass, before any state code, so a step works with one consistent set of list,
    // id and versions.
    bool newList = false, faultDomainChanged = false, idChanged = false;
    uint32_t reasons;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        if (_pendingHostList) {
            // Compared before the swap, while the old list is still at hand.
            faultDomainChanged =
                _pendingHostList->faultDomainId != _hostList->faultDomainId;
            _hostList = _pendingHostList;
            _pendingHostList.reset();
            newList = true;
        }
        if (!_pendingHostId.empty()) {
            if (_pendingHostId != _hostId) {
                _hostId = _pendingHostId;
                idChanged = true;
            }
            _pendingHostId.clear();
        }
        if (_versionChangePending) {
            std::copy(std::begin(_pendingVersions), std::end(_pendingVersions),
                      _versions);
            _versionChangePending = false;
        }
        // Poll and TopPass allow this in Uninitialized, Startup and Master only. During a
        // candidacy the goodness must stay the one already announced, or two hosts would compare
        // different numbers for the same election.
        if (applyGoodness) _defaultGoodness = _newGoodness;
    }
    // A new host list tries the firewall again.
    if (newList) ClearUninitializedReason(kReasonFirewall);
    {
        // Read again after the firewall reason may have been cleared. That call takes _lock
        // itself, which is why the first block had to end before it.
        KvxMutex::Locker hold(_lock.GetPtr());
        reasons = _reasons;
    }
    if (newList || idChanged) {
        const bool rebuilt = SetupSocketsLocked(*_hostList);
        // A new list that keeps this host's id and fault domain lets the running state continue on
        // the rebuilt sockets. A changed id or fault domain returns false even after a successful
        // rebuild, because messages already built carry the old identity; the election then starts
        // over.
        return rebuilt && !idChanged && !faultDomainChanged && reasons == 0;
    }
    return reasons == 0 && _hostListValid;
}

// Refresh and Poll both call this without holding _lock. _hostListValid ends up true only if the
// host finds itself in the list and the platform could build the sockets.
bool ClusterElection::SetupSocketsLocked(const ClusterHostList& list) {
    _hostListValid = list.Find(_hostId) != nullptr;
    if (!_hostListValid) {
        QUILLET_LOG(ElectionLog(), Level::Info, "Local host not in new host list");
        return false;
    }
    if (!_platform.SetupSockets(list, _hostId)) {
        QUILLET_LOG(ElectionLog(), Level::Error, "Can't run election.");
        // Makes Poll wait for a wake instead of trying the same setup again at once; the next new
        // list or id brings another attempt.
        _hostListValid = false;
        return false;
    }
    return true;
}

// Returns when it wants to be called again. Returning nowUs asks for another call at once, which
// is how a state change in one call leads straight to the next state's entry in the following one.
int64_t ClusterElection::Poll(int64_t nowUs) {
    if (!_socketsBuilt) {
        _socketsBuilt = true;
        SetupSocketsLocked(*_hostList);
    }
    if (_inStateFunction) {
        const ElectionState state = _state;
        const bool applyGoodness =
            state == ElectionState::Startup || state == ElectionState::Master;
        // A refused refresh cancels the running state. EndState drops to Startup, and TopPass in
        // the next call decides whether the host must go down to Uninitialized.
        if (!Refresh(nowUs, applyGoodness)) return EndState(nowUs, false);
        return Step(nowUs);
    }
    TopPass(nowUs);
    if (!_inStateFunction) {
        bool wait;
        {
            KvxMutex::Locker hold(_lock.GetPtr());
            // A list that arrived during this pass also counts, although the current one may be
            // invalid; otherwise its wake could be lost and the loop would sleep on. Any reason
            // still set makes it wait regardless.
            wait = !((_hostListValid || _pendingHostList) && _reasons == 0);
        }
        return wait ? kWaitForWake : nowUs;
    }
    return Step(nowUs);
}

// The gate between two state functions: settles whether the host may run, keeps the firewall in
// step with that, and arms the entry of the next state.
void ClusterElection::TopPass(int64_t nowUs) {
    const bool applyGoodness =
        _state == ElectionState::Uninitialized || _state == ElectionState::Startup;
    bool runnable = Refresh(nowUs, applyGoodness);
    // The platform is called only when the wish differs from the last success. A failed opening
    // sets a reason, which parks the election until a new host list clears it; a failed closing
    // leaves _firewallOpen true, so the next pass tries again.
    if (runnable != _firewallOpen) {
        if (_platform.SetFirewall(runnable)) {
            _firewallOpen = runnable;
        } else if (runnable) {
            SetUninitializedReason(kReasonFirewall);
            runnable = false;
        }
    }
    if (!runnable) {
        QUILLET_LOG(ElectionLog(), Level::Info, "Not running election");
        // Keeps repeated passes of a stopped host from telling the owner about the same change
        // again.
        if (_state != ElectionState::Uninitialized) {
            const std::string text = GetReasonsText(GetUninitializedReasons());
            ChangeState(ElectionState::Uninitialized,
                        text.empty() ? "Local host not in host list" : text);
        }
        return;
    }
    if (_state == ElectionState::Uninitialized)
        ChangeState(ElectionState::Startup,
                    "Have host list, connected to lumd, and listening on tcp socket");
    // ForceMaster goes out in one burst, then _own is relabelled so that the heartbeats sent by
    // StepMaster are ordinary AmMaster messages. Clearing the flag at the end makes this happen
    // once per request.
    if (_forceMaster) {
        ChangeState(ElectionState::Master, "Forced to be Master");
        BuildOwn(ElectionMsgType::ForceMaster, 0);
        SendBurst();
        _own.type = static_cast<uint32_t>(ElectionMsgType::AmMaster);
        _current.msg = _own;
        _forceMaster = false;
    }
    // Must come after the state changes above, since ChangeState clears it. _entering has the next
    // step set its deadlines first; until then OnDatagram passes nothing to the state.
    _inStateFunction = true;
    _entering = true;
}

// With ok the state function ended by itself, usually after choosing the next state. Without it
// the election is cancelled and falls back to Startup; a host already there gets a log line only,
// so the owner hears of no change.
int64_t ClusterElection::EndState(int64_t nowUs, bool ok) {
    _inStateFunction = false;
    if (ok) return nowUs;
    const std::string reason = _hostList->version == 0 && _hostList->faultDomainId.empty()
                                   ? "HA is unconfigured"
                                   : "Election cancelled";
    if (_state == ElectionState::Startup)
        QUILLET_LOG(ElectionLog(), Level::Info, "%1", reason);
    else
        ChangeState(ElectionState::Startup, reason);
    return nowUs;
}

// The election id comes from _current, so callers must fill _current first; Startup has no
// election and reports 0. Leaving the state function here makes any change pass through TopPass.
void ClusterElection::ChangeState(ElectionState state, const std::string& reason,
                                  const Ref<Quillet::Object>& master) {
    uint64_t electionId;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        QUILLET_LOG(ElectionLog(), Level::Info, "Election State Change %1 => %2 : %3",
                    GetStateName(static_cast<uint32_t>(_state)),
                    GetStateName(static_cast<uint32_t>(state)), reason);
        _state = state;
        _electionId = state == ElectionState::Startup ? 0 : _current.msg.electionId;
        electionId = _electionId;
    }
    _inStateFunction = false;
    // Called once _lock is released and the new state is in place, so an owner that asks for the
    // state or id from here gets the new values.
    _owner.ChangeElectionState(electionId, state, master);
}

uint64_t ClusterElection::NodeGoodness() const {
    const int64_t setting = _platform.GetNodeGoodnessSetting();
    // A non-zero setting overrides the datastore count; 0 means no override.
    return setting != 0 ? static_cast<uint64_t>(setting) : _defaultGoodness;
}

void ClusterElection::BuildOwn(ElectionMsgType type, uint64_t electionId) {
    _own = ElectionMsg();
    _own.type = static_cast<uint32_t>(type);
    _own.faultDomainId = _hostList->faultDomainId;
    _own.hostId = _hostId;
    _own.electionId = electionId;
    _own.goodness = NodeGoodness();
    _own.tcpPort = _settings.tcpPort;
    _own.degraded = _degraded;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        for (uint32_t i = 0; i < kVersionCount; ++i)
            _own.versions[i] = static_cast<uint64_t>(_versions[i]);
    }
    // Until a peer takes its place, the election this host knows of is its own. A candidate that
    // wins thus passes its own election id to ChangeState.
    _current.peer = ElectionPeer();
    _current.msg = _own;
}

void ClusterElection::SendBurst() {
    {
        // Read again for each burst, so versions taken up since BuildOwn are advertised without
        // starting the state over.
        KvxMutex::Locker hold(_lock.GetPtr());
        for (uint32_t i = 0; i < kVersionCount; ++i)
            _own.versions[i] = static_cast<uint64_t>(_versions[i]);
    }
    _own.degraded = _degraded;
    const size_t count = _platform.GetDestinationCount();
    for (size_t i = 0; i < count; ++i) {
        // Numbered per destination: after #10, three destinations get 11, 12 and 13. The version
        // answers in CheckVersions draw on the same counter.
        _own.sequence = ++_sequence;
        if (_settings.debugLevel > 1)
            QUILLET_LOG(ElectionLog(), Level::Info, "Sending type %1 #%2 to %3", _own.type,
                        _own.sequence, _platform.GetDestination(i));
        _platform.SendTo(i, EncodeElectionMsg(_own));
    }
}

void ClusterElection::SendIfDue(int64_t nowUs, uint64_t remaining) {
    if (nowUs < _nextSend) return;
    _own.remaining = remaining;
    _current.msg = _own;
    SendBurst();
    // Counted from now and not from the missed time, so a late poll causes no run of catch-up
    // bursts. At a 1 s interval, a burst due at 10.0 s but sent at 10.4 s is followed by one at
    // 11.4 s.
    _nextSend = nowUs + _settings.msgFrequencyUs;
}

int64_t ClusterElection::Step(int64_t nowUs) {
    switch (_state) {
        case ElectionState::Startup:
            return StepStartup(nowUs);
        case ElectionState::Candidate:
            return StepCandidate(nowUs);
        case ElectionState::ChoseMaster:
            return StepChoseMaster(nowUs);
        case ElectionState::SlaveConnecting:
            return StepSlaveConnecting(nowUs);
        case ElectionState::Slave:
            return StepSlave(nowUs);
        case ElectionState::Master:
            return StepMaster(nowUs);
        case ElectionState::Uninitialized:
            break;
    }
    return EndState(nowUs, true);
}

// Listens for a master or a running election while announcing this host. If nothing turns up
// before the deadline, it starts an election of its own.
int64_t ClusterElection::StepStartup(int64_t nowUs) {
    if (_entering) {
        _entering = false;
        BuildOwn(ElectionMsgType::Startup, 0);
        _deadline = nowUs + _settings.startupTimeoutUs;
        // OnStateDatagram may push _deadline back for better hosts, but never past this. With a
        // startup time-out of 10 s, a delay of 2 s and a master time-out of 5 s, the phase ends by
        // 17 s whatever the peers announce.
        _limit = nowUs + _settings.startupTimeoutUs + _settings.startupDelayUs +
                 _settings.masterTimeoutUs;
        _nextSend = nowUs;
    }
    if (nowUs >= _deadline) {
        // An isolated host begins a new Startup phase instead.
        if (!_owner.IsIsolated()) {
            // The election id is the current time. BuildOwn has to come before the state change
            // because it puts the id into _current, where ChangeState looks for it.
            BuildOwn(ElectionMsgType::StartElection, static_cast<uint64_t>(nowUs));
            ChangeState(ElectionState::Candidate, "Startup Timeout");
        }
        return EndState(nowUs, true);
    }
    // Startup accepts a new datastore count, so the goodness is worked out again before it is sent
    // and compared.
    _own.goodness = NodeGoodness();
    SendIfDue(nowUs, static_cast<uint64_t>(_deadline - nowUs));
    // SendIfDue has just moved _nextSend on if it was due, so this names the earlier of the next
    // burst and the end of the phase.
    return std::min(_deadline, _nextSend);
}

int64_t ClusterElection::StepCandidate(int64_t nowUs) {
    if (_entering) {
        _entering = false;
        // A host that may not stand goes back to Startup before it has sent a single
        // StartElection, and can still follow another master from there.
        if (!_candidacyAllowed) return EndState(nowUs, false);
        _deadline = nowUs + _settings.electionTimeoutUs;
        _nextSend = nowUs;
    }
    if (nowUs >= _deadline) {
        // Silence decides: no better candidate or master was heard until the deadline. Only the
        // type changes, so the election id and goodness announced during the candidacy carry over
        // into the master's messages.
        _own.type = static_cast<uint32_t>(ElectionMsgType::AmMaster);
        _current.msg = _own;
        ChangeState(ElectionState::Master, "Master selected");
        return EndState(nowUs, true);
    }
    SendIfDue(nowUs, static_cast<uint64_t>(_deadline - nowUs));
    return std::min(_deadline, _nextSend);
}

int64_t ClusterElection::ChoseMasterDeadline(int64_t nowUs, uint64_t remainingUs) const {
    // With an election time-out of 8 s, entry at 100 s sets _limit to 116 s. A candidate with 5 s
    // left gives 105 s; a better one heard at 104 s claiming 60 s is cut to 8 s and gives 112 s;
    // another at 111 s would give 119 s and is held at 116 s.
    return std::min(_limit, nowUs + std::min(Span(remainingUs), _settings.electionTimeoutUs));
}

// Stands aside for the candidate in _current until its election should be over. OnStateDatagram
// can swap in a better candidate or leave earlier when a master speaks up.
int64_t ClusterElection::StepChoseMaster(int64_t nowUs) {
    if (_entering) {
        _entering = false;
        // No candidate's election outlasts the election time-out: a
        // remaining time beyond it (or a chain of better candidates) cannot
        // hold this host out of the election.
        _limit = nowUs + 2 * _settings.electionTimeoutUs;
        _deadline = ChoseMasterDeadline(nowUs, _current.msg.remaining);
    }
    if (nowUs >= _deadline) {
        QUILLET_LOG(ElectionLog(), Level::Info, "ChoseMaster timeout");
        // _current still holds the candidate's StartElection, so SlaveConnecting will wait for a
        // master message and not connect right away.
        ChangeState(ElectionState::SlaveConnecting, "ChoseMasterStateFunc");
        return EndState(nowUs, true);
    }
    return _deadline;
}

int64_t ClusterElection::StepSlaveConnecting(int64_t nowUs) {
    if (_entering) {
        _entering = false;
        // A pending force request takes precedence over following anyone; TopPass carries it out
        // on the next call.
        if (_forceMaster) return EndState(nowUs, false);
        // Coming from an AmMaster, the address and port are known and the connect happens at once.
        // After StartElection or ForceMaster the host first waits for a message from a master.
        if (_current.msg.Is(ElectionMsgType::AmMaster)) {
            ConnectToMaster(nowUs);
            return EndState(nowUs, true);
        }
        // Tells OnStateDatagram that an AmMaster or ForceMaster may now trigger the connect.
        _waitingForMaster = true;
        _deadline = nowUs + _settings.masterTimeoutUs;
    }
    if (nowUs >= _deadline) {
        _waitingForMaster = false;
        QUILLET_LOG(ElectionLog(), Level::Warning,
                    "Didn't get any master message - back to startup");
        ChangeState(ElectionState::Startup, "SlaveConnectingStateFunc");
        return EndState(nowUs, true);
    }
    return _deadline;
}

void ClusterElection::ConnectToMaster(int64_t nowUs) {
    // Cleared before the connect, so a shutdown reported while it is under way counts against the
    // new master and is not wiped afterwards.
    _masterShutdown = false;
    const Desc master = _current;
    Ref<Quillet::Object> record;
    if (!_owner.ConnectToMaster(master.peer.address, master.msg.tcpPort,
                                master.msg.electionId, master.msg.hostId, record)) {
        // The mark is for this port alone. Once enough failures add up, OnDatagram drops messages
        // naming it, so the host does not keep trying a master it cannot reach.
        _owner.MarkUnreachable(master.peer.address, master.msg.tcpPort);
        ChangeState(ElectionState::Startup, "SlaveConnectingStateFunc");
        return;
    }
    _owner.ClearBadIp(master.peer.address, kUnreachableIp);
    // Set before the state changes, or the first StepSlave could compare against the deadline of
    // an earlier master. The time starts before the connect, so a slow connect uses up part of it.
    _slaveDeadline = nowUs + _settings.masterTimeoutUs;
    QUILLET_LOG(ElectionLog(), Level::Info, "Slave to host %1", master.msg.hostId);
    ChangeState(ElectionState::Slave, "SlaveConnectingStateFunc", record);
}

int64_t ClusterElection::StepSlave(int64_t nowUs) {
    _entering = false;
    bool lost = _masterShutdown;
    if (!lost && nowUs > _slaveDeadline) {
        QUILLET_LOG(ElectionLog(), Level::Info, "Slave timed out");
        lost = true;
    }
    if (lost) {
        ChangeState(ElectionState::Startup, "Lost master");
        return EndState(nowUs, true);
    }
    // The deadline itself is still in time, as the test above uses >, so the next look is 1 us
    // later: a deadline of 50 is found missed at 51. The slice caps the sleep because the shutdown
    // flag wakes nobody.
    return std::min(nowUs + kSlaveReadSliceUs, _slaveDeadline.load() + 1);
}

int64_t ClusterElection::StepMaster(int64_t nowUs) {
    if (_entering) {
        _entering = false;
        _becameMaster = true;
        // Due immediately, so the other hosts hear of the new master without waiting for an
        // interval.
        _nextSend = nowUs;
    }
    // A master cut off from the others must not go on claiming the role; cancelling sends it back
    // to Startup, where it stays while isolated and silent.
    if (_owner.IsIsolated()) {
        QUILLET_LOG(ElectionLog(), Level::Verbose, "Am isolated! Dropping to STARTUP!");
        return EndState(nowUs, false);
    }
    _own.goodness = NodeGoodness();
    if (nowUs >= _nextSend && _settings.debugLevel > 0)
        QUILLET_LOG(ElectionLog(), Level::Info, "Sending AmMaster");
    // A master's term has no end, so the full master time-out is sent as the remaining time with
    // each message.
    SendIfDue(nowUs, static_cast<uint64_t>(_settings.masterTimeoutUs));
    return _nextSend;
}

// ---------------------------------------------------------------- receiving

bool ClusterElection::Throttle(int64_t nowUs, const std::string& address,
                               std::string& prefix) {
    // The interval is cut to what 32 bits can hold: 2 hours, or 7,200,000,000 us, becomes
    // 4,294,967,295 us, about 71 minutes, where a bare cast would wrap to a much shorter time.
    return ThrottleMessage(address, _throttle, _settings.ipErrorLogThrottleLevel,
                           static_cast<uint32_t>(std::min<int64_t>(
                               _settings.ipErrorLogIntervalUs, UINT32_MAX)),
                           prefix, nowUs);
}

// Puts a datagram through decoding, the bad address list, the host list and the sender's
// addresses, in that order, and stops at the first that refuses it. It reads _hostList and _state
// without _lock, so it has to run on the same thread as Poll.
void ClusterElection::OnDatagram(int64_t nowUs, const char* data, size_t length,
                                 const ElectionPeer& peer) {
    Desc desc;
    desc.peer = peer;
    std::string prefix;
    const MsgCheck check = DecodeElectionMsg(data, length, _hostList->faultDomainId, "",
                                             peer.address, desc.msg);
    if (!check.ok) {
        // Decoded again for the line, which carries the throttle's prefix.
        if (Throttle(nowUs, peer.address, prefix)) {
            const MsgCheck line = DecodeElectionMsg(
                data, length, _hostList->faultDomainId, prefix, peer.address, desc.msg);
            QUILLET_LOG(ElectionLog(), line.level, "%1", line.text);
        }
        return;
    }
    if (_settings.debugLevel > 1)
        QUILLET_LOG(ElectionLog(), Level::Info, "ReadMsg: Received type %1 #%2 from %3",
                    desc.msg.type, desc.msg.sequence, peer.address);
    uint32_t reason = 0;
    // A master answers another master with a verification, whose connect is
    // itself the test of the address: one marked unreachable while this host
    // tried to follow it (a loss one way only) must not hide a better master
    // from it once the loss is over.
    if (_owner.IsBadIp(peer.address, desc.msg.tcpPort, reason) &&
        !(reason == kUnreachableIp && _state == ElectionState::Master)) {
        if (Throttle(nowUs, peer.address, prefix)) {
            const char* reasonText = reason == 0   ? "Invalid Credentials"
                                     : reason == 1 ? "Not Reachable"
                                                   : "UNKNOWN";
            QUILLET_LOG(
                ElectionLog(), Level::Warning,
                "ReadMsg: %1Received message from bad ip %2(Reason = %3)- dropping",
                prefix, peer.address, reasonText);
        }
        return;
    }
    const ClusterHostEntry* sender = _hostList->Find(desc.msg.hostId);
    if (!sender) {
        if (Throttle(nowUs, peer.address, prefix))
            QUILLET_LOG(ElectionLog(), Level::Warning, "%1Host %2 @ %3 isn't in the host list",
                        prefix, desc.msg.hostId, peer.address);
        // Only a master passes unlisted hosts on to its owner; in other states the datagram is
        // just dropped.
        if (_state == ElectionState::Master)
            _owner.HeardUnlistedHost(desc.msg.hostId, peer.address);
        return;
    }
    // A datagram speaks for a host only from one of its addresses: anyone
    // else could start, hold up or force an election in its name.
    if (!sender->HasAddress(peer.address)) {
        if (Throttle(nowUs, peer.address, prefix))
            QUILLET_LOG(ElectionLog(), Level::Warning,
                        "%1Host %2 @ %3 isn't one of its addresses - dropping", prefix,
                        desc.msg.hostId, peer.address);
        return;
    }
    // Only then: a newer version makes this host connect to the sender's
    // address and port, an older one makes it answer there.
    CheckVersions(desc);
    // Such a message carries versions and nothing about an election, so its work is done once they
    // are compared.
    if (desc.msg.Is(ElectionMsgType::HostListVersion)) return;
    // Between states, or before the entry step has run, _deadline and _limit still belong to the
    // previous state, so the message is dropped; peers in an election repeat theirs.
    if (_inStateFunction && !_entering) OnStateDatagram(nowUs, desc);
}

void ClusterElection::CheckVersions(const Desc& desc) {
    // Outside Slave and Master only the host list's version at index 0 is compared; the other
    // types wait until the host has a settled role.
    const bool all = _state == ElectionState::Slave || _state == ElectionState::Master;
    const uint32_t count = all ? kVersionCount : 1;
    // A slave fetches from its master alone: any host's address can be
    // forged, with the port of the sender's choice.
    const bool following =
        _state == ElectionState::Slave || _state == ElectionState::SlaveConnecting;
    const bool fromMaster = following && desc.msg.hostId == _current.msg.hostId;
    bool senderBehind = false;
    VersionChange callback;
    int64_t mine[kVersionCount], pending[kVersionCount];
    bool pendingChange;
    {
        // A snapshot, so that the callback and the reply below run without _lock held.
        KvxMutex::Locker hold(_lock.GetPtr());
        std::copy(std::begin(_versions), std::end(_versions), mine);
        std::copy(std::begin(_pendingVersions), std::end(_pendingVersions), pending);
        pendingChange = _versionChangePending;
        callback = _versionChange;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const int64_t theirs = static_cast<int64_t>(desc.msg.versions[i]);
        // A version answer is not answered in turn, or two hosts that are each behind in a
        // different type would keep replying to each other.
        if (theirs < mine[i] && !desc.msg.Is(ElectionMsgType::HostListVersion)) {
            QUILLET_LOG(ElectionLog(), Level::Verbose,
                        "CheckVersion: Version[%1] Other host Less : %2 < %3", i, theirs,
                        mine[i]);
            senderBehind = true;
        } else if (theirs > mine[i]) {
            QUILLET_LOG(ElectionLog(), Level::Verbose,
                        "CheckVersion: Version[%1] Other host GT : %2 > %3", i, theirs,
                        mine[i]);
            // The wanted version is already set and just not taken up yet. With 4 current and 6
            // pending, a peer's 6 fetches nothing, while its 7 does.
            if (pendingChange && pending[i] >= theirs) {
                QUILLET_LOG(ElectionLog(), Level::Verbose,
                            "CheckVersion: Pending version change %1 >= %2", pending[i],
                            theirs);
            } else if (following && !fromMaster) {
                QUILLET_LOG(ElectionLog(), Level::Verbose,
                            "CheckVersion: Version[%1] %2 of %3 is fetched from the master only",
                            i, theirs, desc.msg.hostId);
            } else if (callback) {
                callback(i, theirs, desc.msg.hostId, desc.peer.address, desc.msg.tcpPort,
                         fromMaster);
            }
        }
    }
    // One answer carries all versions, however many of them the sender lags in.
    if (!senderBehind) return;
    // Starts from the last message built and replaces what may be outdated: fault domain and host
    // id come from the current list. The election id is 0, so the answer belongs to no election.
    ElectionMsg answer = _own;
    answer.type = static_cast<uint32_t>(ElectionMsgType::HostListVersion);
    answer.electionId = 0;
    answer.faultDomainId = _hostList->faultDomainId;
    answer.hostId = _hostId;
    for (uint32_t i = 0; i < kVersionCount; ++i)
        answer.versions[i] = static_cast<uint64_t>(mine[i]);
    answer.sequence = ++_sequence;
    _platform.Reply(desc.peer, EncodeElectionMsg(answer));
}

// Each branch that follows a peer stores the message in _current before ChangeState, which takes
// the election id from there; SlaveConnecting later takes the address and port from it.
void ClusterElection::OnStateDatagram(int64_t nowUs, const Desc& desc) {
    const ElectionMsg& msg = desc.msg;
    const auto type = static_cast<ElectionMsgType>(msg.type);
    switch (_state) {
        case ElectionState::Startup:
            // Hearing any listed host shows that this one is not cut off, so it may stand for
            // election when the phase ends.
            _owner.ClearIsolation();
            if (type == ElectionMsgType::AmMaster) {
                QUILLET_LOG(ElectionLog(), Level::Info,
                            "Startup: Got AmMaster with goodness value %1", msg.goodness);
                _current = desc;
                ChangeState(ElectionState::SlaveConnecting, "StartupStateFunc");
            } else if (type == ElectionMsgType::StartElection) {
                _current = desc;
                ChangeState(ElectionState::ChoseMaster, "Got StartElection");
            } else if (type == ElectionMsgType::ForceMaster) {
                _current = desc;
                QUILLET_LOG(ElectionLog(), Level::Info,
                            "Got a forced master. Changing state to Slave");
                ChangeState(ElectionState::SlaveConnecting, "Forced by master");
            } else if (type == ElectionMsgType::Startup) {
                // Both sides apply the same comparison, so the lesser host waits and the better
                // one goes first.
                if (!IsBetter(msg, _own)) {
                    QUILLET_LOG(
                        ElectionLog(), Level::Info,
                        "ClusterElection::StartupStateFunc: I'm better than host %1",
                        msg.hostId);
                } else {
                    QUILLET_LOG(ElectionLog(), Level::Info,
                                "ClusterElection::StartupStateFunc: Found better "
                                "goodness host %1",
                                msg.hostId);
                    // Gives the better host its remaining time plus the delay to start its
                    // election. With the deadline at 10 s, a message at 8 s with 4 s remaining and
                    // a 2 s delay moves it to 14 s. The maximum keeps a message from shortening
                    // the phase, the minimum keeps it within _limit.
                    _deadline = std::min(
                        _limit, std::max(_deadline, nowUs + Span(msg.remaining) +
                                                        _settings.startupDelayUs));
                }
            } else {
                QUILLET_LOG(ElectionLog(), Level::Info, "Ignoring message of type %1 from %2",
                            msg.type, desc.peer.address);
            }
            return;
        case ElectionState::Candidate:
            // An existing master is followed whatever its goodness, while a rival candidate must
            // be better. A lesser rival is ignored here and is expected to yield on hearing this
            // host's own StartElection.
            if (type == ElectionMsgType::AmMaster) {
                _current = desc;
                ChangeState(ElectionState::SlaveConnecting, "CandidateStateFunc");
            } else if (type == ElectionMsgType::StartElection && IsBetter(msg, _own)) {
                _current = desc;
                ChangeState(ElectionState::ChoseMaster, "NodeGoodnessBetter");
            } else if (type == ElectionMsgType::ForceMaster) {
                _current = desc;
                QUILLET_LOG(ElectionLog(), Level::Info,
                            "Got a force master. Changing state to Slave");
                ChangeState(ElectionState::SlaveConnecting, "Forced by master");
            }
            return;
        case ElectionState::ChoseMaster:
            if (type == ElectionMsgType::AmMaster) {
                _current = desc;
                ChangeState(ElectionState::SlaveConnecting, "ChoseMasterStateFunc");
            } else if (type == ElectionMsgType::StartElection) {
                // Measured against the candidate chosen so far and not against this host, which
                // has already stepped back.
                if (!IsBetter(msg, _current.msg)) return;
                QUILLET_LOG(ElectionLog(), Level::Info,
                            "Changed from election %1 (%2) to election %3 (%4)",
                            _current.msg.electionId, _current.msg.hostId, msg.electionId,
                            msg.hostId);
                _current = desc;
                _deadline = ChoseMasterDeadline(nowUs, msg.remaining);
            } else if (type == ElectionMsgType::ForceMaster) {
                _current = desc;
                QUILLET_LOG(ElectionLog(), Level::Info,
                            "Got a forced master. Changing state to Slave");
                ChangeState(ElectionState::SlaveConnecting, "Forced by master");
            } else {
                QUILLET_LOG(ElectionLog(), Level::Info,
                            "Ignoring message of type %1 from %2 (%3)", msg.type,
                            desc.peer.address, msg.hostId);
            }
            return;
        case ElectionState::SlaveConnecting:
            // Covers the time before the wait began and after it ended, so a connect is not
            // started twice for one wait.
            if (!_waitingForMaster) return;
            if (type != ElectionMsgType::AmMaster && type != ElectionMsgType::ForceMaster)
                return;
            _waitingForMaster = false;
            _current = desc;
            if (type == ElectionMsgType::ForceMaster)
                QUILLET_LOG(
                    ElectionLog(), Level::Info,
                    "SlaveConnectingStateFunc got a force master. Connecting to Master");
            // Ends in Slave or Startup either way, which leaves the state function; the next Poll
            // goes on from there.
            ConnectToMaster(nowUs);
            return;
        case ElectionState::Master:
            if (_settings.debugLevel > 1)
                QUILLET_LOG(ElectionLog(), Level::Info, "Master read message of type %1",
                            msg.type);
            // A forced master wins even over a better one, unless this host is itself about to
            // force its own mastership.
            if (type == ElectionMsgType::ForceMaster && !_forceMaster) {
                _current = desc;
                QUILLET_LOG(ElectionLog(), Level::Info,
                            "Got a force master. Changing state to SlaveConnecting");
                ChangeState(ElectionState::SlaveConnecting, "Forced by master");
            } else if (type == ElectionMsgType::AmMaster && IsBetter(msg, _own)) {
                const bool logNow =
                    nowUs - _lastBetterMasterLog >= kBetterMasterLogIntervalUs;
                if (logNow) {
                    _lastBetterMasterLog = nowUs;
                    QUILLET_LOG(
                        ElectionLog(), Level::Info,
                        "A better master was detected at %1 with goodness value %2. My "
                        "goodness value is %3",
                        msg.hostId, msg.goodness, _own.goodness);
                }
                // Usually takes several messages: the first starts the check and gets false, and
                // one that arrives after a good reply finds the cached verdict. Until then this
                // host stays master, so a claim alone cannot unseat it.
                if (MasterNodeVerified(nowUs, desc)) {
                    QUILLET_LOG(ElectionLog(), Level::Verbose, "Master at %1 has been verified",
                                msg.hostId);
                    // Reached over TCP: Startup follows it at once.
                    _owner.ClearBadIp(desc.peer.address, kUnreachableIp);
                    // Goes to Startup and not straight to SlaveConnecting; the other master's next
                    // AmMaster leads on from there.
                    ChangeState(ElectionState::Startup, "Another master detected");
                } else if (logNow) {
                    QUILLET_LOG(ElectionLog(), Level::Verbose,
                                "Master at %1 hasn't been verified", msg.hostId);
                }
            }
            return;
        // A slave's liveness check does not rest on datagrams: its deadline is moved by
        // ResetSlaveTimeout, and the versions were already compared in OnDatagram.
        case ElectionState::Slave:
        case ElectionState::Uninitialized:
            return;
    }
}

// ---------------------------------------------------------------- verification

bool ClusterElection::MasterNodeVerified(int64_t nowUs, const Desc& desc) {
    // Never waits for the network. It answers from the cache or starts a check and returns false;
    // the verdict arrives through OnVerifyReply or OnVerifyFailed and is read by a later call.
    const ElectionMsg& msg = desc.msg;
    std::string closeHost;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        auto cached = _verified.find(msg.hostId);
        if (cached != _verified.end()) {
            const Verification& entry = cached->second;
            const int64_t age = nowUs - entry.startUs;
            // A master that never answered is tried again after a
            // verification's time: the path to it may be back any moment.
            const int64_t invalidFor = entry.answered ? _settings.masterInvalidTimeoutUs
                                                      : _settings.masterVerifyTimeoutUs;
            // A verdict holds for one election only. The same host with a new election id is
            // checked again at once, even if the old verdict has time left.
            if (entry.electionId == msg.electionId) {
                if (entry.valid && age < _settings.masterValidTimeoutUs) return true;
                if (!entry.valid && age < invalidFor) return false;
            }
            QUILLET_LOG(ElectionLog(), Level::Verbose, "Master verification is stale for %1",
                        msg.hostId);
            _verified.erase(cached);
        }
        // One check runs at a time, so a second better master has to wait until this one is
        // answered, fails or times out.
        if (_verifying) {
            if (nowUs - _inProgress.startUs < _settings.masterVerifyTimeoutUs)
                return false;
            QUILLET_LOG(ElectionLog(), Level::Verbose, "Timeout verifying master %1",
                        _inProgress.hostId);
            // Copied out first, because FinishVerificationLocked resets _inProgress.
            closeHost = _inProgress.hostId;
            QUILLET_LOG(ElectionLog(), Level::Verbose, "Added invalid master %1", closeHost);
            _inProgress.valid = false;
            FinishVerificationLocked(_inProgress);
        }
    }
    if (!closeHost.empty()) {
        // Called after _lock is released, as a platform that reports the closing through
        // OnVerifyFailed would need the lock.
        _platform.CloseVerification(closeHost);
        // The host that just timed out has a fresh invalid verdict and is not tried again yet; for
        // a different host the check goes ahead in this same call.
        if (closeHost == msg.hostId) return false;
    }
    const ClusterHostEntry* host = _hostList->Find(msg.hostId);
    if (!host) {
        QUILLET_LOG(ElectionLog(), Level::Error, "Unknown host %1", msg.hostId);
        return false;
    }
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        // Recorded before the check starts, so a reply that comes in while StartVerification is
        // still running finds its match.
        _verifying = true;
        _inProgress =
            Verification{msg.hostId, host->hostName, msg.electionId, nowUs, false};
    }
    QUILLET_LOG(ElectionLog(), Level::Verbose, "Starting async verify of master %1 @ %2:%3",
                msg.hostId, desc.peer.address, msg.tcpPort);
    try {
        _platform.StartVerification(msg.hostId, host->sslThumbprint, desc.peer.address,
                                    msg.tcpPort, msg.electionId);
    } catch (const std::exception& e) {
        QUILLET_LOG(ElectionLog(), Level::Verbose,
                    "Async connect to master %1 failed - marking as invalid: %2",
                    msg.hostId, e.what());
        KvxMutex::Locker hold(_lock.GetPtr());
        // The record may have been finished through a callback before the exception arrived; then
        // there is nothing left to count, and counting again would bring the event threshold
        // closer than it should be.
        if (_verifying && _inProgress.hostId == msg.hostId)
            FinishVerificationLocked(_inProgress);
    }
    return false;
}

// Needs _lock held. The callers pass _inProgress itself by reference, so the copy into _verified
// has to happen before _inProgress is reset at the end.
void ClusterElection::FinishVerificationLocked(Verification& record) {
    if (record.valid) {
        _invalidCounts.erase(record.hostId);
    } else {
        // Counts failures in a row, as a valid verdict erases the count: invalid, invalid, valid,
        // invalid leaves 1.
        const int32_t count = ++_invalidCounts[record.hostId];
        if (count >= 2)
            QUILLET_LOG(ElectionLog(), Level::Warning,
                        "Host %1 has been declared invalid %2 times", record.hostId,
                        count);
        // Tested for equality, so a longer run of failures posts one event, when the threshold is
        // reached.
        if (count == _settings.invalidMasterEventThreshold)
            _platform.PostEvent("com.tolvex.qvp.HA.InvalidMaster", "warning",
                                "remoteHostname", record.hostName);
    }
    _verified[record.hostId] = record;
    _verifying = false;
    _inProgress = Verification();
}

// The reply must match both the host and the election being checked. A late one, for a check that
// timed out or for an earlier election, is logged and dropped.
void ClusterElection::OnVerifyReply(int64_t, const std::string& hostId,
                                    const VerifyMasterReply& reply) {
    QUILLET_LOG(ElectionLog(), Level::Verbose, "Master %1 is %2", hostId,
                reply.valid ? "valid" : "invalid");
    KvxMutex::Locker hold(_lock.GetPtr());
    if (_verifying && _inProgress.hostId == hostId &&
        _inProgress.electionId == reply.electionId) {
        _inProgress.valid = reply.valid;
        // Lets an invalid verdict stand for masterInvalidTimeoutUs; without an answer
        // MasterNodeVerified uses the verification time instead.
        _inProgress.answered = true;
        FinishVerificationLocked(_inProgress);
    } else {
        QUILLET_LOG(ElectionLog(), Level::Verbose, "No match for host %1", hostId);
    }
}

// Carries no election id, so it is matched by host alone. answered stays unset, since the host
// itself has said nothing about its role.
void ClusterElection::OnVerifyFailed(int64_t, const std::string& hostId,
                                     const std::string& why) {
    if (!why.empty()) QUILLET_LOG(ElectionLog(), Level::Warning, "%1", why);
    KvxMutex::Locker hold(_lock.GetPtr());
    if (!_verifying || _inProgress.hostId != hostId) {
        QUILLET_LOG(ElectionLog(), Level::Verbose, "Master entry for %1 has been replaced",
                    hostId);
        return;
    }
    QUILLET_LOG(ElectionLog(), Level::Verbose, "Added invalid master %1", hostId);
    _inProgress.valid = false;
    FinishVerificationLocked(_inProgress);
}

VerifyMasterReply ClusterElection::AnswerVerify(uint64_t electionId) {
    KvxMutex::Locker hold(_lock.GetPtr());
    VerifyMasterReply reply;
    // State and id are read under one hold of the lock, so the pair belongs to the same moment.
    // Being master of a different election does not count.
    reply.valid = _state == ElectionState::Master && _electionId == electionId;
    reply.electionId = _electionId;
    return reply;
}

// ---------------------------------------------------------------- dump

void ClusterElection::Dump(Quillet::Writer& writer, const std::string& prefix) {
    // Held for the whole dump, so all lines describe one moment; code called from here must not
    // rely on taking _lock itself.
    KvxMutex::Locker hold(_lock.GetPtr());
    auto line = [&writer](const std::string& text) {
        writer.Write(text.data(), static_cast<int32_t>(text.size()));
    };
    using Quillet::FormatString;
    line(FormatString("%1ClusterElection:\n", prefix));
    line(FormatString("%1hostListValid=%2 state=%3 id=%4\n", prefix, _hostListValid,
                      GetStateName(static_cast<uint32_t>(_state)), _electionId));
    if (_reasons)
        line(FormatString("%1UninitializedReasons: %2\n", prefix,
                          GetReasonsText(_reasons)));
    // These are cut to whole seconds, while the message interval and the slave deadline below are
    // printed in microseconds.
    line(FormatString(
        "%1Timeouts: startup=%2 delay=%3 master=%4 election %5\n", prefix,
        _settings.startupTimeoutUs / 1000000, _settings.startupDelayUs / 1000000,
        _settings.masterTimeoutUs / 1000000, _settings.electionTimeoutUs / 1000000));
    line(FormatString("%1electionMsgFrequency=%2 hostId=%3 udpPort=%4 tcpPort=%5\n",
                      prefix, _settings.msgFrequencyUs, _hostId, _settings.udpPort,
                      _settings.tcpPort));
    if (_state == ElectionState::Slave)
        line(FormatString("%1slaveTimeout=%2 masterDead=%3\n", prefix,
                          _slaveDeadline.load(), _masterShutdown.load()));
    if (_pendingHostList)
        line(FormatString("%1newHostList: version=%2\n", prefix,
                          _pendingHostList->version));
    if (!_pendingHostId.empty())
        line(FormatString("%1newHostId: %2\n", prefix, _pendingHostId));
    if (_versionChangePending) {
        line(FormatString("%1version change pending:", prefix));
        // Pending versions of 0 are left out, so the line can end up with no entries.
        for (uint32_t i = 0; i < kVersionCount; ++i)
            if (_pendingVersions[i])
                line(FormatString("%1newVersion[%2]: %3", prefix, PersistenceTypeName(i),
                                  _pendingVersions[i]));
        line("\n");
    }
    for (uint32_t i = 0; i < kVersionCount; ++i)
        line(FormatString("%1version[%2]: %3\n", prefix, PersistenceTypeName(i),
                          _versions[i]));
    line(FormatString("%1SendToList:\n", prefix));
    for (size_t i = 0; i < _platform.GetDestinationCount(); ++i)
        line(FormatString("%1%2\n", prefix, _platform.GetDestination(i)));
    // Prints the goodness derived from datastores, in use and parked. A non-zero platform setting,
    // which NodeGoodness prefers, does not show here.
    line(FormatString("%1NodeGoodness: %2, NewGoodness: %3\n", prefix, _defaultGoodness,
                      _newGoodness));
}

}  // namespace Brix::Cluster
