// Merging the VM change records into the inventory: the record is updated,
// the change edited to what is worth publishing, and the answer says whether
// it is published at all.

#include <map>
#include <memory>
#include <string>

#include "brix/public/VmChanges.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/Host.h"
#include "brix/qel/inventory/VmChangeTarget.h"
#include "quillet/system/Logger.h"

namespace Brix::Notifications {

using Brix::Inventory::InvtLogger;
using Brix::Inventory::VmChangeTarget;
using Brix::Inventory::VmPowerState;
using Quillet::Ref;
namespace Inv = Brix::Inventory;
namespace Level = Quillet::Service::Level;

namespace {

std::string Bool(bool value) {
    return value ? "1" : "0";
}

std::string Text(const std::string& value) {
    return value;
}
template <class T>
std::string Text(T value) {
    return std::to_string(value);
}
// Prints an explicit null as "(null)". Callers test IsSet first, since an unset value has nothing
// to print.
template <class T>
std::string Text(const TriState<T>& value) {
    return value.IsNull() ? std::string("(null)") : Text(value.GetValue());
}
template <>
std::string Text(const TriState<bool>& value) {
    return value.IsNull() ? std::string("(null)") : Bool(value.GetValue());
}

// Looks the value up by its position, so each list must keep the order of the numbers the records
// carry: AppHbName(2) is "appStatusRed" and AppHbName(3) is empty. The returned pointer outlives
// the list because it points to a string literal.
const char* EnumName(int32_t value, std::initializer_list<const char*> names) {
    return value >= 0 && static_cast<size_t>(value) < names.size() ? names.begin()[value] : "";
}
const char* GuestHbName(int32_t v) {
    return EnumName(v, {"gray", "green", "yellow", "red"});
}
const char* AppHbName(int32_t v) {
    return EnumName(v, {"appStatusGray", "appStatusGreen", "appStatusRed"});
}
const char* ToolsStatusName(int32_t v) {
    return EnumName(v, {"toolsNotInstalled", "toolsNotRunning", "toolsOld", "toolsOk"});
}
const char* AppStateName(int32_t v) {
    return EnumName(v, {"none", "appStateOk", "appStateNeedReset"});
}

// Compares by content, as every report brings its own map and key objects. Both maps are sorted by
// the key's string, so walking them in step is enough. A missing map equals nothing, so the first
// datastores reported for a VM count as a change.
bool SameDatastores(const std::shared_ptr<const Inv::Vm::DatastoreMap>& a,
                    const std::shared_ptr<const Inv::Vm::DatastoreMap>& b) {
    if (!a || !b || a->size() != b->size()) return false;
    for (auto i = a->begin(), j = b->begin(); i != a->end(); ++i, ++j)
        if (i->first->GetString() != j->first->GetString() || i->second != j->second)
            return false;
    return true;
}

// What the record keeps of a change's map: an empty one is the one empty map
// every record shares. Nearly every VM has no distributed ports and no NIC
// reservations, and each change brings maps of its own: kept, they were two
// allocations per VM, made in the burst of a failover's reports and pinning
// its freed memory. A change's own map still differs from the stored one, so
// it counts as a change as before.
template <class Map>
std::shared_ptr<const Map> Stored(const std::shared_ptr<const Map>& map) {
    // One instance per map type, made on first use. A null map is passed through as null and stays
    // distinct from an empty one.
    static const std::shared_ptr<const Map> empty = std::make_shared<const Map>();
    return map && map->empty() ? empty : map;
}

// Some network present before and after has a smaller summed reservation now.
bool ReservationsDecreased(const Inv::Vm::VnicResMap* now, const Inv::Vm::VnicResMap* before) {
    // Adds up the NICs of each network, so that only the total counts. With NICs of 100 and 50 on
    // one network before and a single NIC of 120 now, 120 < 150 reports a decrease. A null map
    // gives no sums.
    auto sums = [](const Inv::Vm::VnicResMap* map) {
        std::map<std::string, int64_t> out;
        if (map)
            for (const auto& [key, res] : *map) out[res->network] += res->reservation;
        return out;
    };
    std::map<std::string, int64_t> after = sums(now);
    std::map<std::string, int64_t> old = sums(before);
    // Networks that are gone altogether are not in this map and so do not count as a decrease; new
    // ones are not found in the old sums.
    for (const auto& [network, sum] : after) {
        auto found = old.find(network);
        if (found != old.end() && sum < found->second) return true;
    }
    return false;
}

// One application of a VM state change: the flags its steps share.
class VmStateApply {
  public:
    // An empty host in the change means the local host reported it, and its id is then taken from
    // the inventory.
    VmStateApply(VmStateChange& change, VmChangeTarget& inventory)
        : c(change), inv(inventory), log(InvtLogger()), local(change.host.empty()),
          hostId(local ? inventory.GetLocalHostId() : change.host) {}

    bool Run(bool& vnicResvDecreased);

  private:
    // Stop ends the merge at the power state: Run then answers with removedFromHost and leaves the
    // fault-tolerance and remaining fields of the change alone.
    enum class Step { GoOn, Stop };
    Step PowerState();
    void LocalPowerState(VmPowerState p, bool clean);
    Step RemotePowerState(VmPowerState p, bool clean);
    void ReportingHostFaultDomain();
    void MergeFaultDomain();
    void MergeFtFields();
    void MergeOtherFields(bool& vnicResvDecreased);
    bool UnderMigration() const;
    void SuppressNeedSecondary();
    bool Publish();

