#include "brix/qel/common/PlacementForService.h"

#include <atomic>

namespace {
std::atomic<Brix::PlacementForService*> g_placement{nullptr};
}  // namespace

void Brix::SetPlacementForService(Brix::PlacementForService* placement) {
    g_placement.store(placement);
}

Brix::PlacementForService* Brix::GetPlacementForService() { return g_placement.load(); }
