/*
 * Reads and writes gzip files through zlib and registers both classes with the system factory. The
 * writer keeps a second descriptor to the same file, because finishing the gzip stream closes the
 * first one. To get complete data onto the disk, call Write as often as needed, then Flush, then
 * Sync.
 */
#include "quillet/main/config/GzippedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quillet/system/Exception.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::Service {

namespace {

// An open that fails with errno set is a system error; without one zlib ran
// out of memory.
[[noreturn]] void ThrowOpenFailure(const std::string& path, const char* text) {
    ThrowGzipException(errno != 0 ? Z_ERRNO : Z_MEM_ERROR, path, text);
}

// Must run before another call can change errno, since zlib reports just Z_ERRNO and leaves the
// cause there.
bool Interrupted(int code) { return code == Z_ERRNO && (errno == EINTR || errno == EAGAIN); }

int SyncDescriptor(int fd) {
    int rc;
    do {
        rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && (errno == EINVAL || errno == EROFS)) rc = 0;  // nothing to sync there
    return rc;
}

}  // namespace

GzippedFileReader::GzippedFileReader(const std::string& path) : _path(path) {
    // Cleared so that a stale value is not taken for the cause if the open fails.
    errno = 0;
    _file = gzopen(path.c_str(), "rb");
    if (!_file) ThrowOpenFailure(path, "Failed to open read file");
}

GzippedFileReader::~GzippedFileReader() { Close(); }

// Returns the number of bytes read, -1 at the end or after Close, and 0 for an interrupted read,
// which the caller may repeat.
int32_t GzippedFileReader::Read(char* buffer, int32_t length) {
    if (!_file) return -1;
    if (length <= 0) return 0;
    int n = gzread(_file, buffer, static_cast<unsigned>(length));
    if (n > 0) return n;
    int code = Z_OK;
    gzerror(_file, &code);
    // zlib ends a truncated stream like a complete one and only notes it.
    if (n == 0 && code != Z_BUF_ERROR) return -1;
    if (Interrupted(code)) {
        // zlib keeps an error until it is cleared, and the next read would fail at once.
        gzclearerr(_file);
        return 0;
    }
    ThrowGzipException(code, _path, "Failed to read file");
}

void GzippedFileReader::Close() {
    if (_file) {
        gzclose(_file);
        _file = nullptr;
    }
}

GzippedFileWriter::GzippedFileWriter(const std::string& path) : _path(path) {
    int fd;
    do {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) ThrowOpenFailure(path, "Failed to open write file");
    // Duplicated before zlib takes over fd, so the file can still be synced after gzclose.
    _syncFd = dup(fd);
    if (_syncFd < 0) {
        // close may change errno, and the exception is built from it.
        int error = errno;
        close(fd);
        errno = error;
        ThrowOpenFailure(path, "Failed to open write file");
    }
    errno = 0;
    // Level 1 favors speed over size. On success the stream owns fd; on failure both descriptors
    // are closed here, as no destructor runs after a throwing constructor.
    _file = gzdopen(fd, "wb1");
    if (!_file) {
        int error = errno;
        close(fd);
        close(_syncFd);
        _syncFd = -1;
        errno = error;
        ThrowOpenFailure(path, "Failed to open write file");
    }
}

// Errors from closing are dropped here, so a caller that needs to know calls Flush first.
GzippedFileWriter::~GzippedFileWriter() {
    if (_file) gzclose(_file);
    if (_syncFd >= 0) close(_syncFd);
}

void GzippedFileWriter::Write(const char* data, int32_t length) {
    if (length <= 0) return;
    if (!_file) throw InvalidStateException();
    while (length > 0) {
        int n = gzwrite(_file, data, static_cast<unsigned>(length));
        if (n <= 0) {
            int code = Z_OK;
            gzerror(_file, &code);
            if (Interrupted(code)) {
                gzclearerr(_file);
                continue;
            }
            ThrowGzipException(code, _path, "Failed to write file");
        }
        // gzwrite may take only part of the data, so the loop goes on with the rest.
        data += n;
        length -= n;
    }
}

// Ends the gzip stream for good: a later Write throws, and a second Flush does nothing.
void GzippedFileWriter::Flush() {
    if (!_file) return;
    gzFile file = _file;
    // Cleared before gzclose, which frees the stream even when it fails, so the destructor cannot
    // close it twice.
    _file = nullptr;
    errno = 0;
    int rc = gzclose(file);
    if (rc != Z_OK) ThrowGzipException(rc, _path, "Failed to close file");
}

void GzippedFileWriter::Sync() {
    if (_syncFd < 0) return;
    if (SyncDescriptor(_syncFd) != 0) throw SystemException(errno, "Failed to sync file " + _path);
}

void RegisterGzippedFileCreators() {
    System::SystemFactoryCreators& creators = System::GetSystemFactoryCreators();
    creators.gzippedFileReader = [](const std::string& path, Ref<Reader>& out) {
        out = new GzippedFileReader(path);
    };
    creators.gzippedFileWriter = [](const std::string& path, Ref<Writer>& out) {
        out = new GzippedFileWriter(path);
    };
}

}  // namespace Quillet::Service
