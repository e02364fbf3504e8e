// The deserializer driver over the element-tree reader: values written by
// the SOAP writer and read back from a parsed tree, the reader's cursor and
// type rules, malformed input, deep nesting, and the serialized-object entry.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ostik/soap/Deserializer.h"
#include "ostik/soap/SoapDeserializationVisitor.h"
#include "ostik/soap/SoapSerializer.h"
#include "ostik/soap/TextDump.h"
#include "ostik/soap/test/SampleBuilder.h"
#include "ostik/soap/test/SoapTestUtil.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/Exception.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"

namespace {

using namespace Ostik;
using namespace SoapTest;
using Quillet::Ref;

// Used in failure messages only, to show what was read.
std::string Dump(const Any* value) {
    std::string out;
    PrintToString(out, value, 0);
    return out;
}

// The parser feeds the handler, which builds the tree. Both are released on return; the document
// is handed over and stays usable without them.
Ref<Quillet::Xml::Document> ParseTree(const std::string& text) {
    Ref<Quillet::Xml::XMLHandler> handler;
    Quillet::Xml::CreateDocHandler(handler);
    Ref<Quillet::Xml::XMLParser> parser;
    Quillet::Xml::CreateXMLParser(handler.GetPtr(), parser);
    Ref<Quillet::Xml::Document> document;
    parser->Parse(text, document);
    return document;
}

// The entries of "missing" refer to objects inside "value", so the two are kept together.
struct TreeRead {
    Ref<Any> value;
    MissingPropertyList missing;
};

// Reads the text's root element; a null version is found from the root.
TreeRead ReadTree(const std::string& text, const Type* expected = nullptr,
                  const Version* version = nullptr, bool localized = true,
                  const ServerGuidDefaults* guids = &GetServerGuidDefaults()) {
    // The document lives until the read is over and is gone when the caller gets the value. What
    // is read therefore must not depend on the tree.
    Ref<Quillet::Xml::Document> document = ParseTree(text);
    TreeRead read;
    // With "localized" set, a fault is expected in its wrapper with the message; cleared, the root
    // is read as a plain data object.
    Soap::DeserializeElement(version, document->GetRootElement(), expected, localized,
                             read.value, &read.missing, guids);
    return read;
}

// Builds a root with just the default namespace and a version. The xsi and xsd prefixes used in
// the attributes are not declared, and the reader recognises them all the same.
std::string Doc(const std::string& attributes, const std::string& body,
                const std::string& versionId = "2.0") {
    return "<obj xmlns=\"urn:soaptest\" versionId=\"" + versionId + "\" " + attributes +
           ">" + body + "</obj>";
}

// A complete Item of version 2.0 without its optional note. The elements stand in property order,
// which the reader insists on.
const char kItemBody[] = "<key>k</key><value>1</value><newer>n</newer>";

// Whether a required array the version knows holds no element anywhere in
// the value: such an array is written as nothing and read back as empty.
bool HasEmptyRequiredArray(const Any* root, const Version* version) {
    // Values still to be looked at. An explicit list is used in place of recursion, so the depth
    // of the value costs no stack.
    std::vector<const Any*> pending{root};
    while (!pending.empty()) {
        const Any* value = pending.back();
        pending.pop_back();
        if (const auto* array = dynamic_cast<const DataArrayBase*>(value)) {
            // A null element may go in: the casts above and below give null for it and it is
            // dropped.
            for (const auto& element : array->elements)
                pending.push_back(element.GetPtr());
            continue;
        }
        const auto* object = dynamic_cast<const DataObject*>(value);
        // Plain values, references and arrays of plain values end here, as they have no properties
        // to follow.
        if (!object) continue;
        // GetAddress wants an object that can be changed. It is used here to look only; nothing is
        // written through it.
        auto* mutableObject = const_cast<DataObject*>(object);
        for (const DataProperty* property : object->GetDataType()->GetPropertyList()) {
            if (!property->IsVisibleIn(version)) continue;
            const TypeKind kind = property->GetType()->GetKind();
            // This check must come before the cast below. Only for these four kinds is the address
            // treated as that of a value object; a number or a string must not be taken for one.
            if (kind != TypeKind::Array && kind != TypeKind::DataObject &&
                kind != TypeKind::Fault && kind != TypeKind::Any) {
                continue;
            }
            const Any* held =
                static_cast<const Any*>(property->GetAddress(mutableObject));
            if (kind == TypeKind::Array && !property->IsOptional()) {
                const auto* collection = dynamic_cast<const Collection*>(held);
                // A required array counts as empty when it is null and also when it exists with no
                // elements, since both are written as nothing.
                if (!collection || collection->GetLength() == 0) return true;
            }
            // Null ends the path here, so an unset child adds no work.
            if (held) pending.push_back(held);
        }
    }
    return false;
}

// Builds a sample of each registered type, writes it, reads it back and compares. The same version
// is used in both directions, so a difference is due to the writer or the reader and not to a
// property one side does not know.
TEST(TreeReaderTest, SampleOfEveryRegisteredDataType) {
    size_t built = 0;
    size_t withEmptyArray = 0;
    for (const DataObjectType* type : AllDataTypes()) {
        const Version* version = SampleVersion(type);
        SampleBuilder builder(version);
        Ref<Any> sample = builder.MakeObject(type);
        // A type for which the builder gives no sample is skipped and not counted as built.
        if (!sample) continue;
        ++built;
        const std::string text =
            Soap::SerializeToXmlString(sample.GetPtr(), 4096, version);
        TreeRead read;
        if (HasEmptyRequiredArray(sample.GetPtr(), version)) ++withEmptyArray;
        // Caught per type, so that one type that cannot be read is reported with its text and the
        // others are still tried.
        try {
            read = ReadTree(text, type, version);
        } catch (const Quillet::Exception& e) {
            ADD_FAILURE() << type->GetName() << ": " << e.what() << "\n" << text;
            continue;
        }
        for (const auto& missing : read.missing) {
            // The list of missing properties may name only what the version does not know. A
            // visible property in it would mean that the writer left something out or the reader
            // passed over it.
            EXPECT_FALSE(missing.property->IsVisibleIn(version))
                << type->GetName() << "." << missing.property->GetName();
        }
        EXPECT_TRUE(AreEqualStrict(sample.GetPtr(), read.value.GetPtr()))
            << type->GetName() << "\n"
            << text << "\n"
            << Dump(read.value.GetPtr());
    }
    // Without a lower limit the test would pass even if no type were registered.
    EXPECT_GE(built, 30u);
    // The division drops the remainder: with 30 types built, at most 2 may have an empty required
    // array. This keeps samples with little content from becoming the rule.
    EXPECT_LT(withEmptyArray, built / 10);
    std::printf(
        "tree reader sample round trips: %zu types, %zu with an empty required array\n",
        built, withEmptyArray);
}

TEST(TreeReaderTest, RootValuesAndFormsOfEveryKind) {
    Ref<Broken> broken(new Broken());
    // The message holds markup, so it also has to survive escaping and the wrapper around the
    // fault.
    broken->msg = "broken <1>";
    broken->detailText = "d";
    Ref<Holder> holder(new Holder());
    holder->items = new DataArray<Item>(ItemType());
    Ref<Item> item(new Item());
    item->key = "i";
    item->newer = "n";
    holder->items->Append(item.GetPtr());
    // An array under anyType, which has to be recognised by the type named on its element.
    holder->anything = new Array<std::string>({"nested", "array"});
    holder->anys = DataArray<Any>::CreateEmpty();
    holder->anys->Append(Box(3));
    // The elements of anys differ in kind, a number, a reference and an enum value, so each has to
    // carry its own type to be read back.
    holder->anys->Append(MoRef::Create(FolderType(), "any-ref").GetPtr());
    holder->anys->Append(AsEnumType(ColorType())->CreateValue("blue").GetPtr());
    holder->faults = DataArray<MethodFault>::CreateEmpty();
    holder->faults->Append(broken.GetPtr());
    // The same fault is used as an array element, as a property and further down as a root, which
    // covers the three places where a wrapper is read.
    holder->fault = broken.GetPtr();
    holder->colors = new EnumArray(*AsEnumType(ColorType()));
    holder->colors->elements = {2, 0};
    holder->refs = new DataArray<MoRef>(GetType<MoRef>());
    holder->refs->Append(MoRef::Create(FolderType(), "r-1").GetPtr());
    // A type of another namespace. It is written with a prefix in most modes and without one in
    // the single-namespace mode, and must read back the same from both.
    holder->remote = new Remote();
    const std::vector<Ref<Any>> values = {
        Box(true),
        Box(static_cast<signed char>(-1)),
        Box(std::string("<root> & 'text'")),
        Box(Uri("urn:u")),
        Box(std::vector<unsigned char>{1, 2, 3}),
        AsEnumType(ColorType())->CreateValue("green"),
        MoRef::Create(FolderType(), "root-ref").GetPtr(),
        new Array<int>({1, 2}),
        new Array<std::string>({"x"}),
        broken.GetPtr(),
        holder.GetPtr(),
    };
    // Every writing mode of a version that knows all of it: the root carries
    // its own type and version, nothing is expected.
    struct Mode {
        // The mode's name is there to tell the failures apart, as the same values go through every
        // mode.
        const char* name;
        const Version* version;
        uint32_t options;
    } modes[] = {
        {"2.0", Version2(), Soap::kWrapFaults},
        {"pretty", Version2(), Soap::kWrapFaults | Soap::kPretty | Soap::kComments},
        {"single namespace", SingleVersion(), Soap::kWrapFaults},
        {"internal", Version2()->GetInternalVersion(), Soap::kWrapFaults},
    };
    for (const Mode& mode : modes) {
        for (const auto& value : values) {
            const std::string text =
                WriteSoap(value.GetPtr(), mode.version, mode.options);
            // Neither a type nor a version is passed, so both must be found on the root element.
            TreeRead read = ReadTree(text);
            EXPECT_TRUE(AreEqualStrict(value.GetPtr(), read.value.GetPtr()))
                << mode.name << "\n"
                << text << "\n"
                << Dump(read.value.GetPtr());
        }
    }
    // A root fault written unwrapped reads as a data object of its type.
    const std::string unwrapped = WriteSoap(broken.GetPtr(), Version2(), 0);
    // An unwrapped root fault carries no versionId, so the version has to be given here. The
    // expected type is just the base of the faults; Broken comes from the xsi:type of the root.
    TreeRead read = ReadTree(unwrapped, GetType<MethodFault>(), Version2(), false);
    const auto* back = CheckedCast<Broken>(read.value.GetPtr());
    ASSERT_NE(back, nullptr) << unwrapped;
    // Only the property is compared. The message is not part of unwrapped text and cannot come
    // back.
    EXPECT_EQ(back->detailText, "d");
}

TEST(TreeReaderTest, CursorAndTypeRules) {
    // Missing optional properties read as unset; a typed array's siblings are counted.
    TreeRead item = ReadTree(Doc("", kItemBody), ItemType());
    const auto* read = CheckedCast<Item>(item.value.GetPtr());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->key, "k");
    // note is absent from the text, and being optional it is no error. It stays unset, which is
    // not the same as being empty.
    EXPECT_FALSE(read->note.IsSet());

