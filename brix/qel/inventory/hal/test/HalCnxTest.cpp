// The agent's connection to lumd against a lumdsim process: the pinned TLS
// connection and login with a local ticket, the content walk, the update
// chain's dispatch to the listeners in registration order, the loss of lumd
// and the reconnection once it is back, and the failures of the login.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bindings/pravl/pravl.query.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.host.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "brix/qel/inventory/hal/HalVm.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/inventory/hal/QelTaskInfo.h"
#include "brix/qel/inventory/hal/test/HalTestSuite.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/KvxTaskInfo.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "quillet/main/service/App.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/ScopeGuard.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace {

namespace fs = std::filesystem;
namespace Q = Ostik::Core::PropertyCollector_;
using Ostik::MoRef;
using Quillet::Ref;
using State = QelInvtHost::ConnectState;
using namespace std::chrono_literals;

// The connection the suite installed, whose calls the tests make.
HalConnection& Cnx() {
    return *HalCnx::Get();
}

// What the listeners saw and the connection states, in order.
struct Record {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> calls;
    std::vector<State> states;

    void Add(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
        changed.notify_all();
    }
    void AddState(State state) {
        std::lock_guard<std::mutex> guard(lock);
        states.push_back(state);
        changed.notify_all();
    }
    template <class Predicate>
    bool WaitFor(Predicate predicate, std::chrono::seconds limit = 10s) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return predicate(*this); });
    }
    // Under the lock, as in a predicate of WaitFor.
    size_t Count(const std::string& call) {
        size_t n = 0;
        for (const std::string& c : calls) n += c == call;
        return n;
    }
    // From the test's thread, while the pool's threads append.
    size_t Seen(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        return Count(call);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

Record g_record;

Ref<Q::PropertySpec> Properties(const char* type, std::vector<const char*> paths) {
    Ref<Q::PropertySpec> props(new Q::PropertySpec());
    props->type = type;
    props->all = false;
    std::vector<Ostik::PropertyPath> list;
    for (const char* path : paths) list.emplace_back(path);
    props->pathSet = new Ostik::Array<Ostik::PropertyPath>(list);
    return props;
}

Ref<Q::TraversalSpec> Traversal(const char* name, const char* type, const char* path) {
    Ref<Q::TraversalSpec> traversal(new Q::TraversalSpec());
    traversal->name = name;
    traversal->type = type;
    traversal->path = path;
    traversal->skip = false;
    return traversal;
}

// A listener that notes each delivery under its name.
class RecordingListener : public QelHalPropertyListener, public Quillet::ObjectImpl {
  public:
    using Spec = std::function<Ref<Q::FilterSpec>()>;
    RecordingListener(std::string name, Spec spec)
        : _name(std::move(name)), _spec(spec) {}
    void HandleUpdates(Ostik::DataArray<Q::ObjectUpdate>* updates) override {
        g_record.Add(_name);
    }
    Ref<Q::FilterSpec> GetFilterSpec() override { return _spec(); }
    bool WantsPartialUpdates() override { return true; }

  private:
    std::string _name;
    Spec _spec;
};

Ref<Q::FilterSpec> OneObject(HalCnx::Entry entry, Ref<Q::PropertySpec> props,
                             Ref<Q::TraversalSpec> traversal = nullptr) {
    Ref<Q::FilterSpec> spec(new Q::FilterSpec());
    spec->GetPropSet()->Append(props.GetPtr());
    Ref<Q::ObjectSpec> object(new Q::ObjectSpec());
    object->obj = HalCnx::GetEntry(entry);
    object->skip = traversal != nullptr;
    if (traversal) object->GetSelectSet()->Append(traversal.GetPtr());
    spec->GetObjectSet()->Append(object.GetPtr());
    return spec;
}

class HalCnxTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        HalTest::SetUpSoap();
        g_dir = KvxTest::TempDir() + "/hal";
        fs::create_directories(g_dir / "ssl");
        g_lumdsim = new LumdsimTest::LumdsimProcess(g_dir, {"--account", "admin:secret"});
        UseCertificate(g_lumdsim->cert, g_lumdsim->key);
        KvxTest::SetConfig(KvxConfig::TranslateKey("qel.lumdMonitorPeriod"), "1");
        HalCnx::Init();
        QelInvtHost::Init();
        // lumd's port is the one that the management server's login used.
        bool admin = false;
        HalCnx::Authenticate("admin", "secret", g_lumdsim->Port("sdk"), admin);
        std::atexit([] { delete g_lumdsim; });
    }
    // The agent's pool stops, and its threads leave, before the process's
    // exit handlers run: a worker still closing a stream would race the TLS
    // library's own cleanup.
    static void TearDownTestSuite() {
        Quillet::Service::App* app = Quillet::Service::GetApp();
        app->StopThreadPool();
        EXPECT_TRUE(app->GetThreadPool()->WaitForThreads(10'000'000));
    }

    // The host certificate that the agent pins.
    static void UseCertificate(const fs::path& cert, const fs::path& key) {
        fs::copy_file(cert, g_dir / "ssl" / "ozo.crt",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(key, g_dir / "ssl" / "ozo.key",
                      fs::copy_options::overwrite_existing);
        KvxCommon_InitSsl((g_dir / "ssl").string());
        ASSERT_TRUE(KvxdCert::Initialize());
        KvxCommon_CreateSslContexts();
    }

    static void Fault(const std::string& method,
                      const std::string& fault = "SystemError") {
        g_lumdsim->Control("/fault", "{\"method\":\"" + method +
                                         "\",\"mode\":\"fail\",\"fault\":\"" + fault +
                                         "\"}");
    }

  public:
    static const fs::path& Dir() { return g_dir; }

  protected:
    static fs::path g_dir;
    static LumdsimTest::LumdsimProcess* g_lumdsim;
};

fs::path HalCnxTest::g_dir;
LumdsimTest::LumdsimProcess* HalCnxTest::g_lumdsim = nullptr;

TEST_F(HalCnxTest, AuthenticateChecksTheAccountAndMovesToItsPort) {
    ASSERT_NE(g_lumdsim->Port("sdk"), 0);
    bool admin = false;
    EXPECT_THROW(HalCnx::Authenticate("admin", "wrong", g_lumdsim->Port("sdk"), admin),
                 Quillet::Exception);
    ASSERT_TRUE(HalCnx::Authenticate("admin", "secret", g_lumdsim->Port("sdk"), admin));
    EXPECT_TRUE(admin);
}

TEST_F(HalCnxTest, TheLoginFailsWithoutATicket) {
    KvxTest::LogCapture log;
    Fault("AcquireLocalTicket");
    EXPECT_FALSE(HalCnx::Login());
    EXPECT_TRUE(log.Contains("Failed to get a local ticket for qel-agent:")) << log.Get();
    // The fault of lumd on the wire is logged as the connection's error.
    EXPECT_TRUE(log.Contains("Got error invoking acquireLocalTicket on ")) << log.Get();
    g_lumdsim->Control("/fault/clear", "{}");
    HalCnx::Reset();
}

