/*
 * Queues the actions of commands by priority and runs them within a limit for each type, with at
 * most one scheduled action for a VM. StartCommand and ReAddAction add actions and RemoveAction
 * takes an ended one out; each then picks what may run now. The VM map, the buckets and the
 * running counts describe the same actions, so they change together under _lock, while the run,
 * completion and settings handlers are called with it released. Ended actions are remembered by
 * VM, so that a command sent again is not run twice.
 */
#include "brix/qel/execution/VmPlacementActionScheduler.h"

#include <algorithm>
#include <stdexcept>
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

#include "quillet/system/Writer.h"

namespace Brix::Execution {

namespace Level = Quillet::Service::Level;

namespace {

const char* TypeName(const CommandAction& action) {
    return action.IsTypeSet() ? PlacementTypeName(action.GetPlacementType()) : "";
}

void WriteText(Quillet::Writer& out, const std::string& text) {
    out.Write(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

VmPlacementActionScheduler::VmPlacementActionScheduler(Quillet::Ref<KvxMutex> lock,
                                                       RestartSettings restartSettings,
                                                       ActionHandler completed, ActionHandler run,
                                                       std::function<int64_t()> nowUs)
    : _lock(std::move(lock)),
      _restartSettings(std::move(restartSettings)),
      _completed(std::move(completed)),
      _run(std::move(run)),
      _nowUs(std::move(nowUs)) {
    // Refused here because AddAction and DropExpiredPending call the clock without a test, and an
    // empty one would throw there in the middle of a change.
    if (!_nowUs) throw std::invalid_argument("VmPlacementActionScheduler: no clock");
    // Failovers have no limit until the first cluster configuration sets
    // one: they wait for it, pending.
    _limits[kFtRestartSecondary] = 1;
    if (!_run) {
        _run = [](const Quillet::Ref<CommandAction>& action) {
            Quillet::Ref<CommandActionLRO> lro(new CommandActionLRO(action));
            lro->Start();
        };
    }
}

// Stores the limit and picks nothing: pending actions that a higher limit lets through start at
// the next pick. A lower limit stops nothing that runs; it holds back new actions until enough
// have been removed.
void VmPlacementActionScheduler::SetMaxConcurrency(int32_t type, uint32_t maximum) {
    KvxMutex::Locker guard(_lock.GetPtr());
    _limits[type] = maximum;
    QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                "[ActionScheduler] Max concurrency for type %1 is %2", type, maximum);
}

void VmPlacementActionScheduler::StartCommand(ExecutionCommand& command, uint64_t masterSession) {
    ActionList actions;
    command.GetActions(actions);
    for (const auto& action : actions) {
        // Both are set before AddAction, which passes the session on to an action already
        // scheduled for the VM and matches the command id against the ended ones.
        action->SetMasterSession(masterSession);
        action->SetCommandId(command.GetCommandId());
    }
    QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                "Start a command with %1 actions on local host", actions.size());
    // Goes before the lock because it calls the settings handler, and before AddAction because the
    // priority it sets chooses the bucket.
    CheckEnabled(actions);
    ActionList aborted, run;
    {
        KvxMutex::Locker guard(_lock.GetPtr());
        for (const auto& action : actions) {
            if (AddAction(action)) continue;
            QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Action %1 is aborted",
                        action->GetVmId());
            aborted.push_back(action);
        }
        PickActionsToRun(run);
    }
    // Aborted actions are completed too, so the completion handler hears of each action that was
    // refused.
    for (const auto& action : aborted) AbortAction(action);
    RunActions(run);
}

void VmPlacementActionScheduler::CheckEnabled(const ActionList& actions) {
    for (const auto& action : actions) {
        // An action refused earlier keeps its first reason.
        if (action->GetAbortReason() >= kDisabledLocally) continue;
        // Starts as false, so a VM for which the handler sets nothing is refused; the priority
        // starts as the action's own and stays so unless the handler changes it.
        bool enabled = false;
        int32_t priority = action->GetPriority();
        _restartSettings(action->GetPlacementType(), action->GetVmId(), enabled, priority);
        if (!enabled) {
            QUILLET_LOG(ExecutionLogger(), Level::Warning,
                        "VM %1 is disabled in local configuration, fail %2 action",
                        action->GetVmId(), TypeName(*action));
            action->SetFault(kDisabledLocally);
        } else {
            action->SetPriority(priority);
        }
    }
}

// The caller holds _lock. False means the action was not queued; its abort reason then says why,
// either the one it came with or one set here.
bool VmPlacementActionScheduler::AddAction(const Quillet::Ref<CommandAction>& action) {
    if (action->GetAbortReason() > kFailed) return false;
    auto existing = _actionsByVm.find(action->GetVmId());
    if (existing != _actionsByVm.end()) {
        QUILLET_LOG(ExecutionLogger(), Level::Verbose, "An action of Vm %1 exists",
                    action->GetVmId());
        Scheduled& scheduled = existing->second;
        // The type names are compared, and an action without a type has an empty one, so two such
        // actions count as the same type.
        const bool sameType = std::string(TypeName(*scheduled.action)) == TypeName(*action);
        // The same action sent again belongs to the session it came in now,
        // and answers for its command too.
        if (sameType) {
            scheduled.action->SetMasterSession(action->GetMasterSession());
            const std::string& opId = action->GetOpId();
            // Each further operation id is noted once. If 7-0 is scheduled and 9-0 comes for the
            // same VM, 9-0 is folded in and PlacedAgain is called; 9-0 sent once more changes
            // nothing but the session.
            if (opId != scheduled.action->GetOpId() &&
                std::find(scheduled.foldedOpIds.begin(), scheduled.foldedOpIds.end(), opId) ==
                    scheduled.foldedOpIds.end()) {
                scheduled.foldedOpIds.push_back(opId);
                scheduled.action->PlacedAgain();
            }
        }
        // The newcomer is refused either way and the scheduled action stays. The reason matters
        // later: StartSecondaryAction retries after kOtherActionScheduled, but not after
        // kSameActionScheduled.
        action->SetFault(sameType ? kSameActionScheduled : kOtherActionScheduled);
        return false;
    }
    // By its command, not its operation id: a command sent again holds only
    // the VMs still awaited, each at a place of its own in it.
    if (auto ended = _endedByVm.find(action->GetVmId());
        ended != _endedByVm.end() && Answers(ended->second, action->GetCommandId())) {
        QUILLET_LOG(ExecutionLogger(), Level::Info,
                    "Action %1 of Vm %2 has ended here: its command, sent again, is not run "
                    "again",
                    action->GetOpId(), action->GetVmId());
        action->SetFault(kSameActionEnded);
        return false;
    }
    _actionsByVm[action->GetVmId()] = {action, {}};
    // RemoveAction finds the bucket by the action's priority again, so the priority must not
    // change while the action is scheduled.
    Quillet::Ref<PriorityBucket>& bucket = _buckets[action->GetPriority()];
    if (!bucket) bucket = new PriorityBucket;
    // The time is that of queuing, from which DropExpiredPending counts; an action added again
    // starts its wait anew.
    bucket->pending.push_back({action, _nowUs()});
    QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                "Added pending action opId = %1, cfgPath = %2, type = %3, priority = %4",
                action->GetOpId(), action->GetVmId(), TypeName(*action), action->GetPriority());
    return true;
}

