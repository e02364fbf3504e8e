// The datastore monitor's rules from lumd's updates to change records, its
// name and path tables, and the count of accessible datastores that the
// election's goodness follows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/inventory/DatastoreGoodness.h"
#include "brix/qel/inventory/DsMonitor.h"
#include "brix/qel/inventory/test/UpdateSets.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/FrameworkFaults.h"

namespace {

using Brix::HalDsMonitor;
using Brix::Notifications::DsStateChange;
using Brix::Notifications::Notification;
using Quillet::Ref;
using UpdateSets::Kind;
using UpdateSets::Property;

// A host whose datastores the test describes, and the records posted.
struct FakeHost {
    // The defaults describe a healthy network share. The sources look these fields up at call
    // time, so a test may flip one between two deliveries and the monitor meets the new value at
    // its next read.
    struct Datastore {
        Ref<Zund::Datastore_::Info> info;
        std::string type = "NFS";
        bool accessible = true;
        bool readable = true;
    };
    std::map<std::string, Datastore> datastores;  // by moId
    // One entry per queueDsChanges call. An empty list is an entry too, which is how a test tells
    // "posted nothing new" from "did not post".
    std::vector<HalDsMonitor::ChangeList> posted;
    std::vector<bool> full;  // per posted list
    // Joins the posted lists in order and loses the borders between them. Tests about how records
    // are grouped look at posted itself.
    HalDsMonitor::ChangeList Records() const {
        HalDsMonitor::ChangeList out;
        for (const auto& list : posted) out.insert(out.end(), list.begin(), list.end());
        return out;
    }
    // Counts failed reads as well, so a test can tell whether the monitor went back to lumd even
    // when no record came of it.
    int infoReads = 0;

    // The info object passed in is kept, not copied, and its name and url are overwritten here.
    // Adding a known moId again replaces its info but leaves its type and flags as the test last
    // set them.
    Ref<Ostik::MoRef> Add(const std::string& moId, const std::string& name,
                          const std::string& url, Zund::Datastore_::Info* info = nullptr) {
        Datastore& ds = datastores[moId];
        ds.info = info ? info : new Zund::Host::NasDatastoreInfo();
        ds.info->name = name;
        ds.info->url = url;
        return RefOf(moId);
    }
    // Builds the reference without adding a datastore, so a test can name one the host does not
    // have.
    static Ref<Ostik::MoRef> RefOf(const std::string& moId) {
        return UpdateSets::Ref(Zund::Datastore::_GetStaticType(), moId);
    }
    // The closures hold a pointer to this host, so it must stay in place and outlive the monitor
    // that is given them.
    HalDsMonitor::Sources Sources() {
        HalDsMonitor::Sources sources;
        // Fails for an unknown id and for an unreadable datastore, and leaves the output untouched
        // then. On success it hands out the stored object itself.
        sources.getInfo = [this](Ostik::MoRef* ref, Ref<Zund::Datastore_::Info>& out) {
            ++infoReads;
            auto found = datastores.find(ref->GetId());
            if (found == datastores.end() || !found->second.readable) return false;
            out = found->second.info;
            return true;
        };
        // Does not look at readable: an unreadable datastore fails at getInfo only. A new object
        // is built for each call, so a later change of the fake host does not reach a summary
        // already handed out.
        sources.getSummary = [this](Ostik::MoRef* ref, Ref<Zund::Datastore_::Summary>& out) {
            auto found = datastores.find(ref->GetId());
            if (found == datastores.end()) return false;
            out = new Zund::Datastore_::Summary();
            out->name = found->second.info->name;
            out->url = found->second.info->url;
            out->type = found->second.type;
            out->accessible = found->second.accessible;
            return true;
        };
        // Succeeds with nothing filled in, so an added record has no inaccessibility reason to
        // carry. Reasons come only through a delivered "host" property.
        sources.getHostMount = [](Ostik::MoRef*, Ref<Zund::Host::MountInfo>& out) {
            out = new Zund::Host::MountInfo();
            return true;
        };
        sources.isZezSupported = [] { return false; };
        // Both vectors grow together, so full[i] belongs to posted[i].
        sources.queueDsChanges = [this](const HalDsMonitor::ChangeList& list, bool isFull) {
            posted.push_back(list);
            full.push_back(isFull);
        };
        sources.simulatorMode = [] { return false; };
        return sources;
    }
};

class DsMonitorTest : public ::testing::Test {
  protected:
    // googletest calls this once for the suite, before its first test, so the schema modules are
    // not registered again for each test.
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
    }
    // One call is one update set. That matters because records are grouped by set, and the first
    // set after a connection is posted as a full list.
    void Deliver(const std::vector<Ref<UpdateSets::Q::ObjectUpdate>>& updates) {
        monitor.OnUpdate(UpdateSets::Set(updates).GetPtr());
    }
    // Carries no properties, so name, url, type and accessibility can reach the monitor only
    // through the sources.
    Ref<UpdateSets::Q::ObjectUpdate> Enter(Ostik::MoRef* ref) {
        return UpdateSets::Update(ref, Kind::enter, {});
    }
    // Declared before the monitor because the monitor's initializer calls host.Sources(). Members
    // are destroyed in reverse order, so the closures never outlast the host.
    FakeHost host;
    HalDsMonitor monitor{host.Sources()};
};

