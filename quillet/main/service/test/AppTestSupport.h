#pragma once
// Shared pieces of the App tests. The App is one per process and Init
// changes process-wide state, so every case runs in a child process
// (EXPECT_EXIT) and reports what went wrong on standard error.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "lib/file/test/TempDir.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/Writer.h"

namespace AppTest {

// The cases' children end with _exit: the test process removes it at its exit.
inline std::string TempDir() { return QelTest::MakeTempDir("qelAppTest"); }

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A configuration file holding body inside its root element.
inline std::string WriteConfig(const std::string& directory, const std::string& body) {
    std::string path = directory + "/app.cfg";
    WriteFile(path, "<ConfigRoot>" + body + "</ConfigRoot>\n");
    return path;
}

// Stands in for the rolling-file layer: every file log is a string writer
// kept by base name; it refuses file counts as that layer does.
inline std::map<std::string, Quillet::Ref<Quillet::StringWriter>>& Files() {
    static auto* files = new std::map<std::string, Quillet::Ref<Quillet::StringWriter>>();
    return *files;
}
inline std::map<std::string, Quillet::System::RolloverLogWriterSpec>& Specs() {
    static auto* specs = new std::map<std::string, Quillet::System::RolloverLogWriterSpec>();
    return *specs;
}
inline void RecordingRoller(const Quillet::System::RolloverLogWriterSpec& spec,
                            Quillet::Ref<Quillet::Writer>& out) {
    if (spec.maxFileNum < 2 && spec.maxFileNum != -1) {
        throw Quillet::InvalidArgumentException(Quillet::FormatString(
            "At least two log files required. %1 specified", spec.maxFileNum));
    }
    Quillet::Ref<Quillet::StringWriter> writer;
    Quillet::CreateStringWriter(writer);
    if (spec.onOpen) spec.onOpen(*writer);
    // The first writer of a name is the one the set-up keeps.
    out = writer.GetPtr();
    if (Files().count(spec.name)) return;
    Files()[spec.name] = writer;
    Specs()[spec.name] = spec;
}
inline void UseRecordingRoller() {
    Quillet::System::GetSystemFactoryCreators().rolloverLogWriter = &RecordingRoller;
}
// Pool threads keep logging: read under the output's exclusive hold.
inline std::string FileText(const std::string& name) {
    auto it = Files().find(name);
    if (it == Files().end()) return std::string();
    Quillet::Service::LogOutput* output = Quillet::Service::GetDefaultLogger()->GetOutput();
    output->LockExclusive();
    std::string text = it->second->GetString();
    output->UnlockExclusive();
    return text;
}

inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace AppTest

#define CHILD_CHECK(cond, text)                                                              \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "check failed at line %d: %s\n---\n%s\n", __LINE__, #cond,     \
                         std::string(text).c_str());                                         \
            _exit(1);                                                                        \
        }                                                                                    \
    } while (0)

#define IN_CHILD(body) EXPECT_EXIT({ body; _exit(0); }, ::testing::ExitedWithCode(0), "")
