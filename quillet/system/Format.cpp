#include "quillet/system/Format.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <typeinfo>

#include "quillet/system/Backtrace.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Panic.h"
#include "quillet/system/Writer.h"
#include "lib/string/str.h"

namespace Quillet {

namespace {

constinit System::Mutex g_settingsLock;
int32_t g_backtraceLogSize = 64;
std::vector<uint64_t>* g_sharedFrames = nullptr;  // under g_settingsLock

void WriteBytes(Writer& writer, const char* data, size_t length) {
    constexpr size_t kChunk = std::numeric_limits<int32_t>::max();
    while (length > 0) {
        size_t n = length < kChunk ? length : kChunk;
        writer.Write(data, static_cast<int32_t>(n));
        data += n;
        length -= n;
    }
}

void WriteText(Writer& writer, std::string_view text) {
    WriteBytes(writer, text.data(), text.size());
}

// Digits from the least significant end; the magnitude of the smallest
// signed value is taken in unsigned arithmetic.
void WriteUnsigned(Writer& writer, uint64_t value, bool negative) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative) *--p = '-';
    writer.Write(p, static_cast<int32_t>(end - p));
}

void WriteSigned(Writer& writer, int64_t value) {
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : value;
    WriteUnsigned(writer, magnitude, value < 0);
}

// Applies a printf conversion to one value with the support library's
// engine; a rendering longer than the stack buffer is made again at its full
// size instead of being cut.
void WriteSpec(Writer& writer, const char* spec, ...) __attribute__((format(printf, 2, 3)));
void WriteSpec(Writer& writer, const char* spec, ...) {
    if (!spec) return;
    char buf[64];
    va_list args;
    va_start(args, spec);
    int n = Str_Vsnprintf(buf, sizeof buf, spec, args);
    va_end(args);
    if (n >= 0) {
        writer.Write(buf, n);
        return;
    }
    size_t length = 0;
    va_start(args, spec);
    char* big = Str_Vasprintf(&length, spec, args);
    va_end(args);
    if (!big) return;
    std::unique_ptr<char, void (*)(void*)> owned(big, std::free);
    WriteBytes(writer, big, length);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

void WriteExceptionText(Writer& writer, const std::exception* e) {
    WriteText(writer, TypeName(typeid(*e)));
    WriteText(writer, "(");
    WriteText(writer, e->what());
    WriteText(writer, ")");
}

// The number of innermost frames that e shares with every exception: the
// largest k such that frame k-1 equals shared frame k-1.
size_t SharedFrameCount(const System::BacktraceFrames& frames,
                        const std::vector<uint64_t>& shared) {
    for (size_t k = shared.size(); k > 0; --k) {
        if (k <= frames.count && frames.addresses[k - 1] == shared[k - 1]) return k;
    }
    return 0;
}

void WriteExceptionBacktrace(Writer& writer, const std::exception* e) {
    int32_t logSize;
    std::vector<uint64_t> shared;
    {
        System::Locker hold(g_settingsLock);
        logSize = g_backtraceLogSize;
        if (g_sharedFrames) shared = *g_sharedFrames;
    }
    if (logSize == 0) return;
    const Throwable* t = dynamic_cast<const Throwable*>(e);
    System::Backtrace* bt = t ? t->GetBacktrace() : nullptr;
    if (!bt) return;
    size_t skip = SharedFrameCount(bt->GetFrames(), shared);
    std::string text;
    bt->Format(text, 2, static_cast<int>(skip), logSize, 0);
    WriteText(writer, "\n");
    WriteText(writer, text);
}

}  // namespace

size_t FormatArg::GetReservedLength() const {
    switch (_tag) {
        case kBool: return _value.b ? 4 : 5;
        case kChar:
        case kInt8Spec: return 1;
        case kInt32:
        case kInt32Spec:
        case kUInt32:
        case kUInt32Spec:
            return _value.u32 <= 99 ? 2 : _value.u32 < 10000 ? 4 : 11;
        case kInt64:
        case kInt64Spec:
        case kUInt64:
        case kUInt64Spec: return _value.u64 < 1000000 ? 6 : 20;
        case kCString:
            return _value.p ? std::char_traits<char>::length(static_cast<const char*>(_value.p))
                            : 6;
        case kString: return static_cast<const std::string*>(_value.p)->size();
        case kBytes: return _value.bytes.length;
        case kObject:
        case kException:
        case kExceptionBacktrace: return 200;
        case kPointer:
        case kPointerSpec: return 16;
        case kFloat:
        case kFloatSpec:
        case kDouble:
        case kDoubleSpec: return 22;
        case kPrintable:
        case kErrorCode:
        case kSystemError: return 100;
        case kCallback: return 50;
    }
    return 0;
}

