#pragma once
// A seeded simulation of 3 to 8 hosts' cluster managers in one process
// (InProcessCluster.h): the seed draws the number of hosts, a schedule of
// faults and, at every step, the order in which the hosts run. After every
// step it checks what this level can see of the cluster's promises: no
// host declared dead while its agent ran and heartbeated on the datastore
// (its VMs would be restarted while it runs them); and once the faults
// have ended and the cluster has had time to settle, one master that every
// agent agrees on, and every agent its live slave.
//
// One seed gives one trace, bit for bit: every state change, report, fault
// and delivered message goes into it in the order it happened, and its
// digest stands for it. The agents' own work (their main loops and
// election loops, timers, work items, the datastore I/O queues) runs on
// one simulated scheduler seeded from the seed, on the simulation's
// thread; the simulation only moves its clock, sets the faults and checks.
// A storage hang parks the work that met it until it ends. The trace ends
// with that scheduler's digest (of its own trace, one line per item run).
//
// Faults: a host's death (its link first, then its agent; it boots again),
// an agent's crash (its kernel closes its connections) and restart, a link
// cut, a partition into two sides, delay, loss of datagrams, a heartbeat
// datastore that hangs or fails (for one host or for all), a stalled agent
// (nothing of it runs: the scheduler holds its work back, the network what
// reaches it). The widened model (Model) adds a full share (ENOSPC), loss
// of what one host sends or of what reaches it, lost pings, a step of one
// host's wall clock, and faults that start from the first second or last
// up to 150 s. Work that spins (a loop that never waits, or work that
// never lets the clock move) breaks the run at once, naming its seed.
// A host service that hangs, slows, resets or fails a method, and (widened)
// the server's host list pushed without a host and then with it again, are
// drawn only where the agents run whole (Agents::Whole): each runs every row of its own of the
// program's table over a host service of its own (InProcessHosts.h), each
// host a VM off the share they all mount, and the VMs are protected as the
// management server protects them, pushed to each new master. Then the
// check is the VMs' too: none ever runs on two hosts, no host refuses a
// power-on for another host's lock, and once the cluster has settled each
// VM that ran when it was first protected runs on exactly one host. With
// VM faults (VmFaults::Drawn) a VM's process is killed on its host, which
// the cluster must run again, and where nothing else happened since it
// settled, within the failover's own time-outs; or a user powers a VM off
// through its host service, at any time or just after a failover started
// it on a host whose host service is slow (before that host's agent may
// have seen it run; the run then lasts past a failed start's retry), and
// it must run nowhere again; just after such a start the VM's process may
// be killed instead, and its datastore may then blink: out of that host
// service's reach for a while, the VM not connected there. A failover the
// blink may have held or failed (its wait for the VM to be seen running
// asks again after it, within 5 s) has a failed start's retry from then:
// each VM on no host as the blink ends has it before it alone is judged,
// and the run lasts past it. Unless its power-off file, which a former
// agent of its host left, stood, and the power-off came within the task
// time-out (task.timeout) of that host's new agent's first sight of the VM
// running (the first step that found its inventory with the VM running, no
// earlier than the agent's own): that agent takes such a power-off for its
// isolation response's, a limit README.md names. Or unless that host's
// service was slow or hung as the user powered the VM off, and its
// isolation response wrote the VM's power-off file after that, no later
// than the step its agent first saw the VM off: the agent takes that
// power-off for its response's, as README.md names. Or unless a master that
// could not tell the VM's host from a dead one (below) started it
// elsewhere, and the host service there read the VM's state for that start
// (its clean power-off flag, at the failover's registration or reload)
// before the power-off: that start went past its checks, and the power-off
// freed the lock that would have refused it (README.md); read after it,
// the failover finds the VM off cleanly and ends. Or unless the agent that
// sent a power-on of it before the power-off ended before its host service
// carried that out, a limit the agents keep, as below. A master rightly
// restarts the VMs of a host it cannot tell from a dead one (its agent
// down or stalled, its datastore heartbeats failing or the master's own
// datastore calls failing, and no path between the two; the master as the
// host was observed at the call, or within a step after it, as a host may
// join a master between two steps), and the lock is then
// what refuses the second start: such a refusal, of a call that went out
// within twice the host time-out of that (a hung host service may answer
// it long after), goes into the trace and is no break; so with the pings
// between the two lost, when the holder's agent is no slave of that
// master, and so with a holder the master's list no longer held as the
// call went out (the server took it out of the cluster), whose VMs that
// master cannot see, unless that master had sent it the start (a host that
// leaves stops again what comes on then), and so with a holder whose agent
// ended after it started the VM without having told that master: none of
// the holder's agents from the VM's start to the call, the one that ended
// nor a later one, was that master's slave (a host whose agent stops while
// its VMs run, README.md); and so with a
// holder that started the VM after the agent that made the call ended: no
// agent knows of a call a host service holds for an agent gone (a limit the
// agents keep, README.md); nor does one of a holder that the server took
// out of the cluster while its host service held a start its master had
// sent it, carried out after the agent that sent it ended (README.md). A full share fails what
// needs a new block, not a heartbeat written in place: a host that
// heartbeated as it filled stays one that heartbeats, to the checks. A
// host out of the server's list is no member whose death is judged; the
// server gives its newest list to every master of that list it sees (a
// host it took out is its no more, to configure or protect: its master tells
// it), and configures a host it adds again with it; its call to an agent that ended fails, and
// a failed configuring is made again. The VMs of a host it took out leave
// its protection with it (those it runs, and one off that last ran there),
// and so does one that comes on there later, as the server sees it run
// outside its cluster; protected again, a VM must run only if it ran
// then. After a host service method's answered fault the cluster has a
// failed start's own retry (up to 200 s) before it is judged, and after a
// slow host service each VM then on no host has it before it alone is
// judged; a VM whose start its master left to a host the server then took
// out, which may still start it, has the execution time-out (480 s) and a
// placement pass from then before it alone is judged, whatever that host
// does meanwhile (listed again or not, or listed again by the list its
// master alone was given, so that it never joins: no member the settled
// cluster must hold), and whichever master there is; a VM whose start met a refusal
// that is no break has the refused
// start's retry before it alone is judged: its backoff (60 s, doubled at
// each refusal of the VM) and the placement's next pass; and so
// has a VM whose failover could not read its power-off file (its datastore
// failing), the retry of a failed start, and a VM killed within a minute of
// its start during the run before its new host's inventory saw it run (its
// failover fails then); once seen, its failover has ended, and the kill is
// one of a running VM. A VM on no host whose failover an agent still runs
// as its stall, or its host service's hang, ends has a failed start's retry
// from then: what they held may fail it then; and so has each VM on no
// host as a link cut or a partition ends, a failure told across it reaching
// its master only then.
// The master, the slaves and the other VMs are judged from when the
// schedule settles. The cluster managers alone (Agents::Managers) run no VMs.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace Brix::Cluster {
enum class SlaveState : uint32_t;
struct ClusterHostList;
}

