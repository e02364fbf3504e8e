#pragma once
// An in-memory file system for tests: one storage of directories and files
// that each host sees through its own view (its own open-path registry and
// lock holder name); modification times are seconds of a clock's UTC. No
// links: Lstat is Stat.
//
// A full storage (full) fails with ENOSPC every write that needs a block
// the file does not have: one 4 KiB block at a time is a file's own once
// written, until an open that truncates it gives its blocks up; a write
// within them still goes. A storage fault fails (EIO) or hangs the I/O of
// one host's view or of every view: a hung call waits until the fault ends or its view is
// abandoned (its agent ended), through its view's scheduler when it has one
// (a simulated scheduler parks the run that made the call), else blocking
// its thread. Where the storage says a call may not wait (by default on the
// thread that made the storage, which must not wait for itself) it fails
// and is counted. No fault strikes the storage's own disks (ownDisks).

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace InMemory {

// The shared storage: paths to directories and files, a file's bytes, its
// modification time (seconds of the clock's UTC) and the host holding its
// lock.
class MemoryStorage {
  public:
    using UtcClock = std::function<int64_t()>;

    // Made with the directories named, each after its parent.
    MemoryStorage(UtcClock utcUs, const std::vector<std::string>& directories)
        : utcUs(std::move(utcUs)) {
        for (const std::string& path : directories) nodes[path] = Directory();
    }
    MemoryStorage(Brix::SteppableScheduler& clock, const std::vector<std::string>& directories)
        : MemoryStorage([&clock] { return clock.UtcUs(); }, directories) {}
    struct Node {
        bool directory = false;
        std::string bytes;
        int64_t mtime = 0;
        std::string lockedBy;
        size_t allocated = 0;  // bytes of the blocks it holds
    };
    static constexpr size_t kBlock = 4096;
    static Node Directory() {
        Node node;
        node.directory = true;
        return node;
    }
    static std::string Parent(const std::string& path) {
        return path.substr(0, path.rfind('/'));
    }
    bool IsDirectory(const std::string& path) {
        auto found = nodes.find(path);
        return found != nodes.end() && found->second.directory;
    }
    int64_t NowSeconds() { return utcUs() / 1'000'000; }
    // The modification time of the file whose path ends in suffix (0 when
    // there is none).
    int64_t MtimeOf(const std::string& suffix) {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& [path, node] : nodes)
            if (path.size() >= suffix.size() &&
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                return node.mtime;
        return 0;
    }

    enum class Fault { None, Fail, Hang };
    // For one host's view, or with an empty host for every view.
    void SetFault(const std::string& host, Fault fault) {
        std::lock_guard<std::mutex> hold(lock);
        faults[host] = fault;
        WakeLocked();
    }
    // Every waiting call looks at the faults again; those a hang still
    // holds count themselves again as they wait on.
    void WakeLocked() {
        ++generation;
        waiting.clear();
        changed.notify_all();
    }
    // Calls of the host's view that a fault has failed so far.
    int Failed(const std::string& host) {
        std::lock_guard<std::mutex> hold(lock);
        auto found = failed.find(host);
        return found == failed.end() ? 0 : found->second;
    }
    // Calls of the host's view waiting in a hang now.
    int Waiting(const std::string& host) {
        std::lock_guard<std::mutex> hold(lock);
        auto found = waiting.find(host);
        return found == waiting.end() ? 0 : found->second;
    }
    Fault FaultOfLocked(const std::string& host) {
        auto mine = faults.find(host);
        Fault fault = mine == faults.end() ? Fault::None : mine->second;
        auto every = faults.find(std::string());
        if (every != faults.end() && every->second > fault) fault = every->second;
        return fault;
    }

    // Whether the path is under one of ownDisks, which no fault strikes:
    // what each host keeps on a disk of its own rather than on the share.
    bool OnOwnDisk(const std::string& path) const {
        for (const std::string& disk : ownDisks)
            if (path.compare(0, disk.size(), disk) == 0 &&
                (path.size() == disk.size() || path[disk.size()] == '/'))
                return true;
        return false;
    }

    const UtcClock utcUs;
    std::vector<std::string> ownDisks;
    bool full = false;  // under lock; the own disks never are
    std::mutex lock;
    std::map<std::string, Node> nodes;
    std::map<std::string, Fault> faults;
    std::map<std::string, int> waiting;
    uint64_t generation = 0;
    std::condition_variable changed;
    const std::thread::id maker = std::this_thread::get_id();
    // Whether a call that meets a hang may wait for its end where it is.
    std::function<bool()> mayWait = [maker = maker] { return std::this_thread::get_id() != maker; };
    int hungOnMaker = 0;  // calls a hang failed where they could not wait
    std::map<std::string, int> failed;  // by host; an ended agent's calls not counted
    // The paths of the files named watchedName (none when empty) whose
    // reads a fault failed, oldest first; their reader takes them.
    std::string watchedName;
    std::vector<std::string> failedReads;  // under lock
    void NoteFailedLocked(const std::string& path, bool reading) {
        if (!reading || watchedName.empty()) return;
        const size_t slash = path.rfind('/');
        if (path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                         watchedName) == 0)
            failedReads.push_back(path);
    }
};

