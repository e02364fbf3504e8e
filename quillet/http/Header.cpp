/*
 * Parses and writes HTTP/1.x header blocks and answers questions about them. ParseResponseHead
 * splits off the status line for ParseStatusLine and passes the rest to ParseFields, the one
 * parser behind both the request and the response entry point. ParseFields sends cookie lines
 * through the cookie parsers into the cookie list and other lines into the field map, then derives
 * the content type and length from that map. The stored length and type are separate from the map:
 * a later SetHeader or RemoveHeader does not change them.
 */
#include "quillet/http/Header.h"

#include <cstring>
#include <string_view>

#include "quillet/http/AsciiText.h"

#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/Trazo.h"

namespace Quillet::Http {

using System::Locker;

namespace {

using namespace Ascii;

// The CRLF at or after from, or null when a NUL byte or the end comes first.
const char* FindCrlf(const char* from, const char* end) {
    // The bound p + 1 < end keeps p[1] inside the buffer, so a lone CR as the last byte is no
    // match. Stopping at NUL makes the callers refuse a line that contains one.
    for (const char* p = from; p + 1 < end; ++p) {
        if (*p == '\0') return nullptr;
        if (p[0] == '\r' && p[1] == '\n') return p;
    }
    return nullptr;
}

}  // namespace

// Splits at the commas and compares whole trimmed pieces, so "keep-alive, Close" lists "close" but
// "closed" does not. A value ending in a comma yields one last empty piece: start then equals the
// size, which substr still accepts.
bool HasConnectionToken(const std::string& value, const char* token) {
    std::string_view all(value);
    size_t start = 0;
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        std::string_view piece =
            all.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                              : comma - start);
        if (EqualsNoCase(Trim(piece), token)) return true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}

bool Header::GetContentLength(int64_t& out) const {
    Locker guard(_lock);
    if (_contentLength < 0) return false;
    out = _contentLength;
    return true;
}

int64_t Header::GetContentLength() const {
    Locker guard(_lock);
    return _contentLength;
}

void Header::SetContentLength(int64_t length) {
    Locker guard(_lock);
    // All negative lengths collapse to -1, which lets SerializeTo test for that one value.
    _contentLength = length < 0 ? -1 : length;
}

bool Header::GetContentType(std::string& out) const {
    Locker guard(_lock);
    if (!_contentTypePresent) return false;
    out = _contentType;
    return true;
}

bool Header::GetHeader(const std::string& name, std::string& out) const {
    Locker guard(_lock);
    auto it = _headers.find(name);
    if (it == _headers.end()) return false;
    out = it->second;
    return true;
}

void Header::SetHeader(const std::string& name, const std::string& value) {
    Locker guard(_lock);
    _headers[name] = value;
}

void Header::RemoveHeader(const std::string& name) {
    Locker guard(_lock);
    _headers.erase(name);
}

void Header::GetHeaders(HeaderMap& out) const {
    Locker guard(_lock);
    out = _headers;
}

void Header::AddCookie(Cookie* cookie) {
    if (!cookie) return;
    Locker guard(_lock);
    _cookies.emplace_back(cookie);
}

// Every cookie of the name goes, since AddCookie may have stored several, and the new one goes to
// the end of the list, not into the old position.
void Header::SetCookie(Cookie* cookie) {
    if (!cookie) return;
    Locker guard(_lock);
    std::string name = cookie->GetName();
    for (auto it = _cookies.begin(); it != _cookies.end();) {
        it = (*it)->GetName() == name ? _cookies.erase(it) : it + 1;
    }
    _cookies.emplace_back(cookie);
}

bool Header::GetCookie(const std::string& name, Ref<Cookie>& out) const {
    Locker guard(_lock);
    for (const auto& cookie : _cookies) {
        if (cookie->GetName() == name) {
            // With several cookies of one name, the first in list order is returned.
            out = cookie;
            return true;
        }
    }
    return false;
}

void Header::GetCookies(CookieList& out) const {
    Locker guard(_lock);
    out.assign(_cookies.begin(), _cookies.end());
}

void Header::Clear() {
    Locker guard(_lock);
    _headers.clear();
    _cookies.clear();
    _contentLength = -1;
}

// A block without a Connection field counts as keep-alive.
bool Header::IsKeepAlive() const {
    Locker guard(_lock);
    auto it = _headers.find("Connection");
    return it == _headers.end() || !HasConnectionToken(it->second, "close");
}

