/*
 * Reads the process's private resident size on a timer and calls malloc_trim once growth has
 * levelled off. Check is the hub: it takes a reading, lets the rule judge it, trims when told to,
 * gives the rule its new base and schedules the next check. One lock covers Start, Stop and Check,
 * and Schedule relies on its caller holding it.
 */
#include "brix/qel/daemon/HeapTrim.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"

namespace Brix {

namespace Level = Quillet::Service::Level;

// With a base of 10 MB, a reading of 30 MB is a jump of 20 MB and gives false; 30.2 MB next has
// grown by only 0.2 MB and stands 20.2 MB above the base, so it gives true.
bool HeapTrimRule::Due(int64_t resident) {
    const bool quiet = resident - _last < kGrowth;
    _last = resident;
    _base = std::min(_base, resident);
    return quiet && resident - _base >= kGrowth;
}

void HeapTrimRule::Trimmed(int64_t resident) {
    _base = resident;
    _last = resident;
}

int64_t PrivateResidentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return -1;
    long long size = 0, resident = 0, shared = 0;
    const bool read = std::fscanf(statm, "%lld %lld %lld", &size, &resident, &shared) == 3;
    std::fclose(statm);
    if (!read) return -1;
    return (resident - shared) * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

// _rule is built by calling _resident, so _resident must stay declared before it.
HeapTrimmer::HeapTrimmer(std::function<int64_t()> resident, std::function<void()> trim)
    : _resident(std::move(resident)),
      _trim(trim ? std::move(trim) : std::function<void()>([] { ::malloc_trim(0); })),
      _rule(_resident()) {}

HeapTrimmer::~HeapTrimmer() { Stop(); }

void HeapTrimmer::Start() {
    std::lock_guard<std::mutex> hold(_lock);
    _stopped = false;
    Schedule();
}

void HeapTrimmer::Stop() {
    std::lock_guard<std::mutex> hold(_lock);
    _stopped = true;
    if (_next) _next->Cancel();
    _next = nullptr;
}

bool HeapTrimmer::Check() {
    std::lock_guard<std::mutex> hold(_lock);
    const int64_t before = _resident();
    // A failed reading (-1) is kept from the rule here: as the lowest value it would become the
    // base and make later readings look like growth.
    const bool due = before >= 0 && _rule.Due(before);
    if (due) {
        const int64_t started = Quillet::System::GetMonotonicTimeUs();
        _trim();
        const int64_t after = _resident();
        _rule.Trimmed(after >= 0 ? after : before);
        QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Verbose, "Heap trimmed: %1 kB -> %2 kB in %3 us",
                    before / 1024, after / 1024, Quillet::System::GetMonotonicTimeUs() - started);
    }
    if (!_stopped) Schedule();
    return due;
}

void HeapTrimmer::Schedule() {
    Quillet::System::ThreadPool* pool = Quillet::System::GetThreadPool();
    if (!pool) throw Quillet::NotInitializedException("thread pool", "for the heap trim");
    // The closure holds a reference of its own, so the object outlives a pending check.
    Quillet::Ref<HeapTrimmer> self(this);
    Quillet::Ref<Quillet::System::ScheduledItem> next;
    pool->ScheduleTimer([self](Quillet::System::ScheduledItem*) { self->Check(); }, kPeriodUs,
                        next);
    _next = next;
}

}  // namespace Brix
