// TLS streams of this system on both ends of loopback connections: the peer
// verification table, client certificates present, absent and renegotiated,
// echo, the end of a stream whose peer left without close-notify, and
// handshake time-outs against a silent peer.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <thread>
#include <vector>

#include "quillet/asio/TCPSocket.h"
#include "quillet/ssl/SSLVerifyException.h"
#include "quillet/ssl/test/SslTestUtil.h"

namespace Quillet::Ssl::Test {
namespace {

// Each char goes through unsigned char because tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

class HandshakeTest : public ::testing::Test {
  protected:
    // One Pki serves all tests of a suite. SilentPeerTest inherits both functions, so its suite
    // makes and deletes a Pki of its own through the same pointer; suites run one after the other,
    // so the two never overlap.
    static void SetUpTestSuite() { pki = new Pki(); }
    static void TearDownTestSuite() { delete pki; }

    static Pki* pki;
    // Built anew for each test and destroyed after the locals of the test body, so a test drops
    // its streams and contexts while the I/O service still exists.
    IoThreads io{2};
};

Pki* HandshakeTest::pki = nullptr;

// The client trusts the CA; the server presents the named certificate.
TEST_F(HandshakeTest, VerificationTable) {
    // The arguments are the certificate to present (empty for none), whether the CA is trusted,
    // and whether the peer is asked for a certificate.
    Ref<SSLContext> clientContext = pki->Context("", true, false);
    const std::string selfPrint = pki->Certificate("self")->GetThumbprint();
    // A pin may be given in the default digest or in SHA-256. The table has a row for each, and
    // both must be accepted.
    const std::string serverPrint256 =
        pki->Certificate("server")->GetThumbprint("sha256");
    // The flags separate two ways of being accepted. A matching pin lets even a self-signed
    // certificate with the wrong name in, but leaves both flags false. The CA with a SHA-256 pin
    // gives trusted without verified, since no name was checked. In rows with a problem the flags
    // are not read.
    const struct {
        const char* name;
        const char* serverCertificate;
        std::string peerName;
        std::string thumbprint;
        const char* problem;  // null: accepted
        bool verified;        // accepted by chain and name
        bool trusted;         // the chain, version and key usage passed
    } cases[] = {
        {"pinned self-signed", "self", "", selfPrint, nullptr, false, false},
        {"pinned self-signed, lower case", "self", "", Lower(selfPrint), nullptr, false,
         false},
        {"pinned self-signed, wrong name", "self", "elsewhere", selfPrint, nullptr, false,
         false},
        {"self-signed by name only", "self", "localhost", "", "self-signed certificate",
         false, false},
        {"CA plus name", "server", "localhost", "", nullptr, true, true},
        {"CA plus address", "server", "127.0.0.1", "", nullptr, true, true},
        {"CA plus SHA-256 pin", "server", "", serverPrint256, nullptr, false, true},
        {"CA, name mismatch", "server", "other.example", "",
         "Host name does not match the subject name(s) in certificate.", false, false},
        {"CA, no extended key usage", "noeku", "localhost", "", nullptr, true, true},
        {"CA, client-only key usage", "clientonly", "localhost", "",
         "Invalid certificate usage. Non server auth key usage.", false, false},
        {"wrong pin, untrusted", "self", "", std::string(59, 'A'),
         "self-signed certificate", false, false},
    };
    // The client context is shared by all rows while the server context and the connection are
    // new. Expected name and pin therefore belong to the single handshake and must not stick to
    // the context.
    for (const auto& c : cases) {
        Ref<SSLContext> serverContext = pki->Context(c.serverCertificate, false, false);
        TlsPair pair = MakeTlsPair(io, clientContext.GetPtr(), serverContext.GetPtr());
        // Handshake runs both ends and returns the client's failure text, which is empty on
        // success.
        std::string failure = Handshake(pair, c.peerName, c.thumbprint);
        if (c.problem == nullptr) {
            EXPECT_EQ(failure, "") << c.name;
            Ref<System::SSLBindingInfo> peer = PeerInfo(pair.client.GetPtr());
            // The lines below dereference peer, so a null one has to end the test here.
            ASSERT_TRUE(peer) << c.name;
            EXPECT_EQ(peer->IsVerified(), c.verified) << c.name;
            EXPECT_EQ(peer->IsTrusted(), c.trusted) << c.name;
            // The error text must be empty only where chain and name both passed. For a row
            // accepted by its pin, nothing is claimed about the text.
            if (c.verified) {
                EXPECT_EQ(peer->GetVerifyErrors(), "") << c.name;
            }
            // The accepted rows use three different certificates with this same subject, so the
            // comparison with the row's own certificate below is what tells them apart.
            EXPECT_EQ(peer->GetSubjectName(), "/CN=localhost") << c.name;
            EXPECT_TRUE(peer->GetCertificate()->Equals(
                pki->Certificate(c.serverCertificate).GetPtr()))
                << c.name;
        } else {
            // The problem is looked for inside the text, because the message also holds the
            // parameters and may list further problems.
            EXPECT_NE(failure.find(c.problem), std::string::npos)
                << c.name << ": " << failure;
            // The report repeats what was presented and what was expected, with an empty field
            // where the caller gave nothing. For the name mismatch row, ExpectedThumbprint is
            // followed directly by the line break and ExpectedPeerName by other.example.
            EXPECT_NE(
                failure.find("SSL Exception: Verification parameters:\nPeerThumbprint: " +
                             pki->Certificate(c.serverCertificate)->GetThumbprint() +
                             "\nExpectedThumbprint: " + c.thumbprint +
                             "\nExpectedPeerName: " + c.peerName +
                             "\nThe remote host certificate has these problems:\n\n* "),
                std::string::npos)
                << c.name << ": " << failure;
        }
    }
}

TEST_F(HandshakeTest, RefusalCarriesTheReport) {
    Ref<SSLContext> serverContext = pki->Context("self", false, false);
    Ref<SSLContext> clientContext = pki->Context("", true, false);
    TlsPair pair = MakeTlsPair(io, clientContext.GetPtr(), serverContext.GetPtr());
    OutcomeWaiter server;
    // The server side has to be under way without blocking this thread, since the client can judge
    // a certificate only after the server has sent it.
    pair.server->AsyncServerHandshake([&server](Exception* e) { server.Set(e); });
    // Nothing expected at all: no server can be accepted.
    std::shared_ptr<Exception> refusal;
    OutcomeWaiter done;
    pair.client->AsyncClientHandshake("", "", [&](Exception* e) {
        // The clone outlives the callback and keeps the dynamic type that the cast below depends
        // on. It is stored before done is set, so the waiting thread finds it complete.
        if (e) refusal.reset(e->Clone());
        done.Set(e);
    });
    // This checks only that the callback came. Whether it brought the right failure is left to the
    // cast, which also yields null when there was no exception.
    ASSERT_TRUE(done.Get());
    auto* verify = dynamic_cast<SSLVerifyException*>(refusal.get());
    ASSERT_NE(verify, nullptr) << (refusal ? refusal->what() : "no failure");
    EXPECT_TRUE(verify->IsSelfSigned());
    EXPECT_EQ(verify->GetPeerThumbprint(), pki->Certificate("self")->GetThumbprint());
    // The certificate travels inside the exception, so a caller can show or pin it after the
    // handshake has already failed.
    ASSERT_NE(GetPeerCertificate(*verify), nullptr);
    EXPECT_TRUE(GetPeerCertificate(*verify)->Equals(pki->Certificate("self").GetPtr()));
    EXPECT_NE(verify->GetProblemBits(), 0u);
    // The server's callback refers to the local waiter. Closing the client lets the server's
    // handshake end, and Get waits for that callback before the waiter goes out of scope.
    pair.client->Close();
    server.Get();
}

// Contexts made after the process-wide CA file was stored trust it.
TEST_F(HandshakeTest, ProcessWideCaFile) {
    // The setting acts when a context is made. It is cleared again right after the client context
    // exists, so that neither the server context nor later tests pick it up, and the handshake
    // shows that the client context keeps the trust it started with.
    SetCAFileAndPath(*pki / "ca.pem", "");
    Ref<SSLContext> clientContext = pki->Context("", false, false);
    SetCAFileAndPath("", "");
    Ref<SSLContext> serverContext = pki->Context("server", false, false);
    TlsPair pair = MakeTlsPair(io, clientContext.GetPtr(), serverContext.GetPtr());
    EXPECT_EQ(Handshake(pair, "localhost", ""), "");
    Ref<System::SSLBindingInfo> peer = PeerInfo(pair.client.GetPtr());
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->IsVerified());
}

TEST_F(HandshakeTest, ClientHandshakeNeedsSomethingToExpect) {
    Ref<SSLContext> context = pki->Context("server", true, false);
    TlsPair pair = MakeTlsPair(io, context.GetPtr(), context.GetPtr());
    try {
        // No server handshake was started, so the missing expectation has to be noticed before
        // waiting for the peer. Otherwise this call would sit until its time-out and throw
        // something else.
        pair.client->ClientHandshake("", "");
        FAIL();
    } catch (const InvalidArgumentException& e) {
        EXPECT_STREQ(e.what(), "SSL client handshake: missing peerName or thumbprint");
    }
}

// The server's view of the client: no request, a request answered with a
// certificate, and a request without one.
TEST_F(HandshakeTest, ClientCertificates) {
    const struct {
        const char* name;
        bool request;
        const char* clientStore;
    } cases[] = {
        {"not requested", false, "client"},
        {"requested and given", true, "client"},
        {"requested, none given", true, ""},
    };
    for (const auto& c : cases) {
        // Only the request differs on the server side. The client context offers the same name and
        // CA trust whether or not it is asked.
        Ref<SSLContext> serverContext = pki->Context("server", true, c.request);
        Ref<SSLContext> clientContext = pki->Context(c.clientStore, true, true);
        TlsPair pair = MakeTlsPair(io, clientContext.GetPtr(), serverContext.GetPtr());
        Outcome server;
        // The return value speaks for the client and the last argument receives the server's
        // outcome. Both must succeed in all three rows: a client that answers the request without
        // a certificate is not turned away.
        EXPECT_EQ(Handshake(pair, "localhost", "", &server), "") << c.name;
        EXPECT_FALSE(server.failed) << c.name << ": " << server.message;
        Ref<System::SSLBindingInfo> peer = PeerInfo(pair.server.GetPtr());
        // A certificate is expected only when it was asked for and the client has one. The third
        // row has a request but an empty name, whose first character is the terminator, so given
        // is false.
        bool given = c.request && c.clientStore[0] != '\0';
        // PeerInfo yields null when the other end presented no certificate, so the reference
        // itself tells whether one came.
        EXPECT_EQ(static_cast<bool>(peer), given) << c.name;
        if (given) {
            EXPECT_EQ(peer->GetThumbprint(), pki->Certificate("client")->GetThumbprint());
            EXPECT_EQ(peer->GetSubjectName(), "/CN=qel-client");
            // No expected name on the server side: never verified, but trusted.
            EXPECT_FALSE(peer->IsVerified());
            EXPECT_TRUE(peer->IsTrusted());
        }
    }
}

TEST_F(HandshakeTest, UntrustedClientCertificateIsReportedNotRefused) {
    // The server asks for a certificate but trusts no CA, and the client answers with a
    // self-signed one, so the chain check cannot pass.
    Ref<SSLContext> serverContext = pki->Context("server", false, true);
    Ref<SSLContext> clientContext = pki->Context("self", true, false);
    TlsPair pair = MakeTlsPair(io, clientContext.GetPtr(), serverContext.GetPtr());
    Outcome server;
    // Both ends still finish. The server leaves the decision to its caller, who has to look at
    // IsTrusted and GetVerifyErrors before relying on the client's identity.
    EXPECT_EQ(Handshake(pair, "localhost", "", &server), "");
    EXPECT_FALSE(server.failed) << server.message;
    Ref<System::SSLBindingInfo> peer = PeerInfo(pair.server.GetPtr());
    ASSERT_TRUE(peer);
    EXPECT_FALSE(peer->IsTrusted());
    EXPECT_NE(peer->GetVerifyErrors().find("self-signed certificate"), std::string::npos)
        << peer->GetVerifyErrors();
}

TEST_F(HandshakeTest, EchoAndPeerLeavingWithoutCloseNotify) {
    Ref<SSLContext> context = pki->Context("server", true, false);
    TlsPair pair = MakeTlsPair(io, context.GetPtr(), context.GetPtr());
    ASSERT_EQ(Handshake(pair, "localhost", ""), "");
    // A TLS record carries at most 16384 bytes of plaintext, so this message needs at least seven
    // records and the reader has to collect it in a loop.
    const std::string message(100000, 'x');
    OutcomeWaiter written;
    // The write is asynchronous because this same thread does the reading. A blocking write could
    // fill the socket buffers and wait for a reader that never gets its turn. The message must
    // stay in place until the callback has come.
    pair.client->AsyncWrite(message.data(), static_cast<int32_t>(message.size()),
                            [&](System::Stream*, Exception* e) { written.Set(e); });
    std::string received;
    char buffer[16384];
    while (received.size() < message.size()) {
        int32_t n = pair.server->Read(buffer, sizeof buffer);
        // Zero means the end of the stream. Without this check a connection lost early would keep
        // the loop running for ever.
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, message);
    auto w = written.Get();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->failed) << w->message;

