#include "quillet/http/RequestImpl.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "quillet/asio/NamedPipeBindingInfo.h"
#include "quillet/asio/TCPObjects.h"
#include "quillet/http/HttpModule.h"
#include "quillet/http/HttpText.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/StringUtil.h"

namespace Quillet::Http {

namespace Level = Service::Level;

namespace {

constexpr const char* kClosedEarly = "The HTTP client closed the stream prematurely.";
constexpr const char* kHeadTimedOut = "Timed out reading the HTTP request head.";
constexpr const char* kBodyTimedOut = "Timed out reading the HTTP request body.";
constexpr size_t kDrainBufferSize = 4096;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct MethodName {
    const char* name;
    Method method;
};

// Exact, case-sensitive names; the length picks the candidates.
Method LookupMethod(std::string_view name) {
    static const MethodName byLength3[] = {{"GET", Method::Get}, {"PUT", Method::Put}};
    static const MethodName byLength4[] = {{"HEAD", Method::Head},
                                           {"POST", Method::Post}};
    static const MethodName byLength5[] = {{"PATCH", Method::Patch}};
    static const MethodName byLength6[] = {{"DELETE", Method::Delete}};
    static const MethodName byLength7[] = {{"OPTIONS", Method::Options},
                                           {"CONNECT", Method::Connect}};
    auto find = [name](const auto& table) {
        for (const MethodName& entry : table) {
            if (name == entry.name) return entry.method;
        }
        return Method::Unknown;
    };
    switch (name.size()) {
        case 3:
            return find(byLength3);
        case 4:
            return find(byLength4);
        case 5:
            return find(byLength5);
        case 6:
            return find(byLength6);
        case 7:
            return find(byLength7);
        default:
            return Method::Unknown;
    }
}

bool IsLoopback(const std::string& address) {
    return StartsWith(address, "127.") || address == "::1";
}

}  // namespace

RequestImpl::RequestImpl() : _headBuffer(TakeBlock(HeadBufferSize)) {}

void RequestImpl::SetStream(System::Stream* stream) {
    _header.Clear();
    _stream = stream;
    _bodyData = nullptr;
    _bodyCount = 0;
    _remaining = 0;
    _chunked = false;
}

std::string RequestImpl::GetURI() {
    return _query.empty() ? _path : _path + "?" + _query;
}

std::shared_ptr<opentracing::SpanContext> RequestImpl::ExtractSpanContext() {
    return std::shared_ptr<opentracing::SpanContext>(_header.ExtractSpanContext());
}

void RequestImpl::GetBindingInfo(const std::type_info& type,
                                 Ref<System::BindingInfo>& local,
                                 Ref<System::BindingInfo>& peer) {
    local = nullptr;
    peer = nullptr;
    if (!_stream) return;
    Ref<System::BindingInfo> l, p;
    if (_stream->QueryBindingInfo(type, l, p)) {
        local = l;
        peer = p;
    }
}

std::string RequestImpl::ToString() const {
    std::string uri = _query.empty() ? _path : _path + "?" + _query;
    return FormatString("<%1, %2>", uri, _stream);
}

void RequestImpl::SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char* name) {
    _timeoutUs = timeoutUs;
    _timeoutLogLevel = logLevel;
    _timeoutName = name ? name : "";
}

void RequestImpl::StartDeadline() {
    _deadline = System::GetMonotonicTimeUs() + _timeoutUs;
    _firstRead = true;
}

bool RequestImpl::ArmRead() {
    if (_timeoutUs < 0) return true;
    int64_t left = _deadline - System::GetMonotonicTimeUs();
    // The first read of each part may always wait a tick, as any read of
    // the stream may: a reader that starts late still gets its first bytes.
    if (left <= 0 && !_firstRead) return false;
    _firstRead = false;
    _stream->SetReadTimeout(std::max<int64_t>(left, 0), _timeoutLogLevel, _timeoutName);
    return true;
}

// ---- head -----------------------------------------------------------------

void RequestImpl::AsyncReadHeader(HeadCompletion completion) {
    _headCompletion = std::move(completion);
    StartDeadline();
    ReadMoreHead();
}

void RequestImpl::AsyncAwaitHeader(HeadCompletion completion) {
    _headCompletion = std::move(completion);
    StartHeadRead([](RequestImpl* self, Exception* e, int32_t n) {
        if (!e && n > 0) self->StartHeadAfterWait();
        self->OnHeadRead(e, n > 0 ? static_cast<size_t>(n) : 0);
    });
}

