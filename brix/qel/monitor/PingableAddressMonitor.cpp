/*
 * Runs a self-rescheduling ping cycle over a list of addresses and turns changes of its outcome
 * into events. Start() queues MonitorAccess(), which picks the addresses and starts a pinger;
 * PingReply() strikes answering addresses off _pending, and after the time-out VerifyAllReplies()
 * adds what is left to _unreachable, reports and times the next MonitorAccess(). Stop() only
 * clears a flag that the next pass reads. Cluster notifications start and stop the cycle or raise
 * _configChanged, which makes the next pass call the subclass's UpdateAddressList().
 */
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/monitor/PingableAddressMonitor.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>

#include "quillet/system/Logger.h"

namespace Brix::Monitor {

using Quillet::Ref;
namespace Level = Quillet::Service::Level;
using StateChange = Notifications::ClusterStateChange;

namespace {

constexpr int64_t kUsPerSec = 1'000'000;
constexpr int64_t kPingIntervalUs = 1'000'000;
constexpr uint32_t kSlave = 2;

Quillet::Service::Logger* Log() {
    return GetMonitorLogger();
}

// The set is sorted, so the same addresses give the same text whatever order they failed in, and
// Report() can compare texts to detect a change.
std::string Join(const std::set<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Only the first change of a notification counts. One without changes reads as state 0, which
// stops both monitors.
uint32_t FirstState(const Notifications::Notification<StateChange>* notification) {
    return notification->changes.empty() ? 0 : notification->changes.front()->state;
}

}  // namespace

Quillet::Service::Logger* GetMonitorLogger() {
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "Monitor");
        return made;
    }();
    return logger;
}

// ---------------------------------------------------------------- the cycle

PingableAddressMonitor::PingableAddressMonitor(const Settings& settings,
                                               std::shared_ptr<MonitorServices> services)
    : _settings(settings),
      _services(std::move(services)),
      _lock(new KvxMutex("PingableAddressMonitor", Brix::kLeafLockRank)) {}

void PingableAddressMonitor::Init() {
    _services->NotificationBus().AddListener<StateChange>(this);
    _services->NotificationBus().AddListener<Notifications::ClusterConfigChange>(this);
    uint32_t poll = GetValue(300, _settings.pollKey, _settings.minPoll, _settings.maxPoll);
    uint32_t timeout = GetValue(3, "qel.hostHealthPingReplyTimeout", 1, 30);
    // A reply time-out as long as the interval leaves no time between passes.
    if (timeout >= poll) {
        // Poll 30 with time-out 30 gives 29. Only a poll interval of 30 can get here, as the
        // time-out is at most 30 and no poll minimum is lower.
        timeout = poll - 1;
        QUILLET_LOG(Log(), Level::Error,
                    "Poll interval: %1 shorter than input ping reply timeout. Adjusting ping "
                    "reply timeout to %2",
                    poll, timeout);
    }
    QUILLET_LOG(Log(), Level::Verbose, "Poll interval: %1 Ping reply timeout: %2", poll, timeout);
    KvxMutex::Locker hold(_lock.GetPtr());
    _pollInterval = poll;
    _pingReplyTimeout = timeout;
}

uint32_t PingableAddressMonitor::GetValue(uint32_t defaultValue, const char* key, uint32_t min,
                                          uint32_t max) {
    // The cast comes before the range check, so a negative setting ends at the maximum: -1 turns
    // into 4294967295 and, for a poll interval, is clamped to 86400.
    const uint32_t value = static_cast<uint32_t>(_services->GetLong(key, defaultValue));
    if (value >= min && value <= max) return value;
    const uint32_t clamped = value < min ? min : max;
    QUILLET_LOG(Log(), Level::Error, "%1 Invalid value for %2: %3", "GetValue", key, clamped);
    return clamped;
}

void PingableAddressMonitor::Start() {
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        _running = true;
        // After a quick Stop() and Start() the old chain of passes is still queued and carries on,
        // so queuing another would run two cycles side by side.
        if (_scheduled) return;
        _scheduled = true;
    }
    QUILLET_LOG(Log(), Level::Info, "Starting PingableAddressMonitor");
    Ref<PingableAddressMonitor> self(this);
    _services->ScheduleWorkItem([self] { self->MonitorAccess(); });
}

void PingableAddressMonitor::Stop() {
    KvxMutex::Locker hold(_lock.GetPtr());
    // Nothing is cancelled here: a pending verification still reports, and the pass after it sees
    // the flag and ends the chain.
    _running = false;
}

void PingableAddressMonitor::Handle(
    const Notifications::Notification<Notifications::ClusterConfigChange>*) {
    QUILLET_LOG(Log(), Level::Verbose, "Got a cluster config change");
    _configChanged = true;
}

