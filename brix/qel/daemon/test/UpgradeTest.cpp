// The data-file migration over the stand-in client library, with the data
// files in a directory of each test and the syslog messages captured.
#include <gtest/gtest.h>

#include <syslog.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brix/qel/daemon/QelUpgrade.h"
#include "brix/qel/common/test/StoreDir.h"

namespace {

using QelTest::StoreDir;

class QelUpgradeTest : public ::testing::Test {
  protected:
    // The path ends in a slash because file names are appended to it as they are. This reads
    // config, which must therefore stay declared before files.
    QelUpgradeTest() : files(config.Path() + "/") {}

    // Forgets the previous run's messages first, so that a count such as 1 after a second Run
    // speaks of that run alone.
    bool Run(const std::string& library = VELLUMKIT_LIBRARY) {
        messages.clear();
        QelUpgrade upgrade({library, files},
                           [this](int priority, const std::string& text) {
                               messages.push_back({priority, text});
                           });
        return upgrade.Run();
    }
    void WriteFile(const std::string& name, const std::string& content) {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before a following Run reads it.
        std::ofstream(files + name, std::ios::binary) << content;
    }
    bool Exists(const std::string& name) { return std::filesystem::exists(files + name); }
    bool Logged(int priority, const std::string& text) const {
        for (const auto& [p, t] : messages)
            if (p == priority && t == text) return true;
        return false;
    }
    size_t CountStartingWith(const std::string& prefix) const {
        size_t n = 0;
        // Looking backwards from position 0 can match only at the start of the message, so a
        // prefix found further in does not count.
        for (const auto& message : messages) n += message.second.rfind(prefix, 0) == 0;
        return n;
    }

