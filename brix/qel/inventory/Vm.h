#pragma once
// The inventory's record of one virtual machine: configuration, power,
// protection, fault tolerance, guest heartbeats, networks, datastores and
// the hosts it is registered on.
//
// Stored records change only on the inventory's update thread under its
// lock. A copy is independent except for the three maps, which are shared:
// nobody edits a map once built (applying a change replaces the pointer), and
// VnicReservation objects never change. The runtime-state attachment is
// the copy's own and is never copied.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "brix/qel/inventory/InventoryObjBase.h"
#include "brix/qel/inventory/hal/TempenSupport.h"
#include "quillet/system/Object.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

namespace Brix {

// A counted key holding one string; keys compare by their strings.
class StringKey : public Quillet::ObjectImpl {
  public:
    explicit StringKey(std::string text) : _text(std::move(text)) {}
    const std::string& GetString() const { return _text; }

  private:
    std::string _text;
};

struct StringKeyLess {
    bool operator()(const std::shared_ptr<StringKey>& a,
                    const std::shared_ptr<StringKey>& b) const {
        return a->GetString() < b->GetString();
    }
};

}  // namespace Brix

namespace Brix::Inventory {

enum VmPowerState : int32_t { poweredOn = 0, poweredOff = 1, unknown = 2 };
enum FtVmType : int32_t { ftPrimary = 0, ftSecondary = 1, ftUnknown = 2, nonFt = 3 };
enum VnicSwitchType : int32_t { cvds = 0, dvs = 1, pelkan = 2 };
// The hypervisor's fault-tolerance and connection states of a VM, by the
// index its records carry (VmMonitor.cpp checks them against its enums).
enum class VmFtState : int32_t {
    notConfigured,
    disabled,
    enabled,
    needSecondary,
    starting,
    running
};
enum class VmCnxState : int32_t {
    connected,
    disconnected,
    orphaned,
    inaccessible,
    invalid
};
inline VmFtState FtStateOf(int32_t index) {
    return static_cast<VmFtState>(index);
}
inline VmCnxState CnxStateOf(int32_t index) {
    return static_cast<VmCnxState>(index);
}

// "powered on", "ft primary", "CVDS", ...; a value outside the enumeration
// prints as an empty text.
std::string ToString(VmPowerState state);
std::string ToString(FtVmType type);
std::string ToString(VnicSwitchType type);
// The name of a VM connection state as lumd reports it ("connected",
// "inaccessible", ...); a value outside the enumeration is the empty text.
const char* VmConnectionStateName(int32_t state);

class Vm : public InventoryObjBase {
  public:
    // The bandwidth reservation of one virtual NIC; never changed.
    class VnicReservation : public Quillet::ObjectImpl {
      public:
        VnicReservation(std::string network, int64_t reservation,
                        VnicSwitchType switchType)
            : network(std::move(network)),
              reservation(reservation),
              switchType(switchType) {}
        const std::string network;  // switch UUID or opaque network id
        const int64_t reservation;
        const VnicSwitchType switchType;
    };

    // NIC device key -> (distributed port key, switch UUID).
    using DvsSwitchMap = std::map<int32_t, std::pair<std::string, std::string>>;
    using VnicResMap = std::map<int32_t, Quillet::Ref<VnicReservation>>;
    // Datastore -> true when it holds only the VM's swap files.
    using DatastoreMap = std::map<std::shared_ptr<StringKey>, bool, StringKeyLess>;

    explicit Vm(std::string id) : id(std::move(id)) {}
    // Shares the maps; the copy's component-health flag is true.
    Vm(const Vm& other);
    Vm& operator=(const Vm&) = delete;

    const std::string& GetId() const override { return id; }
    void SetId(const std::string& newId) override { id = newId; }

    // The hosts the VM is registered on, without the local host while the
    // local view is set and not powered on.
    void GetRegisteredHosts(std::unordered_set<std::string>& out,
                            const std::string& localHostId) const;
    uint32_t GetPowerOnCount() const;
    bool IsRegisteredOn(const std::string& hostId) const;
    bool IsInaccessible() const {
        return cnxState.IsSet() &&
               CnxStateOf(cnxState.GetValue()) == VmCnxState::inaccessible;
    }
    // The runtime-state connection of this record (a copy the fallback
    // took): false, and nothing done, when it is already attached; else the
    // result of connecting it. With the fallback's lock held.
    bool AttachTempen();
    void DetachTempen();

    FtVmType vmType = ftUnknown;
    VmPowerState globalPowerState = unknown;
    std::string localLumdMoId;
    std::string id;
    Quillet::Optional<std::string> ftPairCfg;
    Quillet::Optional<int32_t> numCpu;
    bool isProtected = false;  // the field "protected"
    bool desireProtected = false;
    std::map<std::string, std::string> hostRegistrations;  // host -> moId there
    // The host the VM ran on, as last heard, when the host list dropped that
    // host and left the VM on none: what that host reports of it next is the
    // news of its power that the removal could not give. Empty otherwise.
    std::string leftWithHost;
    Quillet::Optional<std::string> vmFaultDomainId;
    Quillet::Optional<std::string> stmVMFailoverPreferredHostId;
    Quillet::Optional<int64_t> stmStartTimeUSecs;
    int64_t memRes = 0;
    int64_t overhead = 0;
    int64_t cpuRes = 0;
    uint32_t configuredMemoryMB = 0;
    Quillet::Optional<bool> cleanPwrOff;
    Quillet::Optional<bool> isCptFt;
    Quillet::Optional<bool> onlineStandby;
    Quillet::Optional<bool> guestKernelCrashed;
    Quillet::Optional<VmPowerState> localPowerState;
    int32_t ftState = 0;
    Quillet::Optional<int32_t> toolsStatus;
    Quillet::Optional<int32_t> guestHB;
    Quillet::Optional<int32_t> appHB;
    Quillet::Optional<int32_t> appState;
    Quillet::Optional<int32_t> cnxState;
    std::shared_ptr<const DvsSwitchMap> dvsSwitchMap;
    std::shared_ptr<const VnicResMap> vnicResInfo;
    std::shared_ptr<const DatastoreMap> datastoresInUse;
    std::unique_ptr<TempenSupport> tempenSupport;
    bool componentHealthy = true;
    Quillet::Optional<int32_t> agentVmType{0};  // not set means null
    bool pmemFailoverEnabled = false;
};

}  // namespace Brix::Inventory
