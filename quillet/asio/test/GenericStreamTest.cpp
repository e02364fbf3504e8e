/*
 * Checks GenericStream over a real loopback TCP pair, and once over a pipe: blocking and
 * asynchronous transfers, refusals, closing, and the thread and order in which callbacks run. The
 * fixture wraps the two ends in streams that differ in one point, whether the other side's close
 * counts as an end or as an error. Asynchronous results travel from a callback through an
 * OutcomeWaiter to the test thread. The later tests start operations from inside callbacks, which
 * is where reads and writes can be finished at once. Buffers and waiters are mostly locals
 * captured by reference, so a test has to see its callbacks arrive before it leaves their scope.
 */
#include "quillet/asio/GenericStream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quillet/asio/IoObjectImpl.h"
#include "quillet/asio/TCPObjects.h"
#include "quillet/asio/test/IoTestUtil.h"

namespace Quillet::System {
namespace {

using namespace Test;

class GenericStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pair = ConnectPair(io);
        stream = new GenericStream(io.Service(), pair.client.GetPtr());
        peer = new GenericStream(io.Service(), pair.server.GetPtr());
        // With end of file on this list a read at the end gives 0 bytes; with an empty list, as
        // for stream, the same condition is an error.
        peer->SetEndOfStreamErrors(&GenericStream::EndOfFile(), 1);
    }
    // Several tests have closed one of the streams by now, so a repeated Close has to be harmless.
    void TearDown() override {
        stream->Close();
        peer->Close();
    }

    // Starts one read and waits for it. An empty result means that no callback came in time, which
    // callers check before they look at the outcome.
    std::optional<Outcome> AsyncReadInto(Stream* s, char* buffer, int32_t size) {
        OutcomeWaiter done;
        s->AsyncRead(buffer, size,
                     [&](Stream*, Exception* e, int32_t n) { done.Set(e, n); });
        return done.Get();
    }

    // Declared first and so destroyed last, after the sockets and streams that run on it.
    IoThreads io;
    SocketPair pair;
    Ref<GenericStream> stream;  // empty end-of-stream list
    Ref<GenericStream> peer;    // a connection's stream
};

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const std::string& head) {
    return text.rfind(head, 0) == 0;
}

TEST_F(GenericStreamTest, WritesAndReadsBothWays) {
    stream->Write("hello", 5);
    char buffer[16] = {};
    // TCP keeps no message boundaries, so the five bytes may come in parts and each read goes
    // behind the last.
    int32_t got = 0;
    while (got < 5) got += peer->Read(buffer + got, sizeof buffer - got);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    ConstBuffer parts[] = {ConstBuffer("ab", 2), ConstBuffer("cde", 3)};
    peer->WriteV(parts, 2);
    OutcomeWaiter written;
    peer->AsyncWriteV({ConstBuffer("f", 1)},
                      [&](Stream*, Exception* e) { written.Set(e); });
    // The blocking WriteV had returned before this write began, which fixes the order of the six
    // bytes.
    ASSERT_TRUE(written.Get().has_value());
    std::string text;
    while (text.size() < 6) {
        auto r = AsyncReadInto(stream.GetPtr(), buffer, sizeof buffer);
        ASSERT_TRUE(r && !r->failed) << (r ? r->message : "no callback");
        text.append(buffer, r->bytes);
    }
    EXPECT_EQ(text, "abcdef");
}

