#include "brix/qel/QelEntry.h"
#include "brix/qel/cluster/ClusterModule.h"

int main(int argc, char** argv) {
    QelModules_AddRows(Brix::Cluster::ClusterModuleRows());
    return QelEntry_Main(argc, argv);
}
