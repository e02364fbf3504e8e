// The configuration text form: its shape, its reader's rules and errors, and
// values written in write mode and read back in read mode.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ostik/soap/ConfigSerializeVisitor.h"
#include "ostik/soap/ConfigText.h"
#include "ostik/soap/ResultFilter.h"
#include "ostik/soap/TextDump.h"
#include "ostik/soap/test/SampleBuilder.h"
#include "ostik/soap/test/SoapTestModule.h"
#include "ostik/soap/test/SoapTestUtil.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "quillet/main/config/XmlConfig.h"
#include "quillet/system/Exception.h"

namespace {

using namespace Ostik;
using namespace SoapTest;
using Quillet::Ref;
using Quillet::Service::Config;

// Used in failure messages, to show two values that should have been equal.
std::string Dump(const Any* value) {
    std::string out;
    PrintToString(out, value, 0);
    return out;
}

// A configuration document held in memory; the form lies under "val".
class Document {
  public:
    // The configuration is created from _text, and Save returns that same string after saving, so
    // the member serves as the document's storage. It is declared before _config and therefore
    // outlives it. The default text is an empty root for a value to be written into.
    explicit Document(std::string text = "<ConfigRoot/>") : _text(std::move(text)) {
        Quillet::Service::CreateXmlConfigFromString(_text, _config, false);
        _config->Load();
    }
    Ref<Config::View> Val() {
        Ref<Config::View> view;
        _config->GetView("val", view);
        return view;
    }
    const std::string& Save() {
        _config->Save();
        return _text;
    }

  private:
    std::string _text;
    Ref<Config> _config;
};

std::string Wrap(const std::string& body) { return "<ConfigRoot><val>" + body + "</val></ConfigRoot>"; }

// Counts the calls and collects the reported property names across them. It gives a value only to
// "newer", so a test can see that what a filter sets ends up in the object read.
struct Recorded : public Quillet::ObjectImpl, public ResultFilter {
    void FillProperties(const MissingPropertyList& missing) override {
        ++calls;
        for (const MissingPropertyEntry& entry : missing) {
            names.push_back(entry.property->GetName());
            if (entry.property->GetName() == "newer")
                entry.property->SetString(entry.object.GetPtr(), "filled");
        }
    }
    int calls = 0;
    std::vector<std::string> names;
};

// Reads a form given as the inside of the "val" element. The result stays null when the reader
// sets nothing, and guids is passed on as the flag that decides whether server GUIDs are kept.
Ref<Any> ReadText(const std::string& body, ResultFilter* filter = nullptr,
                  const Version* version = nullptr, uint8_t guids = 0) {
    Document document(Wrap(body));
    Ref<Any> result;
    DeserializeFromConfig(result, document.Val().GetPtr(), "", guids, filter, version, "");
    return result;
}

// Written into a fresh document, saved as text, loaded again and read.
Ref<Any> RoundTrip(const Any* value, const Version* version, std::string* text = nullptr) {
    // Writing and reading use separate documents, so the reader sees nothing but the saved text.
    // The version goes to the writer alone; the reader gets null and has to rely on the version
    // name stored in the form.
    Document written;
    SerializeToConfig(value, written.Val().GetPtr(), "", 0, version);
    const std::string saved = written.Save();
    // Handed out before the reading starts, so the caller can still show the text when the reader
    // throws.
    if (text) *text = saved;
    Document loaded(saved);
    Ref<Any> result;
    DeserializeFromConfig(result, loaded.Val().GetPtr(), "", 0, nullptr, nullptr, "");
    return result;
}

template <class E>
std::string ErrorOf(const std::string& body) {
    // Catches E and what derives from it; another exception passes through and fails the test.
    // Text that reads without an error gives "(no error)", which matches none of the expected
    // messages.
    try {
        ReadText(body);
    } catch (const E& e) {
        return e.what();
    }
    return "(no error)";
}

// A complete Leafs form with one property's element replaced (or added).
std::string LeafsWith(const std::string& name, const std::string& text) {
    // Each default can be read, so an error in a test comes from the one element it replaced. The
    // replacement goes in unescaped and may hold elements of its own.
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"flag", "true"}, {"small", "1"}, {"shortNum", "1"}, {"count", "1"}, {"big", "1"},
        {"ratio", "1"}, {"precise", "1"}, {"name", ""}, {"secret", ""}, {"adminPassword", ""},
        {"uri", ""}, {"bin", ""}, {"tname", ""}, {"mname", ""}, {"path", ""},
        {"when", "2024-05-06T07:08:09Z"}, {"color", "red"}};
    std::string body = "<_type>soaptest.Leafs</_type>";
    bool replaced = false;
    for (const auto& [key, value] : defaults) {
        const bool hit = key == name;
        replaced |= hit;
        body += "<" + key + ">" + (hit ? text : value) + "</" + key + ">";
    }
    // For properties outside the defaults, such as "link": LeafsWith("link", x) keeps the whole
    // list and adds the link at the end.
    if (!replaced) body += "<" + name + ">" + text + "</" + name + ">";
    return body;
}

