#pragma once
// Method invocation from the object browser: the method page with its
// parameter form, the reading of the entered arguments, the sample values
// that pre-fill the form, and the receiver of an invocation's outcome.

#include <map>
#include <string>
#include <vector>

#include "ostik/rpc/Activation.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Quillet::Http {
class Response;
}

namespace Ostik {

class Any;
class DataField;
class DebugBrowseRenderer;
class ManagedMethod;
class MoRef;
class Type;
class Version;

using DebugBrowseFields = std::map<std::string, std::string>;

// Does nothing without moRef or method. result may be null; entered too.
void RenderMethod(const DebugBrowseRenderer& renderer, const MoRef* moRef,
                  const ManagedMethod* method, Any* result, Quillet::Writer& writer,
                  const DebugBrowseFields* entered);
void RenderInvocationResult(const DebugBrowseRenderer& renderer, const MoRef* moRef, Any* result,
                            Quillet::Writer& writer);
std::string GetDefaultArgumentText(const DebugBrowseRenderer& renderer, const DataField* parameter);
// The method page's address; the method name goes in as given.
std::string MethodPageAddress(const std::string& basePath, const std::string& moId,
                              const std::string& method, bool pravl);
// Unset (null) at depth 11.
void BuildSampleValue(const Type* type, int depth, Quillet::Ref<Any>& out);
// One argument per parameter, in order; the InvalidArgument fault naming the
// parameter for a missing required value or text that does not read.
void ReadArguments(const ManagedMethod* method, const DebugBrowseFields& entered,
                   const Version* version, std::vector<Quillet::Ref<Any>>& out);
// The whole page: head, the method page with the result or fault, end.
void WriteMethodResultPage(const DebugBrowseRenderer& renderer, const MoRef* moRef,
                           const ManagedMethod* method, Any* result, bool voidLine,
                           Quillet::Http::Response* response, const DebugBrowseFields& entered);

class DebugActivationResponse : public virtual ActivationResponse, public Quillet::ObjectImpl {
  public:
    DebugActivationResponse(MoRef* moRef, const ManagedMethod* method,
                            Quillet::Http::Response* response, DebugBrowseRenderer* renderer,
                            DebugBrowseFields entered);
    ~DebugActivationResponse() override;

    void SetResult(Any* result) override;
    void SetError(MethodFault* fault) override;

  private:
    Quillet::Ref<MoRef> _moRef;
    Quillet::Ref<ManagedMethod> _method;
    Quillet::Ref<Quillet::Http::Response> _response;
    Quillet::Ref<DebugBrowseRenderer> _renderer;
    DebugBrowseFields _entered;
};

// The fixed head of every page: type, title, style sheet and page script.
extern const char* const kDebugBrowsePageHead;
constexpr const char* kDebugBrowsePageEnd = "  </body></html>";

}  // namespace Ostik
