// The lock-file protocol: a directory "<path>.lck" of member files ordered by
// ticket numbers (a bakery algorithm over the file system), so that processes
// on one host, and hosts sharing the storage, exclude each other without
// kernel locks. The names, the 512-byte member record and the checksum are
// read by every other process that locks the same path: keep them exact.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/file/err.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileInt.h"
#include "lib/file/hostinfo.h"
#include "lib/file/posix.h"
#include "lib/misc/Log.h"
#include "lib/misc/base64.h"
#include "lib/string/safeAlloc.h"
#include "lib/string/str.h"

namespace {

constexpr uint32_t kEntryDirAgeLimitMsec = 8000;
// An entry directory first seen at age 0 gains 200 ms per scan. It still passes at 8000 and is
// discarded on the 42nd scan, at 8200.
constexpr uint32_t kScanIntervalMsec = 200;
constexpr uint64_t kProgressLimitMsec = 8000;
constexpr size_t kMaxFields = 16;
constexpr size_t kMaxNameLength = 64;

using ScanCallback = int (*)(const char* lockDir, const char* fileName, LockValues* member,
                             LockValues* locker);

// Set once and then kept for the life of the process, so callers may hold the pointer without
// freeing it.
std::atomic<char*> g_machineID{nullptr};

std::string Join(const std::string& dir, const std::string& name) {
    return dir + "/" + name;
}

// Sets the mode of a directory this process has just made, without the
// process umask, which other threads share. O_NOFOLLOW: a link swapped in
// meanwhile is not followed.
void SetDirectoryMode(const char* path) {
    // The mode given at creation is cut by the umask. Lockers of other users must be able to add
    // files here, so the full mode is set on the open directory. A failed open leaves the mode as
    // it was.
    int fd = Posix_Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    fchmod(fd, 0777);
    close(fd);
}

int MakeLockDirectory(const char* path) {
    int err = FileCreateDirectory(path, 0777);
    // The mode is changed only for a directory made by this call; with EEXIST it belongs to
    // someone else.
    if (err == 0) SetDirectoryMode(path);
    return err;
}

int FileLockRemoveLockingFile(const std::string& lockDir, const std::string& fileName) {
    std::string path = Join(lockDir, fileName);
    int err = FileDeletion(path.c_str(), false);
    // A file that is already gone counts as removed, since several lockers may discard the same
    // one at once.
    if (err != 0 && err != ENOENT) {
        Warning("FILE: %s of '%s' failed: %s\n", "FileLockRemoveLockingFile", path.c_str(),
                Err_Errno2String(err));
        return err;
    }
    return 0;
}

// The process start time of an execution id (the number after '-'), 0 when none.
unsigned long StartTimeOf(const std::string& executionID) {
    // For "123-4567(prog)" the number ends at the parenthesis and gives 4567. The fallback form
    // "123-0" gives 0, which FileLockValidExecutionID treats as unknown.
    size_t dash = executionID.find('-');
    if (dash == std::string::npos) return 0;
    return strtoul(executionID.c_str() + dash + 1, nullptr, 10);
}

// Runs of spaces count as one separator, so no field is empty. tooMany is set only when a further
// field follows the limit; the fields before it are still returned, and RemoveProblematic can log
// them.
std::vector<std::string> SplitFields(const char* text, size_t limit, bool* tooMany) {
    std::vector<std::string> fields;
    *tooMany = false;
    const char* p = text;
    for (;;) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        const char* end = strchr(p, ' ');
        if (end == nullptr) end = p + strlen(p);
        if (fields.size() == limit) {
            *tooMany = true;
            break;
        }
        fields.emplace_back(p, end);
        p = end;
    }
    return fields;
}

// Needs text on both sides of the first '=': "lc=5" passes, "lc=" and "=5" do not.
bool ValidPair(const std::string& field) {
    size_t eq = field.find('=');
    return eq != std::string::npos && eq > 0 && eq + 1 < field.size();
}

// ---- Reading member files --------------------------------------------------------

int RemoveProblematic(const std::string& path, const std::vector<std::string>* fields) {
    Warning("FILE: %s removing problematic lock file '%s'\n", "FileLockMemberValues",
            path.c_str());
    if (fields != nullptr && !fields->empty()) {
        Log("FILE: %s '%s' contents are:\n", "FileLockMemberValues", path.c_str());
        for (size_t i = 0; i < fields->size(); ++i) {
            Log("FILE: %s %s argv[%u]: '%s'\n", "FileLockMemberValues", path.c_str(),
                static_cast<unsigned>(i), (*fields)[i].c_str());
        }
    }
    // A successful removal is reported as ENOENT, so that a scan treats the corrupt file like one
    // that was never there and moves on to the next.
    int err = FileDeletion(path.c_str(), false);
    return err == 0 ? ENOENT : err;
}

// ---- Entry directories ----------------------------------------------------------------

// When this process first saw each entry directory it is watching. A wait
// that its maximum cuts short leaves the age for the next attempt, so that
// lockers that wait only briefly still reach the discard of an abandoned one.
std::mutex g_sightingsLock;
std::map<std::string, uint64_t> g_sightings;

