// HTTP sessions through the project's own server: the session limit and its
// victims, the CSRF token that binds a cookie, and the cookie rotated at
// every login.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillet/asio/TCPSocket.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/http/HttpSession.h"
#include "quillet/http/HttpSvc.h"
#include "quillet/http/test/ClientTestUtil.h"
#include "quillet/http/test/AnyMethodHandler.h"
#include "quillet/http/test/HttpTestUtil.h"
#include "quillet/main/config/Config.h"
#include "quillet/system/Clock.h"

namespace Quillet::Http {
namespace {

using Test::RawClient;

// Login data with a fixed user. A session counts as logged in while it holds such an object, so
// the two empty methods only satisfy the interface.
class TestAuth final : public SessionAuthData, public ObjectImpl {
  public:
    std::string GetUserName() override { return "root"; }
    void GetStats(PerfCounter::LwStatsBuilder&) override {}
    void OnSessionClose() override {}
};

// Answers "RESULT LOGNAME"; "/login" logs the session in, "/logout" out.
class SessionHandler final : public RequestHandlerMixin, public Test::NoLifecycle, public ObjectImpl {
  public:
    // Set by the handler once a "/hold" request has its session; the test polls it. The gate must
    // be assigned before that request is sent, because it is read without a lock and wait needs a
    // valid future.
    std::atomic<bool> holding{false};
    std::shared_future<void> gate;

    // The bearer token the last "/token" request's session held ("-": none).
    std::string TokenSeen() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _tokenSeen;
    }

    void HandleGet(Request* q, Response* r) override {
        try {
            Serve(q, r);
        } catch (const Exception& e) {
            // Reports the exception as a test failure before passing it on, since the client would
            // otherwise see only a bad answer.
            ADD_FAILURE() << e.what();
            throw;
        }
    }

  private:
    void Serve(Request* q, Response* r) {
        Ref<Session> session;
        // As the tests use it, 1 means a new session for a request without a cookie, 0 the session
        // that cookie and token name, 2 another session because they did not match, and -1 that no
        // session could be had.
        int result = ResolveSession(q, "qel_session", r, session);
        if (result == -1) return r->SendError(Status::ServiceUnavailable);
        std::string uri = q->GetURI();
        // Logging in has to come before Complete, because the new cookie and the token travel in
        // the response's head.
        if (uri == "/login") session->SetAuthData(new TestAuth());
        if (uri == "/logout") session->SetAuthData(nullptr);
        if (uri == "/hold") {
            holding = true;
            gate.wait();
        }
        if (uri == "/token") {
            Ref<SessionObject> object;
            session->GetSessionObject("token", object);
            // The cast yields null both when there is no object and when it has another type, and
            // either is recorded as "-".
            auto* token = dynamic_cast<TokenSessionObject*>(object.GetPtr());
            std::lock_guard<std::mutex> guard(_mutex);
            _tokenSeen = token ? token->GetToken() : "-";
        }
        std::string text = std::to_string(result) + " " + session->GetLogName();
        r->Write(text.data(), static_cast<int32_t>(text.size()));
        r->Complete();
    }

