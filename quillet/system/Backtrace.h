#pragma once
// A captured call stack of up to 62 return addresses.

#include <cstdint>
#include <string>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

struct BacktraceFrames {
    uint32_t count = 0;
    uint32_t reserved = 0;
    uint64_t addresses[62] = {};
};

class Backtrace : public virtual Object {
public:
    static constexpr uint32_t MaxFrames = 62;

    virtual const BacktraceFrames& GetFrames() const = 0;
    // symbolMode: 0 raw, 1 resolve names, 2 as configured. style 0 is the
    // multi-line text form.
    virtual void Format(std::string& out, int symbolMode, int skip, int count,
                        int style) const = 0;

protected:
    ~Backtrace() = default;
};

// Captures the calling thread's stack, skipping this function's own frame.
Ref<Backtrace> CaptureBacktrace();

}  // namespace Quillet::System
