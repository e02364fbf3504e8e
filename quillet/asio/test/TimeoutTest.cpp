/*
 * Checks how the read and write time-outs of a stream are counted in ticks, and how the tick that
 * uses up a budget closes the stream and fails its operation. The ticker is shared by the whole
 * process. Most tests give it ManualTicks as its scheduler, so that time passes only when Fire is
 * called; the fixture installs it before any time-out is set and takes it out once the streams are
 * gone. Two tests use real time instead: one with a 20 ms period on an I/O context, the other with
 * the tick of a thread pool.
 */
#include "quillet/asio/TimeoutTicker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <climits>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "quillet/asio/GenericStream.h"
#include "quillet/asio/IoObjectImpl.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPoolFair.h"

namespace Quillet::System {
namespace {

using namespace Test;
using Service::Level::Info;

// Ticks that run only when the test fires them.
class ManualTicks {
  public:
    // Takes the place of a timer: the delay is ignored, and the tick is kept under a new id until
    // it is fired, canceled or replaced. The functions hold a plain pointer to this object, so it
    // must outlive their use by the ticker.
    TimeoutTicker::Scheduler Scheduler() {
        return [this](int64_t, std::function<void()> tick) {
            std::lock_guard<std::mutex> guard(_mutex);
            uint64_t id = ++_scheduled;
            _pending = std::move(tick);
            _pendingId = id;
            return TimeoutTicker::CancelFunction([this, id] {
                std::lock_guard<std::mutex> guard(_mutex);
                // A tick that was fired or replaced can't be canceled any more, and the caller is
                // told so by false. The id keeps an old cancel function from removing a later
                // tick.
                if (_pendingId != id || !_pending) return false;
                _pending = nullptr;
                ++_canceled;
                return true;
            });
        };
    }
    // False when no tick was pending.
    bool Fire() {
        // The tick is moved out under the lock but called without it. A tick that schedules its
        // successor comes back through the scheduler, which takes the same mutex, and would
        // deadlock otherwise.
        std::function<void()> tick;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            tick = std::move(_pending);
            // A moved-from function need not be empty, and Pending relies on it being so.
            _pending = nullptr;
        }
        if (!tick) return false;
        tick();
        return true;
    }
    bool Pending() {
        std::lock_guard<std::mutex> guard(_mutex);
        return static_cast<bool>(_pending);
    }
    uint64_t Scheduled() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _scheduled;
    }
    uint64_t Canceled() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _canceled;
    }

  private:
    std::mutex _mutex;
    std::function<void()> _pending;
    // Ids come from the count of scheduled ticks and start at 1, so the initial 0 matches none of
    // them.
    uint64_t _pendingId = 0, _scheduled = 0, _canceled = 0;
};

// Ticks on a real timer of the given context.
TimeoutTicker::Scheduler TimerTicks(boost::asio::io_context& context) {
    // The handler and the cancel function share the timer, so it lasts until both are gone. A
    // canceled wait arrives with an error and makes no tick; cancel returns how many waits it
    // stopped, so 0 means that it came too late.
    return [&context](int64_t delayUs, std::function<void()> tick) {
        auto timer = std::make_shared<boost::asio::steady_timer>(
            context, std::chrono::microseconds(delayUs));
        timer->async_wait([timer, tick](const boost::system::error_code& error) {
            if (!error) tick();
        });
        return TimeoutTicker::CancelFunction([timer] { return timer->cancel() > 0; });
    };
}

// A budget is the number of whole five-second periods plus one, since the first tick may come
// right after the start: 30000000 / 5000000 + 1 = 7, and 4999999 gives 0 + 1 = 1. A count too big
// for the result is held at INT32_MAX.
TEST(TimeoutTickerTest, TicksOfATimeout) {
    const struct {
        int64_t timeoutUs;
        uint32_t ticks;
    } cases[] = {
        {0, 1}, {4999999, 1}, {5000000, 2}, {30000000, 7}, {INT64_MAX, INT32_MAX}};
    for (const auto& c : cases) {
        EXPECT_EQ(StreamBase::TimeoutToTicks(c.timeoutUs), c.ticks) << c.timeoutUs;
    }
}

