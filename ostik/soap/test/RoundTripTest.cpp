// Written, read back and compared: a holder of every kind in every writing
// mode, floating-point values at their extremes, deep nesting, and a sample
// of every registered data type.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "ostik/soap/FloatText.h"
#include "ostik/soap/SoapSerializer.h"
#include "ostik/soap/TextDump.h"
#include "ostik/soap/test/SampleBuilder.h"
#include "ostik/soap/test/SoapTestUtil.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "quillet/system/DateTime.h"

namespace {

using namespace Ostik;
using namespace SoapTest;

std::string Dump(const Any* value) {
    std::string out;
    PrintToString(out, value, 0);
    return out;
}

// With second unset, newer and note stay unset, because a value the written version does not know
// could not come back and the comparison would fail. MakeItem("a", true) gives newer the text
// "newer-a".
Quillet::Ref<Item> MakeItem(const std::string& key, bool second) {
    Quillet::Ref<Item> item(new Item());
    item->key = key;
    item->value = -5;
    if (second) {
        item->newer = "newer-" + key;
        item->note = std::string("note");
    }
    return item;
}

// A holder with every property set; only what the version knows.
Quillet::Ref<Holder> MakeRichHolder(const Version* version, bool guids) {
    // Anything but version 1 and its internal version counts as second here, the single-namespace
    // version included.
    const bool second =
        version != Version1() && version != Version1()->GetInternalVersion();
    Quillet::Ref<Holder> holder(new Holder());
    Quillet::Ref<Remote> remote(new Remote());
    remote->label = "remote & <label>";
    holder->anything = remote.GetPtr();
    // The item property also takes a plain Item, as the child holder below shows. A SubItem here
    // makes the round trip depend on the text naming the derived type.
    Quillet::Ref<SubItem> sub(new SubItem());
    sub->key = "sub";
    sub->extra = 9;
    if (second) sub->newer = "n";
    holder->item = sub.GetPtr();
    holder->items = new DataArray<Item>(ItemType());
    holder->items->Append(MakeItem("a", second).GetPtr());
    if (second) {
        Quillet::Ref<NewItem> fresh(new NewItem());
        fresh->key = "new";
        fresh->newer = "x";
        fresh->fresh = "f";
        holder->items->Append(fresh.GetPtr());
    }
    // An empty string, outer spaces, a line break and two-byte UTF-8 characters: trimming,
    // whitespace normalization or a wrong encoding would each change one of these.
    holder->names =
        new Array<std::string>({"", " spaced ", "line\nbreak", "\xc3\xa9t\xc3\xa9"});
    holder->colors = new EnumArray(*AsEnumType(ColorType()));
    holder->colors->elements = {1, 2, 0};
    holder->ints = new Array<int>(
        {0, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()});
    // Each value tests a different loss: 0.1 has no exact binary form, -0.0 can lose its sign,
    // 1e-310 is subnormal, max can overflow if rounded up, and infinity has no digits at all.
    holder->doubles =
        new Array<double>({0.1, -0.0, 1e-310, std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::infinity()});
    holder->refs = new DataArray<MoRef>(GetType<MoRef>());
    holder->refs->Append(MoRef::Create(FolderType(), "r-1").GetPtr());
    // The caller asks for a server GUID only where it is expected to survive. This is element 1 of
    // refs, the one the mode test looks at by index.
    holder->refs->Append(
        guids ? MoRef::CreateWithServerGuid(FolderType(), "r-2", "guid-2").GetPtr()
              : MoRef::Create(FolderType(), "r-2").GetPtr());
    holder->folder = MoRef::Create(FolderType(), "folder & 1").GetPtr();
    holder->anyRef = MoRef::Create(TaskType(), "task-1").GetPtr();
    holder->anys = DataArray<Any>::CreateEmpty();
    holder->anys->Append(Box(3));
    holder->anys->Append(Box(std::string("text")));
    holder->anys->Append(MakeItem("in-any", second).GetPtr());
    holder->anys->Append(MoRef::Create(FolderType(), "any-ref").GetPtr());
    holder->anys->Append(AsEnumType(ColorType())->CreateValue("blue").GetPtr());
    Quillet::Ref<Broken> broken(new Broken());
    broken->detailText = "detail";
    broken->msg = "message <1>";
    holder->fault = broken.GetPtr();
    holder->faults = DataArray<MethodFault>::CreateEmpty();
    holder->faults->Append(broken.GetPtr());
    Quillet::Ref<MethodFault> plain(new MethodFault());
    plain->msg = "plain";
    holder->faults->Append(plain.GetPtr());
    holder->child = new Holder();
    holder->child->anything = new Array<std::string>({"nested", "array"});
    holder->child->item = MakeItem("child", second);
    Quillet::Ref<Leafs> leafs(new Leafs());
    leafs->flag = true;
    // Set to zero and not left unset, like optCount and optColor below: a writer that skipped zero
    // values would turn them into missing ones.
    leafs->optFlag = 0;
    // The ends of the ranges: -128 is the lowest signed 8-bit value, and 32767 below is the
    // highest signed 16-bit one.
    leafs->small = -128;
    leafs->shortNum = 32767;
    leafs->count = -42;
    leafs->optCount = 0;
    leafs->big = std::numeric_limits<int64_t>::min();
    // Below the smallest normal float, about 1.18e-38, so this is a subnormal with reduced
    // precision.
    leafs->ratio = 1e-40f;
    leafs->precise = 2.0 / 3.0;
    leafs->name = "tab\there";
    leafs->secret = "s";
    leafs->adminPassword = "pw";
    leafs->uri = "http://example.com/?a=1&b=2";
    leafs->bin = {0, 255, 128, 7};
    leafs->tname = "soaptest.SubItem";
    leafs->mname = "soaptest.Folder.getItem";
    leafs->path = "items[\"a\"].value";
    // Carries both an offset and microseconds: 07:08:09.123456 at +02:00 is the instant
    // 05:08:09.123456 UTC.
    leafs->when = Quillet::System::DateTime::Parse("2024-05-06T07:08:09.123456+02:00");
    leafs->optWhen = Quillet::System::DateTime(0, false);
    leafs->color = 2;
    leafs->optColor = 0;
    // The link texts match keys set above: "a" belongs to the first element of items, and "sub",
    // used in itemLinks, to the item property.
    leafs->link = "a";
    holder->leafs = leafs;
    holder->remote = remote.GetPtr();
    holder->uris = new Array<Uri>({Uri("urn:a"), Uri("http://b/")});
    holder->itemLinks = new Array<std::string>({"a", "sub"});
    holder->credentials = MakeItem("secret-item", second);
    return holder;
}

// One way of writing: the version, the option bits handed to WriteSoap, and a name that appears
// only in failure messages.
struct Mode {
    const char* name;
    const Version* version;
    uint32_t options;
};

TEST(RoundTripTest, HolderOfEveryKindInEveryMode) {
    const Mode modes[] = {
        {"1.0", Version1(), Soap::kWrapFaults},
        {"2.0", Version2(), Soap::kWrapFaults},
        {"2.0 unwrapped", Version2(), 0},
        {"2.0 pretty", Version2(), Soap::kWrapFaults | Soap::kPretty | Soap::kComments},
        {"single namespace", SingleVersion(), Soap::kWrapFaults},
        {"internal", Version1()->GetInternalVersion(), Soap::kWrapFaults},
    };
    for (const Mode& mode : modes) {
        const bool internal = mode.version->IsInternal();
        // The holder is built for the version it is written in, and only the internal version gets
        // a server GUID. The GUID expectation below relies on the same flag.
        Quillet::Ref<Holder> holder = MakeRichHolder(mode.version, internal);
        const std::string text = WriteSoap(holder.GetPtr(), mode.version, mode.options);
        // The version comes from the text itself.
        const Parsed parsed = ReadSoap(text);
        ASSERT_TRUE(parsed.ok) << mode.name << ": " << parsed.error << "\n" << text;
        EXPECT_TRUE(AreEqualStrict(holder.GetPtr(), parsed.value.GetPtr()))
            << mode.name << "\n"
            << Dump(holder.GetPtr()) << "\n"
            << Dump(parsed.value.GetPtr());
        // Equality of references does not look at the server GUID.
        const auto* back = CheckedCast<Holder>(parsed.value.GetPtr());
        EXPECT_EQ(back->refs->Get(1)->GetServerGuid(), internal ? "guid-2" : "")
            << mode.name;
        EXPECT_EQ(CheckedCast<MoRef>(back->anyRef.GetPtr())->GetManagedType(),
                  TaskType());
    }
}

// An element of an anyType[] that is itself an array keeps its own wrapper
// and reads back as one element, not as its items spliced into the outer array.
TEST(RoundTripTest, ArraysInsideAnyTypeArraysReadBackAsOneElement) {
    // Builds an anyType list from a brace list. Its result can itself be an element, which the
    // last case uses to put one such list inside another.
    auto anys = [](std::vector<Quillet::Ref<Any>> elements) {
        Quillet::Ref<DataArray<Any>> array = DataArray<Any>::CreateEmpty();
        for (const auto& element : elements) array->Append(element.GetPtr());
        return array;
    };
    Quillet::Ref<DataArray<MoRef>> refs(new DataArray<MoRef>(GetType<MoRef>()));
    refs->Append(MoRef::Create(FolderType(), "in-array").GetPtr());
    // If arrays were spliced, {1, 2} and {3} would come back as three numbers instead of two
    // arrays, and the empty array would vanish, leaving one element where there were two. The
    // other cases put an array between scalars, a typed reference list beside an object, and a
    // list inside a list.
    const Quillet::Ref<DataArray<Any>> cases[] = {
        anys({Box(std::string("s")), new Array<std::string>({"x", "y"}), Box(3)}),
        anys({new Array<int>({1, 2}), new Array<int>({3})}),
        anys({new Array<std::string>(), Box(std::string("after empty"))}),
        anys({refs.GetPtr(), MakeItem("item", true).GetPtr()}),
        anys({anys({Box(1), new Array<std::string>({"deep"})}).GetPtr()}),
    };
    // Version 1 is left out: one case holds an item made with second set, whose extra properties
    // are meant for later versions.
    const Mode modes[] = {
        {"2.0", Version2(), Soap::kWrapFaults},
        {"2.0 pretty", Version2(), Soap::kWrapFaults | Soap::kPretty | Soap::kComments},
        {"single namespace", SingleVersion(), Soap::kWrapFaults},
    };
    for (const Mode& mode : modes) {
        for (const auto& array : cases) {
            // As a property declared anyType[] and as the root value.
            Quillet::Ref<Holder> holder(new Holder());
            holder->anything = Box(std::string("a"));
            holder->anys = array;
            const Quillet::Ref<Any> values[] = {Quillet::Ref<Any>(holder.GetPtr()),
                                                Quillet::Ref<Any>(array.GetPtr())};
            for (const auto& value : values) {
                const std::string text = WriteSoap(value.GetPtr(), mode.version, mode.options);
                const Parsed parsed = ReadSoap(text);
                ASSERT_TRUE(parsed.ok) << mode.name << ": " << parsed.error << "\n" << text;
                EXPECT_TRUE(AreEqualStrict(value.GetPtr(), parsed.value.GetPtr()))
                    << mode.name << "\n"
                    << text << "\n"
                    << Dump(parsed.value.GetPtr());
            }
        }
    }
}

// A root value has no property around it to declare its type, and ReadSoap gets nothing but the
// text, so kind and type have to be recovered from there. The integers and floating-point numbers
// come in several widths, which the strict comparison is there to check.
TEST(RoundTripTest, RootValuesOfEveryKind) {
    std::vector<Quillet::Ref<Any>> values = {
        Box(true),
        Box(static_cast<signed char>(-1)),
        Box(static_cast<short>(12)),
        Box(7),
        Box(-8L),
        Box(0.3f),
        Box(0.3),
        Box(std::string("<root> & 'text'")),
        Box(Quillet::System::DateTime(1700000000000001LL, false)),
        Box(Uri("urn:u")),
        Box(std::vector<unsigned char>{1, 2, 3, 4, 5}),
        AsEnumType(ColorType())->CreateValue("green"),
        MoRef::Create(FolderType(), "root-ref").GetPtr(),
        new Array<int>({1, 2}),
        new Array<std::string>({"x"}),
        MakeItem("root", true).GetPtr(),
        new Broken(),
    };
    for (const auto& value : values) {
        const std::string text =
            Soap::SerializeToXmlString(value.GetPtr(), 4096, Version2());
        const Parsed parsed = ReadSoap(text);
        ASSERT_TRUE(parsed.ok) << parsed.error << "\n" << text;
        EXPECT_TRUE(AreEqualStrict(value.GetPtr(), parsed.value.GetPtr())) << text;
    }
}

TEST(RoundTripTest, FloatingPointValuesReadBackExactly) {
    // The fixed seed gives the same sequence on each run, so a failing value can be reproduced.
    std::mt19937_64 random(24);
    // Among these, 5e-324 is the smallest subnormal double and 2.2250738585072014e-308 the
    // smallest normal one. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the
    // literal itself already rounds to 9007199254740992.
    std::vector<double> doubles = {
        0.1,
        1.0 / 3,
        1e-7,
        123456789.125,
        5e-324,
        2.2250738585072014e-308,
        std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::max(),
        1e22,
        9007199254740993.0,
    };
    for (int i = 0; i < 2000; ++i) {
        // Random bit patterns spread the values over the whole exponent range, where a uniform
        // distribution would crowd near its upper end. Patterns with all exponent bits set, about
        // one in 2048, are infinities or NaNs and are dropped.
        uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value)) doubles.push_back(value);
    }
    char buffer[Soap::kFloatTextSize];
    for (double value : doubles) {
        double back = 0;
        const std::string text(buffer, Soap::FormatDouble(value, buffer));
        ASSERT_TRUE(Soap::ParseDoubleText(text, back)) << text;
        // The bytes are compared and not the numbers, because == would accept 0.0 for -0.0.
        ASSERT_EQ(std::memcmp(&value, &back, sizeof value), 0) << text;
    }
    for (int i = 0; i < 2000; ++i) {
        // The low 32 bits of a draw serve as a float pattern. About one in 256 is not finite and
        // is skipped.
        uint32_t bits = static_cast<uint32_t>(random());
        float value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        float back = 0;
        const std::string text(buffer, Soap::FormatFloat(value, buffer));
        ASSERT_TRUE(Soap::ParseFloatText(text, back)) << text;
        ASSERT_EQ(std::memcmp(&value, &back, sizeof value), 0) << text;
    }
    // The forms other writers use are read too.
    for (const char* text : {"+1.5", "1.", ".5", "1E3", "-inf", "NaN", "1e-07"}) {
        double value;
        // Only acceptance is checked for these forms; the resulting value is not compared.
        EXPECT_TRUE(Soap::ParseDoubleText(text, value)) << text;
    }
    for (const char* text : {"", "+", "+-1", "0x10", "1e", " 1", "1,5"}) {
        double value;
        // The parser has to be stricter than strtod, which would read "0x10" as 16, skip the space
        // in " 1" and stop after the 1 in "1e" and "1,5".
        EXPECT_FALSE(Soap::ParseDoubleText(text, value)) << text;
    }
}

