// Link resolution over trees of the test module's holder type: its "nics"
// and "tagged" arrays are linkable, "primary" and "backups" link to nics.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/LinkResolver.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "ostik/typeSystem/test/TestModules.h"

using namespace Ostik;
using OstikTest::Holder;
using OstikTest::Sample;
using OstikTest::Tagged;

namespace {

class LinkResolverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { OstikTest::RegisterTestModules(); }
};

// Records every report as one line.
class RecordingHandler : public LinkErrorHandler {
public:
    void UnsetKey(DataObject*, const DataField& field, DataObject*) override {
        lines.push_back("unset " + field.GetName());
    }
    void EmptyKey(DataObject*, const DataField& field, DataObject*) override {
        lines.push_back("empty " + field.GetName());
    }
    void DuplicateKey(DataObject*, const std::string& key, const DataField& field,
                      DataObject*) override {
        lines.push_back("duplicate " + key + " " + field.GetName());
    }
    void EmptyLink(DataObject*, const DataField* field, int32_t index) override {
        lines.push_back("empty link " + (field ? field->GetName() : "-") + " " +
                        std::to_string(index));
    }
    void UnresolvedLink(DataObject*, const std::string& key, int32_t index) override {
        lines.push_back("unresolved " + key + " " + std::to_string(index));
    }
    void TypeMismatch(DataObject*, const Type* expected, DataObject*) override {
        lines.push_back("mismatch " + expected->GetName());
    }

    std::vector<std::string> lines;
};

Sample* Nic(Holder& h, const std::string& key) {
    auto* nic = new Sample();
    nic->key = key;
    GetOrCreateArray(h.nics)->Append(nic);
    return nic;
}

Tagged* Tag(Holder& h, const char* key) {
    auto* tag = new Tagged();
    if (key) tag->key = std::string(key);
    GetOrCreateArray(h.tagged)->Append(tag);
    return tag;
}

TEST_F(LinkResolverTest, IndexesLinkablesOfTheWholeTree) {
    Quillet::Ref<Holder> root(new Holder());
    Sample* first = Nic(*root, "tpnic0");
    Sample* second = Nic(*root, "tpnic1");
    Nic(*root, "tpnic0");  // duplicate: the first stays
    root->inner = new Holder();
    Sample* nested = Nic(*root->inner, "tpnic2");
    Tag(*root, nullptr);  // unset key: reported, not indexed
    Tag(*root, "");
    Tagged* tag = Tag(*root, "t1");

    RecordingHandler handler;
    Quillet::Ref<LinkResolver> resolver;
    CreateLinkResolver(root.GetPtr(), &handler, resolver);
    EXPECT_EQ(handler.lines,
              (std::vector<std::string>{"unset tagged", "empty tagged", "duplicate tpnic0 nics"}));
    EXPECT_EQ(resolver->Resolve("tpnic0"), first);
    EXPECT_EQ(resolver->Resolve("tpnic2"), nested);
    EXPECT_EQ(resolver->Resolve("t1"), tag);

    // An object of an indexed key changes nothing.
    Quillet::Ref<Sample> other(new Sample());
    other->key = "tpnic1";
    resolver->AddLinkable(other.GetPtr());
    EXPECT_EQ(resolver->Resolve("tpnic1"), second);

    handler.lines.clear();
    Quillet::Ref<Array<std::string>> keys(
        new Array<std::string>(std::vector<std::string>{"tpnic1", "nope", "tpnic2"}));
    std::vector<Quillet::Ref<DataObject>> found;
    resolver->ResolveArray(keys.GetPtr(), found);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].GetPtr(), second);
    EXPECT_EQ(found[1], nullptr);
    EXPECT_EQ(found[2].GetPtr(), nested);
    EXPECT_EQ(handler.lines, (std::vector<std::string>{"unresolved nope -1", "unresolved nope 1"}));

    handler.lines.clear();
    EXPECT_EQ(resolver->Resolve(""), nullptr);
    EXPECT_EQ(handler.lines, (std::vector<std::string>{"empty link - -1", "unresolved  -1"}));

    resolver->RemoveLinkable(second);
    handler.lines.clear();
    EXPECT_EQ(resolver->Resolve("tpnic1"), nullptr);
    EXPECT_EQ(handler.lines, (std::vector<std::string>{"unresolved tpnic1 -1"}));
    EXPECT_THROW(resolver->RemoveLinkable(second), Quillet::InvalidArgumentException);

    handler.lines.clear();
    resolver->ReportTypeMismatch(root->GetType(), first, 0);
    EXPECT_EQ(handler.lines, (std::vector<std::string>{"mismatch ostiktest.Holder"}));
}

TEST_F(LinkResolverTest, PanicHandlerEndsTheWork) {
    Quillet::Ref<Holder> root(new Holder());
    Nic(*root, "tpnic0");
    const DataField& nics = *root->GetDataType()->FindProperty("nics");
    const DataField& primary = *root->GetDataType()->FindProperty("primary");
    PanicLinkErrorHandler handler;
    Quillet::Ref<LinkResolver> resolver;
    CreateLinkResolver(root.GetPtr(), &handler, resolver);

    struct Case {
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {[&] { resolver->Resolve("tpnic9"); }, "Unable to resolve link 'tpnic9'"},
        {[&] { handler.UnresolvedLink(root.GetPtr(), "k", 3); },
         "Unable to resolve link 'k' at array index 3"},
        {[&] { handler.EmptyLink(root.GetPtr(), nullptr, 2); }, "Empty link at 2"},
        {[&] { handler.EmptyLink(root.GetPtr(), &primary, -1); },
         "Empty link in field primary (wsdl name primary, data type ostiktest.Sample)"},
        {[&] { handler.EmptyLink(root.GetPtr(), &primary, 4); },
         "Empty link in field primary[4] (wsdl name primary, data type ostiktest.Sample)"},
        {[&] { handler.DuplicateKey(root.GetPtr(), "tpnic0", nics, root.GetPtr()); },
         "Duplicate key 'tpnic0' in linkable ostiktest.Holder referenced by field nics (wsdl "
         "name nics)"},
        {[&] { resolver->ReportTypeMismatch(root->GetType(), root.GetPtr(), 0); },
         "Type mis-match when resolving link. Expected ostiktest.Holder found ostiktest.Holder"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const LinkResolutionException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(resolver->Resolve("tpnic0")->GetType()->GetName(), "ostiktest.Sample");
}

}  // namespace
