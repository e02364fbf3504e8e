#include "bindings/zund/zund.dvs.h"
#include "bindings/zund/zund.fault.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "kvx/common/KvxUtil.h"
#include "ostik/rpc/FeatureSwitch.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "quillet/system/Logger.h"

using Ostik::MoRef;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

template <class Stub, class Interface>
Ref<Stub> Required(HalConnection& connection, HalCnx::Entry entry) {
    Ref<MoRef> reference = connection.GetEntry(entry);
    if (!reference) throw Ostik::Fault::HostCommunication::Exception();
    return connection.GetStub<Stub>(Interface::_GetStaticType(), reference.GetPtr());
}

Ref<Zund::HostSystemStub> Host(HalConnection& connection) {
    return Required<Zund::HostSystemStub, Zund::HostSystem>(connection,
                                                            HalCnx::Entry::HostSystem);
}

std::string PoolText(MoRef* pool) {
    return pool ? pool->ToString() : std::string("NULL");
}

[[noreturn]] void ThrowNotFound(MoRef* pool) {
    Ref<Ostik::Fault::ManagedObjectNotFound> fault(new Ostik::Fault::ManagedObjectNotFound());
    fault->obj = pool;
    fault->Throw();
    __builtin_unreachable();
}

// lumd registers VMs for failover from this version on.
bool HostRegistersForFailover(HalConnection& connection) {
    if (!Ostik::IsFeatureEnabled("HA_LumdAwareVMFailover")) return false;
    Ref<Zund::AboutInfo> about = connection.GetAboutInfo();
    return about && KvxUtil_MatchProductVersion("7.0.2-0<", about->version, "0");
}

}  // namespace

void HalHost::RegisterVm(HalConnection& connection, const std::string& path,
                         const Quillet::Optional<std::string>& name, MoRef* pool,
                         Ref<MoRef>& task) {
    Quillet::Service::Logger* log = HalLogger();
    QUILLET_LOG(log, Level::Verbose, "Invoking registerVm on lumd");
    if (!connection.IsUpdateChainStarted()) {
        QUILLET_LOG(log, Level::Error, "Not connected to lumd");
        throw Ostik::Fault::HostCommunication::Exception();
    }
    Ref<MoRef> compute = connection.GetEntry(HalCnx::Entry::ComputeResource);
    if (!compute) {
        QUILLET_LOG(log, Level::Error, "Compute resource is null. Not connected to lumd");
        throw Ostik::Fault::HostCommunication::Exception();
    }
    Ref<MoRef> rootPool;
    connection
        .GetStub<Zund::ComputeResourceStub>(Zund::ComputeResource::_GetStaticType(),
                                            compute.GetPtr())
        ->GetResourcePool(rootPool);
    if (!rootPool) {
        QUILLET_LOG(log, Level::Error, "Unable to lookup respool %1 on host", PoolText(pool));
        ThrowNotFound(pool);
    }
    Ref<MoRef> host = connection.GetEntry(HalCnx::Entry::HostSystem);
    if (!host) {
        QUILLET_LOG(log, Level::Error, "Unable to get host %1", PoolText(pool));
        ThrowNotFound(pool);
    }
    auto folder =
        Required<Zund::FolderStub, Zund::Folder>(connection, HalCnx::Entry::VmFolder);
    if (HostRegistersForFailover(connection))
        folder->RegisterVmForFailover_Task(path, name, rootPool.GetPtr(), host.GetPtr(), task);
    else
        folder->RegisterVM_Task(path, name, false, rootPool.GetPtr(), host.GetPtr(), task);
}

void HalHost::StartSecondaryOnRemoteHost(HalConnection& connection,
                                         const std::string& vmId,
                                         const std::string& secondaryPath,
                                         const std::string& host, int32_t port,
                                         const std::string& sslThumbprint,
                                         Ref<MoRef>& task) {
    auto ft =
        Required<Zund::Host::FaultToleranceManagerStub,
                 Zund::Host::FaultToleranceManager>(connection, HalCnx::Entry::FtManager);
    Ref<MoRef> vm = MoRef::Create(
        Ostik::AsManagedObjectType(Zund::VirtualMachine::_GetStaticType()), vmId);
    ft->FTManagerStartSecondaryOnRemoteHost_Task(vm.GetPtr(), secondaryPath, host, port,
                                                 sslThumbprint, task);
}

void HalHost::UpdateSslThumbprintInfo(HalConnection& connection,
                                      Zund::Host::SslThumbprintInfo* info,
                                      const std::string& action) {
    Host(connection)->UpdateSslThumbprintInfo(info, action);
}

void HalHost::LoadDvPort(HalConnection& connection, const std::string& switchUuid,
                         const std::string& portKey, const std::string& location) {
    Quillet::Service::Logger* log = HalLogger();
    QUILLET_LOG(log, Level::Verbose, "Loading port [%1] on dvs [%2] at location [%3]", portKey,
                switchUuid, location);
    Ref<MoRef> manager = connection.GetEntry(HalCnx::Entry::DvsManager);
    if (!manager) {
        QUILLET_LOG(log, Level::Error, "Cannot find DvsManager on host");
        Ref<Zund::Fault::DvsFault>(new Zund::Fault::DvsFault())->Throw();
    }
    try {
        connection
            .GetStub<Zund::Dvs::HostDistributedVirtualSwitchManagerStub>(
                Zund::Dvs::HostDistributedVirtualSwitchManager::_GetStaticType(),
                manager.GetPtr())
            ->LoadDVPort(switchUuid, portKey, location);
    } catch (const Zund::Fault::AlreadyExists::Exception&) {
        QUILLET_LOG(log, Level::Verbose,
                    "Port data for port [%1] on dvs [%2] at [%3] already loaded", portKey,
                    switchUuid, location);
    }
}

void HalHost::SyncConfiguration(HalConnection& connection) {
    Ref<MoRef> firmware = connection.GetEntry(HalCnx::Entry::FirmwareSystem);
    if (!firmware) return;
    connection
        .GetStub<Zund::Host::FirmwareSystemStub>(
            Zund::Host::FirmwareSystem::_GetStaticType(), firmware.GetPtr())
        ->SyncFirmwareConfiguration();
    QUILLET_LOG(HalLogger(), Level::Info, "Configuration sync has been requested");
}

void HalHost::GetSystemResources(HalConnection& connection,
                                 Ref<Zund::Host::SystemResourceInfo>& out) {
    Host(connection)->GetSystemResources(out);
}

void HalHost::UpdateSystemResources(HalConnection& connection,
                                    Zund::Host::SystemResourceInfo* info) {
    Host(connection)->UpdateSystemResources(info);
}

void HalHost::GetHostSystem(HalConnection& connection, Ref<Zund::HostSystemStub>& out) {
    out = Host(connection);
}

int64_t HalHost::QueryOverheadEx(HalConnection& connection,
                                 Zund::Vm::ConfigInfo* config) {
    return Host(connection)->QueryMemoryOverheadEx(config);
}
