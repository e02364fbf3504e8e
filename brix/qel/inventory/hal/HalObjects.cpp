#include "brix/qel/inventory/hal/HalObjects.h"

#include "bindings/pravl/pravl.query.h"
#include "quillet/system/Logger.h"

using Ostik::MoRef;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;
namespace Q = Ostik::Core::PropertyCollector_;

namespace {

Ref<Q::FilterSpec> Filter(MoRef* object, const char* type, std::vector<const char*> paths,
                          Ref<Q::TraversalSpec> traversal = nullptr) {
    Ref<Q::PropertySpec> props(new Q::PropertySpec());
    props->type = type;
    props->all = false;
    std::vector<Ostik::PropertyPath> list(paths.begin(), paths.end());
    props->pathSet = new Ostik::Array<Ostik::PropertyPath>(list);
    Ref<Q::ObjectSpec> spec(new Q::ObjectSpec());
    spec->obj = object;
    spec->skip = traversal != nullptr;
    if (traversal) spec->GetSelectSet()->Append(traversal.GetPtr());
    Ref<Q::FilterSpec> filter(new Q::FilterSpec());
    filter->GetPropSet()->Append(props.GetPtr());
    filter->GetObjectSet()->Append(spec.GetPtr());
    return filter;
}

Ref<Zund::DatastoreStub> DatastoreOf(HalConnection& connection, MoRef* datastore) {
    return connection.GetStub<Zund::DatastoreStub>(Zund::Datastore::_GetStaticType(),
                                                   datastore);
}

std::string IdOf(MoRef* reference) {
    return reference ? reference->GetId() : std::string("NULL");
}

// One property read of a datastore; a failure is logged with message.
bool ReadDatastore(HalConnection& connection, MoRef* datastore, const char* message,
                   const std::function<void(Zund::DatastoreStub&)>& read) {
    try {
        read(*DatastoreOf(connection, datastore));
        return true;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(HalLogger(), Level::Error, message, IdOf(datastore), e);
        return false;
    }
}

}  // namespace

void HalHost::HandleUpdates(Ostik::DataArray<Q::ObjectUpdate>* updates) {
    for (size_t i = 0; i < updates->GetLength(); ++i) {
        Q::ObjectUpdate* update = updates->Get(i);
        for (size_t c = 0; update->changeSet && c < update->changeSet->GetLength(); ++c) {
            Q::Change* change = update->changeSet->Get(c);
            if (change->name != "capability") continue;
            std::lock_guard<std::mutex> guard(_lock);
            _capability = dynamic_cast<Zund::Host::Capability*>(change->val.GetPtr());
        }
    }
    Forward(updates);
}

Ref<Q::FilterSpec> HalHost::GetFilterSpec() {
    return Filter(
        DirectoryEntry(HalCnx::Entry::HostSystem).GetPtr(), "HostSystem",
        {"capability", "summary.config.product.version", "runtime.inMaintenanceMode",
         "config.network", "config.network.proxySwitch",
         "capability.maxHostSupportedVcpus", "capability.maxHostRunningVms",
         "hardware.cpuInfo.hz", "hardware.cpuInfo.numCpuCores", "hardware.memorySize",
         "runtime.draloRuntimeInfo.membershipList",
         "runtime.draloRuntimeInfo.accessGenNo", "config.network.opaqueNetwork",
         "runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo"});
}

Ref<Zund::Host::Capability> HalHost::GetCapability() {
    std::lock_guard<std::mutex> guard(_lock);
    return _capability;
}

void HalDatastore::HandleUpdates(Ostik::DataArray<Q::ObjectUpdate>* updates) {
    Forward(updates);
}

Ref<Q::FilterSpec> HalDatastore::GetFilterSpec() {
    std::vector<const char*> paths = {"summary.name", "summary.accessible", "host"};
    if (_followInfo && _followInfo()) paths.push_back("info");
    Ref<Q::TraversalSpec> traversal(new Q::TraversalSpec());
    traversal->name = "datastore";
    traversal->type = "HostSystem";
    traversal->path = "datastore";
    traversal->skip = false;
    return Filter(DirectoryEntry(HalCnx::Entry::HostSystem).GetPtr(), "Datastore",
                  paths, traversal);
}

bool HalDatastore::GetHostMount(HalConnection& connection, MoRef* datastore,
                                Ref<Zund::Host::MountInfo>& out) {
    Ref<Ostik::DataArray<Zund::Datastore_::HostMount>> mounts;
    if (!ReadDatastore(connection, datastore, "Failed to get host mount for %1: %2",
                       [&](Zund::DatastoreStub& stub) { stub.GetHost(mounts); }))
        return false;
    if (!mounts || mounts->GetLength() != 1) {
        QUILLET_LOG(HalLogger(), Level::Error, "Invalid host mount for %1",
                    IdOf(datastore));
        return false;
    }
    out = mounts->Get(0)->mountInfo;
    return true;
}

