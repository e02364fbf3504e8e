#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

#include "quillet/asio/NamedPipeBindingInfo.h"
#include "quillet/asio/TCPObjects.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/main/session/SessionImpl.h"
#include "quillet/main/session/SessionPoolImpl.h"
#include "quillet/main/session/test/ManualClock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

using namespace Quillet;
using SessionTest::ManualClock;

namespace {

constexpr int64_t Second = 1000000;

class Probe : public SessionObject, public ObjectImpl {
public:
    void GetStats(PerfCounter::LwStatsBuilder& builder) override { builder.SetValue("Probe", 1); }
    void OnSessionClose() override { ++closes; }
    void OnAuthDataChanged(bool present) override { changes.push_back(present); }
    int closes = 0;
    std::vector<bool> changes;
};

class TestAuthData : public SessionAuthData, public ObjectImpl {
public:
    explicit TestAuthData(const std::string& user) : user(user) {}
    void GetStats(PerfCounter::LwStatsBuilder&) override {}
    void OnSessionClose() override { ++closes; }
    std::string GetUserName() override { return user; }
    std::string user;
    int closes = 0;
};

class SessionPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = new ManualClock();
        pool = new SessionPoolImpl(clock.GetPtr());
    }

    // The pool and its registered sessions hold each other, and a timer not
    // run holds the pool: the App's pool lives as long as the process, a
    // test's ends here.
    void TearDown() override {
        std::vector<Ref<Session>> sessions;
        pool->GetSessions(sessions);
        for (const Ref<Session>& made : sessions) pool->UnregisterSession(made->GetId());
        clock->DropPending();
    }

    Ref<Session> Make(const std::string& id, int64_t timeoutUs, bool withAuth) {
        Ref<Session> session;
        CreateSession(id, timeoutUs, pool.GetPtr(), clock.GetPtr(), session);
        if (withAuth) session->SetAuthData(new TestAuthData("user-" + id));
        return session;
    }

    bool Holds(const std::string& id) {
        Ref<Session> found;
        return pool->GetSession(id, found);
    }

    Ref<ManualClock> clock;
    Ref<SessionPoolImpl> pool;
};

TEST_F(SessionPoolTest, IdleSessionsAreReapedAtTheirExpiration) {
    Ref<Session> session = Make("s1", 10 * Second, true);
    Ref<Probe> probe(new Probe());
    session->SetSessionObject("probe", probe.GetPtr());
    pool->RegisterSession(session.GetPtr());
    EXPECT_EQ(session->GetExpirationTime(), clock->NowUs() + 10 * Second);

    clock->Advance(10 * Second - 1);
    EXPECT_TRUE(Holds("s1"));
    EXPECT_FALSE(session->IsExpired());
    clock->Advance(1);
    EXPECT_FALSE(Holds("s1"));
    EXPECT_TRUE(session->IsClosed());
    EXPECT_EQ(probe->closes, 1);
    EXPECT_EQ(pool->GetExpirationCount(), 0u);
    EXPECT_EQ(clock->Pending(), 0u);
}

TEST_F(SessionPoolTest, ActivityMovesTheExpiration) {
    Ref<Session> session = Make("s1", 10 * Second, true);
    pool->RegisterSession(session.GetPtr());
    clock->Advance(6 * Second);
    session->Touch();  // re-registers: now + 10 s
    clock->Advance(6 * Second);
    EXPECT_TRUE(Holds("s1"));
    clock->Advance(4 * Second);
    EXPECT_FALSE(Holds("s1"));
}

TEST_F(SessionPoolTest, NeverExpiringSessionsStayOutOfTheExpirations) {
    Ref<Session> session = Make("forever", -1, false);
    pool->RegisterSession(session.GetPtr());
    EXPECT_EQ(session->GetExpirationTime(), -1);
    EXPECT_FALSE(session->IsExpired());
    EXPECT_EQ(pool->GetExpirationCount(), 0u);
    EXPECT_EQ(pool->GetTimerDeadline(), 0);
    clock->Advance(1000000 * Second);
    EXPECT_TRUE(Holds("forever"));
}

TEST_F(SessionPoolTest, UseCountsHoldExpiryOffAndEndUseDecides) {
    struct Case {
        bool withAuth;
        bool heldAfterLastUse;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.withAuth);
        Ref<Session> session = Make("u", 10 * Second, c.withAuth);
        pool->RegisterSession(session.GetPtr());
        session->BeginUse();
        session->BeginUse();
        EXPECT_TRUE(session->IsInUse());
        EXPECT_EQ(session->GetExpirationTime(), -1);
        EXPECT_EQ(pool->GetExpirationCount(), 0u);
        clock->Advance(60 * Second);
        EXPECT_TRUE(Holds("u")) << "a session in use is never reaped";
        session->EndUse();
        EXPECT_TRUE(Holds("u"));
        session->EndUse();
        EXPECT_EQ(Holds("u"), c.heldAfterLastUse);
        EXPECT_EQ(session->IsClosed(), !c.heldAfterLastUse);
        if (c.heldAfterLastUse) {
            EXPECT_EQ(session->GetExpirationTime(), clock->NowUs() + 10 * Second);
            EXPECT_EQ(pool->GetExpirationCount(), 1u);
            pool->UnregisterSession("u");
        }
    }
}

