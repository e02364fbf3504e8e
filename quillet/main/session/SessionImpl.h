#pragma once
// The session implementation. Every operation runs under the session's own
// lock; calls out of the session (pool notifications, session objects) are
// made after the lock is released, on copies or moved-out values, so the
// lock order is always pool before session.

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quillet/main/session/Session.h"
#include "quillet/system/Mutex.h"

namespace Quillet {

class SessionMixin : public virtual Session, public virtual System::LockableObject {
public:
    using ObjectMap = std::map<std::string, Ref<SessionObject>>;

    void GetStats(PerfCounter::LwStatsBuilder& builder) override;
    std::string GetId() override { return _id; }
    void GetBinding(const std::type_info& type, Ref<System::BindingInfo>& first,
                    Ref<System::BindingInfo>& second) override;
    uint32_t GetAuthData(Ref<SessionAuthData>& out) override;
    uint32_t SetAuthData(SessionAuthData* authData) override;
    std::string GetUserAgent() override;
    void SetUserAgent(const std::string& text) override;
    std::string GetClientName() override;
    void SetClientName(const std::string& text) override;
    std::string GetUserBinding() override;
    void SetUserBinding(const std::string& text) override;
    void GetSessionObject(const std::string& key, Ref<SessionObject>& out) override;
    void SetSessionObject(const std::string& key, SessionObject* object) override;
    void SetContextObject(Object* object) override;
    void GetContextObject(Ref<Object>& out) override;
    bool IsExpired() override;
    int64_t GetExpirationTime() override;
    void Touch() override { Activity(0); }
    int64_t GetLastActiveTime() override;
    System::DateTime GetLastActiveDateTime() override;
    System::DateTime GetCreationDateTime() override;
    void BeginUse() override { Activity(1); }
    void EndUse() override { Activity(-1); }
    bool IsInUse() override;
    void CloseSession() override;
    bool IsClosed() override { return _closed.load(); }
    bool HasAuthData() override;
    int64_t GetTimeout() override { return _timeoutUs.load(); }
    void SetTimeout(int64_t timeoutUs) override;
    std::string GetNonce() override { return _nonce; }
    std::string GetLogName() override { return _logName; }

    // Appends an endpoint pair (local, peer) of a connection.
    void AddBinding(System::BindingInfo* first, System::BindingInfo* second);

protected:
    SessionMixin(const std::string& id, int64_t timeoutUs, SessionPool* pool,
                 SessionClock* clock);
    ~SessionMixin() override;

    // The texts of the first pair of the type ("" each when none); unlocked.
    bool GetBindingTexts(const std::type_info& type, std::string& first, std::string& second);

private:
    void Activity(int change);
    // Notifies the moved-out objects and auth data of the close.
    static void NotifyClosed(ObjectMap& objects, Ref<SessionAuthData>& authData);

    Ref<SessionAuthData> _authData;
    std::string _userAgent;
    std::string _clientName;
    std::string _userBinding;
    ObjectMap _objects;
    Ref<Object> _contextObject;
    std::vector<std::pair<Ref<System::BindingInfo>, Ref<System::BindingInfo>>> _bindings;
    const std::string _id;
    const std::string _nonce;
    const std::string _logName;
    uint32_t _authGeneration = 0;
    std::atomic<int64_t> _timeoutUs;
    int64_t _lastActiveUs;
    System::DateTime _lastActiveDate;
    System::DateTime _created;
    int32_t _useCount = 0;
    Ref<SessionPool> _pool;
    Ref<SessionClock> _clock;
    std::atomic<bool> _closed{false};
};

class SessionImpl final : public SessionMixin, public System::LockableObjectImpl {
public:
    SessionImpl(const std::string& id, int64_t timeoutUs, SessionPool* pool,
                SessionClock* clock)
        : SessionMixin(id, timeoutUs, pool, clock) {}

    // "<#N, FIRST, SECOND>" of the TCP pair, else of the named-pipe pair.
    std::string ToString() const override;
};

}  // namespace Quillet
