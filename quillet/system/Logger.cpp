/*
 * Turns log calls into records of the calling thread and keeps the registry of child loggers with
 * its level rules. A call first asks Admitted; then LogRecordBegin opens the buffer on top of the
 * thread's stack, Logger::Write fills it with escaped text, and LogRecordEnd adds the line feed
 * and ends it. These steps meet through that per-thread stack, so they must run in this order on
 * one thread. Child loggers enter themselves in the LoggerRegistry, which applies the recorded
 * rules to them under its lock. Support library messages pick a logger by their prefix and then
 * take the same path.
 */
#include "quillet/system/Logger.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <unordered_map>

#include "lib/misc/productState.h"
#include "quillet/system/Exception.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/LogThreadState.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/Panic.h"
#include "quillet/system/ScopeGuard.h"
#include "quillet/system/SettingSource.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::Service {

namespace {

constexpr size_t kMaxTextLength = 4194304;
constexpr int32_t kEarlyRingSize = 65536;

// The index is the Level value, so the order must match the enum: kLevelNames[3] is "error" and
// Level::Error is 3.
const std::string kLevelNames[8] = {"none", "quiet",   "panic",   "error",
                                    "warning", "info", "verbose", "trivia"};
const std::string kNoName;

// The thread's log state lives until thread exit; a record logged after that
// (from another thread-local's destructor) gets a state of its own that is
// kept for the rest of the process.
// The flag is a trivial thread-local of its own: stores to the slot's members
// inside its destructor are dead stores the compiler may drop.
thread_local bool t_stateDestroyed = false;
struct StateSlot {
    ThreadLogState* state = nullptr;
    ~StateSlot() {
        delete state;
        t_stateDestroyed = true;
    }
};
thread_local StateSlot t_state;

// Whether a record at level can reach a line: a call at a level its logger
// filters out may still be admitted by a writer, and is then written.
bool Admitted(Logger* logger, int32_t level) {
    return logger->IsEnabled(level) || logger->GetOutput()->IsEnabled(level);
}

// Control bytes other than NUL, tab and carriage return, and DEL; constant
// so that it holds for records logged during static initialisation.
constexpr std::array<bool, 256> MakeEscapeTable() {
    std::array<bool, 256> escape{};
    // Line feed is marked too, because Logger::Write has to stop at it, although it then starts a
    // continuation line instead of writing an escape. Bytes from 0x80 up stay unmarked, so UTF-8
    // text passes unchanged.
    for (int c = 0x01; c <= 0x1F; ++c) escape[c] = c != 0x09 && c != 0x0D;
    escape[0x7F] = true;
    return escape;
}
constexpr std::array<bool, 256> kEscape = MakeEscapeTable();

// Whether none of the eight bytes is below 0x20 or DEL, so that none needs
// escaping (NUL, tab and carriage return send the word to the byte test).
bool PlainWord(const char* p) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    // Subtracting 0x20 sets the high bit of a byte below 0x20: 0x0A gives 0xEA, while 'A' (0x41)
    // gives 0x21. Masking with ~x drops bytes that had the high bit from the start. A borrow can
    // wrongly mark the byte above a control byte, which does no harm since the word has failed
    // already.
    uint64_t control = (x - kOnes * 0x20) & ~x & kHigh;
    // A DEL byte becomes zero here, and the next line finds zero bytes by the same
    // subtract-and-mask method.
    uint64_t del = x ^ (kOnes * 0x7F);
    return ((control | ((del - kOnes) & ~del & kHigh))) == 0;
}

// The stack starts with one closed buffer and LogRecordEnd never pops the last one, so
// buffers.back() is valid wherever a state is used.
ThreadLogState* NewState() {
    auto* state = new ThreadLogState();
    state->buffers.reserve(3);
    state->buffers.push_back(Ref<TlsBufferedLogWriter>(new TlsBufferedLogWriter()));
    return state;
}

