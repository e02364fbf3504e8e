/*
 * Checks the exclusive canonicalizer and the node filters on small parsed documents. A table of
 * cases covers the output for a start element, with namespace declarations taken from ancestors
 * that are not written. Separate tests cover what one table row cannot express: filters, inclusive
 * prefix lists, invalid start nodes and a very deep tree. The last two tests call the filter and
 * its iterator directly, without a canonicalizer.
 */
#include "quillet/main/xml/security/Canonicalizer.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "quillet/main/xml/security/test/TestXml.h"

using namespace Quillet;
using namespace Quillet::Xml;
using namespace Quillet::Xml::Security;
using namespace Quillet::Xml::Security::Test;

namespace {

// One row: parse document, start at the element with startId, compare the output byte for byte
// with expected. The name becomes part of the test's name, so it must be unique and consist of
// letters, digits or underscores.
struct SubtreeCase {
    const char* name;
    const char* document;
    const char* startId;  // empty: the root element
    const char* expected;
};

// Canonical forms of subtrees, where declarations come from ancestors that
// the output leaves out.
const SubtreeCase kSubtreeCases[] = {
    {"EmptyElementHasEndTag", "<a/>", "", "<a></a>"},
    {"CommentsDroppedWhitespaceKept", "<a> <!-- c --> <b/>\n</a>", "",
     "<a>  <b></b>\n</a>"},
    {"AncestorDeclarationUsedOnStart",
     "<r xmlns:p='urn:p' xmlns:q='urn:q'><p:s id='s'><c/></p:s></r>", "s",
     "<p:s xmlns:p=\"urn:p\" id=\"s\"><c></c></p:s>"},
    {"AncestorDeclarationUsedByAttribute", "<r xmlns:p='urn:p'><s id='s' p:a='1'/></r>",
     "s", "<s xmlns:p=\"urn:p\" id=\"s\" p:a=\"1\"></s>"},
    {"ChildRedeclaresWithOtherUri",
     "<p:s xmlns:p='urn:p'><p:c xmlns:p='urn:other'/><p:d xmlns:p='urn:p'/>"
     "<e xmlns:p='urn:third'/></p:s>",
     "",
     "<p:s xmlns:p=\"urn:p\"><p:c xmlns:p=\"urn:other\"></p:c><p:d></p:d><e></e></p:s>"},
    {"EmptyDefaultUndoesRenderedDefault", "<a xmlns='urn:a'><b xmlns=''/></a>", "",
     "<a xmlns=\"urn:a\"><b xmlns=\"\"></b></a>"},
    {"EmptyDefaultWithoutRenderedDefault", "<p:a xmlns:p='urn:p'><b xmlns=''/></p:a>", "",
     "<p:a xmlns:p=\"urn:p\"><b></b></p:a>"},
    {"NearerAncestorWins",
     "<r xmlns:p='urn:far'><m xmlns:p='urn:near'><p:s id='s'/></m></r>", "s",
     "<p:s xmlns:p=\"urn:near\" id=\"s\"></p:s>"},
    {"DefaultFromAncestor", "<r xmlns='urn:d'><s id='s'/></r>", "s",
     "<s xmlns=\"urn:d\" id=\"s\"></s>"},
    {"SiblingsDoNotShareRenderedDeclarations", "<r xmlns:p='urn:p'><p:a/><p:b/></r>", "",
     "<r><p:a xmlns:p=\"urn:p\"></p:a><p:b xmlns:p=\"urn:p\"></p:b></r>"},
    {"TextAndAttributeEscaping",
     "<a v='x&gt;y&#13;&#9;&#10;&quot;&amp;&lt;'>x&gt;y&#13;\"'</a>", "",
     "<a v=\"x>y&#xD;&#x9;&#xA;&quot;&amp;&lt;\">x&gt;y&#xD;\"'</a>"},
    {"UndeclaredPrefixSortsAmongUnqualified",
     "<a z='1' u:m='2' b='3' xmlns:q='urn:q' q:a='4'/>", "",
     "<a xmlns:q=\"urn:q\" b=\"3\" u:m=\"2\" z=\"1\" q:a=\"4\"></a>"},
    {"XmlAttributesSortByNamespaceAndAreNotInherited",
     "<r xml:lang='de'><s id='s' z='1' xml:space='preserve' xmlns:a='urn:a' "
     "a:b='2'/></r>",
     "s", "<s xmlns:a=\"urn:a\" id=\"s\" z=\"1\" xml:space=\"preserve\" a:b=\"2\"></s>"},
    {"XmlPrefixNeverDeclared",
     "<a xmlns:xml='http://www.w3.org/XML/1998/namespace' xml:lang='en'/>", "",
     "<a xml:lang=\"en\"></a>"},
    {"CDataWrittenAsText", "<a><![CDATA[<b> & ]]>c</a>", "", "<a>&lt;b&gt; &amp; c</a>"},
};

class SubtreeTest : public ::testing::TestWithParam<SubtreeCase> {};

// In AncestorDeclarationUsedOnStart, for instance, the start is p:s inside r. Its output declares
// p, which only r declares in the source, but not q, which nothing in the subtree uses.
TEST_P(SubtreeTest, MatchesExpectedForm) {
    const SubtreeCase& c = GetParam();
    Ref<Document> document = ParseXml(c.document);
    Node* start =
        *c.startId ? FindById(document.GetPtr(), c.startId) : document->GetRootElement();
    // Stops on a mistyped startId before the null pointer reaches the canonicalizer.
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(Canonical(C14NCanonicalizerExclusive(), start), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Exclusive, SubtreeTest, ::testing::ValuesIn(kSubtreeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A filter removes a node with everything beneath it, but it is not asked about the start node.
// Both halves use the same filter target and differ only in where they start.
TEST(CanonicalizerTest, ExcludedSubtreeIsAbsentButStartIsNeverFiltered) {
    Ref<Document> document =
        ParseXml("<r xmlns:p='urn:p'><keep/><p:sig id='x'><p:in/></p:sig>tail</r>");
    ElementNode* root = document->GetRootElement();
    ElementNode* excluded = FindById(root, "x");
    // The text "tail" stays because it is a sibling of the excluded element, not part of it. The
    // declaration of p goes, as its only users were inside.
    EXPECT_EQ(Canonical(C14NCanonicalizerExclusive(), root,
                        std::make_shared<ExcludeNodeFilter>(excluded)),
              "<r><keep></keep>tail</r>");
    // Here the start is the very node the filter rejects, and it is still written whole, with p
    // declared from the ancestor r.
    EXPECT_EQ(Canonical(C14NCanonicalizerExclusive(), excluded,
                        std::make_shared<ExcludeNodeFilter>(excluded)),
              "<p:sig xmlns:p=\"urn:p\" id=\"x\"><p:in></p:in></p:sig>");
}

// The prefix a is in scope but no element or attribute name uses it, so its declarations appear
// only when the list asks for them. "#default" stands for the default namespace.
TEST(CanonicalizerTest, InclusivePrefixesFollowInclusiveRules) {
    Ref<Document> document = ParseXml(
        "<r xmlns='urn:d' xmlns:a='urn:a' xmlns:b='urn:b'>"
        "<s id='s'><c xmlns:a='urn:a2'/><c xmlns:a='urn:a'/></s></r>");
    Node* start = FindById(document.GetPtr(), "s");
    // At the start element every listed prefix in scope is declared; below it
    // only where one changes; unlisted prefixes stay exclusive.
    EXPECT_EQ(Canonical(C14NCanonicalizerExclusive({"a", "#default", "none"}), start),
              "<s xmlns=\"urn:d\" xmlns:a=\"urn:a\" id=\"s\"><c "
              "xmlns:a=\"urn:a2\"></c><c></c></s>");
    // Without a list, the first c loses its urn:a2 declaration as well, because exclusive rules
    // look only at prefixes in use.
    EXPECT_EQ(Canonical(C14NCanonicalizerExclusive(), start),
              "<s xmlns=\"urn:d\" id=\"s\"><c></c><c></c></s>");
}

// A text node and a null start both end in std::bad_cast, not in empty output.
TEST(CanonicalizerTest, StartMustBeAnElement) {
    Ref<Document> document = ParseXml("<a>text</a>");
    Node* text = document->GetRootElement()->GetFirstChild();
    EXPECT_THROW(Canonical(C14NCanonicalizerExclusive(), text), std::bad_cast);
    EXPECT_THROW(Canonical(C14NCanonicalizerExclusive(), nullptr), std::bad_cast);
}

TEST(CanonicalizerTest, DeepTreeBuiltByCode) {
    // Deeper than any call stack would carry by recursion.
    Ref<ElementNode> root;
    CreateElement("", "e", root);
    ElementNode* leaf = root.GetPtr();
    const int depth = 200000;
    // Starts at 1 because the root is already the first of the 200000 elements. The local
    // reference ends with each round, so from then on the parent has to keep the child alive for
    // leaf to stay valid.
    for (int i = 1; i < depth; ++i) {
        Ref<ElementNode> child;
        CreateElement("", "e", child);
        leaf->AppendElementChild(child.GetPtr());
        leaf = child.GetPtr();
    }
    std::string out = Canonical(C14NCanonicalizerExclusive(), root.GetPtr());
    // Each element contributes "<e>" and "</e>", 3 + 4 = 7 bytes, so 1400000 in total.
    EXPECT_EQ(out.size(), static_cast<size_t>(depth) * 7);
    EXPECT_EQ(out.substr(0, 6), "<e><e>");
}

// The filter rejects comments and text made up of whitespace alone. A CDATA section holding one
// space is accepted, and so is " y ", since one visible character is enough.
TEST(NodeFilterTest, SkipWsAndComments) {
    Ref<Document> document = ParseXml("<a> \t\r\n<!--c--><b/>x<![CDATA[ ]]> y </a>");
    SkipWsAndCommentsFilter filter;
    std::string accepted;
    for (Node* n = document->GetRootElement()->GetFirstChild(); n;
         n = n->GetNextSibling())
        accepted += (filter.Accept(n) ? "1" : "0");
    EXPECT_EQ(accepted, "001111");  // blank text, comment, b, "x", CDATA, " y "
    // A text node that was never given any text counts as blank too.
    Ref<TextNode> empty;
    CreateTextNode(empty);
    EXPECT_FALSE(filter.Accept(empty.GetPtr()));
}

// The iterator stands only on accepted nodes: Enter passes over the comment and the space to reach
// b, and Advance passes over the second comment to reach c.
TEST(NodeFilterTest, IteratorSkipsRejectedNodes) {
    Ref<Document> document = ParseXml("<a><!--x--> <b/><!--y--><c/>\n</a>");
    FilteredNodeIterator position(document->GetRootElement(),
                                  std::make_shared<SkipWsAndCommentsFilter>());
    FilteredNodeIterator child = position.Enter();
    ASSERT_FALSE(child.IsEmpty());
    EXPECT_EQ(dynamic_cast<ElementNode*>(child.GetNode())->GetName(), "b");
    child.Advance();
    EXPECT_EQ(dynamic_cast<ElementNode*>(child.GetNode())->GetName(), "c");
    // Only the newline text follows c; it is rejected, so the iterator runs off the end.
    child.Advance();
    EXPECT_TRUE(child.IsEmpty());
    // Advancing at the end is allowed and leaves the iterator empty.
    child.Advance();
    EXPECT_TRUE(child.IsEmpty());
}

}  // namespace
