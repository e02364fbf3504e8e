// The agent's SOAP service on loopback against an independent python3 client
// that plays the management server: the login goes through lumdsim's
// credentials and the agent's own connection to it; as master, the VM
// metadata it pushes protects VMs on a real datastore directory, and the
// suspend-to-memory marks it gives them reach that directory's protected list,
// and the cluster objects it pushes read back whole.

#include <iostream>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.event.h"
#include "brix/qel/service/QelOstik.h"
#include "brix/qel/service/QelDiagnostics.h"
#include "brix/qel/service/QelServiceImpl.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/common/AgentPeers.h"
#include "brix/qel/cluster/test/ProtectionInventory.h"
#include "brix/qel/cluster/test/StorageFixture.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/service/test/FakeCluster.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxUtil.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "lib/file/test/TempDir.h"
#include "ostik/soap/service/test/SoapTestUtil.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/system/Clock.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace {

namespace fs = std::filesystem;

// The process's timers on a clock that a test can jump ahead.
class JumpingTimers final : public KvxScheduler {
  public:
    void RunOnThread(Function function) override {
        Brix::ProcessTimers().RunOnThread(std::move(function));
    }
    void RunWorkItem(const std::string& opId, Function function) override {
        Brix::ProcessTimers().RunWorkItem(opId, std::move(function));
    }
    std::shared_ptr<Timer> ScheduleTimer(Function function, int64_t delayUs) override {
        return Brix::ProcessTimers().ScheduleTimer(std::move(function), delayUs);
    }
    int64_t NowUs() override { return Brix::ProcessTimers().NowUs() + skippedUs.load(); }

    std::atomic<int64_t> skippedUs{0};
};
using Quillet::Ref;

