// How the "log/" settings of the configuration file shape the logging of an
// App. Every case gets an alternate log "watch" that sees every line, so
// that the case can read the warnings the set-up reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/main/service/App.h"
#include "quillet/main/service/test/AppTestSupport.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"

using namespace Quillet;
using namespace Quillet::Service;
using namespace AppTest;

namespace {

struct LogCase {
    const char* what;
    std::string logKeys;     // more children of <log>
    std::string rootXml;     // more root elements
    std::vector<std::string> watchHas;
    bool fileOutput;
    int64_t fileSize;        // what the rolling writer was asked for
};

TEST(LogSettings, Table) {
    const std::string watch =
        "<alternateLog id=\"w\"><name>watch</name><maxFileNum>3</maxFileNum></alternateLog>";
    const LogCase cases[] = {
        {"maxFileSize 0",
         "<maxFileSize>0</maxFileSize>",
         watch,
         {"Encountered errors while reading log parameters: ",
          // line feeds in a message start continuation lines
          "\n--> Invalid value for maxFileSize: 0.\n--> Max log file size set to the default "
          "value of 10485760"},
         true,
         10485760},
        {"maxFileNum 1",
         "<maxFileNum>1</maxFileNum>",
         watch,
         {"At least two log files required. 1 specified"},
         false,
         0},
        {"bad level name",
         "<level>loud</level>",
         watch,
         {"Unrecognized log/level 'loud' using 'info'"},
         true,
         10485760},
        {"duplicate alternateLog",
         "",
         watch + "<alternateLog id=\"2\"><name>watch</name></alternateLog>",
         {"Already Exists"},
         true,
         10485760},
        {"wrongly typed size",
         "<maxFileSize>big</maxFileSize>",
         watch,
         {"\n--> Exception: Quillet::NumberFormatException"},
         true,
         10485760},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.what);
        IN_CHILD({
            UseRecordingRoller();
            Log(GetDefaultLogger(), Level::Info, "before the App %1", 42);
            std::string dir = TempDir();
            std::string body = "<log><outputToConsole>false</outputToConsole><directory>" + dir +
                               "</directory><name>app</name>" + c.logKeys + "</log>" + c.rootXml;
            InitApp(nullptr, WriteConfig(dir, body));

            std::string seen = FileText("app-watch");
            for (const std::string& text : c.watchHas) {
                CHILD_CHECK(seen.find(text) != std::string::npos, text + "\n---\n" + seen);
            }
            CHILD_CHECK(GetDefaultLogger()->GetLevel() == Level::Info, seen);
            // The early line reaches the configured writers once.
            CHILD_CHECK(Count(seen, "before the App 42") == 1, seen);
            std::string file = FileText("app");
            CHILD_CHECK(file.empty() != c.fileOutput, file);
            if (c.fileOutput) {
                CHILD_CHECK(Specs()["app"].maxFileSize == c.fileSize, file);
                CHILD_CHECK(file.find(" - time the service was last started ") != std::string::npos,
                            file);
                CHILD_CHECK(Count(file, "before the App 42") == 1, file);
            }
        });
    }
}

}  // namespace
