#pragma once
// This host's trace of life on one of its heartbeat datastores: a heartbeat
// file ("<hostId>-hb") rewritten every few seconds, or on the cluster file
// system held open with its lock verified, and a power-on list
// ("<hostId>-poweron") naming the VMs this host runs, in the agent's
// directory on the datastore. Also the removal of the files of hosts that
// have left the host list.
//
// A failed write on the open file (the heartbeat, or the power-on list that
// goes before it) is tried again at every beat, logged once, so that the
// heartbeat moves on within a beat of the datastore answering again; writes
// that keep failing for the I/O retry time close the file. The file is
// created again only once the retry time has passed since the last error.
//
// Every file step runs as a work item on the owner's datastore I/O queues,
// one heartbeat I/O per datastore in flight; "hbDatastoreLock" guards the
// flags and the file reference and is never held across I/O.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "brix/qel/cluster/ClusterHostList.h"
#include "brix/qel/cluster/datastores/ClusterFileIO.h"
#include "brix/qel/cluster/store/ClusterPersistence.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Cluster {

class TarvoUtils;  // TarvoUtils.h

inline constexpr uint32_t kDsTypeTarvo = 3;

// The agent's directory on a datastore: "<datastore>/.Nimbara-HA/QEL-<fdId>".
// EINVAL when the datastore path is not absolute and normalised or the fault
// domain id is not a plain file name, so that nothing lands outside the
// datastore.
int32_t BuildAgentDirectory(const std::string& datastore, const std::string& faultDomainId,
                            std::string& out);
// The same, checked on files: both levels must be real directories (a
// symbolic link is ELOOP); missing ones are made with mode 0700 when create
// is set.
int32_t VerifyAgentDirectory(const std::string& datastore, const std::string& faultDomainId,
                             bool create, std::string& out,
                             Brix::AgentFileSystem& files = *Brix::ProcessFileSystem());
// A host id that can name a file in the agent's directory.
bool IsPlainFileName(const std::string& name);

// The power-on list's text: version, isolation flag, count, then one
// "<length> <path>" line per VM.
std::string FormatPowerOnList(uint64_t version, bool isolated, const std::set<std::string>& vms);

// A setting in seconds from the agent's settings, in microseconds.
int64_t ConfigSecondsUs(Brix::AgentSettings& from, const char* key,
                        int64_t fallbackSeconds);

// The storage-heartbeat rule of a watched host on a time-stamp datastore:
// a value proves life only when it moves on from one already seen. A
// missing file reads 0 and proves nothing; it is the next value's baseline.
bool HeartbeatValueProvesLife(uint64_t lastValue, uint64_t newValue);

class HBDatastore : public IOError, public Quillet::ObjectImpl {
  public:
    // What the heartbeat needs of the cluster manager.
    class Owner {
      public:
        virtual ~Owner() = default;
        // The agent directory's path, without (Get) and with (Check) a look
        // at the file system.
        virtual int32_t GetQelDirectory(const std::string& datastore, std::string& out) = 0;
        virtual int32_t CheckQelDirectory(const std::string& datastore, bool create,
                                          std::string& out) = 0;
        // The same for a cluster datastore, with its distributed-storage
        // kind when it is mounted from another cluster (else 0).
        virtual int32_t CheckAgentDirectory(const std::string& datastore, bool create,
                                            std::string& out, uint32_t /*draloDsType*/) {
            return CheckQelDirectory(datastore, create, out);
        }
        virtual void ScheduleDatastoreIO(bool errorQueue, std::function<void()> item) = 0;
        // False when the version equals lastVersion.
        virtual bool GetPowerOnList(uint64_t lastVersion, bool& isolated,
                                    std::set<std::string>& vms, uint64_t& version) = 0;
        virtual bool IsRemoteDraloDatastore(const std::string&) { return false; }
        // The agent's monotonic clock, in microseconds, of the datastore work.
        virtual int64_t NowUs() = 0;
        // Where the datastore work reads and writes files; by default the
        // process's, as registered at each call.
        virtual Brix::AgentFileSystem& Files();
        // The agent's cluster file-system library; null before it is made.
        virtual TarvoUtils* Tarvo();
        virtual void HbCleanupDone() {}
    };

    struct Settings {
        int64_t writeIntervalUs = 5'000'000;
        int64_t lockVerifyUs = 30'000'000;
        int64_t powerOnListIntervalUs = 30'000'000;
        int64_t ioRetryUs = 60'000'000;
        static Settings Read(Brix::AgentSettings& from);
    };

    HBDatastore(Owner& owner, const Settings& settings, std::string hostId,
                std::string datastore);

    // The type is fixed by the first enable.
    void Enable(uint32_t dsType);
    void Disable(bool removeFiles);
    void Heartbeat(int64_t nowUs);
    bool IsHeartbeating();
    bool IsEnabled();
    const std::string& Datastore() const { return _datastore; }

    // retrying: an earlier write failed, and a failure is logged at verbose
    // level only.
    int32_t WritePowerOnList(bool isolated, const std::set<std::string>& vms, uint64_t version,
                             bool retrying = false);
    // Removes the power-on list, closes file, then removes the heartbeat
    // file; the heartbeat file stays when the list could not be removed.
    static int32_t RemoveFiles(Brix::AgentFileSystem& io, Quillet::Ref<ClusterFileIO::File> file,
                               const std::string& hbPath,
                               const std::string& powerOnPath);
    // Removes the files of hosts that are not in the list, on every
    // datastore some host of the list heartbeats on; files a live host holds
    // locked stay, and symbolic links are never followed.
    static void CleanupDir(Owner& owner, const ClusterHostList& hostList);

  private:
    ~HBDatastore() override = default;
    void Schedule(void (HBDatastore::*step)());
    void CreateHeartbeatFile();
    void DoHeartbeatIO();
    int32_t WriteHeartbeat(ClusterFileIO::File& file, bool retrying);
    void EndIO();
    void CloseOnLastIO();

    Owner& _owner;
    const Settings _settings;
    const std::string _hostId, _datastore;
    Quillet::Ref<KvxMutex> _lock;
    // "hbDatastoreLock"
    std::string _hbPath, _powerOnPath, _dirPath;
    uint32_t _dsType = 0;
    bool _ioInProgress = false, _enabled = false, _removeOnClose = false, _lastIsolated = false;
    int32_t _iosInProgress = 0;
    Quillet::Ref<ClusterFileIO::File> _file;
    int64_t _nextHeartbeatTime = 0;
    // When the writes on the open file began to fail; empty while they work.
    std::optional<int64_t> _writesFailingSince;
    // Empty until a list has been written since the file was created: the
    // clock counts from boot, so no reading of it can stand for "never".
    std::optional<int64_t> _lastPowerOnListWriteTime;
    uint64_t _lastPowerOnListVersion = 0;
    // The VMs of the last list written.
    std::set<std::string> _lastPowerOnListVms;
};

}  // namespace Brix::Cluster
