/*
 * Serves the object browser over HTTP: pages for managed objects, data objects and methods, and a
 * form post that invokes a method. HandleGet and HandlePost build a Request and pass it to Begin,
 * which finds or creates the session, makes it current through an activation, checks access and
 * supplies the renderer; a null renderer means Begin has already answered. Cookie keys lead to
 * sessions in DebugBrowseSessions, under its own mutex. Configure has to come before Start,
 * because requests call the functions it stores. A post must also carry the session's nonce before
 * the adapter server runs the call.
 */
#include "ostik/service/DebugBrowseAdapterImpl.h"

#include <vector>

#include "lib/misc/random.h"
#include "ostik/propertyCollector/propertyProvider/PropertyProvider.h"
#include "ostik/rpc/Activation.h"
#include "ostik/service/DebugBrowseInvoke.h"
#include "ostik/service/DebugBrowseRenderer.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/http/Cookie.h"
#include "quillet/http/HttpSession.h"
#include "quillet/http/HttpText.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/Authorize.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/StringUtil.h"

namespace Ostik {

using Quillet::FormatString;
using Quillet::Ref;
using Quillet::Http::EscapeHtml;
using Quillet::Http::EscapeUrl;
namespace Level = Quillet::Service::Level;

namespace {

constexpr const char* kCookieName = "tolvex_debug_session";
// Form field that carries the session's nonce. HandlePost checks it and takes it out before the
// method's arguments are read.
constexpr const char* kNonceField = "tolvex-session-nonce";
constexpr const char* kRealm = "Tolvex Nimbara API Browser";
// Size of one read from a post body. It also bounds the overshoot: at most 512 bytes beyond the
// limit arrive before HandlePost refuses.
constexpr int32_t kBodyChunk = 512;
constexpr Quillet::Http::StatusInfo kForgeryStatus{
    403, "Forbidden: Possible Cross-Site Request Forgery"};

// 40 lower-case hexadecimal digits from the cryptographic source.
std::string RandomKey() {
    unsigned char bytes[20];
    // There is no fallback source: a failed read panics instead of turning unfilled bytes into a
    // cookie key.
    if (Random_CryptoBytes(bytes, sizeof bytes) != 0) {
        Quillet::System::Panic("Cannot read the cryptographic random source");
    }
    return Quillet::ToHexString(bytes, sizeof bytes);
}

}  // namespace

DebugBrowseAddress ParseDebugBrowseUrl(const std::string& uri) {
    DebugBrowseAddress address;
    size_t question = uri.find('?');
    if (question == std::string::npos) return address;
    std::map<std::string, std::string> fields;
    Quillet::Http::ParseQueryString(uri.substr(question + 1), fields);
    // Presence decides, not the value: pravl=0 turns the mode on as well.
    address.pravl = fields.count("pravl") != 0;
    auto moId = fields.find("moid");
    if (moId == fields.end()) return address;
    address.moId = moId->second;
    if (auto path = fields.find("doPath"); path != fields.end()) address.path = path->second;
    if (auto method = fields.find("method"); method != fields.end()) address.method = method->second;
    return address;
}

// --- sessions ---------------------------------------------------------------

bool DebugBrowseSessions::Resolve(Quillet::Http::Request* request,
                                  Quillet::Http::Response* response,
                                  Ref<Quillet::Session>& out, bool& bound) {
    // Looks the session up by cookie and falls back to a new one. bound tells the caller whether
    // the cookie map already holds it; a new session is not entered here, so requests that fail
    // the access check take no place in the map.
    out = nullptr;
    bound = false;
    Ref<Quillet::Http::Cookie> cookie;
    if (request->GetCookie(kCookieName, cookie) && cookie) {
        std::lock_guard<std::mutex> guard(_mutex);
        auto it = _byCookie.find(cookie->GetValue());
        if (it != _byCookie.end()) {
            if (!it->second->IsClosed() && !it->second->IsExpired()) {
                out = it->second;
                bound = true;
            } else {
                // A dead session is dropped at once and the request goes on as if it had sent no
                // cookie.
                _byCookie.erase(it);
            }
        }
    }
    if (!out) {
        Quillet::Http::SessionSettings settings;
        Quillet::Http::GetSessionSettings(settings);
        // The factor 60000000 turns minutes into microseconds, so 2 minutes become 120000000.
        Quillet::CreateSession(Quillet::GenerateUuid(), settings.timeoutMinutes * 60000000,
                               Quillet::GetSessionPool(), Quillet::GetDefaultSessionClock(), out);
        if (!out) return false;
        std::string agent;
        out->SetUserAgent(request->GetHeader("User-Agent", agent) ? agent : std::string());
        out->SetUserBinding(Quillet::Http::GetClientAddress(request));
    }
    out->Touch();
    response->SetSession(out.GetPtr());
    return true;
}

// Enters a session under a fresh random key and sends that key as the cookie. Nothing is
// registered or sent when the limit is reached; the caller carries on with an unbound session.
bool DebugBrowseSessions::Bind(Quillet::Session* session, Quillet::Http::Response* response) {
    Quillet::Http::SessionSettings settings;
    Quillet::Http::GetSessionSettings(settings);
    const std::string key = RandomKey();
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // Dead entries go first so that they do not count against the limit. With a limit of 10,
        // ten live sessions make the next Bind fail; a limit below 1 means no limit.
        std::erase_if(_byCookie, [](const auto& entry) {
            return entry.second->IsClosed() || entry.second->IsExpired();
        });
        if (settings.limit >= 1 && static_cast<int64_t>(_byCookie.size()) >= settings.limit) {
            return false;
        }
        _byCookie.emplace(key, session);
    }
    // In the pool the session expires and closes like any other.
    if (Quillet::SessionPool* pool = Quillet::GetSessionPool()) pool->RegisterSession(session);
    Ref<Quillet::Http::Cookie> cookie;
    Quillet::Http::CreateSessionCookie(kCookieName, key, Quillet::Http::IsHttpOnlySessionCookie(),
                                       Quillet::Http::IsSecureSessionCookie(), cookie);
    response->AddOrReplaceCookie(cookie.GetPtr());
    return true;
}

