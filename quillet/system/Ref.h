#pragma once
// Counted references. T offers IncRef and DecRef: the Quillet::Object family
// (virtual) or the values of the managed-object framework (non-virtual).

#include <atomic>
#include <cstddef>
#include <utility>

namespace Quillet {

template <class T>
class Ref {
public:
    using element_type = T;

    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(T* p) : _p(p) {
        if (_p) _p->IncRef();
    }
    Ref(const Ref& other) : _p(other._p) {
        if (_p) _p->IncRef();
    }
    Ref(Ref&& other) noexcept : _p(other._p) { other._p = nullptr; }
    template <class U>
    Ref(const Ref<U>& other) : _p(other.GetPtr()) {
        if (_p) _p->IncRef();
    }
    template <class U>
    Ref(Ref<U>&& other) noexcept : _p(other.Release()) {}

    ~Ref() {
        if (_p) _p->DecRef();
    }

    // The new reference is taken before the old one is released, so assigning
    // what is already held never frees it in between.
    Ref& operator=(T* p) {
        if (p) p->IncRef();
        T* old = _p;
        _p = p;
        if (old) old->DecRef();
        return *this;
    }
    Ref& operator=(const Ref& other) { return *this = other._p; }
    template <class U>
    Ref& operator=(const Ref<U>& other) {
        return *this = static_cast<T*>(other.GetPtr());
    }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            T* old = _p;
            _p = other._p;
            other._p = nullptr;
            if (old) old->DecRef();
        }
        return *this;
    }
    Ref& operator=(std::nullptr_t) { return *this = static_cast<T*>(nullptr); }

    T* GetPtr() const noexcept { return _p; }
    T* operator->() const noexcept { return _p; }
    T& operator*() const noexcept { return *_p; }
    explicit operator bool() const noexcept { return _p != nullptr; }

    // Hands the held reference to the caller without releasing it.
    T* Release() noexcept {
        T* p = _p;
        _p = nullptr;
        return p;
    }
    void Reset() { *this = static_cast<T*>(nullptr); }
    void Swap(Ref& other) noexcept { std::swap(_p, other._p); }

    friend bool operator==(const Ref& a, const T* b) noexcept { return a._p == b; }
    friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a._p == nullptr; }
    template <class U>
    friend bool operator==(const Ref& a, const Ref<U>& b) noexcept {
        return a._p == b.GetPtr();
    }

private:
    T* _p = nullptr;
};

template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
    return Ref<T>(new T(std::forward<Args>(args)...));
}

// A counted reference whose slot is emptied by one atomic exchange.
template <class T>
class AtomicRef {
public:
    AtomicRef() noexcept = default;
    explicit AtomicRef(T* p) : _p(p) {
        if (p) p->IncRef();
    }
    AtomicRef(const AtomicRef&) = delete;
    AtomicRef& operator=(const AtomicRef&) = delete;
    ~AtomicRef() {
        T* old = _p.exchange(nullptr);
        if (old) old->DecRef();
    }

    void Store(T* p) {
        if (p) p->IncRef();
        T* old = _p.exchange(p);
        if (old) old->DecRef();
    }
    // Takes the held reference out, leaving the slot empty.
    Ref<T> Take() {
        Ref<T> r;
        T* old = _p.exchange(nullptr);
        r = old;
        if (old) old->DecRef();
        return r;
    }
    T* GetPtr() const noexcept { return _p.load(); }

private:
    std::atomic<T*> _p{nullptr};
};

}  // namespace Quillet
