/*
 * Declares objects that form a chain of ownership: the profiler holds the registry, and the
 * registry holds the queries through counted references. The way back from a query to its registry
 * is a plain pointer, which the registry clears when it is destroyed. Clients get references to
 * the registry and the queries and call them through the generated interfaces, while locking and
 * identity come from the KvxMoMutexed base.
 */
#pragma once
// The profiler managed objects: the profiler that reports the statistics as
// text, the registry of performance counters that creates queries, and the
// queries. Queries that clients create expire when left unused.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/kvx/kvx.profiler.h"
#include "kvx/common/KvxMoBase.h"
#include "kvx/common/KvxScheduler.h"
#include "quillet/main/perfCounter/Query.h"
#include "quillet/main/perfCounter/Registry.h"

namespace Quillet::PerfCounter {
class LwStatsBuilderImpl;
}

class MoProfilerRegistry;

// Statistics of every bound managed object, by class.
class ManagedObjectMapper {
  public:
    void Collect(Quillet::PerfCounter::LwStatsBuilderImpl& builder);

  private:
    // Poses as a stats builder so that an object's PublishStats can write into plain sums. Pushed
    // names are ignored, so a value is recognised by its own name alone, at whatever level it was
    // published.
    struct Stats final : Quillet::PerfCounter::LwStatsBuilder {
        void PushName(const std::string&) override {}
        void PopName() override {}
        void SetValue(const std::string& name, int64_t value) override;
        int64_t instances = 0;
        int64_t journalEntries = 0, entryVersions = 0, journalSize = 0, overflows = 0;
        int64_t versionMappings = 0, versionsSize = 0, versionOverflows = 0;
        std::map<std::string, int64_t> cacheSize;
    };
    std::map<std::string, Stats> _classes;
    size_t _visited = 0;
};

class MoProfilerQuery final : public Kvx::Profiler::Query, public KvxMoMutexed {
  public:
    MoProfilerQuery(const std::string& key, MoProfilerRegistry* registry,
                    Quillet::PerfCounter::Query* filter,
                    Kvx::Profiler::Query_::Info* info);

    const Ostik::Type* GetType() const override {
        return Kvx::Profiler::Query::_GetStaticType();
    }
    // The interface base and KvxMoMutexed meet in this class; the qualified call selects the
    // implementation in KvxMoMutexed and does not recurse into this override.
    Ostik::MoRef* GetMoRef() const override { return KvxMoMutexed::GetMoRef(); }
    void NotifyDestroyed() override { KvxMoMutexed::NotifyDestroyed(); }

    void GetInfo(Quillet::Ref<Kvx::Profiler::Query_::Info>& result) override;
    void Execute(
        Quillet::Ref<Ostik::DataArray<Kvx::Profiler::QueryResult>>& result) override;
    void DestroyQuery() override;
    // The registry goes: the query no longer reaches it.
    void Detach();

  private:
    Quillet::Ref<MoProfilerRegistry> GetRegistry();

    // Not counted: the registry holds its queries.
    std::mutex _registryLock;
    // Null after Detach. It has its own mutex instead of the object's reader-writer lock, so
    // GetRegistry can be called before that lock is taken; read it through GetRegistry only.
    MoProfilerRegistry* _registry;
    Quillet::Ref<Quillet::PerfCounter::Query> _filter;
    Quillet::Ref<Kvx::Profiler::Query_::Info> _info;
};

class MoProfilerRegistry final : public Kvx::Profiler::Registry, public KvxMoMutexed {
  public:
    // Queries not used for this long are destroyed.
    static constexpr int64_t kQueryIdleLifetimeUs = 600'000'000;
    // Expiry is noticed only when a sweep runs, so an unused query lives from 600 s to about 660
    // s, not exactly its lifetime.
    static constexpr int64_t kQuerySweepUs = 60'000'000;
    // Longer patterns are refused before they are compiled.
    static constexpr size_t kMaxRegexBytes = 1024;

    explicit MoProfilerRegistry(Quillet::PerfCounter::Registry* counters);

    const Ostik::Type* GetType() const override {
        return Kvx::Profiler::Registry::_GetStaticType();
    }
    Ostik::MoRef* GetMoRef() const override { return KvxMoMutexed::GetMoRef(); }
    void NotifyDestroyed() override { KvxMoMutexed::NotifyDestroyed(); }

    void GetQuery(Quillet::Ref<Ostik::DataArray<Ostik::MoRef>>& result) override;
    void EnumeratePath(const std::string& path,
                       Quillet::Ref<Ostik::Array<std::string>>& result) override;
    void CreateNamesQuery(Ostik::Array<std::string>* names,
                          Quillet::Ref<Ostik::MoRef>& result) override;
    void CreateRegexQuery(const std::string& regex, bool caseSensitive,
                          Quillet::Ref<Ostik::MoRef>& result) override;
    void ClearAll() override;

    // A query was used: its idle time starts again.
    void Touch(MoProfilerQuery* query);
    void Remove(MoProfilerQuery* query);
    // Destroys the queries idle for longer than their lifetime.
    void ExpireIdle();
    size_t GetQueryCount();

  protected:
    ~MoProfilerRegistry() override;

  private:
    // Needs the registry's lock held exclusively. Returns the reference for the client and the
    // generated key, which the creation methods put in their log line.
    void Add(const char* kind, Quillet::PerfCounter::Query* filter,
             Kvx::Profiler::Query_::Info* info, Quillet::Ref<Ostik::MoRef>& result,
             std::string& key);
    void ScheduleSweep();

    Quillet::Ref<Quillet::PerfCounter::Registry> _counters;
    struct Entry {
        Quillet::Ref<MoProfilerQuery> query;
        // In microseconds of the scheduler's clock; ExpireIdle compares it with the same clock.
        int64_t lastUsedUs;
    };
    std::vector<Entry> _queries;
    // Not lowered when a query goes, so a destroyed query's key is not given out again until the
    // 32 bits wrap.
    uint32_t _counter = 0;
    // Set while a sweep is pending and null when the table has been found empty; Add relies on
    // this to keep a single timer.
    std::shared_ptr<KvxScheduler::Timer> _sweep;
};

class MoProfiler : public Kvx::Profiler::Profiler, public KvxMoMutexed {
  public:
    MoProfiler(const std::string& key, Quillet::PerfCounter::Registry* counters);

    const Ostik::Type* GetType() const override {
        return Kvx::Profiler::Profiler::_GetStaticType();
    }
    Ostik::MoRef* GetMoRef() const override { return KvxMoMutexed::GetMoRef(); }
    void NotifyDestroyed() override { KvxMoMutexed::NotifyDestroyed(); }

    void GetPerfCounterRegistry(Quillet::Ref<Ostik::MoRef>& result) override;
    // The agent's profiler implements these.
    void EnableCollection(Ostik::DataArray<Ostik::MoRef>* objects) override;
    void DisableCollection(Ostik::DataArray<Ostik::MoRef>* objects) override;
    std::string GetKvxaObjectScores(Ostik::MoRef* host) override;
    std::string GetObjectScores() override;
    std::string GetRefTrackerScores() override { return std::string(); }
    std::string GetHeapInformation() override;

    // The statistics collector.
    virtual void CollectStats(Quillet::PerfCounter::LwStatsBuilderImpl& builder);
    // The pointer is not counted: it is good only as long as the profiler lives, unless the caller
    // makes its own reference.
    MoProfilerRegistry* GetRegistry() { return _registry.GetPtr(); }

  protected:
    ~MoProfiler() override;

  private:
    Quillet::Ref<MoProfilerRegistry> _registry;
};
