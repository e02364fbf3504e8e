/*
 * Runs one HTTP/2 connection over a transport stream, as server or client, with nghttp2 doing the
 * framing. Bytes read go through ProcessInput into nghttp2, whose callbacks fill the stream table
 * and queue a transaction per request; after decoding, DispatchAllRequests posts the queue to the
 * pool, and the handlers' answers return through the Submit and Resume methods. Flush moves
 * nghttp2's output to the transport, one write at a time. The recursive layer lock guards nghttp2
 * and the table, as callbacks run inside nghttp2 calls. A session must be owned by a shared_ptr
 * before Start or StartClient.
 */
#include "quillet/http/Http2Session.h"

#include <nghttp2/nghttp2.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstring>

#include "quillet/asio/GenericStream.h"
#include "quillet/http/Http2Transaction.h"
#include "quillet/http/HttpConnectionPoolImpl.h"
#include "quillet/http/HttpModule.h"
#include "quillet/http/HttpSvc.h"
#include "quillet/system/Format.h"
#include "quillet/system/Panic.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/system/StringUtil.h"

namespace Quillet::Http {

namespace Level = Service::Level;

namespace {

constexpr int64_t kWriteTimeoutUs = 1800000000;
constexpr const char* kReadTimeoutText = "Timed out reading HTTP request.";

std::atomic<uint64_t> g_sessionCounter{0};

// The handlers of the read whose handler this thread runs that have yet to
// start; null outside a handler or in the last one of its read.
thread_local const std::atomic<int32_t>* t_batch = nullptr;

Http2Session* Self(void* userData) {
    return static_cast<Http2Session*>(userData);
}

int OnBeginHeadersCallback(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // nghttp2 also announces other header-carrying frames here, such as PUSH_PROMISE; only HEADERS
    // opens a stream. Trailers arrive here too, and OnBeginHeaders ignores them because the stream
    // is already in the table.
    if (frame->hd.type == NGHTTP2_HEADERS) Self(user)->OnBeginHeaders(frame->hd.stream_id);
    return 0;
}

int OnHeaderCallback(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                     size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                     void* user) {
    Self(user)->OnHeader(frame->hd.stream_id, reinterpret_cast<const char*>(name),
                         nameLength, reinterpret_cast<const char*>(value), valueLength);
    return 0;
}

int OnDataChunkCallback(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                        size_t length, void* user) {
    Self(user)->OnData(id, data, length);
    return 0;
}

// Called once a frame is complete; for HEADERS the fields have already passed through
// OnHeaderCallback, so the stream holds its whole head when OnFrameRecv runs.
int OnFrameRecvCallback(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Http2Session* self = Self(user);
    int32_t id = frame->hd.stream_id;
    QUILLET_LOG(self->GetLogger(), Level::Trivia, "OnFrameRecv hit, type = %1, stream_id = %2",
                static_cast<int>(frame->hd.type), id);
    switch (frame->hd.type) {
        case NGHTTP2_WINDOW_UPDATE:
            // Wakes a body that was deferred by ReadDataCallback. Stream 0 stands for the
            // connection itself and has no body to resume.
            if (id != 0) nghttp2_session_resume_data(session, id);
            break;
        case NGHTTP2_DATA:
        case NGHTTP2_HEADERS:
            if (id != 0)
                self->OnFrameRecv(id, frame->hd.flags & NGHTTP2_FLAG_END_HEADERS,
                                  frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
            break;
        default:
            break;
    }
    return 0;
}

// Runs inside nghttp2_session_mem_send, so "sent" means handed over for output, not accepted by
// the transport. A stream can therefore leave the table while its last bytes are still on their
// way.
int OnFrameSendCallback(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Session* self = Self(user);
    int32_t id = frame->hd.stream_id;
    if (id == 0) return 0;
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    switch (frame->hd.type) {
        case NGHTTP2_HEADERS:
            // HEADERS carrying END_STREAM is a message without a body; no DATA frame will follow
            // to report the end.
            if (end) self->OnEndStreamSent(id);
            break;
        case NGHTTP2_RST_STREAM:
            QUILLET_LOG(self->GetLogger(), Level::Info,
                        "[Http2Layer] Sending RST_STREAM on stream %1", id);
            break;
        case NGHTTP2_DATA:
            self->OnOutboundDataSent(id, end);
            if (end) self->OnEndStreamSent(id);
            break;
        default:
            break;
    }
    return 0;
}

// A frame can become unsendable between submit and send, for instance when its stream has closed
// meanwhile. That is only logged; the connection goes on.
int OnFrameNotSendCallback(nghttp2_session*, const nghttp2_frame* frame, int code,
                           void* user) {
    QUILLET_LOG(Self(user)->GetLogger(), Level::Error,
                "Could not send frame of type %1 (err code %2)",
                static_cast<int>(frame->hd.type), code);
    return 0;
}

int OnStreamCloseCallback(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    QUILLET_LOG(Self(user)->GetLogger(), Level::Verbose,
                "OnStreamClose on stream %1 with errcode %2", id, code);
    Self(user)->OnStreamClose(id);
    return 0;
}

int OnErrorCallback(nghttp2_session*, int code, const char* message, size_t length,
                    void* user) {
    QUILLET_LOG(Self(user)->GetLogger(), Level::Error, "Error (code %1): %2", code,
                std::string_view(message, length));
    return 0;
}

// nghttp2 pulls body octets through here while Flush runs, with the layer lock held. Deferred
// parks the stream until nghttp2_session_resume_data is called for it. End may come together with
// octets: with 10 bytes and End, the frame carries the 10 bytes and END_STREAM.
ssize_t ReadDataCallback(nghttp2_session* session, int32_t id, uint8_t* buffer,
                         size_t length, uint32_t* flags, nghttp2_data_source* source,
                         void* user) {
    // The pointer must have been stored as a DataProvider*, since a void* can only be cast back to
    // the type it came from.
    auto* provider = static_cast<DataProvider*>(source->ptr);
    size_t count = 0;
    DataProvider::Result result = provider->ProvideData(buffer, length, count);
    Service::Logger* logger = Self(user)->GetLogger();
    QUILLET_LOG(logger, Level::Trivia, "Fetched %1 bytes with ProvideData return code %2",
                count, static_cast<int>(result));
    (void)session;
    if (result == DataProvider::Deferred) return NGHTTP2_ERR_DEFERRED;
    if (result == DataProvider::End) {
        QUILLET_LOG(logger, Level::Trivia, "EndStream flag set on stream %1", id);
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(count);
}

// Small enough that a usual head builds its list without allocating.
struct NameValues {
    // Owns the lower-cased names the list points into. Values are not copied here, so the caller's
    // fields, overrides and cookies must outlive the submit call.
    boost::container::small_vector<std::string, 16> names;
    boost::container::small_vector<nghttp2_nv, 16> list;
};

// The fields in the map's order with the overrides where the map would hold
// them had they been assigned to it (an override replaces the field of its
// exact name). HTTP/2 field names are lower case; a peer refuses a response
// with any other, so the first of two names that differ only in case wins.
// Each cookie text is a set-cookie field of its own.
void MakeNameValues(const std::map<std::string, std::string>& fields,
                    std::span<const FieldOverride> overrides,
                    const std::vector<std::string>& cookies, NameValues& out) {
    // The list points into the names: they must not move once added.
    out.names.reserve(fields.size() + overrides.size());
    out.list.reserve(fields.size() + overrides.size() + cookies.size());
    auto push = [&out](const std::string& n, std::string_view v) {
        // NGHTTP2_NV_FLAG_NONE makes nghttp2 copy name and value during the submit, so the
        // const_casts lead to no write and the arrays may go once it returns.
        out.list.push_back(nghttp2_nv{
            reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
            NGHTTP2_NV_FLAG_NONE});
    };
    auto add = [&](const std::string& name, std::string_view value) {
        // The name is added first and lower-cased in place, then dropped again if the list already
        // has it. With "Content-Type" and "content-type" in the map, the capital sorts first, so
        // its value is the one sent.
        std::string& lower = out.names.emplace_back(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const nghttp2_nv& nv : out.list) {
            if (nv.namelen == lower.size() && std::memcmp(nv.name, lower.data(), nv.namelen) == 0) {
                out.names.pop_back();
                return;
            }
        }
        push(lower, value);
    };
    // A merge of two sorted sequences: the overrides must be ordered by name, in the same byte
    // order as the map. Fields a, c with overrides b, c give a, b, c, the last with the override's
    // value. Since ':' sorts before the letters, ":status" comes ahead of names starting with a
    // letter, as HTTP/2 wants pseudo-fields first.
    size_t next = 0;
    for (const auto& [name, value] : fields) {
        for (; next < overrides.size() && overrides[next].name < name; ++next)
            add(overrides[next].name, overrides[next].value);
        if (next < overrides.size() && overrides[next].name == name) {
            add(name, overrides[next++].value);
        } else {
            add(name, value);
        }
    }
    for (; next < overrides.size(); ++next) add(overrides[next].name, overrides[next].value);
    // Static, because the list keeps a pointer to its characters.
    static const std::string kSetCookie = "set-cookie";
    for (const std::string& cookie : cookies) push(kSetCookie, cookie);
}

}  // namespace

Http2Session::Http2Session(System::Stream* transport, Http2SvcConfig* config,
                           Service::Logger* parentLogger,
                           std::shared_ptr<const HandlerMap> handlers,
                           RequestHandler* defaultHandler)
    : Http2Session(transport, config, parentLogger, std::move(handlers), defaultHandler,
                   false) {}

// The client form gets an empty handler map instead of a null one.
Http2Session::Http2Session(System::Stream* transport, Http2SvcConfig* config,
                           Service::Logger* parentLogger)
    : Http2Session(transport, config, parentLogger, std::make_shared<HandlerMap>(), nullptr,
                   true) {}

// Sets everything up but starts no I/O: shared_from_this does not work inside a constructor, and
// the reads and writes need it. The SETTINGS frame queued by CreateLayer goes out with the first
// Flush.
Http2Session::Http2Session(System::Stream* transport, Http2SvcConfig* config,
                           Service::Logger* parentLogger,
                           std::shared_ptr<const HandlerMap> handlers,
                           RequestHandler* defaultHandler, bool clientMode)
    : _transport(transport),
      _bindings(new BindingInfoCache(transport)),
      _config(config),
      _handlers(std::move(handlers)),
      _defaultHandler(defaultHandler),
      _maxConcurrentStreams(config->maxConcurrentStreams),
      _clientMode(clientMode),
      _readBuffer(ReadBufferSize),
      _readTimeoutUs(config->idleTimeoutUs) {
    uint64_t number = ++g_sessionCounter;
    Service::CreateLogger(_logger, parentLogger ? parentLogger : Service::GetDefaultLogger(),
                          FormatString("Http2Session #%1", number));
    // For any other kind of transport the service stays null, and RequestFlush then writes at once
    // instead of queueing.
    if (auto* generic = dynamic_cast<System::GenericStream*>(transport))
        _transportService = generic->GetIoService();
    CreateLayer();
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "Starting a Http2Session (%1): %2",
                clientMode ? "client" : "server", _transport);
}

void Http2Session::CreateLayer() {
    nghttp2_session_callbacks_new(&_callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(_callbacks,
                                                            OnBeginHeadersCallback);
    nghttp2_session_callbacks_set_on_header_callback(_callbacks, OnHeaderCallback);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(_callbacks,
                                                              OnDataChunkCallback);
    nghttp2_session_callbacks_set_on_frame_recv_callback(_callbacks, OnFrameRecvCallback);
    nghttp2_session_callbacks_set_on_stream_close_callback(_callbacks,
                                                           OnStreamCloseCallback);
    nghttp2_session_callbacks_set_error_callback2(_callbacks, OnErrorCallback);
    nghttp2_session_callbacks_set_on_frame_send_callback(_callbacks, OnFrameSendCallback);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(_callbacks,
                                                             OnFrameNotSendCallback);
    // Receive credit is given as handlers read, not as frames arrive, so a
    // peer cannot fill the process with a body nobody reads.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // With this option the credit has to be returned by hand: OnData does so for the connection,
    // and OnData, ConsumeStream and ReleaseStream do so for the streams. Octets never consumed
    // shrink the peer's window for good.
    nghttp2_option_set_no_auto_window_update(option, 1);
    if (_clientMode) {
        // The session passes itself as user data; Self turns that pointer back in the callbacks.
        nghttp2_session_client_new2(&_nghttp2, _callbacks, this, option);
    } else {
        nghttp2_session_server_new2(&_nghttp2, _callbacks, this, option);
    }
    nghttp2_option_del(option);
    QUILLET_LOG(_logger.GetPtr(), Level::Verbose, "Max concurrent streams set to %1",
                _maxConcurrentStreams);
    // The advertised window is the limit the peer must keep to on each stream; OnData resets a
    // stream whose body goes past what it can take.
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, _maxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(Http2Stream::Window)}};
    std::lock_guard<std::recursive_mutex> guard(_layerLock);
    nghttp2_submit_settings(_nghttp2, NGHTTP2_FLAG_NONE, settings, 2);
}

// Pending reads, writes and queued flushes each hold a shared_ptr to the session, so none of them
// is outstanding when this runs.
Http2Session::~Http2Session() {
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "Destroying Http2Session");
    nghttp2_session_del(_nghttp2);
    nghttp2_session_callbacks_del(_callbacks);
}

