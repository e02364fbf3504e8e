#pragma once
// The header block of an HTTP/1.x message: fields by name (unique up to
// ASCII case, repeated fields merged with ","), the cookies of the message,
// the announced content length and type, and the status of a response head.
// Every accessor holds the block's own lock; the parsers fill a block before
// it is shared and lock only for their cookie appends and final lookups.
//
// The request parser is strict where the response parser follows what peers
// send: a request field line without ':' or with obsolete line folding is
// refused, and so is a Content-Length that is not a number.

#include <opentracing/propagation.h>
#include <opentracing/span.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillet/http/Cookie.h"
#include "quillet/http/Status.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Mutex.h"

namespace Quillet::Http {

using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

// True when the comma-separated value lists the token, compared without
// regard to ASCII case and blanks around it.
bool HasConnectionToken(const std::string& value, const char* token);

class Header {
  public:
    Header() = default;
    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;

    // True and the length when one is set.
    bool GetContentLength(int64_t& out) const;
    // -1 when none is set.
    int64_t GetContentLength() const;
    // -1 unsets.
    void SetContentLength(int64_t length);
    bool GetContentType(std::string& out) const;

    bool GetHeader(const std::string& name, std::string& out) const;
    // An existing entry keeps the spelling of its name.
    void SetHeader(const std::string& name, const std::string& value);
    void RemoveHeader(const std::string& name);
    void GetHeaders(HeaderMap& out) const;

    // Null is ignored.
    void AddCookie(Cookie* cookie);
    // Replaces the cookies of the same name (exact comparison).
    void SetCookie(Cookie* cookie);
    bool GetCookie(const std::string& name, Ref<Cookie>& out) const;
    void GetCookies(CookieList& out) const;

    // Fields and cookies gone, length unset; type, status and reason stay.
    void Clear();
    // False when the Connection field lists "close".
    bool IsKeepAlive() const;
    // True when a Transfer-Encoding field exists and is not "identity".
    bool IsChunked() const;

    // One Set-Cookie line with every cookie, the fields in name order, the
    // Content-Length line when a length is set, and the empty line.
    std::string Serialize() const;
    // The same, appended to out.
    void SerializeTo(std::string& out) const;

    // The status line without its CRLF.
    void ParseStatusLine(const char* line, size_t length);
    void ParseResponseHead(const char* text, size_t length);
    // The field lines and the empty line, nothing else.
    void ParseResponseFields(const char* text, size_t length);
    void ParseRequestFields(const char* text, size_t length);

    // The span context the process tracer finds in the fields; null when
    // tracing is off or nothing is found.
    std::unique_ptr<opentracing::SpanContext> ExtractSpanContext() const;

    uint32_t GetStatusCode() const;
    std::string GetReason() const;

  private:
    friend class HttpHeadersReader;
    void ParseFields(const char* text, size_t length, bool request);

    int64_t _contentLength = -1;
    std::string _contentType;
    bool _contentTypePresent = false;
    HeaderMap _headers;
    // Allocates nothing while empty, as it is in almost every message.
    std::vector<Ref<Cookie>> _cookies;
    mutable System::Mutex _lock;
    uint32_t _statusCode = 0;
    std::string _reason;
};

// The tracing carrier over one header block; its owner holds the block's
// lock while the tracer reads.
class HttpHeadersReader : public opentracing::HTTPHeadersReader {
  public:
    explicit HttpHeadersReader(const Header& header) : _header(header) {}
    opentracing::expected<void> ForeachKey(
        std::function<opentracing::expected<void>(opentracing::string_view,
                                                  opentracing::string_view)>
            f) const override;

  private:
    const Header& _header;
};

}  // namespace Quillet::Http
