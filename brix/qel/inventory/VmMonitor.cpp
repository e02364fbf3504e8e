/*
 * Reads a batch of property updates about VMs and gathers what they say into state, heartbeat and
 * application records, handing over each non-empty list once the batch is read. OnUpdate looks up
 * the VM's path by its lumd id: a miss goes to CreateVmChanges for full records, a hit is walked
 * property by property, with HandleRuntime, HandleFtInfoChange and HandleConfigChange filling one
 * shared state record. HostObjectSources builds the functions the monitor reads through, some of
 * which try the VM cache before asking the host. The path map and the pointer to the sources are
 * the state shared between threads, both under _lock.
 */
#include "brix/qel/inventory/VmMonitor.h"

#include "brix/qel/common/LockRanks.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/DsMonitor.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "brix/qel/inventory/hal/HalObjects.h"
#include "brix/qel/inventory/hal/HalVm.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "kvx/common/KvxConfig.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/TypeRegistry.h"
#include "quillet/system/Format.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Brix {

using Brix::Inventory::InvtLogger;
using Brix::Notifications::ExecutionInterrupt;
using Brix::Notifications::VmAppStateChange;
using Brix::Notifications::VmHeartbeatStateChange;
using Brix::Notifications::VmStateChange;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;
namespace Q = Ostik::Core::PropertyCollector_;

