// The collector, its filters and update waits, and the front, driven as
// calls of sessions on a hand-driven scheduler.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ostik/propertyCollector/test/CollectorTestEnv.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Thread.h"
#include "quillet/system/test/StatsRecorder.h"

namespace {

using namespace Ostik;
using namespace Ostik::PropertyCollectorInt;
using namespace PcTest;
using Quillet::Ref;
using J = PropertyJournal;

// Used both to create the nodes and to select them in the filter specifications, so the two have
// to agree.
const std::string kNode = "pctest.Node";

// Adds up the object updates over the filters of an update set, so an object reported by two
// filters counts twice. A null value or one of another type gives 0, which therefore does not tell
// a missing update set from an empty one.
size_t ObjectUpdates(Any* value) {
    auto* updates = dynamic_cast<Q::UpdateSet*>(value);
    size_t count = 0;
    if (!updates) return count;
    for (size_t i = 0; i < updates->GetFilterSet()->GetLength(); ++i) {
        count += updates->GetFilterSet()->Get(i)->GetObjectSet()->GetLength();
    }
    return count;
}

// Gives "none" when the answer carries no update set, as after a time-out or a fault, so that a
// comparison with a version fails readably instead of dereferencing null.
std::string VersionOf(Answer* answer) {
    auto* updates = dynamic_cast<Q::UpdateSet*>(answer->result.GetPtr());
    return updates ? updates->version : "none";
}

// Runs a hook once, at the next look-up of an object's provider: inside a
// pass, where the collector's operations are queued.
class HookedRegistry final : public ObjectRegistry, public Quillet::ObjectImpl {
public:
    explicit HookedRegistry(RegistryAdapterServer* inner) : _inner(inner) {}
    void RegisterObject(ManagedObject* object) override { _inner->RegisterObject(object); }
    void UnregisterObject(ManagedObject* object) override { _inner->UnregisterObject(object); }
    void LookupManagedObject(MoRef* reference, Ref<ManagedObject>& out) override {
        _inner->LookupManagedObject(reference, out);
    }
    Ref<PropertyProvider> LookupObject(MoRef* reference) override {
        // The hook is taken out before it runs, so look-ups made by the hook itself do not start
        // it again. A moved-from std::function is left in an unspecified state, which is why the
        // member is also set to null explicitly.
        if (auto hook = std::move(onLookup)) {
            onLookup = nullptr;
            hook();
        }
        return _inner->LookupObject(reference);
    }
    void Invoke(Activation* activation) override { _inner->Invoke(activation); }
    void InvokeAndWait(Activation* activation) override { _inner->InvokeAndWait(activation); }