// One host's view of the storage: its own registry of open paths (which an
// open with kNoRegistryFlag passes by) and its own lock holder name. Its
// hung calls wait through waits (its agent's scheduler) when given, until
// it is abandoned. Its open files keep it.
class HostFiles final : public Brix::AgentFileSystem, public Quillet::ObjectImpl {
  public:
    // storage outlives the view.
    HostFiles(MemoryStorage& storage, std::string host, KvxScheduler* waits = nullptr)
        : _storage(storage), _host(std::move(host)), _waits(waits) {}
    // The view keeps storage, so that what holds it may outlive the storage's
    // maker; once abandoned, no call reaches the storage's clock or waits.
    HostFiles(std::shared_ptr<MemoryStorage> storage, std::string host,
              KvxScheduler* waits = nullptr)
        : _kept(std::move(storage)), _storage(*_kept), _host(std::move(host)), _waits(waits) {}

    // Its agent ended: calls waiting in a hang, and every later call, fail,
    // and the locks it holds go, as the kernel closes an ended process's
    // files and a host that lost its power holds no lock once its lease
    // lapses. Its files kept open release nothing later: the path may be
    // locked by then by the host's next agent.
    void Abandon() {
        std::lock_guard<std::mutex> hold(_storage.lock);
        _abandoned = true;
        for (const std::string& path : _locks) {
            auto found = _storage.nodes.find(path);
            if (found != _storage.nodes.end() && found->second.lockedBy == _host)
                found->second.lockedBy.clear();
        }
        _locks.clear();
        _storage.WakeLocked();
    }

