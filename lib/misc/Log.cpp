/*
 * Formats messages and passes them to up to ten registered outputs. A message is filtered by level
 * without the lock, formatted into a stack buffer or the one large spare buffer, and then written
 * under a recursive lock. While there is no output, or when the calling thread is already inside
 * the lock, the message goes into a ring instead; registering the first output or a later message
 * replays it. The lock is released around a custom callback, so other threads may log and change
 * the shared state during it.
 */
#include "lib/misc/Log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "lib/string/str.h"
#include "lib/user/UserLock.h"

namespace {

enum : uint32_t {
    KIND_A = 0x12345,
    KIND_B = 0x23456,
    KIND_C = 0x34567,
    KIND_CUSTOM = 0x45678,
    KIND_E = 0x56789,
};

constexpr int kMaxOutputs = 10;
constexpr size_t kSmallSize = 319;
constexpr size_t kSpareSize = 32768;  // 32767 bytes of text and a NUL
constexpr size_t kRingSize = 65536;

// Copied into the ring byte by byte, so it has to stay trivially copyable.
struct MsgHeader {
    int32_t level;
    int32_t threshold;
};

}  // namespace

// A destination with its operations as function pointers. It takes messages up to its level, and
// none if the level is negative. The text given to write is bounded by length and need not end in
// a NUL there.
struct LogOutput {
    uint32_t kind;
    bool perLine;
    std::string name;
    int level;
    int stderrLevel;
    void (*write)(LogOutput* output, const MsgHeader& header, size_t length, char* text);
    bool (*open)(LogOutput* output);
    void (*destroy)(LogOutput* output);
    LogCustomMsgFunc callback;
};

namespace {

// The early-message ring: records of a 16-bit length, the header and the
// text, oldest first, wrapping around the end of the buffer.
class MessageRing {
public:
    // Makes room by dropping the oldest records, so the newest messages survive. A record needs 10
    // bytes besides its text.
    void Push(const MsgHeader& header, const char* text, size_t length) {
        size_t need = sizeof(uint16_t) + sizeof header + length;
        if (need > kRingSize) return;
        while (_used > 0 && kRingSize - _used < need) DropOldest();
        // Fits: the check above leaves at most 65526 bytes of text.
        uint16_t len = static_cast<uint16_t>(length);
        Put(&len, sizeof len);
        Put(&header, sizeof header);
        Put(text, length);
        ++_records;
    }

    // Pops the oldest record into text, which holds any record's text.
    bool Pop(MsgHeader& header, char* text, size_t& length) {
        if (_records == 0) return false;
        uint16_t len;
        Get(&len, sizeof len);
        Get(&header, sizeof header);
        Get(text, len);
        length = len;
        --_records;
        return true;
    }

    bool Empty() const { return _records == 0; }

private:
    void DropOldest() {
        uint16_t len;
        MsgHeader header;
        Get(&len, sizeof len);
        Get(&header, sizeof header);
        // The two reads have moved the head past length and header; the text is skipped without
        // being copied.
        _head = (_head + len) % kRingSize;
        _used -= len;
        --_records;
    }
    // Appends without checking for space, which Push has made beforehand. With the tail at 65530,
    // ten bytes are split into six at the end and four at the start of the buffer.
    void Put(const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        size_t tail = (_head + _used) % kRingSize;
        size_t first = n < kRingSize - tail ? n : kRingSize - tail;
        std::memcpy(_buffer + tail, p, first);
        std::memcpy(_buffer, p + first, n - first);
        _used += n;
    }
    // Copies out and consumes n bytes. Reads must follow the order of the writes: length, header,
    // text.
    void Get(void* data, size_t n) {
        char* p = static_cast<char*>(data);
        size_t first = n < kRingSize - _head ? n : kRingSize - _head;
        std::memcpy(p, _buffer + _head, first);
        std::memcpy(p + first, _buffer, n - first);
        _head = (_head + n) % kRingSize;
        _used -= n;
    }

