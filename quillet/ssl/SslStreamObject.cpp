#include "quillet/ssl/SslStreamObject.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/ssl/sslLib.h"
#include "quillet/ssl/SSLInit.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"

namespace Quillet::System {

namespace {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using boost::system::error_code;

template <class Buffers, class Buffer>
Buffer FirstBuffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
        Buffer buffer(*it);
        if (buffer.size() > 0) return buffer;
    }
    return Buffer();
}

// Writes of the engine that are still on their way to the inner object, and
// what waits for them to end; touched only on the strand.
struct WriteState {
    int inFlight = 0;
    std::vector<std::function<void()>> whenIdle;
};

// Read completions held back while a renegotiation request is on its way out;
// touched only on the strand.
struct ReadHold {
    bool holding = false;
    std::vector<std::function<void()>> held;
};

// The next layer of asio's TLS stream: the reads and writes of the inner io
// object, whose completions come back onto the strand.
class InnerStream {
  public:
    using executor_type = Strand;
    using lowest_layer_type = InnerStream;

    InnerStream(StreamIoObject* inner, const Strand& strand)
        : _inner(inner),
          _strand(strand),
          _writes(std::make_shared<WriteState>()),
          _reads(std::make_shared<ReadHold>()) {}

    // On the strand.
    void WhenWritesIdle(std::function<void()> task) {
        if (_writes->inFlight == 0) {
            task();
        } else {
            _writes->whenIdle.push_back(std::move(task));
        }
    }

    // On the strand. Of the engine's operations only one writes at a time; one
    // that made output while another's write was still completing retries
    // without seeing that output, which then never leaves. A read already
    // waiting when a renegotiation request goes out does that with the peer's
    // answer, unless its completion waits until the request's step has ended.
    void HoldReads() { _reads->holding = true; }
    bool ReadsHeld() const { return _reads->holding; }
    void ReleaseReads() {
        _reads->holding = false;
        std::vector<std::function<void()>> held;
        held.swap(_reads->held);
        for (auto& completion : held) boost::asio::post(_strand, std::move(completion));
    }

    executor_type get_executor() const { return _strand; }
    lowest_layer_type& lowest_layer() { return *this; }
    const lowest_layer_type& lowest_layer() const { return *this; }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        auto buffer = FirstBuffer<Buffers, MutableBuffer>(buffers);
        auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        // The engine's zero-length reads only defer a completion; they must not
        // compete with a real read of the inner object.
        if (buffer.size() == 0) {
            boost::asio::post(_strand, [h] { (*h)(error_code(), 0); });
            return;
        }
        Start(h, _reads,
              [this, buffer](IoHandler done) { _inner->AsyncReadSome(buffer, done); });
    }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        auto buffer = FirstBuffer<Buffers, ConstBuffer>(buffers);
        auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        if (buffer.size() == 0) {
            boost::asio::post(_strand, [h] { (*h)(error_code(), 0); });
            return;
        }
        // The engine continues (and may write again) inside the handler; what
        // waits for idle output runs once no write is left.
        auto writes = _writes;
        ++writes->inFlight;
        auto counted = std::make_shared<std::function<void(const error_code&, size_t)>>(
            [h, writes](const error_code& error, size_t bytes) {
                (*h)(error, bytes);
                if (--writes->inFlight == 0) {
                    std::vector<std::function<void()>> tasks;
                    tasks.swap(writes->whenIdle);
                    for (auto& task : tasks) task();
                }
            });
        Start(counted, nullptr,
              [this, buffer](IoHandler done) { _inner->AsyncWrite(buffer, done); });
    }

  private:
    // hold: the reads' hold, or null for a write.
    template <class H, class Operation>
    void Start(const std::shared_ptr<H>& h, const std::shared_ptr<ReadHold>& hold,
               const Operation& operation) {
        Strand strand = _strand;
        IoHandler done = [h, hold, strand](const error_code& error, size_t bytes) {
            boost::asio::dispatch(strand, [h, hold, error, bytes] {
                if (hold && hold->holding) {
                    hold->held.push_back([h, error, bytes] { (*h)(error, bytes); });
                    return;
                }
                (*h)(error, bytes);
            });
        };
        try {
            operation(done);
        } catch (const boost::system::system_error& e) {
            boost::asio::post(strand, [h, code = e.code()] { (*h)(code, 0); });
        } catch (const std::exception&) {
            boost::asio::post(
                strand, [h] { (*h)(boost::asio::error::operation_not_supported, 0); });
        }
    }

    StreamIoObject* _inner;  // held by the TLS object
    Strand _strand;
    std::shared_ptr<WriteState> _writes;
    std::shared_ptr<ReadHold> _reads;
};

class SslStreamObjectImpl;

// A synchronous call: the asynchronous one and a wait for its handler.
struct SyncWait {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    error_code error;
    size_t bytes = 0;

