#include "brix/qel/inventory/hal/QelInvtHost.h"

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/inventory/hal/AgentProxyEndpoints.h"
#include "brix/qel/inventory/hal/LumdCallWatch.h"
#include "brix/qel/inventory/hal/LumdEndpoints.h"
#include "brix/qel/inventory/hal/QelClientAdapter.h"
#include "brix/qel/inventory/hal/QelTaskInfo.h"
#include "brix/qel/inventory/hal/TempenSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>

#include "bindings/pravl/pravl.query.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.host.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/KvxScheduler.h"
#include "kvx/common/KvxWorkItem.h"
#include "ostik/soap/client/ServiceUserAgent.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/http/ConnectionSpec.h"
#include "quillet/http/UserAgent.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"

using Ostik::MoRef;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;
namespace Q = Ostik::Core::PropertyCollector_;

namespace {

// The account that the management server uses on the host.
const char* const kLocalTicketUser = "qel-agent";
constexpr size_t kTicketLimit = 512;

Quillet::Service::Logger* CnxLogger() {
    return HalCnxLogger();
}

template <class Stub>
Ref<Stub> StubOn(Ostik::StubAdapter* adapter, const Ostik::Type* type, MoRef* reference) {
    Ref<MoRef> typed =
        MoRef::Create(Ostik::AsManagedObjectType(type), reference->GetId());
    return Ref<Stub>(new Stub(typed.GetPtr(), adapter, nullptr));
}

Ref<Zund::ServiceInstanceStub> ServiceInstanceOn(Ostik::StubAdapter* adapter) {
    Ref<MoRef> reference =
        MoRef::Create(Ostik::AsManagedObjectType(Zund::ServiceInstance::_GetStaticType()),
                      "ServiceInstance");
    return Ref<Zund::ServiceInstanceStub>(
        new Zund::ServiceInstanceStub(reference.GetPtr(), adapter, nullptr));
}

Ref<Zund::SessionManagerStub> SessionManagerOn(Ostik::StubAdapter* adapter,
                                               Zund::ServiceInstanceContent* content) {
    if (!content || !content->sessionManager)
        throw Ostik::Fault::HostCommunication::Exception();
    return StubOn<Zund::SessionManagerStub>(adapter,
                                            Zund::SessionManager::_GetStaticType(),
                                            content->sessionManager.GetPtr());
}

// TLS to host:port that accepts only the certificate of this host.
Ref<Quillet::Http::ConnectionSpec> PinnedSpec(const std::string& host, int32_t port) {
    std::string thumbprint;
    KvxdCert_GetThumbprint(thumbprint, "sha1");
    Ref<Quillet::Http::ConnectionSpec> tcp, tls;
    Quillet::Http::CreateTCPConnectionSpec(host, static_cast<uint32_t>(port), false,
                                           nullptr, tcp);
    Ref<Quillet::Ssl::SSLContext> context = KvxCommon_GetClientSslContext();
    Quillet::Http::CreateSSLConnectionSpec(tcp.GetPtr(), context.GetPtr(), "", thumbprint,
                                           tls);
    return tls;
}

class NetworkEndpoints final : public LumdEndpoints {
  public:
    Ref<Quillet::Http::ConnectionSpec> Sdk(const std::string& host, int32_t port) override {
        return PinnedSpec(host, port);
    }
    Ref<Quillet::Http::ConnectionSpec> Direct(int32_t port) override {
        Ref<Quillet::Http::ConnectionSpec> spec;
        Quillet::Http::CreateTCPConnectionSpec("localhost", static_cast<uint32_t>(port), false,
                                               nullptr, spec);
        return spec;
    }
};

Ostik::Soap::SoapStubAdapterSpec ServiceSpecFor(Quillet::Http::ConnectionSpec* spec) {
    Ref<Quillet::Http::UserAgent> agent;
    Quillet::Http::CreateUserAgent(spec, agent);
    Ostik::Soap::SoapStubAdapterSpec adapterSpec;
    Ostik::CreateServiceUserAgent(agent.GetPtr(), "/sdk", adapterSpec.userAgent);
    return adapterSpec;
}

int32_t ZundNamespace() {
    return Ostik::NamespaceTable::Get()->FindIndex("zund");
}

// The version that the service and this agent share: the negotiated one, or
// the current one when the service does not negotiate. Null when the service
// answers but no version can be chosen.
Ref<Ostik::Version> SelectVersion(Ostik::Soap::SoapStubAdapterSpec& spec) {
    Ref<Ostik::Version> current = Ostik::GetCurrentVersion(ZundNamespace(), false);
    spec.version = current.GetPtr();
    Ref<Ostik::SoapStubAdapter> probe;
    Ostik::Soap::CreateSoapStubAdapter(spec, probe);
    Ostik::NegotiationResult negotiated;
    try {
        negotiated = Ostik::NegotiateVersion(*probe, ZundNamespace(), CnxLogger());
    } catch (...) {
        probe->Reset();
        throw;
    }
    probe->Reset();
    if (negotiated.state == Ostik::NegotiationFailed) return nullptr;
    return negotiated.version ? negotiated.version : current;
}

// The namespace's default version in the registry's list, else its current one.
Ref<Ostik::Version> FixedVersion() {
    if (Ostik::VersionMap* map = Ostik::VersionMap::Get())
        if (Ostik::Version* fixed = map->FindNamespaceDefault("zund")) return fixed;
    return Ostik::GetCurrentVersion(ZundNamespace(), false);
}

void LoginOn(Ostik::StubAdapter* adapter, Zund::ServiceInstanceContent* content,
             std::string& userName, const std::string& password) {
    Ref<Zund::UserSession> session;
    SessionManagerOn(adapter, content)
        ->Login(userName, password, Quillet::Optional<std::string>(std::string()),
                session);
    if (session && !session->userName.empty()) userName = session->userName;
}

// The first child of a list, which the walk cannot do without.
MoRef* First(Ostik::DataArray<MoRef>* list) {
    if (!list || list->GetLength() == 0)
        throw Ostik::Fault::HostCommunication::Exception();
    return list->Get(0);
}

std::string Text(MoRef* reference) {
    return reference ? reference->GetId() : std::string("null");
}

}  // namespace

std::shared_ptr<LumdEndpoints> NetworkLumdEndpoints() {
    static const std::shared_ptr<LumdEndpoints> network = std::make_shared<NetworkEndpoints>();
    return network;
}

struct HalConnection::ListenerEntry {
    Ref<MoRef> filter;
    Ref<QelHalPropertyListener> listener;
};

struct HalConnection::State {
    explicit State(HalConnection& owner) : publisher(new QelTaskInfoPublisher(owner)) {}

