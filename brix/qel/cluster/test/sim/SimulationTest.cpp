// The seeded simulation (Simulation.h): a few hundred seeds in every run, a
// replay of one seed, any number of seeds in the long mode, and the check
// that one seed gives one trace, in this process and in another.
//
//   QEL_SIM_SEED=n [QEL_SIM_TRACE=1] [QEL_SIM_LOG=1]  Simulation.Replay
//       runs seed n (and prints its trace, and the cluster's detailed log)
//   QEL_SIM_SEEDS=n [QEL_SIM_FIRST_SEED=f] [QEL_SIM_JOBS=j]  Simulation.Long
//       runs n seeds from f (more than 500 in child processes, j at once)
//   QEL_SIM_WHOLE=1 with either: the agents whole, over host services with VMs
//   QEL_SIM_MODEL=1 with either: the faults of the first model (Sim::Model)
//   QEL_SIM_VM_FAULTS=0 with whole agents: no VM faults drawn (Sim::VmFaults);
//       =2: the kills and power-offs alone, no power-off just after a start;
//       =3: the power-offs just after a start with no kill then, nor blink

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/cluster/test/InProcessCluster.h"
#include "brix/qel/cluster/test/InProcessHosts.h"
#include "brix/qel/cluster/test/MemoryFileSystem.h"
#include "brix/qel/cluster/test/sim/Simulation.h"
#include "brix/qel/execution/ExecutionMessages.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Logger.h"
#include "tools/lumdsim/Objects.h"

