/*
 * Tests the listening side of TCP: failures to bind, what the server reports about its address,
 * and how connections reach callbacks. The server under test works on the threads of the fixture's
 * io, while the far side uses plain blocking sockets on a second context that no thread runs.
 * Outcomes cross from the io threads to the test thread through an OutcomeWaiter. Most tests
 * listen on a loopback port, dial it and accept; the queueing test uses a server that counts
 * connections, so that it knows when one has arrived without a callback.
 */
#include "quillet/asio/TCPSocket.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <string>
#include <thread>

#include "quillet/asio/TCPAddressResolver.h"
#include "quillet/asio/test/IoTestUtil.h"

namespace Quillet::System {
namespace {

using namespace Test;
using boost::asio::ip::tcp;

class TCPServerSocketTest : public ::testing::Test {
  protected:
    // Runs even when a failed ASSERT left the test early. Close therefore also meets servers that
    // never listened or were closed by the test.
    void TearDown() override {
        if (server) server->Close();
    }

    // Turns one asynchronous accept into a blocking call. The stream is stored before the outcome
    // is set, so it is in place once Get returns; the result is empty if no callback came in time.
    std::optional<Outcome> AcceptOne(Ref<Stream>& out) {
        OutcomeWaiter done;
        server->AsyncAccept([&](ServerSocket*, Exception* e, Stream* s) {
            out = s;
            done.Set(e);
        });
        return done.Get();
    }

    // Takes a numeric address only, and throws if the connection fails. It returns once the kernel
    // has connected, which may be before the server accepts.
    tcp::socket Dial(const std::string& address, uint16_t port) {
        tcp::socket client(raw);
        client.connect(tcp::endpoint(boost::asio::ip::make_address(address), port));
        return client;
    }

