/*
 * Adds the agent's module rows, then exits with QelEntry_Main's result.
 */
#include "brix/qel/AgentModules.h"
#include "brix/qel/QelEntry.h"

int main(int argc, char** argv) {
    QelAgent_AddModuleRows();
    return QelEntry_Main(argc, argv);
}
