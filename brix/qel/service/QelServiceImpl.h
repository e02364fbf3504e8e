#pragma once
// The agent's SOAP service object "qelService": the management server logs
// in through it, pushes the cluster objects (host list, cluster
// configuration, VM metadata, key-value store) that it hands to the cluster
// manager, and reads the agent's view of the cluster from its properties
// (cluster state, slaves, locked datastores, events).
//
// Threads: methods run on SOAP request threads, the handlers on the
// publishers' threads. Every published member is guarded by the object's
// reader-writer lock (getters shared, handlers exclusive); calls into the
// cluster manager and the host connection are made without it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bindings/brix/brix.h"
#include "bindings/zund/zund.event.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/common/QelServiceLogger.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/service/QelDump.h"
#include "brix/qel/service/QelLoginChecks.h"
#include "brix/qel/service/QelLoginThrottle.h"
#include "brix/qel/service/QelMoTaskManager.h"
#include "brix/qel/service/QelServiceFeeds.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "kvx/common/KvxHovaEventManager.h"
#include "kvx/common/KvxMoBase.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/main/session/Session.h"

namespace Brix::Cluster {
class ClusterManager;
}
namespace Ostik {
class Activation;
}

// What a successful login attaches to the SOAP session.
class QelSessionAuthData final : public Quillet::SessionAuthData, public Quillet::ObjectImpl {
  public:
    QelSessionAuthData(std::string user, bool hasAdminRole)
        : _user(std::move(user)), _hasAdminRole(hasAdminRole) {}
    std::string GetUserName() override { return _user; }
    bool HasAdminRole() const { return _hasAdminRole; }
    void GetStats(Quillet::PerfCounter::LwStatsBuilder&) override {}
    void OnSessionClose() override {}

  private:
    std::string _user;
    bool _hasAdminRole;
};

// What the service object reaches outside itself; the defaults are the host
// connection and the cluster manager of its agent, tests put their own.
// Its clocks and the timer of its automatic dumps are the agent context's.
struct QelServiceLinks {
    // The management server's credentials against the host management
    // service on port; isAdministrator tells whether the user holds the
    // administrator role. False when they are refused or the host is away.
    std::function<bool(const std::string& user, const std::string& password, int32_t port,
                       bool& isAdministrator)>
        checkCredentials;
    // The agent's own connection to the host management service.
    std::function<bool()> connect;
    std::function<Brix::Cluster::ClusterManager*()> cluster;
    QelInventoryMarks inventory;
    // An orderly stop of the process, asked for by shutdown.
    std::function<void()> stop;
    // The suspend-to-memory attributes of VMs, to the inventory's queue.
    std::function<void(const std::vector<std::string>& vms, const QelStmAttributes&)>
        queueStmAttributes;
    // The agent's context; required.
    Quillet::Ref<Brix::AgentContext> context;
    // The agent's links to its placement module (null: none, so the
    // placement methods do nothing).
    Quillet::Ref<Brix::PlacementLinks> placement;
    // The pause between two rounds of a wait; unset, a sleep through the
    // context's scheduler. Tests on a stepped clock step it here.
    std::function<void(int64_t ms)> sleepMs;
};

// The host connection, cluster manager and inventory of the agent of
// context, read from its peers at each call, and that context; until its
// inventory made the connection, no host connection (std::invalid_argument
// without a context). The program adds its orderly stop.
QelServiceLinks QelDefaultServiceLinks(Quillet::Ref<Brix::AgentContext> context);

class QelServiceImpl final : public Brix::QelService, public KvxMoMutexed {
  public:
    static constexpr const char* kId = "qelService";

    // Creates the singleton, installs it in its agent's peers and
    // initialises it; false when that fails. std::invalid_argument for
    // links without a context, as from the constructor.
    static bool Init(QelServiceLinks links);
    // The process's service object: the last one started. Code of an agent
    // reaches its own through its context's peers.
    static QelServiceImpl* GetInstance();
    // Makes the object the SOAP server's root object and starts the SIGUSR2
    // poll over its agent.
    static bool StartInstance();
    // The lumd port of the service object's last successful login (443
    // before any, and without a service object).
    static int32_t GetLumdPort();
    int32_t LumdPort() const { return _lumdPort.load(); }
    Brix::AgentPeers& Peers() { return _context->Peers(); }

    explicit QelServiceImpl(QelServiceLinks links);
    ~QelServiceImpl() override;

    const Ostik::Type* GetType() const override { return Brix::QelService::_GetStaticType(); }
    Ostik::MoRef* GetMoRef() const override { return KvxMoMutexed::GetMoRef(); }
    void NotifyDestroyed() override { KvxMoMutexed::NotifyDestroyed(); }