    Ref<KvxMutex> connectLock{
        new KvxMutex("HalCnx::Connect", Brix::kHalCnxConnectLockRank)};
    Ref<KvxMutex> listenerLock{
        new KvxMutex("HalCnx:Listener", Brix::kHalCnxListenerLockRank)};
    std::string lumdHost = "localhost";
    int32_t lumdPort = 443;
    std::shared_ptr<LumdEndpoints> endpoints = NetworkLumdEndpoints();
    std::string adapterHost;
    int32_t adapterPort = -1;
    Ref<Ostik::SoapStubAdapter> stubAdapter;
    Ref<Ostik::Version> negotiatedVersion;
    std::array<Ref<MoRef>, static_cast<size_t>(HalCnx::Entry::Count)> directory;
    Ref<Zund::ServiceInstanceContent> serviceContent;
    Ref<Zund::InternalServiceInstanceContent> internalContent;
    std::mutex aboutLock;
    Ref<Zund::AboutInfo> aboutInfo;
    std::atomic<uint32_t> httpProxyPort{80};
    // The update chain, under listenerLock. Its collector and adapter are
    // its own copies, so the chain never asks for "HalCnx::Connect"; each
    // reset of the connection starts a new generation, and a wait issued
    // in an older one is ignored when it ends.
    std::list<ListenerEntry> listeners;
    bool updatesRunning = false;
    // Set and cleared under listenerLock, read without it: the chain makes
    // lumd calls under that lock, and a registration of a VM that asks
    // whether the chain runs must not wait behind a slow lumd.
    std::atomic<bool> listenersLoaded{false};
    std::string currentVersion;
    uint64_t chainGeneration = 0;
    bool firstSetDelivered = false;
    std::function<void()> loadedCallback;
    Ref<Ostik::SoapStubAdapter> chainAdapter;
    Ref<Ostik::Core::PropertyCollectorStub> chainCollector;
    std::atomic<int32_t> maxObjectUpdates{50};
    std::mutex hookLock;
    std::function<void()> waitCompletionHook;  // tests only
    const Ref<QelTaskInfoPublisher> publisher;
    std::mutex objectsLock;
    std::shared_ptr<const HalHostObjects> hostObjects;

    // The monitor.
    std::atomic<bool> connected{false};
    std::atomic<int32_t> failureCount{0};
    int64_t period = KvxConfig::GetLong(20, "qel.lumdMonitorPeriod") * 1000000;
    std::mutex reconnectLock;
    bool reconnectPending = false;

    // The connection state. hostConnectLock guards only whether a connect
    // is under way, whose host calls are made without it: outside the lock
    // order, as it is never held while another lock is taken.
    Ref<KvxMutex> hostConnectLock{new KvxMutex("QelInvtHost::connectLock", 0)};
    bool connecting = false;
    std::atomic<uint32_t> connectState{0};
    QelInvtHost::StateCallback stateCallback;

    // The answer watch, on the context's clock.
    std::shared_ptr<LumdCallWatch> watch;
    std::atomic<bool> answering{true};
    std::atomic<bool> probePending{false};
    std::function<void(bool)> answerCallback;
};

// The direct "/sdk" endpoint that the reverse proxy names; null when none.
Ref<Quillet::Http::ConnectionSpec> HalConnection::DirectEndpoint(Ostik::StubAdapter* adapter) {
    if (!_state->negotiatedVersion) return nullptr;
    try {
        Ref<Zund::InternalServiceInstanceContent> internal;
        ServiceInstanceOn(adapter)->RetrieveInternalContent(internal);
        if (!internal || !internal->proxyService)
            throw Ostik::Fault::HostCommunication::Exception();
        auto proxy =
            StubOn<Zund::ProxyServiceStub>(adapter, Zund::ProxyService::_GetStaticType(),
                                           internal->proxyService.GetPtr());
        Ref<Ostik::DataArray<Zund::ProxyService_::EndpointSpec>> endpoints;
        proxy->GetEndpointList(endpoints);
        for (size_t i = 0; endpoints && i < endpoints->GetLength(); ++i) {
            Zund::ProxyService_::EndpointSpec* endpoint = endpoints->Get(i);
            if (endpoint->serverNamespace != "/sdk") continue;
            Ref<Quillet::Http::ConnectionSpec> spec;
            if (auto* pipe =
                    dynamic_cast<Zund::ProxyService_::NamedPipeServiceSpec*>(endpoint)) {
                Quillet::Http::CreateNamedPipeConnectionSpec(pipe->pipeName, false, spec);
            } else if (auto* local = dynamic_cast<Zund::ProxyService_::LocalServiceSpec*>(
                           endpoint)) {
                std::shared_ptr<LumdEndpoints> endpoints;
                {
                    KvxMutex::Locker guard(*_state->connectLock);
                    endpoints = _state->endpoints;
                }
                spec = endpoints->Direct(local->port);
            } else {
                QUILLET_LOG(CnxLogger(), Level::Error,
                            "lumd zund service has unsupported service spec");
            }
            return spec;
        }
        QUILLET_LOG(CnxLogger(), Level::Error, "Couldn't find sdk service");
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(CnxLogger(), Level::Error, "Failed to retrieve sdk service spec: %1",
                    e);
    }
    return nullptr;
}


// Ends the update chain's generation: a wait of it that ends from now on
// is ignored. Takes the listener lock.
void HalConnection::EndChain() {
    State& cnx = *_state;
    KvxMutex::Locker guard(*cnx.listenerLock);
    ++cnx.chainGeneration;
    cnx.firstSetDelivered = false;
    cnx.updatesRunning = false;
    cnx.listenersLoaded = false;
    cnx.currentVersion.clear();
    cnx.chainAdapter = nullptr;
    cnx.chainCollector = nullptr;
    for (ListenerEntry& entry : cnx.listeners) entry.filter = nullptr;
}

void HalConnection::CreateFilterLocked(ListenerEntry& entry) {
    try {
        Ref<Q::FilterSpec> spec = entry.listener->GetFilterSpec();
        Ref<MoRef> filter;
        if (!_state->chainCollector) throw Ostik::Fault::HostNotReachable::Exception();
        _state->chainCollector->CreateFilter(spec.GetPtr(),
                                           entry.listener->WantsPartialUpdates(), filter);
        entry.filter = filter;
    } catch (const Ostik::Core::InvalidProperty::Exception& e) {
        QUILLET_LOG(CnxLogger(), Level::Error,
                    "caught InvalidProperty::Exception for %1 - filter creation failed",
                    e.GetFault()->name);
        entry.filter = nullptr;
    }
}

// With the listener lock held.
void HalConnection::StartUpdatesLocked(bool force) {
    State& cnx = *_state;
    if (cnx.updatesRunning || cnx.listeners.empty() || !(cnx.listenersLoaded || force))
        return;
    for (ListenerEntry& entry : cnx.listeners) CreateFilterLocked(entry);
    cnx.updatesRunning = true;
    IssueWaitLocked();
}

