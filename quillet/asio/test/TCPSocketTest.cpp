/*
 * Checks TCP sockets, keep-alive options, address resolvers and the socket objects beneath them
 * over real loopback connections. Most tests create an IoThreads for the service, take a port from
 * FreePort and put an EchoServer on it before a client connects. Option values are compared both
 * through the class and with the kernel's own answer. The tests of the socket objects go one level
 * lower: they use a connected pair, or a context that the test polls itself, and ask when the
 * server end is really waiting for its peer. What runs on I/O threads is waited for with bounded
 * polls or futures, not assumed to be done.
 */
#include "quillet/asio/TCPSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quillet/asio/ErrorTranslation.h"
#include "quillet/asio/TCPAddressResolver.h"
#include "quillet/asio/TCPReceived.h"
#include "quillet/asio/test/IoTestUtil.h"

namespace Quillet::System {
namespace {

using namespace Test;

// Asks the kernel directly, so that a setter is checked against something other than its own
// getter. The value starts at -1: a failed call is reported without ending the test, and -1 can't
// be taken for an option that reads 0 or 1.
int32_t RawOption(int handle, int level, int option) {
    int32_t value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(handle, level, option, &value, &length), 0) << errno;
    return value;
}

// Replaces a process-wide keep-alive record for one test.
class KeepAliveRecord {
  public:
    // Members are initialized before the body runs, so _saved holds the old settings by the time
    // the record is overwritten. Only a reference to the record is kept, so the record must
    // outlive this object.
    KeepAliveRecord(Service::TcpKeepAliveSettings& record,
                    Service::TcpKeepAliveSettings value)
        : _record(record), _saved(record) {
        record = value;
    }
    // Runs also when a fatal assertion returns early from the test, so a failing test doesn't pass
    // its settings on to the next one.
    ~KeepAliveRecord() { _record = _saved; }

  private:
    Service::TcpKeepAliveSettings& _record;
    Service::TcpKeepAliveSettings _saved;
};

// A server that echoes everything on every connection it accepts.
class EchoServer {
  public:
    // The server listens before the first accept is queued, so a client may connect as soon as the
    // constructor returns.
    EchoServer(IoService* service, const std::string& host, uint16_t port)
        : _state(std::make_shared<State>()) {
        _state->server = new TCPServerSocketAsio(service);
        _state->server->Listen(host, port);
        AcceptNext(_state);
    }
    // Closes under the mutex that the accept callback takes. A callback that got there first has
    // already queued its next accept, which this close then ends; one that comes later sees closed
    // set and drops its stream.
    ~EchoServer() {
        std::lock_guard<std::mutex> guard(_state->mutex);
        _state->closed = true;
        _state->server->Close();
    }
    TCPServerSocketAsio* Get() { return _state->server.GetPtr(); }
    // The stream accepted most recently, or null before the first one. Accepts complete on I/O
    // threads, so a client's connect can return before its accepted end is visible here, and
    // callers have to poll.
    Ref<Stream> Last() {
        std::lock_guard<std::mutex> guard(_state->mutex);
        return _state->last;
    }

  private:
    // Shared with the accept callbacks: one that completed just before the
    // close may still run on an I/O thread after the server's owner is gone.
    struct State {
        Ref<TCPServerSocketAsio> server;
        std::mutex mutex;
        Ref<Stream> last;
        bool closed = false;
    };
    // Owns the buffer that the pending read or write points into. The callbacks hold the
    // shared_ptr, so the buffer lives exactly as long as some operation can still use it.
    struct Connection {
        Ref<Stream> stream;
        char buffer[4096];
    };
    // Queues a single accept, whose callback queues the next one, so a server has no more than one
    // pending. An error ends the chain.
    static void AcceptNext(const std::shared_ptr<State>& state) {
        state->server->AsyncAccept([state](ServerSocket*, Exception* e, Stream* s) {
            // Returns before the mutex is touched, and without queuing another accept.
            if (e) return;
            // Held until the next accept has been queued, so the destructor can't close the
            // listener between the check of closed and that call. The mutex is not recursive: this
            // relies on AsyncAccept not running its callback before it returns.
            std::lock_guard<std::mutex> guard(state->mutex);
            if (state->closed) return s->Close();
            state->last = s;
            auto connection = std::make_shared<Connection>();
            connection->stream = s;
            Echo(connection);
            AcceptNext(state);
        });
    }
    // Reads, writes the same bytes back, and only then reads again. One buffer is enough because
    // the next read doesn't start until the write has finished with it.
    static void Echo(std::shared_ptr<Connection> c) {
        c->stream->AsyncRead(
            c->buffer, sizeof c->buffer, [c](Stream* s, Exception* e, int32_t n) {
                // Zero bytes without an exception is the peer's end of stream. Here and on an
                // error the chain stops, and the last copy of the shared_ptr goes with the
                // callback.
                if (e || n == 0) return s->Close();
                s->AsyncWrite(c->buffer, n, [c](Stream* s, Exception* e) {
                    if (e) return s->Close();
                    Echo(c);
                });
            });
    }