// The arguments and states that keep an operation from starting.
TEST_F(GenericStreamTest, RefusedOperations) {
    char buffer[4];
    EXPECT_THROW(
        try { stream->Write(buffer, 0); } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(e.what(), "Write buffer length must be positive");
            throw;
        },
        InvalidArgumentException);
    EXPECT_THROW(
        try { stream->Read(buffer, -1); } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(e.what(), "Read buffer size must be non-negative");
            throw;
        },
        InvalidArgumentException);
    // Nothing has been sent, yet a blocking read of size 0 returns at once. A blocking write of
    // length 0 is refused, as shown above.
    EXPECT_EQ(stream->Read(buffer, 0), 0);

    struct Case {
        const char* name;
        std::function<void(OutcomeWaiter&)> start;
        const char* message;
    };
    const Case cases[] = {
        {"negative write",
         [&](OutcomeWaiter& w) {
             stream->AsyncWrite(buffer, -1, [&w](Stream*, Exception* e) { w.Set(e); });
         },
         "Write buffer length must be positive"},
        {"empty vector",
         [&](OutcomeWaiter& w) {
             stream->AsyncWriteV({}, [&w](Stream*, Exception* e) { w.Set(e); });
         },
         "Valid IoVecs must be passed"},
        {"negative read",
         [&](OutcomeWaiter& w) {
             stream->AsyncRead(buffer, -1,
                               [&w](Stream*, Exception* e, int32_t) { w.Set(e); });
         },
         "Read buffer size must be non-negative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh waiter for each case keeps one outcome from being taken for the next.
        OutcomeWaiter w;
        c.start(w);
        auto r = w.Get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, "Quillet::InvalidArgumentException");
        EXPECT_EQ(r->message, c.message);
    }
}

TEST_F(GenericStreamTest, SecondReadWhileOneIsPendingIsInProgress) {
    char first[8], second[8];
    OutcomeWaiter pending, refused;
    stream->AsyncRead(first, sizeof first,
                      [&](Stream*, Exception* e, int32_t n) { pending.Set(e, n); });
    // A stream carries one read at a time. The refusal reaches the second callback and must leave
    // the first read, with its own buffer, pending.
    stream->AsyncRead(second, sizeof second,
                      [&](Stream*, Exception* e, int32_t n) { refused.Set(e, n); });
    auto r = refused.Get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::InProgressException");
    EXPECT_EQ(r->message, "Operation is already in progress");
    EXPECT_FALSE(pending.Ready());
    // The blocking form meets the same limit and throws instead of queueing behind the pending
    // read.
    EXPECT_THROW(stream->Read(second, 1), InProgressException);

    peer->Write("x", 1);
    auto p = pending.Get();
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->failed);
    // The byte goes to the first read, which shows that the refused ones took nothing over.
    EXPECT_EQ(p->bytes, 1);
}

// After Close every operation reports a time-out naming the stream.
TEST_F(GenericStreamTest, ClosedStreamTimesOutEveryOperation) {
    char buffer[4];
    stream->Read(buffer, 0);  // gives the read record a start time
    stream->Close();
    try {
        stream->Read(buffer, 1);
        FAIL() << "read after close";
    } catch (const TimeoutException& e) {
        EXPECT_TRUE(StartsWith(e.what(), "Operation timed out: Stream: <io_obj p:0x"))
            << e.what();
        EXPECT_NE(std::string(e.what()).find(", duration: "), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("(hh:mm:ss.us)"), std::string::npos)
            << e.what();
    }
    try {
        stream->Write("x", 1);
        FAIL() << "write after close";
    } catch (const TimeoutException& e) {
        // The write record never ran: no duration.
        EXPECT_TRUE(StartsWith(e.what(), "Operation timed out: Stream: <io_obj"))
            << e.what();
        EXPECT_EQ(e.what()[std::strlen(e.what()) - 1], '.') << e.what();
    }
    OutcomeWaiter w;
    // The asynchronous form does not throw on a closed stream; the time-out comes through the
    // callback.
    stream->AsyncWrite("x", 1, [&](Stream*, Exception* e) { w.Set(e); });
    auto r = w.Get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::TimeoutException");
}

TEST_F(GenericStreamTest, StreamWithoutIoObjectRefusesInsteadOfCrashing) {
    // Without an io object the stream prints as "(null)", and that text is what appears in its
    // time-out message. Close and QueryBindingInfo also have to cope with the missing object.
    Ref<GenericStream> empty(new GenericStream(io.Service()));
    char buffer[4];
    EXPECT_EQ(empty->ToString(), "(null)");
    try {
        empty->Read(buffer, 1);
        FAIL();
    } catch (const TimeoutException& e) {
        EXPECT_STREQ(e.what(), "Operation timed out: Stream: (null).");
    }
    OutcomeWaiter w;
    empty->AsyncRead(buffer, 1, [&](Stream*, Exception* e, int32_t) { w.Set(e); });
    auto r = w.Get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::TimeoutException");
    empty->Close();
    Ref<BindingInfo> local, remote;
    EXPECT_FALSE(empty->QueryBindingInfo(typeid(TCPBindingInfo), local, remote));
}

