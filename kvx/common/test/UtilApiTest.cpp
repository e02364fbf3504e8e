// Helpers over the management API's types: option search, the opaque switch
// of an opaque network and its NICs, statistics from their CSV form.

#include <gtest/gtest.h>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.host.h"
#include "bindings/zund/zund.option.h"
#include "kvx/common/KvxMoBase.h"
#include "kvx/common/KvxOstik.h"
#include "kvx/common/KvxUtilApi.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using Quillet::Ref;
using namespace Zund::Host;

class UtilApi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
    }
};

TEST_F(UtilApi, FindOptionValueIgnoresCase) {
    Ref<Ostik::DataArray<Zund::Option::OptionValue>> options(
        Ostik::DataArray<Zund::Option::OptionValue>::CreateEmpty());
    for (const char* key : {"das.isolationAddress", "DAS.Heartbeat"}) {
        Ref<Zund::Option::OptionValue> option(new Zund::Option::OptionValue());
        option->key = key;
        options->Append(option.GetPtr());
    }
    uint32_t index = 99;
    EXPECT_EQ(KvxUtil_FindOptionValue(options.GetPtr(), "das.heartbeat", index),
              options->Get(1));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(KvxUtil_FindOptionValue(options.GetPtr(), "das.none", index), nullptr);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(KvxUtil_FindOptionValue(nullptr, "x", index), nullptr);
    EXPECT_EQ(index, 0u);
}

// A host with two opaque switches: the second covers the zones of network n1.
struct Host {
    Host() {
        info = new NetworkInfo();
        info->pnic = Ostik::DataArray<PhysicalNic>::CreateEmpty();
        for (const char* key : {"pnic-0", "pnic-1", "pnic-2"}) {
            Ref<PhysicalNic> nic(new PhysicalNic());
            nic->key = std::string(key);
            info->pnic->Append(nic.GetPtr());
        }
        info->opaqueSwitch = Ostik::DataArray<OpaqueSwitch>::CreateEmpty();
        info->opaqueSwitch->Append(Switch("s0", {"z1"}, {"pnic-0"}).GetPtr());
        info->opaqueSwitch->Append(Switch("s1", {"z1", "z2"}, {"pnic-2", "no-such", "pnic-1"}).GetPtr());
        info->opaqueNetwork = Ostik::DataArray<OpaqueNetworkInfo>::CreateEmpty();
        info->opaqueNetwork->Append(Network("n1", {"z2", "z1"}).GetPtr());
        info->opaqueNetwork->Append(Network("n2", {}).GetPtr());
    }
    static Ref<OpaqueSwitch> Switch(const char* key, std::vector<std::string> zones,
                                    std::vector<std::string> nics) {
        Ref<OpaqueSwitch> s(new OpaqueSwitch());
        s->key = key;
        s->pnic = new Ostik::Array<std::string>(std::move(nics));
        s->pnicZone = Ostik::DataArray<OpaqueSwitch::PhysicalNicZone>::CreateEmpty();
        for (const std::string& zone : zones) {
            Ref<OpaqueSwitch::PhysicalNicZone> z(new OpaqueSwitch::PhysicalNicZone());
            z->key = zone;
            s->pnicZone->Append(z.GetPtr());
        }
        return s;
    }
    static Ref<OpaqueNetworkInfo> Network(const char* id, std::vector<std::string> zones) {
        Ref<OpaqueNetworkInfo> n(new OpaqueNetworkInfo());
        n->opaqueNetworkId = id;
        n->opaqueNetworkType = "qel-overlay";
        n->pnicZone = new Ostik::Array<std::string>(std::move(zones));
        return n;
    }
    static Ref<Zund::OpaqueNetwork_::Summary> Summary(const char* id) {
        Ref<Zund::OpaqueNetwork_::Summary> s(new Zund::OpaqueNetwork_::Summary());
        s->opaqueNetworkId = id;
        s->opaqueNetworkType = "qel-overlay";
        return s;
    }
    Ref<NetworkInfo> info;
};

TEST_F(UtilApi, OpaqueSwitchAndItsNics) {
    Host host;
    Ref<OpaqueSwitch> found;
    KvxUtil_FindOpaqueSwitch(host.info.GetPtr(), Host::Summary("n1").GetPtr(), found);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->key, "s1");
    Ref<Ostik::DataArray<PhysicalNic>> nics(Ostik::DataArray<PhysicalNic>::CreateEmpty());
    nics->Append(host.info->pnic->Get(0));
    KvxUtil_GetOpaqueNetworkNics(host.info.GetPtr(), Host::Summary("n1").GetPtr(), nics);
    ASSERT_EQ(nics->GetLength(), 2u);
    EXPECT_EQ(*nics->Get(0)->key, "pnic-2");
    EXPECT_EQ(*nics->Get(1)->key, "pnic-1");

    // No zones, an unknown network, or another type: nothing.
    for (const char* id : {"n2", "n3"}) {
        KvxUtil_FindOpaqueSwitch(host.info.GetPtr(), Host::Summary(id).GetPtr(), found);
        EXPECT_EQ(found, nullptr) << id;
        KvxUtil_GetOpaqueNetworkNics(host.info.GetPtr(), Host::Summary(id).GetPtr(), nics);
        EXPECT_EQ(nics->GetLength(), 0u) << id;
    }
    Ref<Zund::OpaqueNetwork_::Summary> other = Host::Summary("n1");
    other->opaqueNetworkType = "other";
    KvxUtil_FindOpaqueSwitch(host.info.GetPtr(), other.GetPtr(), found);
    EXPECT_EQ(found, nullptr);
}

