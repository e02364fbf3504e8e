#pragma once
// What the cluster manager needs of the hypervisor's cluster file system:
// this host's 16-byte identifier (the host UUID) and the MAC address inside
// it, through the kernel user library loaded by name. The library is loaded
// when the host agent's connection comes up and stays loaded; a failed load
// is tried again at the next connection. In simulator mode nothing is
// loaded and every query answers ENOENT.
//
// Threads: the process-wide instance is created during start-up; the load
// and the queries take the library lock, so any thread may ask.

#include <cstdint>
#include <mutex>
#include <string>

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

    // Creates the process-wide instance, releasing a previous one.
    static void Init();
    // Null before Init.
    static TarvoUtils* GetInstance();
    // Tests load the project's own build of the library.
    static void SetLibraryPath(const std::string& path);

    void LoadLibrary();
    // 0, or ENOENT before a successful load, or the library's status as an
    // errno value.
    int32_t GetHostUUID(HostUuid& out);
    int32_t GetMacAddr(const HostUuid& uuid, std::string& mac);
    // "%1HostUUID: timestamp %2.%3 rand %4 mac %5\n"
    void PrintHostUUID(const HostUuid& uuid, Quillet::Writer& writer,
                       const std::string& prefix);

  private:
    struct Functions;
    ~TarvoUtils() override = default;
    int32_t ReportStatus(const char* function, int32_t status);
};

// Six two-digit lower-case hexadecimal bytes joined by ":".
std::string FormatMac(const uint8_t* mac);

}  // namespace Brix::Cluster