void HalConnection::DispatchLocked(Q::UpdateSet* set) {
    State& cnx = *_state;
    cnx.currentVersion = set->version;
    std::list<Ref<Q::FilterUpdate>> remaining;
    for (size_t i = 0; i < set->GetFilterSet()->GetLength(); ++i)
        remaining.emplace_back(set->GetFilterSet()->Get(i));
    for (ListenerEntry& entry : cnx.listeners) {
        if (!entry.filter) continue;
        for (auto it = remaining.begin(); it != remaining.end(); ++it) {
            if (!(*it)->filter || (*it)->filter->GetId() != entry.filter->GetId())
                continue;
            Ostik::DataArray<Q::ObjectUpdate>* objects = (*it)->GetObjectSet();
            if (objects && objects->GetLength() > 0)
                entry.listener->HandleUpdates(objects);
            remaining.erase(it);
            break;
        }
    }
    for (const Ref<Q::FilterUpdate>& left : remaining) {
        Ostik::DataArray<Q::ObjectUpdate>* objects = left->GetObjectSet();
        if (objects && objects->GetLength() > 0) cnx.publisher->HandleUpdates(objects);
    }
}

void HalConnection::OnWaitDone(uint64_t generation, Quillet::Exception* error, Ostik::Any* result) {
    State& cnx = *_state;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(cnx.hookLock);
        hook = cnx.waitCompletionHook;
    }
    if (hook) hook();
    std::string failure;
    {
        KvxMutex::Locker guard(*cnx.listenerLock);
        if (generation != cnx.chainGeneration) {
            // Its connection was reset (which may have ended it): that was
            // handled, and whatever it carries belongs to no current filter.
            QUILLET_LOG(CnxLogger(), Level::Verbose,
                        "Wait of a dropped connection ended: %1",
                        error ? error->what() : "with updates");
            return;
        }
        if (error) {
            failure = error->what();
        } else {
            try {
                if (auto* set = dynamic_cast<Q::UpdateSet*>(result)) {
                    DispatchLocked(set);
                    // A truncated first set goes on in the next ones.
                    if (!cnx.firstSetDelivered && set->truncated != 1) {
                        cnx.firstSetDelivered = true;
                        if (cnx.loadedCallback) cnx.loadedCallback();
                    }
                }
                if (cnx.updatesRunning && !cnx.listeners.empty())
                    IssueWaitLocked();
                else
                    cnx.updatesRunning = false;
                return;
            } catch (const std::exception& e) {
                // Without a next wait nothing would ever end this connection:
                // it ends here as after a failed wait, so that the reconnection
                // makes new filters and its first set is a full one.
                failure = e.what();
            }
        }
        cnx.updatesRunning = false;
    }
    QUILLET_LOG(CnxLogger(), Level::Error, "Error calling WaitForUpdates: %1", failure);
    SetLumdConnected(false);
    OnDisconnect();
    ScheduleReconnect();
}

// With the listener lock held.
void HalConnection::IssueWaitLocked() {
    State& cnx = *_state;
    if (!cnx.chainCollector) throw Ostik::Fault::HostNotReachable::Exception();
    Ref<Q::WaitOptions> options(new Q::WaitOptions());
    options->maxObjectUpdates = cnx.maxObjectUpdates.load();
    QUILLET_LOG(CnxLogger(), Level::Trivia, "MaxObjectUpdates from WFU = %1",
                cnx.maxObjectUpdates.load());
    std::vector<Ref<Ostik::Any>> arguments;
    if (cnx.currentVersion.empty())
        arguments.emplace_back(nullptr);
    else
        arguments.emplace_back(Ostik::Primitive<std::string>::Create(cnx.currentVersion));
    arguments.emplace_back(options.GetPtr());
    const Ostik::ManagedMethod* method =
        Ostik::AsManagedObjectType(Ostik::Core::PropertyCollector::_GetStaticType())
            ->FindMember("waitForUpdatesEx");
    if (!method) throw Ostik::Fault::HostCommunication::Exception();
    const uint64_t generation = cnx.chainGeneration;
    Ref<Quillet::System::ScheduledItem> item;
    cnx.chainCollector->InvokeMethodAsync(
        *method, arguments,
        [self = Ref<HalConnection>(this), generation](Quillet::System::ScheduledItem*,
                                                      Quillet::Exception* error,
                                                      Ostik::Any* result) {
            self->OnWaitDone(generation, error, result);
        },
        item);
}


Quillet::Service::Logger* HalCnxLogger() {
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "HalCnx");
        return made;
    }();
    return logger;
}

Quillet::Service::Logger* HalLogger() {
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "Hal");
        return made;
    }();
    return logger;
}

HalConnection::HalConnection(Ref<Brix::AgentContext> context)
    : _context(std::move(context)), _state(new State(*this)) {
    _state->watch = std::make_shared<LumdCallWatch>(
        [context = _context] { return context->MonotonicUs(); });
    CnxLogger();
}

HalConnection::~HalConnection() = default;

void HalConnection::SetEndpoints(std::shared_ptr<LumdEndpoints> endpoints) {
    KvxMutex::Locker guard(*_state->connectLock);
    _state->endpoints = endpoints ? std::move(endpoints) : NetworkLumdEndpoints();
}

KvxScheduler& HalConnection::Timers() {
    return _context->Timers();
}

QelTaskInfoPublisher* HalConnection::GetPublisher() {
    return _state->publisher.GetPtr();
}

Ref<MoRef>& HalConnection::Slot(Entry entry) {
    return _state->directory[static_cast<size_t>(entry)];
}

Ref<Ostik::SoapStubAdapter> HalConnection::RequireAdapter() {
    Ref<Ostik::SoapStubAdapter> adapter;
    if (!GetStubAdapter(adapter)) throw Ostik::Fault::HostNotReachable::Exception();
    return adapter;
}

Ref<MoRef> HalConnection::RetypeReference(const Ostik::Type* type, MoRef* reference) {
    const Ostik::ManagedObjectType* managed = Ostik::AsManagedObjectType(type);
    if (!reference || !managed) throw Ostik::Fault::HostCommunication::Exception();
    return MoRef::Create(managed, reference->GetId());
}

bool HalConnection::CreateStubAdapter(Quillet::Http::ConnectionSpec* given,
                               Ref<Ostik::SoapStubAdapter>& out) {
    State& cnx = *_state;
    Ref<Quillet::Http::ConnectionSpec> spec = given;
    if (!spec) {
        std::string host;
        int32_t port;
        std::shared_ptr<LumdEndpoints> endpoints;
        Ref<Ostik::SoapStubAdapter> replaced;
        {
            KvxMutex::Locker guard(*cnx.connectLock);
            if (cnx.stubAdapter && cnx.adapterHost == cnx.lumdHost &&
                cnx.adapterPort == cnx.lumdPort) {
                out = cnx.stubAdapter;
                return true;
            }
            replaced = std::move(cnx.stubAdapter);
            cnx.stubAdapter = nullptr;
            cnx.adapterHost = host = cnx.lumdHost;
            cnx.adapterPort = port = cnx.lumdPort;
            endpoints = cnx.endpoints;
        }
        if (replaced) {
            EndChain();
            replaced->Reset();
        }
        QUILLET_LOG(CnxLogger(), Level::Verbose, "Creating temporary connect spec: %1:%2",
                    host, port);
        spec = endpoints->Sdk(host, port);
    }
    Ostik::Soap::SoapStubAdapterSpec adapterSpec = ServiceSpecFor(spec.GetPtr());
    Ref<Ostik::Version> version;
    Ref<Ostik::SoapStubAdapter> adapter;
    try {
        version = SelectVersion(adapterSpec);
        if (!version) {
            QUILLET_LOG(CnxLogger(), Level::Warning,
                        "Could not select  version for connecting to lumd");
            return false;
        }
        adapterSpec.version = version.GetPtr();
        Ref<Ostik::SoapStubAdapter> soap;
        Ostik::Soap::CreateSoapStubAdapter(adapterSpec, soap);
        adapter = new QelClientAdapter(soap.GetPtr(), _state->watch);
    } catch (const Quillet::Ssl::SSLVerifyException& e) {
        QUILLET_LOG(CnxLogger(), Level::Warning,
                    "Failed to negotiate version, SSL connection failed: %1", e);
        return false;
    } catch (const Quillet::InvalidArgumentException&) {
        QUILLET_LOG(CnxLogger(), Level::Warning,
                    "Could not select  version for connecting to lumd");
        return false;
    }
    KvxMutex::Locker guard(*cnx.connectLock);
    cnx.negotiatedVersion = version;
    cnx.stubAdapter = adapter;
    out = adapter;
    return true;
}

