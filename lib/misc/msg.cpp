#include "lib/misc/msg.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file/util.h"
#include "lib/misc/Log.h"
#include "lib/misc/hashTable.h"
#include "lib/string/safeAlloc.h"
#include "lib/user/UserLock.h"
#include "quillet/system/Panic.h"

namespace {

constexpr size_t kMaxIdLength = 127;

struct MsgThreadState {
    MsgList* head;
    MsgList** tail;  // next field of the last node, or &head
};

MXUserRecLock* g_msgLock = nullptr;
std::atomic<HashTable*> g_threadStates{nullptr};

MXUserRecLock* MsgLock() {
    return MXUser_CreateSingletonRecLock(&g_msgLock, "msgLock", 0xFEFFFFFF);
}

void FreeThreadState(void* data) {
    MsgThreadState* state = static_cast<MsgThreadState*>(data);
    MsgList_Free(state->head);
    delete state;
}

void MsgInit() {
    if (g_threadStates.load(std::memory_order_acquire)) return;
    MXUserRecLock* lock = MsgLock();
    MXUser_AcquireRecLock(lock);
    if (!g_threadStates.load(std::memory_order_relaxed)) {
        HashTable* table =
            HashTable_Alloc(128, HASHTABLE_KEY_INT | HASHTABLE_ATOMIC, FreeThreadState);
        QEL_VERIFY(table != nullptr);
        g_threadStates.store(table, std::memory_order_release);
    }
    MXUser_ReleaseRecLock(lock);
}

const void* ThreadKey() {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(Util_GetThreadId()));
}

MsgThreadState* MsgGetThreadState(bool create) {
    MsgInit();
    HashTable* table = g_threadStates.load(std::memory_order_acquire);
    const void* key = ThreadKey();
    void* found;
    if (HashTable_Lookup(table, key, &found)) return static_cast<MsgThreadState*>(found);
    if (!create) return nullptr;
    MsgThreadState* state = new MsgThreadState{nullptr, nullptr};
    state->tail = &state->head;
    // Only this thread inserts under its own id.
    QEL_VERIFY(HashTable_LookupOrInsert(table, key, state) == state);
    return state;
}

bool EndsWithNewline(const char* s) {
    size_t n = std::strlen(s);
    return n > 0 && s[n - 1] == '\n';
}

char* FormatMessage(const MsgList* m) {
    char* text = MsgFmt_Asprintf(nullptr, m->format, m->args, m->numArgs);
    // The arguments were captured from this very format, so this holds; the
    // bare format is the least that can be shown otherwise.
    return text ? text : Util_SafeStrdup(m->format);
}

}  // namespace

bool Msg_HasMsgID(const char* s) {
    return s != nullptr && std::strncmp(s, MSG_MAGIC, sizeof MSG_MAGIC - 1) == 0 &&
           s[sizeof MSG_MAGIC - 1] == '(' && std::strchr(s + sizeof MSG_MAGIC, ')') != nullptr;
}

void MsgList_VAppend(MsgList** list, const char* idFmt, va_list args) {
    if (!Msg_HasMsgID(idFmt)) {
        MsgList_Append(list, MSGID(msg.literal) "%s", idFmt);
        return;
    }
    if (list == nullptr) return;
    const char* idStart = idFmt + sizeof MSG_MAGIC;
    const char* idEnd = std::strchr(idStart, ')');
    MsgList* m = static_cast<MsgList*>(Util_SafeCalloc(1, sizeof(MsgList)));
    m->id = Util_SafeStrndup(idStart, static_cast<size_t>(idEnd - idStart));
    m->format = Util_SafeStrdup(idEnd + 1);
    char* error = nullptr;
    va_list copy;
    va_copy(copy, args);
    bool ok = MsgFmt_GetArgs(m->format, copy, &m->args, &m->numArgs, &error);
    va_end(copy);
    if (!ok) Panic("%s error: %s\nformat <%s>\n", "MsgList_VAppend", error, idFmt);
    m->next = *list;
    *list = m;
}

void MsgList_Append(MsgList** list, const char* idFmt, ...) {
    va_list ap;
    va_start(ap, idFmt);
    MsgList_VAppend(list, idFmt, ap);
    va_end(ap);
}

MsgList* MsgList_Create(const char* idFmt, va_list args) {
    MsgList* m = nullptr;
    MsgList_VAppend(&m, idFmt, args);
    return m;
}

void MsgList_Free(MsgList* messages) {
    while (messages) {
        MsgList* next = messages->next;
        std::free(messages->id);
        std::free(messages->format);
        MsgFmt_FreeArgs(messages->args, messages->numArgs);
        std::free(messages);
        messages = next;
    }
}

char* MsgList_ToString(const MsgList* messages) {
    if (messages == nullptr) return nullptr;
    std::string out;
    for (const MsgList* m = messages; m; m = m->next) {
        char* text = FormatMessage(m);
        out += text;
        if (!EndsWithNewline(text)) out += '\n';
        std::free(text);
    }
    return Util_SafeStrdup(out.c_str());
}

void MsgList_Log(const MsgList* messages) {
    for (const MsgList* m = messages; m; m = m->next) {
        char* text = FormatMessage(m);
        Log("[%s] %s%s", m->id, text, EndsWithNewline(text) ? "" : "\n");
        std::free(text);
    }
}

void Msg_Append(const char* idFmt, ...) {
    MsgThreadState* state = MsgGetThreadState(true);
    va_list ap;
    va_start(ap, idFmt);
    MsgList* m = MsgList_Create(idFmt, ap);
    va_end(ap);
    *state->tail = m;
    state->tail = &m->next;
}

void Msg_Reset(bool log) {
    MsgThreadState* state = MsgGetThreadState(false);
    if (state == nullptr || state->head == nullptr) return;
    MsgList* list = state->head;
    state->head = nullptr;
    state->tail = &state->head;
    if (log) {
        const char* text = "";
        Log("%s:%s%s\n", "Msg_Reset", *text ? " " : "", text);
        MsgList_Log(list);
        Log("----------------------------------------\n");
    }
    MsgList_Free(list);
}

char* MsgLocalize(const char* idString) {
    MXUserRecLock* lock = MsgLock();
    MXUser_AcquireRecLock(lock);
    const char* text = idString;
    if (Msg_HasMsgID(idString)) {
        const char* idStart = idString + sizeof MSG_MAGIC;
        const char* idEnd = std::strchr(idStart, ')');
        QEL_VERIFY(static_cast<size_t>(idEnd - idStart) <= kMaxIdLength);
        // No translation dictionary is installed: every id has its default text.
        text = idEnd + 1;
    }
    char* out = Util_SafeStrdup(text);
    MXUser_ReleaseRecLock(lock);
    return out;
}
