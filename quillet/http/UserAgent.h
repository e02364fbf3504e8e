#pragma once
// The HTTP/1.1 client: sends a request over a connection from a pool to the
// server that a connection spec names, reads the response head into a fixed
// buffer and hands back a response whose body the caller reads. A failed
// send is retried once, on a fresh connection, while no write of the request
// has completed; never a second time.

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>

#include "quillet/http/ClientMessage.h"
#include "quillet/http/ConnectionSpec.h"
#include "quillet/http/Cookie.h"
#include "quillet/http/HttpConnectionPool.h"
#include "quillet/http/HttpTransaction.h"
#include "quillet/system/BindingInfo.h"

namespace Quillet::Http {

// Exactly one of error and response is set; runs at most once per exchange.
using UserAgentCallback = std::function<void(Exception* error, ClientResponse* response,
                                             PendingRequestItem* item)>;

class UserAgent : public virtual Object {
  public:
    virtual void SendRequest(ClientRequest* request, Ref<ClientResponse>& out) = 0;
    virtual void AsyncSendRequest(ClientRequest* request, UserAgentCallback callback,
                                  Ref<PendingRequestItem>& out) = 0;
    virtual void WaitForResponse(PendingRequestItem* item, Ref<ClientResponse>& out) = 0;
    // timeoutUs -1: no limit; on expiry the exchange ends with TimeoutException.
    virtual void WaitForResponse(PendingRequestItem* item, int64_t timeoutUs,
                                 Ref<ClientResponse>& out) = 0;
    virtual void CloseIdleConnections() = 0;
    virtual HttpConnectionPool* GetConnectionPool() = 0;
    virtual ConnectionSpec* GetConnectionSpec() = 0;
    virtual CookieStore* GetCookieStore() = 0;
    // kind: typeid of TCPBindingInfo, NamedPipeBindingInfo or SSLBindingInfo.
    virtual void GetLastBindingInfo(const std::type_info& kind,
                                    Ref<System::BindingInfo>& first,
                                    Ref<System::BindingInfo>& second) = 0;

  protected:
    virtual ~UserAgent() = default;
};

// pool null: the process-wide pool.
void CreateUserAgent(ConnectionSpec* spec, CookieStore* cookies, HttpConnectionPool* pool,
                     Ref<UserAgent>& out);
// With an empty cookie store of its own and the process-wide pool.
void CreateUserAgent(ConnectionSpec* spec, Ref<UserAgent>& out);

}  // namespace Quillet::Http
