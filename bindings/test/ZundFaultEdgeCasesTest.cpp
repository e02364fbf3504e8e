// The fault namespace where its bindings could go wrong, one row each: the
// class a fault reports, faults caught through their bases, nested type and
// enum names, the shape of the fault tree, the exception around a fault,
// properties named like framework members, and equality of faults.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/BindingSupport.h"
#include "bindings/test/Conformance.h"
#include "bindings/test/SchemaFixture.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/system/Exception.h"

namespace {

using namespace Ostik;
using namespace Bindings::Testing;
using Quillet::Ref;
namespace F = Zund::Fault;

// Checks the fault classes from three sides: the C++ class hierarchy, the exceptions the faults
// throw, and the runtime type objects that describe them. The work sits in one table of labelled
// lambdas, run in order by the loop at the end of the test. The rows create their own faults and
// share no objects, so a row can be added, moved or removed without touching its neighbours. Small
// helpers serve the rows: one throws a fault and tells which base caught it, others make host
// references, count direct subtypes and measure how deep a type lies.
class ZundFaultEdgeCasesTest : public SchemaFixture {};

// Throws the fault through its own Throw and reports whether a handler for
// Base took that very fault.
template <class Base, class Thrown>
bool CaughtAs(Thrown* fault) {
    // The handlers are tried in order, so the one for Base gets the first chance and the general
    // one takes what Base does not cover. The second handler turns a miss into false; without it
    // the exception would leave the helper and end the whole table.
    try {
        fault->Throw();
    } catch (const typename Base::Exception& e) {
        // Compares addresses, not contents: a handler that received an equal copy of the fault
        // would count as a miss. The cast to Any gives both pointers a common type, whatever Base
        // and Thrown are.
        return static_cast<const Any*>(e.GetFault()) == fault;
    } catch (const Quillet::Exception&) {
        return false;  // passed by the handler for Base
    }
    // Reached when Throw returns without throwing, which counts as not caught.
    return false;
}

Ref<MoRef> HostRef(const char* id) {
    return MoRef::Create(AsManagedObjectType(GetType<Zund::HostSystem>()), id);
}

// The unit's fault types by name, with the number of their direct subtypes.
std::map<const Type*, int> DirectSubtypes() {
    // The keys are base types and may lie outside the unit, as RuntimeFault does for the runtime
    // faults. Nested data types and enums are counted under their bases too. A type without
    // subtypes has no entry until a caller's operator[] adds one with the value 0.
    std::map<const Type*, int> direct;
    for (const Type* type : TypesOfUnit("zund.fault")) ++direct[type->GetBaseType()];
    return direct;
}

int Depth(const Type* type) {
    // Counts the steps from a type up to MethodFault, which itself has depth 0. For example
    // NoActiveHostInCluster lies one step below InvalidState and so is one deeper. A type that
    // does not descend from MethodFault ends the loop at the null base, and its whole chain is
    // counted.
    int depth = 0;
    for (; type && type != GetType<MethodFault>(); type = type->GetBaseType()) ++depth;
    return depth;
}

TEST_F(ZundFaultEdgeCasesTest, Table) {
    const struct {
        const char* label;
        // Returns void because the ASSERT macros leave their function with a plain return. Inside
        // a row they leave just that lambda, so the later rows still run.
        std::function<void()> check;
    } cases[] = {
        {"a fault reports its most derived class, whose base is its base's class",
         [] {
             Ref<F::NoActiveHostInCluster> fault(new F::NoActiveHostInCluster());
             const Type* type = fault->GetType();
             ASSERT_EQ(type, GetType<F::NoActiveHostInCluster>());
             EXPECT_EQ(type->GetName(), "zund.fault.NoActiveHostInCluster");
             EXPECT_EQ(type->GetBaseType(), GetType<F::InvalidState>());
             // Views the same object through its root class. The type must not change with the
             // pointer, which shows that GetType answers for the object and not for the declared
             // class.
             const MethodFault* asRoot = fault.GetPtr();
             EXPECT_EQ(asRoot->GetType(), type);
         }},
        {"a fault six levels down is caught by each of its bases and by nothing beside them",
         [] {
             // One object is thrown nine times below. The Ref keeps it alive between the throws,
             // after each exception has dropped its own hold on it.
             Ref<F::RDMPointsToInaccessibleDisk> fault(new F::RDMPointsToInaccessibleDisk());
             auto* f = fault.GetPtr();
             EXPECT_TRUE(CaughtAs<F::RDMPointsToInaccessibleDisk>(f));
             EXPECT_TRUE(CaughtAs<F::CannotAccessVmDisk>(f));
             EXPECT_TRUE(CaughtAs<F::CannotAccessVmDevice>(f));
             EXPECT_TRUE(CaughtAs<F::CannotAccessVmComponent>(f));
             EXPECT_TRUE(CaughtAs<F::VmConfigFault>(f));
             EXPECT_TRUE(CaughtAs<F::ZundFault>(f));
             EXPECT_TRUE(CaughtAs<MethodFault>(f));
             // The misses matter as much as the hits: RuntimeFault is a separate branch under the
             // root, and CannotAccessVmConfig resembles the bases above by name without being one
             // of them.
             EXPECT_FALSE(CaughtAs<RuntimeFault>(f));
             EXPECT_FALSE(CaughtAs<F::CannotAccessVmConfig>(f));
             // The chain is the disk fault itself, CannotAccessVmDisk, CannotAccessVmDevice,
             // CannotAccessVmComponent, VmConfigFault and ZundFault: six steps before MethodFault
             // stops the count.
             EXPECT_EQ(Depth(GetType<F::RDMPointsToInaccessibleDisk>()), 6);
         }},
        {"an authentication fault is caught as a permission, security and runtime fault",
         [] {
             Ref<F::NotAuthenticated> fault(new F::NotAuthenticated());
             EXPECT_TRUE(CaughtAs<F::NoPermission>(fault.GetPtr()));
             EXPECT_TRUE(CaughtAs<Ostik::Fault::SecurityError>(fault.GetPtr()));
             EXPECT_TRUE(CaughtAs<RuntimeFault>(fault.GetPtr()));
             // Runtime faults hang from RuntimeFault and not from ZundFault, so a handler for
             // ZundFault lets this one pass.
             EXPECT_FALSE(CaughtAs<F::ZundFault>(fault.GetPtr()));
         }},
        {"nested types and enums keep their dotted names and their own wire names",
         [] {
             // The nested spelling is an alias of the class kept in the companion scope with the
             // trailing underscore. The assertion fails the build, not the run, if the two ever
             // become different types.
             static_assert(std::is_same_v<F::NoPermission::EntityPrivileges,
                                          F::NoPermission_::EntityPrivileges>);
             const Type* privileges = GetType<F::NoPermission::EntityPrivileges>();
             EXPECT_EQ(privileges->GetName(), "zund.fault.NoPermission.EntityPrivileges");
             // Here the wire name is the outer and inner names joined without the dot. The next
             // two checks show why it cannot be derived that way in general: UpdateFailure goes
             // out as AnswerFileUpdateFailure, and Affinity as AffinityType.
             EXPECT_EQ(privileges->GetWireName(), "NoPermissionEntityPrivileges");
             EXPECT_EQ(privileges->GetBaseType(), GetType<DynamicData>());
             EXPECT_EQ(GetType<F::AnswerFileUpdateFailed::UpdateFailure>()->GetWireName(),
                       "AnswerFileUpdateFailure");
             EXPECT_EQ(GetType<F::AffinityConfigured_::Affinity>()->GetWireName(),
                       "AffinityType");
             EXPECT_EQ(GetType<F::FtIssuesOnHost_::HostSelectionType>()->GetName(),
                       "zund.fault.FtIssuesOnHost.HostSelectionType");
         }},
        {"the tree has its root, its runtime faults without subtypes and unique names",
         [] {
             // Built once, before the loop, because the counts for a base are complete only after
             // the whole unit has been walked.
             std::map<const Type*, int> direct = DirectSubtypes();
             EXPECT_EQ(direct[GetType<F::ZundFault>()], 133);
             EXPECT_EQ(direct[GetType<RuntimeFault>()], 13);
             EXPECT_EQ(direct[GetType<Ostik::Fault::SecurityError>()], 3);
             int underRoot = 0, underSecurity = 0, deepest = 0;
             std::set<std::string> names, wires;
             for (const Type* type : TypesOfUnit("zund.fault")) {
                 // insert reports false in second when the name is already there, so a duplicate
                 // is reported with its name. Both name checks stand before the kind test because
                 // nested data types and enums must be unique as well.
                 EXPECT_TRUE(names.insert(type->GetName()).second) << type->GetName();
                 EXPECT_TRUE(wires.insert(type->GetWireName()).second) << type->GetWireName();
                 if (type->GetKind() != TypeKind::Fault) continue;
                 const auto* fault = AsDataObjectType(type);
                 // The root is left out explicitly, so the total does not depend on whether a type
                 // counts as a subtype of itself.
                 if (fault != GetType<F::ZundFault>() &&
                     fault->IsSubtypeOf(GetType<F::ZundFault>()))
                     ++underRoot;
                 if (fault->IsSubtypeOf(GetType<Ostik::Fault::SecurityError>())) ++underSecurity;
                 if (type->GetBaseType() == GetType<RuntimeFault>()) {
                     // A runtime fault without subtypes has no key in the map, and operator[] then
                     // supplies the expected 0.
                     EXPECT_EQ(direct[type], 0) << type->GetName();
                 }
                 deepest = std::max(deepest, Depth(type));
             }
             // The three parts add up to 719 names for the unit. The set holds distinct names, so
             // a duplicate would also lower this total.
             EXPECT_EQ(names.size(), 683u + 9u + 27u);
             EXPECT_EQ(underRoot, 659);
             // One more than the three direct subtypes counted above: NotAuthenticated lies below
             // NoPermission, which is itself a security error.
             EXPECT_EQ(underSecurity, 4);
             EXPECT_EQ(deepest, 6);
         }},
        {"the exception made around a fault holds that very fault and names its class",
         [] {
             Ref<F::InvalidPowerState> fault(new F::InvalidPowerState());
             // Taken while the Ref above is in place. The later checks are relative to this count,
             // so they measure just the references held by the exceptions.
             const uint32_t before = fault->GetRefCount();
             std::unique_ptr<MethodFault::Exception> e(fault->CreateException());
             // The pointer is declared with the root's exception class, so the cast is what proves
             // that the fault chose the exception class belonging to its own type.
             ASSERT_NE(dynamic_cast<F::InvalidPowerState::Exception*>(e.get()), nullptr);
             EXPECT_EQ(e->GetFault(), fault.GetPtr());
             EXPECT_EQ(fault->GetRefCount(), before + 1);
             EXPECT_EQ(e->GetMessage(), "Fault cause: zund.fault.InvalidPowerState\n");
             // A clone copies the exception but shares the fault: the address stays the same and
             // the count rises by one more, to before + 2.
             std::unique_ptr<Quillet::Exception> copy(e->Clone());
             auto* typed = dynamic_cast<F::InvalidPowerState::Exception*>(copy.get());
             ASSERT_NE(typed, nullptr);
             EXPECT_EQ(typed->GetFault(), fault.GetPtr());
             EXPECT_EQ(fault->GetRefCount(), before + 2);
             // The throw starts from a general pointer and must still arrive as the exact class.
             // The exception in flight is gone once the macro has caught it, so the counts below
             // are not disturbed.
             EXPECT_THROW(copy->Throw(), F::InvalidPowerState::Exception);
             copy.reset();
             // Releasing the exceptions one at a time shows that each gives back exactly one
             // reference, first to before + 1 and then to before.
             EXPECT_EQ(fault->GetRefCount(), before + 1);
             e.reset();
             EXPECT_EQ(fault->GetRefCount(), before);

             // Wraps a fault in the exception class of a more general one. The text must name the
             // class of the fault it holds, not the class of the exception around it.
             F::MigrationFault::Exception base(new F::TravinLinkDown());
             EXPECT_STREQ(base.what(), "Fault cause: zund.fault.TravinLinkDown\n");
         }},
        {"a property named type is a member beside the virtual GetType",
         [] {
             Ref<F::LurraPropertyFault> text(new F::LurraPropertyFault());
             // Assigning the member must leave the runtime type alone. Both names live in one
             // class and differ just in spelling and use.
             text->type = "ip";
             EXPECT_EQ(text->GetType(), GetType<F::LurraPropertyFault>());
             Ref<F::ResourceInUse> inUse(new F::ResourceInUse());
             EXPECT_FALSE(inUse->type.IsSet());
             inUse->type = TypeName("Datastore");
             const DataObjectType* type = AsDataObjectType(GetType<F::ResourceInUse>());
             ASSERT_NE(type->FindProperty("type"), nullptr);
             // The value was assigned through the C++ member and is looked up through reflection,
             // so both have to work on the same storage.
             EXPECT_TRUE(type->FindProperty("type")->IsSet(inUse.GetPtr()));
             EXPECT_EQ(inUse->GetType(), type);
         }},
        {"a fault raised through the root pointer is caught by its own class and the general ones",
         [] {
             Ref<F::SwapDatastoreNotWritableOnHost> fault(new F::SwapDatastoreNotWritableOnHost());
             // From here on the declared class is the root, so what the handlers see depends on
             // the object alone.
             const MethodFault* root = fault.GetPtr();
             try {
                 root->Raise();
             } catch (const F::SwapDatastoreNotWritableOnHost::Exception& e) {
                 EXPECT_EQ(static_cast<const Any*>(e.GetFault()), fault.GetPtr());
             }
             EXPECT_TRUE(CaughtAs<F::DatastoreNotWritableOnHost>(fault.GetPtr()));
             EXPECT_TRUE(CaughtAs<F::InvalidDatastore>(fault.GetPtr()));
             // The name suggests a relative, but it is not a base of this fault, so its handler
             // must let the fault pass.
             EXPECT_FALSE(CaughtAs<F::InaccessibleDatastore>(fault.GetPtr()));
             EXPECT_THROW(root->Raise(), std::exception);
             try {
                 root->Raise();
             } catch (const Quillet::Exception& e) {
                 // The reference has the most general class, yet throwing through it must keep the
                 // exact one. A plain throw of e would copy just the general part.
                 EXPECT_THROW(e.Throw(), F::SwapDatastoreNotWritableOnHost::Exception)
                     << "a rethrow keeps the exact class";
             }
             Ref<F::DatabaseError> runtime(new F::DatabaseError());
             EXPECT_TRUE(CaughtAs<RuntimeFault>(runtime.GetPtr()));
             EXPECT_FALSE(CaughtAs<F::ZundFault>(runtime.GetPtr()));
         }},
        {"reflection refuses a value of another class and leaves the property as it was",
         [] {
             const DataObjectType* use = AsDataObjectType(GetType<F::CannotUseNetwork>());
             const DataProperty* network = use->FindProperty("network");
             ASSERT_NE(network, nullptr);
             Ref<F::CannotUseNetwork> fault(new F::CannotUseNetwork());
             Ref<Any> text(Ostik::Box(std::string("net-1")));
             // A refused value must leave no trace, so the property is checked again after the
             // exception: it was unset before and has to be unset still.
             EXPECT_THROW(network->SetValue(fault.GetPtr(), text.GetPtr()),
                          Quillet::TypeMismatchException);
             EXPECT_FALSE(network->IsSet(fault.GetPtr()));
             Ref<MoRef> host = HostRef("host-3");
             network->SetValue(fault.GetPtr(), host.GetPtr());
             // The property holds the very reference it was given, not a copy. Setting null
             // afterwards is accepted and makes the optional property unset again.
             EXPECT_EQ(fault->network.GetPtr(), host.GetPtr());
             network->SetValue(fault.GetPtr(), nullptr);
             EXPECT_FALSE(network->IsSet(fault.GetPtr()));

             const DataProperty* reason =
                 AsDataObjectType(GetType<F::CannotAccessVmConfig>())->FindProperty("reason");
             Ref<F::CannotAccessVmConfig> config(new F::CannotAccessVmConfig());
             Ref<F::InvalidState> cause(new F::InvalidState());
             // The property accepts a fault of a class below its declared one. The data object
             // tried next is no fault at all, and its refusal has to leave this first cause in
             // place.
             reason->SetValue(config.GetPtr(), cause.GetPtr());
             EXPECT_EQ(static_cast<const Any*>(config->reason.GetPtr()), cause.GetPtr());
             Ref<F::NoPermission::EntityPrivileges> data(new F::NoPermission::EntityPrivileges());
             EXPECT_THROW(reason->SetValue(config.GetPtr(), data.GetPtr()),
                          Quillet::TypeMismatchException);
             EXPECT_EQ(static_cast<const Any*>(config->reason.GetPtr()), cause.GetPtr());
         }},
        {"reading an absent array through reflection gives an empty array and leaves it unset",
         [] {
             const DataProperty* datastore =
                 AsDataObjectType(GetType<F::DeltaDiskFormatNotSupported>())
                     ->FindProperty("datastore");
             Ref<F::DeltaDiskFormatNotSupported> fault(new F::DeltaDiskFormatNotSupported());
             EXPECT_FALSE(datastore->IsSet(fault.GetPtr()));
             // Reading creates an empty array, so a caller need not test for null. That array does
             // not count as a value: IsSet stays false, and a second read returns the same object
             // instead of making another.
             Ref<Any> first = datastore->GetObject(fault.GetPtr());
             ASSERT_TRUE(first);
             EXPECT_EQ(static_cast<Collection*>(first.GetPtr())->GetLength(), 0u);
             EXPECT_FALSE(datastore->IsSet(fault.GetPtr()));
             EXPECT_EQ(datastore->GetObject(fault.GetPtr()).GetPtr(), first.GetPtr())
                 << "the array made on the first read is kept";
             const DataProperty* vmName =
                 AsDataObjectType(GetType<F::PowerOnFtSecondaryFailed>())->FindProperty("vmName");
             Ref<F::PowerOnFtSecondaryFailed> ft(new F::PowerOnFtSecondaryFailed());
             // Nothing was assigned to vmName. Being set follows from the property being required,
             // not from its having text.
             EXPECT_TRUE(vmName->IsSet(ft.GetPtr())) << "a required string is always set";
         }},
        {"fault enumerations take exact names and known values only",
         [] {
             using Selection = F::FtIssuesOnHost_::HostSelectionType;
             // Names and numbers are checked in both directions: qvp gives 1, 0 gives user, and 2
             // stored in a property reads back as vantle. Reordering the values would break these
             // pairs.
             EXPECT_EQ(static_cast<int>(Bindings::EnumValue<Selection>("qvp")), 1);
             EXPECT_EQ(Bindings::EnumName(static_cast<Selection>(0)), "user");
             const DataProperty* by = AsDataObjectType(GetType<F::PowerOnFtSecondaryFailed>())
                                          ->FindProperty("hostSelectionBy");
             Ref<F::PowerOnFtSecondaryFailed> ft(new F::PowerOnFtSecondaryFailed());
             ft->hostSelectionBy = static_cast<Selection>(2);
             EXPECT_EQ(by->GetEnumName(ft.GetPtr()), "vantle");

             const auto* issue = static_cast<const EnumType*>(
                 GetType<F::VmFaultToleranceConfigIssue_::ReasonForIssue>());
             // Thirty-four names occupy the indices 0 to 33. The first and last are checked by
             // name, and 34 is the first index that must be refused.
             ASSERT_EQ(issue->GetValueNames().size(), 34u);
             EXPECT_EQ(issue->GetValue("haNotEnabled"), 0);
             EXPECT_EQ(issue->GetValue("unsupportedPMemHAFailOver"), 33);
             EXPECT_THROW(issue->CreateValueAt(34), Quillet::InvalidArgumentException);
             using Operation = F::CannotPowerOffVmInCluster_::Operation;
             EXPECT_EQ(static_cast<int>(Bindings::EnumValue<Operation>("guestSuspend")), 3);
             // Differs from the expected spelling by case alone, and the lookup must refuse it
             // instead of returning a default value.
             EXPECT_THROW(Bindings::EnumValue<Operation>("poweroff"),
                          Quillet::InvalidArgumentException);
             EXPECT_EQ(TypeRegistry::Get()->FindTypeByWireName("zund", "AffinityType"),
                       GetType<F::AffinityConfigured_::Affinity>());
         }},
        {"an array of faults is typed by its element class and copies its entries deeply",
         [] {
             const Type* connect = GetType<F::HostConnectFault>();
             EXPECT_EQ(connect->GetArrayType()->GetName(), "zund.fault.HostConnectFault[]");
             EXPECT_EQ(connect->GetArrayType()->GetWireName(), "ArrayOfHostConnectFault");
             Ref<DataArrayBase> faults(NewDataArrayOf(connect));
             EXPECT_EQ(faults->GetElementType(), connect);
             EXPECT_EQ(faults->GetType(), connect->GetArrayType());
             // A null entry is allowed and keeps its place, so the array has three entries and the
             // copy must show null at index 0 as well.
             faults->Append(nullptr);
             faults->Append(new F::HostConnectFault());
             Ref<F::NoHost> noHost(new F::NoHost());
             noHost->name = std::string("hst-1");
             // The element class is HostConnectFault, and a fault of a derived class fits in. The
             // copy must keep that derived class, since the entry is used as NoHost again below.
             faults->Append(noHost.GetPtr());
             Ref<Any> copy(faults->Clone());
             auto* copied = static_cast<DataArrayBase*>(copy.GetPtr());
             ASSERT_EQ(copied->GetLength(), 3u);
             EXPECT_EQ(copied->GetAt(0), nullptr);
             EXPECT_NE(copied->GetAt(2), noHost.GetPtr());
             EXPECT_TRUE(AreEqual(copied, faults.GetPtr(), 0, false));
             // Changes the copy alone. The original still reads hst-1, which a shallow copy
             // sharing its entries would not allow, and the two arrays stop being equal.
             static_cast<F::NoHost*>(copied->GetAt(2))->name = std::string("hst-2");
             EXPECT_EQ(noHost->name.GetValueOr(""), "hst-1");
             EXPECT_FALSE(AreEqual(copied, faults.GetPtr(), 0, false));
             PropertyDiffSet diffs;
             copied->DiffProperties(faults.GetPtr(), "fault.error", diffs);
             // The difference lies in the entry at index 2, but it is reported once under the path
             // given for the whole array, as a change and not as a removal plus an addition.
             EXPECT_EQ(diffs.changed, std::vector<std::string>{"fault.error"});
             EXPECT_TRUE(diffs.added.empty() && diffs.removed.empty());
         }},
        {"faults compare member by member, an unset optional matching with partial",
         [] {
             Ref<F::AlreadyExists> named(new F::AlreadyExists());
             named->name = std::string("vm-1");
             Ref<F::AlreadyExists> unnamed(new F::AlreadyExists());
             EXPECT_FALSE(AreEqual(named.GetPtr(), unnamed.GetPtr(), 0, false));
             // With the last argument true the comparison is partial: what is unset in the second
             // object is ignored. It is not symmetric, so with the arguments swapped the unset
             // name stands first and still counts as a difference.
             EXPECT_TRUE(AreEqual(named.GetPtr(), unnamed.GetPtr(), 0, true));
             EXPECT_FALSE(AreEqual(unnamed.GetPtr(), named.GetPtr(), 0, true));
             Ref<F::AlreadyExists> upper(new F::AlreadyExists());
             upper->name = std::string("VM-1");
             EXPECT_FALSE(AreEqual(named.GetPtr(), upper.GetPtr(), 0, false));

             Ref<F::NotEnoughCpus> a(new F::NotEnoughCpus()), b(new F::NotEnoughCpus());
             a->numCpuVm = 2;
             b->numCpuVm = 4;
             EXPECT_FALSE(AreEqual(a.GetPtr(), b.GetPtr(), 0, false));
             // Partial comparison forgives unset values, not differing ones. Here 2 and 4 are both
             // present, so they differ in either mode.
             EXPECT_FALSE(AreEqual(a.GetPtr(), b.GetPtr(), 0, true));
         }},
        {"a null required array equals an empty one; a null optional array matches only with partial",
         [] {
             Ref<F::DvsScopeViolated> none(new F::DvsScopeViolated());
             Ref<F::DvsScopeViolated> empty(new F::DvsScopeViolated());
             // Called for its effect: it gives this fault an empty array, while the other one
             // keeps its null.
             empty->GetScope();
             EXPECT_TRUE(AreEqual(none.GetPtr(), empty.GetPtr(), 0, false));

             Ref<F::NoCompatibleHost> two(new F::NoCompatibleHost());
             two->GetHost()->Append(HostRef("host-1").GetPtr());
             two->GetHost()->Append(HostRef("host-2").GetPtr());
             Ref<F::NoCompatibleHost> pattern(new F::NoCompatibleHost());
             // The pattern leaves host unset, so two hosts match it in partial mode. Strictly
             // compared, an unset optional array is not the same as one with entries.
             EXPECT_TRUE(AreEqual(two.GetPtr(), pattern.GetPtr(), 0, true));
             EXPECT_FALSE(AreEqual(two.GetPtr(), pattern.GetPtr(), 0, false));
         }},
        {"a missing required fault, inherited members and the class itself all tell faults apart",
         [] {
             Ref<F::CannotAccessVmConfig> withReason(new F::CannotAccessVmConfig());
             withReason->reason = new F::InvalidPowerState();
             Ref<F::CannotAccessVmConfig> without(new F::CannotAccessVmConfig());
             // Partial mode does not excuse a missing reason, because the member is required.
             // Compare the optional name above, where the same call gives true.
             EXPECT_FALSE(AreEqual(withReason.GetPtr(), without.GetPtr(), 0, true));

             Ref<F::InvalidState> plain(new F::InvalidState());
             Ref<F::InvalidState> message(new F::InvalidState());
             // The message list comes from the base class of the faults. Filling it on one side
             // shows that the comparison covers inherited members as well as declared ones.
             message->faultMessage = DataArray<LocalizableMessage>::CreateEmpty();
             Ref<LocalizableMessage> text(new LocalizableMessage());
             text->key = "zund.fault.InvalidState";
             message->faultMessage->Append(text.GetPtr());
             EXPECT_FALSE(AreEqual(plain.GetPtr(), message.GetPtr(), 0, false));

             Ref<F::InvalidPowerState> other(new F::InvalidPowerState());
             EXPECT_FALSE(AreEqual(plain.GetPtr(), other.GetPtr(), 0, true))
                 << "faults of different classes differ even with the same inherited members";
             EXPECT_TRUE(AreEqual(plain.GetPtr(), Ref<F::InvalidState>(new F::InvalidState())
                                                      .GetPtr(), 0, false));
             // Null is an ordinary unequal value, but an object that is no fault raises an
             // exception below instead of giving false. Callers of IsEqual have to keep these two
             // cases apart.
             EXPECT_FALSE(plain->IsEqual(nullptr, false));
             Ref<F::NoPermission::EntityPrivileges> data(new F::NoPermission::EntityPrivileges());
             EXPECT_THROW(plain->IsEqual(data.GetPtr(), false), Quillet::TypeMismatchException);
         }},
    };
    // The trace lives for one pass of the loop and adds the row's label to its failures. An
    // exception that escapes a row is not caught here and ends the table at that row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.check();
    }
}

}  // namespace
