/*
 * Keeps one host's liveness counter in a slot of a file that several hosts write. A beat opens the
 * file, takes an exclusive lock and reads the slot the caller remembers; it scans the whole region
 * only when that slot does not carry the host's UUID. It then writes the record back with the
 * counter one higher, and closing the descriptor drops the lock. The caller has to keep slot
 * between beats to be spared the scan. The other functions turn a UUID into text and back.
 */
#include "tools/lumdsim/HeartbeatRegion.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/lumdsim/FileAt.h"

namespace Lumdsim {

namespace {

constexpr size_t kCounterAt = 20, kUuidAt = 28;

bool InUse(const uint8_t* record) {
    uint32_t magic;
    std::memcpy(&magic, record, sizeof magic);
    return magic == kHeartbeatSlotInUse || magic == 0xABCDEF04;
}

bool Owns(const uint8_t* record, const HostUuid& uuid) {
    return InUse(record) && std::memcmp(record + kUuidAt, uuid.data(), uuid.size()) == 0;
}

// Closes the descriptor (and so drops its lock) on every path.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The slot uuid owns, else the first free one, else -1; from the whole
// region (a short file has free slots past its end).
int32_t ChooseSlot(int fd, const HostUuid& uuid, int& error) {
    // The buffer starts zeroed, so slots that a short file does not reach read as magic 0 and
    // count as free.
    std::vector<uint8_t> region(kHeartbeatSlots * kHeartbeatSlotSize, 0);
    size_t got = 0;
    if ((error = ReadAt(fd, region.data(), region.size(), 0, got))) return -1;
    int32_t free = -1;
    for (size_t i = 0; i < kHeartbeatSlots; ++i) {
        const uint8_t* record = region.data() + i * kHeartbeatSlotSize;
        // The scan goes on past a free slot, since the host's own may come later: with slot 3 free
        // and slot 7 its own, the answer is 7. Stopping at 3 would give one host two slots.
        if (Owns(record, uuid)) return static_cast<int32_t>(i);
        if (free < 0 && !InUse(record)) free = static_cast<int32_t>(i);
    }
    return free;
}

}  // namespace

bool ParseHostUuid(const std::string& text, HostUuid& out) {
    if (text.size() != 2 * out.size()) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned value = 0;
        for (char c : text.substr(2 * i, 2)) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            // Two digits make a byte: "3f" gives 3, then 3 * 16 + 15 = 63.
            value = value * 16 +
                    static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                              ? c - '0'
                                              : std::tolower(c) - 'a' + 10);
        }
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

std::string HostUuidText(const HostUuid& uuid) {
    std::string text;
    char pair[3];
    for (uint8_t byte : uuid) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::string HostUuidMac(const HostUuid& uuid) {
    // Six pairs, five colons and the closing null: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", uuid[10], uuid[11],
                  uuid[12], uuid[13], uuid[14], uuid[15]);
    return text;
}

int BeatHeartbeatSlot(const std::string& path, const HostUuid& uuid, int32_t& slot,
                      uint64_t& counter) {
    Descriptor file{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
    if (file.fd < 0) return errno;
    // Every host of the volume writes this file: one at a time.
    while (::flock(file.fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    uint8_t record[kHeartbeatSlotSize] = {};
    size_t got = 0;
    int error = 0;
    if (slot >= 0) {
        error = ReadAt(file.fd, record, sizeof record,
                       static_cast<off_t>(slot) * kHeartbeatSlotSize, got);
        if (error) return error;
    }
    if (slot < 0 || !Owns(record, uuid)) {
        slot = ChooseSlot(file.fd, uuid, error);
        if (error) return error;
        if (slot < 0) return ENOSPC;
        std::memset(record, 0, sizeof record);
        error = ReadAt(file.fd, record, sizeof record,
                       static_cast<off_t>(slot) * kHeartbeatSlotSize, got);
        if (error) return error;
        // A slot found by UUID keeps its counter, so a restarted host counts on from the stored
        // value. A free slot is wiped first, so nothing of an earlier record stays and its first
        // beat writes 1.
        if (!Owns(record, uuid)) {
            std::memset(record, 0, sizeof record);
            const uint32_t magic = kHeartbeatSlotInUse;
            std::memcpy(record, &magic, sizeof magic);
            std::memcpy(record + kUuidAt, uuid.data(), uuid.size());
        }
    }
    std::memcpy(&counter, record + kCounterAt, sizeof counter);
    ++counter;
    std::memcpy(record + kCounterAt, &counter, sizeof counter);
    return WriteAt(file.fd, record, sizeof record,
                   static_cast<off_t>(slot) * kHeartbeatSlotSize);
}

}  // namespace Lumdsim
