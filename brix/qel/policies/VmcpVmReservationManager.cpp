/*
 * Keeps the master's book of capacity reservations for VMs. A request is recorded in _requests,
 * waits in _pendingRequests for the batch timer, and goes to placement through HandOver; the
 * outcome comes back as a recommendation, which creates an entry in _reservations, or as a
 * failure, which drops the request. Both outcomes fill per-host results in the form that
 * SendReservationResults delivers. Reservations end by cancellation, by expiry, or when VM or host
 * changes make them pointless. _lock guards the maps and flags, and of the _deps callbacks only
 * clock is called while it is held.
 */
#include "brix/qel/policies/VmcpVmReservationManager.h"

#include <exception>

#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Vmcp {

Quillet::Service::Logger* GetVmcpLogger() {
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "Vmcp");
        return made;
    }();
    return logger;
}

namespace {

Quillet::Service::Logger* Log() { return GetVmcpLogger(); }

// Times are in microseconds: kBatchUs is 30 * 1000000, and dividing it by kUs gives the 30 seconds
// that the log prints.
constexpr int64_t kUs = 1000000;
constexpr int64_t kBatchUs = 30 * kUs;
constexpr int64_t kDuplicateWindowUs = 300 * kUs;
constexpr int64_t kLifetimeUs = 180 * kUs;
constexpr int64_t kRecheckUs = 10 * kUs;
constexpr uint32_t kMaster = 3;
constexpr uint32_t kLive = 0;

// Groups answers by requesting host, creating a host's result on its first entry. The map belongs
// to the caller, so this needs no lock of its own.
void Append(ReservationResults& results, const std::string& host, const std::string& vm,
            int32_t value, int64_t issueTime) {
    Ref<VmReservationResult>& result = results[host];
    if (!result) result = new VmReservationResult;
    result->entries.push_back({vm, static_cast<VmReservationResult::ResultValue>(value), issueTime});
}

}  // namespace

bool VmcpVmReservationManagerImpl::IsReservationPlacement(const std::string& typeName) {
    return typeName == "VmReservation" || typeName == "FtReserveSecondary" ||
           typeName == "FtReserveFailover";
}

void VmcpVmReservationManagerImpl::SetClusterState(uint32_t state) {
    std::lock_guard<std::mutex> lock(_lock);
    const bool master = state == kMaster;
    // Only the step into mastership wipes the book; being told "master" again must not lose live
    // reservations. _handOverScheduled is left alone because a batch timer may still be running:
    // HandOver clears the flag when it fires, and requests arriving before then travel with that
    // batch.
    if (master && !_isMaster) {
        _reservations.clear();
        _requests.clear();
        _pendingRequests.clear();
        _cleanupScheduled = false;
    }
    _isMaster = master;
}

// The caller must hold _lock, which is not recursive. The result speaks of the reservation alone:
// dropping a request that had no reservation yet returns false. An entry in _pendingRequests may
// stay behind, since HandOver skips VMs that have no request.
bool VmcpVmReservationManagerImpl::CancelLocked(const std::string& vm) {
    if (_requests.erase(vm))
        QUILLET_LOG(Log(), Level::Verbose, "Remove VM reservation request: %1", vm);
    if (!_reservations.erase(vm)) return false;
    QUILLET_LOG(Log(), Level::Verbose, "Cancel VM reservation: %1", vm);
    return true;
}

bool VmcpVmReservationManagerImpl::CancelReservation(const std::string& vm) {
    std::lock_guard<std::mutex> lock(_lock);
    return CancelLocked(vm);
}