    // The elements in the ArrayOfString wrapper have no xsi:type of their own, so the array type
    // decides how they are read. The items and names have no wrapper: the reader takes
    // neighbouring elements of the same name as one array.
    TreeRead holder =
        ReadTree(Doc("",
                     "<anything xsi:type=\"ArrayOfString\"><string>x</string>"
                     "<string>y</string></anything><items>" +
                         std::string(kItemBody) + "</items><items>" + kItemBody +
                         "</items><items>" + kItemBody +
                         "</items><names>a</names><names>b</names>"),
                 HolderType());
    const auto* h = CheckedCast<Holder>(holder.value.GetPtr());
    ASSERT_NE(h, nullptr);
    // Three neighbouring <items> elements make one array of three, and the <names> after them
    // begin the next.
    EXPECT_EQ(h->items->GetLength(), 3u);
    EXPECT_EQ(h->names->elements, (std::vector<std::string>{"a", "b"}));
    const auto* wrapped = CheckedCast<Array<std::string>>(h->anything.GetPtr());
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->elements.size(), 2u);

    // An empty wrapper of an any property is an empty array; no typed array
    // element at all leaves the property unset.
    TreeRead empty =
        ReadTree(Doc("", "<anything xsi:type=\"ArrayOfInt\"></anything><items>" +
                             std::string(kItemBody) + "</items>"),
                 HolderType());
    const auto* e = CheckedCast<Holder>(empty.value.GetPtr());
    // The wrapper has no content, yet its type is enough to make an array of the right kind with
    // no elements.
    ASSERT_NE(CheckedCast<Array<int>>(e->anything.GetPtr()), nullptr);
    EXPECT_EQ(CheckedCast<Array<int>>(e->anything.GetPtr())->elements.size(), 0u);
    // names is optional, so without an element it stays null and is not turned into an empty
    // array.
    EXPECT_EQ(e->names, nullptr);

    // Booleans.
    for (const char* text : {"1", "TRUE", "true"}) {
        TreeRead b = ReadTree(Doc("xsi:type=\"xsd:boolean\"", text));
        EXPECT_EQ(CheckedCast<Primitive<bool>>(b.value.GetPtr())->value, true) << text;
    }

    // A reference without serverGuid takes the caller's.
    ServerGuidDefaults guids;
    guids.flag = 1;
    guids.guid = "caller-guid";
    TreeRead reference =
        ReadTree(Doc("xsi:type=\"ManagedObjectReference\" type=\"Folder\"", "f-1"),
                 nullptr, nullptr, true, &guids);
    const auto* moref = CheckedCast<MoRef>(reference.value.GetPtr());
    ASSERT_NE(moref, nullptr);
    EXPECT_EQ(moref->GetServerGuid(), "caller-guid");
    // The type attribute "Folder" is a wire name and is resolved to the managed type itself.
    EXPECT_EQ(moref->GetManagedType(), FolderType());
    TreeRead own = ReadTree(Doc("xsi:type=\"ManagedObjectReference\" type=\"Folder\" "
                                "serverGuid=\"own\"",
                                "f-1"),
                            nullptr, nullptr, true, &guids);
    // A guid in the text takes precedence over the caller's default.
    EXPECT_EQ(CheckedCast<MoRef>(own.value.GetPtr())->GetServerGuid(), "own");

    // A known namespace without versionId selects its default version, 2.0,
    // which knows NewItem.
    TreeRead fresh = ReadTree("<obj xmlns=\"urn:soaptest\" xsi:type=\"NewItem\">" +
                                  std::string(kItemBody) + "<fresh>f</fresh></obj>",
                              ItemType());
    // Item was expected, but the xsi:type names a subtype of it, and the object is made as that
    // subtype.
    EXPECT_NE(CheckedCast<NewItem>(fresh.value.GetPtr()), nullptr);

    // Wire names of types and methods read as framework names; unknown ones as sent.
    TreeRead tname =
        ReadTree(Doc("xsi:type=\"xsd:string\"", "SubItem"), GetType<TypeName>());
    EXPECT_EQ(CheckedCast<Primitive<TypeName>>(tname.value.GetPtr())->value,
              "soaptest.SubItem");
    // No xsi:type at all: the expected type alone decides. A name that cannot be resolved is kept
    // as sent and raises no error.
    TreeRead mname = ReadTree(Doc("", "no.such"), GetType<MethodName>());
    EXPECT_EQ(CheckedCast<Primitive<MethodName>>(mname.value.GetPtr())->value, "no.such");
}

