#include "lib/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file/err.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileInt.h"
#include "lib/file/posix.h"
#include "lib/misc/Log.h"
#include "lib/misc/msg.h"
#include "lib/string/safeAlloc.h"
#include "lib/string/str.h"

namespace {

char* Dup(const std::string& s) {
    return Util_SafeStrdup(s.c_str());
}

char* MakeTempName(uint32_t num, void* data) {
    return Str_SafeAsprintf(nullptr, "%s%u", static_cast<const char*>(data), num);
}

}  // namespace

bool File_Exists(const char* pathName) {
    return FileIO_Access(pathName, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
}

bool File_IsFullPath(const char* pathName) {
    return pathName != nullptr && pathName[0] == '/';
}

void File_SplitName(const char* pathName, char** volume, char** directory, char** base) {
    std::string path = pathName;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string rest = slash == std::string::npos ? path : path.substr(slash + 1);
    if (volume != nullptr) *volume = Dup("");
    if (directory != nullptr) *directory = Dup(dir);
    if (base != nullptr) *base = Dup(rest);
}

void File_GetPathName(const char* fullPath, char** pathName, char** base) {
    std::string path = fullPath;
    size_t slash = path.rfind('/');
    std::string dir;
    std::string rest = path;
    if (slash != std::string::npos) {
        dir = path.substr(0, slash);
        rest = path.substr(slash + 1);
        while (!dir.empty() && dir.back() == '/') dir.pop_back();
    }
    if (pathName != nullptr) *pathName = Dup(dir);
    if (base != nullptr) *base = Dup(rest);
}

char* File_StripSlashes(const char* path) {
    std::string s = path;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return Dup(s);
}

char* File_PathJoin(const char* dirName, const char* baseName) {
    std::string dir = dirName;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    while (*baseName == '/') ++baseName;
    return Dup(dir + "/" + baseName);
}

int File_Unlink(const char* pathName) {
    return FileDeletion(pathName, true);
}

int File_UnlinkIfExists(const char* pathName) {
    int err = FileDeletion(pathName, true);
    return err == ENOENT ? 0 : err;
}

bool File_CreateDirectoryHierarchyEx(const char* pathName, char** topmostCreated) {
    if (topmostCreated != nullptr) *topmostCreated = nullptr;
    std::string path = pathName;
    if (path.empty()) return true;
    size_t index = 0;
    for (;;) {
        size_t slash = path.find('/', index + 1);
        std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
        int err = FileCreateDirectory(prefix.c_str(), 0777);
        if (err == 0) {
            if (topmostCreated != nullptr && *topmostCreated == nullptr) {
                *topmostCreated = Dup(prefix);
            }
        } else if (err == EEXIST) {
            struct stat st;
            if (Posix_Stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) err = ENOTDIR;
            else err = 0;
        }
        if (err != 0) {
            Warning("FILE: %s: Failure on '%s'. Error = %d\n", "File_CreateDirectoryHierarchyEx",
                    prefix.c_str(), err);
            errno = err;
            return false;
        }
        if (slash == std::string::npos) return true;
        index = slash;
    }
}

bool File_DeleteDirectoryTree(const char* pathName) {
    if (Posix_EuidAccess(pathName, F_OK) != 0) {
        int err = errno;
        if (err == ENOSYS) {
            struct stat st;
            if (Posix_Stat(pathName, &st) != 0) {
                err = errno;
            } else if (!S_ISDIR(st.st_mode)) {
                err = ENOTDIR;
            } else {
                err = 0;
            }
        }
        if (err == ENOENT || err == ENOTDIR) return true;
    }
    char** names = nullptr;
    int count = File_ListDirectory(pathName, &names);
    if (count < 0) return false;

    int lastError = 0;
    for (int i = 0; i < count; ++i) {
        char* child = File_PathJoin(pathName, names[i]);
        struct stat st;
        if (Posix_Lstat(child, &st) != 0) {
            int err = errno;
            if (err != ENOENT) {
                Log("FILE: %s: Lstat of '%s' failed, errno = %d\n", "FileDeleteDirectoryTree",
                    child, err);
                lastError = err;
            }
        } else if (S_ISDIR(st.st_mode)) {
            if (!File_DeleteDirectoryTree(child)) lastError = errno;
        } else {
            int err = FileDeletion(child, false);
            if (err != 0 && err != ENOENT) lastError = err;
        }
        free(child);
        free(names[i]);
    }
    free(names);
    if (lastError == 0) {
        int err = FileRemoveDirectory(pathName);
        if (err != 0 && err != ENOENT) lastError = err;
    }
    errno = lastError;
    return lastError == 0;
}

int File_ListDirectory(const char* pathName, char*** ids) {
    WalkDirContext walk = File_WalkDirectoryStart(pathName);
    if (walk == nullptr) return -1;
    size_t count = 0;
    size_t capacity = 0;
    char** list = nullptr;
    char* name = nullptr;
    while (File_WalkDirectoryNext(walk, &name)) {
        if (ids != nullptr) {
            if (count == capacity) {
                capacity = capacity == 0 ? 16 : capacity * 2;
                char** grown = static_cast<char**>(realloc(list, capacity * sizeof(char*)));
                if (grown == nullptr) {
                    for (size_t i = 0; i < count; ++i) free(list[i]);
                    free(list);
                    free(name);
                    File_WalkDirectoryEnd(walk);
                    errno = ENOMEM;
                    return -1;
                }
                list = grown;
            }
            list[count] = name;
        } else {
            free(name);
        }
        ++count;
    }
    int err = errno;
    File_WalkDirectoryEnd(walk);
    if (err != 0) {
        for (size_t i = 0; i < (ids != nullptr ? count : 0); ++i) free(list[i]);
        free(list);
        errno = err;
        return -1;
    }
    if (ids != nullptr) *ids = list;
    errno = 0;
    return static_cast<int>(count);
}

bool File_CopyFromFdToFd(FileIODescriptor src, FileIODescriptor dst) {
    char buf[8192];
    for (;;) {
        size_t got = 0;
        FileIOResult rd = FileIO_Read(&src, buf, sizeof buf, &got);
        if (rd != FILEIO_SUCCESS && rd != FILEIO_READ_ERROR_EOF) {
            Msg_Append(MSGID(msg.File.CopyFromFdToFd.read.failure) "Read error: %s.\n\n",
                       FileIO_MsgError(rd));
            return false;
        }
        if (got > 0) {
            FileIOResult wr = FileIO_Write(&dst, buf, got, nullptr);
            if (wr != FILEIO_SUCCESS) {
                Msg_Append(MSGID(msg.File.CopyFromFdToFd.write.failure) "Write error: %s.\n\n",
                           FileIO_MsgError(wr));
                return false;
            }
        }
        if (rd == FILEIO_READ_ERROR_EOF) return true;
    }
}

bool File_CopyFromFdToName(FileIODescriptor src, const char* dstName, bool overwriteExisting) {
    FileIODescriptor dst;
    FileIO_Invalidate(&dst);
    FileIOResult rc = FileIO_Open(&dst, dstName, FILEIO_OPEN_ACCESS_WRITE,
                                  overwriteExisting ? FILEIO_OPEN_CREATE_EMPTY
                                                    : FILEIO_OPEN_CREATE_SAFE);
    if (rc != FILEIO_SUCCESS) {
        Msg_Append(MSGID(msg.File.CopyFromFdToName.create.failure)
                   "Unable to create a new '%s' file: %s.\n\n",
                   dstName, FileIO_MsgError(rc));
        return false;
    }
    bool ok = File_CopyFromFdToFd(src, dst);
    if (FileIO_Close(&dst) != FILEIO_SUCCESS) {
        Msg_Append(MSGID(msg.File.CopyFromFdToName.close.failure)
                   "Unable to close the '%s' file: %s.\n\n",
                   dstName, Err_ErrString());
        ok = false;
    }
    if (!ok) {
        int saved = errno;
        File_Unlink(dstName);
        errno = saved;
    }
    return ok;
}

bool File_Copy(const char* srcName, const char* dstName, bool overwriteExisting) {
    FileIODescriptor src;
    FileIO_Invalidate(&src);
    FileIOResult rc = FileIO_Open(&src, srcName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
    if (rc != FILEIO_SUCCESS) {
        Msg_Append(MSGID(msg.File.Copy.open.failure)
                   "Unable to open the '%s' file for read access: %s.\n\n",
                   srcName, FileIO_MsgError(rc));
        return false;
    }
    bool ok = File_CopyFromFdToName(src, dstName, overwriteExisting);
    if (FileIO_Close(&src) != FILEIO_SUCCESS) {
        Msg_Append(MSGID(msg.File.Copy.close.failure) "Unable to close the '%s' file: %s.\n\n",
                   srcName, Err_ErrString());
        ok = false;
    }
    return ok;
}

bool File_Move(const char* oldFile, const char* newFile, bool* asRename) {
    if (FileRename(oldFile, newFile) == 0) {
        if (asRename != nullptr) *asRename = true;
        return true;
    }
    if (asRename != nullptr) *asRename = false;
    if (!File_Copy(oldFile, newFile, true)) return false;
    File_Unlink(oldFile);
    errno = 0;
    return true;
}

int File_MakeTempEx2(const char* dir, bool createTempFile, FileMakeTempNameFn createNameFunc,
                     void* createNameFuncData, char** presult) {
    const char* kind = createTempFile ? "file" : "directory";
    *presult = nullptr;
    uint32_t var = 0;
    for (uint32_t attempt = 0; attempt < 0x3FFFFFFF; ++attempt) {
        var += (FileSimpleRandom() >> 8) & 0xFF;
        var = (var & ~1u) | (createTempFile ? 1u : 0u);
        char* objName = createNameFunc(var, createNameFuncData);
        char* path = File_PathJoin(dir, objName);
        int fd;
        if (createTempFile) {
            fd = Posix_Open(path, O_CREAT | O_EXCL | O_RDWR, 0600);
        } else {
            fd = Posix_Mkdir(path, 0700);
        }
        if (fd >= 0) {
            free(objName);
            *presult = path;
            return fd;
        }
        int err = errno;
        free(path);
        if (err != EEXIST) {
            Log("FILE: Failed to create temporary %s; dir \"%s\", objName \"%s\", errno %d\n", kind,
                dir, objName, err);
            free(objName);
            errno = err;
            return -1;
        }
        free(objName);
    }
    Warning("FILE: Failed to create temporary %s: The name space is full.\n", kind);
    errno = EAGAIN;
    return -1;
}

int File_MakeTempEx(const char* dir, const char* fileName, char** presult) {
    return File_MakeTempEx2(dir, true, MakeTempName, const_cast<char*>(fileName), presult);
}

int File_MakeTemp(const char* tag, char** presult) {
    char* dir = nullptr;
    char* prefix = nullptr;
    if (tag != nullptr && File_IsFullPath(tag)) {
        File_GetPathName(tag, &dir, &prefix);
    } else {
        dir = File_GetSafeTmpDir(true);
        if (dir == nullptr) {
            *presult = nullptr;
            return -1;
        }
        prefix = Util_SafeStrdup(tag != nullptr ? tag : "tolvex");
    }
    int fd = File_MakeTempEx(dir, prefix, presult);
    int saved = errno;
    free(dir);
    free(prefix);
    errno = saved;
    return fd;
}
