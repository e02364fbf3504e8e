#include "brix/qel/QelMain.h"

#include <unistd.h>
#include <algorithm>
#include <climits>
#include <string>

#include "brix/qel/EventManager.h"
#include "brix/qel/QelAccessChecker.h"
#include "brix/qel/QelDiagnostics.h"
#include "brix/qel/QelOstik.h"
#include "brix/qel/QelPaths.h"
#include "brix/qel/QelServiceImpl.h"
#include "brix/qel/QelVellumkit.h"
#include "brix/qel/inventory/NotificationSetup.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxResultFilter.h"
#include "kvx/common/KvxTask.h"
#include "lib/misc/featureState.h"
#include "quillet/main/service/App.h"
#include "quillet/system/Exception.h"
#include "quillet/system/File.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/ResourceChecker.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/Writer.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace {

Quillet::Service::Logger* Root() {
    return Quillet::Service::GetDefaultLogger();
}

// Set once by Qel_Main, before any other thread reads it.
std::string g_pidFile = QelPaths::kPidFile;

void WritePidFile() {
    try {
        Ref<Quillet::Writer> writer;
        Quillet::System::GetSystemFactory()->CreateFileWriter(g_pidFile, false, writer);
        const std::string pid = std::to_string(::getpid());
        writer->Write(pid.data(), static_cast<int32_t>(pid.size()));
        writer->Close();
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Root(), Level::Warning, "Failed to write PID file %1: %2", g_pidFile,
                    e);
    }
}

// Long-running operations get the threads they need on top of the pool's.
void RaiseThreadLimits(KvxLroList::LroThreadUseDescriptor& descriptor) {
    uint32_t minThreads = 4, maxThreads = 0;
    KvxLroList::ComputeThreadLimits(128, descriptor, minThreads, maxThreads);
    Quillet::System::ThreadPool* pool = Quillet::Service::GetApp()->GetThreadPool();
    Quillet::System::ThreadLimits limits;
    pool->GetThreadLimits(limits);
    auto add = [](int32_t base, uint32_t more) {
        const int64_t sum = static_cast<int64_t>(base) + more;
        return static_cast<int32_t>(sum > INT32_MAX ? INT32_MAX : sum);
    };
    limits.TaskMin = add(limits.TaskMin, minThreads);
    limits.TaskMax = add(limits.TaskMax, maxThreads);
    pool->SetThreadLimits(limits);
}

int32_t ToLimit(int64_t value) {
    return static_cast<int32_t>(value > INT32_MAX   ? INT32_MAX
                                : value < INT32_MIN ? INT32_MIN
                                                    : value);
}

void StartResourceCheckers(Ref<Quillet::System::ResourceChecker>& memory,
                           Ref<Quillet::System::ResourceChecker>& handles) {
    Quillet::System::CreateMemoryChecker(memory);
    const int64_t warnMb = KvxConfig::GetLong(200, "qel.WarnMemInMB");
    const int64_t stopMb = KvxConfig::GetLong(250, "qel.StopMemInMB");
    const int64_t periodSecs =
        QelVellumkit::GetInstance()->GetLong(0, "qel.memoryCheckerTimeInSecs");
    memory->Init(ToLimit(periodSecs), ToLimit(warnMb * 1024), ToLimit(stopMb * 1024), 0);
    memory->Start();
    Quillet::System::CreateHandleChecker(handles);
    handles->Init(0, 0, 0, ToLimit(KvxConfig::GetLong(1024, "qel.maxFds")));
}

// Set by main before any other thread exists.
std::vector<QelModuleRow>& AddedRows() {
    static std::vector<QelModuleRow>* rows = new std::vector<QelModuleRow>;
    return *rows;
}

}  // namespace

void QelModules_AddRows(std::vector<QelModuleRow> rows) {
    for (QelModuleRow& row : rows) AddedRows().push_back(std::move(row));
}

