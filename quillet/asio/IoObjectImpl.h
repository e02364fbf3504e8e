#pragma once
// The io objects, written once over any asio stream object: the stream io
// object over a socket or descriptor, the connectable socket object with its
// cached endpoints, and the listening socket object. Transports derive their
// concrete classes from these.
//
// Locking: every object is its own lock, held while an operation starts, an
// option changes, the object closes or its descriptor is read; never while a
// handler runs or a synchronous call waits, so that Close from another thread
// ends a blocked call with operation-aborted. ToString takes the lock: never
// call it while holding the object.

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "quillet/asio/IoLog.h"
#include "quillet/asio/Socket.h"
#include "quillet/asio/Stream.h"
#include "quillet/system/Condition.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"

namespace Quillet::System {

// A flag with a stored exception: one thread waits until another completes.
class CompletionWaiter final : public WaitableObjectImpl {
  public:
    // Keeps a copy of error when one is given.
    void Complete(const Exception* error);
    // Returns once completed; throws the stored exception as its own type.
    // (Not the base's Wait, whose caller holds the lock.)
    void WaitForCompletion();

  private:
    bool _done = false;
    std::shared_ptr<Exception> _error;
};

namespace Detail {

// "<...>" texts of one binding info, empty for none or when the object has
// none to give.
std::string BindingText(BindingInfo* info);

struct SyncResult {
    boost::system::error_code error;
    size_t bytes = 0;
};

// What is left of a buffer sequence being written, handed out in operations
// of at most 64 buffers and 65,536 bytes, as asio's own write does.
class WriteCursor {
  public:
    static constexpr size_t MaxBuffers = 64;
    static constexpr size_t MaxBytes = 65536;

    // A range of buffers as asio takes a buffer sequence.
    struct Range {
        using value_type = ConstBuffer;
        using const_iterator = const ConstBuffer*;
        const ConstBuffer* first;
        const ConstBuffer* last;
        const_iterator begin() const { return first; }
        const_iterator end() const { return last; }
    };

    WriteCursor(const ConstBuffer* buffers, size_t count);
    bool Done() const { return _index == _count; }
    // The next operation's buffers, kept in slice.
    Range Next(ConstBuffer (&slice)[MaxBuffers]) const;
    void Consume(size_t bytes);
    std::vector<ConstBuffer> Rest() const;

  private:
    void SkipEmpty();

    const ConstBuffer* _buffers;
    size_t _count;
    size_t _index = 0;
    size_t _offset = 0;  // bytes of _buffers[_index] already written
};

}  // namespace Detail

template <class T>
class StreamIoObjectImpl : public LockableObjectImpl, public virtual StreamIoObject {
  public:
    template <class... Args>
    explicit StreamIoObjectImpl(Args&&... args) : _stream(std::forward<Args>(args)...) {}

    bool IsOpen() override {
        Locker guard(*this);
        return HandleLocked() != -1;
    }

    void Close() override {
        int32_t handle;
        boost::system::error_code error;
        {
            Locker guard(*this);
            handle = HandleLocked();
            if (handle != -1) _closedHandle = handle;
            _stream.close(error);
        }
        if (error) {
            QUILLET_LOG(GetIoConnectionLogger(), Service::Level::Warning,
                        "Failed to close IO stream; %1, e: %2", TextWith(handle), error);
        }
    }

    void Write(const ConstBuffer& buffer) override { WriteAll(&buffer, 1); }

    void AsyncWrite(const ConstBuffer& buffer, IoHandler handler) override {
        Locker guard(*this);
        boost::asio::async_write(_stream, buffer, Completion(std::move(handler)));
    }

    void WriteV(const std::vector<ConstBuffer>& buffers) override {
        WriteAll(buffers.data(), buffers.size());
    }

    void AsyncWriteV(const std::vector<ConstBuffer>& buffers,
                     IoHandler handler) override {
        Locker guard(*this);
        boost::asio::async_write(_stream, buffers, Completion(std::move(handler)));
    }