    std::shared_ptr<State> _state;
};

// A connect that blocks, or the asynchronous one, for both loopbacks.
TEST(TCPSocketTest, EchoOverLoopback) {
    // Declared first, so it is destroyed last, after the sockets that use its service. The other
    // tests keep the same order.
    IoThreads io;
    const struct {
        const char* host;
        bool async;
    } cases[] = {
        {"127.0.0.1", false}, {"127.0.0.1", true}, {"::1", false}, {"::1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.async ? " async" : " sync"));
        bool v6 = std::string(c.host) == "::1";
        // A machine without an IPv6 loopback skips these cases instead of failing them.
        if (v6 && !HaveIPv6Loopback()) continue;
        uint16_t port = FreePort(v6);
        EchoServer echo(io.Service(), c.host, port);
        Ref<TCPClientSocketAsio> client(new TCPClientSocketAsio(io.Service()));
        if (c.async) {
            OutcomeWaiter connected;
            client->AsyncConnect(
                c.host, port, [&](TCPClientSocket*, Exception* e) { connected.Set(e); });
            // Get gives no value when the callback doesn't come in time, which the first assertion
            // tells apart from a connect that was reported as failed.
            auto r = connected.Get();
            ASSERT_TRUE(r);
            ASSERT_FALSE(r->failed) << r->message;
        } else {
            client->Connect(c.host, port);
        }
        // More than one composed write's worth, through both write forms.
        std::string payload(300000, 'x');
        // A running alphabet shows pieces that change places, which a single letter would hide.
        // Byte 99999, the last of the first buffer, is 'd' (99999 % 26 = 3), and byte 100000, the
        // first of the second, is 'e'.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>('a' + i % 26);
        ConstBuffer halves[] = {ConstBuffer(payload.data(), 100000),
                                ConstBuffer(payload.data() + 100000, 200000)};
        // The write needs a thread of its own because the server sends back while it is still
        // receiving. With nobody reading the echo, the socket buffers could fill in both
        // directions and the write would block for good.
        std::thread writer([&] { client->WriteV(halves, 2); });
        std::string back;
        std::vector<char> buffer(65536);
        // A read returns whatever part has arrived, so the loop counts bytes and not reads. A
        // result of 0 would mean that the echo ended early.
        while (back.size() < payload.size()) {
            int32_t n = client->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
            ASSERT_GT(n, 0);
            back.append(buffer.data(), n);
        }
        writer.join();
        EXPECT_EQ(back, payload);

        Ref<BindingInfo> local, peer;
        ASSERT_TRUE(client->QueryBindingInfo(typeid(TCPBindingInfo), local, peer));
        std::string address = v6 ? "::1" : "127.0.0.1";
        EXPECT_EQ(peer->ToString(),
                  "<TCP '" + address + " : " + std::to_string(port) + "'>");
        client->Close();
        // Closed, the stream still tells the addresses the connection had.
        Ref<BindingInfo> closedLocal, closedPeer;
        ASSERT_TRUE(
            client->QueryBindingInfo(typeid(TCPBindingInfo), closedLocal, closedPeer));
        EXPECT_EQ(closedLocal->ToString(), local->ToString());
        EXPECT_EQ(closedPeer->ToString(), peer->ToString());
    }
}

// Bind wants a numeric address, and it has to come before the connect, as does the receive buffer
// size. The local end read back afterwards shows what the bind led to.
TEST(TCPSocketTest, BindAddresses) {
    IoThreads io;
    uint16_t port = FreePort();
    EchoServer echo(io.Service(), "127.0.0.1", port);
    Ref<TCPClientSocketAsio> client(new TCPClientSocketAsio(io.Service()));
    // The inner handler checks the message and rethrows, so that EXPECT_THROW still gets to see
    // the type.
    EXPECT_THROW(
        try { client->Bind("localhost", 1); } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(e.what(), "Invalid argument");
            throw;
        },
        InvalidArgumentException);
    // A negative port is accepted and leaves the choice to the system: the port read back after
    // the connect is not 0.
    client->Bind("127.0.0.1", -5);
    client->Connect("127.0.0.1", port);
    Ref<BindingInfo> local, peer;
    ASSERT_TRUE(client->QueryBindingInfo(typeid(TCPBindingInfo), local, peer));
    auto* tcpLocal = dynamic_cast<TCPBindingInfo*>(local.GetPtr());
    EXPECT_EQ(tcpLocal->GetAddress(), "127.0.0.1");
    EXPECT_NE(tcpLocal->GetPort(), 0);
    // The socket is connected now, so these fail because of its state and not because of their
    // arguments.
    EXPECT_THROW(client->Bind("", 0), InvalidStateException);
    EXPECT_THROW(client->SetReceiveBufferSize(1024), InvalidStateException);
    client->Close();
}

TEST(TCPSocketTest, RefusedConnectFails) {
    IoThreads io;
    Ref<TCPClientSocketAsio> client(new TCPClientSocketAsio(io.Service()));
    try {
        // Nothing listens on the port that FreePort returns, so the loopback refuses the
        // connection at once and no time-out is involved.
        client->Connect("127.0.0.1", FreePort());
        FAIL() << "connected to a closed port";
    } catch (const SystemException& e) {
        EXPECT_EQ(e.GetErrorNumber(), ECONNREFUSED);
        // The hint is only a part of the message, so it is searched for and not compared.
        EXPECT_NE(std::string(e.what()).find(GetErrorHint(ECONNREFUSED)),
                  std::string::npos);
    }
}

// Gives each test a client connected by the blocking Connect. The choice matters: an asynchronous
// connect applies the process-wide client record, and the tests would then start from its values.
// The raw handle is valid only until the client is closed.
class KeepAliveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port = FreePort();
        echo.emplace(io.Service(), "127.0.0.1", port);
        client = new TCPClientSocketAsio(io.Service());
        client->Connect("127.0.0.1", port);
        handle = client->GetIoObject()->GetNativeHandle();
    }
    // Also runs after a test that has closed the client itself, so a second Close must not throw.
    void TearDown() override {
        client->Close();
        echo.reset();
    }

    IoThreads io;
    uint16_t port = 0;
    // Optional because the server can only be built in SetUp, once the port is known.
    std::optional<EchoServer> echo;
    Ref<TCPClientSocketAsio> client;
    int handle = -1;
};

