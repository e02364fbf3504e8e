#pragma once
// Helpers of the SOAP tests: writing a value to text, reading it back, and
// small deterministic values.

#include <string>

#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"
#include "ostik/soap/SoapSerializer.h"
#include "ostik/soap/parse/ObjectParser.h"
#include "ostik/soap/test/SoapTestModule.h"

namespace SoapTest {

// The value as SOAP text with the visitor's options.
inline std::string WriteSoap(const Ostik::Any* value, const Ostik::Version* version,
                             uint32_t options = Ostik::Soap::kWrapFaults,
                             const std::string* guid = nullptr) {
    std::string text;
    {
        Quillet::StackStringWriter writer(text);
        Ostik::Soap::SoapSerializationVisitor visitor(&writer, version, guid, nullptr, options);
        Ostik::Serialize(value, visitor, 0);
    }
    return text;
}

// A value as the named field's value, without a root element.
inline std::string WriteField(const Ostik::DataField* field, const Ostik::Any* value,
                              const Ostik::Version* version, uint32_t options = 0) {
    std::string text;
    {
        Quillet::StackStringWriter writer(text);
        Ostik::Soap::SoapSerializationVisitor visitor(&writer, version, nullptr, nullptr, options);
        Ostik::SerializeField(field, value, visitor, 0);
    }
    return text;
}

struct Parsed {
    bool ok = false;
    Quillet::Ref<Ostik::Any> value;
    std::string error;
    Ostik::Soap::Parse::MissingProperties missing;
};

// Reads the text with the serialized-object parser, in chunks of the
// parser's buffer.
inline Parsed ReadSoap(const std::string& text, const Ostik::Type* expected = nullptr,
                       const Ostik::Version* version = nullptr,
                       const Ostik::Soap::Parse::ServerGuidDefaults* guids = nullptr) {
    Parsed parsed;
    Quillet::Ref<Quillet::StringReader> reader;
    Quillet::CreateStringReader(text, reader);
    Ostik::Soap::Parse::ObjectParser parser;
    parsed.ok = parser.ParseObject(reader.GetPtr(), expected, version, parsed.value, parsed.error,
                                   guids);
    parsed.missing = parser.GetMissingProperties();
    return parsed;
}

}  // namespace SoapTest
