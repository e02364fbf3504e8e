// The datastore lock over the master's and the other hosts' periodic checks,
// on a real directory: what an acquire takes, what the cluster manager is
// told, and the releases on a lost lock and on a hung I/O.

#include <errno.h>

#include <gtest/gtest.h>

#include "brix/qel/cluster/ProtectedList.h"
#include "brix/qel/cluster/test/StorageFixture.h"

namespace {

using namespace Brix::Cluster;
using namespace StorageTest;
using Quillet::Ref;
using CD = ClusterDatastore;

constexpr uint32_t kNfs = 1;

class FakeLockOwner : public CD::HbCheckOwner {
  public:
    std::string LocalHostId() override { return "host-1"; }
    int64_t LivenessNowUs() override { return 0; }
    void PowerOnListRead(const Ref<ClusterSlave>&, const PowerOnListRecord&) override {}
    void DatastoreLockState(const std::string&, uint32_t state) override {
        states.push_back(state);
    }
    void DatastoreUnlockedLocally(const std::string&) override { ++unlocked; }
    int32_t VerifyFileLock(ClusterFileIO::File& file) override {
        ++verifies;
        uint8_t byte = 0;
        int32_t count = 0;
        const int32_t error = file.Seek(0, SEEK_SET);
        return error ? error : (file.Read(&byte, 1, count) ? EIO : verifyResult);
    }
    std::vector<uint32_t> states;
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
    // A protected-list file naming vms, written by another holder that has
    // let it go.
    void PlantList(const std::vector<std::string>& vms) {
        Ref<CD> writer(new CD(owner, datastore, kNfs, 0));
        CD::QELAcquireStatus status = CD::AcquireOk;
        if (!writer->AcquireLocal(false, false, status)) writer->AcquireLocal(true, false, status);
        ASSERT_EQ(status, CD::AcquireOk);
        auto list = writer->GetProtectedList();
        for (const std::string& vm : vms) {
            const uint32_t slot = CD::GetSlotIndex(*list, vm);
            ASSERT_EQ(writer->WriteProtectedListEntry(vm, CD::VmProtectionState(), slot), 0);
            list->slots[slot] = new CD::VmProtectionState;
            list->pathToIndex[vm] = slot;
        }
        ASSERT_EQ(writer->UpdateProtectedListVersion(1), 0);
        writer->Release();
    }
    // One master check and everything it queues.
    void MasterCheck() {
        ds->CheckMasterDatastore();
        owner.Drain();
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
        if (c.file >= 2) PlantList({"/vmfs/ds1/vm1/vm1.cfg"});
        if (c.file == 3) {
            other = Make();
            CD::QELAcquireStatus status = CD::AcquireOk;
            ASSERT_TRUE(other->AcquireLocal(false, true, status));
            ASSERT_EQ(status, CD::AcquireOk);
        }
        MasterCheck();
        EXPECT_EQ(ds->Locked(), c.locked);
        EXPECT_FALSE(ds->Acquiring());
        EXPECT_EQ(lockOwner.states, c.states);
        EXPECT_EQ(Exists(agentDir + "/protectedlist"), c.fileCreated);
        // The next check inside the retry interval tries nothing new.
        const size_t before = lockOwner.states.size();
        ds->CheckMasterDatastore();
        if (!c.locked) EXPECT_TRUE(owner.queued.empty());
        owner.Drain();
        EXPECT_EQ(lockOwner.states.size(), before);
        other = nullptr;
    }
}

// The busy lock counts as an I/O error of the local host: the retry waits
// for the retry interval, the I/O retry time and the local error's time-out.
TEST_F(DatastoreLock, AFailedAcquireIsRetriedOnceItsTimeOutsPassed) {
    settings.acquireRetryUs = settings.ioRetryUs = hbSettings.errorTimeoutUs = 0;
    ds = Make();
    PlantList({"/vmfs/ds1/vm1/vm1.cfg"});
    other = Make();
    CD::QELAcquireStatus status = CD::AcquireOk;
    ASSERT_TRUE(other->AcquireLocal(false, true, status));
    MasterCheck();
    EXPECT_FALSE(ds->Locked());
    other->Release();
    MasterCheck();
    EXPECT_TRUE(ds->Locked());
    EXPECT_EQ(lockOwner.states, (std::vector<uint32_t>{CD::LockedByOther, CD::LockedByUs}));
}

// A lost lock releases the datastore once: the manager hears "not locked"
// and "unlocked locally" one time each, and the file is closed so that the
// next acquire, here by another holder, gets it.
TEST_F(DatastoreLock, ALockThatCannotBeVerifiedIsReleased) {
    PlantList({"/vmfs/ds1/vm1/vm1.cfg"});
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
    other = Make();
    CD::QELAcquireStatus status = CD::AcquireOk;
    ASSERT_TRUE(other->AcquireLocal(false, true, status));
    EXPECT_EQ(status, CD::AcquireOk);
}

// An I/O still running past the lock I/O time-out releases the datastore,
// but only once that I/O ends.
TEST_F(DatastoreLock, AHungIOReleasesTheDatastoreWhenItEnds) {
    settings.lockIOTimeoutUs = 0;
    ds = Make();
    PlantList({"/vmfs/ds1/vm1/vm1.cfg"});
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
    PlantList({"/vmfs/ds1/vm1/vm1.cfg"});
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

}  // namespace
