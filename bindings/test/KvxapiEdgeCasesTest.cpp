// The kvxapi namespace where its bindings could go wrong, one row each:
// property names that are also framework member names, nested type names,
// derived types and re-declared members, faults caught through their bases
// across the dispatcher, arguments of a subclass, task methods with a
// declared result, secret values, version keys, enum names and the
// property lookup of the service.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <type_traits>

#include "bindings/BindingSupport.h"
#include "bindings/kvxapi/kvxapi.h"
#include "bindings/test/Conformance.h"
#include "bindings/test/SchemaFixture.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.vm.h"
#include "ostik/soap/TextDump.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/system/Exception.h"

namespace {

using namespace Ostik;
using namespace Bindings::Testing;
using Quillet::Ref;

// Checks the kvxapi bindings in one table of labelled lambdas that run in order at the end. Some
// rows question the type, version and enum lookups or build values by hand; others call the
// service through a Loopback, setting the recorder's reply before the call and reading the
// recorded arguments after it. The row on faults goes through the local CaughtAsBase, which fixes
// the service and the call and leaves the fault and the expected base to the row.
class KvxapiEdgeCasesTest : public SchemaFixture {};

// Throws the fault from the served side of a loop-back call of login and
// reports whether the caller's catch of Base took that very fault.
template <class Base, class Thrown>
bool CaughtAsBase(Thrown* fault) {
    // Qualified because the plain name would find this one-argument function before the one
    // brought in by the using directive.
    return Bindings::Testing::CaughtAsBase<Base>(
        ManagedTypeOf<Kvxapi::KvxaService>(), fault, [](Quillet::Object* client) {
            // The arguments only have to fit the signature: the served side throws the fault
            // instead of looking at them.
            dynamic_cast<Kvxapi::KvxaService*>(client)->LoginKvxa("root", "pw", 443,
                                                                  "127.0.0.1");
        });
}

TEST_F(KvxapiEdgeCasesTest, Table) {
    const struct {
        const char* label;
        std::function<void()> check;
    } cases[] = {
        {"a property named type is a member beside the virtual GetType",
         [] {
             Ref<Kvxapi::TempFileInfo> info(new Kvxapi::TempFileInfo());
             info->type = new Kvxapi::RawFileType();
             info->key = 4;
             // GetType() answers for the object it is called on, so info and the RawFileType held
             // in its type member each name their own class.
             EXPECT_EQ(info->GetType(), GetType<Kvxapi::TempFileInfo>());
             EXPECT_EQ(info->type->GetType(), GetType<Kvxapi::RawFileType>());
             const DataObjectType* type =
                 AsDataObjectType(GetType<Kvxapi::TempFileInfo>());
             // For a property that holds an object, GetValue returns that very object and no copy,
             // hence the comparison of pointers.
             EXPECT_EQ(type->FindProperty("type")->GetValue(info.GetPtr()).GetPtr(),
                       info->type.GetPtr());
             // An integer property can also be read as a plain number, without a box.
             EXPECT_EQ(type->FindProperty("key")->GetInt(info.GetPtr()), 4);
         }},
        {"nested names are aliases of the classes outside their outer class",
         [] {
             static_assert(std::is_same_v<Kvxapi::KvxaService::ServerInfo,
                                          Kvxapi::KvxaService_::ServerInfo>);
             // Two levels deep: both BreltCopySpec and the BreltFileSpec inside it have a
             // counterpart with a trailing underscore through which the same Location is reached.
             static_assert(
                 std::is_same_v<Kvxapi::BreltCopySpec::BreltFileSpec::Location,
                                Kvxapi::BreltCopySpec_::BreltFileSpec_::Location>);
             const Type* info = GetType<Kvxapi::KvxaService::ServerInfo>();
             EXPECT_EQ(info->GetName(), "kvxapi.KvxaService.ServerInfo");
             // The wire name drops the dots and capitalises each part:
             // kvxapi.KvxaService.ServerInfo becomes KvxapiKvxaServiceServerInfo.
             EXPECT_EQ(info->GetWireName(), "KvxapiKvxaServiceServerInfo");
             const Type* location =
                 GetType<Kvxapi::BreltCopySpec::BreltFileSpec::Location>();
             EXPECT_EQ(location->GetWireName(),
                       "KvxapiBreltCopySpecBreltFileSpecLocation");
             EXPECT_EQ(GetType<Kvxapi::HostInfo::OperatingSystemType>()->GetName(),
                       "kvxapi.HostInfo.OperatingSystemType");
         }},
        {"the task record is a zund task record",
         [] {
             // zund has a TaskInfo as well, so only the full name picks out this one.
             const Type* type = TypeRegistry::Get()->FindType("kvxapi.TaskInfo");
             ASSERT_NE(type, nullptr);
             EXPECT_EQ(type->GetBaseType(), GetType<Zund::TaskInfo>());
             Ref<Kvxapi::TaskInfo> task(new Kvxapi::TaskInfo());
             task->syncGenNo = 12;
             Ref<Any> copy = task->Clone();
             // Looks at the clone as its base and then casts it back. syncGenNo is still 12 only
             // if Clone copied the derived part too.
             auto* asBase = dynamic_cast<Zund::TaskInfo*>(copy.GetPtr());
             ASSERT_NE(asBase, nullptr);
             EXPECT_EQ(static_cast<Kvxapi::TaskInfo*>(asBase)->syncGenNo, 12);
         }},
        {"inherited members come base first and none is declared twice",
         [] {
             const DataObjectType* move =
                 AsDataObjectType(GetType<Kvxapi::ResourceVmMoveSpec>());
             std::vector<std::string> names;
             for (const DataProperty* p : move->GetPropertyList())
                 names.push_back(p->GetName());
             EXPECT_EQ(names,
                       (std::vector<std::string>{"resPool", "parentPool", "vmid"}));
             for (const Type* type : TypesOfUnit("kvxapi")) {
                 // The unit also holds enums and managed types, for which AsDataObjectType is not
                 // meant.
                 if (type->GetKind() != TypeKind::DataObject) continue;
                 // A fresh set for each type, since two different types may use the same property
                 // name.
                 std::set<std::string> seen;
                 for (const DataProperty* p : AsDataObjectType(type)->GetPropertyList()) {
                     // insert gives false as second for a name already seen, which is how a member
                     // that a derived type declares again would show up.
                     EXPECT_TRUE(seen.insert(p->GetName()).second)
                         << type->GetName() << "." << p->GetName();
                 }
             }
         }},
        {"a declared fault crosses the dispatcher and is caught by its base classes",
         [] {
             Ref<Zund::Fault::InvalidLogin> fault(new Zund::Fault::InvalidLogin());
             EXPECT_TRUE(CaughtAsBase<Zund::Fault::InvalidLogin>(fault.GetPtr()));
             EXPECT_TRUE(CaughtAsBase<Zund::Fault::ZundFault>(fault.GetPtr()));
             EXPECT_TRUE(CaughtAsBase<MethodFault>(fault.GetPtr()));
             // FileFault is not a base of InvalidLogin, so the catch must miss it; the three
             // checks above could not tell a helper that always answers true.
             EXPECT_FALSE(CaughtAsBase<Zund::Fault::FileFault>(fault.GetPtr()));
         }},
        {"an optional argument of a subclass of its parameter's class is taken as it is",
         [] {
             Loopback path(ManagedTypeOf<Kvxapi::KvxaService>());
             auto* client = dynamic_cast<Kvxapi::KvxaService*>(path.client.GetPtr());
             Ref<Zund::Vm::WindowsQuiesceSpec> quiesce(
                 new Zund::Vm::WindowsQuiesceSpec());
             quiesce->vssBackupType = 3;
             // The method answers with a task, so the reply has to be a reference to a Task.
             path.recorder->reply = MoRef::Create(ManagedTypeOf<Zund::Task>(), "task-9");
             Ref<MoRef> task;
             // The braces leave the optional description unset; it still takes its place among the
             // five recorded arguments.
             client->CreateSnapshotExKvxa_Task(7, "before", {}, true, quiesce.GetPtr(),
                                               task);
             ASSERT_EQ(path.recorder->received.size(), 5u);
             // Arguments arrive in declaration order: 7, "before", the unset description, true and
             // the spec. The last is the same object that was passed, so nothing of the subclass,
             // such as vssBackupType, was lost on the way.
             EXPECT_EQ(path.recorder->received[4].GetPtr(), quiesce.GetPtr());
             EXPECT_FALSE(path.recorder->received[2]) << "an unset description is absent";
             ASSERT_TRUE(task);
             EXPECT_EQ(task->GetId(), "task-9");
         }},
        {"a task method whose result is a string answers the task",
         [] {
             Loopback path(ManagedTypeOf<Kvxapi::KvxaService>());
             auto* client = dynamic_cast<Kvxapi::KvxaService*>(path.client.GetPtr());
             path.recorder->reply = MoRef::Create(ManagedTypeOf<Zund::Task>(), "task-10");
             Ref<MoRef> task;
             client->RegisterVmKvxa_Task("[ds] vm/vm.tqx", {}, nullptr, false, task);
             ASSERT_TRUE(task);
             EXPECT_EQ(task->GetId(), "task-10");
             // A string is the method's declared result, yet the call itself must answer with a
             // reference, so this reply is refused.
             path.recorder->reply = Box(std::string("vm-1"));
             EXPECT_THROW(
                 client->RegisterVmKvxa_Task("[ds] vm/vm.tqx", {}, nullptr, false, task),
                 Quillet::TypeMismatchException);
             EXPECT_EQ(task->GetId(), "task-10")
                 << "a refused reply leaves the result as it was";
         }},
        {"only versions with a wire identifier have a key",
         [] {
             // All kvxapi versions share the wire namespace kvxa3, so the identifier 6.7 is what
             // selects version12.
             const Version* v12 = VersionMap::Get()->FindByWireId("kvxa3", "6.7");
             ASSERT_NE(v12, nullptr);
             EXPECT_EQ(v12->GetName(), "kvxapi.version.version12");
             EXPECT_EQ(VersionMap::Get()->FindByWireId("kvxa3", ""), nullptr);
             const Version* disabled =
                 VersionMap::Get()->FindVersion("kvxapi.version.disabled");
             // A version without a key can still be found by its name, as the disabled one is
             // here.
             ASSERT_NE(disabled, nullptr);
             EXPECT_EQ(disabled->GetKind(), VersionDisabled);
             for (const char* nested : {"kvxapi.HostCompatibilityList.VmComponentConfig",
                                        "kvxapi.HostCompatibilityList.UplinkToPnicMap"}) {
                 const Type* type = TypeRegistry::Get()->FindType(nested);
                 ASSERT_NE(type, nullptr) << nested;
                 // Compares pointers: the type must refer to the very version object that the map
                 // returned.
                 EXPECT_EQ(type->GetVersion(), disabled) << nested;
             }
         }},
        {"secret values never show in a text dump",
         [] {
             Ref<Kvxapi::BreltCopySpec::BreltCnxSpec> cnx(
                 new Kvxapi::BreltCopySpec::BreltCnxSpec());
             cnx->username = "root";
             cnx->password = "hunter2";
             Ref<Kvxapi::WakeOnLanInfo> wake(new Kvxapi::WakeOnLanInfo());
             // This password is a list of integers, so hiding has to work for an array as well as
             // for a string.
             wake->password = new Array<int32_t>({987654});
             // The two classes differ, and the casts to Any give the initializer list the single
             // element type it needs.
             for (const Any* value : {static_cast<const Any*>(cnx.GetPtr()),
                                      static_cast<const Any*>(wake.GetPtr())}) {
                 std::string text;
                 PrintToString(text, value, 0);
                 EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
                 EXPECT_EQ(text.find("987654"), std::string::npos) << text;
                 // The marker must stand in each dump, so a dump that left the property out
                 // altogether would fail too.
                 EXPECT_NE(text.find("(not shown)"), std::string::npos) << text;
             }
         }},
        {"enum names are exact",
         [] {
             using Os = Kvxapi::HostInfo::OperatingSystemType;
             // EnumValue and EnumName are each other's inverse for win32 and 1.
             EXPECT_EQ(static_cast<int>(Bindings::EnumValue<Os>("win32")), 1);
             EXPECT_EQ(Bindings::EnumName(static_cast<Os>(1)), "win32");
             // Case counts, and a name that matches no value throws instead of falling back to a
             // default.
             EXPECT_THROW(Bindings::EnumValue<Os>("Win32"),
                          Quillet::InvalidArgumentException);
         }},
        {"the service's property lookup takes exact names only",
         [] {
             const ManagedObjectType* service = ManagedTypeOf<Kvxapi::KvxaService>();
             EXPECT_NE(service->FindProperty("service"), nullptr);
             EXPECT_NE(service->FindProperty("userDirectory"), nullptr);
             // Near misses of both names: another case, a letter short, a letter long, and empty.
             // Each must give null.
             for (const char* other : {"Service", "servic", "services", "userdirectory",
                                       "userDirectoryX", ""}) {
                 EXPECT_EQ(service->FindProperty(other), nullptr) << other;
             }
         }},
    };
    for (const auto& c : cases) {
        // Names the row in its failures; the scope closes before the next row starts.
        SCOPED_TRACE(c.label);
        c.check();
    }
}

}  // namespace
