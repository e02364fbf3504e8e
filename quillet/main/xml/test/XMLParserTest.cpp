/*
 * Checks the XML parser against the limits it enforces, the errors it reports, the tree it builds
 * and the order in which its pool reuses parsers. Limits travel through shared state: UseLimits
 * fills a global configuration and registers a source function that hands it out, and a handler
 * made afterwards reads its limits from there. A test must therefore set limits before it calls
 * NewParser. The table test also attaches a writer to the default logger, since a refused document
 * gives only a general error to the caller and its reason to the log.
 */
#include <gtest/gtest.h>

#include <string>

#include "quillet/main/config/Config.h"
#include "quillet/main/xml/NodeImpl.h"
#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/Exception.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

using namespace Quillet;
using namespace Quillet::Xml;

namespace {

// The configuration the builders read their limits from in these tests.
Ref<Service::Config> gLimits;

// Returns false while no configuration is set, so a caller can tell a missing configuration from
// an empty one.
bool LimitsSource(Ref<Service::Config>& out) {
    out = gLimits;
    return gLimits.GetPtr() != nullptr;
}

struct Limits {
    int64_t maxChars = 0;  // 0: the default
    int64_t maxNodes = 0;
};

// Starts from a new configuration on each call, so nothing carries over from earlier limits. A
// zero field leaves its key unwritten, which is how {} asks for the defaults. It has no effect on
// handlers that exist already, because they read their limits when they are made.
void UseLimits(const Limits& limits) {
    Service::CreateScratchConfig(gLimits);
    Ref<Service::Config::View> root;
    gLimits->GetRootView(root);
    if (limits.maxChars) root->SetInt64("quillet/xml/doc/maxChars", limits.maxChars);
    if (limits.maxNodes) root->SetInt64("quillet/xml/doc/maxNodes", limits.maxNodes);
    SetDocHandlerConfigSource(LimitsSource);
}

// Collects what the default logger writes while it lives.
class LogCapture {
public:
    // The writer joins the default logger's output at the Trivia level under a fixed name, the
    // same one the destructor uses to take it off again. Two captures alive at once would share
    // that name.
    LogCapture() {
        CreateStringWriter(_text);
        Service::CreateLogWriter(_writer, _text.GetPtr(), Service::Level::Trivia);
        Service::GetDefaultLogger()->GetOutput()->AddWriter("xml-test", _writer.GetPtr());
    }
    ~LogCapture() {
        Ref<Service::LogWriter> removed;
        Service::GetDefaultLogger()->GetOutput()->RemoveWriter("xml-test", removed);
    }
    std::string Text() const { return _text->GetString(); }

private:
    Ref<StringWriter> _text;
    Ref<Service::LogWriter> _writer;
};

class ParserFixture : public ::testing::Test {
protected:
    // The source function and the configuration are globals that outlive the fixture, so without
    // this reset one test's limits would reach the next test.
    void TearDown() override {
        SetDocHandlerConfigSource(nullptr);
        gLimits = nullptr;
    }

    // Makes a new document handler for each parser, so the parser works with the limits configured
    // at the moment of this call.
    static Ref<XMLParser> NewParser() {
        Ref<XMLHandler> handler;
        CreateDocHandler(handler);
        Ref<XMLParser> parser;
        CreateXMLParser(handler.GetPtr(), parser);
        return parser;
    }

    // For input that should parse: a failure leaves as an exception and fails the calling test.
    static Ref<Document> Parse(const std::string& text, bool strict) {
        Ref<Document> document;
        NewParser()->Parse(text, strict, document);
        return document;
    }
};

std::string Compact(const Node* node) {
    Ref<StringWriter> w;
    CreateStringWriter(w);
    node->Write(w.GetPtr());
    return w->GetString();
}

// The innermost text goes inside the deepest element: Nested(2, "x") gives "<e><e>x</e></e>". With
// the default it is empty and the deepest element has no content.
std::string Nested(int depth, const std::string& innermost = "") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    text += innermost;
    for (int i = 0; i < depth; ++i) text += "</e>";
    return text;
}

// ---- limits and errors ----------------------------------------------------

struct ParseCase {
    const char* name;
    std::string text;
    bool strict;
    Limits limits;
    const char* error;  // null: parses
    // Compared only when the parse fails, so cases that parse simply put 0 here.
    uint32_t line;
    const char* logged = nullptr;  // a line the default logger must have written
};

class ParseTableTest : public ParserFixture, public ::testing::WithParamInterface<ParseCase> {};

