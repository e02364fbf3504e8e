#include "quillet/asio/DescriptorStream.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "quillet/asio/NonBlocking.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::System {

std::string FdBindingInfoAsio::ToString() const {
    return FormatString("<fd %1>", _descriptor);
}

DescriptorIoObject::DescriptorIoObject(boost::asio::io_context& context, int32_t descriptor)
    : StreamIoObjectImpl(context) {
    boost::system::error_code error;
    {
        Locker guard(*this);
        if (GetStream().is_open()) {
            error = boost::asio::error::already_open;
        } else {
            GetStream().assign(descriptor, error);
        }
        if (!error) {
            // The layer's own switch first, with its fallback for descriptors
            // that reject FIONBIO; then asio learns the descriptor is ready.
            SetNonBlocking(descriptor, true);
            boost::system::error_code ignored;
            GetStream().native_non_blocking(true, ignored);
        }
    }
    if (error) throw boost::system::system_error(error, "assign");
}

DescriptorStreamObjectAsio::DescriptorStreamObjectAsio(boost::asio::io_context& context,
                                                       int32_t descriptor)
    : DescriptorIoObject(context, descriptor) {
    Locker guard(*this);
    boost::system::error_code error;
    GetDescriptorLocked().cancel(error);
    _cancelSupported = !error;
}

void DescriptorStreamObjectAsio::AsyncWaitReadable(ErrorHandler handler) {
    Locker guard(*this);
    GetDescriptorLocked().async_wait(Descriptor::wait_read, std::move(handler));
}

void DescriptorStreamObjectAsio::AsyncWaitWritable(ErrorHandler handler) {
    Locker guard(*this);
    GetDescriptorLocked().async_wait(Descriptor::wait_write, std::move(handler));
}

void DescriptorStreamObjectAsio::CancelIo() {
    if (!_cancelSupported) throw NotSupportedException();
    Locker guard(*this);
    boost::system::error_code ignored;
    GetDescriptorLocked().cancel(ignored);
}

int32_t DescriptorStreamObjectAsio::ReleaseDescriptor() {
    Locker guard(*this);
    if (!GetDescriptorLocked().is_open()) return -1;
    return static_cast<int32_t>(GetDescriptorLocked().release());
}

void FdIoObject::GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local,
                                Ref<BindingInfo>& peer) {
    int32_t descriptor = GetNativeHandle();
    type = &typeid(AnonPipeBindingInfo);
    local = new FdBindingInfoAsio(descriptor);
    peer = new FdBindingInfoAsio(descriptor);
}

DescriptorStreamAsio::DescriptorStreamAsio(int32_t descriptor, IoService* service)
    : GenericStream(service) {
    _descriptorObject = new DescriptorStreamObjectAsio(GetIoService()->GetIoContext(), descriptor);
    SetIoObject(_descriptorObject.GetPtr());
}

void DescriptorStreamAsio::CancelIo() { _descriptorObject->CancelIo(); }

int32_t DescriptorStreamAsio::ReleaseDescriptor() { return _descriptorObject->ReleaseDescriptor(); }

FdStreamAsio::FdStreamAsio(int32_t descriptor, IoService* service) : GenericStream(service) {
    Ref<FdIoObject> object(new FdIoObject(GetIoService()->GetIoContext(), descriptor));
    SetIoObject(object.GetPtr());
    SetEndOfStreamErrors(&GenericStream::EndOfFile(), 1);
}

void CreateFdStream(int32_t descriptor, Ref<Stream>& out) { out = new FdStreamAsio(descriptor); }

void RegisterDescriptorStreamCreator() {
    GetSystemFactoryCreators().descriptorStream = [](int32_t descriptor, IoService* service,
                                                     WorkQueue* completions,
                                                     Ref<DescriptorStream>& out) {
        Ref<IoService> used(service);
        if (completions) {
            if (!used) GetCurrentIoService(used);
            Ref<IoService> base = used;
            CreateQueueIoService(base.GetPtr(), completions, used);
        }
        out = new DescriptorStreamAsio(descriptor, used.GetPtr());
    };
}

}  // namespace Quillet::System
