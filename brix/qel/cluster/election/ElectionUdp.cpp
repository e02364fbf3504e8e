#include "brix/qel/cluster/election/ElectionUdp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/QelVellumkit.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/KvxConfig.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

Quillet::Service::Logger* ElectionLog() {
    return GetElectionLogger();
}

constexpr int kBindAttempts = 19;
constexpr int64_t kBindRetryDelayUs = 10'000'000;

std::string ErrorText(int error) {
    return std::strerror(error);
}

std::vector<std::string> SplitNics(const std::string& text) {
    std::vector<std::string> nics;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string nic = text.substr(
            start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!nic.empty()) nics.push_back(nic);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return nics;
}

// A datagram from source, one of this host's addresses (IP_PKTINFO picks
// it per datagram, the socket staying bound to any address); from the
// kernel's pick without one, or when the source can no longer be used.
ssize_t SendFromSource(int fd, const std::string& datagram, const sockaddr* to,
                       socklen_t length, const std::string& source) {
    const std::string bytes = source.empty() ? std::string() : MsgLib::AddressBytes(source);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    auto* message = reinterpret_cast<cmsghdr*>(control);
    msghdr header{};
    auto attach = [&](int level, int type, const auto& info) {
        message->cmsg_level = level;
        message->cmsg_type = type;
        message->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(message), &info, sizeof info);
        header.msg_controllen = CMSG_SPACE(sizeof info);
    };
    if (to->sa_family == AF_INET && bytes.size() == 4) {
        in_pktinfo info{};
        std::memcpy(&info.ipi_spec_dst, bytes.data(), 4);
        attach(IPPROTO_IP, IP_PKTINFO, info);
    } else if (to->sa_family == AF_INET6 && bytes.size() == 16) {
        in6_pktinfo info{};
        std::memcpy(&info.ipi6_addr, bytes.data(), 16);
        attach(IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
    if (header.msg_controllen != 0) {
        iovec data{const_cast<char*>(datagram.data()), datagram.size()};
        header.msg_name = const_cast<sockaddr*>(to);
        header.msg_namelen = length;
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        const ssize_t sent = ::sendmsg(fd, &header, 0);
        if (sent >= 0 || (errno != EINVAL && errno != EADDRNOTAVAIL)) return sent;
    }
    return ::sendto(fd, datagram.data(), datagram.size(), 0, to, length);
}

void CloseAll(std::vector<int>& sockets) {
    for (int fd : sockets) ::close(fd);
    sockets.clear();
}

}  // namespace

ElectionUdp::ElectionUdp(const ElectionSettings& settings, Hooks hooks)
    : _settings(settings),
      _hooks(std::move(hooks)),
      _now(_hooks.nowUs),
      _timers(_hooks.timers ? *_hooks.timers : Brix::ProcessTimers()),
      _eventQueue(new Brix::WorkQueue("ElectionEventWorkQueue", 1, &_timers)) {
    if (!_now) throw std::invalid_argument("ElectionUdp: no clock");
    if (!_hooks.listeners) _hooks.listeners = &MsgLib::ProcessListeners();
}

ElectionUdp::~ElectionUdp() {
    Stop();
    {
        std::lock_guard<std::recursive_mutex> hold(_guard->lock);
        _guard->alive = false;
    }
    CloseSockets();
}

void ElectionUdp::Init(ElectionOwner& owner, HostListRef hostList,
                       const std::string& hostId) {
    _hostId = hostId;
    _election = new ClusterElection(owner, *this, _settings, hostList, hostId);
    _election->SetWakeCallback([this] { Wake(); });
    std::shared_ptr<Guard> guard = _guard;
    _hooks.listeners->Register(
        QEL_VERIFY_MASTER_MSG, [this, guard](MsgConnection* c, MsgLib::Msg* m) {
            std::lock_guard<std::recursive_mutex> hold(guard->lock);
            if (guard->alive) OnVerifyRequest(c, m);
        });
    _hooks.listeners->Register(
        QEL_VERIFY_MASTER_REPLY, [this, guard](MsgConnection* c, MsgLib::Msg* m) {
            std::lock_guard<std::recursive_mutex> hold(guard->lock);
            if (guard->alive) OnVerifyReply(c, m);
        });
}

void ElectionUdp::Start() {
    _eventQueue->Start(false);
    _running = true;
    _timers.RunNamedWorkItem("ElectionLoop", [this] { Run(); });
}