uint32_t SightingAge(const std::string& entryDir) {
    uint64_t now = FileLockNowMsec();
    std::lock_guard<std::mutex> hold(g_sightingsLock);
    // emplace leaves an existing time alone, so the age counts from the first sighting even across
    // separate lock attempts.
    uint64_t first = g_sightings.emplace(entryDir, now).first->second;
    uint64_t age = now > first ? now - first : 0;
    return static_cast<uint32_t>(std::min<uint64_t>(age, UINT32_MAX));
}

// Without this, a later locker that happens to draw the same number would inherit the old age and
// be discarded too early.
void ForgetSighting(const std::string& entryDir) {
    std::lock_guard<std::mutex> hold(g_sightingsLock);
    g_sightings.erase(entryDir);
}

// A locker's entry directory is an empty directory; anything else under such
// a name (the lock directories are world-writable) stands for no locker.
bool CanBeEntryDirectory(const std::string& entryDir) {
    struct stat st;
    if (Posix_Lstat(entryDir.c_str(), &st) != 0) return true;  // gone: the next scan sees
    if (!S_ISDIR(st.st_mode)) return false;
    char** names = nullptr;
    int count = File_ListDirectory(entryDir.c_str(), &names);
    for (int i = 0; i < count; ++i) free(names[i]);
    free(names);
    // A directory that cannot be listed gives a negative count and is still taken for an entry
    // directory; waiting for it is the cautious choice.
    return count <= 0;
}

bool IsSkipped(const LockValues& locker, const std::string& name) {
    return std::find(locker.skippedEntries.begin(), locker.skippedEntries.end(), name) !=
           locker.skippedEntries.end();
}

// Adds an entry directory seen by a cleaning scan to the watch list, or marks
// it seen again.
void WatchEntry(const std::string& lockDir, const std::string& name, LockValues* locker) {
    // Names already judged not to stand for a locker would otherwise come back with every scan and
    // keep the list from emptying.
    if (IsSkipped(*locker, name)) return;
    for (FileLockActiveEntry& entry : locker->lockList) {
        if (entry.dirName == name) {
            entry.marked = true;
            return;
        }
    }
    std::string entryDir = Join(lockDir, name);
    if (!CanBeEntryDirectory(entryDir)) {
        Log("FILE: %s skipping '%s'; not an entry directory.\n", "FileLockScanDirectory",
            entryDir.c_str());
        locker->skippedEntries.push_back(name);
        return;
    }
    locker->lockList.push_back(FileLockActiveEntry{name, SightingAge(entryDir), true});
}

// ---- Scanning -----------------------------------------------------------------------

int FileLockScanDirectory(const std::string& lockDir, ScanCallback callback, LockValues* locker,
                          bool cleaning) {
    // Works in two steps. The first sorts the names and, in a cleaning scan, updates the watch
    // list. The second reads the member files and hands them to the callback, but only when the
    // watch list is empty. The callback may block for a long time, as FileLockWaitForPossession
    // does, or end the scan with an error.
    char** names = nullptr;
    int count = File_ListDirectory(lockDir.c_str(), &names);
    if (count < 0) {
        Log("FILE: %s: Could not read the directory '%s': %d\n", "FileLockScanDirectory",
            lockDir.c_str(), errno);
        return EDOM;
    }
    std::vector<std::string> members;
    int err = 0;
    for (int i = 0; i < count; ++i) {
        std::string name = names[i];
        free(names[i]);
        // After an error the loop still runs to the end, to free the remaining names.
        if (err != 0) continue;
        if (!FileLockValidName(name.c_str())) {
            Log("FILE: %s discarding %s from %s'; invalid file name.\n", "FileLockScanDirectory",
                name.c_str(), lockDir.c_str());
            err = FileLockRemoveLockingFile(lockDir, name);
            continue;
        }
        if (name[0] == 'D') {
            // The number scan passes cleaning as false and so ignores entry directories; only the
            // wait for possession has to let them finish.
            if (cleaning) WatchEntry(lockDir, name, locker);
            continue;
        }
        // An 'E' file is a record still being written. It is passed over here, and its locker is
        // represented by the entry directory.
        if (name[0] == 'M') members.push_back(name);
    }
    free(names);
    if (err != 0) return err;
    // An entry directory means that a locker is still choosing its ticket, which may turn out
    // lower than ours or equal to it. Judging the members now could miss that locker, so the scan
    // stops and FileLockScanner repeats it.
    if (!locker->lockList.empty()) return 0;

    const std::string& thisMachine = locker->machineID;
    for (const std::string& name : members) {
        // The locker's own values are already in memory, so its file is not read or checked.
        if (name == locker->memberName) {
            err = callback(lockDir.c_str(), name.c_str(), locker, locker);
            if (err != 0) return err;
            continue;
        }
        LockValues member;
        err = FileLockMemberValues(lockDir.c_str(), name.c_str(), &member);
        // The member released its lock between the listing and the read, or its file was corrupt
        // and has been removed.
        if (err == ENOENT) continue;
        if (err != 0) return err;

        // A process number can be checked only on the machine it belongs to; members from other
        // hosts are left alone.
        if (FileLockMachineIDMatch(thisMachine.c_str(), member.machineID.c_str())) {
            std::string reason;
            if (!FileLockValidExecutionID(member.executionID.c_str())) {
                // This very process wrote the record, but for another path: the lock directory was
                // moved or copied here along with the file, so it locks nothing at this place.
                reason = "invalid executionID " + member.executionID + ".";
            } else if (member.executionID == locker->executionID && member.hasLocationChecksum &&
                       member.locationChecksum != locker->locationChecksum) {
                reason = "lock file has been moved.";
            }
            if (!reason.empty()) {
                Log("FILE: %s discarding %s from %s': %s\n", "FileLockScanDirectory",
                    name.c_str(), lockDir.c_str(), reason.c_str());
                err = FileLockRemoveLockingFile(lockDir, name);
                if (err != 0) return err;
                continue;
            }
        }
        err = callback(lockDir.c_str(), name.c_str(), &member, locker);
        if (err != 0) return err;
    }
    return 0;
}

