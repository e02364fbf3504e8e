#pragma once
// Settings of the shared server code and the agent, read by dotted key with a
// default at each place of use ("qel.x.y" is the configuration path
// "qel/x/y"), and the log set-up that early initialisation runs once.

#include <cstdint>
#include <string>

#include "quillet/system/Ref.h"

namespace Quillet::Service {
class Config;
class Logger;
}

namespace KvxConfig {

// '.' becomes '/', except inside "[...]"; an unclosed '[' protects the rest.
std::string TranslateKey(const char* key);

// The default when the key is absent or its value is invalid (logged at
// warning on "kvxCommon"). A configuration that cannot be reached throws.
int64_t GetLong(int64_t defaultValue, const char* key);
bool GetBool(bool defaultValue, const char* key);
void GetString(std::string& result, const std::string& defaultValue, const char* key);
void GetString(std::string& result, const char* defaultValue, const char* key);
void GetString(std::string& result, const char* key);
// A value's text as GetLong and GetBool read it: the default, logged as they
// log it, when the text is invalid.
int64_t ParseLong(const std::string& text, int64_t defaultValue, const char* key);
bool ParseBool(const std::string& text, bool defaultValue, const char* key);
// Sets the value and saves the configuration.
void SetString(const std::string& value, const char* key);
// The same without saving; false when the key held the value already.
bool SetStringUnsaved(const std::string& value, const char* key);
// Removes the key's value (or subtree) without saving.
void RemoveUnsaved(const char* key);
// Reads a configuration document (its root element stands for the root);
// a malformed text throws. text must outlive out.
void ParseXml(std::string& text, Quillet::Ref<Quillet::Service::Config>& out);
// Merges the document's tree into the configuration, replacing values it
// holds, without saving; a tree that does not fit (a value where the
// configuration has a subtree, or the reverse) throws.
void Merge(Quillet::Service::Config* source);
void Save();

}  // namespace KvxConfig

// Creates (or replaces) the configuration lock; early initialisation only.
void KvxConfig_InitLock();

// Root log level from "log.level" (an unknown name is rewritten to "info"),
// and the module loggers. A second call returns true at once.
bool KvxLog_Init(const char* productName);

// Type codes: 11 info, 12 warning, 13 error, -1 verbose, -2 trivia; any other
// code panics. With isEvent the text also goes to the event hook.
void KvxdLogEvent(int type, bool isEvent, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
using KvxdLogEventHook = void (*)(int type, const std::string& text);
void KvxdLogEvent_SetHook(KvxdLogEventHook hook);

// The module loggers of the shared code; each falls back to the root logger
// until KvxLog_Init made it.
namespace KvxLog {
Quillet::Service::Logger* Common();        // "kvxCommon"
Quillet::Service::Logger* Certificate();   // "kvxCertificate"
Quillet::Service::Logger* Crypt();         // "kvxCrypt"
Quillet::Service::Logger* ResultFilter();  // "kvxResultFilter"
Quillet::Service::Logger* Util();          // "kvxUtil"
Quillet::Service::Logger* UtilEx();        // "UtilEx"
Quillet::Service::Logger* Lro();           // "kvxLro"
Quillet::Service::Logger* TaskInfo();      // "kvxTaskInfo"
Quillet::Service::Logger* Ostik();         // "Ostik"
Quillet::Service::Logger* Hova();          // "kvxHova"
Quillet::Service::Logger* VmMonitor();     // "vmMonitor"
}  // namespace KvxLog