// Takes bytes that were already read from the transport and treats them as a finished read. The
// length must be above 0, since OnRead takes a count of 0 for a closed connection; at most the
// room left in the buffer is copied.
void Http2Session::Start(const char* data, size_t length) {
    length = std::min(length, ReadBufferSize - _readUsed);
    std::memcpy(_readBuffer.data() + _readUsed, data, length);
    OnRead(nullptr, static_cast<int32_t>(length));
}

// Sends the client preface and SETTINGS, which nghttp2 has queued, before the first read is
// started.
void Http2Session::StartClient() {
    {
        std::lock_guard<std::recursive_mutex> guard(_layerLock);
        Flush();
    }
    AsyncProcessRequest();
}

void Http2Session::ArmReadTimeout() {
    _transport->SetReadTimeout(_readTimeoutUs, Level::Error, kReadTimeoutText);
}

// Starts the next read. The timeout is armed anew each time, with the idle or the busy value that
// applies at that moment.
void Http2Session::AsyncProcessRequest() {
    if (_transportClosed) return;
    ArmReadTimeout();
    size_t want = _config->maxFrameSize;
    // A read may deliver up to a full maxFrameSize, so that much room must be free behind the
    // bytes already held.
    if (_readUsed + want > ReadBufferSize) {
        // No further read: end the connection once the GOAWAY is out, or it
        // would stay open with nobody reading it.
        {
            std::lock_guard<std::recursive_mutex> guard(_layerLock);
            // Set before the GOAWAY is submitted, because SubmitGoaway flushes and it is the later
            // Flush with nothing left to send that does the closing.
            _closeWhenFlushed = true;
        }
        SubmitGoaway(0, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    std::shared_ptr<Http2Session> self = shared_from_this();
    _transport->AsyncRead(_readBuffer.data() + _readUsed, static_cast<int32_t>(want),
                          [self](System::Stream*, Exception* error, int32_t count) {
                              self->OnRead(error, count);
                          });
}

// A read ends in one of three ways: an error or a count of 0 shuts the session down, and a
// positive count is decoded, followed by the next read and the dispatch of the requests it
// completed.
void Http2Session::OnRead(Exception* error, int32_t count) {
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "Just read %1 bytes", count);
    if (error) {
        std::string text =
            FormatString("Read returned an error - closing data stream: %1", error);
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "%1", text);
        return LocalShutdown(text);
    }
    if (count > 0) {
        _readUsed += static_cast<size_t>(count);
        ProcessInput();
        // The next read may complete on another thread before the dispatch below runs. That is
        // harmless to the queue: DispatchAllRequests swaps it out under its lock, so each
        // transaction is taken once.
        AsyncProcessRequest();
        return DispatchAllRequests();
    }
    if (_readUsed == 0) {
        QUILLET_LOG(_logger.GetPtr(), Level::Verbose, "Connection closed remotely.");
    } else {
        QUILLET_LOG(_logger.GetPtr(), Level::Error,
                    "Connection closed prematurely with %1 bytes left undecoded.", _readUsed);
    }
    LocalShutdown("Transport connection closed by remote - read = 0");
}