    // Four bytes fit into the socket buffers, so this direction can use a blocking write before
    // the read.
    pair.server->Write("pong", 4);
    EXPECT_EQ(pair.client->Read(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");

    // Contexts shut down quietly: the server sees the socket end without
    // close-notify, and that ends its stream like an end of file.
    pair.client->Close();
    // The result has to be zero and not an exception, as callers that read until the end depend on
    // it.
    EXPECT_EQ(pair.server->Read(buffer, sizeof buffer), 0);
}

// A gathered write ended by a close while the peer reads nothing tells the
// plaintext of the records that reached the socket whole: the peer then
// reads exactly that much, and no more.
TEST_F(HandshakeTest, AFailedWriteTellsThePlaintextThePeerGets) {
    Ref<SSLContext> context = pki->Context("server", true, false);
    TlsPair pair = MakeTlsPair(io, context.GetPtr(), context.GetPtr());
    ASSERT_EQ(Handshake(pair, "localhost", ""), "");
    // The count handed to the callback of a failed write means something only on a stream that
    // says it counts, so this is the precondition for the rest of the test.
    ASSERT_TRUE(pair.client->CountsFailedWrites());
    std::vector<char> big(4 << 20, 'w');
    // All 16 buffers point at the same 4 MiB block, which makes a write of 64 MiB from little
    // memory. That is far more than the sockets are expected to hold, so it cannot finish while
    // the peer is idle. The block has to live until the write has ended.
    std::vector<System::ConstBuffer> buffers(16, System::ConstBuffer(big.data(), big.size()));
    OutcomeWaiter done;
    pair.client->AsyncWriteCounted(
        buffers, [&](System::Stream*, Exception* e, int64_t written) {
            // The whole write is 67108864 bytes, so the count fits into 32 bits even if all of it
            // were sent.
            done.Set(e, static_cast<int32_t>(written));
        });
    // The write has begun once the peer has its first bytes; then it reads
    // nothing until the write has failed.
    char buffer[16384];
    int64_t received = pair.server->Read(buffer, sizeof buffer);
    ASSERT_GT(received, 0);
    // The write must still be pending after this short wait. Had it completed already, the close
    // below would have nothing to interrupt.
    ASSERT_FALSE(done.Get(std::chrono::milliseconds(20)).has_value())
        << "the peer reads nothing";
    pair.client->Close();
    auto r = done.Get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->failed);
    // Reads what was left in the sockets until the end of the stream, where zero stops the loop. A
    // record cut off by the close cannot be decrypted, so its plaintext may appear neither in this
    // sum nor in the writer's count.
    while (int32_t n = pair.server->Read(buffer, sizeof buffer))
        received += n;
    EXPECT_EQ(received, r->bytes);
}

TEST_F(HandshakeTest, RenegotiationAsksAnEstablishedClientForItsCertificate) {
    Ref<SSLContext> serverContext = pki->Context("server", true, false);
    Ref<SSLContext> clientContext = pki->Context("client", true, false);
    TlsPair pair = MakeTlsPair(io, clientContext.GetPtr(), serverContext.GetPtr());
    ASSERT_EQ(Handshake(pair, "localhost", ""), "");
    // The first handshake did not ask for a certificate, so the one found later can only come from
    // the renegotiation.
    EXPECT_FALSE(PeerInfo(pair.server.GetPtr()));

    // The client reads, so that it sees the request.
    char clientBuffer[16];
    OutcomeWaiter clientRead;
    pair.client->AsyncRead(
        clientBuffer, sizeof clientBuffer,
        [&](System::Stream*, Exception* e, int32_t n) { clientRead.Set(e, n); });

    // The client's new handshake arrives through the server's reads; this one
    // is already waiting when the server asks.
    char serverBuffer[16];
    OutcomeWaiter serverRead;
    pair.server->AsyncRead(
        serverBuffer, sizeof serverBuffer,
        [&](System::Stream*, Exception* e, int32_t n) { serverRead.Set(e, n); });
    OutcomeWaiter ready, done;
    // The first callback tells that the request is on its way, the second that the new handshake
    // is over. Only after the second does the test look at the client's certificate.
    pair.server->RenegotiateRequestClientCertificate(
        *pki / "ca.pem", [&](Exception* e) { ready.Set(e); },
        [&](Exception* e) { done.Set(e); });
    auto r = ready.Get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed) << r->message;
    auto d = done.Get();
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->failed) << d->message;
    Ref<System::SSLBindingInfo> peer = PeerInfo(pair.server.GetPtr());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->GetThumbprint(), pki->Certificate("client")->GetThumbprint());

    // Both directions still carry data.
    pair.server->Write("s", 1);
    auto cr = clientRead.Get();
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->bytes, 1);
    pair.client->Write("c", 1);
    auto sr = serverRead.Get();
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->bytes, 1);
    EXPECT_EQ(serverBuffer[0], 'c');
}

