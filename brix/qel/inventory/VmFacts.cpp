// The VM monitor's reading of one VM from the host: the full records of a
// VM it has not seen yet and the handlers of configuration, fault-tolerance
// and datastore-usage changes.
#include "bindings/zund/zund.option.h"
#include "bindings/zund/zund.vm.device.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/DsMonitor.h"
#include "brix/qel/inventory/VmMonitor.h"
#include "kvx/common/KvxUtil.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Brix {

using Brix::Inventory::InvtLogger;
using Brix::Notifications::VmAppStateChange;
using Brix::Notifications::VmHeartbeatStateChange;
using Brix::Notifications::VmStateChange;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;
namespace Device = Zund::Vm::Device;

namespace {

// The static is initialised by a lambda that runs on the first call, and C++ makes that
// initialisation thread-safe, so MakeModuleLogger runs once and later calls return the same
// pointer. CalcVmStaticMemOverhead logs here for its own messages; the handlers use InvtLogger.
Quillet::Service::Logger* VmLogger() {
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "vmMonitor");
        return made;
    }();
    return logger;
}

// Up to the last '/', exclusive; the whole text without one.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

// The part after the last '/', or the whole text without one: "[ds1] vm/a.vmx" gives "a.vmx", and
// a text that ends in '/' gives an empty name.
std::string FileOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay as they are.
std::string AsciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Writes null, not unset, when there is no reservation. HandleConfigChange relies on this and
// passes a null allocation straight in, while CreateVmChanges calls it only for an allocation that
// exists and otherwise leaves the field untouched.
void SetReservation(Brix::Notifications::TriState<int64_t>& field,
                    const Zund::ResourceAllocationInfo* allocation) {
    if (allocation && allocation->reservation.IsSet())
        field.Set(allocation->reservation.GetValue());
    else
        field.SetNull();
}

// The type value is the index into names, so the order of the names has to follow the enum values
// 0 to 3. The range check keeps an unset or out-of-range type from reading past the array.
const char* FtTypeText(const VmStateChange& record) {
    static const char* const names[] = {"ftPrimary", "ftSecondary", "ftUnknown", "nonFt"};
    return record.type.IsSet() && record.type.GetValue() >= 0 && record.type.GetValue() <= 3
               ? names[record.type.GetValue()]
               : "<unset>";
}

using UsageList = Ostik::DataArray<Zund::Vm::StorageInfo_::UsageOnDatastore>;

// The per-datastore usage the update assigned, as the storage information a
// read of lumd gives (its list unset when the update assigned none); null
// when the update carries no usage of its own or one of another type. A new
// VM's storage is then not read of lumd on the thread that carries every
// update of the host.
Ref<Zund::Vm::StorageInfo> DeliveredStorage(
    const Ostik::Core::PropertyCollector_::ObjectUpdate* update) {
    namespace Q = Ostik::Core::PropertyCollector_;
    static const std::string kUsage = "storage.perDatastoreUsage";
    Ref<Zund::Vm::StorageInfo> storage;
    // The whole change set is walked, so a later assignment of the full list replaces an earlier
    // one, and a later change to a part of it still discards what was gathered.
    for (size_t c = 0; update && update->changeSet && c < update->changeSet->GetLength(); ++c) {
        const Q::Change* change = update->changeSet->Get(c);
        // This compares only the prefix, so longer names pass too. The character after the prefix
        // then tells a part of the list ('.' or '[') from another property whose name merely
        // begins the same way, which is skipped.
        if (!change || change->name.compare(0, kUsage.size(), kUsage) != 0) continue;
        if (change->name.size() != kUsage.size()) {
            const char next = change->name[kUsage.size()];
            if (next == '.' || next == '[') return nullptr;  // a part: lumd has the whole
            continue;
        }
        auto* usage = dynamic_cast<UsageList*>(change->val.GetPtr());
        // A null value is accepted and gives a storage object with its list unset; a value that is
        // present but of another type, or an operation other than assign, makes the caller read
        // the storage itself.
        if (change->op != Q::Change_::Op::assign || (change->val && !usage)) return nullptr;
        storage = new Zund::Vm::StorageInfo();
        storage->perDatastoreUsage = usage;
    }
    return storage;
}

}  // namespace

