// Protection on a distributed-storage datastore of a lumdsim process: the
// master's record of a protected VM is VM metadata that lumd keeps, written
// through the inventory and the host abstraction, read back by a cluster
// manager started afresh, and removed when the VM is no longer protected.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/InventoryModule.h"
#include "brix/qel/inventory/test/LumdInventory.h"
#include "brix/qel/inventory/test/ServerProtection.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "lib/file/test/TempDir.h"

namespace {

using namespace Brix::Cluster;
using Quillet::Ref;

// A master's cluster manager joined to the inventory, with the datastore
// mounted here; its checks are passed by hand.
struct Master {
    // kind: the distributed-storage kind the inventory reports with the
    // datastore (0 when it does not know it).
    Master(const std::string& configDirectory, Brix::Inventory::InventoryManagerImpl& inventory,
           const std::string& datastore, uint32_t kind) {
        // The pushed metadata is stored there: a push whose store fails is a fault.
        std::filesystem::create_directories(configDirectory);
        ClusterSettings settings;
        settings.useSSL = false;
        settings.ioThreads = 1;
        settings.ioRetryThreads = 1;
        settings.configDirectory = configDirectory;
        settings.tcpPort = 0;
        // The datastores time their retries on the real clock: a failed
        // acquire may be tried again, through this host, at the next check.
        settings.lock.ioRetryUs = 0;
        settings.hbCheck.errorTimeoutUs = 0;
        cm = new ClusterManagerImpl(settings, 0);
        cm->SetHostId("host-1");
        auto hosts = std::make_shared<ClusterHostList>();
        hosts->version = 1;
        hosts->faultDomainId = "domain-1";
        hosts->hosts = {{"host-1", "a", {"127.0.0.1"}, "", false, {}, {}, {}, {}}};
        cm->Initialize(hosts);
        cm->GetIoWorkQueue()->Start(false);
        cm->GetIoRetryWorkQueue()->Start(false);  // a datastore's I/O after an error
        Brix::Inventory::JoinProtection(*cm, inventory);
        using Change = Brix::Notifications::DsStateChange;
        Ref<Change> added(new Change(datastore, Change::Added, Change::Dralo, {}));
        added->accessible = true;
        if (kind != 0) added->draloDsType = static_cast<int32_t>(kind);
        cm->Datastores().QueueDsNotification(
            new Brix::Notifications::Notification<Change>(added.GetPtr()));
        cm->Datastores().ProcessDsNotifications();
        ds = cm->Datastores().FindDatastore(datastore);
    }
    ~Master() {
        cm->GetIoWorkQueue()->WaitIdle(5000);
        cm->GetIoRetryWorkQueue()->WaitIdle(5000);
        cm->Stop();
    }
    void Settle() {
        for (int i = 0; i < 4; ++i) {
            cm->Datastores().CheckDatastores(now += 10'000'000, true);
            ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
            ASSERT_TRUE(cm->GetIoRetryWorkQueue()->WaitIdle(5000));
        }
    }
    // The protection state the datastore holds for the VM; null when none.
    Ref<ClusterDatastore::VmProtectionState> Slot(const std::string& vm) {
        Ref<ClusterDatastore::ProtectedListInfo> list = ds ? ds->GetProtectedList() : nullptr;
        if (!list) return nullptr;
        auto found = list->pathToIndex.find(vm);
        return found == list->pathToIndex.end() ? nullptr : list->slots.at(found->second);
    }

    Ref<ClusterManagerImpl> cm;
    Ref<ClusterDatastore> ds;
    int64_t now = 100'000'000;
};

// The one lumdsim of the process serves every test from these volumes: a
// prefix as long as the host's own keeps each datastore the first path
// component past it.
const std::string& Volumes() {
    static QelTest::TempDir temp("qd-");
    return temp.path();
}

// Waits until the inventory knows the datastore (and, when given, the VM).
bool InventoryKnows(Brix::Inventory::InventoryManagerImpl& inventory, const std::string& datastore,
                    const std::string& vm) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        Ref<Brix::Inventory::Datastore> known;
        Ref<Brix::Inventory::Vm> vmKnown;
        if (inventory.GetDatastoreCopy(datastore, known) && known &&
            (vm.empty() || (inventory.GetLocalVmCopy(vm, vmKnown) && vmKnown)))
            return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The datastore's metadata as lumd shows it: "key":"value" pairs.
std::string MetadataInLumd(LumdsimTest::LumdsimProcess& lumd, const std::string& datastore) {
    const std::string state = lumd.State();
    const size_t at = state.find("{\"name\":\"" + datastore + "\"");
    if (at == std::string::npos) return "<no datastore>";
    const size_t open = state.find("\"metadata\":{", at);
    if (open == std::string::npos) return "<no metadata>";
    const size_t from = open + std::string("\"metadata\":{").size();
    return state.substr(from, state.find('}', from) - from);
}

TEST(DraloProtectionLumd, ProtectionRecordIsWrittenReadBackAndRemovedInLumd) {
    const std::string volumes = Volumes();
    ASSERT_FALSE(volumes.empty());
    InventoryTest::LumdInventory env = InventoryTest::StartLumdInventory("dralo-lumd", volumes);
    ASSERT_TRUE(env.inventory);
    LumdsimTest::LumdsimProcess& lumd = *env.lumd;
    lumd.Control("/datastore/create", R"({"name":"dr1","type":"dralo"})");
    lumd.Control("/vm/create", R"({"name":"vm1","datastore":"dr1"})");
    const std::string datastore = volumes + "/dr1";
    const std::string vm = datastore + "/vm1/vm1.tqx";
    const std::string key = "[]" + vm;
    // The inventory learns the datastore and its type from lumd.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        Ref<Brix::Inventory::Datastore> known;
        Ref<Brix::Inventory::Vm> vmKnown;
        if (env.inventory->GetDatastoreCopy(datastore, known) && known &&
            env.inventory->GetLocalVmCopy(vm, vmKnown) && vmKnown)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the inventory did not learn "
                                                              << datastore << " from lumd";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Ref<Brix::Inventory::Datastore> known;
    ASSERT_TRUE(env.inventory->GetDatastoreCopy(datastore, known));
    ASSERT_EQ(known->dsType, static_cast<uint32_t>(Brix::Notifications::DsStateChange::Dralo));
    ASSERT_EQ(known->draloDsType, ClusterDatastore::DraloLocal);
    const std::string config = env.dir.string() + "/config-";

    {
        Master master(config + "1/", *env.inventory, datastore, known->draloDsType);
        ASSERT_TRUE(master.ds);
        ASSERT_TRUE(master.ds->IsDistributedStorage());
        InventoryTest::PushVmProtection(*master.cm, 5, vm, true);
        master.Settle();
        ASSERT_TRUE(master.ds->Locked());
        ASSERT_TRUE(master.Slot(vm));
        const std::string stored = MetadataInLumd(lumd, "dr1");
        EXPECT_EQ(stored.rfind("\"" + key + "\":\"1 domain-1 5  ", 0), 0u) << stored;
    }

    // A master started afresh, without the server's list, reads the record
    // back from lumd; the server's next list unprotects the VM, and the
    // record goes from lumd.
    Master master(config + "2/", *env.inventory, datastore, known->draloDsType);
    ASSERT_TRUE(master.ds);
    master.Settle();
    ASSERT_TRUE(master.ds->Locked());
    Ref<ClusterDatastore::VmProtectionState> slot = master.Slot(vm);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->version, 5u);
    EXPECT_EQ(master.ds->GetProtectedList()->version, 5u);

