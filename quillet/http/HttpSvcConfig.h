#pragma once
// The settings a service hands to its connections, fixed when the service
// is made: time-outs in microseconds (negative: none), the bound of a body
// buffered whole, the service's logger and the response headers that every
// response carries. The HTTP/2 settings go to HTTP/2 sessions.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quillet/system/Logger.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::Http {

using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpSvcConfig : public ObjectImpl {
  public:
    HttpSvcConfig(int64_t readTimeoutUs, int64_t writeTimeoutUs,
                  int64_t authenticatedReadTimeoutUs, int64_t authenticatedWriteTimeoutUs,
                  int64_t maxBufferedResponseBytes, Service::Logger* logger,
                  ResponseHeaders responseHeaders)
        : readTimeoutUs(readTimeoutUs),
          writeTimeoutUs(writeTimeoutUs),
          authenticatedReadTimeoutUs(authenticatedReadTimeoutUs),
          authenticatedWriteTimeoutUs(authenticatedWriteTimeoutUs),
          maxBufferedResponseBytes(maxBufferedResponseBytes),
          logger(logger),
          responseHeaders(std::move(responseHeaders)) {}

    const int64_t readTimeoutUs;
    const int64_t writeTimeoutUs;
    const int64_t authenticatedReadTimeoutUs;
    const int64_t authenticatedWriteTimeoutUs;
    const int64_t maxBufferedResponseBytes;
    const Ref<Service::Logger> logger;
    const ResponseHeaders responseHeaders;
};

class Http2SvcConfig : public ObjectImpl {
  public:
    int64_t idleTimeoutUs = 900000000;
    int64_t busyReadTimeoutUs = -1000;
    uint32_t streamMaxWriteBuffer = 65536;
    uint32_t streamFlushWatermark = 65536;
    uint32_t streamReadWindow = 16344;
    uint32_t maxFrameSize = 8096;
    uint32_t maxConcurrentStreams = 1000;
    uint32_t maxPooledStreams = 1000;
    // How long a handler may wait for request body octets or for room in
    // the response buffer (negative: for ever); the service's read and write
    // time-outs.
    int64_t bodyReadTimeoutUs = 45000000;
    int64_t bodyWriteTimeoutUs = 45000000;
    ResponseHeaders responseHeaders;
};

// The size of every response buffer, for the whole process (16,344 until a
// service's "buffersize" setting changes it).
int64_t GetResponseBufferSize();
void SetResponseBufferSize(int64_t bytes);

}  // namespace Quillet::Http
