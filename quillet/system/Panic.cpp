#include "quillet/system/Panic.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quillet/system/Backtrace.h"

namespace Quillet::System {

namespace {

thread_local bool t_panicking = false;

void DefaultReporter(const std::string& message) {
    Ref<Backtrace> bt = CaptureBacktrace();
    std::string text = "\n\nPanic: " + message + "\nBacktrace:\n" + bt->ToString() + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

std::atomic<PanicReporter> g_reporter{&DefaultReporter};

}  // namespace

void SetPanicReporter(PanicReporter reporter) {
    g_reporter = reporter ? reporter : &DefaultReporter;
}

void Panic(const std::string& message) {
    if (t_panicking) Abort();  // a panic while reporting a panic
    t_panicking = true;
    g_reporter.load()(message);
    std::fflush(nullptr);
    Abort();
}

void Abort() { std::abort(); }

void QuickExit(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

std::string ModulePath(const char* sourceFile) {
    std::string path = sourceFile ? sourceFile : "";
#ifdef QEL_SOURCE_ROOT
    const std::string root = QEL_SOURCE_ROOT;
    if (path.compare(0, root.size(), root) == 0) path.erase(0, root.size());
#endif
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        path.erase(dot);
    return path;
}

}  // namespace Quillet::System

namespace {
// Length of the longest prefix of text[0..len) that ends on a UTF-8 character
// boundary.
size_t Utf8Boundary(const char* text, size_t len) {
    size_t end = len;
    size_t back = 0;
    while (end > 0 && back < 4 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) {
        --end;
        ++back;
    }
    if (end == 0) return len;
    unsigned char lead = static_cast<unsigned char>(text[end - 1]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need == 1) return len;  // ASCII (or stray continuation bytes): keep as is
    return (back + 1 == need) ? len : end - 1;
}
}  // namespace

void Panic(const char* format, ...) {
    char buf[4096];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) {
        buf[0] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof buf) {
        buf[Utf8Boundary(buf, sizeof buf - 1)] = '\0';
    }
    Quillet::System::Panic(std::string(buf));
}
