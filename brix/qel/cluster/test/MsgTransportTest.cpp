/*
 * Drives MsgLib over loopback TCP connections inside one process, first in plain text and then
 * with TLS. Where the bytes on the wire matter, a raw client writes hand-made frames to an
 * acceptor; elsewhere MsgLib::Connect makes the sending side too. Listeners put what arrives into
 * a Recorder, and the tests wait on it, since delivery is asynchronous, before they check
 * messages, dead connections and log lines. Listeners, the NIC list and the TLS switch belong to
 * the whole process, so each fixture sets them up and puts back what would disturb the next test.
 */
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "brix/qel/cluster/MsgLib.h"
#include "brix/qel/cluster/MsgLibInternal.h"
#include "brix/qel/cluster/test/TransportFixture.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/crypto/test/OpensslTool.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace {

using namespace QelTransportTest;
using Quillet::Ref;

class MsgTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        KvxTest::ConfigPath();
        MsgLib::Init(false);
        MsgLib::SetBindNics({});
        MsgLib::GetLogger()->SetLevel(Quillet::Service::Level::Verbose);
        // Only these four types reach the recorder; a test that needs another type registers it
        // itself.
        for (uint32_t type : {1u, 2u, 7u, 42u})
            MsgLib::RegisterMsgTypeListener(
                type, [this](MsgConnection* c, MsgLib::Msg* m) { recorder.Add(c, m); });
    }
    void TearDown() override {
        // Covers every type a test can have registered, not just the four of SetUp: the listeners
        // capture the fixture or a test's locals and must not be called once those are gone.
        for (uint32_t type = 0; type < MsgLib::kMsgTypeLimit; ++type)
            MsgLib::RegisterMsgTypeListener(type, nullptr);
    }

    Recorder recorder;
};

TEST_F(MsgTransport, MessagesSurviveAnySplittingOfTheStream) {
    // Three messages, one of them longer than the 10,000-byte read window,
    // written whole, a byte at a time, with split headers and at random.
    std::string big(25000, '\0');
    // The pattern repeats only every 256 bytes, so a lost or repeated read window shows: 10,000 is
    // 39 * 256 + 16, and a shift by 16 changes each byte.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    const std::string stream = Frame(1, "first") + Frame(42, big) + Frame(2, "") + Frame(7, "x");
    // The fixed seed gives the same pieces of 1 to 3000 bytes on every run, so a failure can be
    // repeated.
    std::mt19937 random(17);
    std::vector<size_t> randomPieces;
    for (int i = 0; i < 64; ++i)
        randomPieces.push_back(1 + random() % 3000);
    const std::vector<std::vector<size_t>> splits = {
        {}, {1}, {3, 5}, {4, 9996, 13}, randomPieces};
    for (const auto& pieces : splits) {
        // Declared before the acceptor and the client so that it is destroyed after them. The
        // registrations below replace those of SetUp or of the round before.
        Recorder seen;
        for (uint32_t type : {1u, 2u, 7u, 42u})
            MsgLib::RegisterMsgTypeListener(
                type, [&seen](MsgConnection* c, MsgLib::Msg* m) { seen.Add(c, m); });
        TestAcceptor acceptor(seen);
        RawClient client(acceptor.Port());
        // A byte at a time is slow over 25 kB; it covers the first message.
        client.Write(pieces == std::vector<size_t>{1} ? stream.substr(0, 40) : stream, pieces);
        if (pieces == std::vector<size_t>{1}) {
            client.Write(stream.substr(40));
        }
        ASSERT_TRUE(seen.WaitMessages(4)) << "pieces " << pieces.size();
        auto messages = seen.Messages();
        ASSERT_EQ(4u, messages.size());
        EXPECT_EQ(1u, messages[0].type);
        EXPECT_EQ("first", messages[0].payload);
        EXPECT_EQ(42u, messages[1].type);
        // Compared outside EXPECT_EQ, so a mismatch does not print 25,000 bytes twice.
        EXPECT_TRUE(messages[1].payload == big);
        EXPECT_EQ(2u, messages[2].type);
        EXPECT_EQ("", messages[2].payload);
        EXPECT_EQ("x", messages[3].payload);
        EXPECT_EQ(0, seen.DeadCount());
    }
}

