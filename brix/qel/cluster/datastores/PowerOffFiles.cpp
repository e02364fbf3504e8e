// Power-off files: an isolated host leaves one beside a VM's configuration
// before it powers the VM off, and the host that later finds the VM off
// restarts it only when the file is there and names this cluster's fault
// domain. The path comes from a VM configuration path, so it is normalised
// and must stay inside the datastore, and the file is never opened through
// a symbolic link.

#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <vector>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "kvx/common/KvxWorkItem.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

// "." and empty parts dropped, ".." taken back; false for a relative path
// or one that climbs above the root.
bool Normalise(const std::string& path, std::string& out) {
    // Works on the text alone and looks up nothing on disk. "/a/./b//../c" pushes a and b, takes b
    // back at "..", pushes c and gives "/a/c"; "/a/../.." finds nothing left to take back and
    // fails. The root itself comes out as an empty string, to which a caller can append "/name".
    if (path.empty() || path[0] != '/') return false;
    std::vector<std::string> parts;
    size_t at = 0;
    // After a trailing slash the position equals the size, where substr still yields an empty
    // part, which is dropped; the next step goes past the end and stops the loop.
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    out.clear();
    for (const std::string& part : parts) out += "/" + part;
    return true;
}

// On Linux 1 + 64 + 512. Truncating matters when a file is already there: a longer id in it would
// otherwise leave its tail behind the new one, and the comparison on reading would fail.
constexpr int32_t kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC;  // 577

}  // namespace

// The prefix is compared with its slash, so that a sibling whose name merely begins alike is
// refused: for root "/vol/a" the first seven characters of "/vol/ab/x" are "/vol/ab", not
// "/vol/a/". The output is filled before that test, so it can hold an outside path when the result
// is false and must then not be used.
bool ClusterDatastore::InsideDatastore(const std::string& datastore, const std::string& path,
                                       std::string& out) {
    std::string root;
    return Normalise(datastore, root) && Normalise(path, out) &&
           (out == root || out.compare(0, root.size() + 1, root + "/") == 0);
}

int32_t ClusterDatastore::PowerOffFilePath(const std::string& datastore,
                                           const std::string& vmPath, std::string& out) {
    const size_t slash = vmPath.rfind('/');
    if (slash == std::string::npos) {
        QUILLET_LOG(Log(), Level::Error, "Could not determine directory for %1", vmPath);
        return EINVAL;
    }
    std::string dir;
    // The last slash stays in the piece passed on, because a file directly under the root would
    // otherwise leave an empty string, which Normalise rejects as not absolute.
    // "/vol/a/vm1/vm1.vmx" gives the directory "/vol/a/vm1".
    if (!InsideDatastore(datastore, vmPath.substr(0, slash + 1), dir)) {
        QUILLET_LOG(Log(), Level::Error, "Power off path for %1 leaves datastore %2", vmPath,
                    datastore);
        return EINVAL;
    }
    out = dir + "/" + kPowerOffFileName;
    return 0;
}

// Decides who answers an operation: the worker, its failure path and the timeout can all reach the
// same one, and only the first to exchange the flag gets true.
bool ClusterDatastore::CreatePowerOffFileOp::Claim() {
    return !reported.exchange(true);
}

// Makes no check of its own, so the operation must have been claimed first. The callers here run
// it without the datastore lock, so a callback may call back into this class.
void ClusterDatastore::CreatePowerOffFileOp::Answer(PowerOffFileOpStatus status) {
    if (callback) callback(vmPath, status);
}

void ClusterDatastore::CreatePowerOffFileOp::Report(PowerOffFileOpStatus status) {
    if (Claim()) Answer(status);
}

// Zero turns the timeout off. The value is read at each check, so a change also applies to a
// creation already running.
void ClusterDatastore::SetPowerOffCreateTimeout(int64_t timeoutUs) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    _powerOffCreateTimeoutUs = timeoutUs;
}

