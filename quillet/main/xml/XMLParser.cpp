/*
 * Turns XML text into a document tree by feeding blocks from a reader to expat and passing its
 * callbacks on to a handler. Parse resets the expat parser, starts a document on the handler and
 * pumps the blocks; the static callbacks find their instance through the user data and go through
 * Deliver, which turns a handler exception into a stopped parse. The builder keeps a stack of open
 * nodes, hangs new nodes under the top one and counts against its limits. The pool lends out
 * parsers paired with a builder, and a lease gives its parser back when destroyed.
 */
#include "quillet/main/xml/XMLParser.h"

#include <expat.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <new>

#include "quillet/main/config/Config.h"
#include "quillet/main/xml/NodeImpl.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/system/Writer.h"

namespace Quillet::Xml {

using Service::GetDefaultLogger;
namespace Level = Service::Level;

// ---- parser ------------------------------------------------------------

namespace {

// Serves as buffer size and as the most bytes asked for in one read; it does not limit the length
// of a document.
constexpr int32_t ReadBlockSize = 10240;

class XMLParserImpl : public XMLParser, public ObjectImpl {
public:
    explicit XMLParserImpl(XMLHandler* handler) : _handler(handler) {
        // The null encoding leaves the choice to the document itself. This variant does no
        // namespace processing, so a name such as "a:b" arrives whole.
        _parser = XML_ParserCreate(nullptr);
        if (!_parser) throw std::bad_alloc();
    }
    ~XMLParserImpl() override { XML_ParserFree(_parser); }

    void Parse(Reader* reader, Ref<Document>& out) override { Parse(reader, false, out); }
    void Parse(const std::string& text, Ref<Document>& out) override { Parse(text, false, out); }
    // Wrapping the text in a reader lets strings and streams share one parse loop; the local
    // reference keeps that reader alive until Parse returns.
    void Parse(const std::string& text, bool strict, Ref<Document>& out) override {
        Ref<StringReader> reader;
        CreateStringReader(text, reader);
        Parse(reader.GetPtr(), strict, out);
    }
    void Parse(Reader* reader, bool strict, Ref<Document>& out) override;

    void SetHandler(XMLHandler* handler) override { _handler = handler; }
    XMLHandler* GetHandler() const override { return _handler.GetPtr(); }

private:
    static XMLParserImpl* Self(void* userData) { return static_cast<XMLParserImpl*>(userData); }

    // Runs one handler call; nothing is thrown through expat: a failure stops
    // the parser, which makes XML_Parse fail.
    template <class F>
    void Deliver(F&& call) {
        // expat may still make a few callbacks after XML_StopParser, such as the end of an empty
        // element that was stopped in its start callback. They are dropped so that the handler
        // gets no events after a failure.
        if (_stopped) return;
        try {
            call(_handler.GetPtr());
            return;
        } catch (const ParsingAbortedException&) {
            // the builder has logged the reason
        } catch (const Exception& e) {
            QUILLET_LOG(GetDefaultLogger(), Level::Error,
                        "Unexpected exception parsing XML document: %1", e);
        } catch (...) {
            QUILLET_LOG(GetDefaultLogger(), Level::Error, "Unknown exception parsing XML document");
        }
        Stop();
    }

    void Stop() {
        _stopped = true;
        // XML_FALSE makes the stop final: XML_Parse reports an error instead of suspending, and
        // the parser is usable again only after the reset in Parse.
        XML_StopParser(_parser, XML_FALSE);
    }

    // The parser takes three characters in the names of ISO-8859-1 input
    // ("\xAA", "\xB5", "\xBA") that it refuses in the names of UTF-8 input,
    // which is how every document is written back: such a name is refused
    // here, so that what was read can always be read again once written.
    bool RefusedName(const XML_Char* name) {
        // In UTF-8 each of the three characters is C2 followed by a second byte, so "x\xC2\xB5" is
        // refused while "x\xC2\xB7" just moves the search on. Reading at[1] stays within the
        // string, since at worst it is the terminating null.
        for (const char* at = name; (at = std::strchr(at, '\xC2')) != nullptr; ++at) {
            const char next = at[1];
            if (next != '\xAA' && next != '\xB5' && next != '\xBA') continue;
            if (_stopped) return true;
            QUILLET_LOG(GetDefaultLogger(), Level::Error,
                        "XML name \"%1\" holds a character that is no name character in UTF-8",
                        name);
            Stop();
            return true;
        }
        return false;
    }

