// Values: generic equality and differences, copies, arrays and boxes, the
// core data types, path text, and property differences with a sub-path.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "quillet/system/Exception.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/PropertyDiff.h"
#include "ostik/typeSystem/PropertyPathText.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "ostik/typeSystem/test/TestModules.h"

using namespace Ostik;
using OstikTest::Derived;
using OstikTest::Holder;
using OstikTest::Leading;
using OstikTest::Numbered;
using OstikTest::Sample;
using OstikTest::Tagged;
using Strings = std::vector<std::string>;

namespace {

class ValuesTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Repeated calls to RegisterTestModules() do
    // nothing, so several suites can share one process.
    static void SetUpTestSuite() { OstikTest::RegisterTestModules(); }

    // Takes the full name with its module prefix, and needs the registry that SetUpTestSuite() has
    // set up.
    static const Type* T(const char* name) { return TypeRegistry::Get()->GetType(name); }
    static const ManagedObjectType* Folder() {
        return AsManagedObjectType(T("ostiktest.Folder"));
    }
};

// The key identifies the object inside arrays, so two samples with one key and different counts
// are the same element with a changed member. All other members keep their defaults, with
// optionals unset.
Quillet::Ref<Sample> MakeSample(const std::string& key, int32_t count = 0) {
    Quillet::Ref<Sample> s(new Sample());
    s->key = key;
    s->count = count;
    return s;
}

// The elements are appended in argument order, since a fold over the comma operator runs from left
// to right. Each one must offer GetPtr().
template <class A, class... E>
Quillet::Ref<A> MakeArray(A* array, const E&... elements) {
    // Takes hold of the new array before anything is appended, so it is released if an append
    // throws.
    Quillet::Ref<A> held(array);
    (held->Append(elements.GetPtr()), ...);
    return held;
}

Quillet::Ref<Array<std::string>> MakeStrings(Strings values) {
    return Quillet::Ref<Array<std::string>>(new Array<std::string>(std::move(values)));
}

// The type of the argument decides the class of the box, which is why callers spell out
// std::string("1"): it must differ from Boxed(1) in class and not just in text.
template <class T>
Quillet::Ref<Any> Boxed(T v) {
    return Quillet::Ref<Any>(Box(std::move(v)));
}

