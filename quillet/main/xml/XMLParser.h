#pragma once
// XML text to document trees: a parser over the expat stream parser that
// forwards its events to a handler, the document builder with its limits, and
// a pool that hands parsers out for reuse.
//
// Document type declarations are refused in every mode, so no entity is ever
// declared, expanded or fetched.

#include <cstdint>
#include <string>

#include "quillet/main/xml/Node.h"
#include "quillet/system/Exception.h"

namespace Quillet {
class Reader;
}
namespace Quillet::Service {
class Config;
}

namespace Quillet::Xml {

// Receiver of parse events; strings are UTF-8 as expat delivers them.
class XMLHandler : public virtual Object {
public:
    virtual void ProcessingInstruction(const char* target, const char* data) = 0;
    // attributes: alternating names and values, ended by a null.
    virtual void StartElement(const char* name, uint32_t line, uint32_t column,
                              const char** attributes) = 0;
    virtual void EndElement(const char* name) = 0;
    virtual void StartCData() = 0;
    virtual void EndCData() = 0;
    virtual void Comment(const char* text) = 0;
    virtual void CharacterData(const char* characters, int32_t length) = 0;
    virtual void XmlDecl(const char* version, const char* encoding) = 0;
    virtual void StartDocument(Ref<Document>& out) { StartDocument(false, out); }
    virtual void StartDocument(bool strict, Ref<Document>& out) = 0;
    virtual void Cleanup() = 0;

protected:
    ~XMLHandler() = default;
};

// One parse at a time; reusable for later parses. Failures raise
// XMLParseException with the parser's text and the input line.
class XMLParser : public virtual Object {
public:
    virtual void Parse(Reader* reader, Ref<Document>& out) = 0;
    virtual void Parse(const std::string& text, Ref<Document>& out) = 0;
    // strict: the builder's node and size limits apply.
    virtual void Parse(Reader* reader, bool strict, Ref<Document>& out) = 0;
    virtual void Parse(const std::string& text, bool strict, Ref<Document>& out) = 0;
    virtual void SetHandler(XMLHandler* handler) = 0;
    virtual XMLHandler* GetHandler() const = 0;

protected:
    ~XMLParser() = default;
};

class XMLParserPool : public virtual Object {
public:
    // Holds a leased parser; releasing the last reference returns it.
    class ParserLease : public virtual ObjectImpl {
    public:
        ParserLease(XMLParser* leased, XMLParserPool* owner);
        ~ParserLease() override;
        Ref<XMLParser> parser;
        Ref<XMLParserPool> pool;
    };

    virtual void GetParser(Ref<ParserLease>& out) = 0;

protected:
    ~XMLParserPool() = default;
    friend class ParserLease;
    virtual void ReturnParser(XMLParser* parser) = 0;
};

// A parser without namespace processing: prefixes stay in names and namespace
// declarations arrive as attributes.
void CreateXMLParser(XMLHandler* handler, Ref<XMLParser>& out);
// The document builder; its limits are read once, here.
void CreateDocHandler(Ref<XMLHandler>& out);
void CreateXMLParserPool(Ref<XMLParserPool>& out);

// Where builders read "quillet/xml/doc/*" from: the service application
// installs a source returning its configuration once it is initialised.
// Without one (or when it answers false) the built-in defaults apply.
using ConfigSource = bool (*)(Ref<Service::Config>& out);
void SetDocHandlerConfigSource(ConfigSource source);

}  // namespace Quillet::Xml
