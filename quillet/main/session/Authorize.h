#pragma once
// Authorization: privileges named by text ids and indexed into a 1,024-bit
// set, roles that carry privilege sets, per-entity role assignments of a
// user (direct, or propagated to the entity's descendants), and the check
// whether the user of a session may use a privilege on an entity.
//
// The embedding server supplies the manager with its privilege registry,
// the users' access data, the entities and the access provider through two
// process-wide references that start empty.

#include <bitset>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillet/main/session/Session.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Object.h"
#include "quillet/system/RWLock.h"
#include "quillet/system/Ref.h"

namespace Quillet::Authorize {

inline constexpr size_t PrivilegeCount = 1024;

class PrivSet {
public:
    // std::out_of_range for an index of 1,024 or more.
    bool Test(size_t index) const { return _bits.test(index); }
    void Set(size_t index) { _bits.set(index); }
    void Merge(const PrivSet& other) { _bits |= other._bits; }
    bool None() const { return _bits.none(); }

private:
    std::bitset<PrivilegeCount> _bits;
};

struct Role {
    int32_t id = 0;
    PrivSet privileges;
};

struct PrivilegeRecord {
    int32_t index = 0;  // 0 to 1,023
    bool checkParent = false;  // must also be held on the entity's parent
};

// The privileges of a set of roles; each role id counts once.
class EntityAccess : public ObjectImpl, public PrivSet {
public:
    EntityAccess() = default;
    explicit EntityAccess(const std::vector<const Role*>& roles);
    // Appends the role ids in ascending order.
    void GetRoleIds(std::vector<int32_t>& out) const;
    bool HasRoles() const { return !_roleIds.empty(); }

private:
    std::set<int32_t> _roleIds;
};

// The one access without roles, made on first use.
EntityAccess* GetEmptyAccess();

class AuthEntity : public virtual Object {
public:
    virtual std::string GetId() = 0;
    // True when no parent check applies to it.
    virtual bool HasNoParent() = 0;

protected:
    virtual ~AuthEntity() = default;
};

// An entity and the ids of its ancestors in two lists, nearest first.
struct QueryRecord {
    uint8_t queryFlag = 0;
    std::string entityId;
    std::vector<std::string> firstAncestors;
    std::vector<std::string> secondAncestors;
};

class AccessProvider : public virtual Object {
public:
    virtual void FillQueryRecords(int32_t kind, std::vector<QueryRecord>& records) = 0;
    virtual void ReportDenial(const std::string& userName, AuthEntity* entity,
                              const std::string& privilegeId) = 0;
    virtual void GetRootEntity(Ref<AuthEntity>& out) = 0;

protected:
    virtual ~AccessProvider() = default;
};

// The manager's privilege tables and roles. The fast table is filled before
// checks run and read without a lock; the complete table and the roles are
// read under the manager's lock.
struct PrivilegeRegistry {
    std::unordered_map<std::string, PrivilegeRecord> fastTable;
    std::map<std::string, PrivilegeRecord> completeTable;
    std::map<int32_t, Role> roles;
};

class AuthorizeManager : public System::RWLockableObjectImpl {
public:
    PrivilegeRegistry& GetRegistry() { return _registry; }

private:
    PrivilegeRegistry _registry;
};

// One user's role assignments and its cache of computed accesses.
class UserAccessData : public System::RWLockableObjectImpl {
public:
    struct Assignment {
        Ref<EntityAccess> direct;       // null: none
        Ref<EntityAccess> propagating;  // null: none
    };

    explicit UserAccessData(const std::string& userName, uint64_t cacheLimit = 0,
                            uint8_t queryFlag = 0)
        : _userName(userName), _cacheLimit(cacheLimit), _queryFlag(queryFlag) {}

    const std::string& GetUserName() const { return _userName; }
    uint8_t GetQueryFlag() const { return _queryFlag; }
    // Under the write lock; the cache is the manager's to drop.
    void SetAssignment(const std::string& entityId, EntityAccess* direct,
                       EntityAccess* propagating);
    size_t GetCacheSize();

    // The check's pieces; callers hold no lock.
    bool FindCached(const std::string& entityId, Ref<EntityAccess>& out);
    bool FindAssignment(const std::string& entityId, Assignment& out);
    // An entity already cached keeps its value.
    void Cache(const std::string& entityId, EntityAccess* access);

private:
    const std::string _userName;
    std::unordered_map<std::string, Assignment> _assignments;
    std::unordered_map<std::string, Ref<EntityAccess>> _cache;
    const uint64_t _cacheLimit;  // 0: no limit
    const uint8_t _queryFlag;
};

// The auth data of a session authenticated through this layer.
class AuthorizeSessionObject final : public SessionAuthData, public ObjectImpl {
public:
    AuthorizeSessionObject(bool allAccess, UserAccessData* userData)
        : _allAccess(allAccess), _userData(userData) {}

    void GetStats(PerfCounter::LwStatsBuilder&) override {}
    void OnSessionClose() override {}
    std::string GetUserName() override {
        return _userData ? _userData->GetUserName() : std::string();
    }
    bool HasAllAccess() const { return _allAccess; }
    UserAccessData* GetUserData() const { return _userData.GetPtr(); }

private:
    const bool _allAccess;
    Ref<UserAccessData> _userData;
};

// The process-wide references; empty unless the embedding server sets them.
void SetAuthorizeManager(AuthorizeManager* manager);
void GetAuthorizeManager(Ref<AuthorizeManager>& out);
void SetAccessProvider(AccessProvider* provider);
void GetAccessProvider(Ref<AccessProvider>& out);

// Where a check comes from. A call without a session is granted only to a
// caller inside the process that says so; one from outside is refused.
enum class CallOrigin { External, Internal };

// Exactly "System.Anonymous".
bool IsAnonymousPrivilege(const std::string& privilegeId);

bool CheckPrivilege(AuthorizeManager* manager, Session* session, AuthEntity* entity,
                    const std::string& privilegeId, bool skipParentCheck = false,
                    bool reportDenial = false, CallOrigin origin = CallOrigin::External);

// AuthPrivilegeNotFoundException for an id neither table holds.
bool CheckEntityPrivilegeByUserData(AuthorizeManager* manager, UserAccessData* user,
                                    AuthEntity* entity, const std::string& privilegeId,
                                    bool skipParentCheck, bool reportDenial);

}  // namespace Quillet::Authorize
