#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "quillet/system/Panic.h"

using namespace Quillet::System;

TEST(PanicDeathTest, PanicEndsBySigabrtWithMessage) {
    EXPECT_EXIT(Quillet::System::Panic("disk on fire"), testing::KilledBySignal(SIGABRT),
                "Panic: disk on fire");
}

TEST(PanicDeathTest, VerifyReportNamesModuleAndLine) {
    EXPECT_EXIT(QEL_VERIFY(1 + 1 == 3), testing::KilledBySignal(SIGABRT),
                "VERIFY quillet/system/test/PanicTest:[0-9]+");
}

TEST(PanicDeathTest, LongFormatIsCutAndStillPanics) {
    std::string big(10000, 'x');
    EXPECT_EXIT(::Panic("%s", big.c_str()), testing::KilledBySignal(SIGABRT), "Panic: xxxx");
}

namespace {
struct VisibleOnDestruction {
    ~VisibleOnDestruction() { std::fputs(" static destructor ran", stdout); }
};
}  // namespace

// A forked child writes buffered text to a pipe as its standard output and
// quick-exits: the status arrives, the text arrives whole, no destructor runs.
TEST(QuickExitTest, FlushesStdioAndSkipsDestructors) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        static VisibleOnDestruction guard;
        (void)guard;
        std::atexit([] { std::fputs(" exit handler ran", stdout); });
        std::fputs("buffered text", stdout);
        QuickExit(3);
    }
    close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(got, "buffered text");
}

TEST(ModulePathTest, CutsRootAndExtension) {
    EXPECT_EQ(ModulePath(QEL_SOURCE_ROOT "lib/misc/hostinfo.cpp"), "lib/misc/hostinfo");
    EXPECT_EQ(ModulePath("plain"), "plain");
}
