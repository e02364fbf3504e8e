/*
 * Carries one datastore change as text between processes and applies it to the inventory. Create
 * and Deserialize build a record from the text that Serialize writes, so the two must agree on
 * field order. Apply then works in two stages: a switch on the change type updates the stored
 * datastore, and the shared steps after it settle membership, accessibility and the reason for
 * inaccessibility. Apply also rewrites the record itself, so whoever passes it on must read its
 * fields after the call. The localAddNotified flag on the stored datastore links separate records,
 * pairing a local remove with an earlier add.
 */
#include "brix/public/DsStateChange.h"

#include "brix/qel/inventory/ChangeTarget.h"
#include "brix/qel/inventory/ChangeText.h"
#include "quillet/system/Logger.h"

namespace Brix::Notifications {

using Brix::Inventory::ChangeTextReader;
using Brix::Inventory::ChangeTextWriter;
using Brix::Inventory::InvtLogger;
namespace Level = Quillet::Service::Level;

bool DsStateChange::Create(const std::string& text, Quillet::Ref<DsStateChange>& out) {
    return Brix::Inventory::CreateFrom(text, out);
}

// The order of these writes is the text format, so a field added or moved here needs the same
// change in Deserialize. The host id, accessGenNo, membershipUuid and inaccessibleReason are not
// written, so they do not survive a round trip.
void DsStateChange::Serialize(std::string& out) const {
    ChangeTextWriter w(out);
    w.Glued(path);
    w.Opt(lumdMoId);
    w.Number(changeType);
    w.Opt(dsType);
    w.Opt(draloDsType);
    w.Opt(headPartitionPath);
    w.Opt(accessible);
}

// Fills the fields in place as it reads, so after a false return the leading ones may already be
// overwritten and the record should be dropped.
bool DsStateChange::Deserialize(const std::string& text) {
    ChangeTextReader r(text);
    Quillet::Service::Logger* log = InvtLogger();
    if (!r.String(path)) {
        QUILLET_LOG(log, Level::Error, "Error deserializing datastore path: %1 (%2)",
                    path, text);
        return false;
    }
    if (!r.Opt(lumdMoId)) {
        QUILLET_LOG(log, Level::Error,
                    "Error deserializing datastore lumdMoId: %1 (%2), ignore update",
                    lumdMoId.IsSet() ? lumdMoId.GetValue() : std::string("<unset>"),
                    text);
        return false;
    }
    if (!r.Number(changeType)) {
        QUILLET_LOG(log, Level::Error, "Invalid input stream: changeType");
        return false;
    }
    // A type from a newer or faulty peer would make the record mean nothing
    // that the inventory knows how to apply.
    if (changeType < RemovedFromCluster || changeType > Updated) {
        QUILLET_LOG(log, Level::Error,
                    "Invalid datastore change type %1 for %2, ignore update", changeType,
                    path);
        return false;
    }
    // Unlike the fields around them, these two do not cause the record to be refused when their
    // read fails.
    r.Opt(dsType);
    r.Opt(draloDsType);
    if (!r.Opt(headPartitionPath)) {
        QUILLET_LOG(
            log, Level::Error,
            "Error deserializing datastore headPartitionPath: %1 (%2), ignore update",
            headPartitionPath.IsSet() ? headPartitionPath.GetValue() : std::string(),
            text);
        return false;
    }
    // The optional is read by hand as a presence flag followed by its value. Text that ends before
    // the flag, or holds a false one, still gives a valid record, with accessible left as it was.
    bool set = false;
    if (!r.Number(set) || !set) return true;
    bool value = false;
    if (r.Number(value)) accessible = value;
    return true;
}

}  // namespace Brix::Notifications

