#pragma once
// Version negotiation (module "pravl.infra"): a client offers every release
// and enabled feature version it knows of one namespace; the server object
// "infra-pravl-ns" picks the newest release both share and the feature
// versions both have enabled; the client then calls in that version, or in a
// composite version named by the codec's identifier of the selected set.

#include <cstdint>
#include <string>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Records.h"
#include "ostik/typeSystem/Values.h"

namespace Quillet::Service {
class Logger;
}

namespace Ostik {

class StubAdapter;
class Version;

namespace Infra {

// The managed type "pravl.infra.PravlNs" with its data types.
class PravlNs {
public:
    // "pravl.infra.PravlNs.VersionId": a wire namespace and a version id.
    class VersionId : public DynamicData {
    public:
        VersionId() = default;
        VersionId(std::string n, std::string i) : ns(std::move(n)), id(std::move(i)) {}
        const Type* GetType() const override;

        std::string ns;
        std::string id;
    };

    // "pravl.infra.PravlNs.SelectedVersions".
    class SelectedVersions : public DynamicData {
    public:
        const Type* GetType() const override;
        DataArray<VersionId>* GetVersionList();  // made empty on first use

        Quillet::Ref<VersionId> compositeVersionId;
        Quillet::Ref<DataArray<VersionId>> versionList;
    };

    // Null when nothing offered is served here.
    virtual Quillet::Ref<SelectedVersions> SelectCommonVersions(
        DataArray<VersionId>* versionList) = 0;

protected:
    virtual ~PravlNs() = default;
};

// The server object, one per process; its identifier is "infra-pravl-ns".
// A managed object, so that an adapter server can hold it (after the type
// system is initialised).
class PravlNsImpl : public PravlNs, public ManagedObject, public Quillet::ObjectImpl {
public:
    static constexpr const char* kId = "infra-pravl-ns";

    PravlNsImpl();

    Quillet::Ref<SelectedVersions> SelectCommonVersions(
        DataArray<VersionId>* versionList) override;

    const Type* GetType() const override;
    MoRef* GetMoRef() const override { return _reference.GetPtr(); }
    void NotifyDestroyed() override {}

private:
    Quillet::Ref<MoRef> _reference;
};

// "ns/id", "nullVersionId"; "[e1,\ne2,\n]", "nullVersionIdArray";
// composite "\n" list, "nullSelectedVersions".
std::string FormatVersionId(const PravlNs::VersionId* id);
std::string FormatVersionIdArray(const DataArray<PravlNs::VersionId>* ids);
std::string FormatSelectedVersions(const PravlNs::SelectedVersions* selected);

extern const ModuleDescriptor kInfraModuleDescriptor;
extern const TypeUnit kInfraUnit;
// The managed type's member objects: [0] selectCommonVersions.
extern ManagedMethod* g_pravlNsMembers[1];

}  // namespace Infra

template <> const Type* GetType<Infra::PravlNs::VersionId>();
template <> const Type* GetType<Infra::PravlNs::SelectedVersions>();

enum NegotiationState : uint8_t {
    NegotiationOff = 0,     // switched off, or the server does not offer it
    NegotiationDone = 1,    // version set
    NegotiationFailed = 2,  // failed, or no common version
};

struct NegotiationResult {
    Quillet::Ref<Version> version;
    uint8_t state = NegotiationOff;
};

// Offers the versions of namespace index namespaceIndex to the server behind
// adapter and turns the answer into one version. Blocks for the call.
// Ssl::SSLVerifyException passes to the caller; every other failure is a
// state.
NegotiationResult NegotiateVersion(StubAdapter& adapter, int32_t namespaceIndex,
                                   Quillet::Service::Logger* logger);

}  // namespace Ostik
