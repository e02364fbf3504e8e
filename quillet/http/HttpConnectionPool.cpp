/*
 * Keeps HTTP client connections for reuse, with one secondary pool per connection spec and one
 * primary that bounds the idle total. AsyncGetConnection queues a request on its secondary, and
 * AsyncConnect serves the head of that queue with an idle connection or a new one, or leaves it
 * queued at the open limit. ReturnConnection gives a connection to a waiting request or parks it
 * in both idle sets. Where both locks are needed, the primary's is taken before a secondary's.
 * Close calls on connections leaving through eviction or shutdown, and the users' callbacks, run
 * outside the pool locks.
 */
#include "quillet/http/HttpConnectionPool.h"

#include <vector>

#include "quillet/http/ConnectionScheduler.h"
#include "quillet/http/HttpConnectionPoolImpl.h"
#include "quillet/http/HttpModule.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Condition.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Trazo.h"

namespace Quillet::Http {

using Service::Level::Trivia;
using Service::Level::Verbose;
using Service::Level::Warning;
using System::Locker;

namespace {

// Callers put their default into value beforehand and ignore the result, so a process without an
// app or configuration runs on the defaults.
template <class T>
bool ReadSetting(const char* key, T& value) {
    try {
        Service::App* app = Service::GetApp();
        Service::Config* config = app ? app->GetConfig() : nullptr;
        if (!config) return false;
        Ref<Service::Config::View> root;
        config->GetRootView(root);
        if constexpr (std::is_same_v<T, int64_t>)
            return root->GetInt64(key, value);
        else
            return root->GetInt(key, value);
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace

// Puts the newest connection first, so reuse starts at the young end and eviction takes the last
// element. The pointer breaks ties: without it, two connections created in the same microsecond
// would count as equal and the set would refuse the second.
bool NewestFirst::operator()(const Ref<HttpCnx>& a, const Ref<HttpCnx>& b) const {
    if (a->GetCreated() != b->GetCreated()) return a->GetCreated() > b->GetCreated();
    return a.GetPtr() < b.GetPtr();
}

// ---------------------------------------------------------------------------
// Primary and secondary

void PrimaryHttpConnectionPool::RemoveConnectionLocked(HttpCnx* connection) {
    // A connection that is not in the set is no error, as several paths may remove the same one;
    // the count changes only with a real erase. The caller needs a reference of its own, because
    // the log line uses the connection after the set has dropped its reference.
    auto it = idle.find(Ref<HttpCnx>(connection));
    if (it == idle.end()) return;
    idle.erase(it);
    --idleCount;
    QUILLET_LOG(logger.GetPtr(), Trivia,
                "[RemoveConnection[P]] Connection removed; cnx: %1; pooled: %2",
                connection->ToString(), idleCount);
}

void PrimaryHttpConnectionPool::RemoveConnection(HttpCnx* connection) {
    Locker guard(lock);
    RemoveConnectionLocked(connection);
}

// Call with the secondary's lock held. The result tells whether the connection was still idle,
// which eviction uses to leave alone one that was claimed meanwhile.
bool SecondaryHttpConnectionPool::RemoveConnectionLocked(HttpCnx* connection) {
    auto it = idle.find(Ref<HttpCnx>(connection));
    if (it == idle.end()) return false;
    idle.erase(it);
    --idleCount;
    QUILLET_LOG(primary->logger.GetPtr(), Trivia,
                "[RemoveConnection[S]] Connection removed; cnx: %1; pooled: %2",
                connection->ToString(), idleCount);
    return true;
}

void SecondaryHttpConnectionPool::RemoveConnection(HttpCnx* connection) {
    Locker guard(lock);
    RemoveConnectionLocked(connection);
}

// Call with the lock held. It takes the connection out of the secondary's set alone; AsyncConnect
// removes it from the primary's once this lock is free. Null means no idle connection could be
// claimed.
Ref<HttpCnx> SecondaryHttpConnectionPool::GetIdleConnection() {
    int64_t limit = 0;
    if (primary->maxConnectionAge > 0) {
        // With a clock at 1000 seconds and a maximum age of 300, connections created before second
        // 700 are closed. If the clock is still below the maximum age, the limit is not positive
        // and the age test is skipped.
        limit = System::GetMonotonicTimeUs() - primary->maxConnectionAge;
    }
    for (auto it = idle.begin(); it != idle.end();) {
        Ref<HttpCnx> connection = *it;
        if (limit >= 1 && connection->GetCreated() < limit) {
            connection->Close();
            it = idle.erase(it);
            --idleCount;
            continue;
        }
        if (connection->Claim()) {
            idle.erase(it);
            --idleCount;
            ++primary->hits;
            return connection;
        }
        ++it;
    }
    ++primary->misses;
    return nullptr;
}

// Call with the lock held. The count covers connections being opened, in use and idle, as each
// keeps its slot until its last reference goes. With a limit of 20, the call that finds 20 open
// gets false; a limit below 1 means no limit.
bool SecondaryHttpConnectionPool::IncConnectionCount() {
    if (primary->maxOpenConnections >= 1 && openCount >= primary->maxOpenConnections) {
        QUILLET_LOG(
            primary->logger.GetPtr(), Verbose,
            "[IncConnectionCount] Cannot increment number of connections to %1 as "
            "max connections (%2) already in use",
            spec->ToString(), openCount);
        return false;
    }
    ++openCount;
    QUILLET_LOG(primary->logger.GetPtr(), Trivia,
                "[IncConnectionCount] Number of connections to %1 incremented to %2",
                spec->ToString(), openCount);
    return true;
}

void SecondaryHttpConnectionPool::DecConnectionCount() {
    bool waiting;
    {
        Locker guard(lock);
        --openCount;
        QUILLET_LOG(primary->logger.GetPtr(), Trivia,
                    "[DecConnectionCount] Number of connections to %1 dec to %2",
                    spec->ToString(), openCount);
        waiting = !pending.empty();
    }
    // A freed slot may let a queued request connect. The attempt is posted, so it does not run
    // inside whatever code dropped the last reference.
    if (!waiting) return;
    Ref<SecondaryHttpConnectionPool> self(this);
    PostOn(spec->GetScheduler(), [self] { self->AsyncConnect(nullptr); });
}

// Presence in the queue decides who answers a request: whoever takes it out, under the lock, owes
// the answer. False means someone else already did.
bool SecondaryHttpConnectionPool::RemovePending(PendingConnectionRequest* request) {
    Locker guard(lock);
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->GetPtr() == request) {
            pending.erase(it);
            return true;
        }
    }
    return false;
}

// A request joins the back of the queue and the front is served, so a newcomer can hand its turn
// to an older request. Null adds nothing and serves one waiting request, if there is one.
void SecondaryHttpConnectionPool::AsyncConnect(PendingConnectionRequest* request) {
    Ref<HttpCnx> idleConnection;
    Ref<PendingConnectionRequest> head;
    {
        Locker guard(lock);
        if (request)
            pending.emplace_back(request);
        else if (pending.empty())
            return;
        idleConnection = GetIdleConnection();
        // At the open limit the request stays queued. With a limit of 2 and both connections busy,
        // a third request waits until ReturnConnection hands it one of them or DecConnectionCount
        // frees a slot.
        if (!idleConnection && !IncConnectionCount()) return;
        head = std::move(pending.front());
        pending.pop_front();
    }
    Service::LogContextScope opid("opid", head->opid);
    if (idleConnection) {
        // The secondary's lock is released by now. Taking the primary's lock inside it would
        // reverse the order that ReturnConnection and CloseIdleConnections use.
        primary->RemoveConnection(idleConnection.GetPtr());
        // Posted rather than called, so the user's callback does not run within the call that
        // asked for the connection.
        PostOn(spec->GetScheduler(), [head, idleConnection] {
            Service::LogContextScope scope("opid", head->opid);
            head->Deliver(idleConnection.GetPtr(), nullptr);
        });
        return;
    }
    // The attempt holds the new connection until its completion, which
    // releases it on failure (giving the slot back).
    auto holder = std::make_shared<Ref<HttpCnx>>(new HttpCnx(this));
    try {
        Ref<PendingLayeredConnect> hook;
        OpenConnection(
            spec.GetPtr(),
            [head, holder](System::Stream* stream, Exception* error) {
                Ref<HttpCnx> connection = std::move(*holder);
                *holder = nullptr;
                head->Opened(connection.GetPtr(), stream, error);
            },
            hook);
        head->SetConnectHook(hook.GetPtr());
    } catch (const Exception& e) {
        // The caught exception ends with this block while the completion runs later, so a copy
        // travels with it. A failure to start thus takes the same path through Opened as a failed
        // connect.
        std::shared_ptr<Exception> error = CloneCurrent(e);
        PostOn(spec->GetScheduler(), [head, holder, error] {
            Ref<HttpCnx> connection = std::move(*holder);
            *holder = nullptr;
            head->Opened(connection.GetPtr(), nullptr, error.get());
        });
    }
}

// ---------------------------------------------------------------------------
// Pending connection requests

SecondaryHttpConnectionPool::PendingConnectionRequest::PendingConnectionRequest(
    SecondaryHttpConnectionPool* secondary, ConnectionCallback callback)
    : secondary(secondary),
      startTime(System::GetMonotonicTimeUs()),
      opid(Service::GetThreadLogContext("opid")),
      _callback(std::move(callback)) {}

// Moving the callback out under the lock makes delivery happen at most once, even when a cancel
// and a finished connect meet. The call itself is made without the lock, so the callback may use
// the pool again.
void SecondaryHttpConnectionPool::PendingConnectionRequest::Deliver(
    HttpTransaction* connection, Exception* error) {
    ConnectionCallback callback;
    {
        Locker guard(*this);
        callback = std::move(_callback);
        _callback = nullptr;
    }
    if (callback) callback(connection, error);
}

void SecondaryHttpConnectionPool::PendingConnectionRequest::SetConnectHook(
    PendingLayeredConnect* hook) {
    // Cancel may have run before there was a hook to cancel. The flag remembers that, and the hook
    // is then cancelled as soon as it arrives.
    bool cancelled;
    {
        Locker guard(*this);
        cancelled = _cancelled;
        if (!cancelled) _connectHook = hook;
    }
    if (cancelled) hook->Cancel();
}

void SecondaryHttpConnectionPool::PendingConnectionRequest::Opened(HttpCnx* connection,
                                                                   System::Stream* stream,
                                                                   Exception* error) {
    {
        Locker guard(*this);
        _connectHook = nullptr;
    }
    if (error) {
        QUILLET_LOG(secondary->primary->logger.GetPtr(), Warning,
                    "Failed to get pooled connection; %1, %2, duration: %3msec, %4",
                    secondary->spec->ToString(),
                    stream ? stream->ToString() : std::string("(null)"),
                    (System::GetMonotonicTimeUs() - startTime) / 1000, error->what());
        return Deliver(nullptr, error);
    }
    // The stream has to be in place before delivery, since the new user may read or write at once.
    connection->SetInner(stream);
    Deliver(connection, nullptr);
}

// True means the request was still queued and its cancellation is now posted. False means it had
// left the queue; the hook, if set, is cancelled, and the answer is left to the code that took the
// request.
bool SecondaryHttpConnectionPool::PendingConnectionRequest::Cancel(Exception* error) {
    Ref<PendingLayeredConnect> hook;
    {
        Locker guard(*this);
        _cancelled = true;
        hook = std::move(_connectHook);
        _connectHook = nullptr;
    }
    if (hook) hook->Cancel();
    if (!secondary->RemovePending(this)) return false;
    DoTerminatePending(error);
    return true;
}

// The request must already be out of the queue, or a connection could be given to it as well. The
// error is cloned because the answer is posted and may outlive the caller's object; null becomes a
// CanceledException.
void SecondaryHttpConnectionPool::PendingConnectionRequest::DoTerminatePending(
    Exception* error) {
    std::shared_ptr<Exception> copy(error ? error->Clone() : new CanceledException());
    Ref<PendingConnectionRequest> self(this);
    PostOn(secondary->spec->GetScheduler(), [self, copy] {
        Service::LogContextScope scope("opid", self->opid);
        self->Deliver(nullptr, copy.get());
    });
}

// ---------------------------------------------------------------------------
// The pool

LayeredHttpConnectionPoolBase::LayeredHttpConnectionPoolBase(int64_t maxPoolConnections,
                                                             int64_t idleTimeoutUs,
                                                             int32_t maxOpenConnections) {
    // Zero asks for the configured limit, and for 20 if that gives zero too. A negative value
    // passes through and means no limit in IncConnectionCount.
    if (maxOpenConnections == 0) {
        ReadSetting("quillet/http/defaultClientPoolConnectionsPerServer",
                    maxOpenConnections);
        if (maxOpenConnections == 0) maxOpenConnections = 20;
    }
    int64_t maxConnectionAge = 0;
    ReadSetting("quillet/http/maxPooledConnectionAgeMicros", maxConnectionAge);
    static std::atomic<uint32_t> counter{0};
    // The remainder keeps the number within the six digits of the logger name: the fourth pool is
    // HttpConnectionPool-000003.
    int32_t number = static_cast<int32_t>(counter.fetch_add(1) % 1000000);
    Ref<Service::Logger> logger;
    Service::CreateLogger(
        logger, FormatString("HttpConnectionPool-%1", FormatArg(number, "%06d")));
    _primary =
        new PrimaryHttpConnectionPool(maxPoolConnections, maxOpenConnections,
                                      maxConnectionAge, idleTimeoutUs, logger.GetPtr());
    QUILLET_LOG(
        logger.GetPtr(), Verbose,
        "LayeredHttpConnectionPool created. maxPoolConnections = %1; idleTimeout = "
        "%2; maxOpenConnections = %3; maxConnectionAge = %4",
        maxPoolConnections, idleTimeoutUs, maxOpenConnections, maxConnectionAge);
}

void LayeredHttpConnectionPoolBase::AsyncGetConnection(ConnectionSpec* spec,
                                                       ConnectionCallback callback,
                                                       Ref<PendingRequestItem>& out) {
    Ref<SecondaryHttpConnectionPool> secondary;
    {
        // Specs are told apart by address, so two equal specs in separate objects get separate
        // secondaries.
        Bucket& bucket = BucketAt(reinterpret_cast<uintptr_t>(spec) % 127);
        Locker guard(bucket.mutex);
        Ref<SecondaryHttpConnectionPool>& slot = bucket.secondaries[spec];
        if (!slot) {
            slot = new SecondaryHttpConnectionPool(spec, _primary.GetPtr());
            ++_secondaryCount;
        }
        // This reference is taken under the bucket's lock and raises the count above one, which
        // keeps Cleanup from dropping the secondary before the request is queued.
        secondary = slot;
    }
    Ref<SecondaryHttpConnectionPool::PendingConnectionRequest> request(
        new SecondaryHttpConnectionPool::PendingConnectionRequest(secondary.GetPtr(),
                                                                  std::move(callback)));
    // Set before the connect starts, so the caller's handle exists by the time a callback can run.
    out = request.GetPtr();
    secondary->AsyncConnect(request.GetPtr());
    Cleanup();
}

// Drops secondaries that nothing but the map refers to, one bucket per run. It starts working when
// there are at least twice as many secondaries as pooled connections allowed: with 20 allowed,
// from 40 on. A caller that finds a cleanup running leaves at once.
void LayeredHttpConnectionPoolBase::Cleanup() {
    if (_cleanupRunning.exchange(true)) return;
    if (static_cast<uint64_t>(2 * _primary->maxPoolConnections) <=
        _secondaryCount.load()) {
        Bucket& bucket = BucketAt(_cleanupCursor.fetch_add(1) % 127);
        // Declared before the guard and so destroyed after it: the secondaries are released once
        // the bucket's lock is free.
        std::vector<Ref<SecondaryHttpConnectionPool>> dropped;
        Locker guard(bucket.mutex);
        for (auto it = bucket.secondaries.begin(); it != bucket.secondaries.end();) {
            // A count of one cannot rise meanwhile, because new references are taken from the map
            // under this same lock.
            if (it->second->GetRefCount() == 1) {
                dropped.push_back(std::move(it->second));
                it = bucket.secondaries.erase(it);
            } else {
                ++it;
            }
        }
        _secondaryCount -= dropped.size();
    }
    _cleanupRunning = false;
}

// Anything that is not an HttpCnx cannot be pooled and is closed; null is ignored. A connection
// that cannot be marked idle is not parked, and its slot comes back with its last reference.
void LayeredHttpConnectionPoolBase::ReturnConnection(HttpTransaction* transaction) {
    Ref<HttpCnx> connection(dynamic_cast<HttpCnx*>(transaction));
    if (!connection) {
        if (transaction) transaction->Close();
        return;
    }
    opentracing::Span* span = Trazo::TakeCurrentSpan();
    struct Restore {
        opentracing::Span* span;
        ~Restore() { Trazo::SetCurrentSpan(span); }
    } restore{span};

    PrimaryHttpConnectionPool& primary = *_primary;
    if (!connection->MarkAsIdle(primary.idleTimeout.load())) return;
    SecondaryHttpConnectionPool& secondary = *connection->GetSecondary();
    Ref<SecondaryHttpConnectionPool::PendingConnectionRequest> waiting;
    Ref<HttpCnx> evicted;
    {
        // Held across both insertions, so that a connection whose idle read ends in between is
        // still removed from both sets: AsyncReadDone has to wait for this lock before it clears
        // the primary's.
        Locker primaryGuard(primary.lock);
        bool kept = false;
        {
            Locker secondaryGuard(secondary.lock);
            // The idle read started by MarkAsIdle may already have ended and closed the
            // connection; such a one is neither handed on nor kept.
            if (!connection->IsClosed()) {
                if (!secondary.pending.empty()) {
                    waiting = std::move(secondary.pending.front());
                    secondary.pending.pop_front();
                    QUILLET_LOG(primary.logger.GetPtr(), Trivia,
                                "[PopPendingConnection] Found pending connection to %1",
                                secondary.spec->ToString());
                } else {
                    QUILLET_LOG(primary.logger.GetPtr(), Trivia,
                                "[PopPendingConnection] No pending connections to %1",
                                secondary.spec->ToString());
                    secondary.idle.insert(connection);
                    ++secondary.idleCount;
                    kept = true;
                }
            }
        }
        if (kept) {
            primary.idle.insert(connection);
            ++primary.idleCount;
            // With a limit of 20 the 21st idle connection pushes out the oldest by creation, which
            // may be the one just returned. A limit of zero or less keeps none.
            if (primary.idleCount >
                static_cast<uint64_t>(std::max<int64_t>(primary.maxPoolConnections, 0))) {
                Ref<HttpCnx> oldest = *std::prev(primary.idle.end());
                primary.idle.erase(std::prev(primary.idle.end()));
                --primary.idleCount;
                SecondaryHttpConnectionPool& owner = *oldest->GetSecondary();
                // The returning secondary's lock is already released, so this works even when the
                // oldest connection belongs to the same secondary.
                Locker ownerGuard(owner.lock);
                if (owner.RemoveConnectionLocked(oldest.GetPtr())) evicted = oldest;
            }
        }
    }
    if (waiting) {
        connection->Claim();
        QUILLET_LOG(primary.logger.GetPtr(), Trivia,
                    "[ReturnConnection] Reusing stream %1 for pending conn to %2",
                    connection->ToString(), secondary.spec->ToString());
        PostOn(secondary.spec->GetScheduler(), [waiting, connection] {
            Service::LogContextScope scope("opid", waiting->opid);
            waiting->Deliver(connection.GetPtr(), nullptr);
        });
    }
    if (evicted) evicted->Close();
}

// Null closes the idle connections of all specs. The owners are collected first because removing
// connections while walking the primary's set would invalidate the walk. The connections are
// closed after the locks are released.
void LayeredHttpConnectionPoolBase::CloseIdleConnections(ConnectionSpec* spec) {
    IdleSet closing;
    {
        PrimaryHttpConnectionPool& primary = *_primary;
        Locker primaryGuard(primary.lock);
        std::set<SecondaryHttpConnectionPool*> owners;
        for (const auto& connection : primary.idle) {
            SecondaryHttpConnectionPool* owner = connection->GetSecondary();
            if (!spec || owner->spec.GetPtr() == spec) owners.insert(owner);
        }
        for (SecondaryHttpConnectionPool* owner : owners) {
            Locker ownerGuard(owner->lock);
            closing.merge(owner->idle);
            owner->idle.clear();
            owner->idleCount = 0;
        }
        // Only what was still idle in its secondary is closed: a connection
        // claimed a moment ago leaves the primary's set just after.
        for (const auto& connection : closing)
            primary.RemoveConnectionLocked(connection.GetPtr());
    }
    for (const auto& connection : closing) connection->Close();
}

// Applies to connections returned from now on; those already idle keep the timeout they were
// parked with.
void LayeredHttpConnectionPoolBase::SetIdleTimeout(int64_t timeoutUs) {
    _primary->idleTimeout.store(timeoutUs);
}

// Hits and misses count searches of the idle set, not requests: a queued request can miss again on
// each retry, and one served directly by ReturnConnection adds no hit.
void LayeredHttpConnectionPoolBase::GetStats(PerfCounter::LwStatsBuilder& builder) {
    uint64_t size;
    {
        Locker guard(_primary->lock);
        size = _primary->idleCount;
    }
    builder.PushName("HttpClientConnectionPool");
    builder.PushName(_isDefault ? "Default" : "Other");
    builder.SetValue("Hits", static_cast<int64_t>(_primary->hits.load()));
    builder.SetValue("Misses", static_cast<int64_t>(_primary->misses.load()));
    builder.SetValue("CurrentSize", static_cast<int64_t>(size));
    builder.PopName();
    builder.PopName();
}

namespace {

class Waiter final : public System::WaitableObjectImpl {
  public:
    std::unique_ptr<Exception> error;
    Ref<HttpTransaction> connection;
    bool done = false;
};

}  // namespace

// Blocks until the callback has run. Idle connections are delivered through the spec's scheduler,
// so the calling thread must not be one that scheduler needs to make progress. The callback shares
// ownership of the waiter, and the done flag covers an answer that comes before the wait begins.
void LayeredHttpConnectionPoolBase::GetConnection(ConnectionSpec* spec,
                                                  Ref<HttpTransaction>& out) {
    Ref<Waiter> waiter(new Waiter());
    Ref<PendingRequestItem> item;
    AsyncGetConnection(
        spec,
        [waiter](HttpTransaction* connection, Exception* error) {
            Locker guard(*waiter);
            if (error) waiter->error.reset(error->Clone());
            waiter->connection = connection;
            waiter->done = true;
            waiter->NotifyAll();
        },
        item);
    Locker guard(*waiter);
    while (!waiter->done) waiter->Wait();
    if (waiter->error) waiter->error->Throw();
    out = waiter->connection;
}

// Empties each bucket under its lock, then each secondary under its own, and answers the queued
// requests with a CanceledException. Connections in use are not touched. Merging the primary's set
// adds just what the secondaries did not hold, so no connection is listed twice.
void LayeredHttpConnectionPoolBase::Shutdown() {
    IdleSet closing;
    for (size_t i = 0; i < BucketCount(); ++i) {
        Bucket& bucket = BucketAt(i);
        std::map<ConnectionSpec*, Ref<SecondaryHttpConnectionPool>> secondaries;
        {
            Locker guard(bucket.mutex);
            secondaries.swap(bucket.secondaries);
        }
        for (auto& [spec, secondary] : secondaries) {
            std::deque<Ref<SecondaryHttpConnectionPool::PendingConnectionRequest>>
                pending;
            {
                Locker guard(secondary->lock);
                pending.swap(secondary->pending);
                closing.merge(secondary->idle);
                secondary->idle.clear();
                secondary->idleCount = 0;
            }
            for (auto& request : pending) request->DoTerminatePending(nullptr);
        }
    }
    {
        Locker guard(_primary->lock);
        closing.merge(_primary->idle);
        _primary->idle.clear();
        _primary->idleCount = 0;
    }
    for (const auto& connection : closing) {
        if (!connection->IsClosed()) connection->Close();
    }
}

// Threads that race here may each build a pool, but one exchange wins; the others drop theirs and
// return the winner's, which the failed exchange has put into expected. The idle timeout is
// 900,000,000 microseconds, or 15 minutes, and the zero leaves the open limit to the
// configuration.
HttpConnectionPool* GetDefaultHttpConnectionPool() {
    static std::atomic<HttpConnectionPool*> g_pool{nullptr};
    if (HttpConnectionPool* pool = g_pool.load()) return pool;
    int32_t size = 20;
    ReadSetting("quillet/http/defaultClientPoolSize", size);
    auto* made = new LayeredHttpConnectionPool<127>(size, 900000000, 0);
    made->SetDefault();
    // This reference belongs to the static pointer and keeps the pool alive for the rest of the
    // process.
    made->IncRef();
    HttpConnectionPool* expected = nullptr;
    if (!g_pool.compare_exchange_strong(expected, made)) {
        made->DecRef();
        return expected;
    }
    return made;
}

void CreateHttpConnectionPool(int64_t maxPoolConnections, int64_t idleTimeoutUs,
                              int32_t maxOpenConnections, Ref<HttpConnectionPool>& out) {
    out = new LayeredHttpConnectionPool<1>(maxPoolConnections, idleTimeoutUs,
                                           maxOpenConnections);
}

}  // namespace Quillet::Http