// Sorts each requested VM into one of three cases: answer at once from a matching reservation,
// ignore because the same request is still in progress, or record it as new and queue it for the
// next batch. Answers are collected under the lock and sent after it is released, because
// SendReservationResults may take _lock itself.
void VmcpVmReservationManagerImpl::ProcessVmReservationRequest(
    const std::map<std::string, int32_t>& requests, const std::string& host, int64_t issueTime) {
    ReservationResults answers;
    bool scheduleBatch = false;
    {
        std::lock_guard<std::mutex> lock(_lock);
        if (!_isMaster) return;
        bool anyNew = false;
        for (const auto& [vm, type] : requests) {
            if (!IsReservationType(type)) {
                QUILLET_LOG(Log(), Level::Error,
                            "A reservation request with invalid type %1 for vm %2. Ignore", type, vm);
                continue;
            }
            QUILLET_LOG(Log(), Level::Verbose, "A reservation request with type %1 for vm %2.", type,
                        vm);
            auto stored = _requests.find(vm);
            // An empty host matches whatever request is stored, at any age. Otherwise the host
            // must agree and the new issue time may be at most 300 s later: with 1000000000
            // stored, 1300000000 is still a repeat and 1300000001 is a new request. Repeats that
            // are answered or ignored do not refresh the stored time, so the window runs from the
            // request that was recorded.
            const bool same = stored != _requests.end() &&
                              (host.empty() || (stored->second.host == host &&
                                                issueTime - stored->second.issueTime <=
                                                    kDuplicateWindowUs));
            if (same) {
                auto reservation = _reservations.find(vm);
                if (reservation != _reservations.end() && reservation->second.type == type) {
                    QUILLET_LOG(Log(), Level::Info,
                                "Return existing result for reservation request type %1 for vm %2 "
                                "from host %3",
                                type, vm, host);
                    // The answer carries the issue time of the repeat, not the stored one, so the
                    // requester gets back the time it has just sent.
                    Append(answers, stored->second.host, vm, VmReservationResult::RESOURCE_RESERVED,
                           issueTime);
                    continue;
                }
                // Without a reservation the first request is still under way, so the repeat is
                // dropped even if it names another type. A reservation of another type falls
                // through instead and is replaced below.
                if (reservation == _reservations.end()) {
                    QUILLET_LOG(Log(), Level::Info,
                                "A reservation request type for vm %1 is being processed. Ignore "
                                "the incoming for type %2",
                                vm, type);
                    continue;
                }
            }
            // Clears any older reservation and request first, so that the VM is never booked under
            // two types. Writing to _pendingRequests overwrites an entry still waiting there, and
            // placement sees only the latest type.
            CancelLocked(vm);
            _requests[vm] = {host, issueTime, static_cast<PlacementType>(type)};
            _pendingRequests[vm] = static_cast<PlacementType>(type);
            anyNew = true;
        }
        // One timer serves the whole batch: requests arriving 0, 10 and 29 s after the first all
        // leave at 30 s.
        if (anyNew && !_handOverScheduled) {
            QUILLET_LOG(Log(), Level::Verbose, "Schedule _reservationRequestCallback in %1 seconds",
                        kBatchUs / kUs);
            _handOverScheduled = scheduleBatch = true;
        }
    }
    // The callback holds a bare this, so the manager has to be alive when the timer fires.
    if (scheduleBatch) _deps.scheduleTimer(kBatchUs, [this] { HandOver(); });
    if (!answers.empty()) SendReservationResults(answers);
}

void VmcpVmReservationManagerImpl::HandOver() {
    std::map<std::string, PlacementType> batch;
    {
        std::lock_guard<std::mutex> lock(_lock);
        // Cleared before the master check; if it stayed set after a lost mastership, no later
        // request could start a batch timer again.
        _handOverScheduled = false;
        if (!_isMaster) return;
        // A request may have been cancelled during the wait, for example because its host went
        // away. Such VMs are left out, so no capacity is sought for them.
        for (const auto& [vm, type] : _pendingRequests)
            if (_requests.count(vm)) batch[vm] = type;
        _pendingRequests.clear();
    }
    if (!batch.empty() && _deps.addVmsToPlace) _deps.addVmsToPlace(batch);
}

