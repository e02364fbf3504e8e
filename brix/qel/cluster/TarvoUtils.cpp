/*
 * Resolves a fixed set of functions from a shared library at run time and uses them to fetch this
 * host's UUID and turn a UUID into a MAC address. LoadLibrary fills one process-wide table of
 * function pointers and marks it ready; each query copies its pointer out under the lock and calls
 * it after letting go. Non-zero library statuses go through ReportStatus, which logs them and
 * turns them into errno values. The table lives apart from the TarvoUtils instance, so replacing
 * the instance does not undo a load.
 */
#include "brix/qel/cluster/TarvoUtils.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstring>

#include "brix/qel/QelPaths.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

Quillet::Service::Logger* Log() {
    return GetClusterLogger();
}

using GetHostUuidFn = int32_t (*)(uint8_t*);
using GetMacAddrFn = int32_t (*)(const uint8_t*, uint8_t*);
using CodeToErrnoFn = void (*)(int32_t, int*);
using CodeToStringFn = void (*)(int32_t, char*, size_t, int, char*);

// The order is part of the contract: entries[i] holds the address of kNames[i], and the code below
// picks functions by number (0 and 1 for the queries, 6 and 7 for status conversion). Insert a
// name in the middle and those numbers must move too.
constexpr const char* kNames[] = {
    "ZukuserTARVO_GetHostUUID",        "ZukuserTARVO_GetMacAddr",
    "ZukuserTARVO_GetHostInfo",        "ZukuserTARVO_ActiveHostIterBegin",
    "ZukuserTARVO_ActiveHostIterNext", "ZukuserTARVO_ActiveHostIterEnd",
    "ZukuserStatus_CodeToErrno",       "ZukuserStatus_CodeToString",
};
constexpr size_t kFunctionCount = sizeof kNames / sizeof kNames[0];

// The process-wide library state; never unloaded once ready.
struct Library {
    // Guards the fields below while they are loaded or looked up.
    std::mutex lock;
    std::string path = TarvoUtils::kLibraryPath;
    bool ready = false;
    void* handle = nullptr;
    void* entries[kFunctionCount] = {};
};

// Allocated once and never deleted, so no destructor runs at process exit while another thread may
// still be using the table.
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
    // Six bytes take 12 digits, 5 colons and the terminating null, 18 characters in all: 00 1a 2b
    // 3c 4d 5e becomes "00:1a:2b:3c:4d:5e".
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1],
                  mac[2], mac[3], mac[4], mac[5]);
    return text;
}

void TarvoUtils::Init() {
    Instance() = new TarvoUtils;
}

TarvoUtils* TarvoUtils::GetInstance() {
    return Instance().GetPtr();
}

// Matters only until a load succeeds; after that LoadLibrary returns before it looks at the path.
void TarvoUtils::SetLibraryPath(const std::string& path) {
    std::lock_guard<std::mutex> hold(State().lock);
    State().path = path;
}

void TarvoUtils::LoadLibrary() {
    QUILLET_LOG(Log(), Level::Verbose, "Lumd is connected");
    Library& library = State();
    {
        std::lock_guard<std::mutex> hold(library.lock);
        if (library.ready) return;
        // The simulator becomes ready with a table of null pointers, so the queries pass their
        // ready check and stop at the null check on the function instead.
        if (QelSimulatorMode) {
            QUILLET_LOG(Log(), Level::Info, "Korv simulator: No verify lock ioctl");
        } else {
            QUILLET_LOG(Log(), Level::Verbose, "Looking up %1 functions\n",
                        kFunctionCount);
            void* handle = ::dlopen(library.path.c_str(), RTLD_NOW);
            if (!handle) {
                QUILLET_LOG(Log(), Level::Error, "Failed to open %1 with error %2",
                            library.path, ::dlerror());
                return;
            }
            // Symbols are collected in a local array first, so a failure halfway leaves the shared
            // table untouched and ready still false. One missing name fails the whole load, even a
            // name that nothing here calls.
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
            library.handle = handle;
            std::memcpy(library.entries, entries, sizeof entries);
        }
        // Set last, still under the lock, so a thread that sees ready also sees the filled table.
        library.ready = true;
    }
    // The lock must be released by now: GetHostUUID takes the same mutex, which is not recursive,
    // and would deadlock.
    HostUuid uuid;
    if (GetHostUUID(uuid) != 0) return;
    std::string mac;
    GetMacAddr(uuid, mac);
    QUILLET_LOG(Log(), Level::Info, "Mac addr in UUID for localhost %1", mac);
}

// Reads the table without the lock. That holds because callers arrive only after seeing ready
// under it, and the entries are not written again afterwards.
int32_t TarvoUtils::ReportStatus(const char* function, int32_t status) {
    Library& library = State();
    char text[100] = "unknown";
    if (auto toString = reinterpret_cast<CodeToStringFn>(library.entries[7]))
        toString(status, text, sizeof text, 0, text);
    QUILLET_LOG(Log(), Level::Warning, "%1 returned error %2", function, text);
    int error = ENOENT;
    if (auto toErrno = reinterpret_cast<CodeToErrnoFn>(library.entries[6]))
        toErrno(status, &error);
    // A conversion that yields 0 would look like success to the caller, so it is reported as
    // ENOENT.
    return error ? error : ENOENT;
}

int32_t TarvoUtils::GetHostUUID(HostUuid& out) {
    GetHostUuidFn function;
    {
        std::lock_guard<std::mutex> hold(State().lock);
        if (!State().ready) return ENOENT;
        // Only the pointer is fetched under the lock, so a slow library call does not hold up
        // other threads. The pointer stays valid because a ready library is never closed.
        function = reinterpret_cast<GetHostUuidFn>(State().entries[0]);
    }
    if (!function) return ENOENT;
    const int32_t status = function(out.bytes);
    return status == 0 ? 0 : ReportStatus(kNames[0], status);
}

int32_t TarvoUtils::GetMacAddr(const HostUuid& uuid, std::string& mac) {
    GetMacAddrFn function;
    {
        std::lock_guard<std::mutex> hold(State().lock);
        if (!State().ready) return ENOENT;
        function = reinterpret_cast<GetMacAddrFn>(State().entries[1]);
    }
    if (!function) return ENOENT;
    uint8_t bytes[6];
    const int32_t status = function(uuid.bytes, bytes);
    if (status != 0) return ReportStatus(kNames[1], status);
    // Reached only on success, so after an error the caller's string keeps its old value.
    mac = FormatMac(bytes);
    return 0;
}

void TarvoUtils::PrintHostUUID(const HostUuid& uuid, Quillet::Writer& writer,
                               const std::string& prefix) {
    uint32_t first, second;
    uint16_t random;
    // The 16 bytes split into 4 + 4 + 2 + 6. memcpy avoids unaligned reads and keeps the host's
    // byte order: on a little-endian machine 01 00 00 00 prints as 1.
    std::memcpy(&first, uuid.bytes, 4);
    std::memcpy(&second, uuid.bytes + 4, 4);
    std::memcpy(&random, uuid.bytes + 8, 2);
    const std::string line =
        Quillet::FormatString("%1HostUUID: timestamp %2.%3 rand %4 mac %5\n", prefix,
                              first, second, random, FormatMac(uuid.bytes + 10));
    writer.Write(line.data(), static_cast<int32_t>(line.size()));
}

}  // namespace Brix::Cluster
