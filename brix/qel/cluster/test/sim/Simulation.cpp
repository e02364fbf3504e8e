#include "brix/qel/cluster/test/sim/Simulation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>

#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/cluster/test/InProcessCluster.h"
#include "brix/qel/cluster/test/InProcessHosts.h"
#include "brix/qel/cluster/test/InProcessProtection.h"
#include "brix/qel/common/AgentPeers.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/placement/PlacementManager.h"
#include "brix/qel/inventory/hal/test/HalTestSuite.h"
#include "kvx/common/KvxLroSettings.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "tools/lumdsim/Objects.h"

namespace Sim {

using namespace Brix::Cluster;
using InMemory::MemoryStorage;
using InProcess::Host;
using InProcess::kSecond;
using InProcess::kStep;
using Quillet::Ref;

namespace {

// Only the generator's own output: the standard distributions differ
// between libraries, a seed's run must not.
uint64_t Below(std::mt19937_64& rng, uint64_t n) {
    return n ? rng() % n : 0;
}
int64_t Between(std::mt19937_64& rng, int64_t low, int64_t high) {
    return low + static_cast<int64_t>(Below(rng, static_cast<uint64_t>(high - low + 1)));
}
int64_t OnStep(int64_t us) {
    return us / kStep * kStep;
}

// What of one host a fault takes: its agent's life, its link, its view
// of the storage, its host service (a bit each). A host takes faults that
// take different parts at once (a cut link while its datastore hangs),
// but one at a time of each part.
unsigned PartsOf(FaultKind kind) {
    constexpr unsigned life = 1, link = 2, storage = 4, service = 8, clock = 16;
    switch (kind) {
        case FaultKind::HostDeath: return life | link | storage | service;
        case FaultKind::AgentCrash:
        case FaultKind::Stall: return life;
        case FaultKind::LinkCut: return link;
        case FaultKind::DatastoreHang:
        case FaultKind::DatastoreFail: return storage;
        case FaultKind::HostServiceHang:
        case FaultKind::HostServiceSlow:
        case FaultKind::HostServiceReset:
        case FaultKind::HostServiceMethod:
        case FaultKind::UserPowerOffAtStart:
        case FaultKind::VmKillAtStart: return service;
        case FaultKind::OneWayLoss:
        case FaultKind::PingLoss: return link;
        case FaultKind::ClockStep: return clock;
        case FaultKind::HostListPush: return life;
        case FaultKind::Partition:
        case FaultKind::Delay:
        case FaultKind::Loss:
        case FaultKind::DatastoreFull:
        case FaultKind::VmKill:
        case FaultKind::UserPowerOff: return 0;
    }
    return 0;
}
constexpr unsigned kParts = 5;

constexpr int64_t kFirstFaultUs = 15 * kSecond;
constexpr int64_t kLastFaultStartUs = 120 * kSecond;
// Long enough for two masters left by a partition to become one: the
// worse one's verification of the better may have timed out (10 s) as the
// faults ended, and is then trusted for a minute; then a new election
// (start-up delay and time-outs) and the slaves' joining.
constexpr int64_t kSettleUs = 100 * kSecond;
constexpr int64_t kCheckedUs = 30 * kSecond;
// A failed start is retried at the placement's next pass (every 60 s) once
// its delay has run out; the start itself takes a while more.
constexpr int64_t kRetryPassUs = 80 * kSecond;
constexpr int64_t kFailedStartRetryUs = 120 * kSecond + kRetryPassUs;
// A start refused for a lock is retried after a backoff, which doubles
// with each such failure of the VM.
constexpr int64_t kLockedBackoffUs = 60 * kSecond;
constexpr int64_t kLockedBackoffMaxUs = 1800 * kSecond;
// A VM whose process was killed on a host whose agent runs is restarted
// once the global policy's watch of an unclean power-off (30 s) has ended,
// by placement's pass then and the failover's calls, within 30 s more.
constexpr int64_t kKilledRestartUs = 60 * kSecond;
// A VM whose start its master left to a host the server took out, which
// may still carry it out, is placed anew once the execution times out
// (480 s), at the placement's next pass.
constexpr int64_t kExecutionTimeoutUs = 480 * kSecond;
// A failover's power-on ends once its host's inventory has the VM running,
// watched this long; a VM off again before that fails it. The watch asks
// the host service this often how the VM is.
constexpr int64_t kStartWatchUs = 60 * kSecond;
constexpr int64_t kStartWatchAskUs = 5 * kSecond;
// Far more items than the agents run at one instant in any seed (a few
// thousand at a failover's burst), and clock reads than one run makes
// before it waits: more means a loop that never waits.
constexpr uint64_t kSpinItems = 200'000;
constexpr uint64_t kSpinReads = 1'000'000;

const char* StateName(ElectionState state) {
    switch (state) {
        case ElectionState::Uninitialized: return "uninitialized";
        case ElectionState::Startup: return "startup";
        case ElectionState::ChoseMaster: return "chose-master";
        case ElectionState::SlaveConnecting: return "slave-connecting";
        case ElectionState::Slave: return "slave";
        case ElectionState::Candidate: return "candidate";
        case ElectionState::Master: return "master";
    }
    return "?";
}

const char* StateName(SlaveState state) {
    switch (state) {
        case SlaveState::Live: return "live";
        case SlaveState::QELUnreachable: return "unreachable";
        case SlaveState::Dead: return "dead";
        case SlaveState::Partitioned: return "partitioned";
        case SlaveState::Isolated: return "isolated";
    }
    return "?";
}

std::string HostName(size_t index) {
    return "host-" + std::string(1, static_cast<char>('a' + index));
}

std::string Seconds(int64_t us) {
    char text[32];
    const long long magnitude = us < 0 ? -static_cast<long long>(us) : us;
    std::snprintf(text, sizeof text, "%s%lld.%03lld", us < 0 ? "-" : "", magnitude / kSecond,
                  magnitude % kSecond / 1000);
    return text;
}

bool AtAStart(FaultKind kind) {
    return kind == FaultKind::UserPowerOffAtStart || kind == FaultKind::VmKillAtStart;
}

std::string Describe(const Fault& fault) {
    std::string text = Name(fault.kind);
    if (fault.hosts.empty()) text += " every host";
    for (size_t host : fault.hosts) text += " " + HostName(host);
    if (fault.delayUs) text += " by " + Seconds(fault.delayUs) + "s";
    if (fault.lossPercent)
        text += " losing " + std::to_string(fault.lossPercent) + "%" +
                (fault.kind == FaultKind::OneWayLoss ? (fault.inbound ? " inbound" : " outbound")
                                                     : "");
    if (AtAStart(fault.kind))
        text += std::string(fault.kind == FaultKind::VmKillAtStart ? " killed " : " off ") +
                Seconds(fault.afterUs) + "s after a start";
    if (fault.blinkUs) text += ", its datastore gone " + Seconds(fault.blinkUs) + "s";
    if (!fault.method.empty())
        text += " " + fault.method +
                (fault.mode == MethodMode::Fail       ? " fails"
                 : fault.mode == MethodMode::FailTask ? "'s task fails"
                                                      : " hangs");
    text += " " + Seconds(fault.startUs) + "s-" + Seconds(fault.endUs) + "s";
    return text;
}

// The parts the running test has reported so far, and whether one of
// those since a count failed: a failure of an earlier seed is not this one's.
int TestParts() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test ? test->result()->total_part_count() : 0;
}
bool FailedSince(int parts) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!test) return false;
    for (int i = parts; i < test->result()->total_part_count(); ++i)
        if (test->result()->GetTestPartResult(i).failed()) return true;
    return false;
}

struct Grave {
    Ref<InMemory::HostFiles> files;
    Ref<Brix::Notifications::Bus> bus;
    Ref<Brix::AgentContext> context;
    Ref<ClusterManagerImpl> cm;
};

}  // namespace

const char* Name(FaultKind kind) {
    switch (kind) {
        case FaultKind::HostDeath: return "host-death";
        case FaultKind::AgentCrash: return "agent-crash";
        case FaultKind::LinkCut: return "link-cut";
        case FaultKind::Partition: return "partition";
        case FaultKind::Delay: return "delay";
        case FaultKind::Loss: return "loss";
        case FaultKind::DatastoreHang: return "datastore-hang";
        case FaultKind::DatastoreFail: return "datastore-fail";
        case FaultKind::Stall: return "stall";
        case FaultKind::HostServiceHang: return "host-service-hang";
        case FaultKind::HostServiceSlow: return "host-service-slow";
        case FaultKind::HostServiceReset: return "host-service-reset";
        case FaultKind::DatastoreFull: return "datastore-full";
        case FaultKind::OneWayLoss: return "one-way-loss";
        case FaultKind::PingLoss: return "ping-loss";
        case FaultKind::ClockStep: return "clock-step";
        case FaultKind::HostServiceMethod: return "host-service-method";
        case FaultKind::HostListPush: return "host-list-push";
        case FaultKind::VmKill: return "vm-kill";
        case FaultKind::UserPowerOff: return "user-power-off";
        case FaultKind::UserPowerOffAtStart: return "user-power-off-at-start";
        case FaultKind::VmKillAtStart: return "vm-kill-at-start";
    }
    return "?";
}