void FormatArg::Print(Writer& writer) const {
    switch (_tag) {
        case kBool: WriteText(writer, _value.b ? "true" : "false"); return;
        case kChar: writer.Write(&_value.c, 1); return;
        case kInt8Spec:
        case kInt32Spec: WriteSpec(writer, _spec, _value.i32); return;
        case kInt32: WriteSigned(writer, _value.i32); return;
        case kUInt32: WriteUnsigned(writer, _value.u32, false); return;
        case kUInt32Spec: WriteSpec(writer, _spec, _value.u32); return;
        case kInt64: WriteSigned(writer, _value.i64); return;
        case kInt64Spec: WriteSpec(writer, _spec, static_cast<long>(_value.i64)); return;
        case kUInt64: WriteUnsigned(writer, _value.u64, false); return;
        case kUInt64Spec:
            WriteSpec(writer, _spec, static_cast<unsigned long>(_value.u64));
            return;
        case kCString:
            WriteText(writer, _value.p ? static_cast<const char*>(_value.p) : "(null)");
            return;
        case kString: WriteText(writer, *static_cast<const std::string*>(_value.p)); return;
        case kBytes: WriteBytes(writer, _value.bytes.data, _value.bytes.length); return;
        case kObject: {
            const Object* o = static_cast<const Object*>(_value.p);
            WriteText(writer, o ? o->ToString() : std::string("(null)"));
            return;
        }
        case kPointer:
            WriteSpec(writer, "%016lx", reinterpret_cast<unsigned long>(_value.p));
            return;
        case kPointerSpec:
            WriteSpec(writer, _spec, reinterpret_cast<unsigned long>(_value.p));
            return;
        case kFloat: WriteSpec(writer, "%f", static_cast<double>(_value.f)); return;
        case kFloatSpec: WriteSpec(writer, _spec, static_cast<double>(_value.f)); return;
        case kDouble: WriteSpec(writer, "%g", _value.d); return;
        case kDoubleSpec: WriteSpec(writer, _spec, _value.d); return;
        case kPrintable: static_cast<const Printable*>(_value.p)->Print(writer, _spec); return;
        case kException:
        case kExceptionBacktrace: {
            const std::exception* e = static_cast<const std::exception*>(_value.p);
            if (!e) {
                WriteText(writer, "(null)");
                return;
            }
            WriteExceptionText(writer, e);
            if (_tag == kExceptionBacktrace) WriteExceptionBacktrace(writer, e);
            return;
        }
        case kCallback: _value.call.callback(writer, _value.call.value, _spec); return;
        case kErrorCode: {
            int number = 0;
            std::string message = _value.error.text(_value.error.code, &number);
            WriteSigned(writer, number);
            WriteText(writer, "(");
            WriteText(writer, message);
            WriteText(writer, ")");
            return;
        }
        case kSystemError: {
            const SystemException* e = static_cast<const SystemException*>(_value.p);
            if (!e) {
                WriteText(writer, "(null)");
                return;
            }
            WriteSigned(writer, e->GetErrorNumber());
            WriteText(writer, "(");
            WriteText(writer, e->what());
            WriteText(writer, ")");
            return;
        }
    }
    Panic("NOT_REACHED %s:%d\n", "zund/lib/quillet/main/formatter", __LINE__);
}

#pragma GCC diagnostic pop

void FormatArg::ToString(std::string& out) const {
    out.clear();
    out.reserve(GetReservedLength());
    StackStringWriter writer(out);
    Print(writer);
}

std::string FormatArg::ToString() const {
    std::string out;
    ToString(out);
    return out;
}

void PrintV(Writer& writer, std::string_view format, const FormatArg* args, size_t count) {
    const char* p = format.data();
    const char* end = p + format.size();
    while (p < end) {
        const char* run = p;
        while (p < end && *p != '%') ++p;
        if (p > run) WriteBytes(writer, run, p - run);
        if (p == end) return;
        if (p + 1 == end) return;  // a lone '%' at the end prints nothing
        char c = p[1];
        if (c >= '1' && c <= '9') {
            size_t index = static_cast<size_t>(c - '1');
            if (index < count) args[index].Print(writer);
        } else if (c == '%') {
            writer.Write("%", 1);
        } else {
            writer.Write(p, 2);
        }
        p += 2;
    }
}

void AppendFormatV(std::string& out, std::string_view format, const FormatArg* args,
                   size_t count) {
    size_t reserve = format.size() > 2 * count ? format.size() - 2 * count : 0;
    reserve += out.size();
    for (size_t i = 0; i < count; ++i) reserve += args[i].GetReservedLength();
    if (reserve > out.capacity()) out.reserve(reserve);
    StackStringWriter writer(out);
    PrintV(writer, format, args, count);
}

void SetExceptionBacktraceLogSize(int32_t frames) {
    System::Locker hold(g_settingsLock);
    g_backtraceLogSize = frames;
}

int32_t GetExceptionBacktraceLogSize() {
    System::Locker hold(g_settingsLock);
    return g_backtraceLogSize;
}

void SetSharedExceptionFrames(const std::vector<uint64_t>& frames) {
    auto* copy = new std::vector<uint64_t>(frames);
    std::vector<uint64_t>* old;
    {
        System::Locker hold(g_settingsLock);
        old = g_sharedFrames;
        g_sharedFrames = copy;
    }
    delete old;
}

}  // namespace Quillet