template <class F>
std::string ThrownMessage(F&& f) {
    // Only Quillet exceptions are caught; any other type escapes and fails the test. The text is
    // copied into the result before the exception object is destroyed.
    try {
        f();
    } catch (const Quillet::Exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// The invalid property of an InvalidArgument fault thrown by f.
template <class F>
std::string InvalidPropertyOf(F&& f) {
    // Keeps three outcomes apart: a property path, which may be the empty string, "(unset)" when
    // the fault names none, and the last line when nothing was thrown. An exception of another
    // type passes through.
    try {
        f();
    } catch (const Fault::InvalidArgument::Exception& e) {
        const auto& p = e.GetFault()->invalidProperty;
        return p.IsSet() ? std::string(p.GetValue()) : "(unset)";
    }
    return "(nothing thrown)";
}

// --- Equality and differences ---------------------------------------------

TEST_F(ValuesTest, EqualityAndDifferences) {
    using Make = std::function<Quillet::Ref<Any>()>;
    // Each helper builds new objects on every call, so no row of the table below can affect
    // another, and equality can never come from comparing an object with itself, except where both
    // sides are null.
    auto none = [] { return Quillet::Ref<Any>(); };
    auto folder = [](const char* id) { return Quillet::Ref<MoRef>(MoRef::Create(Folder(), id)); };
    auto samples = [](std::vector<Quillet::Ref<Sample>> list) {
        Quillet::Ref<DataArray<Sample>> a(DataArray<Sample>::CreateEmpty());
        for (auto& s : list) a->Append(s.GetPtr());
        return Quillet::Ref<Any>(a);
    };
    // The new object is handed straight to the array, and no other reference to it is kept here.
    auto numbered = [](std::vector<int32_t> keys) {
        Quillet::Ref<DataArray<Numbered>> a(DataArray<Numbered>::CreateEmpty());
        for (int32_t k : keys) {
            auto* n = new Numbered();
            n->key = k;
            a->Append(n);
        }
        return Quillet::Ref<Any>(a);
    };
    // A null pointer in the list makes an element whose optional key stays unset.
    auto tagged = [](std::vector<const char*> keys) {
        Quillet::Ref<DataArray<Tagged>> a(DataArray<Tagged>::CreateEmpty());
        for (const char* k : keys) {
            auto* t = new Tagged();
            if (k) t->key = std::string(k);
            a->Append(t);
        }
        return Quillet::Ref<Any>(a);
    };
    // Both sides of a case get the key "k", so optName is the only member that can differ.
    auto withOptName = [](const char* name) {
        Quillet::Ref<Sample> s = MakeSample("k");
        if (name) s->optName = std::string(name);
        return Quillet::Ref<Any>(s);
    };
    // -1 stands for unset, as in the member's default; 1 is a set flag holding true.
    auto withOptFlag = [](signed char value) {
        Quillet::Ref<Sample> s = MakeSample("k");
        s->optFlag = value;
        return Quillet::Ref<Any>(s);
    };
    auto strings = [](Strings values) { return Quillet::Ref<Any>(MakeStrings(std::move(values))); };

    // The lists default to empty, so a row that leaves them out asserts that nothing is recorded.
    // That is a real check in rows that are unequal and still expect no entries, such as the
    // reordered links and the two faults.
    struct Case {
        const char* what;
        Make a, b;
        uint64_t flags;
        bool equal, partialEqual;
        Strings added = {}, removed = {}, changed = {};
    };
    // In a partial comparison b is the pattern: a set optName in a matches an unset one in b, but
    // not the other way round. Keyed elements are matched by key, so {a, c} against {a, b, c}
    // records only p["b"] as added. Links count as sets: {a, b, b} against {b, c} gives c added
    // and a removed, and the doubled b leaves no trace.
    const Case cases[] = {
        {"null equals an empty array", none, [&] { return strings({}); }, DiffArray, true, true},
        {"null differs from an empty value without the array flag", none,
         [&] { return strings({}); }, 0, false, false, {}, {}, {"p"}},
        {"an empty array equals null", [&] { return strings({}); }, none, DiffArray, true, true},
        {"a set optional matches a null pattern", [] { return Boxed(std::string("x")); }, none,
         DiffOptional, false, true, {}, {}, {"p"}},
        {"a null value does not match a set pattern", none, [] { return Boxed(std::string("x")); },
         DiffOptional, false, false, {}, {}, {"p"}},
        {"classes differ, texts agree", [] { return Boxed(std::string("1")); },
         [] { return Boxed(1); }, 0, false, false, {}, {}, {"p"}},
        {"unkeyed arrays are sequences",
         [] { return MakeArray(DataArray<Any>::CreateEmpty(), Boxed(1), Boxed(2)); },
         [] { return MakeArray(DataArray<Any>::CreateEmpty(), Boxed(2), Boxed(1)); }, DiffArray,
         false, false, {}, {}, {"p"}},
        {"two DynamicData are equal", [] { return Quillet::Ref<Any>(new DynamicData()); },
         [] { return Quillet::Ref<Any>(new DynamicData()); }, 0, true, true},
        {"a partial pattern with an unset optional member",
         [&] { return withOptName("x"); }, [&] { return withOptName(nullptr); }, 0, false, true,
         {}, {}, {"p.optName"}},
        {"the pattern is only the second value", [&] { return withOptName(nullptr); },
         [&] { return withOptName("x"); }, 0, false, false, {}, {}, {"p.optName"}},
        {"an optional boolean pattern", [&] { return withOptFlag(1); },
         [&] { return withOptFlag(-1); }, 0, false, true, {}, {}, {"p.optFlag"}},
        {"keyed objects, one inserted",
         [&] { return samples({MakeSample("a"), MakeSample("c")}); },
         [&] { return samples({MakeSample("a"), MakeSample("b"), MakeSample("c")}); }, DiffArray,
         false, false, {"p[\"b\"]"}},
        {"keyed objects, one removed and a member changed",
         [&] { return samples({MakeSample("a", 1), MakeSample("b")}); },
         [&] { return samples({MakeSample("a", 2)}); }, DiffArray, false, false, {},
         {"p[\"b\"]"}, {"p[\"a\"].count"}},
        {"an unset optional key compares the arrays whole",
         [&] { return tagged({"a", nullptr}); }, [&] { return tagged({"a"}); }, DiffArray, false,
         false, {}, {}, {"p"}},
        {"integer keys are written in decimal", [&] { return numbered({1}); },
         [&] { return numbered({1, 7}); }, DiffArray, false, false, {"p[7]"}},
        {"text keys are quoted and escaped", [&] { return samples({}); },
         [&] { return samples({MakeSample("a\"b\\c")}); }, DiffArray, false, false,
         {"p[\"a\\\"b\\\\c\"]"}},
        {"references are keyed by id",
         [&] { return MakeArray(new DataArray<MoRef>(GetType<MoRef>()), folder("f1")); },
         [&] {
             // f1 is on both sides, so f2 alone is new; its id serves as the key and is quoted
             // like a text key.
             return MakeArray(new DataArray<MoRef>(GetType<MoRef>()), folder("f1"), folder("f2"));
         },
         DiffArray, false, false, {"p[\"f2\"]"}},
        {"link strings are sets", [&] { return strings({"a", "b", "b"}); },
         [&] { return strings({"b", "c"}); }, DiffArray | DiffLink, false, false, {"p[\"c\"]"},
         {"p[\"a\"]"}},
        {"reordered links record nothing", [&] { return strings({"a", "b"}); },
         [&] { return strings({"b", "a", "a"}); }, DiffArray | DiffLink, false, false},
        {"links against null", [&] { return strings({"x"}); }, none, DiffArray | DiffLink, false,
         false, {}, {"p[\"x\"]"}},
        {"an unkeyed array against null", [&] { return strings({"x"}); }, none, DiffArray, false,
         false, {}, {}, {"p"}},
        {"a keyed array against null", none, [&] { return samples({MakeSample("a")}); },
         DiffArray, false, false, {"p[\"a\"]"}},
        {"faults of one type record nothing",
         [] { return Quillet::Ref<Any>(new Fault::SystemError("disk")); },
         [] { return Quillet::Ref<Any>(new Fault::SystemError("cpu")); }, 0, false, false},
    };
    for (const Case& c : cases) {
        Quillet::Ref<Any> a = c.a(), b = c.b();
        // The same pair is checked for exact equality, for a partial match and for recorded
        // differences. The three need not agree: a partial match can hold while a difference is
        // still recorded.
        EXPECT_EQ(AreEqual(a.GetPtr(), b.GetPtr(), c.flags, false), c.equal) << c.what;
        EXPECT_EQ(AreEqual(a.GetPtr(), b.GetPtr(), c.flags, true), c.partialEqual) << c.what;
        // A new set for every row keeps its entries apart from those of earlier rows. The lists
        // are compared as vectors, so the order of entries counts as well.
        PropertyDiffSet diffs;
        DiffProperty(a.GetPtr(), b.GetPtr(), "p", "", c.flags, diffs);
        EXPECT_EQ(diffs.added, c.added) << c.what;
        EXPECT_EQ(diffs.removed, c.removed) << c.what;
        EXPECT_EQ(diffs.changed, c.changed) << c.what;
    }
}

TEST_F(ValuesTest, MembersOfGeneratedTypesCompareByTheirTable) {
    Quillet::Ref<Sample> a = MakeSample("k"), b = MakeSample("k");
    // Equal text in two separate strings; together with names and folder below it shows which
    // members must not turn up among the differences.
    a->path = "config.name";
    b->path = "config.name";
    a->child = MakeSample("c", 1);
    b->child = MakeSample("c", 2);
    a->names = MakeStrings({"x"});
    a->folder = MoRef::Create(Folder(), "f");
    b->folder = MoRef::Create(nullptr, "f");  // same id, another type
    b->names = MakeStrings({"x"});
    b->optCount = 3;

    PropertyDiffSet diffs;
    DiffValues(a.GetPtr(), b.GetPtr(), "s", 0, diffs);
    // Both entries follow the order of Sample's property table. A change inside the child is
    // reported at the member that differs, not at s.child; names and folder are absent because
    // they compare equal by content and by id.
    EXPECT_EQ(diffs.changed, (Strings{"s.optCount", "s.child.count"}));
    EXPECT_FALSE(AreEqualStrict(a.GetPtr(), b.GetPtr()));
    // With the child's count back at 1, optCount is the only difference left.
    b->child->count = 1;
    EXPECT_TRUE(AreEqual(b.GetPtr(), a.GetPtr(), 0, true));   // a's optCount unset matches
    EXPECT_FALSE(AreEqual(a.GetPtr(), b.GetPtr(), 0, true));  // b's is set
    // Agrees with the partial comparison of b against a above, not with strict equality: b's set
    // optCount does not count as different from a's unset one.
    EXPECT_FALSE(AreDifferent(b.GetPtr(), a.GetPtr()));

    // A subtype is another type: unequal, and the path records the change.
    Quillet::Ref<Derived> derived(new Derived());
    EXPECT_FALSE(AreEqualStrict(a.GetPtr(), derived.GetPtr()));
}

TEST_F(ValuesTest, ArraysAndBoxes) {
    Quillet::Ref<Array<std::string>> texts = MakeStrings({"1"});
    Quillet::Ref<Array<int>> ints(new Array<int>(std::vector<int>{1}));
    // Arrays of different element classes are unequal even though both hold something that reads
    // as 1, and null is unequal too; neither case throws.
    EXPECT_FALSE(texts->IsEqual(ints.GetPtr(), false));
    EXPECT_FALSE(texts->IsEqual(nullptr, false));
    Quillet::Ref<Any> flag(GetBoxedBool(true)), one = Boxed(1);
    // A single box is stricter than an array: comparing it directly with a box of another class
    // throws instead of returning false. AreEqual() returns false for such a pair, as the "classes
    // differ" row above shows.
    EXPECT_THROW(flag->IsEqual(one.GetPtr(), false), Quillet::TypeMismatchException);
    // Cloning a boxed boolean hands back the same object instead of a copy.
    EXPECT_EQ(flag->Clone(), flag.GetPtr());

    // rfind with position 0 can match only at the start, so this tests a prefix. The rest of the
    // message spells out the string type, whose full name differs between standard libraries.
    EXPECT_EQ(ThrownMessage([&] { CheckedCast<MoRef>(Boxed(std::string("x")).GetPtr()); })
                  .rfind("Type Mismatch: expected: Ostik::MoRef, found: Ostik::Primitive<", 0),
              0u);
    // Null passes through the checked cast as null and is not a mismatch. The cast to Any* gives
    // the template a pointer type to work with.
    EXPECT_EQ(CheckedCast<MoRef>(static_cast<Any*>(nullptr)), nullptr);
    EXPECT_EQ(CheckedCast<Any>(one.GetPtr()), one.GetPtr());

    Quillet::Ref<Array<std::string>> unset;
    Quillet::Ref<Array<std::string>> empty(new Array<std::string>());
    // Null and empty both read as unset, so callers of GetArrayIfSet() get either null or an array
    // with at least one element.
    EXPECT_FALSE(IsArraySet(unset));
    EXPECT_FALSE(IsArraySet(empty));
    EXPECT_EQ(GetArrayIfSet(empty), nullptr);
    EXPECT_EQ(GetArrayIfSet(texts), texts.GetPtr());
}

TEST_F(ValuesTest, CloneOfADataArraySharesImmutablesAndCopiesObjects) {
    Quillet::Ref<Sample> object = MakeSample("a", 4);
    object->child = MakeSample("c");
    object->folder = MoRef::Create(Folder(), "f-1");
    object->names = MakeStrings({"n"});
    Quillet::Ref<MoRef> reference = MoRef::Create(Folder(), "f-2");
    // Three kinds of element: an object that must be copied, a null that must keep its place, and
    // a reference that may be shared.
    Quillet::Ref<DataArray<Any>> array(DataArray<Any>::CreateEmpty());
    array->Append(object.GetPtr());
    array->Append(nullptr);
    array->Append(reference.GetPtr());

    Quillet::Ref<Any> copy(array->Clone());
    auto* cloned = CheckedCast<DataArray<Any>>(copy.GetPtr());
    // Stops the test here if the length is wrong, as the lines below index into the array.
    ASSERT_EQ(cloned->GetLength(), 3u);
    EXPECT_NE(cloned->GetAt(0), object.GetPtr());
    // Strict equality holds although the pointers differ, so the copy carries the nested child,
    // names and folder along.
    EXPECT_TRUE(AreEqualStrict(cloned->GetAt(0), object.GetPtr()));
    auto* sample = static_cast<Sample*>(cloned->GetAt(0));
    EXPECT_NE(sample->child.GetPtr(), object->child.GetPtr());  // deep
    EXPECT_NE(sample->names.GetPtr(), object->names.GetPtr());
    EXPECT_EQ(sample->folder.GetPtr(), object->folder.GetPtr());  // shared
    EXPECT_EQ(cloned->GetAt(1), nullptr);
    // The reference element is the same object in both arrays, just like the folder member inside
    // the sample.
    EXPECT_EQ(cloned->GetAt(2), reference.GetPtr());
    EXPECT_EQ(cloned->GetType(), array->GetType());

    // The copy keeps the array's class.
    Quillet::Ref<Any> samples(MakeArray(DataArray<Sample>::CreateEmpty(), object)->Clone());
    EXPECT_NE(CheckedCast<DataArray<Sample>>(samples.GetPtr()), nullptr);
}

TEST_F(ValuesTest, ConcurrentGetOrCreateArrayInstallsOneArray) {
    // A race may not show in a single run, so it is repeated with a new object whose array is
    // still null.
    for (int round = 0; round < 20; ++round) {
        Quillet::Ref<Sample> object = MakeSample("k");
        std::atomic<bool> go{false};
        std::vector<DataArray<Sample>*> seen(4);
        std::vector<std::thread> threads;
        // The vector never changes size while the threads run, and each thread writes only its own
        // slot. The slots are read after the joins, so they need no lock.
        for (size_t i = 0; i < seen.size(); ++i) {
            // The index is captured by value because the loop variable moves on while the thread
            // is still waiting.
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                seen[i] = GetOrCreateArray(object->children);
            });
        }
        // Releases all waiting threads at about the same moment, so that their calls overlap as
        // much as possible.
        go = true;
        for (auto& t : threads) t.join();
        for (auto* s : seen) ASSERT_EQ(s, object->children.GetPtr());
        // A count of 1 means that the member holds the sole reference: the call returns a plain
        // pointer without adding one, and a thread that lost the race left nothing behind on the
        // installed array.
        ASSERT_EQ(object->children->GetRefCount(), 1u);
    }
}

