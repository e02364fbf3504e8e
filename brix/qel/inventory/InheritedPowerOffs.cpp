/*
 * Tracks each VM first seen running in an entry that ends by whichever comes first: its power-off,
 * an answer that no file stands, or the end of its window. FirstSeenRunning makes the entry and
 * starts the asking; Ask and Answer then take turns while checks fail, with a timer between them.
 * Timers and answers carry the VM's id and the entry's serial, and do nothing once that entry is
 * gone. File calls are made after the lock is released.
 */
#include "brix/qel/inventory/InheritedPowerOffs.h"

#include "brix/qel/inventory/ChangeText.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

namespace Level = Quillet::Service::Level;

InheritedPowerOffs::InheritedPowerOffs(KvxScheduler& timers, Files files, int64_t windowUs)
    : _timers(timers), _files(std::move(files)), _windowUs(windowUs) {}

void InheritedPowerOffs::FirstSeenRunning(const std::string& vmId) {
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> hold(_lock);
        // A repeated sighting changes nothing: the window still runs from the first one.
        if (_vms.count(vmId)) return;
        Entry& entry = _vms[vmId];
        // The serial tells this entry from an earlier one of the same VM: if entry 1 was dropped
        // and the VM is seen again as 2, a late answer for 1 finds nothing.
        entry.serial = serial = ++_serials;
        entry.deadlineUs = _timers.NowUs() + _windowUs;
        std::weak_ptr<InheritedPowerOffs> weak = weak_from_this();
        // Scheduled with the lock held, so that End, which takes the same lock, cannot look at the
        // entry before its timer is stored.
        entry.end = _timers.ScheduleGuardedTimer(
            [weak, vmId, serial] {
                if (std::shared_ptr<InheritedPowerOffs> self = weak.lock()) self->End(vmId, serial);
            },
            _windowUs);
    }
    QUILLET_LOG(InvtLogger(), Level::Verbose,
                "Checking for a power off file of vm %1, first seen powered on", vmId);
    Ask(vmId, serial);
}

bool InheritedPowerOffs::TakePowerOff(const std::string& vmId) {
    bool own = false, stands = false;
    {
        std::lock_guard<std::mutex> hold(_lock);
        auto found = _vms.find(vmId);
        if (found == _vms.end()) return false;
        // The clock decides, not the entry's presence, as the End timer may run late. Whether the
        // file stands is only logged.
        own = _timers.NowUs() < found->second.deadlineUs;
        stands = found->second.stands;
        Drop(found);
    }
    if (own)
        QUILLET_LOG(InvtLogger(), Level::Info,
                    "Power off of vm %1 taken for this agent's isolation response: its power "
                    "off file %2",
                    vmId, stands ? "stands" : "was not checked yet");
    return own;
}

void InheritedPowerOffs::Ask(const std::string& vmId, uint64_t serial) {
    {
        std::lock_guard<std::mutex> hold(_lock);
        Entry* entry = Find(vmId, serial);
        if (!entry) return;
        // Counted before the check is called, so a question that could not be asked uses up one of
        // the kAsks too.
        ++entry->asked;
    }
    std::weak_ptr<InheritedPowerOffs> weak = weak_from_this();
    const bool asked = _files.check && _files.check(vmId, [weak, vmId, serial](uint32_t status) {
        if (std::shared_ptr<InheritedPowerOffs> self = weak.lock())
            self->Answer(vmId, serial, status);
    });
    // Status 2 stands for a failed check, which leads Answer to the retry. An empty check function
    // ends up here as well.
    if (!asked) Answer(vmId, serial, 2);
}

void InheritedPowerOffs::Answer(const std::string& vmId, uint64_t serial, uint32_t status) {
    {
        std::lock_guard<std::mutex> hold(_lock);
        Entry* entry = Find(vmId, serial);
        if (!entry) return;
        if (status == 0) {
            entry->stands = true;
            // May be negative when the answer comes after the deadline, hence the 0 in the log;
            // 45'500'000 is logged as 45 seconds.
            const int64_t leftUs = entry->deadlineUs - _timers.NowUs();
            QUILLET_LOG(InvtLogger(), Level::Info,
                        "Power off file of vm %1 stands: its power off here within %2 seconds "
                        "is taken for this agent's isolation response",
                        vmId, leftUs > 0 ? leftUs / 1'000'000 : 0);
            return;
        }
        if (status != 1) {
            // With kAsks at 6, the first five failures each book another question and the sixth
            // books none. The entry stays until a power-off or the End timer.
            if (entry->asked >= kAsks) {
                QUILLET_LOG(InvtLogger(), Level::Warning,
                            "Could not check for a power off file of vm %1; its power off here "
                            "is taken for this agent's until the check's window ends",
                            vmId);
                return;
            }
            std::weak_ptr<InheritedPowerOffs> weak = weak_from_this();
            entry->again = _timers.ScheduleGuardedTimer(
                [weak, vmId, serial] {
                    if (std::shared_ptr<InheritedPowerOffs> self = weak.lock())
                        self->Ask(vmId, serial);
                },
                kAskAgainUs);
            return;
        }
        // Find succeeded under this same lock, so the lookup cannot give end(), which Drop must
        // not be passed.
        Drop(_vms.find(vmId));
    }
    if (_files.removeLeft) _files.removeLeft(vmId);
}

void InheritedPowerOffs::End(const std::string& vmId, uint64_t serial) {
    {
        std::lock_guard<std::mutex> hold(_lock);
        // Cancel may come too late for a timer already under way; if the entry was dropped
        // meanwhile, the file is left untouched.
        if (!Find(vmId, serial)) return;
        Drop(_vms.find(vmId));
    }
    QUILLET_LOG(InvtLogger(), Level::Verbose,
                "Vm %1 ran on past the window of its power off file: removing it", vmId);
    if (_files.removeLeft) _files.removeLeft(vmId);
}

// The pointer is good only while the lock stays held, since Drop erases the entry it points to.
InheritedPowerOffs::Entry* InheritedPowerOffs::Find(const std::string& vmId, uint64_t serial) {
    auto found = _vms.find(vmId);
    return found != _vms.end() && found->second.serial == serial ? &found->second : nullptr;
}

void InheritedPowerOffs::Drop(std::map<std::string, Entry>::iterator entry) {
    if (entry->second.end) entry->second.end->Cancel();
    if (entry->second.again) entry->second.again->Cancel();
    _vms.erase(entry);
}

}  // namespace Brix::Inventory
