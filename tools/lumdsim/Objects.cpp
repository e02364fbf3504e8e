/*
 * Answers the management calls made on one simulated host: its fixed object tree, tasks,
 * datastores and VMs. The objects keep little of their own and share the inventory, whose mutex
 * guards what changes; a method ending in Locked expects the caller to hold it. That mutex is not
 * recursive, so Changed is called after it has been released. CreateFixedObjects fills the map of
 * fixed objects, and these refer to each other by its keys. Methods ending in _Task hand their
 * work to the inventory, and TaskObject records how a task goes. A VM that is on holds a flock on
 * its configuration file, which also keeps its clean power-off flag.
 */
#include "tools/lumdsim/Objects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bindings/zund/zund.dralo.host.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.host.h"
#include "bindings/zund/zund.option.h"
#include "bindings/zund/zund.vm.h"
#include "ostik/rpc/Activation.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/DateTime.h"
#include "tools/lumdsim/FileAt.h"

namespace Lumdsim {

using Ostik::MoRef;
using Quillet::Ref;
using PowerState = Zund::VirtualMachine_::PowerState;
using Lock = std::lock_guard<std::mutex>;

namespace {

// The distributed storage this host belongs to, and another cluster's.
constexpr const char* kDraloClusterUuid = "52a1c0de-0000-4000-8000-000000000001";
// DatastoreObject::GetInfo reports this one for a remote dralo datastore, while the host's own
// configuration reports the first. The two must differ, or a client comparing them would take
// another cluster's storage for the host's own.
constexpr const char* kOtherDraloClusterUuid = "52a1c0de-0000-4000-8000-000000000002";
// A VM's memory overhead: the host's estimate and every configuration's
// initial reservation.
constexpr int64_t kVmMemoryOverhead = 64 * 1024 * 1024;

// Keeps the order given. The initializer list holds counted references, so the ones RefOf returned
// stay alive until each has been appended.
Ref<Ostik::DataArray<MoRef>> RefList(std::initializer_list<Ref<MoRef>> refs) {
    Ref<Ostik::DataArray<MoRef>> list(Ostik::DataArray<MoRef>::CreateEmpty());
    for (const auto& r : refs) list->Append(r.GetPtr());
    return list;
}

// The state found goes into existingState, so the client learns what the VM was in and not just
// that the call was refused. The VM methods call this with the inventory's mutex held; the lock
// guard releases it as the exception unwinds.
[[noreturn]] void ThrowInvalidPowerState(PowerState existing) {
    Ref<Zund::Fault::InvalidPowerState> fault(new Zund::Fault::InvalidPowerState());
    fault->existingState = existing;
    fault->msg = "The VM is not in a power state that allows this";
    fault->Throw();
    __builtin_unreachable();  // Throw is not seen as noreturn through the virtual call
}

// What a login leaves on the session: the user's name.
class LoginData final : public Quillet::SessionAuthData, public Quillet::ObjectImpl {
  public:
    explicit LoginData(std::string user) : _user(std::move(user)) {}
    std::string GetUserName() override { return _user; }
    void GetStats(Quillet::PerfCounter::LwStatsBuilder&) override {}
    void OnSessionClose() override {}

  private:
    std::string _user;
};

// --- the fixed tree ------------------------------------------------------------

class ServiceInstanceObject final : public Served<ServiceInstanceRefusing> {
  public:
    using Served::Served;
    // Gives the same content as GetContent, one being the method and the other the property.
    void RetrieveServiceContent(Ref<Zund::ServiceInstanceContent>& result) override {
        result = inventory->GetServiceContent();
    }
    void GetContent(Ref<Zund::ServiceInstanceContent>& result) override {
        result = inventory->GetServiceContent();
    }
    void RetrieveInternalContent(
        Ref<Zund::InternalServiceInstanceContent>& result) override {
        result = inventory->GetInternalContent();
    }
    // The time is asked of the inventory, as are the login, task and boot times, so that all these
    // stamps come from one clock and can be compared.
    Quillet::System::DateTime CurrentTime() override {
        return inventory->UtcNow();
    }
    Quillet::System::DateTime GetServerClock() override {
        return inventory->UtcNow();
    }
};

class SessionManagerObject final : public Served<SessionManagerRefusing> {
  public:
    using Served::Served;
    // The answer carries the path of a file, not the ticket itself; the client has to read that
    // file and pass what it finds to Login, whose check takes a password or a ticket.
    void AcquireLocalTicket(const std::string& userName,
                            Ref<Zund::SessionManager_::LocalTicket>& result) override {
        result = new Zund::SessionManager_::LocalTicket();
        result->userName = userName;
        result->passwordFilePath = inventory->AcquireLocalTicket(userName);
    }
    void Login(const std::string& userName, const std::string& password,
               const Quillet::Optional<std::string>& locale,
               Ref<Zund::UserSession>& result) override {
        Ostik::Activation* call = Ostik::Activation::GetCurrent();
        // The order matters: without a current call or its session there is nowhere to keep the
        // login, and CheckLogin is then not reached. All three cases end in the same fault, so the
        // client cannot tell them apart.
        if (!call || !call->GetSession() || !inventory->CheckLogin(userName, password)) {
            Ref<Zund::Fault::InvalidLogin> fault(new Zund::Fault::InvalidLogin());
            fault->msg = "Login refused: unknown user or wrong password or ticket";
            fault->Throw();
        }
        // Only the user's name stays on the session. The UserSession below is a fresh record for
        // the answer, with a random key and both of its times set to the moment of the login.
        call->GetSession()->SetAuthData(Quillet::MakeRef<LoginData>(userName).GetPtr());
        result = new Zund::UserSession();
        result->key = inventory->RandomHex(16);
        result->userName = userName;
        result->fullName = userName;
        // The locale argument has no effect: both locale fields say en whatever the client asked
        // for.
        result->locale = "en";
        result->messageLocale = "en";
        result->loginTime = inventory->UtcNow();
        result->lastActiveTime = result->loginTime;
    }
    void Logout() override {
        Ostik::Activation* call = Ostik::Activation::GetCurrent();
        // Null takes the place of the LoginData that Login stored. A call without a session passes
        // quietly, as there is nothing to log out.
        if (call && call->GetSession()) call->GetSession()->SetAuthData(nullptr);
    }
};

// One class serves three folders. The kind picks the children, and only Vms takes registrations.
// The root has no parent, so GetParent leaves its result alone there, while the other two sit
// under the datacenter.
class FolderObject final : public Served<FolderRefusing> {
  public:
    enum Kind { Root, Vms, Hosts };
    FolderObject(Inventory* inventory, const std::string& id, Kind kind, std::string name)
        : Served(inventory, id), _kind(kind), _name(std::move(name)) {}
    std::string GetName() override { return _name; }
    void GetParent(Ref<MoRef>& result) override {
        if (_kind != Root) result = inventory->RefOf("datacenter");
    }
    void GetChildEntity(Ref<Ostik::DataArray<MoRef>>& result) override {
        switch (_kind) {
            case Root:
                result = RefList({inventory->RefOf("datacenter")});
                break;
            case Hosts:
                result = RefList({inventory->RefOf("computeResource")});
                break;
            case Vms:
                result = inventory->VmRefs();
                break;
        }
    }
    // Every logged-in session is an administrator here.
    void GetEffectiveRole(Ref<Ostik::Array<int32_t>>& result) override {
        result = new Ostik::Array<int32_t>(std::vector<int32_t>{-1});
    }
    // Both registration methods come down to Register and differ only in the method name their
    // task bears. The template flag, the pool and the host are not used.
    void RegisterVM_Task(const std::string& path,
                         const Quillet::Optional<std::string>& name, bool asTemplate,
                         MoRef* pool, MoRef* host, Ref<MoRef>& result) override {
        Register("RegisterVM_Task", path, name, result);
    }
    void RegisterVmForFailover_Task(const std::string& path,
                                    const Quillet::Optional<std::string>& name,
                                    MoRef* pool, MoRef* host,
                                    Ref<MoRef>& result) override {
        Register("RegisterVmForFailover_Task", path, name, result);
    }

  private:
    void Register(const char* method, const std::string& path,
                  const Quillet::Optional<std::string>& name, Ref<MoRef>& result) {
        // Refused in the call itself, before a task is made, so that the client gets the fault
        // directly and no failed task is left behind.
        if (_kind != Vms) ThrowNotSupported(method);
        // The registered VM's reference is the task's result.
        Inventory* inventory = this->inventory;
        // The lambda owns copies of the path and the name, because the arguments are references
        // into the call and may be gone when the work runs. It takes the inventory's pointer and
        // not this folder's, so the inventory has to outlive the task.
        result = inventory->RunTaskWithResult(
            method, GetMoRef(),
            [inventory, path, name = name.IsSet() ? name.GetValue() : std::string()]()
                -> Ref<Ostik::Any> { return inventory->RegisterVm(path, name)->GetMoRef(); });
    }
    [[noreturn]] static void ThrowNotSupported(const char* method) {
        Bindings::Detail::RefuseMember(method);
    }

