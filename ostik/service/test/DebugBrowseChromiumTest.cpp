// The object browser in headless Chromium, driven over the DevTools
// protocol by a python3 script: the login challenge, the home page with its
// roots, a followed reference, a method invoked through its form, and a
// forged nonce. The home page's screenshot is left in the build tree.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ostik/service/test/BrowseTestEnv.h"

namespace DbgTest {
namespace {

TEST(DebugBrowseChromium, LoginBrowseInvokeAndForgedNonce) {
    BrowseServer server;
    const std::string screenshot = std::string(QEL_BROWSER_OUTPUT_DIR) + "/browser-home.png";
    std::string command = "python3 " QEL_BROWSER_PEERS_DIR "/drive_chromium.py --port " +
                          std::to_string(server.port) + " --screenshot " + screenshot +
                          (geteuid() == 0 ? " --no-sandbox" : "");
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(access(screenshot.c_str(), R_OK), 0);
    EXPECT_EQ(server.top->name, "Renamed by the browser");
}

}  // namespace
}  // namespace DbgTest