// An entry directory that cannot be removed stays in place: the locker
// passes over it from then on rather than watching it again as a new one.
void DiscardAbandonedEntry(const std::string& lockDir, const std::string& dirName,
                           LockValues* locker) {
    Log("FILE: %s discarding %s data from '%s'.\n", "FileLockScanner", dirName.c_str(),
        lockDir.c_str());
    std::string entryDir = Join(lockDir, dirName);
    // The last 'D' is the one that starts the entry's name, since the directories before it may
    // contain others: "/D/a.lck/D00042.lck" leads to "/D/a.lck/M00042.lck".
    size_t d = entryDir.rfind('D');
    std::string member = entryDir;
    member[d] = 'M';
    std::string entryFile = entryDir;
    entryFile[d] = 'E';
    // The locker may have stopped at any step, so its entry file or an already renamed member file
    // can be left behind as well.
    FileDeletion(member.c_str(), false);
    FileDeletion(entryFile.c_str(), false);
    int err = FileRemoveDirectory(entryDir.c_str());
    ForgetSighting(entryDir);
    if (err != 0 && err != ENOENT) {
        Warning("FILE: %s unable to remove '%s': %s\n", "FileLockScanner", entryDir.c_str(),
                Err_Errno2String(err));
        locker->skippedEntries.push_back(dirName);
    }
}

// A maximum of 0 has run out from the start. The 64-bit product keeps a long wait from overflowing
// when it is turned into microseconds.
bool WaitRanOut(const LockValues& locker) {
    return locker.maxWaitTimeMsec != FILELOCK_INFINITE_WAIT &&
           FileLockNowUsec() - locker.startTimeUsec >= uint64_t{locker.maxWaitTimeMsec} * 1000;
}

int FileLockScanner(const std::string& lockDir, ScanCallback callback, LockValues* locker,
                    bool cleaning) {
    // Repeats the scan until one finds no entry directory to wait for; that last scan is the one
    // that runs the callback over the members. Entries left on the list are unmarked after each
    // pass, and WatchEntry marks those it meets again.
    locker->lockList.clear();
    for (;;) {
        int err = FileLockScanDirectory(lockDir, callback, locker, cleaning);
        if (err != 0) return err;
        if (locker->lockList.empty()) return 0;

        std::vector<FileLockActiveEntry> kept;
        for (FileLockActiveEntry& entry : locker->lockList) {
            // The last scan did not see this entry, so its locker has finished and removed it.
            if (!entry.marked) {
                ForgetSighting(Join(lockDir, entry.dirName));
                continue;
            }
            if (entry.age <= kEntryDirAgeLimitMsec) {
                entry.marked = false;
                entry.age += kScanIntervalMsec;
                kept.push_back(entry);
            } else {
                DiscardAbandonedEntry(lockDir, entry.dirName, locker);
            }
        }
        locker->lockList.swap(kept);
        // Waiting for entry directories counts against the maximum wait too.
        if (!locker->lockList.empty() && WaitRanOut(*locker)) return EAGAIN;
        // Sleeps even when the list has just become empty: the members have not been looked at
        // yet, so another scan has to follow.
        FileSleeper(kScanIntervalMsec, kScanIntervalMsec);
    }
}

// Run over the members, this leaves the highest ticket in locker->lamportNumber, to which
// FileLockIntrinsicPortable adds one.
int FileLockNumberScan(const char*, const char*, LockValues* member, LockValues* locker) {
    if (member->lamportNumber > locker->lamportNumber) locker->lamportNumber = member->lamportNumber;
    return 0;
}