    int32_t Stat(const std::string& path, struct stat& out) override { return Lstat(path, out); }
    int32_t Lstat(const std::string& path, struct stat& out) override {
        std::unique_lock<std::mutex> hold(_storage.lock);
        if (int32_t error = Gate(hold, path)) return error;
        auto found = _storage.nodes.find(path);
        if (found == _storage.nodes.end()) return ENOENT;
        Fill(found->second, out);
        return 0;
    }
    int32_t Mkdir(const std::string& path, uint32_t) override {
        std::unique_lock<std::mutex> hold(_storage.lock);
        if (int32_t error = Gate(hold, path)) return error;
        if (_storage.nodes.count(path)) return EEXIST;
        if (!_storage.IsDirectory(MemoryStorage::Parent(path))) return ENOENT;
        _storage.nodes[path] = MemoryStorage::Directory();
        return 0;
    }
    int32_t Unlink(const std::string& path) override {
        std::unique_lock<std::mutex> hold(_storage.lock);
        if (int32_t error = Gate(hold, path)) return error;
        auto found = _storage.nodes.find(path);
        if (found == _storage.nodes.end()) return ENOENT;
        if (found->second.directory) return EISDIR;
        _storage.nodes.erase(found);
        return 0;
    }
    int32_t Rename(const std::string& from, const std::string& to) override {
        std::unique_lock<std::mutex> hold(_storage.lock);
        if (int32_t error = Gate(hold, from)) return error;
        auto found = _storage.nodes.find(from);
        if (found == _storage.nodes.end()) return ENOENT;
        MemoryStorage::Node node = found->second;
        _storage.nodes.erase(found);
        _storage.nodes[to] = node;
        return 0;
    }
    int32_t OpenFile(const std::string& path, int32_t flags, uint32_t,
                     Quillet::Ref<File>& out) override {
        std::unique_lock<std::mutex> hold(_storage.lock);
        if (int32_t error = Gate(hold, path, (flags & O_ACCMODE) == O_RDONLY))
            return error;
        const bool registered = (flags & kNoRegistryFlag) == 0;
        if (registered && _open.count(path)) return EBUSY;
        auto found = _storage.nodes.find(path);
        if (found == _storage.nodes.end()) {
            if (!(flags & O_CREAT)) return ENOENT;
            if (!_storage.IsDirectory(MemoryStorage::Parent(path))) return ENOENT;
            found = _storage.nodes.emplace(path, MemoryStorage::Node{}).first;
            found->second.mtime = _storage.NowSeconds();
        } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
            return EEXIST;
        }
        MemoryStorage::Node& node = found->second;
        if (node.directory) return EISDIR;
        const bool locking = (flags & kLockFlag) != 0;
        if (locking) {
            if (!node.lockedBy.empty() && node.lockedBy != _host) return EBUSY;
            node.lockedBy = _host;
            _locks.insert(path);
        }
        if (flags & O_TRUNC) {
            node.bytes.clear();
            node.allocated = 0;
            node.mtime = _storage.NowSeconds();
        }
        if (registered) _open.insert(path);
        out = new MemoryFile(*this, path, locking, registered);
        return 0;
    }

    int32_t ReadDirectory(const std::string& path, std::vector<std::string>& names) override {
        std::unique_lock<std::mutex> hold(_storage.lock);
        if (int32_t error = Gate(hold, path)) return error;
        auto found = _storage.nodes.find(path);
        if (found == _storage.nodes.end()) return ENOENT;
        if (!found->second.directory) return ENOTDIR;
        // Paths sort by name within one directory.
        const std::string prefix = path + "/";
        std::vector<std::string> read;
        for (auto it = _storage.nodes.upper_bound(prefix);
             it != _storage.nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            if (it->first.find('/', prefix.size()) == std::string::npos)
                read.push_back(it->first.substr(prefix.size()));
        names = std::move(read);
        return 0;
    }

  private:
    class MemoryFile final : public File, public Quillet::ObjectImpl {
      public:
        MemoryFile(HostFiles& owner, std::string path, bool locked, bool registered)
            : _owner(&owner), _path(std::move(path)), _locked(locked), _registered(registered) {}
        ~MemoryFile() override { Close(); }
        int32_t Seek(uint32_t offset, int32_t whence) override {
            std::unique_lock<std::mutex> hold(Storage().lock);
            if (!_owner) return EBADF;
            if (int32_t error = _owner->Gate(hold, _path)) return error;
            MemoryStorage::Node* node = NodeLocked();
            if (!node) return EBADF;
            if (whence == SEEK_SET) _offset = offset;
            else if (whence == SEEK_CUR) _offset += offset;
            else _offset = node->bytes.size() + offset;
            return 0;
        }
        int32_t Sync() override { return 0; }
        int32_t Stat(struct stat& out) override {
            std::unique_lock<std::mutex> hold(Storage().lock);
            if (!_owner) return EBADF;
            if (int32_t error = _owner->Gate(hold, _path)) return error;
            MemoryStorage::Node* node = NodeLocked();
            if (!node) return EBADF;
            Fill(*node, out);
            return 0;
        }
        int32_t Read(void* buffer, int32_t length, int32_t& bytesRead) override {
            std::unique_lock<std::mutex> hold(Storage().lock);
            if (!_owner) return EBADF;
            if (int32_t error = _owner->Gate(hold, _path, true)) return error;
            bytesRead = 0;
            MemoryStorage::Node* node = NodeLocked();
            if (!node) return EBADF;
            if (_offset < node->bytes.size()) {
                bytesRead = static_cast<int32_t>(
                    std::min<size_t>(static_cast<size_t>(length), node->bytes.size() - _offset));
                std::memcpy(buffer, node->bytes.data() + _offset, static_cast<size_t>(bytesRead));
                _offset += static_cast<size_t>(bytesRead);
            }
            return 0;
        }
        int32_t Write(const void* buffer, int32_t length) override {
            std::unique_lock<std::mutex> hold(Storage().lock);
            if (!_owner) return EBADF;
            if (int32_t error = _owner->Gate(hold, _path)) return error;
            MemoryStorage::Node* node = NodeLocked();
            if (!node) return EBADF;
            const size_t n = static_cast<size_t>(length);
            if (_offset + n > node->allocated) {
                if (Storage().full && !Storage().OnOwnDisk(_path)) return ENOSPC;
                node->allocated = (_offset + n + MemoryStorage::kBlock - 1) /
                                  MemoryStorage::kBlock * MemoryStorage::kBlock;
            }
            if (node->bytes.size() < _offset + n) node->bytes.resize(_offset + n);
            std::memcpy(node->bytes.data() + _offset, buffer, n);
            _offset += n;
            node->mtime = Storage().NowSeconds();
            return 0;
        }
        int32_t Close() override {
            // Released after the storage's lock: the view may keep the storage.
            const Quillet::Ref<HostFiles> owner = _owner;
            if (!owner) return 0;
            std::lock_guard<std::mutex> hold(Storage().lock);
            if (MemoryStorage::Node* node = NodeLocked();
                node && _locked && _owner->_locks.erase(_path))
                node->lockedBy.clear();
            if (_registered) _owner->_open.erase(_path);
            _owner = nullptr;
            return 0;
        }
        // Memory closes at once: no later open can meet it still open.
        void CloseLater() override { Close(); }
        const std::string& Path() const override { return _path; }

      private:
        MemoryStorage& Storage() { return _owner->_storage; }
        MemoryStorage::Node* NodeLocked() {
            if (!_owner) return nullptr;
            auto found = Storage().nodes.find(_path);
            return found == Storage().nodes.end() ? nullptr : &found->second;
        }

        Quillet::Ref<HostFiles> _owner;  // null once closed
        const std::string _path;
        const bool _locked;
        const bool _registered;
        size_t _offset = 0;
    };

    static void Fill(const MemoryStorage::Node& node, struct stat& out) {
        out = {};
        out.st_mode = node.directory ? (S_IFDIR | 0700) : (S_IFREG | 0600);
        out.st_size = static_cast<off_t>(node.bytes.size());
        out.st_mtime = static_cast<time_t>(node.mtime);
    }

    // Under the storage's lock: 0, or the error the call on path meets.
    int32_t Gate(std::unique_lock<std::mutex>& hold, const std::string& path,
                 bool reading = false) {
        using Fault = MemoryStorage::Fault;
        for (;;) {
            if (_abandoned) return EIO;
            const Fault fault =
                _storage.OnOwnDisk(path) ? Fault::None : _storage.FaultOfLocked(_host);
            if (fault == Fault::None) return 0;
            if (fault == Fault::Fail) {
                ++_storage.failed[_host];
                _storage.NoteFailedLocked(path, reading);
                return EIO;
            }
            if (!_storage.mayWait()) {
                ++_storage.hungOnMaker;
                ++_storage.failed[_host];
                _storage.NoteFailedLocked(path, reading);
                return EIO;
            }
            ++_storage.waiting[_host];
            const uint64_t generation = _storage.generation;
            auto changed = [&] { return _storage.generation != generation; };
            if (_waits)
                _waits->WaitFor(hold, _storage.changed, KvxScheduler::kNoTimeoutUs, changed);
            else
                _storage.changed.wait(hold, changed);
        }
    }

    const std::shared_ptr<MemoryStorage> _kept;  // null: the storage outlives the view
    MemoryStorage& _storage;
    const std::string _host;
    KvxScheduler* const _waits;
    std::set<std::string> _open;  // under the storage's lock
    std::set<std::string> _locks;  // the paths it holds locked; under the storage's lock
    bool _abandoned = false;      // under the storage's lock
};

}  // namespace InMemory
