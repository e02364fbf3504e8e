// The inventory manager's asynchronous VM operations against a lumdsim
// process: each succeeds and fails as lumdsim is told, the stopping ones
// keep the powering-off set right, and the host operation queue holds
// operations beyond 32 back until a running one ends. And the statistics
// provider's polls of lumd's performance manager.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.fault.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/StatsProviderImpl.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace {

namespace fs = std::filesystem;
using Brix::Inventory::InventoryManagerImpl;
using Brix::Inventory::InventoryOperationProvider;
using Quillet::Ref;
using namespace std::chrono_literals;

// What the callbacks reported, in order: "done", "fault" for a fault of the
// management API, else the exception's text.
struct Ends {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;

    void Add(const std::string& end) {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(end);
        changed.notify_all();
    }
    InventoryOperationProvider::Done Done() {
        return [this] { Add("done"); };
    }
    InventoryOperationProvider::Failed Failed() {
        return [this](Quillet::Exception* e) {
            Add(dynamic_cast<Ostik::MethodFault::Exception*>(e) ? "fault" : e->GetMessage());
        };
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 20s, [&] { return seen.size() >= n; });
    }
    std::string Last() {
        std::lock_guard<std::mutex> hold(lock);
        return seen.empty() ? std::string() : seen.back();
    }
    // Every end so far, for a failure's message: a step's wrong end is
    // read against the ends before it.
    std::string Text() {
        std::lock_guard<std::mutex> hold(lock);
        return testing::PrintToString(seen);
    }
};

std::string Field(const std::string& json, const std::string& name) {
    const size_t key = json.find("\"" + name + "\"");
    if (key == std::string::npos) return std::string();
    size_t begin = json.find(':', key) + 1;
    if (json[begin] == '"') {
        ++begin;
        return json.substr(begin, json.find('"', begin) - begin);
    }
    return json.substr(begin, json.find_first_of(",}", begin) - begin);
}

class VmOperationsLumd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Bindings::RegisterAllSchemaModules();
        Ostik::EnableClientVersionNegotiation();
        KvxTest::ConfigPath();
        KvxLRO::ReadSettings();
        KvxLroList::Init(KvxLroList::LroThreadUseDescriptor());
        const fs::path dir = KvxTest::TempDir() + "/vm-operations";
        fs::create_directories(dir / "ssl");
        // Stopped at exit: the connection's threads outlive the tests.
        g_lumdsim = new LumdsimTest::LumdsimProcess(dir, {"--account", "admin:secret"});
        std::atexit([] { delete g_lumdsim; });
        fs::copy_file(g_lumdsim->cert, dir / "ssl" / "ozo.crt",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(g_lumdsim->key, dir / "ssl" / "ozo.key",
                      fs::copy_options::overwrite_existing);
        KvxCommon_InitSsl((dir / "ssl").string());
        ASSERT_TRUE(KvxdCert::Initialize());
        KvxCommon_CreateSslContexts();

        ASSERT_TRUE(Brix::Inventory::InventoryManager::Init(Brix::MakeProcessAgentContext()));
        bool admin = false;
        HalCnx::Authenticate("admin", "secret", g_lumdsim->Port("sdk"), admin);
        g_manager = dynamic_cast<InventoryManagerImpl*>(
            Brix::Inventory::InventoryManager::GetInstance());
        ASSERT_TRUE(g_manager);
        ASSERT_TRUE(g_manager->Start());
        for (int i = 0; i < 100 && !QelInvtHost::IsConnected(); ++i)
            std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(QelInvtHost::IsConnected());
    }

    // A VM made in lumdsim and registered on the local host in the
    // inventory; its inventory id.
    static std::string AddVm(const std::string& name) {
        const std::string moId = Field(
            g_lumdsim->Control("/vm/create",
                               "{\"name\":\"" + name + "\",\"datastore\":\"ds1\"}"),
            "id");
        EXPECT_FALSE(moId.empty());
        Ref<Brix::Inventory::Vm> vm(new Brix::Inventory::Vm("inv-" + name));
        vm->localLumdMoId = moId;
        KvxMutex::Locker hold(g_manager->GetInventoryLock());
        g_manager->AddVmToHost(vm, "__localhost__", moId);
        return vm->id;
    }

    // lumdsim fails the method's next call ("fail") or its task ("failTask");
    // its answer, "{}" once the failure is set.
    static std::string FailNext(const char* method, const char* mode) {
        return g_lumdsim->Control("/fault", std::string("{\"method\":\"") + method +
                                                "\",\"mode\":\"" + mode + "\"}");
    }

    // The VMs the local host's record says it powers on, once that is
    // what `want` says or 20 s have passed: the record follows on the
    // update queue.
    static std::set<std::string> Starting(const std::function<bool(size_t)>& want) {
        std::set<std::string> vms;
        for (int i = 0; i < 200; ++i) {
            {
                KvxMutex::Locker hold(g_manager->GetInventoryLock());
                vms = g_manager->GetHost("__localhost__")->startingVms;
            }
            if (want(vms.size())) break;
            std::this_thread::sleep_for(100ms);
        }
        return vms;
    }

    static bool PoweringOff(const std::string& vmId) {
        KvxMutex::Locker hold(g_manager->GetInventoryLock());
        return g_manager->IsPoweringOff(vmId);
    }

    static std::string PowerState(const std::string& name) {
        const std::string state = g_lumdsim->State();
        return Field(state.substr(state.find("\"name\":\"" + name + "\"")), "powerState");
    }

    static LumdsimTest::LumdsimProcess* g_lumdsim;
    static InventoryManagerImpl* g_manager;
};

