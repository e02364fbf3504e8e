#pragma once
// A steppable scheduler with a fake monotonic clock, and a task that records
// what the operations tell it.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>

#include "bindings/zund/zund.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxLroTask.h"
#include "kvx/common/KvxScheduler.h"
#include "ostik/typeSystem/MoRef.h"

namespace KvxTest {

class SteppableScheduler final : public KvxScheduler {
  public:
    void RunOnThread(Function function) override;
    void RunWorkItem(const std::string& opId, Function function) override;
    std::shared_ptr<Timer> ScheduleTimer(Function function, int64_t delayUs) override;
    int64_t NowUs() override;

    // Runs started threads and work items until none is left; the count run.
    size_t RunAll();
    size_t PendingThreads();
    // Moves the clock on, firing due timers in order (each followed by RunAll).
    void Advance(int64_t us);
    size_t PendingTimers();

  private:
    struct PendingTimer {
        int64_t due;
        uint64_t sequence;
        Function function;
        std::shared_ptr<bool> cancelled;
    };
    std::mutex _lock;
    std::deque<Function> _threads;
    std::deque<std::pair<std::string, Function>> _items;
    std::vector<PendingTimer> _timers;
    uint64_t _sequence = 0;
    int64_t _now = 1'000'000'000'000;
};

// Installs the scheduler, resets the LRO list and initialises it with the
// agent's descriptor; undone at destruction.
class LroFixture {
  public:
    LroFixture();
    ~LroFixture();
    SteppableScheduler scheduler;
};

class RecordingTask final : public KvxLroTask, public Quillet::ObjectImpl {
  public:
    explicit RecordingTask(int32_t kind);
    int32_t GetKind() const override { return kind; }
    Ostik::MoRef* GetTaskMoRef() const override { return moRef.GetPtr(); }
    std::string GetKey() const override { return key; }
    std::string GetChangeTag() const override { return {}; }
    Ostik::MoRef* GetEntity() const override { return nullptr; }
    std::string GetEntityName() const override { return {}; }
    int64_t GetStartClock() const override { return 0; }
    void SetLro(KvxLRO* operation) override { lro = operation; }
    void ClearLro() override { lro = nullptr; }
    void SetRunning() override { events.push_back("running"); }
    void SetStartTime(const Quillet::System::DateTime&) override {}
    void SetCompleteTime(const Quillet::System::DateTime&) override {
        events.push_back("complete");
    }
    void SetCancelable(bool flag, bool) override { cancelable = flag; }
    void SetProgress(float percent) override { progress.push_back(percent); }
    void RecordProgress() override { ++progressRecords; }
    void SetResult(Ostik::Any*) override { events.push_back("result"); }
    void SetError(Ostik::MethodFault*, Quillet::System::Backtrace*,
                  const std::string&) override {
        events.push_back("error");
    }
    void SetReason(Zund::TaskReason*) override {}
    Quillet::Ref<Zund::TaskReason> GetReason() override { return nullptr; }
    void SetDescription(Ostik::LocalizableMessage*) override {
        events.push_back("description");
    }
    void RegisterObject() override { ++registered; }
    void UnregisterObject() override { ++unregistered; }

    int32_t kind;
    std::string key;
    Quillet::Ref<Ostik::MoRef> moRef;
    KvxLRO* lro = nullptr;
    bool cancelable = true;
    std::vector<std::string> events;
    std::vector<float> progress;
    int progressRecords = 0;
    int registered = 0;
    int unregistered = 0;
};

// Installs a tracer that records every finished span; uninstalled at
// destruction.
class RecordingTracer {
  public:
    using SpanData = opentracing::mocktracer::SpanData;
    RecordingTracer();
    ~RecordingTracer();
    std::shared_ptr<opentracing::Tracer> GetTracer() const { return _tracer; }
    std::vector<SpanData> Spans() const { return _recorder->spans(); }
    // The one finished span of that name; a test failure when there is none.
    SpanData Find(const std::string& name) const;
    // A text tag's value, or "(none)".
    static std::string Tag(const SpanData& span, const std::string& key);
    // The span of the first reference, or 0.
    static uint64_t ParentId(const SpanData& span);

  private:
    opentracing::mocktracer::InMemoryRecorder* _recorder;
    std::shared_ptr<opentracing::Tracer> _tracer;
};

// Registers the schema once per process.
void RegisterSchema();

}  // namespace KvxTest