namespace {

using Quillet::Ref;

std::string Hex(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

// The last lines of a trace, where a break shows.
std::string Tail(const std::string& trace, size_t lines) {
    size_t at = trace.size();
    for (size_t seen = 0; at > 0 && seen <= lines; --at)
        if (trace[at - 1] == '\n') ++seen;
    return trace.substr(at);
}

std::optional<uint64_t> FromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

Sim::Agents AgentsFromEnvironment() {
    return FromEnvironment("QEL_SIM_WHOLE").value_or(0) ? Sim::Agents::Whole
                                                        : Sim::Agents::Managers;
}

Sim::Model ModelFromEnvironment() {
    return FromEnvironment("QEL_SIM_MODEL").value_or(2) == 1 ? Sim::Model::First
                                                              : Sim::Model::Widened;
}

Sim::VmFaults VmFaultsFromEnvironment() {
    switch (FromEnvironment("QEL_SIM_VM_FAULTS").value_or(1)) {
        case 0: return Sim::VmFaults::None;
        case 2: return Sim::VmFaults::KillsAndPowerOffs;
        case 3: return Sim::VmFaults::PlainStarts;
        default: return Sim::VmFaults::Drawn;
    }
}

// Runs one seed; a break fails the test with the command that replays it.
Sim::Outcome RunSeed(uint64_t seed, Sim::Agents agents = Sim::Agents::Managers,
                     Sim::Model model = Sim::Model::Widened,
                     Sim::VmFaults vms = Sim::VmFaults::Drawn) {
    Sim::Outcome outcome = Sim::Simulation(seed, agents, model, vms).Run();
    std::cout << "seed " << seed << " digest " << Hex(outcome.digest) << "\n";
    if (outcome.broken)
        ADD_FAILURE() << "seed " << seed << " broke " << outcome.broke
                      << "\nreplay: " << Sim::ReplayCommand(seed, agents, model, vms)
                      << "\nthe trace's end:\n" << Tail(outcome.trace, 40);
    return outcome;
}

constexpr uint64_t kSeedsPerShard = 64;
constexpr int kShards = 8;

// Eight shards of 64 seeds, so that ctest runs them side by side: CI's
// fixed sample, under the first model, which every suite keeps green; the
// long mode tries the widened one, which the whole agents' shards run.
class Seeds : public ::testing::TestWithParam<int> {};

TEST_P(Seeds, KeepThePromises) {
    const uint64_t first = static_cast<uint64_t>(GetParam()) * kSeedsPerShard + 1;
    for (uint64_t seed = first; seed < first + kSeedsPerShard; ++seed)
        RunSeed(seed, Sim::Agents::Managers, Sim::Model::First);
}

INSTANTIATE_TEST_SUITE_P(Simulation, Seeds, ::testing::Range(0, kShards));

// And as many of whole agents, over host services with VMs, under the
// widened model, as the long mode runs them.
class WholeSeeds : public ::testing::TestWithParam<int> {};

TEST_P(WholeSeeds, KeepThePromises) {
    const uint64_t first = static_cast<uint64_t>(GetParam()) * kSeedsPerShard + 1;
    for (uint64_t seed = first; seed < first + kSeedsPerShard; ++seed)
        RunSeed(seed, Sim::Agents::Whole, Sim::Model::Widened);
}

INSTANTIATE_TEST_SUITE_P(Simulation, WholeSeeds, ::testing::Range(0, kShards));

// Seeds that found a fault, kept: 801 has the master's own heartbeat
// datastore fail, and 1230 hang, while a slave is cut and still heartbeats
// there; before heartbeat reads that could not complete stopped counting as
// silence, the master declared that slave dead (both break so with that
// change taken out). 3467 has a master, whose datastore
// heartbeat is held back after a failed write, verify the better master it
// hears over a lossy link; while the verification went as one datagram
// and was lost, it stayed master on its own for a minute and was declared
// dead. 37459 and 67870 have a partitioned slave's host die and boot again:
// its new agent heartbeats on the datastore only once it is a member, and
// its master rightly declared it dead before then; the check took it for
// a running agent whose VMs would be restarted under it, though they died
// with the host. 109415 has a slave, cut off and master of its own side,
// fail a heartbeat write while the storage fails for every host: it then
// leaves the datastore alone for its retry time, and the other side's
// master, whose own storage hung meanwhile, declared it dead once its hang
// ended; the check allowed a silence of only twice the host time-out after
// the fault. 153572 has a master stalled for 37 s just after a slave's
// connection ended: it took the close up only once it ran again, and
// without pings declared the slave dead at once, by design; the check
// counted its allowance from the close. 1600131 has a master hear a slave's
// close just before it stalls for 33 s, while the slave's agent restarts
// and joins the new master: the stale close declared it dead at once after
// the stall; it now counts as silence from the slave's last reply, which
// the datastore heartbeat answers. 4122039 has a slave's agent crash just
// before its master stalls for 39 s and join that master again once it
// runs: the record its new one replaced, still live, was reported dead in
// the same pass; it is reported unreachable. Since the agents run their
// own loops, 67870's dying slave has left its cut master before, and
// 153572's master stalls just as its slave rejoins, not after its close:
// they no longer meet their scenarios (37459 still meets the first).
TEST(Simulation, SeedsThatFoundFaults) {
    for (uint64_t seed : {801, 1230, 3467, 37459, 67870, 109415, 153572, 1600131, 4122039})
        RunSeed(seed, Sim::Agents::Managers, Sim::Model::First);
}

// A fault on the first of three hosts, from and to the seconds given.
Sim::Fault OnTheFirstHost(Sim::FaultKind kind, int64_t fromS, int64_t toS) {
    Sim::Fault fault;
    fault.kind = kind;
    fault.startUs = fromS * InProcess::kSecond;
    fault.endUs = toS * InProcess::kSecond;
    fault.hosts = {0};
    return fault;
}

// The first host dies at deathS, its agent a second after its link, and
// the master's (the last host's of three, or of master + 1) power-ons fail
// from failsS to failsToS: the first host's VM goes to the second host.
std::vector<Sim::Fault> ARestartLeftToTheSecondHost(int64_t deathS, int64_t failsS,
                                                    int64_t failsToS, int64_t bootS,
                                                    size_t master = 2) {
    Sim::Fault death = OnTheFirstHost(Sim::FaultKind::HostDeath, deathS, bootS);
    death.agentEndsUs = (deathS + 1) * InProcess::kSecond;
    Sim::Fault masterFails = OnTheFirstHost(Sim::FaultKind::HostServiceMethod, failsS, failsToS);
    masterFails.hosts = {master};
    masterFails.method = "PowerOnVM_Task";
    return {death, masterFails};
}

// The server's host list drops the second host at fromS, and takes it
// again at toS.
Sim::Fault TheSecondHostDropped(int64_t fromS, int64_t toS) {
    Sim::Fault dropped = OnTheFirstHost(Sim::FaultKind::HostListPush, fromS, toS);
    dropped.hosts = {1};
    return dropped;
}

// A row that must break with broke, or, where broke is empty, keep the
// promises with the excuse in its trace.
void ExpectBrokeOrExcused(const Sim::Outcome& outcome, const std::string& broke,
                          const std::string& excuse) {
    if (!broke.empty()) {
        EXPECT_EQ(broke, outcome.broke);
        return;
    }
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    EXPECT_NE(std::string::npos, outcome.trace.find(excuse)) << Tail(outcome.trace, 40);
}

// Three hosts (or count) with those faults, checked for ten seconds from
// settledS.
Sim::Schedule ThreeHosts(std::vector<Sim::Fault> faults, int64_t settledS, size_t count = 3) {
    Sim::Schedule schedule;
    schedule.seed = 1;
    schedule.hosts = count;
    for (const Sim::Fault& fault : faults)
        schedule.faultsEndUs = std::max(schedule.faultsEndUs, fault.endUs);
    schedule.faults = std::move(faults);
    schedule.settledUs = settledS * InProcess::kSecond;
    schedule.endUs = schedule.settledUs + 10 * InProcess::kSecond;
    return schedule;
}

// A check that has the refusing host's service refuse a power-on of
// vm-host-a for its lock once atS has come, its call out calledBeforeS
// earlier; refused tells whether it has.
std::function<std::string()> RefuseAt(Sim::Simulation& simulation,
                                      const std::string& refusing, int64_t atS,
                                      int64_t calledBeforeS, bool& refused) {
    return [&simulation, refusing, atS, calledBeforeS, &refused] {
        const int64_t now = simulation.Cluster()->scheduler.NowUs();
        if (refused || now - 1'000 * InProcess::kSecond < atS * InProcess::kSecond)
            return std::string();
        refused = true;
        Lumdsim::Inventory& inventory = simulation.Hosts()->Of(refusing).GetInventory();
        std::lock_guard<std::mutex> hold(inventory.mutex);
        ++inventory.lockedPowerOns;
        inventory.lockedPowerOnVms.push_back(
            {"vm-host-a", now - calledBeforeS * InProcess::kSecond});
        return std::string();
    };
}

// A check that powers the VM off on its host once atS has come, as a user
// would; off tells whether it has.
std::function<std::string()> PowerOffAt(Sim::Simulation& simulation,
                                        const std::string& vm, int64_t atS, bool& off) {
    return [&simulation, vm, atS, &off] {
        const int64_t now = simulation.Cluster()->scheduler.NowUs();
        if (off || now - 1'000 * InProcess::kSecond < atS * InProcess::kSecond)
            return std::string();
        off = true;
        simulation.Hosts()->Of(vm.substr(3)).GetInventory().PowerVm(vm, false);
        return std::string();
    };
}

// The run broke for the VM left off, at the first step from judgedS on.
void ExpectBrokenForTheVmLeftOffFrom(const Sim::Outcome& outcome, const std::string& vm,
                                     int64_t judgedS) {
    ASSERT_TRUE(outcome.broken) << Tail(outcome.trace, 40);
    EXPECT_NE(std::string::npos,
              outcome.broke.find("the protected " + vm + " runs on no host"))
        << outcome.broke;
    const double brokeS = std::stod(outcome.broke.substr(3));
    EXPECT_GE(brokeS, static_cast<double>(judgedS)) << outcome.broke;
    EXPECT_LT(brokeS, judgedS + 1.0) << outcome.broke;
}

// The rest of the trace's first line holding text, from text on; empty
// when none does.
std::string LineFrom(const std::string& trace, const std::string& text) {
    const size_t at = trace.find(text);
    return at == std::string::npos ? std::string()
                                   : trace.substr(at, trace.find('\n', at) - at);
}

// The time of the trace's first line from from on that has the VM run on
// a host, but except; negative when none has.
double RunsOnAHostAt(const std::string& trace, size_t from, const std::string& vm,
                     const std::string& except = "") {
    const std::string runs = "s " + vm + " runs on host";
    for (size_t at = trace.find(runs, from); at != std::string::npos;
         at = trace.find(runs, at + 1)) {
        if (!except.empty() && trace.compare(at + runs.size() - 4, except.size() + 1,
                                             except + "\n") == 0)
            continue;
        const size_t line = trace.rfind('\n', at);
        return std::stod(trace.substr(line == std::string::npos ? 0 : line + 1));
    }
    return -1;
}

// Whole agents: a slave's host dies (its link first, then its agent and
// its power) and boots again; the master restarts its protected VM on
// exactly one survivor, and the cluster settles with it running there.
TEST(Simulation, AWholeAgentsDeadHostsProtectedVmRunsAgainOnASurvivor) {
    Sim::Fault death = OnTheFirstHost(Sim::FaultKind::HostDeath, 30, 90);
    death.agentEndsUs = 31 * InProcess::kSecond;
    const Sim::Outcome outcome =
        Sim::Simulation(ThreeHosts({death}, 190), Sim::Agents::Whole).Run();
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    EXPECT_NE(std::string::npos, outcome.trace.find("protection pushed to host-c\n"))
        << outcome.trace;
    const size_t died = outcome.trace.find("vm-host-a runs on no host\n");
    ASSERT_NE(std::string::npos, died) << outcome.trace;
    const size_t restarted = outcome.trace.find("vm-host-a runs on host-", died);
    EXPECT_NE(std::string::npos, restarted) << outcome.trace;
}

// Whole agents: the process of a VM is killed on a host whose agent runs,
// a slave's and the master's own, in a settled cluster. Its host service
// tells the stop was not clean, and the VM runs again on exactly one host
// within the unclean power-off's watch and a placement pass, nowhere else
// meanwhile.
TEST(Simulation, AWholeAgentsVmKilledOnALiveHostRunsAgain) {
    for (const size_t host : {size_t{0}, size_t{2}}) {
        const std::string id = std::string("host-") + static_cast<char>('a' + host);
        SCOPED_TRACE(id);
        Sim::Fault kill = OnTheFirstHost(Sim::FaultKind::VmKill, 30, 90);
        kill.hosts = {host};
        const Sim::Outcome outcome =
            Sim::Simulation(ThreeHosts({kill}, 190), Sim::Agents::Whole).Run();
        EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
        const std::string vm = "vm-" + id;
        const size_t killed = outcome.trace.find("the process of " + vm + " is killed on " + id);
        ASSERT_NE(std::string::npos, killed) << outcome.trace;
        const size_t off = outcome.trace.find(vm + " runs on no host\n", killed);
        ASSERT_NE(std::string::npos, off) << outcome.trace;
        const size_t again = outcome.trace.find(vm + " runs on host-", off);
        ASSERT_NE(std::string::npos, again) << outcome.trace;
        std::cout << id << ": " << LineFrom(outcome.trace.substr(killed - 20), "the process")
                  << "; then " << outcome.trace.substr(again - 9, outcome.trace.find('\n', again) - again + 9)
                  << "\n";
    }
}

// Whole agents: a host dies and its VM runs again on the master, whose
// inventory sees it run; seconds later its process is killed there, and no
// host's service carries a power-on out any more. The failover had ended:
// the kill is one of a running VM, whose restart is due within the unclean
// power-off's watch and a pass, not a failed start's retry, so the VM left
// off is a break from the schedule's settled point.
TEST(Simulation, AWholeAgentsVmKilledAfterItsNewHostSawItRunHasNoFailedStartsRetry) {
    Sim::Fault death = OnTheFirstHost(Sim::FaultKind::HostDeath, 30, 90);
    death.agentEndsUs = 31 * InProcess::kSecond;
    // It runs on host-c from 60.25 s.
    Sim::Fault kill = OnTheFirstHost(Sim::FaultKind::VmKill, 65, 125);
    kill.hosts = {2};
    std::vector<Sim::Fault> faults{death, kill};
    for (const size_t host : {size_t{0}, size_t{1}, size_t{2}}) {
        // host-a's from after it booted again.
        Sim::Fault hang = OnTheFirstHost(Sim::FaultKind::HostServiceMethod, host ? 65 : 91, 1000);
        hang.hosts = {host};
        hang.method = "PowerOnVM_Task";
        hang.mode = Sim::MethodMode::Hang;
        faults.push_back(hang);
    }
    const Sim::Outcome outcome =
        Sim::Simulation(ThreeHosts(faults, 190), Sim::Agents::Whole).Run();
    ASSERT_NE(std::string::npos,
              outcome.trace.find("65.000s the process of vm-host-a is killed on host-c\n"))
        << Tail(outcome.trace, 40);
    EXPECT_EQ(std::string::npos, outcome.trace.find("vm-host-a judged from"))
        << Tail(outcome.trace, 40);
    ExpectBrokenForTheVmLeftOffFrom(outcome, "vm-host-a", 190);
}

// Whole agents: the first host dies, and the master's own power-ons fail,
// so its VM goes to the second host, whose host service is slow; that host
// is cut off as the command has reached it, and its master reads its
// power-on list before the VM comes on there. The VM's process is killed
// there 1.75 s after its start, before its next list is written, and the
// host is back before its master reads one again: the master never saw the
// VM run, and hears of its start only from the failover's success, told
// again once the host is back, after its report of the VM off. The VM runs
// again within the unclean power-off's watch and a pass from then, on one
// host, where the attempt the success ended would have held it until the
// execution time-out and past it.
TEST(Simulation, AWholeAgentsVmKilledJustAfterAStartItsMasterNeverSawRunsAgain) {
    std::vector<Sim::Fault> faults = ARestartLeftToTheSecondHost(30, 25, 150, 300);
    Sim::Fault kill = OnTheFirstHost(Sim::FaultKind::VmKillAtStart, 25, 260);
    kill.hosts = {1};
    kill.delayUs = 1'500'000;
    kill.afterUs = 1'750'000;
    Sim::Fault cut = OnTheFirstHost(Sim::FaultKind::LinkCut, 196, 210);
    cut.hosts = {1};
    faults.push_back(kill);
    faults.push_back(cut);
    Sim::Simulation simulation(ThreeHosts(faults, 310), Sim::Agents::Whole);
    const Sim::Outcome outcome = simulation.Run();
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    // The moments the case needs, in this order.
    size_t at = 0;
    for (const char* line : {"196.000s start link-cut host-b", "host-c reports host-b partitioned",
                             "202.750s vm-host-a runs on host-b",
                             "204.500s the process of vm-host-a is killed on host-b",
                             "210.000s end link-cut", "211.000s host-c reports host-b live"}) {
        at = outcome.trace.find(line, at);
        ASSERT_NE(std::string::npos, at) << line << "\n" << outcome.trace;
    }
    const double againS = RunsOnAHostAt(outcome.trace, at, "vm-host-a");
    EXPECT_GT(againS, 211 + 30) << outcome.trace;
    EXPECT_LT(againS, 211 + 30 + 5) << outcome.trace;
    EXPECT_EQ(0, simulation.Hosts()->LockedPowerOns()) << outcome.trace;
    EXPECT_EQ(1u, simulation.Hosts()->RunningOn("vm-host-a").size()) << outcome.trace;
}

// Whole agents: a user powers a protected VM off through its host service;
// it stays off, on every host, while the cluster settles and is judged. A
// start of it after that is a break.
TEST(Simulation, AWholeAgentsVmItsUserPoweredOffStaysOff) {
    Sim::Fault off = OnTheFirstHost(Sim::FaultKind::UserPowerOff, 30, 30);
    off.endUs += InProcess::kStep;
    off.hosts = {1};
    for (const bool startedAgain : {false, true}) {
        SCOPED_TRACE(startedAgain ? "started again" : "left off");
        Sim::Simulation simulation(ThreeHosts({off}, 190), Sim::Agents::Whole);
        bool on = false;
        if (startedAgain)
            simulation.vmOwnershipCheck = [&simulation, &on] {
                if (on || simulation.Cluster()->scheduler.NowUs() - 1'000 * InProcess::kSecond <
                              150 * InProcess::kSecond)
                    return std::string();
                on = true;
                simulation.Hosts()->Of("host-b").GetInventory().PowerVm("vm-host-b", true);
                return std::string();
            };
        const Sim::Outcome outcome = simulation.Run();
        EXPECT_NE(std::string::npos,
                  outcome.trace.find("vm-host-b is powered off by its user on host-b"))
            << outcome.trace;
        if (!startedAgain) {
            EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
            continue;
        }
        EXPECT_EQ("at 150.250s: vm-host-b runs again on host-b after its user powered it off",
                  outcome.broke);
    }
}

// The first host cut off from 20 s to 140 s, so that its isolation response
// powers its VM off and leaves the power-off file, and meanwhile a fault of
// that kind at a start on the master, host-c, its host service delayUs
// slow, and then a blink of blinkUs.
std::vector<Sim::Fault> AStartOnTheSlowMaster(Sim::FaultKind kind, int64_t delayUs,
                                              int64_t blinkUs = 0) {
    Sim::Fault strike = OnTheFirstHost(kind, 20, 140);
    strike.hosts = {2};
    strike.delayUs = delayUs;
    strike.blinkUs = blinkUs;
    return {OnTheFirstHost(Sim::FaultKind::LinkCut, 20, 140), strike};
}

// Runs whole agents on three hosts with those faults, checked from
// settledS, with logger (the execution module's unless given) at info
// level; log: its text.
Sim::Outcome RunWithAModulesLog(std::vector<Sim::Fault> faults, int64_t settledS,
                                    std::string& log,
                                    Quillet::Service::Logger* of = nullptr) {
    Quillet::Service::Logger& logger = of ? *of : *Brix::Execution::ExecutionLogger();
    const int32_t level = logger.GetLevel();
    logger.SetLevel(Quillet::Service::Level::Info);
    std::optional<KvxTest::LogCapture> capture;
    capture.emplace();
    const Sim::Outcome outcome =
        Sim::Simulation(ThreeHosts(std::move(faults), settledS), Sim::Agents::Whole).Run();
    log = capture->Get();
    capture.reset();
    logger.SetLevel(level);
    return outcome;
}

// Whole agents: host-a is cut off, and its isolation response powers its VM
// off, leaving the power-off file; the master, host-c, restarts the VM on
// itself, its host service slow, and the user powers it off there as soon
// as it runs, before host-c's monitor saw it run. The failover's wait finds
// it cleanly off: its user's power-off, which the failover takes as one. The
// VM stays off, on every host, judged past the retry of a failed start
// (beyond the schedule's end), which found the response's file still
// standing and started it on host-a.
TEST(Simulation, AWholeAgentsVmItsUserPoweredOffJustAfterItsFailoverStaysOff) {
    for (const int64_t delayMs : {250, 500, 1000, 1500, 2000}) {
        SCOPED_TRACE("host service " + std::to_string(delayMs) + " ms slow");
        std::string text;
        const Sim::Outcome outcome = RunWithAModulesLog(
            AStartOnTheSlowMaster(Sim::FaultKind::UserPowerOffAtStart, delayMs * 1000), 150, text);
        EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
        const size_t ran = outcome.trace.find("vm-host-a runs on host-c\n");
        EXPECT_NE(std::string::npos, ran) << outcome.trace;
        EXPECT_NE(std::string::npos,
                  outcome.trace.find("vm-host-a is powered off by its user on host-c", ran))
            << outcome.trace;
        EXPECT_NE(std::string::npos,
                  text.find("vm /tarvo/volumes/ds1/vm-host-a/vm-host-a.tqx cleanly powered off "
                            "before this host saw it run"))
            << text;
    }
}

// Whole agents: as above, host-c's host service 2 s slow; after the
// failover's abort the master's agent, host-c's, crashes and starts again.
// The new master finds the protected VM on no host and fails it over once
// more, and that failover finds the VM cleanly off: it stays off because the
// wait's abort took the isolation response's power-off file away, which,
// left standing, would have had the VM started again.
TEST(Simulation, AWholeAgentsVmItsUserPoweredOffJustAfterItsFailoverStaysOffThroughItsMastersRestart) {
    std::vector<Sim::Fault> faults =
        AStartOnTheSlowMaster(Sim::FaultKind::UserPowerOffAtStart, 2 * InProcess::kSecond);
    faults.push_back(OnTheFirstHost(Sim::FaultKind::AgentCrash, 170, 175));
    faults.back().hosts = {2};
    std::string text;
    const Sim::Outcome outcome = RunWithAModulesLog(faults, 250, text);
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    EXPECT_NE(std::string::npos, outcome.trace.find("170.000s agent of host-c crashes\n"))
        << Tail(outcome.trace, 40);
    const std::string vm = "vm /tarvo/volumes/ds1/vm-host-a/vm-host-a.tqx";
    const size_t aborted = text.find(vm + " cleanly powered off before this host saw it run");
    ASSERT_NE(std::string::npos, aborted) << Tail(text, 40);
    EXPECT_NE(std::string::npos,
              text.find("Aborting failover. " + vm + " cleanly powered off and no power-off file",
                        aborted))
        << Tail(text, 40);
}

// Whole agents: as above, the isolation response's file standing, host-c's
// host service 2 s slow; the user powers the VM off on host-c as soon as it
// runs, or its process is killed, and its datastore is then inaccessible
// to host-c's host service for a while, so that the failover's wait finds
// it off but not connected, its stop untold. The wait asks again until it
// can tell: powered off, the VM stays off on every host, judged past the
// retry of a failed start; killed, it runs again, on one host.
TEST(Simulation, AWholeAgentsVmWhoseDatastoreBlinksAsItStopsJustAfterItsFailoverIsToldApart) {
    const struct {
        Sim::FaultKind kind;
        int64_t blinkS;
    } cases[] = {
        {Sim::FaultKind::UserPowerOffAtStart, 10},
        {Sim::FaultKind::UserPowerOffAtStart, 20},
        {Sim::FaultKind::VmKillAtStart, 10},
    };
    for (const auto& c : cases) {
        const bool kill = c.kind == Sim::FaultKind::VmKillAtStart;
        SCOPED_TRACE(std::string(kill ? "killed" : "powered off") + ", a blink of " +
                     std::to_string(c.blinkS) + " s");
        std::string text;
        const Sim::Outcome outcome = RunWithAModulesLog(
            AStartOnTheSlowMaster(c.kind, 2 * InProcess::kSecond, c.blinkS * InProcess::kSecond),
            150, text);
        EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
        const size_t ran = outcome.trace.find("vm-host-a runs on host-c\n");
        ASSERT_NE(std::string::npos, ran) << outcome.trace;
        const size_t struck = outcome.trace.find(
            kill ? "the process of vm-host-a is killed on host-c"
                 : "vm-host-a is powered off by its user on host-c",
            ran);
        ASSERT_NE(std::string::npos, struck) << outcome.trace;
        const size_t blinked =
            outcome.trace.find("ds1 is inaccessible to the host service of host-c\n", struck);
        ASSERT_NE(std::string::npos, blinked) << outcome.trace;
        EXPECT_NE(std::string::npos,
                  outcome.trace.find("ds1 is accessible to the host service of host-c again\n",
                                     blinked))
            << outcome.trace;
        // The wait met the blink, and told the stop once it was over.
        const std::string vm = "/tarvo/volumes/ds1/vm-host-a/vm-host-a.tqx";
        const size_t untold =
            text.find("Vm " + vm + " is off again, not connected to lumd - asking again");
        ASSERT_NE(std::string::npos, untold) << Tail(text, 40);
        EXPECT_NE(std::string::npos,
                  text.find(kill ? "Vm " + vm + " is off again before this host saw it run - "
                                   "failing failover"
                                 : "vm " + vm + " cleanly powered off before this host saw it run",
                            untold))
            << Tail(text, 40);
        EXPECT_EQ(kill, outcome.trace.find("vm-host-a runs on host-", blinked) != std::string::npos)
            << outcome.trace;
    }
}

// Whole agents: a slave is cut off while its agent stalls, so its master
// cannot tell it from a dead one, and its user powers its VM off; then the
// VM is started on another host while its master is still blind. That
// start is no break only where the host service there read the VM's state
// (its clean power-off flag, as a failover's registration or reload has it
// read) before the power-off: read after it, the VM was off cleanly with
// no response's file, and a failover would have ended there.
TEST(Simulation, AWholeAgentsStartByABlindMasterIsExcusedOnlyIfItReadTheVmBeforeItsUsersPowerOff) {
    Sim::Fault off = OnTheFirstHost(Sim::FaultKind::UserPowerOff, 60, 60);
    off.endUs += InProcess::kStep;
    const Sim::Schedule schedule =
        ThreeHosts({OnTheFirstHost(Sim::FaultKind::LinkCut, 30, 100),
                    OnTheFirstHost(Sim::FaultKind::Stall, 32, 90), off},
                   200);
    for (const int64_t readS : {55, 65}) {
        SCOPED_TRACE("read at " + std::to_string(readS) + " s");
        Sim::Simulation simulation(schedule, Sim::Agents::Whole);
        bool read = false, on = false;
        simulation.vmOwnershipCheck = [&simulation, readS, &read, &on] {
            const int64_t now =
                simulation.Cluster()->scheduler.NowUs() - 1'000 * InProcess::kSecond;
            Lumdsim::Inventory& lumd = simulation.Hosts()->Of("host-b").GetInventory();
            if (!read && now >= readS * InProcess::kSecond) {
                read = true;
                if (const Ref<Lumdsim::VmObject> vm = lumd.FindVm("vm-host-a"))
                    vm->Reload();
                else
                    lumd.RegisterVm("[ds1] vm-host-a/vm-host-a.tqx", "vm-host-a");
            }
            if (!on && now >= 75 * InProcess::kSecond) {
                on = true;
                lumd.PowerVm("vm-host-a", true);
            }
            return std::string();
        };
        const Sim::Outcome outcome = simulation.Run();
        ASSERT_TRUE(on);
        EXPECT_NE(std::string::npos,
                  outcome.trace.find("60.000s vm-host-a is powered off by its user on host-a\n"))
            << Tail(outcome.trace, 40);
        ExpectBrokeOrExcused(
            outcome,
            readS > 60 ? "at 75.250s: vm-host-a runs again on host-b after its user powered it off"
                       : "",
            "vm-host-a runs again on host-b, by a power-on whose call went out at 75.000s from a "
            "master that could not tell host-a from a dead host, the VM's state read there at "
            "55.000s\n");
    }
}

// Whole agents: the master is partitioned alone, keeping its datastore's
// lock, while the server, on the other side, drops a slave from its host
// list during a full disk; the slave reads itself out of its list and
// removes its heartbeat file, though its VM runs on. The master, which
// still lists it and which the server cannot reach, has nothing of it left
// to read, rightly takes it for dead and restarts its VM, which the lock
// refuses. That is not a break, a full disk or not.
TEST(Simulation, AWholeAgentsMasterMeetsTheLockOfAHostThatLeftItsList) {
    Sim::Fault partition = OnTheFirstHost(Sim::FaultKind::Partition, 80, 210);
    partition.hosts = {2};  // host-c, the master
    Sim::Fault full = OnTheFirstHost(Sim::FaultKind::DatastoreFull, 96, 130);
    // Just after the slave's heartbeat file moved: the check holds that it
    // heartbeats on through the full disk.
    full.startUs += InProcess::kSecond / 4;
    full.hosts.clear();
    // Out long enough for a restart that waits on a datastore just locked.
    const Sim::Fault dropped = OnTheFirstHost(Sim::FaultKind::HostListPush, 106, 200);
    const Sim::Outcome outcome =
        Sim::Simulation(ThreeHosts({partition, full, dropped}, 320), Sim::Agents::Whole).Run();
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    const std::string line =
        LineFrom(outcome.trace, "a power-on of vm-host-a on host-c, its call out at ");
    ASSERT_FALSE(line.empty()) << outcome.trace;
    EXPECT_NE(std::string::npos, line.find("met the lock of host-a")) << line;
}

// Whole agents: a host's service refuses a power-on of the first host's VM
// for the lock that host holds, while nothing keeps the master from seeing
// it: a break. So too when the refusing host's agent ended after the call
// went out, as the VM ran on its host all along; and when the first host's
// own agent ended (its host died) before the call its next agent made, as
// the VM restarted elsewhere after that end: only an agent that ended
// after its call went out leaves a call no agent knows of. Once the server
// has taken that host out of the cluster, and the master's list no longer
// holds it, the same refusal is not one, and the trace names why.
TEST(Simulation, AWholeAgentsRefusalForTheLockOfAHostItsMasterListsIsABreak) {
    Sim::Fault crash = OnTheFirstHost(Sim::FaultKind::AgentCrash, 60, 66);
    crash.hosts = {1};  // host-b, the refusing host
    Sim::Fault death = OnTheFirstHost(Sim::FaultKind::HostDeath, 20, 90);
    death.agentEndsUs = 21 * InProcess::kSecond;
    const struct {
        std::vector<Sim::Fault> faults;
        std::string refusing;
        int64_t refusedS;  // its call out 15 s before
        bool dropped;
    } cases[] = {
        {{}, "host-b", 70, false},
        {{crash}, "host-b", 70, false},
        {{death}, "host-a", 120, false},
        {{OnTheFirstHost(Sim::FaultKind::HostListPush, 40, 200)}, "host-b", 70, true},
    };
    for (const auto& row : cases) {
        // Named apart: the lambdas below take them, which not every
        // compiler allows of structured bindings.
        const std::vector<Sim::Fault>& faults = row.faults;
        const std::string& refusing = row.refusing;
        const int64_t refusedS = row.refusedS;
        const bool dropped = row.dropped;
        SCOPED_TRACE(faults.empty() ? "no fault" : Sim::Name(faults[0].kind));
        Sim::Simulation simulation(ThreeHosts(faults, 320), Sim::Agents::Whole);
        bool refused = false;
        // The call went out before the crash, after the host booted again.
        simulation.vmOwnershipCheck =
            RefuseAt(simulation, refusing, refusedS, 15, refused);
        const Sim::Outcome outcome = simulation.Run();
        ASSERT_TRUE(refused);
        const std::string call = "a power-on of vm-host-a on " + refusing + ", its call out at ";
        if (!dropped) {
            // The holder as the refusal broke the run: after the death, a
            // survivor the VM restarted on.
            const std::vector<std::string> on = simulation.Hosts()->RunningOn("vm-host-a");
            ASSERT_EQ(1u, on.size()) << Tail(outcome.trace, 40);
            EXPECT_EQ(refusing == "host-a", on[0] != "host-a") << on[0];
            EXPECT_TRUE(outcome.broken) << Tail(outcome.trace, 40);
            EXPECT_NE(std::string::npos, outcome.broke.find(call)) << outcome.broke;
            EXPECT_NE(std::string::npos,
                      outcome.broke.find("was refused for the lock that " + on[0] + " held"))
                << outcome.broke;
            continue;
        }
        EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
        const std::string line = LineFrom(outcome.trace, call);
        ASSERT_FALSE(line.empty()) << outcome.trace;
        EXPECT_NE(std::string::npos,
                  line.find("met the lock of host-a, which its master's host list no longer "
                            "held as the call went out"))
            << line;
    }
}

// Whole agents: the first host dies and the master, whose own power-ons
// fail, restarts its VM on the second host; then the server takes that host
// out of the cluster. A start of the VM that the VM's lock there refuses,
// its call out once the master's list no longer held that host, is a break
// all the same: the master sent that host the start it runs.
TEST(Simulation, AWholeAgentsRefusalForTheLockOfAHostThatLeftWithTheMastersStartIsABreak) {
    std::vector<Sim::Fault> faults = ARestartLeftToTheSecondHost(20, 15, 100, 400);
    faults.push_back(TheSecondHostDropped(230, 400));
    Sim::Simulation simulation(ThreeHosts(faults, 500), Sim::Agents::Whole);
    bool refused = false;
    simulation.vmOwnershipCheck = RefuseAt(simulation, "host-c", 260, 15, refused);
    const Sim::Outcome outcome = simulation.Run();
    ASSERT_TRUE(refused);
    const size_t restarted = outcome.trace.find("vm-host-a runs on host-b\n");
    ASSERT_NE(std::string::npos, restarted) << outcome.trace;
    EXPECT_LT(restarted, outcome.trace.find("the server's host list drops host-b\n"));
    EXPECT_TRUE(outcome.broken) << Tail(outcome.trace, 40);
    EXPECT_NE(std::string::npos,
              outcome.broke.find("a power-on of vm-host-a on host-c, its call out at 245."))
        << outcome.broke;
    EXPECT_NE(std::string::npos, outcome.broke.find("was refused for the lock that host-b held"))
        << outcome.broke;
}

// Whole agents: the master's host dies, and just after, the first host's
// agent crashes while its VM runs on; its next agent joins the new master.
// A start of that VM refused for its lock, its call out before that join,
// is no break: the agent that ran the VM ended before it told that master.
// Its call out after the join is one: the next agent had told it.
TEST(Simulation, AWholeAgentsRefusalForAHostWhoseNextAgentJoinedTheMasterIsABreak) {
    Sim::Fault death = OnTheFirstHost(Sim::FaultKind::HostDeath, 40, 120);
    death.hosts = {2};  // host-c, the master
    death.agentEndsUs = death.startUs;
    const Sim::Fault crash = OnTheFirstHost(Sim::FaultKind::AgentCrash, 41, 47);
    // host-a joins master host-b at 65.25 s.
    for (const int64_t refusedS : {62, 150}) {
        SCOPED_TRACE("refused at " + std::to_string(refusedS) + " s");
        Sim::Simulation simulation(ThreeHosts({death, crash}, 250), Sim::Agents::Whole);
        bool refused = false;
        simulation.vmOwnershipCheck = RefuseAt(simulation, "host-b", refusedS, 2, refused);
        const Sim::Outcome outcome = simulation.Run();
        ASSERT_TRUE(refused);
        const std::string call = "a power-on of vm-host-a on host-b, its call out at " +
                                 std::to_string(refusedS - 2) + ".000s, ";
        ExpectBrokeOrExcused(outcome,
                             refusedS > 65 ? "at " + std::to_string(refusedS) + ".250s: " + call +
                                                 "was refused for the lock that host-a held"
                                           : "",
                             call + "met the lock of host-a, whose agent ended before it told "
                                    "that master it had started the VM\n");
    }
}

// Whole agents: the first host is partitioned alone and heartbeats on the
// datastore (the check holds so through a full disk), so the master tells
// it from a dead host and a start of its VM refused for its lock is a
// break; but not while the master's own datastore calls fail, as it then
// reads no heartbeat of that host.
TEST(Simulation, AWholeAgentsMasterWhoseDatastoreFailsCannotTellAHostItDoesNotHearFromADeadOne) {
    Sim::Fault full = OnTheFirstHost(Sim::FaultKind::DatastoreFull, 21, 31);
    // Just after the slave's heartbeat file moved: the check holds that it
    // heartbeats on through the full disk, and for a while after it.
    full.startUs += InProcess::kSecond / 4;
    full.hosts.clear();
    const Sim::Fault partition = OnTheFirstHost(Sim::FaultKind::Partition, 40, 200);
    Sim::Fault fail = OnTheFirstHost(Sim::FaultKind::DatastoreFail, 80, 100);
    fail.hosts = {2};  // host-c, the master
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "the master's datastore fails"
                             : "the master reads the datastore");
        std::vector<Sim::Fault> faults{full, partition};
        if (failing) faults.push_back(fail);
        Sim::Simulation simulation(ThreeHosts(faults, 320), Sim::Agents::Whole);
        bool refused = false;
        simulation.vmOwnershipCheck = RefuseAt(simulation, "host-b", 100, 2, refused);
        const Sim::Outcome outcome = simulation.Run();
        ASSERT_TRUE(refused);
        EXPECT_EQ(std::vector<std::string>{"host-a"},
                  simulation.Hosts()->RunningOn("vm-host-a"));
        const std::string call = "a power-on of vm-host-a on host-b, its call out at 98.";
        if (!failing) {
            EXPECT_TRUE(outcome.broken) << Tail(outcome.trace, 40);
            EXPECT_NE(std::string::npos, outcome.broke.find(call)) << outcome.broke;
            continue;
        }
        EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
        const std::string line = LineFrom(outcome.trace, call);
        ASSERT_FALSE(line.empty()) << outcome.trace;
        EXPECT_NE(
            std::string::npos,
            line.find("met the lock of host-a, which its master could not tell from a "
                      "dead host"))
            << line;
    }
}

// Whole agents: the first host's restarted agent checks its VM's power-off
// file while its datastore fails. The VM runs on and is failed over by no
// one, so the failed reads put off no judging: a power-off of it, once the
// datastore is back, is a break from the schedule's settled point.
TEST(Simulation, AWholeAgentsFailedReadOfARunningVmsPowerOffFilePutsOffNoJudging) {
    const Sim::Fault crash = OnTheFirstHost(Sim::FaultKind::AgentCrash, 20, 26);
    const Sim::Fault fail = OnTheFirstHost(Sim::FaultKind::DatastoreFail, 25, 60);
    Sim::Simulation simulation(ThreeHosts({crash, fail}, 100), Sim::Agents::Whole);
    bool off = false;
    simulation.vmOwnershipCheck = PowerOffAt(simulation, "vm-host-a", 95, off);
    const Sim::Outcome outcome = simulation.Run();
    ASSERT_TRUE(off);
    EXPECT_NE(std::string::npos,
              outcome.trace.find("a read of vm-host-a's power-off file failed\n"))
        << Tail(outcome.trace, 40);
    EXPECT_EQ(std::string::npos, outcome.trace.find("vm-host-a judged from"))
        << Tail(outcome.trace, 40);
    ExpectBrokenForTheVmLeftOffFrom(outcome, "vm-host-a", 100);
}

// A slow host service moves no schedule's settled point; the retries it
// causes are those of the VMs it leaves on no host (below).
TEST(Simulation, ASlowHostServiceMovesNoSchedulesSettledPoint) {
    int seen = 0;
    for (uint64_t seed = 1; seed <= 3000 && seen < 5; ++seed) {
        const Sim::Schedule schedule = Sim::DrawSchedule(seed, true);
        int64_t slowEndUs = 0;
        bool method = false;
        for (const Sim::Fault& fault : schedule.faults) {
            if (fault.kind == Sim::FaultKind::HostServiceSlow)
                slowEndUs = std::max(slowEndUs, fault.endUs);
            method = method || fault.kind == Sim::FaultKind::HostServiceMethod;
        }
        if (method || slowEndUs == 0 || slowEndUs != schedule.faultsEndUs) continue;
        ++seen;
        EXPECT_LT(schedule.settledUs, slowEndUs + 200 * InProcess::kSecond) << "seed " << seed;
    }
    EXPECT_EQ(5, seen);
}

// Whole agents: the first host dies while the second's host service is
// slow, and the slowness ends before its VM is failed over. That VM alone
// has a failed start's retry before it is judged; the master and the
// other VMs are judged from the schedule's settled point, as a VM left off
// then shows.
TEST(Simulation, AWholeAgentsSlowHostServicePutsOffTheJudgingOfTheVmsOnNoHostAsItEnds) {
    Sim::Fault death = OnTheFirstHost(Sim::FaultKind::HostDeath, 30, 90);
    death.agentEndsUs = 31 * InProcess::kSecond;
    Sim::Fault slow = OnTheFirstHost(Sim::FaultKind::HostServiceSlow, 20, 40);
    slow.hosts = {1};
    slow.delayUs = 2 * InProcess::kSecond;
    Sim::Simulation simulation(ThreeHosts({death, slow}, 190), Sim::Agents::Whole);
    bool off = false;
    simulation.vmOwnershipCheck = PowerOffAt(simulation, "vm-host-c", 185, off);
    const Sim::Outcome outcome = simulation.Run();
    ASSERT_TRUE(off);
    EXPECT_NE(std::string::npos,
              outcome.trace.find("vm-host-a judged from 240.000s, after the retry of its start"))
        << Tail(outcome.trace, 40);
    EXPECT_EQ(std::string::npos, outcome.trace.find("vm-host-b judged from"));
    EXPECT_EQ(std::string::npos, outcome.trace.find("vm-host-c judged from"));
    ExpectBrokenForTheVmLeftOffFrom(outcome, "vm-host-c", 190);
}

// Whole agents: a start of the first host's VM refused late (a hung host
// service's, its call out while the server had that host out of the
// cluster) for a lock the judge excuses postpones the judging of that VM
// alone, to its retry; a VM left off is a break from the point it is
// judged from: the schedule's settled one for another VM's, the retry's
// for the refused one's.
TEST(Simulation, AWholeAgentsExcusedRefusalPostponesTheJudgingOfItsVmAlone) {
    const struct {
        std::string offVm;
        int64_t judgedS;
    } cases[] = {
        {"vm-host-b", 320},
        {"vm-host-a", 290 + 60 + 80},  // the refusal's time, its backoff, the next pass
    };
    for (const auto& row : cases) {
        const std::string& offVm = row.offVm;
        const int64_t judgedS = row.judgedS;
        SCOPED_TRACE(offVm);
        Sim::Simulation simulation(
            ThreeHosts({OnTheFirstHost(Sim::FaultKind::HostListPush, 40, 200)}, 320),
            Sim::Agents::Whole);
        bool refused = false, off = false;
        // Refused at 290 s, its call out at 100 s.
        simulation.vmOwnershipCheck =
            [refuse = RefuseAt(simulation, "host-b", 290, 190, refused),
             powerOff = PowerOffAt(simulation, offVm, 300, off)] {
                refuse();
                return powerOff();
            };
        const Sim::Outcome outcome = simulation.Run();
        ASSERT_TRUE(refused);
        ASSERT_TRUE(off);
        EXPECT_NE(std::string::npos, outcome.trace.find("its call out at 100.000s,"))
            << Tail(outcome.trace, 40);
        EXPECT_NE(std::string::npos,
                  outcome.trace.find("met the lock of host-a, which its master's host list no "
                                     "longer held as the call went out\n"))
            << Tail(outcome.trace, 40);
        EXPECT_NE(std::string::npos,
                  outcome.trace.find("s, after the retry of its start\n",
                                     outcome.trace.find("vm-host-a judged from 430.")))
            << Tail(outcome.trace, 40);
        ExpectBrokenForTheVmLeftOffFrom(outcome, offVm, judgedS);
    }
}


// Whole agents: the first host dies, and the master's own power-ons fail,
// so its VM goes to the second host; the server takes that host out of the
// cluster while its power-on of the VM is out (the host has not read that it
// left yet, or has and its host service still holds the call). Its host
// service is slow, so the VM comes on there before the host reads it left;
// or it holds the power-on's task until after the master could have started
// the VM elsewhere. The master leaves the VM to that host until the
// execution times out, and the host stops the start it can no longer stand
// by: the VM runs on exactly one host in the end, and no start meets a lock.
TEST(Simulation, AWholeAgentsPowerOnOutAtAHostThatLeavesTheClusterMeetsNoOtherStart) {
    const std::vector<Sim::Fault> restart = ARestartLeftToTheSecondHost(30, 25, 150, 400);
    Sim::Fault slow = OnTheFirstHost(Sim::FaultKind::HostServiceSlow, 20, 400);
    slow.hosts = {1};
    slow.delayUs = 3 * InProcess::kSecond;
    // Released 70 s after the host left, after a placement pass would have
    // started the VM elsewhere.
    Sim::Fault held = OnTheFirstHost(Sim::FaultKind::HostServiceMethod, 20, 270);
    held.hosts = {1};
    held.method = "PowerOnVM_Task";
    held.mode = Sim::MethodMode::Hang;
    const struct {
        const char* name;
        Sim::Fault service;
        int64_t droppedS;  // while the second host's power-on is out
        bool landsFirst;
    } cases[] = {
        {"its power-on lands first", slow, 209, true},
        {"a start elsewhere would come first", held, 200, false},
    };
    const std::string path = "/tarvo/volumes/ds1/vm-host-a/vm-host-a.tqx";
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<Sim::Fault> faults = restart;
        faults.push_back(row.service);
        // Out past the master's own start, which the hold's time-out alone
        // lets come: the host stops on its own what comes on there.
        faults.push_back(TheSecondHostDropped(row.droppedS, 900));
        Sim::Simulation simulation(ThreeHosts(faults, 1000), Sim::Agents::Whole);
        // What the second host's agent has out at its host service as it
        // first reads itself out of its list.
        std::optional<std::set<std::string>> outAsItLeft;
        simulation.vmOwnershipCheck = [&simulation, &outAsItLeft] {
            const InProcess::Host* b = simulation.Cluster()->net.Find("host-b");
            Brix::Cluster::ClusterHostEntry entry;
            if (outAsItLeft || !b || !b->cm || b->cm->GetHostInfo("host-b", entry))
                return std::string();
            outAsItLeft = InProcess::InProcessHosts::Inventory(*b)->PowerOnsOut();
            return std::string();
        };
        const Sim::Outcome outcome = simulation.Run();
        EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
        ASSERT_TRUE(outAsItLeft) << Tail(outcome.trace, 40);
        EXPECT_EQ(std::set<std::string>{path}, *outAsItLeft);
        const size_t drop = outcome.trace.find("the server's host list drops host-b\n");
        ASSERT_NE(std::string::npos, drop) << outcome.trace;
        EXPECT_NE(std::string::npos,
                  outcome.trace.find("vm-host-a's start is left to host-b, which left the "
                                     "cluster\n",
                                     drop))
            << outcome.trace;
        // Its start there shows where a slow host service answers soon.
        const size_t ranThere = outcome.trace.find("vm-host-a runs on host-b\n");
        EXPECT_EQ(row.landsFirst, ranThere != std::string::npos) << outcome.trace;
        // Stopped there, it runs again elsewhere once the hold has timed out,
        // before that host is listed again.
        const double againS = RunsOnAHostAt(outcome.trace, drop, "vm-host-a", "host-b");
        EXPECT_GT(againS, 600) << outcome.trace;
        EXPECT_LT(againS, 900) << outcome.trace;
        EXPECT_EQ(0, simulation.Hosts()->LockedPowerOns()) << outcome.trace;
        EXPECT_EQ(std::string::npos, outcome.trace.find("met the lock")) << outcome.trace;
        EXPECT_EQ(1u, simulation.Hosts()->RunningOn("vm-host-a").size()) << outcome.trace;
    }
}

// Whole agents: the first host dies and the master, whose own
// registrations fail, leaves its VM to the second host, whose host service
// holds the call; then the server takes that host out of the cluster.
// Whatever that host does next, the VM runs again on exactly one host by
// the execution time-out from the removal and a placement pass, and no
// start meets a lock: listed again after its agent restarted, which knows
// nothing of the start, it is sent the start again; listed again through
// its master alone, it never joins, and once the hold is over the master
// (that places the VM on itself) waits for no report of it; held in its
// registration, it says as it leaves that it powers nothing on, and the
// master places the VM anew at once; and a new master keeps the hold,
// whether the master's agent restarts or its host dies.
TEST(Simulation, AWholeAgentsVmLeftToAHostThatLeavesTheClusterRunsAgainOnOneHostInTime) {
    auto held = [](const char* method, int64_t toS) {
        Sim::Fault fault = OnTheFirstHost(Sim::FaultKind::HostServiceMethod, 20, toS);
        fault.hosts = {1};
        fault.method = method;
        fault.mode = Sim::MethodMode::Hang;
        return fault;
    };
    auto crash = [](size_t host, int64_t fromS) {
        Sim::Fault fault = OnTheFirstHost(Sim::FaultKind::AgentCrash, fromS, fromS + 5);
        fault.hosts = {host};
        return fault;
    };
    auto death = [](size_t host, int64_t fromS) {
        Sim::Fault fault = OnTheFirstHost(Sim::FaultKind::HostDeath, fromS, 1000);
        fault.hosts = {host};
        fault.agentEndsUs = (fromS + 1) * InProcess::kSecond;
        return fault;
    };
    Sim::Fault toTheMaster = TheSecondHostDropped(200, 260);
    toTheMaster.masterOnly = true;
    const struct {
        const char* name;
        size_t hosts;  // the last one the master
        std::vector<Sim::Fault> faults;
        int64_t byS;  // the VM runs again by then
        std::vector<std::string> shows;  // the trace holds each, after the drop
    } cases[] = {
        {"listed again after its agent restarted", 4,
         {held("PowerOnVM_Task", 240), TheSecondHostDropped(200, 300), crash(1, 250)}, 360,
         {"agent of host-b crashes", "vm-host-a runs on host-b"}},
        // With three, the VM's host after the hold is its master, whose own
        // failover looks for a host that may run it; the only other host
        // failed it, so its history is cleared at the pass after the hold,
        // and it is placed a wait for resources (60 s) later.
        {"listed again through its master alone", 3,
         {held("PowerOnVM_Task", 210), toTheMaster}, 200 + 480 + 80 + 60,
         {"the server's host list takes host-b, told to its master alone",
          "vm-host-a runs on host-c"}},
        {"held in its registration", 4,
         {held("RegisterVM_Task", 210), held("RegisterVmForFailover_Task", 210),
          TheSecondHostDropped(200, 900)},
         200 + 80, {"vm-host-a's start is left to host-b, which left the cluster"}},
        {"a new master during the hold", 4,
         {held("PowerOnVM_Task", 400), TheSecondHostDropped(200, 900), crash(3, 230)},
         200 + 480 + 80, {"agent of host-d crashes", "host-d: election master"}},
        {"another host master during the hold", 4,
         {held("PowerOnVM_Task", 400), TheSecondHostDropped(200, 900), death(3, 230)},
         200 + 480 + 80, {"agent of host-d stops", "host-c: election master"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The master's registrations fail, so that nothing of its own
        // attempt stays registered with it: the VM's host is then known to
        // it by the second host alone.
        std::vector<Sim::Fault> faults =
            ARestartLeftToTheSecondHost(30, 25, 150, 1000, row.hosts - 1);
        faults[1].method = "RegisterVM_Task";
        faults.push_back(faults[1]);
        faults.back().method = "RegisterVmForFailover_Task";
        faults.insert(faults.end(), row.faults.begin(), row.faults.end());
        Sim::Simulation simulation(ThreeHosts(faults, 1010, row.hosts), Sim::Agents::Whole);
        const Sim::Outcome outcome = simulation.Run();
        EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
        const size_t drop = outcome.trace.find("the server's host list drops host-b\n");
        ASSERT_NE(std::string::npos, drop) << outcome.trace;
        for (const std::string& shown : row.shows)
            EXPECT_NE(std::string::npos, outcome.trace.find(shown, drop))
                << shown << "\n" << outcome.trace;
        EXPECT_LT(outcome.trace.find("vm-host-a runs on"), drop) << outcome.trace;
        const double runsS = RunsOnAHostAt(outcome.trace, drop, "vm-host-a");
        EXPECT_GT(runsS, 200) << outcome.trace;
        EXPECT_LE(runsS, row.byS) << outcome.trace;
        EXPECT_EQ(0, simulation.Hosts()->LockedPowerOns()) << outcome.trace;
        EXPECT_EQ(std::string::npos, outcome.trace.find("met the lock")) << outcome.trace;
        EXPECT_EQ(1u, simulation.Hosts()->RunningOn("vm-host-a").size()) << outcome.trace;
    }
}

// Whole agents, four hosts: as above, the master leaves the first host's VM
// to the second host, whose host service holds the power-on; the server
// takes that host out of the cluster, and its agent restarts before the
// power-on comes on. Its next agent, out of the cluster, knows nothing of
// that start and leaves the VM to run (README.md names it): the master's
// starts once the hold is over meet its lock, which the judge excuses for
// this case, and the VM runs on that host alone.
TEST(Simulation, AWholeAgentsStartALeftHostCarriesOutPastItsAgentMeetsTheMastersStarts) {
    Sim::Fault held = OnTheFirstHost(Sim::FaultKind::HostServiceMethod, 20, 210);
    held.hosts = {1};
    held.method = "PowerOnVM_Task";
    held.mode = Sim::MethodMode::Hang;
    Sim::Fault crash = OnTheFirstHost(Sim::FaultKind::AgentCrash, 205, 208);
    crash.hosts = {1};
    std::vector<Sim::Fault> faults = ARestartLeftToTheSecondHost(30, 25, 150, 1000, 3);
    faults.push_back(held);
    faults.push_back(crash);
    faults.push_back(TheSecondHostDropped(200, 1000));
    Sim::Simulation simulation(ThreeHosts(faults, 1010, 4), Sim::Agents::Whole);
    const Sim::Outcome outcome = simulation.Run();
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    const size_t ran = outcome.trace.find("vm-host-a runs on host-b\n",
                                          outcome.trace.find("agent of host-b starts"));
    ASSERT_NE(std::string::npos, ran) << outcome.trace;
    const std::string line = LineFrom(outcome.trace, "a power-on of vm-host-a on host-");
    ASSERT_FALSE(line.empty()) << outcome.trace;
    EXPECT_NE(std::string::npos,
              line.find("met the lock of host-b, which the server took out of the cluster while "
                        "its host service held the start it carried out after the agent that "
                        "sent it had ended"))
        << line;
    EXPECT_EQ(simulation.Hosts()->RunningOn("vm-host-a"), std::vector<std::string>{"host-b"});
}

// Whole agents, four hosts: a VM whose start its master left to a host the
// server then takes out, and whose power-on that host's service holds, has
// the execution time-out and a placement pass from the removal before it
// is judged, however early the schedule settles, and no more: left off
// once it ran again (powered off cleanly, as its agents take for its
// user's), it is a break from the end of that grant.
TEST(Simulation, AWholeAgentsVmLeftToAHostThatLeftHasTheExecutionTimeOutBeforeItIsJudged) {
    Sim::Fault held = OnTheFirstHost(Sim::FaultKind::HostServiceMethod, 20, 400);
    held.hosts = {1};
    held.method = "PowerOnVM_Task";
    held.mode = Sim::MethodMode::Hang;
    // The first host is back before the schedule settles, and stays out of
    // the VM's way: it is held until the time-out.
    std::vector<Sim::Fault> faults = ARestartLeftToTheSecondHost(30, 25, 150, 250, 3);
    faults.push_back(held);
    faults.push_back(TheSecondHostDropped(200, 900));
    for (const bool leftOff : {false, true}) {
        SCOPED_TRACE(leftOff ? "left off once it ran again" : "it runs again");
        Sim::Simulation simulation(ThreeHosts(faults, 300, 4), Sim::Agents::Whole);
        bool off = false;
        if (leftOff) simulation.vmOwnershipCheck = PowerOffAt(simulation, "vm-host-a", 740, off);
        const Sim::Outcome outcome = simulation.Run();
        const size_t granted =
            outcome.trace.find("vm-host-a's start is left to host-b, which left the cluster\n");
        ASSERT_NE(std::string::npos, granted) << outcome.trace;
        EXPECT_NE(std::string::npos,
                  outcome.trace.find("vm-host-a judged from 760.250s, after the retry of its "
                                     "start\n",
                                     granted))
            << outcome.trace;
        const double runsS = RunsOnAHostAt(outcome.trace, granted, "vm-host-a");
        EXPECT_GT(runsS, 600) << outcome.trace;
        EXPECT_LT(runsS, 740) << outcome.trace;
        if (!leftOff) {
            EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
            continue;
        }
        ASSERT_TRUE(off);
        ExpectBrokenForTheVmLeftOffFrom(outcome, "vm-host-a", 760);
    }
}

// Whole agents: a slave is cut off while its agent stalls, so nothing of it
// reaches the master, which rightly takes it for dead and restarts its VM;
// the VM's lock, which its host still holds, refuses the start. That is not
// a break, and the VM ends on exactly one host once the cluster settles.
TEST(Simulation, AWholeAgentsMasterMeetsTheLockOfAHostItCouldNotTellFromADeadOne) {
    const Sim::Schedule schedule =
        ThreeHosts({OnTheFirstHost(Sim::FaultKind::LinkCut, 30, 100),
                    OnTheFirstHost(Sim::FaultKind::Stall, 32, 90)},
                   200);
    const Sim::Outcome outcome = Sim::Simulation(schedule, Sim::Agents::Whole).Run();
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    const std::string met =
        "met the lock of host-a, which its master could not tell from a dead host";
    EXPECT_NE(std::string::npos, outcome.trace.find(met)) << outcome.trace;
}

// Whole agents: the master is partitioned alone and keeps its datastore's
// lock; the other side's master, which finds the lock held, places none of
// the datastore's VMs. Then the lock holder's host dies, for longer than a
// failover needs, and the lock goes with its power: the survivors' master
// takes it and restarts the dead master's VM before the host comes back.
TEST(Simulation, AWholeAgentsMasterRestartsTheVmOfADeadMasterThatHeldItsDatastore) {
    Sim::Fault partition = OnTheFirstHost(Sim::FaultKind::Partition, 30, 330);
    partition.hosts = {2};  // host-c, the master, alone
    Sim::Fault death = OnTheFirstHost(Sim::FaultKind::HostDeath, 150, 330);
    death.hosts = {2};
    death.agentEndsUs = 151 * InProcess::kSecond;
    // The inventory logs, at the verbose level, each lock state its master's
    // tries find: the survivors' master finds the lock held elsewhere until
    // the holder dies.
    Quillet::Service::Logger* logger = Brix::Inventory::InvtLogger();
    const int32_t level = logger->GetLevel();
    logger->SetLevel(Quillet::Service::Level::Verbose);
    std::optional<KvxTest::LogCapture> log;
    log.emplace();
    const Sim::Outcome outcome =
        Sim::Simulation(ThreeHosts({partition, death}, 430), Sim::Agents::Whole).Run();
    const bool metHeldLock =
        log->Contains("Lock state change to 2 for datastore /tarvo/volumes/ds1");
    // Taken by the first master, then by the survivors' once its holder died.
    const size_t locked = log->Count("Lock state change to 1 for datastore /tarvo/volumes/ds1");
    log.reset();
    logger->SetLevel(level);
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    EXPECT_TRUE(metHeldLock);
    EXPECT_EQ(2u, locked);
    EXPECT_NE(std::string::npos, outcome.trace.find("host-b: election master, state master"))
        << outcome.trace;
    // The VM stays on its host until the death, and runs on a survivor
    // before the host comes back.
    const size_t dies = outcome.trace.find("start host-death host-c");
    ASSERT_NE(std::string::npos, dies) << outcome.trace;
    EXPECT_EQ(outcome.trace.find("vm-host-c runs on "),
              outcome.trace.rfind("vm-host-c runs on ", dies))
        << outcome.trace;
    const size_t died = outcome.trace.find("vm-host-c runs on no host\n", dies);
    ASSERT_NE(std::string::npos, died) << outcome.trace;
    const size_t restarted = outcome.trace.find("vm-host-c runs on host-", died);
    EXPECT_LT(restarted, outcome.trace.find("end host-death", died)) << outcome.trace;
}

// Whole agents hold their datastore's lock as real hosts do: with no fault
// the master proves it at every verification and never lets it go; a
// datastore that fails for every host is what makes a verification fail.
TEST(Simulation, AWholeAgentsMasterKeepsItsDatastoreLockUntilTheDatastoreFails) {
    // The lines are the cluster's, whose logger keeps a level of its own.
    Quillet::Service::Logger& logger = *Brix::Cluster::GetClusterLogger();
    const int32_t level = logger.GetLevel();
    logger.SetLevel(Quillet::Service::Level::Verbose);
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the datastore fails" : "no fault");
        Sim::Fault fault = OnTheFirstHost(Sim::FaultKind::DatastoreFail, 60, 130);
        fault.hosts.clear();
        KvxTest::LogCapture log;
        const Sim::Outcome outcome =
            Sim::Simulation(ThreeHosts(fails ? std::vector<Sim::Fault>{fault}
                                             : std::vector<Sim::Fault>{},
                                       230),
                            Sim::Agents::Whole)
                .Run();
        EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
        EXPECT_EQ(0u, log.Count("Failed to open")) << log.Get();
        EXPECT_EQ(fails, log.Count("Couldn't verify lock for /tarvo/volumes/ds1") > 0);
        EXPECT_EQ(fails, log.Count("Releasing datastore /tarvo/volumes/ds1") > 0);
    }
    logger.SetLevel(level);
}

// Whole agents: a slave's heartbeat datastore fails its I/O (EIO) for six
// seconds, a little more than a beat, and just as it answers again the
// slave is partitioned from the others for longer than its master needs to
// declare a silent host dead. Its heartbeat moves on again within a beat of
// the datastore answering, so its master reads it alive through the
// partition: nothing is declared dead and no power-on meets its lock.
TEST(Simulation, AWholeAgentsSlaveWhoseHeartbeatWriteFailedOnceStaysAliveThroughAPartition) {
    // The lines are the cluster's, whose logger keeps a level of its own.
    Quillet::Service::Logger& logger = *Brix::Cluster::GetClusterLogger();
    const int32_t level = logger.GetLevel();
    logger.SetLevel(Quillet::Service::Level::Info);
    KvxTest::LogCapture log;
    const Sim::Schedule schedule =
        ThreeHosts({OnTheFirstHost(Sim::FaultKind::DatastoreFail, 60, 66),
                    OnTheFirstHost(Sim::FaultKind::Partition, 66, 91)},
                   180);
    Sim::Simulation simulation(schedule, Sim::Agents::Whole);
    int failed = 0;
    simulation.vmOwnershipCheck = [&] {
        failed = simulation.Cluster()->storage.Failed("host-a");
        return std::string();
    };
    const Sim::Outcome outcome = simulation.Run();
    logger.SetLevel(level);
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    ASSERT_NE(std::string::npos, outcome.trace.find("start partition host-a")) << outcome.trace;
    // The fault really failed host-a's heartbeat I/O.
    EXPECT_GT(failed, 0);
    EXPECT_TRUE(log.Contains("/host-a-hb failed: Input/output error")) << log.Get();
    EXPECT_EQ(std::string::npos, outcome.trace.find("reports host-a dead")) << outcome.trace;
    EXPECT_EQ(std::string::npos, outcome.trace.find("met the lock of host-a")) << outcome.trace;
    EXPECT_EQ(std::string::npos, outcome.trace.find("vm-host-a runs on host-b")) << outcome.trace;
    EXPECT_EQ(std::string::npos, outcome.trace.find("vm-host-a runs on host-c")) << outcome.trace;
}

// Whole agents: a slave is partitioned from the others, the server pushes a
// host list without it meanwhile, and the partition heals. Its agent, master
// of the old list on its own side, never had the new list over a connection
// to the master; the master, hearing its datagrams from outside its list,
// tells it, and the host leaves the election, as when it reads such a list:
// no longer a master, it tries no lock of the datastore. Once the server adds
// it again it rejoins.
TEST(Simulation, AWholeAgentsHostRemovedWhilePartitionedLeavesTheElectionOnceItHeals) {
    Sim::Fault partition = OnTheFirstHost(Sim::FaultKind::Partition, 30, 90);
    const Sim::Fault dropped = OnTheFirstHost(Sim::FaultKind::HostListPush, 50, 220);
    Quillet::Service::Logger& logger = *Brix::Cluster::GetClusterLogger();
    const int32_t level = logger.GetLevel();
    logger.SetLevel(Quillet::Service::Level::Info);
    KvxTest::LogCapture log;
    Sim::Simulation simulation(ThreeHosts({partition, dropped}, 320), Sim::Agents::Whole);
    bool masterWhileRemoved = false, left = false;
    simulation.vmOwnershipCheck = [&] {
        InProcess::InProcessCluster& cluster = *simulation.Cluster();
        const int64_t now = cluster.scheduler.NowUs() - 1'000 * InProcess::kSecond;
        const InProcess::Host& host = *cluster.net.hosts[0];
        // A minute after the heal, until the server takes it back.
        if (host.cm && now > 150 * InProcess::kSecond && now < 220 * InProcess::kSecond) {
            using Brix::Cluster::ElectionState;
            const ElectionState state = host.cm->GetElection()->GetState();
            masterWhileRemoved = masterWhileRemoved || state == ElectionState::Master ||
                                 host.cm->GetCurState() == ElectionState::Master;
            left = left || state == ElectionState::Uninitialized;
        }
        return std::string();
    };
    const Sim::Outcome outcome = simulation.Run();
    logger.SetLevel(level);
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    EXPECT_TRUE(log.Contains("Telling host host-a @ ")) << log.Get();
    // The list went out while host-a was partitioned.
    const size_t cut = outcome.trace.find("start partition host-a");
    const size_t drop = outcome.trace.find("the server's host list drops host-a");
    const size_t healed = outcome.trace.find("end partition");
    ASSERT_NE(std::string::npos, drop) << outcome.trace;
    ASSERT_LT(cut, drop);
    ASSERT_LT(drop, healed);
    EXPECT_FALSE(masterWhileRemoved) << outcome.trace;
    EXPECT_TRUE(left) << outcome.trace;
}

// Whole agents: a slave is cut off while its agent stalls, and its master
// takes it for dead; the master's own lumd hangs, so the dead host's VM goes
// to the third host, whose slow lumd holds the failover's calls. The host
// taken for dead answers again, with its VM running, long before those calls
// end: the master withdraws the VM from the slave, which powers nothing on
// over the lock of the host that runs it and undoes its registration.
TEST(Simulation, AWholeAgentsSlaveHeldInASlowLumdPowersNothingOnOnceTheDeadHostIsBack) {
    Sim::Fault hang = OnTheFirstHost(Sim::FaultKind::HostServiceHang, 20, 150);
    hang.hosts = {2};
    Sim::Fault slow = OnTheFirstHost(Sim::FaultKind::HostServiceSlow, 40, 150);
    slow.hosts = {1};
    slow.delayUs = 12 * InProcess::kSecond;
    const Sim::Schedule schedule =
        ThreeHosts({hang, OnTheFirstHost(Sim::FaultKind::LinkCut, 30, 70),
                    OnTheFirstHost(Sim::FaultKind::Stall, 32, 66), slow},
                   300);
    const Sim::Outcome outcome = Sim::Simulation(schedule, Sim::Agents::Whole).Run();
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    EXPECT_NE(std::string::npos, outcome.trace.find("host-c reports host-a dead\n"))
        << outcome.trace;
    EXPECT_EQ(std::string::npos, outcome.trace.find("vm-host-a runs on host-b"))
        << outcome.trace;
}

// Whole agents: the master takes a cut, stalled slave for dead, and would
// start its VM on itself (the third host's lumd hangs, from when the slaves
// have long reported); just before, the master's own process stalls for
// longer than its host time-out while its datastore fails. Meanwhile the
// slave comes back and the others elect it master. The master, running
// again on what it knew before, powers the VM on only once it has seen its
// cluster anew: not over the lock of the host that is back.
TEST(Simulation, AWholeAgentsMasterThatStalledPowersOnOnlyOnceItSeesItsClusterAgain) {
    Sim::Fault hang = OnTheFirstHost(Sim::FaultKind::HostServiceHang, 140, 300);
    hang.hosts = {1};
    Sim::Fault stalled = OnTheFirstHost(Sim::FaultKind::Stall, 0, 0);
    stalled.hosts = {2};  // host-c, the master
    stalled.startUs = 179'900'000;  // without it, the power-on goes out at 180.06 s
    stalled.endUs = stalled.startUs + 29'500'000;
    Sim::Fault failing = stalled;
    failing.kind = Sim::FaultKind::DatastoreFail;
    Sim::Fault cut = OnTheFirstHost(Sim::FaultKind::LinkCut, 150, 0);
    cut.endUs = stalled.startUs + 2 * InProcess::kSecond;
    Sim::Fault still = OnTheFirstHost(Sim::FaultKind::Stall, 152, 0);
    still.endUs = stalled.startUs + InProcess::kSecond;
    const Sim::Outcome outcome =
        Sim::Simulation(ThreeHosts({hang, cut, still, stalled, failing}, 420), Sim::Agents::Whole)
            .Run();
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    const size_t dead = outcome.trace.find("host-c reports host-a dead\n");
    ASSERT_NE(std::string::npos, dead) << outcome.trace;
    EXPECT_NE(std::string::npos, outcome.trace.find("host-a: election master", dead))
        << outcome.trace;
    EXPECT_EQ(std::string::npos, outcome.trace.find("vm-host-a runs on host-c")) << outcome.trace;
}

// Whole agents: the master's lumd hangs while a host dies, so the dead
// host's VM goes to the slave whose lumd is slow (10 s an answer) and runs
// there; then, before that lumd has answered the power-on, it hangs, and
// the master's agent restarts. The slave reports the VM off, but also the
// power-on its lumd has not answered: the new master starts the VM nowhere
// else, and it runs on that slave alone once the hang ends.
TEST(Simulation, AWholeAgentsRestartedMasterStartsNoVmThatASlaveWhoseLumdHangsMayRun) {
    Sim::Fault slow = OnTheFirstHost(Sim::FaultKind::HostServiceSlow, 100, 266);
    slow.hosts = {1};
    slow.delayUs = 10 * InProcess::kSecond;
    Sim::Fault own = OnTheFirstHost(Sim::FaultKind::HostServiceHang, 140, 200);
    own.hosts = {2};
    Sim::Fault death = OnTheFirstHost(Sim::FaultKind::HostDeath, 130, 400);
    death.agentEndsUs = 131 * InProcess::kSecond;
    // Just after the VM came on there, at 265.25 s.
    Sim::Fault hang = OnTheFirstHost(Sim::FaultKind::HostServiceHang, 266, 416);
    hang.hosts = {1};
    Sim::Fault crash = OnTheFirstHost(Sim::FaultKind::AgentCrash, 286, 291);
    crash.hosts = {2};
    const Sim::Outcome outcome =
        Sim::Simulation(ThreeHosts({slow, own, death, hang, crash}, 600), Sim::Agents::Whole)
            .Run();
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    const size_t ran = outcome.trace.find("vm-host-a runs on host-b\n");
    ASSERT_NE(std::string::npos, ran) << outcome.trace;
    EXPECT_LT(ran, outcome.trace.find("agent of host-c crashes")) << outcome.trace;
    EXPECT_NE(std::string::npos, outcome.trace.find("host-c reports host-b live", ran))
        << outcome.trace;
    EXPECT_EQ(std::string::npos, outcome.trace.find("vm-host-a runs on host-c")) << outcome.trace;
}

// Whole agents: the master is cut off and finds itself isolated; its lumd
// hangs before the isolation response's power-off goes out, and holds it.
// The cut ends, the other side's master crashes, and the host is master
// again when the hang ends and lumd carries the power-off out: a response
// of the agent's own, not a user's power-off, so the VM runs again there.
TEST(Simulation, AWholeAgentsIsolationResponseALumdCarriesOutAfterTheIsolationLeavesItsVmToRun) {
    Sim::Fault cut = OnTheFirstHost(Sim::FaultKind::LinkCut, 20, 110);
    cut.hosts = {2};  // host-c, the master
    Sim::Fault hang = OnTheFirstHost(Sim::FaultKind::HostServiceHang, 50, 200);
    hang.hosts = {2};
    Sim::Fault crash = OnTheFirstHost(Sim::FaultKind::AgentCrash, 115, 140);
    crash.hosts = {1};  // host-b, the other side's master
    std::string policy;
    const Sim::Outcome outcome = RunWithAModulesLog({cut, hang, crash}, 330, policy,
                                                        Brix::Policies::GetPolicyLogger());
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    // The power-off the isolation policy sent completed once it was over.
    const size_t isolated = policy.find("Host isolated is true");
    const size_t over = policy.find("Host isolated is false", isolated);
    ASSERT_NE(std::string::npos, over) << policy;
    EXPECT_NE(std::string::npos,
              policy.find("Power off vm /tarvo/volumes/ds1/vm-host-c/vm-host-c.tqx completed",
                          over))
        << policy;
    const size_t master = outcome.trace.find("host-c: election master, state master",
                                             outcome.trace.find("end link-cut"));
    ASSERT_NE(std::string::npos, master) << outcome.trace;
    const size_t off = outcome.trace.find("vm-host-c runs on no host\n", master);
    ASSERT_NE(std::string::npos, off) << outcome.trace;
    EXPECT_LT(outcome.trace.find("end host-service-hang"), off) << outcome.trace;
    EXPECT_NE(std::string::npos, outcome.trace.find("vm-host-c runs on host-", off))
        << outcome.trace;
}

// Whole agents: a slave is cut off and finds itself isolated; its lumd holds
// the isolation response's power-off (its task). The cut ends, and the
// slave's agent crashes and starts again while lumd still holds it; then
// lumd carries it out. The new agent first sees the VM running, finds the
// power-off file its former process wrote, and takes the power-off for that
// response, not a user's: the VM runs again, on one host.
TEST(Simulation, AWholeAgentsIsolationResponseCarriedOutAfterTheAgentRestartedLeavesItsVmToRun) {
    const Sim::Fault cut = OnTheFirstHost(Sim::FaultKind::LinkCut, 20, 140);
    Sim::Fault hang = OnTheFirstHost(Sim::FaultKind::HostServiceMethod, 30, 190);
    hang.method = "PowerOffVM_Task";
    hang.mode = Sim::MethodMode::Hang;
    const Sim::Fault crash = OnTheFirstHost(Sim::FaultKind::AgentCrash, 150, 155);
    Quillet::Service::Logger& policies = *Brix::Policies::GetPolicyLogger();
    Quillet::Service::Logger& inventory = *Brix::Inventory::InvtLogger();
    const int32_t policyLevel = policies.GetLevel();
    const int32_t inventoryLevel = inventory.GetLevel();
    policies.SetLevel(Quillet::Service::Level::Verbose);
    inventory.SetLevel(Quillet::Service::Level::Verbose);
    std::optional<KvxTest::LogCapture> log;
    log.emplace();
    Sim::Simulation simulation(ThreeHosts({cut, hang, crash}, 330), Sim::Agents::Whole);
    std::optional<size_t> heldAtCrash;
    simulation.vmOwnershipCheck = [&] {
        if (!heldAtCrash && !simulation.Cluster()->net.hosts[0]->cm)
            heldAtCrash = simulation.Hosts()->Of("host-a").GetInventory().HeldTaskCount();
        return std::string();
    };
    const Sim::Outcome outcome = simulation.Run();
    const std::string text = log->Get();
    log.reset();
    policies.SetLevel(policyLevel);
    inventory.SetLevel(inventoryLevel);
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    const std::string vm = "/tarvo/volumes/ds1/vm-host-a/vm-host-a.tqx";
    // The response's power-off went out while host-a was isolated, and lumd
    // held it through the agent's restart: the agent that sent it never
    // heard it end.
    const size_t isolated = text.find("Host isolated is true");
    ASSERT_NE(std::string::npos, isolated) << text;
    const size_t sent = text.find("Powering off " + vm, isolated);
    ASSERT_NE(std::string::npos, sent) << text;
    EXPECT_LT(sent, text.find("Host isolated is false", isolated)) << text;
    EXPECT_EQ(heldAtCrash, std::optional<size_t>(1));
    EXPECT_EQ(std::string::npos, text.find("Power off vm " + vm + " completed")) << text;
    // The new agent found the file and took the power-off for the response.
    const size_t stands = text.find("Power off file of vm " + vm + " stands", sent);
    ASSERT_NE(std::string::npos, stands) << text;
    EXPECT_NE(std::string::npos,
              text.find("Power off of vm " + vm + " taken for this agent's isolation response",
                        stands))
        << text;
    EXPECT_EQ(std::string::npos, text.find("assuming user power off")) << text;
    EXPECT_EQ(std::string::npos, text.find("Requesting unprotect")) << text;
    // In that order: the cut ended, the agent started again, lumd carried
    // the power-off out, and only then was the VM off, until it ran again.
    const size_t healed = outcome.trace.find("end link-cut");
    const size_t restarted = outcome.trace.find("agent of host-a starts\n", healed);
    ASSERT_NE(std::string::npos, restarted) << outcome.trace;
    const size_t released = outcome.trace.find("end host-service-method", restarted);
    ASSERT_NE(std::string::npos, released) << outcome.trace;
    const size_t off = outcome.trace.find("vm-host-a runs on no host\n");
    ASSERT_NE(std::string::npos, off) << outcome.trace;
    EXPECT_LT(released, off) << outcome.trace;
    EXPECT_NE(std::string::npos, outcome.trace.find("vm-host-a runs on host-", off))
        << outcome.trace;
}

// Whole agents: a slave is cut off and finds itself isolated, its response's
// power-off file written and the power-off held in its lumd; its agent
// crashes and starts again, and first sees the VM running with the file
// standing. Its user's power-off within the task time-out of that sight is
// taken for the response's, and the VM runs again. After it, it is the
// user's, though the file still stands (its removal at the window's end
// failed with the datastore): a start of the VM then is a break.
TEST(Simulation, AWholeAgentsUsersPowerOffIsTakenForAnIsolationResponsesOnlyWithinTheTaskTimeOut) {
    const Sim::Fault cut = OnTheFirstHost(Sim::FaultKind::LinkCut, 20, 140);
    Sim::Fault hang = OnTheFirstHost(Sim::FaultKind::HostServiceMethod, 30, 3000);
    hang.method = "PowerOffVM_Task";
    hang.mode = Sim::MethodMode::Hang;
    const Sim::Fault crash = OnTheFirstHost(Sim::FaultKind::AgentCrash, 150, 155);
    // Around the window's end: the task time-out (2,400 s by default) after
    // the first sight at 155.25 s.
    const Sim::Fault failing = OnTheFirstHost(Sim::FaultKind::DatastoreFail, 2530, 2600);
    const struct {
        int64_t offS, settledS;
        int64_t startedS;  // by the test, after the user's power-off; 0: not
    } cases[] = {
        {300, 400, 0},
        {2620, 2700, 2650},
    };
    for (const auto& row : cases) {
        const int64_t startedS = row.startedS;
        SCOPED_TRACE("powered off at " + std::to_string(row.offS) + " s");
        Sim::Fault off = OnTheFirstHost(Sim::FaultKind::UserPowerOff, row.offS, row.offS);
        off.endUs += InProcess::kStep;
        Sim::Simulation simulation(ThreeHosts({cut, hang, crash, failing, off}, row.settledS),
                                   Sim::Agents::Whole);
        bool on = false, fileStood = false;
        simulation.vmOwnershipCheck = [&simulation, startedS, offS = row.offS, &on, &fileStood] {
            InProcess::InProcessCluster& cluster = *simulation.Cluster();
            const int64_t now = cluster.scheduler.NowUs() - 1'000 * InProcess::kSecond;
            if (now == (offS - 1) * InProcess::kSecond) {
                std::lock_guard<std::mutex> hold(cluster.storage.lock);
                fileStood = cluster.storage.nodes.count(
                                cluster.datastore + "/vm-host-a/" +
                                Brix::Cluster::ClusterDatastore::kPowerOffFileName) != 0;
            }
            if (startedS && !on && now >= startedS * InProcess::kSecond) {
                on = true;
                simulation.Hosts()->Of("host-a").GetInventory().PowerVm("vm-host-a", true);
            }
            return std::string();
        };
        const Sim::Outcome outcome = simulation.Run();
        EXPECT_TRUE(fileStood) << Tail(outcome.trace, 40);
        if (startedS) {
            ASSERT_TRUE(on);
        }
        ExpectBrokeOrExcused(
            outcome,
            startedS ? "at 2650.250s: vm-host-a runs again on host-a after its user powered it off"
                     : "",
            "300.000s vm-host-a's power-off file, left before the agent of host-a started, "
            "stands, 144.750s after that agent first saw it running\n");
        if (startedS) continue;
        EXPECT_NE(std::string::npos,
                  outcome.trace.find("its user's power-off taken for an isolation response's\n"))
            << Tail(outcome.trace, 40);
    }
}

// Whole agents: a slave is cut off and finds itself isolated, its host
// service 5 s slow; its user powers its VM off after the isolation response
// listed the VM and before the response wrote the VM's power-off file. The
// response writes no file for a VM that no longer runs on its host: a file
// would stand until the power-off the slow host service holds failed, and
// the master, finding the VM off cleanly with the file, would restart it.
TEST(Simulation, AWholeAgentsVmItsUserPoweredOffBeforeTheIsolationResponsesFileStaysOff) {
    const Sim::Fault cut = OnTheFirstHost(Sim::FaultKind::LinkCut, 20, 200);
    Sim::Fault slow = OnTheFirstHost(Sim::FaultKind::HostServiceSlow, 30, 200);
    slow.delayUs = 5 * InProcess::kSecond;
    // The response lists the VMs at 75.25 s and, its lock check answered,
    // would write the file at 110.25 s.
    Sim::Fault off = OnTheFirstHost(Sim::FaultKind::UserPowerOff, 90, 90);
    off.endUs += InProcess::kStep;
    Quillet::Service::Logger& policies = *Brix::Policies::GetPolicyLogger();
    const int32_t level = policies.GetLevel();
    policies.SetLevel(Quillet::Service::Level::Verbose);
    std::optional<KvxTest::LogCapture> log;
    log.emplace();
    Sim::Simulation simulation(ThreeHosts({cut, slow, off}, 300), Sim::Agents::Whole);
    std::string atPowerOff;  // the policy's log as the user powered the VM off
    simulation.vmOwnershipCheck = [&] {
        if (atPowerOff.empty() &&
            simulation.Cluster()->scheduler.NowUs() - 1'000 * InProcess::kSecond >=
                90 * InProcess::kSecond)
            atPowerOff = log->Get();
        return std::string();
    };
    const Sim::Outcome outcome = simulation.Run();
    const std::string text = log->Get();
    log.reset();
    policies.SetLevel(level);
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    ASSERT_NE(std::string::npos,
              outcome.trace.find("90.000s vm-host-a is powered off by its user on host-a\n"))
        << outcome.trace;
    const std::string vm = "/tarvo/volumes/ds1/vm-host-a/vm-host-a.tqx";
    EXPECT_NE(std::string::npos, atPowerOff.find("VM " + vm + " isolation response powerOff"))
        << atPowerOff;
    EXPECT_EQ(std::string::npos, atPowerOff.find("Issuing lock check")) << atPowerOff;
    EXPECT_NE(std::string::npos,
              text.find("VM " + vm + " is no longer powered on. Ignored for host isolation"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("Creating power-off file for " + vm)) << text;
    EXPECT_EQ(std::string::npos,
              outcome.trace.find("vm-host-a runs on host-",
                                 outcome.trace.find("90.000s vm-host-a")))
        << outcome.trace;
}

// Whole agents: the master's lumd holds its power-ons; a host dies and the
// master places the host's VM on itself, then its agent crashes while lumd
// still holds the call. The new master, told of no power-on under way,
// restarts the VM, and lumd carries the held one out after that: the lock
// refuses it. No agent knows of a call its host service holds for an agent
// gone (README.md): the refusal is no break, and the trace names why.
TEST(Simulation, AWholeAgentsPowerOnHeldPastItsAgentsEndMeetsTheLockOfTheRestart) {
    Sim::Fault hang = OnTheFirstHost(Sim::FaultKind::HostServiceMethod, 20, 200);
    hang.hosts = {2};  // host-c, the master
    hang.method = "PowerOnVM_Task";
    hang.mode = Sim::MethodMode::Hang;
    Sim::Fault death = OnTheFirstHost(Sim::FaultKind::HostDeath, 30, 150);
    death.agentEndsUs = 31 * InProcess::kSecond;
    Sim::Fault crash = OnTheFirstHost(Sim::FaultKind::AgentCrash, 70, 80);
    crash.hosts = {2};
    const Sim::Outcome outcome =
        Sim::Simulation(ThreeHosts({hang, death, crash}, 330), Sim::Agents::Whole).Run();
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    const size_t crashed = outcome.trace.find("agent of host-c crashes\n");
    const size_t restarted = outcome.trace.find("vm-host-a runs on host-b\n", crashed);
    ASSERT_NE(std::string::npos, restarted) << outcome.trace;
    const size_t met = outcome.trace.find("a power-on of vm-host-a on host-c, its call out at ");
    ASSERT_NE(std::string::npos, met) << outcome.trace;
    EXPECT_LT(restarted, met) << outcome.trace;
    const std::string line = outcome.trace.substr(met, outcome.trace.find('\n', met) - met);
    EXPECT_NE(std::string::npos,
              line.find("met the lock of host-b, which started the VM after the agent that made "
                        "the call had ended"))
        << line;
    // The call went out from the agent that crashed.
    const std::string at = line.substr(line.find(" at ") + 4);
    EXPECT_LT(std::stod(at), 70.0) << line;
}

// Whole agents: a user powers host-b's VM off at 60 s, and host-b's agent
// crashes at 80 s; at 100 s host-b's service carries out a power-on of the
// VM that it held, its call out before the crash. One sent before the
// power-off lands with no agent to know of it, and the power-off freed the
// lock that would have refused it (README.md): no break, and the trace
// names why. One sent after it, by an agent that could know the VM off, is
// a break like any other start of a VM its user powered off.
TEST(Simulation, AWholeAgentsPowerOnHeldPastItsAgentsEndIsExcusedOnlyIfSentBeforeTheUsersPowerOff) {
    Sim::Fault off = OnTheFirstHost(Sim::FaultKind::UserPowerOff, 60, 60);
    off.endUs += InProcess::kStep;
    off.hosts = {1};
    Sim::Fault crash = OnTheFirstHost(Sim::FaultKind::AgentCrash, 80, 85);
    crash.hosts = {1};
    for (const int64_t calledS : {55, 65}) {
        SCOPED_TRACE("its call out at " + std::to_string(calledS) + " s");
        Sim::Simulation simulation(ThreeHosts({off, crash}, 200), Sim::Agents::Whole);
        bool on = false;
        simulation.vmOwnershipCheck = [&simulation, calledS, &on] {
            const int64_t now =
                simulation.Cluster()->scheduler.NowUs() - 1'000 * InProcess::kSecond;
            if (on || now < 100 * InProcess::kSecond) return std::string();
            on = true;
            Lumdsim::Inventory& lumd = simulation.Hosts()->Of("host-b").GetInventory();
            lumd.PowerVm("vm-host-b", true);
            const Ref<Lumdsim::VmObject> vm = lumd.FindVm("vm-host-b");
            std::lock_guard<std::mutex> hold(lumd.mutex);
            vm->poweredOnCalledUs -= now - calledS * InProcess::kSecond;
            return std::string();
        };
        const Sim::Outcome outcome = simulation.Run();
        ASSERT_TRUE(on);
        EXPECT_NE(std::string::npos, outcome.trace.find("80.000s agent of host-b crashes\n"))
            << Tail(outcome.trace, 40);
        ExpectBrokeOrExcused(
            outcome,
            calledS > 60 ? "at 100.250s: vm-host-b runs again on host-b after its user powered it off"
                         : "",
            "vm-host-b runs again on host-b, by a power-on whose call went out at 55.000s from an "
            "agent of that host that ended before it was carried out\n");
    }
}

// Whole-agent seeds that found a fault, kept: in 10, a new master's
// inventory dropped the complete states its first slaves sent while its own
// step to master still waited on its update queue, took their later host
// records for their reports, and restarted the VMs they ran. 26 has a slave
// fetch an object from a peer that is not its master, which went out on a
// socket of the process's and reported on a pool thread, racing the agents'
// scheduler (and crashing it, at times); it now connects over the agent's
// network. 204 and 248 have a host cut off, or partitioned alone, fail over
// VMs of a host whose datastore heartbeats hung: with no isolation address
// the cut host never found itself isolated, as a real one, whose gateway
// stops answering, does. 203 and 517 break with a host whose lumd hangs or
// resets still taking VMs and keeping its failover commands: 517's master
// places a stalled slave's VM on itself while its lumd hangs, and powers it
// on as the hang ends, over the lock of the host where it still runs.
// In 208 and 542 a master fails before it writes the protected list; the
// next master holds the pushed metadata's version, fetched without its
// protection list, and refused the server's same version again: the
// server's pushes now carry higher versions, as its changes do. 90 has
// slaves say hello to a new master before its main loop took up Master:
// they were closed, took it for their master's loss and started over, and a
// failover raced the churn over a running VM's lock. With that mended, 203
// has a stalled slave declared dead and then partitioned as it runs again:
// its report from while it was live still counted, and its VM, which no
// host then held, was placed before its power-on list was read.
// 1597 has a slave say hello to a candidate, which keeps the hello until it
// is master: its main loop took that for work and never waited, and spun
// (on simulated time, the clock stood still). In 2387 a step parked inside
// an operation and left it the thread's current one; a timer of another
// agent's took it for its own after it had ended. 8092 has a slave cut
// off and then stalled: taken dead once its datastore heartbeats stopped, it
// answered pings again, and the VM it ran, taken off its record, was failed
// over onto another host, which its lock refused. In 7221 the master loses
// its host just after the server protected the VMs and is elected again;
// the server, which protects every new master, did not protect it again,
// and the lost VM stayed lost. 13039 has a cut master find itself isolated
// as its host service resets: its policies stopped listening while its
// cluster manager restarted, the isolation ended unheard, and its isolation
// response powered its VM off once the cluster had settled. 18786 has a
// slave cut off while every host's storage fails, then stalled: its master,
// whose heartbeat reads waited out its I/O retry time, declared it dead on
// pings it had given up on a minute before, though its host answered them
// again, and restarted its VM over its lock. 5468 breaks with a host whose
// lumd was slow keeping its failover commands (the fix of 203 and 517 taken
// out, before 18786's): after a partition, that master powered a dead host's
// VM on over the lock of the host the other side's master had restarted it on.
// In 10812 the simulation's fault: a master whose host died kept its
// protected list's lock with its ended agent, so no later master but one on
// that host could take the datastore, and the dead host's VM was never
// restarted. 17886 breaks with a slave's host record counted as its VM
// report before its VMs were loaded from lumd: the slave rejoined as its
// lumd reset, and its VM, of which the master then knew no host, was
// restarted over its lock.
// A kept whole-agent seed and the mend it guards: run as it was found
// (without VM faults, or with those drawn then), and again with the whole
// draw where its schedule draws more or other faults with it.
struct Kept {
    uint64_t seed;
    const char* guards;
};
void RunKept(const std::vector<Kept>& kept, Sim::Model model,
             Sim::VmFaults asFound = Sim::VmFaults::None) {
    auto drawn = [model](uint64_t seed, Sim::VmFaults vms) {
        std::vector<std::pair<Sim::FaultKind, int64_t>> faults;
        for (const Sim::Fault& fault : Sim::DrawSchedule(seed, true, model, vms).faults)
            faults.emplace_back(fault.kind, fault.blinkUs);
        return faults;
    };
    for (const Kept& row : kept) {
        SCOPED_TRACE(row.guards);
        RunSeed(row.seed, Sim::Agents::Whole, model, asFound);
        if (asFound != Sim::VmFaults::Drawn &&
            drawn(row.seed, Sim::VmFaults::Drawn) != drawn(row.seed, asFound))
            RunSeed(row.seed, Sim::Agents::Whole, model, Sim::VmFaults::Drawn);
    }
}

// Each under the first model's schedule, with the mend it guards.
TEST(Simulation, WholeAgentSeedsThatFoundFaults) {
    RunKept({
        {10, "a new master's inventory keeps the complete states sent while it steps up"},
        {26, "a slave's fetch from a peer goes over its agent's network"},
        {90, "a hello before the master's main loop took up Master is kept"},
        {203, "a host whose lumd hangs takes no failover; a slave taken dead, then "
              "unreachable, holds its VM"},
        {204, "a cut host pings the gateway as its isolation address (harness)"},
        {208, "the server's pushes carry higher metadata versions (harness)"},
        {248, "a cut host pings the gateway as its isolation address (harness)"},
        {517, "a host whose lumd hangs keeps no failover command"},
        {542, "the server's pushes carry higher metadata versions (harness)"},
        {1597, "a candidate that keeps a hello still waits in its main loop"},
        {2387, "a parked run takes its operation along (harness)"},
        {5468, "a host whose lumd was slow keeps no failover command"},
        {7221, "a master elected again is protected again (harness)"},
        // It breaks no more without its mend, which
        // Inventory.ASlaveTakenBackHoldsAVmOnNoHostUntilItReportsAgain guards.
        {8092, "a host taken dead counts as not having reported"},
        {10812, "an ended agent's view holds no lock (harness)"},
        {13039, "the isolation policy, enabled, takes the isolation the manager holds"},
        {17886, "a slave's VMs count as reported only once loaded from lumd"},
        {18786, "a slave pinged long ago is pinged again before it is declared dead"},
        {51589, "a VM registered only where it is off waits for a host that has not reported"},
        {51790, "a failover sends no power-on once another host reports the VM running"},
        {62121, "a VM registered only where it is off waits for a host that has not reported"},
        {75780, "a VM whose failover host cannot be reached is placed again at once"},
        {86871, "a slave's records sent before its hello was taken are held for it; a late "
                "confirm of the master left confirms nothing"},
        {89975, "a VM whose failover host cannot be reached is placed again at once"},
        {94707, "a VM registered only where it is off waits for a host that has not reported"},
        {102452, "a VM whose failover host cannot be reached is placed again at once"},
        {116580, "a failover sends no power-on once another host reports the VM running"},
        {120055, "a slave takes its master's command on the connection just made to it"},
        {137271, "a VM registered only where it is off waits for a host that has not reported"},
        {151170, "a VM whose failover host cannot be reached is placed again at once"},
        {151210, "a failover sends no power-on for a master that is no longer the master"},
        {155309, "a VM registered only where it is off waits for a host that has not reported"},
    }, Sim::Model::First);
}

// Whole-agent seeds that found a fault under the widened model, with the
// mend each guards. In 179 a master's start of a dead host's VM met the
// lock of that host, whose agent was down behind lost pings; its pings
// answered again, and the VM, on no host the master knew, waited for that
// host's report, but the placement manager's retry of the failed start, due
// 60 s later, placed it over the lock all the same; it breaks so without the
// policy's withdrawal of a held VM from placement, as 10572 does. In 12323
// no pass of the policy's saw the VM again, and the retry itself must wait
// for that host's report. In 15930 and 81678 a master placed a dead host's
// VM on itself; while its slow or hung lumd held the calls before the
// power-on, that host answered pings again, and the power-on met its lock.
// In 25994 a master's start of a VM waited in a slow lumd, and was withdrawn,
// while the master placed a second VM; that placement switched engines (the
// remote one could not be reached), which forgot every VM's attempts, the
// running one too, so the start's failure found no attempt to end and the VM
// stayed being placed, on no host, until the execution time-out.
// In 97694 a master that had lost its datastore's lock, which the master of
// the partition's other side then took, restarted a VM of it that the other
// master started too.
// In 310665 a master withdrew a VM from the slave it had placed it on, which
// had never had the command; sent again without it as the slave came back,
// the VM was awaited from a live slave that never answered for it.
// In 305356 the server's list dropped a host and took it back 3.5 s later;
// the unprotect and the protect of its VM reached the master's inventory in
// one datastore check, the unprotect last, so the VM, held unprotected, was
// dropped when its host died and restarted nowhere.
// In 313229 a master placed a dead host's VM on itself; while its slow lumd
// held the registration, that host came back, reported the VM running and
// lost its agent again. The registration, off, dropped the unreachable
// host's, and the power-on met its lock.
// In 2520208 a master's power-on of its own VM hung in its lumd's task;
// cut off, the master became the slave of a new one, to which it reported
// the VM off, the power-on still under way, and which started it too.
// In 8014650 a slave whose lumd hung stalled and came back on a new
// connection; the note that its lumd did not answer went out on it before
// its complete state, the master took that note for the end of its report,
// and the slave's VM, wiped with the slave's old record, was started again.
// In 2540988 and 2553945 a master's power-on went out while the VM's host
// could not be told from a dead one (partitioned with its agent down, or
// stalled), hung in the master's lumd and met the lock once the hang ended,
// after that host was back: the check judged the refusal by when it came,
// not by when its call went out (harness).
// In 60145686 a cut host's isolation response powered its VM off in a lumd
// that hung and held the call; the cut ended, the host became master, and
// lumd carried the power-off out 94 s later. The inventory knew it for the
// agent's own, but the policy watched only a power-off that was unclean,
// and the VM stayed off. In 71012562 a cut slave's isolation response
// powered off the master's VM, which the slave had restarted, just as the
// cut ended and it rejoined; the master's own host still held the VM
// registered and off, so the report left it off rather than unknown, and
// was not published.
// In 72087297 a host's agent was down while its VM ran; its master gave up
// on its pings while a partition stood between them, then its reads of the
// datastore heartbeat hung for 20 s. The first read after the hang, 21 s
// after the partition ended, declared the host dead on those pings, though
// it answered them again, and the VM's restart met its lock.
// In 74017334 a slave, cut off and back, ended the failover its master had
// sent before the cut (the master that sent it was no longer its master
// then); the master sent the command again on the new connection, the
// slave ran it a second time, the first run's failure reached the master
// as the answer, and the master's restart elsewhere met the second run's
// power-on. In 74065261 a master, cut off, took a host whose agent was
// down for dead and placed its VM on a slave, whose power-on met the
// lock just as the cluster elected anew: the check took the slave, then
// in no master's cluster, for its own commander (harness).
// In 86083728 and 86085823 a cut master's isolation response powered its
// VM off, and the server's list dropped that host before the new master had
// read the host's power-on list saying so: the removal kept the VM on no
// host, unknown, with no word to the policy. The host came back into the
// list and reported the VM off, but a clean power-off of a VM registered on
// no host was no news, and the VM stayed off.
// In 100239590 a master's registration of a VM it restarted, its call made
// in the instant its method's hang ended, was answered with a task that the
// hang had marked; the hang's end released only the tasks already at their
// end, so lumd held this one running to the end of the run, and the VM,
// waiting on it, stayed off (harness).
// In 100189395 a master placed two VMs of dead hosts on itself while its
// lumd held power-ons, and its agent crashed; the next master, told of no
// power-on under way, restarted them, and lumd then carried the held ones
// out over their locks: a limit the agents keep (README.md), which the check
// took for a break. With a power-off just after a start drawn too, the user
// powered one of them off on the host the next master restarted it on, and
// the held power-on, sent before, then started it again, with no lock left
// to refuse it: the same limit, which the check took for a break (harness).
// In 100230273 a master placed a dead host's VM on itself; its slow lumd
// held the registration, the failover was withdrawn, and once lumd carried
// the registration out the master unregistered the VM again. It placed the
// VM on itself anew while that unregistration waited in lumd: the failover
// took the registration up, its reload met the VM gone, and the failure was
// retried only 120 s later, after the cluster had settled.
// In 100279454 a host's agent was down while its VM ran; a new master,
// which had never heard it, gave up on its pings while the master's own
// pings were lost, with its reads of the datastore heartbeat hung. The
// first read came 8 s after the pings were given up, and the death 15 s
// after that, on those pings, though the host had answered them again for
// 21 s: the VM's restart met its lock. As 72087297, with the pings given
// up while the reads hung rather than before.
// In 400237527 a slave's agent stalled while its VM ran; its master pinged
// it, and its host answered until the master's own link was cut. The
// master gave up on the pings 5 s later, with its reads of the datastore
// heartbeat hung since just before the cut, and the first read after the
// hang, 26 s after the pings were given up and 20 s after the cut ended,
// declared the host dead on them, though it answered them again: the
// VM's restart met its lock. As 72087297, with the pings given up while
// the reads hung rather than before.
// In 300053880 a cut slave's datastore failed, and its master took it for
// dead and placed its VM on itself 14 s before the faults ended; the start
// met the lock of the VM still running there, rightly, and was retried
// after its backoff of 60 s, at the placement's next pass, 116 s after the
// refusal and 2 s after the cluster was judged (harness).
TEST(Simulation, WidenedWholeAgentSeedsThatFoundFaults) {
    RunKept({
        {179, "a VM held for a host's report is withdrawn from placement, its retry too"},
        {10572, "a VM held for a host's report is withdrawn from placement, its retry too"},
        {12323, "a placement retry waits for a host that may run its VM to report"},
        {15930, "a failover sends no power-on once its VM's host is no longer taken for dead"},
        {25994, "an engine switch forgets the failed attempts, not a running one"},
        {43829, "the server's call to an agent that ended fails, so its newer host list "
                "reaches the next master (harness)"},
        // With 15930's mend the master withholds the power-on too; the placement
        // side is guarded by InventoryPlacement.AnUnplacedVmWaitsForAHostThatMayRunItToReport.
        {52359, "a VM kept to be placed waits for a host that may run it to report"},
        {60828, "the server's call to an agent that ended fails, so its newer host list "
                "reaches the next master (harness)"},
        {81678, "a failover sends no power-on once its VM's host is no longer taken for dead"},
        {97694, "a master places no VM of a datastore whose lock another agent holds"},
        {137305, "a slave powers on no VM of a command its master did not send on its "
                 "current connection (a master that restarted)"},
        // A host read itself out of the list during a full disk and removed
        // its heartbeat file; the master of a partition's other side, which
        // the server could not reach, still listed it, took it for dead and
        // met its VM's lock, which the check took for a break as it held that
        // the host heartbeated on through the full disk. A master that places
        // no VM of a datastore whose lock another agent holds (97694) does
        // not meet it here; AWholeAgentsMasterMeetsTheLockOfAHostThatLeftItsList,
        // whose master holds the lock, guards the check.
        {150901, "a host that removed its heartbeat file heartbeats on no storage, a full "
                 "disk or not (harness)"},
        // host-h's reconnection after its lumd's reset made the chain's
        // filters, lumd calls, under the chain's lock; a failover's
        // registration of a VM there asked whether the chain ran and waited
        // behind them (and, on the simulation's one thread, for ever).
        {187865, "a registration of a VM asks whether the chain runs without the chain's "
                 "lock"},
        // In 306597 and 310260 a failover withdrawn from a slow lumd found its
        // attempt forgotten by an engine switch, as in 25994.
        {306597, "an engine switch forgets the failed attempts, not a running one"},
        {310260, "an engine switch forgets the failed attempts, not a running one (a "
                 "withdrawn failover)"},
        {310665, "a VM withdrawn from a slave goes again, with its withdrawal, to the slave "
                 "back on a new connection"},
        {305356, "the later of a protect and an unprotect gathered for one datastore check "
                 "wins"},
        {313229, "a registration where the VM is off drops no unreachable host's that "
                 "reported it running"},
        // host-g's agent crashed while its VM ran on; the new master declared
        // host-g dead within a datastore check of having locked the VM's
        // datastore, which host-g's lock still held.
        {7009954, "a VM's watch is extended while the master holds its datastore as "
                  "recently locked, so a VM its crashed master's host still runs is not "
                  "restarted"},
        // With a hold that took what a live slave reported while its lumd did
        // not answer for no report (since withdrawn), the VMs of a dead host
        // that slave never ran waited for it and were restarted nowhere.
        {15768, "a live slave whose lumd does not answer holds no restart of a dead "
                "host's VM"},
        {6016206, "a live slave whose lumd does not answer holds no restart of a dead "
                  "host's VM"},
        {2520208, "a slave reports the power-ons its lumd has not ended, and the master "
                  "starts none of those VMs elsewhere"},
        {8014650, "only the record that ends a slave's report counts as its VMs reported"},
        {2540988, "a refusal for a lock is judged by when its call went out (harness)"},
        {2553945, "a refusal for a lock is judged by when its call went out (harness)"},
        // The server took host-h out of the cluster while it was partitioned
        // and master of its side, which placed a dead host's VM on itself;
        // told of the list without it, host-h left the election, the VM
        // running on, and the other side's master, whose list no longer held
        // host-h, restarted the VM when its dead host came back.
        {6008473, "a refusal for the lock of a host its master's list no longer holds is "
                  "no break (harness)"},
        {60145686, "a VM this agent powered off itself is restarted, whenever its lumd "
                   "carried the power-off out"},
        {71012562, "a slave's own power-off of a VM the master holds registered and off "
                   "is published for a restart"},
        {72087297, "pings given up before the master's heartbeat reads stalled are asked "
                   "again before a death"},
        // host-e's isolation response left its VM's power-off file and
        // powered it off cleanly; master host-h, its datastore I/O hung, let
        // go of the lock, and the VM's desire for protection, given up with
        // it, removed the file: the failover then took the clean power-off
        // for a user's. Before host services told a clean power-off, the
        // failover never read the file.
        {800016449, "a desire for protection given up with the datastore's lock keeps the "
                    "power-off file"},
        // The server took cut-off master host-f out of its list and its VM
        // out of protection; host-f's isolation response powered the VM off
        // meanwhile, and the master's unprotect removed its power-off file.
        // Protected again while off, the VM is started nowhere, as any VM
        // protected while off; the check still held it to run.
        {900023972, "a VM the server protected again while it was off need not run "
                    "(harness)"},
        {74017334, "a command sent again after its action ended on the slave is answered, "
                   "not run again"},
        {74065261, "a refusal is judged by the commander of its host as the call went out "
                   "(harness)"},
        {86083728, "a host the list dropped with its VM, back and reporting it off, has it "
                   "restarted"},
        {86085823, "a host the list dropped with its VM, back and reporting it off, has it "
                   "restarted"},
        {100239590, "a task whose hang ends before the task reaches its end ends then "
                    "(harness)"},
        {100189395, "a refusal of a power-on whose agent ended before the holder started "
                    "the VM is no break, nor is its start of a VM the user powered off since "
                    "(harness)"},
        {100230273, "a failover waits for its host's unregistration of the VM that an "
                    "earlier failover left under way"},
        {100279454, "pings given up before the master's first read of a heartbeat are asked "
                    "again before a death"},
        {300053880, "a start refused for a lock has its retry, after the backoff at the "
                    "next pass, before the cluster is judged (harness)"},
        {400237527, "pings given up while the master's heartbeat reads stalled are asked "
                    "again before a death"},
        // A VM an isolation response powered off cleanly is restarted only
        // once its power-off file is read; a failing datastore fails that
        // read, and the failover with it, whose start is retried 120 s later
        // at the placement's next pass. Before host services told a clean
        // power-off, the failover never read the file.
        {900065187, "a failover that could not read the power-off file has its retry before "
                    "its VM is judged (harness)"},
        {900266453, "a failover that could not read the power-off file has its retry before "
                    "its VM is judged (harness)"},
        {950022682, "a failover that could not read the power-off file has its retry before "
                    "its VM is judged (harness)"},
        {950029009, "a failover that could not read the power-off file has its retry before "
                    "its VM is judged (harness)"},
        {970004956, "a failover that could not read the power-off file has its retry before "
                    "its VM is judged (harness)"},
        {970007927, "a failover that could not read the power-off file has its retry before "
                    "its VM is judged (harness)"},
        // Master host-f of a partition's side could not read the datastore
        // until 129 s, nor hear host-d, which restarted the dead host's VM at
        // 132 s; host-f's start of it on host-e at 135 s met host-d's lock.
        {970018925, "a master whose datastore calls fail cannot tell a host it does not "
                    "hear from a dead one (harness)"},
        // host-b's new agent joined master host-c, which took host-a (its
        // agent crashed, its VM running on) for dead, and took its command
        // to start host-a's VM within the step in which it joined.
        {1000306364, "a refusal is judged by a master its host joined within a step of the "
                     "call too (harness)"},
        // Master host-g's slow host service made it withdraw the failover
        // of a dead host's VM; the retry, at once, met the registration the
        // withdrawn one left under way (InvalidKey) and waited its 120 s.
        {1200029845, "a start a slow host service failed has its retry before the cluster "
                     "is judged (harness)"},
        // host-c, out of the server's list and back, master of it at 78.5 s,
        // died at 103.5 s; its agent booted again with the cluster's first
        // list (the in-process hosts gave every agent started that one), not
        // the one its store held, so master host-d of an older list, which
        // the server could not reach, told it a list without it, and it
        // stayed out of the election for good.
        {2200179609, "an agent started again keeps the newer host list its host stored "
                     "(harness)"},
    }, Sim::Model::Widened);
}

// Whole-agent seeds that found a fault with VM faults drawn, with the mend
// each guards. In 2000110219 a master, its host service slow, restarted a
// killed VM on itself, and the VM was killed again 3.5 s after its
// power-on, before the master's monitor had seen it run: the monitor's next
// update showed it off as its registration had, so nothing changed, and the
// VM stayed off. In 2000202580 a cut-off master restarted the VM of a host
// whose datastore failed; its user powered the VM off there between the
// failover's check and its power-on, which the freed lock then let through.
// In 2002033750 a master placed its own killed VM on a slave just as the
// server's list dropped that slave; the command never reached it, and the
// VM waited for the execution time-out, as nothing took a host that left the
// cluster for one that no longer answers. In 2002066299 a partition's two
// masters both restarted a killed VM as the partition ended; the one that
// started it crashed before it joined the other, whose start met the lock.
// In the others the user powered a VM off in the step in which it was first
// pushed, and the check held it to run. With the power-offs just after a
// start drawn: in 2610007494 host-d, cut off, powered its VM off as its
// isolation response; master host-b restarted it on itself, its host
// service 2 s slow, and its user powered it off 1.5 s after it ran, before
// host-b's monitor saw it run. The failover's wait found it off and failed
// for a retry, which found the response's file still standing and started
// the VM on host-a, 180 s after its user had powered it off. In 3100034088
// the user of cut-off master host-f powered its VM off after host-f's
// isolation response had listed it; the response still wrote its power-off
// file and sent a power-off, which host-f's slow host service held, and
// master host-e found the VM off cleanly with the file and restarted it
// before that power-off failed and the file went. With the whole draw:
// 3700027457 found the same of cut-off master host-e; in 3700088897 master
// host-d restarted dead host-e's VM on host-c as a partition cut host-c off,
// and its process was killed there 1.75 s after it ran, before host-d had
// seen it run; host-c, back, reported the VM off and told the failover's
// success again, which left the VM's attempt open, so its placement after
// the unclean power-off's watch waited for the execution time-out.
TEST(Simulation, WholeAgentSeedsWithVmFaultsThatFoundFaults) {
    // Found before the power-offs just after a start were drawn.
    RunKept({
        {2000110219, "a failover whose VM is off again before its host saw it run fails, and "
                     "its start is retried"},
        {2000202580, "a start of a VM its user powered off, decided while its master could "
                     "not tell the VM's host from a dead one, is no break (harness)"},
        {2002033750, "the VMs being placed on a host that leaves the cluster are placed anew"},
        {2002066299, "a refusal for the lock of a host whose agent ended before it told the "
                     "master it had started the VM is no break (harness)"},
        {2000000349, "a VM its user powered off as it was first pushed is not held to run "
                     "(harness)"},
        {2000000350, "a VM its user powered off as it was first pushed is not held to run "
                     "(harness)"},
        {2000000548, "a VM its user powered off as it was first pushed is not held to run "
                     "(harness)"},
        {2000002854, "a VM its user powered off as it was first pushed is not held to run "
                     "(harness)"},
        {2000003261, "a VM its user powered off as it was first pushed is not held to run "
                     "(harness)"},
    }, Sim::Model::Widened, Sim::VmFaults::KillsAndPowerOffs);
    // Found before the kills just after a start and the blinks were drawn.
    RunKept({
        {2610007494, "a failover whose VM its user powered off cleanly before its host saw it "
                     "run gives the VM up, and the isolation response's power-off file goes"},
        {3100034088, "an isolation response writes no power-off file for a VM its user "
                     "powered off after the response listed it"},
    }, Sim::Model::Widened, Sim::VmFaults::PlainStarts);
    // Found with the whole draw.
    RunKept({
        {3700027457, "an isolation response writes no power-off file for a VM its user "
                     "powered off after the response listed it"},
        {3700088897, "a start its host tells of ends the VM's attempt, so a VM killed before "
                     "its master saw it run is placed again"},
        {3800153426, "a failover that its host's stall held fails as the stall ends, and the "
                     "retry of its start is judged from then (harness)"},
        {3900122914, "a VM off that last ran on a host the server took out is the server's "
                     "to protect no more (harness)"},
        {4000028822, "a start its host told of, the VM not seen running by its master, is "
                     "placed anew a minute on unless it runs then"},
        {4000055177, "a failover that its host service's hang held fails as the hang ends, "
                     "and the retry of its start is judged from then (harness)"},
        {4000116060, "a failover's failure told across a partition reaches its master as the "
                     "partition ends, and the retry of its start is judged from then (harness)"},
        {4000129881, "a master's own failover whose VM its placement placed anew since (the "
                     "host taken for dead answered again) does not power the VM on"},
        {4200014693, "the policies' withdrawal while a VM's host is unknown for a moment "
                     "keeps a slave's start under way"},
        {4300094057, "a send on a connection that closed fails as the agents' transport "
                     "fails it, and the inventory's update that made it goes on (harness)"},
        {4300244857, "a failover placed again while a slow host service held its calls reads "
                     "the VM's state once more, and its user's power-off holds"},
        {4500198553, "a failover whose registration another one of the VM met first, both "
                     "held by a hang, goes on once the inventory has that registration"},
        {4600103480, "a VM that comes on at a host after the server took the host out is "
                     "the server's to protect no more (harness)"},
        {4700146372, "a user's power-off whose news a slow host service held until its "
                     "host's isolation response had sent its own is taken for the response's, "
                     "as the README says (harness)"},
    }, Sim::Model::Widened, Sim::VmFaults::Drawn);
}

TEST(Simulation, Replay) {
    const std::optional<uint64_t> seed = FromEnvironment("QEL_SIM_SEED");
    if (!seed) GTEST_SKIP() << "QEL_SIM_SEED names the seed to replay";
    std::optional<KvxTest::LogCapture> log;
    if (FromEnvironment("QEL_SIM_LOG").value_or(0)) {
        Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Trivia);
        log.emplace();
    }
    const Sim::Outcome outcome =
        RunSeed(*seed, AgentsFromEnvironment(), ModelFromEnvironment(), VmFaultsFromEnvironment());
    if (log) std::cout << log->Get();
    if (FromEnvironment("QEL_SIM_TRACE").value_or(0)) std::cout << outcome.trace;
}

// A long run's seeds in child processes of kSeedsPerChild each, jobs of
// them at once: what a seed's parked runs hold when its cluster goes stays
// with the process (their stacks go without unwinding), and one process
// of many thousand whole-agent seeds would run out of memory.
constexpr uint64_t kSeedsPerChild = 500;

bool RunChildren(uint64_t first, uint64_t count, uint64_t jobs) {
    std::vector<std::string> inherited;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("QEL_SIM_SEEDS=", 0) != 0 && text.rfind("QEL_SIM_FIRST_SEED=", 0) != 0)
            inherited.push_back(text);
    }
    std::map<pid_t, uint64_t> running;  // by pid, the batch's first seed
    bool passed = true;
    auto reap = [&] {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid <= 0) return;
        const uint64_t from = running[pid];
        running.erase(pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            passed = false;
            ADD_FAILURE() << "the seeds from " << from << " broke, or their process did";
        }
    };
    for (uint64_t from = first; from < first + count; from += kSeedsPerChild) {
        while (running.size() >= jobs) reap();
        std::vector<std::string> env = inherited;
        env.push_back("QEL_SIM_FIRST_SEED=" + std::to_string(from));
        env.push_back("QEL_SIM_SEEDS=" +
                      std::to_string(std::min(kSeedsPerChild, first + count - from)));
        std::vector<char*> envp, argv;
        for (std::string& text : env) envp.push_back(text.data());
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe", filter = "--gtest_filter=Simulation.Long";
        argv = {exe.data(), filter.data(), nullptr};
        pid_t pid = 0;
        if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
            ADD_FAILURE() << "cannot start the seeds from " << from;
            passed = false;
            break;
        }
        running[pid] = from;
    }
    while (!running.empty()) reap();
    return passed;
}