// Puts a stream on each end of a connected pair, with the ticks under the test's control. The
// ticks and the I/O threads are declared before the streams and so are destroyed after them.
class TimeoutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TimeoutTicker::GetInstance()->SetScheduler(ticks.Scheduler(),
                                                   TimeoutTicker::TickPeriodUs);
        pair = ConnectPair(io);
        stream = new GenericStream(io.Service(), pair.client.GetPtr());
        peer = new GenericStream(io.Service(), pair.server.GetPtr());
    }
    void TearDown() override {
        // The streams go before the scheduler does, so that none is left in the ticker when its
        // source of ticks disappears.
        stream->Close();
        peer->Close();
        stream = nullptr;
        peer = nullptr;
        pair = {};
        TimeoutTicker::GetInstance()->SetScheduler(nullptr, TimeoutTicker::TickPeriodUs);
    }

    ManualTicks ticks;
    IoThreads io;
    SocketPair pair;
    Ref<GenericStream> stream;
    Ref<GenericStream> peer;
};

TEST_F(TimeoutTest, ReadTimesOutAtTheLastTickOfItsBudget) {
    LogCapture log;
    stream->SetReadTimeout(30000000, Info, "peer");
    char buffer[4];
    OutcomeWaiter done;
    stream->AsyncRead(buffer, sizeof buffer,
                      [&](Stream*, Exception* e, int32_t n) { done.Set(e, n); });
    // 30 s make a budget of seven ticks: six leave the read pending and the seventh ends it. The
    // log therefore speaks of 35000 ms, seven periods, and not of the 30 s that were set.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(ticks.Fire());
    EXPECT_FALSE(done.Get(std::chrono::milliseconds(20)).has_value());
    ASSERT_TRUE(ticks.Fire());
    auto r = done.Get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::TimeoutException");
    EXPECT_EQ(r->message.rfind("Operation timed out: Stream: <io_obj", 0), 0u)
        << r->message;
    EXPECT_EQ(r->bytes, 0);
    EXPECT_TRUE(log.Contains(
        "peer : Read timeout after approximately 35000ms. Closing stream <io_obj"))
        << log.Get();
    // Timed out means closed; the ticker let go of the stream.
    EXPECT_THROW(stream->Read(buffer, 1), TimeoutException);
    EXPECT_FALSE(ticks.Pending());
}

TEST_F(TimeoutTest, PendingWriteTimesOutWithAnUnnamedLine) {
    LogCapture log;
    // Small buffers on both ends and 64 MiB to send: the kernel can't take it all, so the write
    // stays pending while the peer doesn't read.
    pair.client->SetSendBufferSize(4096);
    pair.server->SetReceiveBufferSize(4096);
    std::vector<char> big(64 << 20, 'w');
    // A time-out of 0 means neither "none" nor "at once": it is a budget of one tick.
    stream->SetWriteTimeout(0, Info, nullptr);
    OutcomeWaiter done;
    stream->AsyncWrite(big.data(), static_cast<int32_t>(big.size()),
                       [&](Stream*, Exception* e) { done.Set(e); });
    ASSERT_FALSE(done.Get(std::chrono::milliseconds(20)).has_value())
        << "the peer reads nothing";
    ASSERT_TRUE(ticks.Fire());
    auto r = done.Get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::TimeoutException");
    // With no name given, the line begins with another prefix, of which only the closing bracket
    // is matched.
    EXPECT_TRUE(log.Contains(
        "] Write timeout after approximately 5000ms. Closing stream <io_obj"))
        << log.Get();
}

