/*
 * Keeps a host's heartbeat and power-on list on a datastore: a time rewritten in place in one
 * file, or the file's lock verified on a Tarvo datastore, and the VM list in a second file.
 * Heartbeat is called with the current time, decides under the lock whether a step is due and
 * schedules CreateHeartbeatFile or DoHeartbeatIO, which do their I/O without the lock and then
 * store the outcome. Disable has the files closed or removed once the last step has ended.
 * CleanupDir works apart from this and removes what other hosts left behind.
 */
#include "brix/qel/cluster/datastores/HBDatastore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/common/LockRanks.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

// Used for the power-on list, which is written whole: without O_TRUNC a shorter list would keep
// the tail of a longer one.
constexpr int32_t kOpenFlags = ClusterFileIO::kLockFlag | O_RDWR | O_TRUNC;
constexpr int32_t kCreateFlags = kOpenFlags | O_CREAT;
// The heartbeat file is rewritten in place: a truncation would give its
// block back, and on a full datastore the next write could not have it.
constexpr int32_t kHeartbeatOpenFlags = ClusterFileIO::kLockFlag | O_RDWR;
constexpr uint32_t kCreateMode = 0666;
constexpr const char* kHbSuffix = "-hb";
constexpr const char* kPowerOnSuffix = "-poweron";

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The comparison is strict, so a file named just "-hb" does not match and CleanupDir gets no
    // empty host id from it.
    return text.size() > suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An absolute path without empty, "." or ".." components and without a
// trailing "/".
bool IsNormalisedPath(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
    size_t at = 1;
    // Walks the components between slashes. "/a/b" yields "a" and "b" and passes; "/a//b" yields
    // an empty one in the middle and is refused. The test above has already turned away "" and
    // "/".
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(at, end - at);
        if (component.empty() || component == "." || component == "..") return false;
        at = end + 1;
    }
    return true;
}

// Opens a heartbeat file, creating it when it is missing.
int32_t OpenHeartbeatFile(Brix::AgentFileSystem& io, const std::string& path,
                          Ref<ClusterFileIO::File>& file) {
    int32_t error = io.OpenFile(path, kHeartbeatOpenFlags, 0, file);
    if (error == ENOENT)
        error = io.OpenFile(path, kHeartbeatOpenFlags | O_CREAT, kCreateMode, file);
    return error;
}

