#pragma once
// Internals of the file layer shared between its modules and their tests:
// lock tokens and the lock-file protocol, file primitives returning error
// numbers, and the time source of the lock waits.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/file/fileIO.h"

struct FileLockToken {
    char signature[4];  // "FLCK"
    bool portable;      // lock-file protocol; otherwise a kernel lock
    char* pathName;
    // Lock-file protocol: the member file's full path, or the implicit read
    // lock sentinel. Kernel lock: the open lock file.
    char* lockFilePath;
    FileIODescriptor lockFd;
};

// The member path of a shared lock granted on a read-only place: no files.
extern char FILELOCK_IMPLICIT_READ_SENTINEL[];

// ---- Lock resolution and the hypervisor kernel's open flags ----------------------

enum : uint32_t {
    FILEIO_KERNEL_SWMR = 0x200000,
    FILEIO_KERNEL_MULTIWRITER = 0x8000000,
    FILEIO_KERNEL_EXCLUSIVE_LOCK = 0x10000000,
    FILEIO_KERNEL_OPTIMISTIC = 0x400000,
};

uint32_t FileIOResolveLockBitsFor(uint32_t access, bool zukernel);
// The hypervisor kernel's private open flag for resolved access flags; 0 for none.
uint32_t FileIOKernelOpenFlag(uint32_t resolvedAccess);
// open(2) flags of resolved access flags and an action; -1 for an unknown action.
int FileIOPosixOpenFlags(uint32_t resolvedAccess, int action);

// ---- File primitives (error numbers) ---------------------------------------------

int FileDeletion(const char* pathName, bool handleLink);
int FileRename(const char* oldName, const char* newName);
int FileRemoveDirectory(const char* pathName);
int FileCreateDirectory(const char* pathName, int mode);
int FileListDirectoryRaw(const char* pathName, char*** ids);

using FileMakeTempNameFn = char* (*)(uint32_t num, void* data);
int File_MakeTempEx2(const char* dir, bool createTempFile, FileMakeTempNameFn createNameFunc,
                     void* createNameFuncData, char** presult);

// ---- Random draws and sleeps of the lock waits --------------------------------------

uint32_t FileSimpleRandom();
// Sleeps between the bounds (exactly minMs when equal); the milliseconds slept.
uint32_t FileSleeper(uint32_t minMs, uint32_t maxMs);

// Where the lock waits read the time and sleep. Tests install a clock whose
// sleeps only advance it, so that the long waits of the protocol pass at once.
// The time is read in microseconds: on a clock of whole milliseconds a wait
// measured from a truncated start could end up to one millisecond early.
struct FileLockClock {
    uint64_t (*nowUsec)(void* context);
    void (*sleepMsec)(void* context, uint32_t msec);
    void* context;
};
// Null restores the monotonic clock.
void FileLock_SetClock(const FileLockClock* clock);
uint64_t FileLockNowUsec();
inline uint64_t FileLockNowMsec() { return FileLockNowUsec() / 1000; }

// ---- Lock-file protocol ---------------------------------------------------------------

char* FileLockNormalizePath(const char* filePath);
FileLockToken* FileLockIntrinsic(const char* pathName, bool exclusivity, uint32_t maxWaitMsec,
                                 int* err);
int FileUnlockIntrinsic(FileLockToken* tokenPtr);
// The hypervisor kernel's lock, chosen by FileLockIntrinsic on that kernel.
FileLockToken* FileLockIntrinsicMandatory(const char* pathName, bool exclusivity, int* err);
// The member file's full path (or the sentinel), or null with *err (0 when
// the lock stayed busy until the wait ran out).
char* FileLockIntrinsicPortable(const char* pathName, bool exclusivity, uint32_t maxWaitMsec,
                                int* err);

struct FileLockActiveEntry {
    std::string dirName;
    uint32_t age;  // milliseconds
    bool marked;
};

// A locker's own state, and the values read from another member's file.
struct LockValues {
    std::string machineID;
    std::string executionID;
    std::string lockType;  // "X" or "S"
    std::string locationChecksum;
    bool hasLocationChecksum = false;
    std::string memberName;
    uint32_t lamportNumber = 0;
    bool exclusivity = false;
    uint64_t startTimeUsec = 0;
    uint32_t maxWaitTimeMsec = 0;
    std::vector<FileLockActiveEntry> lockList;
    // Names like an entry directory's that no locker can be using (not an
    // empty directory) or that a discard could not remove: passed over.
    std::vector<std::string> skippedEntries;
};

enum : size_t { FILELOCK_DATA_SIZE = 512 };

bool FileLockValidName(const char* fileName);
const char* FileLockGetMachineID();
// This process's execution id (a new string).
char* FileLockGetExecutionID();
// "pid-starttime(name)" of a process, "pid-0" when its stat cannot be read or
// parsed, null when it does not exist.
char* FileLockProcessDescriptor(pid_t pid);
bool FileLockValidExecutionID(const char* executionID);
bool FileLockMachineIDMatch(const char* hostMachineID, const char* otherMachineID);
char* FileLockLocationChecksum(const char* path);
// Reads a member file; a corrupt one is removed and gives ENOENT.
int FileLockMemberValues(const char* lockDir, const char* fileName, LockValues* memberValues);
// The record a member file holds (FILELOCK_DATA_SIZE bytes, NUL-filled).
std::string FileLockMemberRecord(const LockValues& values);
// Whether member (with its file name) goes before the locker: a lower ticket,
// or an equal one and a name that sorts first.
bool FileLockHasPriority(const LockValues& member, const LockValues& locker);
