// The lumdsim child of the test helper ends with the test process: a test
// process killed outright (as ctest does at a time-out) leaves no lumdsim
// behind holding its output.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "lib/file/test/TempDir.h"
#include "tools/lumdsim/test/LumdsimProcess.h"

namespace {

// Gone, or a zombie that whoever inherited it has not reaped yet.
bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() &&
           text[close + 2] == 'Z';
}

TEST(LumdsimProcessTest, EndsWhenTheTestProcessIsKilled) {
    QelTest::TempDir dir("lumdsimProcess");
    ASSERT_FALSE(dir.path().empty());
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The stand-in for a test process: this one runs no other thread, so the
    // child may use the helper as a test would.
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        ::close(report[0]);
        LumdsimTest::LumdsimProcess lumdsim(dir.path());
        const pid_t started = lumdsim.Port("control") != 0 ? lumdsim.pid : -1;
        (void)!::write(report[1], &started, sizeof started);
        for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t lumdsim = -1;
    const bool heard = ::read(report[0], &lumdsim, sizeof lumdsim) == sizeof lumdsim;
    ::close(report[0]);
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    ASSERT_TRUE(heard);
    ASSERT_GT(lumdsim, 0) << "lumdsim did not start";
    bool ended = false;
    for (int i = 0; i < 500 && !(ended = Ended(lumdsim)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!ended) {
        ::kill(lumdsim, SIGKILL);
        while (!Ended(lumdsim))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended) << "lumdsim " << lumdsim << " outlived the test process";
}

}  // namespace
