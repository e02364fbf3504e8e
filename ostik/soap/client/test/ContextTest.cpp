// Which request context a stub hands to its adapter, and the scoped values
// of the thread's context.

#include <gtest/gtest.h>

#include "ostik/rpc/RequestContext.h"
#include "ostik/rpc/ScopedRequestContextValue.h"
#include "ostik/soap/service/test/ServerTestModule.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/StubAdapter.h"
#include "ostik/typeSystem/Values.h"

namespace {

using Quillet::Ref;
using namespace Ostik;

// Records the context of each call.
class ContextRecorder final : public StubAdapter, public Quillet::ObjectImpl {
  public:
    using StubAdapter::InvokeMethod;
    void InvokeMethod(MoRef*, const Version*, const ManagedMethod&, std::vector<Ref<Any>>&,
                      Ref<Any>&) override {}
    void InvokeMethod(MoRef*, const ManagedMethod&, std::vector<Ref<Any>>&,
                      RequestContext* context, Ref<Any>&) override {
        last = context;
    }
    std::string GetEndpointText() const override { return "recorder"; }
    std::string GetPath() const override { return "/sdk"; }
    std::string GetServerGuid() const override { return ""; }

    Ref<RequestContext> last;
};

class AnyStub final : public StubImpl {
  public:
    using StubImpl::StubImpl;
    const Type* GetType() const override { return nullptr; }
};

std::string Value(RequestContext* context, const std::string& key) {
    Ref<Any> value;
    if (!context) return "<no context>";
    AsRequestContextImpl(context)->Get(key, value);
    auto* text = dynamic_cast<Primitive<std::string>*>(value.GetPtr());
    return text ? text->GetValue() : "<unset>";
}

// The test binary's environment registers the module.
const ManagedMethod& AnyMethod() { return *SrvTest::CalcType()->FindMember("add"); }

class ContextTest : public ::testing::Test {
  protected:
    void TearDown() override { SetThreadRequestContext(nullptr); }

    Ref<RequestContext> Effective() {
        std::vector<Ref<Any>> args;
        Ref<Any> result;
        _stub->InvokeMethod(AnyMethod(), args, result);
        return _adapter->last;
    }

    Ref<ContextRecorder> _adapter = Quillet::MakeRef<ContextRecorder>();
    Ref<AnyStub> _stub = Quillet::MakeRef<AnyStub>(nullptr, _adapter.GetPtr(), nullptr);
};

TEST_F(ContextTest, StubAndThreadContexts) {
    EXPECT_EQ(Effective(), nullptr);
    Ref<RequestContextImpl> own = CreateRequestContext();
    Ref<Any> stubValue(Primitive<std::string>::Create("stub"));
    own->Set("a", stubValue.GetPtr());
    own->Set("b", stubValue.GetPtr());
    _stub->SetRequestContext(own.GetPtr());
    EXPECT_EQ(Effective(), own.GetPtr());
    ScopedRequestContextValue scoped(nullptr, "a", "thread");
    Ref<RequestContext> merged = Effective();
    EXPECT_NE(merged, own.GetPtr());
    EXPECT_EQ(Value(merged.GetPtr(), "a"), "thread");
    EXPECT_EQ(Value(merged.GetPtr(), "b"), "stub");
    EXPECT_EQ(Value(own.GetPtr(), "a"), "stub");
    _stub->SetRequestContext(nullptr);
    EXPECT_EQ(Effective(), GetThreadRequestContext());
}

TEST_F(ContextTest, ScopedValuesRestoreWhatWasThere) {
    {
        ScopedRequestContextValue outer(nullptr, "operationID", "op-1");
        EXPECT_EQ(Value(GetThreadRequestContext(), "operationID"), "op-1");
        {
            ScopedRequestContextValue inner(nullptr, "operationID", "op-2");
            EXPECT_EQ(Value(GetThreadRequestContext(), "operationID"), "op-2");
            inner.Assign("operationID", "op-3");
            EXPECT_EQ(Value(GetThreadRequestContext(), "operationID"), "op-3");
        }
        // The value saved first comes back.
        EXPECT_EQ(Value(GetThreadRequestContext(), "operationID"), "op-1");
        // Another key: the first is restored at once.
        outer.Assign("other", "x");
        EXPECT_EQ(Value(GetThreadRequestContext(), "operationID"), "<unset>");
        EXPECT_EQ(Value(GetThreadRequestContext(), "other"), "x");
    }
    EXPECT_EQ(Value(GetThreadRequestContext(), "other"), "<unset>");
}

}  // namespace