LumdsimTest::LumdsimProcess* VmOperationsLumd::g_lumdsim = nullptr;
InventoryManagerImpl* VmOperationsLumd::g_manager = nullptr;

TEST_F(VmOperationsLumd, EachOperationSucceedsAndFailsAsLumdIsTold) {
    const std::string vm = AddVm("ops1");
    InventoryOperationProvider* ops = g_manager->GetOperationProvider();
    Ends ends;
    Ref<Zund::Vm::ConfigSpec> spec(new Zund::Vm::ConfigSpec());
    using Call = std::function<void()>;
    const Call powerOn = [&] { ops->PowerOnAsync(vm, ends.Done(), ends.Failed()); };
    const Call powerOff = [&] { ops->PowerOffAsync(vm, ends.Done(), ends.Failed()); };
    const Call reset = [&] { ops->ResetAsync(vm, ends.Done(), ends.Failed()); };
    const Call terminate = [&] { ops->TerminateAsync(vm, ends.Done(), ends.Failed()); };
    const Call shutdown = [&] { ops->ShutdownGuestAsync(vm, ends.Done(), ends.Failed()); };
    const Call reconfigure = [&] {
        ops->ReconfigureAsync(vm, spec.GetPtr(), ends.Done(), ends.Failed());
    };
    const Call screenshot = [&] {
        ops->CreateScreenshotAsync(
            vm,
            [&](Ostik::Primitive<std::string>* path) {
                ends.Add(path ? "done " + path->value : "done");
            },
            ends.Failed());
    };
    struct Step {
        const char* what;
        Call call;
        const char* method;  // the method lumdsim fails, or null
        const char* mode;    // "fail": the call; "failTask": its task
        const char* end;
        bool poweringOff;
        const char* powerState;  // lumdsim's afterwards
    } steps[] = {
        {"power on, call fails", powerOn, "PowerOnVM_Task", "fail", "fault", false,
         "poweredOff"},
        {"power on", powerOn, nullptr, nullptr, "done", false, "poweredOn"},
        {"power on, task fails", powerOn, "PowerOnVM_Task", "failTask", "fault", false,
         "poweredOn"},
        {"reset", reset, nullptr, nullptr, "done", false, "poweredOn"},
        {"reset, call fails", reset, "ResetVM_Task", "fail", "fault", false, "poweredOn"},
        {"screenshot", screenshot, nullptr, nullptr, "done", false, "poweredOn"},
        {"screenshot, task fails", screenshot, "CreateScreenshot_Task", "failTask", "fault",
         false, "poweredOn"},
        {"reconfigure", reconfigure, nullptr, nullptr, "done", false, "poweredOn"},
        {"reconfigure, task fails", reconfigure, "ReconfigVM_Task", "failTask", "fault",
         false, "poweredOn"},
        {"reconfigure, call fails", reconfigure, "ReconfigVM_Task", "fail", "fault", false,
         "poweredOn"},
        {"power off, task fails", powerOff, "PowerOffVM_Task", "failTask", "fault", false,
         "poweredOn"},
        {"power off", powerOff, nullptr, nullptr, "done", true, "poweredOff"},
        {"power on again", powerOn, nullptr, nullptr, "done", true, "poweredOn"},
        {"terminate, call fails", terminate, "TerminateVM", "fail", "fault", false,
         "poweredOn"},
        {"terminate", terminate, nullptr, nullptr, "done", true, "poweredOff"},
        {"power on for the guest", powerOn, nullptr, nullptr, "done", true, "poweredOn"},
        {"guest shutdown, call fails", shutdown, "ShutdownGuest", "fail", "fault", false,
         "poweredOn"},
        {"guest shutdown", shutdown, nullptr, nullptr, "done", true, "poweredOff"},
    };
    KvxTest::LogCapture log;
    size_t n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A control request that lumdsim did not take would show only as
        // wrong ends later on.
        if (std::string(step.what) == "guest shutdown, call fails") {
            ASSERT_EQ(g_lumdsim->Control("/vm/heartbeat",
                                         "{\"name\":\"ops1\",\"status\":\"green\"}"),
                      "{}");
        }
        if (step.method) {
            ASSERT_EQ(FailNext(step.method, step.mode), "{}");
        }
        step.call();
        ASSERT_TRUE(ends.WaitFor(++n)) << ends.Text();
        EXPECT_EQ(ends.Last(), step.end) << ends.Text();
        EXPECT_EQ(PoweringOff(vm), step.poweringOff);
        EXPECT_EQ(PowerState("ops1"), step.powerState);
    }

    // Only a call that could not start its task says so.
    EXPECT_EQ(log.Count("Failed to initiate a power on for " + vm + ": "), 1u);
    EXPECT_EQ(log.Count("Failed to initiate a reconfigure vm for " + vm + ": "), 1u);

    // A VM that is not on this host never reaches lumd.
    ops->PowerOnAsync("inv-elsewhere", ends.Done(), ends.Failed());
    ASSERT_TRUE(ends.WaitFor(++n));
    EXPECT_EQ(ends.seen.back(), "fault");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ends.seen.size(), n);  // no operation ended twice
}