// Runs each kind through a host and monitor of its own, so that a verdict on "/vol/ds1" or an
// entry for "ds1" cannot carry over to the next case, which uses the same id, name and url.
TEST_F(DsMonitorTest, AnEnteringDatastoreIsAddedWithItsKindAndAccessibility) {
    // Held by references outside the table, because the table has only raw pointers to the info
    // objects.
    Ref<Zund::Host::TarvoDatastoreInfo> tarvo(new Zund::Host::TarvoDatastoreInfo());
    tarvo->tarvo = new Zund::Host::TarvoVolume();
    Ref<Zund::Host::ScsiDisk_::Partition> extent(new Zund::Host::ScsiDisk_::Partition());
    extent->diskName = "disk.1";
    extent->partition = 3;
    tarvo->tarvo->GetExtent()->Append(extent.GetPtr());
    Ref<Zund::Host::TarvoDatastoreInfo> bare(new Zund::Host::TarvoDatastoreInfo());
    bare->tarvo = new Zund::Host::TarvoVolume();  // no extents
    struct Case {
        const char* name;
        // A raw pointer that owns nothing. For objects created inside the table, ownership starts
        // when the loop wraps the pointer.
        Zund::Datastore_::Info* info;  // null: a network share
        std::string type;
        int32_t dsType;  // -1: no record
        std::string head;
    };
    // Four cases use the plain info class and differ only in the type string, so the string
    // decides there. The two TQFS cases differ only in extents: disk "disk.1" with partition 3
    // gives the head "/tarvo/devices/disks/disk.1:3", and without an extent there is no record at
    // all.
    const std::vector<Case> cases = {
        {"network share", nullptr, "NFS", DsStateChange::Nfs, ""},
        {"ombrel", new Zund::Host::OmbrelDatastoreInfo(), "OMBREL", DsStateChange::Ombrel, ""},
        {"distributed", new Zund::Datastore_::Info(), "dralo", DsStateChange::Dralo, ""},
        {"persistent memory", new Zund::Datastore_::Info(), "PMEM", DsStateChange::Pmem, ""},
        {"other", new Zund::Datastore_::Info(), "other", -1, ""},
        {"tarvo", tarvo.GetPtr(), "TQFS", DsStateChange::Tarvo, "/tarvo/devices/disks/disk.1:3"},
        {"tarvo without extents", bare.GetPtr(), "TQFS", -1, ""},
        {"plain local", new Zund::Datastore_::Info(), "local", -1, ""},
    };
    for (const Case& c : cases) {
        FakeHost fresh;
        // Created after the host it reads from, so it is destroyed first.
        HalDsMonitor probe(fresh.Sources());
        // Takes hold of the table's object for this pass. A null stays null, and Add then makes
        // the network share.
        Ref<Zund::Datastore_::Info> keep(c.info);
        Ref<Ostik::MoRef> ref = fresh.Add("datastore-1", "ds1", "/vol/ds1", c.info);
        // Set after Add, which creates the entry, and before the delivery, during which the
        // monitor reads the type.
        fresh.datastores["datastore-1"].type = c.type;
        probe.OnUpdate(UpdateSets::Set({Enter(ref.GetPtr())}).GetPtr());
        // A refused datastore must leave no trace in the name table either, so its bracket path
        // resolves to the empty string.
        if (c.dsType < 0) {
            EXPECT_TRUE(fresh.Records().empty()) << c.name;
            EXPECT_EQ(probe.ResolveDsPath("[ds1] x", false), "") << c.name;
            continue;
        }
        ASSERT_EQ(fresh.posted.size(), 1u) << c.name;
        ASSERT_EQ(fresh.posted[0].size(), 1u) << c.name;
        const DsStateChange& added = *fresh.posted[0][0];
        EXPECT_EQ(added.changeType, DsStateChange::Added) << c.name;
        EXPECT_EQ(added.path, "/vol/ds1") << c.name;
        // The fallback -1 is a value that no case has at this point, so an unset type fails the
        // check instead of passing by chance.
        EXPECT_EQ(added.dsType.GetValueOr(-1), c.dsType) << c.name;
        EXPECT_EQ(added.headPartitionPath.GetValueOr(""), c.head) << c.name;
        EXPECT_EQ(added.lumdMoId.GetValueOr(""), "datastore-1") << c.name;
        EXPECT_TRUE(added.accessible.GetValueOr(false)) << c.name;
        EXPECT_TRUE(added.inaccessibleReason.IsNull()) << c.name;
        EXPECT_FALSE(added.draloDsType.IsSet()) << c.name;
        // The url, a slash and the rest of the bracket path: "/vol/ds1" and "x" give "/vol/ds1/x".
        EXPECT_EQ(probe.ResolveDsPath("[ds1] x", false), "/vol/ds1/x") << c.name;
    }
}

