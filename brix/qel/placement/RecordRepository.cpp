/*
 * Tracks each VM that waits for a host, from the first ask to a start or a failure. AddVm makes a
 * record, CreateRequest collects those that are due, and AddRequest marks them as being placed.
 * StartExecution then appends an attempt to the VM's history, which UpdateExecution or
 * EndStartedExecution ends. At most one attempt per VM runs, it is the last in the history, and
 * while it runs the VM is not offered for placement again. Times are microseconds of _clock,
 * delays and time-outs are seconds. No method takes a lock, so callers have to serialise access to
 * the records.
 */
#include "brix/qel/placement/RecordRepository.h"

#include <algorithm>
#include <iterator>

#include "brix/qel/placement/PlacementLoggers.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Placement {

namespace {
Quillet::Service::Logger* Log() {
    return GetPlacementLogger();
}

// The position is the numeric type: TypeName indexes the table and TypeValue returns the index, so
// a name may not move without its number.
constexpr const char* kTypeNames[] = {"VmFailover", "FtRestartSecondary", "VmReservation",
                                      "FtReserveSecondary", "FtReserveFailover"};

// In 64 bits: a 32-bit product of microseconds wraps after 2147 seconds.
int64_t Us(int64_t seconds) {
    return seconds * 1000000;
}

void LogMissing(const std::string& id) {
    QUILLET_LOG(Log(), Level::Verbose, "Record for vm %1 does not exist", id);
}
}  // namespace

// AwaitingResource shares the text of ToBePlaced, so logs and dumps do not tell the two apart.
const char* StatusName(uint32_t status) {
    switch (status) {
        case ToBePlaced:
        case AwaitingResource:
            return "ToBePlaced";
        case BeingPlaced:
            return "BeingPlaced";
        case AwaitingDraloVmChg:
            return "AwaitingDraloVmChg";
        default:
            return "Unknown";
    }
}

// A number outside the table, such as the UINT32_MAX that TypeValue returns, gives an empty string
// and not null, so the result can go straight into a std::string.
const char* TypeName(uint32_t type) {
    return type < std::size(kTypeNames) ? kTypeNames[type] : "";
}

// UINT32_MAX marks an unknown name; it lies outside the table and so equals none of the named
// types.
uint32_t TypeValue(const std::string& name) {
    for (uint32_t i = 0; i < std::size(kTypeNames); ++i) {
        if (name == kTypeNames[i]) return i;
    }
    return UINT32_MAX;
}

// The pointer leads into _vms and may not be used after the record is erased.
RecordRepository::VmRecord* RecordRepository::Find(const std::string& id) {
    auto it = _vms.find(id);
    return it == _vms.end() ? nullptr : &it->second;
}

const RecordRepository::VmRecord* RecordRepository::Find(const std::string& id) const {
    auto it = _vms.find(id);
    return it == _vms.end() ? nullptr : &it->second;
}

// True when the VM starts with a fresh record, false when a record was already there and at most
// its type or status changed.
bool RecordRepository::AddVm(uint32_t type, const std::string& id) {
    auto [it, added] = _vms.try_emplace(id);
    VmRecord& record = it->second;
    // Kept since a start told of and not seen running, the VM is seen down
    // now: placed anew at once, as one whose record that start had ended.
    if (added || record.startUnseen) {
        // Assigning a whole new record also drops the old history, backoff and next attempt time,
        // none of which should delay the new placement.
        record = VmRecord();
        record.placementType = type;
        return true;
    }
    // Its attempt's start may have been told to no one here: the VM down
    // since is placed again once that attempt ends in a start.
    if (record.Running()) record.askedDuringAttempt = true;
    // A new type puts a waiting VM back to ToBePlaced, even from AwaitingResource. Its
    // nextAttemptTime is kept, so a delay still has to pass first.
    if (record.placementType != type) {
        QUILLET_LOG(Log(), Level::Verbose, "%1 has a type change %2 => %3", id,
                    record.placementType, type);
        record.placementType = type;
        if (!record.Running()) record.placementStatus = ToBePlaced;
    }
    return false;
}

