#pragma once
// The other records that the inventory and its neighbours publish: the VM
// reservation request (agent message 28) and records that never leave the
// process. Each is built once, filled before publishing and not changed
// afterwards, so listeners may keep it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "brix/public/Change.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Brix {
enum PlacementType : int32_t {
    VmFailover = 0,
    FtRestartSecondary = 1,
    VmReservation = 2,
    FtReserveSecondary = 3,
    FtReserveFailover = 4,
};
}

namespace Brix::ClusterInfo {
enum ClusterState : uint32_t {
    Uninitialized = 0,
    Startup = 1,
    Slave = 2,
    Master = 3,
    IsolatedMaster = 4
};
}

namespace Brix::Notifications {

class VmReservationRequest : public Change {
  public:
    static bool Create(const std::string& text, Quillet::Ref<VmReservationRequest>& out);

    void Serialize(std::string& out) const override;
    // Refuses a text with no entries.
    bool Deserialize(const std::string& text) override;
    uint32_t GetMsgType() const override { return 28; }
    std::string Describe() const override;
    bool Apply() override { return true; }

    std::map<std::string, int32_t> placementTypes;  // VM id -> PlacementType
    std::string hostId;                             // the issuing host, kept as sent
    int64_t issueTime = 0;  // the issuer's monotonic clock, microseconds
};

// Asks for one VM's full state to be published again. Never sent.
class VmSnapshotRequest : public Change {
  public:
    explicit VmSnapshotRequest(std::string vmId) : vmId(std::move(vmId)) {}
    std::string vmId;
};

class ClusterStateChange : public Quillet::ObjectImpl {
  public:
    explicit ClusterStateChange(uint32_t state) : state(state) {}
    uint32_t state;  // Brix::ClusterInfo::ClusterState
};

// The connection to the host management service.
enum HostAgentCnxState : uint32_t { HostAgentLost = 0, HostAgentConnected = 2 };

class HostAgentCnxChange : public Quillet::ObjectImpl {
  public:
    explicit HostAgentCnxChange(uint32_t state) : state(state) {}
    uint32_t state;  // a HostAgentCnxState
};

// The VMs that a heartbeat datastore's protected-list file names, in the
// file's order; published before their state changes.
class InitialProtectedList : public Quillet::ObjectImpl {
  public:
    std::string datastorePath;
    std::vector<std::string> vmIds;
};

// Whether the VM runtime-state support is initialised.
class TempenStateChange : public Quillet::ObjectImpl {
  public:
    explicit TempenStateChange(bool initialized) : initialized(initialized) {}
    bool initialized;
};

class IsolationChange : public Quillet::ObjectImpl {
  public:
    explicit IsolationChange(uint32_t state) : state(state) {}
    uint32_t state;
};

// The VM-host compatibility list has changed; carries nothing.
class CompatListChange : public Change {};

// A state dump: its output and its kind (0 to 4).
class DumpStateChange : public Quillet::ObjectImpl {
  public:
    DumpStateChange(Quillet::Writer* writer, uint32_t kind)
        : writer(writer), kind(kind) {}
    Quillet::Ref<Quillet::Writer> writer;
    uint32_t kind;
};

}  // namespace Brix::Notifications