bool ClusterDatastore::AddPowerOffFile(const std::string& vmPath, PowerOffCallback callback) {
    if (IsDistributedStorage()) return true;
    QUILLET_LOG(Log(), Level::Verbose, "vmPath %1", vmPath);
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    // One creation per VM path may be pending; a second request is refused and its callback is
    // dropped uncalled.
    if (_powerOffOps.count(vmPath)) {
        QUILLET_LOG(Log(), Level::Error, "%1 already pending for power off file", vmPath);
        return false;
    }
    QUILLET_LOG(Log(), Level::Verbose, "Adding %1 to power off file", vmPath);
    Ref<CreatePowerOffFileOp> op(new CreatePowerOffFileOp);
    op->vmPath = vmPath;
    op->callback = std::move(callback);
    _powerOffOps[vmPath] = op;
    _createPowerOffFileList.push_back(op);
    _ownPowerOffFiles.insert(vmPath);
    // Creations run before removals, so one asked earlier would undo it.
    op->removalDropped = std::erase(_powerOffRemoveList, vmPath) != 0;
    SchedulePowerOffFileThread();
    return true;
}

// Returns 0 when the creation was withdrawn, 1 when none is pending and 2 when the worker has
// already begun it. A withdrawn creation's callback is not called.
uint32_t ClusterDatastore::CancelPowerOffFileCreation(const std::string& vmPath) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    QUILLET_LOG(Log(), Level::Verbose, "Cancelling power off file creation for %1", vmPath);
    auto found = _powerOffOps.find(vmPath);
    if (found == _powerOffOps.end()) {
        QUILLET_LOG(Log(), Level::Verbose, "%1 not found for power off file", vmPath);
        return 1;
    }
    // The worker does its file I/O without the lock, so the file may already exist and the
    // operation can no longer be withdrawn.
    if (found->second->inProgress) {
        QUILLET_LOG(Log(), Level::Verbose, "%1 in progress for power off file", vmPath);
        return 2;
    }
    QUILLET_LOG(Log(), Level::Verbose, "%1 canceled for power off file", vmPath);
    for (auto at = _createPowerOffFileList.begin(); at != _createPowerOffFileList.end(); ++at)
        if (*at == found->second) {
            _createPowerOffFileList.erase(at);
            break;
        }
    // The operation is read through its map entry and is already out of the list, so the entry
    // must be erased last.
    ForgetPowerOffFileCreationLocked(*found->second);
    _powerOffOps.erase(found);
    return 0;
}

// Undoes what AddPowerOffFile noted for a creation that will not be answered with success. If that
// request had dropped a waiting removal, the removal is queued again, so that a file from earlier
// does not stay behind. Caller holds the datastore lock.
void ClusterDatastore::ForgetPowerOffFileCreationLocked(const CreatePowerOffFileOp& op) {
    _ownPowerOffFiles.erase(op.vmPath);
    if (op.removalDropped) QueuePowerOffFileRemovalLocked(op.vmPath);
}

// Empties the creation list, including the operation being written, and returns those this caller
// has claimed. Caller holds the datastore lock and must call Answer on each returned operation
// after releasing it.
std::deque<Ref<ClusterDatastore::CreatePowerOffFileOp>>
ClusterDatastore::TakeUnansweredCreationsLocked() {
    std::deque<Ref<CreatePowerOffFileOp>> taken;
    for (const Ref<CreatePowerOffFileOp>& op : _createPowerOffFileList) {
        // The map entry goes even for an operation already answered, since the whole list is
        // cleared below and a leftover entry would make AddPowerOffFile refuse that VM from then
        // on.
        _powerOffOps.erase(op->vmPath);
        // The first may have answered that its file was written already.
        if (!op->Claim()) continue;
        ForgetPowerOffFileCreationLocked(*op);
        taken.push_back(op);
    }
    _createPowerOffFileList.clear();
    return taken;
}

