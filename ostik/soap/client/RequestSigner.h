#pragma once
// Signs holder-of-key requests: the envelope, written with its WS-Security
// header (the assertion and a timestamp), is parsed into a tree, its
// timestamp and body are signed with an XML signature whose key information
// points to the assertion by its ID, and the signed tree is written out.

#include "quillet/main/xml/XMLParser.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Reader;
class Writer;
}  // namespace Quillet
namespace Quillet::Crypto {
class PrivateKey;
}

namespace Ostik::Soap {

// Keeps nothing between calls but its parser pool, so synchronous calls of
// one adapter may share it.
class RequestSigner : public Quillet::ObjectImpl {
  public:
    RequestSigner();
    ~RequestSigner() override;

    // Reads the envelope from buffer and writes the signed one to output.
    // An envelope without Header, Body, Security, Timestamp, Assertion or the
    // assertion's ID throws InvalidArgumentException ("Missing ... element",
    // "Missing Assertion ID attribute") and writes nothing.
    void Sign(Quillet::Reader* buffer, Quillet::Crypto::PrivateKey* key,
              Quillet::Writer* output);

  private:
    Quillet::Ref<Quillet::Xml::XMLParserPool> _parsers;
};

}  // namespace Ostik::Soap
