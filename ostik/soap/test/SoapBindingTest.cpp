// Request, response and fault bodies as written for the test module's Folder
// methods.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostik/soap/SoapBinding.h"
#include "ostik/soap/TextDump.h"
#include "ostik/soap/test/SoapTestModule.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/ValueHelpers.h"
#include "ostik/typeSystem/versions/Version.h"
#include "quillet/main/xml/XMLParser.h"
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

Ref<MoRef> Target() {
    return MoRef::Create(FolderType(), "folder-1");
}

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
                                       new Array<std::string>({"x", "y"}), nullptr,
                                       nullptr};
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
    EXPECT_THROW(v2.binding->SerializeRequest(Method("update"), Target().GetPtr(), {},
                                              false, &v2.writer),
                 Fault::InvalidRequest::Exception);
    EXPECT_EQ(v2.text, "");
}

TEST(SoapBindingWriteTest, ElementNamesOfTaskMethodsAndFetches) {
    const ManagedMethod* create = Method("create");
    EXPECT_EQ(Soap::SoapBinding::RequestElementName(create, false), "Create");
    EXPECT_EQ(Soap::SoapBinding::RequestElementName(create, true), "Create_Task");
    EXPECT_EQ(Soap::SoapBinding::ResponseElementName(create, true), "CreateResponse");
    EXPECT_EQ(Soap::SoapBinding::ResponseElementName(create, false),
              "Create_TaskResponse");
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
    EXPECT_EQ(
        task.text,
        "<Create_TaskResponse xmlns=\"urn:soaptest\"><returnval type=\"Task\">task-9"
        "</returnval></Create_TaskResponse>");
    // A fetch's value carries its type.
    Body fetch(Version2());
    fetch.binding->SerializeResponse(&fetch.writer, FolderNameGetter(),
                                     Ref<Any>(Box(std::string("n<1>"))).GetPtr(), true);
    EXPECT_EQ(fetch.text,
              "<FetchResponse xmlns=\"urn:soaptest\"><returnval xsi:type=\"xsd:string\">"
              "n&lt;1&gt;</returnval></FetchResponse>");
    Body none(Version2());
    none.binding->SerializeResponse(&none.writer, Method("noop"), nullptr, true);
    EXPECT_EQ(none.text, "<NoopResponse xmlns=\"urn:soaptest\"></NoopResponse>");
    Body optional(Version2());
    optional.binding->SerializeResponse(&optional.writer, Method("findItem"), nullptr,
                                        true);
    EXPECT_EQ(optional.text,
              "<FindItemResponse xmlns=\"urn:soaptest\"></FindItemResponse>");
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
    replaced.binding->SerializeFault(&replaced.writer, Method("noop"),
                                     undeclared.GetPtr());
    EXPECT_NE(replaced.text.find("<faultstring>pravl.MethodFault</faultstring>"),
              std::string::npos)
        << replaced.text;
    EXPECT_NE(replaced.text.find("<MethodFaultFault "), std::string::npos)
        << replaced.text;
    EXPECT_NE(replaced.text.find("reason>Invalid fault</"), std::string::npos)
        << replaced.text;
    EXPECT_EQ(replaced.text.find("secret detail"), std::string::npos);
    const std::string logged = log->GetString();
    EXPECT_NE(logged.find("Method noop threw undeclared fault of type pravl.MethodFault"),
              std::string::npos)
        << logged;
}

