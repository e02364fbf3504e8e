#pragma once
// The agent's inventory: its own host with the VMs registered on it and the
// datastores it mounts and, on the master, every other host of the cluster
// as the slaves' change records describe it.
//
// Every change is applied on one work queue, "InventoryManagerUpdate", in
// the order it was posted, with "InventoryLock" held; listeners are told
// after the lock is released, so they may call back in. On a slave every
// applied change is sent to the master before any local listener sees it.
//
// Lock order, outermost first, for locks held together:
//   "QelInvtHost::connectLock" > "HalCnx::Connect" > "HalCnx:Listener"
//   > "InventoryLock" > "clusterLock" (the cluster manager's host id)
//   > the update queue's own lock > "DisabledDsLock".
// The ranks below number that order for the lock names' readers.

#include <set>
#include <string>
#include <vector>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/inventory/Datastore.h"
#include "brix/qel/inventory/Host.h"
#include "brix/qel/inventory/Vm.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix::Inventory {

class InventoryOperationProvider;
class StatsProvider;

inline constexpr int kInventoryLockRank = 40;
inline constexpr int kDisabledDsLockRank = 60;

class InventoryManager : public virtual Quillet::ObjectImpl {
  public:
    // The module start: makes and installs the manager; always true.
    static bool Init();
    // Null before Init; no reference is taken.
    static InventoryManager* GetInstance();

    // Starts the update queue and the connection to lumd; always true (the
    // connection is made later and reported through the update queue).
    virtual bool Start() = 0;
    virtual std::string GetLocalHostId() = 0;
    virtual Brix::ClusterInfo::ClusterState GetClusterState() = 0;

    // Copies, independent of the stored records.
    virtual bool GetVmCopy(const std::string& id, Quillet::Ref<Vm>& out) = 0;
    virtual void GetHostCopies(std::vector<Quillet::Ref<Host>>& out) = 0;
    virtual void GetHostCopy(const std::string& hostId, Quillet::Ref<Host>& out) = 0;
    virtual bool GetDatastoreCopy(const std::string& path, Quillet::Ref<Datastore>& out) = 0;
    virtual void GetHostVms(const std::string& hostId, std::vector<Quillet::Ref<Vm>>& out) = 0;
    virtual void GetDatastoresOfHost(const std::string& hostId,
                                     std::vector<Quillet::Ref<Datastore>>& out) = 0;
    virtual uint32_t GetLocalDatastoreCount() = 0;
    // A copy only of a VM registered on the local host.
    virtual bool GetLocalVmCopy(const std::string& id, Quillet::Ref<Vm>& out) = 0;

    // The manager itself; it lives as long as the process.
    virtual InventoryOperationProvider* GetOperationProvider() = 0;
    // Polled from the first connection to lumd on.
    virtual StatsProvider* GetStatsProvider() = 0;

  protected:
    ~InventoryManager() override = default;
};

}  // namespace Brix::Inventory
