#pragma once
// The heartbeat region of a cluster file-system volume, as this project's
// hosts keep it: a file ".hbregion" at the volume's top, 2048 slots of 512
// bytes, each a host heartbeat record (magic at 0, liveness counter at 20,
// the owner's 16-byte host UUID at 28). The kernel library's stand-in reads
// it back for the agent. A host claims a slot once (a free one, or the one
// that already carries its UUID) and moves its counter on every beat while
// it reaches the volume; a host that dies or loses the volume leaves its
// slot with the last counter, as the file system would.

#include <array>
#include <cstdint>
#include <string>

namespace Lumdsim {

using HostUuid = std::array<uint8_t, 16>;

constexpr const char* kHeartbeatRegionFile = ".hbregion";
constexpr size_t kHeartbeatSlots = 2048, kHeartbeatSlotSize = 512;
constexpr uint32_t kHeartbeatSlotInUse = 0xABCDEF02;

// 32 hexadecimal digits into a UUID; false when the text is not that.
bool ParseHostUuid(const std::string& text, HostUuid& out);
std::string HostUuidText(const HostUuid& uuid);
// The MAC address inside a UUID (its last six bytes), "02:51:00:00:00:01".
std::string HostUuidMac(const HostUuid& uuid);

// One beat of uuid's slot in the region file at path: claims the slot when
// slot is -1 (or no longer carries uuid), then writes the stored counter
// plus one. Returns 0 or an errno value (ENOSPC: every slot is taken);
// slot and counter are what was written.
int BeatHeartbeatSlot(const std::string& path, const HostUuid& uuid, int32_t& slot,
                      uint64_t& counter);

}  // namespace Lumdsim