    Kind _kind;
    std::string _name;
};

// Links between the fixed objects have to agree in both directions: the root folder lists the
// datacenter as its child and the datacenter names the root folder as its parent. Changing one
// side alone would make the way up differ from the way down.
class DatacenterObject final : public Served<DatacenterRefusing> {
  public:
    using Served::Served;
    std::string GetName() override { return "datacenter-0"; }
    void GetParent(Ref<MoRef>& result) override {
        result = inventory->RefOf("rootFolder");
    }
    void GetVmFolder(Ref<MoRef>& result) override {
        result = inventory->RefOf("vmFolder");
    }
    void GetHostFolder(Ref<MoRef>& result) override {
        result = inventory->RefOf("hostFolder");
    }
    void GetDatastore(Ref<Ostik::DataArray<MoRef>>& result) override {
        result = inventory->DatastoreRefs();
    }
};

// Stands for a cluster of a single host: it bears that host's name, lists only that host and
// points to the root pool, which names it in turn as parent and owner.
class ComputeResourceObject final : public Served<ComputeResourceRefusing> {
  public:
    using Served::Served;
    std::string GetName() override { return inventory->GetSettings().hostName; }
    void GetParent(Ref<MoRef>& result) override {
        result = inventory->RefOf("hostFolder");
    }
    void GetResourcePool(Ref<MoRef>& result) override {
        result = inventory->RefOf("resourcePool");
    }
    void GetHost(Ref<Ostik::DataArray<MoRef>>& result) override {
        result = RefList({inventory->RefOf("host")});
    }
    void GetDatastore(Ref<Ostik::DataArray<MoRef>>& result) override {
        result = inventory->DatastoreRefs();
    }
};

class ResourcePoolObject final : public Served<ResourcePoolRefusing> {
  public:
    using Served::Served;
    std::string GetName() override { return "root"; }
    void GetParent(Ref<MoRef>& result) override {
        result = inventory->RefOf("computeResource");
    }
    void GetOwner(Ref<MoRef>& result) override {
        result = inventory->RefOf("computeResource");
    }
    void GetVm(Ref<Ostik::DataArray<MoRef>>& result) override {
        result = inventory->VmRefs();
    }
    void GetChildConfiguration(
        Ref<Ostik::DataArray<Zund::ResourceConfigSpec>>& result) override {
        // An empty list and not null: the root pool has no child pools to describe.
        result = Ostik::DataArray<Zund::ResourceConfigSpec>::CreateEmpty();
    }
    // The two allocation records are there but have nothing filled in. The runtime part comes from
    // the same GetRuntime that answers the property, so the two cannot drift apart.
    void GetSummary(Ref<Zund::ResourcePool_::Summary>& result) override {
        result = new Zund::ResourcePool_::Summary();
        result->name = "root";
        result->config = new Zund::ResourceConfigSpec();
        result->config->cpuAllocation = new Zund::ResourceAllocationInfo();
        result->config->memoryAllocation = new Zund::ResourceAllocationInfo();
        GetRuntime(result->runtime);
    }
    // A host-sized pool with nothing reserved.
    void GetRuntime(Ref<Zund::ResourcePool_::RuntimeInfo>& result) override {
        result = new Zund::ResourcePool_::RuntimeInfo();
        result->overallStatus = Zund::ManagedEntity_::Status::green;
        result->cpu = new Zund::ResourcePool_::ResourceUsage();
        // 16000 is the host's 8 cores at 2000 MHz each, and the memory below is its 16 GB in
        // bytes, both as HostObject::GetHardware reports them. Change one place and the pool is no
        // longer the size of its host. The unreserved amounts equal the maximum whatever VMs are
        // running.
        result->cpu->maxUsage = result->cpu->unreservedForVm =
            result->cpu->unreservedForPool = 16000;
        result->memory = new Zund::ResourcePool_::ResourceUsage();
        result->memory->maxUsage = result->memory->unreservedForVm =
            result->memory->unreservedForPool = 16LL * 1024 * 1024 * 1024;
    }
};

class TaskManagerObject final : public Served<TaskManagerRefusing> {
  public:
    using Served::Served;
    void GetRecentTask(Ref<Ostik::DataArray<MoRef>>& result) override {
        result = inventory->RecentTasks();
    }
    int32_t GetMaxCollector() override { return 0; }
};

class HostObject final : public Served<HostSystemRefusing> {
  public:
    using Served::Served;
    std::string GetName() override { return inventory->GetSettings().hostName; }
    void GetParent(Ref<MoRef>& result) override {
        result = inventory->RefOf("computeResource");
    }
    // Clients reach the host's subsystems through these references, so an object added to
    // CreateFixedObjects is not found on this path until it is named here too.
    void GetConfigManager(Ref<Zund::Host::ConfigManager>& result) override {
        result = new Zund::Host::ConfigManager();
        result->firewallSystem = inventory->RefOf("firewallSystem");
        result->firmwareSystem = inventory->RefOf("firmwareSystem");
        result->serviceSystem = inventory->RefOf("serviceSystem");
        result->datastoreSystem = inventory->RefOf("datastoreSystem");
        result->memoryManager = inventory->RefOf("memoryManager");
        result->networkSystem = inventory->RefOf("networkSystem");
    }
    void RetrieveInternalConfigManager(
        Ref<Zund::Host::InternalConfigManager>& result) override {
        // Answered empty: the managers that CreateFixedObjects makes beyond the list above are not
        // linked from here.
        result = new Zund::Host::InternalConfigManager();
    }
    void GetCapability(Ref<Zund::Host::Capability>& result) override {
        result = new Zund::Host::Capability();
        result->maxHostRunningVms = 1024;
        result->maxHostSupportedVcpus = 4096;
        result->cpuMemoryResourceConfigurationSupported = true;
    }
    void GetSummary(Ref<Zund::Host::Summary>& result) override {
        result = new Zund::Host::Summary();
        result->host = GetMoRef();
        result->config = new Zund::Host::Summary_::ConfigSummary();
        result->config->name = inventory->GetSettings().hostName;
        result->config->product = inventory->GetServiceContent()->about;
        result->quickStats = new Zund::Host::Summary_::QuickStats();
    }
    void GetRuntime(Ref<Zund::Host::RuntimeInfo>& result) override {
        result = new Zund::Host::RuntimeInfo();
        result->bootTime = _bootTime;
    }
    void GetConfig(Ref<Zund::Host::ConfigInfo>& result) override {
        result = new Zund::Host::ConfigInfo();
        result->host = GetMoRef();
        result->product = inventory->GetServiceContent()->about;
        result->network = new Zund::Host::NetworkInfo();
        // The host is a member of its cluster's own distributed storage.
        result->draloHostConfig = new Zund::Dralo::Host::ConfigInfo();
        result->draloHostConfig->enabled = 1;
        result->draloHostConfig->clusterInfo = new Zund::Dralo::Host::ConfigInfo_::ClusterInfo();
        result->draloHostConfig->clusterInfo->uuid = std::string(kDraloClusterUuid);
    }
    void GetHardware(Ref<Zund::Host::HardwareInfo>& result) override {
        result = new Zund::Host::HardwareInfo();
        result->systemInfo = new Zund::Host::SystemInfo();
        result->systemInfo->vendor = "qel";
        result->systemInfo->model = "lumdsim";
        result->systemInfo->uuid = inventory->GetSettings().hostName;
        result->cpuInfo = new Zund::Host::CpuInfo();
        result->cpuInfo->numCpuPackages = 1;
        result->cpuInfo->numCpuCores = 8;
        result->cpuInfo->numCpuThreads = 16;
        result->cpuInfo->hz = 2000000000;
        result->memorySize = 16LL * 1024 * 1024 * 1024;
    }
    void GetVm(Ref<Ostik::DataArray<MoRef>>& result) override {
        result = inventory->VmRefs();
    }
    void GetDatastore(Ref<Ostik::DataArray<MoRef>>& result) override {
        result = inventory->DatastoreRefs();
    }
    void GetRecentTask(Ref<Ostik::DataArray<MoRef>>& result) override {
        result = inventory->RecentTasks();
    }
    // A copy: the caller may cut the tree it reads.
    void GetSystemResources(Ref<Zund::Host::SystemResourceInfo>& result) override {
        // Cloned under the lock, since UpdateSystemResources may change the tree while another
        // call reads the answer. As long as no tree has been set the result is null.
        Lock lock(inventory->mutex);
        result = inventory->systemResources
                     ? Quillet::CheckedCast<Zund::Host::SystemResourceInfo>(
                           inventory->systemResources->Clone())
                     : nullptr;
    }
    void UpdateSystemResources(Zund::Host::SystemResourceInfo* info) override {
        // A null argument is let pass without a change and without an announcement.
        if (!info) return;
        {
            // The lock ends with this block, before Changed. A property read made from inside the
            // announcement, GetSystemResources for one, would otherwise wait for a mutex its own
            // thread holds.
            Lock lock(inventory->mutex);
            inventory->UpdateSystemResourcesLocked(info);
        }
        Changed("systemResources");
    }
    void UpdateSslThumbprintInfo(
        Zund::Host::SslThumbprintInfo* info,
        const Quillet::Optional<std::string>& operation) override {
        if (!info) return;
        Lock lock(inventory->mutex);
        inventory->UpdateSslThumbprintsLocked(*info, operation.GetValueOr(""));
    }
    // The same 67108864 bytes (64 MB) for every configuration, null included, and equal to the
    // initial reservation that VmObject::GetConfig reports.
    int64_t QueryMemoryOverheadEx(Zund::Vm::ConfigInfo* config) override {
        return kVmMemoryOverhead;
    }

  private:
    // Taken once, when the object is built, so that GetRuntime reports the same boot time on every
    // call. The initializer reads inventory, which the base class has set by then; the inventory's
    // clock must already work when CreateFixedObjects runs.
    const Quillet::System::DateTime _bootTime = inventory->UtcNow();
};

class FirewallObject final : public Served<Host::FirewallSystemRefusing> {
  public:
    using Served::Served;
    using Rule = Zund::Host::Ruleset_::Rule;

    void GetFirewallInfo(Ref<Zund::Host::FirewallInfo>& result) override {
        result = new Zund::Host::FirewallInfo();
        result->defaultPolicy = new Zund::Host::FirewallInfo_::DefaultPolicy();
        result->defaultPolicy->incomingBlocked = 1;
        result->defaultPolicy->outgoingBlocked = 1;
        // Held over the whole loop, so that a ruleset being switched or refreshed meanwhile does
        // not show up half changed.
        Lock lock(inventory->mutex);
        for (const FirewallRuleset& ruleset : inventory->rulesets) {
            Ref<Zund::Host::Ruleset> out(new Zund::Host::Ruleset());
            out->key = ruleset.key;
            out->label = ruleset.key;
            out->enabled = ruleset.enabled;
            // Called for what it leaves behind: the rules below are appended through out->rule
            // directly, and a ruleset without rules still carries an empty list.
            out->GetRule();
            for (const std::string& text : ruleset.rules) {
                // Checked when the ruleset was set: "protocol/direction/port".
                const size_t a = text.find('/'), b = text.rfind('/');
                // For tcp/in/8080, a is 3 and b is 6, which gives the protocol tcp, the direction
                // in and the port 8080. A direction other than in counts as outbound. std::stoi
                // throws on text that has no number, so a rule must be well formed before it
                // enters the inventory.
                Ref<Rule> rule(new Rule());
                rule->protocol = text.substr(0, a);
                rule->direction = text.substr(a + 1, b - a - 1) == "in"
                                      ? Rule::Direction::inbound
                                      : Rule::Direction::outbound;
                rule->port = std::stoi(text.substr(b + 1));
                out->rule->Append(rule.GetPtr());
            }
            result->GetRuleset()->Append(out.GetPtr());
        }
    }
    void EnableRuleset(const std::string& id) override { Set(id, true); }
    void DisableRuleset(const std::string& id) override { Set(id, false); }
    // Reads the rule files again: a ruleset the host starts with that was
    // removed comes back, disabled.
    void RefreshFirewall() override {
        Lock lock(inventory->mutex);
        // Counts each call, also one that finds nothing to restore.
        ++inventory->firewallRefreshes;
        for (const FirewallRuleset& known : Inventory::DefaultRulesets()) {
            bool present = false;
            for (FirewallRuleset& ruleset : inventory->rulesets) {
                if (ruleset.key != known.key) continue;
                present = true;
                // A ruleset still present gets its default rules back but keeps its enabled flag,
                // so a refresh does not close what a client opened. Rulesets whose keys are not
                // among the defaults are left as they are.
                ruleset.rules = known.rules;
            }
            if (!present) inventory->rulesets.push_back(known);
        }
    }