// The map is keyed by cookie, so the session is searched for by pointer and its entries are all
// removed. The pool is told only if something was removed, and after the block, so the mutex is
// not held during that call.
void DebugBrowseSessions::Unbind(Quillet::Session* session) {
    size_t removed;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        removed = std::erase_if(_byCookie,
                                [&](const auto& entry) { return entry.second.GetPtr() == session; });
    }
    Quillet::SessionPool* pool = Quillet::GetSessionPool();
    if (removed && pool) pool->UnregisterSession(session->GetId());
}

// Closed or expired sessions count too until Resolve or Bind drops them.
size_t DebugBrowseSessions::Count() {
    std::lock_guard<std::mutex> guard(_mutex);
    return _byCookie.size();
}

// --- the adapter ------------------------------------------------------------

class DebugBrowseAdapterImpl::Request {
  public:
    // State of one HTTP exchange. The two pointers are borrowed and used for the handler call
    // alone; Begin fills in the address once it has let the request in.
    Request(Quillet::Http::Request* request, Quillet::Http::Response* answer)
        : http(request), response(answer), uri(request->GetURI()) {}

    Quillet::Http::Request* http;
    Quillet::Http::Response* response;
    std::string uri;
    Ref<Quillet::Session> session;
    Ref<Activation> activation;
    // Declared after activation and session, so it is destroyed before them and ends the current
    // activation while both members still exist.
    std::unique_ptr<ActivationScope> scope;
    DebugBrowseAddress address;
    Ref<DebugBrowseRenderer> renderer;
};

Ref<DebugBrowseAdapter> CreateDebugBrowseAdapter(Quillet::Service::Logger* logger,
                                                 AdapterServer* adapterServer,
                                                 Quillet::System::ServerSocket* socket,
                                                 const Version* version,
                                                 const std::string& basePath) {
    return Ref<DebugBrowseAdapter>(
        new DebugBrowseAdapterImpl(logger, adapterServer, socket, version, basePath));
}

DebugBrowseAdapterImpl::DebugBrowseAdapterImpl(Quillet::Service::Logger* logger,
                                               AdapterServer* adapterServer,
                                               Quillet::System::ServerSocket* socket,
                                               const Version* version,
                                               const std::string& basePath)
    : _logger(logger),
      _adapterServer(adapterServer),
      _version(version),
      _basePath(basePath),
      _logoutPath(basePath + "/logout"),
      _logoutFinishPath(basePath + "/logout/finish") {
    _httpSvc = Quillet::Http::CreateHttpSvc(socket, logger,
                                            Quillet::Http::GetDefaultResponseHeaders());
    // The mixin has a _logger member of its own besides the one set in the initialiser list.
    RequestHandlerMixin::_logger = logger;
}

