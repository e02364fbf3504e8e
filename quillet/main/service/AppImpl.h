#pragma once
// The App's implementation. Init runs once on the main thread, before other
// threads use the App; the App's mutex guards the service and plug-in tables.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "quillet/main/config/Config.h"
#include "quillet/main/config/ViewSettingSource.h"
#include "quillet/main/service/App.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/ThreadPool.h"

namespace Quillet::Service {

class AppImpl final : public App, public System::LockableObjectImpl {
public:
    AppImpl();
    ~AppImpl() override;

    void Init(Config* config) override;
    Logger* GetLogger() override { return _logger.GetPtr(); }
    System::ThreadPool* GetThreadPool() override { return _threadPool.GetPtr(); }
    Config* GetConfig() override { return _config.GetPtr(); }
    SessionPool* GetSessionPool() override { return _sessionPool; }

    void LoadPlugins() override;
    void PreparePlugins() override;
    void StartPlugins() override;
    void LoadPlugin(const std::string& path, const std::string& entryName,
                    Ref<Plugin>& out) override;
    void GetPlugins(PluginMap& out) override;

    void RegisterService(const std::string& name, Object* object) override;
    bool UnregisterService(const std::string& name) override;
    bool GetService(const std::string& name, Ref<Object>& out) override;
    void GetServices(ServiceMap& out) override;

    void CreateChannelReader(const std::string& path, const ChannelManager::Callback& callback,
                             bool tree, Ref<ChannelManager::ReaderImpl>& out) override;
    void CreateChannelWriter(const std::string& path,
                             Ref<ChannelManager::WriterImpl>& out) override;

    void RunMainThreadQueue() override;
    void SetExitCode(int32_t code) override { _exitCode.store(code); }
    int32_t GetExitCode() override { return _exitCode.load(); }
    void StopThreadPool() override;
    bool Shutdown() override;
    ProductInfo GetProductInfo() override { return _productInfo; }
    System::DateTime GetStartTime() override { return _startTime; }

    // The standard form, then "Channel Manager:" and the manager's dump.
    std::string ToString() const override;

    uint32_t GetState() const { return _state.load(); }

    // Runs when the process ends through exit instead of QuickExit.
    static void QuickExitAtExitHandler(int status, void* unused);
    // Installed as the allocator's failure handler by Init.
    static void OutOfMemoryHandler();

    // The plug-in order: name after everything it requires, depth first;
    // a cycle raises Exception "Cyclic plugin dependency detected.", a
    // requirement outside names NotFoundException "Missing required plugin.".
    void ResolvePluginOrder(const std::string& name, const std::vector<std::string>& names,
                            std::vector<std::string>& visiting, std::vector<std::string>& order);

private:
    void ReadDebugSettings();
    void CheckOwnPanic();
    void InitLogging();
    // The program name and directory of crash reports, from "log/" and "panic/".
    void ConfigureCrashReportInfo();
    void ChangeWorkingDirectory();
    void InstallOutOfMemoryHandler();
    void CreateThreadPool();
    void ReadExitPolicy();
    // The library file of a plug-in, which must lie inside the plug-in base
    // directory; InvalidArgumentException otherwise.
    std::string ResolvePluginPath(const std::string& baseDir, const std::string& path);

    Ref<System::ThreadPool> _threadPool;
    Ref<Logger> _logger;
    Ref<Config> _config;
    Ref<Config::View> _rootView;
    // The core runtime reads the configuration through these.
    std::unique_ptr<ViewSettingSource> _rootSettings;
    std::unique_ptr<ViewSettingSource> _poolSettings;
    PluginMap _plugins;
    ServiceMap _services;
    std::vector<Ref<Plugin>> _loadedPlugins;
    Ref<ChannelManager> _channelManager;
    ProductInfo _productInfo;
    std::atomic<uint32_t> _state{0};  // 0 constructed, 1 initialising, 2 initialised
    SessionPool* _sessionPool = nullptr;  // kept alive by the session layer
    bool _impersonating = false;
    std::atomic<int32_t> _exitCode{0};
    System::DateTime _startTime;
};

// Logs /proc/meminfo, /proc/self/limits, /proc/self/maps and every
// /proc/PID/smaps at error.
void DumpMemoryInfo();
// False, silently, when the file cannot be opened.
bool DumpFileToLog(const char* path);

}  // namespace Quillet::Service
