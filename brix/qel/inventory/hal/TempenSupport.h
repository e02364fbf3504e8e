#pragma once
// The fallback while lumd is unreachable: the VM runtime-state library
// ("libtempen.so", else "libqox.so") is loaded at run time, one runtime-state
// connection is opened per VM of this host, and a VM whose connection breaks
// with an error is reported powered off, not cleanly, so that the usual VM
// handling restarts it. The connection monitor starts it at the third
// consecutive failed attempt (while the cluster option allows it) and
// closes it when lumd answers again. Each connection is an instance, owned
// by the copy of the VM's record that Init connects (its AttachTempen).
//
// Threads: Init and the poll passes run on the timers of the connection
// whose monitor started it (the program's: the process pool), Close on the
// monitor's thread; all take "TempenSupport". The library's callbacks run
// inside its calls, so under that lock; they take no lock and hand the
// power-off to the inventory's sink.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class HalConnection;  // QelInvtHost.h
class KvxScheduler;

class TempenSupport {
  public:
    // What the fallback asks of the inventory: copies of this host's VMs,
    // the powered-off report of a VM, and the news that the fallback
    // started.
    struct Inventory {
        // One copy: its identifier (the configuration file's path) and its
        // own AttachTempen, DetachTempen and attachment (null when none).
        // The functions keep the copy alive.
        struct LocalVm {
            std::string id;
            std::function<bool()> attach;
            std::function<void()> detach;
            std::function<TempenSupport*()> attachment;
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

    // True when at least one VM was connected. connection: the agent's,
    // whose monitor starts the fallback; none is started while it answers,
    // and the poll runs on its timers, which outlive it.
    static bool Init(HalConnection& connection);
    // Closes every connection and unloads the library; always true.
    static bool Close();
    // One poll pass; the next is due on the process's timers.
    static void RunTesselPoll();
    static bool IsLoaded();

    // One VM's connection (id: its configuration file's path; moId: lumd's
    // identifier, for the powered-off report). Made, connected and deleted
    // with the fallback's lock held, while the library is loaded.
    TempenSupport(std::string id, std::string moId);
    ~TempenSupport();
    TempenSupport(const TempenSupport&) = delete;
    TempenSupport& operator=(const TempenSupport&) = delete;
    // True when the connect callback reported success; throws
    // Quillet::NotFoundException when an entry point is missing.
    bool Connect();
    // A connection that the library does not report as connected counts
    // until a disconnection error arrives.
    bool IsConnected();

  private:
    static void Poll(KvxScheduler& timers);
    static void OnConnect(void* data, int32_t status, const char* error);
    static void OnDisconnect(void* data, int32_t status, const char* error);
    const std::string _id;
    const std::string _moId;
    void* _offline = nullptr;
    void* _online = nullptr;
    bool _disconnected = false;
    bool _connected = false;
};
