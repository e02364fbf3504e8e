/*
 * Turns a handler's status, fields and body bytes into framed HTTP/1.1 output on a stream. Both
 * write paths check limits in PrepareWrite, fill _buffer through AppendSome and let Frame add the
 * head and chunk framing before a block is written. _state records how far head and body have
 * gone; _accepted counts body bytes taken, whether sent or still buffered. Header fields must be
 * set before the first block is framed. TellOwner reports the end of the response to the owner
 * once. The asynchronous path keeps its position in members, so only one such write may run at a
 * time.
 */
#include "quillet/http/ResponseImpl.h"

#include <algorithm>
#include <vector>

#include "quillet/http/HttpModule.h"
#include "quillet/http/HttpText.h"
#include "quillet/main/session/Session.h"
#include "quillet/system/Clock.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Format.h"

namespace Quillet::Http {

namespace Level = Service::Level;

namespace {

constexpr const char* kAlreadyCompleted =
    "response has been sent already and completed; cannot write more";
constexpr const char* kCannotFlush = "Cannot flush -- Already flushed or output not set?";
// Room kept after the body of a block for the chunk framing.
constexpr int64_t kFramingRoom = 16;

// The pieces of one synchronous flush: a head that did not fit the reserve
// and the body's segments, kept inline in the usual case of one or two.
class WritePieces {
  public:
    // Stores pointer and length only, so the bytes must outlive the write. The fifth piece moves
    // the list to the vector: the four inline entries are copied over first, which keeps the
    // order, and from then on the vector holds them all.
    void Add(const char* data, size_t length) {
        if (_count < kInline) {
            _inline[_count++] = System::ConstBuffer(data, length);
            return;
        }
        if (_more.empty()) _more.assign(_inline, _inline + kInline);
        _more.emplace_back(data, length);
        ++_count;
    }
    // The pointer holds until the next Add, which may switch from the inline array to the vector
    // or make the vector grow.
    const System::ConstBuffer* Data() const {
        return _count <= kInline ? _inline : _more.data();
    }
    size_t Size() const { return _count; }

  private:
    static constexpr size_t kInline = 4;
    System::ConstBuffer _inline[kInline];
    std::vector<System::ConstBuffer> _more;
    size_t _count = 0;
};

// Either character alone counts, not just the CRLF pair, since some readers end a line at a bare
// LF.
bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// The Date value changes once a second; each thread formats it that often.
const std::string& CurrentHttpDate() {
    // Being thread-local, the cached text needs no lock. The start value -1 forces formatting on a
    // thread's first call, and the returned reference keeps its text only until the same thread
    // asks again in a later second.
    thread_local int64_t second = -1;
    thread_local std::string text;
    int64_t now = System::GetWallClockUs() / 1000000;
    if (now != second) {
        FormatHttpDate(text, System::DateTime(now * 1000000, false));
        second = now;
    }
    return text;
}

}  // namespace

// _owner is a plain pointer used until the response ends, so the owner must outlive that use.
// SetStream(nullptr) gives the per-response fields their start values; output needs a later call
// with a real stream.
ResponseImpl::ResponseImpl(ResponseOwner* owner)
    : _maxBuffered(owner->GetConfig()->maxBufferedResponseBytes),
      _owner(owner),
      _logger(owner->GetConfig()->logger) {
    SetStream(nullptr);
}

ResponseImpl::~ResponseImpl() {
    // Balances the BeginUse that SetSession made for the session still held.
    if (_session) _session->EndUse();
}

void ResponseImpl::SetStream(System::Stream* stream) {
    _stream = stream;
    _header.Clear();
    _statusCode = 200;
    _statusText = "OK";
    _presetLength = -1;
    _accepted = 0;
    _state = Nothing;
    // Without a buffer the next write or flush runs PrepareOutput again, so the owner is asked
    // afresh what the client can handle.
    _buffer = nullptr;
}

std::string ResponseImpl::ToString() const {
    if (_session) return FormatString("<%1, %2>", _session->GetLogName(), _stream);
    return FormatString("%1", _stream);
}

void ResponseImpl::CheckHeadNotSent() const {
    // Relies on the order of the state values: those from HeadChunked on mean that the head has
    // been framed. Frame moves the state there before the bytes reach the stream, so fields are
    // locked even if that write fails.
    if (_state >= HeadChunked) throw IOException("Header already sent to client.");
}

void ResponseImpl::SetKeepAlive(bool keepAlive) {
    CheckHeadNotSent();
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "HTTP Response: SetKeepAlive(%1)",
                keepAlive);
    _header.SetHeader("Connection", keepAlive ? "Keep-Alive" : "close");
}