TEST(TreeReaderTest, PropertiesUnknownToTheVersionAreNeverRead) {
    // Written in 2.0, read as 1.0: "newer" is not read though present, and
    // is reported once per object, in property order.
    Ref<Holder> holder(new Holder());
    holder->anything = Box(1);
    holder->items = new DataArray<Item>(ItemType());
    for (const char* key : {"a", "b"}) {
        Ref<Item> item(new Item());
        item->key = key;
        // Both newer and note are in the text, and version 1.0 knows neither. Only newer is
        // reported, since note is optional and may simply stay unset.
        item->newer = "present";
        item->note = std::string("note");
        holder->items->Append(item.GetPtr());
    }
    const TreeRead read =
        ReadTree(WriteSoap(holder.GetPtr(), Version2()), HolderType(), Version1());
    const auto* back = CheckedCast<Holder>(read.value.GetPtr());
    // One entry per item and none for the note. The reader goes on after such a gap instead of
    // failing, and leaves it to the caller to fill it.
    ASSERT_EQ(read.missing.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read.missing[i].property->GetName(), "newer");
        // The entry points to the very object in the result, not to a copy, so that a filter can
        // complete it in place.
        EXPECT_EQ(read.missing[i].object.GetPtr(), back->items->GetAt(i));
        // The text held "present", but a property unknown to the version is left at its default.
        EXPECT_EQ(back->items->Get(i)->newer, "");
        EXPECT_FALSE(back->items->Get(i)->note.IsSet());
    }
}