// A creation still waiting is not cancelled: the worker runs creations before removals, so the
// file is written and then removed. Dropping the ownership mark lets RemoveLeftPowerOffFile act on
// this path again.
void ClusterDatastore::RemovePowerOffFile(const std::string& vmPath) {
    if (IsDistributedStorage()) return;
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    _ownPowerOffFiles.erase(vmPath);
    QueuePowerOffFileRemovalLocked(vmPath);
}

void ClusterDatastore::QueuePowerOffFileRemovalLocked(const std::string& vmPath) {
    // The request is dropped here, not kept for when the datastore returns.
    if (!_accessibleLocally) {
        QUILLET_LOG(Log(), Level::Warning,
                    "Can't remove power off file for %1 because datastore is not accessible",
                    vmPath);
        return;
    }
    // Duplicates are not filtered; the second removal finds no file, which RemovePowerOffFiles
    // accepts as done.
    _powerOffRemoveList.push_back(vmPath);
    SchedulePowerOffFileThread();
}

void ClusterDatastore::RemoveLeftPowerOffFile(const std::string& vmPath) {
    if (IsDistributedStorage()) return;
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    // The mark is set when a creation is queued, so the file is protected even before it is
    // written.
    if (_ownPowerOffFiles.count(vmPath)) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "Power off file of %1 is this agent's own response's: not removed", vmPath);
        return;
    }
    QueuePowerOffFileRemovalLocked(vmPath);
}

// Caller holds the datastore lock.
void ClusterDatastore::SchedulePowerOffFileThread() {
    // At most one work item serves both lists, which keeps the file steps in order. The reference
    // it captures keeps this object alive until it has run.
    if (_powerOffThreadScheduled) return;
    _powerOffThreadScheduled = true;
    Ref<ClusterDatastore> self(this);
    _owner.ScheduleDatastoreIO(false, [self] { self->PowerOffWork(); });
}

void ClusterDatastore::PowerOffWork() {
    for (;;) {
        bool creations, removals;
        {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            creations = !_createPowerOffFileList.empty();
            removals = !_powerOffRemoveList.empty();
            if (!creations && !removals) {
                // Cleared under the same lock that found both lists empty. A request added just
                // before is seen by this pass, and one added just after finds the flag clear and
                // schedules a new item; clearing it outside the lock could strand a request.
                _powerOffThreadScheduled = false;
                return;
            }
        }
        // Creations go first, the order AddPowerOffFile relies on when it drops a waiting removal.
        if (creations) CreatePowerOffFiles();
        if (removals) RemovePowerOffFiles();
    }
}

