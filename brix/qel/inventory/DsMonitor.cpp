/*
 * Turns lumd's datastore updates into change records for the inventory's queue and translates
 * between datastore names, root paths and managed-object ids. OnUpdate enters an id it has no path
 * for, removes one that left and picks single fields out of the updates of the others. An entry
 * whose info or summary could not be read waits in _unread until RetryEntries tries it again. The
 * tables and _sources are guarded by _lock, which is released while the host is read and while
 * records are queued. After Reset the next update set is queued as a full list.
 */
#include "brix/qel/inventory/DsMonitor.h"

#include "brix/qel/common/LockRanks.h"
#include "brix/qel/common/QelPaths.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "kvx/common/KvxUtil.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Brix {

using Brix::Notifications::DsStateChange;
using Brix::Inventory::InvtLogger;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;
namespace Q = Ostik::Core::PropertyCollector_;


// Sources that only read from the host: the records are dropped by an empty queueDsChanges, and
// scheduleRetry is not assigned, without which ScheduleRetry does nothing. Each closure holds a
// reference to the connection, so it lives as long as some copy of these sources.
HalDsMonitor::Sources HalDsMonitor::HostObjectSources(HalConnection& held) {
    Sources sources;
    auto hostConnection = [connection = Ref<HalConnection>(&held)] { return connection; };
    sources.getInfo = [hostConnection](Ostik::MoRef* datastore,
                                       Ref<Zund::Datastore_::Info>& out) {
        return HalDatastore::GetInfo(*hostConnection(), datastore, out);
    };
    sources.getSummary = [hostConnection](Ostik::MoRef* datastore,
                                          Ref<Zund::Datastore_::Summary>& out) {
        return HalDatastore::GetSummary(*hostConnection(), datastore, out);
    };
    sources.getHostMount = [hostConnection](Ostik::MoRef* datastore,
                                            Ref<Zund::Host::MountInfo>& out) {
        return HalDatastore::GetHostMount(*hostConnection(), datastore, out);
    };
    sources.isZezSupported = [] { return false; };
    sources.queueDsChanges = [](const ChangeList&, bool) {};
    sources.simulatorMode = [] { return QelSimulatorMode != 0; };
    return sources;
}

