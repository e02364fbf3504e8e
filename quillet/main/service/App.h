#pragma once
// The service application: the one object per process that owns the
// configuration, the logging set-up, the thread pool, the channel manager,
// the plug-ins and a table of named services, and that ends the process.
//
// Start-up: SetProductInfo, then InitApp (defaults, configuration file);
// afterwards everything reaches the App through GetApp and reads its
// settings through GetConfig, with a default at each place of use. The run
// routine serves RunMainThreadQueue and ends the process through Shutdown.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quillet/main/service/ChannelManager.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/SharedLibrary.h"

namespace Quillet {
class SessionPool;
}  // namespace Quillet

namespace Quillet::System {
class ThreadPool;
}  // namespace Quillet::System

namespace Quillet::Service {

class Config;
class Logger;
class Plugin;

struct ProductInfo {
    std::string name;
    std::string version;
    uint32_t buildNumber = 0;
    uint32_t productCode = 1;
};

struct DebugSettings {
    bool prefetchSymbols = false;
    bool prefetchCoreDumpLibs = false;
    bool resolveSymbols = false;
    int32_t exceptionBacktraceLogSize = 64;
    // The innermost frames every captured backtrace shares.
    std::vector<uint64_t> frames;
};

class App : public virtual Object {
public:
    using PluginEntry = std::pair<Ref<Plugin>, Ref<System::SharedLibrary>>;
    using PluginMap = std::map<std::string, PluginEntry>;
    using ServiceMap = std::map<std::string, Ref<Object>>;

    // Once, on the main thread. A wrongly typed setting lets the
    // configuration's NumberFormatException out; the App stays published
    // but not initialised.
    virtual void Init(Config* config) = 0;
    virtual Logger* GetLogger() = 0;
    // The process thread pool; not counted for the caller.
    virtual System::ThreadPool* GetThreadPool() = 0;
    virtual Config* GetConfig() = 0;
    // The pool Init created; null when the session layer did not register.
    virtual SessionPool* GetSessionPool() = 0;

    virtual void LoadPlugins() = 0;
    virtual void PreparePlugins() = 0;
    virtual void StartPlugins() = 0;
    // Loads one library (empty path: the program) and registers the plug-in
    // its entry creates; AlreadyExistsException for a name already loaded.
    virtual void LoadPlugin(const std::string& path, const std::string& entryName,
                            Ref<Plugin>& out) = 0;
    virtual void GetPlugins(PluginMap& out) = 0;

    // AlreadyExistsException when the name is taken.
    virtual void RegisterService(const std::string& name, Object* object) = 0;
    virtual bool UnregisterService(const std::string& name) = 0;
    // Clears out when the name is absent.
    virtual bool GetService(const std::string& name, Ref<Object>& out) = 0;
    virtual void GetServices(ServiceMap& out) = 0;

    virtual void CreateChannelReader(const std::string& path,
                                     const ChannelManager::Callback& callback, bool tree,
                                     Ref<ChannelManager::ReaderImpl>& out) = 0;
    virtual void CreateChannelWriter(const std::string& path,
                                     Ref<ChannelManager::WriterImpl>& out) = 0;

    // Serves the pool's main-thread queue until the pool stops.
    virtual void RunMainThreadQueue() = 0;
    virtual void SetExitCode(int32_t code) = 0;
    virtual int32_t GetExitCode() = 0;
    virtual void StopThreadPool() = 0;
    // Shuts the plug-ins down, waits for the pool's threads for
    // "app/shutdownWaitTimeInSecs" (15) and quick-exits with the exit code;
    // returns, with true, only when a shutdown had already started.
    virtual bool Shutdown() = 0;
    virtual ProductInfo GetProductInfo() = 0;
    virtual System::DateTime GetStartTime() = 0;

protected:
    ~App() = default;
};

// The product record the App captures; the first call's values stay.
void SetProductInfo(const ProductInfo& info);
// Publishes a new App; AlreadyInitializedException when one exists.
void CreateApp();
// CreateApp, loads the XML configuration file at path with defaults (may be
// null) as its defaults tree, Init, then loads, prepares and starts the
// plug-ins. Exceptions reach the caller.
void InitApp(Config* defaults, const std::string& path);
// The in-memory configuration of start-up defaults handed to InitApp.
void CreateStartupConfig(Ref<Config>& out);
App* GetApp();
bool IsAppInitialized();
DebugSettings& GetDebugSettings();
// Called at the end of Init; a second call replaces the first.
void SetAppPostInitHook(void (*hook)());

// What Init and Shutdown start and stop of the layers above the App, which
// register here before InitApp: the session pool (that layer keeps it for the
// life of the process), the stack tracer and impersonation. Init refuses
// "quillet/useStackTracer" and "quillet/impersonate" without their hooks.
struct AppLayerHooks {
    SessionPool* (*createSessionPool)() = nullptr;
    void (*enableStackTracer)() = nullptr;
    void (*initImpersonation)() = nullptr;
    void (*shutdownImpersonation)() = nullptr;
};
void SetAppLayerHooks(const AppLayerHooks& hooks);

}  // namespace Quillet::Service
