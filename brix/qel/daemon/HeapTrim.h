#pragma once
// Gives the heap's free pages back to the system once a burst of work has
// ended. The allocator keeps what a burst freed (a failover of thousands of
// VMs parses and queues their records at once) for the next allocations;
// the pages of it that hold no live block stay resident until a trim. The
// agent reads its private resident size every few seconds and trims when it
// grew by a megabyte or more since the last trim and has stopped growing:
// during the burst a trim would give back pages taken again at once.
//
// Threads: HeapTrimRule is one caller's; HeapTrimmer runs its checks on the
// process pool's timers, one at a time.

#include <cstdint>
#include <functional>
#include <mutex>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {
class ScheduledItem;
}

namespace Brix {

// The decision, on the readings of the resident size (bytes).
class HeapTrimRule {
  public:
    static constexpr int64_t kGrowth = 1 << 20;

    // The first reading: the base the growth is measured from.
    explicit HeapTrimRule(int64_t resident) : _base(resident), _last(resident) {}

    // The next reading; true when a trim is due: the size is kGrowth or more
    // above the lowest reading since the last trim, and grew by less than
    // kGrowth since the reading before.
    bool Due(int64_t resident);
    // The reading right after the trim: the new base.
    void Trimmed(int64_t resident);

  private:
    int64_t _base;
    int64_t _last;
};

// The private (anonymous) resident bytes of this process, from
// /proc/self/statm; -1 when it cannot be read.
int64_t PrivateResidentBytes();

class HeapTrimmer final : public Quillet::ObjectImpl {
  public:
    static constexpr int64_t kPeriodUs = 2'000'000;

    // The reading and the trim are the process's own unless given (tests).
    explicit HeapTrimmer(std::function<int64_t()> resident = PrivateResidentBytes,
                         std::function<void()> trim = nullptr);
    ~HeapTrimmer() override;

    // Schedules the checks on the calling thread's pool.
    void Start();
    // Cancels the pending check; no check runs after it returns but one
    // already running.
    void Stop();
    // One check: reads, trims when due (true), and schedules the next when
    // started.
    bool Check();

  private:
    void Schedule();

    std::mutex _lock;  // the checks and Start and Stop
    std::function<int64_t()> _resident;
    std::function<void()> _trim;
    HeapTrimRule _rule;
    bool _stopped = true;
    Quillet::Ref<Quillet::System::ScheduledItem> _next;
};

}  // namespace Brix