// The longer the wait so far, the longer the sleep, drawn between half of longest and longest. Up
// to 2 s waited it is 50 to 100 ms, after 5 s it is 250 to 500 ms, and from 20 s on 1 to 2 s. The
// random part keeps waiting lockers from polling in step.
int FileLockSleeper(LockValues* locker) {
    if (WaitRanOut(*locker)) return EAGAIN;
    uint64_t elapsed = (FileLockNowUsec() - locker->startTimeUsec) / 1000;
    uint32_t longest;
    if (elapsed <= 2000) {
        longest = 100;
    } else if (elapsed < 20000) {
        longest = static_cast<uint32_t>(elapsed / 10);
    } else {
        longest = 2000;
    }
    FileSleeper(longest / 2, longest);
    return 0;
}

int FileLockWaitForPossession(const char* lockDir, const char* fileName, LockValues* member,
                              LockValues* locker) {
    // Waits for one member at a time. Members with a later ticket wait for us instead, so they are
    // passed at once. The locker's own entry also returns here, as it does not go before itself.
    if (!FileLockHasPriority(*member, *locker)) return 0;
    // Two shared locks do not exclude each other, whatever their tickets.
    if (member->lockType != "X" && locker->lockType != "X") return 0;

    std::string path = Join(lockDir, fileName);
    bool local = FileLockMachineIDMatch(locker->machineID.c_str(), member->machineID.c_str());
    int err;
    for (;;) {
        // A locker that will not wait gives up before the first sleep, and without the timeout
        // message below.
        if (locker->maxWaitTimeMsec == 0) {
            err = EAGAIN;
            break;
        }
        err = FileLockSleeper(locker);
        if (err == EAGAIN) break;
        struct stat st;
        // The member file is the lock: once it is gone, this member no longer stands in the way
        // and the scan goes on to the next.
        if (Posix_Stat(path.c_str(), &st) != 0) {
            return errno == ENOENT ? 0 : errno;
        }
        // A local holder that ended without unlocking would block everyone for good. Its process
        // is therefore checked again after each sleep, and its file is removed when the process is
        // gone.
        if (local && !FileLockValidExecutionID(member->executionID.c_str())) {
            Log("FILE: %s discarding file '%s'; invalid executionID.\n",
                "FileLockWaitForPossession", path.c_str());
            return FileLockRemoveLockingFile(lockDir, fileName);
        }
    }
    if (locker->maxWaitTimeMsec != 0) {
        if (local) {
            Log("FILE: %s timeout on '%s' due to a local process '%s'\n",
                "FileLockWaitForPossession", path.c_str(), member->executionID.c_str());
        } else {
            Log("FILE: %s timeout on '%s' due to another machine '%s'\n",
                "FileLockWaitForPossession", path.c_str(), member->machineID.c_str());
        }
    }
    return err;
}

// ---- Acquisition ------------------------------------------------------------------------

struct EntryNames {
    // The names of one attempt share one number. With 42, D00042.lck is the directory that claims
    // the number, E00042.lck receives the record, and M00042.lck is what it is renamed to.
    std::string entryDirectory;
    std::string entryFilePath;
    std::string memberFilePath;
    std::string memberName;
};

// Claims a free number by making its directory, which only one process can do. The lock directory
// is looked at afresh in each round, because an unlocking process may remove it at any moment.
int FileLockCreateEntryDirectory(const std::string& lockDir, EntryNames* names) {
    uint64_t start = FileLockNowMsec();
    for (;;) {
        struct stat st;
        // lstat: a link in the lock directory's place is not a directory.
        if (Posix_Lstat(lockDir.c_str(), &st) != 0) {
            int err = errno;
            if (err != ENOENT) {
                Warning("FILE: %s stat failure on '%s': %s\n", "FileLockCreateEntryDirectory",
                        lockDir.c_str(), Err_Errno2String(err));
                return err;
            }
            err = MakeLockDirectory(lockDir.c_str());
            if (err != 0 && err != EEXIST) {
                Warning("FILE: %s creation failure on '%s': %s\n",
                        "FileLockCreateEntryDirectory", lockDir.c_str(), Err_Errno2String(err));
                return err;
            }
            // Goes back to lstat even after EEXIST, since what another process put there may not
            // be a directory.
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            int err = FileDeletion(lockDir.c_str(), false);
            if (err != 0) {
                Warning("FILE: %s: an attempt to remove '%s' failed: %s\n",
                        "FileLockCreateEntryDirectory", lockDir.c_str(), Err_Errno2String(err));
                return err;
            }
            Warning("FILE: %s: '%s' is not a directory. Removed.\n",
                    "FileLockCreateEntryDirectory", lockDir.c_str());
            continue;
        }

        // Takes 16 bits from the middle of the draw, so the number is 0 to 65535 and fits in five
        // digits: a draw of 0x2A00 gives 42 and the suffix "00042.lck".
        uint32_t number = (FileSimpleRandom() >> 8) & 0xFFFF;
        char suffix[16];
        Str_Sprintf(suffix, sizeof suffix, "%05u.lck", number);
        names->entryDirectory = Join(lockDir, std::string("D") + suffix);
        names->entryFilePath = Join(lockDir, std::string("E") + suffix);
        names->memberName = std::string("M") + suffix;
        names->memberFilePath = Join(lockDir, names->memberName);

        // EEXIST means that the number is taken and ENOENT that the lock directory has vanished;
        // both lead to a new round with a new number.
        int err = MakeLockDirectory(names->entryDirectory.c_str());
        if (err == 0) {
            // A member that has finished its entry keeps its number but no longer has an entry
            // directory. Using the number again would let our rename replace that member's file,
            // and with it its lock.
            struct stat memberStat;
            if (Posix_Lstat(names->memberFilePath.c_str(), &memberStat) != 0 && errno == ENOENT) {
                return 0;
            }
            err = FileRemoveDirectory(names->entryDirectory.c_str());
            if (err != 0) {
                Warning("FILE: %s unable to remove '%s': %s\n", "FileLockCreateEntryDirectory",
                        names->entryDirectory.c_str(), Err_Errno2String(err));
                return err;
            }
        } else if (err != EEXIST && err != ENOENT) {
            Warning("FILE: %s creation failure on '%s': %s\n", "FileLockCreateEntryDirectory",
                    names->entryDirectory.c_str(), Err_Errno2String(err));
            return err;
        }
        // Reached after a round that gained no number. More than eight seconds of such rounds end
        // in EBUSY.
        if (FileLockNowMsec() - start > kProgressLimitMsec) {
            Warning("FILE: %s lack of progress on '%s'\n", "FileLockCreateEntryDirectory",
                    lockDir.c_str());
            return EBUSY;
        }
    }
}

