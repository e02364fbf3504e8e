// The session layer inside a started App: the App's pool on the real clock
// and thread pool, and impersonation set up from the configuration. The App
// is one per process, so this runs in a child.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "lib/file/test/TempDir.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/Impersonate.h"
#include "quillet/main/session/Session.h"
#include "quillet/main/session/SessionLayer.h"
#include "quillet/main/session/SessionPoolImpl.h"
#include "quillet/posix/test/ChildProcess.h"
#include "quillet/system/Exception.h"

using namespace Quillet;
using namespace Quillet::Impersonate;

namespace {

template <class Condition>
bool WaitFor(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        ::usleep(10000);
    }
    return condition();
}

TEST(AppLayer, PoolTimersAndImpersonationOfAStartedApp) {
    std::string report = QelTest::RunInChild([]() -> std::string {
        if (!std::freopen("/dev/null", "w", stdout)) return "stdout";
        std::string dir = QelTest::MakeTempDir("qelAppLayer");
        std::ofstream(dir + "/app.cfg")
            << "<ConfigRoot><log><outputToConsole>false</outputToConsole><directory>" << dir
            << "</directory><name>app</name></log><quillet><impersonate>true</impersonate>"
               "<useStackTracer>true</useStackTracer><sessionTicketTimeoutSeconds>1"
               "</sessionTicketTimeoutSeconds></quillet></ConfigRoot>\n";
        RegisterSessionLayer();
        Service::InitApp(nullptr, dir + "/app.cfg");

        SessionPool* pool = GetSessionPool();
        if (!pool || pool != Service::GetApp()->GetSessionPool()) return "no App pool";
        Ref<Session> session;
        CreateSession("app-session", 200000, session);
        session->SetAuthData(nullptr);
        pool->RegisterSession(session.GetPtr());
        std::string ticket;
        if (!pool->AcquireSessionTicket("app-session", ticket)) return "no ticket";
        Ref<SessionObject> object;
        session->GetSessionObject(SessionTicketDataKey, object);
        Ref<SessionTicketData> tickets(dynamic_cast<SessionTicketData*>(object.GetPtr()));
        if (!tickets || tickets->GetTicketCount() != 1) return "ticket data";
        // The one real wait: the pool's timers on the App's thread pool.
        if (!WaitFor([&] { return session->IsClosed(); })) return "session not reaped";
        Ref<Session> used;
        if (pool->UseSessionTicket(ticket, used)) return "closing kept the ticket";

        Ref<ImpersonateManager> manager;
        GetImpersonateManager(manager);
        if (!manager) return "impersonation not set up";
        try {
            InitImpersonation();
            return "second set-up accepted";
        } catch (const AlreadyInitializedException&) {
        }
        return "";
    });
    EXPECT_EQ(report, "");
}

TEST(Impersonate, SessionContexts) {
    std::string report = QelTest::RunInChild([]() -> std::string {
        RegisterSessionLayer();
        Ref<Session> session;
        CreateSession("imp", -1, nullptr, nullptr, session);
        ImpersonateManagerImpl manager;
        try {
            manager.SetImpersonation(session.GetPtr(), "nobody", nullptr);
            return "accepted before set-up";
        } catch (const NotInitializedException&) {
        }
        InitImpersonation();
        if (manager.ApplyImpersonation(session.GetPtr())) return "applied without a context";
        if (manager.IsImpersonating(session.GetPtr())) return "context without set";
        manager.SetImpersonation(session.GetPtr(), "nobody", nullptr);
        if (!manager.IsImpersonating(session.GetPtr())) return "no context";
        try {
            manager.SetImpersonation(session.GetPtr(), "nobody", nullptr);
            return "second context accepted";
        } catch (const AlreadyExistsException&) {
        }

        std::string failure;
        if (::geteuid() == 0 && ::getpwnam("nobody")) {
            std::thread worker([&] {
                if (!manager.ApplyImpersonation(session.GetPtr())) failure += "apply false ";
                if (manager.GetEffectiveUserName() != "nobody") failure += "not nobody ";
                manager.RevertImpersonation();
                if (manager.GetEffectiveUserName() != "root") failure += "not reverted ";
            });
            worker.join();
        }
        manager.ClearImpersonation(session.GetPtr());
        if (manager.IsImpersonating(session.GetPtr())) failure += "context kept after clear ";
        manager.SetImpersonation(session.GetPtr(), "nobody", nullptr);
        session->CloseSession();
        if (manager.IsImpersonating(session.GetPtr())) failure += "context kept after close ";
        try {
            manager.SetImpersonation(session.GetPtr(), "nobody", nullptr);
            failure += "closed session took a context ";
        } catch (const InvalidStateException&) {
        }

        Ref<Session> other;
        CreateSession("other", -1, nullptr, nullptr, other);
        other->SetSessionObject(ImpersonationContextKey, new SessionTicketData(nullptr));
        try {
            manager.ApplyImpersonation(other.GetPtr());
            failure += "wrong type applied ";
        } catch (const TypeMismatchException&) {
        }
        ShutdownImpersonation();
        Ref<ImpersonateManager> gone;
        GetImpersonateManager(gone);
        if (gone) failure += "still set up after shutdown ";
        return failure;
    });
    EXPECT_EQ(report, "");
}

}  // namespace
