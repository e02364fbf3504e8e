// The VM object's cache copy of an update set: the per-datastore usage and
// everything under it stay out of the cache, the VM monitor gets it all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "bindings/pravl/pravl.query.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/inventory/hal/HalVm.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

namespace Q = Ostik::Core::PropertyCollector_;
using Kind = Q::ObjectUpdate_::Kind;
using Ostik::MoRef;
using Quillet::Ref;

Ref<MoRef> VmRef(const std::string& id) {
    return MoRef::Create(
        Ostik::AsManagedObjectType(Zund::VirtualMachine::_GetStaticType()), id);
}

// Each change is an assignment of a whole value to the property path in name.
Ref<Q::Change> Change(const std::string& name, Ostik::Any* value) {
    Ref<Q::Change> change(new Q::Change());
    change->name = name;
    change->op = Q::Change_::Op::assign;
    change->val = value;
    return change;
}

// Only the name is filled in; the tests use it as a mark to tell which update a cached
// configuration came from.
Ref<Zund::Vm::ConfigInfo> Config(const std::string& name) {
    Ref<Zund::Vm::ConfigInfo> config(new Zund::Vm::ConfigInfo());
    config->name = name;
    return config;
}

// Builds a set holding exactly one object update, with the changes in the order given. That is why
// the handler in the test can look at entry 0 alone.
Ref<Ostik::DataArray<Q::ObjectUpdate>> Updates(const std::string& id, Kind kind,
                                               std::vector<Ref<Q::Change>> changes) {
    Ref<Q::ObjectUpdate> update(new Q::ObjectUpdate());
    update->kind = kind;
    update->obj = VmRef(id);
    for (auto& change : changes) update->GetChangeSet()->Append(change.GetPtr());
    Ref<Ostik::DataArray<Q::ObjectUpdate>> updates(
        Ostik::DataArray<Q::ObjectUpdate>::CreateEmpty());
    updates->Append(update.GetPtr());
    return updates;
}

class HalVmTest : public ::testing::Test {
  protected:
    // The type registry is filled once for the suite, before a test builds references from the
    // static type of VirtualMachine.
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
    }
};

TEST_F(HalVmTest, TheCacheLeavesOutThePerDatastoreUsageAndTheMonitorSeesAll) {
    Ref<HalVm> vm(new HalVm());
    std::vector<size_t> seen;
    // Stands in for the monitor and notes how many changes each update set still holds on arrival,
    // so a change filtered out too early would show as a lower count.
    vm->SetUpdateHandler([&](Ostik::DataArray<Q::ObjectUpdate>* updates) {
        seen.push_back(updates->Get(0)->GetChangeSet()->GetLength());
    });
    // The temporary references live until the end of the full statement, so the raw pointers stay
    // valid while HandleUpdates runs.
    vm->HandleUpdates(
        Updates("1", Kind::enter, {Change("config", Config("one").GetPtr())}).GetPtr());
    Ref<Zund::Vm::ConfigInfo> cached;
    vm->GetCachedConfig(VmRef("1").GetPtr(), cached);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->name, "one");

    // Only usage: the monitor gets it, the cache is not touched.
    Ref<Ostik::Any> usage(Ostik::Primitive<std::string>::Create("x"));
    // The usage is the only change here, so nothing is left for the cache once it is taken out,
    // yet the handler must still see a count of 1.
    vm->HandleUpdates(
        Updates("1", Kind::modify, {Change("storage.perDatastoreUsage", usage.GetPtr())})
            .GetPtr());
    EXPECT_EQ(seen.back(), 1u);

    // Paths under the usage go; one that only shares its letters stays.
    struct Case {
        const char* path;
        bool cached;
    } cases[] = {
        {"storage.perDatastoreUsage[\"ds1\"]", false},
        {"storage.perDatastoreUsage.committed", false},
        {"storage.perDatastoreUsageX", true},
    };
    // Each round sends the path under test together with a configuration named after that path. VM
    // 2 is reused, so the name proves that this round's configuration reached the cache and not an
    // earlier one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Ref<Ostik::DataArray<Q::ObjectUpdate>> updates = Updates(
            "2", Kind::enter,
            {Change(c.path, usage.GetPtr()), Change("config", Config(c.path).GetPtr())});
        EXPECT_NO_THROW(vm->HandleUpdates(updates.GetPtr()));
        // Both changes reach the monitor in each case, whether or not the path lies under the
        // usage.
        EXPECT_EQ(seen.back(), 2u);
        // Cleared first, because GetCachedConfig leaves the caller's value alone when it has
        // nothing, and the configuration of the round before would then pass for an answer.
        cached = nullptr;
        vm->GetCachedConfig(VmRef("2").GetPtr(), cached);
        ASSERT_TRUE(cached);
        EXPECT_EQ(cached->name, c.path);
    }

    // A VM that never sent its configuration leaves the caller's value.
    Ref<Zund::Vm::ConfigInfo> kept = Config("kept");
    // No update was sent for VM 9, so the lookup finds nothing and must neither clear nor replace
    // the reference passed in.
    vm->GetCachedConfig(VmRef("9").GetPtr(), kept);
    EXPECT_EQ(kept->name, "kept");
}

}  // namespace
