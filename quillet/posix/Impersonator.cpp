#include "quillet/posix/Impersonator.h"

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lib/file/id.h"
#include "quillet/system/Exception.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::System {

namespace {

// The supplementary groups of the user, set for the calling thread only: the
// C library's initgroups and setgroups change every thread of the process.
void SetThreadGroups(const char* name, gid_t gid) {
    int count = 0;
    ::getgrouplist(name, gid, nullptr, &count);
    std::vector<gid_t> groups;
    for (int tries = 0; tries < 4; ++tries) {
        groups.resize(count > 0 ? count : 1);
        int size = static_cast<int>(groups.size());
        if (::getgrouplist(name, gid, groups.data(), &size) >= 0) {
            groups.resize(size);
            break;
        }
        // The database grew between the calls.
        count = size > count ? size : count * 2;
        groups.clear();
    }
    if (groups.empty()) groups.push_back(gid);
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) ThrowSystemException();
}

void SetIdentityEnvironment(const struct passwd& entry) {
    ::setenv("USER", entry.pw_name ? entry.pw_name : "", 1);
    ::setenv("HOME", entry.pw_dir ? entry.pw_dir : "", 1);
    ::setenv("SHELL", entry.pw_shell ? entry.pw_shell : "", 1);
}

}  // namespace

bool ImpersonatorPosix::Impersonate(const std::string& userName, AuthTokenHelper* token) {
    Ref<AuthTokenHelper> held(token);
    if (!held) held = new AuthTokenHelperPosix(userName);
    const struct passwd& entry = held->GetPasswd();
    if (Id_SetGid(entry.pw_gid) != 0) ThrowSystemException();
    SetThreadGroups(entry.pw_name, entry.pw_gid);
    // Real and saved ids stay 0, so RevertToSelf can take the superuser back.
    if (Id_SetRESUid(static_cast<uid_t>(-1), entry.pw_uid, static_cast<uid_t>(-1)) != 0) {
        ThrowSystemException();
    }
    SetIdentityEnvironment(entry);
    return true;
}

bool ImpersonatorPosix::RevertToSelf() {
    Ref<AuthTokenHelper> root(new AuthTokenHelperPosix(static_cast<uint32_t>(0)));
    const struct passwd& entry = root->GetPasswd();
    // The user id first: only the superuser may change group ids.
    if (Id_SetRESUid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0) {
        ThrowSystemException();
    }
    if (Id_SetGid(entry.pw_gid) != 0) ThrowSystemException();
    SetThreadGroups(entry.pw_name, entry.pw_gid);
    SetIdentityEnvironment(entry);
    return true;
}

std::string ImpersonatorPosix::GetEffectiveUserName() {
    AuthTokenHelperPosix token(static_cast<uint32_t>(::geteuid()));
    return token.GetPasswd().pw_name ? token.GetPasswd().pw_name : "";
}

namespace {
void MakeImpersonator(Ref<Impersonator>& out) {
    out = new ImpersonatorPosix();
}
}  // namespace

void RegisterImpersonatorPosix() {
    GetSystemFactoryCreators().impersonator = &MakeImpersonator;
}

}  // namespace Quillet::System
