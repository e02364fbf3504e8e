/*
 * Builds counter names from pushed path segments and adds samples to accumulators kept under those
 * names in the builder's own map. A lookup joins the open group's segments with the value's name,
 * and a factory supplies the accumulator when that name is new. A thread attaches, fetches one
 * builder per published map and fills it without locks. The outermost detach merges each builder
 * into its map and destroys it, so builders are fetched between the two.
 */
#include "quillet/main/perfCounter/StatsBuilder.h"

#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "quillet/main/perfCounter/PublishedAccumulator.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/Thread.h"
#include "quillet/system/Writer.h"

namespace Quillet::PerfCounter {

namespace {

constexpr size_t kInitialGroups = 4;
constexpr size_t kSegmentRoom = 96;

std::string NewSegment() {
    std::string segment;
    segment.reserve(kSegmentRoom);
    return segment;
}

}  // namespace

// A builder lives as long as one operation as often as a thread: its
// segments are made as its paths first need them (each then kept for reuse),
// not up front, which cost every short-lived builder sixteen strings.
LwStatsBuilderImpl::LwStatsBuilderImpl() : _accumulators(1) {
    _accumulators.max_load_factor(1.0f);
    _groups.resize(kInitialGroups);
    _depth = 1;
}

// Reuses a string left from an earlier path before adding one. The reference holds until the next
// push, which may move the strings.
std::string& LwStatsBuilderImpl::NextSegment() {
    Group& group = Top();
    if (group.used == group.segments.size()) group.segments.push_back(NewSegment());
    return group.segments[group.used++];
}

void LwStatsBuilderImpl::PushName(const std::string& name) { NextSegment().assign(name); }

void LwStatsBuilderImpl::PushNameValue(const std::string& key, const std::string& value) {
    std::string& segment = NextSegment();
    segment.clear();
    segment.append(key).append("='").append(value).append("'");
}

void LwStatsBuilderImpl::PopName() {
    Group& group = Top();
    if (group.used == 0) return;
    group.segments[--group.used].clear();
}

void LwStatsBuilderImpl::PushGroup() {
    ++_depth;
    if (_groups.size() < _depth) _groups.emplace_back();
    // Taken after emplace_back, which may move the groups and leave an earlier reference dangling.
    Group& group = Top();
    // PopGroup empties what it closes, so this matters for names pushed at depth 0: they land in
    // group 0 and would otherwise begin the new path.
    for (size_t i = 0; i < group.used; ++i) group.segments[i].clear();
    group.used = 0;
}

void LwStatsBuilderImpl::PopGroup() {
    if (_depth == 0) return;
    // Top() depends on _depth, so the group is emptied before the depth drops. Popping the last
    // group leaves depth 0, where Top() still gives group 0.
    Group& group = Top();
    for (size_t i = 0; i < group.used; ++i) group.segments[i].clear();
    group.used = 0;
    --_depth;
}

std::string LwStatsBuilderImpl::GetPath() {
    std::string path = "/";
    const Group& group = Top();
    for (size_t i = 0; i < group.used; ++i) path.append(group.segments[i]).append("/");
    return path;
}

// With segments A and Id='7', the name Latency is looked up as /A/Id='7'/Latency. The factory is
// used only for a new name, so a later call with another factory still gets the first accumulator.
// The map holds the reference; callers get a plain pointer.
LwAccumulator* LwStatsBuilderImpl::Find(const std::string& name, FactoryBase& factory) {
    _fullName.assign(1, '/');
    const Group& group = Top();
    for (size_t i = 0; i < group.used; ++i) _fullName.append(group.segments[i]).append("/");
    _fullName.append(name);
    Ref<LwAccumulator>& slot = _accumulators[_fullName];
    if (!slot) {
        Ref<LwAccumulator> created;
        factory.Create(created);
        created->SetName(_fullName);
        slot = created;
    }
    return slot.GetPtr();
}

LwAccumulator* LwStatsBuilderImpl::SetValue(const std::string& name, int64_t value,
                                            FactoryBase& factory) {
    LwAccumulator* accumulator = Find(name, factory);
    accumulator->Add(value);
    return accumulator;
}

LwAccumulator* LwStatsBuilderImpl::AddCount(const std::string& name, int64_t value) {
    return SetValue(name, value, CounterFactory());
}

LwAccumulator* LwStatsBuilderImpl::MergeValue(const std::string& name, LwAccumulator* other,
                                              FactoryBase& factory) {
    LwAccumulator* accumulator = Find(name, factory);
    accumulator->Merge(other);
    return accumulator;
}

void ResetStatsBuilder(LwStatsBuilderImpl& builder) {
    // From depth 0 the closing PushGroup opens group 0 again; the strings keep their capacity.
    builder._depth = 0;
    for (LwStatsBuilderImpl::Group& group : builder._groups) {
        for (std::string& segment : group.segments) segment.clear();
        group.used = 0;
    }
    builder._accumulators.clear();
    builder.PushGroup();
}

void DumpStats(LwStatsBuilderImpl& builder, Writer& writer) {
    ValueList values;
    for (const auto& [name, accumulator] : builder.GetAccumulators()) {
        accumulator->GetValues(values);
        for (const ValueEntry& entry : values) {
            Print(writer, "%1 %2\n", entry.metadata->GetName(), entry.value);
        }
    }
}

// ---- per-thread builders ----

namespace {

// The calling thread's builders, one per accumulator map, in the thread's
// local-object table.
class TlsMapObj final : public ObjectImpl {
public:
    struct Entry {
        Ref<PublishedAccumulatorMap> map;
        std::unique_ptr<LwStatsBuilderImpl> builder;
    };

