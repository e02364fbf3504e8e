// Loading and binding of the TLS libraries. Every load happens in a child
// process of its own (death tests re-run the binary), so each starts unloaded.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ssl/ssl.h"
#include "lib/ssl/sslLib.h"

namespace fs = std::filesystem;

namespace {

const std::string kFakeDir = QEL_SSL_FAKE_DIR;

// The file the bound crypto entries come from, as the loader names it.
std::string LoadedCryptoPath() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(SslLib::OpenSSL_version_num.Get()), &info) == 0)
        return "";
    return info.dli_fname != nullptr ? info.dli_fname : "";
}

// Loads from libdir in this (child) process and exits 0 when the crypto library
// came from the expected file (when none is expected: from anywhere but libdir).
// The child removes libdir itself: it re-created it when it re-ran the test.
[[noreturn]] void LoadAndExpect(const std::string& libdir, const std::string& expected) {
    SSLLoadSharedLibraries(libdir.c_str());
    std::string got = LoadedCryptoPath();
    bool ok =
        SSL_IsInitialized() && !got.empty() &&
        (expected.empty() ? got.compare(0, libdir.size(), libdir) != 0 : got == expected);
    std::error_code ignored;
    fs::remove_all(libdir, ignored);
    if (!ok)
        std::fprintf(stderr, "loaded %s, expected %s\n", got.c_str(), expected.c_str());
    std::_Exit(ok ? 0 : 1);
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "qel-ssl-XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

    // A link at dir/relative to target, with the directories it needs.
    void Link(const std::string& relative, const std::string& target) const {
        fs::path link = fs::path(path_) / relative;
        fs::create_directories(link.parent_path());
        fs::create_symlink(target, link);
    }

  private:
    std::string path_;
};

