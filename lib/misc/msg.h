#pragma once
// Localisable messages: a format string that carries its own message id and
// default text, "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the
// file", plus the arguments that filled it. Messages collect in lists (newest
// first) or on the calling thread's own list (in order).

#include <cstdarg>
#include <cstddef>

#include "lib/misc/msgfmt.h"

#define MSG_MAGIC "@&!*@*@"
// Prefixes a default text with its id: MSGID(msg.dictionary.load.openFailed) "Cannot ...".
#define MSGID(id) MSG_MAGIC "(" #id ")"

struct MsgList {
    MsgList* next;
    char* id;
    char* format;
    MsgFmt_Arg* args;
    int numArgs;
};

// Prepends a message to *list (nothing when list is null). A format without
// an id is stored as "msg.literal" with the format as its one argument, so it
// is never parsed. A malformed format stops the process.
void MsgList_VAppend(MsgList** list, const char* idFmt, va_list args);
void MsgList_Append(MsgList** list, const char* idFmt, ...);
MsgList* MsgList_Create(const char* idFmt, va_list args);
void MsgList_Free(MsgList* messages);
// The messages formatted, each ending in a newline, in list order; null for
// an empty list.
char* MsgList_ToString(const MsgList* messages);
// Logs each message as "[id] text".
void MsgList_Log(const MsgList* messages);

// Appends to the calling thread's message list.
void Msg_Append(const char* idFmt, ...);
// Frees the calling thread's list, logging it first when asked.
void Msg_Reset(bool log);
bool Msg_HasMsgID(const char* s);
// The text of a message id string: its translation when one is installed
// (none is, in this system), else its default text. A new string.
char* MsgLocalize(const char* idString);
