/*
 * Loads the settings files into dictionaries and answers typed lookups from the first one that
 * defines the name. The constructor reads the system config before the others because it can set
 * the library directory and switch off the user's files. A recursive lock guards lookups, which
 * may add entries. Preference_Init publishes one store through an atomic pointer; the free
 * functions use it, or the caller's default while it is unset.
 */
#include "lib/dict/preference.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "lib/file/util.h"
#include "lib/misc/Log.h"
#include "lib/string/safeAlloc.h"
#include "lib/user/UserLock.h"

namespace {

// Indices in lookup order.
enum { kLibSettings = 0, kUnused = 1, kUserPreferences = 2, kUserConfig = 3, kSystemConfig = 4,
       kLibConfig = 5 };

std::atomic<PreferenceStore*> g_store{nullptr};

std::string Expand(const std::string& path) {
    char* expanded = Util_ExpandString(path.c_str());
    std::string out = expanded ? expanded : path;
    std::free(expanded);
    return out;
}

// A failed load is only logged, so the store can still be built; entries read before the fault
// stay in dict.
void Load(Dictionary* dict, const std::string& file) {
    MsgList* messages = nullptr;
    if (!Dictionary_Load(dict, file.c_str(), &messages)) {
        MsgList_Log(messages);
        Log("PREF Optional preferences file not found at %s. Using default values.\n", file.c_str());
    }
    MsgList_Free(messages);
}

}  // namespace

PreferenceStore::PreferenceStore(const PreferenceRoots& roots, bool allowUserFiles)
    : lock_(MXUser_CreateRecLock("preferenceLock", 0xF0007100)) {
    for (Dictionary*& d : dicts_) d = Dictionary_Create();
    files_[kSystemConfig] = roots.systemConfig;
    Load(dicts_[kSystemConfig], files_[kSystemConfig]);

    bool disable = false;
    if (*static_cast<bool*>(Dictionary_Get(dicts_[kSystemConfig], &disable, DICTIONARY_BOOL,
                                           "disableUserPreferences"))) {
        allowUserFiles = false;
        Log("PREF Disabling user preferences because disableUserPreferences is set.\n");
    }
    const char* defaultLibdir = roots.defaultLibdir.c_str();
    char* libdir = *static_cast<char**>(
        Dictionary_Get(dicts_[kSystemConfig], &defaultLibdir, DICTIONARY_STRING, "libdir"));
    std::string lib = libdir ? libdir : roots.defaultLibdir;
    files_[kLibSettings] = lib + "/settings";
    files_[kLibConfig] = lib + "/config";

    if (allowUserFiles) {
        // When the real and effective user ids differ, the user's files are skipped so that they
        // cannot steer a process running under another identity. Their names stay empty, and the
        // loop below passes them by.
        if (::getuid() == ::geteuid()) {
            std::string dir = Expand(roots.userDirectory);
            files_[kUserConfig] = dir + "/config";
            files_[kUserPreferences] = dir + "/preferences";
        } else {
            Log("setuid: ignoring user's config and preferences\n");
        }
    }
    // This order does not decide precedence: Get walks dicts_ by index, so settings at 0 wins over
    // preferences at 2, and the library config at 5 comes last.
    for (int index : {kLibSettings, kLibConfig, kUserConfig, kUserPreferences}) {
        if (!files_[index].empty()) Load(dicts_[index], files_[index]);
    }
}

PreferenceStore::~PreferenceStore() {
    for (Dictionary* d : dicts_) Dictionary_Free(d);
    MXUser_DestroyRecLock(lock_);
}

void* PreferenceStore::Get(const char* name, int type, const void* defaultValue) {
    MXUser_AcquireRecLock(lock_);
    Dictionary* chosen = dicts_[kUserPreferences];
    for (Dictionary* d : dicts_) {
        if (Dictionary_IsDefined(d, name)) {
            chosen = d;
            break;
        }
    }
    void* value = Dictionary_Get(chosen, defaultValue, type, name);
    MXUser_ReleaseRecLock(lock_);
    return value;
}

// The lock covers both the lookup and the copy, so another thread's lookup cannot change the entry
// in between. Get takes the same lock again, so it has to be recursive.
char* PreferenceStore::GetString(const char* defaultValue, const char* name) {
    MXUser_AcquireRecLock(lock_);
    char* copy = Util_SafeStrdup(*static_cast<char**>(Get(name, DICTIONARY_STRING, &defaultValue)));
    MXUser_ReleaseRecLock(lock_);
    return copy;
}

bool Preference_Init() {
    if (g_store.load(std::memory_order_acquire)) return true;
    PreferenceStore* mine = new PreferenceStore();
    PreferenceStore* expected = nullptr;
    // Two threads may both get here with loaded stores; the exchange lets one in, and the loser
    // deletes its own, which no other thread has seen.
    if (!g_store.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) delete mine;
    return true;
}

void* PreferenceGet(const char* name, int type, const void* defaultValue) {
    PreferenceStore* store = g_store.load(std::memory_order_acquire);
    if (store == nullptr) {
        Log("PREF early PreferenceGet(%s), using default\n", name);
        return const_cast<void*>(defaultValue);
    }
    return store->Get(name, type, defaultValue);
}

char* Preference_GetString(const char* defaultValue, const char* name) {
    PreferenceStore* store = g_store.load(std::memory_order_acquire);
    if (store == nullptr) {
        Log("PREF early PreferenceGet(%s), using default\n", name);
        return Util_SafeStrdup(defaultValue);
    }
    return store->GetString(defaultValue, name);
}
