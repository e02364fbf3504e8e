#include "brix/qel/service/QelOstik.h"

#include "bindings/brix/brix.h"
#include "bindings/zund/zund.h"
#include "brix/qel/service/QelDiagnostics.h"
#include "brix/qel/service/QelServiceImpl.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxActivationLro.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxWorkItem.h"
#include "ostik/propertyCollector/collector/PropertyCollectorSingleton.h"
#include "kvx/common/KvxServerSocket.h"
#include "kvx/common/KvxUtil.h"
#include "ostik/rpc/Activation.h"
#include "ostik/rpc/RequestContext.h"
#include "ostik/service/DebugBrowseAdapter.h"
#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace {

Quillet::Service::Logger* Root() { return Quillet::Service::GetDefaultLogger(); }

struct Layer {
    int32_t soapPort = 9089;
    int32_t mobPort = 9090;
    Ref<QelAdapterServer> server;
    Ref<Ostik::PropertyCollectorInt::PropertyCollectorSingleton> collector;
    Ref<Quillet::Service::Logger> browserLogger;
    Ref<Ostik::DebugBrowseAdapter> browser;
};

Layer& TheLayer() {
    static auto* layer = new Layer;  // kept until the process ends
    return *layer;
}

std::string MethodKey(const Ostik::ManagedMethod* method) {
    if (!method) return std::string();
    const Ostik::ManagedObjectType* owner = method->GetOwnerType();
    return (owner ? owner->GetName() : std::string()) + "." + method->GetName();
}

// The key of the long-running-operation lists' method tables.
std::string MethodTableKey(const Ostik::ManagedMethod* method) {
    const Ostik::ManagedObjectType* owner = method ? method->GetOwnerType() : nullptr;
    return (owner ? owner->GetName() : std::string()) + "::" +
           (method ? method->GetName() : std::string());
}

// A normal task, listed among the recent tasks.
constexpr int32_t kTaskKind = 0;

// The caller's operation id, from the request context; empty without one.
std::string ClientOperationId(Ostik::Activation* activation) {
    Ostik::RequestContext* context = activation->GetRequestContext();
    if (!context) return std::string();
    Ref<Ostik::Any> value;
    Ostik::AsRequestContextImpl(context)->Get("operationID", value);
    auto* text = dynamic_cast<Ostik::Primitive<std::string>*>(value.GetPtr());
    return text ? text->GetValue() : std::string();
}

bool IsPropertyCollector(Ostik::MoRef* target) {
    static const Ostik::Type* collector =
        Ostik::TypeRegistry::Get()->FindType("pravl.query.PropertyCollector");
    const Ostik::Type* type = target ? target->GetType() : nullptr;
    auto* managed = dynamic_cast<const Ostik::ManagedObjectType*>(type);
    return type && collector && (type == collector || (managed && managed->IsSubtypeOf(collector)));
}

void Complete(Ostik::Activation* activation, Ostik::MethodFault* fault) {
    if (Ostik::ActivationResponse* response = activation->GetResponse())
        response->SetError(fault);
}

// The browser shows what the agent's own API version has, internal
// members included: it is a diagnostic view.
const Ostik::Version* AgentApiVersion() {
    Ostik::NamespaceTable* table = Ostik::NamespaceTable::Get();
    Ostik::NamespaceRecord* record = table ? table->FindRecord("brix") : nullptr;
    if (!record || record->defaultIndex < 0)
        throw Quillet::NotFoundException("No version of the agent API");
    return record->internalVersions[record->defaultIndex];
}

// The browser logs in and out through the service object of the agent whose
// service object it shows, read at each call.
bool BrowserLogin(Brix::AgentPeers& agent, const std::string& user, const std::string& password) {
    try {
        QelServiceImpl* service = agent.Service();
        if (!service) throw Quillet::InvalidStateException("No service object");
        service->QelServiceLogin(user, password, service->LumdPort());
        return true;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Root(), Level::Error, "Failed to log into mob: %1", e);
        return false;
    }
}

