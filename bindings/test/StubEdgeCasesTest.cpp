// The client stubs where they could go wrong, one row each: the re-declared
// entity properties of datastores, the type a stub reports through its
// bases, stubs without members of their own, nested stub names, a property
// named by a C++ keyword, the shapes of absent and mismatched results,
// optional arguments, members of the disabled version, and faults caught
// through their bases.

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
#include "bindings/zund/zund.host.h"
#include "bindings/zund/zund.vm.h"
#include "bindings/zund/zund.vm.guest.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/TextValues.h"
#include "quillet/system/Exception.h"

namespace {

using namespace Ostik;
using namespace Bindings::Testing;
using Quillet::Ref;

class StubEdgeCasesTest : public SchemaFixture {};

template <class T>
const ManagedObjectType* ManagedTypeOf() {
    return AsManagedObjectType(GetType<T>());
}

// A stub of T whose calls the recorder answers.
template <class T>
struct Recorded {
    Recorded()
        : recorder(new RecordingAdapter()),
          object(ManagedTypeOf<T>()->CreateStub("obj-1", recorder.GetPtr())),
          stub(dynamic_cast<T*>(object.GetPtr())) {
        EXPECT_NE(stub, nullptr);
    }
    Ref<RecordingAdapter> recorder;
    Ref<Quillet::Object> object;
    T* stub;
};

// Throws the fault from the server of a reset and reports whether the
// caller's catch of Base took that very fault.
template <class Base, class Thrown>
bool ResetCaughtAs(Thrown* fault) {
    Recorded<Zund::VirtualMachine> vm;
    vm.recorder->fault = fault;
    Ref<MoRef> task;
    try {
        vm.stub->ResetVM_Task(task);
    } catch (const typename Base::Exception& e) {
        return dynamic_cast<Thrown*>(e.GetFault()) == fault && !task;
    } catch (...) {
        return false;  // passed by the catch of Base
    }
    ADD_FAILURE() << "nothing was thrown";
    return false;
}

// A request context that refuses its first reference and is then gone.
class RefusingContext : public RequestContext, public Quillet::ObjectImpl {
  public:
    explicit RefusingContext(bool& gone) : _gone(gone) {}
    ~RefusingContext() override { _gone = true; }
    void Merge(RequestContext*, Ref<RequestContext>& out) override { out = this; }

  protected:
    void OnFirstReference() override { throw Quillet::Exception("refused"); }

