/*
 * Drives a user agent without a network and, in the last helpers, runs the real service on
 * loopback. ScriptSpec takes a stream from its factory and delivers it through the pool; what the
 * client then writes is searched for the end of a request head, which queues the answer, and
 * ServeParked brings queued bytes and a waiting read together. Completions are posted to the pool
 * rather than called under the stream's mutex, so a callback may write, read or close again
 * without deadlock. Test threads look at results through methods that take the same mutex.
 */
#pragma once
// Test scaffolding for the HTTP client: a scripted in-memory connection
// whose reads wait for data (so an idle read stays pending like a quiet
// socket's), a custom connection spec that hands such connections out, and
// a recorder of user-agent callbacks.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "quillet/asio/TCPSocket.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/http/HttpModule.h"
#include "quillet/http/HttpSvc.h"
#include "quillet/http/UserAgent.h"
#include "quillet/system/ScheduledItem.h"

namespace Quillet::Http::Test {

// One mutex guards the buffers, the flags and the parked read. There is room for a single parked
// read: a second AsyncRead before the first is served would overwrite it.
class ScriptStream final : public System::Stream, public ObjectImpl {
  public:
    // answer: sent back whenever a complete request head has been written.
    explicit ScriptStream(std::string answer) : _answer(std::move(answer)) {}

    void FailWrites() {
        std::lock_guard<std::mutex> guard(_mutex);
        _failWrites = true;
    }
    bool Closed() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _closed;
    }
    std::string Written() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _written;
    }
    // True once a read waits with nothing left to hand it (waits up to 10 s):
    // the peer has taken everything sent so far and wants more.
    bool WaitForIdleRead() {
        // Either half alone is not enough: with no read parked the client may still be handling
        // bytes, and with bytes queued the parked read is about to be served.
        std::unique_lock<std::mutex> guard(_mutex);
        return _cv.wait_for(guard, std::chrono::seconds(10), [this] {
            return _parked.callback && _incoming.empty();
        });
    }

    void Write(const char* data, int32_t length) override {
        AsyncWrite(data, length, nullptr);
    }
    void WriteV(const System::ConstBuffer*, uint64_t) override {
        throw NotSupportedException();
    }
    void AsyncWrite(const char* data, int32_t length, WriteCallback callback) override {
        bool fail;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            fail = _failWrites || _closed;
            if (!fail) {
                _written.append(data, static_cast<size_t>(length));
                _pendingRequest.append(data, static_cast<size_t>(length));
                // The search covers the accumulated bytes, so a head split over two writes is
                // found on the second. The whole buffer is then cleared: one write yields at most
                // one answer, and body bytes that came along with the head leave the search but
                // stay in _written.
                if (_pendingRequest.find("\r\n\r\n") != std::string::npos) {
                    _pendingRequest.clear();
                    _incoming += _answer;
                }
            }
        }
        // Called outside the lock above, because ServeParked takes the same non-recursive mutex.
        ServeParked();
        if (!callback) return;
        Ref<ScriptStream> self(this);
        PostToPool([self, callback, fail] {
            IOException error("Broken pipe");
            callback(self.GetPtr(), fail ? &error : nullptr);
        });
    }
    void AsyncWriteV(const std::vector<System::ConstBuffer>&, WriteCallback) override {
        throw NotSupportedException();
    }
    int32_t Read(char* buffer, int32_t size) override {
        std::unique_lock<std::mutex> guard(_mutex);
        // Once closed, this returns what is still queued and then 0, whereas a parked read fails
        // after a close even if bytes remain.
        _cv.wait(guard, [this] { return !_incoming.empty() || _closed; });
        return TakeLocked(buffer, size);
    }
    void AsyncRead(char* buffer, int32_t size, ReadCallback callback) override {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _parked = {buffer, size, std::move(callback)};
        }
        // Wakes WaitForIdleRead, whose condition a newly parked read can make true.
        _cv.notify_all();
        ServeParked();
    }
    void SetWriteTimeout(int64_t, int32_t, const char*) override {}
    void SetReadTimeout(int64_t, int32_t, const char*) override {}
    void Close() override {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _closed = true;
        }
        _cv.notify_all();
        ServeParked();
    }
    bool QueryBindingInfo(const std::type_info&, Ref<System::BindingInfo>&,
                          Ref<System::BindingInfo>&) override {
        return false;
    }
    std::string ToString() const override { return "<script stream>"; }

  private:
    struct Parked {
        char* buffer = nullptr;
        int32_t size = 0;
        ReadCallback callback;
    };
    // The caller must hold _mutex. Bytes beyond size stay queued: with 10 waiting and a size of 4,
    // three calls give 4, 4 and 2.
    int32_t TakeLocked(char* buffer, int32_t size) {
        int32_t n = static_cast<int32_t>(std::min<size_t>(_incoming.size(), size));
        _incoming.copy(buffer, static_cast<size_t>(n));
        _incoming.erase(0, static_cast<size_t>(n));
        return n;
    }
    // Completes the parked read if there are bytes or the stream is closed, and otherwise leaves
    // it waiting. AsyncRead, AsyncWrite and Close call it after changing the state, so it does not
    // matter whether the read or the answer comes first.
    void ServeParked() {
        Parked parked;
        int32_t n = 0;
        bool failed;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            if (!_parked.callback || (_incoming.empty() && !_closed)) return;
            // The read is taken out under the lock, so two threads arriving here cannot complete
            // it twice. The explicit reset matters because a moved-from std::function need not be
            // empty, and an empty callback is what marks that no read is parked.
            parked = std::move(_parked);
            _parked = Parked();
            failed = _closed;
            if (!failed) n = TakeLocked(parked.buffer, parked.size);
        }
        _cv.notify_all();
        Ref<ScriptStream> self(this);
        PostToPool([self, parked, n, failed] {
            IOException error("Connection closed");
            parked.callback(self.GetPtr(), failed ? &error : nullptr, n);
        });
    }

    std::mutex _mutex;
    std::condition_variable _cv;
    std::string _answer;
    std::string _incoming;
    std::string _written;
    std::string _pendingRequest;
    Parked _parked;
    bool _failWrites = false;
    bool _closed = false;
};

