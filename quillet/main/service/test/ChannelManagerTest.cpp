/*
 * Checks channel delivery on a single thread, with the test in control of time. The fixture's
 * scheduler only stores the work items, so endpoints can be created or closed while messages are
 * still pending, until RunPending carries the deliveries out. Readers append what they receive to
 * one list, which the test compares with the expected sequence. Where two channels are involved in
 * a delivery, the list is sorted first, because order is kept only within a channel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quillet/main/service/ChannelManager.h"
#include "quillet/system/Exception.h"

using namespace Quillet;
using namespace Quillet::Service;

namespace {

class Message : public ObjectImpl {
public:
    explicit Message(std::string text) : text(std::move(text)) {}
    const std::string text;
};

// Deliveries wait in a list until the test runs them, in order.
class Channels : public ::testing::Test {
protected:
    Channels() : manager(new ChannelManager([this](std::function<void()> work) {
        pending.push_back(std::move(work));
    })) {}

    void RunPending() {
        // Each item is moved out and erased before it runs, because running it may schedule more
        // work and so change the list. Work added that way is run by the same loop.
        while (!pending.empty()) {
            std::function<void()> work = std::move(pending.front());
            pending.erase(pending.begin());
            work();
        }
    }

    // A reader that records "<reader>:<message>".
    Ref<ChannelManager::ReaderImpl> Reader(const std::string& path, bool tree,
                                           const std::string& label) {
        Ref<ChannelManager::ReaderImpl> reader;
        manager->CreateReader(
            path,
            [this, label](ChannelManager::ReaderImpl*, Object* message) {
                // The cast relies on the tests posting nothing but Message objects to these
                // readers.
                received.push_back(label + ":" + dynamic_cast<Message*>(message)->text);
            },
            tree, reader);
        return reader;
    }
    Ref<ChannelManager::WriterImpl> Writer(const std::string& path) {
        Ref<ChannelManager::WriterImpl> writer;
        manager->CreateWriter(path, writer);
        return writer;
    }
    void Write(ChannelManager::WriterImpl* writer, const std::string& text,
               bool broadcast = false) {
        Ref<Message> message(new Message(text));
        writer->Write(message.GetPtr(), broadcast);
    }

    std::vector<std::function<void()>> pending;
    std::vector<std::string> received;
    // Declared last, so it is created after the two lists and destroyed before them; its scheduler
    // and the readers' callbacks write to those lists.
    Ref<ChannelManager> manager;
};

TEST_F(Channels, PathsNameChannels) {
    auto reader = Reader("/a/", false, "r");
    auto writer = Writer("/a");
    EXPECT_EQ(writer->GetName(), "/a/");
    Write(writer.GetPtr(), "m");
    RunPending();
    EXPECT_EQ(received, (std::vector<std::string>{"r:m"}));

    for (const char* bad : {"a/", ""}) {
        Ref<ChannelManager::WriterImpl> none;
        EXPECT_THROW(manager->CreateWriter(bad, none), InvalidArgumentException) << bad;
        EXPECT_FALSE(none);
    }
}

// The plain reader on "/a/b/" gets nothing, as both messages are written below its channel, and
// its presence must not stop the second from reaching "/a/".
TEST_F(Channels, TreeReadersReceiveFromBelow) {
    auto tree = Reader("/a/", true, "tree");
    auto deep = Writer("/a/b/c/");
    Write(deep.GetPtr(), "1");  // no /a/b/ channel in between
    auto middle = Reader("/a/b/", false, "mid");
    Write(deep.GetPtr(), "2");  // /a/b/ exists now, plain reader
    auto other = Writer("/x/");
    Write(other.GetPtr(), "dropped");  // nobody listens: nothing scheduled
    // One item covers both messages for "/a/": the second was posted while the delivery for the
    // first was still waiting.
    EXPECT_EQ(pending.size(), 1u);
    RunPending();
    EXPECT_EQ(received, (std::vector<std::string>{"tree:1", "tree:2"}));
}

// The broadcast covers "/a/" and "/a/b/", and what is written to "/a/b/" normally reaches the tree
// reader above as well. That reader must still hear the message once, not twice.
TEST_F(Channels, BroadcastReachesEachReaderOnce) {
    auto tree = Reader("/a/", true, "tree");
    auto below = Reader("/a/b/", false, "b");
    auto writer = Writer("/a/");
    Write(writer.GetPtr(), "all", true);
    RunPending();
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<std::string>{"b:all", "tree:all"}));
}

// The second reader joins while "early" is posted but not yet delivered, so the message must be
// judged by when it was posted and not by when it is delivered. Closing the first reader twice
// shows that the repeat has no effect.
TEST_F(Channels, ReaderSeesOnlyLaterMessagesAndNothingAfterClose) {
    auto first = Reader("/q/", false, "first");
    auto writer = Writer("/q/");
    Write(writer.GetPtr(), "early");
    auto late = Reader("/q/", false, "late");  // created while "early" is pending
    Write(writer.GetPtr(), "next");
    RunPending();
    EXPECT_EQ(received, (std::vector<std::string>{"first:early", "first:next", "late:next"}));
    received.clear();
    first->Close();
    first->Close();
    Write(writer.GetPtr(), "after");
    RunPending();
    EXPECT_EQ(received, (std::vector<std::string>{"late:after"}));
}

TEST_F(Channels, ClosingTheLastEndpointRemovesTheChannel) {
    auto root = Reader("/r/", true, "root");
    auto middleWriter = Writer("/r/m/");
    auto leaf = Reader("/r/m/l/", false, "leaf");
    std::string dump = manager->ToString();
    // The space after the name keeps this search from matching "/r/m/l/", which begins with the
    // same text.
    EXPECT_NE(dump.find("name=/r/m/ "), std::string::npos) << dump;
    middleWriter->Close();
    dump = manager->ToString();
    EXPECT_EQ(dump.find("name=/r/m/ "), std::string::npos) << dump;
    // The leaf hangs from /r/ now: what it is written reaches the root reader.
    auto leafWriter = Writer("/r/m/l/");
    Write(leafWriter.GetPtr(), "x");
    RunPending();
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<std::string>{"leaf:x", "root:x"}));
    // This dump was taken before the leaf's writer was created and before anything was posted,
    // hence no writers on the leaf and nothing triggered.
    EXPECT_NE(dump.find("numReaders=1 numTreeReaders=0 numWriters=0"), std::string::npos) << dump;
    EXPECT_NE(dump.find("createGeneration=2 numTriggered=0"), std::string::npos) << dump;
}

// The failing reader is registered first and throws on each message, yet the one after it receives
// them all. Writing "3" after a completed round shows that the exception has not left the channel
// stuck.
TEST_F(Channels, AFailingReaderCostsNobodyElseTheirMessages) {
    Ref<ChannelManager::ReaderImpl> failing;
    manager->CreateReader(
        "/f/", [](ChannelManager::ReaderImpl*, Object*) { throw std::runtime_error("boom"); },
        false, failing);
    auto good = Reader("/f/", false, "good");
    auto writer = Writer("/f/");
    Write(writer.GetPtr(), "1");
    Write(writer.GetPtr(), "2");
    RunPending();
    Write(writer.GetPtr(), "3");
    RunPending();
    EXPECT_EQ(received, (std::vector<std::string>{"good:1", "good:2", "good:3"}));
}

// Two references to captured are expected: the test's own and the one in the reader's stored
// callback. Releasing the manager must drop the callback although the reader is still held, which
// brings the count down to 1.
TEST_F(Channels, ReleasingTheManagerEndsItsOpenEndpoints) {
    Ref<Message> captured(new Message("captured"));
    Ref<ChannelManager::ReaderImpl> reader;
    manager->CreateReader(
        "/d/", [captured](ChannelManager::ReaderImpl*, Object*) {}, true, reader);
    auto writer = Writer("/d/e/");
    ASSERT_EQ(captured->GetRefCount(), 2);
    manager = nullptr;
    EXPECT_EQ(captured->GetRefCount(), 1) << "the reader keeps its callback";
    EXPECT_THROW(Write(writer.GetPtr(), "late"), InvalidStateException);
    // Closing after the manager has gone must pass quietly, and the name stays readable because
    // the endpoint keeps its own copy.
    reader->Close();
    writer->Close();
    EXPECT_EQ(reader->GetName(), "/d/");
}

}  // namespace