    // A reference to the caller's change: fields unset or filled in here are what the caller sees
    // and publishes afterwards.
    VmStateChange& c;
    VmChangeTarget& inv;
    Quillet::Service::Logger* log;
    // Must stay declared before hostId, whose initializer reads it; members are initialized in the
    // order of declaration.
    const bool local;
    const std::string hostId;  // H, the reporting host
    // The inventory's own record, or a new one. RemotePowerState still reads it after
    // RemoveVmFromHost, to see what the removal left.
    Ref<Inv::Vm> vm;
    // Whether the inventory knew the VM before this change; it stays false after a new record has
    // been added.
    bool found = false;
    // A stored field differs in a way that may be worth publishing. Some fields are stored and
    // logged without setting it.
    bool changed = false;
    // Stronger than changed: the global power state or the protection moved, which Publish lets
    // through even for a VM that is not running.
    bool notify = false;
    bool protectionChanged = false;
    bool protectionSet = false;
    bool wasPoweringOff = false;
    bool removedFromHost = false;
    std::string text;
};

// Applies the steps in a fixed order. Protection comes before power because PowerState branches on
// its flags, and the fault-tolerance merge comes after power because it counts the registrations
// that step has just changed. True means the change, as edited, is to be published.
bool VmStateApply::Run(bool& vnicResvDecreased) {
    vnicResvDecreased = false;
    vm = inv.GetVmRef(c.id);
    found = vm.GetPtr() != nullptr;
    if (inv.LogVmStateChange()) {
        if (!found)
            QUILLET_LOG(log, Level::Info, "Processing update from host %1 for new vm: %2", hostId,
                        c.Describe());
        else
            QUILLET_LOG(log, Level::Info,
                        "Processing update from host %1 for existing vm (moId=%2): %3", hostId,
                        vm->localLumdMoId, c.Describe());
    }
    // An unknown VM gets a record unless the change says it is unprotected. That one goes out
    // untouched with a true answer, as there is nothing to merge it into. A new record is handed
    // to the inventory later, by AddVmToHost.
    if (!vm && !(c.isProtected.IsSet() && !c.isProtected.GetValue())) {
        vm = new Inv::Vm(c.id);
        QUILLET_LOG(log, Level::Verbose, "New vm for InvMgr: %1", c.id);
    }
    if (!vm) return true;

    if (c.removed.IsSet() && c.removed.GetValue()) {
        bool gone = inv.RemoveVmFromHost(c.id, hostId, false);
        // A removal reported by another host is published only if the VM is thereby gone
        // altogether.
        if (gone || !local) {
            QUILLET_LOG(log, Level::Verbose, "Vm %1 removed from %2", c.id, hostId);
            return gone;
        }
        QUILLET_LOG(log, Level::Verbose, "Vm %1 gone from local host but still present in cluster",
                    c.id);
        // Other hosts still have the VM, so the removal must not go out as one. It leaves as the
        // news that the VM does not run on the local host, and no other field of the change is
        // merged.
        c.removed.Unset();
        c.pwrLocalHost = false;
        return true;
    }

    // The comparison covers null as well: a null differs from a stored value and is stored as an
    // unset optional.
    if (c.agentVmType.IsSet() && !c.agentVmType.Equals(vm->agentVmType)) {
        vm->agentVmType = c.agentVmType.ToOptional();
        QUILLET_LOG(log, Level::Trivia,
                    "[mossel-ha] SaveToInventory - Agent Vm Type=%1 for VM %2 ",
                    c.agentVmType.IsNull() ? std::string("<unset>") : Text(c.agentVmType), c.id);
        text += " agentVmType=" + Text(c.agentVmType);
        changed = true;
    }

    if (c.isProtected.IsSet()) {
        protectionSet = true;
        const bool now = c.isProtected.GetValue();
        const bool old = vm->isProtected;
        vm->isProtected = now;
        // Empty host and id enter the VM without a registration, so a protected VM is known before
        // any host has reported it.
        if (now && !found) inv.AddVmToHost(vm, "", "");
        // Neither protection nor a host holds the record any more, so it is dropped. The change is
        // published even if the VM was unprotected before.
        if (!now && vm->hostRegistrations.empty()) {
            QUILLET_LOG(log, Level::Verbose, "Removing unprotected vm %1 (not on any host)", c.id);
            inv.RemoveVmFromHost(c.id, "", false);
            return true;
        }
        if (now != old) {
            text += " actualProtected=" + Bool(now);
            // protectionChanged does more than mark news: it keeps a known VM's power state from
            // being overwritten, and it lifts Publish's limits for unconnected and storage
            // travining VMs.
            notify = changed = protectionChanged = true;
        }
    }

    // The desire is stored and logged but does not set changed, so a change that brings nothing
    // else is not published.
    if (c.desireProtected.IsSet() && c.desireProtected.GetValue() != vm->desireProtected) {
        const bool now = c.desireProtected.GetValue();
        text += " desireProtected=" + Bool(now);
        vm->desireProtected = now;
        if (now && !found) inv.AddVmToHost(vm, "", "");
    }
    // A user's unprotect removes the file, also when the datastore's lock
    // gave the desire up before it: that alone keeps the file, for the
    // master that takes the datastore over. A repeat finds none to remove.
    if (c.desireProtected.IsSet() && !c.desireProtected.GetValue() && !c.desireLetGo)
        inv.RemovePowerOffFile(c.id);

    // Stored before the power state is handled, because both PowerState and Publish ask the record
    // whether the VM is inaccessible.
    if (c.cnxState.IsSet() &&
        (!vm->cnxState.IsSet() || vm->cnxState.GetValue() != c.cnxState.GetValue())) {
        text += std::string(" cnxState=") + Inv::VmConnectionStateName(c.cnxState.GetValue());
        vm->cnxState = c.cnxState.GetValue();
    }

    // Only the local host's id belongs in this field; another host's id goes into its
    // registration. It has to be current before LocalPowerState, which registers the VM under it
    // and copies it into the change.
    if (local && !c.moId.empty() && c.moId != vm->localLumdMoId) {
        text += " localLumdMoId=" + c.moId;
        vm->localLumdMoId = c.moId;
    }

    if (c.datastoresInUse) {
        if (SameDatastores(vm->datastoresInUse, c.datastoresInUse)) {
            // Nothing new, so the change drops its map and the record keeps the one its copies
            // already share.
            c.datastoresInUse.reset();
        } else {
            text += " datastoresInUse changed";
            vm->datastoresInUse = c.datastoresInUse;
            changed = true;
        }
    }

    if (PowerState() == Step::Stop) {
        // The report ends here, but the fault domain it carries is still stored.
        MergeFaultDomain();
        if (!text.empty())
            QUILLET_LOG(log, Level::Verbose, "Vm %1 from %2 inventory changes %3", c.id, hostId,
                        text);
        return removedFromHost;
    }
    if (notify) changed = true;

    // Merged after PowerState, which may fill in a missing value with true or turn a reported true
    // into false.
    if (c.cleanPwrOff.IsSet() && !c.cleanPwrOff.Equals(vm->cleanPwrOff)) {
        text += " cleanPwrOff=" + Text(c.cleanPwrOff);
        vm->cleanPwrOff = c.cleanPwrOff.ToOptional();
        changed = true;
        if (vm->cleanPwrOff.IsSet() && vm->cleanPwrOff.GetValue())
            inv.RemoveFromRetryCreatePowerOffFile(c.id);
    }

    MergeFtFields();
    MergeOtherFields(vnicResvDecreased);

    if (!text.empty())
        QUILLET_LOG(log, Level::Verbose, "vm %1 from %2 changed inventory %3", c.id, hostId, text);
    if (!changed) return false;

    // PowerState has unset a power state that was no news, so this is a real start of a known VM.
    // The change is completed from the record so that its receivers need not have kept the earlier
    // ones.
    if (found && notify && c.pwrState.IsSet() && c.pwrState.GetValue() == Inv::poweredOn) {
        QUILLET_LOG(log, Level::Verbose, "Initialize VmStateChange from inventory for poweredOn vm %1",
                    c.id);
        Inv::FillFromInventory(c, *vm);
    }
    // A protected VM goes out with its stored state. Where PowerState dropped the reported power
    // state because the protection changed, the record's own one takes its place here.
    if (c.isProtected.IsSet() && c.isProtected.GetValue() && found) {
        if (!c.pwrState.IsSet()) c.pwrState = vm->globalPowerState;
        if (!c.cleanPwrOff.IsSet()) {
            if (vm->cleanPwrOff.IsSet())
                c.cleanPwrOff.Set(vm->cleanPwrOff.GetValue());
            else
                c.cleanPwrOff.SetNull();
        }
        if (!c.ftState.IsSet()) c.ftState = vm->ftState;
        if (!c.type.IsSet()) c.type = vm->vmType;
        if (!c.datastoresInUse) c.datastoresInUse = vm->datastoresInUse;
    }
    // Needed again after the merge, because the lines above may have put needSecondary back into
    // the change from the record.
    SuppressNeedSecondary();
    return Publish();
}

// Both cases mean two registrations. With the local view not off, two hosts count directly. With
// the local view off, GetPowerOnCount has already taken the local host away, so 1 stands for two
// registrations, and the clean power off tells a VM that moved from one that failed here.
bool VmStateApply::UnderMigration() const {
    uint32_t count = vm->GetPowerOnCount();
    return count == 2 || (count == 1 && vm->localPowerState.IsSet() &&
                          vm->localPowerState.GetValue() == Inv::poweredOff &&
                          vm->cleanPwrOff.IsSet() && vm->cleanPwrOff.GetValue());
}

// Only the outgoing change loses the state; the record keeps what the host reported.
void VmStateApply::SuppressNeedSecondary() {
    if (!inv.IsFtMarked(c.id) || !c.ftState.IsSet() ||
        Inv::FtStateOf(c.ftState.GetValue()) != Inv::VmFtState::needSecondary)
        return;
    QUILLET_LOG(log, Level::Info,
                "Suppress needSecondary state since Qvp is starting secondary for vm %1", c.id);
    c.ftState.Unset();
}

// Settles first whether a power off is clean, then chooses whose view to update. Registrations and
// the global state move in the two methods called below, and notify tells whether the global state
// was news.
VmStateApply::Step VmStateApply::PowerState() {
    if (!c.pwrState.IsSet()) return Step::GoOn;
    const VmPowerState p = c.pwrState.GetValue();
    bool clean = false;
    if (p == Inv::poweredOff) {
        // A power off without a verdict is taken as clean. This also guarantees a value for the
        // read of clean below.
        if (!c.cleanPwrOff.IsSet() || c.cleanPwrOff.IsNull()) {
            QUILLET_LOG(log, Level::Info, "Treating power off as clean for vm %1", c.id);
            c.cleanPwrOff.Set(true);
        }
        // A VM that goes off while the local host cannot reach its storage has hardly been shut
        // down on purpose, so the clean verdict is overturned. Publish can then report it as an
        // unclean power off.
        if (local && inv.MaskCleanShutdownForInaccessibleVms() &&
            (vm->IsInaccessible() ||
             !inv.CanHostAccessVmStorage(inv.GetLocalHostId(), c.id, false))) {
            Ref<Inv::Host> host = inv.GetHost(inv.GetLocalHostId());
            if (!host) {
                QUILLET_LOG(log, Level::Error,
                            "Can't find host for inaccessible vm %1. Leave cleanPowerOff as is",
                            c.id);
            } else if (host->version.rfind("3.", 0) != 0 && host->version.rfind("4.", 0) != 0) {
                QUILLET_LOG(log, Level::Info, "Treating power off as unclean for inaccessible vm %1",
                            c.id);
                c.cleanPwrOff.Set(false);
            }
        }
        clean = c.cleanPwrOff.GetValue();
    }
    // A protection change does not overrule the power state of a known VM. A new record has none
    // yet and takes the reported one directly, without a local view or a host registration.
    if (protectionChanged) {
        if (found)
            c.pwrState.Unset();
        else
            vm->globalPowerState = p;
    } else {
        if (p != vm->globalPowerState) {
            std::string reporter = hostId;
            if (local) {
                std::string own = inv.GetClusterHostId();
                if (!own.empty()) reporter = own;
            }
            QUILLET_LOG(log, Level::Info,
                        "Vm %1 curPwrState=%2 curPowerOnCount=%3 newPwrState=%4 clnPwrOff=%5 "
                        "hostReporting=%6",
                        c.id, Inv::ToString(vm->globalPowerState), vm->GetPowerOnCount(),
                        Inv::ToString(p), Bool(clean), reporter);
        }
        // The change repeats a protection already known. Its power state is not merged into the
        // record, and the false answer keeps the change from being published.
        if (protectionSet) {
            removedFromHost = false;
            return Step::Stop;
        }
        if (local) {
            LocalPowerState(p, clean);
        } else if (RemotePowerState(p, clean) == Step::Stop) {
            return Step::Stop;
        }
    }
    if (!notify) c.pwrState.Unset();  // the power state was no news
    return Step::GoOn;
}

// Updates the local host's view first and then decides whether the cluster-wide state follows it.
// A repeated local state skips the first part but still reaches the second.
void VmStateApply::LocalPowerState(VmPowerState p, bool clean) {
    std::string note;
    if (!(vm->localPowerState.IsSet() && vm->localPowerState.GetValue() == p)) {
        note = "local power state=" + Inv::ToString(p);
        if (p == Inv::poweredOn) {
            // An earlier local state means the VM has just been started, so a power-off file no
            // longer applies. Without one the VM may have been running all along, which
            // FirstSeenRunning is told instead.
            if (vm->localPowerState.IsSet())
                inv.RemovePowerOffFile(c.id);
            else
                inv.FirstSeenRunning(c.id);
            c.unProtectReq = false;
            c.moId = vm->localLumdMoId;
        } else if (p == Inv::poweredOff) {
            // The test also clears the mark, so it must run just once for a power off. The answer
            // is kept for Publish, which lets the result of the agent's own power off through.
            wasPoweringOff = inv.TestAndRemovePoweringOff(c.id);
            if (vm->localPowerState.IsSet() && vm->localPowerState.GetValue() == Inv::poweredOn &&
                clean) {
                // Relies on localPowerState still being on. A VM registered only here counts 1 and
                // was stopped by its user; one that also runs elsewhere counts 2 and has merely
                // left this host. After the assignment below the counts would be 0 and 1.
                if (!wasPoweringOff && vm->GetPowerOnCount() == 1) {
                    note += "; assuming user power off";
                    c.pwrStateReason = userAction;
                    inv.RemovePowerOffFile(c.id);
                    // Losing a secondary is no wish to give up protection, so only other VMs ask
                    // for it.
                    if (vm->desireProtected && vm->vmType != Inv::ftSecondary)
                        c.unProtectReq = true;
                } else if (wasPoweringOff) {
                    c.pwrStateReason = qelPowerOff;
                }
            }
        }
        vm->localPowerState = p;
        c.pwrLocalHost = p == Inv::poweredOn;
        // The local host stays registered even with the VM off: the local view, not a missing
        // registration, keeps it out of GetPowerOnCount. For other hosts a power off removes the
        // registration.
        inv.AddVmToHost(vm, hostId, vm->localLumdMoId);
        ReportingHostFaultDomain();
    }
    // Power on always wins. Any other state is taken over only if no second host has the VM: with
    // two registrations, a local power off leaves the global state as it is, since the VM may run
    // on the other host.
    if ((vm->hostRegistrations.size() < 2 || p == Inv::poweredOn) && p != vm->globalPowerState) {
        note += "; global power state=" + Inv::ToString(p);
        vm->globalPowerState = p;
        notify = true;
    }
    if (!note.empty()) QUILLET_LOG(log, Level::Verbose, "Vm %1 localhost: %2", c.id, note);
}

// Applies another host's report. The count is taken before any registration changes, so it still
// includes the reporter. On Stop, removedFromHost decides whether the change is published.
VmStateApply::Step VmStateApply::RemotePowerState(VmPowerState p, bool clean) {
    const uint32_t count = vm->GetPowerOnCount();
    const bool leftWithHere = !vm->leftWithHost.empty() && vm->leftWithHost == hostId;
    // The mark serves one report: whatever that host says first about the VM uses it up.
    if (leftWithHere) vm->leftWithHost.clear();
    if (p == Inv::poweredOn) {
        // Done on every report of a running VM, also when the global state is already on, as this
        // is how a second host becomes known during a travin.
        inv.AddVmToHost(vm, hostId, c.moId);
        ReportingHostFaultDomain();
        if (vm->globalPowerState != Inv::poweredOn) {
            vm->globalPowerState = Inv::poweredOn;
            notify = true;
            c.unProtectReq = false;
        }
    } else if (p == Inv::poweredOff) {
        // The user stopped the only running instance, on the host that held it. With a count of 2
        // the VM would still run elsewhere and must stay protected.
        if (c.pwrStateReason.IsSet() && c.pwrStateReason.GetValue() == userAction && count == 1 &&
            vm->IsRegisteredOn(hostId) && vm->desireProtected && vm->vmType != Inv::ftSecondary) {
            QUILLET_LOG(log, Level::Verbose, "Requesting unprotect for vm %1 powered off by user on %2",
                        c.id, hostId);
            c.unProtectReq = true;
        }
        // After a clean stop, or while the VM runs on another host too, the reporter merely loses
        // its registration. With a count of 2 even an unclean power off is handled here, because
        // one instance goes on.
        if (clean || count > 1) {
            removedFromHost = false;
            if (found) {
                QUILLET_LOG(log, Level::Verbose,
                            "Removing vm %1 from host %2: cleanPowerOff=%3, powerOnCount=%4", c.id,
                            hostId, Bool(clean), count);
                // The removal can leave the record with another global state and fewer
                // registrations; the checks below look at that result.
                removedFromHost = inv.RemoveVmFromHost(c.id, hostId, false);
                if (leftWithHere && vm->hostRegistrations.empty() &&
                    vm->desireProtected && vm->globalPowerState == Inv::unknown) {
                    // The host list dropped this host with the VM, and the
                    // VM has been on no host since: its report that the VM
                    // is off is news, for the policies to restart it. Whether
                    // a user powered it off is told as it is restarted.
                    c.pwrState = Inv::unknown;
                    removedFromHost = true;
                } else if (c.pwrStateReason.IsSet() &&
                           c.pwrStateReason.GetValue() == qelPowerOff) {
                    // That host's agent stopped the VM to have it run
                    // elsewhere: news also where an off registration left
                    // here (the master's own, say) makes it off, not unknown.
                    if (vm->globalPowerState == Inv::unknown)
                        c.pwrState = Inv::unknown;
                    else if (vm->globalPowerState == Inv::poweredOff)
                        removedFromHost = true;
                }
            }
            return Step::Stop;
        }
        if (vm->globalPowerState != Inv::poweredOff) {
            // GetPowerOnCount is 0 whenever the global state is not on. A count of 1 must belong
            // to the reporter: if the VM is registered only on host C, an unclean power off from
            // host B says nothing about it and is ignored.
            if (count == 0 || (count == 1 && vm->IsRegisteredOn(hostId))) {
                QUILLET_LOG(log, Level::Verbose, "Vm %1 uncleanly powered off; alreadyCreated=%2",
                            c.id, Bool(found));
                if (count == 1) inv.RemoveVmFromHost(c.id, hostId, false);
                // The VM was not known before this report, so there is no loss to announce.
                if (!found) {
                    removedFromHost = false;
                    return Step::Stop;
                }
                // An unclean stop makes the state unknown rather than off. It is set after the
                // removal, so that it stands whatever the removal did to the field.
                vm->globalPowerState = Inv::unknown;
                notify = true;
            } else {
                QUILLET_LOG(log, Level::Verbose,
                            "Ignoring unclean power off change for vm %1: powerOnCount=%2", c.id,
                            count);
            }
        }
    } else if (p == Inv::unknown) {
        // With no second host running the VM, nothing contradicts the report, so the whole record
        // becomes unknown. With two or more, only the reporter's registration is dropped and the
        // global state stays.
        if (count < 2 && vm->globalPowerState != Inv::unknown) {
            QUILLET_LOG(log, Level::Verbose, "Vm %1 power state changed to %2", c.id,
                        Inv::ToString(Inv::unknown));
            vm->globalPowerState = Inv::unknown;
            // A copy, because RemoveVmFromHost takes entries out of the record's map and would
            // invalidate the iteration. The local host's registration is kept; its state comes
            // from local reports.
            const std::map<std::string, std::string> registrations = vm->hostRegistrations;
            for (const auto& [other, moId] : registrations)
                if (other != inv.GetLocalHostId()) inv.RemoveVmFromHost(c.id, other, false);
            notify = true;
        } else if (count >= 2) {
            QUILLET_LOG(log, Level::Verbose,
                        "Vm %1 is on %2 other host(s). Removing vm association with %3", c.id,
                        count, hostId);
            inv.RemoveVmFromHost(c.id, hostId, false);
        }
    }
    return Step::GoOn;
}

// Puts the reporter's fault domain into the change, replacing any it carried; MergeFaultDomain
// stores it later. The local host is looked up under its cluster id, and while that is empty the
// change is left alone.
void VmStateApply::ReportingHostFaultDomain() {
    std::string host = hostId == inv.GetLocalHostId() ? inv.GetClusterHostId() : hostId;
    if (!host.empty()) c.vmFaultDomainId = inv.GetFaultDomainOfHost(host);
}

void VmStateApply::MergeFaultDomain() {
    if (!c.vmFaultDomainId.IsSet()) return;
    if (vm->vmFaultDomainId.IsSet() && vm->vmFaultDomainId.GetValue() == c.vmFaultDomainId.GetValue())
        return;
    text += " vmFdId=" + c.vmFaultDomainId.GetValue();
    vm->vmFaultDomainId = c.vmFaultDomainId.GetValue();
    changed = true;
}

// During a travin two hosts report the same VM, and the one it is not running on may send values
// that would wipe its fault-tolerance setup. Such values are unset in the change and never reach
// the record. What passes is stored.
void VmStateApply::MergeFtFields() {
    if (c.ftState.IsSet() && c.ftState.GetValue() != vm->ftState) {
        const int32_t state = c.ftState.GetValue();
        const Inv::VmFtState ft = Inv::FtStateOf(state);
        // True if the reporter has no registration or the local view is set and not on.
        const bool notHere = !vm->IsRegisteredOn(hostId) ||
                             (vm->localPowerState.IsSet() &&
                              vm->localPowerState.GetValue() != Inv::poweredOn);
        if (vm->GetPowerOnCount() == 1 && ft == Inv::VmFtState::enabled && notHere) {
            QUILLET_LOG(log, Level::Info,
                        "Suppress enabled state from host %1, since the FT VM %2 is running "
                        "somewhere else",
                        hostId, c.id);
            c.ftState.Unset();
        } else if (UnderMigration() && ft == Inv::VmFtState::notConfigured) {
            QUILLET_LOG(log, Level::Info,
                        "Suppress nonConfigured state from host %1, since the FT VM %2 is under "
                        "travin",
                        hostId, c.id);
            c.ftState.Unset();
        } else {
            // Remembered so that a suppressed needSecondary does not count as a change by itself,
            // while changes found by earlier steps still do. The record keeps the state either
            // way.
            const bool before = changed;
            text += " ftState=" + Text(state);
            vm->ftState = state;
            changed = true;
            if (inv.IsFtMarked(c.id) && ft == Inv::VmFtState::needSecondary) {
                SuppressNeedSecondary();
                changed = before;
            }
        }
    }
    if (c.ftPaircfg.IsSet() && !c.ftPaircfg.Equals(vm->ftPairCfg)) {
        // A protection change does not replace a pair configuration already known; one is accepted
        // only where the record has none.
        if (protectionChanged && vm->ftPairCfg.IsSet()) {
            c.ftPaircfg.Unset();
        } else if (UnderMigration() && c.ftPaircfg.IsNull()) {
            QUILLET_LOG(log, Level::Info,
                        "Suppress (null) ftPaircfg state from host %1, since the FT VM %2 is under "
                        "travin",
                        hostId, c.id);
            c.ftPaircfg.Unset();
        } else {
            text += " ftPaircfg=" + Text(c.ftPaircfg);
            vm->ftPairCfg = c.ftPaircfg.ToOptional();
            changed = true;
        }
    }
    if (c.isCptFt.IsSet() && !(c.isCptFt == vm->isCptFt)) {
        text += " isCptFt=" + Bool(c.isCptFt.GetValue());
        vm->isCptFt = c.isCptFt.GetValue();
        changed = true;
    }
    if (c.type.IsSet() && c.type.GetValue() != vm->vmType) {
        const Inv::FtVmType type = c.type.GetValue();
        if (UnderMigration() && type == Inv::nonFt) {
            QUILLET_LOG(log, Level::Info,
                        "Suppress non-ft vmType change from host %1, since the FT VM %2 is under "
                        "travin",
                        hostId, c.id);
            c.type.Unset();
        } else {
            text += " vmType=" + Inv::ToString(type);
            // Comes after the pair and isCptFt merges on purpose: a change that makes the VM
            // non-FT leaves neither behind, even if it carried values for them.
            if (type == Inv::nonFt) {
                text += " noLongerFtVm";
                vm->ftPairCfg.Unset();
                vm->isCptFt.Unset();
            }
            vm->vmType = type;
            changed = true;
        }
    }
}

void VmStateApply::MergeOtherFields(bool& vnicResvDecreased) {
    // Null means that no reservation is given and is stored as 0. It counts as a change even if 0
    // is already stored, since only real values are compared.
    auto reservation = [&](const TriState<int64_t>& value, int64_t& stored, const char* name) {
        if (!value.IsSet() || (!value.IsNull() && value.GetValue() == stored)) return;
        text += std::string(name) + Text(value);
        stored = value.IsNull() ? 0 : value.GetValue();
        changed = true;
    };
    reservation(c.memRes, vm->memRes, " memRes=");
    reservation(c.cpuRes, vm->cpuRes, " cpuRes=");
    if (c.overhead.IsSet() && c.overhead.GetValue() != vm->overhead) {
        text += " overhead=" + Text(c.overhead.GetValue());
        vm->overhead = c.overhead.GetValue();
        changed = true;
    }
    // The flag separates a reported null map from one not mentioned. Pointers are compared, not
    // entries, so a map built anew is a change even with equal contents.
    if (c.dvsSwitchMapSet && c.dvsSwitchMap != vm->dvsSwitchMap) {
        text += " dvsSwitchMap=";
        if (c.dvsSwitchMap) text += Inv::DescribeEntries(*c.dvsSwitchMap);
        vm->dvsSwitchMap = Stored(c.dvsSwitchMap);
        changed = true;
    }
    if (c.vnicResInfoSet && c.vnicResInfo != vm->vnicResInfo) {
        // Must be computed before the new map is stored, as it needs the old reservations.
        vnicResvDecreased = ReservationsDecreased(c.vnicResInfo.get(), vm->vnicResInfo.get());
        text += " vnicResvDec=" + Bool(vnicResvDecreased) + " vnicResInfo=";
        if (c.vnicResInfo) text += Inv::DescribeEntries(*c.vnicResInfo);
        vm->vnicResInfo = Stored(c.vnicResInfo);
        changed = true;
    }
    if (c.numCpu.IsSet() && !(c.numCpu == vm->numCpu)) {
        text += " numCpu=" + Text(c.numCpu.GetValue());
        vm->numCpu = c.numCpu.GetValue();
        changed = true;
    }
    if (c.configuredMemoryMB.IsSet() &&
        static_cast<uint32_t>(c.configuredMemoryMB.GetValue()) != vm->configuredMemoryMB) {
        text += " configuredMemoryMB=" + Text(c.configuredMemoryMB.GetValue());
        vm->configuredMemoryMB = static_cast<uint32_t>(c.configuredMemoryMB.GetValue());
        changed = true;
    }
    MergeFaultDomain();
    // With a switch off, the fields behind it are neither stored nor counted as changes.
    const VmTextSwitches switches = VmTextSwitches::FromBuild();
    if (switches.fastUpgrade) {
        if (c.stmVMFailoverPreferredHostId.IsSet() &&
            !c.stmVMFailoverPreferredHostId.Equals(vm->stmVMFailoverPreferredHostId)) {
            text += " stmVMFailoverPreferredHostId=" + Text(c.stmVMFailoverPreferredHostId);
            vm->stmVMFailoverPreferredHostId = c.stmVMFailoverPreferredHostId.ToOptional();
            changed = true;
        }
        if (c.stmStartTimeUSecs.IsSet() && !c.stmStartTimeUSecs.Equals(vm->stmStartTimeUSecs)) {
            text += " stmStartTimeUSecs=" + Text(c.stmStartTimeUSecs);
            vm->stmStartTimeUSecs = c.stmStartTimeUSecs.ToOptional();
            changed = true;
        }
    }
    if (switches.pmemProtection && c.pmemFailoverEnabled.IsSet() &&
        c.pmemFailoverEnabled.GetValue() != vm->pmemFailoverEnabled) {
        text += " pMemFailoverEnabled=" + Bool(c.pmemFailoverEnabled.GetValue());
        vm->pmemFailoverEnabled = c.pmemFailoverEnabled.GetValue();
        changed = true;
    }
}

// Decides about publishing only; the record has been updated by now and stays so when the answer
// is false.
bool VmStateApply::Publish() {
    bool inaccessibleAllowed = false;
    if (vm->IsInaccessible()) {
        inaccessibleAllowed = inv.MaskCleanShutdownForInaccessibleVms();
        QUILLET_LOG(log, Level::Verbose, "%1 send notifications for inaccessible vm %2",
                    inaccessibleAllowed ? "Will" : "Will not", c.id);
    }
    // A VM whose connection state was never reported counts as connected.
    const bool connected =
        !vm->cnxState.IsSet() ||
        Inv::CnxStateOf(vm->cnxState.GetValue()) == Inv::VmCnxState::connected;
    // Holds back what the local host says of a VM it is not properly connected to. Other hosts'
    // reports, protection changes and the end of a power off by the agent pass regardless, and
    // inaccessible VMs pass if the inventory masks their clean shutdowns.
    if (!(connected || !local || protectionChanged || inaccessibleAllowed || wasPoweringOff)) {
        QUILLET_LOG(log, Level::Info, "Not sending notifications for invalid vm %1", c.id);
        return false;
    }
    // Applies even to a power state that is news; only a protection change gets past it.
    if (!protectionChanged && inv.IsStorageTravin(c.id)) {
        QUILLET_LOG(log, Level::Info, "Not sending notifications for storage travining vm %1", c.id);
        return false;
    }
    if (notify) return true;
    // A VM that is not running is news only when it went down uncleanly.
    if (vm->globalPowerState != Inv::poweredOn)
        return vm->cleanPwrOff.IsSet() && !vm->cleanPwrOff.GetValue();
    return changed;
}

// Gives null, after logging, if no change target is installed or it is of another type. The Apply
// methods turn that into false, so nothing is published.
VmChangeTarget* Installed(const char* what, const std::string& id) {
    auto* inventory = dynamic_cast<VmChangeTarget*>(Inv::GetChangeTarget());
    if (!inventory)
        QUILLET_LOG(InvtLogger(), Level::Error, "No inventory to apply the %1 of vm %2 to", what,
                    id);
    return inventory;
}

}  // namespace
}  // namespace Brix::Notifications

