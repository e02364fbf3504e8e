/*
 * Carries one HTTP/2 exchange between the session, which delivers and pulls octets, and the
 * transaction, which reads and writes bodies. Inbound headers fill the shared request descriptor,
 * and body octets go either straight to a parked read or into a buffer that later reads drain.
 * Outbound, the head is submitted once, writes append to a buffer, and the session pulls from it
 * through ProvideData, which defers when it runs dry until a write or the completion resumes it.
 * Each direction has its own state and lock, and calls into the session are made with neither
 * held. Streams are reused: ResetForReuse, then a new id and a new transaction.
 */
#include "quillet/http/Http2Stream.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>

#include "quillet/asio/DescriptorStream.h"
#include "quillet/asio/NamedPipeBindingInfo.h"
#include "quillet/asio/Stream.h"
#include "quillet/asio/TCPObjects.h"
#include "quillet/http/AsciiText.h"
#include "quillet/http/Http2Session.h"
#include "quillet/http/Http2Transaction.h"
#include "quillet/http/HttpModule.h"
#include "quillet/http/HttpText.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Format.h"

namespace Quillet::Http {

namespace Level = Service::Level;

namespace {

constexpr const char* kCompletedText =
    "response has been sent already and completed; cannot write more";
constexpr const char* kResetByPeer = "Request was reset by the remote peer";

// Runs a completion on the pool, never on the caller's stack; the exception
// is the completion's for the call.
void PostFlag(Http2Stream::FlagDone done, std::shared_ptr<Exception> error, bool flag) {
    PostToPool([done = std::move(done), error = std::move(error), flag] {
        done(error.get(), flag);
    });
}

// Reports success only. A count of 0 stands alike for the end of the body, a reset and a read that
// asked for no octets.
void PostRead(Http2Stream::ReadDone done, int32_t count) {
    PostToPool([done = std::move(done), count] { done(nullptr, count); });
}

std::shared_ptr<Exception> MakeIOError(const char* text) {
    return std::make_shared<IOException>(text);
}

std::chrono::microseconds Timeout(int64_t us) {
    return std::chrono::microseconds(us);
}

// A pooled stream keeps the storage a usual request needs, not what one
// large header block once took.
constexpr size_t kKeptFields = 32;
constexpr size_t kKeptOctets = 256;

// clear() keeps a string's capacity, so only the swap with a fresh string gives storage back. A
// capacity of 300 is released, one of 200 is kept for the next request.
void ClearKeepingLittle(std::string& text) {
    if (text.capacity() > kKeptOctets) {
        std::string().swap(text);
    } else {
        text.clear();
    }
}

}  // namespace

// Queries the transport at construction, so Get answers from the cache alone. Slot 0 takes the
// first transport type that answers, slot 1 the TLS details, so a TLS connection over TCP can fill
// both.
BindingInfoCache::BindingInfoCache(System::Stream* transport) {
    if (!transport) return;
    const std::type_info* transports[] = {&typeid(System::TCPBindingInfo),
                                          &typeid(System::NamedPipeBindingInfo),
                                          &typeid(System::AnonPipeBindingInfo)};
    for (const std::type_info* type : transports) {
        Entry entry;
        // A transport answer counts only if it also yields a local end. The entry is new in each
        // round, so whatever a failed query left in it does not reach the next one.
        if (transport->QueryBindingInfo(*type, entry.local, entry.peer) && entry.local) {
            entry.type = type;
            _entries[0] = std::move(entry);
            break;
        }
    }
    Entry tls;
    if (transport->QueryBindingInfo(typeid(System::SSLBindingInfo), tls.local, tls.peer)) {
        tls.type = &typeid(System::SSLBindingInfo);
        _entries[1] = std::move(tls);
    }
}

// Compares type_info objects by value, since one type may have several such objects across shared
// libraries. A miss nulls both outputs, so the caller is not left with what they held before.
bool BindingInfoCache::Get(const std::type_info& type, Ref<System::BindingInfo>& local,
                           Ref<System::BindingInfo>& peer) const {
    for (const Entry& entry : _entries) {
        if (entry.type && *entry.type == type) {
            local = entry.local;
            peer = entry.peer;
            return true;
        }
    }
    local = nullptr;
    peer = nullptr;
    return false;
}

// Slots past _count are leftovers of an earlier request, kept for their string storage. After five
// fields and a Clear that keeps them, _items still has 5 slots and _count is 0, so the next five
// calls assign in place. Loops over live fields must therefore stop at _count, not at
// _items.size(). Repeated names are kept as separate entries.
void FieldList::Add(std::string_view name, std::string_view value) {
    if (_count == _items.size()) _items.emplace_back();
    auto& [n, v] = _items[_count++];
    n.assign(name);
    v.assign(value);
}

// Ignores case and returns the first match in order of arrival. The pointer is good only until the
// next Add or Clear, which may move or empty the strings.
const std::string* FieldList::Find(std::string_view name) const {
    for (size_t i = 0; i < _count; ++i) {
        if (Ascii::EqualsNoCase(_items[i].first, name)) return &_items[i].second;
    }
    return nullptr;
}

// The test counts slots, not live fields: 33 slots drop the whole vector even if the last request
// used two of them. What survives is at most 32 pairs of strings of up to 256 octets each, or
// 16384 octets of text.
void FieldList::Clear() {
    if (_items.size() > kKeptFields) {
        _items = {};
    } else {
        for (auto& [name, value] : _items) {
            ClearKeepingLittle(name);
            ClearKeepingLittle(value);
        }
    }
    _count = 0;
}

void FieldList::CopyTo(HeaderMap& out) const {
    out.clear();
    for (size_t i = 0; i < _count; ++i) out.emplace(_items[i].first, _items[i].second);
}

void RequestDescriptor::Clear() {
    bindings = nullptr;
    method = Method::Unknown;
    ClearKeepingLittle(target);
    path.clear();
    query.clear();
    queryParameters.clear();
    fields.Clear();
    cookies.clear();
}

// On a miss the output keeps its old value, so callers must look at the result first.
bool FindField(const RequestDescriptor& descriptor, const std::string& name,
               std::string& out) {
    const std::string* found = descriptor.fields.Find(name);
    if (!found) return false;
    out = *found;
    return true;
}

// Keeps the raw target beside the unescaped parts: "/a?x=1#top" gives the path "/a" and the query
// "x=1". A target without '?' returns early and leaves query and parameters as they were, which
// relies on the descriptor having been cleared.
void ParseRequestTarget(std::string_view target, RequestDescriptor& out, int32_t streamId,
                        const void* owner) {
    out.target.assign(target);
    size_t question = target.find('?');
    if (question == std::string::npos) {
        out.path = UnescapeUrl(target.data(), target.size());
        return;
    }
    out.path = UnescapeUrl(target.data(), question);
    std::string_view rest = target.substr(question + 1);
    // Without a '#', find returns npos and substr keeps the whole rest.
    rest = rest.substr(0, rest.find('#'));
    out.query = UnescapeUrl(rest.data(), rest.size());
    // Splits the raw text, not the unescaped query: an escaped '&' (%26) inside a value would
    // otherwise look like a separator.
    SplitQueryParameters(rest, out.queryParameters, [&](std::string_view piece) {
        QUILLET_LOG(GetHttpModuleLogger(), Level::Trivia,
                    "[Stream #%1] Skipping Query parameter '%2' in RequestHeader <%3>",
                    streamId, piece, owner);
    });
}

// Limits and timeouts are copied from the session's configuration here, so the data paths need no
// session to consult them.
Http2Stream::Http2Stream(const std::shared_ptr<Http2Session>& session)
    : _session(session),
      _logger(session->GetLogger()),
      _flushWatermark(session->GetConfig()->streamFlushWatermark),
      _maxWriteBuffer(session->GetConfig()->streamMaxWriteBuffer),
      _bodyReadTimeoutUs(session->GetConfig()->bodyReadTimeoutUs),
      _bodyWriteTimeoutUs(session->GetConfig()->bodyWriteTimeoutUs),
      _request(std::make_shared<RequestDescriptor>()) {}

Http2Stream::~Http2Stream() = default;

// The stream holds its session weakly and does not keep the connection alive. Callers get a strong
// reference for the length of their call, or an IOException once the session is gone.
std::shared_ptr<Http2Session> Http2Stream::LockSession() {
    std::shared_ptr<Http2Session> session = _session.lock();
    if (!session) throw IOException("Connection closed by peer.");
    return session;
}

void Http2Stream::SetId(int32_t id) {
    _id = id;
    _inboundState = HeadersIn;
}

// Special names are handled in addition to being stored: each header, pseudo-headers included,
// also lands in the field list under its own name. An :authority header thus makes two entries,
// "host" and ":authority", so a lookup of Host works for HTTP/2 requests too.
void Http2Stream::SetInboundHeader(const char* name, size_t nameLength, const char* value,
                                   size_t valueLength) {
    std::string_view key(name, nameLength);
    std::string_view text(value, valueLength);
    RequestDescriptor& request = *_request;
    if (key == ":method") {
        // The position in this table is cast to Method, so its order must follow the enum.
        // Matching is exact: "get" stays Unknown.
        static const char* const methods[] = {"OPTIONS", "GET",    "HEAD",
                                              "POST",    "PUT",    "DELETE",
                                              "TRACE",   "CONNECT", "PATCH"};
        request.method = Method::Unknown;
        for (uint32_t code = 0; code < 9; ++code) {
            // Index 6, TRACE, is left out on purpose of the match and so ends as Unknown, like a
            // method that is not in the table.
            if (code != 6 && text == methods[code]) request.method = static_cast<Method>(code);
        }
    } else if (key == ":path") {
        ParseRequestTarget(text, request, _id, this);
    } else if (key == ":authority") {
        request.fields.Add("host", text);
    } else if (key == "cookie" && _outboundState <= OutCreated) {
        // The outbound state tells the direction. A server reads request headers before it has
        // sent its head, so the state is at most OutCreated; a client has already moved past that
        // in AsyncSubmitRequest when the response comes back, and takes the set-cookie branch.
        ParseCookieHeader(value, valueLength, [&request](Cookie* cookie) {
            if (cookie) request.cookies.emplace_back(cookie);
        });
    } else if (key == "set-cookie" && _outboundState > OutCreated) {
        ParseSetCookieHeader(value, valueLength, [&request](Cookie* cookie) {
            if (cookie) request.cookies.emplace_back(cookie);
        });
    }
    request.fields.Add(key, text);
}

// One call may carry both flags, as for a GET without a body. The head is dealt with first, so a
// client's completion is posted before a parked read is ended.
void Http2Stream::OnInboundControlFlags(bool endOfHeaders, bool endOfStream) {
    if (endOfHeaders) {
        int32_t expected = HeadersIn;
        // Moves on only from HeadersIn, so a later header block or an earlier reset does not set
        // the state back to HeadersDone.
        _inboundState.compare_exchange_strong(expected, HeadersDone);
        FlagDone done;
        {
            std::lock_guard<std::mutex> guard(_outboundLock);
            // Taken out of its slot under the lock, so of the paths that may answer it (the head,
            // a reset, a failed submission) just one does.
            done = std::move(_headDone);
            _headDone = nullptr;
        }
        if (done) PostFlag(std::move(done), nullptr, endOfStream);
    }
    if (endOfStream) {
        ReadDone pending;
        {
            std::lock_guard<std::mutex> guard(_inboundLock);
            // A stream already reset stays Reset; only a live one becomes Ended.
            if (_inboundState == HeadersIn || _inboundState == HeadersDone)
                _inboundState = Ended;
            pending = std::move(_pendingRead);
            _pendingRead = nullptr;
            if (!pending) _inboundWait.notify_all();
        }
        if (pending) PostRead(std::move(pending), 0);
    }
}

// The result tells the session what became of the octets: a positive count went straight into a
// parked read, 0 means they were buffered, and -1 means they would overrun the cap and nothing was
// stored. Buffered octets earn their credit later, when a read drains them; the direct path calls
// no GiveCredit, so its count is returned instead.
int32_t Http2Stream::AppendToRequestBody(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> guard(_inboundLock);
    const char* bytes = reinterpret_cast<const char*>(data);
    // AsyncRead parks only when the buffer is empty, so copying straight to its target cannot
    // overtake older octets. With a parked read of 100 and a chunk of 300, 100 are copied, 200 are
    // buffered and 100 is returned.
    if (_pendingRead) {
        size_t direct = std::min(length, static_cast<size_t>(_pendingReadLength));
        std::memcpy(_pendingReadTarget, bytes, direct);
        _requestBody.append(bytes + direct, length - direct);
        ReadDone done = std::move(_pendingRead);
        _pendingRead = nullptr;
        PostRead(std::move(done), static_cast<int32_t>(direct));
        return static_cast<int32_t>(direct);
    }
    // Only unread octets count towards the cap, not the consumed prefix still in the string. A
    // chunk that fills the cap exactly is accepted.
    if (_requestBody.size() - _requestBodyStart + length > RequestBodyCap) return -1;
    _requestBody.append(bytes, length);
    _inboundWait.notify_one();
    return 0;
}

size_t Http2Stream::GetBufferedRequestBytes() {
    std::lock_guard<std::mutex> guard(_inboundLock);
    return _requestBody.size() - _requestBodyStart;
}

// The caller must hold _inboundLock. Reading moves a start index instead of shifting the string:
// 400 octets taken from 1000 leave the start at 400 and 600 unread. The consumed prefix goes when
// the buffer is drained, or once it is longer than RequestBodyCap.
size_t Http2Stream::ReadBody(char* destination, size_t length) {
    size_t n = std::min(_requestBody.size() - _requestBodyStart, length);
    std::memcpy(destination, _requestBody.data() + _requestBodyStart, n);
    _requestBodyStart += n;
    if (_requestBodyStart == _requestBody.size()) {
        _requestBody.clear();
        _requestBodyStart = 0;
    } else if (_requestBodyStart > RequestBodyCap) {
        _requestBody.erase(0, _requestBodyStart);
        _requestBodyStart = 0;
    }
    return n;
}

// Never with a stream lock held: the session's layer lock comes first.
void Http2Stream::GiveCredit(size_t octets) {
    if (octets == 0) return;
    // With the session gone there is no window left to open, so this skips quietly where
    // LockSession would throw.
    if (std::shared_ptr<Http2Session> session = _session.lock())
        session->ConsumeStream(_id, octets);
}

// Blocks until octets arrive, then returns at most length of them without waiting for more.
// Returns -1 once the buffer is empty and the stream has ended or been reset; octets buffered
// before that are still delivered, because the loop looks at the buffer first.
int32_t Http2Stream::Read(char* destination, int32_t length) {
    if (length <= 0) return 0;
    size_t n;
    {
        std::unique_lock<std::mutex> guard(_inboundLock);
        // One deadline for the whole body, not one per read: a peer that
        // trickles octets cannot keep this thread for longer.
        auto deadline = _bodyStart + Timeout(_bodyReadTimeoutUs);
        while (_requestBody.size() == _requestBodyStart) {
            if (_inboundState != HeadersDone) return -1;
            if (_bodyReadTimeoutUs < 0) {
                _inboundWait.wait(guard);
            } else if (_inboundWait.wait_until(guard, deadline) ==
                           std::cv_status::timeout &&
                       _requestBody.size() == _requestBodyStart &&
                       _inboundState == HeadersDone) {
                // Reached only if the body is still empty and the stream still open, since octets
                // or the end may arrive just as the time runs out. The lock must go first:
                // OnResetStream takes it again, and SendRstStream enters the session.
                guard.unlock();
                QUILLET_LOG(_logger.GetPtr(), Level::Warning,
                            "[Stream #%1] Timed out reading the request body", _id.load());
                SendRstStream(NGHTTP2_CANCEL);
                OnResetStream("Timed out reading HTTP request body.");
                throw TimeoutException("Timed out reading HTTP request body.");
            }
        }
        n = ReadBody(destination, static_cast<size_t>(length));
        // Each arriving chunk wakes a single reader. If this one left octets behind, another
        // waiting reader has to be woken from here.
        _inboundWait.notify_one();
    }
    GiveCredit(n);
    return static_cast<int32_t>(n);
}

// Checking the buffer and parking the read happen under one lock, so neither a chunk nor the end
// of the stream can slip in between and leave the read waiting. There is one slot: a caller must
// let a read finish before it starts the next, and keep the destination valid until then.
void Http2Stream::AsyncRead(char* destination, int32_t length, ReadDone completion) {
    if (length <= 0) return PostRead(std::move(completion), 0);
    size_t n = 0;
    {
        std::lock_guard<std::mutex> guard(_inboundLock);
        if (_requestBody.size() > _requestBodyStart) {
            n = ReadBody(destination, static_cast<size_t>(length));
        } else if (_inboundState == Ended || _inboundState == Reset) {
            return PostRead(std::move(completion), 0);
        } else {
            _pendingReadTarget = destination;
            _pendingReadLength = length;
            _pendingRead = std::move(completion);
            return;
        }
    }
    PostRead(std::move(completion), static_cast<int32_t>(n));
    GiveCredit(n);
}

// emplace keeps a value that is already there, so a name must be removed before it can be set
// anew. After a reset the call is ignored, as in the other setters that check the state.
void Http2Stream::SetOutboundHeader(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> guard(_outboundLock);
    if (_outboundState == Reset) return;
    _responseFields.emplace(name, value);
}

void Http2Stream::RemoveOutboundHeader(const std::string& name) {
    std::lock_guard<std::mutex> guard(_outboundLock);
    if (_outboundState == Reset) return;
    _responseFields.erase(name);
}

void Http2Stream::AddCookie(Cookie* cookie) {
    std::lock_guard<std::mutex> guard(_outboundLock);
    if (_outboundState == Reset || !cookie) return;
    _responseCookies.emplace_back(cookie);
}

// Matches on the name alone and removes each cookie that bears it, so the new one is the only one
// of that name.
void Http2Stream::AddOrReplaceCookie(Cookie* cookie) {
    std::lock_guard<std::mutex> guard(_outboundLock);
    if (_outboundState == Reset || !cookie) return;
    std::string name = cookie->GetName();
    std::erase_if(_responseCookies,
                  [&name](const Ref<Cookie>& c) { return c->GetName() == name; });
    _responseCookies.emplace_back(cookie);
}

// Takes effect only before SubmitHeaders, which reads the code. A null text is stored as an empty
// one.
void Http2Stream::SetStatus(const StatusInfo& status) {
    std::lock_guard<std::mutex> guard(_outboundLock);
    _statusCode = status.code;
    _statusText = status.text ? status.text : "";
}

// Sends the response head and returns the outbound state found at the end: OutCreated if this call
// moved it on, otherwise the state that stood in the way, such as Reset.
int32_t Http2Stream::SubmitHeaders(bool hasBody) {
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                "[Stream #%1] SubmitHeaders called with hasBody=%2", _id.load(), hasBody);
    static const std::string kStatus = ":status";
    static const std::string kDate = "date";
    // This thread's last date text: reformatted in place, so no allocation.
    thread_local std::string date;
    std::map<std::string, std::string> fields;
    std::vector<std::string> cookies;
    char status[12];
    size_t statusLength;
    {
        std::lock_guard<std::mutex> guard(_outboundLock);
        // The answer to HEAD carries its fields only; body writes count
        // towards the declared length and are dropped.
        _dropBody = !_client && _request->method == Method::Head;
        // The lookup is by exact spelling, so only "Content-Length" in this form starts the
        // countdown of the declared length.
        auto length = _responseFields.find("Content-Length");
        if (length != _responseFields.end()) {
            _remainingDeclaredLength = std::stol(length->second);
            _declaredLength = true;
        }
        // to_chars writes no terminator, so the length is the returned end less the start: 200
        // gives 3.
        statusLength = static_cast<size_t>(
            std::to_chars(status, status + sizeof status, _statusCode).ptr - status);
        for (const Ref<Cookie>& cookie : _responseCookies) cookies.push_back(cookie->ToString());
        // The head goes out once; nothing reads the fields after it.
        fields = std::move(_responseFields);
        _responseFields.clear();
    }
    FormatHttpDate(date, System::GetUtcTimeNow());
    // Sorted by name, as the map would hold them.
    const FieldOverride overrides[] = {{kStatus, std::string_view(status, statusLength)},
                                       {kDate, date}};
    // Called without the lock, because the session may pull through ProvideData, which takes it.
    // The overrides are views into this frame and the thread's date text, both of which outlast
    // the call.
    LockSession()->SubmitResponse(_id, fields, overrides, cookies, this, !hasBody);
    int32_t expected = OutCreated;
    // A failed exchange writes the actual state into expected, which is how a reset during the
    // submission reaches the caller.
    _outboundState.compare_exchange_strong(expected, hasBody ? OutBody : OutComplete);
    return expected;
}

