/*
 * Sets and reads keep-alive options on a socket descriptor and turns failed system calls into
 * exceptions chosen by errno. ApplyKeepAlive drives the options through the TCPNativeOptions
 * interface and is where such exceptions end as log entries. TrySetInt and SetSockOpt hand the
 * result back instead of throwing.
 */
#include "quillet/asio/TCPNativeOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "quillet/asio/IoLog.h"
#include "quillet/system/Logger.h"

namespace Quillet::System {

// The header spells these numbers out as its own constants, so a platform with other values must
// fail to build rather than set the wrong option.
static_assert(TCP_KEEPIDLE == 4 && TCP_KEEPINTVL == 5 && TCP_KEEPCNT == 6);

namespace KeepAlive {

namespace {

[[noreturn]] void ThrowOptionError(int error) {
    // A descriptor of -1, used while a stream has no socket, gives EBADF and so ends here.
    if (error == EBADF || error == ENOTSOCK) throw InvalidArgumentException();
    if (error == ENOPROTOOPT) throw NotSupportedException();
    throw SystemException(error);
}

void Check(int result) {
    // errno is read straight after the system call; another call in between could overwrite it.
    if (result != 0) ThrowOptionError(errno);
}

int32_t Get(int handle, int level, int option) {
    int32_t value = 0;
    socklen_t length = sizeof value;
    Check(::getsockopt(handle, level, option, &value, &length));
    return value;
}

}  // namespace

int32_t ToSeconds(int64_t microseconds) {
    if (microseconds < 0)
        throw InvalidArgumentException("Negative values are not accepted");
    if (microseconds == 0) return 0;
    // Rounds up without the overflow that adding 999999 first could cause: 1 and 1000000 give 1,
    // 1000001 gives 2. Zero would also give 1, hence the return above.
    int64_t seconds = (microseconds - 1) / 1000000 + 1;
    if (seconds >= 2147483648LL) throw InvalidArgumentException("Value too big");
    return static_cast<int32_t>(seconds);
}

void SetFlag(int handle, bool on) {
    int32_t value = on ? 1 : 0;
    Check(::setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value));
}

bool GetFlag(int handle) {
    return Get(handle, SOL_SOCKET, SO_KEEPALIVE) != 0;
}

void SetInt(int handle, int option, int32_t value) {
    Check(::setsockopt(handle, IPPROTO_TCP, option, &value, sizeof value));
}

bool TrySetInt(int handle, int option, int32_t value) {
    return ::setsockopt(handle, IPPROTO_TCP, option, &value, sizeof value) == 0;
}

int32_t GetInt(int handle, int option) {
    return Get(handle, IPPROTO_TCP, option);
}

int32_t SetSockOpt(int handle, int32_t level, int32_t name, const void* value,
                   uint32_t length) {
    return ::setsockopt(handle, level, name, value, static_cast<socklen_t>(length));
}

}  // namespace KeepAlive

void ApplyKeepAlive(TCPNativeOptions* options,
                    const Service::TcpKeepAliveSettings& settings, const char* role) {
    if (!settings.isEnabled) return;
    try {
        // The order matters on failure: the first throw skips the remaining setters, and what was
        // set stays.
        options->EnableKeepAlive();
        options->SetKeepAliveIdleTime(settings.idleTime);
        options->SetKeepAliveProbeTime(settings.probeTime);
        options->SetKeepAliveProbeCount(settings.probeCount);
    } catch (const InvalidArgumentException& e) {
        QUILLET_LOG(
            GetIoConnectionLogger(), Service::Level::Warning,
            "[%1] The TCP socket was closed or in an invalid state while applying "
            "Keep-Alive native options on object %2. The exception was (%3)",
            role, static_cast<const Object*>(options), e);
    } catch (const Exception& e) {
        QUILLET_LOG(
            GetIoConnectionLogger(), Service::Level::Error,
            "[%1] TCP Keep-Alive configuration didn't apply: idleTime = %2 us, probeTime "
            "= %3 us, probeCount = %4 us,the exception was (%5) for the object %6",
            role, settings.idleTime, settings.probeTime, settings.probeCount, e,
            static_cast<const Object*>(options));
    }
}

}  // namespace Quillet::System