// The return value tells whether the text was logged; with the default logger below error nothing
// is written and the result is false.
bool ExceptionSink(const std::string& text) {
    Logger* logger = GetDefaultLogger();
    if (!logger->IsEnabled(Level::Error)) return false;
    Log(logger, Level::Error, text);
    return true;
}

// Runs once, as the initialiser of the static in GetDefaultLogger. The logger has no parent and so
// is not in the registry: level rules do not reach it, but its level is what new children start
// from.
Logger* MakeDefaultLogger() {
    LoggerRegistry::GetInstance();
    Ref<RingStringWriter> ring;
    CreateRingStringWriter(kEarlyRingSize, ring);
    Ref<LogWriter> early;
    CreateLogWriter(early, ring.GetPtr(), Level::Trivia);
    Ref<LogOutput> output;
    CreateLogOutput(output);
    output->AddWriter("EarlyInit", early.GetPtr());
    auto* logger = new Logger(output.GetPtr(), "Default", Level::Info);
    logger->IncRef();  // held for the life of the process
    // Installed last because the sink calls GetDefaultLogger, which must not be entered again on
    // this thread while its static is still being initialised.
    SetExceptionLogSink(&ExceptionSink);
    return logger;
}

}  // namespace

// The flag has to be tested before t_state is touched, since the slot may already have been
// destroyed at thread exit.
ThreadLogState& GetThreadLogState() {
    if (t_stateDestroyed) {
        // A plain pointer has no destructor to run, so it stays usable in whatever thread-local
        // destructors are still to come.
        static thread_local ThreadLogState* late = nullptr;
        if (!late) late = NewState();
        return *late;
    }
    StateSlot& slot = t_state;
    if (!slot.state) slot.state = NewState();
    return *slot.state;
}

// ---- levels ----

const std::string& GetLevelName(int32_t level) {
    return level >= 0 && level < 8 ? kLevelNames[level] : kNoName;
}

// On failure level is left unassigned, so callers may read it only after a true result.
bool ParseLevelName(const std::string& name, int32_t& level) {
    for (int32_t i = Level::Trivia; i >= Level::None; --i) {
        if (name == kLevelNames[i]) {
            level = i;
            return true;
        }
    }
    return false;
}

int32_t ParseLogLevel(const std::string& text, int32_t defaultLevel, const char* source) {
    int32_t level;
    if (ParseLevelName(text, level)) return level;
    Logger* logger = GetDefaultLogger();
    // Empty text counts as not set and yields the default without a report, as does a null source.
    if (!text.empty() && source && logger->IsEnabled(Level::Error)) {
        Log(logger, Level::Error, "Invalid log level '%1' in '%2', defaulting to '%3'", text,
            source, GetLevelName(defaultLevel));
    }
    return defaultLevel;
}

// ---- loggers ----

Logger::Logger(Logger* parent, const std::string& name)
    : _level(parent->GetLevel()), _name(name), _output(parent->GetOutput()), _parent(parent) {
    // Comes after the parent's level has been copied, so a matching rule overrides the inherited
    // level.
    LoggerRegistry::GetInstance().Add(this);
}

Logger::Logger(LogOutput* output, const std::string& name, int32_t level)
    : _level(level), _name(name), _output(output) {}

Logger::~Logger() {
    try {
        // Closing may throw, and an exception must not leave a destructor.
        Close();
    } catch (...) {
    }
    // Mirrors the constructors: a logger without a parent was never added. Remove runs before the
    // members are destroyed, so the registry holds no pointer to a logger whose name is gone.
    if (_parent) LoggerRegistry::GetInstance().Remove(this);
}

void Logger::Close() {
    // Children share the output, so closing it from one of them would cut off the whole tree.
    if (!_parent && _output) _output->Close();
}

bool Logger::SetLevel(const std::string& levelName) {
    int32_t level;
    if (!ParseLevelName(levelName, level)) return false;
    SetLevel(level);
    return true;
}

