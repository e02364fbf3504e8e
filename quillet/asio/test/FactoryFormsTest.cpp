// The system factory's forms that take an I/O service or a completion queue
// make working sockets and streams: each carries bytes over a real loopback
// connection, socket file or pipe.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "lib/file/test/TempDir.h"
#include "quillet/asio/DescriptorStream.h"
#include "quillet/asio/LocalSocket.h"
#include "quillet/asio/TCPSocket.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/system/SystemFactory.h"
#include "quillet/system/ThreadPool.h"
#include "quillet/system/ThreadPoolFair.h"

namespace Quillet::System {
namespace {

using Test::FreePort;
using Test::IoThreads;

// A Read may hand over fewer bytes than asked for, so each one is placed behind what has already
// arrived. A result of zero or less ends the loop, and the text is cut to what came, so a stream
// that ends too soon shows up as a failed comparison.
std::string ReadExactly(Stream& stream, int32_t size) {
    std::string text(static_cast<size_t>(size), '\0');
    int32_t got = 0;
    while (got < size) {
        int32_t n = stream.Read(text.data() + got, size - got);
        if (n <= 0) break;
        got += n;
    }
    text.resize(static_cast<size_t>(got));
    return text;
}

// Bytes go both ways between a connected client and the server's end of the
// connection; then both ends and the server close.
template <class Server>
void ExpectExchange(Server& server, Stream& client) {
    Ref<Stream> accepted;
    // The caller has connected the client already. The kernel keeps a finished connection in the
    // listen backlog, so one thread can connect first and accept afterwards.
    server.Accept(accepted);
    client.Write("ping", 4);
    EXPECT_EQ(ReadExactly(*accepted, 4), "ping");
    accepted->Write("pong!", 5);
    EXPECT_EQ(ReadExactly(client, 5), "pong!");
    client.Close();
    accepted->Close();
    server.Close();
}

TEST(FactoryFormsTest, TcpClientSocketOnAGivenService) {
    RegisterTcpSocketCreators();
    IoThreads io;
    Ref<TCPClientSocket> client;
    // Off the pool only the form with a service can make one.
    EXPECT_THROW(GetSystemFactory()->CreateTCPClientSocket(client), WrongThreadException);
    GetSystemFactory()->CreateTCPClientSocket(io.Service(), client);
    ASSERT_TRUE(client);

    Ref<TCPServerSocketAsio> server(new TCPServerSocketAsio(io.Service()));
    uint16_t port = FreePort();
    // Listening comes before the connect, because a loopback connect to a port without a listener
    // is refused.
    server->Listen("127.0.0.1", port);
    client->Connect("127.0.0.1", port);
    ExpectExchange(*server, *client);
}

TEST(FactoryFormsTest, LocalClientSocketOnAGivenService) {
    RegisterLocalSocketCreators();
    IoThreads io;
    QelTest::TempDir temp("factoryforms");
    ASSERT_FALSE(temp.path().empty());
    const std::string path = temp.Path("socket");

    // The server takes its path in the constructor and has no separate listen step here, so it has
    // to exist before the client connects.
    Ref<LocalServerSocketAsio> server(new LocalServerSocketAsio(path, 0, io.Service()));
    Ref<NamedPipeClientStream> client;
    GetSystemFactory()->CreateLocalClientSocket(path, 0, io.Service(), client);
    client->Connect();
    ExpectExchange(*server, *client);
}

TEST(FactoryFormsTest, DescriptorStreamsOnAGivenService) {
    RegisterDescriptorStreamCreator();
    IoThreads io;
    int fds[2];
    // pipe puts the reading end in fds[0] and the writing end in fds[1].
    ASSERT_EQ(::pipe(fds), 0);
    Ref<DescriptorStream> reader, writer;
    EXPECT_THROW(GetSystemFactory()->CreateDescriptorStream(fds[0], reader),
                 WrongThreadException);
    // The refused call above must have left fds[0] open, since the same descriptor is wrapped
    // here.
    GetSystemFactory()->CreateDescriptorStream(fds[0], io.Service(), reader);
    GetSystemFactory()->CreateDescriptorStream(fds[1], io.Service(), writer);
    writer->Write("through the pipe", 16);
    EXPECT_EQ(ReadExactly(*reader, 16), "through the pipe");
    // The descriptor comes back open.
    int back = writer->ReleaseDescriptor();
    EXPECT_EQ(back, fds[1]);
    // A raw write shows that the released descriptor still works. The test owns it from here on
    // and closes it by hand.
    EXPECT_EQ(::write(back, "x", 1), 1);
    EXPECT_EQ(ReadExactly(*reader, 1), "x");
    ::close(back);
    reader->Close();
}

// The third form: asio objects on the given service, the completion as a
// work item of the given queue of the process pool.
TEST(FactoryFormsTest, DescriptorStreamCompletesOnTheGivenQueue) {
    RegisterDescriptorStreamCreator();
    IoThreads io;
    Ref<ThreadPool> pool;
    CreateThreadPoolFair(nullptr, pool);
    WorkQueueSpec spec;
    spec.name = "factoryFormsCompletions";
    spec.priority = 10;
    Ref<WorkQueue> queue;
    pool->CreateQueue(spec, queue);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Ref<DescriptorStream> reader;
    GetSystemFactory()->CreateDescriptorStream(fds[0], io.Service(), queue.GetPtr(), reader);
    char buffer[8] = {};
    std::promise<std::string> where;
    // The pipe is still empty, so this read stays pending until the write below. A completion
    // outside a pool would give "no pool:abc" and an error would give its own text, so a failed
    // comparison names what happened.
    reader->AsyncRead(buffer, sizeof buffer, [&](Stream*, Exception* error, int32_t bytes) {
        ThreadPool* current = GetThreadPool();
        std::string queueName = current ? current->GetCurrentQueue()->GetName() : "no pool";
        where.set_value(error ? error->what() : queueName + ":" + std::string(buffer, bytes));
    });
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    auto future = where.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "factoryFormsCompletions:abc");
    reader->Close();
    ::close(fds[1]);
    // The stream was made with a queue of this pool, so it is closed and its reference dropped
    // before the pool shuts down.
    reader = nullptr;
    pool->Shutdown();
    EXPECT_TRUE(pool->WaitForThreads(10000000));
}

TEST(FactoryFormsTest, IoContextOfTheCallingPoolThread) {
    try {
        GetIoContext();
        ADD_FAILURE() << "an io context outside any pool";
    } catch (const WrongThreadException& e) {
        EXPECT_STREQ(e.what(), "Wrong Thread");
    }
    Ref<ThreadPool> pool;
    CreateThreadPoolFair(nullptr, pool);
    auto* fair = dynamic_cast<ThreadPoolFair*>(pool.GetPtr());
    ASSERT_NE(fair, nullptr);
    std::promise<bool> same;
    // The context depends on the calling thread, so the question is asked inside a work item.
    // Addresses are compared because it must be the very context that the pool holds.
    pool->Enqueue([&] { same.set_value(&GetIoContext() == &fair->GetIOContext()); });
    auto future = same.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    pool->Shutdown();
    EXPECT_TRUE(pool->WaitForThreads(10000000));
}

}  // namespace
}  // namespace Quillet::System