// --- Core data types -------------------------------------------------------

TEST_F(ValuesTest, CoreDataTypes) {
    // Null leaves the optional message unset; the key is the same in every message, so it never
    // causes a difference.
    auto message = [](const char* text) {
        Quillet::Ref<LocalizableMessage> m(new LocalizableMessage());
        m->key = "msg.key";
        if (text) m->message = std::string(text);
        return m;
    };
    Quillet::Ref<LocalizableMessage> withText = message("text"), without = message(nullptr);
    EXPECT_FALSE(AreEqualStrict(withText.GetPtr(), without.GetPtr()));
    // The message without text is the pattern here, so its unset member matches any text. The next
    // line swaps the two, and a set pattern does not match an unset value.
    EXPECT_TRUE(AreEqual(withText.GetPtr(), without.GetPtr(), 0, true));
    EXPECT_FALSE(AreEqual(without.GetPtr(), withText.GetPtr(), 0, true));
    PropertyDiffSet diffs;
    DiffValues(withText.GetPtr(), without.GetPtr(), "m", 0, diffs);
    EXPECT_EQ(diffs.changed, Strings{"m.message"});

    // A null argument array equals an empty one; isSet and getAddress read empty as unset.
    without->GetArg();
    EXPECT_TRUE(AreEqualStrict(message(nullptr).GetPtr(), without.GetPtr()));
    const DataObjectType* messageType = without->GetDataType();
    EXPECT_EQ(messageType->GetName(), "pravl.LocalizableMessage");
    DataProperty* arg = messageType->FindProperty("arg");
    EXPECT_FALSE(arg->IsSet(without.GetPtr()));
    EXPECT_EQ(arg->GetAddress(without.GetPtr()), nullptr);

    Quillet::Ref<DynamicProperty> p1(new DynamicProperty()), p2(new DynamicProperty());
    p1->name = p2->name = "summary.name";
    // The texts read the same but the boxes differ in class, and that alone makes the properties
    // unequal.
    p1->val = Boxed(std::string("1"));
    p2->val = Boxed(1);
    EXPECT_FALSE(AreEqualStrict(p1.GetPtr(), p2.GetPtr()));
    // The set still holds m.message from above and would mix it with the entry expected next.
    diffs = {};
    DiffValues(p1.GetPtr(), p2.GetPtr(), "d", 0, diffs);
    EXPECT_EQ(diffs.changed, Strings{"d.val"});

    Quillet::Ref<KeyAnyValue> k1(new KeyAnyValue()), k2(new KeyAnyValue());
    k1->key = k2->key = "vm";
    k1->value = MoRef::Create(Folder(), "vm-7");
    // Only this reference carries a server guid, and strict equality ignores it.
    k2->value = MoRef::CreateWithServerGuid(Folder(), "vm-7", "guid");
    EXPECT_TRUE(AreEqualStrict(k1.GetPtr(), k2.GetPtr()));  // the same object by id

    // The dynamic array's value must be an array of any values.
    Quillet::Ref<DynamicArray> dynamic(new DynamicArray());
    DataProperty* val = dynamic->GetDataType()->FindProperty("val");
    // An array of strings is still an array, but not one of Any elements, so the setter throws.
    // The checks after it make sure that the rejected value was not stored.
    Quillet::Ref<Any> wrong(MakeStrings({"x"}));
    EXPECT_THROW(val->SetObject(dynamic.GetPtr(), wrong.GetPtr()), Quillet::TypeMismatchException);
    EXPECT_EQ(dynamic->val, nullptr);
    EXPECT_FALSE(val->IsSet(dynamic.GetPtr()));
    // GetVal() supplies the array although val was null until now; the appended element is what
    // makes the property count as set.
    dynamic->GetVal()->Append(Boxed(1).GetPtr());
    EXPECT_TRUE(val->IsSet(dynamic.GetPtr()));
}