// Builds the three records of a VM not seen before, all keyed by its resolved configuration path.
// The out parameters are assigned only at the very end, so a false return leaves the caller's
// references as they were. Failing to read the configuration, runtime, guest or storage, or to
// find the path, drops the VM; bad fault-tolerance data or datastore usage only leaves gaps in the
// record.
bool HalVmMonitor::CreateVmChanges(const std::string& moId, Ref<VmStateChange>& state,
                                   Ref<VmHeartbeatStateChange>& heartbeat,
                                   Ref<VmAppStateChange>& app,
                                   const Ostik::Core::PropertyCollector_::ObjectUpdate* delivered) {
    Quillet::Service::Logger* log = InvtLogger();
    // The shared pointer keeps this set of sources alive for the whole call; the plain reference
    // below is valid only as long as it is held.
    const std::shared_ptr<const Sources> held = GetSources();
    const Sources& sources = *held;
    Ref<Zund::Vm::ConfigInfo> config;
    Ref<Zund::Vm::RuntimeInfo> runtime;
    // Both reads share one try, so a failure of either drops the VM. A read that returns without
    // an exception but leaves config null is no failure: the path is then looked for in the
    // summary.
    try {
        sources.getConfig(moId, config);
        sources.getRuntime(moId, runtime);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(log, Level::Warning, "Failed to get config for vm %1: %2. Ignoring vm", moId, e);
        return false;
    }

    std::string path;
    if (config) {
        // Hand over the datastore URLs before resolving the path below: the same _datastores
        // object does both, and the path may lie on a datastore that this configuration is the
        // first to name.
        _datastores.UpdateDatastoreUrls(config->datastoreUrl.GetPtr());
        // A malformed path ends this VM's record, not the update set: the
        // other VMs of the set still apply.
        try {
            if (config->files && config->files->vmPathName.IsSet())
                path = _datastores.ResolveDsPath(config->files->vmPathName.GetValue(), true);
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(log, Level::Error, "Failed to get config for vm %1: %2. Ignoring vm", moId,
                        e);
            path.clear();
        }
    } else {
        QUILLET_LOG(log, Level::Info, "Vm config for %1 is null - trying to get cfgPath from summary",
                    moId);
        // A failure here is not returned at once. It leaves path empty, and the check after both
        // branches logs and rejects the VM, as it does for a summary without a configuration.
        try {
            Ref<Zund::Vm::Summary> summary;
            sources.getSummary(moId, summary);
            if (summary && summary->config)
                path = _datastores.ResolveDsPath(summary->config->vmPathName, false);
        } catch (const Quillet::Exception& e) {
            QUILLET_LOG(log, Level::Error, "Failed to get summary for vm %1: %2", moId, e);
            path.clear();
        }
    }
    if (path.empty()) {
        QUILLET_LOG(log, Level::Error, "Unable to determine cfg path for %1 - ignoring vm", moId);
        return false;
    }

    Ref<VmStateChange> record(new VmStateChange(path));
    record->moId = moId;
    if (runtime) {
        // Two states are recorded: whatever is not poweredOn counts as poweredOff.
        record->pwrState = runtime->powerState == Zund::VirtualMachine_::PowerState::poweredOn
                               ? Brix::Inventory::poweredOn
                               : Brix::Inventory::poweredOff;
        record->ftState = static_cast<int32_t>(runtime->faultToleranceState);
        // A number with three meanings: negative is unknown and becomes null, 0 becomes false and
        // a positive value becomes true.
        if (runtime->cleanPowerOff >= 0)
            record->cleanPwrOff.Set(runtime->cleanPowerOff > 0);
        else
            record->cleanPwrOff.SetNull();
        record->cnxState = static_cast<int32_t>(runtime->connectionState);
    }
    if (config) {
        // The overhead is worked out only for a VM known to be powered on, since
        // GetStaticMemOverhead may have to ask the host. For others, or when the runtime is null,
        // the record's overhead stays unset.
        Quillet::Optional<int64_t> overhead;
        if (runtime && runtime->powerState == Zund::VirtualMachine_::PowerState::poweredOn)
            GetStaticMemOverhead(path, moId, config.GetPtr(), overhead);
        if (config->memoryAllocation) SetReservation(record->memRes, config->memoryAllocation.GetPtr());
        if (config->cpuAllocation) SetReservation(record->cpuRes, config->cpuAllocation.GetPtr());
        if (overhead.IsSet()) record->overhead = overhead.GetValue();
        // An invalid pair does not end the record. FillFtInfo sets the type before it checks the
        // paths, so the VM is still added with its type but without a partner path.
        if (!FillFtInfo(path, config->ftInfo.GetPtr(), *record))
            QUILLET_LOG(log, Level::Error, "Invalid ftInfo for vm %1 with host vmid (%2)", path, moId);
        FillVnicReservations(path, config->hardware.GetPtr(), *record);
        if (config->hardware) {
            record->numCpu = config->hardware->numCPU;
            record->configuredMemoryMB = config->hardware->memoryMB;
        }
        // The source may be an empty function, so it is tested before it is called. A negative
        // pmemFailoverEnabled means no value, and the field then stays unset.
        if (sources.pmemProtection && sources.pmemProtection() && config->pmemFailoverEnabled >= 0) {
            QUILLET_LOG(log, Level::Verbose,
                        "[pmem-ha] Setting pMem failover enabled to %1 for %2 with host vmid (%3)",
                        config->pmemFailoverEnabled > 0, path, moId);
            record->pmemFailoverEnabled = config->pmemFailoverEnabled > 0;
        }
        const int32_t agentType = GetAgentVmType(config.GetPtr(), path);
        record->agentVmType.Set(agentType);
        QUILLET_LOG(log, Level::Verbose,
                    "[mossel-ha] Check for MOSSEL attribute returned %1 for VM %2 with host vmid "
                    "(%3) while adding VM.",
                    agentType, path, moId);
    }

    // The guest state is read after the path is known because the heartbeat and application
    // records carry that path as their vmId, the same key as the state record.
    GuestData guest;
    try {
        sources.getGuest(moId, guest);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(log, Level::Warning,
                    "Failed to get heartbeat status for vm %1 (%2): %3. Ignoring vm", path, moId, e);
        return false;
    }
    Ref<VmHeartbeatStateChange> beats(new VmHeartbeatStateChange);
    beats->vmId = path;
    beats->guestHB = static_cast<int32_t>(guest.heartbeat);
    SetAppHeartbeat(guest.appHeartbeat, *beats);
    // Tools status and the kernel crash flag are copied only when the guest reported them, so a
    // missing reading does not look like a value.
    if (guest.tools.IsSet()) beats->toolsStatus = static_cast<int32_t>(guest.tools.GetValue());
    if (guest.kernelCrashed.IsSet()) beats->guestKernelCrashed = guest.kernelCrashed.GetValue();
    Ref<VmAppStateChange> appState(new VmAppStateChange);
    appState->vmId = path;
    SetAppState(guest.appState, *appState);

    // The usage that came with the update is preferred; getStorage is called only when
    // DeliveredStorage returns null. A storage object with an unset list is not null and so
    // prevents the read.
    Ref<Zund::Vm::StorageInfo> storage = DeliveredStorage(delivered);
    try {
        if (!storage) sources.getStorage(moId, storage);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(log, Level::Warning, "Failed to get storage info for vm %1 (%2): %3. Ignoring vm",
                    path, moId, e);
        return false;
    }
    // The result is ignored on purpose of the flow: with null or unusable usage the VM is still
    // added, only without datastoresInUse. Passing the configuration along spares
    // HandleDatastoreUsage from fetching it again.
    if (storage) HandleDatastoreUsage(moId, storage->perDatastoreUsage.GetPtr(), config.GetPtr(), *record);

    state = record;
    heartbeat = beats;
    app = appState;
    return true;
}

