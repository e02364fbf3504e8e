/*
 * Opens and accepts the message layer's TCP connections, over TLS when Init was told so, and
 * chooses the NIC and source address they leave from. An outgoing connect goes through
 * CreateConnection, AsyncRetry and AsyncConnectComplete, then with TLS through the handshake
 * queue, and ends in ConnectDone. An incoming one is admitted to a bounded record of connections
 * without a first message, handshaken if TLS is on, and handed to the accept callback, while a
 * timer closes those that wait too long. Both sides read one process-wide TransportState, so Init,
 * then Start, must come before Bind or Connect. The last part turns numeric host addresses into
 * socket addresses.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/transport/MsgConnectionImpl.h"
#include "brix/qel/transport/MsgLibInternal.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxConfig.h"
#include "quillet/asio/TCPObjects.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/ssl/SSLStream.h"
#include "quillet/ssl/SSLVerifyException.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/StringUtil.h"
#include "quillet/system/SystemFactory.h"

namespace MsgLib {

using Quillet::Ref;
using Quillet::System::Stream;
namespace Level = Quillet::Service::Level;

namespace {

// The hypervisor's socket options: 4117 binds a socket to a kernel NIC by
// name (SO_BINDTODEVICE is Linux's equivalent); 4125 on a listening socket
// has no Linux counterpart and is not set.
constexpr size_t kMaxNicName = 16;

// The settings shared by connects and accepts. The lists, the limits and the queue pointer are
// read as copies taken under bindLock, so a change reaches later connects and later Bind calls,
// not work that already holds its copy.
struct TransportState {
    Quillet::Service::Logger* logger = nullptr;
    bool useSSL = false;
    Ref<Brix::WorkQueue> handshakeQueue;
    // Not recursive: the getters below take it themselves, so none of them may be called by code
    // that already holds it.
    std::mutex bindLock;
    std::vector<std::string> bindList;
    std::vector<std::string> sourceAddresses;
    PendingAccepts::Limits acceptLimits = PendingAccepts::kDefaultLimits;
};

// Allocated once and never deleted, so threads still running while the process exits don't find it
// destroyed. The static's initialisation is thread-safe in C++, so the first call may come from
// any thread.
TransportState& State() {
    static TransportState* state = new TransportState;
    return *state;
}

// Null until Init has run with TLS on. The Ref returned keeps the queue alive after the lock is
// dropped.
Ref<Brix::WorkQueue> GetHandshakeQueue() {
    std::lock_guard<std::mutex> guard(State().bindLock);
    return State().handshakeQueue;
}

// Tells whether a bind list entry can be tried: a 16-character name passes, a 17-character one
// doesn't. Empty names do occur, since Split keeps the gap in a text such as "a,,b"; AsyncRetry
// passes over them.
bool UsableNic(const std::string& nic) { return !nic.empty() && nic.size() <= kMaxNicName; }

// Binds the socket to the NIC before it connects; the destination decides
// how. Returns what setsockopt returned, -1 for a host that is no address.
int32_t BindSocketToNic(int32_t fd, const std::string& host, const std::string& nic) {
    in6_addr v6;
    in_addr v4;
    // The host must be a numeric address, because its family picks the socket option. A host name
    // fails both inet_pton calls and ends in -1, even if it would resolve.
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        ifreq request{};
        // The request is zeroed and at least its last byte is left alone, so the name stays
        // terminated for the ioctl, which turns it into the interface index.
        std::memcpy(request.ifr_name, nic.data(), std::min(nic.size(), sizeof request.ifr_name - 1));
        if (::ioctl(fd, SIOCGIFINDEX, &request) < 0)
            return -1;
        in6_pktinfo info{};
        // The address in the structure stays all zero, which fixes the outgoing interface but
        // leaves the choice of source address open.
        info.ipi6_ifindex = static_cast<unsigned>(request.ifr_ifindex);
        return ::setsockopt(fd, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    }
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, nic.c_str(),
                            static_cast<socklen_t>(nic.size() + 1));
    return -1;
}

// A socket address of family from an address's bytes (AddressBytes); an
// IPv4 address goes to an IPv6 socket mapped.
bool SocketAddressOf(const std::string& bytes, int family, sockaddr_storage& out,
                     socklen_t& length) {
    // Zeroing the structure also leaves the port at 0, so a bind with it lets the kernel choose
    // the port. A caller that connects has to set the port itself.
    out = {};
    if (family == AF_INET && bytes.size() == 4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
        v4->sin_family = AF_INET;
        std::memcpy(&v4->sin_addr, bytes.data(), 4);
        length = sizeof *v4;
        return true;
    }
    // An IPv4 socket can't carry a 16-byte address, and an empty string, which AddressBytes gives
    // for text that is no address, matches neither size. Both end here, with length not set.
    if (family != AF_INET6 || (bytes.size() != 4 && bytes.size() != 16))
        return false;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    v6->sin6_family = AF_INET6;
    if (bytes.size() == 4) {
        v6->sin6_addr.s6_addr[10] = v6->sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&v6->sin6_addr.s6_addr[12], bytes.data(), 4);
    } else {
        std::memcpy(&v6->sin6_addr, bytes.data(), 16);
    }
    length = sizeof *v6;
    return true;
}

// Gives the numeric text without port or scope, or "" when inet_ntop can't format the family. An
// IPv4-mapped address is printed in its IPv6 form; AddressBytes reduces it again when it is
// compared.
std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = address.ss_family == AF_INET
                          ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr)
                          : &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (!::inet_ntop(address.ss_family, raw, text, sizeof text))
        return "";
    return text;
}

// The source the kernel picks for a connection to host: a UDP socket's
// connect only chooses the route, it sends nothing.
std::string KernelSourceFor(const std::string& host) {
    const std::string bytes = AddressBytes(host);
    const int family = bytes.size() == 4 ? AF_INET : AF_INET6;
    sockaddr_storage to;
    socklen_t length;
    // An unreadable host has empty bytes and gives "". Callers take that as "source unknown", not
    // as an error.
    if (bytes.empty() || !SocketAddressOf(bytes, family, to, length))
        return "";
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(9);  // same offset in both
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    std::string source;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
        source = AddressText(local);
    ::close(fd);
    return source;
}

// Joins for log messages, so an empty list gives an empty text.
std::string Joined(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts)
        joined += (joined.empty() ? "" : ", ") + part;
    return joined;
}

// Binds the connecting socket to one of this host's listed addresses when
// the kernel would pick another; a socket none of them binds connects as it
// is. Never fails the connect.
int32_t BindSource(int32_t fd, const std::string& host) {
    const std::vector<std::string> listed = GetSourceAddresses();
    if (listed.empty())
        return 0;
    const std::string kernel = KernelSourceFor(host);
    // Empty when host is no numeric address, when no listed address has its family, or when the
    // kernel's own choice is already listed. In each case the socket is left unbound.
    const std::vector<std::string> candidates = SourceCandidates(host, kernel, listed);
    // The family is asked of the socket and not derived from host, because an IPv6 socket may be
    // used to reach an IPv4 host. SocketAddressOf then maps the IPv4 source to fit.
    int family = 0;
    socklen_t familyLength = sizeof family;
    if (candidates.empty() ||
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &familyLength) < 0)
        return 0;
    for (const std::string& source : candidates) {
        sockaddr_storage address;
        socklen_t length;
        // A listed address that this machine doesn't have, or that doesn't fit the socket's
        // family, fails here and the next best one is tried. The first successful bind ends the
        // search, as a socket can be bound once.
        if (!SocketAddressOf(AddressBytes(source), family, address, length) ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
            continue;
        QUILLET_LOG(GetLogger(), Level::Verbose,
                    "The connection to %1 leaves from %2, an address of this host's entry, "
                    "not from %3",
                    host, source, kernel);
        return 0;
    }
    QUILLET_LOG(GetLogger(), Level::Warning,
                "No address of this host's entry (%1) can be bound for the connection to %2: "
                "it leaves from %3, which peers refuse",
                Joined(listed), host, kernel);
    return 0;
}

void NewClientSocket(Ref<Quillet::System::TCPClientSocket>& out) {
    Quillet::System::GetSystemFactory()->CreateTCPClientSocket(out);
}

// The TLS stream over a plain one, through the agent's shared contexts. The
// handshake then runs asynchronously under the stream's handshake time-out,
// so neither a queue thread nor an I/O thread waits on a slow peer.
void CreateTlsStream(Stream* plain, bool server, Ref<Quillet::Ssl::SSLStream>& out) {
    Ref<Quillet::Ssl::SSLContext> context =
        server ? KvxCommon_GetServerSslContext() : KvxCommon_GetClientSslContext();
    if (!context)
        throw Quillet::NotInitializedException("SSL context", "agent channel");
    context->CreateSSLStream(plain, out);
}

// Null when the stream has no TLS binding or the peer's side of it is missing; the cast of a null
// pointer is null too. Both handshake endings treat null as a peer that can't be identified and
// drop the connection.
Ref<Quillet::System::SSLBindingInfo> PeerBinding(Stream* stream) {
    Ref<Quillet::System::BindingInfo> local, peer;
    if (!stream->QueryBindingInfo(typeid(Quillet::System::SSLBindingInfo), local, peer))
        return nullptr;
    return Ref<Quillet::System::SSLBindingInfo>(
        dynamic_cast<Quillet::System::SSLBindingInfo*>(peer.GetPtr()));
}

// The address a connection comes from; "" when the stream has none.
std::string PeerAddressOf(Stream* stream) {
    // A failed query is no reason to refuse the connection. It is admitted with an empty source,
    // and since SourceKey makes the same key of every empty source, such connections share one
    // per-source limit.
    try {
        Ref<Quillet::System::BindingInfo> local, peer;
        if (stream->QueryBindingInfo(typeid(Quillet::System::TCPBindingInfo), local, peer) &&
            peer)
            if (auto* tcp = dynamic_cast<Quillet::System::TCPBindingInfo*>(peer.GetPtr()))
                return tcp->GetAddress();
    } catch (const Quillet::Exception&) {
    }
    return "";
}

// For connections that are being given up, where a failing close must not stop the clean-up that
// follows it.
void CloseQuietly(Stream* stream) {
    try {
        stream->Close();
    } catch (const Quillet::Exception&) {
    }
}

// The stream an accepted connection is closed through while it waits for its
// first message: the plain one, then the TLS one made over it, which takes
// the socket from it (closing the plain one then closes nothing).
class HeldStream {
  public:
    explicit HeldStream(Stream* plain) : _stream(plain) {}

    // The stream that holds the socket from now on; closed at once when the
    // wait ended in between.
    void Replace(Stream* stream) {
        {
            // Replace and Close settle under _lock which of them came first. If Close did, it has
            // closed the plain stream and set _closed, so Replace must close the new stream
            // itself; otherwise a connection that ran out of time would live on under TLS.
            std::lock_guard<std::mutex> guard(_lock);
            _stream = stream;
            if (!_closed)
                return;
        }
        CloseQuietly(stream);
    }
    void Close() {
        // The local Ref keeps the stream alive while it is closed outside the lock, even if
        // Replace puts another in its place meanwhile.
        Ref<Stream> stream;
        {
            std::lock_guard<std::mutex> guard(_lock);
            _closed = true;
            stream = _stream;
        }
        CloseQuietly(stream.GetPtr());
    }

  private:
    std::mutex _lock;
    Ref<Stream> _stream;
    bool _closed = false;
};

// As long as the HTTP server waits before it accepts again after an error.
constexpr int64_t kAcceptRetryDelayUs = 1'000'000;

// A listening socket together with the connections it has accepted but not yet heard from. Pending
// accepts, timers and handshakes each hold a Ref to it, so dropping the owner's Ref doesn't stop
// it; Close does. A connection passes through AcceptComplete, Admit, the handshake steps if TLS is
// on, and Deliver.
class AcceptorImpl final : public Acceptor {
  public:
    AcceptorImpl(const AcceptCallback& callback, Quillet::System::TCPServerSocket* socket,
                 const std::string& host, uint32_t port,
                 const PendingAccepts::Limits& limits, KvxScheduler& timers,
                 ListenerTable& listeners)
        : _timers(timers),
          _listeners(&listeners),
          _callback(callback),
          _socket(socket),
          _host(host),
          _port(port),
          _pending(std::make_shared<PendingAccepts>(limits)) {}

    // A handshake that ends later closes its connection: the owner may have
    // let go of what the callback uses.
    void Close() override {
        {
            std::unique_lock<std::mutex> guard(_callbackLock);
            _closed = true;
            // A callback may close its own acceptor, and waiting for itself would hang. With two
            // threads in the callback and one of them calling Close, _inCallback is 2 and own is
            // 1, so Close waits for the other thread and goes on when the count is 1. From outside
            // a callback it waits for 0.
            const int own = tInCallback == this ? 1 : 0;
            _callbackDone.wait(guard, [&] { return _inCallback == own; });
        }
        _socket->Close();
    }
    std::string GetHost() override { return _host; }
    uint32_t GetPort() override { return _port; }
    void SetListedSources(const std::vector<std::string>& addresses) override {
        _pending->SetListed(addresses);
    }

    void AsyncAccept() {
        // The Ref in the lambda keeps the acceptor alive until the accept completes. One call
        // takes one connection, so AcceptComplete has to call this again.
        Ref<AcceptorImpl> self(this);
        _socket->AsyncAccept(
            [self](Quillet::System::ServerSocket*, Quillet::Exception* error, Stream* stream) {
                self->AcceptComplete(error, stream);
            });
    }

  private:
    void AcceptComplete(Quillet::Exception* error, Stream* accepted) {
        if (error) {
            AcceptFailed(*error);
            return;
        }
        Ref<Stream> stream(accepted);
        // The next accept is started before this connection is looked at, so further clients need
        // not wait for its admission or delivery. If starting it fails, AcceptFailed deals with
        // the listening socket and the connection already in hand is still served.
        try {
            AsyncAccept();
        } catch (const Quillet::Exception& e) {
            AcceptFailed(e);
        }
        // From here on the pending record can close the connection at any moment through held,
        // whichever stream owns the socket by then.
        auto held = std::make_shared<HeldStream>(stream.GetPtr());
        // Admission comes before the handshake, so a peer that stalls in TLS counts against the
        // limits and the time-out just like one that connects and sends nothing.
        const uint64_t id = Admit(stream.GetPtr(), held);
        if (!id)
            return;
        if (!State().useSSL) {
            Deliver(stream.GetPtr(), nullptr, id);
            return;
        }
        Ref<AcceptorImpl> self(this);
        GetHandshakeQueue()->Enqueue(
            [self, stream, held, id] { self->ServerHandshake(stream.GetPtr(), *held, id); });
    }

    // Accepting ends on an error; one that leaves the socket usable is
    // followed by another accept after a pause (the descriptors a flood
    // holds come back once it ends), any other is the death of the
    // listening socket, which the callback learns as a call without a
    // connection.
    void AcceptFailed(const Quillet::Exception& error) {
        QUILLET_LOG(GetLogger(), Level::Warning, "Failed to accept connection: %1", error);
        // Once Close has run, an accept error is expected: no retry is started and the callback
        // isn't told.
        if (_closed)
            return;
        if (IsTransientAcceptError(error)) {
            Ref<AcceptorImpl> self(this);
            _retry = _timers.ScheduleTimer([self] { self->RetryAccept(); },
                                           kAcceptRetryDelayUs);
            return;
        }
        DeadConnectionCallback unused;
        try {
            // The scope makes Close wait for this call as well, and keeps the callback from being
            // called at all if Close got in first.
            CallbackScope scope(*this);
            if (scope.Entered())
                _callback(this, nullptr, unused);
        } catch (const std::exception& e) {
            QUILLET_LOG(GetLogger(), Level::Verbose, "Accept completion callback error %1", e);
        }
    }

    // Marks a call of the callback, which Close waits for; not entered once
    // closed.
    class CallbackScope {
      public:
        explicit CallbackScope(AcceptorImpl& acceptor) : _acceptor(acceptor) {
            // The closed check and the count change under the same lock that Close takes. So
            // either Close sees this call and waits for it, or this call sees _closed and doesn't
            // enter.
            std::lock_guard<std::mutex> guard(_acceptor._callbackLock);
            _entered = !_acceptor._closed;
            if (!_entered)
                return;
            ++_acceptor._inCallback;
            // The previous value is kept because the callback of one acceptor may lead to a
            // callback of another on the same thread; the destructor puts it back.
            _outer = tInCallback;
            tInCallback = &_acceptor;
        }
        ~CallbackScope() {
            if (!_entered)
                return;
            tInCallback = _outer;
            // Notifying under the lock means Close can't return, and the acceptor can't be let go
            // on its account, before this thread has finished with the condition variable.
            std::lock_guard<std::mutex> guard(_acceptor._callbackLock);
            --_acceptor._inCallback;
            _acceptor._callbackDone.notify_all();
        }
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;
        bool Entered() const { return _entered; }

      private:
        AcceptorImpl& _acceptor;
        bool _entered = false;
        const AcceptorImpl* _outer = nullptr;
    };

    // Runs on the timer, up to a pause after the error, so the acceptor may have been closed
    // meanwhile. A new failure goes back to AcceptFailed, which may schedule the next try: the
    // retries have no upper count.
    void RetryAccept() {
        if (_closed)
            return;
        QUILLET_LOG(GetLogger(), Level::Info, "Accepting connections on %1:%2 again", _host,
                    _port);
        try {
            AsyncAccept();
        } catch (const Quillet::Exception& e) {
            AcceptFailed(e);
        }
    }

    // The id under which the connection waits for its first message; 0
    // when it was refused and closed.
    uint64_t Admit(Stream* stream, const std::shared_ptr<HeldStream>& held) {
        const std::string source = PeerAddressOf(stream);
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> guard(_sweepLock);
            // The time is read under _sweepLock, so connections get their ids in the order of
            // their admission times. TakeExpired and NextDeadline rely on this when they look at
            // the lowest id alone.
            const int64_t now = _timers.NowUs();
            // The closing function holds the HeldStream, and so the stream, until the entry is
            // released or expires. It takes source by value because it may run long after this
            // method has returned.
            id = _pending->Admit(source, now, [held, source] {
                QUILLET_LOG(GetLogger(), Level::Verbose,
                            "Closing the connection from %1: no message in time", source);
                held->Close();
            });
            // One timer serves all waiting connections. If it is armed, it is set for an entry no
            // younger than this one, and Sweep sets the following deadline itself.
            if (id && !_sweepArmed) {
                _sweepArmed = true;
                ScheduleSweepLocked(_pending->NextDeadline().value_or(now) - now);
            }
        }
        if (id)
            return id;
        // A flood is logged by its first refusal and then every hundredth.
        if (_refused++ % 100 == 0)
            QUILLET_LOG(GetLogger(), Level::Warning,
                        "Refusing the connection from %1: %2 connections (%3 from that "
                        "address) have sent no message yet; %4 refused so far",
                        source, static_cast<uint64_t>(_pending->Count()),
                        static_cast<uint64_t>(_pending->CountFrom(source)),
                        static_cast<uint64_t>(_refused.load()));
        CloseQuietly(stream);
        return 0;
    }

    // Call with _sweepLock held, as it replaces _sweep. The delay is at least 1000 microseconds,
    // so a deadline already past, which gives a negative delay, still goes through the timer. The
    // timer holds a Ref, so connections left waiting at Close are still closed at their deadline.
    void ScheduleSweepLocked(int64_t delayUs) {
        Ref<AcceptorImpl> self(this);
        _sweep = _timers.ScheduleTimer([self] { self->Sweep(); },
                                       std::max<int64_t>(delayUs, 1000));
    }

    // Closes the connections that waited too long; runs while any wait.
    void Sweep() {
        // The closing functions are gathered under the lock and called after it is released, so a
        // slow close doesn't hold up new admissions.
        std::vector<std::function<void()>> expired;
        {
            std::lock_guard<std::mutex> guard(_sweepLock);
            const int64_t now = _timers.NowUs();
            expired = _pending->TakeExpired(now);
            // With a time-out of 5 s and connections admitted at 0 s and 2 s, the sweep at 5 s
            // takes the first and arms itself for 7 s. When nothing waits, it stays unarmed until
            // the next Admit.
            const std::optional<int64_t> next = _pending->NextDeadline();
            _sweepArmed = next.has_value();
            if (next)
                ScheduleSweepLocked(*next - now);
        }
        for (auto& close : expired)
            close();
    }

    // Runs on a handshake queue thread, which is free again as soon as the asynchronous handshake
    // has started. The result arrives in ServerHandshakeDone.
    void ServerHandshake(Stream* plain, HeldStream& held, uint64_t id) {
        Ref<Quillet::Ssl::SSLStream> tls;
        try {
            CreateTlsStream(plain, true, tls);
            // This must come before the handshake starts: the time-out has to reach the stream
            // that now owns the socket, or it couldn't end a handshake that hangs.
            held.Replace(tls.GetPtr());
            Ref<AcceptorImpl> self(this);
            tls->AsyncServerHandshake([self, tls, id](Quillet::Exception* error) {
                self->ServerHandshakeDone(tls.GetPtr(), error, id);
            });
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(GetLogger(), Level::Error,
                        "Error %1 creating ssl stream or doing handshake", e);
            CloseQuietly(plain);
            _pending->Release(id);
        }
    }

    // Ends the TLS part of an accept. Every way out that drops the connection here also releases
    // its id, which gives the place back at once and not at the deadline. On success the id stays
    // pending, because the first message is still to come.
    void ServerHandshakeDone(Quillet::Ssl::SSLStream* tls, Quillet::Exception* error,
                             uint64_t id) {
        if (error) {
            QUILLET_LOG(GetLogger(), Level::Error,
                        "Error %1 creating ssl stream or doing handshake", *error);
            CloseQuietly(tls);
            _pending->Release(id);
            return;
        }
        Ref<Quillet::System::SSLBindingInfo> binding;
        try {
            binding = PeerBinding(tls);
            if (!binding)
                QUILLET_LOG(GetLogger(), Level::Error, "No peer binding info on ssl connection");
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(GetLogger(), Level::Error,
                        "Exception getting binding info on SSL stream: %1", e);
        }
        // A peer without a certificate cannot be told from any other host.
        if (!binding) {
            QUILLET_LOG(GetLogger(), Level::Error, "No binding info - dropping the connection");
            CloseQuietly(tls);
            _pending->Release(id);
            return;
        }
        try {
            Deliver(tls, binding.GetPtr(), id);
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(GetLogger(), Level::Error, "Finish Accept failed: %1", e);
            _pending->Release(id);
        }
    }

    // Wraps the stream in a connection and offers it to the accept callback. The callback answers
    // by filling in dead: with a function set, the connection starts reading; with none, it isn't
    // read here.
    void Deliver(Stream* stream, Quillet::System::SSLBindingInfo* binding, uint64_t id) {
        Ref<MsgConnectionImpl> connection(new MsgConnectionImpl(stream, *_listeners));
        if (binding)
            connection->SetPeerBinding(binding);
        // The hook holds the record and not the acceptor, so a connection can outlive its acceptor
        // and still release its id. It is set before AsyncRead, or the first message could arrive
        // with no hook in place.
        std::shared_ptr<PendingAccepts> pending = _pending;
        connection->SetFirstMessageHook([pending, id] { pending->Release(id); });
        // Close waits until the connection is handed over and reading.
        CallbackScope scope(*this);
        if (!scope.Entered()) {
            connection->Close();
            return;
        }
        DeadConnectionCallback dead;
        try {
            _callback(this, connection.GetPtr(), dead);
        } catch (const std::exception& e) {
            QUILLET_LOG(GetLogger(), Level::Verbose, "Accept completion callback error %1", e);
            connection->Close();
            return;
        }
        if (!dead) {
            QUILLET_LOG(GetLogger(), Level::Verbose, "Null functor");
            // Not read: the callback's owner keeps it, and it waits for nothing.
            connection->SetFirstMessageHook(nullptr);
            pending->Release(id);
            return;
        }
        // Set before reading starts, so that a connection that breaks on its first read already
        // has someone to tell.
        connection->SetDeadCallback(std::move(dead));
        connection->AsyncRead();
    }

    // Held by reference, so the scheduler must outlive the acceptor and its timers.
    KvxScheduler& _timers;
    const Ref<ListenerTable> _listeners;
    const AcceptCallback _callback;
    const Ref<Quillet::System::TCPServerSocket> _socket;
    const std::string _host;
    const uint32_t _port;
    const std::shared_ptr<PendingAccepts> _pending;
    // Guards _closed against the callback's calls, counted in _inCallback.
    std::mutex _callbackLock;
    std::condition_variable _callbackDone;
    // Calls of the callback now running, on all threads. More than one is possible, as deliveries
    // of different connections can overlap.
    int _inCallback = 0;
    // The acceptor whose callback this thread is in, or null. Close compares it with itself to
    // know whether one of the running calls is its own.
    static thread_local const AcceptorImpl* tInCallback;
    // Written under _callbackLock, but atomic because AcceptFailed and RetryAccept read it without
    // that lock.
    std::atomic<bool> _closed{false};
    std::atomic<uint64_t> _refused{0};
    // Guards the sweep timer, which is armed while connections wait; taken
    // before the record's own lock.
    std::mutex _sweepLock;
    bool _sweepArmed = false;
    std::shared_ptr<KvxScheduler::Timer> _sweep;
    std::shared_ptr<KvxScheduler::Timer> _retry;
};

thread_local const AcceptorImpl* AcceptorImpl::tInCallback = nullptr;

// Lets Connect wait for an asynchronous result. It is counted by Ref because Connect may give up
// and return first; the connect callback then still signals an object that exists.
class Connector : public Quillet::ObjectImpl {
  public:
    Connector() : _lock(new KvxMutex("MsgLibConnector", 0)) {}

    void Signal(bool connected) {
        KvxMutex::Locker guard(*_lock);
        // The result is stored before _done is set and both under the lock, so a waiter that sees
        // _done also sees the right result. A signal that comes before Wait isn't lost, as Wait
        // tests _done.
        _connected = connected;
        _done = true;
        _lock->NotifyAll();
    }

    // True when connected before the time ran out.
    bool Wait(int64_t timeoutMs, KvxScheduler& timers) {
        KvxMutex::Locker guard(*_lock);
        // The scheduler takes microseconds, hence the factor: 5000 ms become 5,000,000. A failed
        // connect wakes the wait early and gives false, the same answer as a time-out.
        timers.WaitFor(*_lock, timeoutMs * 1000, [this] { return _done; });
        return _done && _connected;
    }

  private:
    Ref<KvxMutex> _lock;
    bool _connected = false;
    bool _done = false;
};

void AsyncConnectComplete(Ref<MsgConnectionImpl> connection, Stream* socket,
                          Quillet::Exception* error);

// Tries the bind list from index on, each usable NIC once, then connects
// unbound.
void AsyncRetry(const std::string& host, uint32_t port, size_t index,
                Ref<Quillet::System::TCPClientSocket> socket,
                Ref<MsgConnectionImpl> connection) {
    // The list is copied afresh for each attempt. If SetBindNics changes it between two attempts,
    // index simply goes on in the new list.
    const std::vector<std::string> nics = GetBindNics();
    while (index < nics.size()) {
        // index moves on before the attempt, so the completion below captures where to continue.
        // With the list "", "a", "b" the empty name is skipped and "a" is tried with index 2; its
        // failure resumes at "b" with index 3, and a failure there leads to the unbound connect.
        const std::string nic = nics[index++];
        if (!UsableNic(nic))
            continue;
        try {
            // The NIC comes first. If it can't be bound, that error is returned and no source
            // address is chosen; otherwise BindSource returns 0 and doesn't spoil the attempt.
            socket->SetSocketOptionHook([host, nic](int32_t fd) {
                const int32_t bound = BindSocketToNic(fd, host, nic);
                return bound < 0 ? bound : BindSource(fd, host);
            });
            QUILLET_LOG(GetLogger(), Level::Verbose, "AsyncConnect to %1:%2 from %3", host, port,
                        nic);
            socket->AsyncConnect(
                host, static_cast<int32_t>(port),
                [host, port, index, nic, connection](Quillet::System::TCPClientSocket* done,
                                                     Quillet::Exception* error) {
                    if (!error) {
                        AsyncConnectComplete(connection, done, nullptr);
                        return;
                    }
                    QUILLET_LOG(GetLogger(), Level::Verbose,
                                "Failed to connect address %1:%2 from zuk:(%3) with error: "
                                "'%4'. Will retry with next available zuknic,if any.",
                                host, port, nic, *error);
                    try {
                        // Each attempt gets a new socket, since the failed one was already bound
                        // to its NIC. It is attached to the connection at once, so the connection
                        // holds the socket now in use and not the failed one.
                        Ref<Quillet::System::TCPClientSocket> fresh;
                        NewClientSocket(fresh);
                        connection->AttachStream(fresh.GetPtr());
                        AsyncRetry(host, port, index, fresh, connection);
                    } catch (const Quillet::Exception& e) {
                        // Nobody up the stack could catch this on a completion thread, so the
                        // failure is reported as a connect result: without a socket,
                        // AsyncConnectComplete calls ConnectDone(false).
                        AsyncConnectComplete(connection, nullptr, nullptr);
                    }
                });
            return;
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(GetLogger(), Level::Error, "AsyncConnect to %1:%2 failed - %3", host,
                        port, e);
            // The attempt failed before it got under way, so no completion will follow and the
            // loop itself goes on to the next NIC, again with a new socket.
            Ref<Quillet::System::TCPClientSocket> fresh;
            NewClientSocket(fresh);
            connection->AttachStream(fresh.GetPtr());
            socket = fresh;
        }
    }
    QUILLET_LOG(GetLogger(), Level::Verbose, "AsyncConnect to %1:%2 without binding to a zuknic.",
                host, port);
    try {
        socket->SetSocketOptionHook([host](int32_t fd) { return BindSource(fd, host); });
        socket->AsyncConnect(host, static_cast<int32_t>(port),
                             [connection](Quillet::System::TCPClientSocket* done,
                                          Quillet::Exception* error) {
                                 AsyncConnectComplete(connection, done, error);
                             });
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(GetLogger(), Level::Error, "AsyncConnect issue to %1:%2 failed - %3", host,
                    port, e);
        // On the first pass this reaches the caller of CreateConnection. On a retry it reaches the
        // catch in the completion above, which turns it into a failed connect.
        throw;
    }
}

void ClientHandshakeDone(Ref<MsgConnectionImpl> connection, Quillet::Ssl::SSLStream* tls,
                         Quillet::Exception* error) {
    bool connected = false;
    try {
        // Throwing the error again lets the catch clauses sort it by type, so a refused
        // certificate is told apart from a broken connection.
        if (error)
            error->Throw();
        Ref<Quillet::System::SSLBindingInfo> binding = PeerBinding(tls);
        if (!binding) {
            QUILLET_LOG(GetLogger(), Level::Error, "No binding info - dropping the connection");
            tls->Close();
        } else {
            // The peer's identity and the TLS stream are in place before ConnectDone, whose
            // callback may use the connection straight away.
            connection->SetPeerBinding(binding.GetPtr());
            connection->AttachStream(tls);
            connected = true;
        }
    } catch (const Quillet::Ssl::SSLVerifyException& e) {
        QUILLET_LOG(GetLogger(), Level::Error, "Error %1 on handshake", e);
        // Noted before ConnectDone below, so that whoever learns of the failure can already see
        // that the credentials were the reason.
        connection->SetCredentialsRefused();
        tls->Close();
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(GetLogger(), Level::Error, "Error %1 on handshake", e);
        tls->Close();
    }
    connection->ConnectDone(connected);
}

// Runs on a handshake queue thread. It has no caller to throw to, so a failure to start the
// handshake closes the socket and is reported through ConnectDone.
void ClientHandshake(Ref<MsgConnectionImpl> connection, Ref<Stream> socket) {
    Ref<Quillet::Ssl::SSLStream> tls;
    try {
        CreateTlsStream(socket.GetPtr(), false, tls);
        // The expected server: the connection's name and certificate thumbprint.
        tls->AsyncClientHandshake(connection->GetName(), connection->GetThumbprint(),
                                  [connection, tls](Quillet::Exception* error) {
                                      ClientHandshakeDone(connection, tls.GetPtr(), error);
                                  });
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(GetLogger(), Level::Error, "Error %1 on handshake", e);
        socket->Close();
        connection->ConnectDone(false);
    }
}

// The common end of bound and unbound connects. Without TLS the connection is ready here; with it,
// ConnectDone waits for the handshake. A null socket counts as a failure even when there is no
// error object.
void AsyncConnectComplete(Ref<MsgConnectionImpl> connection, Stream* socket,
                          Quillet::Exception* error) {
    if (error || !socket) {
        connection->ConnectDone(false);
        return;
    }
    if (!State().useSSL) {
        connection->AttachStream(socket);
        connection->ConnectDone(true);
        return;
    }
    // socket is a bare pointer from the completion, so a Ref is needed to keep it until the queued
    // handshake runs.
    Ref<Stream> plain(socket);
    GetHandshakeQueue()->Enqueue([connection, plain] { ClientHandshake(connection, plain); });
}

// Cuts at commas and neither trims spaces nor drops empty parts: "a,,b" gives "a", "" and "b". An
// empty text gives no parts at all, which means connecting without a NIC.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    if (text.empty())
        return parts;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return parts;
}

}  // namespace

// Made on first use, so anything here can log before Init has run. It takes no lock of this file
// and may therefore be called with bindLock held.
Quillet::Service::Logger* GetLogger() {
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "Message");
        return made;
    }();
    return logger;
}

// Brings an address to one comparable form: 4 bytes for IPv4, 16 for IPv6, none for text that is
// no address. A scope is cut off first, so "fe80::1%eth0" equals "fe80::1". Limits, listed sources
// and source ranking all compare these bytes and never the text, since one address can be written
// in several ways.
std::string AddressBytes(std::string text) {
    const size_t scope = text.find('%');
    if (scope != std::string::npos)
        text.resize(scope);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char*>(bytes), 4);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1)
        return std::string();
    // An IPv6 socket reports an IPv4 peer as ::ffff:10.0.0.5. Reduced to its last 4 bytes, it
    // matches a list that says 10.0.0.5.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0)
        return std::string(reinterpret_cast<char*>(bytes) + 12, 4);
    return std::string(reinterpret_cast<char*>(bytes), 16);
}

// Bind copies the limits into each new acceptor, so a change here leaves existing acceptors as
// they are.
void SetPendingAcceptLimits(const PendingAccepts::Limits& limits) {
    std::lock_guard<std::mutex> guard(State().bindLock);
    State().acceptLimits = limits;
}

// Decides between a retry and giving up the listening socket. An error without a system error
// number, or with one not named below, counts as lasting.
bool IsTransientAcceptError(const std::exception& error) {
    const auto* system = dynamic_cast<const Quillet::SystemException*>(&error);
    if (!system)
        return false;
    switch (system->GetErrorNumber()) {
        // Out of descriptors, buffers or memory.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        // The connection went away or failed before it was taken; accept(2)
        // asks for these to be retried.
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EINTR:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

// Text that is no address is left out. Connections already waiting keep the standing they were
// admitted with, so the count of outsiders still adds up when they leave.
void PendingAccepts::SetListed(const std::vector<std::string>& addresses) {
    std::set<std::string> listed;
    for (const std::string& address : addresses) {
        std::string bytes = AddressBytes(address);
        if (!bytes.empty())
            listed.insert(std::move(bytes));
    }
    std::lock_guard<std::mutex> guard(_lock);
    _listed = std::move(listed);
}

// Returns the new id, or 0 when a limit is reached, in which case close is neither kept nor
// called. Listed sources are exempt from the total but not from the per-source limit: with a total
// of 2 and two outsiders waiting, a third outsider is refused while a listed address still gets
// in.
uint64_t PendingAccepts::Admit(const std::string& source, int64_t nowUs,
                               std::function<void()> close) {
    const std::string key = SourceKey(source);
    std::lock_guard<std::mutex> guard(_lock);
    const bool listed = _listed.count(key) != 0;
    // The lookup creates a zero count for a new source. A refusal has to take it out again, or a
    // flood from many addresses would grow the map without one connection being admitted.
    size_t& fromSource = _perSource[key];
    if ((!listed && _outsiders >= _limits.total) || fromSource >= _limits.perSource) {
        if (fromSource == 0)
            _perSource.erase(key);
        return 0;
    }
    ++fromSource;
    if (!listed)
        ++_outsiders;
    const uint64_t id = _nextId++;
    // Whether the source was listed is stored with the entry, because EraseLocked must undo
    // exactly what was counted here even if the list has changed since.
    _entries.emplace(id, Entry{key, listed, nowUs, std::move(close)});
    return id;
}

// The prefix keeps plain text apart from address bytes, which could otherwise happen to be equal.
std::string PendingAccepts::SourceKey(const std::string& source) {
    std::string bytes = AddressBytes(source);
    return bytes.empty() ? "text:" + source : bytes;
}

// The one place where an entry leaves, so the three records stay in step. Call with _lock held. A
// source whose count falls to 0 is removed, which keeps the map no larger than the number of
// waiting connections.
void PendingAccepts::EraseLocked(std::map<uint64_t, Entry>::iterator at) {
    auto source = _perSource.find(at->second.source);
    if (source != _perSource.end() && --source->second == 0)
        _perSource.erase(source);
    if (!at->second.listed)
        --_outsiders;
    _entries.erase(at);
}

// An unknown id is ignored. The first message and the time-out can race for the same entry, and
// the counts may go down just once.
void PendingAccepts::Release(uint64_t id) {
    std::lock_guard<std::mutex> guard(_lock);
    auto found = _entries.find(id);
    if (found != _entries.end())
        EraseLocked(found);
}

std::vector<std::function<void()>> PendingAccepts::TakeExpired(int64_t nowUs) {
    std::vector<std::function<void()>> expired;
    std::lock_guard<std::mutex> guard(_lock);
    // Ids rise with admission time, so the oldest entry is first and the loop can stop at the
    // first one still in time. An entry admitted at 1,000,000 with a time-out of 5,000,000 is
    // taken at exactly 6,000,000, the moment NextDeadline names, so a sweep that is on time finds
    // it.
    while (!_entries.empty() &&
           nowUs - _entries.begin()->second.admittedUs >= _limits.timeoutUs) {
        // The function is moved out before the entry is erased, and the caller runs it after this
        // lock is released.
        expired.push_back(std::move(_entries.begin()->second.close));
        EraseLocked(_entries.begin());
    }
    return expired;
}

// The deadline of the oldest waiting connection, or nothing when none waits, which tells the sweep
// to stop.
std::optional<int64_t> PendingAccepts::NextDeadline() {
    std::lock_guard<std::mutex> guard(_lock);
    if (_entries.empty())
        return std::nullopt;
    return _entries.begin()->second.admittedUs + _limits.timeoutUs;
}

size_t PendingAccepts::Count() {
    std::lock_guard<std::mutex> guard(_lock);
    return _entries.size();
}

size_t PendingAccepts::CountFrom(const std::string& source) {
    std::lock_guard<std::mutex> guard(_lock);
    // Uses find and not the index operator, so that asking about an unknown source doesn't create
    // a count for it.
    auto found = _perSource.find(SourceKey(source));
    return found == _perSource.end() ? 0 : found->second;
}

// Takes the settings and creates the handshake queue; the queue is started by Start. Without TLS
// the queue stays null, which is why other code tests useSSL before using it.
void Init(bool useSSL) {
    GetLogger();
    TransportState& state = State();
    Ref<Brix::WorkQueue> queue;
    if (useSSL) {
        const int64_t threads = KvxConfig::GetLong(3, "qel.sslHandshakeThreads");
        // A configured 0 or negative number still gives one thread, as handshakes would otherwise
        // have nobody to start them.
        queue = new Brix::WorkQueue("SSLHandshake", static_cast<int32_t>(std::max<int64_t>(1, threads)));
    }
    std::string bindText;
    KvxConfig::GetString(bindText, "", "qel.bindToZuknic");
    std::lock_guard<std::mutex> guard(state.bindLock);
    state.useSSL = useSSL;
    state.handshakeQueue = queue;
    state.bindList = Split(bindText);
}

// Does nothing without TLS. With it, this has to follow Init, which creates the queue.
void Start() {
    Ref<Brix::WorkQueue> queue = GetHandshakeQueue();
    if (State().useSSL && queue)
        queue->Start(true);
}

bool IsSslEnabled() { return State().useSSL; }

void Dump(Quillet::Writer& writer, const std::string& prefix) {
    Quillet::Print(writer, "%1MsgLib:\n", prefix);
    Quillet::Print(writer, "%1useSSL=%2\n", prefix, State().useSSL ? "true" : "false");
    Ref<Brix::WorkQueue> queue = GetHandshakeQueue();
    if (State().useSSL && queue)
        Brix::WorkQueue::Dump(queue.GetPtr(), &writer, static_cast<int>(prefix.size()) + 2);
}

// Replaces the list for connects that start later or move on to their next NIC. Sockets already
// bound aren't touched.
void SetBindNics(const std::vector<std::string>& nics) {
    TransportState& state = State();
    QUILLET_LOG(GetLogger(), Level::Verbose, "Setting local Dralo zuknics to size:%1",
                static_cast<uint64_t>(nics.size()));
    std::lock_guard<std::mutex> guard(state.bindLock);
    // Any change is taken, a list of the same length with other names too.
    if (nics == state.bindList)
        return;
    QUILLET_LOG(GetLogger(), Level::Verbose, "Existing Dralo zuknic(s) of size:%1 are cleared.",
                static_cast<uint64_t>(state.bindList.size()));
    state.bindList.clear();
    for (const std::string& nic : nics) {
        QUILLET_LOG(GetLogger(), Level::Verbose, "Adding Dralo zuk:%1 for bind.", nic);
        state.bindList.push_back(nic);
    }
}

// Returns a copy, so callers can go through it without holding the lock while they connect.
std::vector<std::string> GetBindNics() {
    std::lock_guard<std::mutex> guard(State().bindLock);
    return State().bindList;
}

// The addresses are stored as given. Text that is no address does no harm, as SourceCandidates
// passes over it when it compares sizes.
void SetSourceAddresses(const std::vector<std::string>& addresses) {
    std::lock_guard<std::mutex> guard(State().bindLock);
    State().sourceAddresses = addresses;
}

std::vector<std::string> GetSourceAddresses() {
    std::lock_guard<std::mutex> guard(State().bindLock);
    return State().sourceAddresses;
}

std::vector<std::string> SourceCandidates(const std::string& destination,
                                          const std::string& kernelSource,
                                          const std::vector<std::string>& listed) {
    const std::string to = AddressBytes(destination), kernel = AddressBytes(kernelSource);
    if (to.empty())
        return {};
    // Counts the leading bits an address has in common with the destination. It indexes both by
    // the destination's length, so it may be called just for addresses of the same size, which the
    // loop below makes sure of.
    auto shared = [&to](const std::string& bytes) {
        size_t bits = 0;
        for (size_t i = 0; i < to.size(); ++i) {
            const unsigned differ = static_cast<unsigned char>(to[i] ^ bytes[i]);
            if (differ == 0) {
                bits += 8;
                continue;
            }
            // differ isn't 0 here, so the mask meets a set bit before it runs out. For 2 and 9 the
            // difference is 0x0b, whose first set bit comes after four equal ones.
            for (unsigned mask = 0x80; !(differ & mask); mask >>= 1)
                ++bits;
            break;
        }
        return bits;
    };
    std::vector<std::pair<size_t, std::string>> ranked;
    for (const std::string& address : listed) {
        const std::string bytes = AddressBytes(address);
        if (bytes.size() != to.size())
            continue;
        // The kernel would already leave from a listed address, so no bind is needed, even if
        // another listed address shares more bits.
        if (!kernel.empty() && bytes == kernel)
            return {};
        ranked.emplace_back(shared(bytes), address);
    }
    // Stable, so addresses with equally long prefixes keep the order of the list.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> candidates;
    for (auto& [bits, address] : ranked)
        candidates.push_back(std::move(address));
    return candidates;
}

// Names the listed address that a connection to destination should be bound to. It gives "" when
// the list is empty, when the kernel's choice is already listed, or when this host can bind none
// of the candidates.
std::string SourceFor(const std::string& destination, const std::vector<std::string>& listed) {
    if (listed.empty())
        return "";
    for (const std::string& source :
         SourceCandidates(destination, KernelSourceFor(destination), listed)) {
        const std::string bytes = AddressBytes(source);
        // The probe socket is made in the address's own family, so no mapping is needed here,
        // unlike in BindSource, where the socket already exists.
        const int family = bytes.size() == 4 ? AF_INET : AF_INET6;
        sockaddr_storage address;
        socklen_t length;
        if (!SocketAddressOf(bytes, family, address, length))
            continue;
        // An address this host has is one a socket binds to.
        const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool own = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
        if (fd >= 0)
            ::close(fd);
        if (own)
            return source;
    }
    return "";
}

// Sets the listener of a message type, replacing an earlier one. An empty function clears the
// entry, and Get then returns null. A type at or above the limit throws before anything is
// changed.
void ListenerTable::Register(uint32_t type, const MsgListener& listener) {
    if (type >= kMsgTypeLimit) {
        QUILLET_LOG(GetLogger(), Level::Error,
                    "RegisterMsgTypeListener: Msg type too large (%1 >= %2)", type,
                    kMsgTypeLimit);
        throw Quillet::InvalidArgumentException();
    }
    // Declared before the guard and therefore destroyed after it. Following the swap it holds the
    // old listener, whose destructor then runs outside the lock and may itself use the table.
    std::shared_ptr<const MsgListener> entry;
    if (listener) entry = std::make_shared<const MsgListener>(listener);
    std::lock_guard<std::mutex> guard(_lock);
    _listeners[type].swap(entry);
    // The replaced function goes with the last dispatch that holds it.
}

// The shared pointer lets a dispatch call the listener without the lock, even while Register
// replaces it. The type is used as an index directly, so it must be below kMsgTypeLimit.
std::shared_ptr<const MsgListener> ListenerTable::Get(uint32_t type) const {
    std::lock_guard<std::mutex> guard(_lock);
    return _listeners[type];
}

void RegisterMsgTypeListener(uint32_t type, const MsgListener& listener) {
    ProcessListeners().Register(type, listener);
}

// Listens on host and port and starts accepting. The callback may run on another thread before
// Bind has returned and out is set, so it should use the acceptor it is passed and not out. On
// failure the exception goes on to the caller and out isn't touched.
void Bind(const std::string& host, uint32_t& port, const AcceptCallback& callback,
          Ref<Acceptor>& out, KvxScheduler& timers, ListenerTable& listeners) {
    try {
        if (!callback)
            throw Quillet::InvalidArgumentException("An acceptor needs an accept callback");
        Ref<Quillet::System::TCPServerSocket> socket;
        Quillet::System::GetSystemFactory()->CreateTCPServerSocket(socket);
        QUILLET_LOG(GetLogger(), Level::Info, "Binding to %1:%2", host, port);
        socket->Listen(host, static_cast<int32_t>(port));
        Ref<Quillet::System::TCPBindingInfo> bound;
        // port is also a result: asked for port 0, the socket gets one from the kernel, and the
        // caller reads here which one it is.
        socket->GetBindingInfo(bound);
        if (bound)
            port = bound->GetPort();
        PendingAccepts::Limits limits;
        {
            std::lock_guard<std::mutex> guard(State().bindLock);
            limits = State().acceptLimits;
        }
        Ref<AcceptorImpl> acceptor(
            new AcceptorImpl(callback, socket.GetPtr(), host, port, limits, timers, listeners));
        acceptor->AsyncAccept();
        out = acceptor;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(GetLogger(), Level::Error, "Failed binding to server socket %1:%2 - %3", host,
                    port, e);
        throw;
    }
}

// Starts a connect and returns without waiting; the outcome comes through connectCallback. An
// exception from here means that not even the unbound attempt could be started.
void CreateConnection(const std::string& name, const std::string& thumbprint,
                      const std::string& host, uint32_t port,
                      const ConnectCallback& connectCallback,
                      const DeadConnectionCallback& deadCallback, Ref<MsgConnection>& out,
                      ListenerTable& listeners) {
    Ref<Quillet::System::TCPClientSocket> socket;
    NewClientSocket(socket);
    Ref<MsgConnectionImpl> connection(new MsgConnectionImpl(
        name, thumbprint, socket.GetPtr(), connectCallback, deadCallback, listeners));
    // Set before the connect starts, because the callback can run before this function returns.
    out = connection;
    AsyncRetry(host, port, 0, socket, connection);
}

// The blocking form of CreateConnection. It must not be called on a thread that the connect needs
// for its own completion, as it waits there for Signal. A refused connect and one that takes too
// long both throw TimeoutException, and out is set on success alone.
void Connect(const std::string& name, const std::string& thumbprint, const std::string& host,
             uint32_t port, const std::vector<std::string>& bindNics, uint32_t timeoutMs,
             const DeadConnectionCallback& deadCallback, Ref<MsgConnection>& out,
             ListenerTable& listeners, KvxScheduler* timers) {
    QUILLET_LOG(GetLogger(), Level::Verbose, "Attempting AsyncConnect to master host %1:%2", name,
                port);
    Ref<Connector> connector(new Connector);
    Ref<MsgConnection> connection;
    CreateConnection(
        name, thumbprint, host, port,
        [connector](MsgConnection*, bool connected) { connector->Signal(connected); },
        deadCallback, connection, listeners);
    const size_t nics = GetBindNics().size();
    // The time-out is meant for one NIC, and the NICs are tried one after another: 5000 ms with
    // three in the list allow 15000 ms in all. With an empty list it applies once.
    const int64_t waitMs = static_cast<int64_t>(timeoutMs) * static_cast<int64_t>(nics ? nics : 1);
    if (!connector->Wait(waitMs, timers ? *timers : KvxScheduler_Get())) {
        QUILLET_LOG(GetLogger(), Level::Error, "AsyncConnect failed");
        // A connect that completes later finds the connection closed.
        connection->Close();
        throw Quillet::TimeoutException();
    }
    out = connection;
}

}  // namespace MsgLib

namespace Brix::Cluster {

// Copies the raw socket address, so the object doesn't depend on the addrinfo list, which Resolve
// frees.
HostAddrInfo::HostAddrInfo(const void* address, uint32_t length, const std::string& host)
    : _address(static_cast<const char*>(address), length), _host(host) {}

// Reads numeric addresses without asking a name server, so it doesn't wait on the network; a host
// name is an error. On success the caller must free results with freeaddrinfo.
int GetNumericAddrInfo(const std::string& host, addrinfo*& results) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from returning the same address once for each type.
    // The type has no bearing on the address itself.
    hints.ai_socktype = SOCK_DGRAM;
    results = nullptr;
    return ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
}

// Rebuilds out with at most one address for each host. A host that can't be read is logged and
// skipped, so out may be shorter than hosts, or empty, without an exception.
void HostAddrInfo::Resolve(const std::set<std::string>& hosts,
                           std::list<Quillet::Ref<HostAddrInfo>>& out) {
    out.clear();
    for (const std::string& host : hosts) {
        addrinfo* results = nullptr;
        const int error = GetNumericAddrInfo(host, results);
        if (error != 0) {
            QUILLET_LOG(MsgLib::GetLogger(), Quillet::Service::Level::Error,
                        "Getaddrinfo failed: %1. IP address %2 skipped", error, host);
            continue;
        }
        for (addrinfo* result = results; result; result = result->ai_next) {
            // The first IPv4 or IPv6 result is taken and the rest are passed over. Leaving the
            // loop by break still reaches the freeaddrinfo below it.
            if (result->ai_family == AF_INET || result->ai_family == AF_INET6) {
                out.push_back(new HostAddrInfo(result->ai_addr,
                                               static_cast<uint32_t>(result->ai_addrlen), host));
                break;
            }
            QUILLET_LOG(MsgLib::GetLogger(), Quillet::Service::Level::Error,
                        "Unexpected family %1 for %2. IP address skipped", result->ai_family, host);
        }
        ::freeaddrinfo(results);
    }
}

}  // namespace Brix::Cluster
