#pragma once
// A server socket whose accepted streams are wrapped in TLS by its current
// context and have finished their server handshake before the caller sees
// them. The context can be replaced while it runs; later accepts use the new
// one, streams already wrapped keep theirs.

#include <string>

#include "quillet/asio/Socket.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/system/Mutex.h"

namespace Quillet::Ssl {

class SSLServerSocketImpl : public System::ServerSocket, public ObjectImpl {
  public:
    SSLServerSocketImpl(System::ServerSocket* wrapped, SSLContext* context);

    void Accept(Ref<System::Stream>& out) override;
    void AsyncAccept(AcceptCallback callback) override;
    void AsyncAcceptEx(AcceptExCallback acceptCallback,
                       StreamCallback streamCallback) override;
    void Close() override { _wrapped->Close(); }
    // "SSL(...)" around the wrapped socket's text.
    std::string ToString() const override;

    // InvalidArgumentException for null.
    void SetContext(SSLContext* context);
    Ref<SSLContext> GetContext() const;

  private:
    Ref<System::ServerSocket> _wrapped;
    mutable System::Mutex _contextLock;
    Ref<SSLContext> _context;
};

}  // namespace Quillet::Ssl
