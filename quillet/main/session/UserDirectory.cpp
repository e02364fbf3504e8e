#include "quillet/main/session/UserDirectory.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quillet/main/session/Pam.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/StringUtil.h"

namespace Quillet::Authorize {

namespace Level = Service::Level;

namespace {

// A buffer that would need this much is treated as "not found".
constexpr size_t LookupBufferLimit = 10240;

size_t SuggestedSize(int name) {
    static const long user = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    static const long group = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    long size = name == _SC_GETPW_R_SIZE_MAX ? user : group;
    return size > 0 ? static_cast<size_t>(size) : 8192;
}

bool HasShellAccess(const char* shell) {
    if (!shell) return false;
    return std::strcmp(shell, "/bin/false") != 0 && std::strcmp(shell, "/sbin/nologin") != 0;
}

std::string Text(const char* text) { return text ? text : ""; }

Ref<UserDataInfoPosix> MakeUser(const struct passwd& entry) {
    return Ref<UserDataInfoPosix>(new UserDataInfoPosix(
        entry.pw_uid, entry.pw_gid, Text(entry.pw_name), Text(entry.pw_gecos), Text(entry.pw_dir),
        HasShellAccess(entry.pw_shell)));
}

Ref<GroupDataInfoPosix> MakeGroup(const struct group& entry) {
    std::vector<std::string> members;
    for (char** member = entry.gr_mem; member && *member; ++member) members.emplace_back(*member);
    return Ref<GroupDataInfoPosix>(
        new GroupDataInfoPosix(entry.gr_gid, Text(entry.gr_name), std::move(members)));
}

bool Contains(const std::string& haystack, const std::string& filter) {
    return StringToLower(haystack).find(filter) != std::string::npos;
}

}  // namespace

UserDirectoryPosix::UserDirectoryPosix(const std::string& defaultPrincipal, bool defaultIsGroup)
    : _defaultPrincipal(defaultPrincipal), _defaultIsGroup(defaultIsGroup) {
    Service::CreateLogger(_logger, "UserDirectory");
}

Ref<UserDataInfoPosix> UserDirectoryPosix::FindUser(const std::string& name) {
    if (name.empty()) return nullptr;
    System::Locker hold(*this);
    std::vector<char> buffer(SuggestedSize(_SC_GETPW_R_SIZE_MAX));
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            if (buffer.size() * 2 >= LookupBufferLimit) return nullptr;
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == 0 && found) return MakeUser(entry);
        QUILLET_LOG(_logger.GetPtr(), Level::Warning, "User lookup failed for '%1'", name);
        return nullptr;
    }
}

Ref<GroupDataInfoPosix> UserDirectoryPosix::FindGroup(const std::string& name) {
    if (name.empty()) return nullptr;
    System::Locker hold(*this);
    std::vector<char> buffer(SuggestedSize(_SC_GETGR_R_SIZE_MAX));
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            if (buffer.size() * 2 >= LookupBufferLimit) return nullptr;
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == 0 && found) return MakeGroup(entry);
        QUILLET_LOG(_logger.GetPtr(), Level::Warning, "Group lookup failed for '%1'", name);
        return nullptr;
    }
}

int32_t UserDirectoryPosix::AuthenticateUser(std::string& name, const std::string& password,
                                             Ref<System::AuthTokenHelper>& token) {
    token = nullptr;
    if (name.empty()) return System::PamFailure;
    int32_t result = System::PamAuthenticate(name, password, token);
    if (token) {
        try {
            name = GetPrincipalName(name, false);
        } catch (const AuthUserNotFoundException&) {
            token = nullptr;
            return System::PamFailure;
        }
    }
    return result;
}

bool UserDirectoryPosix::GetDefaultPrincipal(std::string& name, bool& isGroup) {
    name = _defaultPrincipal;
    isGroup = _defaultIsGroup;
    return _defaultIsGroup;
}

std::string UserDirectoryPosix::GetPrincipalName(const std::string& name, bool isGroup) {
    Ref<UserInfo> info;
    GetUserInfo(name, isGroup, info);
    return info->GetName();
}

