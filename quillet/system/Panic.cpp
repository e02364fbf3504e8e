#include "quillet/system/Panic.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/string/str.h"
#include "quillet/system/Backtrace.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ZukernelHost.h"

namespace Quillet::System {

namespace {

thread_local bool t_panicking = false;
thread_local bool t_panicChild = false;

// Seconds a panic child may take to write its report.
constexpr unsigned kPanicChildSeconds = 15;

void DefaultReporter(const std::string& message) {
    Ref<Backtrace> bt = CaptureBacktrace();
    std::string text = "\n\nPanic: " + message + "\nBacktrace:\n" + bt->ToString() + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

std::atomic<PanicReporter> g_reporter{&DefaultReporter};

void ExitPanicChild(int) { ::_exit(-1); }

// The report in this process, then the end.
[[noreturn]] void ReportAndAbort(PanicReporter reporter, const std::string& message) {
    reporter(message);
    std::fflush(nullptr);
    Abort();
}

}  // namespace

void SetPanicReporter(PanicReporter reporter) {
    g_reporter = reporter ? reporter : &DefaultReporter;
}

bool IsPanicking() { return t_panicking; }

bool IsPanicChild() { return t_panicChild; }

void LogPanic(const std::string& message) {
    Ref<Backtrace> backtrace;
    GetSystemFactory()->CreateBacktrace(backtrace);
    Service::Logger* logger = Service::GetDefaultLogger();
    if (logger->IsEnabled(Service::Level::Panic)) {
        Service::Log(logger, Service::Level::Panic, "\n\nPanic: %1\nBacktrace:\n%2", message,
                     backtrace);
    }
}

void Panic(const std::string& message) {
    if (t_panicking) Abort();  // a panic while reporting a panic
    t_panicking = true;
    PanicReporter reporter = g_reporter.load();
    // Only logging needs the child: it takes locks and time that the dying
    // process must not spend.
    if (reporter == &DefaultReporter || t_panicChild || IsZukernelHost()) {
        ReportAndAbort(reporter, message);
    }
    // The raw call runs no fork handlers.
    long pid = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid < 0) {
        if (errno != 0) ReportAndAbort(reporter, message);
        Abort();
    }
    if (pid > 0) Abort();
    t_panicChild = true;
    struct sigaction action = {};
    action.sa_handler = &ExitPanicChild;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGALRM, &action, nullptr) != 0) ::_exit(-1);
    ::alarm(kPanicChildSeconds);
    reporter(message);
    Service::GetDefaultLogger()->GetOutput()->Close();
    std::fflush(nullptr);
    ::_exit(-1);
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
    // A compiler cache may hand the compiler source paths relative to a build
    // directory inside the tree; the module is still named from the tree's root.
    while (path.compare(0, 3, "../") == 0 || path.compare(0, 2, "./") == 0)
        path.erase(0, path[1] == '/' ? 2 : 3);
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