  private:
    // Switches the first ruleset with this key and stops there, so keys are expected to be unique.
    // Setting the state a ruleset already has is no error; an unknown key raises NotFound.
    void Set(const std::string& id, bool enabled) {
        Lock lock(inventory->mutex);
        for (FirewallRuleset& ruleset : inventory->rulesets) {
            if (ruleset.key == id) {
                ruleset.enabled = enabled;
                return;
            }
        }
        Ref<Zund::Fault::NotFound> fault(new Zund::Fault::NotFound());
        fault->msg = "No firewall ruleset " + id;
        fault->Throw();
    }
};
class NetworkSystemObject final : public Served<Host::NetworkSystemRefusing> {
  public:
    using Served::Served;
    void GetIpRouteConfig(Ref<Zund::Host::IpRouteConfig>& result) override {
        const DefaultGateways gateways = inventory->GetDefaultGateways();
        result = new Zund::Host::IpRouteConfig();
        // A family without a gateway stays unset in the answer, so a host with IPv4 alone reports
        // no IPv6 gateway rather than an empty one.
        if (!gateways.ipv4.empty()) result->defaultGateway = gateways.ipv4;
        if (!gateways.ipv6.empty()) result->ipV6DefaultGateway = gateways.ipv6;
    }
};
class FirmwareObject final : public Served<Host::FirmwareSystemRefusing> {
  public:
    using Served::Served;
    void SyncFirmwareConfiguration() override {
        Lock lock(inventory->mutex);
        // This count is the whole effect of a sync: nothing is written anywhere.
        ++inventory->configSyncs;
    }
};
class ServiceSystemObject final : public Served<Host::ServiceSystemRefusing> {
  public:
    using Served::Served;
    void RefreshServices() override {}
};
class DatastoreSystemObject final : public Served<Host::DatastoreSystemRefusing> {
  public:
    using Served::Served;
    void GetDatastore(Ref<Ostik::DataArray<MoRef>>& result) override {
        result = inventory->DatastoreRefs();
    }
    // A VM (by its identifier here) is accessible while its datastore is and
    // its configuration file is there.
    void CheckVmFileAccessibility(
        Ostik::Array<std::string>* vmIds,
        Ref<Ostik::DataArray<Zund::Host::DatastoreSystem_::VmFileAccessibilityResult>>&
            result) override {
        result = Ostik::DataArray<
            Zund::Host::DatastoreSystem_::VmFileAccessibilityResult>::CreateEmpty();
        // A null argument is treated as an empty list. Each id gets one answer, in the order
        // asked, and an id given twice is answered twice.
        for (const std::string& id :
             vmIds ? vmIds->elements : std::vector<std::string>()) {
            Ref<Zund::Host::DatastoreSystem_::VmFileAccessibilityResult> one(
                new Zund::Host::DatastoreSystem_::VmFileAccessibilityResult());
            one->vmId = id;
            // Looked up before the lock is taken, while the datastore is looked up under it: the
            // inventory's lookups come in two forms, and only those ending in Locked are for use
            // with the mutex held.
            Ref<VmObject> vm = inventory->FindVm(id);
            {
                Lock lock(inventory->mutex);
                Ref<DatastoreObject> ds =
                    vm ? inventory->FindDatastoreLocked(vm->datastore) : nullptr;
                one->accessible =
                    ds && ds->accessible && ::access(vm->FilePath().c_str(), R_OK) == 0;
            }
            // An unknown VM does not fail the call. Its entry already has accessible false from
            // above and gets NotFound as its error, so the other ids still receive their answers.
            if (!vm) {
                Ref<Zund::Fault::NotFound> fault(new Zund::Fault::NotFound());
                fault->msg = "VM " + id + " was not found";
                one->error = fault;
            }
            result->Append(one.GetPtr());
        }
    }
};
class MemoryManagerObject final : public Served<Host::MemoryManagerSystemRefusing> {
  public:
    using Served::Served;
};
class FtManagerObject final : public Served<Host::FaultToleranceManagerRefusing> {
  public:
    using Served::Served;
    // The secondary runs on the other host; this host only answers the task.
    void FTManagerStartSecondaryOnRemoteHost_Task(
        MoRef* primary, const std::string& secondaryCfgPath, const std::string& host,
        int32_t port, const Quillet::Optional<std::string>& sslThumbprint,
        Ref<MoRef>& result) override {
        // Checked in the call and not in the task, so a wrong reference yields no task at all. The
        // fault repeats the reference as it came in, which may be null.
        if (!primary || !inventory->FindVm(primary->GetId())) {
            Ref<Ostik::Fault::ManagedObjectNotFound> fault(
                new Ostik::Fault::ManagedObjectNotFound());
            fault->obj = primary;
            fault->msg = "No such VM on this host";
            fault->Throw();
        }
        result = inventory->RunTask("FTManagerStartSecondaryOnRemoteHost_Task", primary,
                                    [] {});
    }
};
class ServiceManagerObject final : public Served<ServiceManagerRefusing> {
  public:
    using Served::Served;
};
// The host's and its VMs' counters: CPU use (5, MHz), memory use (65611,
// KB) and uptime (262144, s) of the host; guest heartbeat (262145) and
// uptime of a VM. Every value holds one level, as set through the control
// interface; samples fall on multiples of the refresh interval.
class PerfManagerObject final : public Served<PerformanceManagerRefusing> {
  public:
    using Served::Served;
    using MetricIds = Ostik::DataArray<Zund::PerformanceManager_::MetricId>;

    void QueryPerfProviderSummary(
        MoRef* entity, Ref<Zund::PerformanceManager_::ProviderSummary>& result) override {
        result = new Zund::PerformanceManager_::ProviderSummary();
        result->entity = entity;
        result->currentSupported = true;
        result->summarySupported = true;
        result->refreshRate = inventory->GetPerfRefreshRate();
    }

    // The time range and the interval are ignored, since what is offered depends only on the
    // entity. An unknown entity gets an empty list, not a fault.
    void QueryAvailablePerfMetric(MoRef* entity,
                                  const Quillet::Optional<Quillet::System::DateTime>&,
                                  const Quillet::Optional<Quillet::System::DateTime>&,
                                  const Quillet::Optional<int32_t>&,
                                  Ref<MetricIds>& result) override {
        result = MetricIds::CreateEmpty();
        for (int32_t counter : Counters(entity)) result->Append(Id(counter).GetPtr());
    }

    // Works out the sample times of each spec first, then gives every wanted counter one value per
    // sample. The value count of a series therefore equals the number of sample infos, which is
    // what lets a client pair them by position.
    void QueryPerf(Ostik::DataArray<Zund::PerformanceManager_::QuerySpec>* specs,
                   Ref<Ostik::DataArray<Zund::PerformanceManager_::EntityMetricBase>>& result)
        override {
        using namespace Zund::PerformanceManager_;
        result = Ostik::DataArray<EntityMetricBase>::CreateEmpty();
        // At least one second: step is divided by below, and a refresh rate of zero would make
        // that a division by zero.
        const int64_t interval = std::max(1, inventory->GetPerfRefreshRate());
        const int64_t step = interval * 1'000'000;
        const int64_t now = inventory->PerfNowUs();
        for (size_t i = 0; specs && i < specs->GetLength(); ++i) {
            QuerySpec* spec = specs->Get(i);
            const std::vector<int32_t> counters = Counters(spec->entity.GetPtr());
            // An entity that is neither the host nor a known VM is left out. The result can be
            // shorter than the list of specs, so its entries must be matched by entity and not by
            // index.
            if (counters.empty()) continue;
            // The samples from the start (or the latest alone) to the end.
            int64_t last = (spec->endTime.IsSet() ? std::min(now, spec->endTime->ToMicros())
                                                  : now) / step * step;
            // The start is rounded up and the end down to multiples of the step. With an interval
            // of 20, a start at 30 s and an end at 95 s give first 40 and last 80. Without a
            // start, first equals last and there is a single sample.
            int64_t first = spec->startTime.IsSet()
                                ? (spec->startTime->ToMicros() + step - 1) / step * step
                                : last;
            // In that example (80 - 40) / 20 + 1 makes 3 samples, at 40, 60 and 80 s. A range that
            // holds no multiple of the step has first after last and counts 0.
            int64_t count = last >= first ? (last - first) / step + 1 : 0;
            // No more than 360 samples for one entity, however long the range is.
            count = std::min<int64_t>(count, 360);
            if (spec->maxSample.IsSet() && *spec->maxSample > 0)
                count = std::min<int64_t>(count, *spec->maxSample);
            // The limits cut off the oldest samples and keep the newest: in the example a
            // maxSample of 2 moves first from 40 to 60. With a count of 0, first lands one step
            // after last and the loops below add nothing.
            first = last - (count - 1) * step;
            std::vector<int32_t> wanted;
            for (size_t m = 0; spec->metricId && m < spec->metricId->GetLength(); ++m)
                wanted.push_back(spec->metricId->Get(m)->counterId);
            // Naming no metric means all that the entity offers. Of a named metric only the
            // counter's number is read.
            if (wanted.empty()) wanted = counters;
            // Just the exact text csv picks that form; an unset or different format gets the
            // normal one.
            const bool csv = spec->format.IsSet() && *spec->format == "csv";
            // Both forms are filled side by side and one of them is returned, so a change to the
            // samples or the series has to be made in both.
            Ref<EntityMetric> normal(new EntityMetric());
            Ref<EntityMetricCSV> text(new EntityMetricCSV());
            normal->entity = text->entity = spec->entity;
            for (int64_t t = first; count > 0 && t <= last; t += step) {
                Ref<SampleInfo> sample(new SampleInfo());
                sample->interval = static_cast<int32_t>(interval);
                sample->timestamp = Quillet::System::DateTime(t, false);
                normal->GetSampleInfo()->Append(sample.GetPtr());
                if (!text->sampleInfoCSV.empty()) text->sampleInfoCSV += ",";
                // Two samples at an interval of 20 read as 20, the first time, 20, the second
                // time, with a comma between each part and no line breaks.
                text->sampleInfoCSV +=
                    std::to_string(interval) + "," + sample->timestamp.ToString();
            }
            for (int32_t counter : wanted) {
                // A counter the entity does not offer is dropped without a fault. The remaining
                // series keep the order in which they were asked for.
                if (std::find(counters.begin(), counters.end(), counter) == counters.end())
                    continue;
                const int64_t value = Value(spec->entity.GetPtr(), counter);
                Ref<IntSeries> series(new IntSeries());
                series->id = Id(counter);
                Ref<MetricSeriesCSV> line(new MetricSeriesCSV());
                line->id = Id(counter);
                std::string values;
                for (int64_t n = 0; n < count; ++n) {
                    series->GetValue()->elements.push_back(value);
                    values += (n ? "," : "") + std::to_string(value);
                }
                line->value = values;
                normal->GetValue()->Append(series.GetPtr());
                text->GetValue()->Append(line.GetPtr());
            }
            if (csv) {
                result->Append(text.GetPtr());
            } else {
                result->Append(normal.GetPtr());
            }
        }
    }

