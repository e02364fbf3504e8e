#pragma once
// The long-running operation: the base of every operation that the agent
// runs on the LRO threads. A subclass gives the body (Run); the base queues
// the operation, runs it as a chain of steps, lets it wait for remote tasks
// without holding a thread, turns escaping exceptions into its fault, keeps
// its progress and supports cancellation.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opentracing/span.h>

#include "kvx/common/KvxLroTask.h"
#include "kvx/common/KvxMutex.h"
#include "ostik/rpc/Activation.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik {
class Any;
class LocalizableMessage;
class ManagedMethod;
class MethodFault;
class MoRef;
}  // namespace Ostik
namespace Zund {
class TaskInfo;
class TaskReason;
}  // namespace Zund
namespace Quillet::System {
class WaitableObject;
}

class TaskInfoChannel;
class TaskInfoListener;

namespace Kvx::Common::Lro {

class LroExecutionElement : public Quillet::ObjectImpl {
  public:
    virtual void OnResume() {}
    virtual void OnSuspend() {}
};

// Elements that travel with an operation from step to step.
class LroExecutionContext : public Quillet::ObjectImpl {
  public:
    void Add(const std::string& key, LroExecutionElement* element);
    LroExecutionElement* Find(const std::string& key) const;
    void Remove(const std::string& key);
    void Resume();
    void Suspend();

  private:
    std::vector<std::pair<std::string, Quillet::Ref<LroExecutionElement>>> _elements;
};

}  // namespace Kvx::Common::Lro

// The kernel observation messages that belong to an operation.
class KvxRuvHandler : public Kvx::Common::Lro::LroExecutionElement {
  public:
    std::vector<Quillet::Ref<Ostik::LocalizableMessage>> messages;
};

class KvxLRO : public Quillet::ObjectImpl {
  public:
    using Step = std::function<bool()>;
    using SchedulingKey = std::pair<std::string, std::string>;

    enum QueueKind : uint32_t {
        Internal = 0,
        Blocker = 1,
        ShortRunning = 2,
        LongRunning = 3
    };
    enum QueueState : uint32_t {
        New = 0,
        Queued = 1,
        Running = 2,
        Done = 3,
        Waiting = 4
    };
    enum LroState : uint32_t { NotStarted = 0, LroRunning = 1, Success = 2, Error = 3 };
    // Task kind of an operation without a task.
    static constexpr int32_t kNoTask = 2;

    enum class FallbackPolling { None = 0, DetectChange = 1, UsePolled = 2 };

    class SyncGenNoExecutionElement : public Kvx::Common::Lro::LroExecutionElement {
      public:
        explicit SyncGenNoExecutionElement(int32_t number) : syncGenNo(number) {}
        int32_t syncGenNo;
    };

    KvxLRO(uint32_t queueKind, SchedulingKey key, const std::string& operationName,
           const std::string& opId, bool reportsToParent, int32_t taskKind,
           const std::string& taskArguments);

    // Serves an incoming call, scheduled with the calls of the caller's session.
    KvxLRO(Ostik::Activation* activation, uint32_t queueKind,
           const std::string& operationName, const std::string& opId, int32_t taskKind,
           const std::string& taskArguments);

    // Settings of the tracking, read once at start-up.
    static void ReadSettings();
    // The creator of tasks; without one, operations get no task.
    static void SetTaskFactory(KvxLroTaskFactory factory);
    // The operation whose step the calling thread runs, or null.
    static KvxLRO* GetCurrent();
    // Sets it and returns the one before: a step that parks on a thread
    // other steps share takes its operation along, or theirs would be it.
    static KvxLRO* ExchangeCurrent(KvxLRO* lro);

    // Queues the operation; a full queue throws SystemError "Too many
    // outstanding operations".
    bool Start();
    // The next step; the thread requeues the operation after a running step,
    // a waiting one is queued again.
    void DispatchCallback(Step callable);
    // Only the owner of the operation may call it (the task checks its caller).
    void Cancel();
    void SetPhasePercentDone(float percent);
    void SetCancelable(bool flag);
    void SetDescription(Ostik::LocalizableMessage* message);
    void SetReason(Zund::TaskReason* reason);
    Quillet::Ref<Zund::TaskReason> GetReason();
    void SetResult(Ostik::Any* value);
    void SetFault(Ostik::MethodFault* fault, Quillet::System::Backtrace* backtrace);

