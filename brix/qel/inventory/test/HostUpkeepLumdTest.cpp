// What the inventory keeps right on the host, against a lumdsim that says it
// is the product line and version whose agent pool the agent sizes: the
// pool's limits after the connection, and the state backups on a steppable
// clock, with lumd's write quota and a failure that waits for the next
// connection.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/test/LumdInventory.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/test/LroTestEnv.h"

namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

int64_t Syncs(LumdsimTest::LumdsimProcess* lumd) {
    const std::string state = lumd->State();
    const std::string key = "\"configSyncs\":";
    return std::stoll(state.substr(state.find(key) + key.size()));
}

InventoryTest::LumdInventory& Env() {
    static InventoryTest::LumdInventory env = [] {
        KvxConfig::SetString("1", "qel.backupStateDelay");
        return InventoryTest::StartLumdInventory(
            "host-upkeep", "", {"--product-line", "embeddedKorv", "--product-version", "5.5.0"});
    }();
    return env;
}

TEST(HostUpkeepLumd, TheConnectionWidensTheAgentPoolsLimitsOnTheHost) {
    KvxTest::LogCapture log;
    auto& env = Env();
    ASSERT_TRUE(env.inventory);
    const std::string widened =
        R"({"key":"host/zund","limit":-1,"reservation":null},)"
        R"({"key":"host/zund/Orvane","limit":450,"reservation":450},)"
        R"({"key":"host/zund/Orvane/zeb","limit":100,"reservation":null})";
    EXPECT_TRUE(WaitFor([&] { return env.lumd->State().find(widened) != std::string::npos; }))
        << env.lumd->State() << log.Get();
}

TEST(HostUpkeepLumd, StateBackupsAreSpacedByTenMinutesAndRetriedAfterFailures) {
    auto& env = Env();
    ASSERT_TRUE(env.inventory);
    ASSERT_TRUE(WaitFor([] { return QelInvtHost::IsConnected(); }));
    Brix::Inventory::InvtLogger()->SetLevel(Quillet::Service::Level::Verbose);
    KvxTest::SteppableScheduler clock;
    KvxScheduler* previous = KvxScheduler_Set(&clock);
    const int64_t start = Syncs(env.lumd);

    EXPECT_TRUE(env.inventory->RequestStateBackup());
    EXPECT_FALSE(env.inventory->RequestStateBackup());  // one is pending
    clock.Advance(999'999);
    EXPECT_EQ(Syncs(env.lumd), start);
    clock.Advance(1);
    EXPECT_EQ(Syncs(env.lumd), start + 1);

    // Within ten minutes of the last one: postponed, not dropped.
    {
        KvxTest::LogCapture log;
        EXPECT_TRUE(env.inventory->RequestStateBackup());
        clock.Advance(1'000'000);
        EXPECT_TRUE(log.Contains("Delaying state backup for 599000000 usec")) << log.Get();
        EXPECT_EQ(Syncs(env.lumd), start + 1);
        clock.Advance(599'000'000);
        EXPECT_EQ(Syncs(env.lumd), start + 2);
    }

    // lumd's write quota: tried again ten minutes later.
    env.lumd->Control("/fault", R"({"method":"SyncFirmwareConfiguration","fault":"TooManyWrites"})");
    {
        KvxTest::LogCapture log;
        EXPECT_TRUE(env.inventory->RequestStateBackup());
        clock.Advance(600'000'000);
        EXPECT_TRUE(log.Contains("State backup request exceeded write quota")) << log.Get();
        EXPECT_EQ(Syncs(env.lumd), start + 2);
        clock.Advance(600'000'000);
        EXPECT_EQ(Syncs(env.lumd), start + 3);
    }

    // Another failure waits for the next connection to lumd.
    env.lumd->Control("/fault", R"({"method":"SyncFirmwareConfiguration"})");
    {
        KvxTest::LogCapture log;
        EXPECT_TRUE(env.inventory->RequestStateBackup());
        clock.Advance(600'000'000);
        EXPECT_TRUE(log.Contains("request will be re-attempted when lumd connectivity is restored"))
            << log.Get();
        clock.Advance(3'600'000'000);
        EXPECT_EQ(clock.PendingTimers(), 0u);
        EXPECT_EQ(Syncs(env.lumd), start + 3);
    }
    env.inventory->QueueHostAgentCnxChange(Brix::Inventory::InventoryManagerImpl::NotConnected);
    env.inventory->QueueHostAgentCnxChange(Brix::Inventory::InventoryManagerImpl::Connected);
    // The inventory's update queue runs on the installed scheduler too.
    ASSERT_TRUE(WaitFor([&] {
        clock.RunAll();
        return clock.PendingTimers() == 1u;
    }));
    clock.Advance(1'000'000);
    EXPECT_EQ(Syncs(env.lumd), start + 4);
    KvxScheduler_Set(previous);
}

}  // namespace
