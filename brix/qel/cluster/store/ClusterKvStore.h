#pragma once
// The key-value store's writes and index: key-level writes on the master,
// the proposals to the slaves (types 30 and 31) and the wait for the first
// positive answer, the fast-lookup index and the per-key watchers. The held
// store object itself, its storage and its fetches stay with the stored
// objects (ClusterObjectStore.h), which the store is handed; it reaches the
// roles through its owner.
//
// Locks: "kvStoreLock" (its own) is held by a key-level write from choosing
// its version to the end of its wait, and is taken before "clusterLock";
// "kvQuorumStoreLock" (its own) guards the proposal awaiting its answer, is
// the condition the writer waits on and is never held with "clusterLock".
// The index, the watchers and the version's election number are under the
// manager's "clusterLock", lent at construction. Proposals are sent and
// watchers scheduled without any of them.
//
// Threads: writes on the caller's thread (the SOAP service's); proposals and
// acknowledgements on the transport's I/O threads; watchers on pool threads.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/cluster/store/ClusterPersistence.h"
#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxScheduler.h"

namespace Brix {
class KvStore;
}

namespace Brix::Cluster {

class ClusterDispatch;
class ClusterObjectStore;

// What the key-value store asks of the roles.
class KvStoreOwner {
  public:
    // With "clusterLock" held: "" when a key-level write may go on, else
    // why not; whether the connection is this slave's master's (the only
    // peer that proposes).
    virtual const char* KvWriteRefusalLocked() = 0;
    virtual bool IsOwnMasterLocked(MsgConnection* connection) = 0;
    // Whether this host became master since the last call (read and
    // cleared); false without an election.
    virtual bool TakeBecameMaster() = 0;
    // Without "clusterLock": the slaves a proposal goes to; whether the
    // connection is an admitted slave's.
    virtual std::vector<Quillet::Ref<ClusterSlave>> ProposalSlaves() = 0;
    virtual bool IsRegisteredSlave(MsgConnection* connection) = 0;

  protected:
    ~KvStoreOwner() = default;
};

class ClusterKvStore {
  public:
    // store holds the store object (HeldKvStoreLocked under "clusterLock",
    // StoreKvStore without it); timers (the agent's, which outlive this)
    // run the watchers and time the wait for a quorum.
    ClusterKvStore(KvStoreOwner& owner, ClusterObjectStore& store, KvxMutex& clusterLock,
                   int64_t quorumTimeoutUs, KvxScheduler& timers);

    // Types 30 and 31.
    void AddHandlers(ClusterDispatch& dispatch);

    // Key-level writes (master only, with a live slave); each waits for a
    // slave's acknowledgement.
    bool SetKey(const std::string& key, const std::string& value);
    bool DeleteKey(const std::string& key);
    bool SetKvStore(Quillet::Ref<Brix::KvStore> store, const std::string& deletedKey,
                    bool isUpdate);
    bool Lookup(const std::string& key, std::string& value);
    void WatchKey(const std::string& key, ClusterManager::KvWatcher callback, bool watch);
    // The index follows a store object that became the held one (loaded or
    // fetched); watchers of changed keys are scheduled.
    void UpdateFastLookup(const Brix::KvStore& store);

    void OnProposal(MsgConnection* connection, MsgLib::Msg* msg);
    void OnProposalReply(MsgConnection* connection, MsgLib::Msg* msg);

    // The version rules, written {high half, low half}: a key-level write
    // after this host became master starts a new high half (electionId),
    // later ones count on. A slave takes a proposal that it holds already or
    // that directly follows its own version.
    static int64_t NextVersion(int64_t current, bool becameMaster, uint32_t& electionId);
    static bool ProposalInOrder(int64_t current, int64_t proposed);

  private:
    // "clusterLock" held.
    int64_t NextVersionLocked();
    bool SetKvStoreInt(const Quillet::Ref<Brix::KvStore>& store, const std::string& deletedKey,
                       bool isUpdate);
    static Quillet::Ref<Brix::KvStore> Merged(const Brix::KvStore& update,
                                              const std::string& deletedKey,
                                              std::map<std::string, std::string>& map);
    bool SendProposal(const Quillet::Ref<Brix::KvStore>& store, const std::string& deletedKey,
                      bool isUpdate);
    bool WaitForQuorum();

    KvStoreOwner& _owner;
    ClusterObjectStore& _store;
    KvxMutex& _clusterLock;
    const int64_t _quorumTimeoutUs;
    KvxScheduler& _timers;
    Quillet::Ref<KvxMutex> _kvStoreLock, _kvQuorumStoreLock;

    // "clusterLock"
    std::map<std::string, std::string> _fastLookup;
    std::map<std::string, ClusterManager::KvWatcher> _watchers;
    // Written by NextVersionLocked alone, also under "kvStoreLock".
    uint32_t _electionId = 0;

    // "kvQuorumStoreLock": the proposal awaiting its first positive answer.
    int64_t _pendingProposalVersion = 0;
};

}  // namespace Brix::Cluster
