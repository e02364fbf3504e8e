#pragma once
// The master's answer to the reservation requests of one host: per VM its
// result and the issue time of the request it answers. Agent message 29
// carries it as text.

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
        int32_t value = RESOURCE_RESERVED;
        int64_t issueTime = 0;  // the requester's clock, as it sent it
    };

    // "<count> " then per entry "<length> <vmId><value> <issueTime> ".
    void Serialize(std::string& out) const;
    // False for a count below 1 or a VM id that cannot be read; a text that
    // ends early keeps the entries read.
    bool Deserialize(const std::string& text);

    std::vector<Entry> entries;
};

}  // namespace Brix
