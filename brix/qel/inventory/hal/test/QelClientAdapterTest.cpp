// The adapter around the connection to lumd, over an in-process adapter that
// answers, faults or fails as a case says: faults pass unchanged, every
// other failure reaches the caller as HostCommunication, both logged.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "brix/qel/inventory/hal/QelClientAdapter.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Exception.h"

namespace {

using Quillet::Ref;

// Runs outcome for every call, synchronous or not.
class ScriptedAdapter final : public Ostik::SoapStubAdapter, public Quillet::ObjectImpl {
  public:
    std::function<void(Ref<Ostik::Any>&)> outcome;

    using Ostik::StubAdapter::InvokeMethod;
    void InvokeMethod(Ostik::MoRef*, const Ostik::Version*, const Ostik::ManagedMethod&,
                      std::vector<Ref<Ostik::Any>>&, Ref<Ostik::Any>& result) override {
        outcome(result);
    }
    void InvokeMethodAsync(Ostik::MoRef*, const Ostik::ManagedMethod&,
                           std::vector<Ref<Ostik::Any>>&, Ostik::RequestContext*,
                           Ostik::StubCallback callback,
                           Ref<Quillet::System::ScheduledItem>&) override {
        Ref<Ostik::Any> result;
        try {
            outcome(result);
        } catch (Quillet::Exception& e) {
            callback(nullptr, &e, nullptr);
            return;
        }
        callback(nullptr, nullptr, result.GetPtr());
    }
    std::string GetEndpointText() const override { return "in process"; }
    std::string GetPath() const override { return "/sdk"; }
    void GetUserAgent(Ref<Ostik::ServiceUserAgent>& out) override { out = nullptr; }
    const Ostik::Version* GetVersion() const override { return nullptr; }
};

TEST(QelClientAdapter, FaultsPassAndOtherFailuresBecomeHostCommunicationTable) {
    KvxTest::ConfigPath();
    Bindings::RegisterAllSchemaModules();
    const auto* type =
        dynamic_cast<const Ostik::ManagedObjectType*>(Zund::ServiceInstance::_GetStaticType());
    ASSERT_NE(type, nullptr);
    const Ostik::ManagedMethod* method = type->FindMember("retrieveContent");
    ASSERT_NE(method, nullptr);
    Ref<Ostik::MoRef> reference = Ostik::MoRef::Create(type, "ServiceInstance");
    const std::string invoking = "Got error invoking retrieveContent on " +
                                 reference->ToString() + ": ";
    const std::string converting = ". Converting to HostCommunication fault";

    struct Case {
        const char* name;
        std::function<void(Ref<Ostik::Any>&)> outcome;
        std::string caught;  // the fault's type name; empty: answered
        bool converted;
    };
    const std::string invalidState = Ostik::GetType<Zund::Fault::InvalidState>()->GetName();
    const std::string hostCommunication =
        Ostik::GetType<Ostik::Fault::HostCommunication>()->GetName();
    const std::vector<Case> cases = {
        {"answered",
         [](Ref<Ostik::Any>& result) { result = Ostik::Primitive<int32_t>::Create(7); }, "",
         false},
        {"a fault of lumd",
         [](Ref<Ostik::Any>&) { throw Zund::Fault::InvalidState::Exception(); }, invalidState,
         false},
        {"a failed connection",
         [](Ref<Ostik::Any>&) { throw Quillet::InvalidStateException("connection reset"); },
         hostCommunication, true},
    };
    Ref<ScriptedAdapter> inner(new ScriptedAdapter);
    Ref<QelClientAdapter> adapter(new QelClientAdapter(inner.GetPtr()));
    EXPECT_EQ(adapter->GetServerGuid(), inner->GetServerGuid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inner->outcome = c.outcome;
        std::vector<Ref<Ostik::Any>> arguments;
        KvxTest::LogCapture log;
        std::string caught;
        Ref<Ostik::Any> result;
        try {
            adapter->InvokeMethod(reference.GetPtr(), nullptr, *method, arguments, result);
        } catch (const Ostik::MethodFault::Exception& e) {
            caught = e.GetFault()->GetType()->GetName();
        }
        EXPECT_EQ(caught, c.caught);
        EXPECT_EQ(static_cast<bool>(result), c.caught.empty());
        // The same through the asynchronous form, whose callback gets it.
        std::string delivered;
        Ref<Quillet::System::ScheduledItem> item;
        adapter->InvokeMethodAsync(
            reference.GetPtr(), *method, arguments, nullptr,
            [&](Quillet::System::ScheduledItem*, Quillet::Exception* error, Ostik::Any*) {
                auto* fault = dynamic_cast<Ostik::MethodFault::Exception*>(error);
                delivered = fault ? fault->GetFault()->GetType()->GetName()
                                  : (error ? "not a fault" : "");
            },
            item);
        EXPECT_EQ(delivered, c.caught);
        EXPECT_EQ(log.Count(invoking), c.caught.empty() ? 0u : 2u) << log.Get();
        EXPECT_EQ(log.Count(converting), c.converted ? 2u : 0u) << log.Get();
    }
}

}  // namespace
