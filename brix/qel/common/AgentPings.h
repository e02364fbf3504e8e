#pragma once
// An agent's reachability checks: pingers of addresses over the agent's
// network. The program pings with the process's ICMP engine; agents that
// share a process on a network of their own (tests) each ping on theirs.
//
// Threads: any; replies come on the pings' own thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Quillet {
class Writer;
}

namespace Brix {

// What the liveness and isolation rules need of a pinger.
class PingerControl {
  public:
    virtual ~PingerControl() = default;
    // Starts, or changes the interval of an active pinger; throws when the
    // addresses cannot be pinged.
    virtual void Start(int64_t intervalUs) = 0;
    virtual void Stop() = 0;
    virtual bool Active() = 0;
};

class AgentPings {
  public:
    // The pinger's name, the address that replied and the request's send
    // time (µs).
    using ReplyCallback =
        std::function<void(const std::string&, const std::string&, uint64_t)>;
    virtual ~AgentPings() = default;
    // A stopped pinger of the addresses, whose replies reach callback.
    virtual std::unique_ptr<PingerControl> CreatePinger(
        const std::string& name, const std::vector<std::string>& addresses,
        ReplyCallback callback) = 0;
    // Pings from the NICs named too, and no longer from those not named.
    virtual void RefreshDraloZuknics(const std::vector<std::string>& names) = 0;
    virtual void DumpState(Quillet::Writer& writer, const std::string& prefix) = 0;
    // Stops for good: no pinger pings after it.
    virtual void Shutdown() = 0;
};

}  // namespace Brix
