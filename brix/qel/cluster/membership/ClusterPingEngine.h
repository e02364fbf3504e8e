#pragma once
// The process-wide ICMP ping engine, the agent's pings in the program: raw IPv4 and
// ICMPv6 sockets (of each family one unbound, and one bound to each of the local host's
// kernel NICs) and one thread that sends every due pinger's requests in one batch on
// every socket of the address's family and reads the replies. A pinger pings its
// addresses at its own interval and hears of every reply that echoes its payload under
// this process's identifier and a sequence it has sent.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brix/qel/cluster/membership/ClusterPing.h"
#include "brix/qel/common/LockRanks.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Writer;
}

namespace Brix::Cluster {

class ClusterPing;

class HostPinger : public PingerControl {
  public:
    // On the engine's thread.
    using ReplyCallback = Brix::AgentPings::ReplyCallback;
    ~HostPinger() override;
    // The first pass goes out at once. On an active pinger only the
    // interval changes, and the next ping moves by the difference. Throws
    // "Not Supported" for an IPv6 address when the engine has no IPv6 socket.
    void Start(int64_t intervalUs) override;
    void Stop() override;
    bool Active() override;
    const std::string& Name() const { return _name; }
    // Monotonic µs of the last pass sent and of the next one due.
    int64_t LastPingUs();
    int64_t NextPingUs();

  private:
    friend class ClusterPing;
    // A numeric address; texts of neither family are never pinged.
    struct Target {
        std::string text;
        bool ipv6 = false;
        sockaddr_storage address{};
        socklen_t length = 0;
    };
    HostPinger(std::shared_ptr<ClusterPing> engine, uint32_t id, const std::string& name,
               const std::vector<std::string>& addresses, ReplyCallback callback);
    const std::shared_ptr<ClusterPing> _engine;
    const uint32_t _id;
    const std::string _name;
    std::vector<Target> _targets;
    const ReplyCallback _callback;
    // The engine's lock.
    bool _active = false;
    int64_t _intervalUs = 0, _nextPingUs = 0, _lastPingUs = 0, _startUs = 0;
    uint32_t _pingNum = 0, _ipv4Count = 0, _ipv6Count = 0;
};

class ClusterPing final : public Brix::AgentPings,
                          public std::enable_shared_from_this<ClusterPing> {
  public:
    // Opens the raw sockets and starts the engine's thread; throws when no
    // socket can be made (no privilege). Without names, the NICs of
    // qel.bindToZuknic (comma-separated) get bound sockets.
    static std::shared_ptr<ClusterPing> Create(int64_t minTimerUs,
                                               const std::vector<std::string>& nics = {});
    // Binds sockets to the NICs of names and closes those of NICs no
    // longer named (from a new host list).
    void RefreshDraloZuknics(const std::vector<std::string>& names) override;
    // The NICs that have a bound socket (of either family).
    std::vector<std::string> Interfaces();
    // Whether an ICMPv6 socket exists, so IPv6 addresses can be pinged.
    bool CanPingIpv6();
    // The pending address counts and every active pinger's timing.
    void DumpState(Quillet::Writer& writer, const std::string& prefix) override;
    ~ClusterPing() override;
    std::unique_ptr<Brix::PingerControl> CreatePinger(
        const std::string& name, const std::vector<std::string>& addresses,
        ReplyCallback callback) override;
    // The same, with the pinger's timing to read.
    std::unique_ptr<HostPinger> CreateHostPinger(
        const std::string& name, const std::vector<std::string>& addresses,
        HostPinger::ReplyCallback callback);
    void Shutdown() override;

  private:
    friend class HostPinger;
    explicit ClusterPing(int64_t minTimerUs);
    void Run();
    // Under the lock: one pass of the pinger's requests.
    void SendPingsLocked(HostPinger& pinger);
    void Receive(int socket, bool ipv6);
    // Under the lock: sockets for names that have none of a family (the
    // list of qel.bindToZuknic when empty).
    void CreateSocketsLocked(std::vector<std::string> names);
    // Under the lock: logs the sockets of the families with pending
    // addresses whose polling begins now.
    void StartPollingLocked();

    const int64_t _minTimerUs;
    const uint16_t _identifier;
    // Its condition wakes the thread for a new pinger or a stop.
    const Quillet::Ref<KvxMutex> _lock{new KvxMutex("ClusterPing", kClusterPingLockRank)};
    std::map<uint32_t, HostPinger*> _pingers;  // the active ones
    // By NIC; the unbound one of each family is "no_bind".
    std::map<std::string, int> _ipv4Sockets, _ipv6Sockets;
    std::vector<int> _retired;  // closed by the thread after its poll
    std::set<int> _polled;      // sockets whose polling was logged as begun
    bool _ipv6KernelChecksum = true;
    uint32_t _ipv4Pending = 0, _ipv6Pending = 0;
    uint32_t _nextId = 0;
    int64_t _nextPingUs = INT64_MAX;  // the earliest pinger's
    bool _stop = false;
    std::thread _thread;
};

}  // namespace Brix::Cluster