void ResponseImpl::AddCookie(Cookie* cookie) {
    CheckHeadNotSent();
    // The check runs on the cookie's serialized text, so it covers every part that ToString puts
    // out. A null cookie skips it.
    if (cookie && HasLineBreak(cookie->ToString())) {
        throw InvalidArgumentException("Cookie contains CR or LF");
    }
    _header.AddCookie(cookie);
}

void ResponseImpl::AddOrReplaceCookie(Cookie* cookie) {
    CheckHeadNotSent();
    if (cookie && HasLineBreak(cookie->ToString())) {
        throw InvalidArgumentException("Cookie contains CR or LF");
    }
    _header.SetCookie(cookie);
}

void ResponseImpl::SetHeader(const std::string& name, const std::string& value) {
    CheckHeadNotSent();
    if (HasLineBreak(name) || HasLineBreak(value)) {
        throw InvalidArgumentException("Header name or value contains CR or LF");
    }
    _header.SetHeader(name, value);
}

void ResponseImpl::RemoveHeader(const std::string& name) {
    CheckHeadNotSent();
    _header.RemoveHeader(name);
}

void ResponseImpl::SetCacheable(bool cacheable) {
    CheckHeadNotSent();
    if (cacheable) {
        _header.RemoveHeader("Cache-Control");
    } else {
        _header.SetHeader("Cache-Control", "no-cache");
    }
}

void ResponseImpl::SetContentType(const std::string& type, const std::string& charset) {
    SetHeader("Content-Type", charset.empty() ? type : type + "; charset=" + charset);
}

void ResponseImpl::SetContentLength(int64_t length) {
    CheckHeadNotSent();
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                "HTTP Response: Setting Content-Length: %1", length);
    _header.SetContentLength(length);
    // The length is held twice: the header's value is what the client is told, while _presetLength
    // decides the framing and when a write completes the response. A length of 0 does not complete
    // by itself, because an empty write returns before that test; Complete is needed.
    _presetLength = length < 0 ? -1 : length;
}

void ResponseImpl::SetStatus(const StatusInfo& status) {
    std::string text = status.text ? status.text : "";
    // The range keeps the code at three digits as the status line requires. Checks come before the
    // assignments, so a refused status leaves the old one in place. A null text becomes an empty
    // reason.
    if (status.code < 100 || status.code > 999 || HasLineBreak(text)) {
        throw InvalidArgumentException("Invalid HTTP status");
    }
    _statusCode = status.code;
    _statusText = std::move(text);
}

void ResponseImpl::SetSession(Session* session) {
    // Setting the same session again must not count a second use, as only one EndUse would follow.
    // For a change, the old session's use ends while _session still refers to it.
    if (session == _session.GetPtr()) return;
    if (session) session->BeginUse();
    if (_session) _session->EndUse();
    _session = session;
}

bool ResponseImpl::IsComplete() {
    return IsCompleteState();
}

bool ResponseImpl::IsHeaderSent() {
    return _state >= HeadChunked;
}

bool ResponseImpl::IsCloseRequested() const {
    return !_header.IsKeepAlive();
}

void ResponseImpl::TellOwner(bool closeStream) {
    // A write that reaches the preset length completes the response by itself, and the handler may
    // still call Close afterwards; the flag makes that second report do nothing.
    if (_ownerTold) return;
    _ownerTold = true;
    // A body shorter than the length that went out leaves the client waiting
    // for bytes that never come; only a close ends it.
    int64_t announced = _header.GetContentLength();
    // With 10 bytes announced and 7 accepted the stream is closed. Answers that carry no body,
    // such as 204 and 304, may state a length without sending it and are exempt.
    if (announced >= 0 && _accepted < announced && _statusCode != 204 &&
        _statusCode != 304 && !_noBody) {
        closeStream = true;
    }
    _owner->ResponseCompleted(closeStream);
}

