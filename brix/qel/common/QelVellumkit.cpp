/*
 * Reads and writes the agent's settings, blobs and host list through a client library loaded at
 * run time, with the configuration file as the fallback for settings. Construction does the whole
 * set-up: it tests availability, binds the entry points, realises the desired configuration and
 * loads one settings object, and _enabled turns true only once that object is held. GetLong and
 * GetString then read this shared object, while SetLong commits to the store first and changes the
 * object afterwards. The blob and host-list operations open their own handles and release them
 * before returning. They and SetLong call the entry points without testing _enabled, so a caller
 * must have seen IsEnabled return true first.
 */
#include "brix/qel/common/QelVellumkit.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "brix/qel/common/QelPaths.h"
#include "brix/qel/common/VellumkitBinding.h"
#include "kvx/common/KvxConfig.h"
#include "lib/file/file.h"
#include "lib/misc/featureState.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace {

constexpr const char* kGroup = "cluster";
constexpr const char* kComponent = "ha";
constexpr const char* kCommitMode = "EXTERNAL";
constexpr const char* kSettingsKey = "qel";
// The status that ReadCached takes as "not held": it leads to the file's value without a log line,
// unlike other non-zero statuses.
constexpr int kNoValue = VELLUMKIT_NO_VALUE;

// The order is a contract with Init, which hands the bound addresses to the _api fields by
// position. An entry added, dropped or moved here needs the same change in the run of next() calls
// there, or a field would point at a function of another signature.
const char* const kEntryPoints[] = {
    "CreateObject",
    "DestroyVellumkitObject",
    "GetValueBool",
    "GetValueStr",
    "SetValueStr",
    "GetValueLong",
    "SetValueLong",
    "GetValueBinary",
    "SetValueBinary",
    "GetStore",
    "DestroyStore",
    "Update",
    "Get",
    "GetDefaultConfig",
    "SetBootStatus",
};
constexpr size_t kEntryPointCount = sizeof kEntryPoints / sizeof kEntryPoints[0];

// Read when a front end is constructed, so a replacement set later does not change one that
// already exists. Null means that the feature table decides.
bool (*g_integrationSwitch)() = nullptr;

Quillet::Service::Logger* Root() {
    return Quillet::Service::GetDefaultLogger();
}

}  // namespace

// The position of a name is also its index into kUsable, so both tables must change together, as
// must the count of 14 in the header and in UsableRange.
const char* const QelVellumkit::kStoreSettings[14] = {
    "nodeGoodness",
    "maxMasterEvents",
    "stateLogInterval",
    "memReservationMB",
    "memoryCheckerTimeInSecs",
    "reportFailoverFailEvent",
    "ftCleanupTimeout",
    "deadIcmpPingInterval",
    "hostTimeout",
    "isolationPolicyDelaySec",
    "icmpPingTimeout",
    "storageTravinCleanupTimeout",
    "maxSlaveEvents",
    "unknownStateMonitorPeriod",
};

namespace {

// As a lower bound this excludes nothing, so a range from kAny to the highest 64-bit value accepts
// any number.
constexpr int64_t kAny = std::numeric_limits<int64_t>::min();
// Seconds that a setting's reader turns into microseconds.
constexpr int64_t kMostSeconds = std::numeric_limits<int64_t>::max() / 1'000'000;

// In the order of the store settings: a count or time-out of 0 or less that
// its reader would wait on, divide by or loop over is unusable, as is a
// negative goodness (the election takes it unsigned). A host time-out of one
// second is the master's heartbeat pass itself: each heartbeat arrives as
// the slave's deadline for it runs out, and the slave keeps leaving its
// master.
constexpr QelVellumkit::Range kUsable[14] = {
    {0, std::numeric_limits<int64_t>::max()},  // nodeGoodness
    {1, std::numeric_limits<int64_t>::max()},  // maxMasterEvents
    {0, kMostSeconds},                         // stateLogInterval
    {0, std::numeric_limits<int64_t>::max()},  // memReservationMB
    {0, kMostSeconds},                         // memoryCheckerTimeInSecs
    {kAny, std::numeric_limits<int64_t>::max()},  // reportFailoverFailEvent
    {1, kMostSeconds},                         // ftCleanupTimeout
    {1, kMostSeconds},                         // deadIcmpPingInterval
    {2, kMostSeconds},                         // hostTimeout
    {0, kMostSeconds},                         // isolationPolicyDelaySec
    {0, kMostSeconds},                         // icmpPingTimeout
    {1, kMostSeconds},                         // storageTravinCleanupTimeout
    {1, std::numeric_limits<int64_t>::max()},  // maxSlaveEvents
    {1, kMostSeconds},                         // unknownStateMonitorPeriod
};

}  // namespace

