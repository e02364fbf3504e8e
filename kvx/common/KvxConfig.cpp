/*
 * Reads and changes the application's configuration under one process-wide reader/writer lock, and
 * sets up logging from it. A lookup turns the dotted key into a path, copies the raw text out
 * under the shared lock and converts it after releasing the lock, so a warning about a bad value
 * is logged without holding it. Changes take the lock exclusively and either save at once or leave
 * that to a later Save. KvxLog_Init reads its level through these same calls; until it has run,
 * the module logger getters hand out the default logger.
 */
#include "kvx/common/KvxConfig.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "quillet/main/config/Config.h"
#include "quillet/main/config/XmlConfig.h"
#include "quillet/main/service/App.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"

using Quillet::Ref;
using Quillet::Service::Config;
using Quillet::Service::Logger;
namespace Level = Quillet::Service::Level;

namespace {

// Replaced, never freed: a lookup on another thread may still hold the old one
// while early initialisation makes the second.
std::atomic<std::shared_mutex*> g_configLock{nullptr};

// Makes the lock on first use, so settings can be read before early initialisation has called
// KvxConfig_InitLock.
std::shared_mutex& ConfigLock() {
    std::shared_mutex* lock = g_configLock.load();
    if (!lock) {
        KvxConfig_InitLock();
        lock = g_configLock.load();
    }
    return *lock;
}

// The caller holds ConfigLock, shared for reading or exclusive for changing, while it uses the
// view. Throws when there is no application or it has no configuration yet.
void GetRootView(Ref<Config::View>& view) {
    Quillet::Service::App* app = Quillet::Service::GetApp();
    if (!app || !app->GetConfig())
        throw Quillet::InvalidStateException("No configuration");
    app->GetConfig()->GetRootView(view);
}

// The raw text at the translated path; false when absent.
bool ReadText(const char* key, std::string& text) {
    std::string path = KvxConfig::TranslateKey(key);
    std::shared_lock<std::shared_mutex> guard(ConfigLock());
    Ref<Config::View> view;
    GetRootView(view);
    return view->GetString(path, text);
}

// Accepts one whole decimal number: "42" and "-7" pass, while "0x10" stops at the 'x' and "12 " at
// the trailing blank, so both are invalid. Empty text counts as a valid 0, so a key that is
// present but empty gives 0 and not the caller's default.
bool ParseLongText(const std::string& text, int64_t& out) {
    if (text.empty()) {
        out = 0;
        return true;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0') return false;
    // strtoll clamps out-of-range values to the limits already.
    out = value;
    return true;
}

// Ignores case but knows just the two words, so "1" and "yes" are invalid. Empty text is invalid
// too, unlike in ParseLongText, and leads to the default.
bool ParseBoolText(const std::string& text, bool& out) {
    if (strcasecmp(text.c_str(), "true") == 0) {
        out = true;
        return true;
    }
    if (strcasecmp(text.c_str(), "false") == 0) {
        out = false;
        return true;
    }
    return false;
}

struct ModuleLoggers {
    Logger* common = nullptr;
    Logger* certificate = nullptr;
    Logger* crypt = nullptr;
    Logger* resultFilter = nullptr;
    Logger* util = nullptr;
    Logger* utilEx = nullptr;
    Logger* lro = nullptr;
    Logger* taskInfo = nullptr;
    Logger* ostik = nullptr;
    Logger* hova = nullptr;
    Logger* vmMonitor = nullptr;
};
ModuleLoggers g_loggers;
std::atomic<bool> g_logInitDone{false};
KvxdLogEventHook g_eventHook = nullptr;

Logger* OrRoot(Logger* logger) {
    return logger ? logger : Quillet::Service::GetDefaultLogger();
}

}  // namespace

// A thread still inside the old lock does not exclude one that takes the new lock, so this must
// not run while settings are being changed.
void KvxConfig_InitLock() {
    g_configLock.store(new std::shared_mutex);
}

namespace KvxConfig {

// Example: "qel.disk[a.b].name" becomes "qel/disk[a.b]/name". Brackets do not nest: the first ']'
// ends the protected part.
std::string TranslateKey(const char* key) {
    std::string path;
    bool inBrackets = false;
    for (const char* p = key; *p; ++p) {
        char c = *p;
        if (inBrackets) {
            if (c == ']') inBrackets = false;
            path += c;
        } else if (c == '[') {
            inBrackets = true;
            path += c;
        } else {
            path += c == '.' ? '/' : c;
        }
    }
    return path;
}

int64_t ParseLong(const std::string& text, int64_t defaultValue, const char* key) {
    int64_t value = 0;
    if (!ParseLongText(text, value)) {
        QUILLET_LOG(KvxLog::Common(), Level::Warning,
                    "[KvxConfig] Invalid long property: %1", key);
        return defaultValue;
    }
    return value;
}

bool ParseBool(const std::string& text, bool defaultValue, const char* key) {
    bool value = false;
    if (!ParseBoolText(text, value)) {
        QUILLET_LOG(KvxLog::Common(), Level::Warning,
                    "[KvxConfig] Invalid boolean property: %1", key);
        return defaultValue;
    }
    return value;
}

int64_t GetLong(int64_t defaultValue, const char* key) {
    std::string text;
    return ReadText(key, text) ? ParseLong(text, defaultValue, key) : defaultValue;
}

bool GetBool(bool defaultValue, const char* key) {
    std::string text;
    return ReadText(key, text) ? ParseBool(text, defaultValue, key) : defaultValue;
}

// Reads into a local first, so result keeps its old value when the configuration cannot be
// reached. A key that is present with empty text gives empty text, not the default.
void GetString(std::string& result, const std::string& defaultValue, const char* key) {
    std::string text;
    result = ReadText(key, text) ? text : defaultValue;
}

void GetString(std::string& result, const char* defaultValue, const char* key) {
    // The explicit std::string picks the overload above; a null default becomes the empty string.
    GetString(result, std::string(defaultValue ? defaultValue : ""), key);
}

void GetString(std::string& result, const char* key) {
    GetString(result, std::string(), key);
}

void SetString(const std::string& value, const char* key) {
    std::string path = TranslateKey(key);
    std::unique_lock<std::shared_mutex> guard(ConfigLock());
    Ref<Config::View> view;
    GetRootView(view);
    view->Set(path, value);
    // Saved through the configuration directly: Save() below would take ConfigLock again, which
    // this thread already holds and which is not recursive.
    Quillet::Service::GetApp()->GetConfig()->Save();
}

// Comparing and writing happen under one exclusive lock, so no other writer gets between them. The
// result tells the caller whether there is anything to save.
bool SetStringUnsaved(const std::string& value, const char* key) {
    std::string path = TranslateKey(key);
    std::unique_lock<std::shared_mutex> guard(ConfigLock());
    Ref<Config::View> view;
    GetRootView(view);
    std::string current;
    if (view->GetString(path, current) && current == value) return false;
    view->Set(path, value);
    return true;
}

void RemoveUnsaved(const char* key) {
    std::string path = TranslateKey(key);
    std::unique_lock<std::shared_mutex> guard(ConfigLock());
    Ref<Config::View> view;
    GetRootView(view);
    view->Remove(path);
}

void ParseXml(std::string& text, Ref<Config>& out) {
    // Loaded into a local, so out keeps its former value when malformed text makes this throw.
    Ref<Config> parsed;
    Quillet::Service::CreateXmlConfigFromString(text, parsed, true);
    parsed->Load();
    out = parsed;
}

// The lock covers just the process's configuration; the caller must keep source from changing
// during the merge.
void Merge(Config* source) {
    Ref<Config::View> from;
    source->GetRootView(from);
    std::unique_lock<std::shared_mutex> guard(ConfigLock());
    Ref<Config::View> view;
    GetRootView(view);
    view->Merge(from.GetPtr(), false);
}

void Save() {
    std::unique_lock<std::shared_mutex> guard(ConfigLock());
    Quillet::Service::GetApp()->GetConfig()->Save();
}

}  // namespace KvxConfig

// Needs a reachable configuration, since GetString throws without one. The done flag is set last,
// so a call that ended in an exception can be repeated.
bool KvxLog_Init(const char* /*productName*/) {
    if (g_logInitDone.load()) return true;
    KvxConfig_InitLock();
    std::string levelName;
    KvxConfig::GetString(levelName, "info", "log.level");
    int32_t level = Level::Info;
    if (!Quillet::Service::ParseLevelName(levelName, level)) {
        // SetString also saves, so the next start reads a valid name. The level is set again in
        // case the failed parse changed it.
        KvxConfig::SetString("info", "log.level");
        level = Level::Info;
    }
    Quillet::Service::GetDefaultLogger()->SetLevel(level);

    using Quillet::Service::MakeModuleLogger;
    MakeModuleLogger(g_loggers.common, "kvxCommon");
    MakeModuleLogger(g_loggers.certificate, "kvxCertificate");
    MakeModuleLogger(g_loggers.crypt, "kvxCrypt");
    MakeModuleLogger(g_loggers.resultFilter, "kvxResultFilter");
    MakeModuleLogger(g_loggers.util, "kvxUtil");
    MakeModuleLogger(g_loggers.utilEx, "UtilEx");
    MakeModuleLogger(g_loggers.lro, "kvxLro");
    MakeModuleLogger(g_loggers.taskInfo, "kvxTaskInfo");
    MakeModuleLogger(g_loggers.ostik, "Ostik");
    MakeModuleLogger(g_loggers.hova, "kvxHova");
    MakeModuleLogger(g_loggers.vmMonitor, "vmMonitor");
    g_logInitDone.store(true);
    return true;
}

namespace KvxLog {
Logger* Common() {
    return OrRoot(g_loggers.common);
}
Logger* Certificate() {
    return OrRoot(g_loggers.certificate);
}
Logger* Crypt() {
    return OrRoot(g_loggers.crypt);
}
Logger* ResultFilter() {
    return OrRoot(g_loggers.resultFilter);
}
Logger* Util() {
    return OrRoot(g_loggers.util);
}
Logger* UtilEx() {
    return OrRoot(g_loggers.utilEx);
}
Logger* Lro() {
    return OrRoot(g_loggers.lro);
}
Logger* TaskInfo() {
    return OrRoot(g_loggers.taskInfo);
}
Logger* Ostik() {
    return OrRoot(g_loggers.ostik);
}
Logger* Hova() {
    return OrRoot(g_loggers.hova);
}
Logger* VmMonitor() {
    return OrRoot(g_loggers.vmMonitor);
}
}  // namespace KvxLog

void KvxdLogEvent_SetHook(KvxdLogEventHook hook) {
    g_eventHook = hook;
}

void KvxdLogEvent(int type, bool isEvent, const char* format, ...) {
    int32_t level;
    switch (type) {
        case 11:
            level = Level::Info;
            break;
        case 12:
            level = Level::Warning;
            break;
        case 13:
            level = Level::Error;
            break;
        case -1:
            level = Level::Verbose;
            break;
        case -2:
            level = Level::Trivia;
            break;
        default:
            Panic("KvxdLogEvent: unknown type %d", type);
    }
    Logger* root = Quillet::Service::GetDefaultLogger();
    // A disabled level ends the call before any formatting, so the event hook does not get the
    // text either.
    if (!root->IsEnabled(level)) return;

    // vsnprintf reports the full length, so an over-long text is formatted
    // again into a buffer that fits instead of estimating its size.
    constexpr size_t kBufferSize = 8192;
    std::vector<char> buffer(kBufferSize);
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy; each path from here
    // on has to call va_end on it.
    va_copy(again, args);
    int needed = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    // needed leaves out the terminating null: 8191 characters just fit, while 8192 need the second
    // pass with a buffer of 8193.
    if (needed >= static_cast<int>(kBufferSize)) {
        buffer.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
    } else if (needed < 0) {
        Log(root, Level::Warning,
            "KvxdLogEvent: Failed to format message. Message possibly too long.\n");
        va_end(again);
        return;
    }
    va_end(again);
    std::string text(buffer.data());
    // The text goes in as an argument, so a '%' in it is not read as a placeholder.
    Log(root, level, "%1", text);
    if (isEvent && g_eventHook) g_eventHook(type, text);
}
