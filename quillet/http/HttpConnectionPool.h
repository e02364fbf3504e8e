#pragma once
// The client connection pool: connections kept open between requests, per
// connection-spec object (its identity, not its host and port), at most
// maxOpenConnections open for each with the other requests queued in order,
// idle connections closed when their server closes them, when they idle too
// long or grow too old, and the oldest ones when the pool holds too many.

#include <cstdint>
#include <functional>

#include "quillet/http/ConnectionSpec.h"
#include "quillet/http/HttpTransaction.h"
#include "quillet/system/LwStats.h"
#include "quillet/system/Object.h"

namespace Quillet::Http {

// (connection, null) or (null, error); runs once, never under a pool lock.
using ConnectionCallback = std::function<void(HttpTransaction*, Exception*)>;

class HttpConnectionPool : public PerfCounter::LwStatsProvider, public virtual Object {
  public:
    // "HttpClientConnectionPool/Default" (the process-wide pool) or "/Other":
    // "Hits", "Misses", "CurrentSize".
    void GetStats(PerfCounter::LwStatsBuilder& builder) override = 0;
    // Waits without limit; throws the error.
    virtual void GetConnection(ConnectionSpec* spec, Ref<HttpTransaction>& out) = 0;
    virtual void AsyncGetConnection(ConnectionSpec* spec, ConnectionCallback callback,
                                    Ref<PendingRequestItem>& out) = 0;
    virtual void ReturnConnection(HttpTransaction* connection) = 0;
    // Null: every spec.
    virtual void CloseIdleConnections(ConnectionSpec* spec) = 0;
    // For connections that become idle from now on.
    virtual void SetIdleTimeout(int64_t timeoutUs) = 0;

  protected:
    virtual ~HttpConnectionPool() = default;
};

// The process-wide pool, made on first use and never released.
HttpConnectionPool* GetDefaultHttpConnectionPool();
// A private pool; maxOpenConnections 0 takes the configured default.
void CreateHttpConnectionPool(int64_t maxPoolConnections, int64_t idleTimeoutUs,
                              int32_t maxOpenConnections, Ref<HttpConnectionPool>& out);

}  // namespace Quillet::Http
