#pragma once
// The client's reading of SOAP faults: the body of a status-500 answer
// parsed into a tree, its fault element turned into the fault that the
// detail names, with a message saying where it came from.

#include <string>

#include "quillet/system/Exception.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Reader;
}
namespace Quillet::Xml {
class ElementNode;
}

namespace Ostik {
class MethodFault;
class Version;
}  // namespace Ostik

namespace Ostik::Soap {

QUILLET_DECLARE_EXCEPTION(InvalidResponseException, Quillet::Exception,
                          "Invalid response");

// Reads a "Fault" element: the fault of the detail's first element (named
// after the fault's wire name followed by "Fault"), whose message becomes
// "Received SOAP response fault from [<description>]: <method>\n<faultstring>".
// A version mismatch throws NotSupportedVersionException with the fault
// string; a detail without a usable element throws SystemError "invalid
// response".
void ParseFault(Quillet::Xml::ElementNode* fault, const Version* version,
                Quillet::Ref<MethodFault>& out, const std::string& description,
                const std::string& methodName);

// Reads the envelope of a status-500 answer with a parser of the process's
// pool and its fault with ParseFault. Text that does not parse throws
// InvalidResponseException "at line number <line>, <parser's text>"; an
// envelope without "Body" or "Fault", "Missing Body" or "Missing Fault".
void ParseFaultResponse(Quillet::Reader* body, const Version* version,
                        Quillet::Ref<MethodFault>& out, const std::string& description,
                        const std::string& methodName);

}  // namespace Ostik::Soap
