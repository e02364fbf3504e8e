/*
 * Checks the counters from single accumulators up to registry queries. The first tests need no
 * registry: they feed samples to meters, counters and builders and compare the results with values
 * worked out by hand. The fixture tests create a registry and a published map for each test,
 * publish through the map or register groups directly, and read back by listing or querying. They
 * also cover refused names, registrations that end when their handle is released, and query
 * selections that must follow later changes.
 */
#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quillet/main/perfCounter/PublishedAccumulator.h"
#include "quillet/main/perfCounter/Query.h"
#include "quillet/main/perfCounter/Registry.h"
#include "quillet/main/perfCounter/RegistryImpl.h"
#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Writer.h"

using namespace Quillet;
using namespace Quillet::PerfCounter;

namespace {

// The brace lists in the tests fill these by position, so the field order must stay total,
// numSamples, min, max, mean.
struct MeterValues {
    int64_t total, numSamples, min, max, mean;
};

MeterValues ValuesOf(const LwMeterAccumulator& m) {
    return {m.GetTotal(), m.GetNumSamples(), m.GetMin(), m.GetMax(), m.GetMean()};
}

// The text in what tells the rows of a table apart when a check fails.
void ExpectValues(const MeterValues& got, const MeterValues& want, const std::string& what) {
    EXPECT_EQ(got.total, want.total) << what;
    EXPECT_EQ(got.numSamples, want.numSamples) << what;
    EXPECT_EQ(got.min, want.min) << what;
    EXPECT_EQ(got.max, want.max) << what;
    EXPECT_EQ(got.mean, want.mean) << what;
}

// An empty list gives a meter without samples, which the empty merge cases depend on.
Ref<LwMeterAccumulator> Meter(const std::vector<int64_t>& samples) {
    Ref<LwMeterAccumulator> meter(new LwMeterAccumulator());
    for (int64_t s : samples) meter->Add(s);
    return meter;
}

TEST(LwMeterAccumulator, SamplesAndMerges) {
    struct Case {
        std::vector<int64_t> into, from;
        MeterValues want;
    } cases[] = {
        {{5, 15}, {}, {20, 2, 5, 15, 10}},
        {{3, 4}, {}, {7, 2, 3, 4, 3}},          // mean truncates
        {{-3, -4}, {}, {-7, 2, -4, -3, -3}},    // toward zero
        {{-7}, {}, {-7, 1, -7, -7, -7}},
        {{}, {}, {0, 0, 0, 0, 0}},              // empty into empty: zero extremes
        {{}, {4, 8}, {12, 2, 4, 8, 6}},         // into empty: the other's extremes
        {{5, 9}, {1, 20}, {35, 4, 1, 20, 8}},
        {{5, 9}, {6, 7}, {27, 4, 5, 9, 6}},
        {{5, 9}, {}, {14, 2, 5, 9, 7}},         // an empty meter leaves extremes alone
    };
    // Each row merges, even when from is empty, so the rows with one list also show that an empty
    // meter changes nothing. For {5, 9} <- {1, 20} the total is 14 + 21 = 35 over 4 samples, and
    // the mean 8.75 truncates to 8.
    for (const Case& c : cases) {
        Ref<LwMeterAccumulator> into = Meter(c.into);
        into->Merge(Meter(c.from).GetPtr());
        ExpectValues(ValuesOf(*into), c.want, ::testing::PrintToString(c.into) + " <- " +
                                                  ::testing::PrintToString(c.from));
    }
}

TEST(LwAccumulator, ValueNamesAndMergeOfAnotherClass) {
    Ref<LwMeterAccumulator> meter = Meter({2});
    meter->SetName("/m");
    ValueList values;
    meter->GetValues(values);
    std::vector<std::string> names;
    for (const ValueEntry& v : values) names.push_back(v.metadata->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"/m/total", "/m/numSamples", "/m/min", "/m/max",
                                               "/m/mean"}));
    // Index 2 is /m/min in the order checked just above.
    EXPECT_EQ(values[2].metadata->GetKind(), Metadata::KindGauge);
    EXPECT_FALSE(values[0].metadata->GetOptional(0).isSet);

    Ref<LwCounter> counter(new LwCounter());
    // Merging is refused in both directions, so neither class accepts the other's values.
    EXPECT_THROW(meter->Merge(counter.GetPtr()), TypeMismatchException);
    EXPECT_THROW(counter->Merge(meter.GetPtr()), TypeMismatchException);
    counter->Add(3);
    Ref<LwCounter> other(new LwCounter());
    other->Add(4);
    counter->Merge(other.GetPtr());
    // 3 + 4 = 7 also shows that the refused merge added nothing of the meter's 2 to the counter.
    EXPECT_EQ(counter->GetValue(), 7);
}