// --- Path text ------------------------------------------------------------

// A value nested far deeper than any stack could recurse is freed on a
// thread with a small stack.
TEST_F(ValuesTest, DeeplyNestedValuesAreFreedWithoutDeepRecursion) {
    // One million levels on the 256 KiB stack set below leave 262,144 / 1,000,000, about a quarter
    // of a byte per level, so a release that recursed once per level would certainly overflow.
    constexpr int kDepth = 1'000'000;
    Quillet::Ref<DynamicArray> root(new DynamicArray());
    // A plain pointer is enough, since each array is kept alive by its parent once appended and
    // root holds the whole chain.
    DynamicArray* last = root.GetPtr();
    for (int i = 0; i < kDepth; ++i) {
        Quillet::Ref<DynamicArray> next(new DynamicArray());
        last->GetVal()->Append(next.GetPtr());
        last = next.GetPtr();
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The thread is created with pthreads because std::thread offers no way to choose the stack
    // size.
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    // Captures nothing, so it converts to the plain function pointer that pthread_create() takes.
    auto run = [](void* argument) -> void* {
        // root holds the only reference to the outermost array, so the whole chain is destroyed
        // here, on the small stack, and not at the end of the test.
        static_cast<Quillet::Ref<DynamicArray>*>(argument)->Reset();
        return nullptr;
    };
    // If creation failed there would be no thread to join, so the test must stop here.
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &root), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    // Read only after the join, when the other thread no longer touches root.
    EXPECT_FALSE(root);
}

