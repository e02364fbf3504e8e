#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "brix/qel/events/Notifications.h"
#include "brix/qel/transport/MsgConnectionImpl.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/MsgLibInternal.h"
#include "brix/qel/transport/test/TransportFixture.h"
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
        MsgLib::SetSourceAddresses({});
        MsgLib::GetLogger()->SetLevel(Quillet::Service::Level::Verbose);
        for (uint32_t type : {1u, 2u, 7u, 42u})
            MsgLib::RegisterMsgTypeListener(
                type, [this](MsgConnection* c, MsgLib::Msg* m) { recorder.Add(c, m); });
    }
    void TearDown() override {
        for (uint32_t type = 0; type < MsgLib::kMsgTypeLimit; ++type)
            MsgLib::RegisterMsgTypeListener(type, nullptr);
    }

    Recorder recorder;
};

TEST_F(MsgTransport, MessagesSurviveAnySplittingOfTheStream) {
    // Three messages, one of them longer than the 10,000-byte read window,
    // written whole, a byte at a time, with split headers and at random.
    std::string big(25000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    const std::string stream = Frame(1, "first") + Frame(42, big) + Frame(2, "") + Frame(7, "x");
    std::mt19937 random(17);
    std::vector<size_t> randomPieces;
    for (int i = 0; i < 64; ++i)
        randomPieces.push_back(1 + random() % 3000);
    const std::vector<std::vector<size_t>> splits = {
        {}, {1}, {3, 5}, {4, 9996, 13}, randomPieces};
    for (const auto& pieces : splits) {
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
        bool accepted;
    } cases[] = {{7, false}, {8, true}, {2000000, true}, {2000001, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        Recorder seen;
        MsgLib::RegisterMsgTypeListener(
            1, [&seen](MsgConnection* conn, MsgLib::Msg* m) { seen.Add(conn, m); });
        TestAcceptor acceptor(seen);
        RawClient client(acceptor.Port());
        std::string payload(c.accepted ? static_cast<size_t>(c.length - 8) : 0, 'p');
        client.Write(Frame(1, payload, c.length));
        if (c.accepted) {
            ASSERT_TRUE(seen.WaitMessages(1)) << c.length;
            EXPECT_EQ(static_cast<size_t>(c.length - 8), seen.Messages()[0].payload.size());
            EXPECT_EQ(0, seen.DeadCount());
        } else {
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
    ASSERT_TRUE(recorder.WaitMessages(1));
    EXPECT_EQ("after", recorder.Messages()[0].payload);
    EXPECT_TRUE(log.Contains("No listener for message 99"));
    EXPECT_EQ(0, recorder.DeadCount());
    client.Write(Frame(100, "bad") + Frame(7, "never"));
    EXPECT_TRUE(recorder.WaitDead());
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(1u, recorder.Messages().size());
    EXPECT_TRUE(log.Contains("Msg type too large (100 >= 100)"));
}

// The master counts any message of a slave as a sign of life, whichever
// module takes it: every message read whole counts, with a listener or
// without, before its listener runs.
TEST_F(MsgTransport, EveryMessageReadWholeIsCountedBeforeItsListenerRuns) {
    std::mutex lock;
    std::vector<uint64_t> counts;
    MsgLib::RegisterMsgTypeListener(7, [&](MsgConnection* c, MsgLib::Msg* m) {
        {
            std::lock_guard<std::mutex> hold(lock);
            counts.push_back(c->MessagesRead());
        }
        recorder.Add(c, m);
    });
    TestAcceptor acceptor(recorder);
    RawClient client(acceptor.Port());
    client.Write(Frame(99, "a") + Frame(7, "x") + Frame(14, "") + Frame(7, "y"));
    ASSERT_TRUE(recorder.WaitMessages(2));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ((std::vector<uint64_t>{2, 4}), counts);
}

TEST_F(MsgTransport, AListenerThatThrowsClosesItsConnection) {
    KvxTest::LogCapture log;
    MsgLib::RegisterMsgTypeListener(3, [](MsgConnection*, MsgLib::Msg*) {
        throw Quillet::InvalidStateException("listener refuses");
    });
    TestAcceptor acceptor(recorder);
    RawClient client(acceptor.Port());
    client.Write(Frame(3, "") + Frame(7, "never"));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(recorder.Messages().empty());
    // Closed by the owner's side: no dead-connection callback.
    EXPECT_EQ(0, recorder.DeadCount());
    EXPECT_TRUE(log.Contains("Message callback error"));
    EXPECT_TRUE(log.Contains("listener refuses"));
}

TEST_F(MsgTransport, RegisteringChecksTheTypeAndKeepsTheLastFunction) {
    EXPECT_THROW(MsgLib::RegisterMsgTypeListener(100, [](MsgConnection*, MsgLib::Msg*) {}),
                 Quillet::InvalidArgumentException);
    std::atomic<int> which{0};
    MsgLib::RegisterMsgTypeListener(5, [&](MsgConnection*, MsgLib::Msg*) { which = 1; });
    MsgLib::RegisterMsgTypeListener(5, [&](MsgConnection* c, MsgLib::Msg* m) {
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
    ASSERT_TRUE(acceptor.WaitConnection());
    ::usleep(200000);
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
        Ref<MsgLib::Msg> msg(new MsgLib::Msg(4, 7));
        std::memcpy(msg->GetPayload(), &i, 4);
        connection->Send(msg.GetPtr());
    }
    ASSERT_TRUE(recorder.WaitMessages(50));
    auto messages = recorder.Messages();
    for (int i = 0; i < 50; ++i) {
        int value;
        std::memcpy(&value, messages[i].payload.data(), 4);
        EXPECT_EQ(i, value);
    }
    std::string address;
    int port = 0;
    acceptor.WaitConnection()->GetPeerAddress(address, port);
    EXPECT_EQ("127.0.0.1", address);
    EXPECT_GT(port, 0);
    connection->GetPeerAddress(address, port);
    EXPECT_EQ(static_cast<int>(acceptor.Port()), port);
    // The acceptor's side ends: the connector's side learns it once read.
    connection->AsyncRead();
    acceptor.WaitConnection()->Close();
    EXPECT_TRUE(clientSide.WaitDead());
    EXPECT_EQ(1, clientSide.DeadCount());
}

// Two agents in one process, each with its own listeners for the same
// type: what reaches an agent's acceptor, and the replies on a connection an
// agent opened, go to that agent's listener only, never to the other's nor
// to the process's (the fixture's recorder).
TEST_F(MsgTransport, EachAgentsConnectionsDispatchThroughItsOwnListeners) {
    struct Agent {
        Ref<Brix::AgentContext> context{new Brix::AgentContext(
            Brix::ProcessTimers(), Brix::SystemUtcUs, nullptr, nullptr, nullptr,
            Ref<MsgLib::ListenerTable>(new MsgLib::ListenerTable))};
        Recorder seen;
        Agent() {
            context->Listeners().Register(
                7, [this](MsgConnection* c, MsgLib::Msg* m) { seen.Add(c, m); });
        }
    };
    Agent a, b;
    TestAcceptor acceptorA(a.seen, true, a.context->Timers(), a.context->Listeners());
    TestAcceptor acceptorB(b.seen, true, b.context->Timers(), b.context->Listeners());
    RawClient toA(acceptorA.Port());
    RawClient toB(acceptorB.Port());
    toA.Write(Frame(7, "to a"));
    toB.Write(Frame(7, "to b"));
    ASSERT_TRUE(a.seen.WaitMessages(1));
    ASSERT_TRUE(b.seen.WaitMessages(1));

    // A connects to B and waits; B opens one to A without waiting. Each
    // side's acceptor answers on the connection it accepted.
    Ref<MsgConnection> fromA;
    MsgLib::Connect("host-b", "", "127.0.0.1", acceptorB.Port(), {}, 5000, nullptr, fromA,
                    a.context->Listeners());
    const auto connected = std::make_shared<std::promise<bool>>();
    std::future<bool> done = connected->get_future();
    Ref<MsgConnection> fromB;
    MsgLib::CreateConnection(
        "host-a", "", "127.0.0.1", acceptorA.Port(),
        [connected](MsgConnection*, bool ok) { connected->set_value(ok); }, nullptr, fromB,
        b.context->Listeners());
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
    ASSERT_TRUE(done.get());
    fromA->AsyncRead();
    fromB->AsyncRead();
    ASSERT_TRUE(acceptorA.WaitConnections(2));
    ASSERT_TRUE(acceptorB.WaitConnections(2));
    acceptorB.Connections().back()->Send(Raw(7, "reply to a").GetPtr());
    acceptorA.Connections().back()->Send(Raw(7, "reply to b").GetPtr());
    ASSERT_TRUE(a.seen.WaitMessages(2));
    ASSERT_TRUE(b.seen.WaitMessages(2));

    const auto payloads = [](Recorder& recorder) {
        std::vector<std::string> out;
        for (const Received& received : recorder.Messages())
            out.push_back(received.payload);
        return out;
    };
    EXPECT_EQ((std::vector<std::string>{"to a", "reply to a"}), payloads(a.seen));
    EXPECT_EQ((std::vector<std::string>{"to b", "reply to b"}), payloads(b.seen));
    EXPECT_TRUE(recorder.Messages().empty());
    fromA->Close();
    fromB->Close();
}

// A module that clears or replaces its listener while one of its messages
// is being dispatched (its stop, beside a connection still reading): the
// running call keeps the function and what it holds until it returns.
TEST_F(MsgTransport, AListenerClearedDuringItsCallLivesUntilItReturns) {
    Ref<MsgLib::ListenerTable> table(new MsgLib::ListenerTable);
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    int seenInCall = 0;
    table->Register(7, [held, &entered, released, &seenInCall](MsgConnection*, MsgLib::Msg*) {
        entered.set_value();
        released.wait();
        seenInCall = *held;  // the listener's own state, after its entry went
    });
    held.reset();
    Recorder unused;
    TestAcceptor acceptor(unused, true, Brix::ProcessTimers(), *table);
    RawClient client(acceptor.Port());
    client.Write(Frame(7, "x"));
    ASSERT_EQ(std::future_status::ready,
              entered.get_future().wait_for(std::chrono::seconds(10)));
    table->Register(7, {});
    table->Register(8, [](MsgConnection*, MsgLib::Msg*) {});
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(table->Get(7));
    release.set_value();
    ASSERT_TRUE(acceptor.WaitConnections(1));
    acceptor.Connections().front()->CloseAndWait();
    EXPECT_EQ(7, seenInCall);
    EXPECT_TRUE(watch.expired());
}

TEST_F(MsgTransport, ARefusedConnectFailsAtOnce) {
    uint32_t port;
    {
        Recorder unused;
        TestAcceptor closed(unused);
        port = closed.Port();
    }
    KvxTest::LogCapture log;
    Ref<MsgConnection> connection;
    const auto start = std::chrono::steady_clock::now();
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
    EXPECT_FALSE(second.Contains("without binding"));
}

TEST(SourceCandidates, TheKernelsPickHoldsWhenListedElseTheNearestListedAddressFirst) {
    using V = std::vector<std::string>;
    const struct {
        const char* name;
        const char* destination;
        const char* kernel;
        V listed, candidates;
    } table[] = {
        {"the kernel picks a listed address", "10.251.0.11", "10.251.0.12",
         {"10.251.0.12", "10.251.1.12"}, {}},
        {"a secondary address: the listed one", "10.251.0.11", "10.251.0.112",
         {"10.251.0.12"}, {"10.251.0.12"}},
        {"the one on the destination's network first", "192.168.7.9", "192.168.7.77",
         {"10.251.0.12", "192.168.7.12", "192.168.9.12"},
         {"192.168.7.12", "192.168.9.12", "10.251.0.12"}},
        {"equal prefixes keep the list's order", "10.0.0.1", "10.9.9.9",
         {"10.128.0.2", "10.128.0.1"}, {"10.128.0.2", "10.128.0.1"}},
        {"only the destination's family", "fd00::11", "fd00::aaaa:1",
         {"10.251.0.12", "fd00::12"}, {"fd00::12"}},
        {"an IPv4 text mapped in IPv6 is the same address", "10.251.0.11", "10.251.0.12",
         {"::ffff:10.251.0.12"}, {}},
        {"no listed address of the family", "fd00::11", "fd00::1", {"10.251.0.12"}, {}},
        {"the kernel's pick unknown", "10.251.0.11", "", {"10.251.0.12"}, {"10.251.0.12"}},
        {"a destination that is no address", "master", "10.251.0.12", {"10.251.0.12"}, {}},
        {"nothing listed", "10.251.0.11", "10.251.0.112", {}, {}},
    };
    for (const auto& c : table)
        EXPECT_EQ(c.candidates, MsgLib::SourceCandidates(c.destination, c.kernel, c.listed))
            << c.name;
}

// A connection leaves from an address of this host's list entry when the
// kernel would pick another source: here 127.0.0.1 for a listener on
// 127.0.0.1, while only 127.0.0.2 is listed. One the host does not have is
// passed over, and a connection no listed address can be bound to still
// connects, from the kernel's pick, saying so.
TEST_F(MsgTransport, AConnectionLeavesFromAListedAddressOfThisHost) {
    TestAcceptor acceptor(recorder);
    const struct {
        const char* name;
        std::vector<std::string> listed;
        const char* seen;
        const char* logged;
    } table[] = {
        {"nothing listed", {}, "127.0.0.1", nullptr},
        {"the kernel's pick listed", {"127.0.0.2", "127.0.0.1"}, "127.0.0.1", nullptr},
        {"another listed address", {"192.0.2.7", "127.0.0.2"}, "127.0.0.2",
         "leaves from 127.0.0.2, an address of this host's entry, not from 127.0.0.1"},
        {"no listed address of this host", {"192.0.2.7"}, "127.0.0.1",
         "No address of this host's entry (192.0.2.7) can be bound for the connection to "
         "127.0.0.1: it leaves from 127.0.0.1"},
    };
    size_t made = 0;
    for (const auto& c : table) {
        MsgLib::SetSourceAddresses(c.listed);
        KvxTest::LogCapture log;
        Ref<MsgConnection> connection;
        MsgLib::Connect("host-4", "", "127.0.0.1", acceptor.Port(), {}, 5000, nullptr,
                        connection);
        ASSERT_TRUE(connection) << c.name;
        std::string address;
        int port = 0;
        ASSERT_TRUE(acceptor.WaitConnections(++made)) << c.name;
        acceptor.Connections().back()->GetPeerAddress(address, port);
        EXPECT_EQ(c.seen, address) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << c.name << "\n" << log.Get();
        }
        connection->Close();
    }
    MsgLib::SetSourceAddresses({});
}

TEST_F(MsgTransport, ANewBindListOfTheSameSizeIsTaken) {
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
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        returned = true;
    });
    TestAcceptor acceptor(recorder);
    RawClient client(acceptor.Port());
    client.Write(Frame(9, ""));
    auto connection = acceptor.WaitConnection();
    for (int i = 0; i < 5000 && !inside; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(inside);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release = true;
    });
    connection->CloseAndWait();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(connection->IsClosed());
    releaser.join();
}

// A peer that still talks but stopped reading: the write times out, the
// connection ends once, and every message is either delivered whole or
// reported dropped to its sender, never both and never neither. Messages
// of the largest size, and small ones, of which the loopback buffers take
// several of a gathered write whole before it fails.
class MsgTransportFailedWrite : public MsgTransport,
                                public ::testing::WithParamInterface<std::pair<uint32_t, int>> {
};

INSTANTIATE_TEST_SUITE_P(
    PayloadAndCount, MsgTransportFailedWrite,
    ::testing::Values(std::make_pair(MsgLib::kMaxMsgLength - uint32_t{sizeof(MsgLib::MsgHdr)}, 40),
                      std::make_pair(uint32_t{20000}, 400)));

TEST_P(MsgTransportFailedWrite, AWriteThatFailsEndsTheConnectionAndReportsWhatWasDropped) {
    TestAcceptor acceptor(recorder);
    RawClient peer(acceptor.Port());
    peer.Write(Frame(7, "hello"));
    ASSERT_TRUE(recorder.WaitMessages(1));
    Ref<MsgConnection> connection = acceptor.WaitConnection();
    ASSERT_TRUE(connection);
    connection->SetTimeout(500'000);
    std::atomic<bool> stop{false}, reset{false};
    std::thread talker([&] {
        const std::string beat = Frame(2, "");
        while (!stop) {
            // Fails once the agent's side is gone; that is not this test's,
            // but a reset it hears of is not heard by the reads below.
            if (::send(peer.Fd(), beat.data(), beat.size(), MSG_NOSIGNAL) < 0 &&
                (errno == ECONNRESET || errno == EPIPE))
                reset = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Far more than the loopback buffers hold.
    const auto [payload, kSent] = GetParam();
    // The hooks run on the transport's thread after the owner heard of the
    // end, and would outlive this frame if the test failed before them.
    struct Drops {
        explicit Drops(int sent) : reports(sent) {}
        std::vector<std::atomic<int>> reports;
        std::atomic<int> count{0};
    };
    const auto drops = std::make_shared<Drops>(kSent);
    // Made before the first is sent: a test thread slow to make them would
    // leave the writes idle, and the connection's tick would then find only
    // the read running and end it there (the write then fails all the same).
    std::vector<Ref<MsgLib::Msg>> msgs;
    for (int i = 0; i < kSent; ++i) {
        msgs.emplace_back(new MsgLib::Msg(payload, 7));
        msgs.back()->SetDropHook([drops, i] {
            ++drops->reports[i];
            ++drops->count;
        });
    }
    // A send after the failure is refused to its sender, who so hears of it.
    int refused = 0;
    for (const Ref<MsgLib::Msg>& msg : msgs) {
        try {
            connection->Send(msg.GetPtr());
        } catch (const Quillet::InvalidStateException&) {
            ++refused;
        }
    }
    msgs.clear();
    const bool ended = recorder.WaitDead(30);
    // The last message sent and not refused is dropped, and its report is
    // the last of them.
    const int last = kSent - refused - 1;
    ASSERT_GE(last, 0) << "every send was refused";
    for (int i = 0; i < 30'000 && ended && drops->reports[last] == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    talker.join();
    ASSERT_TRUE(ended) << "the failed write went unseen";
    ASSERT_EQ(1, drops->reports[last].load()) << "message " << last << " was not reported dropped";
    EXPECT_TRUE(connection->IsClosed());
    EXPECT_EQ(1, recorder.DeadCount());
    // What reached the peer before the end, counted in whole frames.
    size_t bytes = 0;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(peer.Fd(), buffer, sizeof buffer, 0)) > 0)
        bytes += static_cast<size_t>(n);
    const int whole = static_cast<int>(bytes / (payload + sizeof(MsgLib::MsgHdr)));
    const int lost = drops->count.load() + refused;
    // A beat still unread when the agent's side closed makes its kernel
    // reset the stream, and the frames it had taken but not yet sent are
    // lost below the transport: then only "never both" can be counted. The
    // talker's send may be the one to hear of the reset.
    if (n == 0 && !reset)
        EXPECT_EQ(kSent, whole + lost);
    else
        EXPECT_GE(kSent, whole + lost) << "recv ended with " << n << ", errno " << errno;
    // The lost ones are the last sent, each reported once: dropped, or
    // refused after the last dropped one.
    for (int i = 0; i < kSent; ++i)
        EXPECT_EQ(i < kSent - lost || i > last ? 0 : 1, drops->reports[i].load())
            << "message " << i;
    // Nothing may follow the part of a message the failed write left.
    Ref<MsgLib::Msg> late(new MsgLib::Msg(4, 7));
    EXPECT_THROW(connection->Send(late.GetPtr()), Quillet::InvalidStateException);
}

TEST_F(MsgTransport, DumpNamesTheTlsSwitch) {
    std::string text;
    Quillet::StackStringWriter writer(text);
    MsgLib::Dump(writer, "  ");
    EXPECT_EQ("  MsgLib:\n  useSSL=false\n", text);
}

// ---- connections that send nothing, and accept errors

TEST(PendingAccepts, BoundsPerAddressAndInAllAndTimesOutTheOldestFirst) {
    MsgLib::PendingAccepts pending({4, 2, 10'000'000});
    std::vector<std::string> closers;
    std::map<std::string, std::vector<uint64_t>> ids;
    auto admit = [&](const std::string& source, int64_t nowUs) {
        uint64_t id = pending.Admit(source, nowUs, [&closers, source] { closers.push_back(source); });
        if (id)
            ids[source].push_back(id);
        return id != 0;
    };
    struct Step {
        const char* source;
        int64_t atUs;
        bool admitted;
    } steps[] = {
        {"a", 0, true},
        {"a", 1, true},
        {"a", 2, false},  // the address's share is taken
        {"b", 3, true},
        {"c", 4, true},
        {"d", 5, false},  // all places are taken
    };
    for (const Step& step : steps)
        EXPECT_EQ(step.admitted, admit(step.source, step.atUs)) << step.source << step.atUs;
    EXPECT_EQ(4u, pending.Count());
    EXPECT_EQ(0u, pending.CountFrom("d"));
    // A connection past its first message frees its place, once.
    pending.Release(ids["a"][0]);
    pending.Release(ids["a"][0]);
    EXPECT_EQ(1u, pending.CountFrom("a"));
    EXPECT_TRUE(admit("d", 6));
    EXPECT_FALSE(admit("a", 7));
    ASSERT_TRUE(pending.NextDeadline());
    EXPECT_EQ(10'000'001, *pending.NextDeadline());
    // Nothing expires a microsecond early; then the oldest go first.
    EXPECT_TRUE(pending.TakeExpired(10'000'000).empty());
    for (auto& close : pending.TakeExpired(10'000'003))
        close();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), closers);
    EXPECT_EQ(2u, pending.Count());
    EXPECT_EQ(0u, pending.CountFrom("a"));
    EXPECT_EQ(10'000'004, *pending.NextDeadline());
    for (auto& close : pending.TakeExpired(20'000'000))
        close();
    EXPECT_EQ(4u, closers.size());
    EXPECT_FALSE(pending.NextDeadline());
    EXPECT_EQ(0u, pending.Count());
}

// The listed addresses (the host list's) each keep their own share when
// others have taken every place; the bound on all others stays.
TEST(PendingAccepts, ListedAddressesKeepTheirShareWhenOthersTookEveryPlace) {
    MsgLib::PendingAccepts pending({2, 2, 10'000'000});
    pending.SetListed({"10.0.0.1", "fe80::1%eth0", "not an address"});
    struct Step {
        const char* source;
        bool admitted;
    } steps[] = {
        {"10.9.0.1", true},
        {"10.9.0.2", true},
        {"10.9.0.3", false},  // all places of the others are taken
        {"10.0.0.1", true},
        {"::ffff:10.0.0.1", true},  // the same address, another text
        {"10.0.0.1", false},        // its own share is taken too
        {"fe80::1", true},
        {"not an address", false},
    };
    std::vector<uint64_t> ids;
    for (const Step& step : steps) {
        const uint64_t id = pending.Admit(step.source, 0, [] {});
        EXPECT_EQ(step.admitted, id != 0) << step.source;
        if (id)
            ids.push_back(id);
    }
    // A listed address's place given back is no place for the others.
    pending.Release(ids[2]);
    EXPECT_FALSE(pending.Admit("10.9.0.3", 1, [] {}));
    pending.Release(ids[0]);
    EXPECT_TRUE(pending.Admit("10.9.0.3", 1, [] {}));
}

TEST(PendingAccepts, OnlyErrorsThatLeaveTheSocketUsableAreTransient) {
    for (int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, ENETUNREACH})
        EXPECT_TRUE(MsgLib::IsTransientAcceptError(Quillet::SystemException(error))) << error;
    for (int error : {EBADF, ENOTSOCK})
        EXPECT_FALSE(MsgLib::IsTransientAcceptError(Quillet::SystemException(error))) << error;
    EXPECT_FALSE(MsgLib::IsTransientAcceptError(Quillet::InvalidArgumentException()));
    EXPECT_FALSE(MsgLib::IsTransientAcceptError(Quillet::CanceledException()));
}

// How many of clients the peer has closed, once count of them are or the
// time is up.
size_t ClosedByPeer(const std::vector<std::unique_ptr<RawClient>>& clients, size_t count,
                    int seconds = 10) {
    std::vector<bool> closed(clients.size(), false);
    size_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (total < count && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < clients.size(); ++i)
            if (!closed[i]) {
                fds.push_back({clients[i]->Fd(), POLLIN, 0});
                which.push_back(i);
            }
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            char byte;
            ssize_t n = ::recv(fds[k].fd, &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                closed[which[k]] = true;
                ++total;
            }
        }
    }
    return total;
}

