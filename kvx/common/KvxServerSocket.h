#pragma once
// The listening socket of a SOAP adapter.

#include <cstdint>
#include <string>

#include "quillet/asio/Socket.h"
#include "quillet/system/Ref.h"

namespace KvxOstik {

// Port -1: a local-domain socket at path (a file left there is removed
// first, logged at warning); otherwise TCP on localhost:port. With tls the
// socket is wrapped in the process's server TLS context.
void CreateServerSocket(bool tls, int32_t port, const std::string& path,
                        Quillet::Ref<Quillet::System::ServerSocket>& out);

}  // namespace KvxOstik