void PingableAddressMonitor::MonitorAccess() {
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        if (!_running) {
            // Tested and cleared under one lock, so a concurrent Start() either keeps this chain
            // alive or queues a fresh one.
            _scheduled = false;
            return;
        }
    }
    const int64_t now = _services->NowUs() / kUsPerSec;
    bool expected = true;
    // The flag is cleared before the update, so a change that arrives while the list is being read
    // sets it again for the next pass. It starts out true, which makes the first pass load the
    // list.
    if (_configChanged.compare_exchange_strong(expected, false) && UpdateAddressList(true)) {
        KvxMutex::Locker hold(_lock.GetPtr());
        if (_addresses.empty()) QUILLET_LOG(Log(), Level::Verbose, "Empty pingable addr list");
    }
    std::vector<std::string> chosen;
    std::shared_ptr<Cluster::PingerControl> pinger, old;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        // With nothing unreachable, or a poll interval after the last full pass, all addresses are
        // pinged; otherwise only the silent ones. With a poll interval of 60 and a retry interval
        // of 5, the passes 5 to 55 seconds after a full one are retries and the pass at 60 is full
        // again.
        if (_unreachable.empty() || _lastFullPoll + _pollInterval <= now) {
            chosen = _addresses;
            _lastFullPoll = now;
        } else {
            expected = true;
            if (_unreachableChanged.compare_exchange_strong(expected, false)) {
                _retryAddresses.clear();
                for (const std::string& address : _addresses)
                    if (_unreachable.count(address)) _retryAddresses.push_back(address);
            }
            chosen = _retryAddresses;
        }
        // A pinger is bound to its addresses, so it is reused only for an equal list. The move
        // leaves _pinger null, which makes the code below build a new one.
        if (_pinger && _pingerAddresses != chosen) old = std::move(_pinger);
        pinger = _pinger;
    }
    if (old) old->Stop();
    if (!pinger) {
        Ref<PingableAddressMonitor> self(this);
        pinger = _services->CreatePinger(_settings.pingerName, chosen,
                                         [self](const std::string& address) {
                                             self->PingReply(address);
                                         });
    }
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        _pinger = pinger;
        _pingerAddresses = chosen;
        // Set before Start(), because replies may arrive while it is still running and must find
        // this pass's addresses.
        _pending = chosen;
    }
    try {
        if (!pinger) throw std::runtime_error("No ICMP ping engine");
        pinger->Start(kPingIntervalUs);
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Warning, "Failed to start pinger: %1", e.what());
        KvxMutex::Locker hold(_lock.GetPtr());
        // No timer follows, so the cycle is over; with _scheduled cleared, a later Start() can
        // queue a new one.
        _scheduled = false;
        return;
    }
    uint32_t timeout;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        timeout = _pingReplyTimeout;
    }
    Ref<PingableAddressMonitor> self(this);
    _services->ScheduleTimer([self] { self->VerifyAllReplies(); }, timeout * kUsPerSec);
}

void PingableAddressMonitor::PingReply(const std::string& address) {
    std::shared_ptr<Cluster::PingerControl> stop;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        auto found = std::find(_pending.begin(), _pending.end(), address);
        if (found != _pending.end()) _pending.erase(found);
        _unreachable.erase(address);
        // The last awaited reply ends the pinging early and reports success without waiting for
        // the time-out. VerifyAllReplies() still runs afterwards, to time the next pass.
        if (_pending.empty()) stop = _pinger;
    }
    if (stop) {
        stop->Stop();
        Report("");
    }
    _unreachableChanged = true;
}

void PingableAddressMonitor::VerifyAllReplies() {
    std::shared_ptr<Cluster::PingerControl> pinger;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        pinger = _pinger;
    }
    if (pinger) pinger->Stop();
    std::string text;
    int64_t delay;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        for (const std::string& address : _pending) {
            // A silent address is logged once, not at each retry; a reply takes it out of
            // _unreachable and so allows a new log line.
            if (_unreachable.count(address)) continue;
            QUILLET_LOG(Log(), Level::Info, "No ping reply from %1", address);
            _unreachable.insert(address);
        }
        _unreachableChanged = true;
        text = Join(_unreachable);
        // The time-out has already passed, so it is taken off to keep passes one interval apart:
        // 300 - 3 leaves 297 seconds. The signed type matters, since 5 - 30 gives -25, which is
        // raised to 0 below.
        delay = int64_t{text.empty() ? _pollInterval : _settings.retryInterval} - _pingReplyTimeout;
    }
    Report(text);
    Ref<PingableAddressMonitor> self(this);
    _services->ScheduleTimer([self] { self->MonitorAccess(); }, std::max<int64_t>(delay, 0) * kUsPerSec);
}

void PingableAddressMonitor::Report(const std::string& text) {
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        // A successful pass can report from both PingReply() and VerifyAllReplies(), and retries
        // repeat the same failure, so equal texts are dropped. The initial text matches no result,
        // so the first outcome is reported.
        if (text == _lastReport) return;
        _lastReport = text;
    }
    // Called with the lock released, as the host monitor's version takes it.
    ReportPingResult(text);
}