  private:
    static Ref<Zund::PerformanceManager_::MetricId> Id(int32_t counter) {
        Ref<Zund::PerformanceManager_::MetricId> id(new Zund::PerformanceManager_::MetricId());
        id->counterId = counter;
        return id;
    }

    // Compares the identifiers, because the reference a client sends need not be the same object
    // as the one RefOf returns. A null entity is not the host.
    bool IsHost(MoRef* entity) {
        Ref<MoRef> host = inventory->RefOf("host");
        return entity && host && entity->GetId() == host->GetId();
    }

    // The counters the entity offers; none for an unknown one.
    std::vector<int32_t> Counters(MoRef* entity) {
        // This order is also that of the series when a query names no metric. A counter added here
        // needs a fitting default in Value, or it falls into the last case there.
        if (IsHost(entity)) return {262144, 5, 65611};
        if (entity && inventory->FindVm(entity->GetId())) return {262145, 262144};
        return {};
    }

    // Call it only for an entity that Counters knows: for one that is not the host the identifier
    // is read without a null check. The host's levels are filed under the word host and not under
    // its identifier host-0, so whatever sets a level has to use that word.
    int64_t Value(MoRef* entity, int32_t counter) {
        const bool host = IsHost(entity);
        int64_t fallback = -1;
        if (host) {
            // What is reported until a level has been set: for the host 1000 MHz, 4194304 KB (4
            // GB) and 3600 s of uptime, and for a VM a heartbeat count of 20 and 60 s of uptime.
            fallback = counter == 5 ? 1000 : counter == 65611 ? 4 * 1024 * 1024 : 3600;
        } else {
            fallback = counter == 262145 ? 20 : 60;
        }
        Lock lock(inventory->mutex);
        return inventory->PerfValueLocked(host ? "host" : entity->GetId(), counter, fallback);
    }
};

// VM metadata, kept in memory on the datastore that holds the VM. A key is
// the VM's configuration path in the datastore form ("[ds] dir/x.tqx"),
// with an empty datastore name and the file's path under the mount point
// ("[]<mount point>/ds/dir/x.tqx"), or a registered VM's identifier.
// Only the agent's owner is known.
class MetadataManagerObject final : public Served<Vm::MetadataManagerRefusing> {
  public:
    using Served::Served;
    using Result = Zund::Vm::MetadataManager_::VmMetadataResult;
    using Results = Ostik::DataArray<Result>;

    void UpdateMetadata(
        Zund::Vm::MetadataManager_::VmMetadataOwner* owner,
        Ostik::DataArray<Zund::Vm::MetadataManager_::VmMetadataInput>* data,
        Ref<Results>& result) override {
        // The owner is settled before any entry is looked at, and the code below relies on it not
        // being null. Problems found after this belong to one entry and go into its error field,
        // so that one bad key does not stop the others.
        CheckOwner(owner);
        result = Results::CreateEmpty();
        // Held for the whole batch, so no other call sees it half applied. It is also what allows
        // the Locked lookups, DatastoreOfKey among them.
        Lock lock(inventory->mutex);
        for (size_t i = 0; data && i < data->GetLength(); ++i) {
            auto* input = data->Get(i);
            // Skipped without an answer, so there can be fewer results than inputs; the vmId
            // repeated in each result tells which input it belongs to.
            if (!input || !input->vmMetadata) continue;
            const std::string& id = input->vmMetadata->vmId;
            const bool remove = input->operation == "Remove";
            Ref<DatastoreObject> ds = inventory->FindDatastoreLocked(DatastoreOfKey(id));
            Ref<Result> one = MakeResult(id, nullptr);
            // The tests run in a fixed order: operation, datastore, accessibility, then the entry
            // itself. Removing a missing entry from an inaccessible datastore therefore reports
            // the datastore and not the entry.
            if (!remove && input->operation != "Update") {
                one->error = MakeFault("InvalidArgument", "Unknown operation " + input->operation);
            } else if (!ds) {
                one->error = MakeFault("NotFound", "No datastore holds " + id);
            } else if (!ds->accessible) {
                one->error = MakeFault("VmMetadataInaccessibleFault",
                                       "Datastore " + ds->name + " is not accessible");
            } else if (remove) {
                // erase answers how many entries went, and 0 means there was none. Entries are
                // filed under the id exactly as passed, so the same VM named by its datastore path
                // and by its identifier has two separate entries.
                if (ds->metadata.erase({owner->name, id}) == 0)
                    one->error = MakeFault("NotFound", "No metadata for " + id);
            } else {
                std::string& stored = ds->metadata[{owner->name, id}];
                // An update without metadata stores an empty value; it does not remove the entry,
                // and RetrieveMetadata goes on finding it.
                stored = input->vmMetadata->metadata.IsSet()
                             ? input->vmMetadata->metadata.GetValue()
                             : std::string();
                one->vmMetadata->metadata = stored;
            }
            result->Append(one.GetPtr());
        }
    }
    void RetrieveMetadata(Zund::Vm::MetadataManager_::VmMetadataOwner* owner,
                          Ostik::Array<std::string>* vmId,
                          Ref<Results>& result) override {
        CheckOwner(owner);
        result = Results::CreateEmpty();
        Lock lock(inventory->mutex);
        for (const std::string& id : vmId ? vmId->elements : std::vector<std::string>()) {
            Ref<DatastoreObject> ds = inventory->FindDatastoreLocked(DatastoreOfKey(id));
            Ref<Result> one = MakeResult(id, nullptr);
            // Points into the datastore's own map. It stays valid because the lock is held until
            // the loop has ended and the value has been copied into the answer.
            const std::string* stored = nullptr;
            if (ds) {
                auto it = ds->metadata.find({owner->name, id});
                if (it != ds->metadata.end()) stored = &it->second;
            }
            // Tested before the stored value, so metadata on an inaccessible datastore is reported
            // as out of reach even though it is still in memory. A key that leads to no datastore
            // has no stored value and ends as NotFound.
            if (ds && !ds->accessible) {
                one->error = MakeFault("VmMetadataInaccessibleFault",
                                       "Datastore " + ds->name + " is not accessible");
            } else if (stored) {
                one->vmMetadata->metadata = *stored;
            } else {
                one->error = MakeFault("NotFound", "No metadata for " + id);
            }
            result->Append(one.GetPtr());
        }
    }
    // Unlike the two methods above, this one fails as a whole: a single datastore is asked for, so
    // there is no entry that could carry the error.
    void RetrieveAllMetadata(Zund::Vm::MetadataManager_::VmMetadataOwner* owner,
                             MoRef* datastore, Ref<Results>& result) override {
        CheckOwner(owner);
        if (!datastore) Bindings::Detail::ThrowMissingArgument("datastore");
        result = Results::CreateEmpty();
        Lock lock(inventory->mutex);
        Ref<DatastoreObject> ds;
        const std::string prefix = "datastore-";
        // Datastore identifiers are this prefix and the name, as the DatastoreObject constructor
        // forms them: datastore-ds1 leads to ds1. A reference of another kind lacks the prefix,
        // leaves ds null and is refused below.
        if (datastore->GetId().rfind(prefix, 0) == 0)
            ds = inventory->FindDatastoreLocked(datastore->GetId().substr(prefix.size()));
        if (!ds) Throw("InvalidDatastore", "No datastore " + datastore->GetId());
        if (!ds->accessible)
            Throw("InaccessibleDatastore", "Datastore " + ds->name + " is not accessible");
        for (auto& [key, value] : ds->metadata) {
            if (key.first == owner->name) result->Append(MakeResult(key.second, &value).GetPtr());
        }
    }

  private:
    static constexpr const char* kOwner = "ComTolvexNimbaraHA";

