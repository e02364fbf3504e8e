#include "quillet/http/ClientMessage.h"

#include <cstring>

#include "quillet/http/ConnectionSpec.h"
#include "quillet/http/HttpConnectionPool.h"
#include "quillet/http/HttpModule.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Quillet::Http {

namespace {

const char* const kProtocolVersion = "HTTP/1.1";
const char* const kUserAgentLine = "User-Agent: Tolvex-client/6.5.0\r\n";

const char* RequestLineFormat(uint32_t method) {
    switch (method) {
        case 1:
            return "GET %1 %2\r\n";
        case 2:
            return "HEAD %1 %2\r\n";
        case 3:
            return "POST %1 %2\r\n";
        case 4:
            return "PUT %1 %2\r\n";
        case 5:
            return "DELETE %1 %2\r\n";
        case 7:
            return "CONNECT %1 %2\r\n";
        default:
            throw NotSupportedException();
    }
}

void RefuseLineBreaks(const std::string& text) {
    if (HasLineBreak(text)) throw InvalidArgumentException();
}

}  // namespace

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

void CreateClientRequest(uint32_t method, const std::string& path,
                         Ref<ClientRequest>& out) {
    out = new ClientRequestImpl(method, path);
}

ClientRequestImpl::ClientRequestImpl(uint32_t method, const std::string& path)
    : _method(method), _path(path) {
    RefuseLineBreaks(path);
    CreateWriteReadBuffer(_headerBuffer);
    CreateWriteReadBuffer(_bodyBuffer);
}

void ClientRequestImpl::Write(const char* data, int32_t length) {
    if (_closed || _headerProduced) throw IOException();
    if (length <= 0) return;
    _bodyBuffer->Write(data, length);
    _bodyLength += length;
}

void ClientRequestImpl::SetHeader(const std::string& name, const std::string& value) {
    RefuseLineBreaks(name);
    RefuseLineBreaks(value);
    _headers[name] = value;
}

void ClientRequestImpl::ProduceHeader() {
    std::string text = FormatString(RequestLineFormat(_method), _path, kProtocolVersion);
    text += kUserAgentLine;
    if (_bodyLength > 0) text += FormatString("Content-Length: %1\r\n", _bodyLength);
    for (const auto& [name, value] : _headers) text += name + ": " + value + "\r\n";
    text += "\r\n";
    if (!_headerBuffer) CreateWriteReadBuffer(_headerBuffer);
    _headerBuffer->Write(text.data(), static_cast<int32_t>(text.size()));
    _headerProduced = true;
}

int32_t ClientRequestImpl::Read(char* buffer, int32_t length) {
    if (_closed) throw IOException();
    if (!_headerProduced) ProduceHeader();
    int32_t n = -1;
    if (_headerBuffer) {
        n = _headerBuffer->Read(buffer, length);
        // A head that filled the buffer may go on; one that left room has ended.
        if (n != -1 && n >= length) return n;
        _headerBuffer = nullptr;
    }
    _bodyReading = true;
    if (n <= 0) return _bodyBuffer->Read(buffer, length);
    // The body's start after the head's end: a small request is one write
    // on the connection, not one for its head and one for its body.
    int32_t body = _bodyBuffer->Read(buffer + n, length - n);
    return body == -1 ? n : n + body;
}

void ClientRequestImpl::Close() {
    _closed = true;
    _headerBuffer = nullptr;
    _bodyBuffer = nullptr;
    _headers.clear();
}

void ClientRequestImpl::Rewind() {
    if (_closed) throw IOException();
    _headerProduced = false;
    _headerBuffer = nullptr;
    CreateWriteReadBuffer(_headerBuffer);
    if (_bodyReading) {
        _bodyBuffer->Rewind();
        _bodyReading = false;
    }
}

