#pragma once
// Test helpers: a scratch directory, and the openssl command-line tool as the
// independent source of certificates, keys and their expected facts.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace QelTest {

namespace fs = std::filesystem;

// The command's standard output (standard error is discarded unless it
// fails); a failed command fails the test.
inline std::string Shell(const std::string& command) {
    std::string output;
    std::string errors =
        fs::temp_directory_path() / ("qel-run-" + std::to_string(getpid()));
    FILE* pipe = popen((command + " 2>" + errors).c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run: " << command;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = pclose(pipe);
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    unlink(errors.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n"
                                                               << output << text.str();
    return output;
}

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Removes what follows "name=" and the trailing line feed of openssl's output.
inline std::string Value(const std::string& line) {
    std::string text = line.substr(line.find('=') + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class ScratchDir {
  public:
    explicit ScratchDir(const std::string& prefix = "qel-test-") {
        std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
        _path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& Path() const { return _path; }
    std::string operator/(const std::string& name) const {
        return (_path / name).string();
    }

  private:
    fs::path _path;
};

// A CA and leaves signed by it, made by the openssl tool in a scratch
// directory. Every key is RSA (the TLS contexts load RSA and DSA keys).
class TestPki {
  public:
    TestPki() {
        WriteFile(_dir / "openssl.cnf",
                  "[req]\ndistinguished_name = dn\n[dn]\n"
                  "[ca]\nbasicConstraints = critical,CA:TRUE\n"
                  "keyUsage = critical,keyCertSign,cRLSign\n"
                  "subjectKeyIdentifier = hash\n"
                  "[self]\nsubjectAltName = DNS:localhost,IP:127.0.0.1\n"
                  "basicConstraints = CA:FALSE\n");
        Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (_dir / "ca.key") +
              " -out " + (_dir / "ca.pem") +
              " -subj /CN=QelTestCA -days 30 -extensions ca" + Config());
    }

    std::string Config() const { return " -config " + (_dir / "openssl.cnf"); }
    std::string operator/(const std::string& name) const { return _dir / name; }
    const ScratchDir& Dir() const { return _dir; }

    // name.key and name.pem, signed by the CA; extensions are extfile lines.
    void Leaf(const std::string& name, const std::string& subject,
              const std::string& extensions, int days = 30) {
        std::string ext = _dir / (name + ".ext");
        WriteFile(ext, extensions);
        Shell("openssl req -new -newkey rsa:2048 -nodes -keyout " +
              (_dir / (name + ".key")) + " -out " + (_dir / (name + ".csr")) +
              " -utf8 -subj '" + subject + "'" + Config());
        Shell("openssl x509 -req -in " + (_dir / (name + ".csr")) + " -CA " +
              (_dir / "ca.pem") + " -CAkey " + (_dir / "ca.key") +
              " -CAcreateserial -days " + std::to_string(days) + " -out " +
              (_dir / (name + ".pem")) +
              (extensions.empty() ? std::string() : " -extfile " + ext));
    }

    // name.key and a self-signed name.pem for localhost and 127.0.0.1.
    void SelfSigned(const std::string& name, const std::string& subject) {
        Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " +
              (_dir / (name + ".key")) + " -out " + (_dir / (name + ".pem")) +
              " -subj '" + subject + "' -days 30 -extensions self" + Config());
    }

    // The tool's SHA-1 or other fingerprint of a PEM certificate.
    std::string Fingerprint(const std::string& pem,
                            const std::string& digest = "sha1") const {
        return Value(
            Shell("openssl x509 -noout -fingerprint -" + digest + " -in " + pem));
    }

  private:
    ScratchDir _dir;
};

}  // namespace QelTest
