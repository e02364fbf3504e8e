// The HTTP/1.1 client's response reader as the user agent drives it: a
// request goes out over a scripted connection from a pool that holds only
// that one, the response head is read from the server's bytes in pieces
// whose sizes the input picks, and the caller reads the body in steps of
// varied size. A response that gives its connection back to the pool leaves
// it for the next exchange, so the bytes after one response start the next
// one. Every exchange must end, with a response or an error; a body read
// never yields more than was asked for.
//
// Input: one byte seeds the piece sizes, one picks each exchange's method
// and read sizes, the rest is what the server sends.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzStream.h"
#include "quillet/http/ClientMessage.h"
#include "quillet/http/HttpConnectionPool.h"
#include "quillet/http/Request.h"
#include "quillet/http/UserAgent.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

using namespace Quillet;
using namespace Quillet::Http;
using Quillet::Fuzz::Loop;
using Quillet::Fuzz::ScriptedStream;

namespace {

Loop gLoop;

class FuzzSpec final : public ConnectionSpec, public ObjectImpl {
  public:
    std::string GetHost() override { return "localhost"; }
    std::string GetHostHeader() override { return std::string(); }
    std::string GetHostPort() override { return "localhost:443"; }
    bool KeepAliveOnAuthChallenge() override { return true; }
};

// Hands out its one connection while it is idle; a returned connection is
// idle again, a closed one is gone.
class OneConnectionPool final : public HttpConnectionPool, public ObjectImpl {
  public:
    explicit OneConnectionPool(ScriptedStream* stream) : _idle(stream) {}

    void GetStats(PerfCounter::LwStatsBuilder&) override {}
    void GetConnection(ConnectionSpec*, Ref<HttpTransaction>&) override { std::abort(); }
    void AsyncGetConnection(ConnectionSpec*, ConnectionCallback callback,
                            Ref<PendingRequestItem>& out) override {
        out = nullptr;
        Ref<HttpTransaction> connection = std::move(_idle);
        _idle = nullptr;
        gLoop.Post([connection, callback] {
            if (connection) return callback(connection.GetPtr(), nullptr);
            InvalidStateException none("no connection left");
            callback(nullptr, &none);
        });
    }
    void ReturnConnection(HttpTransaction* connection) override {
        if (!static_cast<ScriptedStream*>(connection)->IsClosed()) _idle = connection;
    }
    void CloseIdleConnections(ConnectionSpec*) override {
        if (_idle) _idle->Close();
        _idle = nullptr;
    }
    void SetIdleTimeout(int64_t) override {}
    bool HasIdle() const { return static_cast<bool>(_idle); }

  private:
    Ref<HttpTransaction> _idle;
};

// Reads the body to its end or first failure.
void ReadBody(ClientResponse* response, uint8_t modes) {
    static const int32_t sizes[] = {1, 9, 1000, 8192};
    char buffer[8192];
    for (int round = 0;; ++round) {
        const int32_t length = sizes[(modes >> ((round % 4) * 2)) & 3];
        int32_t n;
        try {
            n = response->Read(buffer, length);
        } catch (const Exception&) {
            return;
        }
        if (n == -1) return;
        if (n < 0 || n > length) std::abort();
        // A body read that makes no progress would spin for ever.
        if (n == 0 && round > 1000000) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Quillet::Fuzz::StartLoopTarget(gLoop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Ref<ScriptedStream> stream = Quillet::Fuzz::PeerOfInput(gLoop, data, size);
    Ref<OneConnectionPool> pool(new OneConnectionPool(stream.GetPtr()));
    Ref<ConnectionSpec> spec(new FuzzSpec());
    Ref<UserAgent> agent;
    CreateUserAgent(spec.GetPtr(), nullptr, pool.GetPtr(), agent);
    static const Method methods[] = {Method::Get, Method::Head, Method::Post, Method::Put};
    for (int n = 0; n < 4 && pool->HasIdle(); ++n) {
        const uint8_t modes = static_cast<uint8_t>(data[1] + 59 * n);
        Ref<ClientRequest> request;
        CreateClientRequest(static_cast<uint32_t>(methods[modes & 3]), "/sdk", request);
        if (modes & 4) request->Write("<Envelope/>", 11);
        bool done = false;
        Ref<ClientResponse> response;
        Ref<PendingRequestItem> item;
        agent->AsyncSendRequest(
            request.GetPtr(),
            [&](Exception* error, ClientResponse* answer, PendingRequestItem*) {
                if (done || (error == nullptr) == (answer == nullptr)) std::abort();
                done = true;
                response = answer;
            },
            item);
        gLoop.Run();
        if (!done) std::abort();  // an exchange that never ends
        if (!response) break;
        uint32_t code = 0;
        std::string reason, value;
        response->GetStatusLine(code, reason);
        (void)response->GetHeader("Content-Type", value);
        ReadBody(response.GetPtr(), modes);
        response->Close();
    }
    agent->GetCookieStore()->FormatCookieHeader();
    return 0;
}
