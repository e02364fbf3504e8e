/*
 * Tracks one wait by two times: after a pause seen at 100, Viewed answers false to passes begun at
 * 100, 120 and 120 again, then true to 150.
 */
#include "brix/qel/execution/PauseHold.h"

namespace Brix::Execution {

bool PauseHold::Paused(int64_t notRunUs, int64_t nowUs) {
    if (notRunUs <= _hostTimeoutUs || nowUs <= 0) return Holding();
    _pausedUs = nowUs;
    _firstPassUs = 0;
    return true;
}

bool PauseHold::Viewed(int64_t passUs) {
    if (!Holding()) return true;
    if (passUs <= _pausedUs) return false;
    if (_firstPassUs == 0) {
        _firstPassUs = passUs;
        return false;
    }
    if (passUs <= _firstPassUs) return false;
    _pausedUs = 0;
    _firstPassUs = 0;
    return true;
}

}  // namespace Brix::Execution