    std::string GetOpId();
    std::string GetTaskId();
    Ostik::MoRef* GetTaskMoRef();
    int64_t GetStartClock();
    bool IsCancelable();
    bool IsComplete();
    bool IsCancelled();
    KvxRuvHandler* GetRuvHandler();
    // Blocks while the operation has not completed, at most ms (0: no limit).
    bool WaitForCompletion(int64_t ms);

    // Remote-task tracking: the success or error callable runs as the next
    // step once the task ends (its result is that step's result).
    using SuccessCallable = std::function<bool(Zund::TaskInfo*)>;
    using ErrorCallable = std::function<bool(Ostik::MethodFault*)>;
    using ProgressCallable = std::function<void(int)>;
    void RequestTracking(const std::shared_ptr<TaskInfoListener>& listener,
                         Ostik::MoRef* task, SuccessCallable onSuccess,
                         ErrorCallable onError, int progressSpan, int timeoutMs,
                         ProgressCallable onProgress, FallbackPolling polling,
                         int pollingIntervalMs);
    // Orders references by id, then server GUID, then type name.
    struct MoRefLess {
        bool operator()(const Quillet::Ref<Ostik::MoRef>& a,
                        const Quillet::Ref<Ostik::MoRef>& b) const;
    };
    template <class T>
    using TaskMap = std::map<Quillet::Ref<Ostik::MoRef>, T, MoRefLess>;
    // Outcomes by host, then by task.
    using TaskInfoMap = TaskMap<TaskMap<Quillet::Ref<Zund::TaskInfo>>>;
    using TaskFaultMap = TaskMap<TaskMap<Quillet::Ref<Ostik::MethodFault>>>;
    // Tracks a task without giving the thread back: its outcome goes, under
    // the waitable's lock, into results or faults under [host][task] (a fault
    // also to onError when given); then pending drops by one, and at 0 the
    // waitable's waiters are woken. The outcome arrives on the listener's
    // thread.
    void TrackInBackgroundEx(Ostik::MoRef* host,
                             const std::shared_ptr<TaskInfoListener>& listener,
                             Ostik::MoRef* task, ErrorCallable onError,
                             ProgressCallable onProgress, int progressSpan,
                             const std::shared_ptr<int32_t>& pending,
                             Quillet::System::WaitableObject* waitable,
                             const std::shared_ptr<TaskInfoMap>& results,
                             const std::shared_ptr<TaskFaultMap>& faults, int timeoutMs,
                             FallbackPolling polling, int pollingIntervalMs);
    // Blocks the calling step until the task ends; a failed task throws its
    // fault. The task's result goes to result; a host's sync generation
    // number to syncGenNo when given.
    void TrackAndWait(const std::shared_ptr<TaskInfoListener>& listener,
                      Ostik::MoRef* task, int timeoutMs, Quillet::Ref<Ostik::Any>& result,
                      int32_t* syncGenNo, int progressSpan, ProgressCallable onProgress,
                      FallbackPolling polling, int pollingIntervalMs);

    const std::string& GetLroName() const { return _name; }
    const std::string& GetOperationIdText() const { return _opId; }
    uint32_t GetQueueKind() const { return _queueKind; }
    const SchedulingKey& GetSchedulingKey() const { return _key; }
    KvxLroTask* GetTask() const { return _task.GetPtr(); }
    Quillet::Ref<Ostik::MethodFault> GetFault();
    Quillet::Ref<Ostik::Any> GetResult();
    uint32_t GetLroState();
    uint32_t GetQueueState();
    float GetProgress();
    Kvx::Common::Lro::LroExecutionContext* GetExecutionContext() {
        return _context.GetPtr();
    }

    // Appends the "backtrace" message (argument "opId", the backtrace's text;
    // a new backtrace when none is given) to the fault's messages.
    static void AddBacktraceMessage(Ostik::MethodFault* fault, const std::string& opId,
                                    Quillet::System::Backtrace* backtrace);

    // The argument dump of a call, secrets hidden.
    static std::string FormatArguments(
        const Ostik::ManagedMethod* method,
        const std::vector<Quillet::Ref<Ostik::Any>>& arguments);
    // Sets the value of every OVF property whose key contains "pass" to
    // "(not shown)"; false when the document does not parse or has no
    // property section.
    static bool HideOvfPasswords(const std::string& document, std::string& out);

  protected:
    ~KvxLRO() override;

    virtual void OnQueued() {}
    virtual void PrepareStatistics();
    virtual void Run() = 0;
    virtual void OnMainReturned() {}
    virtual void OnCancel() {}
    virtual std::string GetStatisticsName();
    virtual std::string GetName() { return _operationName; }
    virtual std::string GetRealUser();
    virtual void UpdateProgress();

