#include "brix/qel/cluster/datastores/TarvoUtils.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/common/QelPaths.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

using GetHostUuidFn = int32_t (*)(uint8_t*);
using GetMacAddrFn = int32_t (*)(const uint8_t*, uint8_t*);
using CodeToErrnoFn = void (*)(int32_t, int*);
using IterBeginFn = int32_t (*)(const char*, void**);
// The library hands each record out as an untyped pointer.
using IterNextFn = int32_t (*)(void*, void**);
using IterEndFn = void (*)(void**);
using CodeToStringFn = void (*)(int32_t, char*, size_t, int, char*);

constexpr const char* kNames[] = {
    "ZukuserTARVO_GetHostUUID",        "ZukuserTARVO_GetMacAddr",
    "ZukuserTARVO_GetHostInfo",        "ZukuserTARVO_ActiveHostIterBegin",
    "ZukuserTARVO_ActiveHostIterNext", "ZukuserTARVO_ActiveHostIterEnd",
    "ZukuserStatus_CodeToErrno",       "ZukuserStatus_CodeToString",
};
constexpr size_t kFunctionCount = sizeof kNames / sizeof kNames[0];

// The process-wide library state: what the process opened is never
// unloaded, and each agent's load takes its functions from there.
struct Library {
    std::mutex lock;
    std::string path = TarvoUtils::kLibraryPath;
    TarvoUtils::ProductSource product;
    std::string openedPath;  // empty until a library was opened
    void* entries[kFunctionCount] = {};
};

Library& State() {
    static Library* library = new Library;
    return *library;
}

Ref<TarvoUtils>& Instance() {
    static Ref<TarvoUtils>* instance = new Ref<TarvoUtils>;
    return *instance;
}

}  // namespace

std::string FormatMac(const uint8_t* mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1],
                  mac[2], mac[3], mac[4], mac[5]);
    return text;
}

TarvoUtils::TarvoUtils(Ref<Brix::AgentContext> context)
    : _context(context ? std::move(context) : Brix::MakeProcessAgentContext()) {}

TarvoUtils::~TarvoUtils() {
    _context->Peers().Uninstall(this);
}

void TarvoUtils::Init(Ref<Brix::AgentContext> context) {
    Instance() = new TarvoUtils(std::move(context));
    Instance()->_context->Peers().Install(Instance().GetPtr());
}

TarvoUtils* TarvoUtils::GetInstance() {
    return Instance().GetPtr();
}

void TarvoUtils::SetLibraryPath(const std::string& path) {
    std::lock_guard<std::mutex> hold(State().lock);
    State().path = path;
}

void TarvoUtils::SetProductSource(ProductSource source) {
    std::lock_guard<std::mutex> hold(State().lock);
    State().product = std::move(source);
}

void TarvoUtils::TakeProductFrom(ProductSource source) {
    std::lock_guard<std::mutex> hold(State().lock);
    _product = std::move(source);
}

void TarvoUtils::AnswerHostUuid(const HostUuid& uuid) {
    std::lock_guard<std::mutex> hold(State().lock);
    _answersUuid = true;
    _uuid = uuid;
}

void TarvoUtils::LoadLibrary() {
    static_assert(sizeof _entries == sizeof Library::entries);
    QUILLET_LOG(Log(), Level::Verbose, "Lumd is connected");
    Library& library = State();
    ProductSource product;
    {
        std::lock_guard<std::mutex> hold(library.lock);
        if (_ready) return;
        product = _product ? _product : library.product;
    }
    // Asked without the library lock: the source reads the inventory.
    std::string version, build;
    if (!product || !product(version, build)) {
        QUILLET_LOG(Log(), Level::Error, "Product is NULL");
        return;
    }
    QUILLET_LOG(Log(), Level::Verbose, "Host Version %1 Build %2", version, build);
    {
        std::lock_guard<std::mutex> hold(library.lock);
        if (_ready) return;
        if (QelSimulatorMode) {
            QUILLET_LOG(Log(), Level::Info, "Korv simulator: No verify lock ioctl");
        } else if (library.openedPath != library.path) {
            QUILLET_LOG(Log(), Level::Verbose, "Looking up %1 functions\n",
                        kFunctionCount);
            void* handle = ::dlopen(library.path.c_str(), RTLD_NOW);
            if (!handle) {
                QUILLET_LOG(Log(), Level::Error, "Failed to open %1 with error %2",
                            library.path, ::dlerror());
                return;
            }
            void* entries[kFunctionCount];
            for (size_t i = 0; i < kFunctionCount; ++i) {
                entries[i] = ::dlsym(handle, kNames[i]);
                if (!entries[i]) {
                    QUILLET_LOG(Log(), Level::Error,
                                "Failed to resolve symbol %1 with error %2", kNames[i],
                                ::dlerror());
                    ::dlclose(handle);
                    return;
                }
            }
            QUILLET_LOG(Log(), Level::Verbose, "Looked up all functions successfully");
            library.openedPath = library.path;
            std::memcpy(library.entries, entries, sizeof entries);
        }
        if (!QelSimulatorMode) std::memcpy(_entries, library.entries, sizeof _entries);
        _ready = true;
    }
    HostUuid uuid;
    if (GetHostUUID(uuid) != 0) return;
    std::string mac;
    GetMacAddr(uuid, mac);
    QUILLET_LOG(Log(), Level::Info, "Mac addr in UUID for localhost %1", mac);
}

