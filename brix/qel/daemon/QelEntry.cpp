/*
 * Takes the process from its command line to a running agent. QelEntry_Main registers the types
 * and installs the crash and signal handlers before it reads the option, so they cover each mode;
 * without an option it goes through Kvxd_EarlyInit and then hands over to Qel_Main. The early
 * steps build on each other: the configuration is loaded before the settings are read, and the log
 * is set up before the steps that report through it. A configuration or log directory that stops
 * the start is reported on stderr as well.
 */
#include "brix/qel/daemon/QelEntry.h"

#include <malloc.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bindings/SchemaRegistration.h"
#include "brix/qel/daemon/QelMain.h"
#include "brix/qel/common/QelPaths.h"
#include "brix/qel/daemon/QelUpgrade.h"
#include "brix/qel/common/QelVellumkit.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxConfig.h"
#include "lib/file/file.h"
#include "lib/misc/featureState.h"
#include "ostik/rpc/FeatureSwitch.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/ssl/SSLInit.h"
#include "quillet/system/CrashReport.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"

namespace Level = Quillet::Service::Level;

namespace {

Quillet::Service::Logger* Root() {
    return Quillet::Service::GetDefaultLogger();
}

void WriteOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// No flags are set, SA_RESTART among them, so a blocking system call interrupted by one of these
// signals can fail with EINTR instead of resuming. A failure goes to syslog because the handlers
// are installed before the agent's log is set up.
void InstallHandler(int signal, void (*handler)(int), const char* failure) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (::sigaction(signal, &action, nullptr) != 0) ::syslog(LOG_ALERT, "%s", failure);
}

int RunUpgrade() {
    FeatureState_Init();
    // The library file is looked for first, so the switch is asked only where the file exists.
    // Each outcome leaves through std::exit; the int return type just fits the caller's return
    // statement.
    if (!File_Exists(QelPaths::kVellumkitLibrary)) std::exit(1);
    if (!QelVellumkit::IntegrationSwitchOn()) std::exit(1);
    std::exit(QelUpgrade().Run() ? 0 : 2);
}

Quillet::Service::ProductInfo Product() {
    Quillet::Service::ProductInfo product;
    product.name = kQelProductName;
    product.version = QEL_VERSION;
    // Text that does not begin with a number gives 0, with no error.
    product.buildNumber =
        static_cast<uint32_t>(std::strtoul(QEL_BUILD_NUMBER, nullptr, 10));
    return product;
}

void SetMmapThreshold() {
    int64_t kb = KvxConfig::GetLong(32, "qel.mmapThresholdInKB");
    if (kb < 4) {
        QUILLET_LOG(Root(), Level::Warning,
                    "[Kvxd_EarlyInit] Ignoring too low mmap threshold: %1", kb);
        kb = 4;
    }
    // mallopt takes the bytes as an int, so the cap keeps the product in range: 2,097,151 KB gives
    // 2,147,482,624 bytes, just under INT32_MAX. At the low end a setting of 2 has been raised to
    // 4 and gives 4,096 bytes.
    if (kb > INT32_MAX / 1024) kb = INT32_MAX / 1024;
    // Setting the threshold also switches off glibc's own adjustment of it, so it stays at this
    // value. mallopt answers 1 on success and 0 on failure, which is the ret in the log line.
    const int result = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kb * 1024));
    QUILLET_LOG(Root(), Level::Info,
                "[Kvxd_EarlyInit] Setting malloc mmap threshold to %1 KB (ret=%2)", kb,
                result);
}

}  // namespace

// Only sets a flag: the signal may interrupt code that holds a lock, and logging or allocating
// here could then deadlock.
void Qel_DumpSignalHandler(int) {
    QelDumpRequested = 1;
}

void Qel_TermSignalHandler(int) {
    Quillet::System::QuickExit(0);
}

void Qel_InstallSignalHandlers() {
    InstallHandler(SIGUSR2, &Qel_DumpSignalHandler, "Failed to register SIGUSR2 handler");
    InstallHandler(SIGTERM, &Qel_TermSignalHandler, "Failed to register SIGTERM handler");
}