namespace {

// The records carry these states by the hypervisor's index.
using HvFt = Zund::VirtualMachine_::FaultToleranceState;
using HvCnx = Zund::VirtualMachine_::ConnectionState;
// HandleRuntime copies the hypervisor's state into ftState as a bare number, so the two
// enumerations must number alike. If one of the checked values shifts, the build stops here
// instead of the records silently changing meaning.
static_assert(static_cast<int32_t>(HvFt::running) ==
              static_cast<int32_t>(Brix::Inventory::VmFtState::running));
static_assert(static_cast<int32_t>(HvFt::needSecondary) ==
              static_cast<int32_t>(Brix::Inventory::VmFtState::needSecondary));
// The same holds for cnxState, which takes the connection state's index unconverted.
static_assert(static_cast<int32_t>(HvCnx::inaccessible) ==
              static_cast<int32_t>(Brix::Inventory::VmCnxState::inaccessible));
static_assert(static_cast<int32_t>(HvCnx::invalid) ==
              static_cast<int32_t>(Brix::Inventory::VmCnxState::invalid));

// "under": the path itself, or one of its fields or elements.
bool IsUnder(const std::string& path, const std::string& prefix) {
    // compare cuts the count to the path's length, so a path shorter than the prefix is simply
    // unequal.
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    // With the prefix "config.ftInfo", both "config.ftInfo.role" and "config.ftInfo[0]" match,
    // while "config.ftInfoExtra" does not. The size test comes first, so the character after the
    // prefix is read just when there is one.
    return path.size() == prefix.size() || path[prefix.size()] == '.' ||
           path[prefix.size()] == '[';
}

// Null when there is no registry, or when the name does not lead to an enumeration type; the
// caller has to test for it.
const Ostik::EnumType* EnumNamed(const char* name) {
    Ostik::TypeRegistry* registry = Ostik::TypeRegistry::Get();
    return registry ? dynamic_cast<const Ostik::EnumType*>(registry->FindType(name)) : nullptr;
}

// The value's name when it is a value of the enumeration called typeName.
bool EnumValueName(Ostik::Any* value, const char* typeName, std::string& name) {
    // A null value and a value that is no boxed enumeration both end here, and name is written on
    // success alone.
    auto* boxed = dynamic_cast<Ostik::BoxedEnum*>(value);
    if (!boxed) return false;
    auto* type = dynamic_cast<const Ostik::EnumType*>(boxed->GetType());
    if (!type || type->GetName() != typeName) return false;
    name = type->GetValueName(boxed->GetIndex());
    return true;
}

// Inventory records know two power states here, so whatever is not poweredOn counts as poweredOff.
Brix::Inventory::VmPowerState PowerOf(Zund::VirtualMachine_::PowerState state) {
    return state == Zund::VirtualMachine_::PowerState::poweredOn ? Brix::Inventory::poweredOn
                                                                 : Brix::Inventory::poweredOff;
}

// Null both for a null value and for a value of another type, so one test at the caller covers the
// two cases.
template <class T>
const T* ValueAs(Ostik::Any* value) {
    return dynamic_cast<const T*>(value);
}

// A heartbeat or state text turned into its enumeration's index; the
// messages name what is wrong.
bool TextToEnum(const Quillet::Optional<std::string>& text, const char* typeName,
                const char* emptyMessage, const char* unknownMessage, int32_t unknownLevel,
                Quillet::Optional<int32_t>& out) {
    Quillet::Service::Logger* log = InvtLogger();
    // An unset text is no news and returns without a log line, unlike an empty one, which is
    // warned about.
    if (!text.IsSet()) return false;
    if (text.GetValue().empty()) {
        QUILLET_LOG(log, Level::Warning, emptyMessage);
        return false;
    }
    const Ostik::EnumType* type = EnumNamed(typeName);
    try {
        // Throwing here sends a missing enumeration type down the same path as an unknown name:
        // one message, a false result, and out left as it was.
        if (!type) throw Quillet::InvalidArgumentException(text.GetValue());
        out = type->GetValue(text.GetValue());
        return true;
    } catch (const Quillet::InvalidArgumentException&) {
        QUILLET_LOG(log, unknownLevel, unknownMessage, text.GetValue());
        return false;
    }
}

// A null or non-string value becomes an unset text, which TextToEnum passes over.
Quillet::Optional<std::string> OptionalText(Ostik::Any* value) {
    if (auto* text = ValueAs<Ostik::Primitive<std::string>>(value)) return text->value;
    return {};
}

// The host's estimate, asked only of a host that can configure VM memory;
// a fault leaves the overhead unset.
Quillet::Optional<int64_t> QueryOverhead(HalConnection& connection, Zund::Vm::ConfigInfo* config) {
    Quillet::Optional<int64_t> out;
    Ref<HalHost> host = Hal::GetHost(connection);
    // A missing host object and a host without a capability both give null here and are logged as
    // the same error.
    Ref<Zund::Host::Capability> capability = host ? host->GetCapability() : nullptr;
    if (!capability) {
        QUILLET_LOG(InvtLogger(), Level::Error, "Unable to get host capability");
        return out;
    }
    // Having no configuration, or a host without this support, is an ordinary case and is not
    // logged.
    if (!config || !capability->cpuMemoryResourceConfigurationSupported) return out;
    try {
        // The handler below takes method faults; an exception of another kind goes on to the
        // caller.
        out = HalHost::QueryOverheadEx(connection, config);
    } catch (const Ostik::MethodFault::Exception& e) {
        QUILLET_LOG(InvtLogger(), Level::Error,
                    "Exception %1 occured while invoking queryOverheadEx", e);
    }
    return out;
}

// A new VM's values as the update that brought it left them in the VM
// cache: the update is applied there before the monitor sees it, so this
// is what a call on lumd would answer, without a round trip per value on
// the thread that carries every update (task ends included). Null when the
// cache has none.
template <class T>
Ref<T> Cached(HalConnection& connection, const std::string& moId, const char* path) {
    Ref<HalVm> vm = Hal::GetVm(connection);
    Ref<Ostik::Any> value = vm ? vm->GetCached(moId, path) : nullptr;
    // A cached value of another type than T is treated as not cached, so the caller falls back as
    // it would on an empty cache.
    return Ref<T>(dynamic_cast<T*>(value.GetPtr()));
}

}  // namespace

