// The cluster objects the store holds (and the manager that makes the
// store and the other parts): reading them from storage at start
// and turning a host list object into the snapshot the cluster modules read.

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "bindings/brix/brix.h"
#include "bindings/zund/zund.cluster.h"
#include "bindings/zund/zund.option.h"
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/ClusterDispatch.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/datastores/ClusterFileIO.h"
#include "brix/qel/cluster/datastores/DatastoreCoordination.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/cluster/membership/ClusterMembership.h"
#include "brix/qel/cluster/store/ClusterKvStore.h"
#include "brix/qel/cluster/store/ClusterObjectStore.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/common/QelVellumkit.h"
#include "brix/qel/events/EventManager.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxObjectText.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "quillet/main/config/Config.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Brix::Cluster {

namespace Level = Quillet::Service::Level;

namespace {

// A null array, which an optional list field may hold, reads as an empty list, so callers can loop
// over the result without a check of their own. The elements are copied and stay valid after the
// object is gone.
std::vector<std::string> Strings(const Quillet::Ref<Ostik::Array<std::string>>& array) {
    return array ? array->elements : std::vector<std::string>();
}

// The text as an object of class T; null when it is none.
template <class T>
Ref<T> Deserialize(const std::string& text) {
    // Text that does not parse leaves by exception, which the callers here catch as
    // Quillet::Exception. Text that parses as another class gives null through the dynamic_cast.
    // The returned reference takes its own count before "any" drops its one, so the object
    // survives the return.
    Ref<Ostik::Any> any;
    KvxUtil_DeserializeObject(any, text, true);
    return Ref<T>(dynamic_cast<T*>(any.GetPtr()));
}

}  // namespace

// The parts hold references to each other, so some are handed a member whose constructor has yet
// to run. Such a reference may be kept but not called through during construction. The membership
// queue is given a single thread, so its notifications run one after another in the order they
// were queued.
ClusterManagerImpl::ClusterManagerImpl(const ClusterSettings& settings, int64_t nowUs,
                                       Ref<Brix::AgentContext> context)
    : _context(context ? std::move(context) : MakeProcessContextWithFileIO()),
      _settings(settings),
      _changeListLock(new KvxMutex("changeListLock", Brix::kChangeListLockRank)),
      _clusterLock(new KvxMutex("clusterLock", Brix::kClusterLockRank)),
      _keyValues(*this, _store, *_clusterLock, settings.quorumTimeoutUs,
                 _context->Timers()),
      _ioWorkQueue(
          new Brix::WorkQueue("IoWorkQueue", settings.ioThreads, &_context->Timers())),
      _ioRetryWorkQueue(new Brix::WorkQueue("IoRetryWorkQueue", settings.ioRetryThreads,
                                            &_context->Timers())),
      _membershipQueue(new Brix::WorkQueue("MembershipChangeNotificationQueue", 1,
                                           &_context->Timers())),
      _processNetwork(_context->Network()
                          ? nullptr
                          : std::make_unique<ProcessNetwork>(*_context, _settings)),
      _network(_processNetwork ? *_processNetwork : *_context->Network()),
      _store(*this, *_context, _settings, _clusterLock, _membership, _coordination,
             _keyValues, _ioWorkQueue, _ioRetryWorkQueue, _membershipQueue),
      _coordination(*this, _settings, *_clusterLock, *_changeListLock, _ioWorkQueue,
                    _ioRetryWorkQueue, *_context, nowUs),
      _membership(*this, _settings, *_clusterLock, *_changeListLock, _coordination,
                  _membershipQueue, *_context, _network, nowUs) {
    // Handlers are registered in the constructor's body, once all members exist, because a handler
    // may call into any of the other parts.
    _membership.AddHandlers(_dispatch);
    _coordination.AddHandlers(_dispatch);
    _store.AddHandlers(_dispatch);
    _keyValues.AddHandlers(_dispatch);
}

ClusterManagerImpl::~ClusterManagerImpl() {
    _context->Peers().Uninstall(static_cast<ClusterManager*>(this));
}

// The facade's calls that pass the generated classes, complete only here.
Ref<Brix::HostList> ClusterManagerImpl::CopyHostList() {
    return _store.CopyHostList();
}

bool ClusterManagerImpl::SetHostList(Ref<Brix::HostList> hostList,
                                     const std::optional<std::string>& hostId) {
    return _store.SetHostList(std::move(hostList), hostId);
}

void ClusterManagerImpl::SetVmMetadata(Ref<Brix::VirtualMachineMetadata> metadata,
                                       bool skipUnprotectingVMs) {
    _store.SetVmMetadata(std::move(metadata), skipUnprotectingVMs);
}

void ClusterManagerImpl::SetClusterConfig(Ref<Brix::ConfigInfoEx> config) {
    _store.SetClusterConfig(std::move(config));
}

bool ClusterManagerImpl::SetKvStore(Ref<Brix::KvStore> store, const std::string& deletedKey,
                                    bool isUpdate) {
    return _keyValues.SetKvStore(std::move(store), deletedKey, isUpdate);
}

Ref<Brix::ConfigInfoEx> ClusterManagerImpl::GetClusterConfig() {
    return _store.GetClusterConfig();
}

Ref<Brix::VirtualMachineMetadata> ClusterManagerImpl::GetVmMetadata() {
    return _store.GetVmMetadata();
}

Ref<Brix::KvStore> ClusterManagerImpl::GetKvStore() {
    return _store.GetKvStore();
}

ClusterObjectStore::ClusterObjectStore(
    Quillet::Object& self, Brix::AgentContext& context, const ClusterSettings& settings,
    Ref<KvxMutex> clusterLock, ClusterMembership& membership,
    DatastoreCoordination& coordination, ClusterKvStore& keyValues,
    Ref<Brix::WorkQueue> ioWorkQueue, Ref<Brix::WorkQueue> ioRetryWorkQueue,
    Ref<Brix::WorkQueue> membershipQueue)
    : _self(self),
      _peers(context.Peers()),
      _settings(settings),
      _clusterLock(std::move(clusterLock)),
      _hostlistLock(new KvxMutex("hostlistLock", Brix::kHostlistLockRank)),
      _membership(membership),
      _coordination(coordination),
      _keyValues(keyValues),
      _ioWorkQueue(std::move(ioWorkQueue)),
      _ioRetryWorkQueue(std::move(ioRetryWorkQueue)),
      _membershipQueue(std::move(membershipQueue)),
      _hostList(std::make_shared<ClusterHostList>()) {
    // The held objects start as empty ones rather than null. SetVmMetadata relies on this when it
    // dereferences the held metadata to merge an update.
    _clusterConfig = new Brix::ConfigInfoEx();
    _vmMetadata = new Brix::VirtualMachineMetadata();
    _kvStore = new Brix::KvStore();
    // The queues are taken from the members, not from the parameters, which the initializer list
    // has already moved from. The clock function holds its own count on the context.
    _persistence = new ClusterPersistence(
        settings.configDirectory, Ref<Brix::AgentFileSystem>(&context.Files()),
        _ioWorkQueue, _ioRetryWorkQueue, settings.fetchPersistentDataTimeoutSecs,
        // Queued stores may outlive the manager.
        [held = Ref<Brix::AgentContext>(&context)] { return held->MonotonicUs(); });
}

ClusterObjectStore::~ClusterObjectStore() = default;

ClusterElection* ClusterObjectStore::GetElection() {
    return _membership.GetElection();
}

bool ClusterObjectStore::IsMasterConnection(MsgConnection* connection) {
    return _membership.IsMasterConnection(connection);
}

Ref<ClusterSlave> ClusterObjectStore::RegisteredSlave(MsgConnection* connection) {
    return _membership.RegisteredSlave(connection);
}

void ClusterObjectStore::SetInitialHostList(HostListRef hostList) {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    // The snapshot pointer must never become null: GetFaultDomainId, GetHostListVersion and others
    // dereference it without a check. A null argument therefore becomes an empty list.
    _hostList = hostList ? hostList : std::make_shared<ClusterHostList>();
}

// Numeric addresses only (no name lookups), of the families configured here;
// the first IPv4 or IPv6 result of each text.
static bool ResolveAddress(const std::string& text, ResolvedAddress& out) {
    // Gives true with one address copied into "out". On false the caller drops this text and goes
    // on with the next one of the host.
    addrinfo* results = nullptr;
    const int code = GetNumericAddrInfo(text, results);
    if (code != 0) {
        QUILLET_LOG(Log(), Level::Error, "getaddrinfo failed: %1", code);
        return false;
    }
    // The loop ends at the first usable result, so a text that yields several entries still counts
    // as one address. Entries of another family are passed over and the search goes on.
    bool found = false;
    for (addrinfo* at = results; at && !found; at = at->ai_next) {
        if (at->ai_family != AF_INET && at->ai_family != AF_INET6) {
            QUILLET_LOG(Log(), Level::Error, "Unexpected family %1 for %2", at->ai_family,
                        text);
            continue;
        }
        // A result longer than the destination is passed over, since the memcpy below would write
        // past the end of the buffer.
        if (at->ai_addrlen > sizeof out.address) continue;
        std::memcpy(&out.address, at->ai_addr, at->ai_addrlen);
        out.length = at->ai_addrlen;
        out.text = text;
        found = true;
    }
    ::freeaddrinfo(results);
    return found;
}

// Builds a snapshot that shares nothing with the generated object: strings and arrays are copied.
// Once it is published as the held list it is replaced as a whole rather than edited, which is why
// readers can use it without holding "hostlistLock".
HostListRef MakeClusterHostList(const Brix::HostList& list) {
    auto out = std::make_shared<ClusterHostList>();
    out->version = list.version;
    out->faultDomainId = list.faultDomainId;
    // A list without a host array still carries its version and fault domain, which the version
    // rules need.
    if (!list.host) return out;
    for (const auto& element : list.host->elements) {
        const auto* info = dynamic_cast<const Brix::HostInfo*>(element.GetPtr());
        if (!info) continue;
        // Recorded before the address check below, so a host that is left out for want of a usable
        // address still has its thumbprint in the list.
        out->thumbprints.insert(info->sslThumbprint);
        ClusterHostEntry entry;
        entry.hostId = info->hostId;
        entry.hostName = info->hostName;
        // "addresses" and "resolved" grow together, so the same index names the same address in
        // both. A text that does not resolve is added to neither: of three texts whose second
        // fails, both vectors hold the first and the third.
        for (const std::string& text : Strings(info->ipAddress)) {
            ResolvedAddress address;
            if (!ResolveAddress(text, address)) continue;
            entry.addresses.push_back(text);
            entry.resolved.push_back(std::move(address));
        }
        entry.heartbeatDatastores = Strings(info->heartbeatDatastore);
        entry.macs = Strings(info->mac);
        entry.sslThumbprint = info->sslThumbprint;
        // Keeps apart a host that sent no zukNics array and one that sent an empty array. Both
        // give an empty "zukNics" vector.
        entry.hasZukNics = static_cast<bool>(info->zukNics);
        entry.zukNics = Strings(info->zukNics);
        if (entry.resolved.empty()) {
            QUILLET_LOG(Log(), Level::Warning,
                        "Skipping host %1 - couldn't lookup ip addresses", entry.hostId);
            continue;
        }
        QUILLET_LOG(Log(), Level::Verbose, "Adding host %1", entry.hostId);
        bool replaced = false;
        // Host ids stay unique in the snapshot. A repeated id overwrites the earlier entry in its
        // place: A1, B, A2 becomes A2, B. The overwrite copies rather than moves because the loop
        // goes on comparing with entry.hostId.
        for (ClusterHostEntry& earlier : out->hosts)
            if (earlier.hostId == entry.hostId) {
                earlier = entry;
                replaced = true;
            }
        if (!replaced) out->hosts.push_back(std::move(entry));
    }
    return out;
}

