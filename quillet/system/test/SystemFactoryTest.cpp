/*
 * Checks that the process has one system factory, that the factory refuses to make objects whose
 * creators are not registered, and that it makes the ones it can. A creator is a function stored
 * in the shared table from GetSystemFactoryCreators; the factory calls it and passes on the out
 * reference. Because that table is shared by the whole process, a test that fills an entry must
 * empty it again, or the refusal test would depend on the order of tests. The rest covers locks,
 * conditions, writers, thread pool lookup and backtraces.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "quillet/system/Backtrace.h"
#include "quillet/system/Condition.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Mutex.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/Writer.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

TEST(SystemFactoryTest, OneFactoryForTheProcess) {
    SystemFactory* factory = GetSystemFactory();
    SystemFactory* fromThread = nullptr;
    // join comes before the comparison, so the write to fromThread is finished when it is read.
    std::thread([&] { fromThread = GetSystemFactory(); }).join();
    EXPECT_EQ(factory, fromThread);
}

// An out reference for a type this layer only declares; never destroyed, since
// its destructor needs the complete type.
template <class T>
Ref<T>& Out() {
    // Each T has its own static, so calls with the same type share one reference.
    static Ref<T>* out = new Ref<T>();
    return *out;
}

// Objects of layers that have not registered their creators are refused
// honestly.
TEST(SystemFactoryTest, UnregisteredLayersAnswerNotSupported) {
    SystemFactory* f = GetSystemFactory();
    // Each call is wrapped so that one loop can run them all. An overload gets its own entry,
    // since each form has to reach the refusal by itself.
    std::function<void()> calls[] = {
        [f] { f->CreateTCPClientSocket(Out<TCPClientSocket>()); },
        [f] { f->CreateTCPClientSocket(nullptr, Out<TCPClientSocket>()); },
        [f] { f->CreateTCPServerSocket(Out<TCPServerSocket>()); },
        [f] { f->CreateThreadPool(nullptr, Out<ThreadPool>()); },
        [f] { Ref<Reader> out; f->CreateConsoleReader(out); },
        [f] { Ref<Writer> out; f->CreateFileWriter("/tmp/x", false, out); },
        [f] { Ref<Reader> out; f->CreateFileReader("/tmp/x", out); },
        [f] { Ref<Reader> out; f->CreateGzippedFileReader("/tmp/x.gz", out); },
        [f] { Ref<Writer> out; f->CreateGzippedFileWriter("/tmp/x.gz", out); },
        [f] { f->CreateFileRoller("/tmp", "x", "-", ".log", "", 2, -1, 0, Out<FileRoller>()); },
        [f] { Ref<Writer> out; f->CreateRolloverLogWriter(RolloverLogWriterSpec(), out); },
        [f] { f->CreateSysCommand(Out<SysCommand>()); },
        [f] { f->CreateSysCommand(SysCommandSpec{"/bin/true", {}, {}, ""}, Out<SysCommand>()); },
        [f] { f->CreateFile("/tmp", Out<File>()); },
        [f] { f->GetTempDirectory(Out<File>()); },
        [f] { f->CreateFileHandle("/tmp/x", Out<FileHandle>()); },
        [f] { f->CreateSharedLibrary("", Out<SharedLibrary>()); },
        [f] { f->CreateLocalClientSocket("/tmp/s", 0, Out<NamedPipeClientStream>()); },
        [f] { f->CreateLocalClientSocket("/tmp/s", 0, nullptr, Out<NamedPipeClientStream>()); },
        [f] { f->CreateLocalServerSocket("/tmp/s", 0, Out<NamedPipeServer>()); },
        [f] { f->CreateImpersonator(Out<Impersonator>()); },
        [f] { f->CreateDescriptorStream(0, Out<DescriptorStream>()); },
        [f] { f->CreateDescriptorStream(0, nullptr, Out<DescriptorStream>()); },
        [f] { f->CreateDescriptorStream(0, nullptr, nullptr, Out<DescriptorStream>()); },
    };
    // Counts from 0 in table order and names the failing entry in the message. It advances after a
    // refusal and after a missing one alike.
    int index = 0;
    for (auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "operation " << index << " did not throw";
        } catch (const NotSupportedException& e) {
            EXPECT_STREQ(e.what(), "Not Supported");
        }
        ++index;
    }
}

std::string g_mode;
// Starts as true, the opposite of what the test passes, so a false afterwards must come from the
// creator call.
bool g_append = true;
void RecordingFileWriter(const std::string&, const std::string& mode, bool append,
                         Ref<Writer>& out) {
    g_mode = mode;
    g_append = append;
    Ref<StringWriter> writer;
    CreateStringWriter(writer);
    // out has to take its own reference here, because the local one goes away when the function
    // returns.
    out = writer.GetPtr();
}

TEST(SystemFactoryTest, RegisteredCreatorIsUsedAndTheShortFormPassesAnEmptyMode) {
    SystemFactoryCreators& creators = GetSystemFactoryCreators();
    creators.fileWriter = &RecordingFileWriter;
    g_mode = "unset";
    Ref<Writer> out;
    GetSystemFactory()->CreateFileWriter("/tmp/x", false, out);
    // Emptied before the checks, so a failing check cannot leave the recorder registered for later
    // tests.
    creators.fileWriter = nullptr;
    EXPECT_TRUE(out);
    EXPECT_EQ(g_mode, "");
    EXPECT_FALSE(g_append);
}

TEST(SystemFactoryTest, LocksConditionsAndWriters) {
    SystemFactory* f = GetSystemFactory();
    Ref<LockableObject> mutex;
    f->CreateMutex(mutex);
    mutex->Lock();
    EXPECT_TRUE(mutex->IsLockedByCurrentThread());
    mutex->Unlock();
    Ref<Condition> condition;
    f->CreateCondition(condition);
    mutex->Lock();
    // The wait is entered with the mutex held, and a timeout of 0 must report false. The Unlock
    // that follows relies on the mutex being held again by then.
    EXPECT_FALSE(condition->TimedWait(*mutex, 0));
    mutex->Unlock();
    Ref<Writer> console, error;
    f->CreateConsoleWriter(console);
    f->CreateErrorWriter(error);
    EXPECT_TRUE(console && error);
    error->Write("", 0);
}

TEST(SystemFactoryTest, ThreadPoolOfAThreadOutsideAnyPoolIsNull) {
    // Both start with values the calls must not return, so the checks fail unless the thread has
    // overwritten them. The pointer is only compared, not followed.
    ThreadPool* pool = reinterpret_cast<ThreadPool*>(1);
    bool inPool = true;
    std::thread([&] {
        pool = GetThreadPool();
        inPool = IsThreadInPool();
    }).join();
    EXPECT_EQ(pool, nullptr);
    EXPECT_FALSE(inPool);
}

// Takes the backtrace at the bottom of the recursion: Recurse(100) has 101 of its own frames on
// the stack at that moment, more than a backtrace keeps. The result is the depth, and adding 1
// after the call gives each frame work left to do.
__attribute__((noinline)) int Recurse(int depth, Ref<Backtrace>& out) {
    if (depth == 0) {
        GetSystemFactory()->CreateBacktrace(out);
        return 0;
    }
    int below = Recurse(depth - 1, out);
    asm volatile("" : "+r"(below));  // keeps every frame on the stack
    return below + 1;
}

TEST(SystemFactoryTest, BacktraceKeepsTheInnermost62Frames) {
    Ref<Backtrace> deep, shallow;
    Recurse(100, deep);
    EXPECT_EQ(deep->GetFrames().count, Backtrace::MaxFrames);
    // Taken straight from the test body, where the stack is short enough to stay under the limit.
    GetSystemFactory()->CreateSystemBacktrace(shallow);
    EXPECT_GT(shallow->GetFrames().count, 0u);
    EXPECT_LT(shallow->GetFrames().count, Backtrace::MaxFrames);
}

}  // namespace
