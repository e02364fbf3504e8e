#pragma once

#include <exception>
#include <functional>

namespace Quillet {

// Runs its callable on every way out of a scope. An exception from the
// callable ends the process (the destructor is noexcept).
class ScopeGuard {
public:
    ScopeGuard() = default;
    template <class F>
    explicit ScopeGuard(F&& f) : _action(std::forward<F>(f)) {}
    ScopeGuard(void (*fn)(void*), void* arg) : _action([fn, arg] { fn(arg); }) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    ~ScopeGuard() noexcept {
        if (_action) {
            _action();
            _action = nullptr;
        }
    }

    // Drops the action without running it.
    void Dismiss() { _action = nullptr; }

private:
    std::function<void()> _action;
};

}  // namespace Quillet
