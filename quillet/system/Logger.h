#pragma once
// Named loggers and their records. Every logger is a child of one root, the
// default logger, made on first use; until logging is configured its records
// collect in a 64 KiB ring under the writer "EarlyInit". One log call makes
// one record, assembled in a buffer of the calling thread and delivered
// whole; logging never throws into its caller.
//
// Callers test the level before they build any argument:
//     if (logger->IsEnabled(Level::Info)) Log(logger, Level::Info, "x=%1", x);
// or use QUILLET_LOG, which does the same.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/system/Format.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"
#include "quillet/system/Writer.h"

namespace Quillet::Service {

class LogOutput;
class LogWriter;
class SettingSource;

// Levels, from least to most verbose. A call at level L is written when L is
// not greater than the logger's level.
namespace Level {
enum : int32_t { None = 0, Quiet, Panic, Error, Warning, Info, Verbose, Trivia };
}

// "none", "quiet", ... "trivia"; an empty string outside 0..7.
const std::string& GetLevelName(int32_t level);
// Exact, case-sensitive lookup of the eight names.
bool ParseLevelName(const std::string& name, int32_t& level);
// The level named by text, or defaultLevel; an unknown non-empty text with a
// source is reported at error on the default logger.
int32_t ParseLogLevel(const std::string& text, int32_t defaultLevel, const char* source);

class Logger : public Writer, public ObjectImpl {
public:
    // A child shares its parent's output and starts at its parent's level.
    Logger(Logger* parent, const std::string& name);
    // A root logger of its own output.
    Logger(LogOutput* output, const std::string& name, int32_t level);
    ~Logger() override;

    // Message text of the calling thread's open record, with control bytes
    // escaped and line feeds starting continuation lines.
    void Write(const char* data, int32_t length) override;
    // A root logger closes its output; a child does nothing.
    void Close() override;

    int32_t GetLevel() const { return _level.load(std::memory_order_relaxed); }
    bool IsEnabled(int32_t level) const { return level <= GetLevel(); }
    void SetLevel(int32_t level) { _level.store(level, std::memory_order_relaxed); }
    // False, level unchanged, for a name that is none of the eight.
    bool SetLevel(const std::string& levelName);
    const std::string& GetLevelName() const;
    const std::string& GetName() const { return _name; }
    LogOutput* GetOutput() const { return _output.GetPtr(); }
    Logger* GetParent() const { return _parent.GetPtr(); }

private:
    std::atomic<int32_t> _level;
    std::string _name;
    Ref<LogOutput> _output;
    Ref<Logger> _parent;
};

// The root of all module loggers, made on the first call together with the
// registry and the early ring.
Logger* GetDefaultLogger();

void CreateLogger(Ref<Logger>& out, Logger* parent, const std::string& name);
// A child of the default logger.
void CreateLogger(Ref<Logger>& out, const std::string& name);
// A child of the default logger held for the life of the process.
void MakeModuleLogger(Logger*& slot, const char* name);
void MakeModuleLogger(Logger*& slot, const char* name, int32_t level);

// An independent root logger (level verbose) over an output of its own.
void CreateRootLogger(Ref<Logger>& out, const std::map<std::string, Ref<LogWriter>>& writers,
                      const std::string& name);
// The same for one writer, admitting every level.
void CreateRootLoggerWithWriter(Ref<Logger>& out, Writer* writer, const std::string& writerName,
                                const std::string& loggerName);

// A per-logger level rule: names equal to pattern, or beginning with it.
struct LevelRule {
    std::string pattern;
    bool prefix;
    int32_t level;
};

// The process's loggers by name, and the level rules; never destroyed.
class LoggerRegistry {
public:
    static LoggerRegistry& GetInstance();

    // False for an unknown level name; otherwise records the rule and applies
    // it to the loggers that exist (a prefix rule leaves loggers at quiet).
    bool SetLoggerLevel(const std::string& name, const std::string& levelName, bool prefix);
    // (name, level name) of every logger whose name begins with prefix,
    // sorted by name.
    std::vector<std::pair<std::string, std::string>> GetLoggerLevels(const std::string& prefix);
    // Applies the "level" elements: "/logName", "/logLevel", "/prefix".
    void ReadLogLevels(const SettingSource& settings);

    void Add(Logger* logger);
    void Remove(Logger* logger);

private:
    LoggerRegistry();
    struct State;
    State* _state;
};

// Marks a record argument whose value must never reach a log line.
struct Secret {
    template <class T>
    explicit Secret(const T&) noexcept {}
};

inline constexpr const char* SecretMask = "********";

template <class T>
FormatArg ToLogArg(const T& value) {
    return FormatArg(value);
}
inline FormatArg ToLogArg(const Secret&) { return FormatArg(SecretMask); }

// One record whose message is text, up to its first NUL and at most
// 4,194,304 bytes.
void Log(Logger* logger, int32_t level, const char* text) noexcept;
void Log(Logger* logger, int32_t level, const std::string& text) noexcept;
// One record whose message is format with %1..%N substituted.
void LogV(Logger* logger, int32_t level, std::string_view format, const FormatArg* args,
          size_t count) noexcept;

template <class A1, class... Args>
void Log(Logger* logger, int32_t level, std::string_view format, const A1& a1,
         const Args&... args) noexcept {
    static_assert(sizeof...(Args) < 9, "a log message takes at most nine arguments");
    const FormatArg packed[] = {ToLogArg(a1), ToLogArg(args)...};
    LogV(logger, level, format, packed, 1 + sizeof...(Args));
}

// A record written in pieces: between the two calls the logger is the
// writer of its message text.
void LogRecordBegin(Logger* logger, int32_t level) noexcept;
void LogRecordEnd() noexcept;

// The calling thread's log context, written into the prefix of every line it
// logs. Keys compare without regard to ASCII case. Setting an empty value
// removes the key. Returns the previous value.
std::string SetThreadLogContext(const std::string& key, const std::string& value);
// The same, taking the value over instead of copying it.
std::string SetThreadLogContext(const std::string& key, std::string&& value);
std::string GetThreadLogContext(const std::string& key);
// A value of 256 bytes or more comes back as its first 236 bytes, "..." and
// its last 16 bytes.
std::pair<std::string, std::string> GetThreadLogContextEntry(const std::string& key);

class LogContextScope {
public:
    LogContextScope(const std::string& key, const std::string& value);
    LogContextScope(const LogContextScope&) = delete;
    LogContextScope& operator=(const LogContextScope&) = delete;
    ~LogContextScope();

private:
    bool _active;
    std::string _key;
    std::string _previous;
};

// Sink of the support library's log facility: routes each line to the
// logger its prefix selects.
void LogSupportLibraryMessage(int level, const char* message);

}  // namespace Quillet::Service

#define QUILLET_LOG(logger, level, ...)                                   \
    do {                                                                  \
        ::Quillet::Service::Logger* quilletLogger_ = (logger);            \
        if (quilletLogger_->IsEnabled(level))                             \
            ::Quillet::Service::Log(quilletLogger_, (level), __VA_ARGS__); \
    } while (0)
