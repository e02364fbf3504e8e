/*
 * Parses Cookie and Set-Cookie values into cookies and keeps them in a store by name. Split cuts a
 * header, from its end to its start, into stretches of one cookie with its attributes; ParseOne
 * reads a stretch, and Parse turns its malformed-header errors into a null cookie. The callback
 * therefore has to accept null and gets the cookies last to first. The setCookie flag is passed
 * down through these steps and decides which words count as attributes. The store guards its map
 * with a reader/writer lock.
 */
#include "quillet/http/Cookie.h"

#include <string_view>

#include "quillet/http/AsciiText.h"

#include "quillet/system/Exception.h"
#include "quillet/system/StringUtil.h"

namespace Quillet::Http {

namespace {

using namespace Ascii;

// False for quoting that is open on one side only.
bool Unquote(std::string_view in, std::string& out) {
    // A single character cannot be a quoted pair, so even a lone quote is kept as it is.
    if (in.size() < 2) {
        out.assign(in);
        return true;
    }
    bool front = in.front() == '"', back = in.back() == '"';
    if (front != back) return false;
    out.assign(front ? in.substr(1, in.size() - 2) : in);
    return true;
}

void ParseOne(const char* text, size_t length, bool setCookie, Ref<Cookie>& out) {
    std::string_view all(text, length);
    size_t end = all.find(';');
    std::string_view pair = all.substr(0, end);
    // The first equals sign ends the name, so a=b=c gives the name a and the value b=c.
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
        throw MalformedHeaderException("Cookie name-value pair not found");
    }
    std::string_view name = Trim(pair.substr(0, eq));
    if (name.empty()) throw MalformedHeaderException("Empty cookie name");
    std::string value;
    if (!Unquote(Trim(pair.substr(eq + 1)), value)) {
        throw MalformedHeaderException("Malformed cookie value");
    }
    // A cookie read from Set-Cookie gets the request form, so ToString writes it the way a client
    // sends it back.
    Ref<CookieImpl> cookie(new CookieImpl(std::string(name), value, setCookie));
    while (end != std::string_view::npos) {
        size_t start = end + 1;
        end = all.find(';', start);
        // After a trailing semicolon start equals the length; substr accepts that and gives an
        // empty piece, which is skipped.
        std::string_view piece = Trim(all.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (piece.empty()) continue;
        if (piece[0] == '$') {
            size_t at = piece.find('=');
            if (at == std::string_view::npos) {
                throw MalformedHeaderException("Malformed cookie attribute");
            }
            std::string_view attribute = Trim(piece.substr(0, at));
            if (attribute.empty())
                throw MalformedHeaderException("Empty cookie attribute name");
            std::string attributeValue;
            if (!Unquote(Trim(piece.substr(at + 1)), attributeValue)) {
                throw MalformedHeaderException("Malformed cookie attribute value");
            }
            cookie->AddAttribute(std::string(attribute), attributeValue);
            continue;
        }
        // The shortest word looked for below is path= with five characters, so substr(5) stays in
        // range. Pieces that match none of the words, such as Domain or Expires, are ignored.
        if (!setCookie || piece.size() < 5) continue;
        if (StartsNoCase(piece, "path=")) {
            std::string path;
            if (!Unquote(Trim(piece.substr(5)), path)) {
                throw MalformedHeaderException("Malformed cookie attribute value");
            }
            cookie->AddAttribute("$Path", path);
        } else if (EqualsNoCase(piece, "secure")) {
            cookie->SetSecure(true);
        } else if (EqualsNoCase(piece, "httponly")) {
            cookie->SetHttpOnly(true);
        }
    }
    out = cookie.GetPtr();
}

void Parse(const char* text, size_t length, bool setCookie, Ref<Cookie>& out) {
    out = nullptr;
    if (length < 1) return;
    try {
        ParseOne(text, length, setCookie, out);
    } catch (const MalformedHeaderException&) {
        // A malformed cookie costs just itself, and Split goes on with the others. Exceptions of
        // other types pass through.
        out = nullptr;
    }
}

// A segment that belongs to the cookie before it rather than starting one.
// The standard Set-Cookie attributes count as such, so that a Domain or an
// Expires never turns into a cookie of its own.
bool IsAttributeSegment(std::string_view segment, bool setCookie) {
    if (segment.empty() || segment[0] == '$') return true;
    // In a Cookie field a plain path=x is a cookie like any other; attributes carry a $ there.
    if (!setCookie) return false;
    if ((segment.size() > 4 && StartsNoCase(segment, "path=")) ||
        EqualsNoCase(segment, "secure") || EqualsNoCase(segment, "httponly")) {
        return true;
    }
    // Without an equals sign find gives npos, and the whole segment is taken as the name.
    std::string_view name = Trim(segment.substr(0, segment.find('=')));
    for (const char* attribute :
         {"domain", "expires", "max-age", "version", "comment", "samesite"}) {
        if (EqualsNoCase(name, attribute)) return true;
    }
    return false;
}

// For the Set-Cookie text "a=1; Path=/x; b=2" the cut at index 12 yields b=2, which is parsed and
// moves cookieEnd to 12. The cut at index 3 yields Path=/x, an attribute, so cookieEnd stays. The
// rest, "a=1; Path=/x", is parsed after the loop.
void Split(const char* text, size_t length, bool setCookie,
           const CookieCallback& callback) {
    std::string_view all(text, length);
    size_t cookieEnd = length;
    size_t segmentEnd = length;
    while (segmentEnd > 0) {
        // Starts left of the previous cut. The loop condition keeps segmentEnd - 1 from wrapping
        // around when a semicolon stands at index 0.
        size_t semicolon = all.rfind(';', segmentEnd - 1);
        if (semicolon == std::string_view::npos) break;
        std::string_view segment =
            Trim(all.substr(semicolon + 1, segmentEnd - semicolon - 1));
        if (!IsAttributeSegment(segment, setCookie)) {
            Ref<Cookie> cookie;
            Parse(text + semicolon + 1, cookieEnd - semicolon - 1, setCookie, cookie);
            callback(cookie.GetPtr());
            cookieEnd = semicolon;
        }
        segmentEnd = semicolon;
    }
    Ref<Cookie> cookie;
    // What remains up to cookieEnd is the first cookie, so the callback runs at least once, with
    // null for an empty text.
    Parse(text, cookieEnd, setCookie, cookie);
    callback(cookie.GetPtr());
}

}  // namespace

// Compares folded characters, then lengths, so ID and id are equivalent keys and id sorts before
// id2. The unsigned casts give bytes above 127 the same place whether or not char is signed.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(Fold(a[i]));
        unsigned char y = static_cast<unsigned char>(Fold(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

CookieImpl::CookieImpl(const std::string& name, const std::string& value,
                       bool requestForm)
    : _name(name), _value(value), _requestForm(requestForm) {}

std::string CookieImpl::GetPath() const {
    auto it = _attributes.find("$Path");
    return it == _attributes.end() ? std::string("/") : it->second;
}

void CookieImpl::SetPath(const std::string& path) {
    AddAttribute("$Path", path);
}

void CookieImpl::AddAttribute(const std::string& name, const std::string& value) {
    _attributes.emplace(name, value);
}

// The request form of cookie a with value 1 is a="1"; $Path=/ and leaves out the flags, which are
// meant for the receiver of a Set-Cookie. The other form writes Path and appends the flags that
// are set.
std::string CookieImpl::ToString() const {
    std::string text = _name + "=\"" + _value + "\"";
    if (_requestForm) {
        text += "; $Path=" + GetPath();
        return text;
    }
    text += "; Path=" + GetPath();
    if (_httpOnly) text += "; HttpOnly";
    if (_secure) text += "; Secure";
    return text;
}

void CookieStoreImpl::Add(Cookie* cookie) {
    // Parsing reports a malformed cookie as null, so the store can be fed straight from the
    // callback.
    if (!cookie) return;
    System::WriteLocker guard(*this);
    // A cookie stored earlier under the same name is replaced.
    _cookies[cookie->GetName()] = cookie;
}

bool CookieStoreImpl::Find(const std::string& name, Ref<Cookie>& out) {
    System::ReadLocker guard(*this);
    auto it = _cookies.find(name);
    if (it == _cookies.end()) return false;
    out = it->second;
    return true;
}

void CookieStoreImpl::GetAll(CookieList& out) {
    System::ReadLocker guard(*this);
    // Appends, so entries already in out stay there.
    for (const auto& entry : _cookies) out.push_back(entry.second);
}

std::string CookieStoreImpl::FormatCookieHeader() {
    System::ReadLocker guard(*this);
    std::string text;
    for (const auto& entry : _cookies) {
        if (!text.empty()) text += "; ";
        text += entry.second->ToString();
    }
    return text;
}

void CreateCookie(const std::string& name, const std::string& value, Ref<Cookie>& out) {
    out = new CookieImpl(name, value, false);
}

void CreateSessionCookie(const std::string& name, const std::string& value, bool httpOnly,
                         bool secure, Ref<Cookie>& out) {
    CreateCookie(name, value, out);
    out->SetHttpOnly(httpOnly);
    out->SetSecure(secure);
}

void ParseSetCookieHeader(const char* text, size_t length,
                          const CookieCallback& callback) {
    Split(text, length, true, callback);
}

void ParseCookieHeader(const char* text, size_t length, const CookieCallback& callback) {
    Split(text, length, false, callback);
}

void ParseSetCookie(const char* text, size_t length, Ref<Cookie>& out) {
    Parse(text, length, true, out);
}

void ParseRequestCookie(const char* text, size_t length, Ref<Cookie>& out) {
    Parse(text, length, false, out);
}

void CreateCookieStore(const std::string& setCookieValue, Ref<CookieStore>& out) {
    Ref<CookieStore> store(new CookieStoreImpl());
    if (!setCookieValue.empty()) {
        // The callback runs inside this call, so capturing store by reference is enough.
        ParseSetCookieHeader(setCookieValue.data(), setCookieValue.size(),
                             [&store](Cookie* cookie) { store->Add(cookie); });
    }
    out = store;
}

}  // namespace Quillet::Http