bool HalConnection::GetStubAdapter(Ref<Ostik::SoapStubAdapter>& out) {
    State& cnx = *_state;
    KvxMutex::Locker guard(*cnx.connectLock);
    out = cnx.stubAdapter;
    return static_cast<bool>(out);
}

Ref<MoRef> HalConnection::GetEntry(Entry entry) {
    KvxMutex::Locker guard(*_state->connectLock);
    return Slot(entry);
}

Ref<Zund::ServiceInstanceContent> HalConnection::GetServiceContent() {
    KvxMutex::Locker guard(*_state->connectLock);
    return _state->serviceContent;
}

bool HalCnx::AcquireLocalTicket(Zund::SessionManager* sessionManager,
                                std::string& userName, std::string& ticket) {
    try {
        Ref<Zund::SessionManager_::LocalTicket> local;
        sessionManager->AcquireLocalTicket(userName, local);
        if (!local) throw Ostik::Fault::HostCommunication::Exception();
        const int fd = ::open(local->passwordFilePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            QUILLET_LOG(CnxLogger(), Level::Error,
                        "Failed to get a local ticket for %1: %2", userName,
                        std::string(std::strerror(errno)));
            return false;
        }
        char buffer[kTicketLimit];
        size_t length = 0;
        while (length < kTicketLimit) {
            const ssize_t n = ::read(fd, buffer + length, kTicketLimit - length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            length += static_cast<size_t>(n);
        }
        ::close(fd);
        if (length == 0) {
            QUILLET_LOG(CnxLogger(), Level::Error, "Empty ticket file: %1",
                        local->passwordFilePath);
            return false;
        }
        ticket.assign(buffer, length);
        ::explicit_bzero(buffer, sizeof buffer);
        userName = local->userName;
        return true;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(CnxLogger(), Level::Error, "Failed to get a local ticket for %1: %2",
                    userName, e);
        return false;
    }
}

bool HalConnection::Login() {
    Ref<Ostik::SoapStubAdapter> adapter;
    if (!CreateStubAdapter(nullptr, adapter)) return false;
    std::string userName = kLocalTicketUser;
    std::string ticket;
    try {
        const bool bypassProxy = KvxConfig::GetBool(true, "qel.LumdCnxBypassProxy");
        Ref<Zund::ServiceInstanceContent> content;
        ServiceInstanceOn(adapter.GetPtr())->RetrieveServiceContent(content);
        auto sessions = SessionManagerOn(adapter.GetPtr(), content.GetPtr());
        QUILLET_LOG(CnxLogger(), Level::Verbose, "Logging in with local ticket for %1",
                    userName);
        if (!HalCnx::AcquireLocalTicket(sessions.GetPtr(), userName, ticket)) return false;
        if (bypassProxy) {
            LoginOn(adapter.GetPtr(), content.GetPtr(), userName, ticket);
            Ref<Quillet::Http::ConnectionSpec> direct = DirectEndpoint(adapter.GetPtr());
            sessions->Logout();
            if (!CreateStubAdapter(direct.GetPtr(), adapter)) return false;
            ServiceInstanceOn(adapter.GetPtr())->RetrieveServiceContent(content);
            sessions = SessionManagerOn(adapter.GetPtr(), content.GetPtr());
            userName = kLocalTicketUser;
            if (!HalCnx::AcquireLocalTicket(sessions.GetPtr(), userName, ticket)) return false;
        }
        LoginOn(adapter.GetPtr(), content.GetPtr(), userName, ticket);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(CnxLogger(), Level::Error, "Connection error %1", e);
        return false;
    }
    return LoadServiceContent();
}

bool HalConnection::LoadServiceContent() {
    State& cnx = *_state;
    Quillet::Service::Logger* log = CnxLogger();
    auto Found = [this](Entry entry, MoRef* reference) { Slot(entry) = reference; };
    try {
        Ref<Ostik::SoapStubAdapter> adapter = RequireAdapter();
        Ostik::StubAdapter* a = adapter.GetPtr();
        Ref<Zund::ServiceInstanceStub> instance = ServiceInstanceOn(a);
        Found(Entry::ServiceInstance, instance->GetMoRef());
        QUILLET_LOG(log, Level::Verbose, "Found service instance %1",
                    Text(instance->GetMoRef()));
        Ref<Zund::ServiceInstanceContent> content;
        instance->RetrieveServiceContent(content);
        if (!content) throw Ostik::Fault::HostCommunication::Exception();
        {
            KvxMutex::Locker guard(*cnx.connectLock);
            cnx.serviceContent = content;
        }
        QUILLET_LOG(log, Level::Verbose, "Retrieved service content");
        Ref<Zund::InternalServiceInstanceContent> internal;
        instance->RetrieveInternalContent(internal);
        {
            KvxMutex::Locker guard(*cnx.connectLock);
            cnx.internalContent = internal;
        }
        QUILLET_LOG(log, Level::Verbose, "Retrieved internal service content");
        Found(Entry::SessionManager, content->sessionManager.GetPtr());
        QUILLET_LOG(log, Level::Verbose, "Found session manager %1",
                    Text(content->sessionManager.GetPtr()));
        Found(Entry::PerfManager, content->perfManager.GetPtr());
        QUILLET_LOG(log, Level::Verbose, "Found perf manager %1",
                    Text(content->perfManager.GetPtr()));
        if (!content->rootFolder) throw Ostik::Fault::HostCommunication::Exception();
        QUILLET_LOG(log, Level::Verbose, "Found root folder %1",
                    Text(content->rootFolder.GetPtr()));
        Ref<Ostik::DataArray<MoRef>> children;
        StubOn<Zund::FolderStub>(a, Zund::Folder::_GetStaticType(),
                                 content->rootFolder.GetPtr())
            ->GetChildEntity(children);
        Ref<MoRef> datacenterRef = First(children.GetPtr());
        Found(Entry::Datacenter, datacenterRef.GetPtr());
        QUILLET_LOG(log, Level::Verbose, "Found data center %1",
                    Text(datacenterRef.GetPtr()));
        auto datacenter = StubOn<Zund::DatacenterStub>(
            a, Zund::Datacenter::_GetStaticType(), datacenterRef.GetPtr());
        Ref<MoRef> vmFolder, hostFolder;
        datacenter->GetVmFolder(vmFolder);
        Found(Entry::VmFolder, vmFolder.GetPtr());
        QUILLET_LOG(log, Level::Verbose, "Found vm folder %1", Text(vmFolder.GetPtr()));
        datacenter->GetHostFolder(hostFolder);
        if (!hostFolder) throw Ostik::Fault::HostCommunication::Exception();
        QUILLET_LOG(log, Level::Verbose, "Found host folder %1",
                    Text(hostFolder.GetPtr()));
        StubOn<Zund::FolderStub>(a, Zund::Folder::_GetStaticType(), hostFolder.GetPtr())
            ->GetChildEntity(children);
        Ref<MoRef> computeRef = First(children.GetPtr());
        Found(Entry::ComputeResource, computeRef.GetPtr());
        QUILLET_LOG(log, Level::Verbose, "Found compute resource %1",
                    Text(computeRef.GetPtr()));
        auto compute = StubOn<Zund::ComputeResourceStub>(
            a, Zund::ComputeResource::_GetStaticType(), computeRef.GetPtr());
        Ref<MoRef> pool;
        compute->GetResourcePool(pool);
        Found(Entry::ResourcePool, pool.GetPtr());
        QUILLET_LOG(log, Level::Verbose, "Found resource pool %1", Text(pool.GetPtr()));
        compute->GetHost(children);
        Ref<MoRef> hostRef = First(children.GetPtr());
        Found(Entry::HostSystem, hostRef.GetPtr());
        QUILLET_LOG(log, Level::Verbose, "Found host system %1", Text(hostRef.GetPtr()));
        auto host = StubOn<Zund::HostSystemStub>(a, Zund::HostSystem::_GetStaticType(),
                                                 hostRef.GetPtr());
        Ref<Zund::Host::ConfigManager> config;
        host->GetConfigManager(config);
        if (!config) throw Ostik::Fault::HostCommunication::Exception();
        QUILLET_LOG(log, Level::Verbose, "Retrieved config manager");
        const struct {
            Entry entry;
            MoRef* reference;
            const char* message;
        } systems[] = {
            {Entry::FirewallSystem, config->firewallSystem.GetPtr(),
             "Found firewall system"},
            {Entry::FirmwareSystem, config->firmwareSystem.GetPtr(),
             "Found firmware system"},
            {Entry::ServiceSystem, config->serviceSystem.GetPtr(),
             "Found service system"},
            {Entry::DatastoreSystem, config->datastoreSystem.GetPtr(),
             "Found datastore system"},
            {Entry::NetworkSystem, config->networkSystem.GetPtr(), "Found network system"},
        };
        for (const auto& system : systems) {
            if (!system.reference) continue;
            Found(system.entry, system.reference);
            QUILLET_LOG(log, Level::Verbose, system.message);
        }
        Found(Entry::MemoryManager, config->memoryManager.GetPtr());
        QUILLET_LOG(log, Level::Verbose, "Found memory manager system %1",
                    Text(config->memoryManager.GetPtr()));
        Ref<Zund::Host::InternalConfigManager> internalConfig;
        host->RetrieveInternalConfigManager(internalConfig);
        if (internalConfig) {
            QUILLET_LOG(log, Level::Verbose, "Retrieved internal config manager");
            Found(Entry::SystemDebugManager, internalConfig->systemDebugManager.GetPtr());
            QUILLET_LOG(log, Level::Verbose,
                        internalConfig->systemDebugManager
                            ? "Set SystemDebugManager"
                            : "Failed to retrieve SystemDebugManager");
        } else {
            QUILLET_LOG(log, Level::Verbose,
                        "Failed to retrieve internal config manager");
            QUILLET_LOG(log, Level::Verbose, "No system debug manager found.");
        }
        Found(Entry::ServiceManager,
              internal ? internal->serviceManager.GetPtr() : nullptr);
        if (Slot(Entry::ServiceManager))
            QUILLET_LOG(log, Level::Verbose, "Found service manager %1",
                        Text(Slot(Entry::ServiceManager).GetPtr()));
        else
            QUILLET_LOG(log, Level::Verbose, "No service manager found.");
        Found(Entry::FtManager, internal ? internal->ftManager.GetPtr() : nullptr);
        QUILLET_LOG(log, Level::Verbose,
                    Slot(Entry::FtManager) ? "[HalCnx] Retrieved fault tolerant manager"
                                           : "No fault tolerant manager found.");
        {
            std::lock_guard<std::mutex> guard(cnx.aboutLock);
            cnx.aboutInfo = content->about;
        }
        if (!content->about)
            QUILLET_LOG(log, Level::Warning, "No product information found.");
        Found(
            Entry::DvsManager,
            internal ? internal->hostDistributedVirtualSwitchManager.GetPtr() : nullptr);
        QUILLET_LOG(log, Level::Verbose,
                    Slot(Entry::DvsManager) ? "Retrieved Host Dvs manager"
                                            : "No Host Dvs manager found.");
        if (internal && internal->proxyService) {
            Found(Entry::ProxyService, internal->proxyService.GetPtr());
            QUILLET_LOG(log, Level::Verbose, "Retrieved proxy service");
            const int32_t port =
                StubOn<Zund::ProxyServiceStub>(a, Zund::ProxyService::_GetStaticType(),
                                               internal->proxyService.GetPtr())
                    ->GetHttpPort();
            cnx.httpProxyPort = static_cast<uint32_t>(port);
            QUILLET_LOG(log, Level::Verbose, "Http proxy port: %1", port);
        } else {
            QUILLET_LOG(log, Level::Verbose, "No proxy service found");
        }
        if (internal && internal->vmMetadataManager) {
            Found(Entry::VmMetadataManager, internal->vmMetadataManager.GetPtr());
            QUILLET_LOG(log, Level::Verbose, "Retrieved Vm Metadata manager");
        }
    } catch (const Ostik::Fault::SecurityError::Exception&) {
        QUILLET_LOG(log, Level::Error,
                    "Qel credentials are insufficient to control this host");
        return false;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(log, Level::Error, "Qel unable to communicate with this host: %1", e);
        return false;
    }
    return true;
}

void HalConnection::Disconnected() {
    if (QelTaskInfoPublisher* publisher = _state->publisher.GetPtr())
        UnregisterListener(publisher);
    else
        QUILLET_LOG(CnxLogger(), Level::Error, "Disconnected] Unexpected nullptr value for _publisher");
    Reset();
}

// The chain first, so that the waits that the adapter's reset ends are
// already of an old generation; the two locks are never held together, as
// the chain's listeners call lumd under theirs.
void HalConnection::Reset() {
    State& cnx = *_state;
    EndChain();
    Ref<Ostik::SoapStubAdapter> adapter;
    {
        KvxMutex::Locker guard(*cnx.connectLock);
        adapter = std::move(cnx.stubAdapter);
        cnx.stubAdapter = nullptr;
        for (Ref<MoRef>& entry : cnx.directory) entry = nullptr;
        cnx.serviceContent = nullptr;
        cnx.internalContent = nullptr;
        cnx.adapterPort = -1;
        cnx.negotiatedVersion = nullptr;
    }
    if (adapter) adapter->Reset();
    // The calls of the adapter that went are no longer waited for.
    cnx.watch->Clear();
}

bool HalConnection::Authenticate(const std::string& userName, const std::string& password,
                          int32_t port, bool& isAdministrator) {
    isAdministrator = false;
    State& cnx = *_state;
    std::string host;
    std::shared_ptr<LumdEndpoints> endpoints;
    {
        KvxMutex::Locker guard(*cnx.connectLock);
        host = cnx.lumdHost;
        endpoints = cnx.endpoints;
    }
    Ref<Quillet::Http::ConnectionSpec> spec = endpoints->Sdk(host, port);
    Ostik::Soap::SoapStubAdapterSpec adapterSpec = ServiceSpecFor(spec.GetPtr());
    Ref<Ostik::Version> version;
    try {
        version = SelectVersion(adapterSpec);
    } catch (const Quillet::InvalidArgumentException&) {
        QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                    "Version selection failed");
        return false;
    }
    // A service that answers no usable version still takes the login in the
    // namespace's default version of the registry's list.
    if (!version) version = FixedVersion();
    if (!version) {
        QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Error,
                    "Version selection failed");
        return false;
    }
    adapterSpec.version = version.GetPtr();
    Ref<Ostik::SoapStubAdapter> adapter;
    Ostik::Soap::CreateSoapStubAdapter(adapterSpec, adapter);
    try {
        Ref<Zund::ServiceInstanceContent> content;
        ServiceInstanceOn(adapter.GetPtr())->RetrieveServiceContent(content);
        std::string name = userName;
        LoginOn(adapter.GetPtr(), content.GetPtr(), name, password);
        Ref<Ostik::Array<int32_t>> roles;
        StubOn<Zund::FolderStub>(adapter.GetPtr(), Zund::Folder::_GetStaticType(),
                                 content->rootFolder.GetPtr())
            ->GetEffectiveRole(roles);
        for (size_t i = 0; roles && i < roles->elements.size(); ++i)
            if (roles->elements[i] == -1) isAdministrator = true;
        SessionManagerOn(adapter.GetPtr(), content.GetPtr())->Logout();
    } catch (...) {
        adapter->Reset();
        throw;
    }
    adapter->Reset();
    {
        KvxMutex::Locker guard(*cnx.connectLock);
        cnx.lumdPort = port;
    }
    QUILLET_LOG(CnxLogger(), Level::Verbose, "Authenticate succeeded: userName=%1",
                userName);
    return true;
}

