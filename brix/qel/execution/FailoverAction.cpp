#include "brix/qel/execution/FailoverAction.h"

#include <algorithm>

#include "brix/qel/events/EventManager.h"
#include "brix/qel/execution/ExecutionMessages.h"
#include "brix/qel/execution/PauseHold.h"
#include "brix/qel/placement/RecordRepository.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Brix::Execution {

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace {
// About a minute for the inventory to show a VM that the host registered.
// The inventory usually learns it a few milliseconds after the registration
// task ends, so the action looks again as soon as the inventory changes a
// VM of this host (on a master, whose update queue also carries every other
// host's VMs, that can be tens of milliseconds later), and at the latest
// after the poll's interval: a failover should not sleep on a VM that is
// already there.
constexpr int64_t kRegisterWaitSeconds = 59;
constexpr int64_t kRegisterPollUs = 50000;
// A failover of a VM that this host is still unregistering after an earlier
// failover of it (a failed one's registration, or a withdrawn one's that its
// held call made after all) would take up the registration going away, and
// fail once it has gone. It waits for the unregistration, which lumd's own
// bound on its answers ends well within this.
constexpr int64_t kUnregisterWaitUs = 60'000'000;
constexpr int64_t kUnregisterPollUs = 250'000;
// How long a power-on whose task tracking gave up is watched for the VM to
// come on after all.
constexpr int64_t kLatePowerOnWaitSeconds = 60;
constexpr int64_t kLatePowerOnPollUs = 500000;
// How long a VM powered on here is watched for the inventory to have it
// running, and how often lumd is asked meanwhile whether it still runs.
constexpr int64_t kSeenRunningWaitUs = 60'000'000;
constexpr int64_t kSeenRunningAskUs = 5'000'000;
// The master waits this long after placing the VM for this host's answer,
// then may place it elsewhere. The answer must reach it before, and must say
// how the power-on ended, so the task is followed almost that long (past the
// host's own task time-out) and the late watch ends inside it too; two
// minutes are kept for the answer's travel and the placement before the
// command.
constexpr int64_t kAnswerBudgetUs =
    (Brix::Placement::RecordRepository::kAnswerOverdueSeconds - 120) * 1'000'000LL;
constexpr int64_t kMinPowerOnTrackUs = 60'000'000;
// How long a power-on after a pause waits for its fresh view, looking this
// often: passes come a poll interval apart.
constexpr int64_t kFreshViewWaitUs = 60'000'000;
constexpr int64_t kFreshViewPollUs = 250'000;
}  // namespace

FailoverAction::FailoverAction(const std::string& vmId, const std::string& opId, bool pmemFailover,
                               double cpuSharePerRsc, double memSharePerRsc,
                               const FailoverHost* host)
    : FailoverAction(
          vmId, opId, pmemFailover, cpuSharePerRsc, memSharePerRsc,
          std::shared_ptr<const FailoverHost>(std::shared_ptr<const FailoverHost>(), host)) {}

FailoverAction::FailoverAction(const std::string& vmId, const std::string& opId, bool pmemFailover,
                               double cpuSharePerRsc, double memSharePerRsc,
                               std::shared_ptr<const FailoverHost> host)
    : CommandAction(kVmFailover, vmId, opId),
      _host(std::move(host)),
      _cpuSharePerRsc(cpuSharePerRsc),
      _memSharePerRsc(memSharePerRsc),
      _pmemFailover(pmemFailover) {}

const char* FailoverAction::GetStateName(uint32_t state) {
    static const char* const names[] = {"init",          "registering", "checking for user power off",
                                        "reconfiguring", "powering on", "done",
                                        "un-registering"};
    return state <= kUnregistering ? names[state] : "";
}

void FailoverAction::Describe(std::string& out) const {
    out = Quillet::FormatString("State = %1, cfgPath = %2, opId = %3, Fault = %4, Reason = %5",
                                GetStateName(_state), _vmId, _opId,
                                _faultType.empty() ? std::string("N/A") : _faultType, _abortReason);
}

