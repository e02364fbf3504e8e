#pragma once
// The statistics builder, and the per-thread builders that a thread fills
// without locks and merges into the shared accumulators when it detaches.
// Providers see the builder through the core runtime's interface
// (quillet/system/LwStats.h); its plain SetValue is AddCount here.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillet/main/perfCounter/Accumulator.h"
#include "quillet/system/LwStats.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Writer;
}

namespace Quillet::PerfCounter {

class PublishedAccumulatorMap;

class LwStatsBuilderImpl final : public LwStatsBuilder {
public:
    using AccumulatorMap = std::unordered_map<std::string, Ref<LwAccumulator>>;

    // Room for four groups, one open; segments are made on first use.
    LwStatsBuilderImpl();
    LwStatsBuilderImpl(const LwStatsBuilderImpl&) = delete;
    LwStatsBuilderImpl& operator=(const LwStatsBuilderImpl&) = delete;

    void PushName(const std::string& name) override;
    // A segment key='value'.
    void PushNameValue(const std::string& key, const std::string& value);
    void PopName() override;
    // A group starts from an empty path; popping it brings the previous
    // group's path back unchanged.
    void PushGroup();
    void PopGroup();
    // "/" followed by each segment of the current group and a "/" after each.
    std::string GetPath();
    // Adds value to the accumulator at GetPath() + name, which the factory
    // creates on first use; the builder keeps it.
    LwAccumulator* SetValue(const std::string& name, int64_t value, FactoryBase& factory);
    // SetValue with a plain counter.
    LwAccumulator* AddCount(const std::string& name, int64_t value);
    void SetValue(const std::string& name, int64_t value) override { AddCount(name, value); }
    // Like SetValue, but merges the accumulator given.
    LwAccumulator* MergeValue(const std::string& name, LwAccumulator* accumulator,
                              FactoryBase& factory);

    const AccumulatorMap& GetAccumulators() const { return _accumulators; }
    uint32_t GetDepth() const { return _depth; }

private:
    friend void ResetStatsBuilder(LwStatsBuilderImpl& builder);

    struct Group {
        std::vector<std::string> segments;  // cleared, never freed
        size_t used = 0;
    };

    Group& Top() { return _groups[_depth > 0 ? _depth - 1 : 0]; }
    std::string& NextSegment();
    LwAccumulator* Find(const std::string& name, FactoryBase& factory);

    AccumulatorMap _accumulators;
    std::vector<Group> _groups;
    uint32_t _depth = 0;
    std::string _fullName;  // reused for every lookup
};

// Depth 0, every group cleared and every accumulator released, then one
// group opened again.
void ResetStatsBuilder(LwStatsBuilderImpl& builder);
// "%1 %2\n" (value name, value) for every value of every accumulator.
void DumpStats(LwStatsBuilderImpl& builder, Writer& writer);

// Attach and detach nest; only the outermost detach merges the thread's
// builders into their maps and drops them. Detach never throws.
void AttachThreadCounters();
void DetachThreadCounters();
// The calling thread's builder for the map, made when missing; a thread
// that has not attached gets InvalidStateException.
LwStatsBuilderImpl& GetThreadStatsBuilder(PublishedAccumulatorMap* map);

}  // namespace Quillet::PerfCounter
