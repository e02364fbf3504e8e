// qel built with the configuration-store integration switched off.
#include "brix/qel/QelEntry.h"
#include "brix/qel/QelVellumkit.h"
#include "brix/qel/cluster/ClusterModule.h"

int main(int argc, char** argv) {
    QelVellumkit::SetIntegrationSwitch([] { return false; });
    QelModules_AddRows(Brix::Cluster::ClusterModuleRows());
    return QelEntry_Main(argc, argv);
}
