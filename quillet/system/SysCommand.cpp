#include "quillet/system/SysCommand.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "lib/file/file.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Condition.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Reaper.h"
#include "quillet/system/ScheduledItem.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/ZukernelHost.h"

namespace Quillet::System {

namespace Level = Service::Level;

namespace {

constexpr int64_t kWaitRoundUs = 60000000;
constexpr int64_t kKillWaitUs = 600000000;

std::atomic<CommandPoolSource> g_poolSource{nullptr};

ThreadPool* CommandPool() {
    CommandPoolSource source = g_poolSource.load();
    ThreadPool* pool = source ? source() : nullptr;
    return pool ? pool : GetThreadPool();
}

Service::Logger* CommandLogger() {
    static Service::Logger* logger = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { Service::MakeModuleLogger(logger, "SysCommandPosix"); });
    return logger;
}

// A pipe whose ends are closed on every way out unless taken.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int& end : fd) {
            if (end >= 0) ::close(end);
        }
    }
    int Take(int index) {
        int end = fd[index];
        fd[index] = -1;
        return end;
    }
};

void OpenPipe(Pipe& pipe, const char* name) {
    if (::pipe2(pipe.fd, O_CLOEXEC) != 0) {
        int error = errno;
        throw SystemException(error, std::string("Resource error - File Descriptor ") +
                                         name + " - Error " + GetErrorText(error));
    }
}

// Only async-signal-safe calls may run between fork and execve: the child's
// reports are written straight to its standard error.
void ChildAppendNumber(char*& out, char* end, long value) {
    char digits[24];
    int n = 0;
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value)
                                        : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude && n < 23);
    if (value < 0 && out < end) *out++ = '-';
    while (n > 0 && out < end) *out++ = digits[--n];
}

void ChildAppend(char*& out, char* end, const char* text) {
    while (*text && out < end) *out++ = *text++;
}

void ChildReport(const char* before, long a, const char* middle, long b,
                 const char* after) {
    char line[160];
    char* out = line;
    char* end = line + sizeof line - 1;
    ChildAppend(out, end, before);
    ChildAppendNumber(out, end, a);
    ChildAppend(out, end, middle);
    ChildAppendNumber(out, end, b);
    ChildAppend(out, end, after);
    *out++ = '\n';
    ssize_t ignored = ::write(2, line, static_cast<size_t>(out - line));
    (void)ignored;
}

// Puts a pipe end on one of the child's standard descriptors; the child ends
// when that fails.
void PlaceChildDescriptor(int from, int to) {
    int result;
    do {
        result = ::dup2(from, to);
    } while (result < 0 && (errno == EINTR || errno == EBUSY));
    if (result < 0) {
        ChildReport("dup2(", from, ") failed ", errno, "");
        ::_exit(127);
    }
}

// A parent started with 0, 1 or 2 closed gets its pipe ends on those numbers.
// Such an end is first copied above 2: placing one pipe could otherwise
// overwrite another, and dup2 onto itself would keep the close-on-exec flag,
// so that the end would vanish at execve.
int LiftAboveStandardDescriptors(int fd) {
    if (fd > 2) return fd;
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) {
        ChildReport("fcntl(", fd, ") failed ", errno, "");
        ::_exit(127);
    }
    return lifted;
}

[[noreturn]] void ChildSetupAndExec(const char* command, char* const* argv,
                                    char* const* envp, const char* directory, int inRead,
                                    int inWrite, int outRead, int outWrite, int errRead,
                                    int errWrite, bool merge) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < 32; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        if (::sigaction(signal, &action, nullptr) != 0) {
            ChildReport("sigaction(signum=", signal, ") failed ", errno, ", ignoring");
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            ChildReport("setrlimit failed ", errno, "", 0, ", ignoring");
        }
    }
    ::close(outRead);
    ::close(inWrite);
    if (!merge) ::close(errRead);
    inRead = LiftAboveStandardDescriptors(inRead);
    outWrite = LiftAboveStandardDescriptors(outWrite);
    if (!merge) errWrite = LiftAboveStandardDescriptors(errWrite);
    PlaceChildDescriptor(outWrite, 1);
    PlaceChildDescriptor(inRead, 0);
    PlaceChildDescriptor(merge ? outWrite : errWrite, 2);
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
    {
        long open = ::sysconf(_SC_OPEN_MAX);
        for (long fd = open > 0 ? open - 1 : 1023; fd >= 3; --fd)
            ::close(static_cast<int>(fd));
    }
    if (directory && ::chdir(directory) != 0) ::_exit(127);
    ::execve(command, argv, envp);
    ::_exit(127);
}