// Refreshes the record from a complete configuration, whichever property changed. For "config"
// that is the value itself; for a narrower property the value is not read and the cached
// configuration is used instead. A false return means there was no configuration and the record is
// unchanged.
bool HalVmMonitor::HandleConfigChange(const std::string& moId, const std::string& path,
                                      const std::string& property, Ostik::Any* value,
                                      VmStateChange& record) {
    Quillet::Service::Logger* log = InvtLogger();
    const std::shared_ptr<const Sources> held = GetSources();
    const Sources& sources = *held;
    Ref<Zund::Vm::ConfigInfo> config;
    if (property == "config") {
        config = dynamic_cast<Zund::Vm::ConfigInfo*>(value);
        if (!config) return false;
    } else {
        if (sources.getCachedConfig) config = sources.getCachedConfig(moId);
        // Nothing to read the change from without a configuration.
        if (!config) return false;
    }
    // An overhead already in the record is kept, which also saves a possible query to the host.
    // Unlike in CreateVmChanges, the power state is not looked at here.
    if (!record.overhead.IsSet()) {
        Quillet::Optional<int64_t> overhead;
        GetStaticMemOverhead(path, moId, config.GetPtr(), overhead);
        if (overhead.IsSet()) record.overhead = overhead.GetValue();
    }
    FillVnicReservations(path, config->hardware.GetPtr(), record);
    if (config->hardware) {
        record.numCpu = config->hardware->numCPU;
        record.configuredMemoryMB = config->hardware->memoryMB;
    }
    // The allocations are passed without a null check so that one that is gone is recorded as
    // null.
    SetReservation(record.cpuRes, config->cpuAllocation.GetPtr());
    SetReservation(record.memRes, config->memoryAllocation.GetPtr());
    // A null ftInfo is skipped here, so the record's type is not touched. The change to nonFt is
    // made by HandleFtInfoChange, when the "config.ftInfo" property itself arrives as null.
    if (config->ftInfo && !FillFtInfo(path, config->ftInfo.GetPtr(), record))
        QUILLET_LOG(log, Level::Error, "Invalid ftInfo for vm %1 with host vmid (%2)", path, moId);
    if (sources.pmemProtection && sources.pmemProtection() && config->pmemFailoverEnabled >= 0) {
        QUILLET_LOG(log, Level::Trivia,
                    "[pmem-ha] Setting pMem failover enabled to %1 in VmStateChange for %2 with "
                    "host vmid (%3)",
                    config->pmemFailoverEnabled > 0, path, moId);
        record.pmemFailoverEnabled = config->pmemFailoverEnabled > 0;
    }
    const int32_t agentType = GetAgentVmType(config.GetPtr(), path);
    record.agentVmType.Set(agentType);
    QUILLET_LOG(log, Level::Trivia,
                "[mossel-ha] Check for MOSSEL attribute returned %1 for VM %2 with host vmid (%3) "
                "when processing VM config change.",
                agentType, path, moId);
    return true;
}

