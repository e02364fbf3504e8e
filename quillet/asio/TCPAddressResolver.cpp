/*
 * Turns a host and port into TCP endpoints and hands them out one at a time as connecting sockets
 * or listening acceptors. A caller resolves first, blocking or through a handler, then asks for
 * the next object until it gets false. The general resolver walks a vector by index under its
 * lock; the localhost one empties a sorted set that no lock guards, so its calls must not overlap.
 */
#include "quillet/asio/TCPAddressResolver.h"

#include <algorithm>
#include <string>

#include "quillet/asio/IoLog.h"
#include "quillet/asio/TCPObjects.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"

namespace Quillet::System {

using boost::asio::ip::tcp;
using Service::Level::Warning;

namespace {

// A null service falls back to the one GetCurrentIoService finds. The constructors call this in
// their first initialiser, because _resolver is then built on that service's context.
Ref<IoService> TakeService(IoService* service) {
    Ref<IoService> out(service);
    if (!out) GetCurrentIoService(out);
    return out;
}

tcp::endpoint LocalEndpointOf(BindingInfo* bindAddress) {
    if (!bindAddress) return tcp::endpoint();
    return CheckedCast<TCPBindingInfoAsio>(bindAddress)->GetEndpoint();
}

std::string NextText(const tcp::endpoint* next) {
    if (!next) return "(null)";
    Ref<TCPBindingInfoAsio> info(new TCPBindingInfoAsio(*next));
    return info->ToString();
}

int32_t RankOf(const tcp::endpoint& endpoint) {
    return endpoint.address().is_v6() ? 10 : 1;
}

void MakeAcceptor(IoService* service, const tcp::endpoint& endpoint,
                  Ref<SocketAcceptorObject>& out, SocketFactory& factory, int32_t& rank) {
    out = new TCPAcceptorObjectAsio(service->GetIoContext(), endpoint);
    tcp protocol = endpoint.protocol();
    Ref<IoService> held(service);
    // The factory can outlive the resolver, so it holds its own reference to the service whose
    // context it uses. The copied protocol gives accepted sockets the listener's address family.
    factory = [held, protocol](Ref<StreamSocketObject>& socket) {
        socket = new TCPSocketObjectAsio(held->GetIoContext(), protocol);
    };
    rank = RankOf(endpoint);
}

}  // namespace

// ---- TCPAddressResolver -------------------------------------------------------

TCPAddressResolver::TCPAddressResolver(const std::string& host, int32_t port,
                                       bool passive, IoService* service)
    : _ioService(TakeService(service)),
      _resolver(_ioService->GetIoContext()),
      _host(host),
      _service(std::to_string(port)),
      _flags(passive ? tcp::resolver::passive | tcp::resolver::numeric_service
                     : tcp::resolver::flags()) {}

void TCPAddressResolver::CheckDuration(int64_t start, bool async) const {
    int64_t elapsed = GetMonotonicTimeUs() - start;
    // Both values are in microseconds: exactly 1000000 stays silent, while 1500000 logs 1500 msec.
    if (elapsed > 1000000) {
        QUILLET_LOG(GetIoConnectionLogger(), Warning,
                    "Address resolution took too long; %1, async: %2, duration: %3msec",
                    static_cast<const Object*>(this), async,
                    static_cast<int64_t>(elapsed / 1000));
    }
}

// Replaces the list and rewinds the index in one locked step, so a reader never pairs a new list
// with an old position.
void TCPAddressResolver::Store(const tcp::resolver::results_type& results) {
    Locker guard(*this);
    _endpoints.clear();
    for (const auto& entry : results) _endpoints.push_back(entry.endpoint());
    _next = 0;
}

void TCPAddressResolver::Resolve() {
    int64_t start = GetMonotonicTimeUs();
    tcp::resolver::results_type results;
    try {
        // Runs without the lock, so a slow lookup doesn't hold up ToString or the GetNext calls.
        // If it throws, Store is not reached and endpoints of an earlier lookup stay.
        results = _resolver.resolve(_host, _service, _flags);
    } catch (const boost::system::system_error& e) {
        QUILLET_LOG(GetIoConnectionLogger(), Warning,
                    "Failed to resolve address; %1, e: %2, async: %3, duration: %4msec",
                    static_cast<const Object*>(this), e.code(), false,
                    static_cast<int64_t>((GetMonotonicTimeUs() - start) / 1000));
        throw;
    }
    Store(results);
    CheckDuration(start, false);
}

void TCPAddressResolver::AsyncResolve(ErrorHandler handler) {
    Locker guard(*this);
    int64_t start = GetMonotonicTimeUs();
    // Emptied before the lookup starts: until it completes, the GetNext calls return false instead
    // of serving old endpoints.
    _endpoints.clear();
    _next = 0;
    // This reference travels through both lambdas and keeps the resolver alive until the handler
    // has run.
    Ref<TCPAddressResolver> self(this);
    _resolver.async_resolve(
        _host, _service, _flags,
        [self, handler = std::move(handler), start](
            const boost::system::error_code& error, tcp::resolver::results_type results) {
            self->_ioService->Complete([self, handler, start, error, results] {
                if (!error) {
                    self->CheckDuration(start, true);
                } else {
                    QUILLET_LOG(
                        GetIoConnectionLogger(), Warning,
                        "Failed to resolve address; %1, e: %2, async: %3, duration: "
                        "%4msec",
                        static_cast<const Object*>(self.GetPtr()), error, true,
                        static_cast<int64_t>((GetMonotonicTimeUs() - start) / 1000));
                }
                // Stored before the handler runs, so the handler can ask for the first socket or
                // acceptor at once. An error stores an empty list.
                self->Store(error ? tcp::resolver::results_type() : results);
                handler(error);
            });
        });
}

void TCPAddressResolver::Cancel() {
    // A lookup still pending ends with operation_aborted and takes the failure path of
    // AsyncResolve, handler included.
    _resolver.cancel();
}

bool TCPAddressResolver::GetNextSocket(BindingInfo* bindAddress,
                                       Ref<StreamSocketObject>& out) {
    Locker guard(*this);
    if (_next >= _endpoints.size()) return false;
    tcp::endpoint local = LocalEndpointOf(bindAddress);
    out = new TCPSocketObjectAsio(_ioService->GetIoContext(), local, _endpoints[_next]);
    // Advanced last: a bindAddress of the wrong type throws above and leaves the endpoint for
    // another call.
    ++_next;
    return true;
}

bool TCPAddressResolver::GetNextAcceptor(Ref<SocketAcceptorObject>& out,
                                         SocketFactory& factory, int32_t& rank) {
    Locker guard(*this);
    if (_next >= _endpoints.size()) return false;
    MakeAcceptor(_ioService.GetPtr(), _endpoints[_next], out, factory, rank);
    ++_next;
    return true;
}

std::string TCPAddressResolver::ToString() const {
    auto* self = const_cast<TCPAddressResolver*>(this);
    std::string next;
    {
        Locker guard(*self);
        next = NextText(_next < _endpoints.size() ? &_endpoints[_next] : nullptr);
    }
    return FormatString("<resolver p:0x%1, '%2:%3', next:%4>",
                        static_cast<const void*>(dynamic_cast<const void*>(this)), _host,
                        _service, next);
}

// ---- LocalhostTcpAddressResolver ----------------------------------------------

bool LocalhostTcpAddressResolver::EndpointOrder::operator()(
    const tcp::endpoint& a, const tcp::endpoint& b) const {
    const auto& x = a.address();
    const auto& y = b.address();
    if (x.is_v4() != y.is_v4()) return x.is_v4();
    if (x.is_v4()) {
        uint32_t p = x.to_v4().to_uint(), q = y.to_v4().to_uint();
        if (p != q) return p < q;
    } else {
        auto p = x.to_v6(), q = y.to_v6();
        auto pb = p.to_bytes(), qb = q.to_bytes();
        if (pb != qb) return pb < qb;
        if (p.scope_id() != q.scope_id()) return p.scope_id() < q.scope_id();
    }
    // Endpoints that match in port too count as duplicates, and the set keeps one of them.
    return a.port() < b.port();
}

LocalhostTcpAddressResolver::LocalhostTcpAddressResolver(int32_t port, IoService* service)
    : _ioService(TakeService(service)), _service(std::to_string(port)) {}

void LocalhostTcpAddressResolver::Resolve() {
    const struct {
        tcp protocol;
        const char* name;
    } families[] = {{tcp::v4(), "IPv4"}, {tcp::v6(), "IPv6"}};
    for (const auto& family : families) {
        tcp::resolver resolver(_ioService->GetIoContext());
        boost::system::error_code error;
        // Each family has its own lookup through the error_code overload, so a host without IPv6
        // still gets its IPv4 endpoints.
        auto results = resolver.resolve(family.protocol, "localhost", _service,
                                        tcp::resolver::passive, error);
        if (error) {
            QUILLET_LOG(GetIoConnectionLogger(), Warning,
                        "Failed to resolve localhost IP address;  %1(%2), e: %3",
                        "localhost", family.name, error);
            continue;
        }
        for (const auto& entry : results) {
            std::string address = entry.endpoint().address().to_string();
            if (address == "::1" || address.rfind("127.", 0) == 0) {
                _endpoints.insert(entry.endpoint());
            } else {
                QUILLET_LOG(GetIoConnectionLogger(), Warning,
                            "Skip non-loopback interface address; %1, address: '%2'",
                            static_cast<const Object*>(this), address);
            }
        }
    }
}

void LocalhostTcpAddressResolver::AsyncResolve(ErrorHandler handler) {
    Ref<LocalhostTcpAddressResolver> self(this);
    // The blocking lookup runs as a task of the service. The handler gets a success code even when
    // both families failed; GetNext calls then return false.
    _ioService->Post([self, handler = std::move(handler)] {
        self->Resolve();
        handler(boost::system::error_code());
    });
}

bool LocalhostTcpAddressResolver::GetNextSocket(BindingInfo* bindAddress,
                                                Ref<StreamSocketObject>& out) {
    if (_endpoints.empty()) return false;
    tcp::endpoint local = LocalEndpointOf(bindAddress);
    out = new TCPSocketObjectAsio(_ioService->GetIoContext(), local, *_endpoints.begin());
    // Erased only after the socket is built from it. The first element is the smallest in
    // EndpointOrder, so IPv4 goes first.
    _endpoints.erase(_endpoints.begin());
    return true;
}

bool LocalhostTcpAddressResolver::GetNextAcceptor(Ref<SocketAcceptorObject>& out,
                                                  SocketFactory& factory, int32_t& rank) {
    if (_endpoints.empty()) return false;
    MakeAcceptor(_ioService.GetPtr(), *_endpoints.begin(), out, factory, rank);
    // MakeAcceptor takes a reference into the set, so the element has to live until it returns.
    _endpoints.erase(_endpoints.begin());
    return true;
}

std::string LocalhostTcpAddressResolver::ToString() const {
    return FormatString("<resolver p:0x%1, '%2:%3', next:%4>",
                        static_cast<const void*>(dynamic_cast<const void*>(this)),
                        "localhost", _service,
                        NextText(_endpoints.empty() ? nullptr : &*_endpoints.begin()));
}

}  // namespace Quillet::System