    void GetDebugManager(Quillet::Ref<Ostik::MoRef>& result) override;
    void GetAbout(Quillet::Ref<Zund::AboutInfo>& result) override;
    Quillet::System::DateTime GetServerTime() override;
    void GetSlave(Quillet::Ref<Ostik::DataArray<Brix::SlaveInfo>>& result) override;
    std::string GetClusterState() override;
    void GetProtectedVm(Quillet::Ref<Ostik::Array<std::string>>& result) override;
    void GetVmUnprotectRequest(Quillet::Ref<Ostik::Array<std::string>>& result) override;
    void GetLockedDatastore(
        Quillet::Ref<Ostik::DataArray<Brix::LockedDatastoreInfo>>& result) override;
    void GetEvent(Quillet::Ref<Ostik::DataArray<Zund::Event::Event>>& result) override;
    void GetVmPlacementRequest(Quillet::Ref<Brix::PlacementRequest>& result) override;
    void GetProfileManager(Quillet::Ref<Ostik::MoRef>& result) override;
    void GetProfiler(Quillet::Ref<Ostik::MoRef>& result) override;

    // A SOAP login is admitted by its source's throttle (the session's
    // client address, QelLoginThrottle.h) or refused unchecked at once;
    // an admitted one is answered once its credentials were checked at its
    // turn, through the login checks (QelLoginChecks.h), no thread held
    // while it waits. The object browser's login, which cannot be answered
    // later, is checked on its own thread, one at a time, when its turn is
    // now, and refused unchecked otherwise.
    void QelServiceLogin(const std::string& username, const std::string& password,
                         int32_t lumdPort) override;
    void QelServiceLogout() override;
    void SetHostList(Brix::HostList* hostList,
                     const Quillet::Optional<std::string>& hostId) override;
    void UpdateSuspendToMemoryVMsHAAttributes(Ostik::Array<std::string>* vmCfgPaths,
                                              const std::string& hostId, int64_t timeoutSecs,
                                              bool clearFailoverDelay) override;
    void RetrieveHostList(Quillet::Ref<Brix::HostList>& result) override;
    void SetVmMetadata(Brix::VirtualMachineMetadata* vmMetadata) override;
    void SetPlacementUpdate(Brix::PlacementUpdate* update) override;
    void SetHeartBeat() override;
    void SetFallbackToSPE(const std::string& reason) override;
    void SetClusterConfig(Brix::ConfigInfoEx* config) override;
    void RetrieveClusterInfo(Quillet::Ref<Brix::ClusterInfo>& result) override;
    void SetKvStore(Brix::KvStore* kvStore, bool isUpdate) override;
    void DumpDebugInfo(const Quillet::Optional<std::string>& filename) override;
    void MarkFT(const std::string& vmCfgPath) override;
    void MarkFTDone(const std::string& vmCfgPath) override;
    void SetDatastoreDisabled(const std::string& dsMountPath) override;
    void UnsetDatastoreDisabled(const std::string& dsMountPath) override;
    void MarkSTravin(const std::string& srcVmCfgPath) override;
    void MarkSTravinDone(const std::string& srcVmCfgPath) override;
    void QelServiceShutdown() override;

    bool Initialize();
    bool IsMaster();
    // The request that the management server's placement engine reads from
    // the vmPlacementRequest property.
    bool PublishPlacementRequest(Quillet::Ref<Brix::PlacementRequest> request);

    // State dumps. One is written at a time; others wait for it. A named
    // file is a plain name in the log directory, created 0600 without
    // following a link; without a name the dump goes to the dump log.
    void DumpToWriter(const Quillet::Optional<std::string>& filename, uint32_t reason);
    // An automatic dump on the timer, throttled: a FailoverStart, Isolation
    // or Partition request within an hour of the last automatic dump's
    // start is dropped. Returns at once.
    void Dump(uint32_t reason);
    // The service object's section of a dump; brief for any reason but User.
    void DumpState(Quillet::Writer& writer, uint32_t reason);
    // (Re)creates the dump log and its writer.
    void SetupDumpLog();
    // Seconds between polls of the SIGUSR2 flag ("qel.dumpRequestPollInterval",
    // read by the initialisation; 0 means 10).
    static uint32_t GetDumpPollInterval();
    static void ReadDumpPollInterval();

    // The notification handlers.
    // The cluster manager's state, as brix.ClusterInfo.ClusterState numbers it.
    void HandleClusterStateChange(uint32_t reported);
    void HandleEvent(Zund::Event::Event* event);
    bool UpdateEventLimits();
    // Master only.
    void HandleHostState(const std::string& hostId, bool removed,
                         const Quillet::Optional<uint32_t>& state);
    void HandleDsState(const std::string& path, int32_t changeType);
    void HandleVmState(const std::string& vmId, const Quillet::Optional<bool>& isProtected,
                       const Quillet::Optional<bool>& unprotectRequest);
    // The records of one notification, in their order, under one hold of
    // the write lock.
    void HandleVmStates(const std::vector<QelVmRecord>& records);
    void HandleInitialProtectedList(const std::string& path, const std::vector<std::string>& vms);

