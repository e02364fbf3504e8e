/*
 * Looks up TLS settings through the root view of a configuration. Without a configuration the view
 * stays null, and the getters return false before any lookup.
 */
#include "quillet/ssl/SSLSettings.h"

#include "quillet/main/service/App.h"

namespace Quillet::Ssl {

namespace {
// Being a std::string, it can be joined to a plain char pointer: "fips" becomes
// "quillet/ssl/fips".
const std::string kPrefix = "quillet/ssl/";
}

void GetAppConfig(Ref<Service::Config>& out) {
    out = nullptr;
    Service::App* app = Service::GetApp();
    if (app != nullptr && Service::IsAppInitialized()) out = app->GetConfig();
}

SettingsView::SettingsView(Service::Config* config) {
    if (config != nullptr) config->GetRootView(_view);
}

bool SettingsView::GetInt64(const char* key, int64_t& out) const {
    return _view && _view->GetInt64(kPrefix + key, out);
}

bool SettingsView::GetString(const char* key, std::string& out) const {
    return _view && _view->GetString(kPrefix + key, out);
}

bool SettingsView::GetBool(const char* key, bool& out) const {
    return _view && _view->GetBool(kPrefix + key, out);
}

}  // namespace Quillet::Ssl