std::vector<std::unique_ptr<RawClient>> Flood(uint32_t port, const char* source, size_t count) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < count; ++i)
        clients.emplace_back(new RawClient(port, source));
    return clients;
}

TEST_F(MsgTransport, ConnectionsThatSendNothingAreBoundedPerAddressAndInAll) {
    KvxTest::LogCapture log;
    PendingLimits limits({6, 4, 60'000'000});
    TestAcceptor acceptor(recorder);
    auto first = Flood(acceptor.Port(), "127.0.0.2", 20);
    EXPECT_EQ(16u, ClosedByPeer(first, 16));
    EXPECT_TRUE(log.Contains("Refusing the connection from 127.0.0.2"));
    auto second = Flood(acceptor.Port(), "127.0.0.3", 10);
    EXPECT_EQ(8u, ClosedByPeer(second, 8));
    // Accepting goes on on another thread while an admitted connection is
    // handed over, so the refusals after it may close first.
    ASSERT_TRUE(acceptor.WaitConnections(6));
    EXPECT_EQ(6u, acceptor.Connections().size());
    {
        RawClient late(acceptor.Port());
        EXPECT_TRUE(late.WaitClosed());
    }
    // The flood ends: its connections end on this side too, and a peer that
    // speaks gets through.
    first.clear();
    second.clear();
    ASSERT_TRUE(recorder.WaitDead());
    bool through = false;
    for (int attempt = 0; attempt < 50 && !through; ++attempt) {
        RawClient peer(acceptor.Port());
        peer.Write(Frame(7, "after"));
        through = recorder.WaitMessages(1, 1);
    }
    EXPECT_TRUE(through);
}

