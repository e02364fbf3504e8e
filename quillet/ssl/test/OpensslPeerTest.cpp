// This system's TLS client and server against openssl s_server and
// s_client: echo, the versions that TLS 1.2 only refuses, and a client
// certificate asked for by renegotiation.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quillet/asio/TCPSocket.h"
#include "quillet/ssl/test/SslTestUtil.h"

namespace Quillet::Ssl::Test {
namespace {

// One openssl command with a pipe to its standard input and its output in a
// file; ended when the object goes.
class OpensslPeer {
  public:
    OpensslPeer(const std::vector<std::string>& args, const std::string& output)
        : _output(output) {
        // Index 0 is the end the child reads as its standard input, and index 1 is the end kept
        // for Send.
        int in[2];
        if (pipe(in) != 0) ADD_FAILURE() << "pipe";
        // The I/O threads run: the child may not allocate, so it only execs.
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which live through the constructor, and
        // execvp does not change them. The list needs the program name first and a null at the
        // end.
        argv.push_back(const_cast<char*>("openssl"));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Only the calling thread exists in the child. A lock that an I/O thread held at this
        // moment would stay locked there for ever, which is why the argument list is finished
        // before the fork.
        _pid = fork();
        if (_pid == 0) {
            dup2(in[0], 0);
            // Truncation matters because peers started in a loop share one file name. Text left by
            // an earlier peer would otherwise satisfy WaitFor.
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            // Were the child to keep the write end of its own input, it would never see the end of
            // file when the parent closes its copy.
            close(in[1]);
            execvp("openssl", argv.data());
            // Reached only when exec failed. _exit skips the exit handlers and buffered output
            // copied from the test process, and the status reaches Wait as a failure.
            _exit(127);
        }
        close(in[0]);
        _stdin = in[1];
    }
    // Closes the input, asks the process to end and then collects it, so that no zombie is left.
    // After a successful Wait, _pid is -1 and the signal is skipped, since the number could by
    // then belong to another process.
    ~OpensslPeer() {
        if (_stdin >= 0) close(_stdin);
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    void Send(const std::string& text) {
        ssize_t n = write(_stdin, text.data(), text.size());
        EXPECT_EQ(n, static_cast<ssize_t>(text.size()));
    }
    // The exit status, or -1 when it still runs after the limit.
    int Wait(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG the call returns 0 while the process runs, so only its own id means
            // that it has ended and been collected.
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                // A process ended by a signal has no exit status. 128 stands in for it, so that it
                // cannot pass for success.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    std::string Output() const { return QelTest::ReadFile(_output); }
    // Waits until the output holds text.
    bool WaitFor(const std::string& text,
                 std::chrono::seconds limit = std::chrono::seconds(10)) {
        // Reads the whole file again every 20 ms, because another process writes it at its own
        // pace. On a time-out the answer is false and the caller can print what there is.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

  private:
    std::string _output;
    pid_t _pid = -1;
    int _stdin = -1;
};

class OpensslPeerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pki = new Pki(); }
    static void TearDownTestSuite() { delete pki; }

    // Connects to the port, retrying while the peer starts.
    Ref<System::TCPClientSocketAsio> Connect(uint16_t port) {
        // A hundred tries with 50 ms between them give the peer about five seconds to start
        // listening. Each try uses a new socket, and after the last one the caller gets null and
        // must check for it.
        for (int attempt = 0; attempt < 100; ++attempt) {
            Ref<System::TCPClientSocketAsio> socket =
                new System::TCPClientSocketAsio(io.Service());
            try {
                socket->Connect("127.0.0.1", port);
                return socket;
            } catch (const Exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        ADD_FAILURE() << "cannot connect to " << port;
        return nullptr;
    }

    // Our TLS server on a loopback port; accepted streams arrive in accepted.
    void Listen(SSLContext* context, OutcomeWaiter& outcome) {
        // Each call replaces the port, both sockets and the pending accept, so a test can listen
        // again for its next case. The outcome is captured by reference and must outlive the
        // accept.
        port = System::Test::FreePort();
        plain = new System::TCPServerSocketAsio(io.Service());
        plain->Listen("127.0.0.1", port);
        context->CreateServerSocket(plain.GetPtr(), server);
        server->AsyncAccept(
            [this, &outcome](System::ServerSocket*, Exception* e, System::Stream* s) {
                // Stored before the outcome is set, so whoever waits on the outcome can use the
                // stream at once.
                accepted = s;
                outcome.Set(e);
            });
    }

    static Pki* pki;
    IoThreads io{2};
    uint16_t port = 0;
    Ref<System::TCPServerSocketAsio> plain;
    Ref<System::ServerSocket> server;
    Ref<System::Stream> accepted;
};

Pki* OpensslPeerTest::pki = nullptr;

TEST_F(OpensslPeerTest, ClientAgainstOpensslServer) {
    Ref<SSLContext> context = pki->Context("", true, false);
    const struct {
        const char* name;
        const char* version;
        bool accepted;
    } cases[] = {{"TLS 1.2", "-tls1_2", true}, {"TLS 1.3 only", "-tls1_3", false}};
    for (const auto& c : cases) {
        uint16_t serverPort = System::Test::FreePort();
        OpensslPeer peer({"s_server", "-accept", std::to_string(serverPort), "-cert",
                          *pki / "server.pem", "-key", *pki / "server.key", c.version,
                          "-rev", "-quiet"},
                         *pki / "s_server.out");
        Ref<System::TCPClientSocketAsio> socket = Connect(serverPort);
        ASSERT_TRUE(socket);
        Ref<SSLStream> tls;
        context->CreateSSLStream(socket.GetPtr(), tls);
        if (!c.accepted) {
            // A server that speaks only TLS 1.3 shares no version with this client, so the
            // handshake has to throw. Leaving the loop body then ends the openssl process through
            // its destructor.
            EXPECT_THROW(tls->ClientHandshake("localhost", ""), SSLException) << c.name;
            continue;
        }
        tls->ClientHandshake("localhost", "");
        // The server answers every line reversed.
        tls->Write("hello qel\n", 10);
        std::string received;
        char buffer[64];
        // The reply may come in several pieces, so the line break decides when it is complete.
        while (received.find('\n') == std::string::npos) {
            int32_t n = tls->Read(buffer, sizeof buffer);
            ASSERT_GT(n, 0) << c.name;
            received.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(received, "leq olleh\n") << c.name;
    }
}

TEST_F(OpensslPeerTest, ServerAgainstOpensslClient) {
    Ref<SSLContext> context = pki->Context("server", true, false);
    OutcomeWaiter acceptOutcome;
    Listen(context.GetPtr(), acceptOutcome);
    // With these options s_client checks both chain and name and breaks off when either fails. An
    // accept without failure thus shows that openssl agreed to the server's certificate.
    OpensslPeer peer({"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                      "-CAfile", *pki / "ca.pem", "-verify_return_error",
                      "-verify_hostname", "localhost", "-quiet"},
                     *pki / "s_client.out");
    auto a = acceptOutcome.Get();
    ASSERT_TRUE(a);
    ASSERT_FALSE(a->failed) << a->message;
    peer.Send("ping\n");
    char buffer[16];
    std::string received;
    while (received.size() < 5) {
        int32_t n = accepted->Read(buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, "ping\n");
    accepted->Write("pong\n", 5);
    // The reply passes through another process and a file, so it has to be waited for.
    EXPECT_TRUE(peer.WaitFor("pong")) << peer.Output();
}

TEST_F(OpensslPeerTest, OldAndNewVersionsAreRefused) {
    Ref<SSLContext> context = pki->Context("server", true, false);
    const struct {
        const char* name;
        std::vector<std::string> extra;
    } cases[] = {
        {"TLS 1.3", {"-tls1_3"}},
        // The tool itself needs security level 0 to offer TLS 1.1 at all.
        {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}},
    };
    for (const auto& c : cases) {
        OutcomeWaiter acceptOutcome;
        Listen(context.GetPtr(), acceptOutcome);
        std::vector<std::string> args = {"s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        OpensslPeer peer(args, *pki / "s_client.out");
        // The refused handshake must complete the accept with a failure and not leave it pending
        // until some better client comes.
        auto a = acceptOutcome.Get();
        ASSERT_TRUE(a) << c.name;
        EXPECT_TRUE(a->failed) << c.name;
        EXPECT_NE(a->message.find("SSL Exception: "), std::string::npos) << a->message;
        EXPECT_NE(peer.Wait(std::chrono::seconds(10)), 0) << c.name << "\n"
                                                          << peer.Output();
        // Ends this case's listener before the next round makes a new one on another port.
        server->Close();
    }
}

TEST_F(OpensslPeerTest, RenegotiatedClientCertificateOfOpensslClient) {
    Ref<SSLContext> context = pki->Context("server", true, false);
    OutcomeWaiter acceptOutcome;
    Listen(context.GetPtr(), acceptOutcome);
    OpensslPeer peer(
        {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2", "-cert",
         *pki / "client.pem", "-key", *pki / "client.key", "-quiet"},
        *pki / "s_client.out");
    auto a = acceptOutcome.Get();
    ASSERT_TRUE(a);
    ASSERT_FALSE(a->failed) << a->message;
    auto* tls = dynamic_cast<SSLStream*>(accepted.GetPtr());
    ASSERT_NE(tls, nullptr);
    EXPECT_FALSE(PeerInfo(tls));

    OutcomeWaiter ready, done;
    tls->RenegotiateRequestClientCertificate(
        "", [&](Exception* e) { ready.Set(e); }, [&](Exception* e) { done.Set(e); });
    // The request can be sent with no read pending, so the first callback comes before the read
    // below is started.
    auto r = ready.Get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed) << r->message;
    char buffer[16];
    OutcomeWaiter read;
    // The client's new handshake arrives through the server's reads. Without this one, the wait
    // for done would not end.
    tls->AsyncRead(buffer, sizeof buffer,
                   [&](System::Stream*, Exception* e, int32_t n) { read.Set(e, n); });
    auto d = done.Get();
    ASSERT_TRUE(d) << peer.Output();
    EXPECT_FALSE(d->failed) << d->message;
    Ref<System::SSLBindingInfo> client = PeerInfo(tls);
    ASSERT_TRUE(client);
    // The expected value is taken from the certificate file given to s_client, independently of
    // the stream under test.
    EXPECT_EQ(client->GetThumbprint(), pki->Fingerprint(*pki / "client.pem"));

    // The read started during the renegotiation is still open, and the first application data
    // after it has to complete that read with exactly these six bytes.
    peer.Send("after\n");
    auto got = read.Get();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->failed) << got->message;
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got->bytes)), "after\n");
}

}  // namespace
}  // namespace Quillet::Ssl::Test