// Books a reservation when placement has found a host. The VM must have a request of the same type
// and no reservation yet; anything else is logged and skipped without an answer. The request stays
// in _requests afterwards: repeats are answered from it, and the VM and host change handlers find
// the reservation through it.
void VmcpVmReservationManagerImpl::ProcessRecommendation(const std::string& vm,
                                                         const std::string& host,
                                                         const std::string& typeName,
                                                         ReservationResults& results) {
    if (!IsReservationPlacement(typeName)) return;
    QUILLET_LOG(Log(), Level::Verbose, "Add reservation: Vm = %1, Host = %2, type = %3", vm, host,
                typeName);
    // The last arm needs no test of its own because IsReservationPlacement has let only three
    // names through.
    const PlacementType type = typeName == "VmReservation"        ? VmReservation
                               : typeName == "FtReserveSecondary" ? FtReserveSecondary
                                                                  : FtReserveFailover;
    bool scheduleCleanup = false;
    {
        std::lock_guard<std::mutex> lock(_lock);
        if (_reservations.count(vm)) {
            QUILLET_LOG(Log(), Level::Error, "There is already a reservation for VM %1. skip", vm);
            return;
        }
        auto request = _requests.find(vm);
        if (request == _requests.end()) {
            QUILLET_LOG(Log(), Level::Verbose, "Can't find the reservation request for VM %1. skip",
                        vm);
            return;
        }
        if (request->second.type != type) {
            QUILLET_LOG(Log(), Level::Info,
                        "The type of reservation request %1 is different from the original type "
                        "%2 for VM %3. skip",
                        request->second.type, type, vm);
            return;
        }
        _reservations[vm] = {_deps.clock(), host, type};
        QUILLET_LOG(Log(), Level::Verbose, "Add VM reservation: VM %1 host %2 type %3", vm, host,
                    type);
        // The first reservation starts the cleanup timer and later ones rely on it, as
        // CleanUpExpiredReservations keeps rescheduling itself while entries remain.
        if (!_cleanupScheduled) _cleanupScheduled = scheduleCleanup = true;
        // The answer goes to the host that asked, taken from the request; the parameter host is
        // where the capacity is held, and the two may differ.
        Append(results, request->second.host, vm, VmReservationResult::RESOURCE_RESERVED,
               request->second.issueTime);
    }
    if (scheduleCleanup) _deps.scheduleTimer(kLifetimeUs, [this] { CleanUpExpiredReservations(); });
}

// Answers a request that placement could not satisfy and then forgets it. As in
// ProcessRecommendation, a missing request or a different type means the outcome belongs to
// something no longer wanted, and no answer is added.
void VmcpVmReservationManagerImpl::ProcessFailedReservationRequest(
    const std::string& vm, int32_t type, bool invalidRequest, bool resourcesUnknown,
    const Inventory::Vm* record, const Inventory::Vm* partner, ReservationResults& results) {
    if (!IsReservationType(type)) return;
    std::lock_guard<std::mutex> lock(_lock);
    auto request = _requests.find(vm);
    if (request == _requests.end()) {
        QUILLET_LOG(Log(), Level::Error, "Can't find the request entry for VM %1. skip", vm);
        return;
    }
    if (request->second.type != type) {
        QUILLET_LOG(Log(), Level::Info,
                    "The request entry has a diferent reservation type (%1) from the original type "
                    "%2 for VM %3. skip",
                    request->second.type, type, vm);
        return;
    }
    const bool primary = record && record->vmType == Inventory::ftPrimary;
    const bool secondary = record && record->vmType == Inventory::ftSecondary;
    QUILLET_LOG(Log(), Level::Verbose,
                "Reservation request for %1VM (%2) did not get recommendation Primary:%3 "
                "Secondary:%4",
                primary || secondary ? "FT-" : "", vm, primary, secondary);
    // An invalid request outranks unknown resources: with both flags set the answer is
    // INVALID_REQUEST, and with neither it is NO_RESOURCE.
    int32_t value = invalidRequest     ? VmReservationResult::INVALID_REQUEST
                    : resourcesUnknown ? VmReservationResult::UNKNOWN_RESOURCE
                                       : VmReservationResult::NO_RESOURCE;
    if (!invalidRequest && primary && partner) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "FT Primary VM (%1); ftPairVm:%2 VmComponentHealthStatus:%3", vm, partner->id,
                    partner->componentHealthy);
        // A running FT pair whose secondary is healthy goes on there: the
        // primary needs no capacity of its own.
        if (Inventory::FtStateOf(record->ftState) == Inventory::VmFtState::running &&
            partner->componentHealthy) {
            QUILLET_LOG(Log(), Level::Info,
                        "FT Primary VM (%1) modified to have resource; ftPairVm:%2 "
                        "VmComponentHealthStatus:%3",
                        vm, partner->id, partner->componentHealthy);
            // Only the answer changes: nothing is added to _reservations, so this VM has no entry
            // to expire and does not appear in GetReservations.
            value = VmReservationResult::RESOURCE_RESERVED;
        }
    }
    QUILLET_LOG(Log(), Level::Verbose, "Failed reservation request for Vm %1 type %2 with result %3",
                vm, type, value);
    Append(results, request->second.host, vm, value, request->second.issueTime);
    // Erasing the request lets the host try again at once; if it stayed, a repeat within 300 s
    // would be ignored as still being processed.
    _requests.erase(request);
}

