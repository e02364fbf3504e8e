#pragma once
// The protected-list file of a datastore ("protectedlist" in the agent's
// directory): the VMs protected on it with what a failover needs of each,
// and the version of the management server's list last applied. Holding
// the file open with the lock flag is holding the datastore's lock.
//
// The file is 1024-byte blocks: a header (magic, format version, list
// version, checksum, record count), then one record per slot. Integers are
// little-endian; checksums are 32-bit wrapping sums of the words of the
// range with its own checksum field zero. Counts and offsets read from the
// file are checked in 64 bits before anything is allocated or sought.
//
// Threads: the file steps run on the owner's datastore I/O queues, one per
// datastore at a time; the caller serialises use of a list.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/cluster/datastores/ClusterFileIO.h"
#include "brix/qel/cluster/datastores/HBDatastore.h"
#include "brix/qel/cluster/store/ClusterPersistence.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Notifications {
class Bus;
class HostStateChange;
}
namespace Quillet {
class Writer;
}

namespace Brix::Cluster {

// A build-time feature switch of the support library.
bool ProtectionSwitch(const char* name);

class ClusterDatastore : public IOError, public Quillet::ObjectImpl {
  public:
    static constexpr uint32_t kMagic = 0xBAFD1949;
    static constexpr uint32_t kFormatVersion = 30;
    static constexpr uint32_t kBlockSize = 1024;
    // An entry is the type-20 record (QelMsgs.h), after 16 bytes of its own.
    static constexpr uint32_t kEntrySize = kProtectedRecordLength;
    static constexpr uint32_t kRecordSize = 16 + kEntrySize;
    static constexpr uint32_t kMaxPathLength = kPathFieldLength;
    static constexpr uint32_t kMaxIdLength = kIdFieldLength;
    static constexpr int32_t kAcquireFlags = ClusterFileIO::kLockFlag | 02;  // O_RDWR
    static constexpr const char* kFileName = "protectedlist";

    // What a failover needs of a protected VM, with the list version that
    // protected it.
    struct ProtectionAttributes {
        uint64_t version = 0;
        std::optional<int64_t> memReservation, cpuReservation, staticMemOverhead;
        std::optional<std::string> vmFdId, stmVMFailoverPreferredHostId;
        std::optional<int64_t> stmStartTimeUSecs;
        std::optional<int32_t> agentVmType;
        int8_t pmemFailoverEnabled = -1;
    };
    struct VmProtectionState : public Quillet::ObjectImpl, public ProtectionAttributes {
        bool isProtected = true;
        uint64_t generation = 0;
    };

    struct ProtectionCompletion;
    struct ProtectedListInfo : public Quillet::ObjectImpl {
        std::string path;
        Quillet::Ref<ClusterFileIO::File> file;
        bool verified = false;
        int32_t ioCount = 0, remoteIOCount = 0;
        uint64_t lastIOStart = 0;
        std::vector<Quillet::Ref<VmProtectionState>> slots;
        std::unordered_map<std::string, uint32_t> pathToIndex;
        uint64_t generation = 0;
        uint64_t version = 0;
        // numRecords of the header on disk.
        uint32_t headerRecords = 0;
        bool releasing = false;
        // Filled only while tracking; the master's check hands them over.
        std::set<std::string> protectedChangeSet, unprotectedChangeSet, pendingProtectSet,
            pendingUnprotectSet;
        bool trackingProtectionChanges = false;
        // The round sent to a proxy slave and not yet answered.
        std::vector<Quillet::Ref<ProtectionCompletion>> remoteUpdates;
    };