namespace InProcess {
class InProcessCluster;
class InProcessHosts;
struct Host;
struct ProtectPush;
}  // namespace InProcess

namespace Sim {

enum class FaultKind {
    HostDeath,
    AgentCrash,
    LinkCut,
    Partition,
    Delay,
    Loss,
    DatastoreHang,
    DatastoreFail,
    Stall,
    HostServiceHang,
    HostServiceSlow,
    HostServiceReset,
    // Drawn by the widened model only (Model::Widened).
    DatastoreFull,      // the share's disk: what needs a new block fails (ENOSPC)
    OneWayLoss,         // of what leaves the host, or what reaches it
    PingLoss,           // its pings and the pings to it
    ClockStep,          // its wall clock steps by delayUs, and back as it ends
    HostServiceMethod,  // one method of its host service fails, its task fails, or it hangs
    HostListPush,       // the server pushes a host list without it, and with it as it ends
    // Drawn where the agents run whole with VM faults (VmFaults::Drawn).
    VmKill,        // the process of a VM it runs is killed (its host service's TerminateVM)
    UserPowerOff,  // a user powers a VM it runs off through its host service
    // Its host service slow by delayUs, a user powers off, as above, the
    // first VM a failover starts on it meanwhile, afterUs after it runs;
    // or that VM's process is killed then. Then, for blinkUs, the VM's
    // datastore is inaccessible to that host service.
    UserPowerOffAtStart,
    VmKillAtStart,
};
const char* Name(FaultKind kind);
// Whether the kind is drawn only where a host service (and the server's
// pushes) stands behind the agents.
bool NeedsHostService(FaultKind kind);

// How a HostServiceMethod fault strikes its method.
enum class MethodMode { Fail, FailTask, Hang };

struct Fault {
    FaultKind kind;
    int64_t startUs = 0, endUs = 0;  // from the start of the run
    std::vector<size_t> hosts;       // the hosts it strikes; empty: every host
    int64_t delayUs = 0;             // Delay, HostServiceSlow
    int lossPercent = 0;             // Loss
    int64_t agentEndsUs = 0;         // HostDeath: when its agent stops after the link
    bool inbound = false;            // OneWayLoss: what reaches the host, else what leaves it
    std::string method;              // HostServiceMethod
    MethodMode mode = MethodMode::Fail;
    int64_t afterUs = 0;             // UserPowerOffAtStart, VmKillAtStart
    int64_t blinkUs = 0;             // and those: 0, no blink
    // HostListPush: the list that takes it again goes to its master alone,
    // so the host never learns that it is listed again.
    bool masterOnly = false;
};

struct Schedule {
    uint64_t seed = 0;
    size_t hosts = 0;
    std::vector<Fault> faults;  // by start
    int64_t faultsEndUs = 0;    // when the last fault has ended
    int64_t settledUs = 0;      // from when the promises are checked
    int64_t endUs = 0;
};
// The models of the draw. First: one to six faults of the first twelve
// kinds, each starting between 15 s and 120 s and lasting 2 s to 40 s.
// Widened: the first's faults, drawn as they were, then up to three more
// from a draw of their own: of the widened kinds, or of any kind starting
// from the first second or lasting up to 150 s. A seed kept for what the
// first model found replays its schedule under it.
enum class Model { First, Widened };
// Drawn: after the model's faults, up to two of a VM's own from a draw of
// their own (VmKill, UserPowerOff), on hosts drawn as the other faults'
// are, the VM the first (by name) the host runs as the fault starts, none
// if it runs none; and in one schedule of three, from a draw of its own,
// one more within 30 s after the others have settled; and in one schedule of
// two, from a draw of its own, a UserPowerOffAtStart on a host drawn so,
// starting as the model's faults may and lasting 40 s to 150 s, its host
// service slow by 0.25 s to 2 s and the power-off up to 2 s after the
// start, unless a fault of that host's service meets it; then, from a draw
// of its own, in one of three a kill instead (VmKillAtStart), and in one of
// two a blink of 1 s to 20 s. A seed kept for what it found without them
// replays its schedule without them too, one kept for what it found with
// the kills and power-offs alone (KillsAndPowerOffs: no fault at a start)
// replays so, and one kept for what it found before the kills at a start
// and the blinks (PlainStarts: neither) replays so.
enum class VmFaults { None, Drawn, KillsAndPowerOffs, PlainStarts };
// With hostService false no host service fault is drawn; the VM faults
// need VMs, which only whole agents run.
Schedule DrawSchedule(uint64_t seed, bool hostService, Model model = Model::Widened,
                      VmFaults vms = VmFaults::None);

// What each host's agent runs: its cluster manager's rows alone, or all its
// own rows over a host service of its own, with VMs.
enum class Agents { Managers, Whole };

// Where a host management service runs behind the agents, its faults.
class HostService {
  public:
    virtual ~HostService() = default;
    virtual void Hang(const std::string& host, bool on) = 0;
    virtual void Slow(const std::string& host, int64_t delayUs) = 0;  // 0: no longer
    virtual void Reset(const std::string& host) = 0;
    // Every call of the method fails, or its task, or hangs, until off.
    virtual void Method(const std::string& host, const std::string& method, MethodMode mode,
                        bool on) = 0;
};

// What one seed's run came to.
struct Outcome {
    bool broken = false;
    std::string broke;  // the first broken promise, when and where
    std::string trace;
    uint64_t digest = 0;
};

class Simulation {
  public:
    // The cluster managers alone, a host service's faults drawn where one
    // is plugged in.
    explicit Simulation(uint64_t seed, HostService* hostService = nullptr);
    // A schedule of one's own, as a test of the checks draws none.
    Simulation(Schedule schedule, HostService* hostService);
    Simulation(uint64_t seed, Agents agents, Model model = Model::Widened,
               VmFaults vms = VmFaults::Drawn);
    Simulation(Schedule schedule, Agents agents);
    ~Simulation();
    Outcome Run();