// Sets two failures against each other. An unsupported kind is a verdict tied to the url and
// outlasts a change of type, while an unread datastore has no verdict yet and is entered as soon
// as an update finds it readable.
TEST_F(DsMonitorTest, AnUnreadableOrUnsupportedDatastoreIsTriedAgainButItsVerdictIsKept) {
    Ref<Ostik::MoRef> ref = host.Add("datastore-1", "ds1", "/vol/ds1", new Zund::Datastore_::Info());
    host.datastores["datastore-1"].type = "other";
    Deliver({Enter(ref.GetPtr())});
    // The verdict of the url stands until the datastore leaves.
    host.datastores["datastore-1"].type = "PMEM";
    // The changed property does not matter in itself. A modification of a datastore that is not
    // entered makes the monitor attempt the entry again.
    Deliver({UpdateSets::Update(ref.GetPtr(), Kind::modify,
                                {{"summary.accessible", UpdateSets::Box(false)}})});
    EXPECT_TRUE(host.Records().empty());
    // One read for the entry and one for the modification. The second attempt did reach lumd, so
    // it is the kept verdict that held the record back.
    EXPECT_EQ(host.infoReads, 2);

    Ref<Ostik::MoRef> second = host.Add("datastore-2", "ds2", "/vol/ds2");
    host.datastores["datastore-2"].readable = false;
    Deliver({Enter(second.GetPtr())});
    EXPECT_TRUE(host.Records().empty());
    // Nothing is told to the monitor here. It finds out only when the next update makes it read
    // again.
    host.datastores["datastore-2"].readable = true;
    Deliver({UpdateSets::Update(second.GetPtr(), Kind::modify,
                                {{"summary.accessible", UpdateSets::Box(true)}})});
    ASSERT_EQ(host.Records().size(), 1u);
    // The record says Added although the update was a modification, since this is the first time
    // the datastore could be entered.
    EXPECT_EQ(host.Records()[0]->changeType, DsStateChange::Added);
}

