/*
 * Builds text reports on managed objects, sessions and the system, and serves performance counter
 * queries as managed objects of their own. Both creation methods of the registry go through one
 * helper that names, registers and stores the query, and a timer later sweeps out the idle ones. A
 * query reports its use back to the registry, which restarts its idle time. The registry's lock
 * guards the table of queries; a query does not hold its own lock while it calls into the
 * registry.
 */
#include "kvx/common/KvxMoProfiler.h"

#include <algorithm>

#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxLroList.h"
#include "kvx/common/KvxOstik.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/main/perfCounter/PublishedAccumulator.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Logger.h"
#include "quillet/system/RWLock.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/Writer.h"

using Quillet::Ref;
using Quillet::PerfCounter::LwStatsBuilderImpl;
namespace Level = Quillet::Service::Level;

namespace {

Quillet::Service::Logger* Log() {
    return KvxLog::Common();
}

std::string Dump(LwStatsBuilderImpl& builder) {
    Ref<Quillet::StringWriterImpl> writer(new Quillet::StringWriterImpl);
    Quillet::PerfCounter::DumpStats(builder, *writer);
    return writer->GetString();
}

// Pushes a level onto the builder's names and pops it when the block ends, also by an exception,
// so the nesting of blocks is the nesting of the report. The builder must outlive the scope.
class Scope {
  public:
    Scope(LwStatsBuilderImpl& builder, const std::string& name) : _builder(builder) {
        _builder.PushName(name);
    }
    Scope(LwStatsBuilderImpl& builder, const std::string& key, const std::string& value)
        : _builder(builder) {
        _builder.PushNameValue(key, value);
    }
    ~Scope() { _builder.PopName(); }

  private:
    LwStatsBuilderImpl& _builder;
};

}  // namespace

// ---- managed-object statistics ----

void ManagedObjectMapper::Stats::SetValue(const std::string& name, int64_t value) {
    // A leading '#' marks the cache size of a property: "#name" with 64 adds 64 to
    // cacheSize["name"]. Values are added, not assigned, because the objects of a class share one
    // Stats: journal sizes of 100 and 50 give 150. Other names are dropped.
    if (!name.empty() && name[0] == '#')
        cacheSize[name.substr(1)] += value;
    else if (name == "NumJournalEntries")
        journalEntries += value;
    else if (name == "TotalEntryVersions")
        entryVersions += value;
    else if (name == "TotalSize")
        journalSize += value;
    else if (name == "Overflows")
        overflows += value;
    else if (name == "ERPVersionMappingCount")
        versionMappings += value;
    else if (name == "ERPVersionsSize")
        versionsSize += value;
    else if (name == "ERPOverflows")
        versionOverflows += value;
}

// Works in three passes: count the objects under the table's lock, let the queued ones publish
// their figures, then write a section for each class and the totals. The counts live in the
// mapper, so a second call on the same instance would add to the first.
void ManagedObjectMapper::Collect(LwStatsBuilderImpl& builder) {
    std::vector<std::pair<Ref<Ostik::PropertyProviderMixin>, Stats*>> queued;
    // Objects are not called while the table is locked.
    Ostik::MoRefStripedHashMap::Get().ForEachObject([&](Quillet::Object* object) {
        ++_visited;
        std::string name = Quillet::TypeName(typeid(*object));
        if (!name.empty() && name[0] == '*') name.erase(0, 1);
        Stats& stats = _classes[name];
        ++stats.instances;
        // An object without the property provider still counts as an instance but is not asked for
        // figures. The counted reference keeps the others alive until their PublishStats call, and
        // the Stats pointer stays valid because std::map does not move its elements when later
        // classes are inserted.
        if (auto* mixin = dynamic_cast<Ostik::PropertyProviderMixin*>(object))
            queued.emplace_back(Ref<Ostik::PropertyProviderMixin>(mixin), &stats);
    });
    for (auto& [object, stats] : queued) object->PublishStats(*stats);

    int64_t entries = 0, overflows = 0, versions = 0, size = 0;
    int64_t mappings = 0, versionsSize = 0, versionOverflows = 0;
    for (auto& [name, stats] : _classes) {
        std::string shown = name.rfind("class ", 0) == 0 ? name.substr(6) : name;
        Scope cls(builder, "Class", shown);
        builder.AddCount("InstanceCount", stats.instances);
        {
            Scope journal(builder, "PropJournalStats");
            builder.AddCount("JournalEntriesCount", stats.journalEntries);
            builder.AddCount("JournalEntryVersionsCount", stats.entryVersions);
            builder.AddCount("JournalSize", stats.journalSize);
            builder.AddCount("Overflows", stats.overflows);
        }
        {
            Scope mixin(builder, "ERProviderMixin");
            builder.AddCount("VersionMappingCount", stats.versionMappings);
            builder.AddCount("VersionsSize", stats.versionsSize);
            builder.AddCount("Overflows", stats.versionOverflows);
        }
        for (auto& [property, bytes] : stats.cacheSize) {
            Scope prop(builder, "Property", property);
            builder.AddCount("TotalCacheSize", bytes);
        }
        entries += stats.journalEntries;
        overflows += stats.overflows;
        versions += stats.entryVersions;
        size += stats.journalSize;
        mappings += stats.versionMappings;
        versionsSize += stats.versionsSize;
        versionOverflows += stats.versionOverflows;
    }
    // EntryCount is the number of objects visited, while TotalCount below is the number of
    // classes: five objects of two classes give 5 and 2.
    builder.AddCount("EntryCount", static_cast<int64_t>(_visited));
    {
        Scope journal(builder, "PropJournalStats");
        builder.AddCount("TotalCount", static_cast<int64_t>(_classes.size()));
        builder.AddCount("TotalJournalEntriesCount", entries);
        builder.AddCount("TotalOverflows", overflows);
        builder.AddCount("TotalJournalEntryVersionsCount", versions);
        builder.AddCount("TotalJournalSize", size);
    }
    Scope mixin(builder, "ERProviderMixin");
    builder.AddCount("TotalVersionMappingCount", mappings);
    builder.AddCount("TotalVersionsSize", versionsSize);
    builder.AddCount("TotalOverflows", versionOverflows);
}