    std::mutex _mutex;
    std::string _tokenSeen;
};

// Session expiry timers on the HTTP layer's pool (the tests have no App).
class PoolClock final : public SessionClock, public ObjectImpl {
  public:
    // Monotonic time, so a change of the wall clock does not move a session's expiry.
    int64_t NowUs() override { return System::GetMonotonicTimeUs(); }
    void Schedule(std::function<void()> function, int64_t delayUs,
                  Ref<System::ScheduledItem>& out) override {
        // The timer's item goes to the caller through out, and the wrapper drops the item that the
        // pool passes to the callback.
        GetHttpThreadPool()->ScheduleTimer(
            [function](System::ScheduledItem*) { function(); }, delayUs, out);
    }
};

struct Answer {
    // No expected result is -9, so it marks a request that got no answer or one with a status
    // other than 200.
    int result = -9;
    std::string session;  // log name
    std::string cookie;   // the session cookie's value, when one was set
    std::string csrf;     // the CSRF header, when one was sent
    uint32_t status = 0;
};

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        System::RegisterTcpSocketCreators();
        // The pool is registered before the server starts, so that the first request already finds
        // it. The settings are process-wide and are saved here for TearDown.
        CreateSessionPool(new PoolClock(), pool);
        SetHttpSessionPool(pool.GetPtr());
        GetSessionSettings(saved);
        Service::CreateScratchConfig(config);
        server.emplace(handler.GetPtr(), config.GetPtr());
        port = server->port;
    }
    void TearDown() override {
        // The server stops first, so no request uses the pool while its sessions are removed.
        // Settings and pool pointer are then reset, so the next test does not inherit them.
        server.reset();
        std::vector<Ref<Session>> sessions;
        pool->GetSessions(sessions);
        for (auto& s : sessions) pool->UnregisterSession(s->GetId());
        SetSessionSettings(saved);
        SetHttpSessionPool(nullptr);
    }

    static std::string Field(const std::string& head, const std::string& name) {
        // The leading CR LF makes the name match only at the start of a line. Its two characters
        // and the ": " are the 4 added below; for "Set-Cookie" the value starts 14 characters
        // after the match.
        size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        at += name.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
    }

    Answer Get(const std::string& target, const std::string& cookie = "",
               const std::string& extra = "") {
        // Every call opens its own connection, so only cookie and token can link two requests. The
        // extra text must consist of whole header lines, each ending in CR LF.
        RawClient client(port);
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
        if (!cookie.empty()) request += "Cookie: qel_session=" + cookie + "\r\n";
        client.Send(request + extra + "Connection: close\r\n\r\n");
        auto response = client.ReadResponse();
        Answer a;
        if (!response) return a;
        lastHead = response->head + response->body;
        // In "HTTP/1.1 200 OK" the code takes the three characters from position 9.
        a.status = static_cast<uint32_t>(std::stoi(response->statusLine.substr(9, 3)));
        if (a.status == 200) {
            // For a body such as "0 name", stoi stops at the space, and the rest after it is the
            // session's log name.
            a.result = std::stoi(response->body);
            a.session = response->body.substr(response->body.find(' ') + 1);
        }
        std::string setCookie = Field(response->head, "Set-Cookie");
        size_t quote = setCookie.find("qel_session=\"");
        if (quote != std::string::npos) {
            // The searched text, with its opening quote, is 13 characters long, so this moves to
            // the first character of the value, which ends at the next quote.
            quote += 13;
            a.cookie = setCookie.substr(quote, setCookie.find('"', quote) - quote);
        }
        a.csrf = Field(response->head, "Tolvex-CSRF-Token");
        return a;
    }

    // The server lets go of a request's session a moment after its answer.
    void WaitUntilIdle() {
        // Polls for up to 500 times 10 ms, about five seconds, and then reports a failure instead
        // of hanging.
        for (int i = 0; i < 500; ++i) {
            std::vector<Ref<Session>> sessions;
            pool->GetSessions(sessions);
            bool busy = false;
            for (auto& s : sessions) busy = busy || s->IsInUse();
            if (!busy) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "sessions stay in use";
    }

    std::vector<std::string> LiveSessions() {
        std::vector<Ref<Session>> sessions;
        pool->GetSessions(sessions);
        std::vector<std::string> names;
        for (auto& s : sessions) names.push_back(s->GetLogName());
        return names;
    }

    std::string lastHead;
    Ref<SessionPool> pool;
    SessionSettings saved;
    Ref<Service::Config> config;
    Ref<SessionHandler> handler{new SessionHandler()};
    std::optional<Http::Test::LoopbackService> server;
    uint16_t port = 0;
};

