#include "ostik/soap/service/SoapSessions.h"

#include <map>
#include <mutex>
#include <set>

#include "lib/misc/random.h"
#include "quillet/http/Cookie.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/WeakLink.h"

namespace Ostik::Soap::Service {

using namespace Quillet::Service;
using Quillet::Ref;

namespace {

constexpr const char kObjectName[] = "soapSessionId";

struct Map {
    std::mutex mutex;
    SessionSettings settings;
    std::map<std::string, std::string> cookies;  // cookie key to session id
    std::set<std::string> admitted;              // ids of logged-in sessions
    Ref<Quillet::SessionPool> pool;
    Ref<Quillet::SessionClock> clock;
    Logger* logger = nullptr;
};

Map& GetMap() {
    static Map* map = [] {
        auto* m = new Map();
        MakeModuleLogger(m->logger, "HTTP session map");
        return m;
    }();
    return *map;
}

Quillet::SessionPool* GetPool(Map& map) {
    if (!map.pool) {
        if (Quillet::SessionPool* app = Quillet::GetSessionPool()) {
            map.pool = app;
        } else {
            Quillet::CreateSessionPool(nullptr, map.pool);
        }
    }
    return map.pool.GetPtr();
}

bool ReadCookieFlag(const char* key) {
    try {
        App* app = GetApp();
        if (!app || !app->GetConfig()) return true;
        Ref<Config::View> root;
        app->GetConfig()->GetRootView(root);
        bool value = true;
        root->GetBool(std::string("quillet/http/") + key, value);
        return value;
    } catch (const Quillet::Exception&) {
        return true;
    }
}

std::string NewCookieKey() {
    unsigned char bytes[20];
    if (Random_CryptoBytes(bytes, sizeof bytes) != 0) {
        QEL_VERIFY(RandomBytesPosix(sizeof bytes, bytes));
    }
    static const char kHex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    return key;
}

// Attached to every session made here: issues the cookie at login, drops it
// at logout and when the session closes.
class SoapSessionObject final : public Quillet::SessionObject,
                                public Quillet::ObjectImpl {
  public:
    SoapSessionObject(std::string cookieName, Quillet::Session* session)
        : _cookieName(std::move(cookieName)), _session(session), _id(session->GetId()) {}

    void SetResponse(Quillet::Http::Response* response) {
        std::lock_guard<std::mutex> guard(_mutex);
        _response = nullptr;
        if (auto* linkable = dynamic_cast<Quillet::WeakLinkable*>(response)) {
            linkable->GetWeakLink(_response);
        }
    }

    void GetStats(Quillet::PerfCounter::LwStatsBuilder&) override {}

    void OnSessionClose() override {
        Map& map = GetMap();
        std::lock_guard<std::mutex> guard(map.mutex);
        map.admitted.erase(_id);
        if (!_key.empty()) map.cookies.erase(_key);
        _key.clear();
    }

    void OnAuthDataChanged(bool present) override {
        Map& map = GetMap();
        if (!present) {
            // A logged-out session no longer counts: without its cookie no
            // request reaches it, and it ends when idle.
            std::lock_guard<std::mutex> guard(map.mutex);
            if (!_key.empty()) map.cookies.erase(_key);
            _key.clear();
            map.admitted.erase(_id);
            return;
        }
        static const bool httpOnly = ReadCookieFlag("httpOnlySessionCookie");
        static const bool secure = ReadCookieFlag("secureSessionCookie");
        std::string key = NewCookieKey();
        std::lock_guard<std::mutex> own(_mutex);
        Ref<Quillet::Http::Response> response;
        if (_response) {
            Ref<Quillet::Object> target;
            if (_response->Resolve(target)) {
                response = dynamic_cast<Quillet::Http::Response*>(target.GetPtr());
            }
        }
        bool join = false;
        {
            std::lock_guard<std::mutex> guard(map.mutex);
            if (!map.admitted.count(_id)) {
                const int64_t limit = map.settings.limit;
                if (limit >= 1 && static_cast<int64_t>(map.admitted.size()) >= limit) {
                    QUILLET_LOG(map.logger, Level::Error,
                                "Out of HTTP sessions: Limited to %1", limit);
                    return;
                }
                if (!response) return;
                map.admitted.insert(_id);
                join = true;
            }
            if (!response) return;
            if (!_key.empty()) map.cookies.erase(_key);
            _key = key;
            map.cookies.emplace(key, _id);
        }
        Ref<Quillet::Http::Cookie> cookie;
        Quillet::Http::CreateSessionCookie(_cookieName, key, httpOnly, secure, cookie);
        response->AddOrReplaceCookie(cookie.GetPtr());
        if (join) GetPool(map)->RegisterSession(_session);
    }

  private:
    std::mutex _mutex;
    std::string _cookieName;
    Quillet::Session* _session;  // owns this object
    std::string _id;
    std::string _key;
    Ref<Quillet::WeakLink> _response;
};

SoapSessionObject* FindObject(Quillet::Session* session) {
    Ref<Quillet::SessionObject> object;
    session->GetSessionObject(kObjectName, object);
    return dynamic_cast<SoapSessionObject*>(object.GetPtr());
}

}  // namespace

void GetSessionSettings(SessionSettings& out) {
    Map& map = GetMap();
    std::lock_guard<std::mutex> guard(map.mutex);
    out = map.settings;
}

void SetSessionSettings(const SessionSettings& settings) {
    Map& map = GetMap();
    std::lock_guard<std::mutex> guard(map.mutex);
    if (settings.timeoutMinutes > 0)
        map.settings.timeoutMinutes = settings.timeoutMinutes;
    if (!settings.csrfHeaderName.empty())
        map.settings.csrfHeaderName = settings.csrfHeaderName;
    map.settings.limit = settings.limit;
}

void SetSessionPoolForTest(Quillet::SessionPool* pool, Quillet::SessionClock* clock) {
    Map& map = GetMap();
    std::lock_guard<std::mutex> guard(map.mutex);
    map.pool = pool;
    map.clock = clock;
}

size_t GetAdmittedSessionCount() {
    Map& map = GetMap();
    std::lock_guard<std::mutex> guard(map.mutex);
    return map.admitted.size();
}

int ResolveSession(Quillet::Http::Request* request, const std::string& cookieName,
                   Quillet::Http::Response* response, Ref<Quillet::Session>& out) {
    Map& map = GetMap();
    out = nullptr;
    int result = 1;
    Ref<Quillet::Http::Cookie> cookie;
    if (request->GetCookie(cookieName, cookie) && cookie) {
        result = 2;
        std::string id;
        {
            std::lock_guard<std::mutex> guard(map.mutex);
            auto it = map.cookies.find(cookie->GetValue());
            if (it != map.cookies.end()) id = it->second;
        }
        if (!id.empty() && GetPool(map)->GetSession(id, out) && out && !out->IsClosed()) {
            if (SoapSessionObject* object = FindObject(out.GetPtr())) {
                object->SetResponse(response);
            }
            response->SetSession(out.GetPtr());
            return 0;
        }
        out = nullptr;
    }
    int64_t timeoutUs;
    {
        std::lock_guard<std::mutex> guard(map.mutex);
        const int64_t limit = map.settings.limit;
        if (limit >= 1 && static_cast<int64_t>(map.admitted.size()) >= limit) {
            QUILLET_LOG(map.logger, Level::Error, "Out of HTTP sessions: Limited to %1",
                        limit);
            response->SetSession(nullptr);
            return -1;
        }
        timeoutUs = map.settings.timeoutMinutes * 60000000;
    }
    Quillet::SessionClock* clock =
        map.clock ? map.clock.GetPtr() : Quillet::GetDefaultSessionClock();
    // Not in the pool: the session ends with the request unless a user logs in.
    Quillet::CreateSession(Quillet::GenerateUuid(), timeoutUs, GetPool(map), clock, out);
    auto object = Quillet::MakeRef<SoapSessionObject>(cookieName, out.GetPtr());
    object->SetResponse(response);
    out->SetSessionObject(kObjectName, object.GetPtr());
    response->SetSession(out.GetPtr());
    std::string text;
    out->SetUserAgent(request->GetHeader("User-Agent", text) ? text : std::string());
    Ref<Quillet::Http::Cookie> client;
    if (request->GetCookie("tolvex_client", client) && client) {
        out->SetClientName(client->GetValue());
    }
    out->SetUserBinding(Quillet::Http::GetClientAddress(request));
    return result;
}

}  // namespace Ostik::Soap::Service