    InventoryTest::PushVmProtection(*master.cm, 6, vm, false);
    master.Settle();
    EXPECT_FALSE(master.Slot(vm));
    EXPECT_EQ(master.ds->PendingChangeCount(), 0u);
    EXPECT_EQ(MetadataInLumd(lumd, "dr1"), "");
}

// Another cluster's distributed storage, mounted here: the inventory knows it
// as remote, the master takes its protected-list file like a share's but
// never makes that cluster's HA directory, and takes it once the directory
// is there. A datastore added without its kind has it looked up and then
// serves as the cluster's own storage.
TEST(DraloProtectionLumd, AnotherClustersStorageGetsNoHaDirectoryFromThisAgent) {
    const std::string volumes = Volumes();
    ASSERT_FALSE(volumes.empty());
    InventoryTest::LumdInventory env = InventoryTest::StartLumdInventory("dralo-lumd", volumes);
    ASSERT_TRUE(env.inventory);
    LumdsimTest::LumdsimProcess& lumd = *env.lumd;
    KvxTest::LogCapture log;
    lumd.Control("/datastore/create", R"({"name":"rd1","type":"dralo","remote":true})");
    lumd.Control("/datastore/create", R"({"name":"dr2","type":"dralo"})");
    lumd.Control("/vm/create", R"({"name":"vm1","datastore":"rd1"})");
    const std::string remote = volumes + "/rd1", local = volumes + "/dr2";
    const std::string vm = remote + "/vm1/vm1.tqx";
    ASSERT_TRUE(InventoryKnows(*env.inventory, remote, "")) << log.Get();
    ASSERT_TRUE(InventoryKnows(*env.inventory, remote, vm));
    ASSERT_TRUE(InventoryKnows(*env.inventory, local, ""));
    Ref<Brix::Inventory::Datastore> known;
    ASSERT_TRUE(env.inventory->GetDatastoreCopy(remote, known));
    ASSERT_EQ(known->draloDsType, ClusterDatastore::DraloRemote);
    const std::string config = env.dir.string() + "/remote-config-";

    Master master(config + "1/", *env.inventory, remote, known->draloDsType);
    ASSERT_TRUE(master.ds);
    EXPECT_TRUE(master.ds->IsRemoteDralo());
    EXPECT_FALSE(master.ds->IsDistributedStorage());
    InventoryTest::PushVmProtection(*master.cm, 5, vm, true);
    master.Settle();
    EXPECT_FALSE(master.ds->Locked());
    EXPECT_FALSE(std::filesystem::exists(remote + "/.Nimbara-HA"));
    // The other cluster's agents made it.
    ASSERT_TRUE(std::filesystem::create_directory(remote + "/.Nimbara-HA"));
    master.Settle();
    ASSERT_TRUE(master.ds->Locked()) << log.Get();
    EXPECT_TRUE(std::filesystem::exists(remote + "/.Nimbara-HA/QEL-domain-1/protectedlist"));
    EXPECT_TRUE(master.Slot(vm));
    EXPECT_EQ(MetadataInLumd(lumd, "rd1"), "");

    Master other(config + "2/", *env.inventory, local, 0);
    ASSERT_TRUE(other.ds);
    other.Settle();  // the first check asks for the kind
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (other.ds->GetDraloDsType() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(other.ds->GetDraloDsType(), ClusterDatastore::DraloLocal);
    EXPECT_TRUE(other.ds->IsDistributedStorage());
}

}  // namespace