void RequestImpl::StartHeadRead(void (*done)(RequestImpl*, Exception*, int32_t)) {
    // The request holds itself for the read, so that the callback carries
    // only plain values and needs no allocation of its own.
    _headReadHold = this;
    try {
        _stream->AsyncRead(_headBuffer.get() + _held, static_cast<int32_t>(_spaceLeft),
                           [this, done](System::Stream*, Exception* e, int32_t n) {
                               Ref<RequestImpl> self;
                               self.Swap(_headReadHold);
                               done(this, e, n);
                           });
    } catch (...) {
        _headReadHold = nullptr;
        throw;
    }
}

void RequestImpl::StartHeadAfterWait() {
    StartDeadline();
    _stream->SetReadTimeout(_timeoutUs, _timeoutLogLevel, _timeoutName);
}

void RequestImpl::ReadMoreHead() {
    if (!ArmRead()) {
        TimeoutException late(kHeadTimedOut);
        return CompleteHead(&late, false);
    }
    StartHeadRead([](RequestImpl* self, Exception* e, int32_t n) {
        self->OnHeadRead(e, n > 0 ? static_cast<size_t>(n) : 0);
    });
}

void RequestImpl::ProcessInitialData(const char* data, size_t length,
                                     HeadCompletion completion) {
    _headCompletion = std::move(completion);
    StartDeadline();
    size_t n = std::min(length, _spaceLeft);
    std::memcpy(_headBuffer.get() + _held, data, n);
    Ref<RequestImpl> self(this);
    PostToPool([self, n] { self->OnHeadRead(nullptr, n); });
}

void RequestImpl::CompleteHead(Exception* error, bool headRead) {
    HeadCompletion completion = std::move(_headCompletion);
    _headCompletion = nullptr;
    if (completion) completion(this, error, headRead);
}

void RequestImpl::OnHeadRead(Exception* error, size_t count) {
    if (error) return CompleteHead(error, false);
    if (count == 0) {
        if (_held == 0) return CompleteHead(nullptr, false);
        Exception closed(FormatString(
            "The HTTP client closed the stream prematurely after %1 bytes.", _held));
        return CompleteHead(&closed, false);
    }
    try {
        const char* buffer = _headBuffer.get();
        size_t end = 0;
        bool ended = false;
        for (size_t i = _held; i < _held + count; ++i) {
            char c = buffer[i];
            if (c == '\0') throw MalformedHeaderException("invalid value 0 ");
            if (c == '\n') {
                if (!_lineHasContent && _seenContent) {
                    end = i + 1;
                    ended = true;
                    break;
                }
                _lineHasContent = false;
            } else if (c != ' ' && c != '\r') {
                _seenContent = _lineHasContent = true;
            }
        }
        size_t received = _held + count;
        _spaceLeft -= count;
        _held = received;
        if (!ended) {
            if (_spaceLeft == 0)
                throw MalformedHeaderException("Request header unexpectedly large");
            return ReadMoreHead();
        }
        _bodyData = buffer + end;
        _bodyCount = received - end;
        ParseHead(buffer, end);
        DecideBody();
        StartDeadline();
    } catch (const Exception& e) {
        return CompleteHead(const_cast<Exception*>(&e), false);
    }
    CompleteHead(nullptr, true);
}

void RequestImpl::ParseHead(const char* head, size_t length) {
    std::string_view text(head, length);
    size_t crlf = text.find("\r\n");
    if (crlf == std::string_view::npos)
        throw MalformedHeaderException("First CRLF not found");
    bool full = ParseRequestLine(head, crlf);
    size_t fields = crlf + 2;
    if (fields < length) {
        if (!full) throw MalformedHeaderException("Simple requests don't have headers");
        _header.ParseRequestFields(head + fields, length - fields);
    }
}

