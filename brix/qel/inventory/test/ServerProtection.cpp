/*
 * Builds one set of VM metadata that names a single host and a single VM, with or without that VM
 * in the protection list, and hands it to the cluster manager.
 */
#include "brix/qel/inventory/test/ServerProtection.h"

#include "bindings/brix/brix.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/test/DictionaryEntries.h"

namespace InventoryTest {

using ClusterTest::Entries;
using Quillet::Ref;

void PushVmProtection(Brix::Cluster::ClusterManagerImpl& cluster, int64_t version,
                      const std::string& vm, bool isProtected) {
    Ref<Brix::VirtualMachineMetadata> metadata(new Brix::VirtualMachineMetadata());
    metadata->faultDomainId = "domain-1";
    metadata->version = version;
    metadata->dictionary = new Brix::HostVmDictionary();
    metadata->dictionary->hosts = Entries({{0, "host-1"}});
    metadata->dictionary->vms = Entries({{1, vm}});
    metadata->compatMatrix = new Brix::VmCompatMatrix();
    metadata->protectionList = new Brix::VmProtectionList();
    // The list holds dictionary keys and not names: 1 is the key that vm was entered under above,
    // 0 is the host's.
    if (isProtected) metadata->protectionList->GetVms()->elements = {1};
    cluster.SetVmMetadata(metadata, false);
}

}  // namespace InventoryTest
