#include <gtest/gtest.h>

#include "brix/qel/cluster/HovaOptions.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using Brix::HovaOption;
using Brix::HovaOptions;

HovaOptions Parse(const std::vector<HovaOption>& options) {
    HovaOptions record;
    Brix::ParseHovaOptions(&options, record);
    return record;
}

TEST(HovaOptions, NoOptionListYieldsTheDefaults) {
    HovaOptions record;
    record.heartbeatDsPerHost = 4;
    record.isolationAddresses.insert("10.0.0.1");
    Brix::ParseHovaOptions(nullptr, record);
    EXPECT_EQ(2, record.heartbeatDsPerHost);
    EXPECT_TRUE(record.isolationAddresses.empty());
    EXPECT_TRUE(record.respectVmVmAntiAffinityRules);
    EXPECT_FALSE(record.treatVmVmAntiAffinityAsSoft);
    EXPECT_TRUE(record.useDefaultIsolationAddress);
    EXPECT_EQ(300, record.isolationShutdownTimeout);
    EXPECT_EQ(32, record.perHostConcurrentFailoversLimit);
    EXPECT_EQ(6, record.maxVmRestartCount);
    EXPECT_EQ(-1, record.maxVmRestartPeriod);
    EXPECT_EQ(-1, record.perHostVMLimit);
    EXPECT_EQ(900, record.remediateHATaskTimeoutSecs);
    EXPECT_EQ(5400, record.failoverDelayForSuspendToMemoryVmsSecs);
    EXPECT_EQ(60, record.tempenPollTimeout);
    EXPECT_EQ(3, record.vmcpMaxResets);
    EXPECT_EQ(180, record.vmcpReservationRequestRetryIntervalSec);
    EXPECT_EQ(4000, record.placementFakeVmCpuMhz);
    EXPECT_EQ(50, record.maxWfuObjectUpdates);
    EXPECT_TRUE(record.placementOptions.empty());
}

TEST(HovaOptions, ValuesOutsideTheirTypeOrRangeAreSkipped) {
    struct Case {
        const char* key;
        const char* value;
        bool stored;
    } cases[] = {
        {"hova.heartbeatDsPerHost", "5", true},
        {"hova.heartbeatDsPerHost", "6", false},
        {"hova.heartbeatDsPerHost", "-1", false},
        {"hova.heartbeatDsPerHost", "0", true},
        {"hova.heartbeatDsPerHost", "3x", false},
        {"hova.heartbeatDsPerHost", "", false},
        {"hova.heartbeatDsPerHost", "99999999999", false},
        {"hova.maxWfuObjectUpdates", "0", false},
        {"hova.maxWfuObjectUpdates", "1", true},
        {"hova.isolationShutdownTimeout", "-1", false},
        {"hova.maxvmrestartperiod", "-5", true},
        {"hova.sim.sendInterval", "61", false},
        {"hova.placement.DumpSpace", "51", false},
        {"hova.placement.DumpSpace", "10", true},
        {"hova.maxFtVcpusPerHost", "513", false},
        {"hova.maxFtVcpusPerHost", "4", true},
        {"hova.metroHAEnabled", "true", true},
        {"hova.metroHAEnabled", "yes", false},
        {"hova.metroHAEnabled", "True", false},
        {"hova.unknownThing", "1", false},
        {"hova.isolationAddress1", "10.1.1.1", true},
        {"hova.isolationAddress2", "fe80::1", true},
        {"hova.isolationAddress3", "not-an-address", false},
    };
    const HovaOptions defaults;
    for (const Case& c : cases) {
        const HovaOptions record = Parse({{c.key, c.value}});
        const bool changed =
            record.heartbeatDsPerHost != defaults.heartbeatDsPerHost ||
            record.maxWfuObjectUpdates != defaults.maxWfuObjectUpdates ||
            record.isolationShutdownTimeout != defaults.isolationShutdownTimeout ||
            record.maxVmRestartPeriod != defaults.maxVmRestartPeriod ||
            record.simSendInterval != defaults.simSendInterval ||
            record.metroHAEnabled != defaults.metroHAEnabled ||
            !record.placementOptions.empty() || !record.isolationAddresses.empty();
        // A stored value equal to the default counts as stored where the
        // table says so.
        const bool sameAsDefault = std::string(c.key) == "hova.heartbeatDsPerHost" &&
                                   std::string(c.value) == "2";
        EXPECT_EQ(c.stored, changed || sameAsDefault) << c.key << "=" << c.value;
    }
    EXPECT_EQ(
        "10",
        Parse({{"hova.placement.DumpSpace", "10"}}).placementOptions.at("DumpSpace"));
    EXPECT_EQ("4", Parse({{"hova.maxFtVcpusPerHost", "4"}})
                       .placementOptions.at("MaxFtVcpusPerHost"));
    EXPECT_EQ(0, Parse({{"hova.heartbeatDsPerHost", "0"}}).heartbeatDsPerHost);
}

TEST(HovaOptions, IsolationAddressesAndConfigParametersKeepTenDistinctEntries) {
    std::vector<HovaOption> options;
    for (int i = 0; i < 11; ++i)
        options.push_back(
            {"hova.isolationAddress" + std::to_string(i), "10.0.0." + std::to_string(i)});
    options.push_back({"hova.isolationAddressX", "10.0.0.1"});
    options.push_back({"hova.config.fdm.x", "a"});
    options.push_back({"hova.config.fdm.x", "b"});
    options.push_back({"hova.allowNetwork1", "net-a"});
    options.push_back({"hova.allowNetwork2", "net-b"});
    const HovaOptions record = Parse(options);
    EXPECT_EQ(10u, record.isolationAddresses.size());
    EXPECT_EQ(0u, record.isolationAddresses.count("10.0.0.10"));
    EXPECT_EQ(1u, record.configParameters.size());
    EXPECT_EQ("a", record.configParameters.at("fdm.x"));
    EXPECT_EQ((std::vector<std::string>{"net-a", "net-b"}), record.allowNetworks);

    std::vector<HovaOption> many;
    for (int i = 0; i < 12; ++i)
        many.push_back({"hova.config.p" + std::to_string(i), "v"});
    EXPECT_EQ(10u, Parse(many).configParameters.size());
}

TEST(HovaOptions, ACopyIsIndependentOfItsSource) {
    HovaOptions first =
        Parse({{"hova.isolationAddress", "10.0.0.1"}, {"hova.config.a", "1"}});
    HovaOptions copy;
    copy = first;
    copy.isolationAddresses.insert("10.0.0.2");
    copy.configParameters["b"] = "2";
    copy.placementOptions["DumpSpace"] = "3";
    copy = copy;
    EXPECT_EQ(1u, first.isolationAddresses.size());
    EXPECT_EQ(1u, first.configParameters.size());
    EXPECT_TRUE(first.placementOptions.empty());
    EXPECT_EQ(2u, copy.isolationAddresses.size());
}

}  // namespace