// Creates the record if need be and then overwrites type and next attempt time in any case; only
// the status depends on whether an attempt runs.
void RecordRepository::AddOrUpdate(const std::string& id, uint32_t type, uint32_t status,
                                   int64_t nextAttempt) {
    if (!Find(id)) {
        LogMissing(id);
        AddVm(type, id);
    }
    // Find cannot return null here, since AddVm above has made the record if it was absent.
    VmRecord& record = *Find(id);
    record.placementType = type;
    // A VM whose attempt still runs stays being placed: placing it again
    // would send a second host a command for it.
    if (!record.Running()) record.placementStatus = status;
    record.nextAttemptTime = nextAttempt;
    const int64_t now = _clock();
    QUILLET_LOG(Log(), Level::Verbose,
                "Record for vm %1 is updated: placementType %2 placementStatus %3 "
                "nextAttemptTime: %4 curTime: %5, delayInSecs: %6 ",
                id, type, status, nextAttempt, now, (nextAttempt - now) / 1000000);
}

// Sets the status even while an attempt runs, unlike AddOrUpdate. The attempt itself is left in
// the history, so the VM is still not offered for placement until it ends.
bool RecordRepository::SetState(const std::string& id, uint32_t status) {
    VmRecord* record = Find(id);
    if (!record) {
        LogMissing(id);
        return false;
    }
    record->placementStatus = status;
    QUILLET_LOG(Log(), Level::Trivia, "%1 changes to %2", id, StatusName(status));
    return true;
}

// The output arguments are written only when the record exists; on false they hold what the caller
// put there.
bool RecordRepository::GetStatusAndType(const std::string& id, uint32_t& status,
                                        uint32_t& type) const {
    const VmRecord* record = Find(id);
    if (!record) return false;
    status = record->placementStatus;
    type = record->placementType;
    return true;
}

// Opens an attempt for a VM that has a record and no running one. Refusing a second keeps the
// running attempt last in the history, which the other methods rely on when they read
// history.back().
bool RecordRepository::StartExecution(const std::string& id, const std::string& host,
                                      const std::string& type) {
    VmRecord* record = Find(id);
    if (!record || record->Running()) return false;
    // placementHost is the host chosen for the VM. executionHost stays empty until
    // SetExecutionHost names the host that carries the command out, and answers are matched
    // against that one.
    ExecutionRecord execution;
    execution.placementHost = host;
    execution.placementType = TypeValue(type);
    record->history.push_back(std::move(execution));
    record->beingPlacedSince = _clock();
    record->placementStatus = BeingPlaced;
    // Both marks belong to the time before this attempt. If they stayed set, EndStartedExecution
    // would take an old ask for one made during it, and AddVm would wipe the record while it runs.
    record->askedDuringAttempt = false;
    record->startUnseen = false;
    return true;
}

// Naming the same host again succeeds and changes nothing. With no attempt running, the host of
// the last finished one is replaced.
bool RecordRepository::SetExecutionHost(const std::string& id, const std::string& host) {
    VmRecord* record = Find(id);
    if (!record || record->history.empty()) return false;
    ExecutionRecord& last = record->history.back();
    // A running attempt that a host carries out already is not moved to
    // another: its command stays live there.
    if (record->Running() && !last.executionHost.empty() && last.executionHost != host) {
        QUILLET_LOG(Log(), Level::Warning,
                    "Vm %1 is being placed on %2: not moving its execution to %3", id,
                    last.executionHost, host);
        return false;
    }
    last.executionHost = host;
    return true;
}

// Reports the host that was chosen, which may differ from the one that IsExecutingOn compares
// with.
bool RecordRepository::GetRunningExecution(const std::string& id, std::string& host,
                                           uint32_t& type) const {
    const VmRecord* record = Find(id);
    if (!record || !record->Running()) return false;
    host = record->history.back().placementHost;
    type = record->history.back().placementType;
    return true;
}

