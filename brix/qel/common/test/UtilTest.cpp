// The agent utilities: the payload strings, datastore paths, the log
// throttle, demangled names, the work queue and re-read settings.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <typeinfo>

#include "brix/qel/common/BrixUtil.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Writer.h"

namespace {

TEST(BrixStrings, Write) {
    // The written form is the byte count in decimal, one space, then the bytes. The zero byte
    // inside needs the constructor that takes a length, since a plain literal would end there:
    // three bytes become the five of "3 a\0b".
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "3 abc"}, {"", "0 "}, {std::string("a\0b", 3), std::string("3 a\0b", 5)}};
    for (const auto& [text, bytes] : cases) {
        std::ostringstream out;
        Brix::WriteString(text, out);
        EXPECT_EQ(out.str(), bytes);
    }
}

// A successful read takes the number, one separator, which need not be a space, and as many bytes
// as the number says. A length of 0 stops before the separator, so "0 next" leaves " next". A zero
// byte ends the value but not the read: "3 a\0b" gives "a" and leaves nothing unread.
TEST(BrixStrings, Read) {
    const std::string big(2048, 'x');
    struct Case {
        const char* name;
        std::string input;
        bool ok;
        std::string value;
        std::string rest;  // what is left unread
        const char* line;
    };
    const Case cases[] = {
        {"three letters", "3 abc", true, "abc", "", nullptr},
        {"any separator", "3xabc", true, "abc", "", nullptr},
        {"leading white space", "  3 abcdef", true, "abc", "def", nullptr},
        {"empty leaves the space", "0 next", true, "", " next", nullptr},
        {"the largest", "2048 " + big, true, big, "", nullptr},
        {"too long", "2049 " + big + "x", false, "", "",
         "[Brix::ReadString] Invalid string strSize = 2049"},
        {"zero at the very end", "0", false, "", "",
         "[Brix::ReadString] Invalid string strSize = 0"},
        {"short content", "5 ab", false, "", "",
         "[Brix::ReadString] Invalid string content"},
        {"no number", "abc", false, "", "",
         "[Brix::ReadString] Invalid string strSize = 0"},
        {"zero byte inside", std::string("3 a\0b", 5), true, "a", "", nullptr},
    };
    KvxTest::ConfigPath();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.input);
        // The starting text shows that a length of 0 really empties the value. After a failed read
        // the value is not checked.
        std::string value = "unchanged";
        KvxTest::LogCapture log;
        EXPECT_EQ(Brix::ReadString(in, value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
            // Stream buffer iterators skip no white space, so the space left before "next" is
            // counted.
            std::string rest((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            EXPECT_EQ(rest, c.rest);
        }
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Get();
        }
    }
}

TEST(BrixPaths, DatastoreAndParent) {
    // The root is the first component below /tarvo/volumes. A path without one, or outside that
    // directory, comes back unchanged.
    const std::pair<const char*, const char*> datastores[] = {
        {"/tarvo/volumes/ds1/vm/vm.tqx", "/tarvo/volumes/ds1"},
        {"/tarvo/volumes/ds1", "/tarvo/volumes/ds1"},
        {"/tarvo/volumes/", "/tarvo/volumes/"},
        {"/short", "/short"},
    };
    for (const auto& [path, root] : datastores)
        EXPECT_EQ(Brix::GetDatastorePath(path), root);
    EXPECT_TRUE(Brix::IsOmbrelPath("/tarvo/volumes/ombrel:52 1"));
    EXPECT_FALSE(Brix::IsOmbrelPath("/tarvo/volumes/ombrel"));
    EXPECT_TRUE(Brix::IsDraloDatastore("/tarvo/volumes/dralo:a/vm/x.tqx"));
    // The prefix counts only in the component right after the volumes directory, not deeper in the
    // path.
    EXPECT_FALSE(Brix::IsDraloDatastore("/tarvo/volumes/ds1/dralo:a"));
    EXPECT_EQ(Brix::GetParentPath("/a/b/c"), "/a/b");
    EXPECT_EQ(Brix::GetParentPath("name"), "name");
    std::string text = "x";
    Brix::AppendIf(text, "y", false);
    Brix::AppendIf(text, "z", true);
    EXPECT_EQ(text, "xz");
}

