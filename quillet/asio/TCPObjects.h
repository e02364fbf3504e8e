#pragma once
// The TCP transport's io objects: the endpoint description, the connection
// socket object (Nagle off, shutdown before close) and the listening socket
// object (address reuse, IPv6 sockets take IPv6 connections only).

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

#include "quillet/asio/IoObjectImpl.h"
#include "quillet/system/BindingInfo.h"

namespace Quillet::System {

class TCPBindingInfo : public virtual BindingInfo {
  public:
    virtual std::string GetAddress() = 0;
    // Host order.
    virtual uint16_t GetPort() = 0;

  protected:
    ~TCPBindingInfo() = default;
};

class TCPBindingInfoAsio final : public TCPBindingInfo, public ObjectImpl {
  public:
    explicit TCPBindingInfoAsio(const boost::asio::ip::tcp::endpoint& endpoint)
        : _endpoint(endpoint) {}

    std::string GetAddress() override { return _endpoint.address().to_string(); }
    uint16_t GetPort() override { return _endpoint.port(); }
    const boost::asio::ip::tcp::endpoint& GetEndpoint() const { return _endpoint; }
    // "<TCP 'ADDRESS : PORT'>".
    std::string ToString() const override;

  private:
    const boost::asio::ip::tcp::endpoint _endpoint;
};

class TCPSocketObjectAsio final : public StreamSocketObjectImpl<boost::asio::ip::tcp> {
  public:
    using Endpoint = boost::asio::ip::tcp::endpoint;

    // A socket that an acceptor fills.
    TCPSocketObjectAsio(boost::asio::io_context& context,
                        const boost::asio::ip::tcp& protocol)
        : StreamSocketObjectImpl(context, protocol, Endpoint(), Endpoint()) {}
    // A connecting socket; local 0.0.0.0 port 0 is not bound.
    TCPSocketObjectAsio(boost::asio::io_context& context, const Endpoint& local,
                        const Endpoint& remote)
        : StreamSocketObjectImpl(context, remote.protocol(), local, remote) {}

    // Opens, binds when asked and switches Nagle's algorithm off.
    void Open() override;
    // Ends pending operations as aborted, shuts both directions down (a peer
    // already gone is no failure), keeps the addresses, closes.
    void Close() override;
    void GetBindingInfo(const std::type_info*& type, Ref<BindingInfo>& local,
                        Ref<BindingInfo>& peer) override;
    // True while a read or a wait for readability is outstanding and the
    // bytes taken are all that the system counts as come: a read that has
    // taken bytes and not completed yet, or bytes still in the system, make
    // it false. Sockets the acceptor below takes keep a peer's urgent bytes
    // in the stream, so each byte counted there is one a read returns;
    // elsewhere an urgent byte that came makes it false for good.
    bool MayWaitForPeer() override;
};

class TCPAcceptorObjectAsio final
    : public SocketAcceptorObjectImpl<boost::asio::ip::tcp> {
  public:
    TCPAcceptorObjectAsio(boost::asio::io_context& context,
                          const boost::asio::ip::tcp::endpoint& endpoint)
        : SocketAcceptorObjectImpl(context, endpoint) {}

    // Accepted sockets inherit its options: no delay, urgent bytes inline.
    void Open() override;
    // The bound endpoint once listening, the configured one before.
    void GetBindingInfo(Ref<BindingInfo>& out) override;
};

}  // namespace Quillet::System
