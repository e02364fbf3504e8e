/*
 * Stores cluster objects by type, in data files or in the host configuration store, and reads them
 * back. StoreDataAsync puts a store in its type's slot and queues one work item if none is
 * running. StoreData drains the slots, writes each object with WriteDataToVellumkit or
 * WriteDataToFile, runs its completion and then publishes the ticket that WaitForStore waits for.
 * Each attempted file read or write goes through RecordResult, and the error kept there picks the
 * queue for the next work item. Reads run in the caller's thread and see what has been written,
 * not what is still queued. Compression is a separate step, as the read and write paths move the
 * bytes as given.
 */
#include "brix/qel/cluster/store/ClusterPersistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/common/QelVellumkit.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

namespace Brix::Cluster {

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace {

std::string ErrorText(int error) {
    return std::strerror(error);
}

// The data files are the agent's own: a file open elsewhere in the agent
// opens again, as with the system's open.
constexpr int32_t kOpenFlags = Brix::AgentFileSystem::kNoRegistryFlag;

// The file system's calls take at most an int32_t of bytes.
constexpr size_t kMaxChunk = INT32_MAX;

// Returns 0, or the first error Write reports, with the rest left unwritten. A zero result counts
// the whole chunk as written. For 3,000,000,000 bytes the loop makes two calls, of 2,147,483,647
// and 852,516,353 bytes; a length of 0 makes none.
int WriteAll(Brix::AgentFileSystem::File& file, const void* bytes, size_t length) {
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        const size_t chunk = std::min(length, kMaxChunk);
        if (int error = file.Write(p, static_cast<int32_t>(chunk))) return error;
        p += chunk;
        length -= chunk;
    }
    return 0;
}

// The bytes read (fewer at the end of the file), or -errno.
ssize_t ReadAll(Brix::AgentFileSystem::File& file, void* into, size_t length) {
    char* p = static_cast<char*>(into);
    size_t have = 0;
    while (have < length) {
        const size_t chunk = std::min(length - have, kMaxChunk);
        int32_t got = 0;
        if (int error = file.Read(p + have, static_cast<int32_t>(chunk), got))
            return -error;
        have += static_cast<size_t>(got);
        // A read that gives less than was asked for is taken as the end of the file. Callers find
        // a short file by comparing the returned count with the length they wanted.
        if (static_cast<size_t>(got) < chunk) break;
    }
    return static_cast<ssize_t>(have);
}

// The rename is only durable once its directory is synced; a file system
// that opens no directories has nothing to sync.
void SyncDirectory(Brix::AgentFileSystem& files, const std::string& directory) {
    Ref<Brix::AgentFileSystem::File> dir;
    // A failed open is dropped and a failed sync is only logged: the rename has already taken
    // effect by now, so WriteAgentFile still reports success.
    if (files.OpenFile(directory, O_RDONLY | O_DIRECTORY | kOpenFlags, 0, dir) != 0) return;
    if (int error = dir->Sync())
        QUILLET_LOG(Log(), Level::Error, "Fsync of %1 failed: %2", directory,
                    ErrorText(error));
    dir->Close();
}

// Lowest byte first, whatever the machine's own order: 300 (0x0000012C) becomes 2C 01 00 00.
void PutLe32(uint32_t value, unsigned char out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetLe32(const unsigned char in[4]) {
    // Each byte is widened to uint32_t before its shift. Left as an int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

}  // namespace

// Copies the bytes, so the caller's buffer may be freed or reused afterwards. Plain data gets an
// uncompressed length of 0, whatever the caller passed.
QELData::QELData(const void* bytes, uint32_t length, bool compressed, uint32_t uncompressedLength)
    : _bytes(static_cast<const char*>(bytes), length),
      _compressed(compressed),
      _uncompressedLength(compressed ? uncompressedLength : 0) {}

IOError::IOError(std::function<int64_t()> nowUs)
    : _nowUs(std::move(nowUs)),
      _ioErrorLock(new KvxMutex("ioErrorLock", Brix::kIoErrorLockRank)) {}

// An error reaches _lastError when it clears, not when it occurs. With the results 28, 5 and 0 in
// turn, 28 becomes current, 5 overwrites it with a new time, and 0 moves 5 to _lastError; 28
// leaves no trace there.
void IOError::RecordResult(int result) {
    KvxMutex::Locker hold(_ioErrorLock.GetPtr());
    if (result != 0 && result != EBUSY) {
        _currentError = result;
        _currentErrorTime = NowUs();
    } else if (_currentError != 0) {
        _lastError = _currentError;
        _lastErrorTime = _currentErrorTime;
        _currentError = 0;
        _currentErrorTime = 0;
    }
}

int IOError::CurrentError() {
    KvxMutex::Locker hold(_ioErrorLock.GetPtr());
    return _currentError;
}

// While an error is current this still gives the one cleared before it, or 0 if none has cleared
// yet.
int IOError::LastError() {
    KvxMutex::Locker hold(_ioErrorLock.GetPtr());
    return _lastError;
}

uint64_t IOError::LastErrorTime() {
    KvxMutex::Locker hold(_ioErrorLock.GetPtr());
    return _lastErrorTime;
}

uint64_t IOError::CurrentErrorTime() {
    KvxMutex::Locker hold(_ioErrorLock.GetPtr());
    return _currentErrorTime;
}

ClusterPersistence::ClusterPersistence(std::string directory,
                                       Ref<Brix::AgentFileSystem> files,
                                       Ref<Brix::WorkQueue> ioQueue,
                                       Ref<Brix::WorkQueue> retryQueue,
                                       uint32_t fetchTimeoutSecs,
                                       std::function<int64_t()> nowUs)
    : IOError(std::move(nowUs)),
      _directory(std::move(directory)),
      _files(std::move(files)),
      _ioQueue(std::move(ioQueue)),
      _retryQueue(std::move(retryQueue)),
      _fetchTimeoutSecs(fetchTimeoutSecs),
      _lock(new KvxMutex("ClusterPersistenceLock", 0)) {
    // File paths are built as _directory + name, so the slash must be there. An empty directory
    // stays empty, because the other methods test for that to mean no file storage; a "/" here
    // would turn it into the root.
    if (!_directory.empty() && _directory.back() != '/') _directory += '/';
}

std::string ClusterPersistence::TypeToString(uint32_t type) {
    switch (type) {
        case HostList: return "hostlist";
        case ClusterConfig: return "cluster-config";
        case VmMetadata: return "vm-metadata";
        case KvStore: return "kv-store";
    }
    // A type outside the enum gives an empty string after the log line, so callers that build text
    // from the result need no check of their own.
    QUILLET_LOG(Log(), Level::Error, "ClusterPersistence::TypeToString: Bad type %1", type);
    return std::string();
}

bool ClusterPersistence::CompressData(const std::string& text, Ref<QELData>& data) {
    // The length prefix and QELData's lengths are 32-bit, so a longer text could not be recorded.
    if (text.size() > UINT32_MAX) return false;
    // compressBound gives the worst-case size for this input, so compress has room even for text
    // that doesn't shrink. compress then sets length to the bytes really used, and only those are
    // copied into data.
    uLongf bound = compressBound(static_cast<uLong>(text.size()));
    std::string buffer(bound, '\0');
    uLongf length = bound;
    int rc = compress(reinterpret_cast<Bytef*>(buffer.data()), &length,
                      reinterpret_cast<const Bytef*>(text.data()),
                      static_cast<uLong>(text.size()));
    if (rc != Z_OK) {
        QUILLET_LOG(Log(), Level::Error, "failed to compress with error %1", rc);
        return false;
    }
    QUILLET_LOG(Log(), Level::Verbose, "compressed from size %1 to size %2 (max %3)",
                text.size(), length, bound);
    data = new QELData(buffer.data(), static_cast<uint32_t>(length), true,
                       static_cast<uint32_t>(text.size()));
    return true;
}

bool ClusterPersistence::UncompressData(const QELData& data, std::string& text) {
    text.assign(data.UncompressedLength(), '\0');
    // On entry length is the room in text, and on return it is the bytes produced. A stream that
    // expands beyond the recorded length therefore fails in uncompress, and one that falls short
    // is caught by the check below.
    uLongf length = data.UncompressedLength();
    int rc = uncompress(reinterpret_cast<Bytef*>(text.data()), &length,
                        reinterpret_cast<const Bytef*>(data.Bytes().data()), data.Length());
    // A stream shorter than its recorded length would leave zero bytes at
    // the end of the text.
    if (rc == Z_OK && length != data.UncompressedLength()) rc = Z_DATA_ERROR;
    if (rc != Z_OK) {
        QUILLET_LOG(Log(), Level::Error, "failed to uncompress with error %1", rc);
        text.clear();
        return false;
    }
    QUILLET_LOG(Log(), Level::Verbose, "Uncompressed from size %1 to size %2", data.Length(),
                data.UncompressedLength());
    return true;
}

// Returns 0 for an unknown type or null data, and done is then not called. Nor is done called for
// a store that is replaced before StoreData picks it up; its ticket is settled by the newer store.
uint64_t ClusterPersistence::StoreDataAsync(uint32_t type, const std::string& name,
                                            int64_t version, Ref<QELData> data, StoreDone done) {
    if (type >= kNumTypes || !data) return 0;
    Ref<StoreInfo> info(new StoreInfo);
    info->type = type;
    info->name = name;
    info->version = version;
    info->data = std::move(data);
    info->done = std::move(done);
    bool schedule = false;
    uint64_t ticket = 0;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        // _storeCount is the number of occupied slots, so replacing a waiting store must not raise
        // it, or the loop in StoreData would not end.
        if (!_pendingStore[type]) ++_storeCount;
        // Tickets count up from 1 for each type, which leaves 0 free to mean that nothing was
        // queued.
        info->ticket = ticket = ++_lastTicket[type];
        _pendingStore[type] = info;
        // A running work item checks _storeCount under this same lock before it stops, so it will
        // find the new store and no second item is needed.
        if (!_storeDataThreadRunning) {
            _storeDataThreadRunning = true;
            schedule = true;
        }
    }
    if (!schedule) return ticket;
    // The work item holds its own reference, so the object stays alive until StoreData has
    // returned even if its owner lets go.
    Ref<ClusterPersistence> self(this);
    // CurrentError takes the I/O error lock, and it is called after _lock has been released, so
    // the two are not nested here.
    Brix::WorkQueue* queue = CurrentError() != 0 ? _retryQueue.GetPtr() : _ioQueue.GetPtr();
    queue->Enqueue([self] { self->StoreData(); });
    return ticket;
}

int ClusterPersistence::LastStoreResult(uint32_t type) {
    if (type >= kNumTypes) return 0;
    KvxMutex::Locker hold(_lock.GetPtr());
    return _writtenResult[type];
}

int ClusterPersistence::WaitForStore(uint32_t type, uint64_t ticket, int64_t timeoutMs) {
    if (type >= kNumTypes || ticket == 0) return 0;
    // With neither queue started no work item can run, and waiting would just use up the timeout.
    if (!_ioQueue->IsStarted() && !_retryQueue->IsStarted()) return 0;
    // Configured to store nothing: nothing to tell.
    if (!UsesStore(type) && _directory.empty()) return 0;
    KvxMutex::Locker hold(_lock.GetPtr());
    // The test is >= because a replaced ticket is never written itself. If ticket 5 is replaced by
    // 6 while waiting, _writtenTicket goes to 6 and the waiters for both wake with the result of
    // 6. The timeout is converted from milliseconds to microseconds.
    if (!_ioQueue->WaitScheduler().WaitFor(
            *_lock, timeoutMs * 1000, [&] { return _writtenTicket[type] >= ticket; }))
        return ETIMEDOUT;
    return _writtenResult[type];
}

// Entered by one work item at a time, guarded by _storeDataThreadRunning. Each pass visits the
// types in order, and the outer loop repeats while any slot is occupied, which covers stores
// queued during a write for a type already visited.
void ClusterPersistence::StoreData() {
    KvxMutex::Locker hold(_lock.GetPtr());
    while (_storeCount > 0) {
        for (uint32_t type = 0; type < kNumTypes; ++type) {
            Ref<StoreInfo> info = _pendingStore[type];
            if (!info) continue;
            // The slot keeps its store during the write, so DumpState still lists it, while info
            // holds a reference in case StoreDataAsync replaces it. Other threads can queue stores
            // in the meantime.
            _lock->Unlock();
            int result = UsesStore(info->type) ? WriteDataToVellumkit(info->type, *info->data)
                                               : WriteDataToFile(info->name, *info->data);
            // The completion runs before the ticket is published below, so a caller that
            // WaitForStore releases for this ticket can rely on it having finished.
            if (info->done) info->done(info->type, info->version, result);
            _lock->Lock();
            // A different pointer means a newer store arrived during the write. It must stay in
            // its slot and stay counted, so that the next pass writes it.
            if (_pendingStore[type].GetPtr() == info.GetPtr()) {
                _pendingStore[type] = nullptr;
                --_storeCount;
            }
            _writtenTicket[type] = info->ticket;
            _writtenResult[type] = result;
            _lock->NotifyAll();
        }
    }
    // Cleared under the same hold of the lock that saw _storeCount at 0. With a gap between the
    // two, a store could be queued while the flag was still set, and no work item would pick it
    // up.
    _storeDataThreadRunning = false;
}

void ClusterPersistence::RemoveInterruptedWrites(const std::vector<std::string>& names) {
    if (_directory.empty()) return;
    for (const std::string& name : names) {
        // The suffix must match the one WriteAgentFile uses. That shared name is also why this
        // must not run beside a store: it would unlink the temporary being written.
        const std::string temporary = _directory + name + "_";
        const int error = _files->Unlink(temporary);
        if (error == 0)
            QUILLET_LOG(Log(), Level::Info, "Removed %1 left by an interrupted write", temporary);
        else if (error != ENOENT)
            QUILLET_LOG(Log(), Level::Warning, "Couldn't remove %1: %2", temporary,
                        ErrorText(error));
    }
}

// For a compressed object the prefix and the stream form one file: a 300-byte text with a 120-byte
// stream gives 124 bytes starting 2C 01 00 00. Plain data is written without a prefix, so the
// reader must be told which form to expect.
int ClusterPersistence::WriteDataToFile(const std::string& name, const QELData& data) {
    // Without a directory nothing is stored (never at the file system root).
    if (_directory.empty()) return ENOENT;
    std::string bytes;
    if (data.IsCompressed()) {
        unsigned char length[4];
        PutLe32(data.UncompressedLength(), length);
        bytes.assign(reinterpret_cast<const char*>(length), sizeof length);
    }
    bytes += data.Bytes();
    const int result = WriteAgentFile(*_files, _directory, name, bytes);
    // Success clears the current error, which sends the next work item back to _ioQueue. The early
    // return for an empty directory records nothing.
    RecordResult(result);
    return result;
}

int WriteAgentFile(Brix::AgentFileSystem& files, const std::string& directory,
                   const std::string& name, const std::string& bytes) {
    if (directory.empty()) return ENOENT;
    const std::string path = directory + name;
    const std::string temporary = path + "_";
    Ref<Brix::AgentFileSystem::File> file;
    // O_TRUNC discards what an earlier interrupted write may have left under the same name. Mode
    // 01600 is read and write for the owner plus the sticky bit.
    int result =
        files.OpenFile(temporary, O_WRONLY | O_CREAT | O_TRUNC | kOpenFlags, 01600, file);
    if (result != 0) return result;
    // The data is written and synced before the rename. In the other order, a crash could leave
    // the real name pointing at contents that never reached the disk.
    result = WriteAll(*file, bytes.data(), bytes.size());
    if (result != 0) {
        QUILLET_LOG(Log(), Level::Error, "Write to %1 failed: %2", temporary, ErrorText(result));
    } else if ((result = file->Sync()) != 0) {
        QUILLET_LOG(Log(), Level::Error, "Fsync of %1 failed: %2", temporary, ErrorText(result));
    }
    // Close runs after a failed write or sync too, but its error counts only when nothing failed
    // earlier, so the first cause is the one returned.
    if (int error = file->Close(); error != 0 && result == 0) {
        result = error;
        QUILLET_LOG(Log(), Level::Error, "Write to %1 failed: %2", temporary, ErrorText(result));
    }
    if (result != 0) {
        QUILLET_LOG(Log(), Level::Error, "Error writing data");
    } else if ((result = files.Rename(temporary, path)) != 0) {
        QUILLET_LOG(Log(), Level::Info, "Rename %1 to %2 failed\n", temporary, path);
    } else {
        SyncDirectory(files, directory);
    }
    // A failed write leaves the previous file as it was and nothing beside
    // it: a partial temporary would only fill what little room is left.
    if (result != 0) files.Unlink(temporary);
    return result;
}

int ReadAgentFile(Brix::AgentFileSystem& files, const std::string& path, size_t maxBytes,
                  std::string& out) {
    Ref<Brix::AgentFileSystem::File> file;
    if (int error = files.OpenFile(path, O_RDONLY | kOpenFlags, 0, file); error != 0)
        return error;
    struct stat st;
    int result = file->Stat(st);
    // The size is checked before the buffer is allocated, so an oversized file costs no memory. A
    // size equal to maxBytes is accepted.
    if (result == 0 && (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes))
        result = EFBIG;
    std::string bytes(result == 0 ? static_cast<size_t>(st.st_size) : 0, '\0');
    if (result == 0) {
        // The file may shrink after Stat, in which case the result is cut to the bytes really
        // read. Bytes added beyond the size Stat gave are not read.
        const ssize_t got = ReadAll(*file, bytes.data(), bytes.size());
        if (got < 0)
            result = static_cast<int>(-got);
        else
            bytes.resize(static_cast<size_t>(got));
    }
    file->Close();
    if (result == 0) out = std::move(bytes);
    return result;
}

// With ok false, ioError tells the cases apart: 0 for no directory or for a missing, empty or
// short file, otherwise the system error. data is null unless ok is true.
void ClusterPersistence::ReadDataFromFile(const std::string& name, bool compressed, bool& ok,
                                          int& ioError, Ref<QELData>& data) {
    ok = false;
    ioError = 0;
    data = nullptr;
    if (_directory.empty()) return;
    const std::string path = _directory + name;
    Ref<Brix::AgentFileSystem::File> file;
    if (int error = _files->OpenFile(path, O_RDONLY | kOpenFlags, 0, file); error != 0) {
        QUILLET_LOG(Log(), Level::Error, "Open of file %1 failed: %2", path, ErrorText(error));
        // Only a missing file is no file: one that failed to open (busy
        // included) may hold objects that a store of empty ones would lose.
        if (error != ENOENT) ioError = error;
        // For a missing file ioError is still 0, so this clears an earlier error just as a
        // successful read does.
        RecordResult(ioError);
        return;
    }
    struct stat st;
    if ((ioError = file->Stat(st)) != 0) {
        QUILLET_LOG(Log(), Level::Error, "Stat of file %1 failed: %2", path, ErrorText(ioError));
    } else if (st.st_size == 0) {
        QUILLET_LOG(Log(), Level::Info, "Empty persistent store file %1", path);
    } else if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        // Lengths are 32-bit; a larger file is not one of ours.
        ioError = EFBIG;
        QUILLET_LOG(Log(), Level::Error, "Read of file %1 failed: %2", path, ErrorText(ioError));
    } else {
        uint32_t uncompressedLength = 0;
        uint64_t dataLength = static_cast<uint64_t>(st.st_size);
        bool shortRead = false;
        if (compressed) {
            // The prefix is read first and taken off the length still expected: a 124-byte file
            // leaves 120 bytes of stream. A file of 1 to 3 bytes can't hold the prefix and counts
            // as a short read.
            unsigned char prefix[4];
            ssize_t got = ReadAll(*file, prefix, sizeof prefix);
            if (got < 0) {
                ioError = static_cast<int>(-got);
            } else if (got < 4) {
                shortRead = true;
            } else {
                uncompressedLength = GetLe32(prefix);
                dataLength -= 4;
            }
        }
        if (ioError == 0 && !shortRead) {
            std::string buffer(dataLength, '\0');
            ssize_t got = ReadAll(*file, buffer.data(), buffer.size());
            if (got < 0) {
                ioError = static_cast<int>(-got);
            } else if (static_cast<uint64_t>(got) < dataLength) {
                // The file held less than Stat reported. The partial bytes are dropped, so a
                // truncated object is not handed on.
                shortRead = true;
            } else {
                data = new QELData(buffer.data(), static_cast<uint32_t>(dataLength), compressed,
                                   uncompressedLength);
                ok = true;
            }
        }
        if (ioError != 0)
            QUILLET_LOG(Log(), Level::Error, "Read of file %1 failed: %2", path, ErrorText(ioError));
        else if (shortRead)
            QUILLET_LOG(Log(), Level::Error, "Short Read of file %1", path);
    }
    file->Close();
    RecordResult(ioError);
}

}  // namespace Brix::Cluster