    char _buffer[kRingSize];
    size_t _head = 0;
    size_t _used = 0;
    size_t _records = 0;
};

struct LogState {
    std::atomic<MXUserRecLock*> lock{nullptr};
    std::atomic<int> creatingLock{0};
    // How often the current holder has taken the lock; read and changed just while holding it.
    int depth = 0;
    // Read unlocked by the filter of every message.
    std::atomic<int> outputThreshold{LOG_LEVEL_INFO};
    std::atomic<int> stderrThreshold{-1};
    LogOutput* outputs[kMaxOutputs] = {};
    int numOutputs = 0;
    std::atomic<char*> spare{nullptr};
    MessageRing ring;
    std::string productInfo[4];
    bool productInfoSet[4] = {};
};

LogState& State() {
    // Never destroyed: the support library logs until the very end.
    static LogState* state = [] {
        auto* s = new LogState();
        s->spare = static_cast<char*>(std::malloc(kSpareSize + 1));
        return s;
    }();
    return *state;
}

// Creates the lock on first use. Threads may race here: the exchange lets one lock win, and a
// loser destroys its own and uses the winner's.
MXUserRecLock* GetLock(LogState& s) {
    MXUserRecLock* lock = s.lock.load();
    if (lock) return lock;
    // Creating a lock may itself log, which would lead back here without end. While the count is
    // above zero, LogLevelV drops messages.
    s.creatingLock.fetch_add(1);
    MXUserRecLock* made = MXUser_CreateRecLock("logLock", 0xff000002);
    MXUserRecLock* expected = nullptr;
    if (s.lock.compare_exchange_strong(expected, made)) {
        lock = made;
    } else {
        MXUser_DestroyRecLock(made);
        lock = expected;
    }
    s.creatingLock.fetch_sub(1);
    ::tzset();
    return lock;
}

void Lock(LogState& s) {
    MXUser_AcquireRecLock(GetLock(s));
    ++s.depth;
}

void Unlock(LogState& s) {
    --s.depth;
    MXUser_ReleaseRecLock(s.lock.load());
}

// Expects the lock to be held. An output receives the message if its level is at least the
// message's, whole or, with perLine, line by line: "a\nb\n" arrives as "a\n" and "b\n".
void WriteToOutputs(LogState& s, const MsgHeader& header, char* text, size_t length) {
    // Snapshot: outputs are only appended, and an output's callback runs with
    // the lock released.
    int count = s.numOutputs;
    for (int i = 0; i < count; ++i) {
        LogOutput* out = s.outputs[i];
        if (out->level < 0 || out->level < header.level) continue;
        if (!out->perLine) {
            out->write(out, header, length, text);
            continue;
        }
        size_t start = 0;
        while (start < length) {
            const char* nl = static_cast<const char*>(std::memchr(text + start, '\n', length - start));
            // The newline belongs to the line it ends; a last piece without one runs to the end of
            // the text.
            size_t end = nl ? static_cast<size_t>(nl - text) + 1 : length;
            out->write(out, header, end - start, text + start);
            start = end;
        }
    }
}

// Replays into a buffer of this call's own: the lock is released while a
// custom output's callback runs, so another thread may replay meanwhile.
void ReplayRing(LogState& s) {
    if (s.ring.Empty()) return;
    std::string text(kSpareSize + 1, '\0');
    MsgHeader header;
    size_t length;
    // Each record has left the ring before a callback runs with the lock released, so a concurrent
    // replay goes on with the next record and does not repeat this one.
    while (s.ring.Pop(header, text.data(), length)) {
        WriteToOutputs(s, header, text.data(), length);
    }
}

// Calls the callback without the lock, so that it can log or wait for a thread that logs.
void CustomWrite(LogOutput* output, const MsgHeader& header, size_t length, char* text) {
    LogState& s = State();
    // For a line in the middle of a text, this is the first character of the next line. It makes
    // way for a NUL and is put back after the callback.
    char saved = text[length];
    text[length] = '\0';
    // Another thread may take the lock meanwhile and count from zero, so the depth is set aside
    // and restored once the lock is held again.
    int depth = s.depth;
    s.depth = 0;
    MXUser_ReleaseRecLock(s.lock.load());
    output->callback(header.level, text);
    MXUser_AcquireRecLock(s.lock.load());
    s.depth = depth;
    text[length] = saved;
}

bool CustomOpen(LogOutput*) { return true; }
void CustomDestroy(LogOutput* output) { delete output; }

bool IsKnownKind(uint32_t kind) {
    return kind == KIND_A || kind == KIND_B || kind == KIND_C || kind == KIND_CUSTOM ||
           kind == KIND_E;
}

// Custom outputs may stand side by side but not with the other kinds. KIND_A and KIND_C tolerate
// each other and KIND_B, of which there can be one; a new KIND_E conflicts with whatever is
// registered.
bool KindsConflict(uint32_t newKind, uint32_t registered) {
    switch (newKind) {
        case KIND_A:
        case KIND_C: return registered == KIND_CUSTOM || registered == KIND_E;
        case KIND_B:
            return registered == KIND_B || registered == KIND_CUSTOM || registered == KIND_E;
        case KIND_CUSTOM:
            return registered == KIND_A || registered == KIND_B || registered == KIND_C ||
                   registered == KIND_E;
        default: return true;
    }
}

// Ends a text that did not fit its buffer of the given size on a character
// boundary before the last byte, with a newline and a NUL.
void CutText(char* buffer, size_t size) {
    size_t length = std::strlen(buffer);
    // The first step drops a character that was cut in half, the second gives up one more to make
    // room for the newline. With size 319 and plain ASCII, the newline lands at index 317 and the
    // NUL at 318.
    size_t cut = Str_Utf8Boundary(buffer, length < size - 1 ? length : size - 1);
    cut = Str_Utf8Boundary(buffer, cut > 0 ? cut - 1 : 0);
    buffer[cut] = '\n';
    buffer[cut + 1] = '\0';
}

void LogLevelV(int level, const char* format, va_list args) {
    // Logging must not disturb the errno that a caller is about to examine, so each return path
    // restores it.
    int savedErrno = errno;
    LogState& s = State();
    if (s.creatingLock.load() > 0) {
        errno = savedErrno;
        return;
    }
    // Level 0 passes to the outputs whatever the threshold, and does not go to stderr.
    bool toOutputs = level == 0 || level <= s.outputThreshold;
    bool toStderr = level != 0 && level <= s.stderrThreshold;
    if (!toOutputs && !toStderr) {
        errno = savedErrno;
        return;
    }

    // One byte beyond each formatting size keeps room for an added newline.
    char small[kSmallSize + 1];
    char* text = small;
    char* spare = nullptr;
    va_list copy;
    va_copy(copy, args);
    int n = Str_Vsnprintf(small, kSmallSize, format, copy);
    va_end(copy);
    // A negative result means the text did not fit. The spare buffer is borrowed by swapping in
    // null; a thread that finds it taken cuts its text to the small buffer and does not wait.
    if (n < 0) {
        spare = s.spare.exchange(nullptr);
        if (spare) {
            va_copy(copy, args);
            n = Str_Vsnprintf(spare, kSpareSize, format, copy);
            va_end(copy);
            text = spare;
            if (n < 0) CutText(spare, kSpareSize);
        } else {
            CutText(small, kSmallSize);
        }
    }
    size_t length = std::strlen(text);
    if (length == 0 || text[length - 1] != '\n') {
        text[length++] = '\n';
        text[length] = '\0';
    }

    Lock(s);
    if (toStderr) {
        ssize_t ignored = ::write(STDERR_FILENO, text, length);
        (void)ignored;
    }
    if (toOutputs) {
        MsgHeader header{level, level == 0 ? 0 : s.outputThreshold.load()};
        // A depth above 1 means this thread logged from within the log's own locked code. Writing
        // now would re-enter the outputs, so the message waits in the ring for a later replay.
        if (s.depth > 1 || s.numOutputs == 0) {
            s.ring.Push(header, text, length);
        } else {
            // Older messages go out first, which keeps the order.
            ReplayRing(s);
            WriteToOutputs(s, header, text, length);
        }
    }
    Unlock(s);
    // Given back after the last use of text, which may point into it.
    if (spare) s.spare.store(spare);
    errno = savedErrno;
}

}  // namespace