bool Header::IsChunked() const {
    Locker guard(_lock);
    auto it = _headers.find("Transfer-Encoding");
    // The whole value is compared, not its tokens: "gzip, chunked" counts as chunked, and so does
    // every other value except "identity" in any case.
    return it != _headers.end() && StringToLower(it->second) != "identity";
}

std::string Header::Serialize() const {
    std::string text;
    text.reserve(256);
    // No lock is taken here because SerializeTo takes it.
    SerializeTo(text);
    return text;
}

void Header::SerializeTo(std::string& text) const {
    Locker guard(_lock);
    if (!_cookies.empty()) {
        text += "Set-Cookie: ";
        for (const auto& cookie : _cookies) {
            text += cookie->ToString();
            // The separator also follows the last cookie, so cookies a and b give "a; b; " before
            // the CRLF.
            text += "; ";
        }
        text += "\r\n";
    }
    for (const auto& [name, value] : _headers) {
        text += name;
        text += ": ";
        text += value;
        text += "\r\n";
    }
    if (_contentLength != -1)
        AppendFormat(text, "%1: %2\r\n", "Content-Length", _contentLength);
    text += "\r\n";
}

// Expects the version in the first 8 characters, blanks, a three-character code and another blank.
// "HTTP/1.1 200 OK" passes; "HTTP/1.1 200" does not, because the blank after the code is required
// even when no reason follows.
void Header::ParseStatusLine(const char* line, size_t length) {
    if (length < 9 || line[8] != ' ')
        throw MalformedHeaderException("First SP not found");
    std::string_view version(line, 8);
    if (version != "HTTP/1.0" && version != "HTTP/1.1") {
        throw MalformedHeaderException("Unknown HTTP-Version: " + std::string(version));
    }
    size_t at = 8;
    while (at < length && line[at] == ' ') ++at;
    if (length - at < 4 || line[at + 3] != ' ') {
        throw MalformedHeaderException("Second SP not found");
    }
    uint32_t code = 0;
    for (size_t i = at; i < length && line[i] >= '0' && line[i] <= '9' && code < 100000;
         ++i) {
        code = code * 10 + static_cast<uint32_t>(line[i] - '0');
    }
    // The stored reason comes from the status lookup by code; the phrase the peer sent is not
    // read.
    StatusInfo status = GetAnyStatusInfo(code);
    _statusCode = status.code;
    _reason = status.text;
}

void Header::ParseResponseHead(const char* text, size_t length) {
    const char* end = text + length;
    const char* crlf = FindCrlf(text, end);
    if (!crlf) throw MalformedHeaderException("First CRLF not found");
    ParseStatusLine(text, static_cast<size_t>(crlf - text));
    const char* fields = crlf + 2;
    if (fields < end) ParseResponseFields(fields, static_cast<size_t>(end - fields));
}

void Header::ParseResponseFields(const char* text, size_t length) {
    ParseFields(text, length, false);
}

void Header::ParseRequestFields(const char* text, size_t length) {
    ParseFields(text, length, true);
}

