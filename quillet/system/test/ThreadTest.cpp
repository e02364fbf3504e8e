#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/LogOutput.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Thread.h"
#include "quillet/system/Writer.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

// Reports its destruction, so tests see when a stored value is released.
class Tracked : public ObjectImpl {
public:
    explicit Tracked(std::atomic<int>& destroyed) : _destroyed(destroyed) {}
    ~Tracked() override { _destroyed.fetch_add(1); }

private:
    std::atomic<int>& _destroyed;
};

// Waits for a thread started through the thread control to report back.
struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    void Set() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return done; });
    }
};

Ref<ThreadControl> Control() {
    Ref<ThreadControl> control;
    CreateThreadControl(control);
    return control;
}

// The cases whose thread did not get the stack size it should, each told on
// standard error.
int WrongStackSizes() {
    struct Case {
        int64_t kb;
        size_t bytes;
    } cases[] = {{0, 16384}, {15, 16384}, {16, 16384}, {128, 131072}};
    Ref<ThreadControl> control = Control();
    int wrong = 0;
    for (const Case& c : cases) {
        Done done;
        size_t stack = 0;
        Thread* seen = nullptr;
        Ref<Thread> thread;
        control->CreateThread(
            [&] {
                pthread_attr_t attr;
                pthread_getattr_np(pthread_self(), &attr);
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
                seen = GetCurrentThread();
                done.Set();
            },
            c.kb, thread);
        done.Wait();
        if (stack != c.bytes || seen != thread.GetPtr()) {
            std::fprintf(stderr, "%lld KiB: stack %zu, own thread %d\n",
                         static_cast<long long>(c.kb), stack, seen == thread.GetPtr());
            ++wrong;
        }
    }
    return wrong;
}

// glibc gives a new thread the cached stack of an ended one when that is up
// to four times the size asked, and reports the cached stack's size: the
// sizes are measured in a fresh copy of this program, whose cache then holds
// only the stacks of these cases, asked in growing order.
TEST(ThreadControlTest, StackSizeHasA16KiBFloor) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer enlarges every stack";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)  // clang's form
    GTEST_SKIP() << "the thread sanitizer enlarges every stack";
#endif
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(WrongStackSizes()), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadControlTest, ThreadIdsAndNames) {
    EXPECT_EQ(GetThreadId(), static_cast<int64_t>(::syscall(SYS_gettid)));
    int64_t other = 0;
    std::string name;
    std::thread([&] {
        other = GetThreadId();
        Control()->SetThreadName("qel-worker-with-a-long-name");
        char buf[32] = {};
        prctl(PR_GET_NAME, buf, 0, 0, 0);
        name = buf;
    }).join();
    EXPECT_NE(other, GetThreadId());
    EXPECT_EQ(name, "qel-worker-with");  // the kernel keeps 15 bytes
}

TEST(ThreadTest, AdoptedThreadReleasesStoredValuesAtExit) {
    std::atomic<int> destroyed{0};
    ThreadLocalKey key = AllocThreadLocalKey();
    std::thread([&] {
        Thread* self = GetCurrentThread();
        EXPECT_EQ(self, GetCurrentThread());
        EXPECT_EQ(self->GetLocal(key), nullptr);  // beyond the storage
        self->SetLocal(key, new Tracked(destroyed));
        EXPECT_NE(self->GetLocal(key), nullptr);
        EXPECT_EQ(destroyed.load(), 0);
    }).join();
    EXPECT_EQ(destroyed.load(), 1);
    FreeThreadLocalKey(key);
}

TEST(ThreadTest, KeysCarryAVersionAndReuseFreedIndexes) {
    ThreadLocalKey a = AllocThreadLocalKey();
    FreeThreadLocalKey(a);
    ThreadLocalKey b = AllocThreadLocalKey();
    EXPECT_EQ(a & 0x1ffff, b & 0x1ffff);
    EXPECT_NE(a >> 17, b >> 17);
    EXPECT_NE(b >> 17, 0u);
    FreeThreadLocalKey(b);
}