TEST_F(SessionPoolTest, TheTimerIsArmedForTheEarliestExpiration) {
    const int64_t start = clock->NowUs();
    Ref<Session> a = Make("a", 10 * Second, true);
    Ref<Session> b = Make("b", 5 * Second, true);
    Ref<Session> c = Make("c", 20 * Second, true);
    pool->RegisterSession(a.GetPtr());
    EXPECT_EQ(pool->GetTimerDeadline(), start + 10 * Second);
    pool->RegisterSession(b.GetPtr());
    EXPECT_EQ(pool->GetTimerDeadline(), start + 5 * Second);
    EXPECT_EQ(clock->Pending(), 1u) << "the later timer was cancelled";
    pool->RegisterSession(c.GetPtr());
    EXPECT_EQ(pool->GetTimerDeadline(), start + 5 * Second);
    pool->RegisterSession(c.GetPtr());  // unchanged expiration: nothing happens
    EXPECT_EQ(pool->GetExpirationCount(), 3u);
    EXPECT_EQ(clock->Pending(), 1u);

    clock->Advance(5 * Second);
    EXPECT_FALSE(Holds("b"));
    EXPECT_EQ(pool->GetTimerDeadline(), start + 10 * Second);
    clock->Advance(5 * Second);
    EXPECT_FALSE(Holds("a"));
    EXPECT_TRUE(Holds("c"));
    clock->Advance(10 * Second);
    EXPECT_FALSE(Holds("c"));
}

TEST_F(SessionPoolTest, LookupsAndUnregister) {
    Ref<Session> a = Make("a", -1, true), b = Make("b", -1, false), c = Make("c", -1, true);
    for (Session* s : {c.GetPtr(), a.GetPtr(), b.GetPtr()}) pool->RegisterSession(s);
    std::vector<Ref<Session>> all;
    pool->GetSessions(all);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->GetId(), "a");
    EXPECT_EQ(all[2]->GetId(), "c");
    std::vector<Ref<Session>> byUser;
    pool->GetSessionsByUser("user-c", byUser);
    ASSERT_EQ(byUser.size(), 1u);
    EXPECT_EQ(byUser[0], c);

    EXPECT_TRUE(pool->UnregisterSession("a"));
    EXPECT_TRUE(a->IsClosed());
    EXPECT_FALSE(pool->UnregisterSession("a"));
    EXPECT_FALSE(pool->UnregisterSession("never"));
    pool->RegisterSession(a.GetPtr());  // a closed session is ignored
    EXPECT_FALSE(Holds("a"));
}

TEST_F(SessionPoolTest, TicketsAreGoodForOneUse) {
    Ref<Session> session = Make("s", -1, true);
    pool->RegisterSession(session.GetPtr());
    std::string ticket;
    EXPECT_FALSE(pool->AcquireSessionTicket("nobody", ticket));
    ASSERT_TRUE(pool->AcquireSessionTicket("s", ticket));
    EXPECT_EQ(ticket.size(), 36u);
    EXPECT_EQ(ticket.substr(0, 2), "52");
    std::string second;
    ASSERT_TRUE(pool->AcquireSessionTicket("s", second));
    EXPECT_NE(ticket, second);

    Ref<Session> used;
    EXPECT_TRUE(pool->UseSessionTicket(ticket, used));
    EXPECT_EQ(used, session);
    EXPECT_FALSE(pool->UseSessionTicket(ticket, used));
    EXPECT_FALSE(pool->UseSessionTicket("52000000-0000-0000-0000-000000000000", used));

    // Not used within the time-out (120 s without a setting): the timer
    // consumes it.
    clock->Advance(120 * Second - 1);
    EXPECT_EQ(clock->Pending(), 2u);
    clock->Advance(1);
    EXPECT_FALSE(pool->UseSessionTicket(second, used));
    EXPECT_EQ(clock->Pending(), 0u);
}

TEST_F(SessionPoolTest, ClosingASessionInvalidatesItsTickets) {
    Ref<Session> session = Make("s", -1, true);
    pool->RegisterSession(session.GetPtr());
    std::string ticket;
    ASSERT_TRUE(pool->AcquireSessionTicket("s", ticket));
    pool->UnregisterSession("s");
    Ref<Session> used;
    EXPECT_FALSE(pool->UseSessionTicket(ticket, used));

    // A session closed while still registered cannot take ticket data.
    Ref<Session> closed = Make("closed", -1, true);
    pool->RegisterSession(closed.GetPtr());
    closed->CloseSession();
    EXPECT_FALSE(pool->AcquireSessionTicket("closed", ticket));
}

