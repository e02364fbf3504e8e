/*
 * Derives and expands file names, reads lines from a stream and caches thread ids. Expansion cuts
 * the text into chunks, replaces the tilde and variable chunks in place and joins them again, so a
 * replaced value is not scanned a second time. Strings are built as std::string and handed out as
 * copies that the caller frees. Allocation failures in expansion and line reading are caught here
 * and become null or an error status, so they do not reach the caller as exceptions.
 */
#include "lib/file/util.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/file/file.h"
#include "lib/file/posix.h"
#include "lib/misc/Log.h"
#include "lib/string/safeAlloc.h"
#include "lib/string/str.h"

namespace {

// The pid under which tid was fetched marks its validity. Both start at -1, which no process has,
// so a thread's first call fetches.
struct ThreadIdCache {
    pid_t tid = -1;
    pid_t pid = -1;
};
thread_local ThreadIdCache t_threadId;

// Bounds the work for one string: exactly 100 chunks pass, and text left over after that fails the
// split.
constexpr size_t kMaxChunks = 100;

// Copies into malloc'd memory, as callers release the result with free. The extra byte carries the
// NUL; null means there was no memory.
char* NewString(const std::string& s) {
    char* out = static_cast<char*>(malloc(s.size() + 1));
    if (out != nullptr) memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// The cast matters: isalnum is undefined for negative values, which a plain char from UTF-8 text
// can have.
bool IsNameChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Splits the text into "~user" (leading only), "$name" and literal chunks.
bool SplitChunks(const char* text, std::vector<std::string>* chunks) {
    const char* p = text;
    // The slash alone ends this chunk. "~/a$b-c" becomes "~", "/a", "$b" and "-c"; a "~" further
    // on stays literal text.
    if (*p == '~') {
        const char* end = strchr(p, '/');
        if (end == nullptr) end = p + strlen(p);
        chunks->emplace_back(p, end);
        p = end;
    }
    while (*p != '\0') {
        if (chunks->size() == kMaxChunks) return false;
        const char* end;
        if (*p == '$') {
            // Starting behind the "$" keeps the chunk from being empty, so the loop advances. In
            // "${x}" the brace is no name character, which leaves a lone "$" and the literal
            // "{x}".
            end = p + 1;
            while (IsNameChar(*end)) ++end;
        } else {
            end = strchr(p, '$');
            if (end == nullptr) end = p + strlen(p);
        }
        chunks->emplace_back(p, end);
        p = end;
    }
    return true;
}

// HOME and USER name the user whose files a path leads to: a set-id process
// does not take them from an environment its caller chose.
const char* UserEnv(const char* name) {
    bool userVariable = strcmp(name, "HOME") == 0 || strcmp(name, "USER") == 0;
    // secure_getenv gives null in a set-id process. HOME then stays unexpanded, while "$USER"
    // falls back to the password database.
    if (userVariable && secure_getenv(name) == nullptr) return nullptr;
    return Posix_Getenv(name);
}

// Replaces "~" by HOME, or "~user" by that user's home directory. On failure the chunk is left
// untouched, so "~nobodyhere/x" comes out as it went in and the expansion as a whole still
// succeeds.
void ExpandTilde(std::string* chunk) {
    if (chunk->size() == 1) {
        const char* home = UserEnv("HOME");
        if (home == nullptr) {
            Log("Could not expand environment variable HOME.\n");
            return;
        }
        *chunk = home;
        return;
    }
    std::string user = chunk->substr(1);
    struct passwd* pw = Posix_Getpwnam(user.c_str());
    if (pw == nullptr) {
        Log("Could not get passwd for user '%s'.\n", user.c_str());
        return;
    }
    if (pw->pw_dir == nullptr) {
        Log("Could not get home directory for user.\n");
        return;
    }
    *chunk = pw->pw_dir;
}

// The environment wins, with the exact spelling of the name. PID and USER have fallbacks that
// ignore case, so "$pid" gives the process id if no such variable is set. Other undefined names
// expand to nothing: "$NONE/x" becomes "/x".
void ExpandVariable(std::string* chunk, const char* text) {
    if (chunk->size() == 1) return;  // a lone "$"
    std::string name = chunk->substr(1);
    const char* value = UserEnv(name.c_str());
    if (value != nullptr) {
        *chunk = value;
    } else if (strcasecmp(name.c_str(), "PID") == 0) {
        *chunk = std::to_string(getpid());
    } else if (strcasecmp(name.c_str(), "USER") == 0) {
        // Looks up the real user id, which names the caller even when the effective id differs.
        struct passwd* pw = Posix_Getpwuid(getuid());
        *chunk = (pw != nullptr && pw->pw_name != nullptr) ? pw->pw_name : "unknown";
    } else {
        Log("Environment variable '%s' not defined in '%s'.\n", name.c_str(), text);
        chunk->clear();
    }
}

}  // namespace

pid_t Util_GetThreadId() {
    pid_t pid = getpid();
    // After a fork the child inherits the parent's cached values, but its own pid differs, so the
    // id is fetched again.
    if (t_threadId.pid != pid) {
        t_threadId.tid = static_cast<pid_t>(syscall(SYS_gettid));
        t_threadId.pid = pid;
    }
    return t_threadId.tid;
}

bool Util_IsAbsolutePath(const char* path) {
    return path != nullptr && path[0] == '/';
}

char* Util_DeriveFileName(const char* source, const char* name, const char* extension) {
    if (source == nullptr || (name == nullptr && extension == nullptr)) {
        Warning("invalid use of function\n");
        return nullptr;
    }
    char* dirPart = nullptr;
    char* basePart = nullptr;
    File_GetPathName(source, &dirPart, &basePart);
    std::string dir = dirPart;
    std::string base = basePart;
    free(dirPart);
    free(basePart);
    // A source in the current directory gives a result without a "./" prefix.
    bool besideDir = !dir.empty() && dir != ".";
    std::string result;
    if (name != nullptr) {
        // An absolute name stands on its own; a relative one is placed in the source's directory.
        if (!Util_IsAbsolutePath(name) && besideDir) result = dir + "/";
        result += name;
        if (extension != nullptr) result += std::string(".") + extension;
    } else {
        // Just the last dot counts, so "b.tar.gz" with "zip" becomes "b.tar.zip". A base without a
        // dot simply gains the extension.
        size_t dot = base.rfind('.');
        if (dot != std::string::npos) base.erase(dot);
        if (besideDir) result = dir + "/";
        result += base + "." + extension;
    }
    return Util_SafeStrdup(result.c_str());
}

char* Util_ExpandString(const char* fileName) {
    // Text with nothing to expand is copied straight away. fileName must not be null, since its
    // first character is read here.
    if (fileName[0] != '~' && strchr(fileName, '$') == nullptr) return Util_SafeStrdup(fileName);
    std::vector<std::string> chunks;
    try {
        if (!SplitChunks(fileName, &chunks)) {
            Log("%s: Filename \"%s\" has too many chunks.\n", "Util_ExpandString", fileName);
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        Log("%s: Cannot allocate memory to expand $ in \"%s\".\n", "Util_ExpandString", fileName);
        return nullptr;
    }
    try {
        for (size_t i = 0; i < chunks.size(); ++i) {
            std::string& chunk = chunks[i];
            // The index matters because a literal chunk may also start with "~" once a variable
            // precedes it. Indexing is fine, as the split produces no empty chunks.
            if (i == 0 && chunk[0] == '~') {
                ExpandTilde(&chunk);
            } else if (chunk[0] == '$') {
                ExpandVariable(&chunk, fileName);
            }
        }
    } catch (const std::bad_alloc&) {
        Log("%s: Cannot allocate memory to expand $ in \"%s\".\n", "Util_ExpandString", fileName);
        return nullptr;
    }
    char* result = nullptr;
    try {
        std::string joined;
        for (const std::string& chunk : chunks) joined += chunk;
        result = NewString(joined);
    } catch (const std::bad_alloc&) {
        result = nullptr;
    }
    if (result == nullptr) {
        Log("%s: Cannot allocate memory for the expansion of \"%s\".\n", "Util_ExpandString",
            fileName);
    }
    return result;
}

// Collects characters up to LF, CR, CR LF or the end of the stream. On an error *buf and *count
// stay unset, and the characters read so far are already gone from the stream.
StdIO_Status StdIO_ReadNextLine(FILE* stream, char** buf, size_t maxBufLength, size_t* count) {
    std::string line;
    bool readAny = false;
    errno = 0;
    for (;;) {
        int c = getc(stream);
        if (c == EOF) {
            if (ferror(stream)) return StdIO_Error;
            // Tells the end of the stream from a last line without a terminator, which is still
            // returned as a line.
            if (!readAny) return StdIO_EOF;
            break;
        }
        readAny = true;
        if (c == '\n') break;
        if (c == '\r') {
            int next = getc(stream);
            // A lone CR also ends a line, so the character after it belongs to the next line and
            // goes back: "b\rc" gives "b" and then "c".
            if (next != '\n' && next != EOF && ungetc(next, stream) == EOF) return StdIO_Error;
            // Clears an end of file met while peeking; this line is complete, and the next call
            // meets the end for itself.
            clearerr(stream);
            break;
        }
        // The limit includes the NUL: with 5, the fifth character fails, while a terminator in its
        // place ends a line of four.
        if (maxBufLength != 0 && line.size() + 1 >= maxBufLength) {
            errno = E2BIG;
            return StdIO_Error;
        }
        try {
            line.push_back(static_cast<char>(c));
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return StdIO_Error;
        }
    }
    char* out = NewString(line);
    if (out == nullptr) {
        errno = ENOMEM;
        return StdIO_Error;
    }
    *buf = out;
    if (count != nullptr) *count = line.size();
    return StdIO_Success;
}
