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
#include <string>

#include "FuzzStream.h"
#include "lib/misc/codeset.h"
#include "quillet/http/HttpConnection.h"
#include "quillet/http/RequestImpl.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

using namespace Quillet;
using namespace Quillet::Http;
using Quillet::Fuzz::Loop;
using Quillet::Fuzz::ScriptedStream;

namespace {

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
    Ref<ScriptedStream> stream = Quillet::Fuzz::PeerOfInput(loop, data, size);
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
        // Every other request has its body read ahead first, as the server
        // does before the handler runs.
        if (n % 2 == 1 && request->CanPrefetchBody()) {
            bool fetched = false;
            request->AsyncPrefetchBody([&fetched] { fetched = true; });
            loop.Run();
            if (!fetched) std::abort();  // a read-ahead that never completes
        }
        if (!ReadBody(request.GetPtr(), loop, data[1])) break;
        if (!request->IsBodyComplete()) break;
        initial = request->TakeLeftover();
    }
    return 0;
}
