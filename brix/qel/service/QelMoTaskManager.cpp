#include "brix/qel/service/QelMoTaskManager.h"

#include <mutex>
#include <vector>

#include "kvx/common/KvxOstik.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"

using Quillet::Ref;

namespace {

[[noreturn]] void Refuse() { throw Ostik::Fault::NotSupported::Exception(); }

std::mutex g_installLock;
Ref<QelMoTaskManager>* g_installed = new Ref<QelMoTaskManager>;  // kept until the process ends

}  // namespace

void QelMoTaskManager::Install(const Ref<QelMoTaskManager>& manager) {
    std::lock_guard<std::mutex> hold(g_installLock);
    // The list must not tell a manager that is going away.
    KvxLroList::SetTaskManager(nullptr);
    if (*g_installed) KvxOstik::UnregisterManagedObject(g_installed->GetPtr());
    *g_installed = manager;
    if (!manager) return;
    KvxOstik::RegisterManagedObject(manager.GetPtr());
    KvxLroList::SetTaskManager(manager.GetPtr());
}

QelMoTaskManager::QelMoTaskManager() : KvxMoMutexed(kId) {}

void QelMoTaskManager::GetRecentTask(Ref<Ostik::DataArray<Ostik::MoRef>>& result) {
    std::vector<Ref<Ostik::MoRef>> tasks;
    KvxLroList::CollectTasks(nullptr, tasks);
    result = Ostik::DataArray<Ostik::MoRef>::CreateEmpty();
    for (const Ref<Ostik::MoRef>& task : tasks) result->Append(task.GetPtr());
}

void QelMoTaskManager::RecordRecentTask(bool, Ostik::MoRef*) {
    RecordAssign(*this, Ostik::PropertyPathBuilder("recentTask"));
}

void QelMoTaskManager::GetDescription(Ref<Zund::TaskDescription>&) { Refuse(); }
int32_t QelMoTaskManager::GetMaxCollector() { Refuse(); }
void QelMoTaskManager::CreateCollectorForTasks(Zund::TaskFilterSpec*, Ref<Ostik::MoRef>&) {
    Refuse();
}
void QelMoTaskManager::CreateTask(Ostik::MoRef*, const std::string&,
                                  const Quillet::Optional<std::string>&, bool,
                                  const Quillet::Optional<std::string>&,
                                  const Quillet::Optional<std::string>&,
                                  Ref<Zund::TaskInfo>&) {
    Refuse();
}
void QelMoTaskManager::CreateTaskWithEntityName(Ostik::MoRef*, const std::string&,
                                                const std::string&,
                                                const Quillet::Optional<std::string>&, bool,
                                                const Quillet::Optional<std::string>&,
                                                const Quillet::Optional<std::string>&,
                                                Ref<Zund::TaskInfo>&) {
    Refuse();
}