TEST(TreeReaderTest, MalformedInputGivesClearErrors) {
    struct Case {
        const char* name;
        std::string text;
        const Type* expected;
        // A std::function because the checks are lambdas of different types, and some of them hold
        // a message.
        std::function<bool(const std::exception&)> check;
        // Compared with what() where it is not empty. The text "no error" is special: the case
        // must then read without an exception and give null.
        std::string message;
    };
    // The argument is a typed null pointer that serves only to pass the exception type; it is
    // never followed. The check returned accepts that type and the types derived from it.
    auto isA = [](auto* tag) {
        using E = std::remove_pointer_t<decltype(tag)>;
        return
            [](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; };
    };
    auto request = [](const std::string& message) {
        // The message is copied into the check, because the parameter is a reference and may be
        // gone when the check runs.
        return [message](const std::exception& e) {
            auto* fault = dynamic_cast<const Fault::InvalidRequest::Exception*>(&e);
            return fault && fault->GetFault()->msg == message;
        };
    };
    // Valid items to follow the element under test, so that the case fails for its own reason and
    // not for something further on.
    const std::string items = "<items>" + std::string(kItemBody) + "</items>";
    // Plain values fail by their text: 300 does not fit a signed byte, which ends at 127. With
    // objects the order counts: properties are looked for in turn, so <value> before <key> fails
    // with soaptest.Item.key just as if the key were absent. An xsi:type must name the declared
    // type or a subtype, which Remote is not for an Item.
    const Case cases[] = {
        {"unknown xsi:type", Doc("xsi:type=\"NoSuchType\"", ""), nullptr,
         isA((Quillet::NotFoundException*)nullptr), "Object not found"},
        {"bool", Doc("", "yes"), GetType<bool>(),
         isA((Quillet::TypeMismatchException*)nullptr), "yes"},
        {"int", Doc("", "12x"), GetType<int>(),
         isA((Quillet::NumberFormatException*)nullptr), ""},
        {"byte range", Doc("", "300"), GetType<signed char>(),
         isA((Quillet::NumberFormatException*)nullptr), ""},
        {"double", Doc("", "1,5"), GetType<double>(),
         isA((Quillet::NumberFormatException*)nullptr), "1,5"},
        {"date", Doc("", "yesterday"), GetType<Quillet::System::DateTime>(),
         isA((Quillet::Exception*)nullptr), ""},
        {"base64", Doc("", "@@@"), GetType<std::vector<unsigned char>>(),
         isA((Quillet::InvalidArgumentException*)nullptr), "obj"},
        {"reference without type", Doc("", "f"), GetType<MoRef>(), request("type"), ""},
        {"reference of a data type", Doc("type=\"Item\"", "f"), GetType<MoRef>(),
         request("type"), ""},
        {"required property missing", Doc("", "<value>1</value>"), ItemType(),
         isA((Quillet::InvalidArgumentException*)nullptr), "soaptest.Item.key"},
        {"property in the wrong order", Doc("", "<value>1</value><key>k</key>"),
         ItemType(), isA((Quillet::InvalidArgumentException*)nullptr),
         "soaptest.Item.key"},
        {"any value without a type", Doc("", "<anything>1</anything>" + items),
         HolderType(), isA((Quillet::InvalidArgumentException*)nullptr), "anything"},
        {"unknown enum name", Doc("xsi:type=\"Color\"", "purple"), nullptr,
         isA((Quillet::InvalidArgumentException*)nullptr), ""},
        {"no version", "<obj>1</obj>", GetType<int>(),
         isA((Quillet::InvalidArgumentException*)nullptr),
         "Expected version attribute; not found"},
        {"version not urn", "<obj xmlns=\"soaptest\" versionId=\"2.0\">1</obj>",
         GetType<int>(), isA((Quillet::InvalidArgumentException*)nullptr),
         "soaptest/2.0"},
        {"unknown version", "<obj xmlns=\"urn:soaptest\" versionId=\"9\">1</obj>",
         GetType<int>(), isA((Quillet::InvalidArgumentException*)nullptr),
         "urn:soaptest/9"},
        {"object of an unrelated type",
         Doc("",
             "<anything xsi:type=\"xsd:int\">1</anything><item xsi:type=\"Remote\">"
             "<label>l</label></item>" +
                 items),
         HolderType(), isA((Quillet::TypeMismatchException*)nullptr),
         "Specified dynamic type Remote is not a Item."},
        {"array element of an unrelated type",
         Doc("",
             "<anything xsi:type=\"xsd:int\">1</anything><items xsi:type=\"Remote\">"
             "<label>l</label></items>"),
         HolderType(), isA((Quillet::TypeMismatchException*)nullptr),
         "Specified dynamic type Remote is not a Item."},
        {"root array element of an unrelated type",
         Doc("xsi:type=\"Remote\"", "<label/>"), ItemType()->GetArrayType(),
         isA((Quillet::TypeMismatchException*)nullptr),
         "Specified dynamic type Remote is not a Item."},
        {"fault of a data type",
         Doc("", "<anything xsi:type=\"xsd:int\">1</anything>" + items +
                     "<fault><fault xsi:type=\"Item\"/><localizedMessage/></fault>"),
         HolderType(), isA((Quillet::TypeMismatchException*)nullptr),
         "Specified dynamic type Item is not a MethodFault."},
        {"array of arrays", Doc("", "1"), GetType<int>()->GetArrayType()->GetArrayType(),
         [](const std::exception& e) {
             // An array of arrays has no form on the wire. The check looks at the reason inside
             // the fault, so the message of the case is left empty.
             auto* fault = dynamic_cast<const Fault::SystemError::Exception*>(&e);
             return fault && fault->GetFault()->reason == "internal error";
         },
         ""},
        {"fault element without type",
         Doc("xsi:type=\"LocalizedMethodFault\"",
             "<fault><detailText>d</detailText></fault><localizedMessage>m</"
             "localizedMessage>"),
         nullptr, [](const std::exception&) { return false; }, "no error"},
    };
    for (const Case& c : cases) {
        try {
            TreeRead read = ReadTree(c.text, c.expected);
            // Such a case has succeeded once the null is confirmed. Without the continue it would
            // be reported as a missing error just below.
            if (c.message == "no error") {
                EXPECT_EQ(read.value, nullptr) << c.name;
                continue;
            }
            ADD_FAILURE() << c.name << ": no error, read " << Dump(read.value.GetPtr());
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.check(e)) << c.name << ": " << e.what();
            // For faults what() is not compared; their own check has already looked at the
            // content.
            if (!c.message.empty() && !dynamic_cast<const MethodFault::Exception*>(&e)) {
                EXPECT_EQ(std::string(e.what()), c.message) << c.name;
            }
        }
    }
}

