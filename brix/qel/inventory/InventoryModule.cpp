#include "brix/qel/inventory/InventoryModule.h"

#include <stdexcept>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/ClusterModule.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/events/EventManager.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/DatastoreGoodness.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/QuickDictionary.h"
#include "brix/qel/inventory/hal/HalHostServices.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

namespace {

using Brix::Notifications::HostAgentCnxChange;
using Brix::Notifications::Notification;
using Brix::Notifications::TempenStateChange;

// Hands each lumd connection state to the cluster manager, on the
// inventory's update thread, and the start of the runtime-state fallback to
// the election (which then runs degraded without lumd).
class HostAgentForwarder : public Brix::Notifications::NotificationHandler<HostAgentCnxChange>,
                           public Brix::Notifications::NotificationHandler<TempenStateChange>,
                           public Quillet::ObjectImpl {
  public:
    explicit HostAgentForwarder(Brix::Cluster::ClusterManagerImpl& cluster)
        : _cluster(&cluster) {}
    void Handle(const Notification<HostAgentCnxChange>* notification) override {
        for (const auto& change : notification->changes)
            _cluster->HostAgentConnectionChanged(static_cast<int32_t>(change->state));
    }
    void Handle(const Notification<TempenStateChange>* notification) override {
        for (const auto& change : notification->changes)
            if (change->initialized && _cluster->GetElection())
                _cluster->GetElection()->TempenInitialized();
    }

  private:
    Quillet::Ref<Brix::Cluster::ClusterManagerImpl> _cluster;
};

}  // namespace

void FollowClusterState(Brix::AgentPeers& peers) {
    auto* cluster = dynamic_cast<Brix::Cluster::ClusterManagerImpl*>(peers.Cluster());
    auto* inventory = dynamic_cast<InventoryManagerImpl*>(peers.Inventory());
    if (!cluster || !inventory) return;
    Quillet::Ref<InventoryManagerImpl> held(inventory);
    // The inventory's events are about a VM, except the one about this
    // host's master, whose object is the master's name.
    const Quillet::Ref<Brix::AgentPeers> agent(&peers);
    inventory->SetEventSink([agent](const InventoryManagerImpl::Event& event) {
        const bool aboutVm = event.type != "com.tolvex.qvp.HA.ConnectedToMaster";
        Brix::PostEventEx(agent->Events(), aboutVm ? event.object : std::string(), event.type,
                          event.severity,
                          Brix::EventStringArgs(event.args.begin(), event.args.end()));
    });
    cluster->SetClusterStateSink([held](Brix::Cluster::ClusterState state) {
        held->QueueClusterChange(static_cast<Brix::ClusterInfo::ClusterState>(state));
    });
    JoinClusterToInventory(*cluster, *inventory);
    FollowVmMetadata(*cluster, [held](const VmMetadataUtils::CompatMatrixChange& change,
                                      VmMetadataUtils::QuickDictionary* dictionary, bool full) {
        held->QueueVmCompatMatrixChange(change, dictionary, full);
    });
    // The heartbeat datastores this host has mounted, with their types.
    cluster->Datastores().SetDatastoreTypeLookup(
        [held](const std::string& path, uint32_t& dsType) {
            Quillet::Ref<Datastore> datastore;
            if (!held->GetDatastoreCopy(path, datastore) || !datastore) return false;
            dsType = datastore->dsType;
            return true;
        });
}

