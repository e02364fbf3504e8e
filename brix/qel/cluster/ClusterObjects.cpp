// The cluster objects the manager holds: reading them from storage at start
// and turning a host list object into the snapshot the cluster modules read.

#include <cctype>

#include "bindings/brix/brix.h"
#include "brix/qel/LockRanks.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/QelMsgs.h"
#include "kvx/common/KvxObjectText.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Brix::Cluster {

namespace Level = Quillet::Service::Level;

namespace {

Quillet::Service::Logger* Log() {
    return GetClusterLogger();
}

// A null array gives an empty vector, so a caller that must tell absent from empty has to test the
// array itself.
std::vector<std::string> Strings(const Quillet::Ref<Ostik::Array<std::string>>& array) {
    return array ? array->elements : std::vector<std::string>();
}

// The text as an object of class T; null when it is none.
template <class T>
Ref<T> Deserialize(const std::string& text) {
    // Text that parses into another class fails the cast and gives null, while a parse error
    // surfaces as an exception; callers have to handle both.
    Ref<Ostik::Any> any;
    KvxUtil_DeserializeObject(any, text, true);
    return Ref<T>(dynamic_cast<T*>(any.GetPtr()));
}

}  // namespace

// The host list starts as an empty object and not as null, because readers such as OnFetch use
// _hostList->version without a null check. The membership queue gets a single thread, so its
// notifications run one at a time.
ClusterManagerImpl::ClusterManagerImpl(const ClusterSettings& settings, int64_t nowUs)
    : _settings(settings),
      _changeListLock(new KvxMutex("changeListLock", 0)),
      _hostlistLock(new KvxMutex("hostlistLock", 0)),
      _listenLock(new KvxMutex("listenLock", 0)),
      _badIpLock(new KvxMutex("badIPLock", 0)),
      _clusterLock(new KvxMutex("clusterLock", Brix::kClusterLockRank)),
      _poweredOnSetVersion(static_cast<uint64_t>(nowUs)),
      _writtenPoweredOnSetVersion(static_cast<uint64_t>(nowUs)),
      _hostList(std::make_shared<ClusterHostList>()),
      _isolation(settings.liveness.icmpPingIntervalUs, settings.liveness.icmpPingTimeoutUs),
      _badIps(settings.badIp),
      _lastStateLogTime(nowUs),
      _ioWorkQueue(new Brix::WorkQueue("IoWorkQueue", settings.ioThreads)),
      _ioRetryWorkQueue(new Brix::WorkQueue("IoRetryWorkQueue", settings.ioRetryThreads)),
      _membershipQueue(new Brix::WorkQueue("MembershipChangeNotificationQueue", 1)) {
    // Made in the body, once the member initializers have run, because it takes both I/O queues.
    _persistence = new ClusterPersistence(settings.configDirectory, _ioWorkQueue,
                                          _ioRetryWorkQueue,
                                          settings.fetchPersistentDataTimeoutSecs);
}

ClusterManagerImpl::~ClusterManagerImpl() = default;

// Copies the fields of the list into a new object that shares nothing with it. The result can
// therefore be built outside any lock and swapped in with one assignment, while readers holding
// the previous snapshot keep theirs unchanged.
HostListRef MakeClusterHostList(const Brix::HostList& list) {
    auto out = std::make_shared<ClusterHostList>();
    out->version = list.version;
    out->faultDomainId = list.faultDomainId;
    if (list.host) {
        for (const auto& element : list.host->elements) {
            const auto* info = dynamic_cast<const Brix::HostInfo*>(element.GetPtr());
            // A null element or one of another class gives null here and is left out, so the
            // snapshot may have fewer hosts than the array.
            if (!info) continue;
            ClusterHostEntry entry;
            entry.hostId = info->hostId;
            entry.hostName = info->hostName;
            entry.addresses = Strings(info->ipAddress);
            entry.sslThumbprint = info->sslThumbprint;
            // Keeps apart a host without the array and a host with an empty one; the vector copied
            // next is empty in both cases.
            entry.hasZukNics = static_cast<bool>(info->zukNics);
            entry.zukNics = Strings(info->zukNics);
            out->hosts.push_back(std::move(entry));
        }
    }
    return out;
}

