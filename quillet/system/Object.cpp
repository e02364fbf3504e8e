#include "quillet/system/Object.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace Quillet {

std::string TypeName(const std::type_info& type) {
    const char* raw = type.name();
    if (*raw == '*') ++raw;
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(raw);
}

std::string FormatObjectId(const std::type_info& type, const void* address) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
    return "[" + TypeName(type) + ":0x" + hex + "]";
}

namespace {
template <class T>
std::string SafeObjectId(const T* self) {
    try {
        return FormatObjectId(typeid(*self), dynamic_cast<const void*>(self));
    } catch (...) {
        return "<Unknown Type>";
    }
}
}  // namespace

void ObjectImpl::IncRef() {
    if (_refCount.fetch_add(1) != 0) return;
    try {
        OnFirstReference();
    } catch (...) {
        _refCount.fetch_sub(1);
        delete this;
        throw;
    }
}

void ObjectImpl::DecRef() {
    if (_refCount.fetch_sub(1) != 1) return;
    OnLastReference();
    delete this;
}

std::string ObjectImpl::ToString() const { return SafeObjectId(this); }

std::string StackObjectImpl::ToString() const { return SafeObjectId(this); }

std::string RefCountedImpl::ToString() const { return SafeObjectId(this); }

}  // namespace Quillet
