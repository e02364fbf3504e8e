#pragma once
// Test scaffolding: the process pool that the HTTP layer posts to (the test
// thread is enlisted in it) with a fast stream time-out tick, an in-memory
// stream fed by a script of reads, and a blocking loopback client that
// reads HTTP responses byte-exactly.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillet/asio/Stream.h"
#include "quillet/asio/TCPObjects.h"
#include "quillet/asio/TimeoutTicker.h"
#include "quillet/http/HttpModule.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/ThreadPoolFair.h"

namespace Quillet::Http::Test {

// One stream time-out tick in the tests: a 45 s time-out is 10 ticks, 1 s.
constexpr int64_t kTickUs = 100000;

class PoolEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        System::CreateThreadPoolFair(nullptr, _pool);
        _pool->EnlistThread();
        System::TimeoutTicker::GetInstance()->SetScheduler(nullptr, kTickUs);
    }
    void TearDown() override {
        _pool->DelistThread();
        _pool->Shutdown();
        _pool->WaitForThreads(5000000);
        _pool = nullptr;
    }

  private:
    Ref<System::ThreadPool> _pool;
};

// Runs function on a pool thread and waits for it.
inline void RunOnPool(const std::function<void()>& function) {
    std::promise<void> done;
    PostToPool([&] {
        function();
        done.set_value();
    });
    done.get_future().wait();
}

// A stream whose reads return the scripted pieces in order (one piece, or
// its first part, per read), then the end of the stream; every write is kept.
class MemoryStream final : public System::Stream, public ObjectImpl {
  public:
    explicit MemoryStream(std::vector<std::string> pieces = {}) {
        for (auto& p : pieces) _pieces.push_back(std::move(p));
    }

    void Feed(const std::string& piece) {
        std::lock_guard<std::mutex> guard(_mutex);
        _pieces.push_back(piece);
    }
    void SetPeer(const std::string& address) {
        using boost::asio::ip::tcp;
        _peer = new System::TCPBindingInfoAsio(
            tcp::endpoint(boost::asio::ip::make_address(address), 40000));
    }
    std::string Written() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _written;
    }
    int Writes() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _writes;
    }
    bool Closed() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _closed;
    }
    // Pieces not read yet.
    size_t Unread() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _pieces.size();
    }
    int64_t WriteTimeout() const { return _writeTimeout; }

    void Write(const char* data, int32_t length) override {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_failWrites) throw SystemException(32);
        _written.append(data, static_cast<size_t>(length));
        ++_writes;
    }
    void WriteV(const System::ConstBuffer* buffers, uint64_t count) override {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_failWrites) throw SystemException(32);
        for (uint64_t i = 0; i < count; ++i) {
            _written.append(static_cast<const char*>(buffers[i].data()),
                            buffers[i].size());
        }
        ++_writes;
    }
    void AsyncWrite(const char* data, int32_t length, WriteCallback callback) override {
        System::ConstBuffer one(data, static_cast<size_t>(length));
        AsyncWriteV({one}, std::move(callback));
    }
    void AsyncWriteV(const std::vector<System::ConstBuffer>& buffers,
                     WriteCallback callback) override {
        bool fail;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            fail = _failWrites;
            if (!fail) {
                for (const auto& b : buffers) {
                    _written.append(static_cast<const char*>(b.data()), b.size());
                }
                ++_writes;
            }
        }
        Ref<MemoryStream> self(this);
        PostToPool([self, callback, fail] {
            IOException error("Broken pipe");
            callback(self.GetPtr(), fail ? &error : nullptr);
        });
    }
    int32_t Read(char* buffer, int32_t size) override { return Take(buffer, size); }
    void AsyncRead(char* buffer, int32_t size, ReadCallback callback) override {
        Ref<MemoryStream> self(this);
        PostToPool([self, buffer, size, callback] {
            int32_t n = size == 0 ? 0 : self->Take(buffer, size);
            callback(self.GetPtr(), nullptr, n);
        });
    }
    void SetWriteTimeout(int64_t timeoutUs, int32_t, const char*) override {
        _writeTimeout = timeoutUs;
    }
    void SetReadTimeout(int64_t, int32_t, const char*) override {}
    void Close() override {
        std::lock_guard<std::mutex> guard(_mutex);
        _closed = true;
    }
    bool QueryBindingInfo(const std::type_info& wanted, Ref<System::BindingInfo>& local,
                          Ref<System::BindingInfo>& peer) override {
        if (wanted != typeid(System::TCPBindingInfo) || !_peer) return false;
        local = nullptr;
        peer = _peer;
        return true;
    }
    void FailWrites() {
        std::lock_guard<std::mutex> guard(_mutex);
        _failWrites = true;
    }
    std::string ToString() const override { return "<memory stream>"; }

  private:
    int32_t Take(char* buffer, int32_t size) {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_pieces.empty() || _closed) return 0;
        std::string& piece = _pieces.front();
        size_t n = std::min(piece.size(), static_cast<size_t>(size));
        piece.copy(buffer, n);
        piece.erase(0, n);
        if (piece.empty()) _pieces.pop_front();
        return static_cast<int32_t>(n);
    }

    std::mutex _mutex;
    std::deque<std::string> _pieces;
    std::string _written;
    int _writes = 0;
    bool _closed = false;
    bool _failWrites = false;
    int64_t _writeTimeout = -2;
    Ref<System::BindingInfo> _peer;
};

