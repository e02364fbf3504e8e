#pragma once
// Binds logical sessions to SOAP clients over HTTP. A request without a
// valid session cookie gets a new session for itself; it is counted against
// the session limit, registered in the session pool and given a cookie only
// when a user logs into it. Requests that never log in therefore cannot use
// up the limit: their sessions end with the request.

#include <cstdint>
#include <string>

#include "quillet/http/Request.h"
#include "quillet/http/Response.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Session;
class SessionClock;
class SessionPool;
}  // namespace Quillet

namespace Ostik::Soap::Service {

struct SessionSettings {
    // Idle time-out of a logged-in session.
    int64_t timeoutMinutes = 30;
    // Logged-in sessions at most; below 1 no limit.
    int64_t limit = 500;
    std::string csrfHeaderName = "Tolvex-CSRF-Token";
};

void GetSessionSettings(SessionSettings& out);
// The time-out only when positive, the header name only when not empty,
// the limit always.
void SetSessionSettings(const SessionSettings& settings);

// 0 an existing session; 1 no cookie, a new session; 2 a cookie that led to
// no session, a new session; -1 none could be had (the limit of logged-in
// sessions is reached), out null. The response is told the session.
int ResolveSession(Quillet::Http::Request* request, const std::string& cookieName,
                   Quillet::Http::Response* response,
                   Quillet::Ref<Quillet::Session>& out);

// The pool that logged-in sessions join (the App's when it has one) and the
// clock of new sessions; for tests.
void SetSessionPoolForTest(Quillet::SessionPool* pool, Quillet::SessionClock* clock);
// Logged-in sessions that hold a cookie.
size_t GetAdmittedSessionCount();

}  // namespace Ostik::Soap::Service
