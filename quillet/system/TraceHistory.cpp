/*
 * Stores entries in a ring and copies them out in age order, both under the object's lock.
 */
#include "quillet/system/TraceHistory.h"

#include "quillet/system/Locker.h"

namespace Quillet::Service {

TraceHistory::TraceHistory(uint32_t capacity) : _entries(capacity), _capacity(capacity) {}

void TraceHistory::Record(const Entry& entry) {
    System::Locker hold(*this);
    if (_capacity == 0) return;
    _entries[_next] = entry;
    _next = (_next + 1) % _capacity;
}

std::vector<TraceHistory::Entry> TraceHistory::GetEntries() {
    System::Locker hold(*this);
    std::vector<Entry> ordered;
    ordered.reserve(_capacity);
    // _next is the oldest slot once the ring has wrapped: with capacity 4 and _next 1, the slots
    // are read as 1, 2, 3, 0. At capacity 0 the loop body, and so the modulo, is not reached.
    for (uint32_t i = 0; i < _capacity; ++i) ordered.push_back(_entries[(_next + i) % _capacity]);
    return ordered;
}

}  // namespace Quillet::Service