namespace {

// The draws of one fault after its kind and times, in the first model's
// order; false when it meets a fault of the same part of its host (or of
// the sides) and is dropped.
struct Draw {
    std::vector<std::vector<int64_t>> hostFree;  // by host and part
    int64_t sidesFree = 0, shareFree = 0, listFree = 0;
};

bool DrawRest(std::mt19937_64& rng, Schedule& schedule, Draw& draw, Fault& fault) {
    const bool everyHost = Below(rng, 4) == 0;
    // The master is struck as often as the slaves: the election makes
    // the last host master of an unharmed cluster.
    size_t target = static_cast<size_t>(Below(rng, schedule.hosts));
    if (Below(rng, 3) == 0) target = schedule.hosts - 1;
    switch (fault.kind) {
        case FaultKind::Partition: {
            // Two sides, neither empty.
            uint64_t sides = rng();
            uint64_t mask = (uint64_t{1} << schedule.hosts) - 1;
            sides &= mask;
            if (sides == 0 || sides == mask) sides = 1;
            for (size_t host = 0; host < schedule.hosts; ++host)
                if (sides >> host & 1) fault.hosts.push_back(host);
            if (fault.startUs < draw.sidesFree) return false;
            draw.sidesFree = fault.endUs;
            return true;
        }
        case FaultKind::Delay:
            fault.delayUs = Between(rng, 100'000, 3 * kSecond);
            if (!everyHost) fault.hosts = {target};
            break;
        case FaultKind::Loss:
            fault.lossPercent = static_cast<int>(Between(rng, 10, 60));
            if (!everyHost) fault.hosts = {target};
            break;
        case FaultKind::DatastoreHang:
        case FaultKind::DatastoreFail:
            if (everyHost) break;
            fault.hosts = {target};
            break;
        case FaultKind::DatastoreFull:
            if (fault.startUs < draw.shareFree) return false;
            draw.shareFree = fault.endUs;
            return true;
        case FaultKind::OneWayLoss:
        case FaultKind::PingLoss:
            fault.hosts = {target};
            fault.lossPercent = Below(rng, 2) ? 100 : static_cast<int>(Between(rng, 30, 99));
            fault.inbound = Below(rng, 2) == 0;
            break;
        case FaultKind::ClockStep: {
            fault.hosts = {target};
            const int64_t by = Below(rng, 2) ? Between(rng, kSecond, 30 * kSecond)
                                             : Between(rng, 60 * kSecond, 3600 * kSecond);
            fault.delayUs = Below(rng, 2) ? by : -by;
            break;
        }
        case FaultKind::HostServiceMethod: {
            // The methods a failover and the inventory's upkeep call.
            static const char* const methods[] = {
                "PowerOnVM_Task",  "RegisterVM_Task", "RegisterVmForFailover_Task",
                "PowerOffVM_Task", "ReconfigVM_Task", "RetrieveServiceContent",
                "CurrentTime",
            };
            fault.hosts = {target};
            fault.method = methods[Below(rng, std::size(methods))];
            fault.mode = static_cast<MethodMode>(Below(rng, 3));
            // Only a task's method has a task to fail.
            if (fault.mode == MethodMode::FailTask && !fault.method.ends_with("_Task"))
                fault.mode = MethodMode::Fail;
            break;
        }
        case FaultKind::HostListPush:
            // Its life's part too: a host that dies while out of the list
            // runs VMs that nothing protected when they died.
            fault.hosts = {target};
            if (fault.startUs < draw.listFree) return false;
            draw.listFree = fault.endUs;
            break;
        default:
            fault.hosts = {target};
            if (fault.kind == FaultKind::HostServiceSlow)
                fault.delayUs = Between(rng, kSecond, 20 * kSecond);
            if (fault.kind == FaultKind::HostDeath)
                fault.agentEndsUs =
                    std::min(fault.endUs, fault.startUs + OnStep(Between(rng, 0, 5 * kSecond)));
            break;
    }
    if (fault.hosts.empty() || !PartsOf(fault.kind)) return true;
    for (unsigned part = 0; part < kParts; ++part)
        if ((PartsOf(fault.kind) >> part & 1) && draw.hostFree[target][part] > fault.startUs)
            return false;
    for (unsigned part = 0; part < kParts; ++part)
        if (PartsOf(fault.kind) >> part & 1) draw.hostFree[target][part] = fault.endUs;
    return true;
}

// A VM fault: its kind, its start (drawn by start) and its host, in that
// order of draws; the master is struck as often as the slaves.
Fault DrawVmFault(std::mt19937_64& rng, size_t hosts, const std::function<int64_t()>& start) {
    Fault fault;
    fault.kind = Below(rng, 2) ? FaultKind::VmKill : FaultKind::UserPowerOff;
    fault.startUs = start();
    // A killed VM's restart is the fault's while it is due.
    fault.endUs = fault.startUs + (fault.kind == FaultKind::VmKill ? kKilledRestartUs : kStep);
    size_t target = static_cast<size_t>(Below(rng, hosts));
    if (Below(rng, 3) == 0) target = hosts - 1;
    fault.hosts = {target};
    return fault;
}

// A UserPowerOffAtStart: its start, end, host, host service's delay and the
// power-off's, in that order of draws; none where a fault of that host's
// service meets it.
std::optional<Fault> DrawStartPowerOff(std::mt19937_64& rng, const Schedule& schedule) {
    Fault fault;
    fault.kind = FaultKind::UserPowerOffAtStart;
    fault.startUs = OnStep(Between(rng, kFirstFaultUs, kLastFaultStartUs));
    fault.endUs = fault.startUs + OnStep(Between(rng, 40 * kSecond, 150 * kSecond));
    size_t target = static_cast<size_t>(Below(rng, schedule.hosts));
    if (Below(rng, 3) == 0) target = schedule.hosts - 1;
    fault.hosts = {target};
    // Slow enough that a power-off soon after the start may come before
    // the host's monitor sees the VM run, as in the field.
    static constexpr int64_t kDelaysUs[] = {kSecond / 4, kSecond / 2, kSecond, 3 * kSecond / 2,
                                            2 * kSecond};
    fault.delayUs = kDelaysUs[Below(rng, std::size(kDelaysUs))];
    fault.afterUs = OnStep(Between(rng, 0, 2 * kSecond));
    for (const Fault& other : schedule.faults)
        if ((PartsOf(other.kind) & PartsOf(fault.kind)) &&
            std::find(other.hosts.begin(), other.hosts.end(), target) != other.hosts.end() &&
            other.startUs < fault.endUs && fault.startUs < other.endUs)
            return std::nullopt;
    return fault;
}

// A kill instead of the power-off, and the blink: from a draw of their own,
// so that the draws above stay as they were.
void DrawKillAndBlink(uint64_t seed, Fault& fault) {
    std::mt19937_64 rng(seed ^ 0x626c696e6b6f6666ull);
    if (Below(rng, 3) == 0) fault.kind = FaultKind::VmKillAtStart;
    if (Below(rng, 2) == 0) fault.blinkUs = OnStep(Between(rng, kSecond, 20 * kSecond));
}

}  // namespace

bool NeedsHostService(FaultKind kind) {
    switch (kind) {
        case FaultKind::HostServiceHang:
        case FaultKind::HostServiceSlow:
        case FaultKind::HostServiceReset:
        case FaultKind::HostServiceMethod:
        case FaultKind::PingLoss:  // only whole agents ping
        case FaultKind::HostListPush:
        case FaultKind::VmKill:
        case FaultKind::UserPowerOff:
        case FaultKind::UserPowerOffAtStart:
        case FaultKind::VmKillAtStart:
            return true;
        default:
            return false;
    }
}

Schedule DrawSchedule(uint64_t seed, bool hostService, Model model, VmFaults vms) {
    std::mt19937_64 rng(seed);
    Schedule schedule;
    schedule.seed = seed;
    schedule.hosts = static_cast<size_t>(Between(rng, 3, 8));
    const size_t kinds = static_cast<size_t>(hostService ? FaultKind::HostServiceReset
                                                         : FaultKind::Stall) + 1;
    const int count = static_cast<int>(Between(rng, 1, 6));
    // When each host is next free of a fault of its own; when the sides are.
    Draw draw;
    draw.hostFree.assign(schedule.hosts, std::vector<int64_t>(kParts, 0));
    auto keep = [&schedule](const Fault& fault) {
        schedule.faults.push_back(fault);
        schedule.faultsEndUs = std::max(schedule.faultsEndUs, fault.endUs);
    };
    for (int i = 0; i < count; ++i) {
        Fault fault;
        fault.kind = static_cast<FaultKind>(Below(rng, kinds));
        fault.startUs = OnStep(Between(rng, kFirstFaultUs, kLastFaultStartUs));
        fault.endUs = fault.startUs + OnStep(Between(rng, 2 * kSecond, 40 * kSecond));
        if (DrawRest(rng, schedule, draw, fault)) keep(fault);
    }
    if (model == Model::Widened) {
        // A draw of its own, after the first model's: those faults stay.
        std::mt19937_64 wide(seed ^ 0x77696465ull);
        std::vector<FaultKind> widened;
        for (FaultKind kind : {FaultKind::DatastoreFull, FaultKind::OneWayLoss,
                               FaultKind::PingLoss, FaultKind::ClockStep,
                               FaultKind::HostServiceMethod, FaultKind::HostListPush})
            if (hostService || !NeedsHostService(kind)) widened.push_back(kind);
        const int more = static_cast<int>(Below(wide, 4));
        for (int i = 0; i < more; ++i) {
            Fault fault;
            fault.kind = Below(wide, 2) ? widened[Below(wide, widened.size())]
                                        : static_cast<FaultKind>(Below(wide, kinds));
            fault.startUs = OnStep(Between(wide, 0, kLastFaultStartUs));
            fault.endUs = fault.startUs + (Below(wide, 3) == 0
                                               ? OnStep(Between(wide, 40 * kSecond, 150 * kSecond))
                                               : OnStep(Between(wide, 2 * kSecond, 40 * kSecond)));
            if (DrawRest(wide, schedule, draw, fault)) keep(fault);
        }
    }
    if (vms != VmFaults::None && hostService) {
        // And a draw of the VMs' own: the faults above stay as they were.
        std::mt19937_64 vm(seed ^ 0x766d2d6661756c74ull);
        const int more = static_cast<int>(Below(vm, 3));
        for (int i = 0; i < more; ++i)
            keep(DrawVmFault(vm, schedule.hosts, [&vm] {
                return OnStep(Between(vm, kFirstFaultUs, kLastFaultStartUs));
            }));
        // And from a draw of its own, in one schedule of two, a user's
        // power-off just after a failover's start, beside a slow host service.
        std::mt19937_64 start(seed ^ 0x61742d7374617274ull);
        if (vms != VmFaults::KillsAndPowerOffs && Below(start, 2) == 0)
            if (std::optional<Fault> fault = DrawStartPowerOff(start, schedule)) {
                if (vms == VmFaults::Drawn) DrawKillAndBlink(seed, *fault);
                keep(*fault);
            }
    }
    std::stable_sort(schedule.faults.begin(), schedule.faults.end(),
                     [](const Fault& a, const Fault& b) { return a.startUs < b.startUs; });
    schedule.settledUs = std::max(schedule.faultsEndUs, kFirstFaultUs) + kSettleUs;
    // A start that a host service's method failed (answered, not hung) is
    // retried 120 s later, at the placement's next pass (every 60 s): the
    // failover's own time-outs, which the cluster has before it is judged.
    // A slow host service's retries are those of the VMs it leaves on no
    // host, granted to each of them alone as it ends.
    for (const Fault& fault : schedule.faults)
        if (fault.kind == FaultKind::HostServiceMethod && fault.mode != MethodMode::Hang)
            schedule.settledUs = std::max(schedule.settledUs, fault.endUs + kFailedStartRetryUs);
    if (vms != VmFaults::None && hostService) {
        // And in one schedule of three, from a draw of its own, one more
        // once the cluster has settled: a kill then is one whose VM must
        // run again within the failover's own time-outs.
        // The cluster is checked from when the others settled, as without
        // it, and for the checked time after the killed VM's restart is due.
        std::mt19937_64 late(seed ^ 0x6c6174652d766dull);
        if (Below(late, 3) == 0)
            keep(DrawVmFault(late, schedule.hosts, [&] {
                return OnStep(schedule.settledUs + Between(late, 0, 30 * kSecond));
            }));
    }
    schedule.endUs = std::max(schedule.settledUs, schedule.faultsEndUs) + kCheckedUs;
    return schedule;
}

Simulation::Simulation(uint64_t seed, HostService* hostService)
    : Simulation(DrawSchedule(seed, hostService != nullptr), hostService) {}

Simulation::Simulation(Schedule schedule, HostService* hostService)
    : _schedule(std::move(schedule)),
      _agents(Agents::Managers),
      _hostService(hostService),
      _network(_schedule.seed ^ 0x6e6574776f726bull),
      _active(_schedule.faults.size(), false) {}

Simulation::Simulation(uint64_t seed, Agents agents, Model model, VmFaults vms)
    : Simulation(DrawSchedule(seed, agents == Agents::Whole, model,
                              agents == Agents::Whole ? vms : VmFaults::None),
                 agents) {}

Simulation::Simulation(Schedule schedule, Agents agents)
    : _schedule(std::move(schedule)),
      _agents(agents),
      _hostService(nullptr),
      _network(_schedule.seed ^ 0x6e6574776f726bull),
      _active(_schedule.faults.size(), false) {}

Simulation::~Simulation() {
    // Nothing may wait in a hang or a stall while the agents go.
    if (_cluster) {
        _cluster->storage.SetFault(std::string(), MemoryStorage::Fault::None);
        for (auto& host : _cluster->net.hosts) {
            _cluster->storage.SetFault(host->id, MemoryStorage::Fault::None);
            _cluster->scheduler.Release(host->id);
        }
        // The agents go before what their work refers to: the running ones
        // stop while the stopped ones' remains are still there for what of
        // theirs runs meanwhile; then those remains go. Whole agents end as
        // their processes do, then their hosts go, while the scheduler
        // their entries are on is still there.
        for (auto& host : _cluster->net.hosts) {
            if (!host->cm) continue;
            if (_hosts)
                _cluster->EndAgent(*host, false);
            else
                _cluster->StopAgent(*host);
            host->cm = nullptr;
        }
        _graves.clear();
        _hostServiceOfHosts.reset();
        _hosts.reset();
        _processWork.reset();
        _cluster.reset();
    }
    if (!_volumes.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(_volumes, ignored);
        std::filesystem::remove_all(_volumes + "-tickets", ignored);
    }
}

Outcome Simulation::Run() {
    std::vector<std::string> ids;
    for (size_t i = 0; i < _schedule.hosts; ++i) ids.push_back(HostName(i));
    if (_agents == Agents::Whole) {
        // Each simulation over a share of its own.
        static int made = 0;
        HalTest::SetUpSoap();
        _volumes = KvxTest::TempDir() + "/sim-" + std::to_string(_schedule.seed) + "-" +
                   std::to_string(++made);
        std::filesystem::remove_all(_volumes);
        _hosts = std::make_unique<InProcess::InProcessHosts>(_volumes, true);
        _hostServiceOfHosts = std::make_unique<InProcess::InProcessHostService>(*_hosts);
        _hostService = _hostServiceOfHosts.get();
    }
    _cluster = std::make_unique<InProcess::InProcessCluster>(ids, nullptr, _schedule.seed,
                                                             _hosts.get());
    if (_hosts) {
        _processWork = std::make_shared<InProcess::ProcessWorkInCluster>(*_cluster);
        // Each host runs a VM of its own off the share before its agent
        // runs, as hosts the cluster is made of do.
        for (const std::string& id : ids) {
            const std::string name = "vm-" + id;
            Lumdsim::Inventory& lumd = _hosts->Of(id).GetInventory();
            lumd.PowerVm(lumd.CreateVm(name, "ds1", true), true);
            _vms[name].path = _cluster->datastore + "/" + name + "/" + name + ".tqx";
            _vms[name].seenRunningUs.assign(ids.size(), -1);
            // Its directory, where its agent writes a power-off file of its
            // isolation response, is the cluster's too.
            std::lock_guard<std::mutex> hold(_cluster->storage.lock);
            _cluster->storage.nodes[_cluster->datastore + "/" + name] = MemoryStorage::Directory();
        }
        std::lock_guard<std::mutex> hold(_cluster->storage.lock);
        _cluster->storage.watchedName = ClusterDatastore::kPowerOffFileName;
    }
    _cluster->scheduler.SetSpinLimit(kSpinItems, kSpinReads);
    _startUs = _cluster->scheduler.NowUs();
    _seen.assign(ids.size(), std::string());
    _troubleUs.assign(ids.size(), 0);
    _reborn.assign(ids.size(), false);
    _failedUs.assign(ids.size(), std::numeric_limits<int64_t>::min() / 2);
    _failedSeen.assign(ids.size(), 0);
    _notRunUs.assign(ids.size(), 0);
    _removed.assign(ids.size(), false);
    _toConfigure.assign(ids.size(), false);
    _unconfigured.assign(ids.size(), false);
    _removedUs.assign(ids.size(), std::numeric_limits<int64_t>::min() / 2);
    _heartbeatsThroughFull.assign(ids.size(), false);
    _fullEndedUs = std::numeric_limits<int64_t>::min() / 2;
    _listVersion = _cluster->list->version;
    _blindSpans.assign(ids.size(), std::vector<Spans>(ids.size()));
    _unlistedSpans = _blindSpans;
    _commanders.assign(ids.size(), {});
    _agentEndedUs.assign(ids.size(), {});
    _agentStartedUs.assign(ids.size(), 0);
    InProcess::Network& net = _cluster->net;
    net.fate = [this](const std::string& from, const std::string& to, bool datagram) {
        return FateOf(from, to, datagram);
    };
    net.delivered = [this](const std::string& from, const std::string& to, uint32_t type) {
        Mix(from + ">" + to + ":" + std::to_string(type));
    };
    net.pingLost = [this](const std::string& from, const std::string& to) {
        return PingLost(from, to);
    };
    Line("seed " + std::to_string(_schedule.seed) + ": " + std::to_string(_schedule.hosts) +
         " hosts, settled from " + Seconds(_schedule.settledUs) + "s");
    for (const Fault& fault : _schedule.faults) Line("planned " + Describe(fault));
    _endUs = _schedule.endUs;

    const int failuresBefore = TestParts();
    while (!_outcome.broken && Elapsed() < _endUs) {
        const int64_t now = Elapsed();
        for (size_t i = 0; i < _schedule.faults.size(); ++i) {
            const Fault& fault = _schedule.faults[i];
            if (!_active[i] && fault.startUs <= now && now < fault.endUs) Start(fault, i);
            else if (_active[i] && fault.endUs <= now) End(fault, i);
            else if (_active[i] && fault.kind == FaultKind::HostDeath &&
                     fault.agentEndsUs == now)
                StopAgent(*net.hosts[fault.hosts[0]], false);
        }
        Step();
        Observe();
        if (_hosts) {
            Protect();
            ObserveVms();
            if (!_outcome.broken) StrikeStarts();
        }
        Check();
        if (FailedSince(failuresBefore) && !_outcome.broken)
            Break("a check of the in-process cluster failed");
    }
    // The agents' work, item by item, stands in the trace by its digest.
    Brix::SimulatedScheduler& scheduler = _cluster->scheduler;
    Line("scheduler: " + std::to_string(scheduler.Trace().size()) + " items run, digest " +
         scheduler.TraceDigestText());
    net.fate = nullptr;
    net.delivered = nullptr;
    net.pingLost = nullptr;
    return _outcome;
}

void Simulation::Start(const Fault& fault, size_t index) {
    _active[index] = true;
    Line("start " + Describe(fault));
    auto& hosts = _cluster->net.hosts;
    MemoryStorage& storage = _cluster->storage;
    switch (fault.kind) {
        case FaultKind::HostDeath:
            hosts[fault.hosts[0]]->cut = true;
            if (fault.agentEndsUs == fault.startUs) StopAgent(*hosts[fault.hosts[0]], false);
            break;
        case FaultKind::AgentCrash:
            StopAgent(*hosts[fault.hosts[0]], true);
            break;
        case FaultKind::LinkCut:
            hosts[fault.hosts[0]]->cut = true;
            break;
        case FaultKind::Partition:
            for (size_t host : fault.hosts) hosts[host]->side = 1;
            break;
        case FaultKind::Delay:
        case FaultKind::Loss:
            break;  // the network's fate reads the active faults
        case FaultKind::DatastoreHang:
        case FaultKind::DatastoreFail: {
            const auto kind = fault.kind == FaultKind::DatastoreHang ? MemoryStorage::Fault::Hang
                                                                     : MemoryStorage::Fault::Fail;
            storage.SetFault(fault.hosts.empty() ? std::string() : hosts[fault.hosts[0]]->id, kind);
            break;
        }
        case FaultKind::Stall:
            hosts[fault.hosts[0]]->stalled = true;
            _cluster->scheduler.Hold(hosts[fault.hosts[0]]->id);
            break;
        case FaultKind::HostServiceHang:
            _hostService->Hang(hosts[fault.hosts[0]]->id, true);
            break;
        case FaultKind::HostServiceSlow:
        case FaultKind::UserPowerOffAtStart:
        case FaultKind::VmKillAtStart:
            _hostService->Slow(hosts[fault.hosts[0]]->id, fault.delayUs);
            break;
        case FaultKind::HostServiceReset:
            _hostService->Reset(hosts[fault.hosts[0]]->id);
            break;
        case FaultKind::DatastoreFull: {
            for (size_t i = 0; i < hosts.size(); ++i)
                _heartbeatsThroughFull[i] = HeartbeatsOnStorage(i);
            _full = true;
            std::lock_guard<std::mutex> hold(storage.lock);
            storage.full = true;
            break;
        }
        case FaultKind::OneWayLoss:
        case FaultKind::PingLoss:
            break;  // the network's fate and its pings read the active faults
        case FaultKind::ClockStep:
            hosts[fault.hosts[0]]->clockStepUs += fault.delayUs;
            break;
        case FaultKind::HostServiceMethod:
            _hostService->Method(hosts[fault.hosts[0]]->id, fault.method, fault.mode, true);
            break;
        case FaultKind::HostListPush:
            PushHostList(fault.hosts[0], false);
            break;
        case FaultKind::VmKill:
        case FaultKind::UserPowerOff:
            StrikeVm(fault, index);
            break;
    }
}

void Simulation::End(const Fault& fault, size_t index) {
    _active[index] = false;
    Line("end " + std::string(Name(fault.kind)));
    auto& hosts = _cluster->net.hosts;
    switch (fault.kind) {
        case FaultKind::HostDeath: {
            Host& host = *hosts[fault.hosts[0]];
            if (host.cm) StopAgent(host, false);
            host.cut = false;
            if (_cluster->hosts) _cluster->hosts->PowerOn(host);
            BootAgent(host);
            _reborn[fault.hosts[0]] = true;
            break;
        }
        case FaultKind::AgentCrash:
            BootAgent(*hosts[fault.hosts[0]]);
            break;
        case FaultKind::LinkCut:
        case FaultKind::Partition:
            if (fault.kind == FaultKind::LinkCut)
                hosts[fault.hosts[0]]->cut = false;
            else
                for (auto& host : hosts) host->side = 0;
            // A failover's failure told across the cut reaches its master
            // only now: each VM on no host has a failed start's retry from
            // then.
            for (auto& [name, vm] : _vms)
                if (vm.on.empty()) AwaitRetry(name, vm, kFailedStartRetryUs);
            break;
        case FaultKind::Delay:
        case FaultKind::Loss:
            break;
        case FaultKind::DatastoreHang:
        case FaultKind::DatastoreFail:
            // Of every view, it leaves each host's own fault in place.
            _cluster->storage.SetFault(
                fault.hosts.empty() ? std::string() : hosts[fault.hosts[0]]->id,
                MemoryStorage::Fault::None);
            // What the hang held runs now, before the step.
            _cluster->Settle();
            break;
        case FaultKind::Stall: {
            Host& host = *hosts[fault.hosts[0]];
            host.stalled = false;
            _cluster->scheduler.Release(host.id);
            _cluster->net.Resume(host.id);
            AwaitRetryOfFailoversOn(host);
            break;
        }
        case FaultKind::HostServiceHang:
            _hostService->Hang(hosts[fault.hosts[0]]->id, false);
            AwaitRetryOfFailoversOn(*hosts[fault.hosts[0]]);
            break;
        case FaultKind::HostServiceSlow:
        case FaultKind::UserPowerOffAtStart:
        case FaultKind::VmKillAtStart:
            _hostService->Slow(hosts[fault.hosts[0]]->id, 0);
            // A failover withdrawn from a slow host service is retried at
            // once, and that retry meets the registration the withdrawn one
            // left under way: each VM on no host now has a failed start's
            // retry before it is judged.
            for (auto& [name, vm] : _vms)
                if (_hosts->RunningOn(name).empty()) AwaitRetry(name, vm, kFailedStartRetryUs);
            break;
        case FaultKind::HostServiceReset:
            break;
        case FaultKind::DatastoreFull: {
            _full = false;
            _fullEndedUs = Elapsed();
            std::lock_guard<std::mutex> hold(_cluster->storage.lock);
            _cluster->storage.full = false;
            break;
        }
        case FaultKind::OneWayLoss:
        case FaultKind::PingLoss:
            break;
        case FaultKind::ClockStep:
            hosts[fault.hosts[0]]->clockStepUs -= fault.delayUs;
            break;
        case FaultKind::HostServiceMethod:
            _hostService->Method(hosts[fault.hosts[0]]->id, fault.method, fault.mode, false);
            break;
        case FaultKind::HostListPush:
            PushHostList(fault.hosts[0], true, fault.masterOnly);
            break;
        case FaultKind::VmKill:
            JudgeKilled(fault, index);
            break;
        case FaultKind::UserPowerOff:
            break;
    }
}

// The first VM, by name, that the host runs.
void Simulation::StrikeVm(const Fault& fault, size_t index, const std::string& only) {
    const std::string& host = _cluster->net.hosts[fault.hosts[0]]->id;
    const bool kill = fault.kind == FaultKind::VmKill || fault.kind == FaultKind::VmKillAtStart;
    for (auto& [name, vm] : _vms) {
        if (!only.empty() && name != only) continue;
        const std::vector<std::string> on = _hosts->RunningOn(name);
        if (std::find(on.begin(), on.end(), host) == on.end()) continue;
        Lumdsim::Inventory& lumd = _hosts->Of(host).GetInventory();
        if (kill) {
            lumd.FindVm(name)->TerminateVM();
            _killed[index] = name;
            Line("the process of " + name + " is killed on " + host);
            // Its restart is due as the fault ends, in a settled cluster too.
            vm.judgedUs = std::max(vm.judgedUs, fault.endUs);
            // Started here during the run and not yet seen running by this
            // host's inventory: its failover then fails, and its start is
            // retried. Once seen, its failover has ended, and the kill is
            // one of a running VM's.
            if (vm.onSinceUs > kStep && Elapsed() - vm.onSinceUs <= kStartWatchUs &&
                !SeenRunning(fault.hosts[0], vm))
                AwaitRetry(name, vm, kFailedStartRetryUs);
            return;
        }
        lumd.PowerVm(name, false);
        Line(name + " is powered off by its user on " + host);
        vm.userOff = true;
        vm.offOn = fault.hosts[0];
        vm.offUs = Elapsed();
        vm.guarded = false;
        // A restarted agent takes a clean power-off of a VM it first saw
        // running, while the file its former process left stands and for
        // the task time-out from that first sight, for that process's
        // isolation response's (README.md): restarted, the VM is no break
        // then. The sight is the first step that found the agent's
        // inventory with the VM running, no earlier than the agent's own.
        const int64_t sightUs = vm.seenRunningUs[fault.hosts[0]];
        vm.offTakenForResponse = vm.fileSinceUs >= 0 &&
                                 vm.fileSinceUs <= _agentStartedUs[fault.hosts[0]] &&
                                 sightUs >= 0 &&
                                 Elapsed() - sightUs < KvxLroSettings::g_timeoutMs * 1000;
        if (vm.offTakenForResponse)
            Line(name + "'s power-off file, left before the agent of " + host +
                 " started, stands, " + Seconds(Elapsed() - sightUs) +
                 "s after that agent first saw it running");
        vm.offSeenUs = -1;
        vm.offHeldByService = false;
        for (size_t f = 0; f < _schedule.faults.size(); ++f)
            if (_active[f] && _schedule.faults[f].hosts == fault.hosts &&
                (_schedule.faults[f].kind == FaultKind::HostServiceSlow ||
                 _schedule.faults[f].kind == FaultKind::HostServiceHang))
                vm.offHeldByService = true;
        return;
    }
    Line(host + " runs no VM to " + (kill ? "kill" : "power off"));
}

// The first VM, by name, seen running on the fault's host since the fault
// began, alone there: the failover's start. Its user powers it off afterUs
// after it was first seen so, or its process is killed, if it runs there
// still; then the run lasts until a failed start's retry would have
// started it again, and past. A blink takes the VM's datastore from that
// host's service as the strike comes and gives it back blinkUs later; a
// failover that it held or failed has a failed start's retry from one ask
// of its wait later, and the run lasts past that too.
void Simulation::StrikeStarts() {
    for (size_t i = 0; i < _schedule.faults.size(); ++i) {
        const Fault& fault = _schedule.faults[i];
        if (!AtAStart(fault.kind)) continue;
        StartOff& off = _startOffs[i];
        const std::vector<std::string> alone{_cluster->net.hosts[fault.hosts[0]]->id};
        if (!off.blinked.empty() && Elapsed() >= off.blinkEndsUs) {
            _hosts->Of(alone[0]).GetInventory().SetDatastoreAccessible(off.blinked, true);
            Line(off.blinked + " is accessible to the host service of " + alone[0] + " again");
            off.blinked.clear();
            for (auto& [name, vm] : _vms)
                if (vm.on.empty()) AwaitRetry(name, vm, kStartWatchAskUs + kFailedStartRetryUs);
            _endUs = std::max(_endUs, Elapsed() + kStartWatchAskUs + kFailedStartRetryUs +
                                          kCheckedUs);
        }
        if (!_active[i] || off.struck) continue;
        for (auto vm = _vms.begin(); vm != _vms.end() && off.vm.empty(); ++vm)
            if (vm->second.onSinceUs > fault.startUs && vm->second.on == alone) {
                off.vm = vm->first;
                off.dueUs = vm->second.onSinceUs + fault.afterUs;
            }
        if (off.vm.empty() || Elapsed() < off.dueUs) continue;
        off.struck = true;
        if (_vms[off.vm].on != alone) {
            Line(off.vm + " no longer runs on " + alone[0] + " alone, to power off");
            continue;
        }
        StrikeVm(fault, i, off.vm);
        _endUs = std::max(_endUs, Elapsed() + kFailedStartRetryUs + kCheckedUs);
        if (!fault.blinkUs) continue;
        Lumdsim::Inventory& lumd = _hosts->Of(alone[0]).GetInventory();
        off.blinked = lumd.FindVm(off.vm)->datastore;
        off.blinkEndsUs = Elapsed() + fault.blinkUs;
        lumd.SetDatastoreAccessible(off.blinked, false);
        Line(off.blinked + " is inaccessible to the host service of " + alone[0]);
    }
}

std::string Simulation::ExcuseRunAgain(const std::string& name, const Vm& vm, size_t index) {
    if (vm.offTakenForResponse) return "its user's power-off taken for an isolation response's";
    // A user's power-off whose news its host's service held until that
    // host's isolation response, which had listed the VM, had written its
    // power-off file (no later than the step its agent saw the VM off) and
    // sent its own power-off: to that agent the VM went off under the
    // response's power-off, as when the service holds that power-off
    // (README.md).
    if (vm.offHeldByService && vm.fileSinceUs >= vm.offUs && vm.offSeenUs >= 0 &&
        vm.fileSinceUs <= vm.offSeenUs)
        return "its user's power-off, its host service slow or hung, taken for that host's "
               "isolation response's, whose power-off file stands";
    int64_t calledUs = 0, readUs = -1;
    {
        Lumdsim::Inventory& lumd = _hosts->Of(_cluster->net.hosts[index]->id).GetInventory();
        const Ref<Lumdsim::VmObject> object = lumd.FindVm(name);
        if (!object) return {};
        std::lock_guard<std::mutex> hold(lumd.mutex);
        calledUs = object->poweredOnCalledUs - _startUs;
        if (object->poweredOnFlagReadUs >= 0) readUs = object->poweredOnFlagReadUs - _startUs;
    }
    // The failover that started it read the VM's state (its host service's
    // read of the clean power-off flag, at its registration or reload there)
    // before the user's power-off: read after it, the VM was off cleanly
    // and the failover ended. A read in the power-off's own instant came in
    // the step before it, which ran what was due by then.
    const bool readBefore = readUs >= 0 && readUs <= vm.offUs;
    // Its master decided on the start while the VM ran on a host it could
    // not tell from a dead one, which the lock would have refused had the
    // user not freed it meanwhile: the start went ahead past its checks.
    const int64_t windowUs = 2 * _cluster->settings.liveness.hostTimeoutUs;
    for (size_t commander : CommandersAt(_cluster->net.hosts[index]->id, calledUs))
        if (readBefore && BlindBefore(vm.offOn, commander, calledUs, windowUs))
            return "by a power-on whose call went out at " + Seconds(calledUs) +
                   "s from a master that could not tell " + HostName(vm.offOn) +
                   " from a dead host, the VM's state read there at " + Seconds(readUs) + "s";
    // A power-on that the host service held past the end of the agent that
    // made it, sent before the user's power-off, lands with no agent to
    // know of it (a limit the agents keep, README.md); the power-off freed
    // the lock that would have refused it.
    if (calledUs < vm.offUs && EndedBetween(index, calledUs, vm.onSinceUs))
        return "by a power-on whose call went out at " + Seconds(calledUs) +
               "s from an agent of that host that ended before it was carried out";
    return {};
}

// Where nothing else happened since the cluster settled, a killed VM runs
// again within the failover's own time-outs.
void Simulation::JudgeKilled(const Fault& fault, size_t index) {
    auto killed = _killed.find(index);
    if (killed == _killed.end()) return;
    const Vm& vm = _vms[killed->second];
    if (!vm.guarded || !vm.on.empty()) return;
    for (const Fault& other : _schedule.faults)
        if (&other != &fault && other.startUs <= fault.endUs &&
            other.endUs + kSettleUs > fault.startUs)
            return;
    // Nor may another VM's retry be due yet.
    for (const auto& [name, other] : _vms)
        if (name != killed->second && other.judgedUs > fault.startUs) return;
    Break(killed->second + ", killed at " + Seconds(fault.startUs) +
          "s in a settled cluster, runs on no host " + Seconds(kKilledRestartUs) + "s later");
}

void Simulation::PushHostList(size_t index, bool with, bool masterOnly) {
    const std::string& id = _cluster->net.hosts[index]->id;
    auto list = std::make_shared<ClusterHostList>(*_cluster->list);
    list->version = ++_listVersion;
    if (!with)
        for (size_t i = 0; i < _removed.size(); ++i)
            if (_removed[i] || i == index)
                std::erase_if(list->hosts, [&](const ClusterHostEntry& entry) {
                    return entry.hostId == _cluster->net.hosts[i]->id;
                });
    _removed[index] = !with;
    _toConfigure[index] = with && !masterOnly;
    _unconfigured[index] = with && masterOnly;
    _pushedList = list;
    _pushAgain = true;
    Line("the server's host list " + std::string(with ? "takes " : "drops ") + id +
         (with && masterOnly ? ", told to its master alone" : ""));
}

// A ping crosses the link both ways: a loss of its host's pings, or of
// what leaves or reaches it, at either end loses it at that rate.
bool Simulation::PingLost(const std::string& from, const std::string& to) {
    InProcess::Network& net = _cluster->net;
    const Host* a = net.Find(from);
    const Host* b = net.Find(to);
    int lossPercent = 0;
    for (size_t i = 0; i < _schedule.faults.size(); ++i) {
        const Fault& fault = _schedule.faults[i];
        if (!_active[i] ||
            (fault.kind != FaultKind::PingLoss && fault.kind != FaultKind::OneWayLoss))
            continue;
        const Host* struck = net.hosts[fault.hosts[0]].get();
        if (struck == a || struck == b) lossPercent = std::max(lossPercent, fault.lossPercent);
    }
    return lossPercent && static_cast<int>(Below(_network, 100)) < lossPercent;
}

// A crashed process's kernel closes its connections (the peers hear of it
// where the link lets them); a dead host's agent ends behind a cut link.
void Simulation::StopAgent(Host& host, bool kernelCloses) {
    if (!host.cm) return;
    _agentEndedUs[IndexOf(host.id)].push_back(Elapsed());
    Line("agent of " + host.id + (kernelCloses ? " crashes" : " stops"));
    InProcess::Network& net = _cluster->net;
    if (_cluster->hosts) {
        // An agent that runs its rows over a host ends as a whole, its
        // remains kept by the cluster; its host runs on unless it died
        // (behind its cut link), and then its power goes with the agent.
        _cluster->EndAgent(host, kernelCloses);
        if (!kernelCloses) _cluster->hosts->PowerLoss(host);
        host.silent = true;
        net.Forget(host.id);
        return;
    }
    if (kernelCloses) {
        // The process has ended: nothing reaches it and nothing of its own
        // runs (no timer, no queued I/O) while its peers hear of it. What it
        // left runs only as it is stopped below, against its abandoned view
        // and unheard.
        host.stalled = true;
        _cluster->scheduler.Hold(host.id);
        net.CloseConnectionsOf(host.id);
        net.Pump();
        _cluster->Settle();
        host.stalled = false;
    }
    host.silent = true;
    net.Forget(host.id);

    host.files->Abandon();
    _cluster->scheduler.Release(host.id);
    _cluster->StopAgent(host);
    auto grave = std::make_shared<Grave>();
    grave->files = host.files;
    grave->bus = host.bus;
    grave->context = host.context;
    grave->cm = host.cm;
    host.cm = nullptr;
    _graves.push_back(grave);
}

void Simulation::BootAgent(Host& host) {
    if (host.cm) return;
    Line("agent of " + host.id + " starts");
    _agentStartedUs[IndexOf(host.id)] = Elapsed();
    for (auto& [name, vm] : _vms) vm.seenRunningUs[IndexOf(host.id)] = -1;
    host.silent = false;
    _cluster->MakeAgent(host);
    _cluster->StartAgent(host);
}

int64_t Simulation::FateOf(const std::string& from, const std::string& to, bool datagram) {
    InProcess::Network& net = _cluster->net;
    Host* a = net.Find(from);
    Host* b = net.Find(to);
    int64_t delayUs = 0;
    int lossPercent = 0;
    for (size_t i = 0; i < _schedule.faults.size(); ++i) {
        const Fault& fault = _schedule.faults[i];
        if (!_active[i]) continue;
        if (fault.kind == FaultKind::OneWayLoss) {
            if (net.hosts[fault.hosts[0]].get() == (fault.inbound ? b : a))
                lossPercent = std::max(lossPercent, fault.lossPercent);
            continue;
        }
        bool strikes = fault.hosts.empty();
        for (size_t host : fault.hosts)
            strikes = strikes || net.hosts[host].get() == a || net.hosts[host].get() == b;
        if (!strikes) continue;
        if (fault.kind == FaultKind::Delay) delayUs = std::max(delayUs, fault.delayUs);
        if (fault.kind == FaultKind::Loss) lossPercent = std::max(lossPercent, fault.lossPercent);
    }
    // Each message takes between half the delay and all of it: datagrams
    // pass each other on the way, a stream keeps its order.
    if (delayUs > 0)
        delayUs = delayUs / 2 + static_cast<int64_t>(Below(_network, static_cast<uint64_t>(delayUs / 2) + 1));
    // A stream loses nothing: what a lossy link drops of it comes late.
    if (lossPercent && static_cast<int>(Below(_network, 100)) < lossPercent)
        return datagram ? -1 : delayUs + kSecond;
    return delayUs;
}

size_t Simulation::IndexOf(const std::string& id) const {
    const auto& hosts = _cluster->net.hosts;
    size_t index = 0;
    while (index < hosts.size() && hosts[index]->id != id) ++index;
    return index;
}

// Not running, booted after its host died and not yet a member, or its
// heartbeats on the datastore failing or hung.
bool Simulation::InTrouble(size_t index) const {
    const Host& host = *_cluster->net.hosts[index];
    if (!Runs(host) || _reborn[index]) return true;
    for (size_t i = 0; i < _schedule.faults.size(); ++i) {
        const Fault& fault = _schedule.faults[i];
        if (!_active[i] || (fault.kind != FaultKind::DatastoreHang &&
                            fault.kind != FaultKind::DatastoreFail))
            continue;
        if (fault.hosts.empty() || fault.hosts[0] == index) return true;
    }
    return false;
}

bool Simulation::Runs(const Host& host) const {
    return host.cm && !host.silent && !host.stalled;
}

// A quarter second of the agents' own work (their main loops and
// elections among it) and of the messages it sends, which the network
// delivers between the scheduler's items.
void Simulation::Step() {
    _cluster->scheduler.RunFor(kStep);
    if (const std::optional<std::string> deadlock = _cluster->scheduler.Deadlock())
        Break("the agents' work deadlocked on lock " + *deadlock);
    else if (_cluster->scheduler.SpunAt())
        Break("the agents' work spun: a loop that never waits, or " +
              std::to_string(kSpinItems) + " items while the clock stood still");
}

void Simulation::Observe() {
    InProcess::InProcessCluster& cluster = *_cluster;
    auto& hosts = cluster.net.hosts;
    for (size_t i = 0; i < hosts.size(); ++i) {
        Host& host = *hosts[i];
        std::string state = "down";
        if (host.cm) {
            Ref<ClusterMaster> master;
            host.cm->GetMaster(master);
            state = std::string("election ") + StateName(host.cm->GetElection()->GetState()) +
                    ", state " + StateName(host.cm->GetCurState());
            if (master) state += ", master " + master->hostId;
        }
        if (const int waiting = cluster.storage.Waiting(host.id))
            state += ", " + std::to_string(waiting) + " I/O calls wait in a hang";
        if (state != _seen[i]) {
            _seen[i] = state;
            Line(host.id + ": " + state);
        }
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
        const Host& host = *hosts[i];
        if (_reborn[i] && host.cm &&
            (host.cm->GetCurState() == ElectionState::Slave ||
             host.cm->GetCurState() == ElectionState::Master))
            _reborn[i] = false;
        // A full disk keeps the heartbeat file, but a host that reads
        // itself out of its list removes it: then nothing is left to read.
        ClusterHostEntry listed;
        if (_heartbeatsThroughFull[i] &&
            (InTrouble(i) || (host.cm && !host.cm->GetHostInfo(host.id, listed)) ||
             (!_full && Elapsed() - _fullEndedUs >
                            cluster.settings.heartbeat.ioRetryUs +
                                2 * cluster.settings.liveness.hostTimeoutUs)))
            _heartbeatsThroughFull[i] = false;
        if (_removed[i]) _removedUs[i] = Elapsed();
        if (Silent(i)) _troubleUs[i] = Elapsed();
        if (!Runs(host)) _notRunUs[i] = Elapsed();
        if (const int failed = cluster.storage.Failed(host.id); failed != _failedSeen[i]) {
            _failedSeen[i] = failed;
            _failedUs[i] = Elapsed();
        }
        if (const std::string commander = CommanderOf(host.id);
            _commanders[i].empty() || _commanders[i].back().second != commander)
            _commanders[i].emplace_back(Elapsed(), commander);
        if (_hosts) {
            const bool heartbeats = HeartbeatsOnStorage(i);
            for (size_t to = 0; to < hosts.size(); ++to) {
                _blindSpans[i][to].Note(Blind(i, to, heartbeats), Elapsed());
                // A master learns nothing of the VMs of a host its list no
                // longer holds: that host is no slave of it, and reads no
                // heartbeat file of it.
                ClusterHostEntry entry;
                const Host& other = *hosts[to];
                const bool unlisted = other.cm && other.cm->GetHostInfo(other.id, entry) &&
                                      !other.cm->GetHostInfo(host.id, entry);
                _unlistedSpans[i][to].Note(unlisted, Elapsed());
            }
        }
        // A master that stepped down, or whose agent ended, starts its next
        // term with no members.
        if (!host.cm || host.cm->GetCurState() != ElectionState::Master)
            std::erase_if(_lastReports,
                          [&host](const auto& entry) { return entry.first.first == host.id; });
    }
    for (; _reportsSeen < cluster.reports.size(); ++_reportsSeen) {
        const InProcess::InProcessCluster::Report& report = cluster.reports[_reportsSeen];
        Line(report.master + " reports " + report.slave + " " + StateName(report.state));
        // Its VMs would be restarted while it runs them: a power-on that
        // meets their locks, or a second start. Without pings (none here)
        // a slave whose connection ended, or that never joined, is dead at
        // once, by design: only a member's death on its datastore
        // heartbeats' word is judged.
        std::optional<SlaveState>& last = _lastReports[{report.master, report.slave}];
        const bool wasMember = last && *last != SlaveState::Dead;
        last = report.state;
        const size_t index = IndexOf(report.slave);
        if (report.state != SlaveState::Dead || index == hosts.size() || !wasMember) continue;
        const int64_t windowUs = 2 * cluster.settings.liveness.hostTimeoutUs;
        // A host the server took out of the list is no member to judge.
        if (Elapsed() - _removedUs[index] <= windowUs) continue;
        // A master that did not run after word of the close reached it
        // takes it up only when it runs again, if the slave has not
        // connected since.
        const int64_t masterRanUs = _startUs + _notRunUs.at(IndexOf(report.master));
        auto closed = cluster.net.lastClosedUs.find(report.slave);
        auto connected = cluster.net.lastConnectedUs.find(report.slave);
        const bool connectionEnded =
            closed != cluster.net.lastClosedUs.end() &&
            (report.atUs - closed->second <= windowUs ||
             (masterRanUs >= closed->second && report.atUs - masterRanUs <= windowUs &&
              (connected == cluster.net.lastConnectedUs.end() ||
               connected->second <= closed->second)));
        const int64_t retryUs = cluster.settings.heartbeat.ioRetryUs;
        if (!Silent(index) && Elapsed() - _troubleUs[index] > windowUs &&
            Elapsed() - _failedUs[index] > retryUs + windowUs && !connectionEnded)
            Break(report.master + " declared " + report.slave +
                  " dead while its agent ran and heartbeated on the datastore");
    }
    if (cluster.storage.hungOnMaker != _hungOnMakerSeen) {
        _hungOnMakerSeen = cluster.storage.hungOnMaker;
        Line("datastore I/O on an agent's main thread met the hang (" +
             std::to_string(_hungOnMakerSeen) + " calls)");
    }
}

// As the management server does: the VMs pushed to each new master, once
// its manager acts as one; a push that failed is tried again.
void Simulation::Protect() {
    // A host added again is configured anew, the list handed to its agent.
    if (_configure) FailIfEnded(*_configure, _configuredHost, _configuredAgent);
    if (_configure && _configure->done) {
        // One that failed is made again, to the host's next agent.
        if (!_configure->error.empty()) _toConfigure[_configuredHost] = true;
        _configure = nullptr;
    }
    for (size_t i = 0; i < _toConfigure.size() && !_configure; ++i) {
        Host& host = *_cluster->net.hosts[i];
        if (!_toConfigure[i] || !Runs(host) || host.cut || host.side != 0) continue;
        _toConfigure[i] = false;
        Line("the server configures " + host.id + " with its host list");
        _configuredHost = i;
        _configuredAgent = host.cm.GetPtr();
        _configure = InProcess::StartHostList(*_cluster, host, *_pushedList);
    }
    if (_push) FailIfEnded(*_push, IndexOf(_protectedOn), _protectedAgent);
    if (_push) {
        if (!_push->done) return;
        Line("protection pushed to " + _protectedOn +
             (_push->error.empty() ? std::string() : ": " + _push->error));
        if (!_push->error.empty()) _protectedOn.clear();
        if (_push->error.empty() && !_protected) {
            _protected = true;
            // What runs now must run once the cluster settles; not what its
            // user powered off in this step.
            for (auto& [name, vm] : _vms) vm.guarded = vm.on.size() == 1 && !vm.userOff;
        }
        _push = nullptr;
    }
    // A host the server took out of its list is its no more: standing as
    // master of the old list, it is neither protected nor given lists.
    auto acting = [this](const Host& host) {
        return Runs(host) && !host.cut && host.side == 0 && !_removed[IndexOf(host.id)] &&
               host.cm->GetElection()->GetState() == ElectionState::Master &&
               host.cm->GetCurState() == ElectionState::Master;
    };
    std::vector<std::string> paths;
    std::set<std::string> left, outside;
    auto removed = [this](const std::string& on) {
        const size_t index = IndexOf(on);
        return index < _removed.size() && _removed[index];
    };
    for (const auto& [name, vm] : _vms) {
        // The VMs of a host out of the list are the server's to protect no
        // more, as they left the cluster with it: those it runs, and one off
        // that last ran there, registered there still.
        if (std::any_of(vm.on.begin(), vm.on.end(), removed)) outside.insert(name);
        if (outside.count(name) ||
            (vm.on.empty() && !vm.lastOn.empty() && removed(vm.lastOn)))
            left.insert(name);
        else
            paths.push_back(vm.path);
    }
    // One that comes on at such a host after the push that left the host
    // out is the server's no more from then, pushed or not: the server sees
    // it run outside its cluster.
    LeaveProtection(outside);
    auto push = [&](Host& host) {
        Unguard(left);
        _protectedOn = host.id;
        _protectedAgent = host.cm.GetPtr();
        _pushAgain = false;
        if (_pushedList) _listPushedTo[host.cm.GetPtr()] = _listVersion;
        _push = InProcess::StartProtect(*_cluster, host, paths, _pushedList.get());
    };
    // Once it has changed the list, the server gives its newest to every
    // master it sees, one of an older list among them.
    if (_pushedList)
        for (auto& host : _cluster->net.hosts)
            if (acting(*host) && _listPushedTo[host->cm.GetPtr()] < _listVersion)
                return push(*host);
    for (auto& host : _cluster->net.hosts) {
        if (!acting(*host)) continue;
        // A master whose agent started again is a new one to the server.
        if (!_pushAgain && host->id == _protectedOn && host->cm.GetPtr() == _protectedAgent)
            return;
        return push(*host);
    }
}

// A VM the server protects no more is no VM the cluster must keep running;
// protected again, it must run only if it runs then, as protecting a VM
// that is off starts it nowhere. No VM is held to more than it was.
void Simulation::Unguard(const std::set<std::string>& left) {
    if (!_protected) return;
    LeaveProtection(left);
    for (auto& [name, vm] : _vms) {
        if (!left.count(name) && vm.unprotected) {
            vm.unprotected = false;
            vm.guarded = vm.on.size() == 1 && !vm.userOff;
            Line(name + " is protected again" +
                 (vm.guarded ? std::string() : std::string(", running on no host")));
        }
    }
}

void Simulation::LeaveProtection(const std::set<std::string>& left) {
    if (!_protected) return;
    for (const std::string& name : left) {
        Vm& vm = _vms[name];
        if (vm.unprotected || !vm.guarded) continue;
        vm.unprotected = true;
        vm.guarded = false;
        Line(name + " is the server's to protect no more");
    }
}

// The server's call to an agent that ended fails, as the connection it
// went on closed; it would else wait for an answer that never comes.
void Simulation::FailIfEnded(InProcess::ProtectPush& call, size_t host, const void* agent) {
    if (call.done) return;
    const auto& hosts = _cluster->net.hosts;
    if (host < hosts.size() && hosts[host]->cm.GetPtr() == agent) return;
    call.error = "the agent ended";
    call.done = true;
}

// No VM on two hosts at once, no power-on refused for another host's
// lock; the VMs' hosts as they change, in the trace, and the retries that
// put off the judging of a VM.
void Simulation::ObserveVms() {
    for (auto& [name, vm] : _vms) {
        std::vector<std::string> on = _hosts->RunningOn(name);
        if (on != vm.on) {
            std::string where;
            for (const std::string& id : on) where += " " + id;
            Line(name + " runs on" + (on.empty() ? std::string(" no host") : where));
            vm.on = std::move(on);
            vm.onSinceUs = Elapsed();
            if (vm.on.size() == 1) vm.lastOn = vm.on[0];
        }
        if (vm.on.size() > 1)
            return Break(name + " runs on " + std::to_string(vm.on.size()) + " hosts at once");
        if (vm.userOff && !vm.on.empty()) {
            const std::string excuse = ExcuseRunAgain(name, vm, IndexOf(vm.on[0]));
            if (excuse.empty())
                return Break(name + " runs again on " + vm.on[0] +
                             " after its user powered it off");
            Line(name + " runs again on " + vm.on[0] + ", " + excuse);
            vm.userOff = false;
        }
        // While a file stands that a former agent may have left: when its
        // host's agent first saw the VM running.
        if (vm.fileSinceUs >= 0 && vm.on.size() == 1) {
            const size_t index = IndexOf(vm.on[0]);
            if (index < vm.seenRunningUs.size() && vm.seenRunningUs[index] < 0 &&
                SeenRunning(index, vm))
                vm.seenRunningUs[index] = Elapsed();
        }
        if (vm.userOff && vm.offSeenUs < 0 && !SeenRunning(vm.offOn, vm))
            vm.offSeenUs = Elapsed();
        {
            std::lock_guard<std::mutex> hold(_cluster->storage.lock);
            const bool file = _cluster->storage.nodes.count(
                _cluster->datastore + "/" + name + "/" + ClusterDatastore::kPowerOffFileName);
            if (!file)
                vm.fileSinceUs = -1;
            else if (vm.fileSinceUs < 0)
                vm.fileSinceUs = Elapsed();
        }
    }
    HeldByRemoved();
    // A master rightly takes for dead a host that nothing of reaches it,
    // and restarts its VMs; the lock of each is then what keeps it from a
    // second start, as the hosts' storage is meant to. Only those refusals
    // are not a break. What counts is when the power-on's call went out:
    // a host service that hangs may refuse it long after, once the holder
    // is back.
    const int64_t windowUs = 2 * _cluster->settings.liveness.hostTimeoutUs;
    for (const InProcess::InProcessHosts::LockedPowerOn& refused : _hosts->TakeLockedPowerOns()) {
        const std::string& name = refused.vm;
        auto vm = _vms.find(name);
        const std::string holder =
            vm != _vms.end() && !vm->second.on.empty() ? vm->second.on[0] : std::string();
        const size_t index = IndexOf(holder);
        const int64_t calledUs = refused.calledUs - _startUs;
        const std::vector<size_t> commanders = CommandersAt(refused.host, calledUs);
        auto byAny = [&](auto holds) {
            return std::any_of(commanders.begin(), commanders.end(), holds);
        };
        const std::string call = "a power-on of " + name + " on " + refused.host +
                                 ", its call out at " + Seconds(calledUs) + "s,";
        std::string excuse;
        if (byAny([&](size_t commander) {
                return BlindBefore(index, commander, calledUs, windowUs);
            })) {
            excuse = "which its master could not tell from a dead host as the call went out";
        } else if (byAny([&](size_t commander) {
                       return WithinSpan(_unlistedSpans, index, commander, calledUs, 0) &&
                              !StartedBy(index, name, commander);
                   })) {
            // The server took the holder out of the cluster, and the
            // master's list no longer held it as the call went out: what the
            // holder runs (started as master of a partition's other side,
            // say) is out of that master's sight. Not a start that master
            // sent it: that one the holder stands by, or stops again.
            excuse = "which its master's host list no longer held as the call went out";
        } else if (!holder.empty() && byAny([&](size_t commander) {
                       return Unheard(index, commander, vm->second.onSinceUs, calledUs);
                   })) {
            // The holder started the VM as another master, or another
            // master's slave, and its agent ended before it joined this one:
            // nothing told this master that the VM runs (a host whose agent
            // stops while its VMs run, a limit the agents keep, README.md).
            excuse = "whose agent ended before it told that master it had started the VM";
        } else if (!holder.empty() &&
                   EndedBetween(IndexOf(refused.host), calledUs, vm->second.onSinceUs)) {
            // The agent that made the call ended before the holder started
            // the VM: its successor knows nothing of a call its host service
            // still holds, nor does any master (a limit the agents keep).
            excuse = "which started the VM after the agent that made the call had ended";
        } else if (!holder.empty() && StartedOutsideTheCluster(index, name, vm->second)) {
            // The server took the holder out of the cluster while its host
            // service held a start its master had sent it, and the agent
            // that sent it ended before the VM came on: its next agent, out
            // of the cluster, knows nothing of that start to stop it, and no
            // master hears of it (a limit the agents keep, README.md).
            excuse = "which the server took out of the cluster while its host service held the "
                     "start it carried out after the agent that sent it had ended";
        }
        if (excuse.empty())
            return Break(call + " was refused for the lock that " +
                         (holder.empty() ? std::string("another host") : holder) + " held");
        Line(call + " met the lock of " + holder + ", " + excuse);
        if (vm == _vms.end()) continue;
        const int refusals = ++vm->second.refusals;
        const int64_t backoffUs =
            std::min(kLockedBackoffUs << std::min(refusals - 1, 5), kLockedBackoffMaxUs);
        AwaitRetry(name, vm->second, backoffUs + kRetryPassUs);
    }
    // A failover that cannot read whether the VM's power-off file stands
    // fails, and its start is retried as one a host service failed. Only a
    // VM that runs nowhere is failed over: a read of a running VM's file
    // (a restarted agent's check of its own VMs) puts off no judging.
    std::vector<std::string> unread;
    {
        std::lock_guard<std::mutex> hold(_cluster->storage.lock);
        unread.swap(_cluster->storage.failedReads);
    }
    for (const std::string& path : unread) {
        const std::string name = std::filesystem::path(path).parent_path().filename();
        auto vm = _vms.find(name);
        if (vm == _vms.end()) continue;
        Line("a read of " + name + "'s power-off file failed");
        if (vm->second.on.empty()) AwaitRetry(name, vm->second, kFailedStartRetryUs);
    }
}

// A master that placed a VM on a host the server then took out leaves it
// there while that host may still start it (its command went on the
// connection the host is told of its leaving on): the VM is placed anew once
// the execution times out. Each such VM on no host has that, once a removal.
void Simulation::HeldByRemoved() {
    for (size_t i = 0; i < _removed.size(); ++i) {
        if (!_removed[i]) {
            std::erase_if(_heldGranted, [i](const auto& entry) { return entry.second == i; });
            continue;
        }
        const std::string& removed = _cluster->net.hosts[i]->id;
        for (const auto& host : _cluster->net.hosts) {
            if (!host->cm || host->cm->GetCurState() != ElectionState::Master || !host->context)
                continue;
            Brix::Execution::ExecutionManagerImpl* execution = host->context->Peers().Execution();
            Brix::Placement::PlacementManager* placement = host->context->Peers().Placement();
            if (!execution || !placement) continue;
            const std::set<std::string> held = execution->HeldByRemovedHost(removed);
            for (auto& [name, vm] : _vms) {
                if (!vm.on.empty() || !held.count(vm.path) || _heldGranted.count(name) ||
                    !placement->IsExecutingOn(vm.path, removed))
                    continue;
                _heldGranted.emplace(name, i);
                Line(name + "'s start is left to " + removed + ", which left the cluster");
                AwaitRetry(name, vm, kExecutionTimeoutUs + kRetryPassUs);
            }
        }
    }
}

// Whether the host of that index, taken out of the cluster after its agent
// sent the VM's power-on, carried that out after that agent ended.
bool Simulation::StartedOutsideTheCluster(size_t index, const std::string& name,
                                          const Vm& vm) const {
    const int64_t calledUs = PoweredOnCalledUs(index, name);
    return calledUs > 0 && index < _removedUs.size() && _removedUs[index] >= calledUs &&
           EndedBetween(index, calledUs, vm.onSinceUs);
}

// Whether the host of that index powered the VM on by a call that went out
// while the host of index by commanded it.
int64_t Simulation::PoweredOnCalledUs(size_t index, const std::string& name) const {
    if (index >= _cluster->net.hosts.size()) return 0;
    Lumdsim::Inventory& lumd = _hosts->Of(_cluster->net.hosts[index]->id).GetInventory();
    const Ref<Lumdsim::VmObject> object = lumd.FindVm(name);
    if (!object) return 0;
    std::lock_guard<std::mutex> hold(lumd.mutex);
    return object->poweredOnCalledUs - _startUs;
}

bool Simulation::StartedBy(size_t index, const std::string& name, size_t by) const {
    const int64_t calledUs = PoweredOnCalledUs(index, name);
    // Started before the agents ran: by none.
    if (calledUs <= 0) return false;
    const std::vector<size_t> commanders = CommandersAt(_cluster->net.hosts[index]->id, calledUs);
    return std::find(commanders.begin(), commanders.end(), by) != commanders.end();
}

// A failover that the host's agent still runs as its stall or its host
// service's hang ends may fail then, on what they held (the wait for the VM
// to be seen running, its bound passed meanwhile): each VM on no host that
// it fails over has a failed start's retry from now.
void Simulation::AwaitRetryOfFailoversOn(const InProcess::Host& host) {
    Brix::Execution::ExecutionManagerImpl* execution =
        host.context ? host.context->Peers().Execution() : nullptr;
    if (!execution) return;
    for (auto& [name, vm] : _vms)
        if (vm.on.empty() && execution->HasRunningAction(vm.path))
            AwaitRetry(name, vm, kFailedStartRetryUs);
}

// A start refused or failed is the failover's to retry, after its delay,
// at the placement's next pass: the failover's own time-outs, which the
// cluster has before it is judged, however close to the faults' end it
// failed. That VM's alone: the master, the slaves and the other VMs are
// judged from when the schedule settles, and the run lasts only as long
// as the VM's judging needs.
void Simulation::AwaitRetry(const std::string& name, Vm& vm, int64_t retryUs) {
    const int64_t judgedUs = Elapsed() + retryUs;
    if (judgedUs <= std::max(vm.judgedUs, _schedule.settledUs)) return;
    vm.judgedUs = judgedUs;
    _endUs = std::max(_endUs, judgedUs + kCheckedUs);
    Line(name + " judged from " + Seconds(judgedUs) + "s, after the retry of its start");
}

// An agent of the host of that index ended between fromUs and untilUs, and
// none of its agents in that time, the one that ended nor a later one, was
// a slave of the host of index to: a later one that joined it told it of
// the VM.
bool Simulation::Unheard(size_t index, size_t to, int64_t fromUs, int64_t untilUs) const {
    if (!EndedBetween(index, fromUs, untilUs) || to >= _commanders.size()) return false;
    const std::string& master = _cluster->net.hosts[to]->id;
    const auto& seen = _commanders[index];
    for (size_t i = 0; i < seen.size(); ++i) {
        const int64_t until = i + 1 < seen.size() ? seen[i + 1].first : untilUs;
        if (seen[i].second == master && seen[i].first <= untilUs && until >= fromUs)
            return false;
    }
    return true;
}

// The agent of the host of that index has the VM running there, as its
// inventory holds it. Not while a parked run of this thread holds the
// inventory's lock: then it is not seen yet.
bool Simulation::SeenRunning(size_t index, const Vm& vm) const {
    const Host& host = *_cluster->net.hosts[index];
    if (!host.cm) return false;
    Brix::Inventory::InventoryManagerImpl* inventory = InProcess::InProcessHosts::Inventory(host);
    if (!inventory || inventory->GetInventoryLock()->IsLockedByCurrentThread()) return false;
    Ref<Brix::Inventory::Vm> copy;
    return inventory->GetLocalVmCopy(vm.path, copy) && copy &&
           copy->localPowerState.IsSet() &&
           copy->localPowerState.GetValue() == Brix::Inventory::poweredOn;
}

// The agent of the host of that index ended at fromUs or later, and by
// untilUs.
bool Simulation::EndedBetween(size_t index, int64_t fromUs, int64_t untilUs) const {
    if (index >= _agentEndedUs.size()) return false;
    return std::any_of(_agentEndedUs[index].begin(), _agentEndedUs[index].end(),
                       [&](int64_t endedUs) { return endedUs >= fromUs && endedUs <= untilUs; });
}

// The host of that index was one the host of the other could not tell from
// a dead one within windowUs before atUs.
bool Simulation::BlindBefore(size_t index, size_t to, int64_t atUs, int64_t windowUs) const {
    return WithinSpan(_blindSpans, index, to, atUs, windowUs);
}

void Simulation::Spans::Note(bool holds, int64_t atUs) {
    if (holds && was)
        spans.back().second = atUs;
    else if (holds)
        spans.emplace_back(atUs, atUs);
    was = holds;
}

bool Simulation::Spans::Within(int64_t atUs, int64_t windowUs) const {
    for (const auto& [from, until] : spans)
        if (from <= atUs && until >= atUs - windowUs) return true;
    return false;
}

// Within a span of the pair of those indices; false for an index of no host.
bool Simulation::WithinSpan(const PairSpans& spans, size_t index, size_t to, int64_t atUs,
                            int64_t windowUs) {
    if (index >= spans.size() || to >= spans.size()) return false;
    return spans[index][to].Within(atUs, windowUs);
}

// The indices of the masters whose command a host may have carried out at
// atUs: its own, or itself, as last observed then, and the next one if
// observed within a step after, as a host may join a master and take its
// command between two observations.
std::vector<size_t> Simulation::CommandersAt(const std::string& id, int64_t atUs) const {
    const size_t index = IndexOf(id);
    if (index == _commanders.size()) return {index};
    const auto& seen = _commanders[index];
    auto after =
        std::upper_bound(seen.begin(), seen.end(), atUs,
                         [](int64_t at, const auto& entry) { return at < entry.first; });
    std::vector<size_t> commanders{
        IndexOf(after == seen.begin() ? CommanderOf(id) : std::prev(after)->second)};
    if (after != seen.end() && after->first <= atUs + kStep)
        commanders.push_back(IndexOf(after->second));
    return commanders;
}

std::string Simulation::CommanderOf(const std::string& id) const {
    const size_t index = IndexOf(id);
    if (index == _cluster->net.hosts.size()) return id;
    const Host& host = *_cluster->net.hosts[index];
    Ref<ClusterMaster> master;
    if (host.cm && host.cm->GetCurState() == ElectionState::Slave)
        host.cm->GetMaster(master);
    return master ? master->hostId : id;
}

// In trouble, or, where the agents run whole, its heartbeat file not moved
// within a read interval: an agent that runs may not heartbeat there yet
// (one started again knows of no VM of its own until its host service
// answers, and joins no master meanwhile).
bool Simulation::Silent(size_t index) const {
    if (InTrouble(index)) return true;
    if (!_hosts || _heartbeatsThroughFull[index]) return false;
    MemoryStorage& storage = _cluster->storage;
    const int64_t mtime = storage.MtimeOf("/" + _cluster->net.hosts[index]->id + "-hb");
    return (storage.NowSeconds() - mtime) * kSecond >
           _cluster->settings.liveness.hbCheckIntervalUs;
}

// A datastore call of its failed within the I/O retry time, which its
// datastore work waits out before it goes on.
bool Simulation::WaitsOutAnIoError(size_t index) const {
    return Elapsed() - _failedUs[index] <= _cluster->settings.heartbeat.ioRetryUs;
}

// Not silent, and its datastore calls do not wait out an I/O error: a
// master's read of its heartbeat would see it advance.
bool Simulation::HeartbeatsOnStorage(size_t index) const {
    return !Silent(index) && !WaitsOutAnIoError(index);
}

// Its datastore calls neither wait out an I/O error nor wait in a hang: it
// would read another host's heartbeat file as it stands.
bool Simulation::ReadsStorage(size_t index) const {
    return !WaitsOutAnIoError(index) &&
           _cluster->storage.Waiting(_cluster->net.hosts[index]->id) == 0;
}

// It does not heartbeat on the datastore, or the host of that index cannot
// read it there, and it has no path to that host: none of its heartbeats,
// pings or datastore heartbeats reaches that host.
bool Simulation::Blind(size_t index, size_t to, bool heartbeats) const {
    const auto& hosts = _cluster->net.hosts;
    const Host& host = *hosts[index];
    const Host& other = *hosts[to];
    if (index == to || (heartbeats && ReadsStorage(to))) return false;
    if (host.cut || other.cut || host.side != other.side) return true;
    // Or the pings between them are lost, and its agent is no slave of
    // that host's, whose heartbeats would say it lives.
    Ref<ClusterMaster> master;
    if (Runs(host) && host.cm->GetCurState() == ElectionState::Slave) host.cm->GetMaster(master);
    return (PingsLost(index) || PingsLost(to)) && !(master && master->hostId == other.id);
}

// A fault loses pings of the host's, or to it, now.
bool Simulation::PingsLost(size_t index) const {
    for (size_t i = 0; i < _schedule.faults.size(); ++i) {
        const Fault& fault = _schedule.faults[i];
        if (_active[i] && fault.hosts.size() == 1 && fault.hosts[0] == index &&
            (fault.kind == FaultKind::PingLoss || fault.kind == FaultKind::OneWayLoss))
            return true;
    }
    return false;
}

// Once settled: exactly one master, every agent its slave and live to it;
// every VM that ran when first protected runs again, once it is judged.
void Simulation::Check() {
    if (vmOwnershipCheck) {
        const std::string broken = vmOwnershipCheck();
        if (!broken.empty()) return Break(broken);
    }
    if (Elapsed() < _schedule.settledUs) return;
    auto& hosts = _cluster->net.hosts;
    std::vector<Host*> masters;
    for (auto& host : hosts) {
        if (!host->cm) return Break(host->id + " has no agent after the faults ended");
        if (host->cm->GetElection()->GetState() == ElectionState::Master)
            masters.push_back(host.get());
    }
    if (masters.size() != 1)
        return Break(std::to_string(masters.size()) + " masters after the faults ended");
    Host& master = *masters[0];
    if (master.cm->GetCurState() != ElectionState::Master)
        return Break("the elected master " + master.id + " does not act as master");
    std::map<std::string, Ref<ClusterSlave>> slaves;
    master.cm->GetSlaves(slaves);
    for (auto& host : hosts) {
        const size_t index = IndexOf(host->id);
        if (host.get() == &master || _removed[index] || _unconfigured[index]) continue;
        Ref<ClusterMaster> seen;
        host->cm->GetMaster(seen);
        if (host->cm->GetCurState() != ElectionState::Slave || !seen ||
            seen->hostId != master.id)
            return Break(host->id + " is not a slave of the master " + master.id);
        auto found = slaves.find(host->id);
        if (found == slaves.end() || found->second->state != SlaveState::Live)
            return Break("the master " + master.id + " does not hold " + host->id +
                         " as a live slave");
    }
    for (const auto& [name, vm] : _vms)
        if (vm.guarded && vm.on.empty() && Elapsed() >= vm.judgedUs)
            return Break("the protected " + name + " runs on no host after the faults ended");
}

void Simulation::Break(const std::string& what) {
    if (_outcome.broken) return;
    _outcome.broken = true;
    _outcome.broke = "at " + At() + ": " + what;
    Line("broken: " + what);
}

void Simulation::Line(const std::string& text) {
    const std::string line = At() + " " + text + "\n";
    _outcome.trace += line;
    Mix(line);
}

// FNV-1a over every line and delivery, in order.
void Simulation::Mix(const std::string& text) {
    if (_outcome.digest == 0) _outcome.digest = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        _outcome.digest ^= c;
        _outcome.digest *= 0x100000001b3ull;
    }
}

int64_t Simulation::Elapsed() const {
    return _cluster ? _cluster->scheduler.NowUs() - _startUs : 0;
}

std::string Simulation::At() const {
    return Seconds(Elapsed()) + "s";
}

std::string ReplayCommand(uint64_t seed, Agents agents, Model model, VmFaults vms) {
    char exe[4096];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string path = length > 0 ? std::string(exe, static_cast<size_t>(length))
                                        : std::string("brix_cluster_sim_test");
    return "QEL_SIM_SEED=" + std::to_string(seed) +
           (agents == Agents::Whole ? " QEL_SIM_WHOLE=1" : "") +
           (model == Model::First ? " QEL_SIM_MODEL=1" : "") +
           (agents == Agents::Whole && vms == VmFaults::None ? " QEL_SIM_VM_FAULTS=0" : "") +
           (agents == Agents::Whole && vms == VmFaults::KillsAndPowerOffs ? " QEL_SIM_VM_FAULTS=2"
                                                                          : "") +
           (agents == Agents::Whole && vms == VmFaults::PlainStarts ? " QEL_SIM_VM_FAULTS=3" : "") +
           " QEL_SIM_TRACE=1 " + path +
           " --gtest_filter=Simulation.Replay";
}

}  // namespace Sim
