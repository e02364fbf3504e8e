#pragma once
// The pool's parts: the shared state of one pool (its idle set, limits,
// counters), one secondary for each connection spec (its queue of waiting requests, its idle
// set, its count of open connections), the pooled connection, and the
// opening of a new connection for a spec, innermost layer first.
//
// Locks, outermost first: bucket, primary, secondary, connection. Callbacks
// never run under a pool lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "quillet/http/HttpConnectionPool.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/ScheduledItem.h"

namespace Quillet::Http {

class HttpCnx;
class SecondaryHttpConnectionPool;

// The cancel hook of one opening attempt. The hook follows the attempt from
// layer to layer; a cancel that falls between two layers is kept and ends
// the next one as it starts.
class PendingLayeredConnect final : public System::ScheduledItemMixin,
                                    public System::LockableObjectImpl {
  public:
    // False when the attempt is cancelled or over: the caller ends it itself.
    bool SetHook(std::function<void()> hook);
    // The attempt is over; a later cancel finds nothing to do.
    void Finish();
    // Runs the hook; true when there was one.
    bool Cancel() override;

  private:
    std::function<void()> _hook;
    bool _cancelled = false;
    bool _finished = false;
};

// Starts opening a connection for the spec; callback runs once, never inside
// this call.
void OpenConnection(ConnectionSpec* spec, ConnectCallback callback,
                    Ref<PendingLayeredConnect>& out);

// Newest first by creation time, ties by address.
struct NewestFirst {
    bool operator()(const Ref<HttpCnx>& a, const Ref<HttpCnx>& b) const;
};
using IdleSet = std::set<Ref<HttpCnx>, NewestFirst>;

class PrimaryHttpConnectionPool final : public ObjectImpl {
  public:
    PrimaryHttpConnectionPool(int64_t maxPoolConnections, int32_t maxOpenConnections,
                              int64_t maxConnectionAge, int64_t idleTimeout,
                              Service::Logger* logger)
        : maxPoolConnections(maxPoolConnections),
          maxOpenConnections(maxOpenConnections),
          maxConnectionAge(maxConnectionAge),
          logger(logger),
          idleTimeout(idleTimeout) {}

    // Under the primary lock; logs when it removed the connection.
    void RemoveConnection(HttpCnx* connection);
    void RemoveConnectionLocked(HttpCnx* connection);

    System::Mutex lock;
    IdleSet idle;
    uint64_t idleCount = 0;
    const int64_t maxPoolConnections;
    const int32_t maxOpenConnections;
    const int64_t maxConnectionAge;
    Ref<Service::Logger> logger;
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
    std::atomic<int64_t> idleTimeout;
};

class SecondaryHttpConnectionPool final : public ObjectImpl {
  public:
    class PendingConnectionRequest;
    using PendingLayeredConnect = Http::PendingLayeredConnect;

    SecondaryHttpConnectionPool(ConnectionSpec* spec, PrimaryHttpConnectionPool* primary)
        : spec(spec), primary(primary) {}

    // Queues request (when given) and serves the head of the queue when an
    // idle connection or a free slot allows.
    void AsyncConnect(PendingConnectionRequest* request);
    // Under the secondary lock; false when the connection was not idle here.
    bool RemoveConnectionLocked(HttpCnx* connection);
    void RemoveConnection(HttpCnx* connection);
    void DecConnectionCount();
    // True when the request was still queued and is now taken out.
    bool RemovePending(PendingConnectionRequest* request);

    const Ref<ConnectionSpec> spec;
    const Ref<PrimaryHttpConnectionPool> primary;
    System::Mutex lock;
    std::deque<Ref<PendingConnectionRequest>> pending;
    IdleSet idle;
    uint64_t idleCount = 0;
    int32_t openCount = 0;

  private:
    Ref<HttpCnx> GetIdleConnection();
    bool IncConnectionCount();
};

class SecondaryHttpConnectionPool::PendingConnectionRequest final
    : public PendingRequestItem,
      public System::ScheduledItemMixin,
      public System::LockableObjectImpl {
  public:
    PendingConnectionRequest(SecondaryHttpConnectionPool* secondary,
                             ConnectionCallback callback);

    bool Cancel() override { return Cancel(nullptr); }
    bool Cancel(Exception* error) override;
    std::string ToString() const override { return secondary->spec->ToString(); }

    // Runs the callback, once.
    void Deliver(HttpTransaction* connection, Exception* error);
    // The callback on a pool thread with the error (CanceledException when null).
    void DoTerminatePending(Exception* error);
    void SetConnectHook(PendingLayeredConnect* hook);
    // Completion of the opening of connection.
    void Opened(HttpCnx* connection, System::Stream* stream, Exception* error);

    const Ref<SecondaryHttpConnectionPool> secondary;
    const int64_t startTime;
    const std::string opid;

  private:
    ConnectionCallback _callback;
    Ref<PendingLayeredConnect> _connectHook;
    bool _cancelled = false;
};

// The connection the pool hands out. While idle it keeps a zero-length read
// pending, so a server that closes, talks out of turn or stays silent past
// the idle time-out gets it closed and removed; a user read that arrives
// while that read is still pending waits for it to end.
class HttpCnx final : public HttpTransaction, public System::LockableObjectImpl {
  public:
    explicit HttpCnx(SecondaryHttpConnectionPool* secondary);

