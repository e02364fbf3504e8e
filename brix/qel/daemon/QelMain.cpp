/*
 * Runs the agent from its PID file to its exit status. Qel_Main writes the file, arms a guard that
 * removes it, starts the modules and the resource checkers, and then serves the main-thread queue
 * until that call returns. Qel_Shutdown then either ends the process at once or begins the orderly
 * stop, which Qel_Main completes. The PID file's path is shared state, set first in Qel_Main so
 * that the writer and the remover agree on it.
 */
#include "brix/qel/daemon/QelMain.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "brix/qel/common/QelPaths.h"
#include "brix/qel/common/QelVellumkit.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxOstik.h"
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

// A core-library failure here is only warned about, and the agent goes on without a PID file. The
// number is written without a line end.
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

// Clamps instead of truncating: a setting of 3,000,000 MB is 3,072,000,000 KB, above INT32_MAX,
// and a plain cast would make it a negative limit.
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
    // The megabyte settings are multiplied in 64 bits and clamped afterwards; the defaults of 200
    // and 250 become 204,800 and 256,000.
    memory->Init(ToLimit(periodSecs), ToLimit(warnMb * 1024), ToLimit(stopMb * 1024), 0);
    memory->Start();
    Quillet::System::CreateHandleChecker(handles);
    // Setting the limit sets the hard one too: the default is taken only
    // when it raises the limit, a configured value as it is.
    std::string configured;
    // Read as text just to learn whether the setting is there: GetLong gives 1024 both for an
    // unset value and for a configured 1024.
    KvxConfig::GetString(configured, "", "qel.maxFds");
    const int64_t maxFds = KvxConfig::GetLong(1024, "qel.maxFds");
    rlimit limit{};
    const bool raises = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                        limit.rlim_max != RLIM_INFINITY &&
                        maxFds > static_cast<int64_t>(limit.rlim_max);
    // With nothing configured, a hard limit of 512 makes this pass 1024, while one of 4096 makes
    // it pass 0. A configured 800 is passed in both cases.
    handles->Init(0, 0, 0, raises || !configured.empty() ? ToLimit(maxFds) : 0);
}

}  // namespace

void Qel_RaiseDescriptorLimit() {
    rlimit limit{};
    // An unreadable limit, or a soft one already at the hard one, leaves things as they are.
    // Raising the soft limit as far as the hard one needs no privilege.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
        QUILLET_LOG(Root(), Level::Info, "Raised the open-file limit from %1 to %2",
                    static_cast<uint64_t>(before), static_cast<uint64_t>(limit.rlim_max));
    else
        QUILLET_LOG(Root(), Level::Warning, "Failed to raise the open-file limit to %1: %2",
                    static_cast<uint64_t>(limit.rlim_max), std::strerror(errno));
}

int32_t QelModules_Start(const QelModuleTable& table) {
    using OnFailure = QelModuleRow::OnFailure;
    bool firstStarted = true;
    for (const QelModuleRow& row : table.first) {
        // start() comes first in the condition, so a NoResult row runs like the others and only
        // its answer is ignored. Rows that have already started are not undone when a later one
        // fails.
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
        // An orderly stop comes here twice, from Qel_Shutdown and then from the guard in Qel_Main;
        // the check lets the second call find nothing to do.
        if (file->Exists()) file->Delete();
    } catch (const Quillet::Exception&) {
    }
}

void Qel_Shutdown(bool stopping) {
    // Has to precede QuickExit, which ends the process without unwinding Qel_Main, so the guard
    // there would not run.
    Qel_RemovePidFile();
    if (stopping) {
        QUILLET_LOG(Root(), Level::Info, "Shutting down now");
        Quillet::System::QuickExit(1);
    }
    QUILLET_LOG(Root(), Level::Info, "Initiating shutting down");
    Quillet::Service::GetApp()->StopThreadPool();
}

int32_t Qel_Main(const QelModuleTable& table, const std::string& pidFile) {
    g_pidFile = pidFile;
    WritePidFile();
    // Stands outside the try block, so the file is removed on each return, after a failed start or
    // a caught exception too.
    Quillet::ScopeGuard pidFileGuard(&Qel_RemovePidFile);
    QUILLET_LOG(Root(), Level::Info, "[Qel_Main] Starting %1 %2", kQelProductName,
                QelVersionText());
    Qel_RaiseDescriptorLimit();
    try {
        if (QelModules_Start(table) != 0) return -1;
        Ref<Quillet::System::ResourceChecker> memory, handles;
        StartResourceCheckers(memory, handles);
        Quillet::Service::App* app = Quillet::Service::GetApp();
        app->RunMainThreadQueue();
        memory->Stop();
        // If the pool's shutdown was already initiated, this call ends the process with status 1
        // and the lines below are not reached. Otherwise the pool is stopped here, before the
        // adapters and the application.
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
