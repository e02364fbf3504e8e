/*
 * Fits the generic asio sockets to TCP: a host and port become an address resolver, and the
 * generic base classes connect, listen and accept with it. Keep-alive settings go on in two
 * places, after a successful asynchronous connect for the client and in CreateStream for the
 * server's connections. RegisterTcpSocketCreators makes both classes available through the system
 * factory's creators.
 */
#include "quillet/asio/TCPSocket.h"

#include <boost/asio/ip/address.hpp>

#include <cerrno>

#include "quillet/asio/ErrorTranslation.h"
#include "quillet/asio/TCPAddressResolver.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::System {

using boost::asio::ip::tcp;

// ---- TCPClientSocketAsio ------------------------------------------------------

TCPClientSocketAsio::TCPClientSocketAsio(IoService* service)
    : TCPNativeOptionsImpl<GenericClientSocket>(service) {}

void TCPClientSocketAsio::Connect(const std::string& host, int32_t port) {
    // The third argument is false for connecting; Listen passes true.
    Ref<TCPAddressResolver> resolver(
        new TCPAddressResolver(host, port, false, GetIoService()));
    GenericClientSocket::Connect(resolver.GetPtr());
}

void TCPClientSocketAsio::AsyncConnect(const std::string& host, int32_t port,
                                       TCPClientSocket::ConnectCallback callback) {
    Ref<TCPAddressResolver> resolver(
        new TCPAddressResolver(host, port, false, GetIoService()));
    // The completion lambda holds this reference, so the socket outlives the operation even if the
    // caller drops its own.
    Ref<TCPClientSocketAsio> self(this);
    GenericClientSocket::AsyncConnect(
        resolver.GetPtr(),
        [self, callback = std::move(callback)](GenericClientSocket*, Exception* error) {
            // The settings go on before the callback runs, so the callback gets a socket that
            // already has them. A failed connect skips them and only reports the error.
            if (!error)
                ApplyKeepAlive(self.GetPtr(), Service::ClientKeepAliveSettings, "client");
            if (callback) callback(self.GetPtr(), error);
        });
}

void TCPClientSocketAsio::SetReceiveBufferSize(int32_t bytes) {
    // The qualified name matters in these forwarding methods: an unqualified call would enter this
    // override again and never return.
    GenericClientSocket::SetReceiveBufferSize(bytes);
}

void TCPClientSocketAsio::SetSendBufferSize(int32_t bytes) {
    GenericClientSocket::SetSendBufferSize(bytes);
}

void TCPClientSocketAsio::SetSocketOptionHook(std::function<int32_t(int32_t)> hook) {
    GenericClientSocket::SetSocketOptionHook(std::move(hook));
}

void TCPClientSocketAsio::Bind(const std::string& address, int32_t port) {
    boost::asio::ip::address parsed = boost::asio::ip::address_v4::any();
    if (!address.empty()) {
        boost::system::error_code error;
        auto v6 = boost::asio::ip::make_address_v6(address, error);
        if (!error) {
            parsed = v6;
        } else {
            auto v4 = boost::asio::ip::make_address_v4(address, error);
            // Host names are not resolved here.
            if (error)
                ThrowErrorCode(
                    boost::system::error_code(EINVAL, boost::system::system_category()));
            parsed = v4;
        }
    }
    // With port 0 the system picks a free port. Without the test for negatives, -1 would be masked
    // to 65535.
    uint16_t number = port < 0 ? 0 : static_cast<uint16_t>(port & 0xffff);
    Ref<TCPBindingInfoAsio> local(new TCPBindingInfoAsio(tcp::endpoint(parsed, number)));
    GenericClientSocket::Bind(local.GetPtr());
}

// ---- TCPServerSocketAsio ------------------------------------------------------

TCPServerSocketAsio::TCPServerSocketAsio(IoService* service)
    : GenericServerSocket(service) {}

void TCPServerSocketAsio::Accept(Ref<Stream>& out) {
    GenericServerSocket::Accept(out);
}

void TCPServerSocketAsio::AsyncAccept(ServerSocket::AcceptCallback callback) {
    AsyncAcceptAs(this, std::move(callback));
}

void TCPServerSocketAsio::AsyncAcceptEx(AcceptExCallback acceptCallback, StreamCallback streamCallback) {
    AsyncAcceptExAs(this, std::move(acceptCallback), std::move(streamCallback));
}

void TCPServerSocketAsio::Close() {
    GenericServerSocket::Close();
}

void TCPServerSocketAsio::Listen(const std::string& host, int32_t port) {
    Ref<SocketAddressResolver> resolver;
    if (StrCaseCmp(host, "localhost") == 0) {
        resolver = new LocalhostTcpAddressResolver(port, GetIoService());
    } else {
        resolver = new TCPAddressResolver(host, port, true, GetIoService());
    }
    GenericServerSocket::Listen(resolver.GetPtr());
}

void TCPServerSocketAsio::GetBindingInfo(Ref<TCPBindingInfo>& out) {
    Ref<BindingInfo> info;
    GetPreferredAcceptorBindingInfo(info);
    // The generic server hands out the base type; callers here were promised the TCP one.
    out = CheckedCast<TCPBindingInfo>(info.GetPtr());
}

void TCPServerSocketAsio::SetReceiveBufferSize(int32_t bytes) {
    GenericServerSocket::SetReceiveBufferSize(bytes);
}

void TCPServerSocketAsio::SetSendBufferSize(int32_t bytes) {
    GenericServerSocket::SetSendBufferSize(bytes);
}

int32_t TCPServerSocketAsio::SetSockOpt(int32_t level, int32_t name, const void* value,
                                        uint32_t length) {
    int32_t result = 0;
    // There is no early exit, so a listener that refuses the option does not keep the later ones
    // from getting it.
    for (auto& object : GetAcceptorObjects())
        result = object->SetSockOpt(level, name, value, length);
    return result;
}

void TCPServerSocketAsio::CreateStream(StreamSocketObject* socket, IoService* service,
                                       Ref<Stream>& out) {
    Ref<TCPNativeOptionsImpl<GenericStream>> stream(
        new TCPNativeOptionsImpl<GenericStream>(service, socket));
    // The one code listed makes the peer's orderly close a normal end of the stream, a read of 0
    // bytes, instead of an exception.
    stream->SetEndOfStreamErrors(&GenericStream::EndOfFile(), 1);
    ApplyKeepAlive(stream.GetPtr(), Service::ServerKeepAliveSettings, "server");
    // Assigned last, so an exception above leaves the caller's reference as it was.
    out = stream;
}

void RegisterTcpSocketCreators() {
    SystemFactoryCreators& creators = GetSystemFactoryCreators();
    creators.tcpClientSocket = [](IoService* service, Ref<TCPClientSocket>& out) {
        out = new TCPClientSocketAsio(service);
    };
    // This creator takes no service, so the socket is built with the constructor's default, null.
    creators.tcpServerSocket = [](Ref<TCPServerSocket>& out) {
        out = new TCPServerSocketAsio();
    };
}

}  // namespace Quillet::System
