#include "quillet/system/Backtrace.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

namespace Quillet::System {

namespace {

class BacktraceImpl final : public Backtrace, public ObjectImpl {
public:
    BacktraceImpl() {
        void* frames[MaxFrames + 2];
        int n = ::backtrace(frames, MaxFrames + 2);
        // Frames 0 and 1 are this constructor and CaptureBacktrace.
        int first = n > 2 ? 2 : n;
        for (int i = first; i < n && _frames.count < MaxFrames; ++i) {
            _frames.addresses[_frames.count++] = reinterpret_cast<uint64_t>(frames[i]);
        }
    }

    const BacktraceFrames& GetFrames() const override { return _frames; }

    void Format(std::string& out, int symbolMode, int skip, int count,
                int style) const override {
        int first = skip < 0 ? 0 : skip;
        int last = first + count;
        if (count < 0 || last > static_cast<int>(_frames.count)) last = _frames.count;
        out.clear();
        if (first >= last) {
            out = "[backtrace begin]\n[backtrace end]";
            return;
        }
        void* addrs[MaxFrames];
        for (int i = first; i < last; ++i)
            addrs[i - first] = reinterpret_cast<void*>(_frames.addresses[i]);
        char** symbols = symbolMode ? ::backtrace_symbols(addrs, last - first) : nullptr;
        out.reserve(64 * (last - first) + 300);
        out += "[backtrace begin]\n";
        for (int i = first; i < last; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "backtrace[%02d] ", i);
            out += line;
            if (symbols && symbols[i - first]) {
                out += symbols[i - first];
            } else {
                std::snprintf(line, sizeof line, "[0x%016llx]",
                              static_cast<unsigned long long>(_frames.addresses[i]));
                out += line;
            }
            out += '\n';
        }
        out += "[backtrace end]";
        std::free(symbols);
    }

    std::string ToString() const override {
        std::string s;
        Format(s, 1, 0, MaxFrames, 0);
        return s;
    }

private:
    BacktraceFrames _frames;
};

}  // namespace

Ref<Backtrace> CaptureBacktrace() { return Ref<Backtrace>(new BacktraceImpl()); }

}  // namespace Quillet::System