// Compares the addresses' bytes rather than their spelling, so two ways of writing the same
// address match.
bool ClusterHostEntry::HasAddress(const std::string& address) const {
    const std::string from = MsgLib::AddressBytes(address);
    // Without this return, a text that yields no bytes would equal a listed address that yields
    // none either.
    if (from.empty()) return false;
    for (const std::string& listed : addresses)
        if (MsgLib::AddressBytes(listed) == from) return true;
    return false;
}

// The text is put together first and goes out in one Write, with the hosts indented three blanks
// deeper than the prefix.
void ClusterHostList::Print(Quillet::Writer& writer, const std::string& prefix) const {
    const std::string inner = prefix + "   ";
    std::string text = Quillet::FormatString("%1ClusterHostList:\n", prefix);
    text += Quillet::FormatString("%1Version=%2 FaultDomainId=%3\n", inner, version,
                                  faultDomainId);
    for (const ClusterHostEntry& host : hosts) {
        text += Quillet::FormatString("%1hostId=%2 hostName=%3 @", inner, host.hostId,
                                      host.hostName);
        for (const std::string& address : host.addresses) text += " " + address;
        text += "\n";
    }
    writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

// The stored form is the local host id, white space, then the list's XML. With "host-12", a
// newline and the XML, the scan gives at = 0 and end = 7, the id is "host-12" and the rest is
// parsed. The members are assigned at the very end, so any failure leaves them as they were.
bool ClusterObjectStore::LoadHostList(const std::string& fileName, int& ioError) {
    bool ok = false;
    Ref<QELData> data;
    if (_persistence->UsesStore(ClusterPersistence::HostList))
        _persistence->ReadDataFromVellumkit(ClusterPersistence::HostList, false, ok, data);
    else
        _persistence->ReadDataFromFile(fileName, false, ok, ioError, data);
    if (!ok) {
        QUILLET_LOG(Log(), Level::Warning, "Couldn't open host list file %1", fileName);
        return false;
    }
    const std::string& text = data->Bytes();
    // The casts to unsigned char are needed because isspace is undefined for negative values,
    // which a plain char may hold for bytes above 127.
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    const std::string hostId = text.substr(at, end - at);
    // Reached when the data is empty or all white space. A list without an own host id is of no
    // use here, as this host could not find itself in it.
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
    // The white space after the id is already skipped, so this is the list's text alone, in the
    // form in which peers fetch it.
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
    // Made before the lock is taken: the work grows with the number of hosts and addresses, and
    // readers of the current list need not wait for it.
    HostListRef snapshot = MakeClusterHostList(*list);
    if (EventManager* events = _peers.Events()) events->SetHostId(hostId);
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    _hostId = hostId;
    _hostList = snapshot;
    // The four members change under one lock, so a reader sees the id, snapshot, text and object
    // of the same list. The text kept here leaves out the host id, which belongs to this host and
    // not to the peers that fetch the list.
    _hostListData = new QELData(xml.data(), static_cast<uint32_t>(xml.size()), false, 0);
    _hostListObject = list;
    return true;
}

template <class T>
bool ClusterObjectStore::LoadPersistentObject(const std::string& fileName, uint32_t type,
                                              int& ioError, Ref<T>& object,
                                              Ref<QELData>& data) {
    // Reads from the configuration store when it holds this type, else from the file. Only the
    // file read reports through ioError, so a failed store read leaves it at the caller's value.
    // "data" is set on success alone, and it keeps the compressed bytes so that they can be served
    // without compressing again.
    bool ok = false;
    Ref<QELData> read;
    if (_persistence->UsesStore(type))
        _persistence->ReadDataFromVellumkit(type, true, ok, read);
    else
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
        // The caller's reference may still name an earlier object, which must not pass for the
        // loaded one.
        object = nullptr;
        return false;
    }
    if (!object) {
        QUILLET_LOG(Log(), Level::Error, "Couldn't deserialize");
        return false;
    }
    data = read;
    return true;
}

void ClusterObjectStore::LoadPersistedObjects() {
    // Runs before the first read. The names must match those the stores write under, here and in
    // the update methods, or leftovers under another name stay behind.
    _persistence->RemoveInterruptedWrites(
        {"hostlist", "clusterconfig", "vmmetadata", _settings.kvStoreFileName});
    int ioError = 0;
    // The host list comes first because its fault domain decides below which of the other three
    // objects may be used.
    if (!LoadHostList("hostlist", ioError)) {
        QUILLET_LOG(Log(), Level::Warning,
                    "Failed to read host file (ioError %1): Starting with NULL hostlist",
                    ioError);
        KvxMutex::Locker hold(_hostlistLock.GetPtr());
        _hostList = std::make_shared<ClusterHostList>();
        _hostListData = nullptr;
        // An error number of 0 means there was no usable list, and the host starts with an empty
        // one. Any other number sets the flag, since an empty list would then hide data that
        // exists but could not be read.
        if (ioError != 0) {
            QUILLET_LOG(Log(), Level::Error,
                        "Got IO Error %1 reading host list - going to Uninitialized", ioError);
            _localStoreFailedAtLoad = true;
        }
    }
    // Read once, after the host list is settled. If no list was loaded this is empty, so a stored
    // object that names a fault domain does not match and is replaced by an empty one.
    const std::string faultDomainId = GetFaultDomainId();

    // One of the compressed kinds: the loaded object when it belongs to the
    // host list's fault domain, else an empty one of version 0.
    auto load = [&](auto& object, Ref<QELData>& data, const std::string& fileName,
                    uint32_t type, const char* mismatch, const char* ioText, auto makeEmpty) {
        // Counted afresh for each object, so an error on one is not reported for the next. The
        // flag it sets is shared: one failed read of the four is enough.
        int error = 0;
        bool ok = LoadPersistentObject(fileName, type, error, object, data);
        // An object stored for domain "d1" next to a host list of "d2" belongs to a cluster this
        // host has left. It reads as missing, but sets no error, since the storage itself worked.
        if (ok && object->faultDomainId != faultDomainId) {
            QUILLET_LOG(Log(), Level::Warning, mismatch, object->faultDomainId, faultDomainId);
            ok = false;
        }
        if (!ok) {
            object = makeEmpty();
            data = nullptr;
            if (error != 0) {
                QUILLET_LOG(Log(), Level::Error, ioText, error);
                _localStoreFailedAtLoad = true;
            }
        }
    };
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
             // Unlike the other two, the empty key-value store carries the host list's fault
             // domain, the value UpdatePersistentObject demands of any object whose version is not
             // 0.
             Ref<Brix::KvStore> empty(new Brix::KvStore());
             empty->faultDomainId = faultDomainId;
             return empty;
         });
}

Ref<Brix::HostList> ClusterObjectStore::CopyHostList() {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    if (!_hostListObject) return nullptr;
    // A deep copy: the caller may change what it gets without touching the held object, which
    // UpdateMembershipListInt reads again for hosts listed as unknown.
    return Ref<Brix::HostList>(dynamic_cast<Brix::HostList*>(_hostListObject->Clone()));
}

// The host list is answered under "hostlistLock" and the others under "clusterLock", so the branch
// must come before the lock. An unknown type gives 0, the same as an object that is not held.
int64_t ClusterObjectStore::GetPersistedVersion(uint32_t type) {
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

template <class T>
bool ClusterObjectStore::UpdatePersistentObject(const std::string& name, uint32_t type,
                                                Ref<T> object, Ref<QELData> data, bool force,
                                                Ref<T>& current, Ref<QELData>& currentData,
                                                uint64_t* storeTicket) {
    // Without a fault domain there is nothing to check a peer's copy against, so fetched objects
    // wait until a host list is in place. A pushed object goes on to the domain check below.
    if (!force && GetFaultDomainId().empty()) {
        QUILLET_LOG(Log(), Level::Info, "ignoring update because faultDomainId is unset");
        return false;
    }
    {
        KvxMutex::Locker cluster(_clusterLock.GetPtr());
        // A null object counts as version 0, so any positive version replaces it.
        const int64_t held = current ? current->version : 0;
        QUILLET_LOG(Log(), Level::Verbose, "name %1 version (%2 ?> %3) force %4", name,
                    object->version, held, force);
        // With version 7 held, 8 is taken and 7 or 6 is refused, pushed or fetched alike. A pushed
        // version 0 is taken whatever is held, as a reset. A fetched 0 is refused.
        if (object->version <= held && !(force && object->version == 0)) {
            QUILLET_LOG(Log(), Level::Verbose, "New version %1 not higher than %2.",
                        object->version, held);
            return false;
        }
        // Taken after "clusterLock", the order used throughout, and kept to the end of the block:
        // the host list cannot move to another fault domain between the check and the assignment.
        KvxMutex::Locker hosts(_hostlistLock.GetPtr());
        // Version 0 is exempt, as a reset must get through even when it names no fault domain or
        // an old one.
        if (object->version != 0 && object->faultDomainId != _hostList->faultDomainId) {
            QUILLET_LOG(Log(), Level::Warning,
                        "Fault domain id '%1' != host list fault domain id '%2' - not "
                        "persisting object.",
                        object->faultDomainId, _hostList->faultDomainId);
            return false;
        }
        // The object and its bytes change together, because FetchStoredObject sends the bytes
        // under the object's version.
        current = object;
        currentData = data;
        ClusterObjectStore* self = this;
        // The completion runs later on another thread. The counted reference in its capture keeps
        // the manager, and with it this store, alive until then.
        Ref<Quillet::Object> keep(&_self);
        // Queued while the locks are still held, so stores of one type are queued in the order in
        // which the versions were accepted. Queued outside, an older version could come after a
        // newer one.
        const uint64_t ticket = _persistence->StoreDataAsync(
            type, name, object->version, data,
            [self, keep](uint32_t t, int64_t v, int result) { self->StoreDone(t, v, result); });
        // A ticket left at the caller's initial 0 means that nothing was queued, which
        // AwaitPushedStore depends on.
        if (storeTicket) *storeTicket = ticket;
    }
    // Outside the manager's locks: the election calls into the manager with
    // its own lock held.
    if (ClusterElection* election = GetElection())
        election->SetPendingVersion(type, object->version);
    return true;
}

// Passes no ticket: a failed store of such an object shows in StoreDone and not in the return
// value, which says only whether the object was taken.
bool ClusterObjectStore::UpdateStoredObject(uint32_t type, Ref<Ostik::DataObject> object,
                                            Ref<QELData> data, bool force) {
    // Both forms are needed, the object to be held and its compressed bytes to be stored and
    // served.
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
    // Reached for an object of the wrong class and for any other type, the host list included,
    // which has its own path in UpdateMembershipListInt.
    return false;
}

// Runs for first stores and for repeated ones alike. The election pointer may be null when there
// is no election yet; the outcome is then only logged.
void ClusterObjectStore::StoreDone(uint32_t type, int64_t version, int result) {
    ClusterElection* election = GetElection();
    if (result != 0) {
        QUILLET_LOG(Log(), Level::Error,
                    "Failed writing %1 version %2 ioError %3 - Going to uninitialized",
                    ClusterPersistence::TypeToString(type), version, result);
        // One reason covers all the object types. It is raised by a failed store of any of them
        // and cleared below by the next store that succeeds.
        if (election) election->SetUninitializedReason(kReasonLocalStore);
        return;
    }
    QUILLET_LOG(Log(), Level::Info, "StoreDone Wrote %1 version %2",
                ClusterPersistence::TypeToString(type), version);
    if (election) election->ClearUninitializedReason(kReasonLocalStore);
    // Called after the list is on storage, not when it is accepted, so whatever the sink does can
    // count on the stored copy.
    if (type == ClusterPersistence::HostList && _hostListStoredSink) _hostListStoredSink();
}

}  // namespace Brix::Cluster

