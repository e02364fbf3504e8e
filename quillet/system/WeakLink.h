#pragma once
// Weak links: one object refers to another without keeping it alive.

#include <mutex>
#include <utility>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {

class WeakLink : public virtual Object {
public:
    // True and a counted reference while the target lives; false and null after.
    virtual bool Resolve(Ref<Object>& target) = 0;
    virtual bool IsExpired() const = 0;

    template <class T>
    bool ResolveAs(Ref<T>& out) {
        Ref<Object> obj;
        bool found = Resolve(obj);
        out = found ? dynamic_cast<T*>(obj.GetPtr()) : nullptr;
        return found && out;
    }

protected:
    ~WeakLink() = default;
};

class WeakLinkable {
public:
    virtual void GetWeakLink(Ref<WeakLink>& link) = 0;
    virtual bool HasWeakLink(const WeakLink* link) const = 0;

protected:
    virtual ~WeakLinkable() = default;
};

class WeakLinkImpl final : public WeakLink, public ObjectImpl {
public:
    // target: the object whose count the link probes; object: the same object
    // seen through its Object interface.
    WeakLinkImpl(std::atomic<uint32_t>* targetCount, Object* target)
        : _targetCount(targetCount), _target(target) {}

    bool Resolve(Ref<Object>& target) override;
    bool IsExpired() const override;

    // Called by the target when its last reference goes.
    void Cut();

private:
    std::atomic<uint32_t>* _targetCount;
    std::atomic<Object*> _target;
    std::mutex _mutex;
    std::atomic<unsigned long> _holder{0};  // thread inside Resolve, for diagnostics
};

// Creates a link to the target and stores it, counted, in link.
void CreateWeakLink(Ref<WeakLinkImpl>& link, std::atomic<uint32_t>* targetCount,
                    Object* target);

// A weak-linkable object over the base B (ObjectImpl or LockableObjectImpl).
template <class B>
class WeakLinkableImpl : public virtual WeakLinkable, public B {
public:
    template <class... Args>
    explicit WeakLinkableImpl(Args&&... args) : B(std::forward<Args>(args)...) {
        CreateWeakLink(_link, &this->Count(), static_cast<Object*>(this));
    }
    // g++ 12 devirtualizes `delete this` in DecRef speculatively to this
    // class's own deleting destructor, guarded by a vtable compare that a
    // derived object never passes, and then warns that the guarded branch
    // frees a base subobject (-Wfree-nonheap-object). Every object is deleted
    // through its most derived destructor.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
    ~WeakLinkableImpl() override { _link = nullptr; }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    void GetWeakLink(Ref<WeakLink>& link) override { link = _link.GetPtr(); }
    bool HasWeakLink(const WeakLink* link) const override {
        return link == static_cast<const WeakLink*>(_link.GetPtr());
    }

    // The link is cut under its mutex before the object starts to die, so a
    // concurrent Resolve either sees a live count or nothing.
    void DecRef() override {
        if (this->DecrementCount() == 1) {
            _link->Cut();
            this->RunLastReference();
            delete this;
        }
    }

private:
    Ref<WeakLinkImpl> _link;
};

}  // namespace Quillet
