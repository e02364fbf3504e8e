/*
 * Binds eight functions of a client library at run time, then copies three data files and the
 * numeric settings of "qel.cfg" into the store behind them. Run fills _api before anything else,
 * because the later steps call the library through it. Each file, and the settings together, then
 * gets a store handle and an object of its own, which are released when that step ends. A step
 * that fails does not hold back the next one; Run joins their results at the end. Messages go out
 * through _sink.
 */
#include "brix/qel/daemon/QelUpgrade.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <utility>

#include "brix/qel/common/QelPaths.h"
#include "brix/qel/common/QelVellumkit.h"
#include "brix/qel/common/VellumkitBinding.h"
#include "lib/file/file.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/config/XmlConfig.h"

namespace {

constexpr const char* kGroup = "cluster";
constexpr const char* kComponent = "ha";
constexpr const char* kCommitMode = "EXTERNAL";

// The position in this list is the index into the slots array in Run. A name added, removed or
// moved here needs the same change there, since the casts would hide a mismatch.
const char* const kEntryPoints[] = {
    "CreateObject",   "DestroyVellumkitObject",
    "SetValueStr",    "SetValueLong",
    "SetValueBinary", "GetStore",
    "DestroyStore",   "SetUserData",
};
constexpr size_t kEntryPointCount = sizeof kEntryPoints / sizeof kEntryPoints[0];

// The XML path of a store setting below "qel/", where it is not the name.
std::string SettingPath(const std::string& name) {
    // Settings kept in a section of their own. With this table "maxMasterEvents" becomes
    // "qel/event/maxMasterEvents", while a name that is not listed is put directly below "qel/".
    static const std::pair<const char*, const char*> kSections[] = {
        {"ftCleanupTimeout", "ft/cleanupTimeout"},
        {"unknownStateMonitorPeriod", "policy/unknownStateMonitorPeriod"},
        {"maxMasterEvents", "event/maxMasterEvents"},
        {"maxSlaveEvents", "event/maxSlaveEvents"},
    };
    for (const auto& [setting, path] : kSections) {
        if (name == setting) return std::string("qel/") + path;
    }
    return "qel/" + name;
}

// Opens the file at its end, so that the first position read is its length, then goes back and
// reads it in one piece. An unreadable file and an empty one both give size 0, so a caller that
// must tell them apart has to ask in another way.
std::string ReadFile(const std::string& path, std::ios::openmode mode, int64_t& size) {
    size = 0;
    std::ifstream in(path, mode | std::ios::ate);
    if (!in) return {};
    // tellg answers -1 on failure, so the test below covers that as well as the empty file, and
    // keeps a negative number out of the string's size.
    const std::streamoff end = in.tellg();
    if (end <= 0) return {};
    std::string content(static_cast<size_t>(end), '\0');
    in.seekg(0);
    in.read(content.data(), end);
    // The read may deliver less than the length seen at opening. If 7 of 10 bytes arrive, the 3
    // filler zeros are cut off and size becomes 7.
    content.resize(static_cast<size_t>(in.gcount()));
    size = static_cast<int64_t>(content.size());
    return content;
}

}  // namespace

// One of the three data files and the words of its messages.
struct QelUpgrade::DataFile {
    const char* name;   // "hostlist"
    const char* title;  // "Hostlist"
    const char* key;    // "host_list"
    bool text;          // stored as text up to its first zero byte
};

// The '/' is added because file names are appended to the directory as plain text. The "%s" keeps
// a percent sign within a message from being taken as a format.
QelUpgrade::QelUpgrade()
    : QelUpgrade(Paths{QelPaths::kVellumkitLibrary,
                       std::string(QelPaths::kConfigDirectory) + "/"},
                 [](int priority, const std::string& text) {
                     ::syslog(priority, "%s", text.c_str());
                 }) {}

QelUpgrade::QelUpgrade(Paths paths, Sink sink)
    : _paths(std::move(paths)), _sink(std::move(sink)) {}

std::string QelUpgrade::ReadTextFile(const std::string& path, int64_t& size) {
    return ReadFile(path, std::ios::in, size);
}

std::string QelUpgrade::ReadBinaryFile(const std::string& path, int64_t& size) {
    return ReadFile(path, std::ios::in | std::ios::binary, size);
}

// Formats into a fixed buffer: a message longer than 1023 characters is cut there and still ends
// in a zero byte.
void QelUpgrade::Log(int priority, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    _sink(priority, buffer);
}