    // The management server's protected list of one datastore: every
    // protected VM (full) or a delta; path -> protect.
    struct QvpProtectList : public Quillet::ObjectImpl {
        uint64_t version = 0;
        bool fullUpdate = false;
        std::unordered_map<std::string, bool> entries;
    };
    // An attribute update: not given (nullopt), given as unset (an empty
    // inner value) or given with a value.
    template <class T>
    using Update = std::optional<std::optional<T>>;
    struct VmAttributes {
        Update<int64_t> memReservation, cpuReservation, staticMemOverhead, stmStartTimeUSecs;
        Update<std::string> vmFdId, stmVMFailoverPreferredHostId;
        Update<int32_t> agentVmType;
        int8_t pmemFailoverEnabled = -1;  // -1 not given
    };
    enum ChangeFlags : uint32_t {
        PROTECTED = 1,
        UNPROTECTED = 2,
        VERIFY = 4,
        FROM_LIST = 8,  // asked by the management server's list
        DRALO_RETRY = 16,
    };
    // A protection change not yet written.
    struct VmProtectionChange : public Quillet::ObjectImpl {
        std::string path;
        uint64_t version = 0;
        uint32_t flags = 0;
        VmAttributes updates;
    };
    // One written change awaiting its commit (or, sent to a proxy, its
    // reply); state is null for a removal, slot all ones when nothing was
    // written.
    struct ProtectionCompletion : public Quillet::ObjectImpl {
        Quillet::Ref<VmProtectionChange> change;
        Quillet::Ref<VmProtectionState> state;
        uint32_t slot = UINT32_MAX;
        bool attributesChanged = false;
    };

    // A VM's protection record on distributed storage, kept as VM metadata
    // under the key "[]" + configuration path: blank-separated words, the
    // cluster's fault-domain id among them, since clusters share the storage.
    struct DraloVmProtectionRec : public ProtectionAttributes {
        static constexpr uint64_t kFormat = 1;
        uint64_t format = kFormat;
        std::string faultDomainId;

        static DraloVmProtectionRec From(const VmProtectionState& state, std::string faultDomainId);
        static DraloVmProtectionRec From(const VmProtectionChange& change,
                                         std::string faultDomainId);
        Quillet::Ref<VmProtectionState> ToState() const;
        std::string ToText() const;
        // headerOnly reads the format and the fault-domain id alone.
        bool Parse(const std::string& text, bool headerOnly);
    };
    // One VM's metadata as the host returns it, and what is sent back.
    struct MetadataEntry {
        std::string key;
        std::optional<std::string> value;
        std::string faultType;  // empty without a fault
        std::string fault;
    };
    struct MetadataInput {
        bool remove = false;
        std::string key;
        std::optional<std::string> value;
    };
    enum MetadataCall : int { MetadataOk = 0, MetadataNoDatastore = 1, MetadataFailed = 2 };
    static constexpr const char* kTimedoutFault = "zund.fault.Timedout";
    static constexpr const char* kNotFoundFault = "zund.fault.NotFound";
    static std::string MetadataKey(const std::string& vmPath) { return "[]" + vmPath; }

    enum QELAcquireStatus : uint32_t {
        AcquireOk = 0,
        AcquireDirFailed = 1,
        AcquireNotSlave = 2,
        AcquireBusy = 3,
        AcquireCreateFailed = 4,
        AcquireOpenFailed = 5,
        AcquireReadFailed = 6,
        AcquireReleased = 7,
        AcquireNoProtectedList = 8,
    };
    using LockState = ClusterManager::LockState;
    using enum ClusterManager::LockState;

    // ReadProtectedList's status: 0 read, 1 invalid, 2 other format
    // version, 3 read failed.
    enum ReadStatus : int { ReadOk = 0, ReadInvalid = 1, ReadBadVersion = 2, ReadFailed = 3 };

    // draloDsType: the distributed-storage kind of a type-4 datastore as the
    // inventory knows it (DraloUnknown until it does, always on a host that
    // is not ZEZ-capable).
    enum DraloDsType : uint32_t { DraloUnknown = 0, DraloInvalid = 1, DraloLocal = 2, DraloRemote = 3 };
    ClusterDatastore(HBDatastore::Owner& owner, std::string path, uint32_t dsType,
                     int64_t lockVerifyUs, uint32_t draloDsType = DraloUnknown);