void FailoverAction::Execute() {
    if (_abortReason >= kDisabledLocally) {
        QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Failing over vm %1 -- aborted", _vmId);
        return;
    }
    _state = kRegistering;
    _startUs = _host->nowUs();
    WaitOutUnregistration();
    if (_host->lumdAnswering && !_host->lumdAnswering()) {
        // Nothing has reached lumd yet: answered as failed now, the master
        // places the VM on a host that can start it.
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Failing over vm %1 -- lumd does not answer", _vmId);
        HandleFault(kHostCommunicationFault);
        return;
    }
    if (HeldByHostNotDead()) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Failing over vm %1 -- it may run on a host no longer taken for dead",
                    _vmId);
        HandleFault(kHostConnectFault);
        return;
    }
    FailoverHost::VmState vm;
    const bool registered = _host->lookup(_vmId, vm);
    QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Failing over vm %1 (isRegistered=%2)", _vmId,
                registered);
    if (registered) {
        _registeredByUs = false;
        if (!Reload()) return;
        if (vm.poweredOn) {
            QUILLET_LOG(ExecutionLogger(), Level::Verbose, "vm already powered on");
            Finish();
            return;
        }
        Registered(false);
        return;
    }
    _registeredByUs = true;
    QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Registering vm");
    Ref<FailoverAction> self(this);
    Hold();
    _host->registerVm(
        _vmId,
        [self](const std::string& lumdVmId) {
            self->_hostServiceVmId = lumdVmId;
            if (!self->Answered()) return;
            if (self->_host->monitorVm) self->_host->monitorVm(lumdVmId, true);
            self->Registered(true);
        },
        [self](const std::string& fault) {
            if (self->Answered(false)) self->HandleFault(fault);
        });
    // lumd may have been found not answering just before the call went out.
    if (_host->lumdAnswering && !_host->lumdAnswering()) Withdraw();
}

void FailoverAction::WaitOutUnregistration() {
    if (!_host->unregistering || !_host->unregistering(_vmId)) return;
    QUILLET_LOG(ExecutionLogger(), Level::Info,
                "Vm %1 is being unregistered here after an earlier failover - waiting for that "
                "to end",
                _vmId);
    const int64_t start = _host->nowUs();
    while (_host->unregistering(_vmId)) {
        // Then the failover fails before it asks lumd anything.
        if (_host->lumdAnswering && !_host->lumdAnswering()) return;
        if (_host->nowUs() - start >= kUnregisterWaitUs) {
            QUILLET_LOG(ExecutionLogger(), Level::Warning,
                        "The unregistration of vm %1 did not end in time - failing it over as it "
                        "stands",
                        _vmId);
            return;
        }
        _host->sleepUs(kUnregisterPollUs);
    }
}

bool FailoverAction::HeldByHostNotDead() const {
    return _host->heldByHostNotDead && _host->heldByHostNotDead(_vmId, _opId);
}

void FailoverAction::Hold() {
    _held = HeldCall::kHeld;
}

bool FailoverAction::Answered(bool registeredHere) {
    HeldCall was = HeldCall::kHeld;
    if (_held.compare_exchange_strong(was, HeldCall::kNone)) return true;
    if (was != HeldCall::kWithdrawn) return true;  // no call was held
    QUILLET_LOG(ExecutionLogger(), Level::Info,
                "lumd answered the withdrawn failover of vm %1 (state = %2)", _vmId,
                GetStateName(_state));
    if (_registeredByUs && registeredHere && _host->unregister) {
        _state = kUnregistering;
        Ref<FailoverAction> self(this);
        if (_host->queueUnregister)
            _host->queueUnregister(self);
        else
            UnregisterAfterFailure();
    }
    return false;
}

bool FailoverAction::UnregistersOnCompletion() const {
    return !GetFaultType().empty() && _state == kUnregistering &&
           _held.load() != HeldCall::kWithdrawn;
}

bool FailoverAction::Withdraw() {
    return Withdraw(kHostCommunicationFault, "lumd does not answer");
}

bool FailoverAction::Withdraw(const std::string& fault, const char* why) {
    // The state withdrawn in: once withdrawn, the held call's answer moves it on.
    const uint32_t state = _state;
    // None held, or its answer came first: the action goes on as it is.
    HeldCall was = HeldCall::kHeld;
    if (!_held.compare_exchange_strong(was, HeldCall::kWithdrawn)) return false;
    if (_host->withdrawTaken) _host->withdrawTaken();
    QUILLET_LOG(ExecutionLogger(), Level::Warning,
                "Withdrawing the failover of vm %1 -- %2 (state = %3)", _vmId, why,
                GetStateName(state));
    // Reported failed without the unregistration that follows a failure:
    // the held call may still register the VM, and its answer undoes that.
    SetFaultType(fault, kFailed);
    _host->completed(this);
    return true;
}

