/*
 * Sends HTTP requests over pooled connections and hands back a response once its head has arrived.
 * The agent adds the Host, Cookie and CSRF fields to a request and starts an exchange for it,
 * which gets a connection from the pool, writes the request block by block, then reads up to the
 * blank line after the head. Each step is started from the callback of the one before, under the
 * exchange's lock. An exchange ends once, with a response or an error, then wakes its waiters and
 * runs the caller's callback.
 */
#include "quillet/http/UserAgent.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "quillet/asio/NamedPipeBindingInfo.h"
#include "quillet/asio/TCPObjects.h"
#include "quillet/http/ConnectionScheduler.h"
#include "quillet/http/HttpModule.h"
#include "quillet/http/HttpText.h"
#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Condition.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"

namespace Quillet::Http {

using Service::Level::Error;
using Service::Level::Info;
using System::Locker;

namespace {

// Size of one request block and the limit for a response head: a head of exactly 8,192 bytes still
// passes, one unfinished by then fails.
constexpr int32_t kHeaderBufferSize = 8192;
// The header that carries a session's CSRF token from a server of this
// system; it is sent back with every later request of the agent.
const char* const kCsrfHeader = "Tolvex-CSRF-Token";

// -2 means not looked up yet; -1 is what a configured value below 1 becomes.
std::atomic<int64_t> g_defaultReadTimeout{-2};

// In microseconds: 300000000 (300 s) without a setting, 30000000 for 30 configured seconds, -1 for
// 0 or less. A lookup that throws leaves the 300 s. The first value stored stays for the process,
// and threads that look it up at the same time all return that one.
int64_t DefaultReadTimeout() {
    int64_t current = g_defaultReadTimeout.load();
    if (current != -2) return current;
    int64_t value = 300000000;
    try {
        Service::App* app = Service::GetApp();
        if (Service::Config* config = app ? app->GetConfig() : nullptr) {
            Ref<Service::Config::View> root;
            config->GetRootView(root);
            int32_t seconds = 0;
            if (root->GetInt("quillet/http/defaultClientReadTimeoutSeconds", seconds)) {
                value = seconds < 1 ? -1 : static_cast<int64_t>(seconds) * 1000000;
            }
        }
    } catch (const Exception&) {
    }
    g_defaultReadTimeout.compare_exchange_strong(current, value);
    return g_defaultReadTimeout.load();
}

struct BindingInfos {
    Ref<System::BindingInfo> tcp[2];
    Ref<System::BindingInfo> pipe[2];
    Ref<System::BindingInfo> ssl[2];
};

}  // namespace

// Holds what its exchanges share. An exchange takes its own references to these objects and none
// to the agent, so it can finish after the agent is gone.
class UserAgentImpl final : public UserAgent, public ObjectImpl {
  public:
    class BindingCache;
    class CsrfSlot;
    class AsyncSendRequestHelper;

    UserAgentImpl(ConnectionSpec* spec, CookieStore* cookies, HttpConnectionPool* pool);
    ~UserAgentImpl() override;

    void SendRequest(ClientRequest* request, Ref<ClientResponse>& out) override;
    void AsyncSendRequest(ClientRequest* request, UserAgentCallback callback,
                          Ref<PendingRequestItem>& out) override;
    void WaitForResponse(PendingRequestItem* item, Ref<ClientResponse>& out) override;
    void WaitForResponse(PendingRequestItem* item, int64_t timeoutUs,
                         Ref<ClientResponse>& out) override;
    void CloseIdleConnections() override { _pool->CloseIdleConnections(_spec.GetPtr()); }
    HttpConnectionPool* GetConnectionPool() override { return _pool.GetPtr(); }
    ConnectionSpec* GetConnectionSpec() override { return _spec.GetPtr(); }
    CookieStore* GetCookieStore() override { return _cookies.GetPtr(); }
    void GetLastBindingInfo(const std::type_info& kind, Ref<System::BindingInfo>& first,
                            Ref<System::BindingInfo>& second) override;
    // "<last binding: <LOCAL, PEER>>" once a connection was used, else the spec's text.
    std::string ToString() const override;