// ---- the hypervisor kernel's launch helper ----

using ForkExecFunction = int32_t (*)(const char* path, char* const* argv,
                                     char* const* envp, int32_t directoryFd,
                                     const int32_t* fds, int32_t count, int32_t flags,
                                     int32_t* pid);
using CodeToErrnoFunction = void (*)(int32_t status, int* error);

struct ZukuserBinding {
    std::mutex lock;
    bool bound = false;
    ForkExecFunction forkExec = nullptr;
    CodeToErrnoFunction codeToErrno = nullptr;
};

ZukuserBinding& Zukuser() {
    static ZukuserBinding* binding = new ZukuserBinding();
    return *binding;
}

void BindZukuser() {
    ZukuserBinding& binding = Zukuser();
    std::lock_guard<std::mutex> hold(binding.lock);
    if (binding.bound) return;
    std::string path = GetZukuserLibraryPath();
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (!handle) {
        const char* reason = ::dlerror();
        QUILLET_LOG(CommandLogger(), Level::Error, "zukuser isn't usable: %1",
                    reason ? reason : "unknown error");
        throw InvalidStateException("Failed to load zukuser");
    }
    void* forkExec =
        ::dlvsym(handle, "ZukuserCompat_ForkExec", "TOLVEX_ZUKUSERCOMPAT_0.0");
    void* codeToErrno = ::dlsym(handle, "ZukuserStatus_CodeToErrno");
    if (!forkExec || !codeToErrno) {
        const char* reason = ::dlerror();
        QUILLET_LOG(CommandLogger(), Level::Error,
                    "Error getting symbols from libzukuser: %1, %2, %3",
                    reason ? reason : "unknown error", forkExec != nullptr,
                    codeToErrno != nullptr);
        throw InvalidStateException("Failed to resolve zukuser symbols");
    }
    binding.forkExec = reinterpret_cast<ForkExecFunction>(forkExec);
    binding.codeToErrno = reinterpret_cast<CodeToErrnoFunction>(codeToErrno);
    binding.bound = true;
}

std::string AddressText(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", reinterpret_cast<unsigned long>(address));
    return text;
}

}  // namespace

// ---- splitting and decoding ----

std::vector<std::string> SplitCommandLine(const std::string& text) {
    enum Mode { Between, Plain, Quoted };
    std::vector<std::string> words;
    std::string word;
    Mode mode = Between;
    bool escape = false, doubleQuote = false, quoteBegun = false;
    auto finish = [&] {
        words.push_back(word);
        word.clear();
        quoteBegun = false;
        mode = Between;
    };
    for (char c : text) {
        if (c == '\\' && mode != Quoted && !escape) {
            escape = true;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (mode == Plain && !escape) {
                finish();
            } else if (escape || mode == Quoted) {
                word += c;
            } else if (quoteBegun || !word.empty()) {
                finish();
            }
        } else if (c == '\n') {
            if (mode != Between) {
                if (!escape) finish();
            }
        } else if (c == '\'' || c == '"') {
            if (mode != Quoted) {
                if (escape) {
                    word += c;
                    mode = Plain;
                } else {
                    mode = Quoted;
                    doubleQuote = c == '"';
                }
            } else if (escape) {
                word += c;
            } else {
                quoteBegun = true;
                mode = Between;
            }
        } else {
            if (mode == Between) mode = Plain;
            if (mode == Quoted && doubleQuote && c == '\\' && !escape) {
                escape = true;
                continue;
            }
            word += c;
        }
        escape = false;
    }
    if (!word.empty() || quoteBegun) words.push_back(word);
    return words;
}

DecodedStatus DecodeWaitStatus(int32_t waitStatus) {
    DecodedStatus decoded;
    int low = waitStatus & 0x7f;
    if (low == 0) {
        decoded.exitCode = (waitStatus >> 8) & 0xff;
    } else if (low != 0x7f) {
        decoded.signal = low;
        decoded.coreDumped = (waitStatus & 0x80) != 0;
    }
    return decoded;
}

// ---- SysCommandBase ----

SysCommandBase::SysCommandBase() = default;
SysCommandBase::~SysCommandBase() = default;

void SysCommandBase::SetLastError(const std::string& text) {
    Locker hold(_errorLock);
    _lastError = text;
}

std::string SysCommandBase::LastErrorText() const {
    Locker hold(const_cast<Mutex&>(_errorLock));
    return _lastError;
}

void SysCommandBase::SetCommand(const std::string& path) {
    Locker hold(*this);
    if (static_cast<int64_t>(path.size()) >= GetMaxPathLength()) {
        SetLastError(
            FormatString("command must be less than %1 characters", GetMaxPathLength()));
        throw InvalidArgumentException();
    }
    _command = path;
}

