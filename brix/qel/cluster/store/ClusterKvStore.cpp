// A version made by a master is {election number, counter}: the first
// key-level write after this host became master starts a new high half.

#include "bindings/brix/brix.h"
#include "brix/qel/cluster/ClusterDispatch.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/store/ClusterKvStore.h"
#include "brix/qel/cluster/store/ClusterObjectStore.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/KvxObjectText.h"
#include "kvx/common/KvxWorkItem.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Brix::Cluster {

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace {

// Keeps a replicated key-value store: a master applies each write locally and proposes it to its
// slaves, and a slave applies what its master proposes. A write on the master is given a version,
// merged into the full set, persisted, mirrored into an in-memory map, sent to the slaves and then
// waited on until one of them acknowledges it. A slave checks the version order of a proposal,
// goes through the same merge and persist step, and answers with an ack that releases the waiting
// master. Lookups and watchers work from the in-memory map, which changes only after the store has
// been persisted. The cluster lock guards that map and the held store, and a second lock guards
// the one pending version.
uint32_t High(int64_t version) {
    return static_cast<uint32_t>(static_cast<uint64_t>(version) >> 32);
}
uint32_t Low(int64_t version) {
    return static_cast<uint32_t>(static_cast<uint64_t>(version));
}
// The counter sits in the low 32 bits, so Make(2, 5) is 2 * 4294967296 + 5 = 8589934597. Versions
// of a later election therefore compare higher, whatever their counters.
int64_t Make(uint32_t high, uint32_t low) {
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

Ref<Brix::KvStore> NewStore(const std::string& faultDomainId, int64_t version,
                            Ref<Ostik::DataArray<Brix::KeyValue>> values = nullptr) {
    Ref<Brix::KvStore> store(new Brix::KvStore());
    store->faultDomainId = faultDomainId;
    store->version = version;
    store->keyValues = values;
    return store;
}

// Goes through GetKeyValues rather than the field, because NewStore leaves keyValues null unless
// it is given an array.
void Append(Brix::KvStore& store, const std::string& key, const std::string& value) {
    Ref<Brix::KeyValue> entry(new Brix::KeyValue());
    entry->key = key;
    entry->value = value;
    store.GetKeyValues()->elements.push_back(entry);
}

}  // namespace

// Of the two locks made here, _kvStoreLock is held by SetKey and DeleteKey for a whole write, and
// _kvQuorumStoreLock guards _pendingProposalVersion. The cluster lock comes from the caller and is
// taken inside _kvStoreLock, never the other way round.
ClusterKvStore::ClusterKvStore(KvStoreOwner& owner, ClusterObjectStore& store,
                               KvxMutex& clusterLock, int64_t quorumTimeoutUs,
                               KvxScheduler& timers)
    : _owner(owner),
      _store(store),
      _clusterLock(clusterLock),
      _quorumTimeoutUs(quorumTimeoutUs),
      _timers(timers),
      _kvStoreLock(new KvxMutex("kvStoreLock", Brix::kKvStoreLockRank)),
      _kvQuorumStoreLock(new KvxMutex("kvQuorumStoreLock", Brix::kKvQuorumStoreLockRank)) {}

// The proposal handler does the slave's part and the reply handler the master's. Both lambdas
// capture this, so the object has to outlive any dispatch that can still call them.
void ClusterKvStore::AddHandlers(ClusterDispatch& dispatch) {
    constexpr const char* kOwner = "ClusterStore";
    dispatch.Add(QEL_MS_KVSTORE_PROPOSAL, kOwner,
                 [this](MsgConnection* c, MsgLib::Msg* m) { OnProposal(c, m); });
    dispatch.Add(QEL_SM_KVSTORE_PROPOSAL_REPLY, kOwner,
                 [this](MsgConnection* c, MsgLib::Msg* m) { OnProposalReply(c, m); });
}

// When the key is missing, value is left as the caller passed it.
bool ClusterKvStore::Lookup(const std::string& key, std::string& value) {
    KvxMutex::Locker hold(_clusterLock);
    auto found = _fastLookup.find(key);
    if (found == _fastLookup.end()) return false;
    value = found->second;
    return true;
}

// Holds _kvStoreLock from choosing the version to the end of the quorum wait, so writes run one at
// a time; there is only one pending version to match acks against. A false after a quorum timeout
// does not roll back: the local store and map already hold the new value.
bool ClusterKvStore::SetKey(const std::string& key, const std::string& value) {
    QUILLET_LOG(Log(), Level::Verbose, "Setting Key = %1 Value = %2", key, value);
    KvxMutex::Locker kv(_kvStoreLock.GetPtr());
    Ref<Brix::KvStore> delta;
    {
        // Covers only the permission check and the choice of version. It is released before
        // SetKvStore, which takes the same lock again further down.
        KvxMutex::Locker cluster(_clusterLock);
        // An empty string means that writing is allowed; any other text is the reason for the
        // refusal.
        const char* refusal = _owner.KvWriteRefusalLocked();
        if (*refusal) {
            QUILLET_LOG(Log(), Level::Verbose, "SetKey Write failed. Reason: %1", refusal);
            return false;
        }
        delta = NewStore(_store.HeldKvStoreLocked()->faultDomainId, NextVersionLocked());
    }
    Append(*delta, key, value);
    return SetKvStore(delta, "", true);
}

bool ClusterKvStore::DeleteKey(const std::string& key) {
    QUILLET_LOG(Log(), Level::Verbose, "Delete key %1", key);
    KvxMutex::Locker kv(_kvStoreLock.GetPtr());
    Ref<Brix::KvStore> delta;
    {
        KvxMutex::Locker cluster(_clusterLock);
        const char* refusal = _owner.KvWriteRefusalLocked();
        if (*refusal) {
            QUILLET_LOG(Log(), Level::Verbose, "DeleteKey Write failed. Reason: %1", refusal);
            return false;
        }
        // Checked before NextVersionLocked, so that deleting an unknown key neither calls
        // TakeBecameMaster nor changes _electionId.
        if (!_fastLookup.count(key)) {
            QUILLET_LOG(Log(), Level::Verbose, "Cannot delete non-existent key %1", key);
            return false;
        }
        delta = NewStore(_store.HeldKvStoreLocked()->faultDomainId, NextVersionLocked());
    }
    // The delta has no entries of its own. The key travels beside it, and Merged erases it from
    // the full set.
    return SetKvStore(delta, key, true);
}

// With current at {3, 7}, a new master gets {4, 8} and sets electionId to 4, while a sitting
// master gets {3, 8}. The counter carries on across elections instead of restarting, which
// ProposalInOrder relies on. A mismatch of election ids is only logged.
int64_t ClusterKvStore::NextVersion(int64_t current, bool becameMaster, uint32_t& electionId) {
    if (becameMaster) {
        electionId = High(current) + 1;
        return Make(electionId, Low(current) + 1);
    }
    if (electionId != High(current))
        QUILLET_LOG(Log(), Level::Error, "Election Id mismatch (%1 != %2)", electionId,
                    High(current));
    return current + 1;
}

// Must accept whatever NextVersion can produce, plus a repeat of the held version. With current at
// {3, 7} it takes {3, 7}, {3, 8} and {4, 8}, but not {3, 9}, which skips a write, nor {5, 8},
// which skips an election.
bool ClusterKvStore::ProposalInOrder(int64_t current, int64_t proposed) {
    return proposed == current || proposed == current + 1 ||
           (High(proposed) == High(current) + 1 && Low(proposed) == Low(current) + 1);
}

// The caller holds the cluster lock. No held store counts as version 0, so a new master's first
// write there becomes {1, 1}.
int64_t ClusterKvStore::NextVersionLocked() {
    const Ref<Brix::KvStore> held = _store.HeldKvStoreLocked();
    const int64_t next =
        NextVersion(held ? held->version : 0, _owner.TakeBecameMaster(), _electionId);
    QUILLET_LOG(Log(), Level::Verbose, "New version %1 {%2, %3}", next, _electionId, Low(next));
    return next;
}

// The order matters: the change is persisted locally before any slave hears of it, and a failure
// at one step stops the later ones. With no slaves to propose to, the result is false although the
// local change has been made.
bool ClusterKvStore::SetKvStore(Ref<Brix::KvStore> store, const std::string& deletedKey,
                                bool isUpdate) {
    if (!store) return false;
    if (!SetKvStoreInt(store, deletedKey, isUpdate)) return false;
    if (!SendProposal(store, deletedKey, isUpdate)) return false;
    if (WaitForQuorum()) return true;
    QUILLET_LOG(Log(), Level::Error, "No quorum to accept the proposal");
    return false;
}

// Shared by master and slave. An update is merged into the present map, whereas a full store
// replaces everything and ignores deletedKey. Faults of the RuntimeFault kind pass to the caller;
// other standard exceptions become false.
bool ClusterKvStore::SetKvStoreInt(const Ref<Brix::KvStore>& store,
                                   const std::string& deletedKey, bool isUpdate) {
    QUILLET_LOG(Log(), Level::Verbose, "SetKvStoreInt version: %1 isUpdate: %2", store->version,
                isUpdate);
    Ref<Brix::KvStore> next;
    if (isUpdate) {
        std::map<std::string, std::string> map;
        {
            // The map is copied under the lock so that merging, serializing and compressing can
            // run without it.
            KvxMutex::Locker hold(_clusterLock);
            map = _fastLookup;
        }
        next = Merged(*store, deletedKey, map);
    } else {
        next = NewStore(store->faultDomainId, store->version, store->keyValues);
    }
    try {
        std::string text;
        Ostik::SerializeToString(text, next.GetPtr());
        Ref<QELData> data;
        if (!ClusterPersistence::CompressData(text, data)) return false;
        // The slaves get it in a proposal (a delta's text is no longer than
        // the whole one's) and fetch it as stored.
        ClusterObjectStore::RefuseUncarried(ClusterPersistence::KvStore, next->version, "text",
                                            text.size(), MaxKvProposalText());
        // The check above measures the text before compression, this one the compressed bytes.
        // Both come before StoreKvStore, so an oversized store leaves the persisted data and the
        // map as they were.
        ClusterObjectStore::RefuseUncarried(ClusterPersistence::KvStore, next->version,
                                            "stored form", data->Length(), MaxFetchReplyData());
        // Persisting comes before UpdateFastLookup, so a failed store is never visible to lookups
        // or watchers.
        if (!_store.StoreKvStore(next, data)) {
            QUILLET_LOG(Log(), Level::Error, "Persisting key value store failed");
            return false;
        }
        UpdateFastLookup(*next);
        return true;
    } catch (const Ostik::RuntimeFault::Exception&) {
        throw;  // refused before anything changed
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Error, "Serialize failed with %1", e.what());
        return false;
    }
}

