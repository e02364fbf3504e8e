// Fault bodies as the server writes them, read back by the client's fault
// parsing; malformed answers get clear errors.

#include <gtest/gtest.h>

#include <string>

#include "ostik/soap/SoapBinding.h"
#include "ostik/soap/SoapClient.h"
#include "ostik/soap/test/SoapTestModule.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/system/Exception.h"
#include "quillet/system/Writer.h"

namespace {

using namespace Ostik;
using namespace SoapTest;
using Quillet::Ref;

// Wraps body in a complete SOAP envelope. The body goes in as it stands, without escaping, so
// callers pass finished markup; the soapenv, soapenc, xsd and xsi prefixes it may use are bound by
// the declarations here.
std::string Envelope(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<soapenv:Envelope"
           " xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
           " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
           "<soapenv:Body>\n" +
           body + "\n</soapenv:Body>\n</soapenv:Envelope>";
}

// Lets the binding write the fault as the answer to method. The method matters: its declared
// faults decide whether the fault goes out as itself or is replaced by a system fault.
std::string FaultBody(const ManagedMethod* method, MethodFault* fault) {
    std::string text;
    {
        // The inner scope destroys the writer before text is read, so no output can still be
        // pending in it.
        Quillet::StackStringWriter writer(text);
        Ref<Soap::SoapBinding> binding(
            new Soap::SoapBinding(Version2(), nullptr, "", ""));
        binding->SerializeFault(&writer, method, fault);
    }
    return Envelope(text);
}

// Host and method name are fixed, so the messages expected below name host-1:443 and update even
// for a fault written for noop. Exceptions from the parser pass through to the caller.
Ref<MethodFault> Parse(const std::string& text) {
    Ref<Quillet::StringReader> reader;
    Quillet::CreateStringReader(text, reader);
    Ref<MethodFault> fault;
    Soap::ParseFaultResponse(reader.GetPtr(), Version2(), fault, "host-1:443", "update");
    return fault;
}

TEST(SoapFaultTest, TypedFaultsReadBack) {
    Ref<Broken> broken(new Broken());
    // The markup characters here and in detailText must survive escaping on the way out and
    // unescaping on the way in.
    broken->msg = "a < b & c";
    broken->detailText = "detail <x>";
    Ref<MethodFault> read = Parse(FaultBody(FolderMethod("update"), broken.GetPtr()));
    auto* typed = dynamic_cast<Broken*>(read.GetPtr());
    ASSERT_NE(typed, nullptr) << read->GetType()->GetName();
    EXPECT_EQ(typed->detailText, "detail <x>");
    EXPECT_EQ(typed->msg,
              "Received SOAP response fault from [host-1:443]: update\na < b & c");
    // Thrown through its own exception class, caught as its base.
    try {
        read->Raise();
    } catch (const RuntimeFault::Exception& e) {
        // Compares pointers: the exception carries the very object that was parsed, not a copy.
        EXPECT_EQ(e.GetFault(), read.GetPtr());
    }

    // An undeclared fault arrives as the system fault that replaced it.
    Ref<MethodFault> undeclared(new MethodFault());
    // noop has no fault list, so a plain MethodFault counts as undeclared; its type name survives
    // in the message of the SystemError.
    Ref<MethodFault> system = Parse(FaultBody(FolderMethod("noop"), undeclared.GetPtr()));
    auto* error = dynamic_cast<Fault::SystemError*>(system.GetPtr());
    ASSERT_NE(error, nullptr) << system->GetType()->GetName();
    EXPECT_EQ(error->reason, "Invalid fault");
    EXPECT_EQ(error->msg,
              "Received SOAP response fault from [host-1:443]: update\n"
              "pravl.MethodFault");
}

TEST(SoapFaultTest, MalformedAnswers) {
    // The Fault element stays open here; a case adds its own detail, or none, and the closing tag.
    const std::string fault =
        "<soapenv:Fault><faultcode>ServerFaultCode</faultcode>"
        "<faultstring>s</faultstring>";
    // Each case fills just one of the two expectations; the empty one marks the exception that
    // must not come.
    struct Case {
        const char* name;
        std::string text;
        std::string invalidResponse;  // the text of an InvalidResponseException
        std::string systemReason;     // or the reason of a SystemError
    } cases[] = {
        {"not xml", "<soapenv:Envelope>", "at line number 1, ", ""},
        {"empty", "", "at line number 1, ", ""},
        {"no body",
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<soapenv:Header/></soapenv:Envelope>",
         "Missing Body", ""},
        {"no fault", Envelope("<other/>"), "Missing Fault", ""},
        {"no detail", Envelope(fault + "</soapenv:Fault>"), "", "invalid response"},
        {"empty detail", Envelope(fault + "<detail/></soapenv:Fault>"), "",
         "invalid response"},
        {"detail named Fault",
         Envelope(fault +
                  "<detail><Fault xmlns=\"urn:soaptest\"/></detail></soapenv:Fault>"),
         "", "invalid response"},
    };
    for (const Case& c : cases) {
        try {
            Parse(c.text);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const Soap::InvalidResponseException& e) {
            // An empty prefix matches every text, so without this check a case that expects a
            // SystemError would also pass on an InvalidResponseException.
            EXPECT_NE(c.invalidResponse, "") << c.name << ": " << e.what();
            // A search from position 0 backwards can match only at the start, so this pins the
            // beginning of the message and leaves the rest free.
            EXPECT_EQ(std::string(e.what()).rfind(c.invalidResponse, 0), 0u)
                << c.name << ": " << e.what();
        } catch (const Fault::SystemError::Exception& e) {
            EXPECT_EQ(e.GetFault()->reason, c.systemReason) << c.name;
        }
    }
    // A version mismatch is no fault of the call.
    try {
        // Like the "no detail" case this Fault has no detail, yet its fault code leads to a
        // different exception, with the fault string as its text.
        Parse(
            Envelope("<soapenv:Fault><faultcode>VersionMismatchFaultCode</faultcode>"
                     "<faultstring>unknown version</faultstring></soapenv:Fault>"));
        ADD_FAILURE() << "version mismatch accepted";
    } catch (const Quillet::NotSupportedVersionException& e) {
        EXPECT_EQ(std::string(e.what()), "unknown version");
    }
}

}  // namespace