// A flood from many addresses outside the list takes every place of the
// others; a listed address still gets through, and is read.
TEST_F(MsgTransport, AFloodFromManyAddressesLeavesRoomForAListedOne) {
    PendingLimits limits({6, 2, 60'000'000});
    TestAcceptor acceptor(recorder);
    acceptor.SetListedSources({"127.0.0.1"});
    std::vector<std::vector<std::unique_ptr<RawClient>>> floods;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        floods.push_back(Flood(acceptor.Port(), source, 2));
    auto late = Flood(acceptor.Port(), "127.0.0.6", 2);
    EXPECT_EQ(2u, ClosedByPeer(late, 2));
    ASSERT_TRUE(acceptor.WaitConnections(6));
    Ref<MsgConnection> connection;
    MsgLib::Connect("host-2", "", "127.0.0.1", acceptor.Port(), {}, 10000, nullptr,
                    connection);
    ASSERT_TRUE(connection);
    connection->Send(Raw(7, "listed").GetPtr());
    ASSERT_TRUE(recorder.WaitMessages(1));
    EXPECT_EQ("listed", recorder.Messages()[0].payload);
}

TEST_F(MsgTransport, AConnectionThatSendsNothingIsClosedAfterTheWait) {
    KvxTest::LogCapture log;
    PendingLimits limits({128, 8, 300'000});
    TestAcceptor acceptor(recorder);
    RawClient talker(acceptor.Port());
    talker.Write(Frame(7, "first"));
    ASSERT_TRUE(recorder.WaitMessages(1));
    RawClient idle(acceptor.Port());
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(log.Contains("Closing the connection from 127.0.0.1: no message in time"));
    // The older connection had spoken: it is still read.
    talker.Write(Frame(7, "second"));
    EXPECT_TRUE(recorder.WaitMessages(2));
}

// The wait for a first message is kept on the acceptor's timers: it ends
// when they have moved on by the wait, whatever the process's clock says.
TEST_F(MsgTransport, TheWaitForAFirstMessageRunsOnTheAcceptorsTimers) {
    KvxTest::LogCapture log;
    PendingLimits limits({128, 8, 60'000'000});
    Brix::SteppableScheduler timers;
    TestAcceptor acceptor(recorder, true, timers);
    RawClient idle(acceptor.Port());
    ASSERT_TRUE(acceptor.WaitConnections(1));  // admitted
    timers.Step(59'999'999);
    EXPECT_FALSE(idle.ClosedWithin(0));
    timers.Step(1);
    EXPECT_TRUE(idle.ClosedWithin(5000));
    EXPECT_TRUE(
        log.Contains("Closing the connection from 127.0.0.1: no message in time"));
}

// Sets the soft limit of open descriptors for the test's duration.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &_saved);
        rlimit lowered = _saved;
        lowered.rlim_cur = soft;
        EXPECT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &_saved); }

  private:
    rlimit _saved;
};

