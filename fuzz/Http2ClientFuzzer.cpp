// The HTTP/2 session in client mode over a scripted stream that hands the
// server's frames over in pieces whose sizes the input picks. The client
// sends the preface and up to three requests (streams 1, 3 and 5), some with
// a body, and reads each response's body in steps once its head arrived. The
// session's pool work runs on one loop on this thread, so a run is
// deterministic and never waits on real time; once the server's bytes are
// used up the session must end and leave nothing behind.
//
// Input: one byte seeds the piece sizes, one picks the requests, the rest is
// what the server sends.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzStream.h"
#include "quillet/http/Http2Session.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

using namespace Quillet;
using namespace Quillet::Http;
using Quillet::Fuzz::Loop;
using Quillet::Fuzz::ScriptedStream;
using Http2::Experimental::Http2Transaction;

namespace {

Loop gLoop;
const bool gShow = std::getenv("QEL_FUZZ_SHOW") != nullptr;

// One request and the reading of its response; lives while a completion
// holds it.
class Exchange : public std::enable_shared_from_this<Exchange> {
  public:
    Exchange(Ref<Http2Transaction> transaction, uint8_t way)
        : _transaction(std::move(transaction)), _way(way) {}

    void Send() {
        const bool body = _way & 1;
        _transaction->SetHeader("x-fuzz", 6, "1", 1);
        if (body) _transaction->Write("<Envelope/>", 11);
        auto self = shared_from_this();
        _transaction->AsyncSendRequestHead(!body, [self](Http2Transaction*, Exception* e, bool end) {
            self->OnHead(e, end);
        });
        if (body) _transaction->Complete();
    }

  private:
    void OnHead(Exception* error, bool end) {
        if (_headed) std::abort();  // a head completion that ran twice
        _headed = true;
        std::string status;
        (void)_transaction->GetHeader(":status", status);
        (void)_transaction->GetCookies();
        if (gShow) std::fprintf(stderr, "head: %s%s %s\n", status.c_str(), end ? " (ended)" : "", error ? error->what() : "");
        if (error || end) return;
        if (_way & 2) {
            _transaction->Cancel();
            return;
        }
        ReadStep();
    }

    void ReadStep() {
        const int32_t size = (_way & 4) ? 1 : (_way & 8) ? 700 : 4096;
        auto self = shared_from_this();
        _transaction->AsyncRecvBody(_buffer, size, [self, size](Http2Transaction*, Exception* e, int32_t n) {
            if (e || n <= 0) {
                (void)self->_transaction->IsResponseComplete();
                return;
            }
            if (n > size) std::abort();
            self->ReadStep();
        });
    }

    Ref<Http2Transaction> _transaction;
    uint8_t _way;
    bool _headed = false;
    char _buffer[4096];
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Quillet::Fuzz::StartLoopTarget(gLoop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Ref<ScriptedStream> stream = Quillet::Fuzz::PeerOfInput(gLoop, data, size);
    Ref<Http2SvcConfig> config = Quillet::Fuzz::SmallHttp2Config();
    std::weak_ptr<Http2Session> watched;
    {
        auto session = std::make_shared<Http2Session>(stream.GetPtr(), config.GetPtr(), nullptr);
        watched = session;
        session->StartClient();
        // GET, POST, HEAD, PUT, DELETE, PATCH as the input picks them.
        static const uint32_t methods[] = {1, 3, 2, 4, 5, 8, 1, 3};
        static const char* const paths[] = {"/sdk", "/a?x=1", "/files/a%20b"};
        const int requests = 1 + data[1] % 3;
        for (int i = 0; i < requests; ++i) {
            const uint8_t way = static_cast<uint8_t>(data[1] / 3 + 41 * i);
            std::string path = paths[i];
            Ref<Http2Transaction> transaction = session->CreateRequest(
                methods[way & 7], path.data(), path.size(), "localhost", 9, "https", 5);
            std::make_shared<Exchange>(transaction, static_cast<uint8_t>(way >> 3))->Send();
        }
    }
    gLoop.Run();
    if (!watched.expired()) {
        std::fputs("fuzz_http2_client: the session outlived its connection\n", stderr);
        std::abort();
    }
    return 0;
}
