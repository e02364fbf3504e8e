// SOAP responses to the agent's outgoing calls of the brix module: the
// client's response parser reads the result of a method (the first byte
// names it among the module's methods), and the same text as the body of a
// status-500 answer is read for its fault, as the client does.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzBrix.h"
#include "ostik/soap/Deserializer.h"
#include "ostik/soap/SoapClient.h"
#include "ostik/soap/parse/ObjectParser.h"
#include "ostik/typeSystem/Fault.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Writer.h"

using namespace Ostik;
using Quillet::Ref;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Version* version = FuzzBrix::Version();
    const auto& methods = FuzzBrix::Methods();
    if (size < 1) return 0;
    const ManagedMethod* method = methods[data[0] % methods.size()];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    Ref<Quillet::StringReader> reader;
    Quillet::CreateStringReader(text, reader);
    Soap::Parse::ResponseParser parser;
    Ref<Any> result;
    std::string error;
    if (!parser.ParseResponse(reader.GetPtr(), method, version, result, error,
                              &GetServerGuidDefaults())) {
        // QEL_FUZZ_SHOW=1 prints the reason while an input is replayed.
        if (std::getenv("QEL_FUZZ_SHOW")) std::fprintf(stderr, "refused:%s\n", error.c_str());
        if (error.empty()) {
            std::fprintf(stderr, "a refused response has no reason\n");
            std::abort();
        }
    }

    Ref<Quillet::StringReader> body;
    Quillet::CreateStringReader(text, body);
    Ref<MethodFault> fault;
    try {
        Soap::ParseFaultResponse(body.GetPtr(), version, fault, "fuzz", method->GetName());
        if (!fault) {
            std::fprintf(stderr, "a fault response gave no fault\n");
            std::abort();
        }
    } catch (const MethodFault::Exception&) {
    } catch (const Quillet::Exception&) {
    }
    return 0;
}
