#include "quillet/main/session/Session.h"

#include <atomic>

#include "lib/misc/random.h"
#include "quillet/asio/NamedPipeBindingInfo.h"
#include "quillet/asio/TCPObjects.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/SessionImpl.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/ThreadPool.h"

namespace Quillet {

namespace Level = Service::Level;

namespace {

class PoolSessionClock final : public SessionClock, public ObjectImpl {
public:
    int64_t NowUs() override { return System::GetMonotonicTimeUs(); }
    void Schedule(std::function<void()> function, int64_t delayUs,
                  Ref<System::ScheduledItem>& out) override {
        Service::App* app = Service::GetApp();
        System::ThreadPool* pool = app ? app->GetThreadPool() : nullptr;
        if (!pool) throw NotInitializedException("thread pool", "for session timers");
        pool->ScheduleTimer([function = std::move(function)](System::ScheduledItem*) { function(); },
                            delayUs, out);
    }
};

std::atomic<uint64_t> g_sessionSerial{0};

std::string NewNonce() {
    uint8_t bytes[16];
    if (Random_CryptoBytes(bytes, sizeof bytes) != 0) {
        System::Panic("Session nonce generation failure");
    }
    return ToHexString(bytes, sizeof bytes);
}

template <class T>
bool IsPairOf(const std::pair<Ref<System::BindingInfo>, Ref<System::BindingInfo>>& pair) {
    return dynamic_cast<T*>(pair.first.GetPtr()) && dynamic_cast<T*>(pair.second.GetPtr());
}

bool PairMatches(const std::type_info& type,
                 const std::pair<Ref<System::BindingInfo>, Ref<System::BindingInfo>>& pair) {
    if (type == typeid(System::TCPBindingInfo)) return IsPairOf<System::TCPBindingInfo>(pair);
    if (type == typeid(System::NamedPipeBindingInfo)) {
        return IsPairOf<System::NamedPipeBindingInfo>(pair);
    }
    if (type == typeid(System::SSLBindingInfo)) return IsPairOf<System::SSLBindingInfo>(pair);
    QEL_NOT_IMPLEMENTED();
}

Ref<Service::Logger>& StackTracerLogger() {
    static Ref<Service::Logger>* logger = new Ref<Service::Logger>();
    return *logger;
}

System::Mutex g_stackTracerMutex;

}  // namespace

SessionClock* GetDefaultSessionClock() {
    static SessionClock* clock = [] {
        SessionClock* made = new PoolSessionClock();
        made->IncRef();  // kept for the life of the process
        return made;
    }();
    return clock;
}

// ---- session ----

SessionMixin::SessionMixin(const std::string& id, int64_t timeoutUs, SessionPool* pool,
                           SessionClock* clock)
    : _id(id),
      _nonce(NewNonce()),
      _logName(FormatString("#%1", static_cast<int64_t>(g_sessionSerial.fetch_add(1) + 1))),
      _timeoutUs(timeoutUs),
      _pool(pool),
      _clock(clock ? clock : GetDefaultSessionClock()) {
    _lastActiveUs = _clock->NowUs();
    _lastActiveDate = System::GetUtcTimeNow();
    _created = _lastActiveDate;
}

SessionMixin::~SessionMixin() {
    // Nothing else can reach the session now; the lock is already gone.
    bool expected = false;
    if (_closed.compare_exchange_strong(expected, true)) {
        ObjectMap objects = std::move(_objects);
        Ref<SessionAuthData> authData = std::move(_authData);
        NotifyClosed(objects, authData);
    }
}

void SessionMixin::NotifyClosed(ObjectMap& objects, Ref<SessionAuthData>& authData) {
    for (auto& [key, object] : objects) {
        if (object) object->OnSessionClose();
    }
    if (authData) static_cast<SessionObject*>(authData.GetPtr())->OnSessionClose();
}

void SessionMixin::GetStats(PerfCounter::LwStatsBuilder& builder) {
    ObjectMap objects;
    {
        System::Locker hold(*this);
        objects = _objects;
    }
    for (auto& [key, object] : objects) object->GetStats(builder);
}

void SessionMixin::GetBinding(const std::type_info& type, Ref<System::BindingInfo>& first,
                              Ref<System::BindingInfo>& second) {
    System::Locker hold(*this);
    for (const auto& pair : _bindings) {
        if (PairMatches(type, pair)) {
            first = pair.first;
            second = pair.second;
            return;
        }
    }
    // An unsupported type panics even without bindings.
    if (_bindings.empty()) {
        PairMatches(type, {});
    }
    first = nullptr;
    second = nullptr;
}

bool SessionMixin::GetBindingTexts(const std::type_info& type, std::string& first,
                                   std::string& second) {
    for (const auto& pair : _bindings) {
        if (PairMatches(type, pair)) {
            first = pair.first->ToString();
            second = pair.second->ToString();
            return true;
        }
    }
    return false;
}

void SessionMixin::AddBinding(System::BindingInfo* first, System::BindingInfo* second) {
    System::Locker hold(*this);
    _bindings.emplace_back(Ref<System::BindingInfo>(first), Ref<System::BindingInfo>(second));
}

uint32_t SessionMixin::GetAuthData(Ref<SessionAuthData>& out) {
    System::Locker hold(*this);
    out = _authData;
    return _authGeneration;
}

uint32_t SessionMixin::SetAuthData(SessionAuthData* authData) {
    Ref<SessionAuthData> incoming(authData);
    ObjectMap objects;
    uint32_t generation;
    {
        System::Locker hold(*this);
        generation = ++_authGeneration;
        if (incoming || _authData) objects = _objects;
        _authData.Swap(incoming);
    }
    incoming = nullptr;  // the old auth data, released outside the lock
    for (auto& [key, object] : objects) object->OnAuthDataChanged(authData != nullptr);
    return generation;
}

std::string SessionMixin::GetUserAgent() {
    System::Locker hold(*this);
    return _userAgent;
}

void SessionMixin::SetUserAgent(const std::string& text) {
    System::Locker hold(*this);
    _userAgent = text;
}

std::string SessionMixin::GetClientName() {
    System::Locker hold(*this);
    return _clientName;
}

void SessionMixin::SetClientName(const std::string& text) {
    System::Locker hold(*this);
    _clientName = text;
}

std::string SessionMixin::GetUserBinding() {
    System::Locker hold(*this);
    return _userBinding;
}

void SessionMixin::SetUserBinding(const std::string& text) {
    System::Locker hold(*this);
    _userBinding = text;
}

void SessionMixin::GetSessionObject(const std::string& key, Ref<SessionObject>& out) {
    System::Locker hold(*this);
    auto it = _objects.find(key);
    out = it == _objects.end() ? nullptr : it->second.GetPtr();
}

void SessionMixin::SetSessionObject(const std::string& key, SessionObject* object) {
    // Held from here, so an object refused below is released, not lost.
    Ref<SessionObject> incoming(object);
    Ref<SessionObject> removed;  // both released after the lock
    System::Locker hold(*this);
    if (_closed.load()) throw InvalidStateException();
    auto it = _objects.find(key);
    if (it != _objects.end()) {
        if (object) throw AlreadyExistsException();
        removed = std::move(it->second);
        _objects.erase(it);
    } else if (object) {
        _objects.emplace(key, std::move(incoming));
    }
}

void SessionMixin::SetContextObject(Object* object) {
    Ref<Object> old;
    System::Locker hold(*this);
    old = std::move(_contextObject);
    _contextObject = object;
}

void SessionMixin::GetContextObject(Ref<Object>& out) {
    System::Locker hold(*this);
    out = _contextObject;
}

bool SessionMixin::IsExpired() {
    System::Locker hold(*this);
    int64_t timeout = _timeoutUs.load();
    if (timeout == -1 || _useCount > 0) return false;
    return _lastActiveUs + timeout - _clock->NowUs() <= 0;
}

int64_t SessionMixin::GetExpirationTime() {
    System::Locker hold(*this);
    int64_t timeout = _timeoutUs.load();
    if (timeout == -1 || _useCount > 0) return -1;
    return _lastActiveUs + timeout;
}

int64_t SessionMixin::GetLastActiveTime() {
    System::Locker hold(*this);
    return _lastActiveUs;
}

System::DateTime SessionMixin::GetLastActiveDateTime() {
    System::Locker hold(*this);
    return _lastActiveDate;
}

System::DateTime SessionMixin::GetCreationDateTime() {
    System::Locker hold(*this);
    return _created;
}

bool SessionMixin::IsInUse() {
    System::Locker hold(*this);
    return _useCount > 0;
}

bool SessionMixin::HasAuthData() {
    System::Locker hold(*this);
    return static_cast<bool>(_authData);
}

void SessionMixin::Activity(int change) {
    bool unregister = false, notify = false;
    Ref<SessionPool> pool;
    {
        System::Locker hold(*this);
        _lastActiveUs = _clock->NowUs();
        _lastActiveDate = System::GetUtcTimeNow();
        if (change > 0) {
            notify = ++_useCount == 1;
        } else if (change < 0) {
            if (--_useCount == 0) {
                if (_authData) {
                    notify = true;
                } else {
                    unregister = true;
                }
            }
        } else {
            notify = true;
        }
        // The pool hears nothing of a closed session.
        if (!_pool || _closed.load()) notify = unregister = false;
        pool = _pool;
    }
    if (unregister) pool->UnregisterSession(_id);
    if (notify) pool->RegisterSession(this);
}

void SessionMixin::SetTimeout(int64_t timeoutUs) {
    Ref<SessionPool> pool;
    {
        System::Locker hold(*this);
        _timeoutUs.store(timeoutUs);
        pool = _pool;
    }
    if (pool) pool->RegisterSession(this);
}

void SessionMixin::CloseSession() {
    Service::Logger* logger = Service::GetDefaultLogger();
    if (logger->IsEnabled(Level::Verbose)) {
        Service::Log(logger, Level::Verbose, "CloseSession called for session; %1", ToString());
    }
    ObjectMap objects;
    Ref<SessionAuthData> authData;
    bool closedNow;
    {
        System::Locker hold(*this);
        objects = std::move(_objects);
        _objects.clear();
        authData = std::move(_authData);
        bool expected = false;
        closedNow = _closed.compare_exchange_strong(expected, true);
    }
    if (closedNow) NotifyClosed(objects, authData);
}

std::string SessionImpl::ToString() const {
    auto* self = const_cast<SessionImpl*>(this);
    std::string first, second;
    {
        System::Locker hold(*self);
        if (!self->GetBindingTexts(typeid(System::TCPBindingInfo), first, second)) {
            self->GetBindingTexts(typeid(System::NamedPipeBindingInfo), first, second);
        }
    }
    const char* separator = !first.empty() && !second.empty() ? ", " : "";
    return FormatString("<%1, %2%3%4>", self->GetLogName(), first, separator, second);
}

// ---- creation and process-wide pieces ----

std::string CreateSession(const std::string& id, int64_t timeoutUs, SessionPool* pool,
                          SessionClock* clock, Ref<Session>& out) {
    Ref<Session> made(new SessionImpl(id, timeoutUs, pool, clock));
    out = made;
    return made->GetId();
}

std::string CreateSession(const std::string& id, int64_t timeoutUs, Ref<Session>& out) {
    return CreateSession(id, timeoutUs, GetSessionPool(), nullptr, out);
}

SessionPool* GetSessionPool() {
    Service::App* app = Service::GetApp();
    return app ? app->GetSessionPool() : nullptr;
}

bool NonceEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

void EnableStackTracer() {
    System::Locker hold(g_stackTracerMutex);
    Ref<Service::Logger>& logger = StackTracerLogger();
    if (logger) return;
    Service::CreateLogger(logger, "StackTracer");
}

}  // namespace Quillet