    static void OnStartElement(void* ud, const XML_Char* name, const XML_Char** attributes) {
        XMLParserImpl* self = Self(ud);
        // The element name and all attribute names are checked before anything is delivered, so
        // the handler never sees an element with a refused name. Attribute values, at the odd
        // positions, are not restricted.
        if (self->RefusedName(name)) return;
        for (const XML_Char** attribute = attributes; *attribute; attribute += 2)
            if (self->RefusedName(*attribute)) return;
        // expat counts lines from 1 but columns from 0.
        uint32_t line = static_cast<uint32_t>(XML_GetCurrentLineNumber(self->_parser));
        uint32_t column = static_cast<uint32_t>(XML_GetCurrentColumnNumber(self->_parser));
        self->Deliver([&](XMLHandler* h) { h->StartElement(name, line, column, attributes); });
    }
    static void OnEndElement(void* ud, const XML_Char* name) {
        Self(ud)->Deliver([&](XMLHandler* h) { h->EndElement(name); });
    }
    // The characters are not null-terminated, so the length must travel with them. One run of text
    // may arrive in several calls.
    static void OnCharacterData(void* ud, const XML_Char* s, int length) {
        Self(ud)->Deliver([&](XMLHandler* h) { h->CharacterData(s, length); });
    }
    static void OnProcessingInstruction(void* ud, const XML_Char* target, const XML_Char* data) {
        if (Self(ud)->RefusedName(target)) return;
        Self(ud)->Deliver([&](XMLHandler* h) { h->ProcessingInstruction(target, data); });
    }
    static void OnComment(void* ud, const XML_Char* text) {
        Self(ud)->Deliver([&](XMLHandler* h) { h->Comment(text); });
    }
    static void OnStartCData(void* ud) {
        Self(ud)->Deliver([&](XMLHandler* h) { h->StartCData(); });
    }
    static void OnEndCData(void* ud) {
        Self(ud)->Deliver([&](XMLHandler* h) { h->EndCData(); });
    }
    // expat passes null for a part the declaration lacks; the empty string lets a handler call
    // strlen without a test.
    static void OnXmlDecl(void* ud, const XML_Char* version, const XML_Char* encoding, int) {
        Self(ud)->Deliver([&](XMLHandler* h) {
            h->XmlDecl(version ? version : "", encoding ? encoding : "");
        });
    }
    // No document type declaration is accepted, so no entity can be declared
    // and nothing external is ever referenced.
    static void OnStartDoctype(void* ud, const XML_Char* name, const XML_Char*, const XML_Char*,
                               int) {
        XMLParserImpl* self = Self(ud);
        if (self->_stopped) return;
        QUILLET_LOG(GetDefaultLogger(), Level::Error,
                    "XML document type declaration \"%1\" was found in the input.\n"
                    "The parser is configured to reject document type declarations.",
                    name ? name : "");
        self->Stop();
    }
    // Entity declarations can only occur inside a document type declaration, which OnStartDoctype
    // stops first; this callback refuses them independently of that.
    static void OnEntityDecl(void* ud, const XML_Char* name, int, const XML_Char*, int,
                             const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
        XMLParserImpl* self = Self(ud);
        if (self->_stopped) return;
        QUILLET_LOG(GetDefaultLogger(), Level::Error,
                    "XML entity \"%1\" was defined in the input.\n"
                    "The parser is configured to reject XML entity definitions.",
                    name ? name : "");
        self->Stop();
    }

