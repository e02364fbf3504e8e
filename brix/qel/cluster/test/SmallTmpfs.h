#pragma once
// A small tmpfs of the test's own, on which writes fail for real once it is
// filled. Mounting needs root: Mounted() tells, so that a test can skip.
// Unmounted and removed when it goes.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ClusterTest {

class SmallTmpfs {
  public:
    SmallTmpfs() {
        char pattern[] = "/tmp/qel-tmpfs-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        _path = pattern;
        _mounted = ::geteuid() == 0 &&
                   ::mount("qel-test", _path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                           "size=256k,mode=0700") == 0;
    }
    ~SmallTmpfs() {
        if (_mounted) ::umount2(_path.c_str(), MNT_DETACH);
        if (!_path.empty()) ::rmdir(_path.c_str());
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool Mounted() const { return _mounted; }
    const std::string& Path() const { return _path; }
    // Takes the room that is left: a later write that needs a block fails
    // with ENOSPC. True when the file system is full.
    bool Fill() const {
        const int fd = ::open((_path + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        static const char block[4096] = {};
        ssize_t written;
        while ((written = ::write(fd, block, sizeof block)) > 0) {
        }
        const int error = written < 0 ? errno : 0;
        ::close(fd);
        return error == ENOSPC;
    }

  private:
    std::string _path;
    bool _mounted = false;
};

}  // namespace ClusterTest