// The file holds the local host id, white space, then the host list as XML. With "host-7 <x/>",
// the id is characters 0 to 5 and the XML starts at 7. Members change only after everything has
// parsed, so a failure leaves them as they were. A parse failure returns false without touching
// ioError, which carries only what the read reported.
bool ClusterManagerImpl::LoadHostList(const std::string& fileName, int& ioError) {
    bool ok = false;
    Ref<QELData> data;
    _persistence->ReadDataFromFile(fileName, false, ok, ioError, data);
    if (!ok) {
        QUILLET_LOG(Log(), Level::Warning, "Couldn't open host list file %1", fileName);
        return false;
    }
    const std::string& text = data->Bytes();
    // The cast to unsigned char is needed because isspace is undefined for negative char values,
    // which bytes above 127 can be.
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    const std::string hostId = text.substr(at, end - at);
    // Reached with an empty id when the file is empty or holds only white space.
    if (hostId.empty()) {
        QUILLET_LOG(Log(), Level::Error, "Error reading host id while reading host list");
        return false;
    }
    QUILLET_LOG(Log(), Level::Info, "Local host id is %1", hostId);
    while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end == text.size()) {
        QUILLET_LOG(Log(), Level::Error, "Missing host list");
        return false;
    }
    // The bytes after the id are kept exactly as read: they are parsed below and also become the
    // payload OnFetch sends to other hosts. The local host id is not part of that payload.
    const std::string xml = text.substr(end);
    QUILLET_LOG(Log(), Level::Verbose, "hostlist :%1:", xml);
    Ref<Brix::HostList> list;
    try {
        list = Deserialize<Brix::HostList>(xml);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Log(), Level::Error, "Couldn't deserialize: %1 while reading host list",
                    e.what());
        return false;
    }
    if (!list) {
        QUILLET_LOG(Log(), Level::Error, "Host list deserialization failed");
        return false;
    }
    // Built before the lock is taken, so the lock covers just the assignments. The list and its
    // bytes change together, which lets OnFetch report the version of the one with the bytes of
    // the other.
    HostListRef snapshot = MakeClusterHostList(*list);
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    _hostId = hostId;
    _hostList = snapshot;
    // Marked as uncompressed, unlike the three other kinds, whose files and payloads are
    // compressed.
    _hostListData = new QELData(xml.data(), static_cast<uint32_t>(xml.size()), false, 0);
    return true;
}

// Reads, uncompresses and parses one of the compressed kinds. On failure data is not assigned and
// object may be null, so the caller replaces both. An uncompress or parse failure does not set
// ioError, which lets the caller tell bad content from a failed read.
template <class T>
bool ClusterManagerImpl::LoadPersistentObject(const std::string& fileName, uint32_t type,
                                              int& ioError, Ref<T>& object,
                                              Ref<QELData>& data) {
    bool ok = false;
    Ref<QELData> read;
    _persistence->ReadDataFromFile(fileName, true, ok, ioError, read);
    if (!ok) {
        QUILLET_LOG(Log(), Level::Warning, "Couldn't open %1", fileName);
        return false;
    }
    std::string text;
    if (!ClusterPersistence::UncompressData(*read, text)) {
        QUILLET_LOG(Log(), Level::Error, "failed to uncompress %1", fileName);
        return false;
    }
    try {
        object = Deserialize<T>(text);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Log(), Level::Error, "Couldn't deserialize: %1", e.what());
        object = nullptr;
        return false;
    }
    if (!object) {
        QUILLET_LOG(Log(), Level::Error, "Couldn't deserialize");
        return false;
    }
    // Keeps the compressed bytes as they came from the file, so that a fetch can be answered
    // without serializing and compressing the object again.
    data = read;
    (void)type;
    return true;
}

