#pragma once
// The per-VM unit of work of an execution command, the operation that runs
// it, and the retry limits that its retry decisions read.

#include <cstdint>
#include <string>

#include "kvx/common/KvxLro.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Execution {

struct RetryPolicy {
    uint32_t updateBatchIntervalSeconds = 10;
    uint32_t startSecondaryMaxRetries = 5;
    uint32_t startSecondaryRetryDelay = 10;
    uint32_t failoverMaxRetries = 1;
    uint32_t failoverRetryDelay = 10;
};

// A host the action needed could not be reached.
inline constexpr const char* kHostConnectFault = "zund.fault.HostConnectFault";

// Why an action stopped before or instead of running.
enum AbortReason : uint32_t {
    kNotAborted = 0,
    kFailed = 1,
    kDisabledLocally = 2,
    kSameActionScheduled = 3,
    kOtherActionScheduled = 4,
    kSharesUnavailable = 5,
    // Its command came again after the VM's action of that command ended here.
    kSameActionEnded = 6,
};

inline constexpr const char* kInvalidStateFault = "zund.fault.InvalidState";

class CommandAction : public Quillet::ObjectImpl {
public:
    CommandAction(int32_t placementType, const std::string& vmId, const std::string& opId);

    // Ends, now or later, with the completion call of the execution side.
    virtual void Execute() = 0;
    virtual bool Succeeded() const = 0;
    virtual void Describe(std::string& out) const = 0;
    virtual bool ShouldRetry(const RetryPolicy* policy, uint32_t& delaySeconds);
    // The VM was placed here again, by a command of its own, while this
    // action runs; called on the scheduler's thread.
    virtual void PlacedAgain() {}
    // An action that did not succeed always carries a fault: this one is the
    // invalid-state fault.
    virtual void SetFault(uint32_t reason);
    virtual void ClearFault();

    const std::string& GetVmId() const { return _vmId; }
    const std::string& GetOpId() const { return _opId; }
    const std::string& GetHostServiceVmId() const { return _hostServiceVmId; }
    uint32_t GetAbortReason() const { return _abortReason; }
    int32_t GetPriority() const { return _priority; }
    void SetPriority(int32_t priority) { _priority = priority; }
    int32_t GetPlacementType() const { return _placementType; }
    bool IsTypeSet() const { return _typeSet; }
    // The slave's session with its master (one per connection to it) in
    // which the command was last sent; 0: taken from no master.
    uint64_t GetMasterSession() const { return _masterSession; }
    void SetMasterSession(uint64_t session) { _masterSession = session; }
    // The id of the command the action came in; empty for one that came in
    // none.
    const std::string& GetCommandId() const { return _commandId; }
    void SetCommandId(std::string commandId) { _commandId = std::move(commandId); }
    // The registered name of the fault's type; empty when there is none.
    const std::string& GetFaultType() const { return _faultType; }
    // The text a fault this action made itself carries (a system error's
    // reason); empty for a fault the host reported.
    const std::string& GetFaultReason() const { return _faultReason; }

protected:
    void SetFaultType(std::string faultType, uint32_t reason, std::string faultReason = {}) {
        _faultType = std::move(faultType);
        _faultReason = std::move(faultReason);
        _abortReason = reason;
    }
    std::string _vmId;
    std::string _opId;
    std::string _vmPath;
    std::string _hostServiceVmId;
    std::string _faultType;
    std::string _faultReason;
    uint32_t _abortReason = kNotAborted;
    int32_t _priority = 0;
    int32_t _placementType;
    bool _typeSet = true;
    uint32_t _retryCount = 0;
    uint64_t _masterSession = 0;
    std::string _commandId;
};

// Runs one action's Execute as a long-running operation.
class CommandActionLRO : public KvxLRO {
public:
    explicit CommandActionLRO(Quillet::Ref<CommandAction> action);

protected:
    void Run() override;

private:
    Quillet::Ref<CommandAction> _action;
};

}  // namespace Brix::Execution