void ResponseImpl::Close() {
    TellOwner(true);
}

void ResponseImpl::SetWriteTimeout() {
    if (!_stream) return;
    HttpSvcConfig* config = _owner->GetConfig();
    // Decided anew on each call, so a session with authentication data that is attached before the
    // first body byte already gets the authenticated time-out.
    bool authenticated = _authenticated || (_session && _session->HasAuthData());
    _stream->SetWriteTimeout(
        authenticated ? config->authenticatedWriteTimeoutUs : config->writeTimeoutUs,
        Level::Warning, "Timed out writing HTTP response.");
}

void ResponseImpl::PrepareOutput() {
    _canKeepAlive = _owner->CanKeepAlive();
    _understandsChunking = _owner->UnderstandsChunking();
    _needsContentLength = _owner->NeedsContentLength();
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                "HTTP Response: Client: NeedsContentLength: %1 UnderstandsChunking: %2 "
                "CanKeepAlive: %3 (PresetContentLength %4)",
                _needsContentLength, _understandsChunking, _canKeepAlive, _presetLength);
    auto size = static_cast<uint64_t>(GetResponseBufferSize());
    // A client that needs a length must get it in the head, before any body byte. Unless the
    // handler preset it, the whole body is therefore gathered in a growing buffer and counted;
    // otherwise a fixed buffer is sent block by block.
    if (_needsContentLength && _presetLength < 0) {
        _buffer = new DynamicCharBuffer(size, PrependReserve);
        _wholeBody = true;
    } else {
        _buffer = new FixedCharBuffer(size, PrependReserve);
        _wholeBody = false;
    }
    std::string connection;
    // A Connection field that the handler set stays. SetKeepAlive throws once the head is out, so
    // this must run before the first block is framed.
    if (!_header.GetHeader("Connection", connection)) SetKeepAlive(_canKeepAlive);
}

uint64_t ResponseImpl::AppendSome(const char* data, uint64_t length) {
    if (_wholeBody) return _buffer->Append(data, length);
    // With a limit of 8192 and a position of 8000 the room is 8192 - 16 - 8000 = 176, so 176 of
    // 300 bytes are taken and the caller flushes before offering the other 124. The sum is signed
    // because an unsigned one would wrap to a huge room when the position is past the limit less
    // the reserve.
    int64_t room = static_cast<int64_t>(_buffer->GetLimit()) - kFramingRoom -
                   static_cast<int64_t>(_buffer->GetPosition());
    if (room <= 0) return 0;
    return _buffer->Append(data, std::min<uint64_t>(length, static_cast<uint64_t>(room)));
}

// Shared by the blocking and the asynchronous write: output set up on the
// first write, and the body limits checked before anything is taken.
void ResponseImpl::PrepareWrite(int32_t length) {
    // Zero means that no body byte was taken yet. The buffer may exist even so, hence the separate
    // test.
    if (_accepted == 0) {
        SetWriteTimeout();
        if (!_buffer) PrepareOutput();
    }
    // With a maximum of 1000 and 900 accepted, 100 more bytes pass and 101 throw. Nothing of the
    // refused write is buffered.
    if (_wholeBody && _accepted + length > _maxBuffered) {
        QUILLET_LOG(
            _logger.GetPtr(), Level::Warning,
            "Response body length exceeds configured maximum, %1, for a client  that "
            "requires Content-Length; %2",
            _maxBuffered, this);
        throw IOException("Write would exceeded maximum buffered response size");
    }
    // Tested only once the head is out, when the length can no longer change: with 10 announced
    // and 8 accepted, 3 more bytes throw.
    int64_t announced = _header.GetContentLength();
    if (_state >= HeadChunked && announced >= 0 && _accepted + length > announced) {
        throw IOException("Write would exceed the Content-Length already sent");
    }
}