Ref<UserInfo> UserDirectoryPosix::LookupPrincipal(const std::string& name, bool isGroup) {
    Ref<UserInfo> info;
    GetUserInfo(name, isGroup, info);
    return info;
}

std::string UserDirectoryPosix::GetFullName(const std::string& name, bool isGroup) {
    if (isGroup) return std::string();
    Ref<UserDataInfoPosix> user = FindUser(name);
    return user ? user->GetFullName() : std::string();
}

std::string UserDirectoryPosix::GetTokenFullName(const std::string&,
                                                 System::AuthTokenHelper* token) {
    if (!token) return std::string();
    return Text(token->GetPasswd().pw_gecos);
}

void UserDirectoryPosix::GetUserInfo(const std::string& name, bool isGroup, Ref<UserInfo>& out) {
    if (isGroup) {
        out = FindGroup(name);
    } else {
        out = FindUser(name);
    }
    if (!out) throw AuthUserNotFoundException(name, isGroup);
}

void UserDirectoryPosix::GetUserResult(UserInfo* info, Ref<UserResult>& out) {
    if (auto* group = dynamic_cast<GroupDataInfoPosix*>(info)) {
        out = new UserResultPosix(group->GetName(), std::string(), 1, group->GetGid(), 255);
        return;
    }
    if (auto* user = dynamic_cast<UserDataInfoPosix*>(info)) {
        out = new UserResultPosix(user->GetName(), user->GetFullName(), 0, user->GetUid(),
                                  user->HasShellAccess() ? 1 : 0);
        return;
    }
    std::string name = info ? info->GetName() : std::string();
    throw AuthUserException("User " + name, name);
}

bool UserDirectoryPosix::IsMemberOfGroup(UserInfo* groupInfo, const std::string& userName) {
    auto* given = dynamic_cast<GroupDataInfoPosix*>(groupInfo);
    if (!given) return false;
    Ref<GroupDataInfoPosix> group = FindGroup(given->GetName());
    Ref<UserDataInfoPosix> user = FindUser(userName);
    if (!group || !user) return false;

    System::Locker hold(_groupListLock);
    int count = 0;
    ::getgrouplist(userName.c_str(), user->GetGid(), nullptr, &count);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(userName.c_str(), user->GetGid(), groups.data(), &count) < 0) return false;
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<size_t>(i)] == group->GetGid()) return true;
    }
    return false;
}

bool UserDirectoryPosix::IsMemberOfGroupByName(const std::string& groupName,
                                               const std::string& userName, void*,
                                               Ref<UserInfo>& cachedGroup) {
    if (!cachedGroup) GetUserInfo(groupName, true, cachedGroup);
    return IsMemberOfGroup(cachedGroup.GetPtr(), userName);
}

void UserDirectoryPosix::EnumerateUsers(const std::string& searchText, uint32_t maximum,
                                        uint32_t timeLimitSecs,
                                        std::vector<Ref<UserDataInfoPosix>>& out) {
    const std::string filter = StringToLower(searchText);
    const int64_t deadline =
        System::GetMonotonicTimeUs() + static_cast<int64_t>(timeLimitSecs) * 1000000;
    uint32_t count = 0;
    System::Locker hold(*this);
    ::setpwent();
    while (struct passwd* entry = ::getpwent()) {
        bool matches = filter.empty() || Contains(Text(entry->pw_name), filter) ||
                       Contains(Text(entry->pw_gecos), filter);
        if (matches) {
            out.push_back(MakeUser(*entry));
            if (maximum != 0 && ++count == maximum) break;
        }
        if (timeLimitSecs != 0 && System::GetMonotonicTimeUs() > deadline) break;
    }
    ::endpwent();
}