// Handles the whole ftInfo object or a change to just its role or its paths. False means that no
// partner path could be worked out; a property with another name returns true and leaves the
// record alone.
bool HalVmMonitor::HandleFtInfoChange(const std::string& moId, const std::string& path,
                                      const std::string& property, Ostik::Any* value,
                                      VmStateChange& record) {
    Quillet::Service::Logger* log = InvtLogger();
    if (property == "config.ftInfo") {
        if (!value) {
            // The type, partner and isCptFt change together, so no trace of the former pair stays
            // in the record. The partner is set to null rather than unset.
            record.type = Brix::Inventory::nonFt;
            record.ftPaircfg.SetNull();
            record.isCptFt.Unset();
            QUILLET_LOG(log, Level::Verbose, "vm %1 with host vmid(%2) become non-ft.", path, moId);
            return true;
        }
        auto* ftInfo = dynamic_cast<Zund::Vm::FaultToleranceConfigInfo*>(value);
        if (!ftInfo) return true;
        if (!FillFtInfo(path, ftInfo, record)) {
            QUILLET_LOG(log, Level::Error,
                        "Invalid ftInfo for vm %1 with host vmid(%2), the change is ignored", path,
                        moId);
            return false;
        }
        QUILLET_LOG(log, Level::Verbose, "vm %1 with host vmid(%2) become ft vm: type=%3 pairCfg=%4.",
                    path, moId, FtTypeText(record),
                    record.ftPaircfg.IsSet() && !record.ftPaircfg.IsNull()
                        ? record.ftPaircfg.GetValue()
                        : std::string("<unset>"));
        return true;
    }
    // Only the type changes here, by the same rule as in FillFtInfo: role 1 is the primary and
    // other numbers are secondaries. The partner path is left as it was.
    if (property == "config.ftInfo.role") {
        int64_t role = 0;
        if (auto* number = dynamic_cast<Ostik::Primitive<int32_t>*>(value)) role = number->value;
        record.type = role == 1 ? Brix::Inventory::ftPrimary : Brix::Inventory::ftSecondary;
        return true;
    }
    if (property == "config.ftInfo.configPaths") {
        std::string partner;
        // A null value or one that is not a string array casts to null, which GetFtPairConfig
        // rejects, so it ends in the error below.
        if (GetFtPairConfig(path, dynamic_cast<Ostik::Array<std::string>*>(value), partner)) {
            record.ftPaircfg.Set(partner);
            QUILLET_LOG(log, Level::Verbose, "vm %1 pairCfg change to %2", path, partner);
            return true;
        }
        QUILLET_LOG(log, Level::Error,
                    "Invalid ftInfo for vm %1 with host vmid(%2), the change is ignored.", path, moId);
        return false;
    }
    return true;
}