bool HalDatastore::GetInfo(HalConnection& connection, MoRef* datastore,
                           Ref<Zund::Datastore_::Info>& out) {
    return ReadDatastore(connection, datastore, "Failed to get datastore info for %1: %2",
                         [&](Zund::DatastoreStub& stub) { stub.GetInfo(out); });
}

bool HalDatastore::GetSummary(HalConnection& connection, MoRef* datastore,
                              Ref<Zund::Datastore_::Summary>& out) {
    return ReadDatastore(connection, datastore,
                         "Failed to get datastore summary for %1: %2",
                         [&](Zund::DatastoreStub& stub) { stub.GetSummary(out); });
}

void HalResourcePool::HandleUpdates(Ostik::DataArray<Q::ObjectUpdate>* updates) {
    Forward(updates);
}

Ref<Q::FilterSpec> HalResourcePool::GetFilterSpec() {
    return Filter(DirectoryEntry(HalCnx::Entry::ResourcePool).GetPtr(), "ResourcePool",
                  {"summary.runtime.cpu.reservationUsedForVm",
                   "summary.runtime.cpu.unreservedForVm",
                   "summary.runtime.memory.reservationUsedForVm",
                   "summary.runtime.memory.unreservedForVm"});
}

void HalResourcePool::QueryChildTotals(HalConnection& connection, int64_t& cpu,
                                       int64_t& memory) {
    cpu = 0;
    memory = 0;
    Ref<MoRef> pool = connection.GetEntry(HalCnx::Entry::ResourcePool);
    if (!pool) {
        QUILLET_LOG(HalLogger(), Level::Error, "Could not find the root resource pool.");
        return;
    }
    QUILLET_LOG(HalLogger(), Level::Verbose, "The root resource pool has no children.");
}

void Hal::Init(HalConnection& connection) {
    HalLogger();
    // The replaced objects stop listening, or their filters would stay.
    if (std::shared_ptr<const HalHostObjects> old = connection.HostObjects())
        for (QelHalPropertyListener* listener :
             {static_cast<QelHalPropertyListener*>(old->host.GetPtr()),
              static_cast<QelHalPropertyListener*>(old->datastore.GetPtr()),
              static_cast<QelHalPropertyListener*>(old->vm.GetPtr()),
              static_cast<QelHalPropertyListener*>(old->pool.GetPtr())})
            connection.UnregisterListener(listener);
    auto objects = std::make_shared<HalHostObjects>();
    objects->host = new HalHost();
    objects->vm = new HalVm();
    objects->datastore = new HalDatastore();
    objects->pool = new HalResourcePool();
    for (HalMonitoredListener* listener :
         {static_cast<HalMonitoredListener*>(objects->host.GetPtr()),
          static_cast<HalMonitoredListener*>(objects->datastore.GetPtr()),
          static_cast<HalMonitoredListener*>(objects->vm.GetPtr()),
          static_cast<HalMonitoredListener*>(objects->pool.GetPtr())})
        listener->SetConnection(connection);
    connection.SetHostObjects(objects);
    connection.RegisterListener(objects->host.GetPtr());
    connection.RegisterListener(objects->datastore.GetPtr());
    connection.RegisterListener(objects->vm.GetPtr());
    connection.RegisterListener(objects->pool.GetPtr());
}

void Hal::Init() {
    Init(*HalCnx::Get());
}

namespace {

// The installed connection's objects; the connection keeps them as long as
// its agent runs, so the plain pointers the process-wide accessors answer
// stay valid as before.
std::shared_ptr<const HalHostObjects> InstalledObjects() {
    return HalCnx::Get()->HostObjects();
}

}  // namespace

HalHost* Hal::GetHost() {
    auto objects = InstalledObjects();
    return objects ? objects->host.GetPtr() : nullptr;
}

HalVm* Hal::GetVm() {
    auto objects = InstalledObjects();
    return objects ? objects->vm.GetPtr() : nullptr;
}

HalDatastore* Hal::GetDatastore() {
    auto objects = InstalledObjects();
    return objects ? objects->datastore.GetPtr() : nullptr;
}

HalResourcePool* Hal::GetResourcePool() {
    auto objects = InstalledObjects();
    return objects ? objects->pool.GetPtr() : nullptr;
}

Ref<HalHost> Hal::GetHost(HalConnection& connection) {
    auto objects = connection.HostObjects();
    return objects ? objects->host : nullptr;
}

Ref<HalVm> Hal::GetVm(HalConnection& connection) {
    auto objects = connection.HostObjects();
    return objects ? objects->vm : nullptr;
}