    // False: the caller makes the second attempt at once.
    bool AcquireLocal(bool secondAttempt, bool onlyIfProtectedList, QELAcquireStatus& result);
    static int32_t CreateProtectedListFile(Brix::AgentFileSystem& files, const std::string& path);
    static void ReadProtectedList(ProtectedListInfo& list, int& status, int32_t& error);
    int32_t WriteProtectedListEntry(const std::string& vmPath, const VmProtectionState& state,
                                    uint32_t slot);
    static int32_t ClearProtectedListEntry(ClusterFileIO::File& file, uint32_t slot);
    static int32_t WriteProtectedListHeader(ClusterFileIO::File& file, uint64_t listVersion,
                                            uint32_t numRecords);
    // Rewrites the header when the version or the number of slots changed.
    int32_t UpdateProtectedListVersion(uint64_t newVersion);
    static uint32_t GetSlotIndex(ProtectedListInfo& list, const std::string& vmPath);
    // Grows, or shrinks only over trailing empty slots.
    static void ResizeSlots(ProtectedListInfo& list, size_t count);
    void CheckIfLocked(ClusterManager::LockCallback callback);
    static void AddProtectedListEntry(ProtectedListInfo& list, uint32_t slot,
                                      const uint8_t* entry);

    // The 856-byte entry of a state and a path; false when a string does not
    // fit its field.
    static bool EncodeEntry(const std::string& vmPath, const VmProtectionState& state,
                            uint8_t* entry);
    static uint32_t Checksum(const uint8_t* bytes, size_t length, size_t checksumAt);

    // ---- hosts that mount the datastore, and reading other hosts'
    // heartbeats on it (the master's proof that a slave it cannot reach
    // over the network is still alive).
    struct RemoteMountHost : public Quillet::ObjectImpl {
        Quillet::Ref<ClusterSlave> slave;  // null for the local host
        uint64_t ioFailTime = 0;
        int32_t ioErr = 0;
        bool hbCheckInProgress = false;
        // The slaves whose heartbeats the outstanding read asked for.
        std::vector<Quillet::Ref<ClusterSlave>> hbCheckSlaves;
        bool isAccessible = false;
    };
    struct HeartbeatSlave : public Quillet::ObjectImpl {
        Quillet::Ref<ClusterSlave> slave;
        std::set<std::string> macs;
        uint64_t lastValue = 0;
        uint64_t powerOnListModTime = 0;
        int64_t lastPowerOnListCheck = 0;
    };
    struct HbCheckSettings {
        int64_t checkIntervalUs = 10'000'000;
        int64_t forceCheckSlaveConnectUs = 60'000'000;
        int64_t ioRetryUs = 60'000'000;
        int64_t powerOnListCheckIntervalUs = 15'000'000;
        int64_t errorTimeoutUs = 600'000'000;
        static HbCheckSettings Read(Brix::AgentSettings& from);
    };
    // What the checks need of the cluster manager beyond the heartbeat's.
    class HbCheckOwner {
      public:
        virtual ~HbCheckOwner() = default;
        virtual std::string LocalHostId() = 0;
        // The clock of the slave records' liveness.
        virtual int64_t LivenessNowUs() = 0;
        // A partitioned slave's power-on list was read.
        virtual void PowerOnListRead(const Quillet::Ref<ClusterSlave>& slave,
                                     const PowerOnListRecord& record) = 0;
        // The master's view of the lock changed: a LockState, or 0 when
        // the datastore has no protected list to hold. A release (3) names
        // the VMs that were protected and those with a protection pending.
        virtual void DatastoreLockState(const std::string&, uint32_t,
                                        const std::set<std::string>& = {},
                                        const std::set<std::string>& = {}) {}
        // The inventory's protection attributes of a VM; false for a VM it
        // does not know. Every attribute comes back given.
        virtual bool GetVmAttributes(const std::string&, VmAttributes&) { return false; }
        // A release of the datastore not yet reported to the inventory.
        virtual bool IsLockReleasePending(const std::string&) { return false; }
        virtual void DatastoreUnlockedLocally(const std::string&) {}
        // Proves the lock is still held; the file-system utilities by default.
        virtual int32_t VerifyFileLock(ClusterFileIO::File& file);
        // What a power-off file carries: the cluster's fault-domain id.
        virtual std::string FaultDomainId() { return std::string(); }
        // The bus the datastore's own notifications go out on; the process
        // bus by default.
        virtual Notifications::Bus& NotificationBus();
        // The host's VM metadata of a distributed-storage datastore, and
        // its update; MetadataFailed gives the failure's text.
        virtual int RetrieveAllMetadata(const std::string&, std::vector<MetadataEntry>&,
                                        std::string& error) {
            error = "no metadata manager";
            return MetadataFailed;
        }
        virtual int UpdateMetadata(const std::string&, const std::vector<MetadataInput>&,
                                   std::vector<MetadataEntry>&, std::string& error) {
            error = "no metadata manager";
            return MetadataFailed;
        }
        // Whether this host can mount another cluster's distributed storage.
        virtual bool IsZezSupported() { return false; }
        // The inventory's distributed-storage kind of a datastore (0 when it
        // cannot tell yet), and a kind learnt, back to its record.
        virtual uint32_t GetDraloDsTypeOfDatastore(const std::string&, uint32_t) { return 0; }
        virtual void SetDatastoreDraloType(const std::string&, uint32_t) {}
        // Background work that is not datastore I/O, named after name (a
        // literal); on the process pool by default.
        virtual void ScheduleWorkItem(const char* name, std::function<void()> item);
        // The host list's name of a host; empty for one it does not name.
        virtual std::string HostName(const std::string&) { return std::string(); }
    };
    void SetHbCheck(HbCheckOwner* owner, const HbCheckSettings& settings);