TEST_F(SessionTest, CsrfTokenBindsTheCookie) {
    Answer login = Get("/login", "", "Tolvex-CSRF-Token: chosen-by-client\r\n");
    ASSERT_EQ(login.result, 1) << lastHead;
    ASSERT_EQ(login.cookie.size(), 40u);
    // The token is the server's, not the one the client proposed.
    ASSERT_EQ(login.csrf.size(), 40u);
    const std::string header = "Tolvex-CSRF-Token: " + login.csrf + "\r\n";

    // Token in the header or in the query: both work, but the query name must match in case. The
    // last case keeps the length of 40 and shifts the token by one character, so a check of length
    // alone would pass it.
    const struct {
        std::string target, extra;
        int result;
    } cases[] = {
        {"/", header, 0},
        {"/", "", 2},
        {"/?Tolvex-CSRF-Token=" + login.csrf, "", 0},
        {"/?tolvex-csrf-token=" + login.csrf, "", 2},
        {"/", "Tolvex-CSRF-Token: \r\n", 2},
        {"/", "Tolvex-CSRF-Token: chosen-by-client\r\n", 2},
        {"/", "Tolvex-CSRF-Token: " + login.csrf.substr(1) + "x\r\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.extra);
        Answer a = Get(c.target, login.cookie, c.extra);
        EXPECT_EQ(a.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(a.session, login.session);
        } else {
            // A request with a wrong token is still answered, but in another session than the
            // logged-in one.
            EXPECT_NE(a.session, login.session);
        }
        // No cookie is set even when the token is wrong, so such a request does not replace the
        // cookie the client holds.
        EXPECT_TRUE(a.cookie.empty());
    }
    // The right token does not help when the cookie names no session.
    EXPECT_EQ(Get("/", "unknown-key", header).result, 2);
}

// The client of this system keeps the cookie and sends the token back.
TEST_F(SessionTest, UserAgentStaysInItsSession) {
    Ref<ConnectionSpec> spec;
    CreateTCPConnectionSpec("127.0.0.1", port, false, nullptr, spec);
    Ref<UserAgent> agent = Http::Test::AgentOnPrivatePool(spec.GetPtr());
    std::vector<std::string> answers;
    for (const char* path : {"/login", "/", "/"}) {
        Ref<ClientRequest> request;
        CreateClientRequest(1, path, request);
        Ref<ClientResponse> response;
        agent->SendRequest(request.GetPtr(), response);
        answers.push_back(Http::Test::ReadBody(response.GetPtr()));
        response->Close();
    }
    ASSERT_EQ(answers[0].substr(0, 2), "1 ");
    // The first answer is "1 " and the log name; the next ones must be "0 " and the same name,
    // which proves that the agent sent back both cookie and token.
    EXPECT_EQ(answers[1], "0 " + answers[0].substr(2));
    EXPECT_EQ(answers[2], answers[1]);
}

TEST_F(SessionTest, LoginRotatesTheCookie) {
    Answer first = Get("/login");
    ASSERT_EQ(first.result, 1);
    const std::string header = "Tolvex-CSRF-Token: " + first.csrf + "\r\n";
    // The second login comes from inside the session: the session and its token stay the same, and
    // only the cookie changes. That is why the one header serves for all the requests below.
    Answer second = Get("/login", first.cookie, header);
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(second.session, first.session);
    ASSERT_FALSE(second.cookie.empty());
    EXPECT_NE(second.cookie, first.cookie);
    EXPECT_EQ(second.csrf, first.csrf);
    // The old cookie stops working at once, even with a valid token.
    EXPECT_EQ(Get("/", first.cookie, header).result, 2);
    EXPECT_EQ(Get("/", second.cookie, header).session, first.session);
    // Logging out drops the cookie's registration.
    EXPECT_EQ(Get("/logout", second.cookie, header).result, 0);
    EXPECT_EQ(Get("/", second.cookie, header).result, 2);
}

// An anonymous session lives while its request runs (the session layer drops
// it after); one made and left idle is what the limit sacrifices.
TEST_F(SessionTest, LimitSacrificesTheOldestIdleAnonymousSession) {
    SessionSettings settings;
    GetSessionSettings(settings);
    settings.limit = 2;
    settings.timeoutMinutes = 0;  // keeps the previous value
    // Clearing the name does not switch the check off; the name read back below is still the usual
    // one.
    settings.csrfHeaderName.clear();
    SetSessionSettings(settings);
    SessionSettings now;
    GetSessionSettings(now);
    EXPECT_EQ(now.limit, 2);
    EXPECT_EQ(now.timeoutMinutes, saved.timeoutMinutes);
    EXPECT_EQ(now.csrfHeaderName, "Tolvex-CSRF-Token");

    Answer user = Get("/login");
    ASSERT_EQ(user.result, 1);
    WaitUntilIdle();
    Ref<Session> idle;
    // Made directly and not by a request, so it is anonymous and not in use. Together with the
    // login it fills the limit of 2.
    ASSERT_TRUE(CreateSession("idle-session", "qel_session", "t", nullptr, idle));
    ASSERT_EQ(LiveSessions().size(), 2u);
    Answer third = Get("/");
    EXPECT_EQ(third.result, 1);
    // The new request took the idle session's place; the logged-in session is spared.
    EXPECT_TRUE(idle->IsClosed());
    WaitUntilIdle();

    // A busy anonymous session and a logged-in one: nothing to sacrifice.
    std::promise<void> release;
    // Assigned before the request is sent, since the handler reads it on a server thread.
    handler->gate = release.get_future().share();
    RawClient busy(port);
    busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Waits until the request really holds its session; otherwise the next Get could find a free
    // place.
    for (int i = 0; i < 500 && !handler->holding; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(handler->holding);
    // The login and the held request make 2, the limit, and neither can be given up, so the
    // handler answers 503.
    EXPECT_EQ(Get("/").status, 503u);
    // Lets the held request finish. If an assertion fails earlier, destroying the promise ends the
    // handler's wait as well.
    release.set_value();
    auto held = busy.ReadResponse();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body.substr(0, 2), "1 ");
    WaitUntilIdle();
    EXPECT_EQ(Get("/").result, 1);

    settings.limit = 0;  // no limit
    SetSessionSettings(settings);
    for (int i = 0; i < 3; ++i) {
        // Each login comes without a cookie and so makes a new session: these three and the first
        // login give the 4 expected at the end.
        ASSERT_EQ(Get("/login").result, 1);
    }
    // The last anonymous session goes a moment after its answer.
    for (int i = 0; i < 500 && LiveSessions().size() > 4u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(LiveSessions().size(), 4u);
}

// Read while the request runs: an anonymous session is dropped, with what it
// held, a moment after its answer.
TEST_F(SessionTest, BearerTokenKeptWithTheSession) {
    // The scheme name is matched without regard to case. A value with a second word, another
    // scheme or no scheme at all leaves no token in the session.
    const struct {
        const char* authorization;
        const char* token;  // "-": none kept
    } cases[] = {
        {"Bearer abc", "abc"},       {"bearer abc", "abc"}, {"Bearer a b", "-"},
        {"Basic dXNlcjpwdw==", "-"}, {"abc", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization);
        Answer a =
            Get("/token", "", std::string("Authorization: ") + c.authorization + "\r\n");
        ASSERT_EQ(a.result, 1);
        // The handler stores the token before it answers, so it is already there when Get returns.
        EXPECT_EQ(handler->TokenSeen(), c.token);
    }
}

}  // namespace
}  // namespace Quillet::Http
