#include "quillet/http/AddressLockPool.h"

#include <new>

namespace Quillet::System {

AddressLockRecord* GetAddressLockPool() {
    // A function-local static is initialised once even when threads race.
    static AddressLockRecord* const pool = [] {
        auto* records = new AddressLockRecord[AddressLockPoolSize];
        for (size_t i = 0; i < AddressLockPoolSize; ++i) records[i].mutex.Init();
        return records;
    }();
    return pool;
}

// Made at start-up, before threads other than the main one ask for it.
namespace {
[[maybe_unused]] AddressLockRecord* const startupPool = GetAddressLockPool();
}

size_t GetAddressLockIndex(const void* address) {
    uint64_t h = (reinterpret_cast<uint64_t>(address) >> 3) * 48271u;
    return static_cast<size_t>(((h >> 16) ^ (h & 0xFFFF)) % AddressLockPoolSize);
}

Mutex* LockByAddress(const void* address) {
    Mutex* mutex = &GetAddressLockPool()[GetAddressLockIndex(address)].mutex;
    mutex->Lock();
    return mutex;
}

}  // namespace Quillet::System