bool RequestImpl::ParseRequestLine(const char* data, size_t length) {
    std::string_view line(data, length);
    size_t space = line.find(' ');
    if (space == std::string_view::npos)
        throw MalformedHeaderException("First SP not found");
    _method = LookupMethod(line.substr(0, space));
    if (_method == Method::Unknown) throw NotSupportedException();
    size_t at = space;
    while (at < line.size() && line[at] == ' ') ++at;
    if (at == line.size()) throw MalformedHeaderException("Request-URI not found");
    size_t targetEnd = line.find(' ', at);
    _target.assign(line.substr(at, targetEnd == std::string_view::npos
                                       ? std::string_view::npos
                                       : targetEnd - at));
    if (_target.find_first_of("\r\t\n") != std::string::npos) {
        throw MalformedHeaderException("URI cannot contain whitespace");
    }
    ParseTarget();
    if (targetEnd == std::string_view::npos) {
        if (_method != Method::Get) throw MalformedHeaderException("Second SP not found");
        _version = Http10;
        return false;
    }
    at = targetEnd;
    while (at < line.size() && line[at] == ' ') ++at;
    std::string_view version = line.substr(at);
    if (version.size() != 8) throw MalformedHeaderException("HTTP-Version not found");
    if (version == "HTTP/1.1") {
        _version = Http11;
    } else if (version == "HTTP/1.0") {
        _version = Http10;
    } else {
        throw NotSupportedException();
    }
    return true;
}

void RequestImpl::ParseTarget() {
    size_t question = _target.find('?');
    if (question == std::string::npos) {
        _path = UnescapeUrl(_target);
        return;
    }
    _path = UnescapeUrl(_target.data(), question);
    std::string_view rest(_target);
    rest.remove_prefix(question + 1);
    _query = UnescapeUrl(rest.data(), rest.size());
    SplitQueryParameters(rest.substr(0, rest.find('#')), _queryParameters,
                         [this](std::string_view piece) {
                             QUILLET_LOG(GetHttpModuleLogger(), Level::Trivia,
                                         "Skipping Query parameter '%1' in RequestHeader <%2>",
                                         piece, static_cast<const void*>(this));
                         });
}

void RequestImpl::DecideBody() {
    // Names past the short-string size would be built anew for every request.
    static const std::string kTransferEncoding = "Transfer-Encoding";
    static const std::string kContentLength = "Content-Length";
    std::string encoding, length;
    bool hasEncoding = _header.GetHeader(kTransferEncoding, encoding);
    bool hasLength = _header.GetHeader(kContentLength, length);
    if (hasEncoding) {
        // Two framings, or one this reader does not decode, would let a peer
        // on the path read a different request boundary than this one.
        if (hasLength) {
            throw MalformedHeaderException(
                "Transfer-Encoding together with Content-Length");
        }
        if (StrCaseCmp(encoding, "chunked") != 0) {
            throw MalformedHeaderException("Unsupported Transfer-Encoding");
        }
        _chunked = true;
        _remaining = 0;
        return;
    }
    int64_t contentLength = _header.GetContentLength();
    _remaining = contentLength > 0 ? static_cast<uint64_t>(contentLength) : 0;
}

// ---- body -----------------------------------------------------------------

std::string RequestImpl::TakeLeftover() {
    std::string leftover(_bodyData ? _bodyData : "", _bodyData ? _bodyCount : 0);
    _bodyData = nullptr;
    _bodyCount = 0;
    return leftover;
}

void RequestImpl::ResetParser() {
    _parser = ChunkParser();
    _parser.state = _afterChunkData ? ChunkParser::DataCr : ChunkParser::Size;
}

RequestImpl::Step RequestImpl::EndSizeLine() {
    // A bare LF would end the line here but not for a peer that wants CRLF.
    if (!_parser.lastWasCr) throw MalformedHeaderException("Malformed chunk header");
    uint64_t size = 0;
    uint64_t i = 0;
    for (; i < _parser.digitCount; ++i) {
        int digit = HexDigit(_parser.digits[i]);
        if (digit < 0) break;
        if (size > (static_cast<uint64_t>(INT64_MAX) >> 4)) {
            throw MalformedHeaderException("Malformed chunk header");
        }
        size = size * 16 + static_cast<uint64_t>(digit);
    }
    if (i == 0) throw MalformedHeaderException("Malformed chunk header");
    if (i < _parser.digitCount) {
        char next = _parser.digits[i];
        if (next != '\r' && next != ' ' && next != ';') {
            throw MalformedHeaderException("Malformed chunk header");
        }
    }
    if (size == 0) {
        _parser.state = ChunkParser::Trailer;
        _parser.lastWasCr = false;
        _chunked = false;
        return Step::More;
    }
    _parser.size = size;
    return Step::ChunkSize;
}