namespace Brix::Cluster {

// Admits in three steps: the message must have decoded, then the master and registered slaves
// pass, then a stranger passes by certificate for a request or by owning a pending fetch for a
// reply. The level, text and closing on a bad message are the decoder's choice.
bool ClusterObjectStore::FromMember(const MsgCheck& check, MsgConnection* connection,
                                    bool closeStranger) {
    if (!check.ok) {
        QUILLET_LOG(Log(), check.level, "%1", check.text);
        if (check.close) connection->Close();
        return false;
    }
    if (IsMasterConnection(connection) || RegisteredSlave(connection)) return true;
    // Any member asks the peer that advertised a version, master or not: a
    // request is answered on a connection whose certificate belongs to a
    // host of the host list, a reply taken on a fetch's own connection.
    if (closeStranger ? PeerInHostList(connection) : IsFetchConnection(connection)) return true;
    QUILLET_LOG(Log(), Level::Warning, "Fetch message from unregistered connection %1%2",
                connection->GetName(), closeStranger ? " - closing" : " - ignored");
    if (closeStranger) connection->Close();
    return false;
}

// The provide handlers: the held copy when it is at least the version
// asked for, else none (held 0).
void ClusterObjectStore::FetchHostList(int64_t requested, int64_t& held, Ref<QELData>& data) {
    QUILLET_LOG(Log(), Level::Info, "ClusterManagerImpl::FetchHostList");
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    // With version 5 held, a request for 5 or 3 gets version 5, while one for 6 leaves "held" at
    // the caller's 0. The version and the text are read under the same lock and so belong
    // together.
    if (_hostListData && _hostList->version >= requested) {
        held = _hostList->version;
        data = _hostListData;
    } else {
        QUILLET_LOG(Log(), Level::Verbose,
                    "FetchHostList: We don't have the requested version (%1 > %2)", requested,
                    _hostList->version);
    }
}

std::string ClusterObjectStore::GetHostListText() {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    return _hostListData ? _hostListData->Bytes() : std::string();
}

void ClusterObjectStore::FetchStoredObject(uint32_t type, int64_t requested, int64_t& held,
                                           Ref<QELData>& data) {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    int64_t current = 0;
    // Each case picks up version and bytes under the one lock, so a reply cannot pair the version
    // of one object with the bytes of another. Copying the reference is enough, since a new
    // version replaces the data object instead of changing it.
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
    // An empty object has no bytes and is not handed out, even for a requested version of 0.
    if (currentData && current >= requested) {
        held = current;
        data = currentData;
    } else {
        QUILLET_LOG(Log(), Level::Verbose, "We don't have the requested version (%1 > %2)",
                    requested, current);
    }
}

// Answers any accepted request, also when nothing suitable is held: versionHeld is then 0 and
// there is no data, which ends the peer's fetch without waiting for its time-out.
void ClusterObjectStore::OnFetch(MsgConnection* connection, MsgLib::Msg* msg) {
    FetchPersistentData request;
    if (!FromMember(Decode(*msg, request), connection, true)) return;
    const uint32_t type = request.persistenceType;
    const int64_t requested = static_cast<int64_t>(request.version);
    int64_t held = 0;
    Ref<QELData> data;
    if (type == ClusterPersistence::HostList)
        FetchHostList(requested, held, data);
    else
        FetchStoredObject(type, requested, held, data);
    FetchPersistentDataReply reply;
    reply.persistenceType = type;
    // Echoed because the asker finds its pending fetch by the version it requested. The version
    // held may be higher.
    reply.versionRequested = request.version;
    reply.versionHeld = static_cast<uint64_t>(held);
    // The host list's data has an uncompressed length of 0, as it is kept as plain text. The other
    // kinds carry the length their receiver needs to uncompress them.
    if (data) {
        reply.data = data->Bytes();
        reply.uncompressedLength = data->UncompressedLength();
    }
    Ref<MsgLib::Msg> out;
    // Both building and sending may throw, the former for instance when the object does not fit a
    // message. The exception must not reach the transport thread that called this handler.
    try {
        Encode(reply, out);
        connection->Send(out.GetPtr());
    } catch (const std::exception& e) {
        // The peer keeps asking and never gets the object: a fault, not news.
        QUILLET_LOG(Log(), Level::Error, "Sending QEL_FETCH_PERSISTENT_DATA_REPLY failed: %1",
                    e.what());
        connection->Close();
    }
}

// A reply takes one of two ways. An unasked host list that leaves this host out is applied at
// once; all else must come from the master, a slave or a fetch's own connection. In the condition
// below the parsing of the list stands last, so it is done only when the cheaper tests have
// passed.
void ClusterObjectStore::OnFetchReply(MsgConnection* connection, MsgLib::Msg* msg) {
    FetchPersistentDataReply reply;
    const MsgCheck check = Decode(*msg, reply);
    // A master that took this host out of its list while it could not be
    // reached tells it on a connection of its own: taken from a peer whose
    // certificate is a listed host's, and only as a list that leaves this
    // host out (its version must still be newer).
    const bool told = check.ok && reply.persistenceType == ClusterPersistence::HostList &&
                      reply.versionHeld != 0 && !IsMasterConnection(connection) &&
                      !RegisteredSlave(connection) && !IsFetchConnection(connection) &&
                      (!_membership.UsesTls() || PeerInHostList(connection)) &&
                      LeavesThisHostOut(reply.data);
    if (told) {
        QUILLET_LOG(Log(), Level::Info, "Host %1 tells this host the host list of version %2, "
                    "which leaves it out", connection->GetName(), reply.versionHeld);
        // The list still goes through the usual rules: another fault domain or a version that is
        // not newer is refused there.
        NewHostList(reply.data);
        return;
    }
    if (!FromMember(check, connection, false)) return;
    Ref<MsgConnection> own;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        PendingFetch& pending = _pendingFetch[reply.persistenceType];
        // Only the fetch that asked for this version is finished. If a fetch of version 4 was
        // replaced by one of 6, a late reply to the first leaves the slot of the second alone, so
        // that one keeps its connection and its start time.
        if (pending.version == static_cast<int64_t>(reply.versionRequested)) {
            own = pending.connection;
            // Emptied before the connection is closed, so FetchConnectionClosed finds no match and
            // does not report a completed fetch as failed.
            pending = {};
        }
    }
    // Closed after "clusterLock" is released, since the close callback takes that lock. It is
    // empty when the request went over the master's or a slave's channel, which stays open.
    if (own) own->Close();
    // Version 0 says the peer had no copy as new as asked for. The slot is free by now, so the
    // next version change can start another fetch.
    if (reply.versionHeld != 0)
        ApplyFetched(reply.persistenceType, static_cast<int64_t>(reply.versionHeld), reply.data,
                     reply.uncompressedLength);
}

// The version from the reply serves the log lines alone. Whether a copy is taken is decided by the
// version inside the deserialized object.
void ClusterObjectStore::ApplyFetched(uint32_t type, int64_t version, const std::string& bytes,
                                      uint32_t uncompressedLength) {
    switch (type) {
        case ClusterPersistence::HostList:
            NewHostList(bytes);
            break;
        case ClusterPersistence::ClusterConfig:
            NewClusterConfig(version, bytes, uncompressedLength);
            break;
        case ClusterPersistence::VmMetadata:
            NewVmMetadata(version, bytes, uncompressedLength);
            break;
        default:
            NewKvStore(version, bytes, uncompressedLength);
            break;
    }
}

// The host list travels as its XML text, never compressed.
void ClusterObjectStore::NewHostList(const std::string& bytes) {
    QUILLET_LOG(Log(), Level::Info, "NewHostList: %1", bytes);
    try {
        Ref<Brix::HostList> list = Deserialize<Brix::HostList>(bytes);
        if (!list) {
            QUILLET_LOG(Log(), Level::Error, "Host list deserialization failed");
            return;
        }
        // Passed as not from the management server: the list must be of this host's fault domain,
        // and the size check for pushed lists is skipped. The received text is given along so that
        // it can be stored and served as it came.
        UpdateMembershipListInt(list, bytes, false);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Log(), Level::Error, "Couldn't deserialize: %1 while reading host list",
                    e.what());
    }
}

// The fetched copy of a compressed kind, uncompressed and deserialized; a
// failure is logged with the kind's own texts and changes nothing.
struct ClusterObjectStore::FetchedTexts {
    const char* uncompressFailed;
    // Used as a format, with %1 standing for the exception's text. The text above it is logged as
    // it is.
    const char* deserializeFailed;
};

Ref<Ostik::DataObject> ClusterObjectStore::ReadFetched(const std::string& bytes,
                                                       uint32_t uncompressedLength,
                                                       const FetchedTexts& texts,
                                                       Ref<QELData>& data) {
    // The bytes are wrapped as they came and handed back through "data". If the object is
    // accepted, these same compressed bytes are stored and served to other peers.
    data = new QELData(bytes.data(), static_cast<uint32_t>(bytes.size()), true,
                       uncompressedLength);
    std::string text;
    if (!ClusterPersistence::UncompressData(*data, text)) {
        QUILLET_LOG(Log(), Level::Error, "%1", texts.uncompressFailed);
        return nullptr;
    }
    try {
        Ref<Ostik::Any> any;
        KvxUtil_DeserializeObject(any, text, true);
        // Any data object will do at this point. UpdateStoredObject checks that it is of the class
        // its type demands.
        Ref<Ostik::DataObject> object(dynamic_cast<Ostik::DataObject*>(any.GetPtr()));
        if (!object) QUILLET_LOG(Log(), Level::Error, "Couldn't deserialize");
        return object;
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(Log(), Level::Error, texts.deserializeFailed, e.what());
        return nullptr;
    }
}

// The configuration is always taken as compressed, whatever length the
// reply gives: a copy that does not uncompress is refused by that.
void ClusterObjectStore::NewClusterConfig(int64_t version, const std::string& bytes,
                                          uint32_t uncompressedLength) {
    QUILLET_LOG(Log(), Level::Info, "NewClusterConfig version %1", version);
    Ref<QELData> data;
    Ref<Ostik::DataObject> object = ReadFetched(
        bytes, uncompressedLength,
        {"Failed to uncompress cluster config", "Couldn't deserialize: %1"}, data);
    // A copy that is refused, for example because a newer one arrived meanwhile, must not take
    // effect, so the options are applied only after acceptance.
    if (!object || !UpdateStoredObject(ClusterPersistence::ClusterConfig, object, data, false))
        return;
    if (auto* config = dynamic_cast<Brix::ConfigInfoEx*>(object.GetPtr()))
        ApplyClusterConfig(config);
}