    // Marked as not returning because RetrieveAllMetadata uses ds right after the check that calls
    // this.
    [[noreturn]] static void Throw(const std::string& type, const std::string& message) {
        MakeFault(type, message)->Throw();
        __builtin_unreachable();
    }
    static void CheckOwner(Zund::Vm::MetadataManager_::VmMetadataOwner* owner) {
        if (!owner) Bindings::Detail::ThrowMissingArgument("owner");
        if (owner->name == kOwner) return;
        Ref<Zund::Fault::VmMetadataInvalidOwner> fault(new Zund::Fault::VmMetadataInvalidOwner());
        fault->name = owner->name;
        fault->msg = "Unknown metadata owner " + owner->name;
        fault->Throw();
    }
    // The name of the datastore a key's path lies in, or that of the VM the
    // key names by identifier; empty when it names none or leaves its
    // datastore.
    std::string DatastoreOfKey(const std::string& key) const {
        // The caller must hold the inventory's mutex, which FindVmLocked expects. Text that does
        // not begin with a bracket is taken for a VM's identifier, and the answer is the datastore
        // that VM was registered on.
        if (key.empty() || key[0] != '[') {
            Ref<VmObject> vm = inventory->FindVmLocked(key);
            return vm ? vm->datastore : std::string();
        }
        std::string name, relative;
        const std::string volumes = inventory->MountPoint() + "/";
        // Tested ahead of the named form, which begins with a bracket as well. With a mount point
        // of /vols, the key []/vols/ds1/dir/x.tqx gives the name ds1 and the relative path
        // dir/x.tqx. A path outside the mount point, or with nothing after the datastore's name,
        // yields no name.
        if (key.rfind("[]", 0) == 0) {
            const std::string path = key.substr(2);
            if (path.rfind(volumes, 0) != 0) return {};
            const size_t slash = path.find('/', volumes.size());
            if (slash == std::string::npos) return {};
            name = path.substr(volumes.size(), slash - volumes.size());
            relative = path.substr(slash + 1);
        } else {
            // In [ds1] dir/x.tqx the bracket closes at 4, so the name is the 3 characters from 1
            // on and the path starts at 6. The space after the bracket is required.
            const size_t close = key.find("] ");
            if (close == std::string::npos) return {};
            name = key.substr(1, close - 1);
            relative = key.substr(close + 2);
        }
        // Normalized as text, without looking at the disk: a/../x.tqx becomes x.tqx and stays
        // inside the datastore, while a/../../x.tqx becomes ../x.tqx and yields no name. An
        // absolute path, or one that ends in a slash and so has no file name, yields none either.
        const std::filesystem::path normal = std::filesystem::path(relative).lexically_normal();
        if (normal.empty() || normal.is_absolute() || *normal.begin() == ".." ||
            normal.filename().empty())
            return {};
        return name;
    }
    // With a null value the metadata stays unset. Callers start every entry that way and fill it
    // in only on success, so an entry with an error carries no metadata.
    static Ref<Result> MakeResult(const std::string& id, const std::string* value) {
        Ref<Result> one(new Result());
        one->vmMetadata = new Zund::Vm::MetadataManager_::VmMetadata();
        one->vmMetadata->vmId = id;
        if (value) one->vmMetadata->metadata = *value;
        return one;
    }
};
class DvsManagerObject final
    : public Served<Dvs::HostDistributedVirtualSwitchManagerRefusing> {
  public:
    using Served::Served;
    void LoadDVPort(const std::string& switchUuid, const std::string& portKey,
                    const std::string& filePath) override {}
};

// The reverse proxy's endpoints: "/sdk" on the direct plain port, and what
// clients add. The list lives in the inventory, which shows it.
class ProxyObject final : public Served<ProxyServiceRefusing> {
  public:
    // Starts the inventory's list anew and locks its mutex to do so, which means
    // CreateFixedObjects must be called without that mutex held. The direct port is read here
    // once, so the settings have to be final by then.
    ProxyObject(Inventory* inventory, const std::string& id) : Served(inventory, id) {
        Lock lock(inventory->mutex);
        auto& endpoints = inventory->proxyEndpoints;
        endpoints = Ostik::DataArray<Zund::ProxyService_::EndpointSpec>::CreateEmpty();
        Ref<Zund::ProxyService_::LocalServiceSpec> sdk(
            new Zund::ProxyService_::LocalServiceSpec());
        sdk->serverNamespace = "/sdk";
        sdk->accessMode = "https";
        sdk->port = inventory->GetSettings().directPort;
        endpoints->Append(sdk.GetPtr());
    }
    int32_t GetHttpPort() override { return 80; }
    int32_t GetHttpsPort() override { return 443; }
    void GetEndpointList(
        Ref<Ostik::DataArray<Zund::ProxyService_::EndpointSpec>>& result) override {
        Lock lock(inventory->mutex);
        auto& endpoints = inventory->proxyEndpoints;
        // A list of its own, filled under the lock: the caller reads it after the lock is gone,
        // when AddEndpoint or RemoveEndpoint may be changing the inventory's. The entries
        // themselves are not cloned here.
        result = Ostik::DataArray<Zund::ProxyService_::EndpointSpec>::CreateEmpty();
        for (size_t i = 0; i < endpoints->GetLength(); ++i)
            result->Append(endpoints->Get(i));
    }
    void AddEndpoint(Zund::ProxyService_::EndpointSpec* endpoint) override {
        if (!endpoint) Bindings::Detail::ThrowMissingArgument("endpoint");
        {
            Lock lock(inventory->mutex);
            auto& endpoints = inventory->proxyEndpoints;
            for (size_t i = 0; i < endpoints->GetLength(); ++i) {
                // The namespace alone is the key, whatever the endpoints' other fields say. The
                // fault leaves the method here, so a refused endpoint is neither counted nor
                // announced.
                if (endpoints->Get(i)->serverNamespace == endpoint->serverNamespace) {
                    Ref<Zund::Fault::AlreadyExists> fault(
                        new Zund::Fault::AlreadyExists());
                    fault->name = endpoint->serverNamespace;
                    fault->msg = "An endpoint of that namespace exists already";
                    fault->Throw();
                }
            }
            endpoints->Append(endpoint);
            ++inventory->proxyEndpointsAdded;
        }
        Changed("endpointList");
    }
    void RemoveEndpoint(Zund::ProxyService_::EndpointSpec* endpoint) override {
        if (!endpoint) Bindings::Detail::ThrowMissingArgument("endpoint");
        {
            Lock lock(inventory->mutex);
            auto& all = inventory->proxyEndpoints->elements;
            for (auto it = all.begin(); it != all.end(); ++it) {
                // The array holds its elements under a general type. The cast is right because
                // what the constructor and AddEndpoint put in is an EndpointSpec.
                auto* spec =
                    static_cast<Zund::ProxyService_::EndpointSpec*>(it->GetPtr());
                if (spec->serverNamespace == endpoint->serverNamespace) {
                    all.erase(it);
                    ++inventory->proxyEndpointsRemoved;
                    // Erasing invalidates the iterator, so the loop must not go on; AddEndpoint
                    // also keeps namespaces unique, which leaves no second match to look for.
                    break;
                }
            }
        }
        // Announced even when nothing matched: removing an absent endpoint is no error, only the
        // count stays as it was.
        Changed("endpointList");
    }
};

}  // namespace

// The keys are the names that the classes here pass to RefOf, and the text given to each
// constructor is the identifier its reference bears: datacenter against datacenter-0. Rename a key
// and its lookups have to change with it. The map holds the objects, and they hold a plain pointer
// back, so the inventory must outlive them.
void CreateFixedObjects(Inventory& inventory,
                        std::map<std::string, Ref<Ostik::ManagedObject>>& out) {
    Inventory* inv = &inventory;
    out["serviceInstance"] = new ServiceInstanceObject(inv, "ServiceInstance");
    out["sessionManager"] = new SessionManagerObject(inv, "sessionManager");
    out["perfManager"] = new PerfManagerObject(inv, "perfManager");
    out["taskManager"] = new TaskManagerObject(inv, "taskManager");
    out["rootFolder"] = new FolderObject(inv, "folder-root", FolderObject::Root, "root");
    out["datacenter"] = new DatacenterObject(inv, "datacenter-0");
    out["vmFolder"] = new FolderObject(inv, "folder-vm", FolderObject::Vms, "vm");
    out["hostFolder"] = new FolderObject(inv, "folder-host", FolderObject::Hosts, "host");
    out["computeResource"] = new ComputeResourceObject(inv, "compute-0");
    out["resourcePool"] = new ResourcePoolObject(inv, "pool-root");
    out["host"] = new HostObject(inv, "host-0");
    out["firewallSystem"] = new FirewallObject(inv, "firewallSystem");
    out["firmwareSystem"] = new FirmwareObject(inv, "firmwareSystem");
    out["networkSystem"] = new NetworkSystemObject(inv, "networkSystem");
    out["serviceSystem"] = new ServiceSystemObject(inv, "serviceSystem");
    out["datastoreSystem"] = new DatastoreSystemObject(inv, "datastoreSystem");
    out["memoryManager"] = new MemoryManagerObject(inv, "memoryManagerSystem");
    out["serviceManager"] = new ServiceManagerObject(inv, "serviceManager");
    out["ftManager"] = new FtManagerObject(inv, "ftManager");
    out["dvsManager"] = new DvsManagerObject(inv, "hostSwitchManager");
    out["proxyService"] = new ProxyObject(inv, "proxyService");
    out["vmMetadataManager"] = new MetadataManagerObject(inv, "vmMetadataManager");
}

// --- tasks -------------------------------------------------------------------------

TaskObject::TaskObject(Inventory* inventory, const std::string& id,
                       const std::string& method, MoRef* entity)
    : Served(inventory, id) {
    // The record starts as queued, without a start or completion time. Start and Finish move it
    // on, and GetInfo hands out clones of it.
    _info = new Zund::TaskInfo();
    _info->key = id;
    _info->task =
        MoRef::Create(Ostik::AsManagedObjectType(Zund::Task::_GetStaticType()), id);
    _info->name = Ostik::MethodName(method);
    // Keeps the method name just as it was passed in, and it is this field, not the name above,
    // that DescribeJsonLocked reports as the method.
    _info->descriptionId = method;
    _info->entity = entity;
    _info->state = Zund::TaskInfo_::State::queued;
    _info->cancelable = false;
    _info->reason = new Zund::TaskReasonSystem();
    _info->queueTime = inventory->UtcNow();
}

// State and start time change together under the lock, so a reader does not find a running task
// without its start time. The announcement comes after the lock is released, because GetInfo takes
// the same mutex.
void TaskObject::Start() {
    {
        Lock lock(inventory->mutex);
        _info->state = Zund::TaskInfo_::State::running;
        _info->startTime = inventory->UtcNow();
    }
    Changed("info");
}

// Queued and running count as not ended. The caller holds the inventory's mutex, under which Start
// and Finish change the state.
bool TaskObject::EndedLocked() const {
    return _info->state == Zund::TaskInfo_::State::success ||
           _info->state == Zund::TaskInfo_::State::error;
}

void TaskObject::GetInfo(Ref<Zund::TaskInfo>& result) {
    Lock lock(inventory->mutex);
    // Cloned because Start and Finish go on changing the record while the caller is still reading
    // its answer.
    Ref<Ostik::Any> copy(_info->Clone());
    result = static_cast<Zund::TaskInfo*>(copy.GetPtr());
}

void TaskObject::Finish(Ostik::MethodFault* fault, Ostik::Any* result) {
    {
        Lock lock(inventory->mutex);
        // The fault alone decides between error and success. State, outcome and completion time
        // are set in one locked step before the waiters on taskChange are woken, so none of them
        // finds an ended task without its outcome.
        _info->state =
            fault ? Zund::TaskInfo_::State::error : Zund::TaskInfo_::State::success;
        _info->error = fault;
        _info->result = result;
        _info->completeTime = inventory->UtcNow();
        inventory->taskChange.notify_all();
    }
    Changed("info");
}

std::string TaskObject::DescribeJsonLocked() const {
    // Indexed with the number of the state below, so the names have to stand in the order of the
    // enumeration's values, and a new state needs a name here.
    static const char* states[] = {"queued", "running", "success", "error"};
    auto text = [](const std::string& t) {
        std::string out = "\"";
        // Characters that JSON would want escaped become underscores, so a"b is written as a_b and
        // the text can be quoted as it is. The cast matters for UTF-8: where char is signed, bytes
        // from 0x80 up are negative and would pass for control characters.
        for (char c : t)
            out +=
                (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
        return out + "\"";
    };
    std::string fault =
        _info->error ? _info->error->GetType()->GetWireName() : std::string();
    return "{\"id\":" + text(_info->key) + ",\"method\":" + text(_info->descriptionId) +
           ",\"entity\":" + text(_info->entity ? _info->entity->GetId() : std::string()) +
           ",\"state\":" + text(states[static_cast<int>(_info->state)]) +
           ",\"fault\":" + text(fault) + "}";
}

// --- datastores ----------------------------------------------------------------------

DatastoreObject::DatastoreObject(Inventory* inventory, const std::string& name,
                                 const std::string& type, bool remote)
    : Served(inventory, "datastore-" + name), name(name), type(type), remote(remote) {}

std::string DatastoreObject::GetName() {
    return name;
}

void DatastoreObject::GetParent(Ref<MoRef>& result) {
    result = inventory->RefOf("datacenter");
}

// A datastore directory is served as a network share of this host, as a
// datastore of the distributed storage or as a cluster file-system volume.
void DatastoreObject::GetInfo(Ref<Zund::Datastore_::Info>& result) {
    // The class of the answer tells a client what kind of datastore it has. The type is compared
    // with its case, and anything other than the two names tested here is described as a network
    // share at the end.
    if (type == "dralo") {
        Ref<Zund::Host::DraloDatastoreInfo> info(new Zund::Host::DraloDatastoreInfo());
        info->name = name;
        info->url = inventory->DatastoreUrl(name);
        // Which storage cluster holds it: the host's own or another one.
        info->aliasOf = std::string(remote ? kOtherDraloClusterUuid : kDraloClusterUuid);
        result = info;
        return;
    }
    if (type == "TARVO") {
        // One extent, on a disk named after the datastore: the agent finds
        // the volume's head partition from it.
        Ref<Zund::Host::TarvoDatastoreInfo> info(new Zund::Host::TarvoDatastoreInfo());
        info->name = name;
        info->url = inventory->DatastoreUrl(name);
        info->tarvo = new Zund::Host::TarvoVolume();
        info->tarvo->type = "TARVO";
        info->tarvo->name = name;
        info->tarvo->majorVersion = 6;
        info->tarvo->blockSizeMb = 1;
        info->tarvo->uuid = "lumdsim-" + name;
        Ref<Zund::Host::ScsiDisk_::Partition> extent(
            new Zund::Host::ScsiDisk_::Partition());
        extent->diskName = "lumdsim." + name;
        extent->partition = 1;
        info->tarvo->GetExtent()->Append(extent.GetPtr());
        result = info;
        return;
    }
    Ref<Zund::Host::NasDatastoreInfo> info(new Zund::Host::NasDatastoreInfo());
    info->name = name;
    info->url = inventory->DatastoreUrl(name);
    info->nas = new Zund::Host::NasVolume();
    info->nas->type = "NFS";
    info->nas->name = name;
    info->nas->remoteHost = "127.0.0.1";
    info->nas->remotePath = info->url;
    result = info;
}

void DatastoreObject::GetSummary(Ref<Zund::Datastore_::Summary>& result) {
    result = new Zund::Datastore_::Summary();
    result->datastore = GetMoRef();
    result->name = name;
    result->url = inventory->DatastoreUrl(name);
    result->type = type;
    // Taken this late because, of the fields used here, only accessible is read under the mutex.
    Lock lock(inventory->mutex);
    result->accessible = accessible;
}

void DatastoreObject::GetHost(
    Ref<Ostik::DataArray<Zund::Datastore_::HostMount>>& result) {
    result = Ostik::DataArray<Zund::Datastore_::HostMount>::CreateEmpty();
    Ref<Zund::Datastore_::HostMount> mount(new Zund::Datastore_::HostMount());
    mount->key = inventory->RefOf("host");
    mount->mountInfo = new Zund::Host::MountInfo();
    mount->mountInfo->path = inventory->DatastoreUrl(name);
    mount->mountInfo->accessMode = "readWrite";
    Lock lock(inventory->mutex);
    mount->mountInfo->accessible = accessible ? 1 : 0;
    // A reason left over from an earlier outage is not shown once the datastore is accessible
    // again, and an inaccessible one without a reason leaves the field unset.
    if (!accessible && !inaccessibleReason.empty())
        mount->mountInfo->inaccessibleReason = inaccessibleReason;
    result->Append(mount.GetPtr());
}

void DatastoreObject::GetVm(Ref<Ostik::DataArray<MoRef>>& result) {
    result = Ostik::DataArray<MoRef>::CreateEmpty();
    Ref<Ostik::DataArray<MoRef>> all = inventory->VmRefs();
    for (size_t i = 0; i < all->GetLength(); ++i) {
        Ref<VmObject> vm = inventory->FindVm(all->Get(i)->GetId());
        // FindVm can come back empty: it is a separate call from VmRefs, and a VM may be
        // unregistered between the two.
        if (vm && vm->datastore == name) result->Append(all->Get(i));
    }
}

// --- VMs
// ---------------------------------------------------------------------------------

VmObject::VmObject(Inventory* inventory, const std::string& id, const std::string& name,
                   const std::string& datastore, const std::string& relativePath)
    : Served(inventory, id),
      name(name),
      datastore(datastore),
      relativePath(relativePath) {}

VmObject::~VmObject() {
    // Closing the descriptor gives up the flock, so a VM object dropped while powered on does not
    // leave its file locked.
    if (lockFd >= 0) ::close(lockFd);
}

std::string VmObject::FilePath() const {
    // PowerOnLocked and others call this with the inventory's mutex held, so DatastoreDirectory
    // must not lock it.
    return inventory->DatastoreDirectory(datastore) + "/" + relativePath;
}

std::string VmObject::GetName() {
    return name;
}

void VmObject::GetParent(Ref<MoRef>& result) {
    result = inventory->RefOf("vmFolder");
}

void VmObject::GetResourcePool(Ref<MoRef>& result) {
    result = inventory->RefOf("resourcePool");
}

void VmObject::GetDatastore(Ref<Ostik::DataArray<MoRef>>& result) {
    Ref<DatastoreObject> ds = inventory->FindDatastore(datastore);
    result = Ostik::DataArray<MoRef>::CreateEmpty();
    if (ds) result->Append(ds->GetMoRef());
}

namespace {

// The allocation spec applies to current (a copy of it, or a new one): its
// shares, reservation and limit where set.
Ref<Zund::ResourceAllocationInfo> Applied(const Zund::ResourceAllocationInfo* current,
                                          const Zund::ResourceAllocationInfo& spec,
                                          const char* property) {
    // Built as a new record and not changed in place, because GetConfig hands out the stored one
    // and a reader may still hold it. A current reservation of 100 and limit of 500 with a spec
    // that sets only the limit to 200 gives reservation 100 and limit 200.
    Ref<Zund::ResourceAllocationInfo> out(new Zund::ResourceAllocationInfo());
    if (current) {
        out->reservation = current->reservation;
        out->limit = current->limit;
        if (current->shares) {
            out->shares = new Zund::SharesInfo();
            out->shares->shares = current->shares->shares;
            out->shares->level = current->shares->level;
        }
    }
    if (spec.shares) {
        // The number is checked only for the custom level; with another level it is stored as it
        // came. Throwing here leaves the VM's own record untouched, since only the copy has been
        // filled.
        if (spec.shares->level == Zund::SharesInfo_::Level::custom && spec.shares->shares < 0)
            throw Ostik::Fault::InvalidArgument::Exception(std::string(property) + ".shares");
        out->shares = new Zund::SharesInfo();
        out->shares->shares = spec.shares->shares;
        out->shares->level = spec.shares->level;
    }
    if (spec.reservation) {
        if (*spec.reservation < 0)
            throw Ostik::Fault::InvalidArgument::Exception(std::string(property) +
                                                           ".reservation");
        out->reservation = spec.reservation;
    }
    if (spec.limit) out->limit = spec.limit;
    return out;
}

Ref<Zund::ResourceAllocationInfo> NormalShares(int32_t shares) {
    Ref<Zund::ResourceAllocationInfo> out(new Zund::ResourceAllocationInfo());
    out->shares = new Zund::SharesInfo();
    out->shares->shares = shares;
    out->shares->level = Zund::SharesInfo_::Level::normal;
    return out;
}

}  // namespace

void VmObject::GetConfig(Ref<Zund::Vm::ConfigInfo>& result) {
    result = new Zund::Vm::ConfigInfo();
    result->name = name;
    result->guestId = "other";
    result->version = "tqx-1";
    result->files = new Zund::Vm::FileInfo();
    result->files->vmPathName = ReportedPath();
    Ref<Zund::Vm::ConfigInfo_::DatastoreUrlPair> url(
        new Zund::Vm::ConfigInfo_::DatastoreUrlPair());
    url->name = datastore;
    url->url = inventory->DatastoreUrl(datastore);
    result->GetDatastoreUrl()->Append(url.GetPtr());
    result->flags = new Zund::Vm::FlagInfo();
    result->defaultPowerOps = new Zund::Vm::DefaultPowerOpInfo();
    result->hardware = new Zund::Vm::VirtualHardware();
    result->hardware->numCPU = 1;
    result->hardware->memoryMB = 256;
    // As a real host's configuration does: without it the agent asks the
    // host's estimate at every power-on.
    result->initialOverhead = new Zund::Vm::ConfigInfo_::OverheadInfo();
    result->initialOverhead->initialMemoryReservation = kVmMemoryOverhead;
    // From here on come the fields that reconfiguration and other calls change under the mutex;
    // what is filled in above is fixed or asked of the inventory.
    Lock lock(inventory->mutex);
    result->uuid = uuid;
    result->instanceUuid = uuid;
    // Normal shares of one CPU and of its memory until reconfigured.
    result->cpuAllocation = cpuAllocation ? cpuAllocation : NormalShares(1000);
    // 2560 is ten shares for each of the 256 MB reported above, so a change of memoryMB calls for
    // a change here.
    result->memoryAllocation = memoryAllocation ? memoryAllocation : NormalShares(2560);
    if (!locationId.empty()) result->locationId = locationId;
    for (const auto& [key, value] : extraConfig) {
        Ref<Zund::Option::OptionValue> option(new Zund::Option::OptionValue());
        option->key = key;
        option->value = Ostik::Box(value);
        result->GetExtraConfig()->Append(option.GetPtr());
    }
}

void VmObject::GetRuntime(Ref<Zund::Vm::RuntimeInfo>& result) {
    result = new Zund::Vm::RuntimeInfo();
    result->host = inventory->RefOf("host");
    Lock lock(inventory->mutex);
    Ref<DatastoreObject> ds = inventory->FindDatastoreLocked(datastore);
    // Worked out at each call and not stored. The power state is reported as it is, so a VM whose
    // datastore goes away while it runs shows as powered on and inaccessible at once.
    const bool reachable = ds && ds->accessible;
    result->connectionState = reachable
                                  ? Zund::VirtualMachine_::ConnectionState::connected
                                  : Zund::VirtualMachine_::ConnectionState::inaccessible;
    result->powerState = power;
    result->cleanPowerOff = ReportedCleanPowerOffLocked();
    result->faultToleranceState =
        Zund::VirtualMachine_::FaultToleranceState::notConfigured;
    if (power == PowerState::poweredOn) result->bootTime = bootTime;
    // The id alone says whether a question is pending. PowerOffLocked and AnswerVM clear only that
    // and leave the text and choices in place, so these must not be read without this test.
    if (!questionId.empty()) {
        result->question = new Zund::Vm::QuestionInfo();
        result->question->id = questionId;
        result->question->text = questionText;
        result->question->choice = new Zund::Option::ChoiceOption();
        auto* choices = result->question->choice->GetChoiceInfo();
        for (size_t i = 0; i < questionChoices.size(); ++i) {
            Ref<Zund::ElementDescription> choice(new Zund::ElementDescription());
            // The choice's position is its key: choices Retry and Cancel get the keys 0 and 1.
            choice->key = std::to_string(i);
            choice->label = questionChoices[i];
            choice->summary = questionChoices[i];
            choices->Append(choice.GetPtr());
        }
        for (const std::string& id : questionMessages) {
            Ref<Zund::Vm::Message> message(new Zund::Vm::Message());
            message->id = id;
            result->question->GetMessage()->Append(message.GetPtr());
        }
    }
}

void VmObject::GetCapability(Ref<Zund::Vm::Capability>& result) {
    result = new Zund::Vm::Capability();
}

// The VM's files all lie on its datastore.
void VmObject::GetStorage(Ref<Zund::Vm::StorageInfo>& result) {
    result = new Zund::Vm::StorageInfo();
    result->timestamp = inventory->UtcNow();
    Ref<DatastoreObject> ds = inventory->FindDatastore(datastore);
    result->GetPerDatastoreUsage();  // empty without a datastore
    if (!ds) return;
    Ref<Zund::Vm::StorageInfo_::UsageOnDatastore> usage(
        new Zund::Vm::StorageInfo_::UsageOnDatastore());
    usage->datastore = ds->GetMoRef();
    // A fixed 1 MB, whatever the size of the VM's files.
    usage->committed = 1024 * 1024;
    usage->unshared = 1024 * 1024;
    result->perDatastoreUsage->Append(usage.GetPtr());
}

void VmObject::GetGuest(Ref<Zund::Vm::GuestInfo>& result) {
    result = new Zund::Vm::GuestInfo();
    Lock lock(inventory->mutex);
    // The tools count as running only on a VM that is on and whose heartbeat is not gray;
    // ResetVM_Task sets it to gray, so after a reset they show as not running until the heartbeat
    // changes.
    const bool on = power == PowerState::poweredOn;
    result->guestState = on ? "running" : "notRunning";
    result->toolsStatus = on && heartbeat != Zund::ManagedEntity_::Status::gray
                              ? Zund::Vm::GuestInfo_::ToolsStatus::toolsOk
                              : Zund::Vm::GuestInfo_::ToolsStatus::toolsNotRunning;
    if (!appHeartbeat.empty()) result->appHeartbeatStatus = appHeartbeat;
}

Zund::ManagedEntity_::Status VmObject::GetGuestHeartbeatStatus() {
    Lock lock(inventory->mutex);
    // Powering off leaves the heartbeat field as it was, so the gray of a VM that is off comes
    // from this test and not from the field.
    return power == PowerState::poweredOn ? heartbeat
                                          : Zund::ManagedEntity_::Status::gray;
}

void VmObject::GetSummary(Ref<Zund::Vm::Summary>& result) {
    result = new Zund::Vm::Summary();
    result->vm = GetMoRef();
    // GetRuntime locks the mutex itself, so this method must not be holding it here.
    GetRuntime(result->runtime);
    result->config = new Zund::Vm::Summary_::ConfigSummary();
    result->config->name = name;
    result->config->vmPathName = ReportedPath();
    result->quickStats = new Zund::Vm::Summary_::QuickStats();
}

// The caller holds the inventory's mutex. The refusals come in order: already on, datastore out of
// reach, file not opened, file locked. The VM's own fields are set only after the last of them, so
// a refused power-on leaves the VM as it was.
void VmObject::PowerOnLocked(int64_t calledUs) {
    if (power == PowerState::poweredOn) ThrowInvalidPowerState(power);
    Ref<DatastoreObject> ds = inventory->FindDatastoreLocked(datastore);
    if (!ds || !ds->accessible) {
        Ref<Zund::Fault::InvalidDatastore> fault(new Zund::Fault::InvalidDatastore());
        fault->name = datastore;
        fault->msg = "The datastore " + datastore + " is not accessible";
        fault->Throw();
    }
    const std::string path = FilePath();
    // Close-on-exec matters because a child process that inherited the descriptor would keep the
    // flock alive after the VM is off. A symbolic link in the file's place is not followed; any
    // failure to open is reported as a missing file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        Ref<Zund::Fault::FileNotFound> fault(new Zund::Fault::FileNotFound());
        fault->file = DatastorePath();
        fault->msg = "File " + DatastorePath() + " was not found";
        fault->Throw();
    }
    // A flock belongs to the open file and not to the process, so a second VM object that opens
    // the same file is refused even inside one process. It must not wait, since the inventory's
    // mutex is held and every other call would wait with it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        // Recorded before the fault is thrown, as nothing after it runs: the total, and the VM's
        // name with the time its call arrived.
        ++inventory->lockedPowerOns;
        inventory->lockedPowerOnVms.push_back({name, calledUs});
        Ref<Zund::Fault::FileLocked> fault(new Zund::Fault::FileLocked());
        fault->file = DatastorePath();
        fault->msg = "File " + DatastorePath() + " is locked by a running VM";
        fault->Throw();
    }
    // The descriptor now belongs to the VM and stays open while it runs, since closing it ends the
    // flock. PowerOffLocked and the destructor are the places that close it.
    lockFd = fd;
    power = PowerState::poweredOn;
    poweredOnCalledUs = calledUs;
    // Keeps the time of the last flag read before this power-on, because a later Reload moves
    // flagReadUs on.
    poweredOnFlagReadUs = flagReadUs;
    bootTime = inventory->UtcNow();
    // Comes after lockFd is set, so that the write goes through the locked descriptor and no
    // second one is opened. With FALSE in the file from the start, a VM that ends without a clean
    // power-off needs no write to show it.
    WriteCleanPowerOffLocked(false);
}

