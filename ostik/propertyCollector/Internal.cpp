#include "ostik/propertyCollector/Internal.h"

#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

#include <type_traits>

namespace Ostik::PropertyCollectorInt {

namespace {

template <class T>
T ReadSetting(const char* path, T value) {
    Quillet::Service::App* app = Quillet::Service::GetApp();
    if (!app || !app->GetConfig()) return value;
    try {
        Quillet::Ref<Quillet::Service::Config::View> view;
        app->GetConfig()->GetRootView(view);
        if (!view) return value;
        T read = value;
        if constexpr (std::is_same_v<T, bool>) {
            if (view->GetBool(path, read)) value = read;
        } else {
            if (view->GetInt64(path, read)) value = read;
        }
    } catch (const Quillet::Exception&) {
        // An unreadable value keeps the default.
    }
    return value;
}

Quillet::Service::Logger* MakeLogger(const char* name) {
    Quillet::Service::Logger* logger = nullptr;
    Quillet::Service::MakeModuleLogger(logger, name);
    return logger;
}

}  // namespace

Quillet::Service::Logger* ProviderLogger() {
    static Quillet::Service::Logger* const logger = MakeLogger("PropertyProvider");
    return logger;
}

Quillet::Service::Logger* JournalLogger() {
    static Quillet::Service::Logger* const logger = MakeLogger("PropertyJournal");
    return logger;
}

Quillet::Service::Logger* RootLogger() { return Quillet::Service::GetDefaultLogger(); }

int64_t ReadInt64Setting(const char* path, int64_t defaultValue) {
    return ReadSetting<int64_t>(path, defaultValue);
}

bool ReadBoolSetting(const char* path, bool defaultValue) { return ReadSetting<bool>(path, defaultValue); }

}  // namespace Ostik::PropertyCollectorInt