bool FailoverAction::Reload() {
    const std::string fault = _host->reload(_vmId);
    if (fault.empty()) return true;
    QUILLET_LOG(ExecutionLogger(), Level::Error, "Failed to reload vm %1: %2 - aborting failover",
                _vmId, fault);
    HandleFault(fault);
    return false;
}

void FailoverAction::Registered(bool registeredHere) {
    if (!WaitForVmInInventory(!registeredHere)) return;
    QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Registering vm done (vmid=%1, lumdVmId=%2)",
                _vmId, _hostServiceVmId);
    if (_host->ftSecondary) {
        bool secondary = false;
        const std::string fault = _host->ftSecondary(_vmId, secondary);
        if (!fault.empty()) {
            QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                        "Failed to retrieve configuration for vm %1: %2", _vmId, fault);
            HandleFault(fault);
            return;
        }
        if (secondary) {
            QUILLET_LOG(ExecutionLogger(), Level::Error, "Ignoring FT secondary vm %1", _vmId);
            HandleFault(kOnSecondaryVmFault);
            return;
        }
    }
    FailoverHost::VmState vm;
    if (_host->lookup(_vmId, vm) && vm.localPoweredOn) {
        QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Vm already powered on locally");
        Finish();
        return;
    }
    bool clean = false;
    const std::string fault = _host->cleanlyPoweredOff(_vmId, clean);
    if (!fault.empty()) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Vm %1 is invalid - failing failover", _vmId);
        HandleFault(fault);
        return;
    }
    if (!clean) {
        Reconfigure();
        return;
    }
    if (_host->onDralo && _host->onDralo(_vmId)) {
        QUILLET_LOG(ExecutionLogger(), Level::Info, "Dralo VM %1 was cleanly powered off", _vmId);
        HandleFault(kFailoverAbortFault);
        return;
    }
    _state = kCheckingPowerOff;
    Ref<FailoverAction> self(this);
    const std::string path = _vmId;
    auto checked = [self, path](int status) {
        if (status == 0) {
            if (self->_host->reportQelPowerOff) self->_host->reportQelPowerOff(path);
            self->Reconfigure();
        } else if (status == 1) {
            QUILLET_LOG(ExecutionLogger(), Level::Info,
                        "Aborting failover. vm %1 cleanly powered off and no power-off file. "
                        "Assuming user power off",
                        path);
            self->HandleFault(kFailoverAbortFault);
        } else {
            QUILLET_LOG(ExecutionLogger(), Level::Error,
                        "Aborting failover of %1 since failed to check if there is a power-off file",
                        path);
            self->HandleFault(kSystemErrorFault,
                              "Failed to check for power-off file for " + path);
        }
    };
    if (!_host->powerOffFile || !_host->powerOffFile(_vmId, checked))
        HandleFault(kSystemErrorFault, "Could not initiate power off file check for " + _vmId);
}

bool FailoverAction::WaitForVmInInventory(bool requireConnected) {
    const int64_t start = _host->nowUs();
    int64_t elapsed = 0;
    for (;;) {
        const uint64_t seen = _host->inventoryEpoch();
        FailoverHost::VmState vm;
        if (_host->lookup(_vmId, vm) && (!requireConnected || vm.connected)) return true;
        if (!_hostServiceVmId.empty() && _host->isVmMonitored &&
            !_host->isVmMonitored(_hostServiceVmId)) {
            QUILLET_LOG(ExecutionLogger(), Level::Warning,
                        "Vm %1 is unregistered before added to the inventory - failing failover",
                        _vmId);
            HandleFault(kNotFoundFault);
            return false;
        }
        if (elapsed > kRegisterWaitSeconds) {
            QUILLET_LOG(ExecutionLogger(), Level::Error,
                        "Register VM %1 took too long (%2 secs) - failing failover", _vmId, elapsed);
            HandleFault(kTimedOutFault);
            return false;
        }
        elapsed = (_host->nowUs() - start) / 1000000;
        _host->waitForInventory(seen, kRegisterPollUs);
    }
}