TEST_F(HalCnxTest, ASecurityErrorDuringTheWalkFailsTheLogin) {
    KvxTest::LogCapture log;
    // On the proxy endpoint the walk's call is the first of its kind.
    KvxTest::SetConfig(KvxConfig::TranslateKey("qel.LumdCnxBypassProxy"), "false");
    Fault("RetrieveInternalContent", "SecurityError");
    EXPECT_FALSE(HalCnx::Login());
    EXPECT_TRUE(log.Contains("Qel credentials are insufficient to control this host"))
        << log.Get();
    KvxTest::SetConfig(KvxConfig::TranslateKey("qel.LumdCnxBypassProxy"), "");
    g_lumdsim->Control("/fault/clear", "{}");
    HalCnx::Reset();
}

TEST_F(HalCnxTest, ACertificateOfAnotherThumbprintIsRefused) {
    KvxTest::LogCapture log;
    const fs::path other = g_dir / "other";
    fs::create_directories(other);
    LumdsimTest::MakeCertificate(other / "host.pem", other / "host.key");
    UseCertificate(other / "host.pem", other / "host.key");
    Ref<Ostik::SoapStubAdapter> adapter;
    EXPECT_FALSE(HalCnx::CreateStubAdapter(nullptr, adapter));
    EXPECT_TRUE(log.Contains("Failed to negotiate version, SSL connection failed"))
        << log.Get();
    UseCertificate(g_lumdsim->cert, g_lumdsim->key);
    HalCnx::Reset();
}

TEST_F(HalCnxTest, ConnectsWalksDispatchesInOrderAndReconnects) {
    ASSERT_NE(g_lumdsim->Port("sdk"), 0);
    g_lumdsim->Control("/vm/create", "{\"name\":\"vm1\",\"datastore\":\"ds1\"}");
    using E = HalCnx::Entry;
    Ref<RecordingListener> host(new RecordingListener("host", [] {
        return OneObject(E::HostSystem, Properties("HostSystem", {"runtime", "summary"}));
    }));
    Ref<RecordingListener> datastores(new RecordingListener("datastore", [] {
        return OneObject(E::HostSystem, Properties("Datastore", {"summary"}),
                         Traversal("datastores", "HostSystem", "datastore"));
    }));
    Ref<RecordingListener> vms(new RecordingListener("vm", [] {
        return OneObject(E::VmFolder, Properties("VirtualMachine", {"runtime", "config"}),
                         Traversal("children", "Folder", "childEntity"));
    }));
    Ref<RecordingListener> pool(new RecordingListener("pool", [] {
        return OneObject(E::ResourcePool, Properties("ResourcePool", {"name"}));
    }));
    Ref<RecordingListener> tasks(new RecordingListener("task", [] {
        return TaskInfoPublisher::MakeRecentTaskFilter(
            HalCnx::GetServiceContent()->taskManager.GetPtr());
    }));
    for (auto* listener : {host.GetPtr(), datastores.GetPtr(), vms.GetPtr(),
                           pool.GetPtr(), tasks.GetPtr()})
        HalCnx::RegisterListener(listener);

    QelInvtHost::Start([](State state) { g_record.AddState(state); });
    ASSERT_TRUE(QelInvtHost::IsConnected());
    EXPECT_TRUE(HalCnx::LumdMonitor::IsConnected());
    for (E entry : {E::ServiceInstance, E::SessionManager, E::Datacenter, E::VmFolder,
                    E::ComputeResource, E::ResourcePool, E::HostSystem, E::FirewallSystem,
                    E::FirmwareSystem, E::ServiceSystem, E::DatastoreSystem,
                    E::MemoryManager, E::ProxyService, E::VmMetadataManager})
        EXPECT_TRUE(HalCnx::GetEntry(entry)) << static_cast<int>(entry);
    EXPECT_TRUE(HalCnx::GetAboutInfo());

    // The first, full update set reaches the listeners in registration order.
    ASSERT_TRUE(g_record.WaitFor([](Record& r) { return r.calls.size() >= 4; }));
    {
        std::lock_guard<std::mutex> guard(g_record.lock);
        EXPECT_EQ(
            std::vector<std::string>(g_record.calls.begin(), g_record.calls.begin() + 4),
            (std::vector<std::string>{"host", "datastore", "vm", "pool"}));
    }

    // A change on the host arrives through the next wait.
    g_lumdsim->Control("/vm/power", "{\"name\":\"vm1\",\"state\":\"on\"}");
    EXPECT_TRUE(g_record.WaitFor([](Record& r) { return r.Count("vm") >= 2; }));

    // lumd goes away: the connection is lost; once it is back, the monitor
    // reconnects on its schedule and the chain starts again with a full set.
    KvxTest::LogCapture log;
    const uint16_t port = g_lumdsim->Port("sdk");
    g_lumdsim->Stop(SIGKILL);
    ASSERT_TRUE(g_record.WaitFor([](Record& r) {
        return !r.states.empty() && r.states.back() == State::NotConnected;
    }));
    // The line follows the state change on the completion thread.
    for (int i = 0; i < 100 && !log.Contains("Lost the connection to lumd"); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(log.Contains("Lost the connection to lumd")) << log.Get();
    EXPECT_FALSE(QelInvtHost::IsConnected());
    const size_t hostCalls = g_record.Seen("host");
    g_lumdsim->Start(port);
    ASSERT_NE(g_lumdsim->Port("sdk"), 0);
    ASSERT_TRUE(
        g_record.WaitFor([](Record& r) { return r.states.back() == State::Connected; }));
    EXPECT_TRUE(g_record.WaitFor([&](Record& r) { return r.Count("host") > hostCalls; }));
    {
        std::lock_guard<std::mutex> guard(g_record.lock);
        EXPECT_EQ(g_record.states,
                  (std::vector<State>{State::Connected, State::NotConnected,
                                      State::Connected}));
    }
    for (auto* listener : {host.GetPtr(), datastores.GetPtr(), vms.GetPtr(),
                           pool.GetPtr(), tasks.GetPtr()})
        HalCnx::UnregisterListener(listener);
}

// The host objects over a deliberate reconnection: every filter is made
// again, the new chain's first set is full, and the wait that the
// disconnection cancels is no loss of the new connection.
TEST_F(HalCnxTest, TheHostObjectsFollowTheHostAndReadItsDatastore) {
    // The handlers are set before the connection, as the agent does: the
    // chain reads them unlocked, so the earlier test's connection goes first.
    QelInvtHost::OnDisconnect();
    Hal::Init();
    Hal::GetHost()->SetUpdateHandler([](auto*) { g_record.Add("halHost"); });
    Hal::GetDatastore()->SetUpdateHandler([](auto*) { g_record.Add("halDatastore"); });
    Hal::GetVm()->SetUpdateHandler([](auto*) { g_record.Add("halVm"); });
    Hal::GetResourcePool()->SetUpdateHandler([](auto*) { g_record.Add("halPool"); });
    g_lumdsim->Control("/vm/create", "{\"name\":\"vm3\",\"datastore\":\"ds1\"}");
    // A new connection makes every filter again, and its first set is full.
    // The wait that the disconnection cancels is no loss of the new one.
    QelInvtHost::Start([](State state) { g_record.AddState(state); });
    ASSERT_TRUE(QelInvtHost::IsConnected());
    size_t before;
    {
        std::lock_guard<std::mutex> guard(g_record.lock);
        before = g_record.states.size();
    }
    QelInvtHost::OnDisconnect();
    ASSERT_TRUE(QelInvtHost::Connect());
    EXPECT_TRUE(g_record.WaitFor([](Record& r) {
        return r.Count("halHost") && r.Count("halDatastore") && r.Count("halVm") &&
               r.Count("halPool");
    })) << ::testing::PrintToString(g_record.Calls());
    EXPECT_TRUE(Hal::GetHost()->GetCapability());
    g_lumdsim->Control("/vm/power", "{\"name\":\"vm3\",\"state\":\"on\"}");
    EXPECT_TRUE(g_record.WaitFor([](Record& r) { return r.Count("halVm") >= 2; }));
    EXPECT_TRUE(QelInvtHost::IsConnected());
    {
        std::lock_guard<std::mutex> guard(g_record.lock);
        EXPECT_EQ(
            std::vector<State>(g_record.states.begin() + before, g_record.states.end()),
            (std::vector<State>{State::NotConnected, State::Connected}));
    }

    Ref<MoRef> ds = MoRef::Create(
        Ostik::AsManagedObjectType(Zund::Datastore::_GetStaticType()), "datastore-ds1");
    Ref<Zund::Datastore_::Summary> summary;
    ASSERT_TRUE(HalDatastore::GetSummary(Cnx(), ds.GetPtr(), summary));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->name, "ds1");
    Ref<Zund::Datastore_::Info> info;
    EXPECT_TRUE(HalDatastore::GetInfo(Cnx(), ds.GetPtr(), info));
    Ref<Zund::Host::MountInfo> mount;
    EXPECT_TRUE(HalDatastore::GetHostMount(Cnx(), ds.GetPtr(), mount));
    int64_t cpu = -1, memory = -1;
    HalResourcePool::QueryChildTotals(Cnx(), cpu, memory);
    EXPECT_EQ(cpu, 0);
    EXPECT_EQ(memory, 0);
}

