#pragma once
// An in-memory file with a path, for loaders that only open files by name.
// The path names the file's descriptor, so every open starts at offset 0.

#include <cstddef>
#include <cstdint>
#include <string>

class FuzzFile {
public:
    FuzzFile();
    FuzzFile(const FuzzFile&) = delete;
    FuzzFile& operator=(const FuzzFile&) = delete;

    // Replaces the content; the path of the file.
    const std::string& Set(const uint8_t* data, size_t size);
    const std::string& Path() const { return _path; }

private:
    int _fd;
    std::string _path;
};
