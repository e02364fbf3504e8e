// Encoding numbers and code-set names.

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/Log.h"
#include "lib/misc/codeset.h"
#include "lib/misc/hashTable.h"
#include "lib/unicode/unicode.h"
#include "lib/unicode/unicodeTable.h"
#include "quillet/system/Panic.h"

namespace {

// Looked-up names to rows; never freed.
std::atomic<HashTable*> g_nameCache{nullptr};
// Caches what TEXT_ENCODING_DEFAULT resolves to. TEXT_ENCODING_UNKNOWN doubles as the
// not-yet-computed mark, so a current code set that yields it is looked up again on each call.
std::atomic<TextEncoding> g_currentEncoding{TEXT_ENCODING_UNKNOWN};

// Reduces a name to the loose form used for matching: "ISO_8859-1" and "iso88591" both become
// "iso88591".
std::string LettersAndDigits(const char* s) {
    std::string out;
    for (; *s; ++s) {
        // isalnum and tolower are undefined for negative values other than EOF, which a plain char
        // can hold.
        unsigned char c = static_cast<unsigned char>(*s);
        if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
    }
    return out;
}

// Tries three matches from strict to loose: code page number, exact name, reduced name. An exact
// spelling in a late row therefore beats a loose match in an early one. A number that fits no code
// page still goes on to the name passes.
const UnicodeEncodingRow* FindRow(const char* name) {
    if ((std::strncmp(name, "windows-", 8) == 0 || std::strncmp(name, "Windows-", 8) == 0) &&
        name[8] != '\0' && std::strspn(name + 8, "0123456789") == std::strlen(name + 8)) {
        // Code pages run to 65001; a longer run of digits names none of them.
        if (std::strlen(name + 8) <= 6) {
            // At most six digits reach strtol, so the value fits a long: "windows-1252" gives
            // 1252. Rows holding -1 cannot match, since digits alone give no negative number.
            long cp = std::strtol(name + 8, nullptr, 10);
            for (size_t i = 0; i < kUnicodeEncodingTableSize; ++i) {
                if (kUnicodeEncodingTable[i].codePage == cp) return &kUnicodeEncodingTable[i];
            }
        }
    }
    for (size_t i = 0; i < kUnicodeEncodingTableSize; ++i) {
        for (const char* const* n = kUnicodeEncodingTable[i].names; *n; ++n) {
            if (std::strcmp(*n, name) == 0) return &kUnicodeEncodingTable[i];
        }
    }
    std::string reduced = LettersAndDigits(name);
    for (size_t i = 0; i < kUnicodeEncodingTableSize; ++i) {
        for (const char* const* n = kUnicodeEncodingTable[i].names; *n; ++n) {
            if (LettersAndDigits(*n) == reduced) return &kUnicodeEncodingTable[i];
        }
    }
    return nullptr;
}

// An unsupported row still counts as found, so it gives TEXT_ENCODING_UNKNOWN without the log line
// of a failed lookup.
TextEncoding ResultOf(const UnicodeEncodingRow* row) {
    return row->supported ? row->encoding : TEXT_ENCODING_UNKNOWN;
}

}  // namespace

const UnicodeEncodingRow* UnicodeEncodingRowOf(TextEncoding encoding) {
    for (size_t i = 0; i < kUnicodeEncodingTableSize; ++i) {
        if (kUnicodeEncodingTable[i].encoding == encoding) return &kUnicodeEncodingTable[i];
    }
    return nullptr;
}

const char* UnicodeIconvName(TextEncoding encoding) {
    encoding = Unicode_ResolveEncoding(encoding);
    const UnicodeEncodingRow* row = UnicodeEncodingRowOf(encoding);
    if (row && row->iconvName) return row->iconvName;
    return Unicode_EncodingEnumToName(encoding);
}

// Caches rows, not results, and only successful ones: a name without a row is searched for and
// logged again each time.
TextEncoding UnicodeIANALookup(const char* name) {
    HashTable* cache = HashTable_AllocOnce(
        &g_nameCache, 128, HASHTABLE_KEY_ISTRING | HASHTABLE_ATOMIC | HASHTABLE_COPY_KEYS, nullptr);
    void* cached;
    if (HashTable_Lookup(cache, name, &cached)) {
        return ResultOf(static_cast<const UnicodeEncodingRow*>(cached));
    }
    const UnicodeEncodingRow* row = FindRow(name);
    if (row == nullptr) {
        Log("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup", name);
        return TEXT_ENCODING_UNKNOWN;
    }
    HashTable_Insert(cache, name, const_cast<UnicodeEncodingRow*>(row));
    return ResultOf(row);
}

const char* Unicode_EncodingEnumToName(TextEncoding encoding) {
    encoding = Unicode_ResolveEncoding(encoding);
    const UnicodeEncodingRow* row = UnicodeEncodingRowOf(encoding);
    if (row == nullptr) {
        Log("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
        QEL_NOT_REACHED();
    }
    return row->names[row->preferredName];
}

TextEncoding Unicode_GetCurrentEncoding() { return UnicodeIANALookup(CodeSet_CurrentName()); }

TextEncoding Unicode_ResolveEncoding(TextEncoding encoding) {
    if (encoding != TEXT_ENCODING_DEFAULT) return encoding;
    // Relaxed order is enough because the number guards no other data.
    TextEncoding current = g_currentEncoding.load(std::memory_order_relaxed);
    if (current == TEXT_ENCODING_UNKNOWN) {
        current = Unicode_GetCurrentEncoding();
        g_currentEncoding.store(current, std::memory_order_relaxed);
    }
    return current;
}

// Checks the range only; true does not say that the encoding has a row or is supported.
bool Unicode_IsEncodingValid(TextEncoding encoding) {
    return encoding >= 0 && encoding <= TEXT_ENCODING_LAST;
}
