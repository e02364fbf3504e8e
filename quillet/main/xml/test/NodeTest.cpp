/*
 * Checks the node tree by building small trees by hand and comparing what comes out. Serializer
 * tests compare compact and indented output with exact strings, link tests change parents and
 * siblings and then read the chains in both directions, and lookup tests search by local name, nil
 * marker and namespace. Nodes are reference counted and a parent keeps its children alive, which
 * is why temporaries can be appended directly. Refused operations must throw and leave the links
 * as they were.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quillet/main/xml/NodeImpl.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Writer.h"

using namespace Quillet;
using namespace Quillet::Xml;

namespace {

// Splits at the first colon, so "p:b" gives prefix "p" and name "b", while "b" gets an empty
// prefix. No namespace is declared for the prefix.
Ref<ElementNode> El(const std::string& qname) {
    size_t colon = qname.find(':');
    Ref<ElementNode> e;
    if (colon == std::string::npos)
        CreateElement("", qname, e);
    else
        CreateElement(qname.substr(0, colon), qname.substr(colon + 1), e);
    return e;
}

// A text node is created empty and gets its content in a second step.
Ref<TextNode> Text(const std::string& text) {
    Ref<TextNode> t;
    CreateTextNode(t);
    t->SetText(text);
    return t;
}

// Writes without added indentation, so the result shows exactly which characters the nodes
// themselves produce.
std::string Compact(const Node* node) {
    Ref<StringWriter> w;
    CreateStringWriter(w);
    node->Write(w.GetPtr());
    return w->GetString();
}

// Same route as Compact, but through the indenting writer method.
std::string Pretty(const Node* node) {
    Ref<StringWriter> w;
    CreateStringWriter(w);
    node->WritePretty(w.GetPtr());
    return w->GetString();
}

// Calls the escaping function directly, with no node involved.
std::string Escaped(const std::string& text) {
    Ref<StringWriter> w;
    CreateStringWriter(w);
    WriteEscaped(w.GetPtr(), text);
    return w->GetString();
}

// ---- serializer -----------------------------------------------------------

struct SerializerCase {
    const char* name;
    // A function and not a finished tree, so the nodes are created when the test runs and not when
    // it is registered.
    std::function<Ref<Node>()> build;
    std::string compact;
    std::string pretty;
};

class SerializerTest : public ::testing::TestWithParam<SerializerCase> {};

// Writes the same tree twice, so the compact pass must leave it fit for the indented one.
TEST_P(SerializerTest, WritesCompactAndPretty) {
    Ref<Node> node = GetParam().build();
    EXPECT_EQ(Compact(node.GetPtr()), GetParam().compact);
    EXPECT_EQ(Pretty(node.GetPtr()), GetParam().pretty);
}

// In a document each top-level node ends with a newline, the last one included; a bare element
// gets none. Indentation is two spaces per level.
INSTANTIATE_TEST_SUITE_P(
    Golden, SerializerTest,
    ::testing::Values(
        SerializerCase{"DeclarationAndNesting",
                       [] {
                           Ref<Document> d;
                           CreateDocument(d);
                           d->SetVersion("1.0");
                           Ref<ElementNode> a = El("a"), b = El("b");
                           b->AppendTextChild(Text("x").GetPtr());
                           a->AppendElementChild(b.GetPtr());
                           d->AppendChild(a.GetPtr());
                           // The new reference counts on the same object before the local one goes
                           // away, so the tree survives the return.
                           return Ref<Node>(d.GetPtr());
                       },
                       "<?xml version=\"1.0\"?>\n<a><b>x</b></a>\n",
                       "<?xml version=\"1.0\"?>\n<a>\n  <b>x</b>\n</a>\n"},
        SerializerCase{"EncodingInDeclarationNoVersionNoDeclaration",
                       [] {
                           Ref<Document> d;
                           // The encoding alone produces no declaration: output starts with the
                           // root element.
                           CreateDocument(d);
                           d->SetEncoding("UTF-8");  // ignored without a version
                           d->AppendChild(El("r").GetPtr());
                           return Ref<Node>(d.GetPtr());
                       },
                       "<r/>\n", "<r/>\n"},
        SerializerCase{"VersionAndEncoding",
                       [] {
                           Ref<Document> d;
                           CreateDocument(d);
                           d->SetVersion("1.0");
                           d->SetEncoding("UTF-8");
                           d->AppendChild(El("r").GetPtr());
                           return Ref<Node>(d.GetPtr());
                       },
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>\n",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>\n"},
        SerializerCase{"EmptyChildElement",
                       [] {
                           // The tree starts at an element, so neither form ends with a newline.
                           Ref<ElementNode> a = El("a");
                           a->AppendChild(El("b").GetPtr());
                           return Ref<Node>(a.GetPtr());
                       },
                       "<a><b/></a>", "<a>\n  <b/>\n</a>"},
        SerializerCase{"TextFirstDecidesNoLineMode",
                       [] {
                           // The first child decides the layout. With text first no line breaks
                           // are added, but the two spaces of indentation before the nested
                           // element are still written.
                           Ref<ElementNode> a = El("a");
                           a->AppendChild(Text("t").GetPtr());
                           a->AppendChild(El("b").GetPtr());
                           return Ref<Node>(a.GetPtr());
                       },
                       "<a>t<b/></a>", "<a>t  <b/></a>"},
        SerializerCase{"CommentFirstIsLineMode",
                       [] {
                           // A comment as first child does not count as text, so each child gets
                           // its own line.
                           Ref<ElementNode> a = El("a");
                           // The temporary reference owns the node until AppendChild has linked it
                           // to its parent.
                           a->AppendChild(Ref<Node>(new CommentNodeImpl("c")).GetPtr());
                           a->AppendChild(El("b").GetPtr());
                           return Ref<Node>(a.GetPtr());
                       },
                       "<a><!--c--><b/></a>", "<a>\n  <!--c-->\n  <b/>\n</a>"},
        SerializerCase{"ThreeLevels",
                       [] {
                           // Indentation grows to four spaces at the second level, while the
                           // element holding text stays on one line.
                           Ref<ElementNode> a = El("a"), b = El("p:b"), c = El("c");
                           c->AppendTextChild(Text("t").GetPtr());
                           b->AppendElementChild(c.GetPtr());
                           b->AppendElementChild(El("d").GetPtr());
                           a->AppendElementChild(b.GetPtr());
                           return Ref<Node>(a.GetPtr());
                       },
                       "<a><p:b><c>t</c><d/></p:b></a>",
                       "<a>\n  <p:b>\n    <c>t</c>\n    <d/>\n  </p:b>\n</a>"},
        SerializerCase{"AttributesInByteOrderOnEmptyTag",
                       [] {
                           // Sorting is by byte value, not alphabetical: 'Z' (0x5A) comes before
                           // 'a' (0x61). The namespace declaration is sorted among the ordinary
                           // attributes.
                           Ref<ElementNode> e = El("e");
                           e->SetAttribute("z", "1");
                           e->SetAttribute("a", "2");
                           e->SetAttribute("Z", "3");
                           e->SetAttribute("xmlns:p", "u");
                           return Ref<Node>(e.GetPtr());
                       },
                       "<e Z=\"3\" a=\"2\" xmlns:p=\"u\" z=\"1\"/>",
                       "<e Z=\"3\" a=\"2\" xmlns:p=\"u\" z=\"1\"/>"},
        SerializerCase{"EscapedTextAndAttribute",
                       [] {
                           Ref<ElementNode> e = El("e");
                           // Covers all five characters that have predefined XML entities; both
                           // kinds of quote are escaped whatever the delimiter.
                           e->SetAttribute("v", "<\"'&>");
                           // The literal is split because "\x01b" would be read as one hex escape.
                           // The explicit length 7 covers a, 0x01, b, 0x1b, tab, newline and
                           // carriage return; the last three come out unchanged.
                           e->AppendChild(Text(std::string("a\x01" "b\x1b\t\n\r", 7)).GetPtr());
                           return Ref<Node>(e.GetPtr());
                       },
                       "<e v=\"&lt;&quot;&apos;&amp;&gt;\">a%01b%1b\t\n\r</e>",
                       "<e v=\"&lt;&quot;&apos;&amp;&gt;\">a%01b%1b\t\n\r</e>"},
        SerializerCase{"CDataCommentsAndPIsUnescaped",
                       [] {
                           Ref<Document> d;
                           CreateDocument(d);
                           d->AppendChild(Ref<Node>(new ProcessingInstructionNodeImpl("pi", "x<y")).GetPtr());
                           Ref<ElementNode> r = El("r");
                           Ref<Node> cdata(new CDataNodeImpl());
                           // The content is an ordinary text child, written raw because its parent
                           // is a CDATA node.
                           cdata->AppendChild(Text("a<b&").GetPtr());
                           r->AppendChild(cdata.GetPtr());
                           d->AppendChild(r.GetPtr());
                           // Comments and processing instructions may stand beside the root
                           // element, before or after it.
                           d->AppendChild(Ref<Node>(new CommentNodeImpl(" <&> ")).GetPtr());
                           return Ref<Node>(d.GetPtr());
                       },
                       "<?pi x<y?>\n<r><![CDATA[a<b&]]></r>\n<!-- <&> -->\n",
                       "<?pi x<y?>\n<r><![CDATA[a<b&]]></r>\n<!-- <&> -->\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteEscaped, ControlBytesAsPercentHexAndNulNeverRaw) {
    // Control bytes become a percent sign and two lowercase hex digits, so 0x1b is written as
    // "%1b".
    EXPECT_EQ(Escaped(std::string("\x01\x1b\x1f\x0b\x0c", 5)), "%01%1b%1f%0b%0c");
    // The length 3 keeps the NUL inside the string; without it the text would end after "a".
    EXPECT_EQ(Escaped(std::string("a\0b", 3)), "a%00b");
    // Tab, newline and carriage return are exempt, and bytes from 0x80 up pass through, which
    // keeps UTF-8 sequences intact.
    EXPECT_EQ(Escaped("\t\n\r plain \xc3\xa9"), "\t\n\r plain \xc3\xa9");
    EXPECT_EQ(Escaped("<>&'\""), "&lt;&gt;&amp;&apos;&quot;");
    EXPECT_EQ(Escaped(""), "");
}

// A document may exist without a root; the error appears when it is written, even though a version
// is set.
TEST(Document, WithoutRootRefusesToWrite) {
    Ref<Document> d;
    CreateDocument(d);
    d->SetVersion("1.0");
    try {
        Compact(d.GetPtr());
        FAIL() << "wrote a document without root";
    } catch (const InvalidStateException& e) {
        EXPECT_STREQ(e.what(), "No root - no doc.");
    }
}

// ---- tree links -----------------------------------------------------------

struct RefusalCase {
    // Describes one forbidden pairing of parent and child, with the exact message expected. Both
    // are factories, so each test works on nodes of its own.
    const char* name;
    std::function<Ref<Node>()> parent;
    std::function<Ref<Node>()> child;
    const char* message;
};

// These wrappers return the common node type, which lets them serve as factories in the table.
Ref<Node> NewDocument() {
    Ref<Document> d;
    CreateDocument(d);
    return Ref<Node>(d.GetPtr());
}
Ref<Node> NewElement() { return Ref<Node>(El("e").GetPtr()); }
Ref<Node> NewText() { return Ref<Node>(Text("t").GetPtr()); }
Ref<Node> NewCData() { return Ref<Node>(new CDataNodeImpl()); }
Ref<Node> NewComment() { return Ref<Node>(new CommentNodeImpl("c")); }
Ref<Node> NewPI() { return Ref<Node>(new ProcessingInstructionNodeImpl("t", "d")); }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Gives the child a parent first, because a move that detached it before checking the new parent
// would leave it orphaned after the exception.
TEST_P(RefusalTest, RefusesBeforeAnyLinkChanges) {
    Ref<Node> parent = GetParam().parent();
    Ref<Node> child = GetParam().child();
    // A child that has a parent stays where it was.
    Ref<Node> oldParent = child->GetType() == Node::PROCESSING_INSTRUCTION_NODE ? NewDocument()
                                                                                 : NewElement();
    // A processing instruction needs a document as its old parent, since elements refuse it; the
    // other children used here fit into an element.
    oldParent->AppendChild(child.GetPtr());
    try {
        parent->AppendChild(child.GetPtr());
        FAIL() << "accepted";
    } catch (const InvalidArgumentException& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
    EXPECT_EQ(child->GetParent(), oldParent.GetPtr());
    // Checks the link from the parent's side too, as the two pointers could get out of step.
    EXPECT_EQ(oldParent->GetFirstChild(), child.GetPtr());
}

// Text, comment and processing instruction nodes take no children; a text child stands in for the
// rest.
INSTANTIATE_TEST_SUITE_P(
    AddChild, RefusalTest,
    ::testing::Values(
        RefusalCase{"DocumentText", NewDocument, NewText, "DocumentNode cannot have text node children"},
        RefusalCase{"DocumentCData", NewDocument, NewCData,
                    "DocumentNode cannot have CData node children"},
        RefusalCase{"ElementPI", NewElement, NewPI, "Elements cannot have document or PI children."},
        RefusalCase{"CDataElement", NewCData, NewElement, "Cannot add non-text child to CData node."},
        RefusalCase{"TextAnything", NewText, NewText, "Cannot add child to text node."},
        RefusalCase{"CommentAnything", NewComment, NewText, "Cannot add child to Comment node."},
        RefusalCase{"PIAnything", NewPI, NewText, "Cannot add child to PI node."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Document, HoldsOneRootAndRefusesDocumentChildren) {
    Ref<Document> d;
    CreateDocument(d);
    Ref<ElementNode> root = El("r");
    d->AppendChild(root.GetPtr());
    EXPECT_EQ(d->GetRootElement(), root.GetPtr());
    // The second root is refused with the first still in place.
    try {
        d->AppendChild(El("second").GetPtr());
        FAIL();
    } catch (const InvalidArgumentException& e) {
        EXPECT_STREQ(e.what(), "Document's Root Element Node already set");
    }
    // Moving the root inside its own document is refused too.
    EXPECT_THROW(d->InsertBefore(root.GetPtr(), nullptr), InvalidArgumentException);
    // Documents do not nest, even when the inner one is empty.
    Ref<Document> other;
    CreateDocument(other);
    try {
        d->AppendChild(other.GetPtr());
        FAIL();
    } catch (const InvalidArgumentException& e) {
        EXPECT_STREQ(e.what(), "DocumentNode cannot have document node as child");
    }
    // Removing the root through the general child method must also clear the document's own notion
    // of its root.
    d->RemoveChild(root.GetPtr());
    EXPECT_EQ(d->GetRootElement(), nullptr);
    EXPECT_EQ(root->GetParent(), nullptr);
}

// The old root stands between a comment and a processing instruction, so appending the new one at
// the end would show up in the output.
TEST(Document, SetRootElementTakesTheOldRootsPlace) {
    Ref<Document> d;
    CreateDocument(d);
    d->AppendChild(NewComment().GetPtr());
    d->AppendChild(El("old").GetPtr());
    d->AppendChild(NewPI().GetPtr());
    Ref<ElementNode> fresh = El("new");
    d->SetRootElement(fresh.GetPtr());
    EXPECT_EQ(Compact(d.GetPtr()), "<!--c-->\n<new/>\n<?t d?>\n");
    EXPECT_EQ(d->GetRootElement(), fresh.GetPtr());
    // Null is a valid argument and leaves the document without a root.
    d->SetRootElement(nullptr);
    EXPECT_EQ(d->GetRootElement(), nullptr);
}

// Lists the names forwards, then a bar, then backwards, so children a and b give "ab|ba". A broken
// link in either direction changes the string. The children must all be elements.
std::string ChildNames(const Node* parent) {
    std::string names;
    for (Node* n = parent->GetFirstChild(); n; n = n->GetNextSibling())
        names += dynamic_cast<ElementNode*>(n)->GetName();
    names += "|";
    for (Node* n = parent->GetLastChild(); n; n = n->GetPreviousSibling())
        names += dynamic_cast<ElementNode*>(n)->GetName();
    return names;
}

TEST(Links, InsertRemoveAndMoveKeepBothDirections) {
    Ref<ElementNode> p = El("p");
    Ref<ElementNode> a = El("a"), b = El("b"), c = El("c"), d = El("d");
    // The list grows from b to ab, then abd, and finally abcd, covering insertion at the front, at
    // the end and in the middle.
    p->AppendChild(b.GetPtr());
    p->InsertBefore(a.GetPtr(), b.GetPtr());
    p->InsertAfter(d.GetPtr(), b.GetPtr());
    p->InsertAfter(c.GetPtr(), b.GetPtr());
    EXPECT_EQ(ChildNames(p.GetPtr()), "abcd|dcba");

    // Takes away the first and the last child, the cases in which the parent's own end pointers
    // have to move.
    p->RemoveChild(a.GetPtr());
    p->RemoveChild(d.GetPtr());
    EXPECT_EQ(ChildNames(p.GetPtr()), "bc|cb");
    EXPECT_EQ(a->GetParent(), nullptr);
    // A removed node must not keep pointing at its former neighbour.
    EXPECT_EQ(a->GetNextSibling(), nullptr);

    // Appending a node that has a parent moves it.
    Ref<ElementNode> q = El("q");
    q->AppendChild(b.GetPtr());
    // The old parent's chain closes behind the moved node, with c now both first and last.
    EXPECT_EQ(ChildNames(p.GetPtr()), "c|c");
    EXPECT_EQ(ChildNames(q.GetPtr()), "b|b");
    EXPECT_EQ(b->GetParent(), static_cast<Node*>(q.GetPtr()));
    // Within one parent too.
    q->AppendChild(c.GetPtr());
    // The append moved c over from p, giving bc; this call then reorders it within q to cb.
    q->InsertBefore(c.GetPtr(), b.GetPtr());
    EXPECT_EQ(ChildNames(q.GetPtr()), "cb|bc");
}

// A chain this deep would risk exhausting the stack if writing or freeing called itself once per
// level.
TEST(Links, DeepAndLongTreesAreWrittenAndFreedWithoutRecursion) {
    constexpr int Depth = 300000;
    Ref<ElementNode> root = El("r");
    ElementNode* current = root.GetPtr();
    for (int i = 0; i < Depth; ++i) {
        Ref<ElementNode> child = El("e");
        current->AppendChild(child.GetPtr());
        // The raw pointer stays valid after the local reference ends, because the parent holds the
        // child.
        current = child.GetPtr();
    }
    current->AppendChild(Text("x").GetPtr());
    // Counts the output instead of storing it.
    Ref<CountingWriter> compact(new CountingWriter());
    root->Write(compact.GetPtr());
    // "<r>" is 3 characters, each "<e></e>" pair 7, the text 1 and "</r>" 4, together 2,100,008.
    EXPECT_EQ(compact->GetCount(), 3 + int64_t{Depth} * 7 + 1 + 4);
    root = nullptr;  // freed iteratively

    // The same number of nodes side by side: releasing a long sibling chain must not recurse
    // either.
    Ref<ElementNode> wide = El("w");
    for (int i = 0; i < Depth; ++i) wide->AppendChild(El("s").GetPtr());
    wide = nullptr;
}

// ---- lookups --------------------------------------------------------------

TEST(Lookup, FindChildElementByLocalNameIgnoresPrefixAndNil) {
    Ref<ElementNode> p = El("p");
    p->AppendChild(Text("t").GetPtr());
    Ref<ElementNode> nil = El("x:item");
    nil->SetAttribute("xsi:nil", "true");
    Ref<ElementNode> item = El("item");
    p->AppendChild(nil.GetPtr());
    p->AppendChild(item.GetPtr());
    // The search by name goes by local name alone, so it returns the prefixed element and does not
    // mind that it is nil.
    EXPECT_EQ(p->FindChildElement("item"), nil.GetPtr());
    EXPECT_EQ(nil->FindNextSiblingElement("item"), item.GetPtr());
    EXPECT_EQ(p->FindChildElement("none"), nullptr);
    // The free function behaves differently: it passes over the text and the nil element and stops
    // at the first element that is neither.
    EXPECT_EQ(GetFirstChildElement(p.GetPtr()), item.GetPtr());
    EXPECT_EQ(GetNextSiblingElement(item.GetPtr()), nullptr);
    // A null parent is allowed and gives null.
    EXPECT_EQ(GetFirstChildElement(nullptr), nullptr);
}

// The marker is recognized by its literal xsi prefix, with no namespace declared anywhere. Both
// nil and null work as names, and the value must be "true" or "1" in exactly that spelling.
TEST(Lookup, NilTest) {
    struct Case {
        const char* name;
        const char* value;
        bool nil;
    } cases[] = {
        {"xsi:nil", "true", true},  {"xsi:nil", "1", true},    {"xsi:null", "1", true},
        {"xsi:null", "true", true}, {"xsi:nil", "TRUE", false}, {"xsi:nil", "false", false},
        {"nil", "true", false},     {"x:nil", "true", false},
    };
    for (const Case& c : cases) {
        Ref<ElementNode> e = El("e");
        e->SetAttribute(c.name, c.value);
        EXPECT_EQ(IsNil(e.GetPtr()), c.nil) << c.name << "=" << c.value;
    }
    // Either attribute is enough: a false xsi:nil does not cancel a true xsi:null.
    Ref<ElementNode> both = El("e");
    both->SetAttribute("xsi:nil", "false");
    both->SetAttribute("xsi:null", "1");
    EXPECT_TRUE(IsNil(both.GetPtr()));
}

// Provides two nested scopes in which the inner one redeclares prefix a, and four children with
// the same local name that differ in how their namespace is found.
class NamespaceTest : public ::testing::Test {
protected:
    // <outer xmlns="urn:default" xmlns:a="urn:a">
    //   <mid xmlns:a="urn:other" xmlns:b="urn:b">
    //     <item/> <a:item/> <b:item a:attr="1" plain="2"/> <c:item xmlns:c="urn:c"/>
    void SetUp() override {
        outer = El("outer");
        outer->SetAttribute("xmlns", "urn:default");
        outer->SetAttribute("xmlns:a", "urn:a");
        mid = El("mid");
        mid->SetAttribute("xmlns:a", "urn:other");
        mid->SetAttribute("xmlns:b", "urn:b");
        outer->AppendChild(mid.GetPtr());
        plain = El("item");
        aItem = El("a:item");
        bItem = El("b:item");
        bItem->SetAttribute("a:attr", "1");
        bItem->SetAttribute("plain", "2");
        cItem = El("c:item");
        cItem->SetAttribute("xmlns:c", "urn:c");
        // The order here is the sibling order that the next-sibling search depends on.
        for (auto* e : {plain.GetPtr(), aItem.GetPtr(), bItem.GetPtr(), cItem.GetPtr()})
            mid->AppendChild(e);
    }
    Ref<ElementNode> outer, mid, plain, aItem, bItem, cItem;
};

TEST_F(NamespaceTest, LookupNamespaceWalksUpToTheNearestDeclaration) {
    std::string uri = "unchanged";
    // Prefix a is declared on both ancestors; the nearer one, mid, wins with "urn:other".
    EXPECT_TRUE(aItem->LookupNamespace("a", uri));
    EXPECT_EQ(uri, "urn:other");
    // The empty prefix asks for the default namespace, found two levels up on outer.
    EXPECT_TRUE(plain->LookupNamespace("", uri));
    EXPECT_EQ(uri, "urn:default");
    uri = "unchanged";
    EXPECT_FALSE(plain->LookupNamespace("zz", uri));
    // A failed lookup must leave the output string alone.
    EXPECT_EQ(uri, "unchanged");
    QName q;
    bItem->GetQName(q);
    EXPECT_EQ(q, QName("urn:b", "item"));
    // An undeclared prefix yields an empty URI with the local name kept. The variable still holds
    // the previous result, so this also shows that both parts are overwritten.
    Ref<ElementNode> loose = El("u:x");
    loose->GetQName(q);
    EXPECT_EQ(q, QName("", "x"));
}

// Prefix a on the attribute resolves through the surrounding elements to "urn:other", so asking
// for the outer "urn:a" fails.
TEST_F(NamespaceTest, GetAttributeNSResolvesPrefixes) {
    std::string value;
    EXPECT_TRUE(bItem->GetAttributeNS(QName("urn:other", "attr"), value));
    EXPECT_EQ(value, "1");
    // An attribute without a prefix belongs to no namespace, even though a default one is in
    // force.
    EXPECT_TRUE(bItem->GetAttributeNS(QName("", "plain"), value));
    EXPECT_EQ(value, "2");
    EXPECT_FALSE(bItem->GetAttributeNS(QName("urn:a", "attr"), value));
}

// Each case searches the children of mid, which share a local name, so the namespace decides which
// one is found.
TEST_F(NamespaceTest, FindChildElementNSTable) {
    struct Case {
        QName name;
        ElementNode* expected;
    } cases[] = {
        {{"urn:default", "item"}, plain.GetPtr()},
        {{"urn:other", "item"}, aItem.GetPtr()},
        {{"urn:a", "item"}, nullptr},  // shadowed by the inner declaration
        {{"urn:b", "item"}, bItem.GetPtr()},
        {{"urn:c", "item"}, cItem.GetPtr()},  // declared on the element itself
        // An empty URI matches an unprefixed element even under a default namespace.
        {{"", "item"}, plain.GetPtr()},
        {{"urn:b", "other"}, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mid->FindChildElementNS(c.name), c.expected) << c.name.first << " " << c.name.second;
    // The search starts after the given element and passes over a:item, whose namespace differs.
    EXPECT_EQ(plain->FindNextSiblingElementNS(QName("urn:b", "item")), bItem.GetPtr());
    // The unprefixed mid takes its namespace from the default declared on its parent.
    EXPECT_EQ(outer->FindChildElementNS(QName("urn:default", "mid")), mid.GetPtr());
}

TEST(Element, AttributesAndNames) {
    Ref<ElementNode> e = El("p:n");
    EXPECT_EQ(e->GetQualifiedName(), "p:n");
    // An element built by hand has no position in a source text; line and column then hold the
    // largest 32-bit value.
    EXPECT_EQ(e->GetLine(), 0xFFFFFFFFu);
    EXPECT_EQ(e->GetColumn(), 0xFFFFFFFFu);
    // The leftover entry shows that GetAttributes empties the map, even when there is nothing to
    // put in.
    AttributeMap map{{"stale", "x"}};
    e->GetAttributes(map);
    EXPECT_TRUE(map.empty());
    std::string value;
    EXPECT_FALSE(e->GetAttribute("a", value));
    // Removing an attribute that does not exist is no error; the return value reports it.
    EXPECT_FALSE(e->RemoveAttribute("a"));
    e->SetAttribute("a", "1");
    // Setting the same name again replaces the value instead of adding a second attribute.
    e->SetAttribute("a", "2");
    EXPECT_TRUE(e->GetAttribute("a", value));
    EXPECT_EQ(value, "2");
    EXPECT_TRUE(e->RemoveAttribute("a"));
    EXPECT_FALSE(e->GetAttribute("a", value));
    // An empty prefix also drops the colon from the qualified name.
    e->SetPrefix("");
    EXPECT_EQ(e->GetQualifiedName(), "n");
}

}  // namespace