void FailoverAction::Reconfigure() {
    _state = kReconfiguring;
    QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Reconfiguring vm");
    Ref<FailoverAction> self(this);
    Hold();
    _host->reconfigure(
        _vmPath, _cpuSharePerRsc, _memSharePerRsc, _pmemFailover,
        [self] {
            if (!self->Answered()) return;
            QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Reconfiguring vm %1 is done",
                        self->_vmId);
            self->PowerOn();
        },
        [self](const std::string& fault) {
            if (self->Answered()) self->HandleFault(fault);
        });
    if (_host->lumdAnswering && !_host->lumdAnswering()) Withdraw();
}

void FailoverAction::PowerOn() {
    // A registration reads the clean power-off flag as its call reaches
    // lumd, which a slow lumd may answer long after; a VM that ran on
    // another host then may since have been powered off there by its user.
    // The master places a VM here again only once it has learnt something
    // of it since: its state is read again, and checked as a failover that
    // began now would check it.
    if (_placedAgain.exchange(false)) {
        QUILLET_LOG(ExecutionLogger(), Level::Info,
                    "Vm %1 was placed here again while its failover ran - reading its state once "
                    "more",
                    _vmId);
        if (!Reload()) return;
        Registered(false);
        return;
    }
    // A port failure is reported as one of the reconfiguration.
    if (_host->dvsPortsAvailable && !_host->dvsPortsAvailable(_vmId)) {
        HandleFault(kInsufficientResourcesFault);
        return;
    }
    if (_host->loadDvPorts) {
        const std::string fault = _host->loadDvPorts(_vmId);
        if (!fault.empty()) {
            QUILLET_LOG(ExecutionLogger(), Level::Error, "Failed to load Dv ports for %1: %2",
                        _vmId, fault);
            HandleFault(fault);
            return;
        }
    }
    if (!WaitOutPause()) return;
    // The calls before may have waited long in a slow lumd. Meanwhile a
    // host taken for dead may have come back and reported the VM running,
    // or the master that placed the VM here may have lost its mastership,
    // and the next one knows nothing of this command: it places the VM
    // itself once the VM is off here.
    FailoverHost::VmState vm;
    if (_host->lookup(_vmId, vm) && vm.poweredOn && !vm.localPoweredOn) {
        QUILLET_LOG(ExecutionLogger(), Level::Info,
                    "Vm %1 runs on another host - not powering it on", _vmId);
        HandleFault(kInvalidPowerStateFault);
        return;
    }
    if (_host->issuedByMaster && !_host->issuedByMaster(_opId, _masterSession)) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Vm %1 was placed here by a master that is no longer the master - not "
                    "powering it on",
                    _vmId);
        HandleFault(kHostConnectFault);
        return;
    }
    // Placed while its former host was taken for dead, which answers again:
    // the VM may run there still, and the master places it again once that
    // host reports or is dead once more.
    if (HeldByHostNotDead()) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Vm %1 may run on a host no longer taken for dead - not powering it on",
                    _vmId);
        HandleFault(kHostConnectFault);
        return;
    }
    _state = kPoweringOn;
    QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Powering on vm");
    Ref<FailoverAction> self(this);
    _host->powerOn(
        _vmId, std::max(kMinPowerOnTrackUs, AnswerTimeLeftUs()),
        [self] {
            QUILLET_LOG(ExecutionLogger(), Level::Verbose, "Power on vm %1 done", self->_vmId);
            if (self->_host->postEvent)
                self->_host->postEvent("com.tolvex.qvp.ha.VmRestartedByHAEvent", "warning",
                                       self->_vmId, "", "");
            if (self->SeenRunning()) self->FinishStarted();
        },
        [self](const std::string& fault) { self->HandleFault(fault); });
}