void ResponseImpl::Write(const char* data, int32_t length) {
    if (IsCompleteState()) throw IOException(kAlreadyCompleted);
    if (length <= 0) return;
    PrepareWrite(length);
    auto remaining = static_cast<uint64_t>(length);
    uint64_t n = AppendSome(data, remaining);
    for (;;) {
        // Bytes count as accepted when buffered, before any flush, because the last block's
        // Content-Length is taken from this count.
        _accepted += static_cast<int64_t>(n);
        data += n;
        remaining -= n;
        if (remaining == 0) break;
        Flush(false);
        n = AppendSome(data, remaining);
    }
    if (_presetLength >= 0 && _accepted >= _presetLength) {
        QUILLET_LOG(_logger.GetPtr(), Level::Verbose,
                    "HTTP Response: Auto-completing at %1/%2 bytes; %3", _accepted,
                    _presetLength, this);
        Flush(true);
        // Set before the owner is told, so that a Complete called from here on returns at once.
        _state = Completed;
        TellOwner(IsCloseRequested());
    }
}

// Adds the framing for the bytes now in _buffer and moves _state on when the head is made. Returns
// what must be written ahead of the buffer, or an empty string when it was prepended. The buffer
// must exist and not be flipped yet, since the chunk's end is appended after the body.
std::string ResponseImpl::Frame(bool lastBlock) {
    // The framing is built in a string of the thread that keeps its room
    // between responses; it goes out through the buffer's reserve and is
    // copied only when it does not fit there. Nothing here waits or frames
    // another response, so no second use overlaps on the thread.
    thread_local std::string scratch;
    constexpr size_t kKeptRoom = 4096;
    // One unusually large head would otherwise keep its memory for the life of the thread.
    if (scratch.capacity() > kKeptRoom) std::string().swap(scratch);
    if (scratch.capacity() < 512) scratch.reserve(512);
    std::string& prefix = scratch;
    prefix.clear();
    auto appendHead = [this](std::string& head) {
        head += "HTTP/1.1 ";
        head += std::to_string(_statusCode);
        head += ' ';
        head += _statusText;
        head += "\r\nDate: ";
        head += CurrentHttpDate();
        head += "\r\n";
        _header.SerializeTo(head);
        QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "HTTP Response: Header size is %1",
                    head.size());
    };
    // For 300 body bytes the size line is "12C" and CRLF, and another CRLF follows the data. The
    // body is measured before that CRLF is appended, or the size would be 2 too high. An empty
    // block that is not the last adds nothing, because a chunk of size 0 would end the body. Data
    // end and last chunk take 7 bytes at most, within the room AppendSome leaves.
    auto chunkFraming = [this](bool last) {
        std::string sizeLine;
        if (_noBody) return sizeLine;
        uint64_t body = _buffer->GetPosition() - _buffer->GetBegin();
        if (body > 0) {
            sizeLine =
                FormatString("%1\r\n", FormatArg(static_cast<uint64_t>(body), "%lX"));
            _buffer->Append("\r\n", 2);
        }
        if (last) _buffer->Append("0\r\n\r\n", 5);
        return sizeLine;
    };
    switch (_state) {
        case Nothing:
            if (lastBlock) {
                if (_statusCode != 100 && _statusCode != 101 && _statusCode != 204 &&
                    _statusCode != 304) {
                    // The whole body is in hand here, so the real count wins: a preset of 10 with
                    // 7 bytes written goes out as 7. With nothing written the preset stays, so an
                    // answer without a body can still state a length.
                    _header.SetContentLength(
                        _presetLength >= 0 && _accepted == 0 ? _presetLength : _accepted);
                }
                appendHead(prefix);
            } else if (_understandsChunking && _presetLength < 0) {
                QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                            "HTTP Response: Setting chunking to %1", 1);
                // The field must be in place before appendHead serializes the header, and the size
                // line goes after the head, directly in front of the data.
                _header.SetHeader("Transfer-Encoding", "chunked");
                _state = HeadChunked;
                std::string sizeLine = chunkFraming(false);
                appendHead(prefix);
                prefix += sizeLine;
            } else {
                QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                            "HTTP Response: Setting chunking to %1", 0);
                // A body of unknown length ends with the connection.
                SetKeepAlive(_canKeepAlive && _presetLength >= 0);
                _state = HeadUnframed;
                appendHead(prefix);
            }
            break;
        case HeadChunked:
            prefix += chunkFraming(lastBlock);
            break;
        case HeadUnframed:
            break;
        default:
            throw InternalErrorException("HTTP response framing in an unexpected state");
    }
    // Without a body the head goes out alone.
    if (!_noBody && prefix.size() <= _buffer->GetBegin()) {
        _buffer->Prepend(prefix.data(), prefix.size());
        return std::string();
    }
    // A head larger than the reserve goes out in front of the buffer.
    return prefix;
}