TEST(Simulation, Long) {
    const std::optional<uint64_t> count = FromEnvironment("QEL_SIM_SEEDS");
    if (!count) GTEST_SKIP() << "QEL_SIM_SEEDS sets how many seeds to run";
    const uint64_t first = FromEnvironment("QEL_SIM_FIRST_SEED").value_or(1);
    const auto started = std::chrono::steady_clock::now();
    if (*count > kSeedsPerChild) {
        const uint64_t jobs = std::max<uint64_t>(1, FromEnvironment("QEL_SIM_JOBS").value_or(1));
        const bool passed = RunChildren(first, *count, jobs);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << *count << " seeds " << (passed ? "kept" : "did not all keep")
                  << " the promises, " << *count / seconds << " seeds a second on " << jobs
                  << " processes\n";
        return;
    }
    uint64_t broken = 0;
    const Sim::Agents agents = AgentsFromEnvironment();
    const Sim::Model model = ModelFromEnvironment();
    const Sim::VmFaults vms = VmFaultsFromEnvironment();
    for (uint64_t seed = first; seed < first + *count; ++seed)
        broken += RunSeed(seed, agents, model, vms).broken;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << *count << " seeds, " << broken << " broken, " << *count / seconds
              << " seeds a second on one thread\n";
}

