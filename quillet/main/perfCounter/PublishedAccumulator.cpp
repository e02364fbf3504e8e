/*
 * Lets threads share accumulators by name and feeds their values to the counter registry. A map
 * entry is made on first request or first merge and is then registered; the registry reads it back
 * through the publisher form of GetValues. While published, wrapper and registry hold references
 * to each other through the registration, so dropping the map's reference alone frees nothing:
 * Unpublish has to break the ring.
 */
#include "quillet/main/perfCounter/PublishedAccumulator.h"

#include <atomic>
#include <utility>
#include <vector>

#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::PerfCounter {

namespace {

Service::Logger* Log() { return Service::GetDefaultLogger(); }

}  // namespace

PublishedAccumulator::PublishedAccumulator(LwAccumulator* accumulator)
    : _accumulator(accumulator) {
    // Taken once, here, so the wrapped accumulator must already have its name;
    // GetPublishedAccumulator calls SetName before wrapping.
    _name = accumulator->GetName();
    System::GetSystemFactory()->CreateMutex(_mutex);
}

PublishedAccumulator::~PublishedAccumulator() = default;

void PublishedAccumulator::Add(int64_t value) {
    System::Locker hold(*_mutex);
    _accumulator->Add(value);
}

void PublishedAccumulator::GetValues(ValueList& out) {
    System::Locker hold(*_mutex);
    _accumulator->GetValues(out);
}

void PublishedAccumulator::Merge(LwAccumulator* other) {
    System::Locker hold(*_mutex);
    _accumulator->Merge(other);
}

void PublishedAccumulator::GetValues(const MetadataList& metadata, ValuePairList& out) {
    ValueList values;
    {
        // The values are copied out under the mutex and matched by name after its release, so a
        // long request does not hold up Add.
        System::Locker hold(*_mutex);
        _accumulator->GetValues(values);
    }
    out.clear();
    for (const Ref<Metadata>& requested : metadata) {
        // Starts as (false, -1) and is pushed even without a match, which keeps out index for
        // index with metadata: asked for /a and /b when only /b = 7 is reported, out becomes
        // (false, -1), (true, 7).
        ValuePair pair;
        for (const ValueEntry& entry : values) {
            if (entry.metadata->GetName() == requested->GetName()) {
                pair = ValuePair{entry.valid, entry.value};
                break;
            }
        }
        out.push_back(pair);
    }
}

void Publish(PublishedAccumulator* accumulator, Registry* registry) {
    if (accumulator->_registration) throw InvalidStateException();
    ValueList values;
    // Locks and releases the accumulator's mutex before RegisterGroup takes the registry's lock,
    // which keeps the lock order. The names reported now are the ones registered; a name that
    // first appears later is not added.
    accumulator->GetValues(values);
    MetadataList metadata;
    for (const ValueEntry& entry : values) metadata.push_back(entry.metadata);
    registry->RegisterGroup(metadata, accumulator, accumulator->_registration);
}

void Unpublish(PublishedAccumulator* accumulator) {
    if (!accumulator->_registration) throw InvalidStateException();
    // Moved out first, so the accumulator counts as unpublished even if Unregister throws, and the
    // local keeps the registration alive during the call.
    Ref<RegistryItem> registration = std::move(accumulator->_registration);
    registration->Unregister();
}

bool IsPublished(PublishedAccumulator* accumulator) {
    return static_cast<bool>(accumulator->_registration);
}

// ---- the map ----

PublishedAccumulatorMap::PublishedAccumulatorMap(Registry* registry)
    : _entries(1), _registry(registry) {
    _entries.max_load_factor(1.0f);
}

namespace {
std::atomic<PublishedAccumulatorMap*> g_map{nullptr};
}

PublishedAccumulatorMap* GetPublishedAccumulatorMap() {
    PublishedAccumulatorMap* map = g_map.load(std::memory_order_acquire);
    if (map) return map;
    Ref<PublishedAccumulatorMap> created(new PublishedAccumulatorMap(GetRegistry()));
    PublishedAccumulatorMap* expected = nullptr;
    if (g_map.compare_exchange_strong(expected, created.GetPtr(), std::memory_order_acq_rel)) {
        return created.Release();  // the process keeps this reference
    }
    return expected;
}

