// The datastore lock over the master's and the other hosts' periodic checks,
// on a real directory: what an acquire takes, what the cluster manager is
// told, and the releases on a lost lock and on a hung I/O.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/cluster/test/StorageFixture.h"
#include "brix/qel/transport/test/FakeConnection.h"
#include "brix/qel/transport/test/TransportFixture.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using namespace Brix::Cluster;
using namespace StorageTest;
using Quillet::Ref;
using CD = ClusterDatastore;
using ClusterTest::FakeConnection;
using MsgLib::Msg;
using QelTransportTest::Raw;

constexpr uint32_t kNfs = 1;

class FakeLockOwner : public LockStateOwner {
  public:
    void DatastoreUnlockedLocally(const std::string&) override { ++unlocked; }
    int32_t VerifyFileLock(ClusterFileIO::File& file) override {
        ++verifies;
        uint8_t byte = 0;
        int32_t count = 0;
        const int32_t error = file.Seek(0, SEEK_SET);
        return error ? error : (file.Read(&byte, 1, count) ? EIO : verifyResult);
    }
    int unlocked = 0, verifies = 0;
    int32_t verifyResult = 0;
};

class DatastoreLock : public StorageDir {
  protected:
    void SetUp() override {
        StorageDir::SetUp();
        ds = Make();
    }
    void TearDown() override {
        for (const Ref<CD>& held : {ds, other})
            if (held) held->Release();
        StorageDir::TearDown();
    }
    // Verification is due at once; retries wait unless the case says not.
    Ref<CD> Make(bool mounted = true) {
        Ref<CD> made(new CD(owner, datastore, kNfs, 0));
        made->SetHbCheck(&lockOwner, hbSettings);
        made->SetLockSettings(settings);
        if (mounted) made->LocalMountChange(true, true);
        return made;
    }
    // A protected-list file naming vms at a list version, written by
    // another holder that has let it go.
    void PlantList(const std::vector<std::string>& vms, uint64_t version = 1) {
        Ref<CD> writer(new CD(owner, datastore, kNfs, 0));
        CD::QELAcquireStatus status = CD::AcquireOk;
        if (!writer->AcquireLocal(false, false, status)) writer->AcquireLocal(true, false, status);
        ASSERT_EQ(status, CD::AcquireOk);
        auto list = writer->GetProtectedList();
        for (const std::string& vm : vms) {
            const uint32_t slot = CD::GetSlotIndex(*list, vm);
            Ref<CD::VmProtectionState> state(new CD::VmProtectionState);
            state->version = version;
            ASSERT_EQ(writer->WriteProtectedListEntry(vm, *state, slot), 0);
            list->slots[slot] = state;
            list->pathToIndex[vm] = slot;
        }
        ASSERT_EQ(writer->UpdateProtectedListVersion(version), 0);
        writer->Release();
    }
    // Another holder takes the lock, as a host on the other side would.
    void HoldElsewhere() {
        other = Make();
        CD::QELAcquireStatus status = CD::AcquireOk;
        ASSERT_TRUE(other->AcquireLocal(false, true, status));
        ASSERT_EQ(status, CD::AcquireOk);
    }
    // One master check and everything it queues.
    void MasterCheck() {
        ds->CheckMasterDatastore();
        owner.Drain();
    }
    // A case of its own: this agent's master check finds the list that
    // another holder left, naming vms at version, and locks it.
    void MasterOfAList(const std::vector<std::string>& vms, uint64_t version) {
        TearDown();
        lockOwner = FakeLockOwner();
        SetUp();
        PlantList(vms, version);
        MasterCheck();
        ASSERT_TRUE(ds->Locked());
    }
    // The lock taken, then lost at its verification; the work item that
    // closes the released file is handed back instead of run.
    std::function<void()> ReleaseHoldingTheClose() {
        PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
        MasterCheck();
        EXPECT_TRUE(ds->Locked());
        lockOwner.verifyResult = EIO;
        ds->CheckMasterDatastore();
        EXPECT_EQ(owner.queued.size(), 1u);
        if (owner.queued.size() != 1) return [] {};
        auto verify = std::move(owner.queued.front());
        owner.queued.clear();
        verify();  // fails, releases, and queues the close
        EXPECT_FALSE(ds->Locked());
        EXPECT_EQ(owner.queued.size(), 1u);
        if (owner.queued.size() != 1) return [] {};
        auto close = std::move(owner.queued.front());
        owner.queued.clear();
        lockOwner.verifyResult = 0;
        return close;
    }

    CD::LockSettings settings;
    CD::HbCheckSettings hbSettings;
    FakeLockOwner lockOwner;
    Ref<CD> ds, other;
};

