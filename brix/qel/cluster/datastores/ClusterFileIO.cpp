/*
 * Wraps the POSIX file calls so that they return 0 or an errno value and restart when a signal
 * interrupts them. OpenFile keeps a registry of open paths, which refuses a second open of the
 * same path within the process unless kNoRegistryFlag is given; kLockFlag adds an flock against
 * other processes. A SystemFile holds a reference to its registry and removes its path on Close.
 * CloseLater only records that a close is due, and a later OpenFile of that path carries it out
 * rather than failing. Where both locks are needed, a file's close lock is taken before the
 * registry lock.
 */
#include "brix/qel/cluster/datastores/ClusterFileIO.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/common/LockRanks.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

Ref<ClusterFileIO>& Instance() {
    static Ref<ClusterFileIO>* instance = new Ref<ClusterFileIO>;
    return *instance;
}

// Expects a call that returns a negative value and sets errno on failure. The non-negative result
// is dropped, so a caller that needs it, such as a descriptor, must store it inside the lambda.
template <class Call>
int32_t Retry(Call call) {
    for (;;) {
        if (call() >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

std::string ErrorText(int32_t error) {
    return std::strerror(error);
}

ClusterFileIO::ClusterFileIO()
    : _lock(new KvxMutex("fileIOLock", Brix::kFileIoLockRank)) {}

void ClusterFileIO::Init() {
    Instance() = new ClusterFileIO;
    Brix::RegisterProcessFileSystem(Instance());
}

ClusterFileIO* ClusterFileIO::GetInstance() {
    return Instance().GetPtr();
}

Ref<Brix::AgentContext> MakeProcessContextWithFileIO() {
    // The file system has to be registered before the context is made, and an existing instance is
    // kept so that its registry of open paths survives.
    if (!ClusterFileIO::GetInstance()) ClusterFileIO::Init();
    return Brix::MakeProcessAgentContext();
}

int32_t ClusterFileIO::Stat(const std::string& path, struct stat& out) {
    return Retry([&] { return ::stat(path.c_str(), &out); });
}

int32_t ClusterFileIO::Lstat(const std::string& path, struct stat& out) {
    return Retry([&] { return ::lstat(path.c_str(), &out); });
}

int32_t ClusterFileIO::Mkdir(const std::string& path, uint32_t mode) {
    return Retry([&] { return ::mkdir(path.c_str(), mode); });
}

int32_t ClusterFileIO::Unlink(const std::string& path) {
    return Retry([&] { return ::unlink(path.c_str()); });
}

int32_t ClusterFileIO::Rename(const std::string& from, const std::string& to) {
    return Retry([&] { return ::rename(from.c_str(), to.c_str()); });
}

int32_t ClusterFileIO::ReadDirectory(const std::string& path, std::vector<std::string>& names) {
    DIR* opened = nullptr;
    // opendir reports failure as a null pointer, so it is mapped to the -1 that Retry understands.
    if (int32_t error = Retry([&] { return (opened = ::opendir(path.c_str())) ? 0 : -1; }))
        return error;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opened, &::closedir);
    std::vector<std::string> read;
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") read.push_back(name);
    }
    // Directory order is unspecified; sorting gives callers a stable result. The caller's vector
    // is replaced only after a complete read.
    std::sort(read.begin(), read.end());
    names = std::move(read);
    return 0;
}

int32_t ClusterFileIO::OpenFile(const std::string& path, int32_t flags, uint32_t mode,
                                Ref<File>& out) {
    const bool registered = (flags & kNoRegistryFlag) == 0;
    // Claims the path before the file is opened. If "/a" is registered with a close due, the first
    // pass fetches that file and closes it, which frees the path, and the second pass inserts it
    // and leaves the loop. If another thread claims it in between, the second pass finds no due
    // close and answers EBUSY.
    while (registered) {
        Ref<File> due;
        {
            KvxMutex::Locker hold(_lock.GetPtr());
            if (_openFiles.insert(path).second) break;
            auto found = _closesDue.find(path);
            if (found == _closesDue.end()) {
                QUILLET_LOG(Log(), Level::Error,
                            "ClusterFileIO::OpenFile: %1 is already open", path);
                return EBUSY;
            }
            // The reference keeps the file alive once the lock is dropped. Close must run outside
            // this block because it takes the close lock and then the registry lock; calling it
            // from here would reverse that order.
            due = found->second;
        }
        // Its own close may still wait in a queue that runs several items at
        // once; once this returns, the path is free or taken by another open.
        due->Close();
    }
    const bool lock = (flags & kLockFlag) != 0;
    // The two private flags are removed because open64 must see only system flags.
    int systemFlags = (flags & ~(kLockFlag | kNoRegistryFlag)) | O_CLOEXEC;
    // With O_NOFOLLOW the open fails if the last path component is a symbolic link, so a file to
    // be locked or created is not reached through one.
    if (lock || (flags & O_CREAT)) systemFlags |= O_NOFOLLOW;
    // A locked file is emptied only once the lock is ours: truncating on
    // the open would empty it under the process that holds it.
    const bool truncateWhenLocked = lock && (systemFlags & O_TRUNC);
    if (truncateWhenLocked) systemFlags &= ~O_TRUNC;
    int fd = -1;
    int32_t error = Retry([&] { return fd = ::open64(path.c_str(), systemFlags, mode); });
    if (error == 0 && lock) {
        error = Retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
        // A lock held elsewhere gives the same EBUSY as a path already open in this process.
        if (error == EWOULDBLOCK) error = EBUSY;
        if (error == 0 && truncateWhenLocked) error = Retry([&] { return ::ftruncate64(fd, 0); });
        if (error != 0) ::close(fd);
    }
    if (error != 0) {
        // Without this the failed open would leave its claim behind, and later opens of the path
        // would get EBUSY.
        if (registered) Unregister(path);
        return error;
    }
    // A file opened outside the registry gets a null owner, so Close leaves the registry alone and
    // CloseLater does nothing.
    out = new SystemFile(fd, path, registered ? Ref<ClusterFileIO>(this) : nullptr);
    return 0;
}

// Hands the due reference back rather than dropping it here, since releasing the last one would
// run the file's destructor, and with it Close, under the registry lock.
Ref<ClusterFileIO::File> ClusterFileIO::Unregister(const std::string& path) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _openFiles.erase(path);
    Ref<File> due;
    if (auto found = _closesDue.find(path); found != _closesDue.end()) {
        due = std::move(found->second);
        _closesDue.erase(found);
    }
    return due;
}