    void Write(const char* data, int32_t length) override;
    void WriteV(const System::ConstBuffer* buffers, uint64_t count) override;
    void AsyncWrite(const char* data, int32_t length, WriteCallback callback) override;
    void AsyncWriteV(const std::vector<System::ConstBuffer>& buffers,
                     WriteCallback callback) override;
    int32_t Read(char* buffer, int32_t size) override;
    void AsyncRead(char* buffer, int32_t size, ReadCallback callback) override;
    void SetWriteTimeout(int64_t timeoutUs, int32_t logLevel, const char* name) override;
    void SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char* name) override;
    void Close() override;
    bool QueryBindingInfo(const std::type_info& wanted, Ref<System::BindingInfo>& local,
                          Ref<System::BindingInfo>& peer) override;
    // The inner stream's, "(null)" before it is open.
    std::string ToString() const override;

    bool MarkAsIdle(int64_t idleTimeoutUs);
    bool Claim();
    void SetInner(System::Stream* inner);
    int64_t GetCreated() const { return _created; }
    bool IsInUse();
    bool IsClosed() const { return _closed.load(); }
    SecondaryHttpConnectionPool* GetSecondary() const { return _secondary.GetPtr(); }

  protected:
    void OnLastReference() override;

  private:
    System::Stream* Inner() const;
    void AsyncReadDone(Exception* error, int32_t count);
    void StartInnerRead(char* buffer, int32_t size);

    Ref<SecondaryHttpConnectionPool> _secondary;
    Ref<System::Stream> _inner;
    char* _pendingReadBuffer = nullptr;
    int32_t _pendingReadLength = 0;
    bool _idleReadPending = false;
    bool _inUse = true;
    std::atomic<bool> _closed{false};
    const int64_t _created;
    ReadCallback _readCallback;
    WriteCallback _writeCallback;
    char _idleByte = 0;
};

class LayeredHttpConnectionPoolBase : public HttpConnectionPool {
  public:
    void GetStats(PerfCounter::LwStatsBuilder& builder) override;
    void GetConnection(ConnectionSpec* spec, Ref<HttpTransaction>& out) override;
    void AsyncGetConnection(ConnectionSpec* spec, ConnectionCallback callback,
                            Ref<PendingRequestItem>& out) override;
    void ReturnConnection(HttpTransaction* connection) override;
    void CloseIdleConnections(ConnectionSpec* spec) override;
    void SetIdleTimeout(int64_t timeoutUs) override;

    void SetDefault() { _isDefault = true; }
    PrimaryHttpConnectionPool* GetPrimary() { return _primary.GetPtr(); }

  protected:
    struct Bucket {
        System::Mutex mutex;
        std::map<ConnectionSpec*, Ref<SecondaryHttpConnectionPool>> secondaries;
    };

    LayeredHttpConnectionPoolBase(int64_t maxPoolConnections, int64_t idleTimeoutUs,
                                  int32_t maxOpenConnections);
    ~LayeredHttpConnectionPoolBase() override = default;

    virtual Bucket& BucketAt(size_t index) = 0;
    virtual size_t BucketCount() const = 0;
    // Fails the queued requests and closes every idle connection.
    void Shutdown();

  private:
    void Cleanup();

    Ref<PrimaryHttpConnectionPool> _primary;
    std::atomic<uint64_t> _secondaryCount{0};
    std::atomic<uint32_t> _cleanupCursor{0};
    std::atomic<bool> _cleanupRunning{false};
    bool _isDefault = false;
};

template <size_t N>
class LayeredHttpConnectionPool final : public LayeredHttpConnectionPoolBase,
                                        public ObjectImpl {
  public:
    LayeredHttpConnectionPool(int64_t maxPoolConnections, int64_t idleTimeoutUs,
                              int32_t maxOpenConnections)
        : LayeredHttpConnectionPoolBase(maxPoolConnections, idleTimeoutUs,
                                        maxOpenConnections) {}
    ~LayeredHttpConnectionPool() override { Shutdown(); }

  protected:
    Bucket& BucketAt(size_t index) override { return _buckets[index % N]; }
    size_t BucketCount() const override { return N; }

  private:
    std::array<Bucket, N> _buckets;
};

}  // namespace Quillet::Http
