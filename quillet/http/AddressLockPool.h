#pragma once
// A process-wide pool of 41 mutexes for short critical sections around one
// pointer-sized field, such as a counted reference that several threads read
// and replace, in objects that carry no mutex of their own. The record to use
// is chosen by hashing the field's address; fields whose addresses hash alike
// share a record. A caller never holds one record while it locks another.

#include <cstddef>
#include <cstdint>

#include "quillet/system/Mutex.h"

namespace Quillet::System {

inline constexpr size_t AddressLockPoolSize = 41;

// One record per cache line, so that two records never share a line.
struct alignas(64) AddressLockRecord {
    Mutex mutex;
};
static_assert(sizeof(AddressLockRecord) == 64);

// Made on the first call, exactly once also under concurrent first calls;
// never freed.
AddressLockRecord* GetAddressLockPool();

// The record index of an address: h = (a >> 3) * 48271, then
// ((h >> 16) ^ (h & 0xFFFF)) % 41, in wrapping 64-bit arithmetic.
size_t GetAddressLockIndex(const void* address);

// Locks the address's record and returns its mutex; the caller unlocks it
// with Mutex::Unlock.
Mutex* LockByAddress(const void* address);

}  // namespace Quillet::System
