#include "tools/lumdsim/Server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <thread>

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
#include "quillet/asio/GenericStream.h"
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

// The listening socket of an SDK endpoint that keeps the connections it
// accepted, so that a reset can close them all as a restart of the service
// would.
class ResettableSocket final : public Quillet::System::ServerSocket,
                               public Quillet::ObjectImpl {
  public:
    explicit ResettableSocket(Quillet::System::ServerSocket* wrapped) : _wrapped(wrapped) {}

    void Accept(Ref<Quillet::System::Stream>& out) override {
        _wrapped->Accept(out);
        Keep(out.GetPtr());
    }
    void AsyncAccept(AcceptCallback callback) override {
        Ref<ResettableSocket> self(this);
        _wrapped->AsyncAccept([self, callback](Quillet::System::ServerSocket*,
                                               Quillet::Exception* error,
                                               Quillet::System::Stream* stream) {
            if (stream) self->Keep(stream);
            callback(self.GetPtr(), error, stream);
        });
    }
    void AsyncAcceptEx(AcceptExCallback acceptCallback,
                       StreamCallback streamCallback) override {
        Ref<ResettableSocket> self(this);
        _wrapped->AsyncAcceptEx(
            [self, acceptCallback](Quillet::System::ServerSocket*, Quillet::Exception* error) {
                acceptCallback(self.GetPtr(), error);
            },
            [self, streamCallback](Quillet::System::Stream* stream, Quillet::Exception* error) {
                if (stream) self->Keep(stream);
                streamCallback(stream, error);
            });
    }
    void Close() override { _wrapped->Close(); }

    // Closes every connection accepted so far; the socket goes on listening.
    void ResetConnections() {
        std::vector<Ref<Quillet::System::StreamIoObject>> sockets;
        {
            std::lock_guard<std::mutex> lock(_lock);
            sockets.swap(_sockets);
        }
        for (auto& socket : sockets) {
            try {
                socket->Close();
            } catch (const Quillet::Exception&) {
            }
        }
    }

  private:
    // The connection's socket itself: a TLS stream made over the accepted
    // one takes it over, and closing the accepted stream then does nothing.
    void Keep(Quillet::System::Stream* stream) {
        auto* generic = dynamic_cast<Quillet::System::GenericStream*>(stream);
        Ref<Quillet::System::StreamIoObject> socket = generic ? generic->GetIoObject() : nullptr;
        if (!socket) return;
        std::lock_guard<std::mutex> lock(_lock);
        // The ones already closed (their connections ended) go.
        _sockets.erase(std::remove_if(_sockets.begin(), _sockets.end(),
                                      [](const Ref<Quillet::System::StreamIoObject>& kept) {
                                          return !kept->IsOpen();
                                      }),
                       _sockets.end());
        _sockets.push_back(socket);
    }

    Ref<Quillet::System::ServerSocket> _wrapped;
    std::mutex _lock;
    std::vector<Ref<Quillet::System::StreamIoObject>> _sockets;
};

class Gate final : public Ostik::AdapterServer, public Quillet::ObjectImpl {
  public:
    Gate(Inventory* inventory, Ostik::RegistryAdapterServer* registry)
        : _inventory(inventory),
          _registry(registry),
          _negotiation(new Ostik::Infra::PravlNsImpl()),
          _deliverer([this] { DeliverDue(); }) {}
    ~Gate() override { Shutdown(); }

    void Invoke(Ostik::Activation* activation) override { Admit(activation, false); }
    // A task method called in its plain form: its task has ended by the time
    // the call returns, so the answer is the task's outcome.
    void InvokeAndWait(Ostik::Activation* activation) override {
        Admit(activation, true);
    }

    // Stopped: calls are held unanswered, and answers already on their way
    // too; slow: every answer leaves delay after it is ready; normal again
    // serves what was held.
    void SetServiceMode(ServiceMode mode, std::chrono::milliseconds delay) {
        std::vector<std::pair<Ref<Ostik::Activation>, bool>> calls;
        std::vector<std::function<void()>> answers;
        {
            std::lock_guard<std::mutex> lock(_modeLock);
            _mode = mode;
            _delay = mode == ServiceMode::Slow ? delay : std::chrono::milliseconds(0);
            if (mode != ServiceMode::Stopped) {
                calls.swap(_stoppedCalls);
                answers.swap(_stoppedAnswers);
            }
        }
        for (auto& answer : answers) Deliver(std::move(answer));
        for (auto& [activation, plain] : calls) Gated(activation.GetPtr(), plain);
    }

    // Calls and answers the stopped service holds.
    size_t StoppedCount() {
        std::lock_guard<std::mutex> lock(_modeLock);
        return _stoppedCalls.size() + _stoppedAnswers.size();
    }

