#include "quillet/main/service/AppImpl.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "quillet/main/config/GzippedFile.h"
#include "quillet/main/config/TcpKeepAliveSettings.h"
#include "quillet/main/config/XmlConfig.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/main/service/Plugin.h"
#include "quillet/main/xml/XMLParser.h"
#include "lib/misc/productState.h"
#include "quillet/system/Backtrace.h"
#include "quillet/system/CrashReport.h"
#include "quillet/system/Exception.h"
#include "quillet/system/File.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/LogSetup.h"
#include "quillet/system/Panic.h"
#include "quillet/system/Reaper.h"
#include "quillet/system/RolloverLogWriter.h"
#include "quillet/system/SharedLibrary.h"
#include "quillet/system/SysCommand.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/Thread.h"
#include "quillet/system/ThreadPool.h"

namespace Quillet::Service {

namespace {

std::atomic<App*> g_app{nullptr};
std::atomic<void (*)()> g_postInitHook{nullptr};

// Written during single-threaded start-up only.
AppLayerHooks& LayerHooks() {
    static AppLayerHooks hooks;
    return hooks;
}
std::atomic<bool> g_alertOnMissingQuickExit{true};
std::atomic<bool> g_quickExitInAtExit{true};
std::atomic<bool> g_shutdownStarted{false};
std::atomic<uint32_t> g_outOfMemoryEntries{0};
std::atomic<int64_t> g_outOfMemoryThread{0};

// The product record, set before the App exists; the first call's values stay.
System::Mutex g_productLock;
bool g_productSet = false;
ProductInfo* g_product = nullptr;

ProductInfo CurrentProductInfo() {
    System::Locker hold(g_productLock);
    if (g_productSet) return *g_product;
    ProductInfo unset;
    unset.version = "e.x.p";
    return unset;
}

void RegisterStartupCreators() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterGzippedFileCreators();
        System::RegisterSharedLibraryCreator();
        System::RegisterThreadPoolFair();
        System::RegisterFileCreators();
        System::RegisterSysCommandCreator();
        // Completions and time-outs of asynchronous commands run on the App's pool.
        System::SetCommandPoolSource([]() -> System::ThreadPool* {
            return GetApp() ? GetApp()->GetThreadPool() : nullptr;
        });
        // A creator set before the App (a test's) stays.
        if (!System::GetSystemFactoryCreators().rolloverLogWriter) {
            System::RegisterRolloverLogWriterCreator();
        }
    });
}

bool XmlDocConfigSource(Ref<Config>& out) {
    App* app = GetApp();
    if (!app || !IsAppInitialized()) return false;
    out = app->GetConfig();
    return static_cast<bool>(out);
}

std::string LogHeaderText(const ProductInfo& product, const System::DateTime& started) {
    char nowDate[16], nowTime[16], startDate[16], startTime[16];
    System::DateTime now = System::GetLocalTimeNow();
    now.FormatDate(nowDate, sizeof nowDate);
    now.FormatTime(nowTime, sizeof nowTime);
    started.FormatDate(startDate, sizeof startDate);
    started.FormatTime(startTime, sizeof startTime);
    std::string section =
        FormatString("Section for %1, pid=%2, version=%3, build=%4, option=%5\n", product.name,
                     static_cast<int32_t>(::getpid()), product.version, product.buildNumber,
                     "Release");
    return FormatString("%1T%2%3 - time the service was last started %4T%5%6, %7",
                        static_cast<const char*>(nowDate), static_cast<const char*>(nowTime),
                        now.FormatZone(), static_cast<const char*>(startDate),
                        static_cast<const char*>(startTime), started.FormatZone(), section);
}

// Two exceptions made at two places: the frames their backtraces share from
// the innermost on are those of the capture machinery.
__attribute__((noinline)) Ref<System::Backtrace> BacktraceAtFirstPlace() {
    Exception e("one");
    return e.GetBacktrace();
}
__attribute__((noinline)) Ref<System::Backtrace> BacktraceAtSecondPlace() {
    Exception e("two");
    return e.GetBacktrace();
}

}  // namespace

