/*
 * Sends ICMP echo requests for the active pingers and routes the replies to their callbacks.
 * HostPinger::Start sends the first pass on the caller's thread and enters the pinger in _pingers;
 * after that Run sends the passes that fall due, polls the sockets and hands the readable ones to
 * Receive, which matches a reply to its pinger by the payload. The engine's _lock guards the
 * socket maps, the pending counts and the pingers' timing, and is released for poll, recv and the
 * callbacks. Descriptors dropped by RefreshDraloZuknics stay open until Run is back from its poll.
 */
#include "brix/qel/cluster/membership/ClusterPingEngine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/membership/ClusterPing.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxScheduler.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Cluster {

namespace {
// One engine serves every agent of the process, and its thread is paced by
// poll() time-outs the OS times: its clock is the process's.
int64_t SchedulerNow() {
    return KvxScheduler_Get().NowUs();
}

// A NIC name of 1 to 16 characters binds the socket (a failure is only
// logged); -1 when no socket could be made.
int Ipv4Socket(const std::string& nic) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        QUILLET_LOG(Log(), Level::Error, "Failed to create ipv4 icmp ping socket");
        return -1;
    }
    if (!nic.empty() && nic.size() <= 16 &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, nic.c_str(),
                     static_cast<socklen_t>(nic.size() + 1)) != 0)
        QUILLET_LOG(Log(), Level::Warning, "UW_SOCKET_SO_BINDTOZUK: %1", std::strerror(errno));
    // Non-blocking mode is a must: Receive calls recv until it fails, so a blocking socket would
    // hang the engine's thread once its queue is empty. A socket that cannot be switched is closed
    // rather than used.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        QUILLET_LOG(Log(), Level::Error, "fcntl(O_NONBLOCK) on ipv4 ping socket: %1",
                    std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// The same for ICMPv6: a NIC name sends through that interface. Clears
// kernelChecksum when the kernel cannot be asked to fill in checksums.
int Ipv6Socket(const std::string& nic, bool& kernelChecksum) {
    const int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd < 0) {
        QUILLET_LOG(Log(), Level::Warning, "Failed to create ipv6 icmp ping socket");
        return -1;
    }
    if (!nic.empty() && nic.size() <= 16) {
        const unsigned index = ::if_nametoindex(nic.c_str());
        // An unknown NIC does not cost the socket: it is returned without an interface choice and
        // still kept under that name.
        if (index == 0) {
            QUILLET_LOG(GetElectionLogger(), Level::Warning, "Unknown Interface: %1", nic);
        } else {
            in6_pktinfo info{};
            // The any address leaves the source address to the kernel; only the interface is
            // fixed.
            info.ipi6_addr = in6addr_any;
            info.ipi6_ifindex = index;
            if (::setsockopt(fd, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info) != 0)
                QUILLET_LOG(Log(), Level::Warning, "IPV6_PKTINFO: %1", std::strerror(errno));
        }
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        QUILLET_LOG(Log(), Level::Warning, "fcntl(O_NONBLOCK) on ipv6 ping socket: %1",
                    std::strerror(errno));
        ::close(fd);
        return -1;
    }
    // ICMPv6 sockets take the checksum offset at the raw level only; the
    // IPv6 level refuses it for them.
    const int offset = 2;
    // The ICMPv6 checksum follows the type and code bytes, hence offset 2. On a refusal the socket
    // is kept, and the cleared flag changes what SendPingsLocked asks of BuildEchoRequest for
    // IPv6.
    if (::setsockopt(fd, IPPROTO_RAW, IPV6_CHECKSUM, &offset, sizeof offset) != 0) {
        QUILLET_LOG(Log(), Level::Warning, "setsockopt() IPV6_CHECKSUM failed");
        kernelChecksum = false;
    }
    return fd;
}
}  // namespace

std::shared_ptr<ClusterPing> ClusterPing::Create(int64_t minTimerUs,
                                                 const std::vector<std::string>& nics) {
    std::shared_ptr<ClusterPing> engine(new ClusterPing(minTimerUs));
    {
        KvxMutex::Locker hold(engine->_lock.GetPtr());
        engine->CreateSocketsLocked(nics);
    }
    // The thread starts last: if CreateSocketsLocked throws, there is none to stop, and the
    // destructor closes what was opened. It gets a raw pointer, so it does not keep the engine
    // alive.
    engine->_thread = std::thread([raw = engine.get()] { raw->Run(); });
    return engine;
}

