/*
 * Collects the exit statuses of child processes by polling. InitializeReaper queues ProcessReaps
 * on a thread pool, where it runs until the run flag drops or the pool stops. AddChild enters a
 * command in the table under its pid, raises the watched count and wakes the loop. While children
 * are watched, the loop calls UpdateCmdObject about every 50 milliseconds, which checks each pid
 * without blocking, takes out the ended ones and hands their commands the status. KillChild and
 * the pass itself end process groups through KillProcessGroup. The table has one mutex and the
 * idle wait another, and no path here holds both.
 */
#include "quillet/system/Reaper.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "quillet/system/Clock.h"
#include "quillet/system/Condition.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SysCommand.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/Thread.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/ZukernelHost.h"

namespace Quillet::System::ReaperMgr {

namespace {

namespace Level = Service::Level;

std::atomic<bool> g_runReaper{false};
std::atomic<bool> g_initialized{false};
int64_t g_interval = 50000;
int64_t g_minimumSleep = 5000;
// Raised after the table entry is made and lowered when a pass removes it, so it can lag behind
// the table. If a pass reaps one counted child and one that AddChild has just entered, it goes
// from 1 to -1 and then back to 0. Tests must therefore use > 0 or < 1, not equality with 0.
std::atomic<int32_t> g_watched{0};
std::atomic<int64_t> g_reaperThreadId{0};
std::atomic<int32_t> g_reaperProcessId{0};
std::atomic<int64_t> g_lastReapTime{0};
std::atomic<int32_t> g_reportFailures{0};
std::atomic<uint32_t> g_waits{0}, g_reaps{0}, g_sleeps{0};
std::atomic<uint8_t> g_reapFailed{0};
std::atomic<uint16_t> g_forks{0};
const uint8_t g_writeFailures = 0, g_badValues = 0, g_readFailures = 0;

// Made on first use and kept for the process: commands may register before
// the loop starts, and the loop never ends while the process runs.
struct State {
    Ref<LockableObject> tableMutex;
    Ref<LockableObject> waitMutex;
    Ref<Condition> condition;
    std::map<int64_t, Ref<SysCommand>> table;
    std::string lastError;  // under tableMutex
};

State& GetState() {
    static State* state = [] {
        State* s = new State();
        GetSystemFactory()->CreateMutex(s->tableMutex);
        GetSystemFactory()->CreateMutex(s->waitMutex);
        GetSystemFactory()->CreateCondition(s->condition);
        return s;
    }();
    return *state;
}

Service::Logger* ReaperLogger() {
    static Service::Logger* logger = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { Service::MakeModuleLogger(logger, "ReaperMgr"); });
    return logger;
}

// With the default action an ended child stays a zombie until waitpid collects it. Were SIGCHLD
// ignored, the kernel would drop the status and waitpid would fail with ECHILD.
void SetSigHandler() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGCHLD, &action, nullptr) != 0) {
        int error = errno;
        QUILLET_LOG(ReaperLogger(), Level::Error, "%1: sigaction() failed %2 %3",
                    "SetSigHandler", error, GetErrorText(error));
    }
}

void Reset() {
    State& state = GetState();
    // Declared outside the lock's scope, so the table's references are dropped only after
    // tableMutex is free and no command's destructor runs under it from here.
    std::map<int64_t, Ref<SysCommand>> released;
    {
        Locker hold(*state.tableMutex);
        g_runReaper.store(false, std::memory_order_seq_cst);
        g_reaperThreadId.store(0);
        g_reaperProcessId.store(0);
        released.swap(state.table);
        g_watched.store(0);
    }
}

void ReportExit(SysCommand* command, int32_t status) {
    if (command->SetStatus(status)) {
        g_lastReapTime.store(GetMonotonicTimeUs(), std::memory_order_seq_cst);
    } else {
        g_reportFailures.fetch_add(1);
    }
}

int Signal(int32_t pid, int signal) {
    // The hypervisor kernel has no process groups to signal.
    return IsZukernelHost() ? ::kill(pid, signal) : ::killpg(pid, signal);
}

// How often the idle loop looks whether its pool is stopping.
constexpr int64_t kShutdownPollUs = 1000000;

