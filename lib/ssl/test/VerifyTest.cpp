// Peer-certificate checks through real handshakes over a memory pair, with
// certificates made by the openssl command-line tool, and thumbprints compared
// with the ones that tool prints.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ssl/ssl.h"
#include "lib/ssl/sslLib.h"

namespace fs = std::filesystem;

namespace {

// Runs a shell command line; its output, or a failed test when it fails.
std::string Run(const std::string& command) {
    // Redirecting stderr into the pipe puts the tool's own complaint into the failure message
    // below.
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run: " << command;
        return output;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    // pclose gives a wait status, not an exit code: a command killed by a signal must count as
    // failed too, hence both checks.
    int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n"
                                                               << output;
    return output;
}

void WriteFile(const fs::path& path, const std::string& text) {
    // The stream closes when the function returns, so the text is on disk before a command reads
    // it.
    std::ofstream out(path);
    out << text;
}

// The first name and the address stand in the subjectAltName of each leaf that has extensions; the
// other name stands in none, so it provokes the host name problem.
const char* const kHost = "host.example.test";
const char* const kOtherHost = "other.example.test";
const char* const kIp = "127.0.0.1";

// These three lines must equal the helper's wording to the letter, because the whole problem text
// is compared.
const char* const kHostLine =
    "Host name does not match the subject name(s) in certificate.";
const char* const kVersionLine = "Certificate with insecure version less than 3";
const char* const kUsageLine = "Invalid certificate usage. Non server auth key usage.";

// The certificates of every test, made once in a temporary directory: a CA and
// leaves that differ in one property each.
class Certificates {
  public:
    static const char* const kNames[];

    // Builds the files in order of dependence: configuration and extension files, then the CA,
    // then one signing request, then the leaves made from it.
    Certificates() {
        // A death test's child re-runs this set-up: it uses its parent's files.
        if (const char* inherited = getenv(kDirVariable)) {
            // owned_ stays false here, so the child's destructor leaves the directory for the
            // parent, which still needs it.
            dir_ = inherited;
            return;
        }
        // mkdtemp replaces the X characters in place, so the string holds the real directory name
        // afterwards.
        std::string pattern = (fs::temp_directory_path() / "qel-certs-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp";
            return;
        }
        dir_ = pattern;
        owned_ = true;
        // The dn section can stay empty because each request gets its name through -subj. The ca
        // and selfsigned sections are picked by -extensions in the two self-signing commands.
        WriteFile(dir_ / "openssl.cnf",
                  "[req]\ndistinguished_name = dn\n[dn]\n"
                  "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = "
                  "critical,keyCertSign,cRLSign\n"
                  "subjectKeyIdentifier = hash\n"
                  "[selfsigned]\nsubjectAltName = DNS:host.example.test,IP:127.0.0.1\n"
                  "extendedKeyUsage = serverAuth\n");
        // The leaves share these names, so that a case about key usage or expiry does not fail on
        // the host name as well.
        const std::string san = "subjectAltName = DNS:host.example.test,IP:127.0.0.1\n";
        WriteFile(dir_ / "server.ext", san + "extendedKeyUsage = serverAuth\n");
        WriteFile(dir_ / "noeku.ext", san);
        WriteFile(dir_ / "clientonly.ext", san + "extendedKeyUsage = clientAuth\n");
        WriteFile(dir_ / "expired.ext", san + "extendedKeyUsage = serverAuth\n");

        const std::string d = dir_.string();
        const std::string cnf = " -config " + d + "/openssl.cnf";
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        Run("openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -subj /CN=QelTestCA -days 30 -extensions ca" + cnf);
        // One key and one request serve every CA-signed leaf. That is why Key() takes no
        // certificate name.
        Run("openssl req -new" + key + " -keyout " + d + "/leaf.key -out " + d +
            "/leaf.csr -subj /CN=host.example.test" + cnf);
        // The name selects both the output and the extension file: "noeku" reads noeku.ext and
        // writes noeku.pem. Without extensions no file is passed, and the tests rely on the tool
        // then making a version 1 certificate.
        auto sign = [&](const std::string& name, const std::string& days,
                        bool extensions) {
            Run("openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.pem -CAkey " +
                d + "/ca.key -days " + days + " -out " + d + "/" + name + ".pem" +
                (extensions ? " -extfile " + d + "/" + name + ".ext" : std::string()));
        };
        sign("server", "30", true);
        sign("noeku", "30", true);
        sign("clientonly", "30", true);
        sign("v1", "30", false);
        // A negative number of days puts the end of validity one day in the past, so the
        // certificate has expired as soon as it is made.
        sign("expired", "-1", true);
        // Signed with the leaf key itself, so the server can show this certificate with the same
        // private key as the others.
        Run("openssl req -x509 -key " + d +
            "/leaf.key -subj /CN=host.example.test -days 30" +
            " -extensions selfsigned -out " + d + "/selfsigned.pem" + cnf);
        // Set last, once the files exist: a child that finds the variable skips the whole set-up
        // and relies on them.
        setenv(kDirVariable, d.c_str(), 1);
    }

