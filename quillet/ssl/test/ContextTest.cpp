// TLS contexts: protocol and option choices from the settings and the
// environment, certificates and keys from key stores; the verification
// record's limits and the process-wide defaults.

#include <openssl/ssl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "quillet/asio/TCPSocket.h"
#include "quillet/ssl/SSLContextImpl.h"
#include "quillet/ssl/SSLServerSocketImpl.h"
#include "quillet/ssl/test/SslTestUtil.h"

namespace Quillet::Ssl::Test {
namespace {

// Builds contexts from settings, the environment variable and key stores, then reads the outcome
// back from the OpenSSL objects beneath them, so a choice that never reached the library shows up.
// The context tests share one key and certificate directory through their fixture, while the later
// suites work on a bare connection, the process-wide time-out and plain binding records.
// Registering the environment in a static initialiser puts it in place before gtest runs a test;
// gtest takes ownership of the object.
[[maybe_unused]] auto* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new SslEnvironment());

// These are "off" bits: a version is on when its bit is clear. Masking with them keeps unrelated
// options out of the comparisons.
constexpr uint64_t kVersionBits = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                                  SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;

// The cast is unchecked, so the context must be an SSLContextImpl. The handle stays owned by the
// context, which has to outlive its use.
SSL_CTX* Native(SSLContext* context) {
    return static_cast<SSLContextImpl*>(context)->GetAsioContext().native_handle();
}

// The Pki is made once and lives until the last test of the suite, so a file written into it, such
// as chain3.pem, must not take the name of one that other tests load.
class ContextTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pki = new Pki(); }
    static void TearDownTestSuite() { delete pki; }
    // The variable belongs to the process, not the test; left set, it would change the protocols
    // of contexts made by later tests. TearDown also runs after a fatal assertion.
    void TearDown() override { unsetenv("QUILLET_SSL_DISABLED_PROTOCOLS"); }

    static Pki* pki;
};

Pki* ContextTest::pki = nullptr;

TEST_F(ContextTest, ProtocolChoices) {
    const struct {
        const char* name;
        const char* protocols;  // the "protocols" setting, null for none
        const char* disabled;   // QUILLET_SSL_DISABLED_PROTOCOLS, null for unset
        // Given as the SSL_OP_NO_ bits expected to be clear; 0 means that all five versions are
        // off.
        uint64_t enabled;       // versions left on
    } cases[] = {
        {"defaults", nullptr, nullptr, SSL_OP_NO_TLSv1_2},
        {"setting, any case and blanks", "TLS1.1, tls1.2", nullptr,
         SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2},
        {"setting wins over the variable", "tls1.2", "tlsv1.2", SSL_OP_NO_TLSv1_2},
        {"variable disables two", nullptr, "tlsv1,TLSv1.1", SSL_OP_NO_TLSv1_2},
        {"variable disables all", nullptr, "tlsv1,tlsv1.1,tlsv1.2", 0},
        {"variable re-enables the others", nullptr, "tls1.0",
         SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2},
        {"variable with empty pieces", nullptr, ",tlsv1,,",
         SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2},
        {"unknown names enable nothing", "ssl2,tls1.3", nullptr, 0},
    };
    for (const auto& c : cases) {
        Ref<Service::Config> config;
        Service::CreateScratchConfig(config);
        if (c.protocols)
            SetSetting(config.GetPtr(), "quillet/ssl/protocols", c.protocols);
        // The unset branch matters inside the loop: TearDown runs after the last case, so a value
        // from the case before would still be there.
        if (c.disabled) {
            setenv("QUILLET_SSL_DISABLED_PROTOCOLS", c.disabled, 1);
        } else {
            unsetenv("QUILLET_SSL_DISABLED_PROTOCOLS");
        }
        Ref<SSLContext> context;
        CreateSSLContext(nullptr, false, config.GetPtr(), context);
        uint64_t options = SSL_CTX_get_options(Native(context.GetPtr()));
        // For "tlsv1,TLSv1.1" the enabled mask is the TLS 1.2 bit, so the other four bits must be
        // set and that one clear.
        EXPECT_EQ(options & kVersionBits, kVersionBits & ~c.enabled) << c.name;
        // This and the next two options must hold whatever the protocol choice, even with every
        // version off.
        EXPECT_NE(options & SSL_OP_NO_TICKET, 0u) << c.name;
        EXPECT_NE(options & SSL_OP_NO_COMPRESSION, 0u) << c.name;
        EXPECT_NE(options & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u) << c.name;
    }
}

TEST_F(ContextTest, DefaultContextSettings) {
    Ref<SSLContext> context;
    CreateSSLContext(nullptr, false, nullptr, context);
    SSL_CTX* ctx = Native(context.GetPtr());
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
    // The TLS object's Close relies on this: its SSL_shutdown must not write to the peer.
    EXPECT_EQ(SSL_CTX_get_quiet_shutdown(ctx), 1);
    EXPECT_EQ(context->GetKind(), 3);
    EXPECT_EQ(context->GetKeyStore(), nullptr);
}