namespace {

// The election learns of this host's accessible datastores from the
// inventory's notifications, counted afresh after each new lumd connection
// (the connection itself reaches the cluster manager through
// HostAgentForwarder).
class ElectionInputs
    : public Brix::Notifications::NotificationHandler<Brix::Notifications::HostAgentCnxChange>,
      public Quillet::ObjectImpl {
  public:
    explicit ElectionInputs(Brix::Cluster::ClusterManagerImpl* cluster)
        : _datastores(new LocalDatastoreCounter(
              [held = Quillet::Ref<Brix::Cluster::ClusterManagerImpl>(cluster)](uint32_t count) {
              if (Brix::Cluster::ClusterElection* election = held->GetElection())
                  election->UpdateDatastoreCount(count);
          })) {}
    void Handle(const Brix::Notifications::Notification<Brix::Notifications::HostAgentCnxChange>*
                    notification) override {
        for (const auto& change : notification->changes)
            if (change->state == Brix::Notifications::HostAgentConnected)
                _datastores->Clear();
    }
    void Register(Brix::Notifications::Bus& bus) {
        bus.AddListener<Brix::Notifications::HostAgentCnxChange>(this);
        bus.AddListener<Brix::Notifications::DsStateChange>(_datastores.GetPtr());
    }

  private:
    Quillet::Ref<LocalDatastoreCounter> _datastores;
};

// Once per agent: its inventory keeps the inputs it follows.
void FollowElectionInputs(Brix::AgentPeers& peers) {
    auto* cluster = dynamic_cast<Brix::Cluster::ClusterManagerImpl*>(peers.Cluster());
    auto* inventory = dynamic_cast<InventoryManagerImpl*>(peers.Inventory());
    if (!cluster || !inventory) return;
    Quillet::Ref<ElectionInputs> inputs(new ElectionInputs(cluster));
    if (inventory->KeepElectionInputs(inputs)) inputs->Register(inventory->NotificationBus());
}

}  // namespace

namespace {

using Brix::Cluster::ClusterDatastore;
namespace Meta = Zund::Vm::MetadataManager_;

// The owner under which every protection record of the agent is kept.
constexpr const char* kMetadataOwner = "ComTolvexNimbaraHA";

std::string FaultText(const Ostik::MethodFault* fault) {
    return fault && fault->GetType() ? fault->GetType()->GetName() : std::string();
}

void TakeResults(const Quillet::Ref<HalVmMetadataManager::Results>& results,
                 std::vector<ClusterDatastore::MetadataEntry>& out) {
    if (!results) return;
    for (size_t i = 0; i < results->GetLength(); ++i) {
        const Meta::VmMetadataResult* result = results->Get(i);
        if (!result) continue;
        ClusterDatastore::MetadataEntry entry;
        if (const Meta::VmMetadata* metadata = result->vmMetadata.GetPtr()) {
            entry.key = metadata->vmId;
            if (metadata->metadata.IsSet()) entry.value = *metadata->metadata;
        }
        entry.faultType = FaultText(result->error.GetPtr());
        entry.fault = entry.faultType;
        out.push_back(std::move(entry));
    }
}

// Runs one metadata call; a throw is the call's failure with its text.
template <class Call>
int MetadataCall(Call&& call, std::string& error) {
    try {
        call();
        return ClusterDatastore::MetadataOk;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown exception";
    }
    return ClusterDatastore::MetadataFailed;
}

}  // namespace

