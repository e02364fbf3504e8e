#pragma once
// What the agent and a VM runtime-state library agree on beyond the entry
// points' names: the callbacks' form and statuses, and the poll object's
// release operation in its second word.

#include <cstdint>

namespace TempenAbi {

// A connect or disconnect outcome for the caller's data; error is the
// library's text for kError.
using Callback = void (*)(void* data, int32_t status, const char* error);
enum Status : int32_t { kDone = 0, kPending = 1, kError = 2 };

struct PollObject {
    void* reserved;
    void (*release)(PollObject*);
};

}  // namespace TempenAbi