TEST_F(HandshakeTest, TlsServerSocketAcceptsHandshakenStreams) {
    Ref<SSLContext> serverContext = pki->Context("server", true, false);
    Ref<SSLContext> clientContext = pki->Context("", true, false);
    // The TLS server socket wraps this listening socket: it takes a connection from it, runs the
    // server handshake and only then hands out the stream.
    Ref<System::TCPServerSocketAsio> plain =
        new System::TCPServerSocketAsio(io.Service());
    uint16_t port = System::Test::FreePort();
    plain->Listen("127.0.0.1", port);
    Ref<System::ServerSocket> server;
    serverContext->CreateServerSocket(plain.GetPtr(), server);

    // A handshake that fails reaches the callback with no stream.
    OutcomeWaiter failed;
    server->AsyncAccept([&](System::ServerSocket*, Exception* e, System::Stream* s) {
        // The waiter's byte count is borrowed as a flag here, 1 when a stream was passed and 0
        // when none was.
        failed.Set(e, s != nullptr ? 1 : 0);
    });
    {
        Ref<System::TCPClientSocketAsio> rude =
            new System::TCPClientSocketAsio(io.Service());
        rude->Connect("127.0.0.1", port);
        // The text is 15 characters plus four for the line ends, and it cannot be parsed as a TLS
        // record, so the server's handshake fails on it.
        rude->Write("not a handshake\r\n\r\n", 19);
        auto f = failed.Get();
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->failed);
        EXPECT_EQ(f->bytes, 0);
        EXPECT_NE(f->message.find("SSL Exception: "), std::string::npos) << f->message;
    }

    Ref<System::Stream> accepted;
    OutcomeWaiter ok;
    // One AsyncAccept serves one connection, so the second client needs a new call. That it
    // succeeds shows that the failed handshake did not spoil the server socket.
    server->AsyncAccept([&](System::ServerSocket*, Exception* e, System::Stream* s) {
        // The reference keeps the stream beyond the callback and is set before the waiter, so the
        // test thread sees it as soon as Get returns.
        accepted = s;
        ok.Set(e);
    });
    Ref<System::TCPClientSocketAsio> client =
        new System::TCPClientSocketAsio(io.Service());
    client->Connect("127.0.0.1", port);
    Ref<SSLStream> tls;
    clientContext->CreateSSLStream(client.GetPtr(), tls);
    // The client may block here because the server's half of the handshake runs on the I/O
    // threads.
    tls->ClientHandshake("localhost", "");
    auto o = ok.Get();
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->failed) << o->message;
    ASSERT_TRUE(accepted);
    tls->Write("hi", 2);
    char buffer[4];
    EXPECT_EQ(accepted->Read(buffer, sizeof buffer), 2);
    server->Close();
}

