#include "quillet/asio/TCPObjects.h"

#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>

#include "quillet/asio/IoLog.h"
#include "quillet/asio/TCPReceived.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"

namespace Quillet::System {

using boost::asio::ip::tcp;
using Service::Level::Info;
using Service::Level::Verbose;

std::string TCPBindingInfoAsio::ToString() const {
    return FormatString("<TCP '%1 : %2'>", _endpoint.address().to_string(),
                        static_cast<uint32_t>(_endpoint.port()));
}

void TCPSocketObjectAsio::Open() {
    StreamSocketObjectImpl::Open();
    QUILLET_LOG(GetIoLogger(), Verbose, "set_option; %1, 'no_delay'",
                static_cast<const Object*>(this));
    Locker guard(*this);
    GetSocket().set_option(tcp::no_delay(true));
}

void TCPSocketObjectAsio::Close() {
    QUILLET_LOG(GetIoLogger(), Verbose, "shutdown; %1", static_cast<const Object*>(this));
    boost::system::error_code error;
    {
        Locker guard(*this);
        // Pending operations end as aborted first: otherwise the shutdown
        // below could end a pending read with end of file instead.
        boost::system::error_code ignored;
        GetSocket().cancel(ignored);
        try {
            GetSocket().shutdown(tcp::socket::shutdown_send);
            GetSocket().shutdown(tcp::socket::shutdown_receive);
        } catch (const boost::system::system_error& e) {
            error = e.code();
        }
    }
    if (error && error.value() != ENOTCONN) {
        QUILLET_LOG(GetIoConnectionLogger(), Info, "Failed to shutdown socket; %1, e: %2",
                    static_cast<const Object*>(this), error);
    }
    StreamSocketObjectImpl::Close();
}

void TCPSocketObjectAsio::GetBindingInfo(const std::type_info*& type,
                                         Ref<BindingInfo>& local,
                                         Ref<BindingInfo>& peer) {
    RefreshEndpoints();
    type = &typeid(TCPBindingInfo);
    local = new TCPBindingInfoAsio(GetLocalEndpoint());
    peer = new TCPBindingInfoAsio(GetRemoteEndpoint());
}

bool TCPSocketObjectAsio::MayWaitForPeer() {
    // First: what the system counts later can only have grown since.
    const uint64_t progress = GetReadProgress();
    if ((progress & 1) == 0) return false;
    uint64_t came = 0;
    {
        Locker guard(*this);
        if (!GetTcpBytesReceived(HandleLocked(), came)) return true;
    }
    return came == progress >> 1;
}

void TCPAcceptorObjectAsio::Open() {
    {
        Locker guard(*this);
        GetAcceptor().open(GetEndpoint().protocol());
    }
    QUILLET_LOG(GetIoLogger(), Verbose, "set_option; %1, 'reuse_address'",
                static_cast<const Object*>(this));
    {
        Locker guard(*this);
        GetAcceptor().set_option(tcp::acceptor::reuse_address(true));
    }
    QUILLET_LOG(GetIoLogger(), Verbose, "set_option; %1, 'no_delay'",
                static_cast<const Object*>(this));
    {
        Locker guard(*this);
        GetAcceptor().set_option(tcp::no_delay(true));
    }
    // Every accepted socket has it from birth: a peer's urgent byte stays in
    // the stream where a read returns it, rather than being counted as
    // received and never read, which would pass the connection off as one
    // whose bytes the server has yet to take (MayWaitForPeer).
    QUILLET_LOG(GetIoLogger(), Verbose, "set_option; %1, 'out_of_band_inline'",
                static_cast<const Object*>(this));
    {
        Locker guard(*this);
        GetAcceptor().set_option(tcp::acceptor::out_of_band_inline(true));
    }
    if (!GetEndpoint().address().is_v6()) return;

    QUILLET_LOG(GetIoLogger(), Verbose, "set_option 'v6_only'; %1",
                static_cast<const Object*>(this));
    boost::system::error_code error;
    {
        Locker guard(*this);
        GetAcceptor().set_option(boost::asio::ip::v6_only(true), error);
    }
    if (!error) return;
    QUILLET_LOG(GetIoConnectionLogger(), Info,
                "Failed to set_option 'v6_only'; %1, e: %2",
                static_cast<const Object*>(this), error);
    if (error.value() == ENOPROTOOPT) return;
    // Without the option an IPv6 listener would also take IPv4 connections,
    // which a separate IPv4 listener serves; that only matters where IPv4
    // exists at all.
    boost::system::error_code probe;
    {
        Locker guard(*this);
        tcp::socket scratch(GetAcceptor().get_executor());
        scratch.open(tcp::v4(), probe);
    }
    if (probe) {
        QUILLET_LOG(GetIoConnectionLogger(), Info,
                    "Failed to open IPv4 socket as a test; %1, e: %2",
                    static_cast<const Object*>(this), probe);
        return;
    }
    throw boost::system::system_error(error, "set_option");
}

void TCPAcceptorObjectAsio::GetBindingInfo(Ref<BindingInfo>& out) {
    // Once bound, the acceptor's own address: a configured port 0 becomes
    // the port the system chose.
    boost::system::error_code error;
    tcp::endpoint bound;
    {
        Locker guard(*this);
        if (GetAcceptor().is_open()) bound = GetAcceptor().local_endpoint(error);
    }
    if (error || bound.port() == 0) bound = GetEndpoint();
    out = new TCPBindingInfoAsio(bound);
}

}  // namespace Quillet::System