// The session pulls body octets here. With 100 buffered and room for 16384, the first call gives
// 100 and More; if nothing is written meanwhile, the next gives 0 and Deferred, and the stream is
// then idle until ResumeData or ResumeFinalData.
DataProvider::Result Http2Stream::ProvideData(uint8_t* destination, size_t maximum,
                                              size_t& count) {
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "[Stream #%1] Provision of %2 bytes requested",
                _id.load(), maximum);
    std::lock_guard<std::mutex> guard(_outboundLock);
    size_t buffered = _responseBody.size() - _responseBodyStart;
    count = 0;
    if (_outboundState < OutComplete && buffered == 0) {
        QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                    "[Stream #%1] No data available for sending at this time -- pausing",
                    _id.load());
        // Set under the lock the writers use, so a write that follows sees the pause and can
        // resume the stream.
        _paused = true;
        return Deferred;
    }
    count = std::min(buffered, maximum);
    std::memcpy(destination, _responseBody.data() + _responseBodyStart, count);
    _responseBodyStart += count;
    if (_responseBodyStart == _responseBody.size()) {
        _responseBody.clear();
        _responseBodyStart = 0;
    } else if (_responseBodyStart >= 65536) {
        // Erasing shifts the remaining octets, so it waits until 65536 have been sent instead of
        // running on every pull.
        _responseBody.erase(0, _responseBodyStart);
        _responseBodyStart = 0;
    }
    // Room has been made, so a writer blocked in BufferBytes can check the limit again.
    _outboundWait.notify_one();
    // The end is reported only with the last octets. With 20000 left and a maximum of 16384, one
    // pull gives 16384 and More, the next 3616 and End.
    if (_outboundState == OutComplete && _responseBody.empty()) {
        QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                    "[Stream #%1] Full body provided. Setting END_STREAM...", _id.load());
        return End;
    }
    return More;
}

