#pragma once
// The dictionary's own records, shared by its loader and its typed access.

#include <cstdint>

#include "lib/dict/dictionary.h"
#include "lib/misc/hashTable.h"
#include "lib/unicode/unicode.h"

struct DictionaryEntry {
    DictionaryEntry* next;  // insertion order
    char* name;
    int type;
    bool fromDefault;
    union {
        char* str;  // DICTIONARY_RAW, DICTIONARY_STRING
        bool b;
        int32_t i32;  // DICTIONARY_INT32, DICTIONARY_TRISTATE
        double d;
        int64_t i64;
    } v;
};

struct Dictionary {
    DictionaryEntry* first;
    DictionaryEntry** last;
    HashTable* names;  // name (any case) -> entry
    // The load under way, for messages.
    const char* fileName;
    int lineNumber;
    TextEncoding encoding;  // TEXT_ENCODING_UNKNOWN while unset
};

DictionaryEntry* DictionaryFind(Dictionary* dict, const char* name);
// Appends an entry that takes over name and, for string types, the string.
DictionaryEntry* DictionaryAdd(Dictionary* dict, char* name, int type);
// Wipes and frees a string value.
void DictionaryFreeString(char* s);