RequestImpl::Step RequestImpl::Feed(char c) {
    ChunkParser& p = _parser;
    switch (p.state) {
        case ChunkParser::DataCr:
            if (c != '\r') throw MalformedHeaderException("Malformed chunk header");
            p.state = ChunkParser::DataLf;
            return Step::More;
        case ChunkParser::DataLf:
            if (c != '\n') throw MalformedHeaderException("Malformed chunk header");
            p.state = ChunkParser::Size;
            return Step::More;
        case ChunkParser::Size:
            if (c == '\n') return EndSizeLine();
            ++p.lineCount;
            p.digits[p.digitCount++] = c;
            p.lastWasCr = c == '\r';
            if (p.digitCount == 31) p.state = ChunkParser::Extension;
            return Step::More;
        case ChunkParser::Extension:
            if (c == '\n') return EndSizeLine();
            if (++p.lineCount >= 512)
                throw MalformedHeaderException("Malformed chunk header.");
            p.lastWasCr = c == '\r';
            return Step::More;
        case ChunkParser::Trailer:
        default:
            if (c == '\n') {
                if (p.trailerLineLength == 0) return Step::BodyEnd;
                p.trailerLineLength = 0;
                p.lastWasCr = false;
            } else if (c == '\r') {
                if (p.lastWasCr) ++p.trailerLineLength;
                p.lastWasCr = true;
            } else {
                ++p.trailerLineLength;
                p.lastWasCr = false;
            }
            return Step::More;
    }
}

void RequestImpl::ReadSizeLineSync() {
    ResetParser();
    for (;;) {
        if (_bodyCount == 0) {
            if (!ArmRead()) throw TimeoutException(kBodyTimedOut);
            int32_t n = _stream->Read(_chunkBuffer, ChunkBufferSize);
            if (n <= 0) throw Exception(kClosedEarly);
            _bodyData = _chunkBuffer;
            _bodyCount = static_cast<uint64_t>(n);
        }
        char c = *_bodyData++;
        --_bodyCount;
        Step step = Feed(c);
        if (step == Step::ChunkSize) {
            _remaining = _parser.size;
            _afterChunkData = true;
            return;
        }
        if (step == Step::BodyEnd) return;
    }
}

int64_t RequestImpl::PartialRead(char* buffer, int64_t length) {
    if (_failure) return 0;
    if (_remaining == 0) {
        if (!_chunked) return 0;
        try {
            ReadSizeLineSync();
        } catch (const Exception& e) {
            _failure = CloneCurrent(e);
            _chunked = false;
            _remaining = 0;
            return 0;
        }
        if (_remaining == 0) return 0;
    }
    uint64_t take = std::min<uint64_t>(_remaining, static_cast<uint64_t>(length));
    uint64_t got = std::min(take, _bodyCount);
    std::memcpy(buffer, _bodyData, got);
    _bodyData += got;
    _bodyCount -= got;
    if (got < take) {
        int32_t n = 0;
        try {
            if (!ArmRead()) throw TimeoutException(kBodyTimedOut);
            n = _stream->Read(buffer + got, static_cast<int32_t>(take - got));
        } catch (const Exception& e) {
            _failure = CloneCurrent(e);
        }
        if (n <= 0 && !_failure) _failure = std::make_shared<Exception>(kClosedEarly);
        if (n > 0) got += static_cast<uint64_t>(n);
    }
    _remaining -= got;
    return static_cast<int64_t>(got);
}

size_t RequestImpl::TakePrefetched(char* buffer, int32_t length) {
    if (length <= 0) return 0;
    size_t n = std::min(_prefetched.size() - _prefetchedStart, static_cast<size_t>(length));
    std::memcpy(buffer, _prefetched.data() + _prefetchedStart, n);
    _prefetchedStart += n;
    if (_prefetchedStart == _prefetched.size()) {
        _prefetched.clear();
        _prefetchedStart = 0;
    }
    return n;
}

int32_t RequestImpl::Read(char* buffer, int32_t length) {
    _bodyReadStarted = true;
    if (size_t n = TakePrefetched(buffer, length)) return static_cast<int32_t>(n);
    return ReadDecoded(buffer, length);
}

