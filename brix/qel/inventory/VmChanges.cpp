/*
 * Carries three kinds of VM change (state, heartbeat and application state) to text and back, and
 * renders state changes for the logs. Each Serialize hands its fields to a ChangeTextWriter
 * without names, so position alone identifies a field and the matching Deserialize has to read in
 * the same order. For the state change, VmTextSwitches also decides which optional fields are
 * written, kept or printed; the overloads without that argument take it from the build. A
 * Deserialize that fails logs the text and returns false, possibly after filling some fields, so
 * the record is then not to be used.
 */
#include "brix/public/VmChanges.h"

#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/VmChangeTarget.h"
#include "lib/misc/featureState.h"
#include "quillet/system/Logger.h"

namespace Brix::Notifications {

using Brix::Inventory::ChangeTextReader;
using Brix::Inventory::ChangeTextWriter;
using Brix::Inventory::CreateFrom;
using Brix::Inventory::InvtLogger;
namespace Level = Quillet::Service::Level;

// A value not listed in the switch gives empty text. Without a default case, compilers can warn
// when an enumerator is added but not handled here.
std::string ToString(PowerStateReason reason) {
    switch (reason) {
        case userAction:
            return "user action";
        case qelPowerOff:
            return "qel power off";
    }
    return "";
}

VmTextSwitches VmTextSwitches::FromBuild() {
    // A switch that the lookup does not find counts as off, and any nonzero cell counts as on.
    // Nothing is cached here, so each call sees the current cells. The two results are matched to
    // the struct's members by position.
    auto on = [](const char* name) {
        const uint8_t* cell = FeatureState_Lookup(name);
        return cell && *cell != 0;
    };
    return {on("FastUpgrade"), on("PMemHA_V1")};
}

// VmStateChange

bool VmStateChange::Create(const std::string& text, Quillet::Ref<VmStateChange>& out) {
    return CreateFrom(text, out);
}

void VmStateChange::Serialize(std::string& out) const {
    Serialize(out, VmTextSwitches::FromBuild());
}

// A field added, dropped or moved here needs the same edit in Deserialize, or the fields after it
// are read into the wrong members. host, pwrLocalHost, cnxState and the protection flags
// (isProtected, desireProtected, unProtectReq) are not written, so a receiver does not get them
// from the text.
void VmStateChange::Serialize(std::string& out, const VmTextSwitches& switches) const {
    ChangeTextWriter w(out);
    w.Glued(id);
    w.Glued(moId);
    w.Opt(pwrState);
    w.Opt(pwrStateReason);
    w.Opt(ftState);
    w.Tri(ftPaircfg);
    w.Opt(type);
    w.Opt(isCptFt);
    w.Tri(cleanPwrOff);
    w.Tri(memRes);
    w.Tri(cpuRes);
    w.Opt(overhead);
    w.Opt(removed);
    // A map marked as set but holding no pointer is written as 0, just like one that was never
    // set; the reader cannot tell the two apart.
    const bool hasDvs = dvsSwitchMapSet && dvsSwitchMap;
    w.Number(hasDvs);
    if (hasDvs) {
        // The count goes ahead of the entries so the reader knows where they end. One port under
        // key 5 with the strings a and b is written as the values 1 (present), 1 (count), 5, a, b.
        w.Number(static_cast<int32_t>(dvsSwitchMap->size()));
        for (const auto& [key, port] : *dvsSwitchMap) {
            w.Number(key);
            w.String(port.first);
            w.String(port.second);
        }
    }
    const bool hasVnic = vnicResInfoSet && vnicResInfo;
    w.Number(hasVnic);
    if (hasVnic) {
        w.Number(static_cast<int32_t>(vnicResInfo->size()));
        for (const auto& [key, res] : *vnicResInfo) {
            w.Number(key);
            w.String(res->network);
            w.Number(res->reservation);
            w.Number(res->switchType);
        }
    }
    w.Opt(numCpu);
    w.Opt(configuredMemoryMB);
    w.Opt(vmFaultDomainId);
    // Written even when it is 0, because the reader needs it to know whether two more fields come
    // before the datastore count.
    w.Number(switches.fastUpgrade);
    if (switches.fastUpgrade) {
        w.Tri(stmVMFailoverPreferredHostId);
        w.Tri(stmStartTimeUSecs);
    }
    // A null map and an empty one both come out as a count of 0, which Deserialize reads back by
    // leaving datastoresInUse alone.
    if (datastoresInUse) {
        w.Number(static_cast<int32_t>(datastoresInUse->size()));
        for (const auto& [key, swapOnly] : *datastoresInUse) {
            w.String(key->GetString());
            w.Number(swapOnly);
        }
    } else {
        w.Number(0);
    }
    w.Tri(agentVmType);
    // Unlike the FastUpgrade pair, no flag in the text announces this field. It stays last so that
    // a reader with the switch off can leave it unread without shifting any other field.
    if (switches.pmemProtection) w.Opt(pmemFailoverEnabled);
}

bool VmStateChange::Deserialize(const std::string& text) {
    return Deserialize(text, VmTextSwitches::FromBuild());
}

bool VmStateChange::Deserialize(const std::string& text, const VmTextSwitches& switches) {
    ChangeTextReader r(text);
    Quillet::Service::Logger* log = InvtLogger();
    if (!r.String(id)) {
        QUILLET_LOG(log, Level::Error, "Error deserializing vmId: %1 (%2)", id, text);
        return false;
    }
    if (!r.String(moId)) {
        QUILLET_LOG(log, Level::Error, "Error deserializing lumdMoId: %1 (%2)", moId,
                    text);
        return false;
    }
    r.Opt(pwrState);
    // A powered-on VM without a moId is only logged; the change is still accepted and parsing goes
    // on.
    if (pwrState.IsSet() && pwrState.GetValue() == Brix::Inventory::poweredOn &&
        moId.empty())
        QUILLET_LOG(
            log, Level::Error,
            "MoID missing for powered on vm %1. If exists when processing a failure, "
            "the PM may make incorrect placements",
            id);
    r.Opt(pwrStateReason);
    r.Opt(ftState);
    if (!r.Tri(ftPaircfg)) {
        // The value is fetched only when it is set and not null; otherwise the log shows empty
        // text.
        const std::string seen =
            ftPaircfg.IsSet() && !ftPaircfg.IsNull() ? ftPaircfg.GetValue() : "";
        QUILLET_LOG(log, Level::Error, "Error deserializing ftPairCfg: %1 (%2)", seen,
                    text);
        return false;
    }
    r.Opt(type);
    r.Opt(isCptFt);
    r.Tri(cleanPwrOff);
    r.Tri(memRes);
    r.Tri(cpuRes);
    r.Opt(overhead);
    r.Opt(removed);

    bool flag = false;
    if (r.Number(flag) && flag) {
        // Entries gather in a local map that reaches the member only once all of them are read, so
        // a broken entry never leaves a half-filled map behind. The loop stops at the first failed
        // read, and a repeated key keeps its last entry. With a flag of 0, the map and its Set
        // mark stay as they were.
        auto map = std::make_shared<DvsSwitchMap>();
        int32_t count = 0;
        bool ok = r.Count(count);
        for (int32_t i = 0; ok && i < count; ++i) {
            int32_t key = 0;
            std::pair<std::string, std::string> port;
            ok = r.Number(key) && r.String(port.first) && r.String(port.second);
            if (ok) (*map)[key] = std::move(port);
        }
        if (!ok) {
            QUILLET_LOG(log, Level::Error, "Error deserializing dvsSwitchMap. data=%1",
                        text);
            return false;
        }
        dvsSwitchMap = std::move(map);
        dvsSwitchMapSet = true;
    }
    flag = false;
    if (r.Number(flag) && flag) {
        auto map = std::make_shared<VnicResMap>();
        int32_t count = 0;
        bool ok = r.Count(count);
        for (int32_t i = 0; ok && i < count; ++i) {
            int32_t key = 0;
            std::string network;
            int64_t reservation = 0;
            int32_t switchType = 0;
            // The switch type is read as a plain number and cast without a range check, so a value
            // unknown to this build is kept in the record. SwitchTypeText then prints it as
            // digits.
            ok = r.Number(key) && r.String(network) && r.Number(reservation) &&
                 r.Number(switchType);
            if (ok)
                (*map)[key] = new Brix::Inventory::Vm::VnicReservation(
                    network, reservation,
                    static_cast<Brix::Inventory::VnicSwitchType>(switchType));
        }
        if (!ok) {
            QUILLET_LOG(log, Level::Error,
                        "Error deserializing vnic reservation list, data=%1", text);
            return false;
        }
        vnicResInfo = std::move(map);
        vnicResInfoSet = true;
    }
    r.Opt(numCpu);
    r.Opt(configuredMemoryMB);
    if (!r.Opt(vmFaultDomainId)) {
        QUILLET_LOG(log, Level::Error, "Error deserializing vmFdId. data=%1", text);
        return false;
    }
    bool fastUpgrade = false;
    if (!r.Number(fastUpgrade)) {
        QUILLET_LOG(log, Level::Error, "Error deserializing FastUpgrade. data=%1", text);
        return false;
    }
    // The text's own flag, not the local switch, decides whether the two fields are read, since
    // they have to be consumed for the datastore count to be found. The local switch only decides
    // whether the values are kept: with 1 in the text and the switch off, both are read and
    // dropped.
    if (fastUpgrade) {
        TriState<std::string> preferred;
        TriState<int64_t> startTime;
        if (!r.Tri(preferred)) {
            QUILLET_LOG(log, Level::Error,
                        "Error deserializing stmVMFailoverPreferredHostId. data=%1",
                        text);
            return false;
        }
        r.Tri(startTime);
        if (switches.fastUpgrade) {
            if (preferred.IsSet()) stmVMFailoverPreferredHostId = preferred;
            if (startTime.IsSet()) stmStartTimeUSecs = startTime;
        }
    }
    int32_t count = 0;
    if (r.Number(count) && count >= 1) {
        auto map = std::make_shared<DatastoreMap>();
        for (int32_t i = 0; i < count; ++i) {
            std::string datastore;
            bool swapOnly = false;
            if (!r.String(datastore)) {
                QUILLET_LOG(log, Level::Error,
                            "Error deserializing datastoresInUse: %1, %2 (%3)", i,
                            datastore, text);
                return false;
            }
            r.Number(swapOnly);
            (*map)[std::make_shared<Brix::StringKey>(datastore)] = swapOnly;
        }
        datastoresInUse = std::move(map);
    }
    r.Tri(agentVmType);
    if (switches.pmemProtection) r.Opt(pmemFailoverEnabled);
    // Many reads above ignore their result; this check is what makes a failure recorded by the
    // reader reject the whole change.
    if (r.Failed()) {
        QUILLET_LOG(log, Level::Error, "Error deserializing vm state message: %1", text);
        return false;
    }
    return true;
}

namespace {
std::string Bool(bool value) {
    return value ? "1" : "0";
}

// An unset value adds nothing, not even its name, so a name absent from the log means the change
// did not carry that field. The name brings its own leading space and equals sign: " numCpu=" with
// 4 adds " numCpu=4". The branches are if constexpr because std::to_string does not compile for a
// std::string; any other new type has to be one it accepts.
template <class T>
void AddOpt(std::string& out, const char* name, const Quillet::Optional<T>& value) {
    if (!value.IsSet()) return;
    out += name;
    if constexpr (std::is_same_v<T, bool>)
        out += Bool(value.GetValue());
    else if constexpr (std::is_same_v<T, std::string>)
        out += value.GetValue();
    else
        out += std::to_string(value.GetValue());
}

// Keeps the three states apart in the log: unset adds nothing, null adds for example "
// stmStartTimeUSecs=(null)", and a value of 5 adds " stmStartTimeUSecs=5" by way of AddOpt.
template <class T>
void AddTri(std::string& out, const char* name, const TriState<T>& value) {
    if (!value.IsSet()) return;
    if (value.IsNull()) {
        out += name;
        out += "(null)";
        return;
    }
    AddOpt(out, name, Quillet::Optional<T>(value.GetValue()));
}

// A switch type only a faulty peer can send prints as its number.
std::string SwitchTypeText(Brix::Inventory::VnicSwitchType type) {
    const std::string text = Brix::Inventory::ToString(type);
    return text.empty() ? std::to_string(static_cast<int32_t>(type)) : text;
}
}  // namespace
}  // namespace Brix::Notifications