    // Consumed by LookupObject; a look-up through LookupManagedObject leaves it in place. It has
    // to be set again for another run.
    std::function<void()> onLookup;

private:
    Ref<RegistryAdapterServer> _inner;
};

class CollectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterPcTestModule(); }

    void SetUp() override {
        // Installed before a collector is made, so that the work and timers of the collectors land
        // in lists which the test runs by hand. Nothing asynchronous happens until RunWork or
        // FireTimers is called.
        scheduler = new ManualScheduler();
        SetCollectorScheduler(scheduler.GetPtr());
        // Looks into settings at the time of the reading, so a test can change a value between two
        // collectors. A path without an entry gives back the default that was passed in.
        SetSettingReaderForTest([this](const char* path, int64_t value) {
            auto it = settings.find(path);
            return it == settings.end() ? value : it->second;
        });
        // The limits are kept between readings, so those of an earlier test have to be dropped
        // before this test's settings can count.
        ResetLimitsForTest();
        server = new RegistryAdapterServer();
        session = NewSession("s1");
        AddNode("r");
    }

    // The agent's collectors live in their sessions and end with them; the
    // ones made here end with the test, and so does everything the
    // scheduler still holds.
    void TearDown() override {
        // A collector is destroyed within a call of the session it was made in, which is why the
        // two are stored together. This comes before the sessions are closed.
        for (auto& made : collectors) {
            CallAs(made.second.GetPtr(), [&] { made.first->DestroyPropertyCollector(); });
        }
        collectors.clear();
        for (const Ref<Quillet::Session>& made : sessions) made->CloseSession();
        sessions.clear();
        // Lets the work queued by the destruction and the closing finish before the remainder is
        // dropped.
        scheduler->RunWork();
        {
            // The scheduler's lists are guarded by its mutex. The lock is confined to this block
            // and is gone before the scheduler is uninstalled.
            std::lock_guard<std::mutex> lock(scheduler->mutex);
            scheduler->work.clear();
            scheduler->timers.clear();
        }
        SetCollectorScheduler(nullptr);
        // The reader captured the fixture, so leaving it installed would let a later reading use a
        // destroyed object.
        SetSettingReaderForTest(nullptr);
        ResetLimitsForTest();
    }

    // The returned pointer is not owning; the node is kept by the nodes map. Adding an id again
    // replaces the map's entry.
    TestNode* AddNode(const std::string& id) {
        Ref<TestNode> node(new TestNode(kNode, id));
        nodes[id] = node;
        server->RegisterObject(node.GetPtr());
        return node.GetPtr();
    }

    // Makes the nodes c0 to c(n-1) and hangs them under "r": Children(3) gives c0, c1 and c2. The
    // nodes are registered before "r" refers to them.
    void Children(int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back("c" + std::to_string(i));
            AddNode(ids.back());
        }
        SetChildren(nodes["r"].GetPtr(), ids);
    }

    // Appends a letter, so repeated renames of one child give a different value each time. The
    // state is changed before the change is recorded, since a pass started by the record reads the
    // current name.
    void Rename(int child) {
        TestNode* node = nodes["c" + std::to_string(child)].GetPtr();
        node->state.name += "x";
        node->RecordOp(J::ASSIGN, "name");
    }

    // Starts at root, follows "children" and asks for the names of the nodes found. The final true
    // keeps the starting object itself out of the results, so with Children(230) a retrieval
    // yields 230 objects and not 231.
    Ref<DataArray<Q::FilterSpec>> ChildSpecs(const std::string& root = "r") {
        return Filter({Props(kNode, {"name"})}, {Object(NodeRef(root).GetPtr(), {Traverse("", kNode, "children")}, true)});
    }

    // The session is also kept in the list, so that TearDown closes it whether or not the test
    // did.
    Ref<Quillet::Session> NewSession(const std::string& id) {
        sessions.push_back(MakeSession(id));
        return sessions.back();
    }

    // Creates the collector inside a call of the given session, or of the default one. It is noted
    // for TearDown after the creation, so a construction that throws leaves nothing behind to
    // destroy.
    Ref<PropertyCollectorImpl> NewCollector(Quillet::Session* in = nullptr, ObjectRegistry* registry = nullptr) {
        Ref<PropertyCollectorImpl> collector;
        if (!in) in = session.GetPtr();
        CallAs(in, [&] {
            collector = CreatePropertyCollectorImpl(registry ? registry : server.GetPtr());
        });
        collectors.emplace_back(collector, in);
        return collector;
    }

    // Returns the reference of the new filter. A fault passes through to the caller, which lets
    // tests wrap this in FaultOf. The specifications stay in a local so that they outlive the call
    // that uses one of them.
    Ref<MoRef> AddFilter(Core::PropertyCollector* collector, Quillet::Session* in = nullptr,
                         const std::string& root = "r") {
        Ref<MoRef> filter;
        Ref<DataArray<Q::FilterSpec>> specs = ChildSpecs(root);
        CallAs(in ? in : session.GetPtr(), [&] { collector->CreateFilter(specs->Get(0), false, filter); });
        return filter;
    }

    // A negative number leaves the option unset, while 0 is passed on as a real value, for example
    // a wait that must not block. The outcome is read from the returned Answer, because the call
    // may be answered long after it returned; the out argument is not used.
    Ref<Answer> WaitEx(Core::PropertyCollector* collector, const std::string& version, int32_t maxWait = -1,
                       int32_t maxUpdates = -1, Quillet::Session* in = nullptr) {
        return CallAs(in ? in : session.GetPtr(), [&] {
            Ref<Q::WaitOptions> options(new Q::WaitOptions());
            if (maxWait >= 0) options->maxWaitSeconds = maxWait;
            if (maxUpdates >= 0) options->maxObjectUpdates = maxUpdates;
            Ref<Q::UpdateSet> ignored;
            collector->WaitForUpdatesEx(Quillet::Optional<std::string>(version), options.GetPtr(), ignored);
        });
    }

    // The counterpart of WaitEx for calls that do not wait. The answer still arrives through the
    // scheduler, so callers run the queued work before they look at it; an unparsable version is
    // thrown right here.
    Ref<Answer> Check(Core::PropertyCollector* collector, const std::string& version) {
        return CallAs(session.GetPtr(), [&] {
            Ref<Q::UpdateSet> ignored;
            collector->CheckForUpdates(Quillet::Optional<std::string>(version), ignored);
        });
    }

    Ref<ManualScheduler> scheduler;
    // Holds only the values a test overrides; the installed reader supplies the defaults for the
    // rest.
    std::map<std::string, int64_t> settings;
    Ref<RegistryAdapterServer> server;
    Ref<Quillet::Session> session;
    std::vector<Ref<Quillet::Session>> sessions;
    // Each collector with the session it was created in, as TearDown has to destroy it within a
    // call of that session.
    std::vector<std::pair<Ref<PropertyCollectorImpl>, Ref<Quillet::Session>>> collectors;
    std::map<std::string, Ref<TestNode>> nodes;
};

TEST_F(CollectorTest, FilterLimitCountsBeforeInsertion) {
    Children(1);
    // The limit is compared with the number of filters before the new one is added, so a limit of
    // 2 lets the third through and refuses the fourth: 3 are made. A limit of 0 still admits one,
    // and -1 means no limit, so all 6 attempts succeed.
    for (const auto& [limit, accepted] : std::vector<std::pair<int64_t, int>>{{2, 3}, {0, 1}, {-1, 6}}) {
        // Takes effect without resetting the limits: a collector made after the change follows the
        // new value.
        settings["propertyCollector/maxFilterCount"] = limit;
        Ref<PropertyCollectorImpl> collector = NewCollector();
        Ref<DataArray<Q::FilterSpec>> specs = ChildSpecs();
        int made = 0;
        std::string fault;
        for (int i = 0; i < 6 && fault.empty(); ++i) {
            CallAs(session.GetPtr(), [&] {
                fault = FaultOf([&] {
                    Ref<MoRef> filter;
                    collector->CreateFilter(specs->Get(0), false, filter);
                    // Reached only when CreateFilter did not throw, so the refused attempt is not
                    // counted.
                    ++made;
                });
            });
        }
        EXPECT_EQ(made, accepted) << limit;
        if (limit >= 0) {
            EXPECT_EQ(fault, "pravl.fault.SystemError") << limit;
        }
        // The listing must agree with the count, which shows that a refused filter leaves no
        // entry.
        Ref<DataArray<MoRef>> listed;
        collector->GetFilter(listed);
        EXPECT_EQ(listed->GetLength(), static_cast<size_t>(accepted));
    }
    // A history size below 2 falls back to 10.
    settings["propertyCollector/filterHistorySize"] = 1;
    Ref<PropertyCollectorImpl> collector = NewCollector();
    Ref<MoRef> reference = AddFilter(collector.GetPtr());
    Ref<ManagedObject> filter;
    // Looked up within a call of the owning session, because a filter is not found from another
    // one.
    CallAs(session.GetPtr(), [&] { server->LookupManagedObject(reference.GetPtr(), filter); });
    EXPECT_EQ(dynamic_cast<FilterImpl*>(filter.GetPtr())->GetHistorySize(), 10);
}