bool Kvxd_EarlyInit(bool full) {
    QelPaths::SetConfigDirectory(QelPaths::kConfigDirectory);
    const std::string configPath = QelPaths::GetConfigPath("qel.cfg");
    if (File_Exists(QelPaths::kSimulatorMarker)) {
        QUILLET_LOG(Root(), Level::Info, "[Kvxd_EarlyInit] Running in Korv simulator");
        QelSimulatorMode = 1;
    }
    if (!full) return true;
    // Before the first threads: the agent's threads allocate little and
    // briefly (small blocks come from each thread's own cache), and every
    // arena keeps what a burst freed in it for itself. One per thread left
    // about 10 MB behind after a failover of 1,000 VMs; one for all holds
    // about 2 MB less than two with 5,000 VMs, and 2-4 MB less after
    // their failover.
    ::mallopt(M_ARENA_MAX, 1);

    // The defaults have to be complete before KvxCommon_Init, which receives them along with the
    // path of qel.cfg.
    Quillet::Ref<Quillet::Service::Config> defaults;
    Quillet::Service::CreateStartupConfig(defaults);
    Quillet::Ref<Quillet::Service::Config::View> view;
    defaults->GetRootView(view);
    view->Set("log/name", "qel");
    view->Set("log/directory", QelPaths::GetLogDirectory());
    view->SetInt("quillet/threadPool/ThreadStackSizeKb", 128);
    std::string failure;
    if (!KvxCommon_Init(Product(), configPath, defaults.GetPtr(), &failure)) {
        QUILLET_LOG(Root(), Level::Error, "[Kvxd_EarlyInit] Failed to init quillet");
        // The log's file is named by the configuration that did not load:
        // the reason would reach nobody but the in-memory early log.
        const std::string line = failure.substr(0, failure.find('\n'));
        // A reason without a line break is printed whole, since find then gives npos and substr
        // takes everything.
        std::fprintf(stderr, "qel: cannot start: %s\n", line.c_str());
        return false;
    }
    // The log set-up makes a missing directory; one it could not make leaves
    // the agent without a log, which its warning went to.
    const std::string logDirectory = QelPaths::GetLogDirectory();
    if (KvxConfig::GetBool(true, "log.outputToFiles") && !logDirectory.empty()) {
        std::error_code error;
        if (!std::filesystem::is_directory(logDirectory, error)) {
            // Called for its error code, so that the message can say why the directory is not
            // there.
            std::filesystem::create_directories(logDirectory, error);
            std::fprintf(stderr, "qel: cannot start: cannot make the log directory %s: %s\n",
                         logDirectory.c_str(),
                         error ? error.message().c_str() : "not a directory");
            return false;
        }
    }
    const std::string sslDirectory = QelPaths::GetSystemConfigPath("ssl");
    KvxCommon_InitSsl(sslDirectory);
    if (!KvxLog_Init(kQelProductName)) return false;
    // Has to follow KvxCommon_Init and KvxLog_Init, as it reads the loaded configuration and logs
    // the value it set.
    SetMmapThreshold();
    QUILLET_LOG(Root(), Level::Info, "[Kvxd_EarlyInit] configFilePath = %1", configPath);
    const std::string caFile = sslDirectory + "/castore.pem";
    if (File_Exists(caFile.c_str())) {
        QUILLET_LOG(Root(), Level::Info, "[Kvxd_EarlyInit] Verify client-side CA file.");
        // A CA file that is refused with a core-library exception costs a warning, not the start;
        // the SSL contexts are created all the same.
        try {
            Quillet::Ssl::SetCAFileAndPath(caFile, "");
        } catch (const Quillet::Exception&) {
            QUILLET_LOG(Root(), Level::Warning,
                        "[Kvxd_EarlyInit] Failed to verify client-side CA file");
        }
    }
    KvxCommon_CreateSslContexts();
    return true;
}

int QelEntry_Main(int argc, char** argv) {
    Ostik::InstallFeatureSwitch();
    Bindings::RegisterAllSchemaModules();
    Ostik::EnableClientVersionNegotiation();
    // The name and directory are given before the crash handlers go in, so a crash right after
    // their installation already finds them.
    Quillet::System::SetCrashReportInfo(argv[0], QelPaths::GetLogDirectory());
    Quillet::System::InstallCrashHandlers();
    Qel_InstallSignalHandlers();

    // getopt is called once, so only the first option counts: "-v -u" prints the version and ends.
    // A command line without options gives -1, even when it holds other words.
    switch (::getopt(argc, argv, "vu")) {
        case -1:
            if (!Kvxd_EarlyInit(true)) return -1;
            // Qel_Main has returned by the time QuickExit runs, so its PID-file guard has done its
            // work. QuickExit does not come back, which is why the case needs no break.
            Quillet::System::QuickExit(Qel_Main());
        case 'v':
            WriteOut(std::string(kQelProductName) + " " + QelVersionText() + "\n");
            std::exit(0);
        case 'u':
            return RunUpgrade();
        default:
            WriteOut("Usage: " + std::string(argv[0]) + " [FLAGS]\n");
            WriteOut("Flags:\n");
            WriteOut("      -v             Print the version number to stdout\n");
            return -1;
    }
}
