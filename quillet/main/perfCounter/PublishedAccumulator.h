#pragma once
// Shared, locked accumulators by counter name, each publishing its values
// into the counter registry. Lock order: the map, then the registry, then
// one published accumulator.

#include <string>
#include <unordered_map>

#include "quillet/main/perfCounter/Accumulator.h"
#include "quillet/main/perfCounter/Registry.h"
#include "quillet/system/Mutex.h"

namespace Quillet::PerfCounter {

class LwStatsBuilderImpl;

class PublishedAccumulator final : public LwAccumulator, public GroupPublisher {
public:
    // Takes the wrapped accumulator's name.
    explicit PublishedAccumulator(LwAccumulator* accumulator);
    ~PublishedAccumulator() override;

    // Forwarded to the wrapped accumulator under the accumulator's mutex.
    void Add(int64_t value) override;
    void GetValues(ValueList& out) override;
    void Merge(LwAccumulator* other) override;
    // The publisher side: (valid, value) of the first wrapped value of each
    // requested name; (false, -1) for a name it no longer reports.
    void GetValues(const MetadataList& metadata, ValuePairList& out) override;

    LwAccumulator* GetAccumulator() const { return _accumulator.GetPtr(); }

private:
    friend void Publish(PublishedAccumulator* accumulator, Registry* registry);
    friend void Unpublish(PublishedAccumulator* accumulator);
    friend bool IsPublished(PublishedAccumulator* accumulator);

    Ref<LwAccumulator> _accumulator;
    Ref<RegistryItem> _registration;  // none while unpublished
    Ref<System::LockableObject> _mutex;
};

// InvalidStateException when already published (Publish) or not published
// (Unpublish).
void Publish(PublishedAccumulator* accumulator, Registry* registry);
void Unpublish(PublishedAccumulator* accumulator);
bool IsPublished(PublishedAccumulator* accumulator);

class PublishedAccumulatorMap final : public ObjectImpl {
public:
    explicit PublishedAccumulatorMap(Registry* registry);

    Registry* GetRegistry() const { return _registry.GetPtr(); }

private:
    friend Ref<PublishedAccumulator> GetPublishedAccumulator(PublishedAccumulatorMap* map,
                                                             const std::string& name,
                                                             FactoryBase& factory);
    friend void RemovePublishedAccumulator(PublishedAccumulatorMap* map, const std::string& name);
    friend void MergeStats(PublishedAccumulatorMap* map, LwStatsBuilderImpl& builder);
    friend void UnpublishAll(PublishedAccumulatorMap* map);
    friend void PublishAll(PublishedAccumulatorMap* map);

    std::unordered_map<std::string, Ref<PublishedAccumulator>> _entries;
    Ref<Registry> _registry;
    System::Mutex _mutex;
};

// Made on first use together with the registry, never destroyed.
PublishedAccumulatorMap* GetPublishedAccumulatorMap();

// The accumulator of that name, created and published on first use; when
// publishing fails (logged) it is handed back unpublished.
Ref<PublishedAccumulator> GetPublishedAccumulator(PublishedAccumulatorMap* map,
                                                  const std::string& name, FactoryBase& factory);
void RemovePublishedAccumulator(PublishedAccumulatorMap* map, const std::string& name);
// Merges every accumulator of the builder into the map's accumulator of the
// same name; a name the map lacks takes the builder's accumulator itself.
void MergeStats(PublishedAccumulatorMap* map, LwStatsBuilderImpl& builder);
// Empties the map and unpublishes what it held.
void UnpublishAll(PublishedAccumulatorMap* map);
// Publishes what the map holds unpublished (a failed first publication).
// The published ones stay in the map: a new accumulator of the same name
// would collide with the one still registered, and later merges would fail.
void PublishAll(PublishedAccumulatorMap* map);

}  // namespace Quillet::PerfCounter
