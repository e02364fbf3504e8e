#pragma once
// What the VM change records need of the inventory they are applied to. The
// inventory manager implements it; Apply runs on the update thread with
// "InventoryLock" held, so none of these calls takes that lock again.

#include <map>
#include <string>

#include "brix/public/VmChanges.h"
#include "brix/qel/inventory/ChangeTarget.h"
#include "brix/qel/inventory/Vm.h"

namespace Brix::Inventory {

class VmChangeTarget : public ChangeTarget {
  public:
    // The stored record, null when the VM is unknown.
    virtual Quillet::Ref<Vm> GetVmRef(const std::string& id) = 0;
    virtual void AddVmToHost(const Quillet::Ref<Vm>& vm, const std::string& hostId,
                             const std::string& moId) = 0;
    virtual bool RemoveVmFromHost(const std::string& id, const std::string& hostId,
                                  bool removeIfUnhosted) = 0;
    virtual void RemoveFromRetryCreatePowerOffFile(const std::string& id) = 0;
    virtual bool CanHostAccessVmStorage(const std::string& hostId, const std::string& id,
                                        bool ftPeerCheck) = 0;
    virtual std::string GetFaultDomainOfHost(const std::string& hostId) = 0;
    // The management server is starting a fault-tolerance secondary.
    virtual bool IsFtMarked(const std::string& id) = 0;
    virtual bool IsStorageTravin(const std::string& id) = 0;
    // Whether this agent was powering the VM off, or its former process's
    // isolation response may have (InheritedPowerOffs.h); forgets it either
    // way.
    virtual bool TestAndRemovePoweringOff(const std::string& id) = 0;
    // The VM runs here, seen so for the first time by this process: no
    // power-on that it saw, so the VM's power-off file is asked for, not
    // removed (InheritedPowerOffs.h).
    virtual void FirstSeenRunning(const std::string& id) = 0;
    virtual bool LogVmStateChange() = 0;
    virtual bool MaskCleanShutdownForInaccessibleVms() = 0;
    // The cluster manager's removal of the VM's power-off file.
    virtual void RemovePowerOffFile(const std::string& id) = 0;
    // Queues an event about an object (a VM's id, a host's name) and returns.
    virtual void PostEvent(const std::string& object, const std::string& type,
                             const std::string& severity,
                             const std::map<std::string, std::string>& args) = 0;

  protected:
    ~VmChangeTarget() = default;
};

// Fills every field the change does not carry from the record but the
// protection flags; what the record leaves unset goes as null where the
// field can say so.
void FillFromInventory(Brix::Notifications::VmStateChange& change, const Vm& vm);

// The entries of a VM's maps as the change logs print them.
std::string DescribeEntries(const Vm::DvsSwitchMap& map);
std::string DescribeEntries(const Vm::VnicResMap& map);

}  // namespace Brix::Inventory