// What the first master check takes, without a list from the management
// server: only an existing protected-list file that names something.
TEST_F(DatastoreLock, FirstAcquireTable) {
    struct Case {
        const char* name;
        int file;  // 0 none, 1 empty list, 2 a list naming a VM, 3 held by another
        bool mounted;
        bool locked;
        std::vector<uint32_t> states;
        bool fileCreated;
    };
    const std::vector<Case> cases = {
        {"no file", 0, true, false, {0}, false},
        {"empty list", 1, true, false, {0}, true},
        {"list naming a VM", 2, true, true, {CD::LockedByUs}, true},
        {"held by another host", 3, true, false, {CD::LockedByOther}, true},
        {"not mounted here", 2, false, false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        lockOwner = FakeLockOwner();
        SetUp();
        ds = Make(c.mounted);
        if (c.file == 1) PlantList({});
        if (c.file >= 2) PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
        if (c.file == 3) HoldElsewhere();
        MasterCheck();
        EXPECT_EQ(ds->Locked(), c.locked);
        EXPECT_FALSE(ds->Acquiring());
        EXPECT_EQ(lockOwner.states, c.states);
        EXPECT_EQ(Exists(agentDir + "/protectedlist"), c.fileCreated);
        // The next check inside the retry interval tries nothing new.
        const size_t before = lockOwner.states.size();
        ds->CheckMasterDatastore();
        if (!c.locked) {
            EXPECT_TRUE(owner.queued.empty());
        }
        owner.Drain();
        EXPECT_EQ(lockOwner.states.size(), before);
        other = nullptr;
    }
}

// The agent directory is looked up afresh each time; a move (the cluster's
// fault domain changed) is logged once, the first look-up is not.
TEST_F(DatastoreLock, AMovedAgentDirectoryIsLogged) {
    KvxTest::LogCapture log;
    auto check = [&] {
        ds->CheckIfLocked([](const std::string&, ClusterManager::LockState) {});
        owner.Drain();
    };
    check();
    check();
    EXPECT_FALSE(log.Contains("qel path changed")) << log.Get();
    owner.faultDomainId = "fd2";
    check();
    check();
    EXPECT_EQ(log.Count("qel path changed from " + agentDir + " to " + datastore +
                        "/.Nimbara-HA/QEL-fd2"),
              1u)
        << log.Get();
}

// A master elected right after boot, while the clock reads less than the
// retry interval, has tried nothing yet: its first check takes the list at
// once.
TEST_F(DatastoreLock, AFreshlyBootedMasterTakesAnExistingListAtItsFirstCheck) {
    owner.clock = 5'000'000;
    PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
    MasterCheck();
    EXPECT_TRUE(ds->Locked());
    EXPECT_EQ(lockOwner.states, std::vector<uint32_t>{CD::LockedByUs});
}

// The busy lock counts as an I/O error of the local host: the retry waits
// for the retry interval, the I/O retry time and the local error's time-out.
TEST_F(DatastoreLock, AFailedAcquireIsRetriedOnceItsTimeOutsPassed) {
    settings.acquireRetryUs = settings.ioRetryUs = hbSettings.errorTimeoutUs = 0;
    ds = Make();
    PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
    HoldElsewhere();
    MasterCheck();
    EXPECT_FALSE(ds->Locked());
    other->Release();
    MasterCheck();
    EXPECT_TRUE(ds->Locked());
    EXPECT_EQ(lockOwner.states, (std::vector<uint32_t>{CD::LockedByOther, CD::LockedByUs}));
}

// The other side of a partition holds the lock: the busy open marks the
// local mount, but the heartbeat reads through it go on at their own pace
// (the I/O retry time and the local error's time-out keep their defaults),
// so that side's hosts, beating on, are not taken for dead.
TEST_F(DatastoreLock, ALockHeldByAnotherHostLeavesTheHeartbeatReadsGoingOn) {
    hbSettings.checkIntervalUs = 0;
    ds = Make();
    PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
    HoldElsewhere();
    MasterCheck();
    ASSERT_EQ(lockOwner.states, std::vector<uint32_t>{CD::LockedByOther});
    Quillet::Ref<ClusterSlave> watched(
        new ClusterSlave(7, "host-2", nullptr, 0, 0, Brix::SystemUtcUs));
    ds->AddHeartbeatSlave(watched, 0);
    const std::string beat = agentDir + "/host-2-hb";
    int64_t now = owner.NowUs();
    for (time_t seconds : {100, 130}) {
        WriteFile(beat, "12345678");
        timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, beat.c_str(), times, 0), 0);
        ds->CheckSlaveHeartbeats(++now);
        owner.Drain();
    }
    int64_t last = 0;
    EXPECT_TRUE(watched->HbAdvancedSeen(last));
}

// A lost lock releases the datastore once: the manager hears "not locked"
// and "unlocked locally" one time each, and the file is closed so that the
// next acquire, here by another holder, gets it.
TEST_F(DatastoreLock, ALockThatCannotBeVerifiedIsReleased) {
    PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
    MasterCheck();
    ASSERT_TRUE(ds->Locked());
    MasterCheck();
    EXPECT_EQ(lockOwner.verifies, 1);
    EXPECT_TRUE(ds->Locked());
    lockOwner.verifyResult = EIO;
    MasterCheck();
    EXPECT_FALSE(ds->Locked());
    EXPECT_EQ(lockOwner.states, (std::vector<uint32_t>{CD::LockedByUs, CD::NotLocked}));
    EXPECT_EQ(lockOwner.unlocked, 1);
    HoldElsewhere();
}

