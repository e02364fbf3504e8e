#pragma once
// Decides which of a host's scheduled actions may start now: one action per
// VM, priority levels served strictly from the highest value down, and a
// limit of running actions per placement type.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brix/qel/execution/CommandAction.h"
#include "brix/qel/execution/ExecutionMessages.h"
#include "brix/qel/placement/RecordRepository.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Writer;
}

namespace Brix::Execution {

// PlacementForExecution::GetVmRestartSettings, bound by the execution side.
using RestartSettings =
    std::function<void(int32_t type, const std::string& vmId, bool& enabled, int32_t& priority)>;
using ActionHandler = std::function<void(const Quillet::Ref<CommandAction>&)>;

// The failover limit of a cluster configuration that sets none.
inline constexpr uint32_t kDefaultConcurrentFailovers = 32;

// How long an action may wait for its turn before it is dropped instead of
// started: past the time the master waits for a host's answer it may place
// the VM elsewhere, so an action that would start later runs behind its
// back. A minute short of that, for the command's travel.
inline constexpr int64_t kPendingExpiryUs =
    (Brix::Placement::RecordRepository::kAnswerOverdueSeconds - 60) * 1'000'000LL;

class VmPlacementActionScheduler : public Quillet::ObjectImpl {
public:
    using ActionList = std::vector<Quillet::Ref<CommandAction>>;
    // run starts an admitted action (as a long-running operation when left
    // empty); completed reports a refused one to the execution side; nowUs
    // (the agent's monotonic microseconds) ages the pending actions:
    // std::invalid_argument without it.
    VmPlacementActionScheduler(Quillet::Ref<KvxMutex> lock,
                               RestartSettings restartSettings, ActionHandler completed,
                               ActionHandler run, std::function<int64_t()> nowUs);

    void SetMaxConcurrency(int32_t type, uint32_t maximum);
    // masterSession: the slave's session with the master the command came
    // in (0: none); a command sent again refreshes it for the actions of its
    // VMs that still run.
    void StartCommand(ExecutionCommand& command, uint64_t masterSession = 0);
    void ReAddAction(const Quillet::Ref<CommandAction>& action);
    // Returns the operation ids the removed action answered: its own and
    // those folded into it.
    std::vector<std::string> RemoveAction(const Quillet::Ref<CommandAction>& action);
    // The action ended for good, answering opIds. A master sends a command
    // again under its id when it cannot tell whether the slave had it,
    // with only the VMs it still awaits; a VM whose action of that command
    // ended here is not run a second time (its outcome, which EndedAction
    // keeps, may be on its way to the master as the answer), but refused
    // with kSameActionEnded.
    void NoteEnded(const Quillet::Ref<CommandAction>& action, std::vector<std::string> opIds);
    // The VM's action that last ended; null when none did.
    Quillet::Ref<CommandAction> EndedAction(const std::string& vmId);
    // Forgets the pending actions that the given master did not issue (the
    // command ids name their master) and returns them; running ones stay.
    ActionList DropPendingNotIssuedBy(const std::string& masterId);
    // The actions running now.
    ActionList Running();
    // True while the VM's action is running, not merely pending.
    bool HasRunningAction(const std::string& vmId);
    // The VM's action, running or pending; null when it has none. running
    // tells which.
    Quillet::Ref<CommandAction> FindAction(const std::string& vmId, bool& running);
    // The same, only when that action answers the command of commandId: its
    // own, or one of the same type for the VM that came while it was
    // scheduled and was folded into it (a master restarted under its host
    // id places the VM here again under a new id, and gets this action's
    // answer).
    Quillet::Ref<CommandAction> FindActionAnswering(const std::string& vmId,
                                                    const std::string& commandId, bool& running);
    void Dump(Quillet::Writer& out);

private:
    struct AddressHash {
        size_t operator()(const Quillet::Ref<CommandAction>& a) const {
            const auto p = reinterpret_cast<uintptr_t>(a.GetPtr());
            return p + (p >> 3);
        }
    };
    struct Pending {
        Quillet::Ref<CommandAction> action;
        int64_t queuedUs;
    };
    struct PriorityBucket : public Quillet::ObjectImpl {
        std::unordered_set<Quillet::Ref<CommandAction>, AddressHash> running;
        std::list<Pending> pending;
    };

    bool AddAction(const Quillet::Ref<CommandAction>& action);
    void DropExpiredPending();
    void PickActionsToRun(ActionList& out);
    void CheckEnabled(const ActionList& actions);
    void RunActions(const ActionList& actions);
    void AbortAction(const Quillet::Ref<CommandAction>& action);

    Quillet::Ref<KvxMutex> _lock;
    RestartSettings _restartSettings;
    ActionHandler _completed;
    ActionHandler _run;
    std::function<int64_t()> _nowUs;
    std::map<int32_t, uint32_t> _limits;
    std::map<int32_t, uint32_t> _runningCounts;
    // A VM's action and the operation ids of the actions folded into it.
    struct Scheduled {
        Quillet::Ref<CommandAction> action;
        std::vector<std::string> foldedOpIds;
    };
    // Caller holds the lock.
    bool RunningLocked(const Quillet::Ref<CommandAction>& action) const;
    // Whether the action, or one folded into it, came in the command of
    // commandId.
    static bool Answers(const Scheduled& scheduled, const std::string& commandId);

    std::unordered_map<std::string, Scheduled> _actionsByVm;
    // By VM, its action that last ended; its folded ids are all those it
    // answered, its own among them.
    std::unordered_map<std::string, Scheduled> _endedByVm;
    std::map<int32_t, Quillet::Ref<PriorityBucket>> _buckets;
};

}  // namespace Brix::Execution
