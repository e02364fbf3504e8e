// The monitor's reconnection schedule on a steppable clock, with nothing
// answering on lumd's port: the first attempt runs at once, the next ones
// one period apart, and only one attempt is ever scheduled.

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
    scheduler.Advance(20'000'000);
    EXPECT_EQ(HalCnx::LumdMonitor::GetFailureCount(), 3);
    EXPECT_FALSE(QelInvtHost::IsConnected());
    EXPECT_TRUE(states.empty());
    KvxScheduler_Set(nullptr);
}

}  // namespace