// ---- free functions ----

void SetProductInfo(const ProductInfo& info) {
    System::Locker hold(g_productLock);
    if (g_productSet) return;
    g_product = new ProductInfo(info);  // kept for the life of the process
    g_productSet = true;
    ProductState_Set(info.productCode, info.name.c_str(), info.version.c_str(), info.buildNumber);
}

void CreateApp() {
    RegisterStartupCreators();
    Ref<AppImpl> app(new AppImpl());
    App* expected = nullptr;
    if (!g_app.compare_exchange_strong(expected, app.GetPtr())) throw AlreadyInitializedException();
    app.Release();  // the process keeps this reference
}

void InitApp(Config* defaults, const std::string& path) {
    CreateApp();
    Ref<App> app(GetApp());
    Ref<Config> config;
    CreateXmlFileConfig(path, -1, 0, config);
    config->Load();
    if (defaults) {
        Ref<Config::View> defaultsRoot;
        defaults->GetRootView(defaultsRoot);
        SetConfigDefaults(config.GetPtr(), defaultsRoot.GetPtr());
    }
    app->Init(config.GetPtr());
    app->LoadPlugins();
    app->PreparePlugins();
    app->StartPlugins();
}

void CreateStartupConfig(Ref<Config>& out) { CreateScratchConfig(out); }

App* GetApp() { return g_app.load(std::memory_order_acquire); }

bool IsAppInitialized() {
    auto* app = dynamic_cast<AppImpl*>(GetApp());
    return app && app->GetState() == 2;
}

DebugSettings& GetDebugSettings() {
    static DebugSettings* settings = new DebugSettings();
    return *settings;
}

void SetAppPostInitHook(void (*hook)()) { g_postInitHook.store(hook); }

void SetAppLayerHooks(const AppLayerHooks& hooks) { LayerHooks() = hooks; }

// ---- the App ----

AppImpl::AppImpl()
    : _productInfo(CurrentProductInfo()), _startTime(System::GetLocalTimeNow()) {}

AppImpl::~AppImpl() = default;

void AppImpl::ReadDebugSettings() {
    Ref<Config::View> debug;
    if (!_rootView->GetView("quillet/debug", debug)) return;
    DebugSettings& settings = GetDebugSettings();
    debug->GetBool("prefetchSymbols", settings.prefetchSymbols);
    debug->GetBool("prefetchCoreDumpLibs", settings.prefetchCoreDumpLibs);
    debug->GetBool("resolveSymbols", settings.resolveSymbols);
    System::SetResolveSymbols(settings.resolveSymbols);
    debug->GetInt("exceptionBacktraceLogSize", settings.exceptionBacktraceLogSize);
    SetExceptionBacktraceLogSize(settings.exceptionBacktraceLogSize);
    if (settings.prefetchSymbols) System::DebugSymbols::EnsureInitialized();
    if (settings.exceptionBacktraceLogSize < 1) return;
    Ref<System::Backtrace> first = BacktraceAtFirstPlace();
    Ref<System::Backtrace> second = BacktraceAtSecondPlace();
    if (!first || !second) return;
    const System::BacktraceFrames& a = first->GetFrames();
    const System::BacktraceFrames& b = second->GetFrames();
    for (uint32_t i = 0; i < a.count && i < b.count && a.addresses[i] == b.addresses[i]; ++i) {
        settings.frames.push_back(a.addresses[i]);
    }
    SetSharedExceptionFrames(settings.frames);
}

void AppImpl::CheckOwnPanic() {
    bool enforce = true;
    _rootView->GetBool("quillet/crashhandling/enforceOwnPanic", enforce);
    if (!enforce) return;
    void* resolved = ::dlsym(RTLD_DEFAULT, "_Z5PanicPKcz");
    if (resolved && resolved != reinterpret_cast<void*>(&::Panic)) {
        System::Panic(
            "Quillet Panic() is hidden by another shared library. Fix your build, so that "
            "Quillet is linked before any other providers of Panic().");
    }
}

