#pragma once
// The ranks of the agent's named locks: the one place that orders them.
// A thread holding ranked locks takes another only when its rank is higher
// than each of theirs (see KvxMutex.h; test binaries always check).
// Outermost first:
//
//   "QELDump"                    a state dump; every module writes under it
//   "LocalIsolationPolicy"       the isolation policy's fields
//   "HalCnx:Listener"            while the update listeners run
//   "HalCnx::Connect"            the adapter, endpoint and directory cache
//   "TempenSupport"              the runtime-state fallback (taken alone)
//   "QelExecution"               failover execution and its action scheduler
//   "SimulatorLock"              the inventory simulator's settings
//   "InventoryLock"              the inventory's maps; changes are applied
//   "kvStoreLock"                a key-level write of the key-value store
//   "clusterLock"                the cluster manager's state
//   "datastoreLock"              a cluster datastore's hosts and watchers
//   "slaveLock#<host>"           a slave record's liveness
//   "ClusterPing"                the ping engine
//   "hostlistLock"               the cluster's host list
//   "listenLock"                 the listening sockets
//   "badIPLock"                  the addresses refused
//   "changeListLock"             the changes queued for the main loop
//   "DisabledDsLock"             the datastores disabled for maintenance
//   "DisabledDsLock#<path>"      one datastore's disable request
//   "HalDsMonitor"               the datastore monitor's table
//   "HalDsMonitor"               the host monitor's table
//   "HalVmMonitor"               the VM monitor's table
//   "ClusterElectionLock"        the election's short copies
//   "hbDatastoreSetLock"         the heartbeat datastores' records
//   "hbDatastoreLock"            a heartbeat datastore's flags
//   "ioErrorLock"                a datastore's I/O error state
//   "kvQuorumStoreLock"          the wait for a write's acknowledgements
//   "fileIOLock"                 the registry of open paths
//   leaves: "ZundOperationQueue", "StatsProviderImpl::Stats",
//           "PingableAddressMonitor", "slaveMacsLock#<host>"
//
// The work queues' own locks (the update queue's among them) belong to the
// layer beneath, which takes no agent lock under them: they carry rank 0,
// like every lock outside this order.

namespace Brix {

inline constexpr int kQelDumpLockRank = 1;
inline constexpr int kLocalIsolationPolicyLockRank = 3;
inline constexpr int kHalCnxListenerLockRank = 12;
inline constexpr int kHalCnxConnectLockRank = 14;
inline constexpr int kTempenSupportLockRank = 20;
inline constexpr int kQelExecutionLockRank = 30;
inline constexpr int kSimulatorLockRank = 39;
inline constexpr int kInventoryLockRank = 40;
inline constexpr int kKvStoreLockRank = 45;
inline constexpr int kClusterLockRank = 50;
inline constexpr int kDatastoreLockRank = 52;
inline constexpr int kSlaveLockRank = 53;
inline constexpr int kClusterPingLockRank = 54;
inline constexpr int kHostlistLockRank = 55;
inline constexpr int kListenLockRank = 56;
inline constexpr int kBadIpLockRank = 57;
inline constexpr int kChangeListLockRank = 58;
inline constexpr int kDisabledDsLockRank = 60;
inline constexpr int kDisabledDsPathLockRank = 61;
inline constexpr int kHalDsMonitorLockRank = 70;
inline constexpr int kHostMonitorLockRank = 71;
inline constexpr int kHalVmMonitorLockRank = 72;
inline constexpr int kClusterElectionLockRank = 80;
inline constexpr int kHbDatastoreSetLockRank = 81;
inline constexpr int kHbDatastoreLockRank = 82;
inline constexpr int kIoErrorLockRank = 84;
inline constexpr int kKvQuorumStoreLockRank = 86;
inline constexpr int kFileIoLockRank = 90;
inline constexpr int kLeafLockRank = 95;

}  // namespace Brix