  private:
    Ref<ConnectionSpec> _spec;
    Ref<CookieStore> _cookies;
    Ref<HttpConnectionPool> _pool;
    Ref<BindingCache> _bindings;
    Ref<CsrfSlot> _csrf;
};

// What the last connection used reported about itself.
class UserAgentImpl::BindingCache final : public ObjectImpl {
  public:
    // The stored snapshot is const and replaced whole, so a reader never sees the infos of two
    // connections mixed. It is null until a connection was first obtained.
    std::shared_ptr<const BindingInfos> Get() const { return std::atomic_load(&_infos); }
    void Set(std::shared_ptr<const BindingInfos> infos) {
        std::atomic_store(&_infos, infos);
    }

  private:
    std::shared_ptr<const BindingInfos> _infos;
};

// The CSRF token a server gave the agent, shared by its exchanges.
class UserAgentImpl::CsrfSlot final : public ObjectImpl {
  public:
    std::string Get() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _token;
    }
    void Set(const std::string& token) {
        std::lock_guard<std::mutex> guard(_mutex);
        _token = token;
    }

  private:
    std::mutex _mutex;
    std::string _token;
};

// One request exchange.
class UserAgentImpl::AsyncSendRequestHelper final : public PendingRequestItem,
                                                    public System::ScheduledItemMixin,
                                                    public System::WaitableObjectImpl {
  public:
    // Sending lasts until the first block is written; a failed send there moves to Retrying, and a
    // second failure ends the exchange. Committed begins with the first block written, after which
    // nothing is sent again, since the server may already have acted on the request. Done is
    // final.
    enum State : int32_t {
        Created = 0,
        Sending = 1,
        Retrying = 2,
        Committed = 3,
        Done = 4
    };

    AsyncSendRequestHelper(HttpConnectionPool* pool, ConnectionSpec* spec,
                           CookieStore* cookies, BindingCache* bindings, CsrfSlot* csrf,
                           ClientRequest* request, UserAgentCallback callback)
        : _pool(pool),
          _spec(spec),
          _cookies(cookies),
          _bindings(bindings),
          _csrf(csrf),
          _request(request),
          _callback(std::move(callback)),
          _scheduler(spec->GetScheduler()),
          _connectionText(spec->ToString()) {
        std::memset(_headerBuf, 0, sizeof _headerBuf);
        _writePos = _headerBuf;
    }

    std::string ToString() const override {
        return FormatString("<%1, %2>", _request ? _request->GetPath() : std::string(),
                            _connectionText);
    }

    void Start() {
        _opid = Service::GetThreadLogContext("opid");
        Locker guard(*this);
        _state = Sending;
        RequestConnection();
    }

    bool Cancel() override { return Cancel(nullptr); }
    // False when the exchange has already ended. Otherwise it ends with the given error, or with
    // CanceledException without one, and its callback still gets to run.
    bool Cancel(Exception* error) override {
        Locker guard(*this);
        if (_state == Done) return false;
        if (error) {
            TerminateImpl(*error);
        } else {
            TerminateImpl(CanceledException());
        }
        return true;
    }

    // -1 waits without limit; lower values are refused. Running out of time does more than stop
    // the wait: it terminates the exchange, so the callback gets the TimeoutException too.
    void Wait(int64_t timeoutUs, Ref<ClientResponse>& out) {
        if (timeoutUs < -1) throw InvalidArgumentException();
        if (_scheduler) {
            WaitOnScheduler(timeoutUs);
        } else {
            Locker guard(*this);
            if (timeoutUs == -1) {
                while (_state != Done) System::WaitableObjectImpl::Wait();
            } else {
                // The deadline is fixed once, so wake-ups that do not end the exchange cannot
                // lengthen the wait.
                int64_t deadline = System::GetMonotonicTimeUs() + timeoutUs;
                while (_state != Done) {
                    int64_t left = deadline - System::GetMonotonicTimeUs();
                    if (left <= 0) {
                        TerminateImpl(TimeoutException());
                        break;
                    }
                    TimedWait(left);
                }
            }
        }
        if (_error) _error->Throw();
        out = _response;
    }

  private:
    // The wait of a connection that runs on a scheduler: through it, so that
    // one running everything on one thread runs the exchange meanwhile, and
    // timed by its clock.
    void WaitOnScheduler(int64_t timeoutUs) {
        bool done;
        {
            // This lock is released before the exchange's own is taken below. MarkDone takes the
            // two in the opposite order, so holding both here could deadlock.
            std::unique_lock<std::mutex> hold(_doneLock);
            done = _scheduler->WaitFor(
                hold, _doneChanged,
                timeoutUs == -1 ? ConnectionScheduler::kNoTimeoutUs : timeoutUs,
                [this] { return _done; });
        }
        if (done) return;
        Locker guard(*this);
        // The exchange may have ended between the wait and this lock; TerminateImpl then changes
        // nothing, and the waiter gets that result.
        TerminateImpl(TimeoutException());
    }

    // Under the lock, as the exchange ends.
    void MarkDone() {
        _state = Done;
        // Without a scheduler the waiters sleep on the object itself; with one they watch _done,
        // which has its own lock and condition.
        if (!_scheduler) return NotifyAll();
        {
            // Set under the waiters' lock, so that the change cannot fall between a waiter's check
            // and its sleep, which would lose the wake-up.
            std::lock_guard<std::mutex> hold(_doneLock);
            _done = true;
        }
        _doneChanged.notify_all();
    }

    // Under the lock.
    void RequestConnection() {
        // The callback's reference keeps the exchange alive while the pool works, even if the
        // caller drops its item.
        Ref<AsyncSendRequestHelper> self(this);
        _pool->AsyncGetConnection(
            _spec.GetPtr(),
            [self](HttpTransaction* connection, Exception* error) {
                self->OnConnection(connection, error);
            },
            _poolRequest);
    }

    // Records the binding info before taking the exchange's lock, even for an exchange canceled
    // meanwhile. If that fails, a copy of the exception goes to TryInt and ends the exchange as an
    // error from the pool would.
    void OnConnection(HttpTransaction* connection, Exception* error) {
        std::shared_ptr<Exception> refreshError;
        if (connection) {
            try {
                auto infos = std::make_shared<BindingInfos>();
                connection->QueryBindingInfo(typeid(System::TCPBindingInfo),
                                             infos->tcp[0], infos->tcp[1]);
                connection->QueryBindingInfo(typeid(System::NamedPipeBindingInfo),
                                             infos->pipe[0], infos->pipe[1]);
                connection->QueryBindingInfo(typeid(System::SSLBindingInfo),
                                             infos->ssl[0], infos->ssl[1]);
                _bindings->Set(infos);
            } catch (const Exception& e) {
                refreshError = CloneCurrent(e);
            }
        }
        TryInt(connection, refreshError ? refreshError.get() : error);
    }

    void TryInt(HttpTransaction* connection, Exception* error) {
        bool complete = false;
        {
            Locker guard(*this);
            _poolRequest = nullptr;
            if (error) {
                complete = SetErrorUnlessDone(*error);
            } else if (_state == Done) {
                QUILLET_LOG(GetHttpModuleLogger(), Info,
                            "Connection completed after request has been canceled; %1",
                            connection->ToString());
                _pool->CloseIdleConnections(_spec.GetPtr());
                // Neither returned nor used: closing it frees its slot now.
                connection->Close();
            } else {
                try {
                    int32_t n = _request->Read(_sendBuf, kHeaderBufferSize);
                    // A request already at its end before the first block is an error; nothing has
                    // been sent then.
                    if (n < 0) {
                        complete = SetErrorUnlessDone(InvalidArgumentException());
                    } else {
                        // Set before the write starts, because WriteCb drops a completion whose
                        // stream is not the current connection.
                        _connection = connection;
                        _connectionText = connection->ToString();
                        Write(n);
                    }
                } catch (const Exception& e) {
                    complete = HandleSendFailure(e, connection);
                }
            }
        }
        if (complete) Complete();
    }

    // Under the lock.
    void Write(int32_t n) {
        Ref<AsyncSendRequestHelper> self(this);
        _connection->AsyncWrite(_sendBuf, n,
                                [self](System::Stream* stream, Exception* error) {
                                    self->WriteCb(stream, error);
                                });
    }

    // False once the exchange has ended or moved to another connection, which is how late
    // callbacks of an old one are told apart. The cast is there because the callbacks deliver a
    // Stream pointer.
    bool IsCurrent(System::Stream* stream) const {
        return _connection &&
               static_cast<System::Stream*>(_connection.GetPtr()) == stream;
    }

    // Drives the sending: each finished write fetches the next block and writes it, until Read
    // gives -1; the request is then closed and reading starts. A request of 20,000 bytes takes
    // three writes if each read fills the buffer: 8,192, 8,192 and 3,616.
    void WriteCb(System::Stream* stream, Exception* error) {
        bool complete = false;
        {
            Locker guard(*this);
            if (!IsCurrent(stream)) {
                QUILLET_LOG(
                    GetHttpModuleLogger(), Info,
                    "Write completed after request has been canceled; %1, state: %2",
                    stream->ToString(), static_cast<int32_t>(_state));
                return;
            }
            if (error) {
                complete = HandleSendFailure(*error, _connection.GetPtr());
            } else {
                try {
                    // From here on HandleSendFailure no longer retries, whether a later block or
                    // the reading of the answer fails.
                    _state = Committed;
                    int32_t n = _request->Read(_sendBuf, kHeaderBufferSize);
                    if (n != -1) {
                        Write(n);
                    } else {
                        _request->Close();
                        ReadMore();
                    }
                } catch (const Exception& e) {
                    complete = HandleSendFailure(e, _connection.GetPtr());
                }
            }
        }
        if (complete) Complete();
    }

    // Under the lock.
    void ReadMore() {
        Ref<AsyncSendRequestHelper> self(this);
        // Room behind the bytes already scanned: after 3,000 bytes, 5,192. It cannot be 0 here,
        // since Scan rejects a full buffer without a complete head instead of reading on.
        int32_t left = static_cast<int32_t>(_headerBuf + kHeaderBufferSize - _writePos);
        _connection->AsyncRead(
            _writePos, left, [self](System::Stream* stream, Exception* error, int32_t n) {
                self->ReadHeaderImpl(stream, error, n);
            });
    }

    // Under the lock; true when the exchange has ended and Complete is due.
    bool HandleSendFailure(const Exception& error, HttpTransaction* connection) {
        std::string connectionText =
            connection ? connection->ToString() : _connectionText;
        // One retry at most. The first failure while Sending falls through to it, as a pooled
        // connection may have been closed by the server while idle; in Retrying or Committed the
        // error is final.
        switch (_state) {
            case Done:
                QUILLET_LOG(GetHttpModuleLogger(), Info,
                            "Ignore user agent secondary error; %1, %2", connectionText,
                            error.what());
                return false;
            case Retrying:
            case Committed:
                SetError(error);
                return true;
            default:
                break;
        }
        _state = Retrying;
        QUILLET_LOG(GetHttpModuleLogger(), Info,
                    "User agent failed to send request, will retry; %1, %2",
                    connectionText, error.what());
        try {
            // Dropping the connection makes its late callbacks fail IsCurrent, and the scan of the
            // head starts afresh for the new one.
            if (_connection) _connection->Close();
            _connection = nullptr;
            _writePos = _headerBuf;
            _lineHasContent = _sawContent = false;
            // The request has to go out again from its first byte. If Rewind throws, that
            // exception ends the exchange in place of the first error.
            _request->Rewind();
            // The idle connections to the same server are presumably stale too.
            _pool->CloseIdleConnections(_spec.GetPtr());
            RequestConnection();
            return false;
        } catch (const Exception& e) {
            SetError(e);
            return true;
        }
    }

    void ReadHeaderImpl(System::Stream* stream, Exception* error, int32_t n) {
        bool complete = false;
        {
            Locker guard(*this);
            if (!IsCurrent(stream)) return;
            try {
                if (error) {
                    // The state is Committed whenever a read is pending, so a failed read or a
                    // closed stream ends the exchange without a retry.
                    complete = HandleSendFailure(*error, _connection.GetPtr());
                } else if (n <= 0) {
                    complete = HandleSendFailure(
                        MalformedHeaderException(FormatString(
                            "Server closed connection after %1 response bytes read",
                            static_cast<int64_t>(_writePos - _headerBuf))),
                        _connection.GetPtr());
                } else {
                    complete = Scan(n);
                }
            } catch (const Exception& e) {
                complete = HandleSendFailure(e, _connection.GetPtr());
            }
        }
        if (complete) Complete();
    }

    // Under the lock; the n bytes just read at writePos.
    bool Scan(int32_t n) {
        char* end = _writePos + n;
        bool headerComplete = false;
        // Works across reads, since the position and the two flags are members. Blank lines before
        // the first content are skipped; after it, a line of nothing but spaces and CRs ends the
        // head. In "HTTP/1.1 200 OK" followed by CR LF CR LF, the first LF clears _lineHasContent,
        // and the second finds it false with _sawContent true.
        while (_writePos < end) {
            char c = *_writePos++;
            if (c == '\0')
                return SetErrorUnlessDone(MalformedHeaderException("Invalid value '"));
            if (c == '\n') {
                if (!_lineHasContent && _sawContent) {
                    headerComplete = true;
                    break;
                }
                _lineHasContent = false;
            } else if (c != ' ' && c != '\r') {
                _lineHasContent = _sawContent = true;
            }
        }
        // Tested together with headerComplete, so a head that ends on the buffer's last byte is
        // accepted.
        if (!headerComplete && _writePos == _headerBuf + kHeaderBufferSize) {
            return SetErrorUnlessDone(MalformedHeaderException(FormatString(
                "Response header too big; buf.size: %1", kHeaderBufferSize)));
        }
        // Applied once the first bytes are in; the wait for those runs under the timeout the
        // connection already had.
        _connection->SetReadTimeout(DefaultReadTimeout(), Error,
                                    "Reading additional bytes from the stream timed out");
        if (!headerComplete) {
            ReadMore();
            return false;
        }
        // Bytes read past the blank line belong to the body and are passed along: if a single read
        // gives 200 bytes and the head takes 150, the other 50 go with it.
        Ref<ClientResponse> response(new ClientResponseImpl(
            _connection.GetPtr(), _pool.GetPtr(), _spec.GetPtr(), _headerBuf,
            static_cast<size_t>(_writePos - _headerBuf), _writePos,
            static_cast<size_t>(end - _writePos), _cookies.GetPtr(),
            _request->GetMethod()));
        std::string token;
        // A token with a line break is not kept, because it is sent back as a field and would
        // break the head of a later request. An empty one leaves the earlier token in place.
        if (response->GetHeader(kCsrfHeader, token) && !token.empty() && !HasLineBreak(token)) {
            _csrf->Set(token);
        }
        return SetResponse(response.GetPtr());
    }

    // Under the lock.
    bool SetResponse(ClientResponse* response) {
        if (_state == Done) {
            Ref<ClientResponse> dropped(response);
            return false;
        }
        _response = response;
        // The response was given the connection; without this reference the exchange neither
        // closes it later nor accepts further callbacks from it.
        _connection = nullptr;
        MarkDone();
        return true;
    }

    // Under the lock.
    void SetError(const Exception& error) {
        QUILLET_LOG(GetHttpModuleLogger(), Info,
                    "Set user agent error; state: %1, %2, %3",
                    static_cast<int32_t>(_state), _connectionText, error.what());
        // A copy, as the caller's exception may be a temporary. It is stored before MarkDone
        // because a woken waiter looks at it.
        _error.reset(error.Clone());
        MarkDone();
        // Done is already set, so an error reported back for the canceled pool request is ignored
        // in TryInt.
        if (Ref<PendingRequestItem> request = std::move(_poolRequest)) {
            _poolRequest = nullptr;
            request->Cancel(_error.get());
        }
        if (_connection) {
            // A connection whose exchange broke off partway cannot carry another request, so it is
            // closed and not returned to the pool.
            _connection->Close();
            _connection = nullptr;
        }
    }

    // True means that this call ended the exchange and that its caller owes one Complete.
    bool SetErrorUnlessDone(const Exception& error) {
        if (_state == Done) {
            QUILLET_LOG(GetHttpModuleLogger(), Info,
                        "Ignore user agent secondary error; %1, %2", _connectionText,
                        error.what());
            return false;
        }
        SetError(error);
        return true;
    }

    // Under the lock.
    void TerminateImpl(const Exception& error) {
        QUILLET_LOG(GetHttpModuleLogger(), Info, "Terminating user agent request; %1, %2",
                    _connectionText, error.what());
        if (!SetErrorUnlessDone(error)) return;
        Ref<AsyncSendRequestHelper> self(this);
        // Complete has to run outside the lock held here, so it is posted, along with the opid of
        // the thread that started the exchange.
        PostOn(_scheduler, [self] {
            Service::LogContextScope scope("opid", self->_opid);
            self->Complete();
        });
    }

    // Outside the lock, once per exchange.
    void Complete() {
        UserAgentCallback callback;
        Ref<ClientResponse> response;
        {
            Locker guard(*this);
            // Moved out under the lock and called without it, so the callback can use the item
            // again, and whatever it captured is released when this method returns.
            callback = std::move(_callback);
            _callback = nullptr;
            response = _response;
        }
        if (_error) {
            QUILLET_LOG(GetHttpModuleLogger(), Error,
                        "User agent failed to send request; %1, %2", _connectionText,
                        _error->what());
        }
        if (callback) callback(_error.get(), _error ? nullptr : response.GetPtr(), this);
    }

    Ref<HttpConnectionPool> _pool;
    Ref<ConnectionSpec> _spec;
    Ref<PendingRequestItem> _poolRequest;
    Ref<CookieStore> _cookies;
    Ref<BindingCache> _bindings;
    Ref<CsrfSlot> _csrf;
    Ref<ClientRequest> _request;
    UserAgentCallback _callback;
    // Null when the connection runs on no scheduler, which selects the plain wait. It is not owned
    // here; it comes from the spec that _spec holds.
    ConnectionScheduler* const _scheduler;
    // What a wait on the scheduler watches: _done mirrors _state == Done.
    std::mutex _doneLock;
    std::condition_variable _doneChanged;
    bool _done = false;
    Ref<HttpTransaction> _connection;
    Ref<ClientResponse> _response;
    std::string _connectionText;
    std::unique_ptr<Exception> _error;
    std::string _opid;
    State _state = Created;
    // Where the next response bytes go, and how far the scan has come.
    char* _writePos;
    bool _lineHasContent = false;
    bool _sawContent = false;
    char _headerBuf[kHeaderBufferSize];
    char _sendBuf[kHeaderBufferSize];
};

