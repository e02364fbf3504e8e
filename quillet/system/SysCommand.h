#pragma once
// Child processes. One SysCommand runs one program at a time: set the
// program, arguments, environment and working directory, then Invoke (and
// WaitForExit) or AsyncInvoke with a completion function. The child's
// standard streams are pipes to this process. The child reaper collects
// exits and reports them through SetStatus.
//
// Most operations report failure by their result and GetLastError.
// AsyncInvoke calls its completion function exactly once, on the
// application's thread pool: with no exception when the child's end was
// collected, or with the exception of a failed start or a time-out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quillet/system/FdStream.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Exception;
}

namespace Quillet::Service {
class Logger;
}

namespace Quillet::System {

class Condition;
class ScheduledItem;
class ThreadPool;

// Stream types.
enum : int32_t {
    SC_STREAM_IN = 0,
    SC_STREAM_OUT = 1,
    SC_STREAM_ERR = 2,
    SC_STREAM_COMBINED = 3,  // standard output carrying standard error; merged runs only
};

// Process states.
enum : int32_t { SC_ERROR = 0, SC_IDLE = 1, SC_RUNNING = 2 };

// Invocation kinds.
enum : int32_t { SC_INVK_NONE = 0, SC_INVK_CALLED = 1, SC_INVK_ASYNC = 2 };

// The wait status the reaper reports when the child's status was lost (it
// was collected elsewhere, or its process id was taken over): the command
// knows that the child ended but not how. No waitpid status has this value.
inline constexpr int32_t kWaitStatusUnknown = -1;

class SysCommand : public virtual LockableObject {
  public:
    using CompletionFunction = std::function<void(SysCommand* command, Exception* error)>;

    // InvalidArgumentException for a path of 4096 characters or more.
    virtual void SetCommand(const std::string& path) = 0;
    // Splits text into words (SplitCommandLine): the program and its arguments.
    virtual void SetCommandLine(const std::string& text) = 0;
    virtual std::string GetCommand() = 0;
    virtual void SetArguments(const std::vector<std::string>& arguments) = 0;
    virtual std::vector<std::string> GetArguments() = 0;
    // The child's complete environment, entries passed unchanged.
    virtual void SetEnvironment(const std::vector<std::string>& environment) = 0;
    virtual std::vector<std::string> GetEnvironment() = 0;
    // "." (the default) inherits this process's directory.
    virtual void SetWorkingDirectory(const std::string& path) = 0;
    virtual std::string GetWorkingDirectory() = 0;
    // merge: standard error goes to the standard output pipe.
    virtual bool Invoke(bool merge) = 0;
    // timeoutUs all ones: no limit.
    virtual bool WaitForExit(uint64_t timeoutUs) = 0;
    // timeoutUs -1: none. The child is not killed at the time-out.
    virtual bool AsyncInvoke(bool merge, int64_t timeoutUs,
                             CompletionFunction completion) = 0;
    virtual bool Write(const std::string& text) = 0;
    // Reads up to bufferSize bytes; with fill until the buffer is full or the
    // stream ends. Text up to the first zero byte.
    virtual std::string Read(int32_t type, int32_t bufferSize, bool fill) = 0;
    // One line with its newline.
    virtual std::string ReadLine(int32_t type) = 0;
    virtual void CloseStream(int32_t type) = 0;
    virtual bool IsEof(int32_t type) = 0;
    virtual bool HasExited() = 0;
    // False before any run, while the child runs, and when its status was lost.
    virtual bool GetExitCode(int32_t& code) = 0;
    // Kills the child's process group.
    virtual bool Kill() = 0;
    virtual std::string GetLastError() = 0;
    virtual void GetOutputStream(int32_t type, Ref<FdStream>& out) = 0;
    virtual void GetInputStream(Ref<FdStream>& out) = 0;

    // The reaper's entries.
    virtual bool SetStatus(int32_t waitStatus) = 0;
    virtual int32_t GetPid() = 0;

  protected:
    virtual ~SysCommand() = default;
};

// Splits a command line into words: blanks and tabs separate them, quotes
// (double or single) group them, a backslash escapes the next character
// (inside double quotes too), and an escaped newline continues the line.
std::vector<std::string> SplitCommandLine(const std::string& text);

// What a waitpid status says.
struct DecodedStatus {
    int32_t exitCode = 1;
    int32_t signal = 0;
    bool coreDumped = false;
};
DecodedStatus DecodeWaitStatus(int32_t waitStatus);

// Settings, state, error text and counters: everything that needs no system call.
class SysCommandBase : public SysCommand, public LockableObjectImpl {
  public:
    SysCommandBase();
    ~SysCommandBase() override;

