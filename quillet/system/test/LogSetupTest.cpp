// The log set-up changes the default logger for good (the early ring is
// handed over once, the support library's output registers once), so each
// case runs in a child process and reports what it saw on standard error.

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file/test/TempDir.h"
#include "lib/misc/Log.h"
#include "quillet/system/Exception.h"
#include "quillet/system/File.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/LogSetup.h"
#include "quillet/system/Logger.h"
#include "quillet/system/RolloverLogWriter.h"
#include "quillet/system/SettingSource.h"
#include "quillet/system/SyslogWriter.h"
#include "quillet/system/Writer.h"

using namespace Quillet;
using namespace Quillet::Service;

namespace {

// Answers settings from two in-memory maps. An absent path returns false and leaves the caller's
// value untouched, so defaults survive; text of the wrong type throws, which is how the cases
// below provoke setting problems. GetInt goes through GetInt64, and that and GetBool go through
// GetString, so the lookup itself exists once.
class MapSettings : public SettingSource {
public:
    // The names listed in children are complete path prefixes: a child "alternateLog[a]" has its
    // name stored in values under "alternateLog[a]/name". Without the second argument no list has
    // any elements.
    MapSettings(std::map<std::string, std::string> values,
                std::map<std::string, std::vector<std::string>> children = {})
        : _values(std::move(values)), _children(std::move(children)) {}

    // Assigns only after GetInt64 has succeeded, so neither an absent path nor a throw changes
    // value.
    bool GetInt(const std::string& path, int32_t& value) const override {
        int64_t v;
        if (!GetInt64(path, v)) return false;
        value = static_cast<int32_t>(v);
        return true;
    }
    bool GetInt64(const std::string& path, int64_t& value) const override {
        std::string text;
        if (!GetString(path, text)) return false;
        char* end = nullptr;
        long long v = std::strtoll(text.c_str(), &end, 10);
        // strtoll stops at the first character it can't use, so a non-zero *end means trailing
        // text: "12x" throws, "-5" gives -5. Empty text needs its own test because end then
        // already points at the terminator.
        if (text.empty() || *end) throw NumberFormatException();
        value = v;
        return true;
    }
    bool GetBool(const std::string& path, bool& value) const override {
        std::string text;
        if (!GetString(path, text)) return false;
        // Only the two exact spellings count. A word such as "perhaps" throws, and the cases below
        // look for this exception's text, or for its absence, in the log.
        if (text != "true" && text != "false") throw InvalidArgumentException();
        value = text == "true";
        return true;
    }
    bool GetString(const std::string& path, std::string& value) const override {
        auto it = _values.find(path);
        if (it == _values.end()) return false;
        value = it->second;
        return true;
    }
    std::vector<std::string> GetChildren(const std::string& name) const override {
        auto it = _children.find(name);
        // An unknown list name is the same as an empty list, not an error.
        return it == _children.end() ? std::vector<std::string>() : it->second;
    }

private:
    std::map<std::string, std::string> _values;
    std::map<std::string, std::vector<std::string>> _children;
};

// The rolling file writers the set-up asks for, by file base name.
std::map<std::string, Ref<StringWriter>>& Files() {
    // Allocated once and never deleted, so the map stays valid however the process ends. The cases
    // fill it inside their child processes, so each one starts with an empty map.
    static auto* files = new std::map<std::string, Ref<StringWriter>>();
    return *files;
}
// What was asked for under each base name, kept beside Files() so that a case can check the
// directory, limits and callbacks without a real file.
std::map<std::string, System::RolloverLogWriterSpec>& Specs() {
    static auto* specs = new std::map<std::string, System::RolloverLogWriterSpec>();
    return *specs;
}

// Takes the place of the creator of rolling files. The map and out refer to the same StringWriter,
// so whatever the set-up writes through out can be read back from Files(). A second request for a
// name does not replace the first: emplace keeps the entry that is already there.
void FakeRollover(const System::RolloverLogWriterSpec& spec, Ref<Writer>& out) {
    Ref<StringWriter> writer;
    CreateStringWriter(writer);
    Files().emplace(spec.name, writer);
    Specs().emplace(spec.name, spec);
    out = writer.GetPtr();
}

// One entry for each call of FakeSyslog, in call order. The entries are joined with newlines where
// a case searches them all.
std::vector<std::string>& SyslogSent() {
    static auto* sent = new std::vector<std::string>();
    return *sent;
}
// Set by FakeOpenlog and never cleared, so within a child it tells whether the log was opened at
// any time.
bool g_syslogOpened = false;

// Drops the priority and keeps the text alone; cases that care about levels read them from the
// line's prefix.
void FakeSyslog(int, const char* message) { SyslogSent().push_back(message); }
void FakeOpenlog(const char*, int, int) { g_syslogOpened = true; }

// Mostly made in children that end with _exit: the test process removes it
// at its exit.
std::string TempDir() { return QelTest::MakeTempDir("logsetup"); }

// The callback stands for the product's header. Its length 7 is the six letters of "HEADER" plus
// the newline; syslog receives the same header as the entry "HEADER" without the newline.
LogSetupProduct Product() {
    return {"qel", "1.2.3", "4567", [](Writer& w) { w.Write("HEADER\n", 7); }};
}

// A failed gtest assertion in a child would not reach the parent, so a failure is printed to
// standard error and turned into exit code 1, which IN_CHILD rejects. The text is evaluated only
// on failure and may be a literal or a string. The do/while makes the macro a single statement,
// usable after an if without braces.
#define CHILD_CHECK(cond, text)                                                          \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            std::fprintf(stderr, "check failed at line %d: %s\n---\n%s\n", __LINE__, #cond, \
                         std::string(text).c_str());                                     \
            _exit(1);                                                                    \
        }                                                                                \
    } while (0)