// A fault held where anyType is declared, also as an element of an anyType
// array, names its wrapper type, so that both readers read it back.
TEST(TreeReaderTest, FaultInAnAnyTypeArrayReadsBack) {
    Ref<DynamicArray> holder(new DynamicArray());
    Ref<Fault::SystemError> fault(new Fault::SystemError());
    fault->reason = "disk";
    fault->msg = "failed";
    // A plain value comes first, so the fault is read as one element among others and the reader
    // must be in the right place after it.
    holder->GetVal()->Append(Box(7));
    holder->GetVal()->Append(fault.GetPtr());
    const Version* version = SampleVersion(holder->GetType());
    const std::string text = Soap::SerializeToXmlString(holder.GetPtr(), 4096, version);
    TreeRead tree = ReadTree(text, holder->GetType(), version);
    EXPECT_TRUE(AreEqualStrict(holder.GetPtr(), tree.value.GetPtr()))
        << text << "\n" << Dump(tree.value.GetPtr());
    // The other reader gets the same text. It tells of a failure through ok and error, so these
    // are checked before the value is used.
    Parsed parsed = ReadSoap(text, holder->GetType(), version);
    ASSERT_TRUE(parsed.ok) << parsed.error << "\n" << text;
    EXPECT_TRUE(AreEqualStrict(holder.GetPtr(), parsed.value.GetPtr()))
        << text << "\n" << Dump(parsed.value.GetPtr());
}

