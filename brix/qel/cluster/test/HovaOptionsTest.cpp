/*
 * Checks how lists of key and value strings become typed option records. ParseHovaOptions fills a
 * HovaOptions record from a list, and its longer form also collects the refused pairs; the tests
 * cover its defaults, ranges, entry limits and log lines. ParseOption is tried on single pairs for
 * key matching and the normalised value. ParseVmMonitoringOptions reports refusals differently, by
 * throwing one fault after the whole list is read. Each test builds its own lists and records, so
 * none depends on another having run.
 */
#include <gtest/gtest.h>

#include "brix/qel/cluster/HovaOptions.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Values.h"

namespace {

using Brix::HovaOption;
using Brix::HovaOptions;

// Uses the form of the parser that returns no list of refused options, so a caller sees a refusal
// only as a field left at its default.
HovaOptions Parse(const std::vector<HovaOption>& options) {
    HovaOptions record;
    Brix::ParseHovaOptions(&options, record);
    return record;
}

TEST(HovaOptions, NoOptionListYieldsTheDefaults) {
    HovaOptions record;
    // The record is dirtied first, with 4 where the default is 2 and one address in an empty set,
    // so the test tells a reset to defaults from a null list that is merely ignored.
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
    // This default cannot be asked for by option: hova.perHostVMLimit=-1 is refused in the bad
    // options test below.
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

// Each row is parsed alone. The heartbeat count takes 0 and 5 but refuses -1 and 6, and text that
// is empty, has trailing characters (3x) or is too large (99999999999) leaves the default. Keys
// and booleans match in any letter case, while "yes" is no boolean.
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
        {"hova.maxvmrestartperiod", "-5", false},
        {"hova.maxvmrestartperiod", "0", true},
        {"hova.sim.sendInterval", "61", false},
        {"hova.placement.DumpSpace", "51", false},
        {"hova.placement.DumpSpace", "10", true},
        {"hova.maxFtVcpusPerHost", "513", false},
        {"hova.maxFtVcpusPerHost", "-2", false},
        {"hova.maxFtVcpusPerHost", "4", true},
        {"hova.metroHAEnabled", "true", true},
        {"hova.metroHAEnabled", "yes", false},
        {"hova.metroHAEnabled", "True", true},
        {"HOVA.METROHAENABLED", "TRUE", true},
        {"hova.unknownThing", "1", false},
        {"hova.isolationAddress1", "10.1.1.1", true},
        {"hova.isolationAddress2", "fe80::1", true},
        {"hova.isolationAddress3", "not-an-address", false},
        {"HOVA.ISOLATIONADDRESS7", "10.2.2.2", true},
    };
    const HovaOptions defaults;
    for (const Case& c : cases) {
        const HovaOptions record = Parse({{c.key, c.value}});
        // Storage is inferred from a difference to the defaults, in the fields this table's keys
        // can reach. A row for a key that fills another field needs that field added here, or an
        // accepted value would look refused.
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
    // Placement options are kept as text, under the part of the key that follows
    // "hova.placement.".
    EXPECT_EQ(
        "10",
        Parse({{"hova.placement.DumpSpace", "10"}}).placementOptions.at("DumpSpace"));
    // This key has no "placement" part, yet it lands in the same map, under a name that starts
    // with a capital.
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
    // The same parameter twice: the first value, "a", is kept and the second does not overwrite
    // it.
    options.push_back({"hova.config.qel.x", "a"});
    options.push_back({"hova.config.qel.x", "b"});
    options.push_back({"hova.allowNetwork1", "net-a"});
    options.push_back({"hova.allowNetwork2", "net-b"});
    const HovaOptions record = Parse(options);
    EXPECT_EQ(10u, record.isolationAddresses.size());
    // The address that came last is the one dropped, so list order decides which ten survive.
    EXPECT_EQ(0u, record.isolationAddresses.count("10.0.0.10"));
    EXPECT_EQ(1u, record.configParameters.size());
    EXPECT_EQ("a", record.configParameters.at("qel.x"));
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
    // Self-assignment must keep the contents. An assignment that cleared its target before copying
    // would lose both addresses, and the count of 2 below would fail.
    copy = copy;
    EXPECT_EQ(1u, first.isolationAddresses.size());
    EXPECT_EQ(1u, first.configParameters.size());
    EXPECT_TRUE(first.placementOptions.empty());
    EXPECT_EQ(2u, copy.isolationAddresses.size());
}

TEST(HovaOptions, BadOptionsAreCollectedWithTheirLogLines) {
    struct Case {
        const char* key;
        const char* value;
        const char* log;  // null: accepted
    } cases[] = {
        {"hova.restartPriority", "HIGH", nullptr},
        {"hova.restartPriority", "urgent", "Invalid string value for hova.restartPriority: urgent"},
        {"hova.heartbeatDsPerHost", "6", "Invalid int value for hova.heartbeatDsPerHost: 6"},
        {"hova.heartbeatDsPerHost", "two", "Invalid value for hova.heartbeatDsPerHost: two ("},
        {"hova.perHostVMLimit", "-1", "Invalid int value for hova.perHostVMLimit: -1"},
        {"hova.maxFailures", "0", "Invalid int value for hova.maxFailures: 0"},
        {"hova.failureInterval", "29", "Invalid int value for hova.failureInterval: 29"},
        {"hova.bypassNetCompatCheck", "1", "Invalid bool value for hova.bypassNetCompatCheck: 1"},
        {"hova.noSuchOption", "1", "Unrecognized option: hova.noSuchOption"},
        {"hova.isolationAddress", "10.0.0.300", "Invalid isolation address: 10.0.0.300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + std::string("=") + c.value);
        // The capture, the record and the collection are made anew for each row, so a log line or
        // refusal from an earlier row cannot satisfy a later one.
        KvxTest::LogCapture log;
        HovaOptions record;
        Brix::BadHovaOptions bad;
        std::vector<HovaOption> options{{c.key, c.value}};
        Brix::ParseHovaOptions(&options, record, bad);
        if (!c.log) {
            EXPECT_TRUE(bad.empty());
        } else {
            // The refused pair is collected with its key and value as they were given, and nothing
            // else is.
            EXPECT_EQ(bad, (Brix::BadHovaOptions{{c.key, c.value}}));
            if (std::string(c.key) != "hova.noSuchOption") {
                // A partial match is enough: the row for "two" ends at an opening bracket, leaving
                // the rest of that line free.
                EXPECT_TRUE(log.Contains(c.log)) << log.Get();
            }
        }
    }
    Brix::ParsedHovaOption parsed;
    // The value comes back in lower case, whatever case it was given in.
    ASSERT_TRUE(Brix::ParseOption("hova.restartPriority", "Medium", parsed));
    EXPECT_EQ(parsed.value, "medium");
    EXPECT_EQ(parsed.id, 17u);
    ASSERT_TRUE(Brix::ParseOption("Hova.Config.x", "1", parsed));
    // The prefix is the 12 characters of "hova.config."; what follows it, here "x", is the
    // parameter's own name.
    EXPECT_EQ(parsed.prefixLength, 12u);
    EXPECT_FALSE(Brix::ParseOption("hova.none", "1", parsed));
    // The same result object is reused after two successes, so this shows that a failed parse
    // overwrites the id left by the one before.
    EXPECT_EQ(parsed.id, Brix::kHovaNoOption);
}

TEST(HovaOptions, EleventhAddressIsTooManyEvenWhenADuplicate) {
    std::vector<HovaOption> options;
    for (int i = 0; i < 10; ++i)
        options.push_back({"hova.isolationAddress" + std::to_string(i), "10.0.0." + std::to_string(i)});
    options.push_back({"hova.isolationAddress10", "10.0.0.1"});
    KvxTest::LogCapture log;
    HovaOptions record;
    Brix::BadHovaOptions bad;
    Brix::ParseHovaOptions(&options, record, bad);
    EXPECT_TRUE(log.Contains("Too many isolation addresses (max = 10)"));
    EXPECT_FALSE(log.Contains("Duplicate isolation address"));
    EXPECT_EQ(bad.count("hova.isolationAddress10"), 1u);
}

TEST(HovaOptions, ConfigParameterNamesAreTrimmed) {
    KvxTest::LogCapture log;
    HovaOptions record;
    Brix::BadHovaOptions bad;
    // Without its surrounding spaces the first name is "qel.x", the same as the second, so the
    // second option is the duplicate and "a" stays.
    std::vector<HovaOption> options{{"hova.config.  qel.x ", "a"}, {"hova.config.qel.x", "b"}};
    Brix::ParseHovaOptions(&options, record, bad);
    EXPECT_EQ(record.configParameters, (std::map<std::string, std::string>{{"qel.x", "a"}}));
    EXPECT_TRUE(log.Contains("Duplicate config parameter: hova.config.qel.x"));
    EXPECT_EQ(bad.count("hova.config.qel.x"), 1u);
}

// Two of the five options are bad, and a good one follows the last of them, so the results show
// whether reading went on past a refusal.
TEST(HovaOptions, VmMonitoringParseFailsAsAWholeAfterReadingEveryOption) {
    std::vector<HovaOption> options{{"hova.failureInterval", "45"},
                                    {"hova.maxFailures", "0"},
                                    {"hova.vmFailoverEnabled", "TRUE"},
                                    {"hova.heartbeatDsPerHost", "9"},
                                    {"hova.iostatsInterval", "120"}};
    Brix::VmMonitoringOptions out;
    try {
        Brix::ParseVmMonitoringOptions(&options, out);
        FAIL() << "no fault";
    } catch (const Ostik::Fault::InvalidArgument::Exception& e) {
        auto* messages = e.GetFault()->faultMessage.GetPtr();
        ASSERT_TRUE(messages);
        // One message carries both refusals, joined in a single text argument.
        ASSERT_EQ(messages->GetLength(), 1u);
        auto* message = messages->Get(0);
        EXPECT_EQ(message->key, "com.tolvex.zund.kvxd.kvxdHova.badAdvancedOptionValue");
        ASSERT_EQ(message->GetArg()->GetLength(), 1u);
        auto* arg = message->GetArg()->Get(0);
        EXPECT_EQ(arg->key, "badKeyVals");
        // The argument's value has a general type; a value of another type gives null here and
        // ends the test at the next check instead of being dereferenced.
        auto* text = dynamic_cast<Ostik::Primitive<std::string>*>(arg->value.GetPtr());
        ASSERT_TRUE(text);
        // The pairs are in key order, not list order: hova.maxFailures came first in the list but
        // is printed second. Each pair ends with a newline, the last included.
        EXPECT_EQ(text->GetValue(), "hova.heartbeatDsPerHost: 9\nhova.maxFailures: 0\n");
    }
    // The accepted values are written to the output even though the call threw, so a caller that
    // catches the fault holds a partly filled record. The refused hova.maxFailures stays without a
    // value.
    EXPECT_EQ(out.failureInterval, 45);
    EXPECT_FALSE(out.maxFailures.has_value());
    EXPECT_TRUE(out.vmFailoverEnabled);
    EXPECT_EQ(out.iostatsInterval, 120);

    Brix::VmMonitoringOptions untouched;
    // A null list is no fault for this parser either.
    EXPECT_NO_THROW(Brix::ParseVmMonitoringOptions(nullptr, untouched));
    // Here -1 is an accepted value and is stored as given.
    std::vector<HovaOption> good{{"hova.maxFailureWindow", "-1"}};
    EXPECT_NO_THROW(Brix::ParseVmMonitoringOptions(&good, untouched));
    EXPECT_EQ(untouched.maxFailureWindow, -1);
}

}  // namespace