// Below Window octets buffered, the completion is posted at once and a paused stream is not woken,
// so small writes gather until a larger one or CompleteOutbound. From Window upwards the
// completion is parked until the buffer has drained. The data is copied, so the caller may reuse
// it after the return, but only one write may be parked at a time.
void Http2Stream::AsyncWrite(const char* data, int32_t length, FlagDone completion) {
    int32_t state = _outboundState;
    if (state >= OutComplete)
        return PostFlag(std::move(completion), MakeIOError(kCompletedText), true);
    if (state == OutCreated) SubmitHeaders(true);
    if (length <= 0)
        return PostFlag(std::move(completion), nullptr, IsDeclaredLengthWritten());
    size_t buffered;
    {
        std::lock_guard<std::mutex> guard(_outboundLock);
        // Checked again under the lock: a reset may have come since the first look. A completion
        // parked after OnResetStream had emptied the slot would not be answered by it.
        if (_outboundState == Reset)
            return PostFlag(std::move(completion),
                            MakeIOError("The request was reset by the remote peer"), true);
        if (!_dropBody) _responseBody.append(data, length);
        if (_declaredLength) _remainingDeclaredLength -= length;
        buffered = _responseBody.size() - _responseBodyStart;
        if (buffered >= static_cast<size_t>(Window)) {
            _paused = false;
            _pendingWrite = std::move(completion);
        }
    }
    // The completion was moved away only in the other case, so it is still whole here.
    // IsDeclaredLengthWritten takes the lock itself and must be called after the block above.
    if (buffered < static_cast<size_t>(Window))
        return PostFlag(std::move(completion), nullptr, IsDeclaredLengthWritten());
    LockSession()->ResumeData(_id);
}

