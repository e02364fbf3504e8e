// The heartbeat datastores on a real directory: the heartbeat file and the
// power-on list, the retry after an I/O error, the removal of this host's
// files, the cleanup of departed hosts' files (also on an in-memory file
// system) and the agent directory's checks. The datastore I/O queue is
// drained by hand.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/datastores/HBDatastore.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/cluster/test/MemoryFileSystem.h"
#include "brix/qel/cluster/test/SmallTmpfs.h"
#include "brix/qel/cluster/test/StorageFixture.h"
#include "brix/qel/common/QelPaths.h"
#include "quillet/system/Clock.h"

namespace {

using namespace Brix::Cluster;
using namespace StorageTest;
using Quillet::Ref;

constexpr uint32_t kNfs = 1;

class Heartbeat : public StorageDir {
  protected:
    static HBDatastore::Settings Fast() {
        HBDatastore::Settings s;
        s.writeIntervalUs = 0;
        s.lockVerifyUs = 0;
        s.powerOnListIntervalUs = 0;
        s.ioRetryUs = 3'600'000'000;
        return s;
    }
    Ref<HBDatastore> Make(HBDatastore::Settings settings = Fast()) {
        Ref<HBDatastore> hb(new HBDatastore(owner, settings, "host-1", datastore));
        hb->Enable(kNfs);
        return hb;
    }
    void Beat(HBDatastore& hb) {
        hb.Heartbeat(Quillet::System::GetMonotonicTimeUs());
        owner.Drain();
    }
    // A beat on the owner's clock, seconds after a fixed start.
    void BeatAt(HBDatastore& hb, int64_t seconds) {
        owner.clock = 1'000'000'000 + seconds * 1'000'000;
        hb.Heartbeat(*owner.clock);
        owner.Drain();
    }
    std::string HbPath() const { return agentDir + "/host-1-hb"; }
    std::string PowerOnPath() const { return agentDir + "/host-1-poweron"; }
};

TEST_F(Heartbeat, TheFirstBeatCreatesAnEightByteFileAndLaterOnesRewriteIt) {
    WriteFile(datastore + "/stale-poweron", "x");
    Ref<HBDatastore> hb = Make();
    EXPECT_FALSE(hb->IsHeartbeating());
    Beat(*hb);
    EXPECT_TRUE(hb->IsHeartbeating());
    struct stat dirInfo;
    ASSERT_EQ(::stat(agentDir.c_str(), &dirInfo), 0);
    EXPECT_EQ(dirInfo.st_mode & 0777, 0700u);
    std::string first = ReadFile(HbPath());
    EXPECT_EQ(first.size(), 8u);
    Beat(*hb);  // power-on list and a new time stamp
    std::string second = ReadFile(HbPath());
    EXPECT_EQ(second.size(), 8u);
    uint64_t a, b;
    std::memcpy(&a, first.data(), 8);
    std::memcpy(&b, second.data(), 8);
    EXPECT_GT(b, a);
    EXPECT_EQ(ReadFile(PowerOnPath()), "1\n0\n0\n");
}

TEST_F(Heartbeat, PowerOnListIsWrittenOnlyForANewVersion) {
    Ref<HBDatastore> hb = Make();
    Beat(*hb);
    owner.version = 7;
    owner.isolated = true;
    Beat(*hb);
    EXPECT_EQ(ReadFile(PowerOnPath()), "7\n1\n0\n");
    // An unchanged version is never rewritten.
    WriteFile(PowerOnPath(), "mine");
    Beat(*hb);
    Beat(*hb);
    EXPECT_EQ(ReadFile(PowerOnPath()), "mine");
    owner.version = 8;
    owner.isolated = false;
    owner.vms = {"/tarvo/volumes/ds1/vm a/vm a.tqx", "/tarvo/volumes/ds1/b/b.tqx"};
    Beat(*hb);
    EXPECT_EQ(ReadFile(PowerOnPath()),
              "8\n0\n2\n26 /tarvo/volumes/ds1/b/b.tqx\n32 /tarvo/volumes/ds1/vm a/vm a.tqx\n");
    // And at most once per interval.
    HBDatastore::Settings slow = Fast();
    slow.powerOnListIntervalUs = 3'600'000'000;
    Ref<HBDatastore> other(new HBDatastore(owner, slow, "host-2", datastore));
    other->Enable(kNfs);
    Beat(*other);
    Beat(*other);
    EXPECT_EQ(ReadFile(agentDir + "/host-2-poweron"), "8\n0\n2\n26 /tarvo/volumes/ds1/b/b.tqx\n"
                                                     "32 /tarvo/volumes/ds1/vm a/vm a.tqx\n");
    owner.version = 9;
    Beat(*other);
    EXPECT_EQ(ReadFile(agentDir + "/host-2-poweron").substr(0, 2), "8\n");
}

// The agent starts at boot, when the monotonic clock reads less than the
// list interval: the first list still goes out at the first heartbeat after
// the file's creation, and only later versions wait for the interval.
TEST_F(Heartbeat, AFreshlyBootedHostWritesItsFirstListAtOnce) {
    Ref<HBDatastore> hb = Make(HBDatastore::Settings());  // 5 s beats, 30 s between lists
    owner.version = 4;
    auto beatAt = [&](int64_t seconds) {
        owner.clock = seconds * 1'000'000;
        hb->Heartbeat(*owner.clock);
        owner.Drain();
    };
    beatAt(5);  // creates the heartbeat file
    EXPECT_FALSE(Exists(PowerOnPath()));
    beatAt(10);
    EXPECT_EQ(ReadFile(PowerOnPath()), "4\n0\n0\n");
    owner.version = 5;
    beatAt(40);  // 30 s after the write: not more than the interval yet
    EXPECT_EQ(ReadFile(PowerOnPath()), "4\n0\n0\n");
    beatAt(45);
    EXPECT_EQ(ReadFile(PowerOnPath()), "5\n0\n0\n");
}

// A master reads a partitioned host's list to learn what still runs there: a
// VM powered on since the last write goes out at the next beat, while a list
// that only lost VMs waits for the interval.
TEST_F(Heartbeat, AListWithAVmPoweredOnIsWrittenWithinTheInterval) {
    Ref<HBDatastore> hb = Make(HBDatastore::Settings());  // 30 s between lists
    auto beatAt = [&](int64_t seconds) {
        owner.clock = seconds * 1'000'000;
        hb->Heartbeat(*owner.clock);
        owner.Drain();
    };
    owner.version = 4;
    beatAt(5);
    beatAt(10);
    EXPECT_EQ(ReadFile(PowerOnPath()), "4\n0\n0\n");
    owner.version = 5;
    owner.vms = {"/tarvo/volumes/ds1/a/a.tqx"};
    beatAt(15);
    EXPECT_EQ(ReadFile(PowerOnPath()), "5\n0\n1\n26 /tarvo/volumes/ds1/a/a.tqx\n");
    owner.version = 6;
    owner.vms = {};
    beatAt(20);
    EXPECT_EQ(ReadFile(PowerOnPath()).substr(0, 2), "5\n");
    beatAt(50);
    EXPECT_EQ(ReadFile(PowerOnPath()), "6\n0\n0\n");
}

// A creation that fails leaves the datastore alone for the retry time and
// then starts over with a fresh power-on list.
TEST_F(Heartbeat, AFailedCreationWaitsForTheRetryTime) {
    KvxTest::LogCapture log;
    Ref<HBDatastore> hb = Make();
    // The old power-on list's path is a directory: its removal fails.
    MakeAgentDir();
    ASSERT_EQ(::mkdir(PowerOnPath().c_str(), 0700), 0);
    Beat(*hb);
    EXPECT_TRUE(log.Contains("Heartbeat failed to remove " + PowerOnPath()));
    EXPECT_NE(hb->CurrentError(), 0);
    EXPECT_FALSE(hb->IsHeartbeating());
    ASSERT_EQ(::rmdir(PowerOnPath().c_str()), 0);
    hb->Heartbeat(Quillet::System::GetMonotonicTimeUs());
    EXPECT_TRUE(owner.queued.empty());
    // After the retry time the file is created again.
    hb->Heartbeat(Quillet::System::GetMonotonicTimeUs() + 3'600'000'001);
    ASSERT_EQ(owner.queued.size(), 1u);
    EXPECT_TRUE(owner.onErrorQueue[0]);
    owner.Drain();
    EXPECT_TRUE(hb->IsHeartbeating());
    EXPECT_EQ(hb->CurrentError(), 0);
}

// The error is timed on the owner's clock, the one the beats come at: the
// retry waits exactly its time on that clock, whatever the process's reads.
TEST_F(Heartbeat, TheRetryTimeRunsOnTheOwnersClock) {
    KvxTest::LogCapture log;
    Ref<HBDatastore> hb = Make();
    auto beatAt = [&](int64_t us) {
        owner.clock = us;
        hb->Heartbeat(us);
    };
    const int64_t start = 1'000'000'000;
    MakeAgentDir();
    ASSERT_EQ(::mkdir(PowerOnPath().c_str(), 0700), 0);
    beatAt(start + 1);
    owner.Drain();
    ASSERT_NE(hb->CurrentError(), 0);
    EXPECT_EQ(hb->CurrentErrorTime(), static_cast<uint64_t>(start + 1));
    ASSERT_EQ(::rmdir(PowerOnPath().c_str()), 0);
    beatAt(start + 3'600'000'000);
    EXPECT_TRUE(owner.queued.empty());
    beatAt(start + 3'600'000'001);
    EXPECT_EQ(owner.queued.size(), 1u);
    owner.Drain();
    EXPECT_TRUE(hb->IsHeartbeating());
}

// A datastore that fails the writes for a few seconds (EIO) and then
// answers again: the failed write, of the heartbeat or of the power-on list
// before it, is tried again at every beat on the file held open, its
// failure logged once, and the heartbeat moves on at the first beat after
// the datastore answers, well within the retry time, with the list that
// could not be written.
TEST_F(Heartbeat, AWriteThatFailedIsTriedAgainAtTheNextBeat) {
    struct Case {
        const char* failing;
        const char* suffix;
        std::string line;
    } cases[] = {
        {"the heartbeat", "-hb", "DS heartbeat writes to file " + HbPath() + " failed"},
        {"the power-on list", "-poweron",
         "Write to power-on-list file " + PowerOnPath() + " failed"},
    };
    Quillet::Service::Logger& logger = *Brix::Cluster::GetClusterLogger();
    const int32_t level = logger.GetLevel();
    logger.SetLevel(Quillet::Service::Level::Info);  // the failures' own lines
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        Ref<FailingWrites> files(new FailingWrites);
        files->suffix = c.suffix;
        owner.files = files.GetPtr();
        HBDatastore::Settings settings;  // 5 s beats, a 60 s retry
        settings.powerOnListIntervalUs = 0;  // each new list at the next beat
        Ref<HBDatastore> hb = Make(settings);
        auto beatAt = [&](int64_t seconds) { BeatAt(*hb, seconds); };
        beatAt(0);
        beatAt(5);
        const std::string before = ReadFile(HbPath());
        ASSERT_EQ(8u, before.size());
        KvxTest::LogCapture log;
        files->failAt = 0;
        ++owner.version;
        for (int64_t at = 10; at <= 20; at += 5) beatAt(at);
        EXPECT_EQ(1u, log.Count(c.line)) << log.Get();
        EXPECT_TRUE(hb->IsHeartbeating());
        EXPECT_NE(0, hb->CurrentError());
        EXPECT_EQ(before, ReadFile(HbPath()));
        // The datastore answers again: not before the next beat, but at it.
        files->failAt = -1;
        beatAt(22);
        EXPECT_EQ(before, ReadFile(HbPath()));
        beatAt(25);
        EXPECT_NE(before, ReadFile(HbPath()));
        EXPECT_EQ(0, hb->CurrentError());
        EXPECT_EQ(std::to_string(owner.version) + "\n0\n0\n", ReadFile(PowerOnPath()));
        EXPECT_TRUE(log.Contains("DS heartbeat writes to file " + HbPath() + " work again"));
        EXPECT_EQ(1u, log.Count(c.line));
        hb->Disable(true);
        owner.Drain();
    }
    logger.SetLevel(level);
}

// Writes that keep failing for the retry time close the file, which is
// created again, with a fresh power-on list, once the retry time has passed
// since the last failure.
TEST_F(Heartbeat, WritesThatKeepFailingForTheRetryTimeCloseTheFile) {
    Ref<FailingWrites> files(new FailingWrites);
    files->suffix = "-hb";
    owner.files = files.GetPtr();
    Ref<HBDatastore> hb = Make(HBDatastore::Settings());  // 5 s beats, a 60 s retry
    auto beatAt = [&](int64_t seconds) { BeatAt(*hb, seconds); };
    beatAt(0);
    files->failAt = 0;
    for (int64_t at = 5; at < 65; at += 5) {
        beatAt(at);
        ASSERT_TRUE(hb->IsHeartbeating()) << at;
    }
    beatAt(65);  // sixty seconds after the first failure
    EXPECT_FALSE(hb->IsHeartbeating());
    files->failAt = -1;
    WriteFile(PowerOnPath(), "old");
    beatAt(120);
    EXPECT_FALSE(hb->IsHeartbeating());
    beatAt(125);
    EXPECT_TRUE(hb->IsHeartbeating());
    EXPECT_EQ(0, hb->CurrentError());
    EXPECT_FALSE(Exists(PowerOnPath()));
    beatAt(130);
    EXPECT_EQ("1\n0\n0\n", ReadFile(PowerOnPath()));
}

// On a full datastore, where another writer takes every block given back
// at once, a write that needs a block fails for real; one in place does not.
// The power-on list cannot be written, yet the heartbeat goes on at every
// beat, also from a file opened anew: a full disk is no death of this host.
TEST_F(Heartbeat, AFullDatastoreStopsThePowerOnListButNotTheHeartbeat) {
    ClusterTest::SmallTmpfs disk;
    if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    datastore = disk.Path() + "/ds1";
    ASSERT_EQ(::mkdir(datastore.c_str(), 0755), 0);
    agentDir = datastore + "/.Nimbara-HA/QEL-fd1";
    Ref<FailingWrites> files(new FailingWrites);
    owner.files = files.GetPtr();
    Ref<HBDatastore> hb = Make();
    int64_t now = 1'000'000'000;
    std::string last;
    auto beat = [&] {
        owner.clock = ++now;
        hb->Heartbeat(now);
        owner.Drain();
        const std::string value = ReadFile(HbPath());
        const bool advanced = hb->IsHeartbeating() && value.size() == 8 && value != last;
        last = value;
        return advanced;
    };
    ASSERT_TRUE(beat());
    ASSERT_TRUE(beat());
    ASSERT_EQ(ReadFile(PowerOnPath()), "1\n0\n0\n");
    files->changed = [&disk] { disk.Fill(); };
    ASSERT_TRUE(disk.Fill());
    KvxTest::LogCapture log;
    owner.version = 2;
    EXPECT_TRUE(beat());
    EXPECT_TRUE(log.Contains("Failed to write vm list file " + PowerOnPath()));
    EXPECT_TRUE(beat());
    EXPECT_EQ(hb->CurrentError(), 0);
    // Opened anew (a datastore disabled and enabled again), the file keeps
    // its block.
    hb->Disable(false);
    owner.Drain();
    hb->Enable(kNfs);
    EXPECT_TRUE(beat());
    EXPECT_TRUE(beat());
    // Room again: the list goes out at the next beat.
    files->changed = nullptr;
    ASSERT_EQ(::unlink((disk.Path() + "/filler").c_str()), 0);
    EXPECT_TRUE(beat());
    EXPECT_TRUE(beat());
    EXPECT_EQ(ReadFile(PowerOnPath()), "2\n0\n0\n");
}

TEST_F(Heartbeat, OneIOInFlightAndRemovalWaitsForIt) {
    Ref<HBDatastore> hb = Make();
    Beat(*hb);
    owner.version = 3;
    hb->Heartbeat(Quillet::System::GetMonotonicTimeUs());
    hb->Heartbeat(Quillet::System::GetMonotonicTimeUs());
    ASSERT_EQ(owner.queued.size(), 1u);
    hb->Disable(true);
    EXPECT_EQ(owner.queued.size(), 1u);  // nothing removed while the I/O runs
    owner.Drain();
    EXPECT_FALSE(Exists(HbPath()));
    EXPECT_FALSE(Exists(PowerOnPath()));
    // So does a removal asked for while the file is still being created.
    Ref<HBDatastore> creating = Make();
    creating->Heartbeat(Quillet::System::GetMonotonicTimeUs());
    creating->Disable(true);
    owner.Drain();
    EXPECT_FALSE(Exists(HbPath()));
    // A disable without removal only closes.
    Ref<HBDatastore> kept = Make();
    Beat(*kept);
    kept->Disable(false);
    owner.Drain();
    EXPECT_TRUE(Exists(HbPath()));
    EXPECT_FALSE(kept->IsHeartbeating());
}

// A datastore disabled and enabled again creates its file before the item
// that closes the old one has run: the creation closes the old file itself
// and heartbeats, and the late close leaves the new file open and locked.
TEST_F(Heartbeat, ACreationAheadOfTheReleasedFilesCloseHeartbeats) {
    Ref<HBDatastore> hb = Make();
    Beat(*hb);
    ASSERT_TRUE(hb->IsHeartbeating());
    hb->Disable(false);
    ASSERT_EQ(owner.queued.size(), 1u);
    auto close = std::move(owner.queued.front());
    owner.queued.clear();
    hb->Enable(kNfs);
    Beat(*hb);
    EXPECT_TRUE(hb->IsHeartbeating());
    EXPECT_EQ(hb->CurrentError(), 0);
    close();
    EXPECT_TRUE(hb->IsHeartbeating());
    ClusterFileIO::Init();  // as another host
    Ref<ClusterFileIO::File> other;
    EXPECT_EQ(ClusterFileIO::GetInstance()->OpenFile(
                  HbPath(), ClusterFileIO::kLockFlag | O_RDWR, 0, other),
              EBUSY);
}

// On the cluster file system the file is held open and locked, and each
// beat verifies the lock instead of writing a time stamp.
TEST_F(Heartbeat, OnTheClusterFileSystemTheLockIsHeldAndVerified) {
    TarvoUtils::Init();
    QelSimulatorMode = true;
    TarvoUtils::SetProductSource([](std::string& v, std::string& b) { v = "7.0"; b = "1"; return true; });
    TarvoUtils::GetInstance()->LoadLibrary();
    QelSimulatorMode = false;
    Ref<HBDatastore> hb(new HBDatastore(owner, Fast(), "host-1", datastore));
    hb->Enable(kDsTypeTarvo);
    hb->Enable(kNfs);  // the first type holds
    Beat(*hb);
    EXPECT_TRUE(hb->IsHeartbeating());
    EXPECT_EQ(ReadFile(HbPath()), "");
    Beat(*hb);
    EXPECT_EQ(ReadFile(HbPath()).size(), 1u);
    EXPECT_TRUE(hb->IsHeartbeating());
    ClusterFileIO::Init();  // as another host
    Ref<ClusterFileIO::File> other;
    EXPECT_EQ(ClusterFileIO::GetInstance()->OpenFile(HbPath(), ClusterFileIO::kLockFlag | O_RDWR,
                                                     0, other),
              EBUSY);
}

TEST_F(Heartbeat, TheAgentDirectoryStaysInsideItsDatastore) {
    std::string out;
    const struct {
        std::string datastore, domain;
        int32_t expected;
    } rows[] = {
        {datastore, "fd1", 0},
        {datastore + "/../ds2", "fd1", EINVAL},
        {datastore + "/", "fd1", EINVAL},
        {"relative/ds", "fd1", EINVAL},
        {datastore, "a/../../x", EINVAL},
        {datastore, "..", 0},  // "QEL-.." is a plain name
    };
    for (const auto& row : rows)
        EXPECT_EQ(BuildAgentDirectory(row.datastore, row.domain, out), row.expected)
            << row.datastore << " " << row.domain;
    // A planted link in place of the agent's directory is refused.
    ASSERT_EQ(::mkdir((root + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (datastore + "/.Nimbara-HA").c_str()), 0);
    EXPECT_EQ(VerifyAgentDirectory(datastore, "fd1", true, out), ELOOP);
    Ref<HBDatastore> hb = Make();
    Beat(*hb);
    EXPECT_FALSE(hb->IsHeartbeating());
    EXPECT_FALSE(Exists(root + "/elsewhere/QEL-fd1"));
    // A host id that is not a file name never names a file.
    ASSERT_EQ(::unlink((datastore + "/.Nimbara-HA").c_str()), 0);
    Ref<HBDatastore> bad(new HBDatastore(owner, Fast(), "../../x", datastore));
    bad->Enable(kNfs);
    Beat(*bad);
    EXPECT_FALSE(bad->IsHeartbeating());
    EXPECT_FALSE(Exists(root + "/x-hb"));
}

TEST_F(Heartbeat, CleanupRemovesOnlyTheFilesOfDepartedHosts) {
    MakeAgentDir();
    ClusterHostList list;
    for (const char* id : {"host-1", "host-2"}) {
        ClusterHostEntry host;
        host.hostId = id;
        host.heartbeatDatastores = {datastore};
        list.hosts.push_back(host);
    }
    const std::string target = root + "/victim-hb";
    WriteFile(target, "keep");
    const struct {
        const char* name;
        bool stays;
    } rows[] = {
        {"host-1-hb", true},       {"host-2-poweron", true}, {"gone-hb", false},
        {"gone-poweron", false},   {"orphan-poweron", false}, {"-hb", true},
        {"-poweron", true},        {"notes.txt", true},       {"live-hb", true},
        {"live-poweron", true},
    };
    for (const auto& row : rows) WriteFile(agentDir + "/" + row.name, "x");
    ASSERT_EQ(::symlink(target.c_str(), (agentDir + "/linked-hb").c_str()), 0);
    // "live" holds its heartbeat file locked, as a running host does.
    ClusterFileIO::Init();
    Ref<ClusterFileIO::File> live;
    ASSERT_EQ(ClusterFileIO::GetInstance()->OpenFile(agentDir + "/live-hb",
                                                     ClusterFileIO::kLockFlag | O_RDWR, 0, live),
              0);
    ClusterFileIO::Init();
    HBDatastore::CleanupDir(owner, list);
    for (const auto& row : rows) EXPECT_EQ(Exists(agentDir + "/" + row.name), row.stays) << row.name;
    EXPECT_TRUE(Exists(agentDir + "/linked-hb"));
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_EQ(ReadFile(agentDir + "/live-hb"), "x");  // not emptied under its holder
    EXPECT_EQ(owner.cleanupsDone, 1);
}

// The cleanup lists, checks and removes through the owner's file system: on
// an in-memory datastore, which no disk holds, it removes the departed
// host's files and leaves those of a listed host, those another host holds
// locked, a directory and what lies inside one.
TEST(HeartbeatCleanup, ListsChecksAndRemovesThroughTheOwnersFileSystem) {
    const std::string ds = "/vol/ds1", dir = ds + "/.Nimbara-HA/QEL-fd1";
    Brix::SteppableScheduler clock;
    InMemory::MemoryStorage storage(clock,
                                    {"/vol", ds, ds + "/.Nimbara-HA", dir, dir + "/sub-hb"});
    struct MemoryOwner : FakeOwner {
        Ref<InMemory::HostFiles> files;
        Brix::AgentFileSystem& Files() override { return *files; }
    } owner;
    owner.files = new InMemory::HostFiles(storage, "host-1");
    const struct {
        const char* name;
        bool stays;
    } rows[] = {
        {"host-1-hb", true},  {"host-1-poweron", true}, {"gone-hb", false},
        {"gone-poweron", false}, {"held-hb", true},     {"sub-hb/gone-hb", true},
        {"notes.txt", true},
    };
    for (const auto& row : rows) storage.nodes[dir + "/" + row.name].bytes = "x";
    Ref<InMemory::HostFiles> other(new InMemory::HostFiles(storage, "host-9"));
    Ref<Brix::AgentFileSystem::File> held;
    ASSERT_EQ(other->OpenFile(dir + "/held-hb", Brix::AgentFileSystem::kLockFlag | O_RDWR, 0,
                              held),
              0);
    ClusterHostList list;
    ClusterHostEntry self;
    self.hostId = "host-1";
    self.heartbeatDatastores = {ds};
    list.hosts.push_back(self);
    HBDatastore::CleanupDir(owner, list);
    for (const auto& row : rows)
        EXPECT_EQ(storage.nodes.count(dir + "/" + row.name), row.stays ? 1u : 0u) << row.name;
    EXPECT_TRUE(storage.IsDirectory(dir + "/sub-hb"));
    EXPECT_EQ(owner.cleanupsDone, 1);
}

// A watched host's storage heartbeat on a time-stamp datastore: only a value
// that moves on from one already seen proves life; a file that went missing
// (read as 0) is no proof.
TEST(HeartbeatLiveness, AValueProvesLifeOnlyWhenItMovesOnFromASeenOne) {
    const struct {
        uint64_t last, now;
        bool alive;
    } rows[] = {
        {0, 100, false}, {100, 100, false}, {100, 130, true}, {100, 0, false}, {0, 0, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(HeartbeatValueProvesLife(row.last, row.now), row.alive)
            << row.last << " -> " << row.now;
}

}  // namespace
