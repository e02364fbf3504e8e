#include "kvx/common/KvxOstik.h"

#include <cctype>
#include <mutex>
#include <unordered_map>

#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxConstants.h"
#include "kvx/common/KvxLro.h"
#include "kvx/common/KvxMoBase.h"
#include "kvx/common/KvxProfiler.h"
#include "kvx/common/KvxServerSocket.h"
#include "ostik/rpc/RequestContext.h"
#include "ostik/soap/TextDump.h"
#include "ostik/soap/service/SoapSvcOnHttp.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/Session.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/Trazo.h"
#include "quillet/system/Writer.h"

namespace Level = Quillet::Service::Level;

namespace KvxOstik {

namespace {

struct Adapters {
    std::mutex lock;
    Quillet::Ref<Quillet::Service::Logger> logger;
    Quillet::Ref<Ostik::Soap::Adapter> plain, tls, socket;
    Quillet::Ref<Ostik::ManagedObject> root;
    Quillet::Ref<Ostik::AdapterServer> server;
} g_adapters;
std::atomic<uint32_t> g_adapterCounter{0};

Quillet::Service::Logger* GlueLog() {
    return g_adapters.logger ? g_adapters.logger.GetPtr()
                             : Quillet::Service::GetDefaultLogger();
}

}  // namespace

bool Init(Ostik::AdapterServer* server) {
    {
        std::lock_guard lock(g_adapters.lock);
        g_adapters.server = server;
        g_adapters.logger = Quillet::Service::GetDefaultLogger();
    }
    Ostik::SetAdapterServer(server);
    InitDebuggingInfo();
    return true;
}

void StartSoapAdapter(bool tls, int32_t port, const std::string& socketPath,
                      const std::string& serverGuid, const ConfigureHook& hook) {
    Quillet::Ref<Quillet::System::ServerSocket> socket;
    try {
        CreateServerSocket(tls, port, socketPath, socket);
    } catch (const Quillet::SystemException& e) {
        QUILLET_LOG(GlueLog(), Level::Error,
                    "[KvxOstik] Failed to create %1WebService socket: %2",
                    tls ? "Secure " : "", e);
        throw;
    }
    std::string documentRoot = KvxConst::GetConfigPath("docRoot");
    std::string configured;
    KvxConfig::GetString(configured, "", "kvxd.webServerRoot");
    if (!configured.empty()) documentRoot = configured;

    uint32_t number = g_adapterCounter.fetch_add(1);
    Quillet::Ref<Quillet::Service::Logger> logger;
    Quillet::Service::CreateLogger(
        logger, GlueLog(),
        Quillet::FormatString("%1SoapAdapter[%2]", tls ? "SSL " : "", number));
    Quillet::Ref<Ostik::Soap::Adapter> adapter;
    // The TLS socket is wrapped already; every adapter serves over the
    // project's HTTP server.
    Ostik::Soap::CreateAdapterOnHttpServer(adapter, logger.GetPtr(), serverGuid,
                                           Ostik::GetAdapterServer(), socket.GetPtr(),
                                           documentRoot);
    if (hook) hook(adapter.GetPtr());
    {
        std::lock_guard lock(g_adapters.lock);
        Quillet::Ref<Ostik::Soap::Adapter>& slot =
            tls ? g_adapters.tls
                : (!socketPath.empty() ? g_adapters.socket : g_adapters.plain);
        slot = adapter;
    }
    adapter->Start();
    if (!socketPath.empty())
        QUILLET_LOG(GlueLog(), Level::Info, "[KvxOstik] %1SOAP adapter started on %2 %3",
                    tls ? "Secure " : "", "named pipe", socketPath);
    else
        QUILLET_LOG(GlueLog(), Level::Info, "[KvxOstik] %1SOAP adapter started on %2 %3",
                    tls ? "Secure " : "", "port", port);
}

void StartSoapAdapters(int32_t port, int32_t tlsPort, bool tlsOnSocket,
                       const std::string& socketPath, const std::string& serverGuid,
                       const ConfigureHook& hook) {
    if (port > 0) StartSoapAdapter(false, port, "", serverGuid, hook);
    if (tlsPort >= 1 && KvxCommon_GetServerSslContext())
        StartSoapAdapter(true, tlsPort, "", serverGuid, hook);
    if (!socketPath.empty())
        StartSoapAdapter(tlsOnSocket, -1, socketPath, serverGuid, hook);
    SetAdaptersStarted(true);
}

void StartSoapAdapters(int32_t port, int32_t tlsPort, const std::string& socketPath,
                       const std::string& serverGuid, const ConfigureHook& hook) {
    StartSoapAdapters(port, tlsPort, false, socketPath, serverGuid, hook);
}

void Stop() {
    Quillet::Ref<Ostik::Soap::Adapter> adapters[3];
    Quillet::Ref<Ostik::ManagedObject> root;
    {
        std::lock_guard lock(g_adapters.lock);
        adapters[0] = std::move(g_adapters.plain);
        adapters[1] = std::move(g_adapters.tls);
        adapters[2] = std::move(g_adapters.socket);
        root = std::move(g_adapters.root);
        g_adapters.server = nullptr;
    }
    for (auto& adapter : adapters)
        if (adapter) adapter->Stop();
    Ostik::SetAdapterServer(nullptr);
    QUILLET_LOG(GlueLog(), Level::Info, "[KvxOstik] stopped");
}

void SetRootObject(Ostik::ManagedObject* object) {
    {
        std::lock_guard lock(g_adapters.lock);
        g_adapters.root = object;
    }
    RegisterManagedObject(object);
}

void RegisterManagedObject(Ostik::ManagedObject* object, const std::string& key) {
    Ostik::MoRef* reference = object->GetMoRef();
    const std::string& name = reference->GetId();
    try {
        Ostik::MoRefStripedHashMap::Get().BindObject(*reference, object,
                                                     key.empty() ? name : key);
    } catch (const Quillet::AlreadyExistsException&) {
        QUILLET_LOG(KvxLog::Ostik(), Level::Error,
                    "[KvxOstik] Double register of key: '%1' and name: '%2'", key, name);
        Panic("NOT_REACHED %s:%d\n", "kvx/common/kvxOstik", __LINE__);
    }
    if (auto* base = dynamic_cast<KvxMoBase*>(object))
        base->SetRegistrationState(KvxMoBase::Registered);
}

void RegisterManagedObject(Ostik::ManagedObject* object) {
    RegisterManagedObject(object, std::string());
}

bool UnregisterManagedObject(Ostik::ManagedObject* object) {
    Quillet::Ref<Ostik::ManagedObject> hold(object);
    bool removed = Ostik::MoRefStripedHashMap::Get().UnbindObject(*object->GetMoRef());
    object->NotifyDestroyed();
    return removed;
}

bool FindManagedObject(Ostik::MoRef* reference, Quillet::Ref<Ostik::ManagedObject>& out) {
    if (!reference) return false;
    Quillet::Ref<Quillet::Object> bound =
        Ostik::MoRefStripedHashMap::Get().FindObject(reference->GetId());
    auto* object = dynamic_cast<Ostik::ManagedObject*>(bound.GetPtr());
    if (!object) return false;
    auto* type = static_cast<const Ostik::ManagedObjectType*>(object->GetType());
    const Ostik::ManagedObjectType* wanted = reference->GetManagedType();
    if (type != wanted && !(type && type->IsSubtypeOf(wanted))) return false;
    out = object;
    return true;
}

Quillet::Ref<Ostik::ManagedObject> GetManagedObject(Ostik::MoRef* reference) {
    Quillet::Ref<Ostik::ManagedObject> object;
    if (!FindManagedObject(reference, object)) {
        Quillet::Ref<Ostik::Fault::ManagedObjectNotFound> fault(
            new Ostik::Fault::ManagedObjectNotFound);
        fault->obj = reference;
        throw Ostik::Fault::ManagedObjectNotFound::Exception(fault.GetPtr());
    }
    return object;
}

bool FindManagedObjectByKey(const std::string& key,
                            Quillet::Ref<Ostik::ManagedObject>& out) {
    Quillet::Ref<Quillet::Object> bound =
        Ostik::MoRefStripedHashMap::Get().FindObject(key);
    auto* object = dynamic_cast<Ostik::ManagedObject*>(bound.GetPtr());
    if (!object) return false;
    out = object;
    return true;
}

namespace {

enum Verbosity { None = 0, Verbose = 1, Trivia = 2 };

struct Tracing {
    bool calls = true;
    int64_t verboseLogBytes = 1048576;
    int32_t verbosity = None;
    int32_t logLevel = Level::Verbose;
    std::unordered_map<const Ostik::Type*, int32_t> perType;
} g_tracing;

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int32_t ParseVerbosity(const std::string& text) {
    std::string t = Lower(text);
    return t == "verbose" ? Verbose : t == "trivia" ? Trivia : None;
}

int32_t ParseLevel(const std::string& text) {
    std::string t = Lower(text);
    return t == "info"      ? Level::Info
           : t == "verbose" ? Level::Verbose
           : t == "trivia"  ? Level::Trivia
                            : 0;
}

bool Hidden(const Ostik::DataField* parameter) {
    return parameter->IsSecret() ||
           Lower(parameter->GetName()).find("password") != std::string::npos;
}

std::string Print(const Ostik::Any* value, size_t limit) {
    Quillet::Ref<Quillet::StringWriterImpl> writer(new Quillet::StringWriterImpl);
    Ostik::PrintWithLimit(writer.GetPtr(), value, limit);
    return writer->GetString();
}

std::string FullName(Ostik::Activation* activation) {
    const Ostik::ManagedMethod* method = activation->GetMethod();
    return method ? method->GetFullName() : std::string();
}

}  // namespace

void InitDebuggingInfo() {
    g_tracing.calls = KvxConfig::GetBool(true, "trace.ostik.calls");
    g_tracing.verboseLogBytes =
        KvxConfig::GetLong(1048576, "trace.ostik.verboseLogBytes");
    std::string text;
    KvxConfig::GetString(text, "none", "trace.ostik.verbosity");
    g_tracing.verbosity = ParseVerbosity(text);
    KvxConfig::GetString(text, "verbose", "trace.ostik.logLevel");
    g_tracing.logLevel = ParseLevel(text);
    g_tracing.perType.clear();
    Ostik::TypeRegistry* registry = Ostik::TypeRegistry::Get();
    if (registry) {
        if (const Ostik::Type* collector =
                registry->FindType("pravl.query.PropertyCollector"))
            g_tracing.perType[collector] = Trivia;
    }
    // "verbosity" under "trace/ostik", and "verbosity[<type>]" for one type.
    Quillet::Service::App* app = Quillet::Service::GetApp();
    Quillet::Service::Config* config = app ? app->GetConfig() : nullptr;
    Quillet::Ref<Quillet::Service::Config::View> root;
    if (config) config->GetRootView(root);
    std::vector<std::string> names;
    if (!root || !root->GetChildren("trace/ostik", "verbosity", names)) return;
    for (const std::string& name : names) {
        std::string value;
        root->GetString("trace/ostik/" + name, value);
        if (name == "verbosity") {
            g_tracing.verbosity = ParseVerbosity(value);
            continue;
        }
        const size_t close = name.find(']');
        std::string typeName =
            name.substr(10, close == std::string::npos ? std::string::npos : close - 10);
        const Ostik::Type* type = registry ? registry->FindType(typeName) : nullptr;
        if (dynamic_cast<const Ostik::ManagedObjectType*>(type))
            g_tracing.perType[type] = ParseVerbosity(value);
        else
            QUILLET_LOG(
                KvxLog::Ostik(), Level::Warning,
                "[%1] Ignoring trace verbosity level for unknown/invalid managed-object "
                "type: %2",
                "InitDebuggingInfo", typeName);
    }
}

bool IsVerboseFor(Ostik::Activation* activation) {
    Ostik::MoRef* target = activation->GetTarget();
    const Ostik::Type* type = target ? target->GetManagedType() : nullptr;
    auto found = g_tracing.perType.find(type);
    if (found == g_tracing.perType.end()) return g_tracing.verbosity >= Verbose;
    if (found->second == None) return false;
    if (found->second == Verbose) return g_tracing.verbosity >= Verbose;
    return g_tracing.verbosity == Trivia;
}

void LogInvocation(Ostik::Activation* activation) {
    if (!g_tracing.calls) return;
    Quillet::Service::Logger* root = Quillet::Service::GetDefaultLogger();
    const int32_t level = g_tracing.logLevel;
    if (!root->IsEnabled(level)) return;
    Quillet::Service::Log(root, level, "[KvxOstik] Invoking; %1", activation->ToString());
    if (!IsVerboseFor(activation)) return;
    try {
        const Ostik::ManagedMethod* method = activation->GetMethod();
        if (!method) return;
        const std::vector<Ostik::DataField*>& parameters = method->GetParameters();
        const std::vector<Quillet::Ref<Ostik::Any>>& arguments =
            activation->GetArguments();
        if (parameters.size() != arguments.size())
            Quillet::Service::Log(root, level, "[KvxOstik] Expected %1 args. Got %2",
                                  parameters.size(), arguments.size());
        for (size_t i = 0; i < parameters.size() && i < arguments.size(); ++i) {
            const std::string& name = parameters[i]->GetName();
            if (g_tracing.verboseLogBytes != 0 && !Hidden(parameters[i]))
                Quillet::Service::Log(
                    root, level, "Arg %1:\n%2", name,
                    Print(arguments[i].GetPtr(),
                          static_cast<size_t>(g_tracing.verboseLogBytes)));
            else
                Quillet::Service::Log(root, level, "Arg %1:\n%2", name, "(not shown)\n");
        }
    } catch (const Quillet::NotInitializedException& e) {
        QUILLET_LOG(KvxLog::Ostik(), Level::Error, "[KvxOstik] Found invalid object: %1",
                    e);
    } catch (const std::exception& e) {
        QUILLET_LOG(KvxLog::Ostik(), Level::Error, "[KvxOstik] %1wn in FormatObject.",
                    e.what());
    }
}

void LogInvocationResult(Ostik::Activation* activation, Ostik::Any* value) {
    if (!g_tracing.calls) return;
    Quillet::Service::Logger* log = KvxLog::Ostik();
    const int32_t level = g_tracing.logLevel;
    if (!log->IsEnabled(level)) return;
    std::string text;
    if (value && value->GetType()->GetKind() == Ostik::TypeKind::Fault)
        text = "Invoke error; " + activation->ToString() +
               " Throw: " + value->GetType()->GetName();
    else
        text = "Invoke done; " + activation->ToString();
    if (!IsVerboseFor(activation)) {
        Quillet::Service::Log(log, level, "%1 ", text);
        return;
    }
    const Ostik::ManagedMethod* method = activation->GetMethod();
    Ostik::DataField* result = method ? method->GetResult() : nullptr;
    if (value && g_tracing.verboseLogBytes != 0 && (!result || !result->IsSecret()))
        Quillet::Service::Log(
            log, level, "%1 \nResult:\n%2", text,
            Print(value, static_cast<size_t>(g_tracing.verboseLogBytes)));
    else
        Quillet::Service::Log(log, level, "%1 \nResult: %2", text,
                              value ? "(not shown)" : "(null)");
}

ActivationResponder::ActivationResponder(Ostik::Activation* activation)
    : _activation(activation),
      _wrapped(activation->GetResponse()),
      _startUs(Quillet::System::GetMonotonicTimeUs()) {
    StartSpan();
}

void ActivationResponder::StartSpan() {
    opentracing::Tracer* tracer = Trazo::GetGlobalTracer();
    if (!tracer) return;
    Ostik::SpanContextPtr parent;
    if (Ostik::RequestContextImpl* context =
            Ostik::AsRequestContextImpl(_activation->GetRequestContext()))
        parent = context->GetSpanContext();
    const opentracing::SpanReference reference = opentracing::ChildOf(parent.get());
    std::unique_ptr<opentracing::Span> span =
        Trazo::StartSpan(*tracer, FullName(_activation), &reference, parent ? 1 : 0);
    if (!span) return;
    Ostik::MoRef* target = _activation->GetTarget();
    Trazo::SetEntityTag(*span, target ? target->GetId() : std::string());
    // The session's log name: its key is a credential.
    Quillet::Session* session = _activation->GetSession();
    Trazo::SetSessionTag(*span, session ? session->GetLogName() : std::string());
    Trazo::SetSpanTag(*span, {Trazo::SpanKindKey, Trazo::SpanKindServer});
    _span = std::shared_ptr<opentracing::Span>(span.release(), [](opentracing::Span* s) {
        s->Finish();
        delete s;
    });
}

Quillet::Ref<Ostik::Any> ActivationResponder::Filter(Ostik::Any* value) {
    Quillet::Ref<Ostik::Any> out(value);
    if (Ostik::AdapterServer* server = Ostik::GetAdapterServer())
        server->FilterResult(_activation, value, out);
    return out;
}

void ActivationResponder::MarkSpanFailed(const std::string& typeName,
                                         const std::string& text) {
    if (_span) Trazo::SetErrorTags(*_span, {typeName, text});
}

bool ActivationResponder::Claim() {
    // One outcome per call: a second one is dropped.
    return !_sent.exchange(true);
}

void ActivationResponder::Record(bool failed) {
    if (!_recordStatistics) return;
    const int64_t elapsedMs = (Quillet::System::GetMonotonicTimeUs() - _startUs) / 1000;
    auto add = [&](Quillet::PerfCounter::LwStatsBuilderImpl& stats) {
        if (failed)
            stats.AddCount("Errors", 1);
        else
            stats.SetValue("TotalTime", elapsedMs, Quillet::PerfCounter::MeterFactory());
    };
    if (KvxLRO::GetCurrent()) {
        add(KvxProfiler::GetStats());
        return;
    }
    Quillet::PerfCounter::LwStatsBuilderImpl& stats = KvxProfiler::GetGlobalStats();
    stats.PushName("ActivationStats");
    stats.PushNameValue("Actv", FullName(_activation));
    add(stats);
    stats.PopName();
    stats.PopName();
}

void ActivationResponder::SetResult(Ostik::Any* result) {
    if (!Claim()) return;
    try {
        Quillet::Ref<Ostik::Any> value = Filter(result);
        LogInvocationResult(_activation, value.GetPtr());
        if (_wrapped) _wrapped->SetResult(value.GetPtr());
        Record(false);
    } catch (const Quillet::Exception& e) {
        MarkSpanFailed(Quillet::TypeName(typeid(e)), e.GetMessage());
        QUILLET_LOG(KvxLog::Ostik(), Level::Error,
                    "Caught exception while sending activation result; %1, %2",
                    _activation->ToString(), e);
    }
    _span.reset();
}

void ActivationResponder::SetError(Ostik::MethodFault* fault) {
    if (!Claim()) return;
    Quillet::Ref<Ostik::MethodFault> held(fault);
    try {
        Quillet::Ref<Ostik::Any> value = Filter(fault);
        held = Ostik::CheckedCast<Ostik::MethodFault>(value.GetPtr());
        LogInvocationResult(_activation, held.GetPtr());
        if (_wrapped) _wrapped->SetError(held.GetPtr());
        Record(true);
        if (_span && held)
            MarkSpanFailed(held->GetType()->GetName(),
                           Print(held.GetPtr(), Ostik::kNoPrintLimit));
    } catch (const Quillet::Exception& e) {
        MarkSpanFailed(Quillet::TypeName(typeid(e)), e.GetMessage());
        QUILLET_LOG(KvxLog::Ostik(), Level::Error,
                    "Caught exception while sending activation fault; %1, %2, %3",
                    _activation->ToString(), held ? held->GetType()->GetName() : "", e);
    }
    _span.reset();
}

}  // namespace KvxOstik