// Writes the whole record to the entry file and closes it before the file gets its member name.
// The descriptor is closed on every path, failures included, so the caller must not close it
// again.
int FileLockCreateMemberFile(FileIODescriptor* desc, const LockValues& locker,
                             const EntryNames& names) {
    std::string record = FileLockMemberRecord(locker);
    size_t written = 0;
    FileIOResult rc = FileIO_Write(desc, record.data(), record.size(), &written);
    int err = 0;
    if (rc != FILEIO_SUCCESS) {
        err = errno;
        Warning("FILE: %s write of '%s' failed: %s\n", "FileLockCreateMemberFile",
                names.entryFilePath.c_str(), Err_Errno2String(err));
        FileIO_Close(desc);
        // errno may be 0 here, and returning 0 would pass for success.
        return err != 0 ? err : EIO;
    }
    if (FileIO_Close(desc) != FILEIO_SUCCESS) {
        err = errno;
        Warning("FILE: %s close of '%s' failed: %s\n", "FileLockCreateMemberFile",
                names.entryFilePath.c_str(), Err_Errno2String(err));
        return err != 0 ? err : EIO;
    }
    if (written != FILELOCK_DATA_SIZE) {
        Warning("FILE: %s write length issue on '%s': %zd and %zd\n", "FileLockCreateMemberFile",
                names.entryFilePath.c_str(), static_cast<ssize_t>(written),
                static_cast<ssize_t>(FILELOCK_DATA_SIZE));
        return EIO;
    }
    // The rename makes the complete record appear in one step, so a reader never meets a
    // half-written member file.
    err = FileRename(names.entryFilePath.c_str(), names.memberFilePath.c_str());
    if (err != 0) {
        Warning("FILE: %s FileRename of '%s' to '%s' failed: %s\n", "FileLockCreateMemberFile",
                names.entryFilePath.c_str(), names.memberFilePath.c_str(), Err_Errno2String(err));
        return err;
    }
    return 0;
}

}  // namespace

// ---- Identifiers -------------------------------------------------------------------------

bool FileLockValidName(const char* fileName) {
    if (fileName[0] != 'M' && fileName[0] != 'D' && fileName[0] != 'E') return false;
    for (int i = 1; i <= 5; ++i) {
        // The end of a short name is not a digit, so the loop stops there and never reads past it.
        if (fileName[i] < '0' || fileName[i] > '9') return false;
    }
    size_t length = strlen(fileName);
    // The shortest valid name is ten characters, such as M00042.lck. Longer names with other text
    // before ".lck" pass too.
    return length >= 10 && strcmp(fileName + length - 4, ".lck") == 0;
}

const char* FileLockGetMachineID() {
    char* id = g_machineID.load(std::memory_order_acquire);
    if (id != nullptr) return id;

    uint32_t hash = 0;
    uint64_t hardware = 0;
    Hostinfo_MachineID(&hash, &hardware);
    uint8_t raw[12];
    // The bytes are placed by shifts, lowest first, so the id does not depend on the byte order of
    // the host.
    for (int i = 0; i < 4; ++i) raw[i] = static_cast<uint8_t>(hash >> (8 * i));
    for (int i = 0; i < 8; ++i) raw[4 + i] = static_cast<uint8_t>(hardware >> (8 * i));
    char encoded[32];
    size_t length = 0;
    Base64_Encode(raw, sizeof raw, encoded, sizeof encoded, &length);
    for (char* p = encoded; *p != '\0'; ++p) {
        if (*p == '/') *p = '-';
    }
    char* mine = Util_SafeStrdup(encoded);
    char* expected = nullptr;
    // When two threads build the id at once, the first to store it wins. The other frees its own
    // copy and returns the stored one, which the failed exchange has put in expected.
    if (!g_machineID.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
        free(mine);
        return expected;
    }
    return mine;
}

