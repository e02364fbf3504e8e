#pragma once
// Private to the logging code: the per-thread record buffers, log context and
// output hold counts.

#include <strings.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "quillet/system/LogOutput.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Quillet::Service {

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

    int32_t _cachedDay = -1;
    int32_t _cachedMonth = -1;
    int32_t _cachedYear = 0;
    char _dateText[12] = {};
    int32_t _cachedZoneOffset = 0;
    std::string _zoneText = "Z";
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
    // A stack; the bottom buffer stays until thread exit.
    std::deque<Ref<TlsBufferedLogWriter>> buffers;
    std::map<std::string, std::string, CaseInsensitiveLess> context;
    std::unordered_map<const LogOutput*, HoldCounts> holds;
};

// The calling thread's state, made on first use.
ThreadLogState& GetThreadLogState();

}  // namespace Quillet::Service
