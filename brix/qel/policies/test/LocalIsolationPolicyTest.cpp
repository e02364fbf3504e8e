// The isolation response on a fake clock: the grace period, the response of
// each VM from its settings, the wait per datastore for the lock check, the
// power-off file before the power-off, and the fall-backs when a file, a
// shutdown or a check does not work out.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.cluster.h"
#include "brix/qel/policies/LocalIsolationPolicy.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"
#include "brix/qel/policies/test/IsolationConfig.h"
#include "brix/qel/service/test/PostedEvents.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace {

using Brix::Inventory::Vm;
using Brix::Policies::ClusterConfigCache;
using Brix::Policies::IsolationEvent;
using Brix::Policies::IsolationServices;
using Brix::Policies::LocalIsolationPolicy;
using Quillet::Ref;
using Zund::Cluster::HovaVmSettings;

constexpr int64_t kSec = 1'000'000;
const std::string kDs1 = "/tarvo/volumes/ds1";
const std::string kDs2 = "/tarvo/volumes/ds2";

std::string VmPath(const std::string& ds, const std::string& name) {
    return ds + "/" + name + "/" + name + ".tqx";
}

// A lock check's answer: given after delayUs, or never.
struct LockAnswer {
    uint32_t state = 2;
    int64_t delayUs = 0;
    bool never = false;
};

// How a guest shutdown goes: the guest is off after offAfterUs, never, or the
// request fails or cannot be issued.
struct ShutdownBehaviour {
    int64_t offAfterUs = 10 * kSec;
    bool never = false, fails = false, throws = false;
};

class FakeServices final : public IsolationServices {
  public:
    int64_t NowUs() override { return now; }
    void SleepMs(int64_t ms) override {
        now += ms * 1000;
        ++sleeps;
        RunDue();
        if (onSleep) onSleep();
        // A handling that never ends is a failure, and stopped here.
        if (now - start > 3600 * kSec && stopper) {
            ADD_FAILURE() << "the handling did not end";
            stopper();
            stopper = nullptr;
        }
    }
    void ScheduleOnce(std::function<void()> work, int64_t delayUs) override {
        timers.emplace_back(delayUs, std::move(work));
    }
    int64_t GetLong(const char* key, int64_t defaultValue, bool fromStore) override {
        auto found = settings.find(key);
        if (found == settings.end()) return defaultValue;
        EXPECT_EQ(fromStore, std::string(key) == "qel.isolationPolicyDelaySec") << key;
        return found->second;
    }
    void RequestDump(uint32_t reason) override { dumps.push_back(reason); }

    void GetLocalVms(std::vector<Ref<Vm>>& out) override {
        for (const auto& [id, vm] : vms) out.emplace_back(new Vm(*vm));
    }
    bool GetVm(const std::string& id, Ref<Vm>& out) override {
        auto found = vms.find(id);
        if (found == vms.end()) return false;
        out = new Vm(*found->second);
        return true;
    }
    bool GetDatastoreType(const std::string& path, uint32_t& type) override {
        auto found = datastoreTypes.find(path);
        if (found == datastoreTypes.end()) return false;
        type = found->second;
        return true;
    }
    bool IsMosselVm(const std::string& id) override { return mossel.count(id) > 0; }
    bool IsOnDraloDatastore(const std::string& id) override { return dralo.count(id) > 0; }
    bool IsAgentVm(const std::string& id) override { return agentVms.count(id) > 0; }
    void PowerOffAsync(const std::string& id, Done done, Failed failed) override {
        Record("powerOff " + id);
        if (throwOn.count("powerOff " + id)) throw Quillet::Exception("cannot issue");
        if (failOn.count("powerOff " + id)) {
            Quillet::Exception e("refused");
            return failed(&e);
        }
        SetOff(id);
        done();
    }
    void TerminateAsync(const std::string& id, Done done, Failed failed) override {
        Record("terminate " + id);
        if (failOn.count("terminate " + id)) {
            Quillet::Exception e("refused");
            return failed(&e);
        }
        SetOff(id);
        done();
    }
    void ShutdownGuestAsync(const std::string& id, Done done, Failed failed) override {
        Record("shutdown " + id);
        const ShutdownBehaviour how = shutdowns[id];
        if (how.throws) throw Quillet::Exception("no tools");
        if (how.fails) {
            Quillet::Exception e("guest refused");
            return failed(&e);
        }
        done();
        if (!how.never) Later(how.offAfterUs, [this, id] { SetOff(id); });
    }
    bool CheckDatastoreLock(const std::string& path, StatusCallback callback) override {
        Record("lockCheck " + path);
        const LockAnswer answer = lockAnswers[path];
        if (!answer.never)
            Later(answer.delayUs, [callback, path, answer] { callback(path, answer.state); });
        return true;
    }
    bool CreatePowerOffFile(const std::string& vmPath, StatusCallback callback) override {
        Record("powerOffFile " + vmPath);
        if (refuseFile.count(vmPath)) return false;
        if (holdFiles) {
            heldFiles[vmPath] = callback;
            return true;
        }
        const uint32_t status = fileStatus.count(vmPath) ? fileStatus[vmPath] : 0;
        if (status == 0) files.insert(vmPath);
        callback(vmPath, status);
        return true;
    }
    uint32_t CancelPowerOffFile(const std::string& vmPath) override {
        Record("cancelFile " + vmPath);
        return heldFiles.erase(vmPath) ? 0 : 1;
    }
    void RemovePowerOffFile(const std::string& vmPath) override {
        Record("removeFile " + vmPath);
        files.erase(vmPath);
    }
    std::string GetMyHostId() override { return "host-7"; }
    bool IsIsolated() override { return isolated; }
    void PostEvent(const IsolationEvent& event) override {
        events.push_back(event);
        if (agent) agent->PostEvent(event);
    }

