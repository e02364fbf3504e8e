#include "kvx/common/KvxScheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxThread.h"
#include "kvx/common/KvxWorkItem.h"
#include "quillet/main/service/App.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ThreadPool.h"

namespace {

class PoolTimer final : public KvxScheduler::Timer {
  public:
    bool Cancel() override { return _item && _item->Cancel(); }
    Quillet::Ref<Quillet::System::ScheduledItem> _item;
};

class PoolScheduler final : public KvxScheduler {
  public:
    void RunOnThread(Function function) override {
        Quillet::Service::App* app = Quillet::Service::GetApp();
        Quillet::System::ThreadPool* pool = app ? app->GetThreadPool() : nullptr;
        if (!pool) throw Quillet::InvalidStateException("No thread pool");
        pool->Enqueue(std::move(function));
    }
    void RunWorkItem(const std::string& opId, Function function) override {
        KvxUtil_ScheduleWorkItemWithOpId(opId, std::move(function));
    }
    std::shared_ptr<Timer> ScheduleTimer(Function function, int64_t delayUs) override {
        auto timer = std::make_shared<PoolTimer>();
        KvxUtil_ScheduleTimerWrapper(std::move(function), delayUs, timer->_item, true);
        return timer;
    }
    int64_t NowUs() override { return Quillet::System::GetMonotonicTimeUs(); }
    void RunNamedWorkItem(const char* name, Function function) override {
        KvxUtilScheduleWorkItem(name, std::move(function));
    }
    std::shared_ptr<Timer> ScheduleGuardedTimer(Function function,
                                                int64_t delayUs) override {
        auto timer = std::make_shared<PoolTimer>();
        KvxUtil_ScheduleTimerWrapper(std::move(function), delayUs, timer->_item, false);
        return timer;
    }
};

PoolScheduler g_pool;

// The longest single condition wait: a longer one overflows the clocks'
// arithmetic; the waits loop until their deadline anyway.
constexpr int64_t kLongestWaitMs = 3'600'000;

// Milliseconds for a condition wait until deadlineUs on the process's clock,
// 0 once it passed (the condition's 0 would mean no limit).
int64_t LeftMs(int64_t deadlineUs) {
    const int64_t left = deadlineUs - Quillet::System::GetMonotonicTimeUs();
    return left <= 0 ? 0 : std::min<int64_t>((left + 999) / 1000, kLongestWaitMs);
}

// True once done() holds, false when timeoutUs has passed on the process's
// clock first; each round is one condition wait of at most the time left.
bool WaitRounds(int64_t timeoutUs, const std::function<bool()>& done,
                const std::function<void(int64_t ms)>& waitMs) {
    const int64_t deadline =
        Quillet::System::GetMonotonicTimeUs() + std::max<int64_t>(0, timeoutUs);
    while (!done()) {
        const int64_t leftMs = LeftMs(deadline);
        if (leftMs == 0) return done();
        waitMs(leftMs);
    }
    return true;
}

std::atomic<KvxScheduler*> g_current{&g_pool};

}  // namespace

KvxScheduler& KvxScheduler_Get() {
    return *g_current.load(std::memory_order_acquire);
}

KvxScheduler* KvxScheduler_Set(KvxScheduler* scheduler) {
    return g_current.exchange(scheduler ? scheduler : &g_pool);
}

void KvxScheduler::RunNamedWorkItem(const char* name, Function function) {
    RunWorkItem(KvxUtil_MakeOpId(KvxUtil_GetCurrentOpId(), name), std::move(function));
}

std::shared_ptr<KvxScheduler::Timer> KvxScheduler::ScheduleGuardedTimer(Function function,
                                                                        int64_t delayUs) {
    return ScheduleTimer(
        [function = std::move(function)] { InvokeWithOpId("", "", function, false); },
        delayUs);
}

bool KvxScheduler::WaitFor(KvxMutex& lock, int64_t timeoutUs,
                           const std::function<bool()>& done) {
    return WaitRounds(timeoutUs, done, [&lock](int64_t ms) { lock.Wait(ms); });
}

bool KvxScheduler::WaitFor(std::unique_lock<std::mutex>& lock,
                           std::condition_variable& condition, int64_t timeoutUs,
                           const std::function<bool()>& done) {
    return WaitRounds(timeoutUs, done, [&lock, &condition](int64_t ms) {
        condition.wait_for(lock, std::chrono::milliseconds(ms));
    });
}

void KvxScheduler::Sleep(int64_t us) {
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}
