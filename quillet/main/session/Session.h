#pragma once
// Sessions: the server-side record of one client conversation (who the
// client is, where it connects from, when it was last active, named objects
// other layers attach), and the session pool, the process-wide registry that
// closes idle sessions and issues one-time tickets that stand for a session.
//
// A session id is a credential of the client: it is never logged, never part
// of a counter name or an object text. Logs, counters and texts name a
// session by its log name, a serial number of the process.

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "quillet/system/BindingInfo.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/LwStats.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {
class ScheduledItem;
}

namespace Quillet {

class SessionObject : public virtual Object, public PerfCounter::LwStatsProvider {
public:
    void GetStats(PerfCounter::LwStatsBuilder& builder) override = 0;
    virtual void OnSessionClose() = 0;
    virtual void OnAuthDataChanged(bool present) {}

protected:
    virtual ~SessionObject() = default;
};

// What a login attached to a session; a session without one is anonymous.
class SessionAuthData : public virtual SessionObject {
public:
    virtual std::string GetUserName() = 0;
    virtual void GetNameList(std::vector<std::string>& out) {}

protected:
    ~SessionAuthData() override = default;
};

class Session : public virtual Object, public PerfCounter::LwStatsProvider {
public:
    void GetStats(PerfCounter::LwStatsBuilder& builder) override = 0;
    virtual std::string GetId() = 0;
    // The first pair of bindings whose two members are both of the type
    // (typeid of TCPBindingInfo, NamedPipeBindingInfo or SSLBindingInfo);
    // none: both null. Any other type is a programming error.
    virtual void GetBinding(const std::type_info& type, Ref<System::BindingInfo>& first,
                            Ref<System::BindingInfo>& second) = 0;
    virtual uint32_t GetAuthData(Ref<SessionAuthData>& out) = 0;
    // The new auth generation.
    virtual uint32_t SetAuthData(SessionAuthData* authData) = 0;
    virtual std::string GetUserAgent() = 0;
    virtual void SetUserAgent(const std::string& text) = 0;
    virtual std::string GetClientName() = 0;
    virtual void SetClientName(const std::string& text) = 0;
    virtual std::string GetUserBinding() = 0;
    virtual void SetUserBinding(const std::string& text) = 0;
    virtual void GetSessionObject(const std::string& key, Ref<SessionObject>& out) = 0;
    // Closed: InvalidStateException. A present key with an object:
    // AlreadyExistsException; with null the entry is removed.
    virtual void SetSessionObject(const std::string& key, SessionObject* object) = 0;
    virtual void SetContextObject(Object* object) = 0;
    virtual void GetContextObject(Ref<Object>& out) = 0;
    virtual bool IsExpired() = 0;
    // Monotonic microseconds; -1 when it never expires or is in use.
    virtual int64_t GetExpirationTime() = 0;
    virtual void Touch() = 0;
    virtual int64_t GetLastActiveTime() = 0;
    virtual System::DateTime GetLastActiveDateTime() = 0;
    virtual System::DateTime GetCreationDateTime() = 0;
    virtual void BeginUse() = 0;
    virtual void EndUse() = 0;
    virtual bool IsInUse() = 0;
    virtual void CloseSession() = 0;
    virtual bool IsClosed() = 0;
    virtual bool HasAuthData() = 0;
    virtual int64_t GetTimeout() = 0;
    virtual void SetTimeout(int64_t timeoutUs) = 0;
    // A random value of its own (32 hexadecimal digits), not the id: pages
    // may show it; compare it with NonceEquals.
    virtual std::string GetNonce() = 0;
    // "#N": how logs, counters and texts name the session.
    virtual std::string GetLogName() = 0;

protected:
    virtual ~Session() = default;
};

class SessionPool : public virtual Object, public PerfCounter::LwStatsProvider {
public:
    void GetStats(PerfCounter::LwStatsBuilder& builder) override = 0;
    virtual void RegisterSession(Session* session) = 0;
    virtual bool UnregisterSession(const std::string& id) = 0;
    virtual bool GetSession(const std::string& id, Ref<Session>& out) = 0;
    virtual void GetSessionsByUser(const std::string& userName,
                                   std::vector<Ref<Session>>& out) = 0;
    virtual void GetSessions(std::vector<Ref<Session>>& out) = 0;
    virtual bool AcquireSessionTicket(const std::string& sessionId, std::string& ticket) = 0;
    virtual bool UseSessionTicket(const std::string& ticket, Ref<Session>& out) = 0;

protected:
    virtual ~SessionPool() = default;
};

// Time and one-shot timers of sessions and pools, so that tests drive expiry
// without waiting.
class SessionClock : public virtual Object {
public:
    // Monotonic microseconds.
    virtual int64_t NowUs() = 0;
    // Runs function once, after delayUs, on a thread of the process pool.
    virtual void Schedule(std::function<void()> function, int64_t delayUs,
                          Ref<System::ScheduledItem>& out) = 0;

protected:
    virtual ~SessionClock() = default;
};

// The monotonic clock and the App's thread pool; process-wide.
SessionClock* GetDefaultSessionClock();

// A new session of the App's pool, not registered; returns its id.
std::string CreateSession(const std::string& id, int64_t timeoutUs, Ref<Session>& out);
// The same with an explicit pool (may be null) and clock.
std::string CreateSession(const std::string& id, int64_t timeoutUs, SessionPool* pool,
                          SessionClock* clock, Ref<Session>& out);

// A pool over the clock (the default one when null); its logger is
// "session pool".
void CreateSessionPool(SessionClock* clock, Ref<SessionPool>& out);

// The App's pool, or null before the App made one.
SessionPool* GetSessionPool();

// Compares in time independent of where the texts differ.
bool NonceEquals(const std::string& a, const std::string& b);

// Creates, once per process, the "StackTracer" logger.
void EnableStackTracer();

}  // namespace Quillet
