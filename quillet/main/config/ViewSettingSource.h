#pragma once
// Lets the core runtime read its settings (log set-up, thread pool, thread
// control) through a configuration view.

#include "quillet/main/config/Config.h"
#include "quillet/system/SettingSource.h"

namespace Quillet::Service {

class ViewSettingSource : public SettingSource {
public:
    explicit ViewSettingSource(Config::View* view) : _view(view) {}

    bool GetInt(const std::string& path, int32_t& value) const override {
        return _view->GetInt(path, value);
    }
    bool GetInt64(const std::string& path, int64_t& value) const override {
        return _view->GetInt64(path, value);
    }
    bool GetBool(const std::string& path, bool& value) const override {
        return _view->GetBool(path, value);
    }
    bool GetString(const std::string& path, std::string& value) const override {
        return _view->GetString(path, value);
    }
    std::vector<std::string> GetChildren(const std::string& name) const override {
        std::vector<std::string> names;
        _view->GetChildren(std::string(), name, names);
        return names;
    }

private:
    Ref<Config::View> _view;
};

}  // namespace Quillet::Service