bool RecordRepository::HasRunningExecution(const std::string& id) const {
    const VmRecord* record = Find(id);
    return record && record->Running();
}

bool RecordRepository::IsExecutingOn(const std::string& id, const std::string& host) const {
    const VmRecord* record = Find(id);
    return record && record->Running() && record->history.back().executionHost == host;
}

// Ends an attempt whose host reports a start. If the VM is seen running and nobody asked for it
// meanwhile, the record goes. If AddVm was called during the attempt, the VM is down again and is
// placed anew. Otherwise the record is kept until the start shows, with a retry at nextAttemptUs.
RecordRepository::Started RecordRepository::EndStartedExecution(const std::string& id,
                                                                const std::string& host,
                                                                bool runs,
                                                                int64_t nextAttemptUs) {
    if (!IsExecutingOn(id, host)) return Started::NotExecuting;
    VmRecord& record = *Find(id);
    if (!record.askedDuringAttempt && runs) {
        _vms.erase(id);
        return Started::Removed;
    }
    // The attempt led to a start, so it is taken out and not kept as a failure: it adds nothing to
    // the attempt count or the failed hosts.
    record.history.pop_back();
    record.placementStatus = ToBePlaced;
    if (record.askedDuringAttempt) {
        // nextAttemptTime is left alone here, so the VM is due as soon as any time already set has
        // passed.
        record.askedDuringAttempt = false;
        return Started::Due;
    }
    record.nextAttemptTime = nextAttemptUs;
    // With this mark a later AddVm starts over with a fresh record instead of waiting for
    // nextAttemptTime.
    record.startUnseen = true;
    return Started::Unseen;
}

// Ends the running attempt. With keep it stays in the history as a failure and sets the next
// attempt time; without keep it is dropped and that time does not change. An empty host skips the
// check of the sender, which is how ResetExecutions ends attempts that got no answer.
bool RecordRepository::UpdateExecution(const std::string& id, const std::string& host,
                                       uint32_t status, const std::string& fault,
                                       bool keep, bool useBackoff, int32_t delaySeconds,
                                       int32_t maxDelaySeconds) {
    VmRecord* record = Find(id);
    if (!record) {
        LogMissing(id);
        return false;
    }
    if (!record->Running()) {
        QUILLET_LOG(Log(), Level::Trivia, "%1 has no running execution record", id);
        return false;
    }
    ExecutionRecord& running = record->history.back();
    // Only the host that carries out the current attempt may end it; a late answer from an earlier
    // host would otherwise close an attempt that is still under way.
    if (!host.empty() && host != running.executionHost) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "Receive an update for %1 from an unexpected host (%2 != %3) "
                    "possibly because "
                    "of master failure. Ignore this update",
                    id, host, running.executionHost);
        return false;
    }
    if (keep) {
        const int64_t now = _clock();
        int64_t delay = delaySeconds;
        // The delay doubles up to the maximum. With 120 and 1800 seconds, successive failures wait
        // 120, 240, 480, 960 and then 1800, as 2 * 960 = 1920 is cut down. The first delay is used
        // as given. The doubling is done in 64 bits, so it cannot overflow before the cut.
        if (useBackoff) {
            if (record->backoffSeconds == 0) record->backoffSeconds = delaySeconds;
            delay = record->backoffSeconds;
            record->backoffSeconds =
                static_cast<int32_t>(std::min<int64_t>(2 * delay, maxDelaySeconds));
        }
        record->nextAttemptTime = now + Us(delay);
        // A finish time other than 0 is what marks the attempt as failed for GetFailedHostsOfType
        // and GetSecondsSinceFirstFailure.
        running.fault = fault;
        running.finishTime = now;
    } else {
        record->history.pop_back();
    }
    QUILLET_LOG(Log(), Level::Trivia, "%1 changes to %2", id, StatusName(status));
    record->placementStatus = status;
    return true;
}