// The same seed twice in this process, and once in a fresh one, gives the
// same trace; other seeds give other ones. So with whole agents.
TEST(Simulation, OneSeedGivesOneTrace) {
    const uint64_t seeds[] = {3, 17, 40, 77};
    for (Sim::Agents agents : {Sim::Agents::Managers, Sim::Agents::Whole}) {
        SCOPED_TRACE(agents == Sim::Agents::Whole ? "whole agents" : "cluster managers");
        std::set<uint64_t> digests;
        for (uint64_t seed : seeds) {
            const Sim::Outcome first = Sim::Simulation(seed, agents).Run();
            const Sim::Outcome second = Sim::Simulation(seed, agents).Run();
            EXPECT_EQ(first.trace, second.trace) << "seed " << seed;
            EXPECT_EQ(first.digest, second.digest) << "seed " << seed;
            digests.insert(first.digest);
        }
        EXPECT_EQ(std::size(seeds), digests.size());

        const uint64_t seed = seeds[1];
        const std::string command = Sim::ReplayCommand(seed, agents) + " 2>&1";
        FILE* replay = popen(command.c_str(), "r");
        ASSERT_NE(replay, nullptr);
        std::string printed;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, replay)) > 0;) printed.append(buffer, n);
        EXPECT_EQ(0, pclose(replay)) << printed;
        const std::string digest = Hex(Sim::Simulation(seed, agents).Run().digest);
        EXPECT_NE(std::string::npos,
                  printed.find("seed " + std::to_string(seed) + " digest " + digest))
            << printed;
    }
}