void SysCommandBase::SetCommandLine(const std::string& text) {
    std::vector<std::string> words = SplitCommandLine(text);
    SetCommand(words.empty() ? std::string() : words[0]);
    Locker hold(*this);
    _arguments.assign(words.size() > 1 ? words.begin() + 1 : words.end(), words.end());
}

std::string SysCommandBase::GetCommand() {
    Locker hold(*this);
    return _command;
}

void SysCommandBase::SetArguments(const std::vector<std::string>& arguments) {
    Locker hold(*this);
    _arguments = arguments;
}

std::vector<std::string> SysCommandBase::GetArguments() {
    Locker hold(*this);
    return _arguments;
}

void SysCommandBase::SetEnvironment(const std::vector<std::string>& environment) {
    Locker hold(*this);
    _environment = environment;
}

std::vector<std::string> SysCommandBase::GetEnvironment() {
    Locker hold(*this);
    return _environment;
}

void SysCommandBase::SetWorkingDirectory(const std::string& path) {
    Locker hold(*this);
    _workingDirectory = path;
}

std::string SysCommandBase::GetWorkingDirectory() {
    Locker hold(*this);
    return _workingDirectory;
}

bool SysCommandBase::Write(const std::string& text) {
    if (_procState.load() != SC_RUNNING) {
        SetLastError("Write() can't be called unless Invoke() returned true");
        return false;
    }
    Locker hold(_inLock);
    return WriteInt(text);
}

Mutex* SysCommandBase::StreamLock(int32_t type) {
    bool merged = _merged.load();
    switch (type) {
        case SC_STREAM_IN:
            return &_inLock;
        case SC_STREAM_OUT:
            return &_outLock;
        case SC_STREAM_ERR:
            return merged ? &_outLock : &_errLock;
        case SC_STREAM_COMBINED:
            return merged ? &_outLock : nullptr;
        default:
            return nullptr;
    }
}

int SysCommandBase::EofIndex(int32_t type) const {
    return type == SC_STREAM_ERR && !_merged.load() ? 1 : 0;
}

std::string SysCommandBase::Read(int32_t type, int32_t bufferSize, bool fill) {
    if (type < SC_STREAM_OUT || type > SC_STREAM_COMBINED) {
        SetLastError("invalid argument stream");
        return std::string();
    }
    if (bufferSize < 1) {
        SetLastError("invalid argument bufsize");
        return std::string();
    }
    Mutex* lock = StreamLock(type);
    if (!lock) throw InvalidArgumentException();
    Locker hold(*lock);
    std::string buffer(static_cast<size_t>(bufferSize) + 1, '\0');
    int32_t filled = 0;
    const int index = EofIndex(type);
    do {
        if (_eof[index].load()) break;
        int32_t count = 0;
        if (!ReadInt(type, &buffer[filled], bufferSize - filled, count)) break;
        filled += count;
    } while (fill && filled < bufferSize);
    buffer.resize(static_cast<size_t>(filled));
    // Read as text: a zero byte ends it.
    return std::string(buffer.c_str());
}

std::string SysCommandBase::ReadLine(int32_t type) {
    if (type < SC_STREAM_OUT || type > SC_STREAM_COMBINED) {
        SetLastError("Invalid argument");
        return std::string();
    }
    Mutex* lock = StreamLock(type);
    if (!lock) throw InvalidArgumentException();
    Locker hold(*lock);
    std::string line;
    const int index = EofIndex(type);
    while (!_eof[index].load()) {
        char c;
        int32_t count = 0;
        if (!ReadInt(type, &c, 1, count)) break;
        line += c;
        if (c == '\n') break;
    }
    return line;
}

void SysCommandBase::CloseStream(int32_t type) {
    if (type < SC_STREAM_IN || type > SC_STREAM_COMBINED) {
        SetLastError("invalid argument stream");
        throw InvalidArgumentException();
    }
    // A reader of the stream finishes before its descriptor goes.
    Mutex* lock = type == SC_STREAM_ERR && !_merged.load() ? &_errLock
                  : type == SC_STREAM_IN                   ? &_inLock
                                                           : &_outLock;
    Locker hold(*lock);
    CloseStreamInt(type);
}

bool SysCommandBase::IsEof(int32_t type) {
    Locker hold(*this);
    if (type < SC_STREAM_OUT || type > SC_STREAM_COMBINED)
        throw InvalidArgumentException();
    return _eof[EofIndex(type)].load();
}