// A chain of holders: the root, then one "child" element per level, each
// with its "anything" leaf.
Quillet::Ref<Holder> HolderChain(int depth) {
    Quillet::Ref<Holder> root(new Holder());
    Holder* last = root.GetPtr();
    // The depth counts holders, the root included: a depth of 3 gives the root and two children,
    // with the leaves 1, 2 and -1. The loop keeps the construction itself off the stack.
    for (int i = 1; i < depth; ++i) {
        last->anything = Box(i);
        last->child = new Holder();
        last = last->child.GetPtr();
    }
    last->anything = Box(-1);
    return root;
}

// Released from the bottom up, so that the test does not recurse.
void ReleaseChain(Quillet::Ref<Any>& value) {
    // The vector takes its own reference to each holder before any link is cut. Without it,
    // dropping the first child would release the whole rest of the chain recursively.
    std::vector<Quillet::Ref<Holder>> chain;
    for (Holder* h = CheckedCast<Holder>(value.GetPtr()); h; h = h->child.GetPtr())
        chain.emplace_back(h);
    // After this loop no holder owns another, so when the vector goes away they are freed one at a
    // time.
    for (auto& h : chain) h->child = nullptr;
    value = nullptr;
}

TEST(RoundTripTest, DeepNestingIsWrittenAndReadUpToTheParseLimit) {
    // The deepest chain the reader takes: its leaf sits at the limit.
    constexpr int kReadable = Soap::Parse::kMaxParseDepth - 1;
    // Declared outside the lambdas so that the outcome is still there for the checks that follow
    // each small-stack run.
    Parsed parsed;
    OnSmallStack([&] {
        // The leaf adds one level below the last holder. With a limit of 4, for instance, three
        // holders and the leaf make exactly four nested elements.
        Quillet::Ref<Holder> root = HolderChain(kReadable);
        parsed = ReadSoap(WriteSoap(root.GetPtr(), Version1()));
        // The depth is counted with a loop, so the check adds no recursion of its own on the small
        // stack.
        int depth = 0;
        for (const Holder* h = CheckedCast<Holder>(parsed.value.GetPtr()); h;
             h = h->child.GetPtr()) {
            ++depth;
        }
        EXPECT_EQ(depth, kReadable);
        // Values within the limit are released the ordinary way, even here.
        parsed.value = nullptr;
    });
    ASSERT_TRUE(parsed.ok) << parsed.error.substr(0, 300);

    // Deeper text is written, but refused by the reader with a clear error
    // instead of a value whose release would exhaust a pool thread's stack.
    constexpr int kDeep = 10000;
    OnSmallStack([&] {
        Quillet::Ref<Any> root(HolderChain(kDeep).GetPtr());
        const std::string text = WriteSoap(root.GetPtr(), Version1());
        // The text is complete by now, so the chain can go before reading starts. At this depth it
        // must go through ReleaseChain, since an ordinary release would nest one call per holder.
        ReleaseChain(root);
        parsed = ReadSoap(text);
        // Should the reader ever return a value here, it is taken apart by the loop, so the test
        // fails at the expectations below and does not run out of stack.
        ReleaseChain(parsed.value);
    });
    EXPECT_FALSE(parsed.ok);
    // The message spells out 512, while the depth in the first half follows kMaxParseDepth. A
    // change of the limit has to be made in this text as well.
    EXPECT_NE(parsed.error.find("XML element depth exceeds configured maximum 512"),
              std::string::npos)
        << parsed.error.substr(0, 300);
}

