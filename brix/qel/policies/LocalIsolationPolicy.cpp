/*
 * Carries an isolation report through to power-offs on this host. HandleIsolated records the state
 * and sets one delayed timer; RunIsolationHandling then groups the affected VMs by datastore and
 * repeats ProcessDatastore, CheckShutdowns and CheckPendingWork, with sleeps between, until
 * nothing is left or the isolation ends. Callbacks do not wake that loop: they change
 * _datastoreMap, _pendingPowerOffFiles and _shutdowns under _lock, and a later pass reads the
 * outcome. _scheduled keeps a second run from starting beside the first, and CheckDone alone
 * resets it.
 */
#include "brix/qel/policies/LocalIsolationPolicy.h"

#include "bindings/zund/zund.cluster.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies {

using Inventory::Vm;
using Quillet::Ref;
using Quillet::Service::Level::Error;
using Quillet::Service::Level::Info;
using Quillet::Service::Level::Verbose;
using Quillet::Service::Level::Warning;

namespace {

// ProcessDatastore stores 0 while a check is under way. States 2 and 4 are the ones that let it
// act on the VMs, and it stores 4 itself when a check times out.
constexpr uint32_t kLockCheckOutstanding = 0;
constexpr uint32_t kLockedByOther = 2;
constexpr uint32_t kLockCheckFailed = 4;
constexpr uint32_t kDumpReasonIsolation = 3;
constexpr int64_t kMinDelaySec = 30;
constexpr int64_t kUsPerSec = 1'000'000;
constexpr const char* kPowerOffEvent = "Zund::Event::VmPowerOffOnIsolationEvent";
constexpr const char* kShutdownEvent = "Zund::Event::VmShutdownOnIsolationEvent";

Quillet::Service::Logger* Log() {
    return GetPolicyLogger();
}

// The host's own view of the VM when it has one.
Inventory::VmPowerState PowerState(const Vm& vm) {
    // BuildResponses and CheckShutdowns accept this fallback to the global state. RunsHere does
    // not: a VM without a local state counts there as not running.
    return vm.localPowerState.IsSet() ? vm.localPowerState.GetValue() : vm.globalPowerState;
}

// Whether the host's own view has the VM running now. The responses come
// from the VM list the handling took as it began: a VM its user powered off
// since must keep no power-off file, or the other side takes that power-off
// for this response's and restarts the VM.
bool RunsHere(IsolationServices& services, const std::string& vmId) {
    Ref<Vm> vm;
    // Looks the VM up afresh; one that is missing, null or without a local state gives false.
    return services.GetVm(vmId, vm) && vm && vm->localPowerState.IsSet() &&
           vm->localPowerState.GetValue() == Inventory::poweredOn;
}

// Selects the datastores that get an early lock check and the 30 s recheck interval; the others,
// unknown type 0 included, use 16 s.
bool IsNfsOrOmbrel(uint32_t type) {
    return type == 1 || type == 2;
}

const char* Bool(bool value) {
    return value ? "true" : "false";
}

}  // namespace

LocalIsolationPolicy::LocalIsolationPolicy(Ref<Brix::WorkQueue> queue,
                                           Ref<ClusterConfigCache> cache,
                                           std::shared_ptr<IsolationServices> services)
    : _workQueue(std::move(queue)),
      _clusterConfigCache(std::move(cache)),
      _services(std::move(services)),
      _lock(new KvxMutex("LocalIsolationPolicy", Brix::kLocalIsolationPolicyLockRank)) {}

// While the policy does not listen, the cluster manager may report the
// isolation's end unheard: what the policy last heard ends with its
// listening (a handling under way then stops), and on enabling it takes the
// isolation the cluster manager holds now. Otherwise an agent whose cluster
// manager restarted while it was isolated would power its VMs off long after
// the isolation ended, with no master to restart them.
bool LocalIsolationPolicy::OnEnable() {
    QUILLET_LOG(Log(), Verbose, "Enabling local policy.");
    // Listening starts before the current state is asked for; the other way round, an isolation
    // beginning between the two steps would be missed.
    _services->NotificationBus().AddListener<Notifications::IsolationChange>(this);
    if (_services->IsIsolated()) HandleIsolated(true);
    return true;
}

