#pragma once
// The master's answer to reservation requests, one entry per VM, as agent
// message 29 carries it: the entry count, then per entry the VM id as a
// counted string, the value and the request's issue time, each number
// followed by a blank ("1 6 /ds/a10 77 ").

#include <cstdint>
#include <string>
#include <vector>

#include "quillet/system/Object.h"

namespace Brix {

class VmReservationResult : public Quillet::ObjectImpl {
  public:
    enum ResultValue : int32_t {
        RESOURCE_RESERVED = 0,
        NO_RESOURCE = 1,
        UNKNOWN_RESOURCE = 2,
        INVALID_REQUEST = 3,
    };
    struct Entry {
        std::string vmId;
        ResultValue value = RESOURCE_RESERVED;
        int64_t issueTime = 0;  // the requester's clock, copied back
    };

    void Serialize(std::string& out) const;
    // False for a count below 1, a VM id that cannot be read or a value that
    // is not a number; entries stop early at the end of the text.
    bool Deserialize(const std::string& text);

    std::vector<Entry> entries;
};

}  // namespace Brix