void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogLevelV(LOG_LEVEL_INFO, format, args);
    va_end(args);
}

void Warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogLevelV(LOG_LEVEL_WARNING, format, args);
    va_end(args);
}

// Accepts levels from -1, which receives nothing, to 24. The output belongs to the caller until it
// is registered.
LogOutput* Log_NewCustomOutput(const char* name, LogCustomMsgFunc callback, int level) {
    if (!name || !*name || !callback || level < -1 || level > 24) return nullptr;
    auto* out = new (std::nothrow) LogOutput();
    if (!out) return nullptr;
    out->kind = KIND_CUSTOM;
    out->perLine = true;
    out->name = name;
    out->level = level;
    out->stderrLevel = -1;
    out->write = &CustomWrite;
    out->open = &CustomOpen;
    out->destroy = &CustomDestroy;
    out->callback = callback;
    return out;
}

// The name is fixed, so a second call while the first output is registered finds a duplicate,
// frees its own output and returns null.
LogOutput* Log_InitWithCustom(LogCustomMsgFunc callback, int level) {
    LogOutput* out = Log_NewCustomOutput("custom", callback, level);
    if (!out) return nullptr;
    if (!Log_RegisterOutput(out)) {
        Log_DestroyOutput(out);
        return nullptr;
    }
    return out;
}

