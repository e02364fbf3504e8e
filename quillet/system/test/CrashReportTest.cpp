#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillet/system/CrashReport.h"
#include "quillet/system/Panic.h"

using namespace Quillet::System;
namespace fs = std::filesystem;

namespace {

class CrashDir {
public:
    CrashDir() {
        char pattern[] = "/tmp/qel-crash-XXXXXX";
        _path = ::mkdtemp(pattern);
    }
    ~CrashDir() {
        std::error_code ignored;
        fs::remove_all(_path, ignored);
    }
    const std::string& Path() const { return _path; }

    std::vector<fs::path> Files() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(_path)) files.push_back(entry.path());
        return files;
    }

private:
    std::string _path;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void NoCoreFile() {
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

// The crashing child: handlers on, but no core file from this test.
void Arm(const std::string& directory) {
    SetCrashReportInfo("crashtest", directory);
    InstallCrashHandlers();
    NoCoreFile();
}

volatile uintptr_t g_nowhere = 0;

__attribute__((noinline)) void Fault() { *reinterpret_cast<volatile int*>(g_nowhere) = 1; }

__attribute__((noinline)) void Throw() { throw std::runtime_error("nobody catches this"); }

// An exception leaving a noexcept function ends in std::terminate.
__attribute__((noinline)) void ThrowThroughNoexcept() noexcept { Throw(); }

struct CrashCase {
    const char* title;
    void (*crash)();
    std::vector<std::string> expected;  // in this order
    std::vector<std::string> absent;
};

class CrashReportDeathTest : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashReportDeathTest, CrashingChildWritesItsReportAndAborts) {
    const CrashCase& c = GetParam();
    CrashDir dir;
    EXPECT_EXIT(
        {
            Arm(dir.Path());
            c.crash();
        },
        testing::KilledBySignal(SIGABRT), "")
        << c.title;
    std::vector<fs::path> files = dir.Files();
    ASSERT_EQ(files.size(), 1u) << c.title;
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind("crashtest-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 6), "-0.txt") << name;
    struct stat info;
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::string text = ReadFile(files[0]);
    size_t at = 0;
    for (const std::string& piece : c.expected) {
        size_t found = text.find(piece, at);
        EXPECT_NE(found, std::string::npos) << c.title << ": " << piece << "\n" << text;
        if (found != std::string::npos) at = found + piece.size();
    }
    for (const std::string& piece : c.absent) {
        EXPECT_EQ(text.find(piece), std::string::npos) << c.title << ": " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashReportDeathTest,
    testing::Values(
        CrashCase{"segmentation fault",
                  &Fault,
                  {"Crash Report build=0\nSignal 11 received, si_code 1, si_errno 0\n",
                   "   Bad access at (nil)\n", "eip 0x", " esp 0x", "\neax 0x", "\nr8 0x",
                   "\nstack 0x", "\nBacktrace:\nBacktrace[0] ", "\nSymBacktrace[0] ",
                   "\nCrash Report complete\n"},
                  {"Died "}},
        CrashCase{"terminate",
                  [] { std::terminate(); },
                  {"Crash Report build=0\nNon-signal termination\nBacktrace:\nBacktrace[0] ",
                   "\nCrash Report complete\n"},
                  {"eip ", "Signal "}},
        CrashCase{"uncaught exception",
                  &ThrowThroughNoexcept,
                  {"Crash Report build=0\nNon-signal termination\n", "Crash Report complete\n"},
                  {"eip "}}),
    [](const testing::TestParamInfo<CrashCase>& info) {
        return std::string(info.index == 0 ? "Segv" : info.index == 1 ? "Terminate" : "Throw");
    });

TEST(CrashReportDeathTest, NoReportWithoutProgramNameOrDirectory) {
    CrashDir dir;
    EXPECT_EXIT(
        {
            Arm(dir.Path());
            SetCrashReportInfo("", dir.Path());
            Fault();
        },
        testing::KilledBySignal(SIGABRT), "");
    EXPECT_TRUE(dir.Files().empty());
}

// In a child: the report functions change process-wide state.
TEST(CrashReportDeathTest, SecondReportAppendsAndSignalDetailsFollowTheCode) {
    CrashDir dir;
    EXPECT_EXIT(
        {
            SetCrashReportInfo("crashtest", dir.Path());
            siginfo_t user = {};
            user.si_signo = SIGSEGV;
            user.si_code = SI_USER;
            user.si_pid = 4321;
            user.si_uid = 7;
            WriteCrashReport(true, &user, nullptr);
            siginfo_t queued = {};
            queued.si_signo = SIGBUS;
            queued.si_code = SI_QUEUE;
            queued.si_pid = 12;
            queued.si_uid = 0;
            queued.si_value.sival_ptr = reinterpret_cast<void*>(0xabc);
            WriteCrashReport(false, &queued, nullptr);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::vector<fs::path> files = dir.Files();
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::string> lines = Lines(ReadFile(files[0]));
    std::vector<std::string> reports;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("Crash Report build=", 0) == 0 && i + 3 < lines.size()) {
            reports.push_back(lines[i + 1] + "|" + lines[i + 2] + "|" + lines[i + 3]);
        }
    }
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0],
              "Signal 11 received, si_code 0, si_errno 0|   From pid 4321, uid 7|Backtrace:");
    EXPECT_EQ(reports[1],
              "Died while handling preceeding fault:|Signal 7 received, si_code -1, si_errno "
              "0|   From pid 12, uid 0, data 0xabc");
}

