#pragma once
// A VM as the runtime-state fallback connects it, owning its attachment as
// the inventory's record copies do.

#include <memory>
#include <string>

#include "brix/qel/inventory/hal/TempenSupport.h"

namespace TempenTest {

inline TempenSupport::Inventory::LocalVm OwnedVm(const std::string& id,
                                                 const std::string& moId) {
    auto slot = std::make_shared<std::unique_ptr<TempenSupport>>();
    return {id,
            [slot, id, moId] {
                if (*slot) return false;
                *slot = std::make_unique<TempenSupport>(id, moId);
                return (*slot)->Connect();
            },
            [slot] { slot->reset(); }, [slot] { return slot->get(); }};
}

}  // namespace TempenTest
