// Request bodies that a client can send before any login, made to cost the
// parser as much as possible: one huge token (a comment or an attribute value
// of megabytes, which expat sees across thousands of input buffers) and tens
// of thousands of namespace declarations with a hundred thousand header
// elements that each declare their own. Each is read by the server's request
// handlers on the streaming parser, fed as the request dispatcher feeds it
// (through expat's buffer, one read of 8172 bytes at a time, with the server's
// default limits), and the same bytes by bare expat with empty handlers and
// the same chunks. After the runs each document's parse time is printed as a
// multiple of expat's; the target is at most 3x.
//
// The request handlers stop at the first element of the body, where the
// server would resolve the version: everything hostile comes before it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <expat.h>

#include "bench/soap/BenchSupport.h"
#include "ostik/rpc/RequestContext.h"
#include "ostik/soap/parse/RequestHandlers.h"
#include "ostik/soap/parse/SaxParser.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Values.h"

namespace {

using namespace Ostik;

// As the request dispatcher and the request handler's defaults have them.
constexpr size_t kChunkSize = 8172;
constexpr int32_t kMaxDepth = 100;
constexpr int32_t kMaxElements = 500000;

std::string Envelope(const std::string& declarations, const std::string& header) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"" +
           declarations + "><soapenv:Header>" + header +
           "</soapenv:Header><soapenv:Body><Login xmlns=\"urn:bench\">"
           "<_this type=\"SessionManager\">sessions</_this><userName>u</userName>"
           "</Login></soapenv:Body></soapenv:Envelope>";
}

std::string HugeComment(size_t megabytes) {
    return Envelope("", "<!--" + std::string(megabytes << 20, 'c') + "-->");
}

std::string HugeAttribute(size_t megabytes) {
    return Envelope("", "<clientTag xmlns=\"urn:x\" note=\"" +
                            std::string(megabytes << 20, 'a') + "\">t</clientTag>");
}

std::string ManyDeclarations(int prefixes, int headers) {
    std::string declarations;
    for (int i = 0; i < prefixes; ++i) {
        declarations += " xmlns:p" + std::to_string(i) + "=\"urn:p" + std::to_string(i) + "\"";
    }
    std::string header;
    for (int i = 0; i < headers; ++i) {
        const std::string n = std::to_string(i);
        header += "<h" + n + " xmlns=\"urn:h" + n + "\">v</h" + n + ">";
    }
    return Envelope(declarations, header);
}

const std::map<std::string, std::string>& Documents() {
    static const std::map<std::string, std::string> documents = {
        {"comment8M", HugeComment(8)},
        {"comment16M", HugeComment(16)},
        {"attribute8M", HugeAttribute(8)},
        {"namespaces40k", ManyDeclarations(40000, 0)},
        {"namespaces40k_headers100k", ManyDeclarations(40000, 100000)},
    };
    return documents;
}

// One request read by the server's request handlers up to its body; false
// when the parse failed before it.
bool ParseRequest(const std::string& text) {
    std::map<std::string, std::string> versionUris;
    Quillet::Ref<RequestContextImpl> context = CreateRequestContext();
    bool security = false;
    bool bodySeen = false;
    bool reachedBody = false;
    std::string bodyNamespace;
    const Version* version = nullptr;
    Quillet::Ref<ManagedMethod> method;
    bool plainForm = false;
    Quillet::Ref<MoRef> target;
    std::vector<Quillet::Ref<Any>> arguments;
    Soap::Parse::ServerGuidDefaults guids;
    Soap::Parse::RequestSlots slots{
        &versionUris, context.GetPtr(), &security, &bodySeen, &bodyNamespace,
        [&] {
            reachedBody = true;
            return false;
        },
        &version, &method, &plainForm, &target, &arguments, &guids};
    Soap::Parse::RequestContextHandler root(std::move(slots));
    Soap::Parse::SaxParser parser(static_cast<int32_t>(kChunkSize), kMaxDepth,
                                  kMaxElements);
    parser.PushRootHandler(&root);
    std::string error;
    size_t offset = 0;
    while (offset < text.size()) {
        const size_t n = std::min(kChunkSize, text.size() - offset);
        char* buffer = parser.GetBuffer();
        std::copy(text.data() + offset, text.data() + offset + n, buffer);
        offset += n;
        if (!parser.Parse(static_cast<int32_t>(n), false, error)) return reachedBody;
    }
    parser.Parse(0, true, error);
    return reachedBody;
}

void SoapRequest(benchmark::State& state, const std::string* text) {
    for (auto _ : state) {
        if (!ParseRequest(*text)) {
            state.SkipWithError("the request handlers did not reach the body");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

void BareExpat(benchmark::State& state, const std::string* text) {
    for (auto _ : state) {
        if (!QelBench::ParseWithBareExpat(*text, kChunkSize)) {
            state.SkipWithError("expat failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const XML_Expat_Version expat = XML_ExpatVersionInfo();
    std::printf("expat %d.%d.%d\n", expat.major, expat.minor, expat.micro);
    for (const auto& [name, text] : Documents()) {
        std::printf("%s: %zu bytes\n", name.c_str(), text.size());
        benchmark::RegisterBenchmark(("SoapRequest/" + name).c_str(), &SoapRequest, &text)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BareExpat/" + name).c_str(), &BareExpat, &text)
            ->Unit(benchmark::kMillisecond);
    }
    QelBench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& entry : Documents()) {
        const std::string& name = entry.first;
        if (const double ratio =
                reporter.Ratio("SoapRequest/" + name, "BareExpat/" + name);
            ratio > 0) {
            std::printf("%s: request handlers / bare expat: %.2fx (target: at most 3x)\n",
                        name.c_str(), ratio);
        }
    }
    benchmark::Shutdown();
    return 0;
}
