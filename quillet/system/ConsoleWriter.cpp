/*
 * Sends text straight to the standard output and error descriptors, without a buffer of its own.
 */
#include "quillet/system/ConsoleWriter.h"

#include <unistd.h>

#include <cerrno>

#include "quillet/system/Exception.h"

namespace Quillet::System {

namespace {
void WriteAll(int descriptor, const char* data, int32_t length) {
    while (length > 0) {
        // write may accept fewer bytes than asked: if 4 of 10 go out, the next round sends the
        // remaining 6.
        ssize_t n = ::write(descriptor, data, static_cast<size_t>(length));
        if (n < 0) ThrowSystemException(errno);
        data += n;
        length -= static_cast<int32_t>(n);
    }
}
}  // namespace

void ConsoleWriterPosix::Write(const char* data, int32_t length) {
    WriteAll(STDOUT_FILENO, data, length);
}

void ErrorWriterPosix::Write(const char* data, int32_t length) {
    WriteAll(STDERR_FILENO, data, length);
}

}  // namespace Quillet::System