// The host list goes first because its fault domain id decides whether the other three objects are
// accepted. Each object that can't be used is replaced by an empty one, so the manager can start
// after any of these failures.
void ClusterManagerImpl::LoadPersistedObjects() {
    int ioError = 0;
    if (!LoadHostList("hostlist", ioError)) {
        QUILLET_LOG(Log(), Level::Warning,
                    "Failed to read host file (ioError %1): Starting with NULL hostlist",
                    ioError);
        KvxMutex::Locker hold(_hostlistLock.GetPtr());
        _hostList = std::make_shared<ClusterHostList>();
        _hostListData = nullptr;
        // Only a non-zero I/O error marks the local store as failed. A host list that was read but
        // could not be parsed just leaves the manager with an empty list.
        if (ioError != 0) {
            QUILLET_LOG(Log(), Level::Error,
                        "Got IO Error %1 reading host list - going to Uninitialized", ioError);
            _localStoreFailedAtLoad = true;
        }
    }
    // Taken once and before "clusterLock", so all three objects are compared with the same value.
    const std::string faultDomainId = GetFaultDomainId();

    // One of the compressed kinds: the loaded object when it belongs to the
    // host list's fault domain, else an empty one of version 0.
    auto load = [&](auto& object, Ref<QELData>& data, const std::string& fileName,
                    uint32_t type, const char* mismatch, const char* ioText, auto makeEmpty) {
        // Local to each call, so an error on one file is not counted again for the next.
        int error = 0;
        bool ok = LoadPersistentObject(fileName, type, error, object, data);
        // With host list domain "A" and a file of domain "B", the file's object is dropped
        // although it loaded well. The object test comes second because object is valid only when
        // the load succeeded.
        if (ok && object->faultDomainId != faultDomainId) {
            QUILLET_LOG(Log(), Level::Warning, mismatch, object->faultDomainId, faultDomainId);
            ok = false;
        }
        if (!ok) {
            // The empty object has version 0, so the first update with a positive version replaces
            // it. Its data is null, which makes OnFetch answer that nothing is held.
            object = makeEmpty();
            data = nullptr;
            if (error != 0) {
                QUILLET_LOG(Log(), Level::Error, ioText, error);
                _localStoreFailedAtLoad = true;
            }
        }
    };
    // Held over all three loads, file reads included, so other threads don't see some objects
    // loaded and others not.
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    load(_clusterConfig, _clusterConfigData, "clusterconfig", ClusterPersistence::ClusterConfig,
         "Cluster config fault domain id %1 != host list fault domain id %2 - creating empty "
         "cluster config",
         "Got IO Error %1 reading cluster config - going to Uninitialized",
         [] { return Ref<Brix::ConfigInfoEx>(new Brix::ConfigInfoEx()); });
    load(_vmMetadata, _vmMetadataData, "vmmetadata", ClusterPersistence::VmMetadata,
         "Virtual machine metadata fault domain id %1 != host list fault domain id %2 - "
         "creating empty virtual machine metadata object",
         "Got IO Error %1 reading virtual machine metadata - going to Uninitialized",
         [] { return Ref<Brix::VirtualMachineMetadata>(new Brix::VirtualMachineMetadata()); });
    load(_kvStore, _kvStoreData, _settings.kvStoreFileName, ClusterPersistence::KvStore,
         "Key value store fault domain id %1 != host list fault domain id %2 - creating empty "
         "key value store object",
         "Got IO Error %1 reading key value store - going to Uninitialized", [&] {
             // This empty object carries the host list's fault domain id, which
             // UpdatePersistentObject demands of any store with a non-zero version; the two other
             // empty objects leave theirs unset.
             Ref<Brix::KvStore> empty(new Brix::KvStore());
             empty->faultDomainId = faultDomainId;
             return empty;
         });
}