// Lstat looks at the entry itself, so a symbolic link is refused with ELOOP instead of followed.
// EEXIST from Mkdir is accepted because another host may create the directory in between; the
// second Lstat then judges whatever is there.
int32_t CheckDirectory(Brix::AgentFileSystem& files, const std::string& path, bool create) {
    struct stat info;
    if (const int32_t error = files.Lstat(path, info)) {
        if (error != ENOENT || !create) return error;
        const int32_t made = files.Mkdir(path, 0700);
        if (made != 0 && made != EEXIST) return made;
        if (const int32_t again = files.Lstat(path, info)) return again;
    }
    if (S_ISLNK(info.st_mode)) return ELOOP;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

bool IsPlainFileName(const std::string& name) {
    // The name gets joined into paths: a slash would lead to another directory, and a NUL would
    // cut the path short where it is passed on as a C string.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

int32_t BuildAgentDirectory(const std::string& datastore, const std::string& faultDomainId,
                            std::string& out) {
    // The id is tested with its prefix, so an empty id or ".." still makes an ordinary name.
    // "/ds/vol1" with "fd7" gives "/ds/vol1/.Nimbara-HA/QEL-fd7". The disk is not touched, and out
    // keeps its value on EINVAL.
    if (!IsNormalisedPath(datastore) || !IsPlainFileName("QEL-" + faultDomainId) ||
        faultDomainId.find('/') != std::string::npos)
        return EINVAL;
    out = datastore + "/.Nimbara-HA/QEL-" + faultDomainId;
    return 0;
}

int32_t VerifyAgentDirectory(const std::string& datastore, const std::string& faultDomainId,
                             bool create, std::string& out, Brix::AgentFileSystem& files) {
    std::string path;
    if (int32_t error = BuildAgentDirectory(datastore, faultDomainId, path)) return error;
    // The parent goes first, since the second directory can be made only inside it. Without create
    // a missing directory is returned as ENOENT, and out is set only when both checks pass.
    if (int32_t error = CheckDirectory(files, datastore + "/.Nimbara-HA", create)) return error;
    if (int32_t error = CheckDirectory(files, path, create)) return error;
    out = path;
    return 0;
}

std::string FormatPowerOnList(uint64_t version, bool isolated,
                              const std::set<std::string>& vms) {
    std::ostringstream text;
    text << version << "\n" << (isolated ? 1 : 0) << "\n" << vms.size() << "\n";
    for (const std::string& path : vms) {
        Brix::WriteString(path, text);
        text << "\n";
    }
    return text.str();
}

bool HeartbeatValueProvesLife(uint64_t lastValue, uint64_t newValue) {
    // Any change proves life, not just an increase, because the value comes from the writing
    // host's clock, which may be set back. 0 stands for no reading: from 0 to 500 proves nothing,
    // 500 to 500 neither, but 500 to 480 does.
    return lastValue != 0 && newValue != 0 && newValue != lastValue;
}

int64_t ConfigSecondsUs(Brix::AgentSettings& from, const char* key,
                        int64_t fallbackSeconds) {
    // The settings are in seconds and the times here in microseconds, so a value of 5 becomes
    // 5,000,000.
    return from.GetLong(fallbackSeconds, key) * 1'000'000;
}

HBDatastore::Settings HBDatastore::Settings::Read(Brix::AgentSettings& from) {
    auto seconds = [&from](const char* key, int64_t fallbackSeconds) {
        return ConfigSecondsUs(from, key, fallbackSeconds);
    };
    Settings s;
    s.writeIntervalUs = seconds("qel.datastoreHeartbeatWriteInterval", 5);
    s.lockVerifyUs = seconds("qel.datastoreLockVerifyTime", 30);
    s.powerOnListIntervalUs = seconds("powerOnListWriteInterval", 30);
    // Serves two purposes: the wait before a failed creation is tried again, and how long writes
    // on an open file may keep failing before it is closed and opened anew.
    s.ioRetryUs = seconds("qel.ioRetryTime", 60);
    return s;
}

// The clock given to IOError and _owner both refer to the caller's owner, which therefore has to
// outlive this object and its scheduled steps.
HBDatastore::HBDatastore(Owner& owner, const Settings& settings, std::string hostId,
                         std::string datastore)
    : IOError([&owner] { return owner.NowUs(); }),
      _owner(owner),
      _settings(settings),
      _hostId(std::move(hostId)),
      _datastore(std::move(datastore)),
      _lock(new KvxMutex("hbDatastoreLock", Brix::kHbDatastoreLockRank)) {}

// Opens nothing; the next Heartbeat call creates the file. The first non-zero type stays, so
// enabling again with another type does not change how the heartbeat is kept.
void HBDatastore::Enable(uint32_t dsType) {
    QUILLET_LOG(Log(), Level::Verbose, "HBDatastore::Enable: %1", _datastore);
    KvxMutex::Locker hold(_lock.GetPtr());
    if (_dsType == 0) _dsType = dsType;
    _enabled = true;
}

// A second call returns before it can alter _removeOnClose. With a step still running,
// CloseOnLastIO does nothing here, and EndIO calls it again when the last step ends.
void HBDatastore::Disable(bool removeFiles) {
    QUILLET_LOG(Log(), Level::Verbose, "HBDatastore::Disable: %1 removeFiles %2", _datastore,
                removeFiles);
    KvxMutex::Locker hold(_lock.GetPtr());
    if (!_enabled) return;
    _enabled = false;
    // A creation still in flight counts: its files go once it has ended.
    _removeOnClose = removeFiles && (_file || _iosInProgress > 0);
    CloseOnLastIO();
}

// False between Enable and the end of the file's creation, and again after a failing file has been
// closed.
bool HBDatastore::IsHeartbeating() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _enabled && _file;
}

bool HBDatastore::IsEnabled() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _enabled;
}

Brix::AgentFileSystem& HBDatastore::Owner::Files() {
    return *Brix::ProcessFileSystem();  // the registration keeps it
}

