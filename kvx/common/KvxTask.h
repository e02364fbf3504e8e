#pragma once
// The task managed object ("zund.Task") that follows one long-running
// operation. Every change of its state, progress, times, result or error is
// recorded below "info" for the property collector. Only the session that
// owns the task, or the agent itself (no incoming call on the thread), may
// cancel or change it.

#include <cstdint>
#include <string>

#include "bindings/zund/zund.h"
#include "kvx/common/KvxLroTask.h"
#include "kvx/common/KvxMoBase.h"
#include "kvx/common/KvxMutex.h"

namespace Quillet {
class Session;
}

class KvxTask : public Zund::Task,
                public KvxExtensibleMo,
                public KvxMoMutexed,
                public KvxLroTask {
  public:
    // Start-up: the key counter and "distributedBacktrace.enabled".
    static void Init();
    // "task-N" from the counter; kind 1 a session-scoped identifier.
    static std::string MakeKey(int32_t kind);
    // Creates tasks for new operations, owned by the session of the calling
    // thread's incoming call.
    static KvxLroTaskFactory GetFactory();

    KvxTask(const std::string& name, const std::string& descriptionId,
            const std::string& changeTag, int32_t kind, Ostik::MoRef* entity,
            const std::string& entityName, Quillet::Session* owner);

    const Ostik::Type* GetType() const override { return Zund::Task::_GetStaticType(); }
    Ostik::MoRef* GetMoRef() const override { return KvxMoMutexed::GetMoRef(); }
    void NotifyDestroyed() override { KvxMoMutexed::NotifyDestroyed(); }

    // Remote operations.
    void GetInfo(Quillet::Ref<Zund::TaskInfo>& result) override;
    void CancelTask() override;
    void UpdateProgress(int32_t percentDone) override;
    void SetTaskState(Zund::TaskInfo_::State state, Ostik::Any* result,
                      Ostik::MethodFault* fault) override;
    void SetTaskDescription(Ostik::LocalizableMessage* description) override;

    void GetEntity(Quillet::Ref<Ostik::MoRef>& result) override;
    void GetPermissionEntity(Quillet::Ref<Ostik::MoRef>& result) override;

    // KvxLroTask.
    int32_t GetKind() const override { return _kind; }
    Ostik::MoRef* GetTaskMoRef() const override { return GetMoRef(); }
    std::string GetKey() const override { return _key; }
    std::string GetChangeTag() const override;
    Ostik::MoRef* GetEntity() const override { return _entity.GetPtr(); }
    std::string GetEntityName() const override;
    int64_t GetStartClock() const override { return _startClock; }
    void SetLro(KvxLRO* operation) override;
    void ClearLro() override;
    void SetRunning() override;
    void SetStartTime(const Quillet::System::DateTime& time) override;
    void SetCompleteTime(const Quillet::System::DateTime& time) override;
    void SetCancelable(bool flag, bool check) override;
    void SetProgress(float percent) override;
    void RecordProgress() override;
    void SetResult(Ostik::Any* result) override;
    void SetError(Ostik::MethodFault* fault, Quillet::System::Backtrace* backtrace,
                  const std::string& opId) override;
    void SetReason(Zund::TaskReason* reason) override;
    Quillet::Ref<Zund::TaskReason> GetReason() override;
    void SetDescription(Ostik::LocalizableMessage* message) override;
    void RegisterObject() override;
    void UnregisterObject() override;

    Zund::TaskInfo_::State GetState();
    // Blocks while the task has not ended, at most ms (0: no limit).
    bool WaitForCompletion(int64_t ms);

  protected:
    ~KvxTask() override;

  private:
    void Record(const char* path);
    void RecordStateChange();
    // NoPermission unless the caller is the owning session or the agent.
    void CheckCaller();
    void SetProgressLocked(float percent);
    void Complete();
    void RecordCompletionStats();

    Quillet::Ref<KvxMutex> _waitLock;
    std::string _key;
    std::string _name;
    std::string _descriptionId;
    Quillet::Ref<Ostik::MoRef> _entity;
    std::string _entityName;
    Quillet::Ref<Ostik::MoRef> _owner;
    Quillet::Ref<Quillet::Session> _ownerSession;
    Quillet::System::DateTime _queueTime;
    Quillet::System::DateTime _startTime;
    bool _startTimeSet = false;
    Quillet::System::DateTime _completeTime;
    bool _completeTimeSet = false;
    int64_t _startClock;
    Zund::TaskInfo_::State _state = Zund::TaskInfo_::State::queued;
    float _progress = 0;
    bool _cancelable = true;
    bool _cancelled = false;
    Quillet::Ref<KvxLRO> _operation;
    Quillet::Ref<Ostik::MethodFault> _error;
    Quillet::Ref<Ostik::Any> _result;
    Quillet::Ref<Zund::TaskReason> _reason;
    Quillet::Ref<Ostik::LocalizableMessage> _description;
    int32_t _eventChainId = 0;
    std::string _changeTag;
    int32_t _kind;
    int64_t _lastProgressRecordUs = 0;
};
