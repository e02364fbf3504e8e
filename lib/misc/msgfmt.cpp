#include "lib/misc/msgfmt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "lib/file/err.h"
#include "lib/misc/dynbuf.h"
#include "lib/misc/msg.h"
#include "lib/string/safeAlloc.h"
#include "lib/string/str.h"

namespace {

enum LengthClass { LEN_NONE, LEN_CHAR, LEN_SHORT, LEN_LONG, LEN_LLONG, LEN_INTMAX, LEN_PTRDIFF,
                   LEN_SIZE, LEN_INT32 };

struct Spec {
    LengthClass length = LEN_NONE;
    int32_t precision = -1;
    char conversion = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads digits at *p into *value; false when they overflow a signed 32-bit value.
bool ReadNumber(const char** p, const char* end, int32_t* value) {
    int64_t v = 0;
    while (*p < end && IsDigit(**p)) {
        v = v * 10 + (**p - '0');
        if (v > INT32_MAX) return false;
        ++*p;
    }
    *value = static_cast<int32_t>(v);
    return true;
}

// 0 or a negative status naming the step that failed.
int ScanSpec(const char* type, size_t typeLength, Spec* spec) {
    const char* p = type;
    const char* end = type + typeLength;
    while (p < end && std::strchr(" #'+-0", *p) && *p) ++p;
    int32_t number;
    if (p < end && *p >= '1' && *p <= '9' && !ReadNumber(&p, end, &number)) return -2;
    if (p < end && *p == '.') {
        ++p;
        if (!ReadNumber(&p, end, &number)) return -2;
        spec->precision = number;
    }
    if (p < end) {
        switch (*p) {
        case 'h':
            if (p + 1 < end && p[1] == 'h') {
                spec->length = LEN_CHAR;
                ++p;
            } else {
                spec->length = LEN_SHORT;
            }
            ++p;
            break;
        case 'l':
            if (p + 1 < end && p[1] == 'l') {
                spec->length = LEN_LLONG;
                ++p;
            } else {
                spec->length = LEN_LONG;
            }
            ++p;
            break;
        case 'L':
        case 'q':
            spec->length = LEN_LLONG;
            ++p;
            break;
        case 'I':
            if (end - p >= 3 && p[1] == '6' && p[2] == '4') {
                spec->length = LEN_LLONG;
                p += 3;
            } else if (end - p >= 3 && p[1] == '3' && p[2] == '2') {
                spec->length = LEN_INT32;
                p += 3;
            } else {
                spec->length = LEN_SIZE;
                ++p;
            }
            break;
        case 'j':
            spec->length = LEN_INTMAX;
            ++p;
            break;
        case 't':
            spec->length = LEN_PTRDIFF;
            ++p;
            break;
        case 'z':
        case 'Z':
            spec->length = LEN_SIZE;
            ++p;
            break;
        default:
            break;
        }
    }
    if (end - p != 1) return -4;
    spec->conversion = *p;
    return 0;
}

bool IsShortInteger(LengthClass l) {
    return l == LEN_NONE || l == LEN_CHAR || l == LEN_SHORT || l == LEN_INT32;
}

// Position text to a number; 0 when it is not all digits, is 0 or overflows.
int ParsePosition(const char* pos, size_t posLength) {
    if (posLength == 0) return 0;
    int64_t v = 0;
    for (size_t i = 0; i < posLength; ++i) {
        if (!IsDigit(pos[i])) return 0;
        v = v * 10 + (pos[i] - '0');
        if (v > INT32_MAX) return 0;
    }
    return static_cast<int>(v);
}

struct Capture {
    MsgFmt_Arg* args = nullptr;
    int numArgs = 0;   // highest position seen
    int capacity = 0;
    char* error = nullptr;
    // With a caller buffer: the array at its start, then string copies, then
    // the error text.
    char* buf = nullptr;
    size_t bufSize = 0;
    size_t bufUsed = 0;
};

void SetError(Capture* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SetError(Capture* c, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (c->buf == nullptr) {
        c->error = Str_Vasprintf(nullptr, format, ap);
    } else if (c->bufUsed < c->bufSize) {
        char* dst = c->buf + c->bufUsed;
        Str_Vsnprintf(dst, c->bufSize - c->bufUsed, format, ap);  // cut to fit
        c->error = dst;
        c->bufUsed += std::strlen(dst) + 1;
    }
    va_end(ap);
}

void* CaptureAlloc(Capture* c, size_t size, size_t align) {
    if (c->buf == nullptr) return std::malloc(size ? size : 1);
    size_t at = (c->bufUsed + align - 1) & ~(align - 1);
    if (at > c->bufSize || c->bufSize - at < size) return nullptr;
    c->bufUsed = at + size;
    return c->buf + at;
}

bool GrowArgs(Capture* c, int position) {
    if (position <= c->capacity) return true;
    int newCapacity = position + c->capacity;
    if (newCapacity < 4) newCapacity = 4;
    size_t bytes = static_cast<size_t>(newCapacity) * sizeof(MsgFmt_Arg);
    MsgFmt_Arg* grown;
    if (c->buf == nullptr) {
        grown = static_cast<MsgFmt_Arg*>(std::realloc(c->args, bytes));
        if (grown == nullptr) return false;
    } else {
        // Nothing else is taken from the buffer while parsing, so the array
        // grows in place at its start.
        if (bytes > c->bufSize) return false;
        grown = reinterpret_cast<MsgFmt_Arg*>(c->buf);
        c->bufUsed = bytes;
    }
    std::memset(grown + c->capacity, 0,
                static_cast<size_t>(newCapacity - c->capacity) * sizeof(MsgFmt_Arg));
    c->args = grown;
    c->capacity = newCapacity;
    return true;
}

int GetArg1(void* clientData, const char* pos, size_t posLength, const char* type,
            size_t typeLength) {
    Capture* c = static_cast<Capture*>(clientData);
    int pl = static_cast<int>(posLength);
    int tl = static_cast<int>(typeLength);
    int position = ParsePosition(pos, posLength);
    Spec spec;
    int status = position < 1 ? -1 : ScanSpec(type, typeLength, &spec);
    if (status < 0) {
        SetError(c, "MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"", status,
                 pl, pos, tl, type);
        return -1;
    }
    int32_t argType;
    switch (spec.conversion) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        argType = IsShortInteger(spec.length) ? MSGFMT_ARG_INT32 : MSGFMT_ARG_INT64;
        break;
    case 'c': case 'C':
        argType = MSGFMT_ARG_INT32;
        break;
    case 'a': case 'e': case 'f': case 'g': case 'A': case 'E': case 'F': case 'G':
        if (spec.length == LEN_LLONG || spec.length == LEN_INTMAX) {
            SetError(c, "MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", type \"%.*s\"",
                     spec.length == LEN_LLONG ? 'L' : 'j', spec.conversion, pl, pos, tl, type);
            return -1;
        }
        argType = MSGFMT_ARG_FLOAT64;
        break;
    case 's':
        argType = (spec.length == LEN_LONG || spec.length == LEN_LLONG ||
                   spec.length == LEN_INTMAX)
                      ? MSGFMT_ARG_WSTRING
                      : MSGFMT_ARG_STRING8;
        break;
    case 'S':
        argType = MSGFMT_ARG_WSTRING;
        break;
    case 'p':
        argType = MSGFMT_ARG_PTR;
        break;
    case 'n':
        SetError(c, "MsgFmtGetArg1: %%n not supported, pos \"%.*s\", type \"%.*s\"", pl, pos, tl,
                 type);
        return -1;
    default:
        SetError(c, "MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"", -4,
                 pl, pos, tl, type);
        return -1;
    }
    if (!GrowArgs(c, position)) {
        SetError(c, "MsgFmtGetArg1: out of memory at arg %d", position);
        return -1;
    }
    MsgFmt_Arg* a = &c->args[position - 1];
    bool isString = argType == MSGFMT_ARG_STRING8 || argType == MSGFMT_ARG_WSTRING;
    if (a->type == MSGFMT_ARG_INVALID) {
        a->type = argType;
        a->copyLimit = isString ? spec.precision : -1;
    } else if (a->type != argType) {
        SetError(c,
                 "MsgFmtGetArg1: incompatible specifiers for argument %d, old type %d, new type "
                 "%d, pos \"%.*s\", type \"%.*s\"",
                 position, a->type, argType, pl, pos, tl, type);
        return -1;
    } else if (isString && a->copyLimit >= 0) {
        // Used twice: copy enough for the widest use.
        a->copyLimit = spec.precision < 0 ? -1 : std::max(a->copyLimit, spec.precision);
    }
    if (position > c->numArgs) c->numArgs = position;
    return 0;
}

void FreeStrings(MsgFmt_Arg* args, int count) {
    for (int i = 0; i < count; ++i) {
        switch (args[i].type) {
        case MSGFMT_ARG_STRING8:
        case MSGFMT_ARG_ERRNO:
            std::free(args[i].v.string8);
            break;
        case MSGFMT_ARG_WSTRING_ALT:
        case MSGFMT_ARG_WSTRING:
            std::free(args[i].v.wstring);
            break;
        default:
            break;
        }
        std::free(args[i].localString);
    }
}

bool ReadValues(Capture* c, va_list va) {
    for (int i = 0; i < c->numArgs; ++i) {
        MsgFmt_Arg* a = &c->args[i];
        switch (a->type) {
        case MSGFMT_ARG_INVALID:
            SetError(c, "MsgFmt_GetArgs: gap in arguments at position %d", i + 1);
            return false;
        case MSGFMT_ARG_INT32:
            a->v.signed32 = va_arg(va, int32_t);
            break;
        case MSGFMT_ARG_INT64:
        case MSGFMT_ARG_INT64_ALT:
            a->v.signed64 = va_arg(va, int64_t);
            break;
        case MSGFMT_ARG_PTR:
            a->v.ptr = va_arg(va, void*);
            break;
        case MSGFMT_ARG_FLOAT64:
            a->v.float64 = va_arg(va, double);
            break;
        case MSGFMT_ARG_STRING8: {
            const char* s = va_arg(va, const char*);
            if (s == nullptr) {
                a->v.string8 = nullptr;
                break;
            }
            size_t n = a->copyLimit >= 0 ? Str_Strlen(s, static_cast<size_t>(a->copyLimit))
                                         : std::strlen(s);
            char* copy = static_cast<char*>(CaptureAlloc(c, n + 1, 1));
            if (copy == nullptr) return false;
            std::memcpy(copy, s, n);
            copy[n] = '\0';
            a->v.string8 = copy;
            // An error-number text keeps its number, so that a translation
            // can show the text of its own language.
            int err = Err_String2Errno(s);
            if (err != -1) {
                a->type = MSGFMT_ARG_ERRNO;
                a->errorNumber = err;
            }
            break;
        }
        case MSGFMT_ARG_WSTRING_ALT:
        case MSGFMT_ARG_WSTRING: {
            const wchar_t* s = va_arg(va, const wchar_t*);
            if (s == nullptr) {
                a->v.wstring = nullptr;
                break;
            }
            size_t n = 0;
            while (s[n] && (a->copyLimit < 0 || n < static_cast<size_t>(a->copyLimit))) ++n;
            wchar_t* copy =
                static_cast<wchar_t*>(CaptureAlloc(c, (n + 1) * sizeof(wchar_t), alignof(wchar_t)));
            if (copy == nullptr) return false;
            std::memcpy(copy, s, n * sizeof(wchar_t));
            copy[n] = L'\0';
            a->v.wstring = copy;
            break;
        }
        default:
            SetError(c, "MsgFmt_GetArgs: error %d", -3);
            return false;
        }
    }
    return true;
}

bool DoGetArgs(Capture* c, const char* format, va_list va, MsgFmt_Arg** args, int* numArgs,
               char** error) {
    int rc = MsgFmt_Parse(nullptr, GetArg1, c, format);
    bool ok = rc == 0;
    int captured = 0;
    if (ok) {
        va_list copy;
        va_copy(copy, va);
        ok = ReadValues(c, copy);
        va_end(copy);
        captured = c->numArgs;
        if (!ok && c->error == nullptr) rc = -1;
    }
    if (!ok) {
        if (c->error == nullptr) {
            if (rc == -2) {
                SetError(c, "MsgFmt_GetArgs: error in format string");
            } else if (rc == -1) {
                SetError(c, "MsgFmt_GetArgs: out of memory");
            } else {
                SetError(c, "MsgFmt_GetArgs: error %d", rc);
            }
        }
        if (c->buf == nullptr) {
            FreeStrings(c->args, captured);
            std::free(c->args);
        }
        *error = c->error;
        return false;
    }
    for (int i = 0; i < c->numArgs; ++i) c->args[i].copyLimit = -1;
    *args = c->args;
    *numArgs = c->numArgs;
    *error = nullptr;
    return true;
}

// Formats one conversion with the engine.
char* FormatOne(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* out = Str_Vasprintf(nullptr, format, ap);
    va_end(ap);
    return out;
}

struct Output {
    DynBuf buf;
    const MsgFmt_Arg* args;
    int numArgs;
};

int AppendLiteral(void* clientData, const char* text, size_t length) {
    Output* o = static_cast<Output*>(clientData);
    return DynBuf_Append(&o->buf, text, length) ? 0 : -1;
}

int AppendConversion(void* clientData, const char* pos, size_t posLength, const char* type,
                     size_t typeLength) {
    Output* o = static_cast<Output*>(clientData);
    int position = ParsePosition(pos, posLength);
    Spec spec;
    if (position < 1 || position > o->numArgs || ScanSpec(type, typeLength, &spec) < 0) return -1;
    const MsgFmt_Arg& a = o->args[position - 1];
    std::string fmt = "%" + std::string(type, typeLength);
    char* text = nullptr;
    switch (spec.conversion) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        if (IsShortInteger(spec.length)) {
            if (a.type != MSGFMT_ARG_INT32) return -1;
            text = FormatOne(fmt.c_str(), a.v.signed32);
        } else {
            if (a.type != MSGFMT_ARG_INT64) return -1;
            text = FormatOne(fmt.c_str(), a.v.signed64);
        }
        break;
    case 'c': case 'C':
        if (a.type != MSGFMT_ARG_INT32) return -1;
        text = FormatOne(fmt.c_str(), a.v.signed32);
        break;
    case 'a': case 'e': case 'f': case 'g': case 'A': case 'E': case 'F': case 'G':
        if (a.type != MSGFMT_ARG_FLOAT64 || spec.length == LEN_LLONG ||
            spec.length == LEN_INTMAX) {
            return -1;
        }
        text = FormatOne(fmt.c_str(), a.v.float64);
        break;
    case 's':
    case 'S':
        if (spec.conversion == 'S' || spec.length == LEN_LONG || spec.length == LEN_LLONG ||
            spec.length == LEN_INTMAX) {
            if (a.type != MSGFMT_ARG_WSTRING) return -1;
            text = FormatOne(fmt.c_str(), a.v.wstring);
        } else {
            if (a.type != MSGFMT_ARG_STRING8 && a.type != MSGFMT_ARG_ERRNO) return -1;
            const char* s = a.localString ? a.localString : a.v.string8;
            if (a.localString == nullptr && s != nullptr && Msg_HasMsgID(s)) {
                s = std::strchr(s + 8, ')') + 1;
            }
            text = FormatOne(fmt.c_str(), s);
        }
        break;
    case 'p':
        if (a.type != MSGFMT_ARG_PTR) return -1;
        text = FormatOne(fmt.c_str(), a.v.ptr);
        break;
    default:  // 'n' among them: nothing is ever written through an argument
        return -1;
    }
    if (text == nullptr) return -1;
    bool ok = DynBuf_Append(&o->buf, text, std::strlen(text));
    std::free(text);
    return ok ? 0 : -1;
}

}  // namespace