// The storage faults the simulation draws, on the views of two hosts: a
// failure fails the views it names; a hang parks a call until it ends or
// its view is abandoned, but fails a call of the storage's own thread.
TEST(Simulation, StorageFaultsFailOrParkTheViewsTheyName) {
    using Fault = InMemory::MemoryStorage::Fault;
    Brix::SteppableScheduler clock;
    InMemory::MemoryStorage storage(clock, {"/vol"});
    Ref<InMemory::HostFiles> a(new InMemory::HostFiles(storage, "host-a"));
    Ref<InMemory::HostFiles> b(new InMemory::HostFiles(storage, "host-b"));
    struct stat st;
    storage.SetFault("host-a", Fault::Fail);
    EXPECT_EQ(EIO, a->Stat("/vol", st));
    EXPECT_EQ(0, b->Stat("/vol", st));
    storage.SetFault("", Fault::Fail);
    EXPECT_EQ(EIO, b->Stat("/vol", st));
    storage.SetFault("", Fault::None);
    storage.SetFault("host-a", Fault::None);
    EXPECT_EQ(0, a->Stat("/vol", st));

    storage.SetFault("host-a", Fault::Hang);
    EXPECT_EQ(EIO, a->Mkdir("/vol/x", 0700));
    EXPECT_EQ(1, storage.hungOnMaker);
    // Parked on another thread, one call ends with the hang, one with its view.
    Ref<InMemory::HostFiles> gone(new InMemory::HostFiles(storage, "host-a"));
    std::atomic<int32_t> made{-1}, abandoned{-1};
    std::thread maker([&] { made = a->Mkdir("/vol/x", 0700); });
    std::thread other([&] { abandoned = gone->Mkdir("/vol/y", 0700); });
    while (storage.Waiting("host-a") < 2) std::this_thread::yield();
    EXPECT_EQ(-1, made.load());
    gone->Abandon();
    other.join();
    EXPECT_EQ(EIO, abandoned.load());
    EXPECT_EQ(-1, made.load());
    storage.SetFault("host-a", Fault::None);
    maker.join();
    EXPECT_EQ(0, made.load());
    EXPECT_EQ(0, b->Stat("/vol/x", st));
    EXPECT_EQ(ENOENT, b->Stat("/vol/y", st));
}