// A holder with its required properties and nothing else, and its start
// for cases that give "anything" themselves.
const std::string kHolderStart =
    "<_type>soaptest.Holder</_type><items><_type>soaptest.Item[]</_type>"
    "<_length>0</_length></items>";
// Further elements can be appended to this, since the enclosing element is closed only by Wrap.
const std::string kHolder =
    kHolderStart + "<anything><_type>int</_type><_value>1</_value></anything>";
// The counterpart without "items", for cases that give a faulty array there.
const std::string kAnyOne =
    "<_type>soaptest.Holder</_type><anything><_type>int</_type><_value>1</_value></anything>";

// Checks the text as well as the value, because a writer and a reader that changed in step would
// still agree with each other after the form had changed.
TEST(ConfigTextTest, ShapeOfTheWrittenForm) {
    Ref<Holder> holder(new Holder());
    holder->items = new DataArray<Item>(ItemType());
    Ref<Item> item(new Item());
    item->key = "k";
    item->value = 4;
    holder->items->Append(item.GetPtr());
    // Two elements, so the text must hold the type int[], the length 2 and the ids 0 and 1.
    holder->ints = new Array<int>({3, 5});
    // A plain value in an any property has no element names of its own, so it is written as
    // "_type" and "_value".
    holder->anything = Box(5);
    holder->folder = MoRef::Create(FolderType(), "f-1").GetPtr();
    std::string text;
    Ref<Any> back = RoundTrip(holder.GetPtr(), Version2(), &text);
    EXPECT_TRUE(AreEqualStrict(holder.GetPtr(), back.GetPtr())) << text;
    for (const char* piece : {
             "<_ostik_config_serialize_version>soaptest.version.v2</_ostik_config_serialize_version>",
             "<_type>soaptest.Holder</_type>", "<_type>int[]</_type>", "<_length>2</_length>",
             "<e id=\"0\">3</e>", "<e id=\"1\">5</e>", "<_type>int</_type>", "<_value>5</_value>",
             "<_type>soaptest.Folder</_type>", "<moid>f-1</moid>", "<key>k</key>"}) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    }
}