void ClusterObjectStore::NewVmMetadata(int64_t version, const std::string& bytes,
                                       uint32_t uncompressedLength) {
    QUILLET_LOG(Log(), Level::Verbose, "version %1", version);
    // A length of 0 marks uncompressed data, which ReadFetched would wrongly label as compressed.
    if (uncompressedLength == 0) {
        QUILLET_LOG(Log(), Level::Error, "Input vm metadata is expected to be compressed");
        return;
    }
    Ref<QELData> data;
    Ref<Ostik::DataObject> object = ReadFetched(
        bytes, uncompressedLength,
        {"Failed to uncompress vm metadata", "Couldn't deserialize: %1"}, data);
    if (!object || !UpdateStoredObject(ClusterPersistence::VmMetadata, object, data, false))
        return;
    // A fetched copy is a complete one, so it is published as full, unlike the partial updates
    // SetVmMetadata may pass on.
    if (auto* metadata = dynamic_cast<Brix::VirtualMachineMetadata*>(object.GetPtr()))
        PublishVmMetadata(metadata, true);
}

void ClusterObjectStore::NewKvStore(int64_t version, const std::string& bytes,
                                    uint32_t uncompressedLength) {
    QUILLET_LOG(Log(), Level::Info, "NewKvStore version %1", version);
    if (uncompressedLength == 0) {
        QUILLET_LOG(Log(), Level::Error, "Input key-value store is expected to be compressed");
        return;
    }
    Ref<QELData> data;
    Ref<Ostik::DataObject> object = ReadFetched(
        bytes, uncompressedLength,
        {"NewKvStore: Failed to uncompress kv store", "NewKvStore: Couldn't deserialize: %1"},
        data);
    if (!object || !UpdateStoredObject(ClusterPersistence::KvStore, object, data, false)) return;
    // The index follows accepted stores alone. It is updated after UpdatePersistentObject has
    // released its locks, since the index is under "clusterLock" as well.
    if (auto* store = dynamic_cast<Brix::KvStore*>(object.GetPtr())) _keyValues.UpdateFastLookup(*store);
}

}  // namespace Brix::Cluster

namespace Brix::Cluster {

// Works in three stages: find a channel and claim the type's slot under "clusterLock", dispose of
// the replaced fetch outside it, then ask over the channel or open a connection. In the latter
// case FetchConnected sends the request. The answer arrives in OnFetchReply either way.
void ClusterObjectStore::VersionChange(uint32_t type, int64_t version, const std::string& hostId,
                                       const std::string& address, uint32_t port,
                                       int64_t nowUs, bool ownMaster) {
    // The type indexes _pendingFetch below, so a value out of range has to stop here.
    if (type >= ClusterPersistence::kNumTypes) return;
    QUILLET_LOG(Log(), Level::Verbose, "Version[%1] %2 from %3,%4", type, version, hostId,
                address);
    // A copy of the peer's entry. Its thumbprint is used for the new connection after the locks
    // are gone, when the list itself may have been replaced.
    ClusterHostEntry host;
    if (!GetHostInfo(hostId, host)) {
        QUILLET_LOG(Log(), Level::Info, "Host %1 not in host list - aborting fetch for %2",
                    hostId, type);
        return;
    }
    // The host's own channel with this one, where it has one: its agent
    // answers there whatever port a datagram named.
    Ref<MsgConnection> channel;
    PendingFetch previous;
    bool timedOut = false;
    {
        // Looking for the channel and claiming the slot share this one hold, so two calls for the
        // same type cannot both find the slot free.
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        if (Ref<ClusterMaster> held = _membership.MasterLocked(); held && held->hostId == hostId)
            channel = held->connection;
        else if (Ref<ClusterSlave> slave = _membership.SlaveLocked(hostId);
                 slave && slave->connection && !slave->connection->IsClosed())
            channel = slave->connection;
        // The master's next datagram tells the version again.
        if (ownMaster && !channel) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Version[%1] %2 of master %3 is fetched once its connection is taken up",
                        type, version, hostId);
            return;
        }
        // There is one slot for each type, so at most one fetch of a kind is pending, while
        // different kinds are fetched side by side.
        PendingFetch& pending = _pendingFetch[type];
        // Widened before the multiplication, because in 32 bits the product would overflow from
        // 2148 seconds on.
        const int64_t timeoutUs = int64_t(_settings.fetchPersistentDataTimeoutSecs) * 1'000'000;
        // Say the time-out is 30 seconds and version 5 was asked for at second 0. At second 10 a
        // report of version 5 is ignored, while one of version 6 replaces the fetch. At second 31
        // either one finds it timed out, which is logged, and starts again.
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
            timedOut = true;
        }
        // A younger fetch of a lower version is only replaced: its own
        // connection is closed.
        previous = std::move(pending);
        // The slot is claimed before anything is sent. A reply or a second version report that
        // comes in at once then finds the fetch recorded. The connection stays empty until
        // FetchConnected fills it in.
        pending = {version, nowUs, address, nullptr};
    }
    // Done without the lock, as closing leads to FetchConnectionClosed, which takes it. The slot
    // holds the new fetch by now, so that callback finds no match and leaves it alone.
    if (timedOut) AbortFetch(previous);
    else if (previous.connection) previous.connection->Close();
    QUILLET_LOG(Log(), Level::Info, "Fetching version[%1] %2 from %3,%4", type, version, hostId,
                address);
    if (!channel) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "Attempting AsyncConnect to fetch version from %1 @ %2:%3", hostId, address,
                    port);
        ClusterObjectStore* self = this;
        // Held by both callbacks below, which may run after this call has returned, so the store
        // cannot go away under them.
        Ref<Quillet::Object> keep(&_self);
        Ref<MsgConnection> connection;
        try {
            // Through the agent's own network, as every connection to a
            // peer agent goes.
            _membership.Network().ConnectAsync(
                hostId, host.sslThumbprint, address, port,
                [self, keep, type, version](MsgConnection* c, bool ok) {
                    self->FetchConnected(type, version, c, ok);
                },
                [self, keep, type](MsgConnection* c) { self->FetchConnectionClosed(type, c); },
                connection);
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Error, "AsyncConnect failed %1", e.what());
            // The slot is given back only if it still holds this version. A newer fetch may have
            // claimed it while the lock was not held. Left occupied, it would block further
            // fetches of this version until the time-out.
            KvxMutex::Locker hold(_clusterLock.GetPtr());
            if (_pendingFetch[type].version == version) _pendingFetch[type] = {};
        }
        return;
    }
    Ref<MsgLib::Msg> msg;
    try {
        // Over an existing channel the request goes out at once, and the slot keeps an empty
        // connection: the reply is accepted because it comes from the master or a slave.
        Encode(FetchPersistentData{type, static_cast<uint64_t>(version)}, msg);
        channel->Send(msg.GetPtr());
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Info, "VersionChange: Error sending to %1: %2", address,
                    e.what());
        PendingFetch failed;
        {
            KvxMutex::Locker hold(_clusterLock.GetPtr());
            std::swap(failed, _pendingFetch[type]);
        }
        AbortFetch(failed);
    }
}

// A datagram that set the fetch off may have named the host's address with
// a port of anyone's choice: the failure says nothing of the host, whose
// address stays good for the election.
void ClusterObjectStore::AbortFetch(const PendingFetch& fetch) {
    // An empty address marks a default PendingFetch, which callers pass when the slot had already
    // gone to another fetch. Nothing is logged or closed then.
    if (!fetch.address.empty())
        QUILLET_LOG(Log(), Level::Info, "Fetch of version %1 from %2 failed", fetch.version,
                    fetch.address);
    if (fetch.connection) fetch.connection->Close();
}

// The connection reports once; a fetch replaced meanwhile (another version)
// has no use for it.
void ClusterObjectStore::FetchConnected(uint32_t type, int64_t version,
                                        MsgConnection* connection, bool ok) {
    // Whatever the outcome, the connection is either recorded in the slot or closed here, so none
    // is left open without an owner.
    PendingFetch failed;
    bool send = false;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        PendingFetch& pending = _pendingFetch[type];
        // The fetch must be the one this connection was opened for and must not have a connection
        // yet. If version 4 was replaced by 6 while connecting, the connection for 4 finds 6 in
        // the slot and is closed.
        if (pending.version == version && !pending.connection) {
            if (ok) {
                // Recorded before the request is sent, because IsFetchConnection must know the
                // connection by the time the reply arrives. Otherwise FromMember would ignore the
                // answer.
                pending.connection = connection;
                send = true;
            } else {
                std::swap(failed, pending);
            }
        }
    }
    // When the slot had moved on to another fetch, "failed" is still empty and only the connection
    // is closed.
    if (!ok) {
        AbortFetch(failed);
        connection->Close();
        return;
    }
    if (!send) {
        connection->Close();
        return;
    }
    Ref<MsgLib::Msg> msg;
    try {
        Encode(FetchPersistentData{type, static_cast<uint64_t>(version)}, msg);
        connection->Send(msg.GetPtr());
        // The time-out is in microseconds, so an int32_t holds at most 2147 seconds. It bounds the
        // wait for the answer on this connection.
        connection->SetTimeout(
            static_cast<int32_t>(_settings.fetchPersistentDataTimeoutSecs * 1'000'000));
        // Starts the reading that brings the reply to OnFetchReply. Without it the answer would
        // stay unread.
        connection->AsyncRead();
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Info, "VersionChange: Error sending to %1: %2",
                    connection->GetName(), e.what());
        // A failed send ends the fetch the same way a closed connection does: the slot is emptied
        // and the connection closed. If the close is then reported too, that second call finds no
        // match.
        FetchConnectionClosed(type, connection);
    }
}

void ClusterObjectStore::FetchConnectionClosed(uint32_t type, MsgConnection* connection) {
    PendingFetch closed;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        // Compares the connection and not the version, so the close of an older, replaced
        // connection does not end the current fetch. After a normal reply the slot is already
        // empty and this returns without a failure in the log.
        if (_pendingFetch[type].connection.GetPtr() != connection) return;
        std::swap(closed, _pendingFetch[type]);
    }
    AbortFetch(closed);
}

// Lets FromMember accept a reply from a peer that is neither master nor slave: it is enough that
// this host opened the connection to ask for an object.
bool ClusterObjectStore::IsFetchConnection(MsgConnection* connection) {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    for (const PendingFetch& pending : _pendingFetch)
        if (pending.connection && pending.connection.GetPtr() == connection) return true;
    return false;
}

}  // namespace Brix::Cluster

namespace Brix::Notifications {

KvStoreChange::KvStoreChange(Quillet::Ref<Brix::KvStore> store) : store(std::move(store)) {}
KvStoreChange::~KvStoreChange() = default;

}  // namespace Brix::Notifications

