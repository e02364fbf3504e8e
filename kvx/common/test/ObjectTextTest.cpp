// Stored object text: SOAP text read back, the configuration text form as the
// fallback, and the result filter completing text of an older version.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bindings/SchemaRegistration.h"
#include "kvx/common/KvxObjectText.h"
#include "kvx/common/KvxResultFilter.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/soap/ConfigText.h"
#include "ostik/soap/SoapSerializer.h"
#include "ostik/soap/test/SampleBuilder.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/VersionMap.h"
#include "quillet/main/config/XmlConfig.h"
#include "quillet/system/Exception.h"
#include "quillet/system/ExceptionLayers.h"

namespace {

using namespace Ostik;
using Quillet::Ref;

// The schema modules are registered once for the suite, before a test looks up a type by name. The
// tests create objects and reach properties through the type registry, so no generated class of
// these schema types is included.
class ObjectText : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
    }

    static Ref<DataObject> Make(const char* typeName) {
        return AsDataObjectType(TypeRegistry::Get()->GetType(typeName))->CreateInstance();
    }
    static const DataProperty* Property(const DataObject* object, const char* name) {
        return object->GetDataType()->FindProperty(name);
    }
    static Ref<Any> Get(DataObject* object, const char* name) {
        return Property(object, name)->GetValue(object);
    }
    static const Version* V(const char* name) { return VersionMap::Get()->FindVersion(name); }
    // The newest version of the management API, which knows the framework's types.
    static Ref<Version> ApiVersion() {
        // The descriptor's type serves only to find the namespace index that the version lookup
        // needs.
        return GetCurrentVersion(
            TypeRegistry::Get()->GetType("zund.vm.ConfigOptionDescriptor")->GetVersion()->GetNamespaceIndex(),
            false);
    }

    // A configuration option descriptor as the API's version 4 knows it.
    static Ref<DataObject> Descriptor() {
        // Of the four flags only createSupported is true. runSupported and upgradeSupported are
        // false, so when a later test reads them back as true, the value came from the filter and
        // not from this object.
        Ref<DataObject> d = Make("zund.vm.ConfigOptionDescriptor");
        Property(d.GetPtr(), "key")->SetString(d.GetPtr(), "tqx-1");
        Property(d.GetPtr(), "createSupported")->SetBool(d.GetPtr(), true);
        Property(d.GetPtr(), "defaultConfigOption")->SetBool(d.GetPtr(), false);
        Property(d.GetPtr(), "runSupported")->SetBool(d.GetPtr(), false);
        Property(d.GetPtr(), "upgradeSupported")->SetBool(d.GetPtr(), false);
        return d;
    }

    // The configuration text form of the value under "val", as stored text.
    static std::string ConfigForm(const Any* value, const Version* version) {
        // The configuration works on this string: Save writes the tree back into it. Without the
        // Save before the return, the caller would get the bare root element.
        std::string text = "<ConfigRoot/>";
        Ref<Quillet::Service::Config> config;
        Quillet::Service::CreateXmlConfigFromString(text, config, false);
        config->Load();
        Ref<Quillet::Service::Config::View> view;
        config->GetView("val", view);
        // The version decides which properties are written. A null version keeps all that
        // Descriptor sets, while version 4 leaves out runSupported, which the filter then has to
        // supply.
        SerializeToConfig(value, view.GetPtr(), "", 0, version);
        config->Save();
        return text;
    }

    // Writes the filter file of the entries (key, value) and loads it.
    static bool LoadFilter(const std::vector<std::pair<std::string, Ref<Any>>>& entries,
                           const std::string& name) {
        // The table is an ordinary array of KeyAnyValue objects written as SOAP text, so the
        // filter file has the same form as other stored text. An empty list still gives a file,
        // and that file is refused by the Init call below.
        Ref<DataArrayBase> array(NewDataArrayOf(GetType<KeyAnyValue>()));
        for (const auto& [key, value] : entries) {
            Ref<KeyAnyValue> entry(new KeyAnyValue());
            entry->key = key;
            entry->value = value;
            array->Append(entry.GetPtr());
        }
        // Each caller passes its own name, so no test finds the filter file of another. The slash
        // at the end is needed because the file name is simply appended.
        const std::string directory = KvxTest::TempDir() + "/" + name + "/";
        std::filesystem::create_directories(directory);
        // The stream is a temporary that is closed at the end of this statement. The file is
        // therefore complete on disk before Init opens it.
        std::ofstream(directory + "kvxResultFilter.xml")
            << Soap::SerializeToXmlString(array.GetPtr(), 4096, ApiVersion().GetPtr());
        return KvxResultFilter_Init(directory);
    }
};

