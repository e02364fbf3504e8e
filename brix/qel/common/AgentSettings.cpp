#include "brix/qel/common/AgentSettings.h"

#include <utility>

#include "brix/qel/common/QelPaths.h"
#include "brix/qel/common/QelVellumkit.h"
#include "kvx/common/KvxConfig.h"

namespace Brix {

namespace {

class ProcessConfiguration final : public AgentSettings, public Quillet::ObjectImpl {
  public:
    int64_t GetLong(int64_t defaultValue, const char* key) override {
        return KvxConfig::GetLong(defaultValue, key);
    }
    bool GetBool(bool defaultValue, const char* key) override {
        return KvxConfig::GetBool(defaultValue, key);
    }
    std::string GetString(const std::string& defaultValue, const char* key) override {
        std::string value;
        KvxConfig::GetString(value, defaultValue, key);
        return value;
    }
    int64_t GetStoreLong(int64_t defaultValue, const char* key) override {
        return QelVellumkit::GetInstance()->GetLong(defaultValue, key);
    }
    QelVellumkit* Store() override { return QelVellumkit::GetInstance(); }
    std::string ConfigDirectory() override { return QelPaths::GetConfigDirectory(); }
};

}  // namespace

Quillet::Ref<AgentSettings> ProcessSettings() {
    static ProcessConfiguration* settings = [] {
        auto* made = new ProcessConfiguration;
        made->IncRef();  // kept for the life of the process
        return made;
    }();
    return Quillet::Ref<AgentSettings>(settings);
}

MemorySettings::MemorySettings(std::string configDirectory)
    : _configDirectory(!configDirectory.empty() && configDirectory.back() != '/'
                           ? configDirectory + '/'
                           : std::move(configDirectory)) {}

void MemorySettings::Set(const std::string& key, std::string value) {
    std::lock_guard<std::mutex> hold(_lock);
    _values[key] = std::move(value);
}

bool MemorySettings::Find(const char* key, std::string& text) {
    std::lock_guard<std::mutex> hold(_lock);
    auto found = _values.find(key);
    if (found == _values.end()) return false;
    text = found->second;
    return true;
}

int64_t MemorySettings::GetLong(int64_t defaultValue, const char* key) {
    std::string text;
    return Find(key, text) ? KvxConfig::ParseLong(text, defaultValue, key) : defaultValue;
}

bool MemorySettings::GetBool(bool defaultValue, const char* key) {
    std::string text;
    return Find(key, text) ? KvxConfig::ParseBool(text, defaultValue, key) : defaultValue;
}

std::string MemorySettings::GetString(const std::string& defaultValue, const char* key) {
    std::string text;
    return Find(key, text) ? text : defaultValue;
}

int64_t MemorySettings::GetStoreLong(int64_t defaultValue, const char* key) {
    const int64_t value = GetLong(defaultValue, key);
    return QelVellumkit::CheckUsable(key, key, value, "the agent's settings", defaultValue,
                                     _logged, _loggedLock)
               ? value
               : defaultValue;
}

}  // namespace Brix
