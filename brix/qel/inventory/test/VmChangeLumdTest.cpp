// A VM powered on through lumdsim's control interface reaches the inventory
// of a connected agent and, on a slave, the python fake master; deleted, it
// leaves the inventory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "brix/public/VmChanges.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/inventory/test/LumdInventory.h"
#include "brix/qel/inventory/test/SlaveCluster.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace {

namespace fs = std::filesystem;
using Quillet::Ref;
using namespace std::chrono_literals;

const std::string kPeer = std::string(QEL_SOURCE_DIR) + "/tests/peers/qelwire.py";

std::string ReadFile(const fs::path& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while (file && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    if (file) std::fclose(file);
    return out;
}

// The value of "field" in the state's entry of the VM called name.
std::string VmField(const std::string& state, const std::string& name, const std::string& field) {
    std::smatch match;
    const std::regex entry("\\{\"id\":\"([^\"]*)\",\"name\":\"" + name +
                           "\",\"path\":\"([^\"]*)\",\"powerState\":\"([^\"]*)\"");
    if (!std::regex_search(state, match, entry)) return "";
    return field == "id" ? match[1].str() : field == "path" ? match[2].str() : match[3].str();
}

TEST(InventoryLumd, ThePoweredOnVmsOfTheConnectedHostReachTheInventoryAndTheMaster) {
    InventoryTest::LumdInventory env = InventoryTest::StartLumdInventory("inventory-vmchange");
    ASSERT_NE(env.inventory, nullptr);
    ASSERT_TRUE(QelInvtHost::IsConnected());
    LumdsimTest::LumdsimProcess* lumdsim = env.lumd;
    const fs::path dir = env.dir;
    Brix::Inventory::InventoryManager* inventory = env.inventory;

    // This agent becomes a slave of the python fake master.
    MsgLib::Init(false);
    const std::string portFile = (dir / "master-port").string();
    const std::string printed = (dir / "master-out").string();
    FILE* master = ::popen(("python3 " + kPeer + " change-sink --count 100 --until pwrState=0 --port-file " +
                            portFile + " > " + printed)
                               .c_str(),
                           "w");
    ASSERT_NE(master, nullptr);
    std::string port;
    for (int i = 0; i < 200 && port.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        port = ReadFile(portFile);
    }
    ASSERT_FALSE(port.empty());
    Ref<MsgConnection> link;
    MsgLib::Connect("master", "", "127.0.0.1", static_cast<uint32_t>(std::stoi(port)), {}, 10000,
                    nullptr, link);
    ASSERT_TRUE(link);
    // Its master is the one its cluster manager knows.
    struct Cluster {
        explicit Cluster(Ref<MsgConnection> link) : manager(InventoryTest::SlaveOf(link)) {
            Brix::ProcessAgentPeers().Install(manager.GetPtr());
        }
        ~Cluster() { Brix::ProcessAgentPeers().Uninstall(manager.GetPtr()); }
        const Ref<Brix::Cluster::ClusterManager> manager;
    } cluster(link);
    auto* impl = static_cast<Brix::Inventory::InventoryManagerImpl*>(inventory);
    impl->QueueClusterChange(Brix::ClusterInfo::Slave);

    // Powered on through the control interface; the VM monitor reports what
    // lumd's property collector says.
    lumdsim->Control("/vm/create", R"({"name":"vm1","datastore":"ds1"})");
    lumdsim->Control("/vm/power", R"({"name":"vm1","state":"on"})");
    const std::string state = lumdsim->State();
    ASSERT_EQ(VmField(state, "vm1", "powerState"), "poweredOn") << state;
    const std::string moId = VmField(state, "vm1", "id");

    // The master hears of it; the slave's inventory holds it under the same id.
    EXPECT_EQ(::pclose(master), 0);  // it leaves after the powered-on record
    Brix::ProcessAgentPeers().Uninstall(cluster.manager.GetPtr());
    const std::string seen = ReadFile(printed);
    const size_t on = seen.find("pwrState=0");
    ASSERT_NE(on, std::string::npos) << seen;
    const std::string line = seen.substr(seen.rfind('\n', on) + 1);
    EXPECT_EQ(line.rfind("CHANGE 7 ", 0), 0u) << line;
    EXPECT_NE(line.find("moId='" + moId + "'"), std::string::npos) << line;
    std::smatch id;
    ASSERT_TRUE(std::regex_search(line, id, std::regex(" id='([^']*)'"))) << line;
    ASSERT_TRUE(impl->WaitForUpdates(5000));
    Ref<Brix::Inventory::Vm> vm;
    ASSERT_TRUE(inventory->GetVmCopy(id[1].str(), vm));
    EXPECT_EQ(vm->globalPowerState, Brix::Inventory::poweredOn);
    EXPECT_EQ(vm->localLumdMoId, moId);
    EXPECT_TRUE(vm->IsRegisteredOn("__localhost__"));

    // Deleted in lumd, it leaves the inventory.
    lumdsim->Control("/vm/power", R"({"name":"vm1","state":"off"})");
    lumdsim->Control("/vm/delete", R"({"name":"vm1"})");
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::this_thread::sleep_for(50ms);
        Ref<Brix::Inventory::Vm> left;
        gone = !inventory->GetVmCopy(id[1].str(), left);
    }
    EXPECT_TRUE(gone) << "the deleted VM stayed in the inventory";
}

}  // namespace
