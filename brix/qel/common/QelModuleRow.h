#pragma once
// A row of the agent's module start table, and the rows' positions: what a
// module hands the run routine (daemon/QelMain.h) so that it is started in
// its place.

#include <functional>

struct QelModuleRow {
    enum class OnFailure { NoResult, Silent, Reported };
    const char* name;
    std::function<bool()> start;
    OnFailure onFailure;
    // The row's place in the agent's start table (QelModules_Table sorts by
    // it), so the modules that handle work exist before the host connection
    // and the election bring any.
    int position = 0;
};

// Start-table positions of the rows after the task settings.
namespace QelModulePosition {
enum : int {
    ProfilerObject = 11,
    ProfilingService,
    ProfileManager,
    EventManager,
    Inventory,
    ClusterManager,
    Placement,
    Execution,
    Policies,
    Monitors,
    Ports,
    HostConnection,
    ClusterManagerRun,
    ServiceRun,
    LogServiceRegistration,
    SoapStart,
};
}
