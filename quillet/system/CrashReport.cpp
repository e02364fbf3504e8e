/*
 * Turns a fatal signal or an uncaught exception into a text report followed by an abort, and can
 * write a core of the live process through a helper program. Setup copies the program name and
 * directory into fixed arrays and registers the handlers; at a fault the handler counts it,
 * formats lines into stack buffers and writes them straight to a descriptor. Atomics shared
 * between threads tell a first fault from a nested one and decide whether the file is emptied and
 * the stack walked. Without a name and directory set beforehand, the handler aborts with no
 * report.
 */
#include "quillet/system/CrashReport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "lib/misc/productState.h"
#include "lib/misc/utilBacktrace.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"

extern char** environ;

namespace Quillet::System {

namespace {

// The first two sizes include the terminator, leaving 31 bytes of name and 4096 of directory.
constexpr size_t kNameSize = 32;
constexpr size_t kDirectorySize = 4097;
constexpr size_t kLineSize = 4095;

// Plain arrays filled ahead of time, so that the handler can read them without allocating or
// taking a lock.
char g_programName[kNameSize];
char g_crashDirectory[kDirectorySize];

std::atomic<uint32_t> g_faults{0};
std::atomic<uint32_t> g_reportInProgress{0};
std::atomic<bool> g_dumpInProgress{false};

// Allocated once and not destroyed, like the path below, so both stay usable while static
// destructors run at exit.
std::mutex& CoreDumpProgramLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

std::string& CoreDumpProgram() {
    static std::string* path = new std::string("/usr/bin/gcore");
    return *path;
}

// A bounded printf subset that calls nothing but itself: flags '-' and '0',
// a width, the lengths h, l, ll and z, and d i u x X p s c %. A cut text
// keeps what fit; the result is the length it wanted.
class SafeFormatter {
public:
    SafeFormatter(char* buffer, size_t size) : _buffer(buffer), _size(size) {}

    // Walks the format once and sends each character through Put, which counts even what does not
    // fit. The arguments must match the format, since each conversion takes its value from the
    // list by the letter and length it names.
    size_t Format(const char* format, va_list args) {
        for (const char* p = format; *p; ++p) {
            if (*p != '%') {
                Put(*p);
                continue;
            }
            ++p;
            bool left = false, zero = false;
            for (;; ++p) {
                if (*p == '-') {
                    left = true;
                } else if (*p == '0') {
                    // The flags '#', '+' and space are accepted but have no effect.
                    zero = true;
                } else if (*p != '#' && *p != '+' && *p != ' ') {
                    break;
                }
            }
            size_t width = 0;
            while (*p >= '0' && *p <= '9') width = width * 10 + static_cast<size_t>(*p++ - '0');
            int longs = 0;
            while (*p == 'l' || *p == 'h' || *p == 'z') {
                if (*p != 'h') ++longs;
                ++p;
            }
            // Room enough for the longest number: 64 bits take at most 20 characters in decimal,
            // sign included, and a pointer takes 18 with its prefix.
            char digits[24];
            const char* text = digits;
            size_t length = 0;
            bool numeric = true;
            switch (*p) {
                case 'd':
                case 'i': {
                    long long v = longs ? va_arg(args, long long) : va_arg(args, int);
                    // Negating in unsigned arithmetic also works for the smallest value, whose
                    // positive counterpart does not fit a signed long long. For -5 the subtraction
                    // wraps around to 5.
                    unsigned long long magnitude =
                        v < 0 ? 0ull - static_cast<unsigned long long>(v)
                              : static_cast<unsigned long long>(v);
                    length = Digits(magnitude, 10, false, digits, v < 0);
                    break;
                }
                case 'u':
                case 'x':
                case 'X': {
                    unsigned long long v =
                        longs ? va_arg(args, unsigned long long) : va_arg(args, unsigned);
                    length = Digits(v, *p == 'u' ? 10 : 16, *p == 'X', digits, false);
                    break;
                }
                case 'p': {
                    auto v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
                    if (v == 0) {
                        text = "(nil)";
                        length = 5;
                        numeric = false;
                    } else {
                        digits[0] = '0';
                        digits[1] = 'x';
                        length = 2 + Digits(v, 16, false, digits + 2, false);
                    }
                    break;
                }
                case 's': {
                    text = va_arg(args, const char*);
                    if (!text) text = "(null)";
                    length = std::strlen(text);
                    numeric = false;
                    break;
                }
                case 'c':
                    digits[0] = static_cast<char>(va_arg(args, int));
                    length = 1;
                    numeric = false;
                    break;
                case '%':
                    Put('%');
                    continue;
                default:
                    // A format that ends inside a conversion stops here; going on would step past
                    // its terminator.
                    if (!*p) return _length;
                    Put('%');
                    Put(*p);
                    continue;
            }
            size_t pad = width > length ? width - length : 0;
            if (!left) {
                bool zeros = zero && numeric;
                // A sign goes before zero padding.
                if (zeros && length > 0 && text[0] == '-') {
                    // For "%05d" and -42, the length is 3 and the padding 2: the sign goes out
                    // first, then "00", then "42", giving "-0042".
                    Put('-');
                    ++text;
                    --length;
                }
                for (size_t i = 0; i < pad; ++i) Put(zeros ? '0' : ' ');
            }
            for (size_t i = 0; i < length; ++i) Put(text[i]);
            if (left) {
                for (size_t i = 0; i < pad; ++i) Put(' ');
            }
        }
        return _length;
    }