// Changes map in place and builds the full store from it, in key order. With map {a=1, b=2}, an
// update of b=3 and deletedKey a, the result is {b=3}. For a key repeated in the update the last
// value wins, and a key both set and deleted ends up deleted.
Ref<Brix::KvStore> ClusterKvStore::Merged(const Brix::KvStore& update,
                                          const std::string& deletedKey,
                                          std::map<std::string, std::string>& map) {
    if (update.keyValues)
        for (const auto& element : update.keyValues->elements) {
            auto* entry = dynamic_cast<const Brix::KeyValue*>(element.GetPtr());
            if (!entry) continue;
            map[entry->key] = entry->value;
            QUILLET_LOG(Log(), Level::Trivia, "UpdateKvStore key=%1 value=%2", entry->key,
                        entry->value);
        }
    if (!deletedKey.empty()) map.erase(deletedKey);
    Ref<Brix::KvStore> out = NewStore(update.faultDomainId, update.version);
    // Called for its effect on the store: when the last key has been deleted the loop below does
    // not run, and Append would never touch the array.
    out->GetKeyValues();
    for (const auto& [key, value] : map) Append(*out, key, value);
    return out;
}

// Brings the map in line with the store and notifies only for real differences. Going from {a=1,
// b=2, c=3} to {a=1, b=5} erases c, updates b and notifies for those two; a stays quiet.
void ClusterKvStore::UpdateFastLookup(const Brix::KvStore& store) {
    std::map<std::string, std::string> map;
    if (store.keyValues)
        for (const auto& element : store.keyValues->elements)
            if (auto* entry = dynamic_cast<const Brix::KeyValue*>(element.GetPtr()))
                map[entry->key] = entry->value;
    KvxMutex::Locker hold(_clusterLock);
    // Runs under the cluster lock, so the callback is queued as a work item rather than called
    // here. The item keeps its own copy of the callback, so unwatching does not cancel one already
    // queued. Watchers get only the key and must look up the value, which may be gone by then.
    auto notify = [this](const std::string& key) {
        auto watcher = _watchers.find(key);
        if (watcher == _watchers.end()) return;
        ClusterManager::KvWatcher callback = watcher->second;
        _timers.RunNamedWorkItem("KvWatcher", [callback, key] { callback(key); });
    };
    for (auto it = _fastLookup.begin(); it != _fastLookup.end();) {
        if (map.count(it->first)) {
            ++it;
            continue;
        }
        // Copied first, because erasing the entry destroys the string that the iterator refers to.
        const std::string key = it->first;
        it = _fastLookup.erase(it);
        QUILLET_LOG(Log(), Level::Trivia, "UpdateKvStoreFastLookup Deleted key=%1", key);
        notify(key);
    }
    for (const auto& [key, value] : map) {
        auto found = _fastLookup.find(key);
        if (found != _fastLookup.end() && found->second == value) continue;
        _fastLookup[key] = value;
        QUILLET_LOG(Log(), Level::Trivia, "UpdateKvStoreFastLookup Updated key=%1 value=%2", key,
                    value);
        notify(key);
    }
}

