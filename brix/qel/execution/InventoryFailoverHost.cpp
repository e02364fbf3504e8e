// The host calls of the failover and start-secondary actions bound to the
// inventory and its lumd operation queue.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/common/QelVellumkit.h"
#include "brix/qel/events/EventManager.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/execution/FailoverAction.h"
#include "brix/qel/execution/StartSecondaryAction.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "brix/qel/inventory/hal/HalVm.h"
#include "kvx/common/KvxUtil.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/Logger.h"

namespace Brix::Execution {

using Quillet::Ref;

// Takes the name of the fault type from a method fault; an error that is null, is of another kind,
// or carries no fault or no type gives kSystemErrorFault. The cast of a null pointer is null, so a
// null error needs no test of its own.
std::string FaultTypeOf(const Quillet::Exception* error) {
    auto* fault = dynamic_cast<const Ostik::MethodFault::Exception*>(error);
    if (fault && fault->GetFault() && fault->GetFault()->GetType())
        return fault->GetFault()->GetType()->GetName();
    return kSystemErrorFault;
}

namespace {

// True for a name that stays one component of a path. "." and ".." are refused whole, while "a..b"
// passes, since without a slash it can't climb. A NUL is refused because a C string made from the
// path would end there and name another file.
bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Adapts a callback that takes a fault type name to the queue's error callback. The callback is
// captured by value, as the operation may end after the caller has returned.
std::function<void(Quillet::Exception*)> FailedWith(std::function<void(const std::string&)> failed) {
    return [failed](Quillet::Exception* error) { failed(FaultTypeOf(error)); };
}

// The completions go to the execution manager of the agent, read at each
// call: the manager starts after its actions' hosts are made.
std::function<void(const Ref<CommandAction>&)> CompletedTo(Ref<Brix::AgentPeers> agent) {
    return [agent](const Ref<CommandAction>& action) {
        // With no execution manager the completion is dropped.
        if (ExecutionManagerImpl* manager = agent->Execution()) manager->OnActionCompleted(action);
    };
}

// Reads a registered VM's value as the host's updates left it in the VM
// cache, which is what a call on lumd would answer: the update that brought
// the VM carries its configuration and runtime, and later changes follow. It
// saves a failover two round trips on lumd between its tasks, while the
// host's 32 actions share a few connections. The value is read in place,
// not cloned: a check looks at a field or two of a configuration of
// hundreds. False when no update brought a value of type T yet (lumd is
// asked then).
template <class T>
bool ReadCached(Brix::Inventory::InventoryManagerImpl& inv, const std::string& vmId,
                const char* path, const std::function<void(const T&)>& read) {
    Ref<Brix::Inventory::Vm> vm;
    // The cache is keyed by lumd's id of the VM, not by vmId, so the inventory's copy is needed
    // first to translate it. A missing cache, an unknown VM or one without a lumd id all give
    // false, and read is not called.
    Ref<HalVm> cache = Hal::GetVm(inv.HostConnection());
    if (!cache || !inv.GetLocalVmCopy(vmId, vm) || !vm || vm->localLumdMoId.empty())
        return false;
    // Set from inside the callback, and so tells apart a value of type T from none at all or one
    // of another type. It is captured by reference and returned right after, which relies on the
    // callback having run by the time ReadCached returns.
    bool typed = false;
    cache->ReadCached(vm->localLumdMoId, path, [&](const Ostik::Any& value) {
        if (const T* held = dynamic_cast<const T*>(&value)) {
            typed = true;
            read(*held);
        }
    });
    return typed;
}

// The VMs some failover reloaded, so that their checks ask lumd; a VM
// leaves the set when it is registered again by a failover of its own.
class ReloadedVms {
  public:
    void Add(const std::string& vmId) {
        std::lock_guard<std::mutex> hold(_lock);
        _vms.insert(vmId);
    }
    void Remove(const std::string& vmId) {
        std::lock_guard<std::mutex> hold(_lock);
        _vms.erase(vmId);
    }
    bool Contains(const std::string& vmId) {
        std::lock_guard<std::mutex> hold(_lock);
        return _vms.count(vmId) != 0;
    }