// The caller holds _lock. Dropped actions go without a call to the completion handler. Running
// counts stay as they are, since a pending action was never counted.
void VmPlacementActionScheduler::DropExpiredPending() {
    const int64_t now = _nowUs();
    for (auto& [priority, bucket] : _buckets) {
        for (auto it = bucket->pending.begin(); it != bucket->pending.end();) {
            const int64_t waited = now - it->queuedUs;
            // An action that has waited exactly kPendingExpiryUs still stays.
            if (waited <= kPendingExpiryUs) {
                ++it;
                continue;
            }
            QUILLET_LOG(ExecutionLogger(), Level::Warning,
                        "Dropping pending action %1 of vm %2: it waited %3 s and its master no "
                        "longer waits for it",
                        it->action->GetOpId(), it->action->GetVmId(), waited / 1'000'000);
            // Frees the VM, so that a later command for it is queued instead of being refused as
            // already scheduled.
            _actionsByVm.erase(it->action->GetVmId());
            it = bucket->pending.erase(it);
        }
    }
}

// The caller holds _lock, and runs what is put in out after releasing it. Expired actions go
// first, so that none of them is picked or keeps its bucket in front.
void VmPlacementActionScheduler::PickActionsToRun(ActionList& out) {
    out.clear();
    DropExpiredPending();
    PriorityBucket* bucket = nullptr;
    for (auto it = _buckets.rbegin(); it != _buckets.rend(); ++it) {
        // A bucket with running actions counts even when nothing in it is pending. The buckets
        // behind it therefore wait until its last action is removed, not just until it is started.
        if (!it->second->running.empty() || !it->second->pending.empty()) {
            bucket = it->second.GetPtr();
            break;
        }
    }
    if (!bucket) return;
    while (!bucket->pending.empty()) {
        Quillet::Ref<CommandAction> action = bucket->pending.front().action;
        const int32_t type = action->GetPlacementType();
        const uint32_t maximum = _limits.count(type) ? _limits[type] : 0;
        // The front action decides for the whole bucket: when its type is at the limit, those
        // behind it wait too, even of another type. With a limit of 2 and three failovers queued,
        // the count goes from 0 to 1 to 2, and the third stays as 2 >= 2. A type without a limit
        // counts as 0 and never starts.
        if (maximum < 1 || _runningCounts[type] >= maximum) {
            QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                        "%1 actions are still pending because type %2 reaches max concurrency %3",
                        bucket->pending.size(), TypeName(*action), maximum);
            return;
        }
        // The action is entered as running while the lock is still held, before it is started, so
        // that another thread's pick finds the place taken.
        bucket->running.insert(action);
        out.push_back(action);
        bucket->pending.pop_front();
        ++_runningCounts[type];
    }
}

