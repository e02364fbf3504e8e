#include "ostik/rpc/FeatureSwitch.h"

#include <map>
#include <mutex>

#include "lib/misc/featureState.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "quillet/system/Logger.h"

namespace Ostik {

namespace {

using namespace Quillet::Service;

Logger* g_logger = nullptr;

std::mutex& CacheMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, bool>& Cache() {
    static std::map<std::string, bool> cache;
    return cache;
}

bool Hook(const std::string& name) {
    return IsFeatureEnabled(name);
}

[[maybe_unused]] const bool g_installed = (InstallFeatureSwitch(), true);

}  // namespace

void InstallFeatureSwitch() {
    static std::once_flag once;
    std::call_once(once, [] {
        MakeModuleLogger(g_logger, "OSTIK-FSS");
        FeatureState_Init();
        SetFeatureSwitchHook(&Hook);
    });
}

bool IsFeatureEnabled(const std::string& name) {
    InstallFeatureSwitch();
    bool state = false;
    {
        std::lock_guard<std::mutex> guard(CacheMutex());
        auto it = Cache().find(name);
        if (it != Cache().end()) {
            state = it->second;
        } else {
            const uint8_t* cell = FeatureState_Lookup(name.c_str());
            if (!cell) {
                QUILLET_LOG(g_logger, Level::Error,
                            "Unknown feature '%1'. ASSUMING DISABLED", name);
            } else {
                state = *cell != 0;
            }
            Cache().emplace(name, state);
        }
    }
    QUILLET_LOG(g_logger, Level::Verbose, "Feature '%1' state: %2", name,
                state ? "enabled" : "disabled");
    return state;
}

}  // namespace Ostik