// An empty array is written as no element at all, so an absent required
// array reads as an empty one rather than as an error.
TEST(TreeReaderTest, AbsentRequiredArrayReadsAsEmpty) {
    TreeRead read = ReadTree(Doc("", "<anything xsi:type=\"xsd:int\">1</anything>"),
                             HolderType());
    const Holder* holder = CheckedCast<Holder>(read.value.GetPtr());
    ASSERT_NE(holder, nullptr);
    // Null and an array without elements are both accepted, since both stand for an empty required
    // array.
    EXPECT_TRUE(!holder->items || holder->items->GetLength() == 0);
}

// Reads a chain of 4000 nested objects on a small stack, which works only if the reader keeps
// track of its open objects outside the call stack. Writing and parsing are not part of this and
// run on the normal stack.
TEST(TreeReaderTest, DeepNestingNeedsNoDeepStack) {
    constexpr int kDepth = 4000;
    Ref<Item> item(new Item());
    item->key = "k";
    item->newer = "n";
    Ref<Holder> root(new Holder());
    // A plain pointer that walks down the chain. Each holder is owned by its parent, and the first
    // one by root.
    Holder* last = root.GetPtr();
    for (int i = 0; i < kDepth; ++i) {
        last->anything = Box(i);
        last->items = new DataArray<Item>(ItemType());
        // One Item is shared by all levels. The writer writes it out again each time, so the
        // reader sees 4000 separate ones.
        last->items->Append(item.GetPtr());
        // The last level gets no child, and "last" stays on it. The second half of the test relies
        // on that.
        if (i + 1 < kDepth) {
            last->child = new Holder();
            last = last->child.GetPtr();
        }
    }
    Ref<Quillet::Xml::Document> document =
        ParseTree(WriteSoap(root.GetPtr(), Version2()));
    Ref<Any> value;
    OnSmallStack([&] {
        Soap::DeserializeElement(Version2(), document->GetRootElement(), HolderType(),
                                 true, value);
    });
    int depth = 0;
    // Counts in a loop, because a recursive walk would itself need the deep stack.
    for (const Holder* h = CheckedCast<Holder>(value.GetPtr()); h; h = h->child.GetPtr())
        ++depth;
    EXPECT_EQ(depth, kDepth);

    // A required property missing at the bottom fails there, and what was
    // opened above it is released without recursion.
    Ref<Item> bottom(new Item());
    // A key found nowhere else in the text, so the search below hits the deepest level.
    bottom->key = "bottom";
    bottom->newer = "n";
    // The deepest holder gets an array of its own. Changing the shared Item would have changed
    // every level.
    last->items = new DataArray<Item>(ItemType());
    last->items->Append(bottom.GetPtr());
    std::string text = WriteSoap(root.GetPtr(), Version2());
    const size_t at = text.find("<key>bottom</key>");
    ASSERT_NE(at, std::string::npos);
    // Taking the element out of the finished text gives a document that is well formed but lacks a
    // required property at its deepest point.
    text.erase(at, std::strlen("<key>bottom</key>"));
    document = ParseTree(text);
    std::string error;
    OnSmallStack([&] {
        // Declared inside the lambda, so that whatever was read before the error is also released
        // on the small stack.
        Ref<Any> partial;
        try {
            Soap::DeserializeElement(Version2(), document->GetRootElement(), HolderType(),
                                     true, partial);
        } catch (const Quillet::Exception& e) {
            // The exception is caught in here for the same reason: the unwinding happens on the
            // small stack, and just the text leaves it.
            error = e.what();
        }
    });
    EXPECT_EQ(error, "soaptest.Item.key");

    // Released from the bottom up, so that the test does not recurse either.
    for (Ref<Any> tree : {Ref<Any>(root.GetPtr()), value}) {
        std::vector<Ref<Holder>> chain;
        for (Holder* h = CheckedCast<Holder>(tree.GetPtr()); h; h = h->child.GetPtr())
            chain.emplace_back(h);
        // The links are cut while the list still holds each holder, so none is released during
        // this loop. When the list goes, each holder stands alone and takes no other with it.
        for (auto& h : chain) h->child = nullptr;
    }
}