void JoinProtection(Brix::Cluster::ClusterManagerImpl& cluster, InventoryManagerImpl& inventory) {
    Quillet::Ref<InventoryManagerImpl> held(&inventory);
    Brix::Cluster::ClusterManagerImpl::ProtectionSink sink;
    sink.lockStates = [held](const std::map<std::string, int32_t>& states) {
        held->ReportDatastoreLockStates(states);
    };
    sink.protectedVms = [held](const std::string& path,
                               const std::vector<ClusterDatastore::ProtectedVm>& vms) {
        held->QueueInitialProtectedList(path, vms);
    };
    sink.desireProtected = [held](const std::set<std::string>& vms, bool desired) {
        held->SetDesiredProtection(vms, desired);
    };
    sink.desireLetGo = [held](const std::set<std::string>& vms) {
        held->LetDesiredProtectionGo(vms);
    };
    sink.setProtected = [held](const std::set<std::string>& vms) { held->MarkVmsProtected(vms); };
    sink.setUnprotected = [held](const std::set<std::string>& vms) {
        held->MarkVmsUnprotected(vms);
    };
    sink.attributes = [held](const std::string& vmPath,
                             Brix::Cluster::ClusterDatastore::VmAttributes& out) {
        Quillet::Ref<Vm> vm;
        if (!held->GetVmCopy(vmPath, vm) || !vm) return false;
        auto optional = [](const auto& value) {
            using T = std::decay_t<decltype(value.GetValue())>;
            return value.IsSet() ? std::optional<T>(value.GetValue()) : std::optional<T>();
        };
        out.memReservation = std::optional<int64_t>(vm->memRes);
        out.cpuReservation = std::optional<int64_t>(vm->cpuRes);
        out.staticMemOverhead = std::optional<int64_t>(vm->overhead);
        out.vmFdId = optional(vm->vmFaultDomainId);
        out.stmVMFailoverPreferredHostId = optional(vm->stmVMFailoverPreferredHostId);
        out.stmStartTimeUSecs = optional(vm->stmStartTimeUSecs);
        out.agentVmType = optional(vm->agentVmType);
        out.pmemFailoverEnabled = vm->pmemFailoverEnabled ? 1 : 0;
        return true;
    };
    sink.retrieveMetadata = [held](const std::string& path,
                                   std::vector<ClusterDatastore::MetadataEntry>& out,
                                   std::string& error) -> int {
        Quillet::Ref<Datastore> datastore;
        if (!held->GetDatastoreCopy(path, datastore) || !datastore)
            return ClusterDatastore::MetadataNoDatastore;
        Quillet::Ref<Ostik::MoRef> ref = Ostik::MoRef::Create(
            Ostik::AsManagedObjectType(Zund::Datastore::_GetStaticType()), datastore->lumdMoId);
        Quillet::Ref<HalVmMetadataManager::Results> results;
        const int call = MetadataCall(
            [&] {
                HalVmMetadataManager(&held->HostConnection(), kMetadataOwner)
                    .RetrieveAllMetadata(ref.GetPtr(), results);
            },
            error);
        if (call == ClusterDatastore::MetadataOk) TakeResults(results, out);
        return call;
    };
    sink.updateMetadata = [held](const std::string&,
                             const std::vector<ClusterDatastore::MetadataInput>& inputs,
                             std::vector<ClusterDatastore::MetadataEntry>& out,
                             std::string& error) -> int {
        Quillet::Ref<Ostik::DataArray<Meta::VmMetadataInput>> request =
            Ostik::DataArray<Meta::VmMetadataInput>::CreateEmpty();
        for (const ClusterDatastore::MetadataInput& input : inputs) {
            Quillet::Ref<Meta::VmMetadataInput> entry = new Meta::VmMetadataInput;
            entry->operation = input.remove ? "Remove" : "Update";
            entry->vmMetadata = new Meta::VmMetadata;
            entry->vmMetadata->vmId = input.key;
            if (input.value) entry->vmMetadata->metadata = *input.value;
            request->Append(entry.GetPtr());
        }
        Quillet::Ref<HalVmMetadataManager::Results> results;
        const int call = MetadataCall(
            [&] {
                HalVmMetadataManager(&held->HostConnection(), kMetadataOwner)
                    .UpdateMetadata(request.GetPtr(), results);
            },
            error);
        if (call == ClusterDatastore::MetadataOk) TakeResults(results, out);
        return call;
    };
    sink.isZezSupported = [held] { return held->IsZezSupported(); };
    sink.draloDsTypeOf = [held](const std::string& path, uint32_t dsType) -> uint32_t {
        Quillet::Ref<Datastore> datastore;
        if (!held->GetDatastoreCopy(path, datastore) || !datastore) return 0;
        return held->GetDraloDsTypeOfDatastore(datastore->lumdMoId, dsType);
    };
    sink.setDraloDsType = [held](const std::string& path, uint32_t kind) {
        held->SetDatastoreDraloType(path, static_cast<int32_t>(kind));
    };
    cluster.Datastores().SetProtectionSink(std::move(sink));
}

