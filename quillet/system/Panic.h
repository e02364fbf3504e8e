#pragma once
// The ways code of the system ends the process.

#include <string>

namespace Quillet::System {

// Unrecoverable internal error: reports the message and ends by SIGABRT.
// Once the crash-report layer has installed its reporter (LogPanic), the
// report is logged by a forked child while the process itself aborts at
// once, so that its core file shows it exactly as it panicked; on the
// hypervisor kernel, in a panic child, or with the plain standard-error
// reporter the report is written in the process before it aborts.
[[noreturn]] void Panic(const std::string& message);
// Logs "\n\nPanic: <message>\nBacktrace:\n<backtrace>" at panic level on the
// default logger.
void LogPanic(const std::string& message);
// Ends the process by SIGABRT (core file by the signal's default action).
[[noreturn]] void Abort();
// Flushes every stdio stream and ends at once with the status: no destructors,
// no exit handlers.
[[noreturn]] void QuickExit(int status);

// The module path of a source file: the tree root and the extension cut off.
std::string ModulePath(const char* sourceFile);

// Writes the panic report; replaced by the crash-report layer once it starts.
// Null restores the standard-error reporter.
using PanicReporter = void (*)(const std::string& message);
void SetPanicReporter(PanicReporter reporter);
// Whether the calling thread is a panicking thread, or the child a panic
// forked to write its report.
bool IsPanicking();
bool IsPanicChild();

}  // namespace Quillet::System

// The support library's entry point: formats into 4096 bytes (cut at a
// character boundary) and panics with the text.
[[noreturn]] void Panic(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define QEL_VERIFY(cond)                                                           \
    ((cond) ? (void)0                                                              \
            : Panic("VERIFY %s:%d\n", ::Quillet::System::ModulePath(__FILE__).c_str(), \
                    __LINE__))
#define QEL_NOT_REACHED() \
    Panic("NOT_REACHED %s:%d\n", ::Quillet::System::ModulePath(__FILE__).c_str(), __LINE__)
#define QEL_NOT_IMPLEMENTED() \
    Panic("NOT_IMPLEMENTED %s:%d\n", ::Quillet::System::ModulePath(__FILE__).c_str(), __LINE__)