int32_t TarvoUtils::ReportStatus(const char* function, int32_t status) {
    char text[100] = "unknown";
    if (auto toString = reinterpret_cast<CodeToStringFn>(_entries[7]))
        toString(status, text, sizeof text, 0, text);
    QUILLET_LOG(Log(), Level::Warning, "%1 returned error %2", function, text);
    int error = ENOENT;
    if (auto toErrno = reinterpret_cast<CodeToErrnoFn>(_entries[6]))
        toErrno(status, &error);
    return error ? error : ENOENT;
}

int32_t TarvoUtils::GetHostUUID(HostUuid& out) {
    GetHostUuidFn function;
    {
        std::lock_guard<std::mutex> hold(State().lock);
        if (!_ready) return ENOENT;
        function = reinterpret_cast<GetHostUuidFn>(_entries[0]);
        if (function && _answersUuid) {
            out = _uuid;
            return 0;
        }
    }
    if (!function) return ENOENT;
    const int32_t status = function(out.bytes);
    return status == 0 ? 0 : ReportStatus(kNames[0], status);
}

int32_t TarvoUtils::GetMacAddr(const HostUuid& uuid, std::string& mac) {
    GetMacAddrFn function;
    {
        std::lock_guard<std::mutex> hold(State().lock);
        if (!_ready) return ENOENT;
        function = reinterpret_cast<GetMacAddrFn>(_entries[1]);
    }
    if (!function) return ENOENT;
    uint8_t bytes[6];
    const int32_t status = function(uuid.bytes, bytes);
    if (status != 0) return ReportStatus(kNames[1], status);
    mac = FormatMac(bytes);
    return 0;
}

void TarvoUtils::PrintHostUUID(const HostUuid& uuid, Quillet::Writer& writer,
                               const std::string& prefix) {
    uint32_t first, second;
    uint16_t random;
    std::memcpy(&first, uuid.bytes, 4);
    std::memcpy(&second, uuid.bytes + 4, 4);
    std::memcpy(&random, uuid.bytes + 8, 2);
    const std::string line =
        Quillet::FormatString("%1HostUUID: timestamp %2.%3 rand %4 mac %5\n", prefix,
                              first, second, random, FormatMac(uuid.bytes + 10));
    writer.Write(line.data(), static_cast<int32_t>(line.size()));
}

int32_t TarvoUtils::VerifyFileLock(ClusterFileIO::File& file) {
    {
        std::lock_guard<std::mutex> hold(State().lock);
        if (!_ready) return ENOENT;
    }
    // An empty file gets a zero byte: the content means nothing.
    uint8_t byte = 0;
    int32_t count = 0;
    int32_t error = file.Seek(0, SEEK_SET);
    if (error == 0) error = file.Read(&byte, 1, count);
    if (error == 0) error = file.Seek(0, SEEK_SET);
    if (error == 0) error = file.Write(&byte, 1);
    if (error == 0) error = file.Sync();
    if (error != 0)
        QUILLET_LOG(Log(), Level::Warning, "VerifyFileLock returned error %1", error);
    return error;
}

void TarvoUtils::AddSlot(const uint8_t* uuid, uint64_t counter, const HostCounters& watched,
                         WorkingMap& working) {
    const std::string mac = FormatMac(uuid + 10);
    if (!watched.count(mac)) return;
    Slot slot;
    std::memcpy(slot.uuid.bytes, uuid, sizeof slot.uuid.bytes);
    slot.counter = counter;
    auto found = working.find(mac);
    if (found != working.end()) {
        uint32_t held, offered;
        std::memcpy(&held, found->second.uuid.bytes, 4);
        std::memcpy(&offered, uuid, 4);
        // A host in several slots counts with its newest UUID, and within
        // that with its highest counter.
        if (!(offered > held || (offered == held && counter > found->second.counter)))
            return;
    }
    working[mac] = slot;
}

void TarvoUtils::MergeChanged(const WorkingMap& working, const HostCounters& watched,
                              HostCounters& changed) {
    for (const auto& [mac, slot] : working) {
        auto seen = watched.find(mac);
        if (seen != watched.end() && seen->second != slot.counter) changed[mac] = slot.counter;
    }
}