// Holds the completions of waits back while armed: the first one that comes
// waits until it is released; the others pass.
class CompletionGate {
  public:
    void Arm() {
        std::lock_guard<std::mutex> guard(_lock);
        _armed = true;
        _inside = _released = false;
    }
    void Pass() {
        std::unique_lock<std::mutex> guard(_lock);
        if (!_armed) return;
        _armed = false;
        _inside = true;
        _changed.notify_all();
        _changed.wait(guard, [&] { return _released; });
    }
    bool WaitInside() {
        std::unique_lock<std::mutex> guard(_lock);
        return _changed.wait_for(guard, 10s, [&] { return _inside; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(_lock);
        _released = true;
        _changed.notify_all();
    }

  private:
    std::mutex _lock;
    std::condition_variable _changed;
    bool _armed = false, _inside = false, _released = false;
};

// The completion of a wait whose connection was dropped and replaced while
// it was on its way (here: held back) touches nothing of the new chain: no
// second wait, no lost connection.
TEST_F(HalCnxTest, AWaitEndingAfterItsConnectionWasReplacedIsIgnored) {
    QelInvtHost::Start([](State state) { g_record.AddState(state); });
    ASSERT_TRUE(QelInvtHost::IsConnected());
    g_lumdsim->Control("/vm/create", "{\"name\":\"vm4\",\"datastore\":\"ds1\"}");
    Ref<RecordingListener> vms(new RecordingListener("vm4", [] {
        return OneObject(HalCnx::Entry::VmFolder,
                         Properties("VirtualMachine", {"runtime"}),
                         Traversal("children", "Folder", "childEntity"));
    }));
    HalCnx::RegisterListener(vms.GetPtr());
    ASSERT_TRUE(g_record.WaitFor([](Record& r) { return r.Count("vm4") >= 1; }));

    static CompletionGate gate;
    HalCnx::SetWaitCompletionHook([] { gate.Pass(); });
    gate.Arm();
    // A failed assertion returns early: the held completion must still go,
    // or the exit destroys the gate under its waiting worker and hangs.
    Quillet::ScopeGuard release([] {
        HalCnx::SetWaitCompletionHook(nullptr);
        gate.Release();
    });
    g_lumdsim->Control("/vm/power", "{\"name\":\"vm4\",\"state\":\"on\"}");
    ASSERT_TRUE(gate.WaitInside());
    size_t before, seen;
    {
        std::lock_guard<std::mutex> guard(g_record.lock);
        before = g_record.states.size();
        // Counted before the new connection exists: its first set may arrive
        // before Connect returns to this thread.
        seen = g_record.Count("vm4");
    }
    QelInvtHost::OnDisconnect();
    ASSERT_TRUE(QelInvtHost::Connect());
    ASSERT_TRUE(g_record.WaitFor([&](Record& r) { return r.Count("vm4") > seen; }));
    gate.Release();

    // The new chain goes on: a change arrives, and the connection stays.
    const size_t next = g_record.Seen("vm4");
    g_lumdsim->Control("/vm/power", "{\"name\":\"vm4\",\"state\":\"off\"}");
    EXPECT_TRUE(g_record.WaitFor([&](Record& r) { return r.Count("vm4") > next; }));
    std::this_thread::sleep_for(300ms);  // room for a wrongly taken loss to show
    EXPECT_TRUE(QelInvtHost::IsConnected());
    {
        std::lock_guard<std::mutex> guard(g_record.lock);
        EXPECT_EQ(
            std::vector<State>(g_record.states.begin() + before, g_record.states.end()),
            (std::vector<State>{State::NotConnected, State::Connected}));
    }
    HalCnx::SetWaitCompletionHook(nullptr);
    HalCnx::UnregisterListener(vms.GetPtr());
}

// The agent's firewall ruleset through lumd's firewall system, with the
// rulesets set on lumdsim before each case.
TEST_F(HalCnxTest, TheFirewallRulesetFollowsTheElectionsWish) {
    if (!QelInvtHost::IsConnected()) {
        ASSERT_TRUE(QelInvtHost::Connect());
    }
    HalCnxLogger()->SetLevel(Quillet::Service::Level::Verbose);
    const std::string allFour = "tcp/in/8182,tcp/out/8182,udp/in/8182,udp/out/8182";
    auto ruleset = [&](const std::string& key, bool enabled, const std::string& rules) {
        g_lumdsim->Control("/firewall/ruleset", "{\"key\":\"" + key + "\",\"enabled\":" +
                                                    (enabled ? "true" : "false") +
                                                    ",\"rules\":\"" + rules + "\"}");
    };
    auto enabled = [&](const std::string& key) {
        return g_lumdsim->State().find("{\"key\":\"" + key + "\",\"enabled\":true}") !=
               std::string::npos;
    };
    auto refreshes = [&] {
        const std::string state = g_lumdsim->State();
        const size_t at = state.find("\"firewallRefreshes\":");
        return at == std::string::npos ? -1 : std::stoi(state.substr(at + 20));
    };
    struct Case {
        const char* name;
        bool open;
        bool qelOn;
        const char* qelRules;
        bool ftOn;
        const char* failing;  // the method lumdsim fails, if any
        bool result;
        bool qelAfter;
        bool ftAfter;
        int refreshed;
        const char* line;
    };
    const Case cases[] = {
        {"open, already open", true, true, allFour.c_str(), true, "", true, true, true, 0,
         "Firewall already configured for qel"},
        {"open, one rule missing", true, false, "tcp/in/8182,tcp/out/8182,udp/in/8182", true,
         "", true, true, true, 1, ""},
        {"open, both closed", true, false, allFour.c_str(), false, "", true, true, true, 0,
         "Enabling faultTolerance firewall ruleset"},
        {"close keeps fault tolerance", false, true, allFour.c_str(), true, "", true, false,
         true, 0, "Skip disabling FT firewall ruleset"},
        {"close refused", false, true, allFour.c_str(), false, "DisableRuleset", false, true,
         false, 0, "Error configuring firewall ruleset qel:"},
        {"open, enabling refused", true, false, "", false, "EnableRuleset",
         false, false, false, 0, "Error configuring firewall ruleset faultTolerance:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ruleset("qel", c.qelOn, c.qelRules);
        ruleset("faultTolerance", c.ftOn, "tcp/in/8100");
        if (*c.failing) Fault(c.failing);
        const int before = refreshes();
        KvxTest::LogCapture log;
        EXPECT_EQ(HalHost::ConfigureFirewall(Cnx(), c.open, 8182, 8182), c.result);
        EXPECT_EQ(enabled("qel"), c.qelAfter);
        EXPECT_EQ(enabled("faultTolerance"), c.ftAfter);
        EXPECT_EQ(refreshes() - before, c.refreshed);
        if (*c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Get();
        }
        g_lumdsim->Control("/fault/clear", "{}");
    }

    // A missing ruleset comes back with the refresh and is enabled.
    g_lumdsim->Control("/firewall/ruleset", "{\"key\":\"qel\",\"remove\":true}");
    EXPECT_TRUE(HalHost::ConfigureFirewall(Cnx(), true, 8182, 8182));
    EXPECT_TRUE(enabled("qel"));
    // Without a connection there is no firewall system to ask.
    QelInvtHost::OnDisconnect();
    KvxTest::LogCapture log;
    EXPECT_TRUE(HalHost::ConfigureFirewall(Cnx(), false, 8182, 8182));
    EXPECT_TRUE(log.Contains("No firewall system")) << log.Get();
    EXPECT_TRUE(enabled("qel"));
}

// The outcome of a task once lumd ended it (its tasks run after the call
// returns): its state and fault.
Ref<Zund::TaskInfo> TaskOf(MoRef* task) {
    if (!task) return nullptr;
    return LumdsimTest::EndedTaskInfo([task](Ref<Zund::TaskInfo>& info) {
        HalCnx::GetStub<Zund::TaskStub>(Zund::Task::_GetStaticType(), task)->GetInfo(info);
    });
}

bool Succeeded(MoRef* task) {
    Ref<Zund::TaskInfo> info = TaskOf(task);
    return info && info->state == Zund::TaskInfo_::State::success && !info->error;
}

// A caller that waits on a host task through the task-info publisher; made
// before the task starts, as the operation queue does.
class TaskWaiter {
  public:
    TaskWaiter() {
        Ref<Ostik::SoapStubAdapter> adapter;
        HalCnx::GetStubAdapter(adapter);
        _listener = std::make_shared<QelTaskInfoListener>(Cnx(), adapter.GetPtr());
    }
    // The task's info once the publisher has its end; null after 10 seconds
    // or on a fault. Each wait ends at newer info, which may still be that
    // of the running task: lumd ends its tasks after the call.
    Ref<Zund::TaskInfo> Wait(MoRef* task) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto slot = std::make_shared<Ref<Zund::TaskInfo>>();
            auto ended = std::make_shared<std::promise<void>>();
            std::future<void> done = ended->get_future();
            _listener->Listen(
                task, 10000, false, nullptr, slot, [ended] { ended->set_value(); },
                [ended](Ostik::MethodFault*) { ended->set_value(); });
            if (done.wait_until(deadline) != std::future_status::ready) return nullptr;
            Ref<Zund::TaskInfo> info = *slot;
            if (!info || info->state == Zund::TaskInfo_::State::success ||
                info->state == Zund::TaskInfo_::State::error) {
                return info;
            }
        }
        return nullptr;
    }

  private:
    std::shared_ptr<QelTaskInfoListener> _listener;
};

std::string VmId(const std::string& created) {
    const size_t key = created.find("\"id\"");
    const size_t open = created.find('"', created.find(':', key) + 1);
    return created.substr(open + 1, created.find('"', open + 1) - open - 1);
}

TEST_F(HalCnxTest, TheNetworkSystemReportsTheHostsDefaultGateways) {
    if (!QelInvtHost::IsConnected()) {
        ASSERT_TRUE(QelInvtHost::Connect());
    }
    Quillet::Ref<HalNetworkSystem> network(new HalNetworkSystem());
    // Unset, lumdsim reports the routing table of its namespace.
    auto routeOf = [](const char* family) {
        std::string text = LumdsimTest::Run(std::string("ip ") + family +
                                            " route show default 2>/dev/null");
        const size_t via = text.find("via ");
        return via == std::string::npos ? std::string()
                                        : text.substr(via + 4, text.find(' ', via + 4) - via - 4);
    };
    Quillet::Ref<Zund::Host::IpRouteConfig> config = network->GetIpRouteConfig(Cnx());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->defaultGateway.GetValueOr(""), routeOf("-4"));
    EXPECT_EQ(config->ipV6DefaultGateway.GetValueOr(""), routeOf("-6"));

