#pragma once
// The management server's push of a host list, built from the agent's own
// form of one (every host with the address 127.0.0.1), for test units that
// cannot include the generated bindings beside the inventory's headers.

namespace Brix::Cluster {
class ClusterManagerImpl;
struct ClusterHostList;
}  // namespace Brix::Cluster

namespace ClusterTest {

void PushHostList(Brix::Cluster::ClusterManagerImpl& cm, const Brix::Cluster::ClusterHostList& list);

}  // namespace ClusterTest
