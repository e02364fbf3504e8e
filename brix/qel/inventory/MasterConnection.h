#pragma once
// The connection to the current master while the process's agent is a
// slave, for the changes sent without a connection of their own: the
// process agent's inventory installs the provider when it starts (its
// cluster manager's master record's connection), which answers null
// whenever that agent is not a slave; until one is installed there is no
// master. An inventory sends over its own agent's cluster manager instead.

#include <functional>

#include "brix/qel/transport/MsgLib.h"
#include "quillet/system/Ref.h"

namespace Brix::Inventory {

using MasterConnectionProvider = std::function<Quillet::Ref<MsgConnection>()>;
// Called during single-threaded start-up (an empty function removes it).
void SetMasterConnectionProvider(MasterConnectionProvider provider);
Quillet::Ref<MsgConnection> GetMasterConnection();

}  // namespace Brix::Inventory