    Quillet::PerfCounter::LwStatsBuilderImpl& GetStats() { return _stats; }
    void SetStatisticsName(const std::string& name) { _statisticsName = name; }
    void SetOperationText(const std::string& text) { _operationText = text; }
    const std::string& GetOperationText() const { return _operationText; }
    const std::string& GetOperationName() const { return _operationName; }
    KvxMutex& GetLock() { return *_lock; }
    Quillet::Ref<Ostik::Activation> GetActivation();
    // Drops the operation's reference to its call.
    void ClearActivation();
    bool IsTracking();
    Quillet::Ref<KvxRuvHandler> GetRuvHandlerRef() { return GetRuvHandler(); }

  private:
    friend class KvxLroListAccess;
    struct AsyncArgs;
    struct Description;
    class ContextScope;

    void Init(const std::string& opId, int32_t taskKind,
              const std::string& taskArguments);
    bool MainStep();
    bool ContinuationStep(const Step& callable);
    void LroMain();
    bool LogCompletion(Ostik::Activation* activation);
    Description DescribeForLog();
    // The operation's span named operationName + ".lro", a child of the span
    // it had (the creator's context) or else of the call's; null without a
    // tracer.
    opentracing::Span* StartSpan(const std::string& operationName);
    void HandleUnexpectedException(const std::function<void()>& part);
    void SetFaultLocked(Ostik::MethodFault* fault, Quillet::System::Backtrace* backtrace);
    void CompleteFromException(Ostik::MethodFault* fault,
                               Quillet::System::Backtrace* backtrace);
    void UpdatePhasePercent(float percent);
    void Reschedule();
    void MarkRunning();
    void MarkDone();
    // The thread loop's share: the step (cleared once it finished).
    bool RunStep();

    // Tracking.
    void RequestTrackingInt(const std::shared_ptr<TaskInfoListener>& listener,
                            Ostik::MoRef* task, bool direct, SuccessCallable onSuccess,
                            ErrorCallable onError, int progressSpan, int timeoutMs,
                            ProgressCallable onProgress, FallbackPolling polling,
                            int pollingIntervalMs);
    void TrackTask(const std::string& key, const std::shared_ptr<AsyncArgs>& args,
                   Ostik::MoRef* task);
    void HandleTrackingUpdate(Ostik::MoRef* task, const std::string& key, bool direct,
                              const SuccessCallable& onSuccess,
                              const ErrorCallable& onError);
    void HandleTrackingError(Ostik::MoRef* task, const std::string& key, bool direct,
                             const SuccessCallable& onSuccess,
                             const ErrorCallable& onError, Ostik::MethodFault* fault);
    void ReportTrackingError(Ostik::MoRef* task, bool direct,
                             const ErrorCallable& onError, Ostik::MethodFault* fault);
    // A waiting TrackAndWait takes the outcome at once; tracking in the
    // background continues the operation with it.
    void RunOrDispatch(bool direct, Step callable);
    void CancelRemoteTask(AsyncArgs& args, Ostik::MoRef* task);
    std::shared_ptr<AsyncArgs> TakeRecord(const std::string& key);

    Quillet::PerfCounter::LwStatsBuilderImpl _stats;
    uint32_t _queueKind;
    SchedulingKey _key;
    Step _step;
    uint32_t _queueState = New;
    Quillet::Ref<Kvx::Common::Lro::LroExecutionContext> _context;
    bool _tracking = false;
    std::map<std::string, std::shared_ptr<AsyncArgs>> _tracked;
    Quillet::Ref<KvxMutex> _lock;
    std::string _name;
    std::string _operationText;
    std::string _operationName;
    std::string _opId;
    bool _reportsToParent;
    uint32_t _lroState = NotStarted;
    Quillet::Ref<Ostik::Any> _result;
    Quillet::Ref<Ostik::MethodFault> _fault;
    std::string _statisticsName;
    float _ownProgress = 0;
    float _percent = 0;
    Quillet::System::DateTime _startTime;
    bool _startTimeSet = false;
    Quillet::System::DateTime _completionTime;
    bool _completionTimeSet = false;
    bool _cancelable = true;
    bool _cancelled = false;
    Quillet::Ref<KvxLroTask> _task;
    Quillet::Ref<Zund::TaskReason> _reason;
    uint32_t _childCounter = 0;
    Quillet::Ref<Ostik::Activation> _activation;
    // Touched only by the operation's steps, which never run concurrently.
    std::unique_ptr<opentracing::Span> _span;
};