Ref<Ostik::Version> HalConnection::GetNegotiatedVersion() {
    KvxMutex::Locker guard(*_state->connectLock);
    return _state->negotiatedVersion;
}

uint32_t HalConnection::GetHttpProxyPort() {
    return _state->httpProxyPort;
}

Ref<Zund::AboutInfo> HalConnection::GetAboutInfo() {
    std::lock_guard<std::mutex> guard(_state->aboutLock);
    return _state->aboutInfo;
}

void HalConnection::RegisterListener(QelHalPropertyListener* listener) {
    State& cnx = *_state;
    KvxMutex::Locker guard(*cnx.listenerLock);
    cnx.listeners.push_back({nullptr, listener});
    if (cnx.updatesRunning)
        CreateFilterLocked(cnx.listeners.back());
    else
        StartUpdatesLocked(false);
}

void HalConnection::UnregisterListener(QelHalPropertyListener* listener) {
    State& cnx = *_state;
    KvxMutex::Locker guard(*cnx.listenerLock);
    for (auto it = cnx.listeners.begin(); it != cnx.listeners.end();) {
        if (it->listener.GetPtr() != listener) {
            ++it;
            continue;
        }
        if (IsLumdConnected() && it->filter && cnx.chainAdapter) {
            try {
                StubOn<Q::FilterStub>(cnx.chainAdapter.GetPtr(), Q::Filter::_GetStaticType(),
                                      it->filter.GetPtr())
                    ->DestroyPropertyFilter();
            } catch (const Quillet::Exception&) {
                QUILLET_LOG(CnxLogger(), Level::Error,
                            "Failed to destroy filter %1 on unregistering listener",
                            Text(it->filter.GetPtr()));
            }
        }
        it = cnx.listeners.erase(it);
    }
}

