#pragma once
// The cluster manager's stored objects: the host list, the cluster
// configuration, the VM metadata and the key-value store object, read from
// storage at start, taken from the management server or fetched from peers
// (types 5 and 6), stored through the persistence and published. The
// key-level writes on the key-value store are ClusterKvStore's; the roles are
// the membership's.
//
// Locks: "hostlistLock" (its own) guards the own host id and the host list
// (a counted snapshot, so readers never hold it for long); the HA options,
// the held objects and the pending fetches are under the manager's
// "clusterLock", lent at construction. "clusterLock" is taken before
// "hostlistLock". Nothing is called out under a lock.
//
// Threads: pushes on the caller's thread (the SOAP service's); fetches and
// their replies on the transport's I/O threads; store completions on the
// datastore I/O queues; membership notifications on the membership queue.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brix/qel/cluster/ClusterHostList.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/cluster/HovaOptions.h"
#include "brix/qel/cluster/store/ClusterPersistence.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Writer.h"

namespace Ostik {
class DataObject;
}
namespace Brix {
class ConfigInfoEx;
class HostList;
class KvStore;
class VirtualMachineMetadata;
class VirtualMachineMetadataUpdate;
class WorkQueue;
}  // namespace Brix

namespace Brix::Cluster {

class ClusterDispatch;
class ClusterElection;
class ClusterKvStore;
class ClusterMembership;
class DatastoreCoordination;
struct ClusterSettings;

class ClusterObjectStore {
  public:
    // The parts it hands accepted objects to, and the queues of the
    // persistence and of the membership notifications. self keeps the
    // manager alive for the completions; context is the manager's.
    ClusterObjectStore(Quillet::Object& self, Brix::AgentContext& context,
                       const ClusterSettings& settings,
                       Quillet::Ref<KvxMutex> clusterLock, ClusterMembership& membership,
                       DatastoreCoordination& coordination, ClusterKvStore& keyValues,
                       Quillet::Ref<Brix::WorkQueue> ioWorkQueue,
                       Quillet::Ref<Brix::WorkQueue> ioRetryWorkQueue,
                       Quillet::Ref<Brix::WorkQueue> membershipQueue);
    ~ClusterObjectStore();

    // Types 5 and 6.
    void AddHandlers(ClusterDispatch& dispatch);

    // The host list and the own host id (ClusterManager's).
    void SetHostId(const std::string& hostId);
    void GetHostId(std::string& out);
    std::string GetFaultDomainId();
    HostListRef GetHostList();
    // The held list's text as peers fetch it; empty when none is held.
    std::string GetHostListText();
    // Initialize's step: the list the election starts from.
    void SetInitialHostList(HostListRef hostList);
    Quillet::Ref<Brix::HostList> CopyHostList();
    int64_t GetHostListVersion();
    void GetHostIndex(std::unordered_map<std::string, ClusterHostEntry>& out);
    int64_t GetVmMetadataVersion();
    int64_t GetClusterConfigVersion();
    bool GetHostInfo(const std::string& hostId, ClusterHostEntry& out);
    void GetLocalZuknics(std::vector<std::string>& out);

    // Reads the four cluster objects from storage (before Initialize, which
    // hands the host list and the versions to the election). A missing or
    // unusable object starts empty; a real I/O error keeps the election
    // Uninitialized ("localStoreInaccessible").
    void LoadPersistedObjects();
    bool LocalStoreFailedAtLoad() const { return _localStoreFailedAtLoad; }
    int64_t GetPersistedVersion(uint32_t type);
    // The version and fault-domain rule of the compressed kinds (1 to 3):
    // force for copies pushed by the management server, false for fetched
    // ones. An accepted object becomes current, its version is advertised
    // and it is queued for storing; false when it is refused or is not of
    // the type's class.
    bool UpdateStoredObject(uint32_t type, Quillet::Ref<Ostik::DataObject> object,
                            Quillet::Ref<QELData> data, bool force);
    // The election saw a peer with a newer version of a stored object: a
    // slave asks over its master connection when the master is that peer,
    // a master over the peer's own connection when the peer is its slave;
    // otherwise the peer is asked on a connection of the fetch's own (to
    // the address and port the datagram gave). A fetch of at least that
    // version still pending and younger than the fetch time-out is not
    // repeated. A failed fetch leaves the peer's address good: the
    // datagram may be anyone's. ownMaster: the peer is the master this host
    // follows or connects to, asked over its master connection alone, so
    // not before that connection is the master's.
    void VersionChange(uint32_t type, int64_t version, const std::string& hostId,
                       const std::string& address, uint32_t port, int64_t nowUs,
                       bool ownMaster = false);
    // Completion of every store.
    void StoreDone(uint32_t type, int64_t version, int result);
    // A fetch reply's copy of a kind, handed to that kind's apply handler;
    // uncompressedLength 0 says the data is not compressed.
    void ApplyFetched(uint32_t type, int64_t version, const std::string& bytes,
                      uint32_t uncompressedLength);
    ClusterPersistence* GetPersistence() { return _persistence.GetPtr(); }
    // Whether the connection is the own connection of a pending fetch.
    bool IsFetchConnection(MsgConnection* connection);