TarvoUtils* HBDatastore::Owner::Tarvo() {
    return TarvoUtils::GetInstance();
}

// The item holds a reference, so the object lives until the step has run. The caller raises
// _iosInProgress first, and the step gives it back through EndIO.
void HBDatastore::Schedule(void (HBDatastore::*step)()) {
    Ref<HBDatastore> self(this);
    _owner.ScheduleDatastoreIO(CurrentError() != 0, [self, step] { (self.GetPtr()->*step)(); });
}

void HBDatastore::Heartbeat(int64_t nowUs) {
    KvxMutex::Locker hold(_lock.GetPtr());
    if (!_enabled) return;
    // A write that failed on the open file is tried again at its own
    // period, so that the heartbeat goes on as soon as the datastore
    // answers; only the file's creation waits out the retry time.
    if (_file) {
        if (_ioInProgress) {
            QUILLET_LOG(Log(), Level::Verbose, "Already heartbeating for %1", _datastore);
            return;
        }
        if (nowUs < _nextHeartbeatTime) return;
        // Both are set under the lock before the step is scheduled, so a further call sees it at
        // once and does not start a second one. _iosInProgress decides when files may close;
        // _ioInProgress marks a running beat.
        ++_iosInProgress;
        _ioInProgress = true;
        Schedule(&HBDatastore::DoHeartbeatIO);
        return;
    }
    const uint64_t errorTime = CurrentErrorTime();
    // With a retry time of 60 seconds, a creation that failed at second 100 is not tried again
    // before second 160.
    if (errorTime != 0 && nowUs - static_cast<int64_t>(errorTime) < _settings.ioRetryUs) return;
    if (_iosInProgress > 0) {
        QUILLET_LOG(Log(), Level::Verbose, "%1 ios in progress for %2 heartbeat",
                    _iosInProgress, _datastore);
        return;
    }
    QUILLET_LOG(Log(), Level::Verbose, "Creating heartbeat file for %1", _datastore);
    ++_iosInProgress;
    _ioInProgress = true;
    Schedule(&HBDatastore::CreateHeartbeatFile);
}

// Each failure breaks out to the common tail, which records the result and ends the I/O. _file
// stays unset unless the file was opened, so Heartbeat comes back here after the retry time.
void HBDatastore::CreateHeartbeatFile() {
    int32_t result = 0;
    std::string dirPath;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        _dirPath.clear();
    }
    uint32_t dsType;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        dsType = _dsType;
    }
    do {
        // The host id becomes part of both file names.
        if (!IsPlainFileName(_hostId)) {
            result = EINVAL;
            QUILLET_LOG(Log(), Level::Error, "Heartbeat can't verify datastore path for datastore %1",
                        _datastore);
            break;
        }
        if ((result = _owner.CheckQelDirectory(_datastore, true, dirPath))) {
            QUILLET_LOG(Log(), Level::Error,
                        "Heartbeat can't verify datastore path for datastore %1", _datastore);
            break;
        }
        std::string powerOnPath, hbPath;
        PowerOnFilePath(dirPath, _hostId, powerOnPath);
        HeartbeatFilePath(dirPath, _hostId, hbPath);
        {
            KvxMutex::Locker hold(_lock.GetPtr());
            _dirPath = dirPath;
            _powerOnPath = powerOnPath;
        }
        // A list left from an earlier run would name VMs that may no longer run here, so it goes
        // before the heartbeat starts. It is fine if there was none.
        const int32_t removed = _owner.Files().Unlink(powerOnPath);
        if (removed != 0 && removed != ENOENT) {
            QUILLET_LOG(Log(), Level::Error, "Heartbeat failed to remove %1 with %2",
                        powerOnPath, ErrorText(removed));
            result = removed;
            break;
        }
        {
            KvxMutex::Locker hold(_lock.GetPtr());
            // Without a last write time the list is due at the first beat, and the empty VM set
            // makes any VM count as new.
            _lastPowerOnListWriteTime.reset();
            _lastPowerOnListVersion = 0;
            _lastPowerOnListVms.clear();
            // Stored before the file is opened, so that a Disable during the creation still knows
            // which file to remove.
            _hbPath = hbPath;
        }
        QUILLET_LOG(Log(), Level::Info, "Creating heartbeat file %1 @ %2", hbPath, _datastore);
        Ref<ClusterFileIO::File> file;
        if ((result = OpenHeartbeatFile(_owner.Files(), hbPath, file))) {
            QUILLET_LOG(Log(), Level::Error,
                        "Heartbeat failed to open/create file %1 on datastore %2 - will retry later",
                        hbPath, _datastore);
            break;
        }
        int64_t next;
        // On a Tarvo datastore nothing is written; the beat is a check of the file's lock, which
        // has its own interval.
        if (dsType != kDsTypeTarvo) {
            result = WriteHeartbeat(*file, false);
            next = _owner.NowUs() + _settings.writeIntervalUs;
        } else {
            next = _owner.NowUs() + _settings.lockVerifyUs;
        }
        // The file is kept even if its first write failed, so the next beat retries the write
        // instead of creating anew. This lock must be let go before EndIO, which takes it again.
        KvxMutex::Locker hold(_lock.GetPtr());
        _nextHeartbeatTime = next;
        _file = file;
        // A first write that failed is tried again at the next beat.
        if (result == 0) _writesFailingSince.reset();
        else _writesFailingSince = _owner.NowUs();
    } while (false);
    RecordResult(result);
    EndIO();
    KvxMutex::Locker hold(_lock.GetPtr());
    _ioInProgress = false;
}