void HalCnx::UpdateProxyEndpoints(Zund::ProxyServiceStub* proxy) {
    Ref<Ostik::DataArray<Zund::ProxyService_::EndpointSpec>> existing;
    proxy->GetEndpointList(existing);
    Ref<Ostik::DataArray<Zund::ProxyService_::EndpointSpec>> wanted =
        Brix::GetAgentProxyEndpoints();
    for (size_t i = 0; i < wanted->GetLength(); ++i) {
        Zund::ProxyService_::EndpointSpec* endpoint = wanted->Get(i);
        Zund::ProxyService_::EndpointSpec* current = nullptr;
        for (size_t j = 0; existing && j < existing->GetLength(); ++j) {
            Zund::ProxyService_::EndpointSpec* entry = existing->Get(j);
            if (entry && entry->serverNamespace == endpoint->serverNamespace) {
                current = entry;
                break;
            }
        }
        if (current && Ostik::AreEqualStrict(current, endpoint)) continue;
        if (current) {
            QUILLET_LOG(CnxLogger(), Level::Verbose, "Updating proxy endpoint for %1",
                        endpoint->serverNamespace);
            proxy->RemoveEndpoint(current);
        }
        proxy->AddEndpoint(endpoint);
    }
}

bool HalConnection::StartListener() {
    State& cnx = *_state;
    {
        KvxMutex::Locker guard(*cnx.listenerLock);
        if (cnx.listenersLoaded) return true;
    }
    if (Ref<MoRef> proxy = GetEntry(Entry::ProxyService)) {
        // The proxy's list serves other clients; the chain does not wait on it.
        try {
            HalCnx::UpdateProxyEndpoints(
                GetStub<Zund::ProxyServiceStub>(Zund::ProxyService::_GetStaticType(),
                                                proxy.GetPtr())
                    .GetPtr());
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(CnxLogger(), Level::Error, "Failed to update proxy endpoints: %1",
                        e);
        }
    }
    if (!cnx.publisher) {
        QUILLET_LOG(CnxLogger(), Level::Error, "Unexpected nullptr value for _publisher");
        return false;
    }
    Ref<Ostik::SoapStubAdapter> adapter;
    if (!GetStubAdapter(adapter)) {
        QUILLET_LOG(CnxLogger(), Level::Error,
                    "Unexpected nullptr value for clientAdapter");
        return false;
    }
    Ref<Ostik::Core::PropertyCollectorStub> collector;
    try {
        collector = GetPropertyCollector();
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(CnxLogger(), Level::Error,
                    "Error starting property collector listener: %1", e);
        return false;
    }
    {
        KvxMutex::Locker guard(*cnx.listenerLock);
        cnx.chainAdapter = adapter;
        cnx.chainCollector = collector;
    }
    RegisterListener(cnx.publisher.GetPtr());
    if (Ref<MoRef> services = GetEntry(Entry::ServiceSystem)) {
        try {
            GetStub<Zund::Host::ServiceSystemStub>(
                Zund::Host::ServiceSystem::_GetStaticType(), services.GetPtr())
                ->RefreshServices();
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(CnxLogger(), Level::Warning, "Failed to refresh services: %1", e);
        }
    }
    KvxMutex::Locker guard(*cnx.listenerLock);
    try {
        StartUpdatesLocked(true);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(CnxLogger(), Level::Error,
                    "Error starting property collector listener: %1", e);
        return false;
    }
    cnx.listenersLoaded = true;
    return true;
}