// The pieces point into _buffer, which must stay untouched until OnAsyncWritten resets it.
void ResponseImpl::CollectBody(std::vector<System::ConstBuffer>& pieces, uint64_t& total) {
    if (_noBody) return;
    _buffer->ForEachSegment([&pieces, &total](const char* data, uint32_t length) {
        if (length == 0) return;
        pieces.emplace_back(data, length);
        total += length;
    });
}

void ResponseImpl::Flush(bool lastBlock) {
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "HTTP Response: Flush(lastBlock = %1)",
                lastBlock);
    if (_state == Failed) return;
    if (IsCompleteState() || !_stream) throw IOException(kCannotFlush);
    // Reached when a response is completed without a write; the head still needs a buffer and the
    // Connection decision.
    if (!_buffer) {
        SetWriteTimeout();
        PrepareOutput();
    }
    // Frame has to run before Flip, since it still appends to the buffer. The string must live
    // until the write returns because the first piece may point into it.
    std::string overflow = Frame(lastBlock);
    _buffer->Flip();
    WritePieces pieces;
    uint64_t total = overflow.size();
    if (!overflow.empty()) pieces.Add(overflow.data(), overflow.size());
    if (!_noBody) {
        _buffer->ForEachSegment([&pieces, &total](const char* data, uint32_t length) {
            if (length == 0) return;
            pieces.Add(data, length);
            total += length;
        });
    }
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                "HTTP Response: Writing %1 bytes to stream", total);
    try {
        if (pieces.Size() == 1) {
            _stream->Write(static_cast<const char*>(pieces.Data()[0].data()),
                           static_cast<int32_t>(pieces.Data()[0].size()));
        } else if (pieces.Size() > 0) {
            _stream->WriteV(pieces.Data(), pieces.Size());
        }
    } catch (const SystemException& e) {
        // The block is dropped on failure, so a later flush does not send it again. Only the
        // system error number goes into the new exception; other exceptions pass on unchanged.
        _buffer->Reset();
        QUILLET_LOG(_logger.GetPtr(), Level::Error,
                    "Failed to write to response stream; %1, %2", this, e);
        throw IOException(FormatString(
            "System exception while trasmitting HTTP Response:\nerror id = %1\n",
            e.GetErrorNumber()));
    } catch (...) {
        _buffer->Reset();
        throw;
    }
    _buffer->Reset();
    if (lastBlock) _state = LastBlockWritten;
}

// Without any write this sends the head alone, with Content-Length 0 unless a length was preset or
// the status takes none; in a chunked answer it sends the closing chunk. Calls after completion do
// nothing.
void ResponseImpl::Complete() {
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                "HTTP Response: Complete (processed %1 bytes)", _accepted);
    if (_state == Completed) return;
    if (_state == Failed)
        throw IOException("Cannot complete -- response is in error state");
    if (!IsCompleteState()) Flush(true);
    _state = Completed;
    TellOwner(IsCloseRequested());
}

void ResponseImpl::FlushToStream() {
    if (_needsContentLength) {
        QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                    "HTTP Response: FlushToStream: Client needs a Content-Length header");
        return;
    }
    // Sending with nothing buffered would put the head out early for no gain, and a handler could
    // then no longer change it.
    if (_buffer && _buffer->GetPosition() > _buffer->GetBegin()) {
        Flush(_presetLength >= 0 && _accepted >= _presetLength);
    }
}

