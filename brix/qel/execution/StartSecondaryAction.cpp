/*
 * Starts a secondary by walking the target host's addresses until one attempt succeeds or fails
 * for a reason other than the connection. Execute looks up the configuration path and the
 * addresses, then StartSecondaryAndTrack makes one attempt, whose end comes back through a success
 * or a failure callback. A connect fault leads from the failure callback to the next attempt; any
 * other end posts an event and hands the action to completed. ShouldRetry then decides whether the
 * whole action is worth another run.
 */
#include "brix/qel/execution/StartSecondaryAction.h"

#include "brix/qel/execution/ExecutionMessages.h"
#include "brix/qel/execution/FailoverAction.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Brix::Execution {

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

// Uses shared_ptr's aliasing constructor with an empty owner: the pointer is usable, but nothing
// is counted or deleted, so host must stay alive as long as the action.
StartSecondaryAction::StartSecondaryAction(const std::string& primaryVmId,
                                           const std::string& opId,
                                           const std::string& secondaryHostId, int32_t port,
                                           const SecondaryHost* host)
    : StartSecondaryAction(
          primaryVmId, opId, secondaryHostId, port,
          std::shared_ptr<const SecondaryHost>(std::shared_ptr<const SecondaryHost>(), host)) {}

StartSecondaryAction::StartSecondaryAction(const std::string& primaryVmId,
                                           const std::string& opId,
                                           const std::string& secondaryHostId, int32_t port,
                                           std::shared_ptr<const SecondaryHost> host)
    : CommandAction(kFtRestartSecondary, primaryVmId, opId),
      _host(std::move(host)),
      _secondaryHostId(secondaryHostId),
      _port(port) {}

void StartSecondaryAction::Describe(std::string& out) const {
    out = Quillet::FormatString(
        "cfgPath = %1, successful = %2opId = %3, secondaryCfgPath = %4, secondaryHost = %5, "
        "Fault = %6, Reason = %7",
        _vmId, _succeeded ? "true," : "false, ", _opId, _secondaryCfgPath, _secondaryHostId,
        _faultType.empty() ? std::string("N/A") : _faultType, _abortReason);
}

void StartSecondaryAction::Execute() {
    QUILLET_LOG(ExecutionLogger(), Level::Info, "Starting secondary for primary vm %1", _vmId);
    // A retry starts over, from the first address.
    _succeeded = false;
    _nextAddress = 0;
    _addresses.clear();
    const char* failure = nullptr;
    std::string failureSubject = _vmId;  // the %1 of the failure's text
    std::string secondaryCfgPath;
    // The checks run in order and stop at the first that fails, so the host is looked up only once
    // a configuration path is known, and an attempt is made only with at least one address.
    if (!_host->lookup(_vmId, secondaryCfgPath)) {
        failure = "Failed to execute starting FT secondary command: primary vm %1 is not in "
                  "inventory";
    } else if (secondaryCfgPath.empty()) {
        failure = "Failed to execute starting FT secondary command: primary vm %1 does not have "
                  "secondary config file path";
    } else if (!_host->hostInfo(_secondaryHostId, _addresses, _thumbprint)) {
        failure = "Failed to execute starting FT secondary command: can not find information for "
                  "secondary host %1";
        failureSubject = _secondaryHostId;
    } else if (_addresses.empty()) {
        failure = "Failed to execute starting FT secondary command: secondary host %1 has no "
                  "management network addresses";
        failureSubject = _secondaryHostId;
    }
    // Set before the failure branch, so that the failed event carries the path even when it was
    // the host lookup that failed.
    _secondaryCfgPath = secondaryCfgPath;
    if (failure) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, failure, failureSubject);
        OnStartSecondaryFailed(kInvalidStateFault);
        return;
    }
    StartSecondaryAndTrack();
}

// Needs _nextAddress to be below the number of addresses: Execute refuses an empty list, and
// OnStartSecondaryFailed tests the index before it calls here again.
void StartSecondaryAction::StartSecondaryAndTrack() {
    // Steps the index past this address before the call, since the failure may come back before
    // start returns and must then find the next one.
    const std::string address = _addresses[_nextAddress++];
    QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                "StartSecondary  for vm %1, secondary cfg %2, secondary host %3, secondary host "
                "port %4",
                _vmId, _secondaryCfgPath, address, _port);
    // Both callbacks hold this reference, so the action lives until lumd's answer has come, even
    // if its other owners let it go meanwhile.
    Ref<StartSecondaryAction> self(this);
    try {
        _host->start(
            _vmId, _secondaryCfgPath, address, _port, _thumbprint,
            [self] { self->OnStartSecondarySucceeded(); },
            [self](const std::string& fault) { self->OnStartSecondaryFailed(fault); });
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                    "StartSecondary failed for vm %1, secondary cfg %2, secondary host %3, "
                    "secondary host port %4: %5",
                    _vmId, _secondaryCfgPath, address, _port, e.what());
        // A throw takes the same path as a reported failure, so a connect fault thrown by start
        // also moves on to the next address.
        OnStartSecondaryFailed(FaultTypeOf(&e));
    }
}

