// The cluster file-system queries of the hypervisor kernel's user library,
// as this project builds them: each host has a fixed 16-byte identifier
// (time stamp, random value, MAC address) read from the file named by
// ZUKUSER_HOST_UUID_FILE, else /etc/tolvex/zukuser/hostuuid: 32 hexadecimal
// digits, surrounding white space ignored. The active-host iterator is not
// offered: Linux volumes have no heartbeat region.

#include <errno.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int32_t kErrnoBase = 0x100;
constexpr const char* kDefaultUuidFile = "/etc/tolvex/zukuser/hostuuid";

int32_t Status(int error) {
    return kErrnoBase + error;
}

int32_t ReadUuid(uint8_t* out) {
    const char* named = std::getenv("ZUKUSER_HOST_UUID_FILE");
    std::ifstream in(named && *named ? named : kDefaultUuidFile);
    if (!in) return Status(ENOENT);
    std::ostringstream text;
    text << in.rdbuf();
    std::string digits;
    for (char c : text.str())
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() != 32) return Status(EINVAL);
    for (size_t i = 0; i < 16; ++i) {
        const std::string pair = digits.substr(2 * i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return Status(EINVAL);
        out[i] = static_cast<uint8_t>(std::strtoul(pair.c_str(), nullptr, 16));
    }
    return 0;
}

}  // namespace

extern "C" {

int32_t ZukuserTARVO_GetHostUUID(uint8_t* uuid) {
    if (!uuid) return Status(EINVAL);
    return ReadUuid(uuid);
}

int32_t ZukuserTARVO_GetMacAddr(const uint8_t* uuid, uint8_t* mac) {
    if (!uuid || !mac) return Status(EINVAL);
    std::memcpy(mac, uuid + 10, 6);
    return 0;
}

int32_t ZukuserTARVO_GetHostInfo(void*) {
    return Status(ENOSYS);
}

int32_t ZukuserTARVO_ActiveHostIterBegin(const char*, void** handle) {
    if (handle) *handle = nullptr;
    return Status(ENOSYS);
}

int32_t ZukuserTARVO_ActiveHostIterNext(void*, void**) {
    return Status(ENOSYS);
}

void ZukuserTARVO_ActiveHostIterEnd(void** handle) {
    if (handle) *handle = nullptr;
}

void ZukuserStatus_CodeToString(int32_t status, char* buffer, size_t length, int, char*) {
    if (!buffer || length == 0) return;
    if (status == 0) {
        std::snprintf(buffer, length, "Success");
        return;
    }
    const int error = status >= kErrnoBase ? status - kErrnoBase : EIO;
    std::snprintf(buffer, length, "%s", std::strerror(error));
}

}  // extern "C"
