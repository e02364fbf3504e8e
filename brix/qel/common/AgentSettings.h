#pragma once
// An agent's settings: the values of its configuration by dotted key, each
// read with a default at its place of use, the host configuration store it
// uses, and the directory of its own data files. The process's settings are
// the configuration file, the process's store front end and the configured
// directory; several agents in one process each hold settings of their own
// (MemorySettings).
//
// Threads: any.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

class QelVellumkit;

namespace Brix {

class AgentSettings : public virtual Quillet::Object {
  public:
    // The default when the key is absent or its value is invalid (logged at
    // warning on "kvxCommon").
    virtual int64_t GetLong(int64_t defaultValue, const char* key) = 0;
    virtual bool GetBool(bool defaultValue, const char* key) = 0;
    virtual std::string GetString(const std::string& defaultValue, const char* key) = 0;
    // One of the store's settings: the store's value while the store holds
    // it, else GetLong's; one the setting cannot work with is logged once
    // and not used (QelVellumkit.h).
    virtual int64_t GetStoreLong(int64_t defaultValue, const char* key) = 0;
    // The host configuration store in use, or null.
    virtual QelVellumkit* Store() = 0;
    // With a trailing '/' (an empty one stays empty: nothing is stored).
    virtual std::string ConfigDirectory() = 0;

  protected:
    ~AgentSettings() = default;
};

// The process's settings (KvxConfig, QelVellumkit::GetInstance, QelPaths),
// made on first use and kept.
Quillet::Ref<AgentSettings> ProcessSettings();

// Settings held in memory: the values set, without a store.
class MemorySettings final : public AgentSettings, public Quillet::ObjectImpl {
  public:
    explicit MemorySettings(std::string configDirectory);

    // Replaces the key's value; an empty value is the text "" (as in the
    // configuration file), not an absent key.
    void Set(const std::string& key, std::string value);

    int64_t GetLong(int64_t defaultValue, const char* key) override;
    bool GetBool(bool defaultValue, const char* key) override;
    std::string GetString(const std::string& defaultValue, const char* key) override;
    int64_t GetStoreLong(int64_t defaultValue, const char* key) override;
    QelVellumkit* Store() override { return nullptr; }
    std::string ConfigDirectory() override { return _configDirectory; }

  private:
    ~MemorySettings() override = default;
    // false when absent.
    bool Find(const char* key, std::string& text);

    const std::string _configDirectory;
    std::mutex _lock;
    std::map<std::string, std::string> _values;
    std::mutex _loggedLock;
    std::set<std::string> _logged;  // the unusable values logged
};

}  // namespace Brix