    void AddVm(const std::string& id, Brix::Inventory::VmPowerState state = Brix::Inventory::poweredOn,
               Brix::Inventory::FtVmType type = Brix::Inventory::nonFt) {
        Ref<Vm> vm(new Vm(id));
        vm->globalPowerState = state;
        vm->localPowerState = state;
        vm->vmType = type;
        vms[id] = vm;
    }
    void SetOff(const std::string& id) {
        auto found = vms.find(id);
        if (found == vms.end()) return;
        found->second->globalPowerState = Brix::Inventory::poweredOff;
        found->second->localPowerState = Brix::Inventory::poweredOff;
    }
    void Later(int64_t delayUs, std::function<void()> work) {
        if (delayUs == 0) return work();
        due.push_back({now + delayUs, std::move(work)});
    }
    void RunDue() {
        for (size_t i = 0; i < due.size();) {
            if (due[i].first > now) {
                ++i;
                continue;
            }
            auto work = std::move(due[i].second);
            due.erase(due.begin() + static_cast<long>(i));
            work();
        }
    }
    void Record(const std::string& call) { calls.push_back(call); }
    size_t Count(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& call : calls) n += call.rfind(prefix, 0) == 0;
        return n;
    }
    size_t Index(const std::string& call) const {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i] == call) return i;
        return calls.size();
    }
    std::vector<std::string> EventsOf(const std::string& vmId) const {
        std::vector<std::string> out;
        for (const IsolationEvent& e : events) {
            if (e.vmId != vmId) continue;
            std::string text = e.type;
            for (const auto& [key, value] : e.args) text += " " + key + "=" + value;
            out.push_back(text);
        }
        return out;
    }

    int64_t now = 1000 * kSec, start = now;
    bool isolated = false;  // as the cluster manager holds it
    int sleeps = 0;
    std::function<void()> onSleep, stopper;
    std::vector<std::pair<int64_t, std::function<void()>>> timers;
    std::map<std::string, int64_t> settings;
    std::vector<uint32_t> dumps;
    std::map<std::string, Ref<Vm>> vms;
    std::map<std::string, uint32_t> datastoreTypes{{kDs1, 1}, {kDs2, 3}};
    std::set<std::string> mossel, dralo, agentVms, throwOn, failOn, refuseFile;
    std::map<std::string, ShutdownBehaviour> shutdowns;
    std::map<std::string, LockAnswer> lockAnswers;
    std::map<std::string, uint32_t> fileStatus;
    bool holdFiles = false;
    std::map<std::string, StatusCallback> heldFiles;
    std::set<std::string> files;
    std::vector<std::string> calls;
    std::vector<IsolationEvent> events;
    // The agent's own services, which post what the policy reports.
    std::shared_ptr<IsolationServices> agent;
    std::vector<std::pair<int64_t, std::function<void()>>> due;
};

