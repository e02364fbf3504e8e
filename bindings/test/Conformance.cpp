/*
 * Puts registered schema types through generic checks, using sample values built from their type
 * descriptions. Data types are written to XML and read back, then cloned, compared, set and
 * cleared property by property. Managed types have the reference counts of their stubs checked and
 * their members called through a chain within the process: a loopback adapter runs the dispatcher
 * on a second stub, whose adapter records the call and gives a prepared reply. Results are
 * reported through gtest expectations, so the checks have to run inside a test, while the sweep
 * also returns counts of what it covered.
 */
#include "bindings/test/Conformance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "bindings/SchemaIndex.h"
#include "ostik/soap/SoapSerializer.h"
#include "ostik/soap/TextDump.h"
#include "ostik/soap/test/SampleBuilder.h"
#include "ostik/soap/test/SoapTestUtil.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ManagedObject.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/StubAdapter.h"
#include "ostik/typeSystem/TypeRegistry.h"

namespace Bindings::Testing {

using namespace Ostik;
using Quillet::Ref;

namespace {

// Returns the names of the .json files directly in the directory, without extension: a file
// a.b.json gives "a.b". Subdirectories are not entered, so the stub units do not appear among the
// others. The result is sorted because directory order is unspecified.
std::vector<std::string> UnitsWithFiles(const char* directory) {
    std::vector<std::string> units;
    const std::filesystem::path dir = std::filesystem::path(QEL_SOURCE_ROOT) / directory;
    // With an error code passed in, a directory that cannot be opened gives an empty list instead
    // of an exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.path().extension() == ".json")
            units.push_back(entry.path().stem().string());
    }
    std::sort(units.begin(), units.end());
    return units;
}

}  // namespace

std::vector<std::string> ConformanceUnits() {
    return UnitsWithFiles("bindings/test/conformance");
}

std::vector<std::string> StubConformanceUnits() {
    return UnitsWithFiles("bindings/test/conformance/stubs");
}

// Goes from the schema's own list to the registry, so a type that is listed but not registered
// fails the running test. It is then left out and the rest are still returned. An unknown unit
// gives an empty list.
std::vector<const Type*> TypesOfUnit(const std::string& unit) {
    std::vector<const Type*> types;
    uint32_t count = 0;
    const SchemaUnitInfo* units = GetSchemaUnits(&count);
    for (uint32_t u = 0; u < count; ++u) {
        if (unit != units[u].unitNamespace) continue;
        for (uint32_t i = 0; i < units[u].typeCount; ++i) {
            const Type* type = TypeRegistry::Get()->FindType(units[u].types[i].name);
            EXPECT_NE(type, nullptr) << units[u].types[i].name << " is not registered";
            if (type) types.push_back(type);
        }
    }
    return types;
}

// Picks the version in which the largest number of the type's properties is visible, so that a
// sample covers as much of the type as one version can. Candidates are the sample version, the
// type's own version and the version of each property.
const Version* VersionKnowingMost(const DataObjectType* type) {
    std::vector<const Version*> candidates{SoapTest::SampleVersion(type),
                                           type->GetVersion()};
    for (const DataProperty* p : type->GetPropertyList())
        candidates.push_back(p->GetVersion());
    const Version* best = nullptr;
    size_t bestCount = 0;
    for (const Version* v : candidates) {
        // A version that is not compatible with the type's own is passed over, however many
        // properties it would show.
        if (!v || !v->IsCompatible(type->GetVersion())) continue;
        const auto& all = type->GetPropertyList();
        const size_t count =
            std::count_if(all.begin(), all.end(),
                          [&](const DataProperty* p) { return p->IsVisibleIn(v); });
        // Only a higher count replaces the choice, so the earlier candidate wins a tie: counts of
        // 4, 4 and 6 select the third, while 4, 4 and 3 keep the first. If no candidate qualifies,
        // the result is null.
        if (!best || count > bestCount) {
            best = v;
            bestCount = count;
        }
    }
    return best;
}

namespace {

// Two nulls count as equal and a single null as different, so the strict comparison only ever
// receives two real values.
bool SameValue(const Any* a, const Any* b) {
    return a == b || (a && b && AreEqualStrict(a, b));
}

std::string Dump(const Any* value) {
    std::string out;
    PrintToString(out, value, 0);
    return out;
}

}  // namespace