HalVmMonitor::Sources HalVmMonitor::HostObjectSources(HalConnection& held) {
    Sources sources;
    // This small function owns a reference to the connection and is copied into the sources below,
    // so the connection lives as long as a copy of any of them does.
    auto hostConnection = [connection = Ref<HalConnection>(&held)] { return connection; };
    sources.getConfig = [hostConnection](const std::string& moId,
                                         Ref<Zund::Vm::ConfigInfo>& out) {
        // The assignment inside the condition is meant: out takes the cached value, and a null one
        // falls through to the call on the host. The runtime read below works the same way.
        if ((out = Cached<Zund::Vm::ConfigInfo>(*hostConnection(), moId, "config"))) return;
        HalVm::GetConfig(*hostConnection(), moId, out);
    };
    sources.getRuntime = [hostConnection](const std::string& moId,
                                          Ref<Zund::Vm::RuntimeInfo>& out) {
        if ((out = Cached<Zund::Vm::RuntimeInfo>(*hostConnection(), moId, "runtime"))) return;
        HalVm::GetRuntime(*hostConnection(), moId, out);
    };
    sources.getSummary = [hostConnection](const std::string& moId,
                                          Ref<Zund::Vm::Summary>& out) {
        // There is no cache lookup here, so each use costs a read through HalVm; getStorage is the
        // same.
        HalVm::GetSummary(*hostConnection(), moId, out);
    };
    sources.getGuest = [hostConnection](const std::string& moId, GuestData& out) {
        const Ref<HalConnection> connection = hostConnection();
        Ref<Ostik::BoxedEnum> status =
            Cached<Ostik::BoxedEnum>(*connection, moId, "guestHeartbeatStatus");
        Ref<Zund::Vm::GuestInfo> guest = Cached<Zund::Vm::GuestInfo>(*connection, moId, "guest");
        // The status and the guest information are two separate properties, so one may be cached
        // without the other. Unless both are there, the single call below reads everything, which
        // keeps cached and fresh values from being mixed.
        if (status && guest) {
            out.heartbeat = static_cast<Zund::ManagedEntity_::Status>(status->GetIndex());
            out.appHeartbeat = guest->appHeartbeatStatus;
            out.tools = guest->toolsStatus;
            out.appState = guest->appState;
            // A value of zero or below counts as not crashed, so kernelCrashed is set on this path
            // either way.
            out.kernelCrashed = guest->guestKernelCrashed > 0;
            return;
        }
        // The call fills a plain bool while the field is optional. Going through a local leaves
        // kernelCrashed unset when the call throws.
        bool crashed = false;
        HalVm::GetGuestHeartbeat(*connection, moId, out.heartbeat, out.appHeartbeat, out.tools,
                                 out.appState, crashed);
        out.kernelCrashed = crashed;
    };
    sources.getStorage = [hostConnection](const std::string& moId,
                                          Ref<Zund::Vm::StorageInfo>& out) {
        HalVm::GetStorage(*hostConnection(), moId, out);
    };
    // This reads the cache without falling back on the host; null means no VM object or no
    // configuration there.
    sources.getCachedConfig = [hostConnection](const std::string& moId) {
        Ref<Zund::Vm::ConfigInfo> config;
        Ref<HalVm> vm = Hal::GetVm(*hostConnection());
        if (!vm) return config;
        Ref<Ostik::MoRef> ref =
            Ostik::MoRef::Create(Ostik::AsManagedObjectType(Zund::VirtualMachine::_GetStaticType()),
                                 moId);
        vm->GetCachedConfig(ref.GetPtr(), config);
        return config;
    };
    sources.cachedReservation = [hostConnection](const std::string& moId,
                                                 Quillet::Optional<int64_t>& out) {
        Ref<HalVm> vm = Hal::GetVm(*hostConnection());
        // The result and out answer different questions: the result says whether a configuration
        // was cached, out whether it carries an initial reservation. True with out untouched
        // therefore means a configuration without a reservation.
        bool config = false;
        if (vm) {
            // The callback writes to this function's locals by reference, so it has to run before
            // ReadCached returns.
            vm->ReadCached(moId, "config", [&](const Ostik::Any& value) {
                const auto* info = dynamic_cast<const Zund::Vm::ConfigInfo*>(&value);
                config = info != nullptr;
                if (info && info->initialOverhead &&
                    info->initialOverhead->initialMemoryReservation.IsSet())
                    out = info->initialOverhead->initialMemoryReservation.GetValue();
            });
        }
        return config;
    };
    // The VM's id is ignored, since the estimate is made from the configuration passed in.
    sources.queryOverhead = [hostConnection](const std::string&, Zund::Vm::ConfigInfo* config) {
        return QueryOverhead(*hostConnection(), config);
    };
    sources.hasDvsManager = [hostConnection] {
        return hostConnection()->GetEntry(HalCnx::Entry::DvsManager) != nullptr;
    };
    sources.retrievePortgroup = [hostConnection](const std::string& uuid,
                                                 const std::string& key) {
        Ref<PortgroupSpecs> specs;
        const Ref<HalConnection> connection = hostConnection();
        Ref<Ostik::MoRef> manager = connection->GetEntry(HalCnx::Entry::DvsManager);
        if (!manager) return specs;
        Ref<Zund::Dvs::HostDistributedVirtualSwitchManagerStub> stub =
            connection->GetStub<Zund::Dvs::HostDistributedVirtualSwitchManagerStub>(
                Zund::Dvs::HostDistributedVirtualSwitchManager::_GetStaticType(), manager.GetPtr());
        // The host call takes a list of keys, so the one key is wrapped in an array of one
        // element.
        Ref<Ostik::Array<std::string>> keys(new Ostik::Array<std::string>({key}));
        stub->RetrieveDVPortgroupConfigSpec(uuid, keys.GetPtr(), specs);
        return specs;
    };
    // These are placeholders for whoever owns the inventory to replace. Left in place, the four
    // queue functions drop their records, and findVm reports each VM as unknown, so HandleRuntime
    // works out the overhead at each power-on and InterruptForQuestion gives up.
    sources.queueVmChanges = [](const StateList&) {};
    sources.queueHeartbeatChanges = [](const HeartbeatList&) {};
    sources.queueAppChanges = [](const AppList&) {};
    sources.queueExecutionInterrupt = [](ExecutionInterrupt*) {};
    sources.findVm = [](const std::string&) { return Ref<Brix::Inventory::Vm>(); };
    sources.pmemProtection = [] { return Brix::Notifications::VmTextSwitches::FromBuild().pmemProtection; };
    sources.swapOnlyCheck = [] { return KvxConfig::GetBool(true, "qel.enableSwapOnlyCheck"); };
    return sources;
}