namespace {

std::string ReasonText(const Brix::Notifications::TriState<std::string>& reason) {
    if (!reason.IsSet()) return "unset";
    if (reason.IsNull()) return "null";
    return reason.GetValue();
}

void SetReason(DsStateChange& change, Zund::Host::MountInfo* mount) {
    // Null says that the mount was read and gave no reason; an unset reason means that the mount
    // was not read.
    if (mount->inaccessibleReason.IsSet())
        change.inaccessibleReason.Set(mount->inaccessibleReason.GetValue());
    else
        change.inaccessibleReason.SetNull();
}

template <class Map>
void WriteTable(Quillet::Writer& writer, const char* title, const Map& table) {
    std::string text = Quillet::FormatString(title, table.size());
    for (const auto& [key, value] : table) Quillet::AppendFormat(text, "\t%1 -> %2\n", key, value);
    writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

HalDsMonitor::HalDsMonitor(Sources sources)
    : _sources(std::move(sources)), _lock(new KvxMutex("HalDsMonitor", kHalDsMonitorLockRank)) {
    _supportedCache.max_load_factor(1.0f);
    _dsNameToPath.max_load_factor(1.0f);
    _dsPathToName.max_load_factor(1.0f);
    _moIdToPath.max_load_factor(1.0f);
}

// An update or retry already running goes on with the copy of the sources it took at its start, so
// the old callbacks may still be called after this returns.
void HalDsMonitor::SetSources(Sources sources) {
    KvxMutex::Locker hold(_lock.GetPtr());
    _sources = std::move(sources);
}

void HalDsMonitor::OnUpdate(ObjectUpdates* updates) {
    Quillet::Service::Logger* log = InvtLogger();
    Sources sources;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        sources = _sources;
    }
    // At most one record per datastore for the whole update set; std::map
    // keeps them in the ids' string order.
    std::map<std::string, Ref<DsStateChange>> records;
    for (size_t i = 0; updates && i < updates->GetLength(); ++i) {
        Q::ObjectUpdate* update = updates->Get(i);
        if (!update || !update->obj) continue;
        const std::string moId = update->obj->GetId();
        if (update->kind == Q::ObjectUpdate_::Kind::leave) {
            {
                KvxMutex::Locker hold(_lock.GetPtr());
                // Forgotten here so that a pending retry does not enter a datastore that has left.
                _unread.erase(moId);
            }
            // The latest event for an id wins: a datastore that enters and leaves within one set
            // is queued as Removed only.
            if (Ref<DsStateChange> removed = RemoveDatastore(moId)) records[moId] = removed;
            continue;
        }
        std::string path;
        {
            KvxMutex::Locker hold(_lock.GetPtr());
            auto found = _moIdToPath.find(moId);
            if (found != _moIdToPath.end()) path = found->second;
        }
        // No path means that the id was not entered. The change set is not looked at then, since
        // EnterDatastore reads the state from the host itself. An unsupported datastore never gets
        // a path, so each further update of it comes through here again.
        if (path.empty()) {
            bool unread = false;
            if (Ref<DsStateChange> entered = EnterDatastore(update->obj.GetPtr(), &unread))
                records[moId] = entered;
            KvxMutex::Locker hold(_lock.GetPtr());
            // lumd may never say more of a datastore that stays as it is.
            if (unread)
                _unread[moId] = update->obj;
            else
                _unread.erase(moId);
            continue;
        }
        // Makes the record on first need, so an update that changes nothing but the name queues
        // nothing. If the datastore entered earlier in this set, the fields go into its Added
        // record instead of a second one.
        auto record = [&]() -> DsStateChange& {
            Ref<DsStateChange>& slot = records[moId];
            if (!slot) {
                slot = new DsStateChange(path);
                slot->lumdMoId = moId;
            }
            return *slot;
        };
        for (size_t c = 0; update->changeSet && c < update->changeSet->GetLength(); ++c) {
            Q::Change* change = update->changeSet->Get(c);
            if (!change) continue;
            const std::string& name = change->name;
            if (name == "summary.name") {
                auto* value = dynamic_cast<Ostik::Primitive<std::string>*>(change->val.GetPtr());
                if (!value) continue;
                KvxMutex::Locker hold(_lock.GetPtr());
                auto old = _dsPathToName.find(path);
                if (old != _dsPathToName.end() && old->second == value->value) continue;
                QUILLET_LOG(log, Level::Verbose, "Datastore %1 changed name to %2", path,
                            value->value);
                // The old name goes first, or it would still resolve to this path. A rename
                // touches the two name tables alone: the path stays the datastore's key.
                if (old != _dsPathToName.end()) _dsNameToPath.erase(old->second);
                _dsPathToName[path] = value->value;
                _dsNameToPath[value->value] = path;
            } else if (name == "summary.accessible") {
                auto* value = dynamic_cast<Ostik::Primitive<bool>*>(change->val.GetPtr());
                if (value) record().accessible = value->value;
            } else if (name == "host") {
                auto* mounts =
                    dynamic_cast<Ostik::DataArray<Zund::Datastore_::HostMount>*>(change->val.GetPtr());
                if (!mounts || mounts->GetLength() == 0 || !mounts->Get(0) ||
                    !mounts->Get(0)->mountInfo)
                    continue;
                SetReason(record(), mounts->Get(0)->mountInfo.GetPtr());
            } else if (name == "info") {
                auto* dralo = dynamic_cast<Zund::Host::DraloDatastoreInfo*>(change->val.GetPtr());
                // The two values are passed on as a pair; an update holding just one of them is
                // ignored.
                if (!dralo || !dralo->membershipUuid.IsSet() || !dralo->accessGenNo.IsSet())
                    continue;
                QUILLET_LOG(log, Level::Verbose,
                            "Update on datastore %1: membershipUuid = %2 accessGenNo = %3", path,
                            dralo->membershipUuid.GetValue(), dralo->accessGenNo.GetValue());
                DsStateChange& ds = record();
                ds.accessGenNo = dralo->accessGenNo.GetValue();
                ds.membershipUuid = dralo->membershipUuid.GetValue();
            }
        }
    }
    ScheduleRetry();
    bool full = false;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        // Taking the flag and clearing it in one hold means that a single update set carries the
        // full mark after a Reset.
        std::swap(full, _fullPending);
    }
    // A full set names every datastore even when none of them could be read.
    if (records.empty() && !full) return;
    ChangeList list;
    for (const auto& [moId, change] : records) list.push_back(change);
    if (sources.queueDsChanges) sources.queueDsChanges(list, full);
}