  private:
    // Guards _vms, as the calls of the failover host share one set and may run on several threads.
    std::mutex _lock;
    std::set<std::string> _vms;
};

}  // namespace

// Carries no named arguments, only the fault's type and reason, whereas a secondary's event names
// its configuration path and host.
void PostFailoverEvent(EventManager* events, const char* eventTypeId, const char* severity,
                       const std::string& vmId, const std::string& faultType,
                       const std::string& faultReason) {
    Brix::PostHaEvent(events, vmId, eventTypeId, severity, {}, faultType, "", faultReason);
}

void PostSecondaryEvent(EventManager* events, const std::string& eventTypeId,
                        const char* severity, const std::string& vmId,
                        const std::string& secondaryCfgPath, const std::string& secondaryHostId,
                        const std::string& faultType) {
    Brix::PostHaEvent(
        events, vmId, eventTypeId, severity,
        {{"secondaryCfgPath", secondaryCfgPath}, {"secondaryHost", secondaryHostId}},
        faultType);
}

// Fills a table of callbacks through which a failover reaches the inventory, the cluster manager
// and the execution manager. Each callback captures Refs, not the bare reference or a local, as it
// runs after this function has returned. The calls that return a string give a fault type name, or
// an empty string when they succeed; the asynchronous ones report through done or failed. A null
// context throws before anything is built.
FailoverHost InventoryFailoverHost(Brix::Inventory::InventoryManagerImpl& inventory,
                                   Ref<Brix::AgentContext> context) {
    if (!context) throw std::invalid_argument("InventoryFailoverHost: no agent context");
    Ref<Brix::Inventory::InventoryManagerImpl> inv(&inventory);
    auto failedWith = FailedWith;
    // Turns a call that throws into one that returns the fault's type name, with an empty string
    // for success. Outputs the call fills through references are therefore to be read only after
    // an empty result. Only Quillet exceptions are turned; others pass through to the caller.
    auto guarded = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const Quillet::Exception& e) {
            return FaultTypeOf(&e);
        }
        return std::string();
    };
    FailoverHost host;
    host.lumdAnswering = [inv] { return inv->IsHostAgentAnswering(); };
    host.lookup = [inv](const std::string& vmId, FailoverHost::VmState& out) {
        Ref<Brix::Inventory::Vm> vm;
        // A VM with no lumd id counts as not found, even if the inventory has a copy of it: it
        // isn't registered here yet. out is left as it was then.
        if (!inv->GetLocalVmCopy(vmId, vm) || !vm || vm->localLumdMoId.empty()) return false;
        out.poweredOn = vm->globalPowerState == Brix::Inventory::poweredOn;
        // The local state is optional, and unset counts as not powered on. It is kept apart from
        // the global state above, as the two can differ.
        out.localPoweredOn = vm->localPowerState.IsSet() &&
                             vm->localPowerState.GetValue() == Brix::Inventory::poweredOn;
        // An unset connection state counts as not connected.
        out.connected = vm->cnxState.IsSet() &&
                        Brix::Inventory::CnxStateOf(vm->cnxState.GetValue()) ==
                            Brix::Inventory::VmCnxState::connected;
        return true;
    };
    // Shared by registerVm, reload and the two checks below. It is held by a shared pointer so
    // that copies of the host, and of its callbacks, see the same set.
    auto reloaded = std::make_shared<ReloadedVms>();
    host.registerVm = [inv, failedWith, reloaded](const std::string& vmId,
                                                  std::function<void(const std::string&)> done,
                                                  FailoverHost::Failed failed) {
        // Done before the operation is queued: a reload made once the registration has ended marks
        // the VM again, and a later removal here would wipe out that mark.
        reloaded->Remove(vmId);
        // A full queue ends in the error callback too.
        inv->RegisterVmAsync(
            vmId, {},
            [done, failed](const std::string& moId) {
                // An empty id is turned into a failure, so done is called only with an id that can
                // be used.
                if (moId.empty()) return failed(kSystemErrorFault);
                done(moId);
            },
            failedWith(failed));
    };
    // A reload makes lumd read the VM's files again, and the update with
    // what changed may not have come yet: the checks that follow a reload
    // ask lumd.
    host.reload = [inv, guarded, reloaded](const std::string& vmId) {
        // Marked before the reload starts, so that a check made meanwhile doesn't read the old
        // cached value. The mark also stays when ReloadVm throws, which costs only the slower
        // calls.
        reloaded->Add(vmId);
        return guarded([&] { inv->ReloadVm(vmId); });
    };
    // Uses the cached runtime if there is one, else the inventory's own call. The test of the
    // reloaded set comes first in the condition, so the cache of a reloaded VM is not even read.
    // Both ways give the same kind of answer in clean; a fault of the slower call becomes the
    // returned name.
    host.cleanlyPoweredOff = [inv, guarded, reloaded](const std::string& vmId, bool& clean) {
        return guarded([&] {
            const bool cached =
                !reloaded->Contains(vmId) &&
                ReadCached<Zund::Vm::RuntimeInfo>(
                    *inv, vmId, "runtime", [&](const Zund::Vm::RuntimeInfo& runtime) {
                        clean = Brix::Inventory::WasCleanlyPoweredOff(vmId, runtime);
                    });
            if (!cached) clean = inv->WasCleanlyPoweredOff(vmId);
        });
    };
    host.ftSecondary = [inv, guarded, reloaded](const std::string& vmId, bool& secondary) {
        return guarded([&] {
            // One test for both the cached and the fetched configuration. Without ftInfo the VM is
            // not a secondary.
            auto isSecondary = [](const Zund::Vm::ConfigInfo& config) {
                return config.ftInfo && config.ftInfo->role == 2;
            };
            // The return below leaves only the inner function: guarded then gives the empty string
            // of a success, with secondary already set by the callback.
            if (!reloaded->Contains(vmId) &&
                ReadCached<Zund::Vm::ConfigInfo>(*inv, vmId, "config",
                                                 [&](const Zund::Vm::ConfigInfo& config) {
                                                     secondary = isSecondary(config);
                                                 }))
                return;
            Ref<Zund::Vm::ConfigInfo> config;
            inv->GetVmConfig(vmId, config);
            // No configuration, though the call succeeded, counts as not a secondary.
            secondary = config && isSecondary(*config);
        });
    };
    host.onDralo = [inv](const std::string& vmId) { return inv->IsDraloDatastorePath(vmId); };
    // The answer comes later, through checked, as the status number. False is returned without a
    // cluster manager, and checked is then not called; otherwise the result is what
    // CheckIfPowerOffFileExists returned.
    host.powerOffFile = [context](const std::string& vmId, std::function<void(int)> checked) {
        auto* cluster = context->Peers().Cluster();
        return cluster && cluster->CheckIfPowerOffFileExists(
                              vmId, [checked](const std::string&, uint32_t status) {
                                  checked(static_cast<int>(status));
                              });
    };
    host.reportQelPowerOff = [inv](const std::string& vmId) { inv->ReportQelPowerOff(vmId); };
    host.reconfigure = [inv, failedWith](const std::string& vmId, double cpuSharePerRsc,
                                         double memSharePerRsc, bool pmemFailover,
                                         std::function<void()> done, FailoverHost::Failed failed) {
        // The VM's location belongs to its old host; its shares follow this
        // host's when the cluster flattens them.
        Ref<Zund::Vm::ConfigSpec> spec(new Zund::Vm::ConfigSpec);
        // Writes the shares into the spec, which then gathers all the changes, so that the VM is
        // reconfigured once and not once for each.
        inv->FlattenVmShares(vmId, cpuSharePerRsc, memSharePerRsc, spec.GetPtr());
        spec->locationId = std::string();
        // The current configuration is fetched only for a persistent-memory failover, as replacing
        // NVDIMMs needs the devices the VM has now. Other failovers skip that call.
        if (pmemFailover) {
            Ref<Zund::Vm::ConfigInfo> config;
            try {
                inv->GetVmConfig(vmId, config);
            } catch (const Quillet::Exception& e) {
                QUILLET_LOG(ExecutionLogger(), Quillet::Service::Level::Verbose,
                            "Failed to retrieve configuration for vm %1. Method Fault: %2", vmId,
                            e.what());
                // Ends the step through failed with nothing queued: reconfiguring without the
                // configuration would leave unreachable NVDIMMs in place. The return matters,
                // since going on would report a second end through done or failed.
                return failed(FaultTypeOf(&e));
            }
            if (config) ReplaceUnreachableNvdimms(*config, vmId, *spec);
        }
        inv->ReconfigureAsync(vmId, spec.GetPtr(), done, failedWith(failed));
    };
    host.dvsPortsAvailable = [inv](const std::string& vmId) {
        Ref<Brix::Inventory::Vm> vm;
        // A VM the inventory doesn't know has no port needs to compare, so it passes.
        if (!inv->GetLocalVmCopy(vmId, vm) || !vm) return true;
        Ref<Brix::Inventory::Host> local;
        // If no copy of the local host comes back, local stays null, and DvsPortsAvailable takes
        // that as enough ports.
        inv->GetHostCopy(inv->GetLocalHostId(), local);
        return DvsPortsAvailable(*vm, local.GetPtr());
    };
    // Finds the directory of the VM's port files, then loads each port named by its switch map.
    // The directory is checked first, so a VM without any such port still fails when its directory
    // can't be found.
    host.loadDvPorts = [inv](const std::string& vmId) -> std::string {
        const bool onDralo = inv->IsDraloDatastorePath(vmId);
        const std::string dir =
            DvPortFilesDirectory(vmId, onDralo, inv->IsOmbrelDatastorePath(vmId));
        if (dir.empty()) {
            QUILLET_LOG(ExecutionLogger(), Quillet::Service::Level::Error,
                        "%1 path was not found for Vm %2", onDralo ? "folder" : "directory", vmId);
            return kInvalidDatastoreFault;
        }
        Ref<Brix::Inventory::Vm> vm;
        // No copy or no switch map means there is no port to load, which is a success.
        if (!inv->GetLocalVmCopy(vmId, vm) || !vm || !vm->dvsSwitchMap) return {};
        return LoadDvPortFiles(dir, *vm->dvsSwitchMap,
                               [inv](const std::string& portKey, const std::string& switchUuid,
                                     const std::string& file) {
                                   inv->LoadDvsPort(portKey, switchUuid, file);
                               });
    };
    // The option is asked for at each call, not once when the host is built.
    host.reportFailoverFailEvent = [] {
        return QelVellumkit::GetInstance()->GetLong(0, "qel.reportFailoverFailEvent") != 0;
    };
    host.powerOn = [inv, failedWith](const std::string& vmId, int64_t trackUs,
                                     std::function<void()> done, FailoverHost::Failed failed) {
        // Microseconds become milliseconds, and the division drops the rest: 2500 gives 2, and 999
        // gives 0.
        inv->PowerOnAsync(vmId, trackUs / 1000, done, failedWith(failed));
    };
    // Asks through GetVmRuntime and not the VM cache, unlike the checks above. on and stop are set
    // only when the returned name is empty.
    host.runsHere = [inv, guarded](const std::string& vmId, bool& on, FailoverHost::Stop& stop) {
        return guarded([&] {
            Ref<Zund::Vm::RuntimeInfo> runtime;
            inv->GetVmRuntime(vmId, runtime);
            using Connection = Zund::VirtualMachine_::ConnectionState;
            using Stop = FailoverHost::Stop;
            on = runtime->powerState == Zund::VirtualMachine_::PowerState::poweredOn;
            // As the failover's own check tells it, which a VM lumd has not
            // connected has no say in.
            stop = on ? Stop::Unclean
                   : runtime->connectionState != Connection::connected ? Stop::Untold
                   : Brix::Inventory::WasCleanlyPoweredOff(vmId, *runtime) ? Stop::Clean
                                                                           : Stop::Unclean;
        });
    };
    host.removePowerOffFile = [inv](const std::string& vmId) { inv->RemovePowerOffFile(vmId); };
    host.leftCluster = [context] { return LeftItsCluster(context->Peers().Cluster()); };
    host.terminate = [inv, failedWith](const std::string& vmId, std::function<void()> done,
                                       FailoverHost::Failed failed) {
        inv->TerminateAsync(vmId, done, failedWith(failed));
    };
    // Returns nothing, so a failure is known from the log alone and the failover goes on. The
    // handler for an invalid key has to stand before the general one, which would otherwise take
    // that case too and log it as an error.
    host.unregister = [inv](const std::string& vmId) {
        try {
            inv->UnregisterVm(vmId);
        } catch (const Zund::Fault::InvalidKey::Exception& e) {
            QUILLET_LOG(ExecutionLogger(), Quillet::Service::Level::Verbose,
                        "Failed to unregister VM having invalid cfgPath=%1, %2", vmId, e.what());
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(ExecutionLogger(), Quillet::Service::Level::Error,
                        "Failed to unregister VM cfgPath=%1, %2", vmId, e.what());
        }
    };
    // The calls below fetch the managers through this at each use and settle what holds without
    // one: monitorVm does nothing, while isVmMonitored, unregistering and heldByHostNotDead answer
    // false.
    const Ref<Brix::AgentPeers> agent(&context->Peers());
    host.completed = CompletedTo(agent);
    host.postEvent = [agent](const char* eventTypeId, const char* severity,
                             const std::string& vmId, const std::string& faultType,
                             const std::string& faultReason) {
        PostFailoverEvent(agent->Events(), eventTypeId, severity, vmId, faultType, faultReason);
    };
    host.monitorVm = [agent](const std::string& lumdVmId, bool monitor) {
        if (ExecutionManagerImpl* manager = agent->Execution())
            manager->MonitorVm(lumdVmId, monitor);
    };
    host.isVmMonitored = [agent](const std::string& lumdVmId) {
        ExecutionManagerImpl* manager = agent->Execution();
        return manager && manager->IsVmMonitored(lumdVmId);
    };
    // Without a manager to queue on, the action unregisters the VM at once, in the caller's
    // thread, so that the cleanup isn't lost.
    host.queueUnregister = [agent](const Ref<FailoverAction>& action) {
        if (ExecutionManagerImpl* manager = agent->Execution())
            manager->QueueUnregister(action);
        else
            action->UnregisterAfterFailure();
    };
    host.unregistering = [agent](const std::string& vmId) {
        ExecutionManagerImpl* manager = agent->Execution();
        return manager && manager->Unregistering(vmId);
    };
    host.issuedByMaster = [agent](const std::string& opId, uint64_t masterSession) {
        ExecutionManagerImpl* manager = agent->Execution();
        // Without a manager to compare sessions, the command counts as the master's and is not
        // refused.
        return !manager || manager->IssuedByMaster(opId, masterSession);
    };
    host.heldByHostNotDead = [agent, inv](const std::string& vmId, const std::string& opId) {
        ExecutionManagerImpl* manager = agent->Execution();
        if (!manager) return false;
        // A master answers from its own view: true if the VM's host is unknown to the inventory or
        // the VM is no longer awaited here. Any other host relies on whether the master has
        // withdrawn this operation for the VM.
        return manager->IsMaster() ? inv->IsVmHostUnknown(vmId) || !manager->AwaitedHere(vmId)
                                   : manager->WithdrawnByMaster(vmId, opId);
    };
    // The same clock that notRunUsSince passes to the cluster manager, so a sinceUs given there
    // should be a time read here.
    host.nowUs = [context] { return context->MonotonicUs(); };
    // Gives 0 on a host that is not master, or with a manager missing. PauseHold::Paused starts no
    // hold on 0, since that doesn't exceed the host time-out.
    host.notRunUsSince = [agent, context](int64_t sinceUs) -> int64_t {
        ExecutionManagerImpl* manager = agent->Execution();
        Brix::Cluster::ClusterManager* cluster = context->Peers().Cluster();
        if (!manager || !manager->IsMaster() || !cluster) return 0;
        return cluster->NotRunUsSince(sinceUs, context->MonotonicUs());
    };
    // Without a cluster manager this is 0, as is notRunUsSince, and PauseHold reads 0 <= 0 as no
    // pause.
    host.hostTimeoutUs = [context]() -> int64_t {
        Brix::Cluster::ClusterManager* cluster = context->Peers().Cluster();
        return cluster ? cluster->HostTimeoutUs() : 0;
    };
    // The 0 given without a cluster manager is not later than any pause, so PauseHold::Viewed
    // keeps a hold that exists.
    host.lastPassUs = [context]() -> int64_t {
        Brix::Cluster::ClusterManager* cluster = context->Peers().Cluster();
        return cluster ? cluster->LastPassUs() : 0;
    };
    host.sleepUs = [context](int64_t us) { context->Timers().Sleep(us); };
    host.inventoryEpoch = [inv] { return inv->LocalVmEpoch(); };
    host.waitForInventory = [inv](uint64_t seen, int64_t us) { inv->WaitLocalVmEpoch(seen, us); };
    return host;
}

