#pragma once
// The datastores this host heartbeats on: one HBDatastore for each datastore
// that its entry of the host list names, brought in line with the list and
// beaten on each pass of the main loop. The set only decides; the manager
// runs the clean-up of stale heartbeat files when the set says it is due.
//
// Threads: Beat runs on the main loop alone; the readers run on any thread.
// The records are under "hbDatastoreSetLock", which comes after every
// manager lock ("clusterLock" is held by some callers) and before a record's
// "hbDatastoreLock" (a record dropped from the set is disabled under it); it
// is never held while a record does I/O.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brix/qel/cluster/ClusterHostList.h"
#include "brix/qel/cluster/datastores/HBDatastore.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Ref.h"

namespace Brix::Cluster {

class HbDatastoreSet {
  public:
    HbDatastoreSet(HBDatastore::Owner& owner, const HBDatastore::Settings& settings,
                   int64_t cleanupIntervalUs);

    // Whether Beat ran: from then on this host heartbeats in every state.
    bool Started() const { return _started; }
    // The type of a datastore mounted and reachable here; false for one
    // that is gone, unreachable or disabled for maintenance.
    using UsableLookup = std::function<bool(const std::string& path, uint32_t& dsType)>;
    // Brings the set in line with hostId's entry of the list (a datastore
    // it no longer names loses its record and files), then heartbeats each
    // usable datastore and stops the I/O of the others (their files kept).
    // True when a clean-up is due; the caller runs it and calls CleanupDone.
    bool Beat(int64_t nowUs, const HostListRef& list, const std::string& hostId,
              const UsableLookup& usable);
    void CleanupDone() { _cleanupRunning = false; }

    std::vector<Quillet::Ref<HBDatastore>> List();
    // Whether this host still heartbeats on the datastore.
    bool IsHeartbeating(const std::string& path);
    // Stops the datastore's I/O and keeps its files; the next Beat starts
    // it again once the datastore is usable.
    void Disable(const std::string& path);

  private:
    HBDatastore::Owner& _owner;
    const HBDatastore::Settings _settings;
    const int64_t _cleanupIntervalUs;

    const Quillet::Ref<KvxMutex> _lock;  // the records, for readers off the main loop
    std::map<std::string, Quillet::Ref<HBDatastore>> _records;

    // The main loop's own.
    bool _started = false;
    int64_t _lastCleanup = 0;
    std::atomic<bool> _cleanupRunning{false};
};

}  // namespace Brix::Cluster
