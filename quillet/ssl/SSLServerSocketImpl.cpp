/*
 * Takes connections from a wrapped server socket, puts a TLS stream on each and passes it on after
 * the server handshake. Accept does this in the calling thread and throws on failure. AsyncAccept
 * keeps its state in an AsyncOp, AsyncAcceptEx in the lambdas it gives to the wrapped socket. All
 * three ask GetContext anew for each connection, and _contextLock orders that against SetContext.
 */
#include "quillet/ssl/SSLServerSocketImpl.h"

#include <memory>

#include "quillet/ssl/SSLStream.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"

namespace Quillet::Ssl {

namespace {

// One AsyncAccept: the owner and the caller's callback, dropped once the
// callback has run, so that it runs once and a finished accept does not keep
// the socket alive.
class AsyncOp : public ObjectImpl {
  public:
    AsyncOp(SSLServerSocketImpl* owner, System::ServerSocket::AcceptCallback callback)
        : _owner(owner), _callback(std::move(callback)) {}

    void Accepted(Exception* error, System::Stream* stream) {
        if (error != nullptr || stream == nullptr) {
            Finish(error, stream);
            return;
        }
        Ref<SSLStream> tls;
        try {
            _owner->GetContext()->CreateSSLStream(stream, tls);
        } catch (const Exception& e) {
            // The callback takes a non-const pointer, so it gets a clone, which is freed once
            // Finish has returned.
            std::unique_ptr<Exception> copy(e.Clone());
            Finish(copy.get(), nullptr);
            return;
        }
        // The lambda holds the operation and the stream until the handshake ends. The caller
        // receives a bare pointer and needs a Ref of its own to keep the stream.
        Ref<AsyncOp> self(this);
        tls->AsyncServerHandshake([self, tls](Exception* error) {
            self->Finish(error, error == nullptr ? tls.GetPtr() : nullptr);
        });
    }

  private:
    void Finish(Exception* error, System::Stream* stream) {
        // The members are moved out before the callback runs, so a second Finish finds no
        // callback. The local reference keeps the socket alive during the call.
        Ref<SSLServerSocketImpl> owner = std::move(_owner);
        System::ServerSocket::AcceptCallback callback = std::move(_callback);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly.
        _callback = nullptr;
        if (callback) callback(owner.GetPtr(), error, stream);
    }

    Ref<SSLServerSocketImpl> _owner;
    System::ServerSocket::AcceptCallback _callback;
};

}  // namespace

SSLServerSocketImpl::SSLServerSocketImpl(System::ServerSocket* wrapped,
                                         SSLContext* context)
    : _wrapped(wrapped), _context(context) {}

void SSLServerSocketImpl::SetContext(SSLContext* context) {
    if (context == nullptr) throw InvalidArgumentException();
    Ref<SSLContext> fresh(context);
    {
        System::Locker guard(_contextLock);
        _context.Swap(fresh);
    }
    // The old context is released here, after the unlock.
}

// Returns a counted reference taken under the lock, so a context that is replaced at that moment
// stays alive for an accept still using it.
Ref<SSLContext> SSLServerSocketImpl::GetContext() const {
    System::Locker guard(_contextLock);
    return _context;
}

void SSLServerSocketImpl::Accept(Ref<System::Stream>& out) {
    Ref<System::Stream> plain;
    _wrapped->Accept(plain);
    Ref<SSLStream> tls;
    GetContext()->CreateSSLStream(plain.GetPtr(), tls);
    // This throws when the handshake fails, and out is assigned only afterwards, so the caller's
    // reference is then unchanged.
    tls->ServerHandshake();
    out = tls;
}

void SSLServerSocketImpl::AsyncAccept(AcceptCallback callback) {
    Ref<AsyncOp> op = new AsyncOp(this, std::move(callback));
    _wrapped->AsyncAccept([op](System::ServerSocket*, Exception* error,
                               System::Stream* stream) { op->Accepted(error, stream); });
}

void SSLServerSocketImpl::AsyncAcceptEx(AcceptExCallback acceptCallback,
                                        StreamCallback streamCallback) {
    Ref<SSLServerSocketImpl> self(this);
    // The first callback reports the accept itself, the second delivers the stream. The second
    // takes the stream before the error, the reverse of the order in AsyncAccept's callback.
    _wrapped->AsyncAcceptEx(
        [self, acceptCallback](System::ServerSocket*, Exception* error) {
            if (acceptCallback) acceptCallback(self.GetPtr(), error);
        },
        [self, streamCallback](System::Stream* stream, Exception* error) {
            if (error != nullptr || stream == nullptr) {
                if (streamCallback) streamCallback(nullptr, error);
                return;
            }
            Ref<SSLStream> tls;
            try {
                self->GetContext()->CreateSSLStream(stream, tls);
            } catch (const Exception& e) {
                std::unique_ptr<Exception> copy(e.Clone());
                if (streamCallback) streamCallback(nullptr, copy.get());
                return;
            }
            // The stream callback runs exactly once, also when the handshake
            // cannot even start.
            try {
                tls->AsyncServerHandshake([tls, streamCallback](Exception* error) {
                    if (streamCallback)
                        streamCallback(error == nullptr ? tls.GetPtr() : nullptr, error);
                });
            } catch (const Exception& e) {
                std::unique_ptr<Exception> copy(e.Clone());
                // The caller never receives this stream, so it is closed here before the error is
                // reported.
                tls->Close();
                if (streamCallback) streamCallback(nullptr, copy.get());
            }
        });
}

std::string SSLServerSocketImpl::ToString() const {
    return FormatString("SSL(%1)", _wrapped);
}

}  // namespace Quillet::Ssl
