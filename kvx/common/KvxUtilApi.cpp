#include "kvx/common/KvxUtilApi.h"

#include <algorithm>
#include <vector>

#include "bindings/zund/zund.h"
#include "bindings/zund/zund.host.h"
#include "bindings/zund/zund.option.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxMoBase.h"
#include "kvx/common/KvxOstik.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/LinkResolver.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/StringUtil.h"

using Quillet::Ref;
namespace Level = Quillet::Service::Level;
using Zund::Host::NetworkInfo;
using Zund::Host::OpaqueSwitch;
using Zund::Host::PhysicalNic;

Zund::Option::OptionValue* KvxUtil_FindOptionValue(
    const Ostik::DataArray<Zund::Option::OptionValue>* options, const std::string& key,
    uint32_t& index) {
    const uint32_t length = options ? options->GetLength() : 0;
    for (index = 0; index < length; ++index) {
        Zund::Option::OptionValue* option = options->Get(index);
        if (option && Quillet::StrCaseCmp(option->key, key) == 0) return option;
    }
    return nullptr;
}

namespace {

// Host data comes from the host: a broken link leaves its NIC out instead
// of stopping anything.
class LenientLinks : public Ostik::LinkErrorHandler {
  public:
    void UnsetKey(Ostik::DataObject*, const Ostik::DataField&, Ostik::DataObject*) override {}
    void EmptyKey(Ostik::DataObject*, const Ostik::DataField&, Ostik::DataObject*) override {}
    void DuplicateKey(Ostik::DataObject*, const std::string&, const Ostik::DataField&,
                      Ostik::DataObject*) override {}
    void EmptyLink(Ostik::DataObject*, const Ostik::DataField*, int32_t) override {}
    void UnresolvedLink(Ostik::DataObject*, const std::string&, int32_t) override {}
    void TypeMismatch(Ostik::DataObject*, const Ostik::Type*, Ostik::DataObject*) override {}
};

bool Covers(const OpaqueSwitch* candidate, const Ostik::Array<std::string>& zones) {
    if (!candidate->pnicZone) return false;
    for (const std::string& zone : zones.elements) {
        bool found = false;
        for (const Ref<Ostik::Any>& item : candidate->pnicZone->elements) {
            auto* own = static_cast<const OpaqueSwitch::PhysicalNicZone*>(item.GetPtr());
            if (own && own->key == zone) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace

void KvxUtil_FindOpaqueSwitch(const NetworkInfo* network,
                              const Zund::OpaqueNetwork_::Summary* opaqueNetwork,
                              Ref<OpaqueSwitch>& result) {
    result = nullptr;
    if (!network || !opaqueNetwork || !network->opaqueNetwork) return;
    const Zund::Host::OpaqueNetworkInfo* entry = nullptr;
    for (const Ref<Ostik::Any>& item : network->opaqueNetwork->elements) {
        auto* info = static_cast<const Zund::Host::OpaqueNetworkInfo*>(item.GetPtr());
        if (info && info->opaqueNetworkId == opaqueNetwork->opaqueNetworkId &&
            info->opaqueNetworkType == opaqueNetwork->opaqueNetworkType) {
            entry = info;
            break;
        }
    }
    if (!entry || !entry->pnicZone || entry->pnicZone->elements.empty()) return;
    if (!network->opaqueSwitch) return;
    for (const Ref<Ostik::Any>& item : network->opaqueSwitch->elements) {
        auto* candidate = static_cast<OpaqueSwitch*>(item.GetPtr());
        if (candidate && Covers(candidate, *entry->pnicZone)) {
            result = candidate;
            return;
        }
    }
}

void KvxUtil_GetOpaqueNetworkNics(const NetworkInfo* network,
                                  const Zund::OpaqueNetwork_::Summary* opaqueNetwork,
                                  Ref<Ostik::DataArray<PhysicalNic>>& result) {
    if (!result)
        result = Ostik::DataArray<PhysicalNic>::CreateEmpty();
    else
        result->elements.clear();
    Ref<OpaqueSwitch> found;
    KvxUtil_FindOpaqueSwitch(network, opaqueNetwork, found);
    if (!found || !found->pnic || found->pnic->elements.empty()) return;
    LenientLinks handler;
    Ref<Ostik::LinkResolver> links;
    Ostik::CreateLinkResolver(const_cast<NetworkInfo*>(network), &handler, links);
    std::vector<Ref<Ostik::DataObject>> nics;
    links->ResolveArray(found->pnic.GetPtr(), nics);
    for (const Ref<Ostik::DataObject>& nic : nics) {
        if (dynamic_cast<PhysicalNic*>(nic.GetPtr())) result->Append(nic.GetPtr());
    }
}

void KvxUtil_GetManagedObject(Ostik::MoRef* reference, Ref<Ostik::ManagedObject>& result) {
    if (KvxOstik::FindManagedObject(reference, result)) return;
    Ref<Ostik::Fault::InvalidType> fault(new Ostik::Fault::InvalidType());
    fault->msg = reference ? reference->GetManagedType()->GetName() : std::string();
    throw Ostik::Fault::InvalidType::Exception(fault.GetPtr());
}

void KvxUtil_GetEntity(Ostik::MoRef* reference, Ref<Ostik::MoRef>& result) {
    result = nullptr;
    if (!reference) return;
    if (reference->GetManagedType()->IsSubtypeOf(Ostik::GetType<Zund::ManagedEntity>())) {
        result = reference;
        return;
    }
    Ref<Ostik::ManagedObject> object;
    KvxUtil_GetManagedObject(reference, object);
    if (auto* base = dynamic_cast<KvxMoBase*>(object.GetPtr())) base->GetEntity(result);
}

namespace KvxStatsUtil {

void ConvertCSVToNormal(const Zund::PerformanceManager_::EntityMetricCSV* csv,
                        Ref<Zund::PerformanceManager_::EntityMetric>& result) {
    using namespace Zund::PerformanceManager_;
    if (!csv) return;
    try {
        Ref<EntityMetric> metric(new EntityMetric());
        metric->entity = csv->entity;
        std::vector<std::string> tokens;
        Quillet::Tokenize(csv->sampleInfoCSV, tokens, ",");
        // Pairs of interval and time stamp; a lone last interval is malformed.
        if (tokens.size() % 2 != 0) {
            throw Quillet::NumberFormatException("Sample information without a time stamp: " +
                                                 csv->sampleInfoCSV);
        }
        metric->GetSampleInfo()->elements.reserve(tokens.size() / 2);
        for (size_t i = 0; i < tokens.size(); i += 2) {
            Ref<SampleInfo> sample(new SampleInfo());
            sample->interval = Quillet::ParseInt(tokens[i]);
            sample->timestamp = Quillet::System::DateTime::Parse(tokens[i + 1]);
            metric->GetSampleInfo()->Append(sample.GetPtr());
        }
        if (csv->value) {
            for (const Ref<Ostik::Any>& item : csv->value->elements) {
                auto* series = static_cast<const MetricSeriesCSV*>(item.GetPtr());
                if (!series || !series->value.IsSet()) continue;
                Ref<IntSeries> values(new IntSeries());
                values->id = series->id;
                Quillet::Tokenize(*series->value, tokens, ",");
                values->GetValue()->elements.reserve(tokens.size());
                for (const std::string& token : tokens)
                    values->GetValue()->elements.push_back(Quillet::ParseInt64(token));
                metric->GetValue()->Append(values.GetPtr());
            }
        }
        result = metric;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(KvxLog::UtilEx(), Level::Error,
                    "[KvxStatsUtil::ConvertCSVToNormal] Unable to convert stats. Quillet "
                    "exception: %1.",
                    &e);
        result = nullptr;
    }
}

}  // namespace KvxStatsUtil
