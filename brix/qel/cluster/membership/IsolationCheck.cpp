/*
 * Decides from the election state and the ping replies whether the host is isolated, and returns a
 * value only when that changes. Check starts the pinger and times the wait, while Replied and
 * Clear end it.
 */
#include "brix/qel/cluster/membership/IsolationCheck.h"

#include "brix/qel/cluster/ClusterLoggers.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Cluster {

std::optional<bool> IsolationCheck::Clear() {
    if (_pinger) _pinger->Stop();
    if (!_isolated) return std::nullopt;
    _isolated = false;
    return false;
}

std::optional<bool> IsolationCheck::Check(ElectionState state, size_t hostCount,
                                          size_t liveSlaves, int64_t nowUs) {
    const bool notIsolated =
        state == ElectionState::Slave ||
        (state == ElectionState::Master && (hostCount == 1 || liveSlaves > 0)) || !_pinger;
    if (notIsolated) return Clear();
    // The wait counts from a successful start. If Start throws, the pinger stays inactive and the
    // next Check tries again.
    if (!_pinger->Active()) {
        try {
            _pinger->Start(_intervalUs);
            _lastReplyUs = nowUs;
        } catch (const std::exception& e) {
            QUILLET_LOG(GetClusterLogger(), Level::Error,
                        "Failed to create isolation pinger: %1. Not getting isolation "
                        "detection!",
                        e.what());
        }
        return std::nullopt;
    }
    // With a timeout of 5 s, exactly 5,000,000 µs still waits and 5,000,001 is isolated.
    if (nowUs - _lastReplyUs <= _timeoutUs) return std::nullopt;
    std::optional<bool> change;
    if (!_isolated) {
        QUILLET_LOG(GetClusterLogger(), Level::Verbose,
                    "Waited %1 seconds for isolation icmp ping reply. Isolated",
                    _timeoutUs / 1'000'000);
        change = true;
    }
    _isolated = true;
    // Stopping lets the next Check begin another wait; _isolated stays set, so isolation is
    // reported once.
    _pinger->Stop();
    return change;
}

std::optional<bool> IsolationCheck::Replied(int64_t nowUs) {
    _lastReplyUs = nowUs;
    return Clear();
}

}  // namespace Brix::Cluster
