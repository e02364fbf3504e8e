// The configuration-store front end over the project's stand-in client
// library, loaded from the build tree; the store's files live in a directory
// of each test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "brix/qel/common/QelVellumkit.h"
#include "brix/qel/common/test/StoreDir.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using QelTest::StoreDir;

// An upper-case letter after a lower-case one gets an underscore before it and is lowered, unless
// another upper-case letter follows. So in "memReservationMB" the R becomes "_r", while the M,
// with B behind it, becomes "_M" and B is copied. In "endsInX" nothing follows the X, so it
// becomes "_x".
TEST(QelVellumkitStoreName, Examples) {
    const std::pair<const char*, const char*> cases[] = {
        {"qel.memoryCheckerTimeInSecs", "memory_checker_time_in_secs"},
        {"memReservationMB", "mem_reservation_MB"},
        {"hostTimeout", "host_timeout"},
        {"qel.hostTimeout", "host_timeout"},
        {"storageTravinCleanupTimeout", "storage_travin_cleanup_timeout"},
        {"isolationPolicyDelaySec", "isolation_policy_delay_sec"},
        {"", ""},
        {"qel.", ""},
        {"NodeGoodness", "node_goodness"},  // the first character is lowered
        {"a.b.cD", "c_d"},                  // only the text after the last '.'
        {"ABC", "aBC"},                     // upper after upper is copied
        {"with_Under", "with_Under"},       // after an underscore: copied
        {"x1Y", "x1Y"},                     // after a digit: copied
        {"endsInX", "ends_in_x"},
        {"twoUPPERLetters", "two_UPPERLetters"},
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(QelVellumkit::ToStoreName(key), expected) << key;
}

// The front end decides in its constructor whether it is enabled, so a test writes the store's
// files first and calls Make afterwards. The fail file is different: the tests rewrite it between
// calls on a living front end to make chosen library calls fail.
class QelVellumkitTest : public ::testing::Test {
  protected:
    void SetUp() override { KvxTest::ConfigPath(); }

    std::unique_ptr<QelVellumkit> Make(const std::string& library = VELLUMKIT_LIBRARY,
                                       bool switchOn = true) {
        // The switch is handed over as a function that holds its own copy of the flag, as it may
        // be called after Make has returned.
        return std::make_unique<QelVellumkit>(
            QelVellumkit::Options{library, [switchOn] { return switchOn; }});
    }

    // As a member of the fixture it is built before the test body runs, so VELLUMKIT_DIR is set
    // before a front end loads the library. It also outlives the front ends, which are locals of
    // the body, and gives each test a directory of its own.
    StoreDir store;
};

// Each way the integration is decided, with the line that tells it.
TEST_F(QelVellumkitTest, InitDecisionTable) {
    // Only the path is made here. The file itself is written anew for each case, because clearing
    // the store removes it.
    const std::string notALibrary = store.Path() + "/notALibrary.so";
    struct Case {
        const char* name;
        std::string library;
        bool switchOn;
        const char* userConfig;     // content of qel.user, null: none
        const char* defaultConfig;  // content of qel.default, null: none
        bool enabled;
        std::vector<std::string> lines;
    };
    // The cases fail at successive stages: no file, switch off, a file that does not load, a
    // library without one of the entry points, and a store without any configuration. All but the
    // last hold a usable host_timeout of 20, so being disabled there cannot come from missing
    // data. Where both configurations exist, the default one holds 5, so reading 20 shows that the
    // user's wins.
    const Case cases[] = {
        {"no library file",
         store.Path() + "/absent.so",
         true,
         "L host_timeout 20\n",
         nullptr,
         false,
         {"Vellumkit file:" + store.Path() +
          "/absent.so not found.This is available on korvi hosts greater than 7.0.0 onwards."}},
        {"switch off",
         VELLUMKIT_LIBRARY,
         false,
         "L host_timeout 20\n",
         nullptr,
         false,
         {"QEL integration with Vellumkit is disabled."}},
        {"not loadable",
         notALibrary,
         true,
         "L host_timeout 20\n",
         nullptr,
         false,
         {"Vellumkit for QEL integration is enabled.", "Failed to open " + notALibrary}},
        {"an entry point missing",
         VELLUMKIT_PARTIAL_LIBRARY,
         true,
         "L host_timeout 20\n",
         nullptr,
         false,
         {"Failed to resolve symbol SetBootStatus with error",
          std::string("LookupSymbol for SetBootStatus failed from library=") +
              VELLUMKIT_PARTIAL_LIBRARY}},
        {"user configuration",
         VELLUMKIT_LIBRARY,
         true,
         "L host_timeout 20\n",
         "L host_timeout 5\n",
         true,
         {"Successfully loaded QEL config values from Vellumkit."}},
        {"damaged lines beside the values",
         VELLUMKIT_LIBRARY,
         true,
         "this line is garbage\nL host_timeout 20\nB blob zz\nS text 6\nQ node_goodness 1\n",
         nullptr,
         true,
         {"Successfully loaded QEL config values from Vellumkit."}},
        {"default configuration only",
         VELLUMKIT_LIBRARY,
         true,
         nullptr,
         "L host_timeout 20\n",
         true,
         {"No user configuration for key=qel in Vellumkit.",
          "Failed to load QEL user config values from Vellumkit.",
          "Successfully loaded QEL config values from Vellumkit."}},
        {"neither",
         VELLUMKIT_LIBRARY,
         true,
         nullptr,
         nullptr,
         false,
         {"Failed to load QEL user config values from Vellumkit.",
          "No Default configuration for this key=qel in Vellumkit",
          "Failed to load QEL default config values from Vellumkit."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the case before left. Otherwise its user configuration would still be found
        // in the cases that have none.
        store.Clear();
        // The file exists, so this library passes the check for a missing file and fails only when
        // it is loaded.
        store.Write("notALibrary.so", "text");
        if (c.userConfig) store.Write("qel.user", c.userConfig);
        if (c.defaultConfig) store.Write("qel.default", c.defaultConfig);
        // The capture must begin before Make, because the expected lines are logged while the
        // front end is constructed.
        KvxTest::LogCapture log;
        auto front = Make(c.library, c.switchOn);
        EXPECT_EQ(front->IsEnabled(), c.enabled);
        for (const std::string& line : c.lines) EXPECT_TRUE(log.Contains(line)) << line;
        // Whatever the store holds, a disabled front end reads the file.
        EXPECT_EQ(front->GetLong(30, "qel.hostTimeout"), c.enabled ? 20 : 30);
    }
}

TEST_F(QelVellumkitTest, DesiredConfigurationIsRealisedForTheFourKeys) {
    // An empty user configuration is still a configuration: the front end is enabled by its
    // presence, not by any value in it.
    store.Write("qel.user", "");
    store.Write("fail", "SetBootStatus=9\n");
    KvxTest::LogCapture log;
    auto front = Make();
    EXPECT_TRUE(front->IsEnabled());  // a failure does not stop the start
    // Each key gets a call with 1 and then one with 0, in this order of keys. All are recorded
    // although the fail file makes SetBootStatus answer 9, so a failure stops neither the second
    // call nor the keys after it.
    EXPECT_EQ(store.Read("bootstatus"),
              "qel 1\nqel 0\ncluster_data 1\ncluster_data 0\nhost_list 1\nhost_list 0\n"
              "vm_metadata 1\nvm_metadata 0\n");
    EXPECT_TRUE(
        log.Contains("SetBootStatus failed to restore desired user config for "
                     "key=host_list with error:9"));
    // One line for each of the four keys, whatever the number of failed calls for that key.
    EXPECT_EQ(log.Count("Failure to realize QEL Desired Config for key="), 4u);
}

// A store that does not hold a setting, or cannot read it, yields the file's
// value and default, never 0: a store without host_timeout must not make
// every slave look dead at once.
TEST_F(QelVellumkitTest, GetLongRouting) {
    // The long in the store is usable. The other setting is held as a string, so reading it as a
    // long fails with error 22.
    store.Write("qel.user", "L host_timeout 20\nS node_goodness 6869\n");
    auto front = Make();
    ASSERT_TRUE(front->IsEnabled());
    // The file's values differ from the store's and from the defaults in the table, so the number
    // returned tells where it came from: for hostTimeout 20 is the store, 45 the file and 30 the
    // default.
    KvxTest::SetConfig("qel/hostTimeout", "45");
    KvxTest::SetConfig("qel/icmpPingTimeout", "12");
    KvxTest::SetConfig("qel/tcpPort", "8200");
    struct Case {
        const char* name;
        const char* fail;  // content of the fail file
        const char* key;
        int64_t defaultValue;
        int64_t expected;
        const char* line;  // logged, or null
    };
    const Case cases[] = {
        {"store hit", "", "qel.hostTimeout", 30, 20, nullptr},
        {"not held by the store: the file", "", "qel.icmpPingTimeout", 30, 12, nullptr},
        {"not held anywhere: the default", "", "qel.isolationPolicyDelaySec", 17, 17,
         nullptr},
        {"read failure: the file", "GetValueLong=5\n", "qel.hostTimeout", 30, 45,
         "Failed to read value for PropertyName=host_timeout with error:5"},
        {"wrong kind in the store: the file", "", "qel.nodeGoodness", 3, 3,
         "Failed to read value for PropertyName=node_goodness with error:22"},
        {"not a store setting: the file", "", "qel.tcpPort", 8182, 8200, nullptr},
    };
    // One front end serves all the cases. The failed read of hostTimeout must yield the file's 45,
    // although the first case has just read 20 from the store: an earlier answer does not stand in
    // for a failed read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.Write("fail", c.fail);
        KvxTest::LogCapture log;
        EXPECT_EQ(front->GetLong(c.defaultValue, c.key), c.expected);
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line));
        }
    }
    // Empties the settings made above, so that their values do not reach the tests that run after
    // this one.
    KvxTest::SetConfig("qel/hostTimeout", "");
    KvxTest::SetConfig("qel/icmpPingTimeout", "");
    KvxTest::SetConfig("qel/tcpPort", "");
}

