#pragma once
// Private to the logging code: the per-thread record buffers, log context and
// output hold counts.

#include <strings.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quillet/system/DateTime.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Quillet::Service {

// The time of a line prefix, "CCYY-MM-DDTHH:MM:SS.mmm" and the zone, of which
// all but the milliseconds is made again only when the second or the zone
// changes.
class LogTimeText {
public:
    // The local time of a wall clock reading in microseconds.
    void SetLocal(int64_t micros);
    void Set(const System::DateTime& time);
    const char* GetText() const { return _text; }
    int32_t GetLength() const { return _length; }

private:
    void SetMilliseconds(int32_t milliseconds);

    int64_t _second = INT64_MIN;  // of the last local reading
    System::DateTime _key;        // the last time down to the second, and its zone
    bool _valid = false;
    char _text[32] = {};
    int32_t _length = 0;
};

// One record under assembly. Records of up to 2048 bytes are delivered in
// one piece; a longer one holds its output exclusively from its first early
// delivery to its end, so no other thread's record comes between its pieces.
class TlsBufferedLogWriter final : public Writer, public ObjectImpl {
public:
    static constexpr int32_t BufferSize = 2048;

    TlsBufferedLogWriter();

    void Write(const char* data, int32_t length) override;
    void Close() override {}
    void Flush() override;

    bool IsOpen() const { return static_cast<bool>(_output); }
    void Begin(LogOutput* output, int32_t level, const std::string& loggerName);
    void End();

private:
    void WritePrefix(const std::string& loggerName, int32_t level);
    // What follows the zone up to the logger name, made once per level and
    // again after the line settings change.
    const std::string& PrefixTail(int32_t level);

    LogTimeText _time;
    std::string _tails[8];
    uint32_t _tailsGeneration = 0;  // of the line settings; 0 is none
    Ref<LogOutput> _output;
    bool _exclusiveHeld = false;
    int32_t _recordLevel = 0;
    int64_t _threadId;
    int64_t _used = 0;
    char _buffer[BufferSize] = {};
};

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return ::strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

struct HoldCounts {
    uint32_t shared = 0;
    uint32_t exclusive = 0;
};

struct ThreadLogState {
    // A stack of three at most (a record logged from inside the formatting
    // of another, twice); the bottom buffer stays until thread exit. Room
    // for three is made with the state: a deque took a 512-byte block and
    // its map for every thread.
    std::vector<Ref<TlsBufferedLogWriter>> buffers;
    std::map<std::string, std::string, CaseInsensitiveLess> context;
    // The entry last removed from context, kept for the next key set: a
    // thread sets and clears its work items' keys for every item it runs.
    std::map<std::string, std::string, CaseInsensitiveLess>::node_type spareContextEntry;
    // Few entries, searched in order; an idle one is removed.
    std::vector<std::pair<const LogOutput*, HoldCounts>> holds;
};

// The calling thread's state, made on first use.
ThreadLogState& GetThreadLogState();

}  // namespace Quillet::Service