    void Shutdown() {
        {
            std::lock_guard<std::mutex> lock(_modeLock);
            if (_shutdown) return;
            _shutdown = true;
        }
        _due.notify_all();
        if (!_deliverer.joinable()) return;
        // The last answer's holder may let the gate go on its own thread.
        if (_deliverer.get_id() == std::this_thread::get_id())
            _deliverer.detach();
        else
            _deliverer.join();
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
    // A call's answer on its way back, through the service's mode.
    class Delivery final : public Ostik::ActivationResponse, public Quillet::ObjectImpl {
      public:
        Delivery(Gate* gate, Ostik::ActivationResponse* original)
            : _gate(gate), _original(original) {}
        void SetResult(Ostik::Any* value) override {
            Ref<Ostik::ActivationResponse> original = _original;
            Ref<Ostik::Any> result(value);
            _gate->Deliver([original, result] { original->SetResult(result.GetPtr()); });
        }
        void SetError(Ostik::MethodFault* value) override {
            Ref<Ostik::ActivationResponse> original = _original;
            Ref<Ostik::MethodFault> fault(value);
            _gate->Deliver([original, fault] { original->SetError(fault.GetPtr()); });
        }

      private:
        Ref<Gate> _gate;
        Ref<Ostik::ActivationResponse> _original;
    };

    void Admit(Ostik::Activation* activation, bool plain) {
        Ref<Ostik::Activation> held(activation);
        Ref<Delivery> delivery(new Delivery(this, activation->GetResponse()));
        activation->SetResponse(delivery.GetPtr());
        {
            std::lock_guard<std::mutex> lock(_modeLock);
            if (_mode == ServiceMode::Stopped) {
                _stoppedCalls.emplace_back(held, plain);
                return;
            }
        }
        Gated(activation, plain);
    }

    void Deliver(std::function<void()> answer) {
        {
            std::lock_guard<std::mutex> lock(_modeLock);
            if (_mode == ServiceMode::Stopped) {
                _stoppedAnswers.push_back(std::move(answer));
                return;
            }
            if (_delay.count() > 0) {
                _delayed.emplace_back(std::chrono::steady_clock::now() + _delay,
                                      std::move(answer));
                _due.notify_all();
                return;
            }
        }
        answer();
    }

    // The deliverer's thread: each delayed answer when it is due, in order
    // (every answer has the same delay).
    void DeliverDue() {
        std::unique_lock<std::mutex> lock(_modeLock);
        while (!_shutdown) {
            if (_delayed.empty()) {
                _due.wait(lock);
                continue;
            }
            if (_mode == ServiceMode::Stopped) {
                for (auto& [at, answer] : _delayed) _stoppedAnswers.push_back(std::move(answer));
                _delayed.clear();
                continue;
            }
            const auto at = _delayed.front().first;
            if (std::chrono::steady_clock::now() < at) {
                _due.wait_until(lock, at);
                continue;
            }
            std::function<void()> answer = std::move(_delayed.front().second);
            _delayed.pop_front();
            lock.unlock();
            answer();
            lock.lock();
        }
    }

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
    std::mutex _modeLock;  // guards the mode and what it holds or delays
    std::condition_variable _due;
    ServiceMode _mode = ServiceMode::Normal;
    std::chrono::milliseconds _delay{0};
    bool _shutdown = false;
    std::vector<std::pair<Ref<Ostik::Activation>, bool>> _stoppedCalls;
    std::vector<std::function<void()>> _stoppedAnswers;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>>
        _delayed;
    std::thread _deliverer;  // last: it starts with every other member made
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
    _directSocket = new ResettableSocket(direct.GetPtr());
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
    _sdkSocket = new ResettableSocket(plain.GetPtr());
    Ref<Quillet::System::ServerSocket> tls;
    context->CreateServerSocket(_sdkSocket.GetPtr(), tls);

    _tls = MakeAdapter(tls.GetPtr(), _gate.GetPtr());
    _direct = MakeAdapter(_directSocket.GetPtr(), _gate.GetPtr());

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
    if (_gate) _gate->Shutdown();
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

void Server::SetServiceMode(ServiceMode mode, int32_t delayMs) {
    if (_gate) _gate->SetServiceMode(mode, std::chrono::milliseconds(std::max(0, delayMs)));
}

void Server::ResetConnections() {
    if (_sdkSocket) _sdkSocket->ResetConnections();
    if (_directSocket) _directSocket->ResetConnections();
}

size_t Server::StoppedCount() {
    return _gate ? _gate->StoppedCount() : 0;
}

size_t Server::HeldCount() {
    return _gate ? _gate->HeldCount() : 0;
}

}  // namespace Lumdsim