    size_t ReadSome(const MutableBuffer& buffer) override {
        if (buffer.size() > 0) {
            boost::system::error_code error;
            size_t bytes = TryReadSome(buffer, error);
            if (error != boost::asio::error::would_block) {
                if (error) throw boost::system::system_error(error);
                return bytes;
            }
        }
        return RunSync([this, &buffer](IoHandler handler) {
            StartReadLocked(buffer, std::move(handler));
        });
    }

    size_t TryReadSome(const MutableBuffer& buffer,
                       boost::system::error_code& error) override {
        Locker guard(*this);
        if (_readEnded) {
            error = boost::asio::error::eof;
            return 0;
        }
        if (!NonBlockingLocked()) {
            error = boost::asio::error::would_block;
            return 0;
        }
        size_t bytes = _stream.read_some(buffer, error);
        if (error == boost::asio::error::eof) _readEnded = true;
        _readProgress->fetch_add(uint64_t{bytes} << 1);
        return bytes;
    }

    size_t TryWriteSome(const ConstBuffer* buffers, size_t count,
                        boost::system::error_code& error) override {
        error.clear();
        Detail::WriteCursor cursor(buffers, count);
        ConstBuffer slice[Detail::WriteCursor::MaxBuffers];
        size_t total = 0;
        Locker guard(*this);
        if (!NonBlockingLocked()) return 0;
        while (!cursor.Done()) {
            size_t written = _stream.write_some(cursor.Next(slice), error);
            if (error == boost::asio::error::would_block) {
                error.clear();
                break;
            }
            if (error || written == 0) break;
            cursor.Consume(written);
            total += written;
        }
        return total;
    }

    void AsyncReadSome(const MutableBuffer& buffer, IoHandler handler) override {
        Locker guard(*this);
        StartReadLocked(buffer, Completion(std::move(handler)));
    }

    void AsyncWaitReadable(ErrorHandler) override { throw NotSupportedException(); }
    void AsyncWaitWritable(ErrorHandler) override { throw NotSupportedException(); }

    int32_t GetNativeHandle() override {
        Locker guard(*this);
        return HandleLocked();
    }

    void GetBindingInfo(const std::type_info*&, Ref<BindingInfo>&,
                        Ref<BindingInfo>&) override {
        throw NotSupportedException();
    }

    bool QueryBindingInfo(const std::type_info& wanted, Ref<BindingInfo>& local,
                          Ref<BindingInfo>& peer) override {
        const std::type_info* type = nullptr;
        Ref<BindingInfo> l, p;
        GetBindingInfo(type, l, p);
        if (!type || *type != wanted) return false;
        local.Swap(l);
        peer.Swap(p);
        return true;
    }

    // "<io_obj p:0x..., h:N, LOCAL, PEER>"; after a close h is the descriptor
    // the object had.
    std::string ToString() const override {
        auto* self = const_cast<StreamIoObjectImpl*>(this);
        int32_t handle = self->GetNativeHandle();
        if (handle == -1) {
            Locker guard(*self);
            handle = _closedHandle;
        }
        return TextWith(handle);
    }

  protected:
    // The caller holds the lock.
    T& GetStream() { return _stream; }

    // The bytes this object's reads have taken, times two, plus one while a
    // read or a wait for readability is outstanding. A read's bytes count
    // once it has returned them, before its handler runs. Shared with the
    // waits, which keep no reference to the object.
    using ReadProgress = std::atomic<uint64_t>;
    uint64_t GetReadProgress() const { return _readProgress->load(); }
    const std::shared_ptr<ReadProgress>& GetReadProgressCell() const { return _readProgress; }
    // Around every wait for the peer's bytes.
    static void StartRead(ReadProgress& progress) { progress.fetch_or(1); }
    static void EndRead(ReadProgress& progress, size_t bytes) {
        uint64_t before = progress.load();
        while (!progress.compare_exchange_weak(before, ((before >> 1) + bytes) << 1)) {
        }
    }
    int32_t HandleLocked() {
        return static_cast<int32_t>(_stream.lowest_layer().native_handle());
    }