// A released lock is taken again before the work item that closes the old
// file has run: the I/O queues run several items at once. The acquire
// closes that file itself, so it opens the list and holds the lock, and the
// late close item leaves the new file alone.
TEST_F(DatastoreLock, AnAcquireAheadOfTheReleasedFilesCloseTakesTheLock) {
    settings.acquireRetryUs = settings.ioRetryUs = hbSettings.errorTimeoutUs = 0;
    ds = Make();
    auto close = ReleaseHoldingTheClose();
    MasterCheck();
    EXPECT_TRUE(ds->Locked());
    close();
    EXPECT_TRUE(ds->Locked());
    // The file the lock holds is still open and still locked.
    other = Make();
    CD::QELAcquireStatus status = CD::AcquireOk;
    ASSERT_TRUE(other->AcquireLocal(false, true, status));
    EXPECT_NE(status, CD::AcquireOk);
    const int verifies = lockOwner.verifies;
    MasterCheck();
    EXPECT_EQ(lockOwner.verifies, verifies + 1);
    EXPECT_TRUE(ds->Locked());
}

// The same with the path taken by another record (the datastore's record
// made anew) ahead of the close.
TEST_F(DatastoreLock, AnotherRecordAheadOfTheReleasedFilesCloseTakesTheLock) {
    auto close = ReleaseHoldingTheClose();
    HoldElsewhere();
    close();
    Ref<CD> third = Make();
    CD::QELAcquireStatus status = CD::AcquireOk;
    ASSERT_TRUE(third->AcquireLocal(false, true, status));
    EXPECT_NE(status, CD::AcquireOk);  // other's file is still open and locked
}

// An I/O still running past the lock I/O time-out releases the datastore,
// but only once that I/O ends.
TEST_F(DatastoreLock, AHungIOReleasesTheDatastoreWhenItEnds) {
    settings.lockIOTimeoutUs = 0;
    ds = Make();
    PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
    MasterCheck();
    ASSERT_TRUE(ds->Locked());
    ds->CheckMasterDatastore();  // the verification is queued, not run
    ASSERT_EQ(owner.queued.size(), 1u);
    ds->CheckMasterDatastore();  // finds it running past the time-out
    EXPECT_TRUE(ds->Locked());
    EXPECT_EQ(lockOwner.unlocked, 0);
    ds->CheckMasterDatastore();  // still releasing: nothing new
    EXPECT_EQ(owner.queued.size(), 1u);
    owner.Drain();
    EXPECT_FALSE(ds->Locked());
    EXPECT_EQ(lockOwner.states, (std::vector<uint32_t>{CD::LockedByUs, CD::NotLocked}));
    EXPECT_EQ(lockOwner.unlocked, 1);
}

// A host that is not the master only proves a lock it holds.
TEST_F(DatastoreLock, TheNonMasterCheckVerifiesAHeldLockOnly) {
    ds->CheckNonMasterDatastore();
    EXPECT_TRUE(owner.queued.empty());
    PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
    CD::QELAcquireStatus status = CD::AcquireOk;
    ASSERT_TRUE(ds->AcquireLocal(false, true, status));
    ds->CheckNonMasterDatastore();
    owner.Drain();
    EXPECT_EQ(lockOwner.verifies, 1);
    EXPECT_TRUE(ds->Locked());
    lockOwner.verifyResult = EIO;
    ds->CheckNonMasterDatastore();
    owner.Drain();
    EXPECT_FALSE(ds->Locked());
}

// ---- the lock held through a slave: one ClusterDatastore plays the slave
// on the real directory, another the master that does not mount it, and the
// messages between them go through recording connections.

class DatastoreProxy : public DatastoreLock {
  protected:
    void SetUp() override {
        DatastoreLock::SetUp();
        settings.acquireRetryUs = 0;
        slaveSide = Make();
        masterSide = Make(false);
        proxy = new ClusterSlave(3, "host-2", toSlave, 0, 0, Brix::SystemUtcUs);
        proxy->state = SlaveState::Live;
        masterSide->AddMountHost(proxy, true);
    }
    void TearDown() override {
        for (const Ref<CD>& held : {slaveSide, masterSide})
            if (held) held->Release();
        DatastoreLock::TearDown();
    }
    // What was sent on a connection since the last look.
    std::vector<std::pair<uint32_t, std::string>> Take(FakeConnection& connection) {
        std::lock_guard<std::mutex> hold(connection.lock);
        return std::exchange(connection.sent, {});
    }
    // The master's check sends type 19; the slave acts on it and answers.
    AcquireDatastoreReply RoundTrip() {
        masterSide->CheckMasterDatastore();
        auto sent = Take(*toSlave);
        EXPECT_EQ(sent.size(), 1u);
        if (sent.empty()) return {};
        AcquireDatastore request;
        EXPECT_TRUE(Decode(*Raw(sent[0].first, sent[0].second), request).ok);
        EXPECT_EQ(request.path, datastore);
        EXPECT_EQ(slaveSide->BeginRemoteAcquire(request.requestId, request.option != 0,
                                                request.retry, toMaster),
                  0u);
        owner.Drain();
        auto replies = Take(*toMaster);
        EXPECT_EQ(replies.size(), 1u);
        AcquireDatastoreReply reply;
        if (replies.empty()) return reply;
        EXPECT_EQ(replies[0].first, QEL_SM_ACQUIRE_DATASTORE_REPLY);
        EXPECT_TRUE(Decode(*Raw(replies[0].first, replies[0].second), true, true, reply).ok);
        return reply;
    }

    Ref<FakeConnection> toSlave{new FakeConnection}, toMaster{new FakeConnection},
        stranger{new FakeConnection};
    Ref<ClusterSlave> proxy;
    Ref<CD> slaveSide, masterSide;
};

