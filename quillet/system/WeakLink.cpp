#include "quillet/system/WeakLink.h"

#include <pthread.h>

namespace Quillet {

bool WeakLinkImpl::Resolve(Ref<Object>& target) {
    Object* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _holder = static_cast<unsigned long>(pthread_self());
        found = _target.load();
        if (found && _targetCount->fetch_add(1) == 0) {
            // The target is already on its way out: do not resurrect it.
            _targetCount->fetch_sub(1);
            found = nullptr;
        }
        _holder = 0;
    }
    if (!found) {
        target = nullptr;
        return false;
    }
    target = found;  // a proper reference; the count is at least 1 here
    // Drop the temporary hold without running any last-reference logic:
    // target now holds a reference, so the count cannot reach 0 here.
    _targetCount->fetch_sub(1);
    return true;
}

bool WeakLinkImpl::IsExpired() const { return _target.load() == nullptr; }

void WeakLinkImpl::Cut() {
    std::lock_guard<std::mutex> lock(_mutex);
    _target = nullptr;
    _holder = 0;
}

void CreateWeakLink(Ref<WeakLinkImpl>& link, std::atomic<uint32_t>* targetCount,
                    Object* target) {
    link = new WeakLinkImpl(targetCount, target);
}

}  // namespace Quillet
