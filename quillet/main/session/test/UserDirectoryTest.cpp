// The user directory over fixture databases: each UserDirectoryNss test runs
// itself again in a re-executed copy of this program under the system's
// nss_wrapper, which serves passwd and group from files the test writes, so
// that the machine's own user database plays no part.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/file/test/TempDir.h"
#include "quillet/main/session/UserDirectory.h"
#include "quillet/system/Exception.h"

using namespace Quillet;
using namespace Quillet::Authorize;

namespace {

constexpr const char* NssWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

const char* Passwd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "user1:x:1001:1001:First User:/home/user1:/bin/bash\n"
    "user2:x:1002:1002:Kangaroo Keeper:/home/user2:/sbin/nologin\n"
    "user3:x:1003:1003:Third User:/home/user3:/bin/false\n"
    "user4:x:1004:2000::/home/user4:\n"
    "user5:x:1005:1005:Fifth User:/home/user5:/bin/sh\n";
const char* Group =
    "root:x:0:\n"
    "user1:x:1001:\n"
    "staff:x:2000:user1,user2\n"
    "wheel:x:2001:user3\n"
    "rooters:x:2002:\n";

bool UnderFixture() { return std::getenv("QEL_NSS_FIXTURE") != nullptr; }

std::vector<std::string> Names(const std::vector<Ref<UserResult>>& results) {
    std::vector<std::string> names;
    for (const auto& result : results) {
        auto* posix = dynamic_cast<UserResultPosix*>(result.GetPtr());
        names.push_back((posix->isGroup ? "g:" : "u:") + posix->principal);
    }
    return names;
}

class UserDirectoryNss : public ::testing::Test {
protected:
    // Runs the current test in a copy of this program whose passwd and
    // group are the fixture's, and takes over its result.
    void RunUnderFixture() {
        if (::access(NssWrapper, R_OK) != 0)
            GTEST_SKIP() << "nss_wrapper is not installed (scripts/setup installs it)";
        const ::testing::TestInfo* test =
            ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string filter =
            std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
        char pattern[] = "/tmp/qelNssTestXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        struct Scratch {
            std::string dir, passwd = dir + "/passwd", group = dir + "/group";
            ~Scratch() {
                std::remove(passwd.c_str());
                std::remove(group.c_str());
                ::rmdir(dir.c_str());
            }
        } scratch{pattern};
        std::ofstream(scratch.passwd) << Passwd;
        std::ofstream(scratch.group) << Group;
        // Everything the child needs is made before the fork: it only execs.
        std::vector<std::string> env{std::string("LD_PRELOAD=") + NssWrapper,
                                     "NSS_WRAPPER_PASSWD=" + scratch.passwd,
                                     "NSS_WRAPPER_GROUP=" + scratch.group,
                                     "QEL_NSS_FIXTURE=1"};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* args[] = {"quillet_main_session_test", filter.c_str(), nullptr};
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::execve("/proc/self/exe", const_cast<char* const*>(args), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string output;
        char buffer[4096];
        for (ssize_t n; pid > 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            output.append(buffer, n);
        ::close(fds[0]);
        ASSERT_GT(pid, 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    }
    std::vector<std::string> Retrieve(const std::string& search, bool exact, uint32_t maximum,
                                      std::optional<std::string> group = std::nullopt,
                                      std::optional<std::string> user = std::nullopt,
                                      bool users = true, bool groups = true) {
        std::vector<Ref<UserResult>> out;
        directory->RetrieveUserGroups(std::nullopt, search, group, user, exact, users, groups,
                                      maximum, 0, out);
        return Names(out);
    }
    Ref<UserDirectoryPosix> directory = new UserDirectoryPosix("root", false);
};

using Strings = std::vector<std::string>;

TEST_F(UserDirectoryNss, UsersAndShellAccess) {
    if (!UnderFixture()) return RunUnderFixture();
    struct Case {
        const char* name;
        uint32_t uid;
        const char* fullName;
        bool shell;
    } cases[] = {
        {"user1", 1001, "First User", true}, {"user2", 1002, "Kangaroo Keeper", false},
        {"user3", 1003, "Third User", false}, {"user4", 1004, "", true},
    };
    for (const Case& c : cases) {
        Ref<UserInfo> info;
        directory->GetUserInfo(c.name, false, info);
        auto* user = dynamic_cast<UserDataInfoPosix*>(info.GetPtr());
        ASSERT_NE(user, nullptr) << c.name;
        EXPECT_EQ(user->GetUid(), c.uid) << c.name;
        EXPECT_EQ(user->GetFullName(), c.fullName) << c.name;
        EXPECT_EQ(user->HasShellAccess(), c.shell) << c.name;
        Ref<UserResult> result;
        directory->GetUserResult(info.GetPtr(), result);
        auto* posix = dynamic_cast<UserResultPosix*>(result.GetPtr());
        EXPECT_EQ(posix->shellAccess, c.shell ? 1u : 0u);
        EXPECT_EQ(posix->id, c.uid);
    }
    EXPECT_EQ(directory->GetFullName("user1", false), "First User");
    EXPECT_EQ(directory->GetFullName("staff", true), "") << "groups have no full name";
    EXPECT_EQ(directory->GetFullName("nobody-here", false), "");
    EXPECT_EQ(directory->GetPrincipalName("user5", false), "user5");
}

TEST_F(UserDirectoryNss, GroupsAndMissingPrincipals) {
    if (!UnderFixture()) return RunUnderFixture();
    Ref<UserInfo> info;
    directory->GetUserInfo("staff", true, info);
    auto* group = dynamic_cast<GroupDataInfoPosix*>(info.GetPtr());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->GetGid(), 2000u);
    EXPECT_EQ(group->GetUid(), 0xFFFFFFFFu);
    EXPECT_EQ(group->GetMembers(), (Strings{"user1", "user2"}));
    Ref<UserResult> result;
    directory->GetUserResult(info.GetPtr(), result);
    auto* posix = dynamic_cast<UserResultPosix*>(result.GetPtr());
    EXPECT_EQ(posix->isGroup, 1u);
    EXPECT_EQ(posix->shellAccess, 255u);
    EXPECT_EQ(posix->fullName, "");

    struct Case {
        const char* name;
        bool isGroup;
        const char* message;
    } missing[] = {{"ghost", false, "User ghost"}, {"ghosts", true, "Group ghosts"}, {"", false, "User "}};
    for (const Case& c : missing) {
        try {
            directory->GetUserInfo(c.name, c.isGroup, info);
            ADD_FAILURE() << c.name;
        } catch (const AuthUserNotFoundException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(UserDirectoryNss, Membership) {
    if (!UnderFixture()) return RunUnderFixture();
    Ref<UserInfo> staff;
    directory->GetUserInfo("staff", true, staff);
    EXPECT_TRUE(directory->IsMemberOfGroup(staff.GetPtr(), "user1"));
    EXPECT_TRUE(directory->IsMemberOfGroup(staff.GetPtr(), "user4")) << "primary group counts";
    EXPECT_FALSE(directory->IsMemberOfGroup(staff.GetPtr(), "user5"));
    EXPECT_FALSE(directory->IsMemberOfGroup(staff.GetPtr(), "ghost"));
    Ref<UserInfo> user1;
    directory->GetUserInfo("user1", false, user1);
    EXPECT_FALSE(directory->IsMemberOfGroup(user1.GetPtr(), "user1")) << "not a group";

    Ref<UserInfo> cached;
    EXPECT_TRUE(directory->IsMemberOfGroupByName("wheel", "user3", nullptr, cached));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->GetName(), "wheel");
    Ref<UserInfo> none;
    EXPECT_THROW(directory->IsMemberOfGroupByName("ghosts", "user3", nullptr, none),
                 AuthUserNotFoundException);
}

TEST_F(UserDirectoryNss, RetrieveUserGroups) {
    if (!UnderFixture()) return RunUnderFixture();
    struct Case {
        const char* name;
        std::vector<std::string> got;
        Strings expected;
    } cases[] = {
        {"case-insensitive search in names and full names", Retrieve("ROO", false, 0),
         {"u:root", "u:user2", "g:root", "g:rooters"}},
        {"exact match as passed", Retrieve("ROO", true, 0), {}},
        {"exact match", Retrieve("root", true, 0), {"u:root", "g:root"}},
        {"unlimited", Retrieve("", false, 0),
         {"u:root", "u:user1", "u:user2", "u:user3", "u:user4", "u:user5", "g:root", "g:user1",
          "g:staff", "g:wheel", "g:rooters"}},
        {"the maximum used up by users", Retrieve("", false, 5),
         {"u:root", "u:user1", "u:user2", "u:user3", "u:user4"}},
        {"the rest of the maximum for groups", Retrieve("", false, 8),
         {"u:root", "u:user1", "u:user2", "u:user3", "u:user4", "u:user5", "g:root", "g:user1"}},
        {"members of a group, not by primary gid", Retrieve("", false, 0, "staff"),
         {"u:user1", "u:user2"}},
        {"groups of a user, never users", Retrieve("", false, 0, std::nullopt, "user1"),
         {"g:staff"}},
        {"groups only", Retrieve("e", false, 0, std::nullopt, std::nullopt, false, true),
         {"g:user1", "g:wheel", "g:rooters"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

    std::vector<Ref<UserResult>> out;
    EXPECT_THROW(directory->RetrieveUserGroups(std::string("DOMAIN"), "", std::nullopt,
                                               std::nullopt, false, true, true, 0, 0, out),
                 NotSupportedException);
    EXPECT_THROW(Retrieve("", false, 0, std::string("ghosts")), AuthUserNotFoundException);
    EXPECT_THROW(Retrieve("", false, 0, std::nullopt, std::string("ghost")),
                 AuthUserNotFoundException);
}

TEST(UserDirectory, FixedAnswers) {
    UserDirectoryPosix directory("admins", true);
    std::string name;
    bool isGroup = false;
    EXPECT_TRUE(directory.GetDefaultPrincipal(name, isGroup));
    EXPECT_EQ(name, "admins");
    EXPECT_TRUE(isGroup);
    EXPECT_FALSE(directory.SupportsDomains());
    EXPECT_EQ(directory.QualifyName("x"), "x");
    EXPECT_TRUE(directory.IsSamePrincipal("a", "a"));
    EXPECT_FALSE(directory.IsSamePrincipal("a", "A"));
    EXPECT_EQ(directory.GetTokenFullName("ignored", nullptr), "");
    Ref<System::AuthTokenHelper> root(new System::AuthTokenHelperPosix("root"));
    EXPECT_EQ(directory.GetTokenFullName("ignored", root.GetPtr()), root->GetPasswd().pw_gecos);
    std::vector<std::string> domains{"x"};
    directory.GetDomainList(domains);
    EXPECT_TRUE(domains.empty());
}

}  // namespace