// Ends the child with _exit, which skips static destructors and exit handlers. Exit code 0 is
// reached only if body returns, that is, if no CHILD_CHECK ended the process earlier.
template <class F>
void RunChild(F&& body) {
    body();
    _exit(0);
}
// Variadic because the commas in a test body would otherwise split it into several macro
// arguments. The empty pattern accepts whatever the child prints on standard error; the exit code
// alone decides.
#define IN_CHILD(...) \
    EXPECT_EXIT((RunChild([&] { __VA_ARGS__; })), testing::ExitedWithCode(0), "")

// Compares first occurrences, and both must be present: a missing marker makes the result false
// instead of letting npos take part in the comparison.
bool Before(const std::string& text, const char* a, const char* b) {
    size_t pa = text.find(a), pb = text.find(b);
    return pa != std::string::npos && pb != std::string::npos && pa < pb;
}

// At verbose the dump of early lines is framed by markers and the fast path is off; at info, as
// later cases show, neither holds. The size 10485760 (10 * 1024 * 1024) and the count 10 are
// defaults, since the settings name neither.
TEST(LogSetupTest, HandsTheEarlyLogOverBetweenMarkersAndConfiguresTheLines) {
    // The order matters: the fake creator is in place before SetupLogging asks for a writer, and
    // both early lines are logged before there is a configured output. FakeRollover touches no
    // disk, so the directory found afterwards was made by the set-up. It also never opens a file,
    // which is why onOpen is called by hand to see the header.
    IN_CHILD({
        System::GetSystemFactoryCreators().rolloverLogWriter = &FakeRollover;
        Logger* logger = GetDefaultLogger();
        Log(logger, Level::Info, "early line before configuration");
        Warning("support library before configuration\n");
        std::string dir = TempDir() + "/sub/dir";
        MapSettings settings({{"log/level", "verbose"},
                              {"log/directory", dir},
                              {"log/name", "qel"},
                              {"log/outputToConsole", "false"},
                              {"log/fileMode", "0600"}});
        SetupLogging(settings, Product());
        Log(logger, Level::Verbose, "after configuration");
        Warning("support library after configuration\n");

        CHILD_CHECK(Files().count("qel") == 1, "no file writer");
        const std::string text = Files()["qel"]->GetString();
        CHILD_CHECK(Before(text, "-- BEGIN -- Dumping early logs", "early line before"), text);
        CHILD_CHECK(Before(text, "early line before", "-- FINISH -- Dumping early logs"), text);
        CHILD_CHECK(text.find(" verbose qel[") != std::string::npos, text);
        CHILD_CHECK(text.find("Logging uses fast path: false") != std::string::npos, text);
        CHILD_CHECK(text.find("sub=Libs] support library before configuration\n") !=
                        std::string::npos,
                    text);
        CHILD_CHECK(text.find("sub=Libs] support library after configuration\n") !=
                        std::string::npos,
                    text);
        CHILD_CHECK(text.find("Encountered errors") == std::string::npos, text);
        CHILD_CHECK(GetComponentName() == "qel", GetComponentName());
        CHILD_CHECK(!IsLogFastPath(), "fast path");
        const auto& spec = Specs()["qel"];
        CHILD_CHECK(spec.directory == dir && spec.maxFileSize == 10485760 &&
                        spec.maxFileNum == 10 && spec.fileMode == "0600" && spec.compressOnRoll,
                    "spec");
        CHILD_CHECK(access(dir.c_str(), F_OK) == 0, "directory not made");
        Writer* header = Files()["qel"].GetPtr();
        spec.onOpen(*header);
        CHILD_CHECK(Files()["qel"]->GetString().find("HEADER\n") != std::string::npos, "header");
    });
}