namespace Brix::Cluster {

namespace {

// The result points into the list and lives as long as the list does. A caller that wants to
// change the entry clones it first, as UpdateMembershipListInt does.
Brix::HostInfo* FindHostInfo(const Ref<Brix::HostList>& list, const std::string& hostId) {
    if (!list || !list->host) return nullptr;
    for (const auto& element : list->host->elements) {
        auto* info = dynamic_cast<Brix::HostInfo*>(element.GetPtr());
        if (info && info->hostId == hostId) return info;
    }
    return nullptr;
}

// An advanced option's value as the option parser reads it.
std::string OptionText(const Ostik::Any* value) {
    // A value of any of the listed types becomes plain text: the number 15 gives "15" and a true
    // flag gives "true". An option without a value gives an empty text, and other types fall back
    // to their own text form.
    if (!value) return {};
    if (auto* text = dynamic_cast<const Ostik::Primitive<std::string>*>(value))
        return text->value;
    if (auto* number = dynamic_cast<const Ostik::Primitive<int32_t>*>(value))
        return std::to_string(number->value);
    if (auto* number = dynamic_cast<const Ostik::Primitive<int64_t>*>(value))
        return std::to_string(number->value);
    if (auto* flag = dynamic_cast<const Ostik::Primitive<bool>*>(value))
        return flag->value ? "true" : "false";
    return value->ToString();
}

// Gives null when compressing fails, which callers treat as a push that changes nothing. A failure
// to serialize leaves by exception instead.
Ref<QELData> Compressed(const Ostik::DataObject& object) {
    std::string text;
    Ostik::SerializeToString(text, &object);
    Ref<QELData> data;
    if (!ClusterPersistence::CompressData(text, data)) return nullptr;
    return data;
}

}  // namespace

bool ClusterObjectStore::SetHostList(Ref<Brix::HostList> hostList,
                                     const std::optional<std::string>& hostId) {
    if (!hostList) return false;
    // Stays 0 unless the list is taken and its store queued. AwaitPushedStore tells the two cases
    // apart by this.
    uint64_t ticket = 0;
    bool taken = false;
    try {
        std::string text;
        Ostik::SerializeToString(text, hostList.GetPtr());
        taken = UpdateMembershipListInt(hostList, text, true, &ticket,
                                        hostId ? &*hostId : nullptr);
    } catch (const Ostik::RuntimeFault::Exception&) {
        // This clause has to stand before the general one, which would turn the refusal into a
        // plain false and lose its message.
        throw;  // refused before anything changed: the caller is told why
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Error, "Serialize host list failed with %1", e.what());
        return false;
    }
    Ref<QELData> held;
    {
        // When the server repeats the version held now, this rebuilds the stored form so that it
        // can be written again if its last store failed. The comparison includes the fault domain,
        // since equal version numbers of two domains name different lists.
        KvxMutex::Locker hold(_hostlistLock.GetPtr());
        if (_hostListData && _hostList->version == hostList->version &&
            _hostList->faultDomainId == hostList->faultDomainId) {
            // The same layout LoadHostList reads: the host id, a newline, then the list's text.
            const std::string toWrite = _hostId + "\n" + _hostListData->Bytes();
            held = new QELData(toWrite.data(), static_cast<uint32_t>(toWrite.size()), false, 0);
        }
    }
    // Called without any lock held, because it may wait for the storage, and the completion of the
    // store calls into the election.
    AwaitPushedStore(ClusterPersistence::HostList, hostList->version, ticket, "hostlist", held);
    return taken;
}

void ClusterObjectStore::RefuseUncarried(uint32_t type, int64_t version, const char* form,
                                         size_t bytes, size_t limit) {
    // A form of exactly the limit still fits.
    if (bytes <= limit) return;
    Ref<Ostik::RuntimeFault> fault(new Ostik::RuntimeFault());
    fault->msg = Quillet::FormatString(
        "%1 version %2 is refused: its %3 of %4 bytes is more than the %5 bytes a message "
        "between agents carries",
        ClusterPersistence::TypeToString(type), version, form, bytes, limit);
    QUILLET_LOG(Log(), Level::Error, "%1", fault->msg);
    throw Ostik::RuntimeFault::Exception(fault.GetPtr());
}

namespace {
constexpr int64_t kPushedStoreWaitMs = 30'000;
}  // namespace

// Turns the outcome of an asynchronous store into an answer for the caller: it returns when the
// data is stored and throws Ostik::RuntimeFault when it is not, also if the wait gives no result
// of 0. It must be called without locks.
void ClusterObjectStore::AwaitPushedStore(uint32_t type, int64_t version, uint64_t ticket,
                                          const std::string& name, Ref<QELData> heldData) {
    if (!_persistence) return;
    // Say version 9 was accepted but its store failed. The caller got a fault and pushes 9 again,
    // which the version rule refuses as not newer, so the ticket is 0. As the last store result is
    // not 0, the held copy is queued once more and waited for, instead of reporting a success that
    // is not true.
    if (ticket == 0) {
        // Not taken: nothing to tell unless it is the held copy that could
        // not be stored.
        if (!heldData || _persistence->LastStoreResult(type) == 0) return;
        ClusterObjectStore* self = this;
        Ref<Quillet::Object> keep(&_self);
        ticket = _persistence->StoreDataAsync(
            type, name, version, heldData,
            [self, keep](uint32_t t, int64_t v, int result) { self->StoreDone(t, v, result); });
    }
    // Waits for this very ticket. The earlier result of the type may belong to another version.
    const int result = _persistence->WaitForStore(type, ticket, kPushedStoreWaitMs);
    if (result == 0) return;
    // The configuration store's failure is 1, not an error number.
    const std::string reason = result == 1 && _persistence->UsesStore(type)
                                   ? std::string("the configuration store refused it")
                                   : ErrorText(result);
    Ref<Ostik::RuntimeFault> fault(new Ostik::RuntimeFault());
    fault->msg = Quillet::FormatString("%1 version %2 was not stored: %3",
                                       ClusterPersistence::TypeToString(type), version, reason);
    throw Ostik::RuntimeFault::Exception(fault.GetPtr());
}

// Works in three parts: the decision and the swap under "hostlistLock", the notices to the other
// parts without it, and, after a change of fault domain, the reset of objects that belong to the
// old one. The hosts of newList may be changed in place.
bool ClusterObjectStore::UpdateMembershipListInt(Ref<Brix::HostList> newList,
                                                 const std::string& listText,
                                                 bool fromManagementServer,
                                                 uint64_t* storeTicket,
                                                 const std::string* hostId) {
    if (!newList) return false;
    // A working copy, since the text has to be produced again if the hosts in the list are changed
    // below.
    std::string text = listText;
    bool domainChanged = false;
    // "taken" stays null when the list is refused. All later steps and the return value depend on
    // it.
    HostListRef taken, previous;
    bool hadList = false, leftCluster = false;
    {
        KvxMutex::Locker hold(_hostlistLock.GetPtr());
        // Hosts the server lists as unknown keep what this agent knows of
        // them; unknown hosts this agent never knew are dropped.
        bool rewritten = false;
        if (newList->host) {
            auto& elements = newList->host->elements;
            // The index moves on only when the element stays. With A, X, B and X dropped at index
            // 1, B slides to index 1 and is looked at next. Counting up after the erase would skip
            // it.
            for (size_t i = 0; i < elements.size();) {
                auto* info = dynamic_cast<Brix::HostInfo*>(elements[i].GetPtr());
                if (info && info->hostInfoState && *info->hostInfoState == "UNKNOWN") {
                    rewritten = true;
                    if (Brix::HostInfo* known = FindHostInfo(_hostListObject, info->hostId)) {
                        // Cloned so that marking it as unknown does not alter the object still
                        // held, which remains in use if the new list is refused.
                        Ref<Brix::HostInfo> copy(dynamic_cast<Brix::HostInfo*>(known->Clone()));
                        copy->hostInfoState = std::string("UNKNOWN");
                        elements[i] = copy;
                    } else {
                        elements.erase(elements.begin() + static_cast<ptrdiff_t>(i));
                        continue;
                    }
                }
                ++i;
            }
        }
        // The version to beat. It is set to 0 below when the fault domain changes, as versions of
        // two domains do not compare.
        int64_t currentVersion = _hostList->version;
        if (newList->faultDomainId != _hostList->faultDomainId) {
            QUILLET_LOG(Log(), Level::Verbose, "Fault domain id changed from %1 to %2",
                        _hostList->faultDomainId, newList->faultDomainId);
            // Only the management server can move this host to another fault domain. A peer with a
            // different one belongs to another cluster.
            if (!fromManagementServer) {
                QUILLET_LOG(Log(), Level::Info,
                            "ignoring update because new faultDomainId %1 does not match mine(%2)",
                            newList->faultDomainId, _hostList->faultDomainId);
                return false;
            }
            // With version 40 of domain "d1" held, a pushed version 2 of "d2" is compared with 0
            // and taken. Compared with 40 it would be refused.
            currentVersion = 0;
            domainChanged = true;
        }
        QUILLET_LOG(Log(), Level::Info, "Old host version (%1 >? %2)", newList->version,
                    currentVersion);
        // Version 0 without a fault domain is how a cluster is taken apart. This branch writes the
        // old members to the log while they are still held; the list itself goes through the same
        // rule as any other.
        if (newList->version == 0 && newList->faultDomainId.empty()) {
            std::string lines;
            for (const ClusterHostEntry& host : _hostList->hosts)
                lines += host.hostId + "->" + host.hostName + "->" +
                         (host.addresses.empty() ? std::string() : host.addresses[0]) + "\n";
            QUILLET_LOG(Log(), Level::Info, "HA is being unconfigured. Cluster host list is %1",
                        lines);
        }
        // With version 12 held in the same domain, 13 is taken and 12 or 0 is refused. Version 0
        // is taken only over version 0, be it the empty start or the reset made for a new fault
        // domain.
        if (newList->version > currentVersion ||
            (newList->version == 0 && currentVersion == 0)) {
            // The stored and served text is the list as taken, so a restart
            // or a peer sees the same membership as this agent.
            if (rewritten) Ostik::SerializeToString(text, newList.GetPtr());
            // A fetch reply carries the text alone, without the host id.
            if (fromManagementServer)
                RefuseUncarried(ClusterPersistence::HostList, newList->version, "text",
                                text.size(), MaxFetchReplyData());
            // A list that is too large has thrown before this line, so none of the members has
            // changed when the caller gets the fault.
            taken = MakeClusterHostList(*newList);
            // Set under the same lock and before the membership test below, which has to look for
            // the new id and not for the old one.
            if (hostId) _hostId = *hostId;
            hadList = _hostListObject != nullptr;
            // Stays null for the very first list. The empty snapshot from the constructor is no
            // list anyone sent, and no thumbprints are to be taken back for it.
            if (hadList) previous = _hostList;
            _hostList = taken;
            // True when the old list named this host and the new one does not. Without an own id
            // or an earlier list there is no membership that could end.
            leftCluster = previous && !_hostId.empty() && previous->Find(_hostId) &&
                          !taken->Find(_hostId);
            _hostListObject = newList;
            // Kept for peers without the host id, while the text written to storage below has the
            // id in front.
            _hostListData =
                new QELData(text.data(), static_cast<uint32_t>(text.size()), false, 0);
            const std::string toWrite = _hostId + "\n" + text;
            QUILLET_LOG(Log(), Level::Verbose,
                        "Update Membership list toWrite.length %1 data.length %2", text.size(),
                        toWrite.size());
            ClusterObjectStore* self = this;
        Ref<Quillet::Object> keep(&_self);
            // Queued under the lock for the same reason as the other kinds: lists are queued for
            // storing in the order in which they were taken.
            const uint64_t ticket = _persistence->StoreDataAsync(
                ClusterPersistence::HostList, "hostlist", newList->version,
                new QELData(toWrite.data(), static_cast<uint32_t>(toWrite.size()), false, 0),
                [self, keep](uint32_t t, int64_t v, int result) { self->StoreDone(t, v, result); });
            if (storeTicket) *storeTicket = ticket;
        }
    }
    // The election and the acceptor are told outside "hostlistLock": the
    // election calls into the manager under its own lock.
    if (taken) {
        // The id is told first, so that the election already knows it when it receives the list
        // further down and looks for its own entry.
        if (hostId) PublishHostId(*hostId);
        if (leftCluster)
            Notifications::Notification<Notifications::LeftClusterChange>(
                new Notifications::LeftClusterChange)
                .NotifyListeners(_membership.NotificationBus());
        if (GetElection()) _membership.ListenForMessages();
        QUILLET_LOG(Log(), Level::Info, "Updating election state");
        std::vector<std::string> nics;
        GetLocalZuknics(nics);
        QUILLET_LOG(Log(), Level::Verbose, "Refreshing local Dralo zuknics of size:%1",
                    nics.size());
        // The NICs come from this host's entry in the list just taken. When it has none, the empty
        // vector is passed on all the same, which replaces the earlier set.
        _membership.BindNics(nics);
        if (std::shared_ptr<Brix::AgentPings> ping = _membership.GetPingService())
            ping->RefreshDraloZuknics(nics);
        if (ClusterElection* election = GetElection()) election->SetHostList(taken);
        // Counted because the queued step below may run after this call, when a plain reference
        // might no longer be good.
        Ref<Notifications::Bus> bus(&_membership.NotificationBus());
        ClusterObjectStore* self = this;
        Ref<Quillet::Object> keep(&_self);
        // The snapshots are captured as shared pointers, so the step works on the lists of this
        // change even if a newer one is taken before it runs. As the queue has one thread, several
        // changes reach the listeners in their order.
        _membershipQueue->Enqueue([self, keep, taken, previous, hadList, bus] {
            // This agent reads the peers' thumbprints from the list in use;
            // the host agent is told of them. A first list has nothing to
            // take back, but its hosts are as new to the host agent.
            if (hadList) QUILLET_LOG(Log(), Level::Info, "Updating SSL Thumbprints");
            // Done before the listeners are told, so that a listener which contacts a new host
            // finds the host agent already given its thumbprint, unless the push failed.
            self->PushSslThumbprints(*taken, previous.get());
            Notifications::Notification<Notifications::ClusterMembershipChange>(
                new Notifications::ClusterMembershipChange(taken))
                .NotifyListeners(*bus);
        });
    }
    if (domainChanged) {
        bool configReset = false, metadataReset = false;
        {
            // "clusterLock" comes before "hostlistLock", so it could not be added while the first
            // block held the latter. That is why the reset is a block of its own, and why it
            // compares with the list held now rather than with newList.
            KvxMutex::Locker cluster(_clusterLock.GetPtr());
            KvxMutex::Locker hosts(_hostlistLock.GetPtr());
            // A reference into the current snapshot, good for as long as "hostlistLock" is held.
            const std::string& domain = _hostList->faultDomainId;
            // Version 0 is the empty object already, so there is nothing to reset. An object that
            // has meanwhile arrived for the new domain is kept.
            if (_clusterConfig && _clusterConfig->version != 0 &&
                _clusterConfig->faultDomainId != domain) {
                QUILLET_LOG(Log(), Level::Verbose,
                            "Cluster config fault domain id %1 (version %2) != host list fault "
                            "domain id %3 - replacing with empty cluster config and resetting "
                            "election msg version to 0",
                            _clusterConfig->faultDomainId, _clusterConfig->version, domain);
                _clusterConfig = new Brix::ConfigInfoEx();
                _clusterConfigData = nullptr;
                configReset = true;
            }
            if (_vmMetadata && _vmMetadata->version != 0 && _vmMetadata->faultDomainId != domain) {
                QUILLET_LOG(Log(), Level::Verbose,
                            "Virtual machine metadata fault domain id %1 (version %2) != host "
                            "list fault domain id %3 - replacing with empty vm metadata object "
                            "and resetting election msg version to 0",
                            _vmMetadata->faultDomainId, _vmMetadata->version, domain);
                _vmMetadata = new Brix::VirtualMachineMetadata();
                _vmMetadataData = nullptr;
                metadataReset = true;
            }
        }
        // Told after the locks are released, as with any call into the election. Version 0 goes
        // with the empty objects put in place above, so a copy of the new domain counts as newer.
        if (ClusterElection* election = GetElection()) {
            if (configReset) election->SetPendingVersion(ClusterPersistence::ClusterConfig, 0);
            if (metadataReset) election->SetPendingVersion(ClusterPersistence::VmMetadata, 0);
        }
    }
    return static_cast<bool>(taken);
}