    // ---- the datastore lock: acquired, verified and released by the
    // periodic checks, with every file step on the datastore I/O queues.
    struct LockSettings {
        int64_t draloMetadataRetryUs = 10'000'000;
        int64_t acquireRetryUs = 30'000'000;
        int64_t lockIOTimeoutUs = 10'000'000;
        int64_t draloLockIOTimeoutUs = 40'000'000;
        int64_t ioRetryUs = 60'000'000;
        static LockSettings Read(Brix::AgentSettings& from);
    };
    void SetLockSettings(const LockSettings& settings);
    // The master's check: acquires an unlocked datastore when due, verifies
    // a locked one, writes its pending protection changes, releases one
    // whose I/O hangs or holds nothing. The four sets receive what change
    // tracking gathered since the last check.
    struct TrackedChanges {
        std::set<std::string> pendingProtect, pendingUnprotect, protectedChanges,
            unprotectedChanges;
    };
    void CheckMasterDatastore(TrackedChanges& out);
    void CheckMasterDatastore() {
        TrackedChanges ignored;
        CheckMasterDatastore(ignored);
    }
    // Every other host's check of a lock it holds.
    void CheckNonMasterDatastore();
    // Caller holds the datastore lock.
    void ReleaseDatastoreLocked(bool notifyPeer);
    bool Acquiring();
    bool Locked();

