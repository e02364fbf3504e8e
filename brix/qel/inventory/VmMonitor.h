#pragma once
// The VM monitor: turns lumd's updates of the host's VMs into VM state,
// guest heartbeat and application state records for the inventory's update
// queue. A VM it has not seen yet gets full records read from the host (its
// path, power, reservations, fault-tolerance partner, memory overhead, NIC
// reservations and the datastores it uses); a known VM gets records of what
// changed. A VM that asks a question, or leaves before the monitor knew it,
// interrupts its failover execution.
//
// OnUpdate runs on the thread that delivers lumd's updates; Reset and
// DumpState on the inventory's. The lock "HalVmMonitor" guards only the map
// of known VMs and is never held while lumd or the inventory is asked.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bindings/pravl/pravl.query.h"
#include "bindings/zund/zund.dvs.h"
#include "bindings/zund/zund.h"
#include "bindings/zund/zund.vm.h"
#include "brix/public/VmChanges.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

class HalConnection;

namespace Quillet {
class Writer;
}

namespace Brix {

class HalDsMonitor;

class HalVmMonitor {
  public:
    using ObjectUpdates = Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>;
    using StateList = std::vector<Quillet::Ref<Brix::Notifications::VmStateChange>>;
    using HeartbeatList = std::vector<Quillet::Ref<Brix::Notifications::VmHeartbeatStateChange>>;
    using AppList = std::vector<Quillet::Ref<Brix::Notifications::VmAppStateChange>>;
    using PortgroupSpecs = Ostik::DataArray<
        Zund::Dvs::HostDistributedVirtualSwitchManager_::DVPortgroupConfigSpec>;

    struct GuestData {
        Zund::ManagedEntity_::Status heartbeat = Zund::ManagedEntity_::Status::gray;
        Quillet::Optional<std::string> appHeartbeat;
        Quillet::Optional<Zund::Vm::GuestInfo_::ToolsStatus> tools;
        Quillet::Optional<std::string> appState;
        Quillet::Optional<bool> kernelCrashed;
    };

    // What the monitor reads of lumd and of the inventory, and where its
    // records go. The reads take the VM's lumd id and may throw.
    struct Sources {
        std::function<void(const std::string&, Quillet::Ref<Zund::Vm::ConfigInfo>&)> getConfig;
        std::function<void(const std::string&, Quillet::Ref<Zund::Vm::RuntimeInfo>&)> getRuntime;
        std::function<void(const std::string&, Quillet::Ref<Zund::Vm::Summary>&)> getSummary;
        std::function<void(const std::string&, GuestData&)> getGuest;
        std::function<void(const std::string&, Quillet::Ref<Zund::Vm::StorageInfo>&)> getStorage;
        // The configuration as last delivered; null when none arrived.
        std::function<Quillet::Ref<Zund::Vm::ConfigInfo>(const std::string&)> getCachedConfig;
        // The initial memory reservation of that configuration, read where it
        // is kept (no copy); false when no configuration arrived. Unset: the
        // reservation is read from getCachedConfig's copy.
        std::function<bool(const std::string&, Quillet::Optional<int64_t>&)> cachedReservation;
        // The host's memory overhead estimate for the VM; unset when the
        // host cannot tell. Without it the overhead comes only from the
        // VM's own configuration.
        std::function<Quillet::Optional<int64_t>(const std::string&, Zund::Vm::ConfigInfo*)>
            queryOverhead;
        // The port groups' specifications; null when the host has no
        // distributed-switch manager. Faults are thrown.
        std::function<Quillet::Ref<PortgroupSpecs>(const std::string& switchUuid,
                                                   const std::string& portgroupKey)>
            retrievePortgroup;
        std::function<bool()> hasDvsManager;
        // A copy of the inventory's VM; null when it has none.
        std::function<Quillet::Ref<Brix::Inventory::Vm>(const std::string&)> findVm;
        std::function<void(const StateList&)> queueVmChanges;
        std::function<void(const HeartbeatList&)> queueHeartbeatChanges;
        std::function<void(const AppList&)> queueAppChanges;
        std::function<void(Brix::Notifications::ExecutionInterrupt*)> queueExecutionInterrupt;
        std::function<bool()> pmemProtection;  // the feature switch
        std::function<bool()> swapOnlyCheck;   // qel.enableSwapOnlyCheck
    };

