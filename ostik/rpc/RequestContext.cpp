#include "ostik/rpc/RequestContext.h"

#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"

namespace Ostik {

using Quillet::Ref;
using Quillet::System::Locker;

void RequestContextImpl::Get(const std::string& key, Ref<Any>& out) const {
    auto it = _entries.find(key);
    out = it == _entries.end() ? nullptr : it->second.GetPtr();
}

void RequestContextImpl::GetKeys(std::set<std::string>& out) const {
    for (const auto& [key, value] : _entries) out.insert(key);
}

void RequestContextImpl::GetLocked(const std::string& key, Ref<Any>& out) {
    Locker guard(*this);
    Get(key, out);
}

void RequestContextImpl::GetKeysLocked(std::set<std::string>& out) {
    Locker guard(*this);
    GetKeys(out);
}

void RequestContextImpl::Set(const std::string& key, Any* object) {
    Locker guard(*this);
    auto it = _entries.find(key);
    if (it != _entries.end()) {
        if (object) throw Quillet::AlreadyExistsException("Already Exists");
        _entries.erase(it);
    } else if (object) {
        _entries.emplace(key, Ref<Any>(object));
    }
}

void RequestContextImpl::SetUserAgent(const std::string& text) {
    Locker guard(*this);
    _userAgent = text;
}

std::string RequestContextImpl::GetUserAgent() {
    Locker guard(*this);
    return _userAgent;
}

void RequestContextImpl::SetClientId(const std::string& text) {
    Locker guard(*this);
    _clientId = text;
}

std::string RequestContextImpl::GetClientId() {
    Locker guard(*this);
    return _clientId;
}

void RequestContextImpl::SetAuthnInfo(const AuthnInfo& info) {
    if (info.token && info.token->kind == 1 && !info.signingKey) {
        throw Quillet::InvalidArgumentException(
            "Incomplete AuthnInfo: a Signing Key must be provided with Holder-of-Key "
            "tokens");
    }
    Locker guard(*this);
    _authn = info;
}

AuthnInfo RequestContextImpl::GetAuthnInfo() {
    Locker guard(*this);
    return _authn;
}

void RequestContextImpl::SetAttributes(
    const std::unordered_map<std::string, std::string>& attributes) {
    Locker guard(*this);
    _attributes = attributes;
}

std::unordered_map<std::string, std::string> RequestContextImpl::GetAttributes() {
    Locker guard(*this);
    return _attributes;
}

void RequestContextImpl::Clear() {
    Locker guard(*this);
    _entries.clear();
}

void RequestContextImpl::Clone(Ref<RequestContextImpl>& out) {
    Ref<RequestContextImpl> copy = CreateRequestContext();
    Locker guard(*this);
    copy->_span = _span;
    copy->_entries = _entries;
    copy->_userAgent = _userAgent;
    copy->_clientId = _clientId;
    copy->_authn = _authn;
    copy->_attributes = _attributes;
    out = copy;
}

void RequestContextImpl::Merge(RequestContext* other, Ref<RequestContextImpl>& out) {
    RequestContextImpl* base = AsRequestContextImpl(other);
    if (!base) throw Quillet::TypeMismatchException("Ostik::RequestContextImpl");
    Ref<RequestContextImpl> merged;
    base->Clone(merged);
    Locker guard(*this);
    for (const auto& [key, value] : _entries) {
        merged->_entries.erase(key);
        merged->_entries.emplace(key, value);
    }
    if (_span) merged->_span = _span;
    if (!_userAgent.empty()) merged->_userAgent = _userAgent;
    if (!_clientId.empty()) merged->_clientId = _clientId;
    if (_authn.token || _authn.signingKey) merged->_authn = _authn;
    if (!_attributes.empty()) merged->_attributes = _attributes;
    out = merged;
}

void RequestContextImpl::Merge(RequestContext* other, Ref<RequestContext>& out) {
    Ref<RequestContextImpl> merged;
    Merge(other, merged);
    out = merged.GetPtr();
}

Ref<RequestContextImpl> CreateRequestContext() {
    return Quillet::MakeRef<RequestContextImpl>();
}

Ref<RequestContextImpl> CreateRequestContext(SpanContextPtr span) {
    return Quillet::MakeRef<RequestContextImpl>(std::move(span));
}

RequestContextImpl* AsRequestContextImpl(RequestContext* context) {
    if (!context) return nullptr;
    auto* impl = dynamic_cast<RequestContextImpl*>(context);
    if (!impl) throw Quillet::TypeMismatchException("Ostik::RequestContextImpl");
    return impl;
}

}  // namespace Ostik
