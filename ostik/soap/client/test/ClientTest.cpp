// The SOAP stub adapter over loopback: against the project's own SOAP server
// (results, typed faults, version mismatch, refused statuses, request
// context values, sync and async), against a scripted python3 server that
// drives the keep-alive with one-second time-outs, and signed requests
// checked with the signature layer's own pieces and with xmlsec1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/ssl/ssl.h"
#include "ostik/rpc/Activation.h"
#include "ostik/rpc/RequestContext.h"
#include "ostik/rpc/ScopedRequestContextValue.h"
#include "ostik/soap/SoapClient.h"
#include "ostik/soap/client/RequestSigner.h"
#include "ostik/soap/client/SoapClientRequest.h"
#include "ostik/soap/client/SoapStubAdapter.h"
#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "ostik/soap/service/test/ServerTestModule.h"
#include "ostik/soap/service/test/SoapTestUtil.h"
#include "ostik/startup/CoreStartup.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/crypto/Certificate.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/Session.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/main/xml/security/Canonicalizer.h"
#include "quillet/main/xml/security/Identifiers.h"
#include "quillet/main/xml/security/SignatureContext.h"
#include "quillet/system/ExceptionLayers.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/Writer.h"

namespace {

namespace fs = std::filesystem;
using Quillet::Ref;
using namespace Ostik;
using namespace std::chrono_literals;

// Scratch directory of the whole run, empty until Environment::SetUp names it. The configuration,
// the log, the signing key and certificate and the signed request go there, so nothing that runs
// during static initialisation may build a path from it.
fs::path g_dir;
// Taken once after the core layers have started. OwnServerTest clears it before its tests, because
// the pool belongs to the process and a login from an earlier test would otherwise still be there.
Ref<Quillet::SessionPool> g_sessions;

using Soap::Test::SetConfig;

// The three adapter time-outs in seconds; empty leaves the default.
void SetTimeouts(const std::string& blocking, const std::string& interval,
                 const std::string& timeout) {
    // All three keys are written on every call, so no value from an earlier call stays behind. The
    // tests call this before they make the adapter that is to work with the new values.
    SetConfig("ostik/soapStubAdapter/blockingTimeoutSeconds", blocking);
    SetConfig("ostik/soapStubAdapter/pingIntervalSeconds", interval);
    SetConfig("ostik/soapStubAdapter/pingTimeoutSeconds", timeout);
}

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/soapClientXXXXXX";
        g_dir = ::mkdtemp(pattern);
        const fs::path config = g_dir / "qel.cfg";
        // The stream is a temporary that dies at the end of the statement. That flushes and closes
        // the file before StartCoreLayers reads it; a named stream could still hold the text in
        // its buffer at that point.
        std::ofstream(config)
            << "<ConfigRoot><log><outputToConsole>false</outputToConsole><directory>"
            << g_dir.string() << "</directory><name>soapClient</name><level>verbose</level>"
            << "</log></ConfigRoot>\n";
        SrvTest::RegisterModules();
        Ostik::StartCoreLayers(Quillet::Service::ProductInfo(), config.string());
        SSLLoadSharedLibraries(nullptr);
        g_sessions = Quillet::GetSessionPool();
    }
    void TearDown() override {
        // With an error_code argument remove_all reports a failure instead of throwing, so a file
        // that cannot be deleted does not disturb the end of the run.
        std::error_code ignored;
        fs::remove_all(g_dir, ignored);
    }
};
// Registration happens through the initialiser, before the tests are started, and nothing reads
// the variable afterwards. GoogleTest takes ownership of the object and deletes it, so it must not
// be deleted here.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new Environment());

// Serves "calc-1": login, add, fail (1 a declared fault, 3 an undeclared one),
// compute (a task) and whichVersion (the version and the header "clientTag").
class CalcServer final : public AdapterServer, public Quillet::ObjectImpl {
  public:
    // The blocking path for a task method: for "compute" the value is worked out at once as twice
    // the argument, so 4 gives 8, where Invoke answers the same method with a task reference.
    // Every other method goes on to Invoke.
    void InvokeAndWait(Activation* activation) override {
        if (activation->GetMethod()->GetName() != "compute") return Invoke(activation);
        Ref<Any> result(Primitive<int32_t>::Create(
            2 * Soap::Test::Arg<Primitive<int32_t>>(activation, 0)->GetValue()));
        activation->GetResponse()->SetResult(result.GetPtr());
    }

    // Each successful branch leaves its answer in result, and the single SetResult at the end
    // hands it over. The "fail" branch returns early, so a fault is not followed by a result. A
    // name that matches no branch is answered with a null result.
    void Invoke(Activation* activation) override {
        ActivationResponse* response = activation->GetResponse();
        const std::string name = activation->GetMethod()->GetName();
        Ref<Any> result;
        if (name == "login") {
            // The auth data is put on the session and not on the call, which is why one login
            // serves the later calls that arrive with the same session.
            activation->GetSession()->SetAuthData(Quillet::MakeRef<Soap::Test::UserAuthData>("admin").GetPtr());
            result = Primitive<std::string>::Create("admin");
        } else if (name == "add") {
            result = Primitive<int32_t>::Create(
                Soap::Test::Arg<Primitive<int32_t>>(activation, 0)->GetValue() +
                Soap::Test::Arg<Primitive<int32_t>>(activation, 1)->GetValue());
        } else if (name == "fail") {
            if (Soap::Test::Arg<Primitive<int32_t>>(activation, 0)->GetValue() == 3) {
                auto stray = Quillet::MakeRef<SrvTest::StrayFault>();
                stray->why = "not declared";
                response->SetError(stray.GetPtr());
                return;
            }
            // The code 41 and the message are fixed values that FaultsAndRefusedStatuses looks for
            // on the client side, so change them in both places.
            auto fault = Quillet::MakeRef<SrvTest::CalcFault>();
            fault->code = 41;
            fault->msg = "calculation failed";
            response->SetError(fault.GetPtr());
            return;
        } else if (name == "compute") {
            result = MoRef::Create(SrvTest::TaskType(), "task-7");
        } else if (name == "whichVersion") {
            std::string text = activation->GetVersion()->GetWireId();
            Ref<Any> tag;
            AsRequestContextImpl(activation->GetRequestContext())->Get("clientTag", tag);
            // A dynamic_cast of a null pointer gives null, so a call without the header, or with a
            // value that is not a string, is answered with the bare version: "2.0" and not "2.0
            // tag=thread".
            if (auto* value = dynamic_cast<Primitive<std::string>*>(tag.GetPtr()))
                text += " tag=" + value->GetValue();
            result = Primitive<std::string>::Create(text);
        }
        response->SetResult(result.GetPtr());
    }
};