TEST(LwStatsBuilder, PathsGroupsAndReuse) {
    LwStatsBuilderImpl builder;
    builder.PushName("A");
    builder.PushNameValue("Id", "7");
    LwAccumulator* meter = builder.SetValue("Latency", 5, MeterFactory());
    EXPECT_EQ(meter->GetName(), "/A/Id='7'/Latency");
    // The same path and name must reach the same accumulator, so the meter now holds 5 and 15:
    // total 20, mean 10.
    EXPECT_EQ(builder.SetValue("Latency", 15, MeterFactory()), meter);
    // The cast is valid because MeterFactory created this accumulator.
    ExpectValues(ValuesOf(*static_cast<LwMeterAccumulator*>(meter)), {20, 2, 5, 15, 10}, "");

    builder.PushGroup();
    EXPECT_EQ(builder.GetPath(), "/");
    builder.PushName("B");
    builder.AddCount("n", 2);
    EXPECT_EQ(builder.GetPath(), "/B/");
    builder.PopGroup();
    EXPECT_EQ(builder.GetPath(), "/A/Id='7'/");
    builder.PopName();
    EXPECT_EQ(builder.GetPath(), "/A/");

    std::string dump;
    StackStringWriter writer(dump);
    // Removes the last segment, so the next count goes to /c in this builder. The dump below must
    // show the 4 of single and not this 1.
    builder.PopName();
    builder.AddCount("c", 1);
    // One accumulator with one value keeps the expected text independent of the unordered map's
    // order.
    LwStatsBuilderImpl single;
    single.AddCount("c", 4);
    DumpStats(single, writer);
    EXPECT_EQ(dump, "/c/total 4\n");

    // The builder's references go here, so meter must not be used after this call.
    ResetStatsBuilder(builder);
    EXPECT_TRUE(builder.GetAccumulators().empty());
    EXPECT_EQ(builder.GetDepth(), 1u);
    EXPECT_EQ(builder.GetPath(), "/");

    // Paths longer and groups deeper than a fresh builder has room for; a
    // segment popped and pushed again is reused with its new name.
    LwStatsBuilderImpl deep;
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) deep.PushName(name);
    deep.PopName();
    deep.PushName("g");
    EXPECT_EQ(deep.GetPath(), "/a/b/c/d/e/g/");
    // Five groups on top of the one already open make six, past the initial four, so the group
    // vector has to grow while the first path is in use.
    for (const char* name : {"1", "2", "3", "4", "5"}) {
        deep.PushGroup();
        deep.PushName(name);
        deep.PushNameValue(name, name);
    }
    EXPECT_EQ(deep.GetPath(), "/5/5='5'/");
    EXPECT_EQ(deep.AddCount("n", 1)->GetName(), "/5/5='5'/n");
    for (int i = 0; i < 5; ++i) deep.PopGroup();
    // The first group's path must survive both the growth and the five groups opened above it.
    EXPECT_EQ(deep.GetPath(), "/a/b/c/d/e/g/");
}

// A registry and map of the test's own.
class Counters : public ::testing::Test {
protected:
    void SetUp() override {
        CreateRegistry(registry);
        map = new PublishedAccumulatorMap(registry.GetPtr());
    }
    // Withdraws what the test published through map. Another map made inside a test is not covered
    // and has to be unpublished there.
    void TearDown() override { UnpublishAll(map.GetPtr()); }

    std::vector<std::string> List(const std::string& path) {
        std::vector<std::string> out;
        // The returned count must agree with the number of names written to the empty vector.
        uint32_t count = registry->List(path, out);
        EXPECT_EQ(count, out.size());
        return out;
    }
    QueryResultMap Run(Query* query, uint32_t expectedCount) {
        // Starts empty because entries already present are kept and counted by Execute.
        QueryResultMap results;
        EXPECT_EQ(query->Execute(results), expectedCount);
        return results;
    }
    static std::vector<std::string> Names(const QueryResultMap& results) {
        std::vector<std::string> names;
        for (const auto& entry : results) names.push_back(entry.first);
        return names;
    }

