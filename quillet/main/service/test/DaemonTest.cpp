// Runs the tiny daemon as its own process and reads what it left behind.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quillet/main/service/test/AppTestSupport.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TinyDaemon, LogsServesTheMainQueueAndExitsWithItsCode) {
    std::string dir = AppTest::TempDir();
    std::string logs = dir + "/logs";
    std::string config = AppTest::WriteConfig(
        dir, "<log><directory>" + logs + "</directory><level>info</level></log>");
    std::string out = dir + "/out.txt";
    int status = std::system((std::string(QEL_TINY_DAEMON) + " " + config + " 6 >" + out +
                              " 2>&1 </dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    std::string console = ReadAll(out);
    EXPECT_EQ(WEXITSTATUS(status), 6) << console;

    // The console writer gets the start-up lines handed over, then the rest.
    size_t early = console.find("tinyd early line before the App");
    ASSERT_NE(early, std::string::npos) << console;
    EXPECT_NE(console.find("tinyd main-thread item ran", early), std::string::npos) << console;
    EXPECT_NE(console.find("tinyd shutting down"), std::string::npos) << console;
    EXPECT_EQ(console.find("This application is not using QuickExit()"), std::string::npos)
        << console;
    EXPECT_TRUE(std::filesystem::is_directory(logs)) << console;

    std::string files;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        if (!entry.is_symlink()) files += ReadAll(entry.path().string());
    }
    EXPECT_NE(files.find(" - time the service was last started "), std::string::npos) << files;
    EXPECT_NE(files.find("Section for tinyd, pid="), std::string::npos) << files;
    EXPECT_NE(files.find("tinyd early line before the App"), std::string::npos) << files;
    EXPECT_NE(files.find("tinyd main-thread item ran"), std::string::npos) << files;
    // The header opens the file; the early line comes once, after it.
    EXPECT_LT(files.find("Section for tinyd"), files.find("tinyd early line before the App"));
    EXPECT_EQ(AppTest::Count(files, "tinyd early line before the App"), 1u) << files;
}

}  // namespace