// ---- queries ----

MoProfilerQuery::MoProfilerQuery(const std::string& key, MoProfilerRegistry* registry,
                                 Quillet::PerfCounter::Query* filter,
                                 Kvx::Profiler::Query_::Info* info)
    : KvxMoMutexed(key, KvxMoBase_IsPropCacheEnabled()),
      _registry(registry),
      _filter(filter),
      _info(info) {}

// Makes the counted reference under the same lock in which Detach clears the pointer. After Detach
// the result is null, and the callers then skip Touch or Remove.
Ref<MoProfilerRegistry> MoProfilerQuery::GetRegistry() {
    std::lock_guard lock(_registryLock);
    return Ref<MoProfilerRegistry>(_registry);
}

void MoProfilerQuery::Detach() {
    std::lock_guard lock(_registryLock);
    _registry = nullptr;
}

void MoProfilerQuery::GetInfo(Ref<Kvx::Profiler::Query_::Info>& result) {
    if (Ref<MoProfilerRegistry> registry = GetRegistry()) registry->Touch(this);
    Quillet::System::ReadLocker lock(*this);
    result = _info;
}

void MoProfilerQuery::Execute(Ref<Ostik::DataArray<Kvx::Profiler::QueryResult>>& result) {
    if (Ref<MoProfilerRegistry> registry = GetRegistry()) registry->Touch(this);
    Quillet::System::ReadLocker lock(*this);
    Quillet::PerfCounter::QueryResultMap found;
    _filter->Execute(found);
    QUILLET_LOG(Log(), Level::Verbose, "Executed query with %1 results", found.size());
    result = new Ostik::DataArray<Kvx::Profiler::QueryResult>(
        Ostik::GetType<Kvx::Profiler::QueryResult>());
    for (auto& [name, counter] : found) {
        Ref<Kvx::Profiler::Metadata> metadata(new Kvx::Profiler::Metadata);
        metadata->name = name;
        // Metadata may be missing. The type is then gauge64, as for kinds other than a counter,
        // and neither limit is assigned. Optional 0 supplies the minimum and optional 1 the
        // maximum.
        Quillet::PerfCounter::Metadata* source = counter->GetMetadata();
        metadata->type =
            source && source->GetKind() == Quillet::PerfCounter::Metadata::KindCounter
                ? Kvx::Profiler::CounterType::counter64
                : Kvx::Profiler::CounterType::gauge64;
        if (source && source->GetOptional(0).isSet)
            metadata->minValue = source->GetOptional(0).value;
        if (source && source->GetOptional(1).isSet)
            metadata->maxValue = source->GetOptional(1).value;
        Ref<Kvx::Profiler::QueryResult> entry(new Kvx::Profiler::QueryResult);
        entry->metadata = metadata;
        if (counter->IsValid()) entry->value = counter->GetValue();
        result->Append(entry.GetPtr());
    }
}

// Taking the lock exclusively waits for GetInfo and Execute calls that hold it shared. It is
// released before Remove takes the registry's lock. On a second call Remove finds no entry and
// unregisters nothing.
void MoProfilerQuery::DestroyQuery() {
    {
        Quillet::System::WriteLocker lock(*this);
        QUILLET_LOG(Log(), Level::Verbose, "Destroy query");
    }
    if (Ref<MoProfilerRegistry> registry = GetRegistry()) registry->Remove(this);
}