// Works on a copy of _unread because EnterDatastore reads from the host and takes the lock itself.
// The records go out as a partial list: marked full, they would make the listeners drop the
// datastores not named in it.
void HalDsMonitor::RetryEntries() {
    std::map<std::string, Ref<Ostik::MoRef>> unread;
    Sources sources;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        // Cleared before the work starts, or the ScheduleRetry at the end would take this run for
        // one still pending and never plan the next.
        _retryScheduled = false;
        unread = _unread;
        sources = _sources;
    }
    ChangeList list;
    for (const auto& [moId, datastore] : unread) {
        {
            // Entered or gone meanwhile.
            KvxMutex::Locker hold(_lock.GetPtr());
            if (!_unread.count(moId) || _moIdToPath.count(moId)) continue;
        }
        QUILLET_LOG(InvtLogger(), Level::Verbose, "Entering datastore %1 again", moId);
        bool still = false;
        if (Ref<DsStateChange> entered = EnterDatastore(datastore.GetPtr(), &still))
            list.push_back(entered);
        // Entries that succeeded and those turned down for good, such as an unsupported type, both
        // leave the waiting list.
        if (!still) {
            KvxMutex::Locker hold(_lock.GetPtr());
            _unread.erase(moId);
        }
    }
    if (!list.empty() && sources.queueDsChanges) sources.queueDsChanges(list, false);
    ScheduleRetry();
}

// Keeps at most one retry pending. The flag is set in the same hold that checks it, so two threads
// cannot both schedule, and the callback runs after the lock is released because the retry it
// leads to takes that lock.
void HalDsMonitor::ScheduleRetry() {
    std::function<void(int64_t)> schedule;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        if (_unread.empty() || _retryScheduled || !_sources.scheduleRetry) return;
        _retryScheduled = true;
        schedule = _sources.scheduleRetry;
    }
    schedule(kEntryRetryUs);
}

