/*
 * Takes and releases a lock on a path and hands back a token that stands for it. FileLock_Lock
 * normalizes the path, then FileLockIntrinsic picks either the hypervisor kernel's open-file lock
 * or the lock-file protocol. The token records which one was used, and FileLock_Unlock relies on
 * that to undo the lock and then frees the token, so a token may be unlocked once. The random
 * draws and sleeps of the lock waits are here too: one generator per process behind a lock, and a
 * clock behind an atomic pointer that tests can replace.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file/err.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileInt.h"
#include "lib/file/hostinfo.h"
#include "lib/misc/msg.h"
#include "lib/misc/random.h"
#include "lib/string/safeAlloc.h"
#include "lib/user/UserLock.h"

char FILELOCK_IMPLICIT_READ_SENTINEL[] = "implicit read lock";

namespace {

// Guards the two variables below; FileSimpleRandom creates it on first use.
MXUserExclLock* g_randomLock = nullptr;
rqContext* g_randomContext = nullptr;
pid_t g_randomPid = 0;

uint64_t MonotonicNowUsec(void*) {
    return Hostinfo_SystemTimerNS() / 1000;
}

void MonotonicSleepMsec(void*, uint32_t msec) {
    Util_Usleep(static_cast<long>(msec) * 1000);
}

const FileLockClock kMonotonicClock = {MonotonicNowUsec, MonotonicSleepMsec, nullptr};
// Holds the caller's pointer, not a copy, so an installed clock must outlive its last use by a
// waiting thread.
std::atomic<const FileLockClock*> g_clock{&kMonotonicClock};

void FileLockAppendMessage(MsgList** msgs, int err) {
    if (msgs == nullptr) return;
    MsgList_Append(msgs, MSGID(msg.fileLock.posix) "A file locking error (%d) has occurred: %s.",
                   err, Err_Errno2String(err));
}

// The sentinel is a static array and must not reach free(). A kernel-lock token leaves
// lockFilePath null, so only its path is freed. errno survives the frees.
void FreeToken(FileLockToken* token) {
    int saved = errno;
    free(token->pathName);
    if (token->portable && token->lockFilePath != FILELOCK_IMPLICIT_READ_SENTINEL) {
        free(token->lockFilePath);
    }
    memset(token, 0, sizeof *token);
    free(token);
    errno = saved;
}

FileLockToken* NewToken(const char* pathName, bool portable) {
    FileLockToken* token = static_cast<FileLockToken*>(Util_SafeCalloc(1, sizeof(FileLockToken)));
    memcpy(token->signature, "FLCK", 4);
    token->portable = portable;
    token->pathName = Util_SafeStrdup(pathName);
    token->lockFilePath = nullptr;
    FileIO_Invalidate(&token->lockFd);
    return token;
}

}  // namespace

// The hypervisor kernel's lock: an exclusive-lock open of "<path>.lck".
FileLockToken* FileLockIntrinsicMandatory(const char* pathName, bool exclusivity, int* err) {
    FileLockToken* token = NewToken(pathName, false);
    std::string lockPath = std::string(pathName) + ".lck";
    // Lock files live on shared storage: a link planted there is not followed.
    uint32_t access = FILEIO_OPEN_LOCK_MANDATORY | FILEIO_OPEN_ACCESS_NOFOLLOW |
                      (exclusivity ? FILEIO_OPEN_ACCESS_WRITE : FILEIO_OPEN_ACCESS_READ);
    FileIOResult rc =
        FileIO_Create(&token->lockFd, lockPath.c_str(), access, FILEIO_OPEN_CREATE, 0600);
    if (rc != FILEIO_SUCCESS) {
        *err = errno;
        FreeToken(token);
        return nullptr;
    }
    *err = 0;
    return token;
}

void FileLock_SetClock(const FileLockClock* clock) {
    g_clock.store(clock != nullptr ? clock : &kMonotonicClock, std::memory_order_release);
}

uint64_t FileLockNowUsec() {
    const FileLockClock* clock = g_clock.load(std::memory_order_acquire);
    return clock->nowUsec(clock->context);
}

uint32_t FileSimpleRandom() {
    MXUserExclLock* lock =
        MXUser_CreateSingletonExclLock(&g_randomLock, "fileSimpleRandomLock", 0xFF000000);
    MXUser_AcquireExclLock(lock);
    // Seeded with the process number; a forked child seeds its own, so that
    // parent and child do not draw the same lock-file numbers.
    pid_t pid = getpid();
    if (g_randomContext == nullptr || g_randomPid != pid) {
        free(g_randomContext);
        g_randomContext = Random_QuickSeed(static_cast<uint32_t>(pid));
        g_randomPid = pid;
    }
    uint32_t value = Random_Quick(g_randomContext);
    MXUser_ReleaseExclLock(lock);
    return value;
}

// Draws a fraction r of the span: for 50 and 100, r = 0.5 sleeps 75 ms. The largest draws round up
// to 1.0 as a float, so maxMs itself can come out. Equal bounds skip the draw.
uint32_t FileSleeper(uint32_t minMs, uint32_t maxMs) {
    uint32_t msec = minMs;
    if (minMs != maxMs) {
        float r = static_cast<float>(FileSimpleRandom()) * (1.0f / 4294967296.0f);
        msec = minMs + static_cast<uint32_t>(r * static_cast<float>(maxMs - minMs));
    }
    const FileLockClock* clock = g_clock.load(std::memory_order_acquire);
    clock->sleepMsec(clock->context, msec);
    return msec;
}

// Resolves the directory part alone and keeps the last component as given, so the file need not
// exist and a link in that place is not followed. "/a" stays "/a" and "a" becomes "./a". The
// caller frees the result; null means the directory could not be resolved.
char* FileLockNormalizePath(const char* filePath) {
    std::string path = filePath;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (dir.empty()) {
        return Util_SafeStrdup(((slash != std::string::npos ? "/" : "./") + base).c_str());
    }
    char* full = File_FullPath(dir.c_str());
    if (full == nullptr) return nullptr;
    char* result = File_PathJoin(full, base.c_str());
    free(full);
    return result;
}

FileLockToken* FileLockIntrinsic(const char* pathName, bool exclusivity, uint32_t maxWaitMsec,
                                 int* err) {
    if (Hostinfo_IsZukernel()) return FileLockIntrinsicMandatory(pathName, exclusivity, err);
    char* member = FileLockIntrinsicPortable(pathName, exclusivity, maxWaitMsec, err);
    // *err may be 0 here, which tells a busy lock from a failure; FileLock_Lock turns that into
    // EAGAIN.
    if (member == nullptr) return nullptr;
    FileLockToken* token = NewToken(pathName, true);
    token->lockFilePath = member;
    return token;
}

int FileUnlockIntrinsic(FileLockToken* token) {
    int err = 0;
    if (token->portable) {
        // An implicit read lock made no files, so there is nothing to delete.
        if (token->lockFilePath != FILELOCK_IMPLICIT_READ_SENTINEL) {
            err = FileDeletion(token->lockFilePath, false);
            std::string lockDir = std::string(token->pathName) + ".lck";
            // The member file has to go first. The result is ignored because other lockers may
            // still have files in the directory.
            FileRemoveDirectory(lockDir.c_str());
        }
    } else if (FileIO_CloseAndUnlink(&token->lockFd) != FILEIO_SUCCESS && errno != EBUSY &&
               errno != ENOENT) {
        err = errno;
    }
    // The token is gone even when an error is returned, so the caller cannot try again with it.
    FreeToken(token);
    return err;
}

FileLockToken* FileLock_Lock(const char* filePath, bool readOnly, uint32_t maxWaitMsec, int* err,
                             MsgList** msgs) {
    int error = 0;
    FileLockToken* token = nullptr;
    char* normalized = FileLockNormalizePath(filePath);
    if (normalized == nullptr) {
        error = EINVAL;
    } else {
        token = FileLockIntrinsic(normalized, !readOnly, maxWaitMsec, &error);
        free(normalized);
        if (token == nullptr && error == 0) error = EAGAIN;
    }
    if (token == nullptr) FileLockAppendMessage(msgs, error);
    *err = error;
    return token;
}

bool FileLock_Unlock(FileLockToken* token, int* err, MsgList** msgs) {
    int error = FileUnlockIntrinsic(token);
    *err = error;
    if (error != 0) {
        FileLockAppendMessage(msgs, error);
        return false;
    }
    return true;
}