TEST(QelServiceSoap, TheManagementServerLogsInPushesAndReads) {
    Ostik::SetFeatureSwitchHook([](const std::string& f) { return f == "PRAVL_FSS"; });
    Bindings::RegisterAllSchemaModules();
    Ostik::EnableClientVersionNegotiation();
    KvxTest::ConfigPath();
    const fs::path dir = fs::path(KvxTest::TempDir()) / "service";
    fs::create_directories(dir / "ssl");
    LumdsimTest::LumdsimProcess lumdsim(dir, {"--account", "admin:secret"});
    fs::copy_file(lumdsim.cert, dir / "ssl" / "ozo.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(lumdsim.key, dir / "ssl" / "ozo.key", fs::copy_options::overwrite_existing);
    KvxCommon_InitSsl((dir / "ssl").string());
    ASSERT_TRUE(KvxdCert::Initialize());
    KvxCommon_CreateSslContexts();
    HalCnx::Init();
    QelInvtHost::Init();
    // The service logs in on its agent's connection, which the program's
    // inventory installs for it; here the process's, before any inventory.
    Brix::ProcessAgentPeers().Install(HalCnx::Get().GetPtr());
    KvxLroList::Init(KvxLroList::LroThreadUseDescriptor());

    Ref<QelTest::FakeCluster> cluster(new QelTest::FakeCluster());
    Brix::Cluster::ClusterManager* current = cluster.GetPtr();
    QelServiceLinks links = QelDefaultServiceLinks(Brix::MakeProcessAgentContext());
    links.cluster = [&current] { return current; };
    // The suspend-to-memory marks go to the inventory the test joins later;
    // the waits can be skipped on a clock that jumps.
    std::function<void(const std::vector<std::string>&, const QelStmAttributes&)> stmQueue;
    links.queueStmAttributes = [&stmQueue](const std::vector<std::string>& vms,
                                           const QelStmAttributes& marks) {
        if (stmQueue) stmQueue(vms, marks);
    };
    constexpr int64_t kStmUtcUs = 1'700'000'000'000'000;
    static JumpingTimers* timers = new JumpingTimers;  // the service may outlive the test
    std::atomic<int64_t>& skippedUs = timers->skippedUs;
    links.context = new Brix::AgentContext(*timers, [] { return kStmUtcUs; }, nullptr);
    std::atomic<bool> skipWaits{false};
    links.sleepMs = [&](int64_t ms) {
        if (skipWaits)
            skippedUs += ms * 1000;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    ASSERT_TRUE(QelOstik::Init());
    // Destroying a property-collector filter waits on no other operation.
    int32_t filterQueue = -1;
    EXPECT_TRUE(KvxMethodInfo_GetValue("pravl.query.PropertyCollector.Filter::destroy", filterQueue));
    EXPECT_EQ(filterQueue, KvxLRO::Blocker);
    ASSERT_TRUE(QelDebugManager::Init());
    ASSERT_TRUE(QelServiceImpl::Init(links));
    ASSERT_TRUE(LogsvcManager::Init());
    ASSERT_TRUE(QelMoProfiler::Init());
    ASSERT_TRUE(QelProfiler::Init());
    ASSERT_TRUE(QelProfileManager::Init());
    LogsvcManager::Register();
    // Loggers for the level changes: a child follows, one at quiet stays.
    Quillet::Service::Logger* diag = nullptr;
    Quillet::Service::Logger* quiet = nullptr;
    Quillet::Service::MakeModuleLogger(diag, "QelDiag", Quillet::Service::Level::Info);
    Quillet::Service::MakeModuleLogger(quiet, "QelDiagQuiet", Quillet::Service::Level::Quiet);
    Ref<Quillet::Service::Logger> child;
    Quillet::Service::CreateLogger(child, diag, "QelDiag.child");
    ASSERT_TRUE(QelServiceImpl::StartInstance());
    const uint16_t port = Quillet::System::Test::FreePort();
    const uint16_t mobPort = Quillet::System::Test::FreePort();
    KvxTest::SetConfig("qel/enableDebugBrowse", "true");
    KvxTest::SetConfig("qel/mobPort", std::to_string(mobPort));
    ASSERT_TRUE(QelOstik::ReadPorts());
    ASSERT_TRUE(QelOstik::Start(port));

    const std::string command =
        "python3 " + std::string(QEL_SOURCE_DIR) + "/brix/qel/service/test/service_client.py --port " +
        std::to_string(port) + " --user admin --password secret --lumd-port " +
        std::to_string(lumdsim.Port("sdk"));
    int status = -1;
    const std::string output = Ostik::Soap::Test::RunCommand(command, status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(cluster->hostId, "host-1");
    EXPECT_EQ(cluster->calls, (std::vector<std::string>{"hostList 3", "clusterConfig 5"}));

    // The object browser beside the service: the same login, and an event
    // whose message is markup comes escaped.
    const std::string marker = "<b onclick=\"x()\">qel & mob</b>";
    Ref<Zund::Event::Event> event(new Zund::Event::Event());
    event->key = 7;
    event->fullFormattedMessage = marker;
    QelServiceImpl::GetInstance()->HandleEvent(event.GetPtr());
    const std::string browse = Ostik::Soap::Test::RunCommand(
        "python3 " + std::string(QEL_SOURCE_DIR) + "/brix/qel/service/test/browser_client.py --port " +
            std::to_string(mobPort) + " --user admin --password secret --marker '" + marker + "'",
        status);
    EXPECT_EQ(status, 0) << browse;

    // As master, with a real cluster manager and inventory: the VMs of a
    // pushed protection list are written to their datastore's protected
    // list and appear in the protectedVm property.
    QelTest::TempDir temp("qs-");  // short: the datastore follows it
    ASSERT_FALSE(temp.path().empty());
    const std::string datastore = temp.Path("ds1");
    fs::create_directories(datastore);
    fs::create_directories(dir / "etc");
    const std::vector<std::string> vms = {datastore + "/vm1/vm1.tqx", datastore + "/vm2/vm2.tqx"};
    Brix::Cluster::ClusterFileIO::Init();
    Brix::Cluster::ClusterSettings settings;
    settings.useSSL = false;
    settings.ioThreads = settings.ioRetryThreads = 1;
    settings.tcpPort = 0;
    settings.configDirectory = (dir / "etc").string() + "/";
    Ref<Brix::Cluster::ClusterManagerImpl> cm(new Brix::Cluster::ClusterManagerImpl(settings, 0));
    cm->SetHostId("host-1");
    auto hosts = std::make_shared<Brix::Cluster::ClusterHostList>();
    hosts->version = 3;
    hosts->faultDomainId = "domain-7";
    Brix::Cluster::ClusterHostEntry self;
    self.hostId = self.hostName = "host-1";
    hosts->hosts.push_back(self);
    cm->Initialize(hosts);
    cm->GetIoWorkQueue()->Start(false);
    std::unique_ptr<ProtectionTest::JoinedInventory> inventory = ProtectionTest::JoinInventory(*cm);
    using Change = Brix::Notifications::DsStateChange;
    Ref<Change> mounted(new Change(datastore, Change::Added, 1, {}));
    mounted->accessible = true;
    cm->Datastores().QueueDsNotification(
        new Brix::Notifications::Notification<Change>(mounted.GetPtr()));
    cm->Datastores().ProcessDsNotifications();
    current = cm.GetPtr();
    QelServiceImpl::GetInstance()->HandleClusterStateChange(3);
    std::string vmArgs;
    for (const std::string& vm : vms) vmArgs += " " + vm;
    const std::string push = Ostik::Soap::Test::RunCommand(command + " --push-metadata" + vmArgs, status);
    EXPECT_EQ(status, 0) << push;
    int64_t now = 10'000'000;
    for (; now <= 40'000'000; now += 10'000'000) {
        cm->Datastores().CheckDatastores(now, true);
        ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
    }
    ASSERT_TRUE(inventory->Wait());
    const std::string fetched =
        Ostik::Soap::Test::RunCommand(command + " --expect-protected" + vmArgs, status);
    EXPECT_EQ(status, 0) << fetched;

    // The management server marks both VMs as about to be suspended to
    // memory: the call returns once the marks are on the protected list,
    // which the master's datastore work writes meanwhile.
    stmQueue = [&inventory](const std::vector<std::string>& vms, const QelStmAttributes& marks) {
        inventory->QueueStmAttributes(vms, marks);
    };
    inventory->ForwardVmChanges();
    cm->Membership().ChangeElectionState(3, Brix::Cluster::ElectionState::Master,
                                         nullptr);
    cm->Membership().MainLoopPass(now += 10'000'000);
    // The role change lets the datastore go and takes it again on the I/O
    // queue. The client starts once that is done: a fork in between would
    // hold a copy of the released file's locked descriptor until its exec,
    // and the master's re-open would find the lock taken.
    ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
    ASSERT_EQ(cm->GetCurState(), Brix::Cluster::ElectionState::Master);
    QelServiceImpl::GetInstance()->HandleClusterStateChange(3);
    // Runs the client while the datastore work goes on; its output.
    auto callWhileWorking = [&](const std::string& arguments, int& exit) {
        std::atomic<bool> done{false};
        std::string output;
        std::thread client([&] {
            output = Ostik::Soap::Test::RunCommand(command + arguments, exit);
            done = true;
        });
        while (!done) {
            cm->Datastores().ProcessDsNotifications();
            cm->Datastores().CheckDatastores(now += 10'000'000, true);
            cm->GetIoWorkQueue()->WaitIdle(5000);
            inventory->Wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        client.join();
        return output;
    };
    std::string dirPath;
    ASSERT_EQ(Brix::Cluster::VerifyAgentDirectory(datastore, "domain-7", false, dirPath), 0);
    const std::string listFile = dirPath + "/protectedlist";
    using StorageTest::StmMarks;
    const std::string marked =
        callWhileWorking(" --update-stm none host-2 30 false" + vmArgs, status);
    EXPECT_EQ(status, 0) << marked;
    EXPECT_EQ(StorageTest::StmMarksInFile(listFile),
              (std::map<std::string, StmMarks>{{vms[0], {kStmUtcUs, "host-2"}},
                                               {vms[1], {kStmUtcUs, "host-2"}}}));

    // Marks that cannot show while no datastore work runs: after the
    // time-out (on a clock that jumps) the call fails and takes them back,
    // which the next datastore work writes.
    skipWaits = true;
    const std::string timedOut = Ostik::Soap::Test::RunCommand(
        command + " --update-stm TimedoutFault host-3 30 false " + vms[0], status);
    EXPECT_EQ(status, 0) << timedOut;
    EXPECT_GE(skippedUs.load(), 30'000'000);
    // A negative time-out waits not at all, however large: its wait in
    // microseconds must not wrap round to a deadline far ahead.
    const int64_t skippedBefore = skippedUs.load();
    for (const char* negative : {"-5", "-9223372036854775807", "-13846744073709"}) {
        const std::string refused = Ostik::Soap::Test::RunCommand(
            command + " --update-stm RuntimeFaultFault host-3 " + negative + " false " + vms[0],
            status);
        EXPECT_EQ(status, 0) << negative << ": " << refused;
    }
    EXPECT_EQ(skippedUs.load(), skippedBefore);
    for (int i = 0; i < 4; ++i) {
        cm->Datastores().ProcessDsNotifications();
        cm->Datastores().CheckDatastores(now += 10'000'000, true);
        ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
        ASSERT_TRUE(inventory->Wait());
    }
    EXPECT_EQ(StorageTest::StmMarksInFile(listFile),
              (std::map<std::string, StmMarks>{{vms[0], {std::nullopt, ""}},
                                               {vms[1], {kStmUtcUs, "host-2"}}}));
    // What the management server pushed comes back whole: the versions of
    // the cluster objects and every field of the host list.
    const std::string roundTrip =
        Ostik::Soap::Test::RunCommand(command + " --round-trip" + vmArgs, status);
    EXPECT_EQ(status, 0) << roundTrip;
    QelServiceImpl::GetInstance()->HandleClusterStateChange(2);
    // Not the master any more: refused.
    const std::string notMaster = Ostik::Soap::Test::RunCommand(
        command + " --update-stm InvalidStateFault host-2 30 false" + vmArgs, status);
    EXPECT_EQ(status, 0) << notMaster;
    // Failed logins slow their source down: the fourth wrong password and
    // then the right one are answered after their waits, over the same
    // connection, and the right one gets in.
    const std::string throttled =
        Ostik::Soap::Test::RunCommand(command + " --failed-logins 4", status);
    EXPECT_EQ(status, 0) << throttled;
    std::cout << throttled;
    stmQueue = nullptr;
    inventory.reset();
    current = cluster.GetPtr();
    cm->GetIoWorkQueue()->WaitIdle(5000);
    KvxOstik::Stop();
    KvxOstik::SetAdaptersStarted(false);
}

}  // namespace
