#pragma once
// Resolvers of the TCP transport. TCPAddressResolver looks any host and port
// up through the system resolver (asynchronous lookups run on asio's private
// resolver thread and complete through the I/O service). The localhost
// resolver serves listeners on "localhost": loopback addresses only, IPv4
// before IPv6, each endpoint handed out once.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "quillet/asio/IoService.h"
#include "quillet/asio/Socket.h"
#include "quillet/system/Mutex.h"

namespace Quillet::System {

class TCPAddressResolver final : public SocketAddressResolver, public LockableObjectImpl {
  public:
    // passive: for listening (AI_PASSIVE | AI_NUMERICSERV); an empty host
    // then gives the wildcard addresses. A null service takes the calling
    // pool thread's.
    TCPAddressResolver(const std::string& host, int32_t port, bool passive,
                       IoService* service = nullptr);

    void Resolve() override;
    void AsyncResolve(ErrorHandler handler) override;
    // bindAddress must be a TCPBindingInfoAsio (TypeMismatchException).
    bool GetNextSocket(BindingInfo* bindAddress, Ref<StreamSocketObject>& out) override;
    bool GetNextAcceptor(Ref<SocketAcceptorObject>& out, SocketFactory& factory,
                         int32_t& rank) override;
    void Cancel() override;
    // "<resolver p:0x..., 'HOST:PORT', next:<TCP ...>>", next "(null)" when none is left.
    std::string ToString() const override;

    int32_t GetFlags() const { return static_cast<int32_t>(_flags); }

  private:
    void Store(const boost::asio::ip::tcp::resolver::results_type& results);
    void CheckDuration(int64_t start, bool async) const;

    Ref<IoService> _ioService;
    boost::asio::ip::tcp::resolver _resolver;
    const std::string _host;
    const std::string _service;
    const boost::asio::ip::tcp::resolver::flags _flags;
    std::vector<boost::asio::ip::tcp::endpoint> _endpoints;
    size_t _next = 0;
};

class LocalhostTcpAddressResolver final : public SocketAddressResolver,
                                          public ObjectImpl {
  public:
    explicit LocalhostTcpAddressResolver(int32_t port, IoService* service = nullptr);

    // Lookup failures are logged, never thrown; nothing found leaves no endpoint.
    void Resolve() override;
    void AsyncResolve(ErrorHandler handler) override;
    bool GetNextSocket(BindingInfo* bindAddress, Ref<StreamSocketObject>& out) override;
    bool GetNextAcceptor(Ref<SocketAcceptorObject>& out, SocketFactory& factory,
                         int32_t& rank) override;
    void Cancel() override {}
    std::string ToString() const override;

    // IPv4 before IPv6, then by address (and scope), then by port.
    struct EndpointOrder {
        bool operator()(const boost::asio::ip::tcp::endpoint& a,
                        const boost::asio::ip::tcp::endpoint& b) const;
    };

  private:
    Ref<IoService> _ioService;
    const std::string _service;
    std::set<boost::asio::ip::tcp::endpoint, EndpointOrder> _endpoints;
};

}  // namespace Quillet::System
