#include "ostik/soap/service/SoapSessions.h"

#include <mutex>
#include <set>

#include "lib/misc/random.h"
#include "quillet/http/Cookie.h"
#include "quillet/http/HttpSession.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/WeakLink.h"

namespace Ostik::Soap::Service {

using namespace Quillet::Service;
using Quillet::Ref;

namespace {

// Not the HTTP registry's "soapSessionId": that name holds its own object.
constexpr const char kObjectName[] = "soapLogin";

struct Admission {
    std::mutex mutex;
    std::set<std::string> admitted;  // ids of logged-in sessions
    Ref<Quillet::SessionPool> pool;
    Logger* logger = nullptr;
};

Admission& GetAdmission() {
    static Admission* admission = [] {
        auto* a = new Admission();
        MakeModuleLogger(a->logger, "HTTP session map");
        return a;
    }();
    return *admission;
}

Quillet::SessionPool* GetPool(Admission& admission) {
    return admission.pool ? admission.pool.GetPtr() : Quillet::GetSessionPool();
}

int64_t GetLimit() {
    Quillet::Http::SessionSettings settings;
    Quillet::Http::GetSessionSettings(settings);
    return settings.limit;
}

bool LimitReached(const Admission& admission, int64_t limit) {
    return limit >= 1 && static_cast<int64_t>(admission.admitted.size()) >= limit;
}

// 40 lower-case hexadecimal digits from the cryptographic source.
std::string RandomKey() {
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

// Attached to every session made here: at login it admits the session and
// issues the cookie and CSRF token; at logout and close it withdraws them.
class SoapSessionObject final : public Quillet::SessionObject,
                                public Quillet::ObjectImpl {
  public:
    SoapSessionObject(std::string cookieName, Quillet::Session* session)
        : _cookieName(std::move(cookieName)), _session(session), _id(session->GetId()) {}

    void SetResponse(Quillet::Http::Response* response) {
        Ref<Quillet::WeakLink> link;
        if (auto* linkable = dynamic_cast<Quillet::WeakLinkable*>(response)) {
            linkable->GetWeakLink(link);
        }
        std::lock_guard<std::mutex> guard(_mutex);
        _response = link;
    }

    void GetStats(Quillet::PerfCounter::LwStatsBuilder&) override {}

    void OnSessionClose() override { Withdraw(); }

    void OnAuthDataChanged(bool present) override {
        if (!present) {
            // Without its cookie no request reaches a logged-out session; it
            // stops counting and ends when idle.
            Withdraw();
            return;
        }
        Admission& admission = GetAdmission();
        std::lock_guard<std::mutex> own(_mutex);
        Ref<Quillet::Http::Response> response;
        if (!_response || !_response->ResolveAs(response)) return;
        bool join = false;
        {
            std::lock_guard<std::mutex> guard(admission.mutex);
            if (!admission.admitted.count(_id)) {
                const int64_t limit = GetLimit();
                if (LimitReached(admission, limit)) {
                    QUILLET_LOG(admission.logger, Level::Error,
                                "Out of HTTP sessions: Limited to %1", limit);
                    return;
                }
                admission.admitted.insert(_id);
                join = true;
            }
        }
        Quillet::Http::SessionSettings settings;
        Quillet::Http::GetSessionSettings(settings);
        const std::string key = RandomKey();
        if (_csrfToken.empty()) _csrfToken = RandomKey();
        try {
            Ref<Quillet::Http::Cookie> cookie;
            Quillet::Http::CreateSessionCookie(
                _cookieName, key, Quillet::Http::IsHttpOnlySessionCookie(),
                Quillet::Http::IsSecureSessionCookie(), cookie);
            response->AddOrReplaceCookie(cookie.GetPtr());
            response->SetHeader(settings.csrfHeaderName, _csrfToken);
        } catch (const Quillet::Exception& e) {
            // The head already went out: the login gets no cookie.
            QUILLET_LOG(admission.logger, Level::Warning, "Session cookie not issued; %1",
                        e);
            if (join) {
                std::lock_guard<std::mutex> guard(admission.mutex);
                admission.admitted.erase(_id);
            }
            return;
        }
        if (!_key.empty()) Quillet::Http::UnregisterHttpSession(_key);
        _key = key;
        if (join) GetPool(admission)->RegisterSession(_session);
        Quillet::Http::RegisterHttpSession(_key, _id, _csrfToken);
    }

  private:
    void Withdraw() {
        std::string key;
        {
            std::lock_guard<std::mutex> own(_mutex);
            key.swap(_key);
        }
        if (!key.empty()) Quillet::Http::UnregisterHttpSession(key);
        Admission& admission = GetAdmission();
        std::lock_guard<std::mutex> guard(admission.mutex);
        admission.admitted.erase(_id);
    }

    std::mutex _mutex;
    const std::string _cookieName;
    Quillet::Session* _session;  // owns this object
    const std::string _id;
    std::string _key;
    std::string _csrfToken;
    Ref<Quillet::WeakLink> _response;
};

}  // namespace

void SetSessionPool(Quillet::SessionPool* pool) {
    Admission& admission = GetAdmission();
    {
        std::lock_guard<std::mutex> guard(admission.mutex);
        admission.pool = pool;
    }
    Quillet::Http::SetHttpSessionPool(pool);
}

size_t GetAdmittedSessionCount() {
    Admission& admission = GetAdmission();
    std::lock_guard<std::mutex> guard(admission.mutex);
    return admission.admitted.size();
}

int ResolveSession(Quillet::Http::Request* request, const std::string& cookieName,
                   Quillet::Http::Response* response, Ref<Quillet::Session>& out) {
    Admission& admission = GetAdmission();
    out = nullptr;
    int result = 1;
    Quillet::Http::SessionSettings settings;
    Quillet::Http::GetSessionSettings(settings);
    Ref<Quillet::Http::Cookie> cookie;
    if (request->GetCookie(cookieName, cookie) && cookie) {
        result = 2;
        Ref<Quillet::Session> found;
        if (Quillet::Http::LookupHttpSession(
                cookie->GetValue(),
                Quillet::Http::ExtractCsrfToken(request, settings.csrfHeaderName),
                found) &&
            !found->IsClosed()) {
            Ref<Quillet::SessionObject> object;
            found->GetSessionObject(kObjectName, object);
            if (auto* own = dynamic_cast<SoapSessionObject*>(object.GetPtr())) {
                own->SetResponse(response);
            }
            response->SetSession(found.GetPtr());
            out = found;
            return 0;
        }
    }
    {
        std::lock_guard<std::mutex> guard(admission.mutex);
        if (LimitReached(admission, settings.limit)) {
            QUILLET_LOG(admission.logger, Level::Error,
                        "Out of HTTP sessions: Limited to %1", settings.limit);
            response->SetSession(nullptr);
            return -1;
        }
    }
    // Not in the pool: the session ends with the request unless a user logs in.
    Quillet::CreateSession(Quillet::GenerateUuid(), settings.timeoutMinutes * 60000000,
                           GetPool(admission), Quillet::GetDefaultSessionClock(), out);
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
