#pragma once
// The trace history of a log output: a fixed ring of 16-byte entries, made
// zeroed with its capacity and never resized, so that it can be read after
// the fact without allocating. Recording overwrites the oldest entry once
// the ring is full. Every operation takes the history's own lock.

#include <cstdint>
#include <vector>

#include "quillet/system/Mutex.h"

namespace Quillet::Service {

class TraceHistory final : public System::LockableObjectImpl {
public:
    struct Entry {
        uint64_t first = 0;
        uint64_t second = 0;
    };

    // A capacity of 0 holds nothing; Record then does nothing.
    explicit TraceHistory(uint32_t capacity);

    uint32_t GetCapacity() const { return _capacity; }
    void Record(const Entry& entry);
    // Every slot, oldest first; slots never written read as zero.
    std::vector<Entry> GetEntries();

private:
    std::vector<Entry> _entries;
    const uint32_t _capacity;
    uint32_t _next = 0;
};

static_assert(sizeof(TraceHistory::Entry) == 16);

}  // namespace Quillet::Service