// The peer's orderly close: the end of a connection's stream, an error elsewhere.
TEST_F(GenericStreamTest, EndOfFileEndsOnlyAConnectionStream) {
    char buffer[4];
    stream->Close();
    EXPECT_EQ(peer->Read(buffer, sizeof buffer), 0);
    // The end is not used up by the blocking read before it: a further read gives 0 bytes again.
    auto r = AsyncReadInto(peer.GetPtr(), buffer, sizeof buffer);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed) << r->message;
    EXPECT_EQ(r->bytes, 0);

    // Nothing on the connection changes here. Emptying the list alone turns the same end of file
    // from 0 bytes into an exception.
    peer->SetEndOfStreamErrors(nullptr, 0);
    EXPECT_THROW(peer->Read(buffer, sizeof buffer), SystemException);
    r = AsyncReadInto(peer.GetPtr(), buffer, sizeof buffer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::SystemException");
    EXPECT_EQ(r->message, "End of file");
}

TEST_F(GenericStreamTest, ZeroLengthOperationsWaitForReadiness) {
    OutcomeWaiter writable, readable;
    // The asynchronous form accepts length 0, unlike the blocking Write, and completes once the
    // socket can take data.
    stream->AsyncWrite("", 0, [&](Stream*, Exception* e) { writable.Set(e); });
    auto w = writable.Get();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->failed) << w->message;

    char buffer[4];
    stream->AsyncRead(buffer, 0,
                      [&](Stream*, Exception* e, int32_t n) { readable.Set(e, n); });
    // No byte has been sent, so the read must still be pending after 50 ms; completing now would
    // mean that it had not waited.
    EXPECT_FALSE(readable.Get(std::chrono::milliseconds(50)).has_value());
    peer->Write("z", 1);
    auto r = readable.Get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed);
    EXPECT_EQ(r->bytes, 0);
    EXPECT_EQ(stream->Read(buffer, sizeof buffer), 1);  // the byte is still there
}

// A descriptor io object cannot wait for readiness: a zero-length read does.
TEST(GenericStreamPipeTest, ZeroLengthReadWithoutReadinessWait) {
    IoThreads io;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    using Descriptor = boost::asio::posix::stream_descriptor;
    Ref<StreamIoObject> reader(new StreamIoObjectImpl<Descriptor>(io.Context(), fds[0]));
    // The writing end stays open during the read, so the pipe is empty but not at its end. The 0
    // bytes below are therefore not an end of file.
    Ref<StreamIoObject> writer(new StreamIoObjectImpl<Descriptor>(io.Context(), fds[1]));
    Ref<GenericStream> in(new GenericStream(io.Service(), reader.GetPtr()));
    char buffer[4];
    OutcomeWaiter done;
    in->AsyncRead(buffer, 0, [&](Stream*, Exception* e, int32_t n) { done.Set(e, n); });
    auto r = done.Get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed) << r->message;
    EXPECT_EQ(r->bytes, 0);
    const std::type_info* type = nullptr;
    Ref<BindingInfo> local, remote;
    // A pipe has no addresses to report.
    EXPECT_THROW(reader->GetBindingInfo(type, local, remote), NotSupportedException);
    in->Close();
    writer->Close();
}

TEST_F(GenericStreamTest, CloseAbortsAPendingReadQuietly) {
    LogCapture log;
    char buffer[4];
    OutcomeWaiter done;
    stream->AsyncRead(buffer, sizeof buffer,
                      [&](Stream*, Exception* e, int32_t n) { done.Set(e, n); });
    stream->Close();
    auto r = done.Get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "Quillet::CanceledException");
    // An abort caused by the stream's own Close reaches the callback but is not logged as a failed
    // read.
    EXPECT_FALSE(log.Contains("Failed to read buffer from stream"));
}

TEST_F(GenericStreamTest, CloseInterruptsABlockedRead) {
    char buffer[4];
    std::promise<std::string> result;
    std::thread reader([&] {
        try {
            stream->Read(buffer, sizeof buffer);
            result.set_value("returned");
        } catch (const Exception& e) {
            // The exception is caught by reference to its base, and typeid gives the type of the
            // object actually thrown.
            result.set_value(TypeName(typeid(e)));
        }
    });
    // Gives the thread time to block in Read. If Close came first, the read would find a closed
    // stream and report a TimeoutException instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stream->Close();
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "Quillet::CanceledException");
    reader.join();
}

