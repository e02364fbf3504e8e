#pragma once
// The HTTP/1.x response writer. The body is collected in a buffer of the
// process-wide response buffer size with 2,048 bytes reserved in front, where
// the status line, the fields and a chunk-size line are put when a block is
// written, so a response that fits one buffer goes out in one write with a
// Content-Length. When it completes, the response tells its owner (the
// connection) once.

#include <cstdint>
#include <string>
#include <vector>

#include "quillet/asio/Stream.h"
#include "quillet/http/CharBuffer.h"
#include "quillet/http/Header.h"
#include "quillet/http/HttpSvcConfig.h"
#include "quillet/http/Response.h"
#include "quillet/system/WeakLink.h"

namespace Quillet::Http {

// What a response needs of the connection it answers on.
class ResponseOwner : public virtual Object {
  public:
    // Once per response; closeStream when its Connection field is "close" or
    // it was abandoned.
    virtual void ResponseCompleted(bool closeStream) = 0;
    virtual bool CanKeepAlive() = 0;
    virtual bool UnderstandsChunking() = 0;
    virtual bool NeedsContentLength() = 0;
    virtual HttpSvcConfig* GetConfig() = 0;

  protected:
    ~ResponseOwner() = default;
};

class ResponseImpl : public Response, public WeakLinkableImpl<ObjectImpl> {
  public:
    static constexpr uint64_t PrependReserve = 2048;

    explicit ResponseImpl(ResponseOwner* owner);
    ~ResponseImpl() override;

    // Takes the stream; an empty 200 answer with no fields.
    void SetStream(System::Stream* stream);
    bool WasContinueSent() const { return _continueSent; }
    // The answer to HEAD: its fields go out, the length it declares
    // included, its body octets do not.
    void SetNoBody(bool noBody) { _noBody = noBody; }

    void Write(const char* data, int32_t length) override;
    void Close() override;
    void AddCookie(Cookie* cookie) override;
    void AddOrReplaceCookie(Cookie* cookie) override;
    void SetHeader(const std::string& name, const std::string& value) override;
    void RemoveHeader(const std::string& name) override;
    void SendError(const StatusInfo& status) override;
    void SendError(const StatusInfo& status, const std::string& message) override;
    void Redirect(const std::string& location) override;
    void RequireBasicAuth(const std::string& realm) override;
    void SendContinue() override;
    void SetCacheable(bool cacheable) override;
    void SetContentType(const std::string& type, const std::string& charset) override;
    void SetContentLength(int64_t length) override;
    void Complete() override;
    void FlushToStream() override;
    bool IsComplete() override;
    bool IsHeaderSent() override;
    void SetStatus(const StatusInfo& status) override;
    void SetSession(Session* session) override;
    Session* GetSession() override { return _session.GetPtr(); }
    void Reset() override;
    void ResetToServerError() override;
    void ResetToServerErrorAndClose() override;
    void MarkAuthenticated() override { _authenticated = true; }
    void AsyncWrite(const char* data, int32_t length,
                    WriteCompletion completion) override;
    // "<session, stream>", or the stream's text without a session.
    std::string ToString() const override;

  private:
    enum : uint32_t {
        Nothing = 0,
        ChunkingChosen = 1,
        HeadChunked = 2,
        HeadUnframed = 3,
        LastBlockWritten = 4,
        Completed = 5,
        Failed = 0xFFFFFFFF,
    };

    bool IsCompleteState() const {
        return _state == LastBlockWritten || _state == Completed || _state == Failed;
    }
    void CheckHeadNotSent() const;
    void SetKeepAlive(bool keepAlive);
    void SetWriteTimeout();
    void PrepareWrite(int32_t length);
    void PrepareOutput();
    void ResetBody(uint32_t code, const char* text);
    uint64_t AppendSome(const char* data, uint64_t length);
    bool IsCloseRequested() const;
    void TellOwner(bool closeStream);
    // Frames the buffered block; what did not fit in front of the body.
    std::string Frame(bool lastBlock);
    // The flipped buffer's segments, after what pieces holds already.
    void CollectBody(std::vector<System::ConstBuffer>& pieces, uint64_t& total);
    void Flush(bool lastBlock);
    void ScheduleCallback(std::shared_ptr<Exception> failure);
    void ContinueAsync();
    void AsyncFlush(bool lastBlock);
    void OnAsyncWritten(Exception* error);
    void FinishAsync(Exception* error);

    Header _header;
    uint32_t _statusCode = 200;
    std::string _statusText = "OK";
    Ref<System::Stream> _stream;
    Ref<Session> _session;
    Ref<CharBuffer> _buffer;
    int64_t _presetLength = -1;
    int64_t _accepted = 0;
    int64_t _maxBuffered;
    uint32_t _state = Nothing;
    WriteCompletion _writeCompletion;
    const char* _pendingData = nullptr;
    uint64_t _pendingRemaining = 0;
    uint64_t _pendingTotal = 0;
    bool _asyncLastBlock = false;
    bool _inAsyncWrite = false;
    bool _authenticated = false;
    bool _wholeBody = false;
    bool _ownerTold = false;
    bool _continueSent = false;
    bool _noBody = false;
    std::string _asyncPrefix;
    Ref<ResponseOwner> _owner;
    Ref<Service::Logger> _logger;
    bool _canKeepAlive = false;
    bool _understandsChunking = false;
    bool _needsContentLength = false;
};

}  // namespace Quillet::Http