DebugBrowseAdapterImpl::~DebugBrowseAdapterImpl() = default;

void DebugBrowseAdapterImpl::Configure(const DebugBrowseRoots& roots, DebugBrowseLogin login,
                                       DebugBrowseLogout logout, DebugBrowseResolve resolve,
                                       DebugBrowseAccess access) {
    // Must run before Start, as calling an empty std::function throws, and not while requests are
    // served, since the members are written without a lock.
    _roots = roots;
    _login = std::move(login);
    _logout = std::move(logout);
    _resolve = std::move(resolve);
    _access = std::move(access);
    _displayObjectName = true;
    Quillet::Service::App* app = Quillet::Service::GetApp();
    if (Quillet::Service::Config* config = app ? app->GetConfig() : nullptr) {
        Ref<Quillet::Service::Config::View> root;
        config->GetRootView(root);
        if (root) {
            root->GetBool("ostik/mob/displayObjectName", _displayObjectName);
            // Starts from the present limit. Zero is accepted and makes HandlePost refuse a body
            // of even one byte.
            int32_t size = static_cast<int32_t>(_maxPostRequestSizeKB);
            // A negative setting would make the limit huge once unsigned.
            if (root->GetInt("ostik/mob/maxPostRequestSizeKB", size) && size >= 0) {
                _maxPostRequestSizeKB = static_cast<size_t>(size);
            }
        }
    }
    QUILLET_LOG(_logger.GetPtr(), Level::Verbose, "Max POST request size: %1 KB",
                static_cast<uint64_t>(_maxPostRequestSizeKB));
}

void DebugBrowseAdapterImpl::Configure(const DebugBrowseRoots& roots, DebugBrowseLogin login,
                                       DebugBrowseLogout logout, DebugBrowseResolve resolve) {
    // Manager and root entity are looked up once and held by the lambda. If one is missing now,
    // access is refused to every session until Configure runs again. The raw this stays valid
    // because the lambda is stored in this same object.
    Ref<Quillet::Authorize::AuthorizeManager> manager;
    Quillet::Authorize::GetAuthorizeManager(manager);
    Ref<Quillet::Authorize::AccessProvider> provider;
    Quillet::Authorize::GetAccessProvider(provider);
    Ref<Quillet::Authorize::AuthEntity> entity;
    if (provider) provider->GetRootEntity(entity);
    Configure(roots, std::move(login), std::move(logout), std::move(resolve),
              [this, manager, entity](Quillet::Session* session) {
                  return DefaultHasRootAccess(manager.GetPtr(), entity.GetPtr(), session);
              });
}

bool DebugBrowseAdapterImpl::DefaultHasRootAccess(Quillet::Authorize::AuthorizeManager* manager,
                                                  Quillet::Authorize::AuthEntity* entity,
                                                  Quillet::Session* session) {
    try {
        // A missing manager or entity, like a framework exception, counts as no access.
        if (!manager || !entity) return false;
        return Quillet::Authorize::CheckPrivilege(manager, session, entity, "System.View");
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Verbose,
                    "DebugBrowseAdapterImpl::DefaultHasRootAccess threw exception %1", e);
        return false;
    }
}

void DebugBrowseAdapterImpl::Start() {
    // The handler is set first so that the first request already finds it.
    _httpSvc->SetDefaultRequestHandler(this);
    _httpSvc->Start();
}

void DebugBrowseAdapterImpl::Stop() {
    _httpSvc->Stop();
}

// A callback that fails, yields null or throws a framework exception counts as not found. out is
// written only on success.
bool DebugBrowseAdapterImpl::ResolveObject(const std::string& moId, Ref<ManagedObject>& out) {
    try {
        Ref<ManagedObject> object;
        if (!_resolve(moId, object) || !object) return false;
        out = object;
        return true;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(_logger.GetPtr(), Level::Verbose, "Exception in ResolveObject for moid: %1 : %2",
                    moId, e);
        return false;
    }
}

