// The parse driver with handlers that accept everything: name resolution,
// chunked input, the limits and every refused construct, the unwound error
// text, and documents deeper than any thread's stack.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ostik/soap/parse/SaxParser.h"
#include "ostik/soap/test/SoapTestUtil.h"

namespace {

using namespace Ostik::Soap::Parse;

// Accepts every child and logs what it is told.
class LoggingHandler : public ContextHandler {
  public:
    // All handlers in a tree append to the one log, so it reads in event order. The string is held
    // by reference and must outlive them.
    LoggingHandler(std::string& log, std::string name)
        : _log(log), _name(std::move(name)) {}

    bool WantsAttributes() const override { return true; }
    bool SetAttribute(std::string_view, std::string_view ns, std::string_view local,
                      std::string_view value, std::string&) override {
        // An attribute is written as @namespace|name=value directly after its element's opening
        // entry. For example, b=2 in urn:e becomes @urn:e|b=2.
        _log +=
            "@" + std::string(ns) + "|" + std::string(local) + "=" + std::string(value);
        return true;
    }
    ContextHandler* SelectContextHandler(std::string_view qualifiedName,
                                         std::string_view ns, std::string_view local,
                                         std::string&) override {
        _log += "<" + std::string(ns) + "|" + std::string(local);
        // The parent owns the child and hands out a plain pointer, which stays valid after the
        // child element ends, until the parent is destroyed. Growing the vector moves only the
        // owning pointers, not the handlers.
        _children.push_back(
            std::make_unique<LoggingHandler>(_log, std::string(qualifiedName)));
        return _children.back().get();
    }
    bool OnCharacters(const char* text, int length, std::string&) override {
        _log.append(text, static_cast<size_t>(length));
        return true;
    }
    bool EndContext(std::string&) override {
        // The root handler gets this call too, so a successful log ends with one slash more than
        // there are elements: <c>x</c> gives <|cx//.
        _log += "/";
        return true;
    }
    // Adds only the name. The line breaks and the position around it in the expected error texts
    // come from the driver.
    void AbortContext(std::string& error) override { error += "in " + _name; }