// Feeds the buffer to nghttp2, whose callbacks fill streams and queue transactions before the call
// returns. The outcome is decided under the layer lock, while CloseTransport is called after it is
// released.
void Http2Session::ProcessInput() {
    enum { Continue = 0, Failed = 1, Finished = 2 };
    int outcome;
    ssize_t consumed;
    {
        std::lock_guard<std::recursive_mutex> guard(_layerLock);
        consumed = nghttp2_session_mem_recv(
            _nghttp2, reinterpret_cast<const uint8_t*>(_readBuffer.data()), _readUsed);
        // nghttp2 normally takes all it is given; a negative result or a shorter count means the
        // input cannot be continued.
        if (consumed < 0 || static_cast<size_t>(consumed) < _readUsed) {
            outcome = Failed;
        } else if (!nghttp2_session_want_read(_nghttp2) &&
                   !nghttp2_session_want_write(_nghttp2)) {
            outcome = Finished;
        } else {
            outcome = Continue;
            // nghttp2 may have answered (SETTINGS ACK, PING, GOAWAY on a
            // protocol error): write that even when it wants no more input.
        }
        if (outcome != Finished) Flush();
    }
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "Decoded %1 bytes, return code %2",
                static_cast<int64_t>(consumed), outcome);
    if (outcome == Failed) return CloseTransport();
    if (outcome == Finished) {
        QUILLET_LOG(_logger.GetPtr(), Level::Verbose, "Shutting down...");
        std::lock_guard<std::recursive_mutex> guard(_layerLock);
        ResetAllStreams("The connection is shutting down (GOAWAY?)");
    }
    // Reaching this point means consumed equals _readUsed, so left is 0 and the next read starts
    // at the front of the buffer.
    size_t left = _readUsed - static_cast<size_t>(consumed);
    std::memmove(_readBuffer.data(), _readBuffer.data() + consumed, left);
    _readUsed = left;
}

