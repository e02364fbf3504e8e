/*
 * Makes two module loggers, each on the first call of its getter, and hands the same pointer to
 * later callers.
 */
#include "brix/qel/cluster/ClusterLoggers.h"

#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

namespace Brix::Cluster {

namespace {
Quillet::Service::Logger* Make(const char* name) {
    Quillet::Service::Logger* made = nullptr;
    Quillet::Service::MakeModuleLogger(made, name);
    return made;
}
}  // namespace

Quillet::Service::Logger* GetClusterLogger() {
    // The static's initialiser runs once, even when several threads arrive here together.
    static Quillet::Service::Logger* logger = Make("Cluster");
    return logger;
}

Quillet::Service::Logger* GetElectionLogger() {
    static Quillet::Service::Logger* logger = Make("Election");
    return logger;
}

}  // namespace Brix::Cluster
