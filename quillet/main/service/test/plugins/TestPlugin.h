#pragma once
// The plug-ins of the plug-in tests. Their libraries link nothing: the
// runtime they use comes from the test program, which exports its symbols.

#include <string>

#include "quillet/main/service/Plugin.h"
#include "quillet/system/Object.h"

// Defined by the test program: records "event:name".
extern "C" void QelTestPluginEvent(const char* event, const char* name);

namespace QelTestPlugins {

// Reports every call; Shutdown answers "not yet" once before it is done.
class RecordingPlugin : public Quillet::Service::Plugin, public Quillet::ObjectImpl {
public:
    explicit RecordingPlugin(const char* name) : _name(name) {
        QelTestPluginEvent("load", name);
    }
    std::string GetName() override { return _name; }
    void Prepare() override { QelTestPluginEvent("prepare", _name.c_str()); }
    void Start() override { QelTestPluginEvent("start", _name.c_str()); }
    bool Shutdown(int64_t) override {
        QelTestPluginEvent("shutdown", _name.c_str());
        return ++_shutdownCalls > 1;
    }

private:
    std::string _name;
    int _shutdownCalls = 0;
};

inline void Create(const char* name, Quillet::Service::Plugin** out) {
    auto* plugin = new RecordingPlugin(name);
    plugin->IncRef();  // the caller's reference
    *out = plugin;
}

}  // namespace QelTestPlugins