// An agent object about an entity, of a managed type that is no entity.
class AboutMo : public KvxMoBase {
  public:
    AboutMo(const std::string& id, Ref<Ostik::MoRef> entity)
        : KvxMoBase(id), _entity(std::move(entity)) {}
    const Ostik::Type* GetType() const override {
        return Ostik::TypeRegistry::Get()->GetType("zund.Task");
    }
    void GetEntity(Ref<Ostik::MoRef>& result) override { result = _entity; }

  private:
    Ref<Ostik::MoRef> _entity;
};

TEST_F(UtilApi, ManagedObjectsAndTheirEntities) {
    auto managed = [](const char* name) {
        return Ostik::AsManagedObjectType(Ostik::TypeRegistry::Get()->GetType(name));
    };
    Ref<Ostik::MoRef> host = Ostik::MoRef::Create(managed("zund.HostSystem"), "host-7");
    Ref<Ostik::MoRef> found;
    KvxUtil_GetEntity(host.GetPtr(), found);
    EXPECT_EQ(found, host);
    KvxUtil_GetEntity(nullptr, found);
    EXPECT_EQ(found, nullptr);

    Ref<AboutMo> task(new AboutMo("util-task-1", host));
    KvxOstik::RegisterManagedObject(task.GetPtr());
    Ref<Ostik::ManagedObject> object;
    KvxUtil_GetManagedObject(task->GetMoRef(), object);
    EXPECT_EQ(object.GetPtr(), static_cast<Ostik::ManagedObject*>(task.GetPtr()));
    KvxUtil_GetEntity(task->GetMoRef(), found);
    EXPECT_EQ(found, host);
    KvxOstik::UnregisterManagedObject(task.GetPtr());

    try {
        KvxUtil_GetManagedObject(task->GetMoRef(), object);
        ADD_FAILURE() << "no error";
    } catch (const Ostik::Fault::InvalidType::Exception& e) {
        EXPECT_EQ(e.GetFault()->msg, "zund.Task");
    }
}

TEST_F(UtilApi, StatisticsFromCsv) {
    using namespace Zund::PerformanceManager_;
    Ref<EntityMetricCSV> csv(new EntityMetricCSV());
    csv->sampleInfoCSV = "20,2024-05-06T07:08:00Z,,20,2024-05-06T07:08:20Z";
    csv->value = Ostik::DataArray<MetricSeriesCSV>::CreateEmpty();
    Ref<MetricSeriesCSV> series(new MetricSeriesCSV());
    series->id = new MetricId();
    series->id->counterId = 6;
    series->value = std::string("1,-2,3000000000");
    csv->value->Append(series.GetPtr());
    csv->value->Append(new MetricSeriesCSV());  // no values: left out
    Ref<EntityMetric> metric;
    KvxStatsUtil::ConvertCSVToNormal(csv.GetPtr(), metric);
    ASSERT_NE(metric, nullptr);
    ASSERT_EQ(metric->sampleInfo->GetLength(), 2u);
    EXPECT_EQ(metric->sampleInfo->Get(1)->interval, 20);
    EXPECT_EQ(metric->sampleInfo->Get(1)->timestamp.ToString(), "2024-05-06T07:08:20Z");
    ASSERT_EQ(metric->value->GetLength(), 1u);
    auto* values = static_cast<IntSeries*>(metric->value->Get(0));
    EXPECT_EQ(values->id->counterId, 6);
    EXPECT_EQ(values->value->elements, (std::vector<int64_t>{1, -2, 3000000000LL}));

    const struct {
        const char* samples;
        const char* values;
    } bad[] = {{"x,2024-05-06T07:08:00Z", "1"},
               {"20,2024-05-06T07:08:00Z,20", "1"},
               {"20,yesterday", "1"},
               {"20,2024-05-06T07:08:00Z", "1,two"}};
    for (const auto& c : bad) {
        KvxTest::LogCapture log;
        csv->sampleInfoCSV = c.samples;
        series->value = std::string(c.values);
        KvxStatsUtil::ConvertCSVToNormal(csv.GetPtr(), metric);
        EXPECT_EQ(metric, nullptr) << c.samples << " " << c.values;
        EXPECT_TRUE(log.Contains("[KvxStatsUtil::ConvertCSVToNormal] Unable to convert stats."))
            << log.Get();
    }
    metric = new EntityMetric();
    KvxStatsUtil::ConvertCSVToNormal(nullptr, metric);
    EXPECT_NE(metric, nullptr);
}

}  // namespace