    Ref<XMLHandler> _handler;
    XML_Parser _parser;
    bool _stopped = false;
};

// Assigns out only after the final block has been accepted, so when an exception leaves this
// method the caller's reference still has its earlier value.
void XMLParserImpl::Parse(Reader* reader, bool strict, Ref<Document>& out) {
    if (!_handler) throw InvalidStateException();
    // The reset clears the callbacks and user data along with the state of the last parse, which
    // is why all of them are registered again for each document.
    if (XML_ParserReset(_parser, nullptr) != XML_TRUE) throw std::bad_alloc();
    _stopped = false;
    XML_SetUserData(_parser, this);
    XML_SetElementHandler(_parser, OnStartElement, OnEndElement);
    XML_SetCharacterDataHandler(_parser, OnCharacterData);
    XML_SetProcessingInstructionHandler(_parser, OnProcessingInstruction);
    XML_SetCommentHandler(_parser, OnComment);
    XML_SetCdataSectionHandler(_parser, OnStartCData, OnEndCData);
    XML_SetXmlDeclHandler(_parser, OnXmlDecl);
    XML_SetStartDoctypeDeclHandler(_parser, OnStartDoctype);
    XML_SetEntityDeclHandler(_parser, OnEntityDecl);
    // Must come before the first XML_Parse call, because expat ignores the setting once parsing
    // has begun.
    XML_SetParamEntityParsing(_parser, XML_PARAM_ENTITY_PARSING_NEVER);

    // The builder keeps only a raw pointer to the document, so this reference is what holds the
    // tree during the parse.
    Ref<Document> document;
    // A second reference, so that Cleanup reaches the handler that got StartDocument even if
    // SetHandler replaces the member meanwhile.
    Ref<XMLHandler> handler = _handler;
    handler->StartDocument(strict, document);
    // Declared after document and handler, so it runs before either is released, on success as
    // well as on failure. Exceptions are swallowed because it may run while another one is already
    // unwinding.
    ScopeGuard cleanup([&handler] {
        try {
            handler->Cleanup();
        } catch (...) {
        }
    });

    std::unique_ptr<char[]> buffer(new char[ReadBlockSize]);
    for (;;) {
        int32_t n = reader->Read(buffer.get(), ReadBlockSize);
        // A negative count marks the end of input. Zero does not: it passes an empty block to
        // expat and reads again.
        bool final = n < 0;
        // The last call carries no bytes but tells expat that the input is complete, which is when
        // unclosed elements or an empty document are reported. With full reads, 25000 bytes go in
        // as 10240, 10240 and 4520, followed by the empty final call.
        if (XML_Parse(_parser, buffer.get(), final ? 0 : n, final) != XML_STATUS_OK) {
            // A handler failure appears here only as expat's abort error; the handler's own
            // exception is not passed on to the caller.
            XML_Error code = XML_GetErrorCode(_parser);
            const XML_LChar* text = XML_ErrorString(code);
            uint32_t line = static_cast<uint32_t>(XML_GetCurrentLineNumber(_parser));
            throw XMLParseException(text ? text : "Unknown XML_Parse failure", line);
        }
        if (final) break;
    }
    out = document;
}

// ---- document builder --------------------------------------------------

std::atomic<ConfigSource> gConfigSource{nullptr};

// Defaults that CreateDocHandler may override. maxChars counts UTF-8 bytes of names, values and
// text, not markup. A count equal to its limit still passes.
struct Limits {
    int64_t maxChars = 0x80000000LL;
    int64_t maxNodes = 0x200000;
    int64_t maxDepth = 8192;
};

// Builds the tree from parse events. Elements and CDATA sections stay on the stack until their end
// event, while text, comments and processing instructions are pushed and popped within one call.
class XMLDocHandlerImpl : public XMLHandler, public ObjectImpl {
public:
    explicit XMLDocHandlerImpl(const Limits& limits) : _limits(limits) {}

    void StartDocument(bool strict, Ref<Document>& out) override {
        _stack.clear();
        _strict = strict;
        Ref<DocumentImpl> document(new DocumentImpl());
        _document = document.GetPtr();
        out = document;
        _nodeCount = 0;
        _charCount = 0;
    }

    void XmlDecl(const char* version, const char* encoding) override {
        CountChars(static_cast<int64_t>(strlen(version)) + static_cast<int64_t>(strlen(encoding)));
        _document->SetVersion(version);
        _document->SetEncoding(encoding);
    }