    // ---- the lock held through a slave (on the master) or for the master
    // (on a slave). Every message is acted on only from the connection the
    // lock is shared with.
    // Slave: 0 started, 3 refused (already acquiring or locked).
    uint32_t BeginRemoteAcquire(uint32_t instanceId, bool onlyIfProtectedList, bool ioError,
                                const Quillet::Ref<MsgConnection>& master);
    // Master, a type-20 reply: 1 when ignored, else its status.
    uint32_t SlaveDatastoreAcquireComplete(MsgConnection* connection,
                                           const AcquireDatastoreReply& reply);
    // A type 18 from either side.
    void DatastoreReleased(MsgConnection* connection, uint32_t instanceId);
    // Master, a type 23 from its proxy.
    void ProcessLostLock(MsgConnection* connection, int32_t error);
    // A slave whose master went releases what it held for it.
    void MasterGone(MsgConnection* connection);
    bool ProxiedThrough(const std::string& hostId);
    // ---- protection: the management server's lists, attribute changes and
    // the verification against the inventory become pending changes, written
    // in batches by ProcessPendingChanges (locally or through the proxy).
    void NewQvpProtectList(const Quillet::Ref<QvpProtectList>& list, bool skipUnprotectingVMs);
    // A delta over a stored list: protections added, unprotections removed,
    // the delta's version taken.
    static void MergeProtectList(QvpProtectList& stored, const QvpProtectList& changes);
    // The stored list, handed over when the cluster manager drops the record.
    Quillet::Ref<QvpProtectList> TakeLastQvpProtectList();
    void QueueAttributeChange(const std::string& vmPath, const VmAttributes& updates);
    // A protected VM as the list holds it, for the inventory's view.
    struct ProtectedVm {
        std::string path;
        ProtectionAttributes attributes;
    };
    // Turns change tracking on and gives the protected VMs (in path order,
    // the switched-off attributes left unset) and the pending changes'
    // paths; false when the datastore is not locked.
    bool StartTrackingProtectedVms(std::vector<ProtectedVm>& protectedVms,
                                   std::set<std::string>& toProtect,
                                   std::set<std::string>& toUnprotect);
    size_t PendingChangeCount();
    // The protected VMs that carry a preferred failover host, by their
    // suspend-to-memory start time (unset for none).
    void GetStmVmsByStartTime(std::map<std::optional<int64_t>, std::set<std::string>>& out);
    // Whether every VM is protected here with the given start time (unset
    // matches unset) and, when one is given, the preferred host.
    bool VerifyStmAttributes(const std::set<std::string>& vmPaths,
                             const std::optional<int64_t>& stmStartTimeUSecs,
                             const std::optional<std::string>& stmVMFailoverPreferredHostId);
    void ProcessPendingChanges();
    // Master, a type-22 reply: only from the proxy; false when ignored.
    bool ProcessProtectionChangeReply(MsgConnection* connection,
                                      const ProtectionChangeReply& reply);
    // Slave, a type 21: only from the master it holds the lock for; the
    // work item answers.
    bool BeginRemoteProtectionChange(MsgConnection* connection,
                                     const ProtectionChangeRequest& request);

    // ---- protection on distributed storage: acquiring reads every record
    // of the datastore, changes go out in one metadata update per batch, and
    // the records are read again when the storage's membership or a host's
    // state changes.
    // 0 read, 1 failed.
    void ReadProtectedListFromDralo(ProtectedListInfo& list, int& status);
    bool ReadDraloProtectionList();
    void AcquireDralo();
    void ApplyChangesToDralo(const std::vector<Quillet::Ref<VmProtectionChange>>& batch);
    void CleanupOtherFaultDomains();
    // The inventory's host changes (on the notification thread).
    void Handle(const std::vector<const Brix::Notifications::HostStateChange*>& batch);
    // A re-read is due (a membership change); clears the VMs whose
    // metadata could not be reached.
    void RecheckProtection(bool clearInaccessible);
    bool RecheckProtectionDue();

    // ---- power-off files: left in a VM's directory before an isolated host
    // powers it off, so that a failover restarts it. Creations and removals
    // run in one work item per datastore; a check is a work item of its own.
    using PowerOffFileOpStatus = ClusterManager::PowerOffFileOpStatus;
    using enum ClusterManager::PowerOffFileOpStatus;
    using PowerOffCallback = ClusterManager::PowerOffCallback;
    static constexpr const char* kPowerOffFileName = ".NimbaraHA-poweroff";
    static constexpr uint32_t kMaxPowerOffFileBytes = 512;
    // The file beside a VM's configuration; EINVAL for a path that leaves
    // the datastore once normalised or has no directory.
    // The normalised path; false when it is relative or leaves the datastore.
    static bool InsideDatastore(const std::string& datastore, const std::string& path,
                                std::string& out);
    static int32_t PowerOffFilePath(const std::string& datastore, const std::string& vmPath,
                                    std::string& out);
    void SetPowerOffCreateTimeout(int64_t timeoutUs);
    // False when a creation for that VM is already pending. A removal of
    // the VM's file asked before it is dropped: the newer file stands.
    bool AddPowerOffFile(const std::string& vmPath, PowerOffCallback callback);
    // 0 cancelled, 1 unknown, 2 already in progress.
    uint32_t CancelPowerOffFileCreation(const std::string& vmPath);
    void CheckIfPowerOffFileExists(const std::string& vmPath, PowerOffCallback callback);
    void RemovePowerOffFile(const std::string& vmPath);
    // Removes a file that a former process may have left, unless this
    // process has asked for the VM's file itself and not removed it since:
    // that file is its own response's, read by the failover that follows.
    void RemoveLeftPowerOffFile(const std::string& vmPath);