// Sets the type first, then isCptFt, then the partner path. A null ftInfo is a valid answer,
// nonFt, and returns true; false comes only from GetFtPairConfig, and by then the type is already
// written.
bool HalVmMonitor::FillFtInfo(const std::string& path, Zund::Vm::FaultToleranceConfigInfo* ftInfo,
                              VmStateChange& record) {
    Quillet::Service::Logger* log = InvtLogger();
    record.type = !ftInfo             ? Brix::Inventory::nonFt
                  : ftInfo->role == 1 ? Brix::Inventory::ftPrimary
                                      : Brix::Inventory::ftSecondary;
    if (!ftInfo) {
        QUILLET_LOG(log, Level::Warning, "Missing ftInfo. ftInfo is null for %1", path);
        return true;
    }
    const Ostik::Array<std::string>* paths = ftInfo->configPaths.GetPtr();
    // A missing list or one without exactly two entries is only logged here; GetFtPairConfig makes
    // the same check below and turns it into the false return.
    if (!paths) {
        QUILLET_LOG(log, Level::Warning, "Invalid ftInfo. ftInfo.configPaths is null for %1", path);
    } else if (paths->elements.size() != 2) {
        QUILLET_LOG(log, Level::Warning,
                    "Invalid ftInfo. ftInfo.configPaths does not have 2 entries for %1", path);
    } else {
        // True when the two configurations lie in different directories, ignoring ASCII case.
        // "[ds1] vm/a.vmx" and "[ds2] vm/b.vmx" give "[ds1] vm" and "[ds2] vm", so true; "[ds1]
        // VM/a.vmx" and "[ds1] vm/b.vmx" give false.
        record.isCptFt = AsciiLower(DirectoryOf(paths->elements[0])) !=
                         AsciiLower(DirectoryOf(paths->elements[1]));
    }
    std::string partner;
    if (!GetFtPairConfig(path, paths, partner)) return false;
    record.ftPaircfg.Set(partner);
    return true;
}

// Finds which of the two configured paths is not this VM's own and returns it in the resolved form
// that path has. The output is emptied first, so it holds no old partner after a false return.
bool HalVmMonitor::GetFtPairConfig(const std::string& path, const Ostik::Array<std::string>* configPaths,
                                   std::string& out) {
    Quillet::Service::Logger* log = InvtLogger();
    out.clear();
    if (!configPaths || configPaths->elements.size() != 2) {
        QUILLET_LOG(log, Level::Warning,
                    "Invalid configPathArray: less than two elements. Return empty ftPairConfig.");
        return false;
    }
    const std::string x = KvxUtil_Trim(configPaths->elements[0]);
    const std::string y = KvxUtil_Trim(configPaths->elements[1]);
    // Two equal paths cannot tell the VM from its partner. Two empty paths also end here; the next
    // check catches the case where just one is empty.
    if (x == y) {
        QUILLET_LOG(log, Level::Error,
                    "Invalid configPathArray: identical path %1. Return empty ftPairConfig", x);
        return false;
    }
    if (x.empty() || y.empty()) {
        QUILLET_LOG(log, Level::Error,
                    "Invalid configPathArray with empty path: (%1, %2). Return empty ftPairConfig", x,
                    y);
        return false;
    }
    // With different directories the partner's cannot be derived from path, so both entries are
    // resolved and compared with it. The one that matches is this VM and the other is the partner;
    // when neither matches, out stays empty and the result is false.
    if (DirectoryOf(x) != DirectoryOf(y)) {
        std::string resolvedX, resolvedY;
        try {
            resolvedX = _datastores.ResolveDsPath(x, false);
            resolvedY = _datastores.ResolveDsPath(y, false);
        } catch (const Quillet::Exception&) {
            QUILLET_LOG(log, Level::Error,
                        "Exception parsing configPathArray for VM %1. Return empty ftPairConfig.",
                        path);
            return false;
        }
        if (resolvedX == path)
            out = resolvedY;
        else if (resolvedY == path)
            out = resolvedX;
        return !out.empty();
    }
    // In a shared directory nothing needs resolving: swapping the file name inside path is enough.
    // With path "/v/ds1/vm/a.vmx" and the entries "[ds1] vm/a.vmx" and "[ds1] vm/b.vmx", the text
    // before "a.vmx" is kept and the result is "/v/ds1/vm/b.vmx".
    const std::string fileX = FileOf(x), fileY = FileOf(y);
    // The search runs from the end so that a directory with the same text as the file name is not
    // taken for it.
    size_t at = path.rfind(fileX);
    if (at != std::string::npos) {
        out = path.substr(0, at) + fileY;
    } else if ((at = path.rfind(fileY)) != std::string::npos) {
        out = path.substr(0, at) + fileX;
    } else {
        QUILLET_LOG(log, Level::Error, "Invalid configPathArray: no match for %1", path);
        return false;
    }
    return !out.empty();
}