ClientResponseImpl::ClientResponseImpl(HttpTransaction* connection,
                                       HttpConnectionPool* pool, ConnectionSpec* spec,
                                       const char* head, size_t headLength,
                                       const char* body, size_t bodyLength,
                                       CookieStore* cookies, uint32_t requestMethod)
    : _connection(connection), _pool(pool), _spec(spec) {
    size_t kept = std::min(bodyLength, static_cast<size_t>(BufferSize));
    if (kept > 0) std::memcpy(_buffer, body, kept);
    _end = static_cast<int32_t>(kept);
    _header.ParseResponseHead(head, headLength);
    if (cookies) {
        CookieList list;
        _header.GetCookies(list);
        for (const auto& cookie : list) {
            if (!HasLineBreak(cookie->ToString())) cookies->Add(cookie.GetPtr());
        }
    }
    uint32_t status = _header.GetStatusCode();
    // These answers end with their head; a length they announce describes
    // what a GET would have returned.
    bool bodyless = requestMethod == 2 || (status >= 100 && status < 200) ||
                    status == 204 || status == 304;
    if (bodyless) {
        _mode = Mode::ContentLength;
        _remaining = 0;
        _state = MESSAGE_COMPLETE;
    } else if (_header.IsChunked()) {
        _mode = Mode::Chunked;
    } else if (int64_t length = _header.GetContentLength(); length == -1) {
        _mode = Mode::UntilClose;
    } else {
        _mode = Mode::ContentLength;
        _remaining = length;
        if (length == 0) _state = MESSAGE_COMPLETE;
    }
}

ClientResponseImpl::~ClientResponseImpl() {
    try {
        Close();
    } catch (const Exception&) {
        // A connection that cannot be handed back is dropped with the response.
    }
}

void ClientResponseImpl::GetStatusLine(uint32_t& code, std::string& reason) {
    code = _header.GetStatusCode();
    reason = _header.GetReason();
}

bool ClientResponseImpl::GetHeader(const std::string& name, std::string& out) {
    return _header.GetHeader(name, out);
}

int32_t ClientResponseImpl::Read(char* buffer, int32_t length) {
    switch (_state) {
        case BAD_STREAM:
            throw InvalidStateException("Cannot read - GetState() == BAD_STREAM");
        case EOF_REACHED:
        case MESSAGE_COMPLETE:
            return -1;
        default:
            break;
    }
    try {
        switch (_mode) {
            case Mode::ContentLength:
                return ReadContentLength(buffer, length);
            case Mode::Chunked:
                return ReadChunked(buffer, length);
            default:
                return ReadUntilClose(buffer, length);
        }
    } catch (...) {
        _state = BAD_STREAM;
        throw;
    }
}

void ClientResponseImpl::Truncated(const char* text, bool suffix) {
    if (!suffix) throw TruncatedResponseException(text);
    throw TruncatedResponseException(
        FormatString("%1; %2", text, _connection->ToString()));
}

void ClientResponseImpl::Invalid(const char* text) {
    throw InvalidStateException(FormatString("%1; %2", text, _connection->ToString()));
}

int32_t ClientResponseImpl::CopyBuffered(char* buffer, int64_t length) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(length, _end - _pos));
    std::memcpy(buffer, _buffer + _pos, static_cast<size_t>(n));
    _pos += n;
    return n;
}

int32_t ClientResponseImpl::ReadContentLength(char* buffer, int32_t length) {
    if (_remaining == 0) {
        _state = MESSAGE_COMPLETE;
        return -1;
    }
    int64_t wanted = std::min<int64_t>(length, _remaining);
    int32_t n;
    if (_pos < _end) {
        n = CopyBuffered(buffer, wanted);
    } else {
        n = _connection->Read(buffer, static_cast<int32_t>(wanted));
        if (n <= 0) Truncated("A truncated HTTP response was received");
    }
    _remaining -= n;
    if (_remaining == 0) _state = MESSAGE_COMPLETE;
    return n;
}

int32_t ClientResponseImpl::ReadUntilClose(char* buffer, int32_t length) {
    if (_pos < _end) return CopyBuffered(buffer, length);
    int32_t n = _connection->Read(buffer, length);
    if (n <= 0) {
        _state = EOF_REACHED;
        return 0;
    }
    return n;
}

int32_t ClientResponseImpl::Fill(const char* truncatedText, bool suffix) {
    if (_pos > 0) {
        std::memmove(_buffer, _buffer + _pos, static_cast<size_t>(_end - _pos));
        _end -= _pos;
        _pos = 0;
    }
    int32_t n = _connection->Read(_buffer + _end, BufferSize - _end);
    if (n <= 0) Truncated(truncatedText, suffix);
    _end += n;
    return n;
}