void BrowserLogout(Brix::AgentPeers& agent) {
    // The service object logs out the session of the current activation,
    // which the browser binds to this request's session.
    try {
        if (QelServiceImpl* service = agent.Service()) service->QelServiceLogout();
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Root(), Level::Error, "Failed to log out of mob: %1", e);
    }
}

void StartBrowser(Layer& layer) {
    Quillet::Service::CreateLogger(layer.browserLogger, "DebugBrowser");
    Ref<Quillet::System::ServerSocket> socket;
    KvxOstik::CreateServerSocket(false, layer.mobPort, "", socket);
    layer.browser = Ostik::CreateDebugBrowseAdapter(layer.browserLogger.GetPtr(),
                                                    layer.server.GetPtr(), socket.GetPtr(),
                                                    AgentApiVersion(), "/mobqel");
    // The SOAP server's root object, which the service object's start made.
    Ref<Ostik::ManagedObject> root, logsvc;
    auto* service = KvxOstik::FindManagedObjectByKey(QelServiceImpl::kId, root)
                        ? dynamic_cast<QelServiceImpl*>(root.GetPtr())
                        : nullptr;
    if (!service || !KvxOstik::FindManagedObjectByKey(LogsvcManager::kId, logsvc))
        throw Quillet::InvalidStateException("The browser's root objects are not registered");
    const Ref<Brix::AgentPeers> agent(&service->Peers());
    layer.browser->Configure(
        {Ref<Ostik::MoRef>(service->GetMoRef()), Ref<Ostik::MoRef>(logsvc->GetMoRef())},
        [agent](const std::string& user, const std::string& password) {
            return BrowserLogin(*agent, user, password);
        },
        [agent](Quillet::Session*) { BrowserLogout(*agent); },
        [](const std::string& id, Ref<Ostik::ManagedObject>& out) {
            out = nullptr;
            return KvxOstik::FindManagedObjectByKey(id, out);
        },
        // Every page and every call from it needs what a SOAP call needs:
        // the management server's account or an administrator.
        [](Quillet::Session* session) {
            QelAccessChecker::CheckSessionAuthData(session);
            return QelAccessChecker::IsPrivileged(session);
        });
    layer.browser->Start();
    QUILLET_LOG(Root(), Level::Info, "[QelOstik] MOB started on port %1", layer.mobPort);
}

class QelActivationLRO final : public KvxActivationLRO {
  public:
    using KvxActivationLRO::KvxActivationLRO;
};

}  // namespace

QelAdapterServer::QelAdapterServer(HostConnected hostConnected)
    : _hostConnected(std::move(hostConnected)) {}

bool QelAdapterServer::Validate(Ostik::Activation* activation) {
    for (const Ref<QelAccessChecker>& validator : _validators)
        if (!validator->Validate(activation)) return false;
    return true;
}

void QelAdapterServer::AddValidator(QelAccessChecker* validator) {
    _validators.emplace_back(validator);
}

void QelAdapterServer::AddResultFilter(ResultFilter filter) {
    std::lock_guard<std::mutex> hold(_filtersLock);
    _filters.push_back(std::move(filter));
}

void QelAdapterServer::FilterResult(Ostik::Activation* activation, Ostik::Any* value,
                                    Quillet::Ref<Ostik::Any>& out) {
    out = value;
    std::vector<ResultFilter> filters;
    {
        std::lock_guard<std::mutex> hold(_filtersLock);
        filters = _filters;
    }
    for (const ResultFilter& filter : filters) filter(activation, out);
}

void QelAdapterServer::Dispatch(Ostik::Activation* activation, bool synchronous) {
    KvxOstik::LogInvocation(activation);
    if (!Validate(activation)) return;
    activation->SetResponse(new KvxOstik::ActivationResponder(activation));
    if (!synchronous && !IsPropertyCollector(activation->GetTarget())) {
        RunAsOperation(activation);
        return;
    }
    RunHere(activation, synchronous);
}

