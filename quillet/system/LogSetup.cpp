/*
 * Sets up the default logger's output from the application's settings. SetupLogging fixes the
 * prefix style, adds the file, console, syslog and alternate writers, hands over the early text,
 * and only then sets the levels, the fast path and the support library's logging. That order
 * matters: the early text needs the configured writers, and the support library's threshold is
 * taken from the final level. Problems with reading settings or making writers are mostly gathered
 * in one text that passes through the steps and is logged as a single warning once the writers are
 * in place.
 */
#include "quillet/system/LogSetup.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <typeinfo>

#include "lib/misc/Log.h"
#include "quillet/system/Exception.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SettingSource.h"
#include "quillet/system/SyslogWriter.h"

namespace Quillet::Service {

namespace {

constexpr int64_t kDefaultMaxFileSize = 10485760;

// Collects problems met while the writers are still being made, when a warning might not reach
// them. An empty text means that there is nothing to report.
class ErrorText {
public:
    void Add(const std::exception& e) {
        _text += "\nException: ";
        _text += TypeName(typeid(e));
        _text += e.what();
    }
    void AddText(const std::string& text) { _text += text; }
    const std::string& Get() const { return _text; }

private:
    std::string _text;
};

// Device and inode together identify a file, so this finds standard output sent to /dev/null under
// whatever name it was opened. When either lookup fails, the answer is no and console output stays
// on by default.
bool IsStdoutNull() {
    struct stat out, null;
    if (::fstat(1, &out) != 0 || ::stat("/dev/null", &null) != 0) return false;
    return out.st_dev == null.st_dev && out.st_ino == null.st_ino;
}

void EnsureDirectory(const std::string& directory) {
    std::error_code error;
    if (std::filesystem::is_directory(directory, error)) return;
    std::filesystem::create_directories(directory, error);
    // Success needs both a creation without error and a directory at the path afterwards.
    // CreateFileLogWriter catches the exception and adds it to the error text.
    if (error || !std::filesystem::is_directory(directory, error)) {
        throw Exception("Failed to create safe logging directory");
    }
}

int32_t ParseFailureAction(const std::string& text) {
    if (text == "continue") return LogWriter::Continue;
    if (text == "break") return LogWriter::Break;
    if (text == "abort") return LogWriter::Abort;
    throw InvalidArgumentException("Invalid failure action");
}

struct FileLogParams {
    std::string directory;
    std::string name;
    int64_t maxFileSize;
    int32_t maxFileNum;
    std::string levelText;
    // Borrowed, not owned: a literal for the main log, and for an alternate log the buffer of a
    // string that must live as long as these parameters are used.
    const char* levelKey;
    std::string fileMode;
};

// A rolling file log writer, or none when a directory or name is missing or
// the writer cannot be made (the reason joins the error text).
Ref<LogWriter> CreateFileLogWriter(const SettingSource& settings, const FileLogParams& params,
                                   const LogSetupProduct& product, ErrorText& errors) {
    Ref<LogWriter> logWriter;
    if (params.directory.empty() || params.name.empty()) return logWriter;
    Ref<Writer> writer;
    try {
        EnsureDirectory(params.directory);
        System::RolloverLogWriterSpec spec;
        spec.directory = params.directory;
        spec.name = params.name;
        spec.maxFileSize = params.maxFileSize;
        spec.maxFileNum = params.maxFileNum;
        spec.onOpen = product.writeHeader;
        spec.onRoll = product.writeHeader;
        spec.fileMode = params.fileMode;
        settings.GetBool("log/compressOnRoll", spec.compressOnRoll);
        settings.GetInt("log/compressionLevel", spec.compressionLevel);
        System::GetSystemFactory()->CreateRolloverLogWriter(spec, writer);
    } catch (const std::exception& e) {
        errors.Add(e);
        return logWriter;
    }
    CreateLogWriter(logWriter, writer.GetPtr(),
                    ParseLogLevel(params.levelText, Level::Trivia, params.levelKey));
    std::string action = "continue";
    settings.GetString("log/rolloverFailureAction", action);
    logWriter->SetFailureAction(ParseFailureAction(action));
    return logWriter;
}

bool AddWriter(LogOutput* output, const std::string& name, LogWriter* writer, ErrorText& errors) {
    // No writer is no new error: either the directory or name was missing, or CreateFileLogWriter
    // has already noted the reason. The result tells the caller whether the output really has the
    // writer.
    if (!writer) return false;
    try {
        output->AddWriter(name, writer);
        return true;
    } catch (const std::exception& e) {
        errors.Add(e);
        return false;
    }
}

void ConfigureFileOutput(const SettingSource& settings, const std::string& directory,
                         const std::string& name, const LogSetupProduct& product,
                         LogOutput* output, ErrorText& errors) {
    bool outputToFiles = true;
    FileLogParams params{directory, name, kDefaultMaxFileSize, 10, "", "log/fileLevel", ""};
    // One try around all the reads: the first that throws skips those after it, which keep the
    // defaults set above, and the set-up goes on with them.
    try {
        settings.GetBool("log/outputToFiles", outputToFiles);
        settings.GetInt64("log/maxFileSize", params.maxFileSize);
        settings.GetInt("log/maxFileNum", params.maxFileNum);
        settings.GetString("log/fileLevel", params.levelText);
        settings.GetString("log/fileMode", params.fileMode);
    } catch (const std::exception& e) {
        errors.Add(e);
    }
    // A size of 0 or -5 is reported and replaced by 10485760. The message is made before the
    // assignment, as it would otherwise show the default as the invalid value.
    if (params.maxFileSize < 1) {
        errors.AddText(FormatString(
            "\nInvalid value for maxFileSize: %1.\nMax log file size set to the default value of %2",
            params.maxFileSize, kDefaultMaxFileSize));
        params.maxFileSize = kDefaultMaxFileSize;
    }
    if (!outputToFiles) return;
    Ref<LogWriter> writer = CreateFileLogWriter(settings, params, product, errors);
    AddWriter(output, "file", writer.GetPtr(), errors);
}

void ConfigureConsoleOutput(const SettingSource& settings, LogOutput* output, ErrorText& errors) {
    // The default is to write to the console unless standard output is the null device; the
    // setting read below can override it either way.
    bool outputToConsole = !IsStdoutNull();
    std::string levelText;
    try {
        settings.GetBool("log/outputToConsole", outputToConsole);
        settings.GetString("log/consoleLevel", levelText);
    } catch (const std::exception& e) {
        errors.Add(e);
    }
    if (!outputToConsole) return;
    Ref<Writer> console;
    try {
        System::GetSystemFactory()->CreateConsoleWriter(console);
    } catch (const std::exception&) {
        // A console that cannot be made is left out without an entry in the error text, unlike a
        // failing log file.
        return;
    }
    Ref<LogWriter> writer;
    CreateLogWriter(writer, console.GetPtr(),
                    ParseLogLevel(levelText, Level::Trivia, "log/consoleLevel"));
    AddWriter(output, "console", writer.GetPtr(), errors);
}

void ConfigureSyslogOutput(const SettingSource& settings, const LogSetupProduct& product,
                           LogOutput* output, ErrorText& errors) {
    bool outputToSyslog = false;
    bool writeHeader = true;
    std::string ident, facility, levelText, headerFile;
    try {
        settings.GetBool("log/outputToSyslog", outputToSyslog);
        settings.GetString("log/syslog/ident", ident);
        settings.GetString("log/syslog/facility", facility);
        settings.GetString("log/syslogLevel", levelText);
        settings.GetString("log/syslog/logHeaderFile", headerFile);
        settings.GetBool("log/syslog/writeHeader", writeHeader);
    } catch (const std::exception& e) {
        errors.Add(e);
    }
    if (!outputToSyslog) return;
    // Puts the product header into a file of its own, apart from the one sent to syslog below. A
    // failure here is ignored, and syslog is still set up.
    if (!headerFile.empty() && product.writeHeader) {
        try {
            Ref<Writer> file;
            System::GetSystemFactory()->CreateFileWriter(headerFile, false, file);
            product.writeHeader(*file);
            file->Close();
        } catch (...) {
        }
    }
    // An unknown facility leaves the log unopened: the system's defaults apply.
    OpenSyslog(ident, facility);
    Ref<SyslogWriter> syslog;
    CreateSyslogWriter(syslog);
    Ref<LogWriter> writer;
    CreateSyslogLogWriter(writer, syslog.GetPtr(),
                          ParseLogLevel(levelText, Level::Trivia, "log/syslogLevel"));
    AddWriter(output, "syslog", writer.GetPtr(), errors);
    // The header goes directly to the syslog writer and not through the output, so the level set
    // for the log writer does not filter it.
    if (writeHeader && product.writeHeader) {
        try {
            product.writeHeader(*syslog);
            syslog->Flush();
        } catch (...) {
        }
    }
}

// The rolling files of one log: "<base>.log" links to "<base>-<k>.log" or
// its ".gz" form, in directory.
struct LogFiles {
    std::string directory;  // normalised, so that two spellings compare equal
    std::string base;

