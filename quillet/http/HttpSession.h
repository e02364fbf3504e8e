#pragma once
// HTTP sessions: binding the process's login sessions to HTTP clients. A
// client without a valid session cookie gets a new logical session at once,
// counted against a process-wide limit (the oldest idle session without a
// user makes room). The cookie is only issued when a user logs in: a fresh
// random key on the login response, rotated at every login.
//
// Each session has a CSRF token that the server generates and sends on the
// login response in the CSRF header; a request presenting the cookie is
// bound to the session only when it also presents that token (in the
// header, or as the query parameter of that name), compared in constant
// time. Neither cookie keys nor tokens are ever logged.

#include <cstdint>
#include <list>
#include <string>

#include "quillet/http/Request.h"
#include "quillet/http/Response.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/WeakLink.h"

namespace Quillet::Http {

struct SessionSettings {
    int64_t timeoutMinutes = 30;
    // Below 1: no limit.
    int64_t limit = 500;
    std::string csrfHeaderName = "Tolvex-CSRF-Token";
};

// 0 an existing session was found; 1 no cookie was presented and a session
// was created; 2 a cookie was presented but led to no session, and one was
// created; -1 no session could be created (out null). The response is told
// the session (null for -1).
int ResolveSession(Request* request, const std::string& cookieName, Response* response,
                   Ref<Session>& out);

void GetSessionSettings(SessionSettings& out);
// Takes the timeout only above 0 and the name only when not empty.
void SetSessionSettings(const SessionSettings& settings);

void RegisterHttpSession(const std::string& cookieKey, const std::string& sessionKey,
                         const std::string& csrfToken);
bool UnregisterHttpSession(const std::string& cookieKey);

// "quillet/http" keys "httpOnlySessionCookie" and "secureSessionCookie",
// read once; true when absent or unreadable.
bool IsHttpOnlySessionCookie();
bool IsSecureSessionCookie();

// The session pool sessions are kept in; the App's while none is set.
void SetHttpSessionPool(SessionPool* pool);

class HttpSession : public virtual Object {
  public:
    virtual const std::string& GetCookieKey() const = 0;
    virtual const std::string& GetCsrfToken() const = 0;
    virtual const std::string& GetSessionKey() const = 0;
    virtual bool LookupSession(Ref<Session>& out) = 0;

  protected:
    virtual ~HttpSession() = default;
};

class HttpSessionImpl final : public HttpSession, public ObjectImpl {
  public:
    HttpSessionImpl(const std::string& cookieKey, const std::string& sessionKey,
                    const std::string& csrfToken)
        : _cookieKey(cookieKey), _sessionKey(sessionKey), _csrfToken(csrfToken) {}
    const std::string& GetCookieKey() const override { return _cookieKey; }
    const std::string& GetCsrfToken() const override { return _csrfToken; }
    const std::string& GetSessionKey() const override { return _sessionKey; }
    bool LookupSession(Ref<Session>& out) override;

  private:
    std::string _cookieKey;
    std::string _sessionKey;
    std::string _csrfToken;
};

// Attached to each logical session made here, under "soapSessionId".
class HttpSessionObj final : public SessionObject, public System::LockableObjectImpl {
  public:
    HttpSessionObj(const std::string& cookieName, const std::string& sessionKey,
                   const std::string& csrfToken, std::list<std::string>::iterator entry,
                   Response* response);

    void GetStats(PerfCounter::LwStatsBuilder&) override {}
    void OnSessionClose() override { OnSessionClosed(); }
    void OnAuthDataChanged(bool present) override { OnAuthenticationChanged(present); }

    void OnSessionClosed();
    void OnAuthenticationChanged(bool loggedIn);
    // The response of the latest request of this session, weakly.
    void SetResponse(Response* response);

  private:
    std::string _cookieKey;
    const std::string _cookieName;
    const std::string _sessionKey;
    const std::string _csrfToken;
    const std::list<std::string>::iterator _entry;
    Ref<WeakLink> _response;
};

// A bearer token from the first request's Authorization field, under "token".
class TokenSessionObject final : public SessionObject, public ObjectImpl {
  public:
    explicit TokenSessionObject(const std::string& token) : _token(token) {}
    void GetStats(PerfCounter::LwStatsBuilder&) override {}
    void OnSessionClose() override { _token = "<session-closed>"; }
    const std::string& GetToken() const { return _token; }

  private:
    std::string _token;
};

// The CSRF token a request presents: its field of that name (even empty),
// else the query parameter of exactly that name, else empty.
class ExtractCsrfToken {
  public:
    ExtractCsrfToken(Request* request, std::string headerName)
        : _request(request), _headerName(std::move(headerName)) {}
    std::string operator()() const;

  private:
    Request* _request;
    std::string _headerName;
};

bool LookupHttpSession(const std::string& cookieKey, const ExtractCsrfToken& extract,
                       Ref<Session>& out);
bool CreateSession(const std::string& sessionKey, const std::string& cookieName,
                   const std::string& csrfToken, Response* response, Ref<Session>& out);
bool RemoveUnauthenticatedSession();

}  // namespace Quillet::Http