void RequestImpl::HoldUntilBodyRead(std::shared_ptr<void> hold) {
    _untilBodyRead = std::move(hold);
    ReleaseHoldIfBodyDone();
}

void RequestImpl::ReleaseHoldIfBodyDone() {
    if (_untilBodyRead && (IsBodyComplete() || _failure)) _untilBodyRead = nullptr;
}

int32_t RequestImpl::ReadDecoded(char* buffer, int32_t length) {
    int64_t total = 0;
    while (total < length) {
        int64_t n = PartialRead(buffer + total, length - total);
        if (n <= 0) break;
        total += n;
    }
    ReleaseHoldIfBodyDone();
    if (total > 0) return static_cast<int32_t>(total);
    // The bytes before a failure went out with the previous call.
    if (_failure) _failure->Throw();
    return -1;
}

void RequestImpl::AsyncRead(char* buffer, int32_t length, ReadCompletion completion) {
    _bodyReadStarted = true;
    if (size_t n = TakePrefetched(buffer, length)) {
        _bodyCompletion = std::move(completion);
        _postCompletion = true;
        return CompleteBody(nullptr, n);
    }
    AsyncReadDecoded(buffer, length, std::move(completion));
}

void RequestImpl::AsyncReadDecoded(char* buffer, int32_t length, ReadCompletion completion) {
    _bodyCompletion = std::move(completion);
    _postCompletion = true;
    if (_failure) {
        std::shared_ptr<Exception> failure = _failure;
        return CompleteBody(failure.get(), 0);
    }
    if (_remaining == 0 && !_chunked) return CompleteBody(nullptr, 0);
    uint64_t wanted = length > 0 ? static_cast<uint64_t>(length) : 0;
    if (_remaining == 0) {
        _pendingBuffer = buffer;
        _pendingLength = wanted;
        ResetParser();
        return ContinueSizeLineAsync();
    }
    ReadDataAsync(buffer, wanted);
}

void RequestImpl::ContinueSizeLineAsync() {
    try {
        while (_bodyCount > 0) {
            char c = *_bodyData++;
            --_bodyCount;
            Step step = Feed(c);
            if (step == Step::BodyEnd) return CompleteBody(nullptr, 0);
            if (step == Step::ChunkSize) {
                _remaining = _parser.size;
                _afterChunkData = true;
                return ReadDataAsync(_pendingBuffer, _pendingLength);
            }
        }
    } catch (const Exception& e) {
        return FailBody(e);
    }
    if (!ArmRead()) return FailBody(TimeoutException(kBodyTimedOut));
    _postCompletion = false;
    Ref<RequestImpl> self(this);
    _stream->AsyncRead(_chunkBuffer, ChunkBufferSize,
                       [self](System::Stream*, Exception* e, int32_t n) {
                           if (e) return self->FailBody(*e);
                           if (n <= 0) return self->FailBody(Exception(kClosedEarly));
                           self->_bodyData = self->_chunkBuffer;
                           self->_bodyCount = static_cast<uint64_t>(n);
                           self->ContinueSizeLineAsync();
                       });
}

void RequestImpl::ReadDataAsync(char* buffer, uint64_t length) {
    uint64_t take = std::min(_remaining, length);
    if (take == 0) return CompleteBody(nullptr, 0);
    if (_bodyCount > 0) {
        uint64_t n = std::min(take, _bodyCount);
        std::memcpy(buffer, _bodyData, n);
        _bodyData += n;
        _bodyCount -= n;
        _remaining -= n;
        return CompleteBody(nullptr, n);
    }
    if (!ArmRead()) return FailBody(TimeoutException(kBodyTimedOut));
    _postCompletion = false;
    Ref<RequestImpl> self(this);
    _stream->AsyncRead(buffer, static_cast<int32_t>(std::min<uint64_t>(take, INT32_MAX)),
                       [self](System::Stream*, Exception* e, int32_t n) {
                           if (e) return self->FailBody(*e);
                           if (n <= 0) return self->FailBody(Exception(kClosedEarly));
                           self->_remaining -= static_cast<uint64_t>(n);
                           self->CompleteBody(nullptr, static_cast<size_t>(n));
                       });
}

void RequestImpl::FailBody(const Exception& error) {
    _failure = CloneCurrent(error);
    _chunked = false;
    _remaining = 0;
    std::shared_ptr<Exception> failure = _failure;
    CompleteBody(failure.get(), 0);
}

