// The cluster file I/O on real files (the registry, the emulated lock flag,
// short reads, directory listings, its registration as the process's file
// system), the host list's address resolution and the cluster file-system
// utilities (lock verification, the volume heartbeat region, also read
// through an in-memory file system).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "bindings/SchemaRegistration.h"
#include "bindings/brix/brix.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/cluster/test/MemoryFileSystem.h"
#include "brix/qel/cluster/test/StorageFixture.h"
#include "brix/qel/common/QelPaths.h"
#include "quillet/system/Writer.h"

namespace {

using namespace Brix::Cluster;
using namespace StorageTest;
using Quillet::Ref;

constexpr int32_t kLockedRw = ClusterFileIO::kLockFlag | O_RDWR;

class FileIO : public StorageDir {
  protected:
    ClusterFileIO& io() { return *ClusterFileIO::GetInstance(); }
};

TEST_F(FileIO, OnePathIsOpenOnceUntilItsFileIsClosed) {
    KvxTest::LogCapture log;
    const std::string path = datastore + "/f";
    Ref<ClusterFileIO::File> first, second;
    // A failed open leaves the path free for the retry that creates it.
    EXPECT_EQ(io().OpenFile(path, O_RDWR, 0, first), ENOENT);
    ASSERT_EQ(io().OpenFile(path, O_RDWR | O_CREAT, 0600, first), 0);
    EXPECT_EQ(io().OpenFile(path, O_RDONLY, 0, second), EBUSY);
    EXPECT_TRUE(log.Contains("ClusterFileIO::OpenFile: " + path + " is already open"));
    EXPECT_FALSE(second);
    // Another text for the same file is another entry.
    EXPECT_EQ(io().OpenFile(datastore + "//f", O_RDONLY, 0, second), 0);
    second = nullptr;
    EXPECT_EQ(first->Close(), 0);
    EXPECT_EQ(first->Close(), 0);
    ASSERT_EQ(io().OpenFile(path, O_RDONLY, 0, second), 0);
    // Dropping the last reference closes and frees the path.
    second = nullptr;
    EXPECT_EQ(io().OpenFile(path, O_RDONLY, 0, second), 0);
}

TEST_F(FileIO, ReadsStopAtEndOfFileAndWritesOfNothingSucceed) {
    const std::string path = datastore + "/f";
    WriteFile(path, "abc");
    Ref<ClusterFileIO::File> file;
    ASSERT_EQ(io().OpenFile(path, O_RDWR, 0, file), 0);
    char buffer[16];
    int32_t count = -1;
    EXPECT_EQ(file->Read(buffer, sizeof buffer, count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(file->Read(buffer, sizeof buffer, count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(file->Write(buffer, 0), 0);
    EXPECT_EQ(file->Seek(1, SEEK_SET), 0);
    EXPECT_EQ(file->Write("Z", 1), 0);
    EXPECT_EQ(file->Sync(), 0);
    struct stat info;
    EXPECT_EQ(file->Stat(info), 0);
    EXPECT_EQ(info.st_size, 3);
    EXPECT_EQ(ReadFile(path), "aZc");
    // Writing to a read-only descriptor answers the system's error.
    Ref<ClusterFileIO::File> readOnly;
    file = nullptr;
    ASSERT_EQ(io().OpenFile(path, O_RDONLY, 0, readOnly), 0);
    EXPECT_EQ(readOnly->Write("x", 1), EBADF);
}

TEST_F(FileIO, PathOperationsAnswerErrnoValues) {
    struct stat info;
    const struct {
        const char* what;
        int32_t result;
        int32_t expected;
    } rows[] = {
        {"stat of a missing file", io().Stat(datastore + "/none", info), ENOENT},
        {"mkdir", io().Mkdir(datastore + "/d", 0700), 0},
        {"mkdir again", io().Mkdir(datastore + "/d", 0700), EEXIST},
        {"unlink of a missing file", io().Unlink(datastore + "/none"), ENOENT},
        {"rename of a missing file", io().Rename(datastore + "/none", datastore + "/x"),
         ENOENT},
        {"rename", io().Rename(datastore + "/d", datastore + "/e"), 0},
        {"stat", io().Stat(datastore + "/e", info), 0},
        {"stat through a dangling link", (::symlink("none", (datastore + "/link").c_str()),
                                          io().Stat(datastore + "/link", info)),
         ENOENT},
        {"lstat of the link itself", io().Lstat(datastore + "/link", info), 0},
    };
    for (const auto& row : rows) EXPECT_EQ(row.result, row.expected) << row.what;
}

// A directory's names, sorted and without "." and "..", whatever their kind;
// a failed listing leaves the names it was handed.
TEST_F(FileIO, ReadDirectoryListsNamesOrAnswersTheErrno) {
    const std::string dir = datastore + "/listed";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    for (const char* name : {"b-hb", "a-poweron", ".hidden"}) WriteFile(dir + "/" + name, "x");
    ASSERT_EQ(::mkdir((dir + "/c").c_str(), 0700), 0);
    WriteFile(dir + "/c/inner", "x");
    ASSERT_EQ(::symlink("nowhere", (dir + "/d-link").c_str()), 0);
    ASSERT_EQ(::mkdir((datastore + "/empty").c_str(), 0700), 0);
    const struct {
        std::string path;
        int32_t expected;
        std::vector<std::string> names;
    } rows[] = {
        {dir, 0, {".hidden", "a-poweron", "b-hb", "c", "d-link"}},
        {datastore + "/empty", 0, {}},
        {datastore + "/none", ENOENT, {"before"}},
        {dir + "/b-hb", ENOTDIR, {"before"}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> names{"before"};
        EXPECT_EQ(io().ReadDirectory(row.path, names), row.expected) << row.path;
        EXPECT_EQ(names, row.names) << row.path;
    }
}

// Init makes the new instance the process's file system: a context made
// after it holds that instance and its registry, and keeps it when a later
// Init makes another (as another host's).
TEST_F(FileIO, InitRegistersTheInstanceAsTheProcessFileSystem) {
    const Ref<Brix::AgentContext> context = Brix::MakeProcessAgentContext();
    EXPECT_EQ(&context->Files(), ClusterFileIO::GetInstance());
    const std::string path = datastore + "/once";
    Ref<ClusterFileIO::File> first, second;
    ASSERT_EQ(context->Files().OpenFile(path, O_RDWR | O_CREAT, 0600, first), 0);
    EXPECT_EQ(io().OpenFile(path, O_RDWR, 0, second), EBUSY);
    ClusterFileIO::Init();
    EXPECT_EQ(Brix::ProcessFileSystem().GetPtr(), ClusterFileIO::GetInstance());
    EXPECT_EQ(context->Files().OpenFile(path, O_RDWR, 0, second), EBUSY);
    Ref<ClusterFileIO::File> third;
    EXPECT_EQ(io().OpenFile(path, O_RDWR, 0, third), 0);
}

// The lock flag is held by the open file: another holder (here a second
// instance, as another host would be) is refused with EBUSY, an open without
// the flag is not, and closing frees the lock.
TEST_F(FileIO, LockFlagLocksAgainstOtherHolders) {
    const std::string path = datastore + "/locked";
    WriteFile(path, "");
    Ref<ClusterFileIO::File> ours, theirs, plain;
    ASSERT_EQ(io().OpenFile(path, kLockedRw, 0, ours), 0);
    ClusterFileIO::Init();  // the old instance lives on through ours
    EXPECT_EQ(io().OpenFile(path, kLockedRw, 0, theirs), EBUSY);
    EXPECT_FALSE(theirs);
    EXPECT_EQ(io().OpenFile(path, O_RDONLY, 0, plain), 0);
    plain = nullptr;
    ours = nullptr;
    EXPECT_EQ(io().OpenFile(path, kLockedRw, 0, theirs), 0);
}

// Another process holding a file's lock, as another host does, until the
// holder is dropped.
class LockHolder {
  public:
    explicit LockHolder(const std::string& path) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) ADD_FAILURE() << "pipe";
        _pid = ::fork();
        if (_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDWR);
            char byte = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(release[0], &byte, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        _release = release[1];
        char byte = 0;
        held = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() {
        ::close(_release);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }
    bool held = false;

  private:
    pid_t _pid = -1;
    int _release = -1;
};

// A truncating open with the lock flag empties the file only once the lock
// is its own: refused by another holder, the file keeps every byte.
TEST_F(FileIO, ATruncatingLockedOpenLeavesAFileLockedElsewhereWhole) {
    const std::string path = datastore + "/poweron";
    for (const int32_t flags : {kLockedRw | O_TRUNC, kLockedRw | O_TRUNC | O_CREAT}) {
        SCOPED_TRACE(flags);
        WriteFile(path, "version 7 and its VMs");
        Ref<ClusterFileIO::File> file;
        {
            LockHolder other(path);
            ASSERT_TRUE(other.held);
            EXPECT_EQ(io().OpenFile(path, flags, 0600, file), EBUSY);
            EXPECT_EQ(ReadFile(path), "version 7 and its VMs");
        }
        ASSERT_EQ(io().OpenFile(path, flags, 0600, file), 0);
        EXPECT_EQ(ReadFile(path), "");
        file = nullptr;
    }
}

TEST_F(FileIO, SharedFilesAreNotOpenedThroughSymbolicLinks) {
    const std::string target = root + "/outside";
    WriteFile(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), (datastore + "/link").c_str()), 0);
    Ref<ClusterFileIO::File> file;
    EXPECT_EQ(io().OpenFile(datastore + "/link", kLockedRw, 0, file), ELOOP);
    EXPECT_EQ(io().OpenFile(datastore + "/link", kLockedRw | O_CREAT | O_TRUNC, 0666, file),
              ELOOP);
    EXPECT_EQ(io().OpenFile(datastore + "/link", O_WRONLY | O_CREAT | O_TRUNC, 0600, file), ELOOP);
    EXPECT_EQ(ReadFile(target), "keep");
    // The unlocked read of a path the agent did not create follows it.
    EXPECT_EQ(io().OpenFile(datastore + "/link", O_RDONLY, 0, file), 0);
}

// ------------------------------------------------------------- host list

class HostListResolution : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
    }
    static void AddHost(Brix::HostList& list, const std::string& id,
                        std::vector<std::string> addresses, const std::string& thumbprint) {
        Ref<Brix::HostInfo> info(new Brix::HostInfo());
        info->hostId = id;
        info->hostName = id + ".example";
        info->sslThumbprint = thumbprint;
        for (auto& address : addresses) info->GetIpAddress()->elements.push_back(address);
        info->GetHeartbeatDatastore()->elements.push_back("/tarvo/volumes/" + id);
        list.GetHost()->elements.push_back(info);
    }
    static std::string Printed(const ClusterHostList& list) {
        Ref<Quillet::StringWriterImpl> writer(new Quillet::StringWriterImpl);
        list.Print(*writer, "> ");
        return writer->GetString();
    }
};

TEST_F(HostListResolution, OnlyNumericAddressesResolveAndHostsWithoutOneAreLeftOut) {
    KvxTest::LogCapture log;
    Ref<Brix::HostList> list(new Brix::HostList());
    list->version = 7;
    list->faultDomainId = "fd";
    AddHost(*list, "v4", {"127.0.0.1", "bogus", "127.0.0.2"}, "t-v4");
    AddHost(*list, "v6", {"::1"}, "t-v6");
    AddHost(*list, "name", {"localhost"}, "t-name");
    AddHost(*list, "dup", {"127.0.0.3"}, "t-dup-1");
    AddHost(*list, "dup", {"127.0.0.4"}, "t-dup-2");
    HostListRef out = MakeClusterHostList(*list);
    ASSERT_EQ(out->hosts.size(), 3u);
    const ClusterHostEntry* v4 = out->Find("v4");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    ASSERT_EQ(v4->resolved.size(), 2u);
    EXPECT_EQ(v4->resolved[0].address.ss_family, AF_INET);
    EXPECT_EQ(v4->resolved[0].length, sizeof(sockaddr_in));
    EXPECT_EQ(v4->heartbeatDatastores, (std::vector<std::string>{"/tarvo/volumes/v4"}));
    ASSERT_TRUE(out->Find("v6"));
    EXPECT_EQ(out->Find("v6")->resolved.at(0).address.ss_family, AF_INET6);
    EXPECT_FALSE(out->HasHost("name"));
    ASSERT_TRUE(out->Find("dup"));
    EXPECT_EQ(out->Find("dup")->addresses, (std::vector<std::string>{"127.0.0.4"}));
    EXPECT_EQ(out->thumbprints,
              (std::set<std::string>{"t-v4", "t-v6", "t-name", "t-dup-1", "t-dup-2"}));
    EXPECT_TRUE(out->HasThumbprint("t-name"));  // a left-out host is still trusted
    EXPECT_TRUE(log.Contains("getaddrinfo failed: "));
    EXPECT_TRUE(log.Contains("Skipping host name - couldn't lookup ip addresses"));
    EXPECT_EQ(Printed(*out),
              "> ClusterHostList:\n"
              ">    Version=7 FaultDomainId=fd\n"
              ">    hostId=v4 hostName=v4.example @ 127.0.0.1 127.0.0.2\n"
              ">    hostId=v6 hostName=v6.example @ ::1\n"
              ">    hostId=dup hostName=dup.example @ 127.0.0.4\n");
}

TEST_F(HostListResolution, AListWithoutHostsPrintsItsHeaderOnly) {
    Ref<Brix::HostList> list(new Brix::HostList());
    list->version = 3;
    list->faultDomainId = "x";
    HostListRef out = MakeClusterHostList(*list);
    EXPECT_TRUE(out->hosts.empty());
    EXPECT_EQ(Printed(*out), "> ClusterHostList:\n>    Version=3 FaultDomainId=x\n");
}

// ------------------------------------------------------- file-system utils

// The library state is process-wide and is never unloaded, so the order of
// these steps is one test: not ready, then simulator mode's direct read.
class Tarvo : public StorageDir {
  protected:
    using Slots = std::vector<std::tuple<uint32_t, uint32_t, uint64_t, std::string>>;
    // A volume device's bytes: the header at 1 MiB and slots (magic, time
    // stamp, counter, MAC) in the heartbeat region after the data offset.
    static std::string VolumeBytes(uint32_t magic, uint32_t dataOffset, const Slots& slots) {
        std::string bytes(dataOffset + (4 << 20), '\0');
        std::memcpy(&bytes[1 << 20], &magic, 4);
        std::memcpy(&bytes[(1 << 20) + 122], &dataOffset, 4);
        uint32_t index = 0;
        for (const auto& [slotMagic, stamp, counter, mac] : slots) {
            char* slot = &bytes[dataOffset + (3 << 20) + 512 * index++];
            std::memcpy(slot, &slotMagic, 4);
            std::memcpy(slot + 20, &counter, 8);
            std::memcpy(slot + 28, &stamp, 4);
            unsigned octets[6];
            std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &octets[0], &octets[1], &octets[2],
                        &octets[3], &octets[4], &octets[5]);
            for (int i = 0; i < 6; ++i) slot[28 + 10 + i] = static_cast<char>(octets[i]);
        }
        return bytes;
    }
    void WriteVolume(const std::string& path, uint32_t magic, uint32_t dataOffset,
                     const Slots& slots) {
        WriteFile(path, VolumeBytes(magic, dataOffset, slots));
    }
};

TEST_F(Tarvo, NothingWorksBeforeTheLoadThenTheVolumeRegionIsRead) {
    TarvoUtils::Init();
    TarvoUtils& tarvo = *TarvoUtils::GetInstance();
    const std::string lockPath = datastore + "/hb";
    WriteFile(lockPath, "");
    Ref<ClusterFileIO::File> file;
    ASSERT_EQ(ClusterFileIO::GetInstance()->OpenFile(lockPath, kLockedRw, 0, file), 0);
    TarvoUtils::HostCounters changed;
    HostUuid uuid;
    std::string mac;
    EXPECT_EQ(tarvo.GetHostUUID(uuid), ENOENT);
    EXPECT_EQ(tarvo.GetMacAddr(uuid, mac), ENOENT);
    EXPECT_EQ(tarvo.VerifyFileLock(*file), ENOENT);
    EXPECT_EQ(tarvo.GetActiveHosts(datastore, datastore + "/dev", {{"a", 1}}, changed), ENOENT);

    QelSimulatorMode = true;
    TarvoUtils::SetProductSource([](std::string& v, std::string& b) { v = "7.0"; b = "1"; return true; });
    tarvo.LoadLibrary();
    QelSimulatorMode = false;
    EXPECT_EQ(tarvo.GetHostUUID(uuid), ENOENT);  // no library in simulator mode

    // The lock verification writes back what it read; an empty file gets
    // one byte.
    EXPECT_EQ(tarvo.VerifyFileLock(*file), 0);
    EXPECT_EQ(ReadFile(lockPath), std::string(1, '\0'));
    WriteFile(lockPath, "Q");
    EXPECT_EQ(tarvo.VerifyFileLock(*file), 0);
    EXPECT_EQ(ReadFile(lockPath), "Q");

    const std::string device = datastore + "/dev";
    WriteVolume(device, TarvoUtils::kVolumeMagic, 4096,
                {{0xABCDEF02, 5, 90, "00:00:00:00:00:0a"},
                 {0xABCDEF04, 6, 20, "00:00:00:00:00:0a"},  // newer stamp, lower counter
                 {0xABCDEF02, 1, 7, "00:00:00:00:00:0b"},   // unchanged
                 {0xABCDEF01, 1, 8, "00:00:00:00:00:0c"},   // not a slot in use
                 {0xABCDEF02, 1, 9, "00:00:00:00:00:0d"}});  // not watched
    const TarvoUtils::HostCounters watched = {{"00:00:00:00:00:0a", 1},
                                              {"00:00:00:00:00:0b", 7},
                                              {"00:00:00:00:00:0c", 1}};
    changed = {{"kept", 3}};
    EXPECT_EQ(tarvo.GetActiveHosts(datastore, device, watched, changed), 0);
    EXPECT_EQ(changed, (TarvoUtils::HostCounters{{"00:00:00:00:00:0a", 20}, {"kept", 3}}));

    // A header that is not a volume's yields no changes and no error.
    KvxTest::LogCapture log;
    WriteVolume(device, 0x12345678, 4096, {{0xABCDEF02, 5, 90, "00:00:00:00:00:0a"}});
    changed.clear();
    EXPECT_EQ(tarvo.GetActiveHosts(datastore, device, watched, changed), 0);
    EXPECT_TRUE(changed.empty());
    EXPECT_TRUE(log.Contains("Bad magic number in logical volume header for " + device));
    EXPECT_TRUE(log.Contains("Failed to compute volume data offset for " + device));
    EXPECT_EQ(tarvo.GetActiveHosts(datastore, datastore + "/none", watched, changed), ENOENT);

    // Made with a context, it reads the device through the context's files.
    Brix::SteppableScheduler clock;
    InMemory::MemoryStorage storage(clock, {"/vol"});
    storage.nodes["/vol/dev"].bytes =
        VolumeBytes(TarvoUtils::kVolumeMagic, 8192, {{0xABCDEF02, 5, 90, "00:00:00:00:00:0a"}});
    TarvoUtils::Init(new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); },
                                            new InMemory::HostFiles(storage, "host-1")));
    // An instance made later (another agent's) is ready only after a load
    // of its own.
    changed.clear();
    EXPECT_EQ(TarvoUtils::GetInstance()->GetActiveHosts("/vol", "/vol/dev", watched, changed),
              ENOENT);
    EXPECT_EQ(TarvoUtils::GetInstance()->VerifyFileLock(*file), ENOENT);
    QelSimulatorMode = true;
    TarvoUtils::GetInstance()->LoadLibrary();
    QelSimulatorMode = false;
    EXPECT_EQ(TarvoUtils::GetInstance()->GetActiveHosts("/vol", "/vol/dev", watched, changed), 0);
    EXPECT_EQ(changed, (TarvoUtils::HostCounters{{"00:00:00:00:00:0a", 90}}));
    TarvoUtils::Init();  // the storage goes with this test
}

}  // namespace
