/*
 * Drives the process-wide App from a configuration file to its exit: set-up, services, channels,
 * log dumps, crash report values and exit codes. Each child writes its configuration into a
 * temporary directory, hands it to InitApp and then inspects the App and the global records that
 * InitApp filled. A failed CHILD_CHECK ends the child with status 1, which the parent notices as
 * the wrong exit status. What a child changes in memory is gone when it ends, so the cases do not
 * depend on their order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "quillet/main/config/Config.h"
#include "quillet/main/config/TcpKeepAliveSettings.h"
#include "quillet/main/service/App.h"
#include "quillet/main/service/AppImpl.h"
#include "quillet/main/service/test/AppTestSupport.h"
#include "quillet/system/CrashReport.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"

using namespace Quillet;
using namespace Quillet::Service;
using namespace AppTest;

namespace {

// Configures a file log called "app" and no console output. FileText("app") finds the log by that
// same name when the recording roller is in use.
std::string QuietLogs(const std::string& directory) {
    return "<log><outputToConsole>false</outputToConsole><directory>" + directory +
           "</directory><name>app</name></log>";
}

// Finds out by removing the writer and, if there was one, adding it back under the same name, so
// the output has the same writers afterwards whatever the answer.
bool HasWriter(const std::string& name) {
    Ref<LogWriter> writer;
    LogOutput* output = GetDefaultLogger()->GetOutput();
    if (!output->RemoveWriter(name, writer)) return false;
    output->AddWriter(name, writer.GetPtr());
    return true;
}

// Standard output goes to the null device before InitApp, because the set-up decides on the
// console writer from where the output leads. The checks then compare the App's own objects with
// the global ones, such as its thread pool with the one the main thread belongs to.
TEST(App, InitWithAnEmptyConfiguration) {
    IN_CHILD({
        std::string dir = TempDir();
        std::string path = WriteConfig(dir, "");
        CHILD_CHECK(std::freopen("/dev/null", "w", stdout), "stdout");
        CHILD_CHECK(!GetApp() && !IsAppInitialized(), "App before CreateApp");

        InitApp(nullptr, path);

        CHILD_CHECK(IsAppInitialized(), "not initialised");
        App* app = GetApp();
        CHILD_CHECK(app->GetConfig() && app->GetLogger() == GetDefaultLogger(), "config, logger");
        CHILD_CHECK(app->GetThreadPool() && System::GetThreadPool() == app->GetThreadPool(),
                    "the main thread is enlisted");
        CHILD_CHECK(System::GetThreadPoolRecord().mainThread == 1, "main-thread flag");
        CHILD_CHECK(GetDefaultLogger()->GetLevel() == Level::Info, "level");
        CHILD_CHECK(GetDebugSettings().exceptionBacktraceLogSize == 64, "debug record");
        CHILD_CHECK(!ClientKeepAliveSettings.isEnabled && ServerKeepAliveSettings.idleTime == 0,
                    "keep-alive records");
        // No file, no syslog, no console on the null device; the early ring is gone.
        for (const char* writer : {"file", "syslog", "console", "EarlyInit"}) {
            CHILD_CHECK(!HasWriter(writer), writer);
        }
        try {
            // InitApp has already created the App, so this call has to throw. Should it return,
            // the next check ends the child with status 1.
            CreateApp();
            CHILD_CHECK(false, "second CreateApp");
        } catch (const AlreadyInitializedException&) {
        }
        CHILD_CHECK(app->ToString().find("\nChannel Manager:\n") != std::string::npos,
                    app->ToString());
    });
}

// Registers one service and tries the edges of the table: a duplicate name, an absent name and a
// second removal. The out reference still holds the service when "none" is looked up, which is
// what makes the clearing visible.
TEST(App, ServiceTable) {
    IN_CHILD({
        std::string dir = TempDir();
        InitApp(nullptr, WriteConfig(dir, QuietLogs(dir)));
        App* app = GetApp();
        Ref<Object> service(new ObjectImpl());
        app->RegisterService("svc", service.GetPtr());
        try {
            app->RegisterService("svc", service.GetPtr());
            CHILD_CHECK(false, "duplicate service");
        } catch (const AlreadyExistsException&) {
        }
        Ref<Object> out;
        CHILD_CHECK(app->GetService("svc", out) && out == service, "GetService");
        CHILD_CHECK(!app->GetService("none", out) && !out, "an absent name clears out");
        App::ServiceMap all;
        app->GetServices(all);
        CHILD_CHECK(all.size() == 1 && all.count("svc"), "GetServices");
        CHILD_CHECK(app->UnregisterService("svc") && !app->UnregisterService("svc"), "unregister");
    });
}

// Writes to a channel below the reader's, so the message arrives only because the reader was
// created as a tree reader. The result comes back through a promise, and the wait is limited to
// ten seconds so that a lost delivery fails the test instead of hanging it.
TEST(App, ChannelsDeliverOnThePool) {
    IN_CHILD({
        std::string dir = TempDir();
        InitApp(nullptr, WriteConfig(dir, QuietLogs(dir)));
        auto delivered = std::make_shared<std::promise<bool>>();
        Ref<ChannelManager::ReaderImpl> reader;
        GetApp()->CreateChannelReader(
            "/app/events",
            [delivered](ChannelManager::ReaderImpl*, Object* message) {
                // The promise sits behind a shared pointer because std::function needs a copyable
                // callable and a promise cannot be copied. It can be set only once, which suits
                // the single message written here. The future may be taken after the write, as the
                // promise keeps its value.
                delivered->set_value(message != nullptr && System::IsThreadInPool());
            },
            true, reader);
        Ref<ChannelManager::WriterImpl> writer;
        GetApp()->CreateChannelWriter("/app/events/sub", writer);
        Ref<Object> message(new ObjectImpl());
        writer->Write(message.GetPtr(), false);
        std::future<bool> done = delivered->get_future();
        CHILD_CHECK(done.wait_for(std::chrono::seconds(10)) == std::future_status::ready,
                    "no delivery");
        CHILD_CHECK(done.get(), "delivered off the pool");
        CHILD_CHECK(GetApp()->ToString().find("name=/app/events/sub/") != std::string::npos,
                    GetApp()->ToString());
    });
}

// The recording roller has to be installed before InitApp, which creates the file log through it.
// On Linux /proc/self/limits contains a "Max open files" line, so finding that text shows that the
// contents were logged and not just the heading.
TEST(App, MemoryDumpFilesGoToTheLog) {
    IN_CHILD({
        UseRecordingRoller();
        std::string dir = TempDir();
        InitApp(nullptr, WriteConfig(dir, QuietLogs(dir)));
        CHILD_CHECK(!DumpFileToLog("/nonexistent/file"), "missing file");
        CHILD_CHECK(DumpFileToLog("/proc/self/limits"), "limits");
        std::string log = FileText("app");
        CHILD_CHECK(log.find("Dumping /proc/self/limits") != std::string::npos, log);
        CHILD_CHECK(log.find("Max open files") != std::string::npos, log);
        CHILD_CHECK(log.find("/nonexistent/file") == std::string::npos, log);
    });
}

// The crash report takes its name and directory from the log settings while file output is on, and
// a panic section takes precedence over them. With file output off the log directory is ignored:
// the third case leaves both values empty, while the fourth gets its directory from the panic
// section and the name "quilletApp" by default.
TEST(App, CrashReportValues) {
    struct Case {
        std::string xml;  // with the directory as DIR
        std::string name, directory;
    } cases[] = {
        {"<log><directory>DIR</directory><name>app</name></log>", "app", "DIR"},
        {"<log><directory>DIR</directory><name>app</name></log>"
         "<panic><directory>DIR/panic</directory><name>crash</name></panic>",
         "crash", "DIR/panic"},
        // Without file output only an explicit crash directory counts.
        {"<log><outputToFiles>false</outputToFiles><directory>DIR</directory></log>", "", ""},
        {"<log><outputToFiles>false</outputToFiles></log><panic><directory>DIR</directory>"
         "</panic>",
         "quilletApp", "DIR"},
    };
    // A child for each case, since InitApp can set up the App only once in a process.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        IN_CHILD({
            std::string dir = TempDir();
            auto fill = [&dir](std::string text) {
                // Replaces each DIR in turn, so "DIR/panic" becomes the panic directory below this
                // child's own. Text without DIR, such as an empty expected directory, comes back
                // unchanged.
                for (size_t at; (at = text.find("DIR")) != std::string::npos;) {
                    text.replace(at, 3, dir);
                }
                return text;
            };
            CHILD_CHECK(std::freopen("/dev/null", "w", stdout), "stdout");
            InitApp(nullptr, WriteConfig(dir, fill(c.xml)));
            CHILD_CHECK(System::GetCrashReportProgramName() == c.name,
                        System::GetCrashReportProgramName());
            CHILD_CHECK(System::GetCrashReportDirectory() == fill(c.directory),
                        System::GetCrashReportDirectory());
        });
    }
}

// "maybe" is not a boolean, and the resulting exception passes out of InitApp. By then GetApp
// already returns the object, so a non-null App does not prove that the set-up succeeded; only
// IsAppInitialized tells.
TEST(App, WronglyTypedSettingLeavesInit) {
    IN_CHILD({
        std::string dir = TempDir();
        std::string path = WriteConfig(
            dir, QuietLogs(dir) + "<quillet><useMallocGuards>maybe</useMallocGuards></quillet>");
        try {
            InitApp(nullptr, path);
            CHILD_CHECK(false, "InitApp succeeded");
        } catch (const NumberFormatException&) {
        }
        CHILD_CHECK(GetApp() && !IsAppInitialized(), "published but not initialised");
    });
}

// A working directory that cannot be entered is not fatal: the process stays where it was, one
// error is logged and initialisation completes. Comparing getcwd from before and after shows the
// first, counting the message in the recorded log the second.
TEST(App, MissingWorkingDirectoryIsLoggedOnce) {
    IN_CHILD({
        UseRecordingRoller();
        std::string dir = TempDir();
        char before[4096];
        CHILD_CHECK(getcwd(before, sizeof before), "getcwd");
        InitApp(nullptr,
                WriteConfig(dir, QuietLogs(dir) + "<workingDir>/nonexistent/dir</workingDir>"));
        char after[4096];
        CHILD_CHECK(getcwd(after, sizeof after) && std::string(before) == after, after);
        std::string log = FileText("app");
        CHILD_CHECK(Count(log, "Failed to set the current working directory: /nonexistent/dir") == 1,
                    log);
        CHILD_CHECK(IsAppInitialized(), log);
    });
}

// The work is queued before the main thread starts to serve its queue. Running it sets the code
// and stops the pool, which lets RunMainThreadQueue return, and Shutdown then ends the process
// with 7. EXPECT_EXIT is used directly because IN_CHILD expects status 0.
TEST(App, MainThreadQueueThenShutdownExitsWithTheCode) {
    EXPECT_EXIT(
        {
            std::string dir = TempDir();
            InitApp(nullptr, WriteConfig(dir, QuietLogs(dir)));
            App* app = GetApp();
            app->GetThreadPool()->GetMainThreadQueue()->Enqueue([app] {
                app->SetExitCode(7);
                app->StopThreadPool();
            });
            app->RunMainThreadQueue();
            app->Shutdown();
            _exit(1);  // not reached: Shutdown ends the process
        },
        ::testing::ExitedWithCode(7), "");
}

// Leaves through std::exit without calling Shutdown, so exit handlers and static destructors run
// while the App still exists. Neither status may be altered on the way: 0 must not turn into a
// failure, nor 3 into a success.
TEST(App, ReturningThroughExitKeepsTheStatus) {
    for (int status : {0, 3}) {
        EXPECT_EXIT(
            {
                std::string dir = TempDir();
                InitApp(nullptr, WriteConfig(dir, QuietLogs(dir)));
                std::exit(status);
            },
            ::testing::ExitedWithCode(status), "")
            << status;
    }
}

}  // namespace