// The slave opens the file for the master and sends its slots; the master
// holds the list without a file of its own, and proves nothing itself.
TEST_F(DatastoreProxy, TheSlaveHoldsTheFileAndTheMasterTheList) {
    PlantList({"/tqfs/ds1/vm1/vm1.cfg", "/tqfs/ds1/vm2/vm2.cfg"});
    AcquireDatastoreReply reply = RoundTrip();
    EXPECT_EQ(reply.status, 0u);
    ASSERT_EQ(reply.records.size(), 2u);
    EXPECT_EQ(reply.records[1].cfgPath, "/tqfs/ds1/vm2/vm2.cfg");
    EXPECT_TRUE(slaveSide->Locked());
    // A reply from a connection that is not the proxy's changes nothing.
    EXPECT_EQ(masterSide->SlaveDatastoreAcquireComplete(stranger.GetPtr(), reply), 1u);
    EXPECT_FALSE(masterSide->Locked());
    EXPECT_EQ(masterSide->SlaveDatastoreAcquireComplete(toSlave.GetPtr(), reply), 0u);
    ASSERT_TRUE(masterSide->Locked());
    EXPECT_EQ(masterSide->GetProtectedList()->pathToIndex.size(), 2u);
    EXPECT_FALSE(masterSide->GetProtectedList()->file);
    masterSide->CheckMasterDatastore();
    owner.Drain();
    EXPECT_TRUE(Take(*toSlave).empty());
    EXPECT_EQ(lockOwner.states, (std::vector<uint32_t>{CD::LockedByUs}));
}

// Nothing to hold, or a lock that another host has: the slave answers with
// the status and lets its side go.
TEST_F(DatastoreProxy, FailedRemoteAcquiresTable) {
    struct Case {
        const char* name;
        bool plant, heldElsewhere;
        uint32_t status;
        int32_t error;
        uint32_t state;
    };
    const std::vector<Case> cases = {
        {"no protected list", false, false, CD::AcquireNoProtectedList, EIO, 0},
        {"held by another host", true, true, CD::AcquireOpenFailed, EBUSY, CD::LockedByOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        lockOwner = FakeLockOwner();
        SetUp();
        if (c.plant) PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
        if (c.heldElsewhere) HoldElsewhere();
        AcquireDatastoreReply reply = RoundTrip();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_TRUE(reply.records.empty());
        EXPECT_FALSE(slaveSide->Locked());
        EXPECT_FALSE(slaveSide->Acquiring());
        EXPECT_EQ(masterSide->SlaveDatastoreAcquireComplete(toSlave.GetPtr(), reply), c.status);
        EXPECT_FALSE(masterSide->Locked());
        EXPECT_EQ(lockOwner.states, (std::vector<uint32_t>{c.state}));
        if (other) other->Release();
        other = nullptr;
    }
}

// A second request while the first is under way is refused with 3.
TEST_F(DatastoreProxy, ASecondAcquireRequestIsRefused) {
    PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
    EXPECT_EQ(slaveSide->BeginRemoteAcquire(1, true, false, toMaster), 0u);
    EXPECT_EQ(slaveSide->BeginRemoteAcquire(2, true, false, toMaster), 3u);
    owner.Drain();
    EXPECT_EQ(slaveSide->BeginRemoteAcquire(3, true, false, toMaster), 3u);
}

// A master whose own mount found the lock taken tries the slave; a refusal
// from it, which carries no error number, is a failure of that slave: the
// next try goes to the mount whose error is older, here the master's own,
// not to the slave that refused.
TEST_F(DatastoreProxy, ARefusedRemoteAcquireIsNotTheSlavesSuccess) {
    const std::vector<std::pair<const char*, uint32_t>> refusals = {
        {"busy", CD::AcquireBusy},
        {"datastore unknown there", CD::AcquireDirFailed},
        {"not a slave", CD::AcquireNotSlave},
    };
    settings.ioRetryUs = 0;
    PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
    HoldElsewhere();
    owner.clock = 1'000'000;
    Ref<CD> master = Make();
    master->AddMountHost(proxy, true);
    master->CheckMasterDatastore();
    ASSERT_EQ(owner.Drain(), 1u);  // its own mount: taken by the other holder
    for (const auto& [name, status] : refusals) {
        SCOPED_TRACE(name);
        *owner.clock += 1'000'000;
        master->CheckMasterDatastore();
        auto sent = Take(*toSlave);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(owner.queued.empty());
        AcquireDatastoreReply reply;
        reply.status = status;
        reply.path = datastore;
        EXPECT_EQ(master->SlaveDatastoreAcquireComplete(toSlave.GetPtr(), reply), status);
        EXPECT_FALSE(master->Acquiring());
        *owner.clock += 1'000'000;
        master->CheckMasterDatastore();
        EXPECT_TRUE(Take(*toSlave).empty());
        EXPECT_EQ(owner.Drain(), 1u);  // its own mount again: still taken
        EXPECT_FALSE(master->Locked());
    }
    master->Release();
}

// Releases travel with the acquire's number and are believed only from the
// connection the lock is shared with; a lost lock on the slave reaches the
// master as type 23 and releases both sides.
TEST_F(DatastoreProxy, ReleasesAndLostLocksComeOnlyFromThePeer) {
    PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
    AcquireDatastoreReply reply = RoundTrip();
    ASSERT_EQ(masterSide->SlaveDatastoreAcquireComplete(toSlave.GetPtr(), reply), 0u);
    slaveSide->DatastoreReleased(stranger.GetPtr(), 1);
    {
        KvxTest::LogCapture log;
        slaveSide->DatastoreReleased(toMaster.GetPtr(), 99);
        EXPECT_TRUE(log.Contains("Instance id mismatch (1 != 99) for datastore " + datastore))
            << log.Get();
    }
    EXPECT_TRUE(slaveSide->Locked());
    masterSide->ProcessLostLock(stranger.GetPtr(), EIO);
    EXPECT_TRUE(masterSide->Locked());

    lockOwner.verifyResult = EIO;
    slaveSide->CheckNonMasterDatastore();
    owner.Drain();
    EXPECT_FALSE(slaveSide->Locked());
    auto sent = Take(*toMaster);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, QEL_SM_LOST_LOCK_MSG);
    EXPECT_EQ(sent[1].first, QEL_DATASTORE_RELEASED_MSG);
    DatastoreLockMsg lost;
    ASSERT_TRUE(Decode(*Raw(sent[0].first, sent[0].second), lost).ok);
    EXPECT_EQ(lost.requestId, static_cast<uint32_t>(EIO));
    masterSide->ProcessLostLock(toSlave.GetPtr(), static_cast<int32_t>(lost.requestId));
    EXPECT_FALSE(masterSide->Locked());
    // The master let go on the slave's word: it sends nothing back.
    EXPECT_TRUE(Take(*toSlave).empty());
}

