/*
 * Puts names to the VM enumerations for log text, copies inventory records and answers where a VM
 * is registered and how many hosts count as running it. The host questions combine three fields of
 * the record: the registrations, the global power state and the local host's own view. A local
 * view that is set and not powered on takes the local host out of the answer although its
 * registration stays in the map. Code that merges reports relies on this, so the order in which it
 * updates those fields changes what these methods return.
 */
#include "brix/qel/inventory/Vm.h"

#include <iterator>

namespace Brix::Inventory {

std::string ToString(VmPowerState state) {
    switch (state) {
        case poweredOn:
            return "powered on";
        case poweredOff:
            return "powered off";
        case unknown:
            return "unknown";
    }
    return "";
}

std::string ToString(FtVmType type) {
    switch (type) {
        case ftPrimary:
            return "ft primary";
        case ftSecondary:
            return "ft secondary";
        case ftUnknown:
            return "ft unknown";
        case nonFt:
            return "non ft";
    }
    return "";
}

std::string ToString(VnicSwitchType type) {
    switch (type) {
        case cvds:
            return "CVDS";
        case dvs:
            return "DVS";
        case pelkan:
            return "PELKAN";
    }
    return "";
}

const char* VmConnectionStateName(int32_t state) {
    static const char* const names[] = {"connected", "disconnected", "orphaned", "inaccessible",
                                        "invalid"};
    return state >= 0 && state < static_cast<int32_t>(std::size(names)) ? names[state] : "";
}

// Copies by hand, so a new field must be added here too or copies silently carry its default.
Vm::Vm(const Vm& other) : InventoryObjBase(other) {
    vmType = other.vmType;
    globalPowerState = other.globalPowerState;
    localLumdMoId = other.localLumdMoId;
    id = other.id;
    ftPairCfg = other.ftPairCfg;
    numCpu = other.numCpu;
    isProtected = other.isProtected;
    desireProtected = other.desireProtected;
    hostRegistrations = other.hostRegistrations;
    leftWithHost = other.leftWithHost;
    vmFaultDomainId = other.vmFaultDomainId;
    stmVMFailoverPreferredHostId = other.stmVMFailoverPreferredHostId;
    stmStartTimeUSecs = other.stmStartTimeUSecs;
    memRes = other.memRes;
    overhead = other.overhead;
    cpuRes = other.cpuRes;
    configuredMemoryMB = other.configuredMemoryMB;
    cleanPwrOff = other.cleanPwrOff;
    isCptFt = other.isCptFt;
    onlineStandby = other.onlineStandby;
    guestKernelCrashed = other.guestKernelCrashed;
    localPowerState = other.localPowerState;
    ftState = other.ftState;
    toolsStatus = other.toolsStatus;
    guestHB = other.guestHB;
    appHB = other.appHB;
    appState = other.appState;
    cnxState = other.cnxState;
    dvsSwitchMap = other.dvsSwitchMap;
    vnicResInfo = other.vnicResInfo;
    datastoresInUse = other.datastoresInUse;
    componentHealthy = true;
    agentVmType = other.agentVmType;
    pmemFailoverEnabled = other.pmemFailoverEnabled;
}

bool Vm::AttachTempen() {
    if (tempenSupport) return false;
    // The object is kept even when Connect returns false, so a further call does nothing until
    // DetachTempen has dropped it.
    tempenSupport = std::make_unique<TempenSupport>(id, localLumdMoId);
    return tempenSupport->Connect();
}

void Vm::DetachTempen() {
    tempenSupport.reset();
}

namespace {
bool LocalViewNotOn(const Vm& vm) {
    // An unset local view is no evidence that the VM is off, so the local registration then still
    // counts.
    return vm.localPowerState.IsSet() && vm.localPowerState.GetValue() != poweredOn;
}
}  // namespace

void Vm::GetRegisteredHosts(std::unordered_set<std::string>& out,
                            const std::string& localHostId) const {
    out.clear();
    const bool skipLocal = LocalViewNotOn(*this);
    for (const auto& [host, moId] : hostRegistrations) {
        if (skipLocal && host == localHostId) continue;
        out.insert(host);
    }
}

uint32_t Vm::GetPowerOnCount() const {
    if (globalPowerState != poweredOn) return 0;
    uint32_t count = static_cast<uint32_t>(hostRegistrations.size());
    // Registered on two hosts with the local view off gives 1. The test for zero keeps the
    // unsigned count from wrapping round.
    if (LocalViewNotOn(*this) && count > 0) --count;
    return count;
}

bool Vm::IsRegisteredOn(const std::string& hostId) const {
    return hostRegistrations.count(hostId) != 0;
}

}  // namespace Brix::Inventory
