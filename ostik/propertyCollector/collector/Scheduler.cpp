/*
 * Runs the property collector's work and timers on the process's thread pool unless another
 * scheduler has been set. GetCollectorScheduler hands out the one set last, or the pool's when
 * none is set; the pool's looks the thread pool up anew at each call. A pool timer comes back
 * wrapped, so that its holder can cancel it without knowing the pool.
 */
#include "ostik/propertyCollector/collector/Scheduler.h"

#include <mutex>

#include "quillet/main/service/App.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"

namespace Ostik::PropertyCollectorInt {

namespace {

class PoolTimer final : public Timer, public Quillet::ObjectImpl {
public:
    explicit PoolTimer(Quillet::Ref<Quillet::System::ScheduledItem> item) : _item(std::move(item)) {}
    void Cancel() override {
        if (_item) _item->Cancel();
    }

private:
    Quillet::Ref<Quillet::System::ScheduledItem> _item;
};

// The process's pool, not the calling thread's: changes are recorded on
// threads of every kind.
Quillet::System::ThreadPool* ProcessPool() {
    Quillet::Service::App* app = Quillet::Service::GetApp();
    // The app's pool is preferred to the system's; with neither, the work could not run at all, so
    // the call throws.
    Quillet::System::ThreadPool* pool = app ? app->GetThreadPool() : nullptr;
    if (!pool) pool = Quillet::System::GetThreadPool();
    if (!pool) throw Quillet::NotInitializedException("thread pool", "for the property collector");
    return pool;
}

class PoolScheduler final : public Scheduler, public Quillet::ObjectImpl {
public:
    void ScheduleWork(std::function<void()> function) override { ProcessPool()->Enqueue(std::move(function)); }
    Quillet::Ref<Timer> ScheduleTimer(std::function<void()> function, int64_t delayUs) override {
        Quillet::Ref<Quillet::System::ScheduledItem> item;
        ProcessPool()->ScheduleTimer(
            [function = std::move(function)](Quillet::System::ScheduledItem*) { function(); }, delayUs, item);
        return Quillet::Ref<Timer>(new PoolTimer(std::move(item)));
    }
};

std::mutex g_mutex;
Quillet::Ref<Scheduler> g_scheduler;

}  // namespace

Scheduler* GetPoolScheduler() {
    // The static reference keeps the object alive, so the raw pointer stays good after the call.
    static Quillet::Ref<Scheduler> pool(new PoolScheduler());
    return pool.GetPtr();
}

void SetCollectorScheduler(Scheduler* scheduler) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_scheduler = scheduler;
}

Quillet::Ref<Scheduler> GetCollectorScheduler() {
    // The reference is taken under the lock, so a scheduler replaced right afterwards still lives
    // for this caller.
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_scheduler ? g_scheduler : Quillet::Ref<Scheduler>(GetPoolScheduler());
}

}  // namespace Ostik::PropertyCollectorInt
