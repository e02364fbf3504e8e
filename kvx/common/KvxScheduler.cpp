#include "kvx/common/KvxScheduler.h"

#include <atomic>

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
};

PoolScheduler g_pool;
std::atomic<KvxScheduler*> g_current{&g_pool};

}  // namespace

KvxScheduler& KvxScheduler_Get() {
    return *g_current.load(std::memory_order_acquire);
}

KvxScheduler* KvxScheduler_Set(KvxScheduler* scheduler) {
    return g_current.exchange(scheduler ? scheduler : &g_pool);
}