    ~Certificates() {
        if (!owned_) return;
        // The variable must go together with the directory, or a later instance would adopt a path
        // that has been deleted.
        unsetenv(kDirVariable);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string Pem(const std::string& name) const {
        return (dir_ / (name + ".pem")).string();
    }
    std::string Key() const { return (dir_ / "leaf.key").string(); }
    std::string Ca() const { return Pem("ca"); }

    // What the command-line tool prints as the fingerprint, after the '='.
    std::string Fingerprint(const std::string& name, const std::string& digest) const {
        // The tool prints a label, an equals sign and colon-separated hex. A line ending in
        // "Fingerprint=AB:CD" and a newline becomes "AB:CD", the form that the thumbprint
        // functions are compared with.
        std::string out =
            Run("openssl x509 -noout -fingerprint -" + digest + " -in " + Pem(name));
        size_t eq = out.find('=');
        if (eq == std::string::npos) return "";
        std::string value = out.substr(eq + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.pop_back();
        return value;
    }

  private:
    static constexpr const char* kDirVariable = "QEL_SSL_TEST_CERTIFICATES";
    fs::path dir_;
    bool owned_ = false;
};

const char* const Certificates::kNames[] = {"server", "noeku",   "clientonly",
                                            "v1",     "expired", "selfsigned"};

// Null when the file cannot be opened or parsed; otherwise the caller releases the result with
// X509_free.
X509* ReadCertificate(const std::string& path) {
    BIO* bio = SslLib::BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) return nullptr;
    X509* cert = SslLib::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // The parsed certificate is an object of its own, so the BIO can go before it is returned.
    SslLib::BIO_free(bio);
    return cert;
}

// Works like ReadCertificate, for a private key without a passphrase; the caller releases the
// result with EVP_PKEY_free.
EVP_PKEY* ReadKey(const std::string& path) {
    BIO* bio = SslLib::BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) return nullptr;
    EVP_PKEY* key = SslLib::PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    SslLib::BIO_free(bio);
    return key;
}

// Rebuilds the text that SSLVerifyAddProblem accumulates: the heading once, then each problem
// after a blank line and a star. No problems means an empty text, without the heading.
std::string Report(const std::vector<std::string>& problems) {
    if (problems.empty()) return "";
    std::string text = "The remote host certificate has these problems:";
    for (const std::string& problem : problems) text += "\n\n* " + problem;
    return text;
}

std::string LibraryText(int verifyError) {
    return SslLib::X509_verify_cert_error_string(verifyError);
}

// The slot under which Handshake attaches the parameters to the client connection and
// VerifyCallback finds them again. It is -1 until the suite's set-up registers it.
int g_paramIndex = -1;

// The TLS layer's certificate callback, reduced to its use of the helper.
int VerifyCallback(int, X509_STORE_CTX* storeCtx) {
    // The callback gets no user argument, so it goes from the store context to its connection, and
    // from there to the parameters. The library's own verdict, the first argument, is ignored:
    // returning 1 lets the handshake continue even after a chain error, which is how pinned and
    // report-only cases complete.
    auto* ssl = static_cast<SSL*>(SslLib::X509_STORE_CTX_get_ex_data(
        storeCtx, SslLib::SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* param =
        static_cast<SSLVerifyParam*>(SslLib::SSL_get_ex_data(ssl, g_paramIndex));
    return SSL_VerifyCbHelper(storeCtx, param) ? 1 : 0;
}

class SslVerifyTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Loading comes first, because any SslLib entry called before it stops the process, and
        // both the index registration and the tests use such entries.
        SSL_InitDefault();
        g_paramIndex =
            SslLib::SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        certs_ = new Certificates();
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    // Refused handshakes leave entries in the thread's error queue; clearing it lets the next test
    // start with an empty one.
    void TearDown() override { SslLib::ERR_clear_error(); }

    // A full handshake between a client that checks with param and a server that
    // shows the named certificate; true when it completed.
    static bool Handshake(const std::string& serverCert, bool trustCa,
                          SSLVerifyParam* param) {
        SSL_CTX* serverCtx = SslLib::SSL_CTX_new(SslLib::TLS_method());
        SSL_CTX* clientCtx = SslLib::SSL_CTX_new(SslLib::TLS_method());
        // Both ends use the configured protocol options and cipher list, so the handshake runs
        // under the settings that SSL_InitDefault established.
        for (SSL_CTX* ctx : {serverCtx, clientCtx}) {
            SslLib::SSL_CTX_set_options(ctx, SSL_GetProtocolOptions());
            EXPECT_EQ(SslLib::SSL_CTX_set_cipher_list(ctx, SSL_GetCipherList()), 1);
        }
        X509* cert = ReadCertificate(certs_->Pem(serverCert));
        EVP_PKEY* key = ReadKey(certs_->Key());
        EXPECT_NE(cert, nullptr);
        EXPECT_NE(key, nullptr);
        // The first call only reports the encoded length. The second writes the bytes and advances
        // p past them, which is why p is separate and der.data() still points at the start for the
        // next call.
        std::vector<unsigned char> der(SslLib::i2d_X509(cert, nullptr));
        unsigned char* p = der.data();
        SslLib::i2d_X509(cert, &p);
        EXPECT_EQ(SslLib::SSL_CTX_use_certificate_ASN1(
                      serverCtx, static_cast<int>(der.size()), der.data()),
                  1);
        EXPECT_EQ(SslLib::SSL_CTX_use_PrivateKey(serverCtx, key), 1);
        // Without this the client's trust store stays empty, and a CA-signed leaf fails with an
        // unknown issuer.
        if (trustCa) {
            EXPECT_EQ(SslLib::SSL_CTX_load_verify_locations(
                          clientCtx, certs_->Ca().c_str(), nullptr),
                      1);
        }

        SSL* server = SslLib::SSL_new(serverCtx);
        SSL* client = SslLib::SSL_new(clientCtx);
        BIO* clientEnd = nullptr;
        BIO* serverEnd = nullptr;
        // A size of 0 selects the library's default buffer. What one end writes the other can
        // read, so no socket or second thread is needed.
        SslLib::BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
        // Passing the same BIO for reading and writing hands over one reference, so SSL_free
        // releases it and there is no BIO_free below.
        SslLib::SSL_set_bio(client, clientEnd, clientEnd);
        SslLib::SSL_set_bio(server, serverEnd, serverEnd);
        // Only the pointer is stored. The parameters stay the caller's, must outlive the
        // handshake, and hold the verdict after the connection is freed.
        SslLib::SSL_set_ex_data(client, g_paramIndex, param);
        SslLib::SSL_set_verify(client, SSL_VERIFY_PEER, VerifyCallback);

        bool done = false;
        // Each side runs until it needs bytes from the other. With TLS 1.2, round one carries the
        // hello and the server's reply, round two the key exchange and the server's completion,
        // and in round three the client completes while the server returns 1 again. Success needs
        // both in the same round; the limit of 50 keeps a stalled exchange from looping forever.
        for (int round = 0; round < 50 && !done; ++round) {
            int c = SslLib::SSL_connect(client);
            int s = SslLib::SSL_accept(server);
            done = c == 1 && s == 1;
            // A side that has finished, or that waits for the peer, may go on. Another error, such
            // as the client refusing the certificate, ends the loop with done still false.
            auto pending = [](SSL* ssl, int rc) {
                if (rc == 1) return true;
                int error = SslLib::SSL_get_error(ssl, rc);
                return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
            };
            if (!done && (!pending(client, c) || !pending(server, s))) break;
        }

        SslLib::SSL_free(client);
        SslLib::SSL_free(server);
        SslLib::SSL_CTX_free(clientCtx);
        SslLib::SSL_CTX_free(serverCtx);
        // The context holds its own reference to the key and received the certificate as encoded
        // bytes, so both objects are still ours to release.
        SslLib::X509_free(cert);
        SslLib::EVP_PKEY_free(key);
        return done;
    }

    static Certificates* certs_;
};

Certificates* SslVerifyTest::certs_ = nullptr;

// Which expected thumbprint a case sets. The lower-case and dashed forms alter only the spelling
// of the right SHA-256 value: the first must still match, the second must not.
enum class Pin { None, Sha1, Sha256, Sha256Lower, Sha256Dashes, OtherCertificate };

std::string PinText(const Certificates& certs, const std::string& cert, Pin pin) {
    switch (pin) {
        case Pin::None:
            return "";
        case Pin::Sha1:
            return certs.Fingerprint(cert, "sha1");
        case Pin::Sha256:
            return certs.Fingerprint(cert, "sha256");
        case Pin::Sha256Lower: {
            std::string text = certs.Fingerprint(cert, "sha256");
            for (char& ch : text)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            return text;
        }
        case Pin::Sha256Dashes: {
            std::string text = certs.Fingerprint(cert, "sha256");
            // The length stays 95, so SHA-256 is still the digest chosen and the mismatch comes
            // from the separators alone.
            for (char& ch : text) ch = ch == ':' ? '-' : ch;
            return text;
        }
        case Pin::OtherCertificate:
            // A well-formed thumbprint of the wrong certificate: "server" gets that of "noeku",
            // and others get that of "server", so a case is never given its own.
            return certs.Fingerprint(cert == "server" ? "noeku" : "server", "sha1");
    }
    return "";
}

}  // namespace

// Certificates x modes x expected host and thumbprint: the handshake's outcome
// and the record the TLS layer reads afterwards.
TEST_F(SslVerifyTest, HandshakeVerdicts) {
    constexpr uint32_t kFull = SSL_VERIFY_MODE_FULL;
    constexpr uint32_t kReport = SSL_VERIFY_MODE_REPORT;
    constexpr uint32_t kPinned = SSL_VERIFY_MODE_THUMBPRINT;
    constexpr uint32_t kRefused = SSL_VERIFY_RESULT_REFUSED;
    constexpr uint32_t kReported = SSL_VERIFY_RESULT_REPORTED;
    constexpr uint32_t kByThumbprint = SSL_VERIFY_RESULT_THUMBPRINT;
    constexpr uint32_t kVerified = SSL_VERIFY_RESULT_VERIFIED;
    // trusted is the verdict on the chain alone, apart from the outcome. A wrong host is refused
    // although trusted is true, while a pinned certificate from an unknown CA completes with
    // trusted false and no problems recorded. The problems stand in the order of the text: the
    // host name line comes before the expiry line.
    struct Case {
        const char* name;
        const char* cert;
        bool trustCa;
        uint32_t mode;
        const char* host;
        Pin pin;
        bool completes;
        uint32_t result;
        bool trusted;
        uint64_t bits;
        std::vector<std::string> problems;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"host name in SAN", "server", true, kFull, kHost, Pin::None, true, kVerified, true, 0, {}},
        {"IP address in SAN", "server", true, kFull, kIp, Pin::None, true, kVerified, true, 0, {}},
        {"wrong host", "server", true, kFull, kOtherHost, Pin::None, false, kRefused, true,
         SSL_PROBLEM_HOST_NAME, {kHostLine}},
        {"wrong host reported", "server", true, kReport, kOtherHost, Pin::None, true, kReported, true,
         SSL_PROBLEM_HOST_NAME, {kHostLine}},
        {"no host, no pin", "server", true, kFull, "", Pin::None, false, kRefused, true, 0, {}},
        {"no host, no pin, thumbprint mode", "server", true, kPinned, "", Pin::None, false, kRefused,
         true, 0, {}},
        {"unknown CA", "server", false, kFull, kHost, Pin::None, false, kRefused, false,
         SSL_PROBLEM_UNKNOWN_ISSUER, {LibraryText(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)}},
        {"unknown CA, pinned", "server", false, kFull, kHost, Pin::Sha256, true, kByThumbprint, false,
         0, {}},
        {"unknown CA, wrong host, pinned", "server", false, kPinned, kOtherHost, Pin::Sha1, true,
         kByThumbprint, false, 0, {}},
        {"pin in lower case", "server", true, kPinned, kHost, Pin::Sha256Lower, true, kByThumbprint,
         true, 0, {}},
        {"pin with other separators", "server", true, kPinned, kHost, Pin::Sha256Dashes, false,
         kRefused, true, 0, {}},
        {"pin of another certificate", "server", true, kPinned, kHost, Pin::OtherCertificate, false,
         kRefused, true, 0, {}},
        {"no extended key usage", "noeku", true, kFull, kHost, Pin::None, true, kVerified, true, 0, {}},
        {"client auth only", "clientonly", true, kFull, kHost, Pin::None, false, kRefused, false,
         SSL_PROBLEM_KEY_USAGE | SSL_PROBLEM_INVALID,
         {kUsageLine, LibraryText(X509_V_ERR_INVALID_PURPOSE)}},
        {"client auth only reported", "clientonly", true, kReport, kHost, Pin::None, true, kReported,
         false, SSL_PROBLEM_INVALID, {LibraryText(X509_V_ERR_INVALID_PURPOSE)}},
        {"client auth only, pinned", "clientonly", true, kPinned, kHost, Pin::Sha1, true,
         kByThumbprint, false, 0, {}},
        {"version 1", "v1", true, kFull, kHost, Pin::None, false, kRefused, false,
         SSL_PROBLEM_VERSION, {kVersionLine}},
        {"version 1, pinned", "v1", true, kFull, kHost, Pin::Sha1, true, kByThumbprint, false, 0, {}},
        {"self-signed", "selfsigned", true, kFull, kHost, Pin::None, false, kRefused, false,
         SSL_PROBLEM_SELF_SIGNED, {LibraryText(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)}},
        {"self-signed, pinned", "selfsigned", true, kPinned, kHost, Pin::Sha256, true, kByThumbprint,
         false, 0, {}},
        {"expired", "expired", true, kFull, kHost, Pin::None, false, kRefused, false,
         SSL_PROBLEM_VALIDITY, {LibraryText(X509_V_ERR_CERT_HAS_EXPIRED)}},
        {"expired reported, wrong host", "expired", true, kReport, kOtherHost, Pin::None, true,
         kReported, false, SSL_PROBLEM_VALIDITY | SSL_PROBLEM_HOST_NAME,
         {kHostLine, LibraryText(X509_V_ERR_CERT_HAS_EXPIRED)}},
    };
    // clang-format on

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed for each case, so that no result, bit or text of the previous handshake carries
        // over.
        SSLVerifyParam param{};
        snprintf(param.hostName, sizeof param.hostName, "%s", c.host);
        std::string pin = PinText(*certs_, c.cert, c.pin);
        snprintf(param.thumbprint, sizeof param.thumbprint, "%s", pin.c_str());
        param.mode = c.mode;

