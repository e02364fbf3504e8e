#pragma once
// The named loggers of the cluster modules, children of the root logger,
// made on first use and kept for the life of the process.

namespace Quillet::Service {
class Logger;
}

namespace Brix::Cluster {

Quillet::Service::Logger* GetClusterLogger();   // "Cluster"
Quillet::Service::Logger* GetElectionLogger();  // "Election"

}  // namespace Brix::Cluster
