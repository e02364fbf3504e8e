#pragma once
// The process-wide child reaper: a table of running children by process id,
// polled with non-blocking waits every 50 ms from one long work item on the
// process thread pool, each end reported to its command (SetStatus). With no
// children the loop sleeps on a condition. The loop ends when its pool
// stops; commands then report the reaper as gone.
//
// A child whose status was lost (collected elsewhere, or its process id
// taken over by a newer child before its end was seen) is reported with
// kWaitStatusUnknown, never as a clean exit.

#include <cstdint>
#include <string>

namespace Quillet::System {

class SysCommand;
class ThreadPool;

namespace ReaperMgr {

// Starts the loop on pool (null: the calling thread's pool); true. A second
// call does nothing.
bool InitializeReaper(ThreadPool* pool = nullptr);
// Registers a started child under its GetPid.
void AddChild(SysCommand* command);
// Kills the command's process group when the table maps its pid to it (or
// when the reaper never started).
bool KillChild(SysCommand* command);
// SIGTERM, SIGCONT, then SIGKILL to the group; false when it was gone.
bool KillProcessGroup(int32_t pid);
bool IsNotRunning();
std::string GetLastError();
void CountFork();
std::string ToString();

// One reap pass, as the loop makes it.
void UpdateCmdObject();

}  // namespace ReaperMgr

}  // namespace Quillet::System
