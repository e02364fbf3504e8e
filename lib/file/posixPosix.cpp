#include "lib/file/posix.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/file/fileSupport.h"
#include "lib/misc/hashTable.h"
#include "lib/string/safeAlloc.h"
#include "quillet/system/Panic.h"

namespace {

// A path in the current encoding for the length of one call; failed() is true
// (errno ERANGE) when a non-null path could not be converted.
class PosixPath {
public:
    explicit PosixPath(const char* utf8) : _path(FileSupport_ToCurrentEncoding(utf8)) {
        _failed = utf8 != nullptr && _path == nullptr;
    }
    ~PosixPath() {
        int saved = errno;
        free(_path);
        errno = saved;
    }
    PosixPath(const PosixPath&) = delete;
    PosixPath& operator=(const PosixPath&) = delete;
    bool failed() const { return _failed; }
    const char* get() const { return _path; }

private:
    char* _path;
    bool _failed;
};

char* ToUtf8(const char* bytes) {
    if (bytes == nullptr) return nullptr;
    return FileSupport_FromCurrentEncoding(bytes, strlen(bytes));
}

// ---- Environment cache ----------------------------------------------------------

struct EnvEntry {
    std::atomic<char*> value;
    char* previous;  // kept alive so that a pointer handed out survives one change
};

std::atomic<HashTable*> g_envTable{nullptr};
std::mutex g_envUpdateLock;

void EnvEntryNeverFreed(void*) {
    QEL_NOT_REACHED();
}

// ---- Password records -----------------------------------------------------------

std::mutex g_pwLock;
struct passwd g_pw;

void FreePw(struct passwd* pw) {
    free(pw->pw_name);
    free(pw->pw_passwd);
    free(pw->pw_gecos);
    free(pw->pw_dir);
    free(pw->pw_shell);
    memset(pw, 0, sizeof *pw);
}

struct passwd* CopyPw(struct passwd* sys) {
    if (sys == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(g_pwLock);
    FreePw(&g_pw);
    g_pw.pw_uid = sys->pw_uid;
    g_pw.pw_gid = sys->pw_gid;
    g_pw.pw_name = ToUtf8(sys->pw_name);
    g_pw.pw_passwd = ToUtf8(sys->pw_passwd);
    g_pw.pw_gecos = ToUtf8(sys->pw_gecos);
    g_pw.pw_dir = ToUtf8(sys->pw_dir);
    g_pw.pw_shell = ToUtf8(sys->pw_shell);
    if ((sys->pw_name && !g_pw.pw_name) || (sys->pw_passwd && !g_pw.pw_passwd) ||
        (sys->pw_gecos && !g_pw.pw_gecos) || (sys->pw_dir && !g_pw.pw_dir) ||
        (sys->pw_shell && !g_pw.pw_shell)) {
        FreePw(&g_pw);
        errno = ENOMEM;
        return nullptr;
    }
    return &g_pw;
}

}  // namespace

int Posix_Open(const char* pathName, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    PosixPath path(pathName);
    if (path.failed()) return -1;
    return open(path.get(), flags, mode);
}

FILE* Posix_Fopen(const char* pathName, const char* mode) {
    PosixPath path(pathName);
    if (path.failed()) return nullptr;
    return fopen(path.get(), mode);
}

int Posix_Stat(const char* pathName, struct stat* statBuf) {
    PosixPath path(pathName);
    if (path.failed()) return -1;
    return stat(path.get(), statBuf);
}

int Posix_Lstat(const char* pathName, struct stat* statBuf) {
    PosixPath path(pathName);
    if (path.failed()) return -1;
    return lstat(path.get(), statBuf);
}

int Posix_Chmod(const char* pathName, mode_t mode) {
    PosixPath path(pathName);
    if (path.failed()) return -1;
    return chmod(path.get(), mode);
}

int Posix_Rename(const char* fromPathName, const char* toPathName) {
    PosixPath from(fromPathName);
    if (from.failed()) return -1;
    PosixPath to(toPathName);
    if (to.failed()) return -1;
    return rename(from.get(), to.get());
}

int Posix_Unlink(const char* pathName) {
    PosixPath path(pathName);
    if (path.failed()) return -1;
    return unlink(path.get());
}

int Posix_Rmdir(const char* pathName) {
    PosixPath path(pathName);
    if (path.failed()) return -1;
    return rmdir(path.get());
}

int Posix_Mkdir(const char* pathName, mode_t mode) {
    PosixPath path(pathName);
    if (path.failed()) return -1;
    return mkdir(path.get(), mode);
}

int Posix_Access(const char* pathName, int mode) {
    PosixPath path(pathName);
    if (path.failed()) return -1;
    return access(path.get(), mode);
}

int Posix_EuidAccess(const char* pathName, int mode) {
    PosixPath path(pathName);
    if (path.failed()) return -1;
    return euidaccess(path.get(), mode);
}

DIR* Posix_OpenDir(const char* pathName) {
    PosixPath path(pathName);
    if (path.failed()) return nullptr;
    return opendir(path.get());
}

int Posix_Statfs(const char* pathName, struct statfs* statfsBuf) {
    PosixPath path(pathName);
    if (path.failed()) return -1;
    return statfs(path.get(), statfsBuf);
}

char* Posix_RealPath(const char* pathName) {
    PosixPath path(pathName);
    if (path.failed()) return nullptr;
    char resolved[4096];
    if (realpath(path.get(), resolved) == nullptr) return nullptr;
    return ToUtf8(resolved);
}

char* Posix_ReadLink(const char* pathName) {
    PosixPath path(pathName);
    if (path.failed()) return nullptr;
    size_t size = 2048;
    for (;;) {
        char* buf = static_cast<char*>(Util_SafeMalloc(size));
        ssize_t len = readlink(path.get(), buf, size);
        if (len < 0) {
            int saved = errno;
            free(buf);
            errno = saved;
            return nullptr;
        }
        if (static_cast<size_t>(len) < size) {
            buf[len] = '\0';
            char* result = ToUtf8(buf);
            free(buf);
            return result;
        }
        free(buf);
        size += 1024;
    }
}

const char* Posix_Getenv(const char* name) {
    const char* raw = getenv(name);
    if (raw == nullptr) return nullptr;
    HashTable* table = HashTable_AllocOnce(&g_envTable, 128,
                                           HASHTABLE_KEY_STRING | HASHTABLE_ATOMIC |
                                               HASHTABLE_COPY_KEYS,
                                           EnvEntryNeverFreed);
    void* data = nullptr;
    if (HashTable_Lookup(table, name, &data)) {
        EnvEntry* entry = static_cast<EnvEntry*>(data);
        char* current = entry->value.load(std::memory_order_acquire);
        // Compared in the current encoding's UTF-8 form: convert first.
        char* fresh = ToUtf8(raw);
        if (fresh == nullptr) return nullptr;
        if (current != nullptr && strcmp(current, fresh) == 0) {
            free(fresh);
            return current;
        }
        std::lock_guard<std::mutex> guard(g_envUpdateLock);
        current = entry->value.load(std::memory_order_acquire);
        if (current != nullptr && strcmp(current, fresh) == 0) {
            free(fresh);
            return current;
        }
        free(entry->previous);
        entry->previous = current;
        entry->value.store(fresh, std::memory_order_release);
        return fresh;
    }
    char* fresh = ToUtf8(raw);
    if (fresh == nullptr) return nullptr;
    EnvEntry* entry = new EnvEntry;
    entry->value.store(fresh, std::memory_order_relaxed);
    entry->previous = nullptr;
    void* winner = HashTable_LookupOrInsert(table, name, entry);
    if (winner != entry) {
        free(fresh);
        delete entry;
        return Posix_Getenv(name);
    }
    return fresh;
}

struct passwd* Posix_Getpwnam(const char* name) {
    PosixPath converted(name);
    if (converted.failed()) return nullptr;
    return CopyPw(getpwnam(converted.get()));
}

struct passwd* Posix_Getpwuid(uid_t uid) {
    return CopyPw(getpwuid(uid));
}

int Posix_Getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t size, struct passwd** ppw) {
    *ppw = nullptr;
    long sysSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t workSize = sysSize > 0 ? static_cast<size_t>(sysSize) : 16384;
    if (workSize < size) workSize = size;
    char* work = static_cast<char*>(Util_SafeMalloc(workSize));
    struct passwd sysPw;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(uid, &sysPw, work, workSize, &found);
    if (rc != 0 || found == nullptr) {
        free(work);
        return rc;
    }
    const char* fields[5] = {sysPw.pw_name, sysPw.pw_passwd, sysPw.pw_gecos, sysPw.pw_dir,
                             sysPw.pw_shell};
    char* converted[5] = {};
    rc = 0;
    for (int i = 0; i < 5 && rc == 0; ++i) {
        converted[i] = ToUtf8(fields[i] != nullptr ? fields[i] : "");
        if (converted[i] == nullptr) rc = ENOMEM;
    }
    size_t need = 0;
    if (rc == 0) {
        for (char* s : converted) need += strlen(s) + 1;
        if (need > size) rc = ERANGE;
    }
    if (rc == 0) {
        char* out = buf;
        char** targets[5] = {&pw->pw_name, &pw->pw_passwd, &pw->pw_gecos, &pw->pw_dir,
                             &pw->pw_shell};
        for (int i = 0; i < 5; ++i) {
            size_t len = strlen(converted[i]) + 1;
            memcpy(out, converted[i], len);
            *targets[i] = out;
            out += len;
        }
        pw->pw_uid = sysPw.pw_uid;
        pw->pw_gid = sysPw.pw_gid;
        *ppw = pw;
    }
    for (char* s : converted) free(s);
    free(work);
    return rc;
}

void Posix_Endpwent() {
    endpwent();
}

void* Posix_Dlopen(const char* pathName, int flags) {
    PosixPath path(pathName);
    if (path.failed()) return nullptr;
    return dlopen(path.get(), flags);
}
