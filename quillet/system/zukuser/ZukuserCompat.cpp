// The launch helper of the hypervisor kernel's user library, as this
// project builds it: the entry points that the child-process layer loads by
// name, doing on Linux what the kernel's helper does there. A child whose
// set-up or program fails ends with status 127.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace {

// Status codes: 0 success, otherwise this base plus the error number.
constexpr int32_t kErrnoBase = 0x100;

int Dup2Retrying(int from, int to) {
    int result;
    do {
        result = ::dup2(from, to);
    } while (result < 0 && (errno == EINTR || errno == EBUSY));
    return result;
}

}  // namespace

extern "C" {

int32_t ZukuserCompat_ForkExec(const char* path, char* const* argv, char* const* envp,
                               int32_t directoryFd, const int32_t* fds, int32_t count,
                               int32_t flags, int32_t* pid) {
    (void)flags;
    if (!path || !fds || count < 0 || count > 3 || !pid) return kErrnoBase + EINVAL;
    pid_t child = ::fork();
    if (child < 0) return kErrnoBase + errno;
    if (child > 0) {
        *pid = child;
        return 0;
    }
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < 32; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Descriptors are first moved above the child's slots, so that mapping
    // one slot never overwrites the source of another.
    int moved[3];
    for (int32_t i = 0; i < count; ++i) {
        moved[i] = ::fcntl(fds[i], F_DUPFD, 10);
        if (moved[i] < 0) ::_exit(127);
    }
    for (int32_t i = 0; i < count; ++i) {
        if (Dup2Retrying(moved[i], i) < 0) ::_exit(127);
    }
    if (directoryFd >= 0 && ::fchdir(directoryFd) != 0) ::_exit(127);
    if (::syscall(SYS_close_range, static_cast<unsigned>(count), ~0U, 0U) != 0) {
        for (int fd = 1023; fd >= count; --fd) ::close(fd);
    }
    ::execve(path, argv, envp);
    ::_exit(127);
}

void ZukuserStatus_CodeToErrno(int32_t status, int* error) {
    if (error) *error = status >= kErrnoBase ? status - kErrnoBase : (status ? EIO : 0);
}

}  // extern "C"