// Samples leave optional properties out deep down, "key" among them; the
// objects of keyed properties need theirs.
void GiveKeys(Any* value, int& counter) {
    // Descends through arrays and data objects and gives each keyed object a key if it has none.
    // The counter is shared by the whole walk, so the new keys differ; two objects with equal keys
    // would be read back as one. A null value fails both casts and ends the descent.
    auto* object = dynamic_cast<DataObject*>(value);
    if (auto* array = dynamic_cast<DataArrayBase*>(value)) {
        for (const Ref<Any>& element : array->elements) GiveKeys(element.GetPtr(), counter);
        return;
    }
    if (!object) return;
    for (const DataProperty* p : object->GetDataType()->GetPropertyList()) {
        const TypeKind kind = p->GetType()->GetKind();
        // Other kinds cannot contain data objects, so there is nothing below them to give a key.
        if (kind != TypeKind::DataObject && kind != TypeKind::Array && kind != TypeKind::Any &&
            kind != TypeKind::Fault)
            continue;
        Ref<Any> held = p->GetValue(object);
        if (!held) continue;
        if (p->IsLinkable()) {
            // An empty key is replaced like a missing one, since the reader refuses both. Keys
            // that are already there stay, and objects whose type has no "key" property are left
            // alone.
            auto keyed = [&](Any* item) {
                auto* data = dynamic_cast<DataObject*>(item);
                if (!data) return;
                const DataProperty* key = data->GetDataType()->FindProperty("key");
                if (key && (!key->IsSet(data) || key->GetString(data).empty()))
                    key->SetString(data, "key-" + std::to_string(++counter));
            };
            if (auto* array = dynamic_cast<DataArrayBase*>(held.GetPtr()))
                for (const Ref<Any>& element : array->elements) keyed(element.GetPtr());
            else
                keyed(held.GetPtr());
        }
        // Runs for properties that are not linkable too, as keyed objects may lie deeper down.
        GiveKeys(held.GetPtr(), counter);
    }
}

TEST(ConfigTextTest, SampleOfEveryDataTypeReadsBack) {
    int checked = 0;
    for (const DataObjectType* type : AllDataTypes()) {
        const Version* version = SampleVersion(type);
        Ref<Any> sample = SampleBuilder(version).MakeObject(type);
        // The builder gives null for some types; these are passed over and not counted.
        if (!sample) continue;
        // Starts again for each sample, as keys only have to differ within one document.
        int counter = 0;
        GiveKeys(sample.GetPtr(), counter);
        std::string text;
        Ref<Any> back;
        // A type that throws is reported by name with the text written so far, and the loop goes
        // on, so one run shows all the failing types.
        try {
            back = RoundTrip(sample.GetPtr(), version, &text);
        } catch (const Quillet::Exception& e) {
            ADD_FAILURE() << type->GetName() << ": " << e.what() << "\n" << text;
            continue;
        }
        ++checked;
        EXPECT_TRUE(AreEqualStrict(sample.GetPtr(), back.GetPtr()))
            << type->GetName() << "\n" << Dump(sample.GetPtr()) << "\n" << Dump(back.GetPtr());
    }
    // Guards against a run that passes because nearly every type was skipped or the list was
    // short.
    EXPECT_GT(checked, 1000);
}

TEST(ConfigTextTest, RootValuesOfEveryKindReadBack) {
    // Values at the root, with no property to tell their type. They include edge cases: the
    // smallest long, a double below the normal range (1e-310), infinity, text with outer blanks
    // and characters special to XML, and empty binary data, alone and inside an array.
    const std::vector<Ref<Any>> values = {
        GetBoxedBool(true),
        Box(static_cast<signed char>(-1)),
        Box(static_cast<short>(-12)),
        Box(7),
        Box(std::numeric_limits<long>::min()),
        Box(0.3f),
        Box(1e-310),
        Box(std::numeric_limits<double>::infinity()),
        Box(std::string(" <root> & \"text\" ")),
        Box(Quillet::System::DateTime(1700000000000001LL, false)),
        Box(Uri("urn:u")),
        Box(std::vector<unsigned char>{0, 1, 2, 3, 4, 5, 250}),
        Box(std::vector<unsigned char>{}),
        Box(TypeName("a.B")),
        Box(PropertyPath("config.name")),
        AsEnumType(ColorType())->CreateValue("green"),
        MoRef::Create(FolderType(), "root-ref").GetPtr(),
        new Array<int>({1, 2}),
        new Array<std::string>({"x", "", " y "}),
        new Array<std::vector<unsigned char>>({{1}, {}}),
        new Broken(),
    };
    for (const auto& value : values) {
        std::string text;
        // No version is given, to the writer or to the reader.
        Ref<Any> back = RoundTrip(value.GetPtr(), nullptr, &text);
        EXPECT_TRUE(AreEqualStrict(value.GetPtr(), back.GetPtr())) << text;
    }
}

