#include <algorithm>
#include <vector>

#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/SessionPoolImpl.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/StringUtil.h"

namespace Quillet {

namespace Level = Service::Level;

const char* const SessionTicketDataKey = "SESSION_TICKET_DATA_KEY";

namespace {

constexpr int32_t DefaultTicketTimeoutSeconds = 120;

int32_t ReadTicketTimeoutSeconds() {
    int32_t seconds = DefaultTicketTimeoutSeconds;
    Service::App* app = Service::GetApp();
    Service::Config* config = app ? app->GetConfig() : nullptr;
    Ref<Service::Config::View> root;
    if (config) {
        config->GetRootView(root);
        if (root) root->GetInt("quillet/sessionTicketTimeoutSeconds", seconds);
    }
    return seconds;
}

// The ticket data of a session, or null; another type under the key throws
// TypeMismatchException.
Ref<SessionTicketData> FindTicketData(Session* session) {
    Ref<SessionObject> object;
    session->GetSessionObject(SessionTicketDataKey, object);
    return Ref<SessionTicketData>(CheckedCast<SessionTicketData>(object.GetPtr()));
}

}  // namespace

// ---- ticket data ----

void SessionTicketData::GetStats(PerfCounter::LwStatsBuilder& builder) {
    int64_t count = static_cast<int64_t>(GetTicketCount());
    builder.PushName("SessionTicket");
    builder.SetValue("OutstandingTickets", count);
    builder.PopName();
}

void SessionTicketData::OnSessionClose() {
    std::set<std::string> tickets;
    {
        System::ReadLocker hold(*this);
        tickets = _tickets;
    }
    for (const std::string& ticket : tickets) {
        Ref<Session> unused;
        _pool->UseSessionTicket(ticket, unused);
    }
}

void SessionTicketData::AddTicket(const std::string& ticket) {
    System::WriteLocker hold(*this);
    _tickets.insert(ticket);
}

bool SessionTicketData::RemoveTicket(const std::string& ticket) {
    System::WriteLocker hold(*this);
    return _tickets.erase(ticket) != 0;
}

size_t SessionTicketData::GetTicketCount() {
    System::ReadLocker hold(*this);
    return _tickets.size();
}

// ---- pool ----

SessionPoolImpl::SessionPoolImpl(SessionClock* clock)
    : _clock(clock ? clock : GetDefaultSessionClock()) {
    Service::CreateLogger(_logger, "session pool");
}

SessionPoolImpl::~SessionPoolImpl() = default;

void CreateSessionPool(SessionClock* clock, Ref<SessionPool>& out) {
    out = new SessionPoolImpl(clock);
}

void SessionPoolImpl::GetStats(PerfCounter::LwStatsBuilder& builder) {
    std::vector<Ref<Session>> sessions;
    GetSessions(sessions);
    builder.PushName("SessionPool");
    builder.SetValue("NumSessions", static_cast<int64_t>(sessions.size()));
    builder.PushName("Session");
    for (const Ref<Session>& session : sessions) {
        Ref<SessionAuthData> authData;
        session->GetAuthData(authData);
        std::string user = authData ? authData->GetUserName() : std::string();
        // The log name stands for the session: its id is a credential.
        builder.PushName("Id='" + session->GetLogName() + "'");
        builder.PushName("Username='" + user + "'");
        builder.PushName("ClientIP='" + session->GetUserBinding() + "'");
        session->GetStats(builder);
        builder.PopName();
        builder.PopName();
        builder.PopName();
    }
    builder.PopName();
    builder.PopName();
}

void SessionPoolImpl::RegisterSession(Session* session) {
    Service::Logger* logger = _logger.GetPtr();
    QUILLET_LOG(logger, Level::Trivia, "[RegisterSession] RegisterSession called");
    Ref<Session> held(session);
    System::WriteLocker hold(*this);
    if (session->IsClosed()) return;
    const std::string name = session->GetLogName();
    const std::string id = session->GetId();
    int64_t oldExpiration = -1;
    auto it = _sessions.find(id);
    if (it != _sessions.end()) {
        QUILLET_LOG(logger, Level::Trivia, "[RegisterSession] found session %1", name);
        oldExpiration = it->second.expiration;
        int64_t newExpiration = session->GetExpirationTime();
        if (newExpiration == oldExpiration) {
            QUILLET_LOG(logger, Level::Trivia,
                        "[RegisterSession] found session %1; oldExpiration is same as session "
                        "expiration time",
                        name);
            return;
        }
        QUILLET_LOG(logger, Level::Trivia,
                    "[RegisterSession] Continue with session %1; oldExpiration = %2", name,
                    oldExpiration);
        QUILLET_LOG(logger, Level::Trivia, "[RegisterSession] found session %1; erase from session map",
                    name);
        _sessions.erase(it);
    }
    QUILLET_LOG(logger, Level::Trivia, "[RegisterSession] updating session %1; oldExpiration = %2",
                name, oldExpiration);
    auto inserted = _sessions.emplace(id, Entry{held, session->GetExpirationTime()}).first;
    QUILLET_LOG(logger, Level::Trivia, "[RegisterSession] sessionID: %1; sessions count %2", name,
                static_cast<int64_t>(_sessions.size()));
    SetExpiration(oldExpiration, inserted);
}

void SessionPoolImpl::SetExpiration(int64_t oldExpiration, SessionMap::iterator entry) {
    Service::Logger* logger = _logger.GetPtr();
    const std::string& id = entry->first;
    const std::string name = entry->second.session->GetLogName();
    if (_expirations.erase({oldExpiration, id}) != 0) {
        QUILLET_LOG(logger, Level::Trivia, "[SetExpiration] sessionID: %1 remove frpm expireMap",
                    name);
    }
    int64_t now = _clock->NowUs();
    int64_t expiration = entry->second.expiration;
    QUILLET_LOG(logger, Level::Trivia,
                "[SetExpiration] sessionID: %1; expTime = %2, oldExpiration = %3", name, expiration,
                oldExpiration);
    if (expiration < 0) {
        QUILLET_LOG(logger, Level::Trivia, "[SetExpiration] sessionID: %1; never expires", name);
        return;
    }
    _expirations.emplace(expiration, id);
    QUILLET_LOG(logger, Level::Trivia, "[SetExpiration] sessionID: %1; sessions count %2", name,
                static_cast<int64_t>(_expirations.size()));
    if (_timer) {
        if (expiration >= _deadline) return;  // the armed timer fires early enough
        _timer->Cancel();
        _timer = nullptr;
    }
    ScheduleTimer(std::max<int64_t>(expiration - now, 0));
}

void SessionPoolImpl::ScheduleTimer(int64_t delayUs) {
    _deadline = _clock->NowUs() + delayUs;
    Ref<SessionPoolImpl> self(this);
    Ref<System::ScheduledItem> timer;
    _clock->Schedule([self] { self->ReapSessions(); }, delayUs, timer);
    _timer = timer;
}

void SessionPoolImpl::ReapSessions() {
    std::vector<Ref<Session>> reaped;
    {
        System::WriteLocker hold(*this);
        _timer = nullptr;
        int64_t now = _clock->NowUs();
        while (!_expirations.empty()) {
            auto first = _expirations.begin();
            // Due at its expiration time, as IsExpired counts it.
            if (first->first > now) {
                ScheduleTimer(first->first - now);
                break;
            }
            auto it = _sessions.find(first->second);
            if (it != _sessions.end()) {
                reaped.push_back(it->second.session);
                _sessions.erase(it);
            }
            _expirations.erase(first);
        }
    }
    for (const Ref<Session>& session : reaped) {
        QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "[ReapSessions] Reaping session %1",
                    session->GetLogName());
        session->CloseSession();
    }
}