    static ProtectedRecord ToRecord(const std::string& vmPath, const VmProtectionState& state);
    static Quillet::Ref<VmProtectionState> FromRecord(const ProtectedRecord& record,
                                                      uint64_t version);

    void AddMountHost(const Quillet::Ref<ClusterSlave>& slave, bool accessible);
    bool RemoveMountHost(const Quillet::Ref<ClusterSlave>& slave);
    // Keeps only the local host and releases what is held.
    void ResetMountHosts();
    // The role this datastore served ends: what is held or being acquired
    // is let go (the peer of a remote lock told), the remote mount hosts
    // and the watched slaves are forgotten.
    void Shutdown();
    void LocalMountChange(bool mounted, bool accessible);
    // The inventory's state change of a type-4 datastore on a ZEZ-capable
    // host: a local one (kind 2) is read again.
    void DraloStateChange();
    // A host's access changed; an empty id is this host.
    void AccessibilityChange(const std::string& hostId, bool accessible);
    bool MountedLocally();
    // Mounted here and reachable from here: this host may heartbeat on it.
    bool UsableLocally();
    uint32_t GetMountHostCount();

    // The number of watched slaves; 0 on distributed storage.
    uint32_t AddHeartbeatSlave(const Quillet::Ref<ClusterSlave>& slave, int64_t nowUs);
    uint32_t RemoveHeartbeatSlave(const Quillet::Ref<ClusterSlave>& slave);
    void ClearHeartbeatSlaves();
    // At most once per check interval: reads locally or asks a slave.
    void CheckSlaveHeartbeats(int64_t nowUs);
    // On the slave, for its master: the reply's ok flag, error and text.
    struct HbReadReply {
        bool ok = false;
        int32_t error = 0;
        std::string text;
    };
    HbReadReply ProcessReadHeartbeatRequest(const ReadHeartbeatRequest& request);
    void ProcessReadHeartbeatReply(const std::string& hostId, bool ok, int32_t error,
                                   const ReadHeartbeatResult& result);
    // Reads a host's power-on list unless its modification time is known:
    // 0 read, 1 unchanged, 2 absent or locked.
    int ReadPowerOnList(const std::string& dirPath, const std::string& hostId,
                        uint64_t knownModTime, PowerOnListRecord& out, int32_t& error);
    // A usable distributed-storage datastore: type 4, and on a ZEZ-capable
    // host of the cluster's own storage (kind 2). A kind not yet known is
    // looked up once in the background, and counts as not usable meanwhile.
    bool IsDraloDatastore();
    // The same without the log lines and the look-up.
    bool IsDistributedStorage() const;
    // Type 4 mounted from another cluster, on a ZEZ-capable host: neither
    // distributed storage above nor heartbeat-checked.
    bool IsRemoteDralo() const;
    uint32_t DsType() const { return _dsType; }
    uint32_t GetDraloDsType() const { return _draloDsType; }
    // The agent directory on the datastore, made when create is set; an
    // errno value on failure.
    int32_t GetAgentDir(bool create, std::string& out);
    // The datastore notification generation of the last addition; the
    // manager's main loop alone reads and writes it.
    uint64_t Generation() const { return _generation; }
    void SetGeneration(uint64_t generation) { _generation = generation; }
    const std::string& Path() const { return _path; }
    void SetDevicePath(std::string devicePath) { _devicePath = std::move(devicePath); }

