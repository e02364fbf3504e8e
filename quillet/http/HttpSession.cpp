/*
 * Ties HTTP requests to logical sessions through a cookie and a CSRF token. ResolveSession is the
 * way in: it reuses the session whose registration matches the request's cookie and token, or else
 * creates a new one and fills it from the request. A new session has no cookie yet; a login
 * reported to its HttpSessionObj issues one and registers it, and logout or close takes the
 * registration away. The registrations, the list of created sessions and the settings live in one
 * process-wide map under one reader-writer lock, while the sessions themselves are looked up in a
 * session pool by key.
 */
#include "quillet/http/HttpSession.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "lib/misc/random.h"
#include "quillet/asio/NamedPipeBindingInfo.h"
#include "quillet/asio/TCPObjects.h"
#include "quillet/http/HttpModule.h"
#include "quillet/http/HttpText.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/SessionImpl.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/StringUtil.h"

namespace Quillet::Http {

using Service::Level::Error;
using Service::Level::Trivia;
using Service::Level::Warning;

namespace {

const char* const kSessionObjectName = "soapSessionId";
const char* const kTokenObjectName = "token";

// The process's HTTP sessions: registrations by cookie key and the logical
// sessions created here, oldest first.
struct HttpSessionMap {
    // Filled at login only, so it can hold far fewer entries than `created`, which gets the
    // session key of each session made here, logged in or not.
    std::unordered_map<std::string, Ref<HttpSession>> registered;
    std::list<std::string> created;
    // Guards registered, created and settings. It is not recursive, so a function that takes it
    // must not be called while it is held. The pool pointer is atomic and is read without it.
    std::shared_mutex lock;
    SessionSettings settings;
    Ref<Service::Logger> logger;
    std::atomic<SessionPool*> pool{nullptr};