    // Members are destroyed in reverse order, so the fixture drops its map before its registry.
    Ref<Registry> registry;
    Ref<PublishedAccumulatorMap> map;
};

TEST_F(Counters, AttachNestsAndDetachMergesAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kSamples = 1000;
    // Atomic because the threads report failed checks here; the main thread asserts once after
    // joining them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, since the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([&, t] {
            AttachThreadCounters();
            AttachThreadCounters();
            LwStatsBuilderImpl& builder = GetThreadStatsBuilder(map.GetPtr());
            builder.PushName("T");
            for (int i = 1; i <= kSamples; ++i) {
                // Thread 0 adds 1 to 1000, thread 1 adds 1001 to 2000 and so on, so together the
                // threads add each number from 1 to 4000 once.
                builder.SetValue("lat", t * kSamples + i, MeterFactory());
                builder.AddCount("n", 1);
            }
            DetachThreadCounters();
            // The inner detach keeps the builder for the outer one.
            if (&GetThreadStatsBuilder(map.GetPtr()) != &builder) ++failures;
            DetachThreadCounters();
            // The outer detach has destroyed the builder, so the reference above is dead and a new
            // request must throw.
            try {
                GetThreadStatsBuilder(map.GetPtr());
                ++failures;
            } catch (const InvalidStateException&) {
            }
        });
    }
    // Merging happens in each thread's outer detach, so the totals are complete only after the
    // joins.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    Ref<Query> query;
    registry->CreateRegexQuery("/T/.*", true, query);
    // Five values of the meter lat and one of the counter n.
    QueryResultMap results = Run(query.GetPtr(), 6);
    const int64_t n = kThreads * kSamples;
    EXPECT_EQ(results["/T/n/total"]->GetValue(), n);
    EXPECT_EQ(results["/T/lat/numSamples"]->GetValue(), n);
    // With n = 4000 the total is 4000 * 4001 / 2 = 8002000. The mean of 2000.5 truncates to 2000,
    // as (n + 1) / 2 does.
    EXPECT_EQ(results["/T/lat/total"]->GetValue(), n * (n + 1) / 2);
    EXPECT_EQ(results["/T/lat/min"]->GetValue(), 1);
    EXPECT_EQ(results["/T/lat/max"]->GetValue(), n);
    EXPECT_EQ(results["/T/lat/mean"]->GetValue(), (n + 1) / 2);
}

