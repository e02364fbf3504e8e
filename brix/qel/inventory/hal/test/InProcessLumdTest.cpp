// The agent's connection to lumd against stand-in host services inside the
// test process: the same HTTP client, SOAP stubs, local-ticket login, walk
// and update chain as against the lumdsim process, over in-memory
// connections. Two hosts over one volumes directory share the VMs' file
// locks; each fault of a host service shows in the agent's calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/pravl/pravl.query.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/SimulatedScheduler.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "brix/qel/inventory/hal/HalVm.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/inventory/hal/ZundOperationQueue.h"
#include "brix/qel/inventory/hal/test/HalTestSuite.h"
#include "brix/qel/inventory/hal/test/InProcessEndpoints.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "quillet/http/ConnectionScheduler.h"
#include "tools/lumdsim/InProcessHost.h"
#include "tools/lumdsim/Objects.h"

namespace {

namespace fs = std::filesystem;
using Quillet::Ref;
using namespace std::chrono_literals;

using HalTest::InProcessEndpoints;

// A stand-in host service, and an agent's connection to it on timers of
// its own that also time the service's slow answers.
struct Host {
    Host(const std::string& name, const fs::path& volumes)
        : service(SettingsFor(name, volumes),
                  [this](std::chrono::milliseconds delay, std::function<void()> answer) {
                      timers.ScheduleTimer(std::move(answer), delay.count() * 1000);
                      std::lock_guard<std::mutex> hold(lock);
                      ++delayedAnswers;
                      changed.notify_all();
                  }),
          context(new Brix::AgentContext(timers, [] { return int64_t{0}; }, nullptr)),
          cnx(new HalConnection(context)) {
        cnx->SetEndpoints(std::make_shared<InProcessEndpoints>(service.GetConnectionSpec()));
    }
    ~Host() { cnx->Disconnected(); }

    static Lumdsim::Settings SettingsFor(const std::string& name, const fs::path& volumes) {
        Lumdsim::Settings settings;
        settings.volumes = volumes.string();
        settings.hostName = name;
        settings.heartbeatIntervalMs = 0;
        return settings;
    }

    bool WaitForDelayedAnswers(int count) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 10s, [&] { return delayedAnswers >= count; });
    }

    int64_t LockedPowerOns() {
        Lumdsim::Inventory& inventory = service.GetInventory();
        std::lock_guard<std::mutex> hold(inventory.mutex);
        return inventory.lockedPowerOns;
    }

    Ref<Zund::ServiceInstanceStub> Instance() {
        return cnx->GetStub<Zund::ServiceInstanceStub>(
            Zund::ServiceInstance::_GetStaticType(),
            cnx->GetEntry(HalCnx::Entry::ServiceInstance).GetPtr());
    }

    Brix::SteppableScheduler timers;
    std::mutex lock;
    std::condition_variable changed;
    int delayedAnswers = 0;
    Lumdsim::InProcessHost service;
    Ref<Brix::AgentContext> context;
    Ref<HalConnection> cnx;
};

class InProcessLumdTest : public ::testing::Test {
  protected:
    // The service negotiates the version, as the lumdsim process does.
    static void SetUpTestSuite() { HalTest::SetUpSoap(); }