void ElectionUdp::Stop() {
    _stop = true;
    Wake();
    while (_running) _timers.Sleep(5'000);
}

void ElectionUdp::Wake() {
    std::lock_guard<std::mutex> hold(_wakeMutex);
    _woken = true;
    _wakeCondition.notify_all();
}

void ElectionUdp::Run() {
    while (!_stop) {
        const int64_t wake = _election->Poll(_now());
        if (wake == ClusterElection::kWaitForWake) {
            // Until a setter wakes it; the stop request is its own wake.
            std::unique_lock<std::mutex> hold(_wakeMutex);
            _timers.WaitFor(hold, _wakeCondition, KvxScheduler::kNoTimeoutUs,
                            [this] { return _woken || _stop; });
            _woken = false;
            continue;
        }
        // Reads in slices so that a stop request is seen within one.
        ReadOne(std::min(wake, _now() + _settings.msgFrequencyUs));
    }
    _running = false;
}

bool ElectionUdp::ReadOne(int64_t deadlineUs) {
    while (!_stop) {
        const int64_t now = _now();
        if (now >= deadlineUs) return false;
        const int v4 = _ipv4Sockets.empty() ? -1 : _ipv4Sockets.front();
        const int v6 = _ipv6Sockets.empty() ? -1 : _ipv6Sockets.front();
        // Not select: with the descriptor limit raised, a socket made anew
        // during a flood can be numbered past what an fd_set holds.
        pollfd readable[2] = {{v4, POLLIN, 0}, {v6, POLLIN, 0}};
        const int64_t left = deadlineUs - now;
        const int ready = ::poll(readable, 2,
                                 static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT32_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            QUILLET_LOG(ElectionLog(), Level::Error, "select: %1", ErrorText(errno));
            return false;
        }
        if (ready == 0) {
            if (_settings.debugLevel > 2) QUILLET_LOG(ElectionLog(), Level::Info, "Timeout");
            return false;
        }
        const int fd = readable[0].revents ? v4 : v6;
        char buffer[kElectionMsgLength];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        // MSG_TRUNC gives the datagram's real length, so a longer one is
        // seen as such instead of passing as its first 312 bytes.
        const ssize_t length =
            ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length < 0) continue;
        char host[100];
        char service[16];
        const int status = ::getnameinfo(reinterpret_cast<sockaddr*>(&from), fromLength,
                                         host, sizeof host, service, sizeof service,
                                         NI_NUMERICHOST | NI_NUMERICSERV);
        if (status != 0) {
            if (status == EAI_SYSTEM)
                QUILLET_LOG(ElectionLog(), Level::Error, "Getnameinfo failed: %1",
                            ErrorText(errno));
            else
                QUILLET_LOG(
                    ElectionLog(), Level::Error,
                    "Getnameinfo failed with error %1, addrLen %2, family %3 addr %4",
                    status, fromLength, from.ss_family, "?");
            QUILLET_LOG(ElectionLog(), Level::Error,
                        "Error mapping sockaddr to ipaddr - dropping packet");
            continue;
        }
        ElectionPeer peer{host, static_cast<uint32_t>(std::atoi(service))};
        _election->OnDatagram(_now(), buffer, static_cast<size_t>(length), peer);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- sockets

int ElectionUdp::OpenSocket(int family, const std::string& nic) {
    const bool v6 = family == AF_INET6;
    const int fd = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        QUILLET_LOG(
            ElectionLog(), Level::Warning,
            v6 ? "Failed to create IPv6 socket: %1" : "Failed to create IPv4 socket: %1",
            ErrorText(errno));
        return -1;
    }
    if (!nic.empty()) {
        if (v6) {
            const unsigned index = ::if_nametoindex(nic.c_str());
            if (index == 0) {
                QUILLET_LOG(ElectionLog(), Level::Warning, "Unknown Interface: %1", nic);
                ::close(fd);
                return -1;
            }
            in6_pktinfo info{};
            info.ipi6_ifindex = index;
            if (::setsockopt(fd, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info) < 0)
                QUILLET_LOG(ElectionLog(), Level::Warning, "IPV6_PKTINFO: %1", ErrorText(errno));
        } else if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, nic.c_str(),
                                static_cast<socklen_t>(nic.size() + 1)) < 0) {
            QUILLET_LOG(ElectionLog(), Level::Warning, "UW_SOCKET_SO_BINDTOZUK: %1, %2", nic,
                        ErrorText(errno));
        }
    }
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        QUILLET_LOG(ElectionLog(), Level::Warning, "SO_REUSEADDR: %1", ErrorText(errno));
    if (nic.empty()) {
        sockaddr_storage address{};
        socklen_t length;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_any;
            a->sin6_port = htons(static_cast<uint16_t>(_settings.udpPort));
            length = sizeof *a;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_ANY);
            a->sin_port = htons(static_cast<uint16_t>(_settings.udpPort));
            length = sizeof *a;
        }
        for (int attempt = 1;; ++attempt) {
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) break;
            const int error = errno;
            if (attempt >= kBindAttempts || _stop) {
                QUILLET_LOG(ElectionLog(), Level::Error, "Bind failed: %1", ErrorText(error));
                ::close(fd);
                return -1;
            }
            QUILLET_LOG(ElectionLog(), Level::Warning, "Binding recv sock %1 to port %2", fd,
                        _settings.udpPort);
            _timers.Sleep(kBindRetryDelayUs);
        }
        if (!v6) {
            sockaddr_in bound{};
            socklen_t boundLength = sizeof bound;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
                _boundPort = ntohs(bound.sin_port);
        }
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        QUILLET_LOG(ElectionLog(), Level::Error, "Fcntl(O_NONBLOCK) failed: %1",
                    ErrorText(errno));
        ::close(fd);
        return -1;
    }
    int size = 0;
    socklen_t sizeLength = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &sizeLength) < 0) {
        QUILLET_LOG(ElectionLog(), Level::Error, "Getsockopt(SO_SNDBUF) failed: %1",
                    ErrorText(errno));
    } else {
        QUILLET_LOG(ElectionLog(), Level::Verbose, "Default send buffer size is %1 msg size %2",
                    size, kElectionMsgLength);
    }
    const int wanted =
        static_cast<int>(KvxConfig::GetLong(65536, "qel.electionSendBufferSize"));
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted) < 0)
        QUILLET_LOG(ElectionLog(), Level::Error, "Error setting send buffer size: %1",
                    ErrorText(errno));
    else
        QUILLET_LOG(ElectionLog(), Level::Verbose, "Set send buffer size to %1 bytes", wanted);
    sizeLength = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &sizeLength) < 0)
        QUILLET_LOG(ElectionLog(), Level::Error, "Getsockopt(SO_SNDBUF) failed: %1",
                    ErrorText(errno));
    else
        QUILLET_LOG(ElectionLog(), Level::Verbose, "New send buffer size is %1", size);
    return fd;
}

