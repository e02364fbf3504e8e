/*
 * Builds the messages and backtraces of exceptions and turns error numbers into the exception
 * types that callers catch. A new exception captures its backtrace through the system factory,
 * while a copy keeps the one it was given. Error numbers pass through GetErrorText and
 * GetErrorHint on their way into a SystemException, and the Throw functions pick a more specific
 * type where one exists. Logging formats the exception and hands the text to one process-wide
 * sink, or to stderr while none is set.
 */
#include "quillet/system/Exception.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <string.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "quillet/system/SystemFactory.h"

namespace Quillet {

namespace {
// Atomic, because the sink may be replaced while other threads are logging.
std::atomic<ExceptionLogSink> g_logSink{nullptr};
}

// A null message becomes an empty one, as std::string must not be built from null.
Throwable::Throwable(const char* message) : _message(message ? message : "") { Capture(); }
Throwable::Throwable(const std::string& message) : _message(message) { Capture(); }
Throwable::Throwable(std::string&& message) : _message(std::move(message)) { Capture(); }
// Does not call Capture: copies made by Clone, Throw or a throw expression still point to where
// the first object was made.
Throwable::Throwable(const Throwable& other)
    : std::exception(other), _message(other._message), _backtrace(other._backtrace) {}
Throwable::~Throwable() = default;

// Runs for each newly made exception, so the system factory must be usable before the first one is
// constructed.
void Throwable::Capture() { System::GetSystemFactory()->CreateSystemBacktrace(_backtrace); }

std::string Throwable::GetBacktraceText() const {
    if (!_backtrace) return std::string();
    std::string text;
    _backtrace->Format(text, 1, 0, System::Backtrace::MaxFrames, 0);
    return text;
}

std::string FormatExceptionLog(const Throwable& e) {
    std::string text = "\n\nException: ";
    text += e.what();
    text += "\nType: ";
    // typeid on a reference to a polymorphic class gives the dynamic type, so the log names the
    // derived class.
    text += TypeName(typeid(e));
    text += "\nBacktrace:\n";
    System::Backtrace* bt = e.GetBacktrace();
    text += bt ? bt->ToString() : std::string("(null)");
    return text;
}

void SetExceptionLogSink(ExceptionLogSink sink) { g_logSink = sink; }

void Throwable::LogException() const {
    // Loaded once, so the null test and the call below use the same pointer even if the sink
    // changes in between.
    ExceptionLogSink sink = g_logSink.load();
    std::string text = FormatExceptionLog(*this);
    if (!sink) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    sink(text);
}

NotInitializedException::NotInitializedException(const std::string& what,
                                                 const std::string& detail)
    : Exception("Not initialized: " + what + " " + detail), _what(what), _detail(detail) {}

SystemException::SystemException(int error)
    : Exception(System::GetErrorText(error) + GetErrorHint(error)), _error(error) {}

// The caller's text replaces the system's text, but the hint for the number is still appended.
SystemException::SystemException(int error, const std::string& text)
    : Exception(text + GetErrorHint(error)), _error(error) {}

// The reason constants of the derived classes end in a space, so a message reads "Could not find
// file  : a.txt", with two spaces before the colon.
FileIOException::FileIOException(const std::string& path, const std::string& reason)
    : Exception(reason + " : " + path), _path(path), _reason(reason) {}

namespace Authorize {
namespace {
// The cause is read only while the text is built; its type and message survive in the text, the
// object itself is not kept.
std::string UserNotFoundText(const std::string& name, bool isGroup, const Exception* cause) {
    std::string text = (isGroup ? "Group " : "User ") + name;
    if (cause) {
        text += ", cause: " + TypeName(typeid(*cause)) + "(" + cause->what() + ")";
    }
    return text;
}
}  // namespace

AuthUserNotFoundException::AuthUserNotFoundException(const std::string& userName,
                                                     bool isGroup, const Exception* cause)
    : AuthException(UserNotFoundText(userName, isGroup, cause)),
      _userName(userName),
      _isGroup(isGroup) {}
}  // namespace Authorize

// Call it straight after the failure, as any call in between may change errno.
void ThrowSystemException() { ThrowSystemException(errno); }

void ThrowSystemException(int error) { throw SystemException(error); }

// Numbers without a class of their own become a SystemException, which is no FileIOException and
// does not carry the path.
void ThrowFileIOException(const std::string& path, int error) {
    switch (error) {
        case EPERM:
        case EACCES: throw FileIOPermissionDeniedException(path);
        case ENOENT: throw FileIONotFoundException(path);
        case EEXIST: throw FileIOAlreadyExistsException(path);
        case ENOSPC: throw FileIONoSpaceException(path);
        case ENOLCK: throw FileIOLockFailedException(path);
        default: throw SystemException(error);
    }
}

void ThrowGzipException(int code, const std::string& path, const std::string& text) {
    if (code == -1) {  // a failed system call inside the compression library
        // Read before the strings are joined, since allocation may change errno.
        int error = errno;
        throw SystemException(error, text + " " + path);
    }
    const char* reason;
    switch (code) {
        case -6: reason = "Version error"; break;
        case -5: reason = "Buffer error"; break;
        case -4: reason = "Memory error"; break;
        case -3: reason = "Data error"; break;
        case -2: reason = "Stream error"; break;
        case 1: reason = "Stream end"; break;
        case 2: reason = "Need dict"; break;
        default: reason = "Unknown error"; break;
    }
    // The path appears twice: text "Read", path "a.gz" and code -3 give "Read a.gz Zlib error Data
    // error : a.gz".
    throw FileIOException(path, text + " " + path + " Zlib error " + reason);
}

void ThrowTypeMismatchException(const std::type_info& expected, const std::type_info& found) {
    throw TypeMismatchException("Type Mismatch: expected: " + TypeName(expected) +
                                ", found: " + TypeName(found));
}

void ThrowNotSupported() { throw NotSupportedException(); }

// Each hint starts with ": " so that it can follow a message directly; other numbers give an empty
// string and leave the message unchanged.
std::string GetErrorHint(int error) {
    switch (error) {
        case 111:
            return ": The remote service is not running, OR is overloaded, OR a firewall is "
                   "rejecting connections.";
        case 32:
            return ": The communication pipe/socket is explicitly closed by the remote service.";
        case 104:
            return ": The connection is terminated by the remote end with a reset packet. "
                   "Usually, this is a sign of a network problem,  timeout, or service "
                   "overload.";
        case 335544539:
            return ": The connection was closed by the remote end during handshake.";
        default: return std::string();
    }
}

namespace System {

namespace {
std::string UnknownErrorText(int error) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Unknown error %d (0x%x)\n", error,
                  static_cast<unsigned>(error));
    return buf;
}

// Converts text in the locale's character set to UTF-8; false on failure.
bool LocaleToUtf8(const char* text, std::string& out) {
    const char* codeset = nl_langinfo(CODESET);
    // ANSI_X3.4-1968 is the C library's name for ASCII, which is already valid UTF-8, so both
    // cases need no conversion.
    if (!codeset || !strcmp(codeset, "UTF-8") || !strcmp(codeset, "ANSI_X3.4-1968")) {
        out = text;
        return true;
    }
    iconv_t cd = iconv_open("UTF-8", codeset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    size_t inLeft = strlen(text);
    // Room for four bytes, the longest UTF-8 sequence, per input byte; the extra 4 keep the buffer
    // from being empty.
    std::vector<char> buf(inLeft * 4 + 4);
    char* in = const_cast<char*>(text);
    char* outp = buf.data();
    size_t outLeft = buf.size();
    size_t rc = iconv(cd, &in, &inLeft, &outp, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return false;
    // iconv has advanced outp past the last byte written, so the difference is the length.
    out.assign(buf.data(), outp - buf.data());
    return true;
}
}  // namespace

std::string GetErrorText(int error) {
    int saved = errno;
    char buf[2048];
    // The GNU form may return a string of its own and leave buf untouched, so only the returned
    // pointer is used.
    const char* text = strerror_r(error, buf, sizeof buf);  // GNU form
    std::string out;
    bool ok = text && LocaleToUtf8(text, out) && out.size() < 2048;
    // The lookup and the conversion may both change errno; callers get it back as it was.
    errno = saved;
    return ok ? out : UnknownErrorText(error);
}

}  // namespace System

}  // namespace Quillet
