#include "bindings/brix/brix.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/inventory/InventoryModule.h"

namespace Brix::Inventory {

// The masks number hosts and VMs by the whole dictionary, so an update is
// read with the merged metadata's dictionary, not its own few entries.
void FollowVmMetadata(Brix::Cluster::ClusterManagerImpl& cluster, CompatMatrixSink sink) {
    Quillet::Ref<Brix::Cluster::ClusterManagerImpl> held(&cluster);
    cluster.SetVmMetadataSink(
        [held, sink](const Quillet::Ref<Brix::VirtualMachineMetadata>& metadata, bool full) {
            if (!metadata) return;
            Quillet::Ref<Brix::VirtualMachineMetadata> whole =
                full ? metadata : held->GetVmMetadata();
            Quillet::Ref<VmMetadataUtils::QuickDictionary> dictionary =
                VmMetadataUtils::MakeQuickDictionary(whole.GetPtr());
            sink(VmMetadataUtils::MakeCompatMatrixChange(*metadata), dictionary.GetPtr(), full);
        });
}

}  // namespace Brix::Inventory