    IoHandler Handler(const std::shared_ptr<SyncWait>& self) {
        return [self](const error_code& error, size_t bytes) {
            std::lock_guard<std::mutex> guard(self->mutex);
            self->error = error;
            self->bytes = bytes;
            self->done = true;
            self->condition.notify_all();
        };
    }
    size_t Wait() {
        std::unique_lock<std::mutex> guard(mutex);
        condition.wait(guard, [this] { return done; });
        if (error) throw boost::system::system_error(error);
        return bytes;
    }
};

class SslStreamObjectImpl final : public SslStreamObject, public ObjectImpl {
  public:
    SslStreamObjectImpl(StreamIoObject* inner, boost::asio::ssl::context& context,
                        IoService* service, bool secondLayer)
        : _inner(inner),
          _service(service),
          _strand(boost::asio::make_strand(service->GetIoContext())),
          _stream(InnerStream(inner, _strand), context),
          _secondLayer(secondLayer) {}

    bool IsSecondLayer() const { return _secondLayer; }

    void Lock() override { _inner->Lock(); }
    void Unlock() override { _inner->Unlock(); }
    bool IsLockedByCurrentThread() const override {
        return _inner->IsLockedByCurrentThread();
    }

    bool IsOpen() override { return _inner->IsOpen(); }

    void Close() override {
        Ssl::ClearErrors();
        Ref<SslStreamObjectImpl> self(this);
        // Every context shuts down quietly: this writes nothing to the peer.
        boost::asio::post(_strand, [self] {
            SslLib::SSL_shutdown(self->_stream.native_handle());
            Ssl::ClearErrors();
        });
        _inner->Close();
    }

    void Write(const ConstBuffer& buffer) override {
        auto wait = std::make_shared<SyncWait>();
        AsyncWrite(buffer, wait->Handler(wait));
        wait->Wait();
    }

    void AsyncWrite(const ConstBuffer& buffer, IoHandler handler) override {
        Ssl::ClearErrors();
        Ref<SslStreamObjectImpl> self(this);
        boost::asio::post(_strand,
                          [self, buffer, handler = std::move(handler)]() mutable {
                              boost::asio::async_write(self->_stream, buffer,
                                                       self->Finish(std::move(handler)));
                          });
    }

    void WriteV(const std::vector<ConstBuffer>& buffers) override {
        auto wait = std::make_shared<SyncWait>();
        AsyncWriteV(buffers, wait->Handler(wait));
        wait->Wait();
    }

    void AsyncWriteV(const std::vector<ConstBuffer>& buffers,
                     IoHandler handler) override {
        Ssl::ClearErrors();
        Ref<SslStreamObjectImpl> self(this);
        auto held = std::make_shared<std::vector<ConstBuffer>>(buffers);
        boost::asio::post(_strand, [self, held, handler = std::move(handler)]() mutable {
            IoHandler finish = self->Finish(std::move(handler));
            boost::asio::async_write(
                self->_stream, *held,
                [held, finish](const error_code& e, size_t n) { finish(e, n); });
        });
    }

    size_t ReadSome(const MutableBuffer& buffer) override {
        auto wait = std::make_shared<SyncWait>();
        AsyncReadSome(buffer, wait->Handler(wait));
        return wait->Wait();
    }

    void AsyncReadSome(const MutableBuffer& buffer, IoHandler handler) override {
        Ssl::ClearErrors();
        Ref<SslStreamObjectImpl> self(this);
        boost::asio::post(
            _strand, [self, buffer, handler = std::move(handler)]() mutable {
                IoHandler finish = self->Finish(std::move(handler));
                self->_stream.async_read_some(
                    buffer, [self, buffer, finish](const error_code& error, size_t bytes) {
                        finish(error, error ? bytes : self->ReadBuffered(buffer, bytes));
                    });
            });
    }

    void AsyncWaitReadable(ErrorHandler handler) override {
        _inner->AsyncWaitReadable(std::move(handler));
    }
    void AsyncWaitWritable(ErrorHandler handler) override {
        _inner->AsyncWaitWritable(std::move(handler));
    }

    int32_t GetNativeHandle() override { return _inner->GetNativeHandle(); }

