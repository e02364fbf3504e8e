/*
 * Runs TLS over the I/O object taken from a plain stream. Initial handshakes go through
 * AsyncDoHandshake, and the blocking forms wait for its callback in DoHandshake. Where the peer is
 * to be checked, a verify record is attached first, and the completion takes it off as binding
 * info or as an error. Meanwhile the stream's read time-out record is borrowed to limit the
 * handshake. Renegotiation has two completions: RenegotiateReadyCb after the request, and
 * RenegotiateHandshakeCb, which RenegotiateMessageCallback sets off when the client's Finished
 * message arrives.
 */
#include "quillet/ssl/SSLStreamAsio.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include <chrono>
#include <condition_variable>

#include "lib/ssl/sslLib.h"
#include "quillet/asio/ErrorTranslation.h"
#include "quillet/asio/IoLog.h"
#include "quillet/ssl/SSLInit.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"

namespace Quillet::Ssl {

using boost::system::error_code;
using System::StreamBase;

namespace {

// The library's code for a peer that closed without close-notify, and the
// short-read code whose hint explains it.
const error_code& UnexpectedEof() {
    // Two error codes are equal only if value and category both match, so this one is built in
    // asio's SSL category to compare equal to what the stream reports.
    static const error_code code(
        static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING)),
        boost::asio::error::get_ssl_category());
    return code;
}
constexpr int kShortReadCode = 0x140000DB;

System::IoService* ServiceOf(System::Stream* plain) {
    return CheckedCast<System::GenericStream>(plain)->GetIoService();
}

// Shared between the blocked caller and the handshake callback. It is held by shared_ptr because
// the callback may still run after the caller has timed out and left.
struct HandshakeWaiter {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    std::shared_ptr<Exception> error;
};

// Handshake log lines name the TLS object.
const Object* IoText(const Ref<System::SslStreamObject>& object) {
    return object.GetPtr();
}

}  // namespace

bool SSLStreamAsio::IsTruncation(const error_code& code) {
    return code == boost::asio::ssl::error::stream_truncated || code == UnexpectedEof() ||
           System::IsTlsTruncated(code);
}

// Takes the I/O object away from the plain stream, which is left without one, so that all further
// traffic passes through TLS. A plain stream that has already lost its object is rejected with
// InvalidStateException.
SSLStreamAsio::SSLStreamAsio(const std::shared_ptr<boost::asio::ssl::context>& context,
                             System::Stream* plain, bool requestClientCertificate)
    : System::GenericStream(ServiceOf(plain)),
      _context(context),
      _requestClientCertificate(requestClientCertificate) {
    auto* generic =
        static_cast<System::GenericStream*>(CheckedCast<System::GenericStream>(plain));
    Ref<System::StreamIoObject> io = generic->GetIoObject();
    if (!io) throw InvalidStateException();
    Ref<System::StreamIoObject> tls;
    System::CreateSslStreamObject(io.GetPtr(), *_context, GetIoService(), tls);
    _asioObject = dynamic_cast<System::SslStreamObject*>(tls.GetPtr());
    SetIoObject(tls.GetPtr());
    generic->SetIoObject(nullptr);

    // A peer that closes without close-notify ends a read like the end of the
    // stream.
    const error_code endOfStream[] = {
        EndOfFile(), make_error_code(boost::asio::ssl::error::stream_truncated),
        UnexpectedEof()};
    SetEndOfStreamErrors(endOfStream, 3);
}

SSLStreamAsio::~SSLStreamAsio() {
    // A renegotiation still waiting must not call back into this object.
    bool pending;
    {
        std::lock_guard<std::mutex> guard(_renegotiationMutex);
        pending = static_cast<bool>(_pendingRenegotiation);
    }
    if (pending && _asioObject) {
        _asioObject->Post([](SSL* ssl) {
            SslLib::SSL_set_msg_callback(ssl, nullptr);
            SslLib::SSL_ctrl(ssl, SSL_CTRL_SET_MSG_CALLBACK_ARG, 0, nullptr);
        });
    }
}

void SSLStreamAsio::ClientHandshake(const std::string& peerName,
                                    const std::string& thumbprint) {
    if (peerName.empty() && thumbprint.empty()) {
        throw InvalidArgumentException(
            "SSL client handshake: missing peerName or thumbprint");
    }
    DoHandshake(0, peerName, thumbprint);
}

void SSLStreamAsio::ServerHandshake() {
    DoHandshake(1, std::string(), std::string());
}

void SSLStreamAsio::AsyncClientHandshake(const std::string& peerName,
                                         const std::string& thumbprint,
                                         HandshakeCallback callback) {
    AsyncDoHandshake(0, peerName, thumbprint, std::move(callback));
}