namespace Brix::Cluster {

// The text is built in memory, and the lock is held just for the part that reads the store queue;
// the writer is called after its release. Fetch lines are separated by newlines, with none after
// the last.
void ClusterPersistence::DumpState(Quillet::Writer* writer, const std::string& prefix,
                                   const std::vector<FetchState>& fetches, int64_t nowUs) {
    std::string out = prefix + "ClusterPersistence:\n";
    const std::string line = prefix + "   ", entry = prefix + "      ";
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        out += line + "storeDataThreadRunning=" + (_storeDataThreadRunning ? "true" : "false") +
               " storeCount=" + std::to_string(_storeCount) + "\n";
        if (_storeDataThreadRunning) {
            out += line + "Pending stores:\n";
            for (const auto& store : _pendingStore)
                if (store)
                    out += entry + "type=" + TypeToString(store->type) + " name=" + store->name +
                           "\n";
        }
    }
    out += line + "Pending fetches:\n";
    for (size_t i = 0; i < fetches.size(); ++i) {
        const FetchState& fetch = fetches[i];
        out += entry + "type=" + TypeToString(fetch.type) +
               " version=" + std::to_string(fetch.version) +
               " elapsedTime=" + std::to_string(nowUs - fetch.startUs) +
               " ipAddr=" + fetch.ipAddr + " fromMaster=" + (fetch.fromMaster ? "true" : "false");
        if (i + 1 < fetches.size()) out += "\n";
    }
    writer->Write(out.data(), static_cast<int32_t>(out.size()));
}

}  // namespace Brix::Cluster