// A bad value does not stop the set-up: it falls back to a default and the problem ends up in the
// main log. The level "loud" becomes info, size 0 becomes 10485760, and the exception that GetBool
// throws for "perhaps" is recorded by type and text, which follow each other with no separator.
TEST(LogSetupTest, SettingProblemsAreCollectedAndReported) {
    // The collected problems form one record with line breaks in it, so its further lines begin
    // with "--> ". The variable text is a snapshot from just after the set-up; the last search
    // reads the writer again because the info line is logged later.
    IN_CHILD({
        System::GetSystemFactoryCreators().rolloverLogWriter = &FakeRollover;
        std::string dir = TempDir();
        MapSettings settings({{"log/level", "loud"},
                              {"log/directory", dir},
                              {"log/name", "qel"},
                              {"log/maxFileSize", "0"},
                              {"log/outputToConsole", "false"},
                              {"log/syslog/writeHeader", "perhaps"},
                              {"log/fileLevel", "warning"}},
                             {{"alternateLog", {"alternateLog[a]", "alternateLog[b]"}}});
        SetupLogging(settings, Product());
        Logger* logger = GetDefaultLogger();
        const std::string text = Files()["qel"]->GetString();
        CHILD_CHECK(logger->GetLevel() == Level::Info, "level");
        CHILD_CHECK(text.find("Unrecognized log/level 'loud' using 'info'") != std::string::npos,
                    text);
        CHILD_CHECK(text.find("Encountered errors while reading log parameters: \n--> Invalid "
                              "value for maxFileSize: 0.\n--> Max log file size set to the "
                              "default value of 10485760") != std::string::npos,
                    text);
        CHILD_CHECK(text.find("--> Exception: Quillet::InvalidArgumentExceptionInvalid argument") !=
                        std::string::npos,
                    text);
        CHILD_CHECK(Specs()["qel"].maxFileSize == 10485760, "size");
        // The file writer is at warning: info lines do not reach it.
        Log(logger, Level::Info, "info line");
        CHILD_CHECK(Files()["qel"]->GetString().find("info line") == std::string::npos, text);
        CHILD_CHECK(IsLogFastPath(), "fast path");
    });
}

