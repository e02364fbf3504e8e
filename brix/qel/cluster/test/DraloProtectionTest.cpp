// Protection on a distributed-storage datastore, whose records are VM
// metadata kept by the host: the record text, acquiring by reading every
// record, batches of updates with their per-VM faults, and the re-reads that
// membership and host-state changes ask for.

#include <errno.h>

#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "brix/public/HostStateChange.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/cluster/test/StorageFixture.h"
#include "brix/qel/transport/test/FakeConnection.h"
#include "brix/qel/transport/test/TransportFixture.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Writer.h"

namespace {

using namespace Brix::Cluster;
using namespace StorageTest;
using Quillet::Ref;
using CD = ClusterDatastore;
using Rec = CD::DraloVmProtectionRec;

constexpr uint32_t kDralo = 4;

// The host's metadata of one datastore, with faults to answer per key.
class MetadataOwner : public LockStateOwner {
  public:
    std::string FaultDomainId() override { return "fd1"; }
    int RetrieveAllMetadata(const std::string&, std::vector<CD::MetadataEntry>& out,
                            std::string& error) override {
        ++reads;
        if (!retrieveResult.empty()) {
            error = retrieveResult;
            return CD::MetadataFailed;
        }
        for (const auto& [key, value] : store) out.push_back({key, value, "", ""});
        return CD::MetadataOk;
    }
    int UpdateMetadata(const std::string&, const std::vector<CD::MetadataInput>& inputs,
                       std::vector<CD::MetadataEntry>& results, std::string&) override {
        for (const CD::MetadataInput& input : inputs) {
            sent.push_back(input.key);
            CD::MetadataEntry result{input.key, std::nullopt, "", ""};
            auto fault = faults.find(input.key);
            if (fault != faults.end()) {
                result.faultType = fault->second;
            } else if (input.remove) {
                if (!store.erase(input.key)) result.faultType = CD::kNotFoundFault;
            } else {
                store[input.key] = *input.value;
            }
            results.push_back(result);
        }
        return CD::MetadataOk;
    }

    std::map<std::string, std::string> store, faults;
    std::vector<std::string> sent;
    std::string retrieveResult;
    int reads = 0;
    bool zez = false;
    bool IsZezSupported() override { return zez; }
    // The kind look-ups: what they answer, how many ran, what was learnt;
    // background work waits in items until the test runs it.
    uint32_t kindAnswer = CD::DraloUnknown;
    int lookups = 0;
    std::vector<uint32_t> learnt;
    std::vector<std::function<void()>> items;
    uint32_t GetDraloDsTypeOfDatastore(const std::string&, uint32_t dsType) override {
        ++lookups;
        EXPECT_EQ(dsType, 4u);
        return kindAnswer;
    }
    void SetDatastoreDraloType(const std::string&, uint32_t kind) override {
        learnt.push_back(kind);
    }
    void ScheduleWorkItem(const char*, std::function<void()> item) override {
        items.push_back(item);
    }
    void RunItems() {
        auto run = std::move(items);
        items.clear();
        for (auto& item : run) item();
    }
    std::map<std::string, std::string> hostNames;
    std::string HostName(const std::string& id) override { return hostNames[id]; }
};

class DraloProtection : public StorageDir {
  protected:
    void SetUp() override {
        StorageDir::SetUp();
        vm1 = datastore + "/vm1/vm1.cfg";
        vm2 = datastore + "/vm2/vm2.cfg";
        settings.draloMetadataRetryUs = 3'600'000'000;  // never within a test
        ds = new CD(owner, datastore, kDralo, 0, kind);
        ds->SetHbCheck(&meta, hbSettings);
        ds->SetLockSettings(settings);
        ds->LocalMountChange(true, true);
    }
    void TearDown() override {
        ds->Release();
        StorageDir::TearDown();
    }
    void MasterCheck() {
        ds->CheckMasterDatastore();
        owner.Drain();
    }
    std::string Record(const std::string& fd, uint64_t version) {
        Rec rec;
        rec.faultDomainId = fd;
        rec.version = version;
        rec.memReservation = 100;
        return rec.ToText();
    }
    void Protect(uint64_t version, std::map<std::string, bool> entries, bool full = true) {
        Ref<CD::QvpProtectList> list(new CD::QvpProtectList);
        list->version = version;
        list->fullUpdate = full;
        for (const auto& [path, protect] : entries) list->entries[path] = protect;
        ds->NewQvpProtectList(list, false);
    }
    bool Has(const std::string& vm) {
        auto list = ds->GetProtectedList();
        return list && list->pathToIndex.count(vm) != 0;
    }

