#include "lib/file/err.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/misc/hashTable.h"
#include "lib/string/safeAlloc.h"
#include "lib/string/str.h"

namespace {

struct ErrInfo {
    int number;
    char* string;
};

std::atomic<HashTable*> g_numTable{nullptr};
std::atomic<HashTable*> g_ptrTable{nullptr};

HashTable* NumTable() {
    return HashTable_AllocOnce(&g_numTable, 2048, HASHTABLE_KEY_INT | HASHTABLE_ATOMIC, nullptr);
}

HashTable* PtrTable() {
    return HashTable_AllocOnce(&g_ptrTable, 2048, HASHTABLE_KEY_INT | HASHTABLE_ATOMIC, nullptr);
}

const void* NumKey(int number) {
    return reinterpret_cast<const void*>(static_cast<intptr_t>(number));
}

}  // namespace

const char* Err_Errno2String(int errorNumber) {
    int savedErrno = errno;
    HashTable* numTable = NumTable();
    void* data = nullptr;
    if (!HashTable_Lookup(numTable, NumKey(errorNumber), &data)) {
        char buf[2048];
        // The GNU strerror_r may hand back a static text instead of filling buf.
        const char* text = strerror_r(errorNumber, buf, sizeof buf);
        size_t length = strlen(text);
        if (length >= sizeof buf) length = sizeof buf - 1;
        length = Str_Utf8Boundary(text, length);

        ErrInfo* info = static_cast<ErrInfo*>(Util_SafeMalloc(sizeof(ErrInfo)));
        info->number = errorNumber;
        info->string = Util_SafeStrndup(text, length);
        data = HashTable_LookupOrInsert(numTable, NumKey(errorNumber), info);
        if (data != info) {
            free(info->string);
            free(info);
        } else {
            HashTable_Insert(PtrTable(), info->string, info);
        }
    }
    errno = savedErrno;
    return static_cast<ErrInfo*>(data)->string;
}

const char* Err_ErrString() {
    return Err_Errno2String(errno);
}

int Err_String2Errno(const char* string) {
    void* data = nullptr;
    if (string == nullptr || !HashTable_Lookup(PtrTable(), string, &data)) return -1;
    return static_cast<ErrInfo*>(data)->number;
}
