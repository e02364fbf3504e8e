/*
 * Checks the profiler's queries against a small counter registry with two gauges of fixed value. A
 * test asks the profiler's registry for a query, gets a reference, and looks the query up again
 * through KvxOstik before using it, so a destroyed or expired query shows as null. Time comes from
 * the scheduler of the shared fixture and moves only when a test advances it. The profiler and its
 * registry must be registered before the tests use them and are unregistered afterwards.
 */
#include <gtest/gtest.h>

#include "kvx/common/KvxMoProfiler.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/test/LroTestEnv.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"

namespace {

using Quillet::Ref;

class FixedSource final : public Quillet::PerfCounter::ValueSource,
                          public Quillet::ObjectImpl {
  public:
    explicit FixedSource(bool valid) : _valid(valid) {}
    Quillet::PerfCounter::ValuePair GetValue(Quillet::PerfCounter::Metadata*) override {
        // The number is 42 even when the pair is marked invalid, so a query that ignored the flag
        // would return 42 for "/lro/unknown" and be noticed.
        return {_valid, 42};
    }

  private:
    bool _valid;
};

class KvxProfilerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Quillet::PerfCounter::CreateRegistry(counters);
        for (auto [name, valid] :
             {std::pair{"/lro/running", true}, {"/lro/unknown", false}}) {
            Ref<Quillet::PerfCounter::Metadata> metadata(
                new Quillet::PerfCounter::Metadata(
                    name, Quillet::PerfCounter::Metadata::KindGauge));
            Ref<Quillet::PerfCounter::RegistryItem> item;
            counters->RegisterSingle(metadata.GetPtr(), new FixedSource(valid), item);
            items.push_back(item);
        }
        profiler = new MoProfiler("ha-profiler", counters.GetPtr());
        KvxOstik::RegisterManagedObject(profiler.GetPtr());
        KvxOstik::RegisterManagedObject(profiler->GetRegistry());
    }
    void TearDown() override {
        // Unregistered in the reverse order of SetUp, while the profiler still holds its registry.
        KvxOstik::UnregisterManagedObject(profiler->GetRegistry());
        KvxOstik::UnregisterManagedObject(profiler.GetPtr());
    }

    // Declared first and so destroyed last: the scheduler outlives the profiler and the counters.
    KvxTest::LroFixture fixture;
    Ref<Quillet::PerfCounter::Registry> counters;
    std::vector<Ref<Quillet::PerfCounter::RegistryItem>> items;
    Ref<MoProfiler> profiler;
};

// The returned pointer owns nothing, as the local reference ends with the function. It may be used
// only while the query stays registered, so tests look it up anew each time.
MoProfilerQuery* Query(Ostik::MoRef* reference) {
    Ref<Ostik::ManagedObject> object;
    if (!KvxOstik::FindManagedObject(reference, object)) return nullptr;
    return dynamic_cast<MoProfilerQuery*>(object.GetPtr());
}

TEST_F(KvxProfilerTest, QueriesAreKeyedAndReturnCounterValues) {
    MoProfilerRegistry* registry = profiler->GetRegistry();
    Ref<Ostik::MoRef> regex, names;
    registry->CreateRegexQuery("/lro/.*", true, regex);
    Ref<Ostik::Array<std::string>> list(new Ostik::Array<std::string>({"/lro/unknown"}));
    registry->CreateNamesQuery(list.GetPtr(), names);
    // One running number serves both kinds of query, hence 0 for the first and 1 for the second.
    EXPECT_EQ(regex->GetId(), "internal-profiler-query-regex0");
    EXPECT_EQ(names->GetId(), "internal-profiler-query-names1");

    Ref<Ostik::DataArray<Kvx::Profiler::QueryResult>> results;
    ASSERT_TRUE(Query(regex.GetPtr()));
    Query(regex.GetPtr())->Execute(results);
    ASSERT_EQ(results->elements.size(), 2u);
    auto* running =
        static_cast<Kvx::Profiler::QueryResult*>(results->elements[0].GetPtr());
    auto* unknown =
        static_cast<Kvx::Profiler::QueryResult*>(results->elements[1].GetPtr());
    EXPECT_EQ(running->metadata->name, "/lro/running");
    EXPECT_EQ(running->metadata->type, Kvx::Profiler::CounterType::gauge64);
    EXPECT_EQ(running->value.GetValueOr(-1), 42);
    // An invalid counter still gets its entry in the results, but with the value left unset.
    EXPECT_FALSE(unknown->value.IsSet());

    Query(names.GetPtr())->DestroyQuery();
    EXPECT_FALSE(Query(names.GetPtr()));
    // Destroying a query removes it both from the lookup and from the registry's count, leaving
    // the regex query.
    EXPECT_EQ(registry->GetQueryCount(), 1u);
    EXPECT_EQ(profiler->GetRefTrackerScores(), "");
    EXPECT_NE(profiler->GetObjectScores().find("InstanceCount"), std::string::npos);
}

TEST_F(KvxProfilerTest, ClientQueriesExpireWhenUnusedAndLongPatternsAreRefused) {
    MoProfilerRegistry* registry = profiler->GetRegistry();
    Ref<Ostik::MoRef> used, idle;
    registry->CreateRegexQuery("/lro/.*", false, used);
    registry->CreateRegexQuery("/none", false, idle);
    Ref<Ostik::DataArray<Kvx::Profiler::QueryResult>> results;
    // The times are microseconds. The first query is used at 540 s. At 660 s it has been idle for
    // 120 s and lives, while the other, unused since its creation, is gone. At 1260 s the first
    // has been idle for 720 s and is gone too.
    fixture.scheduler.Advance(540'000'000);
    Query(used.GetPtr())->Execute(results);
    fixture.scheduler.Advance(120'000'000);
    EXPECT_TRUE(Query(used.GetPtr()));
    EXPECT_FALSE(Query(idle.GetPtr()));
    fixture.scheduler.Advance(600'000'000);
    EXPECT_FALSE(Query(used.GetPtr()));
    EXPECT_EQ(registry->GetQueryCount(), 0u);

    Ref<Ostik::MoRef> refused;
    EXPECT_THROW(registry->CreateRegexQuery(std::string(2000, 'a'), true, refused),
                 Ostik::Fault::InvalidArgument::Exception);
    // The refusal comes without leaving a half-made query in the count.
    EXPECT_EQ(registry->GetQueryCount(), 0u);
}

}  // namespace
