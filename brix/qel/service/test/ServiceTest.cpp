// The SOAP service in process: the access checker's table, the dispatch of
// calls while the host connection is down, the login's two steps and the
// dump file names.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>

#include "bindings/brix/brix.fault.h"
#include "bindings/zund/zund.fault.h"
#include "brix/qel/service/QelAccessChecker.h"
#include "brix/qel/service/QelOstik.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/common/QelPaths.h"
#include "brix/qel/common/QelServiceLogger.h"
#include "brix/qel/service/QelDiagnostics.h"
#include "brix/qel/service/QelServiceImpl.h"
#include "brix/qel/service/test/FakeCluster.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxTask.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "kvx/common/test/LroTestEnv.h"
#include "ostik/propertyCollector/Internal.h"
#include "ostik/rpc/Activation.h"
#include "ostik/rpc/RequestContext.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/main/perfCounter/PublishedAccumulator.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Clock.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/RWLock.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/system/Writer.h"
#include "brix/qel/service/QelDump.h"

namespace {

namespace fs = std::filesystem;
using Quillet::Ref;

class RecordingResponse final : public Ostik::ActivationResponse, public Quillet::ObjectImpl {
  public:
    void SetResult(Ostik::Any* value) override {
        outcome = "result";
        result = value;
    }
    void SetError(Ostik::MethodFault* fault) override {
        outcome = fault ? fault->GetType()->GetName() : "null fault";
    }
    std::string outcome = "none";
    Ref<Ostik::Any> result;
};

const Ostik::ManagedMethod* Method(const char* name) {
    auto* type =
        dynamic_cast<const Ostik::ManagedObjectType*>(Brix::QelService::_GetStaticType());
    return type ? type->FindMember(name) : nullptr;
}

Ref<Ostik::MoRef> ServiceRef() {
    return Ostik::MoRef::Create(
        dynamic_cast<const Ostik::ManagedObjectType*>(Brix::QelService::_GetStaticType()),
        QelServiceImpl::kId);
}

Ref<Quillet::Session> NewSession(QelSessionAuthData* auth) {
    Ref<Quillet::Session> session;
    Quillet::CreateSession("", 60'000'000, session);
    if (auth) session->SetAuthData(auth);
    return session;
}

struct Call {
    Ref<RecordingResponse> response{new RecordingResponse};
    Ref<Ostik::Activation> activation;
    Call(const char* method, Quillet::Session* session,
         std::vector<Ref<Ostik::Any>> arguments = {}, Ostik::RequestContext* context = nullptr) {
        const Ostik::ManagedMethod* m = Method(method);
        EXPECT_NE(m, nullptr) << method;
        activation = new Ostik::Activation(ServiceRef().GetPtr(), m, arguments, session,
                                           context, response.GetPtr(), nullptr);
    }
};

class QelServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        KvxTest::RegisterSchema();
    }

    void SetUp() override {
        cluster = new QelTest::FakeCluster();
        QelServiceLinks links;
        links.checkCredentials = [this](const std::string& user, const std::string& password,
                                        int32_t, bool& admin) {
            ++checks;
            admin = user == "admin";
            return password == "secret";
        };
        links.connect = [this] { return connects; };
        links.cluster = [this] { return cluster.GetPtr(); };
        links.stop = [this] { ++stops; };
        auto record = [this](const char* name) {
            return [this, name](const std::string& arg) { marks.push_back(name + (" " + arg)); };
        };
        links.inventory.markFt = record("markFt");
        links.inventory.markFtDone = record("markFtDone");
        links.inventory.markSTravin = record("markSTravin");
        links.inventory.markSTravinDone = record("markSTravinDone");
        links.inventory.enableDatastore = record("enable");
        links.inventory.disableDatastore = [this](const std::string& path) {
            marks.push_back("disable " + path);
            throw Zund::Fault::QuiesceDatastoreIOForHAFailed::Exception();
        };
        // A clock that moves only when the service pauses.
        links.context = new Brix::AgentContext(clock, [] { return kUtcUs; }, nullptr);
        links.sleepMs = [this](int64_t ms) { clock.Step(ms * 1000); };
        links.placement = placementLinks;
        links.queueStmAttributes = [this](const std::vector<std::string>& vms,
                                          const QelStmAttributes& stm) {
            auto text = [](const auto& update) -> std::string {
                if (!update) return "-";
                if (!*update) return "unset";
                if constexpr (std::is_same_v<std::decay_t<decltype(**update)>, std::string>)
                    return **update;
                else
                    return std::to_string(**update);
            };
            std::string line = text(stm.startTimeUSecs) + " " + text(stm.preferredHostId);
            for (const std::string& vm : vms) line += " " + vm;
            queued.push_back(line);
        };
        ASSERT_TRUE(QelServiceImpl::Init(links));
        KvxOstik::RegisterManagedObject(QelServiceImpl::GetInstance());
    }
    void TearDown() override {
        KvxOstik::UnregisterManagedObject(QelServiceImpl::GetInstance());
        // No dump run is left on the clock, which goes with the test.
        clock.RunDue();
    }

    // The links of a service object of another agent on context, which lets
    // every login in.
    static QelServiceLinks AnotherAgentsLinks(Ref<Brix::AgentContext> context) {
        QelServiceLinks links;
        links.checkCredentials = [](const std::string&, const std::string&, int32_t,
                                    bool& admin) {
            admin = true;
            return true;
        };
        links.connect = [] { return true; };
        links.context = std::move(context);
        return links;
    }

    // A login as the SOAP layer makes it, run as far as the clock allows
    // now: its outcome is "result", a fault's type name, or "none" while it
    // waits.
    Ref<RecordingResponse> Attempt(QelServiceImpl* service, Quillet::Session* session,
                                   const std::string& password, int32_t port = 443) {
        auto call = std::make_shared<Call>("login", session);
        {
            Ostik::ActivationScope current(call->activation.GetPtr(), nullptr);
            try {
                service->QelServiceLogin("admin", password, port);
                if (!call->activation->IsReplyDeferred()) call->response->SetResult(nullptr);
            } catch (const Ostik::MethodFault::Exception& e) {
                call->response->SetError(e.GetFault());
            }
        }
        clock.RunDue();
        return call->response;
    }
    static void Logout(QelServiceImpl* service, Quillet::Session* session) {
        Call call("logout", session);
        Ostik::ActivationScope current(call.activation.GetPtr(), nullptr);
        service->QelServiceLogout();
    }
    static Ref<Quillet::Session> SessionFrom(const std::string& address) {
        Ref<Quillet::Session> session = NewSession(nullptr);
        session->SetUserBinding(address);
        return session;
    }
    static std::string Refused() {
        return Ref<Ostik::MethodFault>(new Ostik::Fault::HostCommunication())->GetType()->GetName();
    }

    static constexpr int64_t kUtcUs = 1'700'000'000'000'000;
    Ref<QelTest::FakeCluster> cluster;
    int checks = 0;  // of credentials
    bool connects = true;
    int stops = 0;
    std::vector<std::string> marks;  // what reached the inventory
    Brix::SteppableScheduler clock{5'000'000};
    Ref<Brix::PlacementLinks> placementLinks{new Brix::PlacementLinks};
    std::vector<std::string> queued;  // "<start time> <preferred host> <vm>..."
};

// The management server's marks and datastore disabling go to the
// inventory; a disabling that does not finish fails the call.
TEST_F(QelServiceTest, MarksAndDatastoreDisablingReachTheInventory) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    service->MarkFT("/v/a.tqx");
    service->MarkFTDone("/v/a.tqx");
    service->MarkSTravin("/v/b.tqx");
    service->MarkSTravinDone("/v/b.tqx");
    service->UnsetDatastoreDisabled("/v");
    EXPECT_THROW(service->SetDatastoreDisabled("/v"),
                 Zund::Fault::QuiesceDatastoreIOForHAFailed::Exception);
    EXPECT_EQ(marks, (std::vector<std::string>{"markFt /v/a.tqx", "markFtDone /v/a.tqx",
                                               "markSTravin /v/b.tqx", "markSTravinDone /v/b.tqx",
                                               "enable /v", "disable /v"}));
}