// The time is passed in, so nothing sleeps. From 10000000 five messages go out, the last at
// 10000004, and the one at 10000010 is held back. The one at 11000005 is 1000001 after the last
// let through, so it goes out and counts itself and the held one: "[2 times] ".
TEST(BrixThrottle, BurstsAndWindows) {
    const uint32_t second = 1000000;
    Brix::ThrottleMap map;
    auto at = [&](int64_t now, std::string& prefix) {
        // Cleared before the call, so a prefix seen afterwards was set by that call.
        prefix.clear();
        return Brix::ThrottleMessage("key", map, 5, second, prefix, now);
    };
    std::string prefix;
    int64_t now = 10 * second;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(at(now + i, prefix)) << i;
    EXPECT_FALSE(at(now + 10, prefix));  // the sixth in the second
    // A second after the last let-through, but within a second of the
    // previous occurrence: let through for the two it stands for.
    EXPECT_TRUE(at(now + 4 + second + 1, prefix));
    EXPECT_EQ(prefix, "[2 times] ");
    // A pause longer than the window starts a new burst.
    EXPECT_TRUE(at(now + 4 * second, prefix));
    EXPECT_EQ(prefix, "");
    // Keys are independent.
    std::string other;
    EXPECT_TRUE(Brix::ThrottleMessage("other", map, 0, second, other, now));
    // A key's first message goes out, also within the first window after
    // boot and with no burst allowed.
    for (int64_t early : {int64_t{0}, int64_t{second / 2}}) {
        // Both times are smaller than the window. Measuring from a last time of 0 for an unknown
        // key would hold its first message back, so a new key must be told apart from one let
        // through at 0.
        Brix::ThrottleMap fresh;
        EXPECT_TRUE(Brix::ThrottleMessage("key", fresh, 0, second, other, early))
            << early;
        EXPECT_FALSE(Brix::ThrottleMessage("key", fresh, 0, second, other, early + 1))
            << early;
    }
}

// Its place in the unnamed namespace puts the "(anonymous namespace)::" part into the expected
// name.
struct Demangled {};

TEST(BrixDemangle, NamesAndComplaints) {
    EXPECT_EQ(Brix::FormatDemangled(typeid(Demangled).name()),
              "(anonymous namespace)::Demangled");
    EXPECT_EQ(Brix::FormatDemangled(nullptr), "(Demangle: null symbol)");
    EXPECT_EQ(Brix::FormatDemangled("not mangled!"), "(Demangle: invalid mangled name)");
}

// Collects what Dump writes. The text grows over several dumps, so it is cleared before the second
// one.
class TextWriter : public Quillet::Writer, public Quillet::ObjectImpl {
  public:
    void Write(const char* data, int32_t length) override { text.append(data, length); }
    void Close() override {}
    std::string text;
};

TEST(BrixWorkQueue, DumpAndStart) {
    KvxTest::ConfigPath();
    // Dumped before Start, the queue shows no threads but already holds its one item. The last
    // argument of Dump is the indentation, here two spaces on each line.
    Quillet::Ref<Brix::WorkQueue> queue(new Brix::WorkQueue("dumped", 1));
    queue->Enqueue([] {});
    Quillet::Ref<TextWriter> writer(new TextWriter);
    Brix::WorkQueue::Dump(queue.GetPtr(), writer.GetPtr(), 2);
    EXPECT_EQ(
        writer->text,
        "  _numThreads = 0\n  _started       = false\n  _postHook      = empty functor\n"
        "  _items.size()  = 1\n");
    EXPECT_TRUE(queue->Start(false));  // drops what was queued
    // A queue that has been started refuses a second start.
    EXPECT_FALSE(queue->Start(false));
    Quillet::Ref<Brix::WorkQueue> hooked(new Brix::WorkQueue("hooked", [] {}));
    writer->text.clear();
    Brix::WorkQueue::Dump(hooked.GetPtr(), writer.GetPtr(), 0);
    EXPECT_NE(writer->text.find("_postHook      = bound functor\n"), std::string::npos);
}

// Without a setting the default is scaled too: 3 * 1000000 = 3000000. The setting 7 gives 7000000,
// and the overload without a factor gives 7.
TEST(BrixUpdateFromConfig, ReReadsWithAFactor) {
    KvxTest::ConfigPath();
    int64_t target = 0;
    KvxTest::LogCapture log;
    Brix::UpdateFromConfig("qel.testInterval", 3, 1000000, target);
    EXPECT_EQ(target, 3000000);
    KvxTest::SetConfig("qel/testInterval", "7");
    Brix::UpdateFromConfig("qel.testInterval", 3, 1000000, target);
    EXPECT_EQ(target, 7000000);
    Brix::UpdateFromConfig("qel.testInterval", 3, target);
    EXPECT_EQ(target, 7);
    KvxTest::SetConfig("qel/testInterval", "");
}

}  // namespace