    std::string vm1, vm2;
    CD::LockSettings settings;
    CD::HbCheckSettings hbSettings;
    MetadataOwner meta;
    uint32_t kind = CD::DraloUnknown;  // the storage's kind SetUp makes
    Ref<CD> ds;
};

// The record text both ways: the writer's two blanks after the version, the
// shortest accepted value, and the cut-short and malformed ones.
TEST(DraloRecord, TextTable) {
    Rec full;
    full.faultDomainId = "fd1";
    full.version = 42;
    full.memReservation = -5;
    full.staticMemOverhead = 7;
    full.vmFdId = "a b";
    full.stmVMFailoverPreferredHostId = "host-9";
    full.stmStartTimeUSecs = 123;
    full.agentVmType = 2;
    full.pmemFailoverEnabled = 1;
    const std::string text = full.ToText();
    EXPECT_EQ(text, "1 fd1 42  1 -5 0 1 7 1 3 a b 1 6 host-9 1 123 1 2 1 1");
    Rec back;
    ASSERT_TRUE(back.Parse(text, false));
    EXPECT_EQ(back.ToText(), text);
    EXPECT_EQ(back.vmFdId, std::optional<std::string>("a b"));

    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::optional<int32_t> agentVmType;
        int8_t pmem;
    };
    const std::vector<Case> cases = {
        {"fields 1 to 7", "1 fd1 3 0 0 0 0", true, std::nullopt, -1},
        {"runs of blanks", "1   fd1 3    0 0  0   0", true, std::nullopt, -1},
        {"ends after field 8", "1 fd1 3 0 0 0 0 1 1 h", false, std::nullopt, -1},
        {"ends after field 9", "1 fd1 3 0 0 0 0 0 0", true, std::nullopt, -1},
        {"ends after field 10", "1 fd1 3 0 0 0 0 0 0 1 4", true, 4, -1},
        {"bad field 10", "1 fd1 3 0 0 0 0 0 0 x", true, std::nullopt, -1},
        {"bad field 11", "1 fd1 3 0 0 0 0 0 0 1 4 1 7", true, 4, -1},
        {"bad version", "1 fd1 v 0 0 0 0", false, std::nullopt, -1},
        {"flag not 0 or 1", "1 fd1 3 2 0 0 0", false, std::nullopt, -1},
        {"string longer than the text", "1 fd1 3 0 0 0 1 9 ab", false, std::nullopt, -1},
        {"string over 2048 bytes", "1 fd1 3 0 0 0 1 2049 x", false, std::nullopt, -1},
        {"missing field 7", "1 fd1 3 0 0 0", false, std::nullopt, -1},
        {"empty", "", false, std::nullopt, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rec rec;
        rec.agentVmType = 99;
        ASSERT_EQ(rec.Parse(c.text, false), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(rec.agentVmType, c.agentVmType);
        EXPECT_EQ(rec.pmemFailoverEnabled, c.pmem);
    }
    Rec header;
    ASSERT_TRUE(header.Parse("1 other", true));
    EXPECT_EQ(header.faultDomainId, "other");
}

// Acquiring reads the records of this fault domain only; another cluster's
// record is left out and then removed, keys naming nothing inside the
// datastore are ignored, and the list's version is the smallest record
// version so that a newer list of the management server applies.
TEST_F(DraloProtection, AcquireReadsOwnRecordsAndRemovesOthers) {
    const std::string foreign = datastore + "/vm3/vm3.cfg";
    meta.store[CD::MetadataKey(vm1)] = Record("fd1", 9);
    meta.store[CD::MetadataKey(vm2)] = Record("fd1", 5);
    meta.store[CD::MetadataKey(foreign)] = Record("fd2", 1);
    meta.store[CD::MetadataKey(datastore + "/../ds2/x.cfg")] = Record("fd1", 1);
    meta.store["[ds1] vm4/vm4.cfg"] = Record("fd1", 1);
    meta.store[CD::MetadataKey(datastore + "/vm5/vm5.cfg")] = "1 fd1 3 0 0 0 0 1 1 h";
    MasterCheck();
    ASSERT_TRUE(ds->Locked());
    EXPECT_EQ(meta.states, (std::vector<uint32_t>{CD::LockedByUs}));
    auto list = ds->GetProtectedList();
    std::set<std::string> read;
    for (const auto& [path, slot] : list->pathToIndex) read.insert(path);
    EXPECT_EQ(read, (std::set<std::string>{vm1, vm2}));
    EXPECT_EQ(list->version, 5u);
    EXPECT_EQ(list->slots[list->pathToIndex[vm1]]->memReservation, std::optional<int64_t>(100));
    EXPECT_EQ(meta.store.count(CD::MetadataKey(foreign)), 0u);
    EXPECT_EQ(meta.store.count(CD::MetadataKey(vm1)), 1u);
}

// A failed read leaves the datastore unlocked and unreported.
TEST_F(DraloProtection, AFailedReadDoesNotLock) {
    meta.retrieveResult = "host gone";
    MasterCheck();
    EXPECT_FALSE(ds->Locked());
    EXPECT_TRUE(meta.states.empty());
}

// One batch: a timed-out update stays pending and is not sent again before
// the retry delay; another fault waits for a membership or host change; the
// rest of the batch is committed, and a removal the host does not know is
// done.
TEST_F(DraloProtection, PerVmFaultsOfABatch) {
    const std::string vm3 = datastore + "/vm3/vm3.cfg";
    meta.faults[CD::MetadataKey(vm2)] = CD::kTimedoutFault;
    meta.faults[CD::MetadataKey(vm3)] = "zund.fault.NoPermission";
    Protect(4, {{vm1, true}, {vm2, true}, {vm3, true}});
    MasterCheck();
    ASSERT_TRUE(ds->Locked());
    EXPECT_TRUE(Has(vm1));
    EXPECT_FALSE(Has(vm2));
    EXPECT_FALSE(Has(vm3));
    EXPECT_EQ(ds->PendingChangeCount(), 2u);
    EXPECT_EQ(meta.store.count(CD::MetadataKey(vm1)), 1u);

    meta.faults.clear();
    meta.sent.clear();
    MasterCheck();
    EXPECT_TRUE(meta.sent.empty());
    EXPECT_EQ(ds->PendingChangeCount(), 2u);

    // A host coming back asks for a re-read, which lets the refused one go;
    // the server's list met again asks afresh for the timed-out one too.
    Brix::Notifications::HostStateChange live("host-2");
    live.state = 0u;
    ds->Handle({&live});
    MasterCheck();
    EXPECT_EQ(meta.sent, (std::vector<std::string>{CD::MetadataKey(vm2), CD::MetadataKey(vm3)}));
    EXPECT_TRUE(Has(vm3));
    EXPECT_TRUE(Has(vm2));

    // Unprotecting what the host no longer holds counts as done.
    meta.store.erase(CD::MetadataKey(vm1));
    Protect(5, {{vm1, false}}, false);
    MasterCheck();
    EXPECT_FALSE(Has(vm1));
    EXPECT_EQ(ds->PendingChangeCount(), 0u);
}

// Which host-state changes start a re-read.
TEST_F(DraloProtection, HostStateChangesThatRecheckTable) {
    struct Case {
        const char* name;
        std::vector<uint32_t> states;  // the first one seeds
        bool recheck;
    };
    enum : uint32_t { Live = 0, Unreachable = 1, Dead = 2, Partitioned = 3, Isolated = 4 };
    const std::vector<Case> cases = {
        {"Live to Unreachable", {Live, Unreachable}, false},
        {"Partitioned to Unreachable", {Partitioned, Unreachable}, true},
        {"Dead to Unreachable", {Dead, Unreachable}, true},
        {"Live to Isolated", {Live, Isolated}, true},
        {"Unreachable to Partitioned", {Unreachable, Partitioned}, true},
        {"Unreachable to Live", {Unreachable, Live}, true},
        {"Partitioned to Dead", {Partitioned, Dead}, true},
        {"Partitioned to Isolated", {Partitioned, Isolated}, false},
        {"unchanged", {Live, Live}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        meta = MetadataOwner();
        SetUp();
        MasterCheck();
        ASSERT_TRUE(ds->Locked());
        Brix::Notifications::HostStateChange first("host-2"), next("host-2");
        first.state = c.states[0];
        next.state = c.states[1];
        ds->Handle({&first});
        EXPECT_TRUE(ds->RecheckProtectionDue());  // a host seen for the first time
        const int reads = meta.reads;
        MasterCheck();
        EXPECT_EQ(meta.reads, reads + 1);
        EXPECT_FALSE(ds->RecheckProtectionDue());
        ds->Handle({&next});
        EXPECT_EQ(ds->RecheckProtectionDue(), c.recheck);
    }
    // A host leaving the cluster, and the storage's own membership changing.
    Brix::Notifications::HostStateChange removed("host-2"), membership("host-3");
    removed.removed = true;
    membership.draloVmAccessibility = true;
    for (auto* change : {&removed, &membership}) {
        MasterCheck();
        ASSERT_FALSE(ds->RecheckProtectionDue());
        ds->Handle({change});
        EXPECT_TRUE(ds->RecheckProtectionDue());
    }
}

// What the mounts and the storage's state do to a locked datastore: losing
// the local mount or access releases it (and the release reaches the
// cluster manager); reset forgets every remote host and releases; the
// storage's membership change of a local datastore asks for a re-read.
TEST_F(DraloProtection, MountAndAccessChangesTable) {
    struct Case {
        const char* name;
        std::function<void(CD&)> change;
        bool locked, recheck;
        bool zez = false;
    };
    const std::vector<Case> cases = {
        {"unmounted here", [](CD& d) { d.LocalMountChange(false, false); }, false, true},
        {"access lost here", [](CD& d) { d.AccessibilityChange("", false); }, false, false},
        {"access kept here", [](CD& d) { d.AccessibilityChange("", true); }, true, false},
        {"mount hosts reset", [](CD& d) { d.ResetMountHosts(); }, false, false},
        {"local storage membership", [](CD& d) { d.DraloStateChange(); }, true, true, true},
        {"membership without ZEZ", [](CD& d) { d.DraloStateChange(); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        meta = MetadataOwner();
        meta.zez = c.zez;
        kind = c.zez ? CD::DraloLocal : CD::DraloUnknown;
        SetUp();
        meta.store[CD::MetadataKey(vm1)] = Record("fd1", 2);
        MasterCheck();
        ASSERT_TRUE(ds->Locked());
        ASSERT_FALSE(ds->RecheckProtectionDue());
        c.change(*ds);
        owner.Drain();
        EXPECT_EQ(ds->Locked(), c.locked);
        EXPECT_EQ(ds->RecheckProtectionDue(), c.recheck);
        const std::vector<uint32_t> reported =
            c.locked ? std::vector<uint32_t>{CD::LockedByUs}
                     : std::vector<uint32_t>{CD::LockedByUs, CD::NotLocked};
        EXPECT_EQ(meta.states, reported);
    }
}

// What the master check reports of a VM the management server protects
// while change tracking is on: a protected VM named again shows nothing; a
// new one shows unprotected until its record is written, and stays so
// when the write fails.
TEST_F(DraloProtection, TrackedChangesOfAServerListTable) {
    struct Case {
        const char* name;
        bool newVm;
        std::string writeFault;  // empty: written
        bool unprotectedFirst, protectedAfterWrite;
    };
    const std::vector<Case> cases = {
        {"protected VM named again", false, "", false, false},
        {"new VM written", true, "", true, true},
        {"new VM whose write fails", true, "zund.fault.NoPermission", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        meta = MetadataOwner();
        SetUp();  // a new directory: the paths are taken after it
        const std::string vm = c.newVm ? vm2 : vm1;
        auto only = [&](bool named) { return named ? std::set<std::string>{vm} : std::set<std::string>{}; };
        meta.store[CD::MetadataKey(vm1)] = Record("fd1", 2);
        MasterCheck();
        ASSERT_TRUE(ds->Locked());
        std::vector<CD::ProtectedVm> vms;
        std::set<std::string> toProtect, toUnprotect;
        ASSERT_TRUE(ds->StartTrackingProtectedVms(vms, toProtect, toUnprotect));
        if (!c.writeFault.empty()) meta.faults[CD::MetadataKey(vm)] = c.writeFault;
        Protect(3, {{vm, true}}, false);
        CD::TrackedChanges first, second;
        ds->CheckMasterDatastore(first);
        owner.Drain();
        ds->CheckMasterDatastore(second);
        owner.Drain();
        EXPECT_EQ(first.unprotectedChanges, only(c.unprotectedFirst));
        EXPECT_TRUE(first.protectedChanges.empty());
        EXPECT_EQ(second.protectedChanges, only(c.protectedAfterWrite));
        EXPECT_TRUE(second.unprotectedChanges.empty());
    }
}

// The protected VMs handed over when tracking starts carry what the list
// holds of each (the switched-off attributes left unset); the pending
// changes' paths come split by kind.
TEST_F(DraloProtection, TrackingStartsWithTheListsAttributes) {
    Rec rec;
    rec.faultDomainId = "fd1";
    rec.version = 2;
    rec.memReservation = 512;
    rec.cpuReservation = 300;
    rec.staticMemOverhead = 40;
    rec.vmFdId = "vm-fd";
    rec.agentVmType = 1;
    rec.stmStartTimeUSecs = 77;
    rec.stmVMFailoverPreferredHostId = "host-2";
    rec.pmemFailoverEnabled = 1;
    meta.store[CD::MetadataKey(vm1)] = rec.ToText();
    std::vector<CD::ProtectedVm> vms;
    std::set<std::string> toProtect, toUnprotect;
    EXPECT_FALSE(ds->StartTrackingProtectedVms(vms, toProtect, toUnprotect));  // not locked
    MasterCheck();
    ASSERT_TRUE(ds->Locked());
    Protect(3, {{vm1, true}, {vm2, true}}, false);
    Protect(4, {{vm1, false}}, false);
    ASSERT_TRUE(ds->StartTrackingProtectedVms(vms, toProtect, toUnprotect));
    ASSERT_EQ(vms.size(), 1u);
    EXPECT_EQ(vms[0].path, vm1);
    const CD::ProtectionAttributes& a = vms[0].attributes;
    EXPECT_EQ(a.memReservation, std::optional<int64_t>(512));
    EXPECT_EQ(a.cpuReservation, std::optional<int64_t>(300));
    EXPECT_EQ(a.staticMemOverhead, std::optional<int64_t>(40));
    EXPECT_EQ(a.vmFdId, std::optional<std::string>("vm-fd"));
    EXPECT_EQ(a.agentVmType, std::optional<int32_t>(1));
    EXPECT_EQ(a.stmStartTimeUSecs.has_value(), ProtectionSwitch("FastUpgrade"));
    EXPECT_EQ(a.stmVMFailoverPreferredHostId.has_value(), ProtectionSwitch("FastUpgrade"));
    EXPECT_EQ(a.pmemFailoverEnabled, ProtectionSwitch("PMemHA_V1") ? 1 : -1);
    EXPECT_EQ(toProtect, (std::set<std::string>{vm2}));
    EXPECT_EQ(toUnprotect, (std::set<std::string>{vm1}));
}

// The suspend-to-memory marks asked of the protected list: every VM must
// be protected with the start time (unset matching unset) and, when given,
// the preferred host.
TEST_F(DraloProtection, VerifyStmAttributesTable) {
    Rec marked;
    marked.faultDomainId = "fd1";
    marked.version = 2;
    marked.stmStartTimeUSecs = 77;
    marked.stmVMFailoverPreferredHostId = "host-2";
    meta.store[CD::MetadataKey(vm1)] = marked.ToText();
    meta.store[CD::MetadataKey(vm2)] = Record("fd1", 2);
    EXPECT_FALSE(ds->VerifyStmAttributes({vm1}, 77, std::nullopt));  // not locked
    MasterCheck();
    ASSERT_TRUE(ds->Locked());
    struct Case {
        const char* name;
        std::set<std::string> vms;
        std::optional<int64_t> start;
        std::optional<std::string> host;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"start and host", {vm1}, 77, "host-2", true},
        {"start only", {vm1}, 77, std::nullopt, true},
        {"other start", {vm1}, 78, std::nullopt, false},
        {"other host", {vm1}, 77, "host-3", false},
        {"both unset", {vm2}, std::nullopt, std::nullopt, true},
        {"unset asked of a marked VM", {vm1}, std::nullopt, std::nullopt, false},
        {"one of two differs", {vm1, vm2}, 77, std::nullopt, false},
        {"not protected", {datastore + "/vm9/vm9.cfg"}, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ds->VerifyStmAttributes(c.vms, c.start, c.host), c.ok) << c.name;
}

// A type-4 datastore on a ZEZ-capable host whose kind the inventory did not
// report: however many checks run, it is not acquired and one look-up of its
// kind runs at a time. What the look-up finds decides the next acquire: the
// storage's records for the cluster's own storage, the protected-list file
// (its directory asked for as another cluster's) for a remote one, nothing
// yet for an answer that still does not know.
TEST_F(DraloProtection, AnUnknownKindIsLookedUpOnceThenDecidesTheAcquireTable) {
    struct Case {
        const char* name;
        uint32_t answer;
        bool locked;
        int reads;
        std::vector<uint32_t> dirKinds, learnt;
        size_t lookupsQueuedAfter;
    };
    const std::vector<Case> cases = {
        {"still unknown", CD::DraloUnknown, false, 0, {}, {}, 1},
        {"the cluster's own", CD::DraloLocal, true, 1, {}, {CD::DraloLocal}, 0},
        {"another cluster's", CD::DraloRemote, true, 0, {CD::DraloRemote}, {CD::DraloRemote}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        meta = MetadataOwner();
        meta.zez = true;
        owner.dirKinds.clear();
        SetUp();
        meta.store[CD::MetadataKey(vm1)] = Record("fd1", 2);
        Protect(1, {{vm1, true}});
        KvxTest::LogCapture log;
        for (int i = 0; i < 3; ++i) MasterCheck();
        EXPECT_FALSE(ds->Locked());
        EXPECT_FALSE(ds->Acquiring());
        EXPECT_EQ(meta.items.size(), 1u);
        EXPECT_EQ(meta.reads, 0);
        EXPECT_TRUE(owner.dirKinds.empty());
        EXPECT_FALSE(Exists(agentDir));
        EXPECT_EQ(log.Count("Scheduling async setting of Dralo DS type for " + datastore), 1u);
        EXPECT_TRUE(log.Contains("Got a clash of multiple threads trying to set Dralo DS type; "
                                 "backed off for datastore " + datastore));
        EXPECT_TRUE(log.Contains("Not acquiring datastore " + datastore +
                                 " (unknown Dralo DS type)"));

        meta.kindAnswer = c.answer;
        meta.RunItems();
        EXPECT_EQ(meta.lookups, 1);
        EXPECT_EQ(meta.learnt, c.learnt);
        EXPECT_EQ(ds->GetDraloDsType(), c.answer);
        MasterCheck();
        EXPECT_EQ(ds->Locked(), c.locked);
        EXPECT_EQ(meta.reads, c.reads);
        EXPECT_EQ(owner.dirKinds, c.dirKinds);
        EXPECT_EQ(Exists(agentDir + "/protectedlist"), c.answer == CD::DraloRemote);
        EXPECT_EQ(meta.items.size(), c.lookupsQueuedAfter);
        meta.items.clear();
    }
}

// A slave asked to acquire, for its master, a datastore whose kind it does
// not know yet answers with a failure at once.
TEST_F(DraloProtection, ASlaveRefusesAnAcquireOfUnknownKind) {
    TearDown();
    meta = MetadataOwner();
    meta.zez = true;
    SetUp();
    Ref<ClusterTest::FakeConnection> master(new ClusterTest::FakeConnection);
    ASSERT_EQ(ds->BeginRemoteAcquire(7, false, false, master), 0u);
    owner.Drain();
    EXPECT_FALSE(ds->Locked());
    EXPECT_FALSE(ds->Acquiring());
    ASSERT_EQ(master->sent.size(), 1u);
    AcquireDatastoreReply reply;
    ASSERT_TRUE(
        Decode(*QelTransportTest::Raw(master->sent[0].first, master->sent[0].second), true, true,
               reply)
            .ok);
    EXPECT_EQ(reply.status, CD::AcquireDirFailed);
    EXPECT_EQ(reply.error, EIO);
}

// The state dump of a locked distributed-storage datastore with a change
// waiting for its retry, brief and full, and with the metadata listed.
TEST_F(DraloProtection, DumpTable) {
    meta.store[CD::MetadataKey(vm1)] = Record("fd1", 3);
    meta.faults[CD::MetadataKey(vm2)] = CD::kTimedoutFault;
    Protect(4, {{vm1, true}, {vm2, true}});
    MasterCheck();
    ASSERT_TRUE(ds->Locked());
    auto dump = [&](bool brief) {
        Ref<Quillet::StringWriter> text;
        Quillet::CreateStringWriter(text);
        ds->Dump(*text, "  ", brief);
        return text->GetString();
    };
    meta.hostNames["host-1"] = "host-1.example";
    const std::string brief = dump(true), full = dump(false);
    EXPECT_NE(full.find("  host-1.example(host-1): hbCheckInProgress false isAccessible true"),
              std::string::npos)
        << full;
    EXPECT_EQ(full.find("DraloDsType="), std::string::npos) << full;
    meta.zez = true;
    EXPECT_NE(dump(true).find("  Datastore @ path " + datastore + "\n  DraloDsType=0\n"),
              std::string::npos);
    meta.zez = false;
    for (const std::string& text : {brief, full}) {
        EXPECT_NE(text.find("  Datastore @ path " + datastore + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("  locked=true acquiring=false release=false lastAcquireTryTime="),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("  protectUpdateMap:\n  " + vm2 + ": DRALO_RETRY VERIFY  PROTECTED\n"),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(brief.find("mountHosts:"), std::string::npos) << brief;
    EXPECT_NE(full.find("  Mounted locally: accessible=true\n"), std::string::npos) << full;
    EXPECT_NE(full.find("  [" + vm1 + "] index="), std::string::npos) << full;
    EXPECT_NE(full.find("  ioError=0 ioFailTime=0 lastIOError=0 lastIOFailTime=0 \n"),
              std::string::npos)
        << full;
    EXPECT_EQ(full.find("Dralo Datastore VM Metadata"), std::string::npos);
    KvxTest::SetConfig("qel/dumpDraloMetadata", "true");
    const std::string withMetadata = dump(true);
    KvxTest::SetConfig("qel/dumpDraloMetadata", "false");
    EXPECT_NE(withMetadata.find("  Dralo Datastore VM Metadata " + datastore + "\n  VM " + vm1 +
                                " version:3, generation:1\n"),
              std::string::npos)
        << withMetadata;
}

}  // namespace