// Delivers each host's result, locally for an empty host or this agent's own id and as serialized
// text otherwise. It must be called without _lock, which it takes itself when a slave turns out to
// be gone.
void VmcpVmReservationManagerImpl::SendReservationResults(const ReservationResults& results) {
    const std::string me = _deps.myHostId ? _deps.myHostId() : std::string();
    for (const auto& [host, result] : results) {
        if (!result) continue;
        if (host.empty() || host == me) {
            if (_deps.deliverLocally) _deps.deliverLocally(*result);
            continue;
        }
        std::string text;
        result->Serialize(text);
        bool sent = false;
        try {
            sent = _deps.sendToSlave && _deps.sendToSlave(host, text);
            if (sent) QUILLET_LOG(Log(), Level::Verbose, "Sent reservation result to slave %1", host);
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Error,
                        "Failed to send reservation result to slave %1, %2 - The slave will attempt "
                        "another request",
                        host, e.what());
            // An exception counts as a passing failure: the book is left as it is, so a granted
            // reservation can still be reported when the slave asks again.
            continue;
        }
        if (sent) continue;
        std::string vms;
        // Reached when the send reported false without throwing. Nobody is left to use the
        // capacity, so the VMs in this result are cancelled. The lock lasts until the end of this
        // loop pass, and the next host is sent to without it.
        std::lock_guard<std::mutex> lock(_lock);
        for (const auto& entry : result->entries) {
            CancelLocked(entry.vmId);
            vms += entry.vmId + " ";
        }
        QUILLET_LOG(Log(), Level::Warning,
                    "Slave %1 is no longer present - reservation result is aborted for VMs %2", host,
                    vms);
    }
}

// Drops reservations that have reached 180 s, together with their requests, and runs again every
// 10 s while any remain. An entry can therefore outlive its limit by a few seconds: with checks at
// 180, 190 and so on, one made at 105 s is kept at 280 s, aged 175 s, and goes at 290 s, aged 185
// s.
void VmcpVmReservationManagerImpl::CleanUpExpiredReservations() {
    bool removed = false, again = false;
    {
        std::lock_guard<std::mutex> lock(_lock);
        const int64_t now = _deps.clock();
        for (auto it = _reservations.begin(); it != _reservations.end();) {
            if (now - it->second.created < kLifetimeUs) {
                ++it;
                continue;
            }
            QUILLET_LOG(Log(), Level::Info, "Remove expired reservation for VM %1", it->first);
            if (_requests.erase(it->first))
                QUILLET_LOG(Log(), Level::Verbose, "Remove VM reservation request: %1", it->first);
            it = _reservations.erase(it);
            removed = true;
        }
        again = !_reservations.empty();
        // Stays true while a recheck is due, so ProcessRecommendation starts no second timer; once
        // the map is empty, the next reservation starts a fresh 180 s one.
        _cleanupScheduled = again;
    }
    if (again) _deps.scheduleTimer(kRecheckUs, [this] { CleanUpExpiredReservations(); });
    // The freed capacity may let waiting VMs through.
    if (removed && _deps.reevaluateCapacity) _deps.reevaluateCapacity();
}

