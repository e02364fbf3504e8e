/*
 * Checks how text handed to a SyslogWriter turns into system log messages, and how the system log
 * gets opened. The fixture swaps the two syslog functions for recorders before each test, so
 * messages land in SentMessages and the opening arguments in g_opened. Tests write lines, once
 * through a Logger, and compare the record with pairs of priority and text. The opening checks run
 * in child processes and report through the exit code, so the state of this process stays
 * untouched.
 */
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/SyslogWriter.h"

using namespace Quillet;
using namespace Quillet::Service;

namespace {

using Sent = std::vector<std::pair<int, std::string>>;

Sent& SentMessages() {
    static Sent sent;
    return sent;
}

void RecordSyslog(int priority, const char* message) {
    SentMessages().emplace_back(priority, message);
}

// nullIdent keeps a null ident apart from an empty one, since a std::string cannot be built from a
// null pointer.
struct Opened {
    bool called = false;
    std::string ident;
    bool nullIdent = false;
    int option = 0, facility = -1;
};
Opened g_opened;

void RecordOpenlog(const char* ident, int option, int facility) {
    g_opened.called = true;
    g_opened.nullIdent = ident == nullptr;
    g_opened.ident = ident ? ident : "";
    g_opened.option = option;
    g_opened.facility = facility;
}

class SyslogWriterTest : public testing::Test {
protected:
    // The recorded messages live as long as the process, so they are cleared before each test.
    // g_opened needs no reset here, because the calls that fill it run in child processes.
    void SetUp() override {
        SentMessages().clear();
        SetSyslogFunctions(&RecordSyslog, &RecordOpenlog);
    }
    void TearDown() override { SetSyslogFunctions(nullptr, nullptr); }
};

// Each row writes to a new writer and lists the exact messages expected. Lengths are passed by
// hand, so the row with an embedded NUL can hand over all 4 bytes; the NUL is expected to arrive
// as byte 3.
TEST_F(SyslogWriterTest, LinesBecomeMessagesAtTheLevelsPriority) {
    struct Case {
        const char* label;
        std::function<void(SyslogWriter&)> write;
        Sent expected;
    } cases[] = {
        {"warning line", [](SyslogWriter& w) { w.WriteWithLevel(Level::Warning, "a\n", 2); },
         {{LOG_WARNING, "a"}}},
        {"levels",
         [](SyslogWriter& w) {
             w.WriteWithLevel(Level::Panic, "p\n", 2);
             w.WriteWithLevel(Level::Error, "e\n", 2);
             w.WriteWithLevel(Level::Info, "i\n", 2);
             w.WriteWithLevel(Level::Verbose, "v\n", 2);
             w.WriteWithLevel(Level::Trivia, "t\n", 2);
             w.WriteWithLevel(Level::None, "n\n", 2);
             w.WriteWithLevel(Level::Quiet, "q\n", 2);
             // 42 is expected to fall back to the default priority, as None and Quiet do.
             w.WriteWithLevel(42, "x\n", 2);
         },
         {{LOG_CRIT, "p"},
          {LOG_ERR, "e"},
          {LOG_INFO, "i"},
          {LOG_DEBUG, "v"},
          {LOG_DEBUG, "t"},
          {LOG_INFO, "n"},
          {LOG_INFO, "q"},
          {LOG_INFO, "x"}}},
        {"partial line waits for Flush",
         [](SyslogWriter& w) {
             // The two pieces join into one message. It goes out at LOG_INFO although both were
             // written at Error: the level does not stay with an unfinished line.
             w.WriteWithLevel(Level::Error, "par", 3);
             w.WriteWithLevel(Level::Error, "tial", 4);
             w.Flush();
         },
         {{LOG_INFO, "partial"}}},
        {"embedded NUL", [](SyslogWriter& w) { w.Write("x\0y\n", 4); }, {{LOG_INFO, "x\x03y"}}},
        {"empty lines send nothing", [](SyslogWriter& w) { w.Write("\n\n", 2); }, {}},
        {"continuation lines",
         [](SyslogWriter& w) { w.WriteWithLevel(Level::Error, "l1\n--> l2\n", 10); },
         {{LOG_ERR, "l1"}, {LOG_ERR, "--> l2"}}},
        {"default priority",
         [](SyslogWriter& w) {
             w.SetDefaultPriority(LOG_NOTICE);
             w.Write("d\n", 2);
             w.WriteWithLevel(Level::None, "n\n", 2);
         },
         {{LOG_NOTICE, "d"}, {LOG_NOTICE, "n"}}},
        {"close sends the rest", [](SyslogWriter& w) { w.Write("tail", 4); w.Close(); },
         {{LOG_INFO, "tail"}}},
    };
    for (const Case& c : cases) {
        SentMessages().clear();
        Ref<SyslogWriter> writer;
        CreateSyslogWriter(writer);
        EXPECT_EQ(writer->GetDefaultPriority(), LOG_INFO);
        c.write(*writer);
        // Compared while the writer is still alive, so nothing sent by its destruction can make a
        // row pass.
        EXPECT_EQ(SentMessages(), c.expected) << c.label;
    }
}

TEST_F(SyslogWriterTest, DestructionSendsAPendingLine) {
    {
        Ref<SyslogWriter> writer;
        CreateSyslogWriter(writer);
        writer->Write("unterminated", 12);
        EXPECT_TRUE(SentMessages().empty());
    }
    EXPECT_EQ(SentMessages(), (Sent{{LOG_INFO, "unterminated"}}));
}

// The newline in the record splits it into two messages of the same priority, the second marked
// with an arrow.
TEST_F(SyslogWriterTest, ARecordIsOneMessageAtItsLevel) {
    Ref<SyslogWriter> syslog;
    CreateSyslogWriter(syslog);
    Ref<LogWriter> writer;
    CreateSyslogLogWriter(writer, syslog.GetPtr(), Level::Trivia);
    Ref<Logger> logger;
    CreateRootLogger(logger, {{"syslog", writer}}, "Sys");
    Log(logger.GetPtr(), Level::Warning, "two\nlines");
    ASSERT_EQ(SentMessages().size(), 2u);
    EXPECT_EQ(SentMessages()[0].first, LOG_WARNING);
    EXPECT_NE(SentMessages()[0].second.find("sub=Sys] two"), std::string::npos);
    EXPECT_EQ(SentMessages()[1], std::make_pair(LOG_WARNING, std::string("--> lines")));
}

// The system log opens once per process: each case runs in a child.
TEST_F(SyslogWriterTest, OpenSyslogOnlyOnceAndOnlyForKnownFacilities) {
    // A refused facility uses up the single opening: local0, valid on its own in the next child,
    // fails after it, and openlog is never reached.
    EXPECT_EXIT(
        {
            bool first = OpenSyslog("qel", "local7");
            bool second = OpenSyslog("qel", "local0");
            _exit(!first && !second && !g_opened.called ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The later attempt names another facility and must return false.
    EXPECT_EXIT(
        {
            bool first = OpenSyslog("qel", "local0");
            bool ok = first && g_opened.called && g_opened.ident == "qel" &&
                      g_opened.option == LOG_PID && g_opened.facility == LOG_LOCAL0;
            _exit(ok && !OpenSyslog("qel", "user") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            bool ok = OpenSyslog("", "authpriv") && g_opened.nullIdent &&
                      g_opened.facility == LOG_AUTHPRIV;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