bool LocalIsolationPolicy::OnDisable() {
    QUILLET_LOG(Log(), Verbose, "Disabling local policy.");
    _services->NotificationBus().RemoveListener<Notifications::IsolationChange>(this);
    KvxMutex::Locker hold(_lock.GetPtr());
    // _scheduled stays as it is: a timer or run still under way resets it through CheckDone, and
    // until then enabling again starts no second run.
    _isolated = false;
    return true;
}

void LocalIsolationPolicy::Handle(
    const Notifications::Notification<Notifications::IsolationChange>* notification) {
    // Only the first change is read, and front() on an empty list would be undefined. Any state
    // other than 0 counts as isolated.
    if (notification->changes.empty()) return;
    HandleIsolated(notification->changes.front()->state != 0);
}

void LocalIsolationPolicy::HandleIsolated(bool isolated) {
    QUILLET_LOG(Log(), Info, "Host isolated is %1", isolated);
    bool schedule = false;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        _isolated = isolated;
        // At most one timer is pending or running. With a 30 s delay, an isolation reported at 0
        // s, ended at 10 s and reported again at 20 s is served by the timer set at 0 s.
        if (isolated && !_scheduled) schedule = _scheduled = true;
    }
    if (!schedule) return;
    _services->RequestDump(kDumpReasonIsolation);
    int64_t delay = _services->GetLong("qel.isolationPolicyDelaySec", kMinDelaySec, true);
    // The setting can lengthen the delay but not cut it below the minimum: 10 becomes 30, while 45
    // stays 45 and is scheduled as 45,000,000 microseconds.
    if (delay < kMinDelaySec) delay = kMinDelaySec;
    QUILLET_LOG(Log(), Info, "Disabling execution of isolation policy by %1 seconds.", delay);
    Ref<LocalIsolationPolicy> self(this);
    _services->ScheduleOnce([self] { self->RunIsolationHandling(); }, delay * kUsPerSec);
}

// Tells whether the run must end, and if so resets its state under the same lock hold. Were test
// and reset split, an isolation reported in between would find _scheduled still set and get no
// timer.
bool LocalIsolationPolicy::CheckDone(bool finish) {
    KvxMutex::Locker hold(_lock.GetPtr());
    if (!_isolated || finish) {
        _scheduled = false;
        _datastoreMap.clear();
    }
    return !_isolated || finish;
}

void LocalIsolationPolicy::RunIsolationHandling() {
    if (!_clusterConfigCache->IsHostMonitoringEnabled()) {
        QUILLET_LOG(Log(), Info,
                    "Skipping isolation response since host monitoring has been disabled");
        // Called for its reset; without it _scheduled would stay set and no later isolation would
        // be handled.
        CheckDone(true);
        return;
    }
    if (CheckDone(false)) return;
    // Built once per run, so a VM powered on later is not part of it.
    Ref<IsolationResponseInfo> info = BuildResponses();
    QUILLET_LOG(Log(), Verbose, "Logging IsolationResponseInfo");
    for (const auto& [path, datastore] : info->datastores) {
        QUILLET_LOG(Log(), Verbose, "Datastore %1", path);
        for (const Ref<VmIsolationInfo>& vm : datastore->vms)
            QUILLET_LOG(Log(), Verbose, "VM %1 isolation response %2", vm->vm->id, vm->response);
    }
    for (const auto& [path, datastore] : info->datastores) {
        if (!IsNfsOrOmbrel(datastore->type)) continue;
        QUILLET_LOG(Log(), Verbose, "Issuing first lock check for datastore %1", path);
        // The answer is only logged and never reaches _datastoreMap; decisions rest on the checks
        // that ProcessDatastore issues.
        _services->CheckDatastoreLock(path, [](const std::string& checked, uint32_t state) {
            QUILLET_LOG(Log(), Verbose, "First check of %1 returned %2", checked, state);
        });
    }
    // Only the first sleep lasts this long, 30,000 ms by default; later passes are 5000 ms apart.
    int64_t waitMs = _services->GetLong("qel.lockLeaseTimeoutUS", 30'000'000, false) / 1000;
    bool finish = false;
    for (;;) {
        // Once finish is set, the loop goes straight to CheckDone, which resets the state and ends
        // the run.
        if (!finish) _services->SleepMs(waitMs);
        if (CheckDone(finish)) {
            // Files still queued when the isolation ended are not written.
            if (!finish) CheckPendingWork();
            return;
        }
        for (auto it = info->datastores.begin(); it != info->datastores.end();) {
            // True means the datastore's VMs have been dealt with; otherwise it stays for the next
            // pass.
            if (ProcessDatastore(it->first, *it->second))
                it = info->datastores.erase(it);
            else
                ++it;
        }
        CheckShutdowns();
        // CheckPendingWork stands first so that it also runs while datastores remain. It follows
        // CheckShutdowns so that shutdowns settled in this pass no longer count.
        if (CheckPendingWork() || !info->datastores.empty()) {
            waitMs = 5000;
        } else {
            QUILLET_LOG(Log(), Info, "Done with isolation handling");
            finish = true;
        }
    }
}

