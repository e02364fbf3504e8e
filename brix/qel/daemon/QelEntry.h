#pragma once
// The process entry of the agent: type registration, crash and signal
// handlers, the options, and early initialisation (configuration file, core
// library, logging, TLS, allocator tuning, client CA file).
//
// Modes by the first option: none runs the agent; -v prints the banner; -u
// moves the old data files into the configuration store (exit 0 done, 1 no
// library or the integration switched off, 2 failed). Any other option
// prints the usage and answers -1.

// The body of main; most paths end the process instead of returning.
int QelEntry_Main(int argc, char** argv);

// SIGUSR2 sets QelDumpRequested; SIGTERM quick-exits with 0, leaving the PID
// file in place. A failure to install goes to syslog.
void Qel_InstallSignalHandlers();
void Qel_DumpSignalHandler(int signal);
[[noreturn]] void Qel_TermSignalHandler(int signal);

// With full false only the configuration directory and the simulator marker
// are looked at.
bool Kvxd_EarlyInit(bool full);