// An entry that could not read lumd (a call broken in flight) is tried again
// on the retry timer, with no word from lumd, until it is read; one that
// left meanwhile is tried no more.
TEST_F(DsMonitorTest, ADatastoreUnreadOnEntryIsEnteredOnARetry) {
    std::vector<int64_t> scheduled;
    HalDsMonitor::Sources sources = host.Sources();
    // FakeHost sets no retry hook, so this test adds one. It only notes the delay; no timer runs,
    // and the test plays its part by calling RetryEntries.
    sources.scheduleRetry = [&](int64_t us) { scheduled.push_back(us); };
    monitor.SetSources(sources);
    Ref<Ostik::MoRef> kept = host.Add("datastore-1", "ds1", "/vol/ds1");
    Ref<Ostik::MoRef> gone = host.Add("datastore-2", "ds2", "/vol/ds2");
    host.datastores["datastore-1"].readable = false;
    host.datastores["datastore-2"].readable = false;
    Deliver({Enter(kept.GetPtr()), Enter(gone.GetPtr())});
    EXPECT_TRUE(host.Records().empty());
    // Two failed entries in one set ask for a single timer, not one each.
    ASSERT_EQ(scheduled, std::vector<int64_t>{HalDsMonitor::kEntryRetryUs});

    monitor.RetryEntries();
    EXPECT_TRUE(host.Records().empty());
    EXPECT_EQ(scheduled.size(), 2u) << "still unread: tried again later";

    // Both become readable, so that only the leave can explain why datastore-2 gets no record.
    host.datastores["datastore-1"].readable = true;
    host.datastores["datastore-2"].readable = true;
    // The leave comes before the retry and must take the datastore off the waiting entries. It was
    // never entered, so the leave itself gives no Removed record.
    Deliver({UpdateSets::Update(gone.GetPtr(), Kind::leave, {})});
    monitor.RetryEntries();
    ASSERT_EQ(host.Records().size(), 1u);
    EXPECT_EQ(host.Records()[0]->changeType, DsStateChange::Added);
    EXPECT_EQ(host.Records()[0]->path, "/vol/ds1");
    // A retry names just the datastores it managed to enter. Posted as a full list, it would make
    // the receiver drop the others.
    EXPECT_FALSE(host.full.back());
    EXPECT_EQ(monitor.ResolveDsPath("[ds1] x", false), "/vol/ds1/x");
    EXPECT_EQ(scheduled.size(), 2u) << "nothing left to retry";
}

