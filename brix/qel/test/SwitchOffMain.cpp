// qel built with the configuration-store integration switched off.
#include "brix/qel/QelEntry.h"
#include "brix/qel/QelVellumkit.h"

int main(int argc, char** argv) {
    QelVellumkit::SetIntegrationSwitch([] { return false; });
    return QelEntry_Main(argc, argv);
}
