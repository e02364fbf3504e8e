// The monitor's reconnection schedule on a steppable clock, with nothing
// answering on lumd's port: the first attempt runs at once, the next ones
// one period apart, and only one attempt is ever scheduled; the third
// failure in a row, and only it, starts the runtime-state fallback.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxCrypt.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "kvx/common/test/LroTestEnv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "brix/qel/inventory/hal/TempenSupport.h"
#include "brix/qel/inventory/hal/test/TempenVms.h"

namespace {

using State = QelInvtHost::ConnectState;

TEST(LumdMonitorTest, WithLumdDownTheAttemptsComeOnePeriodApart) {
    KvxTest::ConfigPath();
    Bindings::RegisterAllSchemaModules();
    const std::filesystem::path ssl = KvxTest::TempDir() + "/ssl";
    std::filesystem::create_directories(ssl);
    LumdsimTest::MakeCertificate(ssl / "ozo.crt", ssl / "ozo.key");
    KvxCommon_InitSsl(ssl.string());
    ASSERT_TRUE(KvxdCert::Initialize());
    KvxCommon_CreateSslContexts();
    KvxTest::SteppableScheduler scheduler;
    KvxScheduler_Set(&scheduler);
    HalCnx::Init();
    QelInvtHost::Init();
    ASSERT_EQ(HalCnx::LumdMonitor::GetPeriodUs(), 20'000'000);

    // The fallback follows one running VM (its file locked here).
    const std::string vmFile = KvxTest::TempDir() + "/vm.tqx";
    std::ofstream(vmFile) << "displayName = vm\n";
    const int vmLock = ::open(vmFile.c_str(), O_RDONLY | O_CLOEXEC);
    ::flock(vmLock, LOCK_EX);
    static std::atomic<int> starts{0};
    TempenSupport::Inventory inventory;
    inventory.localVms = [vmFile] {
        return std::vector<TempenSupport::Inventory::LocalVm>{
            TempenTest::OwnedVm(vmFile, "vm-1")};
    };
    inventory.initialized = [] { ++starts; };
    TempenSupport::SetInventory(inventory);
    TempenSupport::SetLibraryPath(QEL_TEMPEN_LIBRARY);
    TempenSupport::SetOptions(true, 3600);
    auto started = [] {
        for (int i = 0; i < 100 && starts == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return starts.load();
    };

    std::vector<State> states;
    QelInvtHost::Start([&](State state) { states.push_back(state); });
    EXPECT_EQ(HalCnx::LumdMonitor::GetFailureCount(), 1);
    EXPECT_EQ(scheduler.PendingTimers(), 1u);

    // A second request while one is pending adds none.
    HalCnx::LumdMonitor::ScheduleReconnect();
    EXPECT_EQ(scheduler.PendingTimers(), 1u);

    scheduler.Advance(19'999'999);
    EXPECT_EQ(HalCnx::LumdMonitor::GetFailureCount(), 1);
    scheduler.Advance(1);
    EXPECT_EQ(HalCnx::LumdMonitor::GetFailureCount(), 2);
    EXPECT_EQ(scheduler.PendingTimers(), 1u);
    EXPECT_FALSE(TempenSupport::IsLoaded());
    scheduler.Advance(20'000'000);
    EXPECT_EQ(HalCnx::LumdMonitor::GetFailureCount(), 3);
    EXPECT_FALSE(QelInvtHost::IsConnected());
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(started(), 1);
    EXPECT_TRUE(TempenSupport::IsLoaded());
    // The fourth failure starts nothing more, and closing ends it.
    TempenSupport::Close();
    scheduler.Advance(20'000'000);
    EXPECT_EQ(HalCnx::LumdMonitor::GetFailureCount(), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(TempenSupport::IsLoaded());
    EXPECT_EQ(starts.load(), 1);
    TempenSupport::SetOptions(false, 60);
    ::close(vmLock);
    KvxScheduler_Set(nullptr);
}

}  // namespace