int32_t ClientResponseImpl::FindLineEnd(const char* truncatedText, bool suffix) {
    int32_t from = _pos;
    for (;;) {
        for (int32_t i = from; i + 1 < _end; ++i) {
            if (_buffer[i] == '\r' && _buffer[i + 1] == '\n') return i;
        }
        int32_t unread = _end - _pos;
        if (unread > BufferSize - 1) Invalid("Cannot find chunk size");
        // A CR at the end may pair with the LF of the next read.
        from = std::max<int32_t>(0, unread - 1);
        Fill(truncatedText, suffix);
    }
}

void ClientResponseImpl::ReadChunkSize() {
    int32_t lineEnd =
        FindLineEnd("While determining chunk size, truncated HTTP response", true);
    int32_t i = _pos;
    while (i < lineEnd && (_buffer[i] == ' ' || _buffer[i] == '\t')) ++i;
    int64_t size = 0;
    int32_t digits = 0;
    for (; i < lineEnd; ++i, ++digits) {
        char c = _buffer[i];
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            break;
        // A size beyond 63 bits can only be hostile or corrupt.
        if (size > (INT64_MAX >> 4)) Invalid("Invalid chunk size");
        size = (size << 4) | value;
    }
    if (digits == 0) Invalid("Invalid chunk size");
    _pos = lineEnd + 2;
    _remaining = size;
    _chunkConsumed = 0;
}

int32_t ClientResponseImpl::TakeChunkData(char* buffer, int32_t length) {
    int64_t due = std::min<int64_t>(length, _remaining - _chunkConsumed);
    int32_t n;
    if (_pos < _end) {
        n = CopyBuffered(buffer, due);
    } else {
        n = _connection->Read(buffer, static_cast<int32_t>(due));
        if (n <= 0)
            Truncated("While reading chunk, a truncated HTTP response was received");
    }
    _chunkConsumed += n;
    return n;
}

void ClientResponseImpl::ReadChunkTerminator() {
    while (_end - _pos < 2)
        Fill("While reading chunk terminal, truncated HTTP response", true);
    if (_buffer[_pos] != '\r' || _buffer[_pos + 1] != '\n')
        Invalid("Chunk terminals absent");
    _pos += 2;
}

bool ClientResponseImpl::ReadTrailer() {
    const char* truncated = "While reading last chunk, received truncated HTTP response";
    for (;;) {
        int32_t lineEnd = FindLineEnd(truncated, false);
        bool empty = lineEnd == _pos;
        _pos = lineEnd + 2;
        if (empty) break;
    }
    if (_pos == _end) return true;
    QUILLET_LOG(GetHttpModuleLogger(), Service::Level::Error,
                "Data left in internal read buffer, after end-of-response; %1, size: %2",
                _connection->ToString(), _end - _pos);
    return false;
}

int32_t ClientResponseImpl::ReadChunked(char* buffer, int32_t length) {
    if (_chunkConsumed != _remaining) return TakeChunkData(buffer, length);
    // The terminator of the chunk just delivered is checked by the next read,
    // so that its data reaches the caller before any error.
    if (_remaining != 0) ReadChunkTerminator();
    ReadChunkSize();
    if (_remaining != 0) return TakeChunkData(buffer, length);
    _state = ReadTrailer() ? MESSAGE_COMPLETE : EOF_REACHED;
    return -1;
}

void ClientResponseImpl::Close() {
    if (!_connection) return;
    Ref<HttpTransaction> connection = std::move(_connection);
    _connection = nullptr;
    uint32_t status = _header.GetStatusCode();
    bool reuse = false;
    if (_state == MESSAGE_COMPLETE) {
        std::string value;
        if (_header.GetHeader("Connection", value) && value == "close") {
            reuse = false;
        } else if ((status == 401 || status == 407) && _spec &&
                   _spec->KeepAliveOnAuthChallenge()) {
            reuse = true;
        } else {
            reuse = status < 400 || status > 599;
        }
    } else if (_state == READING_BODY && status < 400) {
        QUILLET_LOG(GetHttpModuleLogger(), Service::Level::Warning,
                    "Closing response processing in unexpected state; %1, state: %2",
                    connection->ToString(), static_cast<int32_t>(_state));
    }
    if (reuse && _pool) {
        _pool->ReturnConnection(connection.GetPtr());
    } else {
        connection->Close();
    }
}

}  // namespace Quillet::Http