TEST(ConfigTextTest, KeysOfPlainValues) {
    Ref<Any> value = ReadText(
        "<_type>soaptest.Leafs</_type>"
        "<flag>TRUE</flag><small>300</small><shortNum>70000</shortNum><count> 42 </count>"
        "<big>-9000000000</big><ratio>0.5</ratio><precise>2.5</precise>"
        "<name>\" quoted \"</name><secret/><adminPassword>p</adminPassword><uri>urn:x</uri>"
        "<bin>0A0b\n 0c</bin><tname>t</tname><mname>m</mname><path>p</path>"
        "<when>2024-05-06T07:08:09Z</when><color>green</color>"
        "<link><_type>soaptest.SubItem</_type><_key>k1</_key></link>");
    const auto* leafs = Quillet::CheckedCast<Leafs>(value.GetPtr());
    EXPECT_TRUE(leafs->flag);
    // Numbers too large for the property keep their low bits: 300 - 256 = 44 in eight bits, and
    // 70000 - 65536 = 4464 in sixteen.
    EXPECT_EQ(leafs->small, 44);
    EXPECT_EQ(leafs->shortNum, 4464);
    // Blanks around a number are dropped.
    EXPECT_EQ(leafs->count, 42);
    EXPECT_EQ(leafs->big, -9000000000LL);
    // The quotes are removed and the blanks inside them kept, which is how text with outer blanks
    // survives.
    EXPECT_EQ(leafs->name, " quoted ");
    // Hex digits may be of either case, and white space between the pairs is skipped.
    EXPECT_EQ(leafs->bin, (std::vector<unsigned char>{10, 11, 12}));
    // A link is stored as the key of the object it names; the type in the element does not become
    // part of the value.
    EXPECT_EQ(leafs->link, "k1");
    EXPECT_FALSE(leafs->optCount.IsSet());
}

TEST(ConfigTextTest, ComposedValuesAndTheirAbsence) {
    // An element without "_type" is an unset object; elements found by id.
    Ref<Any> value = ReadText(
        kHolderStart +
        "<item><key>k</key><value>1</value></item>"
        "<anything><_type>soaptest.Item</_type><key>a</key><value>2</value><newer/></anything>"
        "<ints><_type>int[]</_type><_length>3</_length><e id=\"2\">9</e><e id=\"0\">7</e></ints>"
        "<names><_type>int[]</_type></names>"
        "<folder><_type>soaptest.Folder</_type></folder>"
        "<anyRef><_type>soaptest.Task</_type><moid>t-1</moid><serverGuid>g</serverGuid></anyRef>");
    const auto* holder = Quillet::CheckedCast<Holder>(value.GetPtr());
    EXPECT_EQ(holder->item, nullptr);
    EXPECT_EQ(Quillet::CheckedCast<Item>(holder->anything.GetPtr())->value, 2);
    // The length 3 fixes the size. Ids 2 and 0 fill their places whatever their order in the text,
    // and the missing id 1 is left at 0.
    EXPECT_EQ(holder->ints->elements, (std::vector<int>{7, 0, 9}));
    EXPECT_EQ(holder->names->GetLength(), 0u);  // no "_length": empty, "_type" not checked
    EXPECT_EQ(holder->folder, nullptr);         // no "moid"
    const auto* task = Quillet::CheckedCast<MoRef>(holder->anyRef.GetPtr());
    EXPECT_EQ(task->GetManagedType(), TaskType());
    EXPECT_EQ(task->GetServerGuid(), "");  // the flag is clear
    // The same reference read with the flag set: now the server GUID is taken over.
    value = ReadText(kHolder +
                         "<anyRef><_type>soaptest.Task</_type><moid>t-1</moid>"
                         "<serverGuid>g</serverGuid></anyRef>",
                     nullptr, nullptr, 1);
    EXPECT_EQ(Quillet::CheckedCast<MoRef>(
                  Quillet::CheckedCast<Holder>(value.GetPtr())->anyRef.GetPtr())
                  ->GetServerGuid(),
              "g");
}

