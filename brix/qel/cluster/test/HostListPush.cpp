/*
 * Copies an agent-side host list field by field into newly made binding objects and hands the
 * result to the manager's SetHostList. The list passed in is only read.
 */
#include "brix/qel/cluster/test/HostListPush.h"

#include "bindings/SchemaRegistration.h"
#include "bindings/brix/brix.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"

namespace ClusterTest {

void PushHostList(Brix::Cluster::ClusterManagerImpl& cm, const Brix::Cluster::ClusterHostList& list) {
    Bindings::RegisterAllSchemaModules();
    Quillet::Ref<Brix::HostList> pushed(new Brix::HostList());
    pushed->faultDomainId = list.faultDomainId;
    pushed->version = list.version;
    for (const Brix::Cluster::ClusterHostEntry& host : list.hosts) {
        Quillet::Ref<Brix::HostInfo> info(new Brix::HostInfo());
        info->hostId = host.hostId;
        info->hostName = host.hostName;
        // The entry's own addresses are not copied, so hosts in the pushed list differ by id and
        // name but not by address.
        info->GetIpAddress()->elements.push_back("127.0.0.1");
        info->sslThumbprint = host.sslThumbprint;
        for (const std::string& path : host.heartbeatDatastores)
            info->GetHeartbeatDatastore()->elements.push_back(path);
        for (const std::string& mac : host.macs) info->GetMac()->elements.push_back(mac);
        pushed->GetHost()->elements.push_back(info);
    }
    cm.SetHostList(pushed);
}

}  // namespace ClusterTest
