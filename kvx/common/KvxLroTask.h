#pragma once
// What the long-running operations and their list need of the task managed
// object that follows an operation. The task object implements it; an
// operation created with a task kind gets one from the factory installed at
// start-up.

#include <cstdint>
#include <functional>
#include <string>

#include "quillet/system/DateTime.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik {
class Any;
class LocalizableMessage;
class MethodFault;
class MoRef;
}  // namespace Ostik
namespace Quillet::System {
class Backtrace;
}
namespace Zund {
class TaskReason;
}

class KvxLRO;

class KvxLroTask : public virtual Quillet::Object {
  public:
    // 0 a normal task, listed among the recent tasks; 1 session-scoped.
    virtual int32_t GetKind() const = 0;
    virtual Ostik::MoRef* GetTaskMoRef() const = 0;
    // The managed-object identifier.
    virtual std::string GetKey() const = 0;
    virtual std::string GetChangeTag() const = 0;
    virtual Ostik::MoRef* GetEntity() const = 0;
    virtual std::string GetEntityName() const = 0;
    // Monotonic microseconds at creation.
    virtual int64_t GetStartClock() const = 0;

    virtual void SetLro(KvxLRO* operation) = 0;
    virtual void ClearLro() = 0;
    virtual void SetRunning() = 0;
    virtual void SetStartTime(const Quillet::System::DateTime& time) = 0;
    virtual void SetCompleteTime(const Quillet::System::DateTime& time) = 0;
    virtual void SetCancelable(bool flag, bool check) = 0;
    virtual void SetProgress(float percent) = 0;
    virtual void RecordProgress() = 0;
    virtual void SetResult(Ostik::Any* result) = 0;
    virtual void SetError(Ostik::MethodFault* fault,
                          Quillet::System::Backtrace* backtrace,
                          const std::string& opId) = 0;
    virtual void SetReason(Zund::TaskReason* reason) = 0;
    virtual Quillet::Ref<Zund::TaskReason> GetReason() = 0;
    virtual void SetDescription(Ostik::LocalizableMessage* message) = 0;

    // Binding with the managed-object mapper; the list registers a task when
    // its operation is queued and unregisters it after its retention.
    virtual void RegisterObject() = 0;
    // Skipped for an object marked as never registered; a failure throws.
    virtual void UnregisterObject() = 0;

  protected:
    virtual ~KvxLroTask() = default;
};

// Creates the task of a new operation: task kind, task arguments, operation
// name, parent task (may be null).
using KvxLroTaskFactory =
    std::function<Quillet::Ref<KvxLroTask>(int32_t kind, const std::string& arguments,
                                           const std::string& name, KvxLroTask* parent)>;