TEST_F(SessionPoolTest, AnotherObjectUnderTheTicketKeyIsATypeMismatch) {
    Ref<Session> session = Make("s", -1, true);
    pool->RegisterSession(session.GetPtr());
    session->SetSessionObject("SESSION_TICKET_DATA_KEY", new Probe());
    std::string ticket;
    EXPECT_THROW(pool->AcquireSessionTicket("s", ticket), TypeMismatchException);
}

TEST_F(SessionPoolTest, StatisticsNameSessionsWithoutTheirIds) {
    const std::string id = "secret-session-key-123";
    Ref<Session> session = Make(id, -1, true);
    session->SetUserBinding("10.1.2.3");
    pool->RegisterSession(session.GetPtr());
    std::string ticket;
    ASSERT_TRUE(pool->AcquireSessionTicket(id, ticket));

    PerfCounter::LwStatsBuilderImpl builder;
    pool->GetStats(builder);
    std::string names;
    for (const auto& [name, accumulator] : builder.GetAccumulators()) names += name + "\n";
    EXPECT_NE(names.find("/SessionPool/NumSessions"), std::string::npos) << names;
    const std::string ticketCounter = "/SessionPool/Session/Id='" + session->GetLogName() +
                                      "'/Username='user-" + id +
                                      "'/ClientIP='10.1.2.3'/SessionTicket/OutstandingTickets";
    EXPECT_NE(names.find(ticketCounter), std::string::npos) << names;
    EXPECT_EQ(names.find("Id='" + id), std::string::npos) << names;
}