// A key has at most one watcher: watching it again replaces the earlier callback. The callback is
// ignored when unwatching.
void ClusterKvStore::WatchKey(const std::string& key, ClusterManager::KvWatcher callback,
                              bool watch) {
    QUILLET_LOG(Log(), Level::Verbose, "%1 key %2", watch ? "Watching" : "Unwatching", key);
    KvxMutex::Locker hold(_clusterLock);
    if (watch)
        _watchers[key] = std::move(callback);
    else
        _watchers.erase(key);
}

bool ClusterKvStore::SendProposal(const Ref<Brix::KvStore>& store,
                                  const std::string& deletedKey, bool isUpdate) {
    {
        // Set before anything is sent. A quick ack would otherwise be compared with the previous
        // value and dropped, and the wait would run into its timeout.
        KvxMutex::Locker hold(_kvQuorumStoreLock.GetPtr());
        _pendingProposalVersion = store->version;
    }
    KvStoreProposal proposal;
    proposal.isUpdate = isUpdate;
    proposal.version = static_cast<uint64_t>(store->version);
    Ref<Brix::KvStore> sent;
    // A delete is sent as a store with a single entry, the key with an empty value, and OnProposal
    // reads the key back from element 0.
    if (!deletedKey.empty()) {
        proposal.isDelete = true;
        sent = NewStore(store->faultDomainId, store->version);
        Append(*sent, deletedKey, "");
    } else {
        // For an update these are just the changed entries, not the merged set; isUpdate tells the
        // slave to merge them into its own map.
        sent = NewStore(store->faultDomainId, store->version, store->keyValues);
    }
    Ostik::SerializeToString(proposal.text, sent.GetPtr());
    Ref<MsgLib::Msg> msg;
    Encode(proposal, msg);
    const std::vector<Ref<ClusterSlave>> slaves = _owner.ProposalSlaves();
    // Sent outside "clusterLock": nothing is called out under a lock.
    for (const Ref<ClusterSlave>& slave : slaves) {
        // A slave without a connection is skipped, and a failed send does not keep the others from
        // getting the proposal.
        if (!slave->connection) continue;
        try {
            slave->connection->Send(msg.GetPtr());
            QUILLET_LOG(Log(), Level::Verbose, "Sent proposal to %1 (version %2)", slave->hostId,
                        store->version);
        } catch (const std::exception&) {
            QUILLET_LOG(Log(), Level::Verbose, "Failed to send proposal to %1 (version %2)",
                        slave->hostId, store->version);
        }
    }
    // Says only that there were slaves to propose to, not that a send succeeded; WaitForQuorum
    // decides the outcome.
    return !slaves.empty();
}

