#pragma once
// The principals (users and groups) of the host, read afresh on every call
// from the system user and group databases; password checks go to PAM.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillet/posix/AuthToken.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::Authorize {

class UserInfo : public virtual Object {
public:
    virtual std::string GetName() = 0;

protected:
    virtual ~UserInfo() = default;
};

class UserInfoBase : public virtual UserInfo {
public:
    virtual std::string GetFullName() = 0;
    virtual bool IsGroup() = 0;

protected:
    ~UserInfoBase() override = default;
};

class UserInfoPosix : public virtual UserInfoBase {
public:
    virtual uint32_t GetUid() = 0;
    virtual uint32_t GetGid() = 0;

protected:
    ~UserInfoPosix() override = default;
};

class UserDataInfoPosix final : public UserInfoPosix, public ObjectImpl {
public:
    UserDataInfoPosix(uint32_t uid, uint32_t gid, const std::string& name,
                      const std::string& fullName, const std::string& homeDirectory,
                      bool shellAccess)
        : _uid(uid), _gid(gid), _name(name), _fullName(fullName),
          _homeDirectory(homeDirectory), _shellAccess(shellAccess) {}

    std::string GetName() override { return _name; }
    std::string GetFullName() override { return _fullName; }
    bool IsGroup() override { return false; }
    uint32_t GetUid() override { return _uid; }
    uint32_t GetGid() override { return _gid; }
    const std::string& GetHomeDirectory() const { return _homeDirectory; }
    bool HasShellAccess() const { return _shellAccess; }

private:
    uint32_t _uid, _gid;
    std::string _name, _fullName, _homeDirectory;
    bool _shellAccess;
};

class GroupDataInfoPosix final : public UserInfoPosix, public ObjectImpl {
public:
    GroupDataInfoPosix(uint32_t gid, const std::string& name, std::vector<std::string> members)
        : _gid(gid), _name(name), _members(std::move(members)) {}

    std::string GetName() override { return _name; }
    std::string GetFullName() override { return _name; }
    bool IsGroup() override { return true; }
    uint32_t GetUid() override { return 0xFFFFFFFFu; }
    uint32_t GetGid() override { return _gid; }
    // In database order.
    const std::vector<std::string>& GetMembers() const { return _members; }

private:
    uint32_t _gid;
    std::string _name;
    std::vector<std::string> _members;
};

class UserResult : public ObjectImpl {};

// One search result; shellAccess is 255 for groups.
class UserResultPosix final : public UserResult {
public:
    UserResultPosix(const std::string& principal, const std::string& fullName, uint32_t isGroup,
                    uint32_t id, uint32_t shellAccess)
        : principal(principal), fullName(fullName), isGroup(isGroup), id(id),
          shellAccess(shellAccess) {}

    const std::string principal;
    const std::string fullName;
    const uint32_t isGroup;
    const uint32_t id;
    const uint32_t shellAccess;
};

