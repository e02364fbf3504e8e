#include "quillet/main/service/test/plugins/TestPlugin.h"

// Only the fallback entry: the loader retries under it.
extern "C" void QuilletPluginEntry(void*, void*, Quillet::Service::Plugin** out) {
    QelTestPlugins::Create("beta", out);
}