    std::map<PublishedAccumulatorMap*, Entry> builders;  // ordered by address
    int32_t attachCount = 0;
};

// Allocated while the program starts, returned when it ends.
struct TlsKey {
    TlsKey() : key(System::AllocThreadLocalKey()) {}
    ~TlsKey() { System::FreeThreadLocalKey(key); }
    const System::ThreadLocalKey key;
};
const TlsKey g_tlsKey;

TlsMapObj* GetTlsMapObj() {
    return dynamic_cast<TlsMapObj*>(System::GetCurrentThread()->GetLocal(g_tlsKey.key));
}

}  // namespace

void AttachThreadCounters() {
    TlsMapObj* record = GetTlsMapObj();
    if (!record) {
        record = new TlsMapObj();
        System::GetCurrentThread()->SetLocal(g_tlsKey.key, record);
    }
    ++record->attachCount;
}

void DetachThreadCounters() {
    TlsMapObj* record = GetTlsMapObj();
    if (!record || record->attachCount <= 0) return;
    // Two attaches take the count to 2, so the first detach stops here at 1 and the second merges
    // at 0. The record itself stays for a later attach.
    if (--record->attachCount > 0) return;
    try {
        for (auto& [address, entry] : record->builders) {
            // Caught per map, so one failed merge is logged and the remaining maps are still
            // merged.
            try {
                MergeStats(entry.map.GetPtr(), *entry.builder);
            } catch (const Exception& e) {
                QUILLET_LOG(Service::GetDefaultLogger(), Service::Level::Error,
                            "While merging TLS counters: %1", e);
            }
        }
        // References handed out by GetThreadStatsBuilder end here, and so do the counts of a
        // failed merge.
        record->builders.clear();
    } catch (const std::exception& e) {
        System::Panic(FormatString("Unexpected exception while merging TLS counters: %1", e));
    } catch (...) {
        System::Panic("Unexpected exception while merging TLS counters");
    }
}

LwStatsBuilderImpl& GetThreadStatsBuilder(PublishedAccumulatorMap* map) {
    TlsMapObj* record = GetTlsMapObj();
    if (!record || record->attachCount <= 0) throw InvalidStateException();
    // The key is a bare address; the Ref stored beside it keeps the map alive until the detach
    // merges into it.
    TlsMapObj::Entry& entry = record->builders[map];
    if (!entry.builder) {
        entry.map = map;
        entry.builder = std::make_unique<LwStatsBuilderImpl>();
    }
    return *entry.builder;
}

}  // namespace Quillet::PerfCounter
