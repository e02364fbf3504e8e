/*
 * Turns key and value texts into typed settings, driven by one table that gives the match, type,
 * range and destination of an option. ParseOption finds the row and checks the value without
 * touching a record. ParseHovaOptions then goes from the parsed id back to the row and runs its
 * store, collecting what was refused. ParseVmMonitoringOptions shares the parsing but picks its
 * values by id in a switch, and throws if anything was refused. A new option therefore needs a row
 * with an id of its own, and table ids and switch cases must stay in step.
 */
#include "brix/qel/cluster/HovaOptions.h"

#include <climits>
#include <cstring>
#include <functional>

#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxUtil.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/StringUtil.h"

namespace Level = Quillet::Service::Level;

namespace Brix {

namespace {

Quillet::Service::Logger* Log() { return KvxLog::Hova(); }

// Decides how CheckValue reads the text: a Boolean fills boolValue, an Integer fills intValue, and
// a String stays in value.
enum class Kind { String, Integer, Boolean };

using Store = std::function<bool(HovaOptions&, const std::string& key, const ParsedHovaOption&)>;

// One option. The range applies to Integer rows and the allowed list to String rows; CheckValue
// ignores them for other kinds.
struct OptionRow {
    const char* key;
    uint32_t id;
    Kind kind;
    int32_t min = INT32_MIN;
    int32_t max = INT32_MAX;
    bool prefix = false;             // the key is a prefix of the option names
    const char* allowed = nullptr;   // a string's allowed values, comma-separated
    Store store;                     // empty: an option the record does not keep
};

// Builds a store that copies the parsed value into one field. The field's type picks the source,
// so it must fit the row's kind: a bool field on an Integer row would read boolValue, which
// CheckValue does not fill for integers.
template <class T>
Store Set(T HovaOptions::*field) {
    return [field](HovaOptions& r, const std::string&, const ParsedHovaOption& v) {
        if constexpr (std::is_same_v<T, bool>)
            r.*field = v.boolValue;
        else if constexpr (std::is_same_v<T, int32_t>)
            r.*field = v.intValue;
        else
            r.*field = v.value;
        return true;
    };
}

// Keeps the option's text, not the number, although the row has checked it as an integer. The
// closure holds the bare name pointer, so the name must outlive the table; the string literals
// used there do.
Store Placement(const char* name) {
    return [name](HovaOptions& r, const std::string&, const ParsedHovaOption& v) {
        r.placementOptions[name] = v.value;
        return true;
    };
}

// The row matches by prefix, so hova.isolationAddress1 and hova.isolationAddress2 each add an
// address. False sends the option to the caller's bad list and leaves the record as it was.
bool AddIsolationAddress(HovaOptions& r, const std::string&, const ParsedHovaOption& v) {
    if (!KvxUtil_IsIpAddress(v.value)) {
        QUILLET_LOG(Log(), Level::Error, "Invalid isolation address: %1", v.value);
        return false;
    }
    // Checked before the insert, so once the set is full even a repeated address is reported as
    // too many.
    if (r.isolationAddresses.size() >= kMaxHovaEntries) {
        QUILLET_LOG(Log(), Level::Error, "Too many isolation addresses (max = %1)",
                    kMaxHovaEntries);
        return false;
    }
    if (!r.isolationAddresses.insert(v.value).second) {
        QUILLET_LOG(Log(), Level::Error, "Duplicate isolation address: %1", v.value);
        return false;
    }
    return true;
}

bool AddConfigParameter(HovaOptions& r, const std::string& key, const ParsedHovaOption& v) {
    if (r.configParameters.size() >= kMaxHovaEntries) {
        QUILLET_LOG(Log(), Level::Error, "Too many config parameters (max = %1)",
                    kMaxHovaEntries);
        return false;
    }
    // Drops the matched prefix: hova.config.log.level has a prefix length of 12 and gives the name
    // log.level.
    const std::string name = Quillet::TrimWhitespace(key.substr(v.prefixLength));
    // emplace does not overwrite, so on a repeated name the first value stays and the later one is
    // refused.
    if (!r.configParameters.emplace(name, v.value).second) {
        QUILLET_LOG(Log(), Level::Error, "Duplicate config parameter: %1", key);
        return false;
    }
    return true;
}

// As the extremes of int32_t, these let any parsed integer through the range check.
constexpr int32_t kAny = INT32_MIN, kNoMax = INT32_MAX;

// The option table, in the order in which keys are matched.
const std::vector<OptionRow>& Table() {
    using H = HovaOptions;
    auto boolean = [](const char* key, uint32_t id, bool H::*field) {
        return OptionRow{key, id, Kind::Boolean, kAny, kNoMax, false, nullptr, Set(field)};
    };
    // Both bounds are inclusive. The store is passed in ready-made because some integer options go
    // to a field and others to placementOptions.
    auto integer = [](const char* key, uint32_t id, int32_t min, int32_t max, Store store) {
        return OptionRow{key, id, Kind::Integer, min, max, false, nullptr, std::move(store)};
    };
    // For options that are checked but not written to HovaOptions, as their store is empty.
    // ParseVmMonitoringOptions reads some of them by id.
    auto unkept = [](const char* key, uint32_t id, Kind kind, int32_t min = kAny,
                     int32_t max = kNoMax, const char* allowed = nullptr) {
        return OptionRow{key, id, kind, min, max, false, allowed, {}};
    };
    // Built once, on the first call. The first matching row wins, so an option whose key begins
    // with a prefix row's text must stand above that row, or the prefix row would take it.
    static const std::vector<OptionRow> table = {
        {"hova.isolationAddress", 0, Kind::String, kAny, kNoMax, true, nullptr,
         AddIsolationAddress},
        integer("hova.maxvmrestartcount", 1, -1, kNoMax, Set(&H::maxVmRestartCount)),
        integer("hova.maxvmrestartperiod", 2, -1, kNoMax, Set(&H::maxVmRestartPeriod)),
        integer("hova.maxftvmrestartcount", 3, -1, kNoMax, Set(&H::maxFtVmRestartCount)),
        {"hova.defaultFailoverHost", 4, Kind::String, kAny, kNoMax, false, nullptr,
         Set(&H::defaultFailoverHost)},
        boolean("hova.respectVmVmAntiAffinityRules", 5, &H::respectVmVmAntiAffinityRules),
        boolean("hova.treatVmVmAntiAffinityAsSoft", 6, &H::treatVmVmAntiAffinityAsSoft),
        boolean("hova.respectVmVmAffinityRules", 7, &H::respectVmVmAffinityRules),
        boolean("hova.respectVmHostSoftAffinityRules", 8, &H::respectVmHostSoftAffinityRules),
        boolean("hova.respectVmHostSoftAntiAffinityRules", 9,
                &H::respectVmHostSoftAntiAffinityRules),
        boolean("hova.useDefaultIsolationAddress", 10, &H::useDefaultIsolationAddress),
        unkept("hova.vmFailoverEnabled", 11, Kind::Boolean),
        unkept("hova.failureInterval", 12, Kind::Integer, 30),
        unkept("hova.maxFailures", 13, Kind::Integer, 1),
        unkept("hova.maxFailureWindow", 14, Kind::Integer, -1),
        unkept("hova.minUptime", 15, Kind::Integer, -1),
        unkept("hova.powerOffOnIsolation", 16, Kind::Boolean),
        unkept("hova.restartPriority", 17, Kind::String, kAny, kNoMax,
               "disabled,low,medium,high"),
        unkept("hova.vmMemoryMinMB", 18, Kind::Integer, 0),
        unkept("hova.vmCpuMinMHz", 19, Kind::Integer, 0),
        boolean("hova.allowTravinNetworks", 20, &H::allowTravinNetworks),
        integer("hova.isolationShutdownTimeout", 21, 0, kNoMax, Set(&H::isolationShutdownTimeout)),
        {"hova.allowNetwork", 22, Kind::String, kAny, kNoMax, true, nullptr,
         [](H& r, const std::string&, const ParsedHovaOption& v) {
             // Keeps the order of the options, and neither rejects duplicates nor limits the
             // number, unlike the isolation addresses.
             r.allowNetworks.push_back(v.value);
             return true;
         }},
        unkept("hova.slotCpuInMHz", 23, Kind::Integer, 0),
        unkept("hova.slotMemInMB", 24, Kind::Integer, 0),
        boolean("hova.ignoreRedundantNetWarning", 25, &H::ignoreRedundantNetWarning),
        boolean("hova.bypassNetCompatCheck", 26, &H::bypassNetCompatCheck),
        boolean("hova.includeFTcomplianceChecks", 27, &H::includeFTcomplianceChecks),
        unkept("hova.iostatsInterval", 28, Kind::Integer, 0),
        boolean("hova.waitForDumpOnGosCrash", 29, &H::waitForDumpOnGosCrash),
        boolean("hova.enableTempenSupport", 30, &H::enableTempenSupport),
        integer("hova.tempenPollTimeout", 31, 0, kNoMax, Set(&H::tempenPollTimeout)),
        boolean("hova.sim.enabled", 32, &H::simEnabled),
        integer("hova.sim.sendInterval", 33, 0, 60, Set(&H::simSendInterval)),
        integer("hova.sim.numVms", 34, 0, kNoMax, Set(&H::simNumVms)),
        integer("hova.sim.powerOpsPerMinute", 35, 0, kNoMax, Set(&H::simPowerOpsPerMinute)),
        integer("hova.sim.resourceOpsPerMinute", 36, 0, kNoMax,
                Set(&H::simResourceOpsPerMinute)),
        unkept("hova.appMonFailureInterval", 37, Kind::Integer, 0),
        integer("hova.perHostVMLimit", 38, 0, kNoMax, Set(&H::perHostVMLimit)),
        integer("hova.perHostConcurrentFailoversLimit", 39, -1, kNoMax,
                Set(&H::perHostConcurrentFailoversLimit)),
        unkept("hova.maxFtVmsPerHost", 40, Kind::Integer, -1, 512),
        {"hova.config.", 41, Kind::String, kAny, kNoMax, true, nullptr, AddConfigParameter},
        {"hova.xmlConfig", 42, Kind::String, kAny, kNoMax, false, nullptr, Set(&H::xmlConfig)},
        boolean("hova.ignoreInsufficientHbDatastore", 43, &H::ignoreInsufficientHbDatastore),
        integer("hova.heartbeatDsPerHost", 44, 0, 5, Set(&H::heartbeatDsPerHost)),
        boolean("hova.metroHAEnabled", 45, &H::metroHAEnabled),
        boolean("hova.maskCleanShutdownEnabled", 46, &H::maskCleanShutdownEnabled),
        integer("hova.vmcp.maxResets", 47, 0, kNoMax, Set(&H::vmcpMaxResets)),
        integer("hova.vmcp.maxTerminates", 48, 0, kNoMax, Set(&H::vmcpMaxTerminates)),
        integer("hova.vmcp.terminateRetryIntervalSec", 49, 0, kNoMax,
                Set(&H::vmcpTerminateRetryIntervalSec)),
        boolean("hova.reregisterRestartDisabledVMs", 50, &H::reregisterRestartDisabledVMs),
        integer("hova.vmcp.reservationRequestRetryIntervalSec", 51, 0, kNoMax,
                Set(&H::vmcpReservationRequestRetryIntervalSec)),
        integer("hova.placement.DumpSpace", 52, 0, 50, Placement("DumpSpace")),
        integer("hova.placement.LimitVMsPerKorvHost", 53, 0, kNoMax,
                Placement("LimitVMsPerKorvHost")),
        integer("hova.placement.FakeVmCpuMhz", 54, 0, kNoMax, Set(&H::placementFakeVmCpuMhz)),
        integer("hova.maxFtVcpusPerHost", 55, -1, 512, Placement("MaxFtVcpusPerHost")),
        boolean("hova.enableMultiFdSupport", 56, &H::enableMultiFdSupport),
        integer("hova.maxWfuObjectUpdates", 57, 1, kNoMax, Set(&H::maxWfuObjectUpdates)),
        boolean("hova.restartVmsWithoutResourceChecks", 58,
                &H::restartVmsWithoutResourceChecks),
        integer("hova.remediateHATaskTimeoutSecs", 59, 0, kNoMax,
                Set(&H::remediateHATaskTimeoutSecs)),
        integer("hova.imageSpecUpdateTaskTimeoutSecs", 60, 0, kNoMax,
                Set(&H::imageSpecUpdateTaskTimeoutSecs)),
        integer("hova.failoverDelayForSuspendToMemoryVmsSecs", 61, 0, kNoMax,
                Set(&H::failoverDelayForSuspendToMemoryVmsSecs)),
    };
    return table;
}

// Letter case does not matter for either kind of match. Null means the key is unknown.
const OptionRow* FindRow(const std::string& key) {
    for (const OptionRow& row : Table()) {
        if (row.prefix ? Quillet::StartsWithNoCase(key, row.key)
                       : Quillet::StrCaseCmp(row.key, key) == 0)
            return &row;
    }
    return nullptr;
}

// Searches by id rather than using it as an index, so a row may be moved without being renumbered.
const OptionRow* RowOf(uint32_t id) {
    for (const OptionRow& row : Table())
        if (row.id == id) return &row;
    return nullptr;
}

// True when the value has the row's type and range; logs why not.
bool CheckValue(const OptionRow& row, const std::string& key, ParsedHovaOption& out) {
    switch (row.kind) {
        case Kind::String: {
            // Without an allowed list any text passes, the empty one included.
            if (!row.allowed) return true;
            std::vector<std::string> allowed;
            Quillet::Tokenize(row.allowed, allowed, ",");
            for (const std::string& spelling : allowed) {
                if (Quillet::StrCaseCmp(spelling, out.value) == 0) {
                    // Replaces the caller's spelling with the table's, so HIGH is stored as high
                    // and later comparisons can be exact.
                    out.value = spelling;
                    return true;
                }
            }
            QUILLET_LOG(Log(), Level::Error, "Invalid string value for %1: %2", key, out.value);
            return false;
        }
        case Kind::Boolean:
            if (Quillet::StrCaseCmp("true", out.value) == 0) {
                out.boolValue = true;
            } else if (Quillet::StrCaseCmp("false", out.value) == 0) {
                out.boolValue = false;
            } else {
                QUILLET_LOG(Log(), Level::Error, "Invalid bool value for %1: %2", key,
                            out.value);
                return false;
            }
            return true;
        case Kind::Integer: {
            // Parsed into a local so that out.intValue changes only after the text and the range
            // have both passed.
            int32_t number = 0;
            try {
                // An empty text is no number, though the parser reads it as 0.
                if (Quillet::TrimWhitespace(out.value).empty())
                    throw Quillet::NumberFormatException("empty number");
                number = Quillet::ParseInt(out.value);
            } catch (const Quillet::Exception& e) {
                QUILLET_LOG(Log(), Level::Error, "Invalid value for %1: %2 (%3)", key,
                            out.value, e.what());
                return false;
            }
            // With the range 0 to 5 of hova.heartbeatDsPerHost, 5 is accepted and 6 refused. A
            // value outside the range is refused, not clamped.
            if (number < row.min || number > row.max) {
                QUILLET_LOG(Log(), Level::Error, "Invalid int value for %1: %2", key,
                            out.value);
                return false;
            }
            out.intValue = number;
            return true;
        }
    }
    return false;
}

}  // namespace

HovaOptions::HovaOptions() = default;

void HovaOptions::Reset() { *this = HovaOptions(); }

// Starts from a fresh result, so nothing carries over from an earlier option. On false, out may be
// partly filled and should not be used: an unknown key leaves just the value set, while a bad
// value leaves the id and prefix length set too.
bool ParseOption(const std::string& key, const std::string& value, ParsedHovaOption& out) {
    out = ParsedHovaOption();
    out.value = value;
    const OptionRow* row = FindRow(key);
    if (!row) {
        QUILLET_LOG(Log(), Level::Verbose, "Unrecognized option: %1", key);
        return false;
    }
    out.id = row->id;
    // Zero for an exact match; for a prefix row, the number of characters a store can cut off the
    // key.
    out.prefixLength = row->prefix ? static_cast<uint32_t>(std::strlen(row->key)) : 0;
    if (!CheckValue(*row, key, out)) return false;
    QUILLET_LOG(Log(), Level::Verbose, "Parsed valid option %1 = %2", key, out.value);
    return true;
}

// Refused options do not stop the parsing: their fields keep the defaults and the rest still
// apply. Unknown keys are put in bad as well as wrong values. bad is not cleared first, so entries
// from an earlier call remain.
void ParseHovaOptions(const std::vector<HovaOption>* options, HovaOptions& record,
                      BadHovaOptions& bad) {
    record.Reset();
    // Comes after the reset, so a null list yields a record of defaults rather than the old
    // settings.
    if (!options) return;
    // Options apply in list order, so for a plain field the last valid one wins: restart counts of
    // 3 and then 5 leave 5.
    for (const HovaOption& option : *options) {
        ParsedHovaOption parsed;
        if (!ParseOption(option.key, option.value, parsed)) {
            bad[option.key] = option.value;
            continue;
        }
        // Never null here, since the id came from a row that ParseOption just found.
        const OptionRow* row = RowOf(parsed.id);
        // A store can refuse a value that passed the type check, such as a duplicate address. A
        // row without a store is accepted and leaves no trace in the record.
        if (row->store && !row->store(record, option.key, parsed)) bad[option.key] = option.value;
    }
}

// For callers that do not need the refused options; these still appear in the log.
void ParseHovaOptions(const std::vector<HovaOption>* options, HovaOptions& record) {
    BadHovaOptions ignored;
    ParseHovaOptions(options, record, ignored);
}

// Unlike ParseHovaOptions, this resets nothing: options not given, or a null list, leave out as it
// was. Valid values are applied as they are met, so out may already have changed when the
// exception is thrown.
void ParseVmMonitoringOptions(const std::vector<HovaOption>* options,
                              VmMonitoringOptions& out) {
    if (!options) return;
    BadHovaOptions bad;
    for (const HovaOption& option : *options) {
        ParsedHovaOption parsed;
        if (!ParseOption(option.key, option.value, parsed)) {
            bad[option.key] = option.value;
            continue;
        }
        // The cases are table ids. Options outside this group are accepted without effect, but a
        // wrong value in one of them still counts as bad.
        switch (parsed.id) {
            case 11: out.vmFailoverEnabled = parsed.boolValue; break;
            case 12: out.failureInterval = parsed.intValue; break;
            case 37: out.appMonFailureInterval = parsed.intValue; break;
            case 13: out.maxFailures = parsed.intValue; break;
            case 14: out.maxFailureWindow = parsed.intValue; break;
            case 15: out.minUptime = parsed.intValue; break;
            case 28: out.iostatsInterval = parsed.intValue; break;
            default: break;
        }
    }
    // Tested after the loop so that a single error names every refused key, one per line, as in
    // "hova.maxFailures: 0", which is below the minimum of 1.
    if (bad.empty()) return;
    std::string text;
    for (const auto& [key, value] : bad) text += key + ": " + value + "\n";
    Quillet::Ref<Ostik::LocalizableMessage> message;
    KvxUtil_MakeLocalizableMessage("com.tolvex.zund.kvxd.kvxdHova.badAdvancedOptionValue",
                                   {{"badKeyVals", Ostik::Primitive<std::string>::Create(text)}},
                                   message);
    Ostik::Fault::InvalidArgument::Exception error;
    Ostik::GetOrCreateArray(error.GetFault()->faultMessage)->Append(message.GetPtr());
    throw error;
}

}  // namespace Brix