// An alternate log's file name is the main name, a dash and its own name, as in "qel-audit".
// Settings it lacks come from elsewhere: "other" takes the main directory, and its size of -5 is
// reported and replaced by 10485760.
TEST(LogSetupTest, AlternateLogsAndDuplicateNames) {
    // Elements [a] and [b] both ask for "audit". A map's count cannot exceed 1, so the refusal of
    // [b] is shown by the AlreadyExists text in the main log, not by the count. The level error on
    // [a] then keeps the warning out of its file while the main file takes both lines.
    IN_CHILD({
        System::GetSystemFactoryCreators().rolloverLogWriter = &FakeRollover;
        std::string dir = TempDir();
        std::string altDir = TempDir();
        MapSettings settings(
            {{"log/level", "info"},
             {"log/directory", dir},
             {"log/name", "qel"},
             {"log/outputToConsole", "false"},
             {"alternateLog[a]/name", "audit"},
             {"alternateLog[a]/directory", altDir},
             {"alternateLog[a]/maxFileNum", "4"},
             {"alternateLog[a]/fileLevel", "error"},
             {"alternateLog[b]/name", "audit"},
             {"alternateLog[c]/maxFileSize", "-5"},
             {"alternateLog[c]/name", "other"}},
            {{"alternateLog", {"alternateLog[a]", "alternateLog[b]", "alternateLog[c]"}}});
        SetupLogging(settings, Product());
        CHILD_CHECK(Files().count("qel-audit") == 1 && Files().count("qel-other") == 1, "files");
        CHILD_CHECK(Specs()["qel-audit"].directory == altDir && Specs()["qel-audit"].maxFileNum == 4,
                    "alternate spec");
        CHILD_CHECK(Specs()["qel-other"].directory == dir &&
                        Specs()["qel-other"].maxFileSize == 10485760,
                    "other spec");
        const std::string text = Files()["qel"]->GetString();
        CHILD_CHECK(text.find("Exception: Quillet::AlreadyExistsExceptionAlready Exists") !=
                        std::string::npos,
                    text);
        CHILD_CHECK(text.find("Invalid value for altMaxFileSize: -5.") != std::string::npos, text);
        Logger* logger = GetDefaultLogger();
        Log(logger, Level::Warning, "warning only in the main file");
        Log(logger, Level::Error, "error in both");
        const std::string audit = Files()["qel-audit"]->GetString();
        CHILD_CHECK(audit.find("warning only") == std::string::npos, audit);
        CHILD_CHECK(audit.find("error in both") != std::string::npos, audit);
    });
}

// A file that can't be opened reads as empty text, so the caller's search fails with a message
// instead of the read failing by itself.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One arrangement of alternate logs, given in the order in which they are configured. The order
// matters: of two logs that clash, the earlier one is kept and the later one refused.
struct AlternateCase {
    // Label for the failure trace.
    const char* what;
    std::vector<std::pair<std::string, std::string>> alternates;  // element, name
    // Text that the main log must contain about the refused alternate.
    const char* refusal;
    std::vector<std::string> files;  // live files, each its link's target
    // Names that must not exist, neither as files nor as links: those the refused log would have
    // brought about, or those left by rolling a kept log's file.
    std::vector<std::string> absent;
};

// Runs in a child with the real file and rolling writer creators, because the links and roll
// indexes under test exist only on disk. It sets the logs up, sends one line at error to all of
// them, then checks the directory.
void RunAlternateCase(const AlternateCase& c) {
    System::RegisterFileCreators();
    System::RegisterRolloverLogWriterCreator();
    std::string dir = TempDir();
    std::map<std::string, std::string> values{{"log/level", "info"},
                                              {"log/directory", dir},
                                              {"log/name", "qel"},
                                              {"log/outputToConsole", "false"}};
    std::vector<std::string> elements;
    for (const auto& [element, name] : c.alternates) {
        // For the element "alternateLog[a]" and the name "audit" this stores
        // "alternateLog[a]/name" = "audit". The elements keep the order of the case.
        values[element + "/name"] = name;
        elements.push_back(element);
    }
    MapSettings settings(values, {{"alternateLog", elements}});
    SetupLogging(settings, Product());
    Log(GetDefaultLogger(), Level::Error, "a line after the set-up");

    namespace fs = std::filesystem;
    // The text before the last dash names the link: for "qel-audit-1.log" the base is "qel-audit",
    // so "qel-audit.log" must point at "qel-audit-1.log". symlink_status does not follow links, so
    // the file itself must be a regular file and not a link put in its place. With the error
    // argument, a missing link gives an empty path, which compares unequal, instead of an
    // exception.
    auto isLiveFile = [&](const std::string& file) {
        std::string base = file.substr(0, file.rfind('-'));
        std::error_code error;
        return fs::is_regular_file(fs::symlink_status(dir + "/" + file)) &&
               fs::read_symlink(dir + "/" + base + ".log", error).filename() == file;
    };
    // An alternate named "1" would have the link "qel-1.log", exactly the main log's first live
    // file. This check catches such a replacement before the contents are read.
    CHILD_CHECK(isLiveFile("qel-1.log"), "the main log's live file was replaced");
    std::string main = ReadFile(dir + "/qel-1.log");
    CHILD_CHECK(main.find(c.refusal) != std::string::npos, main);
    CHILD_CHECK(main.find("a line after the set-up") != std::string::npos, main);
    for (const std::string& file : c.files) {
        CHILD_CHECK(isLiveFile(file), file + " is no longer the live file");
        // The line was logged after every alternate had been dealt with, so finding it shows that
        // the log still writes to this file and not to one that was moved away.
        std::string text = ReadFile(dir + "/" + file);
        CHILD_CHECK(text.find("a line after the set-up") != std::string::npos, file + "\n" + text);
    }
    for (const std::string& file : c.absent) {
        // Tested through symlink_status so that a dangling link counts as made; following the link
        // would report it as absent.
        CHILD_CHECK(!fs::exists(fs::symlink_status(dir + "/" + file)), file + " was made");
    }
    // Reached only when the checks above have passed, since a failing one ends the child at once.
    fs::remove_all(dir);
}

