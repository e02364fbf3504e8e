// The cluster file-system queries of the hypervisor kernel's user library,
// as this project builds them: each host has a fixed 16-byte identifier
// (time stamp, random value, MAC address) read from the file named by
// ZUKUSER_HOST_UUID_FILE, else /etc/tolvex/zukuser/hostuuid: 32 hexadecimal
// digits, surrounding white space ignored.
//
// Linux volumes have no heartbeat region of their own: the active-host
// iterator reads the one a volume carries in its file ".hbregion" (up to
// 2048 slots of 512 bytes, each a host heartbeat record: magic at 0,
// liveness counter at 20, host UUID at 28), and yields the slots in use. A
// volume without that file has no active hosts to report; a volume path
// that is no directory is an error.

#include <errno.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int32_t kErrnoBase = 0x100;
constexpr const char* kDefaultUuidFile = "/etc/tolvex/zukuser/hostuuid";
constexpr const char* kHeartbeatRegionFile = ".hbregion";
constexpr size_t kSlots = 2048, kSlotSize = 512;
constexpr uint32_t kSlotInUse = 0xABCDEF02, kSlotInUseToo = 0xABCDEF04;

// The region as read at the iteration's begin, and the next slot's offset.
struct ActiveHostIterator {
    std::vector<uint8_t> region;
    size_t next = 0;
};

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

int32_t ZukuserTARVO_ActiveHostIterBegin(const char* volumePath, void** handle) {
    if (!handle) return Status(EINVAL);
    *handle = nullptr;
    if (!volumePath) return Status(EINVAL);
    struct stat info;
    if (::stat(volumePath, &info) != 0) return Status(errno);
    if (!S_ISDIR(info.st_mode)) return Status(ENOTDIR);
    auto* iterator = new ActiveHostIterator;
    std::ifstream in(std::string(volumePath) + "/" + kHeartbeatRegionFile, std::ios::binary);
    if (in) {
        iterator->region.resize(kSlots * kSlotSize);
        in.read(reinterpret_cast<char*>(iterator->region.data()),
                static_cast<std::streamsize>(iterator->region.size()));
        // Only whole slots count.
        iterator->region.resize(static_cast<size_t>(in.gcount()) / kSlotSize * kSlotSize);
    }
    *handle = iterator;
    return 0;
}

int32_t ZukuserTARVO_ActiveHostIterNext(void* handle, void** record) {
    if (!handle || !record) return Status(EINVAL);
    auto* iterator = static_cast<ActiveHostIterator*>(handle);
    while (iterator->next + kSlotSize <= iterator->region.size()) {
        uint8_t* slot = iterator->region.data() + iterator->next;
        iterator->next += kSlotSize;
        uint32_t magic;
        std::memcpy(&magic, slot, sizeof magic);
        if (magic == kSlotInUse || magic == kSlotInUseToo) {
            *record = slot;
            return 0;
        }
    }
    *record = nullptr;
    return Status(ENOENT);
}

void ZukuserTARVO_ActiveHostIterEnd(void** handle) {
    if (!handle) return;
    delete static_cast<ActiveHostIterator*>(*handle);
    *handle = nullptr;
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