bool QelUpgrade::Run() {
    // Filled by Bind in the order of kEntryPoints, and used only after the result Bound.
    void* slots[kEntryPointCount];
    VellumkitBinding binding;
    const char* library = _paths.library.c_str();
    switch (binding.Bind(_paths.library, kEntryPoints, slots, kEntryPointCount)) {
        case VellumkitBinding::Result::OpenFailed:
            Log(LOG_ERR, "Failed to open %s with error %s.", library,
                binding.Error().c_str());
            Log(LOG_INFO, "No need to upgrade qel files. Treating as success.");
            return true;
        // One missing symbol ends the run before _api is touched, so no step ever works with a
        // partly filled table.
        case VellumkitBinding::Result::SymbolMissing:
            Log(LOG_ERR, "Failed to resolve symbol %s with error %s",
                binding.Missing().c_str(), binding.Error().c_str());
            Log(LOG_ERR, "LookupSymbol for %s failed from library=%s.",
                binding.Missing().c_str(), library);
            Log(LOG_INFO, "No need to upgrade qel files. Treating as success.");
            return true;
        case VellumkitBinding::Result::Bound:
            break;
    }
    Log(LOG_INFO, "Successfully dlopen()=%s", library);
    // From here on the indexes must follow kEntryPoints exactly: slots[5] is "GetStore" because
    // that is the sixth name.
    _api.CreateObject = reinterpret_cast<VellumkitCreateObjectFn>(slots[0]);
    _api.DestroyVellumkitObject = reinterpret_cast<VellumkitDestroyObjectFn>(slots[1]);
    _api.SetValueStr = reinterpret_cast<VellumkitSetValueStrFn>(slots[2]);
    _api.SetValueLong = reinterpret_cast<VellumkitSetValueLongFn>(slots[3]);
    _api.SetValueBinary = reinterpret_cast<VellumkitSetValueBinaryFn>(slots[4]);
    _api.GetStore = reinterpret_cast<VellumkitGetStoreFn>(slots[5]);
    _api.DestroyStore = reinterpret_cast<VellumkitDestroyStoreFn>(slots[6]);
    _api.SetUserData = reinterpret_cast<VellumkitUpdateFn>(slots[7]);

    static const DataFile kFiles[] = {
        {"hostlist", "Hostlist", "host_list", true},
        {"clusterconfig", "Clusterconfig", "cluster_data", false},
        {"vmmetadata", "Vmmetadata", "vm_metadata", false},
    };
    bool ok = true;
    // The call stands left of && so that it is made even when ok is already false: after a failed
    // hostlist the other two files are still moved.
    for (const DataFile& file : kFiles) ok = UpgradeFile(file) && ok;
    // Again the call comes first, so the settings are tried whatever became of the files.
    return UpgradeSettings() && ok;
}