Ref<HovaVmSettings> Settings(const char* response, const char* priority = nullptr) {
    Ref<HovaVmSettings> s = new HovaVmSettings;
    if (response) s->isolationResponse = std::string(response);
    if (priority) s->restartPriority = std::string(priority);
    return s;
}

class Isolation : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
        Brix::Policies::GetPolicyLogger()->SetLevel(Quillet::Service::Level::Trivia);
    }
    Isolation() : services(std::make_shared<FakeServices>()), cache(new ClusterConfigCache) {
        Configure(Settings("powerOff", "medium"), {});
        policy = new LocalIsolationPolicy(nullptr, cache, services);
        services->stopper = [this] { Report(false); };
    }
    void Configure(Ref<HovaVmSettings> defaults,
                   std::map<std::string, Ref<HovaVmSettings>> perVm, bool hostMonitoring = true,
                   int32_t shutdownTimeout = 300) {
        IsolationTest::ApplyConfig(*cache, defaults, perVm, hostMonitoring, shutdownTimeout);
    }
    void Report(bool isolated) {
        Brix::Notifications::Notification<Brix::Notifications::IsolationChange> n(
            new Brix::Notifications::IsolationChange(isolated ? 1 : 0));
        policy->Handle(&n);
    }
    // Reports the isolation and runs the handling that it scheduled, on this
    // thread, from the moment its timer fires.
    void IsolateAndHandle() {
        Report(true);
        ASSERT_EQ(services->timers.size(), 1u);
        services->now += services->timers[0].first;
        auto work = std::move(services->timers[0].second);
        services->timers.clear();
        work();
    }

    std::shared_ptr<FakeServices> services;
    Ref<ClusterConfigCache> cache;
    Ref<LocalIsolationPolicy> policy;
    KvxTest::LogCapture log;
};

TEST_F(Isolation, TheGracePeriodIsAtLeastThirtySeconds) {
    for (int64_t configured : {0, 5, 29, 30, 45}) {
        SCOPED_TRACE(configured);
        services->timers.clear();
        services->settings["qel.isolationPolicyDelaySec"] = configured;
        Ref<LocalIsolationPolicy> fresh = new LocalIsolationPolicy(nullptr, cache, services);
        Brix::Notifications::Notification<Brix::Notifications::IsolationChange> on(
            new Brix::Notifications::IsolationChange(1));
        fresh->Handle(&on);
        // A second report while the handling is scheduled schedules nothing.
        fresh->Handle(&on);
        ASSERT_EQ(services->timers.size(), 1u);
        EXPECT_EQ(services->timers[0].first, std::max<int64_t>(30, configured) * kSec);
    }
    EXPECT_EQ(services->dumps, std::vector<uint32_t>(5, 3u));
    EXPECT_TRUE(log.Contains("Disabling execution of isolation policy by 30 seconds."));
}

// The isolation ended before the grace period ran out: the handling ends at
// its first step, touches nothing, and the next isolation schedules again.
TEST_F(Isolation, AnIsolationThatEndsDuringTheGracePeriodDoesNothing) {
    services->AddVm(VmPath(kDs1, "vm1"));
    Report(true);
    Report(false);
    ASSERT_EQ(services->timers.size(), 1u);
    auto work = std::move(services->timers[0].second);
    services->timers.clear();
    work();
    EXPECT_TRUE(services->calls.empty());
    EXPECT_EQ(services->sleeps, 0);
    Report(true);
    EXPECT_EQ(services->timers.size(), 1u);
}

TEST_F(Isolation, WithHostMonitoringDisabledNothingIsDone) {
    Configure(Settings("powerOff"), {}, false);
    services->AddVm(VmPath(kDs1, "vm1"));
    IsolateAndHandle();
    EXPECT_TRUE(services->calls.empty());
    EXPECT_TRUE(log.Contains("Skipping isolation response since host monitoring has been disabled"));
    // The handling ended: a new isolation is scheduled again.
    Report(true);
    EXPECT_EQ(services->timers.size(), 1u);
}