namespace Brix::Inventory {

// Key 3 with the strings a and b gives " [3 : a : b]". An empty map gives empty text, so Describe
// then prints the field's name with nothing after it.
std::string DescribeEntries(const Vm::DvsSwitchMap& map) {
    std::string out;
    for (const auto& [key, port] : map)
        out += " [" + std::to_string(key) + " : " + port.first + " : " + port.second + "]";
    return out;
}

// Entries are dereferenced unchecked, so the map must not hold null reservations. This has to stay
// below SwitchTypeText, which is why the Notifications namespace is closed above and opened again
// below.
std::string DescribeEntries(const Vm::VnicResMap& map) {
    std::string out;
    for (const auto& [key, res] : map)
        out += " [" + std::to_string(key) + " : " + res->network + " : " +
               std::to_string(res->reservation) + " : " +
               Brix::Notifications::SwitchTypeText(res->switchType) + "]";
    return out;
}

}  // namespace Brix::Inventory

namespace Brix::Notifications {

std::string VmStateChange::Describe() const {
    return Describe(VmTextSwitches::FromBuild());
}

// Meant for reading, not parsing: the order differs from Serialize, and fields that are never
// sent, such as host and cnxState, appear too.
std::string VmStateChange::Describe(const VmTextSwitches& switches) const {
    std::string out = "id=" + id;
    if (!moId.empty()) out += " moId=" + moId;
    out += " host=" + host;
    AddOpt(out, " removed=", removed);
    if (pwrState.IsSet())
        out += " pwrState=" + Brix::Inventory::ToString(pwrState.GetValue());
    if (pwrStateReason.IsSet())
        out +=
            " pwrStateReason=" + Brix::Notifications::ToString(pwrStateReason.GetValue());
    AddTri(out, " cleanPwrOff=", cleanPwrOff);
    AddOpt(out, " pwrLocalHost=", pwrLocalHost);
    AddOpt(out, " protected=", isProtected);
    AddOpt(out, " desireProtected=", desireProtected);
    AddOpt(out, " unProtectReq=", unProtectReq);
    if (cnxState.IsSet())
        out += std::string(" cnxState=") +
               Brix::Inventory::VmConnectionStateName(cnxState.GetValue());
    AddTri(out, " memRes=", memRes);
    AddTri(out, " cpuRes=", cpuRes);
    AddOpt(out, " overhead=", overhead);
    if (type.IsSet()) out += " type=" + Brix::Inventory::ToString(type.GetValue());
    AddOpt(out, " ftState=", ftState);
    AddTri(out, " ftPaircfg=", ftPaircfg);
    AddOpt(out, " isCptFt=", isCptFt);
    if (dvsSwitchMapSet && dvsSwitchMap)
        out += " dvsSwitchMap=" + Brix::Inventory::DescribeEntries(*dvsSwitchMap);
    if (vnicResInfoSet && vnicResInfo)
        out += " vnicResInfo=" + Brix::Inventory::DescribeEntries(*vnicResInfo);
    AddOpt(out, " numCpu=", numCpu);
    AddOpt(out, " configuredMemoryMB=", configuredMemoryMB);
    AddOpt(out, " vmFaultDomainId=", vmFaultDomainId);
    out += " FastUpgrade=" + Bool(switches.fastUpgrade);
    if (switches.fastUpgrade) {
        AddTri(out, " stmVMFailoverPreferredHostId=", stmVMFailoverPreferredHostId);
        AddTri(out, " stmStartTimeUSecs=", stmStartTimeUSecs);
    }
    if (datastoresInUse && !datastoresInUse->empty()) {
        out += " datastoresInUse:";
        for (const auto& [key, swapOnly] : *datastoresInUse) {
            // The length in front shows where a name ends, as entries follow each other without a
            // separator: ds1 and then ds22, neither swap-only, print as "3 ds14 ds22".
            out += std::to_string(key->GetString().size()) + " " + key->GetString();
            if (swapOnly) out += " SwapOnly";
        }
    }
    if (switches.pmemProtection)
        AddOpt(out, " pmemFailoverEnabled=", pmemFailoverEnabled);
    AddTri(out, " agentVmType=", agentVmType);
    return out;
}

// VmHeartbeatStateChange

bool VmHeartbeatStateChange::Create(const std::string& text,
                                    Quillet::Ref<VmHeartbeatStateChange>& out) {
    return CreateFrom(text, out);
}

void VmHeartbeatStateChange::Serialize(std::string& out) const {
    ChangeTextWriter w(out);
    w.Glued(vmId);
    w.Opt(guestHB);
    w.Opt(guestKernelCrashed);
    w.Opt(appHB);
    w.Opt(toolsStatus);
    w.Opt(onlineStandby);
}

// Only a failed vmId read stops at once with its own message; trouble in the later fields surfaces
// at the Failed check, after all of them have been tried.
bool VmHeartbeatStateChange::Deserialize(const std::string& text) {
    ChangeTextReader r(text);
    if (!r.String(vmId)) {
        QUILLET_LOG(InvtLogger(), Level::Error,
                    "Error deserializing vmId from VmHeartbeatChange : %1 (%2)", vmId,
                    text);
        return false;
    }
    r.Opt(guestHB);
    r.Opt(guestKernelCrashed);
    r.Opt(appHB);
    r.Opt(toolsStatus);
    r.Opt(onlineStandby);
    if (r.Failed()) {
        QUILLET_LOG(InvtLogger(), Level::Error,
                    "Error deserializing VmHeartbeatStateChange message: %1", text);
        return false;
    }
    return true;
}

// VmAppStateChange

bool VmAppStateChange::Create(const std::string& text,
                              Quillet::Ref<VmAppStateChange>& out) {
    return CreateFrom(text, out);
}

void VmAppStateChange::Serialize(std::string& out) const {
    ChangeTextWriter w(out);
    w.Glued(vmId);
    w.Opt(appState);
}

// Follows the heartbeat pattern: vmId is checked on the spot, appState through Failed.
bool VmAppStateChange::Deserialize(const std::string& text) {
    ChangeTextReader r(text);
    if (!r.String(vmId)) {
        QUILLET_LOG(InvtLogger(), Level::Error,
                    "Error deserializing vmId from VmAppStateChange : %1 (%2)", vmId,
                    text);
        return false;
    }
    r.Opt(appState);
    if (r.Failed()) {
        QUILLET_LOG(InvtLogger(), Level::Error,
                    "Error deserializing VmAppStateChange message: %1", text);
        return false;
    }
    return true;
}

}  // namespace Brix::Notifications
