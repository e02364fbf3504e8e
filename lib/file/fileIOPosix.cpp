#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/file/err.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileInt.h"
#include "lib/file/hostinfo.h"
#include "lib/file/id.h"
#include "lib/file/posix.h"
#include "lib/misc/Log.h"
#include "lib/string/safeAlloc.h"
#include "quillet/system/Panic.h"

namespace {

constexpr size_t kMaxIOLength = 0x7fffffff;

void FreeKeepingErrno(void* p) {
    int saved = errno;
    free(p);
    errno = saved;
}

// Undoes a failed open and leaves errno at the failure's.
void CleanUpFailedOpen(FileIODescriptor* fd, int posix, int error) {
    if (posix >= 0) close(posix);
    FileIO_Unlock(fd);
    FreeKeepingErrno(fd->fileName);
    FileIO_Invalidate(fd);
    errno = error;
}

int StatOf(const FileIODescriptor* fd, struct stat* st) {
    return fstat(fd->posix, st);
}

}  // namespace

int FileIOPosixOpenFlags(uint32_t access, int action) {
    static const int kActionFlags[] = {0, O_TRUNC, O_CREAT, O_CREAT | O_EXCL, O_CREAT | O_TRUNC, 0};
    if (action < 0 || action > FILEIO_OPEN_ACTION_5) return -1;
    int flags;
    bool read = (access & FILEIO_OPEN_ACCESS_READ) != 0;
    bool write = (access & FILEIO_OPEN_ACCESS_WRITE) != 0;
    if (read && write) {
        flags = O_RDWR;
    } else if (write) {
        flags = O_WRONLY;
    } else {
        flags = O_RDONLY;
    }
    if ((access & FILEIO_OPEN_SYNC) != 0) flags |= O_SYNC;
    if ((access & FILEIO_OPEN_UNBUFFERED) != 0) flags |= O_DIRECT;
    if ((access & FILEIO_OPEN_NONBLOCK) != 0) flags |= O_NONBLOCK;
    if ((access & FILEIO_OPEN_EXCLUSIVE_READ) != 0 && (access & FILEIO_OPEN_EXCLUSIVE_WRITE) != 0) {
        flags |= O_EXCL;
    }
    if ((access & FILEIO_OPEN_APPEND) != 0) flags |= O_APPEND;
    if ((access & FILEIO_OPEN_ACCESS_NOFOLLOW) != 0) flags |= O_NOFOLLOW;
    if ((access & FILEIO_OPEN_CLOSE_ON_EXEC) != 0) flags |= O_CLOEXEC;
    return flags | kActionFlags[action];
}

FileIOResult FileIO_Create(FileIODescriptor* fd, const char* path, uint32_t access, int action,
                           int mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return FILEIO_ERROR;
    }
    access = FileIOResolveLockBits(access);
    // The hypervisor kernel's private open flags are never handed to this
    // kernel, which would take them for flags of its own; the exclusive-lock
    // open is emulated with flock below.
    fd->fileName = Util_SafeStrdup(path);
    fd->lockToken = nullptr;

    if ((access & FILEIO_OPEN_LOCK_ADVISORY) != 0) {
        FileIOResult locked = FileIO_Lock(fd, access);
        if (locked != FILEIO_SUCCESS) {
            CleanUpFailedOpen(fd, -1, errno);
            return locked;
        }
    }

    int flags = FileIOPosixOpenFlags(access, action);
    if (flags < 0) {
        CleanUpFailedOpen(fd, -1, EINVAL);
        return FILEIO_ERROR;
    }
    fd->flags = access;

    uid_t uid = static_cast<uid_t>(-1);
    bool privileged = (access & FILEIO_OPEN_PRIVILEGED) != 0;
    if (privileged) uid = Id_BeginSuperUser();
    int posix = Posix_Open(path, flags, mode);
    int error = errno;
    if (privileged) Id_EndSuperUser(uid);

    if (posix < 0) {
        FileIOResult result = FileIOErrno2Result(error);
        if (result == FILEIO_ERROR) {
            Log("FILE:open error on %s: %s\n", path, Err_Errno2String(error));
        }
        CleanUpFailedOpen(fd, -1, error);
        return result;
    }

    if ((access & FILEIO_OPEN_LOCK_KERNEL) != 0 && flock(posix, LOCK_EX | LOCK_NB) != 0) {
        // A file that another opener holds locked: EBUSY, as the hypervisor
        // kernel answers an exclusive-lock open.
        error = (errno == EWOULDBLOCK) ? EBUSY : errno;
        Log("FILE:open error on %s: %s\n", path, Err_Errno2String(error));
        CleanUpFailedOpen(fd, posix, error);
        return FileIOErrno2Result(error);
    }

    if ((access & FILEIO_OPEN_DELETE_ASAP) != 0 && Posix_Unlink(path) != 0) {
        error = errno;
        FileIOResult result = FileIOErrno2Result(error);
        if (result == FILEIO_ERROR) {
            Log("FILE:unlink error on %s: %s\n", path, Err_Errno2String(error));
        }
        CleanUpFailedOpen(fd, posix, error);
        return result;
    }

    fd->posix = posix;
    return FILEIO_SUCCESS;
}