// Cancels for VMs that were removed, lost protection or were powered on away from the requesting
// host. It works in three steps, copying the requesting hosts under the lock, judging the changes
// without it because getVm is called there, and cancelling under it again.
void VmcpVmReservationManagerImpl::HandleVmStateChanges(
    const std::vector<Ref<Notifications::VmStateChange>>& changes) {
    std::set<std::string> marked;
    std::unordered_map<std::string, std::string> hosts;
    {
        std::lock_guard<std::mutex> lock(_lock);
        if (!_isMaster) return;
        for (const auto& change : changes)
            if (change) {
                auto request = _requests.find(change->id);
                if (request != _requests.end()) hosts[change->id] = request->second.host;
            }
    }
    const std::string me = _deps.myHostId ? _deps.myHostId() : std::string();
    for (const auto& change : changes) {
        if (!change || !hosts.count(change->id)) continue;
        const std::string& vm = change->id;
        // The tests run in order of weight, and an unset field decides nothing: a change that sets
        // only pwrState to powered on goes straight to the inventory check.
        if (change->removed.GetValueOr(false)) {
            QUILLET_LOG(Log(), Level::Verbose, "Remove reservation for non-existing VM %1", vm);
            marked.insert(vm);
        } else if (change->desireProtected.IsSet() && !change->desireProtected.GetValue()) {
            QUILLET_LOG(Log(), Level::Verbose, "Remove reservation for unprotected VM %1", vm);
            marked.insert(vm);
        } else if (change->pwrState.IsSet() && change->pwrState.GetValue() == Inventory::poweredOn) {
            Ref<Inventory::Vm> record = _deps.getVm ? _deps.getVm(vm) : Ref<Inventory::Vm>();
            if (!record) {
                QUILLET_LOG(Log(), Level::Verbose, "Igore non-existing VM %1", vm);
                continue;
            }
            std::string host = hosts[vm];
            // Requests name this agent by myHostId, while the inventory record is asked about
            // localHostId, so the id is translated before the comparison.
            if (host == me) host = _deps.localHostId;
            if (!record->IsRegisteredOn(host)) {
                QUILLET_LOG(Log(), Level::Verbose,
                            "Remove reservation for VM %1 because it is not running on the host "
                            "that sent the original request: %2 ",
                            vm, host);
                marked.insert(vm);
            }
        }
    }
    std::lock_guard<std::mutex> lock(_lock);
    for (const std::string& vm : marked) CancelLocked(vm);
}

// Cancels everything asked for by hosts that are no longer live or were removed. The match is on
// the requesting host: for a request from h1 with capacity held on h2, it is h1's departure that
// counts here.
void VmcpVmReservationManagerImpl::HandleHostStateChanges(
    const std::vector<Ref<Notifications::HostStateChange>>& changes) {
    std::set<std::string> gone;
    for (const auto& change : changes) {
        if (!change) continue;
        if (change->state.IsSet() && change->state.GetValue() != kLive) {
            QUILLET_LOG(Log(), Level::Verbose, "Canceling VM reservation for non-live host %1",
                        change->hostId);
            gone.insert(change->hostId);
        }
        if (change->removed) {
            QUILLET_LOG(Log(), Level::Verbose, "Canceling VM reservation for removed host %1",
                        change->hostId);
            gone.insert(change->hostId);
        }
    }
    std::lock_guard<std::mutex> lock(_lock);
    if (!_isMaster || gone.empty()) return;
    for (auto it = _requests.begin(); it != _requests.end();) {
        if (!gone.count(it->second.host)) {
            ++it;
            continue;
        }
        QUILLET_LOG(Log(), Level::Verbose, "Remove VM reservation request for VM %1 from host %2",
                    it->first, it->second.host);
        // Erased directly rather than through CancelLocked, which would remove the request by key
        // and leave the loop's iterator invalid.
        _reservations.erase(it->first);
        it = _requests.erase(it);
    }
}