// Does the part common to both handlers and returns null once it has answered the request itself.
// The steps depend on each other: the activation needs the session, and it must be current before
// the callbacks run, as _login is passed no session. The scope is stored in request, so it lasts
// until the handler returns.
Ref<DebugBrowseRenderer> DebugBrowseAdapterImpl::Begin(Request& request, bool get) {
    bool bound = false;
    if (!_sessions.Resolve(request.http, request.response, request.session, bound)) {
        request.response->SendError(Quillet::Http::Status::ServiceUnavailable, "");
        return nullptr;
    }
    request.activation = new Activation(nullptr, nullptr, {}, request.session.GetPtr(), nullptr,
                                        nullptr, _version);
    request.scope = std::make_unique<ActivationScope>(request.activation.GetPtr(),
                                                      Activation::GetCurrent());
    // Handled before the access check, so logging out does not ask for credentials. The callback
    // runs before Unbind, and the redirect leads to a page that needs no session.
    if (get && request.uri == _logoutPath) {
        _logout(request.session.GetPtr());
        _sessions.Unbind(request.session.GetPtr());
        request.response->Redirect(_logoutFinishPath);
        return nullptr;
    }
    if (!_access(request.session.GetPtr())) {
        std::string user, password;
        // Access is tested again after the login, because valid credentials do not by themselves
        // give the right to use the browser.
        if (!Quillet::Http::GetBasicCredentials(request.http, user, password) ||
            !_login(user, password) || !_access(request.session.GetPtr())) {
            request.response->RequireBasicAuth(kRealm);
            return nullptr;
        }
    }
    // A session that is already bound keeps its cookie. When Bind fails the page is still served,
    // but without a cookie the next request starts with a new session and has to pass the access
    // check afresh.
    if (!bound && !_sessions.Bind(request.session.GetPtr(), request.response)) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "Out of HTTP sessions: no cookie issued");
    }
    request.address = ParseDebugBrowseUrl(request.uri);
    return Ref<DebugBrowseRenderer>(new DebugBrowseRenderer(
        request.address.pravl, _displayObjectName, _version, _resolve, _logger.GetPtr(),
        request.session.GetPtr(), _basePath));
}

bool DebugBrowseAdapterImpl::IsBrowserPath(const std::string& uri) const {
    const std::string path = uri.substr(0, uri.find('?'));
    return path == _basePath || path == _basePath + "/" || path == _logoutPath ||
           path == _logoutFinishPath;
}

std::string DebugBrowseAdapterImpl::HomeAddress(Request& request) const {
    // Home keeps pravl mode; Logout always reaches the logout path.
    if (request.address.pravl) return _basePath + "/?pravl=1";
    // An empty base path would give an empty link, so the root is used.
    return _basePath.empty() ? std::string("/") : _basePath;
}

// Opens the property table and leaves it open: the caller appends the rows and the closing tag.
// The placeholders go by number, so the base path, %4, can appear in the logout button ahead of %2
// and %3.
std::string DebugBrowseAdapterImpl::ObjectHeader(Request& request, const std::string& typeName,
                                                 const std::string& moId) {
    std::string home = HomeAddress(request);
    return FormatString(
        "<table id=\"header-table\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">\n"
        "  <tr>\n"
        "    <td class=\"header-cont\"><span class=\"nav-button\" onclick=\"location='%1';\">"
        "Home</span></td>\n"
        "    <td class=\"header-cont\" align=\"right\" width=\"100%\"><span class=\"nav-button "
        "logout-button\" onclick=\"location='%4/logout';\">Logout</span></td>\n"
        "  </tr>\n"
        "  <tr>\n"
        "    <td colspan=\"2\">\n"
        "      <table summary=\"Table of properties for this Managed Object\">\n"
        "        <tr class=\"title\"><td colspan=\"3\"><span class=\"object\">Managed Object Type: "
        "<strong>%2</strong></span><br />\n"
        "          <span class=\"property\">Managed Object ID: <strong>%3</strong></span><br />\n"
        "          <span class=\"property\">&nbsp;</span></td></tr>\n"
        "      </table>\n"
        "    </td>\n"
        "  </tr>\n"
        "</table>\n"
        "<p class=\"table-title\">Properties</p>\n"
        "<table>\n  <tr><th>Name</th><th>Type</th><th>Value</th></tr>\n",
        home, EscapeHtml(typeName), EscapeHtml(moId), _basePath);
}