// Gives 0 for an object that is not loaded as well as for an unknown type. The host list is
// answered before "clusterLock" is taken, since it is kept under a lock of its own.
int64_t ClusterManagerImpl::GetPersistedVersion(uint32_t type) {
    if (type == ClusterPersistence::HostList) return GetHostListVersion();
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    switch (type) {
        case ClusterPersistence::ClusterConfig: return _clusterConfig ? _clusterConfig->version : 0;
        case ClusterPersistence::VmMetadata: return _vmMetadata ? _vmMetadata->version : 0;
        case ClusterPersistence::KvStore: return _kvStore ? _kvStore->version : 0;
    }
    return 0;
}

}  // namespace Brix::Cluster

namespace Brix::Cluster {

// Accepts a newer object in three steps: it replaces the object and its bytes in memory, queues
// the write, and tells the election which version is pending. The write's outcome arrives later in
// StoreDone. T only has to offer version and faultDomainId; current and currentData are the
// members of that kind.
template <class T>
bool ClusterManagerImpl::UpdatePersistentObject(const std::string& name, uint32_t type,
                                                Ref<T> object, Ref<QELData> data, bool force,
                                                Ref<T>& current, Ref<QELData>& currentData) {
    // Without a fault domain id the agent has no cluster to match the object against, so only a
    // forced update goes on.
    if (!force && GetFaultDomainId().empty()) {
        QUILLET_LOG(Log(), Level::Info, "ignoring update because faultDomainId is unset");
        return false;
    }
    {
        KvxMutex::Locker cluster(_clusterLock.GetPtr());
        const int64_t held = current ? current->version : 0;
        QUILLET_LOG(Log(), Level::Verbose, "name %1 version (%2 ?> %3) force %4", name,
                    object->version, held, force);
        // With version 5 held, 5 is refused and 6 accepted. Force lifts this rule for version 0
        // alone: a forced 0 replaces the held 5, while a forced 4 is still refused.
        if (object->version <= held && !(force && object->version == 0)) {
            QUILLET_LOG(Log(), Level::Verbose, "New version %1 not higher than %2.",
                        object->version, held);
            return false;
        }
        // Kept until the object is replaced, so the host list can't move to another fault domain
        // between the comparison and the assignment. Taken second, as the nesting order asks.
        KvxMutex::Locker hosts(_hostlistLock.GetPtr());
        // A forced version 0 skips the comparison, so an empty object without a fault domain id
        // can still be stored.
        if (object->version != 0 && object->faultDomainId != _hostList->faultDomainId) {
            QUILLET_LOG(Log(), Level::Warning,
                        "Fault domain id '%1' != host list fault domain id '%2' - not "
                        "persisting object.",
                        object->faultDomainId, _hostList->faultDomainId);
            return false;
        }
        current = object;
        currentData = data;
        // The callback runs after this method has returned; the reference keeps the manager alive
        // until then.
        Ref<ClusterManagerImpl> self(this);
        // Queued while "clusterLock" is still held, so versions of one kind are handed to the
        // persistence in the order in which they were accepted.
        _persistence->StoreDataAsync(type, name, object->version, data,
                                     [self](uint32_t t, int64_t v, int result) {
                                         self->StoreDone(t, v, result);
                                     });
    }
    // Outside the manager's locks: the election calls into the manager with
    // its own lock held.
    if (ClusterElection* election = GetElection())
        election->SetPendingVersion(type, object->version);
    // True means accepted and queued, not yet written to disk.
    return true;
}

// Maps a type number to the file name and members of its kind. The object's class must fit the
// number: a config passed as VmMetadata fails the cast and gives false. So does the host list
// type, which has no case here.
bool ClusterManagerImpl::UpdateStoredObject(uint32_t type, Ref<Ostik::DataObject> object,
                                            Ref<QELData> data, bool force) {
    if (!object || !data) return false;
    switch (type) {
        case ClusterPersistence::ClusterConfig:
            if (auto* config = dynamic_cast<Brix::ConfigInfoEx*>(object.GetPtr()))
                return UpdatePersistentObject<Brix::ConfigInfoEx>(
                    "clusterconfig", type, config, data, force, _clusterConfig,
                    _clusterConfigData);
            break;
        case ClusterPersistence::VmMetadata:
            if (auto* metadata = dynamic_cast<Brix::VirtualMachineMetadata*>(object.GetPtr()))
                return UpdatePersistentObject<Brix::VirtualMachineMetadata>(
                    "vmmetadata", type, metadata, data, force, _vmMetadata, _vmMetadataData);
            break;
        case ClusterPersistence::KvStore:
            if (auto* store = dynamic_cast<Brix::KvStore*>(object.GetPtr()))
                return UpdatePersistentObject<Brix::KvStore>(_settings.kvStoreFileName, type,
                                                             store, data, force, _kvStore,
                                                             _kvStoreData);
            break;
    }
    return false;
}

// Receives the result of each queued write. A failure gives the election a reason to be
// uninitialized, which a later successful write takes away. The object in memory stays as accepted
// in both cases.
void ClusterManagerImpl::StoreDone(uint32_t type, int64_t version, int result) {
    ClusterElection* election = GetElection();
    if (result != 0) {
        QUILLET_LOG(Log(), Level::Error,
                    "Failed writing %1 version %2 ioError %3 - Going to uninitialized",
                    ClusterPersistence::TypeToString(type), version, result);
        if (election) election->SetUninitializedReason(kReasonLocalStore);
        return;
    }
    QUILLET_LOG(Log(), Level::Info, "StoreDone Wrote %1 version %2",
                ClusterPersistence::TypeToString(type), version);
    if (election) election->ClearUninitializedReason(kReasonLocalStore);
}

}  // namespace Brix::Cluster

