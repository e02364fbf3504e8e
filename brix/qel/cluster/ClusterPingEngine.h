#pragma once
// The process-wide ICMP ping engine: raw IPv4 sockets (one unbound, and one
// bound to each of the local host's kernel NICs) and one thread that sends
// every due pinger's requests in one batch on every socket and reads the
// replies. A pinger pings its addresses at its own interval and hears of
// every reply that echoes its payload under this process's identifier and
// a sequence it has sent.

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brix/qel/cluster/ClusterPing.h"

namespace Brix::Cluster {

class ClusterPing;

class HostPinger : public PingerControl {
  public:
    // name, address text, send time (µs); on the engine's thread.
    using ReplyCallback =
        std::function<void(const std::string&, const std::string&, uint64_t)>;
    ~HostPinger() override;
    // Throws "Not Supported" for addresses that are not numeric IPv4.
    void Start(int64_t intervalUs) override;
    void Stop() override;
    bool Active() override;
    const std::string& Name() const { return _name; }

  private:
    friend class ClusterPing;
    HostPinger(std::shared_ptr<ClusterPing> engine, uint32_t id, const std::string& name,
               std::vector<std::string> addresses, ReplyCallback callback)
        : _engine(std::move(engine)),
          _id(id),
          _name(name),
          _addresses(std::move(addresses)),
          _callback(std::move(callback)) {}
    const std::shared_ptr<ClusterPing> _engine;
    const uint32_t _id;
    const std::string _name;
    const std::vector<std::string> _addresses;
    const ReplyCallback _callback;
    // The engine's lock.
    bool _active = false;
    int64_t _intervalUs = 0, _nextPingUs = 0;
    uint32_t _pingNum = 0;
};

class ClusterPing : public std::enable_shared_from_this<ClusterPing> {
  public:
    // Opens the raw sockets and starts the engine's thread; throws when no
    // socket can be made (no privilege). Without names, the NICs of
    // qel.bindToZuknic (comma-separated) get bound sockets.
    static std::shared_ptr<ClusterPing> Create(int64_t minTimerUs,
                                               const std::vector<std::string>& nics = {});
    // Binds sockets to the NICs of names and closes those of NICs no
    // longer named (from a new host list).
    void RefreshDraloZuknics(const std::vector<std::string>& names);
    // The NICs that have a bound socket.
    std::vector<std::string> Interfaces();
    ~ClusterPing();
    std::unique_ptr<HostPinger> CreatePinger(const std::string& name,
                                             const std::vector<std::string>& addresses,
                                             HostPinger::ReplyCallback callback);
    void Shutdown();

  private:
    friend class HostPinger;
    explicit ClusterPing(int64_t minTimerUs);
    void Run();
    void Send(const HostPinger& pinger, uint16_t sequence);
    void Receive(int socket);
    // Under the lock: sockets for names that have none (the list of
    // qel.bindToZuknic when empty).
    void CreateSockets(std::vector<std::string> names);

    const int64_t _minTimerUs;
    const uint16_t _identifier;
    std::mutex _lock;  // "ClusterPing"
    std::condition_variable _wake;
    std::map<uint32_t, HostPinger*> _pingers;  // the active ones
    std::map<std::string, int> _sockets;       // by NIC; the unbound one is "no_bind"
    std::vector<int> _retired;                 // closed by the thread after its poll
    uint32_t _nextId = 0;
    bool _stop = false;
    std::thread _thread;
};

}  // namespace Brix::Cluster
