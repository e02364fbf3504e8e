#include "quillet/system/Panic.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/string/str.h"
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

void Panic(const char* format, ...) {
    char buf[4096];
    va_list args;
    va_start(args, format);
    // Cuts an over-long message at a character boundary; a format the engine
    // cannot print leaves the buffer empty.
    Str_Vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    Quillet::System::Panic(std::string(buf));
}