// One response as read from the wire.
struct WireResponse {
    std::string statusLine;
    std::string head;  // every byte through the empty line
    std::string body;  // decoded
    std::string raw;   // every byte of the response
    bool chunked = false;
};

// A blocking loopback client.
class RawClient {
  public:
    // source: the loopback address it connects from.
    explicit RawClient(uint16_t port, const char* source = nullptr) : _socket(_context) {
        using boost::asio::ip::tcp;
        if (source) {
            _socket.open(tcp::v4());
            _socket.bind(tcp::endpoint(boost::asio::ip::make_address_v4(source), 0));
        }
        _socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        // A server that never answers fails the test instead of hanging it.
        timeval limit{10, 0};
        setsockopt(_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                   sizeof limit);
    }
    void Send(const std::string& bytes) {
        boost::asio::write(_socket, boost::asio::buffer(bytes));
    }
    // False once the server has closed the connection (a send may still
    // succeed just after the close).
    bool TrySend(const std::string& bytes) {
        boost::system::error_code error;
        boost::asio::write(_socket, boost::asio::buffer(bytes), error);
        return !error;
    }
    // One byte out of band (TCP's urgent data).
    void SendUrgent(char byte) {
        ASSERT_EQ(1, ::send(_socket.native_handle(), &byte, 1, MSG_OOB));
    }
    void ShutdownSend() { _socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }

    // The next response; empty when the server closed first. A body without
    // length or chunking runs to the close. head: the request was HEAD.
    std::optional<WireResponse> ReadResponse(bool head = false) {
        WireResponse r;
        size_t end;
        while ((end = _pending.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) return std::nullopt;
        }
        r.head = _pending.substr(0, end + 4);
        _pending.erase(0, end + 4);
        r.statusLine = r.head.substr(0, r.head.find("\r\n"));
        r.raw = r.head;
        int code = std::stoi(r.statusLine.substr(9, 3));
        if (code == 100) return r;
        std::string lower = Lower(r.head);
        size_t cl = lower.find("\r\ncontent-length: ");
        if (head || code == 204 || code == 304) return r;
        if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
            r.chunked = true;
            for (;;) {
                size_t lineEnd;
                while ((lineEnd = _pending.find("\r\n")) == std::string::npos) {
                    if (!Fill()) return std::nullopt;
                }
                size_t size = std::stoul(_pending.substr(0, lineEnd), nullptr, 16);
                size_t need = lineEnd + 2 + size + 2;
                while (_pending.size() < need) {
                    if (!Fill()) return std::nullopt;
                }
                r.raw += _pending.substr(0, need);
                r.body += _pending.substr(lineEnd + 2, size);
                _pending.erase(0, need);
                if (size == 0) return r;
            }
        }
        if (cl != std::string::npos) {
            size_t length = std::stoul(lower.substr(cl + 18));
            while (_pending.size() < length) {
                if (!Fill()) return std::nullopt;
            }
            r.body = _pending.substr(0, length);
            _pending.erase(0, length);
            r.raw += r.body;
            return r;
        }
        while (Fill()) {
        }
        r.body = _pending;
        r.raw += _pending;
        _pending.clear();
        return r;
    }
    // True when the server closed the connection (nothing more came).
    bool ClosedByServer() {
        while (_pending.empty()) {
            if (!Fill()) return true;
        }
        return false;
    }
    // Whether the server has answered or ended the connection by now,
    // without waiting.
    bool HeardFromServerNow() {
        char byte;
        const ssize_t n =
            ::recv(_socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n >= 0 || errno == ECONNRESET;
    }
    // Whether the server has ended the connection by now, after whatever
    // it sent before (kept for ReadResponse), without waiting.
    bool EndedByServerNow() {
        char buffer[4096];
        for (;;) {
            const ssize_t n =
                ::recv(_socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                _pending.append(buffer, static_cast<size_t>(n));
                continue;
            }
            return n == 0 || errno == ECONNRESET;
        }
    }
    // Reads until the server ends the connection: false when the receive
    // time-out ran out first.
    bool ReadsToTheEnd() {
        while (Fill()) {
        }
        return _ended;
    }
    const std::string& Pending() const { return _pending; }

  private:
    static std::string Lower(std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    bool Fill() {
        char buffer[4096];
        boost::system::error_code error;
        size_t n = _socket.read_some(boost::asio::buffer(buffer), error);
        _ended = error == boost::asio::error::eof ||
                 error == boost::asio::error::connection_reset;
        if (error || n == 0) return false;
        _pending.append(buffer, n);
        return true;
    }

    boost::asio::io_context _context;
    boost::asio::ip::tcp::socket _socket;
    std::string _pending;
    bool _ended = false;
};

}  // namespace Quillet::Http::Test
