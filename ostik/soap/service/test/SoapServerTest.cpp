// The SOAP server over loopback, driven by an independent python3 client
// (standard library only) that writes the envelopes itself and reads every
// answer with xml.etree: results, typed faults, version resolution, refused
// requests, the body-size limit, GETs and sessions.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ostik/rpc/Activation.h"
#include "ostik/rpc/RequestContext.h"
#include "ostik/soap/service/SoapSessions.h"
#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "ostik/soap/service/test/ServerTestModule.h"
#include "ostik/soap/service/test/SoapTestUtil.h"
#include "ostik/startup/CoreStartup.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"

namespace {

namespace fs = std::filesystem;
using Quillet::Ref;
using namespace Ostik;

// Goes into the server's configuration and to the client as --max-doc-size, so both sides work
// with the same limit.
constexpr int64_t kMaxDocSize = 4096;

// Empty until the first suite is set up; SetUpTestSuite uses that to tell whether its work is
// done.
fs::path g_dir;
Ref<Quillet::SessionPool> g_pool;

using Soap::Test::Arg;

// Serves one Calc object, "calc-1".
class CalcServer final : public AdapterServer, public Quillet::ObjectImpl {
  public:
    // A task method called in its plain form: answered with the task's result.
    void InvokeAndWait(Activation* activation) override {
        // For compute the answer is twice n, so 21 gives 42, where Invoke would answer with a task
        // reference. Other methods have no separate waiting form and go through Invoke.
        if (activation->GetMethod()->GetName() != "compute") return Invoke(activation);
        Ref<Any> result(Primitive<int32_t>::Create(
            2 * Arg<Primitive<int32_t>>(activation, 0)->GetValue()));
        activation->GetResponse()->SetResult(result.GetPtr());
    }

    void Invoke(Activation* activation) override {
        const ManagedMethod* method = activation->GetMethod();
        ActivationResponse* response = activation->GetResponse();
        // Reading a property arrives as a method that has a property behind it. Calc has just the
        // one, so its name can be fixed here.
        const std::string name = method->GetProperty() ? "label" : method->GetName();
        // The adapter refuses calls before login; this is the last line.
        if (name != "login" && !activation->GetSession()->HasAuthData()) {
            ADD_FAILURE() << "a call before login reached the adapter server: " << name;
            return;
        }
        // Checked before the method name, so a login sent to another object also gets
        // ManagedObjectNotFound, with the requested reference in obj.
        if (activation->GetTarget()->GetId() != "calc-1") {
            auto fault = Quillet::MakeRef<Fault::ManagedObjectNotFound>();
            fault->obj = activation->GetTarget();
            response->SetError(fault.GetPtr());
            return;
        }
        if (name == "login") {
            const auto* user = Arg<Primitive<std::string>>(activation, 0);
            const auto* password = Arg<Primitive<std::string>>(activation, 1);
            if (user->GetValue() != "admin" || password->GetValue() != "s3cret") {
                // A wrong user and a wrong password give the same message, and the session is left
                // without auth data, so it still counts as not logged in.
                auto fault = Quillet::MakeRef<Fault::SecurityError>();
                fault->msg =
                    "Cannot complete login due to an incorrect user name or password.";
                response->SetError(fault.GetPtr());
                return;
            }
            // This is what makes HasAuthData true for later calls in the same session.
            activation->GetSession()->SetAuthData(
                Quillet::MakeRef<Soap::Test::UserAuthData>("admin").GetPtr());
            Ref<Any> result(Primitive<std::string>::Create("admin"));
            response->SetResult(result.GetPtr());
        } else if (name == "add") {
            // a and b are required and read without a null check; c and note may be missing. With
            // a 2, b 3, c 4 and the note "hey" the sum is 2 + 3 + 4 + 3 * 1000 = 3009.
            int32_t sum = Arg<Primitive<int32_t>>(activation, 0)->GetValue() +
                          Arg<Primitive<int32_t>>(activation, 1)->GetValue();
            if (const auto* c = Arg<Primitive<int32_t>>(activation, 3))
                sum += c->GetValue();
            // The length counts in thousands, so with small numbers the result shows whether the
            // note arrived. An empty note adds nothing, just like a missing one.
            if (const auto* note = Arg<Primitive<std::string>>(activation, 2)) {
                sum += static_cast<int32_t>(note->GetValue().size()) * 1000;
            }
            Ref<Any> result(Primitive<int32_t>::Create(sum));
            response->SetResult(result.GetPtr());
        } else if (name == "fail") {
            Fail(Arg<Primitive<int32_t>>(activation, 0)->GetValue(), activation);
        } else if (name == "echo") {
            // Reversed; "not-utf8" comes back as bytes that are not UTF-8.
            auto result = Quillet::MakeRef<Array<std::string>>();
            // Without items the answer is an empty array rather than null, as the result is not
            // declared optional.
            if (const auto* items = Arg<Array<std::string>>(activation, 0)) {
                for (auto it = items->elements.rbegin(); it != items->elements.rend();
                     ++it) {
                    result->elements.push_back(*it == "not-utf8" ? "caf\xE9 cr\xE8me \xFF"
                                                                 : *it);
                }
            }
            response->SetResult(result.GetPtr());
        } else if (name == "compute") {
            // Only the reference is made up here: a call on "task-7" itself would end in
            // ManagedObjectNotFound above.
            Ref<MoRef> task = MoRef::Create(SrvTest::TaskType(), "task-7");
            response->SetResult(task.GetPtr());
        } else if (name == "whichVersion") {
            // The version, then what the request carried besides the call.
            std::string text = activation->GetVersion()->GetWireId();
            Ref<Any> tag;
            AsRequestContextImpl(activation->GetRequestContext())->Get("clientTag", tag);
            // A missing tag, or one that is not a string, fails the cast and adds nothing to the
            // text.
            if (auto* value = dynamic_cast<Primitive<std::string>*>(tag.GetPtr())) {
                text += " tag=" + value->GetValue();
            }
            const auto& request = activation->GetRequestText();
            if (request && !request->empty()) text += " text";
            Ref<Any> result(Primitive<std::string>::Create(text));
            response->SetResult(result.GetPtr());
        } else if (name == "label") {
            // The angle brackets reach the client intact only if the answer is escaped as XML.
            Ref<Any> result(Primitive<std::string>::Create("calculator <one>"));
            response->SetResult(result.GetPtr());
        }
    }