// From the moment a power-on goes out to lumd until its task ends, the local
// host's record holds the VM among those it powers on (lumd may bring it on
// any moment, a master must start it nowhere else); once the call fails or
// the task ends, either way, it holds it no more.
TEST_F(VmOperationsLumd, APowerOnIsOnTheHostsRecordFromItsCallToItsTasksEnd) {
    const std::string vm = AddVm("starting1");
    InventoryOperationProvider* ops = g_manager->GetOperationProvider();
    Ends ends;
    auto none = [](size_t n) { return n == 0; };
    ASSERT_EQ(FailNext("PowerOnVM_Task", "hang"), "{}");
    ops->PowerOnAsync(vm, ends.Done(), ends.Failed());
    EXPECT_EQ(Starting([](size_t n) { return n > 0; }), std::set<std::string>{vm});
    EXPECT_EQ(ends.Text(), "{}") << "the task ended while held";
    ASSERT_EQ(g_lumdsim->Control("/fault/clear", "{\"method\":\"PowerOnVM_Task\"}"), "{}");
    ASSERT_TRUE(ends.WaitFor(1)) << ends.Text();
    EXPECT_EQ(ends.Last(), "done");
    EXPECT_TRUE(Starting(none).empty());

    ops->PowerOffAsync(vm, ends.Done(), ends.Failed());
    size_t n = 2;
    ASSERT_TRUE(ends.WaitFor(n)) << ends.Text();
    for (const char* mode : {"fail", "failTask"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(FailNext("PowerOnVM_Task", mode), "{}");
        ops->PowerOnAsync(vm, ends.Done(), ends.Failed());
        ASSERT_TRUE(ends.WaitFor(++n)) << ends.Text();
        EXPECT_EQ(ends.Last(), "fault");
        EXPECT_TRUE(Starting(none).empty());
    }
}

// The host task items: registering a VM and starting a secondary elsewhere
// end once each, as lumdsim is told.
TEST_F(VmOperationsLumd, RegisterAndStartSecondarySucceedAndFailAsLumdIsTold) {
    g_lumdsim->Control("/vm/create", R"({"name":"reg1","datastore":"ds1","register":false})");
    const std::string primaryId = AddVm("prim1");
    Ref<Brix::Inventory::Vm> primary;
    ASSERT_TRUE(g_manager->GetLocalVmCopy(primaryId, primary));
    Ref<Brix::Inventory::Vm> gone(new Brix::Inventory::Vm("inv-gone"));
    gone->localLumdMoId = "vm-404";
    InventoryOperationProvider* ops = g_manager->GetOperationProvider();
    Ends ends;
    using Call = std::function<void()>;
    const Call registerVm = [&] {
        ops->RegisterVmAsync("[ds1] reg1/reg1.tqx", std::string("reg1"),
                             [done = ends.Done()](const std::string&) { done(); },
                             ends.Failed());
    };
    auto startSecondary = [&](const Brix::Inventory::Vm* vm) {
        return [&ends, ops, vm] {
            ops->StartSecondaryOnRemoteHost(vm, "[ds1] prim1/prim1-2.tqx", "other", 902, "AB:CD",
                                            ends.Done(), ends.Failed());
        };
    };
    struct Step {
        const char* what;
        Call call;
        const char* method;
        const char* mode;
        const char* end;
    } steps[] = {
        {"register, task fails", registerVm, "RegisterVmForFailover_Task", "failTask", "fault"},
        {"register, call fails", registerVm, "RegisterVmForFailover_Task", "fail", "fault"},
        {"register", registerVm, nullptr, nullptr, "done"},
        {"secondary", startSecondary(primary.GetPtr()), nullptr, nullptr, "done"},
        {"secondary, task fails", startSecondary(primary.GetPtr()),
         "FTManagerStartSecondaryOnRemoteHost_Task", "failTask", "fault"},
        {"secondary of a VM lumd does not know", startSecondary(gone.GetPtr()), nullptr, nullptr,
         "fault"},
    };
    KvxTest::LogCapture log;
    const int32_t level = Brix::Inventory::InvtLogger()->GetLevel();
    Brix::Inventory::InvtLogger()->SetLevel(Quillet::Service::Level::Verbose);
    size_t n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.method) {
            ASSERT_EQ(FailNext(step.method, step.mode), "{}");
        }
        step.call();
        ASSERT_TRUE(ends.WaitFor(++n)) << ends.Text();
        EXPECT_EQ(ends.Last(), step.end) << ends.Text();
    }
    Brix::Inventory::InvtLogger()->SetLevel(level);
    EXPECT_EQ(log.Count("Failed to initiate a register vm, "), 1u);  // the call, not the task
    EXPECT_NE(g_lumdsim->State().find("\"name\":\"reg1\""), std::string::npos);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ends.seen.size(), n);  // no operation ended twice
}