// Walks the block line by line. fieldStart marks where the current field began and search where
// the next CRLF is looked for; they differ only while a folded response field is being collected.
// For "A: b\r\n\r\n" (8 bytes) the CRLF is found at 4, unread drops to 2, the loop ends and the
// remaining two bytes must be the empty line.
void Header::ParseFields(const char* text, size_t length, bool request) {
    const char* end = text + length;
    const char* fieldStart = text;
    const char* search = text;
    size_t unread = length;
    const std::string_view cookieName = request ? "Cookie" : "Set-Cookie";
    // Two bytes are reserved for the closing CRLF; anything longer must hold another field line.
    while (unread >= 3) {
        const char* crlf = FindCrlf(search, end);
        if (!crlf) throw MalformedHeaderException("Next CRLF not found");
        // An empty line with more bytes after it is refused, so a body must not be passed along
        // with the fields.
        if (crlf == search) throw MalformedHeaderException("Empty chunk");
        const char* next = crlf + 2;
        unread = static_cast<size_t>(end - next);
        if (unread > 0 && (*next == ' ' || *next == '\t')) {
            // A peer's folded line stays inside the value; a request may not fold.
            if (request) throw MalformedHeaderException("Obsolete line folding");
            // Only search moves on; fieldStart stays, so the field later taken includes the inner
            // CRLF and the blank that follows it.
            search = next;
            continue;
        }
        std::string_view field(fieldStart, static_cast<size_t>(crlf - fieldStart));
        size_t colon = field.find(':');
        if (colon == std::string_view::npos && request) {
            throw MalformedHeaderException("Field line without ':'");
        }
        // Without a colon, which only a response may lack, the whole line becomes the name and the
        // value is empty.
        std::string_view name = Trim(field.substr(0, colon));
        if (name.empty()) throw MalformedHeaderException("Empty field name");
        // "Name : value" is one field to a lenient reader and an unknown one
        // to a strict one; a request that could mean either is refused.
        if (request && colon != std::string_view::npos &&
            name.size() != field.substr(0, colon).size()) {
            throw MalformedHeaderException("Whitespace before ':'");
        }
        std::string_view value = colon == std::string_view::npos
                                     ? std::string_view()
                                     : Trim(field.substr(colon + 1));
        if (!value.empty() && EqualsNoCase(name, cookieName)) {
            // AddCookie ignores null, so a cookie that fails to parse is dropped without failing
            // the whole block.
            auto add = [this](Cookie* cookie) { AddCookie(cookie); };
            if (request) {
                ParseCookieHeader(value.data(), value.size(), add);
            } else {
                ParseSetCookieHeader(value.data(), value.size(), add);
            }
        } else {
            // The entry is created even for an empty value, so GetHeader can report the field as
            // present. Values "a", "" and "b" of one name merge to "a,b": empty ones add no comma.
            std::string& entry = _headers[std::string(name)];
            if (!value.empty()) {
                if (!entry.empty()) entry += ',';
                entry.append(value);
            }
        }
        fieldStart = search = next;
    }
    if (unread != 2 || search[0] != '\r' || search[1] != '\n') {
        throw MalformedHeaderException("Last CRLF not found");
    }
    std::string type;
    // GetHeader and SetContentLength take the lock themselves, so both are called outside the
    // guard. A Content-Type with an empty value still counts as present.
    if (GetHeader("Content-Type", type)) {
        Locker guard(_lock);
        _contentType = type;
        _contentTypePresent = true;
    }
    std::string lengthText;
    int64_t contentLength = -1;
    if (GetHeader("Content-Length", lengthText)) {
        // Digits only: a sign or a second length is read differently by
        // different parsers.
        if (request && lengthText.find_first_not_of("0123456789") != std::string::npos) {
            throw MalformedHeaderException(lengthText[0] == '-'
                                               ? "Content-Length is a negative value"
                                               : "Content-Length is not a number");
        }
        try {
            contentLength = ParseInt64(lengthText);
        } catch (const NumberFormatException& e) {
            if (request) throw MalformedHeaderException("Content-Length is not a number");
            throw;
        }
        if (contentLength < 0)
            throw MalformedHeaderException("Content-Length is a negative value");
    }
    SetContentLength(contentLength);
}

std::unique_ptr<opentracing::SpanContext> Header::ExtractSpanContext() const {
    opentracing::Tracer* tracer = Trazo::GetGlobalTracer();
    if (!tracer) return nullptr;
    // Held for the whole extraction, because the reader walks the field map directly and takes no
    // lock of its own.
    Locker guard(_lock);
    HttpHeadersReader reader(*this);
    try {
        auto context =
            tracer->Extract(static_cast<const opentracing::HTTPHeadersReader&>(reader));
        // Two ways to find nothing: the tracer returns an error, or it succeeds with a null
        // context, which the move below passes on as null.
        if (!context) return nullptr;
        return std::move(*context);
    } catch (const std::exception&) {
        return nullptr;
    }
}

uint32_t Header::GetStatusCode() const {
    Locker guard(_lock);
    return _statusCode;
}

std::string Header::GetReason() const {
    Locker guard(_lock);
    return _reason;
}

// Stops at the first callback that fails and returns its error to the tracer. The views point into
// the map and hold only while the owner keeps the lock.
opentracing::expected<void> HttpHeadersReader::ForeachKey(
    std::function<opentracing::expected<void>(opentracing::string_view,
                                              opentracing::string_view)>
        f) const {
    for (const auto& [name, value] : _header._headers) {
        auto result = f(opentracing::string_view(name), opentracing::string_view(value));
        if (!result) return result;
    }
    return {};
}

}  // namespace Quillet::Http