// Hands out the streams its factory makes; with holdConnects set an attempt
// waits until it is cancelled.
class ScriptSpec final : public CustomConnectionSpec, public ConnectionSpecImpl {
  public:
    using Factory = std::function<Ref<ScriptStream>()>;

    explicit ScriptSpec(Factory factory)
        : ConnectionSpecImpl(false), _factory(std::move(factory)) {}

    bool holdConnects = false;

    std::string GetHost() override { return "scripted"; }
    std::string GetHostHeader() override { return {}; }
    std::string GetHostPort() override { return "scripted:1"; }
    std::string ToString() const override { return "<cs scripted>"; }

    void StartConnection(ConnectCallback callback,
                         Ref<PendingRequestItem>& out) override {
        ++attempts;
        // Success and cancellation can race on the pool. Both paths share one callback and one
        // once_flag, so whichever comes first is reported and the other does nothing.
        auto done = std::make_shared<ConnectCallback>(std::move(callback));
        auto once = std::make_shared<std::once_flag>();
        auto finish = [done, once](System::Stream* s, Exception* e) {
            std::call_once(*once, [&] { (*done)(s, e); });
        };
        // Assigned before the connect is posted, so the caller can already cancel when the
        // callback first runs. Cancelling returns true even if the connection was delivered;
        // finish then ignores the abort.
        out = new Item([finish] {
            PostToPool([finish] {
                IOException error("connect aborted");
                finish(nullptr, &error);
            });
            return true;
        });
        if (holdConnects) return;
        Ref<ScriptStream> stream = _factory();
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _streams.push_back(stream);
        }
        PostToPool([finish, stream] { finish(stream.GetPtr(), nullptr); });
    }

    std::vector<Ref<ScriptStream>> Streams() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _streams;
    }

    std::atomic<int> attempts{0};

  private:
    class Item final : public PendingRequestItem,
                       public System::ScheduledItemMixin,
                       public ObjectImpl {
      public:
        explicit Item(std::function<bool()> cancel) : _cancel(std::move(cancel)) {}
        bool Cancel() override { return _cancel(); }
        bool Cancel(Exception*) override { return _cancel(); }

      private:
        std::function<bool()> _cancel;
    };
    Factory _factory;
    std::mutex _mutex;
    std::vector<Ref<ScriptStream>> _streams;
};

