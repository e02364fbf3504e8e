#pragma once
// The statistics interfaces through which classes report named values. The
// counters layer implements the builder; the core runtime only writes into it.

#include <cstdint>
#include <string>

namespace Quillet::PerfCounter {

class LwStatsBuilder {
public:
    // Appends a segment to the current name path.
    virtual void PushName(const std::string& segment) = 0;
    // Drops the last segment.
    virtual void PopName() = 0;
    // Sets the value named name under the current path, creating a plain
    // counter on first use.
    virtual void SetValue(const std::string& name, int64_t value) = 0;

protected:
    ~LwStatsBuilder() = default;
};

class LwStatsProvider {
public:
    virtual void GetStats(LwStatsBuilder& builder) = 0;

protected:
    ~LwStatsProvider() = default;
};

}  // namespace Quillet::PerfCounter
