#pragma once
// The check every SOAP call passes before its method runs: version
// negotiation and login are free; any other call needs a session that logged
// in through the service object, as the management server's account or as a
// user with the host's administrator role.

#include <string>

#include "quillet/system/Object.h"

namespace Ostik {
class Activation;
}
namespace Quillet {
class Session;
}

// The management server's account on a host.
extern const char KvxServiceAccountName[];  // "srvagnt"

class QelAccessChecker final : public Quillet::ObjectImpl {
  public:
    // Creates the user directory and checks that the group "root" exists.
    static bool Init();

    explicit QelAccessChecker(bool enabled) : _enabled(enabled) {}

    // True lets the method run; false leaves the refusal on the response.
    bool Validate(Ostik::Activation* activation) const;
    // The object browser's session test; always 0, a warning without auth data.
    static int32_t CheckSessionAuthData(Quillet::Session* session);
    // Whether the session logged in as the management server's account or
    // as an administrator: the rule of every call but the free ones.
    static bool IsPrivileged(Quillet::Session* session);

  private:
    bool _enabled;
};