void SSLStreamAsio::AsyncServerHandshake(HandshakeCallback callback) {
    AsyncDoHandshake(1, std::string(), std::string(), std::move(callback));
}

// Turns the asynchronous handshake into a blocking one; type 0 is the client side, 1 the server
// side. It must not be called on the only thread serving the stream's IoService, since the awaited
// completion has to run there.
void SSLStreamAsio::DoHandshake(int32_t type, const std::string& peerName,
                                const std::string& thumbprint) {
    auto waiter = std::make_shared<HandshakeWaiter>();
    AsyncDoHandshake(type, peerName, thumbprint, [waiter](Exception* error) {
        std::lock_guard<std::mutex> guard(waiter->mutex);
        // The exception lives only until the callback returns, so the waiting thread needs a
        // clone.
        if (error != nullptr) waiter->error.reset(error->Clone());
        waiter->done = true;
        waiter->condition.notify_all();
    });
    int64_t timeoutUs = GetHandshakeTimeoutUs();
    std::unique_lock<std::mutex> guard(waiter->mutex);
    // A negative time-out means waiting without a limit. The predicate covers spurious wake-ups
    // and a handshake that finished before the wait began.
    if (timeoutUs < 0) {
        waiter->condition.wait(guard, [&waiter] { return waiter->done; });
    } else {
        // steady_clock is the monotonic clock.
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutUs);
        if (!waiter->condition.wait_until(guard, deadline,
                                          [&waiter] { return waiter->done; })) {
            // This ends only the wait, not the handshake. The borrowed read time-out uses the same
            // duration, so a caller may see either this TimeoutException or the
            // SSLHandshakeTimeoutException made in MakeHandshakeException.
            waiter->error = std::make_shared<TimeoutException>();
            waiter->done = true;
        }
    }
    if (waiter->error) waiter->error->Throw();
}

// Lends the stream's read time-out to the handshake. The old settings are saved under the lock
// before SetReadTimeout installs the handshake's own, and _borrowedReadRecord tells
// EndTimedHandshake whether there is anything to give back.
void SSLStreamAsio::StartTimedHandshake(const char* timeoutName) {
    {
        System::Locker guard(*this);
        // A read already running keeps the read record; the handshake then runs
        // without a time-out of its own.
        _borrowedReadRecord = _readRecord.state.load() != OperationRecord::Running;
        if (!_borrowedReadRecord) return;
        _saved.ticks = _readRecord.ticks;
        _saved.logLevel = _timeoutLogLevel;
        _saved.name = _name;
        _readRecord.startTime = System::GetMonotonicTimeUs();
        _readRecord.state.store(OperationRecord::Running, std::memory_order_seq_cst);
    }
    SetReadTimeout(GetHandshakeTimeoutUs(), Service::Level::Error, timeoutName);
}

// Returns the state in which the handshake left the record, so that the caller can recognise a
// time-out. If the record was not borrowed the answer is Idle, and a read in progress is not
// touched.
uint32_t SSLStreamAsio::EndTimedHandshake(bool restore) {
    System::Locker guard(*this);
    if (!_borrowedReadRecord) return OperationRecord::Idle;
    _borrowedReadRecord = false;
    // A single exchange reads the final state and frees the record, so a time-out cannot slip in
    // between the two and be lost.
    uint32_t state = _readRecord.state.exchange(OperationRecord::Idle);
    if (restore) {
        // The caller's own read time-out stays as it was before the handshake.
        _readRecord.ticks = _saved.ticks;
        _readRecord.remainingTicks.store(static_cast<int32_t>(_saved.ticks));
        _timeoutLogLevel = _saved.logLevel;
        _name = _saved.name;
    }
    return state;
}

void SSLStreamAsio::AsyncDoHandshake(int32_t type, const std::string& peerName,
                                     const std::string& thumbprint,
                                     HandshakeCallback callback) {
    if (type == 2) QEL_NOT_REACHED();
    Service::Logger* io = System::GetIoLogger();
    SSL* ssl = _asioObject->GetSslHandle();
    if (type == 0) {
        QUILLET_LOG(io, Service::Level::Verbose,
                    "SSL client handshake: (%1), expectedServerName (%2), "
                    "expectedServerThumbprint (%3), unverifiedAction (fail)",
                    IoText(_asioObject), peerName, thumbprint);
        // SetVerifyParams may throw, for instance on a host name that is too long. It therefore
        // comes before StartTimedHandshake, so the read record is not left borrowed; the exception
        // goes to the caller and the callback does not run.
        SetVerifyParams(ssl, peerName, thumbprint, VerifyClient);
    } else {
        type = 1;
        QUILLET_LOG(io, Service::Level::Verbose,
                    "SSL server handshake: (%1), requestClientCertificate (%2)",
                    IoText(_asioObject), _requestClientCertificate);
        // Without this request no record is attached, and the peer info taken later is null.
        if (_requestClientCertificate) SetVerifyParams(ssl, "", "", VerifyServer);
    }
    StartTimedHandshake("SSL Async Handshake Timeout");

    // The handler holds this reference, so the stream lives until the handshake has completed.
    Ref<SSLStreamAsio> self(this);
    int64_t start = System::GetMonotonicTimeUs();
    System::ErrorHandler handler = System::WrapHandler(
        GetIoService(),
        [self, type, callback = std::move(callback), start](const error_code& code) {
            if (code) self->LogHandshakeFailure("Failed to SSL handshake", code, start);
            self->HandshakeCb(type, code, callback);
        });
    _asioObject->AsyncHandshake(type, std::move(handler));
}

