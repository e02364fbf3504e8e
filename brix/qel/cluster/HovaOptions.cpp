#include "brix/qel/cluster/HovaOptions.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix {

namespace {

Quillet::Service::Logger* Log() {
    return Quillet::Service::GetDefaultLogger();
}

enum class Kind { String, Integer, Boolean };

// One value of an option, already checked for its type and range.
struct Value {
    const std::string& key;
    const std::string& text;
    int32_t number = 0;
    bool flag = false;
};

using Store = std::function<void(HovaOptions&, const Value&)>;

struct OptionRow {
    const char* key;
    Kind kind;
    int32_t min = INT32_MIN;
    int32_t max = INT32_MAX;
    bool prefix = false;  // the key is a prefix of the option names
    Store store;          // empty: an option that other modules read themselves
};

template <class T>
Store Set(T HovaOptions::*field) {
    if constexpr (std::is_same_v<T, bool>)
        return [field](HovaOptions& r, const Value& v) { r.*field = v.flag; };
    else if constexpr (std::is_same_v<T, int32_t>)
        return [field](HovaOptions& r, const Value& v) { r.*field = v.number; };
    else
        return [field](HovaOptions& r, const Value& v) { r.*field = v.text; };
}

Store Placement(const char* name) {
    return [name](HovaOptions& r, const Value& v) { r.placementOptions[name] = v.text; };
}

bool IsIpAddress(const std::string& text) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

void AddIsolationAddress(HovaOptions& r, const Value& v) {
    if (!IsIpAddress(v.text)) {
        QUILLET_LOG(Log(), Level::Error, "Invalid isolation address: %1", v.text);
    } else if (r.isolationAddresses.count(v.text)) {
        QUILLET_LOG(Log(), Level::Error, "Duplicate isolation address: %1", v.text);
    } else if (r.isolationAddresses.size() >= kMaxHovaEntries) {
        QUILLET_LOG(Log(), Level::Error, "Too many isolation addresses (max = %1)",
                    kMaxHovaEntries);
    } else {
        r.isolationAddresses.insert(v.text);
    }
}

void AddConfigParameter(HovaOptions& r, const Value& v) {
    const std::string name = v.key.substr(std::strlen("hova.config."));
    if (r.configParameters.count(name)) {
        QUILLET_LOG(Log(), Level::Error, "Duplicate config parameter: %1", name);
    } else if (r.configParameters.size() >= kMaxHovaEntries) {
        QUILLET_LOG(Log(), Level::Error, "Too many config parameters (max = %1)",
                    kMaxHovaEntries);
    } else {
        r.configParameters[name] = v.text;
    }
}

constexpr int32_t kAny = INT32_MIN, kNoMax = INT32_MAX;

// The option table: 62 keys in the order of their ids.
const std::vector<OptionRow>& Table() {
    using H = HovaOptions;
    static const std::vector<OptionRow> table = {
        {"hova.isolationAddress", Kind::String, kAny, kNoMax, true, AddIsolationAddress},
        {"hova.defaultFailoverHost", Kind::String, kAny, kNoMax, false,
         Set(&H::defaultFailoverHost)},
        {"hova.respectVmVmAntiAffinityRules", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::respectVmVmAntiAffinityRules)},
        {"hova.treatVmVmAntiAffinityAsSoft", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::treatVmVmAntiAffinityAsSoft)},
        {"hova.respectVmVmAffinityRules", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::respectVmVmAffinityRules)},
        {"hova.respectVmHostSoftAffinityRules", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::respectVmHostSoftAffinityRules)},
        {"hova.respectVmHostSoftAntiAffinityRules", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::respectVmHostSoftAntiAffinityRules)},
        {"hova.useDefaultIsolationAddress", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::useDefaultIsolationAddress)},
        {"hova.allowTravinNetworks", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::allowTravinNetworks)},
        {"hova.isolationShutdownTimeout", Kind::Integer, 0, kNoMax, false,
         Set(&H::isolationShutdownTimeout)},
        {"hova.ignoreRedundantNetWarning", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::ignoreRedundantNetWarning)},
        {"hova.allowNetwork", Kind::String, kAny, kNoMax, true,
         [](H& r, const Value& v) { r.allowNetworks.push_back(v.text); }},
        {"hova.bypassNetCompatCheck", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::bypassNetCompatCheck)},
        {"hova.includeFTcomplianceChecks", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::includeFTcomplianceChecks)},
        {"hova.perHostConcurrentFailoversLimit", Kind::Integer, kAny, kNoMax, false,
         Set(&H::perHostConcurrentFailoversLimit)},
        {"hova.config.", Kind::String, kAny, kNoMax, true, AddConfigParameter},
        {"hova.xmlConfig", Kind::String, kAny, kNoMax, false, Set(&H::xmlConfig)},
        {"hova.ignoreInsufficientHbDatastore", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::ignoreInsufficientHbDatastore)},
        {"hova.heartbeatDsPerHost", Kind::Integer, 0, 5, false,
         Set(&H::heartbeatDsPerHost)},
        {"hova.maxvmrestartcount", Kind::Integer, kAny, kNoMax, false,
         Set(&H::maxVmRestartCount)},
        {"hova.maxvmrestartperiod", Kind::Integer, kAny, kNoMax, false,
         Set(&H::maxVmRestartPeriod)},
        {"hova.maxftvmrestartcount", Kind::Integer, kAny, kNoMax, false,
         Set(&H::maxFtVmRestartCount)},
        {"hova.perHostVMLimit", Kind::Integer, 0, kNoMax, false, Set(&H::perHostVMLimit)},
        {"hova.remediateHATaskTimeoutSecs", Kind::Integer, 0, kNoMax, false,
         Set(&H::remediateHATaskTimeoutSecs)},
        {"hova.imageSpecUpdateTaskTimeoutSecs", Kind::Integer, 0, kNoMax, false,
         Set(&H::imageSpecUpdateTaskTimeoutSecs)},
        {"hova.failoverDelayForSuspendToMemoryVmsSecs", Kind::Integer, 0, kNoMax, false,
         Set(&H::failoverDelayForSuspendToMemoryVmsSecs)},
        {"hova.metroHAEnabled", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::metroHAEnabled)},
        {"hova.reregisterRestartDisabledVMs", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::reregisterRestartDisabledVMs)},
        {"hova.waitForDumpOnGosCrash", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::waitForDumpOnGosCrash)},
        {"hova.maskCleanShutdownEnabled", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::maskCleanShutdownEnabled)},
        {"hova.enableTempenSupport", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::enableTempenSupport)},
        {"hova.tempenPollTimeout", Kind::Integer, 0, kNoMax, false,
         Set(&H::tempenPollTimeout)},
        {"hova.placement.DumpSpace", Kind::Integer, 0, 50, false, Placement("DumpSpace")},
        {"hova.placement.LimitVMsPerKorvHost", Kind::Integer, 0, kNoMax, false,
         Placement("LimitVMsPerKorvHost")},
        {"hova.maxFtVcpusPerHost", Kind::Integer, kAny, 512, false,
         Placement("MaxFtVcpusPerHost")},
        {"hova.sim.enabled", Kind::Boolean, kAny, kNoMax, false, Set(&H::simEnabled)},
        {"hova.sim.sendInterval", Kind::Integer, 0, 60, false, Set(&H::simSendInterval)},
        {"hova.sim.numVms", Kind::Integer, 0, kNoMax, false, Set(&H::simNumVms)},
        {"hova.sim.powerOpsPerMinute", Kind::Integer, 0, kNoMax, false,
         Set(&H::simPowerOpsPerMinute)},
        {"hova.sim.resourceOpsPerMinute", Kind::Integer, 0, kNoMax, false,
         Set(&H::simResourceOpsPerMinute)},
        {"hova.vmcp.maxResets", Kind::Integer, 0, kNoMax, false, Set(&H::vmcpMaxResets)},
        {"hova.vmcp.maxTerminates", Kind::Integer, 0, kNoMax, false,
         Set(&H::vmcpMaxTerminates)},
        {"hova.vmcp.terminateRetryIntervalSec", Kind::Integer, 0, kNoMax, false,
         Set(&H::vmcpTerminateRetryIntervalSec)},
        {"hova.vmcp.reservationRequestRetryIntervalSec", Kind::Integer, 0, kNoMax, false,
         Set(&H::vmcpReservationRequestRetryIntervalSec)},
        {"hova.placement.FakeVmCpuMhz", Kind::Integer, 0, kNoMax, false,
         Set(&H::placementFakeVmCpuMhz)},
        {"hova.enableMultiFdSupport", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::enableMultiFdSupport)},
        {"hova.maxWfuObjectUpdates", Kind::Integer, 1, kNoMax, false,
         Set(&H::maxWfuObjectUpdates)},
        {"hova.restartVmsWithoutResourceChecks", Kind::Boolean, kAny, kNoMax, false,
         Set(&H::restartVmsWithoutResourceChecks)},
        {"hova.vmFailoverEnabled", Kind::Boolean, kAny, kNoMax, false, {}},
        {"hova.failureInterval", Kind::Integer, kAny, kNoMax, false, {}},
        {"hova.maxFailures", Kind::Integer, kAny, kNoMax, false, {}},
        {"hova.maxFailureWindow", Kind::Integer, kAny, kNoMax, false, {}},
        {"hova.minUptime", Kind::Integer, kAny, kNoMax, false, {}},
        {"hova.powerOffOnIsolation", Kind::Boolean, kAny, kNoMax, false, {}},
        {"hova.restartPriority", Kind::String, kAny, kNoMax, false, {}},
        {"hova.vmMemoryMinMB", Kind::Integer, kAny, kNoMax, false, {}},
        {"hova.vmCpuMinMHz", Kind::Integer, kAny, kNoMax, false, {}},
        {"hova.slotCpuInMHz", Kind::Integer, kAny, kNoMax, false, {}},
        {"hova.slotMemInMB", Kind::Integer, kAny, kNoMax, false, {}},
        {"hova.iostatsInterval", Kind::Integer, kAny, kNoMax, false, {}},
        {"hova.appMonFailureInterval", Kind::Integer, kAny, kNoMax, false, {}},
        {"hova.maxFtVmsPerHost", Kind::Integer, kAny, kNoMax, false, {}},
    };
    return table;
}

