/*
 * Checks how configuration values are looked up, parsed and defaulted, and how log setup and the
 * event log act on them. Tests put values into the process's one configuration under
 * slash-separated paths and read them back with dotted keys, while a LogCapture on the root logger
 * shows whether a warning was written. Configuration and root logger are shared by all tests of
 * the process, which is why several tests end by removing their node or restoring the level.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kvx/common/KvxConfig.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Logger.h"

namespace {

// Dots turn into slashes only outside square brackets, so a bracketed key may hold dots of its
// own. A bracket that is never closed protects the rest of the key: "a[x.y" stays as it is.
TEST(KvxConfig, KeyTranslation) {
    struct Case {
        const char* key;
        const char* path;
    } cases[] = {
        {"qel.clusterPollInterval", "qel/clusterPollInterval"},
        {"a.b[c.d].e", "a/b[c.d]/e"},
        {"a[x.y", "a[x.y"},
        {"a[x.y].b[z]", "a[x.y]/b[z]"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KvxConfig::TranslateKey(c.key), c.path) << c.key;
}

// The whole text has to be a number, with leading blanks and a sign allowed: "5s" gives the
// default 77 and a warning. A number too large for 64 bits is held at INT64_MAX without a warning,
// and an absent value gives the default silently.
TEST(KvxConfig, LongValuesAndInvalidText) {
    struct Case {
        const char* text;  // nullptr: absent
        int64_t expected;
        bool warns;
    } cases[] = {
        {nullptr, 77, false},
        {"5", 5, false},
        {"  -12", -12, false},
        {"+3", 3, false},
        {"5s", 77, true},
        {"abc", 77, true},
        {"99999999999999999999", INT64_MAX, false},
    };
    for (const Case& c : cases) {
        KvxTest::SetConfig("qel/clusterPollInterval", c.text ? c.text : "");
        // A new capture for each row, so a warning from an earlier row cannot satisfy this one.
        KvxTest::LogCapture log;
        EXPECT_EQ(KvxConfig::GetLong(77, "qel.clusterPollInterval"), c.expected)
            << (c.text ? c.text : "(absent)");
        EXPECT_EQ(
            log.Contains("[KvxConfig] Invalid long property: qel.clusterPollInterval"),
            c.warns)
            << (c.text ? c.text : "(absent)");
    }
    KvxTest::SetConfig("qel/clusterPollInterval", "");
}

// Letter case does not matter, but "yes" and "1" are not booleans. Both rows expect their own
// default back, true and false, together with a warning.
TEST(KvxConfig, BooleanValuesAndInvalidText) {
    struct Case {
        const char* text;
        bool defaultValue;
        bool expected;
        bool warns;
    } cases[] = {
        {"TRUE", false, true, false},
        {"False", true, false, false},
        {"yes", true, true, true},
        {"1", false, false, true},
    };
    for (const Case& c : cases) {
        KvxTest::SetConfig("debug/crashOnError", c.text);
        KvxTest::LogCapture log;
        EXPECT_EQ(KvxConfig::GetBool(c.defaultValue, "debug.crashOnError"), c.expected)
            << c.text;
        EXPECT_EQ(
            log.Contains("[KvxConfig] Invalid boolean property: debug.crashOnError"),
            c.warns)
            << c.text;
    }
    KvxTest::SetConfig("debug/crashOnError", "");
    EXPECT_TRUE(KvxConfig::GetBool(true, "debug.crashOnError"));
}

TEST(KvxConfig, StringsKeepTheDefaultWhenAbsentAndSeeLaterChanges) {
    std::string value;
    KvxConfig::GetString(value, "ozo", "kvxd.cert.prefix.ssl");
    EXPECT_EQ(value, "ozo");
    // Without a default argument the output is overwritten with empty text; the "ozo" from the
    // call before does not survive.
    KvxConfig::GetString(value, "kvxd.cert.prefix.ssl");
    EXPECT_EQ(value, "");
    KvxTest::SetConfig("kvxd/cert/prefix/ssl", "host1");
    KvxConfig::GetString(value, std::string("ozo"), "kvxd.cert.prefix.ssl");
    EXPECT_EQ(value, "host1");
    KvxTest::SetConfig("kvxd/cert/prefix/ssl", "");
}

// An unknown level name (they are case-sensitive) is written back to the
// file as "info", and the root logger runs at info.
TEST(KvxConfig, LogInitRewritesAnUnknownLevel) {
    KvxTest::SetConfig("log/level", "VERBOSE");
    // Starting from another level proves that the Info found below was set by KvxLog_Init.
    Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Trivia);
    ASSERT_TRUE(KvxLog_Init("qel"));
    EXPECT_EQ(Quillet::Service::GetDefaultLogger()->GetLevel(),
              Quillet::Service::Level::Info);
    std::stringstream file;
    file << std::ifstream(KvxTest::ConfigPath()).rdbuf();
    EXPECT_NE(file.str().find("<level>info</level>"), std::string::npos) << file.str();
    EXPECT_EQ(file.str().find("VERBOSE"), std::string::npos);
    // Once only: a second call changes nothing.
    KvxTest::SetConfig("log/level", "error");
    EXPECT_TRUE(KvxLog_Init("qel"));
    EXPECT_EQ(Quillet::Service::GetDefaultLogger()->GetLevel(),
              Quillet::Service::Level::Info);
}

TEST(KvxConfig, LogEventLevelsAndTheSilentRoot) {
    // Static, so that the hook, a lambda without captures, can reach them.
    static int hookCalls = 0;
    static std::string hookText;
    KvxdLogEvent_SetHook([](int type, const std::string& text) {
        ++hookCalls;
        hookText = std::to_string(type) + ":" + text;
    });
    Quillet::Service::Logger* root = Quillet::Service::GetDefaultLogger();
    int32_t saved = root->GetLevel();
    root->SetLevel(Quillet::Service::Level::Error);
    {
        KvxTest::LogCapture log;
        // At root level Error a type 12 event is dropped before the hook is called, although its
        // second argument is true; type 13 below still reaches both log and hook.
        KvxdLogEvent(12, true, "warned %d", 1);
        EXPECT_FALSE(log.Contains("warned 1"));
        EXPECT_EQ(hookCalls, 0);
        KvxdLogEvent(13, true, "stopping the %s service", "qel");
        EXPECT_TRUE(log.Contains("stopping the qel service"));
        EXPECT_EQ(hookText, "13:stopping the qel service");
    }
    root->SetLevel(Quillet::Service::Level::Info);
    {
        // Longer than the first buffer: nothing is cut.
        std::string big(9000, 'x');
        KvxTest::LogCapture log;
        // The marker follows 9000 characters, so it would be missing if the text were cut. The
        // count of hook calls stays at 1 because the second argument is false.
        KvxdLogEvent(11, false, "%s<end>", big.c_str());
        EXPECT_TRUE(log.Contains("x<end>"));
        EXPECT_EQ(hookCalls, 1);
    }
    root->SetLevel(saved);
    KvxdLogEvent_SetHook(nullptr);
    // Type 7 ends the process; the death test runs the call in a child process, so the other tests
    // go on.
    EXPECT_DEATH(KvxdLogEvent(7, false, "x"), "");
}

}  // namespace
