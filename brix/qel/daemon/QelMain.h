#pragma once
// The agent's run routine: the PID file and its guard, the module start table
// in its fixed order, the resource checkers, the main thread lent to the
// thread pool's main-thread queue, and the orderly stop.
//
// Start order: the first group of rows stops at its first failure; the task
// settings step runs after it whatever it gave (the thread limits only when
// the whole group started), and a failure of the group then ends the run
// with -1 without a line of its own. The rows after the task settings stop
// at the first failure: a silent row leaves the reason to the module's own
// log, a reported row adds "Failed to start modules". Either way the status
// is -1 and the PID-file guard removes the PID file.
//
// Threads: everything here runs on the main thread. The modules start their
// own threads and queues on the process thread pool; once they have started,
// the main thread serves the pool's main-thread queue until the pool stops.
// The signal handlers only set a flag (SIGUSR2) or end the process at once
// (SIGTERM), so they take no lock of the agent's.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/common/QelModuleRow.h"

struct QelModuleTable {
    std::vector<QelModuleRow> first;
    // Told whether every row of the first group started.
    std::function<void(bool firstGroupStarted)> taskSettings;
    std::vector<QelModuleRow> rest;
};

// One agent's part of the table: its context, its links to the placement
// module, which this library's rows hand the service object, and the rows
// of its modules built over this library.
struct QelAgentRows {
    Quillet::Ref<Brix::AgentContext> context;
    Quillet::Ref<Brix::PlacementLinks> placement;
    std::vector<QelModuleRow> rows;
};
// The agent's table: the rows of this library's modules and the agent's
// own rows, in the order of their positions. Made anew at each call; an
// agent without a context gives this library's rows the process's.
QelModuleTable QelModules_Table(const QelAgentRows& agent);
// The table of the process's agent, the one main set up (QelModules_AddRows,
// QelModules_SetAgent).
QelModuleTable QelModules_Table();
// The program's own rows, for the modules built over this library (the
// inventory, cluster manager, placement, execution, policies, monitors);
// main adds them before QelEntry_Main. They follow the task settings, each
// at its position among this library's rows.
void QelModules_AddRows(std::vector<QelModuleRow> rows);
// The agent's context and its links to the placement module, which this
// library's rows hand the service object; main sets them with its rows.
// Unset, the service object takes the process's context and no placement.
void QelModules_SetAgent(Quillet::Ref<Brix::AgentContext> context,
                         Quillet::Ref<Brix::PlacementLinks> placement);

// The soft open-file limit up to the hard one, as daemons run: floods of
// connections then meet the bounds of the agent's ports, not a lack of
// descriptors. Run at the start of Qel_Main.
void Qel_RaiseDescriptorLimit();

// 0 when every row started, else -1.
int32_t QelModules_Start(const QelModuleTable& table);

// 0 after an orderly stop, -1 when a module fails to start or an exception
// escapes; the stop paths may end the process instead of returning.
int32_t Qel_Main();
// With the PID file at pidFile instead of the fixed path (tests).
int32_t Qel_Main(const QelModuleTable& table, const std::string& pidFile);
// Removes the PID file; swallows every core-library exception.
void Qel_RemovePidFile();
// With a stop under way: removes the PID file and quick-exits with 1;
// otherwise removes it and stops the thread pool.
void Qel_Shutdown(bool stopping);