    // Whether the host agent is connected; the HA options its connection
    // takes.
    HovaOptions SetHostAgentConnected(bool connected);
    // Where accepted VM metadata goes (the whole matrix when full); and the
    // inventory's update, asked for after each stored host list.
    using VmMetadataSink =
        std::function<void(const Quillet::Ref<Brix::VirtualMachineMetadata>&, bool full)>;
    void SetVmMetadataSink(VmMetadataSink sink) { _vmMetadataSink = std::move(sink); }
    void SetHostListStoredSink(std::function<void()> sink) {
        _hostListStoredSink = std::move(sink);
    }
    // Installs TLS thumbprints in the local host agent: those of add, then
    // the removal of those of remove; a failure throws Quillet::Exception.
    using ThumbprintSink = std::function<void(const std::unordered_set<std::string>& add,
                                              const std::unordered_set<std::string>& remove)>;
    void SetThumbprintSink(ThumbprintSink sink) { _thumbprintSink = std::move(sink); }
    // Gives the host agent every thumbprint of newList and takes back those
    // of oldList (null: none) that newList lacks, so that it trusts the
    // cluster's hosts as this agent does. A failure is logged; the next
    // connection of the host agent pushes again.
    void PushSslThumbprints(const ClusterHostList& newList, const ClusterHostList* oldList);
    // Queues the push of every thumbprint of the list in use on the
    // membership queue, after the host agent (re)connected.
    void QueuePushAllThumbprints();

    // The pushes of the management server (ClusterManager's).
    bool SetHostList(Quillet::Ref<Brix::HostList> hostList,
                     const std::optional<std::string>& hostId);
    void SetVmMetadata(Quillet::Ref<Brix::VirtualMachineMetadata> metadata,
                       bool skipUnprotectingVMs);
    void SetClusterConfig(Quillet::Ref<Brix::ConfigInfoEx> config);
    // The host-list rule, for pushed (fromManagementServer) and fetched
    // lists; text is the list's XML. True when the list was taken; hostId
    // (null: none) becomes the local host id then, and only then. A pushed
    // list that a fetch reply could not carry is refused (RefuseUncarried).
    bool UpdateMembershipListInt(Quillet::Ref<Brix::HostList> newList, const std::string& text,
                                 bool fromManagementServer, uint64_t* storeTicket = nullptr,
                                 const std::string* hostId = nullptr);
    // Refuses a pushed object whose form on the agent channel (stored, or a
    // proposal's text) is more than limit bytes: logs why and throws
    // Ostik::RuntimeFault saying so and the limit. Returns when it fits.
    static void RefuseUncarried(uint32_t type, int64_t version, const char* form, size_t bytes,
                                size_t limit);
    // Turns an accepted configuration into HA options and agent settings
    // and publishes it.
    void ApplyClusterConfig(const Quillet::Ref<Brix::ConfigInfoEx>& config);
    HovaOptions GetHovaOptions();
    Quillet::Ref<Brix::ConfigInfoEx> GetClusterConfig();
    Quillet::Ref<Brix::VirtualMachineMetadata> GetVmMetadata();
    Quillet::Ref<Brix::KvStore> GetKvStore();
    // The persistence's queue and the fetches under way.
    void DumpPersistence(Quillet::Writer* writer, const std::string& prefix);
    // An incremental update over the held metadata; throws InvalidArgument
    // when no full metadata is held.
    static void MergeVmMetadataUpdate(const Brix::VirtualMachineMetadata& current,
                                      const Brix::VirtualMachineMetadataUpdate& update,
                                      Brix::VirtualMachineMetadata& merged);
    // Start's step: the objects read from storage take effect.
    void ApplyLoadedObjects();
    // What the key-value store asks of the held object (ClusterKvStore.h).
    Quillet::Ref<Brix::KvStore> HeldKvStoreLocked();
    bool StoreKvStore(const Quillet::Ref<Brix::KvStore>& store,
                      const Quillet::Ref<QELData>& data);

