// Writes and reads that the descriptor serves at once bypass the I/O
// threads; what must wait still waits, and callbacks keep their rules.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quillet/asio/GenericStream.h"
#include "quillet/asio/IoObjectImpl.h"
#include "quillet/asio/test/IoTestUtil.h"

namespace Quillet::System {
namespace {

using namespace Test;

std::string Pattern(size_t size, size_t seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i + seed) % 26);
    return text;
}

class DirectIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pair = ConnectPair(io);
        stream = new GenericStream(io.Service(), pair.client.GetPtr());
        peer = new GenericStream(io.Service(), pair.server.GetPtr());
        peer->SetEndOfStreamErrors(&GenericStream::EndOfFile(), 1);
    }
    void TearDown() override {
        stream->Close();
        peer->Close();
    }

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

    IoThreads io;
    SocketPair pair;
    Ref<GenericStream> stream;
    Ref<GenericStream> peer;  // a connection's stream
};

// More than the socket takes at once, and more than one operation's 64
// buffers: the part that does not fit waits for the peer, nothing is lost or
// reordered, and both forms end only when every byte is out.
TEST_F(DirectIoTest, WritesThatDoNotFitWaitForTheRest) {
    pair.client->SetSendBufferSize(4096);
    std::string big = Pattern(3 * 1024 * 1024, 0);
    std::vector<std::string> pieces;
    for (size_t i = 0; i < 150; ++i) pieces.push_back(Pattern(1 + i * 97 % 5000, i));
    pieces[7].clear();  // an empty buffer in the middle is skipped
    std::string joined;
    std::vector<ConstBuffer> buffers;
    for (const auto& p : pieces) {
        joined += p;
        buffers.emplace_back(p.data(), p.size());
    }

    std::atomic<bool> written{false};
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
    EXPECT_TRUE(back == big + joined) << "bytes lost or reordered";
}

// A write to a peer that went away fails as the waiting path fails.
TEST_F(DirectIoTest, WriteToAClosedPeerFails) {
    peer->Close();
    std::string block = Pattern(65536, 3);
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
TEST_F(DirectIoTest, ReadsStartedInsideACompletionRunAfterIt) {
    const std::string sent = Pattern(40, 5);
    peer->Write(sent.data(), static_cast<int32_t>(sent.size()));
    peer->Close();

    struct Chain {
        Ref<GenericStream> stream;
        char byte = 0;
        std::string got;
        bool inside = false;
        int nested = 0;
        int reads = 0;
        std::thread::id waitThread;
        int sameThread = 0;
        bool ended = false;
        std::string failure;
        OutcomeWaiter done;

        void Next() {
            ++reads;
            inside = true;
            stream->AsyncRead(&byte, 1, [this](Stream*, Exception* e, int32_t n) {
                if (inside) ++nested;
                if (std::this_thread::get_id() == waitThread) ++sameThread;
                if (e) failure = e->what();
                if (e || n == 0) {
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
    stream->SetEndOfStreamErrors(&GenericStream::EndOfFile(), 1);

    OutcomeWaiter readable;
    stream->AsyncRead(&chain.byte, 0, [&](Stream*, Exception* e, int32_t) {
        if (e) return readable.Set(e);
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
    EXPECT_EQ(chain.reads, static_cast<int>(sent.size()) + 1);
}

// A read with nothing there waits as before, and Close still ends it.
TEST_F(DirectIoTest, ReadWithNothingThereWaitsAndCloseEndsIt) {
    OutcomeWaiter readable, read;
    char buffer[8];
    peer->Write("a", 1);
    stream->AsyncRead(buffer, 0, [&](Stream*, Exception* e, int32_t) {
        if (e) return readable.Set(e);
        // The byte is read at once; the next read finds nothing and waits.
        stream->AsyncRead(buffer, 1, [&](Stream*, Exception* e1, int32_t n1) {
            if (e1 || n1 != 1) return read.Set(e1, -1);
            stream->AsyncRead(buffer, sizeof buffer,
                              [&](Stream*, Exception* e2, int32_t n2) { read.Set(e2, n2); });
        });
        readable.Set(nullptr);
    });
    ASSERT_TRUE(readable.Get());
    EXPECT_FALSE(read.Get(std::chrono::milliseconds(50)).has_value());
    stream->Close();
    auto r = read.Get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->failed);
}

}  // namespace
}  // namespace Quillet::System
