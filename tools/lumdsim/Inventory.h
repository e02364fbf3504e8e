#pragma once
// The state of one stand-in host: its inventory tree, datastores, VMs,
// tasks, local tickets and the calls the control interface makes fail. The
// served objects read it under the inventory's one mutex and record their
// changes for the property collector after releasing it, so a collector pass
// that reads them back never waits on a mutex held while it was notified.
//
// A datastore is a directory under the volumes prefix; a VM is its
// configuration file there. A VM that runs holds an exclusive flock on that
// file, so two hosts sharing the directory cannot run one VM at once and a
// killed host gives its VMs up as a real one would.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bindings/zund/zund.h"
#include "ostik/propertyCollector/collector/RegistryAdapterServer.h"
#include "ostik/rpc/Activation.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "tools/lumdsim/HeartbeatRegion.h"
#include "tools/lumdsim/TaskStepper.h"

class KvxScheduler;

namespace Lumdsim {

struct Settings {
    std::string volumes = "/tarvo/volumes";
    // Where the host shows the datastores: their urls and the files' paths
    // it reports and takes are under it. Empty: volumes. Hosts in one
    // process over a directory of their own show the datastores where a
    // real host mounts them (an agent reads a VM's datastore off its path).
    std::string mountPoint;
    std::string hostName = "localhost";
    std::string ticketDirectory;  // made private at start-up when empty
    std::string productVersion = "8.0.0";
    std::string productLine = "lumdsim";
    std::string build = "0";
    // Accounts that may log in with a password ("user:password").
    std::vector<std::string> accounts;
    int32_t directPort = 0;  // the plain "/sdk" endpoint the proxy service lists
    // The datastores found at start-up that are volumes of the cluster file
    // system rather than network shares.
    std::set<std::string> tarvoDatastores;
    // The host's file-system identifier (32 hexadecimal digits; a MAC
    // address in its last six bytes); made up at start-up when empty.
    std::string hostUuid;
    // How often the host's slot in each such volume's heartbeat region
    // moves on; 0: only when BeatHeartbeats is called.
    int32_t heartbeatIntervalMs = 1000;
};

// Where a host's random bytes (tickets, session keys, identifiers) and its
// UTC time come from; each one unset is the lumdsim process's: /dev/urandom,
// which keeps its tickets and session keys unguessable, and the system
// clock.
struct HostSources {
    // bytes random bytes.
    std::function<std::string(size_t bytes)> random;
    // Microseconds since the epoch.
    std::function<int64_t()> utcUs;
};

// A pending failure of the next call of one method (by wire name).
struct Injection {
    enum Mode { Fail, FailTask, Hang } mode = Fail;
    Quillet::Ref<Ostik::MethodFault> fault;
    int32_t times = 1;  // the calls it applies to; 0: every one until cleared
};

// Thrown by control operations: the message goes back to the test.
class ControlError : public std::runtime_error {
  public:
    ControlError(int status, const std::string& what)
        : std::runtime_error(what), status(status) {}
    int status;
};

// One firewall ruleset: its key, whether it is on, and its rules as
// "protocol/direction/port" ("tcp/in/8182").
struct FirewallRuleset {
    std::string key;
    bool enabled = false;
    std::vector<std::string> rules;
};

// The default gateways the network system reports; empty when none.
struct DefaultGateways {
    std::string ipv4;
    std::string ipv6;
};

class VmObject;
class DatastoreObject;
class TaskObject;

class Inventory {
  public:
    // Tasks step and the heartbeat beats on scheduler's timers and clock when
    // one is given (it outlives this), on threads of the inventory's own
    // otherwise.
    Inventory(const Settings& settings, Ostik::RegistryAdapterServer* registry,
              KvxScheduler* scheduler = nullptr, HostSources sources = {});
    // As the host's power loss: the VMs' file locks go, and so do its
    // objects from the registry.
    ~Inventory();
    // Removes the ticket directory when it was made at start-up.
    void RemoveOwnFiles();