// Gives the read record back first, so that the callback can start reads under its own time-out.
// On success the verify record becomes the binding info; on failure MakeHandshakeException looks
// in it for a refusal. The error object is released when the callback has returned.
void SSLStreamAsio::HandshakeCb(int32_t type, const error_code& code,
                                const HandshakeCallback& callback) {
    uint32_t state = EndTimedHandshake(true);
    if (!code) TakeBindingInfos();
    if (callback) {
        std::shared_ptr<Exception> error = MakeHandshakeException(
            "HandshakeCb", code, state == OperationRecord::TimedOut);
        callback(error.get());
    }
}

// Replaces the peer info by that of the handshake just finished, which may be null, and passes it
// to the I/O object together with an empty local info.
void SSLStreamAsio::TakeBindingInfos() {
    Ref<SSLBindingInfoImpl> peer;
    TakePeerBindingInfo(_asioObject->GetSslHandle(), peer);
    _peerInfo = peer;
    Ref<SSLBindingInfoImpl> local = new SSLBindingInfoImpl();
    _asioObject->SetBindingInfo(local.GetPtr(), _peerInfo.GetPtr());
}

// Picks the most specific error: a recorded refusal of the peer, then a truncated connection, then
// the plain translation of the code. A success code returns before the verify record is touched,
// which RenegotiateReadyCb depends on.
std::shared_ptr<Exception> SSLStreamAsio::MakeHandshakeException(const char* operation,
                                                                 const error_code& code,
                                                                 bool timedOut) {
    if (!code) return nullptr;
    std::shared_ptr<Exception> error;
    TakeVerifyException(_asioObject->GetSslHandle(), error);
    if (!error) {
        if (IsTruncation(code)) {
            std::string reason = code.message();
            error = std::make_shared<SSLException>(
                reason, "SSL Exception: " + reason + GetErrorHint(kShortReadCode));
        } else {
            error = System::ErrorCodeToException(code);
        }
        // Stands inside the branch without a refusal, so a refused certificate is reported as such
        // even if time ran out. Otherwise the time-out changes the exception's type and keeps the
        // text.
        if (timedOut)
            error = std::make_shared<SSLHandshakeTimeoutException>(error->what());
    }
    Service::Log(System::GetIoLogger(), Service::Level::Error, "%1; %2; error: %3",
                 operation, IoText(_asioObject), *error);
    return error;
}

void SSLStreamAsio::LogHandshakeFailure(const char* text, const error_code& code,
                                        int64_t start) {
    // The clock counts microseconds: a difference of 2500000 is logged as 2500msec.
    QUILLET_LOG(System::GetIoConnectionLogger(), Service::Level::Warning,
                "%1; %2, e: %3, duration: %4msec", text, static_cast<const Object*>(this),
                code, (System::GetMonotonicTimeUs() - start) / 1000);
}