// On a false result appHB keeps its earlier value. An unknown name is logged as an error here, but
// as a warning in SetAppState.
bool HalVmMonitor::SetAppHeartbeat(const Quillet::Optional<std::string>& text,
                                   VmHeartbeatStateChange& record) {
    return TextToEnum(text, "zund.VirtualMachine.AppHeartbeatStatusType",
                      "Ignoring empty app heartbeat status",
                      "Ignoring invalid app heartbeat status: %1", Level::Error, record.appHB);
}

bool HalVmMonitor::SetAppState(const Quillet::Optional<std::string>& text,
                               VmAppStateChange& record) {
    return TextToEnum(text, "zund.vm.GuestInfo.AppStateType", "Ignoring empty app state",
                      "Ignoring unknown app state: %1", Level::Warning, record.appState);
}

HalVmMonitor::HalVmMonitor(Sources sources, HalDsMonitor& datastores)
    : _datastores(datastores),
      _lock(new KvxMutex("HalVmMonitor", kHalVmMonitorLockRank)),
      _sources(std::make_shared<const Sources>(std::move(sources))) {
    _moIdToPath.max_load_factor(1.0f);
}

void HalVmMonitor::SetSources(Sources sources) {
    // The new set is built before the lock is taken, so no copying of functions happens under it.
    // An update already running keeps the set it got from GetSources until it ends.
    auto replaced = std::make_shared<const Sources>(std::move(sources));
    KvxMutex::Locker hold(_lock.GetPtr());
    _sources = std::move(replaced);
}

std::shared_ptr<const HalVmMonitor::Sources> HalVmMonitor::GetSources() {
    KvxMutex::Locker hold(_lock.GetPtr());
    return _sources;
}

// Returns a copy, because the map may change as soon as the lock is released. Empty stands for
// unknown, so a VM must not be stored with an empty path, or OnUpdate would treat it as new each
// time.
std::string HalVmMonitor::PathOf(const std::string& moId) {
    KvxMutex::Locker hold(_lock.GetPtr());
    auto found = _moIdToPath.find(moId);
    return found == _moIdToPath.end() ? std::string() : found->second;
}

