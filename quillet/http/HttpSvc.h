#pragma once
// The HTTP service: one listening server socket (TCP, TLS or UNIX-domain),
// accepting connections for ever, each handed to an HTTP/1.x connection or,
// after the 24-byte HTTP/2 client preface, to an HTTP/2 session. Requests
// reach the handler registered for the longest matching path, else the
// default handler. Settings come from the "quillet/http" view of the
// process configuration, read once when the service is made.
//
// Outside clients cannot hold the service: per source address at most 128
// connections wait for their first whole request (HTTP/1 head and body, or
// HTTP/2 request head), newer ones taking the place of those that waited
// longest for bytes their clients had not sent (one whose bytes have come,
// read or not, keeps its place); an HTTP/2 connection with no stream open
// ends at the read time-out, as a head that does not come
// ("http2/idleTimeoutMs" may set another); and
// connections are refused, with a 503 saying why, once they would take the
// last quarter of the process's descriptors.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/asio/Socket.h"
#include "quillet/http/HttpConnection.h"
#include "quillet/http/HttpSvcConfig.h"
#include "quillet/http/RequestHandler.h"
#include "quillet/system/Logger.h"

namespace Quillet::Service {
class Config;
}

namespace Quillet::Http {

class HttpSvc : public virtual Object {
  public:
    // Exception "ServerSocket not set" or "No RequestHandler has been set".
    virtual void Start() = 0;
    // Stops accepting and closes the socket; open connections go on.
    virtual void Stop() = 0;
    // These throw AlreadyInitializedException once started.
    virtual void SetDefaultRequestHandler(RequestHandler* handler) = 0;
    virtual RequestHandler* GetDefaultRequestHandler() = 0;
    virtual void RegisterRequestHandler(const std::string& path,
                                        RequestHandler* handler) = 0;
    virtual int64_t GetReadTimeout() = 0;
    virtual int64_t GetWriteTimeout() = 0;
    virtual int64_t GetAuthenticatedReadTimeout() = 0;
    virtual int64_t GetAuthenticatedWriteTimeout() = 0;

  protected:
    virtual ~HttpSvc() = default;
};

// One response header that a service may send with every response, enabled
// and valued by "Enable<configName>Header" and "<configName>Header".
struct ResponseHeaderDefinition {
    std::string headerName;
    std::string configName;
    bool enabledByDefault;
    std::string defaultValue;
    std::function<bool(const std::string&)> validator;
};
using ResponseHeaderDefinitions = std::vector<ResponseHeaderDefinition>;

// X-Frame-Options, X-Content-Type-Options, Content-Security-Policy,
// Strict-Transport-Security and X-XSS-Protection: off (on) by default.
ResponseHeaderDefinitions GetDefaultResponseHeaders();
ResponseHeaderDefinitions GetEnabledResponseHeaders();

// Serves HTTP/2 on a connection that sent the preface, which it is given;
// the HTTP/2 layer installs it. Without one such connections are dropped.
// untilFirstRequest is kept until the connection's first request head is
// whole (or the connection ends): till then it counts against its
// address's bound of waiting connections.
using Http2SessionStarter = std::function<void(
    System::Stream* stream, Http2SvcConfig* config, Service::Logger* logger,
    std::shared_ptr<const HandlerMap> handlers, RequestHandler* defaultHandler,
    const char* preface, std::shared_ptr<void> untilFirstRequest)>;
void SetHttp2SessionStarter(Http2SessionStarter starter);

// logger null: the root logger. config null: the App's configuration.
Ref<HttpSvc> CreateHttpSvc(System::ServerSocket* socket, Service::Logger* logger,
                           const ResponseHeaderDefinitions& definitions,
                           Service::Config* config = nullptr);
// Every connection is HTTP/1.x, without reading ahead (TLS listeners).
Ref<HttpSvc> CreateHttp1OnlySvc(System::ServerSocket* socket, Service::Logger* logger,
                                const ResponseHeaderDefinitions& definitions,
                                Service::Config* config = nullptr);

}  // namespace Quillet::Http