bool SysCommandBase::GetExitCode(int32_t& code) {
    Locker hold(*this);
    if (_procState.load() == SC_IDLE && _invokeCalled != SC_INVK_NONE) {
        if (_statusLost) {
            // Its status went to another waiter; 0 would claim success.
            SetLastError(
                "Exit status of the child is unknown: it was collected elsewhere");
            return false;
        }
        code = _exitCode;
        return true;
    }
    if (_procState.load() == SC_IDLE) {
        SetLastError("Call Invoke() first");
    } else {
        SetLastError("Child process currently executing, call WaitForExit() instead");
    }
    return false;
}

bool SysCommandBase::Kill() {
    Locker hold(*this);
    if (_procState.load() == SC_RUNNING) return KillInt();
    SetLastError("Kill() can't be called unless Invoke returned true");
    return false;
}

std::string SysCommandBase::GetLastError() {
    Locker hold(*this);
    return LastErrorText();
}

std::string SysCommandBase::ToString() const {
    return BaseToString();
}

std::string SysCommandBase::BaseToString() const {
    auto invoked = [](int32_t value) -> std::string {
        switch (value) {
            case SC_INVK_NONE:
                return "SC_INVK_NONE";
            case SC_INVK_CALLED:
                return "SC_INVK_CALLED";
            case SC_INVK_ASYNC:
                return "SC_INVK_ASYNC";
            default:
                return FormatString("%1", value);
        }
    };
    auto state = [](int32_t value) -> std::string {
        switch (value) {
            case SC_IDLE:
                return "SC_IDLE";
            case SC_RUNNING:
                return "SC_RUNNING";
            default:
                return FormatString("%1", value);
        }
    };
    std::string text =
        "OBJ: PN7Quillet6System14SysCommandBaseE @" + AddressText(this) + " { ";
    text += "_eof[0](" + FormatString("%1", _eof[0].load());
    text += "), _eof[1](" + FormatString("%1", _eof[1].load());
    text += "), _invokeCalled(" + invoked(_invokeCalled);
    text += "), _timesRun(" + FormatString("%1", static_cast<uint32_t>(_timesRun));
    text += "), _ioxs(" + FormatString("%1", static_cast<uint32_t>(_ioxs.load()));
    text += "), _cantSignal(" + FormatString("%1", _cantSignal);
    text += "), _bytesRX(" + FormatString("%1", static_cast<uint64_t>(_bytesRX.load()));
    text += "), _bytesTX(" + FormatString("%1", static_cast<uint64_t>(_bytesTX.load()));
    text += "), _procState(" + state(_procState.load());
    text += "), _lastError(" + LastErrorText();
    text += ") }";
    return text;
}

// ---- SysCommandPosix ----

class SysCommandPosix::AsyncInvokeCallback final : public ObjectImpl {
  public:
    AsyncInvokeCallback(SysCommandPosix* command, CompletionFunction completion,
                        Exception* error)
        : _command(command), _completion(std::move(completion)), _error(error) {}
    void Run() { _completion(_command.GetPtr(), _error.get()); }

  private:
    Ref<SysCommandPosix> _command;
    CompletionFunction _completion;
    std::unique_ptr<Exception> _error;
};

class SysCommandPosix::AsyncInvokeTimeoutCallback final : public ObjectImpl {
  public:
    AsyncInvokeTimeoutCallback(SysCommandPosix* command, CompletionFunction completion,
                               uint64_t sequence)
        : _command(command), _completion(std::move(completion)), _sequence(sequence) {}
    void Run() { _command->OnTimeout(_sequence, _completion); }

  private:
    Ref<SysCommandPosix> _command;
    CompletionFunction _completion;
    uint64_t _sequence;
};

SysCommandPosix::SysCommandPosix() {
    _logger = CommandLogger();
    GetSystemFactory()->CreateCondition(_condition);
    GetSystemFactory()->CreateMutex(_statusMutex);
}

SysCommandPosix::~SysCommandPosix() {
    int32_t pid = _pid.load();
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia,
                "Destructing SysCommand for pid %1 (this pid=%2)", pid,
                static_cast<int32_t>(::getpid()));
    CloseStreams();
    if (_procState.load() == SC_RUNNING) {
        if (ReaperMgr::IsNotRunning()) {
            QUILLET_LOG(_logger.GetPtr(), Level::Error,
                        "Reaper seems to have shut down, killing pid %1", pid);
            ReaperMgr::KillProcessGroup(pid);
        } else {
            QUILLET_LOG(_logger.GetPtr(), Level::Warning, "Status of pid %1 is discarded",
                        pid);
        }
    }
    _procState.store(SC_ERROR);
    SetLastError("DESTRUCTED");
    _pid.store(-1);
}

