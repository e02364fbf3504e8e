#pragma once
// Thread ids, path derivation, "~" and "$" expansion, and line reading.

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// The calling thread's kernel id, cached per thread, fetched again after a fork.
pid_t Util_GetThreadId();

bool Util_IsAbsolutePath(const char* path);
// A new path beside source: named name (with extension when given), or
// source's base with its extension replaced. Null on misuse.
char* Util_DeriveFileName(const char* source, const char* name, const char* extension);
// A new string with a leading "~" or "~user" and "$NAME" variables expanded;
// null on failure.
char* Util_ExpandString(const char* fileName);

enum StdIO_Status {
    StdIO_Error = 0,
    StdIO_EOF = 1,
    StdIO_Success = 2,
};
// One line without its terminator (LF, CR or CR LF) into a new string.
// maxBufLength 0 means no limit; a line reaching it is E2BIG.
StdIO_Status StdIO_ReadNextLine(FILE* stream, char** buf, size_t maxBufLength, size_t* count);