// The storage names the reads of a watched file's name that a fault
// failed, where it failed them: not a write of it, nor a read of another
// file, nor a read the fault let through.
TEST(Simulation, TheStorageNamesTheFailedReadsOfAWatchedFile) {
    using Fault = InMemory::MemoryStorage::Fault;
    Brix::SteppableScheduler clock;
    InMemory::MemoryStorage storage(clock, {"/vol", "/vol/vm"});
    storage.watchedName = "watched";
    Ref<InMemory::HostFiles> a(new InMemory::HostFiles(storage, "host-a"));
    Ref<Brix::AgentFileSystem::File> file, read;
    ASSERT_EQ(0, a->OpenFile("/vol/vm/watched", O_RDWR | O_CREAT, 0600, file));
    ASSERT_EQ(0, a->OpenFile("/vol/vm/watched",
                             O_RDONLY | Brix::AgentFileSystem::kNoRegistryFlag, 0, read));
    char byte = 0;
    int32_t count = 0;
    EXPECT_EQ(0, read->Read(&byte, 1, count));
    storage.SetFault("host-a", Fault::Fail);
    Ref<Brix::AgentFileSystem::File> failed;
    EXPECT_EQ(EIO, a->OpenFile("/vol/vm/watched", O_WRONLY | O_TRUNC, 0, failed));
    EXPECT_EQ(EIO, file->Write("x", 1));
    EXPECT_EQ(EIO, a->OpenFile("/vol/vm/other", O_RDONLY, 0, failed));
    EXPECT_TRUE(storage.failedReads.empty());
    EXPECT_EQ(EIO, a->OpenFile("/vol/vm/watched", O_RDONLY, 0, failed));
    EXPECT_EQ(EIO, read->Read(&byte, 1, count));
    EXPECT_EQ(std::vector<std::string>(2, "/vol/vm/watched"), storage.failedReads);
}

