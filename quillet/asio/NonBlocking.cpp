#include "quillet/asio/NonBlocking.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace Quillet::System {

namespace {

int SystemIoctl(int descriptor, unsigned long request, void* argument) {
    return ::ioctl(descriptor, request, argument);
}

}  // namespace

int IoctlWithFallback(int descriptor, unsigned long request, void* argument,
                      IoctlFunction next) {
    if (!next) next = &SystemIoctl;
    int result = next(descriptor, request, argument);
    if (result != -1 || errno != ENOTTY || request != FIONBIO) return result;
    int flags = ::fcntl(descriptor, F_GETFL);
    if (flags == -1) {
        errno = ENOTTY;
        return -1;
    }
    const bool on = argument && *static_cast<const int*>(argument) != 0;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    result = ::fcntl(descriptor, F_SETFL, flags);
    if (result == -1) {
        errno = ENOTTY;
        return -1;
    }
    return result;
}

int SetNonBlocking(int descriptor, bool on) {
    int argument = on ? 1 : 0;
    return IoctlWithFallback(descriptor, FIONBIO, &argument) == -1 ? -1 : 0;
}

}  // namespace Quillet::System