// The direct screenshot asks lumd only when this host reaches the VM's
// storage (a live host must have its home datastore; a host that is not
// live is not checked) and only for a VM registered here.
TEST_F(VmOperationsLumd, ADirectScreenshotNeedsTheVmsStorageAndTheVmHere) {
    const std::string vm = AddVm("shot1");
    InventoryOperationProvider* ops = g_manager->GetOperationProvider();
    auto setLocalState = [](uint32_t state) {
        KvxMutex::Locker hold(g_manager->GetInventoryLock());
        const uint32_t was = g_manager->GetHost("__localhost__")->state;
        g_manager->GetHost("__localhost__")->state = state;
        return was;
    };
    const uint32_t was = setLocalState(Brix::SlaveInfo::Live);
    Ref<Ostik::MoRef> task;
    EXPECT_THROW(ops->CreateScreenshot(vm, task), Zund::Fault::CannotAccessVmComponent::Exception);
    EXPECT_FALSE(task);
    setLocalState(Brix::SlaveInfo::QELUnreachable);
    EXPECT_NO_THROW(ops->CreateScreenshot(vm, task));
    EXPECT_TRUE(task);
    EXPECT_THROW(ops->PowerOn("inv-elsewhere", task), Zund::Fault::InvalidKey::Exception);
    setLocalState(was);
}