class UserDirectory : public virtual Object {
public:
    // 0 authenticated (name replaced by the principal's name, token set), 1
    // failure, 2 a new password is required.
    virtual int32_t AuthenticateUser(std::string& name, const std::string& password,
                                     Ref<System::AuthTokenHelper>& token) = 0;
    virtual bool GetDefaultPrincipal(std::string& name, bool& isGroup) = 0;
    virtual std::string GetPrincipalName(const std::string& name, bool isGroup) = 0;
    virtual bool SupportsDomains() = 0;
    virtual Ref<UserInfo> LookupPrincipal(const std::string& name, bool isGroup) = 0;
    virtual std::string QualifyName(const std::string& name) = 0;
    virtual std::string UnqualifyName(const std::string& name) = 0;
    virtual std::string GetFullName(const std::string& name, bool isGroup) = 0;
    virtual std::string GetTokenFullName(const std::string& name,
                                         System::AuthTokenHelper* token) = 0;
    // AuthUserNotFoundException when missing.
    virtual void GetUserInfo(const std::string& name, bool isGroup, Ref<UserInfo>& out) = 0;
    virtual void GetUserResult(UserInfo* info, Ref<UserResult>& out) = 0;
    virtual bool IsSamePrincipal(const std::string& a, const std::string& b) = 0;
    virtual bool IsMemberOfGroup(UserInfo* group, const std::string& userName) = 0;
    virtual bool IsMemberOfGroupByName(const std::string& groupName, const std::string& userName,
                                       void* extra, Ref<UserInfo>& cachedGroup) = 0;
    virtual std::string GetDefaultDomain() = 0;
    virtual std::string GetLocalDomain() = 0;
    virtual void GetDomainList(std::vector<std::string>& out) = 0;
    virtual void Refresh() = 0;
    // maximum 0: no limit; timeLimitSecs 0: no limit.
    virtual void RetrieveUserGroups(const std::optional<std::string>& domain,
                                    const std::string& searchText,
                                    const std::optional<std::string>& belongsToGroup,
                                    const std::optional<std::string>& belongsToUser,
                                    bool exactMatch, bool findUsers, bool findGroups,
                                    uint32_t maximum, uint32_t timeLimitSecs,
                                    std::vector<Ref<UserResult>>& out) = 0;

protected:
    virtual ~UserDirectory() = default;
};

class UserDirectoryPosix final : public UserDirectory, public System::LockableObjectImpl {
public:
    UserDirectoryPosix(const std::string& defaultPrincipal, bool defaultIsGroup);

    int32_t AuthenticateUser(std::string& name, const std::string& password,
                             Ref<System::AuthTokenHelper>& token) override;
    bool GetDefaultPrincipal(std::string& name, bool& isGroup) override;
    std::string GetPrincipalName(const std::string& name, bool isGroup) override;
    bool SupportsDomains() override { return false; }
    Ref<UserInfo> LookupPrincipal(const std::string& name, bool isGroup) override;
    std::string QualifyName(const std::string& name) override { return name; }
    std::string UnqualifyName(const std::string& name) override { return name; }
    std::string GetFullName(const std::string& name, bool isGroup) override;
    std::string GetTokenFullName(const std::string& name,
                                 System::AuthTokenHelper* token) override;
    void GetUserInfo(const std::string& name, bool isGroup, Ref<UserInfo>& out) override;
    void GetUserResult(UserInfo* info, Ref<UserResult>& out) override;
    bool IsSamePrincipal(const std::string& a, const std::string& b) override { return a == b; }
    bool IsMemberOfGroup(UserInfo* group, const std::string& userName) override;
    bool IsMemberOfGroupByName(const std::string& groupName, const std::string& userName,
                               void* extra, Ref<UserInfo>& cachedGroup) override;
    std::string GetDefaultDomain() override { return std::string(); }
    std::string GetLocalDomain() override { return std::string(); }
    void GetDomainList(std::vector<std::string>& out) override { out.clear(); }
    void Refresh() override {}
    void RetrieveUserGroups(const std::optional<std::string>& domain, const std::string& searchText,
                            const std::optional<std::string>& belongsToGroup,
                            const std::optional<std::string>& belongsToUser, bool exactMatch,
                            bool findUsers, bool findGroups, uint32_t maximum,
                            uint32_t timeLimitSecs, std::vector<Ref<UserResult>>& out) override;

private:
    // Null when missing; each takes the directory lock.
    Ref<UserDataInfoPosix> FindUser(const std::string& name);
    Ref<GroupDataInfoPosix> FindGroup(const std::string& name);
    void EnumerateUsers(const std::string& searchText, uint32_t maximum, uint32_t timeLimitSecs,
                        std::vector<Ref<UserDataInfoPosix>>& out);
    void EnumerateGroups(const std::string& searchText, uint32_t maximum, uint32_t timeLimitSecs,
                         std::vector<Ref<GroupDataInfoPosix>>& out);

    Ref<Service::Logger> _logger;
    const std::string _defaultPrincipal;
    const bool _defaultIsGroup;
    System::Mutex _groupListLock;
};

}  // namespace Quillet::Authorize