TEST_F(QelServiceTest, ShutdownAsksForTheOrderlyStopAndAnswers) {
    // The call returns so that its answer goes out; the stop comes after.
    EXPECT_EXIT(
        {
            QelServiceImpl::GetInstance()->QelServiceShutdown();
            std::_Exit(stops == 1 ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(QelServiceTest, TheAccessCheckerLetsOnlyLoggedInAdministratorsThrough) {
    struct Case {
        const char* what;
        const char* method;
        QelSessionAuthData* auth;
        bool passes;
        const char* fault;
    };
    const Case cases[] = {
        {"login is free", "login", nullptr, true, "none"},
        {"no session data", "retrieveClusterInfo", nullptr, false, "brix.fault.NotAuthenticated"},
        {"the management server's account", "retrieveClusterInfo",
         new QelSessionAuthData(KvxServiceAccountName, false), true, "none"},
        {"an administrator", "setClusterConfig", new QelSessionAuthData("admin", true), true,
         "none"},
        {"anyone else", "setClusterConfig", new QelSessionAuthData("guest", false), false,
         "zund.fault.NoPermission"},
        {"a near miss of the account name", "logout", new QelSessionAuthData("srvagnt ", false),
         false, "zund.fault.NoPermission"},
    };
    QelAccessChecker checker(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<Quillet::Session> session = NewSession(c.auth);
        Call call(c.method, session.GetPtr());
        EXPECT_EQ(checker.Validate(call.activation.GetPtr()), c.passes);
        EXPECT_EQ(call.response->outcome, c.fault);
        // The object browser's session test: the same rule, and no method is free.
        EXPECT_EQ(QelAccessChecker::IsPrivileged(session.GetPtr()), c.passes && c.auth);
    }
}

TEST_F(QelServiceTest, WithTheHostDownOnlyLoginAndCallsOnTheRequestThreadRun) {
    KvxTest::LroFixture lro;
    Ref<QelAdapterServer> server(new QelAdapterServer([] { return false; }));
    server->AddValidator(new QelAccessChecker(true));
    Ref<Quillet::Session> session = NewSession(new QelSessionAuthData("admin", true));
    struct Case {
        const char* method;
        bool synchronous;
        std::string outcome;
    };
    const std::string unreachable = Ostik::GetType<Ostik::Fault::HostNotReachable>()->GetName();
    const Case cases[] = {
        {"retrieveClusterInfo", false, unreachable},
        {"retrieveClusterInfo", true, "result"},
        {"login", false, "result"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.synchronous ? " synchronous" : ""));
        std::vector<Ref<Ostik::Any>> arguments;
        if (std::string(c.method) == "login")
            arguments = {new Ostik::Primitive<std::string>("admin"),
                         new Ostik::Primitive<std::string>("secret"),
                         new Ostik::Primitive<int32_t>(443)};
        Call call(c.method, session.GetPtr(), arguments);
        server->Dispatch(call.activation.GetPtr(), c.synchronous);
        lro.scheduler.RunAll();
        clock.RunDue();  // the login's check
        EXPECT_EQ(call.response->outcome, c.outcome);
    }
    EXPECT_EQ(QelOstik::MethodAccessTable().size(), 1u);
    EXPECT_EQ(QelOstik::MethodAccessTable().at("brix.QelService.login"), 1);
}

// A method's result passes every result filter in the order they were added,
// each on what the one before left; with none it is answered as it is.
TEST_F(QelServiceTest, ResultsPassTheFiltersInTheirOrder) {
    Ref<QelAdapterServer> server(new QelAdapterServer([] { return true; }));
    auto text = [](const Ref<Ostik::Any>& value) {
        auto* s = dynamic_cast<Ostik::Primitive<std::string>*>(value.GetPtr());
        return s ? s->GetValue() : std::string("<none>");
    };
    Ref<Ostik::Any> result(Ostik::Primitive<std::string>::Create("r"));
    Ref<Ostik::Any> out;
    server->FilterResult(nullptr, result.GetPtr(), out);
    EXPECT_EQ(out.GetPtr(), result.GetPtr());
    for (const char* tag : {"+a", "+b"})
        server->AddResultFilter([tag, text](Ostik::Activation*, Ref<Ostik::Any>& value) {
            value = Ostik::Primitive<std::string>::Create(text(value) + tag);
        });
    server->FilterResult(nullptr, result.GetPtr(), out);
    EXPECT_EQ(text(out), "r+a+b");
    EXPECT_EQ(text(result), "r");
}

// A call run as an operation runs under the caller's operation id extended
// by one of its own, or under a fresh one, for a user reason of its own.
TEST_F(QelServiceTest, AnOperationRunsUnderTheCallersOperationId) {
    KvxTest::LroFixture lro;
    Ref<QelAdapterServer> server(new QelAdapterServer([] { return true; }));
    Ref<Quillet::Session> session = NewSession(new QelSessionAuthData("admin", true));
    struct Case {
        const char* clientId;  // nullptr: no context
        std::string prefix;
    };
    const Case cases[] = {{"client-7", "client-7-qel-"}, {"", "qel-"}, {nullptr, "qel-"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clientId ? c.clientId : "no context");
        Ref<Ostik::RequestContextImpl> context;
        if (c.clientId) {
            context = new Ostik::RequestContextImpl;
            Ref<Ostik::Any> id(Ostik::Primitive<std::string>::Create(c.clientId));
            context->Set("operationID", id.GetPtr());
        }
        Call call("retrieveClusterInfo", session.GetPtr(), {}, context.GetPtr());
        cluster->askedByOpId.clear();
        server->Dispatch(call.activation.GetPtr(), false);
        lro.scheduler.RunAll();
        EXPECT_EQ(call.response->outcome, "result");
        EXPECT_EQ(cluster->askedByOpId.rfind(c.prefix, 0), 0u) << cluster->askedByOpId;
        EXPECT_GT(cluster->askedByOpId.size(), c.prefix.size());
        EXPECT_EQ(cluster->askedForUser, "Username");
    }
}

// A task method is answered at once with its task; the operation goes on
// behind it (here it fails: there is no such object), and the answer stays.
TEST_F(QelServiceTest, ATaskMethodIsAnsweredAtOnceWithItsTask) {
    KvxTest::LroFixture lro;
    KvxLRO::SetTaskFactory(KvxTask::GetFactory());
    Ref<QelAdapterServer> server(new QelAdapterServer([] { return true; }));
    Ref<Quillet::Session> session = NewSession(new QelSessionAuthData("admin", true));
    auto* type = dynamic_cast<const Ostik::ManagedObjectType*>(
        Ostik::TypeRegistry::Get()->FindType("zund.WuvoManager"));
    ASSERT_NE(type, nullptr);
    const Ostik::ManagedMethod* method = type->FindMember("configureDigest");
    ASSERT_TRUE(method && method->IsTask());
    Ref<RecordingResponse> response(new RecordingResponse);
    Ref<Ostik::Activation> activation(new Ostik::Activation(
        Ostik::MoRef::Create(type, "wuvo-1").GetPtr(), method, {}, session.GetPtr(), nullptr,
        response.GetPtr(), nullptr));
    server->Dispatch(activation.GetPtr(), false);
    EXPECT_EQ(response->outcome, "result");
    auto* task = dynamic_cast<Ostik::MoRef*>(response->result.GetPtr());
    ASSERT_NE(task, nullptr);
    ASSERT_NE(task->GetManagedType(), nullptr);
    EXPECT_EQ(task->GetManagedType()->GetName(), "zund.Task");
    lro.scheduler.RunAll();
    EXPECT_EQ(response->outcome, "result");
    KvxLRO::SetTaskFactory(nullptr);
}

// Refused credentials leave the session without login data; accepted ones
// keep it even when the agent's own host connection then fails.
TEST_F(QelServiceTest, AFailedHostConnectionKeepsTheAcceptedLogin) {
    Ref<Quillet::Session> session = NewSession(nullptr);
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    EXPECT_EQ(Attempt(service, session.GetPtr(), "wrong")->outcome, Refused());
    EXPECT_FALSE(session->HasAuthData());
    connects = false;
    EXPECT_EQ(Attempt(service, session.GetPtr(), "secret", 9443)->outcome, Refused());
    EXPECT_TRUE(session->HasAuthData());
    EXPECT_NE(QelServiceImpl::GetLumdPort(), 9443);  // only a working login's port is kept
    Logout(service, session.GetPtr());
    EXPECT_FALSE(session->HasAuthData());
    connects = true;
    EXPECT_EQ(Attempt(service, session.GetPtr(), "secret", 8443)->outcome, "result");
    EXPECT_TRUE(session->HasAuthData());
    EXPECT_EQ(QelServiceImpl::GetLumdPort(), 8443);
    Logout(service, session.GetPtr());
    EXPECT_FALSE(session->HasAuthData());
}

// Every login is checked on the agent's timers, never on the request's
// thread, and answered then. Failed logins slow their source down: after
// three in a row its next check waits (1 s, then twice as long each time,
// at most 8 s). The right password from the same source gets in after the
// current wait, never refused, and gives no guesses back: the next failure
// waits as long. Another source does not wait. The warnings name the user
// and the address, and a flood writes only a few.
TEST_F(QelServiceTest, FailedLoginsSlowTheirSourceDownAndNeverLockTheRightUserOut) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    Ref<Quillet::Session> a = SessionFrom("10.0.0.5"), b = SessionFrom("10.0.0.6");
    const std::string refused = Refused();
    KvxTest::LogCapture log;
    struct Step {
        const char* what;
        Quillet::Session* session;
        const char* password;
        int64_t waitUs;  // before it is answered
    };
    const Step steps[] = {
        {"first failure", a.GetPtr(), "wrong", 0},
        {"second", a.GetPtr(), "wrong", 0},
        {"third", a.GetPtr(), "wrong", 0},
        {"fourth waits 1 s", a.GetPtr(), "wrong", 1'000'000},
        {"another source does not wait", b.GetPtr(), "wrong", 0},
        {"fifth waits 2 s", a.GetPtr(), "wrong", 2'000'000},
        {"the right password waits 4 s and gets in", a.GetPtr(), "secret", 4'000'000},
        {"a failure after it waits as long", a.GetPtr(), "wrong", 4'000'000},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int before = checks;
        Ref<RecordingResponse> response = Attempt(service, step.session, step.password);
        const std::string expected =
            std::string(step.password) == "secret" ? std::string("result") : refused;
        if (step.waitUs > 0) {
            EXPECT_EQ(response->outcome, "none");
            clock.Step(step.waitUs - 1);
            EXPECT_EQ(response->outcome, "none");
            EXPECT_EQ(checks, before);
            clock.Step(1);
        }
        EXPECT_EQ(response->outcome, expected);
        EXPECT_EQ(checks, before + 1);
    }
    EXPECT_TRUE(a->HasAuthData());
    EXPECT_TRUE(log.Contains("Failed login of user admin from 10.0.0.5: 3 in a row, the next "
                             "waits 1000 ms"))
        << log.Get();
    EXPECT_TRUE(log.Contains("Failed login of user admin from 10.0.0.6: 1 in a row"));
    // A name from outside is shown printable and short.
    {
        Ref<Quillet::Session> d = SessionFrom("10.0.0.8");
        auto call = std::make_shared<Call>("login", d.GetPtr());
        Ostik::ActivationScope current(call->activation.GetPtr(), nullptr);
        service->QelServiceLogin("ad\nmin" + std::string(100, 'x'), "wrong", 443);
        clock.RunDue();
        EXPECT_EQ(call->response->outcome, refused);
        EXPECT_TRUE(log.Contains("Failed login of user ad?min" + std::string(58, 'x') +
                                 "... from 10.0.0.8: 1 in a row"))
            << log.Get();
    }

    // A flood from one source: two logins are admitted, their checks spaced
    // as if the first fails; the others are refused at once, unchecked, and
    // only a few lines are written for a thousand.
    Ref<Quillet::Session> c = SessionFrom("10.0.0.7");
    for (int i = 0; i < 3; ++i) Attempt(service, c.GetPtr(), "wrong");
    const int before = checks;
    std::vector<Ref<RecordingResponse>> flood;
    for (int i = 0; i < 1'000; ++i) flood.push_back(Attempt(service, c.GetPtr(), "wrong"));
    auto count = [&flood](const std::string& outcome) {
        return std::count_if(flood.begin(), flood.end(), [&outcome](const auto& response) {
            return response->outcome == outcome;
        });
    };
    EXPECT_EQ(count("none"), 2);
    EXPECT_EQ(count(refused), 998);
    EXPECT_EQ(checks, before);
    clock.Step(1'000'000);
    EXPECT_EQ(count("none"), 1);
    EXPECT_EQ(checks, before + 1);
    clock.Step(2'000'000);
    EXPECT_EQ(count(refused), 1'000);
    EXPECT_EQ(checks, before + 2);
    EXPECT_GE(log.Count("Refusing the login of user admin from 10.0.0.7 unchecked: 2 of its "
                        "logins wait already"),
              1u)
        << log.Get();
    EXPECT_LE(log.Count("Refusing the login of user admin from 10.0.0.7 unchecked"), 4u);
    EXPECT_LE(log.Count("Failed login of user admin from 10.0.0.7"), 4u);
    Ref<RecordingResponse> right = Attempt(service, c.GetPtr(), "secret");
    clock.Step(4'000'000 - 1);
    EXPECT_EQ(right->outcome, "none");
    clock.Step(1);
    EXPECT_EQ(right->outcome, "result");
    Attempt(service, c.GetPtr(), "wrong");
    // The object browser's login cannot wait: refused unchecked meanwhile.
    Ref<Ostik::Activation> browser(new Ostik::Activation(nullptr, nullptr, {}, c.GetPtr(), nullptr,
                                                         nullptr, nullptr));
    Ostik::ActivationScope current(browser.GetPtr(), nullptr);
    EXPECT_THROW(service->QelServiceLogin("admin", "secret", 443),
                 Ostik::Fault::HostCommunication::Exception);
    EXPECT_TRUE(log.Contains("Refusing the login of user admin from 10.0.0.7 unchecked: after its "
                             "failed logins it waits"));
    // Its login is checked on its own thread when it may go now.
    clock.Step(8'000'000);
    Ref<Quillet::Session> e = SessionFrom("10.0.0.10");
    Ref<Ostik::Activation> own(new Ostik::Activation(nullptr, nullptr, {}, e.GetPtr(), nullptr,
                                                     nullptr, nullptr));
    Ostik::ActivationScope browsing(own.GetPtr(), nullptr);
    service->QelServiceLogin("admin", "secret", 443);
    EXPECT_TRUE(e->HasAuthData());
}

// Made-up sources share one budget of checks: at most 16 of their logins
// wait at once, the rest are refused unchecked at once, and their checks go
// 8 at once and then one each half second. A source that got in before and
// failed none since skips that budget and is answered at once.
TEST_F(QelServiceTest, LoginsFromManySourcesDoNotKeepAKnownSourceOut) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    Ref<Quillet::Session> known = SessionFrom("10.0.0.9");
    ASSERT_EQ(Attempt(service, known.GetPtr(), "secret")->outcome, "result");
    KvxTest::LogCapture log;
    const int before = checks;
    std::vector<Ref<RecordingResponse>> flood;
    std::vector<Ref<Quillet::Session>> sessions;
    for (int i = 0; i < 100; ++i) {
        sessions.push_back(SessionFrom("10.1.0." + std::to_string(i)));
        flood.push_back(Attempt(service, sessions.back().GetPtr(), "wrong"));
    }
    const auto waiting = std::count_if(flood.begin(), flood.end(), [](const auto& response) {
        return response->outcome == "none";
    });
    EXPECT_EQ(waiting, 16);
    // The known source's first login took one of the 8 at once; the others
    // were refused unchecked.
    EXPECT_EQ(checks, before + 7);
    EXPECT_TRUE(log.Contains("Refusing the login of user admin from 10.1.0.23 unchecked: 16 "
                             "logins of other sources wait already"))
        << log.Get();
    EXPECT_EQ(Attempt(service, known.GetPtr(), "secret")->outcome, "result");
    EXPECT_EQ(checks, before + 8);
    clock.Step(8'000'000);
    for (const Ref<RecordingResponse>& response : flood) EXPECT_EQ(response->outcome, Refused());
    EXPECT_EQ(checks, before + 8 + 16);
}

// Work items each on a thread of its own, as the process pool's workers
// run them; timers on a clock the test moves.
class ThreadedScheduler final : public KvxScheduler {
  public:
    ~ThreadedScheduler() override { Join(); }
    void RunOnThread(Function function) override { Spawn(std::move(function)); }
    void RunWorkItem(const std::string&, Function function) override {
        Spawn(std::move(function));
    }
    void RunNamedWorkItem(const char*, Function function) override {
        Spawn(std::move(function));
    }
    std::shared_ptr<Timer> ScheduleTimer(Function function, int64_t delayUs) override {
        return clock.ScheduleTimer(std::move(function), delayUs);
    }
    int64_t NowUs() override { return clock.NowUs(); }
    // Until no work item runs, those that the finished ones started too.
    void Join() {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard<std::mutex> hold(_lock);
                threads.swap(_threads);
            }
            if (threads.empty()) return;
            for (std::thread& thread : threads) thread.join();
        }
    }
    Brix::SteppableScheduler clock;

  private:
    void Spawn(Function function) {
        std::lock_guard<std::mutex> hold(_lock);
        _threads.emplace_back(std::move(function));
    }
    std::mutex _lock;
    std::vector<std::thread> _threads;
};

// Wrong logins race in from eight threads, from one source and from many,
// while the host management service hangs: every call returns at once and
// none checks on its own thread, at most two checks wait on the service at
// once, and once it answers, every admitted login is checked once and
// answered.
TEST_F(QelServiceTest, RacingLoginsHoldNoRequestThreadAndAtMostTwoChecks) {
    ThreadedScheduler timers;
    std::mutex lock;
    std::condition_variable changed;
    bool answering = false;
    int inside = 0, most = 0, checked = 0, onRequestThread = 0;
    static thread_local bool requestThread = false;
    QelServiceLinks links =
        AnotherAgentsLinks(new Brix::AgentContext(timers, [] { return kUtcUs; }, nullptr));
    links.checkCredentials = [&](const std::string&, const std::string& password, int32_t,
                                 bool& admin) {
        std::unique_lock<std::mutex> hold(lock);
        if (requestThread) {
            ++onRequestThread;  // it would hold the request's thread
            return false;
        }
        ++checked;
        most = std::max(most, ++inside);
        changed.notify_all();
        changed.wait(hold, [&answering] { return answering; });
        --inside;
        admin = true;
        return password == "secret";
    };
    Ref<QelServiceImpl> service(new QelServiceImpl(links));
    constexpr int kThreads = 8, kEach = 64;
    std::atomic<int> refused{0};
    std::vector<Ref<RecordingResponse>> admitted[kThreads];
    std::vector<std::thread> racers;
    for (int t = 0; t < kThreads; ++t)
        racers.emplace_back([&, t] {
            requestThread = true;
            for (int i = 0; i < kEach; ++i) {
                Ref<Quillet::Session> session = SessionFrom(
                    i % 2 ? std::string("10.0.1.1") : "10.0.2." + std::to_string(t * kEach + i));
                Call call("login", session.GetPtr());
                Ostik::ActivationScope current(call.activation.GetPtr(), nullptr);
                try {
                    service->QelServiceLogin("admin", "wrong", 443);
                    EXPECT_TRUE(call.activation->IsReplyDeferred());
                    admitted[t].push_back(call.response);
                } catch (const Ostik::Fault::HostCommunication::Exception&) {
                    ++refused;
                }
            }
        });
    for (std::thread& racer : racers) racer.join();
    size_t waiting = 0;
    for (const auto& responses : admitted) waiting += responses.size();
    EXPECT_EQ(refused + waiting, static_cast<size_t>(kThreads * kEach));
    ASSERT_EQ(onRequestThread, 0);
    EXPECT_EQ(waiting, 16u);
    {
        std::unique_lock<std::mutex> hold(lock);
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return inside == 2; }));
        EXPECT_EQ(checked, 2);
        answering = true;
        changed.notify_all();
    }
    for (int i = 0; i < 20; ++i) {
        timers.Join();
        timers.clock.Step(500'000);
    }
    timers.Join();
    for (const auto& responses : admitted)
        for (const Ref<RecordingResponse>& response : responses)
            EXPECT_EQ(response->outcome, Refused());
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(checked, static_cast<int>(waiting));
    EXPECT_EQ(most, 2);
}