// Alternate logs on real rolling files: a name that is taken, or that would
// give a log file names of another log in the same directory, is refused
// before any file is made, so the live files of the others stay where they
// are and keep receiving their lines.
TEST(LogSetupTest, AlternateLogsKeepOffTheFilesOfOtherLogs) {
    // The clashes come from two kinds of names: a log's link, "base.log", and its numbered files,
    // "base-1.log" and on. After "audit", the log "audit-1" would need the link "qel-audit-1.log",
    // which is already the live file of "audit". The last two cases try that pair in both orders,
    // so the later log must be refused whichever it is. The name "file" is refused although no
    // alternate uses it, as the set-up's own writer has taken it.
    const AlternateCase cases[] = {
        {"a name twice",
         {{"alternateLog[a]", "audit"}, {"alternateLog[b]", "audit"}},
         "Exception: Quillet::AlreadyExistsExceptionAlready Exists",
         {"qel-audit-1.log"},
         {"qel-audit-2.log", "qel-audit-1.log.gz"}},
        {"the name of a fixed writer",
         {{"alternateLog[a]", "file"}},
         "Exception: Quillet::AlreadyExistsExceptionAlready Exists",
         {},
         {"qel-file-1.log"}},
        {"a roll index of the main log",
         {{"alternateLog[a]", "1"}},
         "Alternate log '1' would share file names with the log 'qel'",
         {},
         {"qel-1-1.log"}},
        {"a roll index of an earlier alternate",
         {{"alternateLog[a]", "audit"}, {"alternateLog[b]", "audit-1"}},
         "Alternate log 'audit-1' would share file names with the log 'qel-audit'",
         {"qel-audit-1.log"},
         {"qel-audit-1-1.log"}},
        {"an earlier alternate's roll index",
         {{"alternateLog[a]", "audit-1"}, {"alternateLog[b]", "audit"}},
         "Alternate log 'audit' would share file names with the log 'qel-audit-1'",
         {"qel-audit-1-1.log"},
         {"qel-audit.log", "qel-audit-2.log"}},
    };
    // Each case needs its own child because the set-up changes the default logger for good.
    for (const AlternateCase& c : cases) {
        SCOPED_TRACE(c.what);
        IN_CHILD(RunAlternateCase(c));
    }
}