// Returns the Added record, or null. *unread is set only when the info or the first summary could
// not be read, which makes the caller try again; an empty path, an unsupported type or a summary
// that fails on the second read is final until lumd reports the datastore again. The caller must
// not hold the lock. The tables are written last, so a failed entry leaves the id unknown.
Ref<DsStateChange> HalDsMonitor::EnterDatastore(Ostik::MoRef* datastore, bool* unread) {
    Quillet::Service::Logger* log = InvtLogger();
    Sources sources;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        sources = _sources;
    }
    const std::string moId = datastore->GetId();
    Ref<Zund::Datastore_::Info> info;
    if (!sources.getInfo(datastore, info) || !info) {
        QUILLET_LOG(log, Level::Warning, "Can not retrieve info for entering datastore %1", moId);
        if (unread) *unread = true;
        return nullptr;
    }
    if (info->url.empty()) {
        QUILLET_LOG(log, Level::Warning, "Datastore %1 has empty path - ignoring", moId);
        return nullptr;
    }
    Ref<Zund::Datastore_::Summary> summary;
    if (!sources.getSummary(datastore, summary) || !summary) {
        QUILLET_LOG(log, Level::Warning, "Can not retrieve summary for entering datastore %1",
                    moId);
        if (unread) *unread = true;
        return nullptr;
    }
    const IsSupportedInfo support = IsSupported(info.GetPtr(), summary.GetPtr());
    if (!support.supported) return nullptr;

    Quillet::Optional<std::string> head;
    // Only a Tarvo verdict brings a head partition; for the other types the field stays unset
    // instead of being an empty string.
    if (!support.headPartitionPath.empty()) head = support.headPartitionPath;
    Ref<DsStateChange> change(new DsStateChange(info->url, DsStateChange::Added, support.type, head));
    if (sources.isZezSupported && sources.isZezSupported() && sources.determineDraloDsType)
        change->draloDsType = sources.determineDraloDsType(info.GetPtr(), support.type);
    change->lumdMoId = moId;

    // Read again: the datastore may have left while it was being checked.
    if (!sources.getSummary(datastore, summary) || !summary) {
        QUILLET_LOG(log, Level::Info,
                    "Hal GetSummary failed, Datastore %1 add being dropped (dsPath %2 since "
                    "removed?)",
                    info->name, info->url);
        return nullptr;
    }
    change->accessible = summary->accessible;
    // A failed mount read does not stop the entry: the datastore is still added, with its reason
    // unset.
    Ref<Zund::Host::MountInfo> mount;
    if (sources.getHostMount(datastore, mount) && mount)
        SetReason(*change, mount.GetPtr());
    else
        QUILLET_LOG(log, Level::Info, "Hal GetHostMount failed, Datastore %1 has inaccessibleReason unset",
                    info->url);
    QUILLET_LOG(log, Level::Verbose,
                "Datastore %1 added: name=%2, path=%3, DraloDsType: %4 accessible=%5 "
                "inaccessibleReason=%6",
                moId, info->name, info->url, change->draloDsType.GetValueOr(0),
                change->accessible.GetValue() ? "true" : "false",
                ReasonText(change->inaccessibleReason));

    KvxMutex::Locker hold(_lock.GetPtr());
    // From here on OnUpdate treats the id as known and reads its change sets. Should another
    // thread have entered the id meanwhile, emplace keeps the path already stored.
    _moIdToPath.emplace(moId, info->url);
    MapNameLocked(info->name, info->url);
    return change;
}

// Clears the names, the id and the cached verdict in one hold, so no lookup sees a half-removed
// datastore. Without dropping the verdict, a different datastore mounted later under the same path
// would be given the old type. An id that was never entered, such as that of an unsupported
// datastore, gives null and so no record.
Ref<DsStateChange> HalDsMonitor::RemoveDatastore(const std::string& moId) {
    Quillet::Service::Logger* log = InvtLogger();
    std::string path, name;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        auto found = _moIdToPath.find(moId);
        if (found == _moIdToPath.end()) {
            QUILLET_LOG(log, Level::Warning, "Could not find path for datastore %1", moId);
            return nullptr;
        }
        path = found->second;
        _supportedCache.erase(path);
        auto named = _dsPathToName.find(path);
        if (named != _dsPathToName.end()) {
            name = named->second;
            _dsNameToPath.erase(name);
            _dsPathToName.erase(named);
        }
        _moIdToPath.erase(found);
    }
    // The type and head partition are not kept in the tables, so the record carries NotSupported
    // and no head.
    Ref<DsStateChange> change(
        new DsStateChange(path, DsStateChange::Removed, DsStateChange::NotSupported, {}));
    change->lumdMoId = moId;
    QUILLET_LOG(log, Level::Verbose, "Datastore removed: name=%1, path=%2", name, path);
    return change;
}

