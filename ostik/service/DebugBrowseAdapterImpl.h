#pragma once
// The object browser's request handler: owns its HTTP service, binds each
// request to a login session through the browser's own cookie, checks
// access on every request and a server-generated nonce on every POST, and
// writes the pages.

#include <map>
#include <mutex>
#include <string>

#include "ostik/service/DebugBrowseAdapter.h"
#include "quillet/http/HttpSvc.h"
#include "quillet/http/RequestHandler.h"
#include "quillet/system/Object.h"

namespace Quillet::Authorize {
class AuthEntity;
class AuthorizeManager;
}  // namespace Quillet::Authorize

namespace Ostik {

class Any;
class DebugBrowseRenderer;
using DebugBrowseValues = std::map<std::string, Quillet::Ref<Any>>;

// The address of a request: "moid", "doPath", "method" and "pravl".
struct DebugBrowseAddress {
    std::string moId;
    std::string path;
    std::string method;
    bool pravl = false;
};
DebugBrowseAddress ParseDebugBrowseUrl(const std::string& uri);

// Browser sessions by cookie key. A request without a valid cookie gets a
// session of its own, which keeps a cookie only once it passes the access
// check; the cookie alone binds a request, because the browser's forms carry
// the session's nonce and its other requests only read.
class DebugBrowseSessions {
  public:
    // False when no session can be had.
    bool Resolve(Quillet::Http::Request* request, Quillet::Http::Response* response,
                 Quillet::Ref<Quillet::Session>& out, bool& bound);
    // Issues the cookie on the response; false at the session limit.
    bool Bind(Quillet::Session* session, Quillet::Http::Response* response);
    void Unbind(Quillet::Session* session);
    size_t Count();

  private:
    std::mutex _mutex;
    std::map<std::string, Quillet::Ref<Quillet::Session>> _byCookie;
};

class DebugBrowseAdapterImpl : public virtual DebugBrowseAdapter,
                               public virtual Quillet::Http::RequestHandler,
                               public Quillet::ObjectImpl,
                               public Quillet::Http::RequestHandlerMixin {
  public:
    DebugBrowseAdapterImpl(Quillet::Service::Logger* logger, AdapterServer* adapterServer,
                           Quillet::System::ServerSocket* socket, const Version* version,
                           const std::string& basePath);
    ~DebugBrowseAdapterImpl() override;

    void Configure(const DebugBrowseRoots& roots, DebugBrowseLogin login,
                   DebugBrowseLogout logout, DebugBrowseResolve resolve,
                   DebugBrowseAccess access) override;
    void Configure(const DebugBrowseRoots& roots, DebugBrowseLogin login,
                   DebugBrowseLogout logout, DebugBrowseResolve resolve) override;
    void Start() override;
    void Stop() override;
    void HandlePost(Quillet::Http::Request* request, Quillet::Http::Response* response) override;
    void HandleGet(Quillet::Http::Request* request, Quillet::Http::Response* response) override;
    void Activate() override {}
    void Deactivate() override {}
    bool HasPendingWork() override { return false; }

    bool DefaultHasRootAccess(Quillet::Authorize::AuthorizeManager* manager,
                              Quillet::Authorize::AuthEntity* entity, Quillet::Session* session);
    bool ResolveObject(const std::string& moId, Quillet::Ref<ManagedObject>& out);
    size_t GetMaxPostRequestSizeKB() const { return _maxPostRequestSizeKB; }
    size_t GetBoundSessionCount() { return _sessions.Count(); }

  private:
    class Request;
    // Steps shared by GET and POST; null when the request was answered.
    Quillet::Ref<DebugBrowseRenderer> Begin(Request& request, bool get);
    void WriteHomePage(Request& request);
    void WriteManagedObjectPage(Request& request, ManagedObject* object);
    bool WriteDataObjectPage(Request& request, ManagedObject* object, std::string& page);
    void WriteObjectData(Request& request, const DebugBrowseValues& values, std::string& page);
    void WriteDataObjectData(Request& request, Any* value, std::string& page);
    std::string HomeAddress(Request& request) const;
    // The browser's own paths: the base, the base with "/", and logout.
    bool IsBrowserPath(const std::string& uri) const;
    std::string ObjectHeader(Request& request, const std::string& typeName,
                             const std::string& moId);

    Quillet::Ref<Quillet::Service::Logger> _logger;
    Quillet::Ref<AdapterServer> _adapterServer;
    Quillet::Ref<Quillet::Http::HttpSvc> _httpSvc;
    DebugBrowseRoots _roots;
    const Version* _version;
    DebugBrowseLogin _login;
    DebugBrowseResolve _resolve;
    DebugBrowseAccess _access;
    DebugBrowseLogout _logout;
    bool _displayObjectName = true;
    std::string _basePath;
    size_t _maxPostRequestSizeKB = 1024;
    std::string _logoutPath;
    std::string _logoutFinishPath;
    DebugBrowseSessions _sessions;
};

// The page that asks the user to close the browser's windows.
void SendLogoutPage(Quillet::Http::Request* request, Quillet::Http::Response* response,
                    Quillet::Service::Logger* logger);

}  // namespace Ostik