TEST_F(ObjectText, SoapTextReadsBackWithoutTheFallback) {
    Ref<DataObject> descriptor = Descriptor();
    std::string text;
    SerializeToString(text, descriptor.GetPtr());
    KvxTest::LogCapture log;
    Ref<Any> back;
    // With true as the last argument a failed read throws instead of only being logged, so a
    // broken text cannot pass here unnoticed.
    KvxUtil_DeserializeObject(back, text, true);
    EXPECT_TRUE(AreEqualStrict(descriptor.GetPtr(), back.GetPtr())) << text;
    // The fallback names XMLStringConfig in the log when it fails to load a text. Its absence
    // supports that the SOAP reading alone gave the object.
    EXPECT_FALSE(log.Contains("XMLStringConfig"));

    // A null object is written as the empty string, and the empty string reads back as null. This
    // is no failure, even with the throwing flag set.
    SerializeToString(text, nullptr);
    EXPECT_EQ(text, "");
    KvxUtil_DeserializeObject(back, "", true);
    EXPECT_EQ(back, nullptr);
}

TEST_F(ObjectText, SampleOfEveryDataTypeReadsBack) {
    int checked = 0;
    for (const DataObjectType* type : SoapTest::AllDataTypes()) {
        // Types of versions that are not served cannot travel as SOAP text.
        const Version* version = SoapTest::SampleVersion(type);
        if (version->GetWireId().empty() || version->IsDisabled()) continue;
        Ref<Any> sample = SoapTest::SampleBuilder(version).MakeObject(type);
        // The builder may return null for a type it has no sample for; such a type is passed over
        // and not counted.
        if (!sample) continue;
        std::string text;
        SerializeToString(text, static_cast<DataObject*>(sample.GetPtr()));
        Ref<Any> back;
        // The exception is caught inside the loop so that one type that fails is reported by name
        // and the remaining types are still tried.
        try {
            KvxUtil_DeserializeObject(back, text, true);
        } catch (const Quillet::Exception& e) {
            ADD_FAILURE() << type->GetName() << ": " << e.what();
            continue;
        }
        // Counted once the text was read, before the comparison, so a type that reads back unequal
        // is counted as well as reported.
        ++checked;
        EXPECT_TRUE(AreEqualStrict(sample.GetPtr(), back.GetPtr())) << type->GetName();
    }
    // The loop skips types in two places. This lower bound keeps the test from passing when nearly
    // all of them were skipped.
    EXPECT_GT(checked, 1000);
}

TEST_F(ObjectText, ConfigurationFormIsTheFallback) {
    Ref<DataObject> descriptor = Descriptor();
    const std::string text = ConfigForm(descriptor.GetPtr(), nullptr);
    Ref<Any> back;
    KvxUtil_DeserializeObject(back, text, true);
    EXPECT_TRUE(AreEqualStrict(descriptor.GetPtr(), back.GetPtr())) << text;

    // A type mismatch in the form gives what was read, whatever the flag.
    back = nullptr;
    // The form is well-formed XML, but its type name is not registered, so there is no object to
    // build. The result is null and no exception leaves the call, unlike text that cannot be
    // parsed.
    KvxUtil_DeserializeObject(
        back, "<ConfigRoot><val><_type>no.such.Type</_type></val></ConfigRoot>", true);
    EXPECT_EQ(back, nullptr);
}

