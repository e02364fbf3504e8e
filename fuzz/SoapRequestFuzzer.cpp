// SOAP requests to the agent's own service: the server's request-side parse
// handlers under the streaming driver, with the limits and chunk size the
// request dispatcher uses, the body fed in pieces as it arrives. The version
// is the brix module's served one, resolved when the body begins as the
// dispatcher does. A request that parses names a method of that version and
// holds one argument slot per parameter.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzBrix.h"
#include "ostik/rpc/RequestContext.h"
#include "ostik/soap/Deserializer.h"
#include "ostik/soap/parse/RequestHandlers.h"
#include "ostik/soap/parse/SaxParser.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Values.h"
#include "ostik/typeSystem/versions/Version.h"

using namespace Ostik;
using namespace Ostik::Soap::Parse;
using Quillet::Ref;

namespace {

// The request handler's defaults.
constexpr int32_t kChunkSize = 8172;
constexpr int32_t kMaxDepth = 100;
constexpr int32_t kMaxElements = 500000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Version* served = FuzzBrix::Version();
    // The first byte sizes the pieces the body arrives in, as the network
    // splits it anywhere.
    if (size < 1) return 0;
    const size_t piece = std::min<size_t>(kChunkSize, 1 + (size_t(data[0]) * 37) % kChunkSize);
    ++data;
    --size;

    std::map<std::string, std::string> versionUris;
    Ref<RequestContextImpl> context = CreateRequestContext();
    bool securityHeader = false;
    bool bodySeen = false;
    std::string bodyNamespace;
    const Version* version = nullptr;
    Ref<ManagedMethod> method;
    bool plainForm = false;
    Ref<MoRef> target;
    std::vector<Ref<Any>> arguments;
    ServerGuidDefaults guids = GetServerGuidDefaults();
    RequestSlots slots{&versionUris, context.GetPtr(), &securityHeader, &bodySeen,
                       &bodyNamespace,
                       [&] {
                           version = served;
                           return true;
                       },
                       &version, &method, &plainForm, &target, &arguments, &guids};
    RequestContextHandler root(std::move(slots));
    SaxParser parser(kChunkSize, kMaxDepth, kMaxElements);
    parser.PushRootHandler(&root);

    std::string error;
    bool ok = true;
    for (size_t at = 0; ok && at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        std::memcpy(parser.GetBuffer(), data + at, n);
        ok = parser.Parse(static_cast<int32_t>(n), false, error);
    }
    if (ok) ok = parser.Parse(0, true, error);
    if (!ok) {
        // QEL_FUZZ_SHOW=1 prints the reason while an input is replayed.
        if (std::getenv("QEL_FUZZ_SHOW")) std::fprintf(stderr, "refused:%s\n", error.c_str());
        if (error.empty()) {
            std::fprintf(stderr, "a refused request has no reason\n");
            std::abort();
        }
        return 0;
    }
    if (!method || version != served || !method->IsVisibleIn(served) ||
        arguments.size() != method->GetParameters().size()) {
        std::fprintf(stderr, "a parsed request lacks its method or arguments (%zu)\n",
                     arguments.size());
        std::abort();
    }
    return 0;
}