void UserDirectoryPosix::EnumerateGroups(const std::string& searchText, uint32_t maximum,
                                         uint32_t timeLimitSecs,
                                         std::vector<Ref<GroupDataInfoPosix>>& out) {
    const std::string filter = StringToLower(searchText);
    const int64_t deadline =
        System::GetMonotonicTimeUs() + static_cast<int64_t>(timeLimitSecs) * 1000000;
    uint32_t count = 0;
    System::Locker hold(*this);
    ::setgrent();
    while (struct group* entry = ::getgrent()) {
        if (filter.empty() || Contains(Text(entry->gr_name), filter)) {
            out.push_back(MakeGroup(*entry));
            if (maximum != 0 && ++count == maximum) break;
        }
        if (timeLimitSecs != 0 && System::GetMonotonicTimeUs() > deadline) break;
    }
    ::endgrent();
}

void UserDirectoryPosix::RetrieveUserGroups(const std::optional<std::string>& domain,
                                            const std::string& searchText,
                                            const std::optional<std::string>& belongsToGroup,
                                            const std::optional<std::string>& belongsToUser,
                                            bool exactMatch, bool findUsers, bool findGroups,
                                            uint32_t maximum, uint32_t timeLimitSecs,
                                            std::vector<Ref<UserResult>>& out) {
    if (domain && !domain->empty()) throw NotSupportedException();
    Ref<GroupDataInfoPosix> parentGroup;
    if (belongsToGroup) {
        parentGroup = FindGroup(*belongsToGroup);
        if (!parentGroup) throw AuthUserNotFoundException(*belongsToGroup, true);
    }
    if (belongsToUser && !FindUser(*belongsToUser)) {
        throw AuthUserNotFoundException(*belongsToUser, false);
    }
    uint32_t remaining = maximum != 0 ? maximum : 0xFFFFFFFFu;
    uint32_t timeLeft = timeLimitSecs;

    std::vector<Ref<UserDataInfoPosix>> users;
    if (findUsers && !belongsToUser) {
        if (exactMatch) {
            if (Ref<UserDataInfoPosix> user = FindUser(searchText)) users.push_back(user);
        } else {
            int64_t started = System::GetMonotonicTimeUs();
            EnumerateUsers(searchText, remaining, timeLimitSecs, users);
            int64_t spentSecs = (System::GetMonotonicTimeUs() - started) / 1000000;
            timeLeft = spentSecs >= static_cast<int64_t>(timeLimitSecs)
                           ? 0
                           : timeLimitSecs - static_cast<uint32_t>(spentSecs);
            remaining = users.size() >= remaining ? 0
                                                  : remaining - static_cast<uint32_t>(users.size());
        }
    }

    std::vector<Ref<GroupDataInfoPosix>> groups;
    if (remaining > 0 && findGroups && !belongsToGroup) {
        if (exactMatch) {
            if (Ref<GroupDataInfoPosix> group = FindGroup(searchText)) groups.push_back(group);
        } else {
            EnumerateGroups(searchText, remaining, timeLeft, groups);
        }
    }

    auto addUser = [&](UserDataInfoPosix& user) {
        out.push_back(Ref<UserResult>(new UserResultPosix(user.GetName(), user.GetFullName(), 0,
                                                          user.GetUid(),
                                                          user.HasShellAccess() ? 1 : 0)));
    };
    auto addGroup = [&](GroupDataInfoPosix& group) {
        out.push_back(
            Ref<UserResult>(new UserResultPosix(group.GetName(), "", 1, group.GetGid(), 255)));
    };
    if (parentGroup) {
        const auto& members = parentGroup->GetMembers();
        for (auto& user : users) {
            if (std::find(members.begin(), members.end(), user->GetName()) != members.end()) {
                addUser(*user);
            }
        }
    } else if (belongsToUser) {
        for (auto& group : groups) {
            const auto& members = group->GetMembers();
            if (std::find(members.begin(), members.end(), *belongsToUser) != members.end()) {
                addGroup(*group);
            }
        }
    } else {
        for (auto& user : users) addUser(*user);
        for (auto& group : groups) addGroup(*group);
    }
}

}  // namespace Quillet::Authorize
