#pragma once
// The host abstraction's object for the VMs registered on this host: a
// listener of the update chain over every VM of the VM folder that keeps
// their latest properties in a cache (without the per-datastore usage, which
// changes often and which nothing reads back) and hands every update to the
// VM monitor; and the VM operations and single-property reads on lumd.

#include <functional>
#include <string>

#include "bindings/zund/zund.h"
#include "bindings/zund/zund.vm.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "ostik/propertyCollector/propertyCache/PropertyCache.h"
#include "quillet/system/Optional.h"

class HalVm : public HalMonitoredListener {
  public:
    using UpdateHandler = std::function<void(
        Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>*)>;

    HalVm();

    void HandleUpdates(Ostik::DataArray<Ostik::Core::PropertyCollector_::ObjectUpdate>*
                           updates) override;
    Quillet::Ref<Ostik::Core::PropertyCollector_::FilterSpec> GetFilterSpec() override;
    bool WantsPartialUpdates() override;

    // The cached configuration; out is left as it was when none arrived.
    void GetCachedConfig(Ostik::MoRef* vm, Quillet::Ref<Zund::Vm::ConfigInfo>& out);
    // A copy of the value of one of the filter's paths for the VM with
    // identifier moId as the updates brought it; null when none arrived.
    Quillet::Ref<Ostik::Any> GetCached(const std::string& moId, const char* path);
    // The same value read in place under the cache's lock (see
    // PropertyCache::Read): false when none arrived.
    bool ReadCached(const std::string& moId, const char* path,
                    const std::function<void(const Ostik::Any&)>& read);

    // One call each on connection's lumd for the VM with identifier vmId;
    // faults pass.
    static void PowerOn(HalConnection& connection, const std::string& vmId,
                        Quillet::Ref<Ostik::MoRef>& task);
    static void PowerOff(HalConnection& connection, const std::string& vmId,
                         Quillet::Ref<Ostik::MoRef>& task);
    static void Terminate(HalConnection& connection, const std::string& vmId);
    static void Reset(HalConnection& connection, const std::string& vmId,
                      Quillet::Ref<Ostik::MoRef>& task);
    static void CreateScreenshot(HalConnection& connection, const std::string& vmId,
                                 Quillet::Ref<Ostik::MoRef>& task);
    static void ShutdownGuest(HalConnection& connection, const std::string& vmId);
    static void Reload(HalConnection& connection, const std::string& vmId);
    static void Unregister(HalConnection& connection, const std::string& vmId);
    static void GetRuntime(HalConnection& connection, const std::string& vmId,
                           Quillet::Ref<Zund::Vm::RuntimeInfo>& out);
    static void GetStorage(HalConnection& connection, const std::string& vmId,
                           Quillet::Ref<Zund::Vm::StorageInfo>& out);
    static void GetSummary(HalConnection& connection, const std::string& vmId,
                           Quillet::Ref<Zund::Vm::Summary>& out);
    static void GetGuestHeartbeat(
        HalConnection& connection, const std::string& vmId,
        Zund::ManagedEntity_::Status& heartbeat,
        Quillet::Optional<std::string>& appHeartbeat,
        Quillet::Optional<Zund::Vm::GuestInfo_::ToolsStatus>& tools,
        Quillet::Optional<std::string>& appState, bool& kernelCrashed);
    static void GetConfig(HalConnection& connection, const std::string& vmId,
                          Quillet::Ref<Zund::Vm::ConfigInfo>& out);
    // Only while the feature "HA_LumdAwareVMFailover" is on.
    static void ReportFailoverCompleted(HalConnection& connection,
                                        const std::string& vmId);
    static void Reconfigure(HalConnection& connection, const std::string& vmId,
                            Zund::Vm::ConfigSpec* spec, Quillet::Ref<Ostik::MoRef>& task);
    static void Answer(HalConnection& connection, const std::string& vmId,
                       const std::string& questionId, const std::string& choice);

  private:
    ~HalVm() override = default;

    Quillet::Ref<Ostik::PropertyCache> _propertyCache;
};