void DebugBrowseAdapterImpl::WriteObjectData(Request& request, const DebugBrowseValues& values,
                                             std::string& page) {
    // Skipped in pravl mode and when there is nothing to write, so the page has no empty block.
    // Null values inside the list are passed over.
    if (request.address.pravl || values.empty()) return;
    page += "<textarea style=\"visibility:hidden;\">\n<xml id=\"objData\">\n<object>\n";
    for (const auto& [name, value] : values) {
        if (value) page += SerializeForPage(value.GetPtr(), _version, name, 0) + "\n";
    }
    page += "</object>\n</xml>\n</textarea>";
}

void DebugBrowseAdapterImpl::WriteDataObjectData(Request& request, Any* value, std::string& page) {
    if (request.address.pravl || !value) return;
    page += "<textarea style=\"visibility:hidden;\">\n<xml id=\"objData\">\n<object>\n";
    page += SerializeForPage(value, _version, "dataObject", 0) + "\n";
    page += "</object>\n</xml>\n</textarea>";
}

// Sends a complete answer, unlike WriteManagedObjectPage, for which HandleGet writes head and end
// and completes the response.
void DebugBrowseAdapterImpl::WriteHomePage(Request& request) {
    std::string page = kDebugBrowsePageHead;
    // The writer appends to page itself, so rows it writes and text added with += keep their
    // order.
    Quillet::StackStringWriter writer(page);
    // Shared by the roots, so that the page gets one objData block after the last of them.
    DebugBrowseValues values;
    for (const Ref<MoRef>& root : _roots) {
        Ref<ManagedObject> object;
        // A root that cannot be resolved is left out and the others still appear.
        if (!ResolveObject(root->GetId(), object)) continue;
        std::string typeName = request.renderer->GetMappedName(object->GetType());
        QUILLET_LOG(_logger.GetPtr(), Level::Verbose, "MO %1: typeName: %2, homeUrl: %3",
                    root->GetId(), typeName, _basePath);
        page += ObjectHeader(request, typeName, root->GetId());
        request.renderer->RenderManagedObject(object.GetPtr(), writer, values);
        page += "</table>";
        page += "<br />";
    }
    WriteObjectData(request, values, page);
    page += kDebugBrowsePageEnd;
    request.response->SetContentType("text/html", "utf-8");
    WriteText(*request.response, page);
    request.response->Complete();
}

void DebugBrowseAdapterImpl::WriteManagedObjectPage(Request& request, ManagedObject* object) {
    std::string page = ObjectHeader(request, request.renderer->GetMappedName(object->GetType()),
                                    request.address.moId);
    Quillet::StackStringWriter writer(page);
    DebugBrowseValues values;
    request.renderer->RenderManagedObject(object, writer, values);
    page += "</table>";
    WriteObjectData(request, values, page);
    WriteText(*request.response, page);
}

// Builds the page in a string and sends nothing, so that HandleGet can still answer with an error
// status; on false the partly filled page is discarded. False means a failed property read or a
// type mismatch.
bool DebugBrowseAdapterImpl::WriteDataObjectPage(Request& request, ManagedObject* object,
                                                 std::string& page) {
    const DebugBrowseRenderer& renderer = *request.renderer;
    const std::string& path = request.address.path;
    try {
        auto* provider = dynamic_cast<PropertyProvider*>(object);
        if (!provider) {
            Quillet::ThrowTypeMismatchException(typeid(PropertyProvider), typeid(*object));
        }
        Ref<Any> value;
        if (!provider->ReadProperty(path, false, nullptr, false, value)) return false;
        std::string typeName = value ? renderer.GetMappedName(value->GetType()) : std::string();
        std::string home = HomeAddress(request);
        page += FormatString(
            "<span class=\"nav-button\" onclick=\"location='%1';\">Home</span>\n"
            "<span class=\"nav-button logout-button\" onclick=\"location='%5/logout';\">Logout"
            "</span>\n"
            "<table summary=\"Table of properties for this Data Object\">\n"
            "  <tr class=\"title\"><td colspan=\"3\"><span class=\"object\">Data Object Type: "
            "<strong>%2</strong></span><br />\n"
            "    <span class=\"property\">Parent Managed Object ID: <strong>%3</strong></span>"
            "<br />\n"
            "    <span class=\"property\">Property Path: <strong>%4</strong></span></td></tr>\n"
            "</table>\n"
            "<p class=\"table-title\">Properties</p>\n"
            "<table>\n  <tr><th>Name</th><th>Type</th><th>Value</th></tr>\n",
            home, EscapeHtml(typeName), EscapeHtml(request.address.moId), EscapeHtml(path),
            _basePath);
        Quillet::StackStringWriter writer(page);
        MoRef* moRef = object->GetMoRef();
        // An array gets a row per element, named by its index, and null elements are skipped
        // without renumbering: with element 1 of three null, the rows are [0] and [2]. A null
        // value leaves the table empty.
        if (value && value->GetType()->GetKind() == TypeKind::Array) {
            auto* array = CheckedCast<DataArrayBase>(value.GetPtr());
            for (uint32_t i = 0; i < array->GetLength(); ++i) {
                auto* element = CheckedCast<DataObject>(array->GetAt(i));
                if (!element) continue;
                page += FormatString(DebugBrowseRenderer::kPropertyRow,
                                     renderer.GetMappedName(element->GetType()),
                                     FormatString("[%1]", i),
                                     renderer.RenderDataObjectTable(moRef, element, path));
            }
        } else if (value) {
            renderer.RenderDataObjectRows(moRef, CheckedCast<DataObject>(value.GetPtr()), path,
                                          writer, true);
        }
        page += "</table>";
        WriteDataObjectData(request, value.GetPtr(), page);
        return true;
    } catch (const Quillet::TypeMismatchException&) {
        return false;
    }
}

