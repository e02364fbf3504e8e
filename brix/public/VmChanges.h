#pragma once
// What an agent has just learnt about one VM of its host: its state (agent
// message 7), its guest heartbeat state (8) and its application state (9),
// and the in-process interrupt of a VM's failover execution.
//
// Texts are read back with the receiver's feature switches: the start time
// with its preferred host travels behind a flag, the persistent-memory
// policy without one, so both ends must agree on that switch.

#include <cstdint>
#include <memory>
#include <string>

#include "brix/public/Change.h"
#include "brix/qel/inventory/Vm.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

namespace Ostik {
class DataObject;
}

namespace Brix::Inventory {
class VmChangeTarget;
}

namespace Brix::Notifications {

enum PowerStateReason : int32_t { userAction = 0, qelPowerOff = 1 };
// "user action", "qel power off"; other values an empty text.
std::string ToString(PowerStateReason reason);

// The two switches of the product feature table that shape a VM state text.
struct VmTextSwitches {
    bool fastUpgrade = true;
    bool pmemProtection = true;
    static VmTextSwitches FromBuild();
};

class VmStateChange : public Change {
  public:
    using DvsSwitchMap = Brix::Inventory::Vm::DvsSwitchMap;
    using VnicResMap = Brix::Inventory::Vm::VnicResMap;
    using DatastoreMap = Brix::Inventory::Vm::DatastoreMap;

    VmStateChange() = default;
    explicit VmStateChange(std::string vmId) : id(std::move(vmId)) {}

    // A new record filled from text; false when the text does not parse.
    static bool Create(const std::string& text, Quillet::Ref<VmStateChange>& out);

    void Serialize(std::string& out) const override;
    void Serialize(std::string& out, const VmTextSwitches& switches) const;
    bool Deserialize(const std::string& text) override;
    bool Deserialize(const std::string& text, const VmTextSwitches& switches);
    uint32_t GetMsgType() const override { return 7; }
    std::string Describe() const override;
    std::string Describe(const VmTextSwitches& switches) const;
    // Merges the change into the installed inventory and edits it to what
    // is to be published; true when it is to be published and forwarded.
    bool Apply() override;
    // Also tells whether the VM's NIC reservations decreased on a network.
    bool Apply(bool& vnicResvDecreased);
    bool Apply(Brix::Inventory::VmChangeTarget& inventory, bool& vnicResvDecreased);

    std::string id;
    Quillet::Optional<Brix::Inventory::VmPowerState> pwrState;
    Quillet::Optional<bool> pwrLocalHost;  // never sent
    Quillet::Optional<PowerStateReason> pwrStateReason;
    Quillet::Optional<int32_t> ftState;
    TriState<std::string> ftPaircfg;
    Quillet::Optional<Brix::Inventory::FtVmType> type;
    Quillet::Optional<bool> isCptFt;
    TriState<bool> cleanPwrOff;
    TriState<int64_t> memRes;
    TriState<int64_t> cpuRes;
    Quillet::Optional<int64_t> overhead;
    Quillet::Optional<bool> removed;
    Quillet::Optional<bool> isProtected;      // the field "protected"; never sent
    Quillet::Optional<bool> desireProtected;  // never sent
    // A desire given up with the datastore's lock, not a user's unprotect:
    // the power-off file of the VM's isolation response stays. Never sent.
    bool desireLetGo = false;
    bool dvsSwitchMapSet = false;
    std::shared_ptr<const DvsSwitchMap> dvsSwitchMap;
    bool vnicResInfoSet = false;
    std::shared_ptr<const VnicResMap> vnicResInfo;
    Quillet::Optional<int32_t> numCpu;
    Quillet::Optional<int32_t> configuredMemoryMB;
    std::string moId;
    std::string host;  // the reporting host, empty for this one; never sent
    Quillet::Optional<bool> unProtectReq;  // never sent
    Quillet::Optional<int32_t> cnxState;   // never sent
    std::shared_ptr<const DatastoreMap> datastoresInUse;
    Quillet::Optional<std::string> vmFaultDomainId;
    TriState<std::string> stmVMFailoverPreferredHostId;
    TriState<int64_t> stmStartTimeUSecs;
    TriState<int32_t> agentVmType;
    Quillet::Optional<bool> pmemFailoverEnabled;
};

class VmHeartbeatStateChange : public Change {
  public:
    static bool Create(const std::string& text,
                       Quillet::Ref<VmHeartbeatStateChange>& out);

    void Serialize(std::string& out) const override;
    bool Deserialize(const std::string& text) override;
    uint32_t GetMsgType() const override { return 8; }
    bool Apply() override;
    bool Apply(Brix::Inventory::VmChangeTarget& inventory);

    std::string vmId;
    Quillet::Optional<int32_t> guestHB;
    Quillet::Optional<bool> guestKernelCrashed;
    Quillet::Optional<int32_t> appHB;
    Quillet::Optional<int32_t> toolsStatus;
    Quillet::Optional<bool> onlineStandby;
};

class VmAppStateChange : public Change {
  public:
    static bool Create(const std::string& text, Quillet::Ref<VmAppStateChange>& out);

    void Serialize(std::string& out) const override;
    bool Deserialize(const std::string& text) override;
    uint32_t GetMsgType() const override { return 9; }
    bool Apply() override;
    bool Apply(Brix::Inventory::VmChangeTarget& inventory);

    std::string vmId;
    Quillet::Optional<int32_t> appState;
};

// A VM asks a question (vmPath and question set) or a VM unknown to the
// monitor left the host (lumdMoId set, unregistered true). Never sent.
class ExecutionInterrupt : public Change {
  public:
    std::string vmPath;
    std::string lumdMoId;
    Quillet::Optional<bool> unregistered;
    Quillet::Ref<Ostik::DataObject> question;
};

}  // namespace Brix::Notifications
