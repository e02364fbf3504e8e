#pragma once
// The master's per-slave check: network heartbeats, ICMP pings once they
// fail, and the slave's datastore heartbeat while either is late. The
// record only decides; the hooks do the sending, pinging and watching, so
// the rules run on any clock (every call takes the time).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "brix/qel/cluster/membership/ClusterPing.h"


namespace Brix::Cluster {

// brix.SlaveInfo.SlaveState
enum class SlaveState : uint32_t {
    Live = 0,
    QELUnreachable = 1,
    Dead = 2,
    Partitioned = 3,
    Isolated = 4
};

// ICMP pings of one host's addresses; replies come back through the
// record's PingReplied.
using SlavePinger = PingerControl;

// The ping limits that every applied cluster configuration re-reads; the
// records made from copies of one LivenessSettings share them, so records
// of slaves already known follow the new values.
struct RereadTimings {
    std::atomic<int64_t> icmpPingTimeoutUs{5'000'000};
    std::atomic<int64_t> deadIcmpPingIntervalUs{10'000'000};
};

// Durations in microseconds.
struct LivenessSettings {
    int64_t hostTimeoutUs = 10'000'000;
    int64_t icmpPingIntervalUs = 1'000'000;
    std::shared_ptr<RereadTimings> reread = std::make_shared<RereadTimings>();
    int64_t hbCheckingStartUs = 3'000'000;
    int64_t hbCheckCompletionUs = 15'000'000;
    // How often the master reads a datastore's heartbeats.
    int64_t hbCheckIntervalUs = 10'000'000;
    int64_t afterDeathHeartbeatTimeoutUs = 3'600'000'000;
    int64_t stateLogIntervalUs = 600'000'000;
};

class SlaveLivenessHooks {
  public:
    virtual ~SlaveLivenessHooks() = default;
    // False when the send failed.
    virtual bool SendHeartbeat() = 0;
    virtual bool SendTimestamp() = 0;
    // Throws when no pinger can be made.
    virtual void StartPinger(int64_t intervalUs) = 0;
    virtual void StopPinger() = 0;
    virtual bool PingerActive() = 0;
    // Starts watching the slave's datastore heartbeat; false when its host
    // lists no heartbeat datastores.
    virtual bool StartHbWatch() = 0;
    virtual void StopHbWatch() = 0;
    virtual void StateChanged(SlaveState state) = 0;
};

const char* SlaveStateName(SlaveState state);

class SlaveLiveness {
  public:
    SlaveLiveness(const std::string& hostId, const LivenessSettings& settings,
                  SlaveLivenessHooks& hooks, int64_t nowUs)
        : _hostId(hostId),
          _settings(settings),
          _hooks(hooks),
          _lastReplyUs(nowUs),
          _readsCountedUs(nowUs) {}

    void Check(int64_t nowUs);
    // A live record that lost its heartbeats (or a host never seen).
    void MarkUnreachableOrDead(int64_t nowUs);

    void HeartbeatReplied(int64_t nowUs);
    // The count of messages read from the slave's connection, taken by each
    // check. A count that moved since the last one shows the slave heard
    // after that one, whatever the message: in a failover's burst the
    // heartbeat reply waits on the wire behind the slave's state updates,
    // which the master reads more slowly than they come. It answers the
    // heartbeat sent at that count too, so that the slave gets the next
    // one, which it needs to keep its master.
    void ReadsCounted(uint64_t reads, int64_t nowUs);
    void PingReplied(int64_t nowUs);
    // A read of the slave's datastore heartbeat completed, whether or not
    // its value moved; the two below are reads too. After reads that stood
    // still for longer than a check's completion time, pings given up
    // longer than that before the read, before or while the reads stalled,
    // say nothing of the host now: they are asked again before it is
    // declared dead.
    void HbRead(int64_t nowUs);
    // The first value read of the slave's heartbeat: the silence a death
    // rests on counts from it. Pings given up before it (while the reads
    // hung, say) say nothing of that span: they are asked again before a
    // death.
    void HbObserved(int64_t nowUs);
    void HbAdvanced(int64_t nowUs) {
        HbRead(nowUs);
        _lastHbUs = nowUs;
        _hbAdvanced = true;
    }
    void MarkConnectionDead(int64_t nowUs) {
        _connectionDead = true;
        _connectionDeadUs = nowUs;
    }
    // The first time at which a check acts on a time-out now running (a
    // live slave's host time-out, a pinged one's ICMP time-out, the
    // datastore heartbeat's completion time); kNoDeadline when none runs.
    static constexpr int64_t kNoDeadline = INT64_MAX;
    int64_t NextDeadlineUs();
    // The master itself did not run for gapUs before nowUs (stopped,
    // swapped out): the slave was neither asked nor heard over that time,
    // so its silences are counted without it. What was heard after the
    // master went on stays as heard; a dead connection heard before is old
    // news by then (the slave may have come back elsewhere) and counts as
    // the slave's silence from its last reply instead. reads, the count of
    // ReadsCounted by nowUs, is counted here: what was read since the last
    // check answers the heartbeat (but on a connection that died before the
    // gap), and the next check counts what comes after the gap.
    void NotObserved(int64_t gapUs, int64_t nowUs, uint64_t reads);

    SlaveState State() const { return _state; }
    bool IcmpPinging() const { return _icmpPinging; }
    bool HbChecking() const { return _hbChecking; }
    bool HbAdvancedSeen() const { return _hbAdvanced; }
    int64_t LastHbUs() const { return _lastHbUs; }
    uint64_t HeartbeatCount() const { return _heartbeatCount; }
    int64_t LastReplyUs() const { return _lastReplyUs; }
    bool HeartbeatPending() const { return _heartbeatPending; }
    int64_t LastPingReplyUs() const { return _lastPingReplyUs; }

  private:
    void SetState(SlaveState state);
    void NetworkHeartbeatStep(int64_t nowUs);
    void IcmpStep(int64_t nowUs);
    void DatastoreStep(int64_t nowUs);
    int64_t HbSilenceUs(int64_t nowUs) const;
    void MarkDead(int64_t nowUs);
    void StartHbChecking(int64_t nowUs);
    void StopHbChecking();

    const std::string _hostId;
    const LivenessSettings _settings;
    SlaveLivenessHooks& _hooks;
    SlaveState _state = SlaveState::Live;
    int64_t _lastReplyUs;
    bool _heartbeatPending = false;
    uint64_t _reads = 0;
    int64_t _readsCountedUs;
    uint64_t _heartbeatCount = 0;
    int64_t _lastTimestampSentUs = 0;
    bool _timestampSent = false;
    bool _connectionDead = false;
    int64_t _connectionDeadUs = 0;
    bool _icmpPinging = false;
    int64_t _lastPingReplyUs = 0;
    // When the ICMP step last gave up on the slave's pings; long ago when
    // it never did, or when what it gave up on is stale.
    static constexpr int64_t kPingsNeverEnded = INT64_MIN / 2;
    int64_t _pingsEndedUs = kPingsNeverEnded;
    bool _pingReplySeen = false;
    bool _hbChecking = false;
    bool _hbAdvanced = false;
    int64_t _lastHbUs = 0;
    int64_t _lastHbReadUs = INT64_MIN / 2;
    int64_t _deathUs = 0;
};

}  // namespace Brix::Cluster