// What the user agent's callbacks reported.
class CallbackRecord {
  public:
    UserAgentCallback Callback() {
        // The lambda captures this, so the record must outlive the last callback. Error text is
        // copied, since the exception may not outlive the call, while a response is kept through a
        // counted reference.
        return [this](Exception* error, ClientResponse* response, PendingRequestItem*) {
            std::lock_guard<std::mutex> guard(_mutex);
            ++calls;
            if (error) errors.push_back(error->what());
            if (response) responses.emplace_back(response);
            _cv.notify_all();
        };
    }
    // True once at least n calls were made (waits up to 10 s).
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> guard(_mutex);
        return _cv.wait_for(guard, std::chrono::seconds(10), [&] { return calls >= n; });
    }
    int Calls() {
        std::lock_guard<std::mutex> guard(_mutex);
        return calls;
    }

    // Filled under _mutex but readable without it; read these directly once WaitFor has confirmed
    // the last callback expected.
    int calls = 0;
    std::vector<std::string> errors;
    std::vector<Ref<ClientResponse>> responses;

  private:
    std::mutex _mutex;
    std::condition_variable _cv;
};

// A user agent for spec over a private pool of its own.
inline Ref<UserAgent> AgentOnPrivatePool(ConnectionSpec* spec,
                                         int32_t maxOpenConnections = 0) {
    Ref<HttpConnectionPool> pool;
    CreateHttpConnectionPool(5, 60000000, maxOpenConnections, pool);
    Ref<UserAgent> agent;
    CreateUserAgent(spec, nullptr, pool.GetPtr(), agent);
    return agent;
}

// The project's HTTP/1.1 service on a fresh loopback port.
struct LoopbackService {
    LoopbackService(RequestHandler* handler, Service::Config* config)
        : port(System::Test::FreePort()), socket(new System::TCPServerSocketAsio()) {
        // The socket listens before the service is created, and the handler is set before Start,
        // so the first request accepted finds it in place.
        socket->Listen("127.0.0.1", port);
        service = CreateHttp1OnlySvc(socket.GetPtr(), nullptr,
                                     GetDefaultResponseHeaders(), config);
        service->SetDefaultRequestHandler(handler);
        service->Start();
    }
    ~LoopbackService() { service->Stop(); }

    uint16_t port;
    Ref<System::TCPServerSocketAsio> socket;
    Ref<HttpSvc> service;
};

// The body of a response read to its end.
inline std::string ReadBody(ClientResponse* response) {
    std::string body;
    // Read gives -1 at the end, so a 0 would just go round again. A 2500-byte body takes at least
    // three reads.
    char buffer[1000];
    int32_t n;
    while ((n = response->Read(buffer, sizeof buffer)) != -1) body.append(buffer, n);
    return body;
}

// Lets the pool run what was posted before this call (one round).
inline void Drain() {
    for (int i = 0; i < 3; ++i) {
        // The task refers to this local promise, so the wait must finish before the round ends.
        // Repeating it also gives work posted by earlier work a chance to run.
        std::promise<void> done;
        PostToPool([&] { done.set_value(); });
        done.get_future().wait();
    }
}

}  // namespace Quillet::Http::Test
