#include "kvx/common/KvxServerSocket.h"

#include <sys/stat.h>
#include <unistd.h>

#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxConfig.h"
#include "quillet/asio/LocalSocket.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SystemFactory.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace KvxOstik {

void CreateServerSocket(bool tls, int32_t port, const std::string& path,
                        Ref<Quillet::System::ServerSocket>& out) {
    Ref<Quillet::System::ServerSocket> plain;
    if (port == -1) {
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0) {
            QUILLET_LOG(KvxLog::Util(), Level::Warning,
                        "[KvxOstik] Found previous domain socket %1. Removing...", path);
            ::unlink(path.c_str());
        }
        Ref<Quillet::System::NamedPipeServer> local;
        Quillet::System::GetSystemFactory()->CreateLocalServerSocket(path, 0, local);
        plain = local.GetPtr();
    } else {
        Ref<Quillet::System::TCPServerSocket> tcp;
        Quillet::System::GetSystemFactory()->CreateTCPServerSocket(tcp);
        tcp->Listen("localhost", port);
        plain = tcp.GetPtr();
    }
    if (!tls) {
        out = plain;
        return;
    }
    Ref<Quillet::Ssl::SSLContext> context = KvxCommon_GetServerSslContext();
    if (!context) throw Quillet::InvalidStateException("No server TLS context");
    context->CreateServerSocket(plain.GetPtr(), out);
}

}  // namespace KvxOstik