// Tries the cheapest source first: the cached reservation, then the cached configuration, then the
// host through GetStaticMemOverhead. The output is left untouched when the configuration is
// missing or the host cannot be asked.
void HalVmMonitor::CalcVmStaticMemOverhead(const std::string& path, const std::string& moId,
                                           Quillet::Optional<int64_t>& out) {
    QUILLET_LOG(VmLogger(), Level::Verbose, "CalcVmStaticMemOverhead for vm id %1", moId);
    const std::shared_ptr<const Sources> held = GetSources();
    const Sources& sources = *held;
    auto missing = [&moId] {
        QUILLET_LOG(VmLogger(), Level::Verbose,
                    "Can not calculate the static memory overhead for vm %1 because the vm config "
                    "is missing.",
                    moId);
    };
    // A restarted VM's configuration holds its reservation: read in place,
    // the whole configuration is copied only for the host's estimate.
    if (sources.cachedReservation) {
        Quillet::Optional<int64_t> reserved;
        // False means that no configuration is cached for this VM; true with reserved unset means
        // that there is one but it holds no reservation, and only then does the host's estimate
        // matter.
        if (!sources.cachedReservation(moId, reserved)) return missing();
        if (reserved.IsSet()) {
            out = reserved.GetValue();
            return;
        }
        if (!sources.queryOverhead) return;  // the host cannot be asked
    }
    Ref<Zund::Vm::ConfigInfo> config = sources.getCachedConfig ? sources.getCachedConfig(moId) : nullptr;
    if (!config) return missing();
    GetStaticMemOverhead(path, moId, config.GetPtr(), out);
}

// A reservation in the configuration wins over the host's estimate. Callers can tell the outcomes
// apart: the output stays as it was when there is no queryOverhead, and becomes 0 when the query
// fails.
void HalVmMonitor::GetStaticMemOverhead(const std::string& path, const std::string& moId,
                                        Zund::Vm::ConfigInfo* config,
                                        Quillet::Optional<int64_t>& out) {
    if (config && config->initialOverhead &&
        config->initialOverhead->initialMemoryReservation.IsSet()) {
        out = config->initialOverhead->initialMemoryReservation.GetValue();
        return;
    }
    const std::shared_ptr<const Sources> held = GetSources();
    const Sources& sources = *held;
    if (!sources.queryOverhead) return;  // the host cannot be asked
    try {
        out = sources.queryOverhead(moId, config);
    } catch (const Quillet::Exception& e) {
        QUILLET_LOG(InvtLogger(), Level::Error,
                    "Failed to get static mem overhead for vm %1: %2. Setting to 0", path, e);
        out = 0;
    }
}