TEST(ConfigTextTest, NoRootTypeLeavesTheResultAlone) {
    Recorded filter;
    // The filter lives on the stack, so it holds one reference of its own; otherwise releasing the
    // last counted reference would try to delete it.
    filter.IncRef();
    EXPECT_EQ(ReadText("<key>k</key>", &filter), nullptr);
    // The filter is not asked either, as there is no object to complete.
    EXPECT_EQ(filter.calls, 0);
}

TEST(ConfigTextTest, MalformedFormsGiveClearErrors) {
    // The second case differs from the "names" of ComposedValuesAndTheirAbsence by its length:
    // with one element the array type is checked, and the error names the expected string[]. The
    // third names a type that exists but does not fit the property.
    const std::pair<std::string, const char*> mismatches[] = {
        {"<_type>no.such.Type</_type>", "no.such.Type"},
        {kHolder + "<names><_type>int[]</_type><_length>1</_length></names>", "string[]"},
        {kHolder + "<item><_type>soaptest.Holder</_type></item>", "soaptest.Holder"},
    };
    for (const auto& [body, message] : mismatches)
        EXPECT_NE(ErrorOf<Quillet::TypeMismatchException>(body).find(message),
                  std::string::npos)
            << body;
    // The bad lengths are refused by their number, whether too large or negative. Those cases
    // build on kAnyOne because they supply "items" themselves.
    const std::pair<std::string, const char*> formats[] = {
        {LeafsWith("bin", "abc"), "Odd number of hex digits"},
        {LeafsWith("bin", "0G"), "Invalid hex digit"},
        {LeafsWith("count", "4x"), "Config Value not an integer"},
        {LeafsWith("flag", "yes"), "Config Value not a boolean"},
        {LeafsWith("ratio", "x"), "Config value not a double"},
        {kAnyOne + "<items><_type>soaptest.Item[]</_type><_length>99999999</_length></items>",
         "Array length 99999999 out of range"},
        {kAnyOne + "<items><_type>soaptest.Item[]</_type><_length>-1</_length></items>",
         "Array length -1 out of range"},
    };
    for (const auto& [body, message] : formats)
        EXPECT_NE(ErrorOf<Quillet::NumberFormatException>(body).find(message),
                  std::string::npos)
            << body;
    // A required property that is missing is named with its type, here "string key".
    EXPECT_EQ(ErrorOf<Quillet::NotInitializedException>("<_type>soaptest.Item</_type>"),
              "Not initialized: string key");
    EXPECT_EQ(ErrorOf<Quillet::InvalidArgumentException>(LeafsWith("color", "mauve")),
              "soaptest.Color.color");
    // The abstract anyType cannot be the type of an actual value, so the error names the property
    // that holds it.
    EXPECT_EQ(ErrorOf<Quillet::InvalidArgumentException>(
                  kHolderStart + "<anything><_type>anyType</_type></anything>"),
              "anything");
    // Item is a data type, while an element of a reference array needs a managed type.
    EXPECT_THROW(ReadText(kHolder +
                          "<refs><_type>soaptest.Folder[]</_type><_length>1</_length>"
                          "<e id=\"0\"><_type>soaptest.Item</_type><moid>x</moid></e></refs>"),
                 Fault::InvalidType::Exception);
    EXPECT_THROW(ReadText(LeafsWith("when", "yesterday")), Quillet::DateTimeFormatException);
    EXPECT_THROW(ReadText(LeafsWith("link", "<_type>soaptest.Holder</_type><_key>k</_key>")),
                 Quillet::TypeMismatchException);
}