// The number given replaces the default options as a whole. With the SSLv3 bit alone, TLS 1.0 to
// 1.2 come on because their bits are gone, yet the TLS 1.3 bit is still added.
TEST_F(ContextTest, OptionsSettingReplacesEverythingButTls13) {
    Ref<Service::Config> config;
    Service::CreateScratchConfig(config);
    SetSetting(config.GetPtr(), "quillet/ssl/sslOptions",
               std::to_string(static_cast<int64_t>(SSL_OP_NO_SSLv3)));
    Ref<SSLContext> context;
    CreateSSLContext(nullptr, false, config.GetPtr(), context);
    uint64_t options = SSL_CTX_get_options(Native(context.GetPtr()));
    EXPECT_EQ(options & kVersionBits, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_3);
    // The ticket option is on by default, so its absence shows that the defaults were replaced and
    // not merged.
    EXPECT_EQ(options & SSL_OP_NO_TICKET, 0u);
}

// Input and output spell versions differently: "tlsv1.1" removes "tls1.1", while "tls1.2" matches
// nothing and stays in the result. The output has the form of the "protocols" setting.
TEST_F(ContextTest, ProtocolsFromDisabledList) {
    EXPECT_EQ(SSLContextImpl::ProtocolsFromDisabledList(""), "tls1.0,tls1.1,tls1.2");
    EXPECT_EQ(SSLContextImpl::ProtocolsFromDisabledList("tlsv1.1"), "tls1.0,tls1.2");
    EXPECT_EQ(SSLContextImpl::ProtocolsFromDisabledList("ssl3,tls1.2"),
              "tls1.0,tls1.1,tls1.2");
}

// The first certificate of the file becomes the context's own, and the rest follow as extra chain
// in file order.
TEST_F(ContextTest, KeyStoreChainBecomesCertificateAndExtraChain) {
    QelTest::WriteFile(*pki / "chain3.pem", QelTest::ReadFile(*pki / "server.pem") +
                                                QelTest::ReadFile(*pki / "client.pem") +
                                                QelTest::ReadFile(*pki / "ca.pem"));
    Ref<Crypto::PrivateKey> key;
    Crypto::LoadPrivateKey(*pki / "server.key", "", key);
    Ref<Crypto::Certificate> chain;
    Crypto::LoadCertificate(*pki / "chain3.pem", "", chain);
    Ref<Crypto::KeyStore> store;
    Crypto::CreateKeyStore(key.GetPtr(), chain.GetPtr(), {}, store);
    Ref<SSLContext> context;
    CreateSSLContext(store.GetPtr(), true, nullptr, context);
    EXPECT_EQ(context->GetKeyStore(), store.GetPtr());

    SSL_CTX* ctx = Native(context.GetPtr());
    X509* leaf = SSL_CTX_get0_certificate(ctx);
    ASSERT_NE(leaf, nullptr);
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(leaf), name, sizeof name);
    EXPECT_STREQ(name, "/CN=localhost");
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get_extra_chain_certs(ctx, &extra);
    // Three certificates in the file leave two here, as the leaf is not repeated. Fatal on
    // failure, because the loop below indexes both entries.
    ASSERT_EQ(sk_X509_num(extra), 2);
    const char* const expected[] = {"client", "ca"};
    for (int i = 0; i < 2; ++i) {
        Ref<Crypto::Certificate> c = pki->Certificate(expected[i]);
        // Null makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free has to release
        // it.
        unsigned char* der = nullptr;
        int length = i2d_X509(sk_X509_value(extra, i), &der);
        // Built with explicit lengths, since DER may hold zero bytes. A non-fatal check, so the
        // buffer is still freed after a mismatch.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(der), length),
                  std::string(reinterpret_cast<const char*>(c->GetDer()->GetData()),
                              c->GetDer()->GetSize()))
            << expected[i];
        OPENSSL_free(der);
    }
}

TEST_F(ContextTest, KeyOfAnotherCertificateIsRefused) {
    Ref<Crypto::PrivateKey> key;
    Crypto::LoadPrivateKey(*pki / "client.key", "", key);
    Ref<Crypto::KeyStore> store;
    // Pairing the client's key with the server's certificate must succeed here; the mismatch is
    // expected to surface when the context is made.
    Crypto::CreateKeyStore(key.GetPtr(), pki->Certificate("server").GetPtr(), {}, store);
    Ref<SSLContext> context;
    EXPECT_THROW(CreateSSLContext(store.GetPtr(), false, nullptr, context), SSLException);
    // A failed creation leaves the output reference empty.
    EXPECT_FALSE(context);
}