void DebugBrowseAdapterImpl::HandleGet(Quillet::Http::Request* http,
                                       Quillet::Http::Response* response) {
    Request request(http, response);
    if (!IsBrowserPath(request.uri)) {
        response->SendError(Quillet::Http::Status::NotFound, "");
        return;
    }
    // Served before Begin, which would open a new session and ask for credentials just after the
    // logout.
    if (request.uri == _logoutFinishPath) {
        SendLogoutPage(http, response, _logger.GetPtr());
        return;
    }
    request.renderer = Begin(request, true);
    if (!request.renderer) return;
    // The order sets the precedence: no object gives the home page, then a method wins over a
    // property path, and with neither the object itself is shown.
    if (request.address.moId.empty()) {
        WriteHomePage(request);
        return;
    }
    Ref<ManagedObject> object;
    if (!ResolveObject(request.address.moId, object)) {
        response->SendError(Quillet::Http::Status::NotFound, "");
        return;
    }
    if (!request.address.method.empty()) {
        response->SetContentType("text/html", "utf-8");
        WriteText(*response, kDebugBrowsePageHead);
        const ManagedObjectType* type = AsManagedObjectType(object->GetType());
        // An unknown method is no error here; the page then has a head and an end with nothing
        // between.
        if (ManagedMethod* method = type->FindMember(request.address.method)) {
            std::string page;
            Quillet::StackStringWriter writer(page);
            RenderMethod(*request.renderer, object->GetMoRef(), method, nullptr, writer, nullptr);
            WriteText(*response, page);
        }
    } else if (!request.address.path.empty()) {
        std::string page;
        if (!WriteDataObjectPage(request, object.GetPtr(), page)) {
            response->SendError(Quillet::Http::Status::InternalServerError, "");
            return;
        }
        response->SetContentType("text/html", "utf-8");
        WriteText(*response, kDebugBrowsePageHead);
        WriteText(*response, page);
    } else {
        response->SetContentType("text/html", "utf-8");
        WriteText(*response, kDebugBrowsePageHead);
        WriteManagedObjectPage(request, object.GetPtr());
    }
    WriteText(*response, kDebugBrowsePageEnd);
    response->Complete();
}

