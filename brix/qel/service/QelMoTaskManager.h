#pragma once
// The agent's task manager "qelTaskManager": the management server reads
// the tasks of the long-running operations from its recentTask property;
// every other property and method is refused as not supported.
//
// Threads: recentTask is read under the operation list's shared lock; the
// list tells the installed manager of its changes outside that lock.

#include <cstdint>
#include <string>

#include "bindings/zund/zund.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxMoBase.h"
#include "quillet/system/Ref.h"

class QelMoTaskManager final : public Zund::TaskManager,
                               public KvxMoMutexed,
                               public KvxLroList::TaskManager {
  public:
    static constexpr const char* kId = "qelTaskManager";

    // Registers the manager and makes it the one the operation list tells,
    // in place of the one installed before.
    static void Install(const Quillet::Ref<QelMoTaskManager>& manager);

    QelMoTaskManager();

    const Ostik::Type* GetType() const override { return Zund::TaskManager::_GetStaticType(); }
    Ostik::MoRef* GetMoRef() const override { return KvxMoMutexed::GetMoRef(); }
    void NotifyDestroyed() override { KvxMoMutexed::NotifyDestroyed(); }

    void GetRecentTask(Quillet::Ref<Ostik::DataArray<Ostik::MoRef>>& result) override;
    void GetDescription(Quillet::Ref<Zund::TaskDescription>& result) override;
    int32_t GetMaxCollector() override;
    void CreateCollectorForTasks(Zund::TaskFilterSpec* filter,
                                 Quillet::Ref<Ostik::MoRef>& result) override;
    void CreateTask(Ostik::MoRef* obj, const std::string& taskTypeId,
                    const Quillet::Optional<std::string>& initiatedBy, bool cancelable,
                    const Quillet::Optional<std::string>& parentTaskKey,
                    const Quillet::Optional<std::string>& activationId,
                    Quillet::Ref<Zund::TaskInfo>& result) override;
    void CreateTaskWithEntityName(Ostik::MoRef* obj, const std::string& objName,
                                  const std::string& taskTypeId,
                                  const Quillet::Optional<std::string>& initiatedBy,
                                  bool cancelable,
                                  const Quillet::Optional<std::string>& parentTaskKey,
                                  const Quillet::Optional<std::string>& activationId,
                                  Quillet::Ref<Zund::TaskInfo>& result) override;

    // KvxLroList::TaskManager.
    void RecordRecentTask(bool added, Ostik::MoRef* task) override;
};
