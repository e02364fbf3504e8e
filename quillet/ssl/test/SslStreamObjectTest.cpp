// The TLS io object: binding infos before and after the handshake, the
// transport's own binding info through it, TLS inside TLS, the refused third
// layer, closing, and reads of records already there.

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <string>
#include <thread>

#include "quillet/asio/TCPObjects.h"
#include "quillet/ssl/SslStreamObject.h"
#include "quillet/ssl/test/SslTestUtil.h"

namespace Quillet::Ssl::Test {
namespace {

class SslStreamObjectTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pki = new Pki(); }
    static void TearDownTestSuite() { delete pki; }

    static Pki* pki;
    IoThreads io{2};
};

Pki* SslStreamObjectTest::pki = nullptr;

System::GenericStream* Generic(SSLStream* stream) {
    return dynamic_cast<System::GenericStream*>(stream);
}

TEST_F(SslStreamObjectTest, BindingInfosBeforeAndAfterTheHandshake) {
    Ref<SSLContext> context = pki->Context("server", true, false);
    TlsPair pair = MakeTlsPair(io, context.GetPtr(), context.GetPtr());
    Ref<System::BindingInfo> local = new SSLBindingInfoImpl(), peer = local;
    EXPECT_TRUE(
        pair.client->QueryBindingInfo(typeid(System::SSLBindingInfo), local, peer));
    EXPECT_FALSE(local);
    EXPECT_FALSE(peer);
    // The transport's own kind is answered by the socket beneath.
    EXPECT_TRUE(
        pair.client->QueryBindingInfo(typeid(System::TCPBindingInfo), local, peer));
    ASSERT_TRUE(peer);
    EXPECT_NE(peer->ToString().find("127.0.0.1"), std::string::npos) << peer->ToString();

    ASSERT_EQ(Handshake(pair, "localhost", ""), "");
    EXPECT_TRUE(
        pair.client->QueryBindingInfo(typeid(System::SSLBindingInfo), local, peer));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->ToString(), "<SSL '', trusted: false>");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->ToString(), "<SSL '/CN=localhost', trusted: true>");
}

TEST_F(SslStreamObjectTest, TlsInsideTlsAndNoThirdLayer) {
    Ref<SSLContext> outer = pki->Context("server", true, false);
    Ref<SSLContext> inner = pki->Context("self", true, false);
    TlsPair first = MakeTlsPair(io, outer.GetPtr(), outer.GetPtr());
    ASSERT_EQ(Handshake(first, "localhost", ""), "");
    Ref<System::StreamIoObject> firstIo = Generic(first.client.GetPtr())->GetIoObject();

    TlsPair second;
    inner->CreateSSLStream(first.client.GetPtr(), second.client);
    inner->CreateSSLStream(first.server.GetPtr(), second.server);
    Ref<System::StreamIoObject> secondIo = Generic(second.client.GetPtr())->GetIoObject();
    EXPECT_EQ(secondIo->ToString(), "SSL(" + firstIo->ToString() + ")");
    EXPECT_EQ(firstIo->ToString().rfind("SSL(<io_obj ", 0), 0u) << firstIo->ToString();

    ASSERT_EQ(Handshake(second, "", pki->Certificate("self")->GetThumbprint()), "");
    second.client->Write("inner", 5);
    char buffer[8];
    EXPECT_EQ(second.server->Read(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "inner");

    Ref<SSLStream> third;
    EXPECT_THROW(inner->CreateSSLStream(second.client.GetPtr(), third),
                 NotSupportedException);
}

TEST_F(SslStreamObjectTest, CloseAfterThePeerLeft) {
    Ref<SSLContext> context = pki->Context("server", true, false);
    TlsPair pair = MakeTlsPair(io, context.GetPtr(), context.GetPtr());
    ASSERT_EQ(Handshake(pair, "localhost", ""), "");
    Ref<System::StreamIoObject> tls = Generic(pair.client.GetPtr())->GetIoObject();
    pair.server->Close();
    EXPECT_NO_THROW(tls->Close());
    EXPECT_FALSE(tls->IsOpen());
    EXPECT_EQ(tls->GetNativeHandle(), -1);
}

// Records already there when a read starts come in that read, as far as its
// buffer takes them, not one record a read; the end of the stream behind them
// comes with the next read.
TEST_F(SslStreamObjectTest, RecordsAlreadyThereComeInOneRead) {
    Ref<SSLContext> context = pki->Context("server", true, false);
    TlsPair pair = MakeTlsPair(io, context.GetPtr(), context.GetPtr());
    ASSERT_EQ(Handshake(pair, "localhost", ""), "");
    std::string sent;
    for (int i = 0; i < 20; ++i) {
        // A write is a record.
        const std::string message = "message " + std::to_string(i) + ";";
        pair.client->Write(message.data(), static_cast<int32_t>(message.size()));
        sent += message;
    }
    // All there once the client's socket holds nothing the server has not
    // acknowledged.
    const int32_t fd = Generic(pair.client.GetPtr())->GetIoObject()->GetNativeHandle();
    int unacknowledged = 0;
    while (::ioctl(fd, TIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(unacknowledged, 0);
    pair.client->Close();

    char buffer[4096];
    // A buffer that ends inside a record: its rest waits for the next read.
    const int32_t small = 45;
    ASSERT_EQ(pair.server->Read(buffer, small), small);
    std::string received(buffer, small);
    int32_t n = pair.server->Read(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(received, sent);
    EXPECT_EQ(pair.server->Read(buffer, sizeof buffer), 0);
}

TEST_F(SslStreamObjectTest, PlainStreamGivesItsSocketUp) {
    Ref<SSLContext> context = pki->Context("server", true, false);
    System::Test::SocketPair sockets = System::Test::ConnectPair(io);
    Ref<System::GenericStream> plain =
        new System::GenericStream(io.Service(), sockets.client.GetPtr());
    Ref<SSLStream> tls;
    context->CreateSSLStream(plain.GetPtr(), tls);
    EXPECT_FALSE(plain->GetIoObject());
    EXPECT_THROW(context->CreateSSLStream(plain.GetPtr(), tls), InvalidStateException);
}

}  // namespace
}  // namespace Quillet::Ssl::Test
