#pragma once
// The session pool: sessions by id with their expiration times, one timer
// armed for the earliest expiration, and the outstanding tickets. One
// reader/writer lock; sessions are closed after it is released.

#include <map>
#include <set>
#include <string>
#include <utility>

#include "quillet/main/session/Session.h"
#include "quillet/system/Logger.h"
#include "quillet/system/RWLock.h"

namespace Quillet {

class SessionPoolImpl;

// The tickets of one session, kept as its session object under
// "SESSION_TICKET_DATA_KEY"; a closing session gives them all up.
class SessionTicketData final : public SessionObject, public System::RWLockableObjectImpl {
public:
    explicit SessionTicketData(SessionPool* pool) : _pool(pool) {}

    // "SessionTicket/OutstandingTickets".
    void GetStats(PerfCounter::LwStatsBuilder& builder) override;
    void OnSessionClose() override;

    void AddTicket(const std::string& ticket);
    // False when the ticket was not held.
    bool RemoveTicket(const std::string& ticket);
    size_t GetTicketCount();

private:
    std::set<std::string> _tickets;
    SessionPool* _pool;  // the issuing pool, which outlives its sessions' use
};

extern const char* const SessionTicketDataKey;

class SessionPoolImpl final : public SessionPool, public System::RWLockableObjectImpl {
public:
    explicit SessionPoolImpl(SessionClock* clock);
    ~SessionPoolImpl() override;

    void GetStats(PerfCounter::LwStatsBuilder& builder) override;
    void RegisterSession(Session* session) override;
    bool UnregisterSession(const std::string& id) override;
    bool GetSession(const std::string& id, Ref<Session>& out) override;
    void GetSessionsByUser(const std::string& userName, std::vector<Ref<Session>>& out) override;
    void GetSessions(std::vector<Ref<Session>>& out) override;
    bool AcquireSessionTicket(const std::string& sessionId, std::string& ticket) override;
    bool UseSessionTicket(const std::string& ticket, Ref<Session>& out) override;

    // For tests: the armed timer's deadline (0 when none is armed) and the
    // number of entries waiting to expire.
    int64_t GetTimerDeadline();
    size_t GetExpirationCount();

private:
    struct Entry {
        Ref<Session> session;
        int64_t expiration;
    };
    using SessionMap = std::map<std::string, Entry>;

    void SetExpiration(int64_t oldExpiration, SessionMap::iterator entry);
    void ScheduleTimer(int64_t delayUs);
    void ReapSessions();

    std::map<std::string, std::string> _tickets;
    SessionMap _sessions;
    std::set<std::pair<int64_t, std::string>> _expirations;
    Ref<Service::Logger> _logger;
    Ref<System::ScheduledItem> _timer;
    int64_t _deadline = 0;
    Ref<SessionClock> _clock;
};

}  // namespace Quillet
