#pragma once
// Crash handlers and crash reports. A fatal signal or an uncaught exception
// writes "<directory>/<program>-<pid>-<build>.txt" (mode 0600, never through
// a symbolic link) and aborts, leaving a core file. The handler counts faults
// across threads: a fault while a report is under way appends a short report
// to the same file, a third fault aborts without one.
//
// Everything from the handler on is async-signal-safe except the stack walk
// of the report: formatting into fixed buffers and plain writes.

#include <signal.h>
#include <ucontext.h>

#include <string>

namespace Quillet::System {

// The program name (at most 31 bytes; longer is cut) and the directory of
// crash reports and core files (at most 4096 bytes; a longer one is refused
// and leaves reports off). Either empty: no report is written.
void SetCrashReportInfo(const std::string& programName, const std::string& crashDirectory);
std::string GetCrashReportProgramName();
std::string GetCrashReportDirectory();

// Handlers for SIGSEGV, SIGFPE, SIGILL and SIGBUS, SIGPIPE ignored, the core
// size limit unlimited, the terminate handler, and panics logged by a forked
// child. Failures go to syslog: logging is not set up yet.
void InstallCrashHandlers();

void CrashSignalHandler(int signal, siginfo_t* information, void* context);
// An exception nobody caught, or an explicit terminate.
[[noreturn]] void TerminateHandler();

// Appends one report to the crash-report file; first empties it.
void WriteCrashReport(bool first, const siginfo_t* information, const ucontext_t* context);

// Writes a core file of the running process as "<directory>/core.<program>"
// through the core-dump program (its path, "-o", the prefix, the process id)
// and waits for it. One dump at a time; a second caller returns at once. A
// program that cannot be started ends the process by SIGABRT.
void DumpCore();
// "/usr/bin/gcore" unless set.
void SetCoreDumpProgram(const std::string& path);
std::string GetCoreDumpProgram();

}  // namespace Quillet::System
