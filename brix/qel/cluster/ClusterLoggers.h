#pragma once
// The named loggers of the cluster modules, children of the root logger,
// made on first use and kept for the life of the process.

#include <cstdint>

namespace Quillet::Service {
class Logger;
}

namespace Brix::Cluster {

Quillet::Service::Logger* GetClusterLogger();   // "Cluster"
Quillet::Service::Logger* GetElectionLogger();  // "Election"

// What the cluster sources log to: the "Cluster" logger.
inline Quillet::Service::Logger* Log() { return GetClusterLogger(); }

}  // namespace Brix::Cluster