// Builds a sample, writes it, reads the text back at the same version and compares strictly.
// Before writing, every visible property must be set, since one left empty on both sides would
// compare equal and prove nothing.
void ExpectSoapRoundTrip(const DataObjectType* type) {
    SCOPED_TRACE(type->GetName());
    const Version* version = VersionKnowingMost(type);
    Ref<Any> sample = SoapTest::SampleBuilder(version).MakeObject(type);
    ASSERT_TRUE(sample) << "no sample can be built";
    auto* object = static_cast<DataObject*>(sample.GetPtr());
    for (const DataProperty* p : type->GetPropertyList()) {
        if (!p->IsVisibleIn(version)) continue;  // no version knows it beside the others
        EXPECT_TRUE(p->IsSet(object)) << "the sample leaves " << p->GetName() << " unset";
    }
    const std::string text = Soap::SerializeToXmlString(sample.GetPtr(), 4096, version);
    const SoapTest::Parsed parsed = SoapTest::ReadSoap(text, type, version);
    // Stops this type's check here, as there is no value to compare after a failed read. The
    // message carries the whole text.
    ASSERT_TRUE(parsed.ok) << parsed.error << "\n" << text;
    // Only required properties of nested types that the version does not
    // know are left out.
    for (const auto& missing : parsed.missing) {
        EXPECT_FALSE(missing.field->IsVisibleIn(version))
            << "read back without " << missing.field->GetName();
    }
    EXPECT_TRUE(AreEqualStrict(sample.GetPtr(), parsed.value.GetPtr()))
        << text << "\n"
        << Dump(parsed.value.GetPtr());
}

// Works on three objects: the sample, its clone, and a new instance that serves as the baseline
// for differences. Each property set in the sample is then moved alone into a further new object,
// which shows that its accessors work without the others.
void ExpectValueOperations(const DataObjectType* type) {
    SCOPED_TRACE(type->GetName());
    Ref<Any> sample = SoapTest::SampleBuilder(VersionKnowingMost(type)).MakeObject(type);
    ASSERT_TRUE(sample) << "no sample can be built";
    auto* object = static_cast<DataObject*>(sample.GetPtr());
    Ref<Any> copy(sample->Clone());
    ASSERT_NE(copy.GetPtr(), sample.GetPtr());
    EXPECT_EQ(copy->GetType(), type);
    EXPECT_TRUE(sample->IsEqual(copy.GetPtr(), false));
    auto* copied = static_cast<DataObject*>(copy.GetPtr());
    Ref<DataObject> fresh = type->CreateInstance();
    PropertyDiffSet diffs;
    sample->DiffProperties(fresh.GetPtr(), "", diffs);
    // Tells whether a difference path belongs to the property itself or to something inside it.
    // For "disk" the paths ".disk", ".disk.size" and ".disk[0]" match, while ".diskCount" does
    // not, because the character after the name must be a dot or a bracket.
    auto named = [&](const std::string& name) {
        const std::string path = "." + name;
        for (const auto* list : {&diffs.added, &diffs.removed, &diffs.changed}) {
            for (const std::string& p : *list) {
                if (p.compare(0, path.size(), path) == 0 &&
                    (p.size() == path.size() || p[path.size()] == '.' ||
                     p[path.size()] == '['))
                    return true;
            }
        }
        return false;
    };
    for (const DataProperty* p : type->GetPropertyList()) {
        SCOPED_TRACE(p->GetName());
        if (!p->IsSet(object)) continue;  // not in the sample's version
        Ref<Any> value = p->GetValue(object);
        // Identity is tested only for values of kind DataObject, where a clone that shares the
        // nested object would let a change to one show in the other.
        if (value && value->GetType()->GetKind() == TypeKind::DataObject) {
            EXPECT_NE(p->GetValue(copied).GetPtr(), value.GetPtr())
                << "the copy is shallow";
        }
        // Faults take part in no property difference.
        if (type->GetKind() != TypeKind::Fault) {
            EXPECT_TRUE(named(p->GetName()))
                << "the difference from a new instance misses it";
        }
        Ref<DataObject> target = type->CreateInstance();
        p->SetValue(target.GetPtr(), value.GetPtr());
        EXPECT_TRUE(p->IsSet(target.GetPtr()));
        EXPECT_TRUE(SameValue(p->GetValue(target.GetPtr()).GetPtr(), value.GetPtr()));
        if (p->IsOptional()) {
            p->Clear(target.GetPtr());
            EXPECT_FALSE(p->IsSet(target.GetPtr()));
            EXPECT_EQ(p->GetAddress(target.GetPtr()), nullptr);
            EXPECT_FALSE(p->GetValue(target.GetPtr()))
                << "an unset optional reads as null";
        } else {
            // A required property has no unset state, so clearing it must throw.
            EXPECT_THROW(p->Clear(target.GetPtr()), Quillet::Exception);
        }
    }
}