int MsgFmt_Parse(MsgFmt_LitFunc litFunc, MsgFmt_SpecFunc specFunc, void* clientData,
                 const char* format) {
    const char* p = format;
    const char* litStart = p;
    int positional = -1;  // undecided until the first specifier
    int sequence = 0;
    while (*p) {
        if (*p != '%') {
            ++p;
            continue;
        }
        if (p[1] == '%') {
            if (litFunc && p > litStart) {
                int rc = litFunc(clientData, litStart, static_cast<size_t>(p - litStart));
                if (rc < 0) return rc;
            }
            litStart = p + 1;  // the second '%' opens the next run
            p += 2;
            continue;
        }
        const char* percent = p++;
        const char* pos = nullptr;
        size_t posLength = 0;
        if (*p >= '1' && *p <= '9') {
            const char* q = p;
            while (IsDigit(*q)) ++q;
            if (*q == '$') {
                pos = p;
                posLength = static_cast<size_t>(q - p);
                p = q + 1;
            }
        }
        const char* type = p;
        for (;;) {
            char c = *p;
            if (c == '\0') return -2;
            if (std::strchr(" #'+-.0123456789ILZhjlqtz", c)) {
                ++p;
                continue;
            }
            if (std::strchr("ACEFGSXacdefginopsux", c)) {
                ++p;
                break;
            }
            return -2;
        }
        int isPositional = pos != nullptr;
        if (positional == -1) {
            positional = isPositional;
        } else if (positional != isPositional) {
            return -2;
        }
        char number[16];
        if (!isPositional) {
            posLength = static_cast<size_t>(Str_Snprintf(number, sizeof number, "%d", ++sequence));
            pos = number;
        }
        if (litFunc && percent > litStart) {
            int rc = litFunc(clientData, litStart, static_cast<size_t>(percent - litStart));
            if (rc < 0) return rc;
        }
        int rc = specFunc(clientData, pos, posLength, type, static_cast<size_t>(p - type));
        if (rc < 0) return rc;
        litStart = p;
    }
    if (litFunc && p > litStart) {
        int rc = litFunc(clientData, litStart, static_cast<size_t>(p - litStart));
        if (rc < 0) return rc;
    }
    return 0;
}

