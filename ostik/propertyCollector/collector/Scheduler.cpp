#include "ostik/propertyCollector/collector/Scheduler.h"

#include <mutex>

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

class PoolScheduler final : public Scheduler, public Quillet::ObjectImpl {
public:
    void ScheduleWork(std::function<void()> function) override {
        Quillet::System::GetThreadPool()->Enqueue(std::move(function));
    }
    Quillet::Ref<Timer> ScheduleTimer(std::function<void()> function, int64_t delayUs) override {
        Quillet::Ref<Quillet::System::ScheduledItem> item;
        Quillet::System::GetThreadPool()->ScheduleTimer(
            [function = std::move(function)](Quillet::System::ScheduledItem*) { function(); }, delayUs, item);
        return Quillet::Ref<Timer>(new PoolTimer(std::move(item)));
    }
};

std::mutex g_mutex;
Quillet::Ref<Scheduler> g_scheduler;

}  // namespace

Scheduler* GetPoolScheduler() {
    static Quillet::Ref<Scheduler> pool(new PoolScheduler());
    return pool.GetPtr();
}

void SetCollectorScheduler(Scheduler* scheduler) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_scheduler = scheduler;
}

Quillet::Ref<Scheduler> GetCollectorScheduler() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_scheduler ? g_scheduler : Quillet::Ref<Scheduler>(GetPoolScheduler());
}

}  // namespace Ostik::PropertyCollectorInt
