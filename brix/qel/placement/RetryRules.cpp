#include "brix/qel/placement/RetryRules.h"

#include "brix/qel/placement/PlacementLoggers.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Placement {

namespace {
Quillet::Service::Logger* Log() {
    return GetPlacementLogger();
}
// The target host or its service could not be reached: nothing was
// started there, and another host may start the VM at once.
bool Unreachable(const std::string& fault) {
    return fault == "pravl.fault.HostCommunication" ||
           fault == "pravl.fault.HostNotConnected" || fault == "pravl.fault.HostNotReachable";
}
}  // namespace

RetryDecision DecideRetry(const RecordRepository& records, const RetrySettings& settings,
                          uint32_t type, const std::string& id, const RetryVmSets& sets,
                          const std::string& fault, bool simpleEngineInUse,
                          bool remoteDraloSupported) {
    int32_t maxCount = 0, maxPeriod = 0;
    if (type == VmFailover) {
        maxCount = settings.maxVmRestartCount;
        maxPeriod = settings.maxVmRestartPeriod;
    } else if (type == FtRestartSecondary) {
        maxCount = settings.maxFtRestartCount;
    }
    RetryDecision d;
    if (maxPeriod >= 1 && records.GetSecondsSinceFirstFailure(id) > maxPeriod) {
        QUILLET_LOG(Log(), Level::Info, "Vm %1 reaches max retry period %2 secs", id,
                    maxPeriod);
        d.stop = true;
        return d;
    }
    d.delaySeconds = settings.retryDelaySeconds;
    d.maxDelaySeconds = settings.retryDelayMaxSeconds;
    const bool remoteDralo = sets.draloType3Vms.count(id) != 0;
    const bool dralo = sets.draloVms.count(id) != 0;
    if ((fault == "zund.fault.FileLocked" || fault == "zund.fault.Timedout") &&
        !remoteDralo) {
        d.useBackoff = true;
        d.delaySeconds = settings.initialExpBackOffSeconds;
    } else if (fault == "zund.fault.InvalidOperationOnSecondaryVm") {
        d.stop = true;
    } else if (fault == "zund.fault.HostConnectFault" || Unreachable(fault)) {
        d.countAttempt = false;
        d.delaySeconds = 0;
    } else if (fault == "pravl.fault.ManagedObjectNotFound" ||
               fault == "zund.fault.InvalidKey") {
        d.countAttempt = false;
    } else if (fault == "brix.fault.FailoverAbort") {
        QUILLET_LOG(Log(), Level::Info, "Aborting failover for %1", id);
        d.stop = true;
        d.abort = true;
    } else if ((dralo || remoteDralo) && sets.ftVms.count(id)) {
        d.countAttempt = false;
        d.useBackoff = true;
        d.delaySeconds = settings.initialExpBackOffSeconds;
    } else if (dralo) {
        d.waitForAccessibility = true;
        d.countAttempt = false;
    }
    const int32_t attempts = records.GetAttemptCount(id);
    if (simpleEngineInUse) {
        d.countAttempt = true;
        QUILLET_LOG(Log(), Level::Trivia,
                    "Vm %1 has retry attempt %2. Infinitely retrying failover with SPE",
                    id, attempts);
        return d;
    }
    if (remoteDraloSupported && remoteDralo) return d;
    if (maxCount >= 1 && attempts >= maxCount && d.countAttempt) {
        QUILLET_LOG(Log(), Level::Info, "Vm %1 reaches max retry count %2", id, maxCount);
        d.stop = true;
        d.maxCountReached = true;
    }
    return d;
}

bool ApplyRetry(RecordRepository& records, const RetryDecision& d, const std::string& id,
                const std::string& host, const std::string& fault) {
    if (d.stop) {
        QUILLET_LOG(Log(), Level::Verbose, "Remove %1", id);
        return false;
    }
    const uint32_t status = d.waitForAccessibility ? AwaitingDraloVmChg : ToBePlaced;
    if (!records.UpdateExecution(id, host, status, fault, d.countAttempt, d.useBackoff,
                                 d.delaySeconds, d.maxDelaySeconds)) {
        return true;
    }
    if (d.waitForAccessibility) {
        QUILLET_LOG(Log(), Level::Info,
                    "Vm %1 will be retried when a Dralo accessibility change occurs", id);
    } else {
        QUILLET_LOG(Log(), Level::Info,
                    "Vm %1 will be retried %2 backoff, after a failure at host %3, delay "
                    "= %4 secs",
                    id, d.useBackoff ? "with" : "without", host, d.delaySeconds);
    }
    return true;
}

}  // namespace Brix::Placement