// ---- registry ----

MoProfilerRegistry::MoProfilerRegistry(Quillet::PerfCounter::Registry* counters)
    : KvxMoMutexed("internal-profiler-registry", KvxMoBase_IsPropCacheEnabled()),
      _counters(counters) {}

// Clients can still hold references to the queries, so each is detached first; otherwise its
// uncounted pointer would refer to a registry that is gone.
MoProfilerRegistry::~MoProfilerRegistry() {
    for (Entry& entry : _queries) {
        entry.query->Detach();
        KvxOstik::UnregisterManagedObject(entry.query.GetPtr());
    }
}

void MoProfilerRegistry::GetQuery(Ref<Ostik::DataArray<Ostik::MoRef>>& result) {
    Quillet::System::ReadLocker lock(*this);
    result = new Ostik::DataArray<Ostik::MoRef>(Ostik::GetType<Ostik::MoRef>());
    for (Entry& entry : _queries) result->Append(entry.query->GetMoRef());
}

void MoProfilerRegistry::EnumeratePath(const std::string& path,
                                       Ref<Ostik::Array<std::string>>& result) {
    Quillet::System::ReadLocker lock(*this);
    std::vector<std::string> names;
    _counters->List(path, names);
    result = new Ostik::Array<std::string>;
    for (std::string& name : names) result->elements.push_back(std::move(name));
}

// The caller must hold the registry's lock exclusively, since the counter, the table and the sweep
// timer change here. One counter serves both kinds: a first regex query gets the key
// "internal-profiler-query-regex0", and a names query after it "internal-profiler-query-names1".
void MoProfilerRegistry::Add(const char* kind, Quillet::PerfCounter::Query* filter,
                             Kvx::Profiler::Query_::Info* info, Ref<Ostik::MoRef>& result,
                             std::string& key) {
    key = "internal-profiler-query-" + std::string(kind) + std::to_string(_counter++);
    Ref<MoProfilerQuery> query(new MoProfilerQuery(key, this, filter, info));
    KvxOstik::RegisterManagedObject(query.GetPtr(), key);
    _queries.push_back({query, KvxScheduler_Get().NowUs()});
    result = query->GetMoRef();
    if (!_sweep) ScheduleSweep();
}

void MoProfilerRegistry::CreateRegexQuery(const std::string& regex, bool caseSensitive,
                                          Ref<Ostik::MoRef>& result) {
    if (regex.size() > kMaxRegexBytes) {
        throw Ostik::Fault::InvalidArgument::Exception(
            Quillet::Optional<std::string>(std::string("regex")));
    }
    Quillet::System::WriteLocker lock(*this);
    Ref<Quillet::PerfCounter::Query> filter;
    _counters->CreateRegexQuery(regex, caseSensitive, filter);
    Ref<Kvx::Profiler::Query_::RegexInfo> info(new Kvx::Profiler::Query_::RegexInfo);
    info->regex = regex;
    info->caseSensitive = caseSensitive;
    std::string key;
    Add("regex", filter.GetPtr(), info.GetPtr(), result, key);
    QUILLET_LOG(Log(), Level::Verbose,
                "CreateRegexQuery created query '%1' with regex='%2' caseSensitive='%3'",
                key, regex, caseSensitive);
}

void MoProfilerRegistry::CreateNamesQuery(Ostik::Array<std::string>* names,
                                          Ref<Ostik::MoRef>& result) {
    Quillet::System::WriteLocker lock(*this);
    std::vector<std::string> list;
    // A null array is treated as an empty list, and a query is still created and stored for it.
    if (names) list = names->elements;
    Ref<Quillet::PerfCounter::Query> filter;
    _counters->CreateNamesQuery(list, filter);
    Ref<Kvx::Profiler::Query_::NamesInfo> info(new Kvx::Profiler::Query_::NamesInfo);
    for (const std::string& name : list) info->GetNames()->elements.push_back(name);
    std::string key;
    Add("names", filter.GetPtr(), info.GetPtr(), result, key);
    QUILLET_LOG(Log(), Level::Verbose,
                "CreateNamesQuery created query '%1' with %2 names", key, list.size());
}

// Acts on the published accumulators, not on this registry's table: the queries stay in place, and
// the registry's lock is not taken.
void MoProfilerRegistry::ClearAll() {
    Quillet::PerfCounter::UnpublishAll(
        Quillet::PerfCounter::GetPublishedAccumulatorMap());
}

// A query that has already left the table matches no entry, so a late call has no effect. The lock
// is exclusive because the time in the entry is written.
void MoProfilerRegistry::Touch(MoProfilerQuery* query) {
    Quillet::System::WriteLocker lock(*this);
    for (Entry& entry : _queries)
        if (entry.query == query) entry.lastUsedUs = KvxScheduler_Get().NowUs();
}

