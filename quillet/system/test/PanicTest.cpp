#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "quillet/system/File.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ZukernelHost.h"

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

// A child writes buffered text to its standard output and quick-exits: the
// status arrives, the text arrives whole, no destructor runs. The child is a
// fresh process: one forked from this one, whose earlier tests leave pool
// threads, could find a stdio or allocator lock taken for ever.
TEST(QuickExitTest, FlushesStdioAndSkipsDestructors) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // What the death test reads is the standard error; what the
            // child's start-up printed stays on the standard output.
            std::fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
            static VisibleOnDestruction guard;
            (void)guard;
            std::atexit([] { std::fputs(" exit handler ran", stdout); });
            std::fputs("buffered text", stdout);
            QuickExit(3);
        },
        testing::ExitedWithCode(3), "^buffered text$");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(ModulePathTest, CutsRootAndExtension) {
    EXPECT_EQ(ModulePath(QEL_SOURCE_ROOT "lib/misc/hostinfo.cpp"), "lib/misc/hostinfo");
    EXPECT_EQ(ModulePath("plain"), "plain");
    EXPECT_EQ(ModulePath("../lib/misc/msg.cpp"), "lib/misc/msg");
    EXPECT_EQ(ModulePath("./../quillet/main/App.cpp"), "quillet/main/App");
}

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

char g_reporterFile[256];

// Notes which process reported, then logs the report.
void NotingReporter(const std::string& message) {
    std::ofstream(g_reporterFile) << ::getpid() << " " << IsPanicChild() << "\n";
    LogPanic(message);
}

[[noreturn]] void PanicWithLogFile(const std::string& log, const std::string& pids,
                                   int zukernel) {
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    RegisterFileCreators();
    Quillet::Ref<Quillet::Writer> file;
    GetSystemFactory()->CreateFileWriter(log, "0600", false, file);
    Quillet::Ref<Quillet::Service::LogWriter> writer;
    Quillet::Service::CreateLogWriter(writer, file.GetPtr(), Quillet::Service::Level::Trivia);
    Quillet::Service::GetDefaultLogger()->GetOutput()->AddWriter("panicFile", writer.GetPtr());
    ForceZukernelHost(zukernel);
    SetPanicReporter(&NotingReporter);
    std::ofstream(pids) << ::getpid() << "\n";
    Quillet::System::Panic("disk on fire");
}

}  // namespace

// Once the crash layer reports, the panic is logged into the log files: by a
// forked child while the process aborts at once, or on the hypervisor kernel
// by the process itself.
TEST(PanicDeathTest, CrashLayerLogsTheReport) {
    for (int zukernel : {0, 1}) {
        char pattern[] = "/tmp/qel-panic-XXXXXX";
        const std::string dir = ::mkdtemp(pattern);
        const std::string log = dir + "/panic.log", pids = dir + "/pids";
        std::snprintf(g_reporterFile, sizeof g_reporterFile, "%s/reporter", dir.c_str());
        EXPECT_EXIT(PanicWithLogFile(log, pids, zukernel), testing::KilledBySignal(SIGABRT), "");
        std::string text;
        for (int i = 0; i < 2500; ++i) {
            text = ReadText(log);
            if (text.find("[backtrace end]") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_NE(text.find("Panic: disk on fire"), std::string::npos) << text;
        EXPECT_NE(text.find("Backtrace:"), std::string::npos) << text;
        EXPECT_NE(text.find("[backtrace end]"), std::string::npos) << text;
        std::istringstream reporter(ReadText(g_reporterFile));
        long pid = 0, child = -1, panicked = 0;
        reporter >> pid >> child;
        std::istringstream(ReadText(pids)) >> panicked;
        if (zukernel) {
            EXPECT_EQ(pid, panicked);
            EXPECT_EQ(child, 0);
        } else {
            EXPECT_NE(pid, panicked);
            EXPECT_EQ(child, 1);
        }
        std::string command = "rm -rf " + dir;
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}
