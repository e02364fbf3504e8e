// Managed-object references: interning, identity, object binding, the sweep
// driven by a fake scheduler, and interning under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/SettingSource.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/ThreadPoolFair.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/test/TestModules.h"

using namespace Ostik;

namespace {

// Exercises the table that interns managed-object references. Creating a reference looks up type,
// id and server guid in the table, so equal requests give one pointer; served objects are bound to
// an id in the same table, and a sweep removes entries that nothing else holds. The table is a
// singleton shared by the tests, so those that count entries sweep first and compare with a
// recorded count instead of an absolute number. The periodic sweep is stepped by hand through a
// fake scheduler, while the stress test sweeps from a thread of its own.
class MoRefTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { OstikTest::RegisterTestModules(); }

    static const ManagedObjectType* M(const char* name) {
        return AsManagedObjectType(TypeRegistry::Get()->GetType(name));
    }
    static MoRefStripedHashMap& Table() { return MoRefStripedHashMap::Get(); }
    // Every stripe once.
    static void SweepAll() {
        for (uint32_t i = 0; i < MoRefStripedHashMap::kStripeCount; ++i) Table().SweepStripe(i);
    }
};

// Queues the delayed work; the test runs it.
class FakeScheduler : public DelayedScheduler, public Quillet::ObjectImpl {
public:
    // Nothing runs by itself here: a sweep that re-arms from inside its own run just queues its
    // successor, so the test decides how many runs take place.
    void RunAfter(int64_t delayUs, std::function<void()> work) override {
        delays.push_back(delayUs);
        queue.push_back(std::move(work));
    }
    bool RunNext() {
        if (queue.empty()) return false;
        // The entry leaves the queue before it is called, so work that calls RunAfter meanwhile
        // finds the queue without itself and its new entry waits for the next RunNext.
        std::function<void()> work = std::move(queue.front());
        queue.pop_front();
        work();
        return true;
    }

    // Grows by one per RunAfter and is not trimmed when work runs, so its size counts the armings,
    // while the queue holds just the work still to run.
    std::vector<int64_t> delays;
    std::deque<std::function<void()>> queue;
};

// The sweep test makes this object own the very reference it is bound under, so the reference
// stays held until self is cleared.
class Served : public Quillet::ObjectImpl {
public:
    Quillet::Ref<MoRef> self;  // a served object that keeps its own reference
};

// Three degrees of sameness are checked. The pointer is shared when type, id and guid all agree,
// the identity when id and guid agree whatever the type, and IsSameObject and AreEqualStrict
// accept the references to "vm-1" even though one of them carries a guid.
TEST_F(MoRefTest, InterningAndIdentity) {
    const ManagedObjectType* folder = M("ostiktest.Folder");
    const ManagedObjectType* sub = M("ostiktest.SubFolder");
    Quillet::Ref<MoRef> a = MoRef::Create(folder, "vm-1");
    EXPECT_EQ(MoRef::Create(folder, "vm-1").GetPtr(), a.GetPtr());
    EXPECT_EQ(MoRef::CreateLocal(folder, "vm-1").GetPtr(), a.GetPtr());
    // An empty guid means a local reference, so this lands on the same entry as plain Create.
    EXPECT_EQ(MoRef::CreateWithServerGuid(folder, "vm-1", "").GetPtr(), a.GetPtr());

    Quillet::Ref<MoRef> b = MoRef::Create(sub, "vm-1");
    EXPECT_NE(b.GetPtr(), a.GetPtr());
    EXPECT_EQ(b->GetIdentity(), a->GetIdentity());
    EXPECT_TRUE(MoRef::IsSameObject(a.GetPtr(), b.GetPtr()));

    Quillet::Ref<MoRef> remote = MoRef::CreateWithServerGuid(folder, "vm-1", "guid-9");
    EXPECT_NE(remote.GetPtr(), a.GetPtr());
    EXPECT_NE(remote->GetIdentity(), a->GetIdentity());
    EXPECT_EQ(MoRef::CreateWithServerGuid(folder, "vm-1", "guid-9").GetPtr(), remote.GetPtr());
    EXPECT_TRUE(MoRef::IsSameObject(remote.GetPtr(), a.GetPtr()));
    EXPECT_FALSE(MoRef::IsSameObject(a.GetPtr(), nullptr));
    // The temporary reference lives until the end of the full expression, which keeps its raw
    // pointer valid during the call.
    EXPECT_FALSE(MoRef::IsSameObject(a.GetPtr(), MoRef::Create(folder, "vm-2").GetPtr()));

    EXPECT_EQ(a->ToString(), "ostiktest.Folder:vm-1");
    EXPECT_EQ(MoRef::Create(nullptr, "vm-1")->ToString(), "NO_TYPE:vm-1");
    EXPECT_EQ(MoRef::FormatWithServerGuid(*remote), "ostiktest.Folder:guid-9:vm-1");
    EXPECT_EQ(MoRef::FormatWithServerGuid(*a), "ostiktest.Folder:vm-1");
    EXPECT_EQ(a->GetType()->GetName(), "ManagedObjectReference");
    // A copy at another address would break comparison by pointer, so Clone hands back the
    // interned object itself.
    EXPECT_EQ(a->Clone(), a.GetPtr());
    EXPECT_TRUE(AreEqualStrict(a.GetPtr(), remote.GetPtr()));
}