Ref<PublishedAccumulator> GetPublishedAccumulator(PublishedAccumulatorMap* map,
                                                  const std::string& name, FactoryBase& factory) {
    System::Locker hold(map->_mutex);
    // operator[] inserts an empty entry before the factory runs. If Create throws, that entry
    // stays and the next request fills it, so code walking the map must expect empty references.
    Ref<PublishedAccumulator>& slot = map->_entries[name];
    if (!slot) {
        Ref<LwAccumulator> accumulator;
        factory.Create(accumulator);
        accumulator->SetName(name);
        slot = new PublishedAccumulator(accumulator.GetPtr());
        try {
            Publish(slot.GetPtr(), map->_registry.GetPtr());
        } catch (const Exception& e) {
            QUILLET_LOG(Log(), Service::Level::Warning, "While publishing ctr %1: %2", name, e);
        }
    }
    return slot;
}

void RemovePublishedAccumulator(PublishedAccumulatorMap* map, const std::string& name) {
    // Declared before the lock, so this reference is released only after the map's mutex.
    Ref<PublishedAccumulator> removed;
    System::Locker hold(map->_mutex);
    auto it = map->_entries.find(name);
    if (it == map->_entries.end()) return;
    removed = std::move(it->second);
    map->_entries.erase(it);
    if (!removed) return;
    try {
        // Runs under the map's mutex, so the map cannot publish a new accumulator of this name
        // while the old one is registered. An unpublished entry makes Unpublish throw; the name is
        // gone from the map either way.
        Unpublish(removed.GetPtr());
    } catch (const Exception& e) {
        QUILLET_LOG(Log(), Service::Level::Warning, "While un-publishing ctr %1: %2", name, e);
    }
}

void MergeStats(PublishedAccumulatorMap* map, LwStatsBuilderImpl& builder) {
    System::Locker hold(map->_mutex);
    for (const auto& [name, accumulator] : builder.GetAccumulators()) {
        try {
            Ref<PublishedAccumulator>& slot = map->_entries[name];
            if (slot) {
                slot->Merge(accumulator.GetPtr());
                continue;
            }
            slot = new PublishedAccumulator(accumulator.GetPtr());
            // If this throws, the slot stays filled: later merges still reach it and PublishAll
            // can register it. The loop goes on with the next name.
            Publish(slot.GetPtr(), map->_registry.GetPtr());
        } catch (const Exception& e) {
            QUILLET_LOG(Log(), Service::Level::Warning, "While merging %1: %2", name, e);
        }
    }
}

void UnpublishAll(PublishedAccumulatorMap* map) {
    std::vector<std::pair<std::string, Ref<PublishedAccumulator>>> taken;
    {
        System::Locker hold(map->_mutex);
        taken.reserve(map->_entries.size());
        // Only this hand-over needs the map's mutex; the registry work below runs without it.
        for (auto& entry : map->_entries) taken.emplace_back(entry.first, std::move(entry.second));
        map->_entries.clear();
    }
    for (auto& [name, accumulator] : taken) {
        if (!accumulator) continue;
        try {
            Unpublish(accumulator.GetPtr());
        } catch (const Exception& e) {
            QUILLET_LOG(Log(), Service::Level::Warning, "While un-publishing ctr %1: %2", name, e);
        }
        accumulator = nullptr;
    }
}

void PublishAll(PublishedAccumulatorMap* map) {
    System::Locker hold(map->_mutex);
    for (auto& [name, accumulator] : map->_entries) {
        // Publish throws for an accumulator that already has a registration, so those are passed
        // over.
        if (!accumulator || IsPublished(accumulator.GetPtr())) continue;
        try {
            Publish(accumulator.GetPtr(), map->_registry.GetPtr());
        } catch (const Exception& e) {
            QUILLET_LOG(Log(), Service::Level::Warning, "While publishing ctr %1: %2", name, e);
        }
    }
}

}  // namespace Quillet::PerfCounter
