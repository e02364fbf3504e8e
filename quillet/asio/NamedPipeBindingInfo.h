#pragma once
// The description of one end of a UNIX-domain connection: the socket path
// and, for the peer of a connection, the user of the process at that end.

#include <string>

#include "quillet/posix/AuthToken.h"
#include "quillet/system/BindingInfo.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

class NamedPipeBindingInfo : public virtual BindingInfo {
  public:
    // The path bytes; an abstract name keeps its leading NUL.
    virtual std::string GetPath() = 0;
    // The login name of the peer's user, empty when the peer is unknown.
    virtual std::string GetPeerUserName() = 0;
    // Null when the peer is unknown; the user lookup's failure is thrown.
    virtual void GetPeerAuthToken(Ref<AuthTokenHelper>& out) = 0;

  protected:
    ~NamedPipeBindingInfo() = default;
};

}  // namespace Quillet::System
