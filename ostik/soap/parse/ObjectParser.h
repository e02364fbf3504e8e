#pragma once
// The two entry points that run the streaming driver over a stream of
// bytes: the serialized-object parser (the XML text of one value, read back
// into a value of an expected type, its version found from the root element
// when the caller does not know it) and the response parser (the body of the
// response to an outgoing call). Both hand back the list of required
// properties that the document's version does not know.

#include <cstdint>
#include <string>

#include "ostik/soap/parse/ContextHandlers.h"
#include "ostik/soap/parse/SaxParser.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Reader;
}

namespace Ostik {
class ManagedMethod;
}

namespace Ostik::Soap::Parse {

constexpr int32_t kParseBufferSize = 8172;
// The deepest element nesting either parser reads. The parse itself keeps no
// stack per level, but the value it builds is released, compared and copied
// recursively, so a deeper text would let outside input exhaust the small
// stack of a pool thread.
constexpr int32_t kMaxParseDepth = 512;

class ObjectParser {
  public:
    // The prefix "xsi" is predefined, so a text may use xsi:type undeclared.
    ObjectParser();

    // Reads one value of the expected type (null: anyType) in the version
    // (null: the one the root element names). A syntax error throws
    // Quillet::Xml::XMLParseException with expat's text and line; any other
    // failure is false with the reason appended to error.
    bool ParseObject(Quillet::Reader* reader, const Type* expected,
                     const Version* version, Quillet::Ref<Any>& result,
                     std::string& error, const ServerGuidDefaults* guids);

    // After a successful parse: the properties to complete.
    const MissingProperties& GetMissingProperties() const { return _missing; }

  private:
    SaxParser _parser;
    MissingProperties _missing;
};

class ResponseParser {
  public:
    ResponseParser();

    // Reads the result of the method from a SOAP response envelope; false
    // with the reason appended to error.
    // plainForm: the answer to the blocking form of a task method, which
    // carries the method's result rather than a task.
    bool ParseResponse(Quillet::Reader* reader, const ManagedMethod* method,
                       const Version* version, Quillet::Ref<Any>& result,
                       std::string& error, const ServerGuidDefaults* guids,
                       bool plainForm = false);

    const MissingProperties& GetMissingProperties() const { return _missing; }

  private:
    SaxParser _parser;
    MissingProperties _missing;
};

}  // namespace Ostik::Soap::Parse
