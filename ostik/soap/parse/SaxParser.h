#pragma once
// The streaming parse driver over expat. It knows nothing of SOAP: it keeps
// one context handler per open element and the namespace scopes, resolves
// every element and attribute name to a namespace and a local name, enforces
// the element-count and depth limits, refuses document type declarations,
// entity declarations, xsi:nil and undefined prefixes, and hands each event
// to the handler on top. The handler of an element chooses the handler of
// each child. Nothing here recurses per nesting level.
//
// Failures are never thrown: each is text appended to the caller's error
// string (a message beginning with a line break unless noted), followed, for
// each open element from the innermost outwards, by its handler's context
// line and the element's position.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct XML_ParserStruct;

namespace Ostik::Soap::Parse {

extern const std::string kXsiNamespace;
extern const std::string kSoapEnvelopeNamespace;

// The handler of one open element. Not counted; the handler that creates a
// child owns it (the caller owns the root). Names and values are valid only
// during the call.
class ContextHandler {
  public:
    virtual ~ContextHandler() = default;

    // Whether this handler takes its element's xsi:type.
    virtual bool WantsXsiType() const { return false; }
    virtual bool SetXsiType(std::string_view type, std::string& error);
    // Whether this handler takes the attributes of the child it is about to
    // select (xsi:type and namespace declarations left out).
    virtual bool WantsChildAttributes() const { return false; }
    virtual bool SetChildAttribute(std::string_view qualifiedName, std::string_view ns,
                                   std::string_view localName, std::string_view value,
                                   std::string& error);
    // The handler of a child element, or null after appending a message.
    virtual ContextHandler* SelectContextHandler(std::string_view qualifiedName,
                                                 std::string_view ns,
                                                 std::string_view localName,
                                                 std::string& error) = 0;
    // Whether this handler takes its own element's attributes (xsi:type and
    // namespace declarations left out).
    virtual bool WantsAttributes() const { return false; }
    virtual bool SetAttribute(std::string_view qualifiedName, std::string_view ns,
                              std::string_view localName, std::string_view value,
                              std::string& error);
    // After the attributes.
    virtual bool StartContext(std::string& error) { return true; }
    // May come in several pieces.
    virtual bool OnCharacters(const char* text, int length, std::string& error) {
        return true;
    }
    // Appends this handler's line of context while a failure unwinds.
    virtual void AbortContext(std::string& error) = 0;
    virtual bool EndContext(std::string& error) = 0;
};

class SaxParser {
  public:
    // A maximum of 0 or less means no limit. Bytes are fed in chunks of at
    // most bufferSize.
    SaxParser(int32_t bufferSize, int32_t maxDepth, int32_t maxElements);
    SaxParser(const SaxParser&) = delete;
    SaxParser& operator=(const SaxParser&) = delete;
    ~SaxParser();

    // Expat's own input buffer; read at most GetBufferSize bytes into it,
    // then Parse.
    char* GetBuffer();
    int32_t GetBufferSize() const { return _bufferSize; }
    // Feeds the bytes just read; false when the document failed, with the
    // reason appended to error.
    bool Parse(int32_t length, bool final, std::string& error);
    // Starts a document with its root handler; once per document.
    void PushRootHandler(ContextHandler* root);
    // A prefix every document of this driver sees, as if declared on an
    // element around the document element.
    void DefinePrefix(const std::string& prefix, const std::string& ns);
    // For a caller whose input failed: unwinds the open handlers into error
    // and makes the driver ready for another document.
    void Abort(std::string& error);
    void Reset();

    // The last error that expat itself reported (not a handler's refusal).
    bool HasExpatError() const { return _hasExpatError; }
    const std::string& GetExpatErrorText() const { return _expatErrorText; }
    uint32_t GetExpatErrorLine() const { return _expatErrorLine; }

  private:
    // The namespace scope: each prefix with the stack of its values, the
    // innermost last. An element's declarations push onto the stacks and
    // its end pops them, so that a lookup and a change cost one search of
    // the map however many prefixes are in scope or however deep they nest.
    using Bindings = std::map<std::string, std::vector<std::string>, std::less<>>;
    struct Entry {
        int32_t line;
        int32_t column;
        ContextHandler* handler;
        // How many declarations the element pushed onto _declared.
        uint32_t declarations;
    };
    struct Name {
        std::string_view ns;
        std::string_view local;
    };

    static void OnStartElement(void* self, const char* name, const char** attributes);
    static void OnEndElement(void* self, const char* name);
    static void OnCharacters(void* self, const char* text, int length);
    static void OnEntityDeclaration(void* self, const char* name, int isParameter,
                                    const char* value, int valueLength, const char* base,
                                    const char* systemId, const char* publicId,
                                    const char* notation);
    static void OnStartDoctype(void* self, const char* name, const char* systemId,
                               const char* publicId, int hasInternalSubset);
    static void OnEndDoctype(void* self);

    void StartElement(const char* name, const char** attributes);
    void EndElement();
    void Characters(const char* text, int length);
    // Appends the message and unwinds.
    void Fail(const std::string& message);
    void Unwind();
    const std::string* Lookup(std::string_view prefix) const;
    bool Resolve(const char* name, bool attribute, Name& out);
    bool DeliverAttributes(const char** attributes, ContextHandler* handler, bool child);
    bool ApplyXsiType(const char** attributes, ContextHandler* handler);
    // Pushes the element's declarations; false after a failure.
    bool Declare(const char** attributes, uint32_t& count);
    void Undeclare(uint32_t count);
    void ResetScopes();

    XML_ParserStruct* _parser;
    int32_t _bufferSize;
    int32_t _maxDepth;
    int32_t _maxElements;
    int32_t _elementCount = 0;
    std::string* _error = nullptr;
    char* _buffer = nullptr;
    bool _firstBuffer = false;
    bool _aborted = false;
    std::vector<Entry> _stack;
    Bindings _bindings;
    // The binding stacks in the order they were pushed onto, for the undo.
    std::vector<Bindings::iterator> _declared;
    std::vector<std::pair<std::string, std::string>> _predefined;
    std::string _doctypeName;
    bool _hasExpatError = false;
    std::string _expatErrorText;
    uint32_t _expatErrorLine = 0;
};

}  // namespace Ostik::Soap::Parse
