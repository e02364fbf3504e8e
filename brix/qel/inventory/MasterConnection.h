#pragma once
// What the inventory needs of the cluster manager to forward its changes:
// the connection to the current master while this agent is a slave. The
// cluster manager installs the provider when it starts (its master record's
// connection) and answers null whenever this agent is not a slave; until
// one is installed there is no master.

#include <functional>

#include "brix/qel/transport/MsgLib.h"
#include "quillet/system/Ref.h"

namespace Brix::Inventory {

using MasterConnectionProvider = std::function<Quillet::Ref<MsgConnection>()>;
// Called during single-threaded start-up (an empty function removes it).
void SetMasterConnectionProvider(MasterConnectionProvider provider);
Quillet::Ref<MsgConnection> GetMasterConnection();

}  // namespace Brix::Inventory