// On true the caller owns both handles and gives them back through Release. On false both are
// null, so the caller's own Release does nothing more.
bool QelUpgrade::CreateStoreObject(const char* key, void*& store, void*& object) {
    store = nullptr;
    object = nullptr;
    try {
        if (_api.GetStore(nullptr, &store) != 0) {
            Log(LOG_ERR, "GetStore failed for key=%s.", key);
            // Whatever a failed call left in the handle must not reach DestroyStore.
            store = nullptr;
            return false;
        }
        // A status of 0 with a null object counts as a failure too, since the setters need an
        // object to work on.
        if (_api.CreateObject(key, kGroup, kComponent, 0, "{}", &object) != 0 ||
            !object) {
            Log(LOG_ERR, "CreateObject failed for key=%s.", key);
            Release(store, object);
            store = object = nullptr;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        Log(LOG_ERR, "Failed to create object on vellumkit for key=%s with %s", key,
            e.what());
        // The exception may come before or after a handle was obtained. Release skips the null
        // ones, and clearing both keeps the caller from releasing them a second time.
        Release(store, object);
        store = object = nullptr;
        return false;
    }
}

// Either handle may be null. The object goes before the store it was made beside.
void QelUpgrade::Release(void* store, void* object) {
    if (object) _api.DestroyVellumkitObject(object);
    if (store) _api.DestroyStore(store);
}

// Reads one file, sets its content on a new object, hands the object to the store and only then
// renames the file. A failure before the rename therefore leaves the file under its old name for
// another run. A file without content, or one that does not exist, counts as done.
bool QelUpgrade::UpgradeFile(const DataFile& file) {
    const std::string path = _paths.configDirectory + file.name;
    bool ok = false;
    void* store = nullptr;
    void* object = nullptr;
    try {
        int64_t size = 0;
        std::string content =
            file.text ? ReadTextFile(path, size) : ReadBinaryFile(path, size);
        // Adds only a message: size 0 alone does not show that the file is missing. The result is
        // still decided by the next test.
        if (size == 0 && !File_Exists(path.c_str()))
            Log(LOG_ERR, "Failed to open file: %s.", path.c_str());
        if (size == 0) {
            Log(LOG_INFO, "Empty %s. Nothing to upgrade.", file.name);
            ok = true;
        } else if (CreateStoreObject(file.key, store, object)) {
            // The text form passes no length, so the five bytes "ab", zero, "cd" are stored as
            // "ab". The binary form passes size and hands over all five.
            const int status =
                file.text ? _api.SetValueStr(object, "data", content.c_str())
                          : _api.SetValueBinary(
                                object, "blob",
                                reinterpret_cast<const uint8_t*>(content.data()), size);
            if (status != 0) {
                if (file.text)
                    Log(LOG_ERR, "SetValue for %s failed.", file.name);
                else
                    Log(LOG_ERR, "SetValueBinary for %s failed.", file.name);
            } else if (_api.SetUserData(store, object, kCommitMode) != 0) {
                Log(LOG_ERR, "SetUserData failed to Update %s.", file.name);
            } else {
                // Set before the rename, because the data is stored by now: a rename that fails is
                // logged but does not turn the step into a failure.
                ok = true;
                Log(LOG_INFO, "%s is updated to Vellumkit.", file.title);
                // For example "hostlist" becomes "old-hostlist" in the same directory. A later run
                // then finds no file and has nothing to store.
                const std::string renamed = _paths.configDirectory + "old-" + file.name;
                if (std::rename(path.c_str(), renamed.c_str()) != 0)
                    Log(LOG_ERR, "Error renaming file:%s", path.c_str());
            }
        }
    } catch (const std::exception& e) {
        Log(LOG_ERR, "Upgrade %s failed with error:%s.", file.name, e.what());
    }
    // Stands after the try block so that it also runs when an exception was caught; handles never
    // obtained are null and are skipped.
    Release(store, object);
    if (ok)
        Log(LOG_INFO, "Upgrade succeessful for %s.", file.name);
    else
        Log(LOG_ERR, "Upgrade failed for %s.", file.name);
    return ok;
}

// Stores the settings one by one in a single object and hands it to the store after each, so a
// refused setting does not take back earlier ones. One stored setting is enough for success: with
// three set and one refused, stored is 2 and the answer is true. With none stored it is false, and
// so it is without "qel.cfg", unlike a missing data file.
bool QelUpgrade::UpgradeSettings() {
    int stored = 0;
    void* store = nullptr;
    void* object = nullptr;
    try {
        const std::string path = _paths.configDirectory + "qel.cfg";
        // Caught below in this method, where it is logged and leaves stored at 0.
        if (!File_Exists(path.c_str())) throw std::runtime_error("cannot open " + path);
        Quillet::Ref<Quillet::Service::Config> config;
        Quillet::Service::CreateXmlFileConfig(path, 0, 0, config);
        config->Load();
        Quillet::Ref<Quillet::Service::Config::View> root;
        config->GetRootView(root);
        if (!CreateStoreObject("qel", store, object)) {
            Log(LOG_ERR, "Failed to create QEL Vellumkit object.");
        } else {
            for (const char* name : QelVellumkit::kStoreSettings) {
                std::string text;
                root->GetString(SettingPath(name), text);
                if (text.empty()) {
                    Log(LOG_INFO, "SKIP: Property=%s is empty.", name);
                    continue;
                }
                const std::string property = QelVellumkit::ToStoreName(name);
                Log(LOG_DEBUG, "Updating property=%s value=%s", property.c_str(),
                    text.c_str());
                // Base 10 is given so that a leading zero does not mean octal: "010" is stored as
                // 10.
                const int64_t value = std::strtoll(text.c_str(), nullptr, 10);
                if (_api.SetValueLong(object, property.c_str(), value) != 0) {
                    Log(LOG_ERR, "Failed to SetValue. (property=%s value=%s)",
                        property.c_str(), text.c_str());
                } else if (_api.SetUserData(store, object, kCommitMode) != 0) {
                    Log(LOG_ERR, "Failed to update. (property=%s value=%s)",
                        property.c_str(), text.c_str());
                } else {
                    Log(LOG_INFO, "Successfully updated property=%s value=%s",
                        property.c_str(), text.c_str());
                    ++stored;
                }
            }
        }
    } catch (const std::exception& e) {
        Log(LOG_ERR, "Uprade QEL configuration failed with error:%s.", e.what());
    }
    Release(store, object);
    if (stored > 0)
        Log(LOG_INFO, "Upgrade succeessful for qel.cfg");
    else
        Log(LOG_ERR, "Upgrade failed for qel.cfg.");
    return stored > 0;
}