TEST_F(VmOperationsLumd, FortyOperationsRunAtMost32AtATimeAndEachEndsOnce) {
    const std::string vm = AddVm("ops2");
    g_lumdsim->Control("/vm/power", "{\"name\":\"ops2\",\"state\":\"on\"}");
    InventoryOperationProvider* ops = g_manager->GetOperationProvider();
    Ref<Brix::HostOperationQueue> queue = g_manager->GetOperationQueue();
    // lumdsim holds every reset's task running until told to end them.
    g_lumdsim->Control("/fault", "{\"method\":\"ResetVM_Task\",\"mode\":\"hang\",\"times\":0}");
    Ends ends;
    for (int i = 0; i < 40; ++i) ops->ResetAsync(vm, ends.Done(), ends.Failed());
    auto held = [&] {
        const std::string count = Field(g_lumdsim->State(), "heldTasks");
        return count.empty() ? -1 : std::stoi(count);
    };
    // 32 are started and 8 wait; the tasks of the started ones that reached
    // lumdsim are held running there.
    for (int i = 0; i < 100 && queue->GetRunningCount() < 32; ++i)
        std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 100 && held() <= 0; ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(300ms);  // room for a 33rd, were it let through
    EXPECT_EQ(queue->GetRunningCount(), 32u);
    EXPECT_EQ(queue->GetWaitingCount(), 8u);
    const int heldAtLumd = held();
    EXPECT_GT(heldAtLumd, 0);
    EXPECT_LE(heldAtLumd, 32);
    EXPECT_TRUE(ends.seen.empty());
    // Ending them lets the other eight through.
    g_lumdsim->Control("/fault/clear", "{}");
    ASSERT_TRUE(ends.WaitFor(40));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ends.seen, std::vector<std::string>(40, "done"));
    EXPECT_EQ(queue->GetRunningCount(), 0u);
    EXPECT_EQ(held(), 0);
}

// The host changes that the provider queues; nothing else arrives.
class HostChanges : public Brix::Inventory::ChangeQueue {
  public:
    Brix::ClusterInfo::ClusterState GetClusterState() override {
        return Brix::ClusterInfo::Slave;
    }
    void QueueVmChange(Brix::Notifications::VmStateChange*) override {}
    void QueueVmHeartbeatChange(Brix::Notifications::VmHeartbeatStateChange*) override {}
    void QueueVmAppStateChange(Brix::Notifications::VmAppStateChange*) override {}
    void QueueDsChange(Brix::Notifications::DsStateChange*) override {}
    void QueueVmReservationRequest(Brix::Notifications::VmReservationRequest*) override {}
    void QueueHostChange(Brix::Notifications::HostStateChange* change) override {
        changes.emplace_back(change);
    }
    std::vector<Ref<Brix::Notifications::HostStateChange>> changes;
};

