#pragma once
// A directory of the stand-in configuration store for one test: made in the
// constructor, handed to the client library through VELLUMKIT_DIR, removed
// at the end.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace QelTest {

class StoreDir {
  public:
    // Without forTheStore, just a directory of the test.
    explicit StoreDir(bool forTheStore = true) {
        char pattern[] = "/tmp/qelStoreXXXXXX";
        _path = ::mkdtemp(pattern);
        if (forTheStore) ::setenv("VELLUMKIT_DIR", _path.c_str(), 1);
    }
    ~StoreDir() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    const std::string& Path() const { return _path; }
    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(_path + "/" + name, std::ios::binary | std::ios::trunc) << content;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(_path + "/" + name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void Clear() const {
        for (const auto& entry : std::filesystem::directory_iterator(_path))
            std::filesystem::remove_all(entry.path());
    }

  private:
    std::string _path;
};

}  // namespace QelTest