TEST_F(CollectorTest, AnInvalidLimitFailsOneConstructionAndLeavesTheDefaults) {
    for (const auto& [key, value] : std::vector<std::pair<std::string, int64_t>>{
             {"propertyCollector/maxWaitSecondsLimit", -2}, {"propertyCollector/maxObjectsLimit", 0}}) {
        ResetLimitsForTest();
        // Both limits start with a valid 10 and then one is spoiled. Finding 900 and 100
        // afterwards shows that the valid 10 is dropped together with the invalid value, so the
        // limits are taken as a whole or not at all.
        settings = {{"propertyCollector/maxWaitSecondsLimit", 10}, {"propertyCollector/maxObjectsLimit", 10}};
        settings[key] = value;
        EXPECT_THROW(NewCollector(), Quillet::InvalidArgumentException) << key;
        // Succeeds although the invalid setting is still there and the limits were not reset: the
        // failure is reported once and the defaults stay in force.
        NewCollector();
        EXPECT_EQ(GetCollectorLimits().maxWaitSeconds, 900);
        EXPECT_EQ(GetCollectorLimits().maxObjects, 100);
    }
}

TEST_F(CollectorTest, PageSizesAndSingleUseTokens) {
    Children(230);
    struct Case {
        int32_t asked;  // -1: no options
        int64_t limit;
        size_t firstPage;
    };
    // The first page is the smaller of the number asked for and the limit, with -1 as the limit
    // meaning none. Against 230 children, asking 500 under a limit of 100 gives 100, asking 50
    // gives 50, and without either bound the whole 230 come at once.
    for (const Case& c : std::vector<Case>{{500, 100, 100}, {50, 100, 50}, {-1, 100, 100}, {-1, -1, 230}, {500, -1, 230}}) {
        ResetLimitsForTest();
        settings["propertyCollector/maxObjectsLimit"] = c.limit;
        Ref<PropertyCollectorImpl> collector = NewCollector();
        Ref<Q::RetrieveResult> result;
        CallAs(session.GetPtr(), [&] {
            Ref<Q::RetrieveOptions> options(new Q::RetrieveOptions());
            if (c.asked > 0) options->maxObjects = c.asked;
            collector->RetrievePropertiesEx(ChildSpecs().GetPtr(), options.GetPtr(), result);
        });
        ASSERT_TRUE(result);
        EXPECT_EQ(result->GetObjects()->GetLength(), c.firstPage) << c.asked << " " << c.limit;
        // A token is handed out just when objects are left over, so a first page of 230 has none.
        EXPECT_EQ(static_cast<bool>(result->token), c.firstPage < 230);
    }

    // Back to the default limit of 100, which is what the page sizes below are built on.
    ResetLimitsForTest();
    settings.clear();
    Ref<PropertyCollectorImpl> collector = NewCollector();
    auto retrieve = [&](int32_t maxObjects, const std::string& root = "r") {
        Ref<Q::RetrieveResult> result;
        CallAs(session.GetPtr(), [&] {
            Ref<Q::RetrieveOptions> options(new Q::RetrieveOptions());
            options->maxObjects = maxObjects;
            collector->RetrievePropertiesEx(ChildSpecs(root).GetPtr(), options.GetPtr(), result);
        });
        return result;
    };
    // The 230 objects come as 100, 100 and 30. The collector numbers its tokens from 0, and
    // continuing with a token spends it, so the second page carries "1" and "0" is refused from
    // then on.
    Ref<Q::RetrieveResult> first = retrieve(100);
    ASSERT_TRUE(first && first->token);
    EXPECT_EQ(*first->token, "0");
    Ref<Q::RetrieveResult> second;
    collector->ContinueRetrievePropertiesEx("0", second);
    ASSERT_TRUE(second->token);
    EXPECT_EQ(*second->token, "1");
    EXPECT_EQ(second->GetObjects()->GetLength(), 100u);
    EXPECT_EQ(FaultOf([&] { collector->ContinueRetrievePropertiesEx("0", second); }), "pravl.fault.InvalidArgument");
    Ref<Q::RetrieveResult> last;
    collector->ContinueRetrievePropertiesEx("1", last);
    EXPECT_EQ(last->GetObjects()->GetLength(), 30u);
    // The last page has no token and uses up no number, which is why the next retrieval is given
    // "2".
    EXPECT_FALSE(last->token);
    // Cancelling spends a token too.
    Ref<Q::RetrieveResult> again = retrieve(100);
    ASSERT_TRUE(again->token);
    EXPECT_EQ(*again->token, "2");
    collector->CancelRetrievePropertiesEx("2");
    EXPECT_EQ(FaultOf([&] { collector->CancelRetrievePropertiesEx("2"); }), "pravl.fault.InvalidArgument");
    // A selection without objects answers no result and spends no token.
    AddNode("lonely");
    EXPECT_FALSE(retrieve(10, "lonely"));
    // Asking for 0 objects is refused; it does not mean an unlimited page.
    EXPECT_EQ(FaultOf([&] { retrieve(0); }), "pravl.fault.InvalidArgument");
}

TEST_F(CollectorTest, MissingStartingObjects) {
    Ref<PropertyCollectorImpl> collector = NewCollector();
    Ref<DataArray<Q::FilterSpec>> specs = ChildSpecs("gone");
    Ref<DataArray<Q::ObjectContent>> contents;
    // Without the report flag a missing starting object fails the whole retrieval.
    EXPECT_EQ(FaultOf([&] { CallAs(session.GetPtr(), [&] { collector->RetrieveProperties(specs.GetPtr(), contents); }); }),
              "pravl.fault.ManagedObjectNotFound");
    // With the flag the same specification succeeds. The result is an array of length 0 and not
    // null, which RetrieveProperties keeps to even when nothing was found.
    specs->Get(0)->reportMissingObjectsInResults = 1;
    CallAs(session.GetPtr(), [&] { collector->RetrieveProperties(specs.GetPtr(), contents); });
    EXPECT_EQ(contents->GetLength(), 0u);
}

