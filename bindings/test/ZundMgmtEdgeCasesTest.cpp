// The distributed-switch, network, profile, application, storage-object and
// encryption namespaces where their bindings could go wrong, one row each:
// property names that are C++ keywords, nested type names and enums that
// share a simple name, the re-declared inherited member, member indices of
// managed properties, which type owns a method, faults caught through their
// bases across the dispatcher, null arguments and results, exact property
// names and partial equality.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/BindingSupport.h"
#include "bindings/test/Conformance.h"
#include "bindings/test/SchemaFixture.h"
#include "bindings/zund/zund.deployment.h"
#include "bindings/zund/zund.dvs.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.lurra.h"
#include "bindings/zund/zund.profile.h"
#include "bindings/zund/zund.tenant.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/system/Exception.h"

namespace {

using namespace Ostik;
using namespace Bindings::Testing;
using Quillet::Ref;

// Checks the bindings of several management namespaces by comparing what C++ code sees with what
// the runtime type objects report and what the dispatchers do. A single table holds the rows, and
// the loop at the end runs them in order with their labels. Rows about data types create objects
// and read them through reflection. Rows about managed types look members up by name and then
// either inspect them or invoke them on a local implementation or a loop-back object. Rows build
// their own objects, so their order carries no meaning.
class ZundMgmtEdgeCasesTest : public SchemaFixture {};

// The index by which a member's dispatcher knows it.
uint32_t MemberIndex(const ManagedMethod* member) {
    const auto* impl = dynamic_cast<const ManagedMethodImpl*>(member);
    EXPECT_NE(impl, nullptr);
    // The expectation above records a failure but does not stop the function, so a null cast still
    // needs an answer. The largest unsigned value equals none of the indices expected below.
    return impl ? impl->GetDispatchIndex() : ~0u;
}

// A tenant manager that keeps what it was given and finds no entities.
class LocalTenants : public Zund::Tenant::TenantManager, public Quillet::ObjectImpl {
  public:
    // These two overrides have to exist for the class to be created; the rows call the object
    // directly and need no reference to it.
    MoRef* GetMoRef() const override { return nullptr; }
    void NotifyDestroyed() override {}
    void MarkServiceProviderEntities(DataArray<MoRef>* entity) override {
        // The count tells a call with a null list apart from no call at all, since lastMarked is
        // null in both cases.
        ++marked;
        // Stored in a Ref so that a list passed in outlives the call that brought it.
        lastMarked = entity;
    }
    void UnmarkServiceProviderEntities(DataArray<MoRef>*) override {}
    // Leaves the output as it was handed in. That is how an empty result reaches the dispatcher in
    // the row on null lists.
    void RetrieveServiceProviderEntities(Ref<DataArray<MoRef>>&) override {}
    int marked = 0;
    Ref<DataArray<MoRef>> lastMarked;
};

// Throws the fault from the served side of a loop-back call of the lacp
// group update and reports whether the caller's catch of Base took it.
template <class Base, class Thrown>
bool CaughtAsBase(Thrown* fault) {
    // The full name is required. A plain CaughtAsBase would find the helper being defined here,
    // which hides the shared one and takes just the fault.
    return Bindings::Testing::CaughtAsBase<Base>(
        ManagedTypeOf<Zund::Dvs::TolvexDistributedVirtualSwitch>(), fault,
        [](Quillet::Object* client) {
            Ref<MoRef> task;
            // The shared helper passes the client as a plain object, so it is cast to the
            // interface before the call. A null argument is enough, because the call is made to
            // bring back a fault and not to do the update.
            dynamic_cast<Zund::Dvs::TolvexDistributedVirtualSwitch*>(client)
                ->UpdateDVSLacpGroupConfig_Task(nullptr, task);
        });
}

TEST_F(ZundMgmtEdgeCasesTest, Table) {
    const struct {
        const char* label;
        std::function<void()> check;
    } cases[] = {
        {"properties named by C++ keywords keep their names behind a trailing underscore",
         [] {
             Ref<Zund::Profile::CompositeExpression> expression(
                 new Zund::Profile::CompositeExpression());
             // The underscore belongs to the C++ spelling alone. Reflection knows the property as
             // operator and must not find operator_, otherwise the C++ workaround would leak into
             // the schema's names.
             expression->operator_ = "or";
             const DataObjectType* type =
                 DataTypeOf<Zund::Profile::CompositeExpression>();
             ASSERT_NE(type->FindProperty("operator"), nullptr);
             EXPECT_EQ(type->FindProperty("operator")->GetString(expression.GetPtr()),
                       "or");
             EXPECT_EQ(type->FindProperty("operator_"), nullptr);
             Ref<Zund::Lurra::OvfSectionInfo> section(new Zund::Lurra::OvfSectionInfo());
             const DataProperty* ns =
                 DataTypeOf<Zund::Lurra::OvfSectionInfo>()->FindProperty("namespace");
             ASSERT_NE(ns, nullptr);
             // Unset is checked before the assignment so that the change to set can be credited to
             // the line that follows.
             EXPECT_FALSE(ns->IsSet(section.GetPtr()));
             section->namespace_ = std::string("urn:ovf");
             EXPECT_TRUE(ns->IsSet(section.GetPtr()));
             EXPECT_EQ(ns->GetString(section.GetPtr()), "urn:ovf");
         }},
        {"a property named type is a plain member beside the type getter",
         [] {
             Ref<Zund::Dvs::PortConnectee> connectee(new Zund::Dvs::PortConnectee());
             connectee->type = std::string("vmVnic");
             // The text in the member and the runtime type are independent: after the assignment
             // GetType still gives the class, and reflection reads vmVnic from the property.
             EXPECT_EQ(connectee->GetType(), GetType<Zund::Dvs::PortConnectee>());
             EXPECT_EQ(
                 DataTypeOf<Zund::Dvs::PortConnectee>()->FindProperty("type")->GetString(
                     connectee.GetPtr()),
                 "vmVnic");
         }},
        {"nested names are aliases of the classes outside their outer class",
         [] {
             // These checks run at compile time. They keep the nested and the outside spelling
             // interchangeable, so code may use either one in the same signature.
             static_assert(
                 std::is_same_v<Zund::Dvs::DistributedVirtualPort::ConfigSpec,
                                Zund::Dvs::DistributedVirtualPort_::ConfigSpec>);
             static_assert(
                 std::is_same_v<
                     Zund::Dvs::HostDistributedVirtualSwitchManager::DVSCreateSpec,
                     Zund::Dvs::HostDistributedVirtualSwitchManager_::DVSCreateSpec>);
             static_assert(
                 std::is_same_v<Zund::Deployment::DeploymentInfo::ServiceInfo,
                                Zund::Deployment::DeploymentInfo_::ServiceInfo>);
             const Type* spec = GetType<Zund::Dvs::DistributedVirtualPort::ConfigSpec>();
             EXPECT_EQ(spec->GetName(), "zund.dvs.DistributedVirtualPort.ConfigSpec");
             // The wire name is not simply the dotted name without its dots, unlike
             // DeploymentInfoServiceInfo below. Code that needs it has to ask the type.
             EXPECT_EQ(spec->GetWireName(), "DVPortConfigSpec");
             EXPECT_EQ(
                 GetType<Zund::Deployment::DeploymentInfo::ServiceInfo>()->GetWireName(),
                 "DeploymentInfoServiceInfo");
             // The creation spec is held through the configuration spec, its base. The wire name
             // must come from the object, not from the class the Ref is declared with.
             Ref<Zund::Dvs::HostDistributedVirtualSwitchManager::DVSConfigSpec> held(
                 new Zund::Dvs::HostDistributedVirtualSwitchManager::DVSCreateSpec());
             EXPECT_EQ(held->GetType()->GetWireName(), "HostDVSCreateSpec");
         }},
        {"two enums of one simple name are distinct types with the same value names",
         [] {
             using Portgroup = Zund::Dvs::DistributedVirtualPortgroup::BackingType;
             using Host = Zund::Dvs::HostDistributedVirtualSwitchManager::BackingType;
             // Equal simple names and equal values could hide a mix-up, so the types are compared
             // three ways: in C++, as type objects and by full name.
             static_assert(!std::is_same_v<Portgroup, Host>);
             const Type* portgroup = GetType<Portgroup>();
             const Type* host = GetType<Host>();
             EXPECT_NE(portgroup, host);
             EXPECT_EQ(portgroup->GetName(),
                       "zund.dvs.DistributedVirtualPortgroup.BackingType");
             EXPECT_EQ(host->GetName(),
                       "zund.dvs.HostDistributedVirtualSwitchManager.BackingType");
             // Both enums put standard at 0 and pelkan at 1. A number or value name alone
             // therefore cannot tell which of the two it came from.
             for (const EnumType* e : {AsEnumType(portgroup), AsEnumType(host)}) {
                 EXPECT_EQ(e->GetValueName(0), "standard");
                 EXPECT_EQ(e->GetValueName(1), "pelkan");
             }
             EXPECT_EQ(Bindings::EnumName(Bindings::EnumValue<Host>("pelkan")), "pelkan");
             // The same word with a capital letter must be refused; the lookup does not fold case.
             EXPECT_THROW(Bindings::EnumValue<Host>("Pelkan"),
                          Quillet::InvalidArgumentException);
         }},
        {"the five types that re-declare dynamicProperty list it once, before their own",
         [] {
             // Pairs a type with the first property of its own, the one expected right after the
             // inherited member.
             const std::pair<const DataObjectType*, const char*> flagged[] = {
                 {DataTypeOf<Zund::Dvs::HostMember>(), "runtimeState"},
                 {DataTypeOf<Zund::Dvs::HostMember::ConfigSpec>(), "operation"},
                 {DataTypeOf<Zund::Dvs::NetworkResourcePool::ConfigSpec>(), "key"},
                 {DataTypeOf<Zund::Dvs::PortCriteria>(), "connected"},
                 {DataTypeOf<Zund::Dvs::DistributedVirtualPortgroup::ConfigSpec>(),
                  "configVersion"},
             };
             for (const auto& [type, first] : flagged) {
                 SCOPED_TRACE(type->GetName());
                 const auto& list = type->GetPropertyList();
                 // Stops the row before index 1 is read from a list that is too short.
                 ASSERT_GE(list.size(), 2u);
                 EXPECT_EQ(list[0]->GetName(), "dynamicProperty");
                 EXPECT_EQ(list[1]->GetName(), first);
                 // A match adds 1, so a member listed both as inherited and as re-declared would
                 // give 2. The position check above would miss a second entry further down the
                 // list.
                 int declared = 0;
                 for (const DataProperty* p : list)
                     declared += p->GetName() == "dynamicProperty";
                 EXPECT_EQ(declared, 1);
             }
         }},
        {"a managed type's members are its own methods first, then its own properties",
         [] {
             const ManagedObjectType* host =
                 ManagedTypeOf<Zund::Dvs::HostDistributedVirtualSwitchManager>();
             ASSERT_NE(host->FindProperty("distributedVirtualSwitch"), nullptr);
             // Methods take the indices from 0 and properties follow. With 25 methods the last one
             // has index 24, and the getter of the first property has 25. Adding a method to this
             // type would move the getters.
             EXPECT_EQ(
                 MemberIndex(host->FindProperty("distributedVirtualSwitch")->GetGetter()),
                 25u);
             EXPECT_EQ(MemberIndex(host->FindMember("retrievePelkanDvsConfig")), 24u);
             const ManagedObjectType* portgroup =
                 ManagedTypeOf<Zund::Dvs::DistributedVirtualPortgroup>();
             EXPECT_EQ(MemberIndex(portgroup->FindMember("rollback")), 1u);
             // The same rule with small numbers: rollback is at 1, so the methods fill 0 and 1 and
             // the getter for key comes next at 2.
             EXPECT_EQ(MemberIndex(portgroup->FindProperty("key")->GetGetter()), 2u);
             EXPECT_EQ(MemberIndex(portgroup->FindProperty("portKeys")->GetGetter()), 4u);
         }},
        {"the lacp group update belongs to the platform's switch, not to the host's "
         "manager",
         [] {
             const ManagedObjectType* tolvex =
                 ManagedTypeOf<Zund::Dvs::TolvexDistributedVirtualSwitch>();
             const ManagedMethod* update = tolvex->FindMember("updateLacpGroupConfig");
             ASSERT_NE(update, nullptr);
             // A lookup by name could also succeed through inheritance, so the owner is compared
             // to prove that the method is declared on this very type.
             EXPECT_EQ(update->GetOwnerType(), tolvex);
             EXPECT_EQ(update->GetWireName(), "UpdateDVSLacpGroupConfig_Task");
             EXPECT_TRUE(update->IsTask());
             EXPECT_EQ(MemberIndex(update), 0u) << "its first own member";
             // The member name and the wire name differ, and both lookups must lead to the same
             // method object and not to two descriptions of it.
             EXPECT_EQ(tolvex->FindMethodByWireName("UpdateDVSLacpGroupConfig_Task"),
                       update);
             const ManagedObjectType* host =
                 ManagedTypeOf<Zund::Dvs::HostDistributedVirtualSwitchManager>();
             // The opposite half of the check: the host's manager must not offer the update. Its
             // count of 25 methods agrees with the getter index found in the row before.
             EXPECT_EQ(host->FindMember("updateLacpGroupConfig"), nullptr);
             std::vector<ManagedMethod*> methods;
             host->ListMethods(methods, false);
             EXPECT_EQ(methods.size(), 25u);
         }},
        {"a declared fault crosses the dispatcher and is caught by its base classes",
         [] {
             // The fault is thrown on the served side and has to pass the dispatcher before the
             // caller's handler sees it. NotFound is no base of DvsFault, so its handler must not
             // take it.
             Ref<Zund::Fault::DvsFault> fault(new Zund::Fault::DvsFault());
             EXPECT_TRUE(CaughtAsBase<Zund::Fault::DvsFault>(fault.GetPtr()));
             EXPECT_TRUE(CaughtAsBase<Zund::Fault::ZundFault>(fault.GetPtr()));
             EXPECT_TRUE(CaughtAsBase<MethodFault>(fault.GetPtr()));
             EXPECT_FALSE(CaughtAsBase<Zund::Fault::NotFound>(fault.GetPtr()));
         }},
        {"the tenant dispatcher passes a null entity list on and answers an empty result "
         "as null",
         [] {
             Ref<LocalTenants> tenants(new LocalTenants());
             const ManagedObjectType* type = ManagedTypeOf<Zund::Tenant::TenantManager>();
             // One empty Ref stands for the one parameter. The argument is present but null, which
             // is different from passing too few arguments.
             std::vector<Ref<Any>> arguments{Ref<Any>()};
             Ref<Any> result;
             type->FindMember("markServiceProviderEntities")
                 ->Invoke(tenants.GetPtr(), arguments, result);
             EXPECT_EQ(tenants->marked, 1);
             EXPECT_FALSE(tenants->lastMarked);
             std::vector<Ref<Any>> none;
             // Starts with a value in place. If the dispatcher merely left the result alone when
             // nothing was found, this text would survive and the check would fail.
             result = Box(std::string("stale"));
             type->FindMember("retrieveServiceProviderEntities")
                 ->Invoke(tenants.GetPtr(), none, result);
             EXPECT_FALSE(result) << "the caller's result is cleared, not an empty array";
         }},
        {"a member dispatched to an object of another managed type is refused",
         [] {
             const ManagedMethod* mark =
                 ManagedTypeOf<Zund::Tenant::TenantManager>()->FindMember(
                     "markServiceProviderEntities");
             ASSERT_NE(mark, nullptr);
             // An object of a real managed type, but not the one that owns the member. The
             // mismatch is in the target, not in the arguments.
             Loopback other(ManagedTypeOf<Zund::Deployment::DeploymentInfo>());
             std::vector<Ref<Any>> arguments{Ref<Any>()};
             Ref<Any> result;
             EXPECT_THROW(mark->Invoke(other.served.GetPtr(), arguments, result),
                          Quillet::TypeMismatchException);
             // The refusal has to come before the call is passed on; an exception raised after the
             // served object had been reached would leave a count here.
             EXPECT_EQ(other.recorder->calls, 0);
         }},
        {"property names are matched exactly, case and length included",
         [] {
             const ManagedObjectType* info =
                 ManagedTypeOf<Zund::Deployment::DeploymentInfo>();
             ASSERT_NE(info->FindProperty("mevNodes"), nullptr);
             EXPECT_EQ(info->FindProperty("mevNodes")->GetIndex(), 0);
             // The index follows the order of the properties, with mevNodes at 0 and hostName at
             // 1.
             EXPECT_EQ(info->FindProperty("hostName")->GetIndex(), 1);
             EXPECT_EQ(info->FindProperty("MevNodes"), nullptr);
             // Shorter than hostName, and the next one is longer. Together they rule out a lookup
             // that compares just the beginning of a name.
             EXPECT_EQ(info->FindProperty("host"), nullptr);
             EXPECT_EQ(info->FindProperty("hostNames"), nullptr);
         }},
        {"a text unset in the other object counts only outside partial comparison",
         [] {
             using ServiceInfo = Zund::Deployment::DeploymentInfo::ServiceInfo;
             Ref<ServiceInfo> set(new ServiceInfo());
             set->serviceId = std::string("svc-1");
             Ref<ServiceInfo> unset(new ServiceInfo());
             // The second object is the one whose gaps are forgiven. Swapping the arguments puts
             // the unset text first, and the partial comparison then fails.
             EXPECT_TRUE(AreEqual(set.GetPtr(), unset.GetPtr(), 0, true));
             EXPECT_FALSE(AreEqual(set.GetPtr(), unset.GetPtr(), 0, false));
             EXPECT_FALSE(AreEqual(unset.GetPtr(), set.GetPtr(), 0, true));
             // Cleared after having held svc-1, then compared strictly with an object that was
             // never filled. A leftover of the old text must not influence the result.
             DataTypeOf<ServiceInfo>()->FindProperty("serviceId")->Clear(set.GetPtr());
             EXPECT_TRUE(AreEqualStrict(set.GetPtr(), unset.GetPtr()))
                 << "a cleared text compares as unset whatever it held";
         }},
    };
    // The label is attached to failures for one pass of the loop. A failed ASSERT ends its own
    // lambda and the loop goes on, while an escaping exception ends the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.check();
    }
}

}  // namespace
