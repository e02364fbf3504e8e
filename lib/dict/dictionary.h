#pragma once
// In-memory tables of named settings read from dictionary files (syntax in
// lib/dict/dictll.h). Names ignore letter case. Values are kept as read until
// the first typed lookup of a name fixes its type. A dictionary has no lock of
// its own: callers serialise their use.

#include <cstdint>

#include "lib/misc/msg.h"

struct Dictionary;

enum : int {
    DICTIONARY_RAW = 0,       // the text as read
    DICTIONARY_STRING = 1,    // char*
    DICTIONARY_BOOL = 2,      // bool
    DICTIONARY_INT32 = 3,     // int32_t
    DICTIONARY_DOUBLE = 4,    // double
    DICTIONARY_TRISTATE = 5,  // int32_t: 0 false, 1 true, -1 default
    DICTIONARY_INT64 = 6,     // int64_t
};

Dictionary* Dictionary_Create();
// Clears and frees; string values are wiped before they are freed.
void Dictionary_Free(Dictionary* dict);
void Dictionary_Clear(Dictionary* dict);
// Clears the dictionary and reads the file ("-" reads standard input); false
// when the file cannot be read, a line stops the load or a name repeats.
// What was read before a failure stays. Messages go to *messages when given.
bool Dictionary_Load(Dictionary* dict, const char* pathName, MsgList** messages);
bool Dictionary_IsDefined(Dictionary* dict, const char* name);
// Pointer to the value of name as type (see the enum for the C type), or to
// the default when the name is absent or its text does not read as that type.
// defaultValue points to a value of that type (null: the zero value). The
// pointer stays valid until the dictionary is cleared.
void* Dictionary_Get(Dictionary* dict, const void* defaultValue, int type, const char* name);
// A new copy of the string value of the formatted name (at most 1023 bytes),
// or of defaultValue.
char* Dictionary_GetStringf(Dictionary* dict, const char* defaultValue, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