// Decides by the class of the info first, then by the summary's type, and looks at extents last.
// The verdict is cached by path. The lock is not held during the check, so two threads may both
// work one out, and the later store stands.
HalDsMonitor::IsSupportedInfo HalDsMonitor::IsSupported(Zund::Datastore_::Info* info,
                                                        Zund::Datastore_::Summary* summary) {
    Quillet::Service::Logger* log = InvtLogger();
    QUILLET_LOG(log, Level::Verbose, "Checking datastore %1", info->name);
    if (info->url.empty()) {
        QUILLET_LOG(log, Level::Warning,
                    "Url for datastore %1 is empty - reporting as not supported", info->name);
        return {};
    }
    bool simulator = false;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        auto cached = _supportedCache.find(info->url);
        if (cached != _supportedCache.end()) return cached->second;
        simulator = _sources.simulatorMode && _sources.simulatorMode();
    }
    IsSupportedInfo verdict;
    auto* ombrel = dynamic_cast<Zund::Host::OmbrelDatastoreInfo*>(info);
    auto* tarvo = dynamic_cast<Zund::Host::TarvoDatastoreInfo*>(info);
    // In simulator mode each datastore is accepted here, as Nfs unless it is an Ombrel one, and
    // the checks below are not reached.
    if (ombrel || dynamic_cast<Zund::Host::NasDatastoreInfo*>(info) || simulator) {
        QUILLET_LOG(log, Level::Verbose, "%1 datastore: %2", ombrel ? "OMBREL" : "NFS",
                    info->name);
        verdict = {true, ombrel ? DsStateChange::Ombrel : DsStateChange::Nfs, {}};
    } else if (summary->type == "dralo") {
        QUILLET_LOG(log, Level::Verbose, "Found a DRALO datastore (path: '%1')", info->url);
        verdict = {true, DsStateChange::Dralo, {}};
    } else if (summary->type == "PMEM") {
        QUILLET_LOG(log, Level::Verbose, "Found a PMEM datastore (path: '%1')", info->url);
        verdict = {true, DsStateChange::Pmem, {}};
    } else if (summary->type == "other") {
        QUILLET_LOG(log, Level::Warning, "Datastore (path: '%1') of type 'other' is not supported",
                    info->url);
    } else if (tarvo && tarvo->tarvo) {
        auto* extents = tarvo->tarvo->extent.GetPtr();
        // The head partition comes from the first extent, so without one the datastore cannot be
        // supported.
        if (!extents || extents->GetLength() == 0 || !extents->Get(0)) {
            QUILLET_LOG(log, Level::Warning, "Tarvo datastore %1 has no extents - not supported",
                        info->url);
        } else {
            Zund::Host::ScsiDisk_::Partition* first = extents->Get(0);
            QUILLET_LOG(log, Level::Verbose, "Checking backing of disk %1", first->diskName);
            // The disk name "disk0" with partition 3 gives "/tarvo/devices/disks/disk0:3".
            std::string head = "/tarvo/devices/disks/" + first->diskName + ":" +
                               std::to_string(first->partition);
            QUILLET_LOG(log, Level::Verbose, "Head partition = %1", head);
            verdict = {true, DsStateChange::Tarvo, head};
        }
    } else {
        QUILLET_LOG(log, Level::Verbose, "%1 not a tarvo datastore", info->url);
    }
    KvxMutex::Locker hold(_lock.GetPtr());
    // Negative verdicts are cached as well, so later updates of an unsupported datastore are
    // settled by the lookup above.
    _supportedCache[info->url] = verdict;
    return verdict;
}

// The caller holds the lock. An older pair under the same name or path is not searched for, which
// is why UpdateDatastoreUrls erases such pairs beforehand.
void HalDsMonitor::MapNameLocked(const std::string& name, const std::string& path) {
    _dsPathToName[path] = name;
    _dsNameToPath[name] = path;
}