// The modulo gives an identifier from 0 to 65534, which fits 16 bits: process 70000 gets 4465,
// process 65535 gets 0. It is const, so Receive compares it without the lock.
ClusterPing::ClusterPing(int64_t minTimerUs)
    : _minTimerUs(minTimerUs), _identifier(static_cast<uint16_t>(::getpid() % 65535)) {}

// Shutdown comes first because the thread polls and reads the descriptors without the lock. Each
// HostPinger holds a shared_ptr to the engine, so none is left when this runs.
ClusterPing::~ClusterPing() {
    Shutdown();
    for (const auto& [name, fd] : _ipv4Sockets) ::close(fd);
    for (const auto& [name, fd] : _ipv6Sockets) ::close(fd);
    for (int fd : _retired) ::close(fd);
}

// Adds only sockets that are missing, so it can run again with others open. IPv6 may be missing
// altogether, but without a single IPv4 socket it throws. Sockets opened before the throw stay in
// the maps.
void ClusterPing::CreateSocketsLocked(std::vector<std::string> names) {
    _ipv6KernelChecksum = true;
    if (names.empty()) {
        std::string text;
        // An empty setting adds no names, and empty items are skipped: "eth0,,eth1" gives two
        // names. Spaces are not trimmed.
        KvxConfig::GetString(text, "", "qel.bindToZuknic");
        std::stringstream list(text);
        for (std::string name; std::getline(list, name, ',');)
            if (!name.empty()) names.push_back(name);
    }
    if (!_ipv4Sockets.count("no_bind")) {
        const int fd = Ipv4Socket("");
        QUILLET_LOG(Log(), Level::Verbose, "Created non-binding IPv4 ICMP ping socket; sock: %1",
                    fd);
        if (fd >= 0) _ipv4Sockets["no_bind"] = fd;
    }
    if (!_ipv6Sockets.count("no_bind")) {
        const int fd = Ipv6Socket("", _ipv6KernelChecksum);
        QUILLET_LOG(Log(), Level::Verbose, "Created non-binding IPv6 ICMP ping socket; sock: %1",
                    fd);
        if (fd >= 0) _ipv6Sockets["no_bind"] = fd;
    }
    for (const std::string& name : names) {
        // This name is the key of the unbound sockets, so no NIC may take it.
        if (name == "no_bind") continue;
        if (!_ipv4Sockets.count(name)) {
            const int fd = Ipv4Socket(name);
            QUILLET_LOG(Log(), Level::Verbose,
                        "Created binding IPv4 ICMP ping socket; sock: %1, zuknic: %2", fd, name);
            if (fd >= 0) _ipv4Sockets[name] = fd;
        }
        if (!_ipv6Sockets.count(name)) {
            const int fd = Ipv6Socket(name, _ipv6KernelChecksum);
            QUILLET_LOG(Log(), Level::Verbose,
                        "Created binding IPv6 ICMP ping socket; sock: %1, zuknic: %2", fd, name);
            if (fd >= 0) _ipv6Sockets[name] = fd;
        }
    }
    if (_ipv6Sockets.empty()) _ipv6KernelChecksum = false;
    if (_ipv4Sockets.empty())
        throw std::runtime_error(std::string("IO error: ") + std::strerror(errno));
}