    LogFiles(const std::string& dir, std::string name) : base(std::move(name)) {
        // Resolves links in the part of the path that exists; on an error the path is only tidied
        // as text. Trailing slashes are then removed, so that "/var/log/x/" equals "/var/log/x",
        // while the root keeps its one slash.
        std::error_code error;
        std::filesystem::path path = std::filesystem::weakly_canonical(dir, error);
        if (error) path = std::filesystem::path(dir).lexically_normal();
        directory = path.string();
        while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    }

    // Two logs in one directory share file names when one base is the other
    // followed by "-" and digits: the link of the one is then a numbered file
    // of the other, and renaming it there replaces that file.
    bool SharesNamesWith(const LogFiles& other) const {
        return directory == other.directory &&
               (base == other.base || IsRollOf(base, other.base) || IsRollOf(other.base, base));
    }

private:
    static bool IsRollOf(const std::string& name, const std::string& base) {
        // "app-12" is a roll of "app": the base, a dash, then only digits. "app-" is too short,
        // "app-x1" has a letter and "app2" lacks the dash, so these are not.
        if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 ||
            name[base.size()] != '-') {
            return false;
        }
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size()) + 1, name.end(),
                           [](char c) { return c >= '0' && c <= '9'; });
    }
};

void ConfigureAlternateLogs(const SettingSource& settings, const std::string& directory,
                            const std::string& mainName, const LogSetupProduct& product,
                            LogOutput* output, ErrorText& errors) {
    std::vector<std::string> elements;
    try {
        elements = settings.GetChildren("alternateLog");
    } catch (const std::exception& e) {
        errors.Add(e);
        return;
    }
    // Logs whose files an alternate log must keep off: the main log's, even
    // when it is not written in this run, and those of the alternates added.
    std::vector<LogFiles> taken;
    if (!directory.empty() && !mainName.empty()) taken.emplace_back(directory, mainName);
    for (const std::string& element : elements) {
        // An alternate log starts with the main log's directory and its own default limits. If one
        // of the reads below throws, the whole alternate is skipped, whereas the main log goes on
        // with defaults.
        FileLogParams params{directory, "", kDefaultMaxFileSize, 10, "trivia", nullptr, ""};
        std::string levelKey = element + "/fileLevel";
        std::string altName;
        try {
            settings.GetString(element + "/directory", params.directory);
            settings.GetInt64(element + "/maxFileSize", params.maxFileSize);
            if (params.maxFileSize < 1) {
                errors.AddText(FormatString("\nInvalid value for altMaxFileSize: %1.\nMax log file "
                                            "size set to the default value of %2",
                                            params.maxFileSize, kDefaultMaxFileSize));
                params.maxFileSize = kDefaultMaxFileSize;
            }
            settings.GetInt(element + "/maxFileNum", params.maxFileNum);
            settings.GetString(levelKey, params.levelText);
            settings.GetString(element + "/name", altName);
            settings.GetString(element + "/fileMode", params.fileMode);
        } catch (const std::exception& e) {
            errors.Add(e);
            continue;
        }
        // An alternate log is known by its name; one without a name is skipped.
        if (altName.empty()) continue;
        // With main log "app" the alternate "net" writes to "app-net". One called "3" would get
        // "app-3", a numbered file of the main log, and is refused by the check on shared names
        // below.
        params.name = mainName + "-" + altName;
        params.levelKey = levelKey.c_str();
        // Both refusals come before the roller opens or links any file: a
        // second roller on another log's names would roll that log's live
        // file away under its writer.
        if (output->HasWriter(altName)) {
            // The output knows an alternate log by its bare name, so "file", "console" or "syslog"
            // is refused here when that writer has been added.
            errors.Add(AlreadyExistsException());
            continue;
        }
        LogFiles files(params.directory, params.name);
        auto clash = std::find_if(taken.begin(), taken.end(),
                                  [&](const LogFiles& t) { return files.SharesNamesWith(t); });
        if (clash != taken.end()) {
            errors.Add(InvalidArgumentException(
                FormatString("Alternate log '%1' would share file names with the log '%2'",
                             altName, clash->base)));
            continue;
        }
        Ref<LogWriter> writer = CreateFileLogWriter(settings, params, product, errors);
        // Names are reserved only for a log that was added; one that failed does not block a later
        // alternate with the same files.
        if (AddWriter(output, altName, writer.GetPtr(), errors)) taken.push_back(files);
    }
}

