#include "brix/qel/cluster/membership/SlaveLiveness.h"

#include <algorithm>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Cluster {

const char* SlaveStateName(SlaveState state) {
    switch (state) {
        case SlaveState::Live: return "Live";
        case SlaveState::QELUnreachable: return "QELUnreachable";
        case SlaveState::Dead: return "Dead";
        case SlaveState::Partitioned: return "Partitioned";
        case SlaveState::Isolated: return "Isolated";
    }
    return "Unknown";
}


void SlaveLiveness::SetState(SlaveState state) {
    _state = state;
    _hooks.StateChanged(state);
}

void SlaveLiveness::HeartbeatReplied(int64_t nowUs) {
    ++_heartbeatCount;
    _heartbeatPending = false;
    _lastReplyUs = nowUs;
}

void SlaveLiveness::ReadsCounted(uint64_t reads, int64_t nowUs) {
    // Read some time after the last count: no later time is known.
    if (reads != _reads) {
        _lastReplyUs = std::max(_lastReplyUs, _readsCountedUs);
        _heartbeatPending = false;
    }
    _reads = reads;
    _readsCountedUs = nowUs;
}

void SlaveLiveness::HbRead(int64_t nowUs) {
    // Pings given up more than a completion time before the read that ends
    // a stall, before it or in it, are stale: a death would pair them with a
    // heartbeat the master could not read meanwhile, and the host may answer
    // them again by now.
    if (nowUs - _lastHbReadUs > _settings.hbCheckCompletionUs &&
        _pingsEndedUs <= nowUs - _settings.hbCheckCompletionUs)
        _pingsEndedUs = kPingsNeverEnded;
    _lastHbReadUs = nowUs;
}

void SlaveLiveness::HbObserved(int64_t nowUs) {
    HbRead(nowUs);
    if (_pingsEndedUs <= nowUs) _pingsEndedUs = kPingsNeverEnded;
    _lastHbUs = nowUs;
}

void SlaveLiveness::PingReplied(int64_t nowUs) {
    _pingReplySeen = true;
    _lastPingReplyUs = nowUs;
}

void SlaveLiveness::NotObserved(int64_t gapUs, int64_t nowUs, uint64_t reads) {
    if (gapUs <= 0) return;
    // Read after the last check, as that check's next one would count
    // them; counted here, so that the next check counts only what comes
    // after the gap, however many gaps come in a row.
    ReadsCounted(reads, nowUs);
    auto later = [&](int64_t& at) { at = std::min(at + gapUs, std::max(at, nowUs)); };
    later(_lastReplyUs);
    later(_lastPingReplyUs);
    later(_lastHbUs);
    later(_deathUs);
    if (_state == SlaveState::Live && _connectionDead && _connectionDeadUs <= nowUs - gapUs) {
        // Nothing comes on the connection any more: the heartbeat stays
        // pending, whatever was read before the death, and its silence
        // brings in the datastore heartbeat.
        _connectionDead = false;
        _heartbeatPending = true;
    }
}

void SlaveLiveness::Check(int64_t nowUs) {
    if (_state == SlaveState::Live) NetworkHeartbeatStep(nowUs);
    if (_icmpPinging) IcmpStep(nowUs);
    if (_state == SlaveState::Dead && _pingReplySeen) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "Dead slave %1 responded to icmp ping - going to QELUnreachable",
                    _hostId);
        SetState(SlaveState::QELUnreachable);
        _icmpPinging = true;
        _pingReplySeen = false;
        _hooks.StopPinger();
    }
    if (_hbChecking && !_icmpPinging) DatastoreStep(nowUs);
}

int64_t SlaveLiveness::NextDeadlineUs() {
    int64_t next = kNoDeadline;
    // Each step acts once its wait is strictly longer than its limit.
    auto after = [&next](int64_t fromUs, int64_t limitUs) {
        next = std::min(next, fromUs + limitUs + 1);
    };
    if (_state == SlaveState::Live && !_connectionDead) after(_lastReplyUs, _settings.hostTimeoutUs);
    const int64_t icmpTimeoutUs = _settings.reread->icmpPingTimeoutUs.load();
    if (_icmpPinging && icmpTimeoutUs >= 1 && _hooks.PingerActive())
        after(_lastPingReplyUs, icmpTimeoutUs);
    // Without a read that vouches for the time past the limit, only a read
    // can move the step on.
    if (_hbChecking && !_icmpPinging && _state != SlaveState::Dead &&
        _lastHbReadUs + _settings.hbCheckIntervalUs > _lastHbUs + _settings.hbCheckCompletionUs)
        after(_lastHbUs, _settings.hbCheckCompletionUs);
    return next;
}

void SlaveLiveness::NetworkHeartbeatStep(int64_t nowUs) {
    if (_connectionDead) {
        QUILLET_LOG(Log(), Level::Error, "Dead connection for slave @ %1", _hostId);
        MarkUnreachableOrDead(nowUs);
        return;
    }
    const int64_t elapsed = nowUs - _lastReplyUs;
    if (elapsed > _settings.hostTimeoutUs) {
        QUILLET_LOG(Log(), Level::Error, "Timeout for slave @ %1", _hostId);
        MarkUnreachableOrDead(nowUs);
        return;
    }
    if (_heartbeatPending) {
        QUILLET_LOG(Log(), Level::Verbose, "Heartbeat still pending for slave @ %1",
                    _hostId);
        if (elapsed > _settings.hbCheckingStartUs) StartHbChecking(nowUs);
        return;
    }
    StopHbChecking();
    _heartbeatPending = true;
    if (!_hooks.SendHeartbeat()) {
        _heartbeatPending = false;
        MarkUnreachableOrDead(nowUs);
        return;
    }
    if (!_timestampSent || nowUs - _lastTimestampSentUs > _settings.stateLogIntervalUs) {
        _timestampSent = true;
        _lastTimestampSentUs = nowUs;
        _hooks.SendTimestamp();
    }
}

