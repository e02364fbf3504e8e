// The data files of the cluster objects on a real directory: their layout,
// the reads at start with every way a file can be unusable, failed writes
// and the collapsing of queued stores.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "brix/qel/cluster/datastores/ClusterFileIO.h"
#include "brix/qel/cluster/store/ClusterPersistence.h"
#include "brix/qel/cluster/test/MemoryFileSystem.h"
#include "brix/qel/cluster/test/SmallTmpfs.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using Brix::Cluster::ClusterPersistence;
using Brix::Cluster::QELData;
using Quillet::Ref;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class PersistenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KvxTest::ConfigPath();
        char pattern[] = "/tmp/qel-persist-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = std::string(pattern) + "/";
        queue = new Brix::WorkQueue("IoWorkQueue", 2);
        retryQueue = new Brix::WorkQueue("IoRetryWorkQueue", 1);
        queue->Start(false);
        retryQueue->Start(false);
        persistence = new ClusterPersistence(
            dir, &Brix::Cluster::MakeProcessContextWithFileIO()->Files(), queue,
            retryQueue, 2, [this] { return nowUs.load(); });
    }
    void TearDown() override {
        queue->WaitIdle(5000);
        retryQueue->WaitIdle(5000);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    static Ref<QELData> Compressed(const std::string& text) {
        Ref<QELData> data;
        EXPECT_TRUE(ClusterPersistence::CompressData(text, data));
        return data;
    }

    std::string dir;
    Ref<Brix::WorkQueue> queue, retryQueue;
    std::atomic<int64_t> nowUs{7'000'000};  // the agent's clock
    Ref<ClusterPersistence> persistence;
};

TEST_F(PersistenceTest, CompressedFileIsLengthThenZlibAndReadsBack) {
    const std::string text = "<obj><version>7</version></obj>";
    ASSERT_EQ(persistence->WriteDataToFile("clusterconfig", *Compressed(text)), 0);
    std::string bytes = ReadFile(dir + "clusterconfig");
    ASSERT_GT(bytes.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), text.size());
    EXPECT_EQ(bytes.substr(1, 3), std::string(3, '\0'));
    EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 0x78);  // zlib header
    struct stat st;
    ASSERT_EQ(stat((dir + "clusterconfig").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01600);
    EXPECT_NE(access((dir + "clusterconfig_").c_str(), F_OK), 0);

    bool ok = false;
    int ioError = -1;
    Ref<QELData> data;
    persistence->ReadDataFromFile("clusterconfig", true, ok, ioError, data);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ioError, 0);
    std::string back;
    ASSERT_TRUE(ClusterPersistence::UncompressData(*data, back));
    EXPECT_EQ(back, text);
}

TEST_F(PersistenceTest, HostListIsPlainText) {
    const std::string text = "host-7\n<HostList/>";
    Ref<QELData> data(new QELData(text.data(), text.size(), false, 0));
    ASSERT_EQ(persistence->WriteDataToFile("hostlist", *data), 0);
    EXPECT_EQ(ReadFile(dir + "hostlist"), text);
    bool ok = false;
    int ioError = 0;
    persistence->ReadDataFromFile("hostlist", false, ok, ioError, data);
    ASSERT_TRUE(ok);
    EXPECT_EQ(data->Bytes(), text);
}