// The response of each VM, from the cluster's defaults, its own settings,
// its restart priority and what kind of VM it is.
TEST_F(Isolation, EachVmGetsTheResponseOfItsSettings) {
    struct Case {
        const char* name;
        Ref<HovaVmSettings> own;  // null: none of its own
        bool mossel, dralo, agent;
        const char* response;
        bool restartDisabled;
    } cases[] = {
        {"default", nullptr, false, false, false, "powerOff", false},
        {"ownShutdown", Settings("shutdown"), false, false, false, "shutdown", false},
        {"ownCluster", Settings("clusterIsolationResponse"), false, false, false, "powerOff", false},
        {"ownNone", Settings("none"), false, false, false, "none", false},
        // Own settings without a response of their own take the cluster's.
        {"ownWithoutResponse", Settings(nullptr, "high"), false, false, false, "powerOff", false},
        {"disabled", Settings(nullptr, "disabled"), false, false, false, "none", true},
        {"disabledAndNone", Settings("none", "disabled"), false, false, false, "none", false},
        {"clusterPriority", Settings("shutdown", "clusterRestartPriority"), false, false, false,
         "shutdown", false},
        {"mossel", nullptr, true, false, false, "powerOff", false},
        {"mosselDralo", nullptr, true, true, false, "none", false},
        {"mosselOverride", Settings("clusterIsolationResponse", "disabled"), true, true, false,
         "powerOff", false},
        {"agent", nullptr, false, false, true, "none", false},
        {"agentOwn", Settings("shutdown", "disabled"), false, false, true, "shutdown", false},
    };
    std::map<std::string, Ref<HovaVmSettings>> perVm;
    for (const Case& c : cases) {
        const std::string id = VmPath(kDs1, c.name);
        if (c.own) perVm[id] = c.own;
        if (c.mossel) services->mossel.insert(id);
        if (c.dralo) services->dralo.insert(id);
        if (c.agent) services->agentVms.insert(id);
    }
    Configure(Settings("powerOff", "medium"), perVm);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vm vm(VmPath(kDs1, c.name));
        bool disabled = true;
        EXPECT_EQ(policy->ComputeResponse(vm, disabled), c.response);
        EXPECT_EQ(disabled, c.restartDisabled);
    }
    // The cluster's default applies to a VM whose priority is disabled by
    // the cluster: no action either.
    Configure(Settings("shutdown", "disabled"), {});
    bool disabled = false;
    EXPECT_EQ(policy->ComputeResponse(Vm(VmPath(kDs1, "x")), disabled), "none");
    EXPECT_TRUE(disabled);
    // A configuration without cluster defaults asks for nothing.
    Configure(nullptr, {});
    EXPECT_EQ(policy->ComputeResponse(Vm(VmPath(kDs1, "x")), disabled), "none");
}

// The whole handling for a datastore whose lock another host took: the
// power-off file first, then the power-off or the guest shutdown; VMs that
// are off, FT VMs and VMs without a response are left alone.
TEST_F(Isolation, TakenOverDatastoresGetPowerOffFilesThenTheResponses) {
    const std::string on = VmPath(kDs1, "on"), down = VmPath(kDs1, "down"),
                      off = VmPath(kDs1, "off"), ft = VmPath(kDs1, "ft"),
                      none = VmPath(kDs1, "none"), disabled = VmPath(kDs1, "disabled");
    Configure(Settings("powerOff"),
              {{down, Settings("shutdown")}, {none, Settings("none")},
               {disabled, Settings(nullptr, "disabled")}});
    services->AddVm(on);
    services->AddVm(down);
    services->AddVm(off, Brix::Inventory::poweredOff);
    services->AddVm(ft, Brix::Inventory::poweredOn, Brix::Inventory::ftPrimary);
    services->AddVm(none);
    services->AddVm(disabled);
    IsolateAndHandle();

    EXPECT_LT(services->Index("powerOffFile " + on), services->Index("powerOff " + on));
    EXPECT_LT(services->Index("powerOffFile " + down), services->Index("shutdown " + down));
    EXPECT_EQ(services->files, (std::set<std::string>{on, down}));
    for (const std::string& untouched : {off, ft, none, disabled})
        for (const std::string& call : services->calls)
            EXPECT_EQ(call.find(untouched), std::string::npos) << call;
    EXPECT_EQ(services->EventsOf(on),
              std::vector<std::string>{
                  "Zund::Event::VmPowerOffOnIsolationEvent isolatedHost=host-7"});
    EXPECT_EQ(services->EventsOf(down),
              std::vector<std::string>{
                  "Zund::Event::VmShutdownOnIsolationEvent isolatedHost=host-7 "
                  "shutdownResult=shutdown"});
    EXPECT_EQ(services->EventsOf(disabled),
              std::vector<std::string>{"com.tolvex.qvp.HA.VMIsHADisabledIsolationEvent"});
    EXPECT_TRUE(log.Contains("VM " + ft + " is enabled for FT. Ignored for host isolation"));
    EXPECT_TRUE(log.Contains("Done with isolation handling"));
    // The NFS datastore got its first check and the one that counted.
    EXPECT_EQ(services->Count("lockCheck " + kDs1), 2u);
    Report(true);
    EXPECT_EQ(services->timers.size(), 1u);
}

