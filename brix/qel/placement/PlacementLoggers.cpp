/*
 * Builds the logger in a function-local static, so that concurrent first callers make it once and
 * later ones share the pointer.
 */
#include "brix/qel/placement/PlacementLoggers.h"

#include "quillet/system/Logger.h"

namespace Brix::Placement {

Quillet::Service::Logger* GetPlacementLogger() {
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "Placement");
        return made;
    }();
    return logger;
}

}  // namespace Brix::Placement
