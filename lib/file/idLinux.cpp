#include "lib/file/id.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "quillet/system/Panic.h"

// The raw system calls change the calling thread's ids only; the C library's
// wrappers would broadcast the change to every thread of the process.

int Id_SetGid(gid_t gid) {
    return static_cast<int>(syscall(SYS_setgid, gid));
}

int Id_SetRESUid(uid_t ruid, uid_t euid, uid_t suid) {
    return static_cast<int>(syscall(SYS_setresuid, ruid, euid, suid));
}

uid_t Id_BeginSuperUser() {
    uid_t uid = geteuid();
    QEL_VERIFY(uid != static_cast<uid_t>(-1));
    if (uid == 0) return static_cast<uid_t>(-1);
    Id_SetRESUid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
    return uid;
}

void Id_EndSuperUser(uid_t uid) {
    if (uid != static_cast<uid_t>(-1) && uid != geteuid()) {
        Id_SetRESUid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1));
    }
}

bool Id_IsSetUGid() {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return true;
    // The C library's own verdict, as it applies it to secure_getenv.
    if (setenv("TVX_SETUGID_TEST", "1", 1) != 0) return true;
    if (secure_getenv("TVX_SETUGID_TEST") == nullptr) return true;
    return ruid != euid || ruid != suid || rgid != egid || rgid != sgid;
}
