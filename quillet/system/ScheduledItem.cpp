#include "quillet/system/ScheduledItem.h"

#include "quillet/system/Clock.h"
#include "quillet/system/Locker.h"

namespace Quillet::System {

ScheduledTimer::time_traits::time_point ScheduledTimer::time_traits::now() noexcept {
    return time_point(duration(GetMonotonicTimeUs()));
}

ScheduledTimer::ScheduledTimer(boost::asio::io_context& context) : _timer(context) {
    _mutex.Init();
}

ScheduledTimer::~ScheduledTimer() { _mutex.Destroy(); }

bool ScheduledTimer::Cancel() {
    Locker guard(_mutex);
    return _timer.cancel() > 0;
}

}  // namespace Quillet::System
