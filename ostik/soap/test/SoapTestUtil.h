#pragma once
// Helpers of the SOAP tests: writing a value to text, reading it back, and
// small deterministic values.

#include <pthread.h>

#include <functional>
#include <string>

#include "ostik/soap/SoapSerializer.h"
#include "ostik/soap/parse/ObjectParser.h"
#include "ostik/soap/test/SoapTestModule.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace SoapTest {

// The value as SOAP text with the visitor's options.
inline std::string WriteSoap(const Ostik::Any* value, const Ostik::Version* version,
                             uint32_t options = Ostik::Soap::kWrapFaults,
                             const std::string* guid = nullptr) {
    std::string text;
    {
        Quillet::StackStringWriter writer(text);
        Ostik::Soap::SoapSerializationVisitor visitor(&writer, version, guid, nullptr,
                                                      options);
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
        Ostik::Soap::SoapSerializationVisitor visitor(&writer, version, nullptr, nullptr,
                                                      options);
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
    parsed.ok = parser.ParseObject(reader.GetPtr(), expected, version, parsed.value,
                                   parsed.error, guids);
    parsed.missing = parser.GetMissingProperties();
    return parsed;
}

// Runs the body on a thread with a stack of 512 KiB, far less than a walk
// that recursed per nesting level of a deep value would need. The address
// sanitizer's frames are several times larger, and so is the stack then.
inline void OnSmallStack(const std::function<void()>& body) {
    size_t size = 512 * 1024;
#if defined(__SANITIZE_ADDRESS__)
    size *= 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    size *= 4;
#endif
#endif
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, size);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, run,
                       const_cast<std::function<void()>*>(&body)) == 0) {
        pthread_join(thread, nullptr);
    }
    pthread_attr_destroy(&attributes);
}

}  // namespace SoapTest
