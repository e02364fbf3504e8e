// Request, response and fault bodies as written for the test module's Folder
// methods.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostik/soap/SoapBinding.h"
#include "ostik/soap/test/SoapTestModule.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace {

using namespace Ostik;
using namespace SoapTest;
using Quillet::Ref;

const ManagedMethod* Method(const char* name) {
    const ManagedMethod* method = FolderMethod(name);
    EXPECT_NE(method, nullptr) << name;
    return method;
}

Ref<MoRef> Target() { return MoRef::Create(FolderType(), "folder-1"); }

Ref<Item> MakeItem(const std::string& key) {
    Ref<Item> item(new Item());
    item->key = key;
    item->value = 4;
    item->newer = "n";
    return item;
}

struct Body {
    Ref<Soap::SoapBinding> binding;
    std::string text;
    Quillet::StackStringWriter writer{text};
    explicit Body(const Version* version, const std::string& guid = "")
        : binding(new Soap::SoapBinding(version, nullptr, "", guid)) {}
};

TEST(SoapBindingWriteTest, RequestCarriesTargetThenArgumentsInOrder) {
    Body body(Version2());
    std::vector<Ref<Any>> arguments = {Ref<Any>(MakeItem("a & b").GetPtr()),
                                       new Array<std::string>({"x", "y"}), nullptr, nullptr};
    body.binding->SerializeRequest(Method("update"), Target().GetPtr(), arguments, false,
                                   &body.writer);
    EXPECT_EQ(body.text,
              "<Update xmlns=\"urn:soaptest\">"
              "<_this type=\"Folder\">folder-1</_this>"
              "<item><key>a &amp; b</key><value>4</value><newer>n</newer></item>"
              "<names>x</names><names>y</names>"
              "</Update>");
}

TEST(SoapBindingWriteTest, RequestRefusals) {
    // A method that the version does not define is refused before anything is written.
    Body v1(Version1());
    try {
        v1.binding->SerializeRequest(Method("refresh"), Target().GetPtr(), {}, false,
                                     &v1.writer);
        FAIL();
    } catch (const Fault::InvalidRequest::Exception& e) {
        EXPECT_EQ(e.GetFault()->msg, "Method \"refresh\" is not defined in version \"" +
                                         Version1()->GetName() + "\".");
    }
    EXPECT_EQ(v1.text, "");
    // Arguments that do not match the parameters.
    Body v2(Version2());
    EXPECT_THROW(v2.binding->SerializeRequest(Method("update"), Target().GetPtr(), {}, false,
                                              &v2.writer),
                 Fault::InvalidRequest::Exception);
    EXPECT_EQ(v2.text, "");
}

TEST(SoapBindingWriteTest, ElementNamesOfTaskMethodsAndFetches) {
    const ManagedMethod* create = Method("create");
    EXPECT_EQ(Soap::SoapBinding::RequestElementName(create, false), "Create");
    EXPECT_EQ(Soap::SoapBinding::RequestElementName(create, true), "Create_Task");
    EXPECT_EQ(Soap::SoapBinding::ResponseElementName(create, true), "CreateResponse");
    EXPECT_EQ(Soap::SoapBinding::ResponseElementName(create, false), "Create_TaskResponse");
    EXPECT_EQ(Soap::SoapBinding::RequestElementName(FolderNameGetter(), false), "Fetch");
    EXPECT_EQ(Soap::SoapBinding::ResponseElementName(FolderNameGetter(), true),
              "FetchResponse");

    Body fetch(Version2());
    fetch.binding->SerializeRequest(FolderNameGetter(), Target().GetPtr(), {}, false,
                                    &fetch.writer);
    EXPECT_EQ(fetch.text,
              "<Fetch xmlns=\"urn:soaptest\"><_this type=\"Folder\">folder-1</_this>"
              "<prop>name</prop></Fetch>");
}

