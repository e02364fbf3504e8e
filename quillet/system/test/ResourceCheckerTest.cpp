/*
 * Drives the resource checkers: the comparison with soft and hard limits, the scheduling on a
 * thread pool, the memory figure taken from a maps file and the set-up from settings. FakeChecker
 * supplies a reading that the test chooses, and LogCapture collects the log text that the tests
 * search. A checker gets its limits through Init before Start or DoCheck; passing the hard limit
 * aborts, so those cases run in a child process. OnPool makes scheduling calls on a pool thread
 * and waits for them, so the test can look at the result at once.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/ResourceChecker.h"
#include "quillet/system/SettingSource.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/ThreadPoolFair.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

// Lines of the default logger and its children while it lives; the
// checkers' loggers admit every level.
class LogCapture {
public:
    // Hooks a string writer into the default logger's output under a fixed name, by which the
    // destructor takes it out again. Levels are set by logger name, and the first in the list is
    // the one FakeChecker passes to its base.
    LogCapture() {
        CreateStringWriter(_text);
        Ref<Service::LogWriter> writer;
        Service::CreateLogWriter(writer, _text.GetPtr(), Service::Level::Trivia);
        Service::GetDefaultLogger()->GetOutput()->AddWriter("checkerTest", writer.GetPtr());
        for (const char* name : {"Fake checker", "Handle checker", "Memory checker"}) {
            Service::LoggerRegistry::GetInstance().SetLoggerLevel(name, "trivia", false);
        }
    }
    ~LogCapture() {
        Ref<Service::LogWriter> removed;
        Service::GetDefaultLogger()->GetOutput()->RemoveWriter("checkerTest", removed);
    }
    std::string Get() const {
        Service::LogOutput* output = Service::GetDefaultLogger()->GetOutput();
        // Scheduled checks log from pool threads, so the text is copied while the output is locked
        // against other users.
        output->LockExclusive();
        std::string copy = _text->GetString();
        output->UnlockExclusive();
        return copy;
    }
    bool Has(const std::string& text) const { return Get().find(text) != std::string::npos; }
    void Clear() {
        Service::LogOutput* output = Service::GetDefaultLogger()->GetOutput();
        output->LockExclusive();
        _text->Reset();
        output->UnlockExclusive();
    }

private:
    Ref<StringWriter> _text;
};

// A checker whose current value the test sets.
class FakeChecker final : public ResourceChecker {
public:
    FakeChecker() : ResourceChecker("Fake checker") {}
    void SetSystemLimit(int32_t limit) override { systemLimit = limit; }
    int64_t GetCurrentValue() override { return current.load(); }

    // Atomic because a test changes the value while scheduled checks read it on a pool thread.
    std::atomic<int64_t> current{0};
    int32_t systemLimit = 0;
};

class Settings : public Service::SettingSource {
public:
    explicit Settings(std::map<std::string, int64_t> values) : _values(std::move(values)) {}
    bool GetInt(const std::string& path, int32_t& value) const override {
        auto it = _values.find(path);
        // A path that is not in the map leaves the value alone and returns false; an empty map
        // thus brings out the defaults of whoever asks.
        if (it == _values.end()) return false;
        value = static_cast<int32_t>(it->second);
        return true;
    }
    bool GetInt64(const std::string& path, int64_t& value) const override {
        auto it = _values.find(path);
        if (it == _values.end()) return false;
        value = it->second;
        return true;
    }
    bool GetBool(const std::string&, bool&) const override { return false; }
    bool GetString(const std::string&, std::string&) const override { return false; }
    std::vector<std::string> GetChildren(const std::string&) const override { return {}; }

private:
    std::map<std::string, int64_t> _values;
};

// Runs work on a thread of the pool and waits for it.
void OnPool(ThreadPool* pool, const std::function<void()>& work) {
    std::promise<void> done;
    // The lambda borrows work and done by reference, so this function must not return before the
    // future is ready.
    pool->Enqueue([&] {
        work();
        done.set_value();
    });
    done.get_future().get();
}

struct ThresholdCase {
    int32_t soft, hard;
    int64_t current;
    std::string line;  // the one check line expected
};

TEST(ResourceCheckerTest, CheckComparesTheCurrentValueWithTheLimits) {
    LogCapture log;
    // A limit is passed only by going above it: 100 against a soft limit of 100 is normal and 101
    // warns, while 200 against a hard limit of 200 still only warns. A limit of 0 is switched off,
    // so 5000 against 0 and 0 is plain usage.
    const ThresholdCase cases[] = {
        {100, 200, 50, "Current usage is 50. Hardlimit 200"},
        {100, 200, 100, "Current usage is 100. Hardlimit 200"},
        {100, 200, 101, "Current value 101 exceeds soft limit 100."},
        {100, 200, 200, "Current value 200 exceeds soft limit 100."},
        {0, 200, 150, "Current usage is 150. Hardlimit 200"},
        {100, 0, 5000, "Current value 5000 exceeds soft limit 100."},
        {0, 0, 5000, "Current usage is 5000. Hardlimit 0"},
        // A failed reading passes no limit.
        {100, 200, -1, "Current usage is -1. Hardlimit 200"},
    };
    for (const ThresholdCase& c : cases) {
        Ref<FakeChecker> checker(new FakeChecker());
        // Period 0 leaves the checker unscheduled, so the one DoCheck below is the only check
        // made.
        checker->Init(0, c.soft, c.hard, 0);
        checker->current = c.current;
        // Drops what Init may have logged, so that a match comes from the check.
        log.Clear();
        checker->DoCheck();
        EXPECT_TRUE(log.Has(c.line)) << c.line << "\n" << log.Get();
        EXPECT_FALSE(checker->IsScheduled());
    }
}

TEST(ResourceCheckerDeathTest, PassingTheHardLimitEndsTheProcess) {
    // 201 is the first whole value above 200. In the second case 250 passes the hard limit but not
    // the soft one of 300, and the process still ends.
    const ThresholdCase cases[] = {
        {100, 200, 201, ""},
        // A soft limit above the hard one: no warning comes first.
        {300, 200, 250, ""},
    };
    for (const ThresholdCase& c : cases) {
        Ref<FakeChecker> checker(new FakeChecker());
        checker->Init(0, c.soft, c.hard, 0);
        checker->current = c.current;
        // The check runs in a child, so the loop goes on after each abort. The message speaks of
        // memory even for this fake reading.
        EXPECT_EXIT(checker->DoCheck(), testing::KilledBySignal(SIGABRT),
                    "Panic: Memory exceeds hard limit. Panic");
    }
}

TEST(ResourceCheckerTest, StartSchedulesOnlyWithAPeriodAndALimit) {
    LogCapture log;
    Ref<ThreadPool> pool;
    CreateThreadPoolFair(nullptr, pool);
    // Scheduling needs a period and at least one limit above zero. {5, 0, -1} fails because -1
    // counts as no limit, while {5, 7, 0} is scheduled on its soft limit alone. The reading stays
    // 0, so no check here passes a limit.
    struct Case {
        int32_t period, soft, hard;
        bool scheduled;
    } cases[] = {{0, 1, 2, false}, {5, 0, -1, false}, {5, 0, 1, true}, {5, 7, 0, true}};
    for (const Case& c : cases) {
        Ref<FakeChecker> checker(new FakeChecker());
        checker->Init(c.period, c.soft, c.hard, 0);
        log.Clear();
        OnPool(pool.GetPtr(), [&] { checker->Start(); });
        // The values are logged even when nothing gets scheduled.
        EXPECT_TRUE(log.Has("Check resources every " + std::to_string(c.period) +
                            " secs, soft limit " + std::to_string(c.soft) + ", hard limit " +
                            std::to_string(c.hard) + "."))
            << log.Get();
        EXPECT_EQ(checker->IsScheduled(), c.scheduled) << c.period << " " << c.soft;
        if (!c.scheduled) continue;
        // A check made while scheduled schedules the next.
        OnPool(pool.GetPtr(), [&] { checker->DoCheck(); });
        EXPECT_TRUE(checker->IsScheduled());
        checker->Stop();
        EXPECT_FALSE(checker->IsScheduled());
        EXPECT_TRUE(log.Has("Resource checker stopped.")) << log.Get();
        log.Clear();
        // Stopping a checker that is no longer scheduled logs nothing.
        checker->Stop();
        EXPECT_FALSE(log.Has("Resource checker stopped."));
    }
    pool->Shutdown();
    EXPECT_TRUE(pool->WaitForThreads(10000000));
}

// The one real wait: a started checker checks by itself, again and again.
TEST(ResourceCheckerTest, StartedCheckerChecksEveryPeriod) {
    LogCapture log;
    Ref<ThreadPool> pool;
    CreateThreadPoolFair(nullptr, pool);
    Ref<FakeChecker> checker(new FakeChecker());
    // With a period of 1, a soft limit of 10 and a reading of 11, each check warns, while the hard
    // limit of 1000 stays far off.
    checker->Init(1, 10, 1000, 0);
    checker->current = 11;
    OnPool(pool.GetPtr(), [&] { checker->Start(); });
    bool warned = false;
    // Up to 100 waits of 50 ms allow at least 5 seconds, which leaves several periods of slack on
    // a busy machine.
    for (int i = 0; i < 100 && !warned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        warned = log.Has("Current value 11 exceeds soft limit 10.");
    }
    EXPECT_TRUE(warned) << log.Get();
    // A new reading changes the text of the warning, so a match on 12 cannot be the earlier line
    // and proves a further check.
    checker->current = 12;
    bool again = false;
    for (int i = 0; i < 100 && !again; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        again = log.Has("Current value 12 exceeds soft limit 10.");
    }
    EXPECT_TRUE(again) << log.Get();
    checker->Stop();
    pool->Shutdown();
    EXPECT_TRUE(pool->WaitForThreads(10000000));
}

TEST(ResourceCheckerTest, SystemLimitOnlyAboveZero) {
    LogCapture log;
    for (int32_t limit : {0, -5}) {
        Ref<FakeChecker> checker(new FakeChecker());
        checker->Init(0, 0, 0, limit);
        EXPECT_EQ(checker->systemLimit, 0);
    }
    // For a limit of 0 the field cannot tell a call from no call, as it starts at 0; the missing
    // log line settles it.
    EXPECT_FALSE(log.Has("Setting system limit"));
    Ref<FakeChecker> checker(new FakeChecker());
    checker->Init(0, 0, 0, 77);
    EXPECT_EQ(checker->systemLimit, 77);
    EXPECT_TRUE(log.Has("Setting system limit of 77"));
    EXPECT_EQ(checker->GetCurrentValue(), 0);
    Ref<ResourceChecker> handles;
    CreateHandleChecker(handles);
    // The handle checker reads 0, so it cannot pass a positive limit by comparison.
    EXPECT_EQ(handles->GetCurrentValue(), 0);
}

std::string WriteMaps(const std::string& text) {
    char pattern[] = "/tmp/qel-maps-XXXXXX";
    // mkstemp creates the file and replaces the X characters in pattern with a unique ending. The
    // descriptor is closed because the text goes in by name through a stream; the caller deletes
    // the file.
    int fd = ::mkstemp(pattern);
    ::close(fd);
    std::ofstream(pattern) << text;
    return pattern;
}

TEST(ResourceCheckerTest, MappedMemoryCountsReadableRanges) {
    LogCapture log;
    // Each readable range adds end minus start, in KB. In the first map 0x1000 bytes give 4, the
    // ---p range is skipped and 0x4000 bytes give 16, so 20. A malformed range costs only itself:
    // after the one at 0x400000, which is 4194304, the next line still adds 4. In the last map
    // 0x1900000000 bytes are 100 GB. Where logged is empty, no message is looked for.
    struct Case {
        std::string maps;
        int64_t kb;
        std::string logged;
    } cases[] = {
        {"00400000-00401000 r-xp 00000000 08:01 1 /bin/x\n"
         "00600000-00602000 ---p 00000000 00:00 0\n"
         "00700000-00704000 rw-p 00000000 00:00 0 [heap]\n",
         20, ""},
        {"00400000+00401000 r-xp 0 0 0\n00700000-00701000 r--p 0 0 0\n", 4,
         "unexpected character + after range start address 4194304"},
        {"00700000-zz r--p\n", 0, "Failed to read end for range starting with 7340032"},
        {"", 0, "Memory size calculation questionable: 0 memory usage reported"},
        {"0-1900000000 r--p\n", 0x1900000000 / 1024,
         "Memory size calculation questionable: 100 GB memory usage reported"},
    };
    for (const Case& c : cases) {
        std::string path = WriteMaps(c.maps);
        log.Clear();
        EXPECT_EQ(GetMappedMemoryKb(path), c.kb) << c.maps;
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Has(c.logged)) << c.logged << "\n" << log.Get();
        }
        ::unlink(path.c_str());
    }
    // The log is cleared at the start of each round only, so it still holds the output of the last
    // case: its 100 GB are also reported as a jump, with the maps text.
    EXPECT_TRUE(log.Has("1 GB jump in  memory usage reported"));
    EXPECT_TRUE(log.Has("The contents of proc/self/maps: 0-1900000000 r--p"));

    log.Clear();
    // -1 marks a failed reading, which DoCheck lets pass under the limits.
    EXPECT_EQ(GetMappedMemoryKb("/nonexistent/maps"), -1);
    EXPECT_TRUE(log.Has("Memory size calculation failed - cannot open /nonexistent/maps"));
    EXPECT_GT(GetMappedMemoryKb("/proc/self/maps"), 0);
    Ref<ResourceChecker> memory;
    CreateMemoryChecker(memory);
    EXPECT_GT(memory->GetCurrentValue(), 0);
}

// In a child: the descriptor limit changes for good.
[[noreturn]] void CheckAgentCheckers() {
    Ref<ResourceChecker> memory, handles;
    // Empty settings bring out the defaults. Memory settings count in MB and the limits in KB,
    // hence the factor of 1024 in the comparisons.
    StartAgentResourceCheckers(Settings({}), memory, handles);
    rlimit files;
    ::getrlimit(RLIMIT_NOFILE, &files);
    bool defaults = memory->GetSoftLimit() == 200 * 1024 && memory->GetHardLimit() == 250 * 1024 &&
                    !memory->IsScheduled() && files.rlim_cur == 1024 && files.rlim_max == 1024 &&
                    !handles->IsScheduled();
    // The first call lowered the maximum for descriptors to 1024, which an ordinary process cannot
    // raise again. 900 lies below it, so the second call can still take effect.
    StartAgentResourceCheckers(
        Settings({{"qel.WarnMemInMB", 300}, {"qel.StopMemInMB", 400}, {"qel.maxFds", 900}}),
        memory, handles);
    ::getrlimit(RLIMIT_NOFILE, &files);
    bool set = memory->GetSoftLimit() == 300 * 1024 && memory->GetHardLimit() == 400 * 1024 &&
               files.rlim_cur == 900;
    // The result travels to the parent as the exit code: 0 only if both rounds were right.
    std::exit(defaults && set ? 0 : 1);
}

TEST(ResourceCheckerDeathTest, AgentCheckersFromTheSettings) {
    EXPECT_EXIT(CheckAgentCheckers(), testing::ExitedWithCode(0), "");
}

}  // namespace
