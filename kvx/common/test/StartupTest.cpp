// The common start-up steps, each in a child process of its own because they
// set process-wide state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxCrypt.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/crypto/test/OpensslTool.h"
#include "quillet/main/session/Impersonate.h"
#include "quillet/main/session/Session.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace {

// Made by the parent and removed when the test ends.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name into its argument, so the pattern must be a writable
        // array.
        char pattern[] = "/tmp/kvxStartupXXXXXX";
        _path = ::mkdtemp(pattern);
    }
    ~TempDir() {
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    const std::string& Path() const { return _path; }

  private:
    std::string _path;
};

std::string WriteConfig(const std::string& dir, const std::string& body) {
    std::string path = dir + "/qel.cfg";
    // Console output is off and the log goes to the test's own directory. The temporary stream is
    // closed at the end of the statement, so the file is complete when the path is returned.
    std::ofstream(path)
        << "<ConfigRoot><log><outputToConsole>false</outputToConsole><directory>" << dir
        << "</directory><name>kvx</name></log>" << body << "</ConfigRoot>\n";
    return path;
}

// The text of the root logger's records while it lives.
class Capture {
  public:
    Capture() {
        Quillet::CreateStringWriter(_text);
        Quillet::Ref<Quillet::Service::LogWriter> writer;
        Quillet::Service::CreateLogWriter(writer, _text.GetPtr(),
                                          Quillet::Service::Level::Trivia);
        // The writer joins the default logger's output at the lowest level named here, so it must
        // be attached before the start-up step whose records are wanted.
        Quillet::Service::GetDefaultLogger()->GetOutput()->AddWriter("startupCapture",
                                                                     writer.GetPtr());
    }
    std::string Get() { return _text->GetString(); }

  private:
    Quillet::Ref<Quillet::StringWriter> _text;
};

Quillet::Service::ProductInfo Product() {
    Quillet::Service::ProductInfo product;
    product.name = "qel";
    product.version = "1.0.0";
    product.buildNumber = 42;
    return product;
}

TEST(KvxStartup, ConfigurationWithASyntaxError) {
    TempDir temp;
    // The child leaves through _exit, which runs no destructors, so the directory is removed only
    // by the parent. The exit code carries the result: 0 when start-up failed and the read error
    // was logged exactly once, otherwise 1.
    EXPECT_EXIT(
        {
            std::string dir = temp.Path();
            std::string path = dir + "/qel.cfg";
            std::ofstream(path) << "<ConfigRoot><log>\n<broken></ConfigRoot>\n";
            Capture log;
            bool ok = KvxCommon_Init(Product(), path);
            std::string text = log.Get();
            size_t first = text.find("Failed reading " + path + ". Line ");
            bool once = first != std::string::npos &&
                        text.find("Failed reading", first + 1) == std::string::npos;
            _exit(!ok && once ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The common start-up gives the process the layers above the App: its
// session pool, impersonation when configured and the reference table.
TEST(KvxStartup, TheAppHasItsSessionPoolAndImpersonation) {
    TempDir temp;
    // Each step that fails leaves with its own code from 2 to 5, so the reported status tells
    // which one it was. Only 0 passes.
    EXPECT_EXIT(
        {
            const std::string config = WriteConfig(
                temp.Path(), "<quillet><impersonate>true</impersonate></quillet>");
            if (!KvxCommon_Init(Product(), config)) _exit(2);
            if (!Quillet::GetSessionPool()) _exit(3);
            Quillet::Ref<Quillet::Impersonate::ImpersonateManager> manager;
            Quillet::Impersonate::GetImpersonateManager(manager);
            if (!manager) _exit(4);
            _exit(Ostik::MoRefStripedHashMap::Get().IsStarted() ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KvxStartup, ContextsFromTheHostKeyAndCertificate) {
    TempDir temp;
    // The order matters: the key and certificate are created first, InitSsl is told their
    // directory, and only then are the contexts made from them. The thumbprint is read last, after
    // KvxdCert has been initialized.
    EXPECT_EXIT(
        {
            std::string dir = temp.Path();
            QelTest::Shell(
                "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=host "
                "-keyout " +
                dir + "/ozo.key -out " + dir + "/ozo.crt 2>/dev/null");
            if (!KvxCommon_Init(Product(), WriteConfig(dir, ""))) _exit(2);
            KvxCommon_InitSsl(dir);
            if (!KvxLog_Init("qel")) _exit(3);
            KvxCommon_CreateSslContexts();
            if (!KvxCommon_GetServerSslContext() || !KvxCommon_GetClientSslContext())
                _exit(4);
            std::string thumbprint;
            if (!KvxdCert::Initialize() || !KvxdCert_GetThumbprint(thumbprint)) _exit(5);
            _exit(thumbprint.size() == 59 ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KvxStartup, MissingHostKeyStopsTheProcess) {
    TempDir temp;
    // The directory holds no key. A death test needs a non-zero exit and the message on standard
    // error, so if the contexts were created after all, the _exit(0) would make the test fail. An
    // exit with 2 fails it too, because the message would be absent.
    EXPECT_DEATH(
        {
            std::string dir = temp.Path();
            if (!KvxCommon_Init(Product(), WriteConfig(dir, ""))) _exit(2);
            KvxCommon_InitSsl(dir);
            KvxCommon_CreateSslContexts();
            _exit(0);
        },
        "Failed to initialize the SSL context");
}

}  // namespace