void ProcessReaps(ThreadPool* pool) {
    g_reaperThreadId.store(GetThreadId());
    g_reaperProcessId.store(::getpid());
    int rc = ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    const char* failed = "pthread_setcanceltype() failed errno:%1 %2";
    if (rc == 0) {
        rc = ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        failed = "pthread_setcancelstate() failed errno:%1 %2";
    }
    if (rc != 0) {
        std::string text = FormatString(failed, rc, GetErrorText(rc));
        {
            Locker hold(*GetState().tableMutex);
            GetState().lastError = text;
        }
        g_runReaper.store(false);
        QUILLET_LOG(ReaperLogger(), Level::Error, "%1: %2", "ProcessReaps", text);
        Reset();
        return;
    }

    State& state = GetState();
    int64_t deadline = GetMonotonicTimeUs() + g_interval;
    int64_t rest = g_interval;
    // The loop also ends when its pool stops, so that the pool's threads can
    // leave at shutdown.
    while (g_runReaper.load() && !pool->IsShutdownInitiated()) {
        if (g_watched.load() > 0) {
            ::usleep(static_cast<useconds_t>(rest));
            g_sleeps.fetch_add(1, std::memory_order_relaxed);
            int64_t now = GetMonotonicTimeUs();
            // A signal can end usleep early. With an interval of 50000, waking after 20000 leaves
            // 30000, which is slept out; waking after 47000 leaves 3000, below the minimum of
            // 5000, so the pass runs at once.
            rest = deadline - now;
            if (rest >= g_minimumSleep) continue;
            UpdateCmdObject();
            deadline = GetMonotonicTimeUs() + g_interval;
            rest = g_interval;
        } else {
            Locker hold(*state.waitMutex);
            // Checked again under waitMutex, which AddChild holds while it raises the count and
            // signals. Without this, a signal sent just before the wait would be lost and the new
            // child left unpolled for up to a second.
            if (g_watched.load() < 1) {
                state.condition->TimedWait(*state.waitMutex, kShutdownPollUs);
            }
            // A child added while the loop waited starts a full interval.
            deadline = GetMonotonicTimeUs() + g_interval;
            rest = g_interval;
        }
    }
    Reset();
}

}  // namespace

bool InitializeReaper(ThreadPool* pool) {
    if (g_runReaper.load()) return true;
    g_interval = 50000;
    g_minimumSleep = 5000;
    SetSigHandler();
    GetState();
    if (!pool) pool = GetThreadPool();
    if (!pool) throw NotInitializedException("thread pool", "for the child reaper");
    // Set before the task is queued: a pool thread that started first would find the flag false
    // and leave the loop at once.
    g_runReaper.store(true, std::memory_order_seq_cst);
    g_initialized.store(true);
    Ref<ThreadPool> held(pool);
    pool->Enqueue([held] { ProcessReaps(held.GetPtr()); });
    QUILLET_LOG(ReaperLogger(), Level::Info, "ReaperManager Initialized");
    return true;
}

void UpdateCmdObject() {
    State& state = GetState();
    // Both lists are worked off after tableMutex is dropped. The lock is not re-entrant, so a
    // command that called AddChild or KillChild while taking its status would otherwise block on
    // its own thread.
    std::vector<std::pair<Ref<SysCommand>, int32_t>> finished;
    std::vector<int64_t> stopped;
    {
        Locker hold(*state.tableMutex);
        for (auto it = state.table.begin(); it != state.table.end();) {
            g_waits.fetch_add(1, std::memory_order_relaxed);
            int status = 0;
            // WNOHANG returns 0 for a child still running, so the pass does not block while it
            // holds the table. WUNTRACED makes stopped children show up too.
            pid_t r =
                ::waitpid(static_cast<pid_t>(it->first), &status, WNOHANG | WUNTRACED);
            if (r == -1) {
                int error = errno;
                // ECHILD means there is no such child left to wait for, so the entry goes. After
                // another error it stays and the next pass tries again.
                if (error != ECHILD) {
                    ++it;
                    continue;
                }
                g_reapFailed.fetch_add(1, std::memory_order_relaxed);
                QUILLET_LOG(ReaperLogger(), Level::Error,
                            "%1: waitpid(pid = %2) failed %3 %4", "UpdateCmdObject",
                            it->first, error, GetErrorText(error));
                // Its status went elsewhere: unknown, not a clean exit.
                finished.emplace_back(std::move(it->second), kWaitStatusUnknown);
                it = state.table.erase(it);
                g_watched.fetch_sub(1);
            } else if (r == 0) {
                ++it;
            } else if (WIFSTOPPED(status)) {
                // The entry stays in the table, so that a later pass can collect the exit that the
                // kill below brings about.
                stopped.push_back(it->first);
                ++it;
            } else {
                g_reaps.fetch_add(1, std::memory_order_relaxed);
                finished.emplace_back(std::move(it->second), status);
                it = state.table.erase(it);
                g_watched.fetch_sub(1);
            }
        }
    }
    for (auto& [command, status] : finished) ReportExit(command.GetPtr(), status);
    // A stopped child is ended, not resumed.
    for (int64_t pid : stopped) KillProcessGroup(static_cast<int32_t>(pid));
}