// Fills in what the text lacked and records how it was called. ObjectImpl provides the reference
// counting that Ref needs.
class CountingFilter : public ResultFilter, public Quillet::ObjectImpl {
  public:
    void FillProperties(const MissingPropertyList& missing) override {
        ++calls;
        for (const auto& entry : missing) {
            names.push_back(entry.property->GetName());
            // Writes straight into the object that was read, so the caller's value is complete
            // afterwards. This suits the string property used in the test.
            entry.property->SetString(entry.object.GetPtr(), "filled");
        }
    }
    // Never reset: the test expects it to stay at 1 through the later reads, which shows that they
    // did not call the filter.
    int calls = 0;
    std::vector<std::string> names;
};

TEST(TreeReaderTest, SerializedObjectTextThroughTheFilter) {
    Ref<CountingFilter> filter(new CountingFilter());
    Ref<Any> value;
    // Written in 1.0: "newer", required, is completed by the filter.
    DeserializeFromString(Doc("", "<key>k</key><value>2</value>", "1.0"), value, nullptr,
                          ItemType(), filter.GetPtr(), &GetServerGuidDefaults());
    // One call covers the whole list of missing properties.
    EXPECT_EQ(filter->calls, 1);
    EXPECT_EQ(filter->names, std::vector<std::string>{"newer"});
    EXPECT_EQ(CheckedCast<Item>(value.GetPtr())->newer, "filled");
    // Nothing missing: the filter is not called.
    DeserializeFromString(Doc("", kItemBody), value, nullptr, ItemType(), filter.GetPtr(),
                          &GetServerGuidDefaults());
    EXPECT_EQ(filter->calls, 1);
    // Text that does not parse: one error line with the parser's text, the
    // InvalidRequest fault, and no filter call.
    Ref<Quillet::StringWriter> log;
    // Collects the log in memory, down to the lowest level, so that its lines can be counted.
    Quillet::CreateStringWriter(log);
    Ref<Quillet::Service::LogWriter> logWriter;
    Quillet::Service::CreateLogWriter(logWriter, log.GetPtr(),
                                      Quillet::Service::Level::Trivia);
    // The default logger is shared by the whole process, so the writer is added under a name of
    // its own and must be removed again by that name.
    Quillet::Service::GetDefaultLogger()->GetOutput()->AddWriter("tree-reader-test",
                                                                 logWriter.GetPtr());
    // The first two texts are not well-formed XML. The third is, but its Item lacks a required
    // value that version 2.0 knows. The caller sees the same fault for all three, and just the log
    // tells them apart.
    for (const char* text :
         {"<obj xmlns=\"urn:soaptest\"><key>", "not xml at all",
          "<obj xmlns=\"urn:soaptest\" versionId=\"2.0\"><key>k</key></obj>"}) {
        Ref<Any> kept(Box(1));
        EXPECT_THROW(DeserializeFromString(text, kept, nullptr, ItemType(),
                                           filter.GetPtr(), &GetServerGuidDefaults()),
                     Fault::InvalidRequest::Exception)
            << text;
        // The filter completes only what the version did not know. A read that fails does not get
        // as far as calling it.
        EXPECT_EQ(filter->calls, 1) << text;
    }
    Ref<Quillet::Service::LogWriter> removed;
    // Removed before the text is examined, so that the count below is final and later tests do not
    // write to it.
    Quillet::Service::GetDefaultLogger()->GetOutput()->RemoveWriter("tree-reader-test",
                                                                    removed);
    const std::string logged = log->GetString();
    size_t lines = 0;
    // Counts the lines by their marker. Each search starts one character after the last hit, or it
    // would find the same one forever.
    for (size_t at = logged.find("sub=OSTIK]"); at != std::string::npos;
         at = logged.find("sub=OSTIK]", at + 1)) {
        ++lines;
    }
    // Three bad texts, three lines: an error is logged once and not again on its way up.
    EXPECT_EQ(lines, 3u) << logged;
    EXPECT_NE(logged.find("syntax error"), std::string::npos) << logged;
    // The word "value" in this message is the name of the property that the third text lacks.
    EXPECT_NE(logged.find("Required property value is missing"), std::string::npos)
        << logged;
}

TEST(TreeReaderTest, OneXmlParserPoolForAllThreads) {
    // One slot per thread, sized before the threads start. No slot is shared and the vector does
    // not grow, so no lock is needed.
    std::vector<Quillet::Xml::XMLParserPool*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            // This reference ends with the thread. Just the plain pointer is kept, so the test
            // also relies on the pool living on without it.
            Ref<Quillet::Xml::XMLParserPool> pool;
            GetXmlParserPool(pool);
            seen[i] = pool.GetPtr();
        });
    }
    // Every thread must be done before its slot is read.
    for (auto& thread : threads) thread.join();
    for (auto* pool : seen) EXPECT_EQ(pool, seen[0]);
    // Needed besides the comparison: eight null pointers would be equal as well.
    ASSERT_NE(seen[0], nullptr);
    // The lease keeps the parser for as long as it is held. Parsing a small text shows that the
    // shared pool hands out one that works.
    Ref<Quillet::Xml::XMLParserPool::ParserLease> lease;
    seen[0]->GetParser(lease);
    Ref<Quillet::Xml::Document> document;
    lease->parser->Parse(std::string("<a/>"), document);
    EXPECT_EQ(document->GetRootElement()->GetName(), "a");
}

}  // namespace