// Erasing the entry drops the registry's reference, so one is held here until the object is
// unregistered. When DestroyQuery and expiry compete, the side that erases the entry is the one
// that unregisters, so it happens once.
void MoProfilerRegistry::Remove(MoProfilerQuery* query) {
    Ref<MoProfilerQuery> held(query);
    bool found = false;
    {
        Quillet::System::WriteLocker lock(*this);
        auto it = std::find_if(_queries.begin(), _queries.end(),
                               [&](const Entry& e) { return e.query == query; });
        if (it != _queries.end()) {
            _queries.erase(it);
            found = true;
        }
    }
    if (found) KvxOstik::UnregisterManagedObject(query);
}

void MoProfilerRegistry::ExpireIdle() {
    std::vector<Ref<MoProfilerQuery>> expired;
    {
        Quillet::System::WriteLocker lock(*this);
        int64_t now = KvxScheduler_Get().NowUs();
        for (auto it = _queries.begin(); it != _queries.end();) {
            // The limit itself counts as expired. If sweeps run at 60 s, 120 s and so on, a query
            // last used at 30 s has been idle 570 s at the 600 s sweep and stays; at 660 s it has
            // been idle 630 s and goes.
            if (now - it->lastUsedUs >= kQueryIdleLifetimeUs) {
                expired.push_back(it->query);
                it = _queries.erase(it);
            } else {
                ++it;
            }
        }
        // The timer now running is cleared first. When the table is empty no new one is set, and
        // the null _sweep is what makes the next Add start one.
        _sweep.reset();
        if (!_queries.empty()) ScheduleSweep();
    }
    for (Ref<MoProfilerQuery>& query : expired) {
        QUILLET_LOG(Log(), Level::Verbose, "Query %1 expired",
                    query->GetMoRef()->GetId());
        KvxOstik::UnregisterManagedObject(query.GetPtr());
    }
}

// The callback holds a counted reference, so the registry is not destroyed while a sweep is
// pending. Callers hold the lock exclusively because _sweep is assigned here.
void MoProfilerRegistry::ScheduleSweep() {
    Ref<MoProfilerRegistry> self(this);
    _sweep =
        KvxScheduler_Get().ScheduleTimer([self] { self->ExpireIdle(); }, kQuerySweepUs);
}

size_t MoProfilerRegistry::GetQueryCount() {
    Quillet::System::ReadLocker lock(*this);
    return _queries.size();
}

// ---- profiler ----

MoProfiler::MoProfiler(const std::string& key, Quillet::PerfCounter::Registry* counters)
    : KvxMoMutexed(key, KvxMoBase_IsPropCacheEnabled()),
      _registry(new MoProfilerRegistry(counters)) {}

MoProfiler::~MoProfiler() = default;

void MoProfiler::GetPerfCounterRegistry(Ref<Ostik::MoRef>& result) {
    result = _registry->GetMoRef();
}

void MoProfiler::EnableCollection(Ostik::DataArray<Ostik::MoRef>*) {
    throw Ostik::Fault::NotSupported::Exception();
}

void MoProfiler::DisableCollection(Ostik::DataArray<Ostik::MoRef>*) {
    throw Ostik::Fault::NotSupported::Exception();
}

std::string MoProfiler::GetKvxaObjectScores(Ostik::MoRef*) {
    throw Ostik::Fault::NotSupported::Exception();
}

// Without an application object the session and thread pool figures are left out, and the rest is
// still written. The SystemStats scope stays open to the end, so the KvxLroList figures are nested
// in it.
void MoProfiler::CollectStats(LwStatsBuilderImpl& builder) {
    {
        Scope registry(builder, "MoRegistryStats");
        ManagedObjectMapper().Collect(builder);
    }
    Quillet::Service::App* app = Quillet::Service::GetApp();
    if (Quillet::SessionPool* sessions = app ? app->GetSessionPool() : nullptr) {
        Scope session(builder, "SessionStats");
        sessions->GetStats(builder);
    }
    // The heap report ("debug.heapWalkEnabled") records nothing in this system.
    Scope system(builder, "SystemStats");
    if (Quillet::System::ThreadPool* pool = app ? app->GetThreadPool() : nullptr)
        pool->GetStats(builder);
    KvxLroList::ReportStatistics(builder);
}

std::string MoProfiler::GetObjectScores() {
    LwStatsBuilderImpl builder;
    CollectStats(builder);
    return Dump(builder);
}

std::string MoProfiler::GetHeapInformation() {
    // The heap report records nothing in this system.
    LwStatsBuilderImpl builder;
    return Dump(builder);
}