// The order is compress, check the size, take, apply, wait. A configuration that is refused is not
// applied, and one that is taken is applied even if its store fails later, which the final wait
// then reports to the caller.
void ClusterObjectStore::SetClusterConfig(Ref<Brix::ConfigInfoEx> config) {
    if (!config) return;
    QUILLET_LOG(Log(), Level::Verbose, "SetClusterConfig version %1", config->version);
    uint64_t ticket = 0;
    try {
        Ref<QELData> data = Compressed(*config);
        // The configuration could not be compressed and nothing has changed. The reason is not
        // told to the caller.
        if (!data) return;
        RefuseUncarried(ClusterPersistence::ClusterConfig, config->version, "stored form",
                        data->Length(), MaxFetchReplyData());
        if (UpdatePersistentObject<Brix::ConfigInfoEx>("clusterconfig",
                                                       ClusterPersistence::ClusterConfig, config,
                                                       data, true, _clusterConfig,
                                                       _clusterConfigData, &ticket))
            ApplyClusterConfig(config);
    } catch (const Ostik::RuntimeFault::Exception&) {
        throw;  // refused before anything changed
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Error, "Serialize failed with %1", e.what());
        return;
    }
    // Holds the stored form when the pushed version is the one in use. AwaitPushedStore needs it
    // only when the push was refused as not newer.
    Ref<QELData> held;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        if (_clusterConfig && _clusterConfig->version == config->version &&
            _clusterConfig->faultDomainId == config->faultDomainId)
            held = _clusterConfigData;
    }
    AwaitPushedStore(ClusterPersistence::ClusterConfig, config->version, ticket, "clusterconfig",
                     held);
}

void ClusterObjectStore::ApplyClusterConfig(const Ref<Brix::ConfigInfoEx>& config) {
    // Starts from the defaults, so an option missing from the new configuration falls back to its
    // default instead of keeping the value of an earlier one. A null configuration gives the
    // defaults throughout.
    HovaOptions options;
    if (config && config->hovaConfig) {
        std::vector<HovaOption> list;
        if (config->hovaConfig->option)
            for (const auto& element : config->hovaConfig->option->elements)
                if (auto* option = dynamic_cast<const Zund::Option::OptionValue*>(element.GetPtr()))
                    list.push_back({option->key, OptionText(option->value.GetPtr())});
        ParseHovaOptions(&list, options);
    }
    // Set by anything that alters the configuration in memory, so that the file is written once at
    // the end and not at all if nothing changed.
    bool changed = false;
    // The XML block is merged before the single parameters, so a parameter that names the same
    // setting wins.
    if (!options.xmlConfig.empty()) {
        QUILLET_LOG(Log(), Level::Verbose, "config is %1", options.xmlConfig);
        std::string text = options.xmlConfig;
        Ref<Quillet::Service::Config> parsed;
        try {
            KvxConfig::ParseXml(text, parsed);
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Error, "Failed to load hova.xmlConfig: %1 - ignoring change",
                        e.what());
        }
        // Null after a parse error, which skips the merge but not the rest: the parameters and
        // options below still take effect.
        if (parsed) {
            try {
                KvxConfig::Merge(parsed.GetPtr());
                changed = true;
            } catch (const std::exception& e) {
                QUILLET_LOG(Log(), Level::Error,
                            "Failed to merge %1 into existing config: %2 - ignoring change",
                            options.xmlConfig, e.what());
            }
        }
    }
    // Each parameter on its own; an unchanged value is not written. A key
    // whose part after one of its dots names a setting of the host
    // configuration store is written there; the rest are paths of the
    // configuration file.
    QelVellumkit* store = _persistence->GetVellumkit();
    for (const auto& [key, value] : options.configParameters) {
        std::string path = key, property;
        // Tries the part after each dot as a store setting, turning the dots passed into slashes.
        // For "a.b.c" it asks for "b.c", makes "a/b.c", asks for "c" and ends with "a/b/c". If "c"
        // is known, the loop stops with "property" set. A key without a dot goes to the file.
        for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot)) {
            if (store && store->GetStoreName(path.substr(dot + 1), property)) break;
            path[dot] = '/';
        }
        try {
            // "property" can be filled only through GetStoreName, so "store" is not null in this
            // branch. It relies on the name staying empty while no part of the key matches.
            if (!property.empty()) {
                QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Verbose,
                            "Set configParameter %1 to %2", property, value);
                if (store->SetLong(property, value))
                    QUILLET_LOG(Log(), Level::Verbose,
                                "Successfully wrote configParameter=%1 with value=%2.", property,
                                value);
                else
                    QUILLET_LOG(Log(), Level::Error,
                                "Failed to write configParameter=%1 with value=%2.", property,
                                value);
                // A value in the configuration store needs no saving of the file, so "changed"
                // stays as it was.
                continue;
            }
            if (KvxConfig::SetStringUnsaved(value, path.c_str())) {
                QUILLET_LOG(Quillet::Service::GetDefaultLogger(), Level::Verbose,
                            "Set configParameter %1 to %2", path, value);
                changed = true;
            }
        } catch (const std::exception& e) {
            // Caught inside the loop, so one bad parameter does not keep the others from being
            // set.
            QUILLET_LOG(Log(), Level::Error, "Failed to set key %1, value %2 - ignoring: %3", path,
                        value, e.what());
        }
    }
    if (changed) {
        try {
            KvxConfig::Save();
        } catch (const std::exception& e) {
            QUILLET_LOG(Log(), Level::Error, "Saving the configuration failed: %1", e.what());
        }
    }
    // Comes after the settings are changed in memory, as the timings are derived from them anew.
    _membership.RefreshTimings();
    bool connected;
    {
        // Storing the options and reading the flag under one lock pairs with
        // SetHostAgentConnected. If the host agent connects first, the flag is seen here and the
        // options are applied below. If it connects later, that call returns these options. Split
        // in two, both sides could miss the change.
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        _hovaOptions = options;
        connected = _hostAgentConnected;
    }
    // Until the host agent is there its gateways cannot be asked; the
    // connection takes the options then.
    if (connected) {
        _membership.UpdateIsolationAddresses(options);
        _membership.CreateIsolationPinger();
    }
    // The listeners come last and without a lock held, so they find the options already stored if
    // they ask for them.
    Notifications::Notification<Notifications::ClusterConfigChange>(
        new Notifications::ClusterConfigChange(Ref<Ostik::Any>(config.GetPtr()), options))
        .NotifyListeners(_membership.NotificationBus());
}