    StoreDir store;
    StoreDir config{false};  // the data files
    std::string files;
    std::vector<std::pair<int, std::string>> messages;
};

TEST_F(QelUpgradeTest, OnlyTheClusterConfigurationAndOneSetting) {
    // The length is given because the third byte is zero and would otherwise end the string; all
    // four bytes must reach the store, as 789c0001.
    const std::string blob("\x78\x9c\x00\x01", 4);
    WriteFile("clusterconfig", blob);
    WriteFile("qel.cfg",
              "<ConfigRoot><qel><hostTimeout>13</hostTimeout></qel></ConfigRoot>");
    EXPECT_TRUE(Run());
    EXPECT_TRUE(Logged(LOG_INFO, "Empty hostlist. Nothing to upgrade."));
    EXPECT_TRUE(Logged(LOG_INFO, "Empty vmmetadata. Nothing to upgrade."));
    EXPECT_TRUE(Logged(LOG_INFO, "Clusterconfig is updated to Vellumkit."));
    EXPECT_TRUE(Logged(LOG_INFO, "Upgrade succeessful for clusterconfig."));
    EXPECT_TRUE(Logged(LOG_INFO, "Successfully updated property=host_timeout value=13"));
    EXPECT_TRUE(Logged(LOG_INFO, "Upgrade succeessful for qel.cfg"));
    EXPECT_EQ(store.Read("cluster_data.user"), "B blob 789c0001\n");
    EXPECT_EQ(store.Read("qel.user"), "L host_timeout 13\n");
    EXPECT_FALSE(Exists("clusterconfig"));
    EXPECT_TRUE(Exists("old-clusterconfig"));
    EXPECT_TRUE(Exists("qel.cfg"));  // never renamed
}

// Covers all 14 settings at once, with three special inputs: 120abc is stored as 120, its leading
// digits; -14 keeps its sign; and the clean-up timeout comes from cleanupTimeout inside ft, giving
// 11, while the 99 in ftCleanupTimeout directly under qel is ignored.
TEST_F(QelUpgradeTest, EverySettingAndItsPath) {
    WriteFile(
        "qel.cfg",
        "<ConfigRoot><qel><nodeGoodness>1</nodeGoodness><stateLogInterval>2</"
        "stateLogInterval>"
        "<memReservationMB>3</memReservationMB><memoryCheckerTimeInSecs>4</"
        "memoryCheckerTimeInSecs>"
        "<reportFailoverFailEvent>5</reportFailoverFailEvent><deadIcmpPingInterval>6</"
        "deadIcmpPingInterval>"
        "<hostTimeout>7</hostTimeout><isolationPolicyDelaySec>8</isolationPolicyDelaySec>"
        "<icmpPingTimeout>9</icmpPingTimeout><storageTravinCleanupTimeout>120abc</"
        "storageTravinCleanupTimeout>"
        "<ft><cleanupTimeout>11</cleanupTimeout></"
        "ft><policy><unknownStateMonitorPeriod>12"
        "</unknownStateMonitorPeriod></policy><event><maxMasterEvents>13</"
        "maxMasterEvents>"
        "<maxSlaveEvents>-14</maxSlaveEvents></event>"
        "<ftCleanupTimeout>99</ftCleanupTimeout></qel></ConfigRoot>");
    EXPECT_TRUE(Run());
    EXPECT_EQ(CountStartingWith("Successfully updated property="), 14u);
    EXPECT_EQ(
        store.Read("qel.user"),
        "L dead_icmp_ping_interval 6\nL ft_cleanup_timeout 11\nL host_timeout 7\n"
        "L icmp_ping_timeout 9\nL isolation_policy_delay_sec 8\nL max_master_events 13\n"
        "L max_slave_events -14\nL mem_reservation_MB 3\nL memory_checker_time_in_secs "
        "4\n"
        "L node_goodness 1\nL report_failover_fail_event 5\nL state_log_interval 2\n"
        "L storage_travin_cleanup_timeout 120\nL unknown_state_monitor_period 12\n");
}

// The file parses, but its one element is not among the 14 settings, so each of them is skipped
// and the run as a whole fails, unlike the first test, where a single setting is enough.
TEST_F(QelUpgradeTest, NoSettingInTheFileFailsTheLastStep) {
    WriteFile("qel.cfg", "<ConfigRoot><qel><tcpPort>8182</tcpPort></qel></ConfigRoot>");
    EXPECT_FALSE(Run());
    EXPECT_EQ(CountStartingWith("SKIP: Property="), 14u);
    EXPECT_TRUE(Logged(LOG_INFO, "SKIP: Property=hostTimeout is empty."));
    EXPECT_TRUE(Logged(LOG_ERR, "Upgrade failed for qel.cfg."));
}

TEST_F(QelUpgradeTest, MissingOrBrokenConfigurationFile) {
    EXPECT_FALSE(Run());
    EXPECT_TRUE(Logged(LOG_ERR, "Upgrade failed for qel.cfg."));
    EXPECT_EQ(CountStartingWith("Uprade QEL configuration failed with error:"), 1u);
    WriteFile("qel.cfg", "<ConfigRoot><qel>");
    // The file now exists but its elements are never closed; it ends in the same error as the
    // absent one.
    EXPECT_FALSE(Run());
    EXPECT_EQ(CountStartingWith("Uprade QEL configuration failed with error:"), 1u);
}

TEST_F(QelUpgradeTest, HostListIsTextUpToItsFirstZeroByte) {
    // The 16 bytes are 11 of text, a zero and the 4 of "tail"; only the first 11 are expected in
    // the store, as a string and not as a blob.
    WriteFile("hostlist", std::string("<hostlist/>\0tail", 16));
    WriteFile("vmmetadata", "vm");
    WriteFile("qel.cfg",
              "<ConfigRoot><qel><hostTimeout>13</hostTimeout></qel></ConfigRoot>");
    EXPECT_TRUE(Run());
    EXPECT_EQ(store.Read("host_list.user"),
              "S data 3c686f73746c6973742f3e\n");  // "<hostlist/>"
    EXPECT_EQ(store.Read("vm_metadata.user"), "B blob 766d\n");
    EXPECT_TRUE(Exists("old-hostlist"));
    EXPECT_TRUE(Exists("old-vmmetadata"));
    // A second pass finds nothing to move and stores the settings again.
    EXPECT_TRUE(Run());
    EXPECT_TRUE(Logged(LOG_INFO, "Empty hostlist. Nothing to upgrade."));
    EXPECT_TRUE(Logged(LOG_INFO, "Successfully updated property=host_timeout value=13"));
}

// Each failing library call fails its step, keeps the data file and leaves
// the other steps to run.
TEST_F(QelUpgradeTest, FailingCalls) {
    struct Case {
        const char* fail;
        const char* line;
        bool result;
    };
    const Case cases[] = {
        {"GetStore\n", "GetStore failed for key=host_list.", false},
        {"CreateObject\n", "CreateObject failed for key=host_list.", false},
        {"SetValueStr\n", "SetValue for hostlist failed.", false},
        {"SetValueBinary\n", "SetValueBinary for clusterconfig failed.", false},
        {"SetValueLong\n", "Failed to SetValue. (property=host_timeout value=13)", false},
        {"SetUserData\n", "SetUserData failed to Update vmmetadata.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        for (const char* name : {"hostlist", "clusterconfig", "vmmetadata"}) {
            // Puts the three data files back as they were before any move, since a step that
            // succeeded in the previous case has renamed its file.
            std::filesystem::remove(files + "old-" + name);
            WriteFile(name, "data");
        }
        WriteFile("qel.cfg",
                  "<ConfigRoot><qel><hostTimeout>13</hostTimeout></qel></ConfigRoot>");
        // Names the library call that is to fail in this case.
        store.Write("fail", c.fail);
        EXPECT_EQ(Run(), c.result);
        bool found = false;
        // Compares the text alone, whatever the priority, which the table does not give.
        for (const auto& message : messages) found = found || message.second == c.line;
        EXPECT_TRUE(found) << c.line;
    }
    store.Write("fail", "");
}

// A library that cannot be opened, or that lacks one symbol, makes the run succeed without
// touching the data files: hostlist is still under its own name after both runs, even though the
// missing symbol is logged as an error.
TEST_F(QelUpgradeTest, UnboundLibraryIsNothingToUpgrade) {
    WriteFile("hostlist", "data");
    EXPECT_TRUE(Run(store.Path() + "/absent.so"));
    EXPECT_EQ(
        CountStartingWith("Failed to open " + store.Path() + "/absent.so with error "),
        1u);
    EXPECT_TRUE(Logged(LOG_INFO, "No need to upgrade qel files. Treating as success."));
    EXPECT_TRUE(Run(VELLUMKIT_PARTIAL_LIBRARY));
    EXPECT_EQ(CountStartingWith("Failed to resolve symbol SetUserData with error "), 1u);
    EXPECT_TRUE(
        Logged(LOG_ERR, std::string("LookupSymbol for SetUserData failed from library=") +
                            VELLUMKIT_PARTIAL_LIBRARY + "."));
    EXPECT_TRUE(Exists("hostlist"));
}

TEST(QelUpgradeFiles, ReadWholeFiles) {
    StoreDir dir{false};
    const std::string path = dir.Path() + "/f";
    std::ofstream(path, std::ios::binary) << std::string("a\0b\r\n", 5);
    // Starts at a value no file can have, so the checks show that the reader sets the size, to 5
    // with the zero byte and the line ending kept, and to 0 for an absent file.
    int64_t size = -1;
    EXPECT_EQ(QelUpgrade::ReadBinaryFile(path, size), std::string("a\0b\r\n", 5));
    EXPECT_EQ(size, 5);
    EXPECT_EQ(QelUpgrade::ReadTextFile(dir.Path() + "/absent", size), "");
    EXPECT_EQ(size, 0);
}

}  // namespace