class PlainLro final : public KvxLRO {
  public:
    using KvxLRO::KvxLRO;
    void Run() override {}
};

// The service's task manager lists the operations' tasks and refuses the
// rest of its interface.
TEST_F(QelServiceTest, TheTaskManagerListsTheOperationsTasksAndRefusesTheRest) {
    KvxTest::LroFixture lro;
    Ref<Ostik::ManagedObject> found;
    ASSERT_TRUE(KvxOstik::FindManagedObject(
        Ostik::MoRef::Create(
            static_cast<const Ostik::ManagedObjectType*>(Zund::TaskManager::_GetStaticType()),
            "qelTaskManager")
            .GetPtr(),
        found));
    auto* manager = dynamic_cast<Zund::TaskManager*>(found.GetPtr());
    ASSERT_NE(manager, nullptr);
    Ref<Ostik::DataArray<Ostik::MoRef>> recent;
    manager->GetRecentTask(recent);
    ASSERT_TRUE(recent);
    EXPECT_EQ(recent->GetLength(), 0u);

    std::vector<Ref<KvxTest::RecordingTask>> tasks;
    KvxLRO::SetTaskFactory([&](int32_t kind, const std::string&, const std::string&,
                               KvxLroTask*) {
        tasks.push_back(new KvxTest::RecordingTask(kind));
        return Ref<KvxLroTask>(tasks.back().GetPtr());
    });
    Ref<KvxLRO> operation(
        new PlainLro(KvxLRO::ShortRunning, {"session", "s"}, "op", "", false, 0, ""));
    KvxLRO::SetTaskFactory(nullptr);
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_TRUE(operation->Start());
    manager->GetRecentTask(recent);
    ASSERT_EQ(recent->GetLength(), 1u);
    EXPECT_EQ(static_cast<Ostik::MoRef*>(recent->elements[0].GetPtr())->GetId(), tasks[0]->key);
    lro.scheduler.RunAll();

    Ref<Zund::TaskDescription> description;
    EXPECT_THROW(manager->GetDescription(description), Ostik::Fault::NotSupported::Exception);
    EXPECT_THROW(manager->GetMaxCollector(), Ostik::Fault::NotSupported::Exception);
    Ref<Ostik::MoRef> collector;
    EXPECT_THROW(manager->CreateCollectorForTasks(nullptr, collector),
                 Ostik::Fault::NotSupported::Exception);
    Ref<Zund::TaskInfo> info;
    EXPECT_THROW(manager->CreateTask(nullptr, "t", {}, false, {}, {}, info),
                 Ostik::Fault::NotSupported::Exception);
}

