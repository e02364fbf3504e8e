/*
 * Loops over pread and pwrite until the whole buffer has moved, so a caller sees either success or
 * an errno value and the descriptor's own file position stays where it was.
 */
#include "tools/lumdsim/FileAt.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace Lumdsim {

int ReadAt(int fd, void* buffer, size_t size, off_t at, size_t& got) {
    uint8_t* const into = static_cast<uint8_t*>(buffer);
    got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, into + got, size - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // End of file is no error: got keeps the count so far, and the rest of buffer is left as
        // it was.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return 0;
}

int WriteAt(int fd, const void* buffer, size_t size, off_t at) {
    const uint8_t* const from = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, from + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace Lumdsim
