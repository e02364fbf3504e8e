// The service object's links, apart: the service's headers and the
// inventory's declare the same names differently.

#include <string>

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/service/QelServiceImpl.h"

std::string ServiceLinksHostId(const Quillet::Ref<Brix::AgentContext>& context) {
    std::string id;
    if (Brix::Cluster::ClusterManager* cluster = QelDefaultServiceLinks(context).cluster())
        cluster->GetHostId(id);
    return id;
}
