#pragma once
// The transport's process-wide state, shared by its own files.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brix/qel/transport/MsgLib.h"

namespace Quillet::Service {
class Logger;
}

namespace MsgLib {

// The "Message" logger.
Quillet::Service::Logger* GetLogger();

// Accepted connections that have not yet delivered their first complete
// message (the TLS handshake included): what a peer that connects and sends
// nothing holds of this process. They are bounded per source address and,
// from addresses outside the listed ones (the host list's), in total, well
// below the descriptor limit: a flood from many addresses fills the total
// but leaves each listed address its own share, so such peers cannot stop
// the agents' own connections. Each is closed once it has waited the
// time-out. The record only decides and keeps the closers; the acceptor
// runs them, and gives the time to every call. Thread-safe.
class PendingAccepts {
  public:
    struct Limits {
        size_t total;
        size_t perSource;
        int64_t timeoutUs;
    };
    static constexpr Limits kDefaultLimits{128, 8, 10'000'000};

    explicit PendingAccepts(const Limits& limits) : _limits(limits) {}

    // Numeric address texts; the admitted keep their places.
    void SetListed(const std::vector<std::string>& addresses);

    // The id of the admitted connection, or 0 when a bound is reached (the
    // caller then closes it at once).
    uint64_t Admit(const std::string& source, int64_t nowUs, std::function<void()> close);
    // The connection is past its first message or gone: it counts no more.
    void Release(uint64_t id);
    // Takes out the connections admitted a time-out or longer before nowUs
    // and returns their closers.
    std::vector<std::function<void()>> TakeExpired(int64_t nowUs);
    // When the oldest admitted connection expires; none when there is none.
    std::optional<int64_t> NextDeadline();
    size_t Count();
    size_t CountFrom(const std::string& source);

  private:
    // One key for every text of an address.
    static std::string SourceKey(const std::string& source);

    struct Entry {
        std::string source;  // as SourceKey
        bool listed;
        int64_t admittedUs;
        std::function<void()> close;
    };
    void EraseLocked(std::map<uint64_t, Entry>::iterator at);

    const Limits _limits;
    std::mutex _lock;
    // By id: admission order, so the first is the oldest.
    std::map<uint64_t, Entry> _entries;
    std::map<std::string, size_t> _perSource;  // by SourceKey
    std::set<std::string> _listed;  // as SourceKey
    size_t _outsiders = 0;
    uint64_t _nextId = 1;
};

// The limits of the acceptors bound from now on (tests make them small).
void SetPendingAcceptLimits(const PendingAccepts::Limits& limits);

// Whether an accept that failed with this exception leaves the listening
// socket usable, so that accepting is tried again after a pause: a lack of
// descriptors or memory, or a connection that went away before it was taken.
bool IsTransientAcceptError(const std::exception& error);

}  // namespace MsgLib
