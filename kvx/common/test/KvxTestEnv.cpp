/*
 * Starts the application once per test process on a configuration file in a temporary directory,
 * and records what the root logger writes. ConfigPath triggers the start, and the other helpers
 * call it first, so a test may begin with whichever it likes. A global test environment does the
 * same before the first test, for tests that use none of the helpers.
 */
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kvx/common/KvxCommon.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "lib/file/test/TempDir.h"

#include "kvx/common/KvxConfig.h"
#include "quillet/main/service/App.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"

namespace KvxTest {

namespace {
std::string g_dir;
std::string g_path;

// The file has to be complete before KvxCommon_Init is given its path. It keeps log output off the
// console and inside the temporary directory.
void Start() {
    // Removed with the test process's directories at its exit.
    g_dir = QelTest::MakeTempDir("kvxCommon");
    g_path = g_dir + "/qel.cfg";
    std::ofstream(g_path) << "<ConfigRoot><log><outputToConsole>false</outputToConsole>"
                             "<directory>"
                          << g_dir
                          << "</directory><name>kvx</name><level>info</level></log>"
                             "</ConfigRoot>\n";
    // Without the application no test means anything, so the process stops here.
    if (!KvxCommon_Init({.name = "qel", .version = "1.0.0"}, g_path)) std::abort();
}
}  // namespace

const std::string& ConfigPath() {
    // A local static is initialised once even when several threads arrive together; the comma
    // expression only gives Start, which returns nothing, a value to store.
    static bool started = (Start(), true);
    (void)started;
    return g_path;
}

const std::string& TempDir() {
    // The directory name is empty until Start has run.
    ConfigPath();
    return g_dir;
}

// Under the configuration's lock: the agent's threads may read it meanwhile.
void SetConfig(const std::string& path, const std::string& value) {
    ConfigPath();
    if (value.empty())
        KvxConfig::RemoveUnsaved(path.c_str());
    else
        KvxConfig::SetStringUnsaved(value, path.c_str());
}

// Adds a writer of its own to the root logger's output. The counter makes each name unique, so
// captures may overlap and each destructor removes only its own writer. The writer accepts every
// level, but records that the logger's own level rejects do not reach it.
LogCapture::LogCapture() {
    static std::atomic<int> next{0};
    ConfigPath();
    _name = "kvxTestCapture" + std::to_string(next++);
    Quillet::CreateStringWriter(_text);
    Quillet::Ref<Quillet::Service::LogWriter> writer;
    Quillet::Service::CreateLogWriter(writer, _text.GetPtr(),
                                      Quillet::Service::Level::Trivia);
    Quillet::Service::GetDefaultLogger()->GetOutput()->AddWriter(_name, writer.GetPtr());
}

LogCapture::~LogCapture() {
    Quillet::Ref<Quillet::Service::LogWriter> removed;
    Quillet::Service::GetDefaultLogger()->GetOutput()->RemoveWriter(_name, removed);
}

std::string LogCapture::Get() const {
    auto* output = Quillet::Service::GetDefaultLogger()->GetOutput();
    // Other threads may be logging into the same text, so the copy is made under the output's
    // lock.
    output->LockExclusive();
    std::string text = _text->GetString();
    output->UnlockExclusive();
    return text;
}

size_t LogCapture::Count(const std::string& text) const {
    std::string all = Get();
    size_t count = 0;
    // The search goes on one character after the last hit, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++count;
    return count;
}

}  // namespace KvxTest

#include <gtest/gtest.h>

namespace {
// Every test starts with the App up, whichever runs first.
class StartedApp : public ::testing::Environment {
  public:
    void SetUp() override { KvxTest::ConfigPath(); }
};
// Registered while static objects are initialised, before the tests run. GoogleTest owns the
// environment and deletes it; the variable exists only to have its initialiser run.
[[maybe_unused]] ::testing::Environment* const g_startedApp =
    ::testing::AddGlobalTestEnvironment(new StartedApp);
}  // namespace
