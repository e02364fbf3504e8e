#pragma once
// The HTTP/1.x request reader over a connection's stream: the head is
// collected in a fixed buffer of 20,480 bytes and parsed; the body is served
// from the bytes that came with the head and then from the stream, with
// chunked transfer coding decoded on the fly.
//
// The framing is strict where a lenient reading lets two parties disagree on
// where a request ends: Transfer-Encoding together with Content-Length, a
// Transfer-Encoding other than "chunked", and chunk framing that is not
// exactly size line, CRLF, data, CRLF are refused. Bytes received after the
// body are kept for the connection's next request.
//
// The head and then the body each get one read time-out for the whole of
// it, counted from its start: every read of the stream may take only what
// is left, so a client that trickles bytes cannot keep the reader for
// longer. The first PrefetchLimit octets of a body can be read ahead
// without a thread waiting for them, so that a handler that reads
// synchronously gets a worker only once they are here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quillet/asio/Stream.h"
#include "quillet/http/Request.h"
#include "quillet/http/SpareBlock.h"

namespace Quillet::Http {

class RequestImpl : public Request, public ObjectImpl {
  public:
    static constexpr size_t HeadBufferSize = 20480;
    static constexpr size_t ChunkBufferSize = 512;
    static constexpr uint64_t PrefetchLimit = 65536;

    // The exception is null on success and valid during the call. Neither
    // set nor head read: the client closed before sending a byte.
    using HeadCompletion = std::function<void(RequestImpl*, Exception*, bool headRead)>;

    RequestImpl();

    // Clears the header block, takes the stream, forgets any body data.
    void SetStream(System::Stream* stream);
    // The time-out of the head and of the body (negative: none) and how the
    // stream logs it; set before the head is read.
    void SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char* name);
    void AsyncReadHeader(HeadCompletion completion);
    // As AsyncReadHeader, for a connection between two requests: the wait
    // for the next request is itself the first read of its head, under the
    // stream's read time-out as the caller set it; the head's own time-out
    // starts with its first octets. Octets already there are taken at once.
    void AsyncAwaitHeader(HeadCompletion completion);
    // The first bytes of the head, already received (at most the head
    // buffer); reading goes on from a pool thread as if they had just come.
    void ProcessInitialData(const char* data, size_t length, HeadCompletion completion);