// Stands at the far end of the chain and notes what arrived. The notes are taken before a fault is
// thrown, so the call is counted in both cases, and a throwing call leaves result untouched.
void RecordingAdapter::InvokeMethod(MoRef*, const Version*, const ManagedMethod& method,
                                    std::vector<Ref<Any>>& arguments, Ref<Any>& result) {
    ++calls;
    reached = &method;
    // Copies the references, not the values, so the received arguments stay alive and can be
    // compared after the call.
    received = arguments;
    if (fault) fault->Throw();
    result = reply;
}

// Turns an outgoing call into a served one by running the member's dispatcher on the held object.
// The reference and version are not used.
void LoopbackAdapter::InvokeMethod(MoRef*, const Version*, const ManagedMethod& method,
                                   std::vector<Ref<Any>>& arguments, Ref<Any>& result) {
    method.Invoke(_server, arguments, result);
}

// Each part is built from the one before it, so the order matters. A call on client goes to
// loopback, from there through the dispatcher to served, and ends in recorder.
Loopback::Loopback(const ManagedObjectType* type)
    : recorder(new RecordingAdapter()),
      served(type->CreateStub("served-1", recorder.GetPtr())),
      loopback(new LoopbackAdapter(served.GetPtr())),
      client(type->CreateStub("served-1", loopback.GetPtr())) {}

namespace {

// A request context that only counts its references.
class CountedContext : public RequestContext, public Quillet::ObjectImpl {
  public:
    // Returns this context whatever it is merged with.
    void Merge(RequestContext*, Ref<RequestContext>& out) override { out = this; }
};

}  // namespace

// Checks that a stub takes exactly one reference on its adapter, its context and its object
// reference, and gives all three back when it is destroyed. The exact counts hold only while
// nothing else keeps these objects.
void ExpectStubLifecycle(const ManagedObjectType* type) {
    SCOPED_TRACE(type->GetName());
    if (!type->GetRecord().createStub) {
        ADD_FAILURE() << "no stub factory";
        return;
    }
    Ref<RecordingAdapter> adapter(new RecordingAdapter());
    Ref<CountedContext> context(new CountedContext());
    Ref<MoRef> reference = MoRef::Create(type, "stub-1");
    // The starting count is read, not assumed to be one, and later counts are compared with it.
    const uint32_t referenceCount = reference->GetRefCount();
    {
        // The stub lives only within this block, so the counts after the block show what its
        // destruction released.
        Ref<Quillet::Object> stub = type->CreateStubObject(reference.GetPtr(), adapter.GetPtr(),
                                                           context.GetPtr());
        ASSERT_TRUE(stub);
        EXPECT_EQ(stub->GetRefCount(), 1);
        EXPECT_EQ(adapter->GetRefCount(), 2);
        EXPECT_EQ(context->GetRefCount(), 2);
        EXPECT_EQ(reference->GetRefCount(), referenceCount + 1);
        auto* object = dynamic_cast<ManagedObject*>(stub.GetPtr());
        ASSERT_NE(object, nullptr) << "the stub is no managed object";
        EXPECT_EQ(object->GetType(), type);
        EXPECT_EQ(object->GetMoRef(), reference.GetPtr());
        auto* impl = dynamic_cast<StubImpl*>(stub.GetPtr());
        ASSERT_NE(impl, nullptr);
        EXPECT_EQ(impl->GetStubAdapter(), adapter.GetPtr());
        EXPECT_EQ(impl->GetRequestContext(), context.GetPtr());
        // Setting the context it holds keeps the count.
        impl->SetRequestContext(context.GetPtr());
        EXPECT_EQ(context->GetRefCount(), 2);
        // A second stub on the same reference, this time without a context, must be a separate
        // object. Destroying it must not disturb the first one.
        Ref<Quillet::Object> other = type->CreateStubObject(reference.GetPtr(), adapter.GetPtr(),
                                                            nullptr);
        EXPECT_NE(other.GetPtr(), stub.GetPtr());
        EXPECT_EQ(dynamic_cast<StubImpl*>(other.GetPtr())->GetRequestContext(), nullptr);
        other = nullptr;
        EXPECT_EQ(object->GetMoRef(), reference.GetPtr()) << "the other stub took it along";
    }
    EXPECT_EQ(adapter->GetRefCount(), 1);
    EXPECT_EQ(context->GetRefCount(), 1);
    EXPECT_EQ(reference->GetRefCount(), referenceCount);
    EXPECT_EQ(adapter->calls, 0) << "making a stub called its server";
}

