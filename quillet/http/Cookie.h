#pragma once
// Cookies in both directions and the client's cookie store.
//
// A cookie remembers the form it is written in: one parsed from a Set-Cookie
// value is written in the request form ("$Path"), every other cookie in the
// Set-Cookie form ("Path", "HttpOnly", "Secure"). Values are always written in
// double quotes.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/RWLock.h"
#include "quillet/system/Ref.h"

namespace Quillet::Http {

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

class Cookie : public virtual Object {
  public:
    virtual std::string GetName() const = 0;
    virtual void SetName(const std::string& name) = 0;
    virtual std::string GetValue() const = 0;
    virtual void SetValue(const std::string& value) = 0;
    // The "$Path" attribute, or "/" when there is none.
    virtual std::string GetPath() const = 0;
    // Only when the cookie has no path yet.
    virtual void SetPath(const std::string& path) = 0;
    virtual bool IsHttpOnly() const = 0;
    virtual void SetHttpOnly(bool httpOnly) = 0;
    virtual bool IsSecure() const = 0;
    virtual void SetSecure(bool secure) = 0;

  protected:
    virtual ~Cookie() = default;
};

using CookieList = std::vector<Ref<Cookie>>;

class CookieImpl : public Cookie, public ObjectImpl {
  public:
    using Attributes = std::map<std::string, std::string, CaseInsensitiveLess>;

    CookieImpl(const std::string& name, const std::string& value, bool requestForm);

    std::string GetName() const override { return _name; }
    void SetName(const std::string& name) override { _name = name; }
    std::string GetValue() const override { return _value; }
    void SetValue(const std::string& value) override { _value = value; }
    std::string GetPath() const override;
    void SetPath(const std::string& path) override;
    bool IsHttpOnly() const override { return _httpOnly; }
    void SetHttpOnly(bool httpOnly) override { _httpOnly = httpOnly; }
    bool IsSecure() const override { return _secure; }
    void SetSecure(bool secure) override { _secure = secure; }
    // name="value"; then "; $Path=..." (request form) or "; Path=..." and the
    // flags (Set-Cookie form).
    std::string ToString() const override;

    // The first value of a name stays.
    void AddAttribute(const std::string& name, const std::string& value);
    const Attributes& GetAttributes() const { return _attributes; }
    bool IsRequestForm() const { return _requestForm; }

  private:
    std::string _name;
    std::string _value;
    Attributes _attributes;
    bool _requestForm;
    bool _httpOnly = false;
    bool _secure = false;
};

class CookieStore : public virtual Object {
  public:
    // Null is ignored; a cookie replaces the stored one of its name.
    virtual void Add(Cookie* cookie) = 0;
    virtual bool Find(const std::string& name, Ref<Cookie>& out) = 0;
    // Appends; the list is not cleared first.
    virtual void GetAll(CookieList& out) = 0;
    // Every cookie's text, joined by "; ".
    virtual std::string FormatCookieHeader() = 0;

  protected:
    virtual ~CookieStore() = default;
};

class CookieStoreImpl : public CookieStore, public System::RWLockableObjectImpl {
  public:
    void Add(Cookie* cookie) override;
    bool Find(const std::string& name, Ref<Cookie>& out) override;
    void GetAll(CookieList& out) override;
    std::string FormatCookieHeader() override;

  private:
    std::unordered_map<std::string, Ref<Cookie>> _cookies;
};

// Called once per cookie start, from the last cookie of a value to the
// first; null for a cookie that failed to parse.
using CookieCallback = std::function<void(Cookie*)>;

void CreateCookie(const std::string& name, const std::string& value, Ref<Cookie>& out);
void CreateSessionCookie(const std::string& name, const std::string& value, bool httpOnly,
                         bool secure, Ref<Cookie>& out);
void ParseSetCookieHeader(const char* text, size_t length,
                          const CookieCallback& callback);
void ParseCookieHeader(const char* text, size_t length, const CookieCallback& callback);
// Null for a malformed cookie or a length below 1; nothing is thrown.
void ParseSetCookie(const char* text, size_t length, Ref<Cookie>& out);
void ParseRequestCookie(const char* text, size_t length, Ref<Cookie>& out);
void CreateCookieStore(const std::string& setCookieValue, Ref<CookieStore>& out);

}  // namespace Quillet::Http
