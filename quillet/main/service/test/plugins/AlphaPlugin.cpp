#include "quillet/main/service/test/plugins/TestPlugin.h"

// Found under its default entry name.
extern "C" void AlphaPluginEntry(void*, void*, Quillet::Service::Plugin** out) {
    QelTestPlugins::Create("alpha", out);
}