    const Settings& GetSettings() const { return _settings; }
    // Hexadecimal text of bytes random bytes from the host's source.
    std::string RandomHex(size_t bytes);
    // The host's UTC time.
    Quillet::System::DateTime UtcNow();
    // The monotonic clock the tasks step on (the scheduler's, when given):
    // when each call reached the service.
    int64_t CallClockUs();
    Ostik::RegistryAdapterServer* GetRegistry() const { return _registry.GetPtr(); }

    // --- the served tree --------------------------------------------------
    Quillet::Ref<Zund::ServiceInstanceContent> GetServiceContent();
    Quillet::Ref<Zund::InternalServiceInstanceContent> GetInternalContent();
    Quillet::Ref<Ostik::MoRef> RefOf(const char* key);  // "rootFolder", "vmFolder", ...
    Quillet::Ref<Ostik::DataArray<Ostik::MoRef>> VmRefs();
    Quillet::Ref<Ostik::DataArray<Ostik::MoRef>> DatastoreRefs();
    Quillet::Ref<Ostik::DataArray<Ostik::MoRef>> RecentTasks();

    // --- sessions -------------------------------------------------------------
    // Writes a one-time ticket into a new file readable only by its owner.
    std::string AcquireLocalTicket(const std::string& userName);
    // A ticket of that user (used up) or a configured password.
    bool CheckLogin(const std::string& userName, const std::string& password);

    // --- VMs ------------------------------------------------------------------
    // Registers the VM whose configuration file the path names, in the
    // datastore form ("[ds] dir/name.tqx") or as the file's path under the
    // volumes prefix; InvalidArgument or NotFound faults otherwise. A
    // reported path, when given, is the vmPathName the VM shows from its
    // first listing on (a malformed record for tests).
    Quillet::Ref<VmObject> RegisterVm(const std::string& path, const std::string& name,
                                      const std::string& reportedPath = std::string());
    void UnregisterVm(VmObject* vm);
    Quillet::Ref<VmObject> FindVm(const std::string& nameOrId);
    // Every VM registered, by identifier.
    std::vector<Quillet::Ref<VmObject>> Vms();
    // By identifier only, with the mutex held.
    Quillet::Ref<VmObject> FindVmLocked(const std::string& id);
    // The task of a VM or host operation, answered at once: queued, then
    // running for the task duration, then body runs as the task's last
    // step and ends it (a fault it throws fails it), unless the control
    // interface made the method's next task fail or hang (held running
    // until ReleaseHeldTasks). body keeps what it needs by value.
    Quillet::Ref<Ostik::MoRef> RunTask(const std::string& method, Ostik::MoRef* entity,
                                       const std::function<void()>& body);
    // The same for a task that ends with a result (info.result): body's.
    Quillet::Ref<Ostik::MoRef> RunTaskWithResult(
        const std::string& method, Ostik::MoRef* entity,
        const std::function<Quillet::Ref<Ostik::Any>()>& body);

    // How long a task is queued and running before it ends (milliseconds).
    void SetTaskDuration(int32_t milliseconds);
    // Waits until task has ended (or the inventory stops).
    void WaitTask(TaskObject* task);
    // The inventory stops: every WaitTask returns, now and later.
    void EndTaskWaits();
    void ReleaseHeldTasks();
    size_t HeldTaskCount();
    // Tells waiters that a task changed; with the mutex held or not.
    std::condition_variable taskChange;

    // --- failures of the next call --------------------------------------------
    void Inject(const std::string& method, const Injection& injection);
    void ClearInjection(const std::string& method);
    // mode FailTask takes what applies to the method's task: a failTask
    // injection, or a hang one of a "_Task" method (its task is held
    // running); any other mode what applies to the call itself.
    bool TakeInjection(const std::string& method, Injection::Mode mode, Injection& out);

