/*
 * Exercises the fixed and the dynamic character buffer through the interface they share. Bytes are
 * appended behind a reserve that Prepend later fills, Flip turns the written range into the
 * readable one, and reading moves the begin up to the limit. The asynchronous tests hand the
 * readable range to a writer callback and wait on a promise for the completion, which has to
 * arrive on a thread other than the caller's.
 */
#include "quillet/http/CharBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "quillet/http/test/HttpTestUtil.h"

namespace Quillet::Http {
namespace {

// Collects the readable bytes segment by segment, which also consumes them: begin meets limit
// afterwards, so a second call on the same data would give nothing.
std::string Drain(CharBuffer& buffer) {
    std::string out;
    buffer.ForEachSegment([&out](const char* data, uint32_t n) { out.append(data, n); });
    return out;
}

TEST(CharBufferTest, ConstructionLimits) {
    // The row with size 0 and reserve 1 breaks both dynamic rules and pins which is reported: the
    // reserve is checked before the zero size. A fixed buffer may have size 0.
    const struct {
        bool dynamic;
        uint64_t size, reserve;
        const char* error;  // null: constructs
    } cases[] = {
        {true, 16, 17, "Prepend reserve exceeds allocation size"},
        {true, 0, 0, "Allocation size must be non-zero"},
        {true, 0, 1, "Prepend reserve exceeds allocation size"},
        {true, 16, 16, nullptr},
        {false, 0, 0, nullptr},
        {false, 10, 11, "Prepend reserve exceeds capacity"},
    };
    for (const auto& c : cases) {
        try {
            Ref<CharBuffer> buffer;
            if (c.dynamic) {
                buffer = new DynamicCharBuffer(c.size, c.reserve);
            } else {
                buffer = new FixedCharBuffer(c.size, c.reserve);
            }
            EXPECT_EQ(c.error, nullptr) << c.size << "/" << c.reserve;
            EXPECT_EQ(buffer->GetBegin(), c.reserve);
            EXPECT_EQ(buffer->GetPosition(), c.reserve);
            EXPECT_EQ(buffer->GetLimit(), c.size);
        } catch (const InvalidArgumentException& e) {
            ASSERT_NE(c.error, nullptr) << c.size << "/" << c.reserve;
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(CharBufferTest, DynamicGrowsByChunksAndKeepsBytesAcrossThem) {
    // The reserve counts towards capacity: 16 + 10000 = 10016 bytes need three chunks of 4096,
    // hence 12288.
    Ref<DynamicCharBuffer> buffer(new DynamicCharBuffer(4096, 16));
    EXPECT_EQ(buffer->GetCapacity(), 4096u);
    std::string data(10000, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(buffer->Append(data.data(), data.size()), 10000u);
    EXPECT_EQ(buffer->GetCapacity(), 12288u);
    EXPECT_EQ(buffer->Prepend("HEAD", 4), 4u);
    buffer->Flip();
    std::vector<uint32_t> pieces;
    std::string out;
    buffer->ForEachSegment([&](const char* p, uint32_t n) {
        pieces.push_back(n);
        out.append(p, n);
    });
    EXPECT_EQ(out, "HEAD" + data);
    // Prepending 4 bytes moves begin from 16 to 12, so the first chunk holds 4096 - 12 = 4084
    // readable bytes, the second is full and the last holds 10016 - 8192 = 1824.
    EXPECT_EQ(pieces, (std::vector<uint32_t>{4084, 4096, 1824}));
    EXPECT_EQ(buffer->GetBegin(), buffer->GetLimit());
    buffer->Reset();
    EXPECT_EQ(buffer->GetCapacity(), 4096u);
    buffer->Flip();
    EXPECT_EQ(Drain(*buffer), "");
}

TEST(CharBufferTest, FixedTruncatesAndPrependKeepsLeadingBytes) {
    Ref<FixedCharBuffer> buffer(new FixedCharBuffer(100, 10));
    std::string data(95, 'b');
    // Only 100 - 10 = 90 bytes fit behind the reserve; the return value is the sole sign that 5
    // were dropped.
    EXPECT_EQ(buffer->Append(data.data(), data.size()), 90u);
    buffer->Reset();
    buffer->Append("body", 4);
    EXPECT_EQ(buffer->Prepend("1234567", 7), 7u);  // begin 3 now
    // With 3 bytes left in front, "abc" is stored and "de" is lost, so a caller has to compare the
    // returned count with what it passed.
    EXPECT_EQ(buffer->Prepend("abcde", 5), 3u);
    buffer->Flip();
    char out[64];
    EXPECT_EQ(buffer->Read(out, sizeof out), 14u);
    EXPECT_EQ(std::string(out, 14), "abc1234567body");
    EXPECT_EQ(buffer->Read(out, sizeof out), 0u);
}

TEST(CharBufferTest, CompactKeepsUnreadDataInFront) {
    for (bool dynamic : {false, true}) {
        Ref<CharBuffer> buffer;
        if (dynamic) {
            buffer = new DynamicCharBuffer(8, 2);
        } else {
            buffer = new FixedCharBuffer(32, 2);
        }
        // In the dynamic case reserve and data take 2 + 16 = 18 bytes, three chunks of 8. Reading
        // 10 moves begin to 12, past the first chunk, so Compact can free that one and leave 16.
        buffer->Append("0123456789abcdef", 16);
        buffer->Flip();
        char out[10];
        ASSERT_EQ(buffer->Read(out, 10), 10u);
        buffer->Compact();
        buffer->Append("XY", 2);
        buffer->Flip();
        EXPECT_EQ(Drain(*buffer), "abcdefXY") << dynamic;
        if (dynamic) {
            EXPECT_EQ(buffer->GetCapacity(), 16u);  // of 24, the consumed chunk was freed
        }
    }
}

// Construct it on the thread that calls AsyncWriteTo, because caller is captured at construction
// and the completion compares its own thread with it.
struct Written {
    std::promise<std::string> result;
    // The completion must not run inside the call: it runs on another thread.
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> completedInside{false};
};

TEST(CharBufferTest, AsyncWriteToCompletesOnAPoolThread) {
    for (bool dynamic : {false, true}) {
        Ref<CharBuffer> buffer;
        if (dynamic) {
            buffer = new DynamicCharBuffer(4, 0);
        } else {
            buffer = new FixedCharBuffer(16, 0);
        }
        buffer->Append("0123456789", 10);
        buffer->Flip();
        std::string wire;
        // The writer runs once per chunk: 10 bytes in chunks of 4 go out as 4, 4 and 2, while the
        // fixed buffer passes all 10 in one call.
        int calls = 0;
        Written w;
        buffer->AsyncWriteTo(
            [&](const char* data, int32_t n, CharBuffer::WriteCompletion done) {
                ++calls;
                wire.append(data, static_cast<size_t>(n));
                // Reporting the write from a pool thread imitates a real asynchronous write, where
                // done runs after the writer has returned.
                PostToPool([done] { done(nullptr, nullptr); });
            },
            [&](System::Stream* stream, Exception* e) {
                // The flag is set before the promise, so the test thread sees its final value once
                // the future is ready.
                if (std::this_thread::get_id() == w.caller) w.completedInside = true;
                // A plain "ok" needs both a null error and a null stream; a stream would add "!".
                w.result.set_value(e ? e->what()
                                     : std::string("ok") + (stream ? "!" : ""));
            });
        EXPECT_EQ(w.result.get_future().get(), "ok") << dynamic;
        EXPECT_EQ(wire, "0123456789");
        EXPECT_EQ(calls, dynamic ? 3 : 1);
        EXPECT_FALSE(w.completedInside);
        EXPECT_EQ(buffer->GetBegin(), buffer->GetLimit());
    }
}

TEST(CharBufferTest, AsyncWriteToEdgeCases) {
    // An empty dynamic buffer never calls the writer and still completes later.
    Ref<DynamicCharBuffer> empty(new DynamicCharBuffer(16, 0));
    empty->Flip();
    std::promise<bool> emptyDone;
    const std::thread::id caller = std::this_thread::get_id();
    empty->AsyncWriteTo(
        [](const char*, int32_t, CharBuffer::WriteCompletion) { FAIL(); },
        [&](System::Stream*, Exception* e) {
            emptyDone.set_value(!e && std::this_thread::get_id() != caller);
        });
    EXPECT_TRUE(emptyDone.get_future().get());

    // An empty fixed buffer calls the writer once with 0 bytes.
    Ref<FixedCharBuffer> fixed(new FixedCharBuffer(16, 0));
    fixed->Flip();
    // Starting at -1 tells a call with 0 bytes from no call at all.
    int32_t length = -1;
    std::promise<void> fixedDone;
    fixed->AsyncWriteTo(
        [&](const char*, int32_t n, CharBuffer::WriteCompletion done) {
            length = n;
            // Here done runs inside the writer itself, so the buffer must cope with a write that
            // finishes before the writer returns.
            done(nullptr, nullptr);
        },
        [&](System::Stream*, Exception*) { fixedDone.set_value(); });
    fixedDone.get_future().get();
    EXPECT_EQ(length, 0);

    // A writer that throws: the completion gets a copy, the data stays.
    for (bool dynamic : {false, true}) {
        Ref<CharBuffer> buffer;
        if (dynamic) {
            buffer = new DynamicCharBuffer(16, 0);
        } else {
            buffer = new FixedCharBuffer(16, 0);
        }
        buffer->Append("abc", 3);
        buffer->Flip();
        std::promise<std::string> failed;
        // The exception must not leave AsyncWriteTo, since nothing here catches it; it reaches the
        // test only through the completion, which copies the text while the error is still valid.
        buffer->AsyncWriteTo(
            [](const char*, int32_t, CharBuffer::WriteCompletion) {
                throw IOException("refused");
            },
            [&](System::Stream*, Exception* e) {
                failed.set_value(e ? e->what() : "none");
            });
        EXPECT_EQ(failed.get_future().get(), "refused");
        EXPECT_EQ(Drain(*buffer), "abc");
    }
}

}  // namespace
}  // namespace Quillet::Http