// A HOME whose user preferences hold the given settings. A death test's child
// re-runs the test body: it finds its parent's directory through the environment.
class PreferenceHome {
  public:
    explicit PreferenceHome(const std::string& settings) {
        if (const char* inherited = getenv(kVariable)) {
            path_ = inherited;
        } else {
            std::string pattern =
                (fs::temp_directory_path() / "qel-home-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) return;
            path_ = pattern;
            owned_ = true;
            setenv(kVariable, path_.c_str(), 1);
            if (const char* home = getenv("HOME")) oldHome_ = home;
        }
        fs::create_directories(path_ + "/.tolvex");
        FILE* file = fopen((path_ + "/.tolvex/config").c_str(), "w");
        if (file != nullptr) {
            fputs(settings.c_str(), file);
            fclose(file);
        }
        setenv("HOME", path_.c_str(), 1);
    }
    ~PreferenceHome() {
        if (!owned_) return;
        unsetenv(kVariable);
        setenv("HOME", oldHome_.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }

  private:
    static constexpr const char* kVariable = "QEL_SSL_TEST_HOME";
    std::string path_;
    std::string oldHome_;
    bool owned_ = false;
};

// Every child re-runs the binary, so that it starts with nothing loaded.
class SslBindDeathTest : public testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(SslBindDeathTest, WrapperBeforeLoadingStopsNamingTheFunction) {
    EXPECT_EXIT(SslLib::SSL_new(nullptr), testing::KilledBySignal(SIGABRT),
                "SSL wrapper: invoked uninitialized function SSL_new!");
}

// Which pair of files wins under the library directory, in the search order:
// lib/N-x86-64/N, lib/N/N, lib/N, N; a pair on disk that is too old or
// incomplete is passed over.
TEST_F(SslBindDeathTest, SearchOrderUnderLibraryDirectory) {
    const std::string crypto = "libcrypto.so.3";
    const std::string tls = "libssl.so.3";
    const std::string realCrypto = QEL_SSL_SYSTEM_CRYPTO;
    const std::string realTls = QEL_SSL_SYSTEM_SSL;
    const std::string oldCrypto = kFakeDir + "/old/" + crypto;
    const std::string oldTls = kFakeDir + "/old/" + tls;
    struct Link {
        std::string relative, target;
    };
    struct Case {
        const char* name;
        std::vector<Link> links;
        std::string expected;  // relative to the directory; empty: the system's copy
    };
    const std::string p0c = "lib/" + crypto + "-x86-64/" + crypto;
    const std::string p0t = "lib/" + tls + "-x86-64/" + tls;
    const std::string p1c = "lib/" + crypto + "/" + crypto;
    const std::string p1t = "lib/" + tls + "/" + tls;
    const std::string p2c = "lib/" + crypto;
    const std::string p2t = "lib/" + tls;
    const std::vector<Case> cases = {
        {"arch directory", {{p0c, realCrypto}, {p0t, realTls}}, p0c},
        {"per-library directory", {{p1c, realCrypto}, {p1t, realTls}}, p1c},
        {"lib directory", {{p2c, realCrypto}, {p2t, realTls}}, p2c},
        {"top directory", {{crypto, realCrypto}, {tls, realTls}}, crypto},
        {"first pattern wins",
         {{p0c, realCrypto}, {p0t, realTls}, {crypto, realCrypto}, {tls, realTls}},
         p0c},
        {"too old is passed over",
         {{p0c, oldCrypto}, {p0t, oldTls}, {crypto, realCrypto}, {tls, realTls}},
         crypto},
        {"half a pair is passed over",
         {{p0t, realTls}, {p2c, realCrypto}, {p2t, realTls}},
         p2c},
        {"nothing there", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_FALSE(dir.Path().empty());
        for (const Link& link : c.links) dir.Link(link.relative, link.target);
        std::string expected = c.expected.empty() ? "" : dir.Path() + "/" + c.expected;
        EXPECT_EXIT(LoadAndExpect(dir.Path(), expected), testing::ExitedWithCode(0), "");
    }
}

// Libraries already in the process are used as they are; the directory, which
// here holds an unusable pair, is not searched.
TEST_F(SslBindDeathTest, LibrariesAlreadyInProcessWin) {
    EXPECT_EXIT(
        {
            dlopen(QEL_SSL_SYSTEM_CRYPTO, RTLD_NOW | RTLD_GLOBAL);
            dlopen(QEL_SSL_SYSTEM_SSL, RTLD_NOW | RTLD_GLOBAL);
            SSLLoadSharedLibraries((kFakeDir + "/nocrypto").c_str());
            std::_Exit(SSL_IsInitialized() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A library that lacks a bound name stops the start-up naming the name and the
// library it was looked up in.
TEST_F(SslBindDeathTest, MissingEntryPointStops) {
    struct Case {
        const char* dir;
        const char* message;
    };
    const Case cases[] = {
        {"nocrypto",
         "DLSYM: Failed to resolve [A-Za-z0-9_]+: .*/nocrypto/libcrypto.so.3: undefined "
         "symbol"},
        {"nossl",
         "DLSYM: Failed to resolve [A-Za-z0-9_]+: .*/nossl/libssl.so.3: undefined "
         "symbol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EXIT(SSLLoadSharedLibraries((kFakeDir + "/" + c.dir).c_str()),
                    testing::KilledBySignal(SIGABRT), c.message);
    }
}

TEST_F(SslBindDeathTest, LoadingTwiceLoadsOnce) {
    EXPECT_EXIT(
        {
            std::vector<std::thread> racers;
            for (int i = 0; i < 4; ++i) racers.emplace_back([] { SSL_InitDefault(); });
            for (std::thread& racer : racers) racer.join();
            void* first = reinterpret_cast<void*>(SslLib::SSL_new.Get());
            // A second call must not search again: this directory would stop it.
            SSLLoadSharedLibraries((kFakeDir + "/nossl").c_str());
            std::_Exit(reinterpret_cast<void*>(SslLib::SSL_new.Get()) == first ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SslBindDeathTest, FipsRequestsFail) {
    EXPECT_FALSE(SSL_IsFIPSMode());
    EXPECT_EXIT(
        {
            SSL_EnableFIPSMode();
            SSL_EnableFIPSMode();
            SSL_InitDefault();
        },
        testing::KilledBySignal(SIGABRT), "SSL Error: FIPS APIs are not available.");
    EXPECT_EXIT(
        {
            SSL_InitDefault();
            SSL_EnableFIPSMode();
        },
        testing::KilledBySignal(SIGABRT), "SSL Error: FIPS_mode_set is missing.");
}

TEST(SslBindTest, ProtocolListGivesDisableBits) {
    constexpr uint64_t kAll = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                              SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
    struct Case {
        const char* list;
        uint64_t enabled;
    };
    const Case cases[] = {
        {"tls1.2", SSL_OP_NO_TLSv1_2},
        {"TLS1.1, tls1.2", SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2},
        {",,tls1.0  ssl3,", SSL_OP_NO_TLSv1 | SSL_OP_NO_SSLv3},
        {"", 0},
        {"tls1.3 tls1.2x sslv3 tls", 0},
        {"ssl3,tls1.0,tls1.1,tls1.2",
         SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SSLProtocolDisableBits(c.list), kAll & ~c.enabled)
            << '"' << c.list << '"';
    }
}

TEST_F(SslBindDeathTest, DefaultSettings) {
    EXPECT_EXIT(
        {
            SSL_InitDefault();
            bool ok =
                std::string(SSL_GetCipherList()) ==
                    "ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES" &&
                std::string(SSL_GetProtocolList()) == "tls1.2" &&
                std::string(SSL_GetCurvesList()) == "prime256v1:secp384r1:secp521r1" &&
                SSL_GetProtocolOptions() ==
                    (SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                     SSL_OP_NO_TLSv1_3 | SSL_OP_CIPHER_SERVER_PREFERENCE |
                     SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET |
                     SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SslBindDeathTest, SettingsComeFromPreferences) {
    PreferenceHome home(
        "tls.protocols = \"TLS1.1, tls1.2\"\ntls.curves = \"prime256v1\"\n");
    EXPECT_EXIT(
        {
            SSL_InitDefault();
            uint64_t expected = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_3 |
                                SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                SSL_OP_NO_TICKET | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS;
            bool ok = std::string(SSL_GetProtocolList()) == "TLS1.1, tls1.2" &&
                      std::string(SSL_GetCurvesList()) == "prime256v1" &&
                      SSL_GetProtocolOptions() == expected;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The library would otherwise keep its own default list without a word.
TEST_F(SslBindDeathTest, RefusedCipherListStops) {
    PreferenceHome home("tls.ciphers = \"NOSUCHCIPHER\"\n");
    EXPECT_EXIT(
        SSL_InitDefault(), testing::KilledBySignal(SIGABRT),
        "SSL Error: the cipher list \"NOSUCHCIPHER\" is not accepted by the library.");
}