TEST_F(ObjectText, TextThatIsNotXmlAtAll) {
    KvxTest::LogCapture log;
    // The output starts with a value, so the null found afterwards shows that a failed read clears
    // it.
    Ref<Any> back = Box(1);
    KvxUtil_DeserializeObject(back, "not < xml", false);
    EXPECT_EQ(back, nullptr);
    EXPECT_TRUE(log.Contains("Failed to load XMLStringConfig")) << log.Get();
    // The same text with the flag set: the parser's exception reaches the caller.
    EXPECT_THROW(KvxUtil_DeserializeObject(back, "not < xml", true),
                 Quillet::Xml::XMLParseException);
}

// The second entry is for a type that does not occur in the text. It must load, and it must not
// disturb the completion of the descriptor.
TEST_F(ObjectText, FilterCompletesTextOfAnOlderVersion) {
    ASSERT_TRUE(LoadFilter({{"zund.vm.ConfigOptionDescriptor/runSupported", GetBoxedBool(true)},
                            {"pravl.LocalizableMessage/key", Box(std::string("unused"))}},
                           "older"));
    ASSERT_NE(KvxResultFilter_Get(), nullptr);
    const Version* version4 = V("zund.version.version4");
    ASSERT_NE(version4, nullptr);
    Ref<DataObject> descriptor = Descriptor();
    std::string text;
    SerializeToString(text, descriptor.GetPtr(), version4);
    // This is the precondition of the test: if version 4 wrote runSupported, nothing would be
    // missing and the filter would not be asked.
    ASSERT_EQ(text.find("runSupported"), std::string::npos) << text;

    Ref<Any> back;
    KvxUtil_DeserializeObject(back, text, true);
    auto* read = static_cast<DataObject*>(back.GetPtr());
    ASSERT_NE(read, nullptr);
    // From the table, and from the object's own flag.
    EXPECT_TRUE(static_cast<Primitive<bool>*>(Get(read, "runSupported").GetPtr())->value);
    // The table has no entry for upgradeSupported. The one true flag that the descriptor carries
    // is createSupported, and the result follows it.
    EXPECT_TRUE(static_cast<Primitive<bool>*>(Get(read, "upgradeSupported").GetPtr())->value);

    // The configuration form of the same version is completed alike.
    const std::string form = ConfigForm(descriptor.GetPtr(), version4);
    back = nullptr;
    KvxUtil_DeserializeObject(back, form, true);
    read = static_cast<DataObject*>(back.GetPtr());
    ASSERT_NE(read, nullptr) << form;
    EXPECT_TRUE(static_cast<Primitive<bool>*>(Get(read, "runSupported").GetPtr())->value);
}

TEST_F(ObjectText, FilterKeyOfABaseTypeCompletesDerivedObjects) {
    // The table names the base type while the object read is of a derived type. The filter must
    // therefore find entries for the type that declares the property and not just for the object's
    // exact type.
    const char* base = "zund.vm.device.VirtualDiskOption.RawDiskVer2BackingOption";
    ASSERT_TRUE(LoadFilter({{std::string(base) + "/uuid", GetBoxedBool(true)}}, "base"));
    const Version* version1 = V("zund.version.version1");
    const Type* derived = TypeRegistry::Get()->GetType(
        "zund.vm.device.VirtualDiskOption.PartitionedRawDiskVer2BackingOption");
    Ref<Any> sample = SoapTest::SampleBuilder(version1).MakeObject(derived);
    ASSERT_NE(sample, nullptr);
    std::string text;
    SerializeToString(text, static_cast<DataObject*>(sample.GetPtr()), version1);
    Ref<Any> back;
    KvxUtil_DeserializeObject(back, text, true);
    ASSERT_NE(back, nullptr);
    // Completing a property must not change what was read: the object keeps its derived type.
    EXPECT_EQ(back->GetType(), derived);
    EXPECT_TRUE(static_cast<Primitive<bool>*>(
                    Get(static_cast<DataObject*>(back.GetPtr()), "uuid").GetPtr())
                    ->value);
}

