#include "brix/qel/cluster/ClusterPingEngine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterPing.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxScheduler.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Cluster {

namespace {
int64_t SchedulerNow() {
    return KvxScheduler_Get().NowUs();
}
bool ToIpv4(const std::string& text, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    return ::inet_pton(AF_INET, text.c_str(), &out.sin_addr) == 1;
}
}  // namespace

std::shared_ptr<ClusterPing> ClusterPing::Create(int64_t minTimerUs,
                                                 const std::vector<std::string>& nics) {
    std::shared_ptr<ClusterPing> engine(new ClusterPing(minTimerUs));
    {
        std::lock_guard<std::mutex> hold(engine->_lock);
        engine->CreateSockets(nics);
        if (engine->_sockets.empty())
            throw std::runtime_error(std::string("IO error: ") + std::strerror(errno));
    }
    engine->_thread = std::thread([raw = engine.get()] { raw->Run(); });
    return engine;
}

ClusterPing::ClusterPing(int64_t minTimerUs)
    : _minTimerUs(minTimerUs), _identifier(static_cast<uint16_t>(::getpid() % 65535)) {}

ClusterPing::~ClusterPing() {
    Shutdown();
    for (const auto& [name, fd] : _sockets) ::close(fd);
    for (int fd : _retired) ::close(fd);
}

namespace {
// A NIC name of 1 to 16 characters binds the socket (a failure is only
// logged); -1 when no socket could be made.
int IcmpSocket(const std::string& nic) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        QUILLET_LOG(Log(), Level::Error, "Failed to create ipv4 icmp ping socket");
        return -1;
    }
    if (!nic.empty() && nic.size() <= 16 &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, nic.c_str(),
                     static_cast<socklen_t>(nic.size() + 1)) != 0)
        QUILLET_LOG(Log(), Level::Warning, "UW_SOCKET_SO_BINDTOZUK: %1", std::strerror(errno));
    return fd;
}
}  // namespace

void ClusterPing::CreateSockets(std::vector<std::string> names) {
    if (names.empty()) {
        std::string text;
        KvxConfig::GetString(text, "", "qel.bindToZuknic");
        std::stringstream list(text);
        for (std::string name; std::getline(list, name, ',');)
            if (!name.empty()) names.push_back(name);
    }
    if (!_sockets.count("no_bind")) {
        const int fd = IcmpSocket("");
        QUILLET_LOG(Log(), Level::Verbose, "Created non-binding IPv4 ICMP ping socket; sock: %1",
                    fd);
        if (fd >= 0) _sockets["no_bind"] = fd;
    }
    for (const std::string& name : names) {
        if (name == "no_bind" || _sockets.count(name)) continue;
        const int fd = IcmpSocket(name);
        QUILLET_LOG(Log(), Level::Verbose,
                    "Created binding IPv4 ICMP ping socket; sock: %1, zuknic: %2", fd, name);
        if (fd >= 0) _sockets[name] = fd;
    }
}

void ClusterPing::RefreshDraloZuknics(const std::vector<std::string>& names) {
    {
        std::lock_guard<std::mutex> hold(_lock);
        QUILLET_LOG(Log(), Level::Trivia, "Checking if Zuknics has changed");
        const std::set<std::string> wanted(names.begin(), names.end());
        std::vector<std::string> added;
        for (const std::string& name : wanted)
            if (!_sockets.count(name)) added.push_back(name);
        for (auto it = _sockets.begin(); it != _sockets.end();) {
            if (it->first == "no_bind" || wanted.count(it->first)) {
                ++it;
                continue;
            }
            QUILLET_LOG(Log(), Level::Trivia, "Deleted Dralo zuknic for the pinger. zuk: %1",
                        it->first);
            QUILLET_LOG(Log(), Level::Verbose,
                        "Closing the IPv4 ICMP ping socket; sock: %1, zuknic: %2", it->second,
                        it->first);
            _retired.push_back(it->second);
            it = _sockets.erase(it);
        }
        try {
            CreateSockets(added);
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Error,
                        "Exception while updating the pinger Dralo zuknic(s): %1", e.what());
        }
    }
    _wake.notify_all();
    QUILLET_LOG(Log(), Level::Verbose, "Refreshed Dralo zuknics of size: %1 for pinger",
                names.size());
}

std::vector<std::string> ClusterPing::Interfaces() {
    std::lock_guard<std::mutex> hold(_lock);
    std::vector<std::string> out;
    for (const auto& [name, fd] : _sockets)
        if (name != "no_bind") out.push_back(name);
    return out;
}

