#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/HalObjects.h"

namespace Brix::Inventory {

bool InventoryManagerImpl::ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) {
    return HalHost::ConfigureFirewall(open, tcpPort, udpPort);
}

}  // namespace Brix::Inventory