void AddChild(SysCommand* command) {
    State& state = GetState();
    Ref<SysCommand> replaced;
    int32_t pid;
    {
        Locker hold(*state.tableMutex);
        pid = command->GetPid();
        auto it = state.table.find(pid);
        if (it != state.table.end()) {
            QUILLET_LOG(
                ReaperLogger(), Level::Error,
                "Reaper had to discard pid %1, process exit code may be wrong/missing",
                pid);
            replaced = std::move(it->second);
            it->second = command;
        } else {
            state.table.emplace(pid, Ref<SysCommand>(command));
        }
    }
    if (replaced) {
        // The earlier child's end went unseen; its command still learns
        // that it ended.
        ReportExit(replaced.GetPtr(), kWaitStatusUnknown);
        // The new command took over an existing entry, so the number of entries, and with it
        // g_watched, stays as it is.
        return;
    }
    Locker hold(*state.waitMutex);
    g_watched.fetch_add(1);
    state.condition->Signal();
}

bool KillChild(SysCommand* command) {
    if (!g_initialized.load()) return KillProcessGroup(command->GetPid());
    State& state = GetState();
    int32_t pid;
    {
        Locker hold(*state.tableMutex);
        pid = command->GetPid();
        auto it = state.table.find(pid);
        // Once a child is reaped, the kernel may give its pid to another process. A command that
        // no longer owns the entry for its pid is therefore refused and nothing is signalled.
        if (it == state.table.end() || it->second.GetPtr() != command) return false;
    }
    return KillProcessGroup(pid);
}

bool KillProcessGroup(int32_t pid) {
    // A pid of 0 or below would signal this process's own group or every process.
    if (pid <= 0) return false;
    // A stopped process does not act on SIGTERM until it is continued, so SIGCONT follows. SIGKILL
    // then ends what is left, and is tried even when SIGTERM failed for a reason other than ESRCH.
    bool terminated = Signal(pid, SIGTERM) == 0;
    if (!terminated) {
        int error = errno;
        if (error == ESRCH) return false;
        QUILLET_LOG(ReaperLogger(), Level::Error,
                    "killpg(%1, SIGTERM) failed, error:%2 detail:%3", pid, error,
                    GetErrorText(error));
    } else if (Signal(pid, SIGCONT) != 0) {
        int error = errno;
        if (error == ESRCH) return true;
        QUILLET_LOG(ReaperLogger(), Level::Error,
                    "killpg(%1, SIGCONT) failed, error:%2 detail:%3", pid, error,
                    GetErrorText(error));
    }
    ::sched_yield();
    if (Signal(pid, SIGKILL) == 0) {
        ::sched_yield();
        return true;
    }
    int error = errno;
    // Nothing is left to kill. That counts as success only if the SIGTERM had been delivered
    // before.
    if (error == ESRCH) return terminated;
    QUILLET_LOG(ReaperLogger(), Level::Error,
                "killpg(%1, SIGKILL) failed, error:%2 detail:%3", pid, error,
                GetErrorText(error));
    return false;
}

// True before InitializeReaper and again after Reset; already false while the loop is still queued
// on the pool.
bool IsNotRunning() {
    return !g_runReaper.load();
}

std::string GetLastError() {
    State& state = GetState();
    Locker hold(*state.tableMutex);
    return state.lastError.empty() ? std::string("ReaperMgr: no such error")
                                   : state.lastError;
}

void CountFork() {
    g_forks.fetch_add(1, std::memory_order_relaxed);
}

std::string ToString() {
    std::string head = FormatString(
        "CLASS: ReaperMgr {_runReaper(%1), waits(%2), reaps(%3), sleeps(%4), forks(%5), "
        "reapFailed(%6)",
        g_runReaper.load(), g_waits.load(), g_reaps.load(), g_sleeps.load(),
        static_cast<uint32_t>(g_forks.load()),
        static_cast<uint32_t>(g_reapFailed.load()));
    return FormatString("%1, writeFailures(%2), badValues(%3), readFailures(%4)}", head,
                        static_cast<uint32_t>(g_writeFailures),
                        static_cast<uint32_t>(g_badValues),
                        static_cast<uint32_t>(g_readFailures));
}

}  // namespace Quillet::System::ReaperMgr