// The host the lock is held through says hello again before its old record
// is let go: the new record takes the mount entry over, and dropping the old
// record still lets the lock go, which the host dropped on losing its master.
TEST_F(DatastoreProxy, TheLockGoesWithTheRecordItWasHeldThrough) {
    PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
    AcquireDatastoreReply reply = RoundTrip();
    ASSERT_EQ(masterSide->SlaveDatastoreAcquireComplete(toSlave.GetPtr(), reply), 0u);
    owner.Drain();
    Ref<ClusterSlave> again(new ClusterSlave(4, "host-2", stranger, 0, 0, Brix::SystemUtcUs));
    again->state = SlaveState::Live;
    masterSide->AddMountHost(again, true);
    EXPECT_FALSE(masterSide->RemoveMountHost(proxy));  // the entry is the new record's
    EXPECT_FALSE(masterSide->Locked());
    EXPECT_EQ(masterSide->GetMountHostCount(), 1u);
}

// The master's release reaches the slave, which closes the file.
TEST_F(DatastoreProxy, TheMastersReleaseClosesTheSlavesFile) {
    PlantList({"/tqfs/ds1/vm1/vm1.cfg"});
    AcquireDatastoreReply reply = RoundTrip();
    ASSERT_EQ(masterSide->SlaveDatastoreAcquireComplete(toSlave.GetPtr(), reply), 0u);
    owner.Drain();  // the first verification of the list it now holds
    masterSide->RemoveMountHost(proxy);
    EXPECT_FALSE(masterSide->Locked());
    auto sent = Take(*toSlave);
    ASSERT_EQ(sent.size(), 1u);
    DatastoreLockMsg release;
    ASSERT_TRUE(Decode(*Raw(sent[0].first, sent[0].second), release).ok);
    slaveSide->DatastoreReleased(toMaster.GetPtr(), release.requestId);
    owner.Drain();
    EXPECT_FALSE(slaveSide->Locked());
    EXPECT_TRUE(Take(*toMaster).empty());
    HoldElsewhere();
}

}  // namespace