TEST_F(ObjectText, FilterValuesFromTheObjectItself) {
    // The table must hold at least one entry to load, so it gets one that has nothing to do with
    // the two properties filled below.
    ASSERT_TRUE(LoadFilter({{"zund.vm.ConfigOptionDescriptor/key", Box(std::string("k"))}},
                           "own"));
    Ref<DataObject> info = Make("zund.Datastore.Info");
    // 1 << 40 does not fit in 32 bits, so a value cut short on its way to maxMemoryFileSize would
    // show.
    Property(info.GetPtr(), "maxFileSize")->SetLong(info.GetPtr(), 1LL << 40);
    Ref<DataObject> blocks = Make("zund.host.DiskBlockInfo");
    Property(blocks.GetPtr(), "size")->SetLong(blocks.GetPtr(), 4096);
    // FillProperties is called directly with pairs of property and object. Neither property is in
    // the table: maxMemoryFileSize is taken from maxFileSize and mapLength from size, each of the
    // same object.
    MissingPropertyList missing = {{Property(info.GetPtr(), "maxMemoryFileSize"), info},
                                   {Property(blocks.GetPtr(), "mapLength"), blocks}};
    KvxResultFilter_Get()->FillProperties(missing);
    EXPECT_EQ(static_cast<Primitive<long>*>(Get(info.GetPtr(), "maxMemoryFileSize").GetPtr())->value,
              1LL << 40);
    EXPECT_EQ(static_cast<Primitive<long>*>(Get(blocks.GetPtr(), "mapLength").GetPtr())->value,
              4096);
}

TEST_F(ObjectText, FilterValueOfTheWrongKindIsAnErrorOfSetting) {
    // Loading accepts a number for a boolean property. The kind of a value comes to light only
    // when it is set on an object, which is why the load is asserted to succeed.
    ASSERT_TRUE(LoadFilter({{"zund.vm.ConfigOptionDescriptor/runSupported", Box(7)}}, "kind"));
    Ref<DataObject> descriptor = Descriptor();
    MissingPropertyList missing = {{Property(descriptor.GetPtr(), "runSupported"), descriptor}};
    KvxTest::LogCapture log;
    // The failure is logged with the property and type names and also thrown to the caller.
    EXPECT_THROW(KvxResultFilter_Get()->FillProperties(missing), Quillet::Exception);
    EXPECT_TRUE(log.Contains(
        "[KvxResultFilter] Error when setting property runSupported on zund.vm.ConfigOptionDescriptor"))
        << log.Get();
}

TEST_F(ObjectText, FilterFilesThatStopTheStart) {
    KvxTest::LogCapture log;
    EXPECT_FALSE(LoadFilter({}, "empty"));
    EXPECT_TRUE(log.Contains("KvxResultFilter::Init threw")) << log.Get();
    EXPECT_TRUE(log.Contains("Cannot read table from file")) << log.Get();
    // After a failed start there is no filter at all, also when an earlier test in this process
    // had loaded one.
    EXPECT_EQ(KvxResultFilter_Get(), nullptr);
    EXPECT_FALSE(KvxResultFilter_Init(KvxTest::TempDir() + "/missing/"));
    // Keys are checked while loading: each needs a slash between type and property, and both names
    // must be known. One bad key refuses the whole file.
    EXPECT_FALSE(LoadFilter({{"no slash", Box(1)}}, "slash"));
    EXPECT_FALSE(LoadFilter({{"zund.vm.ConfigOptionDescriptor/noSuch", Box(1)}}, "unknown"));
    EXPECT_FALSE(LoadFilter({{"no.such.Type/key", Box(1)}}, "type"));
}

}  // namespace