  private:
    // Tells the event manager and the election of the host id held now.
    void PublishHostId(const std::string& hostId);
    bool LoadHostList(const std::string& fileName, int& ioError);
    template <class T>
    bool UpdatePersistentObject(const std::string& name, uint32_t type, Quillet::Ref<T> object,
                                Quillet::Ref<QELData> data, bool force, Quillet::Ref<T>& current,
                                Quillet::Ref<QELData>& currentData,
                                uint64_t* storeTicket = nullptr);
    // A pushed object's store, waited for: a failure reaches the caller as
    // a fault. A push of the held version whose last store failed stores
    // the held copy again (name and data), so that a retry is told the truth.
    void AwaitPushedStore(uint32_t type, int64_t version, uint64_t ticket, const std::string& name,
                          Quillet::Ref<QELData> heldData);
    // The stored copy of the held VM metadata when it is the pushed version.
    Quillet::Ref<QELData> HeldVmMetadata(const Brix::VirtualMachineMetadata& pushed);
    template <class T>
    bool LoadPersistentObject(const std::string& fileName, uint32_t type, int& ioError,
                              Quillet::Ref<T>& object, Quillet::Ref<QELData>& data);
    // Fetches of the stored objects, answered for and accepted from members
    // only: a slave of this master, the master, and (requests) a peer whose
    // certificate belongs to a host of the host list or (replies) the own
    // connection of a pending fetch. Without TLS a peer that is neither
    // master nor slave is no member. The check passed and the connection
    // is a member's; logs and, as the check or closeStranger (set for
    // requests) says, closes otherwise.
    bool FromMember(const MsgCheck& check, MsgConnection* connection, bool closeStranger);
    bool PeerInHostList(MsgConnection* connection);
    // Whether a host list's text parses and leaves this host out.
    bool LeavesThisHostOut(const std::string& bytes);
    void OnFetch(MsgConnection* connection, MsgLib::Msg* msg);
    void OnFetchReply(MsgConnection* connection, MsgLib::Msg* msg);
    // The provide handlers: the host list's, and that of the other kinds.
    void FetchHostList(int64_t requested, int64_t& held, Quillet::Ref<QELData>& data);
    void FetchStoredObject(uint32_t type, int64_t requested, int64_t& held,
                           Quillet::Ref<QELData>& data);
    // The apply handler of each kind.
    void NewHostList(const std::string& bytes);
    void NewClusterConfig(int64_t version, const std::string& bytes, uint32_t uncompressedLength);
    void NewVmMetadata(int64_t version, const std::string& bytes, uint32_t uncompressedLength);
    void NewKvStore(int64_t version, const std::string& bytes, uint32_t uncompressedLength);
    struct FetchedTexts;
    Quillet::Ref<Ostik::DataObject> ReadFetched(const std::string& bytes,
                                                uint32_t uncompressedLength,
                                                const FetchedTexts& texts,
                                                Quillet::Ref<QELData>& data);
    void PublishVmMetadata(const Quillet::Ref<Brix::VirtualMachineMetadata>& metadata,
                           bool full);
    // The membership's, for the fetches and the host list.
    ClusterElection* GetElection();
    bool IsMasterConnection(MsgConnection* connection);
    Quillet::Ref<ClusterSlave> RegisteredSlave(MsgConnection* connection);

    struct PendingFetch {
        int64_t version = 0;
        int64_t startUs = 0;
        std::string address;
        Quillet::Ref<MsgConnection> connection;  // the fetch's own; empty over the master's
    };
    // Logs the failure and closes the fetch's own connection; called
    // without "clusterLock" on a fetch taken out of its slot.
    void AbortFetch(const PendingFetch& fetch);
    void FetchConnected(uint32_t type, int64_t version, MsgConnection* connection, bool ok);
    void FetchConnectionClosed(uint32_t type, MsgConnection* connection);

    Quillet::Object& _self;
    Brix::AgentPeers& _peers;  // of the manager's context
    const ClusterSettings& _settings;
    const Quillet::Ref<KvxMutex> _clusterLock, _hostlistLock;
    ClusterMembership& _membership;
    DatastoreCoordination& _coordination;
    ClusterKvStore& _keyValues;
    const Quillet::Ref<Brix::WorkQueue> _ioWorkQueue, _ioRetryWorkQueue, _membershipQueue;
    VmMetadataSink _vmMetadataSink;
    std::function<void()> _hostListStoredSink;
    ThumbprintSink _thumbprintSink;

    // "clusterLock"
    HovaOptions _hovaOptions;
    bool _hostAgentConnected = false;
    Quillet::Ref<Brix::ConfigInfoEx> _clusterConfig;
    Quillet::Ref<QELData> _clusterConfigData;
    Quillet::Ref<Brix::VirtualMachineMetadata> _vmMetadata;
    Quillet::Ref<QELData> _vmMetadataData;
    Quillet::Ref<Brix::KvStore> _kvStore;
    Quillet::Ref<QELData> _kvStoreData;

    // "hostlistLock"
    std::string _hostId;
    HostListRef _hostList;
    // The host list's XML text as fetch replies carry it.
    Quillet::Ref<QELData> _hostListData;
    // The object the snapshot was made of (null before one is held).
    Quillet::Ref<Brix::HostList> _hostListObject;

    Quillet::Ref<ClusterPersistence> _persistence;
    // "ClusterPersistenceLock" is the persistence's own; these are the
    // store's fetches sent to the master, under "clusterLock".
    PendingFetch _pendingFetch[ClusterPersistence::kNumTypes];
    bool _localStoreFailedAtLoad = false;  // set and read before the election starts
};

}  // namespace Brix::Cluster
