/*
 * Implements reference counting with hooks at the first and last reference, and the readable names
 * of objects. ToString goes through SafeObjectId and FormatObjectId to TypeName, which demangles a
 * type's name once and caches it.
 */
#include "quillet/system/Object.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace Quillet {

namespace {
std::string Demangle(const std::type_info& type) {
    const char* raw = type.name();
    if (*raw == '*') ++raw;
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(raw);
}
}  // namespace

// Every operation asks for its class's name; demangling allocates and walks the
// mangled name each time, and a program has few types to ask about.
std::string TypeName(const std::type_info& type) {
    // Never destroyed: objects may be named while statics are torn down.
    static auto* lock = new std::mutex;
    static auto* names = new std::unordered_map<std::type_index, std::string>;
    {
        std::lock_guard<std::mutex> hold(*lock);
        auto it = names->find(type);
        if (it != names->end()) return it->second;
    }
    // Demangling runs outside the lock. Two threads may both do it for one type; emplace then
    // keeps the first entry and both return that.
    std::string name = Demangle(type);
    std::lock_guard<std::mutex> hold(*lock);
    return names->emplace(type, std::move(name)).first->second;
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
        // The cast to void gives the start of the complete object, so the id is the same whichever
        // base it is asked through.
        return FormatObjectId(typeid(*self), dynamic_cast<const void*>(self));
    } catch (...) {
        return "<Unknown Type>";
    }
}
}  // namespace

void ObjectImpl::IncRef() {
    // Only the step from 0 to 1 runs the hook. If the hook throws, the object is deleted, so the
    // caller must not touch it again.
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
