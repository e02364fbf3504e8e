#pragma once
// What the management server pushes to the master of an InProcessCluster to
// protect VMs. Kept apart because the inventory's headers and the generated
// bindings of the server's objects cannot meet in one unit.

#include <memory>
#include <string>
#include <vector>

namespace Brix::Cluster {
struct ClusterHostList;
}

namespace InProcess {

class InProcessCluster;
struct Host;

// Hands the master's cluster manager what the server's SetHostList,
// SetClusterConfig and SetVmMetadata calls would: the cluster's hosts
// (each heartbeating on the cluster's datastore) as the next host list
// version, the cluster configuration (hova and host monitoring enabled,
// restart priority medium, isolation response power off, each VM keyed by
// its configuration file path) and the VM metadata (every VM compatible with
// every host, all of vmPaths protected). The pushes run on a work item of
// the master's agent, where a wait for their store parks, and the cluster
// runs on until they end. What went wrong, or empty.
std::string Protect(InProcessCluster& cluster, Host& master,
                    const std::vector<std::string>& vmPaths);

// The same pushes, handed to the master's agent; the caller runs the
// cluster on, as a simulation does, until done. With hosts, the host list
// pushed is that one's next version, and the metadata's hosts are its.
struct ProtectPush {
    bool done = false;
    std::string error;  // what went wrong, or empty
};
std::shared_ptr<ProtectPush> StartProtect(InProcessCluster& cluster, Host& master,
                                          const std::vector<std::string>& vmPaths,
                                          const Brix::Cluster::ClusterHostList* hosts = nullptr);

// The server configures a host it adds to the cluster: the host list
// (hosts' next version) handed to that host's agent, as to a master.
std::shared_ptr<ProtectPush> StartHostList(InProcessCluster& cluster, Host& host,
                                           const Brix::Cluster::ClusterHostList& hosts);

}  // namespace InProcess
