#pragma once
// Local storage of the four cluster objects (host list, cluster
// configuration, VM metadata, key-value store) as data files in the
// configuration directory, or, with the host configuration store in use, the
// first three in the store (it has no place for the key-value store, which
// stays in its data file).
//
// A compressed file is a 4-byte little-endian text length followed by a zlib
// stream; the host list is stored as plain text. Writes go to the name plus
// "_", are synced and renamed over the name, so a failed write leaves the
// previous file in place.
//
// Stores are queued per type and written by one work item at a time; a store
// queued while an older one of the same type still waits replaces it, so a
// burst of updates costs one write of the newest version. The lock
// "ClusterPersistenceLock" guards the queue and is never held while a file
// is written or a completion runs.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/BrixUtil.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

class QelVellumkit;

namespace Brix::Cluster {

// One stored representation of an object; immutable and shared by
// reference between the manager, the store queue and fetch replies.
class QELData : public Quillet::ObjectImpl {
  public:
    QELData(const void* bytes, uint32_t length, bool compressed, uint32_t uncompressedLength);
    const std::string& Bytes() const { return _bytes; }
    uint32_t Length() const { return static_cast<uint32_t>(_bytes.size()); }
    bool IsCompressed() const { return _compressed; }
    uint32_t UncompressedLength() const { return _uncompressedLength; }

  private:
    const std::string _bytes;
    const bool _compressed;
    const uint32_t _uncompressedLength;
};

// The last file I/O failure; 0 and EBUSY clear it.
class IOError {
  public:
    // nowUs: the owner's monotonic clock, which the error times are on (the
    // owner compares them with its own times).
    explicit IOError(std::function<int64_t()> nowUs);
    void RecordResult(int result);
    int CurrentError();
    // Monotonic microseconds of the current error; 0 when there is none.
    uint64_t CurrentErrorTime();
    // The last error that was ever recorded, kept after it clears.
    int LastError();
    uint64_t LastErrorTime();
    // The clock of those times.
    int64_t NowUs() { return _nowUs(); }

  private:
    const std::function<int64_t()> _nowUs;
    Quillet::Ref<KvxMutex> _ioErrorLock;
    uint64_t _currentErrorTime = 0, _lastErrorTime = 0;
    int _currentError = 0, _lastError = 0;
};

// A file of the agent's own in directory (with its trailing '/'; empty:
// nothing is written), written as the objects are: a temporary, synced and
// renamed over it, so a failed write leaves the file before it. A system
// error number, 0 on success.
int WriteAgentFile(Brix::AgentFileSystem& files, const std::string& directory,
                   const std::string& name, const std::string& bytes);
// The whole file at path, of at most maxBytes (EFBIG for a larger one); a
// system error number, ENOENT for none. out is replaced only on success.
int ReadAgentFile(Brix::AgentFileSystem& files, const std::string& path, size_t maxBytes,
                  std::string& out);

class ClusterPersistence : public IOError, public Quillet::ObjectImpl {
  public:
    enum PersistenceType : uint32_t {
        HostList = 0,
        ClusterConfig = 1,
        VmMetadata = 2,
        KvStore = 3,
    };
    static constexpr uint32_t kNumTypes = 4;

    using StoreDone = std::function<void(uint32_t type, int64_t version, int result)>;

    // Files live in directory (an empty one stores and reads nothing) of files, the
    // agent's file system; the store work item runs on retryQueue while the last file
    // I/O failed, else on ioQueue. nowUs is the agent's monotonic clock.
    ClusterPersistence(std::string directory, Quillet::Ref<Brix::AgentFileSystem> files,
                       Quillet::Ref<Brix::WorkQueue> ioQueue,
                       Quillet::Ref<Brix::WorkQueue> retryQueue,
                       uint32_t fetchTimeoutSecs, std::function<int64_t()> nowUs);

    static std::string TypeToString(uint32_t type);

    // Queues a store and returns at once; done runs on the store work item.
    // The ticket names the store for WaitForStore (0: nothing queued).
    uint64_t StoreDataAsync(uint32_t type, const std::string& name, int64_t version,
                            Quillet::Ref<QELData> data, StoreDone done);
    // Waits at most timeoutMs for the store of the ticket, or the newer one
    // of its type that replaced it, to be written: its result, ETIMEDOUT
    // when it was not written in time; 0 while the store queues have not
    // been started (nothing is written before then) and without a place to
    // store the type in.
    int WaitForStore(uint32_t type, uint64_t ticket, int64_t timeoutMs);
    // The result of the last store of type written (0 before any).
    int LastStoreResult(uint32_t type);
    // The host configuration store to use (null, or one not enabled: files).
    void SetVellumkit(QelVellumkit* store) { _store = store; }
    // The store in use, or null when objects go to data files.
    QelVellumkit* GetVellumkit() const;
    bool UsesStore(uint32_t type) const;
    // Removes the temporaries of the named files that a write cut short (the
    // process killed mid-write) left; only before any store is queued.
    void RemoveInterruptedWrites(const std::vector<std::string>& names);
    // A system error number, 0 on success.
    int WriteDataToFile(const std::string& name, const QELData& data);
    // 0 on success, 1 on failure; the recorded I/O error is not touched.
    int WriteDataToVellumkit(uint32_t type, const QELData& data);
    // ok only when the store held a value of the type.
    void ReadDataFromVellumkit(uint32_t type, bool compressed, bool& ok,
                               Quillet::Ref<QELData>& data);
    // ok only for a complete read; only a missing file is no I/O error, and
    // a file open elsewhere in the agent is read all the same.
    void ReadDataFromFile(const std::string& name, bool compressed, bool& ok, int& ioError,
                          Quillet::Ref<QELData>& data);

    static bool CompressData(const std::string& text, Quillet::Ref<QELData>& data);
    static bool UncompressData(const QELData& data, std::string& text);

    // A fetch under way, as the state dump shows it.
    struct FetchState {
        uint32_t type;
        int64_t version;
        int64_t startUs;
        std::string ipAddr;
        bool fromMaster;  // sent over the connection to the master
    };
    // The store queue and the given fetches, each line after prefix.
    void DumpState(Quillet::Writer* writer, const std::string& prefix,
                   const std::vector<FetchState>& fetches, int64_t nowUs);

    const std::string& GetDirectory() const { return _directory; }
    uint32_t GetFetchTimeoutSecs() const { return _fetchTimeoutSecs; }

  private:
    struct StoreInfo : Quillet::ObjectImpl {
        uint32_t type;
        std::string name;
        int64_t version;
        Quillet::Ref<QELData> data;
        StoreDone done;
        uint64_t ticket = 0;
    };

    ~ClusterPersistence() override = default;
    void StoreData();

    std::string _directory;
    const Quillet::Ref<Brix::AgentFileSystem> _files;
    QelVellumkit* _store = nullptr;  // process-wide, never destroyed
    Quillet::Ref<Brix::WorkQueue> _ioQueue, _retryQueue;
    const uint32_t _fetchTimeoutSecs;

    // "ClusterPersistenceLock"
    Quillet::Ref<KvxMutex> _lock;
    bool _storeDataThreadRunning = false;
    Quillet::Ref<StoreInfo> _pendingStore[kNumTypes];
    uint32_t _storeCount = 0;
    // Per type: the last ticket given, and the ticket and result of the
    // last store written.
    uint64_t _lastTicket[kNumTypes] = {}, _writtenTicket[kNumTypes] = {};
    int _writtenResult[kNumTypes] = {};
};

}  // namespace Brix::Cluster
