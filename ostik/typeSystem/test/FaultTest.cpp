// Faults and their exceptions: the catch hierarchy, the fault object carried
// through it, copies, and comparisons.
#include <gtest/gtest.h>

#include <memory>

#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/test/TestModules.h"

using namespace Ostik;

namespace {

class FaultTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { OstikTest::RegisterTestModules(); }
};

Quillet::Ref<LocalizableMessage> Message(const char* key) {
    Quillet::Ref<LocalizableMessage> m(new LocalizableMessage());
    m->key = key;
    return m;
}

TEST_F(FaultTest, CatchingABaseFaultGivesBackTheThrownFault) {
    Quillet::Ref<Fault::HostNotReachable> fault(new Fault::HostNotReachable());
    fault->msg = "no route";
    try {
        fault->Throw();
    } catch (const RuntimeFault::Exception& e) {
        EXPECT_EQ(e.fault.GetPtr(), fault.GetPtr());
        EXPECT_STREQ(e.what(), "Fault cause: pravl.fault.HostNotReachable\n");
    }
    // Each base down to the core runtime's root catches it; a sibling does not.
    bool sibling = false, communication = false, root = false;
    try {
        try {
            fault->Raise();
        } catch (const Fault::InvalidRequest::Exception&) {
            sibling = true;
        }
    } catch (const Fault::HostCommunication::Exception& e) {
        communication = e.GetFault() == fault.GetPtr();
    }
    try {
        fault->Throw();
    } catch (const Quillet::Exception& e) {
        auto* carried = dynamic_cast<const MethodFault::Exception*>(&e);
        root = carried && carried->fault.GetPtr() == fault.GetPtr();
    }
    EXPECT_FALSE(sibling);
    EXPECT_TRUE(communication);
    EXPECT_TRUE(root);

    // An exception made without throwing, and thrown again, keeps its class and fault.
    std::unique_ptr<MethodFault::Exception> made(fault->CreateException());
    EXPECT_THROW(made->Throw(), Fault::HostNotReachable::Exception);
    std::unique_ptr<Quillet::Exception> copy(made->Clone());
    try {
        copy->Throw();
    } catch (const Fault::HostNotReachable::Exception& e) {
        EXPECT_EQ(e.GetFault(), fault.GetPtr());
    }
    EXPECT_EQ(fault->GetRefCount(), 3u);  // ours, made's and copy's
}

TEST_F(FaultTest, DefaultExceptionsMakeTheirFault) {
    Fault::NotSupported::Exception e;
    EXPECT_STREQ(e.what(), "Fault cause: pravl.fault.NotSupported\n");
    EXPECT_EQ(e.GetFault()->GetType()->GetName(), "pravl.fault.NotSupported");
    Fault::InvalidArgument::Exception withPath(Quillet::Optional<std::string>("spec.name"));
    EXPECT_EQ(withPath.GetFault()->invalidProperty.GetValue(), "spec.name");
    Fault::InvalidArgument::Exception without{Quillet::Optional<std::string>()};
    EXPECT_FALSE(without.GetFault()->invalidProperty.IsSet());
}

TEST_F(FaultTest, CloneOfAFaultWithACause) {
    Quillet::Ref<Fault::SystemError> fault(new Fault::SystemError("disk full"));
    fault->msg = "write failed";
    fault->faultCause = new Fault::RequestCanceled();
    fault->faultMessage = DataArray<LocalizableMessage>::CreateEmpty();
    fault->faultMessage->Append(Message("a").GetPtr());
    fault->faultMessage->Append(Message("b").GetPtr());

    Quillet::Ref<Any> made(fault->Clone());
    auto* copy = dynamic_cast<Fault::SystemError*>(made.GetPtr());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->msg, "write failed");
    EXPECT_EQ(copy->reason, "disk full");
    ASSERT_NE(copy->faultCause, nullptr);
    EXPECT_NE(copy->faultCause.GetPtr(), fault->faultCause.GetPtr());
    EXPECT_EQ(copy->faultCause->GetType(), fault->faultCause->GetType());
    ASSERT_NE(copy->faultMessage, nullptr);
    EXPECT_NE(copy->faultMessage.GetPtr(), fault->faultMessage.GetPtr());
    ASSERT_EQ(copy->faultMessage->GetLength(), 2u);
    EXPECT_NE(copy->faultMessage->GetAt(1), fault->faultMessage->GetAt(1));
    EXPECT_EQ(copy->faultMessage->Get(1)->key, "b");
    EXPECT_TRUE(AreEqualStrict(copy, fault.GetPtr()));
}

TEST_F(FaultTest, Comparisons) {
    auto invalid = [](const char* path) {
        Quillet::Ref<Fault::InvalidArgument> f(new Fault::InvalidArgument());
        if (path) f->invalidProperty = PropertyPath(path);
        return f;
    };
    auto withCause = [](bool cause) {
        Quillet::Ref<Fault::SystemError> f(new Fault::SystemError("r"));
        if (cause) f->faultCause = new Fault::NotImplemented();
        return f;
    };
    struct Case {
        const char* what;
        Quillet::Ref<MethodFault> a, b;
        bool equal, partialEqual;
    };
    const Case cases[] = {
        {"path against unset", invalid("spec.x"), invalid(nullptr), false, true},
        {"unset against path", invalid(nullptr), invalid("spec.x"), false, false},
        {"equal paths", invalid("spec.x"), invalid("spec.x"), true, true},
        {"reasons differ", new Fault::SystemError("a"), new Fault::SystemError("b"), false, false},
        {"a cause is not optional here", withCause(true), withCause(false), false, false},
        {"types differ", new Fault::NotImplemented(), new Fault::NotSupported(), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AreEqual(c.a.GetPtr(), c.b.GetPtr(), 0, false), c.equal) << c.what;
        EXPECT_EQ(AreEqual(c.a.GetPtr(), c.b.GetPtr(), 0, true), c.partialEqual) << c.what;
        PropertyDiffSet diffs;
        DiffValues(c.a.GetPtr(), c.b.GetPtr(), "f", 0, diffs);
        EXPECT_EQ(diffs.changed.empty(), c.a->GetType() == c.b->GetType()) << c.what;
    }
    Quillet::Ref<Any> notAFault(new DynamicData());
    EXPECT_THROW(invalid(nullptr)->IsEqual(notAFault.GetPtr(), false),
                 Quillet::TypeMismatchException);
}

}  // namespace