// What the handling reports reaches the event manager: the typed isolation
// events with the isolated host, the HA-disabled one as an extended event.
TEST_F(Isolation, TheIsolationEventsArePostedThroughTheEventManager) {
    QelTest::PostedEvents posted("host-7");
    services->agent = Brix::Policies::MakeAgentIsolationServices(Brix::MakeProcessAgentContext());
    const std::string on = VmPath(kDs1, "on"), down = VmPath(kDs1, "down"),
                      slow = VmPath(kDs1, "slow"), disabled = VmPath(kDs1, "disabled");
    Configure(Settings("powerOff"), {{down, Settings("shutdown")},
                                     {slow, Settings("shutdown")},
                                     {disabled, Settings(nullptr, "disabled")}});
    for (const std::string& vm : {on, down, slow, disabled}) services->AddVm(vm);
    services->shutdowns[slow].never = true;
    IsolateAndHandle();

    std::vector<std::string> lines = posted.Take();
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected = {
        "com.tolvex.qvp.HA.VMIsHADisabledIsolationEvent info vm=" + disabled +
            " host=host-7",
        "zund.event.VmPowerOffOnIsolationEvent vm=" + on +
            " host=host-7 isolatedHost=host-7",
        "zund.event.VmShutdownOnIsolationEvent vm=" + down +
            " host=host-7 isolatedHost=host-7 shutdownResult=shutdown",
        "zund.event.VmShutdownOnIsolationEvent vm=" + slow +
            " host=host-7 isolatedHost=host-7 shutdownResult=poweredOff",
    };
    EXPECT_EQ(lines, expected);
}

