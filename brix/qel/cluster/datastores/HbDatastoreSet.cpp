/*
 * Keeps one record per datastore that this host's list entry names and drives them all from a
 * single pass. Beat first matches the record map to the entry under the set lock, then walks a
 * snapshot from List with that lock released to enable, disable and beat the records. The lookups
 * by path use the same kind of snapshot, so they can still see a record that Beat is just
 * dropping. A true result from Beat claims the clean-up, and no later pass claims it again until
 * CleanupDone clears the flag.
 */
#include "brix/qel/cluster/datastores/HbDatastoreSet.h"

#include <set>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/common/LockRanks.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

namespace Brix::Cluster {

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

HbDatastoreSet::HbDatastoreSet(HBDatastore::Owner& owner,
                               const HBDatastore::Settings& settings,
                               int64_t cleanupIntervalUs)
    : _owner(owner),
      _settings(settings),
      _cleanupIntervalUs(cleanupIntervalUs),
      _lock(new KvxMutex("hbDatastoreSetLock", Brix::kHbDatastoreSetLockRank)) {}

std::vector<Ref<HBDatastore>> HbDatastoreSet::List() {
    // Copies the references, so a record erased from the map meanwhile stays alive for the caller.
    KvxMutex::Locker hold(_lock.GetPtr());
    std::vector<Ref<HBDatastore>> out;
    for (const auto& entry : _records) out.push_back(entry.second);
    return out;
}

bool HbDatastoreSet::IsHeartbeating(const std::string& path) {
    for (const Ref<HBDatastore>& hb : List())
        if (hb->Datastore() == path && hb->IsEnabled()) return true;
    return false;
}

void HbDatastoreSet::Disable(const std::string& path) {
    for (const Ref<HBDatastore>& hb : List())
        if (hb->Datastore() == path && hb->IsEnabled()) hb->Disable(false);
}

bool HbDatastoreSet::Beat(int64_t nowUs, const HostListRef& list, const std::string& hostId,
                          const UsableLookup& usable) {
    // The first pass only starts the interval, so the first clean-up falls due one full interval
    // later.
    if (!_started) {
        _started = true;
        _lastCleanup = nowUs;
    }
    // Without a list, or without an entry in it, the wanted set stays empty and the loop below
    // drops every record.
    const ClusterHostEntry* self = list ? list->Find(hostId) : nullptr;
    std::set<std::string> wanted;
    if (self) wanted.insert(self->heartbeatDatastores.begin(), self->heartbeatDatastores.end());
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        if (!self && !_records.empty())
            QUILLET_LOG(Log(), Level::Verbose,
                        "UpdateLocalHeartbeatInfo: local host %1 not in cluster list", hostId);
        for (auto at = _records.begin(); at != _records.end();) {
            if (wanted.count(at->first)) {
                ++at;
                continue;
            }
            // A datastore this host no longer beats on keeps no files of it.
            if (self)
                QUILLET_LOG(Log(), Level::Verbose, "UpdateLocalHeartbeatInfo: Removing hb datastore %1",
                            at->first);
            at->second->Disable(true);
            at = _records.erase(at);
        }
        for (const std::string& datastore : wanted)
            if (!_records.count(datastore)) {
                QUILLET_LOG(Log(), Level::Verbose, "UpdateLocalHeartbeatInfo: Adding hb datastore %1",
                            datastore);
                _records[datastore] = new HBDatastore(_owner, _settings, hostId, datastore);
            }
    }
    for (const Ref<HBDatastore>& hb : List()) {
        uint32_t dsType = 0;
        const bool isUsable = usable(hb->Datastore(), dsType);
        if (isUsable && !hb->IsEnabled()) hb->Enable(dsType);
        if (!isUsable && hb->IsEnabled()) hb->Disable(false);
        // The heartbeat's times are the work items' monotonic clock.
        hb->Heartbeat(_owner.NowUs());
    }
    // The exchange comes last so that the flag is taken only when a clean-up is due. A pass that
    // finds one still running leaves the time alone, and the first pass after CleanupDone claims
    // the next.
    if (!list || nowUs - _lastCleanup < _cleanupIntervalUs || _cleanupRunning.exchange(true))
        return false;
    _lastCleanup = nowUs;
    return true;
}

}  // namespace Brix::Cluster