TEST_F(QelServiceTest, ADumpIsAPlainFileOfTheLogDirectory) {
    fs::path logs = QelPaths::GetLogDirectory();
    if (logs.filename().empty()) logs = logs.parent_path();
    ASSERT_TRUE(fs::is_directory(logs));
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    fs::create_directories(logs / "sub");
    // Outside names unique to this run, so that none exists beforehand.
    const std::string escaped = logs.filename().string() + "-escaped";
    const std::string absolute = (logs.parent_path() / (escaped + "-abs")).string();
    for (const std::string& name : {"../" + escaped, std::string(".."), std::string("sub/dump"),
                                    absolute, std::string("")}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(service->DumpDebugInfo(Quillet::Optional<std::string>(name)),
                     Ostik::Fault::InvalidArgument::Exception);
    }
    EXPECT_FALSE(fs::exists(logs.parent_path() / escaped));
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(logs / "sub" / "dump"));
    // A link planted under the name is not followed.
    fs::create_symlink(logs / "target", logs / "linked");
    EXPECT_THROW(service->DumpDebugInfo(Quillet::Optional<std::string>("linked")),
                 Ostik::Fault::SystemError::Exception);
    EXPECT_FALSE(fs::exists(logs / "target"));

    service->DumpDebugInfo(Quillet::Optional<std::string>("state.dump"));
    struct stat info {};
    ASSERT_EQ(::stat((logs / "state.dump").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(logs / "state.dump");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("BEGIN DUMP\nTime=", 0), 0u) << text;
    EXPECT_NE(text.find("\nOpId=\nDump Reason=User\n\nMODULE=QelService \n"
                        "Cluster state: Uninitialized (0)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.size() - 12), "\nEND DUMP\n\n\n");
}

TEST_F(QelServiceTest, TheServiceSectionOfFullAndBriefDumps) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    cluster->hostId = "host-1";
    service->HandleClusterStateChange(3);
    service->HandleHostState("host-2", false, Quillet::Optional<uint32_t>(3u));
    service->HandleInitialProtectedList("/tqfs/volumes/ds1", {"/tqfs/volumes/ds1/a/a.tqx"});
    for (int32_t key = 0; key < 25; ++key) {
        Ref<Zund::Event::Event> made(new Zund::Event::Event());
        made->key = key;
        made->changeTag = "host-1:1:" + std::to_string(key);
        service->HandleEvent(made.GetPtr());
    }
    struct Case {
        uint32_t reason;
        bool full;
        size_t events;
    } cases[] = {{0, true, 25}, {3, false, 20}, {7, false, 20}};
    for (const Case& c : cases) {
        std::string text;
        Quillet::StackStringWriter writer(text);
        service->DumpState(writer, c.reason);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.rfind("\nMODULE=QelService \nCluster state: Master (3)\n"
                             "\nSlave states (1):\n\thost-2: Partitioned\n",
                             0),
                  0u);
        EXPECT_EQ(text.find("\nProtected vms (1):\n\t/tqfs/volumes/ds1/a/a.tqx\n") !=
                      std::string::npos,
                  c.full);
        EXPECT_EQ(text.find("\nLocked datastores (1):\n\t/tqfs/volumes/ds1 owned=true\n") !=
                      std::string::npos,
                  c.full);
        // Newest first.
        EXPECT_NE(text.find("\nEvents (25):\n\tEvent=zund.event.Event vm= host= tag=host-1:1:24\n"),
                  std::string::npos);
        size_t lines = 0;
        for (size_t at = text.find("\tEvent="); at != std::string::npos;
             at = text.find("\tEvent=", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.events);
    }
}

TEST_F(QelServiceTest, TheHostListReachesTheClusterManagerAndAnEmptyOneResetsTheCluster) {
    Ref<Brix::HostList> list(new Brix::HostList());
    list->version = 4;
    list->faultDomainId = "domain-1";
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    Ref<Brix::HostList> held(new Brix::HostList());
    service->RetrieveHostList(held);
    EXPECT_FALSE(held);  // none while the cluster manager holds none
    service->SetHostList(list.GetPtr(), Quillet::Optional<std::string>("host-1"));
    EXPECT_EQ(cluster->hostId, "host-1");
    Ref<Brix::HostList> removed(new Brix::HostList());
    service->SetHostList(removed.GetPtr(), Quillet::Optional<std::string>());
    // Removed with an empty host id: the host keeps its id and its VMs are
    // not unprotected by the reset.
    service->SetHostList(removed.GetPtr(), Quillet::Optional<std::string>(""));
    EXPECT_EQ(cluster->hostId, "host-1");
    EXPECT_EQ(cluster->calls,
              (std::vector<std::string>{"hostList 4", "hostList 0", "vmMetadata 0",
                                        "clusterConfig 0", "hostList 0", "vmMetadata 0 skip",
                                        "clusterConfig 0"}));
    // Not master: the metadata is refused.
    Ref<Brix::VirtualMachineMetadata> metadata(new Brix::VirtualMachineMetadata());
    EXPECT_THROW(service->SetVmMetadata(metadata.GetPtr()), Ostik::MethodFault::Exception);
    service->HandleClusterStateChange(3);
    service->SetVmMetadata(metadata.GetPtr());
    EXPECT_EQ(cluster->calls.back(), "vmMetadata 0");
}

// A host list the cluster manager refuses (not newer than its own) changes
// nothing here either: neither the host id nor the events raised before the
// id was known, which a taken list's id is put in front of.
TEST_F(QelServiceTest, ARefusedHostListChangesNeitherTheHostIdNorTheEvents) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    auto raise = [service](int32_t key) {
        Ref<Zund::Event::Event> event(new Zund::Event::Event());
        event->key = key;
        event->changeTag = ":1:" + std::to_string(key);
        service->HandleEvent(event.GetPtr());
    };
    auto tags = [service] {
        Ref<Ostik::DataArray<Zund::Event::Event>> events;
        service->GetEvent(events);
        std::vector<std::string> out;
        for (const auto& element : events->elements)
            out.push_back(*static_cast<Zund::Event::Event*>(element.GetPtr())->changeTag);
        return out;
    };
    auto push = [service](int64_t version, const char* id) {
        Ref<Brix::HostList> list(new Brix::HostList());
        list->version = version;
        list->faultDomainId = "domain-1";
        service->SetHostList(list.GetPtr(), Quillet::Optional<std::string>(id));
    };
    raise(1);
    push(5, "host-1");
    raise(2);
    push(4, "host-2");
    push(5, "host-2");
    EXPECT_EQ(cluster->hostId, "host-1");
    EXPECT_EQ(tags(), (std::vector<std::string>{"host-1:1:1", ":1:2"}));
    push(6, "host-2");
    EXPECT_EQ(cluster->hostId, "host-2");
    EXPECT_EQ(tags(), (std::vector<std::string>{"host-1:1:1", "host-2:1:2"}));
}

TEST_F(QelServiceTest, EventsAreBoundedByTheRoleLimit) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    for (int32_t key = 1; key <= 601; ++key) {
        Ref<Zund::Event::Event> event(new Zund::Event::Event());
        event->key = key;
        service->HandleEvent(event.GetPtr());
    }
    Ref<Ostik::DataArray<Zund::Event::Event>> events;
    service->GetEvent(events);
    ASSERT_EQ(events->GetLength(), 600);
    EXPECT_EQ(static_cast<Zund::Event::Event*>(events->elements.front().GetPtr())->key, 2);
}

}  // namespace

namespace {

TEST_F(QelServiceTest, AMasterKeepsItsSlavesAndLocksUntilItStepsDown) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    cluster->hostId = "host-1";
    auto event = [service](int32_t key, const char* tag) {
        Ref<Zund::Event::Event> made(new Zund::Event::Event());
        made->key = key;
        made->changeTag = std::string(tag);
        service->HandleEvent(made.GetPtr());
    };
    // Not master yet: ignored; an event raised before the host id was known
    // is kept (a master drops a tag without a host).
    service->HandleHostState("host-2", false, Quillet::Optional<uint32_t>(0u));
    event(3, ":0:3");
    service->HandleClusterStateChange(3);
    EXPECT_EQ(service->GetClusterState(), "Master");
    service->HandleHostState("host-2", false, Quillet::Optional<uint32_t>(0u));
    service->HandleHostState("host-3", false, Quillet::Optional<uint32_t>(3u));
    service->HandleHostState("host-3", true, Quillet::Optional<uint32_t>());
    service->HandleInitialProtectedList("/tqfs/volumes/ds1", {"/tqfs/volumes/ds1/a/a.tqx"});
    service->HandleDsState("/tqfs/volumes/ds2", 7);
    service->HandleDsState("/tqfs/volumes/ds1", 7);
    event(1, "host-1:1:1");
    event(2, "host-2:1:1");
    event(4, "host-2:1:1");  // seen before: dropped

    Ref<Ostik::DataArray<Brix::SlaveInfo>> slaves;
    service->GetSlave(slaves);
    ASSERT_EQ(slaves->GetLength(), 1u);
    auto* slave = static_cast<Brix::SlaveInfo*>(slaves->elements.front().GetPtr());
    EXPECT_EQ(slave->key, "host-2");
    EXPECT_EQ(slave->state, "Live");
    Ref<Ostik::DataArray<Brix::LockedDatastoreInfo>> locked;
    service->GetLockedDatastore(locked);
    std::map<std::string, bool> owned;
    for (const auto& entry : locked->elements) {
        auto* info = static_cast<Brix::LockedDatastoreInfo*>(entry.GetPtr());
        owned[info->key] = info->lockedByCurrentMaster;
    }
    EXPECT_EQ(owned, (std::map<std::string, bool>{{"/tqfs/volumes/ds1", false},
                                                  {"/tqfs/volumes/ds2", false}}));
    Ref<Brix::ClusterInfo> info;
    service->RetrieveClusterInfo(info);
    EXPECT_EQ(info->masterId.GetValueOr(""), "host-1");

    // Stepping down empties the master's view and keeps only local events.
    service->HandleClusterStateChange(2);
    service->GetSlave(slaves);
    service->GetLockedDatastore(locked);
    EXPECT_EQ(slaves->GetLength(), 0u);
    EXPECT_EQ(locked->GetLength(), 0u);
    Ref<Ostik::DataArray<Zund::Event::Event>> events;
    service->GetEvent(events);
    std::vector<int32_t> keys;
    for (const auto& e : events->elements)
        keys.push_back(static_cast<Zund::Event::Event*>(e.GetPtr())->key);
    EXPECT_EQ(keys, (std::vector<int32_t>{3, 1}));
    service->RetrieveClusterInfo(info);
    EXPECT_FALSE(info->masterId.IsSet());
}

}  // namespace

