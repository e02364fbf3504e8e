#include "brix/qel/inventory/hal/HalHostServices.h"

#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "ostik/typeSystem/FrameworkFaults.h"

namespace {

// The stub of a service named by the directory; a host-communication fault
// while there is none.
template <class Stub>
Quillet::Ref<Stub> ServiceStub(HalConnection& connection, HalCnx::Entry entry,
                               const Ostik::Type* type) {
    Quillet::Ref<Ostik::MoRef> reference = connection.GetEntry(entry);
    if (!reference) throw Ostik::Fault::HostCommunication::Exception();
    return connection.GetStub<Stub>(type, reference.GetPtr());
}

}  // namespace

void HalDatastoreSystem::CheckVmFileAccessibility(
    HalConnection& connection, Ostik::Array<std::string>* vmIds,
    Quillet::Ref<
        Ostik::DataArray<Zund::Host::DatastoreSystem_::VmFileAccessibilityResult>>&
        result) {
    ServiceStub<Zund::Host::DatastoreSystemStub>(
        connection, HalCnx::Entry::DatastoreSystem,
        Zund::Host::DatastoreSystem::_GetStaticType())
        ->CheckVmFileAccessibility(vmIds, result);
}

Quillet::Ref<Zund::Vm::MetadataManager_::VmMetadataOwner> HalVmMetadataManager::Owner() const {
    Quillet::Ref<Zund::Vm::MetadataManager_::VmMetadataOwner> owner =
        new Zund::Vm::MetadataManager_::VmMetadataOwner;
    owner->name = _namespace;
    return owner;
}

void HalVmMetadataManager::UpdateMetadata(
    Ostik::DataArray<Zund::Vm::MetadataManager_::VmMetadataInput>* input,
    Quillet::Ref<Results>& result) {
    auto stub = ServiceStub<Zund::Vm::MetadataManagerStub>(
        *_connection, HalCnx::Entry::VmMetadataManager,
        Zund::Vm::MetadataManager::_GetStaticType());
    stub->UpdateMetadata(Owner().GetPtr(), input, result);
}

void HalVmMetadataManager::RetrieveAllMetadata(Ostik::MoRef* datastore,
                                               Quillet::Ref<Results>& result) {
    auto stub = ServiceStub<Zund::Vm::MetadataManagerStub>(
        *_connection, HalCnx::Entry::VmMetadataManager,
        Zund::Vm::MetadataManager::_GetStaticType());
    stub->RetrieveAllMetadata(Owner().GetPtr(), datastore, result);
}
