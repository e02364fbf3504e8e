#pragma once
// A scratch datastore directory and an owner for the shared-storage objects
// whose datastore I/O queue the test drains by hand.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/datastores/ClusterFileIO.h"
#include "brix/qel/cluster/datastores/HBDatastore.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/common/AgentContext.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

namespace StorageTest {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool Exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// Calls visit with the 856-byte entry and the VM path of every protected
// record of a protected-list file, read from its bytes.
inline void ForEachProtectedRecord(
    const std::string& filePath,
    const std::function<void(const char* entry, const std::string& vmPath)>& visit) {
    const std::string bytes = ReadFile(filePath);
    if (bytes.size() < 1024) return;
    uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 20, 4);
    for (uint64_t i = 0; i < count && (i + 2) * 1024 <= bytes.size(); ++i) {
        const char* record = bytes.data() + (i + 1) * 1024;
        if (record[8] != 1) continue;
        uint32_t length = 0;
        std::memcpy(&length, record + 16 + 196, 4);
        visit(record + 16, std::string(record + 16 + 200, std::min<uint32_t>(length, 512)));
    }
}

// The VM paths a protected-list file names.
inline std::set<std::string> ProtectedInFile(const std::string& filePath) {
    std::set<std::string> out;
    ForEachProtectedRecord(filePath, [&](const char*, const std::string& vm) { out.insert(vm); });
    return out;
}

// The suspend-to-memory marks of the protected VMs in a protected-list
// file: VM path -> (start time, preferred host; each empty when unset).
struct StmMarks {
    std::optional<int64_t> startTimeUSecs;
    std::string preferredHostId;
    bool operator==(const StmMarks&) const = default;
};
inline std::map<std::string, StmMarks> StmMarksInFile(const std::string& filePath) {
    std::map<std::string, StmMarks> out;
    ForEachProtectedRecord(filePath, [&](const char* entry, const std::string& vm) {
        StmMarks& marks = out[vm];
        if (entry[48]) {
            int64_t start = 0;
            std::memcpy(&start, entry + 56, 8);
            marks.startTimeUSecs = start;
        }
        uint32_t length = 0;
        std::memcpy(&length, entry + 64, 4);
        marks.preferredHostId.assign(entry + 68, std::min<uint32_t>(length, 128));
    });
    return out;
}

// The process's file system, but a write to the file whose path ends in
// suffix, starting at offset failAt, answers error and writes nothing, as a
// failing device would. changed, when set, runs after every open and
// removal, as another writer of the device would.
class FailingWrites final : public Brix::AgentFileSystem, public Quillet::ObjectImpl {
  public:
    std::string suffix;
    int64_t failAt = -1;  // none
    int32_t error = EIO;
    std::function<void()> changed;

    int32_t Stat(const std::string& path, struct stat& out) override {
        return Real().Stat(path, out);
    }
    int32_t Lstat(const std::string& path, struct stat& out) override {
        return Real().Lstat(path, out);
    }
    int32_t Mkdir(const std::string& path, uint32_t mode) override {
        return Real().Mkdir(path, mode);
    }
    int32_t Unlink(const std::string& path) override {
        const int32_t error = Real().Unlink(path);
        if (changed) changed();
        return error;
    }
    int32_t Rename(const std::string& from, const std::string& to) override {
        return Real().Rename(from, to);
    }
    int32_t ReadDirectory(const std::string& path, std::vector<std::string>& names) override {
        return Real().ReadDirectory(path, names);
    }
    int32_t OpenFile(const std::string& path, int32_t flags, uint32_t mode,
                     Quillet::Ref<File>& out) override {
        Quillet::Ref<File> opened;
        const int32_t error = Real().OpenFile(path, flags, mode, opened);
        if (changed) changed();
        if (error) return error;
        const bool failing = path.size() >= suffix.size() &&
                             path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
        out = failing ? Quillet::Ref<File>(new FailingFile(this, opened)) : opened;
        return 0;
    }

  private:
    static Brix::AgentFileSystem& Real() { return *Brix::ProcessFileSystem(); }

    class FailingFile final : public File, public Quillet::ObjectImpl {
      public:
        FailingFile(FailingWrites* files, Quillet::Ref<File> file)
            : _files(files), _file(std::move(file)) {}
        int32_t Seek(uint32_t offset, int32_t whence) override {
            const int32_t error = _file->Seek(offset, whence);
            if (!error && whence == SEEK_SET) _offset = offset;
            return error;
        }
        int32_t Sync() override { return _file->Sync(); }
        int32_t Stat(struct stat& out) override { return _file->Stat(out); }
        int32_t Read(void* buffer, int32_t length, int32_t& bytesRead) override {
            const int32_t error = _file->Read(buffer, length, bytesRead);
            if (!error) _offset += bytesRead;
            return error;
        }
        int32_t Write(const void* buffer, int32_t length) override {
            if (_files->failAt >= 0 && _offset == _files->failAt) return _files->error;
            const int32_t error = _file->Write(buffer, length);
            if (!error) _offset += length;
            return error;
        }
        int32_t Close() override { return _file->Close(); }
        void CloseLater() override { _file->CloseLater(); }
        const std::string& Path() const override { return _file->Path(); }

