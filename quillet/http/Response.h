#pragma once
// The response a handler writes: status, header fields and cookies until
// the head goes out, then the body, synchronously or asynchronously, then
// Complete. The end of the body is marked by Content-Length when the whole
// body is known at the first write to the stream, by chunked coding for an
// HTTP/1.1 client otherwise, and else by closing the connection.
//
// Header names and values, cookie texts and the reason text may not contain
// CR or LF (InvalidArgumentException): nothing a handler sets can add lines
// to the head.

#include <cstdint>
#include <functional>
#include <string>

#include "quillet/http/Cookie.h"
#include "quillet/http/Status.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Writer.h"

namespace Quillet {
class Session;
}

namespace Quillet::Http {

class Response : public Writer {
  public:
    // The exception is null on success and valid during the call.
    using WriteCompletion = std::function<void(Response*, Exception*)>;

    // Appends body bytes; IOException after completion.
    void Write(const char* data, int32_t length) override = 0;
    // Abandons the response: the connection closes its stream.
    void Close() override = 0;
    void Flush() override {}
    virtual void AddCookie(Cookie* cookie) = 0;
    // Replaces the cookies of the same name.
    virtual void AddOrReplaceCookie(Cookie* cookie) = 0;
    // The field operations throw IOException "Header already sent to client."
    // once the head is out.
    virtual void SetHeader(const std::string& name, const std::string& value) = 0;
    virtual void RemoveHeader(const std::string& name) = 0;
    // One-call answers: they reset the response, close the connection after
    // it and complete.
    virtual void SendError(const StatusInfo& status) = 0;
    // A text/plain body.
    virtual void SendError(const StatusInfo& status, const std::string& message) = 0;
    // 303 with Location.
    virtual void Redirect(const std::string& location) = 0;
    // 401 with a Basic challenge for the realm.
    virtual void RequireBasicAuth(const std::string& realm) = 0;
    // The interim 100 answer, only before the head is out.
    virtual void SendContinue() = 0;
    // False: "Cache-Control: no-cache".
    virtual void SetCacheable(bool cacheable) = 0;
    // "type; charset=..." when a charset is given.
    virtual void SetContentType(const std::string& type, const std::string& charset) = 0;
    // -1: none. A response with a length completes by itself when the
    // length is written; it may not be written past it once the head is out.
    virtual void SetContentLength(int64_t length) = 0;
    virtual void Complete() = 0;
    virtual void FlushToStream() = 0;
    virtual bool IsComplete() = 0;
    virtual bool IsHeaderSent() = 0;
    virtual void SetStatus(const StatusInfo& status) = 0;
    virtual void SetSession(Session* session) = 0;
    virtual Session* GetSession() = 0;
    // Back to an empty 200 (500) answer; IOException once data went out.
    virtual void Reset() = 0;
    virtual void ResetToServerError() = 0;
    virtual void ResetToServerErrorAndClose() = 0;
    // The authenticated write time-out applies from now on.
    virtual void MarkAuthenticated() = 0;
    // The completion never runs inside this call.
    virtual void AsyncWrite(const char* data, int32_t length,
                            WriteCompletion completion) = 0;

  protected:
    ~Response() = default;
};

}  // namespace Quillet::Http
