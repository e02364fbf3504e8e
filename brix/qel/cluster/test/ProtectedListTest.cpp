// The protected-list file on a real directory: creation, validation and the
// repair within one acquire, records read and written slot by slot, slot
// allocation, the header's rewrite and the lock probe.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/cluster/test/StorageFixture.h"

namespace {

using namespace Brix::Cluster;
using namespace StorageTest;
using Quillet::Ref;
using CD = ClusterDatastore;

constexpr uint32_t kNfs = 1;

std::string Header(uint64_t version, uint32_t numRecords, uint32_t format = 30,
                   uint32_t magic = CD::kMagic, int32_t checksumSkew = 0) {
    std::string block(1024, '\0');
    std::memcpy(&block[0], &magic, 4);
    std::memcpy(&block[4], &format, 4);
    std::memcpy(&block[8], &version, 8);
    std::memcpy(&block[20], &numRecords, 4);
    const uint32_t sum =
        CD::Checksum(reinterpret_cast<const uint8_t*>(block.data()), 24, 16) + checksumSkew;
    std::memcpy(&block[16], &sum, 4);
    return block;
}

std::string Record(const std::string& path, bool valid = true, int32_t checksumSkew = 0,
                   uint32_t size = CD::kRecordSize) {
    std::string block(1024, '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(&block[0]);
    const uint32_t magic = CD::kMagic;
    std::memcpy(bytes, &magic, 4);
    std::memcpy(bytes + 4, &size, 4);
    bytes[8] = valid ? 1 : 0;
    if (valid) {
        CD::VmProtectionState state;
        state.memReservation = 64;
        if (!CD::EncodeEntry(path, state, bytes + 16)) {
            // Oversized paths are planted by hand.
            const uint32_t length = static_cast<uint32_t>(path.size());
            std::memcpy(bytes + 212, &length, 4);
        }
    }
    const uint32_t sum = CD::Checksum(bytes, CD::kRecordSize, 12) + checksumSkew;
    std::memcpy(bytes + 12, &sum, 4);
    return block;
}

class ProtectedList : public StorageDir {
  protected:
    void SetUp() override {
        StorageDir::SetUp();
        ds = new ClusterDatastore(owner, datastore, kNfs, 30'000'000);
        file = agentDir + "/protectedlist";
    }
    void TearDown() override {
        if (ds) ds->Release();
        StorageDir::TearDown();
    }
    CD::QELAcquireStatus Acquire(bool onlyIfProtectedList = false) {
        CD::QELAcquireStatus result = CD::AcquireOk;
        if (!ds->AcquireLocal(false, onlyIfProtectedList, result)) {
            EXPECT_TRUE(ds->AcquireLocal(true, onlyIfProtectedList, result));
        }
        return result;
    }
    std::set<std::string> Paths() {
        std::set<std::string> out;
        for (const auto& [path, slot] : ds->GetProtectedList()->pathToIndex) out.insert(path);
        return out;
    }

    Ref<ClusterDatastore> ds;
    std::string file;
};

TEST_F(ProtectedList, ANewFileIsOneHeaderBlock) {
    EXPECT_EQ(Acquire(), CD::AcquireOk);
    const std::string bytes = ReadFile(file);
    ASSERT_EQ(bytes.size(), 1024u);
    EXPECT_EQ(bytes, Header(0, 0));
    uint32_t sum;
    std::memcpy(&sum, bytes.data() + 16, 4);
    EXPECT_EQ(sum, CD::kMagic + 30);
    EXPECT_FALSE(Exists(file + "_"));
}

// Each file as planted, what the acquire makes of it, and what is left.
TEST_F(ProtectedList, ValidationAndRepairTable) {
    const std::string a = "/tarvo/volumes/ds1/a/a.tqx", b = "/tarvo/volumes/ds1/b/b.tqx";
    const struct {
        const char* what;
        std::string bytes;
        CD::QELAcquireStatus status;
        std::set<std::string> paths;
        size_t sizeAfter;
    } rows[] = {
        {"valid", Header(4, 2) + Record(a) + Record(b), CD::AcquireOk, {a, b}, 3072},
        {"header checksum off by one: recreated", Header(4, 1, 30, CD::kMagic, 1) + Record(a),
         CD::AcquireOk, {}, 1024},
        {"bad magic: recreated", Header(4, 1, 30, 0x12345678) + Record(a), CD::AcquireOk, {}, 1024},
        {"other format version: recreated", Header(4, 1, 29) + Record(a), CD::AcquireOk, {}, 1024},
        {"one block short: recreated", Header(4, 2) + Record(a), CD::AcquireOk, {}, 1024},
        {"not whole blocks: recreated", Header(4, 1) + Record(a) + "x", CD::AcquireOk, {}, 1024},
        {"count beyond a 32-bit seek: recreated", Header(4, 0xFFFFFFFF), CD::AcquireOk, {}, 1024},
        {"extra blocks ignored", Header(4, 1) + Record(a) + Record(b), CD::AcquireOk, {a}, 3072},
        {"empty slot", Header(4, 2) + Record(a, false) + Record(b), CD::AcquireOk, {b}, 3072},
        {"bad record checksum cleared", Header(4, 2) + Record(a, true, 1) + Record(b),
         CD::AcquireOk, {b}, 3072},
        {"bad record size cleared", Header(4, 2) + Record(a, true, 0, 871) + Record(b),
         CD::AcquireOk, {b}, 3072},
        {"duplicate: first wins", Header(4, 2) + Record(a) + Record(a), CD::AcquireOk, {a}, 3072},
        {"path of 512 bytes", Header(4, 1) + Record(std::string(512, 'p')), CD::AcquireOk,
         {std::string(512, 'p')}, 2048},
        {"path of 513 bytes cleared", Header(4, 1) + Record(std::string(513, 'p')),
         CD::AcquireOk, {}, 2048},
        {"short header", std::string(100, '\0'), CD::AcquireReadFailed, {}, 100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ds->Release();
        MakeAgentDir();
        WriteFile(file, row.bytes);
        ASSERT_EQ(Acquire(), row.status);
        if (row.status == CD::AcquireOk) {
            EXPECT_EQ(Paths(), row.paths);
        }
        EXPECT_EQ(ReadFile(file).size(), row.sizeAfter);
    }
}

TEST_F(ProtectedList, ACorruptRecordIsClearedOnDiskAndADuplicateStays) {
    const std::string a = "/v/a.tqx";
    MakeAgentDir();
    WriteFile(file, Header(4, 3) + Record(a, true, 1) + Record("/v/b.tqx") + Record("/v/b.tqx"));
    ASSERT_EQ(Acquire(), CD::AcquireOk);
    const std::string bytes = ReadFile(file);
    EXPECT_EQ(bytes.substr(1024, 1024), Record("", false));
    EXPECT_EQ(bytes.substr(3072, 1024), Record("/v/b.tqx"));
    EXPECT_EQ(ds->GetProtectedList()->pathToIndex.at("/v/b.tqx"), 1u);
    EXPECT_EQ(ds->GetProtectedList()->version, 4u);
}

TEST_F(ProtectedList, OnlyAnExistingListIsAcquiredWhenAsked) {
    EXPECT_EQ(Acquire(true), CD::AcquireNoProtectedList);
    EXPECT_FALSE(Exists(agentDir));
    MakeAgentDir();
    EXPECT_EQ(Acquire(true), CD::AcquireNoProtectedList);
    EXPECT_FALSE(Exists(file));
    WriteFile(file, Header(1, 0));
    EXPECT_EQ(Acquire(true), CD::AcquireNoProtectedList);
    WriteFile(file, Header(1, 1) + Record("/v/a"));
    EXPECT_EQ(Acquire(true), CD::AcquireOk);
}

TEST_F(ProtectedList, RecordsWrittenSlotBySlotReadBack) {
    ASSERT_EQ(Acquire(), CD::AcquireOk);
    auto list = ds->GetProtectedList();
    CD::VmProtectionState state;
    state.memReservation = 1;
    state.cpuReservation = -2;
    state.staticMemOverhead = 3;
    state.stmStartTimeUSecs = 4;
    state.stmVMFailoverPreferredHostId = "host-9";
    state.vmFdId = std::string(128, 'f');
    state.agentVmType = 2;
    state.pmemFailoverEnabled = 1;
    const std::string a = "/v/a", b = "/v/b";
    uint32_t slot = CD::GetSlotIndex(*list, a);
    EXPECT_EQ(slot, 0u);
    ASSERT_EQ(ds->WriteProtectedListEntry(a, state, slot), 0);
    // The writer's caller records the protection in the list.
    list->slots[slot] = new CD::VmProtectionState(state);
    list->pathToIndex[a] = slot;
    slot = CD::GetSlotIndex(*list, b);
    EXPECT_EQ(slot, 1u);
    ASSERT_EQ(ds->WriteProtectedListEntry(b, CD::VmProtectionState(), slot), 0);
    ASSERT_EQ(ds->UpdateProtectedListVersion(9), 0);
    // Strings that do not fit their fields are refused, never spilled.
    CD::VmProtectionState tooLong;
    tooLong.vmFdId = std::string(129, 'f');
    EXPECT_EQ(ds->WriteProtectedListEntry("/v/c", tooLong, 2), EINVAL);
    EXPECT_EQ(ds->WriteProtectedListEntry(std::string(513, 'p'), state, 2), EINVAL);
    ds->Release();
    ASSERT_EQ(Acquire(), CD::AcquireOk);
    list = ds->GetProtectedList();
    ASSERT_EQ(list->slots.size(), 2u);
    const CD::VmProtectionState& read = *list->slots[list->pathToIndex.at(a)];
    EXPECT_EQ(read.version, 9u);
    EXPECT_EQ(read.memReservation, 1);
    EXPECT_EQ(read.cpuReservation, -2);
    EXPECT_EQ(read.staticMemOverhead, 3);
    EXPECT_EQ(read.stmStartTimeUSecs, 4);
    EXPECT_EQ(read.stmVMFailoverPreferredHostId, "host-9");
    EXPECT_EQ(read.vmFdId, std::string(128, 'f'));
    EXPECT_EQ(read.agentVmType, 2);
    EXPECT_EQ(read.pmemFailoverEnabled, 1);
    const CD::VmProtectionState& empty = *list->slots[list->pathToIndex.at(b)];
    EXPECT_FALSE(empty.memReservation || empty.vmFdId || empty.agentVmType);
    EXPECT_EQ(empty.pmemFailoverEnabled, -1);
}

TEST_F(ProtectedList, SlotsAreReusedBeforeTheListGrows) {
    CD::ProtectedListInfo list;
    list.slots = {new CD::VmProtectionState, nullptr, new CD::VmProtectionState};
    list.pathToIndex = {{"A", 0}, {"B", 2}};
    EXPECT_EQ(CD::GetSlotIndex(list, "B"), 2u);
    EXPECT_EQ(CD::GetSlotIndex(list, "new"), 1u);
    list.slots[1] = new CD::VmProtectionState;
    EXPECT_EQ(CD::GetSlotIndex(list, "other"), 3u);
    EXPECT_EQ(list.slots.size(), 4u);
}

// Slots appended in a batch whose version did not change must still be
// counted by the header, or the next read loses those protections.
TEST_F(ProtectedList, AGrownListIsCountedByTheHeaderAtTheSameVersion) {
    ASSERT_EQ(Acquire(), CD::AcquireOk);
    ASSERT_EQ(ds->UpdateProtectedListVersion(5), 0);
    auto list = ds->GetProtectedList();
    const uint32_t slot = CD::GetSlotIndex(*list, "/v/late");
    ASSERT_EQ(ds->WriteProtectedListEntry("/v/late", CD::VmProtectionState(), slot), 0);
    ASSERT_EQ(ds->UpdateProtectedListVersion(5), 0);
    ds->Release();
    ASSERT_EQ(Acquire(), CD::AcquireOk);
    EXPECT_EQ(Paths(), std::set<std::string>{"/v/late"});
}

TEST_F(ProtectedList, ShrinkingSlotsKeepsLiveEntries) {
    CD::ProtectedListInfo list;
    list.slots = {nullptr, new CD::VmProtectionState, nullptr, new CD::VmProtectionState,
                  nullptr, nullptr};
    list.pathToIndex = {{"A", 1}, {"B", 3}};
    CD::ResizeSlots(list, 2);
    ASSERT_EQ(list.slots.size(), 4u);
    EXPECT_TRUE(list.slots[3]);
    CD::ResizeSlots(list, 6);
    EXPECT_EQ(list.slots.size(), 6u);
}

TEST_F(ProtectedList, TheLockProbeTellsWhoHoldsTheFile) {
    std::vector<CD::LockState> seen;
    auto probe = [&] {
        ds->CheckIfLocked([&](const std::string&, CD::LockState s) { seen.push_back(s); });
        owner.Drain();
    };
    probe();  // no file
    ASSERT_EQ(Acquire(), CD::AcquireOk);
    probe();  // ours
    ds->Release();
    // Another host holds it.
    ClusterFileIO::Init();
    Ref<ClusterFileIO::File> theirs;
    ASSERT_EQ(ClusterFileIO::GetInstance()->OpenFile(file, CD::kAcquireFlags, 0, theirs), 0);
    ClusterFileIO::Init();
    probe();
    EXPECT_EQ(Acquire(), CD::AcquireOpenFailed);
    EXPECT_EQ(seen, (std::vector<CD::LockState>{CD::NotLocked, CD::LockedByUs, CD::LockedByOther}));
}

}  // namespace

namespace {

// A link planted in place of the file, or of the temporary one, is never
// followed: the acquire fails and the link's target is untouched.
TEST_F(ProtectedList, PlantedLinksAreNotFollowed) {
    const std::string target = root + "/outside";
    WriteFile(target, "keep");
    MakeAgentDir();
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    EXPECT_EQ(Acquire(), CD::AcquireOpenFailed);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), (file + "_").c_str()), 0);
    EXPECT_EQ(Acquire(), CD::AcquireCreateFailed);
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_FALSE(Exists(file));
}

}  // namespace