TEST_F(HandshakeTest, TlsServerSocketBlockingAndTwoStepAccepts) {
    Ref<SSLContext> serverContext = pki->Context("server", true, false);
    Ref<SSLContext> clientContext = pki->Context("", true, false);
    Ref<System::TCPServerSocketAsio> plain =
        new System::TCPServerSocketAsio(io.Service());
    uint16_t port = System::Test::FreePort();
    plain->Listen("127.0.0.1", port);
    Ref<System::ServerSocket> server;
    serverContext->CreateServerSocket(plain.GetPtr(), server);

    // Connects, handshakes and sends one byte, so that each accepted stream has something to read
    // at once. Whoever takes the returned reference decides how long the client stream is kept.
    auto connect = [&] {
        Ref<System::TCPClientSocketAsio> client =
            new System::TCPClientSocketAsio(io.Service());
        client->Connect("127.0.0.1", port);
        Ref<SSLStream> tls;
        clientContext->CreateSSLStream(client.GetPtr(), tls);
        tls->ClientHandshake("localhost", "");
        tls->Write("x", 1);
        return tls;
    };

    // Accept returns once the server handshake has finished.
    std::thread peer([&] { connect(); });
    Ref<System::Stream> accepted;
    server->Accept(accepted);
    peer.join();
    char c = 0;
    EXPECT_EQ(accepted->Read(&c, 1), 1);
    EXPECT_TRUE(dynamic_cast<SSLStream*>(accepted.GetPtr()));

    // The accept callback first, then the stream once it is handshaken.
    OutcomeWaiter acceptedFirst, streamed;
    Ref<System::Stream> second;
    server->AsyncAcceptEx(
        [&](System::ServerSocket* s, Exception* e) {
            EXPECT_EQ(s, server.GetPtr());
            // The order is checked inside the first callback, since afterwards both waiters would
            // be set and could not show which came first.
            EXPECT_FALSE(streamed.Ready());
            acceptedFirst.Set(e);
        },
        [&](System::Stream* s, Exception* e) {
            second = s;
            streamed.Set(e);
        });
    // The client stream is held until the end of the test, so the connection stays open while the
    // server side reads from it.
    Ref<SSLStream> client = connect();
    auto a = acceptedFirst.Get();
    auto st = streamed.Get();
    ASSERT_TRUE(a && st);
    EXPECT_FALSE(a->failed) << a->message;
    EXPECT_FALSE(st->failed) << st->message;
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Read(&c, 1), 1);
    server->Close();
}