    void Terminate() {
        // The terminator goes after the text, or into the last byte when the text was cut. With a
        // size of 4, "abcdef" leaves "abc" and the terminator at index 3, while the length stays
        // 6.
        if (_size > 0) _buffer[_length < _size ? _length : _size - 1] = '\0';
    }

private:
    void Put(char c) {
        if (_length + 1 < _size) _buffer[_length] = c;
        ++_length;
    }

    static size_t Digits(unsigned long long v, unsigned base, bool upper, char* out,
                         bool negative) {
        const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char reversed[24];
        size_t n = 0;
        // Digits come out lowest first and are reversed below. Testing after the division makes
        // zero yield one digit instead of none.
        do {
            reversed[n++] = symbols[v % base];
            v /= base;
        } while (v != 0);
        size_t at = 0;
        if (negative) out[at++] = '-';
        while (n > 0) out[at++] = reversed[--n];
        return at;
    }

    char* _buffer;
    size_t _size;
    size_t _length = 0;
};

size_t SafeVFormat(char* buffer, size_t size, const char* format, va_list args) {
    SafeFormatter formatter(buffer, size);
    size_t length = formatter.Format(format, args);
    formatter.Terminate();
    return length;
}

// A result equal to or above the size means the text was cut, which is how callers can detect it.
size_t SafeFormat(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t length = SafeVFormat(buffer, size, format, args);
    va_end(args);
    return length;
}

// Where report lines go; after a short write nothing more is written.
struct ReportFile {
    int descriptor;
    bool failed = false;