namespace {

// The debug tags keep the latest data of a tag; the agent's profiler object
// refuses the collection methods it does not implement.
TEST(QelDiagnostics, DebugTagsAndTheProfilersRefusals) {
    Quillet::Ref<QelDebugManager> debug(new QelDebugManager());
    debug->Reset();  // empty: nothing happens
    Quillet::Ref<Brix::DebugData> first(new Brix::DebugData()), second(new Brix::DebugData());
    debug->EnableTag("t", first.GetPtr());
    debug->EnableTag("t", second.GetPtr());
    Quillet::Ref<Brix::DebugData> data;
    debug->GetTagData("t", data);
    EXPECT_EQ(data.GetPtr(), second.GetPtr());
    debug->EnableTag("bare", nullptr);
    debug->GetTagData("bare", data);
    EXPECT_FALSE(data);
    EXPECT_TRUE(debug->IsTagEnabled("bare"));
    debug->DisableTag("unknown");
    debug->DisableTag("t");
    EXPECT_FALSE(debug->IsTagEnabled("t"));

    Quillet::Ref<QelMoProfiler> profiler(new QelMoProfiler());
    EXPECT_THROW(profiler->EnableCollection(nullptr), Ostik::Fault::NotImplemented::Exception);
    EXPECT_THROW(profiler->DisableCollection(nullptr), Ostik::Fault::NotImplemented::Exception);
    EXPECT_THROW(profiler->GetKvxaObjectScores(nullptr), Ostik::Fault::NotImplemented::Exception);
}

// A SOAP Clear leaves the counters of the process published: an owner that
// publishes its counters once, when it is built, keeps them in later dumps.
TEST(QelDiagnostics, ClearKeepsCountersPublished) {
    auto* map = Quillet::PerfCounter::GetPublishedAccumulatorMap();
    const std::string name = "/qelTest/ClearKeepsCountersPublished";
    Ref<Quillet::PerfCounter::PublishedAccumulator> counter =
        Quillet::PerfCounter::GetPublishedAccumulator(map, name,
                                                      Quillet::PerfCounter::MeterFactory());
    ASSERT_TRUE(Quillet::PerfCounter::IsPublished(counter.GetPtr()));
    Ref<QelProfileManager> manager(new QelProfileManager());
    manager->Clear();
    EXPECT_TRUE(Quillet::PerfCounter::IsPublished(counter.GetPtr()));
    EXPECT_EQ(Quillet::PerfCounter::GetPublishedAccumulator(map, name,
                                                            Quillet::PerfCounter::MeterFactory())
                  .GetPtr(),
              counter.GetPtr());
    Quillet::PerfCounter::RemovePublishedAccumulator(map, name);
}

// The profile log writes at the level "log.level" names: a dump (an info
// record) is left out at error and written at the default.
TEST(QelDiagnostics, TheProfileLogFollowsTheLogLevel) {
    const std::string directory = KvxTest::TempDir() + "/profileLevels";
    std::filesystem::create_directories(directory);
    KvxTest::SetConfig("log/directory", directory);
    auto profileText = [&] {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            if (!entry.is_regular_file() || entry.is_symlink()) continue;
            std::ifstream in(entry.path());
            text += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return text;
    };
    KvxTest::SetConfig("log/level", "error");
    ASSERT_TRUE(QelProfiler::Init());
    QelProfiler::ProcessDumpProfileData();
    EXPECT_EQ(profileText().find("BEGIN: Profile data"), std::string::npos) << profileText();
    KvxTest::SetConfig("log/level", "");
    ASSERT_TRUE(QelProfiler::Init());
    QelProfiler::ProcessDumpProfileData();
    EXPECT_NE(profileText().find("BEGIN: Profile data"), std::string::npos) << profileText();
    KvxTest::SetConfig("log/directory", "");
}

struct RecordingPlacement : Brix::PlacementForService {
    bool SetPlacementUpdate(const Brix::PlacementUpdate& update) override {
        updates.push_back(update.requestId);
        return true;
    }
    void SetHeartBeat() override { ++heartbeats; }
    void SetFallbackToSpe(const std::string& reason, int32_t requestId) override {
        fallbacks.emplace_back(reason, requestId);
    }
    int32_t StmFailoverDelaySecs() override { return 61; }
    void AddStmVmRecords(const std::set<std::string>& vms, int32_t delay, int64_t start) override {
        stm.push_back(Line("add " + std::to_string(delay) + "@" + std::to_string(start), vms));
    }
    void ClearStmDelay(const std::set<std::string>& vms) override { stm.push_back(Line("clear", vms)); }
    void ForgetStmVms(const std::set<std::string>& vms) override {
        stm.push_back(Line("forget", vms));
    }
    static std::string Line(std::string line, const std::set<std::string>& vms) {
        for (const std::string& vm : vms) line += " " + vm;
        return line;
    }
    std::vector<int32_t> updates;
    int heartbeats = 0;
    std::vector<std::pair<std::string, int32_t>> fallbacks;
    std::vector<std::string> stm;
};

TEST_F(QelServiceTest, PlacementMethodsReachThePlacementSideOnlyOnTheMaster) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    RecordingPlacement placement;
    placementLinks->Install(&placement, nullptr);
    Ref<Brix::PlacementUpdate> update(new Brix::PlacementUpdate());
    update->requestId = 7;
    auto callAll = [&] {
        service->SetPlacementUpdate(update.GetPtr());
        service->SetPlacementUpdate(nullptr);  // a missing argument is ignored
        service->SetHeartBeat();
        service->SetFallbackToSPE("server gives up");
    };
    callAll();  // not master: nothing reaches placement
    EXPECT_TRUE(placement.updates.empty());
    EXPECT_EQ(placement.heartbeats, 0);

    service->HandleClusterStateChange(3);
    Ref<Brix::PlacementRequest> published(new Brix::PlacementRequest());
    published->requestId = 4;
    published->GetVisibleHosts()->elements.push_back("host-2");
    ASSERT_TRUE(service->PublishPlacementRequest(published));
    Ref<Brix::PlacementRequest> read;
    service->GetVmPlacementRequest(read);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->requestId, 4);
    ASSERT_TRUE(read->visibleHosts);
    EXPECT_EQ(read->visibleHosts->elements, std::vector<std::string>{"host-2"});

    callAll();
    EXPECT_EQ(placement.updates, std::vector<int32_t>{7});
    EXPECT_EQ(placement.heartbeats, 1);
    EXPECT_EQ(placement.fallbacks,
              (std::vector<std::pair<std::string, int32_t>>{{"server gives up", 4}}));

    placementLinks->Install(nullptr, nullptr);
    callAll();  // without a placement module, as before it started
    EXPECT_EQ(placement.heartbeats, 1);
    service->HandleClusterStateChange(2);
}

// Two agents in one process: each service object reaches its own agent's
// placement module only, and keeps the lumd port of its own last login.
TEST_F(QelServiceTest, EachServiceObjectKeepsToItsOwnAgent) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    RecordingPlacement placement, other;
    placementLinks->Install(&placement, nullptr);
    QelServiceLinks otherLinks =
        AnotherAgentsLinks(new Brix::AgentContext(clock, [] { return kUtcUs; }, nullptr));
    otherLinks.placement = new Brix::PlacementLinks;
    otherLinks.placement->Install(&other, nullptr);
    Ref<QelServiceImpl> otherService(new QelServiceImpl(otherLinks));
    service->HandleClusterStateChange(3);
    otherService->HandleClusterStateChange(3);
    Ref<Brix::PlacementUpdate> update(new Brix::PlacementUpdate());
    update->requestId = 7;
    service->SetPlacementUpdate(update.GetPtr());
    otherService->SetHeartBeat();
    otherService->SetHeartBeat();
    EXPECT_EQ(placement.updates, std::vector<int32_t>{7});
    EXPECT_EQ(placement.heartbeats, 0);
    EXPECT_TRUE(other.updates.empty());
    EXPECT_EQ(other.heartbeats, 2);
    placementLinks->Install(nullptr, nullptr);
    service->HandleClusterStateChange(2);

    Ref<Quillet::Session> session = NewSession(nullptr);
    EXPECT_EQ(otherService->LumdPort(), 443);  // before any login
    EXPECT_EQ(Attempt(service, session.GetPtr(), "secret", 8443)->outcome, "result");
    EXPECT_EQ(Attempt(otherService.GetPtr(), session.GetPtr(), "secret", 9443)->outcome, "result");
    EXPECT_EQ(service->LumdPort(), 8443);
    EXPECT_EQ(otherService->LumdPort(), 9443);
    // What the object browser's login reuses: the published service object's.
    EXPECT_EQ(QelServiceImpl::GetLumdPort(), 8443);
    Logout(otherService.GetPtr(), session.GetPtr());
}

