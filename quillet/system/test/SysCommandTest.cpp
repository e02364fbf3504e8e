#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/file/test/TempDir.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Reaper.h"
#include "quillet/system/SysCommand.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/ThreadPoolFair.h"
#include "quillet/system/ZukernelHost.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

constexpr uint64_t kNoLimit = ~uint64_t{0};

// One pool for the whole binary, with the reaper on it, as the service
// application sets them up. The reaper's loop never ends, so the pool is
// kept until the process exits.
ThreadPool* ProcessPool() {
    static ThreadPool* pool = [] {
        Ref<ThreadPool> made;
        CreateThreadPoolFair(nullptr, made);
        ThreadPool* kept = made.Release();
        static ThreadPool* source = kept;
        SetCommandPoolSource([] { return source; });
        ReaperMgr::InitializeReaper(kept);
        return kept;
    }();
    return pool;
}

Ref<SysCommandPosix> Command(const std::string& line) {
    ProcessPool();
    Ref<SysCommandPosix> command(new SysCommandPosix());
    command->SetCommandLine(line);
    return command;
}

// Polls until the condition holds or a generous bound passes.
bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

std::string ReadAll(SysCommand& command, int32_t type) {
    std::string text;
    while (!command.IsEof(type)) {
        std::string piece = command.Read(type, 4096, false);
        if (piece.empty() && !command.IsEof(type)) break;
        text += piece;
    }
    return text;
}

// Processes of the group that have not ended (zombies are not counted: who
// reaps orphans depends on the machine).
int LiveMembers(pid_t group) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0, pgrp = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &parent,
                        &pgrp) == 3 &&
            pgrp == group && state != 'Z') {
            ++count;
        }
    }
    return count;
}