void JoinClusterToInventory(Brix::Cluster::ClusterManagerImpl& cluster,
                            InventoryManagerImpl& inventory) {
    Quillet::Ref<InventoryManagerImpl> held(&inventory);
    auto product = [held](std::string& version, std::string& build) {
        Quillet::Ref<Zund::AboutInfo> about;
        held->GetHostProductInfo(about);
        if (!about) return false;
        version = about->version;
        build = about->build;
        return true;
    };
    // The agent's library loads for its own host's product, whichever agent
    // of the process joined last.
    if (Brix::Cluster::TarvoUtils* tarvo = cluster.Context().Peers().Tarvo())
        tarvo->TakeProductFrom(product);
    Brix::Cluster::TarvoUtils::SetProductSource(std::move(product));
    cluster.SetFirewallSink([held](bool open, uint32_t tcpPort, uint32_t udpPort) {
        return held->ConfigureFirewall(open, tcpPort, udpPort);
    });
    cluster.SetGatewaySource(
        [held]() -> std::optional<Brix::Cluster::ClusterManagerImpl::DefaultGateways> {
            Quillet::Ref<HalHost> host = Hal::GetHost(held->HostConnection());
            if (!host) throw Quillet::NotSupportedException();
            Quillet::Ref<Zund::Host::IpRouteConfig> config =
                host->GetNetworkSystem()->GetIpRouteConfig(held->HostConnection());
            if (!config) return std::nullopt;
            return Brix::Cluster::ClusterManagerImpl::DefaultGateways{
                config->defaultGateway.GetValueOr(""),
                config->ipV6DefaultGateway.GetValueOr("")};
        });
    // Disabling a datastore for maintenance waits until the cluster manager
    // neither holds nor heartbeats on it.
    cluster.Datastores().SetDatastoreReleasedSink(
        [held](const std::string& path) { held->NotifyDatastoreLocally(path); });
    cluster.SetThumbprintSink([held](const std::unordered_set<std::string>& add,
                                     const std::unordered_set<std::string>& remove) {
        held->PushFtThumbprints(add, remove);
    });
    // A stored host list changed the host's configuration: lumd saves it.
    cluster.SetHostListStoredSink([held] { held->ScheduleUpdate(); });
    // The master's view of its slaves: a host that left the list is removed.
    cluster.SetSlaveStateSink(
        [held](const std::string& hostId, Brix::Cluster::SlaveState state, bool present) {
            held->ReportSlaveState(hostId, present ? Quillet::Optional<uint32_t>(
                                                         static_cast<uint32_t>(state))
                                                   : Quillet::Optional<uint32_t>());
        });
    // What a partitioned slave's power-on list says of it and its VMs.
    cluster.Datastores().SetPartitionedHostSink(
        [held](const Brix::Cluster::PartitionedHostStateChange& change) {
            held->QueuePartitionedHostChange(change);
        });
    JoinProtection(cluster, inventory);
    Quillet::Ref<Brix::Cluster::ClusterManagerImpl> manager(&cluster);
    InventoryManagerImpl::HostReads reads = inventory.DefaultHostReads();
    reads.usedForHeartbeat = [manager](const std::string& path) {
        return manager->Datastores().IsHeartbeatDatastore(path);
    };
    reads.clusterPeers = [manager] {
        std::string ownId;
        manager->GetHostId(ownId);
        std::vector<std::string> peers;
        if (const Brix::Cluster::HostListRef list = manager->GetHostList())
            for (const Brix::Cluster::ClusterHostEntry& host : list->hosts)
                if (host.hostId != ownId) peers.push_back(host.hostId);
        return peers;
    };
    inventory.SetHostReads(std::move(reads));
    Quillet::Ref<HostAgentForwarder> forwarder(new HostAgentForwarder(cluster));
    inventory.NotificationBus().AddListener<HostAgentCnxChange>(forwarder.GetPtr());
    inventory.NotificationBus().AddListener<TempenStateChange>(forwarder.GetPtr());
}

std::vector<QelModuleRow> AgentModuleRows(Quillet::Ref<Brix::AgentContext> context,
                                          Quillet::Ref<Brix::PlacementLinks> placement) {
    using OnFailure = QelModuleRow::OnFailure;
    if (!context) throw std::invalid_argument("AgentModuleRows: no agent context");
    // Init, run.
    std::vector<QelModuleRow> cluster = Brix::Cluster::ClusterModuleRows(context, placement);
    QelModuleRow inventory{"inventory", [context] { return InventoryManager::Init(context); },
                           OnFailure::Silent, QelModulePosition::Inventory};
    // The agent's peers, which the Inits install themselves into.
    const Quillet::Ref<Brix::AgentPeers> peers(&context->Peers());
    QelModuleRow connection{"host connection",
                            [peers] {
                                FollowClusterState(*peers);
                                FollowElectionInputs(*peers);
                                if (peers->Inventory()->Start()) return true;
                                QUILLET_LOG(Quillet::Service::GetDefaultLogger(),
                                            Quillet::Service::Level::Error,
                                            "[QelModulesStart] Failed to connect to host");
                                return false;
                            },
                            OnFailure::Reported, QelModulePosition::HostConnection};
    return {inventory, cluster.at(0), connection, cluster.at(1)};
}

}  // namespace Brix::Inventory