// A filter's specification is its session's alone: another session neither
// starts a retrieval nor a filter at it, nor finds it when missing objects
// are only reported.
TEST_F(CollectorTest, AnotherSessionsFilterIsNotThereForRetrievals) {
    Children(1);
    Ref<Quillet::Session> other = NewSession("s2");
    Ref<PropertyCollectorImpl> theirs = NewCollector(other.GetPtr());
    Ref<MoRef> filter = AddFilter(theirs.GetPtr(), other.GetPtr());
    Ref<PropertyCollectorImpl> mine = NewCollector();
    // The filter object itself is the starting object and its "spec" property is what is asked
    // for, so finding it or not decides the whole result. A new specification is made on each use,
    // as the flag is written into it.
    auto specs = [&](bool reportMissing) {
        Ref<DataArray<Q::FilterSpec>> made =
            Filter({Props(Q::Filter::_GetStaticType()->GetName(), {"spec"})}, {Object(filter.GetPtr())});
        if (reportMissing) made->Get(0)->reportMissingObjectsInResults = 1;
        return made;
    };
    // Runs the retrieval as a call of the given session; the visibility of the filter depends on
    // the session and not on the collector alone. No contents at all count as 0.
    auto retrieve = [&](Quillet::Session* in, PropertyCollectorImpl* collector, bool reportMissing) {
        Ref<DataArray<Q::ObjectContent>> contents;
        CallAs(in, [&] { collector->RetrieveProperties(specs(reportMissing).GetPtr(), contents); });
        return contents ? contents->GetLength() : 0u;
    };
    // The owner reads it.
    EXPECT_EQ(retrieve(other.GetPtr(), theirs.GetPtr(), false), 1u);

    // The same fault as for an id that does not exist, so the caller cannot tell a foreign filter
    // from a missing one.
    EXPECT_EQ(FaultOf([&] { retrieve(session.GetPtr(), mine.GetPtr(), false); }), "pravl.fault.ManagedObjectNotFound");
    EXPECT_EQ(retrieve(session.GetPtr(), mine.GetPtr(), true), 0u);
    // The paged form answers no result when it selects no objects, where RetrieveProperties
    // answers an empty array.
    Ref<Q::RetrieveResult> paged;
    CallAs(session.GetPtr(), [&] { mine->RetrievePropertiesEx(specs(true).GetPtr(), nullptr, paged); });
    EXPECT_FALSE(paged);
    // Creating a filter checks its starting objects in the same way, so the refusal comes at
    // creation and not at the first update.
    EXPECT_EQ(FaultOf([&] {
                  CallAs(session.GetPtr(), [&] {
                      Ref<MoRef> made;
                      mine->CreateFilter(specs(false)->Get(0), false, made);
                  });
              }),
              "pravl.fault.ManagedObjectNotFound");

    // A filter that only reports missing objects sees it as missing.
    CallAs(session.GetPtr(), [&] {
        Ref<MoRef> made;
        mine->CreateFilter(specs(true)->Get(0), false, made);
    });
    // The filter could be created because its specification only reports missing objects. The
    // first check then has nothing to report for it, although the owner's filter exists all the
    // while.
    Ref<Answer> check = Check(mine.GetPtr(), "");
    scheduler->RunWork();
    ASSERT_EQ(check->answers, 1);
    EXPECT_EQ(ObjectUpdates(check->result.GetPtr()), 0u);
}

TEST_F(CollectorTest, VersionTexts) {
    struct Case {
        const char* text;
        int64_t base;
        int64_t truncated;  // -2: refused
    };
    // A text is a base version, optionally followed by an underscore and the number of a piece:
    // "7_2" gives base 7 and piece 2, and without a piece the second number is -1. The empty text
    // means base 0, yet a plain "0" is refused while "0_1" is accepted. Both numbers have to end
    // exactly where their part ends, so "1x" and "1 " fail, and a number beyond INT64_MAX is
    // refused rather than wrapped.
    const std::vector<Case> cases = {
        {"", 0, -1},    {"1", 1, -1},    {"42", 42, -1},  {"7_2", 7, 2},  {"0_1", 0, 1},   {"abc", 0, -2},
        {"-1", 0, -2},  {"0", 0, -2},    {"1_0", 0, -2},  {"00_1", 0, -2}, {"-0_1", 0, -2}, {"1_", 0, -2},
        {"_1", 0, -2},  {"1_x", 0, -2},  {"1x", 0, -2},   {"3_-1", 0, -2}, {"99999999999999999999", 0, -2},
        // Numbers read as the core runtime reads them: a sign is allowed.
        {"+1", 1, -1},  {"+7_+2", 7, 2}, {"+0_1", 0, -2}, {"+", 0, -2},    {"-", 0, -2},    {"1 ", 0, -2},
        {"9223372036854775807", INT64_MAX, -1},           {"9223372036854775808", 0, -2},
    };
    for (const Case& c : cases) {
        // Starting from -9, a value that no case expects, an output that ParseVersion did not
        // write shows up as a mismatch.
        int64_t base = -9, truncated = -9;
        const std::string fault =
            FaultOf([&] { ParseVersion(Quillet::Optional<std::string>(std::string(c.text)), base, truncated); });
        // Refused texts are checked by their fault alone; nothing is expected of the outputs then.
        if (c.truncated == -2) {
            EXPECT_EQ(fault, "pravl.query.InvalidCollectorVersion") << c.text;
        } else {
            EXPECT_EQ(fault, "") << c.text;
            EXPECT_EQ(base, c.base) << c.text;
            EXPECT_EQ(truncated, c.truncated) << c.text;
        }
    }
}