    // The datastore's section of the state dump; brief leaves out what is
    // unset and the per-host and per-VM lines.
    void Dump(Quillet::Writer& writer, const std::string& prefix, bool brief);

    Quillet::Ref<ProtectedListInfo> GetProtectedList() { return _list; }
    // Closes and forgets the list (the lock goes with it).
    void Release();
    bool ReleaseRequested() const { return _releaseRequested; }
    bool NoProtectedList() const { return _noProtectedList; }
    int64_t NextLockCheckTime() const { return _nextLockCheckTime; }

  private:
    ~ClusterDatastore() override = default;
    using ValueMap = std::map<std::string, uint64_t>;
    Quillet::Ref<RemoteMountHost> FindMountHost(bool forHeartbeatCheck);
    void RecordIOResult(int32_t error, RemoteMountHost& host, const std::string& hostId);
    // The values a heartbeat read compares with, and the slaves it reads.
    ValueMap ReadMap(std::vector<Quillet::Ref<ClusterSlave>>& slaves);
    int32_t ReadHeartbeats(const std::string& dirPath, const ValueMap& readMap, ValueMap& changed);
    void UpdateLiveness(const ValueMap& changed,
                        const std::vector<Quillet::Ref<ClusterSlave>>& read);
    std::vector<Quillet::Ref<HeartbeatSlave>> PartitionedSlavesDue();
    std::vector<std::string> HeartbeatMacs(ClusterSlave& slave, bool& fromUuid);
    void DropMacsLocked(const HeartbeatSlave& entry);
    void SendReadHeartbeat(RemoteMountHost& host);
    void LocalHeartbeatCheck();
    void PostPowerOnList(const PowerOnListRecord& record, bool checkInstance);
    void Acquire();
    void DoAcquire();
    void VerifyLock();
    void CheckIOTimeout();
    void IOComplete();
    void ScheduleListIO(void (ClusterDatastore::*step)());
    struct CreatePowerOffFileOp : public Quillet::ObjectImpl {
        std::string vmPath;
        int64_t startTime = 0;
        bool inProgress = false;
        // A removal asked before it was dropped for it; a cancel, a failure
        // or a time-out asks again.
        bool removalDropped = false;
        std::atomic<bool> reported{false};
        PowerOffCallback callback;
        // The answer is given at most once, by whoever claims it first. A
        // failure or a time-out claims it under the datastore lock, with
        // what it undoes: a creation that timed out may still complete, and
        // then answers nothing.
        bool Claim();
        void Answer(PowerOffFileOpStatus status);
        // Claim, then Answer.
        void Report(PowerOffFileOpStatus status);
    };
    void SchedulePowerOffFileThread();
    // Caller holds the datastore lock.
    void QueuePowerOffFileRemovalLocked(const std::string& vmPath);
    // A creation that leaves no file of this process's response (cancelled,
    // failed or timed out, when the response terminates the VM instead):
    // the VM's mark goes and a removal it dropped is asked again.
    void ForgetPowerOffFileCreationLocked(const CreatePowerOffFileOp& op);
    // A failure's or a time-out's: every pending creation leaves the lists,
    // and those not answered yet are claimed, forgotten as above, and
    // handed back for their answer.
    std::deque<Quillet::Ref<CreatePowerOffFileOp>> TakeUnansweredCreationsLocked();
    void CheckPowerOffFileTimeout();
    void PowerOffWork();
    void CreatePowerOffFiles();
    void RemovePowerOffFiles();
    // Protection changes (caller holds the datastore lock unless said).
    void ReconcileLocked(const QvpProtectList& list);
    void UnprotectVmsNotInListLocked(const QvpProtectList& list, bool clearProtected);
    void ReconcileAfterAcquireLocked();
    void QueueUnprotectLocked(const std::string& vmPath, uint64_t version);
    void QueueProtectLocked(const std::string& vmPath, uint64_t version, uint32_t flags,
                            const VmAttributes& updates);
    // Without the lock.
    void VerifyProtectedVms();
    bool CompareWithInventory(const std::string& vmPath, const VmProtectionState& state,
                              VmProtectionState& merged);
    bool PrepareProtect(const Quillet::Ref<VmProtectionChange>& change,
                        Quillet::Ref<ProtectionCompletion>& out);
    void FindUnprotectSlot(const Quillet::Ref<VmProtectionChange>& change,
                           Quillet::Ref<ProtectionCompletion>& out);
    void ApplyChangesLocally(const std::vector<Quillet::Ref<VmProtectionChange>>& batch);
    bool SendProtectionChanges(const std::vector<Quillet::Ref<VmProtectionChange>>& batch);
    void ApplyRemoteProtectionChanges(const ProtectionChangeRequest& request);
    bool TakeProtectionChangeReply(MsgConnection* connection, const ProtectionChangeReply& reply);
    void CommitProtect(const ProtectionCompletion& done);
    void CommitUnprotect(const ProtectionCompletion& done);
    bool AcquireViaSlave(const Quillet::Ref<RemoteMountHost>& host);
    bool SendProtectedList();
    void SendFailedAcquire(uint32_t status, int32_t error);
    void SendLockMsg(uint32_t type, MsgConnection* connection, uint32_t value);