namespace Brix::Cluster {

// Shared gate of both fetch handlers. A message that failed decoding is logged, and its check says
// whether the connection closes. A well-formed one passes only from the master or a registered
// slave; closeStranger decides whether any other sender is cut off or merely ignored.
bool ClusterManagerImpl::FromMember(const MsgCheck& check, MsgConnection* connection,
                                    bool closeStranger) {
    if (!check.ok) {
        QUILLET_LOG(Log(), check.level, "%1", check.text);
        if (check.close) connection->Close();
        return false;
    }
    if (IsMasterConnection(connection) || RegisteredSlave(connection)) return true;
    QUILLET_LOG(Log(), Level::Warning, "Fetch message from unregistered connection %1%2",
                connection->GetName(), closeStranger ? " - closing" : " - ignored");
    if (closeStranger) connection->Close();
    return false;
}

// Answers with what is held if it is at least as new as requested. Holding 9, a request for 7 gets
// version 9 with its bytes; a request for 10 gets version 0 and no bytes. The reply goes out in
// both cases, so the requester can end its pending fetch.
void ClusterManagerImpl::OnFetch(MsgConnection* connection, MsgLib::Msg* msg) {
    FetchPersistentData request;
    if (!FromMember(Decode(*msg, request), connection, true)) return;
    const uint32_t type = request.persistenceType;
    const int64_t requested = static_cast<int64_t>(request.version);
    int64_t held = 0;
    Ref<QELData> data;
    if (type == ClusterPersistence::HostList) {
        QUILLET_LOG(Log(), Level::Info, "ClusterManagerImpl::FetchHostList");
        KvxMutex::Locker hold(_hostlistLock.GetPtr());
        // The bytes are tested too: after a failed load the list is an empty object without bytes,
        // and there is nothing to send whatever its version.
        if (_hostListData && _hostList->version >= requested) {
            held = _hostList->version;
            data = _hostListData;
        } else {
            QUILLET_LOG(Log(), Level::Verbose,
                        "FetchHostList: We don't have the requested version (%1 > %2)",
                        requested, _hostList->version);
        }
    } else {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        int64_t current = 0;
        Ref<QELData> currentData;
        switch (type) {
            case ClusterPersistence::ClusterConfig:
                if (_clusterConfig) current = _clusterConfig->version;
                currentData = _clusterConfigData;
                break;
            case ClusterPersistence::VmMetadata:
                if (_vmMetadata) current = _vmMetadata->version;
                currentData = _vmMetadataData;
                break;
            default:
                if (_kvStore) current = _kvStore->version;
                currentData = _kvStoreData;
                break;
        }
        // After a failed load the object exists with version 0 but currentData is null, so even a
        // request for version 0 finds nothing.
        if (currentData && current >= requested) {
            held = current;
            data = currentData;
        } else {
            QUILLET_LOG(Log(), Level::Verbose, "We don't have the requested version (%1 > %2)",
                        requested, current);
        }
    }
    // Built after the locks are released. The reference in data keeps the bytes alive even if
    // another thread replaces the stored object meanwhile.
    FetchPersistentDataReply reply;
    reply.persistenceType = type;
    reply.versionRequested = request.version;
    reply.versionHeld = static_cast<uint64_t>(held);
    if (data) {
        reply.data = data->Bytes();
        reply.uncompressedLength = data->UncompressedLength();
    }
    Ref<MsgLib::Msg> out;
    // Covers encoding and sending alike; after a failure of either, the connection is closed, as
    // the requester would get no answer on it.
    try {
        Encode(reply, out);
        connection->Send(out.GetPtr());
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Info, "Sending QEL_FETCH_PERSISTENT_DATA_REPLY failed: %1",
                    e.what());
        connection->Close();
    }
}

