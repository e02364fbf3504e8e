/*
 * Answers questions about the running process for the library binding: what a setting's text is,
 * whether it runs with set-id privileges, and which file an executable or address belongs to. Path
 * lookups report failure as an empty string, the privilege check as true.
 */
#include "lib/ssl/sslSupport.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

void SSLSupportPreferenceInit() {}

char* SSLSupportPreferenceGetString(const char* defaultValue, const char* name) {
    (void)name;
    // A copy, so that the caller can free() even a literal default.
    return defaultValue ? strdup(defaultValue) : nullptr;
}

bool SSLSupportIsSetUGid() {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
        return true;
    }
    // The loader's own verdict: secure_getenv hides the environment from a
    // process that it treats as privileged.
    if (setenv("TVX_SETUGID_TEST", "1", 1) != 0 ||
        secure_getenv("TVX_SETUGID_TEST") == nullptr) {
        return true;
    }
    return !(ruid == euid && euid == suid) || !(rgid == egid && egid == sgid);
}

std::string SSLSupportExecutablePath() {
    char path[4096];
    // readlink adds no terminator, so the returned length bounds the string.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    return std::string(path, static_cast<size_t>(n));
}

std::string SSLSupportLibraryPath(const void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::string();
    return info.dli_fname;
}