TEST_F(ValuesTest, PathTokenizerAndOrder) {
    struct Walk {
        const char* path;
        Strings elements;
    };
    // An element in brackets keeps its closing bracket: a[7].b is read at offsets 0, 2 and 5 as a,
    // 7] and b. Inside quotes neither a bracket nor an escaped quote ends the key, and two dots in
    // a row give an empty element.
    const Walk walks[] = {
        {"name", {"name"}},
        {"config.hardware.device", {"config", "hardware", "device"}},
        {"a[7].b", {"a", "7]", "b"}},
        {"a[\"k]\\\"x\"][2]", {"a", "\"k]\\\"x\"]", "2]"}},
        {"a..b", {"a", "", "b"}},
    };
    for (const Walk& w : walks) {
        Strings got;
        // Each step returns the offset where the next element starts, and kPathEnd once the last
        // one has been read.
        for (size_t p = 0; p != kPathEnd; p = PathNextElement(w.path, p)) {
            got.push_back(PathElementText(w.path, p));
        }
        EXPECT_EQ(got, w.elements) << w.path;
    }
    // The offset is where an element starts. In a["k"].b the quoted key starts at 2, and the
    // prefix runs on through its closing bracket; b starts at 7, so the result there is the whole
    // path.
    EXPECT_EQ(PathThrough("a[\"k\"].b", 2), "a[\"k\"]");
    EXPECT_EQ(PathThrough("a[\"k\"].b", 7), "a[\"k\"].b");
    EXPECT_EQ(PropertyPath::PrefixThrough("a.b.c", 2), "a.b");
    EXPECT_EQ(PropertyPath::NextElement("a.b", 0), 2u);
    EXPECT_EQ(PropertyPath::ElementAt("a.b", 2), "b");

    // Malformed paths name the whole path (the query fault is not registered
    // here, so the InvalidArgument fault carries it).
    for (const char* bad : {"a.", "a[", "a[1", "a[\"k\"x", "a[1]b", "a[\"k"}) {
        // The loop body is empty because the walk itself has to throw. Among the bad paths are a
        // trailing dot, brackets or quotes left open, and text that follows a closing bracket or
        // quote directly.
        EXPECT_EQ(InvalidPropertyOf([&] {
                      for (size_t p = 0; p != kPathEnd; p = PathNextElement(bad, p)) {
                      }
                  }),
                  bad);
    }

    struct Order {
        const char* a;
        const char* b;
        int sign;
    };
    // The rows agree with plain byte order: '.' (0x2E) sorts before '1' (0x31), 'A' (0x41), '['
    // (0x5B) and '_' (0x5F), upper case comes before lower case, and a path sorts after its own
    // prefix.
    const Order orders[] = {
        {"a.b", "a.b", 0},  {"a", "a.b", -1},   {"a.b", "aA", -1}, {"a.z", "a_", -1},
        {"a.b", "a[1]", -1}, {"B", "a", -1},    {"a1", "a.", 1},   {"", "a", -1},
    };
    for (const Order& o : orders) {
        const int32_t r = ComparePropertyPaths(o.a, o.b);
        // Reduces the result to -1, 0 or 1, since only its sign is part of what is tested.
        EXPECT_EQ((r > 0) - (r < 0), o.sign) << o.a << " vs " << o.b;
    }
    // Two separate boxes with the same path text are equal.
    Quillet::Ref<Any> p1(Box(PropertyPath("a.b"))), p2(Box(PropertyPath("a.b")));
    EXPECT_TRUE(AreEqualStrict(p1.GetPtr(), p2.GetPtr()));
}