void RecordRepository::GetRunningExecutions(ExecutionMap& out) const {
    out.clear();
    for (const auto& [id, record] : _vms) {
        if (record.Running()) {
            out[id] = {record.history.back().placementHost,
                       record.history.back().placementType};
        }
    }
}

void RecordRepository::GetVmsWithoutRunningExecution(ExecutionMap& out) const {
    out.clear();
    for (const auto& [id, record] : _vms) {
        // The index operator alone inserts the id with an empty value; only the keys of this
        // result carry meaning.
        if (!record.Running()) out[id];
    }
}

// Makes the given VMs due at once by setting their next attempt time to 0. Ids without a record
// are logged and passed over, none is created.
void RecordRepository::ResetNextAttempt(const std::set<std::string>& ids) {
    for (const auto& id : ids) {
        VmRecord* record = Find(id);
        if (!record) {
            LogMissing(id);
            continue;
        }
        // A running attempt keeps its VM being placed; its end makes it due.
        if (!record->Running()) record->placementStatus = ToBePlaced;
        record->nextAttemptTime = 0;
        QUILLET_LOG(Log(), Level::Verbose,
                    "Record for vm %1 is updated: nextAttemptTime: 0", id);
    }
}

// Puts the idle VMs of one status back to ToBePlaced and counts them. A pending nextAttemptTime
// stays in force.
uint32_t RecordRepository::ResetVmsInState(uint32_t status) {
    uint32_t count = 0;
    for (auto& [id, record] : _vms) {
        if (record.Running()) continue;
        // Cleared for every VM without a running attempt, whatever its status, so that no deadline
        // from before the reset lives on.
        record.resourceDeadline = 0;
        if (record.placementStatus == status) {
            record.placementStatus = ToBePlaced;
            ++count;
        }
    }
    QUILLET_LOG(Log(), Level::Verbose, "%1 Vms have been updated", count);
    return count;
}

uint32_t RecordRepository::ResetTimedOutPlacements(uint32_t timeoutSeconds,
                                                   bool resetEmptyHistory,
                                                   const std::set<std::string>& answering) {
    // The empty host set switches off the failed-host branch, so age alone decides.
    return ResetExecutions(timeoutSeconds, {}, resetEmptyHistory, answering);
}

uint32_t RecordRepository::ResetVmsOnFailedHosts(const std::set<std::string>& hosts,
                                                 const std::set<std::string>& held) {
    // Without a time-out only the failed-host branch can apply, and no answering hosts are needed.
    return ResetExecutions(std::nullopt, hosts, std::nullopt, {}, held);
}