// The support library's threshold for each level of the default logger: at
// info it passes warnings and worse.
int SupportLevelFor(int32_t level) {
    static const int kMap[8] = {0, 0, 1, 2, 3, 3, 6, 7};
    // A level outside 0 to 7 gets 3, the same threshold as levels 4 and 5, and never reads past
    // the table.
    return level >= 0 && level < 8 ? kMap[level] : 3;
}

void ConfigureSupportLibraryLogging(const SettingSource& settings, const LogSetupProduct& product,
                                    Logger* logger) {
    bool handle = true;
    try {
        settings.GetBool("quillet/handleMorvLogging", handle);
    } catch (const std::exception&) {
    }
    if (handle) {
        Log_SetProductInfo(product.name.c_str(), product.version.c_str(), product.build.c_str(),
                           "Release");
        // The threshold is worked out from the logger's level at this moment, so the level must be
        // final before this runs. A failed initialisation falls through to the message that the
        // logs are not handled.
        if (Log_InitWithCustom(&LogSupportLibraryMessage, SupportLevelFor(logger->GetLevel()))) {
            QUILLET_LOG(logger, Level::Info, "The morv/lib logs WILL be handled by QuilLet");
            return;
        }
        QUILLET_LOG(logger, Level::Info, "Log Facility initialization failed!");
    }
    QUILLET_LOG(logger, Level::Info, "The morv/lib logs WILL NOT be handled by QuilLet");
}

}  // namespace

