/*
 * Drives GenericClientSocket through connects whose lookups and attempts end as each test
 * prescribes. A TestResolver hands out queued socket objects in order, and the client socket tries
 * them until one connects or the queue is empty. ScriptedSocket fills in where an attempt has to
 * fail with a chosen error or hang until it is closed; elsewhere real loopback sockets are used.
 * Handlers are posted to the fixture's I/O context, and tests block on an OutcomeWaiter or a
 * synchronous Connect for the result. A resolver has to be set up before the connect that uses it
 * starts.
 */
#include "quillet/asio/GenericSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <deque>
#include <future>
#include <string>

#include "quillet/asio/TCPObjects.h"
#include "quillet/asio/test/IoTestUtil.h"

namespace Quillet::System {
namespace {

using namespace Test;
using boost::asio::ip::tcp;
using boost::system::error_code;

// Hands out prepared socket objects; its lookup succeeds, fails, or waits
// until canceled, as asio's resolver does.
class TestResolver final : public SocketAddressResolver, public ObjectImpl {
  public:
    explicit TestResolver(IoService* service) : _service(service) {}

    void Resolve() override {}
    // With hang set the handler is parked until Cancel. Otherwise it is posted, so it does not run
    // inside this call, and it carries a copy of the error, so it needs nothing from the resolver
    // when it runs.
    void AsyncResolve(ErrorHandler handler) override {
        if (hang) {
            _held = std::move(handler);
            return;
        }
        error_code error = resolveError;
        _service->Post([handler = std::move(handler), error] { handler(error); });
    }
    // False means that there are no more endpoints. An empty queue with no resolveError therefore
    // plays a lookup that succeeds but finds nothing.
    bool GetNextSocket(BindingInfo*, Ref<StreamSocketObject>& out) override {
        if (sockets.empty()) return false;
        out = sockets.front();
        sockets.pop_front();
        return true;
    }
    bool GetNextAcceptor(Ref<SocketAcceptorObject>&, SocketFactory&, int32_t&) override {
        return false;
    }
    void Cancel() override {
        // Calls are counted even when no handler is held, so a test can tell one cancel from
        // several.
        ++cancels;
        if (!_held) return;
        _service->Post([handler = std::move(_held)] {
            handler(boost::asio::error::operation_aborted);
        });
        // A moved-from handler need not test as empty. Clearing it keeps a second Cancel from
        // posting again.
        _held = nullptr;
    }
    std::string ToString() const override { return "<test resolver>"; }

    std::deque<Ref<StreamSocketObject>> sockets;
    error_code resolveError;
    bool hang = false;
    int cancels = 0;

  private:
    Ref<IoService> _service;
    ErrorHandler _held;
};

// A TCP socket object whose connect ends as the test says: with a given
// error, or only when the object is closed.
class ScriptedSocket final : public StreamSocketObjectImpl<tcp> {
  public:
    ScriptedSocket(boost::asio::io_context& context, error_code result, bool hang)
        : StreamSocketObjectImpl(
              context, tcp::v4(), tcp::endpoint(),
              tcp::endpoint(boost::asio::ip::address_v4::loopback(), 9)),
          _context(context),
          _result(result),
          _hang(hang) {}

    void AsyncConnect(ErrorHandler handler) override {
        Locker guard(*this);
        // The signal is given with the lock held. A test that wakes on it and calls Close must
        // wait for the lock, and by then the handler is stored. The promise can be set once, so an
        // object serves a single connect.
        connecting.set_value();
        if (_hang) {
            _held = std::move(handler);
            return;
        }
        // Posting keeps the handler from running here under the lock. A default error_code makes
        // the connect succeed.
        boost::asio::post(_context,
                          [handler = std::move(handler), e = _result] { handler(e); });
    }
    void Close() override {
        {
            // The lock covers only the handler and is given up before the base class closes the
            // socket.
            Locker guard(*this);
            if (_held) {
                boost::asio::post(_context, [handler = std::move(_held)] {
                    handler(boost::asio::error::operation_aborted);
                });
                _held = nullptr;
            }
        }
        StreamSocketObjectImpl::Close();
    }

    std::promise<void> connecting;

  private:
    boost::asio::io_context& _context;
    error_code _result;
    bool _hang;
    ErrorHandler _held;
};

// TearDown closes the socket even when a test has closed it already, so Close has to bear being
// repeated.
class GenericClientSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resolver = new TestResolver(io.Service());
        socket = new GenericClientSocket(io.Service());
    }
    void TearDown() override { socket->Close(); }

