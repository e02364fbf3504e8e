#include "brix/qel/common/QelPaths.h"

#include <mutex>

#include "kvx/common/KvxConfig.h"
#include "quillet/main/service/App.h"
#include "quillet/system/LogOutput.h"

volatile unsigned char QelDumpRequested = 0;
unsigned char QelSimulatorMode = 0;

const char kQelProductName[] = "Tolvex Qelvar Availability Agent";

std::string QelVersionText() {
    return std::string(QEL_VERSION) + " build-" + QEL_BUILD_NUMBER;
}

namespace QelPaths {

namespace {
std::mutex g_lock;
std::string g_configDirectory;
}  // namespace

std::string GetInstallDirectory() {
    return "/opt/tolvex/qel/qel/";
}

void SetConfigDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_configDirectory = directory;
    if (!g_configDirectory.empty() && g_configDirectory.back() != '/')
        g_configDirectory += '/';
}

std::string GetConfigDirectory() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_configDirectory;
}

std::string GetConfigPath(const std::string& fileName) {
    return GetConfigDirectory() + fileName;
}

std::string GetSystemConfigPath(const std::string& name) {
    return "/etc/tolvex/" + name;
}

std::string GetLogDirectory() {
    if (Quillet::Service::IsAppInitialized()) {
        std::string directory;
        KvxConfig::GetString(directory, "log.directory");
        if (!directory.empty()) return directory;
    }
    return Quillet::System::GetDefaultLogPath("qel");
}

}  // namespace QelPaths