// Times are given in microseconds, but the kernel keeps whole seconds, so they are rounded up: 1
// us becomes 1 s, and 1000001 us becomes 2 s. The getters convert back from the kernel's value and
// then return 2000000, not the number that was set.
TEST_F(KeepAliveTest, TimesReadBackInSeconds) {
    const struct {
        int64_t setUs;
        int32_t seconds;
    } cases[] = {{1, 1}, {1000000, 1}, {1000001, 2}, {1500000, 2}, {7200000000, 7200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setUs);
        client->SetKeepAliveIdleTime(c.setUs);
        client->SetKeepAliveProbeTime(c.setUs);
        EXPECT_EQ(RawOption(handle, IPPROTO_TCP, TCP_KEEPIDLE), c.seconds);
        EXPECT_EQ(RawOption(handle, IPPROTO_TCP, TCP_KEEPINTVL), c.seconds);
        EXPECT_EQ(client->GetKeepAliveIdleTime(), int64_t{c.seconds} * 1000000);
        EXPECT_EQ(client->GetKeepAliveProbeTime(), int64_t{c.seconds} * 1000000);
    }
    client->EnableKeepAlive();
    EXPECT_TRUE(client->IsKeepAliveEnabled());
    EXPECT_EQ(RawOption(handle, SOL_SOCKET, SO_KEEPALIVE), 1);
    client->DisableKeepAlive();
    EXPECT_FALSE(client->IsKeepAliveEnabled());
    // The probe count is a plain number and goes through without conversion.
    client->SetKeepAliveProbeCount(5);
    EXPECT_EQ(RawOption(handle, IPPROTO_TCP, TCP_KEEPCNT), 5);
    EXPECT_EQ(client->GetKeepAliveProbeCount(), 5);
    // The Try forms tell by their result whether the system took the value.
    EXPECT_TRUE(client->TrySetKeepAliveProbeCount(6));
    EXPECT_TRUE(client->TrySetKeepAliveProbeTime(3000000));
    EXPECT_EQ(RawOption(handle, IPPROTO_TCP, TCP_KEEPINTVL), 3);
}