void VmPlacementActionScheduler::RunActions(const ActionList& actions) {
    for (const auto& action : actions) {
        QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Execute action opId = %1 for %2",
                    action->GetOpId(), action->GetVmId());
        _run(action);
    }
}

void VmPlacementActionScheduler::AbortAction(const Quillet::Ref<CommandAction>& action) {
    QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Abort action %1, reason = %2",
                action->GetOpId(), action->GetAbortReason());
    _completed(action);
}

// The action must have been removed first; otherwise AddAction finds its own entry and refuses it
// as the same action. The local settings are not asked again, so it keeps the priority it has.
void VmPlacementActionScheduler::ReAddAction(const Quillet::Ref<CommandAction>& action) {
    ActionList run;
    {
        KvxMutex::Locker guard(_lock.GetPtr());
        if (!AddAction(action))
            QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Action %1 is aborted",
                        action->GetVmId());
        PickActionsToRun(run);
    }
    RunActions(run);
    if (action->GetAbortReason() >= kDisabledLocally) AbortAction(action);
}

// Returns the operation ids this action answers for: its own first, then those folded into it.
std::vector<std::string> VmPlacementActionScheduler::RemoveAction(
    const Quillet::Ref<CommandAction>& action) {
    std::vector<std::string> answered{action->GetOpId()};
    // A refused action was never queued, and the entry under its VM may be another action's. Going
    // on would erase that one and free a place it still uses.
    if (action->GetAbortReason() >= kDisabledLocally) return answered;
    ActionList run;
    {
        KvxMutex::Locker guard(_lock.GetPtr());
        auto entry = _actionsByVm.find(action->GetVmId());
        // Already removed: stopping here keeps the running count from being lowered twice.
        if (entry == _actionsByVm.end()) return answered;
        answered.insert(answered.end(), entry->second.foldedOpIds.begin(),
                        entry->second.foldedOpIds.end());
        _actionsByVm.erase(entry);
        auto bucket = _buckets.find(action->GetPriority());
        if (bucket != _buckets.end()) bucket->second->running.erase(action);
        // Undoes the increment made in PickActionsToRun, so the action handed in must be one that
        // was picked, not one still pending.
        --_runningCounts[action->GetPlacementType()];
        QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Action is removed: opId = %1",
                    action->GetOpId());
        PickActionsToRun(run);
    }
    RunActions(run);
    return answered;
}

// Keeps one ended action for each VM, the newest replacing the one before. The ids are stored as
// folded ones, so that Answers recognises any command the action answered for, not only its own.
void VmPlacementActionScheduler::NoteEnded(const Quillet::Ref<CommandAction>& action,
                                           std::vector<std::string> opIds) {
    KvxMutex::Locker guard(_lock.GetPtr());
    _endedByVm[action->GetVmId()] = {action, std::move(opIds)};
}

Quillet::Ref<CommandAction> VmPlacementActionScheduler::EndedAction(const std::string& vmId) {
    KvxMutex::Locker guard(_lock.GetPtr());
    auto ended = _endedByVm.find(vmId);
    return ended == _endedByVm.end() ? nullptr : ended->second.action;
}