TEST_F(CollectorTest, CheckForUpdatesSpendsVersionsOnlyOnChange) {
    Children(2);
    Ref<PropertyCollectorImpl> collector = NewCollector();
    AddFilter(collector.GetPtr());
    // The empty version reads from the beginning, so the first check reports both children as new
    // and spends version 1.
    Ref<Answer> first = Check(collector.GetPtr(), "");
    scheduler->RunWork();
    ASSERT_EQ(first->answers, 1);
    EXPECT_EQ(VersionOf(first.GetPtr()), "1");
    EXPECT_EQ(ObjectUpdates(first->result.GetPtr()), 2u);

    // Nothing changed since version 1: the call is answered once, with neither a result nor a
    // fault, and the last version stays 1 instead of moving on.
    Ref<Answer> nothing = Check(collector.GetPtr(), "1");
    scheduler->RunWork();
    ASSERT_EQ(nothing->answers, 1);
    EXPECT_FALSE(nothing->result);
    EXPECT_FALSE(nothing->fault);
    EXPECT_EQ(collector->GetLastVersion(), 1);

    // "5" is well formed but ahead of the collector's version 1. That can be judged only by the
    // pass, so the fault arrives through the answer, whereas a malformed text is thrown by the
    // call.
    Ref<Answer> ahead = Check(collector.GetPtr(), "5");
    scheduler->RunWork();
    ASSERT_TRUE(ahead->fault);
    EXPECT_EQ(ahead->fault->GetType()->GetName(), "pravl.query.InvalidCollectorVersion");
    // An unparsable text fails the call itself.
    EXPECT_EQ(FaultOf([&] { Check(collector.GetPtr(), "1_0"); }), "pravl.query.InvalidCollectorVersion");
}

TEST_F(CollectorTest, TruncatedSequence) {
    Children(25);
    Ref<PropertyCollectorImpl> collector = NewCollector();
    AddFilter(collector.GetPtr());
    // No maxObjectUpdates is given here, so the 25 initial updates come in one piece as version 1.
    Ref<Answer> initial = WaitEx(collector.GetPtr(), "", 0);
    scheduler->RunWork();
    ASSERT_EQ(VersionOf(initial.GetPtr()), "1");
    EXPECT_EQ(ObjectUpdates(initial->result.GetPtr()), 25u);
    // The renames come before the wait, so the 25 changes are pending together when the first
    // piece is asked for.
    for (int i = 0; i < 25; ++i) Rename(i);

    struct Step {
        std::string asked;
        std::string version;
        size_t updates;
        bool truncated;
    };
    // At most 10 updates a piece splits 25 into 10, 10 and 5. The unfinished pieces keep the base
    // version and count up, "1_1" and "1_2"; the last one completes the sequence, is not marked
    // truncated and takes the next full version, "2". The client passes back the version it was
    // last given.
    for (const Step& step : std::vector<Step>{{"1", "1_1", 10, true}, {"1_1", "1_2", 10, true}, {"1_2", "2", 5, false}}) {
        Ref<Answer> piece = WaitEx(collector.GetPtr(), step.asked, 5, 10);
        scheduler->RunWork();
        ASSERT_EQ(piece->answers, 1) << step.asked;
        EXPECT_EQ(VersionOf(piece.GetPtr()), step.version);
        EXPECT_EQ(ObjectUpdates(piece->result.GetPtr()), step.updates);
        auto* updates = static_cast<Q::UpdateSet*>(piece->result.GetPtr());
        EXPECT_EQ(updates->truncated == 1, step.truncated) << step.asked;
    }
    // Once version 2 has been given out, the pieces of the finished sequence can no longer be
    // asked for.
    Ref<Answer> stale = WaitEx(collector.GetPtr(), "1_1", 5, 10);
    scheduler->RunWork();
    ASSERT_TRUE(stale->fault);
    EXPECT_EQ(stale->fault->GetType()->GetName(), "pravl.query.InvalidCollectorVersion");
}

TEST_F(CollectorTest, EqualWaitsShareOneUpdateSet) {
    Children(3);
    Ref<PropertyCollectorImpl> collector = NewCollector();
    AddFilter(collector.GetPtr());
    Ref<Answer> initial = Check(collector.GetPtr(), "");
    scheduler->RunWork();
    ASSERT_EQ(VersionOf(initial.GetPtr()), "1");

    std::vector<Ref<Answer>> waits;
    // Two calls that wait from the same version with the same bounds.
    for (int i = 0; i < 2; ++i) {
        waits.push_back(CallAs(session.GetPtr(), [&] {
            Ref<Q::UpdateSet> ignored;
            collector->WaitForUpdates(Quillet::Optional<std::string>(std::string("1")), ignored);
        }));
    }
    scheduler->RunWork();
    // The pass found nothing new since version 1, so both calls stay parked and unanswered.
    EXPECT_EQ(waits[0]->answers + waits[1]->answers, 0);
    Rename(1);
    scheduler->RunWork();
    ASSERT_EQ(waits[0]->answers, 1);
    ASSERT_EQ(waits[1]->answers, 1);
    // The same object and not merely an equal one: the update is computed once and handed to both
    // calls, and it spends a single version.
    EXPECT_EQ(waits[0]->result.GetPtr(), waits[1]->result.GetPtr());
    EXPECT_EQ(VersionOf(waits[0].GetPtr()), "2");
    EXPECT_EQ(ObjectUpdates(waits[0]->result.GetPtr()), 1u);
}

