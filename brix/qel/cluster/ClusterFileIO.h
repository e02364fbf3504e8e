#pragma once
// The agent's file I/O on shared datastores and on its own data files. Every
// call answers 0 or the errno of the failed system call (never throws) and
// repeats while interrupted. A registry of the path texts open through the
// process-wide instance keeps one path from being opened twice in the agent:
// the second open answers EBUSY, unless the first file's close is due
// (CloseLater): then the open closes that file first.
//
// The hypervisor's private open flag (kLockFlag), which locks a file against
// other hosts, does not exist here: it is stripped from the open, the file
// is locked with flock(LOCK_EX|LOCK_NB) instead, and a file locked elsewhere
// answers EBUSY as the kernel would. Opens with that flag, and every open
// that creates, refuse to follow a symbolic link (ELOOP): datastores are
// shared places.
//
// Threads: any. "fileIOLock" guards the registry only and is never held
// across a system call. A File is used by one thread at a time, but for
// Close once its close is due.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Cluster {

class ClusterFileIO : public Quillet::ObjectImpl {
  public:
    static constexpr int32_t kLockFlag = 0x10000000;

    class File : public Quillet::ObjectImpl {
      public:
        int32_t Seek(uint32_t offset, int32_t whence);
        int32_t Sync();
        int32_t Stat(struct stat& out);
        // Reads until length bytes or end of file; a short file answers 0
        // with the short count.
        int32_t Read(void* buffer, int32_t length, int32_t& bytesRead);
        int32_t Write(const void* buffer, int32_t length);
        // Closed and unregistered even when close fails; a second call is 0,
        // and waits for a close running on another thread.
        int32_t Close();
        // The close is due: the caller closes the file later, on a thread of
        // its own, and an OpenFile of the same path that comes first closes
        // it itself. The file is not used otherwise after this.
        void CloseLater();
        const std::string& Path() const { return _path; }
        int Fd() const { return _fd; }

      private:
        friend class ClusterFileIO;
        File(int fd, std::string path, Quillet::Ref<ClusterFileIO> owner);
        ~File() override;

        std::mutex _closeLock;  // held across the one close
        int _fd;
        const std::string _path;
        Quillet::Ref<ClusterFileIO> _owner;
    };

    // Makes a new instance the process-wide one.
    static void Init();
    // Null before Init.
    static ClusterFileIO* GetInstance();

    static int32_t Stat(const std::string& path, struct stat& out);
    static int32_t Mkdir(const std::string& path, uint32_t mode);
    static int32_t Unlink(const std::string& path);
    static int32_t Rename(const std::string& from, const std::string& to);
    // out is replaced only on success.
    int32_t OpenFile(const std::string& path, int32_t flags, uint32_t mode,
                     Quillet::Ref<File>& out);

  private:
    ClusterFileIO();
    ~ClusterFileIO() override = default;
    // Answers the file whose close was due, if any, to be dropped after the
    // caller's locks.
    Quillet::Ref<File> Unregister(const std::string& path);

    Quillet::Ref<KvxMutex> _lock;
    std::set<std::string> _openFiles;
    // Open files, among _openFiles, whose close is due.
    std::map<std::string, Quillet::Ref<File>> _closesDue;
};

// strerror's text for an errno value.
std::string ErrorText(int32_t error);

}  // namespace Brix::Cluster