// Shared by the time-out and the failed-host reset. Only records in status BeingPlaced are looked
// at; the arguments decide which of the two branches can be reached.
uint32_t RecordRepository::ResetExecutions(std::optional<uint32_t> timeoutSeconds,
                                           const std::set<std::string>& hosts,
                                           std::optional<bool> resetEmptyHistory,
                                           const std::set<std::string>& answering,
                                           const std::set<std::string>& held) {
    const char* kTimedout = "zund.fault.Timedout";
    // An attempt is overdue when it began strictly before this point. At clock second 1000 with a
    // time-out of 480 the limit is 520: a start at 519 is overdue, one at 520 is not.
    const int64_t deadline = timeoutSeconds ? _clock() - Us(*timeoutSeconds) : 0;
    // The second, longer limit bounds the wait for a host that still answers; past it the attempt
    // is timed out like any other.
    const int64_t answerDeadline = _clock() - Us(kAnswerOverdueSeconds);
    uint32_t count = 0;
    // UpdateExecution and SetState change records in place and neither add nor erase any, which
    // keeps this loop's iterator valid.
    for (auto& [id, record] : _vms) {
        if (record.placementStatus != BeingPlaced) continue;
        if (timeoutSeconds && record.beingPlacedSince < deadline && record.Running() &&
            answering.count(record.history.back().executionHost) &&
            record.beingPlacedSince >= answerDeadline) {
            // Its host still holds the command: placing the VM elsewhere now
            // could start it twice. The host answers, or fails.
            QUILLET_LOG(Log(), Level::Verbose,
                        "Vm %1 is past its execution time-out on %2; waiting for its answer", id,
                        record.history.back().executionHost);
            continue;
        }
        if (timeoutSeconds && record.beingPlacedSince < deadline) {
            // The record exists and the empty host passes the check, so false can only mean that
            // no attempt runs. On success the attempt stays in the history as timed out, and the
            // delay of 0 makes the VM due at once.
            if (!UpdateExecution(id, "", ToBePlaced, kTimedout, true, false, 0, 0) &&
                resetEmptyHistory.value_or(false) && record.history.empty()) {
                QUILLET_LOG(
                    Log(), Level::Verbose,
                    "History for vm %1 is empty and execution timeout is reached. "
                    "Resetting the vm state to TO_BE_PLACED",
                    id);
                // This VM was put in a request but no attempt was ever started for it, so there is
                // nothing to end and its status and times are reset directly.
                if (SetState(id, ToBePlaced)) {
                    record.beingPlacedSince = 0;
                    record.nextAttemptTime = 0;
                } else {
                    QUILLET_LOG(Log(), Level::Error,
                                "Failed to reset state of vm %1 to TO_BE_PLACED", id);
                }
            }
            ++count;
        } else if (!hosts.empty() && record.Running() &&
                   hosts.count(record.history.back().placementHost) && !held.count(id)) {
            // The chosen host has failed, so its answer is not waited for. VMs in held are left
            // out, and their attempts go on.
            UpdateExecution(id, "", ToBePlaced, kTimedout, true, false, 0, 0);
            ++count;
        }
    }
    if (!_vms.empty()) {
        QUILLET_LOG(Log(), Level::Verbose, "Reset %1 Vms. Records = %2", count,
                    _vms.size());
    }
    return count;
}

// Ids without a record add nothing to the count, as erase returns 0 for them.
uint32_t RecordRepository::RemoveRecords(const std::set<std::string>& ids) {
    uint32_t count = 0;
    for (const auto& id : ids) count += static_cast<uint32_t>(_vms.erase(id));
    return count;
}

// Lists the VMs whose time has come without changing them. The HA switches and restart priorities
// are not applied here; BuildPlacementEntries does that.
std::vector<std::string> RecordRepository::DuePlacements(int64_t now) const {
    std::vector<std::string> due;
    for (const auto& [id, record] : _vms)
        if (record.placementStatus == ToBePlaced && !record.Running() &&
            record.nextAttemptTime <= now)
            due.push_back(id);
    return due;
}

// Can only move an attempt later: with one set for second 900, postponing to 800 leaves 900, and
// postponing to 1000 gives 1000. VMs without a record are passed over.
void RecordRepository::Postpone(const std::set<std::string>& vms, int64_t at) {
    for (const std::string& id : vms)
        if (VmRecord* record = Find(id)) record->nextAttemptTime = std::max(record->nextAttemptTime, at);
}

// The type has to match, so a record that has since changed to another kind of placement survives
// a removal meant for the old one.
bool RecordRepository::RemoveIfType(uint32_t type, const std::string& id) {
    const VmRecord* record = Find(id);
    if (!record || record->placementType != type) return false;
    _vms.erase(id);
    return true;
}

// The request id counter runs on, so an answer to a request from before the clearing does not
// match a new one.
void RecordRepository::Clear() {
    _vms.clear();
    _requests.clear();
}

bool RecordRepository::ClearExecutionHistory(const std::string& id) {
    VmRecord* record = Find(id);
    if (!record) {
        QUILLET_LOG(Log(), Level::Verbose, "Vm Record for vm %1 not found", id);
        return false;
    }
    // Only finished attempts go; the backoff and the next attempt time stay as they are.
    ForgetFinishedAttempts(*record);
    return true;
}

void RecordRepository::ClearAllExecutionHistories() {
    for (auto& [id, record] : _vms) ForgetFinishedAttempts(record);
}

