// qel built with the configuration-store integration switched off.
#include "brix/qel/daemon/QelEntry.h"
#include "brix/qel/daemon/QelMain.h"
#include "brix/qel/common/QelVellumkit.h"
#include "brix/qel/inventory/InventoryModule.h"

// Sets a switch that answers false and adds the inventory's rows before QelEntry_Main takes over,
// whose result becomes the process's exit code.
int main(int argc, char** argv) {
    QelVellumkit::SetIntegrationSwitch([] { return false; });
    QelModules_AddRows(Brix::Inventory::AgentModuleRows(Brix::MakeProcessAgentContext()));
    return QelEntry_Main(argc, argv);
}
