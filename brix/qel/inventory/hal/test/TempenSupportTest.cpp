// The runtime-state fallback over the stand-in library: a VM runs while its
// configuration file is locked by another open file, as lumdsim keeps it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/inventory/hal/TempenSupport.h"
#include "brix/qel/inventory/hal/test/TempenVms.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Logger.h"

namespace {

using namespace std::chrono_literals;

// A VM's configuration file, "running" while the lock is held.
struct VmFile {
    explicit VmFile(const std::string& path) : path(path) {
        std::ofstream(path) << "displayName = vm\n";
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~VmFile() { ::close(fd); }
    void Run() { ::flock(fd, LOCK_EX | LOCK_NB); }
    void Stop() { ::flock(fd, LOCK_UN); }
    std::string path;
    int fd;
};

struct Reports {
    std::mutex lock;
    std::vector<std::string> poweredOff;
    int initialized = 0;
};

TEST(TempenSupportTest, RunningVmsAreFollowedAndAStoppedOneIsReportedOffOnce) {
    KvxTest::ConfigPath();
    // The first pass, which Init hands the connection's timers, runs where
    // the test runs it: on the process's pool it could come after the VM
    // stopped and before the log below was taken.
    Brix::SteppableScheduler timers;
    const Quillet::Ref<HalConnection> connection(
        new HalConnection(new Brix::AgentContext(timers, [] { return int64_t{0}; }, nullptr)));
    HalLogger()->SetLevel(Quillet::Service::Level::Verbose);
    const std::filesystem::path dir = KvxTest::TempDir() + "/tempen";
    std::filesystem::create_directories(dir);
    VmFile running((dir / "a.tqx").string()), stopped((dir / "b.tqx").string());
    running.Run();
    static Reports reports;
    TempenSupport::Inventory inventory;
    inventory.localVms = [&] {
        return std::vector<TempenSupport::Inventory::LocalVm>{
            TempenTest::OwnedVm(running.path, "vm-1"), TempenTest::OwnedVm(stopped.path, "vm-2")};
    };
    inventory.poweredOff = [](const std::string& id, const std::string& moId) {
        std::lock_guard<std::mutex> hold(reports.lock);
        reports.poweredOff.push_back(id + " " + moId);
    };
    inventory.initialized = [] {
        std::lock_guard<std::mutex> hold(reports.lock);
        ++reports.initialized;
    };
    TempenSupport::SetInventory(inventory);
    TempenSupport::SetOptions(true, 3600);  // no re-armed pass within the test

    // Without the library nothing is followed.
    TempenSupport::SetLibraryPath("/nonexistent/libtempen-missing.so");
    if (!TempenSupport::IsLoaded()) {
        KvxTest::LogCapture log;
        // libtempen.so is not on the loader's path in the build tree.
        if (!TempenSupport::Init(*connection)) {
            EXPECT_TRUE(log.Contains("won't monitor vms via tempen support")) << log.Get();
        }
        TempenSupport::Close();
    }

    TempenSupport::SetLibraryPath(QEL_TEMPEN_LIBRARY);
    {
        KvxTest::LogCapture log;
        ASSERT_TRUE(TempenSupport::Init(*connection));
        EXPECT_TRUE(log.Contains("Vm " + running.path + " connected to tqx")) << log.Get();
        EXPECT_TRUE(log.Contains("Vm " + stopped.path + " not connected to tqx")) << log.Get();
        EXPECT_FALSE(TempenSupport::Init(*connection));
        EXPECT_TRUE(log.Contains("Lib qox is already opened")) << log.Get();
    }
    {
        std::lock_guard<std::mutex> hold(reports.lock);
        EXPECT_EQ(reports.initialized, 1);
    }
    timers.RunDue();
    TempenSupport::RunTesselPoll();
    {
        std::lock_guard<std::mutex> hold(reports.lock);
        EXPECT_TRUE(reports.poweredOff.empty());
    }

    // The VM stops while lumd is away: reported powered off, once.
    running.Stop();
    KvxTest::LogCapture log;
    TempenSupport::RunTesselPoll();
    TempenSupport::RunTesselPoll();
    {
        std::lock_guard<std::mutex> hold(reports.lock);
        EXPECT_EQ(reports.poweredOff, std::vector<std::string>{running.path + " vm-1"});
    }
    EXPECT_TRUE(log.Contains("DisconnectCallback TEMPEN_CMD_STATUS_ERROR")) << log.Get();
    EXPECT_TRUE(log.Contains("Not in compromized anymore")) << log.Get();

    // lumd answers again: the library goes; a pass after that does nothing.
    EXPECT_TRUE(TempenSupport::Close());
    EXPECT_TRUE(log.Contains("TempenSupport got lumd connected closing handle.")) << log.Get();
    EXPECT_FALSE(TempenSupport::IsLoaded());
    TempenSupport::RunTesselPoll();
    TempenSupport::SetOptions(false, 60);
}

// Started by a connection's monitor, the passes run on that connection's
// timers: a VM that stops is reported at the pass those timers run next, on
// the thread that runs them.
TEST(TempenSupportTest, ThePassesRunOnTheTimersTheyWereStartedWith) {
    KvxTest::ConfigPath();
    const std::filesystem::path dir = KvxTest::TempDir() + "/tempen-timers";
    std::filesystem::create_directories(dir);
    VmFile running((dir / "c.tqx").string());
    running.Run();
    static Reports reports;
    static std::thread::id reportedOn;
    TempenSupport::Inventory inventory;
    inventory.localVms = [&] {
        return std::vector<TempenSupport::Inventory::LocalVm>{
            TempenTest::OwnedVm(running.path, "vm-3")};
    };
    inventory.poweredOff = [](const std::string& id, const std::string& moId) {
        std::lock_guard<std::mutex> hold(reports.lock);
        reports.poweredOff.push_back(id + " " + moId);
        reportedOn = std::this_thread::get_id();
    };
    TempenSupport::SetInventory(inventory);
    TempenSupport::SetOptions(true, 60);
    TempenSupport::SetLibraryPath(QEL_TEMPEN_LIBRARY);

    Brix::SteppableScheduler timers;
    const Quillet::Ref<HalConnection> connection(
        new HalConnection(new Brix::AgentContext(timers, [] { return int64_t{0}; }, nullptr)));
    struct Closing {
        ~Closing() {
            TempenSupport::Close();
            TempenSupport::SetOptions(false, 60);
        }
    } closing;
    ASSERT_TRUE(TempenSupport::Init(*connection));
    timers.RunDue();
    running.Stop();
    timers.Step(60'000'000);
    timers.Step(60'000'000);
    {
        std::lock_guard<std::mutex> hold(reports.lock);
        EXPECT_EQ(reports.poweredOff, std::vector<std::string>{running.path + " vm-3"});
        EXPECT_EQ(reportedOn, std::this_thread::get_id());
    }
}

// The fallback starts while the agent's own connection gets no answer,
// whatever the installed one (another agent's in a process of several)
// reports; with no VM to connect, the library stays loaded until Close.
TEST(TempenSupportTest, TheAgentsOwnConnectionTellsWhetherTheFallbackStarts) {
    KvxTest::ConfigPath();
    using State = QelInvtHost::ConnectState;
    const Quillet::Ref<HalConnection> before = HalCnx::Get();
    const Quillet::Ref<HalConnection> installed(
        new HalConnection(Brix::MakeProcessAgentContext()));
    const Quillet::Ref<HalConnection> own(new HalConnection(Brix::MakeProcessAgentContext()));
    HalCnx::Install(installed);
    struct Restoring {
        Quillet::Ref<HalConnection> before;
        ~Restoring() {
            TempenSupport::Close();
            HalCnx::Install(before);
        }
    } restoring{before};
    TempenSupport::SetInventory({});
    TempenSupport::SetLibraryPath(QEL_TEMPEN_LIBRARY);
    struct Case {
        State installed;
        State own;
        bool started;
    };
    for (const Case& c : {Case{State::Connected, State::NotConnected, true},
                          Case{State::NotConnected, State::Connected, false}}) {
        SCOPED_TRACE(c.started ? "own connection unanswered" : "own connection answered");
        installed->SetConnectState(c.installed);
        own->SetConnectState(c.own);
        EXPECT_FALSE(TempenSupport::Init(*own));
        EXPECT_EQ(TempenSupport::IsLoaded(), c.started);
        TempenSupport::Close();
    }
}

}  // namespace
