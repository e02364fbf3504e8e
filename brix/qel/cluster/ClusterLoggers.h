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

// What the cluster sources log to and time with: the "Cluster" logger and
// the monotonic clock in microseconds.
inline Quillet::Service::Logger* Log() { return GetClusterLogger(); }
int64_t Now();

}  // namespace Brix::Cluster