bool SessionPoolImpl::UnregisterSession(const std::string& id) {
    Service::Logger* logger = _logger.GetPtr();
    Ref<Session> removed;
    size_t sessionCount, expirationCount;
    {
        System::WriteLocker hold(*this);
        auto it = _sessions.find(id);
        if (it == _sessions.end()) {
            QUILLET_LOG(logger, Level::Trivia, "[UnregisterSession] session not found");
            return false;
        }
        if (it->second.expiration != -1) _expirations.erase({it->second.expiration, id});
        removed = std::move(it->second.session);
        _sessions.erase(it);
        sessionCount = _sessions.size();
        expirationCount = _expirations.size();
    }
    QUILLET_LOG(logger, Level::Trivia,
                "[UnregisterSession] UnregisterSession called for session id=%1; sessions count "
                "is %2; expire sessions count %3",
                removed->GetLogName(), static_cast<int64_t>(sessionCount),
                static_cast<int64_t>(expirationCount));
    removed->CloseSession();
    return true;
}

bool SessionPoolImpl::GetSession(const std::string& id, Ref<Session>& out) {
    System::ReadLocker hold(*this);
    auto it = _sessions.find(id);
    if (it == _sessions.end()) {
        out = nullptr;
        return false;
    }
    out = it->second.session;
    return true;
}

