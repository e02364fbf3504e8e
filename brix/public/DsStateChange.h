#pragma once
// What changed about one datastore of a host (agent message 10). The
// datastore's root path is its key everywhere in the inventory; the host,
// the inaccessible reason and the distributed-storage identity stay on the
// host that builds the record.

#include <cstdint>
#include <string>

#include "brix/public/Change.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

namespace Brix::Inventory {
class ChangeTarget;
}

namespace Brix::Notifications {

class DsStateChange : public Change {
  public:
    enum ChangeType : int32_t {
        RemovedFromCluster = 0,
        Removed = 1,
        Added = 2,
        Locked = 3,
        Unlocked = 4,
        Disabled = 5,
        Enabled = 6,
        LockedRemotely = 7,
        LockError = 8,
        Updated = 9,
    };
    // 0 not supported, 1 NFS, 2 Ombrel, 3 Tarvo, 4 Dralo, 5 PMEM.
    enum DsType : int32_t {
        NotSupported = 0,
        Nfs = 1,
        Ombrel = 2,
        Tarvo = 3,
        Dralo = 4,
        Pmem = 5
    };
    enum DraloDsType : int32_t {
        DraloUnknown = 0,
        DraloNone = 1,
        DraloLocal = 2,
        DraloRemote = 3
    };

    // For parsing an incoming message.
    DsStateChange() = default;
    explicit DsStateChange(std::string path) : path(std::move(path)) {}
    DsStateChange(std::string path, int32_t changeType, int32_t dsType,
                  const Quillet::Optional<std::string>& headPartitionPath)
        : path(std::move(path)),
          headPartitionPath(headPartitionPath),
          dsType(dsType),
          changeType(changeType) {}

    static bool Create(const std::string& text, Quillet::Ref<DsStateChange>& out);

    void Serialize(std::string& out) const override;
    // A change type outside 0 to 9 is refused here.
    bool Deserialize(const std::string& text) override;
    uint32_t GetMsgType() const override { return 10; }
    // Merges the record into the installed inventory: true when listeners
    // (and, on a slave, the master) are to see it, false when suppressed.
    // It may rewrite the record first (an Enabled record reaches listeners
    // as Added, a removal from the last host as RemovedFromCluster).
    bool Apply() override;
    bool Apply(Brix::Inventory::ChangeTarget& inventory);

    std::string path;
    Quillet::Optional<std::string> headPartitionPath;
    Quillet::Optional<int32_t> dsType;
    Quillet::Optional<int32_t> draloDsType;
    int32_t changeType = Updated;
    Quillet::Optional<std::string> lumdMoId;
    std::string hostId;  // the reporting host, empty for this one
    Quillet::Optional<bool> accessible;
    TriState<std::string> inaccessibleReason;
    Quillet::Optional<std::string> membershipUuid;
    Quillet::Optional<bool> draloVmAccessibility;
    Quillet::Optional<int32_t> accessGenNo;
};

}  // namespace Brix::Notifications