    void WriteRaw(const char* text, size_t length) {
        while (!failed && length > 0) {
            ssize_t n = ::write(descriptor, text, length);
            // An interrupted call wrote nothing, so the same text can be tried again without
            // doubling it.
            if (n < 0 && errno == EINTR) continue;
            if (n != static_cast<ssize_t>(length)) failed = true;
            return;
        }
    }
    void WriteRaw(const char* text) { WriteRaw(text, std::strlen(text)); }
};

void ReportLineV(ReportFile* file, const char* format, va_list args) {
    // The extra byte leaves room for the added newline. A text that wants 5000 characters keeps
    // 4094, the newline takes index 4094 over the terminator, and 4095 bytes are written; an empty
    // text becomes a bare newline.
    char line[kLineSize + 1];
    size_t wanted = SafeVFormat(line, kLineSize, format, args);
    size_t length = wanted < kLineSize ? wanted : kLineSize - 1;
    if (length == 0 || line[length - 1] != '\n') line[length++] = '\n';
    file->WriteRaw(line, length);
}

// Takes the file as an untyped pointer so that the stack walk can call it back for its own lines.
void ReportLine(void* data, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ReportLineV(static_cast<ReportFile*>(data), format, args);
    va_end(args);
}

void WriteSignalDetail(ReportFile& file, const siginfo_t* info) {
    ReportLine(&file, "Signal %d received, si_code %d, si_errno %d\n", info->si_signo,
               info->si_code, info->si_errno);
    // The code is looked at before the signal number because it tells which fields are filled in.
    // A SIGSEGV sent by another process with kill carries a sender and no fault address, so it
    // must not reach the "Bad access" case.
    switch (info->si_code) {
        case SI_USER:
        case SI_TKILL:
            ReportLine(&file, "   From pid %d, uid %d\n", info->si_pid, info->si_uid);
            return;
        case SI_ASYNCIO:
            ReportLine(&file, "   I/O at %p completed\n", info->si_addr);
            return;
        case SI_MESGQ:
        case SI_QUEUE:
            ReportLine(&file, "   From pid %d, uid %d, data %p\n", info->si_pid, info->si_uid,
                       info->si_value.sival_ptr);
            return;
        case SI_TIMER:
            ReportLine(&file, "   From timer %d, overrun %d, data %p\n", info->si_timerid,
                       info->si_overrun, info->si_value.sival_ptr);
            return;
        default: break;
    }
    switch (info->si_signo) {
        case SIGCHLD:
            ReportLine(&file, "   From pid %d, uid %d, status %x\n", info->si_pid, info->si_uid,
                       info->si_status);
            ReportLine(&file, "   Time consumed u/s %ld/%ld\n", static_cast<long>(info->si_utime),
                       static_cast<long>(info->si_stime));
            return;
        case SIGILL:
        case SIGBUS:
        case SIGFPE:
        case SIGSEGV:
            ReportLine(&file, "   Bad access at %p\n", info->si_addr);
            return;
        case SIGIO:
            ReportLine(&file, "   Poll event %x ready on fd %d\n",
                       static_cast<unsigned>(info->si_band), info->si_fd);
            return;
        default: {
            // The raw words after si_signo, si_errno and si_code.
            uint32_t words[3];
            unsigned long longs[2];
            const auto* raw = reinterpret_cast<const unsigned char*>(info);
            // Copies bytes 12 to 23 as three words and bytes 24 to 39 as two longs. Copying avoids
            // reading the structure through pointers of another type.
            std::memcpy(words, raw + 3 * sizeof(int), sizeof words);
            std::memcpy(longs, raw + 6 * sizeof(int), sizeof longs);
            ReportLine(&file, "   [ %x, %x, %x, %lx, %lx ]\n", words[0], words[1], words[2],
                       longs[0], longs[1]);
        }
    }
}

// The stack words dumped below are raw memory at the stack pointer, not any
// object's: the address sanitizer's redzones there are no fault.
__attribute__((no_sanitize_address)) void WriteMachineContext(ReportFile& file,
                                                                const ucontext_t* context) {
    const greg_t* r = context->uc_mcontext.gregs;
    auto u = [](greg_t v) { return static_cast<unsigned long>(v); };
    ReportLine(&file, "eip 0x%lx esp 0x%lx ebp 0x%lx\n", u(r[REG_RIP]), u(r[REG_RSP]),
               u(r[REG_RBP]));
    ReportLine(&file, "eax 0x%lx ebx 0x%lx ecx 0x%lx edx 0x%lx esi 0x%lx edi 0x%lx\n",
               u(r[REG_RAX]), u(r[REG_RBX]), u(r[REG_RCX]), u(r[REG_RDX]), u(r[REG_RSI]),
               u(r[REG_RDI]));
    ReportLine(&file,
               "r8 0x%lx r9 0x%lx r10 0x%lx r11 0x%lx r12 0x%lx r13 0x%lx r14 0x%lx r15 0x%lx\n",
               u(r[REG_R8]), u(r[REG_R9]), u(r[REG_R10]), u(r[REG_R11]), u(r[REG_R12]),
               u(r[REG_R13]), u(r[REG_R14]), u(r[REG_R15]));
    // Dumps 8 lines of 4 words, 128 bytes upwards from the stack pointer. If that pointer is bad,
    // the read faults and enters the handler again, but the registers are already in the file by
    // then.
    const auto* stack = reinterpret_cast<const uint32_t*>(r[REG_RSP]);
    for (int line = 0; line < 8; ++line) {
        const uint32_t* at = stack + 4 * line;
        ReportLine(&file, "stack %p : 0x%08x 0x%08x 0x%08x 0x%08x\n", at, at[0], at[1], at[2],
                   at[3]);
    }
}

void ReportRegistrationFailure(const char* format, int a, int b = 0) {
    ::syslog(LOG_ALERT, format, a, b);
}

}  // namespace

void SetCrashReportInfo(const std::string& programName, const std::string& crashDirectory) {
    // A name of 40 bytes keeps its first 31, and the last array byte is left for the terminator.
    size_t nameLength = programName.size() < kNameSize ? programName.size() : kNameSize - 1;
    std::memcpy(g_programName, programName.data(), nameLength);
    g_programName[nameLength] = '\0';
    // A cut directory would put reports somewhere else.
    if (crashDirectory.size() >= kDirectorySize) {
        // An empty directory makes the handler skip the report.
        g_crashDirectory[0] = '\0';
        return;
    }
    std::memcpy(g_crashDirectory, crashDirectory.data(), crashDirectory.size());
    g_crashDirectory[crashDirectory.size()] = '\0';
}

std::string GetCrashReportProgramName() { return g_programName; }

std::string GetCrashReportDirectory() { return g_crashDirectory; }

void InstallCrashHandlers() {
    struct sigaction action = {};
    action.sa_sigaction = &CrashSignalHandler;
    // SA_NODEFER leaves the signal unblocked while its handler runs. A second fault inside the
    // handler then arrives as a new call that can be counted and reported, where a blocked one
    // would kill the process at once.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGFPE, SIGILL, SIGBUS}) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            ReportRegistrationFailure("Failed to register handler for signal %d %d", signal,
                                      errno);
        }
    }
    struct sigaction ignore = {};
    // With SIGPIPE ignored, a write to a closed pipe or socket returns EPIPE and does not end the
    // process.
    ignore.sa_handler = SIG_IGN;
    ignore.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        ReportRegistrationFailure("Failed to register SIGPIPE handler %d", errno);
    }
    // Raising the hard limit needs privilege, so this can fail for an ordinary user; the failure
    // is logged and setup goes on.
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) {
        ReportRegistrationFailure("Failed to change ulimit for core %d", errno);
    }
    std::set_terminate(&TerminateHandler);
    SetPanicReporter(&LogPanic);
}