void ElectionUdp::CloseSockets() {
    CloseAll(_ipv4Sockets);
    CloseAll(_ipv6Sockets);
}

bool ElectionUdp::SetupSockets(const ClusterHostList& hostList,
                               const std::string& hostId) {
    _destinations.clear();
    const ClusterHostEntry* self = hostList.Find(hostId);
    // Peers take a datagram only from an address of this host's entry.
    _ownAddresses = self ? self->addresses : std::vector<std::string>();
    bool anyV4 = false, anyV6 = false;
    for (const ClusterHostEntry& host : hostList.hosts) {
        for (const std::string& text : host.addresses) {
            Destination d{};
            auto* v4 = reinterpret_cast<sockaddr_in*>(&d.address);
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&d.address);
            if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
                anyV4 = true;
                v4->sin_family = AF_INET;
                v4->sin_port = htons(static_cast<uint16_t>(_settings.udpPort));
                d.length = sizeof *v4;
            } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
                anyV6 = true;
                v6->sin6_family = AF_INET6;
                v6->sin6_port = htons(static_cast<uint16_t>(_settings.udpPort));
                d.length = sizeof *v6;
            } else {
                continue;
            }
            d.text = text;
            if (host.hostId != hostId) _destinations.push_back(d);
        }
    }
    CloseSockets();
    std::vector<std::string> nics;
    const std::string userNics =
        QelVellumkit::GetInstance()->GetString("", "qel.bindToZuknic");
    if (self && self->hasZukNics) {
        nics = self->zukNics;
        std::string joined;
        for (const std::string& nic : nics) joined += (joined.empty() ? "" : ",") + nic;
        QUILLET_LOG(ElectionLog(), Level::Verbose, "Found zuknics for binding: %1", joined);
        if (!nics.empty())
            QUILLET_LOG(
                ElectionLog(), Level::Verbose,
                "Ignoring user provided advanced config zuknics for Dralo cluster. %1",
                userNics);
    } else {
        nics = SplitNics(userNics);
        QUILLET_LOG(ElectionLog(), Level::Verbose,
                    "Using user provided advanced config zuknics for binding. %1",
                    userNics);
    }
    auto open = [&](int family, std::vector<int>& sockets, const char* opening,
                    const char* perNic, const char* none) {
        QUILLET_LOG(ElectionLog(), Level::Verbose, "%1", opening);
        const int receiving = OpenSocket(family, "");
        if (receiving >= 0) {
            sockets.push_back(receiving);
            for (const std::string& nic : nics) {
                const int fd = OpenSocket(family, nic);
                if (fd < 0) continue;
                QUILLET_LOG(ElectionLog(), Level::Verbose, perNic, fd, nic);
                sockets.push_back(fd);
            }
        }
        if (sockets.empty()) QUILLET_LOG(ElectionLog(), Level::Warning, "%1", none);
    };
    if (anyV6)
        open(AF_INET6, _ipv6Sockets, "Opening IPv6 sockets(UDP).",
             "Opening IPv6 socket(UDP) %1 for nic %2", "Can't open ipv6 sockets(UDP).");
    if (anyV4)
        open(AF_INET, _ipv4Sockets, "Opening IPv4 sockets(UDP).",
             "Opening IPv4 socket(UDP) %1 for nic %2", "Can't open ipv4 sockets(UDP).");
    return !_ipv4Sockets.empty() || !_ipv6Sockets.empty();
}