// Second half of a fetch begun by VersionChange: it ends the pending record, then hands the bytes
// to ApplyFetched. A reply from an unknown connection is ignored without closing it.
void ClusterManagerImpl::OnFetchReply(MsgConnection* connection, MsgLib::Msg* msg) {
    FetchPersistentDataReply reply;
    if (!FromMember(Decode(*msg, reply), connection, false)) return;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        // Matched on the version requested, because the sender may hold and return a newer one. If
        // a fetch of 5 was overtaken by one of 8, the late reply to 5 leaves the record of 8 in
        // place.
        PendingFetch& pending = _pendingFetch[reply.persistenceType];
        if (pending.version == static_cast<int64_t>(reply.versionRequested)) pending = {};
    }
    // Version 0 is how OnFetch says it has nothing suitable; there are no bytes to apply then.
    if (reply.versionHeld != 0)
        ApplyFetched(reply.persistenceType, static_cast<int64_t>(reply.versionHeld), reply.data,
                     reply.uncompressedLength);
}

// Turns received bytes back into an object and offers it to UpdateStoredObject. The version
// argument serves the log alone: whether the object is new enough is decided by the version inside
// it. Failures are logged and leave the stored object untouched.
void ClusterManagerImpl::ApplyFetched(uint32_t type, int64_t version, const std::string& bytes,
                                      uint32_t uncompressedLength) {
    // Indexed by type, so the names must keep the order of the type numbers, and type must be
    // below 4.
    static const char* const kNames[] = {"host list", "cluster config", "vm metadata",
                                         "kv store"};
    if (type == ClusterPersistence::HostList) {
        // The membership update of a fetched host list is not built yet.
        QUILLET_LOG(Log(), Level::Info, "NewHostList: %1", bytes);
        return;
    }
    QUILLET_LOG(Log(), Level::Info, "New %1 version %2", kNames[type], version);
    // A length of 0 marks plain bytes, which these kinds don't accept; the uncompress step below
    // is given this length.
    if (uncompressedLength == 0) {
        QUILLET_LOG(Log(), Level::Error, "Input %1 is expected to be compressed", kNames[type]);
        return;
    }
    // The received compressed bytes are wrapped as they are, and the same buffer is what gets
    // stored and sent on if the object is accepted.
    Ref<QELData> data(new QELData(bytes.data(), static_cast<uint32_t>(bytes.size()), true,
                                  uncompressedLength));
    std::string text;
    if (!ClusterPersistence::UncompressData(*data, text)) {
        QUILLET_LOG(Log(), Level::Error, "Failed to uncompress %1", kNames[type]);
        return;
    }
    try {
        Ref<Ostik::Any> any;
        KvxUtil_DeserializeObject(any, text, true);
        // Only the common base is checked here; UpdateStoredObject checks that the class fits the
        // type.
        Ref<Ostik::DataObject> object(dynamic_cast<Ostik::DataObject*>(any.GetPtr()));
        if (!object) {
            QUILLET_LOG(Log(), Level::Error, "Couldn't deserialize");
            return;
        }
        // Not forced, so an object that is no newer than the held one, or of another fault domain,
        // is dropped there.
        UpdateStoredObject(type, object, data, false);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Log(), Level::Error, "Couldn't deserialize: %1", e.what());
    }
}

}  // namespace Brix::Cluster