// A parked write completes only when the whole buffer is gone, not after each frame, so the next
// write starts from an empty buffer.
void Http2Stream::OnOutboundDataSent(bool) {
    FlagDone done;
    {
        std::lock_guard<std::mutex> guard(_outboundLock);
        if (!_pendingWrite || _responseBody.size() != _responseBodyStart) return;
        done = std::move(_pendingWrite);
        _pendingWrite = nullptr;
    }
    PostFlag(std::move(done), nullptr, IsDeclaredLengthWritten());
}

// Returns true once the declared length has been written in full. The first write with octets
// sends a server's head; a client's octets only gather until AsyncSubmitRequest. An empty write
// sends nothing, unlike AsyncWrite, which sends the head even then.
bool Http2Stream::Write(const char* data, int32_t length) {
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "[Stream #%1] Write called with %2 bytes",
                _id.load(), length);
    if (_outboundState > OutBody) throw IOException(kCompletedText);
    if (length > 0) {
        if (_outboundState == OutCreated && !_client) SubmitHeaders(true);
        BufferBytes(data, length);
    }
    return IsDeclaredLengthWritten();
}

// Appends first and waits afterwards, so the buffer may exceed its limit by one write: with a
// limit of 65536, 60000 buffered and 10000 more make 70000, and the caller waits until less than
// 65536 is left.
void Http2Stream::BufferBytes(const char* data, int32_t length) {
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "[Stream #%1] Buffering response bytes: %2",
                _id.load(), length);
    size_t buffered;
    bool resume = false;
    {
        std::lock_guard<std::mutex> guard(_outboundLock);
        if (!_dropBody) _responseBody.append(data, length);
        // Small writes are grouped: with a watermark of 4096, three writes of 1500 make 1500, 3000
        // and 4500, and only the third wakes a paused stream.
        buffered = _responseBody.size() - _responseBodyStart;
        if (_declaredLength) _remainingDeclaredLength -= length;
        // A client's request body written before its head waits for the head.
        if (_paused && buffered >= _flushWatermark && _outboundState != OutCreated) {
            _paused = false;
            resume = true;
        }
    }
    if (resume) LockSession()->ResumeData(_id);
    // Only OutBody may wait. Before a client's head is out nothing drains the buffer, so a wait
    // there would not end.
    if (buffered < _maxWriteBuffer || _outboundState != OutBody) return;
    std::unique_lock<std::mutex> guard(_outboundLock);
    // The caller must hold the lock. A reset also makes this false, so the blocked write returns
    // normally and the next one throws.
    auto full = [this] {
        return _responseBody.size() - _responseBodyStart >= _maxWriteBuffer &&
               _outboundState == OutBody;
    };
    if (_bodyWriteTimeoutUs < 0) {
        _outboundWait.wait(guard, [&] { return !full(); });
        return;
    }
    // A peer that never opens its window must not hold this thread for ever.
    if (_outboundWait.wait_for(guard, Timeout(_bodyWriteTimeoutUs), [&] { return !full(); }))
        return;
    // Released because OnResetStream takes this lock again and SendRstStream enters the session.
    guard.unlock();
    QUILLET_LOG(_logger.GetPtr(), Level::Warning,
                "[Stream #%1] Timed out writing the response body", _id.load());
    SendRstStream(NGHTTP2_CANCEL);
    OnResetStream("Timed out writing HTTP response.");
    throw TimeoutException("Timed out writing HTTP response.");
}