uint32_t PingableAddressMonitor::GetPollInterval() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _pollInterval;
}

uint32_t PingableAddressMonitor::GetPingReplyTimeout() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _pingReplyTimeout;
}

bool PingableAddressMonitor::IsRunning() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _running;
}

// ------------------------------------------------ the isolation addresses

IsoAddressMonitor::IsoAddressMonitor(std::shared_ptr<MonitorServices> services)
    : PingableAddressMonitor({"qel.isolationPollInterval", 30, 86'400, 5, "isolationPinger"},
                             std::move(services)) {}

void IsoAddressMonitor::Handle(const Notifications::Notification<StateChange>* notification) {
    // States 0 and 1 stop the cycle; a change among the states from 2 up leaves a running monitor
    // as it is.
    if (FirstState(notification) < kSlave)
        Stop();
    else if (!IsRunning())
        Start();
}

void IsoAddressMonitor::ReportPingResult(const std::string& text) {
    if (text.empty())
        _services->PostEvent({"com.tolvex.qvp.HA.AllIsoAddrsPingable", "info", {}});
    else
        _services->PostEvent(
            {"Zund::Event::HostIsolationIpPingFailedEvent", "", {{"isolationIp", text}}});
}

bool IsoAddressMonitor::UpdateAddressList(bool) {
    std::set<std::string> texts;
    _services->GetIsolationAddresses(texts);
    std::vector<std::string> resolved;
    for (const std::string& text : texts) {
        addrinfo hints{};
        // Accepts only numeric addresses, so a host name fails here instead of causing a name
        // lookup.
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* found = nullptr;
        const int error = ::getaddrinfo(text.c_str(), nullptr, &hints, &found);
        if (error != 0) {
            QUILLET_LOG(Log(), Level::Error, "Getaddrinfo failed: %1. IP address %2 skipped",
                        ::gai_strerror(error), text);
            continue;
        }
        const int family = found->ai_family;
        ::freeaddrinfo(found);
        if (family != AF_INET && family != AF_INET6) {
            QUILLET_LOG(Log(), Level::Error, "Unexpected family %1 for %2. IP address skipped",
                        family, text);
            continue;
        }
        resolved.push_back(text);
    }
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        // False only when there were no addresses before and are none now; losing the last address
        // counts as an update and empties the list.
        if (resolved.empty() && _addresses.empty()) return false;
        _addresses = std::move(resolved);
    }
    QUILLET_LOG(Log(), Level::Verbose, "Isolation addresses have changed");
    return true;
}

// ------------------------------------------------------ the other hosts

HostAccessMonitor::HostAccessMonitor(std::shared_ptr<MonitorServices> services)
    : PingableAddressMonitor({"qel.hostPollInterval", 300, 86'400, 10, "healthMonHostPinger"},
                             std::move(services)) {}

void HostAccessMonitor::Init() {
    PingableAddressMonitor::Init();
    _services->NotificationBus().AddListener<Notifications::ClusterMembershipChange>(
        this);
}

void HostAccessMonitor::Handle(const Notifications::Notification<StateChange>* notification) {
    // Only a slave watches the other hosts.
    if (FirstState(notification) == kSlave)
        Start();
    else
        Stop();
}

void HostAccessMonitor::Handle(
    const Notifications::Notification<Notifications::ClusterMembershipChange>*) {
    QUILLET_LOG(Log(), Level::Info, "Cluster membership changed");
    _configChanged = true;
}

void HostAccessMonitor::ReportPingResult(const std::string& text) {
    if (text.empty()) {
        _services->PostEvent({"com.tolvex.qvp.HA.AllHostAddrsPingable", "info", {}});
        return;
    }
    std::string unpingable;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        for (const std::string& address : _pending) {
            auto name = _hostNames.find(address);
            unpingable += " " + (name == _hostNames.end() ? std::string() : name->second) + ":" +
                          address;
        }
    }
    _services->PostEvent(
        {"com.tolvex.qvp.HA.NotAllHostAddrsPingable", "warning", {{"unpingableAddrs", unpingable}}});
}

bool HostAccessMonitor::UpdateAddressList(bool) {
    QUILLET_LOG(Log(), Level::Info, "Updating address list");
    // The list and the id are fetched before the lock is taken, so no cluster call runs under it.
    Cluster::HostListRef list = _services->GetHostList();
    const std::string self = _services->GetMyHostId();
    KvxMutex::Locker hold(_lock.GetPtr());
    _hostNames.clear();
    _addresses.clear();
    // Without a host list the addresses of the old one are dropped, and the update still counts.
    if (!list) return true;
    for (const Cluster::ClusterHostEntry& host : list->hosts) {
        if (host.hostId == self) continue;
        for (const std::string& address : host.addresses) {
            _hostNames[address] = host.hostName;
            _addresses.push_back(address);
        }
    }
    return true;
}

}  // namespace Brix::Monitor
