// Typed access to dictionary entries.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/dict/dictionaryInt.h"
#include "lib/string/safeAlloc.h"
#include "lib/string/str.h"
#include "quillet/system/Panic.h"

namespace {

// Shared values handed out for absent names with a trivial default.
char* g_nullString = nullptr;
bool g_false = false;
int32_t g_zero32 = 0;
int32_t g_minusOne32 = -1;
double g_zeroDouble = 0.0;
int64_t g_zero64 = 0;

void CheckType(int type) {
    if (type < DICTIONARY_RAW || type > DICTIONARY_INT64) QEL_NOT_REACHED();
}

// 1 true, 0 false, -1 neither.
int ParseBool(const char* s) {
    static const char* const kTrue[] = {"true", "t", "yes", "y", "on"};
    static const char* const kFalse[] = {"false", "f", "no", "n", "off"};
    if (*s == '\0' || std::strcmp(s, "1") == 0) return 1;
    if (std::strcmp(s, "0") == 0) return 0;
    for (const char* w : kTrue) {
        if (::strcasecmp(s, w) == 0) return 1;
    }
    for (const char* w : kFalse) {
        if (::strcasecmp(s, w) == 0) return 0;
    }
    return -1;
}

bool ParseInt32(const char* s, int32_t* out) {
    char* end;
    errno = 0;
    long v = std::strtol(s, &end, 0);
    if (errno == ERANGE) {
        errno = 0;
        v = static_cast<long>(std::strtoul(s, &end, 0));
    }
    if (errno != 0 || end == s || *end != '\0') return false;
    *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
    return true;
}

bool ParseDouble(const char* s, double* out) {
    char* end;
    errno = 0;
    double v = std::strtod(s, &end);
    if (errno == ERANGE || end == s || *end != '\0') return false;
    *out = v;
    return true;
}

bool ParseInt64(const char* s, int64_t* out) {
    char* end;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0') return false;
    *out = static_cast<int64_t>(v);
    return true;
}

bool IsTrivial(const void* def, int type) {
    if (def == nullptr) return true;
    switch (type) {
    case DICTIONARY_RAW:
    case DICTIONARY_STRING:
        return *static_cast<char* const*>(def) == nullptr;
    case DICTIONARY_BOOL:
        return !*static_cast<const bool*>(def);
    case DICTIONARY_INT32:
    case DICTIONARY_TRISTATE: {
        int32_t v = *static_cast<const int32_t*>(def);
        return v == 0 || v == -1;
    }
    case DICTIONARY_DOUBLE:
        return *static_cast<const double*>(def) == 0.0;
    case DICTIONARY_INT64:
        return *static_cast<const int64_t*>(def) == 0;
    default:
        QEL_NOT_REACHED();
    }
}

void* SharedConstant(const void* def, int type) {
    switch (type) {
    case DICTIONARY_RAW:
    case DICTIONARY_STRING:
        return &g_nullString;
    case DICTIONARY_BOOL:
        return &g_false;
    case DICTIONARY_INT32:
    case DICTIONARY_TRISTATE:
        return (def && *static_cast<const int32_t*>(def) == -1) ? &g_minusOne32 : &g_zero32;
    case DICTIONARY_DOUBLE:
        return &g_zeroDouble;
    case DICTIONARY_INT64:
        return &g_zero64;
    default:
        QEL_NOT_REACHED();
    }
}

// Stores the default (null: the zero value) as the entry's value of type.
void SetDefault(DictionaryEntry* e, const void* def, int type) {
    switch (type) {
    case DICTIONARY_RAW:
    case DICTIONARY_STRING:
        e->v.str = def ? Util_SafeStrdup(*static_cast<char* const*>(def)) : nullptr;
        break;
    case DICTIONARY_BOOL:
        e->v.b = def ? *static_cast<const bool*>(def) : false;
        break;
    case DICTIONARY_INT32:
    case DICTIONARY_TRISTATE:
        e->v.i32 = def ? *static_cast<const int32_t*>(def) : 0;
        break;
    case DICTIONARY_DOUBLE:
        e->v.d = def ? *static_cast<const double*>(def) : 0.0;
        break;
    case DICTIONARY_INT64:
        e->v.i64 = def ? *static_cast<const int64_t*>(def) : 0;
        break;
    default:
        QEL_NOT_REACHED();
    }
    e->type = type;
}

// Converts a raw entry in place; text that does not read as the type takes
// the default.
void Convert(DictionaryEntry* e, const void* def, int type) {
    char* text = e->v.str ? e->v.str : const_cast<char*>("");
    bool ok = true;
    switch (type) {
    case DICTIONARY_STRING:
        e->type = DICTIONARY_STRING;
        return;
    case DICTIONARY_BOOL: {
        int b = ParseBool(text);
        ok = b >= 0;
        if (ok) {
            DictionaryFreeString(e->v.str);
            e->v.b = b == 1;
        }
        break;
    }
    case DICTIONARY_INT32: {
        int32_t v;
        ok = ParseInt32(text, &v);
        if (ok) {
            DictionaryFreeString(e->v.str);
            e->v.i32 = v;
        }
        break;
    }
    case DICTIONARY_DOUBLE: {
        double v;
        ok = ParseDouble(text, &v);
        if (ok) {
            DictionaryFreeString(e->v.str);
            e->v.d = v;
        }
        break;
    }
    case DICTIONARY_TRISTATE: {
        int b = ParseBool(text);
        if (b < 0 && (::strcasecmp(text, "default") == 0 || ::strcasecmp(text, "dontcare") == 0 ||
                      ::strcasecmp(text, "auto") == 0)) {
            b = 2;
        }
        ok = b >= 0;
        if (ok) {
            DictionaryFreeString(e->v.str);
            e->v.i32 = b == 2 ? -1 : b;
        }
        break;
    }
    case DICTIONARY_INT64: {
        int64_t v;
        ok = ParseInt64(text, &v);
        if (ok) {
            DictionaryFreeString(e->v.str);
            e->v.i64 = v;
        }
        break;
    }
    default:
        QEL_NOT_REACHED();
    }
    if (ok) {
        e->type = type;
    } else {
        DictionaryFreeString(e->v.str);
        SetDefault(e, def, type);
    }
}

// Whether a value stored as stored may be read as asked.
bool Readable(int stored, int asked) {
    if (stored == asked) return true;
    return asked == DICTIONARY_RAW && stored == DICTIONARY_STRING;
}

}  // namespace

void* Dictionary_Get(Dictionary* dict, const void* defaultValue, int type, const char* name) {
    CheckType(type);
    DictionaryEntry* e = DictionaryFind(dict, name);
    if (e != nullptr) {
        CheckType(e->type);
        if (e->type == DICTIONARY_RAW && type != DICTIONARY_RAW) Convert(e, defaultValue, type);
        if (Readable(e->type, type)) return &e->v;
        // Read before as another type: the stored value is not of this type,
        // so the caller gets its default rather than bytes of another type.
        return defaultValue ? const_cast<void*>(defaultValue) : SharedConstant(nullptr, type);
    }
    if (IsTrivial(defaultValue, type)) return SharedConstant(defaultValue, type);
    e = DictionaryAdd(dict, Util_SafeStrdup(name), type);
    e->fromDefault = true;
    SetDefault(e, defaultValue, type);
    return &e->v;
}

char* Dictionary_GetStringf(Dictionary* dict, const char* defaultValue, const char* fmt, ...) {
    char name[1024];
    va_list ap;
    va_start(ap, fmt);
    Str_Vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    char* const* value =
        static_cast<char* const*>(Dictionary_Get(dict, &defaultValue, DICTIONARY_STRING, name));
    return Util_SafeStrdup(*value);
}