// Supplies the type and nothing else; the calls themselves, in their synchronous, blocking and
// asynchronous forms, are inherited from StubImpl.
class CalcStub final : public StubImpl {
  public:
    using StubImpl::StubImpl;
    const Type* GetType() const override { return SrvTest::CalcType(); }
};

// The lookup is dereferenced without a check, so the name must be one that CalcType really has.
const ManagedMethod& Method(const char* name) {
    return *SrvTest::CalcType()->FindMember(name);
}

std::vector<Ref<Any>> Ints(std::initializer_list<int32_t> values) {
    std::vector<Ref<Any>> args;
    for (int32_t v : values) args.emplace_back(Primitive<int32_t>::Create(v));
    return args;
}

// Every adapter gets a user agent of its own and therefore starts without a login, which
// FaultsAndRefusedStatuses relies on for its second adapter. A null logger selects the adapter's
// default one.
Ref<SoapStubAdapter> MakeAdapter(uint16_t port, const std::string& path = "/sdk",
                                       const Version* version = SrvTest::Version2(),
                                       Quillet::Service::Logger* logger = nullptr) {
    Ref<Quillet::Http::ConnectionSpec> spec;
    Quillet::Http::CreateTCPConnectionSpec("127.0.0.1", port, false, nullptr, spec);
    Ref<Quillet::Http::UserAgent> agent;
    Quillet::Http::CreateUserAgent(spec.GetPtr(), agent);
    Soap::SoapStubAdapterSpec adapterSpec;
    CreateServiceUserAgent(agent.GetPtr(), path, adapterSpec.userAgent);
    adapterSpec.version = version;
    adapterSpec.logger = logger;
    Ref<SoapStubAdapter> adapter;
    Soap::CreateSoapStubAdapter(adapterSpec, adapter);
    return adapter;
}

// The outcome of an asynchronous call, taken on the thread that completes it.
struct AsyncOutcome {
    std::string error;   // the exception's text, empty without one
    // The name comes from typeid on the object actually thrown, in whatever spelling the compiler
    // uses. Tests should search it for a part such as "CalcFault" instead of comparing the whole.
    std::string type;    // its type name
    Ref<Any> result;
    std::thread::id thread;
};

// Starts the call in its constructor and turns the completion callback into a future that the test
// thread can wait on. If InvokeMethodAsync itself throws, the constructor passes that on and there
// is no object to ask.
class AsyncCall {
  public:
    AsyncCall(StubAdapter* adapter, MoRef* moRef, const ManagedMethod& method,
              std::vector<Ref<Any>> args) {
        // Shared between this object and the callback: a promise cannot be copied, and the
        // callback may still run after the AsyncCall has been destroyed.
        auto promise = std::make_shared<std::promise<AsyncOutcome>>();
        _future = promise->get_future();
        adapter->InvokeMethodAsync(
            moRef, method, args, nullptr,
            [promise](Quillet::System::ScheduledItem*, Quillet::Exception* error, Any* result) {
                // Text and type name are copied here, inside the callback, because the test reads
                // them later on another thread, when the exception object may no longer exist.
                AsyncOutcome outcome;
                if (error) {
                    outcome.error = error->what();
                    outcome.type = typeid(*error).name();
                }
                outcome.result = result;
                outcome.thread = std::this_thread::get_id();
                // A promise accepts one value. A second completion of the same call would throw
                // here, so it could not pass unnoticed as a normal outcome.
                promise->set_value(std::move(outcome));
            },
            _item);
    }
    // Waits at most the given time; a missing outcome fails the test.
    AsyncOutcome Get(std::chrono::seconds limit = 10s) {
        // The bounded wait comes before get(), which would otherwise block the whole test run on a
        // call that never completes.
        if (_future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "the asynchronous call did not complete";
            return {};
        }
        // Taking the value empties the future, so Get can succeed once per call, and Done must not
        // be asked afterwards.
        return _future.get();
    }
    bool Done() { return _future.wait_for(0s) == std::future_status::ready; }
    Quillet::System::ScheduledItem* Item() { return _item.GetPtr(); }

  private:
    std::future<AsyncOutcome> _future;
    Ref<Quillet::System::ScheduledItem> _item;
};

// Runs the call and turns whatever happens into a string a test can compare: the text of an E with
// its fault message appended, a text starting "wrong" for another exception, or "nothing thrown".
template <class E, class F>
std::string ThrownText(F&& call) {
    try {
        call();
    } catch (const E& e) {
        // E may be a plain exception such as TimeoutException or the exception of a fault. For a
        // plain one the cast gives null and what() stands alone; for a fault the server's message,
        // when there is one, is added.
        auto* fault = dynamic_cast<const MethodFault::Exception*>(&e);
        return e.what() + (fault && fault->GetFault() ? fault->GetFault()->msg : "");
    } catch (const MethodFault::Exception& e) {
        // Stands ahead of the general handler so that an unexpected fault still shows its message
        // in the failed comparison.
        return std::string("wrong fault ") + e.what() + (e.GetFault() ? e.GetFault()->msg : "");
    } catch (const std::exception& e) {
        return std::string("wrong exception ") + typeid(e).name() + ": " + e.what();
    }
    return "nothing thrown";
}

// a, b, the unset optional note and c (required from 2.0) 0.
std::vector<Ref<Any>> AddArgs(int32_t a, int32_t b) {
    std::vector<Ref<Any>> args = Ints({a, b});
    args.emplace_back(nullptr);
    args.emplace_back(Primitive<int32_t>::Create(0));
    return args;
}

// A null value or one of another type gives -1, which none of the tests expects as a result, so a
// missing answer fails the comparison instead of crashing the test.
int32_t IntOf(const Any* value) {
    auto* number = dynamic_cast<const Primitive<int32_t>*>(value);
    return number ? number->GetValue() : -1;
}
std::string TextOf(const Any* value) {
    auto* text = dynamic_cast<const Primitive<std::string>*>(value);
    return text ? text->GetValue() : "<none>";
}

// --- Against the project's own SOAP server --------------------------------------

class OwnServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Empty strings bring back the defaults. The settings are shared by the process, and
        // another test may have shortened them.
        SetTimeouts("", "", "");
        Soap::Test::ClearSessions(g_sessions.GetPtr());
        _socket = new Quillet::System::TCPServerSocketAsio();
        // The listening port is only known once the socket listens, so this comes before
        // MakeAdapter, which needs the number.
        _port = Soap::Test::ListenOnLoopback(_socket.GetPtr());
        Ref<Quillet::Service::Logger> logger;
        Quillet::Service::CreateLogger(logger, "SoapClientTest");
        Soap::CreateAdapterOnHttpServer(_server, logger.GetPtr(), "", _calc.GetPtr(),
                                        _socket.GetPtr(), g_dir.string());
        SrvTest::ServeCalc(_server.GetPtr());
        _server->Start();
        _adapter = MakeAdapter(_port);
        _stub = new CalcStub(_calc1.GetPtr(), _adapter.GetPtr(), nullptr);
    }
    // The client side is taken down first: the stub lets go of the adapter, the adapter is reset,
    // and only then does the server stop, so no client connection is left in use when the server
    // goes away.
    void TearDown() override {
        _stub = nullptr;
        _adapter->Reset();
        _server->Stop();
    }

    // An exception from the call passes straight through, which is what ThrownText and the try
    // blocks in the tests wait for. Taking the arguments by value gives each call its own vector.
    Ref<Any> Call(const char* method, std::vector<Ref<Any>> args = {}) {
        Ref<Any> result;
        _stub->InvokeMethod(Method(method), args, result);
        return result;
    }
    // Must come before calls that need an authenticated session. It goes through the fixture's own
    // adapter, so it has no effect for a second adapter made in a test.
    void Login() {
        std::vector<Ref<Any>> args{Primitive<std::string>::Create("admin"),
                                   Primitive<std::string>::Create("s3cret")};
        EXPECT_EQ(TextOf(Call("login", args).GetPtr()), "admin");
    }

    Ref<CalcServer> _calc = Quillet::MakeRef<CalcServer>();
    Ref<Quillet::System::TCPServerSocketAsio> _socket;
    uint16_t _port = 0;
    Ref<Soap::Adapter> _server;
    Ref<MoRef> _calc1 = MoRef::Create(SrvTest::CalcType(), "calc-1");
    Ref<SoapStubAdapter> _adapter;
    Ref<CalcStub> _stub;
};

TEST_F(OwnServerTest, SynchronousCallsThroughAStub) {
    // The session's cookie and token go with every call after the login.
    const std::string refused =
        ThrownText<Fault::SecurityError::Exception>([&] { Call("add", AddArgs(1, 2)); });
    EXPECT_NE(refused.find("The session is not authenticated."), std::string::npos) << refused;
    Login();
    EXPECT_EQ(IntOf(Call("add", AddArgs(2, 3)).GetPtr()), 5);
    Ref<Any> task = Call("compute", Ints({4}));
    // The task form answers with a reference to the task and not with a number, so the cast to
    // MoRef is itself part of what is tested.
    auto* reference = dynamic_cast<MoRef*>(task.GetPtr());
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(reference->GetId(), "task-7");
    // The blocking form of the task method answers with the method's result.
    Ref<Any> blocking;
    std::vector<Ref<Any>> four = Ints({4});
    // Reaches CalcServer::InvokeAndWait, which doubles the argument, so 4 comes back as 8 and not
    // as the reference "task-7".
    _stub->InvokeBlockingForm(Method("compute"), four, blocking);
    EXPECT_EQ(IntOf(blocking.GetPtr()), 8);
}

TEST_F(OwnServerTest, RequestContextValuesTravelAsHeaders) {
    Login();
    EXPECT_EQ(TextOf(Call("whichVersion").GetPtr()), "2.0");
    {
        ScopedRequestContextValue scoped(nullptr, "clientTag", "thread");
        EXPECT_EQ(TextOf(Call("whichVersion").GetPtr()), "2.0 tag=thread");
        // Where stub and thread both hold a key the thread's value wins.
        Ref<RequestContextImpl> own = CreateRequestContext();
        Ref<Any> value(Primitive<std::string>::Create("stub"));
        own->Set("clientTag", value.GetPtr());
        _stub->SetRequestContext(own.GetPtr());
        EXPECT_EQ(TextOf(Call("whichVersion").GetPtr()), "2.0 tag=thread");
        // Assign replaces the value held by the scope that is already open. The next call shows
        // "again", so the thread's value is looked up at each call and still wins over the stub's.
        scoped.Assign("clientTag", "again");
        EXPECT_EQ(TextOf(Call("whichVersion").GetPtr()), "2.0 tag=again");
    }
    // The scope left the thread's key empty: the stub's own value is sent.
    EXPECT_EQ(TextOf(Call("whichVersion").GetPtr()), "2.0 tag=stub");
    _stub->SetRequestContext(nullptr);
    EXPECT_EQ(TextOf(Call("whichVersion").GetPtr()), "2.0");
    // The thread outlives this test, and a context left on it would add headers to the calls of
    // later tests.
    SetThreadRequestContext(nullptr);
}

TEST_F(OwnServerTest, FaultsAndRefusedStatuses) {
    Login();
    try {
        Call("fail", Ints({1}));
        ADD_FAILURE() << "no fault";
    } catch (const SrvTest::CalcFault::Exception& e) {
        auto* fault = dynamic_cast<SrvTest::CalcFault*>(e.GetFault());
        ASSERT_NE(fault, nullptr);
        EXPECT_EQ(fault->code, 41);
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix. The client puts it before the server's own text; the next check finds the method
        // name and then "calculation failed".
        EXPECT_EQ(fault->msg.rfind("Received SOAP response fault from [", 0), 0u) << fault->msg;
        EXPECT_NE(fault->msg.find("]: fail\ncalculation failed"), std::string::npos)
            << fault->msg;
    }
    // A fault that the method does not declare arrives as a system error.
    EXPECT_NE(ThrownText<Fault::SystemError::Exception>([&] { Call("fail", Ints({3})); }),
              "nothing thrown");
    // An unknown version named in the header: a version mismatch.
    Ref<RequestContextImpl> context = CreateRequestContext();
    Ref<Any> uri(Primitive<std::string>::Create("urn:srvtest/9.9"));
    context->Set("versionURI", uri.GetPtr());
    _stub->SetRequestContext(context.GetPtr());
    EXPECT_NE(ThrownText<Quillet::NotSupportedVersionException>([&] { Call("whichVersion"); }),
              "nothing thrown");
    // Takes the unknown version off the stub again, so that the rest of the test runs without it.
    _stub->SetRequestContext(nullptr);
    // The session of one user agent is not another's.
    Ref<SoapStubAdapter> other = MakeAdapter(_port);
    std::vector<Ref<Any>> args = AddArgs(1, 2);
    Ref<Any> result;
    EXPECT_NE(ThrownText<Fault::SecurityError::Exception>([&] {
                  other->InvokeMethod(_calc1.GetPtr(), Method("add"), args, nullptr, result);
              }).find("The session is not authenticated."),
              std::string::npos);
    // TearDown knows only the fixture's own adapter, so this one has to be reset here before the
    // server stops.
    other->Reset();
}

