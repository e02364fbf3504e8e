#pragma once
// An HTTP user agent bound to the path of one SOAP service ("/sdk", say): the
// stub adapter posts its calls to the path and builds the keep-alive from it.

#include <string>

#include "quillet/http/UserAgent.h"

namespace Ostik {

class ServiceUserAgent : public virtual Quillet::Http::UserAgent {
  public:
    virtual const std::string& GetPath() const = 0;

  protected:
    ~ServiceUserAgent() override = default;
};

// Forwards every user-agent operation to agent; its text is the agent's
// followed by the path.
void CreateServiceUserAgent(Quillet::Http::UserAgent* agent, const std::string& path,
                            Quillet::Ref<ServiceUserAgent>& out);

}  // namespace Ostik