    // Turns the callback into a return value; an empty result means that no outcome arrived in
    // time.
    std::optional<Outcome> ConnectAndWait() {
        OutcomeWaiter done;
        socket->AsyncConnect(resolver.GetPtr(),
                             [&](GenericClientSocket*, Exception* e) { done.Set(e); });
        return done.Get();
    }

    // Nobody is meant to listen on the port from FreePort, so a real connect to it is refused.
    Ref<TCPSocketObjectAsio> RefusedSocket() {
        tcp::endpoint closed(boost::asio::ip::address_v4::loopback(), FreePort());
        return new TCPSocketObjectAsio(io.Context(), tcp::endpoint(), closed);
    }

    // Declared first and so destroyed last, after the socket and the resolver that use its
    // service.
    IoThreads io;
    Ref<TestResolver> resolver;
    Ref<GenericClientSocket> socket;
};

TEST_F(GenericClientSocketTest, RefusedEndpointThenOneThatConnects) {
    tcp::acceptor listener(io.Context(),
                           tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto refused = RefusedSocket();
    Ref<TCPSocketObjectAsio> good(new TCPSocketObjectAsio(io.Context(), tcp::endpoint(),
                                                          listener.local_endpoint()));
    resolver->sockets = {refused, good};
    // The size is given before a socket object has been chosen; the getsockopt check below shows
    // that it reached the one that connected.
    socket->SetReceiveBufferSize(1 << 20);

    LogCapture log;
    auto r = ConnectAndWait();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed) << r->message;
    EXPECT_EQ(socket->GetState(), GenericClientSocket::Connected);
    EXPECT_FALSE(refused->IsOpen());
    EXPECT_TRUE(log.Contains("Failed to connect; ")) << log.Get();
    EXPECT_EQ(socket->GetIoObject(), good.GetPtr());

    int size = 0;
    socklen_t length = sizeof size;
    ASSERT_EQ(
        ::getsockopt(good->GetNativeHandle(), SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
    // Linux reports twice the size that was set, so the check is for at least 1048576 and not for
    // equality.
    EXPECT_GE(size, 1 << 20);

    tcp::socket accepted = listener.accept();
    socket->Write("hi", 2);
    char buffer[2];
    boost::asio::read(accepted, boost::asio::buffer(buffer));
    EXPECT_EQ(std::string(buffer, 2), "hi");
    // Once connected, the socket no longer accepts a buffer size.
    EXPECT_THROW(socket->SetReceiveBufferSize(1), InvalidStateException);
}

TEST_F(GenericClientSocketTest, EveryEndpointFailingGivesTheLastError) {
    // The two attempts fail differently, first with a refused connection and then with this error,
    // so the message shows which of them is reported.
    Ref<ScriptedSocket> last(
        new ScriptedSocket(io.Context(), boost::asio::error::network_unreachable, false));
    auto refused = RefusedSocket();
    resolver->sockets = {refused, last};
    auto r = ConnectAndWait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::SystemException");
    EXPECT_EQ(r->message, "Network is unreachable");
    EXPECT_EQ(socket->GetState(), GenericClientSocket::Closed);
    EXPECT_FALSE(refused->IsOpen());
    EXPECT_FALSE(last->IsOpen());
}

// Lookups that end the connect before any attempt.
TEST_F(GenericClientSocketTest, ResolveFailureAndNoEndpoint) {
    struct Case {
        const char* name;
        error_code resolveError;
    };
    const Case cases[] = {{"lookup fails", boost::asio::error::host_not_found_try_again},
                          {"nothing found", error_code()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed connect leaves the socket Closed, a state that takes no further connect, so
        // each case gets its own socket and resolver.
        socket = new GenericClientSocket(io.Service());
        resolver = new TestResolver(io.Service());
        resolver->resolveError = c.resolveError;
        auto r = ConnectAndWait();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, "Quillet::SystemException");
        EXPECT_EQ(socket->GetState(), GenericClientSocket::Closed);
        EXPECT_EQ(socket->GetIoObject(), nullptr);
    }
}

TEST_F(GenericClientSocketTest, CloseDuringResolveCancels) {
    resolver->hang = true;
    OutcomeWaiter done;
    socket->AsyncConnect(resolver.GetPtr(),
                         [&](GenericClientSocket*, Exception* e) { done.Set(e); });
    OutcomeWaiter second;
    // The first lookup is still held, so this connect is turned away through its own callback and
    // leaves the first one alone.
    socket->AsyncConnect(resolver.GetPtr(),
                         [&](GenericClientSocket*, Exception* e) { second.Set(e); });
    auto s = second.Get();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type, "Quillet::InProgressException");

    socket->Close();
    auto r = done.Get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::CanceledException");
    // One cancel comes from Close; the refused second connect must not have added another.
    EXPECT_EQ(resolver->cancels, 1);
    EXPECT_EQ(socket->GetState(), GenericClientSocket::Closed);

    OutcomeWaiter late;
    // Closed is final: a new connect fails on the state and does not start another lookup.
    socket->AsyncConnect(resolver.GetPtr(),
                         [&](GenericClientSocket*, Exception* e) { late.Set(e); });
    auto l = late.Get();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->type, "Quillet::InvalidStateException");
    EXPECT_EQ(l->message, "Invalid state");
}