    void StartElement(const char* name, uint32_t line, uint32_t column,
                      const char** attributes) override {
        size_t nameLength = strlen(name);
        CountNode(static_cast<int64_t>(nameLength));
        // Splits at the first colon: "a:b" gives prefix "a" and name "b", and "a:b:c" gives "a"
        // and "b:c".
        const char* colon = static_cast<const char*>(memchr(name, ':', nameLength));
        Ref<ElementNodeImpl> element;
        // A leading ':' separates no prefix: split there, the name would be
        // written back without it (":" alone as an empty name).
        if (colon && colon != name)
            element = new ElementNodeImpl(std::string(name, colon), std::string(colon + 1),
                                          line, column);
        else
            element = new ElementNodeImpl(std::string(), std::string(name, nameLength), line,
                                          column);
        // Attribute names are stored unsplit, so "xmlns:a" stays an ordinary attribute that later
        // code has to recognise.
        for (const char** a = attributes; a && a[0] && a[1]; a += 2) {
            CountChars(static_cast<int64_t>(strlen(a[0])) + static_cast<int64_t>(strlen(a[1])));
            element->SetAttribute(a[0], a[1]);
        }
        AddNode(element.GetPtr());
    }

    // The name can be ignored because expat has already matched it with the start tag, so the top
    // of the stack is the element being closed.
    void EndElement(const char*) override { Pop(); }

    // Joins adjacent pieces into one text node. For "a&amp;b" expat delivers "a", "&" and "b": the
    // first creates a node, the others append to it, and strict mode counts one node and three
    // characters.
    void CharacterData(const char* characters, int32_t length) override {
        if (!_stack.empty()) {
            NodeImpl* last = _stack.back()->LastChildImpl();
            if (last && last->GetType() == Node::TEXT_NODE) {
                CountChars(length);
                static_cast<TextNodeImpl*>(last)->AppendText(characters, length);
                return;
            }
        }
        CountNode(length);
        Ref<TextNodeImpl> text(new TextNodeImpl(std::string(characters, static_cast<size_t>(length))));
        AddNode(text.GetPtr());
        Pop();
    }

    void StartCData() override {
        // Counts no characters yet: they follow through CharacterData and become a text child. A
        // section holding "ab" thus counts as two nodes and two characters.
        CountNode(0);
        Ref<CDataNodeImpl> cdata(new CDataNodeImpl());
        AddNode(cdata.GetPtr());
    }

    void EndCData() override { Pop(); }

    void Comment(const char* text) override {
        CountNode(static_cast<int64_t>(strlen(text)));
        Ref<CommentNodeImpl> comment(new CommentNodeImpl(text));
        AddNode(comment.GetPtr());
        Pop();
    }

    void ProcessingInstruction(const char* target, const char* data) override {
        CountNode(static_cast<int64_t>(strlen(target)) + static_cast<int64_t>(strlen(data)));
        Ref<ProcessingInstructionNodeImpl> pi(new ProcessingInstructionNodeImpl(target, data));
        AddNode(pi.GetPtr());
        Pop();
    }

    // Drops the raw pointers before Parse lets go of its reference, so that a builder waiting in
    // the pool points at no released tree.
    void Cleanup() override {
        _stack.clear();
        _document = nullptr;
    }

private:
    void CountChars(int64_t n) {
        if (!_strict) return;
        // Adds before comparing, so the logged total includes the piece that crossed the limit.
        // The exception ends in Deliver, which stops the parser.
        _charCount += n;
        if (_charCount > _limits.maxChars) {
            QUILLET_LOG(GetDefaultLogger(), Level::Warning, "XML document too long: %1 (max: %2)",
                        _charCount, _limits.maxChars);
            throw ParsingAbortedException();
        }
    }

    // Called before a node is created, so a node over the limit is never allocated.
    void CountNode(int64_t n) {
        if (!_strict) return;
        CountChars(n);
        _nodeCount += 1;
        if (_nodeCount > _limits.maxNodes) {
            QUILLET_LOG(GetDefaultLogger(), Level::Warning,
                        "XML document has too many nodes: %1 (max: %2)", _nodeCount,
                        _limits.maxNodes);
            throw ParsingAbortedException();
        }
    }