TEST(CrashReportDeathTest, ReportFileIsNotFollowedThroughALink) {
    CrashDir dir;
    const std::string target = dir.Path() + "/target";
    { std::ofstream(target) << "untouched"; }
    EXPECT_EXIT(
        {
            SetCrashReportInfo("crashtest", dir.Path());
            std::string link =
                dir.Path() + "/crashtest-" + std::to_string(::getpid()) + "-0.txt";
            if (::symlink(target.c_str(), link.c_str()) != 0) std::exit(2);
            WriteCrashReport(true, nullptr, nullptr);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadFile(target), "untouched");
}

TEST(CrashReportTest, LongValuesAreCutOrRefused) {
    std::string name = GetCrashReportProgramName(), directory = GetCrashReportDirectory();
    SetCrashReportInfo(std::string(40, 'p'), "/tmp");
    EXPECT_EQ(GetCrashReportProgramName(), std::string(31, 'p'));
    EXPECT_EQ(GetCrashReportDirectory(), "/tmp");
    SetCrashReportInfo("qel", "/" + std::string(4096, 'd'));
    EXPECT_EQ(GetCrashReportDirectory(), "");
    SetCrashReportInfo(name, directory);
}

// The core-dump program gets its path, "-o", the prefix and the process id.
TEST(CrashReportDeathTest, DumpCoreRunsTheConfiguredProgram) {
    CrashDir dir;
    const std::string script = dir.Path() + "/fake-gcore";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\necho \"$0|$1|$2|$3\" > \"$2.$3\"\n";
    }
    ::chmod(script.c_str(), 0700);
    EXPECT_EXIT(
        {
            SetCrashReportInfo("qel", dir.Path());
            SetCoreDumpProgram(script);
            DumpCore();
            std::string expected = dir.Path() + "/core.qel." + std::to_string(::getpid());
            std::ifstream in(expected);
            std::string line;
            std::getline(in, line);
            std::exit(line == script + "|-o|" + dir.Path() + "/core.qel|" +
                                  std::to_string(::getpid())
                          ? 0
                          : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(GetCoreDumpProgram(), "/usr/bin/gcore");
    EXPECT_EXIT(
        {
            NoCoreFile();
            SetCoreDumpProgram(dir.Path() + "/missing");
            DumpCore();
            std::exit(0);
        },
        testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