bool Log_RegisterOutput(LogOutput* output) {
    if (!output || !output->open(output)) return false;
    LogState& s = State();
    Lock(s);
    bool ok = s.numOutputs < kMaxOutputs;
    // The first output meets no comparison here. Later ones must differ from each registered
    // output in kind or name and must not conflict in kind.
    for (int i = 0; ok && i < s.numOutputs; ++i) {
        LogOutput* reg = s.outputs[i];
        if ((reg->kind == output->kind && reg->name == output->name) || !IsKnownKind(reg->kind) ||
            KindsConflict(output->kind, reg->kind)) {
            ok = false;
        }
    }
    if (ok) {
        s.outputs[s.numOutputs++] = output;
        // The common filter must let through what the most talkative output wants: levels 3 and 10
        // give 10, and WriteToOutputs then filters for each output.
        int threshold = -1;
        for (int i = 0; i < s.numOutputs; ++i) {
            if (s.outputs[i]->level > threshold) threshold = s.outputs[i]->level;
        }
        s.outputThreshold = threshold;
        // The first registered output alone decides what goes to stderr.
        s.stderrThreshold = s.outputs[0]->stderrLevel;
        if (s.numOutputs == 1) ReplayRing(s);
    }
    Unlock(s);
    return ok;
}

// Refuses a registered output, since the table would keep a dangling pointer to it. Null counts as
// done.
bool Log_DestroyOutput(LogOutput* output) {
    if (!output) return true;
    LogState& s = State();
    Lock(s);
    bool registered = false;
    for (int i = 0; i < s.numOutputs; ++i) registered |= s.outputs[i] == output;
    Unlock(s);
    if (registered) return false;
    output->destroy(output);
    return true;
}

void Log_SetProductInfo(const char* name, const char* version, const char* buildString,
                        const char* compilationOption) {
    LogState& s = State();
    const char* values[4] = {name, version, buildString, compilationOption};
    Lock(s);
    for (int i = 0; i < 4; ++i) {
        // The first non-null value for a field stays; later calls can fill just the fields still
        // unset.
        if (values[i] && !s.productInfoSet[i]) {
            s.productInfo[i] = values[i];
            s.productInfoSet[i] = true;
        }
    }
    Unlock(s);
}
