#include "kvx/common/KvxUtil.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <unordered_map>

#include "kvx/common/KvxConfig.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

std::string KvxUtil_Trim(const std::string& text, const std::string& characters) {
    size_t first = text.find_first_not_of(characters);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

std::string KvxUtil_Trim(const std::string& text) {
    return KvxUtil_Trim(text, " \r\n\t");
}

bool KvxUtil_IsIpAddress(const std::string& text) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(text.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
        QUILLET_LOG(KvxLog::Util(), Level::Warning, "getaddrinfo failed; host: %1, e: %2",
                    text,
                    std::string(gai_strerror(rc)) + " (" + std::to_string(rc) + ")");
        return false;
    }
    ::freeaddrinfo(result);
    return true;
}

void KvxUtil_GetDvsDataPath(std::string& result, const std::string& datastorePath,
                            const std::string& switchId, const std::string& portKey) {
    if (datastorePath.empty()) {
        result.clear();
        return;
    }
    result = datastorePath + "/.dvsData/" + switchId + "/" + portKey;
}

void KvxUtil_Sleep(int64_t milliseconds) {
    if (milliseconds > 0) ::usleep(static_cast<useconds_t>(milliseconds * 1000));
}

void KvxUtil_MakeLocalizableMessage(
    const std::string& key,
    const std::vector<std::pair<std::string, Quillet::Ref<Ostik::Any>>>& arguments,
    Quillet::Ref<Ostik::LocalizableMessage>& result) {
    Quillet::Ref<Ostik::LocalizableMessage> message(new Ostik::LocalizableMessage);
    message->key = key;
    Ostik::DataArray<Ostik::KeyAnyValue>* array = message->GetArg();
    for (const auto& [name, value] : arguments) {
        auto* argument = new Ostik::KeyAnyValue;
        argument->key = name;
        argument->value = value;
        array->Append(argument);
    }
    result = message;
}

namespace {

struct Fields {
    int v[4] = {0, 0, 0, 0};
};

// Lexicographic on major, minor, patch, build.
int Compare(const Fields& a, const Fields& b) {
    for (int i = 0; i < 4; ++i)
        if (a.v[i] != b.v[i]) return a.v[i] < b.v[i] ? -1 : 1;
    return 0;
}

}  // namespace

bool KvxUtil_MatchProductVersion(const std::string& pattern, const std::string& version,
                                 const std::string& build) {
    if (version == "e.x.p") return pattern == "e.x.p";
    Fields have;
    if (std::sscanf(version.c_str(), "%d.%d.%d", &have.v[0], &have.v[1], &have.v[2]) !=
        3) {
        QUILLET_LOG(KvxLog::Util(), Level::Error,
                    "[KvxUtil] Can't parse product version: %1", version);
        return false;
    }
    if (std::sscanf(build.c_str(), "%d", &have.v[3]) != 1) {
        QUILLET_LOG(KvxLog::Util(), Level::Error,
                    "[KvxUtil] Can't parse product build: %1", build);
        return false;
    }
    Fields want;
    int n = std::sscanf(pattern.c_str(), "%d.%d.%d-%d", &want.v[0], &want.v[1],
                        &want.v[2], &want.v[3]);
    if (n < 1) return false;
    char last = pattern.back();
    bool equal = true;
    for (int i = 0; i < n; ++i) equal = equal && have.v[i] == want.v[i];
    if (equal) return true;
    if (last == '+') {
        bool prefix = true;
        for (int i = 0; i < n - 1; ++i) prefix = prefix && have.v[i] == want.v[i];
        return prefix && have.v[n - 1] > want.v[n - 1];
    }
    if (last == '<') return Compare(have, want) >= 0;
    return false;
}

namespace {
std::unordered_map<std::string, int32_t>& ValueTable() {
    static auto* table = new std::unordered_map<std::string, int32_t>;
    return *table;
}
std::unordered_map<std::string, bool>& FlagTable() {
    static auto* table = new std::unordered_map<std::string, bool>;
    return *table;
}
}  // namespace

void KvxMethodInfo_SetValue(const std::string& typeName, const std::string& methodName,
                            int32_t value) {
    ValueTable()[typeName + "::" + methodName] = value;
}

bool KvxMethodInfo_GetValue(const std::string& key, int32_t& value) {
    auto found = ValueTable().find(key);
    if (found == ValueTable().end()) return false;
    value = found->second;
    return true;
}

bool KvxMethodInfo_GetFlag(const std::string& typeName, const std::string& methodName,
                           bool& flag) {
    return KvxMethodInfo_GetKeyFlag(typeName + "::" + methodName, flag);
}

bool KvxMethodInfo_GetKeyFlag(const std::string& key, bool& flag) {
    auto found = FlagTable().find(key);
    if (found == FlagTable().end()) return false;
    flag = found->second;
    return true;
}
