#include "brix/public/DsStateChange.h"

#include "brix/qel/inventory/ChangeText.h"
#include "quillet/system/Logger.h"

namespace Brix::Notifications {

using Brix::Inventory::ChangeTextReader;
using Brix::Inventory::ChangeTextWriter;
using Brix::Inventory::InvtLogger;
namespace Level = Quillet::Service::Level;

bool DsStateChange::Create(const std::string& text, Quillet::Ref<DsStateChange>& out) {
    out = new DsStateChange;
    return out->Deserialize(text);
}

void DsStateChange::Serialize(std::string& out) const {
    ChangeTextWriter w(out);
    w.Glued(path);
    w.Opt(lumdMoId);
    w.Number(changeType);
    w.Opt(dsType);
    w.Opt(draloDsType);
    w.Opt(headPartitionPath);
    w.Opt(accessible);
}

bool DsStateChange::Deserialize(const std::string& text) {
    ChangeTextReader r(text);
    Quillet::Service::Logger* log = InvtLogger();
    if (!r.String(path)) {
        QUILLET_LOG(log, Level::Error, "Error deserializing datastore path: %1 (%2)", path, text);
        return false;
    }
    if (!r.Opt(lumdMoId)) {
        QUILLET_LOG(log, Level::Error,
                    "Error deserializing datastore lumdMoId: %1 (%2), ignore update",
                    lumdMoId.IsSet() ? lumdMoId.GetValue() : std::string("<unset>"), text);
        return false;
    }
    if (!r.Number(changeType)) {
        QUILLET_LOG(log, Level::Error, "Invalid input stream: changeType");
        return false;
    }
    // A type from a newer or faulty peer would make the record mean nothing
    // that the inventory knows how to apply.
    if (changeType < RemovedFromCluster || changeType > Updated) {
        QUILLET_LOG(log, Level::Error, "Invalid datastore change type %1 for %2, ignore update",
                    changeType, path);
        return false;
    }
    r.Opt(dsType);
    r.Opt(draloDsType);
    if (!r.Opt(headPartitionPath)) {
        QUILLET_LOG(log, Level::Error,
                    "Error deserializing datastore headPartitionPath: %1 (%2), ignore update",
                    headPartitionPath.IsSet() ? headPartitionPath.GetValue() : std::string(),
                    text);
        return false;
    }
    bool set = false;
    if (!r.Number(set) || !set) return true;
    bool value = false;
    if (r.Number(value)) accessible = value;
    return true;
}

}  // namespace Brix::Notifications