void QelAdapterServer::RunHere(Ostik::Activation* activation, bool synchronous) {
    QUILLET_LOG(Root(), Level::Trivia, "Dispatching the request (synchronous = %1).",
                synchronous ? "true" : "false");
    Ostik::ActivationResponse* response = activation->GetResponse();
    Ref<Ostik::ManagedObject> object;
    if (!KvxOstik::FindManagedObject(activation->GetTarget(), object)) {
        Ref<Ostik::Fault::ManagedObjectNotFound> fault(new Ostik::Fault::ManagedObjectNotFound());
        fault->obj = activation->GetTarget();
        response->SetError(fault.GetPtr());
        return;
    }
    try {
        Ref<Ostik::Any> result;
        {
            Ostik::ActivationScope current(activation, nullptr);
            const Ostik::ManagedMethod* method = activation->GetMethod();
            auto* provider = dynamic_cast<Ostik::PropertyProvider*>(object.GetPtr());
            if (method->GetProperty() && provider) {
                provider->FetchProperty(*method->GetProperty(), result);
            } else {
                std::vector<Ref<Ostik::Any>> arguments = activation->GetArguments();
                method->Invoke(object.GetPtr(), arguments, result);
            }
        }
        if (!activation->IsReplyDeferred()) response->SetResult(result.GetPtr());
    } catch (const Ostik::MethodFault::Exception& e) {
        response->SetError(e.GetFault());
    } catch (const Quillet::TypeMismatchException& e) {
        Ref<Ostik::Fault::InvalidType> fault(new Ostik::Fault::InvalidType());
        fault->msg = e.what();
        response->SetError(fault.GetPtr());
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Root(), Level::Error, "Unexpected Exception: %1", e);
        Ref<Ostik::Fault::SystemError> fault(new Ostik::Fault::SystemError());
        fault->reason = e.what();
        response->SetError(fault.GetPtr());
    } catch (...) {
        QUILLET_LOG(Root(), Level::Error, "Unknown exception!");
        Ref<Ostik::Fault::SystemError> fault(new Ostik::Fault::SystemError());
        fault->reason = "internal error";
        response->SetError(fault.GetPtr());
    }
}

void QelAdapterServer::RunAsOperation(Ostik::Activation* activation) {
    const std::string key = MethodKey(activation->GetMethod());
    const auto& table = QelOstik::MethodAccessTable();
    const auto found = table.find(key);
    const bool mayRunDisconnected = found != table.end() && found->second != 0;
    if (!mayRunDisconnected && !(_hostConnected && _hostConnected())) {
        Ref<Ostik::Fault::HostNotReachable> fault(new Ostik::Fault::HostNotReachable());
        Complete(activation, fault.GetPtr());
        return;
    }
    const Ostik::ManagedMethod* method = activation->GetMethod();
    const std::string tableKey = MethodTableKey(method);
    int32_t queue = KvxLRO::ShortRunning;
    if (!KvxMethodInfo_GetValue(tableKey, queue) ||
        queue < static_cast<int32_t>(KvxLRO::Internal) ||
        queue > static_cast<int32_t>(KvxLRO::LongRunning))
        queue = KvxLRO::ShortRunning;
    const bool task = method->IsTask();
    const std::string opId = KvxUtil_MakeOpId(ClientOperationId(activation), "qel");
    Quillet::Service::LogContextScope logged("opID", opId);
    Ref<QelActivationLRO> operation(new QelActivationLRO(
        activation, static_cast<uint32_t>(queue), method->GetName(), opId,
        task ? kTaskKind : KvxLRO::kNoTask, ""));
    Ref<Zund::TaskReasonUser> reason(new Zund::TaskReasonUser);
    reason->userName = "Username";
    operation->SetReason(reason.GetPtr());
    try {
        operation->Start();
    } catch (const Ostik::MethodFault::Exception& e) {
        Complete(activation, e.GetFault());
        return;
    }
    // A task method is answered with its task at once; the task tells the
    // caller the rest.
    if (task) {
        if (Ostik::ActivationResponse* response = activation->GetResponse())
            response->SetResult(operation->GetTaskMoRef());
    }
}

