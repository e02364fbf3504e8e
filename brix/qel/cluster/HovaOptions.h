#pragma once
// The parsed HA advanced options ("hova.*" keys of the cluster
// configuration). A plain value: every owner keeps its own copy, refreshed
// from each cluster configuration change, and reads it under its own lock.
//
// Keys are matched ASCII case-insensitively, some as prefixes. The parser
// resets the record to its defaults and then stores each recognised option
// whose value has the key's type and lies in its range; anything else is
// logged, collected in the caller's bad-options map and skipped, nothing is
// thrown. Isolation addresses and configuration parameters are limited to
// kMaxHovaEntries each. The VM monitoring parse reads its own options from
// the same table and fails as a whole when any option of the list is bad.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Brix {

inline constexpr size_t kMaxHovaEntries = 10;

struct HovaOptions {
    HovaOptions();
    // Every field back to its default.
    void Reset();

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

// One option checked against the table. id is kHovaNoOption when no key
// matched; value is the canonical spelling for a string with a list of
// allowed values.
inline constexpr uint32_t kHovaNoOption = 62;
struct ParsedHovaOption {
    uint32_t prefixLength = 0;
    uint32_t id = kHovaNoOption;
    std::string value;
    bool boolValue = false;
    int32_t intValue = 0;
};
bool ParseOption(const std::string& key, const std::string& value, ParsedHovaOption& out);

// Option key, as written, to its text.
using BadHovaOptions = std::map<std::string, std::string>;

// Null options (no option list in the configuration) leave the defaults.
void ParseHovaOptions(const std::vector<HovaOption>* options, HovaOptions& record,
                      BadHovaOptions& bad);
void ParseHovaOptions(const std::vector<HovaOption>* options, HovaOptions& record);

// Writes only the outputs whose options are present and valid; throws
// Ostik::Fault::InvalidArgument::Exception naming every bad option after
// the whole list was read.
struct VmMonitoringOptions {
    bool vmFailoverEnabled = false;
    std::optional<int32_t> failureInterval, appMonFailureInterval, maxFailures,
        maxFailureWindow, minUptime, iostatsInterval;
};
void ParseVmMonitoringOptions(const std::vector<HovaOption>* options, VmMonitoringOptions& out);

}  // namespace Brix