  private:
    // Ends the call in the way kind selects: 0 succeeds, 1 throws the declared fault, 2 sets it
    // from another thread, 3 sets an undeclared fault, and other values throw an exception that is
    // no fault. The code is 40 + kind, so a client can tell 41 (thrown) from 42 (delivered later).
    // The message holds characters that XML has to escape.
    static void Fail(int32_t kind, Activation* activation) {
        ActivationResponse* response = activation->GetResponse();
        auto declared = Quillet::MakeRef<SrvTest::CalcFault>();
        declared->code = 40 + kind;
        declared->msg = "calculation failed: 1 < 2 & 3 > 2";
        switch (kind) {
            case 0:
                // Fail has no result type in its method record, so null is its successful answer.
                response->SetResult(nullptr);
                return;
            case 1:  // thrown out of the invocation
                // Raise leaves by an exception, which is why no return follows.
                declared->Raise();
            case 2: {  // delivered later from another thread
                // Invoke returns before the thread answers, so the reference keeps the activation
                // alive until then. The fault is captured by value for the same reason.
                Ref<Activation> held(activation);
                std::thread([held, declared] {
                    held->GetResponse()->SetError(declared.GetPtr());
                }).detach();
                return;
            }
            case 3: {
                auto stray = Quillet::MakeRef<SrvTest::StrayFault>();
                stray->why = "not declared";
                response->SetError(stray.GetPtr());
                return;
            }
            default:
                // Not a MethodFault at all, so the adapter has to turn a foreign exception into an
                // answer by itself.
                throw Quillet::InvalidStateException("the calculator broke");
        }
    }
};

class SoapServerTest : public ::testing::Test {
  protected:
    // Once per process, for every suite of this fixture.
    static void SetUpTestSuite() {
        // The derived fixture inherits this function, so it runs again for that suite; the core
        // layers and the directory must be set up just once.
        if (!g_dir.empty()) return;
        char pattern[] = "/tmp/soapServerXXXXXX";
        g_dir = ::mkdtemp(pattern);
        const fs::path root = g_dir / "docRoot";
        fs::create_directories(root / "sub");
        std::ofstream(root / "calc.wsdl") << "<definitions name=\"calc\"/>";
        std::ofstream(root / "sub" / "inner.wsdl") << "<definitions name=\"inner\"/>";
        // A sibling whose name begins with the root's: outside the root.
        fs::create_directories(g_dir / "docRootEvil");
        std::ofstream(g_dir / "docRootEvil" / "secret.wsdl") << "<secret/>";
        // A link inside the root that leads out of it: its path begins with the root, its target
        // does not.
        fs::create_symlink(g_dir / "docRootEvil", root / "evil");
        std::ofstream(g_dir / "secret.wsdl") << "<secret/>";
        const fs::path config = g_dir / "qel.cfg";
        // Written before StartCoreLayers, which is given the path. The session limit of 2 is the
        // one AnonymousRequestsDoNotUseUpSessions counts on.
        std::ofstream(config)
            << "<ConfigRoot><log><outputToConsole>false</outputToConsole><directory>"
            << g_dir.string()
            << "</directory><name>soapServer</name><level>info</level></log>"
            << "<ostik><soapRequest><maxDocSize>" << kMaxDocSize
            << "</maxDocSize></soapRequest></ostik>"
            << "<quillet><soap><maxSessionCount>2</maxSessionCount></soap></quillet>"
            << "</ConfigRoot>\n";
        SrvTest::RegisterModules();
        Ostik::StartCoreLayers(Quillet::Service::ProductInfo(), config.string());
        // Removal waits for the end of the process, because a suite that tidied up after itself
        // would take the document root away from the next one.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(g_dir, ignored);
        });
        g_pool = Quillet::GetSessionPool();
    }

    // Every test starts without sessions.
    void SetUp() override {
        // Logins left from an earlier test would count toward the limit of two sessions.
        Soap::Test::ClearSessions(g_pool.GetPtr());
        _socket = new Quillet::System::TCPServerSocketAsio();
        _port = Soap::Test::ListenOnLoopback(_socket.GetPtr());
        Ref<Quillet::Service::Logger> logger;
        Quillet::Service::CreateLogger(logger, "SoapServerTest");
        Soap::CreateAdapterOnHttpServer(_adapter, logger.GetPtr(), "", _server.GetPtr(),
                                        _socket.GetPtr(), (g_dir / "docRoot").string());
        // The versions and the login rule are in place before Start lets requests in.
        SrvTest::ServeCalc(_adapter.GetPtr());
        _adapter->Start();
    }

    void TearDown() override { _adapter->Stop(); }

    // Runs one group of the python3 client's checks; its report on failure.
    void RunClient(const std::string& group) {
        // The group goes last on the command line, after the port and the size limit. A nonzero
        // exit code fails the test and shows what the client printed.
        const std::string script =
            std::string(QEL_SOURCE_DIR) + "/tests/peers/soap_server_client.py";
        const std::string command = "python3 " + script + " --port " +
                                    std::to_string(_port) + " --max-doc-size " +
                                    std::to_string(kMaxDocSize) + " " + group;
        // RunCommand assigns this before anything else, so it needs no initial value.
        int status;
        const std::string output = Soap::Test::RunCommand(command, status);
        EXPECT_EQ(status, 0) << output;
    }

    // Members are destroyed in reverse order, so the adapter releases its hold before the socket
    // and the server it was given.
    Ref<CalcServer> _server = Quillet::MakeRef<CalcServer>();
    Ref<Quillet::System::TCPServerSocket> _socket;
    uint16_t _port = 0;
    Ref<Soap::Adapter> _adapter;
};

