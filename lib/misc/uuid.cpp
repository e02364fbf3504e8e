#include "lib/misc/uuid.h"

#include <cstdio>

#include "lib/string/str.h"

char* UUID_PackText(const uint8_t id[16]) {
    return Str_SafeAsprintf(nullptr,
                            "%02x %02x %02x %02x %02x %02x %02x %02x-"
                            "%02x %02x %02x %02x %02x %02x %02x %02x",
                            id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8],
                            id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
}

bool UUID_ParsePacked(const char* text, uint8_t id[16]) {
    unsigned v[16];
    char extra;
    int n = std::sscanf(text, "%x %x %x %x %x %x %x %x-%x %x %x %x %x %x %x %x %c", &v[0],
                        &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
                        &v[10], &v[11], &v[12], &v[13], &v[14], &v[15], &extra);
    if (n != 16) return false;
    for (unsigned x : v) {
        if (x > 0xff) return false;
    }
    for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(v[i]);
    return true;
}

char* UUID_ToCanonical(const char* packed, char* buf, size_t size) {
    uint8_t id[16];
    if (!UUID_ParsePacked(packed, id)) return nullptr;
    Str_Sprintf(buf, size,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9],
                id[10], id[11], id[12], id[13], id[14], id[15]);
    return buf;
}
