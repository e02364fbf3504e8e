#include "brix/qel/inventory/hal/HalVm.h"

#include <cstring>

#include "bindings/pravl/pravl.query.h"
#include "kvx/common/KvxConfig.h"
#include "ostik/rpc/FeatureSwitch.h"
#include "ostik/typeSystem/FrameworkFaults.h"

using Ostik::MoRef;
using Quillet::Ref;
namespace Q = Ostik::Core::PropertyCollector_;

namespace {

const char* const kUsage = "storage.perDatastoreUsage";
const char* const kPaths[] = {"runtime",
                              "config",
                              "capability",
                              "guestHeartbeatStatus",
                              "storage.perDatastoreUsage",
                              "guest",
                              "guest.appHeartbeatStatus",
                              "runtime.onlineStandby",
                              "guest.appState",
                              "guest.guestKernelCrashed"};

// The path is the per-datastore usage or a part of it.
bool IsUsage(const std::string& path) {
    const size_t n = std::strlen(kUsage);
    if (path.compare(0, n, kUsage) != 0) return false;
    return path.size() == n || path[n] == '.' || path[n] == '[';
}

Ref<Zund::VirtualMachineStub> Vm(HalConnection& connection, const std::string& vmId) {
    Ref<MoRef> reference = MoRef::Create(
        Ostik::AsManagedObjectType(Zund::VirtualMachine::_GetStaticType()), vmId);
    return connection.GetStub<Zund::VirtualMachineStub>(
        Zund::VirtualMachine::_GetStaticType(), reference.GetPtr());
}

// The updates without the per-datastore usage; null when nothing is left.
Ref<Ostik::DataArray<Q::ObjectUpdate>> WithoutUsage(
    Ostik::DataArray<Q::ObjectUpdate>* updates) {
    Ref<Ostik::DataArray<Q::ObjectUpdate>> reduced(
        Ostik::DataArray<Q::ObjectUpdate>::CreateEmpty());
    for (size_t i = 0; i < updates->GetLength(); ++i) {
        Q::ObjectUpdate* update = updates->Get(i);
        if (!update->changeSet) {
            reduced->Append(update);
            continue;
        }
        Ref<Ostik::DataArray<Q::Change>> kept(Ostik::DataArray<Q::Change>::CreateEmpty());
        for (size_t c = 0; c < update->changeSet->GetLength(); ++c) {
            Q::Change* change = update->changeSet->Get(c);
            if (!IsUsage(change->name)) kept->Append(change);
        }
        if (kept->GetLength() == update->changeSet->GetLength()) {
            reduced->Append(update);
            continue;
        }
        const bool noMissing =
            !update->missingSet || update->missingSet->GetLength() == 0;
        if (kept->GetLength() == 0 && update->kind != Q::ObjectUpdate_::Kind::leave &&
            noMissing)
            continue;
        Ref<Q::ObjectUpdate> copy(new Q::ObjectUpdate());
        copy->kind = update->kind;
        copy->obj = update->obj;
        copy->missingSet = update->missingSet;
        copy->changeSet = kept;
        reduced->Append(copy.GetPtr());
    }
    return reduced->GetLength() ? reduced : nullptr;
}

}  // namespace

HalVm::HalVm() {
    _propertyCache = new Ostik::PropertyCacheImpl(true);
}

void HalVm::HandleUpdates(Ostik::DataArray<Q::ObjectUpdate>* updates) {
    if (Ref<Ostik::DataArray<Q::ObjectUpdate>> reduced = WithoutUsage(updates))
        _propertyCache->ApplyUpdates(reduced);
    Forward(updates);
}

Ref<Q::FilterSpec> HalVm::GetFilterSpec() {
    Ref<Q::PropertySpec> props(new Q::PropertySpec());
    props->type = "VirtualMachine";
    props->all = false;
    std::vector<Ostik::PropertyPath> paths(std::begin(kPaths), std::end(kPaths));
    props->pathSet = new Ostik::Array<Ostik::PropertyPath>(paths);
    Ref<Q::TraversalSpec> children(new Q::TraversalSpec());
    children->name = "children";
    children->type = "Folder";
    children->path = "childEntity";
    children->skip = false;
    Ref<Q::ObjectSpec> object(new Q::ObjectSpec());
    object->obj = DirectoryEntry(HalCnx::Entry::VmFolder);
    object->skip = true;
    object->GetSelectSet()->Append(children.GetPtr());
    Ref<Q::FilterSpec> spec(new Q::FilterSpec());
    spec->GetPropSet()->Append(props.GetPtr());
    spec->GetObjectSet()->Append(object.GetPtr());
    return spec;
}

