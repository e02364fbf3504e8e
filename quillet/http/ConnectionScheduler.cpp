/*
 * Keeps one scheduler pointer per thread, which nested scopes swap and then restore in reverse
 * order, and routes posted work to the scheduler it is given or, when that is null, to PostToPool.
 */
#include "quillet/http/ConnectionScheduler.h"

#include <utility>

#include "quillet/http/HttpModule.h"

namespace Quillet::Http {

namespace {
thread_local ConnectionScheduler* tCurrent = nullptr;
}  // namespace

ConnectionSchedulerScope::ConnectionSchedulerScope(ConnectionScheduler* scheduler)
    : _previous(tCurrent) {
    tCurrent = scheduler;
}

ConnectionSchedulerScope::~ConnectionSchedulerScope() {
    tCurrent = _previous;
}

ConnectionScheduler* ConnectionSchedulerScope::Current() {
    return tCurrent;
}

void PostOn(ConnectionScheduler* scheduler, std::function<void()> work) {
    if (scheduler) return scheduler->Post(std::move(work));
    PostToPool(std::move(work));
}

}  // namespace Quillet::Http
