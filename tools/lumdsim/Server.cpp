#include "tools/lumdsim/Server.h"

#include <map>

#include "bindings/zund/zund.fault.h"
#include "ostik/propertyCollector/collector/PropertyCollectorSingleton.h"
#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/crypto/Certificate.h"
#include "quillet/crypto/KeyStore.h"
#include "quillet/http/Request.h"
#include "quillet/http/RequestHandler.h"
#include "quillet/http/Response.h"
#include "quillet/http/Status.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/system/Logger.h"
#include "tools/lumdsim/Control.h"
#include "tools/lumdsim/Objects.h"

namespace Lumdsim {

using Quillet::Ref;

class Gate final : public Ostik::AdapterServer, public Quillet::ObjectImpl {
  public:
    Gate(Inventory* inventory, Ostik::RegistryAdapterServer* registry)
        : _inventory(inventory),
          _registry(registry),
          _negotiation(new Ostik::Infra::PravlNsImpl()) {}

    void Invoke(Ostik::Activation* activation) override { Gated(activation, false); }
    // A task method called in its plain form: its task has ended by the time
    // the call returns, so the answer is the task's outcome.
    void InvokeAndWait(Ostik::Activation* activation) override {
        Gated(activation, true);
    }

    void ReleaseHeld() {
        std::vector<std::pair<Ref<Ostik::Activation>, bool>> held;
        {
            std::lock_guard<std::mutex> lock(_heldLock);
            held.swap(_held);
        }
        for (auto& [activation, plain] : held) Serve(activation.GetPtr(), plain);
    }

    size_t HeldCount() {
        std::lock_guard<std::mutex> lock(_heldLock);
        return _held.size();
    }

  private:
    // One call's answer, kept for the plain form.
    class Captured final : public Ostik::ActivationResponse, public Quillet::ObjectImpl {
      public:
        void SetResult(Ostik::Any* value) override { result = value; }
        void SetError(Ostik::MethodFault* value) override { fault = value; }
        Ref<Ostik::Any> result;
        Ref<Ostik::MethodFault> fault;
    };

    void Gated(Ostik::Activation* activation, bool plain) {
        Ref<Ostik::Activation> held(activation);
        const Ostik::ManagedMethod* method = activation->GetMethod();
        Ostik::MoRef* target = activation->GetTarget();
        if (target && target->GetId() == Ostik::Infra::PravlNsImpl::kId)
            return Negotiate(activation);
        Injection injected;
        if (method &&
            _inventory->TakeInjection(method->GetWireName(), Injection::Fail, injected)) {
            if (injected.mode == Injection::Hang) {
                std::lock_guard<std::mutex> lock(_heldLock);
                _held.emplace_back(held, plain);
                return;
            }
            activation->GetResponse()->SetError(injected.fault.GetPtr());
            return;
        }
        Serve(activation, plain);
    }

    void Serve(Ostik::Activation* activation, bool plain) {
        if (!plain) return _registry->Invoke(activation);
        Ref<Ostik::ActivationResponse> original(activation->GetResponse());
        Ref<Captured> captured(new Captured());
        activation->SetResponse(captured.GetPtr());
        _registry->Invoke(activation);
        activation->SetResponse(original.GetPtr());
        if (captured->fault) return original->SetError(captured->fault.GetPtr());
        Ref<Ostik::ManagedObject> task;
        auto* reference = dynamic_cast<Ostik::MoRef*>(captured->result.GetPtr());
        if (reference) {
            try {
                _registry->LookupManagedObject(reference, task);
            } catch (const Quillet::NotFoundException&) {
            }
        }
        auto* info = dynamic_cast<TaskObject*>(task.GetPtr());
        if (!info) return original->SetResult(captured->result.GetPtr());
        _inventory->WaitTask(info);
        Ref<Zund::TaskInfo> outcome;
        info->GetInfo(outcome);
        if (outcome->error) return original->SetError(outcome->error.GetPtr());
        original->SetResult(outcome->result.GetPtr());
    }