// Accepts a dotted key, a bare name or a store name, since GetLong passes the first two and
// SetLong the last. Both "x.hostTimeout" and "host_timeout" match index 8 and give a lowest value
// of 2. A key that matches nothing gets the unlimited range, so CheckUsable lets its values
// through.
QelVellumkit::Range QelVellumkit::UsableRange(const std::string& key) {
    const size_t dot = key.rfind('.');
    const std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
    for (size_t i = 0; i < 14; ++i)
        if (name == kStoreSettings[i] || name == ToStoreName(kStoreSettings[i]))
            return kUsable[i];
    return {kAny, std::numeric_limits<int64_t>::max()};
}

// Both bounds are inclusive. The result depends on the range alone: a repeated bad value is still
// answered with false, just without another message.
bool QelVellumkit::CheckUsable(const std::string& key, const std::string& shown, int64_t value,
                               const char* source, int64_t fallback,
                               std::set<std::string>& logged, std::mutex& lock) {
    const Range range = UsableRange(key);
    if (value >= range.lowest && value <= range.highest) return true;
    {
        // The entry reads like "host_timeout=1@the configuration store", so the same value from
        // the file, or another value from the store, is logged in its own right. The fallback is
        // not part of it: a changed fallback alone brings no new message. The block ends before
        // the logging so that the lock is not held while the logger works.
        std::lock_guard<std::mutex> hold(lock);
        if (!logged.insert(shown + '=' + std::to_string(value) + '@' + source).second)
            return false;
    }
    QUILLET_LOG(Root(), Level::Warning,
                "Ignoring %1 = %2 from %3: it must be between %4 and %5; using %6", shown,
                value, source, range.lowest, range.highest, fallback);
    return false;
}

// A replacement set by SetIntegrationSwitch wins and leaves the feature table untouched. Otherwise
// a feature that the table does not know (null) counts as off, as does one whose byte is 0.
bool QelVellumkit::IntegrationSwitchOn() {
    if (g_integrationSwitch) return g_integrationSwitch();
    FeatureState_Init();
    const uint8_t* value = FeatureState_Lookup("QEL_VellumkitIntegration");
    return value && *value;
}

void QelVellumkit::SetIntegrationSwitch(bool (*on)()) {
    g_integrationSwitch = on;
}

