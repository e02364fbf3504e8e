// Krellum: prints one of the agent's compressed data files (a 4-byte
// little-endian text length, then a zlib stream) and, on request, lists the
// set bits of the compatibility masks in it. Everything goes to standard output.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "tools/reader/CompatMask.h"
#include "tools/reader/Krellum.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;

__attribute__((format(printf, 1, 2))) void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

class FileCloser {
  public:
    explicit FileCloser(int fd) : _fd(fd) {}
    ~FileCloser() { ::close(_fd); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

  private:
    int _fd;
};

ssize_t ReadRetrying(int fd, void* into, std::size_t count) {
    ssize_t got;
    do {
        got = ::read(fd, into, count);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Reads until `capacity` bytes are in or the file ends; -1 on a read error.
int64_t ReadAll(int fd, unsigned char* into, std::size_t capacity) {
    std::size_t have = 0;
    while (have < capacity) {
        ssize_t got = ReadRetrying(fd, into + have, capacity - have);
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    return static_cast<int64_t>(have);
}

int Run(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "Krellum";
    bool expand = false;
    const char* path = nullptr;
    if (argc == 2) {
        path = argv[1];
    } else if (argc == 3 && (std::strcmp(argv[1], "--expand-compatlist") == 0 ||
                             std::strcmp(argv[1], "-e") == 0)) {
        expand = true;
        path = argv[2];
    } else {
        Say("Usage: %s [--expand-compatlist] FILE", program);
        return kExitError;
    }

    // Read-write, as the tool has always opened it: a file the user may not
    // change is refused even though nothing is written.
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        Say("Cannot open file: %s", path);
        return kExitError;
    }
    FileCloser closer(fd);

    struct stat status;
    int rc = ::fstat(fd, &status);
    if (rc != 0) {
        Say("Fstat failed: %d", rc);
        return kExitError;
    }
    const int64_t fileSize = status.st_size;
    if (fileSize == 0) {
        Say("Empty file: %s", path);
        return kExitOk;
    }

    unsigned char head[4] = {0, 0, 0, 0};
    if (ReadRetrying(fd, head, sizeof head) <= 0) {
        Say("Failed to read first integer");
        return kExitError;
    }
    // A short read leaves the missing high-order bytes zero.
    const int32_t textLength = static_cast<int32_t>(
        static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
        static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24);
    Say("%" PRId32, textLength);

    // 64-bit throughout: files of 2 GiB and more, and 1024 times a size of
    // 4 MiB and more, do not fit 32 bits.
    const int64_t dataLength = fileSize - 3;
    if (dataLength <= 0) {
        Say("Invald data length: %" PRId32, textLength);
        return kExitError;
    }
    // Once the first test passes, dataLength <= INT32_MAX, so the product is small.
    if (textLength < dataLength || textLength > 1024 * dataLength) {
        Say("Invalid file size in first integer.");
        return kExitError;
    }

    Buffer input(
        static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(dataLength))));
    Buffer output(static_cast<unsigned char*>(
        std::malloc(static_cast<std::size_t>(textLength) + 1)));
    if (!input || !output) {
        Say("Out of memory");
        return kExitError;
    }

    const int64_t compressedLength =
        ReadAll(fd, input.get(), static_cast<std::size_t>(dataLength));
    if (compressedLength < 0) {
        Say("Failed to read compressed data");
        return kExitError;
    }

    uLongf produced = static_cast<uLongf>(textLength);
    uLong consumed = static_cast<uLong>(compressedLength);
    const int z = ::uncompress2(output.get(), &produced, input.get(), &consumed);
    // A faulty stream still shows the text decoded before the fault.
    const char* fault = nullptr;
    switch (z) {
        case Z_OK:
            break;
        case Z_DATA_ERROR:
            fault = "Compressed data is damaged or truncated";
            break;
        case Z_BUF_ERROR:
            // The text filled its buffer. Input left over means more text than the
            // first integer says; none left, the stream stopped short.
            fault = consumed < static_cast<uLong>(compressedLength)
                        ? "Uncompressed data is longer than the first integer"
                        : "Compressed data is damaged or truncated";
            break;
        case Z_MEM_ERROR:
            Say("Out of memory");
            return kExitError;
        default:
            Say("Decompression failed");
            return kExitError;
    }
    output.get()[produced] = '\0';
    const char* text = reinterpret_cast<const char*>(output.get());

    if (expand) {
        Krellum::ExpandCompatMasks(text, produced, stdout);
        // The expanded text has no newline of its own; keep a message on its own line.
        if (fault != nullptr && produced > 0 && text[produced - 1] != '\n') {
            std::fputc('\n', stdout);
        }
    } else {
        std::fputs(text, stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);

    // A damaged, truncated or overlong stream is a failure even though its
    // decoded part was shown: a script or a reader that sees status 0 would
    // take that part for the whole file.
    if (fault != nullptr) {
        Say("%s", fault);
        return kExitError;
    }
    return kExitOk;
}

}  // namespace

int Krellum::Main(int argc, char** argv) {
    int status;
    try {
        status = Run(argc, argv);
    } catch (const std::exception& e) {
        Say("Error: %s", e.what());
        status = kExitError;
    }
    // Output that did not arrive is not a success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        status = kExitError;
    }
    return status;
}