  private:
    std::string& _log;
    std::string _name;
    std::vector<std::unique_ptr<LoggingHandler>> _children;
};

// The handler of every element, counting the deepest nesting.
class SelfHandler : public ContextHandler {
  public:
    ContextHandler* SelectContextHandler(std::string_view, std::string_view,
                                         std::string_view, std::string&) override {
        // Returning itself means no allocation per element and no chain of owned children, whose
        // nested destructors would recurse as deep as the document.
        if (++depth > deepest) deepest = depth;
        return this;
    }
    bool EndContext(std::string&) override {
        // The root's own end arrives when the count is already back at zero, so the guard keeps it
        // from going negative.
        if (depth > 0) --depth;
        return true;
    }
    void AbortContext(std::string&) override {}
    int depth = 0;
    int deepest = 0;
};

struct Outcome {
    bool ok;
    std::string log;
    std::string error;
};

// Feeds the text in chunks of the given size.
bool Feed(SaxParser& parser, const std::string& text, size_t chunk, std::string& error) {
    // The chunk must be at least 1, since zero would never advance the offset. Seven bytes in
    // chunks of 2 go in as 2, 2, 2 and 1, followed by the empty final call.
    size_t offset = 0;
    while (offset < text.size()) {
        const size_t n =
            std::min({chunk, text.size() - offset, size_t(parser.GetBufferSize())});
        // The buffer is requested anew before every Parse call, and the piece is never larger than
        // the parser's stated buffer size.
        char* buffer = parser.GetBuffer();
        std::copy(text.data() + offset, text.data() + offset + n, buffer);
        offset += n;
        if (!parser.Parse(static_cast<int32_t>(n), false, error)) return false;
    }
    // The empty last call declares the end of input; a document with elements still open is found
    // incomplete only here. Empty text goes straight to it.
    return parser.Parse(0, true, error);
}

// A limit of 0 switches that limit off. The default chunk equals the parser's buffer size, so
// short texts arrive in one piece.
Outcome RunText(const std::string& text, int32_t maxDepth = 0, int32_t maxElements = 0,
                size_t chunk = 4096) {
    Outcome outcome;
    SaxParser parser(4096, maxDepth, maxElements);
    LoggingHandler root(outcome.log, "root");
    // The parser works with a plain pointer to the root, so the root must stay alive for the whole
    // feed.
    parser.PushRootHandler(&root);
    outcome.ok = Feed(parser, text, chunk, outcome.error);
    return outcome;
}

// The logs pin the scope rules: an unprefixed attribute takes the default namespace (a becomes
// urn:d|a), xmlns="" clears it (y and z have none), and an inner prefix ends with its element. In
// the second case p means urn:3 on c, urn:2 again on d and urn:1 again on f. Declarations
// themselves never appear as attributes.
TEST(SaxParserTest, NamesResolveInTheirScopes) {
    const struct {
        const char* what;
        std::string text;
        std::string log;
    } cases[] = {
        {"prefixes, default namespace and its removal",
         "<e:Envelope xmlns:e=\"urn:e\" xmlns=\"urn:d\" a=\"1\" e:b=\"2\">"
         "<x>t</x><y xmlns=\"\"><z/></y><e:w xmlns:e=\"urn:other\"/><v/></e:Envelope>",
         "<urn:e|Envelope@urn:d|a=1@urn:e|b=2"
         "<urn:d|xt/<|y<|z//<urn:other|w/<urn:d|v///"},
        {"redeclarations come back at the end of their element",
         "<p:a xmlns:p=\"urn:1\" xmlns=\"urn:d\">"
         "<p:b xmlns:p=\"urn:2\"><p:c xmlns:p=\"urn:3\" xmlns=\"urn:e\"><x/></p:c>"
         "<p:d/><y/></p:b><p:f/><g xmlns:q=\"urn:q\"/><z/></p:a>",
         "<urn:1|a<urn:2|b<urn:3|c<urn:e|x//<urn:2|d/<urn:d|y//<urn:1|f/<urn:d|g/"
         "<urn:d|z///"},
    };
    for (const auto& c : cases) {
        // The same events whatever the chunks.
        for (size_t chunk : {4096, 1, 2, 7}) {
            // Chunks of 1, 2 and 7 cut through tags, names and values, while 4096 passes each of
            // these texts whole.
            const Outcome outcome = RunText(c.text, 0, 0, chunk);
            ASSERT_TRUE(outcome.ok) << c.what << ": " << outcome.error;
            EXPECT_EQ(outcome.log, c.log) << c.what << ", chunk " << chunk;
        }
    }
}

// Forty thousand prefixes declared at the top and a redeclaration on every
// one of two thousand nested elements: each level costs its own declaration,
// not a copy of what is in scope (which would take gigabytes). Parsed in a
// child process whose address space is capped a little above what it holds.
TEST(SaxParserTest, NestedDeclarationsDoNotCopyTheScope) {
    // Copying the scope at each level would make 40000 times 2000, or 80 million, entries.
    constexpr int kPrefixes = 40000;
    constexpr int kDepth = 2000;
    std::string text = "<r";
    for (int i = 0; i < kPrefixes; ++i) {
        text += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    }
    text += ">";
    for (int i = 0; i < kDepth; ++i) text += "<p7:a xmlns:p7=\"urn:n\">";
    for (int i = 0; i < kDepth; ++i) text += "</p7:a>";
    // After all nested elements have closed, p7 must mean urn:7 again, as declared at the top, and
    // not urn:n.
    text += "<p7:z/></r>";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        // The text is built before the fork, so it is already part of the measured size; the extra
        // 256 MB is all that parsing and logging may add.
        const rlim_t cap = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                           (rlim_t(256) << 20);
        const rlimit limit{cap, cap};
        ::setrlimit(RLIMIT_AS, &limit);
        SaxParser parser(8192, 0, 0);
        std::string log;
        LoggingHandler root(log, "root");
        parser.PushRootHandler(&root);
        std::string error;
        const bool ok = Feed(parser, text, 8192, error);
        // The three slashes close z, r and the root handler.
        const std::string tail = "<urn:7|z///";
        const bool restored =
            log.size() > tail.size() &&
            log.compare(log.size() - tail.size(), tail.size(), tail) == 0;
        ::_exit(ok && restored ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has meaning only after a normal exit, so a child killed by a signal also
    // counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Both limits are inclusive: three elements pass a count of 3 and fail a count of 2, and the
// outermost element is depth 1. Entities are refused at their declaration, before any reference is
// expanded, and the nil attribute is refused even with the value false.
TEST(SaxParserTest, RefusalTable) {
    struct Case {
        const char* what;
        std::string text;
        int32_t maxDepth;
        int32_t maxElements;
        std::string message;  // empty: accepted
    } cases[] = {
        {"count at the maximum", "<a><b/><c/></a>", 0, 3, ""},
        {"count over the maximum", "<a><b/><c/></a>", 0, 2,
         "XML document element count exceeds configured maximum 2"},
        {"depth at the maximum", "<a><b/></a>", 2, 0, ""},
        {"depth over the maximum", "<a><b><c/></b></a>", 2, 0,
         "XML element depth exceeds configured maximum 2"},
        {"empty prefix value", "<a xmlns:p=\"\"/>", 0, 0,
         "Definition for namespace prefix \"p\" has empty value"},
        {"empty default namespace", "<a xmlns=\"urn:x\"><b xmlns=\"\"/></a>", 0, 0, ""},
        {"undefined element prefix", "<a><p:b/></a>", 0, 0,
         "Element tag p:b uses an undefined namespace prefix p"},
        {"prefix of a sibling that has ended", "<a><b xmlns:q=\"urn:q\"/><q:c/></a>", 0, 0,
         "Element tag q:c uses an undefined namespace prefix q"},
        {"undefined attribute prefix", "<a q:x=\"1\"/>", 0, 0,
         "Attribute name q:x uses an undefined namespace prefix q"},
        {"xml prefix is not predefined", "<a xml:lang=\"en\"/>", 0, 0,
         "Attribute name xml:lang uses an undefined namespace prefix xml"},
        {"nil",
         "<a xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\"><b "
         "i:nil=\"false\"/></a>",
         0, 0, "\nAttribute i:nil not allowed on element b, which is not nillable."},
        {"entity declaration", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", 0, 0,
         "entity definition rejected for e - no entity definitions are allowed"},
        {"parameter entity",
         "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><a/>", 0, 0,
         "entity definition rejected for p - no entity definitions are allowed"},
        {"external document type", "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>", 0, 0,
         "document type declaration rejected for a - no document type declarations are "
         "allowed"},
        {"undeclared entity", "<a>&e;</a>", 0, 0,
         "\nError returned by expat parser: undefined entity"},
        {"mismatched tag", "<a><b></a>", 0, 0,
         "\nError returned by expat parser: mismatched tag"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunText(c.text, c.maxDepth, c.maxElements);
        if (c.message.empty()) {
            EXPECT_TRUE(outcome.ok) << c.what << ": " << outcome.error;
        } else {
            EXPECT_FALSE(outcome.ok) << c.what;
            // Searching backwards from position 0 tests for a prefix, so the unwinding text that
            // follows the message does not have to be listed for each case.
            EXPECT_EQ(outcome.error.rfind(c.message, 0), 0u)
                << c.what << ": " << outcome.error;
        }
    }
}

TEST(SaxParserTest, FailureUnwindsEveryOpenElementInnermostFirst) {
    const Outcome outcome = RunText("<a>\n <b>\n  <c/>\n </b>\n</a>", 0, 2);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error,
              "XML document element count exceeds configured maximum 2"
              "\nin b\nat line 2, column 1"
              "\nin a\nat line 1, column 0"
              "\nin root\nat line 1, column 0");
}

// Everything fed so far is valid, so the error can only come from the empty final call.
TEST(SaxParserTest, DocumentEndingWithOpenElementsFailsAtTheFinalParse) {
    const Outcome outcome = RunText("<a><b>");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.rfind("\nError returned by expat parser: ", 0), 0u)
        << outcome.error;
    EXPECT_NE(outcome.error.find("\nin b\n"), std::string::npos) << outcome.error;
    EXPECT_NE(outcome.error.find("\nin a\n"), std::string::npos) << outcome.error;
}

// A new root handler is pushed before each document. Log and error are cleared as well, because
// handlers append to both.
TEST(SaxParserTest, DriverReadsAnotherDocumentAfterAFailedOne) {
    SaxParser parser(4096, 0, 0);
    std::string log;
    std::string error;
    LoggingHandler first(log, "root");
    parser.PushRootHandler(&first);
    // The lone < leaves a tag unfinished, so expat itself reports the error while a and p:b are
    // still open.
    EXPECT_FALSE(Feed(parser, "<a xmlns:p=\"urn:p\"><p:b><", 4096, error));
    EXPECT_TRUE(parser.HasExpatError());
    // The scopes of the failed document are gone.
    log.clear();
    error.clear();
    LoggingHandler second(log, "root");
    parser.PushRootHandler(&second);
    // This refusal comes from the driver's own name check, not from expat, so the expat flag must
    // have been reset since the first document.
    EXPECT_FALSE(Feed(parser, "<p:c/>", 4096, error));
    EXPECT_EQ(error.rfind("Element tag p:c uses an undefined namespace prefix p", 0), 0u)
        << error;
    EXPECT_FALSE(parser.HasExpatError());
    log.clear();
    error.clear();
    LoggingHandler third(log, "root");
    parser.PushRootHandler(&third);
    // Shows that the parser also recovers from a refusal of its own, not just from a syntax error.
    EXPECT_TRUE(Feed(parser, "<c>x</c>", 4096, error)) << error;
    EXPECT_EQ(log, "<|cx//");
}

// The prefix is defined once, before the first document; the second pass proves that ending a
// document does not remove it, unlike prefixes declared in the text.
TEST(SaxParserTest, PredefinedPrefixIsSeenByEveryDocument) {
    SaxParser parser(4096, 0, 0);
    parser.DefinePrefix("xsi", kXsiNamespace);
    for (int i = 0; i < 2; ++i) {
        std::string log;
        std::string error;
        LoggingHandler root(log, "root");
        parser.PushRootHandler(&root);
        EXPECT_TRUE(Feed(parser, "<a xsi:type=\"T\"><xsi:b/></a>", 4096, error)) << error;
        // LoggingHandler records every attribute it is given, so the absence of xsi:type shows
        // that the driver does not pass it on as an ordinary one.
        EXPECT_EQ(log, "<|a<" + kXsiNamespace + "|b///");
    }
}

TEST(SaxParserTest, NestingDeeperThanTheStackIsParsedWithoutRecursion) {
    constexpr int kDepth = 200000;
    std::string text;
    // Each level takes seven characters, three to open and four to close.
    text.reserve(kDepth * 7);
    for (int i = 0; i < kDepth; ++i) text += "<a>";
    for (int i = 0; i < kDepth; ++i) text += "</a>";
    SaxParser parser(8192, 0, 0);
    SelfHandler handler;
    parser.PushRootHandler(&handler);
    std::string error;
    bool ok = false;
    // Only the feeding runs inside the call; the text and parser are made outside. The flag starts
    // as false, so a parse that never finishes counts as failed.
    SoapTest::OnSmallStack([&] { ok = Feed(parser, text, 8192, error); });
    // Unwinding adds lines for each open element, so a failure here could produce an enormous
    // message; the first 200 characters hold the cause.
    EXPECT_TRUE(ok) << error.substr(0, 200);
    EXPECT_EQ(handler.deepest, kDepth);
}

}  // namespace