// Text that is not UTF-8 anywhere in a response or fault goes out replaced,
// with one warning per message that names neither the text nor its place.
TEST(SoapBindingWriteTest, TextThatIsNotUtf8IsReplacedAndLoggedOncePerMessage) {
    Ref<Quillet::StringWriter> log;
    Quillet::CreateStringWriter(log);
    Ref<Quillet::Service::Logger> logger;
    Quillet::Service::CreateRootLoggerWithWriter(logger, log.GetPtr(), "capture", "test");
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = log->GetString().find(text); at != std::string::npos;
             at = log->GetString().find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    const std::string r = "\xEF\xBF\xBD";

    std::string response;
    {
        Quillet::StackStringWriter writer(response);
        Ref<Soap::SoapBinding> binding(
            new Soap::SoapBinding(Version2(), logger.GetPtr(), "", ""));
        Ref<Item> item = MakeItem("k\xFF");
        item->newer = "\xC3(\xE2\x82";
        binding->SerializeResponse(&writer, Method("getItem"), item.GetPtr(), true);
    }
    EXPECT_NE(response.find("<key>k" + r + "</key>"), std::string::npos) << response;
    EXPECT_NE(response.find("<newer>" + r + "(" + r + "</newer>"), std::string::npos)
        << response;
    EXPECT_EQ(count("Text of the response of method getItem was not UTF-8: 3 byte "
                    "sequences were sent as U+FFFD"),
              1u)
        << log->GetString();

    std::string fault;
    {
        Quillet::StackStringWriter writer(fault);
        Ref<Soap::SoapBinding> binding(
            new Soap::SoapBinding(Version2(), logger.GetPtr(), "", ""));
        Ref<Broken> broken(new Broken());
        broken->msg = "bad \xFF";
        broken->detailText = "\xFE";
        binding->SerializeFault(&writer, Method("update"), broken.GetPtr());
    }
    EXPECT_NE(fault.find("<faultstring>bad " + r + "</faultstring>"), std::string::npos)
        << fault;
    EXPECT_NE(fault.find("<detailText>" + r + "</detailText>"), std::string::npos)
        << fault;
    EXPECT_EQ(count("Text of the fault of method update was not UTF-8"), 1u)
        << log->GetString();
    EXPECT_EQ(log->GetString().find("\xFF"), std::string::npos);
}

// The body's element, parsed with the schema prefixes that the envelope declares.
struct Element {
    Ref<Quillet::Xml::Document> document;
    Quillet::Xml::ElementNode* element = nullptr;
    explicit Element(const std::string& body) {
        Ref<Quillet::Xml::XMLHandler> handler;
        Quillet::Xml::CreateDocHandler(handler);
        Ref<Quillet::Xml::XMLParser> parser;
        Quillet::Xml::CreateXMLParser(handler.GetPtr(), parser);
        parser->Parse(
            "<Body xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" +
                body + "</Body>",
            document);
        element = Quillet::Xml::GetFirstChildElement(document->GetRootElement());
    }
};

std::string Dump(const Any* value) {
    std::string out;
    PrintToString(out, value, kPrintSingleLine);
    return out;
}

const std::string kThis = "<_this type=\"Folder\">folder-1</_this>";
const std::string kItem = "<item><key>k</key><value>4</value><newer>n</newer></item>";