// Counts the VM's ports on each switch and compares them with what the host's proxy of that switch
// has. With three ports needed, a proxy with 2 fails the check and one with 3 passes. Without a
// switch map or a host there is nothing to compare, which counts as enough.
bool DvsPortsAvailable(const Brix::Inventory::Vm& vm, const Brix::Inventory::Host* host) {
    if (!vm.dvsSwitchMap || !host) return true;
    std::map<std::string, int32_t> needed;  // switch UUID -> the VM's ports on it
    // The map's value is a pair of port key and switch UUID, so the second part is what to count
    // by. A switch's count starts at 0 when first met.
    for (const auto& [device, port] : *vm.dvsSwitchMap) ++needed[port.second];
    for (const auto& [key, proxy] : host->proxySwitches) {
        if (!proxy) continue;
        auto count = needed.find(proxy->uuid);
        // Switches the VM doesn't use are passed over. One that the VM needs but the host has no
        // proxy for is never met in this loop, and so doesn't make the check fail.
        if (count != needed.end() && count->second > proxy->ports) {
            QUILLET_LOG(ExecutionLogger(), Quillet::Service::Level::Error,
                        "Switch %1 only has %2 ports while the Vm %3 requires %4", key,
                        proxy->ports, vm.id, count->second);
            return false;
        }
    }
    return true;
}