// Afterwards a VM still on the host counts as new at its next update and gets full records again.
// The sources are kept.
void HalVmMonitor::Reset() {
    KvxMutex::Locker hold(_lock.GetPtr());
    _moIdToPath.clear();
}

// Kinds other than 0 write nothing. The lock is held throughout, so the count in the heading
// agrees with the lines below it.
void HalVmMonitor::DumpState(Quillet::Writer& writer, int32_t kind) {
    if (kind != 0) return;
    KvxMutex::Locker hold(_lock.GetPtr());
    std::string text = Quillet::FormatString("\nHalVmMonitor state\nmoIdToPath (%1)\n",
                                             _moIdToPath.size());
    for (const auto& [moId, path] : _moIdToPath)
        Quillet::AppendFormat(text, "\t%1 -> %2\n", moId, path);
    writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

void HalVmMonitor::OnUpdate(ObjectUpdates* updates) {
    Quillet::Service::Logger* log = InvtLogger();
    // One set of sources serves this whole loop; the shared pointer keeps it alive if SetSources
    // replaces it meanwhile.
    const std::shared_ptr<const Sources> held = GetSources();
    const Sources& sources = *held;
    const Ostik::Type* vmType = Zund::VirtualMachine::_GetStaticType();
    StateList states;
    HeartbeatList heartbeats;
    AppList apps;
    // With null updates the loop does not run, and the empty lists below queue nothing.
    for (size_t i = 0; updates && i < updates->GetLength(); ++i) {
        Q::ObjectUpdate* update = updates->Get(i);
        if (!update || !update->obj) continue;
        const Ostik::ManagedObjectType* type = update->obj->GetManagedType();
        // The batch may hold other kinds of objects; these are skipped, while subtypes of the VM
        // type are taken.
        if (!type || (type != vmType && !type->IsSubtypeOf(vmType))) continue;
        const std::string moId = update->obj->GetId();

        if (update->kind == Q::ObjectUpdate_::Kind::leave) {
            QUILLET_LOG(log, Level::Verbose, "Removing vm %1", moId);
            KvxMutex::Locker hold(_lock.GetPtr());
            auto found = _moIdToPath.find(moId);
            if (found == _moIdToPath.end()) {
                QUILLET_LOG(log, Level::Warning, "Vm %1 is not in inventory", moId);
                // There is no path to name this VM by, so the interrupt carries the lumd id, and
                // the unregistered mark sets it apart from a question's interrupt, which carries a
                // path.
                Ref<ExecutionInterrupt> interrupt(new ExecutionInterrupt);
                interrupt->lumdMoId = moId;
                interrupt->unregistered = true;
                if (sources.queueExecutionInterrupt)
                    sources.queueExecutionInterrupt(interrupt.GetPtr());
                continue;
            }
            // The record has to be made before the erase, which destroys the path that found
            // points to.
            Ref<VmStateChange> removed(new VmStateChange(found->second));
            removed->removed = true;
            _moIdToPath.erase(found);
            // Removals share the list with other state changes, so a VM that leaves and comes back
            // within one batch yields its removal first and its full record after.
            states.push_back(removed);
            continue;
        }

        const std::string path = PathOf(moId);
        // The kind of update is not looked at: a modification of a VM that is not in the map, for
        // instance after Reset, brings full records just as an arrival does.
        if (path.empty()) {
            Ref<VmStateChange> state;
            Ref<VmHeartbeatStateChange> heartbeat;
            Ref<VmAppStateChange> app;
            // On false nothing is queued and the id stays out of the map, so the VM's next update
            // tries again. On true the three records must be set, as they are used without a test.
            if (!CreateVmChanges(moId, state, heartbeat, app, update)) continue;
            states.push_back(state);
            heartbeats.push_back(heartbeat);
            apps.push_back(app);
            QUILLET_LOG(log, Level::Verbose, "Adding new vm: vmPath=%1, moId=%2", state->id, moId);
            // The lock is taken after CreateVmChanges has returned, as that may read from the
            // host.
            KvxMutex::Locker hold(_lock.GetPtr());
            _moIdToPath[moId] = state->id;
            continue;
        }

        // One record of each kind collects all changes of this update, so a later change to a
        // field overrides an earlier one. A record is queued only if its flag is raised.
        Ref<VmStateChange> state(new VmStateChange(path));
        state->moId = moId;
        Ref<VmHeartbeatStateChange> heartbeat(new VmHeartbeatStateChange);
        heartbeat->vmId = path;
        Ref<VmAppStateChange> app(new VmAppStateChange);
        app->vmId = path;
        bool stateNews = false, heartbeatNews = false, appNews = false;
        for (size_t c = 0; update->changeSet && c < update->changeSet->GetLength(); ++c) {
            Q::Change* change = update->changeSet->Get(c);
            if (!change) continue;
            const std::string& name = change->name;
            Ostik::Any* value = change->val.GetPtr();
            // The narrow prefixes are tested before the wide ones. If the "config" or "runtime"
            // branch stood earlier, it would swallow the allocation, ftInfo, pmemFailoverEnabled
            // and onlineStandby changes.
            if (IsUnder(name, "config.cpuAllocation") || IsUnder(name, "config.memoryAllocation")) {
                const bool cpu = IsUnder(name, "config.cpuAllocation");
                auto& field = cpu ? state->cpuRes : state->memRes;
                const std::string whole = cpu ? "config.cpuAllocation" : "config.memoryAllocation";
                const std::string reservation = whole + ".reservation";
                if (!value) {
                    // An explicit null says that the reservation is gone, which differs from a
                    // field this update did not touch.
                    if (name == whole || name == reservation) field.SetNull();
                    stateNews = true;
                } else if (name == whole) {
                    // An allocation that comes without a reservation leaves the field alone and is
                    // no news.
                    auto* allocation = ValueAs<Zund::ResourceAllocationInfo>(value);
                    if (allocation && allocation->reservation.IsSet()) {
                        field.Set(allocation->reservation.GetValue());
                        stateNews = true;
                    }
                } else if (name == reservation) {
                    if (auto* number = ValueAs<Ostik::Primitive<int64_t>>(value)) {
                        field.Set(number->value);
                        stateNews = true;
                    }
                }
            } else if (IsUnder(name, "runtime.onlineStandby")) {
                if (auto* flag = ValueAs<Ostik::Primitive<bool>>(value))
                    heartbeat->onlineStandby = flag->value;
                heartbeatNews = true;
            } else if (IsUnder(name, "runtime")) {
                // The call stands left of the or so that it runs even when stateNews is already
                // true; the other way round, short-circuiting would skip the handler and lose its
                // change. The similar lines below depend on the same order.
                stateNews = HandleRuntime(moId, path, name, value, *state) || stateNews;
            } else if (IsUnder(name, "config.ftInfo")) {
                stateNews = HandleFtInfoChange(moId, path, name, value, *state) || stateNews;
            } else if (IsUnder(name, "config.pmemFailoverEnabled")) {
                auto* flag = ValueAs<Ostik::Primitive<bool>>(value);
                // While the feature switch is off, or no function for it is given, the change is
                // dropped and the record stays as it was.
                if (flag && sources.pmemProtection && sources.pmemProtection()) {
                    state->pmemFailoverEnabled = flag->value;
                    QUILLET_LOG(log, Level::Verbose,
                                "[pmem-ha] PMem Failover Policy Enablement is %1 for VM %2",
                                flag->value, moId);
                    stateNews = true;
                }
            } else if (IsUnder(name, "config")) {
                stateNews = HandleConfigChange(moId, path, name, value, *state) || stateNews;
            } else if (IsUnder(name, "guestHeartbeatStatus")) {
                // A status that is absent or not an enumeration is still reported, as gray,
                // instead of being skipped.
                heartbeat->guestHB = 0;  // gray
                if (auto* boxed = dynamic_cast<Ostik::BoxedEnum*>(value))
                    heartbeat->guestHB = boxed->GetIndex();
                heartbeatNews = true;
            } else if (IsUnder(name, "guest.guestKernelCrashed")) {
                if (auto* flag = ValueAs<Ostik::Primitive<bool>>(value)) {
                    heartbeat->guestKernelCrashed = flag->value;
                    QUILLET_LOG(log, Level::Verbose, "GuestKernelCrashed is %1 for VM %2",
                                flag->value, moId);
                    QUILLET_LOG(log, Level::Verbose, "VM %1: Updated GuestKernelCrashed!", moId);
                    heartbeatNews = true;
                } else {
                    heartbeat->guestKernelCrashed = false;
                }
            } else if (IsUnder(name, "guest.toolsStatus")) {
                // A null status leaves the record alone and is not logged; an enumeration value of
                // the wrong type is.
                if (!value) continue;
                std::string status;
                if (EnumValueName(value, "zund.vm.GuestInfo.ToolsStatus", status)) {
                    // The cast cannot yield null, since EnumValueName has just succeeded on the
                    // same value.
                    heartbeat->toolsStatus = dynamic_cast<Ostik::BoxedEnum*>(value)->GetIndex();
                    heartbeatNews = true;
                } else {
                    QUILLET_LOG(log, Level::Error,
                                "Ignoring invalid tools status: %1, propPath: %2, VmId: %3, "
                                "cfgPath: %4",
                                Ostik::FormatAnyArg(value), name, moId, path);
                }
            } else if (IsUnder(name, "guest.appHeartbeatStatus")) {
                heartbeatNews = SetAppHeartbeat(OptionalText(value), *heartbeat) || heartbeatNews;
            } else if (IsUnder(name, "guest.appState")) {
                appNews = SetAppState(OptionalText(value), *app) || appNews;
            } else if (name == "guest") {
                // Of the whole guest object, this branch takes the application heartbeat alone.
                if (auto* guest = ValueAs<Zund::Vm::GuestInfo>(value))
                    heartbeatNews = SetAppHeartbeat(guest->appHeartbeatStatus, *heartbeat) || heartbeatNews;
            } else if (name == "storage.perDatastoreUsage") {
                stateNews = HandleDatastoreUsage(moId, value, nullptr, *state) || stateNews;
            }
        }
        if (stateNews) states.push_back(state);
        if (heartbeatNews) heartbeats.push_back(heartbeat);
        if (appNews) apps.push_back(app);
    }
    // State records go first, so a new VM's state is handed over before its heartbeat and
    // application records.
    if (!states.empty() && sources.queueVmChanges) sources.queueVmChanges(states);
    if (!heartbeats.empty() && sources.queueHeartbeatChanges) sources.queueHeartbeatChanges(heartbeats);
    if (!apps.empty() && sources.queueAppChanges) sources.queueAppChanges(apps);
}

// Fills record from one runtime property and returns whether it now holds news. A property not
// handled here, such as "runtime.bootTime", returns false at the end.
bool HalVmMonitor::HandleRuntime(const std::string& moId, const std::string& path,
                                 const std::string& property, Ostik::Any* value,
                                 VmStateChange& record) {
    Quillet::Service::Logger* log = InvtLogger();
    const std::shared_ptr<const Sources> held = GetSources();
    const Sources& sources = *held;
    // The lookup copies the inventory's VM, so it is wrapped in a function and made just when a
    // power-on has to be judged.
    auto known = [&]() { return sources.findVm ? sources.findVm(path) : Ref<Brix::Inventory::Vm>(); };
    if (property == "runtime") {
        auto* runtime = ValueAs<Zund::Vm::RuntimeInfo>(value);
        if (!runtime) return false;
        Quillet::Optional<int64_t> overhead;
        // The overhead is worked out when the VM turns on, not when the inventory already has it
        // as running here. It is computed before record is touched, so an exception leaves no
        // half-filled record.
        if (runtime->powerState == Zund::VirtualMachine_::PowerState::poweredOn) {
            Ref<Brix::Inventory::Vm> vm = known();
            if (!vm || !vm->localPowerState.IsSet() ||
                vm->localPowerState.GetValue() != Brix::Inventory::poweredOn)
                CalcVmStaticMemOverhead(path, moId, overhead);
        }
        record.pwrState = PowerOf(runtime->powerState);
        record.ftState = static_cast<int32_t>(runtime->faultToleranceState);
        // A negative value means the host did not say, and the field stays untouched: -1 writes
        // nothing, 0 records false and 1 records true.
        if (runtime->cleanPowerOff >= 0) record.cleanPwrOff.Set(runtime->cleanPowerOff > 0);
        record.cnxState = static_cast<int32_t>(runtime->connectionState);
        if (overhead.IsSet()) record.overhead = overhead.GetValue();
        return true;
    }
    if (property == "runtime.powerState") {
        std::string state;
        if (!EnumValueName(value, "zund.VirtualMachine.PowerState", state)) return false;
        const bool on = state == "poweredOn";
        record.pwrState = on ? Brix::Inventory::poweredOn : Brix::Inventory::poweredOff;
        if (on) {
            Ref<Brix::Inventory::Vm> vm = known();
            // A VM the inventory does not know, or does not have as powered on, is taken as just
            // starting. If no overhead can be found, the power state is reported without one.
            if (!vm || vm->globalPowerState != Brix::Inventory::poweredOn) {
                Quillet::Optional<int64_t> overhead;
                CalcVmStaticMemOverhead(path, moId, overhead);
                if (overhead.IsSet()) record.overhead = overhead.GetValue();
            }
        }
        return true;
    }
    if (property == "runtime.faultToleranceState") {
        auto* boxed = dynamic_cast<Ostik::BoxedEnum*>(value);
        if (!boxed) return false;
        record.ftState = boxed->GetIndex();
        return true;
    }
    if (property == "runtime.cleanPowerOff") {
        // A missing value is news too: the field is set to null and the result is true, so the
        // record is queued.
        if (auto* flag = ValueAs<Ostik::Primitive<bool>>(value))
            record.cleanPwrOff.Set(flag->value);
        else
            record.cleanPwrOff.SetNull();
        return true;
    }
    if (property == "runtime.question") {
        // A question travels by its own interrupt, not in the state record, hence the false
        // result. A null value, meaning no question is pending, interrupts nothing.
        if (value) InterruptForQuestion(path, value);
        return false;
    }
    if (property == "runtime.connectionState") {
        // A null state is passed over in silence, while a value that is not an enumeration is
        // logged below.
        if (!value) return false;
        try {
            auto* boxed = dynamic_cast<Ostik::BoxedEnum*>(value);
            if (!boxed || !dynamic_cast<const Ostik::EnumType*>(value->GetType())) {
                QUILLET_LOG(log, Level::Warning,
                            "Connection state update is corrupted (not ENUM). Ingore");
                return false;
            }
            record.cnxState = boxed->GetIndex();
            return true;
        } catch (const Quillet::InvalidArgumentException&) {
            QUILLET_LOG(log, Level::Error, "Ignoring invalid connection state: %1",
                        Ostik::FormatAnyArg(value));
            return false;
        }
    }
    return false;
}

void HalVmMonitor::InterruptForQuestion(const std::string& path, Ostik::Any* question) {
    const std::shared_ptr<const Sources> held = GetSources();
    const Sources& sources = *held;
    // The inventory has to know the path already, or the question is logged and dropped. An unset
    // findVm counts as an unknown VM.
    Ref<Brix::Inventory::Vm> vm = sources.findVm ? sources.findVm(path) : nullptr;
    if (!vm) {
        QUILLET_LOG(InvtLogger(), Level::Error, "[HandleVmQuestion] Vm %1 does not exist in the inventory",
                    path);
        return;
    }
    Ref<ExecutionInterrupt> interrupt(new ExecutionInterrupt);
    interrupt->vmPath = path;
    // If the value is not a data object the question becomes null, yet the interrupt is still
    // queued with the VM's path.
    interrupt->question = dynamic_cast<Ostik::DataObject*>(question);
    if (sources.queueExecutionInterrupt) sources.queueExecutionInterrupt(interrupt.GetPtr());
}

}  // namespace Brix