namespace Brix::Cluster {

// Whether the store is enabled is asked on each call, so the answer can change during the life of
// this object.
QelVellumkit* ClusterPersistence::GetVellumkit() const {
    return _store && _store->IsEnabled() ? _store : nullptr;
}

bool ClusterPersistence::UsesStore(uint32_t type) const {
    return _store && _store->IsEnabled() && type != KvStore;
}

// Needs _store to be set, as it is used without a check; StoreData calls this only after UsesStore
// has said yes. A result passed to a completion or returned by WaitForStore can thus be the 1 from
// here or a system error number from a file write.
int ClusterPersistence::WriteDataToVellumkit(uint32_t type, const QELData& data) {
    QUILLET_LOG(Log(), Level::Verbose,
                "Write to VellumkitDB for type=%1 Length=%2, UnCompressedLength=%3.",
                TypeToString(type), data.Length(), data.UncompressedLength());
    std::string blob;
    // The blob has the same layout as a compressed data file. It stays empty for plain data, which
    // the two compressed types below refuse and the host list doesn't need.
    if (data.IsCompressed()) {
        unsigned char length[4];
        PutLe32(data.UncompressedLength(), length);
        blob.assign(reinterpret_cast<const char*>(length), sizeof length);
        blob += data.Bytes();
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(blob.data());
    bool written = false;
    switch (type) {
        case ClusterConfig:
            written = data.IsCompressed() && _store->WriteClusterData(bytes, blob.size());
            if (written)
                QUILLET_LOG(Log(), Level::Verbose, "Wrote blob of length=%1 to CLUSTER_CONFIG store.",
                            blob.size());
            break;
        case VmMetadata:
            written = data.IsCompressed() && _store->WriteVmMetadata(bytes, blob.size());
            if (written)
                QUILLET_LOG(Log(), Level::Verbose, "Wrote blob of length=%1 to VM_METADATA store.",
                            blob.size());
            break;
        case HostList:
            // The host list goes in as the object's own bytes, without a length prefix.
            written = _store->WriteHostList(data.Bytes());
            if (written)
                QUILLET_LOG(Log(), Level::Verbose, "Wrote data of length=%1 to HOST_LIST store.",
                            data.Length());
            break;
        default:
            QUILLET_LOG(Log(), Level::Verbose, "Skip writing to Vellumkit for type=%1.",
                        TypeToString(type));
            break;
    }
    return written ? 0 : 1;
}

// Needs _store to be set. On failure data is left as the caller passed it, unlike in
// ReadDataFromFile, so callers must go by ok.
void ClusterPersistence::ReadDataFromVellumkit(uint32_t type, bool compressed, bool& ok,
                                               Ref<QELData>& data) {
    ok = false;
    std::string value;
    const char* empty = nullptr;
    if (type == ClusterConfig || type == VmMetadata) {
        uint8_t* bytes = nullptr;
        int64_t length = 0;
        if (type == ClusterConfig)
            _store->ReadClusterData(bytes, length);
        else
            _store->ReadVmMetadata(bytes, length);
        // The value is copied so that the buffer can be freed right away; this method has to free
        // what the store's read calls hand back. A null buffer or a length of 0 or less leaves
        // value empty, which is reported below as no value.
        if (bytes) value.assign(reinterpret_cast<const char*>(bytes), length > 0 ? length : 0);
        std::free(bytes);
        empty = type == ClusterConfig ? "VellumkitDB has empty CLUSTER_CONFIG."
                                      : "VellumkitDB has empty VM_METADATA.";
    } else if (type == HostList) {
        char* text = nullptr;
        int64_t length = 0;
        _store->ReadHostList(text, length);
        if (text) value.assign(text, length > 0 ? length : 0);
        std::free(text);
        empty = "VellumkitDB has empty HOSTLIST.";
    } else {
        QUILLET_LOG(Log(), Level::Info, "Type=%1 is not supported.", type);
        return;
    }
    if (value.empty()) {
        QUILLET_LOG(Log(), Level::Info, "%1", empty);
        return;
    }
    QUILLET_LOG(Log(), Level::Verbose,
                "Data of length:%1 is read from VellumkitDB for persistenceType=%2.", value.size(),
                type);
    if (!compressed) {
        data = new QELData(value.data(), static_cast<uint32_t>(value.size()), false, 0);
        ok = true;
        return;
    }
    // A blob too short for its length prefix is no object.
    if (value.size() < 4) {
        QUILLET_LOG(Log(), Level::Error, "Short blob of length=%1 for type=%2.", value.size(),
                    type);
        return;
    }
    const uint32_t uncompressed = GetLe32(reinterpret_cast<const unsigned char*>(value.data()));
    QUILLET_LOG(Log(), Level::Verbose, "Compressed blob of length=%1 has UnCompressedLength=%2.",
                value.size(), uncompressed);
    // The prefix is skipped, since QELData carries the uncompressed length separately: a 124-byte
    // blob gives 120 bytes of stream. The stream itself is not checked here; a damaged one shows
    // up in UncompressData.
    data = new QELData(value.data() + 4, static_cast<uint32_t>(value.size() - 4), true,
                       uncompressed);
    ok = true;
}

}  // namespace Brix::Cluster
