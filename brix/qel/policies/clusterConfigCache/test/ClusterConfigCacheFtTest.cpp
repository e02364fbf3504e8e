// The cache's record of the powered-on FT primaries, from VM state changes
// against a fixed set of inventory records.

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "bindings/SchemaRegistration.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/inventory/Vm.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"
#include "kvx/common/test/KvxTestEnv.h"

using Brix::Policies::ClusterConfigCache;

namespace CacheTest {
// Defined in ClusterConfigCacheTest.cpp, so both test files have to be linked into the same
// program.
void ApplyHaConfiguration(ClusterConfigCache& cache);
}

namespace {

// A powered-on secondary whose primary is on records the primary; the
// secondary powering off forgets it.
TEST(CacheFt, FtPrimariesFollowTheSecondarysPowerState) {
    KvxTest::ConfigPath();
    Bindings::RegisterAllSchemaModules();
    Quillet::Ref<ClusterConfigCache> cache(new ClusterConfigCache);
    using Brix::Inventory::Vm;
    const std::string primary = "/tqfs/volumes/ds1/p/p.tqx",
                      secondary = "/tqfs/volumes/ds1/s/s.tqx";
    std::map<std::string, Quillet::Ref<Vm>> vms;
    // Each VM names the other in ftPairCfg, so the pair can be resolved from either side.
    for (const auto& [id, type, pair] : {std::tuple{primary, Brix::Inventory::ftPrimary, secondary},
                                         {secondary, Brix::Inventory::ftSecondary, primary}}) {
        Quillet::Ref<Vm> vm(new Vm(id));
        vm->vmType = type;
        vm->ftPairCfg = pair;
        // Both records say powered on and stay that way throughout the test; what varies is the
        // power state carried by each change.
        vm->globalPowerState = Brix::Inventory::poweredOn;
        vms[id] = vm;
    }
    ClusterConfigCache::VmLookup lookup = [&vms](const std::string& id, Quillet::Ref<Vm>& out) {
        auto found = vms.find(id);
        if (found == vms.end()) return false;
        out = found->second;
        return true;
    };
    auto change = [](const std::string& id, Brix::Inventory::VmPowerState power) {
        Quillet::Ref<Brix::Notifications::VmStateChange> c(
            new Brix::Notifications::VmStateChange(id));
        c->pwrState = power;
        return c;
    };
    // Needed before a provider can be fetched. Without VM or cluster settings the APD response is
    // the built-in "restartConservative", a restart response, so the reservation answer then
    // depends on the recorded FT primaries.
    CacheTest::ApplyHaConfiguration(*cache);
    Quillet::Ref<Brix::Policies::VmOperations::VmcpConfigProvider> provider;
    cache->GetVmcpConfigProvider(provider);
    ASSERT_TRUE(provider);

    // The change names the secondary, but the VM that must be recorded is its primary.
    cache->ProcessVmChanges({change(secondary, Brix::Inventory::poweredOn)}, lookup);
    EXPECT_TRUE(provider->IsVmReservationNotNeeded(primary));
    EXPECT_FALSE(provider->IsVmReservationNotNeeded(secondary));
    // The looked-up record of the secondary still says powered on, so the state in the change has
    // to win for the primary to be forgotten.
    cache->ProcessVmChanges({change(secondary, Brix::Inventory::poweredOff)}, lookup);
    EXPECT_FALSE(provider->IsVmReservationNotNeeded(primary));
    // A change of the primary itself also records it, given that the secondary's record says
    // powered on.
    cache->ProcessVmChanges({change(primary, Brix::Inventory::poweredOn)}, lookup);
    EXPECT_TRUE(provider->IsVmReservationNotNeeded(primary));
}

}  // namespace