// Collects frames from nghttp2 and starts one write for them. The caller must hold the layer lock.
// While a write is in flight this returns at once, and OnWritten calls it again, so nothing
// submitted meanwhile is forgotten.
void Http2Session::Flush() {
    if (_sending) return;
    if (_transportClosed) {
        // Nothing reaches the peer any more; keep nghttp2's queue empty.
        const uint8_t* data;
        // Draining still runs the frame-send callbacks, so streams that finish here are released
        // as usual.
        while (nghttp2_session_mem_send(_nghttp2, &data) > 0) {
        }
        return;
    }
    // Set before the loop because nghttp2_session_mem_send runs callbacks. The recursive lock
    // would not stop one that led back here, but this flag does.
    _sending = true;
    _overflow = nullptr;
    _overflowLength = 0;
    for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(_nghttp2, &data);
        if (n < 0) {
            QUILLET_LOG(_logger.GetPtr(), Level::Error, "Error (code %1): %2",
                        static_cast<int>(n), nghttp2_strerror(static_cast<int>(n)));
            break;
        }
        if (n == 0) break;
        // A chunk that no longer fits is not copied but written straight from nghttp2's memory. If
        // the limit were 100 with 90 bytes collected, a chunk of 20 would become the second buffer
        // of the write. nghttp2 keeps that memory valid until the next mem_send, hence the loop
        // must end here.
        if (_output.size() + static_cast<size_t>(n) > OutputBufferSize) {
            _overflow = data;
            _overflowLength = static_cast<size_t>(n);
            break;
        }
        _output.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (_output.empty() && !_overflow) {
        _sending = false;
        // Nothing is left to send, so the GOAWAY that was waited for has been written and the
        // connection can end.
        if (_closeWhenFlushed) {
            CloseTransport();
            ResetAllStreams("The connection is shutting down (GOAWAY?)");
        }
        return;
    }
    std::vector<System::ConstBuffer> buffers;
    // The collected bytes go first: the overflow chunk was produced after them, and frame order
    // must hold.
    if (!_output.empty()) buffers.emplace_back(_output.data(), _output.size());
    if (_overflow) buffers.emplace_back(_overflow, _overflowLength);
    AsyncSendPendingData(std::move(buffers));
}

// Arranges for a flush soon, so that several answers can share one write. The caller holds the
// layer lock. Clients, and sessions without a service to queue on, flush immediately.
void Http2Session::RequestFlush() {
    // A write in flight or a flush already queued takes this along.
    if (_sending || _flushQueued) return;
    if (_clientMode || !_transportService || _transportClosed) return Flush();
    const std::atomic<int32_t>* batch = t_batch;
    // Other handlers of the same read have yet to start, so this answer waits. With three requests
    // in one read, answers 1 and 2 given before handler 3 starts only set _flushHeld; the start of
    // handler 3 then queues one flush for both.
    if (batch && batch->load() > 0) {
        _flushHeld = true;
        return;
    }
    QueueFlush();
}

void Http2Session::ReleaseHeldFlush() {
    // The lock closes the gap with RequestFlush: a handler that saw a count above 0 sets the flag
    // before letting go of the lock, so the last starter, which counts down first and locks
    // afterwards, finds it. A handler that sees 0 queues the flush itself.
    std::lock_guard<std::recursive_mutex> guard(_layerLock);
    if (!_flushHeld) return;
    _flushHeld = false;
    // A write in flight or a queued flush will pick up the held answers anyway.
    if (!_sending && !_flushQueued) QueueFlush();
}

