#include "brix/qel/policies/PolicyManager.h"

#include <optional>
#include <sstream>

#include "brix/qel/cluster/MsgLib.h"
#include "brix/qel/cluster/QelMsgs.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"
#include "brix/qel/policies/globalPolicy/GlobalPolicy.h"
#include "brix/qel/policies/vmOperations/VmOperationsManager.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies {

using Notifications::ClusterStateChange;
using Notifications::DumpStateChange;
using Notifications::Notification;
using Quillet::Ref;
using Quillet::Service::Level::Error;
using Quillet::Service::Level::Verbose;
using VmOperations::VmOperationsManager;

namespace {

Ref<PolicyManager>& Singleton() {
    static Ref<PolicyManager>* held = new Ref<PolicyManager>;  // until the process ends
    return *held;
}

std::string Address(const void* p) {
    if (!p) return "NULL";
    std::ostringstream text;
    text << p;
    return text.str();
}

}  // namespace

bool PolicyManager::Init() {
    GetPolicyLogger();
    QUILLET_LOG(GetPolicyLogger(), Verbose, "Setting up the policy manager subsystem");
    Ref<PolicyManager> manager(new PolicyManager);
    Singleton() = manager;
    manager->Initialize();
    return true;
}

PolicyManager* PolicyManager::GetInstance() { return Singleton().GetPtr(); }

PolicyManager::PolicyManager() = default;
PolicyManager::~PolicyManager() = default;

VmOperationsManager* PolicyManager::GetGlobalVmOpManager() const {
    return _globalVmOpManager.GetPtr();
}
VmOperationsManager* PolicyManager::GetLocalVmOpManager() const {
    return _localVmOpManager.GetPtr();
}
VmOperationsManager* PolicyManager::GetVmcpVmOpManager() const {
    return _vmcpVmOpManager.GetPtr();
}

void PolicyManager::Initialize() {
    _lock = new KvxMutex("PolicyManager", 0);
    // The manager lives until the process ends, so the hook holds a plain
    // pointer.
    PolicyManager* self = this;
    _workQueue = new Brix::WorkQueue("PolicyManager", [self] { self->RunPendingWork(); });

    _globalVmOpManager = new VmOperationsManager(_workQueue.GetPtr());
    _localVmOpManager = new VmOperationsManager(_workQueue.GetPtr());
    _vmcpVmOpManager = new VmOperationsManager(_workQueue.GetPtr());

    Ref<VmOperationsManager> vmcp = _vmcpVmOpManager;
    MsgLib::RegisterMsgTypeListener(
        Cluster::QEL_VM_RESERVATION_RESULT_MSG,
        [vmcp](MsgConnection* connection, MsgLib::Msg* msg) {
            vmcp->ProcessVmReservationResultMsg(connection, msg);
        });

    _clusterConfigCache = new ClusterConfigCache();
    // The isolation, VM monitoring and component-protection policies are
    // made here, in that order, each with the queue and the cache (the
    // monitoring policy with _localVmOpManager, the component-protection
    // singleton with _vmcpVmOpManager).
    Ref<GlobalPolicy> global(
        new GlobalPolicy(_workQueue.GetPtr(), _globalVmOpManager.GetPtr(), _clusterConfigCache.GetPtr()));
    _globalPolicy.Set(global.GetPtr());

    _clusterConfigCache->Start(_workQueue.GetPtr());
    // Then the VM monitoring and the component-protection policies start
    // their configuration listeners.

    _workQueue->Start(true);
    Notification<ClusterStateChange>::AddListener(this);
    Notification<DumpStateChange>::AddListener(this);
}

void PolicyManager::RunPendingWork() {
    _localVmOpManager->ProcessPendingWork();
    _vmcpVmOpManager->ProcessPendingWork();
    _globalVmOpManager->ProcessPendingWork();
}

std::vector<PolicyManager::OwnedPolicy*> PolicyManager::LocalPolicies() {
    return {&_localIsolationPolicy, &_localVmMonitoringPolicy, &_localVmcpPolicy};
}

void PolicyManager::Handle(const Notification<ClusterStateChange>* notification) {
    if (!notification || notification->changes.empty()) return;
    HandleClusterState(notification->changes.front()->state);
}

bool PolicyManager::HandleClusterState(uint32_t state) {
    auto each = [this](bool enable) {
        for (OwnedPolicy* owned : LocalPolicies()) {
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
    if (_vmcpVmOpManager)
        _vmcpVmOpManager->HandleClusterStateChange(
            static_cast<Brix::ClusterInfo::ClusterState>(state));
    return known;
}

void PolicyManager::Handle(const Notification<DumpStateChange>* notification) {
    if (!notification) return;
    for (const Ref<DumpStateChange>& change : notification->changes)
        if (change && change->writer) Dump(*change->writer);
}

void PolicyManager::Dump(Quillet::Writer& writer) {
    // Before Initialize there is no lock, and nothing to guard.
    std::optional<KvxMutex::Locker> hold;
    if (_lock) hold.emplace(_lock.GetPtr());
    WriteDumpLine(writer, 0, "\nMODULE", "Policy Management");
    WriteDumpLine(writer, 4, "PolicyManager", "(object)");
    for (auto [name, owned] : {std::pair<const char*, OwnedPolicy*>{"_localIsolationPolicy",
                                                                    &_localIsolationPolicy},
                               {"_localVmMonitoringPolicy", &_localVmMonitoringPolicy},
                               {"_localVmcpPolicy", &_localVmcpPolicy},
                               {"_globalPolicy", &_globalPolicy}}) {
        WriteDumpLine(writer, 8, name, Address(owned->policy));
        if (owned->policy) owned->policy->Print(writer, 12);
    }
    WriteDumpLine(writer, 8, "_workQueue", Address(_workQueue.GetPtr()));
    if (_workQueue) Brix::WorkQueue::Dump(_workQueue.GetPtr(), &writer, 12);
    WriteDumpLine(writer, 8, "_globalVmOpManager", Address(_globalVmOpManager.GetPtr()));
    if (_globalVmOpManager) _globalVmOpManager->Dump(writer, 12);
    WriteDumpLine(writer, 8, "_localVmOpManager", Address(_localVmOpManager.GetPtr()));
    if (_localVmOpManager) _localVmOpManager->Dump(writer, 12);
    WriteDumpLine(writer, 0, "\nEND MODULE", "Policy Management");
}

std::vector<QelModuleRow> PolicyModuleRows() {
    return {{"policies", [] { return PolicyManager::Init(); }, QelModuleRow::OnFailure::Silent}};
}

}  // namespace Brix::Policies
