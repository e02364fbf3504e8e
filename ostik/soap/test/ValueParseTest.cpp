// The typed and structured handlers, the serialized-object parser and the
// response parser, on documents written by hand.

#include <gtest/gtest.h>

#include <string>

#include "ostik/soap/TextDump.h"
#include "ostik/soap/parse/ObjectParser.h"
#include "ostik/soap/test/SoapTestUtil.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ExceptionLayers.h"
#include "quillet/system/Writer.h"

namespace {

using namespace Ostik;
using namespace Ostik::Soap::Parse;
using namespace SoapTest;

// Turns short XML texts into typed values and checks either the value's one-line dump or the start
// of the error text. Doc builds a root element that ReadSoap parses as a serialized object, and
// Envelope builds a SOAP message that ReadResponse parses as the result of a method. Both give
// back a Parsed record with a success flag, the value, the error and the missing properties.
// Larger groups of cases are rows of a local table run by one loop, so a new case is usually a new
// row. The reader failure test drives ObjectParser directly, because it needs its own reader.
std::string Text(const Any* value) {
    std::string out;
    PrintToString(out, value, kPrintSingleLine);
    return out;
}

// With position 0, rfind can match only at the very start, so a long error text is not searched.
// Expected errors are given as prefixes because the parser may append more context after the
// message, as the read error test shows.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Both strings go in unescaped, so the body may hold child elements and the attributes may choose
// the type. Doc("", "1") gives <obj xmlns="urn:soaptest" versionId="1.0" >1</obj>. Tests that need
// another namespace or no versionId write the root element by hand.
std::string Doc(const std::string& attributes, const std::string& body,
                const std::string& versionId = "1.0") {
    return "<obj xmlns=\"urn:soaptest\" versionId=\"" + versionId + "\" " + attributes +
           ">" + body + "</obj>";
}

// The rows pin down how each leaf type treats blanks, empty text and range. An int accepts " 42 ",
// while a long refuses " 1" and a double refuses "1.5 "; empty text is 0 for int and long. Limits
// are tested at the edge: -128 fits a signed char and 128 does not, and 32768 is one past the
// largest short. A string keeps its blanks. An unknown type or method name is still accepted and
// kept as written, where an unknown enum value is an error.
TEST(ValueParseTest, LeafConversions) {
    struct Case {
        const Type* type;
        std::string text;
        std::string value;  // the dump of the value, or the start of the error
        bool ok;
    } cases[] = {
        {GetType<bool>(), "TRUE", "true", true},
        {GetType<bool>(), "1", "true", true},
        {GetType<bool>(), "false", "false", true},
        {GetType<bool>(), " true", "\nCannot parse \" true\" as a bool value", false},
        {GetType<bool>(), "yes", "\nCannot parse \"yes\" as a bool value", false},
        {GetType<bool>(), "truest", "\nCannot parse \"truest\" as a bool value", false},
        {GetType<int>(), " 42 ", "42", true},
        {GetType<int>(), "", "0", true},
        {GetType<int>(), "42x", "\nCannot parse \"42x\" as an int value", false},
        {GetType<int>(), "2147483648", "\nCannot parse \"2147483648\" as an int value",
         false},
        {GetType<long>(), "-0", "0", true},
        {GetType<long>(), "+12", "12", true},
        {GetType<long>(), "", "0", true},
        {GetType<long>(), " 1", "\nCannot parse \" 1\" as a long value", false},
        {GetType<signed char>(), "-128", "-128", true},
        {GetType<signed char>(), "128", "\nCannot parse \"128\" as a byte value", false},
        {GetType<short>(), "32768", "\nCannot parse \"32768\" as a short value", false},
        {GetType<float>(), "1.5", "1.500000", true},
        {GetType<float>(), "abc", "\nCannot parse \"abc\" as a float value", false},
        {GetType<double>(), "-1.25e2", "-125.000000", true},
        {GetType<double>(), "INF", "inf", true},
        {GetType<double>(), "1e400", "\nCannot parse \"1e400\" as a double value", false},
        {GetType<double>(), "1.5 ", "\nCannot parse \"1.5 \" as a double value", false},
        {GetType<std::string>(), "  a b  ", "\"  a b  \"", true},
        {GetType<std::string>(), "", "\"\"", true},
        {GetType<Quillet::System::DateTime>(), "2024-05-06T07:08:09.5Z",
         "\"2024-05-06T07:08:09.5Z\"", true},
        {GetType<Quillet::System::DateTime>(), "yesterday",
         "\nCannot parse \"yesterday\" as a DateTime value", false},
        {GetType<std::vector<unsigned char>>(), "AQID", "010203", true},
        {GetType<std::vector<unsigned char>>(), "!!",
         "\nCannot parse \"!!\" as a Binary value", false},
        {ColorType(), "blue", "\"blue\"", true},
        {ColorType(), "purple", "\nError parsing string purple as enum type Color",
         false},
        {GetType<TypeName>(), "SubItem", "\"soaptest.SubItem\"", true},
        {GetType<TypeName>(), "Nope", "\"Nope\"", true},
        {GetType<MethodName>(), "GetItem", "\"soaptest.Folder.getItem\"", true},
        {GetType<MethodName>(), "Nope", "\"Nope\"", true},
    };
    for (const Case& c : cases) {
        // The root carries no xsi:type here, so the type passed in decides which conversion runs.
        const Parsed parsed = ReadSoap(Doc("", c.text), c.type);
        EXPECT_EQ(parsed.ok, c.ok)
            << c.type->GetName() << " '" << c.text << "': " << parsed.error;
        // The value column has two meanings: a full dump that must match exactly for accepted
        // text, and only a prefix for refused text.
        if (c.ok) {
            EXPECT_EQ(Text(parsed.value.GetPtr()), c.value) << c.text;
        } else {
            EXPECT_TRUE(StartsWith(parsed.error, c.value))
                << c.text << ": " << parsed.error;
        }
    }
}

// The three ints elements stand side by side without a wrapping element, so the parser has to
// gather them itself: 1, 2 and 3 end up in one array in document order.
TEST(ValueParseTest, ConsecutiveOccurrencesOfAnArrayFieldAreOneArray) {
    const Parsed parsed = ReadSoap(Doc("xsi:type=\"Holder\"",
                                       "<anything xsi:type=\"xsd:int\">0</anything>"
                                       "<ints>1</ints><ints>2</ints><ints>3</ints>"));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const auto* holder = CheckedCast<Holder>(parsed.value.GetPtr());
    // This must be an ASSERT, since the next line dereferences the array.
    ASSERT_TRUE(holder->ints);
    EXPECT_EQ(holder->ints->elements, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(holder->items);  // a required array that no element names is empty
}

// The values are chosen so that anything left over from an earlier item would show. The second
// item has an empty key, which would read "abc" if the first item's text survived. The third has
// an empty value and extra, which would read 2 and 3 instead of 0.
TEST(ValueParseTest, ObjectsOfAnArrayShareNoState) {
    const Parsed parsed = ReadSoap(
        Doc("xsi:type=\"Holder\"",
            "<anything xsi:type=\"xsd:int\">0</anything>"
            "<items "
            "xsi:type=\"SubItem\"><key>abc</key><value>1</value><extra>3</extra></items>"
            "<items><key/><value>2</value></items>"
            "<items xsi:type=\"SubItem\"><key>d</key><value/><extra/></items>"));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const auto* holder = CheckedCast<Holder>(parsed.value.GetPtr());
    // Stops the test before GetAt is called with an index the array might not have.
    ASSERT_EQ(holder->items->GetLength(), 3u);
    // The document uses version 1.0, so the absent newer does not fail the parse and appears as an
    // empty string, while the absent note is shown as unset.
    EXPECT_EQ(Text(holder->items->GetAt(0)),
              "(soaptest.SubItem) {key = \"abc\", value = 1, newer = \"\", note = "
              "<unset>, extra = 3}");
    // Without an xsi:type the item gets the array's declared element type, so the dump says Item
    // and has no extra, even though its neighbours are SubItem.
    EXPECT_EQ(Text(holder->items->GetAt(1)),
              "(soaptest.Item) {key = \"\", value = 2, newer = \"\", note = <unset>}");
    EXPECT_EQ(Text(holder->items->GetAt(2)),
              "(soaptest.SubItem) {key = \"d\", value = 0, newer = \"\", note = <unset>, "
              "extra = 0}");
}

TEST(ValueParseTest, ReferencesTakeTheirTypeAndServerGuid) {
    // The two default sets differ only in flag. The same guid is applied with flag set to 1 and
    // ignored in off, so a guid alone is not enough to turn the default on.
    ServerGuidDefaults defaults;
    defaults.flag = 1;
    defaults.guid = "G";
    ServerGuidDefaults off;
    off.guid = "G";
    // A serverGuid in the text wins over the default, giving X rather than G. An empty serverGuid
    // attribute counts as absent and takes the default G. With the default switched off or no
    // defaults passed, the guid stays empty.
    struct Case {
        std::string attributes;
        const ServerGuidDefaults* guids;
        std::string guid;
    } cases[] = {
        {"type=\"Folder\"", &defaults, "G"},
        {"type=\"Folder\" serverGuid=\"\"", &defaults, "G"},
        {"type=\"soaptest:Folder\" serverGuid=\"X\"", &defaults, "X"},
        {"type=\"Folder\"", &off, ""},
        {"type=\"Folder\"", nullptr, ""},
    };
    for (const Case& c : cases) {
        // No type and no version are passed, so both come from the root element: the type from
        // xsi:type, the version from versionId. The separate type attribute names the managed type
        // the reference points to.
        const Parsed parsed =
            ReadSoap(Doc("xsi:type=\"ManagedObjectReference\" " + c.attributes, "f-1"),
                     nullptr, nullptr, c.guids);
        ASSERT_TRUE(parsed.ok) << c.attributes << ": " << parsed.error;
        const auto* reference = CheckedCast<MoRef>(parsed.value.GetPtr());
        // The row with the prefixed name soaptest:Folder must resolve to the same type as plain
        // Folder.
        EXPECT_EQ(reference->GetManagedType(), FolderType());
        EXPECT_EQ(reference->GetId(), "f-1");
        EXPECT_EQ(reference->GetServerGuid(), c.guid) << c.attributes;
    }
    // Two different failures: Item is a known type but not a managed one, while Nope cannot be
    // resolved at all, and each has its own message.
    const struct {
        std::string type;
        std::string message;
    } refused[] = {
        {"Item",
         "\nAttribute \"type\" with value \"Item\" does not refer to a "
         "ManagedObjectType"},
        {"Nope", "\nError processing attribute \"type\" with value \"Nope\""},
    };
    for (const auto& r : refused) {
        const Parsed parsed = ReadSoap(
            Doc("xsi:type=\"ManagedObjectReference\" type=\"" + r.type + "\"", "f-1"));
        EXPECT_FALSE(parsed.ok);
        EXPECT_TRUE(StartsWith(parsed.error, r.message)) << parsed.error;
    }
}

TEST(ValueParseTest, StructuredRefusals) {
    // Placed first in the Holder documents below because elements must follow schema order;
    // without it a row could fail for a reason other than the one it tests.
    const std::string anything = "<anything xsi:type=\"xsd:int\">0</anything>";
    const std::string item = "<key>k</key><value>1</value>";
    // Properties are matched moving forward only: once names has been read, item can no longer
    // appear. A repeated single property gets its own message instead of the general one for
    // unexpected tags. dynamicType is accepted only ahead of the properties. An xsi:type may
    // narrow the declared type to a subtype but not replace it with an unrelated one. An unknown
    // type yields two messages in a row, the failed lookup followed by the complaint that it is
    // not a DataObject. A localized fault needs exactly one fault element.
    struct Case {
        const char* what;
        std::string document;
        std::string message;  // empty: accepted
    } cases[] = {
        {"out of schema order",
         Doc("xsi:type=\"Holder\"",
             anything + "<names>a</names><item>" + item + "</item>"),
         "\nUnexpected element tag \"item\" seen"},
        {"subtype",
         Doc("xsi:type=\"Holder\"",
             anything + "<item xsi:type=\"SubItem\">" + item + "<extra>1</extra></item>"),
         ""},
        {"unrelated type",
         Doc("xsi:type=\"Holder\"",
             anything + "<item xsi:type=\"Remote\"><label/></item>"),
         "\nSpecified dynamic type Remote is not a Item."},
        {"not a data type",
         Doc("xsi:type=\"Holder\"", anything + "<item xsi:type=\"Color\"/>"),
         "\nSpecified dynamic type Color is not a DataObject type."},
        {"unknown type",
         Doc("xsi:type=\"Holder\"", anything + "<item xsi:type=\"Nope\"/>"),
         "\nUnable to find specified dynamic type \"Nope\""
         "\nSpecified dynamic type Nope is not a DataObject type."},
        {"Any without a type", Doc("xsi:type=\"Holder\"", "<anything>5</anything>"),
         "\nUnable to determine type of Any"},
        {"leading dynamicType",
         Doc("xsi:type=\"Item\"", "<dynamicType>x</dynamicType>" + item), ""},
        {"later dynamicType",
         Doc("xsi:type=\"Item\"", item + "<dynamicType>x</dynamicType>"),
         "\nUnexpected element tag \"dynamicType\" seen"},
        {"repeated property", Doc("xsi:type=\"Item\"", "<key>a</key><key>b</key>"),
         "\nSingle property key provided multiple times"},
        {"required property", Doc("xsi:type=\"Item\"", "<value>1</value>"),
         "\nRequired property key is missing from data object of type Item"},
        {"past the last property", Doc("xsi:type=\"DynamicData\"", "<label/>"),
         "Tag label seen with no more properties expected."},
        {"after the last property", Doc("xsi:type=\"Remote\"", "<label/><other/>"),
         "\nUnexpected element tag \"other\" seen"},
        {"two faults",
         Doc("xsi:type=\"LocalizedMethodFault\"",
             "<fault xsi:type=\"Broken\"><detailText/></fault><fault "
             "xsi:type=\"Broken\"/>"),
         "\nmultiple <fault> tags seen"},
        {"message without fault",
         Doc("xsi:type=\"LocalizedMethodFault\"",
             "<localizedMessage>m</localizedMessage>"),
         "\nrequired <fault> tag not seen"},
        {"value with children", Doc("xsi:type=\"xsd:int\"", "<x/>"),
         "\nUnexpected element tag \"x\" seen"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = ReadSoap(c.document);
        // The empty message has to be tested before the comparison, because every text starts with
        // an empty prefix and StartsWith could not tell acceptance from refusal.
        if (c.message.empty()) {
            EXPECT_TRUE(parsed.ok) << c.what << ": " << parsed.error;
        } else {
            EXPECT_FALSE(parsed.ok) << c.what;
            EXPECT_TRUE(StartsWith(parsed.error, c.message))
                << c.what << ": " << parsed.error;
        }
    }
}

// The element type comes from ArrayOfString alone. The child's tag name plays no part, so x is
// read as a string just like the element called string.
TEST(ValueParseTest, AnyArrayReadsEachChildAsAnItem) {
    const Parsed parsed =
        ReadSoap(Doc("xsi:type=\"ArrayOfString\"", "<string>a</string><x>b</x>"));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(Text(parsed.value.GetPtr()), "(string) [\"a\", \"b\"]");
}

// The parsed value is the inner Broken fault itself, not a wrapper around it. The localizedMessage
// that follows the fault element is stored in the fault's msg.
TEST(ValueParseTest, LocalizedFaultTakesItsMessage) {
    const Parsed parsed =
        ReadSoap(Doc("xsi:type=\"LocalizedMethodFault\"",
                     "<fault xsi:type=\"Broken\"><detailText>d</detailText></fault>"
                     "<localizedMessage>it broke</localizedMessage>"));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const auto* fault = CheckedCast<Broken>(parsed.value.GetPtr());
    EXPECT_EQ(fault->detailText, "d");
    EXPECT_EQ(fault->msg, "it broke");
}

// The same body is parsed under two versions. Under 1.0 the absent newer is tolerated and recorded
// in the missing list; under 2.0 it is a required property and the parse fails.
TEST(ValueParseTest, RequiredPropertiesTheVersionLacksAreListedAsMissing) {
    const std::string body = "<key>k</key><value>1</value>";
    const Parsed old = ReadSoap(Doc("xsi:type=\"Item\"", body, "1.0"));
    ASSERT_TRUE(old.ok) << old.error;
    // The count is asserted before element 0 is used, and it also shows that the optional note is
    // not listed.
    ASSERT_EQ(old.missing.size(), 1u);
    EXPECT_EQ(old.missing[0].field->GetName(), "newer");
    // The entry refers to the very object that was returned, so a caller can tell which object
    // lacks the field.
    EXPECT_EQ(old.missing[0].object.GetPtr(), old.value.GetPtr());

    const Parsed current = ReadSoap(Doc("xsi:type=\"Item\"", body, "2.0"));
    EXPECT_FALSE(current.ok);
    EXPECT_TRUE(
        StartsWith(current.error,
                   "\nRequired property newer is missing from data object of type Item"))
        << current.error;

    // Every missing property of the element is reported.
    const Parsed empty = ReadSoap(Doc("xsi:type=\"Item\"", "", "2.0"));
    EXPECT_FALSE(empty.ok);
    // The three messages share one error string, so each is searched for anywhere in it rather
    // than at the start; their order is not tested.
    for (const char* name : {"key", "value", "newer"}) {
        EXPECT_NE(
            empty.error.find(std::string("\nRequired property ") + name + " is missing"),
            std::string::npos)
            << empty.error;
    }
}

TEST(ValueParseTest, VersionOfTheText) {
    struct Case {
        const char* what;
        std::string document;
        const Version* given;
        const Version* found;  // null: refused with the message
        std::string message;
    } cases[] = {
        {"version identifier", Doc("xsi:type=\"xsd:int\"", "1", "1.0"), nullptr,
         Version1(), ""},
        {"namespace default",
         "<obj xmlns=\"urn:soaptest\" xsi:type=\"Item\"><key/><value>1</value>"
         "<newer/></obj>",
         nullptr, Version2(), ""},
        {"unknown identifier", Doc("xsi:type=\"xsd:int\"", "1", "9.9"), nullptr, nullptr,
         "\nCannot find version for urn:soaptest/9.9"},
        {"not a urn", "<obj xmlns=\"http://x\" xsi:type=\"xsd:int\">1</obj>", nullptr,
         nullptr, "\nnamespace \"http://x\" for Version is expected to start with urn:"},
        {"given version", "<obj xmlns=\"http://x\" xsi:type=\"xsd:int\">1</obj>",
         Version1(), Version1(), ""},
    };
    for (const Case& c : cases) {
        const Parsed parsed = ReadSoap(c.document, nullptr, c.given);
        // A null found marks a row whose parse must fail.
        if (!c.found) {
            EXPECT_FALSE(parsed.ok) << c.what;
            EXPECT_TRUE(StartsWith(parsed.error, c.message))
                << c.what << ": " << parsed.error;
        } else {
            EXPECT_TRUE(parsed.ok) << c.what << ": " << parsed.error;
        }
    }
}

// Malformed XML leaves ReadSoap as an exception, unlike well-formed text with unsuitable content,
// which comes back with ok false and an error text.
TEST(ValueParseTest, SyntaxErrorOfASerializedObjectIsThrown) {
    try {
        ReadSoap("<obj xmlns=\"urn:soaptest\" xsi:type=\"Item\">\n<key>");
        FAIL() << "no exception";
    } catch (const Quillet::Xml::XMLParseException& e) {
        EXPECT_EQ(e.GetLine(), 2u);
        EXPECT_STRNE(e.what(), "");
    }
}

// Delivers the start of a document on the first read and throws on the second, so the failure
// arrives while the obj element is still open and its text is incomplete.
class FailingReader : public Quillet::Reader, public Quillet::ObjectImpl {
  public:
    int32_t Read(char* buffer, int32_t length) override {
        if (_sent) throw Quillet::IOException("boom");
        // Set before the data is returned, so that the next call takes the throwing path.
        _sent = true;
        const std::string part = "<obj xmlns=\"urn:soaptest\">abc";
        std::copy(part.begin(), part.end(), buffer);
        // The return value tells the parser how many characters were delivered, since no
        // terminator is written.
        return static_cast<int32_t>(part.size());
    }
    void Close() override {}

  private:
    bool _sent = false;
};

TEST(ValueParseTest, ReadErrorUnwindsTheOpenElements) {
    Quillet::Ref<FailingReader> reader(new FailingReader());
    ObjectParser parser;
    Quillet::Ref<Any> result;
    std::string error;
    // The reader's IOException must not escape: ParseObject reports it by returning false and
    // filling error. The requested type is string, so the text abc read before the failure is
    // itself acceptable content.
    EXPECT_FALSE(parser.ParseObject(reader.GetPtr(), GetType<std::string>(), nullptr,
                                    result, error, nullptr));
    EXPECT_TRUE(
        StartsWith(error, "\nUnexpected exception reading serialized object: boom\n"))
        << error;
    // The context naming the requested type comes somewhere after the exception's own message, so
    // it is searched for instead of compared as a prefix.
    EXPECT_NE(error.find("while parsing serialized object of type string"),
              std::string::npos)
        << error;
}

TEST(ValueParseTest, DeepFailedDocumentIsReleasedWithoutRecursion) {
    constexpr int kDepth = 100000;
    std::string text =
        "<obj xmlns=\"urn:soaptest\" versionId=\"1.0\" xsi:type=\"Holder\">";
    // Each turn opens a child and never closes it, so the nesting grows by one level per turn. The
    // anything element comes before child each time, to keep every Holder in schema order up to
    // that point.
    for (int i = 0; i < kDepth; ++i)
        text += "<anything xsi:type=\"xsd:int\">1</anything><child>";
    // The unknown element at the deepest level would give a different error, so the expected depth
    // message also shows that parsing stopped before reaching it.
    text += "<anything xsi:type=\"xsd:int\">1</anything><nonsense/>";
    Parsed parsed;
    // The result is declared outside the lambda and captured by reference, so it can be checked
    // after the call returns.
    OnSmallStack([&] { parsed = ReadSoap(text); });
    EXPECT_FALSE(parsed.ok);
    // Refused where the nesting passes the parse limit, long before the end.
    EXPECT_TRUE(StartsWith(parsed.error, "XML element depth exceeds configured maximum 512"))
        << parsed.error.substr(0, 200);
}

// --- Responses ----------------------------------------------------------------

std::string Envelope(const std::string& body, const std::string& header = "") {
    // The xsi and xsd prefixes are declared on the envelope, so a body may use xsi:type without
    // declaring them. The header goes ahead of the body, and the default empty string leaves no
    // trace of one.
    return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">" +
           header + "<soapenv:Body>" + body + "</soapenv:Body></soapenv:Envelope>";
}

// The version is passed in as Version1 because the envelope carries no versionId. That is why an
// Item without newer is accepted in the response table.
Parsed ReadResponse(const ManagedMethod* method, const std::string& text) {
    Parsed parsed;
    Quillet::Ref<Quillet::StringReader> reader;
    Quillet::CreateStringReader(text, reader);
    ResponseParser parser;
    parsed.ok = parser.ParseResponse(reader.GetPtr(), method, Version1(), parsed.value,
                                     parsed.error, nullptr);
    // The list belongs to the parser that did the work, so it is read after ParseResponse and from
    // the same object.
    parsed.missing = parser.GetMissingProperties();
    return parsed;
}

TEST(ValueParseTest, ResponseTable) {
    const std::string item = "<returnval><key>k</key><value>1</value></returnval>";
    // The method decides both the response tag that is expected and how returnval is read. getItem
    // expects GetItemResponse, and create, which returns a task, expects Create_TaskResponse. With
    // no returnval, a required result is an error, an optional one is null and an array is empty.
    // Repeated returnval elements form an array for listNames but are refused where a single value
    // is declared.
    struct Case {
        const char* what;
        const ManagedMethod* method;
        std::string text;
        std::string value;  // the dump, or the start of the error
        bool ok;
    } cases[] = {
        {"result", FolderMethod("getItem"),
         Envelope("<GetItemResponse>" + item + "</GetItemResponse>"),
         "(soaptest.Item) {key = \"k\", value = 1, newer = \"\", note = <unset>}", true},
        {"missing result", FolderMethod("getItem"), Envelope("<GetItemResponse/>"),
         "\nThe return value was empty but a non-optional soaptest.Item was expected.",
         false},
        {"optional result", FolderMethod("findItem"), Envelope("<FindItemResponse/>"), "",
         true},
        {"void", FolderMethod("noop"), Envelope("<NoopResponse/>"), "", true},
        {"value of a void method", FolderMethod("noop"),
         Envelope("<NoopResponse><returnval>1</returnval></NoopResponse>"),
         "\nA return value was seen for a non-task method with a void result", false},
        {"array", FolderMethod("listNames"),
         Envelope("<ListNamesResponse><returnval>a</returnval><returnval>b</returnval>"
                  "<returnval>c</returnval></ListNamesResponse>"),
         "(string) [\"a\", \"b\", \"c\"]", true},
        {"empty array", FolderMethod("listNames"), Envelope("<ListNamesResponse/>"),
         "(string) []", true},
        {"two values for one", FolderMethod("getItem"),
         Envelope("<GetItemResponse>" + item + item + "</GetItemResponse>"),
         "\nArray result returned - expected one value of type soaptest.Item", false},
        {"task", FolderMethod("create"),
         Envelope("<Create_TaskResponse><returnval type=\"Task\">task-1</returnval>"
                  "</Create_TaskResponse>"),
         "'soaptest.Task:task-1'", true},
        {"property read", FolderNameGetter(),
         Envelope("<FetchResponse><returnval "
                  "xsi:type=\"xsd:string\">n</returnval></FetchResponse>"),
         "\"n\"", true},
        {"header", FolderMethod("noop"), Envelope("<NoopResponse/>", "<soapenv:Header/>"),
         "\nUnexpected element tag \"soapenv:Header\" seen", false},
        {"other response", FolderMethod("noop"), Envelope("<GetItemResponse/>"),
         "\nUnexpected element tag \"GetItemResponse\" seen", false},
        {"no response", FolderMethod("noop"), Envelope(""),
         "\nExpected tag NoopResponse not found", false},
        {"not an envelope", FolderMethod("noop"), "<Envelope/>",
         "\nUnexpected element tag \"Envelope\" seen", false},
    };
    for (const Case& c : cases) {
        const Parsed parsed = ReadResponse(c.method, c.text);
        EXPECT_EQ(parsed.ok, c.ok) << c.what << ": " << parsed.error;
        if (c.ok) {
            // A void or absent optional result leaves the value null, and the check keeps Text
            // from being called on it. An expected "" therefore means no value at all; an empty
            // string value would be dumped with its quotes.
            EXPECT_EQ(parsed.value ? Text(parsed.value.GetPtr()) : "", c.value) << c.what;
        } else {
            EXPECT_TRUE(StartsWith(parsed.error, c.value))
                << c.what << ": " << parsed.error;
        }
    }
}

}  // namespace