bool FailoverAction::WaitOutPause() {
    if (!_host->notRunUsSince || !_host->hostTimeoutUs || !_host->lastPassUs) return true;
    const int64_t timeoutUs = _host->hostTimeoutUs();
    PauseHold hold(timeoutUs);
    const int64_t now = _host->nowUs();
    // What placed the VM here may itself have run on the view from before
    // a pause that has just ended.
    const int64_t notRunUs = _host->notRunUsSince(std::min(_startUs, now - 2 * timeoutUs));
    if (!hold.Paused(notRunUs, now)) return true;
    QUILLET_LOG(ExecutionLogger(), Level::Warning,
                "This host did not run for %1 ms before the power-on of vm %2 - powering it on "
                "only once its cluster is seen anew",
                notRunUs / 1000, _vmId);
    while (!hold.Viewed(_host->lastPassUs())) {
        if (_host->nowUs() - now >= kFreshViewWaitUs) {
            QUILLET_LOG(ExecutionLogger(), Level::Warning,
                        "The cluster was not seen anew after this host's pause - not powering "
                        "on vm %1",
                        _vmId);
            HandleFault(kHostConnectFault);
            return false;
        }
        _host->sleepUs(kFreshViewPollUs);
    }
    return true;
}

int64_t FailoverAction::AnswerTimeLeftUs() const {
    return kAnswerBudgetUs - (_host->nowUs() - _startUs);
}

bool FailoverAction::PoweredOnLate() {
    const int64_t start = _host->nowUs();
    for (;;) {
        FailoverHost::VmState vm;
        if (_host->lookup(_vmId, vm) && vm.localPoweredOn) return true;
        if ((_host->nowUs() - start) / 1000000 >= kLatePowerOnWaitSeconds ||
            AnswerTimeLeftUs() <= -60'000'000)
            return false;
        _host->sleepUs(kLatePowerOnPollUs);
    }
}

// The task ended well, but the VM may have stopped again before this
// host's monitor saw it run: its runtime is then off as the registration
// left it, so no update comes, and the inventory keeps it off with nothing
// to restart it. So the action ends once the inventory has it running
// here; until then lumd is asked every few seconds, and a VM off there
// fails the failover, whose start the master retries. A clean stop is its
// user's power-off, which the inventory, not seeing it, cannot take as
// one: the failover ends as for a VM found cleanly off without a file, so
// the master gives the VM up, and the file of the isolation response that
// stopped it on its former host goes, as that response has been served; a
// retry would find the file and start the VM there again. While lumd does
// not have the VM connected (its datastore out of its reach for a while)
// it cannot tell how the VM stopped, so it is asked again. As the wait ends
// it is asked once more where its last answer is an ask's interval old: a
// host that stalled past the wait holds one from before, or none. A stop
// still untold then fails the failover. A monitor behind for longer
// than the watch, or than the answer's time, leaves it to end so.
bool FailoverAction::SeenRunning() {
    using Stop = FailoverHost::Stop;
    const int64_t start = _host->nowUs();
    int64_t askedUs = start;
    bool untold = false;  // off as lumd last answered, its stop untold
    auto fail = [this](const char* how) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Vm %1 is off again before this host saw it run%2 - failing failover", _vmId,
                    how);
        HandleFault(kSystemErrorFault, "Vm " + _vmId + " is off again after its power-on");
        return false;
    };
    for (;;) {
        const uint64_t seen = _host->inventoryEpoch();
        FailoverHost::VmState vm;
        if (_host->lookup(_vmId, vm) && vm.localPoweredOn) return true;
        const int64_t now = _host->nowUs();
        const bool due = _host->runsHere && now - askedUs >= kSeenRunningAskUs;
        if ((now - start >= kSeenRunningWaitUs || AnswerTimeLeftUs() <= 0) && !due)
            return untold ? fail(", and lumd could not tell how it stopped") : true;
        if (due) {
            askedUs = now;
            bool on = true;
            Stop stop = Stop::Unclean;
            if (_host->runsHere(_vmId, on, stop).empty()) {
                if (on) {
                    untold = false;
                } else if (stop == Stop::Clean) {
                    QUILLET_LOG(ExecutionLogger(), Level::Info,
                                "Aborting failover. vm %1 cleanly powered off before this host "
                                "saw it run. Assuming user power off",
                                _vmId);
                    if (_host->removePowerOffFile) _host->removePowerOffFile(_vmId);
                    // It ran here: its registration is its user's now.
                    _registeredByUs = false;
                    HandleFault(kFailoverAbortFault);
                    return false;
                } else if (stop == Stop::Unclean) {
                    return fail("");
                } else {
                    if (!untold)
                        QUILLET_LOG(ExecutionLogger(), Level::Info,
                                    "Vm %1 is off again, not connected to lumd - asking again "
                                    "how it stopped",
                                    _vmId);
                    untold = true;
                }
            }
        }
        _host->waitForInventory(seen, kRegisterPollUs);
    }
}