TEST_F(OwnServerTest, AsynchronousCalls) {
    Login();
    // This call and the next are started before either is waited for, so both can be outstanding
    // on one adapter together. The sum must come back as 42 and the fault must reach the other
    // callback.
    AsyncCall sum(_adapter.GetPtr(), _calc1.GetPtr(), Method("add"), AddArgs(20, 22));
    AsyncCall fault(_adapter.GetPtr(), _calc1.GetPtr(), Method("fail"), Ints({1}));
    AsyncOutcome first = sum.Get();
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(IntOf(first.result.GetPtr()), 42);
    EXPECT_NE(first.thread, std::this_thread::get_id());
    AsyncOutcome second = fault.Get();
    EXPECT_NE(second.type.find("CalcFault"), std::string::npos) << second.type;
    EXPECT_EQ(second.result, nullptr);
    // Through the stub, and a call whose request cannot be written (an
    // argument of the wrong type) completes through its callback too.
    auto promise = std::make_shared<std::promise<std::string>>();
    Ref<Quillet::System::ScheduledItem> item;
    // The first argument is a string where the method takes a number. The error has to arrive
    // through the callback, not as an exception from InvokeMethodAsync, which would leave the test
    // at once.
    std::vector<Ref<Any>> wrong{Primitive<std::string>::Create("x"),
                                Primitive<int32_t>::Create(1), nullptr,
                                Primitive<int32_t>::Create(0)};
    _stub->InvokeMethodAsync(Method("add"), wrong,
                             [promise](Quillet::System::ScheduledItem*, Quillet::Exception* e,
                                       Any*) { promise->set_value(e ? e->what() : ""); },
                             item);
    auto future = promise->get_future();
    // An assertion and not an expectation: get() on the next line would wait for ever if the
    // callback never ran.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_NE(future.get(), "");
}

TEST_F(OwnServerTest, ResetRefusesLaterCalls) {
    Login();
    _adapter->Reset();
    // The second reset finds the adapter already closed and must pass without an error, since
    // TearDown resets it once more as well.
    _adapter->Reset();
    EXPECT_EQ(ThrownText<Quillet::InvalidStateException>([&] { Call("add", AddArgs(1, 1)); }),
              "Invalid state");
    // Here the refusal is thrown by InvokeMethodAsync on the calling thread and comes out of the
    // AsyncCall constructor; no callback is involved. The argument list is too short for "add",
    // yet the expected text shows that the state is checked first.
    EXPECT_EQ(ThrownText<Quillet::InvalidStateException>([&] {
                  AsyncCall(_adapter.GetPtr(), _calc1.GetPtr(), Method("add"), Ints({1}));
              }),
              "Invalid state");
    Ref<ServiceUserAgent> agent;
    _adapter->GetUserAgent(agent);
    EXPECT_EQ(agent, nullptr);
}

// --- The keep-alive against a scripted server -----------------------------------

class FakeServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Keep-alives go out every second and fail after one second without an answer, so the
        // scripts play out quickly. The 30 second limit on blocking calls stays well clear of
        // them.
        SetTimeouts("30", "1", "1");
        // The child writes its port number to this pipe as its first line of output, so the parent
        // learns the port and also that the server is up.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        // Made before the fork: the child of a process that may run threads only execs.
        const std::string script =
            std::string(QEL_CLIENT_PEERS_DIR) + "/stub_fake_server.py";
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execlp("python3", "python3", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The line is read byte by byte up to the newline. If python3 cannot be started the child
        // exits and its end of the pipe closes; since the parent has closed its own copy of that
        // end, the read then returns 0 and the line stays empty instead of blocking.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        ASSERT_FALSE(line.empty()) << "the fake server did not start";
        _port = static_cast<uint16_t>(std::stoi(line));
    }
    void TearDown() override {
        // The adapter is null when SetUp failed or when a test has already let go of it.
        if (_adapter) _adapter->Reset();
        // The process id is -1 until the fork succeeds, and kill with -1 would signal every
        // process the user may reach. The wait afterwards collects the child so that it does not
        // remain as a zombie.
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
        SetTimeouts("", "", "");
    }

    // One control request; answers "<service requests> <calls>".
    std::string Control(const std::string& command) {
        // A plain socket is used so that control requests stay outside the adapter under test and
        // its connections.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return "";
        }
        // "Connection: close" asks the server to end the connection after its answer. The read
        // loop below depends on that, because it stops at the end of the stream and does not look
        // at a content length.
        const std::string request =
            "GET /control/" + command + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        std::string answer;
        char buffer[1024];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, n);
        ::close(fd);
        const size_t body = answer.find("\r\n\r\n");
        return body == std::string::npos ? "" : answer.substr(body + 4);
    }
    // The leading "0" turns an empty answer, as after a failed connection, into 0 where stoi would
    // throw. An answer of "3 1" becomes "03 1" and gives 3, because stoi stops at the blank before
    // the number of calls.
    int ServiceRequests() { return std::stoi("0" + Control("count")); }

    // Polls for at most limit until the server has seen count keep-alives.
    bool WaitForServiceRequests(int count, std::chrono::seconds limit = 6s) {
        // The steady clock is not moved by changes to the system time, so the limit holds.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (ServiceRequests() >= count) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    Ref<Any> Add() {
        std::vector<Ref<Any>> args = AddArgs(3, 4);
        Ref<Any> result;
        _adapter->InvokeMethod(_calc1.GetPtr(), Method("add"), args, nullptr, result);
        return result;
    }
    std::unique_ptr<AsyncCall> AddAsync() {
        return std::make_unique<AsyncCall>(_adapter.GetPtr(), _calc1.GetPtr(), Method("add"),
                                           AddArgs(3, 4));
    }

    pid_t _pid = -1;
    uint16_t _port = 0;
    Ref<MoRef> _calc1 = MoRef::Create(SrvTest::CalcType(), "calc-1");
    // Made by each test and not by SetUp, because a test first chooses the time-outs and the
    // script that the adapter is to meet.
    Ref<SoapStubAdapter> _adapter;
};