// An underscore goes in only where an upper-case letter follows a lower-case one, so a run of
// capitals stays together. "x.hostTimeout" gives "host_timeout". A name already in store form
// comes out unchanged, because a letter after '_' does not follow a lower-case one.
std::string QelVellumkit::ToStoreName(const std::string& key) {
    const size_t dot = key.rfind('.');
    const std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = name[i];
        if (i == 0) {
            out += static_cast<char>(std::tolower(c));
            continue;
        }
        const unsigned char previous = name[i - 1];
        if (std::isupper(c) && std::islower(previous)) {
            out += '_';
            // A capital that starts a run keeps its case, and a lone one is lowered. In
            // "memReservationMB" the R is followed by 'e' and becomes "_r", the M is followed by B
            // and becomes "_M", and the B, coming after a capital, is copied as it is.
            const bool nextUpper = i + 1 < name.size() &&
                                   std::isupper(static_cast<unsigned char>(name[i + 1]));
            out += nextUpper ? static_cast<char>(c) : static_cast<char>(std::tolower(c));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

QelVellumkit* QelVellumkit::GetInstance() {
    // The initialiser of a local static runs once even when several threads arrive together. The
    // empty switch in the options makes the constructor fill in IntegrationSwitchOn.
    static QelVellumkit* instance =
        new QelVellumkit(Options{QelPaths::kVellumkitLibrary, {}});
    return instance;
}

// The switch must be filled in before Init, because IsAvailable calls it and an empty
// std::function would throw.
QelVellumkit::QelVellumkit(Options options) : _options(std::move(options)) {
    if (!_options.integrationSwitch) _options.integrationSwitch = &IntegrationSwitchOn;
    Init();
}

QelVellumkit::~QelVellumkit() {
    // _settingsObject is set only after the entry points were bound, so a non-null object also
    // means that the destroy function is there to call.
    if (_settingsObject) _api.DestroyVellumkitObject(_settingsObject);
}

// The file is tested first, so on a host without the library the switch is not consulted at all.
bool QelVellumkit::IsAvailable() const {
    if (!File_Exists(_options.libraryPath.c_str())) {
        QUILLET_LOG(
            Root(), Level::Info,
            "Vellumkit file:%1 not found.This is available on korvi hosts greater than "
            "7.0.0 onwards.",
            _options.libraryPath);
        return false;
    }
    if (!_options.integrationSwitch()) {
        QUILLET_LOG(Root(), Level::Info, "QEL integration with Vellumkit is disabled.");
        return false;
    }
    return true;
}

// Each early return leaves _enabled false and _settings empty. IsStoreSetting and GetStoreName
// then answer false, and GetLong and GetString go straight to the configuration file.
void QelVellumkit::Init() {
    if (!IsAvailable()) return;
    QUILLET_LOG(Root(), Level::Info, "Vellumkit for QEL integration is enabled.");
    void* slots[kEntryPointCount];
    // The addresses are called long after this local has gone out of scope, so its destruction
    // must leave the library loaded.
    VellumkitBinding binding;
    switch (binding.Bind(_options.libraryPath, kEntryPoints, slots, kEntryPointCount)) {
        case VellumkitBinding::Result::OpenFailed:
            QUILLET_LOG(Root(), Level::Error, "Failed to open %1 with error %2",
                        _options.libraryPath, binding.Error());
            return;
        case VellumkitBinding::Result::SymbolMissing:
            QUILLET_LOG(Root(), Level::Error, "Failed to resolve symbol %1 with error %2",
                        binding.Missing(), binding.Error());
            QUILLET_LOG(Root(), Level::Error,
                        "LookupSymbol for %1 failed from library=%2.", binding.Missing(),
                        _options.libraryPath);
            return;
        case VellumkitBinding::Result::Bound:
            break;
    }
    QUILLET_LOG(Root(), Level::Verbose, "Successfully dlopen()=%1", _options.libraryPath);
    size_t i = 0;
    // Takes the next address and casts it to the type of the field it is given. The decay strips
    // the reference that auto& puts on that type. Since i advances with each call, the calls below
    // must keep the order of kEntryPoints.
    auto next = [&](auto& slot) {
        slot = reinterpret_cast<std::decay_t<decltype(slot)>>(slots[i++]);
    };
    next(_api.CreateObject);
    next(_api.DestroyVellumkitObject);
    next(_api.GetValueBool);
    next(_api.GetValueStr);
    next(_api.SetValueStr);
    next(_api.GetValueLong);
    next(_api.SetValueLong);
    next(_api.GetValueBinary);
    next(_api.SetValueBinary);
    next(_api.GetStore);
    next(_api.DestroyStore);
    next(_api.Update);
    next(_api.Get);
    next(_api.GetDefaultConfig);
    next(_api.SetBootStatus);

    // Comes before the settings object is read, because that object is loaded once and serves as
    // the cache from then on: a change realised later would not show in it.
    RealiseDesiredConfig();

    void* store = nullptr;
    void* object = ReadObject(kSettingsKey, Config::User, store);
    // The store handle is given back at once while the object is kept for the life of the front
    // end. The release also runs when no object came back, since ReadObject can return null with
    // the store still open.
    Release(store, nullptr);
    if (!object) {
        QUILLET_LOG(Root(), Level::Error,
                    "Failed to load QEL user config values from Vellumkit.");
        object = ReadObject(kSettingsKey, Config::Default, store);
        Release(store, nullptr);
        if (!object) {
            QUILLET_LOG(Root(), Level::Error,
                        "Failed to load QEL default config values from Vellumkit.");
            return;
        }
    }
    // Reached with an object from either configuration, so _enabled being true implies that
    // _settingsObject is not null.
    _settingsObject = object;
    _enabled = true;
    for (const char* name : kStoreSettings) _settings.insert(name);
    QUILLET_LOG(Root(), Level::Info,
                "Successfully loaded QEL config values from Vellumkit.");
}

// A failure does not stop start-up. A key whose first call fails gets a second one with the last
// argument 0, whose status is ignored, and the loop goes on to the next key.
void QelVellumkit::RealiseDesiredConfig() {
    for (const char* key : {kSettingsKey, "cluster_data", "host_list", "vm_metadata"}) {
        int status = _api.SetBootStatus(key, kGroup, kComponent, 0, 1);
        if (status == 0) {
            QUILLET_LOG(Root(), Level::Verbose,
                        "Successfully realised desired user config for key=%1", key);
            QUILLET_LOG(Root(), Level::Verbose,
                        "Successful in realizing QEL Desired Config for key=%1", key);
            continue;
        }
        QUILLET_LOG(Root(), Level::Error,
                    "SetBootStatus failed to restore desired user config for key=%1 with "
                    "error:%2",
                    key, status);
        _api.SetBootStatus(key, kGroup, kComponent, 0, 0);
        QUILLET_LOG(Root(), Level::Error,
                    "Failure to realize QEL Desired Config for key=%1", key);
    }
}

// The caller has to release store whatever the result: after a missing object or a throw the
// handle may still be open although null is returned. Clearing it first makes that release
// harmless when GetStore never delivered one.
void* QelVellumkit::ReadObject(const char* key, Config which, void*& store) {
    store = nullptr;
    try {
        return ReadObjectOnce(key, which, store);
    } catch (const std::exception& e) {
        QUILLET_LOG(Root(), Level::Error,
                    "General failure to read from vellumkit for key=%1 with %2", key, e.what());
        return nullptr;
    }
}

void* QelVellumkit::ReadObjectOnce(const char* key, Config which, void*& store) {
    if (_api.GetStore(nullptr, &store) != 0) {
        QUILLET_LOG(Root(), Level::Error, "GetStore failed.");
        // A handle left behind by a failed GetStore is dropped, so that the caller's release does
        // not pass it to DestroyStore.
        store = nullptr;
        return nullptr;
    }
    void* object = nullptr;
    const bool user = which == Config::User;
    int status = user ? _api.Get(store, key, kGroup, kComponent, 0, &object)
                      : _api.GetDefaultConfig(store, key, kGroup, kComponent, 0, &object);
    // The object decides, not the status: whatever object came back is handed on, and the status
    // merely selects the message when there is none.
    if (object) return object;
    if (status != 0) {
        if (user)
            QUILLET_LOG(Root(), Level::Info,
                        "No user configuration for key=%1 in Vellumkit.", key);
        else
            QUILLET_LOG(Root(), Level::Info,
                        "No Default configuration for this key=%1 in Vellumkit", key);
    } else if (user) {
        QUILLET_LOG(Root(), Level::Error, "Get failed for key=%1 with rc=%2", key,
                    status);
    } else {
        QUILLET_LOG(Root(), Level::Error, "GetDefaultConfig failed for key=%1 with rc=%2",
                    key, status);
    }
    return nullptr;
}

// On success the caller owns both handles and passes them to TakeAndRelease or ReleaseAfterThrow.
// On failure both come back null, so a caller that gets null has nothing to release.
void* QelVellumkit::CreateStoreObject(const char* key, void*& store) {
    store = nullptr;
    void* object = nullptr;
    try {
        if (_api.GetStore(nullptr, &store) != 0) {
            QUILLET_LOG(Root(), Level::Error, "GetStore failed for key=%1.", key);
            store = nullptr;
        } else if (_api.CreateObject(key, kGroup, kComponent, 0, "{}", &object) != 0 ||
                   !object) {
            QUILLET_LOG(Root(), Level::Error, "CreateObject failed for key=%1.", key);
            // Covers a creation that reported failure yet filled in an object. Clearing object
            // also makes the test below log the failure and the method return null.
            TakeAndRelease(store, object);
        }
    } catch (const std::exception& e) {
        QUILLET_LOG(Root(), Level::Error,
                    "Failed to create object on vellumkit for key=%1 with %2", key, e.what());
        ReleaseAfterThrow(store, object);
    }
    if (!object)
        QUILLET_LOG(Root(), Level::Error, "Failed to create vellumkit object for key:%1",
                    key);
    return object;
}

// Either handle may be null and is then skipped, so callers need not track how far they got.
void QelVellumkit::Release(void* store, void* object) {
    if (object) _api.DestroyVellumkitObject(object);
    if (store) _api.DestroyStore(store);
}

// The caller's variables are cleared before anything is released. If a release throws, the catch
// block that follows finds nulls in ReleaseAfterThrow and cannot release the same handle twice.
void QelVellumkit::TakeAndRelease(void*& store, void*& object) {
    void* const heldStore = std::exchange(store, nullptr);
    void* const heldObject = std::exchange(object, nullptr);
    Release(heldStore, heldObject);
}

void QelVellumkit::ReleaseAfterThrow(void*& store, void*& object) {
    // The failure is already logged; a release that throws as well adds
    // nothing to it.
    try {
        TakeAndRelease(store, object);
    } catch (const std::exception&) {
    }
}

// _settings is filled only when Init succeeds, so with the store off the answer is false even for
// the fourteen names.
bool QelVellumkit::IsStoreSetting(const std::string& key) const {
    const size_t dot = key.rfind('.');
    return _settings.count(dot == std::string::npos ? key : key.substr(dot + 1)) != 0;
}

// Unlike IsStoreSetting, this does not strip a prefix: "hostTimeout" gives "host_timeout", while
// "x.hostTimeout" clears storeName and returns false.
bool QelVellumkit::GetStoreName(const std::string& name, std::string& storeName) const {
    if (_settings.count(name) == 0) {
        storeName.clear();
        return false;
    }
    storeName = ToStoreName(name);
    QUILLET_LOG(Root(), Level::Trivia,
                "QEL vellumkit property=%1 is present in Vellumkit.", name);
    return true;
}

// The caller's read function stores the value through its own captured variable and returns just
// the status, which lets GetLong and GetString share the error handling. The variable is
// meaningful only when Read::Value comes back.
QelVellumkit::Read QelVellumkit::ReadCached(const std::string& key,
                                            const std::function<int(const char*)>& read) {
    const std::string name = ToStoreName(key);
    if (!_settingsObject) {
        QUILLET_LOG(Root(), Level::Error,
                    "Vellumkit module is not initialized properly.Read failed for "
                    "PropertyName=%1",
                    name);
        return Read::Failed;
    }
    int status = 0;
    try {
        status = read(name.c_str());
    } catch (const std::exception& e) {
        QUILLET_LOG(Root(), Level::Error, "Read failed for PropertyName=%1 with %2.", name,
                    e.what());
        return Read::Failed;
    }
    if (status == 0) return Read::Value;
    if (status == kNoValue) return Read::Absent;
    ReportFailedRead(name, status);
    return Read::Failed;
}

void QelVellumkit::ReportFailedRead(const std::string& name, int status) {
    {
        std::lock_guard<std::mutex> hold(_loggedLock);
        // One entry per name and status, such as "host_timeout read 5", so a setting read over and
        // over logs a given error once while a new status is still reported.
        if (!_logged.insert(name + " read " + std::to_string(status)).second) return;
    }
    QUILLET_LOG(Root(), Level::Error,
                "Failed to read value for PropertyName=%1 with error:%2", name, status);
    // A value of the wrong kind: say what it is.
    char* text = nullptr;
    int textStatus = kNoValue;
    try {
        textStatus = _api.GetValueStr(_settingsObject, name.c_str(), &text);
    } catch (const std::exception&) {
    }
    if (textStatus == 0 && text)
        QUILLET_LOG(Root(), Level::Error, "PropertyName=%1 holds \"%2\", not a number", name,
                    std::string(text));
    // Freed whatever the status was, because the library hands over malloc memory; free accepts
    // null.
    std::free(text);
}

bool QelVellumkit::IsWholeNumber(const std::string& text) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would condemn a good number. "12" passes, "12s" fails on the character left
    // over, an empty text fails because nothing was consumed, and "99999999999999999999" fails
    // with ERANGE.
    errno = 0;
    std::strtoll(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' && errno != ERANGE;
}

void QelVellumkit::ReportNotANumber(const std::string& key, const std::string& text,
                                    int64_t used) {
    {
        std::lock_guard<std::mutex> hold(_loggedLock);
        // The entry holds key and text but not the value used, so the message comes once per wrong
        // text, naming the default of the first call.
        if (!_logged.insert(key + "=\"" + text + "\"@the configuration file").second) return;
    }
    QUILLET_LOG(Root(), Level::Warning,
                "Ignoring %1 = \"%2\" from the configuration file: not a whole number; using %3",
                key, text, used);
}

// The order is store, file, default. With 1 stored for hostTimeout and 30 in the file, the range
// starting at 2 rejects the 1, fromFile gives 30, and one warning names both.
int64_t QelVellumkit::GetLong(int64_t defaultValue, const char* key) {
    // Not held, not readable or not usable in the store: the file's value,
    // not 0; not usable there either: the default.
    auto fromFile = [&] {
        const int64_t value = KvxConfig::GetLong(defaultValue, key);
        // The number alone does not show whether the file held something like "12s", so the raw
        // text is fetched as well. An empty text is not reported, and the value from
        // KvxConfig::GetLong goes on to the range check.
        std::string text;
        KvxConfig::GetString(text, key);
        if (!text.empty() && !IsWholeNumber(text)) {
            ReportNotANumber(key, text, defaultValue);
            return defaultValue;
        }
        return CheckUsable(key, key, value, "the configuration file", defaultValue, _logged,
                           _loggedLock)
                   ? value
                   : defaultValue;
    };
    if (_enabled && IsStoreSetting(key)) {
        int64_t value = 0;
        auto read = [&](const char* name) {
            return _api.GetValueLong(_settingsObject, name, &value);
        };
        if (ReadCached(key, read) == Read::Value) {
            const Range range = UsableRange(key);
            if (value >= range.lowest && value <= range.highest) return value;
            // The file is consulted before the warning because the message has to name the value
            // really used. CheckUsable is called for its logging here; the range has already
            // failed, so its result is of no interest.
            const int64_t used = fromFile();
            CheckUsable(key, ToStoreName(key), value, "the configuration store", used, _logged,
                        _loggedLock);
            return used;
        }
    }
    return fromFile();
}

// Strings get no range check. A value that the store holds is returned even when it is empty,
// while an absent or failed read goes on to the configuration file.
std::string QelVellumkit::GetString(const std::string& defaultValue, const char* key) {
    std::string value;
    if (_enabled && IsStoreSetting(key)) {
        char* text = nullptr;
        auto read = [&](const char* name) {
            return _api.GetValueStr(_settingsObject, name, &text);
        };
        const Read result = ReadCached(key, read);
        value = text ? text : "";
        // The text is copied first and then freed on each outcome, since a failed read may have
        // filled it too.
        std::free(text);
        if (result == Read::Value) return value;
    }
    KvxConfig::GetString(value, defaultValue, key);
    return value;
}

bool QelVellumkit::SetLong(const std::string& storeName, const std::string& valueText) {
    char* end = nullptr;
    const int64_t value = std::strtoll(valueText.c_str(), &end, 10);
    // Stored, such a value would be read back as 0 or used nowhere: the
    // setting keeps its last value.
    const Range range = UsableRange(storeName);
    // "45s" is taken as 45, since parsing stops at the first non-digit. "abc" yields 0 with end
    // still at the start; without that first test it would pass as 0 for settings whose lowest
    // value is 0, such as icmp_ping_timeout. A host_timeout of "1" is refused because its range
    // starts at 2.
    if (end == valueText.c_str() || value < range.lowest || value > range.highest) {
        QUILLET_LOG(Root(), Level::Error,
                    "Refusing to set property=%1 to \"%2\": a number between %3 and %4 is "
                    "usable",
                    storeName, valueText, range.lowest, range.highest);
        return false;
    }
    void* store = nullptr;
    void* object = CreateStoreObject(kSettingsKey, store);
    if (!object) return false;
    // Declared outside the try so that it survives a throw. If the commit went through and a later
    // release or cache update throws, the answer is still true, because the store has the new
    // value.
    bool stored = false;
    try {
        return SetLongOnce(storeName, valueText, value, store, object, stored);
    } catch (const std::exception& e) {
        QUILLET_LOG(Root(), Level::Error,
                    "Failed to set value on vellumkit(property=%1 value=%2) with %3", storeName,
                    valueText, e.what());
        ReleaseAfterThrow(store, object);
        return stored;
    }
}

bool QelVellumkit::SetLongOnce(const std::string& storeName, const std::string& valueText,
                               int64_t value, void*& store, void*& object, bool& stored) {
    if (_api.SetValueLong(object, storeName.c_str(), value) != 0) {
        QUILLET_LOG(Root(), Level::Error, "Failed to set (property=%1 value=%2).",
                    storeName, valueText);
    } else if (_api.Update(store, object, kCommitMode) != 0) {
        QUILLET_LOG(Root(), Level::Error, "Failed to update (property=%1 value=%2).",
                    storeName, valueText);
    } else {
        stored = true;
        QUILLET_LOG(Root(), Level::Verbose,
                    "Successfully set value on vellumkit(property=%1 value=%2)",
                    storeName, valueText);
    }
    TakeAndRelease(store, object);
    if (!stored) return false;
    // A failure here does not turn the result into false, as the store has already taken the
    // value. Until a later SetLong succeeds in updating the cache, GetLong goes on returning the
    // old one.
    if (!_settingsObject ||
        _api.SetValueLong(_settingsObject, storeName.c_str(), value) != 0) {
        QUILLET_LOG(Root(), Level::Error,
                    "Failed to update cache with PropertyName=%1 Value=%2 (%3)",
                    storeName, valueText, value);
    } else {
        QUILLET_LOG(Root(), Level::Verbose,
                    "Updated cache with PropertyName=%1 Value=%2 (%3)", storeName,
                    valueText, value);
    }
    return true;
}

// On success the caller owns the bytes and must free them with free. Null and 0 are set before
// anything can fail, so a missing object needs no further handling.
void QelVellumkit::ReadBlob(const char* key, uint8_t*& bytes, int64_t& length) {
    bytes = nullptr;
    length = 0;
    void* store = nullptr;
    void* object = ReadObject(key, Config::User, store);
    try {
        if (object) {
            uint8_t* data = nullptr;
            int64_t size = 0;
            if (_api.GetValueBinary(object, "blob", &data, &size) == 0) {
                bytes = data;
                length = size;
                QUILLET_LOG(Root(), Level::Trivia,
                            "Successfully read value of length=%1 for key=%2.", length, key);
            } else {
                // The library may have allocated a buffer before it reported failure, and the
                // caller will never see this one.
                std::free(data);
                QUILLET_LOG(Root(), Level::Error, "Failed to read value for key=%1.", key);
            }
        }
        // Runs without an object too, since ReadObject may have left the store open. It sits
        // inside the try, so a throwing release also discards bytes already read, and the caller
        // gets null and 0.
        TakeAndRelease(store, object);
    } catch (const std::exception& e) {
        QUILLET_LOG(Root(), Level::Error, "Failed while reading value for key=%1 with %2", key,
                    e.what());
        if (bytes) std::free(bytes);
        bytes = nullptr;
        length = 0;
        ReleaseAfterThrow(store, object);
    }
}

void QelVellumkit::ReadClusterData(uint8_t*& bytes, int64_t& length) {
    ReadBlob("cluster_data", bytes, length);
}

void QelVellumkit::ReadVmMetadata(uint8_t*& bytes, int64_t& length) {
    ReadBlob("vm_metadata", bytes, length);
}

void QelVellumkit::ReadHostList(char*& text, int64_t& length) {
    constexpr const char* key = "host_list";
    text = nullptr;
    length = 0;
    void* store = nullptr;
    void* object = ReadObject(key, Config::User, store);
    try {
        if (object) {
            char* data = nullptr;
            // A null text counts as a failure even with status 0, because strlen needs a string.
            // The length leaves out the terminator: "ab" gives 2.
            if (_api.GetValueStr(object, "data", &data) == 0 && data) {
                text = data;
                length = static_cast<int64_t>(std::strlen(data));
                QUILLET_LOG(Root(), Level::Trivia, "Successfully read %1 of length=%2.", key,
                            length);
            } else {
                std::free(data);
                QUILLET_LOG(Root(), Level::Error, "Failed to read value for key=%1.", key);
            }
        }
        TakeAndRelease(store, object);
    } catch (const std::exception& e) {
        QUILLET_LOG(Root(), Level::Error, "Failed while reading value for key=%1 with %2", key,
                    e.what());
        if (text) std::free(text);
        text = nullptr;
        length = 0;
        ReleaseAfterThrow(store, object);
    }
}

// The setter fills in the new object, which lets blobs and the host list share the handling of
// handles, commit and errors. It is called before this returns, so it may capture the caller's
// locals by reference. A throw at any step gives false, including one from the release after the
// commit.
bool QelVellumkit::WriteObject(const char* key, int64_t length,
                               const std::function<int(void*)>& set,
                               const std::string* text) {
    void* store = nullptr;
    void* object = CreateStoreObject(key, store);
    if (!object) return false;
    try {
        return WriteObjectOnce(key, length, set, text, store, object);
    } catch (const std::exception& e) {
        QUILLET_LOG(Root(), Level::Error, "Failed while writing value for key:%1 with %2", key,
                    e.what());
        ReleaseAfterThrow(store, object);
        return false;
    }
}

// The setter works on the new object alone, so a failing one skips Update and leaves the store
// untouched. A non-null text changes nothing but the messages.
bool QelVellumkit::WriteObjectOnce(const char* key, int64_t length,
                                   const std::function<int(void*)>& set,
                                   const std::string* text, void*& store, void*& object) {
    bool stored = false;
    if (set(object) != 0) {
        QUILLET_LOG(Root(), Level::Error,
                    "Failed to write value of length=%1 for key=%2.", length, key);
    } else if (_api.Update(store, object, kCommitMode) != 0) {
        if (text)
            QUILLET_LOG(
                Root(), Level::Error,
                "Failed to update value of length=%1 for key=%2. Failed to write %3:%4",
                length, key, key, *text);
        else
            QUILLET_LOG(Root(), Level::Error,
                        "Failed to update value of length=%1 for key=%2.", length, key);
    } else {
        stored = true;
        if (text)
            QUILLET_LOG(Root(), Level::Trivia,
                        "Successfully updated value of length=%1 for key=%2. Wrote: %3",
                        length, key, *text);
        else
            QUILLET_LOG(Root(), Level::Trivia,
                        "Successfully updated value of length=%1 for key=%2", length,
                        key);
    }
    // Reached after success and failure alike, so neither handle outlives the call.
    TakeAndRelease(store, object);
    return stored;
}

bool QelVellumkit::WriteBlob(const char* key, const uint8_t* bytes, int64_t length) {
    return WriteObject(key, length, [&](void* object) {
        return _api.SetValueBinary(object, "blob", bytes, length);
    });
}

bool QelVellumkit::WriteClusterData(const uint8_t* bytes, int64_t length) {
    return WriteBlob("cluster_data", bytes, length);
}

bool QelVellumkit::WriteVmMetadata(const uint8_t* bytes, int64_t length) {
    return WriteBlob("vm_metadata", bytes, length);
}

// The length serves the messages alone. The setter receives a C string, so a text with an embedded
// null character is written up to that character.
bool QelVellumkit::WriteHostList(const std::string& text) {
    return WriteObject(
        "host_list", static_cast<int64_t>(text.size()),
        [&](void* object) { return _api.SetValueStr(object, "data", text.c_str()); },
        &text);
}