TEST_F(MsgTransport, LengthsOutsideTheFrameLimitsEndTheConnection) {
    struct Case {
        int64_t length;
        // The length counts 8 bytes besides the payload. So 8 is an empty message and 2000000
        // carries 1,999,992 bytes, while 7 and 2000001 lie just outside the limits. The last value
        // would be -1 if it were read as a signed 32-bit number.
        bool accepted;
    } cases[] = {{7, false}, {8, true}, {2000000, true}, {2000001, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        Recorder seen;
        MsgLib::RegisterMsgTypeListener(
            1, [&seen](MsgConnection* conn, MsgLib::Msg* m) { seen.Add(conn, m); });
        TestAcceptor acceptor(seen);
        RawClient client(acceptor.Port());
        // A refused case sends no payload at all, so the connection must end on the length alone,
        // without waiting for the bytes it announces.
        std::string payload(c.accepted ? static_cast<size_t>(c.length - 8) : 0, 'p');
        client.Write(Frame(1, payload, c.length));
        if (c.accepted) {
            ASSERT_TRUE(seen.WaitMessages(1)) << c.length;
            EXPECT_EQ(static_cast<size_t>(c.length - 8), seen.Messages()[0].payload.size());
            EXPECT_EQ(0, seen.DeadCount());
        } else {
            // Both ends are checked: the accepting side gets its dead-connection callback, and the
            // client sees its socket closed.
            EXPECT_TRUE(seen.WaitDead()) << c.length;
            EXPECT_TRUE(client.WaitClosed()) << c.length;
            EXPECT_TRUE(seen.Messages().empty());
        }
    }
}

TEST_F(MsgTransport, TypesWithoutListenerAreSkippedAndTypesAboveTheLimitClose) {
    KvxTest::LogCapture log;
    TestAcceptor acceptor(recorder);
    RawClient client(acceptor.Port());
    // 99 and 14 have no listener; the next message still arrives.
    client.Write(Frame(99, "a") + Frame(14, "") + Frame(7, "after"));
    // Messages of one connection are handled in order, so once this one is here the two before it
    // have been passed over and their log line can be checked without a further wait.
    ASSERT_TRUE(recorder.WaitMessages(1));
    EXPECT_EQ("after", recorder.Messages()[0].payload);
    EXPECT_TRUE(log.Contains("No listener for message 99"));
    EXPECT_EQ(0, recorder.DeadCount());
    // 99 above was the highest type within the limit; 100 is the first beyond it. The frame behind
    // it must be lost with the connection, so the count stays at the one message from before.
    client.Write(Frame(100, "bad") + Frame(7, "never"));
    EXPECT_TRUE(recorder.WaitDead());
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(1u, recorder.Messages().size());
    EXPECT_TRUE(log.Contains("Msg type too large (100 >= 100)"));
}

TEST_F(MsgTransport, AListenerThatThrowsClosesItsConnection) {
    KvxTest::LogCapture log;
    MsgLib::RegisterMsgTypeListener(3, [](MsgConnection*, MsgLib::Msg*) {
        throw Quillet::InvalidStateException("listener refuses");
    });
    TestAcceptor acceptor(recorder);
    RawClient client(acceptor.Port());
    // Both frames go out in one write, so the second may already have been received when the
    // listener throws; it must still not be delivered.
    client.Write(Frame(3, "") + Frame(7, "never"));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(recorder.Messages().empty());
    // Closed by the owner's side: no dead-connection callback.
    EXPECT_EQ(0, recorder.DeadCount());
    EXPECT_TRUE(log.Contains("Message callback error"));
    EXPECT_TRUE(log.Contains("listener refuses"));
}

TEST_F(MsgTransport, RegisteringChecksTheTypeAndKeepsTheLastFunction) {
    // The limit is exclusive, as for received types: 100 itself is refused when registering.
    EXPECT_THROW(MsgLib::RegisterMsgTypeListener(100, [](MsgConnection*, MsgLib::Msg*) {}),
                 Quillet::InvalidArgumentException);
    std::atomic<int> which{0};
    MsgLib::RegisterMsgTypeListener(5, [&](MsgConnection*, MsgLib::Msg*) { which = 1; });
    MsgLib::RegisterMsgTypeListener(5, [&](MsgConnection* c, MsgLib::Msg* m) {
        // Set before the message is recorded, so the value is settled once WaitMessages returns.
        which = 2;
        recorder.Add(c, m);
    });
    TestAcceptor acceptor(recorder);
    RawClient client(acceptor.Port());
    client.Write(Frame(5, "z"));
    ASSERT_TRUE(recorder.WaitMessages(1));
    EXPECT_EQ(2, which.load());
}

TEST_F(MsgTransport, AnAcceptCallbackThatGivesNoDeadFunctionIsNotRead) {
    KvxTest::LogCapture log;
    TestAcceptor acceptor(recorder, false);
    RawClient client(acceptor.Port());
    client.Write(Frame(7, "unread"));
    // Shows that the accept callback has run; without this the empty recorder below could just
    // mean that nothing was accepted yet.
    ASSERT_TRUE(acceptor.WaitConnection());
    ::usleep(200000);
    // That nothing is read gives no event to wait for, hence the fixed pause of 200 ms before this
    // check.
    EXPECT_TRUE(recorder.Messages().empty());
    EXPECT_TRUE(log.Contains("Null functor"));
}

TEST_F(MsgTransport, ConnectSendsInOrderAndTellsThePeer) {
    TestAcceptor acceptor(recorder);
    Recorder clientSide;
    Ref<MsgConnection> connection;
    MsgLib::Connect("host-2", "", "127.0.0.1", acceptor.Port(), {"ignored"}, 5000,
                    [&clientSide](MsgConnection*) { clientSide.Dead(); }, connection);
    ASSERT_TRUE(connection);
    EXPECT_EQ("host-2", connection->GetName());
    for (int i = 0; i < 50; ++i) {
        // Four payload bytes of type 7, which SetUp has registered. The loop index is copied in
        // the machine's own byte order, which is enough as both ends are in this process.
        Ref<MsgLib::Msg> msg(new MsgLib::Msg(4, 7));
        std::memcpy(msg->GetPayload(), &i, 4);
        connection->Send(msg.GetPtr());
    }
    ASSERT_TRUE(recorder.WaitMessages(50));
    auto messages = recorder.Messages();
    for (int i = 0; i < 50; ++i) {
        int value;
        std::memcpy(&value, messages[i].payload.data(), 4);
        // Message i must carry the value i, so a lost, doubled or swapped message shows at its
        // position.
        EXPECT_EQ(i, value);
    }
    std::string address;
    int port = 0;
    acceptor.WaitConnection()->GetPeerAddress(address, port);
    EXPECT_EQ("127.0.0.1", address);
    // The connector's port is picked by the system, so it can only be checked to be set; the other
    // direction below has a known port to compare with.
    EXPECT_GT(port, 0);
    connection->GetPeerAddress(address, port);
    EXPECT_EQ(static_cast<int>(acceptor.Port()), port);
    // The acceptor's side ends: the connector's side learns it once read.
    connection->AsyncRead();
    acceptor.WaitConnection()->Close();
    EXPECT_TRUE(clientSide.WaitDead());
    // The callback must come once, not again for the same end of the connection.
    EXPECT_EQ(1, clientSide.DeadCount());
}

TEST_F(MsgTransport, ARefusedConnectFailsAtOnce) {
    // Taken from an acceptor that is gone again at the end of the block, so that the port is a
    // valid one on which nothing listens any more.
    uint32_t port;
    {
        Recorder unused;
        TestAcceptor closed(unused);
        port = closed.Port();
    }
    KvxTest::LogCapture log;
    Ref<MsgConnection> connection;
    const auto start = std::chrono::steady_clock::now();
    // A refusal reaches the caller as the same exception type as a timeout; only the elapsed time
    // below tells the two apart.
    EXPECT_THROW(MsgLib::Connect("host-9", "", "127.0.0.1", port, {}, 60000, nullptr, connection),
                 Quillet::TimeoutException);
    // Well before the minute the caller allowed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(connection);
    EXPECT_TRUE(log.Contains("AsyncConnect failed"));
    EXPECT_TRUE(log.Contains("without binding to a zuknic."));
}

TEST_F(MsgTransport, TheBindListIsWalkedInOrderBeforeTheUnboundConnect) {
    KvxTest::LogCapture log;
    TestAcceptor acceptor(recorder);
    // Empty and over-long names are skipped; a NIC that does not exist
    // fails its attempt; the unbound connect then succeeds.
    MsgLib::SetBindNics({"", "abcdefghijklmnopq", "nosuchnic0"});
    Ref<MsgConnection> connection;
    MsgLib::Connect("host-3", "", "127.0.0.1", acceptor.Port(), {}, 5000, nullptr, connection);
    ASSERT_TRUE(connection);
    // Of the three names only the last is tried. The over-long one has 17 characters, more than
    // the 15 that Linux allows in an interface name, and must not show up in an attempt.
    EXPECT_TRUE(log.Contains("from nosuchnic0"));
    EXPECT_FALSE(log.Contains("from abcdefghijklmnopq"));
    EXPECT_TRUE(log.Contains("Will retry with next available zuknic"));
    EXPECT_TRUE(log.Contains("without binding to a zuknic."));
    // A NIC that exists carries the connect itself.
    MsgLib::SetBindNics({"lo"});
    Ref<MsgConnection> bound;
    KvxTest::LogCapture second;
    MsgLib::Connect("host-3", "", "127.0.0.1", acceptor.Port(), {}, 5000, nullptr, bound);
    ASSERT_TRUE(bound);
    EXPECT_TRUE(second.Contains("from lo"));
    // The unbound connect is only the last resort: once a NIC has carried the connection it must
    // not be tried.
    EXPECT_FALSE(second.Contains("without binding"));
}

TEST_F(MsgTransport, ANewBindListOfTheSameSizeIsTaken) {
    // Both lists hold two names, so a check that compared only their sizes would keep the old one.
    MsgLib::SetBindNics({"a", "b"});
    MsgLib::SetBindNics({"c", "d"});
    EXPECT_EQ((std::vector<std::string>{"c", "d"}), MsgLib::GetBindNics());
    MsgLib::SetBindNics({});
    EXPECT_TRUE(MsgLib::GetBindNics().empty());
}

TEST_F(MsgTransport, CloseAndWaitWaitsForTheRunningListener) {
    std::atomic<bool> inside{false}, release{false}, returned{false};
    MsgLib::RegisterMsgTypeListener(9, [&](MsgConnection*, MsgLib::Msg*) {
        inside = true;
        // Holds the listener inside its call until the releaser lets it go; returned is set last,
        // so it tells whether the call got to its end.
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        returned = true;
    });
    TestAcceptor acceptor(recorder);
    RawClient client(acceptor.Port());
    client.Write(Frame(9, ""));
    auto connection = acceptor.WaitConnection();
    // Waits at least 5 seconds if need be for the listener to start. Closing earlier could find no
    // running listener and prove nothing.
    for (int i = 0; i < 5000 && !inside; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(inside);
    // Started after the last ASSERT: a failed ASSERT leaves the test at once, and destroying a
    // thread that was not joined ends the process.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release = true;
    });
    // Called while the listener is still spinning, as the release comes about 100 ms later. A
    // return before the listener's end would leave returned false.
    connection->CloseAndWait();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(connection->IsClosed());
    releaser.join();
}