namespace Brix::Cluster {

// Starts a fetch when the master announces a version. The announced version isn't compared with
// the held one here; an object that turns out too old is refused when the reply is applied. The
// pending record per type keeps repeated announcements from sending the same request again and
// again.
void ClusterManagerImpl::VersionChange(uint32_t type, int64_t version, const std::string& hostId,
                                       const std::string& address, int64_t nowUs) {
    // Keeps the index into the pending records in range.
    if (type >= ClusterPersistence::kNumTypes) return;
    QUILLET_LOG(Log(), Level::Verbose, "Version[%1] %2 from %3,%4", type, version, hostId,
                address);
    // Checked on a snapshot, before "clusterLock" is taken.
    if (!GetHostList()->Find(hostId)) {
        QUILLET_LOG(Log(), Level::Info, "Host %1 not in host list - aborting fetch for %2",
                    hostId, type);
        return;
    }
    Ref<ClusterMaster> master;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        // The reference is copied so that the message can be sent after the lock is released, even
        // if the master changes in between.
        if (_master && _master->hostId == hostId) master = _master;
        if (!master) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Host %1 is not this host's master - not fetching version[%2] %3",
                        hostId, type, version);
            return;
        }
        PendingFetch& pending = _pendingFetch[type];
        // Widened before multiplying: in 32 bits the product would wrap from 4295 seconds on.
        const int64_t timeoutUs = int64_t(_settings.fetchPersistentDataTimeoutSecs) * 1'000'000;
        // With a time-out of 2 seconds and version 5 requested at second 10, an announcement of 4
        // or 5 at second 11 is skipped, while 6 starts a fetch that replaces the record. At second
        // 12 the time is up, so any version is requested again after the time-out is logged.
        if (pending.version != 0 && nowUs - pending.startUs < timeoutUs) {
            if (pending.version >= version) {
                QUILLET_LOG(Log(), Level::Verbose, "Already fetching newer version %1 > %2",
                            pending.version, version);
                return;
            }
        } else if (pending.version != 0) {
            QUILLET_LOG(Log(), Level::Error,
                        "Fetch timeout of %1 seconds from host %2,%3 for version [%4] %5",
                        _settings.fetchPersistentDataTimeoutSecs, hostId, address, type,
                        pending.version);
        }
        // Recorded before the lock is released and the request sent, so a second announcement on
        // another thread already finds it, and a fast reply can clear it.
        pending = {version, nowUs};
    }
    QUILLET_LOG(Log(), Level::Info, "Fetching version[%1] %2 from %3,%4", type, version, hostId,
                address);
    Ref<MsgLib::Msg> msg;
    try {
        Encode(FetchPersistentData{type, static_cast<uint64_t>(version)}, msg);
        master->connection->Send(msg.GetPtr());
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Info, "VersionChange: Error sending to %1: %2", address,
                    e.what());
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        // Without this, further announcements of the version would be skipped until the time-out
        // although no request is under way.
        _pendingFetch[type] = {};
    }
}

}  // namespace Brix::Cluster