// Automatic dumps run on the agent's timers and are spaced on its clock: a
// FailoverStart, Isolation or Partition dump within an hour of the last
// run's start is dropped, and only the agent's clock moves that hour on.
TEST_F(QelServiceTest, AutomaticDumpsRunAndAreSpacedOnTheAgentsClock) {
    using namespace Brix::Service::DumpQelState;
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    std::vector<uint32_t> dumps;  // the reasons of the dumps written
    Ref<Quillet::Object> listener = QelFollowDumps(  // the bus of the fixture's context
        Brix::Notifications::ProcessBus(),
        [&](Quillet::Writer&, uint32_t reason) { dumps.push_back(reason); });
    constexpr int64_t hour = 3'600'000'000;
    // Far from what the process's clock reads, so a read of it shows.
    clock.Step(1'000'000 * hour);
    struct Step {
        const char* what;
        int64_t afterUs;  // the clock moved on before the request
        uint32_t reason;
        std::vector<uint32_t> written;
    };
    const Step steps[] = {
        {"the first one runs", 0, FailoverStart, {FailoverStart}},
        {"half an hour later: dropped", hour / 2, Partition, {FailoverStart}},
        {"unspaced reasons run", 0, FailoverEnd, {FailoverStart, FailoverEnd}},
        {"within the hour of that run: dropped", hour - 1, Isolation,
         {FailoverStart, FailoverEnd}},
        {"an hour after it", 1, Isolation, {FailoverStart, FailoverEnd, Isolation}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        clock.Step(step.afterUs);
        const size_t before = dumps.size();
        service->Dump(step.reason);
        EXPECT_EQ(dumps.size(), before);  // on the agent's timer, not in the call
        clock.RunDue();
        EXPECT_EQ(dumps, step.written);
    }
    QelUnfollowDumps(listener.GetPtr());
}

// Two agents' service objects in one process, each on its own bus: a dump
// asked of one of them runs on it and asks only its own bus's listeners,
// and an event published on one bus reaches only that agent's service
// object.
TEST_F(QelServiceTest, EachServiceObjectListensAndPublishesOnItsAgentsBus) {
    using Brix::Notifications::Bus;
    using Brix::Notifications::Notification;
    using namespace Brix::Service::DumpQelState;
    struct Agent {
        Ref<Bus> bus{new Bus};
        Ref<QelServiceImpl> service;
        std::vector<uint32_t> dumps;
        Ref<Quillet::Object> dumpListener;
    };
    Agent a, b;
    for (Agent* agent : {&a, &b}) {
        agent->service = new QelServiceImpl(AnotherAgentsLinks(
            new Brix::AgentContext(clock, [] { return kUtcUs; }, nullptr, agent->bus)));
        ASSERT_TRUE(agent->service->Initialize());
        agent->dumpListener =
            QelFollowDumps(*agent->bus, [agent](Quillet::Writer&, uint32_t reason) {
                agent->dumps.push_back(reason);
            });
    }
    std::vector<uint32_t> onProcessBus;
    Ref<Quillet::Object> processListener = QelFollowDumps(
        Brix::Notifications::ProcessBus(),
        [&](Quillet::Writer&, uint32_t reason) { onProcessBus.push_back(reason); });
    a.service->Dump(FailoverEnd);
    clock.RunDue();
    EXPECT_EQ(a.dumps, std::vector<uint32_t>{FailoverEnd});
    EXPECT_TRUE(b.dumps.empty());
    EXPECT_TRUE(onProcessBus.empty());

    auto events = [](QelServiceImpl& service) {
        Ref<Ostik::DataArray<Zund::Event::Event>> out;
        service.GetEvent(out);
        return out ? out->GetLength() : 0;
    };
    const size_t beforeA = events(*a.service), beforeB = events(*b.service);
    Ref<Zund::Event::Event> event(new Zund::Event::Event());
    event->createdTime = Quillet::System::DateTime(kUtcUs, false);
    event->userName = "";
    Ref<Notification<Zund::Event::Event>> notification(
        new Notification<Zund::Event::Event>(event.GetPtr()));
    notification->NotifyListeners(*b.bus);
    EXPECT_EQ(events(*a.service), beforeA);
    EXPECT_EQ(events(*b.service), beforeB + 1);
    for (Agent* agent : {&a, &b}) QelUnfollowDumps(agent->dumpListener.GetPtr());
    QelUnfollowDumps(processListener.GetPtr());
}

// Two agents' service objects started in one process: each is in its own
// agent's peers, and what reaches an agent's service object (the SIGUSR2
// poll over the agent, a dump asked through its peers) reaches that
// agent's, never the other's nor the last one started. The first agent's
// automatic dumps outlast the second agent's start.
TEST_F(QelServiceTest, WhatReachesAnAgentsServiceObjectReachesItsOwn) {
    using Brix::Notifications::Bus;
    using namespace Brix::Service::DumpQelState;
    struct Agent {
        Ref<Bus> bus{new Bus};
        Ref<Brix::AgentContext> context;
        Ref<QelServiceImpl> service;
        std::vector<uint32_t> dumps;
        Ref<Quillet::Object> dumpListener;
    };
    struct Reach {
        const char* what;
        std::function<void(Agent&, Brix::SteppableScheduler&)> send;
        std::vector<uint32_t> dumps;  // what the agent's bus then saw
    };
    const uint32_t pollUs = QelServiceImpl::GetDumpPollInterval() * 1'000'000;
    const std::vector<Reach> reaches = {
        {"the SIGUSR2 poll over the agent, then its next run on the agent's clock",
         [pollUs](Agent& agent, Brix::SteppableScheduler& timers) {
             QelDumpRequested = 1;
             ProcessStateDumpRequest(agent.context);
             QelDumpRequested = 1;
             timers.Step(pollUs);
         },
         {User, User}},
        {"a dump asked through the agent's peers",
         [](Agent& agent, Brix::SteppableScheduler&) {
             agent.context->Peers().Service()->DumpDebugInfo(Quillet::Optional<std::string>());
         },
         {User}},
        {"an automatic dump asked of the agent's service object, run on the agent's timers",
         [](Agent& agent, Brix::SteppableScheduler& timers) {
             agent.service->Dump(FailoverEnd);
             timers.RunDue();
         },
         {FailoverEnd}},
        {"an automatic dump asked through the agent's peers",
         [](Agent& agent, Brix::SteppableScheduler& timers) {
             RequestDump(agent.context->Peers(), Partition);
             timers.RunDue();
         },
         {Partition}},
    };
    // The fixture's object stays registered as the SOAP server's until the
    // end; the agents' objects replace it as the process's.
    const Ref<QelServiceImpl> fixtures(QelServiceImpl::GetInstance());
    for (const Reach& reach : reaches)
        for (int to : {0, 1}) {
            // The agents' timers, which a poll left running goes with.
            Brix::SteppableScheduler timers{5'000'000};
            Agent a, b;
            for (Agent* agent : {&a, &b}) {
                agent->context = new Brix::AgentContext(timers, [] { return kUtcUs; }, nullptr,
                                                        agent->bus);
                ASSERT_TRUE(QelServiceImpl::Init(AnotherAgentsLinks(agent->context)));
                agent->service = agent->context->Peers().Service();
                agent->dumpListener =
                    QelFollowDumps(*agent->bus, [agent](Quillet::Writer&, uint32_t reason) {
                        agent->dumps.push_back(reason);
                    });
            }
            ASSERT_TRUE(a.service && b.service && a.service != b.service);
            EXPECT_EQ(QelServiceImpl::GetInstance(), b.service.GetPtr());
            Agent& sent = to == 0 ? a : b;
            Agent& other = to == 0 ? b : a;
            reach.send(sent, timers);
            EXPECT_EQ(sent.dumps, reach.dumps) << reach.what << ", sent to agent " << to;
            EXPECT_TRUE(other.dumps.empty()) << reach.what << ", sent to agent " << to;
            for (Agent* agent : {&a, &b}) QelUnfollowDumps(agent->dumpListener.GetPtr());
            // A service object that goes leaves its agent's peers.
            a.service = nullptr;
            EXPECT_EQ(nullptr, a.context->Peers().Service());
        }
    QelDumpRequested = 0;
    KvxOstik::UnregisterManagedObject(fixtures.GetPtr());
}

// As master the service follows the VMs' protection: a protected VM is
// listed, an unprotect request is listed only for a protected VM, and an
// unprotected VM leaves both lists.
TEST_F(QelServiceTest, AMasterListsProtectedVmsAndTheirUnprotectRequests) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    using Flag = Quillet::Optional<bool>;
    auto lists = [service] {
        Ref<Ostik::Array<std::string>> vms, requests;
        service->GetProtectedVm(vms);
        service->GetVmUnprotectRequest(requests);
        std::set<std::string> a(vms->elements.begin(), vms->elements.end()),
            b(requests->elements.begin(), requests->elements.end());
        return std::make_pair(a, b);
    };
    const std::string a = "/tqfs/volumes/ds1/a/a.tqx", b = "/tqfs/volumes/ds1/b/b.tqx";
    service->HandleVmState(a, Flag(true), Flag());  // not master yet: ignored
    EXPECT_TRUE(lists().first.empty());
    service->HandleClusterStateChange(3);
    service->HandleVmState(a, Flag(true), Flag());
    service->HandleVmState(b, Flag(), Flag(true));  // not protected: no request
    service->HandleVmState(a, Flag(), Flag(true));
    EXPECT_EQ(lists().first, (std::set<std::string>{a}));
    EXPECT_EQ(lists().second, (std::set<std::string>{a}));
    service->HandleVmState(a, Flag(), Flag(false));
    EXPECT_TRUE(lists().second.empty());
    service->HandleVmState(a, Flag(), Flag(true));
    service->HandleVmState(a, Flag(false), Flag());
    EXPECT_TRUE(lists().first.empty());
    EXPECT_TRUE(lists().second.empty());
}

// A writer that hands each record to a probe while the record is written.
class WhileWritten final : public Quillet::Writer, public Quillet::ObjectImpl {
  public:
    explicit WhileWritten(std::function<void(const std::string&)> probe)
        : _probe(std::move(probe)) {}
    void Write(const char* data, int32_t length) override { _probe(std::string(data, length)); }
    void Close() override {}

  private:
    std::function<void(const std::string&)> _probe;
};

// A log writer that hands each record to a probe while the record is
// written, on the writing thread, with the given loggers at the verbose
// level; both undone at the end of the scope.
class ProbedLog {
  public:
    ProbedLog(std::function<void(const std::string&)> probe,
              std::vector<Quillet::Service::Logger*> loggers)
        : _loggers(std::move(loggers)) {
        Quillet::Service::CreateLogWriter(_writer, new WhileWritten(std::move(probe)),
                                          Quillet::Service::Level::Trivia);
        _output->AddWriter("whileWritten", _writer.GetPtr());
        for (Quillet::Service::Logger* logger : _loggers) {
            _levels.push_back(logger->GetLevel());
            logger->SetLevel(Quillet::Service::Level::Verbose);
        }
    }
    ~ProbedLog() {
        for (size_t i = 0; i < _loggers.size(); ++i) _loggers[i]->SetLevel(_levels[i]);
        Ref<Quillet::Service::LogWriter> gone;
        _output->RemoveWriter("whileWritten", gone);
    }

  private:
    Quillet::Service::LogOutput* _output = Quillet::Service::GetDefaultLogger()->GetOutput();
    Ref<Quillet::Service::LogWriter> _writer;
    std::vector<Quillet::Service::Logger*> _loggers;
    std::vector<int32_t> _levels;
};

// For each line holding text that the service's logger writes while it
// lives (at the verbose level): whether the thread writing it held the
// service's write lock. Asked on the writing thread, it never waits.
class LockWhileWritten {
  public:
    LockWhileWritten(QelServiceImpl& service, std::string text)
        : _log(
              [this, &service, text](const std::string& record) {
                  if (record.find(text) == std::string::npos) return;
                  const bool held = service.IsLockedExclusive();
                  std::lock_guard<std::mutex> hold(_lock);
                  _held.push_back(held);
              },
              {QelServiceLogger()}) {}
    std::vector<bool> Held() {
        std::lock_guard<std::mutex> hold(_lock);
        return _held;
    }

  private:
    std::mutex _lock;
    std::vector<bool> _held;
    ProbedLog _log;  // last: gone first, before what its probe writes to
};

// Whether the service's write lock was taken since the probe was made, seen
// by the end of the hold, which records the changes made under it: a change
// is left pending (made under a hold that ended with the journal off), and
// the next end of a hold on any thread records it. Never waits.
class HoldEndProbe {
  public:
    explicit HoldEndProbe(QelServiceImpl& service)
        : _service(service), _started(KvxOstik::AreAdaptersStarted()) {
        KvxOstik::SetAdaptersStarted(true);
        {
            Quillet::System::WriteLocker held(service);
            service.RecordOp(Ostik::PropertyJournal::ASSIGN, "protectedVm");
            KvxOstik::SetAdaptersStarted(false);
        }
        KvxOstik::SetAdaptersStarted(true);
    }
    ~HoldEndProbe() {
        { Quillet::System::WriteLocker recorded(_service); }
        KvxOstik::SetAdaptersStarted(_started);
    }
    bool Taken() const { return _service.GetPendingChanges().empty(); }

  private:
    QelServiceImpl& _service;
    const bool _started;
};

