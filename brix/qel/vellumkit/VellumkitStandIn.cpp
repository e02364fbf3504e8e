// A small host configuration store behind the client library's interface, for
// hosts without the real store and for tests.
//
// Objects live in files under the directory named by VELLUMKIT_DIR (default
// "/var/lib/vellumkit"): "<key>.user" holds a key's user configuration,
// "<key>.default" its default configuration, one property per line as
// "<kind> <name> <value>" (kinds L: decimal 64-bit, S: text, B: bytes, both
// in hexadecimal; a damaged line is read as Load says). A key or property
// name is letters, digits and '_' only.
// Every SetBootStatus call is appended to "bootstatus" as "<key> <flag>".
//
// Tests make calls fail through the file "fail" in the same directory, read
// at every call: a line "Name" makes the function Name answer 1, "Name=N"
// answer N without doing anything (a getter of an object then gives none),
// "Name=throw" throw a std::runtime_error, as a library written in C++ may.
// One mutex serialises all calls.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "brix/qel/vellumkit/VellumkitClient.h"

namespace {

constexpr int kInvalid = 22;
constexpr int kNotFound = 2;
constexpr int kIoError = 5;

struct Value {
    char kind = 'L';
    int64_t number = 0;
    std::string bytes;
};

struct Object {
    std::string key;
    std::map<std::string, Value> values;
};

struct Store {
    int unused = 0;
};

std::mutex g_lock;

std::string Directory() {
    const char* dir = getenv("VELLUMKIT_DIR");
    std::string path = dir && *dir ? dir : "/var/lib/vellumkit";
    if (path.back() != '/') path += '/';
    return path;
}

// The injected status of a function, when the fail file names it.
std::optional<int> InjectedFailure(const char* function) {
    std::ifstream in(Directory() + "fail");
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        const std::string name = line.substr(0, equals);
        if (name != function) continue;
        if (equals == std::string::npos) return 1;
        if (line.compare(equals + 1, std::string::npos, "throw") == 0)
            throw std::runtime_error(std::string("injected failure of ") + function);
        return atoi(line.c_str() + equals + 1);
    }
    return std::nullopt;
}

bool ValidName(const char* name) {
    if (!name || !*name) return false;
    for (const char* p = name; *p; ++p) {
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
    }
    return true;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool Unhex(const std::string& text, std::string& out) {
    if (text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        long byte = strtol(pair, &end, 16);
        if (*end) return false;
        out += static_cast<char>(byte);
    }
    return true;
}

bool ParseNumber(const std::string& text, int64_t& out) {
    char* end = nullptr;
    errno = 0;
    out = strtoll(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' && errno != ERANGE;
}

// False when the file is absent. A damaged line costs only itself, not the
// object's other values: a value that does not read as its kind is kept as
// the text it holds (its reader meets a value of the wrong kind and can say
// what it is), and a line that names no property is left out.
bool Load(const std::string& path, Object& object) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, name, text;
        if (!(fields >> kind >> name)) continue;
        if (kind.size() != 1 || !strchr("LSB", kind[0]) || !ValidName(name.c_str())) continue;
        fields >> text;
        Value value;
        value.kind = kind[0];
        const bool read = value.kind == 'L' ? ParseNumber(text, value.number)
                                            : Unhex(text, value.bytes);
        if (!read) {
            value.kind = 'S';
            value.bytes = text;
        }
        object.values[name] = value;
    }
    return true;
}

bool Save(const std::string& path, const Object& object) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& [name, value] : object.values) {
            out << value.kind << ' ' << name << ' ';
            if (value.kind == 'L')
                out << value.number;
            else
                out << Hex(value.bytes);
            out << '\n';
        }
        if (!out.flush()) return false;
    }
    return rename(temporary.c_str(), path.c_str()) == 0;
}

int OpenObject(const char* function, const char* key, const char* suffix, void** object) {
    if (!object) return kInvalid;
    *object = nullptr;
    if (auto status = InjectedFailure(function)) return *status;
    if (!ValidName(key)) return kInvalid;
    auto* found = new Object{key, {}};
    if (!Load(Directory() + key + suffix, *found)) {
        delete found;
        return kNotFound;
    }
    *object = found;
    return 0;
}

Object* AsObject(void* handle) {
    return static_cast<Object*>(handle);
}

int SetValue(const char* function, void* handle, const char* name, Value value) {
    if (auto status = InjectedFailure(function)) return *status;
    if (!handle || !ValidName(name)) return kInvalid;
    AsObject(handle)->values[name] = std::move(value);
    return 0;
}

// The property of the given kind, or the status to answer.
int FindValue(const char* function, void* handle, const char* name, char kind,
              const Value** out) {
    if (auto status = InjectedFailure(function)) return *status;
    if (!handle || !name) return kInvalid;
    auto& values = AsObject(handle)->values;
    auto it = values.find(name);
    if (it == values.end()) return VELLUMKIT_NO_VALUE;
    if (it->second.kind != kind) return kInvalid;
    *out = &it->second;
    return 0;
}