QelModuleTable QelModules_Table() {
    using OnFailure = QelModuleRow::OnFailure;
    QelModuleTable table;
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
        {"service object", [] { return QelServiceImpl::Init(); }, OnFailure::Silent},
        {"log service manager", [] { return LogsvcManager::Init(); }, OnFailure::Silent},
        {"result filter",
         [] { return KvxResultFilter_Init(QelPaths::GetInstallDirectory()); },
         OnFailure::Silent},
        {"certificate and key", [] { return KvxdCert::Initialize(); }, OnFailure::Silent},
    };
    table.taskSettings = [](bool firstGroupStarted) {
        KvxLRO::ReadSettings();
        KvxLroList::LroThreadUseDescriptor descriptor;
        if (firstGroupStarted) RaiseThreadLimits(descriptor);
        KvxLroList::Init(descriptor);
        KvxTask::Init();
    };
    // The profiler's rows and the event manager, then the program's rows
    // with the SOAP layer's around them: the ports before the host
    // connection, the service and its adapter once all have started.
    table.rest = {
        {"profiler managed object", [] { return QelMoProfiler::Init(); }, OnFailure::Silent},
        {"profiling service", [] { return QelProfiler::Init(); }, OnFailure::Silent},
        {"profile manager", [] { return QelProfileManager::Init(); }, OnFailure::Silent},
        {"event manager", [] { return EventManager::Init(); }, OnFailure::Silent},
    };
    table.rest.insert(table.rest.end(), AddedRows().begin(), AddedRows().end());
    QelModuleRow ports{"SOAP and browser ports", [] { return QelOstik::ReadPorts(); },
                       OnFailure::Reported};
    auto connection = std::find_if(table.rest.begin(), table.rest.end(), [](const auto& row) {
        return std::string(row.name) == "host connection";
    });
    table.rest.insert(connection, ports);
    table.rest.push_back({"service object run",
                          [] {
                              QelServiceImpl::StartInstance();
                              return true;
                          },
                          OnFailure::NoResult});
    table.rest.push_back({"log service registration",
                          [] {
                              LogsvcManager::Register();
                              return true;
                          },
                          OnFailure::NoResult});
    table.rest.push_back({"SOAP adapter, access checker and object browser",
                          [] { return QelOstik::Start(); }, OnFailure::Reported});
    return table;
}

int32_t QelModules_Start(const QelModuleTable& table) {
    using OnFailure = QelModuleRow::OnFailure;
    bool firstStarted = true;
    for (const QelModuleRow& row : table.first) {
        if (!row.start() && row.onFailure != OnFailure::NoResult) {
            firstStarted = false;
            break;
        }
    }
    if (table.taskSettings) table.taskSettings(firstStarted);
    if (!firstStarted) return -1;
    for (const QelModuleRow& row : table.rest) {
        if (row.start() || row.onFailure == OnFailure::NoResult) continue;
        if (row.onFailure == OnFailure::Reported)
            QUILLET_LOG(Root(), Level::Error, "Failed to start modules");
        return -1;
    }
    return 0;
}

void Qel_RemovePidFile() {
    try {
        Ref<Quillet::System::File> file;
        Quillet::System::GetSystemFactory()->CreateFile(g_pidFile, file);
        if (file->Exists()) file->Delete();
    } catch (const Quillet::Exception&) {
    }
}

void Qel_Shutdown(bool stopping) {
    Qel_RemovePidFile();
    if (stopping) {
        QUILLET_LOG(Root(), Level::Info, "Shutting down now");
        Quillet::System::QuickExit(1);
    }
    QUILLET_LOG(Root(), Level::Info, "Initiating shutting down");
    Quillet::Service::GetApp()->StopThreadPool();
}

int32_t Qel_Main() {
    return Qel_Main(QelModules_Table(), QelPaths::kPidFile);
}

int32_t Qel_Main(const QelModuleTable& table, const std::string& pidFile) {
    g_pidFile = pidFile;
    WritePidFile();
    Quillet::ScopeGuard pidFileGuard(&Qel_RemovePidFile);
    QUILLET_LOG(Root(), Level::Info, "[Qel_Main] Starting %1 %2", kQelProductName,
                QelVersionText());
    try {
        if (QelModules_Start(table) != 0) return -1;
        Ref<Quillet::System::ResourceChecker> memory, handles;
        StartResourceCheckers(memory, handles);
        Quillet::Service::App* app = Quillet::Service::GetApp();
        app->RunMainThreadQueue();
        memory->Stop();
        Qel_Shutdown(app->GetThreadPool()->IsShutdownInitiated());
        KvxOstik::Stop();
        app->Shutdown();
        return 0;
    } catch (const std::exception& e) {
        // Core-library exceptions and standard ones alike carry their text.
        QUILLET_LOG(Root(), Level::Error, "[Qel_main] Unhandled exception: %1", e.what());
        return -1;
    }
}
