/*
 * Asks the kernel for a connected socket's TCP record and hands out its received byte count; the
 * caller's variable stays untouched on failure.
 */
#include "quillet/asio/TCPReceived.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace Quillet::System {

bool GetTcpBytesReceived(int32_t handle, uint64_t& bytes) {
    if (handle < 0) return false;
    tcp_info info{};
    // In: the room offered. Out: the bytes the kernel filled.
    socklen_t length = sizeof info;
    if (::getsockopt(handle, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // An older system fills less of the record.
    if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return false;
    bytes = info.tcpi_bytes_received;
    return true;
}

}  // namespace Quillet::System