std::string ElectionUdp::GetDestination(size_t index) {
    return index < _destinations.size() ? _destinations[index].text : std::string();
}

void ElectionUdp::SendFrom(int family, const sockaddr* to, socklen_t length,
                           const std::string& text, const std::string& datagram,
                           const std::string& source) {
    const std::vector<int>& sockets = family == AF_INET ? _ipv4Sockets : _ipv6Sockets;
    for (size_t i = 0; i < sockets.size(); ++i) {
        // An IPv6 socket bound to a NIC keeps its own packet information.
        const bool pinned = family == AF_INET6 && i != 0;
        if (SendFromSource(sockets[i], datagram, to, length, pinned ? "" : source) >= 0)
            continue;
        const int error = errno;
        std::string prefix;
        if (ThrottleMessage(text, _throttle, _settings.ipErrorLogThrottleLevel,
                            static_cast<uint32_t>(std::min<int64_t>(
                                _settings.ipErrorLogIntervalUs, UINT32_MAX)),
                            prefix, _now()))
            QUILLET_LOG(ElectionLog(), Level::Error, "%1 sendto %2 failed: %3", prefix, text,
                        ErrorText(error));
    }
}

void ElectionUdp::SendTo(size_t index, const std::string& datagram) {
    if (index >= _destinations.size()) return;
    const Destination& d = _destinations[index];
    SendFrom(d.address.ss_family, reinterpret_cast<const sockaddr*>(&d.address), d.length,
             d.text, datagram, MsgLib::SourceFor(d.text, _ownAddresses));
}

void ElectionUdp::Reply(const ElectionPeer& peer, const std::string& datagram) {
    sockaddr_storage address{};
    socklen_t length;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, peer.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(peer.port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, peer.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(peer.port));
        length = sizeof *v6;
    } else {
        return;
    }
    const std::string source = MsgLib::SourceFor(peer.address, _ownAddresses);
    const std::vector<int>& sockets =
        address.ss_family == AF_INET ? _ipv4Sockets : _ipv6Sockets;
    for (size_t i = 0; i < sockets.size(); ++i) {
        const bool pinned = address.ss_family == AF_INET6 && i != 0;
        if (SendFromSource(sockets[i], datagram, reinterpret_cast<sockaddr*>(&address), length,
                           pinned ? "" : source) < 0)
            QUILLET_LOG(ElectionLog(), Level::Error, "CheckVersions: sendto failed: %1",
                        ErrorText(errno));
    }
}

// ---------------------------------------------------------------- platform

bool ElectionUdp::SetFirewall(bool open) {
    return _hooks.setFirewall ? _hooks.setFirewall(open) : true;
}

int64_t ElectionUdp::GetNodeGoodnessSetting() {
    return QelVellumkit::GetInstance()->GetLong(0, "qel.nodeGoodness");
}

uint32_t ElectionUdp::GetInventoryDatastoreCount() {
    return _hooks.inventoryDatastoreCount ? _hooks.inventoryDatastoreCount() : 0;
}

void ElectionUdp::PostEvent(const std::string& typeId, const std::string& level,
                            const std::string& key, const std::string& value) {
    auto post = _hooks.postEvent;
    _eventQueue->Enqueue([post, typeId, level, key, value] {
        if (post) post(typeId, level, key, value);
    });
}

