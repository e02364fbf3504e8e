#pragma once
// The master's side of capacity reservations for VMs that component
// protection is about to terminate: requests of all hosts (message 28) are
// batched for 30 seconds and handed to placement as reservation
// placements; a recommended host becomes a reservation, answered to the
// requesting host (message 29, or locally when the master asked itself);
// reservations expire after 180 seconds or go with their host, their VM's
// protection, or a real failover placement. Acts only on the master.
//
// Lock: "VmcpVmReservation" guards the repository and the pending batch;
// results are sent and placement is called without it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "brix/public/HostStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/inventory/Vm.h"
#include "brix/qel/policies/VmReservationResult.h"
#include "quillet/system/Ref.h"

namespace Quillet {
class Writer;
namespace Service {
class Logger;
}
}  // namespace Quillet

namespace Brix::Vmcp {

// The "Vmcp" logger.
Quillet::Service::Logger* GetVmcpLogger();

// Requesting host id -> its result.
using ReservationResults = std::unordered_map<std::string, Quillet::Ref<VmReservationResult>>;

class VmcpVmReservationManagerImpl {
  public:
    struct Deps {
        std::function<void(int64_t delayUs, std::function<void()>)> scheduleTimer;
        std::function<int64_t()> clock;  // monotonic microseconds
        std::function<void(const std::map<std::string, PlacementType>&)> addVmsToPlace;
        // Capacity was freed on this host.
        std::function<void()> reevaluateCapacity;
        std::function<std::string()> myHostId;
        std::string localHostId;  // the inventory's name for this host
        std::function<Quillet::Ref<Inventory::Vm>(const std::string&)> getVm;
        // Sends message 29 to the slave; false when there is no such slave.
        // May throw when the send fails.
        std::function<bool(const std::string& host, const std::string& text)> sendToSlave;
        // The master's own component protection takes its result.
        std::function<void(const VmReservationResult&)> deliverLocally;
    };
    struct Reservation {
        int64_t created = 0;
        std::string host;
        PlacementType type = VmReservation;
    };
    struct Request {
        std::string host;
        int64_t issueTime = 0;
        PlacementType type = VmReservation;
    };

    explicit VmcpVmReservationManagerImpl(Deps deps) : _deps(std::move(deps)) {}

    static bool IsReservationType(int32_t type) { return type >= 2 && type <= 4; }
    static bool IsReservationPlacement(const std::string& typeName);

    void SetClusterState(uint32_t state);
    void ProcessVmReservationRequest(const std::map<std::string, int32_t>& requests,
                                     const std::string& host, int64_t issueTime);
    // The batch timer's work.
    void HandOver();
    void ProcessRecommendation(const std::string& vm, const std::string& host,
                               const std::string& typeName, ReservationResults& results);
    // invalidRequest: the placement refused the request itself;
    // resourcesUnknown: some host's resources cannot be seen. The VM's and
    // its FT partner's inventory records, for an FT VM; else null.
    void ProcessFailedReservationRequest(const std::string& vm, int32_t type, bool invalidRequest,
                                         bool resourcesUnknown, const Inventory::Vm* record,
                                         const Inventory::Vm* partner,
                                         ReservationResults& results);
    void SendReservationResults(const ReservationResults& results);
    void CleanUpExpiredReservations();
    void HandleVmStateChanges(const std::vector<Quillet::Ref<Notifications::VmStateChange>>& changes);
    void HandleHostStateChanges(
        const std::vector<Quillet::Ref<Notifications::HostStateChange>>& changes);
    // An incoming placement takes over the VM's reservation (or, for a VM
    // gone from the inventory, just ends it); `canceled` gets the VMs whose
    // reservation it replaced. An FT VM without a reservation whose partner
    // holds one leaves the partner's alone.
    void CancelReservationsForPlacement(const std::map<std::string, int32_t>& placements,
                                        std::set<std::string>& canceled);
    bool CancelReservation(const std::string& vm);
    void GetReservations(std::unordered_map<std::string, Reservation>& out);
    void Dump(Quillet::Writer& out);

  private:
    // Lock held: drops the VM's request and reservation; true when a
    // reservation went.
    bool CancelLocked(const std::string& vm);

    Deps _deps;
    std::mutex _lock;
    std::unordered_map<std::string, Reservation> _reservations;
    std::unordered_map<std::string, Request> _requests;
    std::map<std::string, PlacementType> _pendingRequests;
    bool _handOverScheduled = false;
    bool _cleanupScheduled = false;
    bool _isMaster = false;
};

}  // namespace Brix::Vmcp
