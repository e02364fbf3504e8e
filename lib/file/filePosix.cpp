/*
 * Implements the POSIX side of a file library: primitive operations, attribute queries, directory
 * walking, path resolution, disk space, file replacement and a private temporary directory. The
 * primitives named without an underscore return 0 or an errno value, while the public File_ calls
 * return a bool, pointer or number and often leave the reason in errno. Path resolution feeds the
 * space queries, which climb from a missing path to an existing ancestor. The temporary directory
 * code picks a usable base, derives a per-user name, and caches the accepted directory in globals
 * guarded by one lock. Strings handed back are heap copies that the caller frees.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/file/err.h"
#include "lib/file/file.h"
#include "lib/file/fileInt.h"
#include "lib/file/fileSupport.h"
#include "lib/file/posix.h"
#include "lib/file/util.h"
#include "lib/dict/preference.h"
#include "lib/misc/Log.h"
#include "lib/misc/hashTable.h"
#include "lib/misc/msg.h"
#include "lib/string/safeAlloc.h"
#include "lib/string/str.h"
#include "lib/user/UserLock.h"

// State of one directory walk, created by File_WalkDirectoryStart and released by
// File_WalkDirectoryEnd. It owns all three members; seen holds the names already returned, and
// dirName is kept for warnings.
struct WalkDirContextImpl {
    char* dirName;
    DIR* dir;
    HashTable* seen;
};

namespace {

// Three U+FFFD replacement characters: a name this system cannot show.
const char kUnconvertibleName[] = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";

// The cached directory and the uid it was accepted for form a pair: both are read and written with
// this lock held, and the path is reused only while the effective uid still matches.
MXUserExclLock* g_safeTmpDirLock = nullptr;
uid_t g_safeTmpDirUid = static_cast<uid_t>(-1);
char* g_safeTmpDir = nullptr;

// Turns a 0 or -1 result into 0 or errno. The system call is evaluated as the argument, so errno
// is read directly after it, before anything else can overwrite it.
int ErrnoOf(int rc) {
    return rc == 0 ? 0 : errno;
}

bool InGroup(gid_t gid) {
    // The effective group is tested separately because getgroups need not include it in the
    // supplementary list.
    if (getegid() == gid) return true;
    int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // The list may have changed since it was sized. If this call fails, n becomes -1, the loop
    // does not run and the answer is false.
    n = getgroups(n, groups.data());
    for (int i = 0; i < n; ++i) {
        if (groups[static_cast<size_t>(i)] == gid) return true;
    }
    return false;
}

// Exists (after '~' expansion), is a directory, and the effective user may
// write and search it.
char* UsableTmpBase(const char* candidate) {
    // Returns the expanded path, which the caller frees, or null. A null candidate is accepted, so
    // callers can pass an unset preference or environment variable straight in.
    if (candidate == nullptr) return nullptr;
    char* path = Util_ExpandString(candidate);
    if (path == nullptr) return nullptr;
    struct stat st;
    if (Posix_Stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        free(path);
        return nullptr;
    }
    // Exactly one permission class decides, as in the kernel: an owner is judged by the owner bits
    // even when the others are wider. A directory of mode 0077 is therefore refused to its own
    // owner. Root skips the bits altogether.
    uid_t euid = geteuid();
    bool ok;
    if (euid == 0) {
        ok = true;
    } else if (st.st_uid == euid) {
        ok = (st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
    } else if (InGroup(st.st_gid)) {
        ok = (st.st_mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
    } else {
        ok = (st.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
    }
    if (!ok) {
        free(path);
        return nullptr;
    }
    return path;
}

// Tries candidates in a fixed order and keeps the first usable one: the preference if useConf is
// set, TMPDIR, /tmp, the home directory, the current directory, then the root. Returns null, after
// a warning, when none qualifies.
char* FileGetTmpDir(bool useConf) {
    char* base = nullptr;
    if (useConf) {
        char* pref = Preference_GetString(nullptr, "tmpDirectory");
        base = UsableTmpBase(pref);
        free(pref);
    }
    if (base == nullptr) base = UsableTmpBase(Posix_Getenv("TMPDIR"));
    if (base == nullptr) base = UsableTmpBase("/tmp");
    if (base == nullptr) base = UsableTmpBase("~");
    if (base == nullptr) {
        char* cwd = File_Cwd(nullptr);
        base = UsableTmpBase(cwd);
        free(cwd);
    }
    if (base == nullptr) base = UsableTmpBase("/");
    if (base == nullptr) Warning("%s: Couldn't get a temporary directory\n", "FileGetTmpDir");
    return base;
}

char* FileGetUserIdentifier(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    char* name = nullptr;
    if (size == 0) {
        Warning("%s: sysconf(_SC_GETPW_R_SIZE_MAX) failed.\n", "FileGetUserName");
    } else {
        // A negative result means the system states no limit, so a fixed size is used instead.
        size_t bufSize = size < 0 ? 16384 : static_cast<size_t>(size);
        char* buf = static_cast<char*>(Util_SafeMalloc(bufSize));
        struct passwd pw;
        struct passwd* found = nullptr;
        if (Posix_Getpwuid_r(uid, &pw, buf, bufSize, &found) == 0 && found != nullptr &&
            found->pw_name != nullptr) {
            // pw_name points into buf, so it must be copied before buf is freed.
            name = Util_SafeStrdup(found->pw_name);
        } else {
            Warning("%s: Unable to retrieve the user name associated with UID %u.\n",
                    "FileGetUserName", static_cast<unsigned>(uid));
        }
        free(buf);
    }
    // Falling back to the number keeps directory naming working for a uid with no account entry:
    // uid 1000 gives "uid_1000".
    if (name == nullptr) {
        Warning("%s: Failed to get user name, using UID.\n", "FileGetUserIdentifier");
        name = Str_SafeAsprintf(nullptr, "uid_%u", static_cast<unsigned>(uid));
    }
    return name;
}

// Made now with mode 0700, or already there as a directory of the effective
// user whose permission bits (set-group-id aside) are exactly 0700.
bool FileAcceptableSafeTmpDir(const char* dirName, uid_t uid) {
    // Creating first and inspecting only on EEXIST leaves no gap between a check and the creation.
    // Success here means the directory is new and belongs to this process.
    if (Posix_Mkdir(dirName, 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    // lstat examines the entry itself, so a symbolic link fails the directory test even when it
    // points to a suitable directory.
    if (Posix_Lstat(dirName, &st) != 0) return false;
    // Set-group-id is masked out because a new directory can inherit it from its parent. Mode
    // 02700 passes, while 01700 and 0750 do not.
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777 & ~S_ISGID) == 0700;
}

// Looks in base for a directory left by an earlier run under a suffixed name. The prefix alone is
// not proof: "tolvex-ann-" also matches a directory of a user called "ann-b", so ownership and
// mode are still checked for every candidate.
char* FileFindExistingSafeTmpDir(const char* base, const char* userName, uid_t uid) {
    std::string pattern = std::string("tolvex-") + userName + "-";
    char** names = nullptr;
    int count = File_ListDirectory(base, &names);
    if (count < 0) return nullptr;
    char* found = nullptr;
    for (int i = 0; i < count; ++i) {
        // Once a directory is found the loop goes on without testing further names, because the
        // remaining entries still have to be freed.
        if (found == nullptr && strncmp(names[i], pattern.c_str(), pattern.size()) == 0) {
            char* path = File_PathJoin(base, names[i]);
            if (FileAcceptableSafeTmpDir(path, uid)) {
                found = path;
            } else {
                free(path);
            }
        }
        free(names[i]);
    }
    free(names);
    return found;
}

char* FileCreateSafeTmpDir(const char* base, const char* userName, uid_t uid) {
    char* path = nullptr;
    // A name that is taken by something unacceptable costs one attempt and a new random suffix is
    // drawn. The previous path is freed at the top of the loop, so the last one survives for the
    // warning.
    for (int attempt = 0; attempt < 251; ++attempt) {
        free(path);
        path = Str_SafeAsprintf(nullptr, "%s%s%s-%s-%u", base, "/", "tolvex", userName,
                                FileSimpleRandom());
        if (FileAcceptableSafeTmpDir(path, uid)) return path;
    }
    Warning("%s: Failed to create a safe temporary directory, path \"%s\". The maximum number of "
            "attempts was exceeded.\n",
            "FileCreateSafeTmpDir", path);
    free(path);
    return nullptr;
}

}  // namespace

// ---- Primitives ---------------------------------------------------------------------

int FileDeletion(const char* pathName, bool handleLink) {
    if (pathName == nullptr) return EFAULT;
    // A symbolic link is removed itself; what it names is never touched, so
    // that a link planted in a shared place cannot direct a deletion.
    (void)handleLink;
    return ErrnoOf(Posix_Unlink(pathName));
}

int FileRename(const char* oldName, const char* newName) {
    return ErrnoOf(Posix_Rename(oldName, newName));
}

// Like the other primitives here, returns 0 or the errno value; rmdir refuses a directory that
// still has entries.
int FileRemoveDirectory(const char* pathName) {
    return ErrnoOf(Posix_Rmdir(pathName));
}

int FileCreateDirectory(const char* pathName, int mode) {
    if (pathName == nullptr) return EFAULT;
    return ErrnoOf(Posix_Mkdir(pathName, static_cast<mode_t>(mode)));
}

// ---- Tests and attributes ---------------------------------------------------------------

bool File_IsDirectory(const char* pathName) {
    struct stat st;
    return Posix_Stat(pathName, &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat to look at the link itself, where File_IsDirectory uses stat and so judges the link's
// target.
bool File_IsSymLink(const char* pathName) {
    struct stat st;
    return Posix_Lstat(pathName, &st) == 0 && S_ISLNK(st.st_mode);
}

// Stores the whole st_mode, file type bits included: a regular file with permissions 0644 yields
// 0100644. FileAttributes, by contrast, keeps just the low 07777 bits. On failure the output is
// left untouched.
bool File_GetFilePermissions(const char* pathName, int* mode) {
    struct stat st;
    if (Posix_Stat(pathName, &st) != 0) return false;
    *mode = static_cast<int>(st.st_mode);
    return true;
}

bool File_SetFilePermissions(const char* pathName, int mode) {
    if (Posix_Chmod(pathName, static_cast<mode_t>(mode)) != 0) {
        // Logging may change errno, so it is saved first and put back for the caller.
        int err = errno;
        Log("FILE: %s: failed to change permissions on file \"%s\": %s\n",
            "File_SetFilePermissions", pathName, Err_Errno2String(err));
        errno = err;
        return false;
    }
    return true;
}

// Seconds since the epoch, or -1 when the path cannot be examined.
int64_t File_GetModTime(const char* pathName) {
    struct stat st;
    return Posix_Stat(pathName, &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// Returns 0 or an errno value. With a null fileData it serves as a plain existence test.
int FileAttributes(const char* pathName, FileData* fileData) {
    struct stat st;
    if (Posix_Stat(pathName, &st) != 0) return errno;
    if (fileData != nullptr) {
        fileData->fileAccessTime = st.st_atime;
        fileData->fileCreationTime = st.st_ctime;
        fileData->fileModificationTime = st.st_mtime;
        fileData->fileSize = st.st_size;
        switch (st.st_mode & S_IFMT) {
            case S_IFREG: fileData->fileType = FILE_TYPE_REGULAR; break;
            case S_IFDIR: fileData->fileType = FILE_TYPE_DIRECTORY; break;
            case S_IFBLK: fileData->fileType = FILE_TYPE_BLOCKDEVICE; break;
            case S_IFCHR: fileData->fileType = FILE_TYPE_CHARDEVICE; break;
            case S_IFLNK: fileData->fileType = FILE_TYPE_SYMLINK; break;
            default: fileData->fileType = FILE_TYPE_UNCERTAIN; break;
        }
        fileData->fileMode = static_cast<int>(st.st_mode & 07777);
        fileData->fileOwner = st.st_uid;
        fileData->fileGroup = st.st_gid;
    }
    return 0;
}

// ---- Directories --------------------------------------------------------------------------

bool File_CreateDirectory(const char* pathName) {
    // An existing directory counts as success, but any other kind of entry with that name is
    // reported as ENOTDIR. The requested 0777 is narrowed by the process umask.
    int err = FileCreateDirectory(pathName, 0777);
    if (err == EEXIST) {
        if (File_IsDirectory(pathName)) return true;
        err = ENOTDIR;
    }
    errno = err;
    return err == 0;
}

bool File_DeleteEmptyDirectory(const char* pathName) {
    return FileRemoveDirectory(pathName) == 0;
}

// Returns null if the directory cannot be opened. Opening comes before the allocations, so that
// failure leaves nothing to release. A non-null result must be passed to File_WalkDirectoryEnd.
WalkDirContext File_WalkDirectoryStart(const char* dirName) {
    DIR* dir = Posix_OpenDir(dirName);
    if (dir == nullptr) return nullptr;
    WalkDirContextImpl* walk = new WalkDirContextImpl;
    walk->dirName = Util_SafeStrdup(dirName);
    walk->dir = dir;
    walk->seen = HashTable_Alloc(256, HASHTABLE_KEY_STRING | HASHTABLE_COPY_KEYS, nullptr);
    return walk;
}

bool File_WalkDirectoryNext(WalkDirContext walk, char** fileName) {
    for (;;) {
        // readdir returns null both at the end and on error, and sets errno only on error, so it
        // has to be cleared before every call.
        errno = 0;
        struct dirent* entry = readdir(walk->dir);
        if (entry == nullptr) return false;  // errno: 0 at the end, else the error
        const char* raw = entry->d_name;
        if (strcmp(raw, ".") == 0 || strcmp(raw, "..") == 0) continue;
        char* name = nullptr;
        if (FileSupport_IsValidInCurrentEncoding(raw, strlen(raw))) {
            name = FileSupport_FromCurrentEncoding(raw, strlen(raw));
        }
        if (name == nullptr) {
            Warning("%s: file '%s' in directory '%s' cannot be converted to UTF8\n",
                    "File_WalkDirectoryNext", raw, walk->dirName);
            name = Util_SafeStrdup(kUnconvertibleName);
        }
        // A name already handed out is dropped and the walk moves on. Unconvertible names all
        // become the same placeholder, so several of them in a directory yield a single entry.
        if (!HashTable_Insert(walk->seen, name, nullptr)) {
            free(name);
            continue;
        }
        *fileName = name;
        errno = 0;
        return true;
    }
}

void File_WalkDirectoryEnd(WalkDirContext walk) {
    if (walk == nullptr) return;
    // Closing and freeing may disturb errno; restoring it lets a caller end the walk first and
    // then check whether it stopped on an error.
    int saved = errno;
    closedir(walk->dir);
    HashTable_Free(walk->seen);
    free(walk->dirName);
    delete walk;
    errno = saved;
}

// ---- Working directory and full paths ------------------------------------------------------

char* File_Cwd(const char* drive) {
    // A drive letter has no meaning here; a non-empty one is warned about and otherwise ignored.
    if (drive != nullptr && drive[0] != '\0') {
        Warning("FILE: %s: Drive letter %s on Linux?\n", "File_Cwd", drive);
    }
    size_t size = 1024;
    for (;;) {
        char* buf = static_cast<char*>(Util_SafeMalloc(size));
        if (getcwd(buf, size) != nullptr) {
            char* result = FileSupport_FromCurrentEncoding(buf, strlen(buf));
            free(buf);
            return result;
        }
        int err = errno;
        free(buf);
        // ERANGE means the path did not fit, so the buffer grows from 1024 to 2048 bytes and
        // onward by 1024. Other errors end the loop with null and errno restored after the
        // messages.
        if (err == ERANGE) {
            size += 1024;
            continue;
        }
        Msg_Append(MSGID(msg.filePosix.getcwd)
                   "Unable to retrieve the current working directory: %s. Check if the "
                   "directory has been deleted or unmounted.\n",
                   Err_Errno2String(err));
        Warning("FILE: %s: getcwd() failed: %s\n", "File_Cwd", Err_Errno2String(err));
        errno = err;
        return nullptr;
    }
}

// Makes a path absolute and resolves it, even if its tail does not exist yet. A null or empty path
// gives the current directory; null is returned when that directory is needed but unavailable.
char* File_FullPath(const char* pathName) {
    std::string candidate;
    if (pathName == nullptr || pathName[0] != '/') {
        char* cwd = File_Cwd(nullptr);
        if (cwd == nullptr) return nullptr;
        if (pathName == nullptr || pathName[0] == '\0') return cwd;
        candidate = std::string(cwd) + "/" + pathName;
        free(cwd);
    } else {
        candidate = pathName;
    }
    char* real = Posix_RealPath(candidate.c_str());
    if (real != nullptr) return real;

    // The nearest existing ancestor, resolved, with the rest appended.
    std::string ancestor = candidate;
    for (;;) {
        size_t slash = ancestor.rfind('/');
        if (slash == std::string::npos) {
            ancestor = ".";
            break;
        }
        // Drops the last component before testing, since the full path has already failed to
        // resolve. For "/a/b/new" where "/a/b" exists, the loop stops at "/a/b" and "/new" remains
        // to be appended to its resolved form.
        ancestor.erase(slash);
        if (ancestor.empty()) {
            ancestor = "/";
            break;
        }
        struct stat st;
        if (Posix_Stat(ancestor.c_str(), &st) == 0) break;
    }
    char* resolved = Posix_RealPath(ancestor.c_str());
    if (resolved != nullptr) {
        std::string rest = ancestor == "." ? candidate : candidate.substr(ancestor.size());
        char* joined = File_PathJoin(resolved, rest.c_str());
        free(resolved);
        return joined;
    }
    // Last resort when no ancestor resolves: the text is kept as it is apart from runs of slashes,
    // so "/a//b" becomes "/a/b".
    std::string collapsed;
    for (char c : candidate) {
        if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
        collapsed.push_back(c);
    }
    return Util_SafeStrdup(collapsed.c_str());
}

// ---- Space ---------------------------------------------------------------------------------

namespace {

// statfs of the path, or of its nearest existing ancestor when ascending.
bool StatfsAscending(const char* pathName, bool ascend, struct statfs* sfs) {
    // Resolving first gives the climb an absolute path to shorten.
    char* full = File_FullPath(pathName);
    if (full == nullptr) return false;
    std::string path = full;
    free(full);
    for (;;) {
        if (Posix_Statfs(path.c_str(), sfs) == 0) return true;
        // Only a missing path leads upward; other errors fail at once. With "/data/new/file"
        // absent, the tries go to "/data/new", "/data" and finally "/", where the loop must stop.
        if (errno != ENOENT || !ascend || path == "/") return false;
        size_t slash = path.rfind('/');
        path = (slash == 0 || slash == std::string::npos) ? "/" : path.substr(0, slash);
    }
}

}  // namespace

int64_t File_GetFreeSpace(const char* pathName, bool doNotAscend) {
    struct statfs sfs;
    if (!StatfsAscending(pathName, !doNotAscend, &sfs)) {
        Warning("%s: Couldn't statfs %s\n", "File_GetFreeSpace", pathName);
        return -1;
    }
    // f_bavail counts blocks open to unprivileged users, so the reserved share is left out. Both
    // factors are widened before multiplying: 1000 blocks of 4096 bytes give 4096000.
    return static_cast<int64_t>(sfs.f_bavail) * static_cast<int64_t>(sfs.f_bsize);
}

int64_t File_GetCapacity(const char* pathName) {
    struct statfs sfs;
    if (!StatfsAscending(pathName, true, &sfs)) {
        Warning("FILE: %s: Couldn't statfs\n", "File_GetCapacity");
        return -1;
    }
    // Counts every block of the file system, used or free, in contrast to the free space query.
    return static_cast<int64_t>(sfs.f_blocks) * static_cast<int64_t>(sfs.f_bsize);
}

// ---- Replace ---------------------------------------------------------------------------------

bool File_Replace(const char* oldFile, const char* newFile) {
    // Moves newFile over oldFile, so the result lives under the oldFile name with the content of
    // newFile. Returns false with errno set on failure, and clears errno on success.
    if (oldFile == nullptr || newFile == nullptr) {
        errno = EFAULT;
        return false;
    }
    char* oldConverted = FileSupport_ToCurrentEncoding(oldFile);
    char* newConverted = FileSupport_ToCurrentEncoding(newFile);
    bool ok = false;
    int err = 0;
    if (oldConverted == nullptr || newConverted == nullptr) {
        Msg_Append(MSGID(msg.filePosix.replaceConversionFailed)
                   "Failed to convert file path \"%s\" to current encoding\n",
                   oldConverted == nullptr ? oldFile : newFile);
        err = ERANGE;
    } else {
        struct stat st;
        ok = true;
        // The mode is copied before the rename so that the replacement never appears under the old
        // name with different permissions. If oldFile cannot be examined, for instance because it
        // does not exist, newFile keeps its own mode.
        if (stat(oldConverted, &st) == 0 && chmod(newConverted, st.st_mode) != 0) {
            err = errno;
            Msg_Append(MSGID(msg.filePosix.replaceChmodFailed)
                       "Failed to duplicate file permissions from \"%s\" to \"%s\": %s\n",
                       oldFile, newFile, Err_Errno2String(err));
            ok = false;
        }
        if (ok && rename(newConverted, oldConverted) != 0) {
            err = errno;
            Msg_Append(MSGID(msg.filePosix.replaceRenameFailed)
                       "Failed to rename \"%s\" to \"%s\": %s\n",
                       newFile, oldFile, Err_Errno2String(err));
            ok = false;
        }
    }
    free(oldConverted);
    free(newConverted);
    // Set after the cleanup, so that freeing the converted paths cannot alter what the caller
    // sees.
    errno = err;
    return ok;
}

// ---- Safe temporary directory ------------------------------------------------------------------

char* File_GetSafeTmpDir(bool useConf) {
    // The lock is held from the cache check to the cache update, so threads asking at the same
    // time agree on one directory. Returns a private copy of the path, or null when no directory
    // could be had.
    MXUserExclLock* lock =
        MXUser_CreateSingletonExclLock(&g_safeTmpDirLock, "getSafeTmpDirLock", 0xF0007086);
    MXUser_AcquireExclLock(lock);
    uid_t uid = geteuid();
    char* result = nullptr;
    // The cached path is checked again on every call. If the directory was deleted meanwhile, this
    // check recreates it under the same name. While the cache holds, useConf has no effect.
    if (g_safeTmpDir != nullptr && g_safeTmpDirUid == uid &&
        FileAcceptableSafeTmpDir(g_safeTmpDir, uid)) {
        result = Util_SafeStrdup(g_safeTmpDir);
        MXUser_ReleaseExclLock(lock);
        return result;
    }
    char* base = FileGetTmpDir(useConf);
    if (base != nullptr) {
        char* userName = FileGetUserIdentifier(uid);
        char* dir = Str_SafeAsprintf(nullptr, "%s%s%s-%s", base, "/", "tolvex", userName);
        // The plain name, such as "/tmp/tolvex-ann", is preferred because it is stable between
        // runs. If it is unacceptable, an existing suffixed directory is reused, and only then is
        // a new one created.
        if (!FileAcceptableSafeTmpDir(dir, uid)) {
            free(dir);
            dir = FileFindExistingSafeTmpDir(base, userName, uid);
            if (dir == nullptr) dir = FileCreateSafeTmpDir(base, userName, uid);
        }
        if (dir != nullptr) {
            // The global takes ownership of dir and the caller gets a duplicate, so freeing the
            // result leaves the cache intact.
            free(g_safeTmpDir);
            g_safeTmpDir = dir;
            g_safeTmpDirUid = uid;
            result = Util_SafeStrdup(dir);
        }
        free(userName);
        free(base);
    }
    MXUser_ReleaseExclLock(lock);
    return result;
}