// Safe to repeat: a second call finds OutComplete or Reset and just returns it. A server that has
// written nothing sends a head without a body.
int32_t Http2Stream::CompleteOutbound() {
    int32_t state = _outboundState;
    if (state > OutBody) return state;
    // A client request ends with its head (AsyncSubmitRequest).
    if (state == OutCreated) return _client ? state : SubmitHeaders(false);
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "[Stream #%1] Outbound transaction complete.",
                _id.load());
    int32_t expected = OutBody;
    bool swapped;
    {
        // Under the lock, so the data source sees the end and the last octets
        // together.
        std::lock_guard<std::mutex> guard(_outboundLock);
        swapped = _outboundState.compare_exchange_strong(expected, OutComplete);
    }
    // If a reset got in first, the exchange fails and there is nothing left to resume.
    if (swapped) LockSession()->ResumeFinalData(_id);
    return expected;
}

void Http2Stream::SendError(const StatusInfo& status, const char* data, int32_t length) {
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "[Stream #%1] SendError called", _id.load());
    int32_t state = _outboundState;
    if (state == OutBody || state == OutComplete)
        throw IOException("SendError called after Outbound connection sent headers");
    if (state == Reset) {
        QUILLET_LOG(_logger.GetPtr(), Level::Info,
                    "[Stream #%1] SendError called after RST_STREAM, ignoring the call",
                    _id.load());
        return;
    }
    SetStatus(status);
    // Without a body the head itself ends the response and moves the state to OutComplete, so
    // CompleteOutbound is needed only when octets follow.
    SubmitHeaders(length > 0);
    if (length > 0) {
        BufferBytes(data, length);
        CompleteOutbound();
    }
}