void HBDatastore::DoHeartbeatIO() {
    std::string oldDir, powerOnPath, hbPath;
    Ref<ClusterFileIO::File> file;
    uint32_t dsType;
    std::optional<int64_t> lastWrite;
    uint64_t lastVersion;
    std::set<std::string> lastVms;
    bool retrying;
    {
        // The step works on copies, so that the lock is free during slow I/O and a Disable or a
        // status query does not wait for the datastore.
        KvxMutex::Locker hold(_lock.GetPtr());
        retrying = _writesFailingSince.has_value();
        oldDir = _dirPath;
        powerOnPath = _powerOnPath;
        hbPath = _hbPath;
        file = _file;
        dsType = _dsType;
        lastWrite = _lastPowerOnListWriteTime;
        lastVersion = _lastPowerOnListVersion;
        lastVms = _lastPowerOnListVms;
    }
    int32_t result = 0;
    // A write on the open file failed: the file stays open and the write is
    // tried again at the next beat.
    bool writeFailed = false;
    bool pathChanged = false, report = true;
    std::string dirPath;
    _owner.GetQelDirectory(_datastore, dirPath);
    // The open file lies in the old directory. It is closed below and the next Heartbeat creates
    // one under the new path; no result is recorded, because no I/O was tried.
    if (dirPath != oldDir) {
        QUILLET_LOG(Log(), Level::Info, "Qel path for datastore %1 changed from %2 to %3",
                    _datastore, oldDir, dirPath);
        pathChanged = true;
        report = false;
    }
    bool skipHeartbeat = pathChanged || !file;
    // Decides about losses, while additions do not wait. If a and b were last written, a list with
    // just a waits for the interval, but a and c is written at once because c is new.
    // std::includes needs sorted input, which the sets give.
    const bool listDue =
        !lastWrite || _owner.NowUs() - *lastWrite > _settings.powerOnListIntervalUs;
    bool isolated = false;
    std::set<std::string> vms;
    uint64_t version = 0;
    // A VM powered on here goes out at once, whatever the interval: a master
    // reading an older list would take it for one to restart elsewhere. A
    // list that finds no room (a full datastore) is tried again at the next
    // beat and the heartbeat goes on, for this host is alive all the same;
    // any other failure is the datastore's, as a heartbeat's would be.
    if (!skipHeartbeat && _owner.GetPowerOnList(lastVersion, isolated, vms, version) &&
        (listDue || !std::includes(lastVms.begin(), lastVms.end(), vms.begin(), vms.end()))) {
        const int32_t written = WritePowerOnList(isolated, vms, version, retrying);
        if (written == 0) {
            // Remembered after a successful write only, so a list that failed still counts as
            // unwritten at the next beat.
            KvxMutex::Locker hold(_lock.GetPtr());
            _lastIsolated = isolated;
            _lastPowerOnListVersion = version;
            _lastPowerOnListVms = vms;
            _lastPowerOnListWriteTime = _owner.NowUs();
        } else if (written != EBUSY) {
            QUILLET_LOG(Log(), Level::Verbose, "Failed to write vm list file %1", powerOnPath);
            if (written != ENOSPC && written != EDQUOT) {
                result = written;
                skipHeartbeat = writeFailed = true;
            }
        }
    }
    if (!skipHeartbeat) {
        if (dsType != kDsTypeTarvo) {
            result = WriteHeartbeat(*file, retrying);
            writeFailed = result != 0;
            KvxMutex::Locker hold(_lock.GetPtr());
            _nextHeartbeatTime = _owner.NowUs() + _settings.writeIntervalUs;
        } else {
            TarvoUtils* tarvo = _owner.Tarvo();
            // Without Tarvo the result is ENOENT, which closes the file below. After a failed
            // check the next beat time is not moved on, so a file kept open is checked again at
            // the next call.
            result = tarvo ? tarvo->VerifyFileLock(*file) : ENOENT;
            if (result == 0) {
                KvxMutex::Locker hold(_lock.GetPtr());
                _nextHeartbeatTime = _owner.NowUs() + _settings.lockVerifyUs;
            } else {
                QUILLET_LOG(Log(), Level::Error, "Lock verify for file %1 failed: %2", hbPath,
                            ErrorText(result));
            }
        }
    }
    if (report) RecordResult(result);
    Ref<ClusterFileIO::File> closing;
    bool recovered = false;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        const int64_t now = _owner.NowUs();
        // A changed path or a failed lock check closes the file at once, except for EBUSY. Failed
        // writes get the retry time instead: failing since second 100 with a limit of 60, the file
        // is closed at the first beat from second 160 on.
        bool close = pathChanged || (result != 0 && result != EBUSY && !writeFailed);
        if (writeFailed) {
            _nextHeartbeatTime = now + _settings.writeIntervalUs;
            if (!_writesFailingSince)
                _writesFailingSince = now;
            else if (now - *_writesFailingSince >= _settings.ioRetryUs)
                close = true;  // a datastore that keeps failing is opened anew
        } else if (result == 0 && !pathChanged && !skipHeartbeat && _writesFailingSince) {
            recovered = true;
            _writesFailingSince.reset();
        }
        if (close) {
            // Taken out under the lock but closed after it, since Close may be slow. With _file
            // already null, the EndIO that follows does not close it a second time.
            closing = _file;
            _file = nullptr;
            _removeOnClose = false;
            _writesFailingSince.reset();
        }
        _ioInProgress = false;
    }
    if (recovered)
        QUILLET_LOG(Log(), Level::Info, "DS heartbeat writes to file %1 work again", hbPath);
    if (closing) closing->Close();
    EndIO();
}