// A full share fails what needs a block a file does not hold: a write in
// place goes, one that grows the file, or follows an open that truncated
// it, meets ENOSPC; a host's own disk is never full.
TEST(Simulation, AFullShareFailsOnlyWhatNeedsANewBlock) {
    using Files = Brix::AgentFileSystem;
    Brix::SteppableScheduler clock;
    InMemory::MemoryStorage storage(clock, {"/vol", "/own"});
    storage.ownDisks = {"/own"};
    Ref<InMemory::HostFiles> a(new InMemory::HostFiles(storage, "host-a"));
    const std::string block(InMemory::MemoryStorage::kBlock, 'x');
    Ref<Files::File> heartbeat, list, own;
    ASSERT_EQ(0, a->OpenFile("/vol/hb", O_RDWR | O_CREAT, 0600, heartbeat));
    ASSERT_EQ(0, heartbeat->Write(block.data(), 100));
    storage.full = true;
    EXPECT_EQ(0, heartbeat->Seek(0, SEEK_SET));
    EXPECT_EQ(0, heartbeat->Write(block.data(), static_cast<int32_t>(block.size())));
    EXPECT_EQ(ENOSPC, heartbeat->Write(block.data(), 1));
    ASSERT_EQ(0, a->OpenFile("/vol/hb", O_RDWR | O_TRUNC | Files::kNoRegistryFlag, 0600, list));
    EXPECT_EQ(ENOSPC, list->Write(block.data(), 1));
    ASSERT_EQ(0, a->OpenFile("/own/file", O_RDWR | O_CREAT, 0600, own));
    EXPECT_EQ(0, own->Write(block.data(), static_cast<int32_t>(block.size())));
    storage.full = false;
    EXPECT_EQ(0, list->Write(block.data(), 1));
}