void DebugBrowseAdapterImpl::HandlePost(Quillet::Http::Request* http,
                                        Quillet::Http::Response* response) {
    Request request(http, response);
    if (!IsBrowserPath(request.uri)) {
        response->SendError(Quillet::Http::Status::NotFound, "");
        return;
    }
    request.renderer = Begin(request, false);
    if (!request.renderer) return;
    Ref<ManagedObject> object;
    ManagedMethod* method = nullptr;
    // The target is settled first, so a post to an unknown object or method is refused without
    // reading its body.
    if (ResolveObject(request.address.moId, object)) {
        method = AsManagedObjectType(object->GetType())->FindMember(request.address.method);
    }
    if (!method) {
        response->SendError(Quillet::Http::Status::NotFound, "");
        return;
    }
    // A setting of 1 gives 1024: a body of 1024 bytes passes and one of 1025 is refused.
    const uint64_t limit = static_cast<uint64_t>(_maxPostRequestSizeKB) * 1024;
    std::string body;
    uint64_t received = 0;
    char chunk[kBodyChunk];
    for (;;) {
        int32_t read = http->Read(chunk, kBodyChunk);
        if (read < 0) break;
        // The limit counts what came, not what is kept: a form has no NUL.
        received += static_cast<uint64_t>(read);
        // strnlen cuts the chunk at its first NUL. A read of 512 bytes with a NUL at index 10 adds
        // 10 bytes to body but 512 to received.
        body.append(chunk, strnlen(chunk, static_cast<size_t>(read)));
        if (received > limit) {
            response->SendError(Quillet::Http::Status::BadRequest, "");
            return;
        }
    }
    DebugBrowseFields fields;
    Quillet::Http::ParseQueryString(body, fields);
    auto nonce = fields.find(kNonceField);
    // A form on another site can make the browser send the cookie but does not know the nonce, so
    // a missing or different value stops the request before the method is called.
    if (nonce == fields.end() ||
        !Quillet::NonceEquals(nonce->second, request.session->GetNonce())) {
        std::string link = MethodPageAddress(_basePath, request.address.moId,
                                             EscapeUrl(request.address.method),
                                             request.address.pravl);
        std::string text = FormatString(
            "<h1>403: Forbidden</h1><h3>Possible XSRF (Cross-Site Request Forgery) "
            "detected.</h3>If you believe you have received this in error, follow the link <a "
            "href=\"%1\">here</a>, and resubmit your request.  If you continue to receive this "
            "error, please be sure you have cookies enabled.",
            link);
        QUILLET_LOG(_logger.GetPtr(), Level::Error,
                    "The nonce is a unique ID you should have with every session. In this case "
                    "it is missing/wrong/from an old session and the error message you will get "
                    "is \n%1",
                    text);
        // Status and headers have to be set before the text is written, as the body follows them
        // on the wire.
        response->SetStatus(kForgeryStatus);
        response->SetContentType("text/html", "");
        response->SetHeader("Connection", "close");
        WriteText(*response, text);
        response->Complete();
        return;
    }
    // The nonce is no argument of the method, so it must not reach ReadArguments or the result
    // page.
    fields.erase(kNonceField);
    MoRef* moRef = object->GetMoRef();
    Ref<MethodFault> fault;
    // Covers reading the arguments as well as the call, so a bad argument ends on the same result
    // page as a fault of the method.
    try {
        std::vector<Ref<Any>> arguments;
        ReadArguments(method, fields, _version, arguments);
        // Once Invoke returns without an exception the answer is this object's task, hence the
        // return with nothing written here.
        Ref<DebugActivationResponse> outcome(new DebugActivationResponse(
            moRef, method, response, request.renderer.GetPtr(), fields));
        // A second activation, besides the one Begin made current: this one names target, method
        // and arguments, and goes through the adapter server.
        Ref<Activation> activation(new Activation(moRef, method, arguments,
                                                  request.session.GetPtr(), nullptr,
                                                  outcome.GetPtr(), _version));
        _adapterServer->Invoke(activation.GetPtr());
        return;
    } catch (const MethodFault::Exception& e) {
        fault = e.GetFault();
    } catch (const Quillet::Exception& e) {
        fault = new Fault::SystemError(e.what());
    }
    WriteMethodResultPage(*request.renderer, moRef, method, fault.GetPtr(), false, response,
                          fields);
}

// Needs no session, so it can answer after the logout has removed it. Browsers tend to keep Basic
// credentials until they are closed, and ending the server's session does not clear them, which is
// why the text asks the user to close the windows.
void SendLogoutPage(Quillet::Http::Request* request, Quillet::Http::Response* response,
                    Quillet::Service::Logger* logger) {
    response->SetContentType("text/html", "");
    WriteText(*response,
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
        "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
        "<html><head><title>Please close your browser's windows</title></head>\n"
        "<body><h2>Please close your browser's windows to complete the logout process.</h2><br "
        "/>This may be necessary to prevent your browser from keeping login data in memory."
        "</body></html>\n");
    response->Complete();
    QUILLET_LOG(logger, Level::Trivia, "Sent OK response for %1 %2", request->GetURI(), "GET");
}

}  // namespace Ostik
