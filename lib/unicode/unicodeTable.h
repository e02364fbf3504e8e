#pragma once
// The encoding table behind encoding numbers and code-set names.

#include <cstddef>
#include <cstdint>

#include "lib/unicode/unicode.h"

struct UnicodeEncodingRow {
    int32_t mib;             // IANA MIB number, -1 when none
    int32_t codePage;        // Windows code page, -1 when none
    TextEncoding encoding;
    bool supported;
    int32_t preferredName;   // index into names
    // The name the system converter knows the set by; null: the preferred name.
    const char* iconvName;
    const char* names[21];   // primary name first, then aliases; null-terminated
};

extern const UnicodeEncodingRow kUnicodeEncodingTable[];
extern const size_t kUnicodeEncodingTableSize;

// First row of an encoding number, null when none.
const UnicodeEncodingRow* UnicodeEncodingRowOf(TextEncoding encoding);
// The converter's name for an encoding number (resolved first).
const char* UnicodeIconvName(TextEncoding encoding);
