#include "quillet/system/Locker.h"

#include <exception>
#include <string>

#include "quillet/system/Panic.h"

namespace Quillet::System {

namespace {
[[noreturn]] void GuardFailed(const char* what) {
    std::string message = what;
    try {
        throw;
    } catch (const std::exception& e) {
        message += ": ";
        message += e.what();
    } catch (...) {
    }
    Panic(message);
}
}  // namespace

Locker::~Locker() noexcept {
    try {
        if (_isRecord) {
            _mutex->Unlock();
        } else {
            _lockable->Unlock();
        }
    } catch (...) {
        GuardFailed("Locker failed to unlock");
    }
}

Unlocker::~Unlocker() noexcept {
    try {
        if (_isRecord) {
            _mutex->Lock();
        } else {
            _lockable->Lock();
        }
    } catch (...) {
        GuardFailed("Unlocker failed to lock");
    }
}

}  // namespace Quillet::System