TEST_F(MsgTransport, DumpNamesTheTlsSwitch) {
    std::string text;
    Quillet::StackStringWriter writer(text);
    MsgLib::Dump(writer, "  ");
    // The prefix stands before both lines, and the switch is false because SetUp called
    // Init(false).
    EXPECT_EQ("  MsgLib:\n  useSSL=false\n", text);
}

TEST(HostAddrInfo, ResolvesNumericAddressesOnly) {
    KvxTest::ConfigPath();
    KvxTest::LogCapture log;
    std::list<Ref<Brix::Cluster::HostAddrInfo>> out;
    // One valid IPv4 address, one IPv6 address, a host name and an address with a part above 255.
    // No check names ::1, so the test does not depend on how it resolves.
    Brix::Cluster::HostAddrInfo::Resolve({"127.0.0.1", "::1", "localhost", "300.1.1.1"}, out);
    std::set<std::string> hosts;
    for (auto& info : out)
        hosts.insert(info->GetHost());
    EXPECT_TRUE(hosts.count("127.0.0.1"));
    EXPECT_FALSE(hosts.count("localhost"));
    EXPECT_FALSE(hosts.count("300.1.1.1"));
    EXPECT_TRUE(log.Contains("IP address localhost skipped"));
    for (auto& info : out) {
        if (info->GetHost() == "127.0.0.1") {
            EXPECT_EQ(sizeof(sockaddr_in), info->GetLength());
        }
    }
}