// Per datastore: the lock check's answer decides, a check that does not
// answer within qel.lockCheckTimeoutUS counts as a take-over (terminate, no
// file), and a datastore held by this host or not locked keeps waiting.
TEST_F(Isolation, TheLockCheckDecidesPerDatastore) {
    struct Case {
        const char* name;
        LockAnswer answer;
        const char* call;  // the VM's operation, "" for none
        bool file;
    } cases[] = {
        {"lockedByOther", {2, 0, false}, "powerOff", true},
        {"answeredWithinTheInterval", {2, 10 * kSec, false}, "powerOff", true},
        {"checkFailed", {4, 0, false}, "terminate", false},
        {"neverAnswers", {0, 0, true}, "terminate", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services = std::make_shared<FakeServices>();
        policy = new LocalIsolationPolicy(nullptr, cache, services);
        services->stopper = [this] { Report(false); };
        const std::string vm = VmPath(kDs2, "vm");
        services->AddVm(vm);
        services->lockAnswers[kDs2] = c.answer;
        IsolateAndHandle();
        EXPECT_EQ(services->Count(std::string(c.call) + " " + vm), 1u);
        EXPECT_EQ(services->files.count(vm), c.file ? 1u : 0u);
        EXPECT_EQ(services->Count("powerOffFile"), c.file ? 1u : 0u);
        EXPECT_EQ(services->EventsOf(vm),
                  std::vector<std::string>{
                      "Zund::Event::VmPowerOffOnIsolationEvent isolatedHost=host-7"});
    }
    // The check that never answered was given up after 60 seconds.
    EXPECT_TRUE(log.Contains("Timeout checking lock for " + kDs2 +
                             " - will apply isolation response"));
    EXPECT_TRUE(log.Contains("Terminating 1 vms"));
}

TEST_F(Isolation, ADatastoreStillLockedByThisHostKeepsItsVmsUntilTheIsolationEnds) {
    for (uint32_t state : {1u, 3u}) {
        SCOPED_TRACE(state);
        services = std::make_shared<FakeServices>();
        policy = new LocalIsolationPolicy(nullptr, cache, services);
        const std::string vm = VmPath(kDs1, "vm");
        services->AddVm(vm);
        services->lockAnswers[kDs1] = {state, 0, false};
        // Ten minutes of checks, then the host is back.
        services->onSleep = [this] {
            if (services->now - services->start > 600 * kSec) Report(false);
        };
        IsolateAndHandle();
        EXPECT_EQ(services->Count("powerOffFile"), 0u);
        EXPECT_EQ(services->Count("powerOff "), 0u);
        EXPECT_EQ(services->Count("terminate"), 0u);
        // An NFS datastore is checked every 30 seconds, not on every pass.
        const size_t checks = services->Count("lockCheck " + kDs1);
        EXPECT_GE(checks, 15u);
        EXPECT_LE(checks, 22u);
    }
}

TEST_F(Isolation, APowerOffFileThatCannotBeWrittenEndsInTerminate) {
    const std::string failed = VmPath(kDs1, "failed"), refused = VmPath(kDs1, "refused");
    services->AddVm(failed);
    services->AddVm(refused);
    services->fileStatus[failed] = 2;
    services->refuseFile.insert(refused);
    IsolateAndHandle();
    EXPECT_EQ(services->Count("terminate " + failed), 1u);
    EXPECT_EQ(services->Count("powerOff " + failed), 0u);
    // A creation that cannot even be started applies no response.
    EXPECT_EQ(services->Count("terminate " + refused), 0u);
    EXPECT_EQ(services->Count("powerOff " + refused), 0u);
    EXPECT_TRUE(log.Contains("Failed to initiate create power-off file for " + refused +
                             ". Not applying isolation response"));
}

TEST_F(Isolation, AFailedPowerOffRemovesThePowerOffFile) {
    const std::string fails = VmPath(kDs1, "fails"), throws = VmPath(kDs1, "throws");
    services->AddVm(fails);
    services->AddVm(throws);
    services->failOn.insert("powerOff " + fails);
    services->throwOn.insert("powerOff " + throws);
    IsolateAndHandle();
    EXPECT_EQ(services->Count("removeFile " + fails), 1u);
    EXPECT_EQ(services->Count("removeFile " + throws), 1u);
    EXPECT_TRUE(services->files.empty());
    EXPECT_TRUE(log.Contains("Power off vm " + fails + " failed: refused"));
    EXPECT_TRUE(services->events.empty());
}

// A VM its user powered off, or that left the inventory, after the handling
// listed it: before its file was written it gets none, and once its file is
// written that file is removed before anything else. Either way no response
// is carried out, and no file is left that would pass the user's power-off
// for the response's.
TEST_F(Isolation, AVmThatNoLongerRunsKeepsNoPowerOffFile) {
    struct Case {
        const char* name;
        bool whileWritten;  // else before the lock check answered
        bool removed;       // from the inventory, else powered off
        const char* response;
    } cases[] = {
        {"offBeforeTheWrite", false, false, "powerOff"},
        {"goneBeforeTheWrite", false, true, "powerOff"},
        {"offWhileWritten", true, false, "powerOff"},
        {"goneWhileWritten", true, true, "powerOff"},
        {"offWhileWrittenForAShutdown", true, false, "shutdown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(Settings(c.response), {});
        services = std::make_shared<FakeServices>();
        policy = new LocalIsolationPolicy(nullptr, cache, services);
        services->stopper = [this] { Report(false); };
        const std::string vm = VmPath(kDs1, "vm"), other = VmPath(kDs1, "other");
        services->AddVm(vm);
        services->AddVm(other);
        auto stop = [this, &c, vm] {
            if (c.removed)
                services->vms.erase(vm);
            else
                services->SetOff(vm);
        };
        services->holdFiles = c.whileWritten;
        services->onSleep = [this, &c, stop] {
            if (!c.whileWritten) {
                stop();
                services->onSleep = nullptr;
                return;
            }
            if (services->heldFiles.empty()) return;
            stop();
            const auto held = std::move(services->heldFiles);
            services->heldFiles.clear();
            for (const auto& [path, written] : held) {
                services->files.insert(path);
                written(path, 0);
            }
        };
        IsolateAndHandle();
        EXPECT_EQ(services->Count("powerOffFile " + vm), c.whileWritten ? 1u : 0u);
        EXPECT_EQ(services->Count("removeFile " + vm), c.whileWritten ? 1u : 0u);
        EXPECT_EQ(services->files, std::set<std::string>{other});
        for (const char* action : {"powerOff ", "shutdown ", "terminate "})
            EXPECT_EQ(services->Count(action + vm), 0u) << action;
        EXPECT_TRUE(services->EventsOf(vm).empty());
        // The VM that still runs gets its file, then its response.
        const std::string action =
            std::string(c.response) == "shutdown" ? "shutdown " : "powerOff ";
        EXPECT_LT(services->Index("powerOffFile " + other), services->Index(action + other));
        EXPECT_EQ(services->Count(action + other), 1u);
    }
}

// Guest shutdowns that do not end the VM in time, or cannot be started,
// fall back to a power-off reported with the result "poweredOff".
TEST_F(Isolation, AShutdownThatDoesNotFinishInTimeEndsInPowerOff) {
    struct Case {
        const char* name;
        ShutdownBehaviour how;
        int32_t timeoutSec;
        bool poweredOff;  // the fall-back ran
        const char* event;
    } cases[] = {
        {"inTime", {10 * kSec, false, false, false}, 300, false,
         "Zund::Event::VmShutdownOnIsolationEvent isolatedHost=host-7 shutdownResult=shutdown"},
        {"stillRunning", {0, true, false, false}, 300, true,
         "Zund::Event::VmShutdownOnIsolationEvent isolatedHost=host-7 shutdownResult=poweredOff"},
        {"slowerThanTimeout", {120 * kSec, false, false, false}, 60, true,
         "Zund::Event::VmShutdownOnIsolationEvent isolatedHost=host-7 shutdownResult=poweredOff"},
        {"refused", {0, false, true, false}, 300, true,
         "Zund::Event::VmShutdownOnIsolationEvent isolatedHost=host-7 shutdownResult=poweredOff"},
        {"cannotIssue", {0, false, false, true}, 300, true,
         "Zund::Event::VmShutdownOnIsolationEvent isolatedHost=host-7 shutdownResult=poweredOff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string vm = VmPath(kDs1, c.name);
        Configure(Settings("shutdown"), {}, true, c.timeoutSec);
        services = std::make_shared<FakeServices>();
        policy = new LocalIsolationPolicy(nullptr, cache, services);
        services->stopper = [this] { Report(false); };
        services->AddVm(vm);
        services->shutdowns[vm] = c.how;
        IsolateAndHandle();
        EXPECT_EQ(services->Count("shutdown " + vm), 1u);
        EXPECT_EQ(services->Count("powerOff " + vm), c.poweredOff ? 1u : 0u);
        EXPECT_EQ(services->EventsOf(vm), std::vector<std::string>{c.event});
        if (c.how.never) {
            // Powered off once the time-out had passed, not before.
            EXPECT_GE(services->now - services->start, 330 * kSec);
        }
    }
}

// Writes still queued when the host is no longer isolated are cancelled:
// the VM keeps running.
TEST_F(Isolation, PendingPowerOffFilesAreCancelledWhenTheIsolationEnds) {
    const std::string vm = VmPath(kDs1, "vm");
    services->AddVm(vm);
    services->holdFiles = true;
    services->onSleep = [this] {
        if (!services->heldFiles.empty()) Report(false);
    };
    IsolateAndHandle();
    EXPECT_EQ(services->Count("cancelFile " + vm), 1u);
    EXPECT_TRUE(services->heldFiles.empty());
    EXPECT_EQ(services->Count("powerOff "), 0u);
    EXPECT_TRUE(log.Contains("Cancelled isolation response for " + vm));
}

TEST_F(Isolation, TheDumpShowsTheStateAndTheBase) {
    Quillet::Ref<Quillet::StringWriter> writer = new Quillet::StringWriterImpl;
    policy->Dump(*writer, false, 0);
    const std::string text = writer->GetString();
    EXPECT_NE(text.find("LocalIsolationPolicy = object\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    _isolated = false\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    _datastoreMap = container with 0 element(s).\n"), std::string::npos);
    EXPECT_NE(text.find("    base class = Policy\n"), std::string::npos) << text;
    writer = new Quillet::StringWriterImpl;
    policy->Dump(*writer, true, 0);
    EXPECT_EQ(writer->GetString().find("base class"), std::string::npos);
}

// The agent's services time the handling on the agent context's clock, so
// agents sharing a process each keep their own time.
TEST(AgentIsolationServices, ReadTheContextsClock) {
    Brix::SteppableScheduler clock(42'000'000);
    std::shared_ptr<IsolationServices> agent = Brix::Policies::MakeAgentIsolationServices(
        new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); }, nullptr));
    EXPECT_EQ(agent->NowUs(), 42'000'000);
    clock.Step(3'000'000);
    EXPECT_EQ(agent->NowUs(), 45'000'000);
}