const OptionRow* FindRow(const std::string& key) {
    for (const OptionRow& row : Table()) {
        if (row.prefix ? key.compare(0, std::strlen(row.key), row.key) == 0
                       : key == row.key)
            return &row;
    }
    return nullptr;
}

// A whole decimal number that fits 32 bits.
bool ParseInt(const std::string& text, int32_t& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

// True when the value has the row's type and range; logs why not.
bool CheckValue(const OptionRow& row, Value& value) {
    switch (row.kind) {
        case Kind::String:
            return true;
        case Kind::Boolean:
            if (value.text != "true" && value.text != "false") {
                QUILLET_LOG(Log(), Level::Error, "Invalid bool value for %1: %2",
                            value.key, value.text);
                return false;
            }
            value.flag = value.text == "true";
            return true;
        case Kind::Integer:
            if (!ParseInt(value.text, value.number)) {
                QUILLET_LOG(Log(), Level::Error, "Invalid int value for %1: %2",
                            value.key, value.text);
                return false;
            }
            if (value.number < row.min || value.number > row.max) {
                QUILLET_LOG(Log(), Level::Error, "Invalid value for %1: %2 (%3)",
                            value.key, value.text,
                            std::to_string(row.min) + " to " + std::to_string(row.max));
                return false;
            }
            return true;
    }
    return false;
}

}  // namespace

HovaOptions::HovaOptions() = default;

void ParseHovaOptions(const std::vector<HovaOption>* options, HovaOptions& record) {
    record = HovaOptions();
    if (!options) return;
    for (const HovaOption& option : *options) {
        const OptionRow* row = FindRow(option.key);
        if (!row) {
            QUILLET_LOG(Log(), Level::Warning, "Unrecognized option: %1", option.key);
            continue;
        }
        Value value{option.key, option.value};
        if (!CheckValue(*row, value) || !row->store) continue;
        row->store(record, value);
    }
}

}  // namespace Brix
