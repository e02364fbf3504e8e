#pragma once
// What the cluster manager needs of the hypervisor's cluster file system:
// this host's 16-byte identifier (the host UUID) and the MAC address inside
// it, through the kernel user library loaded by name; the verification of a
// file's lock; and which watched hosts' file-system heartbeats moved on,
// from the library's active-host iterator or, in simulator mode, from the
// volume's heartbeat region read off the device. Each agent's instance
// loads the library when its host agent's connection comes up and its
// host's product is known, and stays loaded; a failed load is tried again
// at the next connection. The process opens the library once, and an
// instance made later (an agent started again, another agent in the
// process) is not ready before a load of its own. In simulator mode
// nothing is loaded: the lock verification works and every other query
// answers ENOENT. The volume is read through the file system of the
// context the instance was made with.
//
// Threads: the process-wide instance is created during start-up; the load
// and the queries take the library lock, so any thread may ask.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "brix/qel/cluster/datastores/ClusterFileIO.h"

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Writer;
}

namespace Brix::Cluster {

struct HostUuid {
    uint8_t bytes[16] = {};
};

class TarvoUtils : public Quillet::ObjectImpl {
  public:
    static constexpr const char* kLibraryPath = "/lib64/libzukuser.so";

    // Creates the process-wide instance over the context's files (null: the
    // process's), releasing a previous one.
    static void Init(Quillet::Ref<Brix::AgentContext> context = nullptr);
    // Null before Init.
    static TarvoUtils* GetInstance();
    // Tests load the project's own build of the library.
    static void SetLibraryPath(const std::string& path);
    // The host's product version and build as the host management service
    // reported them; false while it has reported none. The load waits for
    // them, as the library must match the host it runs on.
    using ProductSource = std::function<bool(std::string& version, std::string& build)>;
    static void SetProductSource(ProductSource source);
    // This agent's source, before the process's.
    void TakeProductFrom(ProductSource source);
    // Several agents in one process (tests) each answer the identifier of
    // a host of their own, which the one library the process opened cannot
    // tell apart; once loaded, GetHostUUID answers uuid.
    void AnswerHostUuid(const HostUuid& uuid);

    void LoadLibrary();
    // 0, or ENOENT before a successful load, or the library's status as an
    // errno value.
    int32_t GetHostUUID(HostUuid& out);
    int32_t GetMacAddr(const HostUuid& uuid, std::string& mac);
    // "%1HostUUID: timestamp %2.%3 rand %4 mac %5\n"
    void PrintHostUUID(const HostUuid& uuid, Quillet::Writer& writer,
                       const std::string& prefix);

    // Reads the file's first byte and writes it back; ENOENT before the
    // library is ready.
    int32_t VerifyFileLock(ClusterFileIO::File& file);

    // MAC text -> liveness counter.
    using HostCounters = std::map<std::string, uint64_t>;
    // Adds to changed every watched MAC whose counter differs from the
    // watched value; unwatched hosts never appear.
    int32_t GetActiveHosts(const std::string& volumePath, const std::string& devicePath,
                           const HostCounters& watched, HostCounters& changed);

    // Where the volume layout puts things (the direct read).
    static constexpr uint32_t kVolumeHeaderOffset = 1u << 20;
    static constexpr uint32_t kVolumeMagic = 0xC001D00D;
    static constexpr uint32_t kVolumeDataOffsetAt = 122;
    static constexpr uint32_t kHeartbeatRegionOffset = 3u << 20;
    static constexpr uint32_t kHeartbeatSlots = 2048;
    static constexpr uint32_t kHeartbeatSlotSize = 512;

  private:
    struct Slot {
        HostUuid uuid;
        uint64_t counter = 0;
    };
    using WorkingMap = std::map<std::string, Slot>;
    static void AddSlot(const uint8_t* uuid, uint64_t counter, const HostCounters& watched,
                        WorkingMap& working);
    static void MergeChanged(const WorkingMap& working, const HostCounters& watched,
                             HostCounters& changed);
    void ReadVolumeHeartbeats(const std::string& devicePath, const HostCounters& watched,
                              WorkingMap& working, bool& regionRead, int32_t& error);
    explicit TarvoUtils(Quillet::Ref<Brix::AgentContext> context);
    ~TarvoUtils() override;
    int32_t ReportStatus(const char* function, int32_t status);

    const Quillet::Ref<Brix::AgentContext> _context;
    // Under the library lock: whether this agent's load went through, the
    // functions it found (none in simulator mode), its product source and
    // the identifier it answers instead of the library's.
    bool _ready = false;
    void* _entries[8] = {};
    ProductSource _product;
    bool _answersUuid = false;
    HostUuid _uuid;
};

// Six two-digit lower-case hexadecimal bytes joined by ":".
std::string FormatMac(const uint8_t* mac);

}  // namespace Brix::Cluster
