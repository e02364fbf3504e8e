// A VM powered on through lumdsim's control interface reaches the inventory
// of a connected agent and, on a slave, the python fake master; deleted, it
// leaves the inventory.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/Notifications.h"
#include "brix/qel/cluster/MsgLib.h"
#include "brix/qel/inventory/MasterConnection.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace {

namespace fs = std::filesystem;
using Brix::Notifications::HostAgentCnxChange;
using Brix::Notifications::Notification;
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

class CnxRecorder : public Brix::Notifications::NotificationHandler<HostAgentCnxChange>,
                    public Quillet::ObjectImpl {
  public:
    void Handle(const Notification<HostAgentCnxChange>* notification) override {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& change : notification->changes) states.push_back(change->state);
        changed.notify_all();
    }
    bool WaitForConnected() {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 10s, [&] {
            return !states.empty() && states.back() == 2u;
        });
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> states;
};

TEST(InventoryLumd, ThePoweredOnVmsOfTheConnectedHostReachTheInventoryAndTheMaster) {
    Bindings::RegisterAllSchemaModules();
    Ostik::EnableClientVersionNegotiation();
    KvxTest::ConfigPath();
    const fs::path dir = KvxTest::TempDir() + "/inventory-lumd";
    fs::create_directories(dir / "ssl");
    // Stopped at exit: the connection's threads outlive the test.
    static LumdsimTest::LumdsimProcess* lumdsim =
        new LumdsimTest::LumdsimProcess(dir, {"--account", "admin:secret"});
    std::atexit([] { delete lumdsim; });
    fs::copy_file(lumdsim->cert, dir / "ssl" / "ozo.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(lumdsim->key, dir / "ssl" / "ozo.key", fs::copy_options::overwrite_existing);
    KvxCommon_InitSsl((dir / "ssl").string());
    ASSERT_TRUE(KvxdCert::Initialize());
    KvxCommon_CreateSslContexts();

    Ref<CnxRecorder> recorder(new CnxRecorder);
    ASSERT_TRUE(Notification<HostAgentCnxChange>::AddListener(recorder.GetPtr()));
    ASSERT_TRUE(Brix::Inventory::InventoryManager::Init());
    // lumd's port is the one that the management server's login used.
    bool admin = false;
    HalCnx::Authenticate("admin", "secret", lumdsim->Port("sdk"), admin);
    auto* inventory = Brix::Inventory::InventoryManager::GetInstance();
    ASSERT_NE(inventory, nullptr);
    EXPECT_TRUE(inventory->Start());
    ASSERT_TRUE(recorder->WaitForConnected());

    Ref<Brix::Inventory::Host> local;
    inventory->GetHostCopy("__localhost__", local);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->state, Brix::SlaveInfo::Live);
    EXPECT_EQ(local->lumdHttpPort, static_cast<int32_t>(HalCnx::GetHttpProxyPort()));
    Notification<HostAgentCnxChange>::RemoveListener(recorder.GetPtr());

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
    Brix::Inventory::SetMasterConnectionProvider([link] { return link; });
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
    Brix::Inventory::SetMasterConnectionProvider(nullptr);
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