TEST_F(GenericStreamTest, ThrowingCallbackIsLoggedAndTheStreamStaysUsable) {
    LogCapture log;
    char buffer[4];
    OutcomeWaiter thrown;
    stream->AsyncRead(buffer, sizeof buffer, [&](Stream*, Exception*, int32_t) {
        // The outcome is set before the throw, since nothing after the throw would run.
        thrown.Set(nullptr);
        throw InvalidStateException("from the callback");
    });
    peer->Write("a", 1);
    ASSERT_TRUE(thrown.Get());
    // The log line comes after the callback returned.
    for (int i = 0; i < 1000 && !log.Contains("Unexpected exception in readFun.Invoke");
         ++i) {
        // The loop polls up to 1000 times at 2 ms, so it gives the log line about two seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(log.Contains("Unexpected exception in readFun.Invoke: "));
    EXPECT_TRUE(log.Contains("from the callback"));
    peer->Write("b", 1);
    // If the throw had left the first read marked as running, this one would fail with an
    // InProgressException.
    auto r = AsyncReadInto(stream.GetPtr(), buffer, sizeof buffer);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed);
}

TEST_F(GenericStreamTest, BindingInfosOfTheWantedTypeOnly) {
    // local starts out non-null so that the checks below can see the failed query reset it.
    Ref<BindingInfo> local(new TCPBindingInfoAsio({})), remote;
    // Asking for the base type fails although the infos derive from it: the wanted type has to
    // match exactly.
    EXPECT_FALSE(stream->QueryBindingInfo(typeid(BindingInfo), local, remote));
    EXPECT_EQ(local, nullptr);
    EXPECT_EQ(remote, nullptr);
    ASSERT_TRUE(stream->QueryBindingInfo(typeid(TCPBindingInfo), local, remote));
    auto* tcpLocal = dynamic_cast<TCPBindingInfo*>(local.GetPtr());
    auto* tcpPeer = dynamic_cast<TCPBindingInfo*>(remote.GetPtr());
    ASSERT_TRUE(tcpLocal && tcpPeer);
    EXPECT_EQ(tcpPeer->GetAddress(), "127.0.0.1");
    EXPECT_EQ(remote->ToString(),
              "<TCP '127.0.0.1 : " + std::to_string(tcpPeer->GetPort()) + "'>");
    EXPECT_NE(stream->ToString().find(local->ToString() + ", " + remote->ToString()),
              std::string::npos)
        << stream->ToString();
}

// The letters repeat every 26 bytes and the seed shifts the start, so lost or swapped pieces show:
// Pattern(4, 25) is "zabc".
std::string Pattern(size_t size, size_t seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i + seed) % 26);
    return text;
}

// Each read asks for the whole 65536 bytes, so the result can be longer than size. Surplus bytes
// are kept and make the caller's comparison fail; an early end gives a shorter text.
std::string ReadExactly(Stream* from, size_t size) {
    std::string text;
    std::vector<char> buffer(65536);
    while (text.size() < size) {
        int32_t n = from->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
        if (n <= 0) break;
        text.append(buffer.data(), static_cast<size_t>(n));
    }
    return text;
}

// Writes and reads that the descriptor serves at once bypass the I/O
// threads; what must wait still waits, and callbacks keep their rules.