TEST(ConfigTextTest, DeepNestingIsRefused) {
    // Each level is a complete holder whose "child" contains the next, so nothing but the depth
    // can be wrong with the form.
    std::string open, close;
    for (int i = 0; i < 400; ++i) {
        open += "<child>" + kHolder;
        close += "</child>";
    }
    const std::string body = kHolder + open + close;
    std::string error;
    // Runs on a small stack, so a reader that went down all 400 levels before complaining would
    // run out of it. The depth has to be checked on the way down.
    OnSmallStack([&] { error = ErrorOf<Quillet::FileFormatException>(body); });
    EXPECT_EQ(error, "Value nesting exceeds the maximum depth 128");

    // Just inside the limit (the innermost holder's array is the last level)
    // reads, on the same small stack.
    open.clear();
    close.clear();
    // With the limit of 128 from the message above, the root holder is level 1, the 126 children
    // reach level 127, and the array in the innermost one is level 128. One more child would go
    // past the limit.
    for (int i = 0; i < kMaxConfigValueDepth - 2; ++i) {
        open += "<child>" + kHolder;
        close += "</child>";
    }
    Ref<Any> value;
    OnSmallStack([&] { value = ReadText(kHolder + open + close); });
    EXPECT_NE(value, nullptr);
}

TEST(ConfigTextTest, OlderVersionGoesToTheFilter) {
    Ref<Item> item(new Item());
    item->key = "k";
    item->newer = "dropped";
    Document written;
    // Written in version 1, which does not know "newer", so the value set above is left out of the
    // text.
    SerializeToConfig(item.GetPtr(), written.Val().GetPtr(), "", 0, Version1());
    const std::string text = written.Save();
    EXPECT_EQ(text.find("newer"), std::string::npos) << text;

    Recorded filter;
    filter.IncRef();
    Document loaded(text);
    Ref<Any> result;
    // The stored name says version 1 while the caller asks for version 2, so the property that
    // came in between is reported to the filter, whose value then appears in the object.
    DeserializeFromConfig(result, loaded.Val().GetPtr(), "", 0, &filter, Version2(), "");
    EXPECT_EQ(filter.calls, 1);
    EXPECT_EQ(filter.names, std::vector<std::string>{"newer"});
    EXPECT_EQ(Quillet::CheckedCast<Item>(result.GetPtr())->newer, "filled");

    // Without the stored version name the caller's version holds.
    filter.names.clear();
    // Cleared so that the checks below cannot be met by the object from the first reading.
    result = nullptr;
    // This form has no version name and does contain "newer", so under version 2 nothing is
    // missing and the filter has nothing to report.
    Document plain(Wrap("<_type>soaptest.Item</_type><key>k</key><value>1</value><newer>n</newer>"));
    DeserializeFromConfig(result, plain.Val().GetPtr(), "", 0, &filter, Version2(), "");
    EXPECT_TRUE(filter.names.empty());
    EXPECT_EQ(Quillet::CheckedCast<Item>(result.GetPtr())->newer, "n");
}

// A plug-store topology keeps its targets in a keyed array.
TEST(ConfigTextTest, KeyedObjectsAreUnified) {
    const std::string head =
        "<_type>zund.host.PlugStoreTopology</_type><target>"
        "<_type>zund.host.PlugStoreTopology.Target[]</_type>";
    const std::string target = "<_type>zund.host.PlugStoreTopology.Target</_type>";
    // The first and third elements share the key t1, and only the third has a transport.
    Ref<Any> value = ReadText(
        head + "<_length>3</_length><e id=\"0\">" + target + "<key>t1</key></e>" +
        "<e id=\"1\">" + target + "<key>t2</key></e><e id=\"2\">" + target +
        "<key>t1</key><transport><_type>zund.host.TargetTransport</_type></transport></e>"
        "</target>");
    auto* topology = static_cast<DataObject*>(value.GetPtr());
    Ref<Any> targets = topology->GetDataType()->FindProperty("target")->GetValue(topology);
    const auto* array = static_cast<DataArrayBase*>(targets.GetPtr());
    ASSERT_EQ(array->GetLength(), 3u);
    // Compares pointers: both places hold the same object, while the array keeps its length of
    // three.
    EXPECT_EQ(array->GetAt(0), array->GetAt(2));
    EXPECT_NE(array->GetAt(0), array->GetAt(1));
    auto* first = static_cast<DataObject*>(array->GetAt(0));
    // Found through the first element although the text gives it with the third, so the later
    // element added to the object already read.
    EXPECT_NE(first->GetDataType()->FindProperty("transport")->GetValue(first), nullptr);

    // An empty key cannot identify an object and is treated as if it were missing.
    EXPECT_EQ(ErrorOf<Quillet::NotInitializedException>(
                  head + "<_length>1</_length><e id=\"0\">" + target + "<key/></e></target>"),
              "Not initialized: string key");
}

