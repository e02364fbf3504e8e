#pragma once
// The diagnostics objects that the agent serves beside its service object:
// a table of debug tags, the loggers' levels, and the profiler with its
// periodic dump of every performance counter to a log of its own. Nothing
// else in the agent calls them.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "bindings/brix/brix.h"
#include "kvx/common/KvxMoBase.h"
#include "kvx/common/KvxMoProfiler.h"
#include "kvx/common/KvxMutex.h"

class QelDebugManager final : public Brix::DebugManager, public KvxMoMutexed {
  public:
    static constexpr const char* kId = "qelDebugManager";
    // Creates the object and registers it with the SOAP layer.
    static bool Init();

    QelDebugManager();
    Ostik::MoRef* GetMoRef() const override { return KvxMoMutexed::GetMoRef(); }
    void NotifyDestroyed() override { KvxMoMutexed::NotifyDestroyed(); }

    void EnableTag(const std::string& tag, Brix::DebugData* additionalData) override;
    void DisableTag(const std::string& tag) override;
    bool IsTagEnabled(const std::string& tag) override;
    void GetTagData(const std::string& tag, Quillet::Ref<Brix::DebugData>& result) override;
    void Reset() override;

  private:
    Quillet::Ref<KvxMutex> _mutex;
    std::unordered_map<std::string, Quillet::Ref<Brix::DebugData>> _tags;
};

class LogsvcManager final : public Brix::LogsvcManager, public KvxMoMutexed {
  public:
    static constexpr const char* kId = "qelLogServiceManager";
    // Init creates it; Register, once the other modules started, serves it.
    static bool Init();
    static void Register();

    LogsvcManager();
    Ostik::MoRef* GetMoRef() const override { return KvxMoMutexed::GetMoRef(); }
    void NotifyDestroyed() override { KvxMoMutexed::NotifyDestroyed(); }

    void SetLogLevel(const std::string& name, const std::string& level, bool prefix) override;
    void GetLoggers(const std::string& prefix,
                    Quillet::Ref<Ostik::DataArray<Brix::LogsvcManager_::LogInfo>>& result) override;
};

// The periodic dump of every performance counter to the rolling log
// "qel-profiler"; one per process.
namespace QelProfiler {
bool Init();
void Enable();
void Disable();
bool IsEnabled();
// The timer's step: one dump, and the next one while still enabled.
void ProcessDumpProfileData();
uint32_t GetDumpInterval();
}  // namespace QelProfiler

class QelProfileManager final : public Brix::ProfileManager, public KvxMoMutexed {
  public:
    static constexpr const char* kId = "qelProfileManager";
    static bool Init();

    QelProfileManager();
    Ostik::MoRef* GetMoRef() const override { return KvxMoMutexed::GetMoRef(); }
    void NotifyDestroyed() override { KvxMoMutexed::NotifyDestroyed(); }

    void Enable() override { QelProfiler::Enable(); }
    void Disable() override { QelProfiler::Disable(); }
    bool IsEnabled() override { return QelProfiler::IsEnabled(); }
    void Clear() override;
};

// The shared profiler object as the agent serves it.
class QelMoProfiler final : public MoProfiler {
  public:
    static constexpr const char* kId = "kvxa-profiler";
    static bool Init();
    static QelMoProfiler* GetInstance();

    QelMoProfiler();
    void EnableCollection(Ostik::DataArray<Ostik::MoRef>* objects) override;
    void DisableCollection(Ostik::DataArray<Ostik::MoRef>* objects) override;
    std::string GetKvxaObjectScores(Ostik::MoRef* host) override;
};