int32_t SysCommandPosix::GetPid() {
    return _pid.load();
}

int32_t SysCommandPosix::GetTermSignal() {
    Locker hold(*this);
    return _signal;
}

bool SysCommandPosix::GetCoreDumped() {
    Locker hold(*this);
    return _coreDumped;
}

void SysCommandPosix::CloseStreams() {
    _inStream = nullptr;
    _outStream = nullptr;
    _errStream = nullptr;
    _in = _out = _err = -1;
}

void SysCommandPosix::Start(bool merge, CompletionFunction completion, bool& stored) {
    if (::access(_command.c_str(), X_OK) != 0) {
        throw FileIOException(_command, "Command must exist/be executable");
    }
    if (_workingDirectory != ".") {
        if (!File_IsDirectory(_workingDirectory.c_str())) {
            throw FileIOException(_workingDirectory, "Unable to find working directory");
        }
        if (::access(_workingDirectory.c_str(), X_OK | R_OK) != 0) {
            throw FileIOException(_workingDirectory,
                                  "Working directory is not accessible");
        }
    }
    {
        Locker hold(*_statusMutex);
        _exited = false;
        _waitStatus = 0;
        _completion = std::move(completion);
        stored = true;
    }
    _exitCode = 1;
    _signal = 0;
    _coreDumped = false;
    _statusLost = false;
    CloseStreams();

    Pipe in, out, err;
    OpenPipe(in, "stdin");
    OpenPipe(out, "stdout");
    if (!merge) OpenPipe(err, "stderr");

    ReaperMgr::CountFork();
    Spawn(in.fd, out.fd, err.fd, merge);
    int32_t pid = _pid.load();
    ScopeGuard killOnFailure([pid] { ReaperMgr::KillProcessGroup(pid); });

    ++_timesRun;
    _merged.store(merge);
    _invokeCalled = SC_INVK_CALLED;

    _inStream = new FdStreamPosix(in.fd[1]);
    _in = in.Take(1);
    _outStream = new FdStreamPosix(out.fd[0]);
    _out = out.Take(0);
    if (merge) {
        _err = _out;
        _errStream = _outStream;
    } else {
        _errStream = new FdStreamPosix(err.fd[0]);
        _err = err.Take(0);
    }

    SetLastError("n/a");
    _eof[0].store(false);
    _eof[1].store(false);
    _procState.store(SC_RUNNING);
    ReaperMgr::AddChild(this);
    killOnFailure.Dismiss();
}

void SysCommandPosix::Spawn(int inPipe[2], int outPipe[2], int errPipe[2], bool merge) {
    std::vector<char*> envp;
    envp.reserve(_environment.size() + 1);
    for (std::string& entry : _environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.reserve(_arguments.size() + 2);
    if (!_command.empty()) argv.push_back(_command.data());
    for (std::string& argument : _arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    if (IsZukernelHost()) {
        SpawnZukuser(argv.data(), envp.data(), inPipe[0], outPipe[1],
                     merge ? outPipe[1] : errPipe[1]);
    } else {
        const char* directory =
            _workingDirectory == "." ? nullptr : _workingDirectory.c_str();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            ChildSetupAndExec(_command.c_str(), argv.data(), envp.data(), directory,
                              inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0],
                              errPipe[1], merge);
        }
        if (pid > 0) {
            _pid.store(pid);
            ::setpgid(pid, pid);
            QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "fork '%1', pid %2", _command,
                        static_cast<int32_t>(pid));
        } else {
            int error = errno;
            _pid.store(-1);
            SetLastError(GetErrorText(error));
            QUILLET_LOG(_logger.GetPtr(), Level::Error, "Failed to fork '%1': %2",
                        _command, GetErrorText(error));
        }
    }
    if (_pid.load() == -1) {
        throw Exception("Resource error - Process Creation - Error: " + LastErrorText());
    }
}