int32_t HBDatastore::WriteHeartbeat(ClusterFileIO::File& file, bool retrying) {
    const uint64_t now = static_cast<uint64_t>(_owner.NowUs());
    // Failures repeated from beat to beat are logged at a lower level, so a long outage does not
    // fill the log with errors.
    const auto level = retrying ? Level::Verbose : Level::Error;
    // The file stays open between beats, so the position has to go back to the start; otherwise
    // the times would be appended and the first one would never change.
    if (int32_t error = file.Seek(0, SEEK_SET)) {
        QUILLET_LOG(Log(), level, "DS heartbeat seeks for file %1 failed: %2", file.Path(),
                    ErrorText(error));
        return error;
    }
    if (int32_t error = file.Write(&now, sizeof now)) {
        QUILLET_LOG(Log(), level, "DS heartbeat writes to file %1 failed: %2", file.Path(),
                    ErrorText(error));
        return error;
    }
    file.Sync();
    return 0;
}

int32_t HBDatastore::WritePowerOnList(bool isolated, const std::set<std::string>& vms,
                                      uint64_t version, bool retrying) {
    const auto level = retrying ? Level::Verbose : Level::Error;
    std::string path;
    {
        KvxMutex::Locker hold(_lock.GetPtr());
        path = _powerOnPath;
    }
    QUILLET_LOG(Log(), Level::Verbose, "Writing power-on-list @ %1 with %2 vms isolated=%3",
                path, vms.size(), isolated);
    Brix::AgentFileSystem& io = _owner.Files();
    if (path.empty()) return ENOENT;
    Ref<ClusterFileIO::File> file;
    // Tries the existing file first and creates it only on ENOENT. EBUSY is returned without a log
    // entry, and DoHeartbeatIO goes on with the heartbeat.
    int32_t error = io.OpenFile(path, kOpenFlags, 0, file);
    if (error == EBUSY) return EBUSY;
    if (error == ENOENT) {
        if ((error = io.OpenFile(path, kCreateFlags, kCreateMode, file))) {
            QUILLET_LOG(Log(), level, "Creation of power-on-list file %1 failed: %2",
                        path, ErrorText(error));
            return error;
        }
    } else if (error) {
        QUILLET_LOG(Log(), level, "Open of power-on-list file %1 failed: %2", path,
                    ErrorText(error));
        return error;
    }
    const std::string text = FormatPowerOnList(version, isolated, vms);
    // Write takes a 32-bit length, so a larger text is refused before the cast could cut it.
    if (text.size() > INT32_MAX) error = EFBIG;
    if (!error) error = file->Write(text.data(), static_cast<int32_t>(text.size()));
    if (error) {
        QUILLET_LOG(Log(), level, "Write to power-on-list file %1 failed: %2", path,
                    ErrorText(error));
    } else if ((error = file->Sync())) {
        QUILLET_LOG(Log(), level, "Sync of power-on-list file %1 failed: %2", path,
                    ErrorText(error));
    }
    // Closed after a failure as well, so the handle is not left open. Close's own error counts
    // only if nothing failed before, as the earlier one is the cause.
    const int32_t closed = file->Close();
    return error ? error : closed;
}