  private:
    bool& _gone;
};

TEST_F(StubEdgeCasesTest, Table) {
    const struct {
        const char* label;
        std::function<void()> check;
    } cases[] = {
        {"a stub whose context refuses its reference is not made and gives back what it took",
         [] {
             Ref<RecordingAdapter> adapter(new RecordingAdapter());
             const ManagedObjectType* type = ManagedTypeOf<Zund::VirtualMachine>();
             Ref<MoRef> reference = MoRef::Create(type, "vm-9");
             const uint32_t referenceCount = reference->GetRefCount();
             bool gone = false;
             Ref<Quillet::Object> stub;
             EXPECT_THROW(stub = type->CreateStubObject(reference.GetPtr(), adapter.GetPtr(),
                                                        new RefusingContext(gone)),
                          Quillet::Exception);
             EXPECT_FALSE(stub);
             EXPECT_TRUE(gone);
             EXPECT_EQ(reference->GetRefCount(), referenceCount);
             EXPECT_EQ(adapter->GetRefCount(), 1);
         }},
        {"a datastore reads its name through its own descriptor, a host through the entity's",
         [] {
             Recorded<Zund::Datastore> datastore;
             datastore.recorder->reply = Box(std::string("ds-a"));
             EXPECT_EQ(datastore.stub->GetName(), "ds-a");
             ASSERT_NE(datastore.recorder->reached, nullptr);
             EXPECT_EQ(datastore.recorder->reached->GetOwnerType(),
                       ManagedTypeOf<Zund::Datastore>());
             EXPECT_TRUE(datastore.recorder->received.empty()) << "a read sends no argument";
             Recorded<Zund::HostSystem> host;
             host.recorder->reply = Box(std::string("host-a"));
             EXPECT_EQ(host.stub->GetName(), "host-a");
             EXPECT_EQ(host.recorder->reached->GetOwnerType(),
                       ManagedTypeOf<Zund::ManagedEntity>());
             // An opaque network reads through the network's re-declaration.
             Recorded<Zund::OpaqueNetwork> opaque;
             opaque.recorder->reply = Box(std::string("net-a"));
             EXPECT_EQ(opaque.stub->GetName(), "net-a");
             EXPECT_EQ(opaque.recorder->reached->GetOwnerType(), ManagedTypeOf<Zund::Network>());
         }},
        {"a virtual machine's stub reports its own type through every base",
         [] {
             Recorded<Zund::VirtualMachine> vm;
             auto* entity = dynamic_cast<Zund::ManagedEntity*>(vm.object.GetPtr());
             auto* managed = dynamic_cast<ManagedObject*>(vm.object.GetPtr());
             ASSERT_NE(entity, nullptr);
             ASSERT_NE(managed, nullptr);
             EXPECT_EQ(entity->GetType(), GetType<Zund::VirtualMachine>());
             EXPECT_EQ(managed->GetType(), GetType<Zund::VirtualMachine>());
             static_assert(std::is_base_of_v<Zund::ManagedEntityStub, Zund::VirtualMachineStub>);
             static_assert(std::is_base_of_v<Zund::ComputeResourceStub,
                                             Zund::ClusterComputeResourceStub>);
         }},
        {"stubs of types without members of their own are made and offer their parents' members",
         [] {
             Recorded<Zund::LegacyTemplateManager> legacy;
             EXPECT_EQ(legacy.stub->GetType(), GetType<Zund::LegacyTemplateManager>());
             EXPECT_EQ(ManagedTypeOf<Zund::LegacyTemplateManager>()->GetMemberCount(), 0u);
             static_assert(std::is_base_of_v<Zund::Host::AuthenticationStoreStub,
                                             Zund::Host::LocalAuthenticationStub>);
             Recorded<Zund::Host::LocalAuthentication> local;
             ASSERT_NE(local.stub, nullptr);
             Ref<Zund::Host::AuthenticationStoreInfo> info;
             local.recorder->reply = new Zund::Host::AuthenticationStoreInfo();
             local.stub->GetInfo(info);
             EXPECT_EQ(local.recorder->reached->GetOwnerType(),
                       ManagedTypeOf<Zund::Host::AuthenticationStore>());
             EXPECT_EQ(info.GetPtr(), local.recorder->reply.GetPtr());
         }},
        {"a nested type's stub is named inside its outer class",
         [] {
             static_assert(std::is_same_v<Zund::Host::DiskManager::LeaseStub,
                                          Zund::Host::DiskManager_::LeaseStub>);
             Recorded<Zund::Host::DiskManager::Lease> lease;
             EXPECT_EQ(lease.stub->GetType()->GetName(), "zund.host.DiskManager.Lease");
             EXPECT_EQ(lease.stub->GetType()->GetWireName(), "HostDiskManagerLease");
         }},
        {"the folder's namespace, a C++ keyword, reads as an optional text",
         [] {
             Recorded<Zund::Folder> folder;
             EXPECT_FALSE(folder.stub->GetNamespace().IsSet());
             ASSERT_NE(folder.recorder->reached->GetProperty(), nullptr);
             EXPECT_EQ(folder.recorder->reached->GetProperty()->GetName(), "namespace");
             folder.recorder->reply = Box(std::string());
             const Quillet::Optional<std::string> empty = folder.stub->GetNamespace();
             EXPECT_TRUE(empty.IsSet()) << "an empty text is a value";
         }},
        {"power-on without a host sends one empty entry and delivers the task",
         [] {
             Recorded<Zund::VirtualMachine> vm;
             vm.recorder->reply = MoRef::Create(ManagedTypeOf<Zund::Task>(), "task-1");
             Ref<MoRef> task;
             vm.stub->PowerOnVM_Task(nullptr, task);
             ASSERT_EQ(vm.recorder->received.size(), 1u);
             EXPECT_FALSE(vm.recorder->received[0]);
             ASSERT_TRUE(task);
             EXPECT_EQ(task->GetId(), "task-1");
             EXPECT_EQ(vm.recorder->reached->GetWireName(), "PowerOnVM_Task");
         }},
        {"login sends three entries, the unset locale empty, an empty one as a text",
         [] {
             Recorded<Zund::SessionManager> sessions;
             sessions.recorder->reply = new Zund::UserSession();
             Ref<Zund::UserSession> session;
             sessions.stub->Login("agent", "secret", Quillet::Optional<std::string>(), session);
             ASSERT_EQ(sessions.recorder->received.size(), 3u);
             EXPECT_FALSE(sessions.recorder->received[2]);
             EXPECT_EQ(session.GetPtr(), sessions.recorder->reply.GetPtr());
             sessions.stub->Login("agent", "secret", Quillet::Optional<std::string>(""),
                                  session);
             ASSERT_TRUE(sessions.recorder->received[2]);
             const Ref<Any> empty(Box(std::string()));
             EXPECT_TRUE(AreEqualStrict(sessions.recorder->received[2].GetPtr(), empty.GetPtr()));
         }},
        {"an absent optional boolean reads unset, a present one as its value",
         [] {
             Recorded<Zund::HostSystem> host;
             EXPECT_LT(host.stub->GetAlarmActionsEnabled(), 0);
             host.recorder->reply = Box(true);
             EXPECT_EQ(host.stub->GetAlarmActionsEnabled(), 1);
         }},
        {"an array result left absent arrives as a new empty array held by the caller alone",
         [] {
             Recorded<Zund::VirtualMachine> vm;
             Ref<DataArray<MoRef>> tasks;
             vm.stub->GetRecentTask(tasks);
             ASSERT_TRUE(tasks);
             EXPECT_EQ(tasks->GetLength(), 0u);
             EXPECT_EQ(tasks->GetRefCount(), 1u);
         }},
        {"an absent optional object replaces and releases what the caller held",
         [] {
             Recorded<Zund::VirtualMachine> vm;
             Ref<Zund::Vm::ConfigInfo> config(new Zund::Vm::ConfigInfo());
             vm.stub->GetConfig(config);
             EXPECT_FALSE(config);
         }},
        {"a result of another class throws a type mismatch and leaves the caller's value",
         [] {
             Recorded<Zund::VirtualMachine> vm;
             Ref<Zund::Vm::ConfigInfo> held(new Zund::Vm::ConfigInfo());
             Ref<Zund::Vm::ConfigInfo> config = held;
             vm.recorder->reply = Box(int32_t{7});
             try {
                 vm.stub->GetConfig(config);
                 ADD_FAILURE() << "an integer was taken for a configuration";
             } catch (const Quillet::TypeMismatchException& e) {
                 EXPECT_NE(std::string(e.what()).find("Type Mismatch: expected: "),
                           std::string::npos);
             }
             EXPECT_EQ(config.GetPtr(), held.GetPtr());
             EXPECT_THROW(vm.stub->GetName(), Quillet::TypeMismatchException);
         }},
        {"a value sent back for a method without result is released unread",
         [] {
             Recorded<Zund::VirtualMachine> vm;
             Ref<Any> reply(Box(std::string("unasked")));
             vm.recorder->reply = reply;
             vm.stub->ShutdownGuest();
             EXPECT_EQ(vm.recorder->calls, 1);
             vm.recorder->reply = nullptr;
             EXPECT_EQ(reply->GetRefCount(), 1u);
         }},
        {"a member of the disabled version keeps its place and sends nothing",
         [] {
             Recorded<Zund::Vm::Guest::GuestOperationsManager> guest;
             const ManagedTypeRecord& record =
                 ManagedTypeOf<Zund::Vm::Guest::GuestOperationsManager>()->GetRecord();
             EXPECT_EQ(record.members[0]->GetWireName(), "QueryGuestOperationsDisabledMethods");
             Ref<Ostik::Array<MethodName>> methods;
             EXPECT_THROW(guest.stub->QueryGuestOperationsDisabledMethods(nullptr, methods),
                          Fault::NotSupported::Exception);
             EXPECT_EQ(guest.recorder->calls, 0);
             Recorded<Zund::Host::FirmwareSystem> firmware;
             EXPECT_THROW(firmware.stub->QueryFirmwareQuantumMinutes(),
                          Fault::NotSupported::Exception);
             EXPECT_EQ(firmware.recorder->calls, 0);
         }},
        {"booleans travel in the two shared boxes, which outlive every call",
         [] {
             EXPECT_EQ(Bindings::Detail::BoxBool(true), GetBoxedBool(true));
             EXPECT_EQ(Bindings::Detail::BoxBool(false), GetBoxedBool(false));
             const uint32_t count = GetBoxedBool(true)->GetRefCount();
             {
                 Recorded<Zund::DistributedVirtualSwitch> dvs;
                 dvs.stub->EnableNetworkResourceManagement(true);
                 ASSERT_EQ(dvs.recorder->received.size(), 1u);
                 EXPECT_EQ(dvs.recorder->received[0].GetPtr(), GetBoxedBool(true));
             }
             EXPECT_EQ(GetBoxedBool(true)->GetRefCount(), count);
         }},
        {"arrays of booleans and method names compare, differ and copy as whole values",
         [] {
             using Flags = Ostik::Array<bool>;
             using Methods = Ostik::Array<MethodName>;
             Ref<Flags> none(new Flags()), one(new Flags({true})), two(new Flags({true, false}));
             EXPECT_TRUE(none->IsEqual(Ref<Flags>(new Flags()).GetPtr(), false));
             EXPECT_FALSE(one->IsEqual(two.GetPtr(), false));
             EXPECT_FALSE(none->IsEqual(nullptr, false));
             Ref<Methods> names(new Methods({MethodName("Reload")}));
             EXPECT_FALSE(none->IsEqual(Ref<Methods>(new Methods()).GetPtr(), false));
             PropertyDiffSet diffs;
             names->DiffProperties(Ref<Methods>(new Methods({MethodName("Destroy_Task")})).GetPtr(),
                                   ".disabledMethod", diffs);
             EXPECT_EQ(diffs.changed, std::vector<std::string>{".disabledMethod"});
             EXPECT_TRUE(diffs.added.empty() && diffs.removed.empty());
             PropertyDiffSet same;
             names->DiffProperties(Ref<Any>(names->Clone()).GetPtr(), ".disabledMethod", same);
             EXPECT_TRUE(same.IsEmpty());
             Any* copy = none->Clone();
             EXPECT_NE(copy, none.GetPtr());
             EXPECT_EQ(copy->GetRefCount(), 0u);
             EXPECT_EQ(copy->GetType(), none->GetType());
             Ref<Any> held(copy);
         }},
        {"a fault of a reset reaches the caller and is caught by its bases",
         [] {
             Ref<Zund::Fault::InvalidPowerState> fault(new Zund::Fault::InvalidPowerState());
             EXPECT_TRUE(ResetCaughtAs<Zund::Fault::InvalidPowerState>(fault.GetPtr()));
             EXPECT_TRUE(ResetCaughtAs<Zund::Fault::InvalidState>(fault.GetPtr()));
             EXPECT_TRUE(ResetCaughtAs<MethodFault>(fault.GetPtr()));
             EXPECT_FALSE(ResetCaughtAs<Zund::Fault::FileFault>(fault.GetPtr()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.check();
    }
}

}  // namespace