bool HalConnection::IsUpdateChainStarted() {
    return _state->listenersLoaded;
}

void HalConnection::StopUpdates() {
    KvxMutex::Locker guard(*_state->listenerLock);
    _state->updatesRunning = false;
}

Ref<Ostik::Core::PropertyCollectorStub> HalConnection::GetPropertyCollector() {
    Ref<Zund::ServiceInstanceContent> content = GetServiceContent();
    if (!content || !content->propertyCollector)
        throw Ostik::Fault::HostCommunication::Exception();
    return GetStub<Ostik::Core::PropertyCollectorStub>(
        Ostik::Core::PropertyCollector::_GetStaticType(),
        content->propertyCollector.GetPtr());
}

void HalConnection::SetMaxObjectUpdates(int32_t value) {
    _state->maxObjectUpdates = value;
}

void HalConnection::SetWaitCompletionHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(_state->hookLock);
    _state->waitCompletionHook = std::move(hook);
}

void HalConnection::MonitorConnect() {
    State& cnx = *_state;
    try {
        Ref<Ostik::SoapStubAdapter> adapter;
        if (CreateStubAdapter(nullptr, adapter)) {
            Ref<Zund::ServiceInstanceContent> content;
            ServiceInstanceOn(adapter.GetPtr())->RetrieveServiceContent(content);
            QUILLET_LOG(CnxLogger(), Level::Verbose, "Connecting to lumd");
            if (Connect()) SetLumdConnected(true);
        }
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(CnxLogger(), Level::Info, "Failed to ping lumd: %1", e);
    }
    if (cnx.connected) {
        cnx.failureCount = 0;
        TempenSupport::Close();
        return;
    }
    // From the third failure in a row the VMs are followed without lumd.
    if (++cnx.failureCount == 3 && TempenSupport::IsEnabled())
        _context->Timers().RunNamedWorkItem(
            "TempenInit", [self = Ref<HalConnection>(this)] { TempenSupport::Init(*self); });
    ScheduleReconnect();
}

void HalConnection::ScheduleReconnect() {
    State& cnx = *_state;
    QUILLET_LOG(CnxLogger(), Level::Verbose,
                "Scheduling a reconnection to lumd in %1 seconds", cnx.period / 1000000);
    std::lock_guard<std::mutex> guard(cnx.reconnectLock);
    if (cnx.reconnectPending) return;
    cnx.reconnectPending = true;
    // The timer holds the connection until it fires.
    _context->Timers().ScheduleTimer(
        [self = Ref<HalConnection>(this)] {
            {
                std::lock_guard<std::mutex> inner(self->_state->reconnectLock);
                self->_state->reconnectPending = false;
            }
            self->MonitorConnect();
        },
        cnx.period);
}

bool HalConnection::IsLumdConnected() {
    return _state->connected.load();
}

void HalConnection::SetLumdConnected(bool connected) {
    _state->connected.store(connected);
}

int32_t HalConnection::GetFailureCount() {
    return _state->failureCount;
}

int64_t HalConnection::GetPeriodUs() {
    return _state->period;
}

void HalConnection::Start(QelInvtHost::StateCallback callback) {
    _state->stateCallback = std::move(callback);
    if (_state->answerCallback) ScheduleAnswerCheck();
    MonitorConnect();
}

void HalConnection::SetAnswerCallback(std::function<void(bool answering)> callback) {
    _state->answerCallback = std::move(callback);
}

void HalConnection::SetLoadedCallback(std::function<void()> callback) {
    _state->loadedCallback = std::move(callback);
}

bool HalConnection::IsLumdAnswering() {
    return _state->answering.load();
}

namespace {
// How often the watch is read and a probe sent: a few reads within the bound.
constexpr int64_t kAnswerCheckUs = 5'000'000;
}  // namespace

void HalConnection::ScheduleAnswerCheck() {
    // The timer keeps only a link: the checks end with the connection.
    Ref<Quillet::WeakLink> link;
    GetWeakLink(link);
    _context->Timers().ScheduleTimer(
        [link] {
            Ref<HalConnection> self;
            if (link->ResolveAs(self)) self->CheckAnswers();
        },
        kAnswerCheckUs);
}

void HalConnection::CheckAnswers() {
    State& cnx = *_state;
    const bool answering = cnx.watch->Answering();
    if (answering != cnx.answering.exchange(answering)) {
        if (answering) {
            QUILLET_LOG(HalLogger(), Level::Info, "lumd answers its calls again");
        } else {
            QUILLET_LOG(HalLogger(), Level::Warning,
                        "lumd has not answered a call for %1 seconds",
                        cnx.watch->LongestWaitUs() / 1000000);
        }
        cnx.answerCallback(answering);
    }
    if (IsConnected() && !cnx.probePending.exchange(true)) {
        _context->Timers().RunNamedWorkItem("LumdAnswerProbe", [self = Ref<HalConnection>(
                                                                    this)] {
            try {
                Ref<Ostik::SoapStubAdapter> adapter;
                if (self->GetStubAdapter(adapter)) {
                    Ref<Zund::ServiceInstanceContent> content;
                    ServiceInstanceOn(adapter.GetPtr())->RetrieveServiceContent(content);
                }
            } catch (const Quillet::Exception&) {
                // A failed call is an answer; the connection's own handling
                // deals with it.
            }
            self->_state->probePending = false;
        });
    }
    ScheduleAnswerCheck();
}