// Every way a compressed file can be unusable at start: the object starts
// empty, and only a real I/O error counts as one.
TEST_F(PersistenceTest, LoadFailureTable) {
    Ref<QELData> valid = Compressed("<a/>");
    std::string damaged = std::string("\x04\0\0\0", 4) + valid->Bytes();
    damaged[damaged.size() - 3] ^= 0x55;
    // A whole stream whose text is shorter than the length in front of it.
    std::string overstated = std::string("\x09\0\0\0", 4) + valid->Bytes();
    struct Case {
        const char* label;
        std::function<void(const std::string&)> make;
        bool readOk;
        bool ioError;
        const char* log;
    } cases[] = {
        {"missing", [](const std::string&) {}, false, false, "Open of file"},
        {"empty", [](const std::string& p) { WriteFile(p, ""); }, false, false,
         "Empty persistent store file"},
        {"one byte", [](const std::string& p) { WriteFile(p, "\x04"); }, false, false,
         "Short Read of file"},
        {"three bytes", [](const std::string& p) { WriteFile(p, std::string("\x04\0\0", 3)); },
         false, false, "Short Read of file"},
        {"bad zlib", [&](const std::string& p) { WriteFile(p, damaged); }, true, false,
         "failed to uncompress with error"},
        {"length over text", [&](const std::string& p) { WriteFile(p, overstated); }, true,
         false, "failed to uncompress with error"},
        {"not a file", [](const std::string& p) { mkdir(p.c_str(), 0700); }, false, true,
         "Read of file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = std::string("kv_") + std::to_string(&c - cases);
        c.make(dir + name);
        KvxTest::LogCapture log;
        bool ok = true;
        int ioError = -1;
        Ref<QELData> data;
        persistence->ReadDataFromFile(name, true, ok, ioError, data);
        EXPECT_EQ(ok, c.readOk);
        EXPECT_EQ(ioError != 0, c.ioError) << ioError;
        if (ok) {
            std::string text;
            EXPECT_FALSE(ClusterPersistence::UncompressData(*data, text));
        }
        EXPECT_TRUE(log.Contains(c.log)) << log.Get();
    }
}

TEST_F(PersistenceTest, FailedWriteKeepsThePreviousFile) {
    ASSERT_EQ(persistence->WriteDataToFile("vmmetadata", *Compressed("<old/>")), 0);
    const std::string before = ReadFile(dir + "vmmetadata");
    // The temporary cannot be opened for writing.
    ASSERT_EQ(mkdir((dir + "vmmetadata_").c_str(), 0700), 0);
    KvxTest::LogCapture log;
    EXPECT_NE(persistence->WriteDataToFile("vmmetadata", *Compressed("<new/>")), 0);
    EXPECT_EQ(ReadFile(dir + "vmmetadata"), before);
    EXPECT_NE(persistence->CurrentError(), 0);
    // The failure is timed on the agent's clock, which the datastore work
    // compares it with.
    EXPECT_EQ(persistence->CurrentErrorTime(), 7'000'000u);
    // A later good write clears the recorded failure and keeps its time.
    nowUs = 9'000'000;
    rmdir((dir + "vmmetadata_").c_str());
    EXPECT_EQ(persistence->WriteDataToFile("vmmetadata", *Compressed("<new/>")), 0);
    EXPECT_EQ(persistence->CurrentError(), 0);
    EXPECT_EQ(persistence->CurrentErrorTime(), 0u);
    EXPECT_EQ(persistence->LastErrorTime(), 7'000'000u);
}

// A write that fails part way, here on a file system that is full, leaves
// the previous file and no temporary beside it.
TEST_F(PersistenceTest, AWriteThatRunsOutOfSpaceLeavesNoTemporary) {
    ClusterTest::SmallTmpfs full;
    if (!full.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    Ref<ClusterPersistence> onFull(new ClusterPersistence(
        full.Path(), &Brix::Cluster::MakeProcessContextWithFileIO()->Files(), queue,
        retryQueue, 2, [] { return int64_t{1}; }));
    ASSERT_EQ(onFull->WriteDataToFile("clusterconfig", *Compressed("<old/>")), 0);
    const std::string before = ReadFile(full.Path() + "/clusterconfig");
    ASSERT_TRUE(full.Fill());
    EXPECT_EQ(onFull->WriteDataToFile("clusterconfig", *Compressed("<new/>")), ENOSPC);
    struct stat info;
    EXPECT_NE(lstat((full.Path() + "/clusterconfig_").c_str(), &info), 0);
    EXPECT_EQ(ReadFile(full.Path() + "/clusterconfig"), before);
    ::unlink((full.Path() + "/filler").c_str());
    ::unlink((full.Path() + "/clusterconfig").c_str());
}

// A link in place of the temporary is not followed: the write fails and
// neither what the link names nor the stored file changes.
TEST_F(PersistenceTest, ALinkInPlaceOfTheTemporaryIsNotFollowed) {
    ASSERT_EQ(persistence->WriteDataToFile("clusterconfig", *Compressed("<old/>")), 0);
    const std::string before = ReadFile(dir + "clusterconfig");
    WriteFile(dir + "elsewhere", "kept");
    ASSERT_EQ(symlink((dir + "elsewhere").c_str(), (dir + "clusterconfig_").c_str()), 0);
    EXPECT_EQ(persistence->WriteDataToFile("clusterconfig", *Compressed("<new/>")),
              ELOOP);
    EXPECT_EQ(ReadFile(dir + "elsewhere"), "kept");
    EXPECT_EQ(ReadFile(dir + "clusterconfig"), before);
}

// A rename that fails (here onto a directory that holds a file) is the
// write's result: nothing replaces what the name holds and no temporary
// stays.
// A data file and its temporary held open elsewhere in the agent (through
// the file system's registry, as a datastore's file is) are read and
// replaced all the same, on the real file system and on a host's in-memory
// one: a busy open would read as no file.
TEST_F(PersistenceTest, FilesOpenElsewhereInTheAgentAreReadAndReplaced) {
    Brix::SteppableScheduler clock;
    InMemory::MemoryStorage storage(clock, {"/agent"});
    struct Form {
        const char* label;
        Ref<Brix::AgentFileSystem> files;
        std::string directory;
    } forms[] = {
        {"real", &Brix::Cluster::MakeProcessContextWithFileIO()->Files(), dir},
        {"in memory", new InMemory::HostFiles(storage, "a"), "/agent/"},
    };
    for (Form& form : forms) {
        SCOPED_TRACE(form.label);
        Ref<ClusterPersistence> store(new ClusterPersistence(
            form.directory, form.files, queue, retryQueue, 2, [] { return int64_t{1}; }));
        ASSERT_EQ(store->WriteDataToFile("clusterconfig", *Compressed("<old/>")), 0);
        const std::string path = form.directory + "clusterconfig";
        Ref<Brix::AgentFileSystem::File> held, heldTemporary;
        ASSERT_EQ(form.files->OpenFile(path, O_RDONLY, 0, held), 0);
        ASSERT_EQ(form.files->OpenFile(path + "_", O_WRONLY | O_CREAT, 0600, heldTemporary), 0);
        auto read = [&] {
            bool ok = false;
            int ioError = -1;
            Ref<QELData> data;
            store->ReadDataFromFile("clusterconfig", true, ok, ioError, data);
            std::string text;
            if (!ok) return "not read, ioError " + std::to_string(ioError);
            return ClusterPersistence::UncompressData(*data, text) ? text : "damaged";
        };
        EXPECT_EQ(read(), "<old/>");
        EXPECT_EQ(store->WriteDataToFile("clusterconfig", *Compressed("<new/>")), 0);
        EXPECT_EQ(read(), "<new/>");
        // The registry still holds the paths for their own opens.
        Ref<Brix::AgentFileSystem::File> again;
        EXPECT_EQ(form.files->OpenFile(path, O_RDONLY, 0, again), EBUSY);
        held->Close();
        heldTemporary->Close();
        EXPECT_EQ(form.files->OpenFile(path, O_RDONLY, 0, again), 0);
        again->Close();
    }
}

// A file system whose opens all fail with one error number.
class RefusingOpens final : public Brix::AgentFileSystem, public Quillet::ObjectImpl {
  public:
    explicit RefusingOpens(int32_t error) : _error(error) {}
    int32_t Stat(const std::string&, struct stat&) override { return _error; }
    int32_t Lstat(const std::string&, struct stat&) override { return _error; }
    int32_t Mkdir(const std::string&, uint32_t) override { return _error; }
    int32_t Unlink(const std::string&) override { return _error; }
    int32_t Rename(const std::string&, const std::string&) override { return _error; }
    int32_t OpenFile(const std::string&, int32_t, uint32_t, Ref<File>&) override {
        return _error;
    }
    int32_t ReadDirectory(const std::string&, std::vector<std::string>&) override {
        return _error;
    }

  private:
    const int32_t _error;
};

// Only a missing data file reads as no file; any other failed open, a busy
// one included, is the read's I/O error, which keeps the agent from
// starting empty and storing over what the file holds.
TEST_F(PersistenceTest, AFailedOpenOtherThanAMissingFileIsAnIOError) {
    for (const int32_t error : {ENOENT, EBUSY, EACCES, EIO}) {
        SCOPED_TRACE(std::strerror(error));
        Ref<ClusterPersistence> store(new ClusterPersistence(
            dir, new RefusingOpens(error), queue, retryQueue, 2, [] { return int64_t{1}; }));
        bool ok = true;
        int ioError = -1;
        Ref<QELData> data;
        store->ReadDataFromFile("clusterconfig", true, ok, ioError, data);
        EXPECT_FALSE(ok);
        EXPECT_EQ(ioError, error == ENOENT ? 0 : error);
    }
}

TEST_F(PersistenceTest, AFailedRenameIsTheWritesResult) {
    ASSERT_EQ(mkdir((dir + "clusterconfig").c_str(), 0700), 0);
    WriteFile(dir + "clusterconfig/kept", "x");
    KvxTest::LogCapture log;
    EXPECT_EQ(persistence->WriteDataToFile("clusterconfig", *Compressed("<new/>")), EISDIR);
    EXPECT_EQ(persistence->CurrentError(), EISDIR);
    EXPECT_EQ(ReadFile(dir + "clusterconfig/kept"), "x");
    EXPECT_NE(access((dir + "clusterconfig_").c_str(), F_OK), 0);
    EXPECT_TRUE(log.Contains("Rename " + dir + "clusterconfig_ to " + dir + "clusterconfig failed"))
        << log.Get();
}

// Two stores of one type queued while the store work item is busy on
// another type: only the newer is written.
TEST_F(PersistenceTest, QueuedStoresOfOneTypeCollapse) {
    std::mutex m;
    std::condition_variable cv;
    bool inFirst = false, release = false;
    std::vector<std::pair<uint32_t, int64_t>> written;
    auto done = [&](uint32_t type, int64_t version, int result) {
        std::unique_lock<std::mutex> hold(m);
        EXPECT_EQ(result, 0);
        written.emplace_back(type, version);
        if (type == ClusterPersistence::HostList) {
            inFirst = true;
            cv.notify_all();
            cv.wait(hold, [&] { return release; });
        }
    };
    Ref<QELData> host(new QELData("h\n<x/>", 6, false, 0));
    persistence->StoreDataAsync(ClusterPersistence::HostList, "hostlist", 1, host, done);
    {
        std::unique_lock<std::mutex> hold(m);
        ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(5), [&] { return inFirst; }));
    }
    persistence->StoreDataAsync(ClusterPersistence::ClusterConfig, "clusterconfig", 2,
                                Compressed("<v2/>"), done);
    persistence->StoreDataAsync(ClusterPersistence::ClusterConfig, "clusterconfig", 3,
                                Compressed("<v3/>"), done);
    {
        std::lock_guard<std::mutex> hold(m);
        release = true;
        cv.notify_all();
    }
    ASSERT_TRUE(queue->WaitIdle(5000));
    std::lock_guard<std::mutex> hold(m);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1], std::make_pair(uint32_t(1), int64_t(3)));
    bool ok = false;
    int ioError = 0;
    Ref<QELData> data;
    persistence->ReadDataFromFile("clusterconfig", true, ok, ioError, data);
    std::string text;
    ASSERT_TRUE(ok && ClusterPersistence::UncompressData(*data, text));
    EXPECT_EQ(text, "<v3/>");
}