// What a subscriber or a query was told, in order.
struct StatsSeen {
    std::vector<std::string> texts;
    Brix::Inventory::StatsProvider::QuickStatsCallback Quick() {
        return [this](const std::string& vmId, Brix::Inventory::QuickStats* stats,
                      Quillet::Exception* failure) {
            if (failure) return texts.push_back(vmId + " " + failure->GetMessage());
            auto* vm = stats->vmStats.GetPtr();
            texts.push_back(vmId + " hb " + std::to_string(*vm->hbValue) + " status " +
                            std::to_string(vm->hbStatus) + " uptime " +
                            std::to_string(*vm->uptime) + " interval " +
                            std::to_string(*stats->sampleInterval));
        };
    }
    Brix::Inventory::StatsProvider::QueryCallback Query(const std::string& tag) {
        return [this, tag](const std::string& vmId,
                           Zund::PerformanceManager_::EntityMetricBase* metric,
                           Quillet::Exception* failure) {
            if (failure) return texts.push_back(tag + " " + failure->GetMessage());
            auto* normal = dynamic_cast<Zund::PerformanceManager_::EntityMetric*>(metric);
            if (!normal) return texts.push_back(tag + " not normal");
            auto* series = dynamic_cast<Zund::PerformanceManager_::IntSeries*>(
                normal->value->Get(0));
            texts.push_back(tag + " samples " +
                            std::to_string(normal->sampleInfo->GetLength()) + " last " +
                            std::to_string(series->value->elements.back()));
        };
    }
};

// The process's timers and clocks, which the polls here run on.
Ref<Brix::AgentContext> ProcessContext() {
    return new Brix::AgentContext(Brix::ProcessTimers(), Brix::SystemUtcUs, nullptr);
}

TEST_F(VmOperationsLumd, QuickStatsAndHistoricQueriesComeFromLumdsPerformanceManager) {
    const std::string vm = AddVm("stats1");
    // Half a second before the last whole second: ten one-second samples.
    // lumd's clock is held half a second after it, so that the minute's
    // sample below is never newer than the second's, whenever this runs.
    const int64_t second = Quillet::System::GetUtcTimeNow().ToMicros() / 1'000'000;
    const Quillet::System::DateTime now(second * 1'000'000 - 500'000, false);
    const Quillet::System::DateTime before(now.ToMicros() - 10'000'000, false);
    g_lumdsim->Control("/perf", "{\"refreshRate\":1,\"time\":" +
                                    std::to_string(second * 1'000'000 + 500'000) + "}");
    struct Unpin {
        ~Unpin() { g_lumdsim->Control("/perf", "{\"time\":0}"); }
    } unpin;
    g_lumdsim->Control("/perf", "{\"entity\":\"host\",\"counter\":5,\"value\":1500}");
    g_lumdsim->Control("/perf", "{\"entity\":\"host\",\"counter\":65611,\"value\":2047}");
    g_lumdsim->Control("/perf", "{\"entity\":\"stats1\",\"counter\":262145,\"value\":15}");
    g_lumdsim->Control("/perf",
                       "{\"entity\":\"stats1\",\"counter\":262144,\"value\":300}");
    HostChanges changes;
    Ref<Brix::StatsProviderImpl> provider(new Brix::StatsProviderImpl(
        g_manager, &changes, ProcessContext(), &g_manager->HostConnection()));
    provider->OnConnect();
    StatsSeen seen;
    EXPECT_TRUE(provider->SubscribeForQuickStats(vm, seen.Quick()));
    EXPECT_FALSE(provider->SubscribeForQuickStats(vm, seen.Quick()));
    EXPECT_TRUE(provider->SubscribeForQuickStats("inv-none", seen.Quick()));
    Ref<Brix::Inventory::StatsProvider::MetricIds> uptime(
        Brix::Inventory::StatsProvider::MetricIds::CreateEmpty());
    Ref<Zund::PerformanceManager_::MetricId> id(new Zund::PerformanceManager_::MetricId());
    id->counterId = 262144;
    uptime->Append(id.GetPtr());
    // Two queries of one VM go out one after the other, in arrival order.
    provider->QueryStats(vm, before, now, 5, uptime.GetPtr(), seen.Query("first"));
    provider->QueryStats(vm, before, now, {}, uptime.GetPtr(), seen.Query("second"));
    provider->QueryStats("inv-none", before, now, {}, uptime.GetPtr(), seen.Query("none"));

    provider->Poll();
    ASSERT_EQ(changes.changes.size(), 1u);
    EXPECT_EQ(changes.changes[0]->hostId, "__localhost__");
    EXPECT_EQ(*changes.changes[0]->cpuLoadMHz, 1500);
    EXPECT_EQ(*changes.changes[0]->memLoadMB, 1);  // 2047 KB
    ASSERT_EQ(seen.texts.size(), 5u) << testing::PrintToString(seen.texts);
    EXPECT_EQ(seen.texts[0], vm + " hb 15 status 2 uptime 300 interval 1");
    EXPECT_EQ(seen.texts[1], "first samples 5 last 300");
    EXPECT_EQ(seen.texts[2], "second samples 10 last 300");
    EXPECT_EQ(seen.texts[3], "none Entity with stats is not found");
    EXPECT_EQ(seen.texts[4], "inv-none Entity with stats is not found");

    // A host sample seen before brings no VM stats; the next one does.
    seen.texts.clear();
    provider->UnsubscribeQuickStats("inv-none");
    g_lumdsim->Control("/perf", "{\"refreshRate\":60}");
    provider->Poll();
    EXPECT_EQ(changes.changes.size(), 2u);
    EXPECT_TRUE(seen.texts.empty()) << testing::PrintToString(seen.texts);

    // Without lumd every waiting request ends, and so do the subscriptions.
    provider->QueryStats(vm, before, now, {}, uptime.GetPtr(), seen.Query("late"));
    provider->OnDisconnect();
    provider->Poll();
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"late Stats provider is not connected",
                                                    vm + " Stats provider is not connected"}));
    seen.texts.clear();
    provider->Poll();
    EXPECT_TRUE(seen.texts.empty());
}

