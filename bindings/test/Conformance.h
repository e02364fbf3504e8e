#pragma once
// Checks that a namespace of the schema registers, serializes and dispatches
// as its schema file says, for any unit: a namespace takes part by naming
// itself with a file bindings/test/conformance/<unit>.json (the counts that
// its descriptions state, checked against the schema file by
// conformance.py). ConformanceTest runs every check for every such unit.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostik/typeSystem/BuiltinTypes.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/StubAdapter.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/system/Ref.h"

namespace Bindings::Testing {

// The units with a conformance file, in name order.
std::vector<std::string> ConformanceUnits();

// The units whose stub classes are listed under conformance/stubs, in name
// order.
std::vector<std::string> StubConformanceUnits();

// The registered types of a generated unit, in registration order.
std::vector<const Ostik::Type*> TypesOfUnit(const std::string& unit);

// The version of the module in which the most of the type's properties are
// visible (all of them where one version includes the others, as a disabled
// or an unstable version does): the newest served one that knows the type,
// or the version of one of its properties.
const Ostik::Version* VersionKnowingMost(const Ostik::DataObjectType* type);

// Builds a sample of the type with every property set that the version of
// VersionKnowingMost knows, writes it as SOAP, reads it back and compares;
// adds a failure naming the type and the step where it differs.
void ExpectSoapRoundTrip(const Ostik::DataObjectType* type);

// On such a sample of the type: a deep copy equal to it whose nested
// objects are new; a difference from a new instance that names every
// property; and each property set on a new instance by reflection, read
// back, and cleared (an optional one) or refused clearing (a required one).
void ExpectValueOperations(const Ostik::DataObjectType* type);

// A stub adapter of a test: endpoint text as given, path "/sdk", no GUID.
class TestStubAdapter : public Ostik::StubAdapter, public Quillet::ObjectImpl {
  public:
    explicit TestStubAdapter(std::string endpoint) : _endpoint(std::move(endpoint)) {}
    std::string GetEndpointText() const override { return _endpoint; }
    std::string GetPath() const override { return "/sdk"; }
    std::string GetServerGuid() const override { return ""; }

  private:
    std::string _endpoint;
};

// The far side of a served stub: records the call that reached it and
// answers with `reply`, or throws `fault` when one is set.
class RecordingAdapter : public TestStubAdapter {
  public:
    RecordingAdapter() : TestStubAdapter("recording") {}
    void InvokeMethod(Ostik::MoRef* reference, const Ostik::Version* version,
                      const Ostik::ManagedMethod& method,
                      std::vector<Quillet::Ref<Ostik::Any>>& arguments,
                      Quillet::Ref<Ostik::Any>& result) override;

    Quillet::Ref<Ostik::Any> reply;
    Quillet::Ref<Ostik::MethodFault> fault;
    const Ostik::ManagedMethod* reached = nullptr;
    std::vector<Quillet::Ref<Ostik::Any>> received;
    int calls = 0;
};

// Carries a call to the dispatcher of a local object, as the SOAP server
// does once it has read a request.
class LoopbackAdapter : public TestStubAdapter {
  public:
    explicit LoopbackAdapter(Quillet::Object* server)
        : TestStubAdapter("loopback"), _server(server) {}
    void InvokeMethod(Ostik::MoRef* reference, const Ostik::Version* version,
                      const Ostik::ManagedMethod& method,
                      std::vector<Quillet::Ref<Ostik::Any>>& arguments,
                      Quillet::Ref<Ostik::Any>& result) override;

  private:
    Quillet::Object* _server;
};

// A client stub of a managed type whose calls go through the loop-back into
// the type's dispatcher, serving the type's own stub over the recorder.
struct Loopback {
    explicit Loopback(const Ostik::ManagedObjectType* type);

    Quillet::Ref<RecordingAdapter> recorder;
    Quillet::Ref<Quillet::Object> served;
    Quillet::Ref<LoopbackAdapter> loopback;
    Quillet::Ref<Quillet::Object> client;
};

// The stub of the type made by its factory: one reference, the type's own
// type whichever interface is asked, the reference it was made for, and one
// reference each on the adapter and the request context, given back when
// the stub goes; a second stub of the same reference is another object.
void ExpectStubLifecycle(const Ostik::ManagedObjectType* type);

// What one sweep over a managed type's dispatcher did.
struct DispatchSweep {
    int members = 0;     // methods and property getters called
    int refused = 0;     // members of a disabled version, refused unsent
    int faults = 0;      // declared faults thrown by the served side
    int mismatches = 0;  // arguments of another class, refused
    int withoutStub = 0;
};

// Calls every member of the type through a loop-back adapter into the
// generated dispatcher of a served object, once with every argument and
// once with the optional ones absent. The served object is the type's own
// stub over a recording adapter, so that the dispatcher's unboxed arguments
// come back boxed and can be compared with those sent, and a sample result
// travels back through the stub's narrowing and the dispatcher's boxing;
// an argument of another class is refused before the call;
// each fault a method declares, thrown by the served side, reaches the
// caller as that fault, caught by the root of the fault classes.
DispatchSweep SweepDispatcher(const Ostik::ManagedObjectType* type);

// The registered type of a generated class, as a managed or a data type.
template <class T>
const Ostik::ManagedObjectType* ManagedTypeOf() {
    return Ostik::AsManagedObjectType(Ostik::GetType<T>());
}

// Throws `fault` from the served side of a loop-back path of interface X
// while `call` calls a member on the client, and reports whether the
// caller's catch of Base took that very fault.
template <class Base, class X, class Thrown, class Call>
bool CaughtAsBase(Thrown* fault, Call call) {
    Loopback path(ManagedTypeOf<X>());
    path.recorder->fault = fault;
    try {
        call(*dynamic_cast<X*>(path.client.GetPtr()));
    } catch (const Ostik::MethodFault::Exception& e) {
        // What a catch of Base would take; one test for any Base.
        using Caught = typename Base::Exception;
        if constexpr (!std::is_same_v<Caught, Ostik::MethodFault::Exception>) {
            if (!dynamic_cast<const Caught*>(&e)) return false;
        }
        return dynamic_cast<Thrown*>(e.GetFault()) == fault;
    }
    ADD_FAILURE() << "nothing was thrown";
    return false;
}

template <class T>
const Ostik::DataObjectType* DataTypeOf() {
    return Ostik::AsDataObjectType(Ostik::GetType<T>());
}

// The same for a call given the client as a plain object: a loop-back call
// of the managed type whose served side throws the fault; false when the
// fault passed the catch of Base.
template <class Base, class Thrown, class Call>
bool CaughtAsBase(const Ostik::ManagedObjectType* type, Thrown* fault, Call call) {
    Loopback path(type);
    path.recorder->fault = fault;
    try {
        call(path.client.GetPtr());
    } catch (const Ostik::MethodFault::Exception& e) {
        // One handler: Base may be MethodFault itself.
        const auto* caught = dynamic_cast<const typename Base::Exception*>(&e);
        return caught && dynamic_cast<Thrown*>(caught->GetFault()) == fault;
    }
    ADD_FAILURE() << "nothing was thrown";
    return false;
}

// The paths that DiffProperties records for a against b, from an empty
// prefix.
std::vector<std::string> DiffPaths(const Ostik::Any* a, const Ostik::Any* b);

}  // namespace Bindings::Testing