// Leaves the outbound state alone, so the final head can still follow the interim one.
void Http2Stream::SendContinue() {
    int32_t state = _outboundState;
    if (state == OutBody || state == OutComplete)
        throw IOException("SendContinue called after Outbound connection sent headers");
    if (state == Reset) {
        QUILLET_LOG(_logger.GetPtr(), Level::Info,
                    "[Stream #%1] SendContinue called after RST_STREAM, ignoring the call",
                    _id.load());
        return;
    }
    LockSession()->SubmitContinue(_id);
}

// Only tells the session. The stream's own states, waiters and parked completions are settled by
// OnResetStream, which is why the timeouts call both.
void Http2Stream::SendRstStream(uint32_t errorCode) {
    QUILLET_LOG(_logger.GetPtr(), Level::Info,
                "[Stream #%1] Sending RST_STREAM with error code %2", _id.load(), errorCode);
    LockSession()->SubmitRstStream(_id, errorCode);
}

void Http2Stream::Abort(const std::string&) {
    if (_outboundState == Reset) return;
    SendRstStream(NGHTTP2_INTERNAL_ERROR);
}

// A handler that lets go of its transaction midway would leave the peer waiting for the rest, so
// an unfinished stream is reset. In other states this only logs.
void Http2Stream::OnTransactionDestroyed() {
    int32_t state = _outboundState;
    if (state == OutCreated || state == OutBody) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error,
                    "[Stream #%1] Transaction was destroyed before completing in state: %2; "
                    "The handler probably needs to be fixed to always complete. Now "
                    "resetting the stream...",
                    _id.load(), state);
        SendRstStream(NGHTTP2_INTERNAL_ERROR);
        return;
    }
    QUILLET_LOG(_logger.GetPtr(), Level::Info,
                "[Stream #%1] Transaction was destroyed in an already completed state: %2",
                _id.load(), state);
}