void ResponseImpl::ResetBody(uint32_t code, const char* text) {
    // Possible only while no head has been framed. Header fields other than Content-Length and the
    // cookies stay as they were set.
    if (_state != Nothing && _state != ChunkingChosen) {
        throw IOException("Data already transmitted; cannot reset.");
    }
    _statusCode = code;
    _statusText = text;
    _presetLength = -1;
    _header.SetContentLength(-1);
    _accepted = 0;
    _state = Nothing;
    _buffer = nullptr;
}

void ResponseImpl::Reset() {
    ResetBody(200, "OK");
}

void ResponseImpl::ResetToServerError() {
    ResetBody(500, "Internal Server Error");
}

void ResponseImpl::ResetToServerErrorAndClose() {
    ResetBody(500, "Internal Server Error");
    // After the reset, so that the Connection field is set for the new answer; PrepareOutput then
    // leaves it alone.
    SetKeepAlive(false);
}

void ResponseImpl::SendError(const StatusInfo& status) {
    SendError(status, std::string());
}

void ResponseImpl::SendError(const StatusInfo& status, const std::string& message) {
    CheckHeadNotSent();
    // The reset comes first because it sets the status back to 200 and clears the length. For a
    // message that is not empty, Write completes the response on reaching its size and Complete
    // returns at once; for an empty one Write does nothing and Complete sends the head.
    Reset();
    SetKeepAlive(false);
    SetStatus(status);
    SetContentType("text/plain", "utf-8");
    SetContentLength(static_cast<int64_t>(message.size()));
    Write(message.data(), static_cast<int32_t>(message.size()));
    Complete();
}

void ResponseImpl::Redirect(const std::string& location) {
    CheckHeadNotSent();
    Reset();
    SetKeepAlive(false);
    SetStatus(Status::SeeOther);
    SetHeader("Location", location);
    SetContentLength(0);
    _accepted = 0;
    Complete();
}

void ResponseImpl::RequireBasicAuth(const std::string& realm) {
    Reset();
    SetKeepAlive(false);
    SetStatus(Status::Unauthorized);
    // SetHeader refuses a realm with CR or LF.
    SetHeader("WWW-Authenticate", FormatString("Basic realm=\"%1\"", realm));
    SetContentLength(0);
    _accepted = 0;
    Complete();
}

void ResponseImpl::SendContinue() {
    // An interim answer after the head would land inside the body.
    if (IsCompleteState() || !_stream || _state >= HeadChunked) {
        throw IOException("Cannot send continue -- not in state where output is valid.");
    }
    SetWriteTimeout();
    // Goes straight to the stream, past _buffer and _state, so the real head can still be built
    // and sent afterwards.
    std::string line = FormatString("%1 %2 %3\r\n\r\n", "HTTP/1.1", 100, "Continue");
    _stream->Write(line.data(), static_cast<int32_t>(line.size()));
    _continueSent = true;
}

// ---- asynchronous writing ---------------------------------------------------

void ResponseImpl::ScheduleCallback(std::shared_ptr<Exception> failure) {
    // The member is emptied before the post, because the completion may start another AsyncWrite
    // that sets it again. The captured reference keeps the response alive until the pool runs it,
    // and the shared pointer does the same for the exception.
    WriteCompletion completion = std::move(_writeCompletion);
    _writeCompletion = nullptr;
    if (!completion) return;
    Ref<ResponseImpl> self(this);
    PostToPool([self, completion = std::move(completion), failure] {
        completion(self.GetPtr(), failure.get());
    });
}

// The data is not copied up front: later rounds read it through _pendingData, so it must stay
// valid until the completion runs. Errors found here go to the completion instead of being thrown.
void ResponseImpl::AsyncWrite(const char* data, int32_t length,
                              WriteCompletion completion) {
    _writeCompletion = std::move(completion);
    if (IsCompleteState())
        return ScheduleCallback(std::make_shared<IOException>(kAlreadyCompleted));
    if (length <= 0) return ScheduleCallback(nullptr);
    try {
        PrepareWrite(length);
    } catch (const Exception& e) {
        // The caught exception ends with this handler while the callback runs later, so it needs a
        // copy.
        return ScheduleCallback(CloneCurrent(e));
    }
    _pendingData = data;
    _pendingRemaining = static_cast<uint64_t>(length);
    _pendingTotal = _pendingRemaining;
    _inAsyncWrite = true;
    ContinueAsync();
}