TEST_F(Counters, ListAndValidation) {
    Ref<PublishedAccumulator> meter = GetPublishedAccumulator(map.GetPtr(), "/A/L", MeterFactory());
    EXPECT_TRUE(IsPublished(meter.GetPtr()));
    // Listing a path that ends in a slash gives its direct children, and a child with values below
    // it keeps its own trailing slash. A full value name lists itself.
    EXPECT_EQ(List("/A/"), (std::vector<std::string>{"/A/L/"}));
    EXPECT_EQ(List("/A/L/"), (std::vector<std::string>{"/A/L/max", "/A/L/mean", "/A/L/min",
                                                       "/A/L/numSamples", "/A/L/total"}));
    EXPECT_EQ(List("/A/L/total"), (std::vector<std::string>{"/A/L/total"}));
    EXPECT_TRUE(List("/A/L/none").empty());
    EXPECT_TRUE(List("/B/").empty());

    // Bad names carry the name; a refused group leaves nothing behind.
    for (const char* bad : {"A/x", "/A/x/", "/A//x"}) {
        Ref<RegistryItem> item;
        // The valid name comes first, so a group registered halfway would leave /G/ok behind for
        // the listing of /G/ below to find.
        MetadataList group{Ref<Metadata>(new Metadata("/G/ok", 0)), Ref<Metadata>(new Metadata(bad, 0))};
        try {
            registry->RegisterGroup(group, meter.GetPtr(), item);
            ADD_FAILURE() << bad;
        } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(e.what(), bad);
        }
        EXPECT_FALSE(item);
    }
    Ref<RegistryItem> item;
    // Here the clash is inside one group, with nothing registered under that name before.
    MetadataList twice{Ref<Metadata>(new Metadata("/G/a", 0)), Ref<Metadata>(new Metadata("/G/a", 0))};
    EXPECT_THROW(registry->RegisterGroup(twice, meter.GetPtr(), item), AlreadyExistsException);
    EXPECT_TRUE(List("/G/").empty());

    // The same name from another map is refused and the accumulator stays unpublished.
    Ref<PublishedAccumulatorMap> other(new PublishedAccumulatorMap(registry.GetPtr()));
    Ref<PublishedAccumulator> clash = GetPublishedAccumulator(other.GetPtr(), "/A/L", MeterFactory());
    ASSERT_TRUE(clash);
    EXPECT_FALSE(IsPublished(clash.GetPtr()));
    // An accumulator that is not published cannot be unpublished, and one that is published cannot
    // be published again.
    EXPECT_THROW(Unpublish(clash.GetPtr()), InvalidStateException);
    EXPECT_THROW(Publish(meter.GetPtr(), registry.GetPtr()), InvalidStateException);

    // Frees the name /A/L for the other map; meter is still held by this test, so its state can be
    // checked.
    RemovePublishedAccumulator(map.GetPtr(), "/A/L");
    EXPECT_FALSE(IsPublished(meter.GetPtr()));
    EXPECT_TRUE(List("/A/").empty());

    // Publishing what is pending: the refused one, now that its name is
    // free; one already published stays so and stays the map's.
    Ref<PublishedAccumulator> kept = GetPublishedAccumulator(other.GetPtr(), "/A/K", MeterFactory());
    PublishAll(other.GetPtr());
    EXPECT_TRUE(IsPublished(clash.GetPtr()));
    EXPECT_TRUE(IsPublished(kept.GetPtr()));
    EXPECT_EQ(GetPublishedAccumulator(other.GetPtr(), "/A/K", MeterFactory()).GetPtr(), kept.GetPtr());
    EXPECT_EQ(List("/A/"), (std::vector<std::string>{"/A/K/", "/A/L/"}));
    // TearDown unpublishes only the fixture's map, so this one is emptied here.
    UnpublishAll(other.GetPtr());
}

class SingleSource : public ValueSource, public ObjectImpl {
public:
    ValuePair GetValue(Metadata*) override { return {true, 42}; }
};

TEST_F(Counters, ReleasingARegistrationRemovesItsValues) {
    Ref<RegistryItem> item;
    Ref<Metadata> metadata(new Metadata("/S/one", 0));
    Ref<ValueSource> source(new SingleSource());
    registry->RegisterSingle(metadata.GetPtr(), source.GetPtr(), item);
    Ref<Query> query;
    registry->CreateNamesQuery({"/S/one"}, query);
    EXPECT_EQ(Run(query.GetPtr(), 1)["/S/one"]->GetValue(), 42);
    // Dropping the handle ends the registration. The same query object must then find nothing, so
    // it cannot go on using its earlier selection.
    item = nullptr;
    EXPECT_TRUE(List("/S/").empty());
    EXPECT_TRUE(Run(query.GetPtr(), 0).empty());

    auto* impl = dynamic_cast<RegistryImpl*>(registry.GetPtr());
    ASSERT_NE(impl, nullptr);
    try {
        // No group has the id 0, and the message must carry the id that was asked for.
        impl->UnregisterGroup(0);
        ADD_FAILURE();
    } catch (const NotFoundException& e) {
        EXPECT_STREQ(e.what(), "UnregisterGroup: id = 0");
    }
}

// A publisher that counts its calls and answers 10, 20, ... in request order.
class CountingPublisher : public GroupPublisher, public ObjectImpl {
public:
    void GetValues(const MetadataList& metadata, ValuePairList& out) override {
        ++calls;
        // Starts from an empty list, so answer i belongs to request i: two requests get 10 and 20.
        out.clear();
        for (size_t i = 0; i < metadata.size(); ++i) {
            out.push_back({true, static_cast<int64_t>(10 * (i + 1))});
        }
    }
    int calls = 0;
};