// The slaves' events and the inventory's updates all queue for the service's
// write lock: a VM record that changes neither list does not take it. Off a
// master the record's line shows a hold taken where it is not needed; on a
// master, which logs nothing, the end of the hold shows it.
TEST_F(QelServiceTest, APlainVmRecordDoesNotTakeTheServiceLock) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    using Flag = Quillet::Optional<bool>;
    const std::string vm = "/tqfs/volumes/ds1/a/a.tqx", other = "/tqfs/volumes/ds1/b/b.tqx";
    {
        LockWhileWritten ignored(*service, "Ignoring vm state notification as am not master");
        service->HandleVmState(vm, Flag(), Flag());  // not master: the line says it is ignored
        ASSERT_EQ(ignored.Held(), std::vector<bool>{false});
    }
    service->HandleClusterStateChange(3);
    const std::vector<std::vector<QelVmRecord>> plain = {
        {{vm, Flag(), Flag()}}, {{vm, Flag(), Flag()}, {other, Flag(), Flag()}}};
    for (const std::vector<QelVmRecord>& records : plain) {
        KvxTest::LogCapture log;
        HoldEndProbe probe(*service);
        service->HandleVmStates(records);
        EXPECT_FALSE(probe.Taken())
            << "a master took the write lock for " << records.size() << " plain record(s)";
        EXPECT_EQ(log.Count("Ignoring vm state notification as am not master"), 0u);
    }
    HoldEndProbe probe(*service);
    service->HandleVmState(vm, Flag(true), Flag());
    EXPECT_TRUE(probe.Taken());
    Ref<Ostik::Array<std::string>> vms;
    service->GetProtectedVm(vms);
    EXPECT_EQ(vms->elements, (std::vector<std::string>{vm}));
}

// Counts the journal's notifications: one per hold of the write lock that
// changed a watched list.
class CountingJournalListener final : public Ostik::ChangeListener, public Quillet::ObjectImpl {
  public:
    void NotifyChange(Ostik::MoRef*, bool) override { ++calls; }
    void NotifyMultiChange(const std::vector<Ref<Ostik::MoRef>>&) override {}
    int calls = 0;
};

// The inventory's update queue hands over each notification's VM records
// together. Applied as one batch they leave the same lists, journal
// operations and log lines as applied one by one, and the batch holds the
// write lock once: the journal hears of it once, with the net change.
TEST_F(QelServiceTest, AVmRecordBatchIsAppliedAsItsRecordsOneByOneUnderOneHold) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    using Flag = Quillet::Optional<bool>;
    const std::string a = "/tqfs/volumes/ds1/a/a.tqx", b = "/tqfs/volumes/ds1/b/b.tqx";
    const Flag unset, on(true), off(false);
    struct Case {
        const char* what;
        bool master;
        std::vector<QelVmRecord> records;
        int holdsOneByOne;  // journal notifications when applied one by one
        int holdsBatched;
    };
    const Case cases[] = {
        {"protect, request set and cleared",
         true,
         {{a, on, unset}, {a, unset, on}, {b, unset, on}, {a, unset, off}},
         3,
         1},
        {"protect and request, then unprotect", true,
         {{a, on, unset}, {a, unset, on}, {b, on, unset}, {a, off, unset}}, 4, 1},
        {"repeated protect", true, {{a, on, unset}, {a, on, unset}}, 2, 1},
        {"plain records between", true, {{a, on, unset}, {a, unset, unset}, {b, on, on}}, 2, 1},
        {"while not master", false, {{a, on, unset}, {b, unset, unset}, {a, unset, on}}, 0, 0},
        {"only plain records while not master", false, {{a, unset, unset}, {b, unset, unset}}, 0,
         0},
    };
    // The lines of the lists, the journal and the not-master warning, from
    // their texts on.
    auto lines = [](const std::string& text) {
        std::vector<std::string> kept;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            for (const char* marker : {"Ignoring vm state", "Vm /", "RecordOp "})
                if (size_t at = line.find(marker); at != std::string::npos) {
                    kept.push_back(line.substr(at));
                    break;
                }
        return kept;
    };
    struct Outcome {
        std::vector<std::string> protectedVms, requests, lines;
        int holds = 0;
    };
    // The lists' lines and the journal's records are verbose.
    Quillet::Service::Logger* loggers[] = {QelServiceLogger(),
                                           Ostik::PropertyCollectorInt::ProviderLogger()};
    const int32_t levels[] = {loggers[0]->GetLevel(), loggers[1]->GetLevel()};
    for (Quillet::Service::Logger* logger : loggers)
        logger->SetLevel(Quillet::Service::Level::Verbose);
    KvxOstik::SetAdaptersStarted(true);
    Quillet::ScopeGuard restore([&] {
        KvxOstik::SetAdaptersStarted(false);
        for (size_t i = 0; i < 2; ++i) loggers[i]->SetLevel(levels[i]);
    });
    Ref<CountingJournalListener> journal(new CountingJournalListener);
    service->AddListener(journal.GetPtr(), {"protectedVm", "vmUnprotectRequest"});
    Quillet::ScopeGuard unlisten([&] { service->RemoveListener(journal.GetPtr()); });
    for (const Case& c : cases) {
        auto apply = [&](bool batched) {
            service->HandleClusterStateChange(2);  // a slave forgets both lists
            if (c.master) service->HandleClusterStateChange(3);
            Outcome out;
            journal->calls = 0;
            {
                KvxTest::LogCapture log;
                if (batched)
                    service->HandleVmStates(c.records);
                else
                    for (const QelVmRecord& r : c.records)
                        service->HandleVmState(r.id, r.isProtected, r.unprotectRequest);
                out.lines = lines(log.Get());
            }
            out.holds = journal->calls;
            Ref<Ostik::Array<std::string>> vms, requests;
            service->GetProtectedVm(vms);
            service->GetVmUnprotectRequest(requests);
            out.protectedVms = vms->elements;
            out.requests = requests->elements;
            std::sort(out.protectedVms.begin(), out.protectedVms.end());
            std::sort(out.requests.begin(), out.requests.end());
            return out;
        };
        const Outcome oneByOne = apply(false), batch = apply(true);
        EXPECT_EQ(batch.protectedVms, oneByOne.protectedVms) << c.what;
        EXPECT_EQ(batch.requests, oneByOne.requests) << c.what;
        EXPECT_EQ(batch.lines, oneByOne.lines) << c.what;
        EXPECT_FALSE(oneByOne.lines.empty()) << c.what;
        EXPECT_EQ(oneByOne.holds, c.holdsOneByOne) << c.what;
        EXPECT_EQ(batch.holds, c.holdsBatched) << c.what;
    }
}

// An event's line is written once the service's write lock, for which every
// slave's events and the inventory's updates queue, is released.
TEST_F(QelServiceTest, AnEventsLineIsWrittenAfterTheServiceLock) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    service->HandleClusterStateChange(3);
    LockWhileWritten lines(*service, "New event: ");
    Ref<Zund::Event::Event> event(new Zund::Event::Event());
    event->key = 1;
    event->changeTag = "host-1:1:1";
    service->HandleEvent(event.GetPtr());
    service->HandleEvent(event.GetPtr());  // repeated on a master: no line
    EXPECT_EQ(lines.Held(), std::vector<bool>{false});
    Ref<Ostik::DataArray<Zund::Event::Event>> events;
    service->GetEvent(events);
    EXPECT_EQ(events->elements.size(), 1u);
}

// A master checks each slave's event against the host's last one before it
// takes the service's write lock, so that the inventory's updates do not
// queue behind every transport thread's check: the check's lines are
// written on a thread that holds no hold of the lock. The events kept, and
// their order, are those the checks let through.
TEST_F(QelServiceTest, ASlavesEventIsCheckedOutsideTheServiceLock) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    service->HandleClusterStateChange(3);
    const char* const checkLines[] = {"Ignoring event which we've seen before",
                                      "Invalid change tag for event",
                                      "Error parsing event tags"};
    std::vector<std::string> seenUnderLock, seen;
    ProbedLog log(
        [&](const std::string& record) {
            for (const char* line : checkLines) {
                if (record.find(line) == std::string::npos) continue;
                seen.push_back(line);
                if (!service->IsUnlocked()) seenUnderLock.push_back(line);
            }
        },
        {QelServiceLogger(), KvxLog::Hova()});
    struct Case {
        const char* tag;
        std::vector<std::string> lines;  // the check's
        bool kept;
    };
    const Case cases[] = {
        {"host-1:1:5", {}, true},
        {"host-1:1:5", {checkLines[0]}, false},
        {"host-1:1:4", {checkLines[0]}, false},
        {"host-1:2:1", {}, true},
        {"host-1:x:1", {checkLines[1], checkLines[2]}, false},
        {"host-2:1:1", {}, true},
    };
    std::vector<std::string> expectedTags, expectedLines;
    for (const Case& c : cases) {
        Ref<Zund::Event::Event> event(new Zund::Event::Event());
        event->changeTag = c.tag;
        service->HandleEvent(event.GetPtr());
        if (c.kept) expectedTags.push_back(c.tag);
        expectedLines.insert(expectedLines.end(), c.lines.begin(), c.lines.end());
    }
    EXPECT_EQ(seen, expectedLines);
    EXPECT_EQ(seenUnderLock, std::vector<std::string>());
    Ref<Ostik::DataArray<Zund::Event::Event>> events;
    service->GetEvent(events);
    std::vector<std::string> tags;
    for (const auto& e : events->elements)
        tags.push_back(*static_cast<Zund::Event::Event*>(e.GetPtr())->changeTag);
    EXPECT_EQ(tags, expectedTags);
}

TEST_F(QelServiceTest, TheEventListIsCappedByTheLimitsReadAgainOnEachConfiguration) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    auto post = [service](int32_t key) {
        Ref<Zund::Event::Event> made(new Zund::Event::Event());
        made->key = key;
        made->changeTag = "host-1:1:" + std::to_string(key);
        service->HandleEvent(made.GetPtr());
    };
    auto keys = [service] {
        Ref<Ostik::DataArray<Zund::Event::Event>> events;
        service->GetEvent(events);
        std::vector<int32_t> out;
        for (const auto& e : events->elements)
            out.push_back(static_cast<Zund::Event::Event*>(e.GetPtr())->key);
        return out;
    };
    KvxTest::SetConfig("qel/event/maxSlaveEvents", "3");
    KvxTest::SetConfig("qel/event/maxMasterEvents", "4");
    for (int32_t key = 0; key < 5; ++key) post(key);
    EXPECT_EQ(keys().size(), 5u);  // the limits are read again only on a configuration
    EXPECT_TRUE(service->UpdateEventLimits());
    post(5);
    EXPECT_EQ(keys(), (std::vector<int32_t>{3, 4, 5}));  // not master: the slave's limit
    service->HandleClusterStateChange(3);
    for (int32_t key = 6; key < 9; ++key) post(key);
    EXPECT_EQ(keys(), (std::vector<int32_t>{5, 6, 7, 8}));
    KvxTest::SetConfig("qel/event/maxSlaveEvents", "");
    KvxTest::SetConfig("qel/event/maxMasterEvents", "");
    service->UpdateEventLimits();
}

}  // namespace