void SysCommandPosix::SpawnZukuser(char* const* argv, char* const* envp, int inRead,
                                   int outWrite, int errWrite) {
    int directoryFd = -1;
    if (_workingDirectory != ".") {
        do {
            directoryFd = ::open(_workingDirectory.c_str(), O_RDONLY | O_CLOEXEC);
        } while (directoryFd < 0 && errno == EINTR);
        if (directoryFd < 0) {
            std::string text = GetErrorText(errno);
            SetLastError(text);
            QUILLET_LOG(_logger.GetPtr(), Level::Info,
                        "Failed to open working directory %1 : %2", _workingDirectory,
                        text);
            _pid.store(-1);
            throw FileIOException(_workingDirectory,
                                  "Failed to open working directory - Error: " + text);
        }
    }
    ScopeGuard closeDirectory([directoryFd] {
        if (directoryFd >= 0) ::close(directoryFd);
    });
    BindZukuser();
    const int32_t fds[3] = {inRead, outWrite, errWrite};
    int32_t pid = -1;
    int32_t status =
        Zukuser().forkExec(_command.c_str(), argv, envp, directoryFd, fds, 3, 0, &pid);
    if (status == 0) {
        _pid.store(pid);
        QUILLET_LOG(_logger.GetPtr(), Level::Info, "ForkExec(%1) %2", _command, pid);
        ::setpgid(pid, pid);
        return;
    }
    int error = 0;
    Zukuser().codeToErrno(status, &error);
    std::string text = GetErrorText(error);
    QUILLET_LOG(_logger.GetPtr(), Level::Error, "Failed to ForkExec %1: %2", _command,
                text);
    SetLastError("ZukuserCompat_ForkExec - Error " + text);
    _pid.store(-1);
}

bool SysCommandPosix::Invoke(bool merge) {
    Locker hold(*this);
    QUILLET_LOG(_logger.GetPtr(), Level::Trivia, "_invokeCalled = %1", _invokeCalled);
    if (_procState.load() == SC_ERROR) {
        SetLastError(
            "Initialization Error  - Resource issues during object construction");
        return false;
    }
    if (_procState.load() == SC_RUNNING) {
        SetLastError(
            "Sequence Error  - Invoke() in process or WaitForExit() not called yet");
        return false;
    }
    try {
        bool stored = false;
        Start(merge, CompletionFunction(), stored);
        ++_sequence;
        return true;
    } catch (const FileIOException& e) {
        SetLastError(e.what());
    } catch (const Exception& e) {
        SetLastError(e.what());
        _procState.store(SC_ERROR);
    }
    QUILLET_LOG(_logger.GetPtr(), Level::Error, "Invocation of process: '%1' failed: %2",
                _command, LastErrorText());
    return false;
}

bool SysCommandPosix::WaitForExit(uint64_t timeoutUs) {
    Locker hold(*this);
    return WaitLocked(timeoutUs);
}

bool SysCommandPosix::WaitLocked(uint64_t timeoutUs) {
    {
        Locker status(*_statusMutex);
        if (_exited) {
            DecodeStatusLocked();
            return true;
        }
    }
    if (_procState.load() == SC_ERROR) {
        SetLastError(
            "Initialization Error  - Resource issues during object construction");
        return false;
    }
    if (_invokeCalled == SC_INVK_NONE) {
        SetLastError("Invoke() was not called or did not complete, " + LastErrorText());
        return false;
    }
    if (ReaperMgr::IsNotRunning()) {
        SetLastError("System Error  - Unexpected shutdown down in reaper, " +
                     ReaperMgr::GetLastError());
        return false;
    }
    bool exited;
    {
        Unlocker release(*this);
        Locker status(*_statusMutex);
        const bool unlimited = timeoutUs == std::numeric_limits<uint64_t>::max();
        const int64_t limit =
            timeoutUs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                ? std::numeric_limits<int64_t>::max()
                : static_cast<int64_t>(timeoutUs);
        const int64_t start = GetMonotonicTimeUs();
        while (!_exited) {
            int64_t wait = kWaitRoundUs;
            if (!unlimited) {
                int64_t elapsed = GetMonotonicTimeUs() - start;
                if (elapsed >= limit) break;
                wait = limit - elapsed;
            }
            _condition->TimedWait(*_statusMutex, wait);
        }
        exited = _exited;
    }
    if (!exited) {
        SetLastError(FormatString("Timeout occured after %1 microseconds", timeoutUs));
        return false;
    }
    Locker status(*_statusMutex);
    DecodeStatusLocked();
    return true;
}

void SysCommandPosix::DecodeStatusLocked() {
    if (_waitStatus == kWaitStatusUnknown) {
        _statusLost = true;
        _exitCode = 1;
        _signal = 0;
        _coreDumped = false;
    } else {
        DecodedStatus decoded = DecodeWaitStatus(_waitStatus);
        _statusLost = false;
        _exitCode = decoded.exitCode;
        _signal = decoded.signal;
        _coreDumped = decoded.coreDumped;
    }
    _procState.store(SC_IDLE);
}

