#pragma once
// The line syntax of dictionary files:
//
//     [blanks] name [blanks] = [blanks] value [blanks] [# comment]
//
// Blanks are space and tab. A name is a non-empty run of bytes other than NUL,
// blank, '#' and '='. A value is "quoted" (any bytes but NUL and '"') or an
// unquoted run of bytes other than NUL, blank and '#' (possibly empty). In a
// value, '|' and two hex digits stand for that byte; any other '|' is itself.

#include <cstddef>
#include <cstdio>
#include <string>

struct DynBuf;

enum class DictLLLine { Comment, Setting, SyntaxError };

// Reads one line, ending at LF, CR or CR LF, into line (replacing its
// contents; the end is not stored). 1: a line; 0: end of file with nothing
// read; -1: a read error (errno set).
int DictLL_ReadLine(FILE* stream, DynBuf* line);

// Splits one line; name and value are set for a setting.
DictLLLine DictLL_ParseLine(const char* line, size_t length, std::string* name,
                            std::string* value);