void Http2Session::QueueFlush() {
    // As a continuation of the transport's service, a write the kernel
    // takes at once completes right after it on the same thread, and what
    // the handlers submitted meanwhile follows without a trip through the
    // I/O threads and the pool. A handler's own thread does not write: it
    // would send each stream's frames on their own.
    _flushQueued = true;
    std::shared_ptr<Http2Session> self = shared_from_this();
    try {
        System::CompleteLater(
            _transportService.GetPtr(),
            [self](const boost::system::error_code&, size_t) {
                std::lock_guard<std::recursive_mutex> guard(self->_layerLock);
                // Cleared before flushing, so that a submit after this flush can queue another
                // one.
                self->_flushQueued = false;
                self->Flush();
            },
            boost::system::error_code(), 0);
    } catch (...) {
        // Without resetting the flag, RequestFlush would go on relying on a flush that never
        // comes. The caller still holds the layer lock, so flushing directly is allowed.
        _flushQueued = false;
        Flush();
    }
}

// The buffers point into _output and nghttp2's memory, not at copies. Neither may change before
// OnWritten runs, which the set _sending flag ensures in Flush.
void Http2Session::AsyncSendPendingData(std::vector<System::ConstBuffer> buffers) {
    _transport->SetWriteTimeout(kWriteTimeoutUs, Level::Error,
                                "Timed out writing HTTP response.");
    std::shared_ptr<Http2Session> self = shared_from_this();
    _transport->AsyncWriteV(buffers, [self](System::Stream*, Exception* error) {
        self->OnWritten(error);
    });
}

void Http2Session::OnWritten(Exception* error) {
    std::lock_guard<std::recursive_mutex> guard(_layerLock);
    if (error) {
        // The sending flag stays set: nothing more goes out on this
        // connection, and closing it ends the read side too.
        ResetAllStreams(error->what());
        CloseTransport();
        return;
    }
    // The flag goes first, or the Flush below would return at once. The output is cleared before
    // it too, because Flush appends to it and would send the old bytes again.
    _sending = false;
    _output.clear();
    _overflow = nullptr;
    _overflowLength = 0;
    Flush();
}

void Http2Session::CloseTransport() {
    // The exchange lets only the first caller through, so the transport is closed once even when
    // the read and write sides fail together.
    if (_transportClosed.exchange(true)) return;
    _transport->Close();
}

// Ends the session after a read error or a close by the peer. With the transport closed nothing
// can be delivered, so the frames nghttp2 still wants to send are pulled and discarded, and the
// streams left in the table are told the reason.
void Http2Session::LocalShutdown(std::string_view reason) {
    QUILLET_LOG(_logger.GetPtr(), Level::Error, "LocalShutdown called");
    CloseTransport();
    std::lock_guard<std::recursive_mutex> guard(_layerLock);
    // Also released here for a connection that ends before its first request; otherwise
    // OnFrameRecv does it.
    _untilFirstRequest = nullptr;
    nghttp2_session_terminate_session(_nghttp2, NGHTTP2_NO_ERROR);
    const uint8_t* data;
    while (nghttp2_session_want_write(_nghttp2) && nghttp2_session_mem_send(_nghttp2, &data) > 0) {
    }
    ResetAllStreams(reason);
}

// Needs the layer lock. The shared_ptr keeps the stream alive for the caller even if ReleaseStream
// takes it out of the table meanwhile.
std::shared_ptr<Http2Stream> Http2Session::FindStream(int32_t id) {
    auto found = _table.find(id);
    return found == _table.end() ? nullptr : found->second;
}

bool Http2Session::IsZombie(int32_t id) {
    // nghttp2 answers 1 when our side of the stream is closed and -1 when it does not know the
    // stream; both mean that no answer can be sent any more.
    return nghttp2_session_get_stream_local_close(_nghttp2, id) != 0;
}

// Gives a new request its stream, from the pool if possible. A client returns early because
// SubmitRequest enters its streams, and a known id means trailers.
void Http2Session::OnBeginHeaders(int32_t id) {
    if (_clientMode) return;
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "Assigning a Http2Stream for stream %1", id);
    if (_table.count(id)) return;
    std::shared_ptr<Http2Stream> stream = AcquireStream();
    stream->SetId(id);
    _table.emplace(id, std::move(stream));
    // Takes effect when the next read is armed; ReleaseStream goes back to the idle value when the
    // table empties.
    _readTimeoutUs = _config->busyReadTimeoutUs;
}

void Http2Session::OnHeader(int32_t id, const char* name, size_t nameLength,
                            const char* value, size_t valueLength) {
    if (std::shared_ptr<Http2Stream> stream = FindStream(id))
        stream->SetInboundHeader(name, nameLength, value, valueLength);
}

// Passes the end flags on to the stream and, on the server, turns the first complete head into a
// transaction. A zombie stream is one whose answer has already ended while the peer still sends;
// its frames are ignored.
void Http2Session::OnFrameRecv(int32_t id, bool endOfHeaders, bool endOfStream) {
    if (!_clientMode && IsZombie(id)) {
        QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                    "Frame with endHeaders=%1, endStream=%2 received on a zombie stream.",
                    endOfHeaders, endOfStream);
        return;
    }
    std::shared_ptr<Http2Stream> stream = FindStream(id);
    if (!stream) return;
    // A second header block (trailers) takes no second transaction.
    bool firstHead = endOfHeaders && stream->GetOutboundState() == Http2Stream::OutIdle;
    stream->OnInboundControlFlags(endOfHeaders, endOfStream);
    if (_clientMode || !firstHead) return;
    _untilFirstRequest = nullptr;
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "Creating server transaction %1", id);
    Ref<Http2ServerTransaction> transaction = stream->CreateServerTransaction();
    // Straight onto the stream: a transaction's lock is taken before the
    // layer lock, never under it.
    for (const auto& [name, value] : _config->responseHeaders)
        stream->SetOutboundHeader(name, value);
    // Only queued here: this runs inside an nghttp2 callback with the layer lock held, and
    // handlers must not run under it. DispatchAllRequests picks the queue up after decoding.
    std::lock_guard<std::mutex> guard(_queueLock);
    _queue.push_back(std::move(transaction));
}

