#pragma once
// Binds logical sessions to SOAP clients over HTTP, through the HTTP
// server's session registry (cookie keys, CSRF tokens). What differs from the
// HTTP server's own binding is what counts against the session limit: a
// request without a valid session cookie gets a session for itself that is
// neither counted nor kept; it is counted, joins the session pool and gets
// its cookie and CSRF token only when a user logs into it. Requests that
// never log in therefore cannot use up the limit and lock clients out.

#include <cstddef>
#include <string>

#include "quillet/http/Request.h"
#include "quillet/http/Response.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Session;
class SessionPool;
}  // namespace Quillet

namespace Ostik::Soap::Service {

// 0 an existing session; 1 no cookie, a new session; 2 a cookie that led to
// no session (unknown key, wrong CSRF token), a new session; -1 the limit of
// logged-in sessions is reached, out null. The response is told the session.
int ResolveSession(Quillet::Http::Request* request, const std::string& cookieName,
                   Quillet::Http::Response* response,
                   Quillet::Ref<Quillet::Session>& out);

// The pool logged-in sessions join (the App's while none is set), here and
// in the HTTP server's registry.
void SetSessionPool(Quillet::SessionPool* pool);
// Logged-in sessions counted against the limit.
size_t GetAdmittedSessionCount();

}  // namespace Ostik::Soap::Service