void AppImpl::InitLogging() {
    LogSetupProduct product;
    product.name = _productInfo.name;
    product.version = _productInfo.version;
    product.build = FormatString("build-%1", _productInfo.buildNumber);
    ProductInfo info = _productInfo;
    System::DateTime started = _startTime;
    product.writeHeader = [info, started](Writer& writer) {
        std::string header = LogHeaderText(info, started);
        writer.Write(header.data(), static_cast<int32_t>(header.size()));
    };
    SetupLogging(*_rootSettings, product);
    _logger = GetDefaultLogger();
}

void AppImpl::ConfigureCrashReportInfo() {
    std::string name = "quilletApp", directory;
    bool outputToFiles = true, panicDirectory = false;
    try {
        _rootView->GetBool("log/outputToFiles", outputToFiles);
        _rootView->GetString("log/directory", directory);
        _rootView->GetString("log/name", name);
        panicDirectory = _rootView->GetString("panic/directory", directory);
        _rootView->GetString("panic/name", name);
    } catch (const Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Warning,
                    "Encountered errors while reading log/panic parameters:\nException: %1", e);
    }
    if ((outputToFiles || panicDirectory) && !directory.empty()) {
        System::SetCrashReportInfo(name, directory);
    }
}

void AppImpl::ChangeWorkingDirectory() {
    std::string directory;
    if (_rootView->GetString("workingDir", directory)) {
        if (::chdir(directory.c_str()) != 0) {
            SystemException e(errno);
            QUILLET_LOG(_logger.GetPtr(), Level::Error,
                        "Failed to set the current working directory: %1, %2", directory, e);
        }
    }
    if (_logger->IsEnabled(Level::Info)) {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer)) {
            Log(_logger.GetPtr(), Level::Info, "Current working directory: %1",
                static_cast<const char*>(buffer));
        }
    }
    if (GetDebugSettings().prefetchCoreDumpLibs) {
        QUILLET_LOG(_logger.GetPtr(), Level::Warning,
                    "Prefetching core dump libs. A core dump may be created in the process.");
        System::DumpCore();
    }
}

void AppImpl::InstallOutOfMemoryHandler() {
    bool panicOnNewFailure = true;
    try {
        _rootView->GetBool("panicOnNewFailure", panicOnNewFailure);
    } catch (const Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Warning,
                    "Encountered errors while reading panicOnNewFailure parameter: %1\n assuming "
                    "default value (%2)",
                    e, panicOnNewFailure);
    }
    if (panicOnNewFailure) std::set_new_handler(&AppImpl::OutOfMemoryHandler);
}

void AppImpl::CreateThreadPool() {
    // Worker threads count into their own builders and merge when they leave.
    System::AddThreadHooks(&PerfCounter::AttachThreadCounters,
                           &PerfCounter::DetachThreadCounters);
    Ref<Config::View> section;
    if (_rootView->GetView("quillet/threadPool", section)) {
        _poolSettings = std::make_unique<ViewSettingSource>(section.GetPtr());
    }
    System::GetSystemFactory()->CreateThreadPool(_poolSettings.get(), _threadPool);
    _threadPool->EnlistThread();
    System::GetThreadPoolRecord().mainThread = 1;
}

void AppImpl::ReadExitPolicy() {
    bool alert = true, quickExit = true;
    _rootView->GetBool("quillet/alertOnMissingQuickExit", alert);
    _rootView->GetBool("quillet/quickExitInAtExit", quickExit);
    g_alertOnMissingQuickExit.store(alert);
    g_quickExitInAtExit.store(quickExit);
    ::on_exit(&AppImpl::QuickExitAtExitHandler, nullptr);
}

