#pragma once
// Turns a placement request into what an engine places: the entries that can
// be placed at all, the eligible hosts, the Mossel, Korv agent and other VMs
// (the others by restart priority), each VM's compatible hosts, and for the
// FT secondary types the secondary record the engine really places.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "brix/qel/inventory/Host.h"
#include "brix/qel/placement/RestartTiers.h"
#include "brix/qel/placement/SimplePlacementEngine.h"

namespace Brix::Placement {

struct PlacementRequestEntry {
    std::string type;       // placement type name
    std::string vmCfgPath;  // the VM's identifier
};

struct PlacementRequest {
    uint32_t requestId = 0;
    std::vector<PlacementRequestEntry> entries;
};

// A compatibility list: the VMs of one compatibility mask share one, and
// nobody changes it.
using HostIdArray = std::shared_ptr<const std::vector<std::string>>;
using CompatibleHostLists = std::unordered_map<std::string, HostIdArray>;  // VM id -> hosts

struct VmFileAccessResult {
    std::string file;
    bool accessible = false;
    bool hasFault = false;
    std::string fault;  // its text, for the log
};

// What the preparation reads from the data source, the inventory, the
// cluster configuration and the datastore system.
class PreparationSource {
  public:
    virtual ~PreparationSource() = default;
    virtual std::vector<Quillet::Ref<Inventory::Host>> GetInventoryHosts() = 0;
    // A copy of the VM's record, null when the inventory has none.
    virtual Quillet::Ref<Inventory::Vm> GetVm(const std::string& path) = 0;
    // VM id -> compatible host ids; restart lists when `restart`, else the
    // migration lists.
    virtual void GetCompatibleHosts(const std::set<std::string>& ids, bool restart,
                                    CompatibleHostLists& out) = 0;
    virtual bool IsMosselVm(const std::string& path) = 0;
    virtual bool LookupAgentVm(const std::string& path) = 0;
    virtual bool IsDraloEnabled() = 0;
    virtual bool IsZezSupportedHost() = 0;
    virtual bool IsOnDraloDatastore(const std::string& path) = 0;
    virtual bool IsOnLocalDraloDatastore(const std::string& path) = 0;
    // May throw; the check is then skipped for this request.
    virtual std::vector<VmFileAccessResult> CheckVmFileAccessibility(
        const std::vector<std::string>& files) = 0;
    // Not-placed events for VMs found inaccessible: path -> fault.
    virtual void PostNotPlacedEvents(
        const std::map<std::string, PlacementFault>& events) = 0;
    virtual std::string GetLocalHostId() = 0;
};

// The reservation manager's share of a request.
class ReservationSource {
  public:
    virtual ~ReservationSource() = default;
    // Takes out the reservation entries that cannot be honoured.
    virtual void CheckReservationRequests(PlacementRequest& request,
                                          NotPlacedList& notPlaced) = 0;
    virtual void CancelReservationsForPlacementRequest(
        const PlacementRequest& request, std::set<std::string>& canceled) = 0;
    // False when the VM is to be left out; else `partner` is its FT partner.
    virtual bool ProcessFtReserveFailover(const TypeTable& types, const Inventory::Vm& vm,
                                          NotPlacedList& notPlaced,
                                          Quillet::Ref<Inventory::Vm>& partner) = 0;
};

class RequestPreparation {
  public:
    using Engine = std::function<bool(PlacementRequestInfo&)>;  // the current engine

    RequestPreparation(PreparationSource& source, ReservationSource& reservations,
                       RestartTiers& tiers, Engine engine)
        : _source(source),
          _reservations(reservations),
          _tiers(tiers),
          _engine(std::move(engine)) {}

    // False when no VM is left to place, else the engine's answer.
    bool PrepareRequest(PlacementRequest request, NotPlacedList& notPlaced);

  private:
    using HostMap = std::unordered_map<std::string, Quillet::Ref<Inventory::Host>>;
    using AccessMap = std::unordered_map<std::string, bool>;

    void ClassifyRequestEntries(const PlacementRequest& request, bool haveHosts,
                                const std::set<std::string>& canceled,
                                NotPlacedList& notPlaced, VmList& mossel, VmList& agents,
                                VmList& others, TypeTable& types);
    void CheckVmFileAccess(const PlacementRequest& request, AccessMap& access);
    bool ValidateEntry(const std::string& path, const std::string& type,
                       PlacementFault& fault, Quillet::Ref<Inventory::Vm>& vm);
    CompatibleHostMap ComputeCompatibleHosts(const VmList& vms, const HostMap& eligible,
                                             bool restart);
    VmList PrepareVmsForEngine(const VmList& vms, const TypeTable& types,
                               const HostMap& eligible, NotPlacedList& notPlaced,
                               CompatibleHostMap& compat);
    bool BuildSecondaryVm(const std::string& type, const TypeTable& types,
                          const HostMap& eligible, const Inventory::Vm& vm,
                          NotPlacedList& notPlaced, CompatibleHostMap& compat,
                          Quillet::Ref<Inventory::Vm>& vmToAdd);
    // compat[key] := the partner's migration-compatible hosts less those it is registered
    // on.
    void SetPartnerCompat(const std::string& key, const Inventory::Vm& partner,
                          const HostMap& eligible, CompatibleHostMap& compat);

    PreparationSource& _source;
    ReservationSource& _reservations;
    RestartTiers& _tiers;
    Engine _engine;
    // The compatible sets of the request being prepared, one per distinct
    // content; emptied when the request has gone to the engine.
    HostSetInterner _interner;
};

}  // namespace Brix::Placement
