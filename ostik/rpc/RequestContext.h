#pragma once
// The per-request bag of values that travels with a call: the tracing span
// context, the user agent, the client identifier, the authentication data of
// a signed request, the SOAP header values and free key/value entries.
//
// The type system carries contexts as the empty Ostik::RequestContext; this
// is the one implementation, and every holder that needs the values reaches
// them through AsRequestContextImpl.

#include <opentracing/span.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/Ref.h"

namespace Ostik {

class Any;

// What a signed request authenticated with: the token, the key that signs
// with it (required for holder-of-key tokens) and the value copied with them.
struct AuthnToken {
    // 1: holder-of-key.
    int32_t kind = 0;
    std::string text;
};
struct AuthnInfo {
    std::shared_ptr<AuthnToken> token;
    Quillet::Ref<Quillet::Object> signingKey;
    int64_t value = 0;
};

using SpanContextPtr = std::shared_ptr<opentracing::SpanContext>;

class RequestContextImpl final : public RequestContext,
                                 public Quillet::System::LockableObjectImpl {
  public:
    RequestContextImpl() = default;
    explicit RequestContextImpl(SpanContextPtr span) : _span(std::move(span)) {}

    // The request's own thread reads these without the lock.
    const SpanContextPtr& GetSpanContext() const { return _span; }
    void Get(const std::string& key, Quillet::Ref<Any>& out) const;
    void GetKeys(std::set<std::string>& out) const;
    const AuthnInfo& GetAuthnInfoRef() const { return _authn; }

    void GetLocked(const std::string& key, Quillet::Ref<Any>& out);
    void GetKeysLocked(std::set<std::string>& out);
    // A present key with an object: AlreadyExistsException; with null the
    // entry is removed.
    void Set(const std::string& key, Any* object);
    void SetUserAgent(const std::string& text);
    std::string GetUserAgent();
    void SetClientId(const std::string& text);
    std::string GetClientId();
    // A holder-of-key token without a signing key: InvalidArgumentException.
    void SetAuthnInfo(const AuthnInfo& info);
    AuthnInfo GetAuthnInfo();
    void SetAttributes(const std::unordered_map<std::string, std::string>& attributes);
    std::unordered_map<std::string, std::string> GetAttributes();
    // A copy of other with this context's entries written over it, and this
    // context's other fields where they are set.
    void Merge(RequestContext* other, Quillet::Ref<RequestContextImpl>& out);
    void Merge(RequestContext* other, Quillet::Ref<RequestContext>& out) override;
    void Clear();
    void Clone(Quillet::Ref<RequestContextImpl>& out);

  private:
    SpanContextPtr _span;
    std::map<std::string, Quillet::Ref<Any>> _entries;
    std::string _userAgent;
    std::string _clientId;
    AuthnInfo _authn;
    std::unordered_map<std::string, std::string> _attributes;
};

Quillet::Ref<RequestContextImpl> CreateRequestContext();
Quillet::Ref<RequestContextImpl> CreateRequestContext(SpanContextPtr span);

// Checked cast: another implementation throws TypeMismatchException; null
// stays null.
RequestContextImpl* AsRequestContextImpl(RequestContext* context);

}  // namespace Ostik
