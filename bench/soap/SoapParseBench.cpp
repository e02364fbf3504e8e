// A large generated document (a holder of thousands of entries with leaf
// values of every kind, the shape of a cluster configuration with its VM
// entries) parsed into objects by the streaming parser, and the same bytes
// parsed by bare expat with empty handlers. After the runs the parse time is
// printed as a multiple of expat's. The serializer's output rate is reported
// as bytes per second.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/soap/BenchSupport.h"
#include "ostik/soap/SoapSerializer.h"
#include "ostik/soap/parse/ObjectParser.h"
#include "ostik/soap/test/SoapTestModule.h"
#include "ostik/typeSystem/CoreTypes.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/DateTime.h"
#include "quillet/system/Writer.h"

namespace {

using namespace Ostik;
using namespace SoapTest;

// Times three jobs over one generated object tree: parsing its text into objects, running expat
// over the same text, and writing the tree back to text. The runs share a single fixture, so both
// parsers see identical bytes and their times can be divided. main asks for the fixture before it
// starts the runs, which keeps building the document out of the measured loops. The ratio printed
// at the end comes from the reporter that was handed to the runner.
constexpr int kEntries = 5000;

// Every value follows from the loop index alone, so each start of the program yields the same
// document. The entries, names and references grow together, one element of each per pass.
Quillet::Ref<Holder> MakeDocument() {
    Quillet::Ref<Holder> holder(new Holder());
    holder->anything = Box(std::string("cluster-config"));
    holder->entries = new DataArray<Leafs>(LeafsType());
    holder->names = new Array<std::string>();
    holder->refs = new DataArray<MoRef>(GetType<MoRef>());
    for (int i = 0; i < kEntries; ++i) {
        Quillet::Ref<Leafs> vm(new Leafs());
        const std::string id = std::to_string(i);
        vm->flag = i % 2 == 0;
        vm->optFlag = 1;
        // The remainder keeps the value inside int8_t: entry 250 stores 50.
        vm->small = static_cast<int8_t>(i % 100);
        vm->shortNum = static_cast<int16_t>(i % 30000);
        vm->count = i * 7;
        vm->optCount = i;
        vm->big = 1000000000000LL + i;
        vm->ratio = 0.25f * static_cast<float>(i);
        // The added one avoids a division by zero at the first entry, which stores 1.0.
        vm->precise = 1.0 / (i + 1);
        // The angle brackets cannot stand as they are in XML text, so each name makes the writer
        // escape and the parser decode.
        vm->name = "vm-" + id + " on datastore <ds1>";
        vm->secret = "secret-" + id;
        vm->adminPassword = "pw";
        vm->uri = "/tarvo/volumes/ds1/vm-" + id + "/vm-" + id + ".tqx";
        // The cast keeps the low eight bits, so entry 300 ends in byte 44.
        vm->bin = {1, 2, 3, static_cast<unsigned char>(i)};
        vm->tname = "soaptest.Item";
        vm->mname = "soaptest.Folder.getItem";
        vm->path = "config.hardware.device";
        vm->when = Quillet::System::DateTime(1715000000000000LL + i * 1000LL, false);
        vm->color = i % 3;
        vm->link = "item-" + id;
        holder->entries->Append(vm.GetPtr());
        holder->names->elements.push_back("vm-" + id);
        holder->refs->Append(MoRef::Create(FolderType(), "vm-" + id).GetPtr());
    }
    return holder;
}

struct Fixture {
    Fixture() {
        // Registration has to come first, because MakeDocument asks for the types of the test
        // module and the serializer then walks objects of those types.
        RegisterModules(&RegisterFrameworkModules);
        document = MakeDocument();
        text = Soap::SerializeToXmlString(document.GetPtr(), 8 << 20, Version1());
    }
    Quillet::Ref<Holder> document;
    std::string text;
};

// The local static is built on the first call and once only; later calls return the same fixture.
Fixture& Get() {
    static Fixture fixture;
    return fixture;
}

// Reader and parser are made anew in each pass, so their setup and the release of the parsed
// objects count towards the time. A failed parse ends the run with the parser's message.
void ParseObjects(benchmark::State& state) {
    const std::string& text = Get().text;
    for (auto _ : state) {
        Quillet::Ref<Quillet::StringReader> reader;
        Quillet::CreateStringReader(text, reader);
        Soap::Parse::ObjectParser parser;
        Quillet::Ref<Any> result;
        std::string error;
        if (!parser.ParseObject(reader.GetPtr(), nullptr, nullptr, result, error,
                                nullptr)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(result.GetPtr());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseObjects)->Unit(benchmark::kMillisecond);

// The same chunking through expat's own buffer as the streaming parser.
void BareExpat(benchmark::State& state) {
    const std::string& text = Get().text;
    for (auto _ : state) {
        if (!QelBench::ParseWithBareExpat(text, Soap::Parse::kParseBufferSize)) {
            state.SkipWithError("expat failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BareExpat)->Unit(benchmark::kMillisecond);

void Serialize(benchmark::State& state) {
    const Fixture& fixture = Get();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text =
            Soap::SerializeToXmlString(fixture.document.GetPtr(), 8 << 20, Version1());
        // The size of each output is added up, and the sum over all passes becomes the byte rate.
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(Serialize)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("document: %d entries, %zu bytes\n", kEntries, Get().text.size());
    QelBench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The line is printed only for a positive ratio; 30 ms against 12 ms would show as 2.50x.
    if (const double ratio = reporter.Ratio("ParseObjects", "BareExpat"); ratio > 0) {
        std::printf("parse into objects / bare expat: %.2fx (target: within 3x)\n", ratio);
    }
    benchmark::Shutdown();
    return 0;
}