// Counts down from Content-Length: with 10 declared, writes of 4 and 6 leave 0 and give true.
// Without a declared length the answer is false. Takes _outboundLock, so it must not be called
// with it held.
bool Http2Stream::IsDeclaredLengthWritten() {
    std::lock_guard<std::mutex> guard(_outboundLock);
    return _declaredLength && _remainingDeclaredLength == 0;
}

// Settles whoever still waits: a blocked read returns -1 once the buffer is empty, a parked read
// gets 0, a blocked write returns, and parked writes and heads get an error. The two locks are
// taken in turn, not nested. Completions leave their slots here, so a second call does not answer
// them again.
void Http2Stream::OnResetStream(const std::string& reason) {
    QUILLET_LOG(_logger.GetPtr(), Level::Info, "[StreamId #%1] Stream has been reset. %2",
                _id.load(), reason);
    ReadDone read;
    {
        std::lock_guard<std::mutex> guard(_inboundLock);
        if (_inboundState < Ended) {
            read = std::move(_pendingRead);
            _pendingRead = nullptr;
            if (!read) _inboundWait.notify_all();
        }
        _inboundState = Reset;
    }
    if (read) PostRead(std::move(read), 0);
    FlagDone write;
    {
        std::lock_guard<std::mutex> guard(_outboundLock);
        _outboundState = Reset;
        _outboundWait.notify_all();
        write = std::move(_pendingWrite);
        _pendingWrite = nullptr;
    }
    if (write) PostFlag(std::move(write), MakeIOError(kResetByPeer), true);
    FlagDone head;
    {
        // The head's completion is guarded by the outbound lock, although it is an inbound event
        // that answers it.
        std::lock_guard<std::mutex> guard(_outboundLock);
        head = std::move(_headDone);
        _headDone = nullptr;
    }
    // A client whose response head never came gets a failure, not an empty
    // answer.
    if (head)
        PostFlag(std::move(head),
                 MakeIOError(("The stream ended before the response head arrived: " + reason)
                                 .c_str()),
                 true);
}

