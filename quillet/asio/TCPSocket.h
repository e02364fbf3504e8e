#pragma once
// TCP client and server sockets, as callers hold them. The client connects
// to a host and port, trying each resolved address in turn; an asynchronous
// connect also applies the client keep-alive settings. The server listens
// on every address of a host ("localhost": the loopback addresses only) and
// hands accepted connections out as plain streams with the server
// keep-alive settings.

#include <cstdint>
#include <functional>
#include <string>

#include "quillet/asio/GenericSocket.h"
#include "quillet/asio/Socket.h"
#include "quillet/asio/Stream.h"
#include "quillet/asio/TCPNativeOptions.h"
#include "quillet/asio/TCPObjects.h"

namespace Quillet::System {

class TCPClientSocket : public virtual Stream, public virtual TCPNativeOptions {
  public:
    using ConnectCallback = std::function<void(TCPClientSocket*, Exception*)>;

    // Blocks; keeps the system's keep-alive defaults.
    virtual void Connect(const std::string& host, int32_t port) = 0;
    virtual void AsyncConnect(const std::string& host, int32_t port,
                              ConnectCallback callback) = 0;
    // Configuration, only before the connect starts.
    virtual void SetReceiveBufferSize(int32_t bytes) = 0;
    virtual void SetSendBufferSize(int32_t bytes) = 0;
    virtual void SetSocketOptionHook(std::function<int32_t(int32_t)> hook) = 0;
    // An IPv6 or IPv4 literal (empty: 0.0.0.0); a negative port binds port 0.
    virtual void Bind(const std::string& address, int32_t port) = 0;

  protected:
    ~TCPClientSocket() = default;
};

class TCPClientSocketAsio final : public TCPClientSocket,
                                  public TCPNativeOptionsImpl<GenericClientSocket> {
  public:
    // A null service takes the calling pool thread's.
    explicit TCPClientSocketAsio(IoService* service = nullptr);

    void Connect(const std::string& host, int32_t port) override;
    void AsyncConnect(const std::string& host, int32_t port,
                      TCPClientSocket::ConnectCallback callback) override;
    void SetReceiveBufferSize(int32_t bytes) override;
    void SetSendBufferSize(int32_t bytes) override;
    void SetSocketOptionHook(std::function<int32_t(int32_t)> hook) override;
    void Bind(const std::string& address, int32_t port) override;
};

class TCPServerSocket : public virtual ServerSocket {
  public:
    virtual void Listen(const std::string& host, int32_t port) = 0;
    // The preferred listener's (IPv6 before IPv4); null before Listen.
    virtual void GetBindingInfo(Ref<TCPBindingInfo>& out) = 0;
    virtual void SetReceiveBufferSize(int32_t bytes) = 0;
    virtual void SetSendBufferSize(int32_t bytes) = 0;
    // On every listener; the last result, 0 without listeners.
    virtual int32_t SetSockOpt(int32_t level, int32_t name, const void* value,
                               uint32_t length) = 0;

  protected:
    ~TCPServerSocket() = default;
};

class TCPServerSocketAsio final : public TCPServerSocket, public GenericServerSocket {
  public:
    explicit TCPServerSocketAsio(IoService* service = nullptr);

    void Accept(Ref<Stream>& out) override;
    void AsyncAccept(ServerSocket::AcceptCallback callback) override;
    void AsyncAcceptEx(AcceptExCallback acceptCallback,
                       StreamCallback streamCallback) override;
    void Close() override;
    void Listen(const std::string& host, int32_t port) override;
    void GetBindingInfo(Ref<TCPBindingInfo>& out) override;
    void SetReceiveBufferSize(int32_t bytes) override;
    void SetSendBufferSize(int32_t bytes) override;
    int32_t SetSockOpt(int32_t level, int32_t name, const void* value,
                       uint32_t length) override;
    // A stream with the keep-alive operations and the server keep-alive settings.
    void CreateStream(StreamSocketObject* socket, IoService* service,
                      Ref<Stream>& out) override;
};

// Lets the system factory make TCP client and server sockets; called once
// during start-up.
void RegisterTcpSocketCreators();

}  // namespace Quillet::System
