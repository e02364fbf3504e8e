#pragma once
// The support library's message format syntax (printf conversions, optionally
// positional as in %2$s) and the capture of a call's arguments into a
// self-contained array, so that a message can be formatted later.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum : int32_t {
    MSGFMT_ARG_INVALID = 0,   // a position no conversion used
    MSGFMT_ARG_INT32 = 1,
    MSGFMT_ARG_INT64 = 2,
    MSGFMT_ARG_INT64_ALT = 3,  // read like MSGFMT_ARG_INT64; parsing never produces it
    MSGFMT_ARG_PTR = 4,
    MSGFMT_ARG_FLOAT64 = 5,
    MSGFMT_ARG_STRING8 = 6,
    MSGFMT_ARG_WSTRING_ALT = 7,  // read like MSGFMT_ARG_WSTRING; parsing never produces it
    MSGFMT_ARG_WSTRING = 8,      // 32-bit characters
    MSGFMT_ARG_ERRNO = 9,        // a string that stands for an error number
};

// One captured argument; an array is indexed by position - 1.
struct MsgFmt_Arg {
    int32_t type;
    union {
        int32_t signed32;
        int64_t signed64;
        void* ptr;
        double float64;
        char* string8;
        wchar_t* wstring;
    } v;
    int32_t errorNumber;  // MSGFMT_ARG_ERRNO only
    char* localString;    // a translation of the string, used when present
    int32_t copyLimit;    // while capturing: bytes or characters to copy, -1 all
};

// Return a negative value to stop parsing with it.
using MsgFmt_LitFunc = int (*)(void* clientData, const char* text, size_t length);
using MsgFmt_SpecFunc = int (*)(void* clientData, const char* pos, size_t posLength,
                                const char* type, size_t typeLength);

// Splits format into literal runs and conversion specifiers; 0, -2 for a
// malformed format, or a callback's negative result. A sequential specifier
// gets its ordinal as position text.
int MsgFmt_Parse(MsgFmt_LitFunc litFunc, MsgFmt_SpecFunc specFunc, void* clientData,
                 const char* format);

// Captures the arguments of a call with this format. On failure *error is a
// new text (freed by the caller) and nothing stays allocated.
bool MsgFmt_GetArgs(const char* format, va_list va, MsgFmt_Arg** args, int* numArgs,
                    char** error);
// The same, taking the array, the string copies and the error text from buf
// (*bufSize in: its size, out: bytes used); nothing is to be freed.
bool MsgFmt_GetArgsWithBuf(const char* format, va_list va, MsgFmt_Arg** args, int* numArgs,
                           char** error, void* buf, size_t* bufSize);
void MsgFmt_FreeArgs(MsgFmt_Arg* args, int numArgs);

// Formats with captured arguments; null when a conversion has no argument or
// one of a type that does not suit it.
char* MsgFmt_Asprintf(size_t* length, const char* format, const MsgFmt_Arg* args, int numArgs);