// Zero in _pendingProposalVersion means acknowledged. Since the condition is on the value and not
// just on the signal, an ack that arrives before the wait starts still counts. After a timeout the
// version stays pending until a late ack clears it or the next proposal overwrites it.
bool ClusterKvStore::WaitForQuorum() {
    KvxMutex::Locker hold(_kvQuorumStoreLock.GetPtr());
    if (_timers.WaitFor(*_kvQuorumStoreLock, _quorumTimeoutUs,
                        [this] { return _pendingProposalVersion == 0; }))
        return true;
    QUILLET_LOG(Log(), Level::Verbose, "Timed out awaiting quorum");
    return false;
}

void ClusterKvStore::OnProposalReply(MsgConnection* connection, MsgLib::Msg* msg) {
    KvStoreProposal reply;
    const MsgCheck check = DecodeReply(*msg, reply);
    if (!check.ok) {
        QUILLET_LOG(Log(), check.level, "%1", check.text);
        if (check.close) connection->Close();
        return;
    }
    // Only an admitted slave's answer counts towards the quorum.
    if (!_owner.IsRegisteredSlave(connection)) {
        QUILLET_LOG(Log(), Level::Warning,
                    "Key value store ack from unregistered connection %1 - ignored",
                    connection->GetName());
        return;
    }
    const int64_t version = static_cast<int64_t>(reply.version);
    KvxMutex::Locker hold(_kvQuorumStoreLock.GetPtr());
    QUILLET_LOG(Log(), Level::Verbose, "Received ack=%1 from %2 for kvstore (version %3)",
                reply.ack ? 1 : 0, connection->GetName(), version);
    // One positive ack for the pending version is enough. With {3, 8} pending, a late ack for {3,
    // 7} is ignored, and so is a second ack for {3, 8}, which finds the value already zero.
    if (reply.ack && version == _pendingProposalVersion) {
        _pendingProposalVersion = 0;
        _kvQuorumStoreLock->NotifyAll();
    }
}

