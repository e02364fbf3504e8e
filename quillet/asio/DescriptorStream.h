#pragma once
// Streams over plain, already open descriptors of the process (pipe ends,
// terminals, character devices) instead of sockets.
//
// DescriptorStreamAsio is what the system factory makes for a descriptor a
// caller hands over: the end of a pipe is an exception, pending operations
// can be cancelled, and the descriptor can be taken back. FdStreamAsio serves
// a child process's pipes: the end of a pipe is the end of the stream, and
// its endpoints are described by the descriptor number.

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>

#include "quillet/asio/GenericStream.h"
#include "quillet/asio/IoObjectImpl.h"
#include "quillet/asio/IoService.h"
#include "quillet/asio/Stream.h"
#include "quillet/system/BindingInfo.h"

namespace Quillet::System {

class AnonPipeBindingInfo : public virtual BindingInfo {
  public:
    virtual int32_t GetDescriptor() = 0;

  protected:
    ~AnonPipeBindingInfo() = default;
};

class FdBindingInfoAsio final : public AnonPipeBindingInfo, public ObjectImpl {
  public:
    explicit FdBindingInfoAsio(int32_t descriptor) : _descriptor(descriptor) {}
    int32_t GetDescriptor() override { return _descriptor; }
    // "<fd N>".
    std::string ToString() const override;

  private:
    const int32_t _descriptor;
};

class DescriptorStream : public virtual Stream {
  public:
    // Pending operations complete as cancelled; NotSupportedException where
    // the descriptor cannot cancel.
    virtual void CancelIo() = 0;
    // Hands the descriptor back open, -1 when none is held; the stream is
    // closed for every later operation.
    virtual int32_t ReleaseDescriptor() = 0;

  protected:
    ~DescriptorStream() = default;
};

// The io objects over an asio stream descriptor. Construction takes over the
// descriptor (made non-blocking by the stream layer) or throws asio's
// "assign" system error; destruction closes a descriptor still held.
class DescriptorIoObject : public StreamIoObjectImpl<boost::asio::posix::stream_descriptor> {
  public:
    DescriptorIoObject(boost::asio::io_context& context, int32_t descriptor);

  protected:
    using Descriptor = boost::asio::posix::stream_descriptor;
    Descriptor& GetDescriptorLocked() { return GetStream(); }
};

class DescriptorStreamObjectAsio final : public DescriptorIoObject {
  public:
    DescriptorStreamObjectAsio(boost::asio::io_context& context, int32_t descriptor);

    void AsyncWaitReadable(ErrorHandler handler) override;
    void AsyncWaitWritable(ErrorHandler handler) override;
    void CancelIo();
    int32_t ReleaseDescriptor();

  private:
    bool _cancelSupported = false;
};

class FdIoObject final : public DescriptorIoObject {
  public:
    using DescriptorIoObject::DescriptorIoObject;
    // AnonPipeBindingInfo, both ends the descriptor.
    void GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local,
                        Ref<BindingInfo>& peer) override;
};

class DescriptorStreamAsio final : public DescriptorStream, public GenericStream {
  public:
    // A null service takes the calling pool thread's.
    explicit DescriptorStreamAsio(int32_t descriptor, IoService* service = nullptr);

    void CancelIo() override;
    int32_t ReleaseDescriptor() override;

  private:
    Ref<DescriptorStreamObjectAsio> _descriptorObject;
};

class FdStreamAsio final : public GenericStream {
  public:
    explicit FdStreamAsio(int32_t descriptor, IoService* service = nullptr);
};

// The child-process runner's stream over one of its pipe descriptors.
void CreateFdStream(int32_t descriptor, Ref<Stream>& out);

// Lets the system factory make descriptor streams; called once during start-up.
void RegisterDescriptorStreamCreator();

}  // namespace Quillet::System