TEST(ConfigTextTest, KeyedObjectReadTwiceIsReportedToTheFilterOnce) {
    // Physical NICs are keyed in the host's network information; two of
    // their required properties came with the API's second version.
    const std::string nic =
        "<_type>zund.host.PhysicalNic</_type><key>n1</key><device>d</device><pci>p</pci>"
        "<spec><_type>zund.host.PhysicalNic.Specification</_type></spec>";
    // The same NIC appears twice under the key n1, in a form marked as written in the first
    // version.
    Document document(
        "<ConfigRoot><val><_ostik_config_serialize_version>zund.version.version1"
        "</_ostik_config_serialize_version><_type>zund.host.NetworkInfo</_type><pnic>"
        "<_type>zund.host.PhysicalNic[]</_type><_length>2</_length><e id=\"0\">" +
        nic + "</e><e id=\"1\">" + nic + "</e></pnic></val></ConfigRoot>");
    Recorded filter;
    filter.IncRef();
    Ref<Any> result;
    DeserializeFromConfig(result, document.Val().GetPtr(), "", 0, &filter, nullptr, "");
    // One call with two names: the second reading of n1 adds neither another call nor the same
    // names again.
    EXPECT_EQ(filter.calls, 1);
    EXPECT_EQ(filter.names, (std::vector<std::string>{"wakeOnLanSupported", "mac"}));
}

TEST(ConfigTextTest, KeyedObjectThatWouldContainItselfIsRefused) {
    // A virtual NIC whose own specification holds, through an any value, a
    // configuration that names the same NIC again.
    const std::string config =
        "<_type>zund.host.VirtualNicManager.NetConfig</_type><nicType>t</nicType>"
        "<multiSelectAllowed>false</multiSelectAllowed><candidateVnic>"
        "<_type>zund.host.VirtualNic[]</_type><_length>1</_length><e id=\"0\">"
        "<_type>zund.host.VirtualNic</_type><device>d</device><key>v1</key><portgroup/>"
        "<spec><_type>zund.host.VirtualNic.Specification</_type>"
        "<dynamicProperty><_type>pravl.DynamicProperty[]</_type><_length>1</_length>"
        "<e id=\"0\"><_type>pravl.DynamicProperty</_type><name>n</name><val>";
    const std::string tail = "</val></e></dynamicProperty></spec></e></candidateVnic>";
    // Type and key are enough to name the NIC again. At this point v1 is still being read, so
    // linking it here would make the object part of its own contents.
    const std::string inner =
        "<_type>zund.host.VirtualNicManager.NetConfig</_type><nicType>t</nicType>"
        "<multiSelectAllowed>false</multiSelectAllowed><candidateVnic>"
        "<_type>zund.host.VirtualNic[]</_type><_length>1</_length><e id=\"0\">"
        "<_type>zund.host.VirtualNic</_type><key>v1</key></e></candidateVnic>";
    // The message gives the type and the key of the object, joined by a colon.
    EXPECT_EQ(ErrorOf<Quillet::InvalidArgumentException>(config + inner + tail),
              "Keyed object contains itself: zund.host.VirtualNic:v1");
}

}  // namespace