void AppImpl::Init(Config* config) {
    _state.store(1);
    _config = config;
    _config->GetRootView(_rootView);
    _rootSettings = std::make_unique<ViewSettingSource>(_rootView.GetPtr());
    _logger = GetDefaultLogger();

    bool mallocGuards = false;
    _rootView->GetBool("quillet/useMallocGuards", mallocGuards);
    if (mallocGuards) {
        if (::mallopt(M_PERTURB, 135) == 1) {
            QUILLET_LOG(_logger.GetPtr(), Level::Info, "Glibc malloc guards enabled.");
        } else {
            QUILLET_LOG(_logger.GetPtr(), Level::Info, "Failed to enable glibc malloc guards.");
        }
    } else {
        QUILLET_LOG(_logger.GetPtr(), Level::Info, "Glibc malloc guards disabled.");
    }

    ReadDebugSettings();

    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Initialized SystemFactory");
    LoadTcpKeepAliveSettings(_rootView.GetPtr());

    CheckOwnPanic();

    InitLogging();
    ConfigureCrashReportInfo();
    Xml::SetDocHandlerConfigSource(&XmlDocConfigSource);

    _channelManager = new ChannelManager([](std::function<void()> work) {
        System::ThreadPool* pool = GetApp() ? GetApp()->GetThreadPool() : nullptr;
        if (!pool) throw NotInitializedException("thread pool", "for channel delivery");
        pool->Enqueue(std::move(work));
    });
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Initialized channel manager");

    ChangeWorkingDirectory();
    InstallOutOfMemoryHandler();
    CreateThreadPool();

    const AppLayerHooks& hooks = LayerHooks();
    if (hooks.createSessionPool) _sessionPool = hooks.createSessionPool();

    // Features of layers this program does not have refuse to start rather
    // than run without them.
    bool stackTracer = false, impersonate = false;
    _rootView->GetBool("quillet/useStackTracer", stackTracer);
    if (stackTracer) {
        if (!hooks.enableStackTracer) {
            throw NotSupportedException("quillet/useStackTracer: Not Supported");
        }
        hooks.enableStackTracer();
    }
    _rootView->GetBool("quillet/impersonate", impersonate);
    if (impersonate) {
        if (!hooks.initImpersonation) {
            throw NotSupportedException("quillet/impersonate: Not Supported");
        }
        hooks.initImpersonation();
        _impersonating = true;
    }

    bool sysCommand = true;
    _rootView->GetBool("quillet/sysCommand/enable", sysCommand);
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Syscommand enabled: %1", sysCommand);
    if (sysCommand) System::ReaperMgr::InitializeReaper(_threadPool.GetPtr());

    ReadExitPolicy();

    _state.store(2);
    System::SetDefaultLogPathSettings(_rootSettings.get());
    if (void (*hook)() = g_postInitHook.load()) hook();
}

void AppImpl::RegisterService(const std::string& name, Object* object) {
    System::Locker hold(*this);
    if (_services.count(name)) throw AlreadyExistsException();
    _services.emplace(name, Ref<Object>(object));
}

bool AppImpl::UnregisterService(const std::string& name) {
    Ref<Object> removed;  // released after the lock
    System::Locker hold(*this);
    auto it = _services.find(name);
    if (it == _services.end()) return false;
    removed = std::move(it->second);
    _services.erase(it);
    return true;
}

bool AppImpl::GetService(const std::string& name, Ref<Object>& out) {
    System::Locker hold(*this);
    auto it = _services.find(name);
    if (it == _services.end()) {
        out = nullptr;
        return false;
    }
    out = it->second;
    return true;
}

void AppImpl::GetServices(ServiceMap& out) {
    System::Locker hold(*this);
    out = _services;
}

void AppImpl::CreateChannelReader(const std::string& path,
                                  const ChannelManager::Callback& callback, bool tree,
                                  Ref<ChannelManager::ReaderImpl>& out) {
    if (!_channelManager) throw NotInitializedException("App", "channel manager");
    _channelManager->CreateReader(path, callback, tree, out);
}

void AppImpl::CreateChannelWriter(const std::string& path,
                                  Ref<ChannelManager::WriterImpl>& out) {
    if (!_channelManager) throw NotInitializedException("App", "channel manager");
    _channelManager->CreateWriter(path, out);
}

void AppImpl::RunMainThreadQueue() {
    if (!_threadPool) throw NotInitializedException("App", "thread pool");
    _threadPool->RunMainThreadQueue();
}