TEST_F(Counters, RegexQueriesMatchWholeNames) {
    // Two meters with five values each give the ten names that the patterns below select from.
    for (const char* name : {"/A/L", "/B/Other"}) {
        GetPublishedAccumulator(map.GetPtr(), name, MeterFactory())->Add(3);
    }
    struct Case {
        const char* pattern;
        bool caseSensitive;
        size_t matches;
    } cases[] = {
        {".*", false, 10},
        {"total", true, 0},          // a suffix alone is not a whole name
        {".*total", true, 2},
        {"/A/L/TOTAL", false, 1},    // capitals, case-insensitive
        {"/A/L/TOTAL", true, 0},
        {"/a/.*", false, 5},
        {"/A/L/m.*", true, 3},       // min, max, mean
        {"/A/L/m", true, 0},         // no search inside a name
    };
    for (const Case& c : cases) {
        Ref<Query> query;
        registry->CreateRegexQuery(c.pattern, c.caseSensitive, query);
        // A fresh map for each row, since results left from the row before would stay in it and
        // spoil the size check.
        QueryResultMap results;
        EXPECT_EQ(query->Execute(results), c.matches) << c.pattern << " " << c.caseSensitive;
        EXPECT_EQ(results.size(), c.matches) << c.pattern;
    }

    Ref<Query> bad;
    EXPECT_THROW(registry->CreateRegexQuery("(unclosed", true, bad), boost::regex_error);
    EXPECT_FALSE(bad);
    // The queries of the loop are released by now and the bad pattern created none, so the
    // registry must list no query.
    EXPECT_NE(registry->ToString().find("Queries = { }"), std::string::npos);
}

TEST_F(Counters, NamesQueryGroupsOptionsAndInvalidation) {
    Ref<CountingPublisher> publisher(new CountingPublisher());
    Ref<RegistryItem> group;
    registry->RegisterGroup({Ref<Metadata>(new Metadata("/P/a", 0)), Ref<Metadata>(new Metadata("/P/b", 0)),
                             Ref<Metadata>(new Metadata("/P/c", 1))},
                            publisher.GetPtr(), group);
    Ref<Query> query;
    // The missing name is skipped and the repeated one counts once, which leaves two results.
    registry->CreateNamesQuery({"/P/c", "/P/a", "/P/missing", "/P/a"}, query);
    QueryResultMap results = Run(query.GetPtr(), 2);
    // Both values come from one publisher, which must be asked once for the two together.
    EXPECT_EQ(publisher->calls, 1);
    EXPECT_EQ(Names(results), (std::vector<std::string>{"/P/a", "/P/c"}));

    // An entry already in the map stays, and still counts.
    QueryResultMap preset;
    // The value -5 is one the publisher never answers, so finding it afterwards proves the entry
    // was not overwritten.
    preset["/P/a"] = new QueryResult(nullptr, true, -5);
    EXPECT_EQ(query->Execute(preset), 2u);
    EXPECT_EQ(preset["/P/a"]->GetValue(), -5);
    EXPECT_EQ(publisher->calls, 2);

    query->SetOption(Query::FetchValues, false);
    query->SetOption(Query::IncludeMetadata, false);
    EXPECT_FALSE(query->GetOption(Query::FetchValues));
    results = Run(query.GetPtr(), 2);
    // Still 2: with FetchValues off the run selects names without calling the publisher, and the
    // results are invalid and read -1.
    EXPECT_EQ(publisher->calls, 2);
    for (const auto& [name, result] : results) {
        EXPECT_FALSE(result->IsValid());
        EXPECT_EQ(result->GetValue(), -1);
        EXPECT_EQ(result->GetMetadata(), nullptr);
        EXPECT_NE(result->ToString().find("_value(NaN)"), std::string::npos);
    }
    // Reading and setting must both refuse an option number that does not exist.
    EXPECT_THROW(query->GetOption(2), InvalidArgumentException);
    EXPECT_THROW(query->SetOption(2, true), InvalidArgumentException);

    // A new group invalidates the selection; the next run sees it.
    query->SetOption(Query::FetchValues, true);
    Ref<Query> pattern;
    registry->CreateRegexQuery("/P/.*", true, pattern);
    // The first run settles the selection at /P/a, /P/b and /P/c, so the rise to four below comes
    // from the counter published in between.
    EXPECT_EQ(Run(pattern.GetPtr(), 3).size(), 3u);
    Ref<PublishedAccumulator> late = GetPublishedAccumulator(map.GetPtr(), "/P/late", CounterFactory());
    late->Add(9);
    results = Run(pattern.GetPtr(), 4);
    EXPECT_EQ(results["/P/late/total"]->GetValue(), 9);
    EXPECT_NE(results["/P/late/total"]->ToString().find("_name=/P/late/total"), std::string::npos);
}

}  // namespace