    HttpSessionMap() { Service::CreateLogger(logger, "HTTP session map"); }
};

// The map is never deleted, so sessions that close while the process is shutting down can still
// reach it.
HttpSessionMap& Map() {
    static HttpSessionMap* const map = new HttpSessionMap();
    return *map;
}

// The pool set through SetHttpSessionPool wins; with none set, GetSessionPool() decides, and the
// result may be null, which callers check.
SessionPool* Pool() {
    if (SessionPool* pool = Map().pool.load()) return pool;
    return GetSessionPool();
}

// 40 lower-case hexadecimal digits from the cryptographic source; a source
// that fails is fatal.
std::string RandomKey() {
    uint8_t bytes[20];
    if (Random_CryptoBytes(bytes, sizeof bytes) != 0) {
        Panic("VERIFY %s:%d\n", System::ModulePath(__FILE__).c_str(), __LINE__);
    }
    return ToHexString(bytes, sizeof bytes);
}

struct CookieFlags {
    bool httpOnly = true;
    bool secure = true;
};

// Read once, at the first call, and fixed from then on: later configuration changes have no
// effect, and a first call made before there is an App settles on true for both flags.
const CookieFlags& ReadCookieFlags() {
    static const CookieFlags flags = [] {
        CookieFlags read;
        try {
            Service::App* app = Service::GetApp();
            if (Service::Config* config = app ? app->GetConfig() : nullptr) {
                Ref<Service::Config::View> view;
                if (config->GetView("quillet/http", view)) {
                    view->GetBool("httpOnlySessionCookie", read.httpOnly);
                    view->GetBool("secureSessionCookie", read.secure);
                }
            }
        } catch (const Exception&) {
            // Drops a half-read result: if httpOnly was read as false and reading secure then
            // throws, both go back to true.
            read = CookieFlags();
        }
        return read;
    }();
    return flags;
}

// Records the connection's endpoints on the session, TCP first and named pipe when either TCP end
// is missing. That first pair is passed on even if neither kind was found, so it may be null; the
// SSL pair is added only when both ends are there.
void AddBindings(Request* request, Session* session) {
    auto* mixin = dynamic_cast<SessionMixin*>(session);
    if (!mixin) return;
    Ref<System::BindingInfo> local, peer;
    request->GetBindingInfo(typeid(System::TCPBindingInfo), local, peer);
    if (!local || !peer) {
        request->GetBindingInfo(typeid(System::NamedPipeBindingInfo), local, peer);
    }
    mixin->AddBinding(local.GetPtr(), peer.GetPtr());
    Ref<System::BindingInfo> sslLocal, sslPeer;
    request->GetBindingInfo(typeid(System::SSLBindingInfo), sslLocal, sslPeer);
    if (sslLocal && sslPeer) mixin->AddBinding(sslLocal.GetPtr(), sslPeer.GetPtr());
}

// Stores the token of an "Authorization: Bearer abc" header, here "abc", as a session object
// without checking it. Another scheme or a different number of pieces is logged and ignored, and
// the session goes on without a token.
void KeepBearerToken(Request* request, Session* session, const std::string& userBinding) {
    std::string value;
    if (!request->GetHeader("Authorization", value)) return;
    std::vector<std::string> pieces;
    Tokenize(value, pieces, " \r\n\t\f");
    Service::Logger* logger = GetHttpModuleLogger();
    if (pieces.size() != 2) {
        // A lone piece is likely a bare credential: it stays out of the log.
        if (pieces.size() == 1) {
            QUILLET_LOG(logger, Warning,
                        "Unrecognized Authorization header; %1, from: %2",
                        Service::Secret(pieces[0]), userBinding);
        } else {
            QUILLET_LOG(logger, Warning,
                        "Unrecognized Authorization header; %1, from: %2",
                        pieces.empty() ? std::string() : pieces[0], userBinding);
        }
        return;
    }
    if (StrCaseCmp(pieces[0], "Bearer") != 0) {
        QUILLET_LOG(logger, Warning,
                    "Unknown token type in Authorization header; %1, from: %2", pieces[0],
                    userBinding);
        return;
    }
    session->SetSessionObject(kTokenObjectName, new TokenSessionObject(pieces[1]));
}

}  // namespace

// Stores the bare pointer and takes no reference, so the caller keeps the pool alive while it is
// set. Null brings back GetSessionPool().
void SetHttpSessionPool(SessionPool* pool) {
    Map().pool.store(pool);
}

bool IsHttpOnlySessionCookie() {
    return ReadCookieFlags().httpOnly;
}
bool IsSecureSessionCookie() {
    return ReadCookieFlags().secure;
}

void GetSessionSettings(SessionSettings& out) {
    std::shared_lock<std::shared_mutex> guard(Map().lock);
    out = Map().settings;
}

// A timeout of 0 or less and an empty header name leave the current values alone, but the limit is
// always copied. A caller that changes only the timeout must therefore pass the current limit too;
// a limit below 1 turns off the check in CreateSession.
void SetSessionSettings(const SessionSettings& settings) {
    std::unique_lock<std::shared_mutex> guard(Map().lock);
    SessionSettings& current = Map().settings;
    if (settings.timeoutMinutes > 0) current.timeoutMinutes = settings.timeoutMinutes;
    if (!settings.csrfHeaderName.empty())
        current.csrfHeaderName = settings.csrfHeaderName;
    current.limit = settings.limit;
}

// The registration holds only the session's key, not a reference, so it does not keep the logical
// session alive and the lookup fails once the pool has dropped it.
bool HttpSessionImpl::LookupSession(Ref<Session>& out) {
    SessionPool* pool = Pool();
    return pool && pool->GetSession(_sessionKey, out);
}

void RegisterHttpSession(const std::string& cookieKey, const std::string& sessionKey,
                         const std::string& csrfToken) {
    HttpSessionMap& map = Map();
    QUILLET_LOG(GetHttpModuleLogger(), Trivia, "RegisterHttpSession called for %1",
                Service::Secret(sessionKey));
    Ref<HttpSession> session(new HttpSessionImpl(cookieKey, sessionKey, csrfToken));
    std::unique_lock<std::shared_mutex> guard(map.lock);
    // emplace keeps an existing entry, so registering a cookie key twice leaves the first
    // registration in force.
    map.registered.emplace(cookieKey, session);
}

bool UnregisterHttpSession(const std::string& cookieKey) {
    HttpSessionMap& map = Map();
    QUILLET_LOG(GetHttpModuleLogger(), Trivia, "UnregisterHttpSession called");
    Ref<HttpSession> removed;
    {
        std::unique_lock<std::shared_mutex> guard(map.lock);
        auto it = map.registered.find(cookieKey);
        if (it == map.registered.end()) return false;
        // Moved out of the map so that the reference outlives the lock: the log below still needs
        // the session key, and a last release happens after the lock is gone.
        removed = std::move(it->second);
        map.registered.erase(it);
    }
    QUILLET_LOG(GetHttpModuleLogger(), Trivia, "UnregisterHttpSession %1",
                Service::Secret(removed->GetSessionKey()));
    return true;
}

std::string ExtractCsrfToken::operator()() const {
    std::string value;
    // A header that is present wins even when its value is empty; the query is consulted only
    // without one. With the name "t", the URI "/a?t=abc" gives "abc".
    if (_request->GetHeader(_headerName, value)) return value;
    std::string uri = _request->GetURI();
    size_t question = uri.find('?');
    if (question == std::string::npos) return {};
    std::map<std::string, std::string> query;
    ParseQueryString(uri.substr(question + 1), query);
    auto it = query.find(_headerName);
    return it == query.end() ? std::string() : it->second;
}

bool LookupHttpSession(const std::string& cookieKey, const ExtractCsrfToken& extract,
                       Ref<Session>& out) {
    Ref<HttpSession> registered;
    {
        std::shared_lock<std::shared_mutex> guard(Map().lock);
        auto it = Map().registered.find(cookieKey);
        if (it == Map().registered.end()) return false;
        // The copied reference keeps the registration alive after the lock is released, even if
        // another thread unregisters the key meanwhile.
        registered = it->second;
    }
    // Every session has a token: an empty one, registered or presented, never
    // passes the check.
    const std::string& expected = registered->GetCsrfToken();
    std::string presented = extract();
    if (expected.empty() || !NonceEquals(expected, presented)) return false;
    if (!registered->LookupSession(out)) {
        QUILLET_LOG(GetHttpModuleLogger(), Error,
                    "Http session outlived its logical session %1",
                    Service::Secret(registered->GetSessionKey()));
        out = nullptr;
        return false;
    }
    return true;
}

// Makes room by dropping the oldest created session that has no authentication data and is not in
// use. False means there was none to drop, which is also the result without a pool.
bool RemoveUnauthenticatedSession() {
    HttpSessionMap& map = Map();
    QUILLET_LOG(map.logger.GetPtr(), Trivia, "RemoveUnauthenticatedSession() called");
    SessionPool* pool = Pool();
    std::string victim;
    {
        std::shared_lock<std::shared_mutex> guard(map.lock);
        for (const std::string& key : map.created) {
            Ref<Session> session;
            // A key can be listed before its session reaches the pool, because CreateSession adds
            // it first; such entries are passed over.
            if (!pool || !pool->GetSession(key, session)) continue;
            if (!session->HasAuthData() && !session->IsInUse()) {
                victim = key;
                break;
            }
        }
    }
    if (victim.empty()) {
        QUILLET_LOG(map.logger.GetPtr(), Trivia, "All sessions are authenticated");
        return false;
    }
    // Called with the map lock released, since OnSessionClosed takes that lock exclusively and
    // would deadlock if it ran inside this call. The pool is not null here: a victim is found only
    // through it.
    pool->UnregisterSession(victim);
    QUILLET_LOG(map.logger.GetPtr(), Trivia, "Removed unauthenticated session %1",
                Service::Secret(victim));
    return true;
}

bool CreateSession(const std::string& sessionKey, const std::string& cookieName,
                   const std::string& csrfToken, Response* response, Ref<Session>& out) {
    HttpSessionMap& map = Map();
    SessionPool* pool = Pool();
    std::list<std::string>::iterator entry;
    Ref<Session> session;
    {
        std::unique_lock<std::shared_mutex> guard(map.lock);
        int64_t count = static_cast<int64_t>(map.created.size());
        int64_t limit = map.settings.limit;
        // With a limit of 2, a third session first needs one of the two evicted, while a limit of
        // 0 never blocks.
        if (limit >= 1 && count >= limit) {
            // RemoveUnauthenticatedSession takes the same lock, so it has to be released around
            // the call. Other threads may change the list in between; count keeps its earlier
            // value and serves only the log from here on.
            guard.unlock();
            bool removed = RemoveUnauthenticatedSession();
            guard.lock();
            if (!removed) {
                QUILLET_LOG(map.logger.GetPtr(), Error,
                            "Out of HTTP sessions: Limited to %1", limit);
                out = nullptr;
                return false;
            }
        }
        if (!pool) {
            out = nullptr;
            return false;
        }
        // Minutes become microseconds: 20 minutes give 1,200,000,000.
        Quillet::CreateSession(sessionKey, map.settings.timeoutMinutes * 60000000, pool,
                               nullptr, session);
        QUILLET_LOG(map.logger.GetPtr(), Trivia, "Created session %1 (%2/%3)",
                    session->GetLogName(), count, limit);
        // A list iterator stays valid while other entries come and go, so the session object can
        // later erase exactly its own entry without a search.
        entry = map.created.insert(map.created.end(), sessionKey);
    }
    // Attached before the session is registered, so whoever finds it in the pool also finds its
    // HttpSessionObj.
    session->SetSessionObject(
        kSessionObjectName,
        new HttpSessionObj(cookieName, sessionKey, csrfToken, entry, response));
    pool->RegisterSession(session.GetPtr());
    out = session;
    return true;
}

HttpSessionObj::HttpSessionObj(const std::string& cookieName,
                               const std::string& sessionKey,
                               const std::string& csrfToken,
                               std::list<std::string>::iterator entry, Response* response)
    : _cookieName(cookieName),
      _sessionKey(sessionKey),
      _csrfToken(csrfToken),
      _entry(entry) {
    SetResponse(response);
}

// Keeps only a weak link, because the session outlives the response of a single request. A null
// response, or one that is not WeakLinkable, clears the link, and a login then issues no cookie.
void HttpSessionObj::SetResponse(Response* response) {
    Ref<WeakLink> link;
    if (auto* linkable = dynamic_cast<WeakLinkable*>(response))
        linkable->GetWeakLink(link);
    System::Locker guard(*this);
    _response = link;
}

// Logout removes the registration, so the cookie stops working. Each login makes a fresh key and
// retires the previous one, then sends the cookie and the CSRF token on the current response; the
// client must present that token with the cookie on later requests.
void HttpSessionObj::OnAuthenticationChanged(bool loggedIn) {
    if (!loggedIn) {
        std::string key;
        {
            System::Locker guard(*this);
            key = _cookieKey;
        }
        if (!key.empty()) UnregisterHttpSession(key);
        return;
    }
    std::string key = RandomKey();
    bool httpOnly = IsHttpOnlySessionCookie();
    bool secure = IsSecureSessionCookie();
    std::string headerName;
    {
        std::shared_lock<std::shared_mutex> guard(Map().lock);
        headerName = Map().settings.csrfHeaderName;
    }
    // Held while the map lock is taken inside UnregisterHttpSession and RegisterHttpSession. The
    // order is object first, then map, so code holding the map lock must not take this one.
    System::Locker guard(*this);
    if (!_cookieKey.empty()) UnregisterHttpSession(_cookieKey);
    Ref<Response> response;
    if (!_response || !_response->ResolveAs(response)) return;
    try {
        Ref<Cookie> cookie;
        CreateSessionCookie(_cookieName, key, httpOnly, secure, cookie);
        response->AddOrReplaceCookie(cookie.GetPtr());
        response->SetHeader(headerName, _csrfToken);
    } catch (const Exception& e) {
        // The head already went out: the login gets no cookie.
        QUILLET_LOG(GetHttpModuleLogger(), Warning, "Session cookie not issued; %1",
                    e.what());
        return;
    }
    // Reached only once the response has accepted both cookie and header, so a key the client
    // never received is not registered.
    _cookieKey = key;
    RegisterHttpSession(key, _sessionKey, _csrfToken);
}

void HttpSessionObj::OnSessionClosed() {
    std::string key;
    {
        System::Locker guard(*this);
        key = _cookieKey;
    }
    HttpSessionMap& map = Map();
    bool removed = false;
    size_t before = 0;
    int64_t limit;
    {
        std::unique_lock<std::shared_mutex> guard(map.lock);
        // Uses up the iterator saved at creation, so this must run only once for each object; a
        // second erase would be undefined behaviour.
        map.created.erase(_entry);
        // Taken before the erase, so the logged figure includes the session being removed. It
        // counts registrations, not created sessions.
        before = map.registered.size();
        if (!key.empty()) removed = map.registered.erase(key) > 0;
        limit = map.settings.limit;
    }
    if (removed) {
        QUILLET_LOG(map.logger.GetPtr(), Trivia, "Removed session %1 (%2/%3)",
                    Service::Secret(_sessionKey), static_cast<int64_t>(before), limit);
    }
}

// Returns 0 for a session found by cookie and token, 1 for a new session when no cookie came, 2
// for a new one because the cookie or its token did not match, and -1 when none could be created,
// with out and the response's session cleared.
int ResolveSession(Request* request, const std::string& cookieName, Response* response,
                   Ref<Session>& out) {
    Service::Logger* logger = GetHttpModuleLogger();
    QUILLET_LOG(logger, Trivia, "ResolveSession called");
    std::string headerName;
    {
        std::shared_lock<std::shared_mutex> guard(Map().lock);
        headerName = Map().settings.csrfHeaderName;
    }
    int result = 1;
    Ref<Cookie> cookie;
    if (request->GetCookie(cookieName, cookie) && cookie) {
        Ref<Session> found;
        if (LookupHttpSession(cookie->GetValue(), ExtractCsrfToken(request, headerName),
                              found)) {
            Ref<SessionObject> object;
            found->GetSessionObject(kSessionObjectName, object);
            // Points the reused session at this request's response, so a login during the request
            // puts its cookie there and not on an earlier response.
            if (object)
                CheckedCast<HttpSessionObj>(object.GetPtr())->SetResponse(response);
            response->SetSession(found.GetPtr());
            out = found;
            return 0;
        }
        result = 2;
    }
    // The token is the server's own, never one the client proposes.
    std::string csrfToken = RandomKey();
    Ref<Session> session;
    // The session key is a UUID separate from the cookie's value, which is drawn only at login.
    // Until then the client gets no cookie from here, so its next request creates another session;
    // RemoveUnauthenticatedSession reclaims such sessions when the limit is reached.
    if (!CreateSession(GenerateUuid(), cookieName, csrfToken, response, session)) {
        out = nullptr;
        response->SetSession(nullptr);
        return -1;
    }
    response->SetSession(session.GetPtr());
    AddBindings(request, session.GetPtr());
    std::string userAgent;
    request->GetHeader("User-Agent", userAgent);
    session->SetUserAgent(userAgent);
    QUILLET_LOG(logger, Trivia, "Session's UserAgent : %1", userAgent);
    Ref<Cookie> client;
    if (request->GetCookie("tolvex_client", client) && client) {
        session->SetClientName(client->GetValue());
        QUILLET_LOG(logger, Trivia, "Session's tolvex_client : %1", client->GetValue());
    }
    std::string userBinding = GetClientAddress(request);
    session->SetUserBinding(userBinding);
    QUILLET_LOG(logger, Trivia, "Session's UserBinding : %1", userBinding);
    KeepBearerToken(request, session.GetPtr(), userBinding);
    out = session;
    return result;
}

}  // namespace Quillet::Http
