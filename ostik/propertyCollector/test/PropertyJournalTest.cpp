#include <gtest/gtest.h>

#include <functional>

#include "quillet/main/perfCounter/StatsBuilder.h"
#include "ostik/propertyCollector/propertyJournal/PropertyJournal.h"
#include "ostik/propertyCollector/test/PcTestModule.h"

namespace {

using namespace Ostik;
using J = PropertyJournal;

class CountingListener : public ChangeListener, public Quillet::ObjectImpl {
public:
    void NotifyChange(MoRef*, bool destroyed) override { ++(destroyed ? destroyedCalls : calls); }
    void NotifyMultiChange(const std::vector<Quillet::Ref<MoRef>>&) override {}
    int calls = 0;
    int destroyedCalls = 0;
};

class PropertyJournalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PcTest::RegisterPcTestModule(); }

    void SetUp() override { Make(PropertyJournalSettings()); }

    void Make(const PropertyJournalSettings& settings, bool listen = true) {
        ref = PcTest::NodeRef("journal-" + std::to_string(++serial));
        journal = CreatePropertyJournal(ref.GetPtr(), &settings);
        listener = new CountingListener();
        if (listen) journal->AddListener(listener.GetPtr(), {"config", "items", "labels", "name"});
    }

    void Record(J::Op op, const std::string& path) { journal->RecordAndNotifyChange(path, op); }

    J::ChangeMap Changes(int64_t since, PropertyPathSet paths, bool sub = false, int64_t* version = nullptr) {
        J::ChangeMap out;
        StoredValueList values;
        int64_t v = journal->GetChanges(since, paths, sub, out, values);
        if (version) *version = v;
        return out;
    }

    int64_t Stat(const char* name) {
        Quillet::PerfCounter::LwStatsBuilderImpl builder;
        struct Capture : Quillet::PerfCounter::LwStatsBuilder {
            void PushName(const std::string&) override {}
            void PopName() override {}
            void SetValue(const std::string& n, int64_t v) override { values[n] = v; }
            std::map<std::string, int64_t> values;
        } capture;
        journal->PublishStats(capture);
        return capture.values[name];
    }

    static int serial;
    Quillet::Ref<MoRef> ref;
    Quillet::Ref<PropertyJournal> journal;
    Quillet::Ref<CountingListener> listener;
};
int PropertyJournalTest::serial = 0;

TEST_F(PropertyJournalTest, OpsBetweenTwoReadsCombine) {
    struct Case {
        std::vector<J::Op> ops;
        bool reported;
        J::Op expected;
    };
    const std::vector<Case> cases = {
        {{J::ASSIGN, J::ASSIGN}, true, J::ASSIGN},
        {{J::ASSIGN, J::REMOVE}, true, J::REMOVE},
        {{J::ADD, J::REMOVE}, false, J::EMPTY},
        {{J::REMOVE, J::ADD}, true, J::ASSIGN},
        {{J::ADD, J::ASSIGN}, true, J::ADD},
        {{J::REMOVE, J::ADD, J::REMOVE}, true, J::REMOVE},
    };
    for (const Case& c : cases) {
        Make(PropertyJournalSettings());
        Record(J::ASSIGN, "name");  // the journal has history before the reader's version
        const int64_t base = journal->GetVersion();
        for (J::Op op : c.ops) Record(op, "items[1]");
        J::ChangeMap out = Changes(base, {"items[1]"});
        if (!c.reported) {
            EXPECT_TRUE(out.empty()) << c.ops.size();
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out.begin()->second, c.expected) << J::OpName(c.expected);
        // An element change is a derived change of the array's length.
        if (c.ops[0] == J::ADD || c.ops[0] == J::REMOVE) {
            EXPECT_EQ(Changes(base, {"items.length"}).at("items.length"), J::ASSIGN);
        }
    }
}

