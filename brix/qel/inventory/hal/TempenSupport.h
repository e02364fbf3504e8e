#pragma once
// The fallback while lumd is unreachable: the VM runtime-state library
// ("libtempen.so", else "libqox.so") is loaded at run time, one runtime-state
// connection is opened per VM of this host, and a VM whose connection breaks
// with an error is reported powered off, not cleanly, so that the usual VM
// handling restarts it. The connection monitor starts it at the third
// consecutive failed attempt (while the cluster option allows it) and
// closes it when lumd answers again.
//
// Threads: Init and the poll passes run on the process pool, Close on the
// monitor's thread; all take "TempenSupport". The library's callbacks run
// inside its calls, so under that lock; they take no lock and hand the
// power-off to the inventory's sink.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TempenSupport {
  public:
    // What the fallback asks of the inventory: this host's VMs (identifier,
    // which is the configuration file's path, and lumd's identifier), the
    // powered-off report of a VM, and the news that the fallback started.
    struct Inventory {
        struct LocalVm {
            std::string id;
            std::string moId;
        };
        std::function<std::vector<LocalVm>()> localVms;
        std::function<void(const std::string& id, const std::string& moId)> poweredOff;
        std::function<void()> initialized;
    };
    static void SetInventory(Inventory inventory);

    // From each cluster configuration: hova.enableTempenSupport and
    // hova.tempenPollTimeout (seconds).
    static void SetOptions(bool enabled, int64_t pollTimeoutSecs);
    static bool IsEnabled();
    // Tests: the library tried first instead of "libtempen.so".
    static void SetLibraryPath(const std::string& path);

    // True when at least one VM was connected (the poll then runs).
    static bool Init();
    // Closes every connection and unloads the library; always true.
    static bool Close();
    static void RunTesselPoll();
    static bool IsLoaded();
};