// Takes the lock itself, so a step must not hold it when calling.
void HBDatastore::EndIO() {
    KvxMutex::Locker hold(_lock.GetPtr());
    --_iosInProgress;
    // While enabled the I/O steps decide themselves whether the file closes.
    if (_enabled) return;
    CloseOnLastIO();
}

// Called with the lock held, by Disable and by EndIO. While a step is running it does nothing; the
// last one to end gets through.
void HBDatastore::CloseOnLastIO() {
    if (_iosInProgress != 0) return;
    Ref<HBDatastore> self(this);
    if (_removeOnClose) {
        _removeOnClose = false;
        _owner.ScheduleDatastoreIO(CurrentError() != 0, [self] {
            Ref<ClusterFileIO::File> file;
            std::string hbPath, powerOnPath;
            {
                KvxMutex::Locker hold(self->_lock.GetPtr());
                // The file and paths are read when the item runs, and the slow removal happens
                // outside the lock. An empty hbPath means that no creation got as far as naming
                // the file.
                file = self->_file;
                self->_file = nullptr;
                hbPath = self->_hbPath;
                powerOnPath = self->_powerOnPath;
            }
            if (!hbPath.empty()) RemoveFiles(self->_owner.Files(), file, hbPath, powerOnPath);
        });
    } else if (_file) {
        // Moved out of _file at once, so a creation after a new Enable sets its own file and this
        // item closes the old one.
        Ref<ClusterFileIO::File> file = _file;
        _file = nullptr;
        // A re-enabled datastore's creation may run ahead of this item.
        file->CloseLater();
        _owner.ScheduleDatastoreIO(CurrentError() != 0, [file] { file->Close(); });
    }
}