TEST_F(MoRefTest, BindingServedObjects) {
    Quillet::Ref<MoRef> r = MoRef::Create(M("ostiktest.Folder"), "served-1");
    Quillet::Ref<Served> object(new Served());
    Table().BindObject(*r, object.GetPtr(), "first");
    EXPECT_EQ(Table().FindObject("served-1").GetPtr(), object.GetPtr());
    EXPECT_EQ(Table().FindObjectName("served-1"), "first");
    try {
        Table().BindObject(*r, object.GetPtr(), "second");
        // Reached if the second bind does not throw; the failure is recorded and the test goes on.
        ADD_FAILURE() << "bound twice";
    } catch (const Quillet::AlreadyExistsException& e) {
        EXPECT_STREQ(e.what(), "Already Exists");
    }
    EXPECT_EQ(Table().FindObjectName("served-1"), "first");
    int visited = 0;
    // Adds one just for our own object, so other objects bound in the shared table would not
    // disturb the count.
    Table().ForEachObject([&](Quillet::Object* o) { visited += o == object.GetPtr(); });
    EXPECT_EQ(visited, 1);

    EXPECT_TRUE(Table().UnbindObject(*r));
    EXPECT_FALSE(Table().UnbindObject(*r));
    EXPECT_EQ(Table().FindObject("served-1"), nullptr);
    // Unbinding frees the id for a new bind. The unbind that follows leaves the shared table
    // without this object for later tests.
    Table().BindObject(*r, object.GetPtr(), "again");
    EXPECT_TRUE(Table().UnbindObject(*r));
    EXPECT_EQ(Table().FindObject("unknown-id"), nullptr);

    // The server guid makes this reference a remote one, and binding a local object to it is
    // refused although the id "served-1" is free again.
    Quillet::Ref<MoRef> remote = MoRef::CreateWithServerGuid(nullptr, "served-1", "g");
    EXPECT_THROW(Table().BindObject(*remote, object.GetPtr(), ""),
                 Quillet::InvalidArgumentException);
}

TEST_F(MoRefTest, SweepDropsWhatOnlyTheTableHolds) {
    const ManagedObjectType* folder = M("ostiktest.Folder");
    SweepAll();
    SweepAll();
    const size_t before = Table().GetEntryCount();

    Quillet::Ref<MoRef> kept = MoRef::Create(folder, "sweep-kept");
    MoRef::Create(M("ostiktest.SubFolder"), "sweep-kept");  // a further type, dropped at once
    MoRef::Create(folder, "sweep-dropped");
    Quillet::Ref<Served> served(new Served());
    served->self = MoRef::Create(folder, "sweep-served");
    Table().BindObject(*served->self, served.GetPtr(), "");
    // Four references were created but three entries were added, because an entry belongs to an id
    // and the two types of "sweep-kept" share it.
    EXPECT_EQ(Table().GetEntryCount(), before + 3);

    Quillet::Ref<FakeScheduler> scheduler(new FakeScheduler());
    // Start arms the first run and sweeps nothing yet. Its first argument is the fake-guid flag
    // that is read back next.
    Table().Start(false, scheduler.GetPtr());
    EXPECT_FALSE(Table().UsesFakeServerGuid());
    // Three stripes a run: every stripe within 43 runs, each run re-armed.
    for (int run = 0; run < 43; ++run) ASSERT_TRUE(scheduler->RunNext());
    // One arming by Start and one by each of the 43 runs make 44; at three stripes a run that is
    // 129 stripe visits.
    EXPECT_EQ(scheduler->delays.size(), 44u);
    for (int64_t d : scheduler->delays) EXPECT_EQ(d, MoRefStripedHashMap::kSweepIntervalUs);

    EXPECT_EQ(Table().GetEntryCount(), before + 2);  // the dropped one is gone
    EXPECT_EQ(Table().FindObject("sweep-served").GetPtr(), served.GetPtr());
    const MoRef* keptBefore = kept.GetPtr();
    // Getting the old pointer back shows that the entry survived the sweep, not that an equal one
    // was made afterwards.
    EXPECT_EQ(MoRef::Create(folder, "sweep-kept").GetPtr(), keptBefore);

    // Unbinding needs the reference, so it comes before self is cleared; the other order would
    // dereference null.
    Table().UnbindObject(*served->self);
    served->self = nullptr;
    kept = nullptr;
    SweepAll();
    EXPECT_EQ(Table().GetEntryCount(), before);
}