TEST_F(PropertyJournalTest, AncestorsAndSubPathsCoverEachOther) {
    // A first read gets everything as an indirect change.
    Record(J::ASSIGN, "config.ftInfo.role");
    J::ChangeMap first = Changes(0, {"config", "name"});
    EXPECT_EQ(first.at("config"), J::INDIRECT_CHANGE);
    EXPECT_EQ(first.at("name"), J::INDIRECT_CHANGE);
    EXPECT_EQ(journal->GetVersion(), 1);
    const int64_t v1 = journal->GetVersion();

    Record(J::ASSIGN, "config.ftInfo.role");
    struct Case {
        std::string watched;
        bool includeSubPaths;
        std::map<std::string, J::Op> expected;
    };
    const std::vector<Case> cases = {
        {"config", false, {{"config", J::ASSIGN}}},
        {"config", true, {{"config.ftInfo.role", J::ASSIGN}}},
        {"config.ftInfo.role", false, {{"config.ftInfo.role", J::ASSIGN}}},
        {"name", false, {}},
    };
    for (const Case& c : cases) {
        J::ChangeMap out = Changes(v1, {c.watched}, c.includeSubPaths);
        const std::map<std::string, J::Op> got(out.begin(), out.end());
        EXPECT_EQ(got, c.expected) << c.watched;
    }
    const int64_t v2 = journal->GetVersion();
    EXPECT_EQ(v2, 2);

    // An ancestor changed as a whole: the watched sub-path is assigned, and
    // same-version changes below it are dropped either way round.
    Record(J::ASSIGN, "config.ftInfo.role");
    Record(J::ASSIGN, "config");
    Record(J::ASSIGN, "config.name");
    EXPECT_EQ(Changes(v2, {"config.ftInfo"}).at("config.ftInfo"), J::ASSIGN);
    J::ChangeMap below = Changes(v2, {"config"}, true);
    const std::map<std::string, J::Op> gotBelow(below.begin(), below.end());
    const std::map<std::string, J::Op> onlyConfig = {{"config", J::ASSIGN}};
    EXPECT_EQ(gotBelow, onlyConfig);
    // No change since the version handed out: the same version again.
    int64_t v3 = 0;
    Changes(v2, {"config"}, false, &v3);
    int64_t again = 0;
    EXPECT_TRUE(Changes(v3, {"config"}, false, &again).empty());
    EXPECT_EQ(again, v3);
}

TEST_F(PropertyJournalTest, HistoryLimitsGrowthAndMissingListeners) {
    // The sixteenth distinct entry drops the oldest: an older reader overflows.
    Record(J::ASSIGN, "name");
    const int64_t old = journal->GetVersion();
    for (int i = 0; i < 16; ++i) {
        Record(i % 2 ? J::REMOVE : J::ADD, "labels[\"a\"]");
        journal->GetVersion();
    }
    EXPECT_EQ(Changes(old, {"labels[\"a\"]"}).at("labels[\"a\"]"), J::INDIRECT_CHANGE);
    EXPECT_EQ(Stat("Overflows"), 1);

    // Nobody listens: nothing is recorded, a reader re-reads everything.
    Make(PropertyJournalSettings(), false);
    Record(J::ASSIGN, "name");
    EXPECT_EQ(Stat("NumJournalEntries"), 0);
    EXPECT_EQ(Changes(5, {"name", "config"}).size(), 2u);

    // Unbounded growth clears the journal and loses the triggering change.
    PropertyJournalSettings small;
    small.journalMaxChange = 3;
    small.journalNumPruneThreshold = 100;
    Make(small);
    Record(J::ASSIGN, "name");
    const int64_t before = journal->GetVersion();
    Record(J::ASSIGN, "config.name");  // config, config.name
    Record(J::ASSIGN, "labels");       // clears
    EXPECT_EQ(Stat("NumJournalEntries"), 0);
    EXPECT_EQ(Changes(before, {"name"}).at("name"), J::INDIRECT_CHANGE);

    // A reader newer than the journal (the id was reused) may have changes.
    EXPECT_TRUE(journal->MayHaveChangedSince(1000, {"name"}));
}