namespace Brix::Inventory {

// Fills only the fields the change left open, so what was just reported is never replaced by older
// values.
void FillFromInventory(Brix::Notifications::VmStateChange& c, const Vm& vm) {
    if (c.moId.empty()) c.moId = vm.localLumdMoId;
    if (!c.pwrState.IsSet()) c.pwrState = vm.globalPowerState;
    if (!c.ftState.IsSet()) c.ftState = vm.ftState;
    if (!c.type.IsSet()) c.type = vm.vmType;
    // A record without a pair is passed on as an explicit null, which tells the receiver that
    // there is none rather than that it was not reported. cleanPwrOff and agentVmType below follow
    // the same rule.
    if (!c.ftPaircfg.IsSet()) {
        if (vm.ftPairCfg.IsSet())
            c.ftPaircfg.Set(vm.ftPairCfg.GetValue());
        else
            c.ftPaircfg.SetNull();
    }
    if (!c.isCptFt.IsSet() && vm.isCptFt.IsSet()) c.isCptFt = vm.isCptFt.GetValue();
    if (!c.cleanPwrOff.IsSet()) {
        if (vm.cleanPwrOff.IsSet())
            c.cleanPwrOff.Set(vm.cleanPwrOff.GetValue());
        else
            c.cleanPwrOff.SetNull();
    }
    if (!c.memRes.IsSet()) c.memRes.Set(vm.memRes);
    if (!c.cpuRes.IsSet()) c.cpuRes.Set(vm.cpuRes);
    if (!c.overhead.IsSet()) c.overhead = vm.overhead;
    // The change shares the record's map. This is sound because maps are replaced and not edited.
    if (!c.dvsSwitchMapSet && vm.dvsSwitchMap) {
        c.dvsSwitchMapSet = true;
        c.dvsSwitchMap = vm.dvsSwitchMap;
    }
    if (!c.vnicResInfoSet && vm.vnicResInfo) {
        c.vnicResInfoSet = true;
        c.vnicResInfo = vm.vnicResInfo;
    }
    if (!c.numCpu.IsSet() && vm.numCpu.IsSet()) c.numCpu = vm.numCpu.GetValue();
    if (!c.configuredMemoryMB.IsSet())
        c.configuredMemoryMB = static_cast<int32_t>(vm.configuredMemoryMB);
    if (!c.vmFaultDomainId.IsSet() && vm.vmFaultDomainId.IsSet())
        c.vmFaultDomainId = vm.vmFaultDomainId.GetValue();
    if (!c.stmVMFailoverPreferredHostId.IsSet() && vm.stmVMFailoverPreferredHostId.IsSet())
        c.stmVMFailoverPreferredHostId.Set(vm.stmVMFailoverPreferredHostId.GetValue());
    if (!c.stmStartTimeUSecs.IsSet() && vm.stmStartTimeUSecs.IsSet())
        c.stmStartTimeUSecs.Set(vm.stmStartTimeUSecs.GetValue());
    if (!c.datastoresInUse) c.datastoresInUse = vm.datastoresInUse;
    if (!c.agentVmType.IsSet()) {
        if (vm.agentVmType.IsSet())
            c.agentVmType.Set(vm.agentVmType.GetValue());
        else
            c.agentVmType.SetNull();
    }
    if (!c.pmemFailoverEnabled.IsSet()) c.pmemFailoverEnabled = vm.pmemFailoverEnabled;
}

}  // namespace Brix::Inventory