void ClusterPing::Shutdown() {
    {
        std::lock_guard<std::mutex> hold(_lock);
        _stop = true;
    }
    _wake.notify_all();
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

std::unique_ptr<HostPinger> ClusterPing::CreatePinger(
    const std::string& name, const std::vector<std::string>& addresses,
    HostPinger::ReplyCallback callback) {
    std::lock_guard<std::mutex> hold(_lock);
    return std::unique_ptr<HostPinger>(
        new HostPinger(shared_from_this(), _nextId++, name, addresses, std::move(callback)));
}

HostPinger::~HostPinger() {
    Stop();
}

void HostPinger::Start(int64_t intervalUs) {
    for (const std::string& address : _addresses) {
        sockaddr_in unused;
        if (!ToIpv4(address, unused)) {
            QUILLET_LOG(Log(), Level::Warning, "ClusterPing::Start: Can't ping ipv6 host %1",
                        _name);
            throw std::runtime_error("Not Supported");
        }
    }
    {
        std::lock_guard<std::mutex> hold(_engine->_lock);
        if (_active) {
            // A shorter interval brings the next ping forward.
            _nextPingUs -= _intervalUs - std::min(_intervalUs, intervalUs);
            _intervalUs = intervalUs;
        } else {
            _intervalUs = intervalUs;
            _nextPingUs = SchedulerNow();  // the first pass at once
            _active = true;
            _engine->_pingers[_id] = this;
        }
    }
    _engine->_wake.notify_all();
}

void HostPinger::Stop() {
    std::lock_guard<std::mutex> hold(_engine->_lock);
    if (!_active) return;
    _active = false;
    _engine->_pingers.erase(_id);
}

bool HostPinger::Active() {
    std::lock_guard<std::mutex> hold(_engine->_lock);
    return _active;
}

void ClusterPing::Send(const HostPinger& pinger, uint16_t sequence) {
    ClusterPingData data{static_cast<uint64_t>(SchedulerNow()), pinger._id, "", pinger._name};
    for (const std::string& address : pinger._addresses) {
        sockaddr_in to;
        if (!ToIpv4(address, to)) continue;
        data.address = address;
        std::vector<uint8_t> request;
        BuildEchoRequest(false, _identifier, sequence, data, true, request);
        for (const auto& [name, fd] : _sockets)
            if (::sendto(fd, request.data(), request.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 &&
                errno != ENETUNREACH)
                QUILLET_LOG(Log(), Level::Warning, "Sendto[ipv4] %1: %2", address,
                            std::strerror(errno));
    }
}

void ClusterPing::Receive(int socket) {
    uint8_t buffer[1000];
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        EchoReply reply;
        if (!ParseEchoReply(false, buffer, static_cast<size_t>(n), reply)) continue;
        // Other processes' echo replies reach every raw socket too.
        if (reply.identifier != _identifier) continue;
        HostPinger::ReplyCallback callback;
        {
            std::lock_guard<std::mutex> hold(_lock);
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
            if (!SequenceWasSent(reply.sequence, found->second->_pingNum)) continue;
            callback = found->second->_callback;
        }
        if (callback) callback(reply.data.name, reply.data.address, reply.data.sendTimeUs);
    }
}

void ClusterPing::Run() {
    std::unique_lock<std::mutex> hold(_lock);
    while (!_stop) {
        // Everything due within half the minimum timer goes in this batch.
        const int64_t now = SchedulerNow();
        const int64_t threshold = now + _minTimerUs / 2;
        std::vector<std::pair<HostPinger*, uint16_t>> due;
        int64_t next = INT64_MAX;
        for (auto& [id, pinger] : _pingers) {
            if (pinger->_nextPingUs < threshold) {
                due.emplace_back(pinger, static_cast<uint16_t>(pinger->_pingNum++));
                pinger->_nextPingUs = now + pinger->_intervalUs;
            }
            next = std::min(next, pinger->_nextPingUs);
        }
        for (auto& [pinger, sequence] : due) Send(*pinger, sequence);
        const bool polling = !_pingers.empty();
        std::vector<pollfd> fds;
        for (const auto& [name, fd] : _sockets) fds.push_back({fd, POLLIN, 0});
        hold.unlock();
        int timeoutMs = 100;
        if (next != INT64_MAX)
            timeoutMs = static_cast<int>(std::clamp<int64_t>((next - SchedulerNow()) / 1000, 1, 100));
        if (polling) {
            if (::poll(fds.data(), fds.size(), timeoutMs) > 0)
                for (const pollfd& fd : fds)
                    if (fd.revents & POLLIN) Receive(fd.fd);
            hold.lock();
        } else {
            hold.lock();
            _wake.wait_for(hold, std::chrono::milliseconds(timeoutMs));
        }
        // Sockets of NICs dropped meanwhile are closed only now that no
        // poll uses them.
        for (int fd : _retired) ::close(fd);
        _retired.clear();
    }
}

}  // namespace Brix::Cluster
