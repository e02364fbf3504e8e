/*
 * Moves bytes through a descriptor with blocking system calls, repeating a call that a signal
 * interrupted and throwing on other errors. Write sends its data through WriteWithoutSigpipe, so a
 * reader that went away shows up as an EPIPE exception. Close and the destructor share
 * _descriptor, where a negative value means that nothing is left to close.
 */
#include "quillet/system/FdStream.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "quillet/system/Exception.h"

namespace Quillet::System {

ssize_t WriteWithoutSigpipe(int descriptor, const void* data, size_t length) {
    sigset_t pipeSet, previous;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    ssize_t n = ::write(descriptor, data, length);
    // Kept because the signal calls below may change errno, and Write decides by it whether to
    // retry.
    int error = errno;
    if (n < 0 && error == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
        // Take back the signal this write raised; one that was pending
        // before belongs to someone else.
        timespec none = {0, 0};
        // The zero timeout makes this a poll, which ends with the signal taken or with EAGAIN.
        while (sigtimedwait(&pipeSet, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

FdStreamPosix::~FdStreamPosix() {
    if (_descriptor >= 0) ::close(_descriptor);
}

int32_t FdStreamPosix::Read(char* buffer, int32_t size) {
    if (size <= 0) return 0;
    for (;;) {
        ssize_t n = ::read(_descriptor, buffer, static_cast<size_t>(size));
        if (n >= 0) return static_cast<int32_t>(n);
        if (errno != EINTR) ThrowSystemException(errno);
    }
}

void FdStreamPosix::Write(const char* data, int32_t length) {
    int32_t done = 0;
    while (done < length) {
        // A write may take only part: with length 10 and 4 bytes taken, the next turn sends 6 from
        // data + 4.
        ssize_t n = WriteWithoutSigpipe(_descriptor, data + done,
                                        static_cast<size_t>(length - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowSystemException(errno);
        }
        done += static_cast<int32_t>(n);
    }
}

void FdStreamPosix::Close() {
    if (_descriptor < 0) return;
    int descriptor = _descriptor;
    _descriptor = -1;
    // The descriptor is gone after close whatever it answers, so a second
    // close is never tried.
    ::close(descriptor);
}

}  // namespace Quillet::System
