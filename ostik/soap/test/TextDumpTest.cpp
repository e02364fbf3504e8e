// The text dump: layout, options, masking and the limited print.

#include <gtest/gtest.h>

#include <string>

#include "ostik/soap/TextDump.h"
#include "ostik/soap/test/SoapTestModule.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/Format.h"
#include "quillet/system/Writer.h"

namespace {

using namespace Ostik;
using namespace SoapTest;

// Without options the print has several lines, names the types and leaves passwords known only by
// their name readable.
std::string Print(const Any* value, uint32_t options = 0) {
    std::string out;
    PrintToString(out, value, options);
    return out;
}

// The limit counts characters of the output, and the text is cut there even in the middle of a
// name.
std::string PrintLimited(const Any* value, size_t limit) {
    std::string out;
    Quillet::StackStringWriter writer(out);
    PrintWithLimit(&writer, value, limit);
    return out;
}

// Sets everything but note, which stays unset so that the layouts show how an unset optional
// member is printed.
Quillet::Ref<Item> MakeItem() {
    Quillet::Ref<Item> item(new Item());
    item->key = "k";
    item->value = 1;
    item->newer = "n";
    return item;
}

// Every line of one member, for assertions on a part of a dump.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A comma and a space follow each member except the last, in the single-line form as well. In the
// form with several lines this leaves a space before the line break.
TEST(TextDumpTest, LayoutByOption) {
    Quillet::Ref<Item> item = MakeItem();
    struct Case {
        uint32_t options;
        std::string text;
    } cases[] = {
        {0,
         "(soaptest.Item) {\n"
         "   key = \"k\", \n"
         "   value = 1, \n"
         "   newer = \"n\", \n"
         "   note = <unset>\n"
         "}"},
        {kPrintSingleLine,
         "(soaptest.Item) {key = \"k\", value = 1, newer = \"n\", note = <unset>}"},
        {kPrintNoTypeNames | kPrintSingleLine,
         "{key = \"k\", value = 1, newer = \"n\", note = <unset>}"},
        // The separators still count the members left out.
        {kPrintSkipUnsetOptional,
         "(soaptest.Item) {\n   key = \"k\", \n   value = 1, \n   newer = \"n\", \n}"},
        {kPrintHexIntegers | kPrintSingleLine,
         "(soaptest.Item) {key = \"k\", value = 0x1, newer = \"n\", note = <unset>}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Print(item.GetPtr(), c.options), c.text) << c.options;
}

TEST(TextDumpTest, ArraysAndNestedObjects) {
    Quillet::Ref<Holder> holder(new Holder());
    holder->names = new Array<std::string>({"a", "b"});
    // Empty on purpose, next to items, which is never assigned: the optional array prints as
    // <unset>, the required one as [].
    holder->ints = new Array<int>();
    holder->item = MakeItem();
    holder->refs = new DataArray<MoRef>(GetType<MoRef>());
    // A reference prints as its managed type and id within single quotes. The array header names
    // soaptest.Folder as well, although the array was made with the general reference type.
    holder->refs->Append(MoRef::Create(FolderType(), "f-1").GetPtr());
    const std::string text = Print(holder.GetPtr());
    EXPECT_TRUE(Has(text, "   names = (string) [\n      \"a\", \n      \"b\"\n   ], \n"))
        << text;
    // An empty array is an unset one, but a required one is announced.
    EXPECT_TRUE(Has(text, "   ints = <unset>, \n")) << text;
    EXPECT_TRUE(Has(text, "   items = (soaptest.Item) [], \n")) << text;
    EXPECT_TRUE(Has(text, "   item = (soaptest.Item) {\n      key = \"k\", \n")) << text;
    EXPECT_TRUE(
        Has(text, "   refs = (soaptest.Folder) [\n      'soaptest.Folder:f-1'\n   ], \n"))
        << text;
    EXPECT_TRUE(Has(text, "   child = (soaptest.Holder) null, \n")) << text;
    // An empty array printed on its own has no property that could be unset, so it shows its
    // element type and empty brackets.
    Quillet::Ref<Any> empty(new Array<int>());
    EXPECT_EQ(Print(empty.GetPtr()), "(int) []");
}

// Two kinds of masking: "secret" and "credentials" are hidden under both option sets, while
// adminPassword is hidden only when kPrintMaskByName asks for it.
TEST(TextDumpTest, SecretsAreMasked) {
    Quillet::Ref<Leafs> leafs(new Leafs());
    leafs->secret = "s3cr3t";
    leafs->adminPassword = "pw";
    leafs->name = "visible";
    Quillet::Ref<Holder> holder(new Holder());
    holder->leafs = leafs;
    holder->credentials = MakeItem();
    // This key is an ordinary member, not secret in itself. It must stay out of the text because
    // the whole object that holds it is masked.
    holder->credentials->key = "hidden-key";
    struct Case {
        uint32_t options;
        bool passwordShown;
    } cases[] = {{0, true}, {kPrintMaskByName, false}};
    for (const Case& c : cases) {
        const std::string text = Print(holder.GetPtr(), c.options);
        EXPECT_TRUE(Has(text, "secret = (not shown), ")) << text;
        EXPECT_FALSE(Has(text, "s3cr3t")) << text;
        EXPECT_EQ(Has(text, "\"pw\""), c.passwordShown) << text;
        EXPECT_EQ(Has(text, "adminPassword = (not shown), "), !c.passwordShown) << text;
        EXPECT_TRUE(Has(text, "name = \"visible\"")) << text;
        // A secret object is masked whole.
        EXPECT_TRUE(Has(text, "   credentials = (not shown), \n")) << text;
        EXPECT_FALSE(Has(text, "hidden-key")) << text;
    }
}

TEST(TextDumpTest, BinaryIsSixteenBytesALine) {
    Quillet::Ref<Leafs> leafs(new Leafs());
    // Twenty bytes make one full line of sixteen, in groups of four, and a second line of four. A
    // value of more than one line starts below its name, while the two bytes further down stay
    // beside it.
    for (unsigned char i = 0; i < 20; ++i) leafs->bin.push_back(i);
    EXPECT_TRUE(
        Has(Print(leafs.GetPtr()),
            "   bin = \n      00010203 04050607 08090a0b 0c0d0e0f\n      10111213, \n"));
    leafs->bin = {0xab, 0xcd};
    EXPECT_TRUE(Has(Print(leafs.GetPtr()), "   bin = abcd, \n"));
}

TEST(TextDumpTest, FaultEndsWithItsMessage) {
    Quillet::Ref<Broken> fault(new Broken());
    fault->detailText = "d";
    fault->msg = "m";
    const std::string text = Print(fault.GetPtr());
    // rfind with position 0 can match only at the start, so this checks how the text begins.
    EXPECT_EQ(text.rfind("(soaptest.Broken) {\n", 0), 0u) << text;
    // The message comes last, after the properties of the fault, and so has no separator behind
    // it.
    EXPECT_TRUE(Has(text, "   detailText = \"d\", \n   msg = \"m\"\n}")) << text;
}

TEST(TextDumpTest, LimitedPrintIsAPrefixOfTheFullPrint) {
    Quillet::Ref<Holder> holder(new Holder());
    holder->names = new Array<std::string>({"a", "b"});
    holder->item = MakeItem();
    holder->leafs = new Leafs();
    holder->leafs->adminPassword = "pw";
    // PrintWithLimit takes no options. The full text to compare with is printed with
    // kPrintMaskByName because the limited print masks by name of its own accord.
    const std::string full = Print(holder.GetPtr(), kPrintMaskByName);
    ASSERT_GT(full.size(), 100u);
    // Tries each cut from nothing to one past the end. At that last limit both sides give the
    // whole text, as substr stops at the end of the string.
    for (size_t limit = 0; limit <= full.size() + 1; ++limit) {
        // An assertion that ends the test, since one wrong cut would likely be followed by
        // hundreds more.
        ASSERT_EQ(PrintLimited(holder.GetPtr(), limit), full.substr(0, limit)) << limit;
    }
    EXPECT_EQ(PrintLimited(holder.GetPtr(), kNoPrintLimit), full);
    EXPECT_EQ(PrintLimited(nullptr, kNoPrintLimit), "(null)");
    // The text for null is cut like any other: three characters of "(null)".
    EXPECT_EQ(PrintLimited(nullptr, 3), "(nu");
}

TEST(TextDumpTest, FrameworkErrorDuringTheWalkIsReportedInTheText) {
    Quillet::Ref<Holder> holder(new Holder());
    holder->refs = new DataArray<MoRef>(GetType<MoRef>());
    // Append accepts the wrong type, so the mismatch comes to light only when the printer treats
    // the element as a reference. The error then ends up in the text and does not reach the
    // caller.
    holder->refs->Append(MakeItem().GetPtr());  // not a reference
    const std::string text = PrintLimited(holder.GetPtr(), kNoPrintLimit);
    EXPECT_TRUE(Has(text, "\nFormat Fault ")) << text;
    EXPECT_TRUE(Has(text, "Type Mismatch")) << text;
}

TEST(TextDumpTest, PrintedValueIsALogArgument) {
    Quillet::Ref<Item> item = MakeItem();
    // "(soaptest.Item)" has exactly 15 characters, so the cut falls right before the members. The
    // "v=" of the format does not count towards the limit.
    EXPECT_EQ(Quillet::FormatString("v=%1", PrintedValue(item.GetPtr(), 15)),
              "v=(soaptest.Item)");
}

}  // namespace