// The qualification is needed because the member of the same name hides the free function.
const std::string& Logger::GetLevelName() const { return Service::GetLevelName(GetLevel()); }

// Copies runs of plain bytes in one piece and breaks them only at bytes marked in kEscape. The
// text "ab", line feed, "c", 0x01 goes out as "ab", then a line feed with "--> ", then "c", then
// the four characters \x01. The target is the thread's top buffer whichever logger is called; with
// no open record the text is dropped.
void Logger::Write(const char* data, int32_t length) {
    if (!data || length <= 0) return;
    TlsBufferedLogWriter* top = GetThreadLogState().buffers.back().GetPtr();
    if (!top->IsOpen()) return;
    const char* run = data;
    const char* end = data + length;
    for (const char* p = data; p < end; ++p) {
        while (end - p >= 8 && PlainWord(p)) p += 8;
        // The word loop can end exactly at the end of the data, where p must not be read.
        if (p == end) break;
        unsigned char c = static_cast<unsigned char>(*p);
        if (!kEscape[c]) continue;
        if (p > run) top->Write(run, static_cast<int32_t>(p - run));
        if (c == 0x0A) {
            top->Write("\n--> ", 5);
        } else {
            static const char hex[] = "0123456789abcdef";
            char text[4] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
            top->Write(text, 4);
        }
        run = p + 1;
    }
    if (end > run) top->Write(run, static_cast<int32_t>(end - run));
}

Logger* GetDefaultLogger() {
    static Logger* logger = MakeDefaultLogger();
    return logger;
}

void CreateLogger(Ref<Logger>& out, Logger* parent, const std::string& name) {
    out = new Logger(parent, name);
}

void CreateLogger(Ref<Logger>& out, const std::string& name) {
    CreateLogger(out, GetDefaultLogger(), name);
}

void MakeModuleLogger(Logger*& slot, const char* name) {
    auto* logger = new Logger(GetDefaultLogger(), name);
    logger->IncRef();
    slot = logger;
}

// The level is set after the constructor has applied the registry's rules, so it wins over a rule
// recorded earlier for this name.
void MakeModuleLogger(Logger*& slot, const char* name, int32_t level) {
    MakeModuleLogger(slot, name);
    slot->SetLevel(level);
}

void CreateRootLogger(Ref<Logger>& out, const std::map<std::string, Ref<LogWriter>>& writers,
                      const std::string& name) {
    Ref<LogOutput> output;
    CreateLogOutput(output);
    for (const auto& [writerName, writer] : writers) output->AddWriter(writerName, writer.GetPtr());
    out = new Logger(output.GetPtr(), name, Level::Verbose);
}

void CreateRootLoggerWithWriter(Ref<Logger>& out, Writer* writer, const std::string& writerName,
                                const std::string& loggerName) {
    Ref<LogWriter> logWriter;
    CreateLogWriter(logWriter, writer, Level::Trivia);
    std::map<std::string, Ref<LogWriter>> writers{{writerName, logWriter}};
    CreateRootLogger(out, writers, loggerName);
}

// ---- registry ----

struct LoggerRegistry::State {
    Ref<System::LockableObject> lock;
    // A multimap because several loggers may bear the same name. The pointers are not counted; a
    // logger takes itself out in its destructor.
    std::unordered_multimap<std::string, Logger*> loggers;
    std::vector<LevelRule> rules;
};

LoggerRegistry::LoggerRegistry() : _state(new State()) {
    System::GetSystemFactory()->CreateMutex(_state->lock);
}

LoggerRegistry& LoggerRegistry::GetInstance() {
    static LoggerRegistry* registry = new LoggerRegistry();
    return *registry;
}