// Separates two kinds of refusal: a time that can't be converted to seconds is an invalid argument
// and never gets to the system, while one that converts but is out of the system's range is a
// system error.
TEST_F(KeepAliveTest, BadValues) {
    // The upper limit is that of a 32-bit count of seconds: 2147483648000000 us is 2147483648 s,
    // one more than an int32_t holds.
    const struct {
        int64_t us;
        const char* message;
    } refused[] = {{-1, "Negative values are not accepted"},
                   {2147483648000000, "Value too big"}};
    for (const auto& c : refused) {
        try {
            client->SetKeepAliveIdleTime(c.us);
            ADD_FAILURE() << c.us;
        } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Try covers refusals by the system only; a time that can't be converted still throws.
        EXPECT_THROW(client->TrySetKeepAliveProbeTime(c.us), InvalidArgumentException);
    }
    // Converted, then refused by the system.
    EXPECT_THROW(client->SetKeepAliveIdleTime(0), SystemException);
    // 2147483647 s just fits an int32_t, so the conversion passes and the refusal comes from the
    // system.
    EXPECT_THROW(client->SetKeepAliveIdleTime(2147483647000000), SystemException);
    // The same refused count in both forms: false from Try, an exception with the error number
    // from the other.
    EXPECT_FALSE(client->TrySetKeepAliveProbeCount(0));
    try {
        client->SetKeepAliveProbeCount(0);
        ADD_FAILURE();
    } catch (const SystemException& e) {
        EXPECT_EQ(e.GetErrorNumber(), EINVAL);
    }
}

// On a closed socket the plain calls throw an invalid argument, the Try forms return false
// although their values are good, and SetSockOpt returns -1 as the system call would.
TEST_F(KeepAliveTest, ClosedSocket) {
    client->Close();
    EXPECT_THROW(client->EnableKeepAlive(), InvalidArgumentException);
    EXPECT_THROW(client->GetKeepAliveIdleTime(), InvalidArgumentException);
    EXPECT_THROW(client->SetKeepAliveProbeCount(3), InvalidArgumentException);
    EXPECT_FALSE(client->TrySetKeepAliveProbeCount(3));
    EXPECT_FALSE(client->TrySetKeepAliveProbeTime(1000000));
    int32_t one = 1;
    EXPECT_EQ(client->SetSockOpt(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), -1);
}