// Filters the local VMs down to those needing an action and groups them by datastore, because one
// lock state decides for all VMs on the same path.
Ref<IsolationResponseInfo> LocalIsolationPolicy::BuildResponses() {
    Ref<IsolationResponseInfo> info(new IsolationResponseInfo);
    std::vector<Ref<Vm>> vms;
    _services->GetLocalVms(vms);
    for (const Ref<Vm>& vm : vms) {
        if (PowerState(*vm) != Inventory::poweredOn) {
            QUILLET_LOG(Log(), Verbose, "VM %1 is poweredOff. Ignored for host isolation", vm->id);
            continue;
        }
        if (vm->vmType == Inventory::ftPrimary || vm->vmType == Inventory::ftSecondary) {
            QUILLET_LOG(Log(), Info, "VM %1 is enabled for FT. Ignored for host isolation",
                        vm->id);
            continue;
        }
        bool restartDisabled = false;
        const std::string response = ComputeResponse(*vm, restartDisabled);
        QUILLET_LOG(Log(), Verbose, "Isolation response for VM %1 is %2", vm->id, response);
        if (restartDisabled) {
            QUILLET_LOG(Log(), Verbose,
                        "VM %1 restart priority is disabled, so no isolation action will occur",
                        vm->id);
            // Posted only when the disabled priority actually held back an action, as
            // ComputeResponse reports through restartDisabled.
            _services->PostEvent(
                {"com.tolvex.qvp.HA.VMIsHADisabledIsolationEvent", "info", vm->id, {}});
        }
        // Any other value, be it "none" or an unknown word from the settings, leaves the VM alone.
        if (response != "powerOff" && response != "shutdown") continue;
        const std::string path = GetDatastorePath(vm->id);
        // A reference into the map: the first VM of a path finds a null entry and fills it, and
        // later ones join it.
        Ref<DatastoreIsolationInfo>& datastore = info->datastores[path];
        if (!datastore) {
            datastore = new DatastoreIsolationInfo;
            if (!_services->GetDatastoreType(path, datastore->type)) {
                QUILLET_LOG(Log(), Warning, "Could not find datastore for %1!", vm->id);
                datastore->type = 0;
            }
        }
        datastore->vms.emplace_back(new VmIsolationInfo(vm, response));
    }
    return info;
}

