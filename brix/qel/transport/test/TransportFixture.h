#pragma once
// Test helpers of the agent transport: an acceptor on a loopback port that
// records what arrives, and a plain socket client that writes raw frames in
// pieces of any size.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/MsgLibInternal.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace QelTransportTest {

// A message of a type with the given payload bytes, as a receiver sees it.
inline Quillet::Ref<MsgLib::Msg> Raw(uint32_t type, const std::string& payload) {
    Quillet::Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(payload.size()), type));
    std::memcpy(msg->GetPayload(), payload.data(), payload.size());
    return msg;
}

// The bytes of a value as they go on the wire (host order).
template <class T>
std::string Bytes(T value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string Unhex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

inline std::string Frame(uint32_t type, const std::string& payload,
                         int64_t length = -1) {
    MsgLib::MsgHdr header{static_cast<uint32_t>(length < 0 ? payload.size() + 8 : length),
                          type};
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) + payload;
}

struct Received {
    uint32_t type;
    std::string payload;
};

// Everything the listeners and callbacks saw, with bounded waits.
class Recorder {
  public:
    void Add(MsgConnection*, MsgLib::Msg* msg) {
        std::lock_guard<std::mutex> guard(_lock);
        _messages.push_back({msg->GetType(), std::string(msg->GetPayload(), msg->GetPayloadLength())});
        _changed.notify_all();
    }
    void Dead() {
        std::lock_guard<std::mutex> guard(_lock);
        ++_dead;
        _changed.notify_all();
    }
    bool WaitMessages(size_t count, int seconds = 10) {
        std::unique_lock<std::mutex> guard(_lock);
        return _changed.wait_for(guard, std::chrono::seconds(seconds),
                                 [&] { return _messages.size() >= count; });
    }
    bool WaitDead(int seconds = 10) {
        std::unique_lock<std::mutex> guard(_lock);
        return _changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return _dead > 0; });
    }
    std::vector<Received> Messages() {
        std::lock_guard<std::mutex> guard(_lock);
        return _messages;
    }
    int DeadCount() {
        std::lock_guard<std::mutex> guard(_lock);
        return _dead;
    }

  private:
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<Received> _messages;
    int _dead = 0;
};

// Listens on 127.0.0.1 and keeps the accepted connections; its waits run
// on timers (the process's unless a test steps its own), and its
// connections dispatch through listeners (the process's unless a test
// gives an agent's).
class TestAcceptor {
  public:
    explicit TestAcceptor(Recorder& recorder, bool read = true,
                          KvxScheduler& timers = Brix::ProcessTimers(),
                          MsgLib::ListenerTable& listeners = MsgLib::ProcessListeners()) {
        KvxTest::ConfigPath();
        _port = 0;
        MsgLib::Bind("127.0.0.1", _port,
                     [this, &recorder, read](MsgLib::Acceptor*, MsgConnection* connection,
                                             MsgLib::DeadConnectionCallback& dead) {
                         {
                             std::lock_guard<std::mutex> guard(_lock);
                             // Without a connection: the listening socket died.
                             if (!connection) {
                                 ++_died;
                                 _changed.notify_all();
                                 return;
                             }
                             _connections.emplace_back(connection);
                             _changed.notify_all();
                         }
                         if (read)
                             dead = [&recorder](MsgConnection*) { recorder.Dead(); };
                     },
                     _acceptor, timers, listeners);
    }
    // A dead-connection callback already running (the client's end seen
    // first) is waited for: it counts into a recorder that may go next, and
    // another test's recorder may take its place on the stack.
    ~TestAcceptor() {
        _acceptor->Close();
        for (auto& connection : Connections())
            connection->CloseAndWait();
    }
    uint32_t Port() const { return _port; }
    void SetListedSources(const std::vector<std::string>& addresses) {
        _acceptor->SetListedSources(addresses);
    }
    std::vector<Quillet::Ref<MsgConnection>> Connections() {
        std::lock_guard<std::mutex> guard(_lock);
        return _connections;
    }
    Quillet::Ref<MsgConnection> WaitConnection() {
        std::unique_lock<std::mutex> guard(_lock);
        _changed.wait_for(guard, std::chrono::seconds(10), [&] { return !_connections.empty(); });
        return _connections.empty() ? nullptr : _connections.front();
    }

    bool WaitConnections(size_t count, int seconds = 10) {
        std::unique_lock<std::mutex> guard(_lock);
        return _changed.wait_for(guard, std::chrono::seconds(seconds),
                                 [&] { return _connections.size() >= count; });
    }
    // Whether the callback heard of the listening socket's death in time.
    bool WaitDied(int seconds = 10) {
        std::unique_lock<std::mutex> guard(_lock);
        return _changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return _died > 0; });
    }

  private:
    uint32_t _port;
    int _died = 0;
    Quillet::Ref<MsgLib::Acceptor> _acceptor;
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<Quillet::Ref<MsgConnection>> _connections;
};

// The bounds of the connections that have sent nothing, for the acceptors
// bound while it lives.
class PendingLimits {
  public:
    explicit PendingLimits(const MsgLib::PendingAccepts::Limits& limits) {
        MsgLib::SetPendingAcceptLimits(limits);
    }
    ~PendingLimits() {
        MsgLib::SetPendingAcceptLimits(MsgLib::PendingAccepts::kDefaultLimits);
    }
};

// A plain TCP client of the loopback acceptor.
class RawClient {
  public:
    // source: the loopback address it connects from.
    explicit RawClient(uint32_t port, const char* source = nullptr) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            EXPECT_EQ(0, ::bind(_fd, reinterpret_cast<sockaddr*>(&from), sizeof from));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        timeval timeout{10, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawClient() { ::close(_fd); }
    int Fd() const { return _fd; }

    // Writes in pieces of the given sizes, cycling; a pause between pieces
    // lets the reader see them apart.
    void Write(const std::string& bytes, const std::vector<size_t>& pieces = {}) {
        size_t at = 0, next = 0;
        while (at < bytes.size()) {
            size_t size = pieces.empty() ? bytes.size() : pieces[next++ % pieces.size()];
            size = std::min(std::max<size_t>(size, 1), bytes.size() - at);
            ASSERT_EQ(static_cast<ssize_t>(size), ::send(_fd, bytes.data() + at, size, MSG_NOSIGNAL));
            at += size;
            if (!pieces.empty())
                ::usleep(200);
        }
    }
    // Whether the peer closed the connection (end of file or reset) within
    // ms milliseconds; data that came first is read past.
    bool ClosedWithin(int ms) {
        pollfd ready{_fd, POLLIN, 0};
        while (::poll(&ready, 1, ms) > 0) {
            char byte;
            const ssize_t n = ::recv(_fd, &byte, 1, MSG_DONTWAIT);
            if (n == 0)
                return true;
            if (n < 0)
                return errno == ECONNRESET;
        }
        return false;
    }
    // True when the peer closed the connection (end of file or reset).
    bool WaitClosed() {
        char byte;
        for (;;) {
            ssize_t n = ::recv(_fd, &byte, 1, 0);
            if (n == 0)
                return true;
            if (n < 0)
                return errno == ECONNRESET;
        }
    }
    std::string ReadExactly(size_t n) {
        std::string data(n, '\0');
        size_t at = 0;
        while (at < n) {
            ssize_t got = ::recv(_fd, data.data() + at, n - at, 0);
            if (got <= 0)
                break;
            at += static_cast<size_t>(got);
        }
        data.resize(at);
        return data;
    }

  private:
    int _fd;
};

}  // namespace QelTransportTest