void CrashSignalHandler(int, siginfo_t* information, void* context) {
    // The counter is not reset, so it covers the life of the process: 0 starts a fresh report, 1
    // appends to it, and 2 or more aborts straight away, which ends a chain of faults within the
    // handler.
    uint32_t n = g_faults.fetch_add(1);
    if (n >= 2) Abort();
    if (g_programName[0] != '\0' && g_crashDirectory[0] != '\0') {
        WriteCrashReport(n == 0, information, static_cast<const ucontext_t*>(context));
    }
    Abort();
}

void TerminateHandler() {
    // There is no signal to describe, so null stands for both structures and the report leaves out
    // the registers. The call still counts as a fault.
    CrashSignalHandler(-1, nullptr, nullptr);
    Abort();
}

void WriteCrashReport(bool first, const siginfo_t* information, const ucontext_t* context) {
    uint32_t build = ProductState_GetBuildNumber();
    char path[kDirectorySize];
    size_t wanted = SafeFormat(path, sizeof path, "%s/%s-%u-%u%s", g_crashDirectory,
                               g_programName, static_cast<unsigned>(::getpid()), build, ".txt");
    // A cut path would name some other file, so no report is written.
    if (wanted >= sizeof path) return;
    // The old value tells whether a report is already under way, in this thread or another. Only
    // the call that found 0 clears the flag again, so a nested report cannot clear it for the
    // outer one.
    uint32_t busy = g_reportInProgress.exchange(1);
    // Appending keeps two reports that are open at once from overwriting each other's lines. Only
    // the first fault truncates; a later one would otherwise wipe out the report it belongs to.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (first ? O_TRUNC : 0);
    int descriptor;
    do {
        descriptor = ::open(path, flags, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        if (!busy) g_reportInProgress.store(0);
        return;
    }
    // A file left by someone else keeps its mode otherwise.
    ::fchmod(descriptor, 0600);
    ReportFile file{descriptor};
    ReportLine(&file, "Crash Report build=%u\n", build);
    if (busy) {
        file.WriteRaw("Died with following fault while generating stack trace:\n");
    } else if (!first) {
        file.WriteRaw("Died while handling preceeding fault:\n");
    }
    if (information) {
        WriteSignalDetail(file, information);
    } else {
        file.WriteRaw("Non-signal termination\n");
    }
    if (context) WriteMachineContext(file, context);
    // The walk comes last because it may itself fault, and the signal and registers are written by
    // then. A nested report leaves it out, so that it does not run into the same fault again.
    if (!busy) Util_Backtrace(0, &ReportLine, &file);
    file.WriteRaw("Crash Report complete\n");
    ::close(descriptor);
    if (!busy) g_reportInProgress.store(0);
}

void DumpCore() {
    if (g_dumpInProgress.exchange(true)) return;
    // The longest prefix is 4096 bytes of directory, 6 for "/core." and 31 of name, 4134 with the
    // terminator, so it is not cut.
    char prefix[4138];
    SafeFormat(prefix, sizeof prefix, "%s/core.%s", g_crashDirectory, g_programName);
    char pidText[16];
    SafeFormat(pidText, sizeof pidText, "%u", static_cast<unsigned>(::getpid()));
    std::string program;
    {
        // Copies the path so that the lock is not held through the fork and the wait.
        std::lock_guard<std::mutex> hold(CoreDumpProgramLock());
        program = CoreDumpProgram();
    }
    // Built before the fork: in the child of a process with several threads, only
    // async-signal-safe calls may run before the exec, and allocating is not one. The list points
    // into locals, which must stay alive until then.
    std::vector<char*> arguments = {program.data(), const_cast<char*>("-o"), prefix, pidText,
                                    nullptr};
    // Started as a command would be: executable, in a process group of its
    // own, reading nothing.
    pid_t child = -1;
    // The child stays at -1 both when the program is not executable and when the fork fails, so
    // the two end up in the same branch below.
    if (::access(program.c_str(), X_OK) == 0) child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        int input = ::open("/dev/null", O_RDONLY);
        // If standard input was closed, the open itself returns descriptor 0, and closing it after
        // the copy would leave the program without input.
        if (input >= 0 && input != STDIN_FILENO) {
            ::dup2(input, STDIN_FILENO);
            ::close(input);
        }
        ::execve(program.c_str(), arguments.data(), environ);
        ::_exit(127);
    }
    if (child < 0) {
        ::raise(SIGABRT);
        ::_exit(-1);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        Service::Logger* logger = Service::GetDefaultLogger();
        if (logger->IsEnabled(Service::Level::Error)) {
            Service::Log(logger, Service::Level::Error, "Failed to wait: %1",
                         GetErrorText(errno));
        }
    }
    // Cleared after a failed wait too, so that a later call can dump again.
    g_dumpInProgress.store(false);
}

void SetCoreDumpProgram(const std::string& path) {
    std::lock_guard<std::mutex> hold(CoreDumpProgramLock());
    CoreDumpProgram() = path;
}

// Returns a copy made under the lock, so a later change of the path does not affect the caller.
std::string GetCoreDumpProgram() {
    std::lock_guard<std::mutex> hold(CoreDumpProgramLock());
    return CoreDumpProgram();
}

}  // namespace Quillet::System