    g_lumdsim->Control("/network/route",
                       "{\"defaultGateway\":\"10.251.0.254\",\"ipV6DefaultGateway\":\"fd00::fe\"}");
    config = network->GetIpRouteConfig(Cnx());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->defaultGateway.GetValueOr(""), "10.251.0.254");
    EXPECT_EQ(config->ipV6DefaultGateway.GetValueOr(""), "fd00::fe");
    // Only an IPv4 gateway: the IPv6 one is unset; a name is refused.
    g_lumdsim->Control("/network/route", "{\"defaultGateway\":\"10.251.0.253\"}");
    EXPECT_NE(g_lumdsim->Control("/network/route", "{\"defaultGateway\":\"gw.local\"}")
                  .find("error"),
              std::string::npos);
    config = network->GetIpRouteConfig(Cnx());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->defaultGateway.GetValueOr(""), "10.251.0.253");
    EXPECT_FALSE(config->ipV6DefaultGateway.IsSet());
    // Without a connection there is no network system to ask.
    QelInvtHost::OnDisconnect();
    EXPECT_FALSE(network->GetIpRouteConfig(Cnx()));
}

TEST_F(HalCnxTest, EveryVmOperationReachesLumdAndItsOutcomeComesBack) {
    if (!QelInvtHost::IsConnected()) {
        ASSERT_TRUE(QelInvtHost::Connect());
    }
    const std::string id = VmId(
        g_lumdsim->Control("/vm/create", "{\"name\":\"vm2\",\"datastore\":\"ds1\"}"));
    ASSERT_FALSE(id.empty());
    auto state = [&] { return g_lumdsim->State(); };

    // The VM listener's cache gets the configuration; the monitor every set.
    Ref<HalVm> halVm(new HalVm());
    halVm->SetUpdateHandler(
        [](Ostik::DataArray<Q::ObjectUpdate>*) { g_record.Add("vmMonitor"); });
    HalCnx::RegisterListener(halVm.GetPtr());
    ASSERT_TRUE(g_record.WaitFor([](Record& r) { return r.Count("vmMonitor") >= 1; }));
    Ref<Zund::Vm::ConfigInfo> cached;
    halVm->GetCachedConfig(
        MoRef::Create(Ostik::AsManagedObjectType(Zund::VirtualMachine::_GetStaticType()),
                      id)
            .GetPtr(),
        cached);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->name, "vm2");

    Ref<MoRef> task;
    auto waiter = std::make_unique<TaskWaiter>();
    HalVm::PowerOn(Cnx(), id, task);
    EXPECT_TRUE(Succeeded(task.GetPtr()));
    Ref<Zund::TaskInfo> published = waiter->Wait(task.GetPtr());
    ASSERT_TRUE(published);
    EXPECT_EQ(published->state, Zund::TaskInfo_::State::success);
    Ref<Zund::Vm::RuntimeInfo> runtime;
    HalVm::GetRuntime(Cnx(), id, runtime);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->powerState, Zund::VirtualMachine_::PowerState::poweredOn);
    Ref<Zund::Vm::Summary> summary;
    HalVm::GetSummary(Cnx(), id, summary);
    EXPECT_TRUE(summary);
    Ref<Zund::Vm::StorageInfo> storage;
    HalVm::GetStorage(Cnx(), id, storage);
    EXPECT_TRUE(storage);
    Ref<Zund::Vm::ConfigInfo> config;
    HalVm::GetConfig(Cnx(), id, config);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->name, "vm2");

    g_lumdsim->Control(
        "/vm/heartbeat",
        "{\"name\":\"vm2\",\"status\":\"green\",\"app\":\"appStatusGreen\"}");
    Zund::ManagedEntity_::Status heartbeat{};
    Quillet::Optional<std::string> app, appState;
    Quillet::Optional<Zund::Vm::GuestInfo_::ToolsStatus> tools;
    bool crashed = true;
    HalVm::GetGuestHeartbeat(Cnx(), id, heartbeat, app, tools, appState, crashed);
    EXPECT_EQ(heartbeat, Zund::ManagedEntity_::Status::green);
    ASSERT_TRUE(app.IsSet());
    EXPECT_EQ(app.GetValue(), "appStatusGreen");
    EXPECT_FALSE(crashed);

    HalVm::Reset(Cnx(), id, task);
    EXPECT_TRUE(Succeeded(task.GetPtr()));
    HalVm::CreateScreenshot(Cnx(), id, task);
    EXPECT_TRUE(Succeeded(task.GetPtr()));
    Ref<Zund::Vm::ConfigSpec> spec(new Zund::Vm::ConfigSpec());
    HalVm::Reconfigure(Cnx(), id, spec.GetPtr(), task);
    EXPECT_TRUE(Succeeded(task.GetPtr()));
    g_lumdsim->Control(
        "/vm/question",
        "{\"name\":\"vm2\",\"id\":\"q1\",\"text\":\"go?\",\"choices\":\"0,1\"}");
    HalVm::Answer(Cnx(), id, "q1", "1");
    EXPECT_NE(state().find("\"lastAnswer\":\"1\""), std::string::npos) << state();
    HalVm::Reload(Cnx(), id);
    // The guest shuts down when its heartbeat shows it runs.
    g_lumdsim->Control("/vm/heartbeat", "{\"name\":\"vm2\",\"status\":\"green\"}");
    HalVm::ShutdownGuest(Cnx(), id);
    HalVm::GetRuntime(Cnx(), id, runtime);
    EXPECT_EQ(runtime->powerState, Zund::VirtualMachine_::PowerState::poweredOff);
    HalVm::PowerOn(Cnx(), id, task);
    EXPECT_TRUE(Succeeded(task.GetPtr()));

    // A task that lumd fails comes back with its fault; a refused call throws.
    g_lumdsim->Control("/fault",
                       "{\"method\":\"PowerOffVM_Task\",\"mode\":\"failTask\"}");
    waiter = std::make_unique<TaskWaiter>();
    HalVm::PowerOff(Cnx(), id, task);
    Ref<Zund::TaskInfo> failed = TaskOf(task.GetPtr());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, Zund::TaskInfo_::State::error);
    EXPECT_TRUE(failed->error);
    published = waiter->Wait(task.GetPtr());
    waiter.reset();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->state, Zund::TaskInfo_::State::error);
    EXPECT_TRUE(published->error);
    HalVm::PowerOff(Cnx(), id, task);
    EXPECT_TRUE(Succeeded(task.GetPtr()));
    EXPECT_THROW(HalVm::Answer(Cnx(), id, "q9", "0"), Ostik::MethodFault::Exception);
    HalVm::PowerOn(Cnx(), id, task);
    EXPECT_TRUE(Succeeded(task.GetPtr()));
    Fault("TerminateVM");
    EXPECT_THROW(HalVm::Terminate(Cnx(), id), Ostik::MethodFault::Exception);
    HalVm::Terminate(Cnx(), id);
    HalVm::GetRuntime(Cnx(), id, runtime);
    EXPECT_EQ(runtime->powerState, Zund::VirtualMachine_::PowerState::poweredOff);

    // The host's failover awareness is on in this product: the report
    // reaches lumd, and its refusal the caller.
    Fault("ReportFailoverCompleted");
    EXPECT_THROW(HalVm::ReportFailoverCompleted(Cnx(), id),
                 Ostik::MethodFault::Exception);
    HalVm::ReportFailoverCompleted(Cnx(), id);

    HalVm::Unregister(Cnx(), id);
    EXPECT_EQ(state().find("\"name\":\"vm2\""), std::string::npos) << state();
    HalCnx::UnregisterListener(halVm.GetPtr());

    // Without a connection the operations say so before any call.
    QelInvtHost::OnDisconnect();
    EXPECT_THROW(HalVm::PowerOn(Cnx(), id, task),
                 Ostik::Fault::HostNotReachable::Exception);
}