// Checks the merging of a set: several updates of one datastore become one record, and the records
// are ordered by id, not by arrival.
TEST_F(DsMonitorTest, PropertyChangesOfOneSetGiveOneRecordPerDatastoreInIdOrder) {
    Ref<Ostik::MoRef> nine = host.Add("datastore-9", "ds9", "/vol/ds9");
    Ref<Ostik::MoRef> eleven = host.Add("datastore-11", "ds11", "/vol/ds11");
    Deliver({Enter(nine.GetPtr()), Enter(eleven.GetPtr())});
    ASSERT_EQ(host.posted.size(), 1u);
    ASSERT_EQ(host.posted[0].size(), 2u);
    // Ids compare as strings, so "datastore-11" precedes "datastore-9" because '1' sorts before
    // '9', although datastore-9 was delivered first.
    EXPECT_EQ(host.posted[0][0]->path, "/vol/ds11");
    EXPECT_EQ(host.posted[0][1]->path, "/vol/ds9");

    Ref<Zund::Datastore_::HostMount> mount(new Zund::Datastore_::HostMount());
    mount->mountInfo = new Zund::Host::MountInfo();
    mount->mountInfo->inaccessibleReason = std::string("AllPathsDown_Start");
    Ref<Ostik::DataArray<Zund::Datastore_::HostMount>> mounts(
        Ostik::DataArray<Zund::Datastore_::HostMount>::CreateEmpty());
    mounts->Append(mount.GetPtr());
    // An empty mount list, delivered after the one with a reason to show that it does not wipe
    // what the set has already gathered.
    Ref<Ostik::DataArray<Zund::Datastore_::HostMount>> none(
        Ostik::DataArray<Zund::Datastore_::HostMount>::CreateEmpty());
    Ref<Zund::Host::DraloDatastoreInfo> dralo(new Zund::Host::DraloDatastoreInfo());
    dralo->membershipUuid = std::string("m-1");
    dralo->accessGenNo = 4;
    // The first two updates are for the same datastore and the third only renames the other. The
    // property named "unwatched" rides along to show that it does not disturb the rest.
    Deliver({UpdateSets::Update(nine.GetPtr(), Kind::modify,
                                {{"summary.accessible", UpdateSets::Box(false)},
                                 {"host", mounts}, {"info", dralo}, {"unwatched", UpdateSets::Box(1)}}),
             UpdateSets::Update(nine.GetPtr(), Kind::modify, {{"host", none}}),
             UpdateSets::Update(eleven.GetPtr(), Kind::modify,
                                {{"summary.name", UpdateSets::Box(std::string("renamed"))}})});
    ASSERT_EQ(host.posted.size(), 2u);
    ASSERT_EQ(host.posted[1].size(), 1u);  // the rename gives no record
    const DsStateChange& updated = *host.posted[1][0];
    EXPECT_EQ(updated.changeType, DsStateChange::Updated);
    EXPECT_EQ(updated.path, "/vol/ds9");
    EXPECT_EQ(updated.lumdMoId.GetValueOr(""), "datastore-9");
    // The fallback is the opposite of the expected value, so an unset field fails as well.
    EXPECT_FALSE(updated.accessible.GetValueOr(true));
    ASSERT_TRUE(updated.inaccessibleReason.IsSet());
    // The reason from the first update survives the empty "host" list of the second.
    EXPECT_EQ(updated.inaccessibleReason.GetValue(), "AllPathsDown_Start");
    EXPECT_EQ(updated.membershipUuid.GetValueOr(""), "m-1");
    EXPECT_EQ(updated.accessGenNo.GetValueOr(0), 4);
    // A rename moves the url to the new name and drops the old one, so "[ds11]" no longer
    // resolves. Only the name table shows it, since no record is posted.
    EXPECT_EQ(monitor.ResolveDsPath("[renamed] a", false), "/vol/ds11/a");
    EXPECT_EQ(monitor.ResolveDsPath("[ds11] a", false), "");

    // datastore-77 never entered, so its leave adds nothing and the list holds the one removal.
    Deliver({UpdateSets::Update(nine.GetPtr(), Kind::leave, {}),
             UpdateSets::Update(FakeHost::RefOf("datastore-77").GetPtr(), Kind::leave, {})});
    ASSERT_EQ(host.posted.size(), 3u);
    ASSERT_EQ(host.posted[2].size(), 1u);
    EXPECT_EQ(host.posted[2][0]->changeType, DsStateChange::Removed);
    // A removal does not repeat the type the datastore was added with; it carries NotSupported.
    EXPECT_EQ(host.posted[2][0]->dsType.GetValueOr(-1), DsStateChange::NotSupported);
    EXPECT_EQ(monitor.ResolveDsPath("[ds9] a", false), "");
}

// The first set after a (re)connection names every datastore of the host,
// even when none of them could be read: the cluster manager drops the ones
// it leaves out, lost while lumd was out of reach.
TEST_F(DsMonitorTest, TheFirstSetOfAConnectionIsAFullList) {
    Ref<Ostik::MoRef> one = host.Add("datastore-1", "ds1", "/vol/ds1");
    Ref<Ostik::MoRef> two = host.Add("datastore-2", "ds2", "/vol/ds2");
    Deliver({Enter(one.GetPtr()), Enter(two.GetPtr())});
    Deliver({UpdateSets::Update(one.GetPtr(), Kind::modify,
                                {{"summary.accessible", UpdateSets::Box(false)}})});
    // Stands for a lost connection: the next set counts as a first one again.
    monitor.Reset();
    // Makes the only entry of the next set fail, so the full list comes out empty.
    host.datastores["datastore-2"].readable = false;
    Deliver({Enter(two.GetPtr())});
    Deliver({Enter(one.GetPtr())});
    // One flag per delivery: the first set is full, the modification is not, the set after Reset
    // is full again and the one after it is not.
    EXPECT_EQ(host.full, (std::vector<bool>{true, false, true, false}));
    ASSERT_EQ(host.posted.size(), 4u);
    EXPECT_EQ(host.posted[0].size(), 2u);
    // The empty list must still be posted. Skipping it would leave the receiver with datastores
    // that are gone.
    EXPECT_TRUE(host.posted[2].empty());
}

