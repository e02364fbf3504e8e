// The SOAP value encoding, element by element: names, xsi:type, namespaces,
// arrays, references, faults and number forms.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ostik/soap/SoapSerializer.h"
#include "ostik/soap/test/SoapTestUtil.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/versions/Version.h"

namespace {

using namespace Ostik;
using namespace SoapTest;

// The leading space lets these constants be appended straight after an element name or another
// attribute. The tests compare whole strings, so the order of the attributes here is part of what
// is checked.
const std::string kSchemas =
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
// The attributes of a version 1.0 root up to its xsi:type. A root reference, which puts versionId
// first, and an unwrapped root fault, which has no versionId, cannot use it and spell out their
// own.
const std::string kV1Root = kSchemas + " xmlns=\"urn:soaptest\" versionId=\"1.0\"";
// This prefix is declared on the element that needs it and not on the root, so two siblings that
// both need it each repeat the declaration.
const std::string kRefDeclaration = " xmlns:zund25=\"urn:zund25\"";

// A holder root element of version 1.0 around the body.
std::string HolderRoot(const std::string& body) {
    // Nothing declares the type of a root element, so it names its own type even for a plain
    // Holder.
    return "<obj" + kV1Root + " xsi:type=\"Holder\">" + body + "</obj>";
}

// Faults are wrapped by default here. The flag matters only for a fault that is itself the root,
// so a Holder gives the same text with or without it.
std::string WriteHolder(Holder* holder, const Version* version = Version1(),
                        uint32_t options = Soap::kWrapFaults) {
    return WriteSoap(holder, version, options);
}

Quillet::Ref<Item> MakeItem(const std::string& key) {
    Quillet::Ref<Item> item(new Item());
    item->key = key;
    return item;
}

TEST(SoapWriterTest, RootPlainValueCarriesEveryDeclarationAndItsType) {
    // A boxed value as root shows two things at once: the xsi:type comes from the value itself,
    // and markup in the text is escaped, so a<b becomes a&lt;b.
    Quillet::Ref<Any> text(Box(std::string("a<b")));
    EXPECT_EQ(WriteSoap(text.GetPtr(), Version1()),
              "<obj" + kV1Root + " xsi:type=\"xsd:string\">a&lt;b</obj>");
}

// An element names its type when a reader could not tell it from the property: the held value is
// of a subtype, or the property is declared as anyType. A value of exactly the declared type goes
// out bare.
TEST(SoapWriterTest, XsiTypeOnlyWhereTheDeclaredTypeDoesNotTell) {
    struct Case {
        const char* what;
        // Each lambda captures nothing and so converts to a plain function pointer. A case that
        // needs a capture would not compile with this member type.
        void (*fill)(Holder&);
        std::string body;
    } cases[] = {
        {"int in anyType", [](Holder& h) { h.anything = Box(5); },
         "<anything xsi:type=\"xsd:int\">5</anything>"},
        {"declared type", [](Holder& h) { h.item = MakeItem("k"); },
         "<item><key>k</key><value>0</value></item>"},
        {"subtype",
         [](Holder& h) {
             // The key is left empty on purpose of the expected text: a required string is written
             // as an empty element, not left out. The subtype's own property follows those of its
             // base.
             Quillet::Ref<SubItem> sub(new SubItem());
             sub->extra = 2;
             h.item = sub.GetPtr();
         },
         "<item xsi:type=\"SubItem\"><key></key><value>0</value><extra>2</extra></item>"},
        {"array property",
         [](Holder& h) {
             // An array in a property of array type has no element around it: the property's
             // element is repeated per value. Three strings give three <names>, and an empty array
             // gives no text at all, as the next case shows.
             h.names = new Array<std::string>({"x", "y", "z"});
         },
         "<names>x</names><names>y</names><names>z</names>"},
        {"empty array", [](Holder& h) { h.names = new Array<std::string>(); }, ""},
        {"array in anyType",
         [](Holder& h) {
             // Under anyType the array does need an outer element, which names the array type. The
             // values inside are then named after their element type and each carries its own
             // xsi:type.
             h.anything = new Array<std::string>({"a", "b"});
         },
         "<anything xsi:type=\"zund25:ArrayOfString\"" + kRefDeclaration +
             "><zund25:string xsi:type=\"xsd:string\">a</zund25:string>"
             "<zund25:string xsi:type=\"xsd:string\">b</zund25:string></anything>"},
        {"enum array",
         [](Holder& h) {
             // An enum array holds numbers and the writer turns them into names: 2 comes out as
             // blue and 0 as red, in the order held.
             h.colors = new EnumArray(*AsEnumType(ColorType()));
             h.colors->elements = {2, 0};
         },
         "<colors>blue</colors><colors>red</colors>"},
        {"enum in anyType",
         [](Holder& h) { h.anything = AsEnumType(ColorType())->CreateValue("green"); },
         "<anything xsi:type=\"Color\">green</anything>"},
        {"control characters",
         [](Holder& h) { h.anything = Box(std::string("\x01\tq&'\"")); },
         "<anything xsi:type=\"xsd:string\">%01\tq&amp;&apos;&quot;</anything>"},
    };
    for (const Case& c : cases) {
        // A new Holder per case, so that a property filled by one case does not show up in the
        // text of the next.
        Quillet::Ref<Holder> holder(new Holder());
        c.fill(*holder);
        EXPECT_EQ(WriteHolder(holder.GetPtr()), HolderRoot(c.body)) << c.what;
    }
}

// Each ill-formed UTF-8 sequence goes out as one U+FFFD (its longest
// ill-formed start), so that the document stays readable; well-formed text
// is kept byte for byte.
TEST(SoapWriterTest, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    // The UTF-8 form of U+FFFD, three bytes long.
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        const char* what;
        // In the "invalid byte" case the literal is split after \xFF, because a hex escape takes
        // in every hex digit that follows and the letter b is one.
        std::string text;
        std::string written;  // as element text, escaped
        // Counts replaced sequences, not bytes. E2 82 before '<' is a valid start of a three-byte
        // character, so its two bytes count as 1. In E0 80 AF the 80 may not follow E0, so no two
        // bytes belong together and the count is 3.
        size_t replaced;
    } cases[] = {
        {"well-formed", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", 0},
        {"invalid byte", "a\xFF" "b", "a" + r + "b", 1},
        {"lone continuation", "\x80\xBF", r + r, 2},
        {"truncated at the end", "a\xC3", "a" + r, 1},
        {"truncated before ASCII", "\xE2\x82<", r + "&lt;", 1},
        {"truncated four-byte", "\xF0\x9F\x98x", r + "x", 1},
        {"overlong two-byte", "\xC0\xAF", r + r, 2},
        {"overlong three-byte", "\xE0\x80\xAF", r + r + r, 3},
        {"surrogate", "\xED\xA0\x80", r + r + r, 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r, 4},
        {"Latin-1", "caf\xE9 cr\xE8me", "caf" + r + " cr" + r + "me", 2},
    };
    for (const auto& c : cases) {
        Quillet::Ref<Holder> holder(new Holder());
        holder->anything = Box(c.text);
        std::string out;
        size_t replaced = 0;
        {
            Quillet::StackStringWriter writer(out);
            // The visitor is built by hand instead of through WriteSoap because the test needs its
            // count of replacements, which has to be read while the visitor exists. The text is
            // compared after both visitor and writer are gone.
            Soap::SoapSerializationVisitor visitor(&writer, Version1(), nullptr, "obj",
                                                   Soap::kWrapFaults);
            Serialize(holder.GetPtr(), visitor, 0);
            replaced = visitor.GetReplacedCount();
        }
        EXPECT_EQ(out, HolderRoot("<anything xsi:type=\"xsd:string\">" + c.written +
                                  "</anything>"))
            << c.what;
        EXPECT_EQ(replaced, c.replaced) << c.what;
        // The same replacement for text that is escaped elsewhere.
        size_t again = 0;
        // The expected text is escaped for an element, but ToWellFormedUtf8 replaces bad sequences
        // without escaping. So the entity is turned back into '<' first. One replacement is enough
        // because no case has more than one.
        std::string plain = c.written;
        if (const size_t lt = plain.find("&lt;"); lt != std::string::npos)
            plain.replace(lt, 4, "<");
        EXPECT_EQ(Soap::ToWellFormedUtf8(c.text, again), plain) << c.what;
        // The function reports its replacements through the second argument, which starts at 0
        // here and must end at the same count as the visitor's.
        EXPECT_EQ(again, c.replaced) << c.what;
    }
}

TEST(SoapWriterTest, ReferencesNameTheirTypeAndTheirNamespace) {
    Quillet::Ref<MoRef> folder = MoRef::Create(FolderType(), "f-1");
    Quillet::Ref<Holder> holder(new Holder());
    // The same reference goes into four properties. The text lists them as anything, refs, folder,
    // anyRef: the writer follows the order of the properties in the type, not the order of these
    // assignments.
    holder->folder = folder.GetPtr();
    holder->anyRef = folder.GetPtr();
    holder->anything = folder.GetPtr();
    holder->refs = new DataArray<MoRef>(GetType<MoRef>());
    holder->refs->Append(folder.GetPtr());
    // Expected under anyType and also on the elements of refs. The single properties folder and
    // anyRef carry just the "type" attribute, which names the managed type, not the type of the
    // value.
    const std::string typed = " xsi:type=\"zund25:ManagedObjectReference\"";
    EXPECT_EQ(WriteHolder(holder.GetPtr()),
              HolderRoot("<anything type=\"Folder\"" + kRefDeclaration + typed +
                         ">f-1</anything>"
                         "<refs type=\"Folder\"" +
                         kRefDeclaration + typed +
                         ">f-1</refs>"
                         "<folder type=\"Folder\">f-1</folder>"
                         "<anyRef type=\"Folder\">f-1</anyRef>"));
    // A reference as root puts versionId and its managed type ahead of the namespace declarations,
    // so kV1Root does not fit.
    EXPECT_EQ(WriteSoap(folder.GetPtr(), Version1()),
              "<obj versionId=\"1.0\" type=\"Folder\"" + kSchemas +
                  " xmlns=\"urn:soaptest\"" + kRefDeclaration + typed + ">f-1</obj>");
}

// The guid of the reference wins over the default one, and the default fills in where the
// reference has none. Version 1.0 itself never shows either; its internal version does.
TEST(SoapWriterTest, ServerGuidOnlyForInternalVersionsAndNeverThePlaceholder) {
    const Version* internal = Version1()->GetInternalVersion();
    const std::string defaultGuid = "default-guid";
    // This exact guid counts as no guid at all, both as the default (case c) and as the
    // reference's own (case d). In case c the attribute is left out altogether, not written empty.
    const std::string placeholder = "_placeholder123";
    ASSERT_EQ(placeholder.size(), 15u);
    struct Case {
        Quillet::Ref<MoRef> reference;
        const Version* version;
        // Null means that the caller offers no default guid.
        const std::string* defaultGuid;
        bool hasAttribute;
        std::string guid;
    } cases[] = {
        {MoRef::CreateWithServerGuid(FolderType(), "a", "own-guid"), internal,
         &defaultGuid, true, "own-guid"},
        {MoRef::Create(FolderType(), "b"), internal, &defaultGuid, true, "default-guid"},
        {MoRef::Create(FolderType(), "c"), internal, &placeholder, false, ""},
        {MoRef::CreateWithServerGuid(FolderType(), "d", placeholder), internal, nullptr,
         false, ""},
        {MoRef::CreateWithServerGuid(FolderType(), "e", "own-guid"), Version1(),
         &defaultGuid, false, ""},
    };
    for (const Case& c : cases) {
        Quillet::Ref<Holder> holder(new Holder());
        holder->folder = c.reference.GetPtr();
        const std::string text = WriteSoap(holder.GetPtr(), c.version, 0, c.defaultGuid);
        // The Holder has a single reference, so the first match is also the only possible one.
        const size_t at = text.find("serverGuid=");
        EXPECT_EQ(at != std::string::npos, c.hasAttribute)
            << c.reference->GetId() << text;
        // The guid is looked for just where an attribute is expected; for the others its absence
        // was checked above.
        if (c.hasAttribute) {
            EXPECT_NE(text.find("serverGuid=\"" + c.guid + "\""), std::string::npos)
                << text;
        }
    }
}

// A fault inside another object is put in a wrapper that pairs it with its message, whatever the
// options say. kWrapFaults decides the matter for a root fault alone.
TEST(SoapWriterTest, FaultsAreLocalizedExceptAnUnwrappedRoot) {
    Quillet::Ref<Broken> fault(new Broken());
    fault->detailText = "d";
    fault->msg = "it <broke>";
    // The message goes out escaped as localizedMessage, beside the fault and not among its
    // properties. The inner element names Broken, since the wrapper itself tells nothing of the
    // actual fault type.
    const std::string inner =
        "<fault xsi:type=\"Broken\"><detailText>d</detailText></fault>"
        "<localizedMessage>it &lt;broke&gt;</localizedMessage>";
    Quillet::Ref<Holder> holder(new Holder());
    holder->fault = fault.GetPtr();
    EXPECT_EQ(WriteHolder(holder.GetPtr(), Version1(), 0),
              HolderRoot("<fault>" + inner + "</fault>"));
    // Cleared so that the next expected text holds one fault, the one under anyType.
    holder->fault = nullptr;
    // Under anyType the outer element must name a type as well, and it names that of the wrapper,
    // not Broken.
    holder->anything = fault.GetPtr();
    EXPECT_EQ(WriteHolder(holder.GetPtr(), Version1(), 0),
              HolderRoot("<anything xsi:type=\"LocalizedMethodFault\">" + inner +
                         "</anything>"));

    EXPECT_EQ(
        WriteSoap(fault.GetPtr(), Version1(), Soap::kWrapFaults),
        "<obj" + kV1Root + " xsi:type=\"LocalizedMethodFault\">" + inner + "</obj>");
    // Without the flag the root is written as a plain data object. The message is then lost, and
    // there is no versionId, so a reader has to be told the version.
    EXPECT_EQ(WriteSoap(fault.GetPtr(), Version1(), 0),
              "<obj" + kSchemas +
                  " xmlns=\"urn:soaptest\""
                  " xsi:type=\"Broken\"><detailText>d</detailText></obj>");
}

// A type from another namespace brings its own prefix, declared on the element where it is first
// needed. Its property elements take the prefix too, here soapdep:label.
TEST(SoapWriterTest, TypesOfOtherNamespacesGetAPrefixUnlessOneNamespaceIsUsed) {
    Quillet::Ref<Remote> remote(new Remote());
    remote->label = "x";
    Quillet::Ref<Holder> holder(new Holder());
    holder->anything = remote.GetPtr();
    EXPECT_EQ(
        WriteHolder(holder.GetPtr()),
        HolderRoot("<anything xsi:type=\"soapdep:Remote\" xmlns:soapdep=\"urn:soapdep\">"
                   "<soapdep:label>x</soapdep:label></anything>"));
    // The single-namespace version puts every name in the default namespace: the reference type
    // and the properties of Remote lose their prefixes, and no extra declaration appears.
    holder->anyRef = MoRef::Create(FolderType(), "f").GetPtr();
    holder->anything = MoRef::Create(FolderType(), "g").GetPtr();
    holder->remote = remote.GetPtr();
    EXPECT_EQ(
        WriteHolder(holder.GetPtr(), SingleVersion()),
        "<obj" + kSchemas +
            " xmlns=\"urn:soapsingle\" versionId=\"1.0\" xsi:type=\"Holder\">"
            "<anything type=\"Folder\" xsi:type=\"ManagedObjectReference\">g</anything>"
            "<anyRef type=\"Folder\">f</anyRef><remote><label>x</label></remote></obj>");
}

// Version 1.0 does not know NewItem, so the writer falls back to Item. That is the declared type
// of the property, hence no xsi:type. Both "fresh" and "newer" are dropped, since 1.0 knows
// neither.
TEST(SoapWriterTest, ObjectOfATypeTheVersionLacksIsWrittenAsItsBase) {
    Quillet::Ref<NewItem> item(new NewItem());
    item->key = "k";
    item->fresh = "f";
    Quillet::Ref<Holder> holder(new Holder());
    holder->item = item.GetPtr();
    EXPECT_EQ(WriteHolder(holder.GetPtr(), Version1()),
              HolderRoot("<item><key>k</key><value>0</value></item>"));
    // Version 2.0 knows the type and writes it in full. The text is searched for a part because
    // HolderRoot builds a root of version 1.0. "newer" was not set and goes out as an empty
    // element.
    const std::string v2 = WriteHolder(holder.GetPtr(), Version2());
    EXPECT_NE(
        v2.find("<item xsi:type=\"NewItem\"><key>k</key><value>0</value><newer></newer>"
                "<fresh>f</fresh></item>"),
        std::string::npos)
        << v2;
}

// The text has just as many digits as are needed to get the same value back. The smallest denormal
// is about 4.94e-324, yet 5e-324 already reads back to it. Exponents have at least two digits, and
// minus zero keeps its sign.
TEST(SoapWriterTest, FloatingPointTextIsTheShortestThatReadsBack) {
    struct Case {
        double value;
        const char* text;
    } doubles[] = {
        {1.5, "1.5"},
        {0.1, "0.1"},
        {1e-7, "1e-07"},
        {1e300, "1e+300"},
        {-0.0, "-0"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
        {std::nan(""), "NaN"},
    };
    for (const Case& c : doubles) {
        Quillet::Ref<Holder> holder(new Holder());
        // A one-element array gives a single <doubles> element with no xsi:type, so the number
        // stands there on its own.
        holder->doubles = new Array<double>({c.value});
        EXPECT_EQ(WriteHolder(holder.GetPtr()),
                  HolderRoot(std::string("<doubles>") + c.text + "</doubles>"))
            << c.text;
    }
    Quillet::Ref<Any> single(Box(1.5f));
    EXPECT_EQ(WriteSoap(single.GetPtr(), Version1()),
              "<obj" + kV1Root + " xsi:type=\"xsd:float\">1.5</obj>");
    // The largest float needs 8 digits to read back as a float. Formatted as a double it would
    // need many more, 3.4028234663852886e+38, so the float must keep its own width up to the
    // formatting.
    Quillet::Ref<Any> large(Box(3.4028235e38f));
    EXPECT_EQ(WriteSoap(large.GetPtr(), Version1()),
              "<obj" + kV1Root + " xsi:type=\"xsd:float\">3.4028235e+38</obj>");
}

TEST(SoapWriterTest, TypeAndMethodNamesAreWrittenByTheirWireNames) {
    Quillet::Ref<Leafs> leafs(new Leafs());
    // Framework names are translated on the way out. The type loses its package, and the method is
    // reduced to its own name with a capital: soaptest.Folder.getItem becomes GetItem.
    leafs->tname = "soaptest.SubItem";
    leafs->mname = "soaptest.Folder.getItem";
    std::string text = WriteSoap(leafs.GetPtr(), Version1());
    EXPECT_NE(text.find("<tname>SubItem</tname>"), std::string::npos) << text;
    EXPECT_NE(text.find("<mname>GetItem</mname>"), std::string::npos) << text;
    // A name that is not registered passes through unchanged and is no error, even where the part
    // before the method is a known type.
    leafs->tname = "no.such.Type";
    leafs->mname = "soaptest.Folder.noSuchMethod";
    text = WriteSoap(leafs.GetPtr(), Version1());
    EXPECT_NE(text.find("<tname>no.such.Type</tname>"), std::string::npos) << text;
    EXPECT_NE(text.find("<mname>soaptest.Folder.noSuchMethod</mname>"), std::string::npos)
        << text;
}

TEST(SoapWriterTest, FieldValueIsNamedAfterTheField) {
    // WriteField takes the element name from the field and writes no root. An array therefore
    // comes out as a row of siblings with nothing around them.
    const DataField* items = AsDataObjectType(HolderType())->FindProperty("items");
    Quillet::Ref<DataArray<Item>> array(new DataArray<Item>(ItemType()));
    array->Append(MakeItem("a").GetPtr());
    array->Append(MakeItem("b").GetPtr());
    EXPECT_EQ(WriteField(items, array.GetPtr(), Version1()),
              "<items><key>a</key><value>0</value></items><items><key>b</key><value>0</"
              "value></items>");
    const DataField* anything = AsDataObjectType(HolderType())->FindProperty("anything");
    // The fragment uses the xsi and xsd prefixes without declaring them, so it can be read only
    // inside an element that does.
    Quillet::Ref<Any> number(Box(3L));
    EXPECT_EQ(WriteField(anything, number.GetPtr(), Version1()),
              "<anything xsi:type=\"xsd:long\">3</anything>");
}

TEST(SoapWriterTest, PrettyOutputIndentsAndComments) {
    Quillet::Ref<Holder> holder(new Holder());
    holder->item = MakeItem("k");
    holder->names = new Array<std::string>({"n"});
    // Each level is indented by three spaces, and a line break follows the root too. The first
    // pair of array comments encloses nothing: it belongs to a required array that was left empty
    // and so has comments but no element. Optional properties that are not set leave no trace.
    EXPECT_EQ(WriteHolder(holder.GetPtr(), Version1(), Soap::kPretty | Soap::kComments),
              "<obj" + kV1Root +
                  " xsi:type=\"Holder\">\n"
                  "   <!-- optional -->\n"
                  "   <item>\n"
                  "      <key>k</key>\n"
                  "      <value>0</value>\n"
                  "   </item>\n"
                  "   <!-- array start -->\n"
                  "   <!-- array end -->\n"
                  "   <!-- optional -->\n"
                  "   <!-- array start -->\n"
                  "   <names>n</names>\n"
                  "   <!-- array end -->\n"
                  "</obj>\n");
}

}  // namespace
