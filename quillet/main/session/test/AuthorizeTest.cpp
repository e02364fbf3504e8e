#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillet/main/session/Authorize.h"
#include "quillet/main/session/Session.h"

using namespace Quillet;
using namespace Quillet::Authorize;

namespace {

class Entity : public AuthEntity, public ObjectImpl {
public:
    Entity(const std::string& id, bool noParent = false) : _id(id), _noParent(noParent) {}
    std::string GetId() override { return _id; }
    bool HasNoParent() override { return _noParent; }

private:
    std::string _id;
    bool _noParent;
};

// Ancestor lists by entity id; counts its queries and denials.
class Provider : public AccessProvider, public ObjectImpl {
public:
    void FillQueryRecords(int32_t, std::vector<QueryRecord>& records) override {
        for (QueryRecord& record : records) {
            ++queries;
            record.firstAncestors = first[record.entityId];
            record.secondAncestors = second[record.entityId];
        }
    }
    void ReportDenial(const std::string& user, AuthEntity* entity,
                      const std::string& privilege) override {
        denials.push_back(user + " " + entity->GetId() + " " + privilege);
    }
    void GetRootEntity(Ref<AuthEntity>& out) override { out = new Entity("root"); }

    std::map<std::string, std::vector<std::string>> first, second;
    int queries = 0;
    std::vector<std::string> denials;
};

// Privileges: View (index 1), Edit (2), Move (3, checks the parent).
// Roles: 10 grants View, 20 grants Edit, 30 grants Move and View.
class AuthorizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager = new AuthorizeManager();
        PrivilegeRegistry& registry = manager->GetRegistry();
        registry.fastTable["System.View"] = {1, false};
        registry.completeTable["Edit"] = {2, false};
        registry.fastTable["Move"] = {3, true};
        AddRole(10, {1});
        AddRole(20, {2});
        AddRole(30, {3, 1});
        provider = new Provider();
        SetAccessProvider(provider.GetPtr());
        user = new UserAccessData("user1");
        session = MakeSession(new AuthorizeSessionObject(false, user.GetPtr()));
    }
    void TearDown() override { SetAccessProvider(nullptr); }

    void AddRole(int32_t id, std::vector<size_t> bits) {
        Role role;
        role.id = id;
        for (size_t bit : bits) role.privileges.Set(bit);
        manager->GetRegistry().roles[id] = role;
    }
    Ref<EntityAccess> Access(std::vector<int32_t> ids) {
        std::vector<const Role*> roles;
        for (int32_t id : ids) roles.push_back(&manager->GetRegistry().roles[id]);
        return Ref<EntityAccess>(new EntityAccess(roles));
    }
    static Ref<Session> MakeSession(SessionAuthData* authData) {
        Ref<Session> made;
        CreateSession("authz", -1, nullptr, nullptr, made);
        if (authData) made->SetAuthData(authData);
        return made;
    }
    bool Check(const std::string& entity, const std::string& privilege, bool report = false) {
        Ref<Entity> e(new Entity(entity));
        return CheckPrivilege(manager.GetPtr(), session.GetPtr(), e.GetPtr(), privilege, false,
                              report);
    }

    Ref<AuthorizeManager> manager;
    Ref<Provider> provider;
    Ref<UserAccessData> user;
    Ref<Session> session;
};

TEST_F(AuthorizeTest, WhoGetsInWithoutAUser) {
    Ref<Entity> entity(new Entity("vm-1"));
    struct Case {
        const char* name;
        Ref<Session> session;
        CallOrigin origin;
        const char* privilege;
        bool granted;
    } cases[] = {
        {"anonymous privilege, no session", nullptr, CallOrigin::External, "System.Anonymous", true},
        {"no session from outside", nullptr, CallOrigin::External, "System.View", false},
        {"no session from inside", nullptr, CallOrigin::Internal, "System.View", true},
        {"session without auth data", MakeSession(nullptr), CallOrigin::External, "System.View",
         false},
        {"auth data of another layer", MakeSession(new AuthorizeSessionObject(false, nullptr)),
         CallOrigin::External, "System.View", false},
        {"all access, unknown privilege", MakeSession(new AuthorizeSessionObject(true, nullptr)),
         CallOrigin::External, "No.Such.Privilege", true},
        {"anonymous privilege, unknown to the registry", MakeSession(nullptr),
         CallOrigin::External, "System.Anonymous", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckPrivilege(manager.GetPtr(), c.session.GetPtr(), entity.GetPtr(),
                                 c.privilege, false, false, c.origin),
                  c.granted)
            << c.name;
    }
    EXPECT_FALSE(IsAnonymousPrivilege("System.Anonymous "));
    EXPECT_FALSE(IsAnonymousPrivilege("system.anonymous"));
}

TEST_F(AuthorizeTest, UnknownPrivilegeThrows) {
    try {
        Check("vm-1", "No.Such");
        FAIL() << "no exception";
    } catch (const AuthPrivilegeNotFoundException& e) {
        EXPECT_EQ(e.GetPrivilegeId(), "No.Such");
        EXPECT_STREQ(e.what(), "Authorize Exception");
    }
}

TEST_F(AuthorizeTest, DirectAssignmentWinsOverPropagation) {
    user->SetAssignment("vm-1", Access({20}).GetPtr(), nullptr);
    user->SetAssignment("folder", nullptr, Access({10, 20}).GetPtr());
    provider->first["vm-1"] = {"folder"};
    EXPECT_TRUE(Check("vm-1", "Edit"));  // found through the complete table
    EXPECT_FALSE(Check("vm-1", "System.View"));
}

