// WaitForUpdatesEx end to end: the project's own SOAP client (a stub over the
// stub adapter) and an independent python3 client (standard library only)
// watch an object served by the collector front over SOAP on HTTP on
// loopback, and are answered when the object changes.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ostik/propertyCollector/collector/PropertyCollectorSingleton.h"
#include "ostik/propertyCollector/test/PcTestModule.h"
#include "ostik/soap/client/ServiceUserAgent.h"
#include "ostik/soap/client/SoapStubAdapter.h"
#include "ostik/soap/service/SoapRequestHandler.h"
#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "ostik/soap/service/test/SoapTestUtil.h"
#include "ostik/startup/CoreStartup.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/http/ConnectionSpec.h"
#include "quillet/http/UserAgent.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Logger.h"

namespace {

namespace fs = std::filesystem;
using namespace Ostik;
using namespace Ostik::PropertyCollectorInt;
using Quillet::Ref;
namespace Q = Core::PropertyCollector_;

// The test service logs every caller in on its first call, so that its
// session is kept; then the registry serves the call.
class LoggingInServer final : public AdapterServer, public Quillet::ObjectImpl {
public:
    explicit LoggingInServer(RegistryAdapterServer* registry) : _registry(registry) {}
    // The login happens before the registry sees the call, so the call already runs in a session
    // with user data. The check leaves the data of a session that has logged in before as it is,
    // so later calls of one client stay in the same session as the same user.
    void Invoke(Activation* activation) override {
        if (!activation->GetSession()->HasAuthData()) {
            activation->GetSession()->SetAuthData(Quillet::MakeRef<Soap::Test::UserAuthData>("watcher").GetPtr());
        }
        _registry->Invoke(activation);
    }
    // Goes through Invoke so that a call arriving this way is logged in too. It adds no waiting of
    // its own and returns when the registry's Invoke does.
    void InvokeAndWait(Activation* activation) override { Invoke(activation); }

private:
    Ref<RegistryAdapterServer> _registry;
};

// The objects and the server: the front and one node "n1" served over SOAP
// on HTTP in the test module's version.
class CollectorSoapTest : public ::testing::Test {
protected:
    // Runs once for the suite, since what it starts belongs to the whole process: the types, the
    // core layers, the session pool and the access policy. The configuration has to be on disk
    // before the core layers are started with its path.
    static void SetUpTestSuite() {
        // mkdtemp writes the generated name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/pcSoapXXXXXX";
        g_dir = ::mkdtemp(pattern);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // when StartCoreLayers is given its path.
        std::ofstream(g_dir / "qel.cfg") << "<ConfigRoot><log><outputToConsole>false</outputToConsole><directory>"
                                         << g_dir.string()
                                         << "</directory><name>pcSoap</name><level>info</level></log>"
                                         << "</ConfigRoot>\n";
        PcTest::RegisterPcTestModule();
        Ostik::StartCoreLayers(Quillet::Service::ProductInfo(), (g_dir / "qel.cfg").string());
        g_pool = Quillet::GetSessionPool();
        RegistryAdapterServer::InstallAccessPolicy();
        // The log directory serves the whole process, so it goes at exit and not with the suite.
        // atexit takes a plain function pointer, hence a lambda without captures that uses the
        // static g_dir. The error_code overload reports a failed removal instead of throwing, as
        // an exception leaving an exit handler would terminate the process.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(g_dir, ignored);
        });
    }

    // Every test starts without sessions.
    void SetUp() override {
        // The pool is shared by the tests of the suite. A session left from an earlier test could
        // hold a collector that ChangeWhenWaiting would mistake for the current client's.
        Soap::Test::ClearSessions(g_pool.GetPtr());
        // A new registry for each test lets the ids "propertyCollector" and "n1" be registered
        // again.
        registry = new RegistryAdapterServer();
        CreatePropertyCollectorSingleton("propertyCollector", registry.GetPtr(), front);
        registry->RegisterObject(front.GetPtr());
        node = new PcTest::TestNode("pctest.Node", "n1");
        node->state.name = "first";
        registry->RegisterObject(node.GetPtr());

        socket = new Quillet::System::TCPServerSocketAsio();
        port = Soap::Test::ListenOnLoopback(socket.GetPtr());
        Quillet::Service::CreateLogger(logger, "CollectorSoapTest");
        server = new LoggingInServer(registry.GetPtr());
        Soap::CreateAdapterOnHttpServer(adapter, logger.GetPtr(), "", server.GetPtr(), socket.GetPtr(), "");
        version = VersionMap::Get()->FindVersion("pctest.version.version1");
        ASSERT_NE(version, nullptr);
        adapter->AddSupportedVersion(logger.GetPtr(), version, true);
        adapter->Start();
    }

    // Stops serving while the fixture still holds the registry, the node and the socket that
    // requests use.
    void TearDown() override { adapter->Stop(); }

    // Renames n1 once the client's wait is parked in its session's collector.
    void ChangeWhenWaiting() {
        Ref<PropertyCollectorImpl> collector;
        // Polls up to 1000 times with 10 ms between the looks, so it gives up after about ten
        // seconds, well within the 60 s the own client is prepared to wait.
        for (int i = 0; i < 1000 && !(collector && collector->HasIdleWait()); ++i) {
            std::vector<Ref<Quillet::Session>> sessions;
            g_pool->GetSessions(sessions);
            for (auto& session : sessions) {
                Ref<Quillet::SessionObject> stored;
                session->GetSessionObject("PropertyCollector", stored);
                // The cast gives null both for a session that has no collector yet and for a
                // stored object of another type, so such sessions are passed over until a later
                // round.
                auto* found = dynamic_cast<PropertyCollectorImpl*>(stored.GetPtr());
                if (found && found->HasIdleWait()) collector = found;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Not fatal on purpose of the flow below: the change is still made after a failure here,
        // so a client blocked in its wait can be answered instead of waiting out its time.
        EXPECT_TRUE(collector && collector->HasIdleWait());
        // The new value is in place before the change is recorded. Recording outside a write lock
        // takes effect at once and can start a pass that reads the name, which in the other order
        // could still be "first".
        node->state.name = "second";
        node->RecordOp(PropertyJournal::ASSIGN, "name");
    }

    static fs::path g_dir;
    static Ref<Quillet::SessionPool> g_pool;
    Ref<RegistryAdapterServer> registry;
    Ref<PropertyCollectorSingleton> front;
    Ref<PcTest::TestNode> node;
    Ref<Quillet::System::TCPServerSocketAsio> socket;
    uint16_t port = 0;
    Ref<Quillet::Service::Logger> logger;
    Ref<LoggingInServer> server;
    Ref<Soap::Adapter> adapter;
    const Version* version = nullptr;
};

fs::path CollectorSoapTest::g_dir;
Ref<Quillet::SessionPool> CollectorSoapTest::g_pool;

// The single change of the single object that the update set reports.
std::string OnlyChange(Q::UpdateSet* updates) {
    // Problems come back as text instead of failing here, so the caller's EXPECT_EQ prints them
    // beside the expected change. The null check has to come first, as a wait can end without an
    // update set.
    if (!updates || updates->GetFilterSet()->GetLength() != 1) return "no single filter update";
    Q::FilterUpdate* filter = updates->GetFilterSet()->Get(0);
    if (filter->GetObjectSet()->GetLength() != 1) return "no single object update";
    Q::ObjectUpdate* update = filter->GetObjectSet()->Get(0);
    // Indexed by the numeric value of the update's kind, so the order of these words must follow
    // the enumeration: 0 is modify, 1 is enter, 2 is leave.
    static const char* kinds[] = {"modify", "enter", "leave"};
    std::string text = std::string(kinds[static_cast<int>(update->kind)]) + " " + update->obj->GetId();
    for (size_t i = 0; i < update->GetChangeSet()->GetLength(); ++i) {
        Q::Change* change = update->GetChangeSet()->Get(i);
        // A value that is not a string is shown as "?", so the text differs from the expected one
        // instead of the cast result being dereferenced as null.
        auto* value = dynamic_cast<Primitive<std::string>*>(change->val.GetPtr());
        text += " " + change->name + "=" + (value ? value->GetValue() : "?");
    }
    return text;
}

TEST_F(CollectorSoapTest, WaitForUpdatesExThroughTheOwnClient) {
    Ref<Quillet::Http::ConnectionSpec> spec;
    Quillet::Http::CreateTCPConnectionSpec("127.0.0.1", port, false, nullptr, spec);
    Ref<Quillet::Http::UserAgent> agent;
    Quillet::Http::CreateUserAgent(spec.GetPtr(), agent);
    Soap::SoapStubAdapterSpec stubSpec;
    CreateServiceUserAgent(agent.GetPtr(), "/sdk", stubSpec.userAgent);
    stubSpec.version = version;
    Ref<SoapStubAdapter> stubAdapter;
    Soap::CreateSoapStubAdapter(stubSpec, stubAdapter);
    const auto* collectorType = static_cast<const ManagedObjectType*>(Core::PropertyCollector::_GetStaticType());
    // The stub addresses its object by type and id alone, so this id must equal the one the front
    // was created with in SetUp.
    Ref<Core::PropertyCollectorStub> collector(new Core::PropertyCollectorStub(
        MoRef::Create(collectorType, "propertyCollector").GetPtr(), stubAdapter.GetPtr(), nullptr));

    Ref<DataArray<Q::FilterSpec>> specs =
        PcTest::Filter({PcTest::Props("pctest.Node", {"name"})}, {PcTest::Object(PcTest::NodeRef("n1").GetPtr())});
    Ref<MoRef> filter;
    collector->CreateFilter(specs->Get(0), false, filter);
    ASSERT_TRUE(filter);
    // rfind with position 0 can match at the start only, which makes this a prefix test: the
    // filter's id carries the session it belongs to.
    EXPECT_EQ(filter->GetId().rfind("session[", 0), 0u) << filter->GetId();

    Ref<Q::WaitOptions> options(new Q::WaitOptions());
    options->maxWaitSeconds = 60;
    Ref<Q::UpdateSet> initial;
    // An empty version asks for the initial contents, which are answered without a change having
    // to happen.
    collector->WaitForUpdatesEx(Quillet::Optional<std::string>(std::string()), options.GetPtr(), initial);
    ASSERT_TRUE(initial);
    EXPECT_EQ(initial->version, "1");
    EXPECT_EQ(OnlyChange(initial.GetPtr()), "enter n1 name=first");

    // The next call blocks this thread until it is answered, so the change has to come from
    // another one. Starting it first is harmless, because it waits until the call is parked.
    std::thread changer([this] { ChangeWhenWaiting(); });
    Ref<Q::UpdateSet> changed;
    collector->WaitForUpdatesEx(Quillet::Optional<std::string>(std::string("1")), options.GetPtr(), changed);
    // Joined before the fatal assertion: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    changer.join();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->version, "2");
    EXPECT_EQ(OnlyChange(changed.GetPtr()), "modify n1 name=second");

    // Version 2 is the latest and nothing changed since, so the check answers without an update
    // set.
    Ref<Q::UpdateSet> nothing;
    collector->CheckForUpdates(Quillet::Optional<std::string>(std::string("2")), nothing);
    EXPECT_FALSE(nothing);
    stubAdapter->Reset();
}

TEST_F(CollectorSoapTest, WaitForUpdatesExThroughAPythonClient) {
    Ref<Soap::SupportedVersion> supported = Soap::CreateSupportedVersion(logger.GetPtr(), version);
    // Standard error is folded into the pipe, so a Python traceback ends up in the failure message
    // below.
    const std::string command = "python3 " + std::string(QEL_SOURCE_DIR) +
                                "/tests/peers/property_collector_client.py --port " + std::to_string(port) +
                                " --namespace " + supported->GetNamespaceKey() + " --action " +
                                supported->GetVersionUri() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char line[4096];
    // Reads until the client closes its output. The client is a process of its own, so the change
    // can be made on this thread as soon as the line WAITING arrives; that line must match
    // exactly, including its line end.
    while (std::fgets(line, sizeof line, pipe)) {
        output += line;
        if (std::string(line) == "WAITING\n") ChangeWhenWaiting();
    }
    // pclose waits for the client and returns its wait status. The exit code is meaningful only
    // after a normal exit, so a client killed by a signal counts as failed.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

}  // namespace
