#pragma once
// Thin call-throughs to two host services of one connection: the datastore
// system's VM file accessibility check and the VM metadata manager.
// Arguments and results pass unchanged; without a connection to the host
// management service (or before the service directory names the object)
// they throw a host-communication fault, and faults of the call propagate.

#include <string>

#include "bindings/zund/zund.host.h"
#include "bindings/zund/zund.vm.h"
#include "quillet/system/Ref.h"

class HalConnection;  // QelInvtHost.h

class HalDatastoreSystem {
  public:
    static void CheckVmFileAccessibility(
        HalConnection& connection, Ostik::Array<std::string>* vmIds,
        Quillet::Ref<Ostik::DataArray<Zund::Host::DatastoreSystem_::VmFileAccessibilityResult>>&
            result);
};

class HalVmMetadataManager {
  public:
    // metadataNamespace: the owner name passed with every call.
    HalVmMetadataManager(Quillet::Ref<HalConnection> connection, std::string metadataNamespace)
        : _connection(std::move(connection)), _namespace(std::move(metadataNamespace)) {}

    using Results = Ostik::DataArray<Zund::Vm::MetadataManager_::VmMetadataResult>;
    void UpdateMetadata(Ostik::DataArray<Zund::Vm::MetadataManager_::VmMetadataInput>* input,
                        Quillet::Ref<Results>& result);
    void RetrieveAllMetadata(Ostik::MoRef* datastore, Quillet::Ref<Results>& result);

  private:
    Quillet::Ref<Zund::Vm::MetadataManager_::VmMetadataOwner> Owner() const;
    const Quillet::Ref<HalConnection> _connection;
    std::string _namespace;
};
