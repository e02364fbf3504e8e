#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Writer.h"

using namespace Quillet;

namespace {

std::string Pattern(size_t n, char first) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 26);
    return s;
}

void Put(Writer& w, const std::string& s) { w.Write(s.data(), static_cast<int32_t>(s.size())); }

// Records each Write it is handed, and Flush and Close.
class RecordingWriter : public Writer, public ObjectImpl {
public:
    void Write(const char* data, int32_t length) override { writes.emplace_back(data, length); }
    void Close() override { events += "close;"; }
    void Flush() override { events += "flush;"; }

    std::vector<std::string> writes;
    std::string events;
};

}  // namespace

TEST(RingStringWriterTest, KeepsTheNewestBytesOldestFirst) {
    Ref<RingStringWriter> ring;
    CreateRingStringWriter(32, ring);
    EXPECT_EQ(ring->ToString(), "");

    std::string first = Pattern(20, 'a'), second = Pattern(20, 'A');
    Put(*ring, first);
    EXPECT_EQ(ring->ToString(), first);
    Put(*ring, second);
    EXPECT_EQ(ring->GetCurrent() - ring->GetBuffer(), 8);
    EXPECT_EQ(ring->ToString(), second.substr(1));  // the last 19 bytes

    // Many wraps keep capacity less 13 bytes.
    std::string all;
    for (int i = 0; i < 50; ++i) {
        std::string piece = Pattern(7 + i % 5, static_cast<char>('a' + i % 3));
        Put(*ring, piece);
        all += piece;
    }
    EXPECT_EQ(ring->ToString(), all.substr(all.size() - 19));

    ring->Reset();
    EXPECT_EQ(ring->GetCurrent(), ring->GetBuffer());
}

TEST(RingStringWriterTest, WriteOfTheCapacityFitsOneMoreThrows) {
    Ref<RingStringWriter> ring;
    CreateRingStringWriter(32, ring);
    std::string full = Pattern(32, 'a');
    Put(*ring, full);
    EXPECT_EQ(ring->ToString(), full);
    EXPECT_THROW(Put(*ring, Pattern(33, 'A')), NotSupportedException);
    EXPECT_EQ(ring->ToString(), full);
    System::Locker hold(*ring);  // lockable for callers that hold it across calls
}

TEST(BufferedWriterTest, HandsOnWholeBuffersAndLargeWritesDirectly) {
    Ref<RecordingWriter> inner = new RecordingWriter();
    Ref<BufferedWriter> buffered;
    CreateBufferedWriter(8, inner.GetPtr(), buffered);

    Put(*buffered, "12345");
    EXPECT_TRUE(inner->writes.empty());
    Put(*buffered, "67890");
    EXPECT_EQ(inner->writes, std::vector<std::string>({"12345"}));
    Put(*buffered, "123456789");
    EXPECT_EQ(inner->writes, std::vector<std::string>({"12345", "67890", "123456789"}));

    Put(*buffered, "ab");
    buffered->Flush();
    EXPECT_EQ(inner->writes.back(), "ab");
    EXPECT_EQ(inner->events, "");  // the inner writer is not flushed
    Put(*buffered, "cd");
    buffered->Close();
    EXPECT_EQ(inner->writes.back(), "cd");
    EXPECT_EQ(inner->events, "flush;close;");
}

TEST(WriteReadBufferTest, ReadsBackAcrossBlocksThenRefusesWrites) {
    Ref<WriteReadBuffer> buffer;
    CreateWriteReadBuffer(buffer);
    EXPECT_THROW(buffer->Rewind(), InvalidStateException);
    std::string data = Pattern(2500, 'a');
    Put(*buffer, data.substr(0, 1000));
    Put(*buffer, data.substr(1000));
    EXPECT_EQ(buffer->GetSize(), 2500u);

    for (int pass = 0; pass < 2; ++pass) {
        std::string back;
        char chunk[700];
        int32_t n;
        while ((n = buffer->Read(chunk, sizeof chunk)) > 0) back.append(chunk, n);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(back, data);
        buffer->Rewind();
    }
    EXPECT_THROW(Put(*buffer, "x"), InvalidStateException);
}

TEST(StringReaderTest, ReadsThenEnds) {
    Ref<StringReader> reader;
    CreateStringReader("", reader);
    char buf[4];
    EXPECT_EQ(reader->Read(buf, sizeof buf), -1);
    reader->SetString("hello");
    EXPECT_EQ(reader->Read(buf, 0), 0);
    EXPECT_EQ(reader->Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "hell");
    EXPECT_EQ(reader->Read(buf, 4), 1);
    EXPECT_EQ(buf[0], 'o');
    EXPECT_EQ(reader->Read(buf, 4), -1);
}

TEST(StringWritersTest, AppendResetAndCount) {
    Ref<StringWriter> writer;
    CreateStringWriter(writer);
    Put(*writer, "abc");
    Put(*writer, std::string("\0d", 2));
    EXPECT_EQ(writer->GetString(), std::string("abc\0d", 5));
    EXPECT_EQ(writer->ToString(), writer->GetString());
    EXPECT_EQ(writer->GetLength(), 5u);
    writer->Reset();
    EXPECT_EQ(writer->GetLength(), 0u);

    std::string target = "x";
    StackStringWriter stack(target);
    Put(stack, "yz");
    EXPECT_EQ(target, "xyz");
    EXPECT_EQ(stack.GetRefCount(), 1);
    stack.Close();
    EXPECT_EQ(target, "");

    Ref<CountingWriter> counter = new CountingWriter();
    Put(*counter, "abcd");
    Put(*counter, Pattern(1000, 'a'));
    EXPECT_EQ(counter->GetCount(), 1004);
}