namespace Brix::Notifications {

bool VmStateChange::Apply() {
    bool scratch = false;
    return Apply(scratch);
}

bool VmStateChange::Apply(bool& vnicResvDecreased) {
    // Set here already, so the caller gets a defined value even if there is no inventory to apply
    // to.
    vnicResvDecreased = false;
    VmChangeTarget* inventory = Installed("VM state change", id);
    return inventory && Apply(*inventory, vnicResvDecreased);
}

bool VmStateChange::Apply(VmChangeTarget& inventory, bool& vnicResvDecreased) {
    // A new object for each change, so no flag carries over from one application to the next.
    return VmStateApply(*this, inventory).Run(vnicResvDecreased);
}

bool VmHeartbeatStateChange::Apply() {
    VmChangeTarget* inventory = Installed("VM heartbeat change", vmId);
    return inventory && Apply(*inventory);
}

bool VmHeartbeatStateChange::Apply(VmChangeTarget& inventory) {
    Ref<Inv::Vm> vm = inventory.GetVmRef(vmId);
    // Unlike a VM state change, a heartbeat creates no record for an unknown VM.
    if (!vm) return false;
    std::string text;
    // Stored and logged, but not a reason to publish; the same holds for onlineStandby below.
    if (toolsStatus.IsSet() && !(vm->toolsStatus == toolsStatus)) {
        vm->toolsStatus = toolsStatus.GetValue();
        text += std::string("toolsStatus=") + ToolsStatusName(toolsStatus.GetValue());
    }
    // A heartbeat never reported counts as 0, gray. A first report of 0 is therefore no news,
    // while a first report of 1, green, is.
    const int32_t old = vm->guestHB.IsSet() ? vm->guestHB.GetValue() : 0;
    if (guestHB.IsSet() && !(vm->guestHB == guestHB)) {
        text += std::string(" guestHB=") + GuestHbName(guestHB.GetValue());
        vm->guestHB = guestHB.GetValue();
    }
    const int32_t now = vm->guestHB.IsSet() ? vm->guestHB.GetValue() : 0;
    guestHB = now;  // a heartbeat change always leaves carrying the guest heartbeat
    bool result = now != old;
    if (appHB.IsSet() && !(vm->appHB == appHB)) {
        // Read before the new value is stored. The first value ever seen is published but posts no
        // event, as there was no earlier state to change from.
        const bool hadOne = vm->appHB.IsSet();
        vm->appHB = appHB.GetValue();
        text += std::string(" appHB=") + AppHbName(appHB.GetValue());
        result = true;
        if (hadOne) {
            inventory.PostEvent(vmId, "com.tolvex.qvp.kelt.VmAppHealthMonitoringStateChangedEvent",
                                  "info", {{"status", AppHbName(appHB.GetValue())}});
            // 2 is appStatusRed, which posts the failure event in addition to the one for the
            // change.
            if (appHB.GetValue() == 2)
                inventory.PostEvent(vmId, "com.tolvex.qvp.kelt.VmHovaAppHeartbeatFailedEvent",
                                      "warning", {});
        }
    }
    if (guestKernelCrashed.IsSet() && !(vm->guestKernelCrashed == guestKernelCrashed)) {
        QUILLET_LOG(InvtLogger(), Level::Verbose,
                    "Vm %1 Updating inventory with new GuestKernelCrashed value %2", vmId,
                    Bool(guestKernelCrashed.GetValue()));
        text += " guestKernelCrashed=" + Bool(guestKernelCrashed.GetValue());
        vm->guestKernelCrashed = guestKernelCrashed.GetValue();
        result = true;
    }
    if (onlineStandby.IsSet() && !(vm->onlineStandby == onlineStandby)) {
        text += " onlineStandby=" + Bool(onlineStandby.GetValue());
        vm->onlineStandby = onlineStandby.GetValue();
    }
    if (!text.empty()) QUILLET_LOG(InvtLogger(), Level::Verbose, "Vm %1 changed %2", vmId, text);
    return result;
}

bool VmAppStateChange::Apply() {
    VmChangeTarget* inventory = Installed("VM application change", vmId);
    return inventory && Apply(*inventory);
}

bool VmAppStateChange::Apply(VmChangeTarget& inventory) {
    Ref<Inv::Vm> vm = inventory.GetVmRef(vmId);
    // A repeated state ends here, so neither the event nor the publishing happens twice.
    if (!vm || !appState.IsSet() || vm->appState == appState) return false;
    // Has to be tested before the assignment below, which would make every first report look like
    // a transition and post an event for it.
    if (vm->appState.IsSet())
        inventory.PostEvent(vmId, "com.tolvex.qvp.kelt.VmAppHealthStateChangedEvent", "info",
                              {{"state", AppStateName(appState.GetValue())}});
    vm->appState = appState.GetValue();
    QUILLET_LOG(InvtLogger(), Level::Verbose, "Vm %1 changed %2", vmId,
                std::string(" appState =") + AppStateName(appState.GetValue()));
    return true;
}

}  // namespace Brix::Notifications