char* FileLockProcessDescriptor(pid_t pid) {
    // Null is kept for a process that is known to be gone. When only its details cannot be read,
    // the "-0" form still names it.
    if (Hostinfo_ProcessIsAlive(pid) == 0) return nullptr;
    char fallback[32];
    Str_Sprintf(fallback, sizeof fallback, "%d-0", static_cast<int>(pid));

    char statPath[64];
    Str_Sprintf(statPath, sizeof statPath, "/proc/%d/stat", static_cast<int>(pid));
    int fd = Posix_Open(statPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Util_SafeStrdup(fallback);
    char buf[1024];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return Util_SafeStrdup(fallback);
    buf[n] = '\0';

    // The process name may itself contain spaces and parentheses, so it runs from the first '(' to
    // the last ')'; splitting the whole line at spaces would shift the fields behind it.
    char* openParen = strchr(buf, '(');
    char* closeParen = strrchr(buf, ')');
    if (openParen == nullptr || openParen == buf || openParen[-1] != ' ' ||
        closeParen == nullptr || closeParen < openParen || closeParen[1] != ' ') {
        return Util_SafeStrdup(fallback);
    }
    // Fields from the third on follow the name; the start time is the 22nd.
    bool tooMany = false;
    std::vector<std::string> rest = SplitFields(closeParen + 2, 64, &tooMany);
    if (rest.size() + 2 < 22) return Util_SafeStrdup(fallback);
    // The list starts at field 3, so field 22 has index 19.
    const std::string& startTime = rest[22 - 3];

    std::string name(openParen, static_cast<size_t>(closeParen - openParen + 1));
    // The execution id is a single field of a member record, which is split at spaces.
    for (char& c : name) {
        if (c == ' ') c = '_';
    }
    // A name cut to 64 characters still ends in ')'.
    if (name.size() > kMaxNameLength) {
        name.resize(kMaxNameLength);
        name[kMaxNameLength - 1] = ')';
    }
    return Str_SafeAsprintf(nullptr, "%d-%s%s", static_cast<int>(pid), startTime.c_str(),
                            name.c_str());
}

char* FileLockGetExecutionID() {
    return FileLockProcessDescriptor(getpid());
}

bool FileLockValidExecutionID(const char* executionID) {
    // Tells whether the process that wrote an execution id is still running. The process number
    // alone is not enough, as the system uses numbers again: "123-4567(a)" is invalid if process
    // 123 now has start time 9000. An id without a start time is judged by the number alone.
    int pid = -1;
    unsigned long startTime = 0;
    if (sscanf(executionID, "%d-%lu", &pid, &startTime) != 2) {
        startTime = 0;
        if (sscanf(executionID, "%d", &pid) != 1) pid = -1;
    }
    if (pid < 0) {
        Log("FILE: %s parse error on '%s'. Assuming valid.\n", "FileLockValidExecutionID",
            executionID);
        // Calling an unreadable id invalid would remove a lock that may still be held.
        return true;
    }
    if (Hostinfo_ProcessIsAlive(static_cast<pid_t>(pid)) == 0) return false;
    char* current = FileLockProcessDescriptor(static_cast<pid_t>(pid));
    if (current == nullptr) return false;  // ended since the check above
    unsigned long currentStart = StartTimeOf(current);
    free(current);
    // A start time of 0 on either side means unknown, and then the live process number decides.
    return startTime == 0 || currentStart == 0 || startTime == currentStart;
}

bool FileLockMachineIDMatch(const char* hostMachineID, const char* otherMachineID) {
    // An id in the "uuid=" form never matches, so its member counts as one from another machine
    // and its process is not checked here.
    if (strncmp(otherMachineID, "uuid=", 5) == 0) return false;
    return strcmp(hostMachineID, otherMachineID) == 0;
}

char* FileLockLocationChecksum(const char* path) {
    uint32_t hash = 5381;
    for (const char* p = path; *p != '\0'; ++p) {
        // Bytes are taken as signed whatever char is on the platform, so that all processes get
        // the same number: "a" gives 5381 * 33 + 97 = 177670, and a byte 0xC3 adds -61. The sum
        // wraps at 32 bits.
        hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    return Str_SafeAsprintf(nullptr, "%u", hash);
}

std::string FileLockMemberRecord(const LockValues& values) {
    char buf[FILELOCK_DATA_SIZE];
    // The zeros fill the record up to its fixed size, which FileLockMemberValues requires of a
    // member file.
    memset(buf, 0, sizeof buf);
    // A record reads like "ID 123-4567(prog) 7 X 4567 lc=177670": machine, process, ticket, lock
    // type, the start time once more, and the checksum. FileLockMemberValues takes the fields by
    // position, so their order must not change.
    Str_Snprintf(buf, sizeof buf, "%s %s %u %s %lu lc=%s", values.machineID.c_str(),
                 values.executionID.c_str(), values.lamportNumber, values.lockType.c_str(),
                 StartTimeOf(values.executionID), values.locationChecksum.c_str());
    return std::string(buf, sizeof buf);
}

bool FileLockHasPriority(const LockValues& member, const LockValues& locker) {
    if (member.lamportNumber != locker.lamportNumber) {
        return member.lamportNumber < locker.lamportNumber;
    }
    // Lockers that scanned at the same time can hold the same ticket. With ticket 7 for both,
    // M00042.lck goes before M00100.lck, and every locker reaches the same result. A locker never
    // goes before itself.
    return strcmp(member.memberName.c_str(), locker.memberName.c_str()) < 0;
}

int FileLockMemberValues(const char* lockDir, const char* fileName, LockValues* memberValues) {
    std::string path = Join(lockDir, fileName);
    FileIODescriptor desc;
    FileIO_Invalidate(&desc);
    FileIOResult rc = FileIO_Open(&desc, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
    if (rc != FILEIO_SUCCESS) {
        int err = errno;
        if (err == ENOENT) return ENOENT;
        Warning("FILE: %s open failure on '%s': %s\n", "FileLockMemberValues", path.c_str(),
                Err_Errno2String(err));
        return err;
    }
    struct stat st;
    if (fstat(desc.posix, &st) != 0) {
        int err = errno;
        FileIO_Close(&desc);
        if (err == ENOENT) return ENOENT;
        Warning("FILE: %s file size failure on '%s': %s\n", "FileLockMemberValues", path.c_str(),
                Err_Errno2String(err));
        return err;
    }
    // Member files appear by renaming a complete record, so a file of any other size is not a
    // locker's and is removed.
    if (static_cast<uint64_t>(st.st_size) != FILELOCK_DATA_SIZE) {
        Warning("FILE: %s file '%s': size %lu, required size %zd\n", "FileLockMemberValues",
                path.c_str(), static_cast<unsigned long>(st.st_size),
                static_cast<ssize_t>(FILELOCK_DATA_SIZE));
        FileIO_Close(&desc);
        return RemoveProblematic(path, nullptr);
    }
    // One byte more than the record: a record without any NUL ends at 512.
    char buffer[FILELOCK_DATA_SIZE + 1];
    size_t got = 0;
    rc = FileIO_Read(&desc, buffer, FILELOCK_DATA_SIZE, &got);
    int readErr = errno;
    FileIO_Close(&desc);
    if (rc != FILEIO_SUCCESS && rc != FILEIO_READ_ERROR_EOF) {
        Warning("FILE: %s read failure on '%s': %s\n", "FileLockMemberValues", path.c_str(),
                Err_Errno2String(readErr));
        return readErr != 0 ? readErr : EIO;
    }
    if (got != FILELOCK_DATA_SIZE) {
        Warning("FILE: %s read length issue on '%s': %zd and %zd\n", "FileLockMemberValues",
                path.c_str(), static_cast<ssize_t>(got), static_cast<ssize_t>(FILELOCK_DATA_SIZE));
        // A short read of a file with the right size is an error of the read, not proof of a bad
        // record, so the file stays.
        return EIO;
    }
    buffer[FILELOCK_DATA_SIZE] = '\0';

    std::string text = buffer;
    std::vector<std::string> fields;
    // The first pass may rewrite the earlier layout into the current one; the second pass then
    // splits and checks the new text.
    for (int pass = 0; pass < 2; ++pass) {
        bool tooMany = false;
        fields = SplitFields(text.c_str(), kMaxFields, &tooMany);
        if (tooMany || fields.size() < 5) return RemoveProblematic(path, &fields);
        for (size_t i = 5; i < fields.size(); ++i) {
            if (!ValidPair(fields[i])) return RemoveProblematic(path, &fields);
        }
        // The earlier layout kept the process number alone in the second
        // field and its start time in the fifth.
        const std::string& exec = fields[1];
        bool bare = exec.find_first_of("-()") == std::string::npos;
        // "ID 123 7 X 4567 lc=9" becomes "ID 123-4567 7 X 4567 lc=9", so that the start time is
        // compared for these members too.
        if (pass == 0 && bare && fields.size() == 6) {
            text = fields[0] + " " + fields[1] + "-" + fields[4] + " " + fields[2] + " " +
                   fields[3] + " " + fields[4] + " " + fields[5];
            continue;
        }
        break;
    }
    unsigned ticket = 0;
    // sscanf accepts a sign for %u and would turn "-1" into a huge ticket, so a signed number is
    // refused.
    if (sscanf(fields[2].c_str(), "%u", &ticket) != 1 || fields[2][0] == '-' ||
        fields[2][0] == '+' || (fields[3] != "S" && fields[3] != "X")) {
        return RemoveProblematic(path, &fields);
    }
    memberValues->machineID = fields[0];
    memberValues->executionID = fields[1];
    memberValues->lamportNumber = ticket;
    memberValues->lockType = fields[3];
    memberValues->exclusivity = fields[3] == "X";
    // Without an "lc=" field the scan cannot tell a moved file and skips that check.
    memberValues->hasLocationChecksum = false;
    // Other name=value pairs are accepted and ignored; of several "lc=" fields the last one
    // counts.
    for (size_t i = 5; i < fields.size(); ++i) {
        if (fields[i].compare(0, 3, "lc=") == 0) {
            memberValues->locationChecksum = fields[i].substr(3);
            memberValues->hasLocationChecksum = true;
        }
    }
    memberValues->memberName = fileName;
    return 0;
}

char* FileLockIntrinsicPortable(const char* pathName, bool exclusivity, uint32_t maxWaitMsec,
                                int* err) {
    // Takes the lock in steps whose order carries the protocol: claim a number with an entry
    // directory, find the highest ticket, publish a member file with the next one, remove the
    // entry directory, then wait for the members that go before. The entry directory must stand
    // until the member file is in place. If it went earlier, another locker could scan in between,
    // see neither, and take the lock at the same time.
    std::string lockDir = std::string(pathName) + ".lck";
    LockValues locker;
    locker.lockType = exclusivity ? "X" : "S";
    locker.exclusivity = exclusivity;
    // Taken before any work on the files, so that the time spent on entering counts against the
    // maximum wait.
    locker.startTimeUsec = FileLockNowUsec();
    locker.maxWaitTimeMsec = maxWaitMsec;
    locker.machineID = FileLockGetMachineID();
    char* executionID = FileLockGetExecutionID();
    locker.executionID = executionID != nullptr ? executionID : "";
    free(executionID);
    locker.lamportNumber = 0;
    // Computed over the lock directory's path, so the same directory reached at another path gives
    // another value.
    char* checksum = FileLockLocationChecksum(lockDir.c_str());
    locker.locationChecksum = checksum;
    locker.hasLocationChecksum = true;
    free(checksum);

    EntryNames names;
    *err = FileLockCreateEntryDirectory(lockDir, &names);
    if (*err != 0) {
        // Where no lock directory can be made, a shared lock is granted without files; an
        // exclusive lock fails instead.
        if ((*err == EACCES || *err == EROFS) && !exclusivity) {
            Warning("FILE: %s implicit %s lock succeeded on '%s'.\n", "FileLockIntrinsicPortable",
                    "S", pathName);
            *err = 0;
            return FILELOCK_IMPLICIT_READ_SENTINEL;
        }
        return nullptr;
    }
    locker.memberName = names.memberName;

    FileIODescriptor desc;
    FileIO_Invalidate(&desc);
    // The entry file stays open during the number scan and is written only when the ticket is
    // known.
    FileIOResult rc = FileIO_Create(&desc, names.entryFilePath.c_str(),
                                    FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_ACCESS_NOFOLLOW,
                                    FILEIO_OPEN_CREATE_SAFE, 0644);
    if (rc != FILEIO_SUCCESS) {
        *err = errno != 0 ? errno : EIO;
        FileRemoveDirectory(names.entryDirectory.c_str());
        FileRemoveDirectory(lockDir.c_str());
        return nullptr;
    }

    *err = FileLockScanner(lockDir, FileLockNumberScan, &locker, false);
    // Nothing has been published yet, so the descriptor, the entry file and both directories are
    // all taken back.
    if (*err != 0) {
        FileIO_Close(&desc);
        FileDeletion(names.entryFilePath.c_str(), false);
        FileRemoveDirectory(names.entryDirectory.c_str());
        FileRemoveDirectory(lockDir.c_str());
        return nullptr;
    }
    // Goes behind every ticket that was seen: with 3 and 6 present this locker takes 7. One that
    // scans at the same moment may take 7 as well, and then the member names decide.
    locker.lamportNumber += 1;

    *err = FileLockCreateMemberFile(&desc, locker, names);
    if (*err != 0) {
        // The entry directory stays: later lockers discard it as abandoned.
        FileDeletion(names.entryFilePath.c_str(), false);
        FileDeletion(names.memberFilePath.c_str(), false);
        return nullptr;
    }

    *err = FileRemoveDirectory(names.entryDirectory.c_str());
    // An entry directory left standing would hold up other lockers, so the lock is given up and
    // the published member file withdrawn.
    if (*err != 0) {
        FileDeletion(names.entryFilePath.c_str(), false);
        FileDeletion(names.memberFilePath.c_str(), false);
        FileRemoveDirectory(lockDir.c_str());
        return nullptr;
    }

    *err = FileLockScanner(lockDir, FileLockWaitForPossession, &locker, true);
    // The wait ran out. The member file must go, or later lockers would wait for a lock that
    // nobody holds. The caller sees null with *err 0.
    if (*err == EAGAIN) {
        FileDeletion(names.memberFilePath.c_str(), false);
        FileRemoveDirectory(lockDir.c_str());
        *err = 0;
        return nullptr;
    }
    if (*err != 0) return nullptr;
    // No member with priority is left to wait for, so the lock is held for as long as this file
    // exists. The path goes into the token, and FileUnlockIntrinsic deletes the file it names.
    return Util_SafeStrdup(names.memberFilePath.c_str());
}
