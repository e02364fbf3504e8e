#include <gtest/gtest.h>

#include "kvx/common/KvxConstants.h"
#include "kvx/common/KvxProfiler.h"
#include "kvx/common/KvxThread.h"
#include "kvx/common/KvxUtil.h"
#include "kvx/common/RellitDataValue.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/main/perfCounter/Accumulator.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

namespace {

TEST(KvxUtil, MatchProductVersion) {
    struct Case {
        const char* pattern;
        const char* version;
        const char* build;
        bool matches;
    } cases[] = {
        {"6.5.1", "6.5.1", "100", true},
        {"6.5.1", "6.5.0", "100", false},
        {"6", "6.7.3", "1", true},
        {"6", "7.0.0", "1", false},
        {"6.5.0+", "6.5.2", "1", true},
        {"6.5.0+", "6.6.0", "1", false},
        {"6.5+", "6.5.0", "1", true},
        {"6.5+", "6.9.1", "1", true},
        {"6.5+", "6.4.9", "1", false},
        {"6.5+", "7.5.0", "1", false},
        {"6.5.1-100+", "6.5.1", "101", true},
        {"6.5.1-100+", "6.5.1", "99", false},
        {"6.5.1-100", "6.5.1", "100", true},
        {"6.7<", "8.0.0", "1", true},
        {"6.7<", "6.7.0", "0", true},
        {"6.7<", "6.6.9", "1", false},
        {"6.5.1<", "6.5.1", "0", true},
        {"6.5.1<", "6.5.0", "999", false},
        {"e.x.p", "e.x.p", "0", true},
        {"6", "e.x.p", "0", false},
        {"x", "6.5.1", "1", false},
        {"6.5", "6.5", "1", false},
        {"6.5", "6.5.0", "b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KvxUtil_MatchProductVersion(c.pattern, c.version, c.build), c.matches)
            << c.pattern << " / " << c.version << " build " << c.build;
}

TEST(KvxUtil, UnparsableVersionsAreLogged) {
    KvxTest::LogCapture log;
    EXPECT_FALSE(KvxUtil_MatchProductVersion("6", "6.5", "1"));
    EXPECT_TRUE(log.Contains("[KvxUtil] Can't parse product version: 6.5"));
    EXPECT_FALSE(KvxUtil_MatchProductVersion("6", "6.5.0", "build"));
    EXPECT_TRUE(log.Contains("[KvxUtil] Can't parse product build: build"));
}

TEST(KvxUtil, TextAndAddresses) {
    EXPECT_EQ(KvxUtil_Trim("\t host a \r\n"), "host a");
    EXPECT_EQ(KvxUtil_Trim("    "), "");
    EXPECT_EQ(KvxUtil_Trim("xxaxx", "x"), "a");
    for (const char* address : {"10.0.0.1", "::1", "fe80::1"})
        EXPECT_TRUE(KvxUtil_IsIpAddress(address)) << address;
    KvxTest::LogCapture log;
    EXPECT_FALSE(KvxUtil_IsIpAddress("host.example"));
    EXPECT_TRUE(log.Contains("getaddrinfo failed; host: host.example, e: ")) << log.Get();
    std::string path = "x";
    KvxUtil_GetDvsDataPath(path, "", "sw", "7");
    EXPECT_EQ(path, "");
    KvxUtil_GetDvsDataPath(path, "/tarvo/volumes/ds1", "sw", "7");
    EXPECT_EQ(path, "/tarvo/volumes/ds1/.dvsData/sw/7");
}

TEST(KvxUtil, MethodTables) {
    int32_t value = 0;
    EXPECT_FALSE(KvxMethodInfo_GetValue("Filter::destroy", value));
    KvxMethodInfo_SetValue("Filter", "destroy", 3);
    KvxMethodInfo_SetValue("Filter", "destroy", 4);
    ASSERT_TRUE(KvxMethodInfo_GetValue("Filter::destroy", value));
    EXPECT_EQ(value, 4);
    bool flag = true;
    EXPECT_FALSE(KvxMethodInfo_GetFlag("Filter", "destroy", flag));
}

TEST(KvxConst, ConfigDirectory) {
    struct Case {
        const char* set;
        const char* expected;
    } cases[] = {
        {"/etc/opt/tolvex/qel", "/etc/opt/tolvex/qel/"},
        {"/etc/opt/tolvex/qel/", "/etc/opt/tolvex/qel/"},
        {"", ""},
    };
    for (const Case& c : cases) {
        KvxConst::SetConfigDir(c.set);
        EXPECT_EQ(KvxConst::GetConfigDir(), c.expected) << c.set;
    }
    KvxConst::SetConfigDir("/etc/opt/tolvex/qel");
    EXPECT_EQ(KvxConst::GetConfigPath("qel.cfg"), "/etc/opt/tolvex/qel/qel.cfg");
    EXPECT_EQ(KvxConst::AgentPoolPath, "host/zund/Orvane/zeb");
}

int64_t MeterTotal(Quillet::PerfCounter::LwStatsBuilderImpl& builder,
                   const std::string& name) {
    auto found = builder.GetAccumulators().find(name);
    if (found == builder.GetAccumulators().end()) return -1;
    auto* meter =
        dynamic_cast<Quillet::PerfCounter::LwMeterAccumulator*>(found->second.GetPtr());
    return meter ? meter->GetTotal() : -2;
}

TEST(KvxProfiler, ScopedTimerSamplesAndWarns) {
    Quillet::PerfCounter::LwStatsBuilderImpl builder;
    KvxTest::LogCapture log;
    {
        KvxProfiler::ScopedTimer timer("Tag", "TotalTime", &builder);
        timer.SetStartUs(Quillet::System::GetMonotonicTimeUs() - 2500 * 1000);
    }
    int64_t total = MeterTotal(builder, "/TotalTime");
    EXPECT_GE(total, 2500);
    EXPECT_LT(total, 2600);
    EXPECT_TRUE(log.Contains("Tag [TotalTime] took 25")) << log.Get();
    {
        KvxProfiler::ScopedTimer timer("Tag", "Failing", &builder);
        timer.SetError();
    }
    EXPECT_EQ(builder.GetAccumulators().count("/Failing"), 0u);
    EXPECT_EQ(builder.GetAccumulators().count("/Error"), 1u);
}

TEST(KvxProfiler, StatsFollowTheRunningOperation) {
    Quillet::PerfCounter::LwStatsBuilderImpl own;
    Quillet::PerfCounter::LwStatsBuilderImpl* global = &KvxProfiler::GetGlobalStats();
    EXPECT_EQ(&KvxProfiler::GetStats(), global);
    {
        std::string id = "op-1";
        KvxScopedOperation operation(&id, &own);
        EXPECT_EQ(&KvxProfiler::GetStats(), &own);
        EXPECT_EQ(KvxUtil_GetCurrentOpId(), "op-1");
    }
    EXPECT_EQ(&KvxProfiler::GetStats(), global);
    EXPECT_EQ(KvxUtil_GetCurrentOpId(), "");
}

}  // namespace

#include <sys/stat.h>

#include <fstream>

#include "kvx/common/KvxServerSocket.h"
#include "ostik/typeSystem/Values.h"

namespace {

TEST(RellitData, TheVoidValueHandsItselfToAVisitor) {
    struct Keeper final : Rellit::Data::DataValueVisitor {
        void Visit(const std::shared_ptr<Rellit::Data::VoidValue>& value) override {
            kept = value;
        }
        std::shared_ptr<Rellit::Data::VoidValue> kept;
    } keeper;
    std::shared_ptr<Rellit::Data::DataValue> value = Rellit::Data::VoidValue::Create();
    EXPECT_EQ(static_cast<int32_t>(value->GetType()), 0);
    EXPECT_EQ(value->ToString(), "NULL");
    value->Accept(keeper);
    EXPECT_EQ(keeper.kept.get(), value.get());
    // The visitor shares the value's ownership.
    EXPECT_EQ(value.use_count(), 2);
}

TEST(KvxUtil, LocalizableMessageArgumentsInOrder) {
    Quillet::Ref<Ostik::LocalizableMessage> message;
    KvxUtil_MakeLocalizableMessage(
        "com.tolvex.zund.kvxd.kvxdHova.badAdvancedOptionValue",
        {{"badKeyVals", Ostik::Primitive<std::string>::Create("a=1")},
         {"second", nullptr}},
        message);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->key, "com.tolvex.zund.kvxd.kvxdHova.badAdvancedOptionValue");
    ASSERT_EQ(message->GetArg()->GetLength(), 2u);
    EXPECT_EQ(message->GetArg()->Get(0)->key, "badKeyVals");
    EXPECT_EQ(message->GetArg()->Get(1)->key, "second");
}

TEST(KvxOstik, DomainSocketReplacesAStaleFile) {
    std::string path = KvxTest::TempDir() + "/soap.sock";
    std::ofstream(path) << "stale";
    KvxTest::LogCapture log;
    Quillet::Ref<Quillet::System::ServerSocket> socket;
    KvxOstik::CreateServerSocket(false, -1, path, socket);
    ASSERT_TRUE(socket);
    struct stat info;
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(
        log.Count("[KvxOstik] Found previous domain socket " + path + ". Removing..."),
        1u);
    socket->Close();
}

}  // namespace