// On the agent's services the policy listens on its context's bus alone, so
// another agent's isolation never reaches it.
TEST_F(Isolation, OnTheAgentsServicesItListensOnTheContextsBus) {
    using Brix::Notifications::IsolationChange;
    Brix::SteppableScheduler clock;
    Ref<Brix::Notifications::Bus> bus(new Brix::Notifications::Bus);
    Ref<LocalIsolationPolicy> agent(new LocalIsolationPolicy(
        nullptr, cache,
        Brix::Policies::MakeAgentIsolationServices(new Brix::AgentContext(
            clock, [&clock] { return clock.UtcUs(); }, nullptr, bus))));
    ASSERT_TRUE(agent->Enable());
    EXPECT_FALSE(Brix::Notifications::ProcessBus().RemoveListener<IsolationChange>(
        agent.GetPtr()));
    EXPECT_FALSE(bus->AddListener<IsolationChange>(agent.GetPtr()));  // already on it
    ASSERT_TRUE(agent->Disable());
    EXPECT_FALSE(bus->RemoveListener<IsolationChange>(agent.GetPtr()));
}

TEST_F(Isolation, EnablingRegistersForIsolationChanges) {
    using Changes = Brix::Notifications::Notification<Brix::Notifications::IsolationChange>;
    ASSERT_TRUE(policy->Enable());
    EXPECT_FALSE(Changes::AddListener(policy.GetPtr()));
    Changes(new Brix::Notifications::IsolationChange(1)).NotifyListeners();
    EXPECT_EQ(services->timers.size(), 1u);
    ASSERT_TRUE(policy->Disable());
    EXPECT_FALSE(Changes::RemoveListener(policy.GetPtr()));
    EXPECT_TRUE(log.Contains("Enabling local policy."));
    EXPECT_TRUE(log.Contains("Disabling local policy."));
}

// While disabled (its cluster manager restarting) the policy hears nothing:
// an isolation it heard before, which ended unheard meanwhile, does nothing
// when its handling runs, and one the cluster manager still holds when the
// policy is enabled again is handled.
TEST_F(Isolation, WhatTheClusterManagerHoldsWhenEnabledCountsNotWhatWasHeardBefore) {
    services->AddVm(VmPath(kDs1, "vm1"));
    ASSERT_TRUE(policy->Enable());
    Report(true);
    ASSERT_TRUE(policy->Disable());
    ASSERT_TRUE(policy->Enable());
    ASSERT_EQ(services->timers.size(), 1u);
    auto work = std::move(services->timers[0].second);
    services->timers.clear();
    work();
    EXPECT_TRUE(services->calls.empty());

    ASSERT_TRUE(policy->Disable());
    services->isolated = true;
    ASSERT_TRUE(policy->Enable());
    EXPECT_EQ(services->timers.size(), 1u);
    ASSERT_TRUE(policy->Disable());
}

}  // namespace