TEST_F(HalCnxTest, TheHostOperationsReachLumd) {
    QelInvtHost::Start([](State state) { g_record.AddState(state); });
    ASSERT_TRUE(QelInvtHost::IsConnected());
    HalLogger()->SetLevel(Quillet::Service::Level::Verbose);

    // lumdsim is of a version that registers VMs for failover.
    g_lumdsim->Control("/vm/create",
                       "{\"name\":\"vm5\",\"datastore\":\"ds1\",\"register\":false}");
    Ref<MoRef> task;
    HalHost::RegisterVm(Cnx(), "[ds1] vm5/vm5.tqx", std::string("vm5"), nullptr, task);
    EXPECT_TRUE(Succeeded(task.GetPtr()));
    EXPECT_NE(g_lumdsim->State().find("\"method\":\"RegisterVmForFailover_Task\""),
              std::string::npos)
        << g_lumdsim->State();
    EXPECT_NE(g_lumdsim->State().find("\"name\":\"vm5\""), std::string::npos);
    const std::string vm6 = VmId(g_lumdsim->Control(
        "/vm/create", "{\"name\":\"vm6\",\"datastore\":\"ds1\"}"));
    HalHost::StartSecondaryOnRemoteHost(Cnx(), vm6, "[ds1] vm6/vm6.tqx", "other", 902,
                                        "AB:CD", task);
    EXPECT_TRUE(Succeeded(task.GetPtr()));

    {
        // An already loaded port is loaded.
        KvxTest::LogCapture log;
        Fault("LoadDVPort", "AlreadyExists");
        EXPECT_NO_THROW(HalHost::LoadDvPort(Cnx(), "switch-1", "port-7", "/ds1/port"));
        EXPECT_TRUE(log.Contains("Port data for port [port-7] on dvs [switch-1] at "
                                 "[/ds1/port] already loaded"))
            << log.Get();
        Fault("LoadDVPort", "NotFound");
        EXPECT_THROW(HalHost::LoadDvPort(Cnx(), "switch-1", "port-7", "/ds1/port"),
                     Zund::Fault::NotFound::Exception);
        HalHost::LoadDvPort(Cnx(), "switch-1", "port-7", "/ds1/port");
    }
    {
        KvxTest::LogCapture log;
        HalHost::SyncConfiguration(Cnx());
        EXPECT_TRUE(log.Contains("Configuration sync has been requested")) << log.Get();
    }
    Ref<Zund::Host::SslThumbprintInfo> thumbprints(new Zund::Host::SslThumbprintInfo());
    thumbprints->principal = "qel";
    EXPECT_NO_THROW(HalHost::UpdateSslThumbprintInfo(Cnx(), thumbprints.GetPtr(), "add"));
    Ref<Zund::Vm::ConfigInfo> config;
    HalVm::GetConfig(Cnx(), vm6, config);
    ASSERT_TRUE(config);
    EXPECT_EQ(HalHost::QueryOverheadEx(Cnx(), config.GetPtr()), 64LL * 1024 * 1024);
    // An update replaces the configuration of the pool with its key.
    Ref<Zund::Host::SystemResourceInfo> resources(new Zund::Host::SystemResourceInfo());
    resources->key = "host/zund/Orvane/zeb";
    resources->config = new Zund::ResourceConfigSpec();
    resources->config->cpuAllocation = new Zund::ResourceAllocationInfo();
    resources->config->memoryAllocation = new Zund::ResourceAllocationInfo();
    resources->config->memoryAllocation->limit = int64_t{77};
    HalHost::UpdateSystemResources(Cnx(), resources.GetPtr());
    Ref<Zund::Host::SystemResourceInfo> read;
    HalHost::GetSystemResources(Cnx(), read);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->key, "host");
    EXPECT_NE(g_lumdsim->State().find(R"({"key":"host/zund/Orvane/zeb","limit":77,)"),
              std::string::npos);
    Ref<Zund::HostSystemStub> host;
    HalHost::GetHostSystem(Cnx(), host);
    EXPECT_TRUE(host);

    // Before the update chain of a connection has started, no register.
    QelInvtHost::OnDisconnect();
    KvxTest::LogCapture log;
    EXPECT_THROW(HalHost::RegisterVm(Cnx(), "[ds1] vm5/vm5.tqx", std::string("vm5"),
                                     nullptr, task),
                 Ostik::Fault::HostCommunication::Exception);
    EXPECT_TRUE(log.Contains("Not connected to lumd")) << log.Get();
    EXPECT_THROW(HalHost::QueryOverheadEx(Cnx(), config.GetPtr()),
                 Ostik::Fault::HostCommunication::Exception);
}

