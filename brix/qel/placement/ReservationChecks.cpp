#include "brix/qel/placement/ReservationChecks.h"

#include "brix/qel/placement/PlacementLoggers.h"
#include "brix/qel/placement/PlacementManager.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Placement {

namespace {
Quillet::Service::Logger* Log() { return GetPlacementLogger(); }
}  // namespace

bool ReservationChecks::CheckOne(const std::string& path, const std::string& type,
                                 PlacementFault& fault) {
    constexpr const char* kTag = "VmcpVmRM::CheckOneReservationRequest";
    Ref<Inventory::Vm> vm = _source.GetVm(path);
    if (!vm) {
        QUILLET_LOG(Log(), Level::Verbose, "[%1] Vm %2 is not in inventory.", kTag, path);
        fault = PlacementFault::ManagedObjectNotFound;
        return false;
    }
    if (vm->globalPowerState != Inventory::poweredOn) {
        QUILLET_LOG(Log(), Level::Warning,
                    "[%1] VM %2 is not powered on. Ignore the reservation request.", kTag, path);
        fault = PlacementFault::InvalidPowerState;
        return false;
    }
    if (type == "VmReservation") return true;
    const char* what = type == "FtReserveSecondary" ? "reserve secondary" : "reserve failover";
    if (vm->vmType != Inventory::ftPrimary) {
        QUILLET_LOG(Log(), Level::Warning,
                    "[%1] Vm %2 is to %3 but it is not a primary. Ignore the reservation request.",
                    kTag, path, what);
        fault = PlacementFault::InvalidState;
        return false;
    }
    if (!vm->ftPairCfg.IsSet() || vm->ftPairCfg.GetValue() == path) {
        QUILLET_LOG(Log(), Level::Warning,
                    "[%1] Vm %2 is to %3 but its pair config %4 is not correct. Ignore the "
                    "reservation request.",
                    kTag, path, what, vm->ftPairCfg.GetValueOr("<unset>"));
        fault = PlacementFault::InvalidState;
        return false;
    }
    return true;
}

void ReservationChecks::CheckReservationRequests(PlacementRequest& request,
                                                 NotPlacedList& notPlaced) {
    auto& entries = request.entries;
    for (auto it = entries.begin(); it != entries.end();) {
        PlacementFault fault = PlacementFault::InvalidState;
        if (!Vmcp::VmcpVmReservationManagerImpl::IsReservationPlacement(it->type) ||
            CheckOne(it->vmCfgPath, it->type, fault)) {
            ++it;
            continue;
        }
        AddNotPlacedVm(it->vmCfgPath, "VmCannotPlace", it->type, fault, notPlaced);
        it = entries.erase(it);
    }
}

void ReservationChecks::CancelReservationsForPlacementRequest(const PlacementRequest& request,
                                                              std::set<std::string>& canceled) {
    std::map<std::string, int32_t> placements;
    for (const PlacementRequestEntry& entry : request.entries)
        placements.emplace(entry.vmCfgPath, static_cast<int32_t>(TypeValue(entry.type)));
    _reservations.CancelReservationsForPlacement(placements, canceled);
}

bool ReservationChecks::ProcessFtReserveFailover(const TypeTable& types, const Inventory::Vm& vm,
                                                 NotPlacedList& notPlaced,
                                                 Ref<Inventory::Vm>& partner) {
    constexpr const char* kTag = "VmcpVmRM::ProcessFtReserveFailover";
    const std::string secondary = vm.ftPairCfg.GetValueOr("");
    const char* reason = nullptr;
    if (types.count(secondary)) {
        reason = "[%1] Invalid %2 request for %3 because its secondary has placement request";
    } else if (!(partner = _source.GetVm(secondary))) {
        reason = "[%1] Invalid %2 request for %3 because its secondary isn't in inventory";
    }
    if (!reason) return true;
    QUILLET_LOG(Log(), Level::Warning, reason, kTag, "FtReserveFailover", vm.id);
    AddNotPlacedVm(vm.id, "VmCannotPlace", "FtReserveFailover", PlacementFault::InvalidState,
                   notPlaced);
    return false;
}

void ConnectReservations(PlacementManager& manager,
                         Vmcp::VmcpVmReservationManagerImpl& reservations,
                         std::function<void(std::function<void()>)> schedule) {
    auto send = [&reservations, schedule](Vmcp::ReservationResults results) {
        if (results.empty()) return;
        schedule([&reservations, results] { reservations.SendReservationResults(results); });
    };
    manager.SetReservationHooks(
        [&reservations, send](const std::string& vm, const std::string& host,
                              const std::string& type) {
            Vmcp::ReservationResults results;
            reservations.ProcessRecommendation(vm, host, type, results);
            send(std::move(results));
        },
        [&reservations, send](const PlacementManager::FailedReservationInfo& failed) {
            Vmcp::ReservationResults results;
            reservations.ProcessFailedReservationRequest(
                failed.vm, static_cast<int32_t>(failed.type), failed.invalidRequest,
                failed.resourcesUnknown, failed.record.GetPtr(), failed.partner.GetPtr(), results);
            send(std::move(results));
        });
}

}  // namespace Brix::Placement
