#pragma once
// The lock order of the host connection, the inventory and the cluster
// manager, outermost first, for locks one thread holds together:
//
//   "QelInvtHost::connectLock"  a whole connection attempt to lumd
//   "HalCnx::Connect"           the adapter, endpoint and directory cache
//   "HalCnx:Listener"           while the update listeners run
//   "SimulatorLock"             the inventory simulator's settings
//   "InventoryLock"             the inventory's maps; changes are applied
//   "clusterLock"               the cluster manager's state (its host id)
//   "DisabledDsLock"            the datastores disabled for maintenance
//   "DisabledDsLock#<path>"     one datastore's disable request
//   the update queue's own lock
//
// The inventory's and the cluster manager's locks carry the ranks below and
// are checked against the order while rank checking is on (see KvxMutex.h).
// The host connection's three locks and the work queues' own carry none.

namespace Brix {

inline constexpr int kInventoryLockRank = 40;
inline constexpr int kClusterLockRank = 50;
inline constexpr int kDisabledDsLockRank = 60;

}  // namespace Brix