namespace {

// Sends one member through the dispatcher and the served stub to the recorder and compares both
// directions. The pass with optional arguments also tries a wrong value for each parameter and
// throws each declared fault; the other pass ends after the comparison.
void ExpectMemberRoundTrip(const ManagedMethod& member, const Version* version,
                           bool withOptionals, RecordingAdapter& recorder,
                           LoopbackAdapter& loopback, DispatchSweep& sweep) {
    SCOPED_TRACE(member.GetFullName() +
                 (withOptionals ? "" : " without optional arguments"));
    SoapTest::SampleBuilder builder(version);
    std::vector<Ref<Any>> arguments;
    for (const DataField* p : member.GetParameters()) {
        // An optional argument that is left out travels as null, which keeps the list at its full
        // length and each argument at its own index.
        arguments.push_back(withOptionals || !p->IsOptional() ? builder.MakeFieldValue(p)
                                                              : nullptr);
        if (!p->IsOptional()) {
            ASSERT_TRUE(arguments.back()) << "no sample for " << p->GetName();
        }
    }
    // A task member answers with a reference to its task and not with the declared result, so this
    // test has to come first.
    if (member.IsTask()) {
        recorder.reply =
            MoRef::Create(AsManagedObjectType(member.GetTaskType()), "task-1");
    } else if (const DataField* result = member.GetResult()) {
        recorder.reply = builder.MakeFieldValue(result);
    } else {
        recorder.reply = nullptr;
    }
    recorder.calls = 0;
    recorder.reached = nullptr;
    // Starts with a value so that a call which writes nothing is noticed. For a member without a
    // result the reply is null, and the leftover string would then fail the comparison.
    Ref<Any> result(Box(std::string("left over")));
    // The call takes its list by a reference it may modify, so a copy is sent and the original is
    // kept for comparison.
    std::vector<Ref<Any>> sent = arguments;
    const Version* since = member.GetVersion();
    // The same condition that CheckEnabled applies: a disabled member has to be refused before it
    // reaches the recorder, and nothing further is tried on it.
    if (since->IsDisabled() || since->GetKind() == VersionDisabled) {
        EXPECT_THROW(loopback.InvokeMethod(nullptr, version, member, sent, result),
                     Fault::NotSupported::Exception);
        EXPECT_EQ(recorder.calls, 0) << "a refused member went on";
        ++sweep.refused;
        return;
    }
    loopback.InvokeMethod(nullptr, version, member, sent, result);
    ++sweep.members;
    ASSERT_EQ(recorder.calls, 1);
    // The stub names the member itself, also one that its type re-declares.
    ASSERT_NE(recorder.reached, nullptr);
    // Compares addresses, as another member could carry the same name.
    EXPECT_EQ(recorder.reached, &member) << "reached " << recorder.reached->GetFullName();
    ASSERT_EQ(recorder.received.size(), arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_TRUE(SameValue(arguments[i].GetPtr(), recorder.received[i].GetPtr()))
            << "argument " << member.GetParameters()[i]->GetName() << " sent "
            << Dump(arguments[i].GetPtr()) << " arrived "
            << Dump(recorder.received[i].GetPtr());
    }
    EXPECT_TRUE(SameValue(recorder.reply.GetPtr(), result.GetPtr()))
        << "replied " << Dump(recorder.reply.GetPtr()) << " returned "
        << Dump(result.GetPtr());
    // SameValue accepts any equal box, so the identity of the shared true box needs a test of its
    // own.
    if (recorder.reply && recorder.reply.GetPtr() == GetBoxedBool(true)) {
        EXPECT_EQ(result.GetPtr(), GetBoxedBool(true))
            << "a boolean comes back as the shared box";
    }
    if (!withOptionals) return;
    // An argument of another class is refused before anything is called.
    const std::vector<DataField*>& parameters = member.GetParameters();
    for (size_t i = 0; i < parameters.size(); ++i) {
        const TypeKind kind = parameters[i]->GetType()->GetKind();
        // A parameter of kind Any accepts every class, so there is no wrong value to send.
        if (kind == TypeKind::Any) continue;
        sent = arguments;
        // String parameters get the integer 7 and the others the string "seven", so the class
        // never fits. The other arguments stay valid, which leaves this one as the only cause of a
        // refusal.
        sent[i] = kind == TypeKind::String ? static_cast<Any*>(Box(int32_t{7}))
                                           : Box(std::string("seven"));
        recorder.calls = 0;
        result = nullptr;
        try {
            loopback.InvokeMethod(nullptr, version, member, sent, result);
            ADD_FAILURE() << parameters[i]->GetName() << " took a value of another class";
        } catch (const Quillet::TypeMismatchException& e) {
            EXPECT_NE(std::string(e.what()).find("Type Mismatch: expected: "),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(recorder.calls, 0) << parameters[i]->GetName();
        ++sweep.mismatches;
    }
    std::vector<const DataObjectType*> faults;
    member.GetFaults(faults);
    for (const DataObjectType* declared : faults) {
        // The recorder throws this instance on the next call, and it has to travel back through
        // the served stub and the dispatcher.
        recorder.fault = dynamic_cast<MethodFault*>(declared->CreateInstance().GetPtr());
        ASSERT_TRUE(recorder.fault) << declared->GetName();
        result = nullptr;
        sent = arguments;
        try {
            loopback.InvokeMethod(nullptr, version, member, sent, result);
            ADD_FAILURE() << declared->GetName() << " was not thrown";
        } catch (const MethodFault::Exception& e) {
            // The caller must receive the very object that was thrown, not a copy or a fault of a
            // more general type.
            EXPECT_EQ(e.GetFault(), recorder.fault.GetPtr()) << declared->GetName();
            EXPECT_EQ(e.GetFault()->GetType(), declared);
        }
        EXPECT_FALSE(result) << "a fault leaves the result holder empty";
        ++sweep.faults;
    }
    // The recorder is shared by all members of the sweep, so a fault left here would be thrown in
    // the next member's call.
    recorder.fault = nullptr;
}

}  // namespace

// Runs every member of a managed type in both passes and adds up what happened. A type that lacks
// a dispatcher or a stub factory is only counted. Calls enter at the loopback adapter, so the
// client stub takes no part.
DispatchSweep SweepDispatcher(const ManagedObjectType* type) {
    DispatchSweep sweep;
    const ManagedTypeRecord& record = type->GetRecord();
    if (!record.dispatch || !record.createStub) {
        ++sweep.withoutStub;
        return sweep;
    }
    Loopback path(type);
    const Version* version = SoapTest::SampleVersion(type);
    size_t methods = 0;
    // The tables end with an entry whose name is null, and a type without methods may have no
    // table at all; both loops then count correctly.
    for (const MethodRecord* m = record.methods; m && m->name; ++m) ++methods;
    size_t properties = 0;
    for (const PropertyRecord* p = record.properties; p && p->name; ++p) ++properties;
    for (size_t i = 0; i < methods + properties; ++i) {
        const ManagedMethod* member = record.members[i];
        // Members are numbered methods first, then properties: with three methods and two
        // properties, indexes 0 to 2 are methods and 3 and 4 are properties.
        EXPECT_EQ(member->GetProperty() != nullptr, i >= methods) << "member " << i;
        for (bool withOptionals : {true, false}) {
            ExpectMemberRoundTrip(*member, version, withOptionals, *path.recorder,
                                  *path.loopback, sweep);
        }
    }
    return sweep;
}

// Returns only the paths whose value changed; paths that were added or removed are left out. The
// first value must not be null, since the comparison is called on it.
std::vector<std::string> DiffPaths(const Any* a, const Any* b) {
    PropertyDiffSet diffs;
    a->DiffProperties(b, "", diffs);
    return diffs.changed;
}

}  // namespace Bindings::Testing
