#pragma once
// The base of the inventory's counted records (VMs, datastores, hosts).
// Modules work on copies that the inventory manager hands out.

#include <string>

#include "quillet/system/Object.h"

namespace Brix::Inventory {

class InventoryObjBase : public Quillet::ObjectImpl {
  public:
    virtual const std::string& GetId() const = 0;
    virtual void SetId(const std::string& id) = 0;
};

// The key under which every agent keeps its own host.
inline constexpr const char* kLocalHostKey = "__localhost__";

}  // namespace Brix::Inventory