void Http2Session::OnData(int32_t id, const uint8_t* data, size_t length) {
    // The connection window covers decoding only; each stream's window
    // bounds what waits for its handler.
    nghttp2_session_consume_connection(_nghttp2, length);
    std::shared_ptr<Http2Stream> stream = FindStream(id);
    if (!_clientMode && (IsZombie(id) || !stream)) {
        QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                    "OnData with %1 bytes called on zombie stream %2.", length, id);
        // The octets are thrown away but their credit is returned, so a peer still sending to an
        // answered stream does not stall.
        nghttp2_session_consume_stream(_nghttp2, id, length);
        return;
    }
    if (!stream) return;
    // The result decides the credit: a positive count is returned to the peer now, and the rest
    // waits for ConsumeStream or ReleaseStream. Of 1000 octets with a result of 400, 400 are
    // credited here.
    int32_t delivered = stream->AppendToRequestBody(data, length);
    if (delivered < 0) {
        // Only a peer that ignores the window gets here.
        nghttp2_submit_rst_stream(_nghttp2, NGHTTP2_FLAG_NONE, id, NGHTTP2_FLOW_CONTROL_ERROR);
        stream->OnResetStream("The request body exceeded the receive window");
        return;
    }
    if (delivered > 0) nghttp2_session_consume_stream(_nghttp2, id, delivered);
}

void Http2Session::OnOutboundDataSent(int32_t id, bool endOfStream) {
    if (std::shared_ptr<Http2Stream> stream = FindStream(id))
        stream->OnOutboundDataSent(endOfStream);
}

// A server is done with a stream once its answer has ended, even if the request body has not. A
// client still waits for the response, so its stream stays until OnStreamClose.
void Http2Session::OnEndStreamSent(int32_t id) {
    if (_clientMode) return;
    ReleaseStream(id);
}

// For a server stream whose answer was sent in full, OnEndStreamSent has usually emptied the table
// entry and nothing is left to do. A state of 2 or less in either direction counts as unfinished,
// and such a stream is told of the reset before it is released.
void Http2Session::OnStreamClose(int32_t id) {
    std::shared_ptr<Http2Stream> stream = FindStream(id);
    if (!stream) return;
    if (stream->GetInboundState() <= 2 || stream->GetOutboundState() <= 2)
        stream->OnResetStream("RST_STREAM was received");
    ReleaseStream(id);
}

void Http2Session::ResetAllStreams(std::string_view reason) {
    std::string text(reason);
    // The table must not change during this loop: adding or removing an entry from within
    // OnResetStream could invalidate the iteration.
    for (auto& [id, stream] : _table) stream->OnResetStream(text);
}

// Takes the stream out of the table, returns its unused credit and keeps it for reuse where
// allowed. A second call for the same id finds nothing and returns, which happens when a close
// follows the end of the answer.
void Http2Session::ReleaseStream(int32_t id) {
    QUILLET_LOG(_logger.GetPtr(), Level::Verbose,
                "Releasing stream %1, active streams remaining: %2", id,
                static_cast<int64_t>(_table.size()) - 1);
    auto found = _table.find(id);
    if (found == _table.end()) return;
    std::shared_ptr<Http2Stream> stream = std::move(found->second);
    _table.erase(found);
    // Octets the handler left unread must not block a peer still sending.
    if (stream->GetInboundState() < Http2Stream::Ended) {
        if (size_t unread = stream->GetBufferedRequestBytes())
            nghttp2_session_consume_stream(_nghttp2, id, unread);
    }
    // Only a server stream whose answer went out completely is reused; one that was reset is
    // dropped. The pool is capped by maxPooledStreams.
    if (!_clientMode && stream->GetOutboundState() == Http2Stream::OutComplete) {
        std::lock_guard<std::mutex> guard(_poolLock);
        if (_pool.size() < _config->maxPooledStreams) {
            stream->ResetForReuse();
            _pool.push_back(std::move(stream));
        }
    }
    if (_table.empty()) {
        _readTimeoutUs = _config->idleTimeoutUs;
        // A read already pending was armed with the busy timeout, so the idle one is applied right
        // away instead of with the next read.
        if (!_transportClosed) ArmReadTimeout();
    }
}

// The pool has its own lock because CreateRequest comes here without the layer lock. The most
// recently returned stream is taken first.
std::shared_ptr<Http2Stream> Http2Session::AcquireStream() {
    {
        std::lock_guard<std::mutex> guard(_poolLock);
        if (!_pool.empty()) {
            std::shared_ptr<Http2Stream> stream = std::move(_pool.back());
            _pool.pop_back();
            return stream;
        }
    }
    return std::make_shared<Http2Stream>(shared_from_this());
}