TEST_F(CollectorTest, TimeOutAnswersNoUpdateSet) {
    Children(1);
    Ref<PropertyCollectorImpl> collector = NewCollector();
    AddFilter(collector.GetPtr());
    Ref<Answer> initial = Check(collector.GetPtr(), "");
    scheduler->RunWork();

    // Five seconds become one timer of 5,000,000 microseconds. It is armed while the call waits
    // and is fired by hand below.
    Ref<Answer> wait = WaitEx(collector.GetPtr(), "1", 5);
    scheduler->RunWork();
    EXPECT_EQ(wait->answers, 0);
    ASSERT_EQ(scheduler->timers.size(), 1u);
    EXPECT_EQ(scheduler->timers[0]->delayUs, 5000000);
    scheduler->FireTimers();
    // Firing the timer queues the time-out as work; the call is answered when that work runs.
    scheduler->RunWork();
    ASSERT_EQ(wait->answers, 1);
    EXPECT_FALSE(wait->result);
    EXPECT_FALSE(wait->fault);
    // A time-out spends no version, so the client can go on waiting from "1".
    EXPECT_EQ(collector->GetLastVersion(), 1);

    // Asked 5000 s, bounded by the 900 s limit.
    Ref<Answer> longWait = WaitEx(collector.GetPtr(), "1", 5000);
    EXPECT_EQ(scheduler->timers.back()->delayUs, 900LL * 1000000);
    // Cancelling answers at once: no queued work is run between here and the check. The fault
    // tells the client that this was not an ordinary time-out, which comes without one.
    collector->CancelWaitForUpdates();
    ASSERT_EQ(longWait->answers, 1);
    EXPECT_EQ(longWait->fault->GetType()->GetName(), "pravl.fault.RequestCanceled");
}

TEST_F(CollectorTest, ExactlyOnceUnderRacingTimeOut) {
    Children(2);
    Ref<PropertyCollectorImpl> collector = NewCollector();
    AddFilter(collector.GetPtr());
    Check(collector.GetPtr(), "");
    scheduler->RunWork();

    // The time-out fires while the answer is being delivered.
    Ref<Answer> wait = WaitEx(collector.GetPtr(), "1", 5);
    scheduler->RunWork();
    // onAnswer runs inside the delivery, so the time-out meets a request that is just being
    // answered. The count must stay at 1 and the answer must keep the change.
    wait->onAnswer = [&] { scheduler->FireTimers(true); };
    Rename(0);
    scheduler->RunWork();
    EXPECT_EQ(wait->answers, 1);
    EXPECT_EQ(ObjectUpdates(wait->result.GetPtr()), 1u);

    // A change and the time-out both before the pass: one answer, with the change.
    Ref<Answer> second = WaitEx(collector.GetPtr(), "2", 5);
    scheduler->RunWork();
    // The change and the time-out are both pending before the pass gets to run. The change wins:
    // the answer carries version 3 instead of ending empty.
    Rename(1);
    scheduler->FireTimers();
    scheduler->RunWork();
    // A further firing after the answer must not produce a second one.
    scheduler->FireTimers(true);
    scheduler->RunWork();
    EXPECT_EQ(second->answers, 1);
    EXPECT_EQ(VersionOf(second.GetPtr()), "3");

    // The time-out fires while the pass runs: it is queued and finds the request done.
    Ref<Answer> third = WaitEx(collector.GetPtr(), "3", 5);
    scheduler->RunWork();
    Rename(0);
    {
        // The pass is taken off the queue by hand, so the time-out can be fired from within it.
        // Exactly one piece of work is expected, or something other than the pass might be taken.
        std::function<void()> pass;
        {
            // Held just long enough to take the pass out. The mutex is not recursive, and the pass
            // and the timers fired in it come back to the same scheduler, so it must be released
            // before pass() runs.
            std::lock_guard<std::mutex> lock(scheduler->mutex);
            ASSERT_EQ(scheduler->work.size(), 1u);
            pass = std::move(scheduler->work.front());
            scheduler->work.pop_front();
        }
        third->onAnswer = [&] { scheduler->FireTimers(true); };
        pass();
    }
    // Runs what the time-out queued during the pass, which must leave the answered request alone.
    scheduler->RunWork();
    EXPECT_EQ(third->answers, 1);
    EXPECT_EQ(VersionOf(third.GetPtr()), "4");
}