void RequestImpl::CompleteBody(Exception* error, size_t count) {
    ReleaseHoldIfBodyDone();
    ReadCompletion completion = std::move(_bodyCompletion);
    _bodyCompletion = nullptr;
    if (!completion) return;
    if (_postCompletion) {
        _postCompletion = false;
        Ref<RequestImpl> self(this);
        std::shared_ptr<Exception> copy = error ? CloneCurrent(*error) : nullptr;
        PostToPool([self, completion = std::move(completion), copy, count] {
            completion(self.GetPtr(), copy.get(), count);
        });
        return;
    }
    completion(this, error, count);
}

void RequestImpl::AsyncDrain(uint64_t limit, std::function<void(bool)> done) {
    if (!_drainBuffer) _drainBuffer.reset(new char[kDrainBufferSize]);
    DrainStep(limit, 0, std::move(done));
}

void RequestImpl::DrainStep(uint64_t limit, uint64_t drained,
                            std::function<void(bool)> done) {
    if (IsBodyComplete()) return done(true);
    if (_failure || drained > limit) return done(false);
    AsyncRead(_drainBuffer.get(), kDrainBufferSize,
              [limit, drained, done = std::move(done)](Request* request, Exception* e,
                                                       size_t n) {
                  auto* self = static_cast<RequestImpl*>(request);
                  if (e) return done(false);
                  if (n == 0) return done(self->IsBodyComplete());
                  self->DrainStep(limit, drained + n, done);
              });
}

bool RequestImpl::CanPrefetchBody() const {
    if (_failure) return false;
    if (_chunked) return true;
    return _bodyCount < std::min(_remaining, PrefetchLimit);
}

void RequestImpl::AsyncPrefetchBody(std::function<void()> done) {
    constexpr size_t kStep = 4096;
    size_t have = _prefetched.size();
    if (have - _prefetchedStart >= PrefetchLimit) return PostToPool(std::move(done));
    _prefetched.resize(have + kStep);
    Ref<RequestImpl> self(this);
    AsyncReadDecoded(_prefetched.data() + have, static_cast<int32_t>(kStep),
                     [self, have, done = std::move(done)](Request*, Exception* e,
                                                          size_t n) mutable {
                         self->_prefetched.resize(have + n);
                         if (e || n == 0) return done();
                         self->AsyncPrefetchBody(std::move(done));
                     });
}

// ---- free functions -------------------------------------------------------

bool GetBasicCredentials(Request* request, std::string& user, std::string& password) {
    std::string authorization;
    if (!request->GetHeader("Authorization", authorization)) return false;
    if (!StartsWith(authorization, "Basic ")) return false;
    std::string decoded;
    try {
        decoded = Base64DecodeToString(authorization.substr(6));
    } catch (const Base64FormatException&) {
        return false;
    }
    size_t colon = decoded.find(':');
    if (decoded.empty() || colon == std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

bool IsContinueExpected(Request* request) {
    std::string expect;
    return request->GetHeader("Expect", expect) &&
           StrCaseCmp(expect, "100-continue") == 0;
}

std::string GetClientAddress(Request* request) {
    std::string address;
    bool local = false;
    Ref<System::BindingInfo> mine, peer;
    request->GetBindingInfo(typeid(System::TCPBindingInfo), mine, peer);
    if (auto* tcp = dynamic_cast<System::TCPBindingInfo*>(peer.GetPtr())) {
        address = tcp->GetAddress();
        local = IsLoopback(address);
    } else {
        request->GetBindingInfo(typeid(System::NamedPipeBindingInfo), mine, peer);
        if (peer) {
            address = peer->ToString();
            local = true;
        }
    }
    std::string forwarded;
    request->GetHeader("X-Forwarded-For", forwarded);
    if (local && !forwarded.empty()) {
        std::vector<std::string> tokens;
        Tokenize(forwarded, tokens, ", \r\n\t\f");
        for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
            address = *it;
            if (!IsLoopback(*it)) break;
        }
    }
    if (!forwarded.empty() && forwarded != address) {
        Service::Logger* logger = GetHttpModuleLogger();
        QUILLET_LOG(logger, Level::Verbose, "Request's X-Forwarded-For : '%1'",
                    forwarded);
    }
    return address;
}

}  // namespace Quillet::Http
