// The project's own stubs against a lumdsim process: the generated Zund
// stubs over the SOAP stub adapter negotiate the management API's version
// over TLS, accepting the host certificate by its thumbprint only, then make
// the agent's content walk, log in with a local ticket, watch the VMs through
// the property collector and run a VM's power tasks.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "bindings/SchemaRegistration.h"
#include "bindings/pravl/pravl.query.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.host.h"
#include "bindings/zund/zund.vm.h"
#include "ostik/soap/client/ServiceUserAgent.h"
#include "ostik/soap/client/SoapStubAdapter.h"
#include "ostik/startup/CoreStartup.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/crypto/Certificate.h"
#include "quillet/http/ConnectionSpec.h"
#include "quillet/http/UserAgent.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/ssl/SSLInit.h"
#include "quillet/system/Logger.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace {

namespace fs = std::filesystem;
using Ostik::MoRef;
using Quillet::Ref;
namespace Q = Ostik::Core::PropertyCollector_;

using LumdsimTest::LumdsimProcess;

// Narrows a general type to the managed object type that MoRef::Create is given below.
const Ostik::ManagedObjectType* TypeOf(const Ostik::Type* type) {
    return Ostik::AsManagedObjectType(type);
}

// Builds a typed stub for an object the server has named. Only the id is taken from reference; the
// type comes from the caller, so a mismatched type argument is not noticed here. The reference is
// dereferenced unchecked, which is why the callers assert it, or the list it came from, first.
template <class Stub>
Ref<Stub> StubOf(const Ostik::Type* type, const MoRef* reference,
                 Ostik::SoapStubAdapter* adapter) {
    return Ref<Stub>(new Stub(MoRef::Create(TypeOf(type), reference->GetId()).GetPtr(),
                              adapter, nullptr));
}

