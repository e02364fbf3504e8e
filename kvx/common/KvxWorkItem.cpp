#include "kvx/common/KvxWorkItem.h"

#include <optional>

#include "kvx/common/KvxProfiler.h"
#include "kvx/common/KvxThread.h"
#include "ostik/rpc/ScopedRequestContextValue.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/main/service/App.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/ThreadPool.h"

namespace Level = Quillet::Service::Level;

namespace {

Quillet::System::ThreadPool* Pool() {
    Quillet::Service::App* app = Quillet::Service::GetApp();
    Quillet::System::ThreadPool* pool = app ? app->GetThreadPool() : nullptr;
    if (!pool) throw Quillet::InvalidStateException("No thread pool");
    return pool;
}

// Pops the pushed names however the item ends.
class StatsScope {
  public:
    StatsScope(Quillet::PerfCounter::LwStatsBuilderImpl& stats, const std::string& label)
        : _stats(stats) {
        _stats.PushName("ActivationStats");
        _stats.PushName("ScheduledWorkItem");
        _stats.PushNameValue("Item", label);
    }
    ~StatsScope() {
        _stats.PopName();
        _stats.PopName();
        _stats.PopName();
    }

  private:
    Quillet::PerfCounter::LwStatsBuilderImpl& _stats;
};

}  // namespace

std::string KvxUtil_MakeOpId(const std::string& currentOpId, const char* name) {
    std::string id = currentOpId;
    if (!id.empty()) id += '-';
    id += (name && *name) ? name : "SWI";
    id += '-';
    id += Quillet::GenerateOpId();
    return id;
}

void InvokeWithOpId(const std::string& opId, const char* name,
                    const KvxWorkFunction& function, bool onlyMoNotFound) {
    const char* shownName = name ? name : "";
    std::string label = *shownName ? shownName : "InvokeWithOpId";
    // An empty id leaves the thread's context as it is.
    std::optional<Quillet::Service::LogContextScope> opIdScope;
    // Remote calls the item makes through stubs carry the id as well.
    std::optional<Ostik::ScopedRequestContextValue> contextScope;
    if (!opId.empty()) {
        opIdScope.emplace("opID", opId);
        contextScope.emplace(nullptr, "operationID", opId);
    }
    Quillet::PerfCounter::LwStatsBuilderImpl& stats = KvxProfiler::GetStats();
    try {
        StatsScope scope(stats, label);
        KvxProfiler::ScopedTimer timer(label.c_str(), "TotalTime", &stats);
        function();
    } catch (const Ostik::Fault::ManagedObjectNotFound::Exception& e) {
        Quillet::Service::Logger* root = Quillet::Service::GetDefaultLogger();
        if (root->IsEnabled(Level::Error)) {
            Ostik::Fault::ManagedObjectNotFound* fault = e.GetFault();
            std::string object =
                fault && fault->obj ? fault->obj->ToString() : std::string();
            Log(root, Level::Error,
                "Workitem '%1': ignoring ManagedObjectNotFound for %2", shownName,
                object);
        }
    } catch (const Quillet::Exception& e) {
        if (onlyMoNotFound) throw;
        QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                    "Workitem '%1': ignoring exception %2", shownName, e);
    }
}

void KvxUtilScheduleWorkItem(const char* name, KvxWorkFunction function) {
    std::string opId = KvxUtil_MakeOpId(KvxUtil_GetCurrentOpId(), name);
    Pool()->Enqueue([opId = std::move(opId), name, function = std::move(function)] {
        InvokeWithOpId(opId, name, function, true);
    });
}

void KvxUtilScheduleWorkItem(KvxWorkFunction function) {
    KvxUtilScheduleWorkItem("", std::move(function));
}

void KvxUtil_ScheduleWorkItemWithOpId(const std::string& opId, KvxWorkFunction function) {
    Pool()->Enqueue([opId, function = std::move(function)] {
        InvokeWithOpId(opId, "", function, true);
    });
}

void KvxUtil_ScheduleTimerWrapper(KvxWorkFunction function, int64_t delayUs,
                                  Quillet::Ref<Quillet::System::ScheduledItem>& out,
                                  bool onlyMoNotFound) {
    std::string opId = KvxUtil_GetCurrentOpId();
    Pool()->ScheduleTimer(
        [opId = std::move(opId), function = std::move(function),
         onlyMoNotFound](Quillet::System::ScheduledItem*) {
            InvokeWithOpId(opId, "", function, onlyMoNotFound);
        },
        delayUs, out);
}