namespace {

// What a list from the management server does to a locked datastore's file:
// a full list removes what it no longer names (unless it is the version-0
// list of an upgrade that asks to skip that), a delta only what it names.
TEST_F(DatastoreLock, ServerListsOverALockedFileTable) {
    const std::string vm1 = "/tqfs/ds1/vm1/vm1.cfg", vm2 = "/tqfs/ds1/vm2/vm2.cfg",
                      vm3 = "/tqfs/ds1/vm3/vm3.cfg";
    struct Case {
        const char* name;
        uint64_t version;
        bool full, skip;
        std::map<std::string, bool> entries;
        std::set<std::string> after;
    };
    const std::vector<Case> cases = {
        {"full list naming one", 7, true, false, {{vm1, true}}, {vm1}},
        {"delta adding one", 7, false, false, {{vm3, true}}, {vm1, vm2, vm3}},
        {"delta removing one", 7, false, false, {{vm2, false}}, {vm1}},
        {"empty upgrade list that skips", 0, true, true, {}, {vm1, vm2}},
        {"empty list", 7, true, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        lockOwner = FakeLockOwner();
        SetUp();
        PlantList({vm1, vm2});
        MasterCheck();
        ASSERT_TRUE(ds->Locked());
        Ref<CD::QvpProtectList> list(new CD::QvpProtectList);
        list->version = c.version;
        list->fullUpdate = c.full;
        for (const auto& [vm, protect] : c.entries) list->entries[vm] = protect;
        ds->NewQvpProtectList(list, c.skip);
        MasterCheck();
        EXPECT_EQ(ProtectedInFile(agentDir + "/protectedlist"), c.after);
        EXPECT_EQ(ds->PendingChangeCount(), 0u);
    }
}

// The versions of the management server's deltas against what the file
// holds (planted at version 5): an older protect or unprotect does not undo
// the file, an unprotect of the same version is logged and applied, and an
// unprotect replaces a protect still pending.
TEST_F(DatastoreLock, ServerListVersionsOverALockedFileTable) {
    const std::string vm1 = "/tqfs/ds1/vm1/vm1.cfg", vm2 = "/tqfs/ds1/vm2/vm2.cfg",
                      vm3 = "/tqfs/ds1/vm3/vm3.cfg";
    struct Delta {
        uint64_t version;
        std::map<std::string, bool> entries;
    };
    struct Case {
        const char* name;
        std::vector<Delta> deltas;
        size_t pending;
        std::set<std::string> after;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"older protect", {{3, {{vm1, true}}}}, 0, {vm1, vm2}, "Out of order protect request!!"},
        {"newer protect", {{7, {{vm1, true}}}}, 1, {vm1, vm2}, "less than or equal to version"},
        {"older unprotect", {{3, {{vm1, false}}}}, 0, {vm1, vm2}, ""},
        {"unprotect of the same version",
         {{5, {{vm1, false}}}},
         1,
         {vm2},
         "Both on-datastore and Qvp protection list version identical for " + vm1 + ": 5"},
        {"unprotect after a pending protect",
         {{7, {{vm3, true}}}, {8, {{vm3, false}}}},
         1,
         {vm1, vm2},
         "Replacing pending protect for vm " + vm3 + " with unprotect"},
        {"unprotect of an unknown VM", {{7, {{vm3, false}}}}, 0, {vm1, vm2}, "dropping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(MasterOfAList({vm1, vm2}, 5));
        KvxTest::LogCapture log;
        for (const auto& [version, entries] : c.deltas) {
            Ref<CD::QvpProtectList> list(new CD::QvpProtectList);
            list->version = version;
            for (const auto& [vm, protect] : entries) list->entries[vm] = protect;
            ds->NewQvpProtectList(list, false);
        }
        EXPECT_EQ(ds->PendingChangeCount(), c.pending);
        MasterCheck();
        EXPECT_EQ(ProtectedInFile(agentDir + "/protectedlist"), c.after);
        EXPECT_EQ(ds->PendingChangeCount(), 0u);
        EXPECT_TRUE(log.Contains(c.logged)) << log.Get();
    }
}

// What the master check hands the inventory of the VMs the management
// server's lists protect and unprotect between two checks, with change
// tracking on (the file planted with vm1 and vm2 at version 5): the later
// request for a VM wins, whatever order the two kinds are reported in, and
// whether or not the VM is in the file yet.
TEST_F(DatastoreLock, TheLaterOfAProtectAndAnUnprotectBetweenChecksWinsTable) {
    const std::string vm1 = "/tqfs/ds1/vm1/vm1.cfg", vm2 = "/tqfs/ds1/vm2/vm2.cfg",
                      vm3 = "/tqfs/ds1/vm3/vm3.cfg";
    struct List {
        uint64_t version;
        bool full;
        std::map<std::string, bool> entries;
    };
    struct Case {
        const char* name;
        std::vector<List> lists;
        std::set<std::string> protect, unprotect, after;
    };
    const std::vector<Case> cases = {
        {"dropped by a full list, then named again",
         {{6, true, {{vm2, true}}}, {7, true, {{vm1, true}, {vm2, true}}}},
         {vm1, vm2},
         {},
         {vm1, vm2}},
        {"unprotected by a delta, then protected",
         {{6, false, {{vm1, false}}}, {7, false, {{vm1, true}}}},
         {vm1},
         {},
         {vm1, vm2}},
        {"protected by a delta, then unprotected",
         {{6, false, {{vm1, true}}}, {7, false, {{vm1, false}}}},
         {},
         {vm1},
         {vm2}},
        {"unprotected, protected, then dropped by a full list",
         {{6, false, {{vm1, false}}}, {7, false, {{vm1, true}}}, {8, true, {{vm2, true}}}},
         {vm2},
         {vm1},
         {vm2}},
        {"new, protected by a delta, then left out of a full list",
         {{6, false, {{vm3, true}}}, {7, true, {{vm1, true}, {vm2, true}}}},
         {vm1, vm2},
         {vm3},
         {vm1, vm2}},
        {"new, protected by a delta, then kept by a full list that drops another",
         {{6, false, {{vm3, true}}}, {7, true, {{vm2, true}, {vm3, true}}}},
         {vm2, vm3},
         {vm1},
         {vm2, vm3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(MasterOfAList({vm1, vm2}, 5));
        std::vector<CD::ProtectedVm> vms;
        std::set<std::string> toProtect, toUnprotect;
        ASSERT_TRUE(ds->StartTrackingProtectedVms(vms, toProtect, toUnprotect));
        for (const List& l : c.lists) {
            Ref<CD::QvpProtectList> list(new CD::QvpProtectList);
            list->version = l.version;
            list->fullUpdate = l.full;
            for (const auto& [vm, protect] : l.entries) list->entries[vm] = protect;
            ds->NewQvpProtectList(list, false);
        }
        CD::TrackedChanges tracked;
        ds->CheckMasterDatastore(tracked);
        owner.Drain();
        EXPECT_EQ(tracked.pendingProtect, c.protect);
        EXPECT_EQ(tracked.pendingUnprotect, c.unprotect);
        EXPECT_EQ(ProtectedInFile(agentDir + "/protectedlist"), c.after);
    }
}

// With a list from the management server the master takes the datastore at
// once (making its file), and writes every VM it names; a configuration path
// too long for a record is refused alone, without holding up the VMs after
// it, and one of exactly 512 bytes is written.
TEST_F(DatastoreLock, TheServersListIsWrittenAndAnOverlongPathDoesNotBlockIt) {
    const std::string tooLong = "/tqfs/ds1/a" + std::string(502, 'x');
    const std::string longest = "/tqfs/ds1/b" + std::string(501, 'y');
    const std::string vm1 = "/tqfs/ds1/vm1/vm1.cfg";
    ASSERT_EQ(tooLong.size(), 513u);
    ASSERT_EQ(longest.size(), 512u);
    Ref<CD::QvpProtectList> list(new CD::QvpProtectList);
    list->version = 3;
    list->fullUpdate = true;
    for (const std::string& vm : {tooLong, longest, vm1}) list->entries[vm] = true;
    ds->NewQvpProtectList(list, false);
    MasterCheck();
    ASSERT_TRUE(ds->Locked());
    EXPECT_EQ(ProtectedInFile(agentDir + "/protectedlist"), (std::set<std::string>{longest, vm1}));
    EXPECT_EQ(ds->PendingChangeCount(), 0u);
    EXPECT_EQ(lockOwner.states, (std::vector<uint32_t>{CD::LockedByUs}));
}

// A batch whose record or header write fails is not taken as written: the
// failure becomes the datastore's I/O error, the datastore is released, and
// the VM is neither held as protected nor named by the file.
TEST_F(DatastoreLock, ABatchWhoseWriteFailsIsNotTakenAsWrittenTable) {
    const std::string vm1 = "/tqfs/ds1/vm1/vm1.cfg", vm2 = "/tqfs/ds1/vm2/vm2.cfg";
    const struct {
        const char* name;
        int64_t failAt;
        const char* logged;
    } cases[] = {
        {"the record's block", 2 * 1024, "Failed to write protectedList file for datastore"},
        {"the header", 0, "Failed to write header for datastore"},
    };
    Ref<FailingWrites> files(new FailingWrites);
    files->suffix = "/protectedlist";
    files->error = ENOSPC;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        lockOwner = FakeLockOwner();
        SetUp();
        owner.files = files.GetPtr();
        files->failAt = -1;
        PlantList({vm1});
        MasterCheck();
        ASSERT_TRUE(ds->Locked());
        files->failAt = c.failAt;
        KvxTest::LogCapture log;
        Ref<CD::QvpProtectList> list(new CD::QvpProtectList);
        list->version = 2;
        list->entries[vm2] = true;
        ds->NewQvpProtectList(list, false);
        MasterCheck();
        EXPECT_EQ(ds->CurrentError(), ENOSPC);
        EXPECT_FALSE(ds->Locked());
        Ref<CD::ProtectedListInfo> held = ds->GetProtectedList();
        EXPECT_TRUE(!held || held->pathToIndex.count(vm2) == 0);
        EXPECT_EQ(ProtectedInFile(agentDir + "/protectedlist"), std::set<std::string>{vm1});
        EXPECT_TRUE(log.Contains(c.logged)) << log.Get();
    }
    owner.files = nullptr;
}

// An attribute too long for its record field is left out; the other
// attributes of the batch are written and the datastore stays locked.
TEST_F(DatastoreLock, AnOverlongIdIsLeftOutAndTheBatchIsWritten) {
    const std::string vm1 = "/tqfs/ds1/vm1/vm1.cfg", vm2 = "/tqfs/ds1/vm2/vm2.cfg";
    Ref<CD::QvpProtectList> list(new CD::QvpProtectList);
    list->version = 3;
    list->fullUpdate = true;
    for (const std::string& vm : {vm1, vm2}) list->entries[vm] = true;
    ds->NewQvpProtectList(list, false);
    MasterCheck();
    ASSERT_TRUE(ds->Locked());
    CD::VmAttributes overlong, host;
    overlong.vmFdId = std::optional<std::string>(std::string(129, 'f'));
    host.stmVMFailoverPreferredHostId = std::optional<std::string>("host-2");
    ds->QueueAttributeChange(vm1, overlong);
    ds->QueueAttributeChange(vm2, host);
    MasterCheck();
    EXPECT_TRUE(ds->Locked());
    EXPECT_EQ(ds->PendingChangeCount(), 0u);
    const auto marks = StmMarksInFile(agentDir + "/protectedlist");
    ASSERT_EQ(marks.count(vm2), 1u);
    EXPECT_EQ(marks.at(vm2).preferredHostId, "host-2");
    EXPECT_EQ(ProtectedInFile(agentDir + "/protectedlist"), (std::set<std::string>{vm1, vm2}));
}

}  // namespace

namespace {

using namespace Brix::Cluster;
using namespace StorageTest;
using Quillet::Ref;
using CD = ClusterDatastore;
using QelTransportTest::Raw;

class ProtectionProxy : public DatastoreProxy {
  protected:
    const std::string vm1 = "/tqfs/ds1/vm1/vm1.cfg", vm2 = "/tqfs/ds1/vm2/vm2.cfg";
    void NewList(uint64_t version, bool full, std::map<std::string, bool> entries) {
        Ref<CD::QvpProtectList> list(new CD::QvpProtectList);
        list->version = version;
        list->fullUpdate = full;
        for (const auto& [path, protect] : entries) list->entries[path] = protect;
        masterSide->NewQvpProtectList(list, false);
    }
    // The one type 21 the master sent since the last look.
    ProtectionChangeRequest SentChange() {
        auto sent = Take(*toSlave);
        ProtectionChangeRequest request;
        EXPECT_EQ(sent.size(), 1u);
        if (sent.empty()) return request;
        EXPECT_EQ(sent[0].first, QEL_MS_PROTECTION_CHANGE_MSG);
        EXPECT_TRUE(Decode(*Raw(sent[0].first, sent[0].second), true, true, request).ok);
        return request;
    }
    bool MasterHas(const std::string& vm) {
        return masterSide->GetProtectedList() &&
               masterSide->GetProtectedList()->pathToIndex.count(vm) != 0;
    }
};

// The master's decision travels as type 21; the slave writes it into the
// file it holds and answers type 22; only the answer commits it on the
// master. Neither side takes the other's messages from a stranger.
TEST_F(ProtectionProxy, AChangeIsWrittenByTheSlaveAndCommittedOnItsReply) {
    PlantList({vm1});
    NewList(4, true, {{vm1, true}, {vm2, true}});
    AcquireDatastoreReply acquired = RoundTrip();
    ASSERT_EQ(masterSide->SlaveDatastoreAcquireComplete(toSlave.GetPtr(), acquired), 0u);
    owner.Drain();
    // vm1 is protected already and nothing says otherwise: only vm2 goes.
    ProtectionChangeRequest request = SentChange();
    EXPECT_EQ(request.path, datastore);
    EXPECT_EQ(request.numSlots, 2u);
    ASSERT_EQ(request.changes.size(), 1u);
    EXPECT_EQ(request.changes[0].cfgPath, vm2);
    EXPECT_EQ(request.changes[0].slot, 1u);
    EXPECT_TRUE(request.changes[0].protect);
    EXPECT_EQ(request.changes[0].version, 4u);
    EXPECT_FALSE(MasterHas(vm2));

    EXPECT_FALSE(slaveSide->BeginRemoteProtectionChange(stranger.GetPtr(), request));
    EXPECT_TRUE(slaveSide->BeginRemoteProtectionChange(toMaster.GetPtr(), request));
    owner.Drain();
    EXPECT_EQ(ProtectedInFile(agentDir + "/protectedlist"), (std::set<std::string>{vm1, vm2}));
    auto replies = Take(*toMaster);
    ASSERT_EQ(replies.size(), 1u);
    ProtectionChangeReply reply;
    ASSERT_TRUE(Decode(*Raw(replies[0].first, replies[0].second), reply).ok);
    EXPECT_TRUE(reply.allGood);
    EXPECT_FALSE(masterSide->ProcessProtectionChangeReply(stranger.GetPtr(), reply));
    EXPECT_FALSE(MasterHas(vm2));
    EXPECT_TRUE(masterSide->ProcessProtectionChangeReply(toSlave.GetPtr(), reply));
    EXPECT_TRUE(MasterHas(vm2));
    EXPECT_EQ(masterSide->PendingChangeCount(), 0u);
    EXPECT_TRUE(masterSide->Locked());
}

// A failure reply commits only the changes it counts, in order; a count
// that the round cannot have (negative, or all of it while saying it
// failed) commits nothing. Either way the master lets the datastore go.
TEST_F(ProtectionProxy, AFailureReplyCommitsOnlyWhatItCounts) {
    struct Case {
        const char* name;
        int64_t good;
        bool vm1StillProtected;
    };
    const std::vector<Case> cases = {
        {"none applied", 0, true},
        {"the first applied", 1, false},
        {"all counted but failed", 2, true},
        {"count beyond the round", 7, true},
        {"negative count", -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        lockOwner = FakeLockOwner();
        SetUp();
        PlantList({vm1});
        NewList(4, true, {{vm1, true}});
        AcquireDatastoreReply acquired = RoundTrip();
        ASSERT_EQ(masterSide->SlaveDatastoreAcquireComplete(toSlave.GetPtr(), acquired), 0u);
        owner.Drain();
        EXPECT_TRUE(Take(*toSlave).empty());  // nothing to change yet
        NewList(5, false, {{vm1, false}, {vm2, true}});
        masterSide->CheckMasterDatastore();
        owner.Drain();
        ProtectionChangeRequest request = SentChange();
        ASSERT_EQ(request.changes.size(), 2u);
        EXPECT_FALSE(request.changes[0].protect);
        Ref<CD::ProtectedListInfo> list = masterSide->GetProtectedList();
        ProtectionChangeReply reply{datastore, false, EIO, c.good};
        EXPECT_TRUE(masterSide->ProcessProtectionChangeReply(toSlave.GetPtr(), reply));
        EXPECT_EQ(list->pathToIndex.count(vm1) == 1, c.vm1StillProtected);
        EXPECT_EQ(list->pathToIndex.count(vm2), 0u);
        EXPECT_FALSE(masterSide->Locked());
        auto sent = Take(*toSlave);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, QEL_DATASTORE_RELEASED_MSG);
    }
}

}  // namespace
