#pragma once
// The isolation responses that this agent's former process may have left
// under way. A response writes the VM's power-off file, then powers the VM
// off; a hung lumd may carry the power-off out after that process is gone.
// The new process first sees the VM running and takes that for no power-on
// (which would end a response's file): it asks whether the file stands
// instead of removing it. While the file stands, or the question has no
// answer yet, a power-off of the VM here counts as this agent's own, as the
// former process would have counted it: the file stays, the VM stays
// protected and the master restarts it. A VM found without a file (or with
// another cluster's) is forgotten at once and its file removed, as after a
// power-on; its power-off stays a user's.
//
// For no longer than the window from the first sight: the former process
// gave its call up by then, removing the file, and would have taken a later
// power-off for a user's too. Once it has passed the file is removed and the
// VM forgotten; so is a file found to be none of this cluster's. Neither
// removal touches a file that this process's own response wrote again
// since, which the failover after its power-off reads. A question that
// cannot be asked (the cluster manager does not know the VM's datastore
// yet, as the new process loads its VMs) or whose check fails is asked
// again, kAsks times in all, kAskAgainUs apart; the VM counts as this
// agent's until the window ends all the same, so the failover action's own
// file check is what then tells a user's clean power-off from the
// response's.
//
// Threads: any. One leaf mutex guards the VMs; the files are reached
// without it, from the caller's thread (the inventory's update thread with
// "InventoryLock" held, as its other file removals are) and from the
// timers, and their answers arrive on the check's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kvx/common/KvxScheduler.h"

namespace Brix::Inventory {

class InheritedPowerOffs : public std::enable_shared_from_this<InheritedPowerOffs> {
  public:
    // The VMs' power-off files, by VM configuration path.
    struct Files {
        // Asks whether the file stands; false, and no answer, when it
        // cannot be asked now. The answer comes once, later: 0 it stands,
        // 1 there is none of this cluster's, anything else the check failed.
        std::function<bool(const std::string& vmId, std::function<void(uint32_t status)> answer)>
            check;
        std::function<void(const std::string& vmId)> remove;
        // Removes the file a former process left, but not one that this
        // process's own response has asked for since: that response may
        // be powering the VM off, or have powered it off, by then.
        std::function<void(const std::string& vmId)> removeLeft;
    };
    static constexpr int kAsks = 6;
    static constexpr int64_t kAskAgainUs = 10'000'000;

    // Made with std::make_shared: the timers and answers hold it weakly.
    InheritedPowerOffs(KvxScheduler& timers, Files files, int64_t windowUs);

    // The VM runs here, seen so for the first time by this process.
    void FirstSeenRunning(const std::string& vmId);
    // The VM went off here: whether that counts as this agent's own power
    // off; forgets the VM either way.
    bool TakePowerOff(const std::string& vmId);

  private:
    struct Entry {
        uint64_t serial = 0;
        int64_t deadlineUs = 0;
        int asked = 0;
        bool stands = false;  // the check answered that the file stands
        std::shared_ptr<KvxScheduler::Timer> end, again;
    };
    void Ask(const std::string& vmId, uint64_t serial);
    void Answer(const std::string& vmId, uint64_t serial, uint32_t status);
    void End(const std::string& vmId, uint64_t serial);
    // The entry of that serial, or null; lock held.
    Entry* Find(const std::string& vmId, uint64_t serial);
    // Drops the entry and cancels its timers; lock held.
    void Drop(std::map<std::string, Entry>::iterator entry);

    KvxScheduler& _timers;
    const Files _files;
    const int64_t _windowUs;
    std::mutex _lock;
    std::map<std::string, Entry> _vms;  // under _lock
    uint64_t _serials = 0;              // under _lock
};

}  // namespace Brix::Inventory
