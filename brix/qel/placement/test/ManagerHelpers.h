#pragma once
// The manager tests' work queue and record reads.

#include <deque>
#include <functional>
#include <string>

#include "brix/qel/placement/PlacementManager.h"

namespace Brix::Placement::Test {

// Runs the queued work items, and those they queue, in order.
inline void RunWork(std::deque<std::function<void()>>& work) {
    while (!work.empty()) {
        auto item = std::move(work.front());
        work.pop_front();
        item();
    }
}

// The VM's record status; 99 without a record.
inline uint32_t RecordStatus(PlacementManager& manager, const std::string& id) {
    uint32_t status = 99, type = 0;
    manager.WithRecords([&](RecordRepository& r) { return r.GetStatusAndType(id, status, type); });
    return status;
}

}  // namespace Brix::Placement::Test