// The failed attempts go; a running one stays, for its command is still
// out: its answer, a failure too, must find it, or the VM stays being
// placed with nothing to end that but the execution time-out.
void RecordRepository::ForgetFinishedAttempts(VmRecord& record) {
    // The running attempt is the last element, so everything before it can be erased; the history
    // is not empty in this branch and std::prev is valid.
    if (record.Running())
        record.history.erase(record.history.begin(), std::prev(record.history.end()));
    else
        record.history.clear();
}

// True only for the first call on a record, so a caller that acts on true schedules the event once
// even if it asks repeatedly.
bool RecordRepository::MarkNotPlacedEventScheduled(const std::string& id) {
    VmRecord* record = Find(id);
    if (!record || record->notPlacedEventScheduled) return false;
    record->notPlacedEventScheduled = true;
    return true;
}

bool RecordRepository::GetLastEvent(const std::string& id, std::string& type) const {
    const VmRecord* record = Find(id);
    if (!record) return false;
    type = record->lastEvent;
    return true;
}

bool RecordRepository::SetLastEvent(const std::string& id, const std::string& type) {
    VmRecord* record = Find(id);
    if (!record) return false;
    record->lastEvent = type;
    return true;
}

// Counts the kept failures and a running attempt alike. -1 means no record, which differs from 0
// for a VM not yet tried.
int32_t RecordRepository::GetAttemptCount(const std::string& id) const {
    const VmRecord* record = Find(id);
    return record ? static_cast<int32_t>(record->history.size()) : -1;
}

// Measured from the oldest attempt still in the history. A finish at 10000000 and a clock of
// 75500000 give 65 seconds, the rest cut off. It is 0 while there is no failure yet and -1 without
// a record.
int32_t RecordRepository::GetSecondsSinceFirstFailure(const std::string& id) const {
    const VmRecord* record = Find(id);
    if (!record) return -1;
    if (record->history.empty() || record->history.front().finishTime == 0) return 0;
    return static_cast<int32_t>((_clock() - record->history.front().finishTime) /
                                1000000);
}

void RecordRepository::GetFailedHostsOfType(const std::string& id, uint32_t type,
                                            std::set<std::string>& out) const {
    out.clear();
    const VmRecord* record = Find(id);
    if (!record) return;
    for (const auto& execution : record->history) {
        // An attempt counts against its host only if it has finished, is of the asked type and was
        // taken up by some host; one that no host carried out says nothing about the chosen host.
        if (execution.finishTime != 0 && execution.placementType == type &&
            !execution.executionHost.empty()) {
            out.insert(execution.placementHost);
        }
    }
}

bool RecordRepository::GetResourceDeadline(const std::string& id,
                                           int64_t& deadline) const {
    const VmRecord* record = Find(id);
    if (!record) return false;
    deadline = record->resourceDeadline;
    return true;
}

bool RecordRepository::SetResourceDeadline(const std::string& id, int64_t deadline) {
    VmRecord* record = Find(id);
    if (!record) return false;
    record->resourceDeadline = deadline;
    return true;
}

// -1 means no record; 0 is a real value that ResetNextAttempt sets for a VM due at once.
int64_t RecordRepository::GetNextAttemptTime(const std::string& id) const {
    const VmRecord* record = Find(id);
    return record ? record->nextAttemptTime : -1;
}

// Counts failovers and FT secondary restarts by status and leaves reservations out. The counters
// are zeroed first, and the result tells whether any such VM is still pending.
bool RecordRepository::CountFailoverRecords(uint32_t& toBePlaced, uint32_t& beingPlaced,
                                            uint32_t& awaitingResource,
                                            uint32_t& awaitingDralo) const {
    toBePlaced = beingPlaced = awaitingResource = awaitingDralo = 0;
    for (const auto& [id, record] : _vms) {
        if (record.placementType != VmFailover &&
            record.placementType != FtRestartSecondary) {
            continue;
        }
        switch (record.placementStatus) {
            case ToBePlaced:
                ++toBePlaced;
                break;
            case BeingPlaced:
                ++beingPlaced;
                break;
            case AwaitingResource:
                ++awaitingResource;
                break;
            case AwaitingDraloVmChg:
                ++awaitingDralo;
                break;
            default:
                break;
        }
    }
    return toBePlaced + beingPlaced + awaitingResource + awaitingDralo > 0;
}