// ---------------------------------------------------------------- verification

void ElectionUdp::StartVerification(const std::string& hostId,
                                    const std::string& thumbprint,
                                    const std::string& address, uint32_t tcpPort,
                                    uint64_t electionId) {
    Ref<ClusterElection> election = _election;
    const std::string ownId = _hostId;
    const int32_t timeoutUs = static_cast<int32_t>(
        std::min<int64_t>(_settings.masterVerifyTimeoutUs, INT32_MAX));
    std::shared_ptr<Guard> guard = _guard;
    auto connected = [guard, election, hostId, ownId, electionId, timeoutUs, now = _now](
                         MsgConnection* c, bool ok) {
        std::lock_guard<std::recursive_mutex> hold(guard->lock);
        if (!guard->alive) return;
        if (!ok && c && c->PeerCredentialsRefused()) {
            QUILLET_LOG(ElectionLog(), Level::Error,
                        "Master %1 has invalid credentials - marking as invalid", hostId);
            election->OnVerifyFailed(now(), hostId, "");
            return;
        }
        if (!ok) {
            QUILLET_LOG(ElectionLog(), Level::Warning, "Failed to connect to master %1", hostId);
            election->OnVerifyFailed(now(), hostId, "");
            return;
        }
        try {
            Ref<MsgLib::Msg> msg;
            Encode(VerifyMaster{electionId, ownId}, msg);
            c->Send(msg.GetPtr());
            c->SetTimeout(timeoutUs);
            c->AsyncRead();
        } catch (const std::exception& e) {
            QUILLET_LOG(ElectionLog(), Level::Error, "Error sending to %1 : %2", hostId,
                        e.what());
            election->OnVerifyFailed(now(), hostId, "");
        }
    };
    auto dead = [this, guard, election, hostId, now = _now](MsgConnection* c) {
        std::lock_guard<std::recursive_mutex> hold(guard->lock);
        if (!guard->alive) return;
        bool ours;
        {
            std::lock_guard<std::mutex> hold(_verifyMutex);
            auto found = _verifications.find(hostId);
            ours = found != _verifications.end() && found->second.GetPtr() == c;
            if (ours) _verifications.erase(found);
        }
        if (!ours) return;
        QUILLET_LOG(ElectionLog(), Level::Warning, "Connection to master %1 died", hostId);
        election->OnVerifyFailed(now(), hostId, "");
    };
    Ref<MsgConnection> connection;
    MsgLib::CreateConnection(hostId, thumbprint, address, tcpPort, connected, dead,
                             connection, *_hooks.listeners);
    std::lock_guard<std::mutex> hold(_verifyMutex);
    _verifications[hostId] = connection;
}

void ElectionUdp::CloseVerification(const std::string& hostId) {
    Ref<MsgConnection> connection;
    {
        std::lock_guard<std::mutex> hold(_verifyMutex);
        auto found = _verifications.find(hostId);
        if (found == _verifications.end()) return;
        connection = found->second;
        _verifications.erase(found);
    }
    connection->Close();
}

void ElectionUdp::OnVerifyRequest(MsgConnection* connection, MsgLib::Msg* msg) {
    VerifyMaster request;
    const MsgCheck check = Decode(*msg, request);
    if (!check.ok) {
        QUILLET_LOG(ElectionLog(), check.level, "%1", check.text);
        connection->Close();
        return;
    }
    connection->SetName(request.hostId);
    try {
        Ref<MsgLib::Msg> reply;
        Encode(_election->AnswerVerify(request.electionId), reply);
        connection->Send(reply.GetPtr());
    } catch (const std::exception&) {
        QUILLET_LOG(ElectionLog(), Level::Error, "Error sending reply");
        connection->Close();
    }
}

void ElectionUdp::OnVerifyReply(MsgConnection* connection, MsgLib::Msg* msg) {
    VerifyMasterReply reply;
    const MsgCheck check = Decode(*msg, reply);
    const std::string hostId = connection->GetName();
    {
        // Closed by the election from here on: not a dead connection.
        std::lock_guard<std::mutex> hold(_verifyMutex);
        auto found = _verifications.find(hostId);
        if (found != _verifications.end() && found->second.GetPtr() == connection)
            _verifications.erase(found);
    }
    if (!check.ok)
        QUILLET_LOG(ElectionLog(), check.level, "%1", check.text);
    else
        _election->OnVerifyReply(_now(), hostId, reply);
    connection->Close();
}

}  // namespace Brix::Cluster