    // Once a read saw the end of the stream, so does every later one. The
    // reactor would otherwise wait for a readiness edge that already came
    // and will not come again.
    bool ReadEndedLocked() const { return _readEnded; }

    std::string TextWith(int32_t handle) const {
        auto* self = const_cast<StreamIoObjectImpl*>(this);
        std::string local, peer;
        try {
            const std::type_info* type = nullptr;
            Ref<BindingInfo> l, p;
            self->GetBindingInfo(type, l, p);
            local = Detail::BindingText(l.GetPtr());
            peer = Detail::BindingText(p.GetPtr());
        } catch (const Exception&) {
        } catch (const boost::system::system_error&) {
        }
        return FormatString("<io_obj p:0x%1, h:%2, %3%4%5>",
                            static_cast<const void*>(dynamic_cast<const void*>(this)),
                            handle, local, (!local.empty() && !peer.empty()) ? ", " : "",
                            peer);
    }

  private:
    // Sets the descriptor's own non-blocking mode, which only the direct
    // calls see (asio's operations keep theirs); false when it cannot be set,
    // and the caller takes the waiting path, which reports the failure.
    bool NonBlockingLocked() {
        if (_stream.non_blocking()) return true;
        boost::system::error_code error;
        _stream.non_blocking(true, error);
        return !error;
    }

    // What the descriptor takes now is written directly, on the calling
    // thread; only a rest that would block waits for the I/O threads. The
    // lock is taken per operation, so that a Close gets in between.
    void WriteAll(const ConstBuffer* buffers, size_t count) {
        Detail::WriteCursor cursor(buffers, count);
        ConstBuffer slice[Detail::WriteCursor::MaxBuffers];
        while (!cursor.Done()) {
            boost::system::error_code error;
            size_t written = 0;
            {
                Locker guard(*this);
                if (!NonBlockingLocked()) break;
                written = _stream.write_some(cursor.Next(slice), error);
            }
            if (error == boost::asio::error::would_block) break;
            if (error) throw boost::system::system_error(error);
            if (written == 0) break;
            cursor.Consume(written);
        }
        if (cursor.Done()) return;
        std::vector<ConstBuffer> rest = cursor.Rest();
        RunSync([this, &rest](IoHandler handler) {
            boost::asio::async_write(_stream, rest, std::move(handler));
        });
    }

    // The completion waits until no other thread is inside a locked
    // operation of this object, and keeps the object until it has run. It
    // goes to asio as it is, in asio's own handler memory.
    auto Completion(IoHandler handler) {
        Ref<StreamIoObjectImpl> self(this);
        return [self, handler = std::move(handler)](
                   const boost::system::error_code& error, size_t bytes) {
            { Locker guard(*self); }
            handler(error, bytes);
            { Locker guard(*self); }
        };
    }

    // The caller holds the lock.
    template <class Handler>
    void StartReadLocked(const MutableBuffer& buffer, Handler handler) {
        if (_readEnded) {
            boost::asio::post(_stream.get_executor(), [handler = std::move(handler)] {
                handler(boost::asio::error::eof, 0);
            });
            return;
        }
        Ref<StreamIoObjectImpl> self(this);
        // Before the call: asio may take bytes already there inside it.
        StartRead(*_readProgress);
        _stream.async_read_some(
            buffer, [self, handler = std::move(handler)](
                        const boost::system::error_code& error, size_t bytes) {
                EndRead(*self->_readProgress, bytes);
                if (error == boost::asio::error::eof) {
                    Locker guard(*self);
                    self->_readEnded = true;
                }
                handler(error, bytes);
            });
    }

