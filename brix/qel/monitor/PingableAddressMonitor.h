#pragma once
// The isolation-address and host-access monitors: each pings a set of
// addresses over ICMP through the cluster manager's ping engine and reports
// through events whether every address answers. The base holds the whole
// cycle (pass, verification after the reply time-out, next pass after the
// poll or the retry interval); the subclasses give the addresses, the
// cluster states they run in and the events.
//
// Threads: passes and verifications on the system pool (work item and
// timer), replies on the ping engine's thread, notifications on their
// publishers' threads. "PingableAddressMonitor" guards every field and is
// never held while a pinger starts or stops or a report goes out; the two
// change flags are atomics.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brix/public/ClusterConfigChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/ClusterHostList.h"
#include "brix/qel/cluster/membership/ClusterPing.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/QelModuleRow.h"
#include "brix/qel/events/Notifications.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::Service {
class Logger;
}

namespace Brix::Monitor {

Quillet::Service::Logger* GetMonitorLogger();  // "Monitor"

// An HA event as the monitors would post it: its type (an event class or an
// extended event id), severity ("" for a typed event) and arguments.
struct MonitorEvent {
    std::string type;
    std::string severity;
    std::vector<std::pair<std::string, std::string>> args;
};

// What the monitors ask of the agent; tests give their own.
class MonitorServices {
  public:
    using Reply = std::function<void(const std::string& address)>;
    virtual ~MonitorServices() = default;
    virtual int64_t NowUs() = 0;
    virtual void ScheduleWorkItem(std::function<void()> work) = 0;
    virtual void ScheduleTimer(std::function<void()> work, int64_t delayUs) = 0;
    virtual int64_t GetLong(const char* key, int64_t defaultValue) = 0;
    // Null when there is no ping engine.
    virtual std::shared_ptr<Cluster::PingerControl> CreatePinger(
        const std::string& name, const std::vector<std::string>& addresses, Reply reply) = 0;
    virtual void GetIsolationAddresses(std::set<std::string>& out) = 0;
    virtual Cluster::HostListRef GetHostList() = 0;
    virtual std::string GetMyHostId() = 0;
    virtual void PostEvent(const MonitorEvent& event) = 0;
    // Where the monitors listen; the process bus unless the services say.
    virtual Notifications::Bus& NotificationBus() { return Notifications::ProcessBus(); }
};

// The agent's services over the context's clock (std::invalid_argument
// without a context), the system pool and the pings given, else the context's, else the cluster
// manager's; events are logged on "Monitor" where they would be posted.
std::shared_ptr<MonitorServices> MakeAgentMonitorServices(
    Quillet::Ref<AgentContext> context, std::shared_ptr<AgentPings> engine = nullptr);

class PingableAddressMonitor
    : public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
      public Notifications::NotificationHandler<Notifications::ClusterConfigChange>,
      public virtual Quillet::Object {
  public:
    struct Settings {
        const char* pollKey;
        uint32_t minPoll, maxPoll;
        uint32_t retryInterval;
        const char* pingerName;
    };

    // Registers for the cluster state and configuration and reads the poll
    // interval and the reply time-out.
    virtual void Init();
    void Start();
    void Stop();
    void Handle(const Notifications::Notification<Notifications::ClusterConfigChange>*) override;

    // The steps of the cycle, as the pool runs them.
    void MonitorAccess();
    void VerifyAllReplies();
    void PingReply(const std::string& address);

    uint32_t GetPollInterval();
    uint32_t GetPingReplyTimeout();
    bool IsRunning();

  protected:
    PingableAddressMonitor(const Settings& settings, std::shared_ptr<MonitorServices> services);
    virtual ~PingableAddressMonitor() = default;

    // An empty text: every address answered.
    virtual void ReportPingResult(const std::string& text) = 0;
    virtual bool UpdateAddressList(bool force) = 0;

    // The setting as an unsigned 32-bit value, clamped into [min, max].
    uint32_t GetValue(uint32_t defaultValue, const char* key, uint32_t min, uint32_t max);
    void Report(const std::string& text);

    const Settings _settings;
    const std::shared_ptr<MonitorServices> _services;
    std::atomic<bool> _configChanged{true};
    Quillet::Ref<KvxMutex> _lock;  // every field below
    std::vector<std::string> _addresses, _pending;

  private:
    uint32_t _pollInterval = 300;
    uint32_t _pingReplyTimeout = 3;
    int64_t _lastFullPoll = 0;  // seconds
    std::vector<std::string> _retryAddresses;
    std::string _lastReport = "Uninitialized";
    bool _running = false;
    bool _scheduled = false;
    std::set<std::string> _unreachable;
    std::atomic<bool> _unreachableChanged{false};
    std::shared_ptr<Cluster::PingerControl> _pinger;
    std::vector<std::string> _pingerAddresses;
};

class IsoAddressMonitor : public PingableAddressMonitor, public Quillet::ObjectImpl {
  public:
    explicit IsoAddressMonitor(std::shared_ptr<MonitorServices> services);
    void Handle(const Notifications::Notification<Notifications::ClusterStateChange>*) override;
    using PingableAddressMonitor::Handle;

  protected:
    void ReportPingResult(const std::string& text) override;
    bool UpdateAddressList(bool force) override;
};

class HostAccessMonitor
    : public PingableAddressMonitor,
      public Notifications::NotificationHandler<Notifications::ClusterMembershipChange>,
      public Quillet::ObjectImpl {
  public:
    explicit HostAccessMonitor(std::shared_ptr<MonitorServices> services);
    // Also registers for membership changes.
    void Init() override;
    void Handle(const Notifications::Notification<Notifications::ClusterStateChange>*) override;
    void Handle(
        const Notifications::Notification<Notifications::ClusterMembershipChange>*) override;
    using PingableAddressMonitor::Handle;

  protected:
    void ReportPingResult(const std::string& text) override;
    bool UpdateAddressList(bool force) override;

  private:
    std::unordered_map<std::string, std::string> _hostNames;  // address -> host name
};

// The module start: the logger, both monitors (kept for the life of the
// process) and their registrations, on context's clock (the process's when
// null); true.
bool Init(Quillet::Ref<AgentContext> context = nullptr);
// The row "isolation and host-access monitors" of the agent's start table.
std::vector<QelModuleRow> MonitorModuleRows(Quillet::Ref<AgentContext> context);

}  // namespace Brix::Monitor