    // --- control operations (ControlError on bad requests) -------------------
    // type: "NFS" (the default), "dralo" or "TARVO" (a volume of the
    // cluster file system); an existing datastore of another type or
    // storage is refused. remote: a "dralo" datastore of another cluster's
    // storage.
    void CreateDatastore(const std::string& name, const std::string& type = "NFS",
                         bool remote = false);
    void DeleteDatastore(const std::string& name);
    // reason: why the host lost it, reported while it is inaccessible.
    void SetDatastoreAccessible(const std::string& name, bool accessible,
                                const std::string& reason = "");
    // Writes the configuration file and registers the VM; its identifier.
    std::string CreateVm(const std::string& name, const std::string& datastore,
                         bool registerIt, const std::string& reportedPath = std::string());
    void DeleteVm(const std::string& name);
    void PowerVm(const std::string& name, bool on);
    // The host's power goes: every VM is off and its file lock given up at
    // once, telling no one; its registration stays, as on the host's disk.
    void PowerLoss();
    void SetHeartbeat(const std::string& name, const std::string& status,
                      const std::string& app);
    void SetQuestion(const std::string& name, const std::string& id,
                     const std::string& text, const std::vector<std::string>& choices,
                     const std::vector<std::string>& messages = {});
    void AnswerQuestion(const std::string& name, const std::string& choice);
    // Makes or replaces a ruleset; removed ones come back on a refresh
    // when they are among those the host starts with.
    void SetRuleset(const FirewallRuleset& ruleset);
    void RemoveRuleset(const std::string& key);
    // Replaces the namespace's own default routes in what the network
    // system reports; each gateway is a numeric address or empty.
    void SetDefaultGateways(const DefaultGateways& gateways);
    // What the network system reports: the gateways set, else the default
    // routes of the namespace lumdsim runs in.
    DefaultGateways GetDefaultGateways();
    // The performance counters: a value set for an entity ("host" or a
    // VM's name or identifier) and counter, and the refresh interval in
    // seconds. Unset counters read as their defaults.
    void SetPerfValue(const std::string& entity, int32_t counter, int64_t value);
    void SetPerfRefreshRate(int32_t seconds);
    int32_t GetPerfRefreshRate();
    // The time the latest sample is taken at, in microseconds since the
    // epoch: the clock's unless pinned (0 unpins), so that a test knows
    // which interval a sample falls in.
    void SetPerfTime(int64_t us);
    int64_t PerfNowUs();
    // With the mutex held; key "host" or the VM's identifier.
    int64_t PerfValueLocked(const std::string& key, int32_t counter, int64_t fallback);

    // One beat of the host's heartbeat slot on every cluster file-system
    // volume it reaches (a lost one's slot stands still); the stepper
    // calls it every interval.
    void BeatHeartbeats();
    const HostUuid& GetHostUuid() const { return _uuid; }

    // Everything, as JSON, for assertions.
    std::string DescribeJson();

    Quillet::Ref<DatastoreObject> FindDatastore(const std::string& name);
    // The same, with the mutex held.
    Quillet::Ref<DatastoreObject> FindDatastoreLocked(const std::string& name);
    std::string DatastoreDirectory(const std::string& name) const;
    // Where the host shows the volumes, and the datastore's url there.
    std::string MountPoint() const;
    std::string DatastoreUrl(const std::string& name) const;

    std::mutex mutex;  // guards the state of every object below

    // The firewall, under the mutex; the rulesets the host starts with,
    // which a refresh reads again, and the refreshes made.
    std::vector<FirewallRuleset> rulesets;
    static std::vector<FirewallRuleset> DefaultRulesets();
    int64_t firewallRefreshes = 0;
    // The host's system resource tree, under the mutex: an update replaces
    // the configuration of the node with its key; and the configuration
    // syncs asked for.
    Quillet::Ref<Zund::Host::SystemResourceInfo> systemResources;
    static Quillet::Ref<Zund::Host::SystemResourceInfo> DefaultSystemResources();
    void UpdateSystemResourcesLocked(Zund::Host::SystemResourceInfo* node);
    int64_t configSyncs = 0;
    // The TLS thumbprints the host trusts, under the mutex, per principal
    // and owner tag: "add" joins the update's to the set, "remove" takes
    // them out; any other operation is refused.
    std::map<std::pair<std::string, std::string>, std::set<std::string>> sslThumbprints;
    void UpdateSslThumbprintsLocked(const Zund::Host::SslThumbprintInfo& info,
                                    const std::string& operation);
    // The reverse proxy's endpoint list, under the mutex, and the endpoints
    // added and removed since start-up.
    Quillet::Ref<Ostik::DataArray<Zund::ProxyService_::EndpointSpec>> proxyEndpoints;
    int64_t proxyEndpointsAdded = 0;
    int64_t proxyEndpointsRemoved = 0;
    // Power-ons refused, under the mutex, because another process (another
    // host) held the VM's file lock: a start the agent should not have
    // tried while the VM ran elsewhere. Each VM's name and when its call
    // reached the service (CallClockUs), which a hang may hold long before
    // the refusal, in order.
    struct LockedPowerOn {
        std::string vm;
        int64_t calledUs = 0;
    };
    int64_t lockedPowerOns = 0;
    std::vector<LockedPowerOn> lockedPowerOnVms;
    // Set through the control interface; unset reads the routing table.
    std::optional<DefaultGateways> gateways;

