#include "lib/file/hostinfo.h"

#include <dlfcn.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/file/err.h"
#include "lib/file/fileSupport.h"
#include "lib/file/id.h"
#include "lib/file/posix.h"
#include "lib/misc/Log.h"
#include "lib/misc/codeset.h"
#include "lib/string/safeAlloc.h"

namespace {

enum : int { kUnknown = 0, kNo = 1, kYes = 2 };
std::atomic<int> g_isZukernel{kUnknown};

// Host-name hash and hardware id, each installed once by compare-and-swap of
// a pointer (0 is a valid value of both); a racing loser frees its copy.
std::atomic<uint32_t*> g_hostNameHash{nullptr};
std::atomic<uint64_t*> g_hardwareID{nullptr};

template <typename T>
T InstallOnce(std::atomic<T*>* slot, T value) {
    T* mine = new T(value);
    T* expected = nullptr;
    if (!slot->compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
        delete mine;
        return *expected;
    }
    return value;
}

uint32_t HashHostName() {
    char* name = Hostinfo_HostName();
    if (name == nullptr) {
        Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
        return 0;
    }
    uint32_t h = 5381;
    for (const unsigned char* p = reinterpret_cast<unsigned char*>(name); *p != '\0'; ++p) {
        h = h * 33 + *p;
    }
    free(name);
    return h;
}

uint64_t AddressToID(const uint8_t address[6]) {
    uint64_t id = 0;
    for (int i = 5; i >= 0; --i) id = (id << 8) | address[i];
    return id;
}

bool IsZero(const uint8_t address[6]) {
    for (int i = 0; i < 6; ++i) {
        if (address[i] != 0) return false;
    }
    return true;
}

// The hardware address of one interface; 0 on success, else the error number.
int InterfaceAddress(const char* name, uint8_t address[6]) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return errno;
    struct ifreq req;
    memset(&req, 0, sizeof req);
    strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    int rc = ioctl(sock, SIOCGIFHWADDR, &req);
    int error = rc < 0 ? errno : 0;
    close(sock);
    if (error == 0) memcpy(address, req.ifr_hwaddr.sa_data, 6);
    return error;
}

bool IsLoopback(const char* name) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    struct ifreq req;
    memset(&req, 0, sizeof req);
    strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    bool loopback = ioctl(sock, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_LOOPBACK) != 0;
    close(sock);
    return loopback;
}

uint64_t ObtainHardwareID(int* error) {
    *error = 0;
    for (unsigned n = 0; n < 8; ++n) {
        std::string name = "eth" + std::to_string(n);
        uint8_t address[6];
        int rc = InterfaceAddress(name.c_str(), address);
        if (rc == 0) return AddressToID(address);
        if (rc != ENODEV) {
            Warning("%s unexpected failure: %d.\n", "ObtainHardwareID", rc);
            *error = rc;
            return 0;
        }
    }
    // Hosts that name their interfaces after the bus or the firmware: the first
    // real interface in index order.
    std::vector<std::string> names;
    struct if_nameindex* list = if_nameindex();
    if (list != nullptr) {
        for (struct if_nameindex* p = list; p->if_index != 0 && p->if_name != nullptr; ++p) {
            names.emplace_back(p->if_name);
        }
        if_freenameindex(list);
    }
    std::vector<HostinfoInterface> interfaces;
    std::vector<const std::string*> kept;
    for (const std::string& name : names) {
        HostinfoInterface iface{};
        if (InterfaceAddress(name.c_str(), iface.address) != 0) continue;
        iface.loopback = IsLoopback(name.c_str());
        struct stat st;
        iface.physical = stat(("/sys/class/net/" + name + "/device").c_str(), &st) == 0;
        interfaces.push_back(iface);
        kept.push_back(&name);
    }
    for (size_t i = 0; i < interfaces.size(); ++i) interfaces[i].name = kept[i]->c_str();
    return HostinfoPickHardwareID(interfaces.data(), interfaces.size());
}

}  // namespace

uint64_t HostinfoPickHardwareID(const HostinfoInterface* interfaces, size_t count) {
    for (unsigned n = 0; n < 8; ++n) {
        std::string eth = "eth" + std::to_string(n);
        for (size_t i = 0; i < count; ++i) {
            if (eth == interfaces[i].name) return AddressToID(interfaces[i].address);
        }
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < count; ++i) {
            const HostinfoInterface& iface = interfaces[i];
            if (iface.loopback || IsZero(iface.address)) continue;
            if (pass == 0 && !iface.physical) continue;
            return AddressToID(iface.address);
        }
    }
    return 0;
}

bool Hostinfo_IsZukernel() {
    int known = g_isZukernel.load(std::memory_order_relaxed);
    if (known == kUnknown) {
        struct utsname u;
        known = (uname(&u) == 0 && strcmp(u.sysname, "Zukernel") == 0) ? kYes : kNo;
        g_isZukernel.store(known, std::memory_order_relaxed);
    }
    return known == kYes;
}

uint64_t Hostinfo_SystemTimerNS() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

char* Hostinfo_GetModulePath(uint32_t privilege) {
    if (privilege != 0 && privilege != 1) {
        Warning("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
        return nullptr;
    }
    uid_t uid = static_cast<uid_t>(-1);
    if (privilege == 0) uid = Id_BeginSuperUser();
    char* path = Posix_ReadLink("/proc/self/exe");
    int error = errno;
    if (privilege == 0) Id_EndSuperUser(uid);
    if (path == nullptr) {
        Warning("HOSTINFO: %s: readlink failed: %s\n", "Hostinfo_GetModulePath",
                Err_Errno2String(error));
    }
    errno = error;
    return path;
}

char* Hostinfo_GetLibraryPath(void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return nullptr;
    return FileSupport_FromCurrentEncoding(info.dli_fname, strlen(info.dli_fname));
}

int Hostinfo_ProcessIsAlive(pid_t pid) {
    if (kill(pid, 0) == 0) return 1;
    if (errno == EPERM) return 1;
    if (errno == ESRCH) return 0;
    return 2;
}

char* Hostinfo_HostName() {
    struct utsname u;
    if (uname(&u) != 0 || u.nodename[0] == '\0') return nullptr;
    std::string name = u.nodename;
    struct hostent he;
    struct hostent* result = nullptr;
    char buf[1024];
    int herr = 0;
    if (gethostbyname_r(u.nodename, &he, buf, sizeof buf, &result, &herr) == 0 &&
        result != nullptr && result->h_name != nullptr) {
        name = result->h_name;
    }
    if (!CodeSet_IsValidUtf8(name.c_str())) return nullptr;
    return Util_SafeStrdup(name.c_str());
}

void Hostinfo_MachineID(uint32_t* hostNameHash, uint64_t* hostHardwareID) {
    uint32_t* hash = g_hostNameHash.load(std::memory_order_acquire);
    *hostNameHash = hash != nullptr ? *hash : InstallOnce(&g_hostNameHash, HashHostName());

    uint64_t* hardware = g_hardwareID.load(std::memory_order_acquire);
    if (hardware != nullptr) {
        *hostHardwareID = *hardware;
        return;
    }
    int error = 0;
    uint64_t id = ObtainHardwareID(&error);
    if (error != 0) {
        Warning("%s ObtainHardwareID failure (%s); providing default.\n", "Hostinfo_MachineID",
                Err_Errno2String(error));
        id = 0;
    }
    *hostHardwareID = InstallOnce(&g_hardwareID, id);
}
