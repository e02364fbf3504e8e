/*
 * Builds one agent's work queue, VM operations managers and policies, and switches the policies as
 * the cluster state changes. Init makes and keeps the manager, and Initialize connects its parts
 * and starts the queue. The bus then delivers cluster states, which HandleClusterState turns into
 * Enable and Disable calls, and dump requests, which Dump answers. The queue's hook comes back
 * through RunPendingWork so that the three operations managers do their pending work.
 */
#include "brix/qel/policies/PolicyManager.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/policies/LocalIsolationPolicy.h"
#include "brix/qel/policies/LocalVmcpPolicy.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"
#include "brix/qel/policies/globalPolicy/GlobalPolicy.h"
#include "brix/qel/policies/localVmMonitoringPolicy/LocalVmMonitoringPolicy.h"
#include "brix/qel/policies/vmOperations/VmOpEnvironment.h"
#include "brix/qel/policies/vmOperations/VmOperationsManager.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/QelMsgs.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies {

using Notifications::ClusterStateChange;
using Notifications::DumpStateChange;
using Notifications::Notification;
using Quillet::Ref;
using VmOperations::PointerText;
using Quillet::Service::Level::Error;
using Quillet::Service::Level::Verbose;
using VmOperations::VmOperationsManager;

namespace {

// The manager of the latest Init, whichever agent it belongs to. Code that serves one agent must
// go through that agent's peers instead.
std::atomic<PolicyManager*> g_last{nullptr};

// The check sits in the initializer list because making the default environment there already
// dereferences the context; the constructor's body would be too late.
Ref<AgentContext> Required(Ref<AgentContext> context) {
    if (!context) throw std::invalid_argument("PolicyManager: no agent context");
    return context;
}

// Every manager Init made, one per agent, each kept until the process ends:
// its work queue's hook and its listeners hold it by plain pointer.
void Keep(Ref<PolicyManager> manager) {
    static std::mutex lock;
    // Allocated and never freed, so no manager is destroyed by static destructors when the process
    // exits.
    static auto* kept = new std::vector<Ref<PolicyManager>>;
    std::lock_guard<std::mutex> hold(lock);
    kept->push_back(std::move(manager));
}

}  // namespace

bool PolicyManager::Init(Ref<AgentContext> context, Ref<PlacementLinks> placement) {
    GetPolicyLogger();
    QUILLET_LOG(GetPolicyLogger(), Verbose, "Setting up the policy manager subsystem");
    Ref<PolicyManager> manager(new PolicyManager(std::move(context), std::move(placement)));
    // Kept before Initialize, which hands the manager out as a plain pointer to the hook, the bus
    // and the peers. From the store on, GetInstance can return it while Initialize is still
    // running.
    Keep(manager);
    g_last.store(manager.GetPtr());
    manager->Initialize();
    return true;
}

PolicyManager* PolicyManager::GetInstance() { return g_last.load(); }

// An environment passed in is borrowed and must outlive the manager; with null the manager makes
// and owns the agent's. Nothing runs until Initialize.
PolicyManager::PolicyManager(Ref<AgentContext> context, Ref<PlacementLinks> placement,
                             VmOperations::VmOpEnvironment* vmOpEnvironment)
    : _context(Required(std::move(context))),
      _placement(std::move(placement)),
      _ownVmOpEnvironment(vmOpEnvironment ? nullptr
                                          : VmOperations::MakeAgentVmOpEnvironment(*_context)),
      _vmOpEnvironment(vmOpEnvironment ? vmOpEnvironment : _ownVmOpEnvironment.get()) {}