// Takes a full set or an incremental update, told apart by class. Either becomes one complete
// object to hold and store. Listeners get the update itself or the full set, and the protection
// changes are worked out from the names in the complete dictionary.
void ClusterObjectStore::SetVmMetadata(Ref<Brix::VirtualMachineMetadata> metadata,
                                       bool skipUnprotectingVMs) {
    if (!metadata) return;
    const bool isUpdate =
        dynamic_cast<Brix::VirtualMachineMetadataUpdate*>(metadata.GetPtr()) != nullptr;
    QUILLET_LOG(Log(), Level::Verbose,
                "SetVmMetadata version: %1 isUpdate: %2 skipUnprotectingVMs: %3",
                metadata->version, isUpdate, skipUnprotectingVMs);
    uint64_t ticket = 0;
    try {
        // A new outer object, so that taking out the protection list below leaves the caller's
        // object alone. For a full push the parts themselves are shared, not copied.
        Ref<Brix::VirtualMachineMetadata> merged(new Brix::VirtualMachineMetadata());
        if (isUpdate) {
            // Held while the current metadata is read. It is released before compressing, which
            // may take long. The version rule in UpdatePersistentObject decides later whether the
            // result is still newer than what is held.
            KvxMutex::Locker hold(_clusterLock.GetPtr());
            MergeVmMetadataUpdate(*_vmMetadata,
                                  static_cast<const Brix::VirtualMachineMetadataUpdate&>(*metadata),
                                  *merged);
        } else {
            merged->faultDomainId = metadata->faultDomainId;
            merged->version = metadata->version;
            merged->dictionary = metadata->dictionary;
            merged->compatMatrix = metadata->compatMatrix;
            merged->protectionList = metadata->protectionList;
        }
        // Stored and fetched metadata never carries the protection list.
        Ref<Brix::VmProtectionList> protection = merged->protectionList;
        // Taken out just for the serialization and put back right after it. The object held in
        // memory needs the list, because the next update is merged over it in
        // MergeVmMetadataUpdate.
        merged->protectionList = nullptr;
        Ref<QELData> data = Compressed(*merged);
        merged->protectionList = protection;
        if (!data) return;
        RefuseUncarried(ClusterPersistence::VmMetadata, merged->version, "stored form",
                        data->Length(), MaxFetchReplyData());
        if (!UpdatePersistentObject<Brix::VirtualMachineMetadata>(
                "vmmetadata", ClusterPersistence::VmMetadata, merged, data, true, _vmMetadata,
                _vmMetadataData, &ticket)) {
            QUILLET_LOG(Log(), Level::Error, "persisting vm metadata failed");
            // The ticket 0 says that nothing was queued. If the pushed version is the held one and
            // its last store failed, it is written again; a failure leaves as a fault through the
            // catch clause below. Otherwise the call returns quietly.
            AwaitPushedStore(ClusterPersistence::VmMetadata, metadata->version, 0, "vmmetadata",
                             HeldVmMetadata(*metadata));
            return;
        }
        // Published only after it was taken. The flag tells the sink whether it gets the whole
        // matrix or just the changes.
        PublishVmMetadata(isUpdate ? metadata : merged, !isUpdate);
        // The protection list's indices name VMs through the (merged)
        // dictionary; an update's deleted VMs are unprotected.
        std::map<int32_t, std::string> vmName;
        if (merged->dictionary && merged->dictionary->vms)
            for (const auto& element : merged->dictionary->vms->elements)
                if (auto* entry = dynamic_cast<Brix::DictionaryEntry*>(element.GetPtr()))
                    vmName[entry->index] = entry->name;
        // Read from what was pushed, not from the merged object: an update names only its new
        // protected VMs, and those already protected need no change.
        const Ref<Brix::VmProtectionList> list = metadata->protectionList;
        std::map<std::string, bool> changes;
        // With the dictionary naming index 3 "vmA" and a list of 3 and 9, this gives "vmA" as true
        // and an empty name as true for the unknown 9. The empty name is erased further down.
        if (list && list->vms)
            for (int32_t index : list->vms->elements) {
                auto found = vmName.find(index);
                changes[found == vmName.end() ? std::string() : found->second] = true;
            }
        // Runs after the protected VMs are entered, so a VM that is both listed and deleted ends
        // as false.
        if (isUpdate) {
            const auto& update = static_cast<const Brix::VirtualMachineMetadataUpdate&>(*metadata);
            if (update.deletedVms)
                for (const auto& element : update.deletedVms->elements)
                    if (auto* gone = dynamic_cast<Brix::DictionaryEntry*>(element.GetPtr()))
                        changes[gone->name] = false;
        }
        // A VM the dictionary does not name has no path to protect.
        changes.erase(std::string());
        // Tells the coordination whether the map is the complete set or a change to it. The wish
        // to skip unprotecting has a meaning for a full set alone, so an update passes false.
        _coordination.UpdateVmProtectionList(
            changes, static_cast<uint64_t>(metadata->version), !isUpdate,
            isUpdate ? false : skipUnprotectingVMs);
    } catch (const Quillet::InvalidArgumentException&) {
        // The clauses go from the particular to the general. Placed after the last one, this fault
        // and the next would be logged and swallowed, and the caller would take the push for
        // accepted.
        throw;  // the caller's fault: it reaches the SOAP caller
    } catch (const Ostik::RuntimeFault::Exception&) {
        throw;  // too large to carry, or the held copy could not be stored again
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Error, "SetVmMetadata serialize failed with %1", e.what());
        return;
    }
    // No held copy is needed: this line is reached only with a store queued, so the ticket is set.
    AwaitPushedStore(ClusterPersistence::VmMetadata, metadata->version, ticket, "vmmetadata",
                     nullptr);
}

// Gives null unless both version and fault domain match, so a push of an older version does not
// set off a store of something else.
Ref<QELData> ClusterObjectStore::HeldVmMetadata(const Brix::VirtualMachineMetadata& pushed) {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    if (_vmMetadata && _vmMetadata->version == pushed.version &&
        _vmMetadata->faultDomainId == pushed.faultDomainId)
        return _vmMetadataData;
    return nullptr;
}

namespace {

// One keyed array merged: the current elements by index, less the deleted
// indices, with the update's elements stored over them.
template <class T, class Describe>
Ref<Ostik::DataArray<T>> MergeArray(const Ref<Ostik::DataArray<T>>& current,
                                    const Ref<Ostik::DataArray<T>>& update,
                                    const Ref<Ostik::DataArray<Brix::DictionaryEntry>>& deleted,
                                    const char* typeName, Describe describe) {
    // An ordered map, so the result comes out by ascending index whatever the order of the input.
    // The items are shared with the inputs rather than copied. Any of the arrays may be null and
    // then adds or removes nothing.
    std::map<int32_t, Ref<T>> byIndex;
    if (current)
        for (const auto& element : current->elements)
            if (auto* item = dynamic_cast<T*>(element.GetPtr())) byIndex[item->index] = item;
    // Deletions go before the additions so that an index can be given away again in the same
    // update. With 1:a and 2:b held, 2 deleted and 2:c, 3:d sent, the result is 1:a, 2:c, 3:d. The
    // other way round the new entry 2 would be lost.
    if (deleted)
        for (const auto& element : deleted->elements)
            if (auto* gone = dynamic_cast<Brix::DictionaryEntry*>(element.GetPtr()))
                byIndex.erase(gone->index);
    if (update)
        for (const auto& element : update->elements) {
            auto* item = dynamic_cast<T*>(element.GetPtr());
            if (!item) continue;
            auto found = byIndex.find(item->index);
            if (found != byIndex.end())
                QUILLET_LOG(Log(), Level::Trivia, "Updating existing entry at %1 from '%2' to '%3'.",
                            item->index, describe(*found->second), describe(*item));
            else
                QUILLET_LOG(Log(), Level::Trivia, "Adding entry at %1 with value '%2'.",
                            item->index, describe(*item));
            byIndex[item->index] = item;
        }
    Ref<Ostik::DataArray<T>> out(Ostik::DataArray<T>::CreateEmpty());
    for (const auto& [index, item] : byIndex) out->elements.push_back(item);
    QUILLET_LOG(Log(), Level::Verbose, "Updated array of %1 now has size %2.", typeName,
                out->elements.size());
    return out;
}

std::string EntryName(const Brix::DictionaryEntry& entry) {
    return entry.name;
}

std::string MaskHex(const Brix::VmCompatibility& entry) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    // Read as unsigned, so the shift gives 0 to 15 and stays within the digits: the byte 0x3f
    // becomes "3f".
    for (unsigned char byte : entry.compatMask) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

}  // namespace

void ClusterObjectStore::MergeVmMetadataUpdate(const Brix::VirtualMachineMetadata& current,
                                               const Brix::VirtualMachineMetadataUpdate& update,
                                               Brix::VirtualMachineMetadata& merged) {
    // Version 0 is the empty object held before the first push or after a reset. An update laid
    // over it would pass for complete metadata while holding only the changes.
    if (current.version == 0)
        throw Quillet::InvalidArgumentException(
            "The first update of the VM metadata must be a full update.");
    // Fetches one array out of a part that may be missing. A null part reads as a null array,
    // which MergeArray accepts.
    auto part = [](const auto& holder, auto member) {
        return holder ? (*holder).*member : nullptr;
    };
    merged.dictionary = new Brix::HostVmDictionary();
    merged.dictionary->hosts =
        MergeArray(part(current.dictionary, &Brix::HostVmDictionary::hosts),
                   part(update.dictionary, &Brix::HostVmDictionary::hosts), update.deletedHosts,
                   "DictionaryEntry", EntryName);
    merged.dictionary->vms =
        MergeArray(part(current.dictionary, &Brix::HostVmDictionary::vms),
                   part(update.dictionary, &Brix::HostVmDictionary::vms), update.deletedVms,
                   "DictionaryEntry", EntryName);
    merged.compatMatrix = new Brix::VmCompatMatrix();
    // The compatibility entries are keyed by the index of their VM, so the deleted VMs are the
    // ones to strike out here too. Otherwise an entry would outlive its VM and apply to the next
    // one given that index.
    merged.compatMatrix->restartCompat =
        MergeArray(part(current.compatMatrix, &Brix::VmCompatMatrix::restartCompat),
                   part(update.compatMatrix, &Brix::VmCompatMatrix::restartCompat),
                   update.deletedVms, "VmCompatibility", MaskHex);
    merged.compatMatrix->travinCompat =
        MergeArray(part(current.compatMatrix, &Brix::VmCompatMatrix::travinCompat),
                   part(update.compatMatrix, &Brix::VmCompatMatrix::travinCompat),
                   update.deletedVms, "VmCompatibility", MaskHex);
    // A set, so a VM that is already protected and named again appears once. With 1 and 2
    // protected, 2 deleted and 3 added, the result is 1 and 3.
    std::set<int32_t> protectedVms;
    if (current.protectionList && current.protectionList->vms)
        protectedVms.insert(current.protectionList->vms->elements.begin(),
                            current.protectionList->vms->elements.end());
    if (update.deletedVms)
        for (const auto& element : update.deletedVms->elements)
            if (auto* gone = dynamic_cast<Brix::DictionaryEntry*>(element.GetPtr()))
                protectedVms.erase(gone->index);
    if (update.protectionList && update.protectionList->vms)
        protectedVms.insert(update.protectionList->vms->elements.begin(),
                            update.protectionList->vms->elements.end());
    merged.protectionList = new Brix::VmProtectionList();
    merged.protectionList->GetVms()->elements.assign(protectedVms.begin(), protectedVms.end());
    // Both come from the update, so the result counts as the update's version in the checks that
    // follow.
    merged.faultDomainId = update.faultDomainId;
    merged.version = update.version;
}