        EXPECT_EQ(Handshake(c.cert, c.trustCa, &param), c.completes);
        EXPECT_EQ(param.result, c.result);
        EXPECT_EQ(param.trustedChain, c.trusted);
        EXPECT_EQ(param.problemBits, c.bits);
        EXPECT_EQ(std::string(param.problemText), Report(c.problems));
        // The flag is expected for the self-signed leaf whether it was refused or accepted by its
        // thumbprint.
        EXPECT_EQ(param.selfSigned, std::string(c.cert) == "selfsigned");

        // 32 bytes make 64 hex digits and 31 colons, 95 characters. A case without a pin, or with
        // a SHA-1 pin of 59, expects the SHA-1 digest instead.
        bool sha256 = pin.size() == 95;
        EXPECT_EQ(param.digestKind, sha256 ? SSL_DIGEST_SHA256 : SSL_DIGEST_SHA1);
        // The peer's thumbprint is expected after refusals too, so the caller can show what the
        // server presented.
        EXPECT_EQ(std::string(param.peerThumbprint),
                  certs_->Fingerprint(c.cert, sha256 ? "sha256" : "sha1"));
    }
}

// Every digest of every certificate, against the command-line tool's output.
TEST_F(SslVerifyTest, ThumbprintsEqualTheToolsFingerprints) {
    const char* const digests[] = {"sha1", "sha224", "sha256", "sha384", "sha512"};
    for (const char* name : Certificates::kNames) {
        X509* cert = ReadCertificate(certs_->Pem(name));
        ASSERT_NE(cert, nullptr) << name;
        for (const char* digest : digests) {
            SCOPED_TRACE(std::string(name) + " " + digest);
            char buffer[SSL_THUMBPRINT_SIZE];
            // Filling the buffer with a visible character gives the zero check below something to
            // detect: bytes that the function left untouched would still be 'x'.
            memset(buffer, 'x', sizeof buffer);
            ASSERT_TRUE(
                SSL_GetCertificateThumbprint(cert, digest, buffer, sizeof buffer));
            std::string expected = certs_->Fingerprint(name, digest);
            EXPECT_EQ(std::string(buffer), expected);
            // The rest of the buffer must be cleared up to its end, not just terminated.
            for (size_t i = expected.size(); i < sizeof buffer; ++i)
                ASSERT_EQ(buffer[i], '\0') << i;
        }
        SslLib::X509_free(cert);
    }
}