// The caller holds the inventory's mutex. An unclean end writes nothing to the file, where the
// FALSE from the power-on still stands.
void VmObject::PowerOffLocked(bool clean) {
    if (power != PowerState::poweredOn) ThrowInvalidPowerState(power);
    // Written before the lock goes, so that a host taking the VM over
    // reads it.
    if (clean) WriteCleanPowerOffLocked(true);
    cleanPowerOff = clean ? 1 : 0;
    // Closing releases the flock, and from then on another host can power the VM on. The field is
    // reset so that the destructor does not close a number that may by then belong to another
    // file.
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
    power = PowerState::poweredOff;
    // A VM that is off has nothing left to ask; its pending question goes with it.
    questionId.clear();
}

namespace {
constexpr const char kCleanPowerOffKey[] = "cleanPowerOff = ";

// The whole file; false when it cannot be read.
bool ReadAll(int fd, std::string& out) {
    out.clear();
    char chunk[4096];
    // A chunk that is not full is taken for the end of the file. One of 5000 bytes takes two
    // reads, 4096 and 904; one of exactly 4096 takes a second read that gets 0.
    for (off_t at = 0;; at += static_cast<off_t>(sizeof chunk)) {
        size_t got = 0;
        if (ReadAt(fd, chunk, sizeof chunk, at, got)) return false;
        out.append(chunk, got);
        if (got < sizeof chunk) return true;
    }
}
}  // namespace

