// The steppable clock and timers several agents of one test share, and the
// process's file system that a context takes when it is made.

#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "quillet/system/Exception.h"

namespace {

using Brix::AgentFileSystem;
using Brix::SteppableScheduler;
using Quillet::Ref;

// Timers fire inside the step that reaches their time, each at its own time,
// in time order and, at one time, in the order they were scheduled; a
// cancelled one never fires, and work scheduled by a firing timer runs in
// the same step when it falls due by the step's end.
TEST(SteppableScheduler, TimersFireInTimeOrderWithinTheStepThatReachesThem) {
    SteppableScheduler clock(1'000);
    std::vector<std::string> fired;
    auto note = [&](const std::string& what) {
        return [&fired, &clock, what] { fired.push_back(what + "@" + std::to_string(clock.NowUs())); };
    };
    clock.ScheduleTimer(note("c"), 300);
    clock.ScheduleTimer(note("a"), 100);
    clock.ScheduleTimer(note("b"), 300);
    auto cancelled = clock.ScheduleTimer(note("never"), 200);
    clock.ScheduleTimer(
        [&] {
            fired.push_back("chain@" + std::to_string(clock.NowUs()));
            clock.ScheduleTimer(note("chained"), 50);
            clock.ScheduleTimer(note("late"), 500);
        },
        150);
    EXPECT_TRUE(cancelled->Cancel());
    EXPECT_FALSE(cancelled->Cancel());

    clock.Step(99);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(1'099, clock.NowUs());
    clock.Step(201);
    EXPECT_EQ((std::vector<std::string>{"a@1100", "chain@1150", "chained@1200", "c@1300",
                                        "b@1300"}),
              fired);
    EXPECT_EQ(1'300, clock.NowUs());
    clock.Step(349);
    EXPECT_EQ(5u, fired.size());
    clock.Step(1);
    EXPECT_EQ("late@1650", fired.back());
}

// Work handed over runs at the current time on the next step, in order; the
// UTC clock keeps its offset from the monotonic one.
TEST(SteppableScheduler, WorkRunsOnTheNextStepAndUtcFollowsTheClock) {
    SteppableScheduler clock(0, 5'000'000);
    std::vector<int> ran;
    clock.RunOnThread([&] { ran.push_back(1); });
    clock.RunWorkItem("op", [&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty());
    clock.RunDue();
    EXPECT_EQ((std::vector<int>{1, 2}), ran);
    EXPECT_EQ(0, clock.NowUs());
    clock.Step(7);
    EXPECT_EQ(5'000'007, clock.UtcUs());
}

// Answers every call with one code and notes what it was asked.
class AnsweringFiles final : public AgentFileSystem, public Quillet::ObjectImpl {
  public:
    explicit AnsweringFiles(int32_t answer, bool* destroyed = nullptr)
        : _answer(answer), _destroyed(destroyed) {}
    ~AnsweringFiles() override {
        if (_destroyed) *_destroyed = true;
    }

    int32_t Stat(const std::string& path, struct stat&) override { return Note("Stat " + path); }
    int32_t Lstat(const std::string& path, struct stat&) override {
        return Note("Lstat " + path);
    }
    int32_t Mkdir(const std::string& path, uint32_t) override { return Note("Mkdir " + path); }
    int32_t Unlink(const std::string& path) override { return Note("Unlink " + path); }
    int32_t Rename(const std::string& from, const std::string& to) override {
        return Note("Rename " + from + " " + to);
    }
    int32_t OpenFile(const std::string& path, int32_t, uint32_t, Ref<File>&) override {
        return Note("OpenFile " + path);
    }
    int32_t ReadDirectory(const std::string& path, std::vector<std::string>&) override {
        return Note("ReadDirectory " + path);
    }

    std::vector<std::string> calls;
    // Run inside the next call, before it answers.
    std::function<void()> during;

  private:
    int32_t Note(const std::string& call) {
        calls.push_back(call);
        const int32_t answer = _answer;
        if (auto run = std::move(during)) run();  // may drop the last reference to this
        return answer;
    }

    const int32_t _answer;
    bool* const _destroyed;
};

// Every call of the interface, on the file system handed in.
const struct {
    const char* call;
    std::function<int32_t(AgentFileSystem&)> run;
} kEveryCall[] = {
    {"Stat /a", [](AgentFileSystem& f) { struct stat s; return f.Stat("/a", s); }},
    {"Lstat /a", [](AgentFileSystem& f) { struct stat s; return f.Lstat("/a", s); }},
    {"Mkdir /d", [](AgentFileSystem& f) { return f.Mkdir("/d", 0700); }},
    {"Unlink /a", [](AgentFileSystem& f) { return f.Unlink("/a"); }},
    {"Rename /a /b", [](AgentFileSystem& f) { return f.Rename("/a", "/b"); }},
    {"OpenFile /a",
     [](AgentFileSystem& f) {
         Ref<AgentFileSystem::File> file;
         return f.OpenFile("/a", 0, 0, file);
     }},
    {"ReadDirectory /d",
     [](AgentFileSystem& f) {
         std::vector<std::string> names{"kept"};
         const int32_t error = f.ReadDirectory("/d", names);
         return error == 0 || names == std::vector<std::string>{"kept"} ? error : EFAULT;
     }},
};

// A context holds the file system registered when it is made (the agent
// registers its real one before it makes its context): one made while none
// is answers ENOENT, one made after a registration keeps reaching that one
// when another replaces it or the registration is dropped; the process's
// file system is the one registered last, and answers ENOENT without one. A
// context made without a file system holds the process's in the same way.
TEST(ProcessFileSystem, AContextKeepsTheFileSystemRegisteredWhenItIsMade) {
    Brix::RegisterProcessFileSystem(nullptr);
    const Ref<Brix::AgentContext> beforeAny = Brix::MakeProcessAgentContext();
    const Ref<AnsweringFiles> first(new AnsweringFiles(EROFS)), second(new AnsweringFiles(EIO));
    Brix::RegisterProcessFileSystem(first);
    const Ref<Brix::AgentContext> onFirst = Brix::MakeProcessAgentContext();
    EXPECT_EQ(&onFirst->Files(), first.GetPtr());
    const Ref<Brix::AgentContext> given(
        new Brix::AgentContext(Brix::ProcessTimers(), Brix::SystemUtcUs, nullptr));
    EXPECT_EQ(&given->Files(), first.GetPtr());
    std::vector<std::string> all;
    for (const auto& c : kEveryCall) {
        SCOPED_TRACE(c.call);
        all.push_back(c.call);
        Brix::RegisterProcessFileSystem(first);
        EXPECT_EQ(c.run(beforeAny->Files()), ENOENT);
        EXPECT_EQ(c.run(*Brix::ProcessFileSystem()), EROFS);
        Brix::RegisterProcessFileSystem(second);
        EXPECT_EQ(c.run(onFirst->Files()), EROFS);
        EXPECT_EQ(c.run(*Brix::ProcessFileSystem()), EIO);
        Brix::RegisterProcessFileSystem(nullptr);
        EXPECT_EQ(c.run(*Brix::ProcessFileSystem()), ENOENT);
        EXPECT_EQ(c.run(beforeAny->Files()), ENOENT);
    }
    std::vector<std::string> twice;
    for (const std::string& call : all) twice.insert(twice.end(), {call, call});
    EXPECT_EQ(first->calls, twice);
    EXPECT_EQ(second->calls, all);
}

// A registration that replaces the file system while a call runs on it
// leaves that call its instance; the instance goes when the call is done.
TEST(ProcessFileSystem, ACallKeepsItsInstanceWhileARegistrationReplacesIt) {
    bool destroyed = false;
    auto* files = new AnsweringFiles(EROFS, &destroyed);
    Brix::RegisterProcessFileSystem(Ref<AgentFileSystem>(files));
    files->during = [&destroyed] {
        Brix::RegisterProcessFileSystem(nullptr);
        EXPECT_FALSE(destroyed);
    };
    struct stat info;
    EXPECT_EQ(Brix::ProcessFileSystem()->Stat("/a", info), EROFS);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(Brix::ProcessFileSystem()->Stat("/a", info), ENOENT);
}

// A scheduler that forwards all but its clock, as a test builds one.
TEST(ForwardingScheduler, HandsTimersAndWorkToTheProcessSchedulerAsInstalled) {
    SteppableScheduler installed(500);
    KvxScheduler* const before = KvxScheduler_Set(&installed);
    struct OwnClock : Brix::ForwardingScheduler {
        int64_t NowUs() override { return 42; }
    } own;
    std::vector<std::string> ran;
    own.RunOnThread([&] { ran.push_back("thread"); });
    own.RunWorkItem("op", [&] { ran.push_back("work"); });
    own.ScheduleTimer([&] { ran.push_back("timer"); }, 100);
    own.RunNamedWorkItem("Named", [&] { ran.push_back("named"); });
    // What a guarded timer throws stays in it.
    own.ScheduleGuardedTimer(
        [&] {
            ran.push_back("guarded");
            throw Quillet::InvalidStateException("dropped");
        },
        100);
    EXPECT_EQ(own.NowUs(), 42);
    EXPECT_EQ(Brix::ProcessTimers().NowUs(), 500);
    installed.Step(100);
    KvxScheduler_Set(before);
    EXPECT_EQ((std::vector<std::string>{"thread", "work", "named", "timer", "guarded"}),
              ran);
}

}  // namespace