// TLS: each side presents the host certificate made by the openssl tool.
class MsgTransportTls : public MsgTransport {
  protected:
    // The order matters: the key and certificate must be in the directory before the SSL setup is
    // pointed at it, and the contexts are made before MsgLib is switched to TLS. The certificate
    // is self-signed and its key has no passphrase. Both ends run in this process and so present
    // the same certificate, which is why one thumbprint fits either.
    void SetUp() override {
        MsgTransport::SetUp();
        QelTest::Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=host-1 "
                       "-keyout " + dir / "ozo.key" + " -out " + dir / "ozo.crt");
        KvxCommon_InitSsl(dir.Path().string());
        KvxCommon_CreateSslContexts();
        MsgLib::Init(true);
        MsgLib::Start();
        thumbprint = QelTest::Value(
            QelTest::Shell("openssl x509 -noout -fingerprint -sha1 -in " + dir / "ozo.crt"));
    }
    void TearDown() override {
        // Puts the process back to plain connections for the tests that follow.
        MsgLib::Init(false);
        MsgTransport::TearDown();
    }

    QelTest::ScratchDir dir;
    std::string thumbprint;
};

TEST_F(MsgTransportTls, APeerWithTheExpectedThumbprintConnects) {
    TestAcceptor acceptor(recorder);
    Ref<MsgConnection> connection;
    MsgLib::Connect("host-1", thumbprint, "127.0.0.1", acceptor.Port(), {}, 10000, nullptr,
                    connection);
    ASSERT_TRUE(connection);
    Ref<Quillet::System::SSLBindingInfo> binding;
    connection->GetPeerBindingInfo(binding);
    ASSERT_TRUE(binding);
    Ref<MsgLib::Msg> msg(new MsgLib::Msg(3, 7));
    std::memcpy(msg->GetPayload(), "tls", 3);
    connection->Send(msg.GetPtr());
    ASSERT_TRUE(recorder.WaitMessages(1));
    EXPECT_EQ("tls", recorder.Messages()[0].payload);
    // The accepted side knows the client by its certificate.
    acceptor.WaitConnection()->GetPeerBindingInfo(binding);
    ASSERT_TRUE(binding);
    EXPECT_FALSE(binding->GetThumbprint().empty());
    std::string address;
    int port = 0;
    acceptor.WaitConnection()->GetPeerAddress(address, port);
    EXPECT_EQ("127.0.0.1", address);
}