// Loads the ports one by one and stops at the first that is refused or fails, returning its fault
// type name, or an empty string once all are loaded. Ports loaded before a failure are not
// unloaded here.
std::string LoadDvPortFiles(const std::string& dir, const Brix::Inventory::Vm::DvsSwitchMap& ports,
                            const DvPortLoader& load) {
    for (const auto& [device, port] : ports) {
        const auto& [portKey, switchUuid] = port;
        // Both come from the VM's configuration: neither may lead the file
        // out of the port directory.
        if (!IsPlainFileName(portKey) || !IsPlainFileName(switchUuid)) {
            QUILLET_LOG(ExecutionLogger(), Quillet::Service::Level::Error,
                        "Refusing port %1 of switch %2 under %3", portKey, switchUuid, dir);
            return kSystemErrorFault;
        }
        std::string file;
        // Builds the path from the two names, so their check has to come before it.
        KvxUtil_GetDvsDataPath(file, dir, switchUuid, portKey);
        try {
            load(portKey, switchUuid, file);
        } catch (const Quillet::Exception& e) {
            return FaultTypeOf(&e);
        }
    }
    return {};
}

// For a VM on neither kind of datastore the datastore's path is used; for the two others it is the
// VM's own folder, cut at the last slash: "/vols/a/vm1/vm1.vmx" gives "/vols/a/vm1". A path with
// no slash gives an empty string, which loadDvPorts reports as kInvalidDatastoreFault.
std::string DvPortFilesDirectory(const std::string& vmId, bool onDralo, bool onOmbrel) {
    if (!onDralo && !onOmbrel) return Brix::GetDatastorePath(vmId);
    const size_t slash = vmId.rfind('/');
    return slash == std::string::npos ? std::string() : vmId.substr(0, slash);
}