size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST_F(MsgTransport, AcceptingGoesOnOnceTheDescriptorsThatRanOutAreBack) {
#ifdef QEL_UNDEFINED_SANITIZER
    GTEST_SKIP() << "the type checks of the undefined-behaviour sanitizer read memory through "
                    "descriptors of their own, which this test uses up";
#endif
    KvxTest::LogCapture log;
    QelTest::ScratchDir dir;
    // The flood comes from another process that holds its connections
    // until the go file is removed.
    QelTest::WriteFile(dir / "flood.py",
                       "import os, resource, socket, sys, time\n"
                       "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
                       "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
                       "held = [socket.create_connection(('127.0.0.1', int(sys.argv[1])), 5)\n"
                       "        for _ in range(int(sys.argv[2]))]\n"
                       "deadline = time.monotonic() + 60\n"
                       "while os.path.exists(sys.argv[3]) and time.monotonic() < deadline:\n"
                       "    time.sleep(0.05)\n");
    QelTest::WriteFile(dir / "go", "");
    // Bounds above the limit, so that the flood reaches it.
    PendingLimits limits({1000, 1000, 60'000'000});
    TestAcceptor acceptor(recorder);
    pid_t flooder;
    {
        DescriptorLimit low(OpenDescriptors() + 24);
        std::string script = dir / "flood.py", go = dir / "go", port = std::to_string(acceptor.Port());
        char* argv[] = {const_cast<char*>("python3"), script.data(), port.data(),
                        const_cast<char*>("100"), go.data(), nullptr};
        ASSERT_EQ(0, ::posix_spawnp(&flooder, "python3", nullptr, nullptr, argv, environ));
        // The socket layer's own line about the failed accept comes first;
        // the transport's, which this waits for, after its hand-over.
        const char* refused =
            "Failed to accept connection: Quillet::SystemException(Too many open files)";
        for (int i = 0; i < 200 && !log.Contains(refused); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(log.Contains(refused)) << log.Get();
        // The flood ends and the descriptors come back; under the same limit
        // a peer connects and is read.
        ::unlink(go.c_str());
        int status = 0;
        ::waitpid(flooder, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        Ref<MsgConnection> connection;
        MsgLib::Connect("host-2", "", "127.0.0.1", acceptor.Port(), {}, 10000, nullptr,
                        connection);
        ASSERT_TRUE(connection);
        connection->Send(Raw(7, "after the flood").GetPtr());
        EXPECT_TRUE(recorder.WaitMessages(1));
    }
    EXPECT_TRUE(log.Contains("Accepting connections on 127.0.0.1:"));
}

// The descriptor of the listening socket on port.
int ListeningDescriptor(uint32_t port) {
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
            return fd;
    }
    return -1;
}

TEST_F(MsgTransport, AListeningSocketThatDiesIsReportedOnceWithoutAConnection) {
    KvxTest::LogCapture log;
    TestAcceptor acceptor(recorder);
    const int fd = ListeningDescriptor(acceptor.Port());
    ASSERT_GE(fd, 0);
    // Accepting on it fails from then on with an error no retry mends.
    ASSERT_EQ(0, ::shutdown(fd, SHUT_RDWR));
    EXPECT_TRUE(acceptor.WaitDied());
    EXPECT_TRUE(log.Contains("Failed to accept connection"));
    EXPECT_TRUE(acceptor.Connections().empty());
}

TEST(HostAddrInfo, ResolvesNumericAddressesOnly) {
    KvxTest::ConfigPath();
    KvxTest::LogCapture log;
    std::list<Ref<Brix::Cluster::HostAddrInfo>> out;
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

TEST_F(MsgTransportTls, AFloodThatNeverHandshakesLeavesRoomForAPeer) {
    PendingLimits limits({16, 4, 60'000'000});
    TestAcceptor acceptor(recorder);
    auto flood = Flood(acceptor.Port(), "127.0.0.2", 40);
    EXPECT_EQ(36u, ClosedByPeer(flood, 36));
    Ref<MsgConnection> connection;
    MsgLib::Connect("host-1", thumbprint, "127.0.0.1", acceptor.Port(), {}, 10000, nullptr,
                    connection);
    ASSERT_TRUE(connection);
    connection->Send(Raw(7, "tls").GetPtr());
    EXPECT_TRUE(recorder.WaitMessages(1));
}

// A trusted peer that handshakes and then stays silent is closed after the
// wait like any other: the socket sits under the TLS stream by then.
TEST_F(MsgTransportTls, ATrustedPeerThatSendsNothingIsClosedAfterTheWait) {
    KvxTest::LogCapture log;
    PendingLimits limits({128, 8, 300'000});
    TestAcceptor acceptor(recorder);
    Recorder client;
    Ref<MsgConnection> connection;
    MsgLib::Connect("host-1", thumbprint, "127.0.0.1", acceptor.Port(), {}, 10000,
                    [&client](MsgConnection*) { client.Dead(); }, connection);
    ASSERT_TRUE(connection);
    connection->AsyncRead();
    EXPECT_TRUE(recorder.WaitDead());  // the accepted side
    EXPECT_TRUE(client.WaitDead());    // and the peer's
    EXPECT_TRUE(log.Contains("Closing the connection from 127.0.0.1: no message in time"));
}

TEST_F(MsgTransportTls, APeerWithAnotherThumbprintIsRefused) {
    KvxTest::LogCapture log;
    TestAcceptor acceptor(recorder);
    Ref<MsgConnection> connection;
    const std::string wrong =
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
    EXPECT_THROW(MsgLib::Connect("host-1", wrong, "127.0.0.1", acceptor.Port(), {}, 10000,
                                 nullptr, connection),
                 Quillet::TimeoutException);
    EXPECT_TRUE(log.Contains("on handshake"));
    EXPECT_TRUE(recorder.Messages().empty());
}

// A failed connect says whether the peer's certificate was the cause, so a
// master with wrong credentials is told from one that cannot be reached.
TEST_F(MsgTransportTls, AFailedConnectTellsARefusedCertificateFromAnUnreachablePeer) {
    TestAcceptor acceptor(recorder);
    uint32_t closedPort;
    {
        Recorder unused;
        TestAcceptor closed(unused);
        closedPort = closed.Port();
    }
    const std::string wrong =
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
    struct Case {
        std::string thumbprint;
        uint32_t port;
        bool connected;
        bool refused;
    };
    for (const Case& c : {Case{wrong, acceptor.Port(), false, true},
                          Case{thumbprint, acceptor.Port(), true, false},
                          Case{thumbprint, closedPort, false, false}}) {
        auto done = std::make_shared<std::promise<std::pair<bool, bool>>>();
        Ref<MsgConnection> connection;
        MsgLib::CreateConnection(
            "host-1", c.thumbprint, "127.0.0.1", c.port,
            [done](MsgConnection* made, bool ok) {
                done->set_value({ok, made && made->PeerCredentialsRefused()});
            },
            [](MsgConnection*) {}, connection);
        auto future = done->get_future();
        ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(20)))
            << c.thumbprint << " port " << c.port;
        const auto [ok, refused] = future.get();
        EXPECT_EQ(c.connected, ok) << c.thumbprint << " port " << c.port;
        EXPECT_EQ(c.refused, refused) << c.thumbprint << " port " << c.port;
        if (connection) connection->Close();
    }
}

// Relays one loopback connection to a port, both ways. Once the far side
// has answered, what the near side sends next is held until Release: a
// client's second handshake flight, so that the far side's handshake ends
// only then.
class HoldingRelay {
  public:
    explicit HoldingRelay(uint32_t port) : _listen(::socket(AF_INET, SOCK_STREAM, 0)), _port(port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::bind(_listen, reinterpret_cast<sockaddr*>(&address), sizeof address));
        EXPECT_EQ(0, ::listen(_listen, 1));
        socklen_t length = sizeof address;
        ::getsockname(_listen, reinterpret_cast<sockaddr*>(&address), &length);
        _listenPort = ntohs(address.sin_port);
    }
    ~HoldingRelay() {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        ::close(_listen);
    }
    uint32_t Port() const { return _listenPort; }
    // Accepts the near side and connects to the far one.
    void Start() {
        _thread = std::thread([this] { Run(); });
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> guard(_lock);
        return _changed.wait_for(guard, std::chrono::seconds(20), [&] { return !_held.empty(); });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(_lock);
        _released = true;
    }

  private:
    void Run() {
        const int nearFd = ::accept(_listen, nullptr, nullptr);
        RawClient far(_port);
        bool answered = false;
        std::string pending;
        for (int idle = 0; !_stop && idle < 400;) {
            pollfd fds[] = {{nearFd, POLLIN, 0}, {far.Fd(), POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) {
                ++idle;
            }
            char buffer[16384];
            if (fds[1].revents) {
                const ssize_t got = ::recv(far.Fd(), buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                answered = true;
                ::send(nearFd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
            }
            if (fds[0].revents) {
                const ssize_t got = ::recv(nearFd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                pending.append(buffer, static_cast<size_t>(got));
                if (answered) {
                    std::lock_guard<std::mutex> guard(_lock);
                    _held = pending;
                    _changed.notify_all();
                }
            }
            bool send = !answered;
            if (answered) {
                std::lock_guard<std::mutex> guard(_lock);
                send = _released;
            }
            if (send && !pending.empty()) {
                ::send(far.Fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
                pending.clear();
            }
        }
        // The near side learns that the far one ended.
        ::close(nearFd);
    }

    const int _listen;
    const uint32_t _port;
    uint32_t _listenPort = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::mutex _lock;
    std::condition_variable _changed;
    std::string _held;
    bool _released = false;
};

// A handshake still running when its acceptor closes ends in a closed
// connection: the owner that closed the acceptor may already be gone.
TEST_F(MsgTransportTls, AHandshakeEndingAfterItsAcceptorClosedDeliversNoConnection) {
    auto accepted = std::make_shared<std::atomic<int>>(0);
    uint32_t port = 0;
    Ref<MsgLib::Acceptor> acceptor;
    MsgLib::Bind("127.0.0.1", port,
                 [accepted](MsgLib::Acceptor*, MsgConnection* made,
                            MsgLib::DeadConnectionCallback& dead) {
                     if (!made)
                         return;
                     ++*accepted;
                     dead = [](MsgConnection*) {};
                 },
                 acceptor, Brix::ProcessTimers());
    HoldingRelay relay(port);
    relay.Start();
    // Connected or refused, the client's connection then ends.
    auto ended = std::make_shared<std::promise<void>>();
    auto end = [ended] {
        try {
            ended->set_value();
        } catch (const std::future_error&) {
        }
    };
    Ref<MsgConnection> connection;
    MsgLib::CreateConnection(
        "host-1", thumbprint, "127.0.0.1", relay.Port(),
        [end](MsgConnection* made, bool ok) {
            if (!ok)
                end();
            else
                made->AsyncRead();
        },
        [end](MsgConnection*) { end(); }, connection);
    ASSERT_TRUE(relay.WaitHeld());
    acceptor->Close();
    relay.Release();
    EXPECT_EQ(std::future_status::ready,
              ended->get_future().wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0, accepted->load());
    connection->Close();
}

TEST_F(MsgTransportTls, AClientWithoutCertificateIsDropped) {
    KvxTest::LogCapture log;
    TestAcceptor acceptor(recorder);
    // The openssl tool as a client that presents no certificate.
    QelTest::Shell("printf 'xxxxxxxxxxxxxxxx' | timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
                   std::to_string(acceptor.Port()) + " >/dev/null 2>&1; true");
    for (int i = 0; i < 100 && !log.Contains("No binding info - dropping the connection"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(log.Contains("No binding info - dropping the connection"));
    EXPECT_TRUE(acceptor.Connections().empty());
}

// A stream whose writes stay outstanding until the test completes them: the
// connection's writes as the stream sees them, one entry a call. counts:
// whether it tells what a failed write wrote.
class HeldWriteStream : public Quillet::System::Stream, public Quillet::ObjectImpl {
  public:
    explicit HeldWriteStream(bool counts = true) : _counts(counts) {}

    void Write(const char*, int32_t) override { throw Quillet::NotSupportedException(); }
    void WriteV(const Quillet::System::ConstBuffer*, uint64_t) override {
        throw Quillet::NotSupportedException();
    }
    void AsyncWrite(const char*, int32_t, WriteCallback) override {
        throw Quillet::NotSupportedException();
    }
    void AsyncWriteV(const std::vector<Quillet::System::ConstBuffer>&,
                     WriteCallback) override {
        throw Quillet::NotSupportedException();
    }
    void AsyncWriteCounted(const std::vector<Quillet::System::ConstBuffer>& buffers,
                           CountedWriteCallback callback) override {
        std::string bytes;
        for (const auto& buffer : buffers)
            bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
        Hold(std::move(bytes), std::move(callback));
    }
    bool CountsFailedWrites() const override { return _counts; }
    int32_t Read(char*, int32_t) override { return 0; }
    void AsyncRead(char*, int32_t, ReadCallback) override {}
    void SetWriteTimeout(int64_t, int32_t, const char*) override {}
    void SetReadTimeout(int64_t, int32_t, const char*) override {}
    void Close() override { closed = true; }
    bool QueryBindingInfo(const std::type_info&, Ref<Quillet::System::BindingInfo>&,
                          Ref<Quillet::System::BindingInfo>&) override {
        return false;
    }

    // Completes the outstanding write; the connection may start the next.
    // A failure tells written bytes when the stream counts, else -1.
    void CompleteWrite(Quillet::Exception* error = nullptr, int64_t written = 0) {
        CountedWriteCallback callback = std::move(pending);
        pending = nullptr;
        ASSERT_TRUE(callback) << "no write outstanding";
        const int64_t all = static_cast<int64_t>(writes.back().size());
        callback(this, error, !error ? all : _counts ? written : -1);
    }
    // The message types of each write, in order.
    std::vector<std::vector<uint32_t>> TypesByWrite() const {
        std::vector<std::vector<uint32_t>> out;
        for (const std::string& bytes : writes) {
            out.emplace_back();
            for (size_t at = 0; at + sizeof(MsgLib::MsgHdr) <= bytes.size();) {
                MsgLib::MsgHdr header;
                std::memcpy(&header, bytes.data() + at, sizeof header);
                out.back().push_back(header.type);
                at += header.length;
            }
        }
        return out;
    }

    std::vector<std::string> writes;
    CountedWriteCallback pending;
    bool closed = false;

  private:
    void Hold(std::string bytes, CountedWriteCallback callback) {
        ASSERT_FALSE(pending) << "a second write while one is outstanding";
        writes.push_back(std::move(bytes));
        pending = std::move(callback);
    }

    const bool _counts;
};

// A burst queued behind a write in flight, then a heartbeat (type 9): what
// waited leaves in as few writes as the buffers of a call allow, in order,
// so the heartbeat goes with the next write, not a write per message later.
TEST(MsgConnectionWrites, WhatWaitsBehindAWriteLeavesTogether) {
    struct Case {
        int burst;
        size_t heartbeatWrite;  // the write the heartbeat leaves in
    } cases[] = {{0, 1}, {10, 1}, {63, 1}, {64, 2}, {200, 4}};
    for (const Case& c : cases) {
        Ref<HeldWriteStream> stream(new HeldWriteStream());
        Ref<MsgLib::ListenerTable> listeners(new MsgLib::ListenerTable());
        Ref<MsgLib::MsgConnectionImpl> connection(
            new MsgLib::MsgConnectionImpl(stream.GetPtr(), *listeners));
        std::vector<uint32_t> sent;
        auto send = [&](uint32_t type, size_t length) {
            connection->Send(Ref<MsgLib::Msg>(new MsgLib::Msg(length, type)).GetPtr());
            sent.push_back(type);
        };
        send(1, 3000);  // the write in flight
        for (int i = 0; i < c.burst; ++i)
            send(2, 1500);
        send(9, 0);
        while (stream->pending)
            stream->CompleteWrite();
        const auto writes = stream->TypesByWrite();
        std::vector<uint32_t> received;
        size_t heartbeatWrite = 0;
        for (size_t i = 0; i < writes.size(); ++i)
            for (uint32_t type : writes[i]) {
                received.push_back(type);
                if (type == 9)
                    heartbeatWrite = i;
            }
        EXPECT_EQ(sent, received) << "burst " << c.burst;
        EXPECT_EQ(c.heartbeatWrite, heartbeatWrite) << "burst " << c.burst;
        EXPECT_EQ(c.heartbeatWrite + 1, writes.size()) << "burst " << c.burst;
    }
}

// A write of several messages that fails after some of its bytes left: the
// messages that left whole are delivered and not dropped; the one cut in two,
// those after it and every one still waiting are dropped, each once; the
// connection ends and no later message is written. The failure may come
// as the write ended (a time-out at its last byte): then none of it drops.
TEST(MsgConnectionWrites, AFailedWriteDropsWhatDidNotLeaveWhole) {
    constexpr int64_t kLength = 100 + sizeof(MsgLib::MsgHdr);
    struct Case {
        int64_t written;
        int dropped;  // of the 64 in the write and the 6 behind it
    } cases[] = {{0, 70},
                 {kLength - 1, 70},
                 {kLength, 69},
                 {3 * kLength + 1, 67},
                 {63 * kLength, 7},
                 {64 * kLength, 6}};
    for (const Case& c : cases) {
        Ref<HeldWriteStream> stream(new HeldWriteStream());
        Ref<MsgLib::ListenerTable> listeners(new MsgLib::ListenerTable());
        Ref<MsgLib::MsgConnectionImpl> connection(
            new MsgLib::MsgConnectionImpl(stream.GetPtr(), *listeners));
        std::vector<int> reports;
        auto send = [&](uint32_t type) {
            Ref<MsgLib::Msg> msg(new MsgLib::Msg(100, type));
            const size_t index = reports.size();
            reports.push_back(0);
            msg->SetDropHook([&reports, index] { ++reports[index]; });
            connection->Send(msg.GetPtr());
        };
        send(1);
        for (int i = 0; i < 70; ++i)
            send(2);
        stream->CompleteWrite();  // the first; the next carries 64 of the 70
        ASSERT_EQ(2u, stream->writes.size());
        ASSERT_EQ(64 * kLength, static_cast<int64_t>(stream->writes[1].size()));
        Quillet::Exception failure("write failed");
        stream->CompleteWrite(&failure, c.written);
        // Message 0 left in the first write; the dropped ones are the last sent.
        for (int i = 0; i <= 70; ++i)
            EXPECT_EQ(i <= 70 - c.dropped ? 0 : 1, reports[i])
                << "written " << c.written << ", message " << i;
        EXPECT_TRUE(stream->closed);
        EXPECT_THROW(send(3), Quillet::InvalidStateException);
        EXPECT_EQ(2u, stream->writes.size());
    }
}

// A stream that cannot tell what a failed write wrote gets one message a
// write, so a failure drops only that one (and what waits), never one that
// left whole.
TEST(MsgConnectionWrites, AStreamThatCannotCountGetsOneMessageAWrite) {
    Ref<HeldWriteStream> stream(new HeldWriteStream(false));
    Ref<MsgLib::ListenerTable> listeners(new MsgLib::ListenerTable());
    Ref<MsgLib::MsgConnectionImpl> connection(
        new MsgLib::MsgConnectionImpl(stream.GetPtr(), *listeners));
    int dropped = 0;
    for (uint32_t type : {1u, 2u, 3u, 4u}) {
        Ref<MsgLib::Msg> msg(new MsgLib::Msg(100, type));
        msg->SetDropHook([&dropped] { ++dropped; });
        connection->Send(msg.GetPtr());
    }
    stream->CompleteWrite();
    stream->CompleteWrite();
    Quillet::Exception failure("write failed");
    stream->CompleteWrite(&failure);
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{1}, {2}, {3}}), stream->TypesByWrite());
    EXPECT_EQ(2, dropped);
    EXPECT_TRUE(stream->closed);
}

}  // namespace
