// The agent's module table: every module's start in its fixed order, the
// rows the program adds placed among this library's by their positions.

#include "brix/qel/daemon/QelMain.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "brix/qel/service/EventManagerImpl.h"
#include "brix/qel/service/QelAccessChecker.h"
#include "brix/qel/service/QelDiagnostics.h"
#include "brix/qel/service/QelOstik.h"
#include "brix/qel/common/QelPaths.h"
#include "brix/qel/service/QelServiceImpl.h"
#include "brix/qel/inventory/NotificationSetup.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxResultFilter.h"
#include "kvx/common/KvxTask.h"
#include "kvx/common/KvxWorkItem.h"
#include "lib/misc/featureState.h"
#include "quillet/main/service/App.h"
#include "quillet/system/ThreadPool.h"

namespace {

// Long-running operations get the threads they need on top of the pool's.
void RaiseThreadLimits(KvxLroList::LroThreadUseDescriptor& descriptor) {
    // The descriptor belongs to the caller and is passed by reference, because the same object
    // goes on to KvxLroList::Init after the limits are raised.
    uint32_t minThreads = 4, maxThreads = 0;
    KvxLroList::ComputeThreadLimits(128, descriptor, minThreads, maxThreads);
    Quillet::System::ThreadPool* pool = Quillet::Service::GetApp()->GetThreadPool();
    Quillet::System::ThreadLimits limits;
    pool->GetThreadLimits(limits);
    auto add = [](int32_t base, uint32_t more) {
        // Summed in 64 bits and capped, so a large base cannot wrap to a negative limit:
        // 2,147,483,000 plus 1,000 is 2,147,484,000, which becomes INT32_MAX, 2,147,483,647.
        const int64_t sum = static_cast<int64_t>(base) + more;
        return static_cast<int32_t>(sum > INT32_MAX ? INT32_MAX : sum);
    };
    limits.TaskMin = add(limits.TaskMin, minThreads);
    limits.TaskMax = add(limits.TaskMax, maxThreads);
    pool->SetThreadLimits(limits);
}

// The service object with the program's orderly stop: on a work item of its
// own, so that the shutdown call is answered first; the adapters stop before
// the PID file goes and the process ends.
bool InitServiceObject(Quillet::Ref<Brix::AgentContext> context,
                       Quillet::Ref<Brix::PlacementLinks> placement) {
    // Starts from the default links and replaces just two of them, the placement and the stop. The
    // placement is null when the agent was given none.
    QelServiceLinks links = QelDefaultServiceLinks(std::move(context));
    links.placement = std::move(placement);
    links.stop = [] {
        KvxUtilScheduleWorkItem("shutdown", [] {
            KvxOstik::Stop();
            // std::exit does not unwind Qel_Main on the main thread, so the guard there would
            // leave the file behind; it has to be removed here.
            Qel_RemovePidFile();
            std::exit(0);
        });
    };
    return QelServiceImpl::Init(std::move(links));
}

// The process's agent, set by main before any other thread exists.
QelAgentRows& TheAgent() {
    // Allocated on first use and never freed, so no destructor takes it away during std::exit,
    // which the stop above calls from a work item while other threads may still run.
    static QelAgentRows* agent = new QelAgentRows;
    return *agent;
}

}  // namespace

void QelModules_AddRows(std::vector<QelModuleRow> rows) {
    // Appends, so several calls add up, and rows of equal position later start in the order they
    // were added.
    for (QelModuleRow& row : rows) TheAgent().rows.push_back(std::move(row));
}

void QelModules_SetAgent(Quillet::Ref<Brix::AgentContext> context,
                         Quillet::Ref<Brix::PlacementLinks> placement) {
    // Replaces what an earlier call set, unlike the rows, which accumulate.
    TheAgent().context = std::move(context);
    TheAgent().placement = std::move(placement);
}

QelModuleTable QelModules_Table() {
    return QelModules_Table(TheAgent());
}