bool MsgFmt_GetArgs(const char* format, va_list va, MsgFmt_Arg** args, int* numArgs,
                    char** error) {
    Capture c;
    return DoGetArgs(&c, format, va, args, numArgs, error);
}

bool MsgFmt_GetArgsWithBuf(const char* format, va_list va, MsgFmt_Arg** args, int* numArgs,
                           char** error, void* buf, size_t* bufSize) {
    Capture c;
    c.buf = static_cast<char*>(buf);
    c.bufSize = *bufSize;
    // The array starts the buffer; align it.
    size_t skew = reinterpret_cast<uintptr_t>(c.buf) % alignof(MsgFmt_Arg);
    if (skew) {
        size_t pad = alignof(MsgFmt_Arg) - skew;
        c.buf += pad;
        c.bufSize = c.bufSize > pad ? c.bufSize - pad : 0;
    }
    bool ok = DoGetArgs(&c, format, va, args, numArgs, error);
    if (ok) {
        *bufSize = c.bufUsed + static_cast<size_t>(c.buf - static_cast<char*>(buf));
        if (c.numArgs == 0) *args = nullptr;
    }
    return ok;
}

void MsgFmt_FreeArgs(MsgFmt_Arg* args, int numArgs) {
    if (args == nullptr) return;
    int saved = errno;
    FreeStrings(args, numArgs);
    std::free(args);
    errno = saved;
}

char* MsgFmt_Asprintf(size_t* length, const char* format, const MsgFmt_Arg* args, int numArgs) {
    Output o;
    DynBuf_Init(&o.buf);
    o.args = args;
    o.numArgs = numArgs;
    if (MsgFmt_Parse(AppendLiteral, AppendConversion, &o, format) != 0 ||
        !DynBuf_Append(&o.buf, "", 1) || !DynBuf_Trim(&o.buf)) {
        DynBuf_Destroy(&o.buf);
        return nullptr;
    }
    if (length) *length = o.buf.size - 1;
    return static_cast<char*>(DynBuf_Detach(&o.buf));
}