TEST_F(ContextTest, VerifyLocations) {
    Ref<SSLContext> context;
    CreateSSLContext(nullptr, false, nullptr, context);
    context->SetVerifyLocations(*pki / "ca.pem", "");
    // A try block instead of EXPECT_THROW, because the message is examined too.
    try {
        context->SetVerifyLocations(*pki / "missing.pem", "");
        FAIL();
    } catch (const SSLException& e) {
        // rfind with position 0 tests for a prefix; the text after it is left open.
        EXPECT_EQ(std::string(e.what()).rfind("SSL Exception: ", 0), 0u);
    }
    context->EnableCrlCheck();
    X509_VERIFY_PARAM* param =
        X509_STORE_get0_param(SSL_CTX_get_cert_store(Native(context.GetPtr())));
    // Both flags are needed: the first turns revocation checks on for the leaf, and the second
    // extends them to the whole chain but does nothing alone.
    EXPECT_EQ(
        X509_VERIFY_PARAM_get_flags(param) &
            (X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL),
        static_cast<unsigned long>(X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL));
}

// Null and a plain socket fail with different exceptions. On a TLS server socket the context is
// swapped in place, so the same object reports the second context afterwards.
TEST_F(ContextTest, UpdateServerSocketNeedsATlsServerSocket) {
    IoThreads io(1);
    Ref<SSLContext> first = pki->Context("server", false, false);
    Ref<SSLContext> second = pki->Context("self", false, false);
    Ref<System::ServerSocket> plain = new System::TCPServerSocketAsio(io.Service());
    EXPECT_THROW(first->UpdateServerSocket(nullptr), InvalidArgumentException);
    EXPECT_THROW(first->UpdateServerSocket(plain.GetPtr()), TypeMismatchException);

    Ref<System::ServerSocket> tls;
    first->CreateServerSocket(plain.GetPtr(), tls);
    auto* impl = dynamic_cast<SSLServerSocketImpl*>(tls.GetPtr());
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->GetContext().GetPtr(), first.GetPtr());
    second->UpdateServerSocket(tls.GetPtr());
    EXPECT_EQ(impl->GetContext().GetPtr(), second.GetPtr());
    EXPECT_THROW(impl->SetContext(nullptr), InvalidArgumentException);
    EXPECT_EQ(tls->ToString(), "SSL(" + plain->ToString() + ")");
}

// Tries both sides of each limit: 511 and 191 characters pass, 512 and 192 do not. With both too
// long, the host name is the one reported, so it is checked first.
TEST(VerifyParamsTest, LengthLimits) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL* ssl = SSL_new(ctx);
    const struct {
        size_t nameLength, thumbprintLength;
        const char* message;  // null: accepted
    } cases[] = {
        {511, 191, nullptr},
        {512, 0, "Host name too long (max 511) for SSL connection: '"},
        {0, 192, "Thumbprint too long (max 191) for SSL connection: '"},
        {512, 192, "Host name too long"},
    };
    for (const auto& c : cases) {
        std::string name(c.nameLength, 'n');
        std::string thumbprint(c.thumbprintLength, 'T');
        if (c.message == nullptr) {
            EXPECT_NO_THROW(SetVerifyParams(ssl, name, thumbprint, VerifyClient));
            continue;
        }
        try {
            SetVerifyParams(ssl, name, thumbprint, VerifyClient);
            // Non-fatal, so that the remaining cases and the frees at the end still run.
            ADD_FAILURE() << c.nameLength << "/" << c.thumbprintLength;
        } catch (const InvalidArgumentException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
    // Nothing refused yet: no verification failure to report.
    std::shared_ptr<Exception> refusal;
    // Accepted parameters alone must not look like a refusal: with no handshake run, both Take
    // calls leave their output empty.
    TakeVerifyException(ssl, refusal);
    EXPECT_FALSE(refusal);
    Ref<SSLBindingInfoImpl> info;
    TakePeerBindingInfo(ssl, info);
    EXPECT_FALSE(info);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

// Had the later call taken effect, the time-out would read 99 * 1000 = 99000 microseconds; it must
// keep the default, and the path "/nowhere" must not raise an error.
TEST(InitTest, SettingsAndSecondCall) {
    EXPECT_EQ(GetHandshakeTimeoutUs(), kHandshakeTimeoutMs * 1000);
    Ref<Service::Config> config;
    Service::CreateScratchConfig(config);
    SetSetting(config.GetPtr(), "quillet/ssl/handshakeTimeoutMs", "99");
    InitSSL("/nowhere", config.GetPtr());
    EXPECT_EQ(GetHandshakeTimeoutUs(), kHandshakeTimeoutMs * 1000);
}

TEST(BindingInfoTest, Text) {
    Ref<SSLBindingInfoImpl> empty = new SSLBindingInfoImpl();
    EXPECT_EQ(empty->ToString(), "<SSL '', trusted: false>");
    EXPECT_EQ(empty->GetCertificate(), nullptr);
    Ref<SSLBindingInfoImpl> info = new SSLBindingInfoImpl("/CN=x", nullptr, "AA:BB");
    // Update's first argument is what the text shows as trusted. The error text is kept even when
    // that is true.
    info->Update(true, false, "problems");
    EXPECT_EQ(info->ToString(), "<SSL '/CN=x', trusted: true>");
    EXPECT_EQ(info->GetThumbprint(), "AA:BB");
    EXPECT_EQ(info->GetVerifyErrors(), "problems");
}

}  // namespace
}  // namespace Quillet::Ssl::Test
