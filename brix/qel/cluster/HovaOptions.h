#pragma once
// The parsed HA advanced options ("hova.*" keys of the cluster
// configuration). A plain value: every owner keeps its own copy, refreshed
// from each cluster configuration change, and reads it under its own lock.
//
// The parser resets the record to its defaults and then stores each
// recognised option whose value has the key's type and lies in its range;
// anything else is logged and skipped, nothing is thrown. Isolation
// addresses and configuration parameters are limited to kMaxHovaEntries each.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Brix {

inline constexpr size_t kMaxHovaEntries = 10;

struct HovaOptions {
    HovaOptions();

    std::set<std::string> isolationAddresses;
    std::string defaultFailoverHost;
    bool respectVmVmAntiAffinityRules = true;
    bool treatVmVmAntiAffinityAsSoft = false;
    bool respectVmVmAffinityRules = true;
    bool respectVmHostSoftAffinityRules = true;
    bool respectVmHostSoftAntiAffinityRules = true;
    bool useDefaultIsolationAddress = true;
    bool allowTravinNetworks = false;
    int32_t isolationShutdownTimeout = 300;  // seconds
    bool ignoreRedundantNetWarning = false;
    std::vector<std::string> allowNetworks;
    bool bypassNetCompatCheck = false;
    bool includeFTcomplianceChecks = true;
    int32_t perHostConcurrentFailoversLimit = 32;
    std::map<std::string, std::string> configParameters;
    std::string xmlConfig;
    bool ignoreInsufficientHbDatastore = false;
    int32_t heartbeatDsPerHost = 2;
    int32_t maxVmRestartCount = 6;
    int32_t maxVmRestartPeriod = -1;  // -1: no limit
    int32_t maxFtVmRestartCount = 6;
    int32_t perHostVMLimit = -1;
    int32_t remediateHATaskTimeoutSecs = 900;
    int32_t imageSpecUpdateTaskTimeoutSecs = 300;
    int32_t failoverDelayForSuspendToMemoryVmsSecs = 5400;
    bool metroHAEnabled = false;
    bool reregisterRestartDisabledVMs = true;
    bool waitForDumpOnGosCrash = true;
    bool maskCleanShutdownEnabled = true;
    bool enableTempenSupport = false;
    int32_t tempenPollTimeout = 60;  // seconds
    std::unordered_map<std::string, std::string> placementOptions;
    bool simEnabled = false;
    int32_t simSendInterval = 0;
    int32_t simNumVms = 0;
    int32_t simPowerOpsPerMinute = 0;
    int32_t simResourceOpsPerMinute = 0;
    int32_t vmcpMaxResets = 3;
    int32_t vmcpMaxTerminates = 3;
    int32_t vmcpTerminateRetryIntervalSec = 30;
    int32_t vmcpReservationRequestRetryIntervalSec = 180;
    int32_t placementFakeVmCpuMhz = 4000;
    bool enableMultiFdSupport = false;
    int32_t maxWfuObjectUpdates = 50;
    bool restartVmsWithoutResourceChecks = false;
};

struct HovaOption {
    std::string key;
    std::string value;
};

// Null options (no option list in the configuration) leave the defaults.
void ParseHovaOptions(const std::vector<HovaOption>* options, HovaOptions& record);

}  // namespace Brix
