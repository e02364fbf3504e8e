#include "brix/qel/policies/PlacementForPolicies.h"

#include <atomic>

namespace Brix::Policies {
namespace {
// The placement manager lives until the process ends, so a plain pointer.
std::atomic<PlacementForPolicies*> g_placement{nullptr};
}  // namespace

void SetPlacementForPolicies(PlacementForPolicies* placement) {
    g_placement.store(placement);
}

PlacementForPolicies* GetPlacementForPolicies() {
    return g_placement.load();
}

}  // namespace Brix::Policies
