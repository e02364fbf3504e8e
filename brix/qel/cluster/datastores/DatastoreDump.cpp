// A cluster datastore's section of the state dump: its lock, I/O error
// state, mount hosts, protected list and pending changes; on distributed
// storage, when asked for, the records the host keeps as VM metadata.

#include <map>
#include <string>
#include <vector>

#include "brix/qel/cluster/protection/ProtectedList.h"
#include "kvx/common/KvxConfig.h"
#include "quillet/system/Writer.h"

namespace Brix::Cluster {

namespace {

std::string Bool(bool value) {
    return value ? "true" : "false";
}

}  // namespace

void ClusterDatastore::Dump(Quillet::Writer& writer, const std::string& prefix, bool brief) {
    // Read before the datastore lock: the metadata call is I/O.
    std::vector<MetadataEntry> metadata;
    bool dumpMetadata = false;
    if (IsDistributedStorage() && _hbOwner && KvxConfig::GetBool(false, "qel.dumpDraloMetadata")) {
        std::string error;
        dumpMetadata = _hbOwner->RetrieveAllMetadata(_path, metadata, error) == MetadataOk;
    }
    const int ioError = CurrentError(), lastError = LastError();
    const uint64_t ioFailTime = CurrentErrorTime(), lastFailTime = LastErrorTime();
    const std::string p = prefix;
    std::string out = p + "Datastore @ path " + _path + "\n";
    if (_hbOwner && _hbOwner->IsZezSupported())
        out += p + "DraloDsType=" + std::to_string(_draloDsType) + "\n";
    // The host list's names, read before the datastore lock like the rest.
    std::map<std::string, std::string> names;
    if (!brief && _hbOwner) {
        std::vector<std::string> ids;
        {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            for (const auto& entry : _mountHosts) ids.push_back(entry.first);
        }
        for (const std::string& id : ids) names[id] = _hbOwner->HostName(id);
    }
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    out += p + "locked=" + Bool(_list != nullptr) + " acquiring=" + Bool(_acquiring) +
           " release=" + Bool(_releaseRequested);
    if (!brief || _lastAcquireTryTime)
        out += " lastAcquireTryTime=" + std::to_string(_lastAcquireTryTime.value_or(0));
    out += "\n";
    out += p;
    if (!brief || ioError) out += "ioError=" + std::to_string(ioError) + " ";
    if (!brief || ioFailTime) out += "ioFailTime=" + std::to_string(ioFailTime) + " ";
    if (!brief || lastError) out += "lastIOError=" + std::to_string(lastError) + " ";
    if (!brief || lastFailTime) out += "lastIOFailTime=" + std::to_string(lastFailTime) + " ";
    out += "\n";
    if (!_ioFailSlave.empty() || !_ioSuccessSlave.empty())
        out += p + " _ioFailSlave=" + _ioFailSlave + " _ioSuccessSlave=" + _ioSuccessSlave + "\n";
    if (!brief) {
        out += p + "mountHosts:\n";
        if (_mountedLocally) out += p + "Mounted locally: accessible=" + Bool(_accessibleLocally) + "\n";
        for (const auto& [hostId, host] : _mountHosts)
            out += p + (names[hostId].empty() ? std::string("n/a") : names[hostId]) + "(" +
                   hostId + "): hbCheckInProgress " + Bool(host->hbCheckInProgress) +
                   " isAccessible " + Bool(host->isAccessible) + " ioFailTime " +
                   std::to_string(host->ioFailTime) + " ioErr " + std::to_string(host->ioErr) +
                   "\n";
    }
    if (_list) {
        out += p + "protected list @ " + _list->path + ":\n";
        out += p + "ioCount=" + std::to_string(_list->ioCount) +
               " trackingProtectionChanges=" + Bool(_list->trackingProtectionChanges) + "\n";
        if (_proxySlave) out += p + "Proxying datastore through slave " + _proxySlave->hostId + "\n";
        if (_master) {
            std::string address;
            int port = 0;
            _master->GetPeerAddress(address, port);
            out += p + "Proxying datastore for master " + address + "\n";
        }
        if (!brief) {
            out += p + "protectedList:\n";
            for (const auto& [vmPath, slot] : _list->pathToIndex)
                out += p + "[" + vmPath + "] index=" + std::to_string(slot) + "\n";
        }
        if (_list->trackingProtectionChanges) {
            out += p + "protectedChangeSet:\n";
            for (const std::string& vmPath : _list->protectedChangeSet) out += p + vmPath + "\n";
            out += p + "unprotectedChangeSet:\n";
            for (const std::string& vmPath : _list->unprotectedChangeSet) out += p + vmPath + "\n";
        }
    }
    if (!_protectUpdateMap.empty()) {
        out += p + "protectUpdateMap:\n";
        for (const auto& [vmPath, change] : _protectUpdateMap) {
            const uint32_t f = change->flags;
            out += p + vmPath + ": " + (f & DRALO_RETRY ? "DRALO_RETRY" : "") + " " +
                   (f & VERIFY ? "VERIFY" : "") + " " + (f & UNPROTECTED ? "UNPROTECTED" : "") +
                   " " + (f & PROTECTED ? "PROTECTED" : "") + "\n";
        }
    }
    if (dumpMetadata) {
        out += p + "Dralo Datastore VM Metadata " + _path + "\n";
        for (const MetadataEntry& entry : metadata) {
            DraloVmProtectionRec rec;
            if (!entry.value || !rec.Parse(*entry.value, false)) continue;
            const std::string vmPath = ResolveMetadataKey(entry.key);
            uint64_t generation = 0;
            if (_list) {
                auto slot = _list->pathToIndex.find(vmPath);
                if (slot != _list->pathToIndex.end() && slot->second < _list->slots.size() &&
                    _list->slots[slot->second])
                    generation = _list->slots[slot->second]->generation;
            }
            out += p + "VM " + vmPath + " version:" + std::to_string(rec.version) +
                   ", generation:" + std::to_string(generation) + "\n";
        }
    }
    writer.Write(out.data(), static_cast<int32_t>(out.size()));
}

}  // namespace Brix::Cluster
