#pragma once
// The lock order of the host connection, the inventory and the cluster
// manager, outermost first, for locks one thread holds together:
//
//   "QelInvtHost::connectLock"  a whole connection attempt to lumd
//   "HalCnx::Connect"           the adapter, endpoint and directory cache
//   "HalCnx:Listener"           while the update listeners run
//   "InventoryLock"             the inventory's maps; changes are applied
//   "clusterLock"               the cluster manager's state (its host id)
//   "DisabledDsLock"            the datastores disabled for maintenance
//
// The inventory's and the cluster manager's locks carry the ranks below and
// are checked against the order while rank checking is on (see KvxMutex.h).
// The host connection's three locks and the work queues' own carry none
// yet: "HalCnx::Connect" is still taken with "HalCnx:Listener" held,
// against the order above.

namespace Brix {

inline constexpr int kInventoryLockRank = 40;
inline constexpr int kClusterLockRank = 50;
inline constexpr int kDisabledDsLockRank = 60;

}  // namespace Brix