    // Over the host objects and the directory of connection, which the
    // sources keep.
    static Sources HostObjectSources(HalConnection& connection);
    HalVmMonitor(Sources sources, HalDsMonitor& datastores);
    void SetSources(Sources sources);

    void OnUpdate(ObjectUpdates* updates);
    void Reset();
    void DumpState(Quillet::Writer& writer, int32_t kind);

    // ---- the VM facts; P is the VM's path, M its lumd id.
    // The storage information is taken from delivered, the update that
    // brought the VM, when it carries the per-datastore usage; it is read
    // of lumd otherwise.
    bool CreateVmChanges(const std::string& moId,
                         Quillet::Ref<Brix::Notifications::VmStateChange>& state,
                         Quillet::Ref<Brix::Notifications::VmHeartbeatStateChange>& heartbeat,
                         Quillet::Ref<Brix::Notifications::VmAppStateChange>& app,
                         const Ostik::Core::PropertyCollector_::ObjectUpdate* delivered = nullptr);
    bool HandleConfigChange(const std::string& moId, const std::string& path,
                            const std::string& property, Ostik::Any* value,
                            Brix::Notifications::VmStateChange& record);
    bool HandleFtInfoChange(const std::string& moId, const std::string& path,
                            const std::string& property, Ostik::Any* value,
                            Brix::Notifications::VmStateChange& record);
    bool FillFtInfo(const std::string& path, Zund::Vm::FaultToleranceConfigInfo* ftInfo,
                    Brix::Notifications::VmStateChange& record);
    bool GetFtPairConfig(const std::string& path, const Ostik::Array<std::string>* configPaths,
                         std::string& out);
    void CalcVmStaticMemOverhead(const std::string& path, const std::string& moId,
                                 Quillet::Optional<int64_t>& out);
    void GetStaticMemOverhead(const std::string& path, const std::string& moId,
                              Zund::Vm::ConfigInfo* config, Quillet::Optional<int64_t>& out);
    void FillVnicReservations(const std::string& path, Zund::Vm::VirtualHardware* hardware,
                              Brix::Notifications::VmStateChange& record);
    static void GetDiskDatastores(Zund::Vm::ConfigInfo* config,
                                  std::unordered_set<std::string>& out);
    bool HandleDatastoreUsage(const std::string& moId, Ostik::Any* value,
                              Zund::Vm::ConfigInfo* config,
                              Brix::Notifications::VmStateChange& record);
    static int32_t GetAgentVmType(Zund::Vm::ConfigInfo* config, const std::string& path);

    // The guest's texts by their enumerations' names; false, logged, for an
    // absent, empty or unknown text.
    static bool SetAppHeartbeat(const Quillet::Optional<std::string>& text,
                                Brix::Notifications::VmHeartbeatStateChange& record);
    static bool SetAppState(const Quillet::Optional<std::string>& text,
                            Brix::Notifications::VmAppStateChange& record);

  private:
    // Shared, not copied: each update asks for them, and a copy of their
    // functions costs allocations. SetSources replaces them whole.
    std::shared_ptr<const Sources> GetSources();
    bool HandleRuntime(const std::string& moId, const std::string& path,
                       const std::string& property, Ostik::Any* value,
                       Brix::Notifications::VmStateChange& record);
    void InterruptForQuestion(const std::string& path, Ostik::Any* question);
    // The known VM's path, or empty.
    std::string PathOf(const std::string& moId);

    HalDsMonitor& _datastores;
    Quillet::Ref<KvxMutex> _lock;
    std::unordered_map<std::string, std::string> _moIdToPath;
    std::shared_ptr<const Sources> _sources;
};

}  // namespace Brix