// The table keeps nothing that refers to the agent argument: its lambdas hold their own references
// to the context and the placement links, and the agent's rows are copied. It may therefore
// outlive the argument, and the same agent can serve for several tables.
QelModuleTable QelModules_Table(const QelAgentRows& agent) {
    using OnFailure = QelModuleRow::OnFailure;
    // A table without an agent (no agent rows) starts the process's service
    // object and event manager, over the process's context as it is when
    // they start.
    const auto context = [agent = agent.context] {
        // Two rows call this, the service object and the event manager, so without an agent
        // context MakeProcessAgentContext runs once for each of them.
        return agent ? agent : Brix::MakeProcessAgentContext();
    };
    const Quillet::Ref<Brix::PlacementLinks> placement = agent.placement;
    QelModuleTable table;
    // The order written here is the start order: QelModules_Start walks this list as it stands,
    // and the sort below does not touch it. A new row has to go after the rows it depends on.
    table.first = {
        {"feature switches",
         [] {
             FeatureState_Init();
             return true;
         },
         OnFailure::NoResult},
        {"access checker", [] { return QelAccessChecker::Init(); }, OnFailure::Silent},
        {"SOAP layer", [] { return QelOstik::Init(); }, OnFailure::Silent},
        {"notifications", [] { return Brix::Notifications::Init(); }, OnFailure::Silent},
        {"debug manager", [] { return QelDebugManager::Init(); }, OnFailure::Silent},
        {"service object",
         [context, placement] { return InitServiceObject(context(), placement); },
         OnFailure::Silent},
        {"log service manager", [] { return LogsvcManager::Init(); }, OnFailure::Silent},
        {"result filter",
         [] { return KvxResultFilter_Init(QelPaths::GetInstallDirectory()); },
         OnFailure::Silent},
        {"certificate and key", [] { return KvxdCert::Initialize(); }, OnFailure::Silent},
    };
    // After a failed first group RaiseThreadLimits is skipped, and KvxLroList::Init receives the
    // descriptor just as it was constructed.
    table.taskSettings = [](bool firstGroupStarted) {
        KvxLRO::ReadSettings();
        KvxLroList::LroThreadUseDescriptor descriptor;
        if (firstGroupStarted) RaiseThreadLimits(descriptor);
        KvxLroList::Init(descriptor);
        KvxTask::Init();
    };
    namespace Position = QelModulePosition;
    // The written order matters only between rows of equal position, as the sort below settles the
    // rest. Moving a row's text does not move its start; changing its position does.
    table.rest = {
        {"profiler managed object", [] { return QelMoProfiler::Init(); },
         OnFailure::Silent, Position::ProfilerObject},
        {"profiling service", [] { return QelProfiler::Init(); }, OnFailure::Silent,
         Position::ProfilingService},
        {"profile manager", [] { return QelProfileManager::Init(); }, OnFailure::Silent,
         Position::ProfileManager},
        {"event manager",
         [context] { return EventManagerImpl::Init(DefaultEventManagerLinks(context())); },
         OnFailure::Silent, Position::EventManager},
        {"SOAP and browser ports", [] { return QelOstik::ReadPorts(); },
         OnFailure::Reported, Position::Ports},
        {"service object run",
         [] {
             // The call's outcome is not examined, so the row answers true and is marked NoResult.
             QelServiceImpl::StartInstance();
             return true;
         },
         OnFailure::NoResult, Position::ServiceRun},
        {"log service registration",
         [] {
             LogsvcManager::Register();
             return true;
         },
         OnFailure::NoResult, Position::LogServiceRegistration},
        {"SOAP adapter, access checker and object browser",
         [] { return QelOstik::Start(); }, OnFailure::Reported, Position::SoapStart},
    };
    table.rest.insert(table.rest.end(), agent.rows.begin(), agent.rows.end());
    // The sort must be stable. The agent's rows were appended last, so where a library row and
    // agent rows A and B share a position, they start as library row, A, B; an unstable sort could
    // swap them.
    std::stable_sort(table.rest.begin(), table.rest.end(),
                     [](const QelModuleRow& a, const QelModuleRow& b) {
                         return a.position < b.position;
                     });
    return table;
}

// Builds the table at the moment of the call, so QelModules_SetAgent and QelModules_AddRows must
// have run by then; what they add later does not reach the running agent.
int32_t Qel_Main() {
    return Qel_Main(QelModules_Table(), QelPaths::kPidFile);
}