// Mossel VMs, agent VMs and ordinary VMs have different defaults, and only for ordinary ones does
// the restart priority count. Example: with a cluster response of "shutdown", an ordinary VM set
// to "clusterIsolationResponse" and priority "disabled" first resolves to "shutdown", then returns
// "none" with restartDisabled true.
std::string LocalIsolationPolicy::ComputeResponse(const Vm& vm, bool& restartDisabled) {
    restartDisabled = false;
    Ref<Zund::Cluster::HovaVmSettings> defaults;
    _clusterConfigCache->GetClusterVmDefaults(defaults);
    std::shared_ptr<const VmSettingsMap> settings;
    _clusterConfigCache->GetVmSettingsMap(settings);
    // A plain pointer into the settings map, valid because the settings pointer holds the map
    // until the method returns.
    const Zund::Cluster::HovaVmSettings* own = nullptr;
    if (settings) {
        auto found = settings->find(vm.id);
        if (found != settings->end()) own = found->second.GetPtr();
    }
    // Without cluster defaults nothing asks for an action.
    const std::string clusterResponse = defaults && defaults->isolationResponse.IsSet()
                                            ? *defaults->isolationResponse
                                            : std::string("none");
    auto resolve = [&](const std::string& value) {
        return value == "clusterIsolationResponse" ? clusterResponse : value;
    };
    const bool ownResponse = own && own->isolationResponse.IsSet();

    if (_services->IsMosselVm(vm.id)) {
        // The cluster's response reaches a Mossel VM only if its own setting is
        // "clusterIsolationResponse"; without a setting, the datastore alone decides.
        const bool dralo = _services->IsOnDraloDatastore(vm.id);
        std::string response = dralo ? "none" : "powerOff";
        if (ownResponse) {
            response = *own->isolationResponse;
            QUILLET_LOG(Log(), Verbose,
                        "[mossel-ha] Isolation response override=%1 for MOSSEL VM %2", response,
                        vm.id);
        }
        response = resolve(response);
        QUILLET_LOG(Log(), Info, "[mossel-ha] Returning isolation response %1 for %2 MOSSEL VM %3",
                    response, dralo ? "Dralo" : "", vm.id);
        return response;
    }
    // Without a response of its own an agent VM is left running, whatever the cluster default
    // says.
    if (_services->IsAgentVm(vm.id)) return ownResponse ? resolve(*own->isolationResponse) : "none";

    std::string priority =
        defaults && defaults->restartPriority.IsSet() ? *defaults->restartPriority : "";
    // "clusterRestartPriority" defers to the cluster, so the default read above then stands.
    if (own && own->restartPriority.IsSet() && *own->restartPriority != "clusterRestartPriority")
        priority = *own->restartPriority;
    // A VM's own settings without a response of their own take the cluster's.
    std::string response = ownResponse ? resolve(*own->isolationResponse) : clusterResponse;
    if (priority == "disabled") {
        // If the response was "none" anyway, nothing was suppressed and the flag stays false.
        restartDisabled = response != "none";
        response = "none";
    }
    return response;
}

// One step of a datastore's lock check: issue it, wait for the answer or time out, then act on the
// state. Returns true once the VMs were handed on, and false to be called again on the next pass.
bool LocalIsolationPolicy::ProcessDatastore(const std::string& path,
                                            DatastoreIsolationInfo& info) {
    bool outstanding = false;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        auto found = _datastoreMap.find(path);
        outstanding = found != _datastoreMap.end() && found->second == kLockCheckOutstanding;
    }
    const int64_t timeout = _services->GetLong("qel.lockCheckTimeoutUS", 60'000'000, false);
    const int64_t now = _services->NowUs();
    if (outstanding) {
        // With the default of 60 s, a check issued at 100 s is still awaited at 160 s and given up
        // on a pass at 165 s. The failed state is read back below, so the VMs are terminated in
        // this same call.
        if (now - info.lastLockCheck > timeout) {
            QUILLET_LOG(Log(), Warning,
                        "Timeout checking lock for %1 - will apply isolation response", path);
            KvxMutex::Locker hold(_lock.GetPtr());
            _datastoreMap[path] = kLockCheckFailed;
        }
    } else {
        const int64_t interval = IsNfsOrOmbrel(info.type) ? 30'000'000 : 16'000'000;
        // Limits how often an answered check is repeated. At 16 s, a check issued at 100 s is not
        // repeated on a pass at 115 s but is at 120 s.
        if (now - info.lastLockCheck > interval) {
            {
                KvxMutex::Locker hold(_lock.GetPtr());
                // Set before the call, since the answer may arrive at once on another thread and
                // would otherwise be overwritten.
                _datastoreMap[path] = kLockCheckOutstanding;
            }
            QUILLET_LOG(Log(), Verbose, "Issuing lock check for datastore %1", path);
            info.lastLockCheck = now;
            Ref<LocalIsolationPolicy> self(this);
            _services->CheckDatastoreLock(path, [self](const std::string& checked, uint32_t state) {
                bool scheduled;
                {
                    KvxMutex::Locker hold(self->_lock.GetPtr());
                    scheduled = self->_scheduled;
                    // After the run has ended the answer is dropped, so that it does not refill
                    // the map CheckDone cleared.
                    if (scheduled) self->_datastoreMap[checked] = state;
                }
                QUILLET_LOG(Log(), Verbose, "Check of %1 returned %2 (scheduled=%3)", checked,
                            state, scheduled);
            });
        }
    }
    // Read again because the callback may have answered meanwhile; a path without an entry counts
    // as outstanding.
    uint32_t state = kLockCheckOutstanding;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        auto found = _datastoreMap.find(path);
        if (found != _datastoreMap.end()) state = found->second;
    }
    // Any other state means waiting, and the VMs keep running.
    if (state != kLockedByOther && state != kLockCheckFailed) return false;
    std::vector<Ref<VmIsolationInfo>> vms;
    for (const Ref<VmIsolationInfo>& vm : info.vms) {
        if (vm->response == "none") {
            QUILLET_LOG(Log(), Info, "No isolation action will be taken for VM %1", vm->vm->id);
            continue;
        }
        vms.push_back(vm);
    }
    // When the lock cannot be checked, no power-off file is written and each VM is terminated,
    // even one whose response is "shutdown".
    if (state == kLockCheckFailed)
        TerminateVms(vms);
    else
        WritePowerOffFiles(vms);
    return true;
}

