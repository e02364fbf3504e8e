#pragma once
// The handlers that read an incoming SOAP request while its body streams
// in: the envelope, the header (simple header values go into the request
// context, "versionURI" values are collected per namespace, WS-Security
// content is noticed) and the body, whose request element names the method
// (or "Fetch" for a property read) and holds "_this" and the arguments in
// parameter order. The version is resolved through the dispatcher's callback
// when the body's first element begins. The results land in slots that the
// dispatcher owns.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostik/soap/parse/ContextHandlers.h"
#include "ostik/soap/parse/SaxParser.h"
#include "quillet/system/Ref.h"

namespace Ostik {
class Any;
class ManagedMethod;
class MoRef;
class RequestContextImpl;
class Version;
}  // namespace Ostik

namespace Ostik::Soap::Parse {

// The dispatcher's result fields; they outlive the handlers.
struct RequestSlots {
    // Namespace to versionURI text; the first value per namespace is kept.
    std::map<std::string, std::string>* headers;
    RequestContextImpl* context;
    // Set by any element or attribute in a WS-Security namespace.
    bool* securityHeader;
    bool* bodySeen;
    std::string* requestNamespace;
    // Resolves the version when the body's first element begins; false
    // stops the parse (the callback keeps its own reason).
    std::function<bool()> onBodyStart;
    const Version** version;
    Quillet::Ref<ManagedMethod>* method;
    // True for a plain call and a property read, false for the task form.
    bool* plainForm;
    Quillet::Ref<MoRef>* target;
    std::vector<Quillet::Ref<Any>>* arguments;
    ServerGuidDefaults* guids;
};

class RequestSOAPEnvelopeContextHandler;

// The document root of a request.
class RequestContextHandler : public ContextHandler {
  public:
    explicit RequestContextHandler(RequestSlots slots);
    ~RequestContextHandler() override;

    ContextHandler* SelectContextHandler(std::string_view qualifiedName,
                                         std::string_view ns, std::string_view localName,
                                         std::string& error) override;
    bool EndContext(std::string& error) override;
    void AbortContext(std::string& error) override;

  private:
    RequestSlots _slots;
    std::unique_ptr<RequestSOAPEnvelopeContextHandler> _envelope;
};

}  // namespace Ostik::Soap::Parse
