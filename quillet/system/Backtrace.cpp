/*
 * Captures the calling thread's return addresses into a fixed array and turns them into text on
 * request. Capturing stores raw addresses; symbols are looked up at formatting time, when Format
 * cuts a range, decides whether to resolve names and hands the range to StacktracePrinter. The
 * printer places each address in its loaded object through SymbolizeAddress and may add a
 * demangled function name. A process-wide flag steers symbol mode 2.
 */
#include "quillet/system/Backtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/file/file.h"
#include "lib/misc/productState.h"
#include "lib/misc/utilBacktrace.h"
#include "lib/string/str.h"
#include "quillet/system/Format.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Panic.h"

namespace Quillet::System {

namespace {

// Read at formatting time, so a change also affects traces captured earlier; atomic because
// threads may format while another sets it.
std::atomic<bool> g_resolveSymbols{false};

}  // namespace

BacktraceImpl::BacktraceImpl(const uint64_t* addresses, uint32_t count) {
    if (count > MaxFrames) count = MaxFrames;
    for (uint32_t i = 0; i < count; ++i) _frames.addresses[i] = addresses[i];
    _frames.count = count;
}

void BacktraceImpl::Format(std::string& out, int symbolMode, int skip, int count,
                           int style) const {
    // With 10 frames, skip 4 and count 3 select frames 4 to 6, while skip 8 and count 5 stop at
    // the end. Comparing count with total - first keeps first + count from overflowing.
    int total = static_cast<int>(_frames.count);
    int first = skip < 0 ? 0 : skip;
    if (first > total) first = total;
    // A negative count stands for every frame.
    int last = count < 0 || count > total - first ? total : first + count;
    // The compact form returns before symbolMode is looked at, so a bad mode panics in the text
    // form only.
    if (style == 1 || style == 2) {
        char buffer[UTIL_BACKTRACE_CONTEXT_MIN_BUFFER];
        std::string name = Service::GetComponentName();
        Util_BacktraceContext(static_cast<size_t>(last - first), _frames.addresses + first,
                              buffer, sizeof buffer, name.c_str());
        out = buffer;
        return;
    }
    std::string text;
    text.reserve(64 * static_cast<size_t>(last - first) + 300);
    char build[16];
    Str_Sprintf(build, sizeof build, "%05u", ProductState_GetBuildNumber());
    AppendFormat(text,
                 "[backtrace begin] product: %1, version: %2, build: build-%3, tag: %4, cpu: %5, "
                 "os: %6, buildType: %7\n",
                 ProductState_GetName(), ProductState_GetVersion(),
                 static_cast<const char*>(build), Service::GetComponentName(), "x86_64", "linux",
                 "release");
    bool resolve = false;
    switch (symbolMode) {
        case 0: resolve = false; break;
        case 1: resolve = true; break;
        case 2: resolve = GetResolveSymbols(); break;
        default: ::Panic("NOT_REACHED %s:%d\n", "quillet/system/BacktraceImpl", 161);
    }
    StacktracePrinter printer(_frames.addresses + first, last - first, resolve);
    std::string symbol;
    for (int i = first; i < last; ++i) {
        // The printer counts from the start of its range, the label from the start of the capture:
        // with skip 4 the first line prints symbol 0 labelled 04.
        printer.PrintSymbol(i - first, symbol);
        AppendFormat(text, "backtrace[%1] %2\n", FormatArg(i, "%02d"), symbol);
    }
    text += "[backtrace end]";
    out = std::move(text);
}

std::string BacktraceImpl::ToString() const {
    std::string text;
    Format(text, 1, 0, MaxFrames, 0);
    return text;
}

// Inlining would remove this function's own frame, and the fixed start index below would then skip
// the real caller.
__attribute__((noinline)) Ref<Backtrace> CaptureBacktrace() {
    // Frames from 1: the walker, this function, then its caller.
    uintptr_t addresses[Backtrace::MaxFrames + 1];
    size_t count = 0;
    Util_UnwindToArray(3, Backtrace::MaxFrames, addresses, &count);
    return Ref<Backtrace>(new BacktraceImpl(addresses, static_cast<uint32_t>(count)));
}

__attribute__((noinline)) Ref<Backtrace> CaptureSystemBacktrace() {
    // Frames from 0: the walker, this function, then its caller.
    uintptr_t addresses[Backtrace::MaxFrames + 1];
    size_t count = 0;
    Util_BacktraceToArray(2, Backtrace::MaxFrames, addresses, &count);
    return Ref<Backtrace>(new BacktraceImpl(addresses, static_cast<uint32_t>(count)));
}

void SetResolveSymbols(bool resolve) { g_resolveSymbols.store(resolve); }

bool GetResolveSymbols() { return g_resolveSymbols.load(); }

void SymbolizeAddress(uint64_t address, std::string& out) {
    Dl_info info;
    if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || !info.dli_fname) {
        out = "(no module)";
        return;
    }
    char* base = nullptr;
    File_SplitName(info.dli_fname, nullptr, nullptr, &base);
    char offset[32];
    // The offset from the load base is the same wherever the object is mapped: base 0x400000 and
    // address 0x401234 give 00001234.
    Str_Sprintf(offset, sizeof offset, "%08lX",
                static_cast<unsigned long>(address - reinterpret_cast<uint64_t>(info.dli_fbase)));
    out = FormatString("%1[0x%2]", static_cast<const char*>(base ? base : ""),
                       static_cast<const char*>(offset));
    std::free(base);
}

StacktracePrinter::StacktracePrinter(const uint64_t* addresses, int count, bool resolve)
    : _addresses(addresses), _symbols(nullptr), _count(count), _resolve(resolve) {
    if (count > 0) {
        // backtrace_symbols returns one malloc'd block holding pointers and strings, so the
        // destructor's single free releases it. On failure it is null and PrintSymbol falls back
        // to object and offset.
        _symbols = ::backtrace_symbols(reinterpret_cast<void* const*>(addresses), count);
    }
}

StacktracePrinter::~StacktracePrinter() { std::free(_symbols); }

void StacktracePrinter::PrintSymbol(int k, std::string& out) const {
    SymbolizeAddress(_addresses[k], out);
    if (!_resolve || !_symbols || !_symbols[k]) return;
    const char* line = _symbols[k];
    const char* open = std::strchr(line, '(');
    if (!open) return;
    // A line such as "libx.so(_Z3foov+0x1c)" yields "_Z3foov"; "libx.so(+0x1c)" has no name before
    // the plus, so nothing is added.
    const char* plus = std::strchr(open + 1, '+');
    if (!plus || plus == open + 1) return;
    std::string mangled(open + 1, plus);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled && *demangled) {
        out += ": ";
        out += demangled;
    }
    std::free(demangled);
}

bool DebugSymbolsPosix::Init() {
    // The first backtrace call may load libgcc and allocate memory, which a crash handler should
    // not do; one frame is enough to get that done early.
    void* frame[1];
    int n = ::backtrace(frame, 1);
    if (n < 1) return false;
    char** lines = ::backtrace_symbols(frame, 1);
    bool found = lines != nullptr && lines[0] != nullptr;
    std::free(lines);
    return found;
}

DebugSymbols* GetDebugSymbols() {
    static DebugSymbolsPosix* symbols = new DebugSymbolsPosix();  // kept for the process
    return symbols;
}

bool DebugSymbols::EnsureInitialized() {
    static std::once_flag once;
    static bool result = false;
    // Concurrent first callers wait until Init has finished; a false result is kept and not
    // retried.
    std::call_once(once, [] { result = GetDebugSymbols()->Init(); });
    return result;
}

}  // namespace Quillet::System