UserAgentImpl::UserAgentImpl(ConnectionSpec* spec, CookieStore* cookies,
                             HttpConnectionPool* pool)
    : _spec(spec),
      _cookies(cookies),
      _pool(pool ? pool : GetDefaultHttpConnectionPool()),
      _bindings(new BindingCache()),
      _csrf(new CsrfSlot()) {
    // Looks the timeout up now, so that exchanges find it ready while they hold their lock.
    DefaultReadTimeout();
}

UserAgentImpl::~UserAgentImpl() = default;

void UserAgentImpl::SendRequest(ClientRequest* request, Ref<ClientResponse>& out) {
    Ref<PendingRequestItem> item;
    AsyncSendRequest(request, nullptr, item);
    WaitForResponse(item.GetPtr(), out);
}

void UserAgentImpl::AsyncSendRequest(ClientRequest* request, UserAgentCallback callback,
                                     Ref<PendingRequestItem>& out) {
    std::string host = _spec->GetHostHeader();
    // Falls back to the spec's host and port and then to "localhost", so the Host field that
    // HTTP/1.1 requires is not left out.
    if (host.empty()) host = _spec->GetHostPort();
    if (host.empty()) host = "localhost";
    request->SetHeader("Host", FormatHostForUrl(host));
    std::string cookies = _cookies->FormatCookieHeader();
    if (!cookies.empty()) request->SetHeader("Cookie", cookies);
    // The fields have to be set before Start, after which another thread may be reading the
    // request.
    std::string token = _csrf->Get();
    if (!token.empty()) request->SetHeader(kCsrfHeader, token);
    Ref<AsyncSendRequestHelper> exchange(new AsyncSendRequestHelper(
        _pool.GetPtr(), _spec.GetPtr(), _cookies.GetPtr(), _bindings.GetPtr(),
        _csrf.GetPtr(), request, std::move(callback)));
    exchange->Start();
    // The callback may have run before this assignment, so it should use the item passed to it,
    // not out.
    out = exchange.GetPtr();
}

