#pragma once
// What the placement manager does after a failed execution: retry soon,
// back off, wait for storage to come back, or give the VM up.

#include <cstdint>
#include <set>
#include <string>

#include "brix/qel/placement/RecordRepository.h"

namespace Brix::Placement {

struct RetrySettings {
    int32_t initialExpBackOffSeconds = 60;  // qel.executionRetryInitialExpBackoff
    int32_t retryDelaySeconds = 120;        // qel.executionRetryDelay
    int32_t retryDelayMaxSeconds = 1800;    // qel.executionRetryDelayMax
    int32_t maxVmRestartCount = 6;          // hova.maxvmrestartcount
    int32_t maxVmRestartPeriod = -1;        // hova.maxvmrestartperiod, seconds, -1 none
    int32_t maxFtRestartCount = 6;          // hova.maxftvmrestartcount
};

// The VM's storage as the inventory classified it before the decision.
struct RetryVmSets {
    std::set<std::string> draloVms;       // on the cluster's own storage
    std::set<std::string> draloType3Vms;  // on storage mounted from elsewhere
    std::set<std::string> ftVms;
};

struct RetryDecision {
    bool stop = false;
    bool useBackoff = false;
    bool maxCountReached = false;
    bool countAttempt = true;
    bool abort = false;
    bool waitForAccessibility = false;
    int32_t delaySeconds = 0;
    int32_t maxDelaySeconds = 0;
};

RetryDecision DecideRetry(const RecordRepository& records, const RetrySettings& settings,
                          uint32_t type, const std::string& id, const RetryVmSets& sets,
                          const std::string& fault, bool simpleEngineInUse,
                          bool remoteDraloSupported);

// Ends the VM's running attempt as the decision says; false when the VM is
// given up (its record stays until the caller removes it).
bool ApplyRetry(RecordRepository& records, const RetryDecision& decision,
                const std::string& id, const std::string& host, const std::string& fault);

}  // namespace Brix::Placement
