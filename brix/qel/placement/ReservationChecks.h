#pragma once
// The reservation manager's share of placement: which reservation entries
// of a request can be honoured, which reservations an incoming placement
// takes over, and the hooks through which the manager's recommendations and
// failures of reservation placements become results for the requesters.

#include <functional>

#include "brix/qel/placement/RequestPreparation.h"
#include "brix/qel/policies/VmcpVmReservationManager.h"

namespace Brix::Placement {

class PlacementManager;

class ReservationChecks : public ReservationSource {
  public:
    ReservationChecks(Vmcp::VmcpVmReservationManagerImpl& reservations, PreparationSource& source)
        : _reservations(reservations), _source(source) {}

    void CheckReservationRequests(PlacementRequest& request, NotPlacedList& notPlaced) override;
    void CancelReservationsForPlacementRequest(const PlacementRequest& request,
                                               std::set<std::string>& canceled) override;
    bool ProcessFtReserveFailover(const TypeTable& types, const Inventory::Vm& vm,
                                  NotPlacedList& notPlaced,
                                  Quillet::Ref<Inventory::Vm>& partner) override;

  private:
    // False, with the fault, when the entry cannot be honoured.
    bool CheckOne(const std::string& vm, const std::string& type, PlacementFault& fault);

    Vmcp::VmcpVmReservationManagerImpl& _reservations;
    PreparationSource& _source;
};

// The manager's reservation hooks reach the reservation manager; results go
// out on work items of `schedule`, never under the manager's locks.
void ConnectReservations(PlacementManager& manager,
                         Vmcp::VmcpVmReservationManagerImpl& reservations,
                         std::function<void(std::function<void()>)> schedule);

}  // namespace Brix::Placement