TEST(RoundTripTest, SampleOfEveryRegisteredDataType) {
    // Counted so that the test cannot pass merely because the registry or the builder produced few
    // or no samples; the lower bound is checked after the loop.
    size_t built = 0;
    std::vector<std::string> unbuildable;
    for (const DataObjectType* type : AllDataTypes()) {
        const Version* version = SampleVersion(type);
        SampleBuilder builder(version);
        Quillet::Ref<Any> sample = builder.MakeObject(type);
        if (!sample) {
            // Not a failure yet: the names are collected and judged after the loop, where only
            // types outside the framework and test modules, and the abstract root, may lack an
            // instance.
            unbuildable.push_back(type->GetName());
            continue;
        }
        ++built;
        const std::string text =
            Soap::SerializeToXmlString(sample.GetPtr(), 4096, version);
        // Unlike the other tests, this one hands the reader the expected type and version along
        // with the text.
        const Parsed parsed = ReadSoap(text, type, version);
        ASSERT_TRUE(parsed.ok) << type->GetName() << ": " << parsed.error << "\n" << text;
        // Only required properties that the version does not know are left to complete.
        for (const auto& missing : parsed.missing) {
            EXPECT_FALSE(missing.field->IsVisibleIn(version))
                << type->GetName() << "." << missing.field->GetName();
        }
        EXPECT_TRUE(AreEqualStrict(sample.GetPtr(), parsed.value.GetPtr()))
            << type->GetName() << "\n"
            << text << "\n"
            << Dump(parsed.value.GetPtr());
    }
    // Every type of the framework (but its abstract root) and of the test
    // modules has instances.
    EXPECT_GE(built, 30u);
    for (const std::string& name : unbuildable) {
        // rfind with position 0 can match only at the start, so it returns 0 exactly when the name
        // begins with the prefix. "soaptest.Item" would give 0 and fail, while a name from another
        // module gives npos and passes.
        EXPECT_NE(name.rfind("soaptest.", 0), 0u) << name;
        if (name != "pravl.DataObject") {
            EXPECT_NE(name.rfind("pravl.", 0), 0u) << name;
        }
    }
    // The counts go into the test report as properties; the printed lines below also name the
    // types without instances, so that a drop in coverage shows in the console output.
    RecordProperty("built", static_cast<int>(built));
    RecordProperty("withoutInstances", static_cast<int>(unbuildable.size()));
    std::printf("sample round trips: %zu types, %zu without instances\n", built,
                unbuildable.size());
    for (const std::string& name : unbuildable)
        std::printf("  without instances: %s\n", name.c_str());
}

}  // namespace