void AppImpl::StopThreadPool() {
    if (_threadPool) _threadPool->Shutdown();
}

bool AppImpl::Shutdown() {
    if (g_shutdownStarted.exchange(true)) return true;
    int32_t waitSecs = 15;
    if (_rootView) _rootView->GetInt("app/shutdownWaitTimeInSecs", waitSecs);
    for (auto& [name, entry] : _plugins) {
        while (!entry.first->Shutdown(1000000)) {
        }
    }
    if (_threadPool) {
        // The pool's threads leave only once it stops; running work gets the
        // wait to finish.
        if (!_threadPool->IsShutdownInitiated()) _threadPool->Shutdown();
        _threadPool->WaitForThreads(static_cast<int64_t>(waitSecs) * 1000000);
    }
    _plugins.clear();
    if (_threadPool) _threadPool->DelistThread();
    if (_impersonating) {
        if (LayerHooks().shutdownImpersonation) LayerHooks().shutdownImpersonation();
        _impersonating = false;
    }
    System::QuickExit(_exitCode.load());
}

std::string AppImpl::ToString() const {
    std::string text = ObjectImpl::ToString();
    text += "\nChannel Manager:\n";
    if (_channelManager) text += _channelManager->ToString();
    return text;
}

void AppImpl::QuickExitAtExitHandler(int status, void*) {
    Logger* logger = GetDefaultLogger();
    if (g_alertOnMissingQuickExit.load() && logger->IsEnabled(Level::Warning)) {
        // The status exit() was given is kept: a failure must not end as 0.
        if (status == 0) {
            Log(logger, Level::Warning,
                "This application is not using QuickExit(). The exit code will be set to 0.");
        } else {
            Log(logger, Level::Warning,
                "This application is not using QuickExit(). The exit code will be set to %1.",
                status);
        }
    }
    if (g_quickExitInAtExit.load()) System::QuickExit(status);
}

// ---- allocation failure ----

void AppImpl::OutOfMemoryHandler() {
    uint32_t entry = g_outOfMemoryEntries.fetch_add(1);
    if (entry == 0) {
        g_outOfMemoryThread.store(System::GetThreadId());
        Logger* logger = GetDefaultLogger();
        if (logger->IsEnabled(Level::Error)) {
            Log(logger, Level::Error, "Unable to allocate memory");
        }
        DumpMemoryInfo();
        System::Panic("Unable to allocate memory");
    }
    if (g_outOfMemoryThread.load() == System::GetThreadId()) System::Abort();
    for (;;) ::usleep(999999);
}

namespace {
char g_dumpBuffer[4096];
}

bool DumpFileToLog(const char* path) {
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) return false;
    Logger* logger = GetDefaultLogger();
    Log(logger, Level::Error, "Dumping %1", path);
    for (;;) {
        ssize_t count = ::read(fd, g_dumpBuffer, sizeof g_dumpBuffer - 1);
        if (count < 0) {
            if (errno == EINTR) continue;
            Log(logger, Level::Error, "Read failed: %1", System::GetErrorText(errno));
            break;
        }
        if (count == 0) break;
        g_dumpBuffer[count] = '\0';
        Log(logger, Level::Error, "%1", static_cast<const char*>(g_dumpBuffer));
    }
    ::close(fd);
    return true;
}

void DumpMemoryInfo() {
    DumpFileToLog("/proc/meminfo");
    DumpFileToLog("/proc/self/limits");
    DumpFileToLog("/proc/self/maps");
    Logger* logger = GetDefaultLogger();
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        Log(logger, Level::Error, "Can't open /proc: %1", System::GetErrorText(errno));
        return;
    }
    char path[4096];
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(proc);
        if (!entry) {
            if (errno != 0) {
                Log(logger, Level::Error, "Couldn't readdir: %1", System::GetErrorText(errno));
            }
            break;
        }
        std::snprintf(path, sizeof path, "/proc/%s/smaps", entry->d_name);
        DumpFileToLog(path);
    }
    ::closedir(proc);
}

}  // namespace Quillet::Service
