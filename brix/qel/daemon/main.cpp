/*
 * Adds the module rows first, then runs QelEntry_Main for the exit status.
 */
#include "brix/qel/daemon/AgentModules.h"
#include "brix/qel/daemon/QelEntry.h"

int main(int argc, char** argv) {
    QelAgent_AddModuleRows();
    return QelEntry_Main(argc, argv);
}