void QelAdapterServer::RegisterObject(Ostik::ManagedObject* object) {
    KvxOstik::RegisterManagedObject(object);
}

void QelAdapterServer::UnregisterObject(Ostik::ManagedObject* object) {
    KvxOstik::UnregisterManagedObject(object);
}

void QelAdapterServer::LookupManagedObject(Ostik::MoRef* reference,
                                           Ref<Ostik::ManagedObject>& out) {
    if (!KvxOstik::FindManagedObject(reference, out))
        throw Quillet::NotFoundException("Object not found");
}

Ref<Ostik::PropertyProvider> QelAdapterServer::LookupObject(Ostik::MoRef* reference) {
    Ref<Ostik::ManagedObject> object;
    LookupManagedObject(reference, object);
    return Ref<Ostik::PropertyProvider>(dynamic_cast<Ostik::PropertyProvider*>(object.GetPtr()));
}

namespace QelOstik {

const std::map<std::string, int32_t>& MethodAccessTable() {
    static const std::map<std::string, int32_t> table{{"brix.QelService.login", 1}};
    return table;
}

bool Init() {
    return Init([] { return QelInvtHost::IsConnected(); });
}

bool Init(QelAdapterServer::HostConnected hostConnected) {
    try {
        Layer& layer = TheLayer();
        layer.server = new QelAdapterServer(std::move(hostConnected));
        KvxOstik::Init(layer.server.GetPtr());
        Ostik::PropertyCollectorInt::CreatePropertyCollectorSingleton(
            "propertyCollector", layer.server.GetPtr(), layer.collector);
        MethodAccessTable();
        KvxMethodInfo_SetValue("pravl.query.PropertyCollector.Filter", "destroy",
                               KvxLRO::Blocker);
        return true;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Root(), Level::Error, "Failed to init OSTIK layer: %1", e);
        return false;
    }
}

bool ReadPorts() {
    Layer& layer = TheLayer();
    layer.soapPort = static_cast<int32_t>(KvxConfig::GetLong(9089, "qel.soapAdapterPort"));
    layer.mobPort = static_cast<int32_t>(KvxConfig::GetLong(9090, "qel.mobPort"));
    return true;
}

bool Start() { return Start(0); }

bool Start(int32_t port) {
    Layer& layer = TheLayer();
    if (port > 0) layer.soapPort = port;
    try {
        if (!layer.server) throw Quillet::InvalidStateException("SOAP layer not initialised");
        layer.server->AddValidator(new QelAccessChecker(true));
        KvxOstik::StartSoapAdapters(layer.soapPort, 0, "", "",
                                    [](Ostik::Soap::Adapter* adapter) {
                                        adapter->AddVersion("brix");
                                    });
        layer.server->RegisterObject(layer.collector.GetPtr());
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Root(), Level::Error, "Failed to start OSTIK layer: %1", e);
        return false;
    }
    if (!KvxConfig::GetBool(false, "qel.enableDebugBrowse")) return true;
    try {
        StartBrowser(layer);
    } catch (const Quillet::Exception& e) {
        // The agent runs on without its browser.
        layer.browser = nullptr;
        QUILLET_LOG(Root(), Level::Error, "[QelOstik] Failed to start debug browsing service: %1",
                    e);
    }
    return true;
}

int32_t GetSoapPort() { return TheLayer().soapPort; }

QelAdapterServer* GetAdapterServer() { return TheLayer().server.GetPtr(); }

}  // namespace QelOstik
