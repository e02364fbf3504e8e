#pragma once
// The byte-stream interface that every transport presents, and the io-object
// interfaces beneath it that each transport implements over an asio object.
//
// A Stream allows one operation per direction at a time; a read and a write
// may run at once from different threads. Asynchronous operations never
// throw for a bad argument or a busy or closed stream: the exception reaches
// the callback, which runs exactly once, later, on a completion thread.
// A read started inside a completion that finds its bytes already there,
// and a write started there that the kernel takes at once, complete on the
// same thread once that completion has returned: a completion must not wait
// for an operation it started itself.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "quillet/asio/IoService.h"
#include "quillet/system/BindingInfo.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

using ConstBuffer = boost::asio::const_buffer;
using MutableBuffer = boost::asio::mutable_buffer;

class Stream : public virtual Object {
  public:
    // The exception is null on success and belongs to the stream.
    using WriteCallback = std::function<void(Stream*, Exception*)>;
    using ReadCallback = std::function<void(Stream*, Exception*, int32_t)>;

    // Returns when every byte is written.
    virtual void Write(const char* data, int32_t length) = 0;
    virtual void WriteV(const ConstBuffer* buffers, uint64_t count) = 0;
    // A length of 0 completes once the stream can be written.
    virtual void AsyncWrite(const char* data, int32_t length, WriteCallback callback) = 0;
    virtual void AsyncWriteV(const std::vector<ConstBuffer>& buffers,
                             WriteCallback callback) = 0;
    // written: the bytes from the start of the buffers known to have left
    // whole, also when the write failed; negative when the stream cannot tell.
    using CountedWriteCallback = std::function<void(Stream*, Exception*, int64_t written)>;
    // As AsyncWriteV, telling the bytes written. A stream that cannot tell
    // what a failed write wrote says so (CountsFailedWrites false) and gives
    // a negative count for it.
    virtual void AsyncWriteCounted(const std::vector<ConstBuffer>& buffers,
                                   CountedWriteCallback callback) {
        int64_t total = 0;
        for (const ConstBuffer& buffer : buffers)
            total += static_cast<int64_t>(buffer.size());
        AsyncWriteV(buffers, [callback = std::move(callback), total](Stream* stream,
                                                                   Exception* error) {
            callback(stream, error, error ? -1 : total);
        });
    }
    virtual bool CountsFailedWrites() const { return false; }
    // Bytes read; 0 at the end of a connection's stream.
    virtual int32_t Read(char* buffer, int32_t size) = 0;
    // A size of 0 completes once data can be read.
    virtual void AsyncRead(char* buffer, int32_t size, ReadCallback callback) = 0;
    // timeoutUs negative: none. logLevel and name shape the time-out line.
    virtual void SetWriteTimeout(int64_t timeoutUs, int32_t logLevel,
                                 const char* name) = 0;
    virtual void SetReadTimeout(int64_t timeoutUs, int32_t logLevel,
                                const char* name) = 0;
    // Final: every later operation fails.
    virtual void Close() = 0;
    // True, both outputs filled, when the binding infos are of the wanted type.
    virtual bool QueryBindingInfo(const std::type_info& wanted, Ref<BindingInfo>& local,
                                  Ref<BindingInfo>& peer) = 0;

  protected:
    ~Stream() = default;
};

// The handle a stream drives. It is its own lock, held only while an
// operation starts, never while a handler runs or a synchronous call waits.
// Failures of the synchronous calls are boost::system::system_error.
class StreamIoObject : public virtual LockableObject {
  public:
    virtual bool IsOpen() = 0;
    // Pending operations complete with operation-aborted; a failure is logged.
    virtual void Close() = 0;
    // Writes all bytes, in operations of at most 65,536 bytes and 64 buffers.
    virtual void Write(const ConstBuffer& buffer) = 0;
    virtual void AsyncWrite(const ConstBuffer& buffer, IoHandler handler) = 0;
    virtual void WriteV(const std::vector<ConstBuffer>& buffers) = 0;
    virtual void AsyncWriteV(const std::vector<ConstBuffer>& buffers,
                             IoHandler handler) = 0;
    // At least one byte unless the buffer is empty.
    virtual size_t ReadSome(const MutableBuffer& buffer) = 0;
    virtual void AsyncReadSome(const MutableBuffer& buffer, IoHandler handler) = 0;
    // What can be read now without waiting, the end of the stream included;
    // would_block when a read would wait, or always for an object that
    // cannot read without waiting. Other errors as AsyncReadSome gives them.
    virtual size_t TryReadSome(const MutableBuffer&, boost::system::error_code& error) {
        error = boost::asio::error::would_block;
        return 0;
    }
    // Writes from the start of the buffers what the object takes now without
    // waiting and returns how many bytes that was; error is set for a
    // failure, would_block is no failure. An object that cannot write
    // without waiting writes nothing.
    virtual size_t TryWriteSome(const ConstBuffer*, size_t,
                                boost::system::error_code& error) {
        error.clear();
        return 0;
    }
    // May throw NotSupportedException.
    virtual void AsyncWaitReadable(ErrorHandler handler) = 0;
    virtual void AsyncWaitWritable(ErrorHandler handler) = 0;
    // False when the object is known not to wait for its peer: no read or
    // wait for readability of it is outstanding, or bytes that came are not
    // taken yet (a read that took them but has not completed counts as
    // outstanding). An object that cannot tell what came answers true.
    virtual bool MayWaitForPeer() { return true; }
    virtual int32_t GetNativeHandle() = 0;
    // May throw NotSupportedException.
    virtual void GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local,
                                Ref<BindingInfo>& peer) = 0;
    // The outputs change only when the type matches.
    virtual bool QueryBindingInfo(const std::type_info& wanted, Ref<BindingInfo>& local,
                                  Ref<BindingInfo>& peer) = 0;

  protected:
    ~StreamIoObject() = default;
};

// The io object of a socket that is opened and connected by a client socket.
class StreamSocketObject : public virtual StreamIoObject {
  public:
    virtual void Open() = 0;
    virtual void SetReceiveBufferSize(int32_t bytes) = 0;
    virtual void SetSendBufferSize(int32_t bytes) = 0;
    virtual void AsyncConnect(ErrorHandler handler) = 0;

  protected:
    ~StreamSocketObject() = default;
};

}  // namespace Quillet::System