// Posts each queued transaction to the pool as a task of its own. The shared counter starts at the
// number of transactions and tells the handlers when the last of them has started.
void Http2Session::DispatchAllRequests() {
    std::vector<Ref<Http2ServerTransaction>> queue;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        if (_queue.empty()) return;
        queue.swap(_queue);
    }
    std::shared_ptr<Http2Session> self = shared_from_this();
    // The handlers of one read count down as they start; until the last
    // one has, their answers wait to go out together.
    auto batch = std::make_shared<std::atomic<int32_t>>(static_cast<int32_t>(queue.size()));
    auto start = [self, batch](int32_t count) {
        // fetch_sub returns the value before the subtraction, so equality means the count is now
        // 0. With three handlers the values seen are 3, 2 and 1, and only the third is the last.
        bool last = batch->fetch_sub(count) == count;
        if (last) self->ReleaseHeldFlush();
        return last;
    };
    size_t posted = 0;
    try {
        for (Ref<Http2ServerTransaction>& transaction : queue) {
            PostToPool([self, batch, start, transaction = std::move(transaction)] {
                bool last = start(1);
                const std::atomic<int32_t>* outer = t_batch;
                // The last handler gets null, so its own answer is not held back. The guard puts
                // the former value back even on an exception, or the pool thread would keep a
                // pointer to a counter that may be gone.
                t_batch = last ? nullptr : batch.get();
                ScopeGuard restore([outer] { t_batch = outer; });
                self->Dispatch(transaction.GetPtr());
            });
            ++posted;
        }
    } catch (...) {
        // Handlers that were never posted never start: they hold nothing.
        start(static_cast<int32_t>(queue.size() - posted));
        throw;
    }
}

// Runs on a pool thread: finds the handler for the URI, falls back to the default one, and answers
// NotImplemented when there is neither. Exceptions from the handler are caught and turned into an
// Abort of this one transaction, so they do not end the connection.
void Http2Session::Dispatch(Http2ServerTransaction* transaction) {
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "Dispatching transaction");
    // A request the client gave up before its handler started is not served.
    if (transaction->WasReset()) {
        QUILLET_LOG(_logger.GetPtr(), Level::Verbose,
                    "Not dispatching a stream that was reset before its handler started");
        return;
    }
    auto fail = [&](const std::string& text) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error,
                    "Unhandled exception while dispacting stream: %1", text);
        transaction->Abort(text);
    };
    try {
        RequestHandler* handler = FindRequestHandler(transaction->GetURI(), *_handlers);
        if (!handler) handler = _defaultHandler.GetPtr();
        if (!handler) return transaction->SendError(Status::NotImplemented);
        // Keeps the handler alive for the length of the call.
        Ref<RequestHandler> held(handler);
        // Null means that the request was handed over. Otherwise the text names the method the
        // handler lacks, or is empty for a method that is not known at all.
        const char* lacking = InvokeHandlerFor(handler, transaction, transaction);
        if (!lacking) return;
        if (*lacking) {
            QUILLET_LOG(_logger.GetPtr(), Level::Warning,
                        "%1 method not supported with this Request Handler.", lacking);
        } else {
            QUILLET_LOG(_logger.GetPtr(), Level::Warning, "Unknown method in HTTP parser");
        }
        transaction->SendError(Status::NotImplemented);
    } catch (const Exception& e) {
        fail(e.what());
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("Unknown exception");
    }
}

// Hands a response head to nghttp2 and, unless noBody is set, the source its body is pulled from.
// nghttp2 keeps only the raw source pointer, so the source must live until the stream is finished.
// The name list is built before the lock is taken to keep the locked part short.
void Http2Session::SubmitResponse(int32_t id, const std::map<std::string, std::string>& fields,
                                  std::span<const FieldOverride> overrides,
                                  const std::vector<std::string>& cookies,
                                  DataProvider* source, bool noBody) {
    NameValues nv;
    MakeNameValues(fields, overrides, cookies, nv);
    nghttp2_data_provider provider;
    provider.source.ptr = source;
    provider.read_callback = ReadDataCallback;
    std::lock_guard<std::recursive_mutex> guard(_layerLock);
    nghttp2_submit_response(_nghttp2, id, nv.list.data(), nv.list.size(),
                            noBody ? nullptr : &provider);
    // Not a direct Flush: answers of requests that arrived in one read can then leave in one
    // write.
    RequestFlush();
}

// Returns the new stream id, or nghttp2's negative error code, in which case the stream is not
// entered in the table.
int32_t Http2Session::SubmitRequest(const std::shared_ptr<Http2Stream>& stream,
                                    const std::map<std::string, std::string>& fields,
                                    bool noBody) {
    NameValues nv;
    MakeNameValues(fields, {}, {}, nv);
    nghttp2_data_provider provider;
    // Converted to DataProvider* before it becomes a void*, because ReadDataCallback casts back to
    // exactly that type and a base may lie at another address than the stream.
    provider.source.ptr = static_cast<DataProvider*>(stream.get());
    provider.read_callback = ReadDataCallback;
    std::lock_guard<std::recursive_mutex> guard(_layerLock);
    int32_t id = nghttp2_submit_request(_nghttp2, nullptr, nv.list.data(), nv.list.size(),
                                        noBody ? nullptr : &provider, nullptr);
    if (id > 0) {
        QUILLET_LOG(_logger.GetPtr(), Level::Verbose, "Allocated new stream id %1", id);
        // Entered before the Flush, whose callbacks look streams up by id, and under the same
        // lock, so the response cannot be decoded first.
        if (_table.emplace(id, stream).second) stream->SetId(id);
        _readTimeoutUs = _config->busyReadTimeoutUs;
    }
    Flush();
    return id;
}

// Sends the interim 100 head. No END_STREAM flag is set, so the final response can still follow,
// and it is flushed at once because the client may hold back its body until it arrives.
void Http2Session::SubmitContinue(int32_t id) {
    static const std::map<std::string, std::string> kContinue = {{":status", "100"}};
    NameValues nv;
    MakeNameValues(kContinue, {}, {}, nv);
    std::lock_guard<std::recursive_mutex> guard(_layerLock);
    nghttp2_submit_headers(_nghttp2, NGHTTP2_FLAG_NONE, id, nullptr, nv.list.data(),
                           nv.list.size(), nullptr);
    Flush();
}