void ResponseImpl::ContinueAsync() {
    // Only the first round runs inside AsyncWrite; its completion is posted.
    bool first = _inAsyncWrite;
    _inAsyncWrite = false;
    try {
        // Each round takes what fits. If 176 of 300 bytes fit, AsyncFlush sends them and
        // OnAsyncWritten returns here for the other 124. Rounds after the first run from a
        // callback, so they may call the completion directly.
        uint64_t n = AppendSome(_pendingData, _pendingRemaining);
        _pendingData += n;
        _pendingRemaining -= n;
        _accepted += static_cast<int64_t>(n);
        if (_pendingRemaining > 0) return AsyncFlush(false);
        if (_presetLength >= 0 && _accepted >= _presetLength) {
            QUILLET_LOG(_logger.GetPtr(), Level::Verbose,
                        "HTTP Response: Auto-completing at %1/%2 bytes; %3", _accepted,
                        _presetLength, this);
            return AsyncFlush(true);
        }
        if (first) return ScheduleCallback(nullptr);
        FinishAsync(nullptr);
    } catch (const Exception& e) {
        if (first) return ScheduleCallback(CloneCurrent(e));
        // If it was the completion that threw, FinishAsync has already emptied the member, so the
        // same completion is not called twice.
        FinishAsync(const_cast<Exception*>(&e));
    }
}

void ResponseImpl::AsyncFlush(bool lastBlock) {
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                "HTTP Response: AsyncFlush(lastBlock = %1)", lastBlock);
    // Throws where Flush returns silently: ContinueAsync must learn of the failure, or the
    // completion would never run.
    if (_state == Failed) throw IOException("Cannot flush -- stream in error state");
    if (IsCompleteState() || !_stream) throw IOException(kCannotFlush);
    if (!_buffer) {
        SetWriteTimeout();
        PrepareOutput();
    }
    // A member and not a local, because the pieces point at it until the stream has finished
    // writing.
    _asyncPrefix = Frame(lastBlock);
    _asyncLastBlock = lastBlock;
    _buffer->Flip();
    std::vector<System::ConstBuffer> pieces;
    uint64_t total = _asyncPrefix.size();
    if (!_asyncPrefix.empty())
        pieces.emplace_back(_asyncPrefix.data(), _asyncPrefix.size());
    CollectBody(pieces, total);
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                "HTTP Response: AsyncWriting %1 bytes to stream", total);
    Ref<ResponseImpl> self(this);
    // With _noBody and the head already out there is nothing to write, yet the state must still
    // move on. Posting keeps the completion from running inside AsyncWrite.
    if (pieces.empty()) {
        PostToPool([self] { self->OnAsyncWritten(nullptr); });
        return;
    }
    _stream->AsyncWriteV(
        pieces, [self](System::Stream*, Exception* e) { self->OnAsyncWritten(e); });
}

// Ends each asynchronous block. After an error Complete throws and further flushes are refused;
// the owner is not told here, so closing is left to a call of Close.
void ResponseImpl::OnAsyncWritten(Exception* error) {
    if (error) {
        _state = Failed;
        return FinishAsync(error);
    }
    _buffer->Reset();
    _asyncPrefix.clear();
    if (!_asyncLastBlock) return ContinueAsync();
    // State and owner are settled before the completion runs, so a Complete called from it finds
    // nothing left to do.
    _state = Completed;
    TellOwner(IsCloseRequested());
    FinishAsync(nullptr);
}

void ResponseImpl::FinishAsync(Exception* error) {
    // Taken out of the member first, so that the completion can start the next AsyncWrite from
    // inside its own call.
    WriteCompletion completion = std::move(_writeCompletion);
    _writeCompletion = nullptr;
    if (completion) completion(this, error);
}

}  // namespace Quillet::Http
