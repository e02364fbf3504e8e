#pragma once
// The agent's file I/O on shared datastores and on its own data files. Every
// call answers 0 or the errno of the failed system call (never throws) and
// repeats while interrupted. A registry of the path texts open through the
// process-wide instance keeps one path from being opened twice in the agent:
// the second open answers EBUSY, unless the first file's close is due
// (CloseLater): then the open closes that file first. An open with
// kNoRegistryFlag is not registered and opens whatever else holds the path.
//
// The hypervisor's private open flag (kLockFlag), which locks a file against
// other hosts, does not exist here: it is stripped from the open, the file
// is locked with flock(LOCK_EX|LOCK_NB) instead, and a file locked elsewhere
// answers EBUSY as the kernel would. Opens with that flag, and every open
// that creates, refuse to follow a symbolic link (ELOOP): datastores are
// shared places.
//
// The real file system behind the agent context's interface.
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
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Cluster {

class ClusterFileIO : public Brix::AgentFileSystem, public Quillet::ObjectImpl {
  public:
    // Makes a new instance the process-wide one and the process's file
    // system (Brix::ProcessFileSystem); contexts made before keep theirs.
    // The agent makes its instance first in start-up.
    static void Init();
    // Null before Init.
    static ClusterFileIO* GetInstance();

    int32_t Stat(const std::string& path, struct stat& out) override;
    int32_t Lstat(const std::string& path, struct stat& out) override;
    int32_t Mkdir(const std::string& path, uint32_t mode) override;
    int32_t Unlink(const std::string& path) override;
    int32_t Rename(const std::string& from, const std::string& to) override;
    int32_t OpenFile(const std::string& path, int32_t flags, uint32_t mode,
                     Quillet::Ref<File>& out) override;
    int32_t ReadDirectory(const std::string& path, std::vector<std::string>& names) override;

  private:
    class SystemFile final : public File, public Quillet::ObjectImpl {
      public:
        SystemFile(int fd, std::string path, Quillet::Ref<ClusterFileIO> owner);
        int32_t Seek(uint32_t offset, int32_t whence) override;
        int32_t Sync() override;
        int32_t Stat(struct stat& out) override;
        int32_t Read(void* buffer, int32_t length, int32_t& bytesRead) override;
        int32_t Write(const void* buffer, int32_t length) override;
        int32_t Close() override;
        void CloseLater() override;
        const std::string& Path() const override { return _path; }

      private:
        ~SystemFile() override;

        std::mutex _closeLock;  // held across the one close
        int _fd;
        const std::string _path;
        Quillet::Ref<ClusterFileIO> _owner;  // null when not registered
    };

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

// The process's context (Brix::MakeProcessAgentContext) over the process-wide
// instance, which it makes (Init) when there is none yet: for a module made
// without the agent's context.
Quillet::Ref<Brix::AgentContext> MakeProcessContextWithFileIO();

// strerror's text for an errno value.
std::string ErrorText(int32_t error);

}  // namespace Brix::Cluster