void StartSecondaryAction::OnStartSecondarySucceeded() {
    QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                "StartSecondary succeeded for vm %1, secondary cfg %2, secondary host %3 using "
                "port %4",
                _vmId, _secondaryCfgPath, _secondaryHostId, _port);
    // postEvent may be left unset, and then no event goes out; completed is called without such a
    // test and has to be set.
    if (_host->postEvent)
        _host->postEvent("com.tolvex.qvp.HA.StartFTSecondarySucceededEvent", "info", _vmId,
                         _secondaryCfgPath, _secondaryHostId, "");
    _succeeded = true;
    SetFaultType("", _abortReason);
    _host->completed(this);
}

// Either tries the next address or ends the action. With two addresses, the first attempt leaves
// _nextAddress at 1; a connect fault finds 1 < 2 and tries the second, leaving 2; another connect
// fault finds 2 < 2 false and ends the action with kInvalidStateFault.
void StartSecondaryAction::OnStartSecondaryFailed(const std::string& faultType) {
    QUILLET_LOG(ExecutionLogger(), Level::Error,
                "StartSecondary failed for vm %1, secondary cfg %2, secondary host %3 using port "
                "%4: %5",
                _vmId, _secondaryCfgPath, _secondaryHostId, _port, faultType);
    std::string fault = faultType.empty() ? std::string(kSystemErrorFault) : faultType;
    if (fault == kHostConnectFault) {
        if (_nextAddress < _addresses.size()) {
            QUILLET_LOG(ExecutionLogger(), Level::Error,
                        "Retrying restart secondary vm %1 on host %2 using ip %3 and port %4",
                        _vmId, _secondaryHostId, _addresses[_nextAddress], _port);
            // The action has not ended yet, so neither the event nor completed may follow this
            // call; the attempt it makes sees to them. When start throws each time, the calls nest
            // one level deeper for each address, so the list bounds the depth.
            StartSecondaryAndTrack();
            return;
        }
        QUILLET_LOG(ExecutionLogger(), Level::Error,
                    "Fail to restart secondary vm %1 on host %2: could not find ip address to "
                    "connect to successfully",
                    _secondaryCfgPath, _secondaryHostId);
        fault = kInvalidStateFault;
    } else {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Fail to restart secondary vm %1 on host %2: %3",
                    _secondaryCfgPath, _secondaryHostId, fault);
    }
    if (_host->postEvent)
        _host->postEvent("com.tolvex.qvp.HA.StartFTSecondaryFailedEvent", "error", _vmId,
                         _secondaryCfgPath, _secondaryHostId, fault);
    _succeeded = false;
    SetFaultType(fault, kFailed);
    _host->completed(this);
}

// Leaves delaySeconds untouched after a success and sets it to 0 when a failure is not to be
// retried. With a maximum of 3, counts of 0, 1 and 2 give another retry and a count of 3 ends
// them.
bool StartSecondaryAction::ShouldRetry(const RetryPolicy* policy, uint32_t& delaySeconds) {
    if (_succeeded) {
        QUILLET_LOG(ExecutionLogger(), Level::Verbose, "StartSecondary task %1 succeeded after #%2 retries",
                    _opId, _retryCount);
        return false;
    }
    delaySeconds = 0;
    // The first two reasons are refusals met before the action ran. Once it has run and failed,
    // only a task in progress is worth waiting for; other faults end it here.
    const bool retryable = _abortReason == kDisabledLocally || _abortReason == kOtherActionScheduled ||
                           (_abortReason == kFailed && _faultType == kTaskInProgressFault);
    if (!retryable) return false;
    if (_retryCount >= policy->startSecondaryMaxRetries) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning, "Action (%1) reaches max retry count (%2 >= %3)",
                    _opId, _retryCount, policy->startSecondaryMaxRetries);
        return false;
    }
    ++_retryCount;
    delaySeconds = policy->startSecondaryRetryDelay;
    QUILLET_LOG(ExecutionLogger(), Level::Info, "Retry action %1 for the #%2 time after %3 secs", _opId,
                _retryCount, delaySeconds);
    // The scheduler's AddAction refuses an action whose abort reason is above kFailed, so the
    // reason of this round must not stay on the action when it is added again.
    ClearFault();
    return true;
}

}  // namespace Brix::Execution
