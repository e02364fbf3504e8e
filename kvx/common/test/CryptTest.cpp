// The host certificate, key and RSA helpers against keys and fingerprints
// made by the openssl command-line tool.
#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxConstants.h"
#include "kvx/common/KvxCrypt.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "lib/ssl/ssl.h"
#include "quillet/crypto/test/OpensslTool.h"
#include "quillet/system/StringUtil.h"

namespace {

using QelTest::Shell;
using Quillet::Ref;

// Makes two self-signed 2048-bit pairs once for the whole suite, as generating RSA keys is slow.
// The name "ozo" has to equal the file prefix used when none is configured, because Initialize is
// called without setting one; "other" supplies a key that does not match.
class KvxCryptTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SSL_InitDefault();
        dir = KvxTest::TempDir() + "/ssl";
        Shell("mkdir -p " + dir);
        for (const char* name : {"ozo", "other"})
            Shell(std::string(
                      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=") +
                  name + " -keyout " + dir + "/" + name + ".key -out " + dir + "/" +
                  name + ".crt");
    }
    static std::string dir;
};
std::string KvxCryptTest::dir;

TEST_F(KvxCryptTest, ThumbprintEqualsTheToolsFingerprint) {
    std::string line =
        Shell("openssl x509 -noout -fingerprint -sha1 -in " + dir + "/ozo.crt");
    std::string expected = QelTest::Value(line);
    Ref<KvxCert> cert(new KvxCert(dir + "/ozo.crt"));
    EXPECT_EQ(cert->GetSslThumbprintByName("sha1"), expected);
    // A SHA-1 digest has 20 bytes: 40 hex digits and 19 colons make 59 characters.
    EXPECT_EQ(expected.size(), 59u);

    // The directory has to be set before Initialize, which reads the certificate from there.
    KvxdCert_SetCertDirectory(dir);
    ASSERT_TRUE(KvxdCert::Initialize());
    std::string cached;
    // Without a digest name the SHA-1 thumbprint is returned; another digest has to be named, as
    // below.
    EXPECT_TRUE(KvxdCert_GetThumbprint(cached));
    EXPECT_EQ(cached, expected);
    std::string sha256 = QelTest::Value(
        Shell("openssl x509 -noout -fingerprint -sha256 -in " + dir + "/ozo.crt"));
    EXPECT_TRUE(KvxdCert_GetThumbprint(cached, "sha256"));
    EXPECT_EQ(cached, sha256);
}

// A 2048-bit key works on blocks of 256 bytes, and the padding takes at least 11 of them, so 245
// bytes is the longest plain text and 246 has to fail.
TEST_F(KvxCryptTest, RoundTripAndTheBlockLimit) {
    Ref<KvxEncrypterAsym> encrypter(new KvxEncrypterAsym(dir + "/ozo.crt"));
    Ref<KvxDecrypterAsym> decrypter(new KvxDecrypterAsym(dir + "/ozo.key"));
    for (size_t size : {size_t(0), size_t(1), size_t(100), size_t(245)}) {
        std::string plain(size, 'p');
        // The pattern starts with a zero byte and runs through values above 127, so handling the
        // data as C text would show up as a difference.
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7);
        std::string cipher;
        encrypter->Encrypt(plain, cipher);
        // Whatever the plain text's length, the cipher is one 256-byte block, and Base64 turns 256
        // bytes into 86 groups of 4 characters, which is 344.
        EXPECT_EQ(cipher.size(), 344u);
        std::vector<unsigned char> back;
        if (size == 0) {
            // An empty plain text decrypts to nothing, which reads as failure.
            EXPECT_THROW(decrypter->Decrypt(cipher, back, true), KvxCryptException);
            continue;
        }
        decrypter->Decrypt(cipher, back, true);
        EXPECT_EQ(std::string(back.begin(), back.end()), plain) << size;
    }
    std::string cipher;
    try {
        encrypter->Encrypt(std::string(246, 'x'), cipher);
        ADD_FAILURE() << "246 bytes encrypted";
    } catch (const KvxCryptException& e) {
        EXPECT_EQ(e.GetMessage(), "data buffer too large");
    }
}