    void GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local,
                        Ref<BindingInfo>& peer) override {
        std::lock_guard<std::mutex> guard(_infoMutex);
        type = &typeid(SSLBindingInfo);
        local = _localInfo;
        peer = _peerInfo;
    }

    bool QueryBindingInfo(const std::type_info& wanted, Ref<BindingInfo>& local,
                          Ref<BindingInfo>& peer) override {
        if (wanted != typeid(SSLBindingInfo))
            return _inner->QueryBindingInfo(wanted, local, peer);
        const std::type_info* type = nullptr;
        GetBindingInfo(type, local, peer);
        return true;
    }

    void AsyncHandshake(int32_t type, ErrorHandler handler) override {
        Ref<SslStreamObjectImpl> self(this);
        boost::asio::post(_strand, [self, type, handler = std::move(handler)]() mutable {
            self->StartHandshake(type, std::move(handler));
        });
    }

    SSL* GetSslHandle() override { return _stream.native_handle(); }

    void AfterOutput(std::function<void()> task) override {
        Ref<SslStreamObjectImpl> self(this);
        // Posted, so that the step running now has started its write first.
        boost::asio::post(_strand, [self, task = std::move(task)]() mutable {
            self->_stream.next_layer().WhenWritesIdle(std::move(task));
        });
    }

    void Post(std::function<void(SSL*)> task) override {
        Ref<SslStreamObjectImpl> self(this);
        boost::asio::post(_strand, [self, task = std::move(task)] {
            task(self->_stream.native_handle());
        });
    }

    void SetBindingInfo(SSLBindingInfo* local, SSLBindingInfo* peer) override {
        std::lock_guard<std::mutex> guard(_infoMutex);
        _localInfo = local;
        _peerInfo = peer;
    }

    std::string ToString() const override { return FormatString("SSL(%1)", _inner); }

  private:
    using Stream = boost::asio::ssl::stream<InnerStream>;

    // On the strand.
    void StartHandshake(int32_t type, ErrorHandler handler) {
        Ref<SslStreamObjectImpl> self(this);
        // Holding reads only when the step writes the request and reads
        // nothing: not while another handshake runs.
        const bool holdReads =
            type == Renegotiate && SslLib::SSL_in_init(_stream.native_handle()) == 0;
        auto finish = [self, holdReads,
                       handler = std::move(handler)](const error_code& error) {
            if (holdReads) self->_stream.next_layer().ReleaseReads();
            boost::asio::post(self->_service->GetIoContext(),
                              [handler, error] { handler(error); });
        };
        if (type == Renegotiate) {
            // Asks the peer for a new handshake; the server handshake step then
            // writes the request out, and the client's answer arrives through
            // later reads.
            if (holdReads) _stream.next_layer().HoldReads();
            SslLib::ERR_clear_error();
            if (SslLib::SSL_renegotiate(_stream.native_handle()) != 1) {
                finish(error_code(static_cast<int>(SslLib::ERR_get_error()),
                                  boost::asio::error::get_ssl_category()));
                return;
            }
        }
        _stream.async_handshake(type == Client ? Stream::client : Stream::server, finish);
    }

    // On the strand, once the engine's read put filled bytes into buffer: the
    // records that arrived with that one are taken as well, as a plain socket
    // hands over all it holds. The engine gives one record a read, and each
    // read is a trip through the I/O threads and the pool; a peer's run of
    // small messages would come one message a trip. Stops at a record that
    // is not all there yet (the library keeps its part for the next read),
    // at an error (which the next read meets), while a handshake runs or
    // reads are held, and after a record whose reading made output (a key
    // update's answer), which then leaves with the engine's next output.
    size_t ReadBuffered(const MutableBuffer& buffer, size_t filled) {
        SSL* ssl = _stream.native_handle();
        if (filled == 0 || _stream.next_layer().ReadsHeld() || SslLib::SSL_in_init(ssl) != 0)
            return filled;
        BIO* output = SslLib::SSL_get_wbio(ssl);
        const long outputBefore = SslLib::BIO_ctrl(output, BIO_CTRL_WPENDING, 0, nullptr);
        char* data = static_cast<char*>(buffer.data());
        while (filled < buffer.size()) {
            const int room = static_cast<int>(std::min<size_t>(buffer.size() - filled, INT_MAX));
            const int got = SslLib::SSL_read(ssl, data + filled, room);
            if (got <= 0) break;
            filled += static_cast<size_t>(got);
            if (SslLib::BIO_ctrl(output, BIO_CTRL_WPENDING, 0, nullptr) != outputBefore) break;
        }
        Ssl::ClearErrors();
        return filled;
    }

    // The user's handler runs off the strand, like a plain io object's.
    IoHandler Finish(IoHandler handler) {
        Ref<SslStreamObjectImpl> self(this);
        return
            [self, handler = std::move(handler)](const error_code& error, size_t bytes) {
                boost::asio::post(self->_service->GetIoContext(),
                                  [handler, error, bytes] { handler(error, bytes); });
            };
    }

    Ref<StreamIoObject> _inner;
    Ref<IoService> _service;
    Strand _strand;
    Stream _stream;
    const bool _secondLayer;
    std::mutex _infoMutex;
    Ref<SSLBindingInfo> _localInfo;
    Ref<SSLBindingInfo> _peerInfo;
};

}  // namespace

void CreateSslStreamObject(StreamIoObject* inner, boost::asio::ssl::context& context,
                           IoService* service, Ref<StreamIoObject>& out) {
    if (inner == nullptr || service == nullptr) throw InvalidArgumentException();
    Locker guard(*inner);
    auto* tls = dynamic_cast<SslStreamObjectImpl*>(inner);
    if (tls != nullptr && tls->IsSecondLayer()) throw NotSupportedException();
    out = new SslStreamObjectImpl(inner, context, service, tls != nullptr);
}

}  // namespace Quillet::System
