/*
 * Defines shared text constants and keeps the configuration directory behind a mutex, handing out
 * copies so a reader is unaffected by a later SetConfigDir.
 */
#include "kvx/common/KvxConstants.h"

#include <mutex>

namespace KvxConst {

const std::string ServiceAccount = "tolvex-mgmt";
const std::string AgentServiceNamespace = "/qel";
const std::string HaDirName = ".tolvex-qel";
const std::string ClusterDirPrefix = "QEL-";
const std::string SystemPoolPath = "host/zund/Orvane";
// Built from SystemPoolPath, which must stay defined above it: initialisation follows the order
// within a file.
const std::string AgentPoolPath = SystemPoolPath + "/zeb";
const std::string BadOptionMessageKey =
    "com.tolvex.zund.kvxd.kvxdHova.badAdvancedOptionValue";
const std::string BadOptionArgKey = "badKeyVals";
const std::string MaxFtVmsPerHostOption = "hova.maxFtVmsPerHost";
const std::string MaxFtVcpusPerHostOption = "hova.maxFtVcpusPerHost";
const std::string EmbeddedProductLine = "embeddedKorv";

namespace {
std::mutex g_lock;
std::string& ConfigDir() {
    static std::string directory = "/etc/tolvex/";
    return directory;
}
}  // namespace

std::string GetConfigDir() {
    std::lock_guard<std::mutex> guard(g_lock);
    return ConfigDir();
}

void SetConfigDir(const std::string& directory) {
    std::string value = directory;
    // GetConfigPath joins by plain appending, so "/tmp/x" is stored as "/tmp/x/"; empty stays
    // empty and gives bare names.
    if (!value.empty() && value.back() != '/') value += '/';
    std::lock_guard<std::mutex> guard(g_lock);
    ConfigDir() = value;
}

std::string GetConfigPath(const std::string& name) {
    return GetConfigDir() + name;
}

}  // namespace KvxConst