TEST_F(AuthorizeTest, PropagationFromTheNearestAncestorWithRoles) {
    user->SetAssignment("dc", nullptr, Access({10}).GetPtr());
    user->SetAssignment("folder", nullptr, new EntityAccess());  // no roles: skipped
    provider->first["vm-1"] = {"folder", "dc"};
    EXPECT_TRUE(Check("vm-1", "System.View"));
    EXPECT_FALSE(Check("vm-1", "Edit"));
    EXPECT_FALSE(Check("orphan", "System.View"));
}

TEST_F(AuthorizeTest, TwoAncestorListsGiveTheUnionOfTheirRoles) {
    user->SetAssignment("folder", nullptr, Access({10}).GetPtr());
    user->SetAssignment("pool", nullptr, Access({20, 10}).GetPtr());
    provider->first["vm-1"] = {"folder"};
    provider->second["vm-1"] = {"pool"};
    EXPECT_TRUE(Check("vm-1", "System.View"));
    EXPECT_TRUE(Check("vm-1", "Edit"));
    std::vector<int32_t> ids;
    Ref<EntityAccess> cached;
    ASSERT_TRUE(user->FindCached("vm-1", cached));
    cached->GetRoleIds(ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{10, 20}));
}

TEST_F(AuthorizeTest, CachedAccessAnswersWithoutTheProvider) {
    user->SetAssignment("folder", nullptr, Access({10}).GetPtr());
    provider->first["vm-1"] = {"folder"};
    EXPECT_TRUE(Check("vm-1", "System.View"));
    const int queries = provider->queries;
    // Assignments changed later are not seen for an entity already cached.
    user->SetAssignment("vm-1", Access({20}).GetPtr(), nullptr);
    EXPECT_TRUE(Check("vm-1", "System.View"));
    EXPECT_FALSE(Check("vm-1", "Edit"));
    EXPECT_EQ(provider->queries, queries);
}

TEST_F(AuthorizeTest, ParentCheck) {
    struct Case {
        const char* name;
        std::vector<std::string> first, second;
        std::vector<int32_t> parentRoles;  // assigned directly to "p1"
        bool granted;
    } cases[] = {
        {"held on the parent", {"p1"}, {}, {30}, true},
        {"not held on the parent", {"p1"}, {}, {10}, false},
        {"no parent", {}, {}, {30}, false},
        {"same first ids are tested once", {"p1"}, {"p1"}, {10}, false},
        {"held on the second parent", {"p1"}, {"p2"}, {10}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user = new UserAccessData("user2");
        session = MakeSession(new AuthorizeSessionObject(false, user.GetPtr()));
        user->SetAssignment("vm", Access({30}).GetPtr(), nullptr);
        user->SetAssignment("p1", Access(c.parentRoles).GetPtr(), nullptr);
        user->SetAssignment("p2", Access({30}).GetPtr(), nullptr);
        provider->first.clear();
        provider->second.clear();
        provider->first["vm"] = c.first;
        provider->second["vm"] = c.second;
        EXPECT_EQ(Check("vm", "Move"), c.granted);
        // Without the parent check only the entity's own access counts.
        Ref<Entity> entity(new Entity("vm"));
        EXPECT_TRUE(CheckPrivilege(manager.GetPtr(), session.GetPtr(), entity.GetPtr(), "Move",
                                   true, false));
        Ref<Entity> top(new Entity("vm", true));
        EXPECT_TRUE(CheckPrivilege(manager.GetPtr(), session.GetPtr(), top.GetPtr(), "Move"));
    }
}

TEST_F(AuthorizeTest, DenialsAreReportedOnlyWhenAsked) {
    EXPECT_FALSE(Check("vm-1", "System.View"));
    EXPECT_TRUE(provider->denials.empty());
    EXPECT_FALSE(Check("vm-1", "System.View", true));
    EXPECT_EQ(provider->denials, (std::vector<std::string>{"user1 vm-1 System.View"}));
}

TEST_F(AuthorizeTest, CacheLimitEvictsAnotherEntry) {
    user = new UserAccessData("user3", 2);
    session = MakeSession(new AuthorizeSessionObject(false, user.GetPtr()));
    for (const char* id : {"a", "b", "c"}) {
        user->SetAssignment(id, Access({10}).GetPtr(), nullptr);
        EXPECT_TRUE(Check(id, "System.View"));
    }
    EXPECT_EQ(user->GetCacheSize(), 2u);
    Ref<EntityAccess> cached;
    EXPECT_TRUE(user->FindCached("c", cached));
}

TEST_F(AuthorizeTest, ACheckUnderTheManagersWriteLockDoesNotDeadlock) {
    user->SetAssignment("vm-1", Access({20}).GetPtr(), nullptr);
    manager->LockExclusive();
    EXPECT_TRUE(Check("vm-1", "Edit"));
    manager->Unlock();
}

TEST(PrivSet, BitsAndRange) {
    PrivSet set;
    set.Set(1023);
    EXPECT_TRUE(set.Test(1023));
    EXPECT_FALSE(set.Test(0));
    EXPECT_THROW(set.Test(1024), std::out_of_range);
    Role a{1, {}}, b{2, {}};
    a.privileges.Set(5);
    b.privileges.Set(6);
    EntityAccess access({&a, &b, &a});
    std::vector<int32_t> ids;
    access.GetRoleIds(ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(access.Test(5) && access.Test(6));
    EXPECT_FALSE(GetEmptyAccess()->HasRoles());
}

}  // namespace
