#include "lib/file/fileSupport.h"

#include <cerrno>
#include <cstdint>

#include "lib/unicode/unicode.h"

char* FileSupport_ToCurrentEncoding(const char* utf8) {
    if (utf8 == nullptr) return nullptr;
    char* out = static_cast<char*>(Unicode_ToEncoding(utf8, TEXT_ENCODING_DEFAULT));
    if (out == nullptr) errno = ERANGE;
    return out;
}

bool FileSupport_IsValidInCurrentEncoding(const char* bytes, size_t length) {
    return Unicode_IsValidBuffer(bytes, static_cast<int64_t>(length), TEXT_ENCODING_DEFAULT);
}

char* FileSupport_FromCurrentEncoding(const char* bytes, size_t length) {
    if (bytes == nullptr) return nullptr;
    // Checked first: the conversion stops the process on what it cannot take.
    if (!FileSupport_IsValidInCurrentEncoding(bytes, length)) return nullptr;
    return Unicode_AllocWithLength(bytes, static_cast<int64_t>(length), TEXT_ENCODING_DEFAULT);
}
