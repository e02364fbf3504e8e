// The zund namespace where its bindings could go wrong, one row each: the
// type list's order, C++ keywords as member names, exact property lookup,
// re-declared members and the indexes they keep, nested type names and
// shortened wire names, faults caught through their bases across the
// dispatcher, a dispatcher given an object of another class, per-type
// privileges, the disabled version, the namespace's version keys and exact
// enum names.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/BindingSupport.h"
#include "bindings/test/Conformance.h"
#include "bindings/test/SchemaFixture.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/system/Exception.h"

namespace {

using namespace Ostik;
using namespace Bindings::Testing;
using Quillet::Ref;

class ZundEdgeCasesTest : public SchemaFixture {};

const Type* Named(const char* name) {
    const Type* type = TypeRegistry::Get()->FindType(name);
    EXPECT_NE(type, nullptr) << name;
    return type;
}

const Version* VersionNamed(const std::string& name) {
    const Version* version = VersionMap::Get()->FindVersion(name);
    EXPECT_NE(version, nullptr) << name;
    return version;
}

// The position that the type's generated lookup gives a property name.
int32_t LookupIndex(const ManagedObjectType* type, const std::string& name) {
    PropertyIndexFn lookup = type->GetRecord().propertyIndex;
    return lookup ? lookup(name.data(), name.size()) : -1;
}

// Whether the catch of Base takes the fault that a loop-back rename throws.
template <class Base>
bool RenameCaughtAs(MethodFault* fault) {
    return CaughtAsBase<Base, Zund::ManagedEntity>(fault, [](Zund::ManagedEntity& client) {
        Ref<MoRef> task;
        client.Rename_Task("vm-renamed", task);
    });
}

TEST_F(ZundEdgeCasesTest, Table) {
    const struct {
        const char* label;
        std::function<void()> check;
    } cases[] = {
        {"a property named namespace answers through its getter and its wire name",
         [] {
             const ManagedObjectType* folder = ManagedTypeOf<Zund::Folder>();
             const ManagedProperty* property = folder->FindProperty("namespace");
             ASSERT_NE(property, nullptr);
             EXPECT_EQ(LookupIndex(folder, "namespace"), 18);
             EXPECT_EQ(LookupIndex(folder, "childType"), 16);
             EXPECT_EQ(LookupIndex(folder, "vmFolder"), -1) << "a sibling's property";
             Loopback path(folder);
             auto* client = dynamic_cast<Zund::Folder*>(path.client.GetPtr());
             path.recorder->reply = nullptr;
             EXPECT_FALSE(client->GetNamespace().IsSet());
             path.recorder->reply = Box(std::string("ns-1"));
             const Quillet::Optional<std::string> ns = client->GetNamespace();
             ASSERT_TRUE(ns.IsSet());
             EXPECT_EQ(*ns, "ns-1");
             EXPECT_EQ(path.recorder->reached, property->GetGetter());
         }},
        {"the namespace lists its data types, enums and managed types in record order",
         [] {
             const std::vector<const Type*> types = TypesOfUnit("zund");
             ASSERT_EQ(types.size(), 502u);
             EXPECT_EQ(types[0]->GetName(), "zund.AboutInfo");
             EXPECT_EQ(types[357]->GetName(), "zund.Datacenter.DatastoreRenameFailure");
             EXPECT_EQ(types[358]->GetName(), "zund.BatchResult.Result");
             // Managed types are built from the last record to the first, so
             // that every base exists before the types derived from it.
             EXPECT_EQ(types[435]->GetName(), "zund.AgentManager");
             EXPECT_EQ(types[501]->GetName(), "zund.VirtualMachine");
             for (size_t i = 435; i < types.size(); ++i) {
                 const Type* base = types[i]->GetBaseType();
                 for (size_t later = i + 1; later < types.size(); ++later)
                     EXPECT_NE(types[later], base) << types[i]->GetName();
             }
         }},
        {"the property lookup takes exact names of the type's whole list only",
         [] {
             const ManagedObjectType* datacenter = ManagedTypeOf<Zund::Datacenter>();
             const struct {
                 const char* name;
                 int32_t index;
             } names[] = {{"vmFolder", 16}, {"tag", 15},           {"name", 9},
                          {"value", 0},     {"configuration", 22}, {"VmFolder", -1},
                          {"vmFoldeR", -1}, {"vmFolde", -1},       {"vmFolders", -1},
                          {"", -1},         {"reload", -1}};
             for (const auto& n : names)
                 EXPECT_EQ(LookupIndex(datacenter, n.name), n.index) << n.name;
             PropertyIndexFn lookup = datacenter->GetRecord().propertyIndex;
             ASSERT_NE(lookup, nullptr);
             EXPECT_EQ(lookup("vmFolder", size_t{1} << 31), -1) << "a length past 2^31";
             EXPECT_EQ(lookup("vmFolder", SIZE_MAX), -1);
             EXPECT_EQ(
                 ManagedTypeOf<Zund::VirtualizationManager>()->GetRecord().propertyIndex,
                 nullptr)
                 << "a type without own properties has no lookup";
             EXPECT_EQ(ManagedTypeOf<Zund::VirtualizationManager>()->FindProperty("name"),
                       nullptr);
         }},
        {"a method named delete is reached under its wire name",
         [] {
             const ManagedObjectType* specs =
                 ManagedTypeOf<Zund::CustomizationSpecManager>();
             const ManagedMethod* method =
                 specs->FindMethodByWireName("DeleteCustomizationSpec");
             ASSERT_NE(method, nullptr);
             EXPECT_EQ(method->GetName(), "delete");
             Loopback path(specs);
             auto* client =
                 dynamic_cast<Zund::CustomizationSpecManager*>(path.client.GetPtr());
             client->DeleteCustomizationSpec("old spec");
             ASSERT_EQ(path.recorder->reached, method);
             ASSERT_EQ(path.recorder->received.size(), 1u);
             Ref<Any> sent(Box(std::string("old spec")));
             EXPECT_TRUE(
                 AreEqualStrict(path.recorder->received[0].GetPtr(), sent.GetPtr()));
         }},
        {"a network's re-declared entity properties keep the entity's indexes",
         [] {
             const ManagedObjectType* network = ManagedTypeOf<Zund::Network>();
             EXPECT_EQ(network->GetPropertyList().size(), 19u);
             EXPECT_EQ(LookupIndex(network, "parent"), 2);
             EXPECT_EQ(LookupIndex(network, "summary"), 16);
             const ManagedObjectType* datastore = ManagedTypeOf<Zund::Datastore>();
             EXPECT_EQ(LookupIndex(datastore, "name"), 9)
                 << "the fifteenth entry of its own table keeps the base position";
             EXPECT_EQ(LookupIndex(datastore, "info"), 16);
             // The name of a network is served by the network's own member.
             Loopback path(network);
             auto* client = dynamic_cast<Zund::Network*>(path.client.GetPtr());
             path.recorder->reply = Box(std::string("qel-guest-net"));
             EXPECT_EQ(client->GetName(), "qel-guest-net");
             ASSERT_NE(path.recorder->reached, nullptr);
             ASSERT_NE(path.recorder->reached->GetProperty(), nullptr);
             EXPECT_EQ(path.recorder->reached->GetProperty()->GetName(), "name");
             EXPECT_EQ(path.recorder->reached->GetProperty()->GetOwnerType(),
                       ManagedTypeOf<Zund::Network>())
                 << "the network's re-declared member serves its name";
         }},
        {"the switch specification's re-declared dynamicProperty comes first",
         [] {
             const DataObjectType* spec =
                 AsDataObjectType(GetType<Zund::DistributedVirtualSwitch::ConfigSpec>());
             const std::vector<DataProperty*>& all = spec->GetPropertyList();
             ASSERT_GE(all.size(), 2u);
             EXPECT_EQ(all[0]->GetName(), "dynamicProperty");
             EXPECT_EQ(spec->GetOwnProperty(0)->GetName(), "dynamicProperty");
             EXPECT_EQ(spec->GetOwnProperty(1)->GetName(), "configVersion");
             size_t seen = 0;
             for (const DataProperty* p : all) seen += p->GetName() == "dynamicProperty";
             EXPECT_EQ(seen, 1u) << "a re-declared property is listed once";
             Ref<Zund::DistributedVirtualSwitch::ConfigSpec> value(
                 new Zund::DistributedVirtualSwitch::ConfigSpec());
             value->configVersion = std::string("12");
             EXPECT_TRUE(spec->GetOwnProperty(1)->IsSet(value.GetPtr()));
             EXPECT_FALSE(spec->GetOwnProperty(0)->IsSet(value.GetPtr()));
             EXPECT_EQ(spec->GetOwnTableSize(), 19u)
                 << "eighteen of its own and the re-declared one";
         }},
        {"nested names are aliases of the classes outside their outer class",
         [] {
             static_assert(std::is_same_v<Zund::DistributedVirtualSwitch::ConfigSpec,
                                          Zund::DistributedVirtualSwitch_::ConfigSpec>);
             static_assert(std::is_same_v<Zund::HostSystem::RemediationState::State,
                                          Zund::HostSystem_::RemediationState_::State>);
             EXPECT_EQ(GetType<Zund::DistributedVirtualSwitch::ConfigSpec>()->GetName(),
                       "zund.DistributedVirtualSwitch.ConfigSpec");
             EXPECT_EQ(
                 GetType<Zund::DistributedVirtualSwitch::ConfigSpec>()->GetWireName(),
                 "DVSConfigSpec");
             EXPECT_EQ(GetType<Zund::HistoricalInterval>()->GetWireName(),
                       "PerfInterval");
             EXPECT_EQ(GetType<Zund::ServiceInstanceContent>()->GetWireName(),
                       "ServiceContent");
             EXPECT_EQ(GetType<Zund::HostSystem::RemediationState::State>()->GetName(),
                       "zund.HostSystem.RemediationState.State");
         }},
        {"a declared fault crosses the dispatcher and is caught by its base classes",
         [] {
             Ref<Zund::Fault::InvalidName> fault(new Zund::Fault::InvalidName());
             EXPECT_TRUE(RenameCaughtAs<Zund::Fault::InvalidName>(fault.GetPtr()));
             EXPECT_TRUE(RenameCaughtAs<Zund::Fault::ZundFault>(fault.GetPtr()));
             EXPECT_TRUE(RenameCaughtAs<MethodFault>(fault.GetPtr()));
             EXPECT_FALSE(RenameCaughtAs<Zund::Fault::DuplicateName>(fault.GetPtr()));
         }},
        {"the service instance's dispatcher refuses an object of another class",
         [] {
             Loopback folder(ManagedTypeOf<Zund::Folder>());
             DispatchFn dispatch =
                 ManagedTypeOf<Zund::ServiceInstance>()->GetRecord().dispatch;
             ASSERT_NE(dispatch, nullptr);
             std::vector<Ref<Any>> arguments;
             Ref<Any> result(Box(std::string("left over")));
             try {
                 dispatch(folder.served.GetPtr(), 0, arguments, result);
                 ADD_FAILURE() << "a folder was taken for the service instance";
             } catch (const Quillet::TypeMismatchException& e) {
                 EXPECT_NE(std::string(e.what()).find("Type Mismatch: expected: "),
                           std::string::npos)
                     << e.what();
             }
             EXPECT_FALSE(result)
                 << "the old result is released also when the call fails";
             EXPECT_EQ(folder.recorder->calls, 0);
         }},
        {"renaming and destroying ask the privilege of the entity's own type",
         [] {
             const ManagedObjectType* entity = ManagedTypeOf<Zund::ManagedEntity>();
             const ManagedMethod* rename = entity->FindMethodByWireName("Rename_Task");
             const ManagedMethod* destroy = entity->FindMethodByWireName("Destroy_Task");
             ASSERT_NE(rename, nullptr);
             ASSERT_NE(destroy, nullptr);
             EXPECT_EQ(rename->GetPrivilegeId(GetType<Zund::VirtualMachine>()),
                       "VirtualMachine.Config.Rename");
             EXPECT_EQ(rename->GetPrivilegeId(GetType<Zund::Folder>()), "Folder.Rename");
             EXPECT_EQ(
                 rename->GetPrivilegeId(Named("zund.dvs.DistributedVirtualPortgroup")),
                 "DVPortgroup.Modify");
             EXPECT_EQ(destroy->GetPrivilegeId(GetType<Zund::HostSystem>()),
                       "Host.Inventory.RemoveHostFromCluster");
             EXPECT_EQ(destroy->GetPrivilegeId(GetType<Zund::Datastore>()),
                       "System.Read");
             // A type the method lists nothing for needs the method's own: none.
             EXPECT_EQ(rename->GetPrivilegeId(GetType<Zund::HostSystem>()), "");
             EXPECT_EQ(rename->GetPrivilegeId(nullptr), "");
             const ManagedMethod* reload = entity->FindMethodByWireName("Reload");
             ASSERT_NE(reload, nullptr);
             EXPECT_EQ(reload->GetPrivilegeId(GetType<Zund::VirtualMachine>()),
                       reload->GetPrivilegeId(nullptr));
         }},
        {"the disabled version holds what no release, feature or unstable version has",
         [] {
             const Version* disabled = VersionNamed("zund.version.disabled");
             const Version* unstable = VersionNamed("zund.version.unstable");
             const Version* newest = VersionNamed("zund.version.v7_0_3_0");
             ASSERT_TRUE(disabled && unstable && newest);
             EXPECT_EQ(disabled->GetKind(), VersionDisabled);
             EXPECT_TRUE(disabled->IsCompatible(unstable));
             EXPECT_TRUE(unstable->IsCompatible(newest));
             EXPECT_TRUE(unstable->IsCompatible(VersionNamed("zund.version.LiveUpdate")));
             EXPECT_FALSE(unstable->IsCompatible(disabled));
             EXPECT_FALSE(newest->IsCompatible(disabled));
             const Type* callback = Named("zund.PreCallbackResult");
             ASSERT_NE(callback, nullptr);
             EXPECT_EQ(callback->GetVersion(), disabled);
             const DataObjectType* spec =
                 AsDataObjectType(GetType<Zund::ResourceConfigSpec>());
             const DataProperty* bandwidth =
                 spec->FindProperty("networkBandwidthAllocation");
             ASSERT_NE(bandwidth, nullptr);
             EXPECT_EQ(bandwidth->GetVersion(), disabled);
             const ManagedMethod* bundles =
                 ManagedTypeOf<Zund::DiagnosticManager>()->FindMethodByWireName(
                     "GenerateLogBundles_Task");
             ASSERT_NE(bundles, nullptr);
             ASSERT_EQ(bundles->GetParameters().size(), 3u);
             EXPECT_EQ(bundles->GetParameters()[2]->GetVersion(), disabled);
             EXPECT_NE(bundles->GetVersion(), disabled);
         }},
        {"the namespace's versions answer to their wire keys",
         [] {
             const Version* v703 = VersionMap::Get()->FindByWireId("zund25", "7.0.3.0");
             ASSERT_NE(v703, nullptr);
             EXPECT_EQ(v703->GetName(), "zund.version.v7_0_3_0");
             const Version* bare = VersionMap::Get()->FindNamespaceDefault("zund25");
             ASSERT_NE(bare, nullptr);
             EXPECT_EQ(bare->GetName(), "zund.version.version3");
             EXPECT_EQ(bare->GetWireId(), "2.5u2");
             const Version* first = VersionNamed("zund.version.version1");
             ASSERT_NE(first, nullptr);
             EXPECT_EQ(first->GetWireNamespace(), "zund2");
         }},
        {"enum names are exact and each enum numbers its own names",
         [] {
             using Accessible = Zund::Datastore::Accessible;
             EXPECT_EQ(static_cast<int>(Bindings::EnumValue<Accessible>("True")), 0);
             EXPECT_EQ(static_cast<int>(Bindings::EnumValue<Accessible>("False")), 1);
             EXPECT_THROW(Bindings::EnumValue<Accessible>("true"),
                          Quillet::InvalidArgumentException);
             using Format = Zund::DiagnosticManager::LogDescriptor::Format;
             EXPECT_EQ(Bindings::EnumName(static_cast<Format>(0)), "plain");
             EXPECT_THROW(Bindings::EnumName(static_cast<Format>(1)),
                          Quillet::InvalidArgumentException);
             EXPECT_EQ(
                 static_cast<int>(Bindings::EnumValue<Zund::TaskInfo::State>("error")),
                 3);
             EXPECT_EQ(
                 static_cast<int>(
                     Bindings::EnumValue<Zund::ResourceConfigSpec::ScaleSharesBehavior>(
                         "disabled")),
                 0);
             EXPECT_EQ(static_cast<int>(
                           Bindings::EnumValue<Zund::VirtualMachine::FaultToleranceState>(
                               "disabled")),
                       1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.check();
    }
}

}  // namespace