// Appends an entry for each VM that may be placed now and tallies the others by the reason they
// were passed over. No status changes here, but records of VMs with HA disabled are removed at the
// end.
void RecordRepository::BuildPlacementEntries(
    const EntrySettings& settings, std::vector<PlacementRequestEntry>& entries) {
    const int64_t now = _clock();
    uint32_t beingPlaced = 0, waitingResources = 0, awaitingDralo = 0, inTimeDelay = 0,
             disabled = 0;
    std::set<std::string> remove;
    for (const auto& [id, record] : _vms) {
        // Whatever its status says, a VM with an attempt in flight is placed
        // again only once that attempt has ended.
        if (record.Running()) {
            ++beingPlaced;
            continue;
        }
        switch (record.placementStatus) {
            case BeingPlaced:
                ++beingPlaced;
                continue;
            case AwaitingResource:
                ++waitingResources;
                continue;
            case AwaitingDraloVmChg:
                ++awaitingDralo;
                continue;
            case ToBePlaced:
                break;
            default:
                continue;
        }
        // A time equal to now already counts as due, as in DuePlacements.
        if (record.nextAttemptTime > now) {
            ++inTimeDelay;
            continue;
        }
        const uint32_t type = record.placementType;
        // The HA switches and the restart priority hold back only these two types; the FT types go
        // into the request regardless. Without a priority callback the VM counts as priority 1,
        // which is enabled.
        if (type == VmFailover || type == VmReservation) {
            const int32_t priority =
                settings.restartPriority ? settings.restartPriority(id) : 1;
            if (!settings.failoverEnabled || !settings.hostMonitoringEnabled ||
                priority == 0) {
                std::string reason;
                if (priority == 0) {
                    reason += "VM is HA disabled";
                    ++disabled;
                    if (settings.postHaDisabledEvent) settings.postHaDisabledEvent(id);
                    // Collected now and erased after the loop, since erasing here would invalidate
                    // the iterator and the id in use. A VM held back only by a cluster-wide switch
                    // keeps its record and is tried again on a later pass.
                    remove.insert(id);
                }
                if (!settings.failoverEnabled) reason += "HA is disabled";
                if (!settings.hostMonitoringEnabled)
                    reason += "Host monitoring is disabled";
                QUILLET_LOG(Log(), Level::Verbose,
                            "Vm %1 will not be restarted because %2:", id, reason);
                continue;
            }
        }
        // The type travels as its name; AddRequest turns it back into the number.
        entries.push_back({TypeName(type), id});
    }
    if (beingPlaced > 0 || disabled >= 1 || waitingResources >= 1 || inTimeDelay >= 1 ||
        (!_vms.empty() &&
         (!settings.failoverEnabled || !settings.hostMonitoringEnabled))) {
        QUILLET_LOG(
            Log(), Level::Info,
            "%1 total VMs with some excluded: %2 VM disabled; %3 VMs being placed; %4 "
            "VMs "
            "waiting resources; %5 VMs awaiting Dralo VM access change; %6 VMs in time "
            "delay;%7%8",
            _vms.size(), disabled, beingPlaced, waitingResources, awaitingDralo,
            inTimeDelay,
            settings.hostMonitoringEnabled ? "" : " host monitoring disabled",
            settings.failoverEnabled ? "" : " HA disabled;");
    }
    // Comes after the log above, so the total logged there still includes the removed VMs.
    RemoveRecords(remove);
}