ClusterFileIO::SystemFile::SystemFile(int fd, std::string path, Ref<ClusterFileIO> owner)
    : _fd(fd), _path(std::move(path)), _owner(std::move(owner)) {}

ClusterFileIO::SystemFile::~SystemFile() {
    Close();
}

// The offset is unsigned and widened before the call, so it cannot move backwards from the current
// position or the end.
int32_t ClusterFileIO::SystemFile::Seek(uint32_t offset, int32_t whence) {
    return Retry([&] { return ::lseek64(_fd, static_cast<off64_t>(offset), whence); });
}

int32_t ClusterFileIO::SystemFile::Sync() {
    return Retry([&] { return ::fsync(_fd); });
}

int32_t ClusterFileIO::SystemFile::Stat(struct stat& out) {
    return Retry([&] { return ::fstat(_fd, &out); });
}

// Loops over short reads until the buffer is full or the file ends. With length 100, reads of 60
// and then 0 give bytesRead 60 and return 0, so a short count with success means end of file.
// After an error bytesRead still tells how much arrived.
int32_t ClusterFileIO::SystemFile::Read(void* buffer, int32_t length, int32_t& bytesRead) {
    bytesRead = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (bytesRead < length) {
        const ssize_t n = ::read(_fd, bytes + bytesRead, static_cast<size_t>(length - bytesRead));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytesRead += static_cast<int32_t>(n);
    }
    return 0;
}

int32_t ClusterFileIO::SystemFile::Write(const void* buffer, int32_t length) {
    int32_t written = 0;
    const auto* bytes = static_cast<const char*>(buffer);
    while (written < length) {
        const ssize_t n = ::write(_fd, bytes + written, static_cast<size_t>(length - written));
        // Treated as an error because a write that makes no progress would keep this loop running
        // forever.
        if (n == 0) return EIO;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<int32_t>(n);
    }
    return 0;
}

int32_t ClusterFileIO::SystemFile::Close() {
    Ref<File> due;  // released after the close lock: it may be the last reference
    std::lock_guard<std::mutex> hold(_closeLock);
    if (_fd < 0) return 0;
    int32_t error = 0;
    // Not retried on EINTR: Linux has already released the descriptor by then, and a second close
    // could hit one that another thread has just been given.
    if (::close(_fd) != 0) {
        error = errno;
        QUILLET_LOG(Log(), Level::Verbose,
                    "ClusterFileIO::File::Close of %1 returned error %2 - still closed", _path,
                    ErrorText(error));
    }
    _fd = -1;
    // Comes after the system close, so the path is not free for a new open while this descriptor,
    // and any flock on it, is still held.
    if (_owner) due = _owner->Unregister(_path);
    return error;
}

void ClusterFileIO::SystemFile::CloseLater() {
    std::lock_guard<std::mutex> hold(_closeLock);
    // A closed file must not be recorded: its path has already been unregistered, and the new
    // entry could be mistaken for a later file's.
    if (_fd < 0 || !_owner) return;
    KvxMutex::Locker registry(_owner->_lock.GetPtr());
    // The map's reference keeps the file open, even if other holders let go, until Close takes the
    // entry out through Unregister.
    _owner->_closesDue[_path] = Ref<File>(this);
}

}  // namespace Brix::Cluster