// Rebuilds both network maps from the device list, keyed by device key. New maps replace the
// record's old ones, so a card that was removed disappears from them.
void HalVmMonitor::FillVnicReservations(const std::string& path, Zund::Vm::VirtualHardware* hardware,
                                        VmStateChange& record) {
    Quillet::Service::Logger* log = InvtLogger();
    const std::shared_ptr<const Sources> held = GetSources();
    const Sources& sources = *held;
    auto ports = std::make_shared<VmStateChange::DvsSwitchMap>();
    auto reservations = std::make_shared<VmStateChange::VnicResMap>();
    // Port groups can be looked up only when the host has the manager and the retrieve function is
    // present. Without them the cards are still recorded, but a distributed port then counts as
    // dvs, since its backing type cannot be read.
    const bool manager = sources.hasDvsManager && sources.hasDvsManager() && sources.retrievePortgroup;
    if (!manager) QUILLET_LOG(log, Level::Error, "Cannot find DvsManager on host");
    for (size_t i = 0; hardware && hardware->device && i < hardware->device->GetLength(); ++i) {
        auto* nic = dynamic_cast<Device::VirtualEthernetCard*>(hardware->device->Get(i));
        if (!nic || !nic->backing) continue;
        // A card without an allocation, or with an unset reservation, is recorded with 0, so it
        // still gets an entry.
        const int64_t reservation =
            nic->resourceAllocation ? nic->resourceAllocation->reservation.GetValueOr(0) : 0;
        if (auto* port = dynamic_cast<Device::VirtualEthernetCard_::DistributedVirtualPortBackingInfo*>(
                nic->backing.GetPtr())) {
            const std::string uuid = port->port ? port->port->switchUuid : std::string();
            const std::string group =
                port->port ? port->port->portgroupKey.GetValueOr(std::string()) : std::string();
            Ref<PortgroupSpecs> specs;
            if (manager && !group.empty()) {
                try {
                    specs = sources.retrievePortgroup(uuid, group);
                } catch (const Ostik::MethodFault::Exception& e) {
                    QUILLET_LOG(log, Level::Error,
                                "Failed to retrieve port group config spec for %1 caught exception "
                                "%2",
                                uuid, e);
                    // A failed lookup affects only this card: with no specification it falls
                    // through to the dvs case. Only a MethodFault exception is caught here; other
                    // types leave the function before the record's maps are set.
                    specs = nullptr;
                }
            }
            auto* first = specs && specs->GetLength() > 0 ? specs->Get(0) : nullptr;
            if (first && first->specification && first->specification->backingType.IsSet() &&
                first->specification->backingType.GetValue() == "pelkan") {
                QUILLET_LOG(log, Level::Verbose,
                            "Got backing type as DVPortBacking for device %1 on vm %2 connected to "
                            "PELKAN portgroup on switch %3 ",
                            nic->key, path, uuid);
                (*reservations)[nic->key] =
                    new Brix::Inventory::Vm::VnicReservation(uuid, reservation, Brix::Inventory::cvds);
                // A card on a pelkan-backed port group is entered as cvds and gets no entry in the
                // switch map, even when it has a port key.
                continue;
            }
            (*reservations)[nic->key] =
                new Brix::Inventory::Vm::VnicReservation(uuid, reservation, Brix::Inventory::dvs);
            QUILLET_LOG(log, Level::Verbose,
                        "Got backing type as DVPortBacking for device %1 on vm %2 connected on "
                        "switch %3 ",
                        nic->key, path, uuid);
            // Only a port that has been given a key goes into the switch map; the reservation
            // above is recorded either way.
            if (port->port && port->port->portKey.IsSet())
                (*ports)[nic->key] = {port->port->portKey.GetValue(), uuid};
        } else if (auto* opaque =
                       dynamic_cast<Device::VirtualEthernetCard_::OpaqueNetworkBackingInfo*>(
                           nic->backing.GetPtr())) {
            (*reservations)[nic->key] = new Brix::Inventory::Vm::VnicReservation(
                opaque->opaqueNetworkId, reservation, Brix::Inventory::pelkan);
        }
    }
    // The flags are set even when the maps are empty, so a VM without network cards, or with null
    // hardware, is told apart from a record that says nothing about them.
    record.dvsSwitchMapSet = true;
    record.dvsSwitchMap = ports;
    record.vnicResInfoSet = true;
    record.vnicResInfo = reservations;
}

// Collects the ids of the datastores that hold the VM's file-backed virtual disks; several disks
// on one datastore give one id. A null configuration adds nothing.
void HalVmMonitor::GetDiskDatastores(Zund::Vm::ConfigInfo* config,
                                     std::unordered_set<std::string>& out) {
    out.max_load_factor(1.0f);
    Zund::Vm::VirtualHardware* hardware = config ? config->hardware.GetPtr() : nullptr;
    for (size_t i = 0; hardware && hardware->device && i < hardware->device->GetLength(); ++i) {
        auto* disk = dynamic_cast<Device::VirtualDisk*>(hardware->device->Get(i));
        if (!disk) continue;
        auto* file = dynamic_cast<Device::VirtualDevice_::FileBackingInfo*>(disk->backing.GetPtr());
        if (file && file->datastore) out.insert(file->datastore->GetId());
    }
}