// One connect at a time. Its host calls wait through the agent's
// scheduler, which on a simulated one parks the run and runs the others on
// the same thread: a lock held across them would stop that thread at the
// next run that takes it. A second connect therefore waits for the first
// through that scheduler, and the connect lock is held only to mark one
// under way.
bool HalConnection::Connect() {
    State& host = *_state;
    {
        KvxMutex::Locker hold(*host.hostConnectLock);
        _context->Timers().WaitFor(*host.hostConnectLock, KvxScheduler::kNoTimeoutUs,
                                   [&host] { return !host.connecting; });
        host.connecting = true;
    }
    struct Done {
        State& host;
        ~Done() {
            KvxMutex::Locker hold(*host.hostConnectLock);
            host.connecting = false;
            host.hostConnectLock->NotifyAll();
        }
    } done{host};
    if (IsConnected()) return true;
    if (!Login()) return false;
    SetConnectState(ConnectState::Connected);
    if (!StartListener()) {
        QUILLET_LOG(HalLogger(), Level::Error, "Could not load data from lumd");
        try {
            OnDisconnect();
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(HalLogger(), Level::Error, "Error while disconnect: %1", e);
        }
        return false;
    }
    return true;
}

void HalConnection::OnDisconnect() {
    Disconnected();
    SetConnectState(ConnectState::NotConnected);
    QUILLET_LOG(HalLogger(), Level::Error, "Lost the connection to lumd");
}

// Listeners hear of each transition once: a disconnection seen by two paths
// (a failed wait and a failed start of the chain) is one change.
void HalConnection::SetConnectState(ConnectState state) {
    State& host = *_state;
    const uint32_t previous = host.connectState.exchange(static_cast<uint32_t>(state));
    if (previous != static_cast<uint32_t>(state) && host.stateCallback) host.stateCallback(state);
}

bool HalConnection::IsConnected() {
    return _state->connectState.load() == static_cast<uint32_t>(ConnectState::Connected);
}

const char* QelInvtHost::ConnectStateToString(ConnectState state) {
    switch (state) {
        case ConnectState::NotConnected:
            return "NotConnected";
        case ConnectState::Connected:
            return "Connected";
    }
    Quillet::System::Panic("NOT_REACHED " __FILE__ ":" + std::to_string(__LINE__) + "\n");
}

// The process-wide accessors.

namespace {

std::mutex g_installedLock;
Ref<HalConnection> g_installed;

}  // namespace

void HalMonitoredListener::SetConnection(HalConnection& connection) {
    connection.GetWeakLink(_connection);
}

Ref<MoRef> HalMonitoredListener::DirectoryEntry(HalCnx::Entry entry) {
    if (!_connection) return HalCnx::GetEntry(entry);
    Ref<HalConnection> connection;
    if (!_connection->ResolveAs(connection)) return nullptr;
    return connection->GetEntry(entry);
}

std::shared_ptr<const HalHostObjects> HalConnection::HostObjects() {
    std::lock_guard<std::mutex> guard(_state->objectsLock);
    return _state->hostObjects;
}

void HalConnection::SetHostObjects(std::shared_ptr<const HalHostObjects> objects) {
    std::lock_guard<std::mutex> guard(_state->objectsLock);
    _state->hostObjects = std::move(objects);
}

void HalCnx::Init() {
    std::lock_guard<std::mutex> guard(g_installedLock);
    if (!g_installed) g_installed = new HalConnection(Brix::MakeProcessAgentContext());
}

void HalCnx::Install(Ref<HalConnection> connection) {
    std::lock_guard<std::mutex> guard(g_installedLock);
    g_installed = std::move(connection);
}

Ref<HalConnection> HalCnx::Get() {
    {
        std::lock_guard<std::mutex> guard(g_installedLock);
        if (g_installed) return g_installed;
    }
    Init();
    return Get();
}

bool HalCnx::CreateStubAdapter(Quillet::Http::ConnectionSpec* spec,
                               Ref<Ostik::SoapStubAdapter>& out) {
    return Get()->CreateStubAdapter(spec, out);
}

bool HalCnx::GetStubAdapter(Ref<Ostik::SoapStubAdapter>& out) {
    return Get()->GetStubAdapter(out);
}

Ref<MoRef> HalCnx::GetEntry(Entry entry) {
    return Get()->GetEntry(entry);
}

Ref<Zund::ServiceInstanceContent> HalCnx::GetServiceContent() {
    return Get()->GetServiceContent();
}

bool HalCnx::Login() {
    return Get()->Login();
}

bool HalCnx::LoadServiceContent() {
    return Get()->LoadServiceContent();
}

void HalCnx::Disconnected() {
    Get()->Disconnected();
}

void HalCnx::Reset() {
    Get()->Reset();
}

bool HalCnx::Authenticate(const std::string& userName, const std::string& password,
                          int32_t port, bool& isAdministrator) {
    return Get()->Authenticate(userName, password, port, isAdministrator);
}

uint32_t HalCnx::GetHttpProxyPort() {
    return Get()->GetHttpProxyPort();
}

Ref<Ostik::Version> HalCnx::GetNegotiatedVersion() {
    return Get()->GetNegotiatedVersion();
}

Ref<Zund::AboutInfo> HalCnx::GetAboutInfo() {
    return Get()->GetAboutInfo();
}

void HalCnx::RegisterListener(QelHalPropertyListener* listener) {
    Get()->RegisterListener(listener);
}

void HalCnx::UnregisterListener(QelHalPropertyListener* listener) {
    Get()->UnregisterListener(listener);
}

bool HalCnx::StartListener() {
    return Get()->StartListener();
}

void HalCnx::StopUpdates() {
    Get()->StopUpdates();
}

bool HalCnx::IsUpdateChainStarted() {
    return Get()->IsUpdateChainStarted();
}

Ref<Ostik::Core::PropertyCollectorStub> HalCnx::GetPropertyCollector() {
    return Get()->GetPropertyCollector();
}

void HalCnx::SetMaxObjectUpdates(int32_t value) {
    Get()->SetMaxObjectUpdates(value);
}

void HalCnx::SetWaitCompletionHook(std::function<void()> hook) {
    Get()->SetWaitCompletionHook(std::move(hook));
}

void HalCnx::LumdMonitor::Connect() {
    Get()->MonitorConnect();
}

void HalCnx::LumdMonitor::ScheduleReconnect() {
    Get()->ScheduleReconnect();
}

bool HalCnx::LumdMonitor::IsConnected() {
    return Get()->IsLumdConnected();
}

void HalCnx::LumdMonitor::SetConnected(bool connected) {
    Get()->SetLumdConnected(connected);
}

int32_t HalCnx::LumdMonitor::GetFailureCount() {
    return Get()->GetFailureCount();
}

int64_t HalCnx::LumdMonitor::GetPeriodUs() {
    return Get()->GetPeriodUs();
}

void QelInvtHost::Init() {
    HalCnx::Init();
}

void QelInvtHost::Start(StateCallback callback) {
    HalCnx::Get()->Start(std::move(callback));
}

bool QelInvtHost::Connect() {
    return HalCnx::Get()->Connect();
}

void QelInvtHost::OnDisconnect() {
    HalCnx::Get()->OnDisconnect();
}

void QelInvtHost::SetConnectState(ConnectState state) {
    HalCnx::Get()->SetConnectState(state);
}

bool QelInvtHost::IsConnected() {
    return HalCnx::Get()->IsConnected();
}