// A gathered write that times out tells what left before it: the peer then
// reads exactly that, so a writer knows which of its buffers were delivered.
TEST_F(TimeoutTest, ATimedOutWriteTellsTheBytesThatLeft) {
    pair.client->SetSendBufferSize(4096);
    pair.server->SetReceiveBufferSize(4096);
    std::vector<char> big(1 << 20, 'w');
    // Eight views of the same 1 MiB make a write of 8 MiB. Only the number of bytes matters here,
    // not their content.
    std::vector<ConstBuffer> buffers(8, ConstBuffer(big.data(), big.size()));
    stream->SetWriteTimeout(0, Info, nullptr);
    EXPECT_TRUE(stream->CountsFailedWrites());
    OutcomeWaiter done;
    stream->AsyncWriteCounted(buffers, [&](Stream*, Exception* e, int64_t written) {
        done.Set(e, static_cast<int32_t>(written));
    });
    // The write has begun once the peer has its first bytes; then it reads
    // nothing until the write has timed out.
    peer->SetEndOfStreamErrors(&GenericStream::EndOfFile(), 1);
    char buffer[65536];
    int64_t received = peer->Read(buffer, sizeof buffer);
    ASSERT_GT(received, 0);
    ASSERT_FALSE(done.Get(std::chrono::milliseconds(20)).has_value())
        << "the peer reads nothing";
    ASSERT_TRUE(ticks.Fire());
    auto r = done.Get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::TimeoutException");
    // The time-out has closed the writing end, so the peer gets what was still in the buffers and
    // then the end. Together with the first read this must equal the count that the failed write
    // reported.
    while (int32_t n = peer->Read(buffer, sizeof buffer))
        received += n;
    EXPECT_EQ(received, r->bytes);
}

// The first read uses up one of its two ticks and then gets data. If the second read were left
// with the remainder, it would fail at the next tick; instead it outlives that one and fails at
// the tick after.
TEST_F(TimeoutTest, FinishedOperationGetsItsFullBudgetBack) {
    stream->SetReadTimeout(5000000, Info, "budget");  // two ticks
    char buffer[4];
    OutcomeWaiter first;
    stream->AsyncRead(buffer, sizeof buffer,
                      [&](Stream*, Exception* e, int32_t n) { first.Set(e, n); });
    ASSERT_TRUE(ticks.Fire());
    peer->Write("1", 1);
    auto r = first.Get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed);

    OutcomeWaiter second;
    stream->AsyncRead(buffer, sizeof buffer,
                      [&](Stream*, Exception* e, int32_t n) { second.Set(e, n); });
    ASSERT_TRUE(ticks.Fire());
    EXPECT_FALSE(second.Get(std::chrono::milliseconds(20)).has_value());
    ASSERT_TRUE(ticks.Fire());
    r = second.Get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::TimeoutException");
}

TEST_F(TimeoutTest, BlockedSynchronousReadTimesOut) {
    stream->SetReadTimeout(0, Info, nullptr);
    std::promise<std::string> result;
    std::thread reader([&] {
        char buffer[4];
        try {
            stream->Read(buffer, sizeof buffer);
            result.set_value("returned");
        } catch (const TimeoutException& e) {
            result.set_value(e.what());
        } catch (const Exception& e) {
            // Any other exception is passed on as its type name, so the promise is always
            // fulfilled and the comparison shows what came instead.
            result.set_value(TypeName(typeid(e)));
        }
    });
    // Gives the reader time to get into its Read, so that the tick finds an operation to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ticks.Fire());
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::string text = future.get();
    EXPECT_EQ(text.rfind("Operation timed out: Stream: ", 0), 0u) << text;
    reader.join();
}

