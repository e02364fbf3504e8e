// The HTTP/1.1 request reader as the server's connection drives it, over a
// scripted stream: the head arrives in pieces whose sizes the input picks,
// the body is read by blocking and asynchronous reads in turn, and the bytes
// after a request start the next one, as pipelined requests do. A request
// that reads is looked at the way the connection and the handlers look at
// it; its body never yields more than it announced.
//
// Input: one byte seeds the piece sizes, one picks the body reads, the rest
// is what the client sends.

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "lib/misc/codeset.h"
#include "quillet/http/HttpConnection.h"
#include "quillet/http/RequestImpl.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

using namespace Quillet;
using namespace Quillet::Http;

namespace {

// Completions run here, one after another, never inside the call that
// started them: the order a pool thread would give.
class Loop {
  public:
    void Post(std::function<void()> function) { _pending.push_back(std::move(function)); }
    void Run() {
        while (!_pending.empty()) {
            std::function<void()> next = std::move(_pending.front());
            _pending.pop_front();
            next();
        }
    }

  private:
    std::deque<std::function<void()>> _pending;
};

// Reads hand out the client's bytes in pieces of 1 to 64 bytes, or what the
// reader asks for, as the seed decides; then the end of the stream.
class ScriptedStream final : public System::Stream, public ObjectImpl {
  public:
    ScriptedStream(Loop& loop, std::string bytes, uint8_t seed)
        : _loop(loop), _bytes(std::move(bytes)), _state(seed | 1u) {}

    void Write(const char*, int32_t) override {}
    void WriteV(const System::ConstBuffer*, uint64_t) override {}
    void AsyncWrite(const char*, int32_t, WriteCallback callback) override {
        Ref<ScriptedStream> self(this);
        _loop.Post([self, callback] { callback(self.GetPtr(), nullptr); });
    }
    void AsyncWriteV(const std::vector<System::ConstBuffer>&,
                     WriteCallback callback) override {
        AsyncWrite(nullptr, 0, std::move(callback));
    }
    int32_t Read(char* buffer, int32_t size) override { return Take(buffer, size); }
    void AsyncRead(char* buffer, int32_t size, ReadCallback callback) override {
        Ref<ScriptedStream> self(this);
        _loop.Post([self, buffer, size, callback] {
            int32_t n = size == 0 ? 0 : self->Take(buffer, size);
            callback(self.GetPtr(), nullptr, n);
        });
    }
    void SetWriteTimeout(int64_t, int32_t, const char*) override {}
    void SetReadTimeout(int64_t, int32_t, const char*) override {}
    void Close() override { _closed = true; }
    bool QueryBindingInfo(const std::type_info&, Ref<System::BindingInfo>&,
                          Ref<System::BindingInfo>&) override {
        return false;
    }
    std::string ToString() const override { return "<scripted stream>"; }

  private:
    int32_t Take(char* buffer, int32_t size) {
        if (_closed || _offset >= _bytes.size() || size <= 0) return 0;
        _state = _state * 1103515245u + 12345u;
        size_t piece =
            (_state >> 16) % 8 == 0 ? static_cast<size_t>(size) : 1 + (_state >> 8) % 64;
        size_t n = std::min({piece, static_cast<size_t>(size), _bytes.size() - _offset});
        _bytes.copy(buffer, n, _offset);
        _offset += n;
        return static_cast<int32_t>(n);
    }

    Loop& _loop;
    std::string _bytes;
    size_t _offset = 0;
    uint32_t _state;
    bool _closed = false;
};

// What the connection and a handler read of a request that parsed.
void Inspect(RequestImpl* request) {
    std::string uri = request->GetURI();
    (void)CodeSet_IsValidUtf8Buffer(uri.data(), uri.size());
    static const HandlerMap handlers = {
        {"/", nullptr}, {"/sdk", nullptr}, {"/a/b", nullptr}, {"?", nullptr}};
    (void)FindRequestHandler(uri, handlers);
    (void)request->GetRequestTarget();
    (void)request->GetMethod();
    (void)request->GetVersion();
    (void)request->IsKeepAlive();
    std::string value;
    (void)request->GetHeader("Connection", value);
    (void)request->GetContentType(value);
    HeaderMap fields;
    request->GetHeaders(fields);
    CookieList cookies;
    request->GetCookies(cookies);
    for (const auto& cookie : cookies) (void)cookie->ToString();
    for (const auto& [name, parameter] : request->GetQueryParameters()) {
        (void)name;
        (void)parameter;
    }
    std::string user, password;
    (void)GetBasicCredentials(request, user, password);
}

// Reads the body to its end or first failure; false when it failed.
bool ReadBody(RequestImpl* request, Loop& loop, uint8_t modes) {
    static const int32_t sizes[] = {1, 7, 512, 4096};
    int64_t announced = request->IsChunkedBody() ? -1 : request->GetContentLength();
    int64_t total = 0;
    char buffer[4096];
    for (int round = 0;; ++round) {
        int32_t length = sizes[(modes >> ((round % 4) * 2)) & 3];
        int64_t n;
        if ((modes >> (round % 8)) & 1) {
            try {
                n = request->Read(buffer, length);
            } catch (const Exception&) {
                return false;
            }
            if (n == -1) n = 0;
        } else {
            bool done = false, failed = false;
            size_t got = 0;
            request->AsyncRead(buffer, length, [&](Request*, Exception* e, size_t count) {
                done = true;
                failed = e != nullptr;
                got = count;
            });
            loop.Run();
            if (!done) std::abort();  // a read that never completes
            if (failed) return false;
            n = static_cast<int64_t>(got);
        }
        if (n < 0 || n > length) std::abort();
        if (n == 0) break;
        total += n;
        if (announced >= 0 && total > announced) std::abort();
    }
    return !request->HasBodyFailed();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Service::GetDefaultLogger()->SetLevel(Service::Level::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Loop loop;
    Ref<ScriptedStream> stream(new ScriptedStream(
        loop, std::string(reinterpret_cast<const char*>(data) + 2, size - 2), data[0]));
    std::string initial;
    for (int n = 0; n < 4; ++n) {
        Ref<RequestImpl> request(new RequestImpl());
        request->SetStream(stream.GetPtr());
        bool done = false, headRead = false, failed = false;
        auto completion = [&](RequestImpl*, Exception* e, bool read) {
            done = true;
            headRead = read;
            failed = e != nullptr;
        };
        if (initial.empty()) {
            request->AsyncReadHeader(completion);
        } else {
            request->ProcessInitialData(initial.data(), initial.size(), completion);
        }
        loop.Run();
        if (!done) std::abort();  // a head that never completes
        if (failed || !headRead) break;
        Inspect(request.GetPtr());
        if (!ReadBody(request.GetPtr(), loop, data[1])) break;
        if (!request->IsBodyComplete()) break;
        initial = request->TakeLeftover();
    }
    return 0;
}