TEST_F(DsMonitorTest, BracketPathsResolveThroughTheNameTable) {
    Deliver({Enter(host.Add("datastore-1", "ds1", "/tarvo/volumes/abc").GetPtr())});
    struct Case {
        std::string path, resolved;
    };
    // Blanks, tabs and line ends are trimmed around the name and around the rest. A name alone
    // gives the url with a closing slash, empty brackets give the rest as it stands, and an
    // unknown name gives the empty string.
    const std::vector<Case> cases = {
        {"[ds1] vm1/vm1.tqx", "/tarvo/volumes/abc/vm1/vm1.tqx"},
        {"[ \tds1\r\n ]\t vm1/x ", "/tarvo/volumes/abc/vm1/x"},
        {"[ds1]", "/tarvo/volumes/abc/"},
        {"[] /tmp/x", "/tmp/x"},
        {"[nope] a", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(monitor.ResolveDsPath(c.path, true), c.resolved) << c.path;
    }
    // A missing bracket or an empty path is a malformed argument and throws, unlike a well-formed
    // path with an unknown name.
    for (const char* bad : {"ds1] a", "[ds1 a", ""})
        EXPECT_THROW(monitor.ResolveDsPath(bad, false), Ostik::Fault::InvalidArgument::Exception)
            << bad;
}

TEST_F(DsMonitorTest, VmConfigurationsUpdateTheNameAndPathTables) {
    using Pair = Zund::Vm::ConfigInfo_::DatastoreUrlPair;
    // Builds the array in the order given, so a test controls which pair the monitor meets first.
    auto pairs = [](std::vector<std::pair<std::string, std::string>> list) {
        Ref<Ostik::DataArray<Pair>> array(Ostik::DataArray<Pair>::CreateEmpty());
        for (auto& [name, url] : list) {
            Ref<Pair> pair(new Pair());
            pair->name = name;
            pair->url = url;
            array->Append(pair.GetPtr());
        }
        return array;
    };
    // A configuration without a url list comes as null and must be accepted.
    monitor.UpdateDatastoreUrls(nullptr);
    monitor.UpdateDatastoreUrls(
        pairs({{"a", "/vol/a///"}, {"b", "///"}, {"", "/vol/c"}, {"d", "/vol/d"}}).GetPtr());
    // Trailing slashes are cut before the url is stored: "/vol/a///" becomes "/vol/a", so the join
    // gives one slash. The url of "b" is nothing but slashes, and its name does not resolve.
    EXPECT_EQ(monitor.ResolveDsPath("[a] x", false), "/vol/a/x");
    EXPECT_EQ(monitor.ResolveDsPath("[b] x", false), "");
    // A name that moves to another url, and a url that takes another name.
    monitor.UpdateDatastoreUrls(pairs({{"a", "/vol/a2"}, {"e", "/vol/d"}}).GetPtr());
    EXPECT_EQ(monitor.ResolveDsPath("[a] x", false), "/vol/a2/x");
    // A url keeps one name. When "e" takes "/vol/d", the name "d" must go with it.
    EXPECT_EQ(monitor.ResolveDsPath("[d] x", false), "");
    EXPECT_EQ(monitor.ResolveDsPath("[e] x", false), "/vol/d/x");
    // Also clears names learned from virtual machine configurations, not just those of entered
    // datastores.
    monitor.Reset();
    EXPECT_EQ(monitor.ResolveDsPath("[e] x", false), "");
}

// The accessible argument has three states: -1 leaves the field unset, 0 is false and 1 is true.
// An empty host id stands for this host.
Ref<DsStateChange> Record(const std::string& path, int32_t type, int accessible = -1,
                          const std::string& hostId = "") {
    Ref<DsStateChange> change(new DsStateChange(path));
    change->changeType = type;
    if (accessible >= 0) change->accessible = accessible == 1;
    change->hostId = hostId;
    return change;
}

// All steps feed one counter, so each starts from the state the previous ones left, and their
// order cannot be changed freely.
TEST(LocalDatastoreCounter, CountsThisHostsAccessibleDatastores) {
    struct Step {
        const char* name;
        std::vector<Ref<DsStateChange>> records;
        std::vector<uint32_t> reports;  // all reports so far
    };
    // Accessible sets step by step: /a; still /a, yet the addition of /b reports 1 again; then /a,
    // /b and /d for 3; without /a 2; none 0; /a and /b 2; and the closing full list leaves /b
    // alone for 1.
    const std::vector<Step> steps = {
        {"an accessible datastore is added", {Record("/a", DsStateChange::Added, 1)}, {1}},
        {"an inaccessible one is added", {Record("/b", DsStateChange::Added, 0)}, {1, 1}},
        {"another host's records do not count",
         {Record("/c", DsStateChange::Added, 1, "host-9"),
          Record("/a", DsStateChange::Updated, 0, "host-9")},
         {1, 1}},
        {"an unchanged accessibility reports nothing",
         {Record("/a", DsStateChange::Updated, 1), Record("/b", DsStateChange::Locked)},
         {1, 1}},
        {"one notification, one report", 
         {Record("/b", DsStateChange::Updated, 1), Record("/d", DsStateChange::Added, 1)},
         {1, 1, 3}},
        {"inaccessible again", {Record("/a", DsStateChange::Updated, 0)}, {1, 1, 3, 2}},
        {"a removal and a disabling",
         {Record("/b", DsStateChange::Removed), Record("/d", DsStateChange::Disabled)},
         {1, 1, 3, 2, 0}},
        {"two accessible again", {Record("/a", DsStateChange::Updated, 1),
                                  Record("/b", DsStateChange::Added, 1)},
         {1, 1, 3, 2, 0, 2}},
        {"a full list forgets what it leaves out",
         {Record("/b", DsStateChange::Added, 1)}, {1, 1, 3, 2, 0, 2, 1}},
    };
    std::vector<uint32_t> reports;
    Ref<Brix::Inventory::LocalDatastoreCounter> counter(
        new Brix::Inventory::LocalDatastoreCounter(
            [&](uint32_t count) { reports.push_back(count); }));
    for (const Step& step : steps) {
        Ref<Notification<DsStateChange>> notification(
            new Notification<DsStateChange>(step.records.begin(), step.records.end()));
        // Only the last step is a full list. The test compares addresses, so the loop must go over
        // the steps by reference.
        notification->fullList = &step == &steps.back();
        counter->Handle(notification.GetPtr());
        // Compares the whole history, so a surplus report shows up in the step that caused it.
        EXPECT_EQ(reports, step.reports) << step.name;
    }
}

// Goodness follows only a change of this host's reach; a record that
// repeats it says why nothing moves.
TEST(LocalDatastoreCounter, AnUnchangedAccessibilityIsLoggedAndNotReported) {
    // Set before anything is captured, so that lines written at Verbose level get through.
    Brix::Cluster::GetClusterLogger()->SetLevel(Quillet::Service::Level::Verbose);
    std::vector<uint32_t> reports;
    Ref<Brix::Inventory::LocalDatastoreCounter> counter(
        new Brix::Inventory::LocalDatastoreCounter(
            [&](uint32_t count) { reports.push_back(count); }));
    auto handle = [&](std::vector<Ref<DsStateChange>> records) {
        Ref<Notification<DsStateChange>> notification(
            new Notification<DsStateChange>(records.begin(), records.end()));
        counter->Handle(notification.GetPtr());
    };
    // Comes before the capture and brings the count to 2, the number the expected line ends with.
    handle({Record("/a", DsStateChange::Added, 1), Record("/b", DsStateChange::Added, 1)});
    const char* line =
        "Local accessibility of DS /a has not changed. Hence, not updating host goodness. "
        "Count of locally accessible datastores = 2.";
    KvxTest::LogCapture log;
    // An addition is not a property change; another host's record is not ours.
    handle({Record("/a", DsStateChange::Added, 1),
            Record("/a", DsStateChange::Updated, 0, "host-9")});
    EXPECT_FALSE(log.Contains("Local accessibility of DS")) << log.Get();
    handle({Record("/a", DsStateChange::Updated, 1)});
    EXPECT_EQ(log.Count(line), 1u) << log.Get();
    // /c was never added. An inaccessible record for an unknown datastore leaves the count as it
    // was and is logged as unchanged.
    handle({Record("/c", DsStateChange::Locked, 0)});
    EXPECT_EQ(log.Count("Local accessibility of DS /c has not changed"), 1u) << log.Get();
    // The first two notifications held additions, and each reported 2. The update and the lock
    // that changed nothing reported nothing.
    EXPECT_EQ(reports, (std::vector<uint32_t>{2, 2}));
}

}  // namespace