    // Called after every step: empty, or the broken ownership of a VM.
    std::function<std::string()> vmOwnershipCheck;
    // The cluster that Run made, for what a check reads; null before.
    InProcess::InProcessCluster* Cluster() { return _cluster.get(); }
    // The hosts' services where the agents run whole, else null.
    InProcess::InProcessHosts* Hosts() { return _hosts.get(); }

  private:
    void Start(const Fault& fault, size_t index);
    void End(const Fault& fault, size_t index);
    // A VM fault on the first VM its host runs, if any; only: on that VM alone.
    void StrikeVm(const Fault& fault, size_t index, const std::string& only = {});
    // The power-offs and kills of the active faults at a start, as they
    // fall due, and their blinks' ends.
    void StrikeStarts();
    void JudgeKilled(const Fault& fault, size_t index);
    void StopAgent(InProcess::Host& host, bool kernelCloses);
    // The server's next host list, with or without the host of that index;
    // a host it takes again it configures unless masterOnly.
    void PushHostList(size_t index, bool with, bool masterOnly = false);
    bool PingLost(const std::string& from, const std::string& to);
    void BootAgent(InProcess::Host& host);
    int64_t FateOf(const std::string& from, const std::string& to, bool datagram);
    void Step();
    void Observe();
    // Whole agents: the protection pushed to a new master, the VMs' hosts.
    void Protect();
    void Unguard(const std::set<std::string>& left);
    void LeaveProtection(const std::set<std::string>& left);
    void FailIfEnded(InProcess::ProtectPush& call, size_t host, const void* agent);
    void ObserveVms();
    // The VM is judged only once its refused or failed start's retry is due.
    struct Vm;
    void AwaitRetry(const std::string& name, Vm& vm, int64_t retryUs);
    void AwaitRetryOfFailoversOn(const InProcess::Host& host);
    // The VMs a host the server took out may still start: each on no host
    // has the execution time-out before it is judged.
    void HeldByRemoved();
    // Whether the host of that index powered the VM on by a command of the
    // host of index by.
    bool StartedBy(size_t index, const std::string& name, size_t by) const;
    // When that host's service was last called to power the VM on, from the
    // start of the run; 0 when never.
    int64_t PoweredOnCalledUs(size_t index, const std::string& name) const;
    // Whether it started the VM by a call whose agent ended before that came
    // on, after the server took it out of the cluster.
    bool StartedOutsideTheCluster(size_t index, const std::string& name, const Vm& vm) const;
    // Why a VM its user powered off may run again on the host of that
    // index, or empty: it may not.
    std::string ExcuseRunAgain(const std::string& name, const Vm& vm, size_t index);
    void Check();
    void Break(const std::string& what);
    void Line(const std::string& text);
    void Mix(const std::string& text);
    std::string At() const;
    int64_t Elapsed() const;
    bool Runs(const InProcess::Host& host) const;
    bool InTrouble(size_t index) const;
    bool Silent(size_t index) const;
    bool WaitsOutAnIoError(size_t index) const;
    bool HeartbeatsOnStorage(size_t index) const;
    bool ReadsStorage(size_t index) const;
    bool Blind(size_t index, size_t to, bool heartbeats) const;
    bool BlindBefore(size_t index, size_t to, int64_t atUs, int64_t windowUs) const;
    bool EndedBetween(size_t index, int64_t fromUs, int64_t untilUs) const;
    // The agent of that index ended between the times without having been
    // a slave of the host of index to since fromUs.
    bool Unheard(size_t index, size_t to, int64_t fromUs, int64_t untilUs) const;
    // The agent of the host of that index has the VM running there, as its
    // inventory holds it.
    bool SeenRunning(size_t index, const Vm& vm) const;
    // The spans, {from, to} and oldest first, in which a condition held at
    // the steps observed, and whether it held at the last.
    struct Spans {
        std::vector<std::pair<int64_t, int64_t>> spans;
        bool was = false;
        // At atUs the condition holds, or does not.
        void Note(bool holds, int64_t atUs);
        // One of the spans began by atUs and lasted until windowUs before it.
        bool Within(int64_t atUs, int64_t windowUs) const;
    };
    // By the pair of host indices.
    using PairSpans = std::vector<std::vector<Spans>>;
    static bool WithinSpan(const PairSpans& spans, size_t index, size_t to, int64_t atUs,
                           int64_t windowUs);
    bool PingsLost(size_t index) const;
    std::string CommanderOf(const std::string& id) const;
    // The commanders, by index, that the host named id may have had at atUs
    // as the steps observed them: a refusal met after the cluster elected
    // anew was commanded before.
    std::vector<size_t> CommandersAt(const std::string& id, int64_t atUs) const;
    // The index of the host named id; the number of hosts when none is.
    size_t IndexOf(const std::string& id) const;

