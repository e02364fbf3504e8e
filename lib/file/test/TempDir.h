#pragma once
// Temporary directories of tests, removed with everything in them by the
// process that made them, also when the test fails.
//
// A TempDir owns its directory. Code that runs in a child which ends with
// _exit, where no destructor runs, makes its directories with MakeTempDir
// under one directory of the test process instead: made before main runs (so
// before any death test forks a child) and removed after the last test, as
// the test environment is torn down (the App's exit handler ends a process
// before static destructors run); a death test child that re-executes the
// binary finds it through the environment.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace QelTest {

namespace TempDirDetail {

// Removes path and everything below it, also where a test took away the
// owner's permissions.
inline void RemoveTree(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (path.empty() || !fs::exists(fs::symlink_status(path, ec))) return;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path, ec);
}

class Root {
  public:
    static constexpr const char* kEnvironment = "QEL_TEST_TEMP_ROOT";

    Root() {
        const char* inherited = ::getenv(kEnvironment);
        struct stat st;
        if (inherited != nullptr && *inherited == '/' && ::stat(inherited, &st) == 0 &&
            S_ISDIR(st.st_mode)) {
            _path = inherited;
            return;
        }
        char pattern[] = "/tmp/qelTestXXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        _path = pattern;
        _owner = ::getpid();
        // Others may pass through to a directory a test hands to another user.
        ::chmod(_path.c_str(), 0711);
        ::setenv(kEnvironment, _path.c_str(), 1);
    }
    ~Root() { Remove(); }
    void Remove() {
        if (_owner == ::getpid()) RemoveTree(_path);
    }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    const std::string& path() const { return _path; }

  private:
    std::string _path;
    pid_t _owner = 0;
};

inline Root& TheRoot() {
    static Root root;
    return root;
}

class RootRemover final : public ::testing::Environment {
  public:
    void TearDown() override { TheRoot().Remove(); }
};

// Made at start-up, before any test forks.
inline ::testing::Environment* const g_rootRemover =
    (TheRoot(), ::testing::AddGlobalTestEnvironment(new RootRemover));

}  // namespace TempDirDetail

// A new directory named after prefix, removed when the test process exits.
// For code that runs in a child which ends without unwinding; elsewhere a
// TempDir is the owner.
inline std::string MakeTempDir(const std::string& prefix = "dir") {
    const std::string& root = TempDirDetail::TheRoot().path();
    std::string pattern = (root.empty() ? std::string("/tmp") : root) + "/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return "";
    return pattern;
}

// A directory of the test's own in /tmp, removed with everything in it at
// the end of its scope by the process that made it.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "qel-test-") : _owner(::getpid()) {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) _path = pattern;
    }
    ~TempDir() {
        if (_owner == ::getpid()) TempDirDetail::RemoveTree(_path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string Path(const std::string& name) const { return _path + "/" + name; }

  private:
    std::string _path;
    pid_t _owner;
};

}  // namespace QelTest

namespace QelFileTest {

using QelTest::TempDir;

inline void WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace QelFileTest
