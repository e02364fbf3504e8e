#pragma once
// The request a handler receives: its head (method, target, version, header
// fields, cookies, query parameters) and its body, read synchronously or
// asynchronously (not both at once), with chunked transfer coding decoded.

#include <opentracing/span.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>

#include "quillet/http/Cookie.h"
#include "quillet/http/Header.h"
#include "quillet/system/BindingInfo.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Writer.h"

namespace Quillet::Http {

enum class Method : uint32_t {
    Options = 0,
    Get = 1,
    Head = 2,
    Post = 3,
    Put = 4,
    Delete = 5,
    Trace = 6,
    Connect = 7,
    Patch = 8,
    Unknown = 9,
};

inline constexpr uint32_t Http10 = 0x100;
inline constexpr uint32_t Http11 = 0x110;

using QueryParameters = std::map<std::string, std::string>;

class Request : public Reader {
  public:
    // The exception is null on success and valid during the call; a count
    // of 0 without exception is the end of the body.
    using ReadCompletion = std::function<void(Request*, Exception*, size_t)>;

    // Body bytes read, or -1 at the end of the body (also of one the client
    // reset). A body that fails (bad framing, a time-out, a lost connection)
    // throws once the bytes before the failure were returned.
    int32_t Read(char* buffer, int32_t length) override = 0;
    void Close() override = 0;
    virtual bool GetContentType(std::string& out) = 0;
    // -1 when none was sent.
    virtual int64_t GetContentLength() = 0;
    virtual bool GetContentLength(int64_t& out) = 0;
    // The decoded path, and "?" with the decoded query when there is one.
    virtual std::string GetURI() = 0;
    // As received.
    virtual const std::string& GetRequestTarget() = 0;
    virtual bool GetCookie(const std::string& name, Ref<Cookie>& out) = 0;
    virtual void GetCookies(CookieList& out) = 0;
    virtual Method GetMethod() = 0;
    // Http10 (also for a simple request) or Http11.
    virtual uint32_t GetVersion() = 0;
    virtual bool GetHeader(const std::string& name, std::string& out) = 0;
    virtual void GetHeaders(HeaderMap& out) = 0;
    virtual const QueryParameters& GetQueryParameters() = 0;
    virtual std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() = 0;
    // False when the Connection field lists "close".
    virtual bool IsKeepAlive() = 0;
    // Both null when there is no stream or its bindings are of another type.
    virtual void GetBindingInfo(const std::type_info& type,
                                Ref<System::BindingInfo>& local,
                                Ref<System::BindingInfo>& peer) = 0;
    // The completion never runs inside this call.
    virtual void AsyncRead(char* buffer, int32_t length, ReadCompletion completion) = 0;

  protected:
    ~Request() = default;
};

// The user and password of a "Basic" Authorization field; false (outputs
// untouched) when there is none or it does not decode to "user:password".
bool GetBasicCredentials(Request* request, std::string& user, std::string& password);
// An "Expect" field of "100-continue", in any ASCII case.
bool IsContinueExpected(Request* request);
// The peer's address; from a local peer (loopback or a UNIX-domain socket)
// the last address of X-Forwarded-For that is not a loopback one.
std::string GetClientAddress(Request* request);

}  // namespace Quillet::Http