void SetupLogging(const SettingSource& settings, const LogSetupProduct& product) {
    Logger* logger = GetDefaultLogger();
    LogOutput* output = logger->GetOutput();
    ErrorText errors;

    std::string levelText, directory, name;
    bool namePresent = false;
    bool useOldPrefix = false;
    try {
        settings.GetString("log/level", levelText);
        settings.GetString("log/directory", directory);
        namePresent = settings.GetString("log/name", name);
        settings.GetBool("log/useOldLogPrefix", useOldPrefix);
    } catch (const std::exception& e) {
        errors.Add(e);
    }
    SetUseOldLogPrefix(useOldPrefix);
    // Only the new prefix style prints the component name, so with the old one it is left as it
    // was.
    if (namePresent && !useOldPrefix) SetComponentName(name);

    ConfigureFileOutput(settings, directory, name, product, output, errors);
    ConfigureConsoleOutput(settings, output, errors);
    ConfigureSyslogOutput(settings, product, output, errors);
    ConfigureAlternateLogs(settings, directory, name, product, output, errors);
    int32_t level;
    // The result decides whether level may be read: it has no value of its own before this call,
    // and each use below depends on levelValid.
    bool levelValid = ParseLevelName(levelText, level);
    // Comes after the writers are added, since the early text goes to whatever the output holds
    // now. An unrecognised level counts as info, which leaves out the marker lines.
    DumpEarlyLogs(levelValid ? level : Level::Info);

    if (!levelValid) {
        logger->SetLevel(Level::Info);
        QUILLET_LOG(logger, Level::Warning, "Unrecognized log/level '%1' using '%2'", levelText,
                    "info");
    } else {
        logger->SetLevel(level);
        LoggerRegistry& registry = LoggerRegistry::GetInstance();
        for (const auto& [loggerName, loggerLevel] : registry.GetLoggerLevels("")) {
            // Loggers set to quiet stay quiet; the others take over the configured level.
            if (loggerLevel != GetLevelName(Level::Quiet)) {
                registry.SetLoggerLevel(loggerName, levelText, false);
            }
        }
    }

    // Higher levels are more verbose. At info or below, whole records go out under a shared hold
    // without a flush; at a more verbose level the default is to flush the writers after each
    // record. The setting overrides this choice.
    bool fastPath = logger->GetLevel() <= Level::Info;
    try {
        settings.GetBool("log/useFastPath", fastPath);
    } catch (const std::exception& e) {
        errors.Add(e);
    }
    SetLogFastPath(fastPath);
    QUILLET_LOG(logger, Level::Info, "Logging uses fast path: %1", fastPath);

    // Logged only now, when the writers and the level are in place and the last setting that adds
    // to the text has been read.
    if (!errors.Get().empty()) {
        QUILLET_LOG(logger, Level::Warning, "Encountered errors while reading log parameters: %1",
                    errors.Get());
    }
    // Follows the loop that gives loggers the general level, so that the loop cannot overwrite
    // levels read here.
    LoggerRegistry::GetInstance().ReadLogLevels(settings);
    ConfigureSupportLibraryLogging(settings, product, logger);
}

}  // namespace Quillet::Service