    void SetUp() override {
        volumes = fs::path(KvxTest::TempDir()) /
                  ("inprocess-" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(volumes);
        fs::create_directories(volumes / "ds1");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(volumes, ignored);
    }

    // host's connection, connected with its update chain, or, where the
    // test counts the calls the service holds, only logged in.
    static void Connect(Host& host, bool chain = true) {
        ASSERT_TRUE(chain ? host.cnx->Connect() : host.cnx->Login());
    }

    // The task's info once it has ended.
    static Ref<Zund::TaskInfo> Ended(Host& host, Ostik::MoRef* task) {
        Ref<Zund::TaskInfo> info;
        for (int i = 0; i < 1000 && task; ++i) {
            host.cnx->GetStub<Zund::TaskStub>(Zund::Task::_GetStaticType(), task)->GetInfo(info);
            if (info && info->state != Zund::TaskInfo_::State::queued &&
                info->state != Zund::TaskInfo_::State::running)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return info;
    }

    // Registers the VM whose file lies in ds1 through the agent's host
    // object; its identifier.
    static std::string Register(Host& host, const std::string& name) {
        Ref<Ostik::MoRef> task;
        HalHost::RegisterVm(*host.cnx, "[ds1] " + name + "/" + name + ".tqx",
                            Quillet::Optional<std::string>(name), nullptr, task);
        Ref<Zund::TaskInfo> info = Ended(host, task.GetPtr());
        EXPECT_TRUE(info && info->state == Zund::TaskInfo_::State::success);
        auto* vm = info ? dynamic_cast<Ostik::MoRef*>(info->result.GetPtr()) : nullptr;
        return vm ? vm->GetId() : std::string();
    }

    static void WriteVmFile(const fs::path& volumes, const std::string& name) {
        fs::create_directories(volumes / "ds1" / name);
        std::ofstream(volumes / "ds1" / name / (name + ".tqx"))
            << "displayName = " << name << "\nuuid = 42\n";
    }

    // Powers the VM on through the agent's VM object; the ended task.
    static Ref<Zund::TaskInfo> PowerOn(Host& host, const std::string& vmId) {
        Ref<Ostik::MoRef> task;
        HalVm::PowerOn(*host.cnx, vmId, task);
        return Ended(host, task.GetPtr());
    }

    fs::path volumes;
};

TEST_F(InProcessLumdTest, TheAgentRegistersAndPowersOnAVmAndItsUpdateChainFollows) {
    Host host("host-a", volumes);
    Ref<HalVm> vms(new HalVm());
    vms->SetConnection(*host.cnx);
    host.cnx->RegisterListener(vms.GetPtr());
    Connect(host);
    ASSERT_TRUE(host.cnx->IsConnected());
    WriteVmFile(volumes, "vm1");

    const std::string id = Register(host, "vm1");
    ASSERT_FALSE(id.empty());
    Ref<Zund::TaskInfo> powered = PowerOn(host, id);
    ASSERT_TRUE(powered);
    EXPECT_EQ(powered->state, Zund::TaskInfo_::State::success);
    EXPECT_EQ(host.service.GetInventory().FindVm(id)->power,
              Zund::VirtualMachine_::PowerState::poweredOn);
    // The power state reaches the VM object's cache through the chain.
    bool cached = false;
    for (int i = 0; i < 1000 && !cached; ++i) {
        Ref<Ostik::Any> runtime = vms->GetCached(id, "runtime");
        auto* value = dynamic_cast<Zund::Vm::RuntimeInfo*>(runtime.GetPtr());
        cached = value && value->powerState == Zund::VirtualMachine_::PowerState::poweredOn;
        if (!cached) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(cached);
    host.cnx->UnregisterListener(vms.GetPtr());
}

TEST_F(InProcessLumdTest, APowerOnIsRefusedWhileTheOtherHostHoldsTheVmsLock) {
    Host a("host-a", volumes), b("host-b", volumes);
    WriteVmFile(volumes, "vm1");
    Connect(a);
    const std::string onA = Register(a, "vm1");
    ASSERT_EQ(PowerOn(a, onA)->state, Zund::TaskInfo_::State::success);

    Connect(b);
    const std::string onB = Register(b, "vm1");
    Ref<Zund::TaskInfo> refused = PowerOn(b, onB);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, Zund::TaskInfo_::State::error);
    EXPECT_TRUE(dynamic_cast<Zund::Fault::FileLocked*>(refused->error.GetPtr()));
    EXPECT_EQ(b.LockedPowerOns(), 1);
    EXPECT_EQ(a.LockedPowerOns(), 0);

    // Once host-a lets it go, host-b starts it.
    a.service.GetInventory().PowerVm(onA, false);
    EXPECT_EQ(PowerOn(b, onB)->state, Zund::TaskInfo_::State::success);
}

// A host that goes while its VM runs, with an agent logged in and following
// it, gives the VM's file lock up: the next host over the share, or the
// same host booted again, powers the VM on.
TEST_F(InProcessLumdTest, AHostThatGoesGivesUpTheLocksOfItsRunningVms) {
    WriteVmFile(volumes, "vm1");
    for (const char* next : {"host-b", "host-a"}) {
        SCOPED_TRACE(next);
        auto first = std::make_unique<Host>("host-a", volumes);
        Connect(*first);
        ASSERT_EQ(PowerOn(*first, Register(*first, "vm1"))->state,
                  Zund::TaskInfo_::State::success);
        first.reset();

        Host second(next, volumes);
        Connect(second);
        Ref<Zund::TaskInfo> powered = PowerOn(second, Register(second, "vm1"));
        ASSERT_TRUE(powered);
        EXPECT_EQ(powered->state, Zund::TaskInfo_::State::success);
        EXPECT_EQ(second.LockedPowerOns(), 0);
    }
}

TEST_F(InProcessLumdTest, AFailingMethodAnswersItsFaultAndOnlyThatMethod) {
    Host host("host-a", volumes);
    Connect(host);
    Lumdsim::Injection failure;
    failure.fault = new Ostik::Fault::SystemError("injected");
    host.service.GetInventory().Inject("CurrentTime", failure);
    EXPECT_THROW(host.Instance()->CurrentTime(), Ostik::Fault::SystemError::Exception);
    // One call only, as given; the next answers.
    EXPECT_NO_THROW(host.Instance()->CurrentTime());
}

// The faults that hold a call: how each starts, shows that it holds the
// call, and ends.
struct Holding {
    const char* name;
    std::function<void(Host&)> start;
    std::function<bool(Host&)> held;
    std::function<void(Host&)> end;
};

std::vector<Holding> HoldingFaults() {
    return {
        {"a hanging method",
         [](Host& h) {
             Lumdsim::Injection hang;
             hang.mode = Lumdsim::Injection::Hang;
             hang.fault = new Ostik::Fault::SystemError("unused");
             h.service.GetInventory().Inject("CurrentTime", hang);
         },
         [](Host& h) { return h.service.HeldCount() == 1; },
         [](Host& h) { h.service.ClearFaults(); }},
        {"a stopped service",
         [](Host& h) { h.service.SetServiceMode(Lumdsim::ServiceMode::Stopped); },
         [](Host& h) { return h.service.StoppedCount() == 1; },
         [](Host& h) { h.service.SetServiceMode(Lumdsim::ServiceMode::Normal); }},
        {"a slow service, on the agent's clock",
         [](Host& h) { h.service.SetServiceMode(Lumdsim::ServiceMode::Slow, 30'000); },
         [](Host& h) { return h.WaitForDelayedAnswers(1); },
         [](Host& h) {
             h.timers.Step(30'000'000);
             h.service.SetServiceMode(Lumdsim::ServiceMode::Normal);
         }},
    };
}

// Starts a CurrentTime call of the agent's and waits until the service
// holds it.
std::future<void> HeldCall(Host& host, const Holding& fault) {
    fault.start(host);
    auto answer = std::async(std::launch::async, [&host] { host.Instance()->CurrentTime(); });
    bool held = false;
    for (int i = 0; i < 1000 && !held; ++i) {
        held = fault.held(host);
        if (!held) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(held);
    return answer;
}

TEST_F(InProcessLumdTest, HeldCallsAreAnsweredOnlyOnceTheFaultEnds) {
    for (const Holding& fault : HoldingFaults()) {
        SCOPED_TRACE(fault.name);
        Host host("host-a", volumes);
        Connect(host, false);
        std::future<void> answer = HeldCall(host, fault);
        EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
        fault.end(host);
        EXPECT_NO_THROW(answer.get());
        EXPECT_NO_THROW(host.Instance()->CurrentTime());
    }
}

// A reset while a call is held: the agent's call fails as lumd's going away
// does, the held answer goes nowhere once the fault ends, and the session
// and the VMs stay.
TEST_F(InProcessLumdTest, AResetDropsTheConnectionsAndKeepsTheSessionAndTheVms) {
    for (const Holding& fault : HoldingFaults()) {
        SCOPED_TRACE(fault.name);
        Host host("host-a", volumes);
        Connect(host, false);
        const std::string id = host.service.GetInventory().CreateVm("vm1", "ds1", true);
        host.service.GetInventory().PowerVm(id, true);
        std::future<void> answer = HeldCall(host, fault);
        host.service.ResetConnections();
        EXPECT_THROW(answer.get(), Ostik::Fault::HostCommunication::Exception);
        EXPECT_NO_THROW(fault.end(host));

        // A call that needs the login is answered over a new connection
        // without one, and the VM still runs.
        Ref<Zund::Vm::RuntimeInfo> runtime;
        ASSERT_NO_THROW(HalVm::GetRuntime(*host.cnx, id, runtime));
        ASSERT_TRUE(runtime);
        EXPECT_EQ(runtime->powerState, Zund::VirtualMachine_::PowerState::poweredOn);
        host.service.GetInventory().PowerVm(id, false);
        host.service.GetInventory().DeleteVm(id);
    }
}

// What ran, and whether all of it ran on the thread that drives the
// scheduler (the work may reach other threads only when it goes astray).
struct Notes {
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> hold(lock);
        if (std::this_thread::get_id() != driver) offThread.push_back(what);
        lines.push_back(what);
    }
    std::vector<std::string> Taken() {
        std::lock_guard<std::mutex> hold(lock);
        return std::exchange(lines, {});
    }
    std::vector<std::string> OffThread() {
        std::lock_guard<std::mutex> hold(lock);
        return offThread;
    }
    const std::thread::id driver = std::this_thread::get_id();
    std::mutex lock;
    std::vector<std::string> lines, offThread;
};

struct OneThreadRun {
    std::vector<std::string> streamNotes, queueNotes, offThread;
    std::string digest;
};

// On one simulated agent's timers: an in-memory connection accepted,
// written and read, then two operations of a queue that runs one at a
// time. Nothing runs before the scheduler is driven.
OneThreadRun RunOnOneThread(uint64_t seed) {
    using Quillet::System::ServerSocket;
    using Quillet::System::Stream;
    OneThreadRun run;
    Notes notes;
    Brix::SimulatedScheduler sim(seed);
    KvxScheduler& timers = sim.Agent("host-a");

    Ref<Lumdsim::MemoryListener> listener(new Lumdsim::MemoryListener(&timers));
    char buffer[16] = {};
    Ref<Stream> server;
    listener->AsyncAcceptEx(
        [&](ServerSocket*, Quillet::Exception* error) {
            notes.Add(error ? "accept failed" : "accepted");
        },
        [&](Stream* accepted, Quillet::Exception*) {
            if (!(server = accepted)) return;
            server->AsyncRead(
                buffer, sizeof buffer,
                [&](Stream*, Quillet::Exception* error, int32_t n) {
                    notes.Add(error ? "read failed" : "read " + std::string(buffer, n));
                });
        });
    Ref<Stream> client = listener->Connect();
    client->AsyncWrite("ping", 4, [&](Stream*, Quillet::Exception* error) {
        notes.Add(error ? "write failed" : "written");
    });
    EXPECT_TRUE(notes.Taken().empty());
    sim.RunFor(0);
    run.streamNotes = notes.Taken();
    std::sort(run.streamNotes.begin(), run.streamNotes.end());

    Ref<Brix::AgentContext> context(new Brix::AgentContext(
        timers, [&sim] { return sim.UtcUs(); }, nullptr));
    Ref<HalConnection> cnx(new HalConnection(context));
    Ref<Brix::HostOperationQueue> queue(new Brix::HostOperationQueue(1, 4, *cnx));
    for (const std::string name : {"first", "second"})
        queue->Enqueue(
            [&notes, name](Brix::HostOperationQueue::ResultFn done,
                           Brix::HostOperationQueue::ErrorFn) {
                notes.Add(name);
                done(nullptr);
            },
            [&notes, name](Ostik::Any*) { notes.Add(name + " done"); },
            [&notes, name](Quillet::Exception*) { notes.Add(name + " failed"); });
    EXPECT_TRUE(notes.Taken().empty());
    sim.RunFor(0);
    run.queueNotes = notes.Taken();

    client->Close();
    listener->Close();
    sim.RunFor(0);
    cnx->Disconnected();
    run.offThread = notes.OffThread();
    run.digest = sim.TraceDigestText();
    return run;
}

TEST_F(InProcessLumdTest,
       OnASimulatedAgentsTimersTheStreamsAndTheQueuesWorkRunsAsItsEntries) {
    const OneThreadRun run = RunOnOneThread(97);
    EXPECT_EQ(run.streamNotes,
              (std::vector<std::string>{"accepted", "read ping", "written"}));
    EXPECT_EQ(run.queueNotes,
              (std::vector<std::string>{"first", "first done", "second", "second done"}));
    EXPECT_TRUE(run.offThread.empty()) << ::testing::PrintToString(run.offThread);
    EXPECT_EQ(RunOnOneThread(97).digest, run.digest);
}

// An agent's timers that count the waits made through them, and the
// entries handed to them that ran off the thread that made them (the one
// that drives the scheduler).
class CountedWaits final : public KvxScheduler {
  public:
    explicit CountedWaits(KvxScheduler& timers) : _timers(timers) {}
    void RunOnThread(Function function) override {
        _timers.RunOnThread(Watched("thread", std::move(function)));
    }
    void RunWorkItem(const std::string& opId, Function function) override {
        _timers.RunWorkItem(opId, Watched("work", std::move(function)));
    }
    void RunNamedWorkItem(const char* name, Function function) override {
        _timers.RunNamedWorkItem(name, Watched(name, std::move(function)));
    }
    std::shared_ptr<Timer> ScheduleTimer(Function function, int64_t delayUs) override {
        return _timers.ScheduleTimer(Watched("timer", std::move(function)), delayUs);
    }
    int64_t NowUs() override { return _timers.NowUs(); }
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                 int64_t timeoutUs, const std::function<bool()>& done) override {
        ++waits;
        return _timers.WaitFor(lock, condition, timeoutUs, done);
    }
    std::vector<std::string> OffDriver() {
        std::lock_guard<std::mutex> hold(_lock);
        return _offDriver;
    }
    int waits = 0;

  private:
    Function Watched(const std::string& kind, Function function) {
        return [this, kind, function = std::move(function)] {
            if (std::this_thread::get_id() != _driver) {
                std::lock_guard<std::mutex> hold(_lock);
                _offDriver.push_back(kind);
            }
            function();
        };
    }

    KvxScheduler& _timers;
    const std::thread::id _driver = std::this_thread::get_id();
    std::mutex _lock;
    std::vector<std::string> _offDriver;
};

// A blocking read of a connection on an agent's timers, as the HTTP client
// makes for a body still on its way, waits through them: it parks until
// the writer, later work of the same thread, has written.
TEST_F(InProcessLumdTest, ABlockingReadOnASimulatedAgentsTimersParksUntilTheBytesCome) {
    using Quillet::System::ServerSocket;
    using Quillet::System::Stream;
    Brix::SimulatedScheduler sim(97);
    CountedWaits timers(sim.Agent("host-a"));
    Ref<Lumdsim::MemoryListener> listener(new Lumdsim::MemoryListener(&timers));
    Ref<Stream> server;
    listener->AsyncAcceptEx([](ServerSocket*, Quillet::Exception*) {},
                            [&](Stream* accepted, Quillet::Exception*) { server = accepted; });
    Ref<Stream> client = listener->Connect();
    sim.RunFor(0);
    ASSERT_TRUE(server);

    // Bytes already there: the read asks the timers, which answer at once.
    char buffer[8] = {};
    server->Write("ab", 2);
    int32_t n = 0;
    timers.RunNamedWorkItem("read", [&] { n = client->Read(buffer, sizeof buffer); });
    sim.RunFor(0);
    EXPECT_EQ(std::string(buffer, n), "ab");
    // Else a read before the write below blocks the one thread for good.
    ASSERT_EQ(timers.waits, 1);

    int64_t readAt = -1;
    timers.RunNamedWorkItem("read", [&] {
        n = client->Read(buffer, sizeof buffer);
        readAt = sim.NowUs();
    });
    timers.ScheduleTimer([&] { server->Write("cd", 2); }, 1'000);
    sim.RunFor(10'000);
    EXPECT_EQ(std::string(buffer, n), "cd");
    EXPECT_EQ(readAt, 1'000);
    client->Close();
    listener->Close();
    sim.RunFor(0);
}

// A read time-out of a connection on an agent's timers, as a socket
// stream's: counted on the simulated clock from the read's start, or from a
// setting made while it waits; the read that runs past it fails with
// TimeoutException and the connection closes, so the peer reads the end of
// the stream; an answer within it arrives and the connection stays.
TEST_F(InProcessLumdTest,
       AReadTimeOutOnASimulatedAgentsTimersEndsTheReadAndTheConnection) {
    using Quillet::System::ServerSocket;
    using Quillet::System::Stream;
    constexpr int64_t kTimeoutUs = 2'000'000;
    struct Case {
        const char* name;
        bool blocking;
        int64_t answerAtUs;  // the peer writes; -1: never
        int64_t setAtUs;     // the time-out set again while the read waits; -1: never
        int64_t setToUs;
        int64_t endsAtUs;  // -1: the read still waits
        bool timesOut;
    };
    const std::vector<Case> cases = {
        {"an unanswered read", false, -1, -1, 0, kTimeoutUs, true},
        {"an unanswered blocking read", true, -1, -1, 0, kTimeoutUs, true},
        {"an answer within", false, kTimeoutUs - 1, -1, 0, kTimeoutUs - 1, false},
        {"a blocking read's answer within", true, kTimeoutUs - 1, -1, 0, kTimeoutUs - 1,
         false},
        {"set again while it waits", false, -1, 500'000, kTimeoutUs, 500'000 + kTimeoutUs,
         true},
        {"set again while a blocking read waits", true, -1, 500'000, kTimeoutUs,
         500'000 + kTimeoutUs, true},
        {"taken back while it waits", false, -1, 500'000, -1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvxTest::LogCapture log;
        Brix::SimulatedScheduler sim(97);
        KvxScheduler& timers = sim.Agent("host-a");
        Ref<Lumdsim::MemoryListener> listener(new Lumdsim::MemoryListener(&timers));
        Ref<Stream> server;
        listener->AsyncAcceptEx(
            [](ServerSocket*, Quillet::Exception*) {},
            [&](Stream* accepted, Quillet::Exception*) { server = accepted; });
        Ref<Stream> client = listener->Connect();
        sim.RunFor(0);
        ASSERT_TRUE(server);
        const int64_t startUs = sim.NowUs();

        // The peer reads too, and sees the end of the stream once the
        // connection closes.
        char peerBuffer[8] = {};
        int64_t peerEndUs = -1;
        server->AsyncRead(peerBuffer, sizeof peerBuffer,
                          [&](Stream*, Quillet::Exception* error, int32_t n) {
                              if (!error && n == 0) peerEndUs = sim.NowUs() - startUs;
                          });
        client->SetReadTimeout(kTimeoutUs, Quillet::Service::Level::Info, "test read");
        char buffer[8] = {};
        int64_t endUs = -1;
        std::string read, failure;
        auto ended = [&](Quillet::Exception* error, int32_t n) {
            endUs = sim.NowUs() - startUs;
            if (error && dynamic_cast<Quillet::TimeoutException*>(error))
                failure = error->what();
            if (!error) read.assign(buffer, n);
        };
        if (c.blocking) {
            timers.RunNamedWorkItem("read", [&] {
                try {
                    ended(nullptr, client->Read(buffer, sizeof buffer));
                } catch (Quillet::Exception& e) {
                    ended(&e, 0);
                }
            });
        } else {
            client->AsyncRead(
                buffer, sizeof buffer,
                [&](Stream*, Quillet::Exception* error, int32_t n) { ended(error, n); });
        }
        if (c.answerAtUs >= 0)
            timers.ScheduleTimer([&] { server->Write("ok", 2); }, c.answerAtUs);
        if (c.setAtUs >= 0)
            timers.ScheduleTimer(
                [&] {
                    client->SetReadTimeout(c.setToUs, Quillet::Service::Level::Info,
                                           "test read");
                },
                c.setAtUs);
        sim.RunFor(3 * kTimeoutUs);

        EXPECT_EQ(endUs, c.endsAtUs);
        if (c.timesOut) {
            EXPECT_EQ(failure.rfind("Operation timed out: Stream: ", 0), 0u) << failure;
            EXPECT_EQ(peerEndUs, c.endsAtUs);
            EXPECT_THROW(server->Write("late", 4), Quillet::IOException);
            EXPECT_TRUE(log.Contains("test read : Read timeout after approximately "));
        } else {
            EXPECT_EQ(read, c.endsAtUs >= 0 ? "ok" : "");
            EXPECT_EQ(peerEndUs, -1);
            EXPECT_NO_THROW(server->Write("more", 4));
        }
        client->Close();
        listener->Close();
        sim.RunFor(0);
    }
}

// Where the HTTP work of a run on an agent's timers goes stays with that
// run while it waits: the other agent's work meanwhile, and the thread once
// the run is over, post to the HTTP pool.
TEST_F(InProcessLumdTest, AParkedRunKeepsWhereItsHttpWorkGoesToItself) {
    using Quillet::Http::ConnectionScheduler;
    using Quillet::Http::ConnectionSchedulerScope;
    Brix::SimulatedScheduler sim(97);
    KvxScheduler& a = sim.Agent("host-a");
    KvxScheduler& b = sim.Agent("host-b");
    Ref<Lumdsim::MemoryListener> listener(new Lumdsim::MemoryListener(&a));
    ConnectionScheduler* const scheduler = listener->GetScheduler();
    ConnectionScheduler* seenMeanwhile = scheduler;
    ConnectionScheduler* seenAfterwards = nullptr;
    a.RunNamedWorkItem("scoped", [&] {
        ConnectionSchedulerScope scope(scheduler);
        a.Sleep(1'000);
        seenAfterwards = ConnectionSchedulerScope::Current();
    });
    b.ScheduleTimer([&] { seenMeanwhile = ConnectionSchedulerScope::Current(); }, 500);
    sim.RunFor(2'000);
    EXPECT_EQ(seenMeanwhile, nullptr);
    EXPECT_EQ(seenAfterwards, scheduler);
    EXPECT_EQ(ConnectionSchedulerScope::Current(), nullptr);
    listener->Close();
}

// The stub adapter's settings in these runs, in seconds: a call's time-out,
// and the keep-alive's interval and time-out.
constexpr int64_t kBlockingSeconds = 4;
constexpr int64_t kPingSeconds = 1;
constexpr int64_t kUs = 1'000'000;

// An agent of a simulated cluster and its own host service, whose
// completions, tasks and slow answers run on that agent's timers.
struct SimulatedHost {
    // timers, when given, stand for the agent's own (and outlive this).
    SimulatedHost(Brix::SimulatedScheduler& sim, const fs::path& volumes,
                  KvxScheduler* own = nullptr)
        : timers(own ? *own : sim.Agent("host-a")),
          service(Host::SettingsFor("host-a", volumes), nullptr, &timers, std::nullopt,
                  [&sim] { return sim.UtcUs(); }),
          context(new Brix::AgentContext(timers, [&sim] { return sim.UtcUs(); }, nullptr)),
          cnx(new HalConnection(context)) {
        cnx->SetEndpoints(std::make_shared<InProcessEndpoints>(service.GetConnectionSpec()));
    }
    ~SimulatedHost() { cnx->Disconnected(); }

    Ref<Zund::ServiceInstanceStub> Instance() {
        return cnx->GetStub<Zund::ServiceInstanceStub>(
            Zund::ServiceInstance::_GetStaticType(),
            cnx->GetEntry(HalCnx::Entry::ServiceInstance).GetPtr());
    }

    KvxScheduler& timers;
    Lumdsim::InProcessHost service;
    Ref<Brix::AgentContext> context;
    Ref<HalConnection> cnx;
};

// What the host does to a call once the agent has logged in, when the call
// ends after it started, and the line the agent logs for its error.
struct CallFault {
    const char* name;
    std::function<void(SimulatedHost&)> start;
    int64_t resetAfterUs;  // the other agent resets the host's connections; -1: never
    int64_t tookUs;
    const char* logged;  // empty when the call is answered
};

// A host call made by a work item of the agent, and what it met.
struct SimulatedCall {
    bool loggedIn = false;
    bool ended = false;
    bool answered = false;
    int64_t startUs = -1, endUs = -1;
    bool onDriver = false;  // the work ran on the thread that drove the run
    std::vector<int64_t> otherTicks;  // the other agent's timer, meanwhile
    std::string log;
    std::vector<std::string> trace;
    std::string digest;
};

SimulatedCall RunSimulatedCall(uint64_t seed, const fs::path& volumes, const CallFault& fault) {
    SimulatedCall call;
    KvxTest::LogCapture log;
    const std::thread::id driver = std::this_thread::get_id();
    Brix::SimulatedScheduler sim(seed);
    KvxScheduler& other = sim.Agent("host-b");
    std::function<void()> tick = [&] {
        if (call.ended) return;
        call.otherTicks.push_back(sim.NowUs());
        other.ScheduleTimer(tick, 250'000);
    };
    {
        SimulatedHost host(sim, volumes);
        host.timers.RunNamedWorkItem("call", [&] {
            call.onDriver = std::this_thread::get_id() == driver;
            if (!(call.loggedIn = host.cnx->Login())) return;
            fault.start(host);
            if (fault.resetAfterUs >= 0)
                other.ScheduleTimer([&host] { host.service.ResetConnections(); },
                                    fault.resetAfterUs);
            other.ScheduleTimer(tick, 250'000);
            call.startUs = sim.NowUs();
            try {
                host.Instance()->CurrentTime();
                call.answered = true;
            } catch (const Ostik::Fault::HostCommunication::Exception&) {
            }
            call.endUs = sim.NowUs();
            call.ended = true;
            call.onDriver = call.onDriver && std::this_thread::get_id() == driver;
        });
        sim.RunFor((kBlockingSeconds + 1) * kUs);
        // The faults end as the host's own work, so that what the held calls'
        // answers post stays on the one thread.
        host.timers.RunNamedWorkItem("end", [&host] {
            Quillet::Http::ConnectionSchedulerScope scope(
                host.service.GetConnectionSpec()->GetScheduler());
            host.service.ClearFaults();
            host.service.SetServiceMode(Lumdsim::ServiceMode::Normal);
        });
        sim.RunFor(0);
    }
    // What the host's going ends runs before the agent does.
    sim.RunFor(0);
    call.log = log.Get();
    call.trace = sim.Trace();
    call.digest = sim.TraceDigestText();
    return call;
}

// The stub adapter's settings above, for the adapters the runs make.
class AdapterTimeouts {
  public:
    AdapterTimeouts() {
        for (const auto& [key, seconds] : Settings())
            KvxTest::SetConfig(key, std::to_string(seconds));
    }
    ~AdapterTimeouts() {
        for (const auto& [key, seconds] : Settings()) KvxTest::SetConfig(key, "");
    }

  private:
    static std::vector<std::pair<std::string, int64_t>> Settings() {
        return {{"ostik/soapStubAdapter/blockingTimeoutSeconds", kBlockingSeconds},
                {"ostik/soapStubAdapter/pingIntervalSeconds", kPingSeconds},
                {"ostik/soapStubAdapter/pingTimeoutSeconds", kPingSeconds}};
    }
};

// The agent's HTTP client, SOAP stubs and login against its host on the
// simulated clock: a call made by the agent's work waits through the
// agent's scheduler, so the host's side of it runs meanwhile on the one
// thread; a hung method or a stopped service ends it at the client's
// time-out on the simulated clock, while the keep-alive goes out on that
// clock and the other agent's timers go on; a reset ends it as a socket
// closed by the server does; a slowed service answers its delay later on
// that clock. The same seed runs the same way.
TEST_F(InProcessLumdTest, AHostCallOfASimulatedAgentRunsOnItsSchedulersClock) {
    AdapterTimeouts timeouts;
    auto hang = [](SimulatedHost& host) {
        Lumdsim::Injection hanging;
        hanging.mode = Lumdsim::Injection::Hang;
        hanging.fault = new Ostik::Fault::SystemError("unused");
        host.service.GetInventory().Inject("CurrentTime", hanging);
    };
    const std::vector<CallFault> faults = {
        {"answered", [](SimulatedHost&) {}, -1, 0, ""},
        // The keep-alive is answered meanwhile.
        {"a hanging method", hang, -1, kBlockingSeconds * kUs,
         "Quillet::TimeoutException(Operation timed out)"},
        // Its HTTP side, and so the keep-alive, still answers.
        {"a stopped service",
         [](SimulatedHost& host) { host.service.SetServiceMode(Lumdsim::ServiceMode::Stopped); },
         -1, kBlockingSeconds * kUs, "Quillet::TimeoutException(Operation timed out)"},
        {"a reset while a method hangs", hang, 500'000, 500'000,
         "Server closed connection after 0 response bytes read"},
        // Slowed below the keep-alive's time-out, which it answers too.
        {"a slowed service",
         [](SimulatedHost& host) {
             host.service.SetServiceMode(Lumdsim::ServiceMode::Slow, 500);
         },
         -1, 500'000, ""},
    };
    for (const CallFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const SimulatedCall call = RunSimulatedCall(97, volumes, fault);
        ASSERT_TRUE(call.loggedIn);
        ASSERT_TRUE(call.ended);
        EXPECT_TRUE(call.onDriver);
        EXPECT_EQ(call.answered, *fault.logged == '\0');
        if (*fault.logged) {
            EXPECT_NE(call.log.find(fault.logged), std::string::npos);
        }
        // On the simulated clock, to the microsecond.
        EXPECT_EQ(call.endUs - call.startUs, fault.tookUs);
        // The other agent's timer ran every 250 ms while the call was out.
        std::vector<int64_t> expected, during;
        for (int64_t at = call.startUs + 250'000; at < call.endUs; at += 250'000)
            expected.push_back(at);
        for (int64_t at : call.otherTicks)
            if (at < call.endUs) during.push_back(at);
        EXPECT_EQ(during, expected);
        // The keep-alive's request reaches the host at its interval.
        if (fault.tookUs > kPingSeconds * kUs) {
            const std::string atInterval =
                std::to_string(call.startUs + kPingSeconds * kUs) + " host-a work ";
            EXPECT_TRUE(std::any_of(call.trace.begin(), call.trace.end(),
                                    [&](const std::string& line) {
                                        return line.rfind(atInterval, 0) == 0 &&
                                               line.find("MemoryConnection") !=
                                                   std::string::npos;
                                    }));
        }
        EXPECT_EQ(RunSimulatedCall(97, volumes, fault).digest, call.digest);
    }
}

// Two runs of a simulated agent connect to its slowed host at once, so
// the second starts while the first's host calls are parked: it waits for
// the first through the agent's scheduler, and returns connected the moment
// the first has connected, without host calls of its own. A lock held
// across the parked calls would instead stop the one thread at the second.
TEST_F(InProcessLumdTest, TwoConnectsOfASimulatedAgentAtOnceRunOneAfterTheOther) {
    struct Run {
        bool connected = false;
        int64_t startUs = -1, endUs = -1;
    };
    Brix::SimulatedScheduler sim(97);
    SimulatedHost host(sim, volumes);
    host.service.SetServiceMode(Lumdsim::ServiceMode::Slow, 100);
    Run runs[2];
    for (Run& run : runs)
        host.timers.RunNamedWorkItem("connect", [&] {
            run.startUs = sim.NowUs();
            run.connected = host.cnx->Connect();
            run.endUs = sim.NowUs();
        });
    sim.RunFor(60 * kUs);
    for (const Run& run : runs) {
        EXPECT_TRUE(run.connected);
        EXPECT_EQ(run.startUs, 0);
    }
    EXPECT_GT(runs[0].endUs, 0);
    EXPECT_EQ(runs[1].endUs, runs[0].endUs);
    host.timers.RunNamedWorkItem("disconnect", [&host] { host.cnx->Disconnected(); });
    sim.RunFor(10 * kUs);
}

// The host service's own read time-out on the simulated clock, as lumd's
// over a socket: a connection that sends no request is closed once the
// service's read time-out (45 s by default) has run, so the client reads
// the end of the stream then, to the microsecond.
TEST_F(InProcessLumdTest,
       AHostClosesASilentConnectionAtItsReadTimeOutOnTheSimulatedClock) {
    using Quillet::System::Stream;
    constexpr int64_t kServiceTimeoutUs = 45'000'000;
    Brix::SimulatedScheduler sim(97);
    SimulatedHost host(sim, volumes);
    auto* spec = dynamic_cast<Quillet::Http::CustomConnectionSpec*>(
        host.service.GetConnectionSpec().GetPtr());
    ASSERT_TRUE(spec);
    Ref<Stream> client;
    Ref<Quillet::Http::PendingRequestItem> pending;
    spec->StartConnection([&](Stream* stream, Quillet::Exception*) { client = stream; },
                          pending);
    sim.RunFor(0);
    ASSERT_TRUE(client);
    const int64_t startUs = sim.NowUs();
    char buffer[64] = {};
    int64_t endUs = -1;
    client->AsyncRead(buffer, sizeof buffer,
                      [&](Stream*, Quillet::Exception* error, int32_t n) {
                          if (!error && n == 0) endUs = sim.NowUs() - startUs;
                      });
    sim.RunFor(2 * kServiceTimeoutUs);
    EXPECT_EQ(endUs, kServiceTimeoutUs);
    client->Close();
    sim.RunFor(0);
}

// A task of the host as the driver sees it between runs: its state and the
// VM's power state.
struct TaskCheck {
    int64_t atUs;  // after the call
    Zund::TaskInfo_::State state;
    Zund::VirtualMachine_::PowerState power;
};

struct SimulatedTask {
    bool called = false;
    std::vector<std::string> mismatches;  // "<at>: <what> <seen>, not <expected>"
    size_t heldAfterRelease = 0;
    std::vector<std::string> offDriver;
    std::string digest;
};

// A VM's power-on started by a work item of the agent through its HAL and
// SOAP stubs, its task 8 s long on the simulated clock, checked at each
// instant of checks; held, the task's hang is injected and the agent's
// work clears it at releaseUs.
SimulatedTask RunSimulatedTask(uint64_t seed, const fs::path& volumes, bool held,
                               int64_t releaseUs, const std::vector<TaskCheck>& checks) {
    SimulatedTask run;
    Brix::SimulatedScheduler sim(seed);
    CountedWaits timers(sim.Agent("host-a"));
    {
        SimulatedHost host(sim, volumes, &timers);
        Lumdsim::Inventory& inventory = host.service.GetInventory();
        inventory.SetTaskDuration(8'000);
        const std::string vmId = inventory.CreateVm("vm1", "ds1", true);
        if (held) {
            Lumdsim::Injection hanging;
            hanging.mode = Lumdsim::Injection::Hang;
            inventory.Inject("PowerOnVM_Task", hanging);
        }
        Ref<Ostik::MoRef> task;
        int64_t calledUs = 0;
        timers.RunNamedWorkItem("power on", [&] {
            if (!host.cnx->Login()) return;
            HalVm::PowerOn(*host.cnx, vmId, task);
            calledUs = sim.NowUs();
            run.called = bool(task);
            if (held)
                timers.ScheduleTimer(
                    [&host] {
                        Quillet::Http::ConnectionSchedulerScope scope(
                            host.service.GetConnectionSpec()->GetScheduler());
                        host.service.ClearFaults();
                    },
                    releaseUs);
        });
        sim.RunFor(0);
        if (!run.called) return run;
        Ref<Ostik::ManagedObject> object;
        inventory.GetRegistry()->LookupManagedObject(task.GetPtr(), object);
        auto* taskObject = dynamic_cast<Lumdsim::TaskObject*>(object.GetPtr());
        for (const TaskCheck& check : checks) {
            sim.RunUntil(calledUs + check.atUs);
            Ref<Zund::TaskInfo> info;
            if (taskObject) taskObject->GetInfo(info);
            Zund::VirtualMachine_::PowerState power;
            {
                std::lock_guard<std::mutex> hold(inventory.mutex);
                power = inventory.FindVmLocked(vmId)->power;
            }
            const std::string at = std::to_string(check.atUs) + ": ";
            if (!info || info->state != check.state)
                run.mismatches.push_back(
                    at + "task " + (info ? std::to_string(int(info->state)) : "none") +
                    ", not " + std::to_string(int(check.state)));
            if (power != check.power)
                run.mismatches.push_back(at + "power " + std::to_string(int(power)) +
                                         ", not " + std::to_string(int(check.power)));
        }
        run.heldAfterRelease = inventory.HeldTaskCount();
        // A host that goes keeps its running VMs' file locks: the next run's
        // host would find vm1 locked.
        std::lock_guard<std::mutex> hold(inventory.mutex);
        Ref<Lumdsim::VmObject> vm = inventory.FindVmLocked(vmId);
        if (vm->power == Zund::VirtualMachine_::PowerState::poweredOn) vm->PowerOffLocked(false);
    }
    sim.RunFor(0);
    run.offDriver = timers.OffDriver();
    run.digest = sim.TraceDigestText();
    return run;
}

// A task started by a simulated agent's call is queued for a quarter of its
// duration, then runs until the duration is over, each step at its instant
// on the simulated clock and on the one thread; a held one runs on while
// that clock goes on, and ends once its hang is cleared, or at its own end
// when the hang was cleared before. The same seed runs the same way.
TEST_F(InProcessLumdTest, AHostTaskOfASimulatedAgentStepsOnItsSchedulersClock) {
    using State = Zund::TaskInfo_::State;
    using Power = Zund::VirtualMachine_::PowerState;
    constexpr int64_t kMs = 1'000;
    struct Case {
        const char* name;
        bool held;
        int64_t releaseUs;
        std::vector<TaskCheck> checks;
    };
    const std::vector<Case> cases = {
        {"a power-on",
         false,
         60'000 * kMs,
         {{2'000 * kMs - 1, State::queued, Power::poweredOff},
          {2'000 * kMs, State::running, Power::poweredOff},
          {8'000 * kMs - 1, State::running, Power::poweredOff},
          {8'000 * kMs, State::success, Power::poweredOn}}},
        {"a held power-on",
         true,
         60'000 * kMs,
         {{2'000 * kMs, State::running, Power::poweredOff},
          {60'000 * kMs - 1, State::running, Power::poweredOff},
          {60'000 * kMs, State::success, Power::poweredOn}}},
        {"a held power-on released while it runs",
         true,
         4'000 * kMs,
         {{4'000 * kMs, State::running, Power::poweredOff},
          {8'000 * kMs - 1, State::running, Power::poweredOff},
          {8'000 * kMs, State::success, Power::poweredOn}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimulatedTask run = RunSimulatedTask(97, volumes, c.held, c.releaseUs, c.checks);
        ASSERT_TRUE(run.called);
        EXPECT_TRUE(run.mismatches.empty()) << ::testing::PrintToString(run.mismatches);
        EXPECT_EQ(run.heldAfterRelease, 0u);
        EXPECT_TRUE(run.offDriver.empty()) << ::testing::PrintToString(run.offDriver);
        EXPECT_EQ(RunSimulatedTask(97, volumes, c.held, c.releaseUs, c.checks).digest,
                  run.digest);
    }
}

// What update waits of a simulated agent, served by its own host, met:
// per wait, whether it ended, when after it was made on the simulated
// clock, and whether it answered updates.
struct SimulatedWaits {
    bool loggedIn = false;
    std::vector<bool> ended, updated;
    std::vector<int64_t> tookUs;
    std::vector<std::string> offDriver;
    std::string digest;
};

// A filter on the host's root folder, then update waits of maxWaitSeconds
// each, every one from the version the one before answered, made by a
// work item of the agent.
SimulatedWaits RunSimulatedWaits(uint64_t seed, const fs::path& volumes, int32_t maxWaitSeconds,
                                 size_t waits) {
    namespace Q = Ostik::Core::PropertyCollector_;
    SimulatedWaits run;
    Brix::SimulatedScheduler sim(seed);
    CountedWaits timers(sim.Agent("host-a"));
    {
        SimulatedHost host(sim, volumes, &timers);
        timers.RunNamedWorkItem("waits", [&] {
            if (!(run.loggedIn = host.cnx->Login())) return;
            Ref<Ostik::Core::PropertyCollectorStub> collector = host.cnx->GetPropertyCollector();
            Ref<Q::PropertySpec> property(new Q::PropertySpec());
            property->type = "Folder";
            property->pathSet = new Ostik::Array<Ostik::PropertyPath>(
                std::vector<Ostik::PropertyPath>{"name"});
            Ref<Q::ObjectSpec> object(new Q::ObjectSpec());
            object->obj = host.service.GetInventory().RefOf("rootFolder");
            Ref<Q::FilterSpec> spec(new Q::FilterSpec());
            spec->GetPropSet()->Append(property.GetPtr());
            spec->GetObjectSet()->Append(object.GetPtr());
            Ref<Ostik::MoRef> filter;
            collector->CreateFilter(spec.GetPtr(), false, filter);
            Ref<Q::WaitOptions> options(new Q::WaitOptions());
            options->maxWaitSeconds = maxWaitSeconds;
            Quillet::Optional<std::string> version;
            for (size_t i = 0; i < waits; ++i) {
                const int64_t startUs = sim.NowUs();
                Ref<Q::UpdateSet> updates;
                collector->WaitForUpdatesEx(version, options.GetPtr(), updates);
                run.tookUs.push_back(sim.NowUs() - startUs);
                run.updated.push_back(bool(updates));
                run.ended.push_back(true);
                if (updates) version = updates->version;
            }
        });
        sim.RunFor(int64_t{maxWaitSeconds} * static_cast<int64_t>(waits + 1) * kUs);
        run.ended.resize(waits);
    }
    sim.RunFor(0);
    run.offDriver = timers.OffDriver();
    run.digest = sim.TraceDigestText();
    return run;
}

// The host's property collector serves a simulated agent's update waits
// on that agent's timers: the first wait answers the filter's contents at
// once, and a wait with nothing to answer ends at its time-out on the
// simulated clock, with no update, on the one thread. The same seed runs
// the same way.
TEST_F(InProcessLumdTest, AnUpdateWaitOfASimulatedAgentTimesOutOnItsSchedulersClock) {
    constexpr int32_t kMaxWaitSeconds = 3;
    const SimulatedWaits run = RunSimulatedWaits(97, volumes, kMaxWaitSeconds, 3);
    ASSERT_TRUE(run.loggedIn);
    EXPECT_EQ(run.ended, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(run.updated, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(run.tookUs, (std::vector<int64_t>{0, kMaxWaitSeconds * kUs, kMaxWaitSeconds * kUs}));
    EXPECT_TRUE(run.offDriver.empty()) << ::testing::PrintToString(run.offDriver);
    EXPECT_EQ(RunSimulatedWaits(97, volumes, kMaxWaitSeconds, 3).digest, run.digest);
}

}  // namespace