// A peer that accepts the connection and never answers.
class SilentPeerTest : public HandshakeTest {
  protected:
    // The server end of the pair stays a plain socket that nobody reads or writes, so the client's
    // handshake can end only by a time-out or a close.
    void SetUp() override {
        _pair = System::Test::ConnectPair(io);
        Ref<SSLContext> context = pki->Context("", true, false);
        Ref<System::GenericStream> plain =
            new System::GenericStream(io.Service(), _pair.client.GetPtr());
        context->CreateSSLStream(plain.GetPtr(), _client);
    }
    // Puts back the fast ticker that one of the tests replaces with a slow one. TearDown also runs
    // after a failed assertion, so later tests are not left with the slow one.
    void TearDown() override { UseThreadTicker(100000); }

    System::Test::SocketPair _pair;
    Ref<SSLStream> _client;
};

TEST_F(SilentPeerTest, TickerEndsTheHandshake) {
    // The capture must exist before the handshake starts, as it is to hold the lines logged when
    // the time-out strikes.
    System::Test::LogCapture log("sslTimeoutCapture");
    OutcomeWaiter done;
    _client->AsyncClientHandshake("localhost", "", [&](Exception* e) { done.Set(e); });
    auto d = done.Get(std::chrono::seconds(5));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type, "Quillet::Ssl::SSLHandshakeTimeoutException");
    // With a start position of 0, rfind can match only at the very beginning, so this is a test
    // for the prefix.
    EXPECT_EQ(d->message.rfind("SSL Exception: ", 0), 0u) << d->message;
    EXPECT_TRUE(log.Contains("SSL Async Handshake Timeout : Read timeout")) << log.Get();
    EXPECT_TRUE(log.Contains("Failed to SSL handshake; ")) << log.Get();
    EXPECT_TRUE(log.Contains("HandshakeCb; SSL(")) << log.Get();
}