// Records each datastore in use with a flag that is true when none of the VM's disks lies on it.
// The new map is assigned only once it is complete, so a false return leaves datastoresInUse as it
// was.
bool HalVmMonitor::HandleDatastoreUsage(const std::string& moId, Ostik::Any* value,
                                        Zund::Vm::ConfigInfo* config, VmStateChange& record) {
    Quillet::Service::Logger* log = InvtLogger();
    if (!value) {
        QUILLET_LOG(log, Level::Warning, "Datastore usage is NULL for %1", record.id);
        return false;
    }
    auto* usage = dynamic_cast<Ostik::DataArray<Zund::Vm::StorageInfo_::UsageOnDatastore>*>(value);
    if (!usage) {
        QUILLET_LOG(log, Level::Error,
                    "Datastore usage update is corrupted for %1 (no usageOnDatastore) Ignore the "
                    "change.",
                    record.id);
        return false;
    }
    try {
        const std::shared_ptr<const Sources> shared = GetSources();
        const Sources& sources = *shared;
        std::unordered_set<std::string> disks;
        // The disks are looked up when the switch is absent or returns true. Otherwise, or when no
        // configuration can be found, the set stays empty and each datastore is flagged true.
        if (!sources.swapOnlyCheck || sources.swapOnlyCheck()) {
            // The configuration comes from the caller if given, then from the cache, and only then
            // from the host. A failed host read does not reject the update.
            Ref<Zund::Vm::ConfigInfo> held(config);
            if (!held && sources.getCachedConfig) held = sources.getCachedConfig(moId);
            if (!held && sources.getConfig) {
                try {
                    sources.getConfig(moId, held);
                } catch (const Quillet::Exception& e) {
                    QUILLET_LOG(log, Level::Warning,
                                "Failed to get config for vm %1 : %2Skipping the check for swap "
                                "datastores",
                                record.id, e);
                    held = nullptr;
                }
            }
            if (held) GetDiskDatastores(held.GetPtr(), disks);
        }
        auto map = std::make_shared<VmStateChange::DatastoreMap>();
        for (size_t i = 0; i < usage->GetLength(); ++i) {
            auto* entry = usage->Get(i);
            if (!entry || !entry->datastore) continue;
            // With disks on ds1 only and usage on ds1 and ds2, ds1 is stored with false and ds2
            // with true.
            const std::string id = entry->datastore->GetId();
            (*map)[std::make_shared<StringKey>(id)] = disks.count(id) == 0;
        }
        record.datastoresInUse = map;
        return true;
    } catch (const Quillet::InvalidArgumentException&) {
        QUILLET_LOG(log, Level::Error, "Ignoring invalid datastore usage value: %1, for %2",
                    Ostik::FormatAnyArg(value), record.id);
        return false;
    }
}

// Returns 1 for an agent VM, 0 for one that is not and 2 when this cannot be known because the
// configuration or its extra options are missing. Both callers put the number into the record
// unchanged.
int32_t HalVmMonitor::GetAgentVmType(Zund::Vm::ConfigInfo* config, const std::string& path) {
    Quillet::Service::Logger* log = InvtLogger();
    if (!config) {
        QUILLET_LOG(log, Level::Error,
                    "[mossel-ha] Cannot determine if VM %1 is MOSSEL VM because the vm config is "
                    "missing. Setting MOSSEL VM attrib to unknown.",
                    path);
        return 2;
    }
    if (!config->extraConfig) {
        QUILLET_LOG(log, Level::Error,
                    "[mossel-ha] Cannot determine if VM %1 is MOSSEL VM because the extra config is "
                    "missing. Setting MOSSEL VM attrib to unknown",
                    path);
        return 2;
    }
    for (size_t i = 0; i < config->extraConfig->GetLength(); ++i) {
        Zund::Option::OptionValue* option = config->extraConfig->Get(i);
        // The key must match exactly, including its case, and the first match decides.
        if (!option || option->key != "MOSSEL.agent") continue;
        auto* text = dynamic_cast<Ostik::Primitive<std::string>*>(option->value.GetPtr());
        // The value is compared without regard to ASCII case, so "TRUE" gives 1; other text, or a
        // value that is not a string, gives 0.
        return text && AsciiLower(text->value) == "true" ? 1 : 0;
    }
    // Options that are present but lack the key are a definite no, unlike the unknown result for
    // missing options.
    return 0;
}

}  // namespace Brix
