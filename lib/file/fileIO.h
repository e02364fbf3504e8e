#pragma once
// The support library's file access layer: opens with portable access flags
// and open actions, whole-buffer reads and writes, one small result code per
// failure with a localisable message id, and locks on files (the lock-file
// protocol everywhere but on the hypervisor kernel, whose locks are taken by
// opening).
//
// Paths are UTF-8. The caller's errno survives internal frees; after a failure
// errno holds the failing call's error.

#include <cstddef>
#include <cstdint>

struct MsgList;

using FileIOResult = uint32_t;

enum : FileIOResult {
    FILEIO_SUCCESS = 0,
    FILEIO_CANCELLED = 1,
    FILEIO_ERROR = 2,
    FILEIO_OPEN_ERROR_EXIST = 3,
    FILEIO_LOCK_FAILED = 4,
    FILEIO_READ_ERROR_EOF = 5,
    FILEIO_FILE_NOT_FOUND = 6,
    FILEIO_NO_PERMISSION = 7,
    FILEIO_FILE_NAME_TOO_LONG = 8,
    FILEIO_WRITE_ERROR_FBIG = 9,
    FILEIO_WRITE_ERROR_NOSPC = 10,
    FILEIO_WRITE_ERROR_DQUOT = 11,
    FILEIO_ERROR_LAST = 12,  // end marker, never a result
};

// Access flags.
enum : uint32_t {
    FILEIO_OPEN_ACCESS_READ = 0x1,
    FILEIO_OPEN_ACCESS_WRITE = 0x2,
    FILEIO_OPEN_SYNC = 0x4,
    FILEIO_OPEN_DELETE_ASAP = 0x8,
    FILEIO_OPEN_UNBUFFERED = 0x10,
    FILEIO_OPEN_LOCKED = 0x20,
    FILEIO_OPEN_NONBLOCK = 0x80,
    FILEIO_OPEN_PRIVILEGED = 0x100,
    FILEIO_OPEN_EXCLUSIVE_READ = 0x200,
    FILEIO_OPEN_EXCLUSIVE_WRITE = 0x400,
    FILEIO_OPEN_LOCK_MANDATORY = 0x2000,
    FILEIO_OPEN_MULTIWRITER_LOCK = 0x4000,
    FILEIO_OPEN_SWMR_LOCK = 0x8000,
    FILEIO_OPEN_APPEND = 0x20000,
    FILEIO_OPEN_ACCESS_NOFOLLOW = 0x40000,
    FILEIO_OPEN_LOCK_ADVISORY = 0x100000,  // set by resolution
    FILEIO_OPEN_LOCK_KERNEL = 0x200000,    // set by resolution
    FILEIO_OPEN_OPTIMISTIC_LOCK = 0x400000,
    FILEIO_OPEN_CLOSE_ON_EXEC = 0x800000,
};

// Open actions.
enum : int {
    FILEIO_OPEN = 0,
    FILEIO_OPEN_EMPTY = 1,
    FILEIO_OPEN_CREATE = 2,
    FILEIO_OPEN_CREATE_SAFE = 3,
    FILEIO_OPEN_CREATE_EMPTY = 4,
    FILEIO_OPEN_ACTION_5 = 5,  // as FILEIO_OPEN
};

// Seek origins.
enum : int {
    FILEIO_SEEK_BEGIN = 0,
    FILEIO_SEEK_CURRENT = 1,
    FILEIO_SEEK_END = 2,
};

// FileIO_Access flags.
enum : int {
    FILEIO_ACCESS_READ = 1,
    FILEIO_ACCESS_WRITE = 2,
    FILEIO_ACCESS_EXEC = 4,
    FILEIO_ACCESS_EXISTS = 8,
};

struct FileLockToken;

// One open file; the caller owns the record, the layer its contents.
struct FileIODescriptor {
    int32_t posix;       // -1 when no file is open
    uint32_t flags;      // access flags after lock resolution
    char* fileName;      // copy of the path given at open
    FileLockToken* lockToken;
};

void FileIO_Invalidate(FileIODescriptor* fd);
bool FileIO_IsValid(const FileIODescriptor* fd);

FileIOResult FileIO_Create(FileIODescriptor* fd, const char* path, uint32_t access, int action,
                           int mode);
FileIOResult FileIO_Open(FileIODescriptor* fd, const char* path, uint32_t access, int action);
FileIOResult FileIO_Close(FileIODescriptor* fd);
// Lengths above 0x7fffffff stop the process.
FileIOResult FileIO_Read(FileIODescriptor* fd, void* buf, size_t requested, size_t* actual);
FileIOResult FileIO_Write(FileIODescriptor* fd, const void* buf, size_t requested,
                          size_t* actual);
int64_t FileIO_Seek(const FileIODescriptor* fd, int64_t distance, int origin);
bool FileIO_Truncate(FileIODescriptor* fd, uint64_t newSize);
FileIOResult FileIO_Sync(const FileIODescriptor* fd);
int64_t FileIO_GetSize(const FileIODescriptor* fd);
int64_t FileIO_GetSizeByPath(const char* path);
FileIOResult FileIO_GetAllocSize(const FileIODescriptor* fd, uint64_t* logicalBytes,
                                 uint64_t* allocedBytes);
FileIOResult FileIO_GetAllocSizeByPath(const char* path, uint64_t* logicalBytes,
                                       uint64_t* allocedBytes);
FileIOResult FileIO_Access(const char* path, int accessMode);
FileIOResult FileIO_CloseAndUnlink(FileIODescriptor* fd);

FileIOResult FileIO_Lock(FileIODescriptor* fd, uint32_t access);
FileIOResult FileIO_Unlock(FileIODescriptor* fd);

// The message id string of a result.
const char* FileIO_MsgError(FileIOResult status);
FileIOResult FileIOErrno2Result(int error);
uint32_t FileIOResolveLockBits(uint32_t access);

// maxWaitMsec: 0 one attempt, FILELOCK_INFINITE_WAIT no limit, else a limit
// counted from the start of the call. None with *err set on failure (EAGAIN
// when the lock stayed busy).
enum : uint32_t { FILELOCK_TRY_LOCK = 0, FILELOCK_INFINITE_WAIT = 0xFFFFFFFF };
FileLockToken* FileLock_Lock(const char* filePath, bool readOnly, uint32_t maxWaitMsec, int* err,
                             MsgList** msgs);
bool FileLock_Unlock(FileLockToken* token, int* err, MsgList** msgs);
