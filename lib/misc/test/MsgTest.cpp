#include "lib/misc/msg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/misc/Log.h"

namespace {

std::string ToString(const MsgList* m) {
    char* s = MsgList_ToString(m);
    std::string out = s ? s : "<none>";
    std::free(s);
    return out;
}

TEST(MsgTest, HasMsgID) {
    struct Case {
        const char* s;
        bool has;
    } cases[] = {
        {"@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file", true},
        {"@&!*@*@(a)", true},
        {"@&!*@*@()empty id", true},
        {"@&!*@*@(unclosed", false},
        {"@&!*@*@msg.x)text", false},
        {"@&!*@*(msg.x)short marker", false},
        {"plain text", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(c.has, Msg_HasMsgID(c.s));
    }
}

TEST(MsgTest, ListsAreNewestFirstAndEndInNewlines) {
    MsgList* list = nullptr;
    MsgList_Append(&list, MSGID(msg.one) "first %d", 1);
    MsgList_Append(&list, MSGID(msg.two) "second %s\n", "two");
    MsgList_Append(&list, MSGID(msg.three) "third %2$s %1$s", "b", "a");
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ("msg.three", list->id);
    EXPECT_STREQ("third %2$s %1$s", list->format);
    EXPECT_EQ("third a b\nsecond two\nfirst 1\n", ToString(list));
    MsgList_Free(list);
    EXPECT_EQ("<none>", ToString(nullptr));

    // Nothing is kept without a list to keep it in.
    MsgList_Append(nullptr, MSGID(msg.x) "dropped %d", 1);
}

TEST(MsgTest, TextWithoutIdIsStoredLiterally) {
    MsgList* list = nullptr;
    MsgList_Append(&list, "100%% of %s");
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ("msg.literal", list->id);
    ASSERT_EQ(1, list->numArgs);
    EXPECT_STREQ("100%% of %s", list->args[0].v.string8);
    EXPECT_EQ("100%% of %s\n", ToString(list));
    MsgList_Free(list);
}

TEST(MsgTest, ArgumentCarryingAnIdShowsItsDefaultText) {
    MsgList* list = nullptr;
    MsgList_Append(&list, MSGID(msg.outer) "Choose %s.", MSGID(button.ok) "OK");
    EXPECT_EQ("Choose OK.\n", ToString(list));
    MsgList_Free(list);
}

TEST(MsgTest, Localize) {
    char* s = MsgLocalize(MSGID(msg.fileio.eof) "Tried to read beyond the end of the file");
    EXPECT_STREQ("Tried to read beyond the end of the file", s);
    std::free(s);
    s = MsgLocalize("no id");
    EXPECT_STREQ("no id", s);
    std::free(s);
    std::string longId = "@&!*@*@(" + std::string(128, 'x') + ")text";
    EXPECT_DEATH(std::free(MsgLocalize(longId.c_str())), "VERIFY lib/misc/msg:");
    std::string maxId = "@&!*@*@(" + std::string(127, 'x') + ")text";
    s = MsgLocalize(maxId.c_str());
    EXPECT_STREQ("text", s);
    std::free(s);
}

TEST(MsgTest, MalformedFormatStopsTheProcess) {
    MsgList* list = nullptr;
    EXPECT_DEATH(MsgList_Append(&list, MSGID(msg.bad) "%d and %1$d", 1, 2),
                 "MsgList_VAppend error: MsgFmt_GetArgs: error in format string\nformat "
                 "<@&!\\*@\\*@\\(msg.bad\\)%d and %1\\$d>");
}

// Log lines, collected in the child processes of the tests below.
std::string* g_logged;
void CollectLog(int, const char* line) { *g_logged += line; }

void CaptureLog() {
    g_logged = new std::string;
    LogOutput* out = Log_NewCustomOutput("msgtest", CollectLog, 24);
    if (!out || !Log_RegisterOutput(out)) std::abort();
}

class MsgLogTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MsgLogTest, ListLogAndThreadListReset) {
    EXPECT_EXIT(
        {
            CaptureLog();
            MsgList* list = nullptr;
            MsgList_Append(&list, MSGID(msg.a) "alpha %d", 1);
            MsgList_Append(&list, MSGID(msg.b) "beta\n");
            MsgList_Log(list);
            MsgList_Free(list);

            Msg_Append(MSGID(msg.first) "first %s", "x");
            Msg_Append(MSGID(msg.second) "second");
            // Another thread's list is its own.
            std::thread([] {
                Msg_Append(MSGID(msg.other) "other thread");
                Msg_Reset(false);
            }).join();
            Msg_Reset(true);
            Msg_Reset(true);  // empty now: nothing more
            std::fputs(g_logged->c_str(), stderr);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "^\\[msg.b\\] beta\n\\[msg.a\\] alpha 1\nMsg_Reset:\n\\[msg.first\\] first x\n"
        "\\[msg.second\\] second\n-{40}\n$");
}

}  // namespace
