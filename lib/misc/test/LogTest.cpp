// The support library's log keeps process-wide state (registered outputs are
// never removed), so every case runs in a child process of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/misc/Log.h"

namespace {

// Collects what the callbacks receive. The parent process does not run the bodies that fill it, so
// each child starts with an empty list.
std::vector<std::pair<int, std::string>>& Received() {
    static std::vector<std::pair<int, std::string>> lines;
    return lines;
}

// Copies the line into a string, so the log's pointer need not outlive the call.
void Collect(int level, const char* line) { Received().emplace_back(level, line); }

// Ends the child: status 0 when every check held, else 1 with the reason.
#define CHILD_CHECK(cond)                                                         \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
            _exit(1);                                                             \
        }                                                                         \
    } while (0)

template <class F>
void RunChild(F&& body) {
    body();
    // _exit skips exit handlers and static destructors, so leaving the child cannot fail the test
    // by itself or run the test program's own cleanup.
    _exit(0);
}
// Variadic because the preprocessor splits a body at commas outside parentheses; __VA_ARGS__ puts
// it back together. The empty pattern accepts any stderr text, so the exit status alone decides.
#define IN_CHILD(...) \
    EXPECT_EXIT((RunChild([&] { __VA_ARGS__; })), testing::ExitedWithCode(0), "")

// Messages logged before an output exists are held back and delivered during registration, in
// order. A message with two lines arrives as two calls, and a missing final newline is added:
// three messages make four lines. Warnings carry level 3 and Log messages level 5.
TEST(SupportLogTest, EarlyMessagesAreReplayedLineByLineOnRegistration) {
    IN_CHILD({
        Warning("early %d\nsecond line\n", 1);
        Log("informational");
        Log("third");
        CHILD_CHECK(Received().empty());
        CHILD_CHECK(Log_InitWithCustom(&Collect, 7) != nullptr);
        auto& got = Received();
        CHILD_CHECK(got.size() == 4);
        CHILD_CHECK(got[0] == std::make_pair(3, std::string("early 1\n")));
        CHILD_CHECK(got[1] == std::make_pair(3, std::string("second line\n")));
        CHILD_CHECK(got[2] == std::make_pair(5, std::string("informational\n")));
        CHILD_CHECK(got[3].second == "third\n");
        Warning("after");
        CHILD_CHECK(got.size() == 5 && got[4].second == "after\n");
    });
}

// A larger number means a less important message: an output at level 3 takes warnings, which are
// level 3 themselves, and drops Log messages at level 5.
TEST(SupportLogTest, OutputLevelFiltersMessages) {
    IN_CHILD({
        CHILD_CHECK(Log_InitWithCustom(&Collect, 3) != nullptr);
        Log("dropped");
        Warning("kept");
        CHILD_CHECK(Received().size() == 1 && Received()[0].second == "kept\n");
    });
}

// 1000 characters pass whole. The 40000-byte message is cut to fewer than 32767 bytes including
// its newline. With two bytes per character, an even length without the newline means no character
// was split, and the comparison shows the rest is an unchanged prefix.
TEST(SupportLogTest, LongMessagesAreWholeOrCutAtACharacterBoundary) {
    IN_CHILD({
        CHILD_CHECK(Log_InitWithCustom(&Collect, 7) != nullptr);
        std::string thousand(1000, 'k');
        Log("%s", thousand.c_str());
        CHILD_CHECK(Received().size() == 1 && Received()[0].second == thousand + "\n");
        // Two-byte characters: a cut must not split one.
        std::string big;
        while (big.size() < 40000) big += "\xc3\xa9";
        Log("%s", big.c_str());
        CHILD_CHECK(Received().size() == 2);
        const std::string& cut = Received()[1].second;
        CHILD_CHECK(cut.size() < 32767 && cut.size() > 32000);
        CHILD_CHECK(cut.back() == '\n');
        CHILD_CHECK((cut.size() - 1) % 2 == 0);
        CHILD_CHECK(cut.compare(0, cut.size() - 1, big, 0, cut.size() - 1) == 0);
    });
}

void LogsFromInside(int level, const char* line) {
    Received().emplace_back(level, line);
    // The nested line differs from "outer", so the inner call records it and returns, and the
    // recursion stops at that depth.
    if (std::string(line) == "outer\n") Log("from the callback");
    // Delivered before this callback returns.
    if (std::string(line) == "outer\n") Received().emplace_back(-1, "returning");
}

// Logging from a callback must neither deadlock nor be put off. The order is the outer line, the
// nested one, then the marker the outer callback adds after its Log call returns.
TEST(SupportLogTest, MessageFromInsideTheCallbackIsDeliveredAtOnce) {
    IN_CHILD({
        CHILD_CHECK(Log_InitWithCustom(&LogsFromInside, 7) != nullptr);
        Log("outer");
        auto& got = Received();
        CHILD_CHECK(got.size() == 3);
        CHILD_CHECK(got[1].second == "from the callback\n");
        CHILD_CHECK(got[2].second == "returning");
    });
}

// Creation refuses a null or empty name, a null callback, and the levels 25 and -2. Destroying
// null succeeds, but a registered output cannot be destroyed. Names must be unique among
// registered outputs, and ten is the limit.
TEST(SupportLogTest, RegistrationRules) {
    IN_CHILD({
        CHILD_CHECK(Log_NewCustomOutput(nullptr, &Collect, 3) == nullptr);
        CHILD_CHECK(Log_NewCustomOutput("", &Collect, 3) == nullptr);
        CHILD_CHECK(Log_NewCustomOutput("x", nullptr, 3) == nullptr);
        CHILD_CHECK(Log_NewCustomOutput("x", &Collect, 25) == nullptr);
        CHILD_CHECK(Log_NewCustomOutput("x", &Collect, -2) == nullptr);
        CHILD_CHECK(Log_DestroyOutput(nullptr));

        LogOutput* first = Log_InitWithCustom(&Collect, 3);
        CHILD_CHECK(first != nullptr);
        CHILD_CHECK(!Log_DestroyOutput(first));
        // A second custom output of the same name.
        CHILD_CHECK(Log_InitWithCustom(&Collect, 3) == nullptr);
        for (int i = 1; i < 10; ++i) {
            // Nine more names beside the first output fill all ten places. A refused output still
            // belongs to its creator, who can therefore destroy the eleventh.
            std::string name = "out" + std::to_string(i);
            CHILD_CHECK(Log_RegisterOutput(Log_NewCustomOutput(name.c_str(), &Collect, 3)));
        }
        LogOutput* eleventh = Log_NewCustomOutput("out10", &Collect, 3);
        CHILD_CHECK(!Log_RegisterOutput(eleventh));
        CHILD_CHECK(Log_DestroyOutput(eleventh));
        // Every registered output receives a message.
        Warning("to all");
        CHILD_CHECK(Received().size() == 10);
    });
}

// A caller may log between a failing call and its own use of errno, so logging must restore the
// value. Two different error codes are used so that the second check cannot pass on a leftover of
// the first.
TEST(SupportLogTest, ErrnoIsPreserved) {
    IN_CHILD({
        CHILD_CHECK(Log_InitWithCustom(&Collect, 7) != nullptr);
        errno = ENOSPC;
        Warning("keeps errno %s", "intact");
        CHILD_CHECK(errno == ENOSPC);
        errno = EACCES;
        Log("before any output too");
        CHILD_CHECK(errno == EACCES);
    });
}

}  // namespace