void UserAgentImpl::WaitForResponse(PendingRequestItem* item, Ref<ClientResponse>& out) {
    WaitForResponse(item, -1, out);
}

void UserAgentImpl::WaitForResponse(PendingRequestItem* item, int64_t timeoutUs,
                                    Ref<ClientResponse>& out) {
    auto* exchange = dynamic_cast<AsyncSendRequestHelper*>(item);
    if (!exchange) throw InvalidArgumentException();
    exchange->Wait(timeoutUs, out);
}

void UserAgentImpl::GetLastBindingInfo(const std::type_info& kind,
                                       Ref<System::BindingInfo>& first,
                                       Ref<System::BindingInfo>& second) {
    std::shared_ptr<const BindingInfos> infos = _bindings->Get();
    const Ref<System::BindingInfo>* pair;
    // The kind is checked even before a connection was used: a known kind then gives two nulls, an
    // unknown one NotSupportedException.
    if (kind == typeid(System::TCPBindingInfo)) {
        pair = infos ? infos->tcp : nullptr;
    } else if (kind == typeid(System::NamedPipeBindingInfo)) {
        pair = infos ? infos->pipe : nullptr;
    } else if (kind == typeid(System::SSLBindingInfo)) {
        pair = infos ? infos->ssl : nullptr;
    } else {
        throw NotSupportedException();
    }
    first = pair ? pair[0] : nullptr;
    second = pair ? pair[1] : nullptr;
}

