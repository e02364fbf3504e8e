/*
 * Wraps an inner stream so that one client connection can pass back and forth between a user and
 * the idle pool. MarkAsIdle starts a zero-length read that watches the parked stream. Claim takes
 * the connection back while that read may still be out, so AsyncRead can have to park the user's
 * buffer until AsyncReadDone starts the real read. The connection's own lock guards the use flag,
 * the callbacks and the parked read.
 */
#include "quillet/http/HttpConnectionPoolImpl.h"
#include "quillet/http/HttpModule.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Locker.h"

namespace Quillet::Http {

using System::Locker;

namespace {
const char* const kIdleTimeoutText = "An idle stream in the pool is being closed.";
}

HttpCnx::HttpCnx(SecondaryHttpConnectionPool* secondary)
    : _secondary(secondary), _created(System::GetMonotonicTimeUs()) {}

// The slot in the secondary's open count belongs to the object, not to its stream: closing alone
// frees nothing, and the slot goes back when the last reference does.
void HttpCnx::OnLastReference() {
    _secondary->DecConnectionCount();
}

System::Stream* HttpCnx::Inner() const {
    if (!_inner) throw IOException("Connection is not open");
    return _inner.GetPtr();
}

void HttpCnx::SetInner(System::Stream* inner) {
    Locker guard(*this);
    _inner = inner;
}

std::string HttpCnx::ToString() const {
    return _inner ? _inner->ToString() : std::string("(null)");
}

bool HttpCnx::IsInUse() {
    Locker guard(*this);
    return _inUse;
}

void HttpCnx::Write(const char* data, int32_t length) {
    Inner()->Write(data, length);
}

void HttpCnx::WriteV(const System::ConstBuffer* buffers, uint64_t count) {
    Inner()->WriteV(buffers, count);
}

int32_t HttpCnx::Read(char* buffer, int32_t size) {
    return Inner()->Read(buffer, size);
}

void HttpCnx::SetWriteTimeout(int64_t timeoutUs, int32_t logLevel, const char* name) {
    Inner()->SetWriteTimeout(timeoutUs, logLevel, name);
}

void HttpCnx::SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char* name) {
    Inner()->SetReadTimeout(timeoutUs, logLevel, name);
}

bool HttpCnx::QueryBindingInfo(const std::type_info& wanted,
                               Ref<System::BindingInfo>& local,
                               Ref<System::BindingInfo>& peer) {
    return Inner()->QueryBindingInfo(wanted, local, peer);
}

// Takes no lock, since AsyncReadDone calls it with the lock held. The flag goes up before the
// inner stream starts to close.
void HttpCnx::Close() {
    _closed.store(true, std::memory_order_seq_cst);
    if (_inner) _inner->Close();
}

void HttpCnx::AsyncWrite(const char* data, int32_t length, WriteCallback callback) {
    Locker guard(*this);
    System::Stream* inner = Inner();
    _writeCallback = std::move(callback);
    Ref<HttpCnx> self(this);
    inner->AsyncWrite(data, length, [self](System::Stream*, Exception* error) {
        // Moved out under the lock but called without it, so the callback may start the next
        // write, which takes the same lock and stores a new callback.
        WriteCallback done;
        {
            Locker guard(*self);
            done = std::move(self->_writeCallback);
            self->_writeCallback = nullptr;
        }
        if (done) done(self.GetPtr(), error);
    });
}

void HttpCnx::AsyncWriteV(const std::vector<System::ConstBuffer>& buffers,
                          WriteCallback callback) {
    Locker guard(*this);
    System::Stream* inner = Inner();
    _writeCallback = std::move(callback);
    Ref<HttpCnx> self(this);
    inner->AsyncWriteV(buffers, [self](System::Stream*, Exception* error) {
        WriteCallback done;
        {
            Locker guard(*self);
            done = std::move(self->_writeCallback);
            self->_writeCallback = nullptr;
        }
        if (done) done(self.GetPtr(), error);
    });
}

// Under the lock.
void HttpCnx::StartInnerRead(char* buffer, int32_t size) {
    Ref<HttpCnx> self(this);
    Inner()->AsyncRead(buffer, size,
                       [self](System::Stream*, Exception* error, int32_t n) {
                           self->AsyncReadDone(error, n);
                       });
}

void HttpCnx::AsyncRead(char* buffer, int32_t size, ReadCallback callback) {
    Locker guard(*this);
    _readCallback = std::move(callback);
    // The idle read still occupies the stream, so the buffer and length wait here for
    // AsyncReadDone.
    if (_idleReadPending) {
        _pendingReadBuffer = buffer;
        _pendingReadLength = size;
        return;
    }
    StartInnerRead(buffer, size);
}

bool HttpCnx::MarkAsIdle(int64_t idleTimeoutUs) {
    try {
        Locker guard(*this);
        _inUse = false;
        System::Stream* inner = Inner();
        inner->SetReadTimeout(idleTimeoutUs, Service::Level::Trivia, kIdleTimeoutText);
        StartInnerRead(&_idleByte, 0);
        _idleReadPending = true;
        return true;
    } catch (const Exception&) {
        return false;
    }
}

// Tests and sets the flag under one lock, so of two claimants the second gets false. The idle
// timeout is replaced, or it would still govern the new user's reads.
bool HttpCnx::Claim() {
    Locker guard(*this);
    if (_inUse) return false;
    _inUse = true;
    try {
        Inner()->SetReadTimeout(-1, Service::Level::Trivia, "");
    } catch (const Exception&) {
        // A stream that cannot take the setting fails its user's first call.
    }
    return true;
}

// Completes idle and user reads alike. In use, a user read or an error goes to the callback, while
// a finished idle read makes way for the parked read. In use with no callback waiting, just the
// pending mark is cleared. Not in use, the parked stream spoke or failed, so it is closed.
void HttpCnx::AsyncReadDone(Exception* error, int32_t count) {
    ReadCallback callback;
    std::shared_ptr<Exception> failure;
    bool wasIdle = false;
    {
        Locker guard(*this);
        if (_inUse) {
            if (!_idleReadPending || error) {
                callback = std::move(_readCallback);
                _readCallback = nullptr;
            } else if (_readCallback) {
                try {
                    char* buffer = _pendingReadBuffer;
                    int32_t length = _pendingReadLength;
                    _pendingReadBuffer = nullptr;
                    _pendingReadLength = 0;
                    _idleReadPending = false;
                    StartInnerRead(buffer, length);
                } catch (const Exception& e) {
                    failure = CloneCurrent(e);
                    callback = std::move(_readCallback);
                    _readCallback = nullptr;
                }
            }
        } else {
            wasIdle = true;
            Close();
        }
        _idleReadPending = false;
    }
    if (callback) callback(this, failure ? failure.get() : error, count);
    if (wasIdle) {
        // Done after the connection's lock is released: the pool claims connections while holding
        // the secondary's lock, so taking the two in the opposite order here could deadlock.
        _secondary->RemoveConnection(this);
        _secondary->primary->RemoveConnection(this);
    }
}

}  // namespace Quillet::Http