TEST_F(GenericClientSocketTest, CloseDuringConnectCancels) {
    Ref<ScriptedSocket> hanging(new ScriptedSocket(io.Context(), error_code(), true));
    Ref<ScriptedSocket> never(new ScriptedSocket(io.Context(), error_code(), false));
    resolver->sockets = {hanging, never};
    OutcomeWaiter done;
    socket->AsyncConnect(resolver.GetPtr(),
                         [&](GenericClientSocket*, Exception* e) { done.Set(e); });
    // Waiting until the attempt has begun puts the Close in the connect phase and not in the
    // lookup.
    hanging->connecting.get_future().wait();
    socket->Close();
    auto r = done.Get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::CanceledException");
    EXPECT_EQ(socket->GetState(), GenericClientSocket::Closed);
    EXPECT_FALSE(hanging->IsOpen());
    // Two sockets were queued and the hanging one was taken, so one is left if the close ended the
    // search.
    EXPECT_EQ(resolver->sockets.size(), 1u) << "no attempt after the close";
}

TEST_F(GenericClientSocketTest, FailingSocketOptionHook) {
    tcp::acceptor listener(io.Context(),
                           tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    resolver->sockets = {new TCPSocketObjectAsio(io.Context(), tcp::endpoint(),
                                                 listener.local_endpoint())};
    int seen = -1;
    // The endpoint does accept connections, so the hook's -1 is what fails the connect. seen
    // starts at -1, so a hook that was not called, or got no real descriptor, fails the check
    // below.
    socket->SetSocketOptionHook([&](int32_t handle) {
        seen = handle;
        return -1;
    });
    auto r = ConnectAndWait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::InternalErrorException");
    EXPECT_GE(seen, 0);
    EXPECT_EQ(socket->GetState(), GenericClientSocket::Closed);
}

TEST_F(GenericClientSocketTest, ConfigurationChecks) {
    EXPECT_THROW(
        try { socket->SetSendBufferSize(-1); } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(e.what(), "Buffer size must be non-negative");
            throw;
        },
        InvalidArgumentException);
    socket->Close();
    // Both arguments are null, yet the closed state is what gets reported.
    EXPECT_THROW(socket->Bind(nullptr), InvalidStateException);
    EXPECT_THROW(socket->SetSocketOptionHook(nullptr), InvalidStateException);
}

TEST_F(GenericClientSocketTest, SynchronousConnect) {
    tcp::acceptor listener(io.Context(),
                           tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    resolver->sockets = {new TCPSocketObjectAsio(io.Context(), tcp::endpoint(),
                                                 listener.local_endpoint())};
    // The wait blocks the test thread, while the posted handlers run on the I/O threads.
    socket->Connect(resolver.GetPtr());
    EXPECT_EQ(socket->GetState(), GenericClientSocket::Connected);

    Ref<GenericClientSocket> other(new GenericClientSocket(io.Service()));
    Ref<TestResolver> failing(new TestResolver(io.Service()));
    failing->sockets = {RefusedSocket()};
    EXPECT_THROW(other->Connect(failing.GetPtr()), SystemException);
    EXPECT_EQ(other->GetState(), GenericClientSocket::Closed);
}

}  // namespace
}  // namespace Quillet::System
