#pragma once
// Small helpers of the shared code: trimming, address tests, version
// patterns and the per-method attribute tables.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ostik/typeSystem/CoreTypes.h"
#include "quillet/system/Ref.h"

std::string KvxUtil_Trim(const std::string& text, const std::string& characters);
std::string KvxUtil_Trim(const std::string& text);
// A numeric IPv4 or IPv6 address; other text is logged at warning.
bool KvxUtil_IsIpAddress(const std::string& text);
void KvxUtil_GetDvsDataPath(std::string& result, const std::string& datastorePath,
                            const std::string& switchId, const std::string& portKey);
void KvxUtil_Sleep(int64_t milliseconds);

// Patterns: "6" (major 6), "6.5.1" (exact), "6.5+" (6.5 or a later minor of
// 6), "6.5.1<" (6.5.1 and above), "6.5.1-100" with a build; the version
// "e.x.p" matches only the pattern "e.x.p".
bool KvxUtil_MatchProductVersion(const std::string& pattern, const std::string& version,
                                 const std::string& build);

// A message with that key and one argument per (name, value), in order.
void KvxUtil_MakeLocalizableMessage(
    const std::string& key,
    const std::vector<std::pair<std::string, Quillet::Ref<Ostik::Any>>>& arguments,
    Quillet::Ref<Ostik::LocalizableMessage>& result);

// Filled during the module start, read without a lock afterwards.
void KvxMethodInfo_SetValue(const std::string& typeName, const std::string& methodName,
                            int32_t value);
bool KvxMethodInfo_GetValue(const std::string& key, int32_t& value);
bool KvxMethodInfo_GetFlag(const std::string& typeName, const std::string& methodName,
                           bool& flag);
bool KvxMethodInfo_GetKeyFlag(const std::string& key, bool& flag);
