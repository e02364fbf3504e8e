// The HTTP/2 server session as the service starts it for a connection that
// sent the preface, over a scripted stream that hands the client's frames
// over in pieces whose sizes the input picks. Every request gets a handler
// that reads its body in steps and answers in one of the ways handlers do
// (streamed, with a declared length, an error, an early answer, none, a
// throw). The session's pool work runs on one loop on this thread, so a run
// is deterministic and never waits on real time; once the client's bytes
// are used up the session must end and leave nothing behind.
//
// Input: one byte seeds the piece sizes, one picks the handlers' ways, the
// rest is what the client sends after the preface.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzStream.h"
#include "quillet/http/Http2Session.h"
#include "quillet/http/Request.h"
#include "quillet/http/Response.h"
#include "quillet/http/test/AnyMethodHandler.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

using namespace Quillet;
using namespace Quillet::Http;
using Quillet::Fuzz::Loop;
using Quillet::Fuzz::ScriptedStream;

namespace {

Loop gLoop;
const bool gShow = std::getenv("QEL_FUZZ_SHOW") != nullptr;

// One request's handling; the ways rotate through the input's byte.
// The exchange lives while a completion holds it.
class Exchange : public std::enable_shared_from_this<Exchange> {
  public:
    Exchange(Request* request, Response* response, uint8_t way)
        : _request(request), _response(response), _way(way) {}

    void Begin() {
        switch (_way & 7) {
            case 0:
            case 1:
            case 2:
                return ReadStep();
            case 3:
                // Answered before the body is read: the reads that follow fail.
                _response->SendError(Status::NotFound);
                return ReadStep();
            case 4:
                _response->SetHeader("X-Fuzz", "1");
                _response->Write("early", 5);
                _response->Complete();
                return;
            case 5:
                return;  // dropped: the transaction resets the stream
            case 6:
                throw InvalidArgumentException("handler broke");
            default:
                _response->SendContinue();
                return ReadStep();
        }
    }

  private:
    void ReadStep() {
        int32_t size = (_way & 8) ? 1 : (_way & 16) ? 700 : 4096;
        auto self = shared_from_this();
        _request->AsyncRead(_buffer, size, [self](Request*, Exception* e, size_t n) {
            if (e) return self->Answer(false);
            if (n == 0) return self->Answer(true);
            if (n > sizeof self->_buffer) std::abort();
            self->_read += n;
            self->ReadStep();
        });
    }

    void Answer(bool ended) {
        std::string text = std::to_string(_read) + (ended ? " ended" : " failed");
        if (gShow)
            std::fprintf(stderr, "%s: way %d, %s\n", _request->GetURI().c_str(), _way & 7,
                         text.c_str());
        if (_response->IsComplete() || _response->IsHeaderSent()) return;
        try {
            if ((_way & 7) == 1) {
                _response->SetContentLength(static_cast<int64_t>(text.size()));
                _response->Write(text.data(), static_cast<int32_t>(text.size()));
            } else if ((_way & 7) == 2) {
                _response->SendError(Status::BadRequest, text);
            } else {
                auto self = shared_from_this();
                _response->AsyncWrite(text.data(), static_cast<int32_t>(text.size()),
                                      [self](Response* r, Exception*) { r->Complete(); });
            }
        } catch (const Exception&) {
            // The stream went away under the handler, as it may.
        }
    }

    Ref<Request> _request;
    Ref<Response> _response;
    uint8_t _way;
    size_t _read = 0;
    char _buffer[4096];
};

class Handler final : public Test::AnyMethodHandler {
  public:
    explicit Handler(uint8_t ways) : _ways(ways) {}

  private:
    void Serve(Request* q, Response* r) override {
        std::string value;
        (void)q->GetHeader("content-type", value);
        (void)q->GetContentLength();
        CookieList cookies;
        q->GetCookies(cookies);
        uint8_t way = static_cast<uint8_t>(_ways + 37 * _served++);
        std::make_shared<Exchange>(q, r, way)->Begin();
    }

    uint8_t _ways;
    uint32_t _served = 0;
};

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Quillet::Fuzz::StartLoopTarget(gLoop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Ref<ScriptedStream> stream = Quillet::Fuzz::PeerOfInput(gLoop, data, size);
    // None of the handler's ways waits on a blocking call.
    Ref<Http2SvcConfig> config = Quillet::Fuzz::SmallHttp2Config();
    config->responseHeaders = {{"Server", "fuzz"}};
    Ref<Handler> handler(new Handler(data[1]));
    auto handlers = std::make_shared<HandlerMap>();
    std::weak_ptr<Http2Session> watched;
    {
        auto session = std::make_shared<Http2Session>(stream.GetPtr(), config.GetPtr(), nullptr,
                                                      handlers, handler.GetPtr());
        watched = session;
        session->Start(kPreface, 24);
    }
    gLoop.Run();
    if (!watched.expired()) {
        std::fputs("fuzz_http2_session: the session outlived its connection\n", stderr);
        std::abort();
    }
    return 0;
}