// The widened model keeps each seed's first-model faults as they were and
// adds its own: every widened kind, faults from the first second on and
// longer than 40 s; without a host service none that needs one.
TEST(Simulation, TheWidenedModelKeepsTheFirstModelsFaults) {
    using Sim::FaultKind;
    auto same = [](const Sim::Fault& a, const Sim::Fault& b) {
        return a.kind == b.kind && a.startUs == b.startUs && a.endUs == b.endUs &&
               a.hosts == b.hosts && a.delayUs == b.delayUs && a.lossPercent == b.lossPercent &&
               a.agentEndsUs == b.agentEndsUs;
    };
    std::set<FaultKind> kinds;
    bool early = false, longer = false;
    for (const bool service : {true, false}) {
        for (uint64_t seed = 1; seed <= 300; ++seed) {
            const Sim::Schedule first = Sim::DrawSchedule(seed, service, Sim::Model::First);
            const Sim::Schedule wide = Sim::DrawSchedule(seed, service, Sim::Model::Widened);
            EXPECT_EQ(first.hosts, wide.hosts);
            for (const Sim::Fault& fault : first.faults) {
                EXPECT_LT(fault.kind, FaultKind::DatastoreFull);
                EXPECT_TRUE(std::any_of(wide.faults.begin(), wide.faults.end(),
                                        [&](const Sim::Fault& w) { return same(fault, w); }))
                    << "seed " << seed << ": " << Sim::Name(fault.kind);
            }
            for (const Sim::Fault& fault : wide.faults) {
                if (!service) {
                    EXPECT_FALSE(Sim::NeedsHostService(fault.kind)) << seed;
                }
                if (service) kinds.insert(fault.kind);
                early = early || fault.startUs < 15 * InProcess::kSecond;
                longer = longer || fault.endUs - fault.startUs > 40 * InProcess::kSecond;
            }
        }
    }
    for (FaultKind kind : {FaultKind::DatastoreFull, FaultKind::OneWayLoss, FaultKind::PingLoss,
                           FaultKind::ClockStep, FaultKind::HostServiceMethod,
                           FaultKind::HostListPush})
        EXPECT_TRUE(kinds.count(kind)) << Sim::Name(kind);
    EXPECT_TRUE(early);
    EXPECT_TRUE(longer);
}

// The VM faults keep each seed's schedule as it was without them and add
// only their own four kinds, each of them somewhere, some kills and
// power-offs once the others have settled, and a user's power-off or a kill
// after a start on a host whose host service no other fault strikes
// meanwhile, slow by 0.25 s to 2 s, the strike up to 2 s after the start,
// some with a blink of 1 s to 20 s; without those kills and blinks the
// schedule is as it was before they were drawn; none is drawn without a
// host service, whose VMs they strike.
TEST(Simulation, TheVmFaultsKeepTheSchedulesOtherFaults) {
    using Sim::FaultKind;
    std::set<FaultKind> kinds;
    int late = 0, atStart = 0, blinks = 0;
    for (const Sim::Model model : {Sim::Model::First, Sim::Model::Widened}) {
        for (uint64_t seed = 1; seed <= 300; ++seed) {
            const Sim::Schedule none = Sim::DrawSchedule(seed, true, model, Sim::VmFaults::None);
            Sim::Schedule drawn = Sim::DrawSchedule(seed, true, model, Sim::VmFaults::Drawn);
            EXPECT_EQ(none.hosts, drawn.hosts);
            auto atAStart = [](const Sim::Fault& fault) {
                return fault.kind == FaultKind::UserPowerOffAtStart ||
                       fault.kind == FaultKind::VmKillAtStart;
            };
            auto ofAVm = [&atAStart](const Sim::Fault& fault) {
                return fault.kind == FaultKind::VmKill || fault.kind == FaultKind::UserPowerOff ||
                       atAStart(fault);
            };
            const Sim::Schedule plain =
                Sim::DrawSchedule(seed, true, model, Sim::VmFaults::PlainStarts);
            ASSERT_EQ(plain.faults.size(), drawn.faults.size()) << "seed " << seed;
            for (size_t i = 0; i < plain.faults.size(); ++i) {
                const Sim::Fault& was = plain.faults[i];
                const Sim::Fault& is = drawn.faults[i];
                EXPECT_EQ(was.kind, atAStart(is) ? FaultKind::UserPowerOffAtStart : is.kind)
                    << "seed " << seed;
                EXPECT_EQ(0, was.blinkUs) << "seed " << seed;
                EXPECT_EQ(was.startUs, is.startUs) << "seed " << seed;
                EXPECT_EQ(was.endUs, is.endUs) << "seed " << seed;
                EXPECT_EQ(was.hosts, is.hosts) << "seed " << seed;
                EXPECT_EQ(was.delayUs, is.delayUs) << "seed " << seed;
                EXPECT_EQ(was.afterUs, is.afterUs) << "seed " << seed;
            }
            for (const Sim::Fault& fault : drawn.faults) {
                if (!ofAVm(fault)) continue;
                kinds.insert(fault.kind);
                if (atAStart(fault)) {
                    ++atStart;
                    if (fault.blinkUs) {
                        ++blinks;
                        EXPECT_GE(fault.blinkUs, InProcess::kSecond) << seed;
                        EXPECT_LE(fault.blinkUs, 20 * InProcess::kSecond) << seed;
                    }
                    EXPECT_GE(fault.delayUs, InProcess::kSecond / 4) << seed;
                    EXPECT_LE(fault.delayUs, 2 * InProcess::kSecond) << seed;
                    EXPECT_LE(fault.afterUs, 2 * InProcess::kSecond) << seed;
                    EXPECT_GE(fault.endUs - fault.startUs, 40 * InProcess::kSecond) << seed;
                    for (const Sim::Fault& other : drawn.faults) {
                        const bool itsService =
                            other.kind == FaultKind::HostDeath ||
                            other.kind == FaultKind::HostServiceHang ||
                            other.kind == FaultKind::HostServiceSlow ||
                            other.kind == FaultKind::HostServiceReset ||
                            other.kind == FaultKind::HostServiceMethod;
                        EXPECT_FALSE(itsService && other.hosts == fault.hosts &&
                                     other.startUs < fault.endUs && fault.startUs < other.endUs)
                            << seed;
                    }
                    continue;
                }
                const bool settled = std::all_of(
                    drawn.faults.begin(), drawn.faults.end(), [&](const Sim::Fault& other) {
                        return &other == &fault ||
                               other.endUs + 100 * InProcess::kSecond <= fault.startUs;
                    });
                late += settled;
                // Checked from when the others settled, past the fault's end.
                if (settled) {
                    EXPECT_GE(fault.startUs, drawn.settledUs) << seed;
                    EXPECT_LE(fault.startUs, drawn.settledUs + 30 * InProcess::kSecond) << seed;
                    EXPECT_GE(drawn.endUs, fault.endUs + 30 * InProcess::kSecond) << seed;
                }
            }
            std::erase_if(drawn.faults, ofAVm);
            ASSERT_EQ(none.faults.size(), drawn.faults.size()) << "seed " << seed;
            for (size_t i = 0; i < none.faults.size(); ++i) {
                EXPECT_EQ(none.faults[i].kind, drawn.faults[i].kind) << "seed " << seed;
                EXPECT_EQ(none.faults[i].startUs, drawn.faults[i].startUs) << "seed " << seed;
                EXPECT_EQ(none.faults[i].hosts, drawn.faults[i].hosts) << "seed " << seed;
            }
            for (const Sim::Fault& fault : Sim::DrawSchedule(seed, false, model,
                                                             Sim::VmFaults::Drawn).faults)
                EXPECT_FALSE(Sim::NeedsHostService(fault.kind)) << seed;
        }
    }
    EXPECT_EQ(4u, kinds.size());
    EXPECT_GT(late, 100);
    EXPECT_GT(atStart, 100);
    EXPECT_GT(blinks, 50);
}

// An ended agent leaves no lock behind: a crashed process's files are
// closed by its kernel, and a host that lost its power holds no lock once
// its lease lapses. Another host then takes the lock, as does the host's
// next agent, whose lock the ended agent's file, closed at last, keeps.
TEST(Simulation, AnEndedAgentsViewLeavesNoLockBehind) {
    using Files = Brix::AgentFileSystem;
    Brix::SteppableScheduler clock;
    InMemory::MemoryStorage storage(clock, {"/vol"});
    const int32_t locking = O_RDWR | O_CREAT | Files::kLockFlag;
    Ref<InMemory::HostFiles> gone(new InMemory::HostFiles(storage, "host-a"));
    Ref<InMemory::HostFiles> b(new InMemory::HostFiles(storage, "host-b"));
    Ref<Files::File> held, other;
    ASSERT_EQ(0, gone->OpenFile("/vol/list", locking, 0600, held));
    EXPECT_EQ(EBUSY, b->OpenFile("/vol/list", locking, 0600, other));

    gone->Abandon();
    ASSERT_EQ(0, b->OpenFile("/vol/list", locking, 0600, other));
    EXPECT_EQ(0, other->Close());
    Ref<InMemory::HostFiles> next(new InMemory::HostFiles(storage, "host-a"));
    Ref<Files::File> taken;
    ASSERT_EQ(0, next->OpenFile("/vol/list", locking, 0600, taken));
    EXPECT_EQ(0, held->Close());
    EXPECT_EQ(EBUSY, b->OpenFile("/vol/list", locking, 0600, other));
}

// Through the agents' simulated scheduler, as the simulation's hosts see
// the storage: a hang parks the run that met it, not the thread, so the
// other agents' work goes on; the parked call completes once the hang ends,
// or fails once its view is abandoned. Outside a run the call cannot wait:
// it fails at once and is counted.
TEST(Simulation, AStorageHangParksTheRunThatMetIt) {
    using Fault = InMemory::MemoryStorage::Fault;
    Brix::SimulatedScheduler scheduler(1);
    InMemory::MemoryStorage storage([&scheduler] { return scheduler.UtcUs(); }, {"/vol"});
    storage.mayWait = [&scheduler] { return scheduler.InRun(); };
    KvxScheduler& agentA = scheduler.Agent("host-a");
    KvxScheduler& agentB = scheduler.Agent("host-b");
    Ref<InMemory::HostFiles> a(new InMemory::HostFiles(storage, "host-a", &agentA));
    Ref<InMemory::HostFiles> gone(new InMemory::HostFiles(storage, "host-a", &agentA));
    Ref<InMemory::HostFiles> b(new InMemory::HostFiles(storage, "host-b", &agentB));
    storage.SetFault("host-a", Fault::Hang);
    int32_t made = -1, abandoned = -1, other = -1;
    agentA.RunNamedWorkItem("make", [&] { made = a->Mkdir("/vol/x", 0700); });
    agentA.RunNamedWorkItem("abandoned", [&] { abandoned = gone->Mkdir("/vol/y", 0700); });
    agentB.RunNamedWorkItem("other", [&] { other = b->Mkdir("/vol/z", 0700); });
    scheduler.RunFor(InProcess::kSecond);
    EXPECT_EQ(0, other);
    EXPECT_EQ(-1, made);
    EXPECT_EQ(-1, abandoned);
    EXPECT_EQ(2, storage.Waiting("host-a"));
    EXPECT_EQ(EIO, a->Mkdir("/vol/w", 0700));
    EXPECT_EQ(1, storage.hungOnMaker);

    gone->Abandon();
    scheduler.RunFor(InProcess::kSecond);
    EXPECT_EQ(EIO, abandoned);
    EXPECT_EQ(-1, made);
    storage.SetFault("host-a", Fault::None);
    scheduler.RunFor(InProcess::kSecond);
    EXPECT_EQ(0, made);
    struct stat st;
    EXPECT_EQ(0, b->Stat("/vol/x", st));
    EXPECT_EQ(ENOENT, b->Stat("/vol/y", st));
}

// Faults that never end, in a schedule that says they have: each breaks a
// promise the checks see.
TEST(Simulation, ChecksSeeAClusterThatDidNotSettle) {
    using Sim::FaultKind;
    struct Case {
        FaultKind kind;
        std::vector<size_t> hosts;
        std::string broke;
    } cases[] = {
        {FaultKind::LinkCut, {0}, "2 masters after the faults ended"},
        {FaultKind::Partition, {0, 1}, "2 masters after the faults ended"},
        {FaultKind::AgentCrash, {1}, "host-b has no agent after the faults ended"},
        {FaultKind::Stall, {0}, "the master host-c does not hold host-a as a live slave"},
    };
    for (const Case& c : cases) {
        Sim::Schedule schedule;
        schedule.seed = 1;
        schedule.hosts = 3;
        Sim::Fault fault;
        fault.kind = c.kind;
        fault.startUs = 30 * InProcess::kSecond;
        fault.endUs = 1000 * InProcess::kSecond;
        fault.hosts = c.hosts;
        schedule.faults = {fault};
        schedule.faultsEndUs = 40 * InProcess::kSecond;
        schedule.settledUs = 90 * InProcess::kSecond;
        schedule.endUs = 100 * InProcess::kSecond;
        const Sim::Outcome outcome = Sim::Simulation(schedule, nullptr).Run();
        EXPECT_TRUE(outcome.broken) << Sim::Name(c.kind);
        EXPECT_NE(std::string::npos, outcome.broke.find(c.broke))
            << Sim::Name(c.kind) << ": " << outcome.broke;
    }
}

// A stalled agent runs nothing of its own: its heartbeat write parked in a
// datastore hang that ends during the stall completes only once the stall
// ends, so through the stall none of its work runs on the scheduler and its
// datastore heartbeat file is not written; then both go on, and the
// cluster settles with the agent as a live slave.
TEST(Simulation, AStalledAgentRunsNothingOfItsOwn) {
    Sim::Schedule schedule;
    schedule.seed = 1;
    schedule.hosts = 3;
    Sim::Fault hang, stall;
    hang.kind = Sim::FaultKind::DatastoreHang;
    hang.startUs = 25 * InProcess::kSecond;
    hang.endUs = 35 * InProcess::kSecond;
    hang.hosts = {0};
    stall.kind = Sim::FaultKind::Stall;
    stall.startUs = 30 * InProcess::kSecond;
    stall.endUs = 45 * InProcess::kSecond;
    stall.hosts = {0};
    schedule.faults = {hang, stall};
    schedule.faultsEndUs = stall.endUs;
    schedule.settledUs = 150 * InProcess::kSecond;
    schedule.endUs = 160 * InProcess::kSecond;
    Sim::Simulation simulation(schedule, nullptr);
    // What stood before each step: the file's time, the trace's length.
    int64_t fileBefore = 0, fileAtStall = -1;
    size_t traceSeen = 0, stalledSteps = 0, ranStalled = 0;
    bool writtenAfter = false, ranAfter = false;
    simulation.vmOwnershipCheck = [&] {
        InProcess::InProcessCluster& cluster = *simulation.Cluster();
        const InProcess::Host& host = *cluster.net.hosts[0];
        const int64_t file = cluster.storage.MtimeOf("/" + host.id + "-hb");
        const std::vector<std::string> trace = cluster.scheduler.Trace();
        size_t ran = 0;
        for (size_t i = traceSeen; i < trace.size(); ++i)
            ran += trace[i].find(" " + host.id + " ") != std::string::npos;
        traceSeen = trace.size();
        if (host.stalled) {
            if (stalledSteps++ == 0) fileAtStall = fileBefore;
            EXPECT_EQ(fileAtStall, file) << "written in the stall";
            ranStalled += ran;
        } else if (stalledSteps) {
            writtenAfter = writtenAfter || file > fileAtStall;
            ranAfter = ranAfter || ran > 0;
        }
        fileBefore = file;
        return std::string();
    };
    const Sim::Outcome outcome = simulation.Run();
    EXPECT_FALSE(outcome.broken) << outcome.broke << "\n" << Tail(outcome.trace, 40);
    EXPECT_GT(stalledSteps, 0u);
    EXPECT_GT(fileAtStall, 0) << "no heartbeat file before the stall";
    EXPECT_EQ(0u, ranStalled) << "items of the stalled agent ran";
    EXPECT_TRUE(writtenAfter);
    EXPECT_TRUE(ranAfter);
}

// A host service's faults reach the one plugged in, at their start and
// end; only a run with one draws them. A VM ownership check plugged in is
// asked after every step, and what it reports breaks the run.
TEST(Simulation, PluggedInPiecesAreUsed) {
    struct Recorder final : Sim::HostService {
        void Hang(const std::string& host, bool on) override {
            calls += "hang " + host + (on ? " on;" : " off;");
        }
        void Slow(const std::string& host, int64_t delayUs) override {
            calls += "slow " + host + " " + std::to_string(delayUs) + ";";
        }
        void Reset(const std::string& host) override { calls += "reset " + host + ";"; }
        void Method(const std::string& host, const std::string& method, Sim::MethodMode,
                    bool on) override {
            calls += method + " " + host + (on ? " on;" : " off;");
        }
        std::string calls;
    } service;
    using Sim::FaultKind;
    Sim::Schedule schedule;
    schedule.seed = 1;
    schedule.hosts = 3;
    for (FaultKind kind : {FaultKind::HostServiceHang, FaultKind::HostServiceSlow,
                           FaultKind::HostServiceReset}) {
        Sim::Fault fault;
        fault.kind = kind;
        fault.startUs = (20 + 5 * schedule.faults.size()) * InProcess::kSecond;
        fault.endUs = fault.startUs + 2 * InProcess::kSecond;
        fault.hosts = {schedule.faults.size()};
        fault.delayUs = kind == FaultKind::HostServiceSlow ? 3 * InProcess::kSecond : 0;
        schedule.faults.push_back(fault);
    }
    Sim::Fault method;
    method.kind = FaultKind::HostServiceMethod;
    method.startUs = 35 * InProcess::kSecond;
    method.endUs = 37 * InProcess::kSecond;
    method.hosts = {0};
    method.method = "PowerOnVM_Task";
    schedule.faults.push_back(method);
    schedule.faultsEndUs = 37 * InProcess::kSecond;
    schedule.settledUs = 60 * InProcess::kSecond;
    schedule.endUs = 70 * InProcess::kSecond;
    Sim::Simulation simulation(schedule, &service);
    int asked = 0;
    simulation.vmOwnershipCheck = [&asked] {
        return ++asked == 200 ? std::string("vm-1 runs on host-a and host-b") : std::string();
    };
    const Sim::Outcome outcome = simulation.Run();
    EXPECT_EQ("hang host-a on;hang host-a off;slow host-b 3000000;slow host-b 0;reset host-c;"
              "PowerOnVM_Task host-a on;PowerOnVM_Task host-a off;",
              service.calls);
    EXPECT_EQ(200, asked);
    EXPECT_EQ("at 50.000s: vm-1 runs on host-a and host-b", outcome.broke);

    auto drawsHostService = [](bool plugged) {
        for (uint64_t seed = 1; seed <= 200; ++seed)
            for (const Sim::Fault& fault : Sim::DrawSchedule(seed, plugged).faults)
                if (Sim::NeedsHostService(fault.kind)) return true;
        return false;
    };
    EXPECT_TRUE(drawsHostService(true));
    EXPECT_FALSE(drawsHostService(false));
}

}  // namespace

