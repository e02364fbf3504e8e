#include "brix/qel/inventory/test/ServerProtection.h"

#include <utility>
#include <vector>

#include "bindings/brix/brix.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"

namespace InventoryTest {

namespace {

using Quillet::Ref;

Ref<Ostik::DataArray<Brix::DictionaryEntry>> Entries(
    const std::vector<std::pair<int32_t, std::string>>& entries) {
    Ref<Ostik::DataArray<Brix::DictionaryEntry>> out(
        Ostik::DataArray<Brix::DictionaryEntry>::CreateEmpty());
    for (const auto& [index, name] : entries) {
        Ref<Brix::DictionaryEntry> entry(new Brix::DictionaryEntry());
        entry->index = index;
        entry->name = name;
        out->elements.push_back(entry);
    }
    return out;
}

}  // namespace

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
    if (isProtected) metadata->protectionList->GetVms()->elements = {1};
    cluster.SetVmMetadata(metadata, false);
}

}  // namespace InventoryTest
