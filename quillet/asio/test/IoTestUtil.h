#pragma once
// Test scaffolding: an io_context run by threads of the test's own, loopback
// ports, a promise-backed result of one callback, and a capture of log lines.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillet/asio/IoService.h"
#include "quillet/asio/TCPObjects.h"
#include "quillet/system/Exception.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Quillet::System::Test {

class IoThreads {
  public:
    explicit IoThreads(int count = 2) : _guard(_context.get_executor()) {
        _service = new ContextIoService(_context);
        for (int i = 0; i < count; ++i) _threads.emplace_back([this] { _context.run(); });
    }
    // Lets pending work finish, then stops what is left.
    ~IoThreads() {
        _guard.reset();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!_context.stopped() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        _context.stop();
        for (auto& t : _threads) t.join();
    }
    IoService* Service() { return _service.GetPtr(); }
    boost::asio::io_context& Context() { return _context; }

  private:
    boost::asio::io_context _context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _guard;
    Ref<IoService> _service;
    std::vector<std::thread> _threads;
};

// A port that was free a moment ago on the loopback address of the family.
// It is drawn below the range the system hands out for outgoing connections
// (32768 on), so the many connections of tests running beside this one do
// not take it before the test binds it; only another test's draw can.
inline uint16_t FreePort(bool v6 = false) {
    boost::asio::io_context context;
    auto address = v6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                      : boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
    static std::mt19937 draw{std::random_device{}()};
    static std::mutex drawing;
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint16_t port;
        {
            std::lock_guard<std::mutex> hold(drawing);
            port = static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 32767)(draw));
        }
        boost::asio::ip::tcp::acceptor probe(context);
        boost::system::error_code failed;
        probe.open(boost::asio::ip::tcp::endpoint(address, port).protocol(), failed);
        if (!failed) probe.bind(boost::asio::ip::tcp::endpoint(address, port), failed);
        if (!failed) return port;
    }
    boost::asio::ip::tcp::acceptor probe(context);
    boost::asio::ip::tcp::endpoint endpoint(address, 0);
    probe.open(endpoint.protocol());
    probe.bind(endpoint);
    return probe.local_endpoint().port();
}

inline bool HaveIPv6Loopback() {
    try {
        FreePort(true);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Two ends of one loopback connection, as io objects of the TCP transport.
struct SocketPair {
    Ref<TCPSocketObjectAsio> client;
    Ref<TCPSocketObjectAsio> server;
};

inline SocketPair ConnectPair(IoThreads& io, bool v6 = false) {
    using boost::asio::ip::tcp;
    auto address = v6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                      : boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
    // Port 0: the system picks a port while the acceptor holds it, so that
    // no other process can take it in between, as one could a FreePort.
    Ref<TCPAcceptorObjectAsio> acceptor(
        new TCPAcceptorObjectAsio(io.Context(), tcp::endpoint(address, 0)));
    acceptor->Open();
    acceptor->BindAndListen();
    Ref<BindingInfo> bound;
    acceptor->GetBindingInfo(bound);
    const tcp::endpoint endpoint =
        dynamic_cast<TCPBindingInfoAsio*>(bound.GetPtr())->GetEndpoint();
    SocketPair pair;
    pair.server = new TCPSocketObjectAsio(io.Context(), endpoint.protocol());
    pair.client = new TCPSocketObjectAsio(io.Context(), tcp::endpoint(), endpoint);
    std::promise<boost::system::error_code> accepted, connected;
    acceptor->AsyncAccept(pair.server.GetPtr(), [&](const boost::system::error_code& e) {
        accepted.set_value(e);
    });
    pair.client->Open();
    pair.client->AsyncConnect(
        [&](const boost::system::error_code& e) { connected.set_value(e); });
    if (accepted.get_future().get() || connected.get_future().get()) {
        throw std::runtime_error("loopback connection failed");
    }
    acceptor->Close();
    return pair;
}

// The result of one callback, with the exception's type and message copied.
struct Outcome {
    bool failed = false;
    std::string type;
    std::string message;
    int32_t bytes = 0;
};

class OutcomeWaiter {
  public:
    void Set(const Exception* error, int32_t bytes = 0) {
        Outcome o;
        if (error) {
            o.failed = true;
            o.type = TypeName(typeid(*error));
            o.message = error->what();
        }
        o.bytes = bytes;
        try {
            _promise.set_value(o);
        } catch (const std::future_error&) {
            _extraCalls.store(_extraCalls.load() + 1);
        }
    }
    // Empty when nothing came within the time.
    std::optional<Outcome> Get(
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (_future.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return _future.get();
    }
    bool Ready() {
        return _future.wait_for(std::chrono::milliseconds(0)) ==
               std::future_status::ready;
    }
    int ExtraCalls() const { return _extraCalls.load(); }

  private:
    std::promise<Outcome> _promise;
    std::future<Outcome> _future = _promise.get_future();
    std::atomic<int> _extraCalls{0};
};

// Lines of the default logger and its children while it lives.
class LogCapture {
  public:
    explicit LogCapture(const std::string& name = "asioTestCapture") : _name(name) {
        CreateStringWriter(_text);
        Ref<Service::LogWriter> writer;
        Service::CreateLogWriter(writer, _text.GetPtr(), Service::Level::Trivia);
        Service::GetDefaultLogger()->GetOutput()->AddWriter(_name, writer.GetPtr());
    }
    ~LogCapture() {
        Ref<Service::LogWriter> removed;
        Service::GetDefaultLogger()->GetOutput()->RemoveWriter(_name, removed);
    }
    std::string Get() const {
        auto* output = Service::GetDefaultLogger()->GetOutput();
        output->LockExclusive();
        std::string text = _text->GetString();
        output->UnlockExclusive();
        return text;
    }
    bool Contains(const std::string& text) const {
        return Get().find(text) != std::string::npos;
    }

  private:
    std::string _name;
    Ref<StringWriter> _text;
};

}  // namespace Quillet::System::Test