// The agent's two endpoints in lumd's reverse proxy follow the settings on
// every connection: missing ones are created, a changed one is replaced, and
// an unchanged list is left alone.
TEST_F(HalCnxTest, EachConnectionBringsTheAgentsProxyEndpointsUpToDate) {
    if (!QelInvtHost::IsConnected()) {
        ASSERT_TRUE(QelInvtHost::Connect());
    }
    HalCnxLogger()->SetLevel(Quillet::Service::Level::Verbose);
    auto count = [](const char* name) {
        const std::string state = g_lumdsim->State();
        const std::string key = std::string("\"") + name + "\":";
        const size_t at = state.find(key);
        return at == std::string::npos ? -1 : std::stol(state.substr(at + key.size()));
    };
    auto listed = [](const std::string& ns, const std::string& mode, int port) {
        return g_lumdsim->State().find("{\"namespace\":\"" + ns + "\",\"accessMode\":\"" +
                                       mode + "\",\"port\":" + std::to_string(port) +
                                       "}") != std::string::npos;
    };
    auto reconnect = [] {
        QelInvtHost::OnDisconnect();
        ASSERT_TRUE(QelInvtHost::Connect());
    };
    // Back to a proxy that lists only its own "/sdk".
    auto proxy = HalCnx::GetStub<Zund::ProxyServiceStub>(
        Zund::ProxyService::_GetStaticType(),
        HalCnx::GetEntry(HalCnx::Entry::ProxyService).GetPtr());
    for (const char* ns : {"/qel", "/mobqel"}) {
        Ref<Zund::ProxyService_::LocalServiceSpec> gone(
            new Zund::ProxyService_::LocalServiceSpec());
        gone->serverNamespace = ns;
        proxy->RemoveEndpoint(gone.GetPtr());
    }
    const std::string soapPort = KvxConfig::TranslateKey("qel.soapAdapterPort");
    const std::string mobPort = KvxConfig::TranslateKey("qel.mobPort");
    const std::string useSsl = KvxConfig::TranslateKey("qel.useSsl");
    KvxTest::SetConfig(soapPort, "9189");
    KvxTest::SetConfig(mobPort, "9190");

    long added = count("proxyEndpointsAdded"), removed = count("proxyEndpointsRemoved");
    reconnect();
    EXPECT_EQ(count("proxyEndpointsAdded"), added + 2);
    EXPECT_EQ(count("proxyEndpointsRemoved"), removed);
    EXPECT_TRUE(listed("/qel", "httpsOnly", 9189)) << g_lumdsim->State();
    EXPECT_TRUE(listed("/mobqel", "httpsWithRedirect", 9190)) << g_lumdsim->State();
    EXPECT_NE(g_lumdsim->State().find("{\"namespace\":\"/sdk\""), std::string::npos);

    // A changed port, then a changed access mode: only that entry is replaced.
    struct Change {
        const char* key;
        const char* value;
        const char* ns;
        const char* mode;
        int port;
    };
    for (const Change& change : {Change{"qel.mobPort", "9191", "/mobqel",
                                        "httpsWithRedirect", 9191},
                                 Change{"qel.useSsl", "false", "/qel", "httpAndHttps", 9189}}) {
        KvxTest::LogCapture log;
        KvxTest::SetConfig(KvxConfig::TranslateKey(change.key), change.value);
        added = count("proxyEndpointsAdded");
        removed = count("proxyEndpointsRemoved");
        reconnect();
        EXPECT_EQ(count("proxyEndpointsAdded"), added + 1) << change.key;
        EXPECT_EQ(count("proxyEndpointsRemoved"), removed + 1) << change.key;
        EXPECT_TRUE(listed(change.ns, change.mode, change.port)) << g_lumdsim->State();
        EXPECT_TRUE(log.Contains(std::string("Updating proxy endpoint for ") + change.ns))
            << log.Get();
    }
    EXPECT_TRUE(listed("/mobqel", "httpsWithRedirect", 9191)) << g_lumdsim->State();

    // Nothing changed: nothing is created or removed.
    added = count("proxyEndpointsAdded");
    removed = count("proxyEndpointsRemoved");
    reconnect();
    EXPECT_EQ(count("proxyEndpointsAdded"), added);
    EXPECT_EQ(count("proxyEndpointsRemoved"), removed);
    for (const std::string& key : {soapPort, mobPort, useSsl}) KvxTest::SetConfig(key, "");
}