// A value a store setting cannot work with (a time-out of 0, a negative
// count, one whose microseconds overflow), in the store or in the file, is
// not used: the file's usable value is, else the default. Each is logged
// once, naming the setting and the value, however often it is read.
TEST_F(QelVellumkitTest, UnusableValuesAreLoggedOnceAndNotUsed) {
    // A time-out in seconds must still fit into 64 bits as microseconds. 9223372036854 * 1000000
    // is just below the largest value, 9223372036854775807, and 9223372036855 is the first number
    // of seconds that is too large. The S line holds its text as hex digits: 616263 is read as
    // "abc".
    store.Write("qel.user",
                "L host_timeout 0\nL max_slave_events -3\nL node_goodness -1\n"
                "L icmp_ping_timeout 0\nL dead_icmp_ping_interval abc\n"
                "L ft_cleanup_timeout 9223372036855\nS unknown_state_monitor_period 616263\n"
                "L storage_travin_cleanup_timeout 1.5\nL max_master_events 99999999999999999999\n");
    auto front = Make();
    ASSERT_TRUE(front->IsEnabled());
    KvxTest::SetConfig("qel/hostTimeout", "12");
    KvxTest::SetConfig("qel/event/maxSlaveEvents", "0");
    struct Case {
        const char* key;
        int64_t defaultValue;
        int64_t expected;
        std::vector<const char*> lines;
    };
    // The store is asked first, then the file, then the default. For hostTimeout the store's 0 is
    // below 2 and the file's 12 is used, not the default 10. For maxSlaveEvents the store's -3 and
    // the file's 0 are both below 1, so two lines are logged and 600 is used. A count is not
    // turned into microseconds, so its upper limit is the full 64-bit range. The 0 of
    // icmpPingTimeout is within its range and is returned, not replaced by 5.
    const Case cases[] = {
        {"qel.hostTimeout", 10, 12,
         {"Ignoring host_timeout = 0 from the configuration store: it must be between 2 and "
          "9223372036854; using 12"}},
        {"qel.event.maxSlaveEvents", 600, 600,
         {"Ignoring max_slave_events = -3 from the configuration store",
          "Ignoring qel.event.maxSlaveEvents = 0 from the configuration file: it must be "
          "between 1 and 9223372036854775807; using 600"}},
        {"qel.nodeGoodness", 0, 0, {"Ignoring node_goodness = -1 from the configuration store"}},
        {"qel.icmpPingTimeout", 5, 0, {}},  // no ICMP pinging
        // A long that is no number is read as the text it holds.
        {"qel.deadIcmpPingInterval", 10, 10,
         {"PropertyName=dead_icmp_ping_interval holds \"abc\", not a number"}},
        {"qel.storageTravinCleanupTimeout", 900, 900,
         {"PropertyName=storage_travin_cleanup_timeout holds \"1.5\", not a number"}},
        {"qel.maxMasterEvents", 400, 400,
         {"PropertyName=max_master_events holds \"99999999999999999999\", not a number"}},
        {"qel.ftCleanupTimeout", 900, 900,
         {"Ignoring ft_cleanup_timeout = 9223372036855 from the configuration store"}},
        {"qel.unknownStateMonitorPeriod", 10, 10,
         {"Failed to read value for PropertyName=unknown_state_monitor_period with error:22",
          "PropertyName=unknown_state_monitor_period holds \"abc\", not a number"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        KvxTest::LogCapture log;
        // Three reads must give the same value but only one line, so the front end has to remember
        // what it has already reported.
        for (int read = 0; read < 3; ++read) EXPECT_EQ(front->GetLong(c.defaultValue, c.key), c.expected);
        for (const char* line : c.lines) EXPECT_EQ(log.Count(line), 1u) << log.Get();
        // Nothing of the setting: the process's other threads log meanwhile
        // what they do (a pool's thread as it starts).
        if (c.lines.empty()) {
            EXPECT_EQ(log.Count("Ignoring "), 0u) << log.Get();
            EXPECT_EQ(log.Count("PropertyName="), 0u) << log.Get();
        }
    }
    KvxTest::SetConfig("qel/hostTimeout", "");
    KvxTest::SetConfig("qel/event/maxSlaveEvents", "");
}

// A file's text that is no number is named once with the value used, as an
// unusable number is.
TEST_F(QelVellumkitTest, AFileTextThatIsNoNumberIsNamedOnce) {
    // The store holds another setting, so the front end is enabled, but host_timeout is not in it
    // and each read goes on to the file.
    store.Write("qel.user", "L node_goodness 4\n");
    auto front = Make();
    ASSERT_TRUE(front->IsEnabled());
    // The same setting is given four bad texts in turn and each is logged once. What has been
    // reported is therefore remembered with its value, not for the setting alone. The file's text
    // must be a number as a whole: "5s" is refused here, while SetLong takes the leading number of
    // such a text.
    for (const char* text : {"abc", "1.5", "5s", "99999999999999999999"}) {
        SCOPED_TRACE(text);
        KvxTest::SetConfig("qel/hostTimeout", text);
        KvxTest::LogCapture log;
        for (int read = 0; read < 3; ++read) EXPECT_EQ(front->GetLong(10, "qel.hostTimeout"), 10);
        EXPECT_EQ(log.Count(std::string("Ignoring qel.hostTimeout = \"") + text +
                            "\" from the configuration file: not a whole number; using 10"),
                  1u)
            << log.Get();
    }
    // This text is a number but below the lower limit of 2, so the line names the range instead of
    // calling it no whole number.
    KvxTest::SetConfig("qel/hostTimeout", "1");
    KvxTest::LogCapture log;
    EXPECT_EQ(front->GetLong(10, "qel.hostTimeout"), 10);
    EXPECT_TRUE(log.Contains("Ignoring qel.hostTimeout = 1 from the configuration file: it must "
                             "be between 2 and 9223372036854; using 10"))
        << log.Get();
    KvxTest::SetConfig("qel/hostTimeout", "");
}

TEST_F(QelVellumkitTest, GetStringFallsBackLikeGetLong) {
    // The hex digits 3230 are the text "20", which GetString returns as it is.
    store.Write("qel.user", "S host_timeout 3230\n");
    auto front = Make();
    EXPECT_EQ(front->GetString("d", "qel.hostTimeout"), "20");
    EXPECT_EQ(front->GetString("d", "qel.maxSlaveEvents"), "d");
    store.Write("fail", "GetValueStr\n");
    // With the store failing and nothing in the file, the default is returned, not the "20" read
    // before.
    EXPECT_EQ(front->GetString("d", "qel.hostTimeout"), "d");
}

TEST_F(QelVellumkitTest, StoreSettingsAndTheirNames) {
    store.Write("qel.user", "");
    auto front = Make();
    EXPECT_TRUE(front->IsStoreSetting("qel.hostTimeout"));
    // Only the part after the last dot decides, so a key with a section in the middle is a store
    // setting as well.
    EXPECT_TRUE(front->IsStoreSetting("qel.ft.ftCleanupTimeout"));
    EXPECT_FALSE(front->IsStoreSetting("qel.tcpPort"));
    std::string name;
    EXPECT_TRUE(front->GetStoreName("memReservationMB", name));
    EXPECT_EQ(name, "mem_reservation_MB");
    EXPECT_FALSE(front->GetStoreName("qel.memReservationMB", name));  // taken as given
    // The name still held the result of the call before, so the empty text shows that a refused
    // key clears it.
    EXPECT_EQ(name, "");
    auto off = Make(VELLUMKIT_LIBRARY, false);
    // A front end that is switched off claims no setting for the store, even one that an enabled
    // front end does.
    EXPECT_FALSE(off->IsStoreSetting("qel.hostTimeout"));
}

TEST_F(QelVellumkitTest, SetLongWritesTheStoreAndTheCache) {
    store.Write("qel.user", "L host_timeout 20\nL node_goodness 4\n");
    auto front = Make();
    // SetLong takes the store's name of a setting, not the key that GetLong takes. It reads a
    // leading number and ignores what follows, so "15s" sets 15; below, blanks before the number
    // are skipped as well.
    EXPECT_TRUE(front->SetLong("host_timeout", "15s"));
    EXPECT_EQ(front->GetLong(30, "qel.hostTimeout"), 15);
    // The update leaves the other settings in place.
    EXPECT_EQ(store.Read("qel.user"), "L host_timeout 15\nL node_goodness 4\n");
    // A setting that takes any value (a count would not take -7).
    EXPECT_TRUE(front->SetLong("report_failover_fail_event", "  -7x"));
    EXPECT_EQ(front->GetLong(0, "qel.reportFailoverFailEvent"), -7);
    // No number, or one the setting cannot work with, is not written: the
    // setting keeps its last value.
    for (const char* text : {"abc", "", "0", "-5", "1"}) {
        // The first two texts hold no number. The others do, but lie below the lower limit of 2,
        // and 1 is the nearest to it.
        SCOPED_TRACE(text);
        KvxTest::LogCapture log;
        EXPECT_FALSE(front->SetLong("host_timeout", text));
        EXPECT_TRUE(log.Contains(std::string("Refusing to set property=host_timeout to \"") +
                                 text + "\": a number between 2 and 9223372036854 is usable"))
            << log.Get();
        EXPECT_EQ(front->GetLong(30, "qel.hostTimeout"), 15);
    }
    // Compares only the beginning, because the update of report_failover_fail_event has changed
    // the file since it was compared as a whole.
    EXPECT_EQ(store.Read("qel.user").rfind("L host_timeout 15\n", 0), 0u);

    // The calls that a write depends on fail one at a time. Whichever it is, 99 must not be seen
    // afterwards. That matters most for Update, where the value has already been set on the object
    // but not stored: the cache may change only after the whole write has succeeded.
    const std::pair<const char*, const char*> failures[] = {
        {"GetStore\n", "GetStore failed for key=qel."},
        {"CreateObject\n", "CreateObject failed for key=qel."},
        {"SetValueLong\n", "Failed to set (property=host_timeout value=99)."},
        {"Update\n", "Failed to update (property=host_timeout value=99)."},
    };
    for (const auto& [fail, line] : failures) {
        SCOPED_TRACE(fail);
        store.Write("fail", fail);
        KvxTest::LogCapture log;
        EXPECT_FALSE(front->SetLong("host_timeout", "99"));
        EXPECT_TRUE(log.Contains(line));
        // Emptied before the read below, which would otherwise meet the injected failure itself
        // and not show the value that was kept.
        store.Write("fail", "");
        EXPECT_EQ(front->GetLong(30, "qel.hostTimeout"), 15);
    }
}

TEST_F(QelVellumkitTest, BlobsAndHostListRoundTrip) {
    store.Write("qel.user", "");
    auto front = Make();
    // The length is given because the blob starts with a zero byte. That byte and the final 0xff
    // show that the data is carried by length and not as text.
    const std::string blob("\x00\x01zlib\xff", 7);
    ASSERT_TRUE(
        front->WriteClusterData(reinterpret_cast<const uint8_t*>(blob.data()), 7));
    ASSERT_TRUE(front->WriteHostList("<hostlist/>"));
    uint8_t* bytes = nullptr;
    int64_t length = 0;
    front->ReadClusterData(bytes, length);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), blob);
    // The read functions hand out a buffer that the caller owns and must release with free, not
    // delete.
    std::free(bytes);
    // The pointer still has the address just freed and the length is still 7, so a key without
    // data has to reset both. A caller could otherwise free the buffer twice.
    front->ReadVmMetadata(bytes, length);  // never written
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0);
    char* text = nullptr;
    front->ReadHostList(text, length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "<hostlist/>");
    // The text ends with a zero byte, as the comparison above needs, but the length counts only
    // the 11 characters before it.
    EXPECT_EQ(length, 11);
    std::free(text);

    const std::pair<const char*, const char*> failures[] = {
        {"SetValueBinary\n", "Failed to write value of length=7 for key=vm_metadata."},
        {"Update\n", "Failed to update value of length=7 for key=vm_metadata."},
        {"CreateObject\n", "Failed to create vellumkit object for key:vm_metadata"},
    };
    for (const auto& [fail, line] : failures) {
        store.Write("fail", fail);
        KvxTest::LogCapture log;
        EXPECT_FALSE(
            front->WriteVmMetadata(reinterpret_cast<const uint8_t*>(blob.data()), 7));
        EXPECT_TRUE(log.Contains(line)) << fail;
    }
    store.Write("fail", "GetValueBinary\n");
    KvxTest::LogCapture log;
    // This key was written and read back above, so the null pointer comes from the failing call
    // and not from missing data.
    front->ReadClusterData(bytes, length);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_TRUE(log.Contains("Failed to read value for key=cluster_data."));
}

