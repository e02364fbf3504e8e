/*
 * Reads dictionary text a line at a time and splits each line into a name and a value.
 * DictLL_ReadLine refills a caller's reusable buffer; DictLL_ParseLine then works on bytes and a
 * length, needing no terminating NUL. A value is unescaped only after its end has been found, so
 * an escaped quote such as |22 cannot close a quoted value.
 */
#include "lib/dict/dictll.h"

#include <cerrno>

#include "lib/misc/dynbuf.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Unescape(const char* p, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // An escape needs two more bytes, so a '|' in the last two positions is copied as it is.
        // Decoded bytes are not scanned again: |7C22 gives |22, not a quote.
        if (p[i] == '|' && i + 2 < n) {
            int hi = HexValue(p[i + 1]);
            int lo = HexValue(p[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += p[i];
    }
    return out;
}

}  // namespace

int DictLL_ReadLine(FILE* stream, DynBuf* line) {
    line->size = 0;
    bool any = false;
    for (;;) {
        int c = std::getc(stream);
        if (c == EOF) {
            if (std::ferror(stream)) {
                // A result of -1 promises a set errno, so a stream error that left none becomes
                // EIO.
                if (errno == 0) errno = EIO;
                return -1;
            }
            return any ? 1 : 0;
        }
        any = true;
        if (c == '\n') return 1;
        if (c == '\r') {
            int next = std::getc(stream);
            // Unless it is an LF, the byte after a CR belongs to the next line and goes back to
            // the stream.
            if (next != '\n' && next != EOF) std::ungetc(next, stream);
            if (next == EOF && std::ferror(stream)) {
                if (errno == 0) errno = EIO;
                return -1;
            }
            return 1;
        }
        char ch = static_cast<char>(c);
        if (!DynBuf_Append(line, &ch, 1)) {
            errno = ENOMEM;
            return -1;
        }
    }
}

DictLLLine DictLL_ParseLine(const char* line, size_t length, std::string* name,
                            std::string* value) {
    size_t i = 0;
    while (i < length && IsBlank(line[i])) ++i;
    if (i == length || line[i] == '#') return DictLLLine::Comment;

    size_t nameStart = i;
    while (i < length && line[i] != '\0' && !IsBlank(line[i]) && line[i] != '#' && line[i] != '=') {
        ++i;
    }
    if (i == nameStart) return DictLLLine::SyntaxError;
    size_t nameEnd = i;
    while (i < length && IsBlank(line[i])) ++i;
    if (i == length || line[i] != '=') return DictLLLine::SyntaxError;
    ++i;
    while (i < length && IsBlank(line[i])) ++i;

    size_t valueStart;
    size_t valueEnd;
    if (i < length && line[i] == '"') {
        valueStart = ++i;
        while (i < length && line[i] != '"' && line[i] != '\0') ++i;
        if (i == length || line[i] != '"') return DictLLLine::SyntaxError;
        valueEnd = i++;
    } else {
        valueStart = i;
        while (i < length && line[i] != '\0' && !IsBlank(line[i]) && line[i] != '#') ++i;
        valueEnd = i;
    }
    while (i < length && IsBlank(line[i])) ++i;
    if (i < length && line[i] != '#') return DictLLLine::SyntaxError;

    // The outputs are written only once the whole line has passed, so a syntax error leaves them
    // as they were.
    name->assign(line + nameStart, nameEnd - nameStart);
    *value = Unescape(line + valueStart, valueEnd - valueStart);
    return DictLLLine::Setting;
}