bool SysCommandPosix::AsyncInvoke(bool merge, int64_t timeoutUs,
                                  CompletionFunction completion) {
    ThreadPool* pool = CommandPool();
    std::unique_ptr<Exception> failure;
    {
        Locker hold(*this);
        bool stored = false;
        try {
            if (!pool)
                throw NotInitializedException("thread pool", "for asynchronous commands");
            if (_procState.load() == SC_ERROR) {
                throw InvalidStateException("Process is already in error state");
            }
            if (_procState.load() == SC_RUNNING) {
                throw InProgressException("Operation is already in progress");
            }
            Start(merge, completion, stored);
        } catch (const FileIOException& e) {
            failure.reset(e.Clone());
        } catch (const InvalidStateException& e) {
            failure.reset(e.Clone());
        } catch (const InProgressException& e) {
            failure.reset(e.Clone());
        } catch (const NotInitializedException& e) {
            failure.reset(e.Clone());
        } catch (const Exception& e) {
            failure.reset(e.Clone());
            _procState.store(SC_ERROR);
        }
        if (!failure) {
            ++_sequence;
            // Any negative time-out arms nothing.
            if (timeoutUs >= 0) {
                _timeoutItem = nullptr;
                Ref<AsyncInvokeTimeoutCallback> callback(
                    new AsyncInvokeTimeoutCallback(this, completion, _sequence));
                Ref<ScheduledItem> item;
                pool->ScheduleTimer([callback](ScheduledItem*) { callback->Run(); },
                                    timeoutUs, item);
                _timeoutItem = item;
                _invokeCalled = SC_INVK_ASYNC;
            }
            return true;
        }
        SetLastError(failure->what());
        QUILLET_LOG(_logger.GetPtr(), Level::Error,
                    "Invocation of process: '%1' failed: %2", _command, LastErrorText());
        // Only a function this call stored is taken back: a refused call
        // leaves the running one's completion in place.
        if (stored) {
            Locker status(*_statusMutex);
            _completion = nullptr;
        }
        if (pool) {
            Ref<AsyncInvokeCallback> callback(
                new AsyncInvokeCallback(this, completion, failure.release()));
            pool->Enqueue([callback] { callback->Run(); });
            return false;
        }
    }
    // No pool to run it on: the caller's thread, with no lock held.
    completion(this, failure.get());
    return false;
}

void SysCommandPosix::OnTimeout(uint64_t sequence, const CompletionFunction& completion) {
    {
        Locker hold(*this);
        Locker status(*_statusMutex);
        if (sequence != _sequence) return;
        _timeoutItem = nullptr;
        if (!_completion) return;
        _completion = nullptr;
        SetLastError("AsyncInvoke timed out");
        QUILLET_LOG(_logger.GetPtr(), Level::Warning, "%1", "AsyncInvoke timed out");
    }
    TimeoutException timeout("Operation timed out");
    completion(this, &timeout);
}

void SysCommandPosix::RunCompletion() {
    CompletionFunction completion;
    {
        Locker hold(*this);
        Locker status(*_statusMutex);
        if (!_completion) return;
        if (_timeoutItem) {
            _timeoutItem->Cancel();
            _timeoutItem = nullptr;
        }
        completion = std::move(_completion);
        _completion = nullptr;
        DecodeStatusLocked();
    }
    completion(this, nullptr);
}

bool SysCommandPosix::SetStatus(int32_t waitStatus) {
    Locker status(*_statusMutex);
    _exited = true;
    _waitStatus = waitStatus;
    // The group outlives its leader only in processes the child left
    // behind. A lost status says nothing about who holds the pid now.
    if (waitStatus != kWaitStatusUnknown) ReaperMgr::KillProcessGroup(_pid.load());
    if (_completion) {
        ThreadPool* pool = CommandPool();
        if (pool) {
            Ref<SysCommandPosix> self(this);
            pool->Enqueue([self] { self->RunCompletion(); });
        }
    }
    _condition->Broadcast();
    return true;
}

bool SysCommandPosix::HasExited() {
    Locker hold(*this);
    if (_procState.load() != SC_RUNNING) return true;
    Locker status(*_statusMutex);
    return _exited;
}

void SysCommandPosix::GetOutputStream(int32_t type, Ref<FdStream>& out) {
    Locker hold(*this);
    if (type != SC_STREAM_OUT && type != SC_STREAM_ERR && type != SC_STREAM_COMBINED) {
        QUILLET_LOG(_logger.GetPtr(), Level::Error, "Invalid stream type argument: %1",
                    type);
        throw InvalidArgumentException(LastErrorText());
    }
    Ref<FdStream> stream = type == SC_STREAM_ERR ? _errStream : _outStream;
    if (!stream) {
        QUILLET_LOG(
            _logger.GetPtr(), Level::Error,
            "Stream (%1) is not initialized. Async/Invoke() must be called first.", type);
        throw InvalidStateException("Stream is not initialized");
    }
    out = stream;
}

