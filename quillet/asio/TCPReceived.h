#pragma once
// What the system has received on a TCP connection, read apart from the
// asio headers: the system's own definition of the record that tells it
// clashes with the C library's, which they include.

#include <cstdint>

namespace Quillet::System {

// The bytes of the peer that have come in order on the connected socket
// (the system may count the end of the stream as one more); false where
// the system does not tell (no such socket, or a system without the count).
bool GetTcpBytesReceived(int32_t handle, uint64_t& bytes);

}  // namespace Quillet::System