// Rules apply in the order recorded. Prefix matches overwrite one another, and an exact match ends
// the search: with prefix "Net" at verbose followed by exact "Net.Http" at error, a new "Net.Http"
// ends at error.
void LoggerRegistry::Add(Logger* logger) {
    System::Locker guard(*_state->lock);
    _state->loggers.emplace(logger->GetName(), logger);
    const std::string& name = logger->GetName();
    for (const LevelRule& rule : _state->rules) {
        if (rule.prefix) {
            if (name.compare(0, rule.pattern.size(), rule.pattern) == 0) logger->SetLevel(rule.level);
        } else if (name == rule.pattern) {
            logger->SetLevel(rule.level);
            break;
        }
    }
}

void LoggerRegistry::Remove(Logger* logger) {
    System::Locker guard(*_state->lock);
    auto range = _state->loggers.equal_range(logger->GetName());
    for (auto it = range.first; it != range.second; ++it) {
        // The name alone may find several loggers, so the entry is chosen by address.
        if (it->second == logger) {
            _state->loggers.erase(it);
            return;
        }
    }
}

bool LoggerRegistry::SetLoggerLevel(const std::string& name, const std::string& levelName,
                                    bool prefix) {
    int32_t level;
    if (!ParseLevelName(levelName, level)) return false;
    // Held across both the rule change and the walk over the loggers, so a logger made meanwhile
    // either is in the map or finds the new rule in Add. One being destroyed waits in Remove,
    // which keeps its pointer valid during the walk.
    System::Locker guard(*_state->lock);
    auto& rules = _state->rules;
    bool updated = false;
    if (prefix) {
        // A new prefix rule makes prefix rules of the same or a longer pattern pointless: "Net"
        // removes "Net" and "Net.Http" but keeps "N". Exact rules stay.
        rules.erase(std::remove_if(rules.begin(), rules.end(),
                                   [&](const LevelRule& r) {
                                       return r.prefix &&
                                              r.pattern.compare(0, name.size(), name) == 0;
                                   }),
                    rules.end());
    } else {
        for (LevelRule& r : rules) {
            if (!r.prefix && r.pattern == name) {
                // Changed in place, so an exact name has one rule at most and keeps its position
                // in the order that Add follows.
                r.level = level;
                updated = true;
                break;
            }
        }
    }
    if (!updated) rules.push_back(LevelRule{name, prefix, level});
    for (auto& [loggerName, logger] : _state->loggers) {
        if (prefix) {
            if (loggerName.compare(0, name.size(), name) == 0 &&
                logger->GetLevel() != Level::Quiet) {
                logger->SetLevel(level);
            }
        } else if (loggerName == name) {
            logger->SetLevel(level);
        }
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> LoggerRegistry::GetLoggerLevels(
    const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> result;
    {
        System::Locker guard(*_state->lock);
        for (auto& [name, logger] : _state->loggers) {
            if (name.compare(0, prefix.size(), prefix) == 0) {
                result.emplace_back(name, logger->GetLevelName());
            }
        }
    }
    // The map has no useful order, so the copy is sorted, after the lock has been released.
    std::stable_sort(result.begin(), result.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return result;
}

// Elements without a name or level are skipped, and one with an unknown level name has no effect.
// A missing "/prefix" means an exact rule. Elements apply in the order GetChildren returns them.
void LoggerRegistry::ReadLogLevels(const SettingSource& settings) {
    for (const std::string& element : settings.GetChildren("level")) {
        std::string name, levelName;
        if (!settings.GetString(element + "/logName", name)) continue;
        if (!settings.GetString(element + "/logLevel", levelName)) continue;
        bool prefix = false;
        settings.GetBool(element + "/prefix", prefix);
        SetLoggerLevel(name, levelName, prefix);
    }
}

// ---- records ----

void Log(Logger* logger, int32_t level, const char* text) noexcept {
    if (!text) text = "";
    try {
        if (!Admitted(logger, level)) return;
        LogRecordBegin(logger, level);
        // Ends the record even if writing the text throws; otherwise the buffer would stay open
        // and the thread's next record would be taken for a nested one.
        ScopeGuard end([] { LogRecordEnd(); });
        logger->Write(text, static_cast<int32_t>(strnlen(text, kMaxTextLength)));
    } catch (...) {
    }
}

void Log(Logger* logger, int32_t level, const std::string& text) noexcept {
    Log(logger, level, text.c_str());
}

void LogV(Logger* logger, int32_t level, std::string_view format, const FormatArg* args,
          size_t count) noexcept {
    try {
        if (!Admitted(logger, level)) return;
        LogRecordBegin(logger, level);
        ScopeGuard end([] { LogRecordEnd(); });
        PrintV(*logger, format, args, count);
    } catch (...) {
    }
}

// Uses the top buffer if it is closed; an open one means that formatting an argument has logged in
// turn, and the new record gets a buffer of its own on top. Each call must be paired with
// LogRecordEnd on the same thread.
void LogRecordBegin(Logger* logger, int32_t level) noexcept {
    try {
        ThreadLogState& state = GetThreadLogState();
        TlsBufferedLogWriter* top = state.buffers.back().GetPtr();
        if (!top->IsOpen()) {
            top->Begin(logger->GetOutput(), level, logger->GetName());
            return;
        }
        // Logged from inside the formatting of another record.
        if (state.buffers.size() > 2) System::Abort();
        Ref<TlsBufferedLogWriter> nested(new TlsBufferedLogWriter());
        // Pushed before Begin, so that if Begin throws LogRecordEnd still finds this buffer on top
        // and pops it instead of ending the outer record.
        state.buffers.push_back(nested);
        nested->Begin(logger->GetOutput(), level, logger->GetName());
        // The size already counts the new buffer, so the first nested record is marked as level 2.
        std::string mark = "(Log recursion level " + std::to_string(state.buffers.size()) + ") ";
        nested->Write(mark.data(), static_cast<int32_t>(mark.size()));
    } catch (...) {
    }
}

void LogRecordEnd() noexcept {
    try {
        ThreadLogState& state = GetThreadLogState();
        TlsBufferedLogWriter* top = state.buffers.back().GetPtr();
        if (top->IsOpen()) {
            try {
                // Has its own handler so that a failed line feed does not keep End from running.
                top->Write("\n", 1);
            } catch (...) {
            }
            top->End();
        }
        // Removes a nested buffer and uncovers the outer record, which continues where it was; the
        // bottom buffer is kept for reuse.
        if (state.buffers.size() >= 2) state.buffers.pop_back();
    } catch (...) {
    }
}

// ---- thread log context ----

std::string SetThreadLogContext(const std::string& key, const std::string& value) {
    // The temporary selects the overload that takes the value over; passing value itself would
    // call this function again.
    return SetThreadLogContext(key, std::string(value));
}

// One string serves as input and result: the new value is swapped into the entry and the old one
// comes out. Replacing "a" by "b" returns "a"; setting a key that was absent returns an empty
// string. A replaced entry keeps the spelling of its key.
std::string SetThreadLogContext(const std::string& key, std::string&& value) {
    ThreadLogState& state = GetThreadLogState();
    auto& context = state.context;
    std::string result = std::move(value);
    auto it = context.find(key);
    if (!result.empty()) {
        if (it == context.end()) {
            auto& spare = state.spareContextEntry;
            if (spare) {
                // The key must be set while the node is outside the map, since insertion places it
                // by that key.
                spare.key() = key;
                it = context.insert(std::move(spare)).position;
            } else {
                it = context.emplace(key, std::string()).first;
            }
        }
        it->second.swap(result);
    } else if (it != context.end()) {
        result = std::move(it->second);
        // A moved-from string has no guaranteed content. The spare's value must be empty because
        // the swap returns it as the previous value when the node is used again.
        it->second.clear();
        state.spareContextEntry = context.extract(it);
    }
    return result;
}

std::string GetThreadLogContext(const std::string& key) {
    auto& context = GetThreadLogState().context;
    auto it = context.find(key);
    return it == context.end() ? std::string() : it->second;
}

std::pair<std::string, std::string> GetThreadLogContextEntry(const std::string& key) {
    std::string value = GetThreadLogContext(key);
    // The shortened value has 236 + 3 + 16 = 255 bytes, whatever the original length.
    if (value.size() >= 256) value = value.substr(0, 236) + "..." + value.substr(value.size() - 16);
    return {key, value};
}

// The previous value is taken at the moment the new one is set. Scopes on the same key must
// therefore end in reverse order, on the thread that made them.
LogContextScope::LogContextScope(const std::string& key, const std::string& value)
    : _active(true), _key(key), _previous(SetThreadLogContext(key, value)) {}

LogContextScope::~LogContextScope() {
    if (!_active) return;
    try {
        // An empty previous value removes the key, which restores the state in which it was not
        // set.
        SetThreadLogContext(_key, _previous);
    } catch (...) {
    }
}

// ---- support-library messages ----

namespace {

struct SupportLogRoute {
    int32_t prefixLength;
    const char* prefix;
    const char* loggerName;
    std::atomic<Logger*> logger{nullptr};
};

// Searched from the top, first match wins. The last entry compares zero characters and so takes
// whatever is left; a null logger name discards the line. Each length must equal that of its
// prefix text.
SupportLogRoute* SupportRoutes() {
    static SupportLogRoute routes[4] = {
        {8, "CORVANE-", "Corvane"},
        {35, "OvhdMem busMem PGAR is 2 level with", nullptr},
        {35, "OvhdMem busMem PGAR is 1 level with", nullptr},
        {0, "", "Libs"},
    };
    return routes;
}

// Makes the route's logger on first use without a lock. If two threads get here together, one
// exchange succeeds; the other thread receives the winner in expected, gives up its own logger and
// returns the winner.
Logger* RouteLogger(SupportLogRoute& route) {
    Logger* logger = route.logger.load();
    if (logger) return logger;
    auto* made = new Logger(GetDefaultLogger(), route.loggerName);
    made->IncRef();
    Logger* expected = nullptr;
    if (route.logger.compare_exchange_strong(expected, made)) return made;
    made->DecRef();
    return expected;
}

// Products with bit 2 in their code hear the "Corvane" lines that report no
// problem only at trivia.
bool IsCorvaneNews(const std::string& message) {
    if (!ProductState_IsProduct(1u << 2)) return false;
    std::string lower = message;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The spaces are part of the search: " not " finds "is not ready" but passes over "notified".
    for (const char* word : {"fail", "error", "incorrect ", "cannot ", " not "}) {
        if (lower.find(word) != std::string::npos) return false;
    }
    return true;
}

int32_t SupportLevelToLevel(int level) {
    switch (level) {
        case 1: return Level::Panic;
        case 2: return Level::Error;
        case 3: return Level::Warning;
        case 6: return Level::Verbose;
        case 7: return Level::Trivia;
        // Levels 4 and 5, zero and negative values become info; values above 7 become trivia.
        default: return level > 7 ? Level::Trivia : Level::Info;
    }
}

}  // namespace

void LogSupportLibraryMessage(int supportLevel, const char* message) {
    if (!message) return;
    try {
        int32_t level = SupportLevelToLevel(supportLevel);
        SupportLogRoute* routes = SupportRoutes();
        SupportLogRoute* route = nullptr;
        for (int i = 0; i < 4; ++i) {
            if (std::strncmp(message, routes[i].prefix, routes[i].prefixLength) == 0) {
                route = &routes[i];
                break;
            }
        }
        if (!route || !route->loggerName) return;
        Logger* logger = RouteLogger(*route);
        std::string text = message;
        // Must come before the level test below, so that a lowered line is judged at trivia.
        if (route == &routes[0] && IsCorvaneNews(text)) level = Level::Trivia;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // Tests the logger's own level alone, so a line it filters out is not offered to the
        // writers as Admitted would do.
        if (logger->IsEnabled(level)) Log(logger, level, "%1", text);
    } catch (...) {
    }
}

}  // namespace Quillet::Service
