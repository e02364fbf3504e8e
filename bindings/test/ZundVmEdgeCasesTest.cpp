// The virtual-machine namespaces (zund.vm and its device, guest,
// replication, customization and check namespaces) where their bindings
// could go wrong, one row each: property names that are C++ keywords or
// framework member names, nested type names, the one re-declared inherited
// member, faults caught through their bases across the dispatcher, optional
// and subclass arguments, member flags, secret credentials, exact enum and
// property names, and the paths that differences report.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/BindingSupport.h"
#include "bindings/test/Conformance.h"
#include "bindings/test/SchemaFixture.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.vm.check.h"
#include "bindings/zund/zund.vm.customization.h"
#include "bindings/zund/zund.vm.device.h"
#include "bindings/zund/zund.vm.guest.h"
#include "bindings/zund/zund.vm.h"
#include "bindings/zund/zund.vm.replication.h"
#include "ostik/soap/TextDump.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/system/Exception.h"

namespace {

using namespace Ostik;
using namespace Bindings::Testing;
using Quillet::Ref;

class ZundVmEdgeCasesTest : public SchemaFixture {};

Ref<MoRef> VmRef(const char* id) {
    return MoRef::Create(ManagedTypeOf<Zund::VirtualMachine>(), id);
}

// The position of a property in a type's complete list, -1 when the lookup
// finds none.
template <class List, class Found>
int PositionIn(const List& list, Found* found) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == found) return static_cast<int>(i);
    }
    return -1;
}

// Throws the fault from the served side of a loop-back call of pause and
// reports whether the caller's catch of Base took that very fault.
template <class Base, class Thrown>
bool CaughtAsBase(Thrown* fault) {
    return Bindings::Testing::CaughtAsBase<Base>(
        ManagedTypeOf<Zund::Vm::PauseManager>(), fault, [](Quillet::Object* client) {
            dynamic_cast<Zund::Vm::PauseManager*>(client)->Pause(VmRef("vm-1").GetPtr());
        });
}

std::vector<std::string> Changed(const Any* a, const Any* b, const std::string& prefix) {
    PropertyDiffSet diffs;
    a->DiffProperties(b, prefix, diffs);
    return diffs.changed;
}