    IoThreads io;
    boost::asio::io_context raw;  // plain sockets of the far side
    // Declared after io, whose service it uses, and so destroyed before it.
    Ref<TCPServerSocketAsio> server{new TCPServerSocketAsio(io.Service())};
};

TEST_F(TCPServerSocketTest, AddressInUseIsAResourceInUseException) {
    uint16_t port = FreePort();
    tcp::acceptor taken(raw, tcp::endpoint(boost::asio::ip::address_v4::any(), port));
    try {
        server->Listen("127.0.0.1", port);
        FAIL() << "listen on a port in use";
    } catch (const ResourceInUseException& e) {
        std::string text = e.what();
        EXPECT_EQ(text.rfind("<acceptor p:0x", 0), 0u) << text;
        std::string tail = "<TCP '127.0.0.1 : " + std::to_string(port) + "'>>";
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    }
}

// The wildcard endpoints of both families: one in use fails the whole
// listen, and the endpoint opened before it is let go again.
TEST_F(TCPServerSocketTest, AddressInUseEvenWhenAnotherEndpointCouldOpen) {
    if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6";
    // The system picks the taken port: one picked free and bound later may
    // be another process's by then.
    tcp::acceptor taken(raw, tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    const uint16_t port = taken.local_endpoint().port();
    EXPECT_THROW(server->Listen("", port), ResourceInUseException);
    tcp::acceptor v6(raw, tcp::v6());
    // Without this option the IPv6 wildcard would claim the IPv4 side as well and collide with the
    // acceptor above. With it, the bind fails only if the server still holds its IPv6 endpoint.
    v6.set_option(boost::asio::ip::v6_only(true));
    EXPECT_NO_THROW(v6.bind(tcp::endpoint(boost::asio::ip::address_v6::any(), port)));
}

TEST_F(TCPServerSocketTest, ListenOnceAndBindingInfo) {
    Ref<TCPBindingInfo> info;
    server->GetBindingInfo(info);
    EXPECT_EQ(info, nullptr);
    // Before listening, this call reports success while the buffer size setter throws.
    EXPECT_EQ(server->SetSockOpt(SOL_SOCKET, SO_KEEPALIVE, "\1\0\0\0", 4), 0);
    // The inner handler checks the message and throws again, so that the outer macro can still
    // check the type.
    EXPECT_THROW(
        try {
            server->SetReceiveBufferSize(4096);
        } catch (const InvalidStateException& e) {
            EXPECT_STREQ(e.what(), "TCP server socket not bound");
            throw;
        },
        InvalidStateException);

    uint16_t port = FreePort();
    server->Listen("LOCALHOST",
                   port);  // the loopback resolver, not the system's wildcard
    EXPECT_THROW(server->Listen("127.0.0.1", port + 1), AlreadyInitializedException);
    server->GetBindingInfo(info);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetPort(), port);
    // The name may resolve to the loopback address of either family.
    EXPECT_TRUE(info->GetAddress() == "127.0.0.1" || info->GetAddress() == "::1")
        << info->GetAddress();
    EXPECT_NO_THROW(server->SetSendBufferSize(65536));
    int32_t one = 1;
    EXPECT_EQ(server->SetSockOpt(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
    // Once the server is bound, an option that the system refuses comes back as -1, not as an
    // exception.
    EXPECT_EQ(server->SetSockOpt(SOL_SOCKET, 0x7fff, &one, sizeof one), -1);
}

// Port 0 leaves the choice to the system; the binding info tells which one
// it took, and that is where connections arrive.
TEST_F(TCPServerSocketTest, PortZeroReportsTheBoundPort) {
    server->Listen("127.0.0.1", 0);
    Ref<TCPBindingInfo> info;
    server->GetBindingInfo(info);
    ASSERT_NE(info, nullptr);
    const int32_t port = info->GetPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(info->GetAddress(), "127.0.0.1");
    EXPECT_EQ(info->ToString(), "<TCP '127.0.0.1 : " + std::to_string(port) + "'>");

    // Dialing before accepting works because the listening socket's backlog holds the connection.
    tcp::socket client = Dial("127.0.0.1", static_cast<uint16_t>(port));
    Ref<Stream> accepted;
    std::optional<Outcome> outcome = AcceptOne(accepted);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->failed) << outcome->message;
    ASSERT_NE(accepted, nullptr);
    Ref<BindingInfo> local, peer;
    ASSERT_TRUE(accepted->QueryBindingInfo(typeid(TCPBindingInfo), local, peer));
    EXPECT_EQ(local->ToString(), info->ToString());
    accepted->Close();
}

// Counts the connections its acceptors completed.
class CountingServer final : public GenericServerSocket {
  public:
    using GenericServerSocket::GenericServerSocket;
    void CreateStream(StreamSocketObject* socket, IoService* service,
                      Ref<Stream>& out) override {
        // The count rises only after the base class has made the stream. It includes connections
        // that no callback has received yet.
        GenericServerSocket::CreateStream(socket, service, out);
        made.fetch_add(1);
    }
    // Polls for at least 5 seconds before giving up. The count is a running total since
    // construction, not the number of new connections.
    bool WaitFor(int count) {
        for (int i = 0; i < 5000 && made.load() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return made.load() >= count;
    }
    // Raised on the io threads and read by the test thread, hence atomic.
    std::atomic<int> made{0};
};

// Two listeners: one AsyncAccept starts both; the second connection waits in
// the queue for the next AsyncAccept; a close ends what is still queued.
TEST_F(TCPServerSocketTest, ConnectionsQueueAcrossAcceptors) {
    if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6";
    uint16_t port = FreePort();
    Ref<CountingServer> generic(new CountingServer(io.Service()));
    Ref<TCPAddressResolver> wildcard(
        new TCPAddressResolver("", port, true, io.Service()));
    generic->Listen(wildcard.GetPtr());
    std::string text = generic->ToString();
    EXPECT_EQ(text.rfind("<server <acceptor", 0), 0u) << text;
    // A separator follows the last acceptor too.
    EXPECT_EQ(text.substr(text.size() - 3), ", >") << text;
    Ref<BindingInfo> preferred;
    generic->GetPreferredAcceptorBindingInfo(preferred);
    EXPECT_EQ(dynamic_cast<TCPBindingInfo*>(preferred.GetPtr())->GetAddress(), "::");

    auto accept = [&](Ref<Stream>& out) {
        OutcomeWaiter done;
        generic->AsyncAccept([&](GenericServerSocket*, Exception* e, Stream* s) {
            out = s;
            done.Set(e);
        });
        return done.Get();
    };
    Ref<Stream> first, second, third;
    OutcomeWaiter firstDone;
    // Started by hand rather than through the helper, which would block before anything has
    // dialed.
    generic->AsyncAccept([&](GenericServerSocket*, Exception* e, Stream* s) {
        first = s;
        firstDone.Set(e);
    });
    tcp::socket a = Dial("127.0.0.1", port);
    ASSERT_TRUE(firstDone.Get());
    // The IPv6 listener was started by the same AsyncAccept, but its callback has already gone to
    // a, so this connection has no taker yet.
    tcp::socket b = Dial("::1", port);
    ASSERT_TRUE(generic->WaitFor(2));         // b is queued
    tcp::socket c = Dial("127.0.0.1", port);  // no accept outstanding there: the backlog

    auto r = accept(second);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed) << r->message;
    ASSERT_NE(second, nullptr);
    // Shows that the queued connection was handed out and not c: the byte written to the accepted
    // stream arrives at b.
    second->Write("2", 1);
    char byte = 0;
    boost::asio::read(b, boost::asio::buffer(&byte, 1));
    EXPECT_EQ(byte, '2');

    // The next accept restarts both listeners: c is taken, d gets queued.
    ASSERT_TRUE(accept(third));
    tcp::socket d = Dial("::1", port);
    // The total is now a, b, c and d. Waiting for it makes sure that d is in the server's queue,
    // not just in the kernel's, when Close runs.
    ASSERT_TRUE(generic->WaitFor(4));
    generic->Close();
    boost::system::error_code error;
    boost::asio::read(d, boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::eof);
    // Streams already handed out are closed separately from the server.
    first->Close();
    second->Close();
    third->Close();
}

TEST_F(TCPServerSocketTest, CloseFailsThePendingAcceptAndLaterOnes) {
    server->Listen("127.0.0.1", FreePort());
    OutcomeWaiter pending;
    // Nobody dials in this test, so this accept stays outstanding until Close.
    server->AsyncAccept([&](ServerSocket*, Exception* e, Stream*) { pending.Set(e); });
    OutcomeWaiter second;
    server->AsyncAccept([&](ServerSocket*, Exception* e, Stream*) { second.Set(e); });
    auto s = second.Get();
    ASSERT_TRUE(s);
    // A second accept is refused while one is outstanding, and the first one stays in place.
    EXPECT_EQ(s->type, "Quillet::InProgressException");

    server->Close();
    auto r = pending.Get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::CanceledException");
    EXPECT_EQ(r->message, "Operation was canceled");
    Ref<Stream> none;
    auto late = AcceptOne(none);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->type, "Quillet::InvalidStateException");
    // A failed accept passes a null stream to its callback.
    EXPECT_EQ(none, nullptr);
}

TEST_F(TCPServerSocketTest, AcceptedStreamEndsAtThePeersClose) {
    uint16_t port = FreePort();
    server->Listen("127.0.0.1", port);
    OutcomeWaiter done;
    Ref<Stream> accepted;
    // Accept blocks, so it gets a thread of its own. Listen has already returned, so the dial
    // below finds an open port whichever thread runs first.
    std::thread acceptor([&] {
        try {
            server->Accept(accepted);
            done.Set(nullptr);
        } catch (const Exception& e) {
            done.Set(&e);
        }
    });
    tcp::socket client = Dial("127.0.0.1", port);
    ASSERT_TRUE(done.Get());
    acceptor.join();
    // The wait above shows only that Accept ended; a null stream here would reveal that it threw.
    ASSERT_NE(accepted, nullptr);
    boost::asio::write(client, boost::asio::buffer("abc", 3));
    client.close();
    std::string got;
    char buffer[8];
    // Bytes sent before the close are delivered first; then Read returns 0 and ends the loop.
    for (int n; (n = accepted->Read(buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    EXPECT_EQ(got, "abc");
    Ref<BindingInfo> local, peer;
    ASSERT_TRUE(accepted->QueryBindingInfo(typeid(TCPBindingInfo), local, peer));
    EXPECT_EQ(local->ToString(), "<TCP '127.0.0.1 : " + std::to_string(port) + "'>");
    accepted->Close();
}

}  // namespace
}  // namespace Quillet::System