// While the VM runs the answer is -1, whatever the field holds. Otherwise it is 1 for a clean end,
// 0 for an unclean one and -1 when no flag was found in the file.
int32_t VmObject::ReportedCleanPowerOffLocked() const {
    return power == PowerState::poweredOn ? -1 : cleanPowerOff;
}

void VmObject::ReadCleanPowerOffLocked() {
    std::ifstream config(FilePath());
    std::string line;
    int32_t found = -1;
    while (std::getline(config, line)) {
        // Only a line that begins with the key counts. The last such line decides, and a value
        // other than TRUE or FALSE makes the result -1 again. A file that cannot be opened gives
        // no lines and so -1 too.
        if (line.rfind(kCleanPowerOffKey, 0) != 0) continue;
        // The array's size includes the closing zero byte, hence the subtraction: the value starts
        // right behind the key's 16 characters.
        const std::string value = line.substr(sizeof kCleanPowerOffKey - 1);
        found = value == "TRUE" ? 1 : value == "FALSE" ? 0 : -1;
    }
    cleanPowerOff = found;
    // Stamped even when the file or the flag was missing, as it tells when the VM last looked and
    // not what it found.
    flagReadUs = inventory->CallClockUs();
}

// In place, and only from the flag's line on, which is kept last: the
// running VM's flock is on this file's inode (a new file renamed over it
// would leave the lock on the old one), and another host may read the file
// meanwhile (registering the VM, say), so the lines before the flag's are
// never written and no reader misses one. A reader sees the flag's line
// as it was or as it becomes, and, just after a shorter value, an empty
// line behind it until the truncation.
void VmObject::WriteCleanPowerOffLocked(bool clean) {
    cleanPowerOff = clean ? 1 : 0;
    // A VM that is on writes through the descriptor that holds its flock; otherwise the file is
    // opened just for this write. If that fails only the field in memory has changed.
    const int fd = lockFd >= 0 ? lockFd
                               : ::open(FilePath().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    std::string content;
    if (ReadAll(fd, content)) {
        // From the flag's first line on, or from the file's end: what else
        // stands there (only another writer puts it there) moves up, and
        // the flag follows, last.
        const std::string key = kCleanPowerOffKey;
        // The search includes the line break before the key, so the key inside another line does
        // not match; a flag on the very first line has no break before it and is tested apart. In
        // a file that starts with a = 1 and then the flag, the break is at 5 and the step over it
        // makes at 6.
        size_t at = content.rfind(key, 0) == 0 ? 0 : content.find("\n" + key);
        // Without a flag line the new one goes at the end of the file. A last line that lacks its
        // break gets one first, or the flag would run on into it; an empty file gets the flag line
        // alone.
        std::string tail;
        if (at != std::string::npos)
            at += content[at] == '\n';
        else if ((at = content.size()) && content.back() != '\n')
            tail = "\n";
        // Any older flag lines in this part are dropped, so one is left. If b = 2 stood behind the
        // flag, the tail becomes b = 2 and then the flag.
        std::istringstream rest(content.substr(at));
        for (std::string line; std::getline(rest, line);)
            if (line.rfind(key, 0) != 0) tail += line + "\n";
        tail += key + (clean ? "TRUE" : "FALSE") + "\n";
        // Changing FALSE to TRUE at offset 6 writes 21 bytes over 22, so the text ends at 27 in a
        // file of 28 and the last byte is cut off. The cut comes only after a write that
        // succeeded, and a longer text needs none.
        if (WriteAt(fd, tail.data(), tail.size(), static_cast<off_t>(at)) == 0 &&
            at + tail.size() < content.size())
            (void)::ftruncate(fd, static_cast<off_t>(at + tail.size()));
    }
    // The VM's own descriptor must stay open here, because closing it would give up the flock of a
    // running VM.
    if (fd != lockFd) ::close(fd);
}

void VmObject::PowerOnVM_Task(MoRef* host, Ref<MoRef>& result) {
    // Read before the task is made, while the client's call is the current one, so that the
    // recorded time is the call's arrival and not the moment the work gets to run. The host
    // argument is not used.
    const int64_t calledUs = CallArrival::Of(Ostik::Activation::GetCurrent(), *inventory);
    result = inventory->RunTask("PowerOnVM_Task", GetMoRef(),
                                [self = Ref<VmObject>(this), this, calledUs] {
                                    Lock lock(inventory->mutex);
                                    PowerOnLocked(calledUs);
                                });
}

void VmObject::PowerOffVM_Task(Ref<MoRef>& result) {
    // The captured Ref keeps the VM alive until the work is done, even if it is unregistered
    // meanwhile. The power state is tested inside the work, so a wrong one does not fail the call
    // itself.
    result = inventory->RunTask("PowerOffVM_Task", GetMoRef(), [self = Ref<VmObject>(this), this] {
        Lock lock(inventory->mutex);
        PowerOffLocked(true);
    });
}

void VmObject::ResetVM_Task(Ref<MoRef>& result) {
    result = inventory->RunTask("ResetVM_Task", GetMoRef(), [self = Ref<VmObject>(this), this] {
        Lock lock(inventory->mutex);
        if (power != PowerState::poweredOn) ThrowInvalidPowerState(power);
        // The VM stays on: its flock, the flag in its file and a pending question are left alone.
        // Only the boot time moves on, and the heartbeat goes gray as for a guest that has not
        // come up yet.
        bootTime = inventory->UtcNow();
        heartbeat = Zund::ManagedEntity_::Status::gray;
    });
}

// The VM's process is killed: no clean power-off.
void VmObject::TerminateVM() {
    {
        // The lock covers just the change, since the getters behind the properties announced below
        // take the same mutex. If the VM is not on, the fault leaves here and nothing is
        // announced.
        Lock lock(inventory->mutex);
        PowerOffLocked(false);
    }
    Changed("runtime");
    Changed("summary");
    Changed("guest");
    Changed("guestHeartbeatStatus");
}

void VmObject::ShutdownGuest() {
    {
        Lock lock(inventory->mutex);
        if (power != PowerState::poweredOn) ThrowInvalidPowerState(power);
        // The guest takes part in a shutdown, so without a heartbeat it is refused, while
        // PowerOffVM_Task works in any case. When it is accepted the VM is off, and cleanly so, by
        // the time this call returns.
        if (heartbeat == Zund::ManagedEntity_::Status::gray) {
            Ref<Zund::Fault::ToolsUnavailable> fault(new Zund::Fault::ToolsUnavailable());
            fault->msg = "No guest heartbeat: the guest cannot be asked to shut down";
            fault->Throw();
        }
        PowerOffLocked(true);
    }
    Changed("runtime");
    Changed("summary");
    Changed("guest");
    Changed("guestHeartbeatStatus");
}

void VmObject::ReconfigVM_Task(Zund::Vm::ConfigSpec* spec, Ref<MoRef>& result) {
    // A counted reference, because the caller's pointer need not outlive the call while the task
    // still has to read the spec.
    Ref<Zund::Vm::ConfigSpec> held(spec);
    result = inventory->RunTask("ReconfigVM_Task", GetMoRef(),
                                [self = Ref<VmObject>(this), this, held] {
        if (!held) throw Ostik::Fault::InvalidArgument::Exception(std::string("spec"));
        // Checked whole before anything changes: a refused spec changes nothing.
        std::map<std::string, std::string> extra;
        if (held->extraConfig) {
            for (uint32_t i = 0; i < held->extraConfig->GetLength(); ++i) {
                const Zund::Option::OptionValue* option = held->extraConfig->Get(i);
                if (!option || option->key.empty())
                    throw Ostik::Fault::InvalidArgument::Exception(std::string("extraConfig"));
                // A value that is missing or is not a string is stored as an empty string. If a
                // key comes twice in one spec, the later value wins.
                auto* text = dynamic_cast<const Ostik::Primitive<std::string>*>(option->value.GetPtr());
                extra[option->key] = text ? text->GetValue() : std::string();
            }
        }
        Lock lock(inventory->mutex);
        // Both new records are worked out in local variables before either is stored. Applied
        // throws on a bad value, and a bad memory allocation must not leave the CPU part changed.
        Ref<Zund::ResourceAllocationInfo> cpu = cpuAllocation, memory = memoryAllocation;
        if (held->cpuAllocation)
            cpu = Applied(cpuAllocation.GetPtr(), *held->cpuAllocation, "cpuAllocation");
        if (held->memoryAllocation)
            memory = Applied(memoryAllocation.GetPtr(), *held->memoryAllocation,
                             "memoryAllocation");
        cpuAllocation = cpu;
        memoryAllocation = memory;
        if (held->locationId) locationId = *held->locationId;
        // Merged into what is there: keys the spec does not name keep their values, and none is
        // removed.
        for (auto& [key, value] : extra) extraConfig[key] = value;
        // Reached only when the whole spec was accepted, so refused ones are not counted.
        ++reconfigurations;
    });
}

void VmObject::AnswerVM(const std::string& questionId, const std::string& answerChoice) {
    {
        Lock lock(inventory->mutex);
        // The parameter hides the member of the same name, hence the this. The test for no pending
        // question comes first, so that an empty id in the call cannot match the empty id that
        // means none.
        if (this->questionId.empty() || questionId != this->questionId) {
            Ref<Zund::Fault::InvalidState> fault(new Zund::Fault::InvalidState());
            fault->msg = "The VM has no pending question " + questionId;
            fault->Throw();
        }
        this->questionId.clear();
        // The answer is kept just as it came and changes nothing else in the VM.
        lastAnswer = answerChoice;
    }
    Changed("runtime");
    Changed("summary");
}

void VmObject::CreateScreenshot_Task(Ref<MoRef>& result) {
    result = inventory->RunTask("CreateScreenshot_Task", GetMoRef(), [self = Ref<VmObject>(this), this] {
        Lock lock(inventory->mutex);
        // The power state is all that is looked at; no picture is made, and the task ends without
        // a result of its own.
        if (power != PowerState::poweredOn) ThrowInvalidPowerState(power);
    });
}

void VmObject::UnregisterVM() {
    {
        Lock lock(inventory->mutex);
        if (power == PowerState::poweredOn) ThrowInvalidPowerState(power);
    }
    inventory->UnregisterVm(this);
}

void VmObject::Reload() {
    {
        Lock lock(inventory->mutex);
        // Picks up the flag another host may have written to the file since it was last read.
        // While the VM is on, the value read is stored but reported as -1 until it is off.
        ReadCleanPowerOffLocked();
    }
    Changed("config");
    Changed("runtime");
}

void VmObject::ReportFailoverCompleted() {}

}  // namespace Lumdsim