// --- Property differences with a sub-path ----------------------------------

TEST_F(ValuesTest, PropertyDifferencesWithASubPath) {
    const DataObjectType* sample = AsDataObjectType(T("ostiktest.Sample"));
    const DataObjectType* holder = AsDataObjectType(T("ostiktest.Holder"));
    DataProperty* child = sample->FindProperty("child");
    DataProperty* children = sample->FindProperty("children");
    DataProperty* backups = holder->FindProperty("backups");
    DataProperty* count = sample->FindProperty("count");

    Strings added, removed, changed;
    // A null subPath means that none is given and passes a null pointer on, whereas "" is passed
    // as a real, empty sub-path and is rejected further down. The three lists are shared by all
    // calls in this test.
    auto diff = [&](const DataField& property, const Any* a, const Any* b, const char* subPath) {
        const std::string text = subPath ? subPath : "";
        DiffPropertyValues(property, a, b, added, removed, changed, subPath ? &text : nullptr);
    };

    // The same key with counts 1 and 2, so count is the one member that can be reported.
    Quillet::Ref<Sample> s1 = MakeSample("x", 1), s2 = MakeSample("x", 2);
    diff(*child, s1.GetPtr(), s1.GetPtr(), nullptr);
    EXPECT_TRUE(added.empty() && removed.empty() && changed.empty());

    Quillet::Ref<Any> emptyArray(DataArray<Sample>::CreateEmpty());
    // Null against an empty array counts as a change for this property, which is not optional. The
    // first row of the equality table treats the same pair as equal under the array flag.
    diff(*children, nullptr, emptyArray.GetPtr(), nullptr);
    EXPECT_EQ(changed, Strings{"children"});

    diff(*child, s1.GetPtr(), s2.GetPtr(), nullptr);
    // The entry for children from the previous call is gone, so a call replaces the contents of
    // the lists instead of adding to them.
    EXPECT_EQ(changed, Strings{"child.count"});
    // The sub-path takes the place of the property name as the start of the reported path; the
    // values compared are the same two samples.
    diff(*child, s1.GetPtr(), s2.GetPtr(), "child.child");
    EXPECT_EQ(changed, Strings{"child.child.count"});

    Quillet::Ref<Derived> derived(new Derived());
    Quillet::Ref<Leading> leading(new Leading());
    // Both classes derive from Sample and so fit the property, but their types differ, which makes
    // the whole child the change and not its members.
    diff(*child, derived.GetPtr(), leading.GetPtr(), nullptr);
    EXPECT_EQ(changed, Strings{"child"});

    Quillet::Ref<Any> ab(MakeStrings({"a", "b"})), bc(MakeStrings({"b", "c"}));
    // backups is an array of links, so it is compared as a set: b is common to both sides, a is
    // gone and c is new.
    diff(*backups, ab.GetPtr(), bc.GetPtr(), nullptr);
    EXPECT_EQ(removed, Strings{"backups[\"a\"]"});
    EXPECT_EQ(added, Strings{"backups[\"c\"]"});
    EXPECT_TRUE(changed.empty());

    struct Bad {
        const char* subPath;
        const char* invalidProperty;
    };
    // Each row fails at a different point: an empty sub-path, one that starts with another
    // property, an unknown member, and a key applied to an integer. The reported path ends at the
    // element that fails, so child.nothing.more yields child.nothing.
    const Bad bad[] = {
        {"", ""},
        {"children", "children"},
        {"child.nothing.more", "child.nothing"},
        {"child.count[\"k\"]", "child.count[\"k\"]"},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(InvalidPropertyOf([&] { diff(*child, s1.GetPtr(), s2.GetPtr(), b.subPath); }),
                  b.invalidProperty)
            << b.subPath;
        // The call for backups left entries in added and removed, so the first row also shows that
        // the lists are cleared even when the call throws.
        EXPECT_TRUE(added.empty() && removed.empty() && changed.empty()) << b.subPath;
    }

    // Values that do not fit the property leave the lists empty.
    Quillet::Ref<Any> one = Boxed(1), name = Boxed(std::string("x"));
    // The first value fits the integer property and the second does not; one misfit is enough to
    // reject the pair.
    EXPECT_THROW(diff(*count, one.GetPtr(), name.GetPtr(), nullptr),
                 Quillet::TypeMismatchException);
    EXPECT_THROW(diff(*child, s1.GetPtr(), one.GetPtr(), nullptr), Quillet::TypeMismatchException);
    EXPECT_TRUE(added.empty() && removed.empty() && changed.empty());
}

}  // namespace