VmPlacementActionScheduler::ActionList VmPlacementActionScheduler::DropPendingNotIssuedBy(
    const std::string& masterId) {
    ActionList dropped;
    // The colon ends the master's id, so that for host-1 an operation id starting with host-10: is
    // not taken for its own.
    const std::string issuer = masterId + ":";
    KvxMutex::Locker guard(_lock.GetPtr());
    for (auto& [priority, bucket] : _buckets) {
        for (auto it = bucket->pending.begin(); it != bucket->pending.end();) {
            if (it->action->GetOpId().rfind(issuer, 0) == 0) {
                ++it;
                continue;
            }
            // Only pending actions are dropped; running ones go on, whoever issued them. The
            // caller gets the dropped actions back, as no handler is called for them here.
            _actionsByVm.erase(it->action->GetVmId());
            dropped.push_back(it->action);
            it = bucket->pending.erase(it);
        }
    }
    return dropped;
}

VmPlacementActionScheduler::ActionList VmPlacementActionScheduler::Running() {
    ActionList running;
    KvxMutex::Locker guard(_lock.GetPtr());
    for (const auto& [priority, bucket] : _buckets)
        running.insert(running.end(), bucket->running.begin(), bucket->running.end());
    return running;
}

bool VmPlacementActionScheduler::HasRunningAction(const std::string& vmId) {
    bool running = false;
    return FindAction(vmId, running) && running;
}

// The caller holds _lock. All buckets are searched, so the answer does not depend on the action's
// priority.
bool VmPlacementActionScheduler::RunningLocked(const Quillet::Ref<CommandAction>& action) const {
    for (const auto& [priority, bucket] : _buckets)
        if (bucket->running.count(action) != 0) return true;
    return false;
}

Quillet::Ref<CommandAction> VmPlacementActionScheduler::FindAction(const std::string& vmId,
                                                                   bool& running) {
    running = false;
    KvxMutex::Locker guard(_lock.GetPtr());
    auto entry = _actionsByVm.find(vmId);
    if (entry == _actionsByVm.end()) return nullptr;
    // Read under the same lock as the entry, so the flag and the returned action belong to the
    // same moment; either may be outdated once the lock is released.
    running = RunningLocked(entry->second.action);
    return entry->second.action;
}

Quillet::Ref<CommandAction> VmPlacementActionScheduler::FindActionAnswering(
    const std::string& vmId, const std::string& commandId, bool& running) {
    running = false;
    KvxMutex::Locker guard(_lock.GetPtr());
    auto entry = _actionsByVm.find(vmId);
    // An action scheduled for the VM under another command is treated as none.
    if (entry == _actionsByVm.end() || !Answers(entry->second, commandId)) return nullptr;
    running = RunningLocked(entry->second.action);
    return entry->second.action;
}

bool VmPlacementActionScheduler::Answers(const Scheduled& scheduled,
                                         const std::string& commandId) {
    // A start-secondary action's operation id is its command's id; a
    // failover's is that id, a hyphen and the VM's place in the command.
    const std::string ofCommand = commandId + "-";
    // The hyphen keeps ids apart that merely begin alike: for command 7, both 7 and 7-0 match,
    // while 70-0 does not.
    auto answers = [&](const std::string& opId) {
        return opId == commandId || opId.rfind(ofCommand, 0) == 0;
    };
    return answers(scheduled.action->GetOpId()) ||
           std::any_of(scheduled.foldedOpIds.begin(), scheduled.foldedOpIds.end(), answers);
}

void VmPlacementActionScheduler::Dump(Quillet::Writer& out) {
    KvxMutex::Locker guard(_lock.GetPtr());
    WriteText(out, Quillet::FormatString("\t %1 Vms are being scheduled\n", _actionsByVm.size()));
    for (const auto& [vmId, scheduled] : _actionsByVm)
        WriteText(out, Quillet::FormatString("\t\t %1, opId = %2\n", vmId,
                                             scheduled.action->GetOpId()));
    const std::string prefix = "\t\t";
    for (const auto& [priority, bucket] : _buckets) {
        WriteText(out, Quillet::FormatString("\t Priority Bucket %1\n", priority));
        // Reused for each action, which works because Describe replaces the text instead of adding
        // to it. Describe is called under _lock here.
        std::string text;
        WriteText(out, Quillet::FormatString("%1 %2 Running Actions\n", prefix,
                                             bucket->running.size()));
        for (const auto& action : bucket->running) {
            action->Describe(text);
            WriteText(out, Quillet::FormatString("%1\t %2\n", prefix, text));
        }
        WriteText(out, Quillet::FormatString("%1 %2 Pending Actions\n", prefix,
                                             bucket->pending.size()));
        for (const auto& [action, queuedUs] : bucket->pending) {
            action->Describe(text);
            WriteText(out, Quillet::FormatString("%1\t %2\n", prefix, text));
        }
    }
}

}  // namespace Brix::Execution
