#pragma once
// What the inventory needs of the cluster manager to forward its changes: the
// link to the current master while this agent is a slave. The cluster
// manager installs the provider when it starts and answers null whenever
// this agent is not a slave; until one is installed there is no master.

#include <functional>

#include "brix/qel/cluster/MsgLib.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Inventory {

class MasterLink : public virtual Quillet::Object {
  public:
    // Queues the message on the master's connection; throws a
    // Quillet::Exception when it cannot.
    virtual void Send(MsgLib::Msg* msg) = 0;

  protected:
    ~MasterLink() = default;
};

using MasterLinkProvider = std::function<Quillet::Ref<MasterLink>()>;
// Called during single-threaded start-up (an empty function removes it).
void SetMasterLinkProvider(MasterLinkProvider provider);
Quillet::Ref<MasterLink> GetMasterLink();

}  // namespace Brix::Inventory