// Every way the journal forgets all its records: a reader from before it
// re-reads everything even once newer changes are recorded again, and a
// reader from after it sees only what changed since.
TEST_F(PropertyJournalTest, AReaderOlderThanAClearAllReReadsEverything) {
    struct Case {
        const char* name;
        PropertyJournalSettings settings;
        std::function<void()> clear;
    };
    PropertyJournalSettings pruning;
    pruning.journalNumPruneThreshold = 2;
    PropertyJournalSettings growing;
    growing.journalMaxChange = 2;
    const std::vector<Case> cases = {
        // Three top-level properties exceed the threshold even when consolidated.
        {"prune", pruning, [this] { Record(J::ASSIGN, "labels"); Record(J::ASSIGN, "config.name"); }},
        {"growth", growing, [this] { Record(J::ASSIGN, "config.name"); Record(J::ASSIGN, "labels"); }},
        {"invalidate", PropertyJournalSettings(), [this] { journal->RecordInvalidate(); }},
    };
    for (const Case& c : cases) {
        Make(c.settings);
        Record(J::ASSIGN, "name");
        const int64_t before = journal->GetVersion();
        c.clear();
        EXPECT_EQ(Stat("NumJournalEntries"), 0) << c.name;
        Record(J::ASSIGN, "items");
        J::ChangeMap out = Changes(before, {"config", "items", "name"});
        const std::map<std::string, J::Op> got(out.begin(), out.end());
        const std::map<std::string, J::Op> everything = {
            {"config", J::INDIRECT_CHANGE}, {"items", J::INDIRECT_CHANGE}, {"name", J::INDIRECT_CHANGE}};
        EXPECT_EQ(got, everything) << c.name;
        EXPECT_TRUE(journal->MayHaveChangedSince(before, {"name"})) << c.name;

        const int64_t after = journal->GetVersion();
        EXPECT_FALSE(journal->MayHaveChangedSince(after, {"name"})) << c.name;
        Record(J::ASSIGN, "labels");
        J::ChangeMap later = Changes(after, {"items", "labels", "name"});
        const std::map<std::string, J::Op> gotLater(later.begin(), later.end());
        const std::map<std::string, J::Op> onlyLabels = {{"labels", J::ASSIGN}};
        EXPECT_EQ(gotLater, onlyLabels) << c.name;
    }
}

TEST_F(PropertyJournalTest, PruningConsolidatesTheOldestProperties) {
    PropertyJournalSettings settings;
    settings.journalNumPruneThreshold = 3;
    Make(settings);
    Record(J::ASSIGN, "config.ftInfo.role");
    const int64_t old = journal->GetVersion();
    Record(J::ASSIGN, "config.name");
    journal->GetVersion();
    Record(J::ASSIGN, "name");  // config is consolidated into one ASSIGN
    EXPECT_EQ(Stat("NumJournalEntries"), 2);
    J::ChangeMap out = Changes(old, {"config"}, true);
    EXPECT_EQ(out.at("config"), J::ASSIGN);
}

TEST_F(PropertyJournalTest, ListenersHearTheirPropertiesAndTheEnd) {
    Record(J::ASSIGN, "config.name");
    Record(J::ASSIGN, "count");  // not watched
    EXPECT_EQ(listener->calls, 1);
    J::ChangeMap batch = {{"name", J::ASSIGN}, {"labels[\"x\"]", J::ADD}};
    journal->RecordBatch(batch, {});
    EXPECT_EQ(listener->calls, 2);
    journal->NotifyDestroyed();
    EXPECT_EQ(listener->destroyedCalls, 1);
    Record(J::ASSIGN, "name");
    EXPECT_EQ(listener->calls, 2);
    EXPECT_EQ(Stat("Listeners"), 0);
}

}  // namespace