// The tests share one lumdsim process and one directory, so what a test changes on the server,
// such as a VM it creates, is still there for a test that runs after it. Connections are not
// shared: each test makes its own through Connect.
class StubWalkTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/lumdsimStubsXXXXXX";
        g_dir = ::mkdtemp(pattern);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before StartCoreLayers is handed its path.
        std::ofstream(g_dir / "client.cfg")
            << "<ConfigRoot><log><outputToConsole>false</outputToConsole><directory>"
            << g_dir.string() << "</directory><name>client</name></log></ConfigRoot>\n";
        // This build ships with version negotiation switched off; the client
        // here switches it on, so that the server's side of it is exercised.
        Ostik::SetFeatureSwitchHook(
            [](const std::string& feature) { return feature == "PRAVL_FSS"; });
        Bindings::RegisterAllSchemaModules();
        Ostik::EnableClientVersionNegotiation();
        Ostik::StartCoreLayers(Quillet::Service::ProductInfo(),
                               (g_dir / "client.cfg").string());
        Quillet::InitSSL("");
        // Returns once the child has printed its ready line or closed its output. A child that
        // failed to start raises no error here; it shows as port 0, which each test checks first.
        g_lumdsim = new LumdsimProcess(g_dir);
        // The process is stopped and waited for before its directory is removed, so it cannot
        // write there during the removal. The error_code overload keeps a failed removal from
        // throwing out of an exit handler, which would terminate the program. Registered after
        // g_dir was constructed, the handler runs before g_dir is destroyed.
        std::atexit([] {
            delete g_lumdsim;
            std::error_code ignored;
            fs::remove_all(g_dir, ignored);
        });
    }

    // An adapter to the TLS "/sdk" endpoint that accepts only thumbprint,
    // in the version negotiation selected.
    Ref<Ostik::SoapStubAdapter> Connect(const std::string& thumbprint,
                                        Ostik::NegotiationResult& negotiated) {
        Ref<Quillet::Ssl::SSLContext> context;
        Quillet::Ssl::CreateSSLContext(nullptr, false, nullptr, context);
        // The TLS specification wraps the TCP one and carries the thumbprint, so the check applies
        // to each connection the user agent makes from it.
        Ref<Quillet::Http::ConnectionSpec> tcp, tls;
        Quillet::Http::CreateTCPConnectionSpec("127.0.0.1", g_lumdsim->Port("sdk"), false,
                                               nullptr, tcp);
        Quillet::Http::CreateSSLConnectionSpec(tcp.GetPtr(), context.GetPtr(), "",
                                               thumbprint, tls);
        Ref<Quillet::Http::UserAgent> agent;
        Quillet::Http::CreateUserAgent(tls.GetPtr(), agent);
        Ostik::Soap::SoapStubAdapterSpec spec;
        Ostik::CreateServiceUserAgent(agent.GetPtr(), "/sdk", spec.userAgent);
        const int32_t zund = Ostik::NamespaceTable::Get()->FindIndex("zund");
        Ref<Ostik::Version> current = Ostik::GetCurrentVersion(zund, false);
        spec.version = current.GetPtr();
        // This first adapter speaks the current version and serves only to negotiate. The one
        // returned is built afterwards from the same spec, and so over the same user agent, with
        // the version changed to the negotiated one.
        Ref<Ostik::SoapStubAdapter> probe;
        Ostik::Soap::CreateSoapStubAdapter(spec, probe);
        Ref<Quillet::Service::Logger> logger;
        Quillet::Service::CreateLogger(logger, "StubWalkTest");
        negotiated = Ostik::NegotiateVersion(*probe, zund, logger.GetPtr());
        probe->Reset();
        // Without a negotiated version the spec keeps the current one and an adapter is still
        // returned, so a caller that cares must look at negotiated itself.
        if (negotiated.version) spec.version = negotiated.version.GetPtr();
        Ref<Ostik::SoapStubAdapter> adapter;
        Ostik::Soap::CreateSoapStubAdapter(spec, adapter);
        return adapter;
    }

    // Computed from the certificate file lumdsim was started with, not from what the server
    // presents, so the expected value does not depend on the connection it is used to check.
    std::string Thumbprint() {
        Ref<Quillet::Crypto::Certificate> certificate;
        Quillet::Crypto::LoadCertificate(g_lumdsim->cert.string(), "", certificate);
        return certificate->GetThumbprint();
    }

    // Static because SetUpTestSuite, which has no fixture object, fills them in, and because the
    // exit handler uses them after the last fixture is gone.
    static fs::path g_dir;
    static LumdsimProcess* g_lumdsim;
};

fs::path StubWalkTest::g_dir;
LumdsimProcess* StubWalkTest::g_lumdsim = nullptr;

TEST_F(StubWalkTest, ACertificateOfAnotherThumbprintIsRefused) {
    ASSERT_NE(g_lumdsim->Port("sdk"), 0);
    Ostik::NegotiationResult negotiated;
    // replace swaps one character for one, so the string stays 59 long: "00:" and then 56 zeros.
    // The exception has to leave Connect itself, so no adapter is ever handed out.
    EXPECT_THROW(Connect(std::string(59, '0').replace(2, 1, ":"), negotiated),
                 Quillet::Ssl::SSLVerifyException);
}