// One agent beside the process's: its own lumdsim (with the host certificate
// that the process pins), its own connection on its own stepped timers, and
// what its state callback and a host listener on its connection saw.
struct Agent {
    // The reconnection would take ten minutes on the process's clock.
    static constexpr int64_t kPeriodUs = 600'000'000;

    explicit Agent(const std::string& name)
        : lumd(Directory(name), {"--account", "admin:secret", "--build", name}), context(new Brix::AgentContext(
                                                      timers, [] { return int64_t{0}; },
                                                      nullptr)) {
        const std::string period = KvxConfig::TranslateKey("qel.lumdMonitorPeriod");
        KvxTest::SetConfig(period, std::to_string(kPeriodUs / 1'000'000));
        cnx = new HalConnection(context);
        KvxTest::SetConfig(period, "1");
        bool admin = false;
        cnx->Authenticate("admin", "secret", lumd.Port("sdk"), admin);
        listener = new Listener(*cnx, record);
        cnx->RegisterListener(listener.GetPtr());
    }
    // Ends the chain first, so that the wait that stopping lumdsim ends asks
    // nothing of these timers.
    ~Agent() {
        cnx->UnregisterListener(listener.GetPtr());
        cnx->Disconnected();
    }

    // A copy of the process's lumdsim certificate in a directory of its own.
    static fs::path Directory(const std::string& name) {
        const fs::path dir = HalCnxTest::Dir() / name;
        fs::create_directories(dir);
        for (const char* file : {"host.pem", "host.key"})
            fs::copy_file(HalCnxTest::Dir() / file, dir / file,
                          fs::copy_options::overwrite_existing);
        return dir;
    }
    void Start() {
        cnx->Start([this](State state) { record.AddState(state); });
    }
    bool StatesAre(std::vector<State> states) {
        return record.WaitFor([&](Record& r) { return r.states == states; });
    }

    // Follows the host system of its own connection's directory.
    class Listener : public QelHalPropertyListener, public Quillet::ObjectImpl {
      public:
        Listener(HalConnection& cnx, Record& record) : _cnx(cnx), _record(record) {}
        void HandleUpdates(Ostik::DataArray<Q::ObjectUpdate>*) override {
            _record.Add("host");
        }
        Ref<Q::FilterSpec> GetFilterSpec() override {
            Ref<Q::FilterSpec> spec(new Q::FilterSpec());
            spec->GetPropSet()->Append(Properties("HostSystem", {"datastore"}).GetPtr());
            Ref<Q::ObjectSpec> object(new Q::ObjectSpec());
            object->obj = _cnx.GetEntry(HalCnx::Entry::HostSystem);
            object->skip = false;
            spec->GetObjectSet()->Append(object.GetPtr());
            return spec;
        }
        bool WantsPartialUpdates() override { return true; }

      private:
        HalConnection& _cnx;
        Record& _record;
    };

    Record record;
    LumdsimTest::LumdsimProcess lumd;
    Brix::SteppableScheduler timers;
    Ref<Brix::AgentContext> context;
    Ref<HalConnection> cnx;
    Ref<Listener> listener;
};

TEST_F(HalCnxTest, TwoConnectionsInOneProcessKeepTheirStateApart) {
    Agent a("agentA"), b("agentB");
    a.Start();
    b.Start();
    ASSERT_TRUE(a.StatesAre({State::Connected}));
    ASSERT_TRUE(b.StatesAre({State::Connected}));
    EXPECT_TRUE(a.cnx->IsConnected() && b.cnx->IsConnected());
    // Each one walked its own lumd.
    ASSERT_TRUE(a.cnx->GetAboutInfo() && b.cnx->GetAboutInfo());
    EXPECT_EQ(a.cnx->GetAboutInfo()->build, "agentA");
    EXPECT_EQ(b.cnx->GetAboutInfo()->build, "agentB");
    Ref<Ostik::SoapStubAdapter> adapterA, adapterB;
    ASSERT_TRUE(a.cnx->GetStubAdapter(adapterA) && b.cnx->GetStubAdapter(adapterB));
    EXPECT_NE(adapterA.GetPtr(), adapterB.GetPtr());
    EXPECT_TRUE(a.record.WaitFor([](Record& r) { return r.Count("host") >= 1; }));
    EXPECT_TRUE(b.record.WaitFor([](Record& r) { return r.Count("host") >= 1; }));

    // B's lumd goes away: only B loses its connection and its directory.
    b.lumd.Stop(SIGKILL);
    ASSERT_TRUE(b.StatesAre({State::Connected, State::NotConnected}));
    EXPECT_FALSE(b.cnx->IsConnected());
    EXPECT_FALSE(b.cnx->GetEntry(HalCnx::Entry::HostSystem));
    EXPECT_TRUE(a.cnx->IsConnected());
    EXPECT_TRUE(a.cnx->GetEntry(HalCnx::Entry::HostSystem));
    EXPECT_TRUE(a.cnx->IsUpdateChainStarted());
    // A's update chain still runs.
    const size_t hostCalls = a.record.Seen("host");
    a.lumd.Control("/datastore/create", R"({"name":"dsA"})");
    EXPECT_TRUE(a.record.WaitFor([&](Record& r) { return r.Count("host") > hostCalls; }));
    // Stepping A's timers does nothing to B, whose reconnection is on its own.
    a.timers.Step(Agent::kPeriodUs);
    EXPECT_EQ(b.cnx->GetFailureCount(), 0);
    b.timers.Step(Agent::kPeriodUs);
    EXPECT_EQ(b.cnx->GetFailureCount(), 1);
    EXPECT_EQ(a.cnx->GetFailureCount(), 0);
    EXPECT_TRUE(a.StatesAre({State::Connected}));
    EXPECT_TRUE(b.StatesAre({State::Connected, State::NotConnected}));
}