// With eth0 and eth1 bound and eth1 and eth2 wanted, eth2 gets sockets and those of eth0 are
// dropped; the unbound ones stay. A failure to create sockets is logged and not passed on, and the
// removals still hold.
void ClusterPing::RefreshDraloZuknics(const std::vector<std::string>& names) {
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        QUILLET_LOG(Log(), Level::Trivia, "Checking if Zuknics has changed");
        const std::set<std::string> wanted(names.begin(), names.end());
        std::set<std::string> bound;
        for (auto* sockets : {&_ipv4Sockets, &_ipv6Sockets})
            for (const auto& [name, fd] : *sockets)
                if (name != "no_bind") bound.insert(name);
        std::vector<std::string> added;
        for (const std::string& name : wanted)
            if (!bound.count(name)) added.push_back(name);
        for (const std::string& name : bound) {
            if (wanted.count(name)) continue;
            QUILLET_LOG(Log(), Level::Trivia, "Deleted Dralo zuknic for the pinger. zuk: %1",
                        name);
            if (auto it = _ipv4Sockets.find(name); it != _ipv4Sockets.end()) {
                QUILLET_LOG(Log(), Level::Verbose,
                            "Closing the IPv4 ICMP ping socket; sock: %1, zuknic: %2",
                            it->second, name);
                // _polled goes by descriptor number, and the system reuses numbers after a close.
                // A stale entry would keep a later socket's start from being logged.
                _polled.erase(it->second);
                // Not closed here, as Run may be using the descriptor in poll or recv without the
                // lock, and a closed number could meanwhile pass to another file. Once out of the
                // map it gets no more requests.
                _retired.push_back(it->second);
                _ipv4Sockets.erase(it);
            }
            if (auto it = _ipv6Sockets.find(name); it != _ipv6Sockets.end()) {
                QUILLET_LOG(Log(), Level::Verbose,
                            "Closing the IPv6 ICMP ping socket; sock: %1, zuknic: %2",
                            it->second, name);
                _polled.erase(it->second);
                _retired.push_back(it->second);
                _ipv6Sockets.erase(it);
            }
        }
        try {
            CreateSocketsLocked(added);
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Error,
                        "Exception while updating the pinger Dralo zuknic(s): %1", e.what());
        }
        StartPollingLocked();
    }
    _lock->NotifyAll();
    QUILLET_LOG(Log(), Level::Verbose, "Refreshed Dralo zuknics of size: %1 for pinger",
                names.size());
}

// The set merges both families, so a NIC with two sockets is listed once, in name order.
std::vector<std::string> ClusterPing::Interfaces() {
    KvxMutex::Locker hold(_lock.GetPtr());
    std::set<std::string> out;
    for (auto* sockets : {&_ipv4Sockets, &_ipv6Sockets})
        for (const auto& [name, fd] : *sockets)
            if (name != "no_bind") out.insert(name);
    return {out.begin(), out.end()};
}

bool ClusterPing::CanPingIpv6() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return !_ipv6Sockets.empty();
}

// May be called more than once. A poll under way ends by its own time-out, at most 100 ms later.
// On the engine's own thread, as from a callback, it only asks for the stop, since a thread cannot
// join itself.
void ClusterPing::Shutdown() {
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        _stop = true;
    }
    _lock->NotifyAll();
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

std::unique_ptr<Brix::PingerControl> ClusterPing::CreatePinger(
    const std::string& name, const std::vector<std::string>& addresses,
    ReplyCallback callback) {
    return CreateHostPinger(name, addresses, std::move(callback));
}

// The lock guards _nextId. The pinger shares ownership of the engine, but is not in _pingers, and
// so not pinged, until its Start.
std::unique_ptr<HostPinger> ClusterPing::CreateHostPinger(
    const std::string& name, const std::vector<std::string>& addresses,
    HostPinger::ReplyCallback callback) {
    KvxMutex::Locker hold(_lock.GetPtr());
    return std::unique_ptr<HostPinger>(
        new HostPinger(shared_from_this(), _nextId++, name, addresses, std::move(callback)));
}

// Only keeps the record and logs; Run picks its sockets by the same pending counts. The insert
// succeeds just for a new descriptor, so one already polled is not logged again.
void ClusterPing::StartPollingLocked() {
    auto start = [this](const std::map<std::string, int>& sockets, const char* format) {
        for (const auto& [name, fd] : sockets)
            if (_polled.insert(fd).second) QUILLET_LOG(Log(), Level::Verbose, format, fd, name);
    };
    if (_ipv4Pending > 0)
        start(_ipv4Sockets, "Start polling for ipV4 socket; sock: %1, zuknic: %2");
    if (_ipv6Pending > 0)
        start(_ipv6Sockets, "Start polling for ipV6 socket; sock: %1, zuknic: %2");
}

