#pragma once
// System calls that take or return paths, converting UTF-8 to the current
// encoding on the way in and back on the way out. A path that cannot be
// converted fails with ERANGE before any system call; otherwise the result
// and errno are the system call's.

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

int Posix_Open(const char* pathName, int flags, ...);
FILE* Posix_Fopen(const char* pathName, const char* mode);
int Posix_Stat(const char* pathName, struct stat* statBuf);
int Posix_Lstat(const char* pathName, struct stat* statBuf);
int Posix_Chmod(const char* pathName, mode_t mode);
int Posix_Rename(const char* fromPathName, const char* toPathName);
int Posix_Unlink(const char* pathName);
int Posix_Rmdir(const char* pathName);
int Posix_Mkdir(const char* pathName, mode_t mode);
int Posix_Access(const char* pathName, int mode);
int Posix_EuidAccess(const char* pathName, int mode);
DIR* Posix_OpenDir(const char* pathName);
int Posix_Statfs(const char* pathName, struct statfs* statfsBuf);
// New strings, or null.
char* Posix_RealPath(const char* pathName);
char* Posix_ReadLink(const char* pathName);
// The value in UTF-8; the pointer stays valid until the variable changes twice.
const char* Posix_Getenv(const char* name);
// One process-wide record, replaced by the next call of either.
struct passwd* Posix_Getpwnam(const char* name);
struct passwd* Posix_Getpwuid(uid_t uid);
// The strings packed into buf; 0, the call's error, ENOMEM or ERANGE.
int Posix_Getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t size,
                     struct passwd** ppw);
void Posix_Endpwent();
void* Posix_Dlopen(const char* pathName, int flags);
