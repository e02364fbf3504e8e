#pragma once
// Whether a master's power-on waits after its own process paused. What the
// master knew before a pause longer than its host time-out (that a host is
// dead, that it is master still), and what it placed on that view as it ran
// again, may have changed unseen: the VM's host may be back and another
// master elected. The power-on then waits for two
// passes of its cluster's main loop begun after the pause (the second
// begins once the first's reports, which take such changes up, went to the
// inventory), and the failover's checks are made again on what they found.
// A shorter pause, or none, holds nothing. It reads no clock and does no
// I/O: every call takes the times.

#include <cstdint>

namespace Brix::Execution {

class PauseHold {
  public:
    explicit PauseHold(int64_t hostTimeoutUs) : _hostTimeoutUs(hostTimeoutUs) {}

    // Seen at nowUs: the agent did not run for notRunUs since the decision.
    // True when the power-on waits for a fresh view.
    bool Paused(int64_t notRunUs, int64_t nowUs);
    // The last pass of the main loop that has ended began at passUs. True
    // once nothing is held: no pause, or its two passes have ended.
    bool Viewed(int64_t passUs);
    bool Holding() const { return _pausedUs != 0; }

  private:
    const int64_t _hostTimeoutUs;
    // 0 while nothing is held; else when the pause was seen, every pass
    // begun at or before it a view from before its end.
    int64_t _pausedUs = 0;
    // While held: the start of the first pass begun after _pausedUs that
    // has ended, 0 before it.
    int64_t _firstPassUs = 0;
};

}  // namespace Brix::Execution