FileIOResult FileIO_Open(FileIODescriptor* fd, const char* path, uint32_t access, int action) {
    return FileIO_Create(fd, path, access, action, 0600);
}

FileIOResult FileIO_Close(FileIODescriptor* fd) {
    int rc = close(fd->posix);
    int error = errno;
    FileIO_Unlock(fd);
    FreeKeepingErrno(fd->fileName);
    FileIO_Invalidate(fd);
    if (rc != 0) {
        errno = error;
        return FILEIO_ERROR;
    }
    return FILEIO_SUCCESS;
}

FileIOResult FileIO_Read(FileIODescriptor* fd, void* buf, size_t requested, size_t* actual) {
    QEL_VERIFY(requested <= kMaxIOLength);
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    FileIOResult result = FILEIO_SUCCESS;
    while (done < requested) {
        ssize_t n = read(fd->posix, p + done, requested - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = FileIOErrno2Result(errno);
            break;
        }
        if (n == 0) {
            result = FILEIO_READ_ERROR_EOF;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (actual != nullptr) *actual = done;
    return result;
}

FileIOResult FileIO_Write(FileIODescriptor* fd, const void* buf, size_t requested,
                          size_t* actual) {
    QEL_VERIFY(requested <= kMaxIOLength);
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    FileIOResult result = FILEIO_SUCCESS;
    while (done < requested) {
        ssize_t n = write(fd->posix, p + done, requested - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = FileIOErrno2Result(errno);
            break;
        }
        if (n == 0) {
            // Nothing taken and no error: retrying could spin for ever.
            errno = EIO;
            result = FILEIO_ERROR;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (actual != nullptr) *actual = done;
    return result;
}

int64_t FileIO_Seek(const FileIODescriptor* fd, int64_t distance, int origin) {
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin < 0 || origin > FILEIO_SEEK_END) {
        errno = EINVAL;
        return -1;
    }
    return lseek(fd->posix, distance, kWhence[origin]);
}

bool FileIO_Truncate(FileIODescriptor* fd, uint64_t newSize) {
    return ftruncate(fd->posix, static_cast<off_t>(newSize)) == 0;
}

FileIOResult FileIO_Sync(const FileIODescriptor* fd) {
    return fsync(fd->posix) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}

int64_t FileIO_GetSize(const FileIODescriptor* fd) {
    struct stat st;
    return StatOf(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t FileIO_GetSizeByPath(const char* path) {
    struct stat st;
    return Posix_Stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

FileIOResult FileIO_GetAllocSize(const FileIODescriptor* fd, uint64_t* logicalBytes,
                                 uint64_t* allocedBytes) {
    struct stat st;
    if (StatOf(fd, &st) != 0) return FileIOErrno2Result(errno);
    if (logicalBytes != nullptr) *logicalBytes = static_cast<uint64_t>(st.st_size);
    if (allocedBytes != nullptr) *allocedBytes = static_cast<uint64_t>(st.st_blocks) * 512;
    return FILEIO_SUCCESS;
}

FileIOResult FileIO_GetAllocSizeByPath(const char* path, uint64_t* logicalBytes,
                                       uint64_t* allocedBytes) {
    struct stat st;
    if (Posix_Stat(path, &st) != 0) return FileIOErrno2Result(errno);
    if (logicalBytes != nullptr) *logicalBytes = static_cast<uint64_t>(st.st_size);
    if (allocedBytes != nullptr) *allocedBytes = static_cast<uint64_t>(st.st_blocks) * 512;
    return FILEIO_SUCCESS;
}

FileIOResult FileIO_Access(const char* path, int accessMode) {
    if (path == nullptr) {
        errno = EFAULT;
        return FILEIO_ERROR;
    }
    int mode = 0;
    if ((accessMode & FILEIO_ACCESS_READ) != 0) mode |= R_OK;
    if ((accessMode & FILEIO_ACCESS_WRITE) != 0) mode |= W_OK;
    if ((accessMode & FILEIO_ACCESS_EXEC) != 0) mode |= X_OK;
    if ((accessMode & FILEIO_ACCESS_EXISTS) != 0) mode |= F_OK;
    return Posix_Access(path, mode) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}

FileIOResult FileIO_CloseAndUnlink(FileIODescriptor* fd) {
    char* path = Util_SafeStrdup(fd->fileName);
    FileIOResult result = FileIO_Close(fd);
    int error = errno;
    if (Posix_Unlink(path) != 0 && errno != ENOENT) {
        error = errno;
        result = FILEIO_ERROR;
    }
    free(path);
    errno = error;
    return result;
}