TEST_F(SslVerifyTest, UnknownDigestGivesNoThumbprint) {
    X509* cert = ReadCertificate(certs_->Pem("server"));
    ASSERT_NE(cert, nullptr);
    char buffer[SSL_THUMBPRINT_SIZE];
    // Starting from 'x' proves that the failing call itself writes the empty string.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(
        SSL_GetCertificateThumbprint(cert, "nosuchdigest", buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], '\0');
    SslLib::X509_free(cert);
}

TEST_F(SslVerifyTest, ThumbprintBufferTooSmallStops) {
    X509* cert = ReadCertificate(certs_->Pem("server"));
    ASSERT_NE(cert, nullptr);
    char buffer[59];  // SHA-1 needs 60 with its terminator
    // 20 bytes give 40 hex digits and 19 colons, so 59 bytes hold the text but not its terminator.
    // The abort happens in a child process, and the certificate here still has to be released.
    EXPECT_EXIT(SSL_GetCertificateThumbprint(cert, "sha1", buffer, sizeof buffer),
                testing::KilledBySignal(SIGABRT), "VERIFY lib/ssl/ssl:[0-9]+");
    SslLib::X509_free(cert);
}

// The digest follows the length of the expected thumbprint.
TEST_F(SslVerifyTest, MatchingThumbprintDigestFollowsExpectedLength) {
    X509* cert = ReadCertificate(certs_->Pem("server"));
    ASSERT_NE(cert, nullptr);
    // A digest of n bytes prints as 3n - 1 characters: 28 bytes give 83, 48 give 143 and 64 give
    // 191. Lengths that fit no other digest fall back to SHA-1, as 0 and 94 show; 94 is one short
    // of SHA-256.
    struct Case {
        size_t expectedLength;
        uint32_t kind;
        const char* digest;
    };
    const Case cases[] = {
        {0, SSL_DIGEST_SHA1, "sha1"},       {59, SSL_DIGEST_SHA1, "sha1"},
        {83, SSL_DIGEST_SHA224, "sha224"},  {94, SSL_DIGEST_SHA1, "sha1"},
        {95, SSL_DIGEST_SHA256, "sha256"},  {143, SSL_DIGEST_SHA384, "sha384"},
        {191, SSL_DIGEST_SHA512, "sha512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedLength);
        // The content matches no certificate on purpose: the length alone selects the digest, and
        // the buffer receives the certificate's real thumbprint, not the expected one.
        std::string expected(c.expectedLength, 'A');
        char buffer[SSL_THUMBPRINT_SIZE];
        EXPECT_EQ(
            SSLComputeMatchingThumbprint(cert, expected.c_str(), buffer, sizeof buffer),
            c.kind);
        EXPECT_EQ(std::string(buffer), certs_->Fingerprint("server", c.digest));
    }
    SslLib::X509_free(cert);
}

TEST_F(SslVerifyTest, ExtendedKeyUsage) {
    struct Case {
        const char* cert;
        bool server;
        bool client;
    };
    // A certificate without the extension, like "noeku" and "v1", counts as allowed for both
    // purposes. Once the extension is present, only the purposes it lists count.
    const Case cases[] = {
        {"server", true, false},
        {"noeku", true, true},
        {"clientonly", false, true},
        {"v1", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        X509* cert = ReadCertificate(certs_->Pem(c.cert));
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(SSLCertHasExtendedKeyUsage(cert, NID_server_auth), c.server);
        EXPECT_EQ(SSLCertHasExtendedKeyUsage(cert, NID_client_auth), c.client);
        SslLib::X509_free(cert);
    }
}

TEST(SslVerifyReportTest, ProblemsBeyondCapacityKeepTheirBits) {
    SSLVerifyParam param{};
    // The first problem brings the heading with it; the second must be appended without repeating
    // it.
    SSLVerifyAddProblem(&param, "first", 0x1);
    SSLVerifyAddProblem(&param, "second", 0x2);
    EXPECT_STREQ(
        param.problemText,
        "The remote host certificate has these problems:\n\n* first\n\n* second");

    // Each addition needs 204 characters: two newlines, a star, a space and the text. Six of them
    // overrun the field, so the later ones test truncation.
    const std::string longText(200, 'p');
    uint64_t bits = 0x3;
    for (int i = 0; i < 6; ++i) {
        // Bits 10 to 15 are distinct from the two set above, so a lost one would show. The
        // expected total is 0xFC03.
        SSLVerifyAddProblem(&param, longText.c_str(), 1ULL << (10 + i));
        bits |= 1ULL << (10 + i);
        ASSERT_LE(strlen(param.problemText), sizeof param.problemText - 1);
    }
    EXPECT_EQ(param.problemBits, bits);
    // The text is cut to fill the field exactly, leaving room for the terminator, rather than
    // dropping a problem that does not fit whole.
    EXPECT_EQ(strlen(param.problemText), sizeof param.problemText - 1);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // heading survived the overflow.
    EXPECT_EQ(std::string(param.problemText)
                  .rfind("The remote host certificate has these problems:", 0),
              0u);
}

TEST(SslVerifyReportTest, VerificationErrorClasses) {
    struct Case {
        int error;
        uint64_t bits;
    };
    // Similar errors can fall into different classes: a self-signed leaf is SELF_SIGNED, but a
    // self-signed certificate further up the chain is UNKNOWN_ISSUER. An expired revocation list
    // counts as VALIDITY, like the certificate's own dates. Codes without a class, including the
    // invalid -1, give OTHER rather than 0, so that an error is not taken for success.
    const Case cases[] = {
        {X509_V_OK, 0},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, SSL_PROBLEM_SELF_SIGNED},
        {X509_V_ERR_CERT_NOT_YET_VALID, SSL_PROBLEM_VALIDITY},
        {X509_V_ERR_CRL_HAS_EXPIRED, SSL_PROBLEM_VALIDITY},
        {X509_V_ERR_CERT_REVOKED, SSL_PROBLEM_REVOKED},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, SSL_PROBLEM_SIGNATURE},
        {X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, SSL_PROBLEM_SIGNATURE},
        {X509_V_ERR_INVALID_CA, SSL_PROBLEM_INVALID},
        {X509_V_ERR_INVALID_PURPOSE, SSL_PROBLEM_INVALID},
        {X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED, SSL_PROBLEM_INVALID},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, SSL_PROBLEM_UNKNOWN_ISSUER},
        {X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, SSL_PROBLEM_CRL_UNAVAILABLE},
        {X509_V_ERR_PATH_LENGTH_EXCEEDED, SSL_PROBLEM_PATH_LENGTH},
        {X509_V_ERR_CERT_REJECTED, SSL_PROBLEM_UNTRUSTED},
        {X509_V_ERR_OUT_OF_MEM, SSL_PROBLEM_INTERNAL},
        {X509_V_ERR_APPLICATION_VERIFICATION, SSL_PROBLEM_INTERNAL},
        {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, SSL_PROBLEM_CRITICAL_EXTENSION},
        {X509_V_ERR_UNSPECIFIED, SSL_PROBLEM_OTHER},
        {X509_V_ERR_HOSTNAME_MISMATCH, SSL_PROBLEM_OTHER},
        {-1, SSL_PROBLEM_OTHER},
    };
    for (const Case& c : cases) EXPECT_EQ(SSLVerifyErrorBits(c.error), c.bits) << c.error;
}
