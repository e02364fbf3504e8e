#include "ostik/typeSystem/Negotiation.h"

#include <utility>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Internal.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/StubAdapter.h"
#include "ostik/typeSystem/TableAccessors.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "ostik/typeSystem/versions/Version.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "ostik/typeSystem/versions/VersionSetCodec.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Ostik {

using Quillet::Service::Level::Info;
using Quillet::Service::Level::Verbose;

namespace Infra {

namespace {

constexpr const char* kI1 = "pravl.infra.version.version1";
constexpr const char* kInfraTypeName = "pravl.infra.PravlNs";

using VersionId = PravlNs::VersionId;
using SelectedVersions = PravlNs::SelectedVersions;

const Type* g_versionIdType = nullptr;
const Type* g_selectedVersionsType = nullptr;
const Type* g_pravlNsType = nullptr;

const VersionRecord kInfraVersions[] = {
    {kI1, "infra", "1.0", "", "infra", VersionRelease, 0}};
const VersionParentPair kInfraParents[] = {{kI1, "pravl.version.version2"}};
const char* const kInfraDependencies[] = {"pravl"};
int32_t g_infraIndex = -1;
Version* g_infraPublic[1];
Version* g_infraInternal[1];

const PropertyRecord kNoProperties[] = {{nullptr, 0, nullptr, nullptr, nullptr, 0}};

const TypeDescriptor kVersionIdDescriptor = {TypeKind::DataObject, "pravl.infra.PravlNs.VersionId",
                                             "InfraPravlNsVersionId", kI1};
const TypeDescriptor kSelectedVersionsDescriptor = {
    TypeKind::DataObject, "pravl.infra.PravlNs.SelectedVersions", "InfraPravlNsSelectedVersions",
    kI1};

const PropertyRecord kVersionIdProperties[] = {
    {&kStringTypeDescriptor, 0, "ns", nullptr, kI1, offsetof(VersionId, ns)},
    {&kStringTypeDescriptor, 0, "id", nullptr, kI1, offsetof(VersionId, id)},
    {nullptr, 0, nullptr, nullptr, nullptr, 0}};
const PropertyRecord kSelectedVersionsProperties[] = {
    {&kVersionIdDescriptor, 0, "compositeVersionId", nullptr, kI1,
     offsetof(SelectedVersions, compositeVersionId)},
    {&kVersionIdDescriptor, PropertyOptional | PropertyArray, "versionList", nullptr, kI1,
     offsetof(SelectedVersions, versionList)},
    {nullptr, 0, nullptr, nullptr, nullptr, 0}};

const TypeDescriptor kDynamicDataName = {TypeKind::DataObject, "pravl.DynamicData", "DynamicData",
                                         "pravl.version.version0"};

const DataTypeRecord kVersionIdRecord = {
    kVersionIdDescriptor, &kDynamicDataName, kVersionIdProperties,
    OSTIK_TABLE_ACCESSORS(VersionId), 0, &g_versionIdType};
const DataTypeRecord kSelectedVersionsRecord = {
    kSelectedVersionsDescriptor, &kDynamicDataName, kSelectedVersionsProperties,
    OSTIK_TABLE_ACCESSORS(SelectedVersions), 0, &g_selectedVersionsType};

void PravlNsDispatch(Quillet::Object* object, uint32_t member,
                     std::vector<Quillet::Ref<Any>>& arguments, Quillet::Ref<Any>& result) {
    auto* server = dynamic_cast<PravlNs*>(object);
    if (!server || member != 0) throw Quillet::NotSupportedException();
    if (arguments.size() != 1) {
        throw Fault::InvalidArgument::Exception(Quillet::Optional<std::string>("versionList"));
    }
    auto* offered = CheckedCastRef<DataArray<VersionId>>(arguments[0]);
    result = server->SelectCommonVersions(offered);
}

const PropertyRecord kSelectParameters[] = {
    {&kVersionIdDescriptor, PropertyArray, "versionList", nullptr, kI1, 0},
    {nullptr, 0, nullptr, nullptr, nullptr, 0}};
const TypeDescriptor* const kNoFaults[] = {nullptr};
const MethodRecord kPravlNsMethods[] = {
    {"selectCommonVersions", "SelectCommonVersions", "System.Anonymous", nullptr,
     {&kSelectedVersionsDescriptor, PropertyOptional, "result", nullptr, kI1, 0},
     kSelectParameters, kNoFaults, 0, kI1},
    {nullptr, nullptr, nullptr, nullptr, {nullptr, 0, nullptr, nullptr, nullptr, 0}, nullptr,
     nullptr, 0, nullptr}};
const ManagedTypeRecord kPravlNsRecord = {
    {TypeKind::ManagedObject, kInfraTypeName, "InfraPravlNs", kI1},
    &kManagedObjectRecord.descriptor, kNoProperties, kPravlNsMethods, nullptr, &PravlNsDispatch,
    nullptr, g_pravlNsMembers, &g_pravlNsType};

const TypeListEntry kInfraTypes[] = {DataTypeEntry(kVersionIdRecord),
                                     DataTypeEntry(kSelectedVersionsRecord),
                                     ManagedTypeEntry(kPravlNsRecord)};

bool IsOfferable(const Version* v) {
    if (!v) return false;
    return v->GetKind() == VersionRelease ||
           (v->GetKind() == VersionFeature && !v->IsDisabled());
}

// Rank among the releases of one namespace: the newest served release ranks
// highest, and an internal release above every public one.
int32_t ReleaseRank(const NamespaceRecord& r, const Version* v) {
    const int32_t size = r.oldestIndex - r.newestIndex + 1;
    Version** list = v->IsInternal() ? r.internalVersions : r.publicVersions;
    int32_t rank = 0;
    for (int32_t k = r.newestIndex; list && k <= r.oldestIndex; ++k) {
        if (list[k] == v) {
            rank = r.oldestIndex + 1 - k;
            break;
        }
    }
    return v->IsInternal() ? rank + size : rank;
}

}  // namespace

ManagedMethod* g_pravlNsMembers[1];

const ModuleDescriptor kInfraModuleDescriptor = {
    "pravl.infra", &g_infraIndex, kInfraDependencies, kInfraVersions, kInfraParents,
    g_infraPublic, g_infraInternal, 1, 1, 1, 0, 0, 0, -1};
const TypeUnit kInfraUnit = {&kInfraModuleDescriptor, kInfraTypes, 3};

const Type* PravlNs::VersionId::GetType() const { return g_versionIdType; }
const Type* PravlNs::SelectedVersions::GetType() const { return g_selectedVersionsType; }

DataArray<PravlNs::VersionId>* PravlNs::SelectedVersions::GetVersionList() {
    return GetOrCreateArray(versionList);
}

std::string FormatVersionId(const PravlNs::VersionId* id) {
    return id ? id->ns + "/" + id->id : std::string("nullVersionId");
}

std::string FormatVersionIdArray(const DataArray<PravlNs::VersionId>* ids) {
    if (!ids) return "nullVersionIdArray";
    std::string text = "[";
    for (size_t i = 0; i < ids->elements.size(); ++i) text += FormatVersionId(ids->Get(i)) + ",\n";
    return text + "]";
}

std::string FormatSelectedVersions(const PravlNs::SelectedVersions* selected) {
    if (!selected) return "nullSelectedVersions";
    return FormatVersionId(selected->compositeVersionId.GetPtr()) + "\n" +
           FormatVersionIdArray(selected->versionList.GetPtr());
}

PravlNsImpl::PravlNsImpl()
    : _reference(MoRef::Create(AsManagedObjectType(TypeRegistry::Get()->GetType(kInfraTypeName)),
                               kId)) {}

const Type* PravlNsImpl::GetType() const { return _reference->GetManagedType(); }

Quillet::Ref<PravlNs::SelectedVersions> PravlNsImpl::SelectCommonVersions(
    DataArray<VersionId>* offered) {
    Quillet::Service::Logger* log = Detail::GetFssLogger();
    QUILLET_LOG(log, Verbose, "Incoming version negotiation, client supports: %1",
                FormatVersionIdArray(offered));

    struct Accepted {
        Version* version;
        VersionId* element;
    };
    std::vector<Accepted> accepted;
    int32_t namespaceIndex = -1;
    for (size_t i = 0; offered && i < offered->elements.size(); ++i) {
        VersionId* e = offered->Get(i);
        if (!e) continue;
        Version* v = VersionMap::Get()->FindByWireId(e->ns, e->id);
        if (!IsOfferable(v)) continue;
        if (namespaceIndex < 0) {
            namespaceIndex = v->GetNamespaceIndex();
        } else if (v->GetNamespaceIndex() != namespaceIndex) {
            throw Fault::InvalidArgument::Exception(
                Quillet::Optional<std::string>("Versions from different namespaces"));
        }
        accepted.push_back(Accepted{v, e});
    }

    Quillet::Ref<SelectedVersions> answer;
    if (!accepted.empty()) {
        const NamespaceRecord& r = NamespaceTable::Get()->GetRecord(namespaceIndex);
        // The codec exists only where negotiation is served (switch on).
        if (!r.codec) throw Fault::NotSupported::Exception();

        // Feature versions first, releases after.
        auto isRelease = [](const Accepted& a) { return a.version->GetKind() == VersionRelease; };
        size_t front = 0, back = accepted.size();
        while (front < back) {
            if (!isRelease(accepted[front])) {
                ++front;
                continue;
            }
            while (back > front + 1 && isRelease(accepted[back - 1])) --back;
            if (back <= front + 1) break;
            std::swap(accepted[front], accepted[back - 1]);
            ++front;
            --back;
        }
        std::vector<Accepted> selected;
        const Accepted* best = nullptr;
        int32_t bestRank = -1;
        for (const Accepted& a : accepted) {
            if (!isRelease(a)) {
                selected.push_back(a);
                continue;
            }
            const int32_t rank = ReleaseRank(r, a.version);
            if (rank > bestRank) {
                bestRank = rank;
                best = &a;
            }
        }
        if (best) selected.push_back(*best);

        std::vector<Version*> versions;
        for (const Accepted& a : selected) versions.push_back(a.version);
        answer = new SelectedVersions();
        answer->compositeVersionId =
            new VersionId(versions.front()->GetWireNamespace(), r.codec->Encode(versions));
        DataArray<VersionId>* list = answer->GetVersionList();
        for (const Accepted& a : selected) list->Append(a.element);
    }

    QUILLET_LOG(log, Verbose, "Version negotiation result: %1",
                FormatSelectedVersions(answer.GetPtr()));
    return answer;
}

}  // namespace Infra

