#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quillet/posix/AuthToken.h"
#include "quillet/posix/Impersonator.h"
#include "quillet/posix/test/ChildProcess.h"
#include "quillet/system/Exception.h"
#include "quillet/system/SystemFactory.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

constexpr const char* MissingUser = "qel-no-such-user-x9";

int ErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const SystemException& e) {
        return e.GetErrorNumber();
    }
    return 0;
}

std::vector<gid_t> ThreadGroups() {
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? n : 0);
    if (n > 0) ::getgroups(n, groups.data());
    return groups;
}

// The superuser's groups as the group database gives them.
std::vector<gid_t> RootGroupList() {
    int n = 64;
    std::vector<gid_t> groups(n);
    if (::getgrouplist("root", 0, groups.data(), &n) < 0) return {};
    groups.resize(n);
    return groups;
}

TEST(AuthToken, LooksUsersUpByNameAndId) {
    AuthTokenHelperPosix byName("root");
    EXPECT_EQ(byName.GetPasswd().pw_uid, 0u);
    EXPECT_STREQ(byName.GetPasswd().pw_name, "root");
    AuthTokenHelperPosix byId(static_cast<uint32_t>(0));
    EXPECT_STREQ(byId.GetPasswd().pw_name, "root");
    EXPECT_FALSE(byId.IsTokenPreferred());

    EXPECT_EQ(ErrorOf([] { AuthTokenHelperPosix t(MissingUser); }), 2);
    EXPECT_EQ(ErrorOf([] { AuthTokenHelperPosix t(static_cast<uint32_t>(4000000123u)); }), 2);

    Ref<AuthTokenHelper> token(new AuthTokenHelperPosix("root"));
    CreateAuthToken(MissingUser, token);
    EXPECT_FALSE(token);
    CreateAuthToken("root", token);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->GetPasswd().pw_uid, 0u);
}

TEST(Impersonator, SwitchesOnlyTheCallingThread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    std::string report = QelTest::RunInChild([&]() -> std::string {
        RegisterImpersonatorPosix();
        Ref<Impersonator> impersonator;
        GetSystemFactory()->CreateImpersonator(impersonator);
        if (!impersonator) return "no impersonator";
        const std::vector<gid_t> rootGroups = ThreadGroups();

        // A missing user fails before any identity change.
        if (ErrorOf([&] { impersonator->Impersonate(MissingUser, nullptr); }) != 2) {
            return "missing user did not fail with 2";
        }
        if (::geteuid() != 0 || ::getegid() != 0) return "ids changed by a failed switch";

        std::string failure;
        std::promise<void> switched, checked;
        // Made before the switch: a thread made by an impersonating thread
        // would inherit its identity.
        std::thread other([&] {
            switched.get_future().wait();
            if (::geteuid() != 0 || ::getegid() != 0) failure += " other thread ids";
            if (ThreadGroups() != rootGroups) failure += " other thread groups";
            if (impersonator->GetEffectiveUserName() != "root") failure += " other name";
            checked.set_value();
        });
        std::thread worker([&] {
            if (!impersonator->Impersonate("nobody", nullptr)) failure = "Impersonate false";
            if (::geteuid() != uid || ::getegid() != gid) failure += " worker ids";
            uid_t r, e, s;
            ::getresuid(&r, &e, &s);
            if (r != 0 || s != 0) failure += " real or saved uid changed";
            std::vector<gid_t> groups = ThreadGroups();
            bool hasGid = false;
            for (gid_t g : groups) hasGid |= g == gid;
            if (!hasGid) failure += " primary group not among the groups";
            for (gid_t g : groups) {
                if (g == 0) failure += " still in group 0";
            }
            if (impersonator->GetEffectiveUserName() != "nobody") failure += " effective name";
            const char* user = ::getenv("USER");
            if (!user || std::string(user) != "nobody") failure += " USER";
            switched.set_value();
            checked.get_future().wait();

            if (!impersonator->RevertToSelf()) failure += " RevertToSelf false";
            if (::geteuid() != 0 || ::getegid() != 0) failure += " ids after revert";
            if (ThreadGroups() != RootGroupList()) failure += " groups after revert";
            if (std::string(::getenv("USER")) != "root") failure += " USER after revert";
        });
        worker.join();
        other.join();
        if (::geteuid() != 0 || ThreadGroups() != rootGroups) failure += " main thread changed";
        return failure;
    });
    EXPECT_EQ(report, "");
}

TEST(Impersonator, TakesAGivenToken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
    if (!::getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
    std::string report = QelTest::RunInChild([]() -> std::string {
        ImpersonatorPosix impersonator;
        Ref<AuthTokenHelper> token(new AuthTokenHelperPosix("nobody"));
        // The name is not looked up when a token is given.
        impersonator.Impersonate(MissingUser, token.GetPtr());
        if (::geteuid() != token->GetPasswd().pw_uid) return "token's user not taken";
        impersonator.RevertToSelf();
        return ::geteuid() == 0 ? "" : "not reverted";
    });
    EXPECT_EQ(report, "");
}

}  // namespace