    const Schedule _schedule;
    // The schedule's end, or the checked time after the latest VM's judging.
    int64_t _endUs = 0;
    const Agents _agents;
    HostService* _hostService;
    // Whole agents': the hosts go after the agents and before the cluster,
    // whose scheduler their entries are.
    std::string _volumes;
    std::unique_ptr<InProcess::InProcessHosts> _hosts;
    std::unique_ptr<HostService> _hostServiceOfHosts;
    std::unique_ptr<InProcess::InProcessCluster> _cluster;
    std::shared_ptr<void> _processWork;  // while the cluster lives
    // By VM name: its configuration file, where it last ran and since when,
    // and whether it ran when first protected (then it must run once the
    // cluster settles).
    struct Vm {
        std::string path;
        std::vector<std::string> on;
        int64_t onSinceUs = 0;
        std::string lastOn;  // the host it last ran on: its host, to the server, while off
        bool guarded = false;
        bool unprotected = false;  // left out of the server's last push
        int refusals = 0;  // its starts refused for a lock, none a break
        int64_t judgedUs = 0;  // from when it must run, if later than the schedule settles
        bool userOff = false;  // its user powered it off: it must run nowhere again
        size_t offOn = 0;      // the host it ran on then, by index
        int64_t offUs = 0;     // and when
        // Since when its power-off file stands, as observed; -1: it does not.
        int64_t fileSinceUs = -1;
        // Its user's power-off met a file a former agent of its host left,
        // and may be taken for that agent's isolation response's.
        bool offTakenForResponse = false;
        // Its user's power-off came while its host's service was slow or
        // hung; the step that host's agent first saw it off (-1: not yet).
        bool offHeldByService = false;
        int64_t offSeenUs = -1;
        // By host: when its agent's inventory was first seen to have the VM
        // running there, while a power-off file stood; -1: not yet.
        std::vector<int64_t> seenRunningUs;
    };
    std::map<std::string, Vm> _vms;
    std::map<size_t, std::string> _killed;  // by VmKill fault: the VM it killed
    // By fault at a start: the VM it strikes, once one started on its
    // host, and when; whether it has; the datastore its blink took from
    // that host's service, until when.
    struct StartOff {
        std::string vm;
        int64_t dueUs = 0;
        bool struck = false;
        std::string blinked;
        int64_t blinkEndsUs = 0;
    };
    std::map<size_t, StartOff> _startOffs;
    // The VMs granted the execution time-out (HeldByRemoved), with the
    // removed host's index, until that host is listed again.
    std::map<std::string, size_t> _heldGranted;
    std::string _protectedOn;  // the master the VMs were last pushed to
    const void* _protectedAgent = nullptr;          // and its agent then
    std::shared_ptr<InProcess::ProtectPush> _push;  // under way
    bool _protected = false;
    // The host list the server pushes since a HostListPush (null: the
    // cluster's), its version, and whether the master has it yet.
    std::shared_ptr<Brix::Cluster::ClusterHostList> _pushedList;
    int64_t _listVersion = 0;
    bool _pushAgain = false;
    std::map<const void*, int64_t> _listPushedTo;  // by master's agent: the version
    std::vector<bool> _removed;  // by host: not in the list pushed
    std::vector<bool> _toConfigure;  // by host: added again, its agent not yet given the list
    // By host: added again through its master alone, so that it never joins,
    // as no one gives it the list: no member the settled cluster must hold,
    // as one out of the list is none.
    std::vector<bool> _unconfigured;
    std::shared_ptr<InProcess::ProtectPush> _configure;  // under way
    size_t _configuredHost = 0;                          // to this host
    const void* _configuredAgent = nullptr;              // and its agent then
    std::vector<int64_t> _removedUs;  // when each host last was
    // While the share is full, and after: each host that heartbeated on
    // the datastore as it filled, and has had no other trouble since. A
    // full disk fails what needs a new block, not a heartbeat written in
    // place: such a host stays one that heartbeats, to the checks.
    bool _full = false;
    int64_t _fullEndedUs = 0;
    std::vector<bool> _heartbeatsThroughFull;
    int64_t _startUs = 0;
    std::mt19937_64 _network;        // losses
    std::vector<bool> _active;       // by fault
    std::vector<std::string> _seen;  // each host's last observed state
    // When each host last did not run, or its datastore heartbeats could not.
    std::vector<int64_t> _troubleUs;
    std::vector<int64_t> _notRunUs;  // when each host last did not run
    // The spans in which each host was one that the host of the second
    // index could not tell from a dead one.
    PairSpans _blindSpans;
    // Likewise, those in which the agent of the second index, listing
    // itself, did not list the host of the first.
    PairSpans _unlistedSpans;
    // By host: from when, as observed, each commander of its commands was.
    std::vector<std::vector<std::pair<int64_t, std::string>>> _commanders;
    std::vector<std::vector<int64_t>> _agentEndedUs;  // by host: when each of its agents ended
    std::vector<int64_t> _agentStartedUs;  // by host: when its agent last started
    // Booted after its host died, and not yet a member (slave or master):
    // its VMs died with the host, and its agent heartbeats on the datastore
    // only once it is one, so a master may rightly declare it dead.
    std::vector<bool> _reborn;
    // When a fault last failed one of each host's datastore calls, and how
    // many it had failed then: an agent whose heartbeat file could not be
    // created (or whose writes kept failing, or whose lock verification
    // failed) leaves the datastore alone for its retry time, so a master may
    // declare it dead meanwhile. A write that failed on the open file is
    // tried again at the next beat.
    std::vector<int64_t> _failedUs;
    std::vector<int> _failedSeen;
    // What each master last reported of each slave.
    std::map<std::pair<std::string, std::string>, std::optional<Brix::Cluster::SlaveState>>
        _lastReports;
    size_t _reportsSeen = 0;
    int _hungOnMakerSeen = 0;
    // What stopped agents leave behind for what still refers to it.
    std::vector<std::shared_ptr<void>> _graves;
    Outcome _outcome;
};

// The command that runs one seed again and prints its trace.
std::string ReplayCommand(uint64_t seed, Agents agents = Agents::Managers,
                          Model model = Model::Widened, VmFaults vms = VmFaults::Drawn);

}  // namespace Sim
