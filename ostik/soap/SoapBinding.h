#pragma once
// What stands inside the SOAP body for a call of a managed-object method, for
// its answer and for a fault: the request element (target reference and
// arguments), the response element ("returnval") and the fault element with
// its typed detail. Written with the SOAP value encoding, read back from a
// parsed element tree with the tree reader.

#include <cstddef>
#include <string>
#include <vector>

#include "ostik/soap/Deserializer.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Writer;
}
namespace Quillet::Service {
class Logger;
}
namespace Quillet::Xml {
class ElementNode;
}

namespace Ostik {
class Any;
class ManagedMethod;
class MethodFault;
class MoRef;
class Version;
}  // namespace Ostik

namespace Ostik::Soap {

class SoapBinding : public Quillet::ObjectImpl {
  public:
    // The server passes its own server GUID, the client an empty one; the
    // endpoint is the client's text for its messages.
    SoapBinding(const Version* version, Quillet::Service::Logger* logger,
                std::string endpoint, std::string serverGuid);

    // Reads a request element: the target from "_this", then the method and
    // its arguments (null, or an empty array, for what the element lacks and
    // may lack). plainForm is false only for a task method called by its
    // "_Task" name. Malformed requests throw InvalidRequest or MethodNotFound.
    virtual void DeserializeRequest(Quillet::Xml::ElementNode* request,
                                    Quillet::Ref<ManagedMethod>& method,
                                    Quillet::Ref<MoRef>& target,
                                    std::vector<Quillet::Ref<Any>>& arguments,
                                    bool& plainForm);
    // Reads the result from a response element of the method; an element of
    // another name leaves the result unset.
    virtual void DeserializeResponse(const ManagedMethod* method,
                                     Quillet::Xml::ElementNode* response,
                                     Quillet::Ref<Any>& result);
    // Writes the request element; the arguments follow the method's
    // parameters, an unset optional one writes nothing.
    virtual void SerializeRequest(const ManagedMethod* method, const MoRef* target,
                                  const std::vector<Quillet::Ref<Any>>& arguments,
                                  bool taskForm, Quillet::Writer* writer);
    // Writes the response element; a null result is refused when the method
    // owes one.
    virtual void SerializeResponse(Quillet::Writer* writer, const ManagedMethod* method,
                                   const Any* result, bool plainForm);
    // Writes the fault element. A fault that the method does not declare (and
    // that is no runtime fault) goes out as a system fault "Invalid fault"
    // naming the thrown fault's type; method may be null.
    virtual void SerializeFault(Quillet::Writer* writer, const ManagedMethod* method,
                                MethodFault* fault);

    // The links that the reads of this binding left as keys, in reading
    // order (Deserializer.h).
    virtual const PendingLinkList& GetPendingLinks() const { return _pendingLinks; }

    const Version* GetVersion() const { return _version; }

    // Element names of a method's request and response.
    static std::string RequestElementName(const ManagedMethod* method, bool taskForm);
    static std::string ResponseElementName(const ManagedMethod* method, bool plainForm);

  private:
    void LogReplacedText(const char* message, const ManagedMethod* method,
                         size_t count) const;

    const Version* _version;
    PendingLinkList _pendingLinks;
    Quillet::Ref<Quillet::Service::Logger> _logger;
    std::string _endpoint;
    std::string _serverGuid;
};

}  // namespace Ostik::Soap
