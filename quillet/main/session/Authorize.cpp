#include "quillet/main/session/Authorize.h"

#include <opentracing/span.h>

#include <memory>
#include <mutex>

#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/Trazo.h"

namespace Quillet::Authorize {

namespace Level = Service::Level;

namespace {

System::Mutex g_referencesMutex;
Ref<AuthorizeManager>* g_manager = new Ref<AuthorizeManager>();
Ref<AccessProvider>* g_provider = new Ref<AccessProvider>();

Ref<AccessProvider> RequireProvider() {
    Ref<AccessProvider> provider;
    GetAccessProvider(provider);
    if (!provider) throw NotInitializedException("access provider", "for privilege checks");
    return provider;
}

// Holds the manager's lock shared unless the calling thread holds it already,
// so that a thread changing assignments under the write lock can check.
class ManagerReadHold {
public:
    explicit ManagerReadHold(AuthorizeManager& manager) : _manager(manager) {
        _taken = !manager.IsLockedShared() && !manager.IsLockedExclusive();
        if (_taken) manager.LockShared();
    }
    ManagerReadHold(const ManagerReadHold&) = delete;
    ManagerReadHold& operator=(const ManagerReadHold&) = delete;
    ~ManagerReadHold() {
        if (_taken) _manager.Unlock();
    }

private:
    AuthorizeManager& _manager;
    bool _taken;
};

struct Checker {
    AuthorizeManager& manager;
    UserAccessData& user;
    const PrivilegeRecord& privilege;

    QueryRecord Query(const std::string& entityId) {
        std::vector<QueryRecord> records(1);
        records[0].queryFlag = user.GetQueryFlag();
        records[0].entityId = entityId;
        RequireProvider()->FillQueryRecords(1, records);
        return records.empty() ? QueryRecord{} : records[0];
    }

    // The first propagating access with at least one role.
    static Ref<EntityAccess> Propagating(UserAccessData& user,
                                         const std::vector<std::string>& ancestors) {
        for (const std::string& id : ancestors) {
            UserAccessData::Assignment assignment;
            if (user.FindAssignment(id, assignment) && assignment.propagating &&
                assignment.propagating->HasRoles()) {
                return assignment.propagating;
            }
        }
        return nullptr;
    }

    bool ComputeAccess(const std::string& entityId, const QueryRecord& record,
                       Ref<EntityAccess>& out) {
        if (user.FindCached(entityId, out)) return true;
        UserAccessData::Assignment assignment;
        if (user.FindAssignment(entityId, assignment) && assignment.direct) {
            user.Cache(entityId, assignment.direct.GetPtr());
            out = assignment.direct;
            return true;
        }
        if (record.firstAncestors.empty()) return false;
        Ref<EntityAccess> first = Propagating(user, record.firstAncestors);
        const bool foundFirst = static_cast<bool>(first);
        if (!first) first = GetEmptyAccess();
        Ref<EntityAccess> second;
        if (!record.secondAncestors.empty()) second = Propagating(user, record.secondAncestors);
        if (!second) {
            user.Cache(entityId, first.GetPtr());
            out = first;
            return foundFirst;
        }
        std::vector<int32_t> ids;
        first->GetRoleIds(ids);
        second->GetRoleIds(ids);
        std::vector<const Role*> roles;
        const auto& registered = manager.GetRegistry().roles;
        for (int32_t id : ids) {
            auto it = registered.find(id);
            if (it != registered.end()) roles.push_back(&it->second);
        }
        Ref<EntityAccess> combined(new EntityAccess(roles));
        user.Cache(entityId, combined.GetPtr());
        out = combined;
        return true;
    }

    bool IdCheck(const std::string& entityId) {
        QueryRecord record = Query(entityId);
        Ref<EntityAccess> access;
        return ComputeAccess(entityId, record, access) &&
               access->Test(static_cast<size_t>(privilege.index));
    }

