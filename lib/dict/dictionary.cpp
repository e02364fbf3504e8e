// Dictionaries: creation, loading from files and character encodings.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/dict/dictionaryInt.h"
#include "lib/dict/dictll.h"
#include "lib/file/err.h"
#include "lib/misc/Log.h"
#include "lib/misc/codeset.h"
#include "lib/misc/dynbuf.h"
#include "lib/string/safeAlloc.h"
#include "lib/unicode/unicode.h"

namespace {

constexpr int kMaxDuplicates = 100;

enum class LineOutcome { Ok, Duplicate, Stop };

std::string ErrorText(int err) { return Err_Errno2String(err); }

// Bytes that are not to be trusted as UTF-8 text, shown escaped.
std::string Shown(const std::string& raw) {
    char* escaped = Unicode_EscapeBuffer(raw.data(), static_cast<int64_t>(raw.size()),
                                         TEXT_ENCODING_US_ASCII);
    std::string out = escaped ? escaped : "";
    std::free(escaped);
    return out;
}

// Appends a message in the form that fits what is known: with file and line,
// with the file only (no line: the load is over), or with neither.
#define DICT_MSG(dict, messages, key, withLine, noLine, noFile, ...)                          \
    do {                                                                                     \
        if ((dict)->fileName == nullptr) {                                                   \
            MsgList_Append(messages, MSGID(msg.dictionary.key##NoFile) noFile __VA_OPT__(, ) \
                                         __VA_ARGS__);                                       \
        } else if ((dict)->lineNumber <= 0) {                                                \
            MsgList_Append(messages, MSGID(msg.dictionary.key##NoLine) noLine,               \
                           (dict)->fileName __VA_OPT__(, ) __VA_ARGS__);                     \
        } else {                                                                             \
            MsgList_Append(messages, MSGID(msg.dictionary.key) withLine, (dict)->fileName,   \
                           (dict)->lineNumber __VA_OPT__(, ) __VA_ARGS__);                   \
        }                                                                                    \
    } while (0)

bool IsEncodingMetavariable(const char* name) {
    static const char* const kNames[] = {"config.encoding", "preferences.encoding",
                                         "vmlist.encoding", "snapshot.encoding", ".encoding"};
    for (const char* n : kNames) {
        if (::strcasecmp(name, n) == 0) return true;
    }
    return false;
}

// Values are byte strings whatever the encoding, so their length is never
// measured in the encoding's own units.
int64_t ByteLength(const char* s) { return static_cast<int64_t>(std::strlen(s)); }

bool IsAscii(const std::string& s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Records the encoding of the values, converting those read so far.
// encodingName names it in messages.
bool SetEncoding(Dictionary* dict, TextEncoding encoding, const char* encodingName,
                 MsgList** messages) {
    if (!Unicode_IsEncodingValid(encoding)) {
        DICT_MSG(dict, messages, unknownEncoding,
                 "File \"%s\" (line %d) specifies a character encoding (%s) that is not supported.\n",
                 "File \"%s\": Character encoding \"%s\" is not supported.\n",
                 "Character encoding \"%s\" is not supported.\n", encodingName);
        return false;
    }
    if (dict->encoding != TEXT_ENCODING_UNKNOWN) {
        if (dict->encoding == encoding) return true;  // values are UTF-8 already
        const char* had = Unicode_EncodingEnumToName(dict->encoding);
        DICT_MSG(dict, messages, hasEncoding, "File \"%s\" (line %d) already has encoding \"%s\".\n",
                 "File \"%s\" already has encoding \"%s\".\n",
                 "The dictionary already has encoding \"%s\".\n", had);
        return false;
    }
    for (DictionaryEntry* e = dict->first; e; e = e->next) {
        if (e->type != DICTIONARY_RAW || e->v.str == nullptr) continue;
        if (!Unicode_IsValidBuffer(e->v.str, ByteLength(e->v.str), encoding)) {
            std::string value = Shown(e->v.str);
            DICT_MSG(dict, messages, badEncodedInput,
                     "File \"%s\" line %d: Value \"%s\" for variable \"%s\" is not valid in "
                     "encoding \"%s\".\n",
                     "File \"%s\": Value \"%s\" for variable \"%s\" is not valid in encoding "
                     "\"%s\".\n",
                     "Value \"%s\" for variable \"%s\" is not valid in encoding \"%s\".\n",
                     value.c_str(), e->name, Unicode_EncodingEnumToName(encoding));
            return false;
        }
    }
    for (DictionaryEntry* e = dict->first; e; e = e->next) {
        if (e->type != DICTIONARY_RAW || e->v.str == nullptr) continue;
        char* utf8 = Unicode_AllocWithLength(e->v.str, ByteLength(e->v.str), encoding);
        DictionaryFreeString(e->v.str);
        e->v.str = utf8;
    }
    dict->encoding = encoding;
    return true;
}

LineOutcome ParseReadLine(Dictionary* dict, const DynBuf& line, bool* encodingSet,
                          MsgList** messages) {
    std::string name;
    std::string value;
    switch (DictLL_ParseLine(line.data, line.size, &name, &value)) {
    case DictLLLine::Comment:
        return LineOutcome::Ok;
    case DictLLLine::SyntaxError: {
        std::string text(line.data ? line.data : "", line.size);
        Log("%s: syntax error with line, \"%s\".\n", "DictionaryParseReadLine", text.c_str());
        DICT_MSG(dict, messages, read.syntaxError, "File \"%s\" line %d: Syntax error.\n",
                 "File \"%s\": Syntax error.\n", "Syntax error.\n");
        return LineOutcome::Stop;
    }
    case DictLLLine::Setting:
        break;
    }
    if (name[0] == '.' || IsEncodingMetavariable(name.c_str())) {
        if (IsEncodingMetavariable(name.c_str())) {
            TextEncoding encoding = UnicodeIANALookup(value.c_str());
            if (!SetEncoding(dict, encoding, value.c_str(), messages)) {
                return LineOutcome::Duplicate;
            }
            *encodingSet = true;
            return LineOutcome::Ok;
        }
        Log("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", "DictionaryParseReadLine",
            dict->fileName, dict->lineNumber, name.c_str());
        return LineOutcome::Ok;
    }
    if (DictionaryFind(dict, name.c_str())) {
        DICT_MSG(dict, messages, alreadyDefined,
                 "File \"%s\" line %d: Variable \"%s\" is already defined.\n",
                 "File \"%s\": Variable \"%s\" is already defined.\n",
                 "Variable \"%s\" is already defined.\n", name.c_str());
        return LineOutcome::Duplicate;
    }
    if (!IsAscii(name)) {
        std::string shown = Shown(name);
        MsgList_Append(messages,
                       MSGID(msg.dictionary.nameNotASCII) "File \"%s\" line %d: Variable \"%s\" "
                                                          "is not valid ASCII.\n",
                       dict->fileName, dict->lineNumber, shown.c_str());
        return LineOutcome::Stop;
    }
    char* stored;
    if (dict->encoding != TEXT_ENCODING_UNKNOWN) {
        if (!Unicode_IsValidBuffer(value.c_str(), ByteLength(value.c_str()), dict->encoding)) {
            std::string shown = Shown(value);
            DICT_MSG(dict, messages, badEncodedInput,
                     "File \"%s\" line %d: Value \"%s\" for variable \"%s\" is not valid in "
                     "encoding \"%s\".\n",
                     "File \"%s\": Value \"%s\" for variable \"%s\" is not valid in encoding "
                     "\"%s\".\n",
                     "Value \"%s\" for variable \"%s\" is not valid in encoding \"%s\".\n",
                     shown.c_str(), name.c_str(), Unicode_EncodingEnumToName(dict->encoding));
            return LineOutcome::Stop;
        }
        stored = Unicode_AllocWithLength(value.c_str(), ByteLength(value.c_str()), dict->encoding);
    } else {
        stored = Util_SafeStrdup(value.c_str());
    }
    DictionaryEntry* e = DictionaryAdd(dict, Util_SafeStrdup(name.c_str()), DICTIONARY_RAW);
    e->v.str = stored;
    return LineOutcome::Ok;
}

bool ReadLines(Dictionary* dict, FILE* stream, bool isStdin, MsgList** messages) {
    DynBuf line;
    DynBuf_Init(&line);
    int duplicates = 0;
    bool stopped = false;
    bool encodingSet = false;
    bool bom = false;
    for (;;) {
        int rc = DictLL_ReadLine(stream, &line);
        if (rc == 0) break;
        if (rc < 0) {
            std::string err = ErrorText(errno);
            MsgList_Append(messages, MSGID(msg.dictionary.read.readError) "File \"%s\" line %d: %s.\n",
                           dict->fileName, dict->lineNumber + 1, err.c_str());
            stopped = true;
            break;
        }
        ++dict->lineNumber;
        if (dict->lineNumber == 1 && !isStdin && line.size >= 3 &&
            std::memcmp(line.data, "\xEF\xBB\xBF", 3) == 0) {
            bom = true;
            std::memmove(line.data, line.data + 3, line.size - 3);
            line.size -= 3;
        }
        LineOutcome outcome = ParseReadLine(dict, line, &encodingSet, messages);
        if (outcome == LineOutcome::Stop) {
            stopped = true;
            break;
        }
        if (outcome == LineOutcome::Duplicate && ++duplicates > kMaxDuplicates) {
            Log("%s: \"%s\" line %d: too many duplicate entries in dictionary, quitting.\n",
                "DictionaryReadLines", dict->fileName, dict->lineNumber);
            break;
        }
    }
    DynBuf_Destroy(&line);
    if (stopped || duplicates > 0) return false;
    if (encodingSet) return true;

    // No metavariable named the encoding: decide it now for the whole file.
    dict->lineNumber = 0;
    TextEncoding current = Unicode_ResolveEncoding(TEXT_ENCODING_DEFAULT);
    if (bom && current != TEXT_ENCODING_UTF8) {
        MsgList* discarded = nullptr;
        bool ok = SetEncoding(dict, TEXT_ENCODING_UTF8, "UTF-8", &discarded);
        MsgList_Free(discarded);
        if (ok) return true;
    }
    if (SetEncoding(dict, current, CodeSet_CurrentName(), messages)) return true;
    MsgList_Append(messages,
                   MSGID(msg.dictionary.badDefaultEncoding) "An error occurred while decoding file "
                                                            "\"%s\" using the default character "
                                                            "encoding.\n",
                   dict->fileName);
    return false;
}

}  // namespace

void DictionaryFreeString(char* s) {
    if (s == nullptr) return;
    volatile char* p = s;
    while (*p) *p++ = '\0';
    std::free(s);
}

DictionaryEntry* DictionaryFind(Dictionary* dict, const char* name) {
    void* found;
    return HashTable_Lookup(dict->names, name, &found) ? static_cast<DictionaryEntry*>(found)
                                                       : nullptr;
}

DictionaryEntry* DictionaryAdd(Dictionary* dict, char* name, int type) {
    DictionaryEntry* e = static_cast<DictionaryEntry*>(Util_SafeCalloc(1, sizeof(DictionaryEntry)));
    e->name = name;
    e->type = type;
    HashTable_Insert(dict->names, e->name, e);
    *dict->last = e;
    dict->last = &e->next;
    return e;
}

Dictionary* Dictionary_Create() {
    Dictionary* dict = static_cast<Dictionary*>(Util_SafeCalloc(1, sizeof(Dictionary)));
    dict->names = HashTable_Alloc(512, HASHTABLE_KEY_ISTRING, nullptr);
    dict->last = &dict->first;
    dict->encoding = TEXT_ENCODING_UNKNOWN;
    return dict;
}

void Dictionary_Clear(Dictionary* dict) {
    HashTable_Clear(dict->names);
    DictionaryEntry* e = dict->first;
    while (e) {
        DictionaryEntry* next = e->next;
        if (e->type == DICTIONARY_RAW || e->type == DICTIONARY_STRING) DictionaryFreeString(e->v.str);
        std::free(e->name);
        std::free(e);
        e = next;
    }
    dict->first = nullptr;
    dict->last = &dict->first;
    dict->encoding = TEXT_ENCODING_UNKNOWN;
}

void Dictionary_Free(Dictionary* dict) {
    if (dict == nullptr) return;
    Dictionary_Clear(dict);
    HashTable_Free(dict->names);
    std::free(dict);
}

bool Dictionary_IsDefined(Dictionary* dict, const char* name) {
    return DictionaryFind(dict, name) != nullptr;
}

bool Dictionary_Load(Dictionary* dict, const char* pathName, MsgList** messages) {
    FILE* stream = nullptr;
    bool isStdin = pathName != nullptr && std::strcmp(pathName, "-") == 0;
    if (isStdin) {
        stream = stdin;
    } else if (pathName != nullptr) {
        int fd = ::open(pathName, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::string err = ErrorText(errno);
            Log("%s: Cannot open file \"%s\": %s.\n", "DictionaryLoad", pathName, err.c_str());
            MsgList_Append(messages,
                           MSGID(msg.dictionary.load.openFailed) "Cannot open file \"%s\": %s.\n",
                           pathName, err.c_str());
            return false;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            std::string err = ErrorText(errno);
            ::close(fd);
            Log("%s: Unable to get information about file \"%s\": %s.\n", "DictionaryLoad",
                pathName, err.c_str());
            MsgList_Append(messages,
                           MSGID(msg.dictionary.load.statFailed) "Unable to get information about "
                                                                 "file \"%s\": %s.\n",
                           pathName, err.c_str());
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            Log("%s: \"%s\" is a directory.\n", "DictionaryLoad", pathName);
            MsgList_Append(messages, MSGID(msg.dictionary.load.isDirectory) "\"%s\" is a directory.\n",
                           pathName);
            return false;
        }
        stream = ::fdopen(fd, "r");
        if (stream == nullptr) {
            std::string err = ErrorText(errno);
            ::close(fd);
            Log("%s: Cannot open file \"%s\": %s.\n", "DictionaryLoad", pathName, err.c_str());
            MsgList_Append(messages,
                           MSGID(msg.dictionary.load.openFailed) "Cannot open file \"%s\": %s.\n",
                           pathName, err.c_str());
            return false;
        }
    }
    Dictionary_Clear(dict);
    if (pathName == nullptr) return true;

    dict->fileName = isStdin ? "<stdin>" : pathName;
    dict->lineNumber = 0;
    bool ok = ReadLines(dict, stream, isStdin, messages);
    dict->fileName = nullptr;
    dict->lineNumber = 0;
    if (!isStdin) std::fclose(stream);
    return ok;
}
