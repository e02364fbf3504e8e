#include "lib/file/fileIO.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/file/err.h"
#include "lib/file/fileInt.h"
#include "lib/file/hostinfo.h"
#include "lib/misc/Log.h"
#include "lib/misc/msg.h"
#include "quillet/system/Panic.h"

namespace {

const char* const kMessages[FILEIO_ERROR_LAST] = {
    MSGID(msg.fileio.success) "Success",
    MSGID(msg.fileio.cancel) "The operation was cancelled by the user",
    MSGID(msg.fileio.generic) "Error",
    MSGID(msg.fileio.exists) "The file already exists",
    MSGID(msg.fileio.lock) "Failed to lock the file",
    MSGID(msg.fileio.eof) "Tried to read beyond the end of the file",
    MSGID(msg.fileio.notfound) "Could not find the file",
    MSGID(msg.fileio.noPerm) "Insufficient permission to access the file",
    MSGID(msg.fileio.namelong) "The file name is too long",
    MSGID(msg.fileio.fBig) "The file is too large",
    MSGID(msg.fileio.noSpc) "There is no space left on the device",
    MSGID(msg.fileio.dQuot) "There is no space left on the device",
};

}  // namespace

void FileIO_Invalidate(FileIODescriptor* fd) {
    fd->posix = -1;
    fd->flags = 0;
    fd->fileName = nullptr;
    fd->lockToken = nullptr;
}

bool FileIO_IsValid(const FileIODescriptor* fd) {
    return fd->posix != -1;
}

const char* FileIO_MsgError(FileIOResult status) {
    if (status < FILEIO_ERROR_LAST) return kMessages[status];
    if (status == FILEIO_ERROR_LAST) QEL_NOT_IMPLEMENTED();
    Warning("%s: bad code %d\n", "FileIO_MsgError", static_cast<int>(status));
    return MSGID(msg.fileio.unknown) "Unknown error";
}

FileIOResult FileIOErrno2Result(int error) {
    switch (error) {
        case EFBIG: return FILEIO_WRITE_ERROR_FBIG;
        case EACCES: return FILEIO_NO_PERMISSION;
        case EEXIST: return FILEIO_OPEN_ERROR_EXIST;
        case ENOENT: return FILEIO_FILE_NOT_FOUND;
        case ENAMETOOLONG: return FILEIO_FILE_NAME_TOO_LONG;
        case EDQUOT: return FILEIO_WRITE_ERROR_DQUOT;
        case ENOSPC: return FILEIO_WRITE_ERROR_NOSPC;
        default: return FILEIO_ERROR;
    }
}

uint32_t FileIOResolveLockBitsFor(uint32_t access, bool zukernel) {
    if ((access & FILEIO_OPEN_LOCK_MANDATORY) != 0) {
        access &= ~FILEIO_OPEN_LOCK_MANDATORY;
        access |= FILEIO_OPEN_LOCK_KERNEL;
    }
    if ((access & FILEIO_OPEN_LOCKED) != 0) {
        access &= ~FILEIO_OPEN_LOCKED;
        access |= zukernel ? FILEIO_OPEN_LOCK_KERNEL : FILEIO_OPEN_LOCK_ADVISORY;
    }
    return access;
}

uint32_t FileIOResolveLockBits(uint32_t access) {
    return FileIOResolveLockBitsFor(access, Hostinfo_IsZukernel());
}

uint32_t FileIOKernelOpenFlag(uint32_t resolvedAccess) {
    if ((resolvedAccess & FILEIO_OPEN_SWMR_LOCK) != 0) return FILEIO_KERNEL_SWMR;
    if ((resolvedAccess & FILEIO_OPEN_MULTIWRITER_LOCK) != 0) return FILEIO_KERNEL_MULTIWRITER;
    if ((resolvedAccess & FILEIO_OPEN_LOCK_KERNEL) != 0) return FILEIO_KERNEL_EXCLUSIVE_LOCK;
    if ((resolvedAccess & FILEIO_OPEN_OPTIMISTIC_LOCK) != 0) return FILEIO_KERNEL_OPTIMISTIC;
    return 0;
}

FileIOResult FileIO_Lock(FileIODescriptor* fd, uint32_t access) {
    access = FileIOResolveLockBits(access);
    if ((access & FILEIO_OPEN_LOCK_KERNEL) != 0) return FILEIO_LOCK_FAILED;
    if ((access & FILEIO_OPEN_LOCK_ADVISORY) == 0) return FILEIO_SUCCESS;

    int err = 0;
    fd->lockToken = FileLock_Lock(fd->fileName, (access & FILEIO_OPEN_ACCESS_WRITE) == 0, 3500,
                                  &err, nullptr);
    if (fd->lockToken != nullptr) return FILEIO_SUCCESS;
    Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", fd->fileName, Err_Errno2String(err));
    errno = err;
    switch (err) {
        case ENOENT: return FILEIO_FILE_NOT_FOUND;
        case EACCES: return FILEIO_NO_PERMISSION;
        case EROFS: return FILEIO_LOCK_FAILED;
        case ENAMETOOLONG: return FILEIO_FILE_NAME_TOO_LONG;
        default: return FILEIO_ERROR;
    }
}

FileIOResult FileIO_Unlock(FileIODescriptor* fd) {
    FileIOResult result = FILEIO_SUCCESS;
    if (fd->lockToken != nullptr) {
        int err = 0;
        if (!FileLock_Unlock(fd->lockToken, &err, nullptr)) {
            Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock", fd->fileName,
                    Err_Errno2String(err));
            errno = err;
            result = FILEIO_ERROR;
        }
        fd->lockToken = nullptr;
    }
    return result;
}