// More than the socket takes at once, and more than one operation's 64
// buffers: the part that does not fit waits for the peer, nothing is lost or
// reordered, and both forms end only when every byte is out.
TEST_F(GenericStreamTest, WritesThatDoNotFitWaitForTheRest) {
    // A small send buffer makes sure that 3 MiB cannot be handed to the kernel in one go.
    pair.client->SetSendBufferSize(4096);
    std::string big = Pattern(3 * 1024 * 1024, 0);
    std::vector<std::string> pieces;
    // The product is reduced before the 1 is added, so sizes run from 1 to at most 5000: piece 1
    // has 98 bytes, and piece 52 has 5044 % 5000 + 1 = 45. At 64 buffers an operation, 150 pieces
    // need at least three.
    for (size_t i = 0; i < 150; ++i) pieces.push_back(Pattern(1 + i * 97 % 5000, i));
    pieces[7].clear();  // an empty buffer in the middle is skipped
    std::string joined;
    std::vector<ConstBuffer> buffers;
    for (const auto& p : pieces) {
        joined += p;
        // The buffers point into the strings in pieces, which must not change or move until WriteV
        // has returned.
        buffers.emplace_back(p.data(), p.size());
    }

    std::atomic<bool> written{false};
    // The blocking writes cannot finish until someone reads, so they need a thread of their own
    // while this one reads.
    std::thread writer([&] {
        stream->Write(big.data(), static_cast<int32_t>(big.size()));
        stream->WriteV(buffers.data(), buffers.size());
        written.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(written.load());  // the peer has not read yet
    std::string back = ReadExactly(peer.GetPtr(), big.size() + joined.size());
    writer.join();
    EXPECT_TRUE(written.load());
    // Comparing inside EXPECT_TRUE keeps megabytes of text out of a failure message.
    EXPECT_TRUE(back == big + joined) << "bytes lost or reordered";
}

// A write to a peer that went away fails as the waiting path fails.
TEST_F(GenericStreamTest, WriteToAClosedPeerFails) {
    peer->Close();
    std::string block = Pattern(65536, 3);
    // The first writes can still succeed, because the kernel buffers them before it learns that
    // the peer is gone. The loop offers up to 200 * 65536 = 13107200 bytes and ends at the first
    // throw.
    EXPECT_THROW(
        {
            for (int i = 0; i < 200; ++i)
                stream->Write(block.data(), static_cast<int32_t>(block.size()));
        },
        SystemException);
}

// Reads started inside a completion, with the bytes already there, complete
// after that completion has returned on the same thread, in order; past the
// budget of one completion they go the waiting way; the end of the stream
// arrives the same way.
TEST_F(GenericStreamTest, ReadsStartedInsideACompletionRunAfterIt) {
    const std::string sent = Pattern(40, 5);
    peer->Write(sent.data(), static_cast<int32_t>(sent.size()));
    // With the bytes sent and the peer closed before the first read, the chain should find data or
    // the end each time.
    peer->Close();

    // Next starts a one-byte read whose callback stores the byte and calls Next again. One read is
    // pending at a time, so they can share the single byte field. The chain stops on an error or
    // on 0 bytes.
    struct Chain {
        Ref<GenericStream> stream;
        char byte = 0;
        std::string got;
        int nested = 0;
        int reads = 0;
        std::thread::id waitThread;
        int sameThread = 0;
        bool ended = false;
        std::string failure;
        OutcomeWaiter done;

        void Next() {
            ++reads;
            // Per thread: a completion that another thread runs before this
            // call has returned is not nested in it.
            static thread_local bool inside = false;
            inside = true;
            // A callback that ran within this call would find inside still true on its own thread
            // and be counted as nested.
            stream->AsyncRead(&byte, 1, [this](Stream*, Exception* e, int32_t n) {
                if (inside) ++nested;
                if (std::this_thread::get_id() == waitThread) ++sameThread;
                if (e) failure = e->what();
                if (e || n == 0) {
                    // Zero bytes without an error is the orderly end; an error also stops the
                    // chain but leaves ended false.
                    ended = !e;
                    return done.Set(e, static_cast<int32_t>(got.size()));
                }
                got.push_back(byte);
                Next();
            });
            inside = false;
        }
    } chain;
    chain.stream = stream;
    // The last read has to give 0 bytes, so this side needs end of file on its list too.
    stream->SetEndOfStreamErrors(&GenericStream::EndOfFile(), 1);

    OutcomeWaiter readable;
    // The zero-length read takes no data. It serves to get onto a completion while bytes are
    // waiting, so that the chain starts from inside one.
    stream->AsyncRead(&chain.byte, 0, [&](Stream*, Exception* e, int32_t) {
        if (e) return readable.Set(e);
        // Recorded before the chain starts, because the chained callbacks compare their thread
        // with it.
        chain.waitThread = std::this_thread::get_id();
        chain.Next();
        readable.Set(nullptr);
    });
    ASSERT_TRUE(readable.Get());
    auto r = chain.done.Get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed) << chain.failure;
    EXPECT_TRUE(chain.ended);
    EXPECT_EQ(chain.got, sent);
    EXPECT_EQ(chain.nested, 0) << "a callback ran inside the call that started it";
    // The first reads run on the thread of the readiness completion.
    EXPECT_GE(chain.sameThread, 8);
    // 40 reads bring a byte each and one more meets the end, which makes 41.
    EXPECT_EQ(chain.reads, static_cast<int>(sent.size()) + 1);
}

// A read with nothing there waits as before, and Close still ends it.
TEST_F(GenericStreamTest, ReadWithNothingThereWaitsAndCloseEndsIt) {
    OutcomeWaiter readable, read;
    char buffer[8];
    peer->Write("a", 1);
    stream->AsyncRead(buffer, 0, [&](Stream*, Exception* e, int32_t) {
        if (e) return readable.Set(e);
        // The byte is read at once; the next read finds nothing and waits.
        stream->AsyncRead(buffer, 1, [&](Stream*, Exception* e1, int32_t n1) {
            // A wrong first read ends the test's wait at once, with -1 in place of a byte count.
            if (e1 || n1 != 1) return read.Set(e1, -1);
            stream->AsyncRead(
                buffer, sizeof buffer,
                [&](Stream*, Exception* e2, int32_t n2) { read.Set(e2, n2); });
        });
        readable.Set(nullptr);
    });
    ASSERT_TRUE(readable.Get());
    // The third read must still be waiting after 50 ms, since the one byte sent is gone.
    EXPECT_FALSE(read.Get(std::chrono::milliseconds(50)).has_value());
    stream->Close();
    auto r = read.Get();
    ASSERT_TRUE(r);
    // Close is the only thing that can end the last read here, as the peer sends nothing more and
    // stays open.
    EXPECT_TRUE(r->failed);
}

// A connection whose only holder is its pending read: when the read ends,
// dropping the callback releases the connection, whose destructor closes
// the stream. That must not run under the stream's lock.
TEST_F(GenericStreamTest, ACallbackHoldingTheLastReferenceMayCloseTheStream) {
    struct Owner : public ObjectImpl {
        Ref<GenericStream> stream;
        OutcomeWaiter* released = nullptr;
        // The signal follows the Close, so a Close that never returns leaves released unset.
        ~Owner() override {
            stream->Close();
            released->Set(nullptr);
        }
    };
    OutcomeWaiter read, released;
    char buffer[8];
    {
        // The callback copies this reference. When the block ends the test's own is gone, and the
        // pending read's callback keeps the owner alive.
        Ref<Owner> owner(new Owner);
        owner->stream = stream;
        owner->released = &released;
        stream->AsyncRead(buffer, sizeof buffer,
                          [owner, &read](Stream*, Exception* e, int32_t n) { read.Set(e, n); });
    }
    peer->Write("x", 1);
    ASSERT_TRUE(read.Get().has_value());
    // read is set by the callback itself, but released only when the callback object is destroyed.
    // The limit makes a destructor stuck in Close a failed check.
    EXPECT_TRUE(released.Get(std::chrono::seconds(5)).has_value());
}

// The pair's io objects on its context; counts every continuation that
// goes through the service.
class CountingIoService final : public IoService, public ObjectImpl {
  public:
    explicit CountingIoService(boost::asio::io_context& context) : _context(context) {}
    boost::asio::io_context& GetIoContext() override { return _context; }
    void Post(std::function<void()> function) override {
        ++trips;
        boost::asio::post(_context, std::move(function));
    }
    // Runs the function at once on the calling thread, where Post queues it; both count as a trip.
    void Complete(std::function<void()> function) override {
        ++trips;
        function();
    }
    // Atomic, because I/O threads add to it while the test thread reads it.
    std::atomic<int> trips{0};

  private:
    boost::asio::io_context& _context;
};

// Asynchronous writes started inside a completion that the kernel takes at
// once: each callback runs after the call that started it, on that thread,
// without another trip through the service, and the bytes arrive in order.
// One that only partly fits sends the rest when the peer reads, and the
// write started from its callback follows it.
TEST_F(GenericStreamTest, WritesTakenAtOnceInsideACompletionContinueWithoutATrip) {
    Ref<CountingIoService> counting(new CountingIoService(io.Context()));
    // This stream shares the client's io object with the fixture's stream, which stays idle in
    // this test, so the count covers just the writer's operations.
    Ref<GenericStream> writer(new GenericStream(counting.GetPtr(), pair.client.GetPtr()));

    struct Chain {
        Ref<GenericStream> stream;
        std::vector<std::string> pieces;
        size_t next = 0;
        int nested = 0;
        std::thread::id firstThread;
        int otherThread = 0;
        std::string failure;
        OutcomeWaiter done;

        void Write() {
            static thread_local bool inside = false;
            // next moves on before the write starts, so the first callback sees 1 and the last
            // sees pieces.size(). The write uses the string's own memory, so pieces must stay
            // unchanged while the chain runs.
            const std::string& piece = pieces[next++];
            inside = true;
            stream->AsyncWrite(piece.data(), static_cast<int32_t>(piece.size()),
                               [this](Stream*, Exception* e) {
                                   if (inside) ++nested;
                                   // The first callback fixes the thread that the later ones are
                                   // compared with.
                                   if (next == 1)
                                       firstThread = std::this_thread::get_id();
                                   if (std::this_thread::get_id() != firstThread)
                                       ++otherThread;
                                   if (e) failure = e->what();
                                   if (e || next == pieces.size())
                                       return done.Set(e, static_cast<int32_t>(next));
                                   Write();
                               });
            inside = false;
        }
    } chain;
    chain.stream = writer;
    std::string expected;
    for (size_t i = 0; i < 10; ++i) {
        // The pieces grow from 100 to 109 bytes, 1045 in total, and differ in length and seed, so
        // a swap would show.
        chain.pieces.push_back(Pattern(100 + i, i));
        expected += chain.pieces.back();
    }
    // This first write starts on the test thread, outside a completion, so its callback goes
    // through the service. The other nine start inside callbacks and should add nothing, which
    // leaves one trip.
    chain.Write();
    auto r = chain.done.Get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->failed) << chain.failure;
    EXPECT_EQ(chain.nested, 0) << "a callback ran inside the call that started it";
    EXPECT_EQ(chain.otherThread, 0);
    EXPECT_EQ(counting->trips.load(), 1)
        << "a write taken at once went through the service";
    EXPECT_EQ(ReadExactly(peer.GetPtr(), expected.size()), expected);

    // From here the send buffer is small, so the 3 MiB write started from the first callback is
    // taken only in part.
    pair.client->SetSendBufferSize(4096);
    const std::string first = Pattern(50, 3);
    const std::string big = Pattern(3 * 1024 * 1024, 1);
    const std::string after = Pattern(300, 2);
    OutcomeWaiter bigDone, afterDone;
    writer->AsyncWrite(
        first.data(), static_cast<int32_t>(first.size()), [&](Stream* s, Exception* e) {
            if (e) return bigDone.Set(e);
            // Started through the stream that the callback receives, and from inside a completion,
            // so the bytes that fit are tried at once and the rest has to wait.
            s->AsyncWrite(big.data(), static_cast<int32_t>(big.size()),
                          [&](Stream* s2, Exception* e2) {
                              bigDone.Set(e2);
                              if (e2) return;
                              // Starts only once the big write has reported success, which places
                              // its 300 bytes behind the big block.
                              s2->AsyncWrite(
                                  after.data(), static_cast<int32_t>(after.size()),
                                  [&](Stream*, Exception* e3) { afterDone.Set(e3); });
                          });
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(bigDone.Ready()) << "the peer has not read yet";
    // The read asks for 50 + 3145728 + 300 = 3146078 bytes; taking them off the socket is what
    // lets the big write finish.
    std::string back =
        ReadExactly(peer.GetPtr(), first.size() + big.size() + after.size());
    // Both callbacks refer to locals of this test, so both are awaited before the results are
    // checked.
    auto b = bigDone.Get();
    auto a = afterDone.Get();
    ASSERT_TRUE(b && a);
    EXPECT_FALSE(b->failed || a->failed);
    EXPECT_TRUE(back == first + big + after) << "bytes lost or reordered";
    writer->Close();
}

}  // namespace
}  // namespace Quillet::System