void LocalIsolationPolicy::TerminateVms(const std::vector<Ref<VmIsolationInfo>>& vms) {
    QUILLET_LOG(Log(), Info, "Terminating %1 vms", vms.size());
    for (const Ref<VmIsolationInfo>& vm : vms) Terminate(vm->vm);
}

// Each VM passes through _pendingPowerOffFiles from here until its callback has chosen the next
// step, which keeps the handling loop alive meanwhile.
void LocalIsolationPolicy::WritePowerOffFiles(const std::vector<Ref<VmIsolationInfo>>& listed) {
    std::vector<Ref<VmIsolationInfo>> vms;
    for (const Ref<VmIsolationInfo>& vm : listed) {
        if (RunsHere(*_services, vm->vm->id))
            vms.push_back(vm);
        else
            QUILLET_LOG(Log(), Info, "VM %1 is no longer powered on. Ignored for host isolation",
                        vm->vm->id);
    }
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        // All ids go in before the first write starts. Inserted after a quick callback had erased
        // it, an id would stay and the loop would find work pending on every pass.
        for (const Ref<VmIsolationInfo>& vm : vms) _pendingPowerOffFiles.insert(vm->vm->id);
    }
    Ref<LocalIsolationPolicy> self(this);
    for (const Ref<VmIsolationInfo>& vm : vms) {
        const std::string& id = vm->vm->id;
        QUILLET_LOG(Log(), Verbose, "Creating power-off file for %1", id);
        auto written = [self, vm](const std::string&, uint32_t status) {
            // Without a file the VM is terminated, whichever response was chosen.
            if (status != 0) {
                self->Terminate(vm->vm);
            } else if (!RunsHere(*self->_services, vm->vm->id)) {
                // Off since the check before the write: the file goes before
                // anything else, or it passes that power-off for this
                // response's.
                QUILLET_LOG(Log(), Info,
                            "VM %1 is no longer powered on. Removing its power-off file",
                            vm->vm->id);
                self->_services->RemovePowerOffFile(vm->vm->id);
            } else if (vm->response == "shutdown") {
                self->ShutdownGuest(vm->vm);
            } else {
                self->PowerOff(vm->vm, false);
            }
            // Erased last: ShutdownGuest has by then added its record, so CheckPendingWork cannot
            // find both containers empty in between.
            KvxMutex::Locker hold(self->_lock.GetPtr());
            self->_pendingPowerOffFiles.erase(vm->vm->id);
        };
        if (_services->CreatePowerOffFile(id, written)) continue;
        QUILLET_LOG(Log(), Error,
                    "Failed to initiate create power-off file for %1. Not applying isolation "
                    "response",
                    id);
        // The write was not accepted, so the entry is taken out here rather than left to the
        // callback.
        KvxMutex::Locker hold(_lock.GetPtr());
        _pendingPowerOffFiles.erase(id);
    }
}

