#include "lib/misc/utilBacktrace.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unwind.h>

#include <cstring>

#include "lib/misc/base64.h"
#include "lib/misc/productState.h"

namespace {

constexpr size_t kMaxWalk = 100;

struct UnwindWalk {
    size_t frame = 0;
    size_t skip;
    size_t maximum;
    uintptr_t* array;
    size_t stored = 0;
    uintptr_t minimum;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* argument) {
    auto* walk = static_cast<UnwindWalk*>(argument);
    if (++walk->frame > kMaxWalk) return _URC_END_OF_STACK;
    if (walk->frame >= walk->skip && _Unwind_GetCFA(context) >= walk->minimum) {
        walk->array[walk->stored++] = _Unwind_GetIP(context);
        if (walk->maximum != 0 && walk->stored >= walk->maximum) return _URC_END_OF_STACK;
    }
    return _URC_NO_REASON;
}

const char* LastComponent(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void PutLe(uint8_t* at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

struct RecordHeader {
    uint32_t product;
    uint32_t build;
};

// Gathered once; racing threads compute the same values.
const RecordHeader& GetRecordHeader() {
    static RecordHeader header;
    static volatile bool gathered = false;
    if (!gathered) {
        header.product = ProductState_GetProduct();
        header.build = ProductState_GetBuildNumber();
        gathered = true;
    }
    return header;
}

// One pass of Util_Backtrace's frame selection.
struct PrintWalk {
    Util_OutputFunc output;
    void* data;
    bool symbols;
    uintptr_t minimum;
    unsigned printed = 0;
    unsigned skipped = 0;
};

constexpr unsigned kMaxPrinted = 500;
constexpr unsigned kMaxLeadingSkips = 10;

_Unwind_Reason_Code PrintFrame(_Unwind_Context* context, void* argument) {
    auto* walk = static_cast<PrintWalk*>(argument);
    uintptr_t cfa = _Unwind_GetCFA(context);
    if (cfa < walk->minimum || walk->printed >= kMaxPrinted) {
        if (walk->printed > 0 || ++walk->skipped > kMaxLeadingSkips) return _URC_END_OF_STACK;
        return _URC_NO_REASON;
    }
    uintptr_t ip = _Unwind_GetIP(context);
    if (!walk->symbols) {
        walk->output(walk->data,
                     "Backtrace[%u] %016lx rip=%016lx rbx=%016lx rbp=%016lx r12=%016lx "
                     "r13=%016lx r14=%016lx r15=%016lx\n",
                     walk->printed, cfa, ip, static_cast<unsigned long>(_Unwind_GetGR(context, 3)),
                     static_cast<unsigned long>(_Unwind_GetGR(context, 6)),
                     static_cast<unsigned long>(_Unwind_GetGR(context, 12)),
                     static_cast<unsigned long>(_Unwind_GetGR(context, 13)),
                     static_cast<unsigned long>(_Unwind_GetGR(context, 14)),
                     static_cast<unsigned long>(_Unwind_GetGR(context, 15)));
    } else {
        Dl_info info;
        void* function = _Unwind_FindEnclosingFunction(reinterpret_cast<void*>(ip));
        bool placed = (function && ::dladdr(function, &info) != 0) ||
                      ::dladdr(reinterpret_cast<void*>(ip), &info) != 0;
        if (placed) {
            walk->output(walk->data,
                         "SymBacktrace[%u] %016lx rip=%016lx in function %s in object %s loaded "
                         "at %016lx\n",
                         walk->printed, cfa, ip, info.dli_sname, info.dli_fname,
                         reinterpret_cast<unsigned long>(info.dli_fbase));
        } else {
            walk->output(walk->data, "SymBacktrace[%u] %016lx rip=%016lx \n", walk->printed, cfa,
                         ip);
        }
    }
    ++walk->printed;
    walk->minimum = cfa + 8;
    return _URC_NO_REASON;
}

__attribute__((noinline)) void WalkAndPrint(Util_OutputFunc output, void* data, bool symbols) {
    volatile char marker = 0;
    PrintWalk walk{output, data, symbols, reinterpret_cast<uintptr_t>(&marker)};
    _Unwind_Backtrace(&PrintFrame, &walk);
}

}  // namespace

bool Util_DescribeAddress(const void* address, uintptr_t* moduleBase, const char** modulePath,
                          uintptr_t* symbolAddress, const char** symbolName) {
    Dl_info info;
    if (::dladdr(address, &info) == 0) return false;
    if (moduleBase) *moduleBase = reinterpret_cast<uintptr_t>(info.dli_fbase);
    if (modulePath) *modulePath = info.dli_fname;
    if (symbolAddress) *symbolAddress = reinterpret_cast<uintptr_t>(info.dli_saddr);
    if (symbolName) *symbolName = info.dli_sname;
    return true;
}

void Util_BacktraceToArray(size_t skip, size_t maximum, uintptr_t* array, size_t* count) {
    size_t stored = 0;
    if (skip == 0) {
        int n = ::backtrace(reinterpret_cast<void**>(array), static_cast<int>(maximum));
        stored = n > 0 ? static_cast<size_t>(n) : 0;
    } else {
        void* frames[kMaxWalk];
        size_t want = skip + maximum < kMaxWalk ? skip + maximum : kMaxWalk;
        int n = ::backtrace(frames, static_cast<int>(want));
        for (size_t i = skip; n > 0 && i < static_cast<size_t>(n) && stored < maximum; ++i) {
            array[stored++] = reinterpret_cast<uintptr_t>(frames[i]);
        }
    }
    if (stored < maximum) array[stored] = 0;
    if (count) *count = stored;
}

__attribute__((noinline)) void Util_UnwindToArray(size_t skip, size_t maximum, uintptr_t* array,
                                                  size_t* count) {
    volatile char marker = 0;
    UnwindWalk walk;
    walk.skip = skip;
    walk.maximum = maximum;
    walk.array = array;
    walk.minimum = reinterpret_cast<uintptr_t>(&marker);
    _Unwind_Backtrace(&CollectFrame, &walk);
    if (maximum == 0 || walk.stored < maximum) array[walk.stored] = 0;
    if (count) *count = walk.stored;
}

bool Util_BacktraceContext(size_t count, const uintptr_t* addresses, char* buffer,
                           size_t capacity, const char* name) {
    if (capacity < UTIL_BACKTRACE_CONTEXT_MIN_BUFFER || !buffer) return false;
    constexpr size_t kMax = UTIL_BACKTRACE_CONTEXT_MAX_RECORD;
    uint8_t record[kMax];
    size_t frames = count < UTIL_BACKTRACE_CONTEXT_MAX_FRAMES ? count
                                                              : UTIL_BACKTRACE_CONTEXT_MAX_FRAMES;
    const RecordHeader& header = GetRecordHeader();
    PutLe(record, UTIL_BACKTRACE_CONTEXT_MAGIC, 4);
    PutLe(record + 4, UTIL_BACKTRACE_CONTEXT_FORMAT, 2);
    PutLe(record + 6, header.product, 4);
    PutLe(record + 10, header.build, 4);
    record[14] = static_cast<uint8_t>(frames);
    size_t used = 15;
    // The name keeps room for the frames; a longer one is cut.
    const char* text = name ? name : "";
    size_t nameLength = ::strnlen(text, 255);
    std::memcpy(record + used, text, nameLength);
    used += nameLength;
    record[used++] = 0;

    uintptr_t bases[UTIL_BACKTRACE_CONTEXT_MAX_FRAMES];
    bool unplacedBase[UTIL_BACKTRACE_CONTEXT_MAX_FRAMES];
    size_t modules = 0;
    for (size_t i = 0; i < frames; ++i) {
        uintptr_t base = 0;
        const char* path = nullptr;
        bool placed = Util_DescribeAddress(reinterpret_cast<const void*>(addresses[i]), &base,
                                           &path, nullptr, nullptr);
        uint64_t offset = placed ? addresses[i] - base : (addresses[i] & 0xFFFFFFFFu);
        if (offset > 0xFFFFFFFFu) offset &= 0xFFFFFFFFu;
        size_t index = 0;
        while (index < modules && !(unplacedBase[index] == !placed && bases[index] == base)) {
            ++index;
        }
        bool newModule = index == modules;
        bool wide = offset > 0xFFFFFF;
        if (used + 1 > kMax) break;
        record[used++] = static_cast<uint8_t>(index | (wide ? 0x80 : 0));
        size_t offsetBytes = wide ? 4 : 3;
        if (used + offsetBytes > kMax) break;
        PutLe(record + used, offset, offsetBytes);
        used += offsetBytes;
        if (newModule) {
            const char* component = placed ? LastComponent(path) : "";
            size_t length = std::strlen(component) + 1;
            if (used + length > kMax) break;
            std::memcpy(record + used, component, length);
            used += length;
            bases[modules] = base;
            unplacedBase[modules] = !placed;
            ++modules;
        }
    }

    static constexpr char kOpen[] = "[context]";
    static constexpr char kClose[] = "[/context]";
    std::memcpy(buffer, kOpen, sizeof kOpen - 1);
    size_t encoded = 0;
    if (!Base64_Encode(record, used, buffer + sizeof kOpen - 1, capacity - 20, &encoded)) {
        encoded = 0;
    }
    std::memcpy(buffer + sizeof kOpen - 1 + encoded, kClose, sizeof kClose);
    return true;
}

void Util_Backtrace(int bugNr, Util_OutputFunc output, void* data) {
    if (bugNr != 0) {
        output(data, "Backtrace for bugNr=%d\n", bugNr);
    } else {
        output(data, "Backtrace:\n");
    }
    WalkAndPrint(output, data, false);
    WalkAndPrint(output, data, true);
    // Not a tail call: both walks start from the same frames.
    __asm__ __volatile__("" ::: "memory");
}
