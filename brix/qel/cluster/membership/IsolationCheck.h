#pragma once
// Whether this host is network-isolated: a master that sees no slave (in a
// cluster of more than one host) pings its isolation addresses for one
// timeout at a time and is isolated when none of them answers. Each call
// answers the notification to publish, if any; the manager publishes it
// after releasing "clusterLock", under which these run.

#include <cstdint>
#include <optional>

#include "brix/qel/cluster/election/ClusterElection.h"
#include "brix/qel/cluster/membership/ClusterPing.h"

namespace Brix::Cluster {

using IsolationPinger = PingerControl;

class IsolationCheck {
  public:
    IsolationCheck(int64_t pingIntervalUs, int64_t pingTimeoutUs)
        : _intervalUs(pingIntervalUs), _timeoutUs(pingTimeoutUs) {}

    void SetPinger(IsolationPinger* pinger) { _pinger = pinger; }
    void SetTimeout(int64_t pingTimeoutUs) { _timeoutUs = pingTimeoutUs; }
    // liveSlaves: the slaves the master counts as reachable.
    std::optional<bool> Check(ElectionState state, size_t hostCount, size_t liveSlaves,
                              int64_t nowUs);
    std::optional<bool> Replied(int64_t nowUs);
    std::optional<bool> Clear();
    bool Isolated() const { return _isolated; }

  private:
    IsolationPinger* _pinger = nullptr;
    int64_t _intervalUs, _timeoutUs;
    int64_t _lastReplyUs = 0;
    bool _isolated = false;
};

}  // namespace Brix::Cluster