      private:
        const Quillet::Ref<FailingWrites> _files;
        const Quillet::Ref<File> _file;
        int64_t _offset = 0;
    };
};

class FakeOwner : public Brix::Cluster::HBDatastore::Owner {
  public:
    // The file system the datastores use (the process's when unset).
    Brix::AgentFileSystem* files = nullptr;
    Brix::AgentFileSystem& Files() override { return files ? *files : Owner::Files(); }
    std::string faultDomainId = "fd1";
    bool isolated = false;
    std::set<std::string> vms;
    uint64_t version = 1;
    std::vector<std::function<void()>> queued;
    std::vector<bool> onErrorQueue;
    int cleanupsDone = 0;

    int32_t GetQelDirectory(const std::string& datastore, std::string& out) override {
        return Brix::Cluster::BuildAgentDirectory(datastore, faultDomainId, out);
    }
    int32_t CheckQelDirectory(const std::string& datastore, bool create,
                              std::string& out) override {
        return Brix::Cluster::VerifyAgentDirectory(datastore, faultDomainId, create, out, Files());
    }
    void ScheduleDatastoreIO(bool errorQueue, std::function<void()> item) override {
        queued.push_back(std::move(item));
        onErrorQueue.push_back(errorQueue);
    }
    bool GetPowerOnList(uint64_t lastVersion, bool& isolatedOut, std::set<std::string>& vmsOut,
                        uint64_t& versionOut) override {
        if (lastVersion == version) return false;
        isolatedOut = isolated;
        vmsOut = vms;
        versionOut = version;
        return true;
    }
    void HbCleanupDone() override { ++cleanupsDone; }
    // The distributed-storage kind each agent-directory look-up was given.
    std::vector<uint32_t> dirKinds;
    int32_t CheckAgentDirectory(const std::string& datastore, bool create, std::string& out,
                                uint32_t draloDsType) override {
        dirKinds.push_back(draloDsType);
        return CheckQelDirectory(datastore, create, out);
    }
    // A steppable clock once a test sets it, the system's until then.
    std::optional<int64_t> clock;
    int64_t NowUs() override {
        return clock ? *clock : Quillet::System::GetMonotonicTimeUs();
    }
    // Runs what is queued, and what that queues, in order.
    size_t Drain() {
        size_t ran = 0;
        while (!queued.empty()) {
            auto item = std::move(queued.front());
            queued.erase(queued.begin());
            onErrorQueue.erase(onErrorQueue.begin());
            item();
            ++ran;
        }
        return ran;
    }
};

// The cluster manager's side of a datastore's checks, as host-1: it keeps
// the lock states it is told.
class LockStateOwner : public Brix::Cluster::ClusterDatastore::HbCheckOwner {
  public:
    std::string LocalHostId() override { return "host-1"; }
    int64_t LivenessNowUs() override { return 0; }
    void PowerOnListRead(const Quillet::Ref<Brix::Cluster::ClusterSlave>&,
                         const Brix::Cluster::PowerOnListRecord&) override {}
    void DatastoreLockState(const std::string&, uint32_t state, const std::set<std::string>&,
                            const std::set<std::string>&) override {
        states.push_back(state);
    }
    std::vector<uint32_t> states;
};

// The cluster manager's side of a master's heartbeat reads, as "master":
// a clock that moves on every liveness update, and the power-on lists read.
class FakeCheckOwner : public Brix::Cluster::ClusterDatastore::HbCheckOwner {
  public:
    std::string LocalHostId() override { return "master"; }
    int64_t LivenessNowUs() override { return ++clock; }
    void PowerOnListRead(const Quillet::Ref<Brix::Cluster::ClusterSlave>&,
                         const Brix::Cluster::PowerOnListRecord& record) override {
        lists.push_back(record);
    }
    int64_t clock = 1000;
    std::vector<Brix::Cluster::PowerOnListRecord> lists;
};

class StorageDir : public ::testing::Test {
  protected:
    void SetUp() override {
        KvxTest::ConfigPath();
        Brix::Cluster::GetClusterLogger()->SetLevel(Quillet::Service::Level::Trivia);
        char pattern[] = "/tmp/qel-storage-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        datastore = root + "/ds1";
        ASSERT_EQ(::mkdir(datastore.c_str(), 0755), 0);
        agentDir = datastore + "/.Nimbara-HA/QEL-fd1";
        Brix::Cluster::ClusterFileIO::Init();
    }
    void TearDown() override {
        owner.Drain();
        std::system(("rm -rf '" + root + "'").c_str());
    }
    void MakeAgentDir() {
        std::string out;
        ASSERT_EQ(Brix::Cluster::VerifyAgentDirectory(datastore, "fd1", true, out), 0);
    }

    std::string root, datastore, agentDir;
    FakeOwner owner;
};

}  // namespace StorageTest