    // The depth limit holds in every mode: everything that walks a parsed tree
    // may then rely on a bounded depth.
    void AddNode(NodeImpl* node) {
        // With nothing open the parent is the document itself, as for the root element or a
        // comment before it.
        NodeImpl* parent = _stack.empty() ? static_cast<NodeImpl*>(_document) : _stack.back();
        parent->AppendChild(node);
        // The size before the push is the number of open ancestors, so the root has depth 0. With
        // the default limit a node with 8192 ancestors is accepted and one with 8193 is refused.
        int64_t depth = static_cast<int64_t>(_stack.size());
        if (depth > _limits.maxDepth) {
            QUILLET_LOG(GetDefaultLogger(), Level::Warning, "XML document too deep: %1 (max: %2)",
                        depth, _limits.maxDepth);
            throw ParsingAbortedException();
        }
        _stack.push_back(node);
    }

    void Pop() {
        if (!_stack.empty()) _stack.pop_back();
    }

    // Open nodes from the outermost to the innermost. The pointers own nothing and rely on the
    // tree to keep the nodes alive.
    std::deque<NodeImpl*> _stack;
    DocumentImpl* _document = nullptr;
    Limits _limits;
    int64_t _nodeCount = 0;
    int64_t _charCount = 0;
    bool _strict = false;
};

// ---- pool --------------------------------------------------------------

class XMLParserPoolImpl : public XMLParserPool, public System::LockableObjectImpl {
public:
    // Takes the parser that has been idle longest, or creates one when none is idle, so a caller
    // never waits for a lease to end. Creation happens outside the lock to keep other threads from
    // waiting on it.
    void GetParser(Ref<ParserLease>& out) override {
        Ref<XMLParser> parser;
        {
            System::Locker lock(*this);
            if (!_idle.empty()) {
                parser = std::move(_idle.front());
                _idle.pop_front();
            }
        }
        if (!parser) {
            Ref<XMLHandler> handler;
            CreateDocHandler(handler);
            CreateXMLParser(handler.GetPtr(), parser);
        }
        out = new ParserLease(parser.GetPtr(), this);
    }

protected:
    // The parser goes back as it is, since Parse resets it before its next use. A pooled builder
    // keeps the limits it was created with.
    void ReturnParser(XMLParser* parser) override {
        System::Locker lock(*this);
        _idle.emplace_back(parser);
    }

private:
    std::list<Ref<XMLParser>> _idle;
};

}  // namespace

XMLParserPool::ParserLease::ParserLease(XMLParser* leased, XMLParserPool* owner)
    : parser(leased), pool(owner) {}

// The members are destroyed only after this body, so the pool is still alive here even if the
// lease held its last reference. A holder may have cleared either public reference, in which case
// nothing is returned.
XMLParserPool::ParserLease::~ParserLease() {
    if (pool && parser) pool->ReturnParser(parser.GetPtr());
}

void CreateXMLParser(XMLHandler* handler, Ref<XMLParser>& out) { out = new XMLParserImpl(handler); }

void CreateDocHandler(Ref<XMLHandler>& out) {
    Limits limits;
    // Loaded once, so the pointer tested is also the one called, even if another thread installs a
    // new source in between.
    ConfigSource source = gConfigSource.load();
    Ref<Service::Config> config;
    if (source && source(config) && config) {
        Ref<Service::Config::View> root;
        config->GetRootView(root);
        root->GetInt64("quillet/xml/doc/maxChars", limits.maxChars);
        root->GetInt64("quillet/xml/doc/maxNodes", limits.maxNodes);
        root->GetInt64("quillet/xml/doc/maxDepth", limits.maxDepth);
    }
    out = new XMLDocHandlerImpl(limits);
}

void CreateXMLParserPool(Ref<XMLParserPool>& out) { out = new XMLParserPoolImpl(); }

// Affects only builders created afterwards; existing ones, including those in a pool, keep their
// limits.
void SetDocHandlerConfigSource(ConfigSource source) { gConfigSource.store(source); }

}  // namespace Quillet::Xml
