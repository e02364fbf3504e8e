// PAM through the tests' own module. Each case runs in a child with a private
// mount namespace whose /etc/pam.d is a directory of the test, so the host's
// PAM configuration and accounts are never used.

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "lib/file/test/TempDir.h"
#include "quillet/main/service/App.h"
#include "quillet/main/session/Pam.h"
#include "quillet/main/session/UserDirectory.h"
#include "quillet/posix/test/ChildProcess.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

constexpr const char* Skip = "SKIP:";

// Made in children that end with _exit: the test process removes it at its
// exit.
std::string TempDir() { return QelTest::MakeTempDir("qelPamTest"); }

std::string ModuleLines(const std::string& password) {
    return std::string("auth required ") + QEL_TEST_PAM_MODULE + " password=" + password +
           "\naccount required " + QEL_TEST_PAM_MODULE + "\n";
}

// Enters a mount namespace of its own; "" on success.
std::string PrivateMounts() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return std::string(Skip) + " no mount namespace";
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string(Skip) + " mounts not private";
    }
    return "";
}

// In a child: /etc/pam.d holds only the given services, then body runs.
std::string WithPamServices(const std::map<std::string, std::string>& services,
                            const std::function<std::string()>& body) {
    return QelTest::RunInChild([&]() -> std::string {
        std::string failure = PrivateMounts();
        if (!failure.empty()) return failure;
        std::string dir = TempDir();
        for (const auto& [name, text] : services) std::ofstream(dir + "/" + name) << text;
        if (::mount(dir.c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr) != 0) {
            return std::string(Skip) + " cannot bind /etc/pam.d";
        }
        return body();
    });
}

void ExpectReport(const std::string& report) {
    if (report.rfind(Skip, 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
}

// Collects the default logger's lines.
class LogCapture {
public:
    LogCapture() {
        _text = new StringWriterImpl();
        Service::CreateLogWriter(_writer, _text.GetPtr(), Service::Level::Trivia);
        Service::GetDefaultLogger()->GetOutput()->AddWriter("pamTestCapture", _writer.GetPtr());
    }
    std::string Text() { return _text->GetString(); }

private:
    Ref<StringWriterImpl> _text;
    Ref<Service::LogWriter> _writer;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Pam, ResultCodesThroughTheTestModule) {
    ExpectReport(WithPamServices({{"tolvex-authd", ModuleLines("secret-1")}}, []() -> std::string {
        struct Case {
            const char* user;
            const char* password;
            int32_t result;
        } cases[] = {
            {"root", "secret-1", PamSuccess},
            {"root", "wrong", PamFailure},
            {"qel-errmsg", "secret-1", PamFailure},  // the conversation refuses error messages
            {"qel-expired", "secret-1", PamNewPasswordRequired},
            {"qel-nocred", "secret-1", PamFailure},
            {"qel-ghost-user", "secret-1", PamFailure},  // accepted, but no such local user
        };
        std::string failures;
        for (const Case& c : cases) {
            Ref<AuthTokenHelper> token(new AuthTokenHelperPosix("root"));
            int32_t result = PamAuthenticate(c.user, c.password, token);
            bool tokenExpected = c.result == PamSuccess;
            if (result != c.result || static_cast<bool>(token) != tokenExpected) {
                failures += std::string(c.user) + "/" + c.password + ": " +
                            std::to_string(result) + (token ? " with token\n" : " without token\n");
            }
            if (token && token->GetPasswd().pw_uid != 0) failures += "token of another user\n";
        }

        // The directory passes through and names the principal.
        Authorize::UserDirectoryPosix directory("root", false);
        std::string name = "root";
        Ref<AuthTokenHelper> token;
        if (directory.AuthenticateUser(name, "secret-1", token) != 0 || !token || name != "root") {
            failures += "directory login failed\n";
        }
        name = "";
        if (directory.AuthenticateUser(name, "secret-1", token) != 1 || token) {
            failures += "empty name not refused\n";
        }
        return failures;
    }));
}

TEST(Pam, ServiceNameSetting) {
    std::map<std::string, std::string> services = {
        {"tolvex-authd", ModuleLines("secret-1")}, {"qel-other", ModuleLines("other-2")}};
    ExpectReport(WithPamServices(services, []() -> std::string {
        if (!std::freopen("/dev/null", "w", stdout)) return "stdout";
        std::string dir = TempDir();
        std::ofstream(dir + "/app.cfg")
            << "<ConfigRoot><log><outputToConsole>false</outputToConsole><directory>" << dir
            << "</directory><name>app</name></log><quillet><pamServiceName>qel-other"
               "</pamServiceName></quillet></ConfigRoot>\n";
        Service::InitApp(nullptr, dir + "/app.cfg");
        Ref<AuthTokenHelper> token;
        std::string failures;
        if (PamAuthenticate("root", "other-2", token) != PamSuccess) failures += "configured service\n";
        if (PamAuthenticate("root", "secret-1", token) != PamFailure) failures += "default service used\n";
        return failures;
    }));
}

TEST(Pam, UnusableLibrariesYieldFailureEveryTime) {
    struct Case {
        const char* name;
        const char* replacement;  // "" for an empty file
        const char* line;
    } cases[] = {
        {"not a library", "", "System PAM libraries are unusable: "},
        {"no PAM functions", "/lib/x86_64-linux-gnu/libz.so.1",
         "PAM library does not contain required function: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (::access("/lib/x86_64-linux-gnu/libpam.so.0", F_OK) != 0) GTEST_SKIP() << "library path";
        ExpectReport(QelTest::RunInChild([&]() -> std::string {
            std::string failure = PrivateMounts();
            if (!failure.empty()) return failure;
            std::string replacement = c.replacement;
            if (replacement.empty()) {
                replacement = TempDir() + "/empty.so";
                std::ofstream(replacement).flush();
            }
            if (::mount(replacement.c_str(), "/lib/x86_64-linux-gnu/libpam.so.0", nullptr, MS_BIND,
                        nullptr) != 0) {
                return std::string(Skip) + " cannot replace the library";
            }
            LogCapture log;
            Ref<AuthTokenHelper> token;
            std::string failures;
            for (int i = 0; i < 2; ++i) {
                if (PamAuthenticate("root", "x", token) != PamFailure || token) failures += "not 1\n";
            }
            if (Count(log.Text(), c.line) != 2) failures += "log:\n" + log.Text();
            return failures;
        }));
    }
}

}  // namespace
