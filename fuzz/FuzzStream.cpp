/*
 * Drives asynchronous stream and HTTP code from a single queue of callbacks, with the input's
 * bytes as what the peer sends. StartLoopTarget installs a thread pool that forwards queued work
 * to the loop, and the scripted stream posts its read and write completions to that same loop.
 * Loop::Run then executes them one by one, so no worker threads are involved. Reads are cut into
 * pieces by a generator with a fixed seed, which makes a run repeatable.
 */
#include "FuzzStream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "quillet/system/Logger.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"

namespace Quillet::Fuzz {

namespace {

// Only Enqueue does real work. Nearly all other calls abort, so a new dependency on timers or
// other queues shows up at once instead of work being silently lost.
class LoopPool final : public System::ThreadPool, public ObjectImpl {
  public:
    explicit LoopPool(Loop& loop) : _loop(loop) {}

    void Enqueue(std::function<void()> function) override { _loop.Post(std::move(function)); }

    void GetStats(PerfCounter::LwStatsBuilder&) override {}
    System::WorkQueue* GetLongTaskQueue() override { Unused(); }
    System::WorkQueue* GetIOQueue() override { Unused(); }
    System::WorkQueue* GetMainThreadQueue() override { Unused(); }
    void GetQueue(const std::string&, Ref<System::WorkQueue>&) override { Unused(); }
    System::WorkQueue* GetCurrentQueue() override { Unused(); }
    void CreateQueue(const System::WorkQueueSpec&, Ref<System::WorkQueue>&) override { Unused(); }
    void CreateSerialQueue(const System::WorkQueueSpec&, Ref<System::WorkQueue>&) override {
        Unused();
    }
    void RemoveQueue(const std::string&, Ref<System::WorkQueue>&) override { Unused(); }
    void ScheduleIOCompletion(Exception*, int64_t,
                              std::function<void(Exception*, int64_t)>) override {
        Unused();
    }
    void ScheduleTimer(System::TimerFunction, int64_t, Ref<System::ScheduledItem>&) override {
        Unused();
    }
    void ScheduleIOTimer(System::TimerFunction, int64_t, Ref<System::ScheduledItem>&) override {
        Unused();
    }
    void ScheduleReadable(std::function<void()>, System::WorkQueue*, int,
                          Ref<System::ScheduledItem>&) override {
        Unused();
    }
    void ScheduleReadableAlt(std::function<void()>, System::WorkQueue*, int,
                             Ref<System::ScheduledItem>&) override {
        Unused();
    }
    void ScheduleWritable(std::function<void()>, System::WorkQueue*, int,
                          Ref<System::ScheduledItem>&) override {
        Unused();
    }
    void EnlistThread() override { Unused(); }
    void DelistThread() override { Unused(); }
    bool RunAsWorker() override { Unused(); }
    void RunMainThreadQueue() override { Unused(); }
    void Shutdown() override { Unused(); }
    // Shutdown aborts, so false is the only answer that can be true.
    bool IsShutdownInitiated() override { return false; }
    bool WaitForThreads(int64_t) override { Unused(); }
    void CreateDedicatedThread(std::function<void()>, const std::string&,
                               Ref<System::Thread>&) override {
        Unused();
    }
    void GetThreadLimits(System::ThreadLimits&) override { Unused(); }
    void SetThreadLimits(const System::ThreadLimits&) override { Unused(); }

  private:
    // Being noreturn lets the overrides with a result call this without a return statement.
    [[noreturn]] static void Unused() {
        std::fputs("fuzz: the HTTP layer used more of the pool than Enqueue\n", stderr);
        std::abort();
    }

    Loop& _loop;
};

}  // namespace

// The pool keeps a reference to the loop and is not released here, so the loop must live as long
// as the process uses the pool.
void StartLoopTarget(Loop& loop) {
    Service::GetDefaultLogger()->SetLevel(Service::Level::None);
    // The pool of this process, for its whole life.
    auto* pool = new LoopPool(loop);
    pool->IncRef();
    System::GetThreadPoolRecord().pool = pool;
}

// Needs at least two bytes, since size - 2 would wrap below that. The first byte is handed to the
// stream as a number, the second is skipped, and the rest is the peer's text.
Ref<ScriptedStream> PeerOfInput(Loop& loop, const uint8_t* data, size_t size) {
    return Ref<ScriptedStream>(new ScriptedStream(
        loop, std::string(reinterpret_cast<const char*>(data) + 2, size - 2), data[0]));
}

Ref<Http::Http2SvcConfig> SmallHttp2Config() {
    Ref<Http::Http2SvcConfig> config(new Http::Http2SvcConfig());
    config->maxConcurrentStreams = 8;
    config->maxPooledStreams = 2;
    config->bodyReadTimeoutUs = 1;
    config->bodyWriteTimeoutUs = 1;
    return config;
}

void Loop::Run() {
    while (!_pending.empty()) {
        // Taken off the queue before it runs, so the callback may add more work; the loop goes on
        // until that is done too.
        std::function<void()> next = std::move(_pending.front());
        _pending.pop_front();
        next();
    }
}

void ScriptedStream::AsyncWrite(const char*, int32_t, WriteCallback callback) {
    // The captured reference keeps the stream alive until the completion has run. The written
    // bytes are dropped and success is reported through the loop, not from inside this call.
    Ref<ScriptedStream> self(this);
    _loop.Post([self, callback] { callback(self.GetPtr(), nullptr); });
}

void ScriptedStream::AsyncWriteV(const std::vector<System::ConstBuffer>&,
                                 WriteCallback callback) {
    AsyncWrite(nullptr, 0, std::move(callback));
}

void ScriptedStream::AsyncRead(char* buffer, int32_t size, ReadCallback callback) {
    Ref<ScriptedStream> self(this);
    // The buffer is filled only when the loop gets to this callback, so it must stay valid until
    // then. A read of size 0 completes with 0 and consumes nothing.
    _loop.Post([self, buffer, size, callback] {
        int32_t n = size == 0 ? 0 : self->Take(buffer, size);
        callback(self.GetPtr(), nullptr, n);
    });
}

int32_t ScriptedStream::Take(char* buffer, int32_t size) {
    // With the script used up or the stream closed, each read yields 0 bytes and no error.
    if (_closed || _offset >= _bytes.size() || size <= 0) return 0;
    _state = _state * 1103515245u + 12345u;
    // One residue in eight offers the whole buffer, the others 1 to 64 bytes, so message
    // boundaries fall at varied places. From a state of 1 the next is 1103527590: shifted by 16 it
    // leaves 6 modulo 8, so the piece is 1 + 62 = 63 bytes, which the next line cuts to the buffer
    // and to what is left.
    size_t piece = (_state >> 16) % 8 == 0 ? static_cast<size_t>(size) : 1 + (_state >> 8) % 64;
    size_t n = std::min({piece, static_cast<size_t>(size), _bytes.size() - _offset});
    _bytes.copy(buffer, n, _offset);
    _offset += n;
    return static_cast<int32_t>(n);
}

}  // namespace Quillet::Fuzz
