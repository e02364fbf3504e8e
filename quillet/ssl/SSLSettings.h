#pragma once
// The "quillet/ssl" settings of a configuration; every getter leaves its
// output alone when the key is absent or there is no configuration.

#include <cstdint>
#include <string>

#include "quillet/main/config/Config.h"

namespace Quillet::Ssl {

// The App's configuration; null before the App is initialised.
void GetAppConfig(Ref<Service::Config>& out);

class SettingsView {
  public:
    explicit SettingsView(Service::Config* config);

    bool GetInt64(const char* key, int64_t& out) const;
    bool GetString(const char* key, std::string& out) const;
    bool GetBool(const char* key, bool& out) const;

  private:
    Ref<Service::Config::View> _view;
};

}  // namespace Quillet::Ssl