void ClusterDatastore::CreatePowerOffFiles() {
    const std::string faultDomainId = _hbOwner ? _hbOwner->FaultDomainId() : std::string();
    for (;;) {
        Ref<CreatePowerOffFileOp> op;
        {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            if (_createPowerOffFileList.empty()) return;
            // The operation stays at the head of the list during the I/O, where
            // CheckPowerOffFileTimeout finds it through its start time and progress flag.
            op = _createPowerOffFileList.front();
            op->inProgress = true;
            op->startTime = _owner.NowUs();
            QUILLET_LOG(Log(), Level::Verbose, "Creating power off file for %1", op->vmPath);
        }
        int32_t error = 0;
        std::string filePath;
        Ref<ClusterFileIO::File> file;
        Brix::AgentFileSystem* io = &_owner.Files();
        if ((error = PowerOffFilePath(_path, op->vmPath, filePath))) {
            QUILLET_LOG(Log(), Level::Error, "Error getting power off path for %1", op->vmPath);
        } else if ((error = io ? io->OpenFile(filePath, kCreateFlags, 0600, file) : ENOENT)) {
            QUILLET_LOG(Log(), Level::Error, "Error creating power off file at %1 error %2",
                        filePath, ErrorText(error));
        } else {
            // Only a warning: the whole id is still written, and the reader cuts its own id to the
            // same length before comparing.
            if (faultDomainId.size() > kMaxPowerOffFileBytes)
                QUILLET_LOG(Log(), Level::Warning,
                            "Fault domain id is too long: %1 - only first %2 bytes will be read in",
                            faultDomainId, kMaxPowerOffFileBytes);
            error = file->Write(faultDomainId.data(), static_cast<int32_t>(faultDomainId.size()));
            // Success is reported only after the sync, because the VM is powered off on the
            // strength of it.
            if (error == 0) error = file->Sync();
            if (error)
                QUILLET_LOG(Log(), Level::Error, "Error writing to power off file %1: %2",
                            filePath, ErrorText(error));
        }
        if (error) {
            if (file) file->Close();
            std::deque<Ref<CreatePowerOffFileOp>> failed;
            {
                KvxMutex::Locker hold(_datastoreLock.GetPtr());
                QUILLET_LOG(Log(), Level::Verbose, "Failing %1 pending power offs because of error %2",
                            _createPowerOffFileList.size(), ErrorText(error));
                // One error fails every creation in the list rather than trying each in turn. The
                // current one is among them unless a timeout has already taken it.
                failed = TakeUnansweredCreationsLocked();
            }
            for (const Ref<CreatePowerOffFileOp>& each : failed)
                each->Answer(PowerOffFileError);
            return;
        }
        QUILLET_LOG(Log(), Level::Verbose, "Created power off file at %1", filePath);
        // Does nothing when the timeout has already answered this operation.
        op->Report(PowerOffFileOk);
        file->Close();
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        // A timeout during the I/O empties the list, and the same VM may have been queued again
        // since. The head is then a different operation with the same path, so popping it or
        // erasing the map entry by path would lose the new request; it is left for the next turn
        // of the loop.
        if (!_createPowerOffFileList.empty() && _createPowerOffFileList.front() == op) {
            _createPowerOffFileList.pop_front();
            _powerOffOps.erase(op->vmPath);
        } else {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Don't remove vm %1 from _createPowerOffFileList as it's different from "
                        "the first element",
                        op->vmPath);
        }
    }
}

void ClusterDatastore::RemovePowerOffFiles() {
    for (;;) {
        std::string vmPath;
        {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            if (_powerOffRemoveList.empty()) return;
            // Taken now: a creation may drop a later one meanwhile.
            vmPath = _powerOffRemoveList.front();
            _powerOffRemoveList.pop_front();
        }
        std::string filePath;
        int32_t error = PowerOffFilePath(_path, vmPath, filePath);
        if (error == 0) error = _owner.Files().Unlink(filePath);
        // A file that is already gone meets the request.
        const bool removed = error == 0 || error == ENOENT;
        if (error == 0) QUILLET_LOG(Log(), Level::Verbose, "Removed power off file %1", filePath);
        if (!removed)
            QUILLET_LOG(Log(), Level::Warning, "Removal of %1 failed with error %2", vmPath,
                        ErrorText(error));
        std::deque<std::string> aborted;
        {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            // After a failure the waiting removals are given up and logged, not tried again.
            // Swapping them out under the lock lets the logging run without it.
            if (!removed) aborted.swap(_powerOffRemoveList);
        }
        for (const std::string& each : aborted)
            QUILLET_LOG(Log(), Level::Warning, "Aborting remove of power off %1", each);
        if (!removed) return;
    }
}