// Whether the support library's lines reach the loggers, and from which of
// its levels on: at info the library passes warnings and worse.
TEST(LogSetupTest, SupportLibraryLinesFollowTheirSetting) {
    // Each case is judged by text that must and must not appear in the main log.
    struct Case {
        const char* what;
        const char* handle;  // "quillet/handleMorvLogging", null: absent
        const char* level;
        // Fragments to find, and fragments that must be missing.
        std::vector<std::string> has, hasNot;
    };
    // "WILL be" does not occur within "WILL NOT be", so the two announcements can be told apart by
    // searching. In the last case the bad value throws in GetBool, yet the default stays in force
    // and no "Encountered errors" report appears, unlike with the wrongly typed setting in the
    // earlier case.
    const Case cases[] = {
        {"on by default, at info",
         nullptr,
         "info",
         {"The morv/lib logs WILL be handled by QuilLet", "sub=Libs] library warning"},
         {"library info", "WILL NOT"}},
        {"at verbose",
         nullptr,
         "verbose",
         {"sub=Libs] library warning", "sub=Libs] library info"},
         {}},
        {"off",
         "false",
         "info",
         {"The morv/lib logs WILL NOT be handled by QuilLet"},
         {"library warning", "Log Facility initialization failed!", "WILL be"}},
        {"wrongly typed keeps the default",
         "perhaps",
         "info",
         {"The morv/lib logs WILL be handled by QuilLet", "sub=Libs] library warning"},
         {"Encountered errors"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null handle leaves the path out of the map altogether, which tests the absent setting
        // and not an empty one. The one-argument calls of Warning and Log are the support
        // library's, so their lines reach the file only if the library's output is routed to the
        // loggers.
        IN_CHILD({
            System::GetSystemFactoryCreators().rolloverLogWriter = &FakeRollover;
            std::map<std::string, std::string> values{{"log/level", c.level},
                                                      {"log/directory", TempDir()},
                                                      {"log/name", "qel"},
                                                      {"log/outputToConsole", "false"}};
            if (c.handle) values["quillet/handleMorvLogging"] = c.handle;
            SetupLogging(MapSettings(values), Product());
            Warning("library warning\n");
            Log("library info\n");
            const std::string text = Files()["qel"]->GetString();
            for (const std::string& t : c.has) {
                // The fragment is put before the log text so that the failure shows which one was
                // missing.
                CHILD_CHECK(text.find(t) != std::string::npos, t + "\n" + text);
            }
            for (const std::string& t : c.hasNot) {
                CHILD_CHECK(text.find(t) == std::string::npos, t + "\n" + text);
            }
        });
    }
}

// With no directory set and only syslog switched on, the lines can be observed through FakeSyslog
// alone. The writer's level error then drops a warning that the logger's own level admits.
TEST(LogSetupTest, SyslogOutputWithoutFilesAndPerLoggerLevels) {
    // The fake functions are installed before the set-up, which sends the header as its first
    // message. The prefix rule "Setup" matches both loggers: it overrides the exact trivia given
    // to "SetupModule", but leaves "SetupQuiet" alone because that logger is at quiet. The third
    // element has a level and no logger name.
    IN_CHILD({
        SetSyslogFunctions(&FakeSyslog, &FakeOpenlog);
        Ref<Logger> module, quiet;
        CreateLogger(module, "SetupModule");
        CreateLogger(quiet, "SetupQuiet");
        quiet->SetLevel(Level::Quiet);
        MapSettings settings({{"log/level", "warning"},
                              {"log/useOldLogPrefix", "true"},
                              {"log/name", "qel"},
                              {"log/outputToConsole", "false"},
                              {"log/outputToSyslog", "true"},
                              {"log/syslog/facility", "local7"},
                              {"log/syslogLevel", "error"},
                              {"level[1]/logName", "SetupModule"},
                              {"level[1]/logLevel", "trivia"},
                              {"level[2]/logName", "Setup"},
                              {"level[2]/logLevel", "panic"},
                              {"level[2]/prefix", "true"},
                              {"level[3]/logLevel", "panic"}},
                             {{"level", {"level[1]", "level[2]", "level[3]"}}});
        SetupLogging(settings, Product());
        CHILD_CHECK(!g_syslogOpened, "local7 has no facility");
        CHILD_CHECK(!SyslogSent().empty() && SyslogSent()[0] == "HEADER", "header");
        // With the old prefix the component name stays.
        CHILD_CHECK(GetComponentName() == "-", GetComponentName());
        Logger* logger = GetDefaultLogger();
        Log(logger, Level::Error, "to syslog");
        Log(logger, Level::Warning, "below the syslog level");
        std::string all;
        for (const auto& m : SyslogSent()) all += m + "\n";
        CHILD_CHECK(all.find("[") != std::string::npos && all.find(" error 'Default'] to syslog") !=
                                                              std::string::npos,
                    all);
        CHILD_CHECK(all.find("below the syslog level") == std::string::npos, all);
        // "log/level" then the per-logger list: the prefix rule came last.
        CHILD_CHECK(module->GetLevel() == Level::Panic, GetLevelName(module->GetLevel()));
        CHILD_CHECK(quiet->GetLevel() == Level::Quiet, GetLevelName(quiet->GetLevel()));
    });
}

// No rolling writer creator is installed here, so asking for the file fails with NotSupported.
// That failure is reported through syslog, the output that does work, and does not end the set-up.
TEST(LogSetupTest, FilesWithoutTheirLayerAndEarlyLinesWithoutMarkersAtInfo) {
    // The early line is logged before any output is configured and must still arrive in syslog
    // afterwards. At info it comes without the "Dumping early logs" markers that the verbose case
    // expects.
    IN_CHILD({
        Log(GetDefaultLogger(), Level::Info, "early at info");
        std::string dir = TempDir();
        MapSettings settings({{"log/level", "info"},
                              {"log/directory", dir},
                              {"log/name", "qel"},
                              {"log/outputToConsole", "false"},
                              {"log/outputToSyslog", "true"}});
        SetSyslogFunctions(&FakeSyslog, &FakeOpenlog);
        SetupLogging(settings, Product());
        std::string all;
        for (const auto& m : SyslogSent()) all += m + "\n";
        CHILD_CHECK(all.find("early at info") != std::string::npos, all);
        CHILD_CHECK(all.find("Dumping early logs") == std::string::npos, all);
        CHILD_CHECK(all.find("Exception: Quillet::NotSupportedExceptionNot Supported") !=
                        std::string::npos,
                    all);
    });
}

// Unlike the collected problems, an unknown failure action and an overlong name come out of
// SetupLogging as exceptions.
TEST(LogSetupTest, SettingsThatEndTheSetUp) {
    IN_CHILD({
        System::GetSystemFactoryCreators().rolloverLogWriter = &FakeRollover;
        std::string dir = TempDir();
        MapSettings badAction({{"log/directory", dir},
                               {"log/name", "qel"},
                               {"log/rolloverFailureAction", "retry"},
                               {"log/outputToConsole", "false"}});
        try {
            SetupLogging(badAction, Product());
            // Reached only when nothing was thrown. CHILD_CHECK ends the process and does not
            // throw, so the catch below can't hide this failure.
            CHILD_CHECK(false, "no exception");
        } catch (const InvalidArgumentException& e) {
            CHILD_CHECK(std::string(e.what()) == "Invalid failure action", e.what());
        }
        MapSettings longName(std::map<std::string, std::string>{{"log/name", std::string(49, 'n')}});
        try {
            // The name has 49 characters, one over the limit of 48.
            SetupLogging(longName, Product());
            CHILD_CHECK(false, "no exception");
        } catch (const InvalidArgumentException& e) {
            CHILD_CHECK(std::string(e.what()).find("longer than 48 bytes") != std::string::npos,
                        e.what());
        }
    });
}

// Runs in the test process itself, so it must undo what it changes.
TEST(LogSetupTest, DefaultLogPath) {
    // Checked before a setting source is installed, to see the built-in directory.
    EXPECT_EQ(System::GetDefaultLogPath("x.log"), "/var/log/tolvex/x.log");
    MapSettings settings(std::map<std::string, std::string>{{"defaultLogPath", "/srv/logs"}});
    System::SetDefaultLogPathSettings(&settings);
    EXPECT_EQ(System::GetDefaultLogPath("x.log"), "/srv/logs/x.log");
    // Clears the pointer while settings, a local object, still exists. The checks above are EXPECT
    // and not ASSERT, so a mismatch does not skip this line.
    System::SetDefaultLogPathSettings(nullptr);
}

}  // namespace