    template <class Start>
    size_t RunSync(Start&& start) {
        Ref<CompletionWaiter> waiter(new CompletionWaiter());
        auto result = std::make_shared<Detail::SyncResult>();
        {
            Locker guard(*this);
            Ref<StreamIoObjectImpl> self(this);
            start(IoHandler([self, waiter, result](const boost::system::error_code& error,
                                                   size_t bytes) {
                { Locker guard(*self); }
                result->error = error;
                result->bytes = bytes;
                waiter->Complete(nullptr);
                { Locker guard(*self); }
            }));
        }
        waiter->WaitForCompletion();
        if (result->error) throw boost::system::system_error(result->error);
        return result->bytes;
    }

    T _stream;
    int32_t _closedHandle = -1;
    bool _readEnded = false;
    const std::shared_ptr<ReadProgress> _readProgress = std::make_shared<ReadProgress>(0);
};

template <class Protocol>
class StreamSocketObjectImpl : public StreamIoObjectImpl<typename Protocol::socket>,
                               public virtual StreamSocketObject {
  public:
    using Endpoint = typename Protocol::endpoint;
    using Socket = typename Protocol::socket;
    using Base = StreamIoObjectImpl<Socket>;

    // Either endpoint may be the default one; no descriptor is opened yet.
    StreamSocketObjectImpl(boost::asio::io_context& context, const Protocol& protocol,
                           const Endpoint& local, const Endpoint& remote)
        : StreamIoObjectImpl<Socket>(context),
          _protocol(protocol),
          _localEndpoint(local),
          _remoteEndpoint(remote) {}

    // Opens and, when a local endpoint was given, binds; failures are asio's
    // "open" and "bind" system errors.
    void Open() override {
        Locker guard(*this);
        this->GetStream().open(_protocol);
        if (_localEndpoint != Endpoint()) this->GetStream().bind(_localEndpoint);
    }

    void Close() override {
        RefreshEndpoints();
        StreamIoObjectImpl<Socket>::Close();
    }

    void SetReceiveBufferSize(int32_t bytes) override {
        Locker guard(*this);
        this->GetStream().set_option(
            boost::asio::socket_base::receive_buffer_size(bytes));
    }

    void SetSendBufferSize(int32_t bytes) override {
        Locker guard(*this);
        this->GetStream().set_option(boost::asio::socket_base::send_buffer_size(bytes));
    }

    void AsyncConnect(ErrorHandler handler) override {
        Locker guard(*this);
        this->GetStream().async_connect(_remoteEndpoint, std::move(handler));
    }

    void AsyncWaitReadable(ErrorHandler handler) override {
        Locker guard(*this);
        if (this->ReadEndedLocked()) {
            // At the end of the stream a read returns at once: readable.
            boost::asio::post(
                this->GetStream().get_executor(),
                [handler = std::move(handler)] { handler(boost::system::error_code()); });
            return;
        }
        std::shared_ptr<typename Base::ReadProgress> progress = this->GetReadProgressCell();
        Base::StartRead(*progress);
        this->GetStream().async_wait(Socket::wait_read,
                                     [progress, handler = std::move(handler)](
                                         const boost::system::error_code& error) {
                                         Base::EndRead(*progress, 0);
                                         handler(error);
                                     });
    }

    void AsyncWaitWritable(ErrorHandler handler) override {
        Locker guard(*this);
        this->GetStream().async_wait(Socket::wait_write, std::move(handler));
    }

    // Reads the addresses the system reports; a failure (closed or not
    // connected) keeps what was stored, from the failing one on.
    void RefreshEndpoints() {
        Locker guard(*this);
        boost::system::error_code error;
        Endpoint local = this->GetStream().local_endpoint(error);
        if (error) return;
        _localEndpoint = local;
        Endpoint remote = this->GetStream().remote_endpoint(error);
        if (error) return;
        _remoteEndpoint = remote;
    }

    Endpoint GetLocalEndpoint() {
        Locker guard(*this);
        return _localEndpoint;
    }
    Endpoint GetRemoteEndpoint() {
        Locker guard(*this);
        return _remoteEndpoint;
    }

    // For the acceptor of the same transport; the caller holds the lock or
    // owns the object alone.
    Socket& GetSocket() { return this->GetStream(); }

  private:
    Protocol _protocol;
    Endpoint _localEndpoint;
    Endpoint _remoteEndpoint;
};

template <class Protocol>
class SocketAcceptorObjectImpl : public LockableObjectImpl,
                                 public virtual SocketAcceptorObject {
  public:
    using Endpoint = typename Protocol::endpoint;
    using Acceptor = typename Protocol::acceptor;

    SocketAcceptorObjectImpl(boost::asio::io_context& context, const Endpoint& endpoint)
        : _acceptor(context), _endpoint(endpoint) {}

    void Open() override {
        Locker guard(*this);
        _acceptor.open(_endpoint.protocol());
    }

    void Close() override {
        int32_t handle;
        boost::system::error_code error;
        {
            Locker guard(*this);
            handle = static_cast<int32_t>(_acceptor.native_handle());
            _acceptor.close(error);
        }
        if (error) {
            QUILLET_LOG(GetIoConnectionLogger(), Service::Level::Warning,
                        "Failed to close server socket; %1, e: %2", TextWith(handle),
                        error);
        }
    }

    void BindAndListen() override {
        Locker guard(*this);
        _acceptor.bind(_endpoint);
        _acceptor.listen(128);
    }

    void SetReceiveBufferSize(int32_t bytes) override {
        Locker guard(*this);
        _acceptor.set_option(boost::asio::socket_base::receive_buffer_size(bytes));
    }

    void SetSendBufferSize(int32_t bytes) override {
        Locker guard(*this);
        _acceptor.set_option(boost::asio::socket_base::send_buffer_size(bytes));
    }

    // A socket object of another transport raises TypeMismatchException.
    void AsyncAccept(StreamSocketObject* socket, ErrorHandler handler) override {
        auto* target = CheckedCast<StreamSocketObjectImpl<Protocol>>(socket);
        { Locker guard(*target); }
        Locker guard(*this);
        if (target->GetSocket().is_open()) {
            boost::asio::post(_acceptor.get_executor(), [handler = std::move(handler)] {
                handler(boost::asio::error::already_open);
            });
            return;
        }
        _acceptor.async_accept(target->GetSocket(), std::move(handler));
    }

    void GetBindingInfo(Ref<BindingInfo>&) override { throw NotSupportedException(); }

    int32_t SetSockOpt(int32_t level, int32_t name, const void* value,
                       uint32_t length) override {
        return ::setsockopt(static_cast<int>(_acceptor.native_handle()), level, name,
                            value, static_cast<socklen_t>(length));
    }

    std::string ToString() const override {
        auto* self = const_cast<SocketAcceptorObjectImpl*>(this);
        int32_t handle;
        {
            Locker guard(*self);
            handle = static_cast<int32_t>(self->_acceptor.native_handle());
        }
        return TextWith(handle);
    }

  protected:
    // The caller holds the lock.
    Acceptor& GetAcceptor() { return _acceptor; }
    const Endpoint& GetEndpoint() const { return _endpoint; }

    std::string TextWith(int32_t handle) const {
        auto* self = const_cast<SocketAcceptorObjectImpl*>(this);
        std::string text;
        try {
            Ref<BindingInfo> info;
            self->GetBindingInfo(info);
            text = Detail::BindingText(info.GetPtr());
        } catch (const Exception&) {
        }
        return FormatString("<acceptor p:0x%1, h:%2, %3>",
                            static_cast<const void*>(dynamic_cast<const void*>(this)),
                            handle, text);
    }

  private:
    Acceptor _acceptor;
    const Endpoint _endpoint;
};

}  // namespace Quillet::System