// A value left under a freed key is reported once when the index's next user
// stores its own, and released then.
TEST(ThreadTest, LeakedValueOfAReusedIndexIsReportedAndReleased) {
    Ref<StringWriter> text;
    CreateStringWriter(text);
    Ref<Service::LogWriter> capture;
    Service::CreateLogWriter(capture, text.GetPtr(), Service::Level::Trivia);
    Service::LogOutput* output = Service::GetDefaultLogger()->GetOutput();
    output->AddWriter("threadTestCapture", capture.GetPtr());

    std::atomic<int> destroyed{0};
    std::thread([&] {
        Thread* self = GetCurrentThread();
        ThreadLocalKey oldKey = AllocThreadLocalKey();
        self->SetLocal(oldKey, new Tracked(destroyed));
        FreeThreadLocalKey(oldKey);
        ThreadLocalKey newKey = AllocThreadLocalKey();
        ASSERT_EQ(oldKey & 0x1ffff, newKey & 0x1ffff);
        self->SetLocal(newKey, new Tracked(destroyed));
        EXPECT_EQ(destroyed.load(), 1);
        self->SetLocal(newKey, nullptr);
        EXPECT_EQ(destroyed.load(), 2);
        FreeThreadLocalKey(newKey);
    }).join();

    Ref<Service::LogWriter> removed;
    output->RemoveWriter("threadTestCapture", removed);
    const std::string& log = text->GetString();
    size_t at = log.find("Found leaked TLS object at index ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("Found leaked TLS object", at + 1), std::string::npos);
    EXPECT_NE(log.find("found object=", at), std::string::npos);
}

TEST(ThreadStateTest, MarkersFillSixteenSlotsThenOverflow) {
    std::thread([] {
        ThreadState* state = ThreadState::GetCurrent();
        EXPECT_EQ(state, ThreadState::GetCurrent());
        std::vector<int> indexes;
        for (int i = 0; i < 16; ++i) indexes.push_back(ThreadState::PushMarker("m"));
        for (int i = 0; i < 16; ++i) EXPECT_EQ(indexes[i], i);
        EXPECT_EQ(ThreadState::PushMarker("spill"), 16);
        EXPECT_EQ(state->GetOverflow(), 1u);
        ThreadState::PopMarker(16);
        EXPECT_EQ(state->GetOverflow(), 0u);
        // Pops in any order free the smallest index first for the next push.
        ThreadState::PopMarker(5);
        EXPECT_EQ(ThreadState::PushMarker(std::string(300, 'n')), 5);
        EXPECT_EQ(std::string(state->GetName(5)), std::string(255, 'n'));
        for (int i = 0; i < 16; ++i) ThreadState::PopMarker(i);
        int again = ThreadState::PushMarker("again");
        EXPECT_EQ(again, 0);
        EXPECT_EQ(state->GetSequence(again), 1u);
        EXPECT_EQ(state->GetChangeCounter() % 2, 0u);
        ThreadState::PopMarker(again);
        // Popping a free or an unknown index changes nothing: sixteen still fit.
        for (int index : {again, -1, 17, 31, 32}) ThreadState::PopMarker(index);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(ThreadState::PushMarker("m"), i);
        EXPECT_EQ(ThreadState::PushMarker("spill"), 16);
        ThreadState::PopMarker(16);
        for (int i = 0; i < 16; ++i) ThreadState::PopMarker(i);
        EXPECT_EQ(state->GetOverflow(), 0u);
    }).join();
    EXPECT_GE(ThreadStateRegistry::GetInstance()->GetSize(), 1u);
}

class PipeTest : public testing::Test {
protected:
    void SetUp() override { Control()->CreateWakeupPipe(_read, _write); }
    void TearDown() override {
        close(_read);
        close(_write);
    }
    int _read = -1, _write = -1;
};

TEST_F(PipeTest, WakeupPipeIsNonBlockingAndNeverFails) {
    EXPECT_TRUE(fcntl(_read, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(_write, F_GETFL) & O_NONBLOCK);
    Ref<ThreadControl> control = Control();
    // Fill the pipe: a further signal finds a wake-up pending and returns.
    char block[4096] = {};
    while (write(_write, block, sizeof block) > 0) {
    }
    control->SignalWakeupPipe(_write);
    control->DrainWakeupPipe(_read);
    char byte;
    EXPECT_EQ(read(_read, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(PipeTest, WaitForReadable) {
    Thread* self = GetCurrentThread();
    EXPECT_FALSE(self->WaitForReadable(_read, 999));  // a time-out of 0 ms
    Control()->SignalWakeupPipe(_write);
    EXPECT_TRUE(self->WaitForReadable(_read, 0));
    EXPECT_TRUE(self->WaitForReadable(_read));
}

TEST(ThreadControlTest, DoPollListsReadyItemsInOrder) {
    Ref<ThreadControl> control = Control();
    int p[3][2];
    for (auto& fds : p) ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(p[1][1], "x", 1), 1);
    ASSERT_EQ(write(p[2][1], "x", 1), 1);
    std::vector<int32_t> ready;
    control->DoPoll({{p[0][0], 1}, {p[1][0], 1}, {p[2][0], 0}}, ready);
    EXPECT_EQ(ready, (std::vector<int32_t>{1, 2}));
    control->DoPoll({{p[0][0], 1}, {p[0][1], 2}}, ready);  // kind 2: writable
    EXPECT_EQ(ready, (std::vector<int32_t>{1}));
    for (auto& fds : p) {
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(ThreadControlTest, FixedAnswers) {
    Ref<ThreadControl> control = Control();
    EXPECT_EQ(control->GetMaxPollDescriptors(), 8192);
    EXPECT_EQ(control->GetCapabilities(), 0);
}

// The hook list is process-wide, so the order is checked in a child.
TEST(ThreadHooksDeathTest, EnlistInOrderDelistInReverse) {
    EXPECT_EXIT(
        {
            std::string trace;
            AddThreadHooks([&] { trace += "e1"; }, [&] { trace += "d1"; });
            AddThreadHooks(nullptr, [&] { trace += "d2"; });
            AddThreadHooks([&] { trace += "e3"; }, nullptr);
            RunThreadEnlistHooks();
            RunThreadDelistHooks();
            _exit(trace == "e1e3d2d1" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