int Commit(const char* function, void* store, void* handle) {
    if (auto status = InjectedFailure(function)) return *status;
    if (!store || !handle) return kInvalid;
    const Object& changes = *AsObject(handle);
    const std::string path = Directory() + changes.key + ".user";
    Object stored{changes.key, {}};
    Load(path, stored);
    for (const auto& [name, value] : changes.values) stored.values[name] = value;
    return Save(path, stored) ? 0 : kIoError;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetStore(void* reserved, void** store) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!store) return kInvalid;
    *store = nullptr;
    if (auto status = InjectedFailure("GetStore")) return *status;
    *store = new Store;
    return 0;
}

__attribute__((visibility("default"))) void DestroyStore(void* store) {
    std::lock_guard<std::mutex> guard(g_lock);
    delete static_cast<Store*>(store);
}

__attribute__((visibility("default"))) int Get(void* store, const char* key,
                                               const char* group, const char* component,
                                               int flags, void** object) {
    std::lock_guard<std::mutex> guard(g_lock);
    return OpenObject("Get", key, ".user", object);
}

__attribute__((visibility("default"))) int GetDefaultConfig(void* store, const char* key,
                                                            const char* group,
                                                            const char* component,
                                                            int flags, void** object) {
    std::lock_guard<std::mutex> guard(g_lock);
    return OpenObject("GetDefaultConfig", key, ".default", object);
}

__attribute__((visibility("default"))) int CreateObject(const char* key,
                                                        const char* group,
                                                        const char* component, int flags,
                                                        const char* document,
                                                        void** object) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!object) return kInvalid;
    *object = nullptr;
    if (auto status = InjectedFailure("CreateObject")) return *status;
    // Only the empty document is understood.
    if (!ValidName(key) || !document || strcmp(document, "{}") != 0) return kInvalid;
    *object = new Object{key, {}};
    return 0;
}

__attribute__((visibility("default"))) void DestroyVellumkitObject(void* object) {
    std::lock_guard<std::mutex> guard(g_lock);
    delete AsObject(object);
}

__attribute__((visibility("default"))) int GetValueBool(void* object, const char* name,
                                                        int* value) {
    std::lock_guard<std::mutex> guard(g_lock);
    const Value* found = nullptr;
    int status = FindValue("GetValueBool", object, name, 'L', &found);
    if (status == 0) *value = found->number != 0;
    return status;
}

__attribute__((visibility("default"))) int GetValueStr(void* object, const char* name,
                                                       char** value) {
    std::lock_guard<std::mutex> guard(g_lock);
    const Value* found = nullptr;
    int status = FindValue("GetValueStr", object, name, 'S', &found);
    if (status == 0) *value = strdup(found->bytes.c_str());
    return status;
}

__attribute__((visibility("default"))) int SetValueStr(void* object, const char* name,
                                                       const char* value) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!value) return kInvalid;
    return SetValue("SetValueStr", object, name, Value{'S', 0, value});
}

__attribute__((visibility("default"))) int GetValueLong(void* object, const char* name,
                                                        int64_t* value) {
    std::lock_guard<std::mutex> guard(g_lock);
    const Value* found = nullptr;
    int status = FindValue("GetValueLong", object, name, 'L', &found);
    if (status == 0) *value = found->number;
    return status;
}

__attribute__((visibility("default"))) int SetValueLong(void* object, const char* name,
                                                        int64_t value) {
    std::lock_guard<std::mutex> guard(g_lock);
    return SetValue("SetValueLong", object, name, Value{'L', value, {}});
}

__attribute__((visibility("default"))) int GetValueBinary(void* object, const char* name,
                                                          uint8_t** bytes,
                                                          int64_t* length) {
    std::lock_guard<std::mutex> guard(g_lock);
    const Value* found = nullptr;
    int status = FindValue("GetValueBinary", object, name, 'B', &found);
    if (status != 0) return status;
    *bytes = static_cast<uint8_t*>(malloc(found->bytes.size() + 1));
    memcpy(*bytes, found->bytes.data(), found->bytes.size());
    *length = static_cast<int64_t>(found->bytes.size());
    return 0;
}

__attribute__((visibility("default"))) int SetValueBinary(void* object, const char* name,
                                                          const uint8_t* bytes,
                                                          int64_t length) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (length < 0 || (!bytes && length > 0)) return kInvalid;
    std::string data(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    return SetValue("SetValueBinary", object, name, Value{'B', 0, std::move(data)});
}

__attribute__((visibility("default"))) int Update(void* store, void* object,
                                                  const char* mode) {
    std::lock_guard<std::mutex> guard(g_lock);
    return Commit("Update", store, object);
}

#ifndef VELLUMKIT_PARTIAL
__attribute__((visibility("default"))) int SetUserData(void* store, void* object,
                                                       const char* mode) {
    std::lock_guard<std::mutex> guard(g_lock);
    return Commit("SetUserData", store, object);
}

__attribute__((visibility("default"))) int SetBootStatus(const char* key,
                                                         const char* group,
                                                         const char* component, int flags,
                                                         int realise) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!ValidName(key)) return kInvalid;
    std::ofstream(Directory() + "bootstatus", std::ios::app)
        << key << ' ' << realise << '\n';
    if (auto status = InjectedFailure("SetBootStatus")) return *status;
    return 0;
}
#endif

}  // extern "C"