// Caller holds the datastore lock.
void ClusterDatastore::CheckPowerOffFileTimeout() {
    if (_createPowerOffFileList.empty()) return;
    const Ref<CreatePowerOffFileOp>& first = _createPowerOffFileList.front();
    // Only the head can be in progress, so it alone is timed. The limit itself still passes: with
    // a start at 10 s and a timeout of 30 s, a check at 40 s does nothing and the next one after
    // it fires.
    if (!first->inProgress || _powerOffCreateTimeoutUs == 0 ||
        _owner.NowUs() - first->startTime <= _powerOffCreateTimeoutUs)
        return;
    QUILLET_LOG(Log(), Level::Verbose, "Power-off file creation timeout for %1", first->vmPath);
    // The creations behind the head time out with it, since the one worker is still busy with that
    // file. This call clears the list, so the reference to its first element must not be used
    // afterwards.
    const std::deque<Ref<CreatePowerOffFileOp>> timedOut = TakeUnansweredCreationsLocked();
    // The callbacks go to a work item because the caller holds the datastore lock here. The copied
    // queue keeps the operations alive until then.
    auto report = [timedOut] {
        for (const Ref<CreatePowerOffFileOp>& op : timedOut) {
            QUILLET_LOG(Log(), Level::Warning, "Timeout of power-off file creation for %1",
                        op->vmPath);
            op->Answer(PowerOffFileTimedOut);
        }
    };
    if (_hbOwner)
        _hbOwner->ScheduleWorkItem("PowerOffFileTimeout", std::move(report));
    else
        KvxUtilScheduleWorkItem("PowerOffFileTimeout", std::move(report));
}

// Answers through the callback from the I/O queue: Ok when the content matches this fault domain's
// id, None when the file is missing or names another, Error when the path, the open or the read
// fails. On distributed storage it returns without calling back.
void ClusterDatastore::CheckIfPowerOffFileExists(const std::string& vmPath,
                                                 PowerOffCallback callback) {
    if (IsDistributedStorage()) return;
    Ref<ClusterDatastore> self(this);
    _owner.ScheduleDatastoreIO(false, [self, vmPath, callback] {
        QUILLET_LOG(Log(), Level::Verbose, "Checking power off file for %1", vmPath);
        std::string filePath;
        if (PowerOffFilePath(self->_path, vmPath, filePath)) {
            QUILLET_LOG(Log(), Level::Error, "Error getting power off path for %1", vmPath);
            return callback(vmPath, PowerOffFileError);
        }
        Brix::AgentFileSystem* io = &self->_owner.Files();
        Ref<ClusterFileIO::File> file;
        // A planted link is no power-off file.
        const int32_t error = io ? io->OpenFile(filePath, O_RDONLY | O_NOFOLLOW, 0, file) : ENOENT;
        if (error == ENOENT) {
            QUILLET_LOG(Log(), Level::Verbose, "Power off file %1 not found", filePath);
            return callback(vmPath, PowerOffFileNone);
        }
        if (error) {
            QUILLET_LOG(Log(), Level::Error, "Error opening power off file at %1 error %2",
                        filePath, ErrorText(error));
            return callback(vmPath, PowerOffFileError);
        }
        char buffer[kMaxPowerOffFileBytes];
        int32_t count = 0;
        const int32_t readError = file->Read(buffer, sizeof buffer, count);
        file->Close();
        if (readError) {
            QUILLET_LOG(Log(), Level::Error, "Failed to read power off file %1: %2", filePath,
                        ErrorText(readError));
            return callback(vmPath, PowerOffFileError);
        }
        // The count sets the length, as the buffer has no terminating zero.
        const std::string content(buffer, static_cast<size_t>(count));
        // An id longer than a reader takes is compared as far as it reads.
        const std::string faultDomainId =
            (self->_hbOwner ? self->_hbOwner->FaultDomainId() : std::string())
                .substr(0, kMaxPowerOffFileBytes);
        // Were the limit four bytes, an id "abcdef" would be written whole, read back as "abcd"
        // and compared with "abcd". A file left empty by an interrupted creation does not match a
        // non-empty id.
        if (content == faultDomainId) {
            QUILLET_LOG(Log(), Level::Verbose, "Power off file %1 exists", filePath);
            return callback(vmPath, PowerOffFileOk);
        }
        QUILLET_LOG(Log(), Level::Info,
                    "Found stale power off file for %1 with faultDomainId=%2 - treating as not "
                    "found",
                    vmPath, content);
        callback(vmPath, PowerOffFileNone);
    });
}

}  // namespace Brix::Cluster
