/*
 * Turns reservation answers into one line of blank-separated text and back, with WriteString and
 * ReadString handling the VM ids as counted strings.
 */
#include "brix/qel/policies/VmReservationResult.h"

#include <sstream>

#include "brix/qel/common/BrixUtil.h"

namespace Brix {

void VmReservationResult::Serialize(std::string& out) const {
    std::ostringstream text;
    text << entries.size() << ' ';
    for (const Entry& entry : entries) {
        WriteString(entry.vmId, text);
        text << entry.value << ' ' << entry.issueTime << ' ';
    }
    out = text.str();
}

bool VmReservationResult::Deserialize(const std::string& text) {
    std::istringstream in(text);
    int64_t count = 0;
    if (!(in >> count) || count < 1) return false;
    std::vector<Entry> read;
    for (int64_t i = 0; i < count && !(in >> std::ws).eof(); ++i) {
        Entry entry;
        int32_t value = 0;
        if (!ReadString(in, entry.vmId) || !(in >> value >> entry.issueTime)) return false;
        entry.value = static_cast<ResultValue>(value);
        read.push_back(std::move(entry));
    }
    // Entries are gathered in read and moved over only here, so a text that fails halfway, say on
    // its second entry, leaves the object's earlier entries untouched.
    entries = std::move(read);
    return true;
}

}  // namespace Brix