TEST_F(CollectorTest, OperationsDuringAPassAreQueued) {
    Children(1);
    AddNode("r2");
    AddNode("d0");
    // The second root has a child of its own, so the two filters watch different objects and their
    // updates cannot be confused.
    SetChildren(nodes["r2"].GetPtr(), {"d0"});
    Ref<HookedRegistry> registry(new HookedRegistry(server.GetPtr()));
    // The collector looks objects up through the hooked registry, while the test asks the server
    // directly and so does not trigger the hook itself.
    Ref<PropertyCollectorImpl> collector = NewCollector(nullptr, registry.GetPtr());
    Ref<MoRef> first = AddFilter(collector.GetPtr());
    Check(collector.GetPtr(), "");
    scheduler->RunWork();
    Ref<Answer> wait = WaitEx(collector.GetPtr(), "1");
    scheduler->RunWork();

    // The ids of the filters that clients are shown at the moment, read directly from the
    // collector.
    auto listed = [&] {
        Ref<DataArray<MoRef>> filters;
        collector->GetFilter(filters);
        std::set<std::string> ids;
        for (size_t i = 0; i < filters->GetLength(); ++i) ids.insert(filters->Get(i)->GetId());
        return ids;
    };
    Ref<MoRef> second;
    std::set<std::string> duringCreate, duringDestroy;
    bool stillServed = false;
    // Runs in the middle of a pass: it creates a filter, destroys the one the pass was started for
    // and makes another change. The listing must follow at once, while the real insertion and
    // removal wait until the pass is over.
    registry->onLookup = [&] {
        second = AddFilter(collector.GetPtr(), nullptr, "r2");
        duringCreate = listed();
        Ref<ManagedObject> filter;
        server->LookupManagedObject(first.GetPtr(), filter);
        // Called on the filter as a call of its own session, the way a client would destroy it.
        CallAs(session.GetPtr(), [&] { dynamic_cast<FilterImpl*>(filter.GetPtr())->DestroyPropertyFilter(); });
        duringDestroy = listed();
        // Torn down only when the pass ends.
        Ref<ManagedObject> still;
        server->LookupManagedObject(first.GetPtr(), still);
        stillServed = static_cast<bool>(still);
        Rename(0);
    };
    Rename(0);
    scheduler->RunWork();
    // Proves that the hook ran at all; the checks after it would mean nothing otherwise.
    ASSERT_TRUE(second);
    EXPECT_EQ(duringCreate, (std::set<std::string>{first->GetId(), second->GetId()}));
    EXPECT_EQ(duringDestroy, std::set<std::string>{second->GetId()});
    EXPECT_TRUE(stillServed);
    EXPECT_EQ(listed(), std::set<std::string>{second->GetId()});
    // The wait is answered even though its filter was destroyed during the pass, and both renames
    // together cost it a single answer.
    ASSERT_EQ(wait->answers, 1);
    EXPECT_EQ(VersionOf(wait.GetPtr()), "2");
    Ref<ManagedObject> gone;
    // With the pass ended, the destroyed filter is gone from the registry as well as from the
    // listing.
    EXPECT_THROW(server->LookupManagedObject(first.GetPtr(), gone), Quillet::NotFoundException);

    // The filter made during the pass reports its objects to the next wait.
    Ref<Answer> next = WaitEx(collector.GetPtr(), "2");
    scheduler->RunWork();
    ASSERT_EQ(next->answers, 1);
    EXPECT_EQ(VersionOf(next.GetPtr()), "3");
    auto* updates = static_cast<Q::UpdateSet*>(next->result.GetPtr());
    // The update holds the new filter alone, so nothing of the destroyed one leaks into the next
    // version.
    ASSERT_EQ(updates->GetFilterSet()->GetLength(), 1u);
    EXPECT_EQ(updates->GetFilterSet()->Get(0)->filter->GetId(), second->GetId());
}

// The markers of the calling thread that the collector set.
std::vector<std::string> CollectorMarkers() {
    std::vector<std::string> found;
    Quillet::System::ThreadState* state = Quillet::System::ThreadState::GetCurrent();
    // Walks the thread's fixed set of marker slots. A slot with sequence 0 is not in use and is
    // passed over whatever name it holds; the prefix then sorts out markers set by others.
    for (int i = 0; i < Quillet::System::ThreadState::MaxMarkers; ++i) {
        const std::string name = state->GetName(i);
        if (state->GetSequence(i) != 0 && name.rfind("PC -- ", 0) == 0) found.push_back(name);
    }
    return found;
}

// While a pass computes a call's update, its thread is marked with the
// method, the session and the user; the mark goes with the computation.
TEST_F(CollectorTest, AComputationMarksItsThread) {
    Children(1);
    Ref<HookedRegistry> registry(new HookedRegistry(server.GetPtr()));
    Ref<PropertyCollectorImpl> collector = NewCollector(nullptr, registry.GetPtr());
    AddFilter(collector.GetPtr());
    const auto* collectorType = dynamic_cast<const ManagedObjectType*>(Core::PropertyCollector::_GetStaticType());
    const ManagedMethod* check = collectorType->FindMethodByWireName("CheckForUpdates");
    ASSERT_TRUE(check);
    std::vector<std::string> during;
    // The look-up happens on the thread that runs the pass, so the markers are read while the
    // update is being computed.
    registry->onLookup = [&] { during = CollectorMarkers(); };
    Ref<Answer> answer(new Answer());
    {
        // Built by hand so that the activation carries the CheckForUpdates method, whose name the
        // marker is expected to show.
        Ref<Activation> call(new Activation(collector->GetMoRef(), check, {}, session.GetPtr(), nullptr,
                                            answer.GetPtr(), nullptr));
        // Makes the activation the thread's current one until the block ends. The pass runs after
        // that, so the marker it sets must come from what the collector kept of the call, not from
        // the thread's current activation.
        ActivationScope scope(call.GetPtr(), Activation::GetCurrent());
        Ref<Q::UpdateSet> ignored;
        collector->CheckForUpdates(Quillet::Optional<std::string>(), ignored);
    }
    scheduler->RunWork();
    ASSERT_EQ(answer->answers, 1);
    // The text ends with the separator because no user name is expected after it.
    EXPECT_EQ(during, std::vector<std::string>{"PC -- " + check->GetName() + " -- " + session->GetLogName() + " -- "});
    // The pass ran on this very thread, so a marker that outlived the computation would be found
    // here.
    EXPECT_TRUE(CollectorMarkers().empty());
}

TEST_F(CollectorTest, DestroyingTheCollectorCancelsWaitsAndFilters) {
    Children(1);
    Ref<PropertyCollectorImpl> collector = NewCollector();
    Ref<MoRef> filter = AddFilter(collector.GetPtr());
    Check(collector.GetPtr(), "");
    scheduler->RunWork();
    Ref<Answer> wait = WaitEx(collector.GetPtr(), "1");
    scheduler->RunWork();
    Quillet::PerfCounter::Test::StatsRecorder stats;
    collector->GetStats(stats);
    // One filter, but two objects: the root is counted as an object the filter follows even though
    // it is left out of the results. The filter has nothing triggered and the last version is that
    // of the first check.
    EXPECT_EQ(stats.values, (std::map<std::string, int64_t>{{"PropertyCollector/FilterCount", 1},
                                                            {"PropertyCollector/TotalObjectCount", 2},
                                                            {"PropertyCollector/NullCollectorCount", 0},
                                                            {"PropertyCollector/TriggeredFiltersCount", 0},
                                                            {"PropertyCollector/QueuedOpsCount", 0},
                                                            {"PropertyCollector/TriggeredProcessGUReqs", 0},
                                                            {"PropertyCollector/ReadLocked", 0},
                                                            {"PropertyCollector/LastVersionNum", 1}}));
    CallAs(session.GetPtr(), [&] { collector->DestroyPropertyCollector(); });
    // The wait is cancelled within the destroying call; no queued work has to run first.
    ASSERT_EQ(wait->answers, 1);
    EXPECT_EQ(wait->fault->GetType()->GetName(), "pravl.fault.RequestCanceled");
    Ref<ManagedObject> gone;
    // The filters go with their collector, so the reference given to the client no longer leads
    // anywhere.
    EXPECT_THROW(server->LookupManagedObject(filter.GetPtr(), gone), Quillet::NotFoundException);
    // Destroying again does nothing.
    CallAs(session.GetPtr(), [&] { collector->DestroyPropertyCollector(); });
}