// Eight workers intern the same 64 ids under three types while a sweeper keeps removing idle
// entries, so lookups and removals meet on the same stripes.
TEST_F(MoRefTest, InterningUnderConcurrentUse) {
    const ManagedObjectType* types[] = {M("ostiktest.Folder"), M("ostiktest.SubFolder"), nullptr};
    SweepAll();
    SweepAll();
    const size_t before = Table().GetEntryCount();

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread sweeper([&] {
        while (!stop.load()) {
            for (uint32_t i = 0; i < MoRefStripedHashMap::kStripeCount; ++i) Table().SweepStripe(i);
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            // Seeding with the worker's number repeats its picks from run to run; just the
            // interleaving of the threads varies.
            std::mt19937 random(w);
            std::vector<Quillet::Ref<MoRef>> held;
            for (int i = 0; i < 20000; ++i) {
                const std::string id = "stress-" + std::to_string(random() % 64);
                const ManagedObjectType* type = types[random() % 3];
                Quillet::Ref<MoRef> r = MoRef::Create(type, id);
                // While r is held the sweeper may not drop the entry, so the second request has to
                // return the same pointer.
                Quillet::Ref<MoRef> again = MoRef::Create(type, id);
                if (r.GetPtr() != again.GetPtr() || r->GetId() != id ||
                    r->GetManagedType() != type) {
                    ++failures;
                }
                // Every held reference to the id shares the identity.
                for (const Quillet::Ref<MoRef>& h : held) {
                    if (h->GetId() == id && h->GetIdentity() != r->GetIdentity()) ++failures;
                }
                if (random() % 4 == 0) held.push_back(r);
                // A window of at most 16 held references, oldest out first, keeps turning used
                // entries into idle ones for the sweeper to take.
                if (held.size() > 16) held.erase(held.begin());
            }
        });
    }
    // The workers finish before stop is set, so sweeping goes on for as long as they run. The
    // sweeper is then joined before the entries are counted.
    for (auto& t : workers) t.join();
    stop = true;
    sweeper.join();
    EXPECT_EQ(failures.load(), 0);
    SweepAll();
    SweepAll();
    EXPECT_EQ(Table().GetEntryCount(), before);
}

TEST_F(MoRefTest, ThreadPoolSchedulerRunsTheWorkOnAPoolTimer) {
    Quillet::Ref<Quillet::System::ThreadPool> pool;
    Quillet::System::CreateThreadPoolFair(nullptr, pool);
    std::atomic<bool> ran{false};
    // Starts as true so that the check below fails if the work never runs.
    std::atomic<bool> onCaller{true};
    const std::thread::id caller = std::this_thread::get_id();
    CreateThreadPoolScheduler(pool.GetPtr())->RunAfter(1000, [&] {
        onCaller = std::this_thread::get_id() == caller;
        // Set last: a caller that sees ran as true also sees the final value of onCaller.
        ran = true;
    });
    // Waits for at least the 1 ms delay but gives up after 5000 sleeps of 1 ms, about five seconds
    // or somewhat more.
    for (int i = 0; i < 5000 && !ran.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(onCaller.load());
    // The work refers to locals of this test, so the pool is stopped and its threads awaited
    // before they go out of scope.
    pool->Shutdown();
    EXPECT_TRUE(pool->WaitForThreads(10000000));
}

// Settings with one boolean.
class OneBool : public Quillet::Service::SettingSource {
public:
    OneBool(std::string path, bool value) : _path(std::move(path)), _value(value) {}
    bool GetInt(const std::string&, int32_t&) const override { return false; }
    bool GetInt64(const std::string&, int64_t&) const override { return false; }
    bool GetBool(const std::string& path, bool& value) const override {
        // An unknown path returns false and leaves value untouched, which is how a reader tells a
        // missing setting from one that is set to false.
        if (path != _path) return false;
        value = _value;
        return true;
    }
    bool GetString(const std::string&, std::string&) const override { return false; }
    std::vector<std::string> GetChildren(const std::string&) const override { return {}; }

private:
    std::string _path;
    bool _value;
};

TEST_F(MoRefTest, FakeServerGuidSetting) {
    EXPECT_FALSE(ReadUseFakeServerGuidSetting(nullptr));
    // The second source holds true under another path, so a reader that ignored the path would be
    // caught.
    const OneBool on("ostik/MoRef/useFakeServerGuid", true), elsewhere("ostik/MoRef/other", true);
    EXPECT_TRUE(ReadUseFakeServerGuidSetting(&on));
    EXPECT_FALSE(ReadUseFakeServerGuidSetting(&elsewhere));
}

}  // namespace