// Times are differences in µs from one clock reading, so an overdue pass shows a negative
// timeToNextPing.
void ClusterPing::DumpState(Quillet::Writer& writer, const std::string& prefix) {
    KvxMutex::Locker hold(_lock.GetPtr());
    const int64_t now = SchedulerNow();
    const std::string p = prefix + "   ";
    Quillet::Print(writer, "%1ClusterPing:\n", prefix);
    Quillet::Print(writer, "%1 ipv4Pending=%2 ipv6Pending=%3 nextId=%4\n", p, _ipv4Pending,
                   _ipv6Pending, _nextId);
    if (_pingers.empty()) return;
    Quillet::Print(writer, "%1 _nextPingTime=%2 timeToNextPing=%3\n", p, _nextPingUs,
                   _nextPingUs - now);
    for (const auto& [id, pinger] : _pingers) {
        Quillet::Print(writer, "%1Pinging host %2 @", p, pinger->_name);
        for (const HostPinger::Target& target : pinger->_targets)
            Quillet::Print(writer, " %1", target.text);
        Quillet::Print(writer, "\n");
        Quillet::Print(writer,
                       "%1interval=%2 timePinging=%3 timeSinceLastPing=%4 timeToNextPing=%5 "
                       "pingNum=%6 id=%7\n",
                       p, pinger->_intervalUs, now - pinger->_startUs, now - pinger->_lastPingUs,
                       pinger->_nextPingUs - now, pinger->_pingNum, id);
    }
}

HostPinger::HostPinger(std::shared_ptr<ClusterPing> engine, uint32_t id, const std::string& name,
                       const std::vector<std::string>& addresses, ReplyCallback callback)
    : _engine(std::move(engine)), _id(id), _name(name), _callback(std::move(callback)) {
    // IPv4 is tried before IPv6, and other text, such as a host name, is dropped without a lookup.
    // A pinger left with no targets can still be started but sends nothing.
    for (const std::string& text : addresses) {
        Target target;
        target.text = text;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&target.address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&target.address);
        if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            target.length = sizeof *v4;
        } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            target.ipv6 = true;
            target.length = sizeof *v6;
        } else {
            continue;
        }
        _targets.push_back(target);
    }
}

// _pingers holds raw pointers, so the entry must be gone before the object is.
HostPinger::~HostPinger() {
    Stop();
}

void HostPinger::Start(int64_t intervalUs) {
    {
        KvxMutex::Locker hold(_engine->_lock.GetPtr());
        const int64_t now = SchedulerNow();
        // Take an interval of 5 s, a ping due at 10 s and a change to 2 s. Made at 6 s, it moves
        // the ping to 7 s; made at 8 s, the sum is still 7 s, so the ping is due at 8 s.
        if (_active) {
            // The pending ping moves by the change of interval, and is due
            // at once rather than in the past.
            _nextPingUs = std::max(now, _nextPingUs + (intervalUs - _intervalUs));
            _intervalUs = intervalUs;
            _engine->_nextPingUs = std::min(_engine->_nextPingUs, _nextPingUs);
        } else {
            uint32_t ipv4 = 0, ipv6 = 0;
            for (const Target& target : _targets) ++(target.ipv6 ? ipv6 : ipv4);
            // Checked before anything is changed, so after the throw the pinger is still inactive.
            // One IPv6 address is enough to refuse the whole pinger.
            if (ipv6 > 0 && _engine->_ipv6Sockets.empty()) {
                QUILLET_LOG(Log(), Level::Warning, "ClusterPing::Start: Can't ping ipv6 host %1",
                            _name);
                throw std::runtime_error("Not Supported");
            }
            _intervalUs = intervalUs;
            _lastPingUs = _startUs = now;
            _nextPingUs = now + intervalUs;
            // Sent before the pinger is in _pingers, yet no reply can miss it: Receive looks there
            // under the lock held here.
            _engine->SendPingsLocked(*this);
            _engine->_nextPingUs = std::min(_engine->_nextPingUs, _nextPingUs);
            // The pinger remembers its own share, so that Stop takes off exactly what was added.
            // The sums decide which families Run polls.
            _engine->_ipv4Pending += _ipv4Count = ipv4;
            _engine->_ipv6Pending += _ipv6Count = ipv6;
            _engine->StartPollingLocked();
            _active = true;
            _engine->_pingers[_id] = this;
        }
    }
    // Wakes the thread from Wait but not from poll, whose time-out of at most 100 ms bounds the
    // delay.
    _engine->_lock->NotifyAll();
}

