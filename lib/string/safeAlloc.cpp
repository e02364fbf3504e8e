/*
 * Wraps the C allocators so that running out of memory ends the process through Panic, while a
 * null answer to a request for zero bytes is handed on as no failure.
 */
#include "lib/string/safeAlloc.h"

#include <cstdlib>
#include <cstring>

#include "quillet/system/Panic.h"

namespace {

[[noreturn]] void OutOfMemory() {
    Panic("Unrecoverable memory allocation failure\n");
}

}  // namespace

void* Util_SafeMalloc(size_t size) {
    void* p = std::malloc(size);
    if (p == nullptr && size != 0) OutOfMemory();
    return p;
}

void* Util_SafeCalloc(size_t count, size_t size) {
    void* p = std::calloc(count, size);
    if (p == nullptr && count != 0 && size != 0) OutOfMemory();
    return p;
}

char* Util_SafeStrdup(const char* string) {
    if (string == nullptr) return nullptr;
    char* p = strdup(string);
    if (p == nullptr) OutOfMemory();
    return p;
}

char* Util_SafeStrndup(const char* string, size_t n) {
    if (string == nullptr) return nullptr;
    // Reads at most n bytes, so string needs no NUL within them.
    char* p = strndup(string, n);
    if (p == nullptr) OutOfMemory();
    return p;
}