// One session from start to end, in which the order matters: the VM exists before the filter is
// made, the login comes before the internal content is asked for, and the logout comes last
// because the calls after it must fail. The ASSERTs guard pointers that later steps dereference;
// the EXPECTs let the walk go on.
TEST_F(StubWalkTest, TheAgentsWalkLoginWatchAndPowerTasks) {
    ASSERT_NE(g_lumdsim->Port("sdk"), 0);
    // Made through the control interface, before any SOAP call, on the datastore directory the
    // LumdsimProcess constructor created. It is the single VM the property collector is expected
    // to report further down.
    EXPECT_NE(g_lumdsim->Control("/vm/create", "{\"name\":\"vm1\",\"datastore\":\"ds1\"}")
                  .find("\"id\""),
              std::string::npos);

    Ostik::NegotiationResult negotiated;
    Ref<Ostik::SoapStubAdapter> adapter = Connect(Thumbprint(), negotiated);
    // Checked apart from the adapter, since Connect also returns one when nothing was negotiated.
    EXPECT_EQ(negotiated.state, Ostik::NegotiationDone);
    ASSERT_TRUE(negotiated.version);

    // The entry point is addressed by its fixed id, as there is no reference from the server yet
    // for StubOf to take an id from. The references used later start from the content fetched
    // here.
    Ref<Zund::ServiceInstanceStub> instance(new Zund::ServiceInstanceStub(
        MoRef::Create(TypeOf(Zund::ServiceInstance::_GetStaticType()), "ServiceInstance")
            .GetPtr(),
        adapter.GetPtr(), nullptr));
    Ref<Zund::ServiceInstanceContent> content;
    instance->RetrieveServiceContent(content);
    ASSERT_TRUE(content && content->sessionManager && content->rootFolder &&
                content->propertyCollector);
    ASSERT_TRUE(content->about);

    auto sessions = StubOf<Zund::SessionManagerStub>(
        Zund::SessionManager::_GetStaticType(), content->sessionManager.GetPtr(),
        adapter.GetPtr());
    Ref<Zund::SessionManager_::LocalTicket> ticket;
    // The ticket holds a user name and the path of a file with the password, so the client has to
    // be able to read the server's files. This call and RetrieveServiceContent are made before the
    // login.
    sessions->AcquireLocalTicket("qel-agent", ticket);
    ASSERT_TRUE(ticket);
    std::ifstream file(ticket->passwordFilePath);
    // Reads at most 512 bytes and then cuts the string to what arrived: a 40-byte file gives a
    // 40-character password without the zero padding. A shorter file sets the stream's fail state,
    // but gcount still holds the count. A file that could not be opened gives 0, which the next
    // assertion catches.
    std::string password(512, '\0');
    file.read(password.data(), 512);
    password.resize(static_cast<size_t>(file.gcount()));
    ASSERT_FALSE(password.empty());
    Ref<Zund::UserSession> session;
    sessions->Login(ticket->userName, password,
                    Quillet::Optional<std::string>(std::string()), session);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->userName, "qel-agent");

    Ref<Zund::InternalServiceInstanceContent> internal;
    instance->RetrieveInternalContent(internal);
    ASSERT_TRUE(internal && internal->proxyService && internal->ftManager &&
                internal->vmMetadataManager);
    auto proxy =
        StubOf<Zund::ProxyServiceStub>(Zund::ProxyService::_GetStaticType(),
                                       internal->proxyService.GetPtr(), adapter.GetPtr());
    Ref<Ostik::DataArray<Zund::ProxyService_::EndpointSpec>> endpoints;
    proxy->GetEndpointList(endpoints);
    ASSERT_TRUE(endpoints && endpoints->GetLength() >= 1);
    // The list is typed by the base class, so the cast checks which kind of endpoint comes first.
    // Its port is the one lumdsim reports as "direct", not the "sdk" port this client is connected
    // to.
    auto* sdk = dynamic_cast<Zund::ProxyService_::LocalServiceSpec*>(endpoints->Get(0));
    ASSERT_NE(sdk, nullptr);
    EXPECT_EQ(sdk->serverNamespace, "/sdk");
    EXPECT_EQ(sdk->port, g_lumdsim->Port("direct"));

    auto root = StubOf<Zund::FolderStub>(Zund::Folder::_GetStaticType(),
                                         content->rootFolder.GetPtr(), adapter.GetPtr());
    // Reused for each list on the way down: the datacenter, then the compute resource, then the
    // host. Each stub is made from the list before the next call replaces it.
    Ref<Ostik::DataArray<MoRef>> children;
    root->GetChildEntity(children);
    ASSERT_TRUE(children && children->GetLength() == 1);
    auto datacenter = StubOf<Zund::DatacenterStub>(Zund::Datacenter::_GetStaticType(),
                                                   children->Get(0), adapter.GetPtr());
    Ref<MoRef> vmFolder, hostFolder;
    datacenter->GetVmFolder(vmFolder);
    datacenter->GetHostFolder(hostFolder);
    ASSERT_TRUE(vmFolder && hostFolder);
    auto hosts = StubOf<Zund::FolderStub>(Zund::Folder::_GetStaticType(),
                                          hostFolder.GetPtr(), adapter.GetPtr());
    hosts->GetChildEntity(children);
    ASSERT_TRUE(children && children->GetLength() == 1);
    auto compute = StubOf<Zund::ComputeResourceStub>(
        Zund::ComputeResource::_GetStaticType(), children->Get(0), adapter.GetPtr());
    Ref<MoRef> pool;
    compute->GetResourcePool(pool);
    EXPECT_TRUE(pool);
    compute->GetHost(children);
    ASSERT_TRUE(children && children->GetLength() == 1);
    auto host = StubOf<Zund::HostSystemStub>(Zund::HostSystem::_GetStaticType(),
                                             children->Get(0), adapter.GetPtr());
    Ref<Zund::Host::ConfigManager> config;
    host->GetConfigManager(config);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->firewallSystem && config->firmwareSystem &&
                config->serviceSystem && config->datastoreSystem &&
                config->memoryManager);

    // The VM listener's filter, then one power-on through a task.
    auto* collectorType = TypeOf(Ostik::Core::PropertyCollector::_GetStaticType());
    Ref<Ostik::Core::PropertyCollectorStub> collector(
        new Ostik::Core::PropertyCollectorStub(
            MoRef::Create(collectorType, content->propertyCollector->GetId()).GetPtr(),
            adapter.GetPtr(), nullptr));
    // The property set says what to report, runtime and config of virtual machines; the object set
    // says where to look.
    Ref<Q::FilterSpec> spec(new Q::FilterSpec());
    Ref<Q::PropertySpec> props(new Q::PropertySpec());
    props->type = "VirtualMachine";
    props->all = false;
    props->pathSet =
        new Ostik::Array<Ostik::PropertyPath>(std::vector<Ostik::PropertyPath>{
            Ostik::PropertyPath("runtime"), Ostik::PropertyPath("config")});
    spec->GetPropSet()->Append(props.GetPtr());
    Ref<Q::ObjectSpec> object(new Q::ObjectSpec());
    object->obj = vmFolder;
    // The folder is only the starting point and is not reported itself. The traversal goes from it
    // along childEntity and does not skip what it finds, so with vm1 alone in the folder the first
    // update holds exactly one object.
    object->skip = true;
    Ref<Q::TraversalSpec> traversal(new Q::TraversalSpec());
    traversal->name = "children";
    traversal->type = "Folder";
    traversal->path = "childEntity";
    traversal->skip = false;
    object->GetSelectSet()->Append(traversal.GetPtr());
    spec->GetObjectSet()->Append(object.GetPtr());
    Ref<MoRef> filter;
    collector->CreateFilter(spec.GetPtr(), true, filter);
    ASSERT_TRUE(filter);
    Ref<Q::WaitOptions> options(new Q::WaitOptions());
    options->maxObjectUpdates = 50;
    Ref<Q::UpdateSet> initial;
    // With no version given, the answer is the full present state. Its version is the baseline for
    // the second call, which then returns only what changed since.
    collector->WaitForUpdatesEx(Quillet::Optional<std::string>(), options.GetPtr(),
                                initial);
    ASSERT_TRUE(initial && initial->GetFilterSet()->GetLength() == 1);
    Q::FilterUpdate* entered = initial->GetFilterSet()->Get(0);
    ASSERT_EQ(entered->GetObjectSet()->GetLength(), 1u);
    Ref<MoRef> vmRef = entered->GetObjectSet()->Get(0)->obj;

    auto vm = StubOf<Zund::VirtualMachineStub>(Zund::VirtualMachine::_GetStaticType(),
                                               vmRef.GetPtr(), adapter.GetPtr());
    Ref<MoRef> taskRef;
    vm->PowerOnVM_Task(nullptr, taskRef);
    ASSERT_TRUE(taskRef);
    auto task = StubOf<Zund::TaskStub>(Zund::Task::_GetStaticType(), taskRef.GetPtr(),
                                       adapter.GetPtr());
    Ref<Zund::TaskInfo> info;
    // Overwrites the shared info on each use, so the checks after the second power-on see that
    // task's outcome. A task that has not ended in time still yields its last info, and the state
    // checks then fail.
    auto ended = [&info](Zund::TaskStub& stub) {
        info = LumdsimTest::EndedTaskInfo(
            [&stub](Ref<Zund::TaskInfo>& out) { stub.GetInfo(out); });
    };
    ended(*task);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, Zund::TaskInfo_::State::success);
    EXPECT_FALSE(info->result);
    EXPECT_FALSE(info->error);

    Ref<Q::UpdateSet> changed;
    collector->WaitForUpdatesEx(Quillet::Optional<std::string>(initial->version),
                                options.GetPtr(), changed);
    ASSERT_TRUE(changed && changed->GetFilterSet()->GetLength() == 1);
    bool poweredOn = false;
    Q::ObjectUpdate* update = changed->GetFilterSet()->Get(0)->GetObjectSet()->Get(0);
    for (size_t i = 0; i < update->GetChangeSet()->GetLength(); ++i) {
        Q::Change* change = update->GetChangeSet()->Get(i);
        // The power state may come inside a whole runtime object or as a change of its own under
        // the dotted path, and both are accepted. A change to config matches neither branch and
        // leaves the result as it was.
        if (auto* runtime = dynamic_cast<Zund::Vm::RuntimeInfo*>(change->val.GetPtr())) {
            poweredOn =
                runtime->powerState == Zund::VirtualMachine_::PowerState::poweredOn;
        } else if (change->name == "runtime.powerState") {
            poweredOn = true;
        }
    }
    EXPECT_TRUE(poweredOn);

    // A second power-on is refused by its task with the host's fault.
    vm->PowerOnVM_Task(nullptr, taskRef);
    // The call itself succeeds again and returns a new task, so a new stub is needed; the refusal
    // is found as data in the task's info and is not thrown.
    task = StubOf<Zund::TaskStub>(Zund::Task::_GetStaticType(), taskRef.GetPtr(),
                                  adapter.GetPtr());
    ended(*task);
    ASSERT_TRUE(info && info->error);
    EXPECT_EQ(info->state, Zund::TaskInfo_::State::error);
    EXPECT_NE(dynamic_cast<Zund::Fault::InvalidPowerState*>(info->error.GetPtr()),
              nullptr);

    sessions->Logout();
    Ref<Zund::InternalServiceInstanceContent> refused;
    // The same call on the same stub succeeded after the login, so the ended session is what makes
    // it fail. Here the fault arrives as a C++ exception, unlike the task's error above.
    EXPECT_THROW(instance->RetrieveInternalContent(refused),
                 Zund::Fault::NotAuthenticated::Exception);
    // The refusal names the object the call was made on.
    try {
        // Caught by hand, because EXPECT_THROW would check the type but not give access to the
        // fault inside.
        vm->PowerOnVM_Task(nullptr, taskRef);
        ADD_FAILURE() << "a call after logout was served";
    } catch (const Zund::Fault::NotAuthenticated::Exception& e) {
        ASSERT_TRUE(e.GetFault()->object);
        EXPECT_EQ(e.GetFault()->object->GetId(), vmRef->GetId());
        EXPECT_EQ(e.GetFault()->object->GetType(), vmRef->GetType());
    }
    adapter->Reset();
}

}  // namespace
