/*
 * Keeps for each VM the host that holds it and the time the hold ends, under one lock, and writes
 * that table as text and reads it back. A message carries the time left of each hold, so sender
 * and receiver need no common clock; a file carries the end times and the time of writing. The
 * parsers fill a table of the caller's, which takes effect only when given to Replace.
 */
#include "brix/qel/execution/RemovedHostHolds.h"

#include <algorithm>
#include <sstream>

#include "brix/qel/common/BrixUtil.h"

namespace Brix::Execution {

namespace {

void WriteNumber(int64_t value, std::ostream& out) { out << value << ' '; }

// Negative numbers are refused along with text that is no number, for counts and times alike.
bool ReadNumber(std::istream& in, int64_t& out) {
    in >> out;
    return !in.fail() && out >= 0;
}

// Each hold's VM and host, then number, which read gives back as the hold's
// time; false for a text that is not that.
template <class Read>
bool ParseHolds(std::istream& in, RemovedHostHolds::ByVm& out, Read read) {
    int64_t count = 0;
    if (!ReadNumber(in, count)) return false;
    // Filled apart and moved to out at the end, so a text that breaks off midway leaves out
    // unchanged.
    RemovedHostHolds::ByVm holds;
    for (int64_t i = 0; i < count; ++i) {
        std::string vm, host;
        int64_t number = 0;
        if (!Brix::ReadString(in, vm) || !Brix::ReadString(in, host) || vm.empty() ||
            host.empty() || !ReadNumber(in, number))
            return false;
        holds[vm] = {host, read(number)};
    }
    out = std::move(holds);
    return true;
}

}  // namespace

void RemovedHostHolds::Add(const std::string& vmId, const std::string& hostId, int64_t untilUs) {
    std::lock_guard<std::mutex> lock(_lock);
    // A VM has one hold at most: a second one replaces both host and time.
    _byVm[vmId] = {hostId, untilUs};
}

bool RemovedHostHolds::Release(const std::string& vmId) {
    std::lock_guard<std::mutex> lock(_lock);
    return _byVm.erase(vmId) != 0;
}

bool RemovedHostHolds::ReleaseHost(const std::string& hostId) {
    std::lock_guard<std::mutex> lock(_lock);
    return std::erase_if(_byVm, [&](const auto& entry) { return entry.second.hostId == hostId; }) !=
           0;
}

bool RemovedHostHolds::Replace(ByVm holds) {
    std::lock_guard<std::mutex> lock(_lock);
    // Times taken from a message move by its travel; only what they hold
    // counts as a change.
    const bool same = holds.size() == _byVm.size() &&
                      std::equal(holds.begin(), holds.end(), _byVm.begin(),
                                 [](const auto& a, const auto& b) {
                                     return a.first == b.first &&
                                            a.second.hostId == b.second.hostId;
                                 });
    // Stored even when nothing counts as changed, so that the newer times are kept.
    _byVm = std::move(holds);
    return !same;
}

// An entry outlives its hold by the grace: with an end of 100 and a grace of 20 it stays at 120
// and goes at 121, while HeldBy leaves it out from 100 on.
bool RemovedHostHolds::Expire(int64_t nowUs, int64_t graceUs) {
    std::lock_guard<std::mutex> lock(_lock);
    return std::erase_if(_byVm, [&](const auto& entry) {
               return entry.second.untilUs + graceUs < nowUs;
           }) != 0;
}

RemovedHostHolds::ByVm RemovedHostHolds::All() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _byVm;
}

bool RemovedHostHolds::Empty() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _byVm.empty();
}

std::set<std::string> RemovedHostHolds::HeldBy(const std::string& hostId, int64_t nowUs) const {
    std::lock_guard<std::mutex> lock(_lock);
    std::set<std::string> held;
    for (const auto& [vm, hold] : _byVm)
        if (hold.hostId == hostId && hold.untilUs > nowUs) held.insert(vm);
    return held;
}

std::string RemovedHostHolds::MessageText(int64_t nowUs) const {
    std::ostringstream out;
    std::lock_guard<std::mutex> lock(_lock);
    WriteNumber(static_cast<int64_t>(_byVm.size()), out);
    for (const auto& [vm, hold] : _byVm) {
        Brix::WriteString(vm, out);
        Brix::WriteString(hold.hostId, out);
        // A hold already over is sent as 0: a negative number would make ParseHolds refuse the
        // whole message.
        WriteNumber(std::max<int64_t>(0, hold.untilUs - nowUs), out);
    }
    return out.str();
}

bool RemovedHostHolds::ParseMessage(const std::string& text, int64_t nowUs, ByVm& out) {
    std::istringstream in(text);
    // Counts the time left from the reader's now: an end of 130 sent at 100 travels as 30, and
    // read at 500 becomes 530.
    return ParseHolds(in, out, [nowUs](int64_t leftUs) { return nowUs + leftUs; });
}

std::string RemovedHostHolds::FileText(int64_t nowUs) const {
    std::ostringstream out;
    // Written first, as ParseFile needs it before it can place the end times.
    WriteNumber(nowUs, out);
    std::lock_guard<std::mutex> lock(_lock);
    WriteNumber(static_cast<int64_t>(_byVm.size()), out);
    for (const auto& [vm, hold] : _byVm) {
        Brix::WriteString(vm, out);
        Brix::WriteString(hold.hostId, out);
        WriteNumber(hold.untilUs, out);
    }
    return out.str();
}

bool RemovedHostHolds::ParseFile(const std::string& text, int64_t nowUs, ByVm& out) {
    std::istringstream in(text);
    int64_t writtenUs = 0;
    if (!ReadNumber(in, writtenUs)) return false;
    // Before the time written, the clock started anew with a boot: what was
    // left of each hold then is kept from now.
    const int64_t shiftUs = nowUs < writtenUs ? nowUs - writtenUs : 0;
    // With an end of 1000 written at 900 and read at 50, the shift is -850 and the new end 150, so
    // the 100 that were left remain. Read at 950, the end stays 1000.
    return ParseHolds(in, out, [shiftUs](int64_t untilUs) { return untilUs + shiftUs; });
}

}  // namespace Brix::Execution
