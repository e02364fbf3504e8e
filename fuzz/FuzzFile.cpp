/*
 * Keeps one memory-backed file whose path stays the same while each Set replaces its bytes.
 */
#include "fuzz/FuzzFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

FuzzFile::FuzzFile() {
    _fd = memfd_create("fuzz-input", 0);
    if (_fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    _path = "/proc/self/fd/" + std::to_string(_fd);
}

const std::string& FuzzFile::Set(const uint8_t* data, size_t size) {
    // Truncating first drops the tail of a longer earlier input: 5 bytes written over 9 would
    // leave 4 old ones.
    if (ftruncate(_fd, 0) != 0 || pwrite(_fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::perror("memfd write");
        std::abort();
    }
    return _path;
}