PolicyManager::~PolicyManager() {
    _context->Peers().Uninstall(this);
    // The hook target is made in Initialize, so a null one means there is no queue to wait for.
    if (!_hookTarget) return;
    // A pass that read the manager before this is still counted by the queue.
    _hookTarget->store(nullptr);
    _workQueue->WaitIdle(10'000);
}

// This and the next two return null before Initialize; the manager keeps the ownership.
VmOperationsManager* PolicyManager::GetGlobalVmOpManager() const {
    return _globalVmOpManager.GetPtr();
}
VmOperationsManager* PolicyManager::GetLocalVmOpManager() const {
    return _localVmOpManager.GetPtr();
}
VmOperationsManager* PolicyManager::GetVmcpVmOpManager() const {
    return _vmcpVmOpManager.GetPtr();
}

// The order matters: the queue comes before the operations managers and policies that take it, the
// cache before the policies that read it, and the listeners and peers last, when there is a
// complete manager to reach.
void PolicyManager::Initialize() {
    _lock = new KvxMutex("PolicyManager", 0);
    // The hook shares this cell instead of holding the manager, so the destructor can cut the link
    // by storing null, and the cell stays valid for as long as the queue keeps its hook.
    _hookTarget = std::make_shared<std::atomic<PolicyManager*>>(this);
    _workQueue = new Brix::WorkQueue(
        "PolicyManager",
        [target = _hookTarget] {
            if (PolicyManager* self = target->load()) self->RunPendingWork();
        },
        &_context->Timers());

    // Three separate managers, so the global, local and VM component protection work is held
    // apart, though all three share one queue and one environment.
    _globalVmOpManager = new VmOperationsManager(_workQueue.GetPtr(), _context, _placement,
                                                 _vmOpEnvironment);
    _localVmOpManager = new VmOperationsManager(_workQueue.GetPtr(), _context, _placement,
                                                _vmOpEnvironment);
    _vmcpVmOpManager = new VmOperationsManager(_workQueue.GetPtr(), _context, _placement,
                                               _vmOpEnvironment);

    Notifications::Bus& bus = _context->Notifications();
    _clusterConfigCache = new ClusterConfigCache();
    Ref<Policies::LocalIsolationPolicy> isolation(new Policies::LocalIsolationPolicy(
        _workQueue, _clusterConfigCache, MakeAgentIsolationServices(_context)));
    _localIsolationPolicy.Set(isolation.GetPtr());
    Ref<Policies::LocalVmMonitoringPolicy> monitoring(
        new Policies::LocalVmMonitoringPolicy(_workQueue.GetPtr(),
                                              _localVmOpManager.GetPtr(),
                                              _clusterConfigCache.GetPtr(), bus));
    _localVmMonitoringPolicy.Set(monitoring.GetPtr());
    Ref<Policies::LocalVmcpPolicy> vmcpPolicy =
        Policies::LocalVmcpPolicy::Create(_workQueue.GetPtr(), _vmcpVmOpManager.GetPtr(),
                                          _clusterConfigCache.GetPtr(), bus);
    _localVmcpPolicy.Set(vmcpPolicy.GetPtr());
    Ref<GlobalPolicy> global(new GlobalPolicy(_workQueue.GetPtr(),
                                              _globalVmOpManager.GetPtr(),
                                              _clusterConfigCache.GetPtr(), bus));
    _globalPolicy.Set(global.GetPtr());

    // The cache listens first, so it has applied a configuration before
    // the policies read it.
    _clusterConfigCache->Start(_workQueue.GetPtr(), bus, _context->Peers());
    monitoring->StartClusterConfigListener();
    vmcpPolicy->StartClusterConfigListener();

    // Started only now because the hook calls the three operations managers without checking them
    // for null.
    _workQueue->Start(true);
    bus.AddListener<ClusterStateChange>(this);
    bus.AddListener<DumpStateChange>(this);
    _context->Peers().Install(this);
    // The result goes to the manager in the agent's peers.
    const Ref<AgentPeers> agent(&_context->Peers());
    _context->Listeners().Register(
        Cluster::QEL_VM_RESERVATION_RESULT_MSG,
        [agent](MsgConnection* connection, MsgLib::Msg* msg) {
            // Looked up for each message and not captured, so a message that finds no manager
            // installed is dropped.
            if (PolicyManager* policies = agent->Policies())
                policies->GetVmcpVmOpManager()->ProcessVmReservationResultMsg(connection, msg);
        });
}

// Called by the work queue's hook, and needs all three managers to exist.
void PolicyManager::RunPendingWork() {
    _localVmOpManager->ProcessPendingWork();
    _vmcpVmOpManager->ProcessPendingWork();
    _globalVmOpManager->ProcessPendingWork();
}

// The policies that run whatever the host's role, in contrast to the global one, which is enabled
// only on the master. The pointers lead to members, so later changes to them are seen.
std::vector<PolicyManager::OwnedPolicy*> PolicyManager::LocalPolicies() {
    return {&_localIsolationPolicy, &_localVmMonitoringPolicy, &_localVmcpPolicy};
}

void PolicyManager::Handle(const Notification<ClusterStateChange>* notification) {
    // A null or empty batch leaves the policies as they are.
    if (!notification || notification->changes.empty()) return;
    HandleClusterState(notification->changes.front()->state);
}

// Repeated states are harmless, since Enable and Disable do nothing when the policy is already
// there. Going from Slave to Master, for example, runs only the global policy's OnEnable if the
// local ones are already enabled. A step that failed is tried again at the next state that asks
// for it. An unknown state switches no policy and returns false.
bool PolicyManager::HandleClusterState(uint32_t state) {
    auto each = [this](bool enable) {
        for (OwnedPolicy* owned : LocalPolicies()) {
            // A policy is null until Initialize has set it.
            if (!owned->policy) continue;
            if (enable)
                owned->policy->Enable();
            else
                owned->policy->Disable();
        }
    };
    bool known = true;
    switch (state) {
        case Brix::ClusterInfo::Uninitialized:
            if (_globalPolicy.policy) _globalPolicy.policy->Disable();
            each(false);
            break;
        case Brix::ClusterInfo::Startup:
        case Brix::ClusterInfo::Slave:
        case Brix::ClusterInfo::IsolatedMaster:
            // A host that stops being master loses the global policy here, while its local
            // policies stay enabled.
            if (_globalPolicy.policy) _globalPolicy.policy->Disable();
            each(true);
            break;
        case Brix::ClusterInfo::Master:
            if (_globalPolicy.policy) _globalPolicy.policy->Enable();
            each(true);
            break;
        default:
            QUILLET_LOG(GetPolicyLogger(), Error, "Received unknown cluster state value: (%1)",
                        state);
            known = false;
            break;
    }
    // Told after the policies have been switched, and for each state, including those that left
    // the policies unchanged.
    if (_vmcpVmOpManager)
        _vmcpVmOpManager->HandleClusterStateChange(
            static_cast<Brix::ClusterInfo::ClusterState>(state));
    return known;
}

void PolicyManager::Handle(const Notification<DumpStateChange>* notification) {
    if (!notification) return;
    // Changes that are null or carry no writer are skipped, and each of the others gets a full
    // dump.
    for (const Ref<DumpStateChange>& change : notification->changes)
        if (change && change->writer) Dump(*change->writer);
}

void PolicyManager::Dump(Quillet::Writer& writer) {
    // Before Initialize there is no lock, and nothing to guard.
    std::optional<KvxMutex::Locker> hold;
    // The locker lives in an optional so that the lock, once taken, is held to the end of the
    // function and not just within this condition.
    if (_lock) hold.emplace(_lock.GetPtr());
    WriteDumpLine(writer, 0, "\nMODULE", "Policy Management");
    WriteDumpLine(writer, 4, "PolicyManager", "(object)");
    for (auto [name, owned] : {std::pair<const char*, OwnedPolicy*>{"_localIsolationPolicy",
                                                                    &_localIsolationPolicy},
                               {"_localVmMonitoringPolicy", &_localVmMonitoringPolicy},
                               {"_localVmcpPolicy", &_localVmcpPolicy},
                               {"_globalPolicy", &_globalPolicy}}) {
        WriteDumpLine(writer, 8, name, PointerText(owned->policy, true));
        // Indented by 12, four deeper than the line naming the policy, so its state reads as
        // nested below it.
        if (owned->policy) owned->policy->Print(writer, 12);
    }
    WriteDumpLine(writer, 8, "_workQueue", PointerText(_workQueue.GetPtr(), true));
    if (_workQueue) Brix::WorkQueue::Dump(_workQueue.GetPtr(), &writer, 12);
    WriteDumpLine(writer, 8, "_globalVmOpManager", PointerText(_globalVmOpManager.GetPtr(), true));
    if (_globalVmOpManager) _globalVmOpManager->Dump(writer, 12);
    WriteDumpLine(writer, 8, "_localVmOpManager", PointerText(_localVmOpManager.GetPtr(), true));
    if (_localVmOpManager) _localVmOpManager->Dump(writer, 12);
    WriteDumpLine(writer, 0, "\nEND MODULE", "Policy Management");
}

// Only describes the module; Init runs when the row's function is called. The function holds its
// own references to the context and the placement links, so both stay alive until then.
std::vector<QelModuleRow> PolicyModuleRows(Ref<AgentContext> context,
                                           Ref<PlacementLinks> placement) {
    return {{"policies",
             [context, placement] { return PolicyManager::Init(context, placement); },
             QelModuleRow::OnFailure::Silent, QelModulePosition::Policies}};
}

}  // namespace Brix::Policies
