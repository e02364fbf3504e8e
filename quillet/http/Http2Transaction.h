#pragma once
// What a handler sees of one HTTP/2 request: one object that is both its
// Request and its Response, so handlers written for HTTP/1.1 serve HTTP/2
// unchanged; and the client side's outgoing request. Both map every
// operation onto their stream. A server transaction is complete once its
// stream is released or its response has ended; the request side keeps
// answering after that, the response side refuses.

#include <memory>
#include <mutex>
#include <string>

#include "quillet/http/Http2Session.h"
#include "quillet/http/Http2Stream.h"
#include "quillet/http/Request.h"
#include "quillet/http/Response.h"
#include "quillet/system/WeakLink.h"

namespace Quillet::Http {

class Http2ServerTransaction final : public Request,
                                     public Response,
                                     public WeakLinkableImpl<ObjectImpl> {
  public:
    Http2ServerTransaction(std::shared_ptr<Http2Stream> stream,
                           std::shared_ptr<RequestDescriptor> request);
    ~Http2ServerTransaction() override;

    // A handler failed: reset the stream unless the answer is complete.
    void Abort(const std::string& reason);
    // The peer or this side reset the stream before the answer completed.
    bool WasReset();
    // Body octets received and not yet read by the handler.
    size_t GetBufferedRequestBytes();

    // Request
    int32_t Read(char* buffer, int32_t length) override;
    void Close() override {}
    bool GetContentType(std::string& out) override;
    int64_t GetContentLength() override;
    bool GetContentLength(int64_t& out) override;
    std::string GetURI() override;
    const std::string& GetRequestTarget() override;
    bool GetCookie(const std::string& name, Ref<Cookie>& out) override;
    void GetCookies(CookieList& out) override;
    Method GetMethod() override;
    uint32_t GetVersion() override { return 0x200; }
    bool GetHeader(const std::string& name, std::string& out) override;
    void GetHeaders(HeaderMap& out) override;
    const QueryParameters& GetQueryParameters() override;
    std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() override;
    bool IsKeepAlive() override { return true; }
    void GetBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                        Ref<System::BindingInfo>& peer) override;
    void AsyncRead(char* buffer, int32_t length, ReadCompletion completion) override;

    // Response
    void Write(const char* data, int32_t length) override;
    void Flush() override {}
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
    void FlushToStream() override {}
    bool IsComplete() override;
    bool IsHeaderSent() override;
    void SetStatus(const StatusInfo& status) override;
    void SetSession(Session* session) override;
    Session* GetSession() override;
    void Reset() override;
    void ResetToServerError() override;
    void ResetToServerErrorAndClose() override;
    void MarkAuthenticated() override {}
    void AsyncWrite(const char* data, int32_t length, WriteCompletion completion) override;

    std::string ToString() const override;

  private:
    bool IsCompleteLocked() const;
    bool IsHeaderSentLocked() const;
    // False (after the error line) when complete.
    bool CheckOpen(const char* operation);
    void CompleteLocked();
    void ResetStatus(const StatusInfo& status);

    std::shared_ptr<Http2Stream> _stream;
    std::shared_ptr<RequestDescriptor> _request;
    std::recursive_mutex _lock;
    Ref<Session> _session;
};

class Http2ClientTransaction final : public Http2::Experimental::Http2Transaction,
                                     public ObjectImpl {
  public:
    Http2ClientTransaction(std::shared_ptr<Http2Stream> stream,
                           std::shared_ptr<RequestDescriptor> response);

    void AsyncSendRequestHead(bool endOfRequest, HeadCompletion completion) override;
    void SetHeader(const char* name, size_t nameLength, const char* value,
                   size_t valueLength) override;
    bool GetHeader(const std::string& name, std::string& out) override;
    void AsyncRecvBody(char* destination, int32_t length,
                       BodyCompletion completion) override;
    bool IsResponseComplete() override;
    bool Write(const char* data, int32_t length) override;
    void Complete() override;
    CookieList GetCookies() override;
    void Cancel() override;

  private:
    std::shared_ptr<Http2Stream> _stream;
    std::shared_ptr<RequestDescriptor> _response;
};

}  // namespace Quillet::Http