std::string UserAgentImpl::ToString() const {
    std::shared_ptr<const BindingInfos> infos = _bindings->Get();
    if (!infos) return _spec->ToString();
    auto text = [](const Ref<System::BindingInfo>* pair) {
        std::string out = pair[0] ? pair[0]->ToString() : std::string();
        if (pair[1]) out += ", " + pair[1]->ToString();
        return out;
    };
    std::string binding;
    // TCP comes first, then the pipe; with neither, the text is "<last binding: <>>".
    if (infos->tcp[0] || infos->tcp[1]) {
        binding = text(infos->tcp);
    } else if (infos->pipe[0] || infos->pipe[1]) {
        binding = text(infos->pipe);
    }
    return FormatString("<last binding: <%1>>", binding);
}

void CreateUserAgent(ConnectionSpec* spec, CookieStore* cookies, HttpConnectionPool* pool,
                     Ref<UserAgent>& out) {
    Ref<CookieStore> store(cookies);
    // Without a given store the agent gets a new one; a null pool is replaced by the default pool
    // in the constructor.
    if (!store) CreateCookieStore(std::string(), store);
    out = new UserAgentImpl(spec, store.GetPtr(), pool);
}

void CreateUserAgent(ConnectionSpec* spec, Ref<UserAgent>& out) {
    CreateUserAgent(spec, nullptr, nullptr, out);
}

}  // namespace Quillet::Http