template <> const Type* GetType<Infra::PravlNs::VersionId>() { return Infra::g_versionIdType; }
template <> const Type* GetType<Infra::PravlNs::SelectedVersions>() {
    return Infra::g_selectedVersionsType;
}

// --- Client ---------------------------------------------------------------

namespace {

using Infra::PravlNs;

// The version an answer names, checked against the target namespace.
Version* CheckSelected(const PravlNs::VersionId* e, int32_t namespaceIndex) {
    const std::string ns = e ? e->ns : std::string();
    const std::string id = e ? e->id : std::string();
    Version* v = VersionMap::Get()->FindByWireId(ns, id);
    if (!v) throw Quillet::InternalErrorException("Version not found " + ns + "/" + id);
    if (v->GetNamespaceIndex() != namespaceIndex) {
        throw Quillet::InternalErrorException("Version " + ns + "/" + id +
                                              " is not from target namespace");
    }
    if (!Infra::IsOfferable(v)) {
        throw Quillet::InternalErrorException("Version " + ns + "/" + id + " is disabled");
    }
    return v;
}

Quillet::Ref<DataArray<PravlNs::VersionId>> MakeOffer(const NamespaceRecord& r) {
    Quillet::Ref<DataArray<PravlNs::VersionId>> offer(DataArray<PravlNs::VersionId>::CreateEmpty());
    auto add = [&](const Version* v) {
        if (Infra::IsOfferable(v)) {
            offer->Append(new PravlNs::VersionId(v->GetWireNamespace(), v->GetWireId()));
        }
    };
    for (int32_t k = r.newestIndex; k >= 0 && k <= r.oldestIndex; ++k) {
        add(r.publicVersions[k]);
        add(r.internalVersions[k]);
    }
    for (int32_t k = r.featureBegin; k < r.featureEnd; ++k) {
        if (r.publicVersions[k]->GetKind() == VersionDisabled) continue;
        add(r.publicVersions[k]);
        add(r.internalVersions[k]);
    }
    return offer;
}

NegotiationResult Negotiate(StubAdapter& adapter, int32_t namespaceIndex,
                            Quillet::Service::Logger* log) {
    const NamespaceRecord& r = NamespaceTable::Get()->GetRecord(namespaceIndex);
    Quillet::Ref<DataArray<PravlNs::VersionId>> offer = MakeOffer(r);

    const ManagedObjectType* type =
        AsManagedObjectType(TypeRegistry::Get()->GetType(Infra::kInfraTypeName));
    ManagedMethod* method = type->FindMember("selectCommonVersions");
    Version* version = VersionMap::Get()->FindInternalVersion(Infra::kI1);
    if (!method || !version) {
        throw Quillet::InternalErrorException("Version negotiation module is not registered");
    }
    Quillet::Ref<MoRef> reference = MoRef::Create(type, Infra::PravlNsImpl::kId);

    QUILLET_LOG(log, Verbose, "Version negotiation, requesting: %1",
                Infra::FormatVersionIdArray(offer.GetPtr()));
    std::vector<Quillet::Ref<Any>> arguments{Quillet::Ref<Any>(offer)};
    Quillet::Ref<Any> result;
    adapter.InvokeMethod(reference.GetPtr(), version, *method, arguments, result);
    auto* answer = CheckedCastRef<PravlNs::SelectedVersions>(result);
    QUILLET_LOG(log, Verbose, "Version negotiation, server selected: %1",
                Infra::FormatSelectedVersions(answer));

    if (!answer || !IsArraySet(answer->versionList)) {
        QUILLET_LOG(log, Info, "No common versions with the server.");
        return NegotiationResult{nullptr, NegotiationFailed};
    }
    std::vector<Version*> checked;
    for (size_t i = 0; i < answer->versionList->elements.size(); ++i) {
        checked.push_back(CheckSelected(answer->versionList->Get(i), namespaceIndex));
    }
    if (checked.size() == 1) return NegotiationResult{checked.front(), NegotiationDone};
    if (!answer->compositeVersionId) {
        throw Quillet::InternalErrorException("Version negotiation answer without a composite id");
    }
    Quillet::Ref<CompositeVersion> composite = CompositeVersion::Resolver::Get()->GetOrCreate(
        checked.front()->GetWireNamespace(), answer->compositeVersionId->id, checked);
    return NegotiationResult{composite, NegotiationDone};
}

}  // namespace

