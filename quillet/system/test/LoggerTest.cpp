/*
 * Checks how log records become lines and which writers receive them: prefixes, escaping, thread
 * context, levels, rules for named loggers, recursion and concurrent writing. Most tests log
 * through a root logger over a string, or hang a string writer on the default logger, and compare
 * the resulting text, often after Messages has cut the prefixes off. Where the prefix itself
 * matters, the clock and thread id are replaced by fixed functions, and a LineSettings object puts
 * the process-wide settings back at the end. Thread context is set in short-lived threads so that
 * it disappears with them. Cases that abort, change the time zone or set the product state run in
 * child processes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib/misc/productState.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Exception.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/LogThreadState.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

using namespace Quillet;
using namespace Quillet::Service;

namespace {

// A leap day with one-digit fields, so that padding shows: it prints as
// 2024-02-29T13:05:09.007+05:30.
System::DateTime FixedClock() {
    System::DateTime t;
    // Century and year are separate fields: 20 and 24 together print as 2024.
    t.century = 20;
    t.year = 24;
    t.month = 2;
    t.day = 29;
    t.hour = 13;
    t.minute = 5;
    t.second = 9;
    t.milliseconds = 7;
    // The offset is in minutes and counts against the printed sign: -330 is 5 * 60 + 30 minutes
    // east of UTC.
    t.offset = -330;  // UTC+05:30
    return t;
}

// Four digits, to show that the prefix pads the id to five: 01234.
int64_t FixedThreadId() { return 1234; }

// Restores the process-wide line settings that a test changes.
class LineSettings {
public:
    // Puts back fixed defaults, not the values found before, with null standing for the built-in
    // clock and thread id. As a destructor it also runs when an ASSERT returns early. Tests
    // declare the object before they change a setting.
    ~LineSettings() {
        SetLogClock(nullptr);
        SetLogThreadIdSource(nullptr);
        SetUseOldLogPrefix(false);
        SetComponentName("-");
        SetLogFastPath(true);
    }
};

// A root logger over a string, for lines of its own.
struct Captured {
    // Declared before logger and therefore destroyed after it, so the text outlives the logger
    // that writes to it.
    Ref<StringWriter> text;
    Ref<Logger> logger;
    explicit Captured(const std::string& name) {
        CreateStringWriter(text);
        // The name becomes the "sub=" part of each line; "capture" only names the writer within
        // the output.
        CreateRootLoggerWithWriter(logger, text.GetPtr(), "capture", name);
        // Trivia is the highest level, so the logger itself holds nothing back until a test lowers
        // it.
        logger->SetLevel(Level::Trivia);
    }
    std::string Get() const { return text->GetString(); }
};

// Lines of the default logger and its children, while it lives.
class DefaultCapture {
public:
    // The writer takes every level, but the default logger's own level still applies to what is
    // sent through it.
    explicit DefaultCapture(const std::string& name) : _name(name) {
        CreateStringWriter(_text);
        Ref<LogWriter> writer;
        CreateLogWriter(writer, _text.GetPtr(), Level::Trivia);
        // The name must not be in use on the default output, since AddWriter throws
        // AlreadyExistsException for a taken one. Each test therefore passes a name of its own.
        GetDefaultLogger()->GetOutput()->AddWriter(_name, writer.GetPtr());
    }
    ~DefaultCapture() {
        Ref<LogWriter> removed;
        // The default logger outlives the test, so the writer has to be taken off again under the
        // same name. The removed writer is released at the end of this scope.
        GetDefaultLogger()->GetOutput()->RemoveWriter(_name, removed);
    }
    std::string Get() const { return _text->GetString(); }

private:
    // Kept because the destructor needs it to find the writer.
    std::string _name;
    Ref<StringWriter> _text;
};

// The message part of every line.
std::vector<std::string> Messages(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts as a line.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // The search for "] " starts at the tag because the thread id closes with the same two
        // characters: in "-[01234] [Originator@4417 sub=Mod] hi" a search from the start would
        // return the rest of the prefix as well. A line without the tag is searched from its
        // beginning.
        size_t tag = line.find("@4417 sub=");
        size_t body = line.find("] ", tag == std::string::npos ? 0 : tag);
        // A line without "] ", such as a "--> " continuation, is kept whole. Otherwise the 2 skips
        // the bracket and the space.
        out.push_back(body == std::string::npos ? line : line.substr(body + 2));
        start = end + 1;
    }
    return out;
}

TEST(LogLineTest, GoldenPrefixes) {
    struct Case {
        bool oldPrefix;
        const char* expected;
    } cases[] = {
        {false,
         "2024-02-29T13:05:09.007+05:30 info qel[01234] [Originator@4417 sub=Mod opID=x1] "
         "hello 7\n"},
        {true, "2024-02-29T13:05:09.007+05:30 [01234 info 'Mod' opID=x1] hello 7\n"},
    };
    // Comes before the first change, so the defaults return even if a later step fails.
    LineSettings restore;
    SetLogClock(&FixedClock);
    SetLogThreadIdSource(&FixedThreadId);
    SetComponentName("qel");
    for (const Case& c : cases) {
        SetUseOldLogPrefix(c.oldPrefix);
        // A new logger and text for each form, so the comparison sees exactly one line.
        Captured out("Mod");
        // The context belongs to the thread that sets it. A fresh thread starts with none and
        // takes "opID" away with it, so the second case is not affected by the first. The join
        // also makes sure the line is written before it is read.
        std::thread([&] {
            SetThreadLogContext("opID", "x1");
            Log(out.logger.GetPtr(), Level::Info, "hello %1", 7);
        }).join();
        EXPECT_EQ(out.Get(), c.expected);
    }
}

// Offset 0 prints as "Z" and not as "+00:00", and an id wider than five digits is printed in full.
// The context keys come out sorted, "opID" before "zeta", although "zeta" was set first.
TEST(LogLineTest, UtcZoneAndContextOrder) {
    LineSettings restore;
    SetLogClock([] {
        System::DateTime t = FixedClock();
        t.offset = 0;
        return t;
    });
    // The return type is spelled out because the lambda must convert to the same function type as
    // FixedThreadId; the plain literal would make it int.
    SetLogThreadIdSource([]() -> int64_t { return 1234567; });
    Captured out("Mod");
    std::thread([&] {
        SetThreadLogContext("zeta", "1");
        SetThreadLogContext("opID", "x1");
        SetThreadLogContext("OPID", "x2");  // the same key, spelled first as "opID"
        Log(out.logger.GetPtr(), Level::Warning, "m");
    }).join();
    EXPECT_EQ(out.Get(),
              "2024-02-29T13:05:09.007Z warning -[1234567] [Originator@4417 sub=Mod opID=x2 "
              "zeta=1] m\n");
}

// A removed key leaves the prefix, and the next key set, another one or the
// same in another spelling, shows under its own name with its own value.
TEST(LogLineTest, ContextKeysRemovedAndSetAgain) {
    LineSettings restore;
    SetLogClock(&FixedClock);
    SetLogThreadIdSource(&FixedThreadId);
    SetComponentName("qel");
    Captured out("Mod");
    std::thread([&] {
        SetThreadLogContext("opID", "x1");
        // An empty value removes the key, so line "a" has no context at all.
        SetThreadLogContext("opID", "");
        Log(out.logger.GetPtr(), Level::Info, "a");
        // Forty characters after a removed value of two, so any leftover of the old key, value or
        // length would show in the line.
        SetThreadLogContext("zeta", std::string(40, 'z'));
        Log(out.logger.GetPtr(), Level::Info, "b");
        SetThreadLogContext("zeta", "");
        // Here "opID" has been removed, so the new spelling is the first one and is printed. While
        // the key still exists, as in the test above, the older spelling stays.
        SetThreadLogContext("OPID", "x2");
        Log(out.logger.GetPtr(), Level::Info, "c");
    }).join();
    // Stops before the closing bracket so that each expected line can add its own context.
    const std::string prefix = "2024-02-29T13:05:09.007+05:30 info qel[01234] [Originator@4417 sub=Mod";
    EXPECT_EQ(out.Get(), prefix + "] a\n" + prefix + " zeta=" + std::string(40, 'z') + "] b\n" +
                             prefix + " OPID=x2] c\n");
}

// A clock the test steps by hand.
System::DateTime g_steppedTime;
// SetLogClock takes a plain function, which can't capture anything, so the time is handed over
// through a global.
System::DateTime SteppedClock() { return g_steppedTime; }

// The line time is made again only when the second or the zone changes: the
// lines of one thread across millisecond, second and day boundaries, a step
// back and a change of zone alone, and after each change of the line
// settings, which the cached prefix tails must follow.
TEST(LogLineTest, CachedPrefixFollowsTheClockAndTheSettings) {
    LineSettings restore;
    SetLogClock(&SteppedClock);
    SetLogThreadIdSource(&FixedThreadId);
    SetComponentName("qel");
    Captured out("Mod");
    // Year and month stay those of FixedClock. The arguments are plain int for readable calls, and
    // the casts fit them to the narrower fields.
    auto at = [](int day, int hour, int minute, int second, int ms, int offset) {
        System::DateTime t = FixedClock();
        t.day = static_cast<uint8_t>(day);
        t.hour = static_cast<uint8_t>(hour);
        t.minute = static_cast<uint8_t>(minute);
        t.second = static_cast<uint8_t>(second);
        t.milliseconds = static_cast<uint16_t>(ms);
        t.offset = static_cast<int16_t>(offset);
        return t;
    };
    // Each step differs from the one before in a chosen way. The last two change nothing but the
    // offset: -60 must print as +01:00 and 90 as -01:30, which a cache keyed on the second alone
    // would miss.
    const System::DateTime steps[] = {
        at(28, 23, 59, 59, 998, 0), at(28, 23, 59, 59, 999, 0),  // the next millisecond
        at(29, 0, 0, 0, 0, 0),                                   // second, minute, day
        at(29, 0, 0, 0, 1, 0),      at(28, 23, 59, 59, 500, 0),  // stepped back
        at(28, 23, 59, 59, 500, -60),                            // the zone alone
        at(28, 23, 59, 59, 500, 90),
    };
    // All lines come from a single thread on purpose: a new thread for each step would not meet
    // the text kept from the previous one.
    std::thread([&] {
        for (const System::DateTime& t : steps) {
            g_steppedTime = t;
            Log(out.logger.GetPtr(), Level::Info, "s");
        }
        // The time stands still from here on, so only the changed setting can alter the prefix.
        // The warning that follows the info line in the old style checks that the level part
        // changes too.
        SetComponentName("other");
        Log(out.logger.GetPtr(), Level::Info, "n");
        SetUseOldLogPrefix(true);
        Log(out.logger.GetPtr(), Level::Info, "o");
        Log(out.logger.GetPtr(), Level::Warning, "w");
    }).join();
    const char* tail = " info qel[01234] [Originator@4417 sub=Mod] s\n";
    std::string expected = std::string("2024-02-28T23:59:59.998Z") + tail +
                           "2024-02-28T23:59:59.999Z" + tail +
                           "2024-02-29T00:00:00.000Z" + tail +
                           "2024-02-29T00:00:00.001Z" + tail +
                           "2024-02-28T23:59:59.500Z" + tail +
                           "2024-02-28T23:59:59.500+01:00" + tail +
                           "2024-02-28T23:59:59.500-01:30" + tail +
                           "2024-02-28T23:59:59.500-01:30 info other[01234] "
                           "[Originator@4417 sub=Mod] n\n"
                           "2024-02-28T23:59:59.500-01:30 [01234 info 'Mod'] o\n"
                           "2024-02-28T23:59:59.500-01:30 [01234 warning 'Mod'] w\n";
    EXPECT_EQ(out.Get(), expected);
}

// The wall clock's line time, cached per second, against the time made
// afresh for every reading: around a change to summer time, at millisecond
// and second boundaries, stepped back and forth, and before the epoch. TZ is
// process-wide, so the zone is set in a child.
TEST(LogLineDeathTest, CachedLocalTimeMatchesEveryReading) {
    // Runs in the child and reports through the exit code. A single LogTimeText takes all the
    // readings in turn, while a new DateTime gives the expected text for each.
    auto check = [] {
        // Standard time is one hour ahead of UTC. Summer time starts on the last Sunday of March
        // at 02:00 local time, which is 01:00 UTC, and ends on the last Sunday of October at
        // 03:00. tzset makes the C library take the new value.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        const int64_t change = 1711846800LL * 1000000;  // 2024-03-31T01:00:00Z
        // The readings are microseconds, the text has milliseconds: change - 1001 lies in .998 of
        // the last second, change - 1000 in .999. The larger distances are one hour and one day.
        // Below zero the value must round down and not towards zero: -1 is .999 of the second
        // before the epoch, and -1000001 belongs to the second before that.
        const int64_t readings[] = {
            change - 1001, change - 1000, change - 999, change - 1, change, change + 1,
            change + 999,  change + 1000, change - 2,   change,     change + 3600000000LL,
            change - 86400000000LL, -1000001, -1000000, -999999, -1, 0, 999, 1000,
        };
        // Lives outside the loop, since the point is what it carries over from one reading to the
        // next.
        Service::LogTimeText cached;
        int wrong = 0;
        for (int64_t micros : readings) {
            System::DateTime fresh(micros, true);
            // A date such as 2024-03-31 takes 10 characters and a time with milliseconds 12, each
            // plus the terminator.
            char date[12], time[16];
            fresh.FormatDate(date, sizeof date);
            fresh.FormatTime(time, sizeof time);
            std::string expected = std::string(date) + "T" + time + fresh.FormatZone();
            cached.SetLocal(micros);
            std::string got(cached.GetText(), cached.GetLength());
            if (got != expected) {
                std::fprintf(stderr, "%lld: %s, not %s\n", static_cast<long long>(micros),
                             got.c_str(), expected.c_str());
                // Counts and goes on, so that standard error lists all mismatches of a run.
                ++wrong;
            }
        }
        std::exit(wrong == 0 ? 0 : 1);
    };
    // The suite name ends in DeathTest, which makes gtest run it ahead of the ordinary suites,
    // before their threads have been started.
    EXPECT_EXIT(check(), testing::ExitedWithCode(0), "");
}

// Control characters become "\\x" and two hex digits, and a newline is followed by "--> " so that
// a continuation can't be taken for a new record. Tab, carriage return and bytes from 0x80 up pass
// unchanged, even a lone 0xff that is not valid UTF-8.
TEST(LogLineTest, EscapesAndContinuationLines) {
    struct Case {
        std::string message;
        std::string written;
    } cases[] = {
        {"a\nb", "a\n--> b"},
        {std::string("x\x1by"), "x\\x1by"},
        {std::string("\x01\x08\x0b\x0c\x0e\x1f\x7f"), "\\x01\\x08\\x0b\\x0c\\x0e\\x1f\\x7f"},
        {std::string("tab\there\r\xc3\xa9\xff"), std::string("tab\there\r\xc3\xa9\xff")},
    };
    for (const Case& c : cases) {
        Captured out("Esc");
        // The message goes in as an argument, so its text is not read as a format.
        Log(out.logger.GetPtr(), Level::Info, "%1", c.message);
        std::string text = out.Get();
        // Looks for "] " only after "sub=", because the bracketed thread id earlier in the line
        // ends the same way.
        size_t body = text.find("] ", text.find("sub="));
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(text.substr(body + 2), c.written + "\n");
    }
}

// Text is scanned a word at a time: a byte that needs escaping, or one that
// only looks like it might, is found at every position of a longer message.
TEST(LogLineTest, EscapesAtEveryPositionOfALongMessage) {
    // A null written means that the byte stays as it is. The values sit on both sides of each
    // boundary: 0x1f is escaped and 0x20 is not, 0x7e is not and 0x7f is, and 0x80 and 0xff have
    // the top bit set.
    struct Byte {
        char c;
        const char* written;
    } bytes[] = {{'\x00', nullptr}, {'\x01', "\\x01"}, {'\x09', nullptr}, {'\x0a', "\n--> "},
                 {'\x0d', nullptr}, {'\x1f', "\\x1f"}, {'\x20', nullptr},  {'\x7e', nullptr},
                 {'\x7f', "\\x7f"}, {'\x80', nullptr}, {'\xff', nullptr}};
    for (const Byte& b : bytes) {
        // 24 bytes span three words of eight, so the byte passes through each place in a first, a
        // middle and a last word.
        for (size_t at = 0; at < 24; ++at) {
            std::string message(24, 'a');
            message[at] = b.c;
            // With 0x01 at position 2 this gives "aa", then "\\x01", then 21 more letters. The
            // string built from one char keeps the zero byte too, which a C string would lose.
            std::string written = message.substr(0, at) +
                                  (b.written ? std::string(b.written) : std::string(1, b.c)) +
                                  message.substr(at + 1);
            Captured out("Esc");
            Log(out.logger.GetPtr(), Level::Info, "%1", message);
            std::string text = out.Get();
            size_t body = text.find("] ", text.find("sub="));
            ASSERT_NE(body, std::string::npos);
            // Cast through unsigned char so that the trace shows 0xff as 255 and not as -1.
            EXPECT_EQ(text.substr(body + 2), written + "\n")
                << "byte " << static_cast<int>(static_cast<unsigned char>(b.c)) << " at " << at;
        }
    }
}

TEST(LogLineTest, PlainTextIsCutAtFourMiB) {
    Captured out("Big");
    // 4194304 is 4 * 1024 * 1024, and the text is 100 bytes longer.
    std::string huge(4194304 + 100, 'h');
    Log(out.logger.GetPtr(), Level::Info, huge.c_str());
    std::vector<std::string> messages = Messages(out.Get());
    ASSERT_EQ(messages.size(), 1u);
    // Exactly the limit remains: the prefix does not count towards it, and no mark is added at the
    // cut.
    EXPECT_EQ(messages[0].size(), 4194304u);
    // The text entry prints its text as it is, placeholders included.
    Captured plain("Plain");
    Log(plain.logger.GetPtr(), Level::Info, std::string("100%1 %%"));
    EXPECT_EQ(Messages(plain.Get())[0], "100%1 %%");
}

TEST(LogLineTest, SecretArgumentsNeverReachTheLine) {
    Captured out("Sec");
    std::string password = "hunter2";
    // The mask shows nothing of the secret's length: eight stars for seven letters.
    Log(out.logger.GetPtr(), Level::Info, "user %1 password %2", "root", Secret(password));
    EXPECT_EQ(Messages(out.Get())[0], "user root password ********");
    // Searches the whole line, prefix included, and not just the message.
    EXPECT_EQ(out.Get().find("hunter2"), std::string::npos);
}

// An argument whose text is made by logging again.
class Noisy : public ObjectImpl {
public:
    // Holds plain pointers, so the logger and the inner object must outlive this one. The tests
    // keep them on the stack, innermost first.
    Noisy(Logger* logger, const Object* inner, const char* name)
        : _logger(logger), _inner(inner), _name(name) {}
    // Called while a record that has this object as an argument is being formatted, so the Log
    // call below starts a second record inside the first. A non-null inner object is an argument
    // of that record in turn and takes the recursion one level deeper; null ends the chain.
    std::string ToString() const override {
        if (_inner) {
            Log(_logger, Level::Info, "%1 inside %2", _inner, _name);
        } else {
            Log(_logger, Level::Info, "innermost");
        }
        return _name;
    }

private:
    Logger* _logger;
    const Object* _inner;
    const char* _name;
};

// Formatting "outer" renders middle, which logs a record that renders deepest, which logs
// "innermost". The deepest record finishes first, so the lines come out in reverse order of their
// start. Nested ones carry their level, and the outermost has no mark.
TEST(LogRecursionTest, NestedRecordsAreLinesOfTheirOwnAndEndFirst) {
    Captured out("Rec");
    Logger* logger = out.logger.GetPtr();
    Noisy deepest(logger, nullptr, "c");
    Noisy middle(logger, &deepest, "b");
    // The cast to Object passes the argument as an object to be rendered by its ToString.
    Log(logger, Level::Info, "outer %1", static_cast<const Object*>(&middle));
    std::vector<std::string> messages = Messages(out.Get());
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "(Log recursion level 3) innermost");
    EXPECT_EQ(messages[1], "(Log recursion level 2) c inside b");
    EXPECT_EQ(messages[2], "outer b");
}

// The chain is one longer than above: outer is level 1, and the records logged by b, c and d are
// levels 2, 3 and 4.
TEST(LogRecursionDeathTest, AFourthLevelAborts) {
    Captured out("Rec4");
    Logger* logger = out.logger.GetPtr();
    Noisy d(logger, nullptr, "d");
    Noisy c(logger, &d, "c");
    Noisy b(logger, &c, "b");
    // The logging call runs in a child, so the abort ends that process and the test can go on.
    EXPECT_EXIT(Log(logger, Level::Info, "outer %1", static_cast<const Object*>(&b)),
                testing::KilledBySignal(SIGABRT), "");
}

// The parameter switches the fast path, so the same guarantee is checked with it off and on.
class ConcurrentRecordsTest : public testing::TestWithParam<bool> {};

// Records of 100 to 5,000 bytes from many threads each arrive whole: a record
// longer than the thread's buffer holds the output for all its pieces.
TEST_P(ConcurrentRecordsTest, EveryRecordArrivesWholeAndUnmixed) {
    LineSettings restore;
    SetLogFastPath(GetParam());
    Captured out("Many");
    constexpr int kThreads = 8, kRecords = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                // The remainder lies between 0 and 4900, which gives sizes from 100 to 5000. For
                // thread 0, record 1 has 100 + 733 = 833 bytes, and record 7 has 100 + (5131 -
                // 4901) = 330.
                size_t size = 100 + (static_cast<size_t>(i) * 733 + t * 311) % 4901;
                // Each thread fills its records with its own letter, so a piece from another
                // thread would stand out.
                std::string body(size, static_cast<char>('a' + t));
                Log(out.logger.GetPtr(), Level::Info, "T%1R%2:%3", t, i, body);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> messages = Messages(out.Get());
    // The bodies contain no newline, so each record is one line: 8 * 150 = 1200.
    ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kRecords));
    // The record number expected next from each thread. Threads may interleave in any way, but a
    // lost, repeated or reordered record breaks its thread's count.
    std::vector<int> next(kThreads, 0);
    for (const std::string& m : messages) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(m.c_str(), "T%dR%d:", &t, &i), 2) << m.substr(0, 40);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++);  // each thread's records in order
        // Must stay the same formula as in the sending loop, as the expected body is rebuilt from
        // the numbers in the line.
        size_t size = 100 + (static_cast<size_t>(i) * 733 + t * 311) % 4901;
        std::string expected = "T" + std::to_string(t) + "R" + std::to_string(i) + ":" +
                               std::string(size, static_cast<char>('a' + t));
        ASSERT_EQ(m, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(FastPath, ConcurrentRecordsTest, testing::Bool());

TEST(LogContextTest, SetGetAndScopes) {
    // A new thread starts without context, so the first call can expect an empty previous value.
    std::thread([] {
        // Setting returns the value that was there before, empty if there was none. Lookup ignores
        // case, as the next line shows.
        EXPECT_EQ(SetThreadLogContext("opID", "x1"), "");
        EXPECT_EQ(GetThreadLogContext("OPid"), "x1");
        {
            // The scope puts the earlier value back at its end. For a key that had none, as with
            // "fresh" below, that means removing it.
            LogContextScope scope("opID", "x2");
            EXPECT_EQ(GetThreadLogContext("opID"), "x2");
        }
        EXPECT_EQ(GetThreadLogContext("opID"), "x1");
        EXPECT_EQ(SetThreadLogContext("opID", ""), "x1");
        EXPECT_EQ(GetThreadLogContext("opID"), "");
        // Removing a key that isn't there is allowed and returns an empty value.
        EXPECT_EQ(SetThreadLogContext("absent", ""), "");
        {
            LogContextScope scope("fresh", "v");
        }
        EXPECT_EQ(GetThreadLogContext("fresh"), "");

        std::string value;
        for (int i = 0; i < 300; ++i) value += static_cast<char>('a' + i % 26);
        SetThreadLogContext("long", value);
        auto entry = GetThreadLogContextEntry("long");
        EXPECT_EQ(entry.first, "long");
        // A long value loses its middle: the first 236 characters, three dots and the last 16
        // (positions 284 to 299 of 300) make 255.
        EXPECT_EQ(entry.second, value.substr(0, 236) + "..." + value.substr(284));
        EXPECT_EQ(entry.second.size(), 255u);
        EXPECT_EQ(GetThreadLogContextEntry("nothing").second, "");
    }).join();
}

TEST(LogLevelTest, NamesAndParsing) {
    // The position in the array is the level's number, from 0 for none to 7 for trivia. A lower
    // number is more severe.
    const char* names[] = {"none", "quiet", "panic", "error", "warning", "info", "verbose",
                           "trivia"};
    for (int32_t level = 0; level < 8; ++level) {
        int32_t parsed = -1;
        EXPECT_TRUE(ParseLevelName(names[level], parsed));
        EXPECT_EQ(parsed, level);
        EXPECT_EQ(GetLevelName(level), names[level]);
    }
    // Names are matched by exact case, and a failed parse leaves the output alone: 42 is still
    // there afterwards.
    int32_t parsed = 42;
    EXPECT_FALSE(ParseLevelName("Info", parsed));
    EXPECT_FALSE(ParseLevelName("", parsed));
    EXPECT_EQ(parsed, 42);

    Captured out("Lv");
    // A refused name leaves the level at the trivia that Captured set.
    EXPECT_FALSE(out.logger->SetLevel(std::string("INFO")));
    EXPECT_EQ(out.logger->GetLevelName(), "trivia");
    EXPECT_TRUE(out.logger->SetLevel(std::string("warning")));
    EXPECT_EQ(out.logger->GetLevel(), Level::Warning);
}

TEST(LogLevelTest, InvalidLevelTextIsReported) {
    DefaultCapture capture("levelTestCapture");
    EXPECT_EQ(ParseLogLevel("verbose", Level::Info, "log/x"), Level::Verbose);
    // The only call of the four that is reported. Empty text takes the default silently, and so
    // does a bad name when the third argument, the setting's path, is null.
    EXPECT_EQ(ParseLogLevel("loud", Level::Info, "log/fileLevel"), Level::Info);
    EXPECT_EQ(ParseLogLevel("", Level::Trivia, "log/fileLevel"), Level::Trivia);
    EXPECT_EQ(ParseLogLevel("loud", Level::Error, nullptr), Level::Error);
    std::string text = capture.Get();
    // The "-" before the bracket is the default component name, so this relies on earlier tests
    // having restored it.
    EXPECT_NE(text.find(" error -["), std::string::npos) << text;
    std::vector<std::string> messages = Messages(text);
    ASSERT_EQ(messages.size(), 1u) << text;
    EXPECT_EQ(messages[0], "Invalid log level 'loud' in 'log/fileLevel', defaulting to 'info'");
}

// Info (5) is above the logger's warning (4) and is skipped; warning and error (3) pass. Quiet (1)
// is below even panic (2), so nothing passes and the count stays at 2.
TEST(LogLevelTest, CallsAboveTheLoggerLevelAreSkipped) {
    Captured out("Skip");
    out.logger->SetLevel(Level::Warning);
    QUILLET_LOG(out.logger.GetPtr(), Level::Info, "dropped %1", 1);
    QUILLET_LOG(out.logger.GetPtr(), Level::Warning, "kept %1", 2);
    QUILLET_LOG(out.logger.GetPtr(), Level::Error, "kept %1", 3);
    EXPECT_EQ(Messages(out.Get()), (std::vector<std::string>{"kept 2", "kept 3"}));
    out.logger->SetLevel(Level::Quiet);
    QUILLET_LOG(out.logger.GetPtr(), Level::Panic, "not even panic");
    EXPECT_EQ(Messages(out.Get()).size(), 2u);
}

// Counts its renderings.
struct CountingArg : Printable {
    // Mutable because Print is const, yet has to count its calls.
    mutable int printed = 0;
    void Print(Writer& writer, const char*) const override {
        ++printed;
        writer.Write("x", 1);
    }
};

// A call at a level that neither the logger nor any writer admits formats
// nothing; one that only a writer admits is still written.
TEST(LogLevelTest, ArgumentsOfARecordNoWriterTakesAreNotFormatted) {
    // The writer admits more than the logger does: info against warning. The records go through
    // Log directly, because QUILLET_LOG would stop them at the logger's level.
    Ref<StringWriter> infoText;
    CreateStringWriter(infoText);
    Ref<LogWriter> info;
    CreateLogWriter(info, infoText.GetPtr(), Level::Info);
    Ref<Logger> logger;
    CreateRootLogger(logger, {{"info", info}}, "Lazy");
    logger->SetLevel(Level::Warning);
    CountingArg arg;
    Log(logger.GetPtr(), Level::Verbose, "verbose %1", arg);
    Log(logger.GetPtr(), Level::Verbose, std::string("verbose text"));
    EXPECT_EQ(arg.printed, 0);
    EXPECT_EQ(infoText->GetString(), "");
    Log(logger.GetPtr(), Level::Info, "info %1", arg);
    // One rendering for one written record, after none for the verbose call.
    EXPECT_EQ(arg.printed, 1);
    EXPECT_EQ(Messages(infoText->GetString()), (std::vector<std::string>{"info x"}));
}

TEST(LogRuleTest, PrefixAndExactRules) {
    // The registry is shared by the whole process and its rules stay, so the names "RuleP" and
    // "RuleE" are used nowhere else in these tests.
    LoggerRegistry& registry = LoggerRegistry::GetInstance();
    Ref<Logger> p, px, pq;
    CreateLogger(p, "RuleP");
    CreateLogger(px, "RuleP.x");
    CreateLogger(pq, "RuleP.q");
    // Set before the prefix rule, to show that a logger at quiet keeps its level when such a rule
    // matches it.
    pq->SetLevel(Level::Quiet);
    // An unknown level name is refused, and the call returns false.
    EXPECT_FALSE(registry.SetLoggerLevel("RuleP", "loud", true));
    ASSERT_TRUE(registry.SetLoggerLevel("RuleP", "trivia", true));
    EXPECT_EQ(p->GetLevel(), Level::Trivia);
    EXPECT_EQ(px->GetLevel(), Level::Trivia);
    EXPECT_EQ(pq->GetLevel(), Level::Quiet);
    Ref<Logger> later;
    CreateLogger(later, "RuleP.later");
    // The rule is kept and applied to loggers made after it, not just to those that existed when
    // it was set.
    EXPECT_EQ(later->GetLevel(), Level::Trivia);

    // An exact rule wins over the parent's level, and ends the scan before a
    // later prefix rule.
    ASSERT_TRUE(registry.SetLoggerLevel("RuleE.one", "error", false));
    ASSERT_TRUE(registry.SetLoggerLevel("RuleE.one", "panic", false));  // updates the rule
    ASSERT_TRUE(registry.SetLoggerLevel("RuleE", "verbose", true));
    // Made only after the rules, so both get their levels at creation: "one" from its exact rule,
    // "two" from the prefix.
    Ref<Logger> one, two;
    CreateLogger(one, "RuleE.one");
    CreateLogger(two, "RuleE.two");
    EXPECT_EQ(one->GetLevel(), Level::Panic);
    EXPECT_EQ(two->GetLevel(), Level::Verbose);

    // Listing: sorted by name; loggers of one name each appear.
    Ref<Logger> twin;
    // Loggers may share a name. This one gets trivia from the prefix rule, like the first
    // "RuleP.x".
    CreateLogger(twin, "RuleP.x");
    auto levels = registry.GetLoggerLevels("RuleP");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"RuleP", "trivia"},  {"RuleP.later", "trivia"}, {"RuleP.q", "quiet"},
        {"RuleP.x", "trivia"}, {"RuleP.x", "trivia"}};
    EXPECT_EQ(levels, expected);
    // A destroyed logger leaves the registry; its twin stays.
    twin = nullptr;
    EXPECT_EQ(registry.GetLoggerLevels("RuleP.x").size(), 1u);
}

TEST(LogOutputTest, WriterLevelsAndDuplicateNames) {
    Ref<StringWriter> allText, warnText;
    CreateStringWriter(allText);
    CreateStringWriter(warnText);
    Ref<LogWriter> all, warn;
    CreateLogWriter(all, allText.GetPtr(), Level::Trivia);
    CreateLogWriter(warn, warnText.GetPtr(), Level::Warning);
    Ref<Logger> logger;
    CreateRootLogger(logger, {{"all", all}, {"warn", warn}}, "Out");
    // A new root logger starts at verbose.
    EXPECT_EQ(logger->GetLevel(), Level::Verbose);
    Log(logger.GetPtr(), Level::Error, "e");
    Log(logger.GetPtr(), Level::Warning, "w");
    Log(logger.GetPtr(), Level::Info, "i");
    EXPECT_EQ(Messages(allText->GetString()), (std::vector<std::string>{"e", "w", "i"}));
    EXPECT_EQ(Messages(warnText->GetString()), (std::vector<std::string>{"e", "w"}));

    Ref<LogWriter> other;
    CreateLogWriter(other, allText.GetPtr(), Level::Trivia);
    // The name "warn" is taken, so AddWriter must throw; getting past the call is the failure.
    try {
        logger->GetOutput()->AddWriter("warn", other.GetPtr());
        ADD_FAILURE() << "a second writer named warn was added";
    } catch (const AlreadyExistsException& e) {
        EXPECT_STREQ(e.what(), "Already Exists");
    }
    // Goes once to each original writer: e, w and again make 3 in warn, and e, w, i and again make
    // 4 in all. Had the refused writer stayed attached, the shared text would have grown by two.
    Log(logger.GetPtr(), Level::Warning, "again");
    EXPECT_EQ(Messages(warnText->GetString()).size(), 3u);
    EXPECT_EQ(Messages(allText->GetString()).size(), 4u);  // not delivered twice

    // Closing the root logger closes its writers (a string writer empties)
    // and removes them.
    logger->Close();
    EXPECT_EQ(warnText->GetLength(), 0u);
    // Logging to a closed logger is harmless: with no writers left, both texts stay empty.
    Log(logger.GetPtr(), Level::Error, "after close");
    EXPECT_EQ(warnText->GetLength(), 0u);
    EXPECT_EQ(allText->GetLength(), 0u);
}

TEST(LogOutputTest, WriterThatThrowsIsDroppedAndOthersStillReceive) {
    class Failing : public Writer, public ObjectImpl {
    public:
        // Fails on each write, as a broken device would.
        void Write(const char*, int32_t) override { throw IOException(); }
        void Close() override {}
    };
    Ref<Writer> failing(new Failing());
    Ref<StringWriter> text;
    CreateStringWriter(text);
    Ref<LogWriter> a, b;
    CreateLogWriter(a, failing.GetPtr(), Level::Trivia);
    CreateLogWriter(b, text.GetPtr(), Level::Trivia);
    Ref<Logger> logger;
    // The failing writer is listed ahead of the good one, and the exception must neither keep the
    // line from "b" nor come out of Log.
    CreateRootLogger(logger, {{"a", a}, {"b", b}}, "Fail");
    Log(logger.GetPtr(), Level::Info, "still here");
    EXPECT_EQ(Messages(text->GetString()), (std::vector<std::string>{"still here"}));
}

TEST(TraceHistoryTest, EachOutputHasAZeroedRingOf1024) {
    Ref<LogOutput> a, b;
    CreateLogOutput(a);
    CreateLogOutput(b);
    TraceHistory* history = a->GetTraceHistory();
    ASSERT_NE(history, nullptr);
    EXPECT_NE(history, b->GetTraceHistory());
    // Asking again returns the same history, not a new one.
    EXPECT_EQ(a->GetTraceHistory(), history);
    EXPECT_EQ(history->GetCapacity(), 1024u);
    // The listing always has the full capacity, so slots that were never recorded show up as zero
    // pairs.
    std::vector<TraceHistory::Entry> entries = history->GetEntries();
    ASSERT_EQ(entries.size(), 1024u);
    for (const auto& e : entries) ASSERT_TRUE(e.first == 0 && e.second == 0);
    // The history outlives the output for a holder of a reference.
    Ref<TraceHistory> held(history);
    a = nullptr;
    EXPECT_EQ(held->GetCapacity(), 1024u);
}

// Entries are listed oldest first. With room for 3, recording 1 and 2 leaves one unused slot in
// front, {0, 1, 2}; recording 3 and 4 pushes out the zero and then the 1, leaving {2, 3, 4}.
TEST(TraceHistoryTest, RecordingWrapsOverTheOldest) {
    Ref<TraceHistory> history(new TraceHistory(3));
    for (uint64_t i = 1; i <= 2; ++i) history->Record({i, i * 10});
    auto firsts = [&] {
        std::vector<uint64_t> out;
        for (const auto& e : history->GetEntries()) out.push_back(e.first);
        return out;
    };
    EXPECT_EQ(firsts(), (std::vector<uint64_t>{0, 1, 2}));
    for (uint64_t i = 3; i <= 4; ++i) history->Record({i, i * 10});
    EXPECT_EQ(firsts(), (std::vector<uint64_t>{2, 3, 4}));
    EXPECT_EQ(history->GetEntries().back().second, 40u);

    // A ring without slots accepts a record and keeps nothing.
    Ref<TraceHistory> none(new TraceHistory(0));
    none->Record({1, 1});
    EXPECT_TRUE(none->GetEntries().empty());
}

TEST(LogComponentTest, NameLimits) {
    LineSettings restore;
    struct Case {
        std::string name;
        // The exception text expected for the name, or null when the name is valid.
        const char* error;
    } cases[] = {
        {"", "Component name is empty string. Must be 1-48 USASCII characters."},
        {std::string(49, 'n'),
         "Component name is longer than 48 bytes. Must be 1-48 USASCII characters."},
        {std::string(48, 'n'), nullptr},
    };
    for (const Case& c : cases) {
        try {
            SetComponentName(c.name);
            // Reached when nothing was thrown, so a bad name that was accepted fails here on its
            // non-null text. An unwanted exception fails in the catch instead, where the null text
            // can't match.
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(GetComponentName(), c.name);
        } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(SupportLibraryRoutingTest, PrefixesChooseTheLogger) {
    DefaultCapture capture("routingCapture");
    // The library's level 3 comes out as warning and 2 as error, while 6 is too detailed for a
    // logger at info. A "CORVANE-" message goes to the logger "Corvane", the others seen here to
    // "Libs".
    LogSupportLibraryMessage(3, "CORVANE-1 something\n");
    // This message and the next are dropped altogether, although level 3 would pass.
    LogSupportLibraryMessage(3, "OvhdMem busMem PGAR is 1 level with 3");
    LogSupportLibraryMessage(3, "OvhdMem busMem PGAR is 2 level with 3");
    LogSupportLibraryMessage(2, "lib/ssl: protocol list tls1.2\n");
    LogSupportLibraryMessage(6, "too verbose for info");
    std::string text = capture.Get();
    EXPECT_NE(text.find(" warning -["), std::string::npos) << text;
    EXPECT_NE(text.find("sub=Corvane] CORVANE-1 something\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" error -["), std::string::npos);
    EXPECT_NE(text.find("sub=Libs] lib/ssl: protocol list tls1.2\n"), std::string::npos);
    EXPECT_EQ(text.find("PGAR"), std::string::npos);
    EXPECT_EQ(text.find("too verbose"), std::string::npos);
    EXPECT_EQ(Messages(text).size(), 2u);
}

// The level name of the line that carries message, empty when none does.
std::string LevelOfLine(const std::string& text, const std::string& message) {
    // Ties the message to both the end of the prefix and the end of the line, so a message that
    // merely contains the text does not match.
    size_t at = text.find("] " + message + "\n");
    if (at == std::string::npos) return "";
    // Finds the start of the line by going back to the previous newline, or to the start of the
    // text for the first line.
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    // The level is the second word of the line, between the first two spaces: in
    // "2024-02-29T13:05:09.007Z warning -[01234] ..." it is "warning".
    size_t level = text.find(' ', begin) + 1;
    return text.substr(level, text.find(' ', level) - level);
}

// For a product whose code has bit 2, the "Corvane" lines that report no
// problem are only trivia; the product state is set once, so each product
// runs in a child.
TEST(SupportLibraryRoutingTest, ProductBit2TurnsCorvaneNewsIntoTrivia) {
    struct Line {
        const char* message;
        // Without bit 2 every one of these lines is a warning, so only the other outcome is
        // listed.
        const char* levelWithBit2;
    };
    // The problem words match in any case, as FAILED and Error show. "not" counts only as a whole
    // word, which is why "notes" is still news.
    const Line lines[] = {
        {"CORVANE-1 link is up", "trivia"},
        {"CORVANE-1 notes kept", "trivia"},  // " not" begins a word here
        {"CORVANE-1 open FAILED", "warning"},
        {"CORVANE-1 Error 5", "warning"},
        {"CORVANE-1 incorrect size", "warning"},
        {"CORVANE-1 Cannot map", "warning"},
        {"CORVANE-1 is not ready", "warning"},
        {"another library's news", "warning"},  // not a "Corvane" line
    };
    // Bit 2 has the value 4, so it is set in 4 and 6 and clear in 1 and 2; 6 also shows that other
    // bits don't interfere.
    for (uint32_t product : {1u, 2u, 4u, 6u}) {
        SCOPED_TRACE(product);
        // Both loggers are raised to trivia first, since a line turned into trivia would otherwise
        // be filtered out and could not be told from a lost one.
        EXPECT_EXIT(
            {
                ProductState_Set(product, "qel", "1.0", 1);
                LoggerRegistry::GetInstance().SetLoggerLevel("Corvane", "trivia", false);
                LoggerRegistry::GetInstance().SetLoggerLevel("Libs", "trivia", false);
                DefaultCapture capture("productCapture");
                for (const Line& line : lines) LogSupportLibraryMessage(3, line.message);
                const bool bit2 = (product & 4) != 0;
                for (const Line& line : lines) {
                    // A line that is missing gives an empty level, which matches neither
                    // expectation and so counts as a failure.
                    std::string level = LevelOfLine(capture.Get(), line.message);
                    if (level != (bit2 ? line.levelWithBit2 : "warning")) {
                        std::fprintf(stderr, "%s: %s\n%s", line.message, level.c_str(),
                                     capture.Get().c_str());
                        _exit(1);
                    }
                }
                _exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST(ExceptionLogTest, LogExceptionWritesToTheDefaultLoggerAtError) {
    GetDefaultLogger();
    DefaultCapture capture("exceptionCapture");
    // Nothing is thrown here: the exception is a temporary, and LogException writes the record
    // itself.
    InvalidStateException("disk on fire").LogException();
    std::string text = capture.Get();
    EXPECT_NE(text.find(" error "), std::string::npos) << text;
    // The record has several lines, so the text and the type each follow a "--> " mark.
    EXPECT_NE(text.find("\n--> Exception: disk on fire\n--> Type: Quillet::InvalidStateException"),
              std::string::npos)
        << text;
}

}  // namespace