    bool ParentCheck(const QueryRecord& record) {
        if (record.firstAncestors.empty()) return false;
        if (IdCheck(record.firstAncestors[0])) return true;
        if (record.secondAncestors.empty()) return false;
        if (record.secondAncestors[0] == record.firstAncestors[0]) return false;
        return IdCheck(record.secondAncestors[0]);
    }

    bool RecordCheck(AuthEntity& entity, bool skipParentCheck, const QueryRecord& record) {
        if (privilege.checkParent && !entity.HasNoParent() && !skipParentCheck &&
            !ParentCheck(record)) {
            return false;
        }
        Ref<EntityAccess> access;
        return ComputeAccess(entity.GetId(), record, access) &&
               access->Test(static_cast<size_t>(privilege.index));
    }
};

PrivilegeRecord FindPrivilege(AuthorizeManager* manager, const std::string& privilegeId) {
    if (!manager) throw AuthPrivilegeNotFoundException(privilegeId);
    PrivilegeRegistry& registry = manager->GetRegistry();
    auto fast = registry.fastTable.find(privilegeId);
    if (fast != registry.fastTable.end()) return fast->second;
    ManagerReadHold hold(*manager);
    auto complete = registry.completeTable.find(privilegeId);
    if (complete == registry.completeTable.end()) {
        throw AuthPrivilegeNotFoundException(privilegeId);
    }
    return complete->second;
}

bool Check(AuthorizeManager* manager, UserAccessData* user, AuthEntity* entity,
           const std::string& privilegeId, bool skipParentCheck) {
    if (IsAnonymousPrivilege(privilegeId)) return true;
    if (!user) return false;
    const PrivilegeRecord privilege = FindPrivilege(manager, privilegeId);
    Checker checker{*manager, *user, privilege};
    const std::string entityId = entity->GetId();
    const bool needsParent = privilege.checkParent && !skipParentCheck && !entity->HasNoParent();
    if (!needsParent) {
        Ref<EntityAccess> cached;
        if (user->FindCached(entityId, cached)) {
            return cached->Test(static_cast<size_t>(privilege.index));
        }
    }
    QueryRecord record = checker.Query(entityId);
    ManagerReadHold hold(*manager);
    return checker.RecordCheck(*entity, skipParentCheck, record);
}

}  // namespace

// ---- data ----

EntityAccess::EntityAccess(const std::vector<const Role*>& roles) {
    for (const Role* role : roles) {
        if (!role || !_roleIds.insert(role->id).second) continue;
        Merge(role->privileges);
    }
}

void EntityAccess::GetRoleIds(std::vector<int32_t>& out) const {
    out.insert(out.end(), _roleIds.begin(), _roleIds.end());
}

EntityAccess* GetEmptyAccess() {
    static EntityAccess* empty = [] {
        auto* made = new EntityAccess();
        made->IncRef();
        return made;
    }();
    return empty;
}

void UserAccessData::SetAssignment(const std::string& entityId, EntityAccess* direct,
                                   EntityAccess* propagating) {
    System::WriteLocker hold(*this);
    Assignment& assignment = _assignments[entityId];
    assignment.direct = direct;
    assignment.propagating = propagating;
}

size_t UserAccessData::GetCacheSize() {
    System::ReadLocker hold(*this);
    return _cache.size();
}

bool UserAccessData::FindCached(const std::string& entityId, Ref<EntityAccess>& out) {
    System::ReadLocker hold(*this);
    auto it = _cache.find(entityId);
    if (it == _cache.end()) return false;
    out = it->second;
    return true;
}

bool UserAccessData::FindAssignment(const std::string& entityId, Assignment& out) {
    System::ReadLocker hold(*this);
    auto it = _assignments.find(entityId);
    if (it == _assignments.end()) return false;
    out = it->second;
    return true;
}

void UserAccessData::Cache(const std::string& entityId, EntityAccess* access) {
    Ref<EntityAccess> evicted;  // released after the lock
    System::WriteLocker hold(*this);
    if (!_cache.emplace(entityId, Ref<EntityAccess>(access)).second) return;
    if (_cacheLimit != 0 && _cache.size() > _cacheLimit) {
        for (auto it = _cache.begin(); it != _cache.end(); ++it) {
            if (it->first != entityId) {
                evicted = std::move(it->second);
                _cache.erase(it);
                break;
            }
        }
    }
}

void SetAuthorizeManager(AuthorizeManager* manager) {
    Ref<AuthorizeManager> old;
    System::Locker hold(g_referencesMutex);
    old = *g_manager;
    *g_manager = manager;
}

void GetAuthorizeManager(Ref<AuthorizeManager>& out) {
    System::Locker hold(g_referencesMutex);
    out = *g_manager;
}

void SetAccessProvider(AccessProvider* provider) {
    Ref<AccessProvider> old;
    System::Locker hold(g_referencesMutex);
    old = *g_provider;
    *g_provider = provider;
}

void GetAccessProvider(Ref<AccessProvider>& out) {
    System::Locker hold(g_referencesMutex);
    out = *g_provider;
}

// ---- checks ----

bool IsAnonymousPrivilege(const std::string& privilegeId) {
    return privilegeId == "System.Anonymous";
}

bool CheckPrivilege(AuthorizeManager* manager, Session* session, AuthEntity* entity,
                    const std::string& privilegeId, bool skipParentCheck, bool reportDenial,
                    CallOrigin origin) {
    if (IsAnonymousPrivilege(privilegeId)) return true;
    if (!session) {
        if (origin == CallOrigin::Internal) return true;
        QUILLET_LOG(Service::GetDefaultLogger(), Level::Verbose,
                    "Privilege %1 refused to a call without a session", privilegeId);
        return false;
    }
    Ref<SessionAuthData> authData;
    session->GetAuthData(authData);
    UserAccessData* user = nullptr;
    if (auto* own = dynamic_cast<AuthorizeSessionObject*>(authData.GetPtr())) {
        if (own->HasAllAccess()) return true;
        user = own->GetUserData();
    }
    return CheckEntityPrivilegeByUserData(manager, user, entity, privilegeId, skipParentCheck,
                                          reportDenial);
}

bool CheckEntityPrivilegeByUserData(AuthorizeManager* manager, UserAccessData* user,
                                    AuthEntity* entity, const std::string& privilegeId,
                                    bool skipParentCheck, bool reportDenial) {
    std::unique_ptr<opentracing::Span> span;
    opentracing::Span* previous = nullptr;
    if (opentracing::Tracer* tracer = Trazo::GetGlobalTracer()) {
        opentracing::Span* parent = Trazo::GetCurrentSpan();
        opentracing::SpanReference reference =
            opentracing::ChildOf(parent ? &parent->context() : nullptr);
        span = Trazo::StartSpan(*tracer, "CheckEntityPrivilegeByUserData", &reference,
                                parent ? 1 : 0);
        previous = Trazo::SwapCurrentSpan(span.get());
    }
    bool result;
    try {
        result = Check(manager, user, entity, privilegeId, skipParentCheck);
    } catch (...) {
        if (span) {
            Trazo::SetCurrentSpan(previous);
            span->Finish();
        }
        throw;
    }
    if (span) {
        Trazo::SetSpanTag(*span, {"entity", entity ? entity->GetId() : std::string()});
        Trazo::SetSpanTag(*span, {"privilege.id", privilegeId});
        Trazo::SetSpanTag(*span, {"result", result});
        Trazo::SetSpanTag(*span, {"user", user ? user->GetUserName() : std::string()});
        Trazo::SetCurrentSpan(previous);
        span->Finish();
    }
    if (!result && user && reportDenial) {
        RequireProvider()->ReportDenial(user->GetUserName(), entity, privilegeId);
    }
    return result;
}

}  // namespace Quillet::Authorize
