// A minimal daemon on the service application: logs a line before the App
// exists, starts from its configuration file, serves the main-thread queue
// until an item there stops the pool, and ends through Shutdown.
//
// Usage: qel_tiny_daemon CONFIG EXIT-CODE

#include <cstdio>
#include <cstdlib>

#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/ThreadPool.h"

using namespace Quillet;
using namespace Quillet::Service;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: %s CONFIG EXIT-CODE\n", argv[0]);
        return 2;
    }
    const int exitCode = std::atoi(argv[2]);
    SetProductInfo({"tinyd", "1.2.3", 77, 1});
    Log(GetDefaultLogger(), Level::Info, "tinyd early line before the App");

    Ref<Config> defaults;
    CreateStartupConfig(defaults);
    Ref<Config::View> root;
    defaults->GetRootView(root);
    root->Set("log/name", "tinyd");
    try {
        InitApp(defaults.GetPtr(), argv[1]);
    } catch (const Exception& e) {
        std::fprintf(stderr, "Failed reading %s: %s\n", argv[1], e.what());
        return 2;
    }
    App* app = GetApp();
    app->GetThreadPool()->GetMainThreadQueue()->Enqueue([app, exitCode] {
        Log(app->GetLogger(), Level::Info, "tinyd main-thread item ran");
        app->SetExitCode(exitCode);
        app->StopThreadPool();
    });
    app->RunMainThreadQueue();
    Log(app->GetLogger(), Level::Info, "tinyd shutting down");
    app->Shutdown();
    return 1;  // not reached
}
