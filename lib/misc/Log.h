#pragma once
// The support library's log facility. Every module reports through Log and
// Warning; messages are filtered by level, formatted with the library's own
// printf engine and handed to the registered outputs. Until the first output
// registers they wait in a 64 KiB ring and are replayed into it.

#include <cstdint>

// Levels, most severe first; a message passes a threshold not below it.
enum {
    LOG_LEVEL_AUDIT = 0,
    LOG_LEVEL_PANIC = 1,
    LOG_LEVEL_ERROR = 2,
    LOG_LEVEL_WARNING = 3,
    LOG_LEVEL_NOTICE = 4,
    LOG_LEVEL_INFO = 5,
    LOG_LEVEL_VERBOSE = 6,
    LOG_LEVEL_TRIVIA = 7,
    LOG_LEVEL_DEBUG = 8,
    LOG_LEVEL_DEBUG15 = 23,
};

struct LogOutput;

// Receives the message level and one line, newline included, NUL-terminated.
// Called without the log lock held, so it may log itself.
using LogCustomMsgFunc = void (*)(int level, const char* line);

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Null when name is null or empty, callback is null, level is outside -1..24,
// or memory is short.
LogOutput* Log_NewCustomOutput(const char* name, LogCustomMsgFunc callback, int level);
// Creates and registers the output "custom"; null when either step fails.
LogOutput* Log_InitWithCustom(LogCustomMsgFunc callback, int level);
bool Log_RegisterOutput(LogOutput* output);
// Frees an output that is not registered (true, also for null); false and
// nothing freed for a registered one.
bool Log_DestroyOutput(LogOutput* output);
// The first value given for each string stays.
void Log_SetProductInfo(const char* name, const char* version, const char* buildString,
                        const char* compilationOption);