    // After a failure of the body (bad framing, time-out, lost connection)
    // the next call throws it: a short body is never taken for a whole one.
    int32_t Read(char* buffer, int32_t length) override;
    void Close() override {}
    bool GetContentType(std::string& out) override { return _header.GetContentType(out); }
    int64_t GetContentLength() override { return _header.GetContentLength(); }
    bool GetContentLength(int64_t& out) override { return _header.GetContentLength(out); }
    std::string GetURI() override;
    const std::string& GetRequestTarget() override { return _target; }
    bool GetCookie(const std::string& name, Ref<Cookie>& out) override {
        return _header.GetCookie(name, out);
    }
    void GetCookies(CookieList& out) override { _header.GetCookies(out); }
    Method GetMethod() override { return _method; }
    uint32_t GetVersion() override { return _version; }
    bool GetHeader(const std::string& name, std::string& out) override {
        return _header.GetHeader(name, out);
    }
    void GetHeaders(HeaderMap& out) override { _header.GetHeaders(out); }
    const QueryParameters& GetQueryParameters() override { return _queryParameters; }
    std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() override;
    bool IsKeepAlive() override { return _header.IsKeepAlive(); }
    void GetBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                        Ref<System::BindingInfo>& peer) override;
    void AsyncRead(char* buffer, int32_t length, ReadCompletion completion) override;
    // "<URI, stream>".
    std::string ToString() const override;

    // What the connection asks before it reads the next request.
    bool HasHeadStarted() const { return _held > 0; }
    bool IsBodyComplete() const { return !_chunked && _remaining == 0 && !_failure; }
    bool HasBodyFailed() const { return static_cast<bool>(_failure); }
    // Why the body could not be read; null while it could.
    const Exception* GetBodyFailure() const { return _failure.get(); }
    bool HasBodyReadStarted() const { return _bodyReadStarted; }
    bool IsChunkedBody() const { return _chunked; }
    // Of a body with a length; 0 for a chunked one.
    uint64_t GetRemainingBodyLength() const { return _chunked ? 0 : _remaining; }
    // The bytes received after the body; empty afterwards.
    std::string TakeLeftover();
    // Reads the rest of the body and drops it; done(false) on a failure or
    // when more than limit bytes come.
    void AsyncDrain(uint64_t limit, std::function<void(bool)> done);
    // Whether the body is worth reading ahead: fewer of its octets are
    // here than it has or PrefetchLimit, whichever is less.
    bool CanPrefetchBody() const;
    // Kept until the body has come whole or failed, or the request goes;
    // released at once when it already has.
    void HoldUntilBodyRead(std::shared_ptr<void> hold);
    // Reads the body ahead until it ended, failed or PrefetchLimit octets
    // wait, then runs done (on a pool thread); reads serve those first.
    void AsyncPrefetchBody(std::function<void()> done);

  private:
    enum class Step { More, ChunkSize, BodyEnd };
    struct ChunkParser {
        enum : uint32_t { Size = 0, Extension = 1, Trailer = 2, DataCr = 3, DataLf = 4 };
        uint32_t state = Size;
        uint64_t lineCount = 0;
        uint64_t digitCount = 0;
        uint64_t trailerLineLength = 0;
        bool lastWasCr = false;
        uint64_t size = 0;
        char digits[32] = {};
    };

    // Starts the deadline of the head or of the body.
    void StartDeadline();
    // Before each read of the stream: gives the read what is left of the
    // deadline; false when nothing is.
    bool ArmRead();
    void OnHeadRead(Exception* error, size_t count);
    void ReadMoreHead();
    // One read into the head buffer; done runs with the octets read.
    void StartHeadRead(void (*done)(RequestImpl*, Exception*, int32_t));
    // The first octets after AsyncAwaitHeader's wait: the head's time-out
    // takes over from the wait's.
    void StartHeadAfterWait();
    void CompleteHead(Exception* error, bool headRead);
    void ParseHead(const char* head, size_t length);
    // True for a full request, false for a simple one.
    bool ParseRequestLine(const char* line, size_t length);
    void ParseTarget();
    void DecideBody();

    int64_t PartialRead(char* buffer, int64_t length);
    void ResetParser();
    Step Feed(char c);
    Step EndSizeLine();
    void ReadSizeLineSync();
    void ContinueSizeLineAsync();
    void ReadDataAsync(char* buffer, uint64_t length);
    void CompleteBody(Exception* error, size_t count);
    void FailBody(const Exception& error);
    void DrainStep(uint64_t limit, uint64_t drained, std::function<void(bool)> done);
    // Body reads below the octets read ahead.
    int32_t ReadDecoded(char* buffer, int32_t length);
    void AsyncReadDecoded(char* buffer, int32_t length, ReadCompletion completion);
    // Copies octets read ahead; 0 when none wait.
    size_t TakePrefetched(char* buffer, int32_t length);
    void ReleaseHoldIfBodyDone();

    Header _header;
    std::string _target;
    std::string _path;
    std::string _query;
    Method _method = Method::Get;
    uint32_t _version = Http10;
    QueryParameters _queryParameters;
    Ref<System::Stream> _stream;
    const char* _bodyData = nullptr;
    uint64_t _bodyCount = 0;
    uint64_t _remaining = 0;
    bool _chunked = false;
    bool _afterChunkData = false;
    ChunkParser _parser;
    bool _postCompletion = false;
    bool _bodyReadStarted = false;
    ReadCompletion _bodyCompletion;
    uint64_t _pendingLength = 0;
    char* _pendingBuffer = nullptr;
    std::shared_ptr<Exception> _failure;
    HeadCompletion _headCompletion;
    // Set while a read of the head is pending.
    Ref<RequestImpl> _headReadHold;
    bool _seenContent = false;
    bool _lineHasContent = false;
    size_t _held = 0;
    size_t _spaceLeft = HeadBufferSize;
    SpareBlockPtr _headBuffer;
    char _chunkBuffer[ChunkBufferSize];
    std::unique_ptr<char[]> _drainBuffer;
    std::shared_ptr<void> _untilBodyRead;
    std::string _prefetched;
    size_t _prefetchedStart = 0;
    int64_t _timeoutUs = -1;
    int32_t _timeoutLogLevel = 0;
    const char* _timeoutName = "";
    int64_t _deadline = 0;
    bool _firstRead = true;
};

}  // namespace Quillet::Http