TEST_F(MsgTransportTls, APeerWithAnotherThumbprintIsRefused) {
    KvxTest::LogCapture log;
    TestAcceptor acceptor(recorder);
    Ref<MsgConnection> connection;
    // Has the form of a real SHA-1 thumbprint, 20 hex pairs, so the refusal comes from its value
    // and not from its shape.
    const std::string wrong =
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
    // The failed handshake surfaces as a TimeoutException, like a refused connect; the log line
    // below tells that it got as far as the handshake.
    EXPECT_THROW(MsgLib::Connect("host-1", wrong, "127.0.0.1", acceptor.Port(), {}, 10000,
                                 nullptr, connection),
                 Quillet::TimeoutException);
    EXPECT_TRUE(log.Contains("on handshake"));
    EXPECT_TRUE(recorder.Messages().empty());
}

TEST_F(MsgTransportTls, AClientWithoutCertificateIsDropped) {
    KvxTest::LogCapture log;
    // The command below ends in "true", so the tool's own exit status does not count, and its run
    // is limited to 10 seconds.
    TestAcceptor acceptor(recorder);
    // The openssl tool as a client that presents no certificate.
    QelTest::Shell("printf 'xxxxxxxxxxxxxxxx' | timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
                   std::to_string(acceptor.Port()) + " >/dev/null 2>&1; true");
    // Polls for about 5 seconds, as the drop is logged on the accepting side independently of the
    // tool's exit.
    for (int i = 0; i < 100 && !log.Contains("No binding info - dropping the connection"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(log.Contains("No binding info - dropping the connection"));
    // The connection is dropped before the acceptor is handed it, so nothing can be sent to a
    // listener from it.
    EXPECT_TRUE(acceptor.Connections().empty());
}

}  // namespace