TEST(PersistenceTypes, TypeToString) {
    KvxTest::ConfigPath();
    EXPECT_EQ(ClusterPersistence::TypeToString(0), "hostlist");
    EXPECT_EQ(ClusterPersistence::TypeToString(1), "cluster-config");
    EXPECT_EQ(ClusterPersistence::TypeToString(2), "vm-metadata");
    EXPECT_EQ(ClusterPersistence::TypeToString(3), "kv-store");
    KvxTest::LogCapture log;
    EXPECT_EQ(ClusterPersistence::TypeToString(4), "");
    EXPECT_TRUE(log.Contains("ClusterPersistence::TypeToString: Bad type 4"));
}

}  // namespace

// Two agents in one process, each with a file system of its own, store under
// the same directory name: each reads back its own objects, and nothing
// reaches the real disk.
TEST(PersistencePerAgent, EachAgentStoresThroughItsOwnFileSystem) {
    KvxTest::ConfigPath();
    const std::string directory = "/qel-persist-per-agent-" + std::to_string(::getpid());
    Brix::SteppableScheduler clock;
    InMemory::MemoryStorage storageA(clock, {directory}), storageB(clock, {directory});
    Ref<Brix::WorkQueue> queue(new Brix::WorkQueue("IoWorkQueue", 1));
    struct Agent {
        Ref<ClusterPersistence> persistence;
        const char* text;
    } agents[] = {
        {new ClusterPersistence(directory, new InMemory::HostFiles(storageA, "a"), queue,
                                queue, 2, [] { return int64_t{1}; }),
         "<a/>"},
        {new ClusterPersistence(directory, new InMemory::HostFiles(storageB, "b"), queue,
                                queue, 2, [] { return int64_t{1}; }),
         "<b/>"},
    };
    for (Agent& agent : agents) {
        Ref<QELData> data;
        ASSERT_TRUE(ClusterPersistence::CompressData(agent.text, data));
        ASSERT_EQ(agent.persistence->WriteDataToFile("clusterconfig", *data), 0);
    }
    for (Agent& agent : agents) {
        bool ok = false;
        int ioError = 0;
        Ref<QELData> data;
        agent.persistence->ReadDataFromFile("clusterconfig", true, ok, ioError, data);
        std::string text;
        ASSERT_TRUE(ok && ClusterPersistence::UncompressData(*data, text)) << agent.text;
        EXPECT_EQ(text, agent.text);
    }
    EXPECT_EQ(storageA.nodes.count(directory + "/clusterconfig_"), 0u);
    EXPECT_NE(access(directory.c_str(), F_OK), 0);
}
