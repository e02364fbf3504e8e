/*
 * Carries length-prefixed messages over an asynchronous byte stream. Reading is a loop from
 * AsyncRead through ReadCompleteAsync and ProcessReadBuffer to DispatchMsg and back. Writing
 * starts in Send when no write is outstanding, and WriteComplete starts the following writes from
 * the queue. Both sides meet in EndConnection when a read or write completes with an error. The
 * connection's callbacks are taken out under the lock and run after it is released, so they may
 * call Send or Close.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "brix/qel/transport/MsgConnectionImpl.h"
#include "brix/qel/transport/MsgLibInternal.h"
#include "quillet/asio/TCPObjects.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace MsgLib {

using Quillet::Ref;
using Quillet::System::Stream;
namespace Level = Quillet::Service::Level;

Msg::Msg(uint32_t payloadLength, uint32_t type) {
    // Refusing long payloads first keeps the sum below within kMaxMsgLength. A payloadLength near
    // UINT32_MAX would otherwise be cut to a small 32-bit length and allocate too little.
    if (payloadLength > kMaxMsgLength - sizeof(MsgHdr))
        throw Quillet::InvalidArgumentException();
    const uint32_t length = payloadLength + sizeof(MsgHdr);
    // The parentheses zero the buffer, so payload bytes that are never filled in go out as zeros
    // rather than as old heap content.
    _buffer = new char[length]();
    _cursor = _buffer;
    MsgHdr header{length, type};
    std::memcpy(_buffer, &header, sizeof header);
}

Msg::~Msg() { delete[] _buffer; }

// The hook is moved out first, so it runs at most once and its captures are released on return. A
// std::exception stays here, so that RunDropHooks still reaches the remaining messages.
void Msg::Dropped() {
    std::function<void()> hook = std::move(_dropHook);
    _dropHook = nullptr;
    if (!hook)
        return;
    try {
        hook();
    } catch (const std::exception& e) {
        QUILLET_LOG(GetLogger(), Level::Verbose, "Dropped message callback error %1", e);
    }
}

namespace {

void RunDropHooks(const std::vector<Ref<Msg>>& current, const std::list<Ref<Msg>>& pending) {
    for (const Ref<Msg>& msg : current)
        msg->Dropped();
    for (const Ref<Msg>& msg : pending)
        msg->Dropped();
}

// The messages of a failed write that did not leave whole: those past the
// first that ends beyond the bytes written, all of them when these are
// unknown (negative).
std::vector<Ref<Msg>> NotWrittenWhole(std::vector<Ref<Msg>> msgs, int64_t written) {
    if (written < 0)
        return msgs;
    // Adds up the lengths to find where each message ends. Messages of 100, 50 and 80 bytes end at
    // 100, 150 and 230: with 150 written only the third is returned, with 149 the second as well.
    size_t whole = 0;
    for (int64_t end = 0; whole < msgs.size(); ++whole) {
        end += msgs[whole]->GetLength();
        if (end > written)
            break;
    }
    msgs.erase(msgs.begin(), msgs.begin() + static_cast<std::ptrdiff_t>(whole));
    return msgs;
}

}  // namespace

uint32_t Msg::GetLength() const {
    // The length includes the header, as the constructor stored it, so it is also the number of
    // bytes StartWrite sends from the cursor.
    MsgHdr header;
    std::memcpy(&header, _cursor, sizeof header);
    return header.length;
}

uint32_t Msg::GetType() const {
    MsgHdr header;
    std::memcpy(&header, _cursor, sizeof header);
    return header.type;
}

MsgConnectionImpl::MsgConnectionImpl(Stream* stream, ListenerTable& listeners)
    : _listeners(&listeners) {
    AttachStream(stream);
}

MsgConnectionImpl::MsgConnectionImpl(const std::string& name, const std::string& thumbprint,
                                     Stream* socket, ConnectCallback connectCallback,
                                     DeadConnectionCallback deadCallback,
                                     ListenerTable& listeners)
    : _listeners(&listeners), _name(name), _thumbprint(thumbprint) {
    // Creates the lock that the other methods take. The callbacks below are set without it, as no
    // other thread knows the object yet.
    AttachStream(socket);
    _connectCallback = std::move(connectCallback);
    _deadCallback = std::move(deadCallback);
}

// Closes only the stream; no callback or hook runs from here. The exception is swallowed because
// one that leaves a destructor ends the program.
MsgConnectionImpl::~MsgConnectionImpl() {
    QUILLET_LOG(GetLogger(), Level::Info, "Destroying connection");
    if (_stream) {
        try {
            _stream->Close();
        } catch (const Quillet::Exception&) {
        }
    }
}

// The lock and the read buffer are made on the first call and kept if another stream is attached
// later. _gatherWrites follows the stream, and a null stream turns it off.
void MsgConnectionImpl::AttachStream(Stream* stream) {
    if (!_lock)
        _lock = new KvxMutex("MsgConnectionImpl", 0);
    KvxMutex::Locker guard(*_lock);
    _stream = stream;
    _gatherWrites = stream && stream->CountsFailedWrites();
    if (!_readBuffer)
        _readBuffer.reset(new char[kCapacity]);
    _currentWrites.clear();
    _dispatching = false;
}

void MsgConnectionImpl::SetDeadCallback(DeadConnectionCallback callback) {
    KvxMutex::Locker guard(*_lock);
    _deadCallback = std::move(callback);
}

void MsgConnectionImpl::SetPeerBinding(Quillet::System::SSLBindingInfo* binding) {
    KvxMutex::Locker guard(*_lock);
    _peerBinding = binding;
}

// Hands out a Ref, so callers use the stream without holding the lock, and it stays alive even if
// AttachStream replaces it meanwhile.
Ref<Stream> MsgConnectionImpl::GetStream() {
    KvxMutex::Locker guard(*_lock);
    return _stream;
}

void MsgConnectionImpl::ConnectDone(bool connected) {
    ConnectCallback callback;
    {
        KvxMutex::Locker guard(*_lock);
        callback = std::move(_connectCallback);
        _connectCallback = nullptr;
    }
    if (!callback)
        return;
    try {
        callback(this, connected);
    } catch (const std::exception& e) {
        QUILLET_LOG(GetLogger(), Level::Verbose, "Async connect completion callback error %1",
                    e);
    }
}

void MsgConnectionImpl::SetFirstMessageHook(std::function<void()> hook) {
    KvxMutex::Locker guard(*_lock);
    _firstMessageHook = std::move(hook);
}

// Called for each complete message and by Close. Whoever comes first takes the hook; later calls
// find it empty.
void MsgConnectionImpl::RunFirstMessageHook() {
    std::function<void()> hook;
    {
        KvxMutex::Locker guard(*_lock);
        hook = std::move(_firstMessageHook);
        _firstMessageHook = nullptr;
    }
    if (hook)
        hook();
}

// Reading.

void MsgConnectionImpl::AsyncRead() {
    Ref<Stream> stream = GetStream();
    if (!stream)
        throw Quillet::InvalidStateException("Connection has no stream");
    // The Ref in the completion keeps the connection alive while the read is outstanding.
    // ProcessReadBuffer leaves room behind _fill before asking for another read, since a request
    // for 0 bytes could complete with 0, which counts as the end of the stream.
    Ref<MsgConnectionImpl> self(this);
    stream->AsyncRead(_readBuffer.get() + _fill, static_cast<int32_t>(kCapacity - _fill),
                      [self](Stream*, Quillet::Exception* error, int32_t bytes) {
                          self->ReadCompleteAsync(error, bytes);
                      });
}

void MsgConnectionImpl::ReadCompleteAsync(Quillet::Exception* error, int32_t bytes) {
    if (error || bytes <= 0) {
        if (error)
            QUILLET_LOG(GetLogger(), Level::Verbose, "ReadCompleteAsync failed %1", *error);
        EndConnection();
        return;
    }
    try {
        _fill += static_cast<uint32_t>(bytes);
        // The next read starts only after the whole messages of this one are dispatched, so a slow
        // listener holds back reading on its connection.
        if (ProcessReadBuffer())
            AsyncRead();
    } catch (const std::exception& e) {
        QUILLET_LOG(GetLogger(), Level::Verbose, "ReadCompleteAsync failed %1", e);
        EndConnection();
    }
}

// A null _currentRead means a header comes next; otherwise _received bytes of its payload are in.
// This state outlives the call, so a message may be split at any byte: a payload of 25,000 bytes
// takes at least three reads. Returning true asks for another read.
bool MsgConnectionImpl::ProcessReadBuffer() {
    char* const buffer = _readBuffer.get();
    for (;;) {
        uint32_t available = _fill - _readOffset;
        if (!_currentRead) {
            if (available < sizeof(MsgHdr)) {
                QUILLET_LOG(GetLogger(), Level::Info,
                            "ReadCompleteAsync: bytesAvailable %1 < sizeof(MsgLib::MsgHdr)",
                            available);
                MakeRoom(sizeof(MsgHdr));
                return true;
            }
            MsgHdr header;
            std::memcpy(&header, buffer + _readOffset, sizeof header);
            // With a length out of range there is no way to find the next header, so reading
            // cannot go on. Testing it before the allocation bounds the memory a header can ask
            // for.
            if (header.length < kMinMsgLength || header.length > kMaxMsgLength) {
                QUILLET_LOG(GetLogger(), Level::Error,
                            "MsgStream::ReadComplete: message of length %1 > %2",
                            header.length, kMaxMsgLength);
                throw Quillet::NotSupportedException();
            }
            _currentRead = new Msg(header.length - sizeof(MsgHdr), header.type);
            _readOffset += sizeof(MsgHdr);
            available -= sizeof(MsgHdr);
            _received = 0;
        }
        const uint32_t missing = _currentRead->GetPayloadLength() - _received;
        // Zero when the payload is empty, which completes the message at once, or when the window
        // ends right behind the header.
        const uint32_t take = std::min(available, missing);
        std::memcpy(_currentRead->GetPayload() + _received, buffer + _readOffset, take);
        _received += take;
        _readOffset += take;
        if (_readOffset == _fill)
            _readOffset = _fill = 0;
        if (_received < _currentRead->GetPayloadLength()) {
            // All available bytes were taken, so both offsets are 0 again and the next read has
            // the whole window.
            MakeRoom(std::min(missing - take, kCapacity));
            return true;
        }
        // Moved out before the hook and the listener run, so _currentRead is ready for the next
        // header whatever they do.
        Ref<Msg> msg = std::move(_currentRead);
        _currentRead = nullptr;
        RunFirstMessageHook();
        DispatchMsg(msg.GetPtr());
        msg = nullptr;
        // The listener or DispatchMsg may have closed the connection; messages still in the window
        // are then not dispatched.
        if (IsClosed())
            return false;
        // With a whole header left, the loop goes on without reading. Returning here keeps the log
        // line above for reads that themselves end short of a header.
        if (_fill - _readOffset < sizeof(MsgHdr)) {
            MakeRoom(sizeof(MsgHdr));
            return true;
        }
    }
}

// Ensures that this many bytes, counted from _readOffset, fit in the window; the argument must not
// exceed kCapacity. With _readOffset 9,996, _fill 9,999 and 8 bytes wanted, only 4 fit, so the 3
// unread bytes move to the front and the offsets become 0 and 3.
void MsgConnectionImpl::MakeRoom(uint32_t bytes) {
    if (kCapacity - _readOffset >= bytes)
        return;
    const uint32_t unread = _fill - _readOffset;
    std::memmove(_readBuffer.get(), _readBuffer.get() + _readOffset, unread);
    _readOffset = 0;
    _fill = unread;
}

void MsgConnectionImpl::DispatchMsg(Msg* msg) {
    const uint32_t type = msg->GetType();
    if (type >= kMsgTypeLimit) {
        QUILLET_LOG(GetLogger(), Level::Error, "Msg type too large (%1 >= %2)", type,
                    kMsgTypeLimit);
        // Must precede Close, which discards the callback and sets _closed, after which it would
        // not run.
        RunDeadCallback();
        Close();
        return;
    }
    CountMessageRead();
    std::shared_ptr<const MsgListener> listener = _listeners->Get(type);
    // A message without a listener has been counted but is otherwise ignored, and the connection
    // goes on.
    if (!listener) {
        QUILLET_LOG(GetLogger(), Level::Info, "No listener for message %1", type);
        return;
    }
    {
        // Testing _closed and setting _dispatching under one hold of the lock means that either
        // this dispatch sees the close or CloseAndWait sees the dispatch.
        KvxMutex::Locker guard(*_lock);
        if (_closed)
            return;
        _dispatching = true;
    }
    try {
        (*listener)(this, msg);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(GetLogger(), Level::Error, "Message callback error %1\n%2", e,
                    e.GetBacktraceText());
        // Close releases the dead callback, so a throwing listener ends the connection without
        // that callback.
        Close();
    } catch (const std::exception& e) {
        QUILLET_LOG(GetLogger(), Level::Error, "Message callback error %1\n%2", e, "");
        Close();
    }
    // Let go before the dispatch counts as done: once CloseAndWait returns,
    // nothing here holds a listener its module cleared.
    listener.reset();
    ClearDispatching();
}

void MsgConnectionImpl::ClearDispatching() {
    KvxMutex::Locker guard(*_lock);
    _dispatching = false;
    _lock->NotifyAll();
}

void MsgConnectionImpl::RunDeadCallback() {
    DeadConnectionCallback callback;
    {
        KvxMutex::Locker guard(*_lock);
        // The read and the write side may both see the end.
        if (_closed || _ended || !_deadCallback)
            return;
        _ended = true;
        // Set as for a listener, so CloseAndWait waits for this callback too.
        _dispatching = true;
        callback = _deadCallback;
    }
    try {
        callback(this);
    } catch (const std::exception& e) {
        QUILLET_LOG(GetLogger(), Level::Verbose, "Dead connection callback error %1",
                    e);
    }
    ClearDispatching();
}

void MsgConnectionImpl::EndConnection() {
    RunDeadCallback();
    // Ended for good: no listener, no second callback, and the callbacks'
    // captures are let go.
    Close();
}

// Writing.

void MsgConnectionImpl::Send(Msg* msg) {
    bool start = false;
    {
        KvxMutex::Locker guard(*_lock);
        // Behind the part of a message that a failed write left, this one
        // would be read as the rest of it.
        if (_writeFailed)
            throw Quillet::InvalidStateException("A write on the connection failed");
        // A non-empty _currentWrites marks a write as outstanding. It is filled before the lock is
        // released, so another thread's Send queues behind it instead of starting a second write.
        if (!_currentWrites.empty()) {
            _pendingWrites.emplace_back(msg);
        } else {
            _currentWrites.emplace_back(msg);
            start = true;
        }
    }
    if (start)
        StartWrite(true);
}

void MsgConnectionImpl::StartWrite(bool forSender) {
    std::vector<Ref<Msg>> msgs;
    Ref<Stream> stream;
    {
        KvxMutex::Locker guard(*_lock);
        // Copies the Refs, as the completion may take _currentWrites on another thread before this
        // method is done with the messages.
        msgs = _currentWrites;
        stream = _stream;
    }
    try {
        if (!stream)
            throw Quillet::InvalidStateException("Connection has no stream");
        Ref<MsgConnectionImpl> self(this);
        // The messages stay alive as the current write until the completion.
        std::vector<Quillet::System::ConstBuffer> buffers;
        buffers.reserve(msgs.size());
        for (const Ref<Msg>& msg : msgs)
            buffers.emplace_back(msg->GetCursor(), msg->GetLength());
        stream->AsyncWriteCounted(
            buffers, [self](Stream*, Quillet::Exception* error, int64_t written) {
                self->WriteComplete(error, written);
            });
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(GetLogger(), Level::Error, "AsyncWrite: Error sending asynch message: %1",
                    e);
        std::list<Ref<Msg>> dropped;
        {
            KvxMutex::Locker guard(*_lock);
            // No completion will come for this write, so the queue is emptied here too; the
            // cleared _currentWrites lets a later Send start afresh.
            _currentWrites.clear();
            dropped.swap(_pendingWrites);
        }
        // The sender of the message that failed to start hears the exception.
        RunDropHooks(forSender ? std::vector<Ref<Msg>>() : msgs, dropped);
        throw;
    }
}

void MsgConnectionImpl::WriteComplete(Quillet::Exception* error, int64_t written) {
    std::list<Ref<Msg>> dropped;
    std::vector<Ref<Msg>> finished;
    bool next = false;
    {
        KvxMutex::Locker guard(*_lock);
        // Swapped out and refilled under one hold of the lock. If it were seen empty in between, a
        // Send could start its own write ahead of the queue.
        finished.swap(_currentWrites);
        if (error) {
            // Set in the same step that empties the queue, so no Send can add a message that
            // nothing would then send or drop.
            _writeFailed = true;
            dropped.swap(_pendingWrites);
        } else if (!_pendingWrites.empty()) {
            // What waited leaves together, in the order it was sent, where a
            // failed write tells what of it left whole.
            const size_t most = _gatherWrites ? kMaxWriteMessages : 1;
            // With 100 messages waiting, a gathering stream takes 64 now and the other 36 in the
            // next write, with later arrivals behind them. Other streams take one message a write.
            while (!_pendingWrites.empty() && _currentWrites.size() < most) {
                _currentWrites.push_back(std::move(_pendingWrites.front()));
                _pendingWrites.pop_front();
            }
            next = true;
        }
    }
    if (error) {
        QUILLET_LOG(GetLogger(), Level::Info, "WriteComplete: Error %1 - pending writes dropped",
                    *error);
        // A stream whose write failed may hold part of a message, so nothing
        // more can follow on it. Ended here (once, whichever side sees it
        // first), the owner hears of the loss and the peer connects again.
        EndConnection();
        // What left whole before the failure was delivered: dropping it
        // too would have its sender send it again.
        RunDropHooks(NotWrittenWhole(std::move(finished), written), dropped);
        return;
    }
    if (!next)
        return;
    try {
        StartWrite(false);
    } catch (const Quillet::Exception& e) {
        // StartWrite has already run the drop hooks for its messages and the queue, so only the
        // log line is left to do.
        QUILLET_LOG(GetLogger(), Level::Error,
                    "WriteComplete: Error sending next asynch message: %1", e);
    }
}

// Closing and the rest.

void MsgConnectionImpl::Close() {
    // Declared outside the locked block, so the callback's captures are destroyed after the lock
    // is released and their destructors may take it.
    DeadConnectionCallback released;
    Ref<Stream> stream;
    {
        KvxMutex::Locker guard(*_lock);
        _closed = true;
        released = std::move(_deadCallback);
        _deadCallback = nullptr;
        stream = _stream;
    }
    if (stream)
        stream->Close();
    RunFirstMessageHook();
}

// Must not be called from a listener or the dead callback: _dispatching is cleared only after they
// return, so the wait would not end.
void MsgConnectionImpl::CloseAndWait() {
    Close();
    KvxMutex::Locker guard(*_lock);
    while (_dispatching)
        _lock->Wait(0);
}

bool MsgConnectionImpl::IsClosed() {
    KvxMutex::Locker guard(*_lock);
    return _closed;
}

void MsgConnectionImpl::SetTimeout(int32_t timeoutUs) {
    Ref<Stream> stream = GetStream();
    if (!stream)
        return;
    stream->SetReadTimeout(static_cast<int64_t>(timeoutUs), Level::Info, "agent connection");
    stream->SetWriteTimeout(static_cast<int64_t>(timeoutUs), Level::Info, "agent connection");
}

void MsgConnectionImpl::GetPeerAddress(std::string& address, int& port) {
    GetEndAddress(false, address, port);
}

void MsgConnectionImpl::GetLocalAddress(std::string& address, int& port) {
    GetEndAddress(true, address, port);
}

void MsgConnectionImpl::GetEndAddress(bool own, std::string& address, int& port) {
    address.clear();
    port = 0;
    try {
        Ref<Stream> stream = GetStream();
        Ref<Quillet::System::BindingInfo> local, peer;
        // Bound before the query fills local and peer, so it shows the chosen end's result
        // afterwards.
        Ref<Quillet::System::BindingInfo>& end = own ? local : peer;
        if (!stream ||
            !stream->QueryBindingInfo(typeid(Quillet::System::TCPBindingInfo), local, peer) ||
            !end) {
            QUILLET_LOG(GetLogger(), Level::Error, own ? "Null local binding" : "Null peer binding");
            return;
        }
        auto* tcp = dynamic_cast<Quillet::System::TCPBindingInfo*>(end.GetPtr());
        if (!tcp) {
            QUILLET_LOG(GetLogger(), Level::Error, own ? "Null local binding" : "Null peer binding");
            return;
        }
        address = tcp->GetAddress();
        port = tcp->GetPort();
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(GetLogger(), Level::Error, "Exception %1 getting address", e);
        // The address may already be set when GetPort throws, so both outputs go back to empty and
        // 0, as in the other failures.
        address.clear();
        port = 0;
    }
}

void MsgConnectionImpl::SetName(const std::string& name) {
    KvxMutex::Locker guard(*_lock);
    _name = name;
}

// Returns a copy made under the lock, since SetName may replace the text at any time.
std::string MsgConnectionImpl::GetName() {
    KvxMutex::Locker guard(*_lock);
    return _name;
}

void MsgConnectionImpl::GetPeerBindingInfo(Ref<Quillet::System::SSLBindingInfo>& out) {
    KvxMutex::Locker guard(*_lock);
    out = _peerBinding;
}

}  // namespace MsgLib