// Does not mark the chosen VMs. Until AddRequest is called with the result, another call would
// pick the same ones again. With nothing to place, out is untouched and no id is used up.
bool RecordRepository::CreateRequest(const EntrySettings& settings,
                                     PlacementRequest& out) {
    std::vector<PlacementRequestEntry> entries;
    BuildPlacementEntries(settings, entries);
    if (entries.empty()) return false;
    out.entries = std::move(entries);
    out.requestId = static_cast<uint32_t>(_nextRequestId.fetch_add(1));
    return true;
}

void RecordRepository::AddRequest(const PlacementRequest& request, uint32_t engineId) {
    auto record = std::make_shared<RequestRecord>();
    record->requestId = static_cast<int32_t>(request.requestId);
    record->engineId = engineId;
    const int64_t now = _clock();
    record->issueTime = now;
    for (const auto& entry : request.entries) {
        VmRecord* vm = Find(entry.vmCfgPath);
        // The record may have been removed since the request was built; such an entry is left out
        // and not created again.
        if (!vm) continue;
        record->vms.insert(entry.vmCfgPath);
        vm->placementStatus = BeingPlaced;
        vm->placementType = TypeValue(entry.type);
        // Each VM shares the request's record, which lets RemoveRequest see whether the VM still
        // belongs to that request or has moved on to a later one.
        vm->request = record;
        vm->beingPlacedSince = now;
        vm->nextAttemptTime = now;
    }
    _requests[record->requestId] = record;
}

// Forgets a request and, with resetVms, puts the VMs that still belong to it back to ToBePlaced.
// False when the id is not known, for instance on a second removal.
bool RecordRepository::RemoveRequest(int32_t requestId, bool resetVms) {
    auto it = _requests.find(requestId);
    if (it == _requests.end()) return false;
    if (resetVms) {
        for (const auto& id : it->second->vms) {
            VmRecord* vm = Find(id);
            // Compares the shared record itself: a VM that a newer request has taken over points
            // elsewhere and must keep its status.
            if (vm && vm->request == it->second) {
                // If an attempt still runs, BuildPlacementEntries goes on passing the VM over in
                // spite of this status.
                vm->placementStatus = ToBePlaced;
                vm->request.reset();
            }
        }
    }
    // Without resetVms the VMs keep their pointers, and the shared record lives until the last of
    // them lets go.
    _requests.erase(it);
    return true;
}

void RecordRepository::Dump(Quillet::Writer& out) const {
    using Quillet::FormatString;
    auto write = [&out](const std::string& text) {
        out.Write(text.data(), static_cast<int32_t>(text.size()));
    };
    const int64_t now = _clock();
    write("\n Record Repository \n");
    write("\n Vms\n");
    for (const auto& [id, record] : _vms) {
        write(FormatString("\t VmId = %1 \n", id));
        write(FormatString("\t\t Type = %1, Status = %2, numAtt = %3",
                           TypeName(record.placementType), StatusName(record.placementStatus),
                           record.history.size()));
        if (record.placementType == VmFailover) {
            // Whole seconds left, rounded down, and 0 once the time has passed: 1500000
            // microseconds ahead prints as 1.
            const int64_t delay =
                record.nextAttemptTime > now ? (record.nextAttemptTime - now) / 1000000 : 0;
            write(FormatString(", delaySecs = %1\n", delay));
        } else {
            write("\n");
        }
        for (const ExecutionRecord& e : record.history)
            write(FormatString("\t\t Finish = %1, pHost = %2, 3Host = %3, Fault = %4\n",
                               e.finishTime, e.placementHost, e.executionHost,
                               e.fault.empty() ? std::string("N/A") : e.fault));
    }
    write("\n Requests\n");
    for (const auto& [requestId, request] : _requests) {
        write(FormatString("\t\t Id = %1, IssueTime = %2, Vms = %3\n", requestId,
                           request->issueTime, request->vms.size()));
        for (const std::string& vm : request->vms) write(FormatString("\t\t\t VmId = %1\n", vm));
    }
}

}  // namespace Brix::Placement