  private:
    template <class T>
    class Listener final : public Brix::Notifications::NotificationHandler<T>,
                           public Quillet::ObjectImpl {
      public:
        using Handle_ = std::function<void(const Brix::Notifications::Notification<T>*)>;
        explicit Listener(Handle_ handle) : _handle(std::move(handle)) {}
        void Handle(const Brix::Notifications::Notification<T>* n) override { _handle(n); }

      private:
        Handle_ _handle;
    };

    Brix::Cluster::ClusterManager* Cluster();
    int64_t MonotonicUs() { return _context->MonotonicUs(); }
    // Null before the placement module started.
    Brix::PlacementForService* Placement() const {
        return _links.placement ? _links.placement->ForService() : nullptr;
    }
    // The suspend-to-memory marks of VMs that the management server gives
    // back: their changes cleared, their failover records forgotten.
    void ForgetStmMarks(const std::vector<std::string>& vms);
    // The login's check and its effects, now, ending its admission; throws
    // its fault.
    void Login(Quillet::Session* session, const std::string& source, const std::string& user,
               const std::string& password, int32_t lumdPort);
    // An admitted login's check once its source's wait is over: into the
    // login checks, a known good source's at once and first, another's at
    // its shared turn.
    void CheckAtTurn(QelLoginChecks::Check check, bool knownGood);
    // An admitted login at its turn, answered through its activation's
    // response.
    void AnswerLogin(const Quillet::Ref<Ostik::Activation>& activation, const std::string& source,
                     const std::string& user, const std::string& password, int32_t lumdPort);
    void SetClusterStateLocked(Brix::Cluster::ClusterState state);
    void DropOldestEventLocked();
    void ForgetMasterStateLocked(const std::string& hostId);
    void FollowMasterFeedsLocked();
    void ApplyVmStateLocked(const QelVmRecord& record);
    // True when the event's tag does not parse or the host's events have
    // gone past it; otherwise the tag becomes the host's last. Under
    // _eventOrder.
    bool IsRepeatedEventOrdered(const Zund::Event::Event& event);

    QelServiceLinks _links;
    const Quillet::Ref<Brix::AgentContext> _context;
    std::atomic<int32_t> _lumdPort{443};
    QelLoginThrottle _logins;
    QelLoginChecks _checks;
    std::atomic<bool> _browserChecking{false};
    std::string _clusterStateName;
    // Written under the write lock; read without it where a stale answer
    // is as good as one a moment later.
    std::atomic<Brix::Cluster::ClusterState> _clusterState{
        Brix::Cluster::ClusterState::Uninitialized};
    std::unordered_map<std::string, std::string> _slaves;
    std::unordered_set<std::string> _protectedVms;
    std::unordered_map<std::string, bool> _lockedDatastores;
    std::unordered_set<std::string> _unprotectRequests;
    Quillet::Ref<Brix::PlacementRequest> _placementRequest;
    std::deque<Quillet::Ref<Zund::Event::Event>> _events;
    int64_t _maxMasterEvents = 1000;
    int64_t _maxSlaveEvents = 600;
    Quillet::Ref<QelMoTaskManager> _taskManager;
    // Taken before the write lock, never under it: orders the slaves'
    // events and guards the event tracking, which the role's changes and a
    // slave's removal also take it for.
    std::mutex _eventOrder;
    // The master's last (version, key) of each host's events.
    Quillet::Ref<KvxHovaEventManager> _eventTracking{new KvxHovaEventManager};
    Quillet::Ref<Zund::AboutInfo> _about;
    Quillet::Ref<Quillet::Service::Logger> _dumpLogger;
    Quillet::Ref<Quillet::Writer> _dumpWriter;
    Quillet::Ref<QelDumpCallback> _dumpCallback;
    Quillet::Ref<KvxMutex> _dumpMutex{new KvxMutex("QELDump", Brix::kQelDumpLockRank)};
    bool _dumpInProgress = false;  // under _dumpMutex
    Quillet::Ref<Quillet::Object> _dumpListener;
    Quillet::Ref<Quillet::Object> _clusterStateListener;
    Quillet::Ref<Quillet::Object> _configListener;
    Quillet::Ref<Quillet::Object> _masterListeners;
    Quillet::Ref<Listener<Zund::Event::Event>> _eventListener;
};