int32_t TarvoUtils::GetActiveHosts(const std::string& volumePath, const std::string& devicePath,
                                   const HostCounters& watched, HostCounters& changed) {
    IterBeginFn begin;
    IterNextFn next;
    IterEndFn end;
    CodeToErrnoFn toErrno;
    {
        std::lock_guard<std::mutex> hold(State().lock);
        if (!_ready) return ENOENT;
        begin = reinterpret_cast<IterBeginFn>(_entries[3]);
        next = reinterpret_cast<IterNextFn>(_entries[4]);
        end = reinterpret_cast<IterEndFn>(_entries[5]);
        toErrno = reinterpret_cast<CodeToErrnoFn>(_entries[6]);
    }
    WorkingMap working;
    if (begin && next && end) {
        void* iterator = nullptr;
        int32_t status = begin(volumePath.c_str(), &iterator);
        if (status != 0) return ReportStatus(kNames[3], status);
        void* slot = nullptr;
        while ((status = next(iterator, &slot)) == 0) {
            if (!slot) continue;
            const auto* record = static_cast<const uint8_t*>(slot);
            uint64_t counter;
            std::memcpy(&counter, record + 20, 8);
            AddSlot(record + 28, counter, watched, working);
        }
        int error = ENOENT;
        if (toErrno) toErrno(status, &error);
        int32_t result = 0;
        if (error != ENOENT) result = ReportStatus(kNames[4], status);
        end(&iterator);
        if (result == 0) MergeChanged(working, watched, changed);
        return result;
    }
    bool regionRead = false;
    int32_t error = 0;
    ReadVolumeHeartbeats(devicePath, watched, working, regionRead, error);
    if (!regionRead) return error;
    MergeChanged(working, watched, changed);
    return 0;
}

void TarvoUtils::ReadVolumeHeartbeats(const std::string& devicePath,
                                      const HostCounters& watched, WorkingMap& working,
                                      bool& regionRead, int32_t& error) {
    regionRead = false;
    error = 0;
    constexpr uint32_t kRegionSize = kHeartbeatSlots * kHeartbeatSlotSize;
    void* raw = nullptr;
    if (::posix_memalign(&raw, 512, kRegionSize) != 0) {
        QUILLET_LOG(Log(), Level::Error, "Failed to allocate aligned memory");
        return;
    }
    std::unique_ptr<uint8_t, decltype(&std::free)> buffer(static_cast<uint8_t*>(raw),
                                                          &std::free);
    Ref<ClusterFileIO::File> file;
    if ((error = _context->Files().OpenFile(devicePath, 0, 0, file))) {
        QUILLET_LOG(Log(), Level::Error, "Open(%1) failed: %2", devicePath, ErrorText(error));
        return;
    }
    auto headerFailed = [&] {
        QUILLET_LOG(Log(), Level::Error, "Failed to compute volume data offset for %1",
                    devicePath);
    };
    uint8_t* header = buffer.get();
    int32_t count = 0;
    if (int32_t e = file->Seek(kVolumeHeaderOffset, SEEK_SET)) {
        QUILLET_LOG(Log(), Level::Error, "Failed to seek to logical volume header for %1: %2",
                    devicePath, ErrorText(e));
        return headerFailed();
    }
    if (int32_t e = file->Read(header, 512, count)) {
        QUILLET_LOG(Log(), Level::Error, "Failed to read logical volume header for %1: %2",
                    devicePath, ErrorText(e));
        return headerFailed();
    }
    if (count < 512) {
        QUILLET_LOG(Log(), Level::Error, "Short read for %1", devicePath);
        return headerFailed();
    }
    uint32_t magic, dataOffset;
    std::memcpy(&magic, header, 4);
    std::memcpy(&dataOffset, header + kVolumeDataOffsetAt, 4);
    if (magic != kVolumeMagic) {
        QUILLET_LOG(Log(), Level::Error, "Bad magic number in logical volume header for %1",
                    devicePath);
        return headerFailed();
    }
    // The interface seeks with 32-bit offsets.
    if ((error = file->Seek(dataOffset + kHeartbeatRegionOffset, SEEK_SET))) {
        QUILLET_LOG(Log(), Level::Error, "Failed to seek to heartbeat region for %1: %2",
                    devicePath, ErrorText(error));
        return;
    }
    // A short region leaves zeros, which no slot magic matches.
    std::memset(buffer.get(), 0, kRegionSize);
    if ((error = file->Read(buffer.get(), kRegionSize, count))) {
        QUILLET_LOG(Log(), Level::Error, "Failed to read heartbeat region for %1: %2",
                    devicePath, ErrorText(error));
        return;
    }
    regionRead = true;
    for (uint32_t i = 0; i < kHeartbeatSlots; ++i) {
        const uint8_t* slot = buffer.get() + i * kHeartbeatSlotSize;
        uint32_t slotMagic;
        std::memcpy(&slotMagic, slot, 4);
        if (slotMagic != 0xABCDEF02 && slotMagic != 0xABCDEF04) continue;
        uint64_t counter;
        std::memcpy(&counter, slot + 20, 8);
        AddSlot(slot + 28, counter, watched, working);
    }
}

}  // namespace Brix::Cluster