// Works in three steps: the done handler is stored, the connection's settings are changed, and the
// renegotiation is started. The handler has to be stored first, because the message callback looks
// for it as soon as the client's Finished arrives.
void SSLStreamAsio::RenegotiateRequestClientCertificate(const std::string& caFile,
                                                        HandshakeCallback ready,
                                                        HandshakeCallback done) {
    Ref<SSLStreamAsio> self(this);
    {
        std::lock_guard<std::mutex> guard(_renegotiationMutex);
        _renegotiatedPeer = nullptr;
        // The stored handler also holds a reference to this stream. The message callback gets only
        // a bare pointer, which stays valid through that reference.
        _pendingRenegotiation = System::WrapHandler(
            GetIoService(), [self, done = std::move(done)](const error_code& code) {
                self->RenegotiateHandshakeCb(code, done);
            });
    }
    StartTimedHandshake("SSL Async Renegotiate Handshake Timeout");

    // The connection may be carrying data: change it on its strand.
    _asioObject->Post([self, caFile](SSL* ssl) {
        if (!caFile.empty()) {
            // A file that cannot be loaded gives null, and the connection keeps the list it had.
            // SSL_set_client_CA_list takes ownership of the names, so they are not freed here.
            if (STACK_OF(X509_NAME)* names =
                    SslLib::SSL_load_client_CA_file(caFile.c_str())) {
                SslLib::SSL_set_client_CA_list(ssl, names);
            }
        }
        // Attaches a fresh record for the coming client certificate; the one from the first
        // handshake was taken off when that ended.
        SetVerifyParams(ssl, "", "", VerifyServer);
        SslLib::SSL_ctrl(ssl, SSL_CTRL_SET_MSG_CALLBACK_ARG, 0, self.GetPtr());
        SslLib::SSL_set_msg_callback(ssl, RenegotiateMessageCallback);
    });

    int64_t start = System::GetMonotonicTimeUs();
    System::ErrorHandler handler = System::WrapHandler(
        GetIoService(), [self, ready = std::move(ready), start](const error_code& code) {
            if (code) self->LogHandshakeFailure("Failed to SSL renegotiate", code, start);
            self->RenegotiateReadyCb(code, ready);
        });
    _asioObject->AsyncHandshake(System::SslStreamObject::Renegotiate, std::move(handler));
}

// Success here means only that the renegotiation call has completed. The verify record then stays
// attached, as the client's certificate is collected later by RenegotiateMessageCallback.
void SSLStreamAsio::RenegotiateReadyCb(const error_code& code,
                                       const HandshakeCallback& callback) {
    uint32_t state = EndTimedHandshake(true);
    if (callback) {
        std::shared_ptr<Exception> error = MakeHandshakeException(
            "RenegotiateReadyCb", code, state == OperationRecord::TimedOut);
        callback(error.get());
    }
}

// The library calls this for protocol messages, and only a received Finished passes the test:
// direction 0 means received, and the first byte of a handshake message is its type. Finished
// closes the client's part of the handshake, after its certificate.
void SSLStreamAsio::RenegotiateMessageCallback(int direction, int, int contentType,
                                               const void* bytes, size_t length, SSL* ssl,
                                               void* argument) {
    if (direction != 0 || contentType != SSL3_RT_HANDSHAKE || length == 0 ||
        static_cast<const uint8_t*>(bytes)[0] != SSL3_MT_FINISHED) {
        return;
    }
    auto* self = static_cast<SSLStreamAsio*>(argument);
    // The callback removes itself before anything else, so one renegotiation is reported once.
    SslLib::SSL_ctrl(ssl, SSL_CTRL_SET_MSG_CALLBACK_ARG, 0, nullptr);
    SslLib::SSL_set_msg_callback(ssl, nullptr);
    std::function<void(const error_code&)> handler;
    {
        std::lock_guard<std::mutex> guard(self->_renegotiationMutex);
        // The client's certificate has been checked by now; its record is taken
        // here, on the connection's strand.
        TakePeerBindingInfo(ssl, self->_renegotiatedPeer);
        // Moved out under the lock and used after it. The local handler now carries the reference
        // that keeps self alive for the rest of this function.
        handler = std::move(self->_pendingRenegotiation);
        self->_pendingRenegotiation = nullptr;
    }
    // Reported once the server's own Finished has been written, so that the
    // caller's next write cannot overtake it.
    if (!handler) return;
    boost::asio::io_context& context = self->GetIoService()->GetIoContext();
    // The handler is posted to the io_context instead of being called here, so the caller's code
    // does not run inside the TLS library's own call or on the connection's strand.
    self->_asioObject->AfterOutput([handler, &context] {
        boost::asio::post(context, [handler] { handler(error_code()); });
    });
}

// Does not use TakeBindingInfos: the verify record was already taken on the strand, so a second
// take would find none and set the peer info to null.
void SSLStreamAsio::RenegotiateHandshakeCb(const error_code& code,
                                           const HandshakeCallback& callback) {
    bool timedOut = _readRecord.state.load() == OperationRecord::TimedOut;
    if (!code) {
        Ref<SSLBindingInfoImpl> peer;
        {
            std::lock_guard<std::mutex> guard(_renegotiationMutex);
            // The swap moves the result out and leaves the member null. A client that sent no
            // certificate gives a null peer here.
            peer.Swap(_renegotiatedPeer);
        }
        _peerInfo = peer;
        Ref<SSLBindingInfoImpl> local = new SSLBindingInfoImpl();
        _asioObject->SetBindingInfo(local.GetPtr(), _peerInfo.GetPtr());
    }
    if (callback) {
        std::shared_ptr<Exception> error =
            MakeHandshakeException("RenegotiateHandshakeCb", code, timedOut);
        callback(error.get());
    }
}

}  // namespace Quillet::Ssl