// Does nothing on an inactive pinger, so it may be repeated. Run sends under the same lock, so no
// pass goes out after this returns, and later replies find no entry in Receive.
void HostPinger::Stop() {
    KvxMutex::Locker hold(_engine->_lock.GetPtr());
    if (!_active) return;
    _active = false;
    _engine->_ipv4Pending -= _ipv4Count;
    _engine->_ipv6Pending -= _ipv6Count;
    _ipv4Count = _ipv6Count = 0;
    _engine->_pingers.erase(_id);
    // INT64_MAX stands for nothing due. While other pingers remain, the old value may stay until
    // Run works it out anew.
    if (_engine->_pingers.empty()) _engine->_nextPingUs = INT64_MAX;
    // A family's polling ends with its last pending address.
    if (_engine->_ipv4Pending == 0)
        for (const auto& [name, fd] : _engine->_ipv4Sockets) _engine->_polled.erase(fd);
    if (_engine->_ipv6Pending == 0)
        for (const auto& [name, fd] : _engine->_ipv6Sockets) _engine->_polled.erase(fd);
}

bool HostPinger::Active() {
    KvxMutex::Locker hold(_engine->_lock.GetPtr());
    return _active;
}

int64_t HostPinger::LastPingUs() {
    KvxMutex::Locker hold(_engine->_lock.GetPtr());
    return _lastPingUs;
}

int64_t HostPinger::NextPingUs() {
    KvxMutex::Locker hold(_engine->_lock.GetPtr());
    return _nextPingUs;
}

void ClusterPing::SendPingsLocked(HostPinger& pinger) {
    // The count has 32 bits and the sequence 16, so the sequence starts over: count 65536 is sent
    // as 0.
    const uint16_t sequence = static_cast<uint16_t>(pinger._pingNum++);
    // One time stamp serves the whole pass; it comes back in the echoed payload and is handed to
    // the callback.
    ClusterPingData data{static_cast<uint64_t>(SchedulerNow()), pinger._id, "", pinger._name};
    std::vector<uint8_t> request;
    for (const HostPinger::Target& target : pinger._targets) {
        data.address = target.text;
        BuildEchoRequest(target.ipv6, _identifier, sequence, data,
                         !target.ipv6 || !_ipv6KernelChecksum, request);
        // Each address goes out on every socket of its family: with one unbound and two bound
        // sockets that makes three requests of the same sequence, and each may bring a callback. A
        // failed send does not stop the others, and an unreachable network is not even logged.
        for (const auto& [name, fd] : target.ipv6 ? _ipv6Sockets : _ipv4Sockets)
            if (::sendto(fd, request.data(), request.size(), 0,
                         reinterpret_cast<const sockaddr*>(&target.address), target.length) < 0 &&
                errno != ENETUNREACH)
                QUILLET_LOG(Log(), Level::Warning,
                            target.ipv6 ? "Sendto[ipv6] %1: %2" : "Sendto[ipv4] %1: %2",
                            target.text, std::strerror(errno));
    }
}

