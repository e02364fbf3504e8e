#pragma once
// TLS test scaffolding: the process's one TLS initialisation, a fast timeout
// ticker, certificates made by the openssl tool, and TLS streams over both
// ends of a loopback connection.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "quillet/asio/GenericStream.h"
#include "quillet/asio/TimeoutTicker.h"
#include "quillet/asio/test/IoTestUtil.h"
#include "quillet/crypto/KeyStore.h"
#include "quillet/crypto/test/OpensslTool.h"
#include "quillet/main/config/Config.h"
#include "quillet/ssl/SSLContext.h"
#include "quillet/ssl/SSLInit.h"
#include "quillet/ssl/SSLStream.h"

namespace Quillet::Ssl::Test {

using QelTest::Shell;
using System::Test::IoThreads;
using System::Test::Outcome;
using System::Test::OutcomeWaiter;

// Handshakes of every test time out after 1.5 s.
constexpr int64_t kHandshakeTimeoutMs = 1500;

// Ticks run on threads of their own every periodUs.
inline void UseThreadTicker(int64_t periodUs) {
    System::TimeoutTicker::GetInstance()->SetScheduler(
        [](int64_t delayUs,
           std::function<void()> tick) -> System::TimeoutTicker::CancelFunction {
            auto state = std::make_shared<std::atomic<int>>(0);  // 1 canceled, 2 ran
            std::thread([state, delayUs, tick] {
                std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
                int pending = 0;
                if (state->compare_exchange_strong(pending, 2)) tick();
            }).detach();
            return [state] {
                int pending = 0;
                return state->compare_exchange_strong(pending, 1);
            };
        },
        periodUs);
}

inline void SetSetting(Service::Config* config, const std::string& path,
                       const std::string& value) {
    Ref<Service::Config::View> root;
    config->GetRootView(root);
    root->Set(path, value);
}

class SslEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        Ref<Service::Config> config;
        Service::CreateScratchConfig(config);
        SetSetting(config.GetPtr(), "quillet/ssl/handshakeTimeoutMs",
                   std::to_string(kHandshakeTimeoutMs));
        InitSSL("", config.GetPtr());
        UseThreadTicker(100000);
    }
};

// The certificates of the tests: a CA and leaves that differ in one
// property each, a self-signed one, and a client certificate.
class Pki : public QelTest::TestPki {
  public:
    Pki() {
        const std::string san = "subjectAltName = DNS:localhost,IP:127.0.0.1\n";
        Leaf("server", "/CN=localhost", san + "extendedKeyUsage = serverAuth\n");
        Leaf("noeku", "/CN=localhost", san);
        Leaf("clientonly", "/CN=localhost", san + "extendedKeyUsage = clientAuth\n");
        Leaf("client", "/CN=qel-client", "extendedKeyUsage = clientAuth\n");
        SelfSigned("self", "/CN=localhost");
    }

    Ref<Crypto::Certificate> Certificate(const std::string& name) const {
        Ref<Crypto::Certificate> certificate;
        Crypto::LoadCertificate(*this / (name + ".pem"), "", certificate);
        return certificate;
    }

    // The named key and certificate; trusting the CA when asked.
    Ref<Crypto::KeyStore> Store(const std::string& name, bool trustCa) const {
        Ref<Crypto::PrivateKey> key;
        Ref<Crypto::Certificate> certificate;
        if (!name.empty()) {
            Crypto::LoadPrivateKey(*this / (name + ".key"), "", key);
            certificate = Certificate(name);
        }
        Crypto::CertificateList trusted;
        if (trustCa) trusted.push_back(Certificate("ca"));
        Ref<Crypto::KeyStore> store;
        Crypto::CreateKeyStore(key.GetPtr(), certificate.GetPtr(), trusted, store);
        return store;
    }

    Ref<SSLContext> Context(const std::string& name, bool trustCa,
                            bool requestClientCertificate) const {
        Ref<SSLContext> context;
        CreateSSLContext(Store(name, trustCa).GetPtr(), requestClientCertificate, nullptr,
                         context);
        return context;
    }
};

// TLS streams over the two ends of one loopback connection.
struct TlsPair {
    Ref<SSLStream> client;
    Ref<SSLStream> server;
};

inline TlsPair MakeTlsPair(IoThreads& io, SSLContext* clientContext,
                           SSLContext* serverContext) {
    System::Test::SocketPair sockets = System::Test::ConnectPair(io);
    Ref<System::GenericStream> client =
        new System::GenericStream(io.Service(), sockets.client.GetPtr());
    Ref<System::GenericStream> server =
        new System::GenericStream(io.Service(), sockets.server.GetPtr());
    client->SetEndOfStreamErrors(&System::GenericStream::EndOfFile(), 1);
    server->SetEndOfStreamErrors(&System::GenericStream::EndOfFile(), 1);
    TlsPair pair;
    clientContext->CreateSSLStream(client.GetPtr(), pair.client);
    serverContext->CreateSSLStream(server.GetPtr(), pair.server);
    return pair;
}

// Runs the server handshake asynchronously and the client one synchronously;
// the client's failure, or an empty text.
inline std::string Handshake(TlsPair& pair, const std::string& peerName,
                             const std::string& thumbprint,
                             Outcome* serverOutcome = nullptr) {
    OutcomeWaiter server;
    pair.server->AsyncServerHandshake([&server](Exception* e) { server.Set(e); });
    std::string failure;
    try {
        pair.client->ClientHandshake(peerName, thumbprint);
    } catch (const Exception& e) {
        failure = e.what();
        pair.client->Close();
    }
    auto outcome = server.Get();
    EXPECT_TRUE(outcome.has_value());
    if (serverOutcome != nullptr && outcome) *serverOutcome = *outcome;
    return failure;
}

inline Ref<System::SSLBindingInfo> PeerInfo(System::Stream* stream) {
    Ref<System::BindingInfo> local, peer;
    EXPECT_TRUE(stream->QueryBindingInfo(typeid(System::SSLBindingInfo), local, peer));
    return Ref<System::SSLBindingInfo>(
        dynamic_cast<System::SSLBindingInfo*>(peer.GetPtr()));
}

}  // namespace Quillet::Ssl::Test