// The process-wide records: the server's on every accepted connection, the
// client's only after an asynchronous connect.
TEST(KeepAliveSettingsTest, AppliedByRole) {
    IoThreads io;
    // The fields are the switch, the idle time, the time between probes and the probe count. The
    // two roles get different values, so a record applied to the wrong end shows. Both objects
    // come before the echo server, which is therefore closed before the old records return.
    KeepAliveRecord server(Service::ServerKeepAliveSettings, {true, 7000000, 3000000, 4});
    KeepAliveRecord client(Service::ClientKeepAliveSettings,
                           {true, 11000000, 2000000, 6});
    uint16_t port = FreePort();
    EchoServer echo(io.Service(), "127.0.0.1", port);

    // The blocking connect must leave keep-alive off, although the client record has it on.
    Ref<TCPClientSocketAsio> plain(new TCPClientSocketAsio(io.Service()));
    plain->Connect("127.0.0.1", port);
    EXPECT_EQ(
        RawOption(plain->GetIoObject()->GetNativeHandle(), SOL_SOCKET, SO_KEEPALIVE), 0);

    Ref<TCPClientSocketAsio> async(new TCPClientSocketAsio(io.Service()));
    OutcomeWaiter connected;
    async->AsyncConnect("127.0.0.1", port,
                        [&](TCPClientSocket*, Exception* e) { connected.Set(e); });
    // The options have to be in place by the time the callback runs, since the kernel is asked for
    // them right after.
    ASSERT_TRUE(connected.Get());
    int fd = async->GetIoObject()->GetNativeHandle();
    EXPECT_EQ(RawOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // The record's 11000000 us arrive in the kernel as 11 s, and its 2000000 us as 2 s.
    EXPECT_EQ(RawOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 11);
    EXPECT_EQ(RawOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(RawOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 6);

    // The accepted end of the last connection.
    Ref<Stream> accepted;
    // Allows about two seconds (1000 times 2 ms) for the accept to complete. Last may still give
    // the end that belongs to plain, so the right stream is known by its peer address, which must
    // be the local address of the asynchronous client.
    for (int i = 0; i < 1000; ++i) {
        accepted = echo.Last();
        Ref<BindingInfo> local, peer, mine, theirs;
        if (accepted && accepted->QueryBindingInfo(typeid(TCPBindingInfo), local, peer) &&
            async->QueryBindingInfo(typeid(TCPBindingInfo), mine, theirs) &&
            peer->ToString() == mine->ToString()) {
            break;
        }
        // Drops a stream that didn't match, so that a loop that runs out leaves null for the
        // assertion below.
        accepted = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_NE(accepted, nullptr);
    // The stream is held as a plain Stream; the keep-alive calls belong to another interface,
    // reached by a cast.
    auto* options = dynamic_cast<TCPNativeOptions*>(accepted.GetPtr());
    ASSERT_NE(options, nullptr);
    EXPECT_TRUE(options->IsKeepAliveEnabled());
    EXPECT_EQ(options->GetKeepAliveIdleTime(), 7000000);
    EXPECT_EQ(options->GetKeepAliveProbeTime(), 3000000);
    EXPECT_EQ(options->GetKeepAliveProbeCount(), 4);
    plain->Close();
    async->Close();
}

// All zero: keep-alive goes on, the idle time is refused and logged, and the
// rest is not tried.
TEST(KeepAliveSettingsTest, FailureIsLoggedNotThrown) {
    IoThreads io;
    uint16_t port = FreePort();
    EchoServer echo(io.Service(), "127.0.0.1", port);
    Ref<TCPClientSocketAsio> client(new TCPClientSocketAsio(io.Service()));
    client->Connect("127.0.0.1", port);
    LogCapture log;
    // Called directly with settings that are sure to fail. No exception may come out: the switch
    // stays on, and the failure is only found in the log.
    ApplyKeepAlive(client.GetPtr(), {true, 0, 0, 0}, "client");
    EXPECT_TRUE(client->IsKeepAliveEnabled());
    EXPECT_TRUE(log.Contains(
        "[client] TCP Keep-Alive configuration didn't apply: idleTime = 0 us, "
        "probeTime = 0 us, probeCount = 0 us,the exception was ("))
        << log.Get();
    client->Close();
    // An open socket would take these values, so the message is due to the close alone. It goes on
    // with the object's own text, of which nothing is matched.
    ApplyKeepAlive(client.GetPtr(), {true, 1000000, 1000000, 1}, "client");
    EXPECT_TRUE(
        log.Contains("[client] The TCP socket was closed or in an invalid state while "
                     "applying Keep-Alive native options on object "))
        << log.Get();
}

// Follows a resolver through its states: nothing to hand out before the lookup, one endpoint after
// it, and nothing again once that has been taken. Its text shows the state after "next:".
TEST(TCPAddressResolverTest, EndpointsAndText) {
    IoThreads io;
    Ref<TCPAddressResolver> connecting(
        new TCPAddressResolver("127.0.0.1", 80, false, io.Service()));
    Ref<TCPAddressResolver> listening(new TCPAddressResolver("", -1, true, io.Service()));
    EXPECT_EQ(connecting->GetFlags(), 0);
    EXPECT_EQ(listening->GetFlags(), AI_PASSIVE | AI_NUMERICSERV);
    std::string text = connecting->ToString();
    // The address of the object differs from run to run, so the text is checked in two parts
    // around it.
    EXPECT_EQ(text.rfind("<resolver p:0x", 0), 0u);
    EXPECT_EQ(text.substr(text.find(", '")), ", '127.0.0.1:80', next:(null)>");
    EXPECT_NE(listening->ToString().find("':-1', next:(null)>"), std::string::npos);

    Ref<StreamSocketObject> socket;
    // Asking before the lookup is no error; there is just no endpoint yet.
    EXPECT_FALSE(connecting->GetNextSocket(nullptr, socket));
    OutcomeWaiter resolved;
    connecting->AsyncResolve([&](const boost::system::error_code& e) {
        // The exception is a temporary that lasts until the end of this statement, so Set has to
        // take what it needs from it during the call.
        resolved.Set(e ? ErrorCodeToException(e).get() : nullptr);
    });
    auto r = resolved.Get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed);
    EXPECT_NE(connecting->ToString().find("next:<TCP '127.0.0.1 : 80'>>"),
              std::string::npos);
    Ref<TCPBindingInfoAsio> any(new TCPBindingInfoAsio({}));
    EXPECT_TRUE(connecting->GetNextSocket(any.GetPtr(), socket));
    // A numeric host yields a single endpoint, and the call before has used it up.
    EXPECT_FALSE(connecting->GetNextSocket(nullptr, socket));
    const std::type_info* type = nullptr;
    Ref<BindingInfo> local, peer;
    // The socket was never connected: the peer is the endpoint it is meant for, and the local
    // address is the binding that was passed in.
    socket->GetBindingInfo(type, local, peer);
    EXPECT_EQ(peer->ToString(), "<TCP '127.0.0.1 : 80'>");
    EXPECT_EQ(local->ToString(), "<TCP '0.0.0.0 : 0'>");
}

// A service that is no number fails the lookup without any name server.
TEST(TCPAddressResolverTest, LookupFailuresAreLoggedAndReported) {
    IoThreads io;
    LogCapture log;
    Ref<TCPAddressResolver> resolver(new TCPAddressResolver("", -1, true, io.Service()));
    // The resolver lets Boost's own exception through. Only the server socket, at the end of this
    // test, turns the same failure into a SystemException.
    EXPECT_THROW(resolver->Resolve(), boost::system::system_error);
    EXPECT_TRUE(log.Contains("Failed to resolve address; <resolver p:0x")) << log.Get();
    EXPECT_TRUE(log.Contains(", async: false, duration: ")) << log.Get();

    OutcomeWaiter resolved;
    // The asynchronous form hands the failure to the callback. Using the same resolver also shows
    // that one failed lookup doesn't prevent another.
    resolver->AsyncResolve([&](const boost::system::error_code& e) {
        resolved.Set(e ? ErrorCodeToException(e).get() : nullptr);
    });
    auto r = resolved.Get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->failed);
    EXPECT_TRUE(log.Contains(", async: true, duration: ")) << log.Get();

    Ref<TCPServerSocketAsio> server(new TCPServerSocketAsio(io.Service()));
    EXPECT_THROW(server->Listen("", -1), SystemException);
}

// A second close fails to shut down, because the connection is gone, but this is only logged, and
// the close itself counts as no failure. The other half gives an acceptor a socket that already
// has a descriptor.
TEST(TCPSocketObjectTest, CloseTwiceAndAcceptIntoAnOpenSocket) {
    IoThreads io;
    auto pair = ConnectPair(io);
    LogCapture log;
    pair.client->Close();
    EXPECT_FALSE(log.Contains("Failed to shutdown socket"));
    pair.client->Close();
    EXPECT_TRUE(log.Contains("Failed to shutdown socket; <io_obj")) << log.Get();
    EXPECT_FALSE(log.Contains("Failed to close IO stream"));
    pair.server->Close();

    // Port 0 lets the system choose one; no client needs to know it.
    boost::asio::ip::tcp::endpoint any(boost::asio::ip::address_v4::loopback(), 0);
    Ref<TCPAcceptorObjectAsio> acceptor(new TCPAcceptorObjectAsio(io.Context(), any));
    acceptor->Open();
    acceptor->BindAndListen();
    Ref<TCPSocketObjectAsio> open(new TCPSocketObjectAsio(io.Context(), any, any));
    open->Open();
    std::promise<boost::system::error_code> accepted;
    // Boost refuses to accept into an open socket without waiting for a connection. That is why
    // the future below becomes ready although nobody ever connects.
    acceptor->AsyncAccept(open.GetPtr(), [&](const boost::system::error_code& e) {
        accepted.set_value(e);
    });
    EXPECT_EQ(accepted.get_future().get(), boost::asio::error::already_open);
    open->Close();
    acceptor->Close();
}

// Whether the server end waits for its peer, step by step on a context that
// only the test runs: the completions of reads and waits stay pending until
// it does, as they do on a loaded machine, and a read may take the bytes
// already there before its completion runs.
TEST(TCPSocketObjectTest, WaitsForItsPeerOnlyWithAllThatCameTaken) {
    using boost::asio::ip::tcp;
    boost::asio::io_context context;
    // The listener and the client are plain Boost sockets, so the server end is the only object
    // under test.
    tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    Ref<TCPSocketObjectAsio> server(new TCPSocketObjectAsio(context, tcp::v4()));
    // Accepts into the object's own socket, which must not be open before; its handle exists only
    // from here on.
    acceptor.accept(server->GetSocket());
    const int handle = server->GetNativeHandle();

    char buffer[64];
    int completions = 0;
    auto read = [&] {
        server->AsyncReadSome(MutableBuffer(buffer, sizeof buffer),
                              [&](const boost::system::error_code&, size_t) { ++completions; });
    };
    // Sends and waits until the system has it all.
    auto send = [&](const std::string& bytes) {
        // A write that has returned may not have reached the other socket yet, so this polls the
        // kernel's count of received bytes for about a second. Reading to find out would change
        // the state under test. When "defg" is sent, the count must rise by exactly 4.
        uint64_t before = 0, now = 0;
        ASSERT_TRUE(GetTcpBytesReceived(handle, before));
        boost::asio::write(client, boost::asio::buffer(bytes));
        for (int i = 0; i < 1000 && GetTcpBytesReceived(handle, now) &&
                        now < before + bytes.size();
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(before + bytes.size(), now);
    };
    auto run = [&] {
        // A context that has run out of work stays stopped, and poll would then do nothing, hence
        // the restart each time. Poll runs what is ready and doesn't wait for more.
        context.restart();
        context.poll();
    };
    // Each step builds on the state left by the one before, so their order matters. The answer is
    // true only while a read or a wait has been started and has got nothing yet, with no byte
    // lying untaken. The completions add up: one wait and two reads make 3, and the read of the
    // last step is still pending.
    const struct {
        const char* step;
        std::function<void()> act;
        bool waits;
        int completions;  // run so far
    } steps[] = {
        {"nothing asked", [] {}, false, 0},
        {"a wait for readability, nothing sent",
         [&] { server->AsyncWaitReadable([&](const boost::system::error_code&) { ++completions; }); },
         true, 0},
        {"bytes came, the wait not over", [&] { send("abc"); }, false, 0},
        {"the wait over", run, false, 1},
        {"a read took them, its completion pending", read, false, 1},
        {"that read completed", run, false, 2},
        {"a read with nothing there", read, true, 2},
        {"bytes came, the read not over", [&] { send("defg"); }, false, 2},
        {"that read completed", run, false, 3},
        {"bytes came, taken without waiting",
         [&] {
             // Takes both bytes with no read pending, so the count of completions stays as it was
             // and nothing waits.
             send("hi");
             boost::system::error_code error;
             server->TryReadSome(MutableBuffer(buffer, sizeof buffer), error);
             EXPECT_FALSE(error);
         },
         false, 3},
        {"a read with nothing there", read, true, 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.act();
        EXPECT_EQ(s.waits, server->MayWaitForPeer());
        EXPECT_EQ(s.completions, completions);
    }
    // Ends the read left pending by the last step. Its completion refers to locals of this test,
    // so it is run here, while they still exist.
    server->Close();
    run();
}

// An accepted socket takes a peer's urgent byte in the stream, from its
// birth: reads return every byte that came, so once they are taken the next
// read waits for the peer, as after bytes sent plainly.
TEST(TCPSocketObjectTest, UrgentBytesAreReadInTheStream) {
    IoThreads io;
    auto pair = ConnectPair(io);
    const int handle = pair.server->GetNativeHandle();
    int urgentInline = 0;
    socklen_t length = sizeof urgentInline;
    // Asked before any data is sent: the option has to be there from the accept on, not from the
    // first read.
    ASSERT_EQ(0, ::getsockopt(handle, SOL_SOCKET, SO_OOBINLINE, &urgentInline, &length));
    EXPECT_EQ(1, urgentInline);

    const int client = pair.client->GetNativeHandle();
    ASSERT_EQ(2, ::send(client, "ab", 2, 0));
    // Without the inline option the kernel would keep this byte out of the stream. Its count of
    // received bytes would say 5 while reads returned only 4, and the two would never agree again.
    ASSERT_EQ(1, ::send(client, "u", 1, MSG_OOB));
    ASSERT_EQ(2, ::send(client, "cd", 2, 0));
    uint64_t came = 0;
    for (int i = 0; i < 1000 && GetTcpBytesReceived(handle, came) && came < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(5u, came);
    // A read stops short of the urgent byte: as many as it takes.
    std::string got;
    char buffer[16];
    boost::system::error_code error;
    for (size_t n; (n = pair.server->TryReadSome(MutableBuffer(buffer, sizeof buffer), error)) > 0;)
        got.append(buffer, n);
    // Tells a stream that has been emptied from one that was closed or failed, since either would
    // end the loop.
    EXPECT_EQ(boost::asio::error::would_block, error);
    EXPECT_EQ("abucd", got);

    std::promise<void> done;
    // All five bytes have been taken, so this read finds nothing and stays pending until the peer
    // closes.
    pair.server->AsyncReadSome(MutableBuffer(buffer, sizeof buffer),
                               [&](const boost::system::error_code&, size_t) { done.set_value(); });
    EXPECT_TRUE(pair.server->MayWaitForPeer());
    pair.client->Close();
    // The completion uses the buffer and the promise, so the test can't go on to its end before it
    // has run.
    done.get_future().wait();
    pair.server->Close();
}

// One thread reads as bytes come, another sends them in pieces, a third
// asks whether the reader waits for its peer: whenever it does, the reader
// has had every byte that had come before the question.
TEST(TCPSocketObjectTest, WaitingForThePeerWhileReadsRace) {
    IoThreads io;
    auto pair = ConnectPair(io);
    const int handle = pair.server->GetNativeHandle();
    // 700 times 3000 makes 2100000 bytes. A read takes up to 1500, so reads and pieces don't line
    // up: one read can hold two pieces and the first 100 bytes of a third.
    constexpr size_t kPiece = 700, kTotal = kPiece * 3000;
    std::atomic<uint64_t> handled{0};
    // Keeps a chain of reads going. The pending completion holds the shared_ptr, so the reader and
    // its buffer live as long as a read may write to them.
    struct Reader {
        Ref<TCPSocketObjectAsio> server;
        std::atomic<uint64_t>* handled;
        char buffer[1500];
        void Next(const std::shared_ptr<Reader>& self) {
            server->AsyncReadSome(MutableBuffer(buffer, sizeof buffer),
                                  [self](const boost::system::error_code& error, size_t n) {
                                      // Ends the chain when a socket closes. It must not touch
                                      // handled here: that is a local of the test and may be gone
                                      // when the last completion runs.
                                      if (error) return;
                                      *self->handled += n;
                                      // Comes after the bytes have been added, so whenever a read
                                      // is waiting, handled covers all that earlier reads
                                      // returned.
                                      self->Next(self);
                                  });
        }
    };
    auto reader = std::make_shared<Reader>();
    reader->server = pair.server;
    reader->handled = &handled;
    reader->Next(reader);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        std::string piece(kPiece, 'p');
        for (size_t total = 0; total < kTotal; total += piece.size()) {
            pair.client->Write(ConstBuffer(piece.data(), piece.size()));
            if (total % 7 == 0) std::this_thread::yield();
        }
        sent = true;
    });
    // Counted, not asserted: the sender is joined before the test may end.
    size_t unread = 0, uncounted = 0;
    // A lost byte would keep the loop from ending; the deadline turns this into a failed
    // comparison.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!sent || handled < kTotal) && std::chrono::steady_clock::now() < end) {
        uint64_t came = 0;
        if (!GetTcpBytesReceived(handle, came)) {
            // Without the count, came would stay 0 and the check would pass for no reason, so the
            // round is skipped and counted as a failure of its own.
            ++uncounted;
            continue;
        }
        // The order is what makes the check valid: first the count of bytes that came, then the
        // question, then handled. With came at 1400 and handled at 700, the answer "waiting" is
        // wrong. Asked the other way round, bytes that came after the answer would look unread.
        if (pair.server->MayWaitForPeer() && came > handled.load()) ++unread;
    }
    sender.join();
    EXPECT_EQ(0u, uncounted);
    EXPECT_EQ(0u, unread) << "questions answered waiting with bytes unread";
    EXPECT_EQ(kTotal, handled.load());
    // All read, the next read waits.
    bool waits = false;
    // The total is reached inside a completion, a moment before that completion starts the next
    // read, so the answer may need some time to change.
    for (int i = 0; i < 1000 && !(waits = pair.server->MayWaitForPeer()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(waits);
    pair.client->Close();
    pair.server->Close();
}

TEST(TCPAddressResolverTest, LocalhostGivesLoopbackInOrder) {
    IoThreads io;
    Ref<LocalhostTcpAddressResolver> resolver(
        new LocalhostTcpAddressResolver(8182, io.Service()));
    resolver->Resolve();
    std::vector<std::pair<std::string, int32_t>> seen;
    Ref<SocketAcceptorObject> acceptor;
    SocketFactory factory;
    int32_t rank = 0;
    // Each call hands out one endpoint as an acceptor, with its rank and a factory for sockets to
    // accept into, until none is left.
    while (resolver->GetNextAcceptor(acceptor, factory, rank)) {
        Ref<BindingInfo> info;
        acceptor->GetBindingInfo(info);
        seen.emplace_back(info->ToString(), rank);
        Ref<StreamSocketObject> socket;
        factory(socket);
        EXPECT_NE(socket, nullptr);
    }
    ASSERT_FALSE(seen.empty());
    // The IPv4 loopback comes first with rank 1. Where the machine has an IPv6 one too, it comes
    // last with rank 10.
    EXPECT_EQ(seen.front(), std::make_pair(std::string("<TCP '127.0.0.1 : 8182'>"), 1));
    if (seen.size() > 1) {
        EXPECT_EQ(seen.back(), std::make_pair(std::string("<TCP '::1 : 8182'>"), 10));
    }
    EXPECT_NE(resolver->ToString().find("'localhost:8182', next:(null)>"),
              std::string::npos);

    LocalhostTcpAddressResolver::EndpointOrder less;
    using boost::asio::ip::make_address;
    boost::asio::ip::tcp::endpoint v4a(make_address("127.0.0.2"), 1),
        v4b(make_address("127.0.0.10"), 1), v6(make_address("::1"), 1);
    EXPECT_TRUE(less(v4a, v4b));
    EXPECT_TRUE(less(v4b, v6));
    EXPECT_FALSE(less(v6, v4a));
}

}  // namespace
}  // namespace Quillet::System
