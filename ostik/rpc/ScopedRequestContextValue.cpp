/*
 * Overrides one key of the thread's request context and puts the former value back on destruction.
 * The constructor saves before it sets, the destructor sets the saved value, and Assign swaps with
 * a temporary to move to another key. Construction and destruction must happen on the same thread,
 * since both look the context up by thread.
 */
#include "ostik/rpc/ScopedRequestContextValue.h"

#include <utility>

#include "ostik/rpc/RequestContext.h"
#include "ostik/typeSystem/Values.h"

namespace Ostik {
namespace {

RequestContextImpl* ThreadContext() {
    return AsRequestContextImpl(GetThreadRequestContext());
}

// Set refuses a present key, so a replacement clears it first.
void Replace(RequestContextImpl* context, const std::string& key, Any* value) {
    // A null value removes the key, so a former value of null leaves the key absent again.
    context->Set(key, nullptr);
    context->Set(key, value);
}

}  // namespace

ScopedRequestContextValue::ScopedRequestContextValue(void* owner, const std::string& key,
                                                     const std::string& value)
    : _active(true), _key(key), _owner(owner) {
    RequestContextImpl* context = ThreadContext();
    if (!context) {
        Quillet::Ref<RequestContextImpl> created = CreateRequestContext();
        SetThreadRequestContext(created.GetPtr());
        context = created.GetPtr();
    }
    context->GetLocked(key, _saved);
    Quillet::Ref<Any> boxed(Primitive<std::string>::Create(value));
    Replace(context, key, boxed.GetPtr());
}

ScopedRequestContextValue::~ScopedRequestContextValue() {
    if (!_active) return;
    if (RequestContextImpl* context = ThreadContext()) {
        Replace(context, _key, _saved.GetPtr());
    }
    _saved = nullptr;
}

void ScopedRequestContextValue::Assign(const std::string& key, const std::string& value) {
    if (_active && key == _key) {
        if (RequestContextImpl* context = ThreadContext()) {
            Quillet::Ref<Any> boxed(Primitive<std::string>::Create(value));
            Replace(context, key, boxed.GetPtr());
        }
        return;
    }
    // From key a to key b: the temporary sets b, Swap trades the two states, and the temporary's
    // destructor then restores a.
    ScopedRequestContextValue replacement(_owner, key, value);
    Swap(replacement);
}

void ScopedRequestContextValue::Swap(ScopedRequestContextValue& other) {
    std::swap(_active, other._active);
    std::swap(_key, other._key);
    std::swap(_saved, other._saved);
}

}  // namespace Ostik