namespace {

// The records a dump writer hands to its logger, one text per record.
class Records final : public Quillet::Writer, public Quillet::ObjectImpl {
  public:
    void Write(const char* data, int32_t length) override { text.append(data, length); }
    void Close() override {}
    std::string text;
};

TEST(QelDumpWriter, LinesGoToTheLogWholeAndLongPiecesAtOnce) {
    Ref<Records> records(new Records);
    Ref<Quillet::Service::Logger> logger;
    Quillet::Service::CreateRootLoggerWithWriter(logger, records.GetPtr(), "records",
                                                 "QelDumpTest");
    Ref<QelDumpWriter> writer(new QelDumpWriter(logger.GetPtr()));
    writer->Write("a\n~", 3);
    writer->Flush();
    EXPECT_NE(records->text.find("] a\n"), std::string::npos) << records->text;
    EXPECT_EQ(records->text.find("~"), std::string::npos) << records->text;
    records->text.clear();
    writer->Write("c\n", 2);
    writer->Flush();  // the kept "\n~" goes with the next record
    EXPECT_NE(records->text.find("~c"), std::string::npos) << records->text;

    records->text.clear();
    const std::string longPiece(QelDumpWriter::kBufferSize - 1, 'x');
    writer->Write(longPiece.data(), static_cast<int32_t>(longPiece.size()));
    EXPECT_NE(records->text.find(longPiece), std::string::npos);  // not buffered
    // A partial line that never ends is logged before the buffer overruns.
    records->text.clear();
    const std::string part(9000, 'y'), more(2000, 'w');
    writer->Write("z\n", 2);
    writer->Write(part.data(), static_cast<int32_t>(part.size()));
    writer->Write(more.data(), static_cast<int32_t>(more.size()));
    writer->Flush();
    EXPECT_NE(records->text.find(part), std::string::npos);
    EXPECT_NE(records->text.find(more), std::string::npos);
    EXPECT_EQ(std::string(Brix::Service::DumpQelState::ReasonName(7)), "User");
    EXPECT_EQ(std::string(Brix::Service::DumpQelState::ReasonName(4)), "Partition");
}

TEST(QelDumpCallback, RequestsWithinTheSpacingOfTheLastStartAreDropped) {
    constexpr int64_t hour = 3'600'000'000;
    std::atomic<int> runs{0};
    Ref<QelDumpCallback> callback(new QelDumpCallback([&] { ++runs; }));
    callback->SetMinInterval(hour);
    // The run a request made, on the timer.
    auto ranTimes = [&](int expected) {
        for (int i = 0; i < 1000 && runs.load() < expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(runs.load(), expected);
    };
    // Never run: the first request runs, even half an hour after boot.
    EXPECT_TRUE(callback->Request(hour / 2, hour));
    ranTimes(1);
    const int64_t now = Quillet::System::GetMonotonicTimeUs();
    EXPECT_FALSE(callback->Request(now + hour / 6, hour));  // ten minutes later
    EXPECT_TRUE(callback->Request(now + hour / 6, 0));  // FailoverEnd, User: no spacing
    ranTimes(2);
    const int64_t later = Quillet::System::GetMonotonicTimeUs();
    EXPECT_FALSE(callback->Request(later + hour / 6, hour));
    EXPECT_TRUE(callback->Request(later + hour + 1, hour));
    // Stopped: the run just asked for neither starts after this test nor
    // reaches its counter, and no later request is taken.
    callback->Stop();
    EXPECT_FALSE(callback->Request(now + 3 * hour, 0));
}

}  // namespace

namespace {

TEST(QelDumpPoll, TheIntervalIsReadInSecondsAndZeroMeansTen) {
    KvxTest::ConfigPath();
    const std::pair<const char*, uint32_t> cases[] = {{"0", 10}, {"5000", 5000}, {"", 10}};
    for (const auto& [setting, seconds] : cases) {
        KvxTest::SetConfig("qel/dumpRequestPollInterval", setting);
        QelServiceImpl::ReadDumpPollInterval();
        EXPECT_EQ(QelServiceImpl::GetDumpPollInterval(), seconds) << setting;
    }
}

}  // namespace

namespace {

const std::string kStmVm1 = "/tarvo/volumes/ds1/vm1/vm1.tqx";
const std::string kStmVm2 = "/tarvo/volumes/ds2/vm2/vm2.tqx";
const std::string kStmLoose = "/tarvo/volumes/ds1/vm9/vm9.tqx";  // not protected

Ref<Ostik::Array<std::string>> StmPaths(const std::vector<std::string>& vms) {
    Ref<Ostik::Array<std::string>> paths(new Ostik::Array<std::string>());
    paths->elements = vms;
    return paths;
}

// The fault type's name, or "none" when the call returned.
std::string StmOutcome(const std::function<void()>& call, std::string* message = nullptr) {
    try {
        call();
    } catch (const Ostik::MethodFault::Exception& e) {
        if (message) *message = e.GetFault()->msg;
        return e.GetFault()->GetType()->GetName();
    }
    return "none";
}

}  // namespace

// The attribute update waits, round by round, until every datastore's
// protected list carries the marks, for the caller's time-out up to 120 s
// (0 and anything longer mean 120, a negative one of any size no wait at
// all). When the marks never show, they are taken back and the fault says
// so: Timedout only after a positive time-out ran out.
TEST_F(QelServiceTest, SuspendToMemoryMarksWaitForTheProtectedListsThenAreTakenBack) {
    QelServiceImpl* service = QelServiceImpl::GetInstance();
    RecordingPlacement placement;
    placementLinks->Install(&placement, nullptr);
    Ref<Ostik::Array<std::string>> paths = StmPaths({kStmVm1, kStmLoose, kStmVm2});

    EXPECT_EQ(StmOutcome([&] {
                  service->UpdateSuspendToMemoryVMsHAAttributes(paths.GetPtr(), "host-2", 30, false);
              }),
              "zund.fault.InvalidState");
    EXPECT_TRUE(queued.empty());

    service->HandleClusterStateChange(3);
    service->HandleInitialProtectedList("/tarvo/volumes/ds1", {kStmVm1});
    service->HandleInitialProtectedList("/tarvo/volumes/ds2", {kStmVm2});
    // No list: nothing to do.
    service->UpdateSuspendToMemoryVMsHAAttributes(nullptr, "host-2", 30, false);
    EXPECT_TRUE(queued.empty());

    const std::string start = std::to_string(kUtcUs);
    struct Case {
        int64_t timeoutSecs;
        bool clear;
        int64_t waitedSecs;
        const char* fault;
    };
    const Case cases[] = {
        {0, false, 120, "pravl.RuntimeFault"},  {500, false, 120, "zund.fault.Timedout"},
        {30, false, 30, "zund.fault.Timedout"}, {-5, false, 0, "pravl.RuntimeFault"},
        {30, true, 30, "zund.fault.Timedout"},
        // Its microseconds would overflow (to 1.55 s when they wrap).
        {-18'446'744'073'708, false, 0, "pravl.RuntimeFault"},
        {std::numeric_limits<int64_t>::min(), false, 0, "pravl.RuntimeFault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.timeoutSecs) + (c.clear ? " clear" : ""));
        queued.clear();
        placement.stm.clear();
        cluster->verifications.clear();
        const int64_t before = clock.NowUs();
        const std::string begunAt = "@" + std::to_string(clock.NowUs());
        std::string message;
        EXPECT_EQ(StmOutcome(
                      [&] {
                          service->UpdateSuspendToMemoryVMsHAAttributes(
                              paths.GetPtr(), "host-2", c.timeoutSecs, c.clear);
                      },
                      &message),
                  c.fault);
        EXPECT_EQ(clock.NowUs() - before, c.waitedSecs * 1'000'000);
        // Two datastores asked in every round of 100 ms.
        EXPECT_EQ(cluster->verifications.size(), static_cast<size_t>(c.waitedSecs * 10 * 2));
        const std::string both = " " + kStmVm1 + " " + kStmVm2;
        if (c.clear) {
            EXPECT_EQ(queued, std::vector<std::string>{"unset -" + both});
            EXPECT_EQ(placement.stm, std::vector<std::string>{"clear" + both});
            EXPECT_EQ(message,
                      "Can't verify if the attribute 'stmStartTimeUSecs' was cleared for VMs " +
                          kStmVm1 + " " + kStmVm2 + " : ");
            ASSERT_FALSE(cluster->verifications.empty());
            EXPECT_FALSE(cluster->verifications[0].startTime);
            EXPECT_FALSE(cluster->verifications[0].host);
        } else {
            // Marked, then every given VM cleared and forgotten, the loose one too.
            const std::string all = " " + kStmVm1 + " " + kStmLoose + " " + kStmVm2;
            EXPECT_EQ(queued,
                      (std::vector<std::string>{start + " host-2" + both, "unset unset" + all}));
            EXPECT_EQ(placement.stm,
                      (std::vector<std::string>{"add 61" + begunAt + both, "forget" + all}));
            EXPECT_EQ(message, "Can't verify the attributes (stmStartTimeUSecs=" + start +
                                   ", stmVMFailoverPreferredHostId=host-2) for VMs " + kStmVm1 +
                                   " " + kStmVm2 + " : ");
        }
    }

    // Marks that show at once: one round, nothing taken back.
    queued.clear();
    placement.stm.clear();
    cluster->verifications.clear();
    cluster->verifies = true;
    service->UpdateSuspendToMemoryVMsHAAttributes(paths.GetPtr(), "host-2", 30, false);
    ASSERT_EQ(cluster->verifications.size(), 2u);
    EXPECT_EQ(cluster->verifications[0].datastore, "/tarvo/volumes/ds1");
    EXPECT_EQ(cluster->verifications[0].vms, std::set<std::string>{kStmVm1});
    EXPECT_EQ(cluster->verifications[0].startTime, kUtcUs);
    EXPECT_EQ(cluster->verifications[0].host, "host-2");
    EXPECT_EQ(queued.size(), 1u);
    EXPECT_EQ(placement.stm.size(), 1u);

    // A preferred host that does not fit the protected-list record is
    // refused before anything is marked; one that fits is taken.
    for (const size_t length : {129, 128}) {
        SCOPED_TRACE(length);
        queued.clear();
        placement.stm.clear();
        EXPECT_EQ(StmOutcome([&] {
                      service->UpdateSuspendToMemoryVMsHAAttributes(
                          paths.GetPtr(), std::string(length, 'h'), 30, false);
                  }),
                  length > 128 ? "pravl.fault.InvalidArgument" : "none");
        EXPECT_EQ(queued.size(), length > 128 ? 0u : 1u);
        EXPECT_EQ(placement.stm.size(), length > 128 ? 0u : 1u);
    }
    placementLinks->Install(nullptr, nullptr);
    service->HandleClusterStateChange(2);
}