TEST_F(CollectorTest, SessionsAreIsolatedThroughTheFront) {
    Children(2);
    Ref<PropertyCollectorSingleton> front;
    CreatePropertyCollectorSingleton("propertyCollector", server.GetPtr(), front);
    Ref<Quillet::Session> other = NewSession("s2");
    // The same front is used by both sessions, and the calling session alone decides whose
    // collector receives the filter.
    Ref<MoRef> mine = AddFilter(front.GetPtr(), session.GetPtr());
    Ref<MoRef> theirs = AddFilter(front.GetPtr(), other.GetPtr());
    AddFilter(front.GetPtr(), other.GetPtr());
    auto listed = [&](Quillet::Session* in) {
        Ref<DataArray<MoRef>> filters;
        CallAs(in, [&] { front->GetFilter(filters); });
        std::set<std::string> ids;
        for (size_t i = 0; i < filters->GetLength(); ++i) ids.insert(filters->Get(i)->GetId());
        return ids;
    };
    // One filter here against two for the other session: neither listing shows the other's.
    EXPECT_EQ(listed(session.GetPtr()), std::set<std::string>{mine->GetId()});
    EXPECT_EQ(listed(other.GetPtr()).size(), 2u);
    EXPECT_EQ(listed(other.GetPtr()).count(theirs->GetId()), 1u);

    // The session's collector is in the session and nowhere else.
    Ref<Quillet::SessionObject> stored;
    session->GetSessionObject("PropertyCollector", stored);
    ASSERT_TRUE(stored);
    auto* collector = dynamic_cast<PropertyCollectorImpl*>(stored.GetPtr());
    ASSERT_TRUE(collector);
    Ref<ManagedObject> found;
    // It has a reference but is not registered under it, so clients can reach it solely through
    // the front.
    EXPECT_THROW(server->LookupManagedObject(collector->GetMoRef(), found), Quillet::NotFoundException);

    // Another session's filter is not there for this one, even by its reference.
    const auto* filterType = dynamic_cast<const ManagedObjectType*>(Q::Filter::_GetStaticType());
    const ManagedMethod* destroy = filterType->FindMethodByWireName("DestroyPropertyFilter");
    ASSERT_TRUE(destroy);
    Ref<Answer> refused(new Answer());
    // Sent through the registry's Invoke like a client's call, so that the reference is resolved
    // for the calling session. The fault is delivered to the answer and not thrown.
    Ref<Activation> call(new Activation(theirs.GetPtr(), destroy, {}, session.GetPtr(), nullptr, refused.GetPtr(), nullptr));
    server->Invoke(call.GetPtr());
    ASSERT_TRUE(refused->fault);
    EXPECT_EQ(refused->fault->GetType()->GetName(), "pravl.fault.ManagedObjectNotFound");
    // The refused call must not have destroyed anything, so the owner still has both filters.
    EXPECT_EQ(listed(other.GetPtr()).size(), 2u);
    Ref<Answer> accepted(new Answer());
    // The same reference and method in the owner's session succeed, which shows that the session
    // made the difference.
    Ref<Activation> own(new Activation(theirs.GetPtr(), destroy, {}, other.GetPtr(), nullptr, accepted.GetPtr(), nullptr));
    server->Invoke(own.GetPtr());
    EXPECT_FALSE(accepted->fault);
    EXPECT_EQ(listed(other.GetPtr()).size(), 1u);

    // The front cannot be destroyed; a closed session's waits are cancelled.
    EXPECT_EQ(FaultOf([&] { CallAs(session.GetPtr(), [&] { front->DestroyPropertyCollector(); }); }),
              "pravl.fault.NotSupported");
    // Goes through the front to the session's own collector, the one that mine was added to.
    Ref<Answer> waiting = WaitEx(front.GetPtr(), "");
    scheduler->RunWork();
    ASSERT_EQ(waiting->answers, 1);  // the first wait answers the initial contents
    Ref<Answer> pending = WaitEx(front.GetPtr(), VersionOf(waiting.GetPtr()));
    scheduler->RunWork();
    // Closing the session cancels the parked wait right away, before any more work is run.
    session->CloseSession();
    ASSERT_EQ(pending->answers, 1);
    EXPECT_EQ(pending->fault->GetType()->GetName(), "pravl.fault.RequestCanceled");
    // After the closing a new wait fails in the call itself, while cancelling waits is still
    // accepted without a fault.
    EXPECT_EQ(FaultOf([&] { WaitEx(front.GetPtr(), ""); }), "pravl.fault.RequestCanceled");
    CallAs(session.GetPtr(), [&] { front->CancelWaitForUpdates(); });
    Ref<Q::RetrieveResult> contents;
    // Retrieving needs no state kept in the session, so it still works after the closing and finds
    // both children.
    CallAs(session.GetPtr(), [&] { front->RetrievePropertiesEx(ChildSpecs().GetPtr(), nullptr, contents); });
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->GetObjects()->GetLength(), 2u);
}

}  // namespace
