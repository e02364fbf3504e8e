// The inventory module's start against a lumdsim process: Init and Start
// connect to it through the host abstraction, and the connection step makes
// the local host live.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "brix/qel/Notifications.h"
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

TEST(InventoryLumd, StartingTheModuleConnectsToLumdAndMakesTheLocalHostLive) {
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
}

}  // namespace
