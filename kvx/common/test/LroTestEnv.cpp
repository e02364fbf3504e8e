/*
 * Lets tests drive long-running operations by hand, on the test's own thread and with a clock that
 * moves only when told to. Started functions, work items and timers are merely queued; RunAll
 * drains the first two, and Advance moves the clock, firing due timers and draining after each.
 * The fixture puts this scheduler in place before the operation list is initialised, and drains it
 * before taking both down. The tracer helper installs a global tracer with an in-memory recorder,
 * whose finished spans tests look up by name.
 */
#include "kvx/common/test/LroTestEnv.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxLroListState.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Trazo.h"

namespace KvxTest {

namespace {

// Shares its flag with the queued entry, so cancelling leaves the queue alone; Advance discards
// the entry once its due time is reached.
class FakeTimer final : public KvxScheduler::Timer {
  public:
    explicit FakeTimer(std::shared_ptr<bool> cancelled)
        : _cancelled(std::move(cancelled)) {}
    bool Cancel() override {
        bool was = *_cancelled;
        *_cancelled = true;
        return !was;
    }

  private:
    std::shared_ptr<bool> _cancelled;
};

std::atomic<int> g_taskNumber{1};

}  // namespace

void SteppableScheduler::RunOnThread(Function function) {
    std::lock_guard lock(_lock);
    _threads.push_back(std::move(function));
}

void SteppableScheduler::RunWorkItem(const std::string& opId, Function function) {
    std::lock_guard lock(_lock);
    _items.emplace_back(opId, std::move(function));
}

std::shared_ptr<KvxScheduler::Timer> SteppableScheduler::ScheduleTimer(Function function,
                                                                       int64_t delayUs) {
    std::lock_guard lock(_lock);
    auto cancelled = std::make_shared<bool>(false);
    // Due times are absolute: a delay of 500 at clock 1'000'000'000'000 is due at
    // 1'000'000'000'500. The sequence number keeps timers with equal due times in scheduling
    // order.
    _timers.push_back({_now + delayUs, _sequence++, std::move(function), cancelled});
    return std::make_shared<FakeTimer>(cancelled);
}

int64_t SteppableScheduler::NowUs() {
    std::lock_guard lock(_lock);
    return _now;
}

size_t SteppableScheduler::RunAll() {
    size_t count = 0;
    for (;;) {
        Function next;
        std::string opId;
        {
            // The lock must be released before the function runs, since that function may call the
            // scheduler again. Whatever it queues is picked up by a later pass, with threads ahead
            // of work items.
            std::lock_guard lock(_lock);
            if (!_threads.empty()) {
                next = std::move(_threads.front());
                _threads.pop_front();
            } else if (!_items.empty()) {
                opId = _items.front().first;
                next = std::move(_items.front().second);
                _items.pop_front();
            } else {
                return count;
            }
        }
        Quillet::Service::LogContextScope scope("opID", opId);
        next();
        ++count;
    }
}

size_t SteppableScheduler::PendingThreads() {
    std::lock_guard lock(_lock);
    return _threads.size();
}

size_t SteppableScheduler::PendingTimers() {
    std::lock_guard lock(_lock);
    return std::count_if(_timers.begin(), _timers.end(),
                         [](const PendingTimer& t) { return !*t.cancelled; });
}

void SteppableScheduler::Advance(int64_t us) {
    int64_t until;
    {
        std::lock_guard lock(_lock);
        // The end is fixed once, so timers added by callbacks still fire if due by then. With
        // Advance(100), a timer that re-arms itself every 30 fires at 30, 60 and 90, and the clock
        // ends at 100.
        until = _now + us;
    }
    for (;;) {
        Function fire;
        {
            std::lock_guard lock(_lock);
            auto due = std::min_element(
                _timers.begin(), _timers.end(),
                [](const PendingTimer& a, const PendingTimer& b) {
                    return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
                });
            if (due == _timers.end() || due->due > until) {
                _now = until;
                break;
            }
            // The clock never steps back, even for a timer scheduled with a negative delay.
            _now = std::max(_now, due->due);
            bool cancelled = *due->cancelled;
            fire = std::move(due->function);
            _timers.erase(due);
            if (cancelled) continue;
        }
        fire();
        RunAll();
    }
    // Runs work queued beforehand even when no timer was due, now at the new time.
    RunAll();
}

LroFixture::LroFixture() {
    ConfigPath();
    RegisterSchema();
    KvxLroList::Detail::ResetForTest();
    // Must come before Init, so that work Init hands to the scheduler lands in the fake queues and
    // is finished by RunAll.
    KvxScheduler_Set(&scheduler);
    KvxLroList::Init(KvxLroList::LroThreadUseDescriptor());
    scheduler.RunAll();
}

LroFixture::~LroFixture() {
    scheduler.RunAll();
    KvxLroList::Detail::ResetForTest();
    // The scheduler is a member and dies right after this body, so the global pointer must be
    // cleared here.
    KvxScheduler_Set(nullptr);
}

RecordingTask::RecordingTask(int32_t k)
    : kind(k), key("task-" + std::to_string(g_taskNumber++)) {
    moRef = Ostik::MoRef::Create(
        static_cast<const Ostik::ManagedObjectType*>(Zund::Task::_GetStaticType()), key);
}

RecordingTracer::RecordingTracer()
    : _recorder(new opentracing::mocktracer::InMemoryRecorder) {
    opentracing::mocktracer::MockTracerOptions options;
    // The options take ownership of the recorder and pass it on to the tracer; the raw pointer
    // stays valid as long as _tracer lives.
    options.recorder.reset(_recorder);
    _tracer = std::make_shared<opentracing::mocktracer::MockTracer>(std::move(options));
    Trazo::SetGlobalTracer(_tracer);
}

RecordingTracer::~RecordingTracer() {
    Trazo::SetGlobalTracer(nullptr);
}

RecordingTracer::SpanData RecordingTracer::Find(const std::string& name) const {
    std::vector<SpanData> found;
    for (SpanData& span : Spans())
        if (span.operation_name == name) found.push_back(std::move(span));
    // Duplicates fail the test too, but the function carries on and returns the first match, or an
    // empty span when there is none.
    EXPECT_EQ(found.size(), 1u) << "spans named " << name;
    return found.empty() ? SpanData{} : found.front();
}

std::string RecordingTracer::Tag(const SpanData& span, const std::string& key) {
    auto found = span.tags.find(key);
    if (found == span.tags.end()) return "(none)";
    const opentracing::Value& value = found->second;
    if (value.is<std::string>()) return value.get<std::string>();
    if (value.is<const char*>()) return value.get<const char*>();
    if (value.is<bool>()) return value.get<bool>() ? "true" : "false";
    return "(not text)";
}

uint64_t RecordingTracer::ParentId(const SpanData& span) {
    return span.references.empty() ? 0 : span.references.front().span_id;
}

void RegisterSchema() {
    static std::once_flag once;
    std::call_once(once, [] { Bindings::RegisterAllSchemaModules(); });
}

}  // namespace KvxTest