TEST_F(SessionPoolTest, IdsAndTicketsNeverReachTheLog) {
    Service::Logger* root = Service::GetDefaultLogger();
    const int32_t level = root->GetLevel();
    root->SetLevel(Service::Level::Trivia);
    pool = new SessionPoolImpl(clock.GetPtr());  // its logger takes the level now
    Ref<StringWriterImpl> text(new StringWriterImpl());
    Ref<Service::LogWriter> writer;
    Service::CreateLogWriter(writer, text.GetPtr(), Service::Level::Trivia);
    root->GetOutput()->AddWriter("sessionTestCapture", writer.GetPtr());

    const std::string id = "cafebabe-id-0042";
    Ref<Session> session = Make(id, 5 * Second, false);
    pool->RegisterSession(session.GetPtr());
    std::string ticket;
    ASSERT_TRUE(pool->AcquireSessionTicket(id, ticket));
    Ref<Session> used;
    pool->UseSessionTicket(ticket, used);
    pool->UseSessionTicket(ticket, used);
    session->BeginUse();
    session->EndUse();  // anonymous: unregistered and closed
    Ref<Session> reaped = Make("reaped-id-77", 1 * Second, true);
    pool->RegisterSession(reaped.GetPtr());
    clock->Advance(200 * Second);

    Ref<Service::LogWriter> removed;
    root->GetOutput()->RemoveWriter("sessionTestCapture", removed);
    root->SetLevel(level);
    const std::string& log = text->GetString();
    EXPECT_NE(log.find("[ReapSessions] Reaping session " + reaped->GetLogName()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("attempt to use invalid ticket"), std::string::npos);
    EXPECT_NE(log.find("CloseSession called for session; <" + session->GetLogName()),
              std::string::npos);
    EXPECT_EQ(log.find(id), std::string::npos) << log;
    EXPECT_EQ(log.find("reaped-id-77"), std::string::npos) << log;
    EXPECT_EQ(log.find(ticket), std::string::npos) << log;
}

// ---- the session itself ----

TEST(Session, SessionObjectRules) {
    Ref<Session> session;
    CreateSession("s", -1, nullptr, nullptr, session);
    Ref<Probe> probe(new Probe());
    session->SetSessionObject("absent", nullptr);  // nothing, no throw
    session->SetSessionObject("k", probe.GetPtr());
    // A refused object is released, not left without an owner.
    struct Refused : Probe {
        explicit Refused(bool* gone) : gone(gone) {}
        ~Refused() override { *gone = true; }
        bool* gone;
    };
    bool refusedGone = false;
    EXPECT_THROW(session->SetSessionObject("k", new Refused(&refusedGone)),
                 AlreadyExistsException);
    EXPECT_TRUE(refusedGone);
    Ref<SessionObject> found;
    session->GetSessionObject("k", found);
    EXPECT_EQ(found.GetPtr(), probe.GetPtr());
    found = nullptr;
    const int32_t held = probe->GetRefCount();
    session->SetSessionObject("k", nullptr);
    EXPECT_EQ(probe->GetRefCount(), held - 1);
    session->GetSessionObject("k", found);
    EXPECT_FALSE(found);

    session->CloseSession();
    EXPECT_THROW(session->SetSessionObject("k", probe.GetPtr()), InvalidStateException);
    EXPECT_EQ(probe->closes, 0) << "a removed object is not told of the close";
}

TEST(Session, CloseNotifiesOnceAndDestructionClosesToo) {
    Ref<Probe> probe(new Probe());
    Ref<TestAuthData> auth(new TestAuthData("u"));
    {
        Ref<Session> session;
        CreateSession("s", -1, nullptr, nullptr, session);
        session->SetSessionObject("p", probe.GetPtr());
        session->SetAuthData(auth.GetPtr());
        session->CloseSession();
        session->CloseSession();
        EXPECT_FALSE(session->HasAuthData());
    }
    EXPECT_EQ(probe->closes, 1);
    EXPECT_EQ(auth->closes, 1);
    {
        Ref<Session> session;
        CreateSession("s", -1, nullptr, nullptr, session);
        session->SetSessionObject("p", probe.GetPtr());
        session->SetAuthData(auth.GetPtr());
    }
    EXPECT_EQ(probe->closes, 2);
    EXPECT_EQ(auth->closes, 2);
}

TEST(Session, AuthDataGenerationsAndNotifications) {
    Ref<Session> session;
    CreateSession("s", -1, nullptr, nullptr, session);
    Ref<Probe> probe(new Probe());
    session->SetSessionObject("p", probe.GetPtr());
    EXPECT_EQ(session->SetAuthData(new TestAuthData("a")), 1u);
    EXPECT_EQ(session->SetAuthData(nullptr), 2u);
    EXPECT_EQ(session->SetAuthData(nullptr), 3u);  // neither side set: nobody told
    Ref<SessionAuthData> out;
    EXPECT_EQ(session->GetAuthData(out), 3u);
    EXPECT_FALSE(out);
    EXPECT_EQ(probe->changes, (std::vector<bool>{true, false}));
}

TEST(Session, NonceIsRandomAndNotTheId) {
    Ref<Session> a, b;
    CreateSession("same-id", -1, nullptr, nullptr, a);
    CreateSession("same-id", -1, nullptr, nullptr, b);
    EXPECT_EQ(a->GetId(), "same-id");
    EXPECT_EQ(a->GetNonce().size(), 32u);
    EXPECT_NE(a->GetNonce(), a->GetId());
    EXPECT_NE(a->GetNonce(), b->GetNonce());
    EXPECT_NE(a->GetLogName(), b->GetLogName());
    EXPECT_TRUE(NonceEquals(a->GetNonce(), a->GetNonce()));
    EXPECT_FALSE(NonceEquals(a->GetNonce(), b->GetNonce()));
    EXPECT_FALSE(NonceEquals(a->GetNonce(), a->GetNonce().substr(1)));
}

TEST(Session, TextAndBindings) {
    Ref<Session> session;
    CreateSession("hidden-id", -1, nullptr, nullptr, session);
    EXPECT_EQ(session->ToString(), "<" + session->GetLogName() + ", >");

    auto* impl = dynamic_cast<SessionImpl*>(session.GetPtr());
    ASSERT_NE(impl, nullptr);
    using boost::asio::ip::make_address;
    using boost::asio::ip::tcp;
    Ref<System::BindingInfo> local(new System::TCPBindingInfoAsio(tcp::endpoint(make_address("127.0.0.1"), 443)));
    Ref<System::BindingInfo> peer(new System::TCPBindingInfoAsio(tcp::endpoint(make_address("127.0.0.2"), 5000)));
    impl->AddBinding(local.GetPtr(), peer.GetPtr());
    EXPECT_EQ(session->ToString(),
              "<" + session->GetLogName() + ", " + local->ToString() + ", " + peer->ToString() + ">");
    EXPECT_EQ(session->ToString().find("hidden-id"), std::string::npos);

    Ref<System::BindingInfo> first, second;
    session->GetBinding(typeid(System::TCPBindingInfo), first, second);
    EXPECT_EQ(first, local);
    EXPECT_EQ(second, peer);
    session->GetBinding(typeid(System::NamedPipeBindingInfo), first, second);
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
}

TEST(SessionDeathTest, GetBindingOfAnotherTypeIsAProgrammingError) {
    Ref<Session> session;
    CreateSession("s", -1, nullptr, nullptr, session);
    auto query = [&] {
        Ref<System::BindingInfo> first, second;
        session->GetBinding(typeid(System::BindingInfo), first, second);
    };
    EXPECT_DEATH(query(), "NOT_IMPLEMENTED quillet/main/session");
}

}  // namespace