// afterShutdown changes only the event: a forced end of a guest shutdown is reported as a shutdown
// with result "poweredOff", a direct power-off without a result.
void LocalIsolationPolicy::PowerOff(const Ref<Vm>& vm, bool afterShutdown) {
    QUILLET_LOG(Log(), Verbose, "Powering off %1", vm->id);
    Ref<LocalIsolationPolicy> self(this);
    // Shared by the asynchronous error and the exception below. The file stands for a power-off
    // that did not succeed, so it has to go.
    auto failed = [self, vm](const std::string& why) {
        QUILLET_LOG(Log(), Error, "Power off vm %1 failed: %2", vm->id, why);
        self->_services->RemovePowerOffFile(vm->id);
    };
    try {
        _services->PowerOffAsync(
            vm->id,
            [self, vm, afterShutdown] {
                QUILLET_LOG(Log(), Info, "Power off vm %1 completed", vm->id);
                if (afterShutdown)
                    self->PostIsolationEvent(kShutdownEvent, vm->id, "poweredOff");
                else
                    self->PostIsolationEvent(kPowerOffEvent, vm->id, "");
            },
            [failed](Quillet::Exception* e) { failed(e ? e->GetMessage() : std::string()); });
    } catch (const std::exception& e) {
        failed(e.what());
    }
}

// Removes no power-off file on failure, unlike PowerOff, because its callers come here after a
// failed lock check or a failed write.
void LocalIsolationPolicy::Terminate(const Ref<Vm>& vm) {
    QUILLET_LOG(Log(), Verbose, "Terminating %1", vm->id);
    Ref<LocalIsolationPolicy> self(this);
    auto failed = [vm](const std::string& why) {
        QUILLET_LOG(Log(), Error, "Terminate for %1 failed: %2", vm->id, why);
    };
    try {
        _services->TerminateAsync(
            vm->id,
            [self, vm] {
                QUILLET_LOG(Log(), Info, "Terminate for %1 succeeded", vm->id);
                self->PostIsolationEvent(kPowerOffEvent, vm->id, "");
            },
            [failed](Quillet::Exception* e) { failed(e ? e->GetMessage() : std::string()); });
    } catch (const std::exception& e) {
        failed(e.what());
    }
}

// Success of the request means only that the guest began to shut down. CheckShutdowns later finds
// out whether the VM went off, or powers it off after the timeout.
void LocalIsolationPolicy::ShutdownGuest(const Ref<Vm>& vm) {
    Ref<VmShutdownInfo> record(new VmShutdownInfo(vm, _services->NowUs()));
    QUILLET_LOG(Log(), Verbose, "Shutting down %1", vm->id);
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        // Recorded before the request, so that the run keeps watching this VM however soon the
        // callbacks come.
        _shutdowns[vm->id] = record;
    }
    Ref<LocalIsolationPolicy> self(this);
    try {
        _services->ShutdownGuestAsync(
            vm->id,
            [vm] { QUILLET_LOG(Log(), Verbose, "Initiated guest OS shutdown for %1", vm->id); },
            [self, record](Quillet::Exception* e) {
                QUILLET_LOG(Log(), Error, "Failed to initiate shutdown of vm %1, %2",
                            record->vm->id, e ? e->GetMessage() : std::string());
                // Set before the power-off, so that CheckShutdowns, on finding the VM off, does
                // not also post a "shutdown" result. The record itself stays in _shutdowns.
                record->failed = true;
                self->PowerOff(record->vm, true);
            });
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Error, "Failed to issue ShutdownGuestAsync operation for %1: %2",
                    vm->id, e.what());
        {
            KvxMutex::Locker hold(_lock.GetPtr());
            auto found = _shutdowns.find(vm->id);
            // The comparison spares a newer record stored under the same id.
            if (found != _shutdowns.end() && found->second == record) _shutdowns.erase(found);
        }
        PowerOff(vm, true);
    }
}