// A descriptor io object whose synchronous operations end only after the
// ticker has used up their budget: the bytes have moved when the time-out
// strikes, and the ticker has closed the stream.
class LateTimeoutIo : public StreamIoObjectImpl<boost::asio::posix::stream_descriptor> {
  public:
    LateTimeoutIo(boost::asio::io_context& context, int fd, ManualTicks& ticks)
        : StreamIoObjectImpl(context, fd), _ticks(ticks) {}
    size_t ReadSome(const MutableBuffer& buffer) override {
        size_t bytes = StreamIoObjectImpl::ReadSome(buffer);
        // Fires on the calling thread, before the stream has its result. This makes the meeting of
        // data and time-out certain, where a timer would hit it only by chance.
        _ticks.Fire();
        return bytes;
    }
    void Write(const ConstBuffer& buffer) override {
        StreamIoObjectImpl::Write(buffer);
        _ticks.Fire();
    }

  private:
    ManualTicks& _ticks;
};

// A read that got data returns it even when its budget ran out meanwhile; a
// write whose budget ran out reports the time-out even though it finished.
TEST_F(TimeoutTest, SynchronousOperationsThatEndAsTheirBudgetRunsOut) {
    for (bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        int fds[2];
        // The first descriptor goes to the io object and is closed along with the stream; only the
        // second is left for the test to close.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Ref<StreamIoObject> late(new LateTimeoutIo(io.Context(), fds[0], ticks));
        Ref<GenericStream> timed(new GenericStream(io.Service(), late.GetPtr()));
        char buffer[8] = {};
        if (reading) {
            timed->SetReadTimeout(0, Info, "late");
            // The data is there before the read starts, so the read gets its 3 bytes without
            // blocking, and the tick comes after them.
            ASSERT_EQ(::write(fds[1], "abc", 3), 3);
            EXPECT_EQ(timed->Read(buffer, sizeof buffer), 3);
            EXPECT_EQ(std::string(buffer, 3), "abc");
            // The first read kept quiet about the time-out in favor of its data; this one reports
            // it.
            EXPECT_THROW(timed->Read(buffer, sizeof buffer), TimeoutException);
        } else {
            timed->SetWriteTimeout(0, Info, "late");
            EXPECT_THROW(timed->Write("abc", 3), TimeoutException);
            // The bytes did go out although Write threw, so a time-out doesn't prove that nothing
            // was sent.
            EXPECT_EQ(::read(fds[1], buffer, sizeof buffer), 3);
        }
        EXPECT_FALSE(late->IsOpen());
        timed->Close();
        ::close(fds[1]);
    }
}

TEST_F(TimeoutTest, NegativeTimeoutSwitchesOffButStaysRegistered) {
    stream->SetReadTimeout(0, Info, nullptr);
    stream->SetReadTimeout(-1, Info, nullptr);
    char buffer[4];
    OutcomeWaiter done;
    stream->AsyncRead(buffer, sizeof buffer,
                      [&](Stream*, Exception* e, int32_t n) { done.Set(e, n); });
    // A budget of 0 would have ended at the first of these ticks. Each Fire also needs a pending
    // tick, which shows that the ticker keeps going for the registered stream.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticks.Fire());
    EXPECT_TRUE(ticks.Pending());
    peer->Write("k", 1);
    auto r = done.Get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed);
}

// The first time-out registers the stream and schedules a tick, and the second adds none. When the
// last registered stream goes, the tick is canceled, and the next registration has to schedule a
// new one.
TEST_F(TimeoutTest, LastStreamLeavingCancelsTheTick) {
    stream->SetWriteTimeout(1000000, Info, nullptr);
    EXPECT_EQ(ticks.Scheduled(), 1u);
    stream->SetReadTimeout(1000000, Info, nullptr);  // already registered
    EXPECT_EQ(ticks.Scheduled(), 1u);
    stream->Close();
    stream = nullptr;
    EXPECT_EQ(ticks.Canceled(), 1u);
    EXPECT_FALSE(ticks.Pending());

    peer->SetReadTimeout(0, Info, nullptr);
    EXPECT_EQ(ticks.Scheduled(), 2u);
    EXPECT_TRUE(ticks.Pending());
    stream = new GenericStream(io.Service());  // for TearDown
}