TEST_F(ZundVmEdgeCasesTest, Table) {
    const struct {
        const char* label;
        std::function<void()> check;
    } cases[] = {
        {"properties named by C++ keywords keep their names behind a trailing underscore",
         [] {
             Ref<Zund::Vm::CloneSpec> clone(new Zund::Vm::CloneSpec());
             clone->template_ = true;
             EXPECT_TRUE(DataTypeOf<Zund::Vm::CloneSpec>()->FindProperty("template")->GetBool(
                 clone.GetPtr()));
             Ref<Zund::Vm::NamespaceManager::CreateSpec> spec(
                 new Zund::Vm::NamespaceManager::CreateSpec());
             spec->namespace_ = "ns-a";
             const DataProperty* name =
                 DataTypeOf<Zund::Vm::NamespaceManager::CreateSpec>()->FindProperty("namespace");
             ASSERT_NE(name, nullptr);
             EXPECT_EQ(name->GetString(spec.GetPtr()), "ns-a");
             EXPECT_EQ(DataTypeOf<Zund::Vm::CloneSpec>()->FindProperty("template_"), nullptr);
         }},
        {"a property named type is a plain member that takes any text",
         [] {
             Ref<Zund::Vm::Guest::FileManager::FileInfo> info(
                 new Zund::Vm::Guest::FileManager::FileInfo());
             info->type = "socket";  // not a value of the file-type enumeration
             EXPECT_EQ(info->GetType(), GetType<Zund::Vm::Guest::FileManager::FileInfo>());
             EXPECT_EQ(DataTypeOf<Zund::Vm::Guest::FileManager::FileInfo>()
                           ->FindProperty("type")
                           ->GetString(info.GetPtr()),
                       "socket");
         }},
        {"nested names are aliases of the classes outside their outer class",
         [] {
             static_assert(std::is_same_v<Zund::Vm::BootOptions::BootableDiskDevice,
                                          Zund::Vm::BootOptions_::BootableDiskDevice>);
             static_assert(std::is_same_v<Zund::Vm::Guest::FileManager::FileAttributes,
                                          Zund::Vm::Guest::FileManager_::FileAttributes>);
             static_assert(std::is_same_v<Zund::Vm::Device::VirtualDisk::DeltaDiskFormat,
                                          Zund::Vm::Device::VirtualDisk_::DeltaDiskFormat>);
             const Type* disk = GetType<Zund::Vm::BootOptions::BootableDiskDevice>();
             EXPECT_EQ(disk->GetName(), "zund.vm.BootOptions.BootableDiskDevice");
             EXPECT_EQ(disk->GetWireName(), "VirtualMachineBootOptionsBootableDiskDevice");
             EXPECT_EQ(GetType<Zund::Vm::Guest::FileManager::FileAttributes>()->GetWireName(),
                       "GuestFileAttributes");
             EXPECT_EQ(GetType<Zund::Vm::OpaqueNetworkInfo>()->GetWireName(),
                       "OpaqueNetworkTargetInfo");
             Ref<Zund::Vm::BootOptions::BootableDevice> held(
                 new Zund::Vm::BootOptions::BootableDiskDevice());
             EXPECT_EQ(held->GetType(), disk);
         }},
        {"the re-declared dynamicProperty of an Ethernet card comes before the inherited ones",
         [] {
             const DataObjectType* e1000 = DataTypeOf<Zund::Vm::Device::VirtualE1000>();
             const auto& list = e1000->GetPropertyList();
             ASSERT_GT(list.size(), 10u);
             EXPECT_EQ(list[0]->GetName(), "dynamicProperty");
             EXPECT_EQ(list[1]->GetName(), "key");
             EXPECT_EQ(list[9]->GetName(), "addressType");
             int declared = 0;
             for (const DataProperty* p : list) declared += p->GetName() == "dynamicProperty";
             EXPECT_EQ(declared, 1);
             Ref<Zund::Vm::Device::VirtualE1000> card(new Zund::Vm::Device::VirtualE1000());
             card->key = 4000;
             card->GetDynamicProperty();
             EXPECT_FALSE(list[0]->IsSet(card.GetPtr())) << "an empty array is unset";
             EXPECT_EQ(list[1]->GetInt(card.GetPtr()), 4000);
         }},
        {"a declared fault crosses the dispatcher and is caught by its base classes",
         [] {
             Ref<Zund::Fault::InvalidPowerState> fault(new Zund::Fault::InvalidPowerState());
             EXPECT_TRUE(CaughtAsBase<Zund::Fault::InvalidPowerState>(fault.GetPtr()));
             EXPECT_TRUE(CaughtAsBase<Zund::Fault::InvalidState>(fault.GetPtr()));
             EXPECT_TRUE(CaughtAsBase<Zund::Fault::ZundFault>(fault.GetPtr()));
             EXPECT_TRUE(CaughtAsBase<MethodFault>(fault.GetPtr()));
             EXPECT_FALSE(CaughtAsBase<Zund::Fault::FileFault>(fault.GetPtr()));
         }},
        {"an unset optional boolean travels as an empty argument, false as false",
         [] {
             Loopback path(ManagedTypeOf<Zund::Vm::Snapshot>());
             auto* client = dynamic_cast<Zund::Vm::Snapshot*>(path.client.GetPtr());
             path.recorder->reply = MoRef::Create(ManagedTypeOf<Zund::Task>(), "task-1");
             Ref<MoRef> task;
             client->RevertToSnapshot_Task(nullptr, -1, task);
             ASSERT_EQ(path.recorder->received.size(), 2u);
             EXPECT_FALSE(path.recorder->received[0]);
             EXPECT_FALSE(path.recorder->received[1]);
             client->RevertToSnapshot_Task(nullptr, 0, task);
             ASSERT_TRUE(path.recorder->received[1]);
             EXPECT_TRUE(AreEqualStrict(path.recorder->received[1].GetPtr(),
                                        Ref<Any>(Box(false)).GetPtr()));
             ASSERT_TRUE(task);
             EXPECT_EQ(task->GetId(), "task-1");
         }},
        {"an argument of a subclass of its parameter's class is taken as it is",
         [] {
             Loopback path(ManagedTypeOf<Zund::Vm::GuestCustomizationManager>());
             auto* client =
                 dynamic_cast<Zund::Vm::GuestCustomizationManager*>(path.client.GetPtr());
             Ref<Zund::Vm::Guest::NamePasswordAuthentication> auth(
                 new Zund::Vm::Guest::NamePasswordAuthentication());
             auth->username = "admin";
             Ref<Zund::Vm::Customization::Specification> spec(
                 new Zund::Vm::Customization::Specification());
             path.recorder->reply = MoRef::Create(ManagedTypeOf<Zund::Task>(), "task-2");
             Ref<MoRef> task;
             client->CustomizeGuest_Task(VmRef("vm-2").GetPtr(), auth.GetPtr(), spec.GetPtr(),
                                         nullptr, task);
             ASSERT_EQ(path.recorder->received.size(), 4u);
             EXPECT_EQ(path.recorder->received[1].GetPtr(), auth.GetPtr());
             EXPECT_FALSE(path.recorder->received[3]) << "an absent array is absent";
         }},
        {"the snapshot stub reaches the member it names, and no children read as empty",
         [] {
             Loopback path(ManagedTypeOf<Zund::Vm::Snapshot>());
             auto* client = dynamic_cast<Zund::Vm::Snapshot*>(path.client.GetPtr());
             auto reached = [&] {
                 return path.recorder->reached ? path.recorder->reached->GetName()
                                               : std::string();
             };
             Ref<MoRef> task;
             client->RevertToSnapshot_Task(nullptr, -1, task);
             EXPECT_EQ(reached(), "revert");
             client->ExportSnapshot(task);
             EXPECT_EQ(reached(), "exportSnapshot");
             client->RenameSnapshot({}, std::string("after"));
             EXPECT_EQ(reached(), "rename");
             Ref<DataArray<MoRef>> children;
             client->GetChildSnapshot(children);
             ASSERT_TRUE(children);
             EXPECT_EQ(children->GetLength(), 0u);
         }},
        {"a metadata read that brings nothing back is an empty array",
         [] {
             Loopback path(ManagedTypeOf<Zund::Vm::MetadataManager>());
             auto* client = dynamic_cast<Zund::Vm::MetadataManager*>(path.client.GetPtr());
             Ref<Zund::Vm::MetadataManager::VmMetadataOwner> owner(
                 new Zund::Vm::MetadataManager::VmMetadataOwner());
             Ref<DataArray<Zund::Vm::MetadataManager::VmMetadataResult>> found;
             client->RetrieveMetadata(owner.GetPtr(), nullptr, found);
             ASSERT_TRUE(found);
             EXPECT_EQ(found->GetLength(), 0u);
         }},
        {"an unset optional boolean is excused only when it is the other side's",
         [] {
             Ref<Zund::Vm::BootOptions> unset(new Zund::Vm::BootOptions());
             Ref<Zund::Vm::BootOptions> off(new Zund::Vm::BootOptions());
             off->enterBIOSSetup = 0;
             EXPECT_FALSE(unset->IsEqual(off.GetPtr(), true));
             EXPECT_FALSE(off->IsEqual(unset.GetPtr(), false));
             EXPECT_TRUE(off->IsEqual(unset.GetPtr(), true));
             EXPECT_EQ(Changed(unset.GetPtr(), off.GetPtr(), ""),
                       (std::vector<std::string>{".enterBIOSSetup"}));
             EXPECT_EQ(Changed(off.GetPtr(), unset.GetPtr(), ""),
                       (std::vector<std::string>{".enterBIOSSetup"}));
             Ref<Zund::Vm::Customization::LinuxPrep> kept(new Zund::Vm::Customization::LinuxPrep());
             Ref<Zund::Vm::Customization::LinuxPrep> other(new Zund::Vm::Customization::LinuxPrep());
             kept->scriptText = "echo a";
             kept->scriptText.Unset();
             other->scriptText = "echo b";
             other->scriptText.Unset();
             EXPECT_TRUE(kept->IsEqual(other.GetPtr(), false)) << "unset texts are not compared";
         }},
        {"a derived type reports its base's differences before its own",
         [] {
             Ref<Zund::Vm::InternalConfigSpec> a(new Zund::Vm::InternalConfigSpec());
             Ref<Zund::Vm::InternalConfigSpec> b(new Zund::Vm::InternalConfigSpec());
             a->name = "vm-a";
             b->name = "vm-b";
             a->internalGuestIntegrityInfo = new Zund::Vm::GuestIntegrityInfo();
             b->internalGuestIntegrityInfo = new Zund::Vm::GuestIntegrityInfo();
             a->internalGuestIntegrityInfo->enabled = 1;
             b->internalGuestIntegrityInfo->enabled = 0;
             EXPECT_EQ(Changed(a.GetPtr(), b.GetPtr(), "spec"),
                       (std::vector<std::string>{"spec.name",
                                                 "spec.internalGuestIntegrityInfo.enabled"}));
         }},
        {"an absent array equals an empty one, and array order counts",
         [] {
             Ref<Zund::Vm::Check::Result> absent(new Zund::Vm::Check::Result());
             Ref<Zund::Vm::Check::Result> empty(new Zund::Vm::Check::Result());
             empty->GetWarning();
             EXPECT_TRUE(absent->IsEqual(empty.GetPtr(), false));
             EXPECT_TRUE(empty->IsEqual(absent.GetPtr(), false));
             Ref<Zund::Vm::Check::Result> ab(new Zund::Vm::Check::Result());
             Ref<Zund::Vm::Check::Result> ba(new Zund::Vm::Check::Result());
             Ref<MethodFault> first(new Zund::Fault::InvalidState());
             Ref<MethodFault> second(new Zund::Fault::ToolsUnavailable());
             ab->GetWarning()->Append(first.GetPtr());
             ab->GetWarning()->Append(second.GetPtr());
             ba->GetWarning()->Append(second.GetPtr());
             ba->GetWarning()->Append(first.GetPtr());
             EXPECT_FALSE(ab->IsEqual(ba.GetPtr(), false));
         }},
        {"optional numbers and enumerations travel unset when absent and set when zero",
         [] {
             Loopback files(ManagedTypeOf<Zund::Vm::Guest::FileManager>());
             auto* client = dynamic_cast<Zund::Vm::Guest::FileManager*>(files.client.GetPtr());
             Ref<Zund::Vm::Guest::NamePasswordAuthentication> auth(
                 new Zund::Vm::Guest::NamePasswordAuthentication());
             Ref<Zund::Vm::Guest::FileManager::ListFileInfo> listed;
             client->ListFilesInGuest(VmRef("vm-3").GetPtr(), auth.GetPtr(), "/tmp", {}, {}, {},
                                      listed);
             ASSERT_EQ(files.recorder->received.size(), 6u);
             EXPECT_FALSE(files.recorder->received[3]);
             client->ListFilesInGuest(VmRef("vm-3").GetPtr(), auth.GetPtr(), "/tmp", 0, {}, {},
                                      listed);
             ASSERT_TRUE(files.recorder->received[3]);
             EXPECT_TRUE(AreEqualStrict(files.recorder->received[3].GetPtr(),
                                        Ref<Any>(Box(int32_t{0})).GetPtr()));
             EXPECT_FALSE(files.recorder->received[4]);

             Loopback checks(ManagedTypeOf<Zund::Vm::Check::ProvisioningChecker>());
             auto* checker =
                 dynamic_cast<Zund::Vm::Check::ProvisioningChecker*>(checks.client.GetPtr());
             checks.recorder->reply = MoRef::Create(ManagedTypeOf<Zund::Task>(), "task-3");
             Ref<MoRef> task;
             checker->CheckMigrate_Task(VmRef("vm-3").GetPtr(), nullptr, nullptr, {}, nullptr, task);
             ASSERT_EQ(checks.recorder->received.size(), 5u);
             EXPECT_FALSE(checks.recorder->received[3]);
             EXPECT_FALSE(checks.recorder->received[4]) << "an absent test list is absent";
             using State = Zund::VirtualMachine::PowerState;
             checker->CheckMigrate_Task(VmRef("vm-3").GetPtr(), nullptr, nullptr,
                                        Bindings::EnumValue<State>("poweredOff"), nullptr, task);
             ASSERT_TRUE(checks.recorder->received[3]);
             const auto* states = static_cast<const EnumType*>(GetType<State>());
             EXPECT_EQ(states->GetName(checks.recorder->received[3].GetPtr()), "poweredOff");
             ASSERT_TRUE(task);
             EXPECT_EQ(task->GetId(), "task-3");
         }},
        {"a boolean result comes back from the dispatcher as the shared boxed value",
         [] {
             const ManagedObjectType* type = ManagedTypeOf<Zund::Vm::NamespaceManager>();
             Loopback path(type);
             const ManagedMethod* send = type->FindMember("sendEventToGuest");
             ASSERT_NE(send, nullptr);
             path.recorder->reply = Box(true);
             Ref<Any> first;
             Ref<Any> second;
             for (Ref<Any>* result : {&first, &second}) {
                 std::vector<Ref<Any>> arguments{Ref<Any>(VmRef("vm-4").GetPtr()),
                                                 Ref<Any>(Box(std::string("ns"))),
                                                 Ref<Any>(Box(std::string("ev")))};
                 send->Invoke(path.served.GetPtr(), arguments, *result);
             }
             ASSERT_TRUE(first);
             EXPECT_EQ(first.GetPtr(), second.GetPtr());
             EXPECT_TRUE(AreEqualStrict(first.GetPtr(), Ref<Any>(Box(true)).GetPtr()));
         }},
        {"task and internal flags are the members' own",
         [] {
             const ManagedMethod* paused =
                 ManagedTypeOf<Zund::Vm::PauseManager>()->FindMember("powerOnPaused");
             ASSERT_NE(paused, nullptr);
             EXPECT_TRUE(paused->IsTask());
             EXPECT_TRUE(paused->IsInternal());
             const ManagedMethod* rename = ManagedTypeOf<Zund::Vm::Snapshot>()->FindMember("rename");
             ASSERT_NE(rename, nullptr);
             EXPECT_FALSE(rename->IsTask());
             EXPECT_FALSE(rename->IsInternal());
             for (const char* name : {"customize", "startNetwork", "abortCustomization"}) {
                 const ManagedMethod* m =
                     ManagedTypeOf<Zund::Vm::GuestCustomizationManager>()->FindMember(name);
                 ASSERT_NE(m, nullptr) << name;
                 EXPECT_TRUE(m->IsTask()) << name;
                 EXPECT_FALSE(m->IsInternal()) << name;
             }
         }},
        {"the snapshot's property lookup counts the inherited properties and takes exact names",
         [] {
             const ManagedObjectType* snapshot = ManagedTypeOf<Zund::Vm::Snapshot>();
             const auto& list = snapshot->GetPropertyList();
             EXPECT_EQ(PositionIn(list, snapshot->FindProperty("value")), 0);
             EXPECT_EQ(PositionIn(list, snapshot->FindProperty("availableField")), 1);
             EXPECT_EQ(PositionIn(list, snapshot->FindProperty("config")), 2);
             EXPECT_EQ(PositionIn(list, snapshot->FindProperty("vm")), 4);
             for (const char* other : {"Vm", "vms", "configs", ""})
                 EXPECT_EQ(snapshot->FindProperty(other), nullptr) << other;
             const ManagedObjectType* operations =
                 ManagedTypeOf<Zund::Vm::Guest::GuestOperationsManager>();
             EXPECT_EQ(PositionIn(operations->GetPropertyList(),
                                  operations->FindProperty("guestWindowsRegistryManager")),
                       3);
             EXPECT_EQ(operations->FindProperty("guestWindowsRegistryManagerX"), nullptr);
             EXPECT_EQ(operations->FindProperty("AuthManager"), nullptr);
         }},
        {"guest credentials and customization passwords never show in a text dump",
         [] {
             Ref<Zund::Vm::Guest::NamePasswordAuthentication> named(
                 new Zund::Vm::Guest::NamePasswordAuthentication());
             named->username = "admin";
             named->password = "hunter2";
             Ref<Zund::Vm::Guest::SAMLTokenAuthentication> token(
                 new Zund::Vm::Guest::SAMLTokenAuthentication());
             token->token = "hunter2";
             Ref<Zund::Vm::Guest::TicketedSessionAuthentication> ticket(
                 new Zund::Vm::Guest::TicketedSessionAuthentication());
             ticket->ticket = "hunter2";
             Ref<Zund::Vm::Guest::SSPIAuthentication> sspi(
                 new Zund::Vm::Guest::SSPIAuthentication());
             sspi->sspiToken = "hunter2";
             Ref<Zund::Vm::Customization::Password> password(
                 new Zund::Vm::Customization::Password());
             password->value = "hunter2";
             for (const Any* value : {static_cast<const Any*>(named.GetPtr()),
                                      static_cast<const Any*>(token.GetPtr()),
                                      static_cast<const Any*>(ticket.GetPtr()),
                                      static_cast<const Any*>(sspi.GetPtr()),
                                      static_cast<const Any*>(password.GetPtr())}) {
                 std::string text;
                 PrintToString(text, value, 0);
                 EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
                 EXPECT_NE(text.find("(not shown)"), std::string::npos) << text;
             }
         }},
        {"enum names are exact and their numbers bounded",
         [] {
             using Event = Zund::Vm::BackupEventInfo::BackupEventType;
             EXPECT_EQ(Bindings::EnumName(static_cast<Event>(0)), "reset");
             EXPECT_EQ(static_cast<int>(Bindings::EnumValue<Event>("keepAlive")), 9);
             EXPECT_THROW(Bindings::EnumValue<Event>("KeepAlive"),
                          Quillet::InvalidArgumentException);
             using Mode = Zund::Vm::Device::VirtualDiskOption::DiskMode;
             EXPECT_EQ(static_cast<int>(Bindings::EnumValue<Mode>("persistent")), 0);
             EXPECT_EQ(static_cast<int>(Bindings::EnumValue<Mode>("append")), 5);
             const auto* op = static_cast<const EnumType*>(
                 GetType<Zund::Vm::Device::VirtualDevice::ConnectInfo::MigrateConnectOp>());
             EXPECT_EQ(op->GetValueName(2), "unset");
             EXPECT_THROW(op->GetValueName(3), Quillet::InvalidArgumentException);
             const auto* os = static_cast<const EnumType*>(
                 GetType<Zund::Vm::GuestOsDescriptor::GuestOsIdentifier>());
             EXPECT_EQ(os->GetValueNames().size(), 183u);
             EXPECT_EQ(os->GetValueName(182), "otherGuest64");
         }},
        {"an unset optional device member is excused only by a partial comparison",
         [] {
             Ref<Zund::Vm::Device::VirtualDevice> set(new Zund::Vm::Device::VirtualDevice());
             Ref<Zund::Vm::Device::VirtualDevice> unset(new Zund::Vm::Device::VirtualDevice());
             set->controllerKey = 100;
             EXPECT_FALSE(set->IsEqual(unset.GetPtr(), false));
             EXPECT_TRUE(set->IsEqual(unset.GetPtr(), true));
             EXPECT_FALSE(unset->IsEqual(set.GetPtr(), true));
             EXPECT_EQ(Changed(set.GetPtr(), unset.GetPtr(), "dev"),
                       (std::vector<std::string>{"dev.controllerKey"}));
             unset->controllerKey = 100;
             unset->key = 7;
             EXPECT_FALSE(set->IsEqual(unset.GetPtr(), true)) << "a required key is never excused";
         }},
        {"differences name the nested path, or the property whose class differs",
         [] {
             auto spec = [](const char* id) {
                 Ref<Zund::Vm::Replication::ReplicationSpec> s(
                     new Zund::Vm::Replication::ReplicationSpec());
                 s->replicationGroupId = new Zund::Vm::Replication::ReplicationGroupId();
                 s->replicationGroupId->deviceGroupId = new Zund::Vm::Replication::DeviceGroupId();
                 s->replicationGroupId->deviceGroupId->id = id;
                 return s;
             };
             EXPECT_EQ(Changed(spec("a").GetPtr(), spec("b").GetPtr(), ""),
                       (std::vector<std::string>{".replicationGroupId.deviceGroupId.id"}));
             Ref<Zund::Vm::Customization::Specification> windows(
                 new Zund::Vm::Customization::Specification());
             Ref<Zund::Vm::Customization::Specification> linux(
                 new Zund::Vm::Customization::Specification());
             windows->identity = new Zund::Vm::Customization::Sysprep();
             linux->identity = new Zund::Vm::Customization::LinuxPrep();
             EXPECT_FALSE(windows->IsEqual(linux.GetPtr(), true));
             EXPECT_EQ(Changed(windows.GetPtr(), linux.GetPtr(), "spec"),
                       (std::vector<std::string>{"spec.identity"}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.check();
    }
}

}  // namespace