    void SetCommand(const std::string& path) override;
    void SetCommandLine(const std::string& text) override;
    std::string GetCommand() override;
    void SetArguments(const std::vector<std::string>& arguments) override;
    std::vector<std::string> GetArguments() override;
    void SetEnvironment(const std::vector<std::string>& environment) override;
    std::vector<std::string> GetEnvironment() override;
    void SetWorkingDirectory(const std::string& path) override;
    std::string GetWorkingDirectory() override;
    bool Write(const std::string& text) override;
    std::string Read(int32_t type, int32_t bufferSize, bool fill) override;
    std::string ReadLine(int32_t type) override;
    void CloseStream(int32_t type) override;
    bool IsEof(int32_t type) override;
    bool GetExitCode(int32_t& code) override;
    bool Kill() override;
    std::string GetLastError() override;

    std::string ToString() const override;
    int32_t GetMaxPathLength() const { return 4096; }

  protected:
    virtual bool ReadInt(int32_t type, char* buffer, int32_t length, int32_t& count) = 0;
    virtual void CloseStreamInt(int32_t type) = 0;
    virtual bool WriteInt(const std::string& text) = 0;
    virtual bool KillInt() = 0;
    std::string BaseToString() const;
    // The lock of a stream type; null for the combined stream of an unmerged run.
    Mutex* StreamLock(int32_t type);
    // The _eof slot of a stream type.
    int EofIndex(int32_t type) const;
    // The error text has a lock of its own: readers and writers of the
    // streams set it without the object lock.
    void SetLastError(const std::string& text);
    std::string LastErrorText() const;

    std::string _command;
    std::vector<std::string> _environment;
    std::vector<std::string> _arguments;
    std::string _workingDirectory = ".";
    std::atomic<bool> _merged{false};
    int32_t _exitCode = 1;
    bool _statusLost = false;
    int32_t _invokeCalled = SC_INVK_NONE;
    std::atomic<bool> _eof[2] = {false, false};
    uint16_t _timesRun = 0;
    std::atomic<uint16_t> _ioxs{0};
    int32_t _cantSignal = 0;
    std::atomic<uint64_t> _bytesRX{0};
    std::atomic<uint64_t> _bytesTX{0};
    std::atomic<int32_t> _procState{SC_IDLE};
    Mutex _inLock;
    Mutex _outLock;
    Mutex _errLock;

  private:
    Mutex _errorLock;
    std::string _lastError = "n/a";
};

class SysCommandPosix : public SysCommandBase {
  public:
    SysCommandPosix();
    ~SysCommandPosix() override;

    bool Invoke(bool merge) override;
    bool WaitForExit(uint64_t timeoutUs) override;
    bool AsyncInvoke(bool merge, int64_t timeoutUs,
                     CompletionFunction completion) override;
    bool HasExited() override;
    void GetOutputStream(int32_t type, Ref<FdStream>& out) override;
    void GetInputStream(Ref<FdStream>& out) override;
    bool SetStatus(int32_t waitStatus) override;
    int32_t GetPid() override;
    std::string ToString() const override;

    // The signal that ended the last run (0: none) and whether it dumped core.
    int32_t GetTermSignal();
    bool GetCoreDumped();

  protected:
    bool ReadInt(int32_t type, char* buffer, int32_t length, int32_t& count) override;
    void CloseStreamInt(int32_t type) override;
    bool WriteInt(const std::string& text) override;
    bool KillInt() override;

  private:
    class AsyncInvokeCallback;
    class AsyncInvokeTimeoutCallback;

    // Starts the program; throws on failure (see Invoke and AsyncInvoke).
    // stored: the completion function replaced the stored one.
    void Start(bool merge, CompletionFunction completion, bool& stored);
    // WaitForExit with the object lock held.
    bool WaitLocked(uint64_t timeoutUs);
    void Spawn(int inPipe[2], int outPipe[2], int errPipe[2], bool merge);
    void SpawnZukuser(char* const* argv, char* const* envp, int inRead, int outWrite,
                      int errWrite);
    void CloseStreams();
    // Under the status mutex.
    void DecodeStatusLocked();
    void RunCompletion();
    void OnTimeout(uint64_t sequence, const CompletionFunction& completion);
    void NotifyFailedStart(const CompletionFunction& completion, Exception* error);

    int32_t _in = -1;
    int32_t _out = -1;
    int32_t _err = -1;
    std::atomic<int32_t> _pid{-1};
    Ref<FdStream> _inStream;
    Ref<FdStream> _outStream;
    Ref<FdStream> _errStream;
    Ref<Service::Logger> _logger;
    bool _exited = false;
    int32_t _signal = 0;
    bool _coreDumped = false;
    Ref<Condition> _condition;
    Ref<LockableObject> _statusMutex;
    int32_t _waitStatus = 0;
    CompletionFunction _completion;
    uint64_t _sequence = 0;
    Ref<ScheduledItem> _timeoutItem;
};

// The pool that runs completions, failed-start notices and time-outs of
// asynchronous commands: the application's. The service application sets
// it at start-up; without it the calling thread's pool is used.
using CommandPoolSource = ThreadPool* (*)();
void SetCommandPoolSource(CommandPoolSource source);

// Sleeps the whole time, resuming after interruptions.
void SleepMicroseconds(uint64_t microseconds);

// Makes the system factory create SysCommandPosix objects; called once
// during single-threaded start-up.
void RegisterSysCommandCreator();

}  // namespace Quillet::System