bool HalVm::WantsPartialUpdates() {
    return KvxConfig::GetBool(true, "qel.partialVmUpdates");
}

void HalVm::GetCachedConfig(MoRef* vm, Ref<Zund::Vm::ConfigInfo>& out) {
    if (!vm) return;
    Ref<Ostik::Any> value;
    _propertyCache->Get(vm->GetId(), "config", value);
    if (auto* config = dynamic_cast<Zund::Vm::ConfigInfo*>(value.GetPtr())) out = config;
}

Ref<Ostik::Any> HalVm::GetCached(const std::string& moId, const char* path) {
    Ref<Ostik::Any> value;
    _propertyCache->Get(moId, path, value);
    return value;
}

bool HalVm::ReadCached(const std::string& moId, const char* path,
                       const std::function<void(const Ostik::Any&)>& read) {
    return _propertyCache->Read(moId, path, read);
}

void HalVm::PowerOn(HalConnection& connection, const std::string& vmId,
                    Ref<MoRef>& task) {
    Vm(connection, vmId)->PowerOnVM_Task(nullptr, task);
}

void HalVm::PowerOff(HalConnection& connection, const std::string& vmId,
                     Ref<MoRef>& task) {
    Vm(connection, vmId)->PowerOffVM_Task(task);
}

void HalVm::Terminate(HalConnection& connection, const std::string& vmId) {
    Vm(connection, vmId)->TerminateVM();
}

void HalVm::Reset(HalConnection& connection, const std::string& vmId, Ref<MoRef>& task) {
    Vm(connection, vmId)->ResetVM_Task(task);
}

void HalVm::CreateScreenshot(HalConnection& connection, const std::string& vmId,
                             Ref<MoRef>& task) {
    Vm(connection, vmId)->CreateScreenshot_Task(task);
}

void HalVm::ShutdownGuest(HalConnection& connection, const std::string& vmId) {
    Vm(connection, vmId)->ShutdownGuest();
}

void HalVm::Reload(HalConnection& connection, const std::string& vmId) {
    Vm(connection, vmId)->Reload();
}

void HalVm::Unregister(HalConnection& connection, const std::string& vmId) {
    Vm(connection, vmId)->UnregisterVM();
}

void HalVm::GetRuntime(HalConnection& connection, const std::string& vmId,
                       Ref<Zund::Vm::RuntimeInfo>& out) {
    Vm(connection, vmId)->GetRuntime(out);
}

void HalVm::GetStorage(HalConnection& connection, const std::string& vmId,
                       Ref<Zund::Vm::StorageInfo>& out) {
    Vm(connection, vmId)->GetStorage(out);
}

void HalVm::GetSummary(HalConnection& connection, const std::string& vmId,
                       Ref<Zund::Vm::Summary>& out) {
    Vm(connection, vmId)->GetSummary(out);
}

void HalVm::GetGuestHeartbeat(HalConnection& connection, const std::string& vmId,
                              Zund::ManagedEntity_::Status& heartbeat,
                              Quillet::Optional<std::string>& appHeartbeat,
                              Quillet::Optional<Zund::Vm::GuestInfo_::ToolsStatus>& tools,
                              Quillet::Optional<std::string>& appState,
                              bool& kernelCrashed) {
    Ref<Zund::VirtualMachineStub> vm = Vm(connection, vmId);
    heartbeat = vm->GetGuestHeartbeatStatus();
    Ref<Zund::Vm::GuestInfo> guest;
    vm->GetGuest(guest);
    if (!guest) return;
    appHeartbeat = guest->appHeartbeatStatus;
    tools = guest->toolsStatus;
    appState = guest->appState;
    kernelCrashed = guest->guestKernelCrashed > 0;
}

void HalVm::GetConfig(HalConnection& connection, const std::string& vmId,
                      Ref<Zund::Vm::ConfigInfo>& out) {
    Vm(connection, vmId)->GetConfig(out);
}

void HalVm::ReportFailoverCompleted(HalConnection& connection, const std::string& vmId) {
    if (!Ostik::IsFeatureEnabled("HA_LumdAwareVMFailover")) return;
    Vm(connection, vmId)->ReportFailoverCompleted();
}

void HalVm::Reconfigure(HalConnection& connection, const std::string& vmId,
                        Zund::Vm::ConfigSpec* spec, Ref<MoRef>& task) {
    Vm(connection, vmId)->ReconfigVM_Task(spec, task);
}

void HalVm::Answer(HalConnection& connection, const std::string& vmId,
                   const std::string& questionId, const std::string& choice) {
    Vm(connection, vmId)->AnswerVM(questionId, choice);
}