// The order matters: limits first, because NewParser reads them, and the log capture before the
// parse, so that it sees the reason for a refusal. Exceptions other than XMLParseException are not
// caught here and fail the case.
TEST_P(ParseTableTest, ParsesOrFailsWithMessageAndLine) {
    const ParseCase& c = GetParam();
    UseLimits(c.limits);
    LogCapture log;
    Ref<Document> document;
    try {
        NewParser()->Parse(c.text, c.strict, document);
        // Reached only when nothing was thrown, so a case that names an expected error fails at
        // this point.
        EXPECT_EQ(c.error, nullptr) << "parsed";
        EXPECT_NE(document->GetRootElement(), nullptr);
    } catch (const XMLParseException& e) {
        // Stops the case at once if an error came where none was expected, as there is no message
        // or line to compare with.
        ASSERT_NE(c.error, nullptr) << e.what();
        EXPECT_STREQ(e.what(), c.error);
        EXPECT_EQ(e.GetLine(), c.line);
        // A failed parse must leave the caller's reference untouched, here still null, and not
        // hand out a half-built tree.
        EXPECT_EQ(document, nullptr);
    }
    // The log is searched for a substring, so a case may give just the start of a message or leave
    // out the text around it.
    if (c.logged) {
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
}

// Four elements, one more than the limit of 3 used with it; a count equal to the limit still
// parses.
const std::string FourNodes = "<r><a/><b/><c/></r>";
const std::string Latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
const std::string EntityDocument =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY e \"expanded\">\n]>\n<r>&e;</r>";
const std::string Laughs =
    "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><r>&b;</r>";

// The braces hold maxChars and then maxNodes, so {0, 3} limits nodes and {10, 0} limits
// characters; both limits bind in strict mode only. Depth counts the root as 0: the 8193rd nested
// element is at 8192 and passes, while the 8194th, or text inside the 8193rd, is at 8193 and
// fails. Refusals by the handler surface as expat's "parsing aborted", whereas malformed input
// keeps expat's own message. The last argument turns each case's name into the test's suffix, so
// names must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Limits, ParseTableTest,
    ::testing::Values(
        ParseCase{"NodeLimitStrict", FourNodes, true, {0, 3}, "parsing aborted", 1,
                  "XML document has too many nodes: 4 (max: 3)\n"},
        ParseCase{"NodeLimitNotStrict", FourNodes, false, {0, 3}, nullptr, 0},
        ParseCase{"NodeLimitExact", "<r><a/><b/></r>", true, {0, 3}, nullptr, 0},
        // "r" and ten characters of text are eleven.
        ParseCase{"CharLimitStrict", "<r>0123456789</r>", true, {10, 0}, "parsing aborted", 1,
                  "XML document too long: 11 (max: 10)\n"},
        ParseCase{"CharLimitExact", "<r>012345678</r>", true, {10, 0}, nullptr, 0},
        ParseCase{"CharLimitNotStrict", "<r>0123456789</r>", false, {10, 0}, nullptr, 0},
        ParseCase{"CharLimitCountsAttributes", "<r a=\"bcdefghijk\"/>", true, {10, 0},
                  "parsing aborted", 1},
        ParseCase{"Depth8193", Nested(8193), true, {}, nullptr, 0},
        ParseCase{"Depth8194", Nested(8194), true, {}, "parsing aborted", 1,
                  "XML document too deep: 8193 (max: 8192)\n"},
        ParseCase{"TextInside8193rd", Nested(8193, "x"), true, {}, "parsing aborted", 1},
        // The depth limit holds in every mode.
        ParseCase{"Depth8194NotStrict", Nested(8194), false, {}, "parsing aborted", 1},
        ParseCase{"Malformed", "<a>\n<b>\n</a>", false, {}, "mismatched tag", 3},
        ParseCase{"Empty", "", false, {}, "no element found", 1},
        ParseCase{"TrailingJunk", "<a/>\n<b/>", false, {}, "junk after document element", 2},
        ParseCase{"PIInsideElement", "<r>\n<?p d?></r>", false, {}, "parsing aborted", 2,
                  "Unexpected exception parsing XML document: "},
        // No document type declaration, so no entity, in any mode.
        ParseCase{"EntityStrict", EntityDocument, true, {}, "parsing aborted", 2},
        ParseCase{"EntityNotStrict", EntityDocument, false, {}, "parsing aborted", 2,
                  "XML document type declaration \"r\" was found in the input.\n--> The parser "
                  "is configured to reject document type declarations."},
        ParseCase{"EntityExpansionBomb", Laughs, false, {}, "parsing aborted", 1},
        ParseCase{"ExternalSubset", "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>", false, {},
                  "parsing aborted", 1},
        ParseCase{"BareDoctype", "<!DOCTYPE r><r/>", false, {}, "parsing aborted", 1},
        ParseCase{"UndeclaredEntity", "<r>&e;</r>", false, {}, "undefined entity", 1},
        // Names that ISO-8859-1 input may hold and UTF-8 output may not.
        ParseCase{"Latin1OnlyElementName", Latin1 + "<r\xaa/>", false, {}, "parsing aborted", 1,
                  "XML name \"r\xc2\xaa\" holds a character that is no name character in "
                  "UTF-8"},
        ParseCase{"Latin1OnlyAttributeName", Latin1 + "<r>\n<a b\xb5=\"1\"/></r>", false, {},
                  "parsing aborted", 2},
        ParseCase{"Latin1OnlyPITarget", Latin1 + "<?p\xba" " d?><r/>", false, {},
                  "parsing aborted", 1},
        ParseCase{"Latin1NamesAndText", Latin1 + "<r\xe9 a\xb7=\"\xaa\">\xaa\xb5\xba</r\xe9>",
                  true, {}, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParserFixture, LimitsComeFromTheConfigurationWhenTheBuilderIsMade) {
    UseLimits({0, 3});
    Ref<XMLParser> limited = NewParser();
    // Clearing the source now shows that the first parser keeps the limit of 3 it was made with,
    // while the second, made without a source, accepts the same four nodes.
    SetDocHandlerConfigSource(nullptr);
    Ref<XMLParser> defaults = NewParser();
    Ref<Document> document;
    EXPECT_THROW(limited->Parse(FourNodes, true, document), XMLParseException);
    defaults->Parse(FourNodes, true, document);
    EXPECT_NE(document, nullptr);
}

TEST_F(ParserFixture, LimitThatIsNotANumberFailsTheBuilder) {
    UseLimits({});
    Ref<Service::Config::View> root;
    gLimits->GetRootView(root);
    // Stored as text under a key that is read as a number. The error must come from
    // CreateDocHandler itself, before any parser exists or any input is read.
    root->Set("quillet/xml/doc/maxDepth", "deep");
    Ref<XMLHandler> handler;
    EXPECT_THROW(CreateDocHandler(handler), NumberFormatException);
}

// ---- the tree built -------------------------------------------------------

TEST_F(ParserFixture, BuildsEveryKindOfNodeAndRoundTrips) {
    // The input differs from the expected output on purpose. Attributes come back sorted by name,
    // character references become plain characters (&#66; is written as B), and the comment and
    // processing instruction before the root each get their own line. The CDATA section stays
    // CDATA and is not turned into escaped text.
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!--before--><?pi data?>"
        "<p:r xmlns:p=\"urn:p\" b=\"&lt;&#x41;\" a=\"1\"><x>t&amp;&#66;</x><![CDATA[c<d]]><!--in--></p:r>";
    Ref<Document> document = Parse(text, true);
    EXPECT_EQ(document->GetVersion(), "1.0");
    EXPECT_EQ(document->GetEncoding(), "UTF-8");
    ElementNode* root = document->GetRootElement();
    EXPECT_EQ(root->GetPrefix(), "p");
    EXPECT_EQ(root->GetName(), "r");
    std::string value;
    EXPECT_TRUE(root->GetAttribute("b", value));
    EXPECT_EQ(value, "<A");
    QName q;
    root->GetQName(q);
    // The prefix p is resolved through the root's own xmlns:p attribute, so the qualified name
    // holds the URI and not the prefix.
    EXPECT_EQ(q, QName("urn:p", "r"));
    EXPECT_EQ(Compact(document.GetPtr()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--before-->\n<?pi data?>\n"
              "<p:r a=\"1\" b=\"&lt;A\" xmlns:p=\"urn:p\"><x>t&amp;B</x><![CDATA[c<d]]><!--in--></p:r>\n");
}

// Element names split at their first ':' unless it leads; every name is
// written back as it was read.
TEST_F(ParserFixture, ElementNamesSplitAtAPrefixColonAndWriteBackAsRead) {
    struct Case {
        const char* name;
        const char* prefix;
        const char* local;
    } cases[] = {
        {"a", "", "a"},     {"p:a", "p", "a"},  {"p:a:b", "p", "a:b"}, {"p:", "p", ""},
        {":", "", ":"},     {":a", "", ":a"},   {"::a", "", "::a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = std::string("<") + c.name + "/>";
        Ref<Document> document = Parse(text, true);
        ElementNode* root = document->GetRootElement();
        EXPECT_EQ(root->GetPrefix(), c.prefix);
        EXPECT_EQ(root->GetName(), c.local);
        EXPECT_EQ(Compact(root), text);
        // Writes the document, parses the result and writes it again; equal texts show that the
        // written name splits the same way on a second reading. The temporary Ref keeps the second
        // document alive until the comparison is done.
        EXPECT_EQ(Compact(Parse(Compact(document.GetPtr()), true).GetPtr()),
                  Compact(document.GetPtr()));
    }
}

TEST_F(ParserFixture, ElementsCarryTheirSourcePosition) {
    Ref<Document> document = Parse("<r>\n  <a/>\n\n    <b/></r>", false);
    ElementNode* root = document->GetRootElement();
    EXPECT_EQ(root->GetLine(), 1u);
    EXPECT_EQ(root->GetColumn(), 0u);
    ElementNode* a = root->FindChildElement("a");
    EXPECT_EQ(a->GetLine(), 2u);
    EXPECT_EQ(a->GetColumn(), 2u);
    ElementNode* b = root->FindChildElement("b");
    EXPECT_EQ(b->GetLine(), 4u);
    EXPECT_EQ(b->GetColumn(), 4u);
}

// Hands its text out one byte per read, so expat reports text in pieces.
class TrickleReader : public Reader, public ObjectImpl {
public:
    // failAt is the number of bytes handed out before Read throws. The default of -1 never equals
    // a position, so such a reader runs to the end of its text.
    explicit TrickleReader(std::string text, int failAt = -1)
        : _text(std::move(text)), _failAt(failAt) {}
    // Ignores the requested length beyond its first byte, so the buffer must hold at least one.
    // The failure check comes before the end check, and -1 marks the end of input.
    int32_t Read(char* buffer, int32_t length) override {
        if (static_cast<int>(_pos) == _failAt) throw IOException("reader broke");
        if (_pos >= _text.size()) return -1;
        buffer[0] = _text[_pos++];
        return 1;
    }
    void Close() override {}

private:
    std::string _text;
    size_t _pos = 0;
    int _failAt;
};

// The text arrives in many pieces, with the entity reference among them, and the handler must join
// them. A second text node would show up as a sibling of the first.
TEST_F(ParserFixture, SplitCharacterDataMakesOneTextNode) {
    Ref<Reader> reader(new TrickleReader("<r>hello &amp; more</r>"));
    Ref<Document> document;
    NewParser()->Parse(reader.GetPtr(), true, document);
    Node* text = document->GetRootElement()->GetFirstChild();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->GetNextSibling(), nullptr);
    EXPECT_EQ(dynamic_cast<TextNode*>(text)->GetText(), "hello & more");
}

TEST_F(ParserFixture, ReaderFailurePassesUnchangedAndTheParserStaysUsable) {
    Ref<XMLParser> parser = NewParser();
    // Four bytes, "<r><", get through and the fifth read throws, which leaves the parser in the
    // middle of a tag.
    Ref<Reader> broken(new TrickleReader("<r><a/></r>", 4));
    Ref<Document> document;
    try {
        parser->Parse(broken.GetPtr(), false, document);
        FAIL();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "reader broke");
    }
    // The same parser now fails on malformed input and then has to parse a good document. Anything
    // left over from the two failures would show in the text compared at the end.
    EXPECT_THROW(parser->Parse("<r><a></r>", false, document), XMLParseException);
    parser->Parse("<s><b/></s>", false, document);
    EXPECT_EQ(Compact(document.GetPtr()), "<s><b/></s>\n");
}

// ---- pool -----------------------------------------------------------------

TEST_F(ParserFixture, PoolHandsOutDistinctParsersAndReusesThemInReturnOrder) {
    Ref<XMLParserPool> pool;
    CreateXMLParserPool(pool);
    Ref<XMLParserPool::ParserLease> first, second;
    pool->GetParser(first);
    pool->GetParser(second);
    // Plain pointers, kept only to compare identities once the leases are gone.
    XMLParser* a = first->parser.GetPtr();
    XMLParser* b = second->parser.GetPtr();
    EXPECT_NE(a, b);
    Ref<Document> document;
    first->parser->Parse("<r/>", true, document);
    // Dropping the last reference to a lease returns its parser to the pool. With b returned
    // before a, the next two leases must get b and then a; a pool that reused the latest return
    // first would give a.
    second = nullptr;  // b goes back first
    first = nullptr;
    Ref<XMLParserPool::ParserLease> again, later;
    pool->GetParser(again);
    pool->GetParser(later);
    EXPECT_EQ(again->parser.GetPtr(), b);
    EXPECT_EQ(later->parser.GetPtr(), a);
    // A lease keeps its pool alive.
    pool = nullptr;
    again->parser->Parse("<s/>", false, document);
    EXPECT_EQ(document->GetRootElement()->GetName(), "s");
}

}  // namespace