int32_t HBDatastore::RemoveFiles(Brix::AgentFileSystem& io, Ref<ClusterFileIO::File> file,
                                 const std::string& hbPath,
                                 const std::string& powerOnPath) {
    int32_t error = 0;
    // The list goes first and the heartbeat file last: if the list cannot be removed, the
    // heartbeat file stays too. The file, which may be null, is closed in both cases. A missing
    // list is no error, but a missing heartbeat file is returned as ENOENT.
    if (!powerOnPath.empty()) {
        QUILLET_LOG(Log(), Level::Verbose, "Removing powerOn list file %1", powerOnPath);
        error = io.Unlink(powerOnPath);
        if (error == ENOENT) error = 0;
        if (error)
            QUILLET_LOG(Log(), Level::Error,
                        "Failed to remove powerOn list file %1 with error %2 - will retry later",
                        powerOnPath, ErrorText(error));
    }
    if (file) file->Close();
    if (error) return error;
    QUILLET_LOG(Log(), Level::Verbose, "Removing heartbeat file %1", hbPath);
    if ((error = io.Unlink(hbPath)))
        QUILLET_LOG(Log(), Level::Error,
                    "Failed to remove heartbeat file %1 with error %2 - will retry later", hbPath,
                    ErrorText(error));
    return error;
}

void HBDatastore::CleanupDir(Owner& owner, const ClusterHostList& hostList) {
    // Turns the host list around, so each datastore is visited once with the hosts that use it for
    // heartbeats. A host that is listed but does not use this datastore counts as stale on it.
    std::map<std::string, std::set<std::string>> hostsByDatastore;
    for (const ClusterHostEntry& host : hostList.hosts)
        for (const std::string& datastore : host.heartbeatDatastores)
            hostsByDatastore[datastore].insert(host.hostId);
    for (const auto& [datastore, hosts] : hostsByDatastore) {
        if (owner.IsRemoteDraloDatastore(datastore)) {
            QUILLET_LOG(Log(), Level::Error, "CleanupDir invoked for remoteDralo datastore : %1",
                        datastore);
            continue;
        }
        std::string dirPath;
        // Called without create, so cleaning up does not make directories on a datastore that has
        // none.
        if (int32_t error = owner.CheckQelDirectory(datastore, false, dirPath)) {
            QUILLET_LOG(Log(), Level::Verbose, "Access of %1 failed with error %2 - will retry later",
                        datastore, error);
            continue;
        }
        QUILLET_LOG(Log(), Level::Verbose, "Opening %1 for cleanup", dirPath);
        Brix::AgentFileSystem& files = owner.Files();
        std::vector<std::string> names;
        if (int32_t error = files.ReadDirectory(dirPath, names)) {
            QUILLET_LOG(Log(), Level::Error, "Failed to open %1 with error %2", dirPath,
                        ErrorText(error));
            continue;
        }
        // A set, so a host with both files is handled once.
        std::set<std::string> stale;
        for (const std::string& name : names) {
            std::string id;
            if (EndsWith(name, kHbSuffix))
                id = name.substr(0, name.size() - 3);
            else if (EndsWith(name, kPowerOnSuffix))
                id = name.substr(0, name.size() - 8);
            else
                continue;
            // Only regular files: a planted link is neither opened nor
            // followed.
            struct stat info;
            if (files.Lstat(dirPath + "/" + name, info) != 0 || !S_ISREG(info.st_mode)) continue;
            if (hosts.count(id)) continue;
            QUILLET_LOG(Log(), Level::Verbose, "host %1 not in host list", id);
            stale.insert(id);
        }
        for (const std::string& id : stale) {
            std::string hbPath, powerOnPath;
            HeartbeatFilePath(dirPath, id, hbPath);
            PowerOnFilePath(dirPath, id, powerOnPath);
            Ref<ClusterFileIO::File> file;
            // Opening takes the file's lock, and EBUSY means another holder still has it, so that
            // id is left alone. If only a power-on list remained, the heartbeat file is created
            // here and removed again with it. Other errors end the work on this datastore, not on
            // the next.
            const int32_t opened = OpenHeartbeatFile(files, hbPath, file);
            if (opened) {
                QUILLET_LOG(Log(), Level::Verbose, "Open of %1 failed with error %2", hbPath,
                            opened);
                if (opened == EBUSY) continue;
                break;
            }
            const int32_t removed = RemoveFiles(files, file, hbPath, powerOnPath);
            if (removed != 0 && removed != ENOENT && removed != EBUSY) break;
        }
    }
    // Called once at the end, even if some datastores were skipped or failed.
    owner.HbCleanupDone();
}

}  // namespace Brix::Cluster
