#pragma once
// The preference store: the host's and the user's settings files loaded into
// six dictionaries, looked up in a fixed order with typed defaults. It is
// separate from the agent's XML configuration file.

#include <string>

#include "lib/dict/dictionary.h"

struct MXUserRecLock;

// Where the store finds its files.
struct PreferenceRoots {
    std::string systemConfig = "/etc/tolvex/config";
    // "~" and "$NAME" are expanded.
    std::string userDirectory = "~/.tolvex";
    // Used when the system config sets no "libdir".
    std::string defaultLibdir = "/usr/lib/tolvex";
};

class PreferenceStore {
public:
    static constexpr int kNumDictionaries = 6;

    // Loads the files at once; missing or damaged ones are logged and leave
    // their dictionaries with what could be read.
    explicit PreferenceStore(const PreferenceRoots& roots = PreferenceRoots(),
                             bool allowUserFiles = true);
    ~PreferenceStore();
    PreferenceStore(const PreferenceStore&) = delete;
    PreferenceStore& operator=(const PreferenceStore&) = delete;

    // As Dictionary_Get, from the first dictionary that defines the name (or
    // the user preferences when none does).
    void* Get(const char* name, int type, const void* defaultValue);
    // A new copy of the string value, or of the default.
    char* GetString(const char* defaultValue, const char* name);
    // The file of a dictionary; empty when it has none.
    const std::string& FileName(int index) const { return files_[index]; }

private:
    MXUserRecLock* lock_;
    Dictionary* dicts_[kNumDictionaries];
    std::string files_[kNumDictionaries];
};

// Makes the process's store once, from the fixed paths; true.
bool Preference_Init();
// Before Preference_Init: logged, and the default is returned.
void* PreferenceGet(const char* name, int type, const void* defaultValue);
char* Preference_GetString(const char* defaultValue, const char* name);
