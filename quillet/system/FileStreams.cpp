#include "quillet/system/FileStreams.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"

namespace Quillet::System {

FileReaderPosix::~FileReaderPosix() {
    if (_descriptor != -1) ::close(_descriptor);
}

void FileReaderPosix::Open(const std::string& path) {
    Close();
    _path = path;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) ThrowFileIOException(_path, errno);
    _descriptor = fd;
}

int32_t FileReaderPosix::Read(char* buffer, int32_t length) {
    ssize_t n = ::read(_descriptor, buffer, length > 0 ? static_cast<size_t>(length) : 0);
    if (n == 0) return -1;
    if (n > 0) return static_cast<int32_t>(n);
    if (errno == EINTR) return 0;
    ThrowFileIOException(_path, errno);
}

void FileReaderPosix::Close() {
    if (_descriptor != -1) ::close(_descriptor);
    _descriptor = -1;
}

FileWriterPosix::FileWriterPosix(const std::string& path, const std::string& mode,
                                 bool append) {
    mode_t permissions = 0644;
    if (!mode.empty()) {
        uint64_t parsed = 0;
        for (char c : mode) {
            if (c < '0' || c > '7') {
                throw InvalidArgumentException(FormatString(
                    "Failed to parse log file mode '%1' (must contain only octal digits)",
                    mode));
            }
            // Bits above the permission bits mean nothing to open.
            parsed = ((parsed << 3) | static_cast<uint64_t>(c - '0')) & 07777;
        }
        permissions = static_cast<mode_t>(parsed);
    }
    _path = path;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd;
    do {
        fd = ::open(path.c_str(), flags, permissions);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) ThrowFileIOException(_path, errno);
    _descriptor = fd;
}

FileWriterPosix::~FileWriterPosix() {
    if (_descriptor != -1) ::close(_descriptor);
}

void FileWriterPosix::Write(const char* data, int32_t length) {
    int32_t done = 0;
    while (done < length) {
        ssize_t n = ::write(_descriptor, data + done, static_cast<size_t>(length - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowFileIOException(_path, errno);
        }
        done += static_cast<int32_t>(n);
    }
}

void FileWriterPosix::Close() {
    if (_descriptor != -1) ::close(_descriptor);
    _descriptor = -1;
}

void FileWriterPosix::Flush() {
    if (_descriptor == -1) return;
    int result;
    do {
        result = ::fsync(_descriptor);
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno != EINVAL && errno != EROFS)
        ThrowFileIOException(_path, errno);
}

}  // namespace Quillet::System