TEST_F(SoapServerTest, Results) {
    RunClient("results");
}
TEST_F(SoapServerTest, TypedFaults) {
    RunClient("faults");
}
TEST_F(SoapServerTest, VersionResolution) {
    RunClient("versions");
}
TEST_F(SoapServerTest, BadRequests) {
    RunClient("bad");
}
TEST_F(SoapServerTest, BodySizeLimit) {
    RunClient("size");
}
TEST_F(SoapServerTest, ServiceStateAndFiles) {
    RunClient("get");
}

// Sessions without a login may send less than logged-in ones.
class SoapServerUnauthenticatedLimitTest : public SoapServerTest {
  protected:
    // The value is set before the base class creates and starts the adapter. At 1024 it lies well
    // below the general limit of 4096, so the two can be told apart.
    void SetUp() override {
        Soap::Test::SetConfig("ostik/soapRequest/maxUnauthenticatedDocSize", "1024");
        SoapServerTest::SetUp();
    }
    // The adapter stops first; then the empty string removes the value, so that later tests run
    // without the lower limit.
    void TearDown() override {
        SoapServerTest::TearDown();
        Soap::Test::SetConfig("ostik/soapRequest/maxUnauthenticatedDocSize", "");
    }
};

TEST_F(SoapServerUnauthenticatedLimitTest, AppliesUntilLogin) {
    RunClient("unauthenticated");
}

// With a limit of two logged-in sessions, any number of anonymous requests
// leaves room for logins; once two users are logged in, new clients wait.
TEST_F(SoapServerTest, AnonymousRequestsDoNotUseUpSessions) {
    RunClient("sessions");
    // Both places are still taken here, as the adapter is stopped afterwards in TearDown and the
    // sessions are cleared by the next SetUp.
    EXPECT_EQ(Soap::Service::GetAdmittedSessionCount(), 2u);
}

}  // namespace
