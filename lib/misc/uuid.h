#pragma once
// Text forms of 16-byte UUIDs: the spaced form
// "xx xx xx xx xx xx xx xx-xx xx xx xx xx xx xx xx" and the canonical
// lower-case 8-4-4-4-12 form.

#include <cstddef>
#include <cstdint>

// The spaced form of the bytes, newly allocated (free()).
char* UUID_PackText(const uint8_t id[16]);
// Reads the spaced form; true only when exactly 16 values, each at most 0xff,
// are read and nothing follows them.
bool UUID_ParsePacked(const char* text, uint8_t id[16]);
// Writes the canonical form of the spaced text into buf (it needs 37 bytes,
// and a smaller size stops the process); buf, or null when the text does not
// parse.
char* UUID_ToCanonical(const char* packed, char* buf, size_t size);