void FailoverAction::Finish() {
    _state = kDone;
    _host->completed(this);
}

void FailoverAction::FinishStarted() {
    if (!_host->leftCluster || !_host->leftCluster()) {
        Finish();
        return;
    }
    QUILLET_LOG(ExecutionLogger(), Level::Warning,
                "Vm %1 came on after this host left the cluster, whose master starts it "
                "elsewhere - stopping it",
                _vmId);
    Ref<FailoverAction> self(this);
    auto stopped = [self] { self->HandleFault(kHostConnectFault); };
    if (!_host->terminate) {
        stopped();
        return;
    }
    _host->terminate(_vmId, stopped, [self](const std::string& fault) {
        QUILLET_LOG(ExecutionLogger(), Level::Error, "Failed to stop vm %1: %2", self->_vmId,
                    fault);
        self->HandleFault(kHostConnectFault);
    });
}

void FailoverAction::HandleFault(const std::string& faultType, const std::string& reason) {
    if (_state == kRegistering && faultType == kAlreadyExistsFault) {
        // Someone else registered it meanwhile: go on as with a registered
        // VM. The inventory learns that registration from lumd's update,
        // which may come after this refusal, and the reload asks lumd by
        // the key it brings: wait for it first.
        _registeredByUs = false;
        if (!WaitForVmInInventory(false) || !Reload()) return;
        Registered(false);
        return;
    }
    if (_state == kPoweringOn && faultType == kTimedOutFault) {
        // The wait for the task ended, not the task: a power-on that still
        // completes must not be reported as failed and tried elsewhere.
        QUILLET_LOG(ExecutionLogger(), Level::Warning,
                    "Power on of vm %1 timed out; checking whether it came on", _vmId);
        if (PoweredOnLate()) {
            QUILLET_LOG(ExecutionLogger(), Level::Info, "Vm %1 powered on after its time-out",
                        _vmId);
            if (_host->postEvent)
                _host->postEvent("com.tolvex.qvp.ha.VmRestartedByHAEvent", "warning", _vmId,
                                 "", "");
            FinishStarted();
            return;
        }
    }
    QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                "Got fault while failing over vm. %1: %2 (state = %3)", _vmId, faultType,
                GetStateName(_state));
    const std::string fault = faultType.empty() ? std::string(kSystemErrorFault) : faultType;
    // A VM kept off on purpose, or gone, is no failed failover.
    const bool expected = fault == kNotFoundFault || fault == kInvalidPowerStateFault ||
                          fault == kFailoverAbortFault;
    if (!expected && _host->postEvent && _host->reportFailoverFailEvent &&
        _host->reportFailoverFailEvent())
        _host->postEvent(kVmFailoverFailedEvent, "error", _vmId, fault, reason);
    SetFaultType(fault, kFailed, reason);
    _state = kUnregistering;
    _host->completed(this);
}

bool FailoverAction::ShouldRetry(const RetryPolicy* policy, uint32_t& delaySeconds) {
    if (Succeeded()) return false;
    delaySeconds = 0;
    if (_abortReason != kDisabledLocally) return false;
    if (_retryCount >= policy->failoverMaxRetries) {
        QUILLET_LOG(ExecutionLogger(), Level::Warning, "Failover action (%1) reaches max retry count",
                    _opId);
        return false;
    }
    ++_retryCount;
    delaySeconds = policy->failoverRetryDelay;
    QUILLET_LOG(ExecutionLogger(), Level::Info, "Action %1 will be retried for the #%2 time after %3 secs",
                _opId, _retryCount, delaySeconds);
    ClearFault();
    _state = kInit;
    return true;
}

void FailoverAction::UnregisterAfterFailure() {
    QUILLET_LOG(ExecutionLogger(), Level::Verbose,
                "%1Unregistering VM (cfgPath=%2, lumdVmId=%3) after VM failover action failure",
                _registeredByUs ? "" : "NOT ", _vmId, _hostServiceVmId);
    if (_registeredByUs && _host->unregister) _host->unregister(_vmId);
}

}  // namespace Brix::Execution
