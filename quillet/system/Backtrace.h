#pragma once
// A captured call stack of up to 62 return addresses, and its text forms.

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
    // Frames skip .. skip + count - 1 (cut to the frames there are).
    // symbolMode: 0 raw, 1 resolve names, 2 as SetResolveSymbols says; any
    // other panics. style 1 or 2: the compact "[context]...[/context]" record;
    // otherwise the text form between "[backtrace begin]" and "[backtrace end]".
    virtual void Format(std::string& out, int symbolMode, int skip, int count,
                        int style) const = 0;

protected:
    ~Backtrace() = default;
};

class BacktraceImpl final : public Backtrace, public ObjectImpl {
public:
    // The first count addresses, at most MaxFrames.
    BacktraceImpl(const uint64_t* addresses, uint32_t count);

    const BacktraceFrames& GetFrames() const override { return _frames; }
    void Format(std::string& out, int symbolMode, int skip, int count,
                int style) const override;
    // The text form of every frame, names resolved.
    std::string ToString() const override;

private:
    BacktraceFrames _frames;
};

// The calling thread's stack from the caller of these functions on: walked
// with the unwinder, or with the system library's backtrace.
Ref<Backtrace> CaptureBacktrace();
Ref<Backtrace> CaptureSystemBacktrace();

// What symbol mode 2 does: the service's "resolveSymbols" setting (false
// until set).
void SetResolveSymbols(bool resolve);
bool GetResolveSymbols();

// "<object>[0x<offset in the object, %08lX>]", or "(no module)".
void SymbolizeAddress(uint64_t address, std::string& out);

// The symbol lines of a range of frames, for Format.
class StacktracePrinter {
public:
    StacktracePrinter(const uint64_t* addresses, int count, bool resolve);
    ~StacktracePrinter();
    StacktracePrinter(const StacktracePrinter&) = delete;
    StacktracePrinter& operator=(const StacktracePrinter&) = delete;

    // The k-th address placed in its object; with resolving, followed by
    // ": " and the demangled function name when there is one.
    void PrintSymbol(int k, std::string& out) const;

private:
    const uint64_t* _addresses;
    char** _symbols;
    int _count;
    bool _resolve;
};

// Loads what backtraces need ahead of a crash that needs it.
class DebugSymbols {
public:
    virtual bool Init() = 0;
    // Init of the process's instance, the first time; its kept result after.
    static bool EnsureInitialized();

protected:
    ~DebugSymbols() = default;
};

class DebugSymbolsPosix final : public DebugSymbols {
public:
    // Whether the system library symbolised a frame of the calling stack.
    bool Init() override;
};

DebugSymbols* GetDebugSymbols();

}  // namespace Quillet::System