  private:
    void Build();
    // A task between its call and its end: what ends it, and when it
    // starts running and ends.
    struct PendingTask {
        Quillet::Ref<TaskObject> task;
        std::function<Quillet::Ref<Ostik::Any>()> body;
        Injection injected;
        bool injectedTask = false;
        std::string vmId;
        int64_t endAtUs = 0;  // on the stepper's clock
        bool running = false;
        uint64_t releases = 0;  // _releases as it was called
    };
    // A task's next step: it starts running, is held, or ends.
    void StepTask(const std::shared_ptr<PendingTask>& pending);
    void EndTask(PendingTask& pending);
    void NotifyVmListChanged();

    Settings _settings;
    const HostSources _sources;
    Quillet::Ref<Ostik::RegistryAdapterServer> _registry;
    std::map<std::string, Quillet::Ref<Ostik::ManagedObject>> _fixed;
    std::map<std::string, Quillet::Ref<VmObject>> _vms;                // by identifier
    // (datastore, relative path) of the VMs being registered, not yet listed.
    std::set<std::pair<std::string, std::string>> _registering;
    std::map<std::string, Quillet::Ref<DatastoreObject>> _datastores;  // by name
    std::deque<Quillet::Ref<TaskObject>> _tasks;
    std::map<std::string, Injection> _injections;
    std::deque<std::pair<std::string, std::string>> _tickets;  // user, ticket
    std::map<std::pair<std::string, int32_t>, int64_t> _perfValues;
    int32_t _perfRefreshRate = 20;
    int64_t _perfTimeUs = 0;
    int64_t _nextVm = 1;
    int64_t _nextTask = 1;
    // Under the mutex: how long a task takes, the tasks held running, and
    // how many times they were released (a hang released before its task
    // reached its end holds it no more).
    int32_t _taskDurationMs = 30;
    std::vector<std::shared_ptr<PendingTask>> _heldTasks;
    uint64_t _releases = 0;
    bool _stopping = false;
    bool _ownTicketDirectory = false;
    HostUuid _uuid{};
    // Under _beatLock the slot and the last counter written per volume.
    std::mutex _beatLock;
    std::map<std::string, std::pair<int32_t, uint64_t>> _slots;
    // When the tasks step and the heartbeat beats; made last, once every
    // other member is.
    std::unique_ptr<TaskStepper> _stepper;
};

// The fault of a schema fault type's name ("InvalidState" or
// "zund.fault.InvalidState"), with msg; null for an unknown name.
Quillet::Ref<Ostik::MethodFault> MakeFault(const std::string& name,
                                           const std::string& message);

// Every served object; the inventory registers them.
void CreateFixedObjects(Inventory& inventory,
                        std::map<std::string, Quillet::Ref<Ostik::ManagedObject>>& out);

// When a call reached the service: the gate attaches it to the call's
// activation as it admits it, so that a call it holds (a stopped service, a
// hang) keeps the time it came.
class CallArrival final : public Quillet::ObjectImpl {
  public:
    explicit CallArrival(int64_t atUs) : atUs(atUs) {}
    const int64_t atUs;
    // The arrival of call; for a call the gate did not admit, now on the
    // inventory's call clock.
    static int64_t Of(const Ostik::Activation* call, Inventory& inventory);
};

}  // namespace Lumdsim