namespace Brix::Notifications {

namespace {

const char* const kAllZeroUuid = "00000000-0000-0000-0000-000000000000";

std::string OrUnset(const Quillet::Optional<std::string>& value) {
    return value.IsSet() ? value.GetValue() : std::string("<unset>");
}

// An unset value does not count as all zero, so callers that need a real, non-zero id must test
// IsSet as well.
bool IsAllZero(const Quillet::Optional<std::string>& value) {
    return value.IsSet() && value.GetValue() == kAllZeroUuid;
}

// The record's number as the stored record keeps it (unsigned there).
Quillet::Optional<uint32_t> AsStored(const Quillet::Optional<int32_t>& value) {
    // Unset stays unset rather than becoming 0. A signed -1 becomes 4294967295, the same
    // conversion used when the number is stored, so the two compare equal.
    if (!value.IsSet()) return {};
    return static_cast<uint32_t>(value.GetValue());
}

}  // namespace

bool DsStateChange::Apply() {
    return Brix::Inventory::ApplyToInstalled(
        [this](Brix::Inventory::ChangeTarget& inventory) { return Apply(inventory); },
        "datastore", path);
}

// Returns whether the record should go further. False only holds the record back: apart from an
// invalid type, the inventory has been updated by then all the same.
bool DsStateChange::Apply(Brix::Inventory::ChangeTarget& inventory) {
    Quillet::Service::Logger* log = InvtLogger();
    const std::string localHost = inventory.GetLocalHostId();
    const bool isMaster = inventory.GetClusterState() == Brix::ClusterInfo::Master;
    const bool zez = inventory.IsZezSupported();
    // An empty hostId means that this host reported the change; the reporter is then the local
    // host id.
    const bool local = hostId.empty();
    const std::string reporter = local ? localHost : hostId;
    bool suppress = false;
    const char* action = "";

    switch (changeType) {
        case Removed:
        case RemovedFromCluster: {
            action = "remove";
            if (local) {
                Quillet::Ref<Brix::Inventory::Datastore> ds =
                    inventory.GetDatastore(path);
                if (!ds) {
                    QUILLET_LOG(log, Level::Error,
                                "Failed to get datastore object for ds: %1", path);
                } else if (!ds->localAddNotified) {
                    QUILLET_LOG(
                        log, Level::Info,
                        "Datastore %1 had a suppressed ADD that was not notified, "
                        "suppressing remove",
                        path);
                    // A remove is held back when its add was, so that listeners do not hear of the
                    // loss of a datastore they were never told about. The flag is checked before
                    // the removal below, after which the path may no longer resolve.
                    suppress = true;
                } else {
                    QUILLET_LOG(log, Level::Verbose,
                                "Resetting localAddNotified flag to false for %1", path);
                    ds->localAddNotified = false;
                }
            }
            // The removal must stay the left operand: with isMaster first, the short circuit would
            // skip it on every host but the master. Only the master widens the change to
            // RemovedFromCluster.
            if (inventory.RemoveDatastoreFromHost(path, reporter) && isMaster)
                changeType = RemovedFromCluster;
            break;
        }
        case Added: {
            action = "add";
            Quillet::Ref<Brix::Inventory::Datastore> ds(
                new Brix::Inventory::Datastore(path));
            ds->hosts.insert(reporter);
            if (lumdMoId.IsSet()) ds->lumdMoId = lumdMoId.GetValue();
            ds->dsType = static_cast<uint32_t>(dsType.GetValueOr(NotSupported));
            if (draloDsType.IsSet()) {
                ds->draloDsType = static_cast<uint32_t>(draloDsType.GetValue());
                QUILLET_LOG(log, Level::Verbose, "Set DraloDsType %1 for datastore %2",
                            draloDsType.GetValue(), path);
            }
            ds->headPartitionPath = headPartitionPath;
            std::vector<Quillet::Ref<Brix::Inventory::Datastore>> list{ds};
            inventory.AddDatastoresToHost(list, reporter);
            // The flag goes on the object the list holds after the call, which need not be the ds
            // built above.
            if (local && !list.empty() && list.front()) {
                Brix::Inventory::Datastore& stored = *list.front();
                // A disabled datastore is still added to the inventory, but its add is not passed
                // on. With the flag false, a later local remove is held back too.
                if (inventory.IsDatastoreDisabled(path)) {
                    suppress = true;
                    if (stored.localAddNotified) {
                        QUILLET_LOG(log, Level::Error,
                                    "Resetting localAddNotified flag to false for %1",
                                    path);
                        stored.localAddNotified = false;
                    }
                } else {
                    QUILLET_LOG(log, Level::Verbose,
                                "Setting localAddNotified flag to true for %1", path);
                    stored.localAddNotified = true;
                }
            }
            break;
        }
        case Locked:
        case Unlocked: {
            const bool lock = changeType == Locked;
            Quillet::Ref<Brix::Inventory::Datastore> ds = inventory.GetDatastore(path);
            // Only the master changes the locked state, whereas a local report of either kind
            // clears lockedRemotely on any host.
            if (ds && ds->locked != lock && isMaster) {
                QUILLET_LOG(log, Level::Verbose,
                            lock ? "%1 reported datastore %2 is now locked"
                                 : "%1 reported datastore %2 is now unlocked",
                            reporter, path);
                ds->locked = lock;
            }
            if (ds && local) ds->lockedRemotely = false;
            break;
        }
        case Disabled:
            action = "disable";
            break;
        case LockedRemotely:
        case LockError: {
            action = changeType == LockedRemotely ? "locked remotely" : "locked error";
            // An error says nothing of who holds the lock.
            Quillet::Ref<Brix::Inventory::Datastore> ds = inventory.GetDatastore(path);
            if (ds && local) ds->lockedRemotely = changeType == LockedRemotely && isMaster;
            break;
        }
        case Enabled: {
            Quillet::Ref<Brix::Inventory::Datastore> ds = inventory.GetDatastore(path);
            // When this host has the datastore, enabling it is passed on as an add, filled from
            // the stored state because the record itself need not carry it. Setting
            // localAddNotified lets the matching remove through later.
            if (ds && ds->hosts.count(localHost)) {
                if (zez) draloDsType = static_cast<int32_t>(ds->draloDsType);
                changeType = Added;
                accessible = ds->accessibleHosts.count(localHost) != 0;
                lumdMoId = ds->lumdMoId;
                QUILLET_LOG(
                    log, Level::Info,
                    "%1 reported datastore %2 (lumdMoId %3) enabled. Treat as ADD ",
                    reporter, path, ds->lumdMoId);
                ds->localAddNotified = true;
            } else {
                action = "enable";
                suppress = true;
            }
            break;
        }
        case Updated: {
            // Only the passing on is held back for a disabled datastore; its stored state is still
            // brought up to date below.
            if (local) suppress = inventory.IsDatastoreDisabled(path);
            Quillet::Ref<Brix::Inventory::Datastore> ds = inventory.GetDatastore(path);
            if (draloDsType.IsSet() && ds &&
                ds->draloDsType != static_cast<uint32_t>(draloDsType.GetValue()))
                ds->draloDsType = static_cast<uint32_t>(draloDsType.GetValue());
            break;
        }
        default:
            // Deserialize refuses other types; a record built in process with
            // one is not let through.
            QUILLET_LOG(log, Level::Error,
                        "Invalid datastore change type %1 for %2, suppressed", changeType,
                        path);
            return false;
    }

    if (*action)
        QUILLET_LOG(log, Level::Verbose, "Processing %1 update for %2 (%3) from %4",
                    action, path, OrUnset(lumdMoId), reporter);

    // Looked up afresh because the switch may have added or removed the datastore. Null here skips
    // every step that touches stored state.
    Quillet::Ref<Brix::Inventory::Datastore> ds = inventory.GetDatastore(path);
    // A difference in either the generation number or the membership id is enough to enter. The
    // stored values are overwritten only at the end of the block, since the tests inside compare
    // old with new.
    if (zez && ds &&
        !(AsStored(accessGenNo) == ds->accessGenNo &&
          membershipUuid == ds->membershipUuid)) {
        draloVmAccessibility = true;
        if (ds->draloDsType == DraloRemote) {
            // Acts on the step from another membership id to the all-zero one. The opposite step,
            // from all zero to a real id, makes the datastore accessible again. Both only set the
            // record's accessible field; the host set is changed further down.
            if (IsAllZero(membershipUuid) && !(membershipUuid == ds->membershipUuid)) {
                QUILLET_LOG(log, Level::Verbose,
                            "APD detected for remote Dralo Datastore %1", path);
                inaccessibleReason.Set("AllPathsDown_Timeout");
                accessible = false;
            }
            if (IsAllZero(ds->membershipUuid) && membershipUuid.IsSet() &&
                !IsAllZero(membershipUuid))
                accessible = true;
        } else if (ds->draloDsType == DraloLocal) {
            if (isMaster) {
                QUILLET_LOG(log, Level::Verbose, "Host %1 changed DraloVmAccessibility",
                            reporter);
            } else {
                QUILLET_LOG(log, Level::Trivia,
                            "Ignoring host %1 DraloVmAccessibility change: slave",
                            reporter);
                // Only the flag is withdrawn on a host that is not the master; the new number and
                // id are still stored below.
                draloVmAccessibility = false;
            }
        }
        if (accessGenNo.IsSet()) {
            QUILLET_LOG(log, Level::Verbose, "Setting Dralo accessGenNo %1 for ds : %2",
                        accessGenNo.GetValue(), path);
            ds->accessGenNo = static_cast<uint32_t>(accessGenNo.GetValue());
        }
        if (membershipUuid.IsSet()) {
            QUILLET_LOG(log, Level::Verbose,
                        "Setting Dralo membershipUUID %1 for ds : %2",
                        membershipUuid.GetValue(), path);
            ds->membershipUuid = membershipUuid.GetValue();
        }
    }

    bool accessChanged = false;
    // Compares the reporter's presence in the set with the wanted state, so only a real change
    // counts. For example, a reporter already in the set (count 1) with accessible true gives
    // equal sides and nothing happens.
    if (accessible.IsSet() && ds &&
        (ds->accessibleHosts.count(reporter) != 0) != accessible.GetValue()) {
        if (accessible.GetValue()) {
            QUILLET_LOG(log, Level::Info, "Datastore (%1) is accessible to %2.", path,
                        reporter);
            ds->accessibleHosts.insert(reporter);
        } else {
            QUILLET_LOG(log, Level::Info, "Datastore (%1) is inaccessible to %2.", path,
                        reporter);
            ds->accessibleHosts.erase(reporter);
        }
        accessChanged = true;
    }

    bool reasonStored = false;
    if (inaccessibleReason.IsSet() && ds) {
        // A reason equal to the stored one is dropped from the record so that it is not announced
        // again. Null is distinct from unset: it is a reported value, and is stored through
        // ToOptional.
        if (inaccessibleReason.Equals(ds->inaccessibleReason)) {
            inaccessibleReason.Unset();
        } else {
            const std::string shown =
                inaccessibleReason.IsNull() ? "null" : inaccessibleReason.GetValue();
            QUILLET_LOG(log, Level::Info,
                        "Datastore (%1) has inaccessibleReason %2 for %3.", path, shown,
                        reporter);
            ds->inaccessibleReason = inaccessibleReason.ToOptional();
            reasonStored = true;
        }
    }

    // An update that changed neither access nor reason does not repeat the accessible state. Other
    // types keep it, so an Enabled record turned into Added still carries the value copied from
    // the inventory. A new reason also keeps it, even when access itself was unchanged.
    if (!accessChanged && !reasonStored && changeType == Updated) {
        QUILLET_LOG(log, Level::Info, "Unset _accessible for datastore (%1).", path);
        accessible.Unset();
    }
    return !suppress;
}

}  // namespace Brix::Notifications