TEST_F(HalCnxTest, TheReconnectionRunsOnTheAgentsTimers) {
    Agent agent("agentR");
    const uint16_t port = agent.lumd.Port("sdk");
    ASSERT_NE(port, 0);
    agent.lumd.Stop(SIGKILL);
    // The first attempt runs at once and fails; the next one waits for the
    // agent's clock, whatever the process's does.
    agent.Start();
    EXPECT_FALSE(agent.cnx->IsConnected());
    EXPECT_EQ(agent.cnx->GetFailureCount(), 1);
    agent.lumd.Start(port);
    ASSERT_NE(agent.lumd.Port("sdk"), 0);
    agent.timers.Step(Agent::kPeriodUs - 1);
    EXPECT_FALSE(agent.cnx->IsConnected());
    EXPECT_EQ(agent.cnx->GetFailureCount(), 1);
    agent.timers.Step(1);
    EXPECT_TRUE(agent.cnx->IsConnected());
    EXPECT_EQ(agent.cnx->GetFailureCount(), 0);
    EXPECT_TRUE(agent.StatesAre({State::Connected}));
    EXPECT_TRUE(agent.record.WaitFor([](Record& r) { return r.Count("host") >= 1; }));
    // Connected, nothing more is scheduled.
    agent.timers.Step(10 * Agent::kPeriodUs);
    EXPECT_EQ(agent.cnx->GetFailureCount(), 0);
    EXPECT_TRUE(agent.StatesAre({State::Connected}));
}

// A listener that tells when it goes, with the connection that holds it.
struct Noting : QelHalPropertyListener, Quillet::ObjectImpl {
    explicit Noting(bool& gone) : _gone(gone) {}
    ~Noting() override { _gone = true; }
    void HandleUpdates(Ostik::DataArray<Q::ObjectUpdate>*) override {}
    Ref<Q::FilterSpec> GetFilterSpec() override { return new Q::FilterSpec(); }
    bool WantsPartialUpdates() override { return false; }
    bool& _gone;
};

// The object that a host object's filter names.
Ref<MoRef> FilterObject(QelHalPropertyListener& listener) {
    Ref<Q::FilterSpec> spec = listener.GetFilterSpec();
    return spec->GetObjectSet()->Get(0)->obj;
}

// A caller that holds the installed connection keeps it across a
// re-install: Get answers the new one at once, and the held one (told here
// by its listener, which it keeps) goes only when its holder drops it.
TEST_F(HalCnxTest, AHeldConnectionOutlivesAReinstall) {
    const Ref<HalConnection> installed = HalCnx::Get();
    bool gone = false;
    {
        Ref<HalConnection> other(new HalConnection(Brix::MakeProcessAgentContext()));
        other->RegisterListener(Ref<Noting>(new Noting(gone)).GetPtr());
        HalCnx::Install(other);
    }
    Ref<HalConnection> held = HalCnx::Get();
    HalCnx::Install(installed);
    EXPECT_EQ(HalCnx::Get().GetPtr(), installed.GetPtr());
    EXPECT_FALSE(gone);
    EXPECT_FALSE(held->IsConnected());
    EXPECT_FALSE(held->GetEntry(HalCnx::Entry::HostSystem));
    held = nullptr;
    EXPECT_TRUE(gone);
}

// A connection holds its host objects, which never hold it back: one whose
// objects stay registered as listeners goes with its last holder, and they
// then reach no connection, neither the one gone nor the installed one.
TEST_F(HalCnxTest, AConnectionGoesWithItsLastHolderThoughItsListenersStay) {
    ASSERT_TRUE(HalCnx::Login());
    ASSERT_TRUE(HalCnx::GetEntry(HalCnx::Entry::HostSystem));
    bool gone = false;
    std::shared_ptr<const HalHostObjects> objects;
    {
        Ref<HalConnection> other(new HalConnection(Brix::MakeProcessAgentContext()));
        Hal::Init(*other);
        other->RegisterListener(Ref<Noting>(new Noting(gone)).GetPtr());
        objects = other->HostObjects();
        ASSERT_TRUE(objects);
        // Its own directory, empty before its login.
        EXPECT_FALSE(FilterObject(*objects->host));
    }
    EXPECT_TRUE(gone);
    for (QelHalPropertyListener* listener :
         {static_cast<QelHalPropertyListener*>(objects->host.GetPtr()),
          static_cast<QelHalPropertyListener*>(objects->datastore.GetPtr()),
          static_cast<QelHalPropertyListener*>(objects->vm.GetPtr()),
          static_cast<QelHalPropertyListener*>(objects->pool.GetPtr())})
        EXPECT_FALSE(FilterObject(*listener));
    HalCnx::Reset();
}

// A listener registered on a running chain has its filter made at once,
// a lumd call that may take as long as lumd does. Asking whether the chain
// runs (the first thing a registration of a VM does) never waits behind it.
TEST_F(HalCnxTest, AskingWhetherTheChainRunsNeverWaitsBehindAFiltersCall) {
    if (!Cnx().IsUpdateChainStarted()) {
        QelInvtHost::OnDisconnect();
        ASSERT_TRUE(QelInvtHost::Connect());
    }
    ASSERT_TRUE(Cnx().IsUpdateChainStarted());
    static CompletionGate gate;
    gate.Arm();
    Ref<RecordingListener> slow(new RecordingListener("slow", [] {
        gate.Pass();
        return OneObject(HalCnx::Entry::HostSystem, Properties("HostSystem", {"runtime"}));
    }));
    std::thread registering([&] { Cnx().RegisterListener(slow.GetPtr()); });
    Quillet::ScopeGuard release([&] {
        gate.Release();
        registering.join();
        Cnx().UnregisterListener(slow.GetPtr());
    });
    ASSERT_TRUE(gate.WaitInside());
    auto asked = std::async(std::launch::async, [] { return Cnx().IsUpdateChainStarted(); });
    // A block, not a speed: the answer needs no lumd call at all.
    const bool answered = asked.wait_for(30s) == std::future_status::ready;
    gate.Release();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(asked.get());
}

}  // namespace