// The block leaves in reversed byte order: the tool decrypts it once the
// bytes are turned around.
TEST_F(KvxCryptTest, TheToolDecryptsTheReversedBlock) {
    Ref<KvxEncrypterAsym> encrypter(new KvxEncrypterAsym(dir + "/ozo.crt"));
    std::string cipher;
    encrypter->Encrypt("hello host", cipher);
    std::vector<uint8_t> bytes;
    Quillet::Base64Decode(cipher, bytes);
    // The reversal applies to the raw cipher bytes, so Base64 has to be undone first.
    std::string block(bytes.rbegin(), bytes.rend());
    QelTest::WriteFile(dir + "/block.bin", block);
    EXPECT_EQ(Shell("openssl pkeyutl -decrypt -inkey " + dir + "/ozo.key -in " + dir +
                    "/block.bin"),
              "hello host");
}

// Four ways to fail: a block of the right size for another key, 100 bytes where the key needs 256,
// text that is not Base64, and Base64 text passed as raw bytes, whose 344 characters do not fit
// the block size either.
TEST_F(KvxCryptTest, DecryptFailures) {
    Ref<KvxEncrypterAsym> encrypter(new KvxEncrypterAsym(dir + "/ozo.crt"));
    Ref<KvxDecrypterAsym> wrong(new KvxDecrypterAsym(dir + "/other.key"));
    std::string cipher;
    encrypter->Encrypt("secret", cipher);
    struct Case {
        std::string text;
        bool base64;
        const char* message;  // a part of the error's text
    } cases[] = {
        {cipher, true, "(likely the wrong key)"},
        {Quillet::Base64Encode(std::vector<uint8_t>(100, 1)), true,
         "key and ciphertext size mismatch (likely the wrong key)"},
        {"not base64 !!", true, "not base64"},
        {cipher, false, "key and ciphertext size mismatch (likely the wrong key)"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> out;
        try {
            wrong->Decrypt(c.text, out, c.base64);
            ADD_FAILURE() << "decrypted " << c.text;
        } catch (const KvxCryptException& e) {
            EXPECT_NE(e.GetMessage().find(c.message), std::string::npos)
                << e.GetMessage();
        }
    }
}

// A missing file is handled differently by the two classes: the private key's constructor throws,
// while the certificate is constructed without a key and gives an empty thumbprint. Callers of
// KvxCert therefore have to ask HasKey.
TEST_F(KvxCryptTest, MissingFiles) {
    KvxTest::LogCapture log;
    EXPECT_THROW(Ref<KvxPrivateKey>(new KvxPrivateKey(dir + "/absent.key")),
                 KvxCryptException);
    EXPECT_TRUE(log.Contains("error in bio read for private key"));
    Ref<KvxCert> cert(new KvxCert(dir + "/absent.crt"));
    EXPECT_FALSE(cert->HasKey());
    EXPECT_EQ(cert->GetSslThumbprintByName("sha1"), "");
    // With this prefix Initialize looks for files named "absent" in the suite's directory; it
    // reports the failure by its result and a log line, not by an exception.
    KvxTest::SetConfig("kvxd/cert/prefix/ssl", "absent");
    KvxdCert_SetCertDirectory(dir);
    EXPECT_FALSE(KvxdCert::Initialize());
    EXPECT_TRUE(log.Contains(
        "[KvxdCert] Failed to get certificate digest: KvxPrivateKey init failed"));
    // The prefix is shared by the process; left in place, it would send later tests to the missing
    // files.
    KvxTest::SetConfig("kvxd/cert/prefix/ssl", "");
}

// The path is the directory, the prefix and then ".key" for true or ".crt" for false. An empty
// directory falls back to "ssl" below the configuration directory, and a removed prefix falls back
// to "ozo".
TEST(KvxdCertFiles, PathsFromPrefixAndDirectory) {
    KvxTest::SetConfig("kvxd/cert/prefix/ssl", "host1");
    KvxdCert_SetCertDirectory("/etc/tolvex/ssl");
    EXPECT_EQ(KvxdCert_GetFileName(false), "/etc/tolvex/ssl/host1.crt");
    KvxdCert_SetCertDirectory("");
    KvxConst::SetConfigDir("/etc/opt/tolvex/qel");
    EXPECT_EQ(KvxdCert_GetFileName(false), "/etc/opt/tolvex/qel/ssl/host1.crt");
    KvxTest::SetConfig("kvxd/cert/prefix/ssl", "");
    EXPECT_EQ(KvxdCert_GetFileName(true), "/etc/opt/tolvex/qel/ssl/ozo.key");
}

}  // namespace
