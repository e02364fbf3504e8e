#include "brix/qel/QelEntry.h"

int main(int argc, char** argv) {
    return QelEntry_Main(argc, argv);
}