// Off the pool and without a scheduler there is no tick: the time-out is
// refused and not half set, so a later call registers.
TEST_F(TimeoutTest, TimeoutWithoutATickIsRefusedWhole) {
    TimeoutTicker::GetInstance()->SetScheduler(nullptr, TimeoutTicker::TickPeriodUs);
    EXPECT_THROW(stream->SetReadTimeout(0, Info, nullptr), WrongThreadException);
    TimeoutTicker::GetInstance()->SetScheduler(ticks.Scheduler(),
                                               TimeoutTicker::TickPeriodUs);
    // Exactly one tick is scheduled now. Had the refused call left the stream registered, this one
    // would have found it there and scheduled none.
    stream->SetReadTimeout(0, Info, nullptr);
    EXPECT_EQ(ticks.Scheduled(), 1u);
}

// A short period of a real timer: the whole path, without a five-second wait.
TEST(TimeoutRealTimerTest, FastTickEndsABlockedRead) {
    IoThreads io;
    // The period is 20000 us. A time-out of 0 lasts one tick, so the read below ends after about
    // 20 ms.
    TimeoutTicker::GetInstance()->SetScheduler(TimerTicks(io.Context()), 20000);
    auto pair = ConnectPair(io);
    Ref<GenericStream> stream(new GenericStream(io.Service(), pair.client.GetPtr()));
    stream->SetReadTimeout(0, Info, "fast");
    char buffer[4];
    EXPECT_THROW(stream->Read(buffer, sizeof buffer), TimeoutException);
    // The stream has to leave the ticker while its timer's context still runs and the scheduler is
    // still set.
    stream = nullptr;
    pair.server->Close();
    TimeoutTicker::GetInstance()->SetScheduler(nullptr, TimeoutTicker::TickPeriodUs);
}

// The one real wait: the process pool's five-second tick ends a read that
// never gets data, on a connection made entirely through the pool and the
// system factory.
TEST(TimeoutPoolTest, FiveSecondTickOfTheProcessPool) {
    RegisterTcpSocketCreators();
    Ref<TCPClientSocket> outside;
    // The factory needs a thread of the pool, and the test's own thread is none. That is why the
    // rest runs in a queued function.
    EXPECT_THROW(GetSystemFactory()->CreateTCPClientSocket(outside),
                 WrongThreadException);
    Ref<ThreadPool> pool;
    CreateThreadPoolFair(nullptr, pool);
    std::promise<std::string> result;
    int64_t elapsedMs = -1;
    pool->Enqueue([&] {
        try {
            uint16_t port = FreePort();
            Ref<TCPServerSocket> server;
            GetSystemFactory()->CreateTCPServerSocket(server);
            server->Listen("127.0.0.1", port);
            Ref<TCPClientSocket> client;
            GetSystemFactory()->CreateTCPClientSocket(client);
            // One thread can connect and then accept, as the system completes the connection in
            // the listener's backlog.
            client->Connect("127.0.0.1", port);
            Ref<Stream> accepted;
            server->Accept(accepted);
            client->SetReadTimeout(0, Info, "pool");
            auto start = std::chrono::steady_clock::now();
            char buffer[4];
            try {
                client->Read(buffer, sizeof buffer);
                result.set_value("returned");
            } catch (const TimeoutException&) {
                // Written before the promise is set, so the test may read it once the future is
                // ready.
                elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
                result.set_value("timed out");
            }
            accepted->Close();
            server->Close();
        } catch (const std::exception& e) {
            result.set_value(e.what());
        }
    });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), "timed out");
    EXPECT_GT(elapsedMs, 0);
    // The read ends at the next tick, which is at most one period of 5000 ms away but may be
    // closer, as the tick doesn't start with the read. The other 1000 ms are leeway for a busy
    // machine.
    EXPECT_LE(elapsedMs, 5000 + 1000);
    pool->Shutdown();
    EXPECT_TRUE(pool->WaitForThreads(10000000));
}

}  // namespace
}  // namespace Quillet::System