// Runs on the engine's thread without the lock, and reads until the socket has nothing more. A
// reply that fails a check is skipped, and reading goes on.
void ClusterPing::Receive(int socket, bool ipv6) {
    uint8_t buffer[1000];
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        EchoReply reply;
        if (!ParseEchoReply(ipv6, buffer, static_cast<size_t>(n), reply)) continue;
        // Other processes' echo replies reach every raw socket too.
        if (reply.identifier != _identifier) continue;
        // The callback is copied under the lock, so the call below does not touch the pinger,
        // which may be destroyed as soon as the lock is free.
        HostPinger::ReplyCallback callback;
        {
            KvxMutex::Locker hold(_lock.GetPtr());
            auto found = _pingers.find(reply.data.pingerId);
            if (found == _pingers.end()) {
                QUILLET_LOG(Log(), Level::Verbose, "ICMP reply for non-existent pinger %1 (id=%2)",
                            reply.data.name, reply.data.pingerId);
                continue;
            }
            if (found->second->_name != reply.data.name) {
                QUILLET_LOG(Log(), Level::Verbose, "ICMP reply with bad id (%1). Expected id: %2",
                            reply.data.name, found->second->_name);
                continue;
            }
            // _pingNum is the number of passes begun, as SendPingsLocked raises it with each one.
            if (!SequenceWasSent(reply.sequence, found->second->_pingNum)) continue;
            callback = found->second->_callback;
        }
        // Called without the lock, so a slow callback does not block Start or Stop, but it does
        // hold up further reads and the next passes.
        if (callback) callback(reply.data.name, reply.data.address, reply.data.sendTimeUs);
    }
}

void ClusterPing::Run() {
    // Held but while polling and waiting.
    struct Unlocked {
        KvxMutex& lock;
        // The reverse of a Locker: it releases the lock and takes it back at the end of the scope,
        // also when an exception leaves it.
        explicit Unlocked(KvxMutex& held) : lock(held) { lock.Unlock(); }
        ~Unlocked() { lock.Lock(); }
    };
    KvxMutex::Locker hold(_lock.GetPtr());
    while (!_stop) {
        // Everything due within half the minimum timer goes in this batch.
        const int64_t now = SchedulerNow();
        // With a minimum timer of 100 ms, a pinger due in 30 ms goes out now and one due in 60 ms
        // waits. This saves a wake-up for passes that lie close together.
        const int64_t threshold = now + _minTimerUs / 2;
        int64_t next = INT64_MAX;
        for (auto& [id, pinger] : _pingers) {
            if (pinger->_nextPingUs < threshold) {
                pinger->_lastPingUs = now;
                // Counted from now and not from the due time, so a pass sent early or late shifts
                // those after it.
                pinger->_nextPingUs = now + pinger->_intervalUs;
                SendPingsLocked(*pinger);
            }
            next = std::min(next, pinger->_nextPingUs);
        }
        _nextPingUs = next;
        // A family's sockets are read while it has addresses pending.
        std::vector<std::pair<pollfd, bool>> sockets;
        // The list is a copy made under the lock, since the maps may change during the poll.
        if (_ipv4Pending > 0)
            for (const auto& [name, fd] : _ipv4Sockets) sockets.push_back({{fd, POLLIN, 0}, false});
        if (_ipv6Pending > 0)
            for (const auto& [name, fd] : _ipv6Sockets) sockets.push_back({{fd, POLLIN, 0}, true});
        int timeoutMs = 100;
        // Whole milliseconds from 1 to 100: 2,500 µs gives 2, while 300 µs or an overdue time
        // gives 1, so poll never spins on 0. The upper end bounds how long a stop or a new pinger
        // goes unnoticed.
        if (next != INT64_MAX)
            timeoutMs = static_cast<int>(std::clamp<int64_t>((next - SchedulerNow()) / 1000, 1, 100));
        if (!sockets.empty()) {
            // Receive takes the lock itself, so it must be called inside this scope.
            Unlocked polling(*_lock);
            std::vector<pollfd> fds;
            for (const auto& [fd, ipv6] : sockets) fds.push_back(fd);
            if (::poll(fds.data(), fds.size(), timeoutMs) > 0)
                for (size_t i = 0; i < fds.size(); ++i)
                    if (fds[i].revents & POLLIN) Receive(fds[i].fd, sockets[i].second);
        } else {
            // With no socket to read, the thread waits on the condition, where NotifyAll reaches
            // it at once.
            _lock->Wait(timeoutMs);
        }
        // Sockets of NICs dropped meanwhile are closed only now that no
        // poll uses them.
        for (int fd : _retired) ::close(fd);
        // The destructor closes whatever is still listed, so a closed number must not stay here.
        _retired.clear();
    }
}

}  // namespace Brix::Cluster