void SysCommandPosix::GetInputStream(Ref<FdStream>& out) {
    Locker hold(*this);
    if (!_inStream) {
        QUILLET_LOG(
            _logger.GetPtr(), Level::Error,
            "Stream (%1) is not initialized. Async/Invoke() must be called first.", 0);
        throw InvalidStateException("Stream is not initialized");
    }
    out = _inStream;
}

bool SysCommandPosix::ReadInt(int32_t type, char* buffer, int32_t length,
                              int32_t& count) {
    count = 0;
    if (type < SC_STREAM_OUT || type > SC_STREAM_COMBINED) {
        SetLastError("ReadInt: Invalid streamType argument to ReadInt");
        return false;
    }
    if (length <= 0) {
        SetLastError("ReadInt: Invalid argument Buffer size <= 0");
        return false;
    }
    if (!buffer) {
        SetLastError("ReadInt: Invalid argument buf is null");
        return false;
    }
    int descriptor = type == SC_STREAM_ERR ? _err : _out;
    ssize_t n;
    do {
        n = ::read(descriptor, buffer, static_cast<size_t>(length));
        if (n != 0) ++_ioxs;
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        _eof[EofIndex(type)].store(true);
        return false;
    }
    if (n > 0) {
        count = static_cast<int32_t>(n);
        _bytesRX += static_cast<uint64_t>(n);
        return true;
    }
    int error = errno;
    if (error == EAGAIN) {
        SetLastError("Nothing ready to read");
    } else {
        SetLastError(
            FormatString("read() failed errno:%1 %2", error, GetErrorText(error)));
    }
    return false;
}

bool SysCommandPosix::WriteInt(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = WriteWithoutSigpipe(_in, text.data() + done, text.size() - done);
        if (n >= 0) {
            ++_ioxs;
            _bytesTX += static_cast<uint64_t>(n);
            done += static_cast<size_t>(n);
            continue;
        }
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN) {
            SetLastError("Nothing ready to read");
        } else {
            QUILLET_LOG(_logger.GetPtr(), Level::Error, "write() failed %1, %2", error,
                        GetErrorText(error));
            SetLastError("Write failed reason" + GetErrorText(error));
        }
        return false;
    }
    return true;
}

void SysCommandPosix::CloseStreamInt(int32_t type) {
    Ref<FdStream>* stream;
    if (type == SC_STREAM_IN) {
        _in = -1;
        stream = &_inStream;
    } else if (type == SC_STREAM_ERR) {
        _err = -1;
        stream = &_errStream;
    } else {
        _out = -1;
        stream = &_outStream;
    }
    if (*stream) {
        Ref<FdStream> closing = *stream;
        {
            Locker hold(*closing);
            closing->Close();
        }
        *stream = nullptr;
    }
}

bool SysCommandPosix::KillInt() {
    int32_t pid = _pid.load();
    if (pid == -1) return false;
    if (!ReaperMgr::KillChild(this)) return false;
    return WaitLocked(static_cast<uint64_t>(kKillWaitUs));
}

std::string SysCommandPosix::ToString() const {
    std::string text =
        "OBJ: PN7Quillet6System15SysCommandPosixE @" + AddressText(this) + " { ";
    text += "MAXPATHLEN(" + FormatString("%1", GetMaxPathLength());
    text += "), _in(" + FormatString("%1", _in);
    text += "), _out(" + FormatString("%1", _out);
    text += "), _err(" + FormatString("%1", _err);
    text += "), _inStream(" + AddressText(_inStream.GetPtr());
    text += "), _outStream(" + AddressText(_outStream.GetPtr());
    text += "), _errStream(" + AddressText(_errStream.GetPtr());
    text += "), _pid(" + FormatString("%1", _pid.load());
    text += "), " + ReaperMgr::ToString();
    text += BaseToString();
    text += "}";
    return text;
}

// ---- process level ----

void SetCommandPoolSource(CommandPoolSource source) {
    g_poolSource.store(source);
}

void SleepMicroseconds(uint64_t microseconds) {
    timespec rest;
    rest.tv_sec = static_cast<time_t>(microseconds / 1000000);
    rest.tv_nsec = static_cast<long>((microseconds % 1000000) * 1000);
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

void RegisterSysCommandCreator() {
    GetSystemFactoryCreators().sysCommand = [](Ref<SysCommand>& out) {
        out = new SysCommandPosix();
    };
}

}  // namespace Quillet::System
