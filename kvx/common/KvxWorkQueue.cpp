#include "kvx/common/KvxWorkQueue.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "kvx/common/KvxWorkItem.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "quillet/main/perfCounter/PublishedAccumulator.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

using Quillet::PerfCounter::LwStatsBuilderImpl;
namespace Level = Quillet::Service::Level;

namespace {
int64_t NowUs() {
    return Quillet::System::GetMonotonicTimeUs();
}
}  // namespace

KvxWorkQueue::KvxWorkQueue(const std::string& name, int32_t threadLimit,
                           KvxScheduler* scheduler)
    : _lock(new KvxMutex("KvxWorkQueue-" + name, 0)),
      _scheduler(scheduler),
      _threadLimit(threadLimit < 1 ? 1 : threadLimit),
      _name(name) {}

KvxWorkQueue::KvxWorkQueue(const std::string& name, WorkFunction postHook,
                           KvxScheduler* scheduler)
    : _lock(new KvxMutex("KvxWorkQueue-" + name, 0)),
      _scheduler(scheduler),
      _postHook(std::move(postHook)),
      _threadLimit(1),
      _name(name) {}

KvxWorkQueue::~KvxWorkQueue() = default;

bool KvxWorkQueue::Start(bool keepQueued) {
    KvxMutex::Locker guard(_lock.GetPtr());
    if (_started) return false;
    if (!keepQueued) _items.clear();
    _started = true;
    ScheduleThreads(static_cast<int32_t>(std::min<size_t>(_items.size(), INT32_MAX)));
    return true;
}

void KvxWorkQueue::Enqueue(WorkFunction function) {
    KvxMutex::Locker guard(_lock.GetPtr());
    _items.push_back({std::move(function), NowUs()});
    if (_started) ScheduleThreads(1);
}

size_t KvxWorkQueue::GetQueueSize() {
    KvxMutex::Locker guard(_lock.GetPtr());
    return _items.size();
}

bool KvxWorkQueue::IsStarted() {
    KvxMutex::Locker guard(_lock.GetPtr());
    return _started;
}

int32_t KvxWorkQueue::GetNumThreads() {
    KvxMutex::Locker guard(_lock.GetPtr());
    return _numThreads;
}

bool KvxWorkQueue::WaitIdle(int64_t timeoutMs) {
    KvxMutex::Locker guard(_lock.GetPtr());
    return WaitScheduler().WaitFor(*_lock, timeoutMs * 1000, [this] { return _numThreads == 0; });
}

KvxScheduler& KvxWorkQueue::WaitScheduler() {
    return _scheduler ? *_scheduler : KvxScheduler_Get();
}

void KvxWorkQueue::ScheduleThreads(int32_t n) {
    int64_t wanted = static_cast<int64_t>(_numThreads) + n;
    int32_t target = static_cast<int32_t>(std::min<int64_t>(_threadLimit, wanted));
    while (_numThreads < target) {
        Quillet::Ref<KvxWorkQueue> self(this);
        if (_scheduler)
            _scheduler->RunNamedWorkItem("", [self] { self->WorkerPass(); });
        else
            KvxUtilScheduleWorkItem("", [self] { self->WorkerPass(); });
        ++_numThreads;
    }
}

void KvxWorkQueue::RunItem(Item& item, void* statsPtr) {
    auto* stats = static_cast<LwStatsBuilderImpl*>(statsPtr);
    auto& meters = Quillet::PerfCounter::MeterFactory();
    int64_t start = 0;
    if (stats) {
        start = NowUs();
        stats->SetValue("QueueTime", (start - item.enqueueTimeUs) / 1000, meters);
    }
    try {
        item.function();
    } catch (const Ostik::Fault::ManagedObjectNotFound::Exception&) {
    } catch (const Quillet::Exception& e) {
        // A throwing item must not stall the queue: the rest of the batch
        // still runs and the pass gives its count back.
        QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                    "KvxWorkQueue %1: work item threw %2", _name, e);
    } catch (const std::exception& e) {
        QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                    "KvxWorkQueue %1: work item threw %2", _name, e.what());
    } catch (...) {
        QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                    "KvxWorkQueue %1: work item threw an unknown exception", _name);
    }
    if (stats) stats->SetValue("WorkTime", (NowUs() - start) / 1000, meters);
}

void KvxWorkQueue::WorkerPass() {
    auto& meters = Quillet::PerfCounter::MeterFactory();
    for (;;) {
        LwStatsBuilderImpl builder;
        builder.PushName("KvxWorkQueue");
        builder.PushName(_name);
        std::list<Item> taken;
        bool stats;
        {
            _lock->Lock();
            if (_items.empty()) {
                if (--_numThreads == 0) _lock->Notify();
                _lock->Unlock();
                return;
            }
            stats = _statsEnabled;
            if (stats)
                builder.SetValue("QueueSize", static_cast<int64_t>(_items.size()),
                                 meters);
            if (_threadLimit > 1)
                taken.splice(taken.end(), _items, _items.begin());
            else
                taken.swap(_items);
            _lock->Unlock();
        }
        LwStatsBuilderImpl* statsBuilder = stats ? &builder : nullptr;
        for (Item& item : taken) RunItem(item, statsBuilder);
        if (_postHook) {
            // What was queued while the batch ran joins it before the hook:
            // a burst of small items gets one hook, not one each. The hook
            // still comes after at most kMaxItemsBeforeHook items.
            size_t ran = taken.size();
            for (;;) {
                std::list<Item> more;
                {
                    KvxMutex::Locker guard(_lock.GetPtr());
                    if (_items.empty() || ran >= kMaxItemsBeforeHook) break;
                    more.swap(_items);
                }
                ran += more.size();
                for (Item& item : more) RunItem(item, statsBuilder);
            }
        }
        if (_threadLimit == 1 && _postHook) {
            int64_t start = stats ? NowUs() : 0;
            try {
                _postHook();
            } catch (const Quillet::Exception& e) {
                QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                            "KvxWorkQueue %1: post hook threw %2", _name, e);
            } catch (const std::exception& e) {
                QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                            "KvxWorkQueue %1: post hook threw %2", _name, e.what());
            } catch (...) {
                QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                            "KvxWorkQueue %1: post hook threw an unknown exception",
                            _name);
            }
            if (stats) builder.SetValue("PostHookTime", (NowUs() - start) / 1000, meters);
        }
        if (stats)
            Quillet::PerfCounter::MergeStats(
                Quillet::PerfCounter::GetPublishedAccumulatorMap(), builder);
    }
}
