#pragma once
// The VMs whose restart a master left to a host that then left the cluster
// while that host may still power them on (its command went on the
// connection it is told of its leaving on, and a power-on it sent lands
// whenever its host service carries it out). Such a VM is placed nowhere
// else before its time, unless that host says it powers the VM on no more
// or comes back to answer for itself; after it, that host is not waited
// for to report the VM: it stops again what it starts once it has left.
//
// The master makes the holds and tells each slave of them, so that the
// next master keeps them; every agent keeps its copy in a file of its own,
// so that its own next process does too. Times are this agent's monotonic
// microseconds: the message carries what is left of each hold, the file
// the times themselves with the time it was written, by which a clock that
// went back (the host booted again) is told.
//
// One lock guards it all; nothing is called while it is held.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace Brix::Execution {

class RemovedHostHolds {
public:
    struct Hold {
        std::string hostId;  // the host that left
        int64_t untilUs = 0;
        bool operator==(const Hold&) const = default;
    };
    using ByVm = std::map<std::string, Hold>;

    // Adds the VM's hold, or replaces it.
    void Add(const std::string& vmId, const std::string& hostId, int64_t untilUs);
    // False when it held nothing.
    bool Release(const std::string& vmId);
    bool ReleaseHost(const std::string& hostId);
    // The master's whole set, as a slave takes it; false when nothing changed.
    bool Replace(ByVm holds);
    // Forgets the holds whose time ended more than graceUs ago: after its
    // time a hold only keeps its host from being waited for, which the
    // next placement pass needs, not the ones after. False when none went.
    bool Expire(int64_t nowUs, int64_t graceUs);

    ByVm All() const;
    bool Empty() const;
    // The VMs the host still holds at nowUs.
    std::set<std::string> HeldBy(const std::string& hostId, int64_t nowUs) const;

    // The message's text: the count, then each VM, its host and the
    // microseconds left of its hold (0 once over).
    std::string MessageText(int64_t nowUs) const;
    static bool ParseMessage(const std::string& text, int64_t nowUs, ByVm& out);
    // The file's text: the time written, the count, then each VM, its host
    // and its time.
    std::string FileText(int64_t nowUs) const;
    static bool ParseFile(const std::string& text, int64_t nowUs, ByVm& out);

private:
    mutable std::mutex _lock;
    ByVm _byVm;
};

}  // namespace Brix::Execution