// Releases reservations for VMs that are about to be placed, so that their capacity is not counted
// beside the placement itself. VMs whose reservation is being redeemed by the matching real
// placement are also added to canceled; the set is only added to, never cleared.
void VmcpVmReservationManagerImpl::CancelReservationsForPlacement(
    const std::map<std::string, int32_t>& placements, std::set<std::string>& canceled) {
    {
        std::lock_guard<std::mutex> lock(_lock);
        // With nothing reserved there is nothing to cancel, and the inventory reads are spared.
        // The test is repeated below because the map can change while the lock is free.
        if (_reservations.empty()) return;
    }
    // The inventory is read before the lock is taken: VM -> its FT partner's
    // id ("" when it has none), for the VMs the inventory holds.
    std::map<std::string, std::string> known;
    for (const auto& entry : placements) {
        Ref<Inventory::Vm> record = _deps.getVm ? _deps.getVm(entry.first) : Ref<Inventory::Vm>();
        if (!record) continue;
        const bool ft =
            record->vmType == Inventory::ftPrimary || record->vmType == Inventory::ftSecondary;
        known[entry.first] = ft ? record->ftPairCfg.GetValueOr("") : std::string();
    }
    std::lock_guard<std::mutex> lock(_lock);
    if (_reservations.empty()) return;
    for (const auto& [vm, incoming] : placements) {
        auto record = known.find(vm);
        if (record == known.end()) {
            if (_reservations.count(vm)) {
                QUILLET_LOG(Log(), Level::Info,
                            "Cancel the reservation of VM %1 since the VM doesn't exist in the "
                            "inventory.",
                            vm);
                CancelLocked(vm);
            }
            continue;
        }
        const std::string& partner = record->second;
        // Read afresh for each VM, so order matters: if FT partners a and b are both reserved and
        // both in placements, a sees b held and is cancelled, after which b finds no partner held.
        const bool partnerHeld = !partner.empty() && _reservations.count(partner) != 0;
        auto reservation = _reservations.find(vm);
        if (reservation == _reservations.end()) {
            if (!partnerHeld) QUILLET_LOG(Log(), Level::Verbose, "NO reservation for VM %1", vm);
            continue;
        }
        // Copied out first, since CancelLocked erases the entry that reservation points to.
        const PlacementType held = reservation->second.type;
        CancelLocked(vm);
        QUILLET_LOG(Log(), Level::Info,
                    "Cancelled the reservation of type %1 for VM %2 due to incoming placement "
                    "request of type %3.",
                    held, vm, incoming);
        // A new reservation request only replaces the old one, so the VM is cancelled but not
        // reported in canceled.
        if (IsReservationType(incoming)) continue;
        // The placement that the reservation was held for has come.
        const bool replaced =
            partnerHeld
                ? incoming == FtRestartSecondary &&
                      (held == VmReservation || held == FtReserveFailover)
                : (incoming == VmFailover && held == VmReservation) ||
                      (incoming == FtRestartSecondary && held == FtReserveSecondary);
        // For example, a held VmReservation met by VmFailover is reported when no partner is held.
        // Met by FtRestartSecondary, it is reported only when the partner does hold a reservation.
        if (replaced) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Add VM %1 with reservation of type %2 to the canceledReservation set.", vm,
                        held);
            canceled.insert(vm);
        }
    }
}

// Hands out a copy made under the lock, replacing whatever out held, so the caller can walk it
// while the book changes.
void VmcpVmReservationManagerImpl::GetReservations(std::unordered_map<std::string, Reservation>& out) {
    std::lock_guard<std::mutex> lock(_lock);
    out = _reservations;
    if (!out.empty()) QUILLET_LOG(Log(), Level::Verbose, "%1 Vms have reservations.", out.size());
}

// Writes nothing unless this agent is master. The lock is held throughout, so the writer must not
// call back into this manager. A VM with a granted reservation appears in both lists, because its
// request is kept.
void VmcpVmReservationManagerImpl::Dump(Quillet::Writer& out) {
    using Quillet::FormatString;
    auto write = [&out](const std::string& text) {
        out.Write(text.data(), static_cast<int32_t>(text.size()));
    };
    std::lock_guard<std::mutex> lock(_lock);
    if (!_isMaster) return;
    write("\nMODULE=VMCP\n");
    if (!_reservations.empty()) {
        write(FormatString("List of VMs with resource reservation (Num Elements = %1)\n",
                           _reservations.size()));
        for (const auto& [vm, r] : _reservations)
            write(FormatString("VmId = %1 , ReservedHostId = %2 , ReservationType = %3\n", vm,
                               r.host, static_cast<int32_t>(r.type)));
    }
    if (!_requests.empty()) {
        write(FormatString("List of VMs with pending reservation request (Num Elements = %1)\n",
                           _requests.size()));
        for (const auto& [vm, r] : _requests)
            write(FormatString(
                "VmId = %1 , IdOfHostIssueRequest = %2 , requestIssueTime = %3, ReservationType = "
                "%4\n",
                vm, r.host, r.issueTime, static_cast<int32_t>(r.type)));
    }
}

}  // namespace Brix::Vmcp