// Counter values at their edges: a host value of 0 or -1 leaves its field
// unset, a VM's heartbeat of 0 is a value (the lowest status), -1 none.
TEST_F(VmOperationsLumd, QuickStatsValuesAtTheirEdges) {
    const std::string vm = AddVm("stats2");
    struct Case {
        int64_t cpu, heartbeat, uptime;
        bool cpuSet;
        const char* seen;
    } cases[] = {
        {0, 0, 5, false, " hb 0 status 3 uptime 5 interval 1"},
        {-1, 18, 5, false, " hb 18 status 2 uptime 5 interval 1"},
        {1, 19, -1, true, " hb 19 status 1 uptime unset interval 1"},
        {2, 11, 0, true, " hb 11 status 2 uptime 0 interval 1"},
        {3, 10, 1, true, " hb 10 status 3 uptime 1 interval 1"},
    };
    g_lumdsim->Control("/perf", "{\"refreshRate\":1}");
    auto set = [](const char* entity, int counter, int64_t value) {
        g_lumdsim->Control("/perf", std::string("{\"entity\":\"") + entity +
                                        "\",\"counter\":" + std::to_string(counter) +
                                        ",\"value\":" + std::to_string(value) + "}");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seen);
        set("host", 5, c.cpu);
        set("stats2", 262145, c.heartbeat);
        set("stats2", 262144, c.uptime);
        HostChanges changes;
        Ref<Brix::StatsProviderImpl> provider(new Brix::StatsProviderImpl(
            g_manager, &changes, ProcessContext(), &g_manager->HostConnection()));
        provider->OnConnect();
        std::vector<std::string> seen;
        provider->SubscribeForQuickStats(
            vm, [&](const std::string& id, Brix::Inventory::QuickStats* stats,
                    Quillet::Exception* failure) {
                if (failure) return seen.push_back(failure->GetMessage());
                auto* v = stats->vmStats.GetPtr();
                seen.push_back(
                    id + " hb " + std::to_string(*v->hbValue) + " status " +
                    std::to_string(v->hbStatus) + " uptime " +
                    (v->uptime.IsSet() ? std::to_string(*v->uptime) : std::string("unset")) +
                    " interval " + std::to_string(*stats->sampleInterval));
            });
        provider->Poll();
        ASSERT_EQ(changes.changes.size(), 1u);
        EXPECT_EQ(changes.changes[0]->cpuLoadMHz.IsSet(), c.cpuSet);
        EXPECT_EQ(seen, std::vector<std::string>{vm + c.seen});
        provider->OnDisconnect();
        provider->Poll();
    }
}

}  // namespace