void LocalIsolationPolicy::CheckShutdowns() {
    HovaOptions options;
    _clusterConfigCache->GetHovaOptions(options);
    // The option is in seconds: 300 gives 300,000,000 microseconds.
    const int64_t timeoutUs = int64_t{options.isolationShutdownTimeout} * kUsPerSec;
    std::unordered_map<std::string, Ref<VmShutdownInfo>> shutdowns;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        // Works on a copy, so the services are called without the lock and drop can erase from the
        // map during the loop.
        shutdowns = _shutdowns;
    }
    auto drop = [this](const std::string& id, const Ref<VmShutdownInfo>& record) {
        KvxMutex::Locker hold(_lock.GetPtr());
        auto found = _shutdowns.find(id);
        if (found != _shutdowns.end() && found->second == record) _shutdowns.erase(found);
    };
    for (const auto& [id, record] : shutdowns) {
        Ref<Vm> vm;
        if (!_services->GetVm(id, vm) || !vm) {
            QUILLET_LOG(Log(), Warning, "Cannot find vm %1, skipping isolation response!", id);
            // A VM gone from the inventory is given up, with neither an event nor a power-off.
            drop(id, record);
        } else if (PowerState(*vm) == Inventory::poweredOff) {
            drop(id, record);
            if (!record->failed) PostIsolationEvent(kShutdownEvent, id, "shutdown");
        } else if (_services->NowUs() - record->startTime > timeoutUs) {
            // Dropped first, so the next pass does not power the VM off again; the run does not
            // wait for this power-off to complete.
            drop(id, record);
            PowerOff(record->vm, true);
        }
    }
}

// Tells whether files or guest shutdowns are still open. Once the isolation has ended, it first
// tries to cancel the queued files.
bool LocalIsolationPolicy::CheckPendingWork() {
    bool isolated;
    std::vector<std::string> pending;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        isolated = _isolated;
        pending.assign(_pendingPowerOffFiles.begin(), _pendingPowerOffFiles.end());
    }
    if (!isolated) {
        for (const std::string& id : pending) {
            // Zero means cancelled. Otherwise the entry stays, and the callback of the write
            // erases it.
            if (_services->CancelPowerOffFile(id) != 0) continue;
            QUILLET_LOG(Log(), Info, "Cancelled isolation response for %1", id);
            KvxMutex::Locker hold(_lock.GetPtr());
            _pendingPowerOffFiles.erase(id);
        }
    }
    // The lock is taken anew because callbacks may have changed both containers during the cancel
    // calls.
    KvxMutex::Locker hold(_lock.GetPtr());
    return !_pendingPowerOffFiles.empty() || !_shutdowns.empty();
}

void LocalIsolationPolicy::PostIsolationEvent(const std::string& type, const std::string& vmId,
                                              const std::string& shutdownResult) {
    IsolationEvent event{type, "", vmId, {{"isolatedHost", _services->GetMyHostId()}}};
    // An empty result leaves the argument out, as for a direct power-off or a termination.
    if (!shutdownResult.empty()) event.args.emplace_back("shutdownResult", shutdownResult);
    _services->PostEvent(event);
}

void LocalIsolationPolicy::Dump(Quillet::Writer& writer, bool brief, int indentation) {
    // Held throughout, so the flags and the lock states shown belong to the same moment.
    KvxMutex::Locker hold(_lock.GetPtr());
    const int inner = indentation + 4;
    WriteDumpLine(writer, indentation, "LocalIsolationPolicy", "object");
    WriteDumpLine(writer, inner, "_isolated", Bool(_isolated));
    WriteDumpLine(writer, inner, "_scheduled", Bool(_scheduled));
    WriteDumpLine(writer, inner, "_datastoreMap",
                  "container with " + std::to_string(_datastoreMap.size()) + " element(s).");
    for (const auto& [path, state] : _datastoreMap)
        WriteDumpLine(writer, inner + 4, path, std::to_string(state));
    if (brief) return;
    WriteDumpLine(writer, inner, "_clusterConfigCache", "object");
    WriteDumpLine(writer, inner, "_workQueue", _workQueue ? "object" : "null");
    if (_workQueue) Brix::WorkQueue::Dump(_workQueue.GetPtr(), &writer, inner + 4);
    WriteDumpLine(writer, inner, "base class", "Policy");
    Print(writer, inner + 4);
}

}  // namespace Brix::Policies
