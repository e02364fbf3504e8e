#pragma once
// What the datastore and host change records need of the inventory they are
// applied to. The inventory manager implements it and installs it when it
// starts; Apply runs on the inventory's update thread with the inventory
// lock held, so none of these calls takes that lock.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/inventory/Datastore.h"
#include "brix/qel/inventory/Host.h"
#include "quillet/system/Ref.h"

namespace Brix::Inventory {

class ChangeTarget {
  public:
    // The id under which this host appears in the inventory's records.
    virtual std::string GetLocalHostId() = 0;
    // This agent's host id in the cluster (the cluster manager's).
    virtual std::string GetClusterHostId() = 0;
    virtual Brix::ClusterInfo::ClusterState GetClusterState() = 0;
    // Whether the host can tell distributed-storage identities apart.
    virtual bool IsZezSupported() = 0;
    // The agent's monotonic clock, in microseconds.
    virtual int64_t MonotonicUs() = 0;

    virtual Quillet::Ref<Datastore> GetDatastore(const std::string& path) = 0;
    // May replace a list element by the record already stored.
    virtual void AddDatastoresToHost(std::vector<Quillet::Ref<Datastore>>& datastores,
                                     const std::string& hostId) = 0;
    // True when no host mounts the datastore any more and it left the inventory.
    virtual bool RemoveDatastoreFromHost(const std::string& path,
                                         const std::string& hostId) = 0;
    virtual bool IsDatastoreDisabled(const std::string& path) = 0;

    virtual Quillet::Ref<Host> GetHost(const std::string& key) = 0;
    virtual void AddHosts(const std::vector<Quillet::Ref<Host>>& hosts) = 0;
    virtual void RemoveHosts(const std::set<std::string>& keys) = 0;

  protected:
    ~ChangeTarget() = default;
};

// The process's agent's inventory, installed by its Init for the callers
// without an agent of their own; null until then. An inventory applies its
// records to itself and never reads it.
void SetChangeTarget(ChangeTarget* target);
ChangeTarget* GetChangeTarget();

// The record applied to the installed inventory; false, with an error line
// naming what (the record's kind) and id, while none is installed.
bool ApplyToInstalled(const std::function<bool(ChangeTarget&)>& apply, const char* what,
                      const std::string& id);

}  // namespace Brix::Inventory
