// The module start rules over tables of recording rows, the agent's own
// table and what its service object row hands the service, the fixed paths
// and the signal handlers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "brix/qel/daemon/QelEntry.h"
#include "brix/qel/daemon/QelMain.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/common/QelPaths.h"
#include "brix/qel/service/QelServiceImpl.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/main/service/App.h"
#include "quillet/system/ThreadPool.h"

namespace {

using OnFailure = QelModuleRow::OnFailure;

// A table of rows named by letters; the rows named in failing answer false.
struct Recorder {
    std::vector<std::string> calls;
    std::string failing;

    QelModuleRow Row(const char* name, OnFailure onFailure) {
        return {name,
                [this, name] {
                    calls.push_back(name);
                    return failing.find(name) == std::string::npos;
                },
                onFailure};
    }
    QelModuleTable Table() {
        QelModuleTable table;
        table.first = {Row("a", OnFailure::NoResult), Row("b", OnFailure::Silent),
                       Row("c", OnFailure::Silent)};
        table.taskSettings = [this](bool started) {
            calls.push_back(started ? "tasks+limits" : "tasks");
        };
        table.rest = {Row("d", OnFailure::Silent), Row("e", OnFailure::NoResult),
                      Row("f", OnFailure::Reported), Row("g", OnFailure::Reported)};
        return table;
    }
};

TEST(QelModuleStart, FailureRows) {
    KvxTest::ConfigPath();
    struct Case {
        const char* failing;
        int32_t status;
        const char* calls;
        bool reported;
    };
    const Case cases[] = {
        {"", 0, "a b c tasks+limits d e f g", false},
        // A row without a result never stops the start.
        {"a", 0, "a b c tasks+limits d e f g", false},
        {"e", 0, "a b c tasks+limits d e f g", false},
        // A failure before the task settings: they still run, without the
        // thread limits, then the run ends silently.
        {"b", -1, "a b tasks", false},
        {"c", -1, "a b c tasks", false},
        // After the task settings: a silent row and a reported one.
        {"d", -1, "a b c tasks+limits d", false},
        {"f", -1, "a b c tasks+limits d e f", true},
        {"g", -1, "a b c tasks+limits d e f g", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        Recorder recorder;
        recorder.failing = c.failing;
        KvxTest::LogCapture log;
        EXPECT_EQ(QelModules_Start(recorder.Table()), c.status);
        std::string calls;
        for (const std::string& call : recorder.calls)
            calls += (calls.empty() ? "" : " ") + call;
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(log.Count("Failed to start modules"), c.reported ? 1u : 0u);
    }
}

TEST(QelModuleStart, TheAgentsTableHoldsTheRowsThatExist) {
    QelModuleTable table = QelModules_Table();
    std::vector<std::string> names;
    for (const QelModuleRow& row : table.first) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"feature switches", "access checker",
                                               "SOAP layer", "notifications", "debug manager",
                                               "service object", "log service manager",
                                               "result filter", "certificate and key"}));
    names.clear();
    for (const QelModuleRow& row : table.rest) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"profiler managed object", "profiling service",
                                               "profile manager", "event manager",
                                               "SOAP and browser ports", "service object run",
                                               "log service registration",
                                               "SOAP adapter, access checker and object browser"}));
    EXPECT_TRUE(static_cast<bool>(table.taskSettings));
}

// The service object row hands the service the context and placement links
// that main set for the agent: its clock is the agent's, and its placement
// calls reach the agent's placement module.
TEST(QelModuleStart, TheServiceObjectTakesTheAgentsContextAndPlacement) {
    KvxTest::ConfigPath();
    struct Placement final : Brix::PlacementForService {
        bool SetPlacementUpdate(const Brix::PlacementUpdate&) override { return true; }
        void SetHeartBeat() override { ++heartbeats; }
        void SetFallbackToSpe(const std::string&, int32_t) override {}
        int32_t StmFailoverDelaySecs() override { return 0; }
        void AddStmVmRecords(const std::set<std::string>&, int32_t, int64_t) override {}
        void ClearStmDelay(const std::set<std::string>&) override {}
        void ForgetStmVms(const std::set<std::string>&) override {}
        int heartbeats = 0;
    };
    // The service object outlives the test.
    static Brix::SteppableScheduler* clock = new Brix::SteppableScheduler(5'000'000);
    static Placement* placement = new Placement;
    constexpr int64_t kUtcUs = 1'234'567'000'000;
    Quillet::Ref<Brix::PlacementLinks> links(new Brix::PlacementLinks);
    links->Install(placement, nullptr);
    QelModules_SetAgent(new Brix::AgentContext(*clock, [] { return kUtcUs; }, nullptr), links);
    const QelModuleTable table = QelModules_Table();
    QelModules_SetAgent(nullptr, nullptr);
    const auto row = std::find_if(
        table.first.begin(), table.first.end(),
        [](const QelModuleRow& r) { return std::string(r.name) == "service object"; });
    ASSERT_NE(row, table.first.end());
    ASSERT_TRUE(row->start());
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->GetServerTime().ToMicros(), kUtcUs);
    service->HandleClusterStateChange(3);  // master: the heartbeat goes on
    service->SetHeartBeat();
    EXPECT_EQ(placement->heartbeats, 1);
    service->HandleClusterStateChange(2);
}