// Needs a stream already owned by a shared_ptr, because of shared_from_this.
Ref<Http2ServerTransaction> Http2Stream::CreateServerTransaction() {
    _request->bindings = LockSession()->GetBindingCache();
    {
        std::lock_guard<std::mutex> guard(_inboundLock);
        // Starts the clock for the deadline in Read, which covers the whole body.
        _bodyStart = std::chrono::steady_clock::now();
    }
    Ref<Http2ServerTransaction> transaction(
        new Http2ServerTransaction(shared_from_this(), _request));
    _outboundState = OutCreated;
    return transaction;
}

Ref<Http2ClientTransaction> Http2Stream::CreateClientTransaction() {
    _request->bindings = LockSession()->GetBindingCache();
    Ref<Http2ClientTransaction> transaction(
        new Http2ClientTransaction(shared_from_this(), _request));
    // From here on writes do not send a head and CompleteOutbound does not create one; the head
    // goes out through AsyncSubmitRequest.
    _client = true;
    _outboundState = OutCreated;
    return transaction;
}

// Brings both directions back to their starting values before the stream serves another exchange.
// Completions still parked are dropped without being called, so they must have been answered
// before, as OnResetStream does.
void Http2Stream::ResetForReuse() {
    {
        std::lock_guard<std::mutex> guard(_inboundLock);
        _inboundState = Idle;
        _requestBody.clear();
        _requestBodyStart = 0;
        // A transaction its handler still holds keeps the old request; a
        // request nobody else holds is cleared in place.
        if (_request.use_count() == 1) {
            // Pairs with the release of the last other holder, so its reads
            // come before these writes.
            std::atomic_thread_fence(std::memory_order_acquire);
            _request->Clear();
        } else {
            _request = std::make_shared<RequestDescriptor>();
        }
        _pendingRead = nullptr;
    }
    std::lock_guard<std::mutex> guard(_outboundLock);
    _outboundState = OutIdle;
    _responseFields.clear();
    _responseCookies.clear();
    _responseBody.clear();
    _responseBodyStart = 0;
    // Starting as paused lets the first write that reaches the watermark resume the stream, even
    // if ProvideData has not been asked yet.
    _paused = true;
    _statusCode = 200;
    _statusText = "OK";
    _declaredLength = false;
    _remainingDeclaredLength = 0;
    _dropBody = false;
    _pendingWrite = nullptr;
    _headDone = nullptr;
}

// The completion is stored before the request goes out, since the answer may come on another
// thread first. It is called when the response head arrives, when the stream is reset, or when no
// stream could be opened.
void Http2Stream::AsyncSubmitRequest(bool endOfRequest, FlagDone completion) {
    _inboundState = HeadersIn;
    std::map<std::string, std::string> fields;
    bool noBody;
    {
        std::lock_guard<std::mutex> guard(_outboundLock);
        _headDone = std::move(completion);
        // Octets written before the head keep the body open: endOfRequest with 10 buffered still
        // gives OutBody, and CompleteOutbound can then end it.
        noBody = endOfRequest && _responseBody.size() == _responseBodyStart;
        fields = _responseFields;
    }
    // The state moves before the head goes out: the response may come back
    // on another thread before the submission returns.
    int32_t expected = OutCreated;
    _outboundState.compare_exchange_strong(expected, noBody ? OutComplete : OutBody);
    std::shared_ptr<Http2Session> session = LockSession();
    int32_t id = session->SubmitRequest(shared_from_this(), fields, noBody);
    // A negative id means that no stream was opened. Both directions are closed, so a later Read
    // returns -1 and a later Write throws.
    if (id < 0) {
        _inboundState = Ended;
        _outboundState = OutComplete;
        FlagDone done;
        {
            std::lock_guard<std::mutex> guard(_outboundLock);
            done = std::move(_headDone);
            _headDone = nullptr;
        }
        if (done)
            PostFlag(std::move(done),
                     std::make_shared<Exception>("Unable to allocate stream for request"),
                     true);
    }
}

// The end of the stream is not enough while octets are still unread; after a reset, unread octets
// no longer matter.
bool Http2Stream::IsResponseComplete() {
    std::lock_guard<std::mutex> guard(_inboundLock);
    return _inboundState == Reset ||
           (_inboundState == Ended && _requestBody.size() == _requestBodyStart);
}

}  // namespace Quillet::Http
