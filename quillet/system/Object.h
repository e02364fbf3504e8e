#pragma once
// Counted objects: every long-lived object carries its own count and is held
// through counted references (Ref.h).

#include <atomic>
#include <cstdint>
#include <string>

namespace Quillet {

// Root interface. Interfaces derive from it virtually so that a class that
// implements several of them has one count.
class Object {
public:
    virtual void IncRef() = 0;
    virtual void DecRef() = 0;
    virtual std::string ToString() const = 0;
    virtual int32_t GetRefCount() const = 0;

protected:
    ~Object() = default;
};

// Marker base of classes that live on the stack; such a class answers the
// count operations with no-ops (see StackObjectImpl).
class StackAllocated {};

// Standard implementation with first- and last-reference hooks.
class ObjectImpl : public virtual Object {
public:
    ObjectImpl() = default;
    ObjectImpl(const ObjectImpl&) : Object() {}  // a copy starts unowned
    ObjectImpl& operator=(const ObjectImpl&) { return *this; }
    virtual ~ObjectImpl() = default;

    void IncRef() override;
    void DecRef() override;
    std::string ToString() const override;
    int32_t GetRefCount() const override {
        return static_cast<int32_t>(_refCount.load());
    }

protected:
    virtual void OnFirstReference() {}
    virtual void OnLastReference() {}

    // For bases that replace DecRef (weak-linkable objects).
    uint32_t DecrementCount() { return _refCount.fetch_sub(1); }
    std::atomic<uint32_t>& Count() { return _refCount; }
    void RunLastReference() { OnLastReference(); }

private:
    std::atomic<uint32_t> _refCount{0};
};

// A stack-allocated implementation of Object: counting does nothing.
class StackObjectImpl : public virtual Object, public StackAllocated {
public:
    void IncRef() override {}
    void DecRef() override {}
    std::string ToString() const override;
    int32_t GetRefCount() const override { return 1; }

protected:
    ~StackObjectImpl() = default;
};

// Lightweight counted base without hooks.
class RefCountedImpl {
public:
    RefCountedImpl() = default;
    RefCountedImpl(const RefCountedImpl&) {}
    RefCountedImpl& operator=(const RefCountedImpl&) { return *this; }
    virtual ~RefCountedImpl() = default;

    void IncRef() { _refCount.fetch_add(1); }
    void DecRef() {
        if (_refCount.fetch_sub(1) == 1) delete this;
    }
    virtual std::string ToString() const;
    int32_t GetRefCount() const { return static_cast<int32_t>(_refCount.load()); }

private:
    std::atomic<uint32_t> _refCount{0};
};

// "[Type:0x0000...]" for an object of the given dynamic type at an address.
std::string FormatObjectId(const std::type_info& type, const void* address);

// The run-time name of a type, demangled, with one leading '*' removed.
std::string TypeName(const std::type_info& type);

}  // namespace Quillet
