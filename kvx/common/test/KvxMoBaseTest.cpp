/*
 * Checks when changes to a managed object's properties reach its listeners and the profiler's
 * statistics, and what the base classes do by default. Changes are recorded through the property
 * provider calls, a counting listener shows when they are delivered, and the statistics are
 * compared as dumped text. Whether anything is recorded depends on a process-wide flag for started
 * adapters, so the fixture clears it after each test.
 */
#include <gtest/gtest.h>

#include "quillet/main/perfCounter/StatsBuilder.h"
#include "quillet/system/Writer.h"
#include "kvx/common/KvxMoBase.h"
#include "kvx/common/KvxProfiler.h"
#include "ostik/propertyCollector/test/PcTestModule.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"

namespace {

using Ostik::PropertyPathBuilder;
using Ostik::PropertyProviderMixin;

// Borrows its type from the property collector's test module, which is why the statistics below
// appear under the class 'pctest.Node'. That module has to be registered first, as the fixture
// does.
class TestMo : public KvxMoBase, public PcTest::NodeHolder {
public:
    explicit TestMo(const std::string& id) : KvxMoBase(id) {}
    const Ostik::Type* GetType() const override { return PcTest::NodeType(); }
};

class CountingListener : public Ostik::ChangeListener, public Quillet::ObjectImpl {
public:
    // Ordinary changes and destruction go to separate counters, so one cannot be mistaken for the
    // other.
    void NotifyChange(Ostik::MoRef*, bool destroyed) override { ++(destroyed ? destroyedCalls : calls); }
    void NotifyMultiChange(const std::vector<Quillet::Ref<Ostik::MoRef>>&) override {}
    int calls = 0;
    int destroyedCalls = 0;
};

// Supplies just what is needed to create an object; the custom value operations keep their
// defaults, which throw.
class ExtensibleMo : public KvxExtensibleMo, public Quillet::ObjectImpl {
public:
    Ostik::MoRef* GetMoRef() const override { return nullptr; }
    void NotifyDestroyed() override {}
};

class KvxMoBaseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PcTest::RegisterPcTestModule(); }
    void TearDown() override { KvxOstik::SetAdaptersStarted(false); }

    static std::string Stats() {
        std::string text;
        Quillet::StackStringWriter writer(text);
        Quillet::PerfCounter::DumpStats(KvxProfiler::GetStats(), writer);
        return text;
    }
};

// Before the adapters start, a change leaves neither a notification nor a count, with or without
// the lock. Afterwards a change made without the lock is delivered at once, and one made under the
// exclusive lock waits for Unlock.
TEST_F(KvxMoBaseTest, NothingIsJournalledBeforeTheAdaptersStart) {
    Quillet::Ref<TestMo> mo(new TestMo("mo-1"));
    Quillet::Ref<CountingListener> listener(new CountingListener());
    mo->AddListener(listener.GetPtr(), {"labels", "name"});
    const std::string before = Stats();
    PropertyProviderMixin::RecordAssign(*mo, PropertyPathBuilder("name"));
    mo->LockExclusive();
    PropertyProviderMixin::RecordAssign(*mo, PropertyPathBuilder("name"));
    mo->Unlock();
    EXPECT_EQ(listener->calls, 0);
    EXPECT_EQ(Stats(), before);

    KvxOstik::SetAdaptersStarted(true);
    PropertyProviderMixin::RecordAdd(*mo, PropertyPathBuilder("labels[]").AppendKey("a"));
    mo->LockExclusive();
    PropertyProviderMixin::RecordAdd(*mo, PropertyPathBuilder("labels[]").AppendKey("b"));
    // Still 1: the change to "b" is held back while the lock is held, and the count becomes 2 only
    // after Unlock.
    EXPECT_EQ(listener->calls, 1);
    mo->Unlock();
    EXPECT_EQ(listener->calls, 2);
    // Both keys count under one normalised path.
    const std::string stats = Stats();
    EXPECT_NE(stats.find("/InventoryStats/PropertyStats/RecordAdd/Class='pctest.Node'/"
                         "PropertyPath='labels[]'/Count/total 2"),
              std::string::npos)
        << stats;

    // NotifyDestroyed takes a registered object to the Destroyed state and tells the listener
    // once.
    mo->SetRegistrationState(KvxMoBase::Registered);
    mo->NotifyDestroyed();
    EXPECT_EQ(listener->destroyedCalls, 1);
    EXPECT_EQ(mo->GetRegistrationState(), KvxMoBase::Destroyed);
}

// What stands between brackets is removed, quoted keys and numbers alike, so that all elements of
// a collection share one statistics entry. After a bracket that is never closed the rest is
// dropped: the text ends at "open[".
TEST_F(KvxMoBaseTest, StatsPathsLoseTheirKeys) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vm[\"a\"].name", "vm[].name"},
        {"vm[\"b\"].disk[3].size", "vm[].disk[].size"},
        {"name", "name"},
        {"open[\"x", "open["},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(KvxMoBase::NormalizeStatsPath(path), expected);
}

// Custom values are refused with NotSupported unless a class overrides them, and GetEntity leaves
// the reference empty.
TEST_F(KvxMoBaseTest, DefaultsAndUnsupportedOperations) {
    EXPECT_TRUE(KvxMoBase_IsPropCacheEnabled());
    Quillet::Ref<ExtensibleMo> mo(new ExtensibleMo());
    Quillet::Ref<Ostik::DataArray<Zund::CustomFieldsManager_::Value>> values;
    EXPECT_THROW(mo->GetValue(values), Ostik::Fault::NotSupported::Exception);
    EXPECT_THROW(mo->setCustomValue("k", "v"), Ostik::Fault::NotSupported::Exception);
    Quillet::Ref<TestMo> base(new TestMo("mo-2"));
    Quillet::Ref<Ostik::MoRef> entity;
    base->GetEntity(entity);
    EXPECT_FALSE(entity);
}

}  // namespace