    void Negotiate(Ostik::Activation* activation) {
        Ref<Ostik::Any> result;
        // An injected failure of the negotiation answers that no version is
        // shared, as a service of another release would.
        Injection injected;
        if (_inventory->TakeInjection("selectCommonVersions", Injection::Fail, injected)) {
            Ref<Ostik::Infra::PravlNs::SelectedVersions> none(
                new Ostik::Infra::PravlNs::SelectedVersions());
            return activation->GetResponse()->SetResult(none.GetPtr());
        }
        try {
            std::vector<Ref<Ostik::Any>> arguments = activation->GetArguments();
            activation->GetMethod()->Invoke(_negotiation.GetPtr(), arguments, result);
        } catch (const Ostik::MethodFault::Exception& e) {
            return activation->GetResponse()->SetError(e.fault.GetPtr());
        } catch (const Quillet::Exception& e) {
            Ref<Ostik::MethodFault> fault(new Ostik::Fault::SystemError(e.what()));
            return activation->GetResponse()->SetError(fault.GetPtr());
        }
        activation->GetResponse()->SetResult(result.GetPtr());
    }

    Inventory* _inventory;
    Ref<Ostik::RegistryAdapterServer> _registry;
    Ref<Ostik::Infra::PravlNsImpl> _negotiation;
    std::mutex _heldLock;
    std::vector<std::pair<Ref<Ostik::Activation>, bool>> _held;  // with their plain flags
};

namespace {

uint16_t Listen(Quillet::System::TCPServerSocketAsio* socket, int32_t port) {
    socket->Listen("127.0.0.1", static_cast<uint16_t>(port));
    Ref<Quillet::System::TCPBindingInfo> bound;
    socket->GetBindingInfo(bound);
    return static_cast<uint16_t>(bound->GetPort());
}

// Every call but these needs a logged-in session.
std::vector<const Ostik::ManagedMethod*> AnonymousMethods() {
    std::vector<const Ostik::ManagedMethod*> methods;
    auto add = [&](const Ostik::Type* type, const char* member) {
        auto* managed = Ostik::AsManagedObjectType(type);
        if (const Ostik::ManagedMethod* m =
                managed ? managed->FindMember(member) : nullptr)
            methods.push_back(m);
    };
    add(Zund::ServiceInstance::_GetStaticType(), "retrieveContent");
    add(Zund::ServiceInstance::_GetStaticType(), "currentTime");
    add(Zund::SessionManager::_GetStaticType(), "login");
    add(Zund::SessionManager::_GetStaticType(), "acquireLocalTicket");
    add(Ostik::TypeRegistry::Get()->FindType("pravl.infra.PravlNs"),
        "selectCommonVersions");
    return methods;
}

Ref<Ostik::Soap::Adapter> MakeAdapter(Quillet::System::ServerSocket* socket, Gate* gate) {
    Ref<Quillet::Service::Logger> logger;
    Quillet::Service::CreateLogger(logger, "Lumdsim");
    Ref<Quillet::Http::HttpSvc> service = Quillet::Http::CreateHttp1OnlySvc(
        socket, logger.GetPtr(), Quillet::Http::GetDefaultResponseHeaders());
    Ref<Ostik::Soap::Adapter> adapter;
    Ostik::Soap::CreateAdapter(adapter, logger.GetPtr(), "", gate, "", service.GetPtr());
    adapter->AddVersion("zund");
    // The adapter itself adds the infrastructure version for negotiation.
    adapter->RequireLogin(AnonymousMethods(), [](Ostik::MoRef* target) {
        Ref<Zund::Fault::NotAuthenticated> fault(new Zund::Fault::NotAuthenticated());
        fault->object = target;
        fault->privilegeId = "System.View";
        fault->msg = "The session is not authenticated.";
        return Ref<Ostik::MethodFault>(fault.GetPtr());
    });
    return adapter;
}

}  // namespace

Server::Server(const ServerOptions& options) : _options(options) {}

Server::~Server() {
    Stop();
}

void Server::Start() {
    // The plain direct endpoint first: the proxy service lists its port.
    Ref<Quillet::System::TCPServerSocketAsio> direct(
        new Quillet::System::TCPServerSocketAsio());
    _directPort = Listen(direct.GetPtr(), _options.settings.directPort);
    _options.settings.directPort = _directPort;

    _registry = new Ostik::RegistryAdapterServer();
    Ostik::RegistryAdapterServer::InstallAccessPolicy();
    _inventory = std::make_unique<Inventory>(_options.settings, _registry.GetPtr());
    Ref<Ostik::PropertyCollectorInt::PropertyCollectorSingleton> collector;
    Ostik::PropertyCollectorInt::CreatePropertyCollectorSingleton(
        "propertyCollector", _registry.GetPtr(), collector);
    _registry->RegisterObject(collector.GetPtr());
    _collector = collector;
    _gate = new Gate(_inventory.get(), _registry.GetPtr());

    Ref<Quillet::Crypto::PrivateKey> key;
    Ref<Quillet::Crypto::Certificate> certificate;
    Quillet::Crypto::LoadPrivateKey(_options.key, "", key);
    Quillet::Crypto::LoadCertificate(_options.certificate, "", certificate);
    Ref<Quillet::Crypto::KeyStore> store;
    Quillet::Crypto::CreateKeyStore(key.GetPtr(), certificate.GetPtr(), {}, store);
    Ref<Quillet::Ssl::SSLContext> context;
    Quillet::Ssl::CreateSSLContext(store.GetPtr(), false, nullptr, context);
    Ref<Quillet::System::TCPServerSocketAsio> plain(
        new Quillet::System::TCPServerSocketAsio());
    _sdkPort = Listen(plain.GetPtr(), _options.sdkPort);
    Ref<Quillet::System::ServerSocket> tls;
    context->CreateServerSocket(plain.GetPtr(), tls);

    _tls = MakeAdapter(tls.GetPtr(), _gate.GetPtr());
    _direct = MakeAdapter(direct.GetPtr(), _gate.GetPtr());

    Ref<Quillet::System::TCPServerSocketAsio> controlSocket(
        new Quillet::System::TCPServerSocketAsio());
    _controlPort = Listen(controlSocket.GetPtr(), _options.controlPort);
    _control = Quillet::Http::CreateHttp1OnlySvc(
        controlSocket.GetPtr(), nullptr, Quillet::Http::GetDefaultResponseHeaders());
    _control->SetDefaultRequestHandler(CreateControlHandler(this).GetPtr());

    _tls->Start();
    _direct->Start();
    _control->Start();
}

void Server::Stop() {
    if (_control) _control->Stop();
    if (_tls) _tls->Stop();
    if (_direct) _direct->Stop();
    _control = nullptr;
    _tls = nullptr;
    _direct = nullptr;
    if (_inventory) _inventory->RemoveOwnFiles();
}

namespace {
Ref<Ostik::Soap::SupportedVersion> DefaultVersion() {
    const Ostik::NamespaceRecord* record =
        Ostik::NamespaceTable::Get()->FindRecord("zund");
    Ref<Quillet::Service::Logger> logger;
    Quillet::Service::CreateLogger(logger, "Lumdsim");
    return Ostik::Soap::CreateSupportedVersion(
        logger.GetPtr(), record->publicVersions[record->defaultIndex]);
}
}  // namespace

std::string Server::GetSoapNamespace() const {
    return DefaultVersion()->GetNamespaceKey();
}

std::string Server::GetSoapAction() const {
    return DefaultVersion()->GetVersionUri();
}

void Server::ReleaseHeld() {
    if (_gate) _gate->ReleaseHeld();
}

size_t Server::HeldCount() {
    return _gate ? _gate->HeldCount() : 0;
}

}  // namespace Lumdsim
