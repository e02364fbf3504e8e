#pragma once
// One key of the calling thread's request context set for a scope (the
// operation id of a work item under "operationID", for instance): every call
// that the thread makes through a stub meanwhile carries it, and the key's
// former value comes back when the scope ends.

#include <string>

#include "quillet/system/Ref.h"

namespace Ostik {

class Any;

class ScopedRequestContextValue {
  public:
    // Makes the thread a context when it has none; stores value as text.
    ScopedRequestContextValue(void* owner, const std::string& key, const std::string& value);
    ~ScopedRequestContextValue();
    ScopedRequestContextValue(const ScopedRequestContextValue&) = delete;
    ScopedRequestContextValue& operator=(const ScopedRequestContextValue&) = delete;

    // The same key: a new value, the first saved one stays; another key: the
    // old key is restored at once and the new one set.
    void Assign(const std::string& key, const std::string& value);

  private:
    void Swap(ScopedRequestContextValue& other);

    bool _active = false;
    std::string _key;
    Quillet::Ref<Any> _saved;
    void* _owner = nullptr;
};

}  // namespace Ostik