TEST_F(FakeServerTest, BadAnswers) {
    _adapter = MakeAdapter(_port);
    EXPECT_EQ(IntOf(Add().GetPtr()), 7);
    Control("call/bad500");
    // Only the start of the text is compared: the error begins with the position at which reading
    // the answer failed, and the rest is left open.
    EXPECT_EQ(ThrownText<Soap::InvalidResponseException>([&] { Add(); }).rfind("at line number", 0),
              0u);
    Control("call/mismatch");
    EXPECT_EQ(ThrownText<Quillet::NotSupportedVersionException>([&] { Add(); }),
              "no such version");
    Control("call/503");
    try {
        Add();
        ADD_FAILURE() << "no error";
    } catch (const Quillet::Http::HttpException& e) {
        // An answer with status 503 comes to the caller as an HTTP error that keeps its status,
        // unlike the two answers before it, which end in exceptions of other types.
        EXPECT_EQ(e.GetStatusCode(), 503);
    }
}

// The keep-alive table: each script against one stalled call.
TEST_F(FakeServerTest, KeepAliveTable) {
    const struct {
        const char* what;
        // The steps the server plays for successive keep-alives, separated by commas: "ok:A,ok:B"
        // answers the first as instance A and the second as instance B.
        const char* script;
        bool canceled;  // the stalled call is ended by a connection reset
    } cases[] = {
        {"a first 404 disables pings", "404", false},
        {"a first 501 disables pings", "501", false},
        {"the same instance keeps the calls", "ok:A", false},
        {"a stalled keep-alive cancels the calls", "stall", true},
        {"a late answer is ignored after the time-out", "late:1.6:A,ok:A", true},
        {"a changed instance resets the connections", "ok:A,ok:B", true},
        {"an empty instance id resets the connections", "empty", true},
        {"a first 500 disables pings", "500", false},
        {"a later 500 resets the connections", "ok:A,500", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Lets go of a call that an earlier case may have left stalled before the new script is
        // set.
        Control("release");
        Control(std::string("service/") + c.script);
        Control("call/stall");
        // Read after the script is set and before the adapter exists. The counts used below are
        // differences from this value, so the keep-alives of earlier cases do not matter.
        const int before = ServiceRequests();
        // A new adapter for each case: one whose pings have been disabled, or that has already
        // seen an instance id, would carry that into the next row.
        _adapter = MakeAdapter(_port);
        auto call = AddAsync();
        // The first keep-alive goes out after one interval; the rest of the
        // script plays within the next three seconds.
        ASSERT_TRUE(WaitForServiceRequests(before + 1));
        // The window starts when the first keep-alive has been seen, about one second in. For
        // "ok:A" further ones follow at roughly two, three and four seconds, which leaves room for
        // the three that are asked for below. A canceled call ends the wait early.
        const auto end = std::chrono::steady_clock::now() + 3500ms;
        while (!call->Done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        if (c.canceled) {
            AsyncOutcome outcome = call->Get(1s);
            EXPECT_EQ(outcome.error, "Operation was canceled");
            // New calls still go out at once.
            Control("call/result");
            // The keep-alive's failure closes the connections but leaves the adapter usable,
            // unlike Reset, after which a call is refused with "Invalid state".
            EXPECT_EQ(IntOf(Add().GetPtr()), 7);
        } else {
            EXPECT_FALSE(call->Done());
            const int seen = ServiceRequests() - before;
            // Converting to std::string compares the text; two const char pointers would be
            // compared by address.
            if (std::string(c.script) == "ok:A") {
                EXPECT_GE(seen, 3);
            } else {
                // After a first answer of 404, 501 or 500 the adapter stops asking, so exactly one
                // request may have been seen although the window would have held several more.
                EXPECT_EQ(seen, 1) << "pings went on after the first refusal";
            }
            // The stalled call is now answered. That it ends with 7 and no error shows that it was
            // kept the whole time and not canceled and repeated.
            Control("release");
            AsyncOutcome outcome = call->Get();
            EXPECT_EQ(outcome.error, "");
            EXPECT_EQ(IntOf(outcome.result.GetPtr()), 7);
        }
        // Reset while the server still runs, then dropped, so that TearDown does not meet the
        // adapter of a finished case.
        _adapter->Reset();
        _adapter = nullptr;
    }
    Control("release");
}

TEST_F(FakeServerTest, CancelAndBlockingTimeout) {
    // Replaces the fixture's values before the adapter is made: one second for a blocking call,
    // and no keep-alive, so nothing but the time-out can end the stalled call.
    SetTimeouts("1", "-1", "1");
    _adapter = MakeAdapter(_port);
    Control("call/stall");
    EXPECT_EQ(ThrownText<Quillet::TimeoutException>([&] { Add(); }), "Operation timed out");
    auto call = AddAsync();
    // True means that the call was still outstanding when it was canceled. Its callback runs all
    // the same, with the error checked on the next line.
    EXPECT_TRUE(call->Item()->Cancel());
    EXPECT_EQ(call->Get().error, "Operation was canceled");
    // An interval of -1 sends no keep-alive at all.
    std::this_thread::sleep_for(1500ms);
    // Each test starts its own server process, so a count of 0 covers the whole test, including
    // the second during which the blocking call was waiting.
    EXPECT_EQ(ServiceRequests(), 0);
    Control("release");
}

// A reset ends the outstanding calls in the order they were made, whatever
// the addresses of their records: what their ends hand over comes in one
// order in every process. Each end is logged as it is made.
TEST_F(FakeServerTest, AResetEndsTheOutstandingCallsInTheirOrder) {
    Ref<Quillet::Service::Logger> logger;
    Quillet::Service::CreateLogger(logger, "ResetOrder");
    // The adapter gets a logger made for this test, since the order is read from the lines that it
    // writes.
    _adapter = MakeAdapter(_port, "/sdk", SrvTest::Version2(), logger.GetPtr());
    Control("call/stall");
    constexpr int kCalls = 24;
    std::vector<std::unique_ptr<AsyncCall>> calls;
    for (int i = 0; i < kCalls; ++i) {
        // Records of several sizes between the calls' own, so that their
        // addresses need not follow the calls' order.
        std::vector<std::unique_ptr<char[]>> spacers;
        // The number of spacers changes from call to call: none for i = 0, two (64 and 112 bytes)
        // for i = 1, four for i = 2. They are freed at the end of each round and leave gaps of
        // different sizes for later records.
        for (int k = 0; k < (i * 7) % 5; ++k) spacers.emplace_back(new char[64 + 48 * k]);
        // The number in the id is how a log line is traced back to its call further down.
        Ref<MoRef> calc = MoRef::Create(SrvTest::CalcType(), "calc-" + std::to_string(i));
        calls.push_back(std::make_unique<AsyncCall>(_adapter.GetPtr(), calc.GetPtr(),
                                                    Method("add"), AddArgs(i, 1)));
    }
    Ref<Quillet::StringWriter> text;
    Quillet::CreateStringWriter(text);
    Ref<Quillet::Service::LogWriter> writer;
    Quillet::Service::CreateLogWriter(writer, text.GetPtr(), Quillet::Service::Level::Trivia);
    Quillet::Service::LogOutput* output = Quillet::Service::GetDefaultLogger()->GetOutput();
    // Added just before the reset and removed right after it, so the text holds what was logged in
    // between. The end of every call must therefore be logged before Reset returns; a line written
    // later would be missing.
    output->AddWriter("resetOrder", writer.GetPtr());
    _adapter->Reset();
    Ref<Quillet::Service::LogWriter> removed;
    output->RemoveWriter("resetOrder", removed);
    // Waits for every callback and also requires an error from each, so no call may end as if it
    // had been answered.
    for (std::unique_ptr<AsyncCall>& call : calls) EXPECT_NE(call->Get().error, "");
    std::vector<int> ended, made(kCalls);
    std::iota(made.begin(), made.end(), 0);
    const std::string log = text->GetString();
    const std::string ends = "Terminating invocation;", named = ":calc-";
    // From each "Terminating invocation;" the search goes on to the next ":calc-" and reads the
    // digits behind it; stoi stops at the first character that is no digit, so ":calc-17" gives 17
    // whatever follows.
    for (size_t at = log.find(ends); at != std::string::npos; at = log.find(ends, at + 1))
        ended.push_back(std::stoi(log.substr(log.find(named, at) + named.size())));
    // Comparing whole lists checks more than the order: a call that was not ended, or was ended
    // twice, makes the lists differ in length.
    EXPECT_EQ(ended, made);
    _adapter = nullptr;
    Control("release");
}

TEST(SoapStubAdapterSettings, TimeoutsInSeconds) {
    const struct {
        const char* value;
        // The expected ping interval in microseconds. The value 30000000 also marks the rows in
        // which the default applies, as for an empty setting, "0" and "-5".
        int64_t micros;
    } cases[] = {
        {"", 30000000}, {"2", 2000000}, {"-1", -1}, {"0", 30000000}, {"-5", 30000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        SetTimeouts(c.value, c.value, c.value);
        const Soap::SoapStubAdapterTimeouts t = Soap::ReadSoapStubAdapterTimeouts();
        // Works because no row sets 30 seconds itself. In such a row the other two settings must
        // show their own defaults, 1800 and 120 seconds; in the remaining rows all three agree, so
        // "2" gives 2000000 and "-1" stays -1 without being scaled.
        const bool isDefault = c.micros == 30000000;
        EXPECT_EQ(t.blockingTimeout, isDefault ? 1800000000 : c.micros);
        EXPECT_EQ(t.pingInterval, c.micros);
        EXPECT_EQ(t.pingTimeout, isDefault ? 120000000 : c.micros);
    }
    SetTimeouts("", "", "");
}

// --- Signed requests --------------------------------------------------------------

constexpr const char* kWsu =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

class SigningTest : public ::testing::Test {
  protected:
    // Runs once for the suite, as making an RSA key is slow. The key is written without a
    // passphrase, which matches the empty password given to LoadPrivateKey, and the certificate
    // carries the public half for the checks.
    static void SetUpTestSuite() {
        int status = -1;
        const std::string made = Soap::Test::RunCommand(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qel-client -keyout " +
                (g_dir / "client.key").string() + " -out " + (g_dir / "client.pem").string(),
            status);
        // Inside a static suite function this assertion marks the failure and prints what openssl
        // wrote, which is the quickest hint when the tool is missing.
        ASSERT_EQ(status, 0) << made;
    }

    // Builds a context with a token and, if asked, the private key that makes the request a signed
    // one. Without the key the same assertion goes out as a bearer token.
    static Ref<RequestContextImpl> HolderOfKey(const std::string& assertion, bool withKey) {
        AuthnInfo info;
        info.token = std::make_shared<AuthnToken>();
        info.token->kind = withKey ? 1 : 0;
        info.token->text = assertion;
        if (withKey) {
            Ref<Quillet::Crypto::PrivateKey> key;
            Quillet::Crypto::LoadPrivateKey((g_dir / "client.key").string(), "", key);
            info.signingKey = key.GetPtr();
        }
        Ref<RequestContextImpl> context = CreateRequestContext();
        context->SetAuthnInfo(info);
        Ref<Any> id(Primitive<std::string>::Create("op-1"));
        // An ordinary context value, so that the tests can see such headers next to the security
        // block; HolderOfKeyRequestVerifies looks for its element.
        context->Set("operationID", id.GetPtr());
        return context;
    }

    // The body of the request that the adapter would send.
    static std::string RequestBody(RequestContext* context, const char* method = "add",
                                   std::vector<Ref<Any>> args = AddArgs(1, 2),
                                   bool taskForm = true) {
        // No server is needed: BuildRequest makes the same request object that would be posted,
        // and the test reads its bytes directly.
        Ref<Soap::RequestSigner> signer(new Soap::RequestSigner());
        Ref<MoRef> calc = MoRef::Create(SrvTest::CalcType(), "calc-1");
        Ref<Quillet::Service::Logger> logger;
        Quillet::Service::CreateLogger(logger, "SigningTest");
        Ref<Quillet::Http::ClientRequest> request = Soap::BuildRequest(
            "/sdk", calc.GetPtr(), &Method(method), args, SrvTest::Version2(), context,
            taskForm, signer.GetPtr(), "test", nullptr, logger.GetPtr());
        std::string text;
        char buffer[4096];
        // Signed, because Read reports the end with a negative count. A count of 0 appends nothing
        // and the loop goes on.
        int32_t n;
        while ((n = request->Read(buffer, sizeof buffer)) >= 0) text.append(buffer, n);
        // The first blank line ends the HTTP headers. The body is cut out byte for byte, since the
        // signature checks depend on its exact text.
        const size_t body = text.find("\r\n\r\n");
        return body == std::string::npos ? text : text.substr(body + 4);
    }

    static Ref<Quillet::Xml::Document> Parse(const std::string& text) {
        Ref<Quillet::Xml::XMLParser> parser;
        Ref<Quillet::Xml::XMLHandler> handler;
        Quillet::Xml::CreateDocHandler(handler);
        Quillet::Xml::CreateXMLParser(handler.GetPtr(), parser);
        Ref<Quillet::Xml::Document> document;
        parser->Parse(text, document);
        return document;
    }

    // Returns the first text child and does not descend into elements; an element without text
    // gives an empty string.
    static std::string Text(Quillet::Xml::ElementNode* element) {
        for (Quillet::Xml::Node* n = element->GetFirstChild(); n; n = n->GetNextSibling()) {
            if (auto* text = dynamic_cast<Quillet::Xml::TextNode*>(n)) return text->GetText();
        }
        return "";
    }

    // Digests and signatures are made over the exclusive canonical form of an element and not over
    // its text as sent, so both sides of a comparison have to go through this form.
    static std::string Canonical(Quillet::Xml::ElementNode* element) {
        std::string out;
        Quillet::StackStringWriter writer(out);
        Quillet::Xml::Security::C14NCanonicalizerExclusive().Canonicalize(
            Quillet::Xml::Security::FilteredNodeIterator(
                element, std::make_shared<Quillet::Xml::Security::AcceptAllNodesFilter>()),
            &writer);
        return out;
    }

    static const std::string kAssertion;
};

// The ID "_a1b2" is what the signature's key identifier must name; HolderOfKeyRequestVerifies
// compares the two.
const std::string SigningTest::kAssertion =
    "<saml2:Assertion xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\" "
    "ID=\"_a1b2\"><saml2:Issuer>sts</saml2:Issuer></saml2:Assertion>";

TEST_F(SigningTest, HolderOfKeyRequestVerifies) {
    Ref<RequestContextImpl> context = HolderOfKey(kAssertion, true);
    const std::string body = RequestBody(context.GetPtr());
    Ref<Quillet::Xml::Document> document = Parse(body);
    Quillet::Xml::ElementNode* root = document->GetRootElement();
    Quillet::Xml::ElementNode* security =
        root->FindChildElement("Header")->FindChildElement("Security");
    ASSERT_NE(security, nullptr) << body;
    // The assertion, the timestamp, then the signature.
    std::vector<std::string> order;
    // Text nodes such as line breaks between the elements are passed over, so only the order of
    // the elements is tested and not the white space.
    for (Quillet::Xml::Node* n = security->GetFirstChild(); n; n = n->GetNextSibling()) {
        if (auto* e = dynamic_cast<Quillet::Xml::ElementNode*>(n)) order.push_back(e->GetName());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Assertion", "Timestamp", "Signature"}));
    EXPECT_NE(body.find("<operationID"), std::string::npos) << body;

    Quillet::Xml::ElementNode* signature = security->FindChildElement("Signature");
    Quillet::Xml::ElementNode* signedInfo = signature->FindChildElement("SignedInfo");
    std::string method;
    signedInfo->FindChildElement("SignatureMethod")->GetAttribute("Algorithm", method);
    EXPECT_EQ(method, Quillet::Xml::Security::XMLDSIG_MORE_RSA_SHA256);
    Quillet::Xml::ElementNode* keyId = signature->FindChildElement("KeyInfo")
                                           ->FindChildElement("SecurityTokenReference")
                                           ->FindChildElement("KeyIdentifier");
    // The signature does not carry the key itself; it points to the assertion by its ID.
    EXPECT_EQ(Text(keyId), "_a1b2");

    // Each digest and the signature value, recomputed with the layer's parts.
    Quillet::Xml::Security::SignatureContext layer;
    // Maps each reference that may occur to the element it stands for. The elements come from the
    // parsed request itself, so the digests are checked against what would really be sent.
    const std::map<std::string, Quillet::Xml::ElementNode*> referents{
        {"#wssu-timestamp", security->FindChildElement("Timestamp")},
        {"#body", root->FindChildElement("Body")}};
    int references = 0;
    for (Quillet::Xml::ElementNode* reference = signedInfo->FindChildElement("Reference");
         reference; reference = reference->FindNextSiblingElement("Reference")) {
        std::string uri, digestMethod;
        reference->GetAttribute("URI", uri);
        reference->FindChildElement("DigestMethod")->GetAttribute("Algorithm", digestMethod);
        EXPECT_EQ(digestMethod, Quillet::Xml::Security::XMLDSIG_SHA1);
        // Stops at a reference that the map does not know, before at() would throw for it.
        ASSERT_EQ(referents.count(uri), 1u) << uri;
        const std::string canonical = Canonical(referents.at(uri));
        std::vector<uint8_t> digest;
        layer.CreateHashAlgorithm(digestMethod)->CalcHash(canonical.data(), canonical.size(),
                                                          digest);
        EXPECT_EQ(Quillet::Base64Encode(digest),
                  Text(reference->FindChildElement("DigestValue")))
            << uri;
        ++references;
    }
    // Guards the loop above, which would pass without a single check if the signature had no
    // references.
    EXPECT_EQ(references, 2);
    Ref<Quillet::Crypto::Certificate> certificate;
    Quillet::Crypto::LoadCertificate((g_dir / "client.pem").string(), "", certificate);
    Ref<Quillet::Crypto::PublicKey> publicKey;
    certificate->GetPublicKey(publicKey);
    std::vector<uint8_t> value;
    Quillet::Base64Decode(Text(signature->FindChildElement("SignatureValue")), value);
    // The signature value covers SignedInfo alone. The body and the timestamp are bound to it
    // through their digests, which is why the loop above and this check are both needed.
    const std::string canonicalInfo = Canonical(signedInfo);
    EXPECT_TRUE(layer.CreateVerifyAlgorithm(method, publicKey)
                    ->Verify(canonicalInfo.data(), canonicalInfo.size(), value));

    // And by xmlsec1, which finds the elements by their wsu:Id.
    const fs::path file = g_dir / "signed.xml";
    std::ofstream(file) << body;
    // In a document without a DTD xmlsec1 cannot know which attributes are ids. The two --id-attr
    // options name them, so that "#wssu-timestamp" and "#body" can be resolved.
    const std::string verify =
        "xmlsec1 --verify --enabled-key-data rsa --pubkey-cert-pem " +
        (g_dir / "client.pem").string() + " --id-attr:Id " + kWsu +
        ":Timestamp --id-attr:Id http://schemas.xmlsoap.org/soap/envelope/:Body " +
        file.string();
    int status = -1;
    const std::string verified = Soap::Test::RunCommand(verify, status);
    EXPECT_EQ(status, 0) << verified << body;
    std::string tampered = body;
    // Changes the second argument of AddArgs(1, 2) from 2 to 3 and keeps the length of eight
    // characters. The body's digest no longer matches, so the same command must now fail.
    tampered.replace(tampered.find("<b>2</b>"), 8, "<b>3</b>");
    std::ofstream(file) << tampered;
    Soap::Test::RunCommand(verify, status);
    EXPECT_NE(status, 0);
}

TEST_F(SigningTest, UnsignedFormsAndDefects) {
    // The blocking form names a task method without "_Task".
    for (bool taskForm : {true, false}) {
        const std::string text = RequestBody(nullptr, "compute", Ints({4}), taskForm);
        // The blank at the end of each search text matters: "<Compute" alone would also match
        // "<Compute_Task" and hide a wrong form.
        EXPECT_NE(text.find(taskForm ? "<Compute_Task " : "<Compute "), std::string::npos)
            << text;
    }
    // Without context values or token the envelope has no header.
    Ref<RequestContextImpl> empty = CreateRequestContext();
    const std::string plain = RequestBody(empty.GetPtr());
    // The envelope's start tag must be followed directly by the body, so even an empty header
    // element would fail here.
    EXPECT_NE(plain.find("xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
                         "<soapenv:Body>\n"),
              std::string::npos)
        << plain;
    // A token without a key: the security block holds it, no timestamp, no
    // signature.
    const std::string bearer = RequestBody(HolderOfKey(kAssertion, false).GetPtr());
    // The closing tag right behind the assertion shows that nothing follows the token in the
    // block, neither a timestamp nor a signature.
    EXPECT_NE(bearer.find(kAssertion + "</wsse:Security>"), std::string::npos) << bearer;
    EXPECT_EQ(bearer.find("Signature"), std::string::npos);

    const std::string noId =
        "<saml2:Assertion xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\"/>";
    // The signature has to refer to the assertion by its ID, so without one the request is refused
    // while it is being built.
    EXPECT_EQ(ThrownText<Quillet::InvalidArgumentException>(
                  [&] { RequestBody(HolderOfKey(noId, true).GetPtr()); }),
              "Missing Assertion ID attribute");
    Ref<Soap::RequestSigner> signer(new Soap::RequestSigner());
    Ref<Quillet::Crypto::PrivateKey> key;
    Quillet::Crypto::LoadPrivateKey((g_dir / "client.key").string(), "", key);
    // Each envelope has what the checks before its own ask for, so the rows also fix the order of
    // the checks: Envelope, Header, Body, Security, Timestamp, Assertion. The elements carry no
    // namespace and are found all the same.
    const struct {
        const char* envelope;
        const char* error;
    } defects[] = {
        {"<other/>", "Missing Envelope element"},
        {"<Envelope><Body/></Envelope>", "Missing Header element"},
        {"<Envelope><Header/></Envelope>", "Missing Body element"},
        {"<Envelope><Header/><Body/></Envelope>", "Missing Security element"},
        {"<Envelope><Header><Security/></Header><Body/></Envelope>",
         "Missing Timestamp element"},
        {"<Envelope><Header><Security><Timestamp/></Security></Header><Body/></Envelope>",
         "Missing Assertion element"},
    };
    for (const auto& d : defects) {
        SCOPED_TRACE(d.envelope);
        Ref<Quillet::StringReader> reader;
        Quillet::CreateStringReader(d.envelope, reader);
        std::string out;
        Quillet::StackStringWriter writer(out);
        EXPECT_EQ(ThrownText<Quillet::InvalidArgumentException>(
                      [&] { signer->Sign(reader.GetPtr(), key.GetPtr(), &writer); }),
                  d.error);
        // A refused envelope must leave the writer untouched, so that a caller never holds the
        // beginning of a request that was not signed.
        EXPECT_EQ(out, "");
    }
}

TEST(SoapClientText, DateTimesAreUtcWithMilliseconds) {
    // The offset is taken off to reach UTC, so 09:08 at +02:00 is sent as 07:08. The milliseconds
    // keep their leading zero, and a time without a fraction, as in the next check, is sent with
    // ".000".
    Quillet::System::DateTime time = Quillet::System::DateTime::Parse("2024-03-05T09:08:09.010+02:00");
    EXPECT_EQ(Soap::FormatXsdDateTime(time), "2024-03-05T07:08:09.010Z");
    EXPECT_EQ(Soap::FormatXsdDateTime(Quillet::System::DateTime::Parse("2024-12-31T23:59:59Z")),
              "2024-12-31T23:59:59.000Z");
    // A time with an offset goes through its instant, which may lie before 1900.
    const struct {
        const char* given;
        const char* sent;
    } early[] = {
        {"1850-06-15T14:00:00.250+02:00", "1850-06-15T12:00:00.250Z"},
        {"1899-12-31T23:30:00-01:00", "1900-01-01T00:30:00.000Z"},
        {"1900-01-01T00:30:00+01:00", "1899-12-31T23:30:00.000Z"},
        {"1601-01-01T00:00:00+00:01", "1600-12-31T23:59:00.000Z"},
    };
    // The rows cross a year boundary in both directions: 23:30 at -01:00 on the last day of 1899
    // becomes 00:30 in 1900, and one minute of offset takes the start of 1601 back into 1600.
    for (const auto& c : early) {
        EXPECT_EQ(Soap::FormatXsdDateTime(Quillet::System::DateTime::Parse(c.given)), c.sent)
            << c.given;
    }
}

}  // namespace