void ClusterObjectStore::PublishVmMetadata(const Ref<Brix::VirtualMachineMetadata>& metadata,
                                           bool full) {
    // Without a sink the metadata is still held and stored; it is just not passed on.
    if (_vmMetadataSink) _vmMetadataSink(metadata, full);
}

// Sets the flag and reads the options in one step. ApplyClusterConfig does the reverse under the
// same lock, so a configuration that arrives while the host agent connects is applied by one side
// or the other.
HovaOptions ClusterObjectStore::SetHostAgentConnected(bool connected) {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    _hostAgentConnected = connected;
    return _hovaOptions;
}

HovaOptions ClusterObjectStore::GetHovaOptions() {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    return _hovaOptions;
}

Ref<Brix::ConfigInfoEx> ClusterObjectStore::GetClusterConfig() {
    // Hands out the held object itself, not a copy. It must be treated as read-only, since the
    // bytes kept for peers are to match it.
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    return _clusterConfig;
}

Ref<Brix::VirtualMachineMetadata> ClusterObjectStore::GetVmMetadata() {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    return _vmMetadata;
}

Ref<Brix::KvStore> ClusterObjectStore::GetKvStore() {
    KvxMutex::Locker hold(_clusterLock.GetPtr());
    return _kvStore;
}

Ref<Brix::KvStore> ClusterObjectStore::HeldKvStoreLocked() {
    // Takes no lock itself: the caller must hold "clusterLock" and keep its own reference if it
    // uses the object after releasing it.
    return _kvStore;
}

// Goes through as a forced update, so it is not turned away for an unset fault domain of this
// host. The version must still be higher than the held one, and its domain must match the host
// list's. A caller must not hold "clusterLock".
bool ClusterObjectStore::StoreKvStore(const Ref<Brix::KvStore>& store, const Ref<QELData>& data) {
    return UpdatePersistentObject<Brix::KvStore>(_settings.kvStoreFileName,
                                                 ClusterPersistence::KvStore, store, data, true,
                                                 _kvStore, _kvStoreData);
}

void ClusterObjectStore::DumpPersistence(Quillet::Writer* writer, const std::string& prefix) {
    // The fetches are copied under "clusterLock" and written out without it, so a slow writer does
    // not hold up the cluster.
    std::vector<ClusterPersistence::FetchState> fetches;
    {
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        for (uint32_t type = 0; type < ClusterPersistence::kNumTypes; ++type)
            if (_pendingFetch[type].version != 0)
                fetches.push_back({type, _pendingFetch[type].version,
                                   _pendingFetch[type].startUs, _pendingFetch[type].address,
                                   true});
    }
    _persistence->DumpState(writer, prefix, fetches, _membership.NowUs());
}

}  // namespace Brix::Cluster

namespace Brix::Cluster {

// Has to follow LoadPersistedObjects. Nothing is stored again here: the objects are already held,
// and this brings options, listeners, sink and index in line with them.
void ClusterObjectStore::ApplyLoadedObjects() {
    ApplyClusterConfig(GetClusterConfig());
    // The membership queue dropped a push asked for before it started.
    bool connected = false;
    {
        // The host agent may have connected before the membership queue was running. Its
        // thumbprints are then pushed now, ahead of the first membership notice in the same queue.
        KvxMutex::Locker hold(_clusterLock.GetPtr());
        connected = _hostAgentConnected;
    }
    if (connected) QueuePushAllThumbprints();
    HostListRef hosts = GetHostList();
    Ref<Notifications::Bus> bus(&_membership.NotificationBus());
    // Sent through the queue rather than directly, so that this first notice cannot overtake or
    // cross those of host lists taken afterwards.
    _membershipQueue->Enqueue([hosts, bus] {
        Notifications::Notification<Notifications::ClusterMembershipChange>(
            new Notifications::ClusterMembershipChange(hosts))
            .NotifyListeners(*bus);
    });
    if (Ref<Brix::VirtualMachineMetadata> metadata = GetVmMetadata())
        PublishVmMetadata(metadata, true);
    if (Ref<Brix::KvStore> store = GetKvStore()) {
        // The index is brought up to date before the listeners hear of the store, so a lookup made
        // from a listener finds the loaded keys.
        _keyValues.UpdateFastLookup(*store);
        Notifications::Notification<Notifications::KvStoreChange>(
            new Notifications::KvStoreChange(store))
            .NotifyListeners(_membership.NotificationBus());
    }
}

// ---------------------------------------------------------------- host list

namespace {

// A list's thumbprints, left-out hosts included; a list built by hand may
// name them only on its hosts.
std::unordered_set<std::string> Thumbprints(const ClusterHostList* list) {
    std::unordered_set<std::string> out;
    // A null list stands for no earlier list, and its empty set means that nothing is to be taken
    // back.
    if (!list) return out;
    out.insert(list->thumbprints.begin(), list->thumbprints.end());
    for (const ClusterHostEntry& host : list->hosts) out.insert(host.sslThumbprint);
    // A host without a thumbprint adds an empty text above, which must not be installed as if it
    // named a certificate.
    out.erase(std::string());
    return out;
}

}  // namespace

void ClusterObjectStore::PushSslThumbprints(const ClusterHostList& newList,
                                            const ClusterHostList* oldList) {
    const std::unordered_set<std::string> add = Thumbprints(&newList);
    const std::unordered_set<std::string> old = Thumbprints(oldList);
    // With a, b in the old list and b, c in the new one, "add" is b and c and "remove" is a. The
    // unchanged b is sent again on purpose: an earlier push may have failed, and the host agent
    // may have started anew.
    std::unordered_set<std::string> remove;
    for (const std::string& thumbprint : old)
        if (!add.count(thumbprint)) remove.insert(thumbprint);
    QUILLET_LOG(Log(), Level::Verbose,
                "%1 thumbprints are to be added, %2 thumbprints are to be removed, number "
                "thumbprints changes from %3 to %4",
                add.size(), remove.size(), old.size(), add.size());
    if (!_thumbprintSink) return;
    try {
        _thumbprintSink(add, remove);
    } catch (const Quillet::Exception& e) {
        // Kept from the caller because the push runs as a queued step. In UpdateMembershipListInt
        // the membership notice follows it and has to go out even when the host agent cannot be
        // reached.
        QUILLET_LOG(Log(), Level::Error,
                    "Failed to push SSL thumbprints to lumd,(%1), we will retry when connected "
                    "to lumd again",
                    e.what());
    }
}

void ClusterObjectStore::QueuePushAllThumbprints() {
    ClusterObjectStore* self = this;
    Ref<Quillet::Object> keep(&_self);
    _membershipQueue->Enqueue([self, keep] {
        // Reads the list when the step runs, not when it is queued, so a list taken in between is
        // the one pushed. Passing no old list means nothing is removed.
        if (HostListRef list = self->GetHostList()) self->PushSslThumbprints(*list, nullptr);
    });
}

void ClusterObjectStore::SetHostId(const std::string& hostId) {
    {
        KvxMutex::Locker hold(_hostlistLock.GetPtr());
        _hostId = hostId;
    }
    // After the lock is released, as the election calls back into the manager while holding its
    // own lock.
    PublishHostId(hostId);
}

void ClusterObjectStore::PublishHostId(const std::string& hostId) {
    // Either receiver may be missing, the event manager as well as the election, and is then left
    // out. The id itself is already held and can be read later.
    if (EventManager* events = _peers.Events()) events->SetHostId(hostId);
    if (GetElection()) GetElection()->SetHostId(hostId);
}

void ClusterObjectStore::GetHostId(std::string& out) {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    out = _hostId;
}

std::string ClusterObjectStore::GetFaultDomainId() {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    return _hostList->faultDomainId;
}

HostListRef ClusterObjectStore::GetHostList() {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    return _hostList;
}

int64_t ClusterObjectStore::GetHostListVersion() {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    return _hostList->version;
}

int64_t ClusterObjectStore::GetClusterConfigVersion() {
    return GetPersistedVersion(ClusterPersistence::ClusterConfig);
}

int64_t ClusterObjectStore::GetVmMetadataVersion() {
    return GetPersistedVersion(ClusterPersistence::VmMetadata);
}

void ClusterObjectStore::GetHostIndex(std::unordered_map<std::string, ClusterHostEntry>& out) {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    // Cleared first, so hosts from an earlier call do not linger in the caller's map. The entries
    // are copies and outlive the list.
    out.clear();
    for (const ClusterHostEntry& host : _hostList->hosts) out[host.hostId] = host;
}

bool ClusterObjectStore::GetHostInfo(const std::string& hostId, ClusterHostEntry& out) {
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    const ClusterHostEntry* host = _hostList->Find(hostId);
    if (!host) return false;
    // Copied while the lock is held, because the entry found belongs to the snapshot, which may be
    // replaced right afterwards. On false "out" is left untouched.
    out = *host;
    return true;
}

void ClusterObjectStore::GetLocalZuknics(std::vector<std::string>& out) {
    // Emptied before any return, so a host that is missing from the list or has no zuknics gives
    // an empty result and not the NICs of an earlier call.
    out.clear();
    KvxMutex::Locker hold(_hostlistLock.GetPtr());
    if (!_hostList || _hostList->hosts.empty()) {
        QUILLET_LOG(Log(), Level::Warning, "Host list is empty");
        return;
    }
    const ClusterHostEntry* self = _hostList->Find(_hostId);
    if (!self || self->zukNics.empty()) {
        QUILLET_LOG(Log(), Level::Warning, "No zuknic found for localhost");
        return;
    }
    for (const std::string& nic : self->zukNics) {
        QUILLET_LOG(Log(), Level::Verbose, "Including zuknic %1 for localhost %2", nic, _hostId);
        out.push_back(nic);
    }
}

void ClusterObjectStore::AddHandlers(ClusterDispatch& dispatch) {
    constexpr const char* kOwner = "ClusterStore";
    // Requests and replies are registered by every host, since any member may both serve an object
    // and ask for one.
    dispatch.Add(QEL_FETCH_PERSISTENT_DATA_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnFetch(c, m); });
    dispatch.Add(QEL_FETCH_PERSISTENT_DATA_REPLY, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnFetchReply(c, m); });
}

// Serves OnFetchReply as the test for an unasked list. Text that does not parse or is no host list
// gives false, so it falls back to the normal membership check there and is not applied on this
// path.
bool ClusterObjectStore::LeavesThisHostOut(const std::string& bytes) {
    std::string own;
    GetHostId(own);
    try {
        Ref<Brix::HostList> list = Deserialize<Brix::HostList>(bytes);
        if (!list) return false;
        // A list without any hosts leaves this one out too.
        if (!list->host) return true;
        for (const auto& element : list->host->elements) {
            auto* info = dynamic_cast<Brix::HostInfo*>(element.GetPtr());
            if (info && info->hostId == own) return false;
        }
        return true;
    } catch (const Quillet::Exception&) {
        return false;
    }
}

bool ClusterObjectStore::PeerInHostList(MsgConnection* connection) {
    // Without TLS there is no certificate to compare, so the answer is no, and FromMember then
    // admits just the master and the slaves for requests.
    if (!_membership.UsesTls()) return false;
    Ref<Quillet::System::SSLBindingInfo> info;
    connection->GetPeerBindingInfo(info);
    // A peer that showed no certificate has no binding info and does not count as listed. The list
    // is read afresh on each call, so a host that was removed loses its standing with the next
    // message.
    return info && GetHostList()->HasThumbprint(info->GetThumbprint());
}

}  // namespace Brix::Cluster
