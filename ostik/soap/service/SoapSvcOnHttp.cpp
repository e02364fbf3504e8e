#include "ostik/soap/service/SoapSvcOnHttp.h"

#include <mutex>

#include "ostik/soap/service/HttpSoap.h"
#include "ostik/soap/service/SoapSessions.h"
#include "ostik/typeSystem/Negotiation.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/http/Http2Session.h"
#include "quillet/http/HttpSession.h"
#include "quillet/http/Status.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/File.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/SystemFactory.h"

namespace Ostik::Soap {

using namespace Quillet::Service;
using Quillet::FormatString;
using Quillet::Ref;

namespace {

constexpr const char kSessionCookie[] = "tolvex_soap_session";
constexpr const char kServiceSuffix[] = "/service";

Ref<Quillet::System::File> GetFile(const std::string& path) {
    Ref<Quillet::System::File> file;
    Quillet::System::GetSystemFactory()->CreateFile(path, file);
    return file;
}

// Whole path components: the root itself or a path below it.
bool IsInside(const std::string& path, const std::string& root) {
    if (path.compare(0, root.size(), root) != 0) return false;
    return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
}

}  // namespace

namespace Service {

// --- RequestHandlerImpl ------------------------------------------------------

SoapSvcOnHttpImpl::RequestHandlerImpl::RequestHandlerImpl(Logger* logger,
                                                          const std::string& documentRoot)
    : _log(logger) {
    _logger = logger;
    if (!documentRoot.empty()) {
        try {
            Ref<Quillet::System::File> file = GetFile(documentRoot);
            if (file->Exists() && file->IsDirectory())
                _documentRoot = file->GetRealPath();
        } catch (const Quillet::Exception&) {
        }
        if (_documentRoot.empty()) {
            QUILLET_LOG(logger, Level::Warning, "Document root not found at %1",
                        documentRoot);
        }
    }
    _serviceState = FormatString(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><service><instanceId>%1</instanceId>"
        "</service>",
        Quillet::GenerateUuid());
}

void SoapSvcOnHttpImpl::RequestHandlerImpl::SetHandler(SoapRequestHandler* handler) {
    Quillet::System::Locker guard(*this);
    _handler = handler;
}

void SoapSvcOnHttpImpl::RequestHandlerImpl::HandlePost(
    Quillet::Http::Request* request, Quillet::Http::Response* response) {
    ApplyContentSettings(response);
    Ref<Quillet::Session> session;
    if (Service::ResolveSession(request, kSessionCookie, response, session) < 0 ||
        !session) {
        response->SendError(Quillet::Http::Status::ServiceUnavailable);
        return;
    }
    Quillet::Optional<std::string> userAgent, clientId, soapAction;
    std::string text;
    if (request->GetHeader("User-Agent", text)) userAgent = text;
    Ref<Quillet::Http::Cookie> cookie;
    clientId = request->GetCookie("tolvex_client", cookie) && cookie ? cookie->GetValue()
                                                                     : std::string();
    if (request->GetHeader(kSoapActionHeader, text)) soapAction = text;
    auto reply = Quillet::MakeRef<HttpReplyImpl>(response, _log.GetPtr());
    auto soapRequest = Quillet::MakeRef<RequestOverHttp>(_log.GetPtr(), request,
                                                         soapAction, userAgent, clientId);
    Ref<SoapRequestHandler> handler;
    {
        Quillet::System::Locker guard(*this);
        handler = _handler;
    }
    if (!handler) {
        response->SendError(Quillet::Http::Status::ServiceUnavailable);
        return;
    }
    handler->HandleRequest(soapRequest.GetPtr(), reply.GetPtr(), session.GetPtr());
}

void SoapSvcOnHttpImpl::RequestHandlerImpl::HandleGet(Quillet::Http::Request* request,
                                                      Quillet::Http::Response* response) {
    const std::string uri = request->GetURI();
    const std::string path = uri.substr(0, uri.find_first_of("?#"));
    const size_t suffix = sizeof(kServiceSuffix) - 1;
    if (!_serviceState.empty() && path.size() >= suffix &&
        path.compare(path.size() - suffix, suffix, kServiceSuffix) == 0) {
        Ref<Quillet::Session> session;
        Service::ResolveSession(request, kSessionCookie, response, session);
        response->SetContentType("text/xml", "utf-8");
        response->SetCacheable(false);
        response->SetContentLength(static_cast<int64_t>(_serviceState.size()));
        response->Write(_serviceState.data(), static_cast<int32_t>(_serviceState.size()));
        response->Complete();
        // The path only: a query may carry the CSRF token.
        QUILLET_LOG(_log.GetPtr(), Level::Verbose,
                    "Responded to service state request; %1", path);
        return;
    }
    if (_documentRoot.empty()) {
        QUILLET_LOG(_log.GetPtr(), Level::Warning, "Empty WSDL root, failing");
        response->SendError(Quillet::Http::Status::NotImplemented);
        return;
    }
    std::string name = uri;
    constexpr std::string_view kWsdlQuery = "?wsdl";
    if (name.size() >= kWsdlQuery.size() &&
        name.compare(name.size() - kWsdlQuery.size(), kWsdlQuery.size(), kWsdlQuery) ==
            0) {
        name[name.rfind('?')] = '.';
    }
    const std::string fileName = _documentRoot + "/" + name;
    if (fileName.find("/../") != std::string::npos) {
        response->SendError(Quillet::Http::Status::NotFound);
        return;
    }
    try {
        Ref<Quillet::System::File> file = GetFile(fileName);
        if (file->Exists() && !file->IsDirectory() &&
            IsInside(file->GetRealPath(), _documentRoot)) {
            Ref<Quillet::Reader> reader;
            Quillet::System::GetSystemFactory()->CreateFileReader(fileName, reader);
            response->SetCacheable(false);
            response->SetContentType("text/xml", "utf-8");
            response->SetContentLength(file->GetSize());
            char buffer[1024];
            int32_t n;
            while ((n = reader->Read(buffer, sizeof buffer)) > 0)
                response->Write(buffer, n);
            reader->Close();
            response->Complete();
            return;
        }
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(_log.GetPtr(), Level::Verbose, "Failed to serve %1; %2", path, e);
        if (response->IsHeaderSent()) {
            response->Close();
            return;
        }
    }
    response->SendError(Quillet::Http::Status::NotFound);
}

// --- SoapSvcOnHttpImpl -------------------------------------------------------

SoapSvcOnHttpImpl::SoapSvcOnHttpImpl(Logger* logger, Quillet::Http::HttpSvc* service,
                                     const std::string& documentRoot)
    : _service(service),
      _handler(Quillet::MakeRef<RequestHandlerImpl>(logger, documentRoot)) {
    _service->SetDefaultRequestHandler(_handler.GetPtr());
}

SoapSvcOnHttpImpl::~SoapSvcOnHttpImpl() = default;

void SoapSvcOnHttpImpl::SetHandler(SoapRequestHandler* handler) {
    _handler->SetHandler(handler);
}

void SoapSvcOnHttpImpl::Start() {
    Quillet::Http::SessionSettings settings;
    Quillet::Http::GetSessionSettings(settings);
    if (App* app = GetApp(); app && app->GetConfig()) {
        Ref<Config::View> root;
        app->GetConfig()->GetRootView(root);
        root->GetInt64("quillet/soap/sessionTimeout", settings.timeoutMinutes);
        root->GetInt64("quillet/soap/maxSessionCount", settings.limit);
        root->GetString("quillet/soap/csrfTokenHeaderName", settings.csrfHeaderName);
    }
    Quillet::Http::SetSessionSettings(settings);
    _service->Start();
}

void SoapSvcOnHttpImpl::Stop() {
    if (_service) _service->Stop();
    _service = nullptr;
    _handler = nullptr;
}

}  // namespace Service

// --- Adapter ---------------------------------------------------------------------

namespace {

// Held for the whole process once an adapter made it.
Ref<Infra::PravlNsImpl>& VersionNamespaceObject() {
    static Ref<Infra::PravlNsImpl> object;
    return object;
}

}  // namespace

Adapter::Adapter(Logger* logger, const std::string& serverGuid, AdapterServer* server,
                 SoapSvc* service)
    : _logger(logger),
      _service(service),
      _handler(Quillet::MakeRef<OstikSoapRequestHandler>(logger, serverGuid, server)) {
    if (IsFeatureSwitchEnabled()) ServeVersionNegotiation(server);
}

// With composite versions a client first asks the version-namespace object
// which versions both sides share; that object lives in the adapter server,
// and every adapter accepts the version it is called in.
void Adapter::ServeVersionNegotiation(AdapterServer* server) {
    static std::once_flag once;
    std::call_once(once, [&] {
        VersionNamespaceObject() = Quillet::MakeRef<Infra::PravlNsImpl>();
        if (!server) return;
        try {
            server->RegisterObject(VersionNamespaceObject().GetPtr());
        } catch (const Quillet::NotSupportedException&) {
            QUILLET_LOG(_handler->GetLogger(), Level::Warning,
                        "The adapter server keeps no objects; version negotiation "
                        "is not served");
        }
    });
    AddVersion(Infra::kInfraModuleDescriptor.name);
}

Adapter::~Adapter() = default;

void Adapter::AddVersion(const std::string& moduleName) {
    AddVersionRange(moduleName, true);
}

void Adapter::AddVersionRange(const std::string& moduleName, bool markDefault) {
    NamespaceTable* table = NamespaceTable::Get();
    NamespaceRecord* record = table ? table->FindRecord(moduleName) : nullptr;
    if (!record) throw Quillet::NotFoundException(moduleName);
    Logger* logger = _handler->GetLogger();
    for (int32_t i = record->newestIndex; i >= 0 && i <= record->oldestIndex; ++i) {
        const bool isDefault = markDefault && i == record->defaultIndex;
        AddSupportedVersion(logger, record->publicVersions[i], isDefault);
        AddSupportedVersion(logger, record->internalVersions[i], isDefault);
    }
    if (record->legacyIndex >= 0) {
        AddSupportedVersion(logger, record->publicVersions[record->legacyIndex], false);
        AddSupportedVersion(logger, record->internalVersions[record->legacyIndex], false);
    }
}

void Adapter::AddSupportedVersion(Logger* logger, const Version* version,
                                  bool isDefault) {
    Ref<SupportedVersion> supported = CreateSupportedVersion(logger, version);
    _handler->AddVersion(supported.GetPtr());
    if (isDefault) _handler->AddDefaultVersion(supported.GetPtr());
}

void Adapter::Start() {
    _service->SetHandler(_handler.GetPtr());
    _service->Start();
}

void Adapter::Stop() {
    if (_service) _service->Stop();
    _service = nullptr;
}

void CreateAdapter(Ref<Adapter>& out, Logger* logger, const std::string& serverGuid,
                   AdapterServer* server, const std::string& documentRoot,
                   Quillet::Http::HttpSvc* service) {
    auto svc =
        Quillet::MakeRef<Service::SoapSvcOnHttpImpl>(logger, service, documentRoot);
    out = Quillet::MakeRef<Adapter>(logger, serverGuid, server, svc.GetPtr());
}

void CreateAdapterOnHttpServer(Ref<Adapter>& out, Logger* logger,
                               const std::string& serverGuid, AdapterServer* server,
                               Quillet::System::ServerSocket* socket,
                               const std::string& documentRoot) {
    Quillet::Http::EnableHttp2Sessions();
    Ref<Quillet::Http::HttpSvc> service = Quillet::Http::CreateHttpSvc(
        socket, logger, Quillet::Http::GetDefaultResponseHeaders());
    CreateAdapter(out, logger, serverGuid, server, documentRoot, service.GetPtr());
}

}  // namespace Ostik::Soap