void ClusterKvStore::OnProposal(MsgConnection* connection, MsgLib::Msg* msg) {
    KvStoreProposal proposal;
    const MsgCheck check = Decode(*msg, proposal);
    if (!check.ok) {
        QUILLET_LOG(Log(), check.level, "%1", check.text);
        if (check.close) connection->Close();
        return;
    }
    const int64_t version = static_cast<int64_t>(proposal.version);
    QUILLET_LOG(Log(), Level::Verbose, "Received proposal for kvstore (version %1)", version);
    {
        // Held just for the sender check and released while the text is deserialized; the version
        // is read later under a fresh hold.
        KvxMutex::Locker hold(_clusterLock);
        // Only this slave's master proposes; anyone else is not answered.
        if (!_owner.IsOwnMasterLocked(connection)) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Not in slave state. Rejecting the proposal (kvstore version %1)",
                        version);
            return;
        }
    }
    // Stays null when the text cannot be deserialized or holds another type. The proposal is then
    // answered with a negative ack, unless its version is already held or is out of order.
    Ref<Brix::KvStore> store;
    try {
        Ref<Ostik::Any> any;
        KvxUtil_DeserializeObject(any, proposal.text, true);
        store = dynamic_cast<Brix::KvStore*>(any.GetPtr());
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Log(), Level::Error, "Couldn't deserialize: %1", e.what());
    }
    bool ack;
    std::string deletedKey;
    {
        KvxMutex::Locker hold(_clusterLock);
        const Ref<Brix::KvStore> held = _store.HeldKvStoreLocked();
        const int64_t current = held ? held->version : 0;
        // A version already held is acknowledged without being applied again, so a repeated
        // proposal does no harm.
        ack = version == current;
        // An out-of-order version is dropped without any reply, so the master gets neither a
        // positive nor a negative ack from here.
        if (!ProposalInOrder(current, version)) {
            QUILLET_LOG(Log(), Level::Info,
                        "Reject out of order proposal (Current: %1, New: %2). Instead fetch the "
                        "full kvstore version",
                        current, version);
            return;
        }
        if (!ack && store && proposal.isDelete) {
            const auto* first = store->keyValues && !store->keyValues->elements.empty()
                                    ? dynamic_cast<const Brix::KeyValue*>(
                                          store->keyValues->elements[0].GetPtr())
                                    : nullptr;
            if (first) {
                deletedKey = first->key;
                // Only logged: the delete still goes ahead, so this slave's version moves on with
                // the master's.
                if (!_fastLookup.count(deletedKey))
                    QUILLET_LOG(Log(), Level::Error, "Delete a non-existent key %1 (version %2)",
                                deletedKey, version);
            } else {
                store = nullptr;  // a delete naming no key is refused
            }
        }
    }
    // Runs after the cluster lock is released, because SetKvStoreInt takes it itself. Both
    // branches stamp the store with the version from the message, the one checked above, not the
    // one inside the deserialized text.
    if (!ack && store) {
        if (proposal.isDelete)
            ack = SetKvStoreInt(NewStore(store->faultDomainId, version), deletedKey,
                                proposal.isUpdate);
        else
            ack = SetKvStoreInt(NewStore(store->faultDomainId, version, store->keyValues), "",
                                proposal.isUpdate);
    }
    // Copying the proposal echoes its version, which the master matches against its pending one.
    // The text is cleared because the master reads only the ack and the version.
    KvStoreProposal reply = proposal;
    reply.ack = ack;
    reply.text.clear();
    try {
        Ref<MsgLib::Msg> out;
        EncodeReply(reply, out);
        connection->Send(out.GetPtr());
        QUILLET_LOG(Log(), Level::Verbose, "Sent ack (=%1) to master (version %2)", ack ? 1 : 0,
                    version);
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Verbose, "Failed to send ack (=%1) to master (version %2): %3",
                    ack ? 1 : 0, version, e.what());
    }
}

}  // namespace Brix::Cluster