void SlaveLiveness::MarkUnreachableOrDead(int64_t nowUs) {
    if (_settings.reread->icmpPingTimeoutUs.load() != 0) {
        QUILLET_LOG(Log(), Level::Verbose, "Marking slave %1 as unreachable", _hostId);
        _icmpPinging = true;
        _pingReplySeen = false;
        SetState(SlaveState::QELUnreachable);
        return;
    }
    QUILLET_LOG(Log(), Level::Verbose, "Marking slave %1 as dead", _hostId);
    StopHbChecking();
    MarkDead(nowUs);
}

void SlaveLiveness::MarkDead(int64_t nowUs) {
    const int64_t deadIntervalUs = _settings.reread->deadIcmpPingIntervalUs.load();
    if (deadIntervalUs > 0) {
        try {
            _hooks.StopPinger();
            _hooks.StartPinger(deadIntervalUs);
            _pingReplySeen = false;
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Error, "Failed to create pinger for %1 : %2",
                        _hostId, e.what());
        }
    }
    (void)nowUs;
    SetState(SlaveState::Dead);
}

void SlaveLiveness::IcmpStep(int64_t nowUs) {
    StartHbChecking(nowUs);
    const int64_t timeoutUs = _settings.reread->icmpPingTimeoutUs.load();
    if (!_hooks.PingerActive() && timeoutUs >= 1) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "Beginning ICMP pings every %1 microseconds to %2",
                    _settings.icmpPingIntervalUs, _hostId);
        try {
            _hooks.StartPinger(_settings.icmpPingIntervalUs);
            _pingReplySeen = false;
            _lastPingReplyUs = nowUs;
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Error, "Failed to create pinger for %1 : %2",
                        _hostId, e.what());
        }
        return;
    }
    if (!_hooks.PingerActive()) return;
    if (nowUs - _lastPingReplyUs <= timeoutUs) return;
    QUILLET_LOG(Log(), Level::Verbose, "Waited %1 seconds for icmp ping reply for host %2",
                timeoutUs / 1'000'000, _hostId);
    _hooks.StopPinger();
    _icmpPinging = false;
    _pingsEndedUs = nowUs;
    if (!_hbChecking) {
        QUILLET_LOG(Log(), Level::Verbose, "No datastore heartbeat checking => Dead");
        MarkDead(nowUs);
    } else {
        QUILLET_LOG(Log(), Level::Verbose, "Checking for Partition");
    }
}

void SlaveLiveness::DatastoreStep(int64_t nowUs) {
    if (_state == SlaveState::Dead) {
        if (_hbAdvanced) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Slave %1 heartbeating again => Dead to Partitioned", _hostId);
            SetState(SlaveState::Partitioned);
            StopHbChecking();
            StartHbChecking(nowUs);
        } else if (nowUs - _deathUs > _settings.afterDeathHeartbeatTimeoutUs) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "No heartbeat for %1 for %2 seconds - stop checking for partition",
                        _hostId, _settings.afterDeathHeartbeatTimeoutUs / 1'000'000);
            StopHbChecking();
        }
        return;
    }
    if (HbSilenceUs(nowUs) > _settings.hbCheckCompletionUs) {
        // Pings given up on long ago (the slave was partitioned, or the
        // reads of its heartbeat took that long) say nothing of its host
        // now: one that answers them is not dead. They are asked again.
        if (_settings.reread->icmpPingTimeoutUs.load() >= 1 &&
            nowUs - _pingsEndedUs > 2 * _settings.hbCheckCompletionUs) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Pinging %1 again before declaring it dead", _hostId);
            _icmpPinging = true;
            _pingReplySeen = false;
            return;
        }
        QUILLET_LOG(Log(), Level::Verbose,
                    "Waited %1 seconds for disk heartbeat for host %2 - declaring dead",
                    _settings.hbCheckCompletionUs / 1'000'000, _hostId);
        MarkDead(nowUs);
        if (_settings.afterDeathHeartbeatTimeoutUs == 0) {
            StopHbChecking();
        } else {
            _deathUs = nowUs;
            _hbAdvanced = false;
        }
        return;
    }
    if (_state != SlaveState::Partitioned && _hbAdvanced) SetState(SlaveState::Partitioned);
}

// How long the slave's datastore heartbeat is known to have stood still: up
// to the master's last completed read of it, which vouches for the interval
// until the next read is due. A read still pending, or failing, is no sign
// that the slave stopped writing.
int64_t SlaveLiveness::HbSilenceUs(int64_t nowUs) const {
    return std::min(nowUs, _lastHbReadUs + _settings.hbCheckIntervalUs) - _lastHbUs;
}

void SlaveLiveness::StartHbChecking(int64_t nowUs) {
    if (!_hooks.StartHbWatch()) return;
    if (_hbChecking) return;
    QUILLET_LOG(Log(), Level::Verbose, "Starting datastore heartbeat checking for slave %1",
                _hostId);
    _hbChecking = true;
    _lastHbUs = nowUs;
}

void SlaveLiveness::StopHbChecking() {
    if (!_hbChecking) return;
    QUILLET_LOG(Log(), Level::Verbose, "Stopping datastore heartbeat checks for slave %1",
                _hostId);
    _hooks.StopHbWatch();
    _hbChecking = false;
}

}  // namespace Brix::Cluster