// A client library that throws instead of answering a status: each
// operation logs its failure, answers as for a failed call, and the front
// end goes on serving.
TEST_F(QelVellumkitTest, ThrowingLibraryCallsTable) {
    store.Write("qel.user", "L host_timeout 20\n");
    // Gives ReadHostList a value to find, so that its null answer comes from the exception and not
    // from an empty store.
    store.Write("host_list.user", "S data 3c682f3e\n");
    auto front = Make();
    ASSERT_TRUE(front->IsEnabled());
    const std::string blob = "blob";
    auto bytesOf = [&] { return reinterpret_cast<const uint8_t*>(blob.data()); };
    struct Case {
        const char* fail;
        // A std::function is needed because some of the calls capture the blob's helper, which a
        // plain function pointer could not hold.
        std::function<bool(QelVellumkit&)> call;  // true: answered as a failure
        const char* line;
    };
    const std::vector<Case> cases = {
        {"Get=throw",
         [](QelVellumkit& f) {
             uint8_t* bytes = nullptr;
             // Starts at 1, so the 0 checked below must have been written by the call.
             int64_t length = 1;
             f.ReadClusterData(bytes, length);
             return !bytes && length == 0;
         },
         "General failure to read from vellumkit for key=cluster_data with injected failure "
         "of Get"},
        {"GetValueLong=throw",
         [](QelVellumkit& f) { return f.GetLong(30, "qel.hostTimeout") == 30; },
         "Read failed for PropertyName=host_timeout with injected failure of GetValueLong."},
        {"SetValueLong=throw", [](QelVellumkit& f) { return !f.SetLong("host_timeout", "9"); },
         "Failed to set value on vellumkit(property=host_timeout value=9) with injected "
         "failure of SetValueLong"},
        {"GetValueStr=throw",
         [](QelVellumkit& f) {
             char* text = nullptr;
             int64_t length = 1;
             f.ReadHostList(text, length);
             return !text && length == 0;
         },
         "Failed while reading value for key=host_list with injected failure of GetValueStr"},
        {"SetValueBinary=throw",
         [&](QelVellumkit& f) { return !f.WriteVmMetadata(bytesOf(), 4); },
         "Failed while writing value for key:vm_metadata with injected failure of "
         "SetValueBinary"},
        {"CreateObject=throw",
         [&](QelVellumkit& f) { return !f.WriteVmMetadata(bytesOf(), 4); },
         "Failed to create object on vellumkit for key=vm_metadata with injected failure of "
         "CreateObject"},
    };
    // All cases share one front end, so an exception that left it unusable would show in the cases
    // after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        store.Write("fail", std::string(c.fail) + "\n");
        KvxTest::LogCapture log;
        EXPECT_TRUE(c.call(*front));
        EXPECT_TRUE(log.Contains(c.line)) << log.Get();
        store.Write("fail", "");
        // With the failure removed the store's 20 is read again. After the SetLong case this also
        // shows that the refused 9 reached neither the store nor the cache.
        EXPECT_EQ(front->GetLong(30, "qel.hostTimeout"), 20);
    }
}

}  // namespace