void SessionPoolImpl::GetSessionsByUser(const std::string& userName,
                                        std::vector<Ref<Session>>& out) {
    out.clear();
    System::ReadLocker hold(*this);
    for (auto& [id, entry] : _sessions) {
        Ref<SessionAuthData> authData;
        entry.session->GetAuthData(authData);
        if (authData && authData->GetUserName() == userName) out.push_back(entry.session);
    }
}

void SessionPoolImpl::GetSessions(std::vector<Ref<Session>>& out) {
    out.clear();
    System::ReadLocker hold(*this);
    for (auto& [id, entry] : _sessions) out.push_back(entry.session);
}

bool SessionPoolImpl::AcquireSessionTicket(const std::string& sessionId, std::string& ticket) {
    const int64_t timeoutUs = static_cast<int64_t>(ReadTicketTimeoutSeconds()) * 1000000;
    std::string issued;
    {
        System::WriteLocker hold(*this);
        auto it = _sessions.find(sessionId);
        if (it == _sessions.end()) return false;
        Ref<Session> session = it->second.session;
        Ref<SessionTicketData> data = FindTicketData(session.GetPtr());
        if (!data) {
            data = new SessionTicketData(this);
            try {
                session->SetSessionObject(SessionTicketDataKey, data.GetPtr());
            } catch (const InvalidStateException&) {
                QUILLET_LOG(_logger.GetPtr(), Level::Error,
                            "failed to add session ticket data to session %1",
                            session->GetLogName());
                return false;
            }
        }
        issued = GenerateUuid();
        ticket = issued;
        data->AddTicket(issued);
        _tickets[issued] = sessionId;
    }
    // The timer is never cancelled: a ticket used before it fires is simply
    // not found then.
    Ref<SessionPoolImpl> self(this);
    Ref<System::ScheduledItem> timer;
    _clock->Schedule(
        [self, issued] {
            QUILLET_LOG(self->_logger.GetPtr(), Level::Trivia, "session ticket expired");
            Ref<Session> unused;
            self->UseSessionTicket(issued, unused);
        },
        std::max<int64_t>(timeoutUs, 0), timer);
    return true;
}

bool SessionPoolImpl::UseSessionTicket(const std::string& ticket, Ref<Session>& out) {
    Service::Logger* logger = _logger.GetPtr();
    std::string id;
    {
        System::WriteLocker hold(*this);
        auto it = _tickets.find(ticket);
        if (it == _tickets.end()) {
            QUILLET_LOG(logger, Level::Trivia, "attempt to use invalid ticket");
            return false;
        }
        id = it->second;
        _tickets.erase(it);
    }
    if (!GetSession(id, out)) return false;
    try {
        Ref<SessionTicketData> data = FindTicketData(out.GetPtr());
        if (data && !data->RemoveTicket(ticket)) {
            QUILLET_LOG(logger, Level::Error, "session ticket not found during removal");
        }
    } catch (const InvalidStateException&) {
        QUILLET_LOG(logger, Level::Trivia, "session %1 invalidated while using ticket",
                    out->GetLogName());
        out = nullptr;
        return false;
    }
    QUILLET_LOG(logger, Level::Trivia, "used ticket for session %1", out->GetLogName());
    return true;
}

int64_t SessionPoolImpl::GetTimerDeadline() {
    System::ReadLocker hold(*this);
    return _timer ? _deadline : 0;
}

size_t SessionPoolImpl::GetExpirationCount() {
    System::ReadLocker hold(*this);
    return _expirations.size();
}

}  // namespace Quillet