TEST(SysCommandTest, SplitsCommandLines) {
    using Words = std::vector<std::string>;
    struct Case {
        const char* line;
        Words words;
    } cases[] = {
        {"a \"b c\" 'd'", {"a", "b c", "d"}},
        {"a \"\" b", {"a", "", "b"}},
        {"''", {""}},
        {"a\\ b c", {"a b", "c"}},
        {"  lead\t\ttabs  ", {"lead", "tabs"}},
        {"x\"y z\"w", {"xy zw"}},
        {"\"in \\\"dq\\\"\"", {"in \"dq\""}},
        {"'sq \\ stays'", {"sq \\ stays"}},
        {"\\\"escaped\\'", {"\"escaped'"}},
        {"one\ntwo", {"one", "two"}},
        {"con\\\ntinued", {"continued"}},
        {"\"a\\\\b\"", {"a\\b"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;

    Ref<SysCommandPosix> command(new SysCommandPosix());
    command->SetCommandLine("/bin/echo \"b c\" d");
    EXPECT_EQ(command->GetCommand(), "/bin/echo");
    EXPECT_EQ(command->GetArguments(), (Words{"b c", "d"}));
    command->SetCommandLine("");
    EXPECT_EQ(command->GetCommand(), "");
    EXPECT_TRUE(command->GetArguments().empty());
}

TEST(SysCommandTest, DecodesWaitStatuses) {
    struct Case {
        int32_t status;
        int32_t exitCode;
        int32_t signal;
        bool core;
    } cases[] = {
        {0, 0, 0, false},
        {3 << 8, 3, 0, false},
        {255 << 8, 255, 0, false},
        {SIGKILL, 1, 9, false},
        {SIGSEGV | 0x80, 1, SIGSEGV, true},
        {(SIGSTOP << 8) | 0x7f, 1, 0, false},  // stopped
    };
    for (const Case& c : cases) {
        DecodedStatus decoded = DecodeWaitStatus(c.status);
        EXPECT_EQ(decoded.exitCode, c.exitCode) << c.status;
        EXPECT_EQ(decoded.signal, c.signal) << c.status;
        EXPECT_EQ(decoded.coreDumped, c.core) << c.status;
    }
}

TEST(SysCommandTest, RunsAShellAndCollectsItsOutputAndExitCode) {
    Ref<SysCommandPosix> command = Command("/bin/sh -c 'echo hi; exit 3'");
    ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
    EXPECT_EQ(ReadAll(*command, SC_STREAM_OUT), "hi\n");
    ASSERT_TRUE(command->WaitForExit(kNoLimit)) << command->GetLastError();
    int32_t code = -1;
    ASSERT_TRUE(command->GetExitCode(code));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(command->GetTermSignal(), 0);
    EXPECT_TRUE(command->HasExited());

    // The object runs again once the run was collected; standard error is
    // its own stream unless merged.
    command->SetCommandLine("/bin/sh -c 'echo out; echo oops >&2'");
    ASSERT_TRUE(command->Invoke(false));
    EXPECT_EQ(command->ReadLine(SC_STREAM_ERR), "oops\n");
    EXPECT_EQ(command->ReadLine(SC_STREAM_OUT), "out\n");
    ASSERT_TRUE(command->WaitForExit(kNoLimit));
    ASSERT_TRUE(command->GetExitCode(code));
    EXPECT_EQ(code, 0);
}

// The factory's form with a SysCommandSpec sets each non-empty field on a new
// command; an empty one leaves the command as the plain form makes it.
TEST(SysCommandTest, FactoryCommandFromASpecification) {
    ProcessPool();
    const SystemFactoryCreators saved = GetSystemFactoryCreators();
    RegisterSysCommandCreator();
    Ref<SysCommand> command;
    GetSystemFactory()->CreateSysCommand(
        SysCommandSpec{"/bin/sh", {"-c", "echo \"$QEL_SPEC:$(pwd)\""}, {"QEL_SPEC=set"}, "/tmp"},
        command);
    Ref<SysCommand> plain, empty;
    GetSystemFactory()->CreateSysCommand(plain);
    GetSystemFactory()->CreateSysCommand(SysCommandSpec{}, empty);
    GetSystemFactoryCreators() = saved;

    ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
    EXPECT_EQ(command->ReadLine(SC_STREAM_OUT), "set:/tmp\n");
    ASSERT_TRUE(command->WaitForExit(kNoLimit));
    int32_t code = -1;
    EXPECT_TRUE(command->GetExitCode(code));
    EXPECT_EQ(code, 0);

    EXPECT_EQ(empty->GetCommand(), plain->GetCommand());
    EXPECT_EQ(empty->GetArguments(), plain->GetArguments());
    EXPECT_EQ(empty->GetEnvironment(), plain->GetEnvironment());
    EXPECT_EQ(empty->GetWorkingDirectory(), plain->GetWorkingDirectory());
}

TEST(SysCommandTest, PassesEnvironmentWorkingDirectoryAndStandardInput) {
    Ref<SysCommandPosix> command =
        Command("/bin/sh -c 'read line; echo \"$line:$QEL_VALUE:$(pwd)\"'");
    command->SetEnvironment({"QEL_VALUE=42"});
    command->SetWorkingDirectory("/tmp");
    ASSERT_TRUE(command->Invoke(true)) << command->GetLastError();
    EXPECT_TRUE(command->Write("typed\n"));
    command->CloseStream(SC_STREAM_IN);
    EXPECT_EQ(command->ReadLine(SC_STREAM_COMBINED), "typed:42:/tmp\n");
    ASSERT_TRUE(command->WaitForExit(kNoLimit));
    int32_t code = -1;
    EXPECT_TRUE(command->GetExitCode(code));
    EXPECT_EQ(code, 0);
}

// Runs a shell that echoes its input line to both outputs, after closing the
// given descriptors of this process, so that the pipes take their numbers.
// 0 when the child read what was written and both outputs came back.
int EchoWithClosedDescriptors(const std::vector<int>& closed, bool merge) {
    ProcessPool();  // before the closing: the pool's own descriptors stay put
    for (int fd : closed) ::close(fd);
    Ref<SysCommandPosix> command =
        Command("/bin/sh -c 'read line || exit 9; echo \"out:$line\"; echo \"err:$line\" >&2'");
    if (!command->Invoke(merge)) return 1;
    if (!command->Write("typed\n")) return 2;
    command->CloseStream(SC_STREAM_IN);
    if (merge) {
        if (ReadAll(*command, SC_STREAM_COMBINED) != "out:typed\nerr:typed\n") return 3;
    } else {
        if (ReadAll(*command, SC_STREAM_OUT) != "out:typed\n") return 3;
        if (ReadAll(*command, SC_STREAM_ERR) != "err:typed\n") return 4;
    }
    int32_t code = -1;
    if (!command->WaitForExit(kNoLimit) || !command->GetExitCode(code)) return 5;
    return code == 0 ? 0 : 10 + code;
}

// A daemon may run with its standard descriptors closed: the pipes then get
// the numbers 0 to 2 in the parent and must still end up on 0, 1 and 2 of the
// child, each on its own.
TEST(SysCommandTest, PipesReachTheChildWhenTheParentHasStandardDescriptorsClosed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::vector<int> closed;
        bool merge;
    } cases[] = {
        {{0}, false}, {{1}, false}, {{2}, false}, {{0, 1}, false},
        {{0, 2}, false}, {{0, 1, 2}, false}, {{0, 1}, true}, {{1, 2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.closed) + (c.merge ? " merged" : ""));
        EXPECT_EXIT(std::_Exit(EchoWithClosedDescriptors(c.closed, c.merge)),
                    ::testing::ExitedWithCode(0), "");
    }
}

TEST(SysCommandTest, ReadWithFillReturnsEveryByteAndSeesTheEnd) {
    Ref<SysCommandPosix> command = Command("/bin/sh -c 'printf 0123456789'");
    ASSERT_TRUE(command->Invoke(false));
    EXPECT_EQ(command->Read(SC_STREAM_OUT, 64, true), "0123456789");
    EXPECT_TRUE(command->IsEof(SC_STREAM_OUT));
    EXPECT_FALSE(command->IsEof(SC_STREAM_ERR));
    EXPECT_TRUE(command->WaitForExit(kNoLimit));
    // The combined stream exists only for merged runs.
    EXPECT_THROW(command->Read(SC_STREAM_COMBINED, 8, false), InvalidArgumentException);
    EXPECT_EQ(command->Read(7, 8, false), "");
    EXPECT_EQ(command->GetLastError(), "invalid argument stream");
    EXPECT_EQ(command->Read(SC_STREAM_OUT, 0, false), "");
    EXPECT_EQ(command->GetLastError(), "invalid argument bufsize");
}

TEST(SysCommandTest, MergedOutputIsOneStream) {
    Ref<SysCommandPosix> command = Command("/bin/sh -c 'echo out; echo err >&2'");
    ASSERT_TRUE(command->Invoke(true));
    Ref<FdStream> out, err, combined, in;
    command->GetOutputStream(SC_STREAM_OUT, out);
    command->GetOutputStream(SC_STREAM_ERR, err);
    command->GetOutputStream(SC_STREAM_COMBINED, combined);
    command->GetInputStream(in);
    EXPECT_EQ(out.GetPtr(), err.GetPtr());
    EXPECT_EQ(out.GetPtr(), combined.GetPtr());
    EXPECT_NE(in.GetPtr(), out.GetPtr());
    EXPECT_EQ(ReadAll(*command, SC_STREAM_COMBINED), "out\nerr\n");
    EXPECT_TRUE(command->WaitForExit(kNoLimit));
    EXPECT_THROW(command->GetOutputStream(SC_STREAM_IN, out), InvalidArgumentException);
}

TEST(SysCommandTest, SignalsAndFailedExecsGiveTheirCodes) {
    // A killed child: exit code 1, signal 9.
    Ref<SysCommandPosix> command = Command("/bin/sh -c 'kill -9 $$'");
    ASSERT_TRUE(command->Invoke(false));
    ASSERT_TRUE(command->WaitForExit(kNoLimit));
    int32_t code = -1;
    ASSERT_TRUE(command->GetExitCode(code));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(command->GetTermSignal(), SIGKILL);

    // An executable whose interpreter is missing: execve fails in the child.
    QelTest::TempDir dir("qel-cmd-");
    std::string script = dir.Path("script");
    std::ofstream(script) << "#!/no/such/interpreter\n";
    ::chmod(script.c_str(), 0755);
    Ref<SysCommandPosix> failing = Command(script);
    ASSERT_TRUE(failing->Invoke(false));
    ASSERT_TRUE(failing->WaitForExit(kNoLimit));
    ASSERT_TRUE(failing->GetExitCode(code));
    EXPECT_EQ(code, 127);
}

TEST(SysCommandTest, KillEndsTheChildsProcessGroup) {
    Ref<SysCommandPosix> command = Command("/bin/sh -c 'sleep 30 & sleep 30; wait'");
    EXPECT_FALSE(command->Kill());
    EXPECT_EQ(command->GetLastError(),
              "Kill() can't be called unless Invoke returned true");
    ASSERT_TRUE(command->Invoke(false));
    int32_t group = command->GetPid();
    EXPECT_TRUE(command->Kill()) << command->GetLastError();
    EXPECT_TRUE(command->HasExited());
    EXPECT_NE(command->GetTermSignal(), 0);
    // The background sleep went with its group.
    EXPECT_TRUE(Eventually([&] { return LiveMembers(group) == 0; }));
}

TEST(SysCommandTest, StartAndSequenceErrors) {
    ProcessPool();
    Ref<SysCommandPosix> command(new SysCommandPosix());
    EXPECT_FALSE(command->WaitForExit(0));
    EXPECT_EQ(command->GetLastError(),
              "Invoke() was not called or did not complete, n/a");
    int32_t code = 0;
    EXPECT_FALSE(command->GetExitCode(code));
    EXPECT_EQ(command->GetLastError(), "Call Invoke() first");
    EXPECT_FALSE(command->Write("x"));
    EXPECT_EQ(command->GetLastError(),
              "Write() can't be called unless Invoke() returned true");
    Ref<FdStream> stream;
    EXPECT_THROW(command->GetInputStream(stream), InvalidStateException);

    EXPECT_NO_THROW(command->SetCommand(std::string(4095, 'x')));
    EXPECT_THROW(command->SetCommand(std::string(4096, 'x')), InvalidArgumentException);
    EXPECT_EQ(command->GetLastError(), "command must be less than 4096 characters");

    command->SetCommand("/no/such/program");
    EXPECT_FALSE(command->Invoke(false));
    EXPECT_EQ(command->GetLastError(),
              "Command must exist/be executable : /no/such/program");
    EXPECT_TRUE(command->HasExited());  // not running
    command->SetCommand("/bin/sh");
    command->SetWorkingDirectory("/no/such/dir");
    EXPECT_FALSE(command->Invoke(false));
    EXPECT_EQ(command->GetLastError(), "Unable to find working directory : /no/such/dir");

    command->SetCommandLine("/bin/sh -c 'sleep 5'");
    command->SetWorkingDirectory(".");
    ASSERT_TRUE(command->Invoke(false));
    EXPECT_FALSE(command->Invoke(false));
    EXPECT_EQ(command->GetLastError(),
              "Sequence Error  - Invoke() in process or WaitForExit() not called yet");
    EXPECT_FALSE(command->GetExitCode(code));
    EXPECT_EQ(command->GetLastError(),
              "Child process currently executing, call WaitForExit() instead");
    EXPECT_FALSE(command->WaitForExit(1000));
    EXPECT_EQ(command->GetLastError(), "Timeout occured after 1000 microseconds");
    EXPECT_TRUE(command->Kill());
}

// Counts the completion calls of one AsyncInvoke and what they carried.
struct Completions {
    std::mutex lock;
    int calls = 0;
    std::string kind;  // "" for none, else the exception's type
    std::string message;

    SysCommand::CompletionFunction Function() {
        return [this](SysCommand*, Exception* error) {
            std::lock_guard<std::mutex> hold(lock);
            ++calls;
            if (error) {
                kind = dynamic_cast<TimeoutException*>(error)      ? "timeout"
                       : dynamic_cast<InProgressException*>(error) ? "inProgress"
                       : dynamic_cast<FileIOException*>(error)     ? "file"
                                                                   : "other";
                message = error->what();
            }
        };
    }
    int Calls() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
};

TEST(SysCommandTest, AsyncInvokeCompletesOnceWithTheExitCode) {
    Completions done;
    Ref<SysCommandPosix> command = Command("/bin/sh -c 'exit 7'");
    ASSERT_TRUE(command->AsyncInvoke(false, -1, done.Function()));
    EXPECT_TRUE(Eventually([&] { return done.Calls() == 1; }));
    EXPECT_EQ(done.kind, "");
    int32_t code = -1;
    ASSERT_TRUE(command->GetExitCode(code));
    EXPECT_EQ(code, 7);
    EXPECT_NE(command->ToString().find("_invokeCalled(SC_INVK_CALLED)"),
              std::string::npos);
    EXPECT_EQ(done.Calls(), 1);
}

TEST(SysCommandTest, AsyncInvokeTimeOutCallsOnceAndTheLaterExitDoesNot) {
    Completions done;
    Ref<SysCommandPosix> command = Command("/bin/sh -c 'read line'");
    ASSERT_TRUE(command->AsyncInvoke(false, 1000, done.Function()));
    EXPECT_NE(command->ToString().find("_invokeCalled(SC_INVK_ASYNC)"),
              std::string::npos);
    ASSERT_TRUE(Eventually([&] { return done.Calls() == 1; }));
    EXPECT_EQ(done.kind, "timeout");
    EXPECT_EQ(done.message, "Operation timed out");
    EXPECT_EQ(command->GetLastError(), "AsyncInvoke timed out");

    // The child still runs, and its end is collected and waited for.
    EXPECT_FALSE(command->HasExited());
    command->CloseStream(SC_STREAM_IN);
    ASSERT_TRUE(command->WaitForExit(kNoLimit));
    int32_t code = -1;
    ASSERT_TRUE(command->GetExitCode(code));
    EXPECT_EQ(code, 1);  // read saw the end of its input
    EXPECT_EQ(done.Calls(), 1);
}

TEST(SysCommandTest, RefusedAsyncStartsStillCallTheirFunction) {
    Completions first, second, missing;
    Ref<SysCommandPosix> command = Command("/bin/sh -c 'read line'");
    ASSERT_TRUE(command->AsyncInvoke(false, -1, first.Function()));
    // A second start while the first runs is refused through its function,
    // and the first run's function stays in place.
    EXPECT_FALSE(command->AsyncInvoke(false, -1, second.Function()));
    ASSERT_TRUE(Eventually([&] { return second.Calls() == 1; }));
    EXPECT_EQ(second.kind, "inProgress");
    EXPECT_EQ(first.Calls(), 0);
    command->Write("done\n");
    ASSERT_TRUE(Eventually([&] { return first.Calls() == 1; }));
    EXPECT_EQ(first.kind, "");

    Ref<SysCommandPosix> absent = Command("/no/such/program");
    EXPECT_FALSE(absent->AsyncInvoke(false, 1000, missing.Function()));
    ASSERT_TRUE(Eventually([&] { return missing.Calls() == 1; }));
    EXPECT_EQ(missing.kind, "file");
    EXPECT_EQ(second.Calls(), 1);
}

// The hypervisor kernel's launch helper, loaded by its entry points from
// the project's own build of it.
TEST(SysCommandTest, LaunchesThroughTheHypervisorKernelHelper) {
    ProcessPool();
    SetZukuserLibraryPath(QEL_TEST_ZUKUSER_LIBRARY);
    ForceZukernelHost(1);
    Ref<SysCommandPosix> command = Command("/bin/sh -c 'echo hi; pwd; exit 3'");
    command->SetWorkingDirectory("/tmp");
    bool started = command->Invoke(false);
    std::string output = started ? ReadAll(*command, SC_STREAM_OUT) : "";
    bool waited = started && command->WaitForExit(kNoLimit);
    ForceZukernelHost(-1);
    ASSERT_TRUE(started) << command->GetLastError();
    EXPECT_EQ(output, "hi\n/tmp\n");
    ASSERT_TRUE(waited);
    int32_t code = -1;
    ASSERT_TRUE(command->GetExitCode(code));
    EXPECT_EQ(code, 3);
}

// ---- the reaper ----

// A command that records its reports, standing for a child the test made.
class RecordingCommand : public SysCommandPosix {
  public:
    explicit RecordingCommand(pid_t pid) : _fakePid(pid) {}
    int32_t GetPid() override { return _fakePid; }
    bool SetStatus(int32_t status) override {
        std::lock_guard<std::mutex> hold(_lock);
        _statuses.push_back(status);
        return true;
    }
    std::vector<int32_t> Statuses() {
        std::lock_guard<std::mutex> hold(_lock);
        return _statuses;
    }

  private:
    pid_t _fakePid;
    std::mutex _lock;
    std::vector<int32_t> _statuses;
};

// A child that exits with code when a byte arrives on its pipe.
struct Child {
    explicit Child(int code) {
        if (::pipe2(gate, O_CLOEXEC) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            while (::read(gate[0], &byte, 1) < 0) {
            }
            ::_exit(code);
        }
        ::close(gate[0]);
    }
    ~Child() {
        if (gate[1] >= 0) ::close(gate[1]);
    }
    void Release() {
        ::close(gate[1]);
        gate[1] = -1;
    }
    int gate[2];
    pid_t pid;
};

TEST(ReaperTest, LostStatusIsReportedAsUnknown) {
    ProcessPool();
    Child child(0);
    child.Release();
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);  // collected elsewhere
    Ref<RecordingCommand> command(new RecordingCommand(child.pid));
    ReaperMgr::AddChild(command.GetPtr());
    ASSERT_TRUE(Eventually([&] { return !command->Statuses().empty(); }));
    EXPECT_EQ(command->Statuses(), std::vector<int32_t>{kWaitStatusUnknown});

    // A command told so does not claim a clean exit.
    Ref<SysCommandPosix> real = Command("/bin/true");
    ASSERT_TRUE(real->Invoke(false));
    ASSERT_TRUE(real->WaitForExit(kNoLimit));
    ASSERT_TRUE(real->SetStatus(kWaitStatusUnknown));
    ASSERT_TRUE(real->WaitForExit(kNoLimit));
    int32_t code = -1;
    EXPECT_FALSE(real->GetExitCode(code));
    EXPECT_EQ(code, -1);
}

TEST(ReaperTest, ReplacedDuplicatePidStillGetsAFinalReport) {
    ProcessPool();
    Child child(5);
    Ref<RecordingCommand> older(new RecordingCommand(child.pid));
    Ref<RecordingCommand> newer(new RecordingCommand(child.pid));
    ReaperMgr::AddChild(older.GetPtr());
    ReaperMgr::AddChild(newer.GetPtr());
    EXPECT_EQ(older->Statuses(), std::vector<int32_t>{kWaitStatusUnknown});
    // Only the command now registered may kill the pid.
    EXPECT_FALSE(ReaperMgr::KillChild(older.GetPtr()));
    EXPECT_EQ(::kill(child.pid, 0), 0);
    child.Release();
    ASSERT_TRUE(Eventually([&] { return !newer->Statuses().empty(); }));
    ASSERT_EQ(newer->Statuses().size(), 1u);
    EXPECT_EQ(DecodeWaitStatus(newer->Statuses()[0]).exitCode, 5);
    EXPECT_EQ(older->Statuses().size(), 1u);
}

TEST(ReaperTest, StoppedChildIsKilledAndReported) {
    Ref<SysCommandPosix> command = Command("/bin/sh -c 'sleep 30'");
    ASSERT_TRUE(command->Invoke(false));
    ASSERT_EQ(::kill(command->GetPid(), SIGSTOP), 0);
    ASSERT_TRUE(command->WaitForExit(kNoLimit));
    EXPECT_TRUE(command->GetTermSignal() == SIGTERM ||
                command->GetTermSignal() == SIGKILL)
        << command->GetTermSignal();
}

TEST(ReaperTest, KillingAGoneGroupAnswersFalse) {
    Child child(0);
    child.Release();
    int status;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_FALSE(ReaperMgr::KillProcessGroup(child.pid));
    // Never this process's own group, nor every process.
    EXPECT_FALSE(ReaperMgr::KillProcessGroup(0));
    EXPECT_FALSE(ReaperMgr::KillProcessGroup(-1));
}

TEST(ReaperTest, ReportsItsStateAndErrors) {
    ProcessPool();
    EXPECT_FALSE(ReaperMgr::IsNotRunning());
    EXPECT_EQ(ReaperMgr::GetLastError(), "ReaperMgr: no such error");
    std::string dump = ReaperMgr::ToString();
    EXPECT_EQ(dump.rfind("CLASS: ReaperMgr {_runReaper(true), waits(", 0), 0u) << dump;
    EXPECT_NE(dump.find(", writeFailures(0), badValues(0), readFailures(0)}"),
              std::string::npos)
        << dump;
}

}  // namespace