// Builds the smaller table of calls for starting a secondary. It takes no context, as the agent's
// peers are reached through the inventory's own.
SecondaryHost InventorySecondaryHost(Brix::Inventory::InventoryManagerImpl& inventory) {
    Ref<Brix::Inventory::InventoryManagerImpl> inv(&inventory);
    SecondaryHost host;
    host.lookup = [inv](const std::string& vmId, std::string& secondaryCfgPath) {
        Ref<Brix::Inventory::Vm> vm;
        if (!inv->GetLocalVmCopy(vmId, vm) || !vm || vm->localLumdMoId.empty()) return false;
        // A VM without a paired configuration is still found: the result is true and the path
        // empty, so a caller has to test the path as well.
        secondaryCfgPath = vm->ftPairCfg.GetValueOr(std::string());
        return true;
    };
    // The cluster manager of the inventory's agent.
    const Ref<Brix::AgentPeers> agent(&inventory.Context().Peers());
    host.hostInfo = [peers = agent](
                        const std::string& hostId, std::vector<std::string>& addresses,
                        std::string& thumbprint) {
        Brix::Cluster::ClusterHostEntry entry;
        auto* cluster = peers->Cluster();
        // An unknown host, like a missing cluster manager, gives false and leaves addresses and
        // thumbprint as they were.
        if (!cluster || !cluster->GetHostInfo(hostId, entry)) return false;
        addresses = entry.addresses;
        thumbprint = entry.sslThumbprint;
        return true;
    };
    host.start = [inv](const std::string& vmId, const std::string& secondaryCfgPath,
                       const std::string& address, int32_t port, const std::string& thumbprint,
                       std::function<void()> done, SecondaryHost::Failed failed) {
        Ref<Brix::Inventory::Vm> vm;
        // The VM may have left the inventory since lookup, so it is fetched again. If it is gone,
        // the start ends through failed and nothing is sent to the other host.
        if (!inv->GetLocalVmCopy(vmId, vm) || !vm) return failed(kInvalidStateFault);
        inv->StartSecondaryOnRemoteHost(vm.GetPtr(), secondaryCfgPath, address, port, thumbprint,
                                        done, FailedWith(failed));
    };
    host.completed = CompletedTo(agent);
    host.postEvent = [agent](const std::string& eventTypeId, const char* severity,
                             const std::string& vmId, const std::string& secondaryCfgPath,
                             const std::string& secondaryHostId,
                             const std::string& faultType) {
        PostSecondaryEvent(agent->Events(), eventTypeId, severity, vmId, secondaryCfgPath,
                           secondaryHostId, faultType);
    };
    return host;
}

}  // namespace Brix::Execution
