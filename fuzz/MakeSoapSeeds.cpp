// Writes the seed corpora of the SOAP and object-text targets with the
// project's own writers:
//     fuzz_make_soap_seeds <fuzz/corpus>
// Requests and responses of the brix module's methods are the SOAP binding's
// request, response and fault elements (sample arguments and results of every
// parameter type) inside the envelope the server writes; object texts are
// sample data objects in the SOAP text form and in the configuration text
// form under "val". Regression inputs are kept.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/FuzzBrix.h"
#include "kvx/common/KvxObjectText.h"
#include "ostik/soap/ConfigText.h"
#include "ostik/soap/SoapBinding.h"
#include "ostik/soap/test/SampleBuilder.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "quillet/main/config/XmlConfig.h"
#include "quillet/system/Writer.h"

using namespace Ostik;
using Quillet::Ref;

namespace {

std::string gRoot;

void Put(const std::string& corpus, const std::string& name, const std::string& content) {
    const std::string dir = gRoot + "/" + corpus;
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
}

// The server's envelope around a body, with a header when one is given.
std::string Envelope(const std::string& body, const std::string& header = std::string()) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
           " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n" +
           (header.empty() ? std::string() : "<soapenv:Header>\n" + header + "\n</soapenv:Header>\n") +
           "<soapenv:Body>\n" + body + "\n</soapenv:Body>\n</soapenv:Envelope>";
}

// The first byte of a response names its method among the target's list.
std::string MethodByte(size_t index) { return std::string(1, static_cast<char>(index)); }

void SoapSeeds() {
    const Version* version = FuzzBrix::Version();
    const auto& methods = FuzzBrix::Methods();
    Ref<Soap::SoapBinding> binding =
        Quillet::MakeRef<Soap::SoapBinding>(version, nullptr, "fuzz", "guid-1");
    SoapTest::SampleBuilder samples(version);
    for (size_t i = 0; i < methods.size(); ++i) {
        const ManagedMethod* method = methods[i];
        const std::string name = method->GetOwnerType()->GetName() + "." + method->GetName();
        std::vector<Ref<Any>> arguments;
        for (const DataField* parameter : method->GetParameters())
            arguments.push_back(samples.MakeFieldValue(parameter));
        Ref<MoRef> target = MoRef::Create(method->GetOwnerType(), "ha-" + method->GetName());
        Ref<Quillet::StringWriter> request;
        Quillet::CreateStringWriter(request);
        binding->SerializeRequest(method, target.GetPtr(), arguments, false, request.GetPtr());
        // The first byte sizes the pieces the request arrives in.
        Put("soap_request", name, std::string(1, static_cast<char>(i * 7)) +
                                      Envelope(request->GetString()));
        // The header a client sends: its version URI, a plain context value
        // and a security token, which makes the server keep the request text.
        if (i == 0) {
            Put("soap_request", "header-" + name,
                std::string(1, '\x05') +
                    Envelope(request->GetString(),
                             "<versionURI xmlns=\"urn:\">urn:/1.0</versionURI>"
                             "<operationID>op-1</operationID>"
                             "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
                             "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><wsse:Token a=\"1\">t"
                             "</wsse:Token></wsse:Security>"));
        }

        Ref<Any> result;
        if (const DataField* field = method->GetResult()) result = samples.MakeFieldValue(field);
        Ref<Quillet::StringWriter> response;
        Quillet::CreateStringWriter(response);
        try {
            binding->SerializeResponse(response.GetPtr(), method, result.GetPtr(), true);
            Put("soap_response", name, MethodByte(i) + Envelope(response->GetString()));
        } catch (const Quillet::Exception&) {
            // A result the sample builder cannot make.
        }
    }
    // A property read of the service's "about".
    Put("soap_request", "fetch",
        std::string(1, '\x11') +
            Envelope("<Fetch xmlns=\"urn:\"><_this type=\"BrixQelService\">ha-qelsvc</_this>"
                     "<prop>about</prop></Fetch>"));
    // Faults: a runtime fault, and a declared fault with its sample detail.
    const ManagedMethod* first = methods.front();
    Ref<Fault::SystemError> systemError = Quillet::MakeRef<Fault::SystemError>("Internal error");
    systemError->msg = "m <&>";
    Ref<Quillet::StringWriter> fault;
    Quillet::CreateStringWriter(fault);
    binding->SerializeFault(fault.GetPtr(), first, systemError.GetPtr());
    Put("soap_response", "fault-system", MethodByte(0) + Envelope(fault->GetString()));
    for (size_t i = 0; i < methods.size(); ++i) {
        std::vector<const DataObjectType*> declared;
        methods[i]->GetFaults(declared);
        for (const DataObjectType* type : declared) {
            Ref<Any> sample = samples.MakeObject(type);
            auto* methodFault = dynamic_cast<MethodFault*>(sample.GetPtr());
            if (!methodFault) continue;
            Ref<Quillet::StringWriter> text;
            Quillet::CreateStringWriter(text);
            binding->SerializeFault(text.GetPtr(), methods[i], methodFault);
            Put("soap_response", "fault-" + type->GetName(),
                MethodByte(i) + Envelope(text->GetString()));
        }
    }
}

void ObjectTextSeeds() {
    const Version* version = FuzzBrix::Version();
    SoapTest::SampleBuilder samples(version);
    int made = 0;
    for (const DataObjectType* type : SoapTest::AllDataTypes()) {
        if (type->GetVersion()->GetNamespaceIndex() != version->GetNamespaceIndex()) continue;
        Ref<Any> sample = samples.MakeObject(type);
        auto* object = dynamic_cast<DataObject*>(sample.GetPtr());
        if (!object) continue;
        std::string soap;
        SerializeToString(soap, object, version);
        Put("object_text", "soap-" + type->GetName(), soap);

        std::string text = "<ConfigRoot/>";
        Ref<Quillet::Service::Config> config;
        Quillet::Service::CreateXmlConfigFromString(text, config, false);
        config->Load();
        Ref<Quillet::Service::Config::View> view;
        config->GetView("val", view);
        SerializeToConfig(sample.GetPtr(), view.GetPtr(), "", 0, version);
        config->Save();
        Put("object_text", "config-" + type->GetName(), text);
        if (++made == 12) break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    gRoot = argv[1];
    SoapSeeds();
    ObjectTextSeeds();
    return 0;
}