void Http2Session::SubmitRstStream(int32_t id, uint32_t errorCode) {
    std::lock_guard<std::recursive_mutex> guard(_layerLock);
    nghttp2_submit_rst_stream(_nghttp2, NGHTTP2_FLAG_NONE, id, errorCode);
    Flush();
}

// For a body that was deferred and has octets again. nghttp2 will not ask the provider again
// before this call. It flushes directly, while ResumeFinalData goes through RequestFlush and may
// share a write with other answers.
void Http2Session::ResumeData(int32_t id) {
    std::lock_guard<std::recursive_mutex> guard(_layerLock);
    nghttp2_session_resume_data(_nghttp2, id);
    Flush();
}

void Http2Session::ResumeFinalData(int32_t id) {
    std::lock_guard<std::recursive_mutex> guard(_layerLock);
    nghttp2_session_resume_data(_nghttp2, id);
    RequestFlush();
}

// Called as body octets are used up. nghttp2 may queue a WINDOW_UPDATE in response, and the Flush
// sends it; without it a peer with an exhausted window would stay stopped.
void Http2Session::ConsumeStream(int32_t id, size_t octets) {
    std::lock_guard<std::recursive_mutex> guard(_layerLock);
    nghttp2_session_consume_stream(_nghttp2, id, octets);
    Flush();
}

void Http2Session::SubmitGoaway(int32_t lastStreamId, uint32_t errorCode) {
    std::lock_guard<std::recursive_mutex> guard(_layerLock);
    // One GOAWAY per session: the error code of the first call stands, and later calls only flush.
    if (!_goawaySubmitted) {
        _goawaySubmitted = true;
        nghttp2_submit_goaway(_nghttp2, NGHTTP2_FLAG_NONE, lastStreamId, errorCode, nullptr,
                              0);
    }
    Flush();
}

// Announces the end but does not close the transport, as _closeWhenFlushed is not set here.
void Http2Session::Shutdown() {
    SubmitGoaway(0, NGHTTP2_NO_ERROR);
}

// Prepares a request without sending it: the stream has no id until SubmitRequest gets one from
// nghttp2. The method is an index into the table, so 3 gives "POST"; 6 has no entry and, like
// anything above 8, ends in Panic.
Ref<Http2::Experimental::Http2Transaction> Http2Session::CreateRequest(
    uint32_t method, const char* path, size_t pathLength, const char* authority,
    size_t authorityLength, const char* scheme, size_t schemeLength) {
    static const char* const methods[] = {"OPTIONS", "GET",    "HEAD",    "POST", "PUT",
                                          "DELETE",  nullptr,  "CONNECT", "PATCH"};
    if (method > 8 || !methods[method]) Panic("Not implemented: HTTP/2 request method");
    std::shared_ptr<Http2Stream> stream = AcquireStream();
    Ref<Http2ClientTransaction> transaction = stream->CreateClientTransaction();
    stream->SetOutboundHeader(":method", methods[method]);
    stream->SetOutboundHeader(":path", std::string(path, pathLength));
    stream->SetOutboundHeader(":authority", std::string(authority, authorityLength));
    stream->SetOutboundHeader(":scheme", std::string(scheme, schemeLength));
    return Ref<Http2::Experimental::Http2Transaction>(transaction.GetPtr());
}

// Registers the function that starts a server session on a stream, so it has to run before such a
// session is wanted.
void EnableHttp2Sessions() {
    SetHttp2SessionStarter([](System::Stream* stream, Http2SvcConfig* config,
                              Service::Logger* logger,
                              std::shared_ptr<const HandlerMap> handlers,
                              RequestHandler* defaultHandler, const char* preface,
                              std::shared_ptr<void> untilFirstRequest) {
        auto session = std::make_shared<Http2Session>(stream, config, logger,
                                                      std::move(handlers), defaultHandler);
        // Has to come before Start, which decodes input at once and may already reach the first
        // request that releases it.
        session->HoldUntilFirstRequest(std::move(untilFirstRequest));
        // 24 is the length of the HTTP/2 client preface, so the pointer must lead to at least that
        // many bytes. After this the pending read's shared_ptr keeps the session alive.
        session->Start(preface, 24);
    });
}

// Connects and then reports once, with either a started session or an error. The config and logger
// are held by references of their own because the connection may complete after the caller has let
// go of them.
void CreateHttp2ClientSession(ConnectionSpec* spec, Http2SvcConfig* config,
                              Service::Logger* logger, Http2ClientCallback callback) {
    Ref<Http2SvcConfig> heldConfig(config);
    Ref<Service::Logger> heldLogger(logger);
    Ref<PendingLayeredConnect> pending;
    OpenConnection(
        spec,
        [heldConfig, heldLogger, callback = std::move(callback)](System::Stream* stream,
                                                                 Exception* error) {
            if (error || !stream) {
                // Stands in when there is neither a stream nor an error. It is a local object, so
                // the callback must not keep the pointer it is given.
                IOException missing("No connection");
                return callback(nullptr, error ? error : &missing);
            }
            auto session = std::make_shared<Http2Session>(stream, heldConfig.GetPtr(),
                                                          heldLogger.GetPtr());
            // Started before the callback, so the preface and SETTINGS precede the first request
            // the caller submits.
            session->StartClient();
            callback(session, nullptr);
        },
        pending);
}

}  // namespace Quillet::Http