TEST(SoapBindingWriteTest, Responses) {
    // Called as "Create": the declared result; as "Create_Task": the task reference.
    Body plain(Version2());
    plain.binding->SerializeResponse(&plain.writer, Method("create"),
                                     MakeItem("k").GetPtr(), true);
    EXPECT_EQ(plain.text,
              "<CreateResponse xmlns=\"urn:soaptest\"><returnval><key>k</key>"
              "<value>4</value><newer>n</newer></returnval></CreateResponse>");
    Body task(Version2());
    task.binding->SerializeResponse(&task.writer, Method("create"),
                                    MoRef::Create(TaskType(), "task-9").GetPtr(), false);
    EXPECT_EQ(task.text,
              "<Create_TaskResponse xmlns=\"urn:soaptest\"><returnval type=\"Task\">task-9"
              "</returnval></Create_TaskResponse>");
    // A fetch's value carries its type.
    Body fetch(Version2());
    fetch.binding->SerializeResponse(&fetch.writer, FolderNameGetter(),
                                     Box(std::string("n<1>")), true);
    EXPECT_EQ(fetch.text,
              "<FetchResponse xmlns=\"urn:soaptest\"><returnval xsi:type=\"xsd:string\">"
              "n&lt;1&gt;</returnval></FetchResponse>");
    Body none(Version2());
    none.binding->SerializeResponse(&none.writer, Method("noop"), nullptr, true);
    EXPECT_EQ(none.text, "<NoopResponse xmlns=\"urn:soaptest\"></NoopResponse>");
    Body optional(Version2());
    optional.binding->SerializeResponse(&optional.writer, Method("findItem"), nullptr, true);
    EXPECT_EQ(optional.text, "<FindItemResponse xmlns=\"urn:soaptest\"></FindItemResponse>");
    // A required result that is missing.
    for (const char* name : {"getItem", "create"}) {
        Body missing(Version2());
        try {
            missing.binding->SerializeResponse(&missing.writer, Method(name), nullptr,
                                               std::string(name) != "create");
            FAIL() << name;
        } catch (const Fault::SystemError::Exception& e) {
            EXPECT_EQ(e.GetFault()->reason, "Missing non-optional field") << name;
        }
        EXPECT_EQ(missing.text, "") << name;
    }
}

TEST(SoapBindingWriteTest, FaultBodies) {
    Ref<Broken> broken(new Broken());
    broken->msg = "a < b & c";
    broken->detailText = "d";
    Body declared(Version2());
    declared.binding->SerializeFault(&declared.writer, Method("update"), broken.GetPtr());
    EXPECT_EQ(declared.text,
              "<soapenv:Fault><faultcode>ServerFaultCode</faultcode>"
              "<faultstring>a &lt; b &amp; c</faultstring><detail>"
              "<BrokenFault xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xmlns=\"urn:soaptest\" xsi:type=\"Broken\"><detailText>d</detailText>"
              "</BrokenFault></detail></soapenv:Fault>");

    // A fault that is neither declared nor a runtime fault becomes a system fault
    // that keeps the thrown fault's element name.
    Ref<MethodFault> undeclared(new MethodFault());
    undeclared->msg = "secret detail";
    Ref<Quillet::StringWriter> log;
    Quillet::CreateStringWriter(log);
    Ref<Quillet::Service::Logger> logger;
    Quillet::Service::CreateRootLoggerWithWriter(logger, log.GetPtr(), "capture", "test");
    Body replaced(Version2());
    replaced.binding = new Soap::SoapBinding(Version2(), logger.GetPtr(), "", "");
    replaced.binding->SerializeFault(&replaced.writer, Method("noop"), undeclared.GetPtr());
    EXPECT_NE(replaced.text.find("<faultstring>pravl.MethodFault</faultstring>"),
              std::string::npos)
        << replaced.text;
    EXPECT_NE(replaced.text.find("<MethodFaultFault "), std::string::npos) << replaced.text;
    EXPECT_NE(replaced.text.find("reason>Invalid fault</"), std::string::npos)
        << replaced.text;
    EXPECT_EQ(replaced.text.find("secret detail"), std::string::npos);
    const std::string logged = log->GetString();
    EXPECT_NE(logged.find("Method noop threw undeclared fault of type pravl.MethodFault"),
              std::string::npos)
        << logged;
}

}  // namespace