// A PID file path that a re-executed death-test child shares with its parent.
std::string SharedPidFile() {
    if (const char* dir = ::getenv("QEL_TEST_PID_DIR"))
        return std::string(dir) + "/qel.PID";
    ::setenv("QEL_TEST_PID_DIR", KvxTest::TempDir().c_str(), 1);
    return KvxTest::TempDir() + "/qel.PID";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A table whose one row checks the PID file, then runs action.
QelModuleTable PidCheckingTable(const std::string& pidFile, bool* pidWritten,
                                std::function<bool()> action) {
    QelModuleTable table;
    table.rest = {{"check",
                   [=] {
                       *pidWritten = ReadFile(pidFile) == std::to_string(::getpid());
                       return action();
                   },
                   OnFailure::Silent}};
    return table;
}

TEST(QelMain, AFailedStartRemovesThePidFile) {
    const std::string pidFile = SharedPidFile();
    bool written = false;
    EXPECT_EQ(
        Qel_Main(PidCheckingTable(pidFile, &written, [] { return false; }), pidFile), -1);
    EXPECT_TRUE(written);
    EXPECT_FALSE(std::filesystem::exists(pidFile));
}

TEST(QelMain, AnEscapingExceptionEndsTheRunWithMinusOne) {
    const std::string pidFile = SharedPidFile();
    bool written = false;
    KvxTest::LogCapture log;
    auto throwing = []() -> bool { throw std::runtime_error("broken module"); };
    EXPECT_EQ(Qel_Main(PidCheckingTable(pidFile, &written, throwing), pidFile), -1);
    EXPECT_TRUE(log.Contains("[Qel_main] Unhandled exception: broken module"));
    EXPECT_FALSE(std::filesystem::exists(pidFile));
}

TEST(QelMain, AnUnwritablePidFileIsAWarning) {
    KvxTest::LogCapture log;
    bool written = true;
    const std::string pidFile = KvxTest::TempDir() + "/absent/qel.PID";
    EXPECT_EQ(
        Qel_Main(PidCheckingTable(pidFile, &written, [] { return false; }), pidFile), -1);
    EXPECT_FALSE(written);
    EXPECT_EQ(log.Count("Failed to write PID file " + pidFile + ": "), 1u);
}

// The modules start with the soft open-file limit at the hard one.
TEST(QelMain, TheModulesStartWithTheSoftOpenFileLimitAtTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 128)
        GTEST_SKIP() << "no finite hard limit to raise to";
    rlimit lowered = saved;
    lowered.rlim_cur = saved.rlim_max / 2;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
    rlim_t seen = 0;
    QelModuleTable table;
    table.rest = {{"limit",
                   [&seen] {
                       rlimit now{};
                       ::getrlimit(RLIMIT_NOFILE, &now);
                       seen = now.rlim_cur;
                       return false;
                   },
                   OnFailure::Silent}};
    const std::string pidFile = SharedPidFile();
    EXPECT_EQ(-1, Qel_Main(table, pidFile));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(saved.rlim_max, seen);
}

// When the thread pool stops, the main-thread queue returns; the agent
// removes its PID file and ends with 1.
TEST(QelMain, AStoppedThreadPoolEndsTheRunWithOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string pidFile = SharedPidFile();
    EXPECT_EXIT(
        {
            bool written = false;
            // Only once the PID file holds the process id.
            auto stopLater = [&written] {
                Quillet::Service::App* app = Quillet::Service::GetApp();
                if (written)
                    app->GetThreadPool()->Enqueue([app] { app->StopThreadPool(); });
                return written;
            };
            Qel_Main(PidCheckingTable(pidFile, &written, stopLater), pidFile);
            _exit(8);  // the run ended without the queue
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_FALSE(std::filesystem::exists(pidFile));
}

TEST(QelPaths, FixedPaths) {
    const std::pair<const char*, const char*> directories[] = {
        {"/etc/opt/tolvex/qel", "/etc/opt/tolvex/qel/"},
        {"/etc/opt/tolvex/qel/", "/etc/opt/tolvex/qel/"},
        {"", ""},
        {"relative", "relative/"},
    };
    for (const auto& [given, stored] : directories) {
        QelPaths::SetConfigDirectory(given);
        EXPECT_EQ(QelPaths::GetConfigDirectory(), stored);
    }
    QelPaths::SetConfigDirectory("/etc/opt/tolvex/qel");
    EXPECT_EQ(QelPaths::GetConfigPath("qel.cfg"), "/etc/opt/tolvex/qel/qel.cfg");
    EXPECT_EQ(QelPaths::GetSystemConfigPath("ssl"), "/etc/tolvex/ssl");
    EXPECT_EQ(QelPaths::GetInstallDirectory(), "/opt/tolvex/qel/qel/");
}

TEST(QelPaths, LogDirectoryFollowsTheConfiguration) {
    KvxTest::ConfigPath();
    EXPECT_EQ(QelPaths::GetLogDirectory(), KvxTest::TempDir());
    KvxTest::SetConfig("log/directory", "");
    EXPECT_EQ(QelPaths::GetLogDirectory(), "/var/log/tolvex/qel");
    KvxTest::SetConfig("log/directory", KvxTest::TempDir());
}

TEST(QelSignals, DumpRequestSetsTheFlagAndTermEndsWithZero) {
    // The earlier tests leave threads running: a child forked from them
    // inherits a signal state that a thread sanitizer no longer delivers to.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Qel_InstallSignalHandlers();
            if (QelDumpRequested) _exit(3);
            ::raise(SIGUSR2);
            if (!QelDumpRequested) _exit(4);
            ::raise(SIGTERM);
            _exit(5);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