NegotiationResult NegotiateVersion(StubAdapter& adapter, int32_t namespaceIndex,
                                   Quillet::Service::Logger* log) {
    if (!log) log = Detail::GetFssLogger();
    if (!IsFeatureSwitchEnabled() || !IsClientVersionNegotiationEnabled()) return {};
    NamespaceTable* table = NamespaceTable::Get();
    if (namespaceIndex < 0 || namespaceIndex >= table->GetCount()) {
        throw Quillet::InvalidArgumentException("No namespace of index " +
                                                std::to_string(namespaceIndex));
    }
    if (!(table->GetRecord(namespaceIndex).serviceFlags & 0x8)) return {};

    auto notOffered = [&](const Quillet::Exception& e) {
        QUILLET_LOG(log, Verbose, "The remote at %1/%2 does not support version negotiation: %3",
                    adapter.GetEndpointText(), adapter.GetPath(), e.what());
        return NegotiationResult{nullptr, NegotiationOff};
    };
    try {
        return Negotiate(adapter, namespaceIndex, log);
    } catch (const Quillet::Ssl::SSLVerifyException&) {
        throw;
    } catch (const Quillet::NotSupportedVersionException& e) {
        return notOffered(e);
    } catch (const MethodFault::Exception& e) {
        return notOffered(e);
    } catch (const Quillet::Exception& e) {
        auto* http = dynamic_cast<const Quillet::Http::HttpException*>(&e);
        if (http && http->GetStatusCode() == 405) return notOffered(e);
        QUILLET_LOG(log, Verbose, "Version negotiation with %1/%2 failed: %3",
                    adapter.GetEndpointText(), adapter.GetPath(), e.what());
        return NegotiationResult{nullptr, NegotiationFailed};
    }
}

}  // namespace Ostik