    std::string ResolveMetadataKey(const std::string& key) const;
    void RereadDralo() { ReadDraloProtectionList(); }

    HBDatastore::Owner& _owner;
    const std::string _path;
    bool _recheckProtection = false;
    int64_t _nextDraloMetadataRetry = 0;
    std::map<std::string, uint32_t> _lastHostStates;
    std::set<std::string> _inaccessibleMetadataVms;
    const uint32_t _dsType;
    uint64_t _generation = 0;
    std::atomic<uint32_t> _draloDsType;
    // 1 while a look-up of the kind runs; changed only by compare-and-swap.
    std::atomic<uint8_t> _settingDraloDsType{0};
    const int64_t _lockVerifyUs;
    Quillet::Ref<ProtectedListInfo> _list;
    std::map<std::string, Quillet::Ref<VmProtectionChange>> _protectUpdateMap;
    Quillet::Ref<QvpProtectList> _lastQvpProtectList;
    bool _releaseRequested = false, _noProtectedList = false;
    // Empty until the first attempt: a retry is due at once, however
    // recently the host booted.
    std::optional<int64_t> _lastAcquireTryTime;
    int64_t _nextLockCheckTime = 0;
    bool _acquiring = false, _onlyIfProtectedList = false, _resetOnRelease = false;
    // The open's error of the last AcquireLocal: EBUSY when another host holds the lock.
    int32_t _acquireError = 0;
    LockSettings _lockSettings;
    Quillet::Ref<ClusterSlave> _proxySlave;
    Quillet::Ref<MsgConnection> _master;
    uint32_t _acquireInstanceId = 0;
    bool _releaseSent = false, _noHostLogged = false;
    std::deque<Quillet::Ref<CreatePowerOffFileOp>> _createPowerOffFileList;
    std::map<std::string, Quillet::Ref<CreatePowerOffFileOp>> _powerOffOps;
    std::deque<std::string> _powerOffRemoveList;
    // The VMs whose file this process asked for and has not removed since.
    std::set<std::string> _ownPowerOffFiles;
    bool _powerOffThreadScheduled = false;
    int64_t _powerOffCreateTimeoutUs = 30'000'000;

    HbCheckOwner* _hbOwner = nullptr;
    HbCheckSettings _hbSettings;
    Quillet::Ref<KvxMutex> _datastoreLock;
    // "datastoreLock"
    std::string _devicePath, _ioFailSlave, _ioSuccessSlave, _dirPath;
    std::map<std::string, Quillet::Ref<RemoteMountHost>> _mountHosts;
    std::map<std::string, Quillet::Ref<HeartbeatSlave>> _heartbeatSlaves, _heartbeatSlavesByMac;
    bool _mountedLocally = false, _accessibleLocally = false;
    bool _localHbCheckInProgress = false;
    int64_t _lastHbCheck = 0;
};

}  // namespace Brix::Cluster