TEST(SoapBindingReadTest, RequestsReadBack) {
    Body body(Version2());
    std::vector<Ref<Any>> arguments = {Ref<Any>(MakeItem("k").GetPtr()),
                                       new Array<std::string>({"x", "y"}), Box(3),
                                       nullptr};
    body.binding->SerializeRequest(Method("update"), Target().GetPtr(), arguments, false,
                                   &body.writer);
    Element request(body.text);
    Ref<ManagedMethod> method;
    Ref<MoRef> target;
    std::vector<Ref<Any>> read;
    bool plain = false;
    body.binding->DeserializeRequest(request.element, method, target, read, plain);
    EXPECT_EQ(method.GetPtr(), Method("update"));
    EXPECT_TRUE(MoRef::IsSameObject(target.GetPtr(), Target().GetPtr()));
    EXPECT_EQ(target->GetManagedType(), FolderType());
    EXPECT_TRUE(plain);
    ASSERT_EQ(read.size(), 4u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(AreEqualStrict(arguments[i].GetPtr(), read[i].GetPtr())) << i;
    EXPECT_EQ(read[3], nullptr);

    // Optional parameters without elements: null, and an empty array for an array.
    Element minimal("<Update xmlns=\"urn:soaptest\">" + kThis + kItem + "</Update>");
    body.binding->DeserializeRequest(minimal.element, method, target, read, plain);
    ASSERT_EQ(read.size(), 4u);
    ASSERT_NE(CheckedCast<Array<std::string>>(read[1].GetPtr()), nullptr);
    EXPECT_EQ(CheckedCast<Array<std::string>>(read[1].GetPtr())->elements.size(), 0u);
    EXPECT_EQ(read[2], nullptr);

    // A property fetch, and a task method called by its full wire name.
    Element fetch("<Fetch xmlns=\"urn:soaptest\">" + kThis + "<prop>name</prop></Fetch>");
    body.binding->DeserializeRequest(fetch.element, method, target, read, plain);
    EXPECT_EQ(method.GetPtr(), FolderNameGetter());
    EXPECT_TRUE(plain);
    EXPECT_TRUE(read.empty());
    Element task("<Create_Task xmlns=\"urn:soaptest\">" + kThis + "</Create_Task>");
    body.binding->DeserializeRequest(task.element, method, target, read, plain);
    EXPECT_EQ(method.GetPtr(), Method("create"));
    EXPECT_FALSE(plain);
}

TEST(SoapBindingReadTest, BadRequests) {
    struct Case {
        const char* name;
        const Version* version;
        std::string body;
        bool methodNotFound;
        std::string message;  // of an InvalidRequest
    } cases[] = {
        {"missing _this", Version2(), "<Update>" + kItem + "</Update>", false, ""},
        {"_this not first", Version2(), "<Update>" + kItem + kThis + "</Update>", false,
         ""},
        {"reference without type", Version2(),
         "<Update><_this>f</_this>" + kItem + "</Update>", false, "type"},
        {"missing required parameter", Version2(),
         "<Update>" + kThis + "<count>1</count></Update>", false, "item"},
        {"wrong order", Version2(),
         "<Update>" + kThis + kItem + "<count>1</count><names>a</names></Update>", false,
         ""},
        {"extra element", Version2(), "<Update>" + kThis + kItem + "<extra/></Update>",
         false, ""},
        {"parameter the version lacks", Version1(),
         "<Update>" + kThis + kItem + "<note>n</note></Update>", false, ""},
        {"bad value", Version2(),
         "<Update>" + kThis + kItem + "<count>many</count></Update>", false, "many"},
        {"argument of an unrelated type", Version2(),
         "<Update>" + kThis +
             "<item xsi:type=\"Remote\"><label>l</label></item></Update>",
         false, "Specified dynamic type Remote is not a Item."},
        {"unknown property", Version2(), "<Fetch>" + kThis + "<prop>size</prop></Fetch>",
         false, ""},
        {"unknown method", Version2(), "<Nope>" + kThis + "</Nope>", true, ""},
        {"method the version lacks", Version1(), "<Refresh>" + kThis + "</Refresh>", true,
         ""},
    };
    for (const Case& c : cases) {
        Ref<Soap::SoapBinding> binding(new Soap::SoapBinding(c.version, nullptr, "", ""));
        Element request(c.body);
        Ref<ManagedMethod> method;
        Ref<MoRef> target;
        std::vector<Ref<Any>> arguments;
        bool plain = false;
        try {
            binding->DeserializeRequest(request.element, method, target, arguments,
                                        plain);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const Fault::MethodNotFound::Exception& e) {
            EXPECT_TRUE(c.methodNotFound) << c.name;
            EXPECT_EQ(e.GetFault()->method, request.element->GetName()) << c.name;
            EXPECT_TRUE(
                MoRef::IsSameObject(e.GetFault()->receiver.GetPtr(), Target().GetPtr()));
        } catch (const Fault::InvalidRequest::Exception& e) {
            EXPECT_FALSE(c.methodNotFound) << c.name;
            if (c.message == "many") {
                EXPECT_NE(e.GetFault()->msg, "") << c.name;
            } else {
                EXPECT_EQ(e.GetFault()->msg, c.message) << c.name;
            }
        }
    }
}

TEST(SoapBindingReadTest, ResponsesReadBack) {
    struct Case {
        const char* name;
        const char* method;
        Ref<Any> result;
        bool plain;
    } cases[] = {
        {"data object", "getItem", Ref<Any>(MakeItem("k").GetPtr()), true},
        {"optional result unset", "findItem", nullptr, true},
        {"array", "listNames", new Array<std::string>({"a", "b"}), true},
        {"empty array", "listNames", new Array<std::string>(), true},
        {"void", "noop", nullptr, true},
        {"task reference", "create", MoRef::Create(TaskType(), "task-1").GetPtr(), false},
        {"int", "update", Box(7), true},
    };
    for (const Case& c : cases) {
        Body body(Version2());
        body.binding->SerializeResponse(&body.writer, Method(c.method), c.result.GetPtr(),
                                        c.plain);
        Element response(body.text);
        Ref<Any> read(Box(-1));
        body.binding->DeserializeResponse(Method(c.method), response.element, read);
        if (!c.result) {
            EXPECT_EQ(read, nullptr) << c.name << ": " << Dump(read.GetPtr());
        } else {
            EXPECT_TRUE(AreEqualStrict(c.result.GetPtr(), read.GetPtr()))
                << c.name << ": " << body.text << " read " << Dump(read.GetPtr());
        }
    }
    // A fetched value comes with its type.
    Body fetch(Version2());
    fetch.binding->SerializeResponse(&fetch.writer, FolderNameGetter(),
                                     Ref<Any>(Box(std::string("n<1>"))).GetPtr(), true);
    Element fetched(fetch.text);
    Ref<Any> name;
    fetch.binding->DeserializeResponse(FolderNameGetter(), fetched.element, name);
    EXPECT_EQ(CheckedCast<Primitive<std::string>>(name.GetPtr())->value, "n<1>");

    // Another element than the method's response leaves the result alone.
    Element other("<CreateResponse xmlns=\"urn:soaptest\"/>");
    Ref<Any> untouched(Box(-1));
    fetch.binding->DeserializeResponse(Method("create"), other.element, untouched);
    EXPECT_EQ(CheckedCast<Primitive<int>>(untouched.GetPtr())->value, -1);
}

// Links are read as keys; the binding lists each one with the object and
// property that hold it, in reading order, across the reads it makes.
TEST(SoapBindingReadTest, LinksReadAreListedAsPending) {
    Ref<Holder> holder(new Holder());
    holder->anything = Box(std::string("a"));
    holder->items = new DataArray<Item>(ItemType());
    holder->items->Append(MakeItem("first").GetPtr());
    holder->leafs = new Leafs();
    holder->leafs->link = "first";
    holder->itemLinks = new Array<std::string>({"first", "second"});
    Body fetch(Version2());
    EXPECT_TRUE(fetch.binding->GetPendingLinks().empty());
    fetch.binding->SerializeResponse(&fetch.writer, FolderNameGetter(), holder.GetPtr(),
                                     true);
    Element fetched(fetch.text);
    Ref<Any> read;
    fetch.binding->DeserializeResponse(FolderNameGetter(), fetched.element, read);
    ASSERT_TRUE(AreEqualStrict(holder.GetPtr(), read.GetPtr())) << fetch.text;
    const auto* back = CheckedCast<Holder>(read.GetPtr());
    const PendingLinkList& links = fetch.binding->GetPendingLinks();
    ASSERT_EQ(links.size(), 3u) << fetch.text;
    const struct {
        const DataObject* owner;
        const char* field;
        const char* key;
    } expected[] = {
        {back->leafs.GetPtr(), "link", "first"},
        {back, "itemLinks", "first"},
        {back, "itemLinks", "second"},
    };
    for (size_t i = 0; i < links.size(); ++i) {
        EXPECT_EQ(links[i].owner.GetPtr(), expected[i].owner) << i;
        EXPECT_EQ(links[i].field->GetName(), expected[i].field) << i;
        EXPECT_EQ(links[i].key, expected[i].key) << i;
    }
    // Another read appends its links after those of the first.
    fetch.binding->DeserializeResponse(FolderNameGetter(), fetched.element, read);
    EXPECT_EQ(fetch.binding->GetPendingLinks().size(), 6u);
}

TEST(SoapBindingReadTest, BadResponses) {
    Ref<Quillet::StringWriter> log;
    Quillet::CreateStringWriter(log);
    Ref<Quillet::Service::Logger> logger;
    Quillet::Service::CreateRootLoggerWithWriter(logger, log.GetPtr(), "capture", "test");
    Ref<Soap::SoapBinding> binding(
        new Soap::SoapBinding(Version2(), logger.GetPtr(), "", ""));
    const std::pair<const char*, std::string> cases[] = {
        {"missing result", "<GetItemResponse/>"},
        {"incomplete result",
         "<GetItemResponse><returnval><key>k</key></returnval></GetItemResponse>"},
        {"bad number", "<UpdateResponse><returnval>x</returnval></UpdateResponse>"},
        {"result of an unrelated type",
         "<GetItemResponse><returnval xsi:type=\"Remote\"><label>l</label></returnval>"
         "</GetItemResponse>"},
    };
    const char* methods[] = {"getItem", "getItem", "update", "getItem"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        Element response(cases[i].second);
        Ref<Any> result;
        try {
            binding->DeserializeResponse(Method(methods[i]), response.element, result);
            ADD_FAILURE() << cases[i].first;
        } catch (const Fault::SystemError::Exception& e) {
            if (i == 0) {
                EXPECT_EQ(e.GetFault()->reason, "Invalid response");
            } else {
                EXPECT_NE(e.GetFault()->reason, "") << cases[i].first;
            }
        }
    }
    EXPECT_NE(log->GetString().find("Exception in DeserializeObj: soaptest.Item.value"),
              std::string::npos)
        << log->GetString();
}

}  // namespace
