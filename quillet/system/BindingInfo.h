#pragma once
// The description of one end of a connection (an address and port, a socket
// path, a descriptor); streams report a local and a peer one, sessions keep
// them. ToString gives the text form of each kind.

#include "quillet/system/Object.h"

namespace Quillet::System {

class BindingInfo : public virtual Object {
  protected:
    ~BindingInfo() = default;
};

}  // namespace Quillet::System