// The one real wait: the synchronous handshake gives up at the time-out
// while the (slow) ticker has not yet acted.
TEST_F(SilentPeerTest, SynchronousHandshakeGivesUpAtTheTimeout) {
    // With the ticker this slow, the blocking call has to watch the time by itself.
    UseThreadTicker(60000000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(_client->ClientHandshake("localhost", ""), TimeoutException);
    // Only a lower bound is checked, because a busy machine may take longer. The steady clock
    // keeps changes of the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kHandshakeTimeoutMs));
    _client->Close();
}

TEST_F(SilentPeerTest, PeerClosingDuringHandshake) {
    OutcomeWaiter done;
    _client->AsyncClientHandshake("localhost", "", [&](Exception* e) { done.Set(e); });
    // The handshake is already pending when the peer leaves without having sent a byte.
    _pair.server->Close();
    auto d = done.Get();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type, "Quillet::Ssl::SSLException");
    const std::string hint =
        ": The connection was closed by the remote end during handshake.";
    EXPECT_GE(d->message.size(), hint.size());
    // The hint has to be the last part of the message. The wording before it is left open.
    EXPECT_EQ(d->message.substr(d->message.size() - hint.size()), hint) << d->message;
}

// A read time-out the caller set before the handshake still holds after it.
TEST_F(HandshakeTest, HandshakeKeepsTheCallersReadTimeout) {
    Ref<SSLContext> context = pki->Context("server", true, false);
    TlsPair pair = MakeTlsPair(io, context.GetPtr(), context.GetPtr());
    // The handshake must succeed in spite of this limit, so it runs under its own time-out and has
    // to put the caller's back when it is done.
    pair.client->SetReadTimeout(0, Service::Level::Error, "caller");
    ASSERT_EQ(Handshake(pair, "localhost", ""), "");
    char buffer[4];
    OutcomeWaiter read;
    // The server never writes, so nothing but the restored time-out can end this read.
    pair.client->AsyncRead(
        buffer, sizeof buffer,
        [&](System::Stream*, Exception* e, int32_t n) { read.Set(e, n); });
    auto r = read.Get(std::chrono::seconds(5));
    ASSERT_TRUE(r) << "the read was not timed out";
    EXPECT_TRUE(r->failed);
}

}  // namespace
}  // namespace Quillet::Ssl::Test