// Learns names and paths from the pairs in a VM's configuration and keeps names and paths one to
// one. With ds1 at /v/a and ds2 at /v/b, the pair ds1, /v/b removes both old entries and leaves
// ds1 at /v/b alone. The ids in _moIdToPath are not touched.
void HalDsMonitor::UpdateDatastoreUrls(
    Ostik::DataArray<Zund::Vm::ConfigInfo_::DatastoreUrlPair>* pairs) {
    if (!pairs) return;
    Quillet::Service::Logger* log = InvtLogger();
    KvxMutex::Locker hold(_lock.GetPtr());
    for (size_t i = 0; i < pairs->GetLength(); ++i) {
        Zund::Vm::ConfigInfo_::DatastoreUrlPair* pair = pairs->Get(i);
        if (!pair) continue;
        const std::string& name = pair->name;
        std::string url = pair->url;
        while (!url.empty() && url.back() == '/') url.pop_back();
        // A URL made of slashes alone is empty by now and is refused like a missing one; the log
        // shows it as it was sent.
        if (name.empty() || url.empty()) {
            QUILLET_LOG(log, Level::Error, "Invalid datastore url pair: name=%1, url=%2. Ignoring",
                        name, pair->url);
            continue;
        }
        auto byName = _dsNameToPath.find(name);
        if (byName != _dsNameToPath.end()) {
            if (byName->second == url) continue;
            QUILLET_LOG(log, Level::Verbose, "Removing old datastore name: %1 (%2)", name,
                        byName->second);
            // The reverse entry goes first, because its key is read through the iterator that the
            // next line invalidates. The same order holds for the path below.
            _dsPathToName.erase(byName->second);
            _dsNameToPath.erase(byName);
        }
        auto byUrl = _dsPathToName.find(url);
        if (byUrl != _dsPathToName.end()) {
            QUILLET_LOG(log, Level::Verbose, "Removing old datastore url: %1 (%2)", byUrl->second,
                        url);
            _dsNameToPath.erase(byUrl->second);
            _dsPathToName.erase(byUrl);
        }
        QUILLET_LOG(log, Level::Verbose, "Adding datastore: %1 (%2)", name, url);
        MapNameLocked(name, url);
    }
}

// Turns "[name] rest" into a full path: with ds1 at /v/a, "[ds1] vm/x.vmx" becomes
// "/v/a/vm/x.vmx". Empty brackets mean that the rest is already a path, returned as it stands.
// Malformed text throws InvalidArgument, while an unknown name returns an empty string, so callers
// have to check for both.
std::string HalDsMonitor::ResolveDsPath(const std::string& dsPath, bool warnIfMissing) {
    Quillet::Service::Logger* log = InvtLogger();
    const size_t close = dsPath.find(']');
    if (dsPath.empty() || dsPath[0] != '[' || close == std::string::npos) {
        QUILLET_LOG(log, Level::Error, "Invalid dsPath: %1", dsPath);
        throw Ostik::Fault::InvalidArgument::Exception(
            Quillet::Optional<std::string>("Invalid datastore path."));
    }
    const std::string name = KvxUtil_Trim(dsPath.substr(1, close - 1));
    std::string root;
    if (!name.empty()) {
        KvxMutex::Locker hold(_lock.GetPtr());
        auto found = _dsNameToPath.find(name);
        if (found == _dsNameToPath.end()) {
            QUILLET_LOG(log, Level::Error, "Could not find datastore %1 for dsPath %2", name,
                        dsPath);
            if (warnIfMissing)
                QUILLET_LOG(log, Level::Warning, "The datastore %1 does not exist on the host",
                            name);
            return std::string();
        }
        root = found->second;
    }
    const std::string rest = KvxUtil_Trim(dsPath.substr(close + 1));
    return root.empty() ? rest : root + "/" + rest;
}

// Forgets what was learnt, so that datastores reported next are entered afresh. _retryScheduled is
// left alone: a retry already planned still runs, and it works with whatever _unread holds by
// then.
void HalDsMonitor::Reset() {
    KvxMutex::Locker hold(_lock.GetPtr());
    _supportedCache.clear();
    _dsNameToPath.clear();
    _dsPathToName.clear();
    _moIdToPath.clear();
    _unread.clear();
    _fullPending = true;
}

void HalDsMonitor::DumpState(Quillet::Writer& writer, int32_t kind) {
    KvxMutex::Locker hold(_lock.GetPtr());
    static const char kTitle[] = "\nHalDsMonitor state\n";
    writer.Write(kTitle, static_cast<int32_t>(sizeof kTitle - 1));
    WriteTable(writer, "dsNameToPath (%1)\n", _dsNameToPath);
    // Kind 0 writes the three tables; any other kind stops after the names.
    if (kind != 0) return;
    WriteTable(writer, "dsPathToName (%1)\n", _dsPathToName);
    WriteTable(writer, "moIdToPath (%1)\n", _moIdToPath);
}

}  // namespace Brix
